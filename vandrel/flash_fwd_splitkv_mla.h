// The split-KV attention kernel. A thread block serves one 64-row query
// tile (grid x) of one head (grid y) for one scheduler partition (grid z):
// it walks the partition's row of tile_scheduler_metadata, and for every
// sequence piece in it runs the block loop (mainloop.h) and writes the
// piece's final or partial results (epilogue.h).
//
// Before the walk every block checks, once, what the hardware would not:
// that its shared storage starts on the 1024-byte boundary the matrix
// descriptors assume, and that the schedule row was computed for this
// launch (schedule_fingerprint.h). Per sequence piece it checks that the
// block range lies inside the sequence and that num_splits gives the piece
// a split slot inside the scratch buffers. A block that fails a check
// writes nothing and hands the reason to the combine kernel, which reports
// it with the device assertion (this kernel cannot print: arch.h).
// Nothing is checked per key block.
#pragma once

#include <cstdint>

#include "vandrel/epilogue.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/key_source.h"
#include "vandrel/mainloop.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_fp8.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/piece.h"
#include "vandrel/schedule_fingerprint.h"
#include "vandrel/tile_format.h"
#include "vandrel/arch.h"

namespace flash {

// One partition's share of the batch: sequences begin_idx .. end_idx, the
// first starting at key begin_seqlen with split begin_n_split_idx, the last
// ending at key end_seqlen.
struct Partition {
  int begin_idx;
  int begin_seqlen;
  int end_idx;
  int end_seqlen;
  int begin_n_split_idx;
};

// Fields 5-7 of the row: what the schedule was computed for.
struct Schedule_fingerprint {
  int batch_size;
  int num_sm_parts;
  uint32_t seqlens_checksum;
};

// The piece of sequence batch_idx that the partition covers, and where its
// results go. Only a partition's first and last sequence can be cut.
template <int kBlockN>
__device__ __forceinline__ void make_piece(const Flash_fwd_mla_params& params, const Partition& part, int batch_idx,
                                           int head_idx, int q_tile, Piece& piece, Piece_destination& dest) {
  const int seqlen_k = params.seqlens_k_ptr[batch_idx];
  const int end_key = batch_idx == part.end_idx ? part.end_seqlen : seqlen_k;
  piece.batch_idx = batch_idx;
  piece.head_idx = head_idx;
  piece.q_tile = q_tile;
  piece.seqlen_k = seqlen_k;
  piece.block_begin = batch_idx == part.begin_idx ? part.begin_seqlen / kBlockN : 0;
  piece.block_end = (end_key + kBlockN - 1) / kBlockN;
  piece.block_table = params.block_table_ptr + int64_t(batch_idx) * params.block_table_batch_stride;
  dest.split_idx = batch_idx == part.begin_idx ? part.begin_n_split_idx : 0;
  dest.whole_sequence = piece.block_begin == 0 && piece.block_end == (seqlen_k + kBlockN - 1) / kBlockN;
}

// Whether a row with work in it was computed for this launch: for the
// launch's batch size and row count, and for the key lengths of the
// sequences it covers (an empty row is not checked: it writes nothing);
// then, per sequence piece, that its blocks lie inside the sequence and
// that num_splits gives it a split slot inside the scratch buffers. A few
// loads per sequence of the row, before the walk.
template <int kBlockN>
__device__ __forceinline__ vandrel::Schedule_misfit schedule_row_misfit(const Flash_fwd_mla_params& params,
                                                                        const Partition& part,
                                                                        const Schedule_fingerprint& schedule) {
  using namespace vandrel;
  if (schedule.batch_size != params.batch_size) return kScheduleOfAnotherBatchSize;
  if (schedule.num_sm_parts != params.num_sm_parts) return kScheduleOfAnotherRowCount;
  if (part.begin_idx < 0 || part.end_idx >= params.batch_size) return kScheduleOfOtherKeyLengths;
  uint32_t seqlens_checksum = 0;
  for (int b = part.begin_idx; b <= part.end_idx; ++b) {
    seqlens_checksum += seqlen_checksum_term(b, params.seqlens_k_ptr[b]);
  }
  if (schedule.seqlens_checksum != seqlens_checksum) return kScheduleOfOtherKeyLengths;

  for (int batch_idx = part.begin_idx; batch_idx <= part.end_idx; ++batch_idx) {
    Piece piece;
    Piece_destination dest;
    make_piece<kBlockN>(params, part, batch_idx, 0, 0, piece, dest);
    // Keeps the block-table reads inside the sequence's pages.
    const int seqlen_blocks = (piece.seqlen_k + kBlockN - 1) / kBlockN;
    if (piece.block_begin < 0 || piece.block_begin > piece.block_end || piece.block_end > seqlen_blocks)
      return kPieceOutsideItsSequence;
    // num_splits must agree with the row: one split for a whole sequence
    // (else the combine kernel would overwrite its final rows), a slot for
    // every piece of a cut one, the last piece in the last slot (else the
    // combine kernel would merge a slot nobody wrote).
    const int split_begin = params.num_splits_ptr[batch_idx];
    const int sequence_num_splits = params.num_splits_ptr[batch_idx + 1] - split_begin;
    if (dest.whole_sequence) {
      if (sequence_num_splits != 1) return kNumSplitsOfAnotherSchedule;
      continue;
    }
    if (sequence_num_splits < 2 || dest.split_idx < 0 || dest.split_idx >= sequence_num_splits)
      return kNumSplitsOfAnotherSchedule;
    if (piece.block_end == seqlen_blocks && dest.split_idx != sequence_num_splits - 1)
      return kNumSplitsOfAnotherSchedule;
    const int split_slot = split_begin + dest.split_idx;
    if (split_slot < 0 || split_slot >= params.batch_size + params.num_sm_parts) return kSplitSlotOutsideScratch;
  }
  return kScheduleFits;
}

// What every attention block does before its walk: reads its partition's
// row of the schedule and checks the shared storage and the row against the
// launch. The 128-byte swizzle of the tiles and the descriptors' zero base
// offset hold only on a 1024-byte boundary; on the GPU the dynamic area
// lands there only because the attention kernels have no static shared
// memory. `empty` tells a partition after the end of the batch.
template <int kBlockN>
__device__ __forceinline__ vandrel::Schedule_misfit read_partition(const Flash_fwd_mla_params& params,
                                                                   const char* storage, int part_idx, Partition& part,
                                                                   bool& empty) {
  const bool storage_on_boundary = arch::shared_address(storage) % 1024 == 0;
  const int* row = params.tile_scheduler_metadata_ptr + part_idx * TileSchedulerMetaDataSize;
  const int4 head = *reinterpret_cast<const int4*>(row);
  const int4 tail = *reinterpret_cast<const int4*>(row + 4);
  static_assert(vandrel::kScheduleBatchSizeField == 5 && vandrel::kScheduleNumPartsField == 6 &&
                    vandrel::kScheduleSeqlensChecksumField == 7,
                "the second 16-byte load holds begin_n_split_idx and the fingerprint");
  part.begin_idx = head.x;
  part.begin_seqlen = head.y;
  part.end_idx = head.z;
  part.end_seqlen = head.w;
  part.begin_n_split_idx = tail.x;
  empty = part.begin_idx >= params.batch_size || part.begin_idx > part.end_idx;
  return !storage_on_boundary ? vandrel::kSharedStorageOffBoundary
         : empty              ? vandrel::kScheduleFits
                              : schedule_row_misfit<kBlockN>(params, part,
                                                             Schedule_fingerprint{tail.y, tail.z, uint32_t(tail.w)});
}

// The walk of one thread block: reads and checks its partition's row of the
// schedule (a misfit writes nothing and is reported by the combine kernel),
// then for every piece of the row runs `run_piece(piece, smem, acc_o, stats)`
// (the two warpgroups' block loop) and writes the piece's results.
// `fit_piece(piece)` may narrow a piece's blocks after the schedule's checks
// (sparse decoding fits them to its gather plan); where the results go stays
// the schedule's.
template <typename Kernel_traits, typename SharedStorage, typename Run_piece,
          typename Fit_piece = Piece_as_scheduled>
__device__ __forceinline__ void walk_partition(const Flash_fwd_mla_params& params, Run_piece&& run_piece,
                                               Fit_piece&& fit_piece = Fit_piece{}) {
  static_assert(Kernel_traits::kNThreads == 256, "launch bound");
  const int q_tile = blockIdx.x;
  const int head_idx = blockIdx.y;
  const int part_idx = blockIdx.z;
  // The storage is bound as a SharedStorage only once it is known to be
  // aligned.
  char* const storage = static_cast<char*>(shared_memory);
  Partition part;
  bool empty;
  const vandrel::Schedule_misfit misfit = read_partition<Kernel_traits::kBlockN>(params, storage, part_idx, part, empty);
  if (misfit != vandrel::kScheduleFits) {
    if (threadIdx.x == 0) arch::hand_over_failure(misfit);
    return;
  }
  if (empty) return;
  SharedStorage& smem = *reinterpret_cast<SharedStorage*>(storage);

  for (int batch_idx = part.begin_idx; batch_idx <= part.end_idx; ++batch_idx) {
    Piece piece;
    Piece_destination dest;
    make_piece<Kernel_traits::kBlockN>(params, part, batch_idx, head_idx, q_tile, piece, dest);
    fit_piece(piece);
    // The previous piece's copy-out may still read the staging tile that
    // this piece's first copies overwrite.
    if (batch_idx > part.begin_idx) __syncthreads();

    float acc_o[128];
    Row_stats stats;
    run_piece(piece, smem, acc_o, stats);
    store_piece_results<Kernel_traits>(params, piece, dest, smem, acc_o, stats);
  }
}

// ---- the kernels -------------------------------------------------------------------
//
// One kernel per pair of a key source and a tile format. A format with a
// scale (an e4m3 cache's) has it read once per block, on the device (a graph
// replay sees the scale the tensor holds at replay time), and folded: the
// scale s enters linearly in both products, scores Q (s K_raw)^T =
// s (Q K_raw^T) and output s (P V_raw), so it goes into the softmax scales
// (log2 for the probabilities, natural for the log-sum-exp) and into the
// output before normalisation, and the products run on exactly converted
// tiles.

// The walk with, per piece, the compute warpgroup and the second
// warpgroup's loop over the pair; `finish(acc_o)` after both.
template <typename Kernel_traits, typename Format, typename Key_source, bool Is_causal, typename SharedStorage,
          typename Record, typename Finish>
__device__ __forceinline__ void attention_walk(const Record& record, Finish&& finish) {
  const Flash_fwd_mla_params& params = base_of(record);
  walk_partition<Kernel_traits, SharedStorage>(
      params,
      [&](const Piece& piece, SharedStorage& smem, float (&acc_o)[128], Row_stats& stats) {
        if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
          run_compute_warpgroup<Kernel_traits, Is_causal>(params, piece, smem, acc_o, stats);
        } else {
          run_second_warpgroup<Kernel_traits, Format, Key_source>(record, piece, smem, acc_o, stats);
        }
        finish(acc_o);
      },
      Key_source::template fit_piece<Kernel_traits::kBlockN>(record));
}

template <typename Kernel_traits, typename Format, typename Key_source, bool Is_causal, typename SharedStorage,
          typename Record>
__device__ __forceinline__ void attention_kernel(const Record& record) {
  if constexpr (Format::kScaled) {
    const float kv_scale = *record.kv_scale_ptr;
    // The fold on a copy of what the key source reads of the record.
    auto scaled = Key_source::record_of(record);
    base_of(scaled).softmax_scale_log2 *= kv_scale;
    base_of(scaled).softmax_scale *= kv_scale;
    attention_walk<Kernel_traits, Format, Key_source, Is_causal, SharedStorage>(
        scaled, [&](float (&acc_o)[128]) { scale_rows(acc_o, kv_scale, kv_scale); });
  } else {
    attention_walk<Kernel_traits, Format, Key_source, Is_causal, SharedStorage>(record, [](float (&)[128]) {});
  }
}

// The entry points, by the names the launchers and the tools know them by.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1) flash_fwd_splitkv_mla_kernel(const Flash_fwd_mla_params params) {
  attention_kernel<Kernel_traits, Copied_tile<Kernel_traits>, Paged_keys, Is_causal, SharedStorage>(params);
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1) flash_fwd_splitkv_mla_fp8_kernel(const Flash_fwd_mla_fp8_params params) {
  attention_kernel<Kernel_traits, Converted_tile<Kernel_traits>, Paged_keys, Is_causal, SharedStorage>(params);
}

// Sparse decoding: the sparse record's work items (one query position each)
// are the sequences of the common record, their gather plans the key
// source, never causal (mla_params_sparse.h).
template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_sparse_kernel(const Flash_fwd_mla_sparse_params params) {
  attention_kernel<Kernel_traits, Copied_tile<Kernel_traits>, Gathered_keys, false, SharedStorage>(params);
}

template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_sparse_fp8_kernel(const Flash_fwd_mla_sparse_params params) {
  attention_kernel<Kernel_traits, Converted_tile<Kernel_traits>, Gathered_keys, false, SharedStorage>(params);
}

// The block-scaled e4m3 cache: its scales are in its rows and applied as
// the tiles are filled, so the common record is the whole record.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_block_scaled_kernel(const Flash_fwd_mla_params params) {
  attention_kernel<Kernel_traits, Block_scaled_tile<Kernel_traits>, Paged_keys, Is_causal, SharedStorage>(params);
}

template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_sparse_block_scaled_kernel(const Flash_fwd_mla_sparse_params params) {
  attention_kernel<Kernel_traits, Block_scaled_tile<Kernel_traits>, Gathered_keys, false, SharedStorage>(params);
}

}  // namespace flash
