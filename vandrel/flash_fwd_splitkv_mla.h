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
// a split slot inside the scratch buffers; against the row before, that the
// rows tile the batch (schedule_row_tiles); and, where the keys are
// read through the block table, that every page the pieces read lies in
// the sequence's table row and in the cache (block_table_misfit). A block
// that fails a check writes nothing and hands the reason to the combine
// kernel, which reports it with the device assertion (this kernel cannot
// print: arch.h). Nothing is checked per key block.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vandrel/epilogue.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/key_source.h"
#include "vandrel/mainloop.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_fp8.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/piece.h"
#include "vandrel/query_layout.h"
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

// Fields 5-7 of the row as stored: what the schedule was computed for
// (schedule_fingerprint.h).
struct Schedule_fingerprint {
  int batch_size_field;    // batch size, and the query positions of sparse decoding
  int num_sm_parts_field;  // row count, and topk / 64 of sparse decoding
  uint32_t seqlens_checksum;
};

// Whether the schedule was made for the launch's kind of decoding; checked
// first, so that a schedule of the other kind is reported as such rather
// than as one of other lengths or another batch size.
__device__ __forceinline__ vandrel::Schedule_misfit schedule_kind_misfit(const vandrel::Schedule_kind& schedule,
                                                                         const vandrel::Schedule_kind& launch) {
  using namespace vandrel;
  if ((schedule.seqlen_q == 0) != (launch.seqlen_q == 0))
    return schedule.seqlen_q == 0 ? kScheduleOfDenseDecoding : kScheduleOfSparseDecoding;
  if (schedule.seqlen_q != launch.seqlen_q) return kScheduleOfAnotherSeqlenQ;
  if (schedule.topk_groups != launch.topk_groups) return kScheduleOfAnotherTopk;
  return kScheduleFits;
}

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

template <int kBlockN>
__device__ __forceinline__ int key_blocks(int keys) {
  return keys / kBlockN + (keys % kBlockN > 0 ? 1 : 0);
}

// Where a row leaves the batch for the next one: the sequence and key block
// the next row must begin with and the split index of its first piece. A
// row that reaches its last sequence's last block hands over the following
// sequence from block 0 (split 0), a row cut inside a sequence the rest of
// it (the next split), an empty row the end of the batch (batch_size).
// batch_idx -1: the row ends outside the batch, nothing can follow it.
struct Row_handover {
  int batch_idx;
  int block;
  int split_idx;
};

template <int kBlockN>
__device__ __forceinline__ Row_handover row_handover(const Flash_fwd_mla_params& params, const int4& head,
                                                     int begin_n_split_idx) {
  const int begin_idx = head.x, end_idx = head.z, end_seqlen = head.w;
  if (begin_idx >= params.batch_size || begin_idx > end_idx) return Row_handover{params.batch_size, 0, 0};
  if (end_idx < 0 || end_idx >= params.batch_size) return Row_handover{-1, 0, 0};
  const int end_block = key_blocks<kBlockN>(end_seqlen);
  if (end_block >= key_blocks<kBlockN>(params.seqlens_k_ptr[end_idx])) return Row_handover{end_idx + 1, 0, 0};
  return Row_handover{end_idx, end_block, (begin_idx == end_idx ? begin_n_split_idx : 0) + 1};
}

// Whether the rows tile the batch: row 0 begins it, every row begins where
// the row before it left off (the split index included), an empty row
// follows only the end of the batch, and the last row ends it. With the
// per-piece checks this gives every key of every sequence to exactly one
// piece and every split slot of a cut sequence to exactly one piece. One
// more row read, before the walk.
template <int kBlockN>
__device__ __forceinline__ bool schedule_row_tiles(const Flash_fwd_mla_params& params, int part_idx,
                                                   const int4& head, int begin_n_split_idx, bool empty,
                                                   const int4& prev_head, int prev_begin_n_split_idx) {
  const Row_handover from_before =
      part_idx == 0 ? Row_handover{0, 0, 0} : row_handover<kBlockN>(params, prev_head, prev_begin_n_split_idx);
  if (empty) return from_before.batch_idx == params.batch_size || params.batch_size <= 0;
  if (head.x != from_before.batch_idx || head.y / kBlockN != from_before.block ||
      begin_n_split_idx != from_before.split_idx)
    return false;
  return part_idx != params.num_sm_parts - 1 ||
         row_handover<kBlockN>(params, head, begin_n_split_idx).batch_idx == params.batch_size;
}

// Whether every block-table entry that the row's pieces read names a page
// of the cache, and lies inside the sequence's row of the table. Each warp
// checks all of them, 32 at a time, and agrees by shuffles: no shared
// memory and no barrier, and the verdict is the block's. The loops' trip
// counts are the warp's, and the verdict is broadcast from lane 0, so that
// the compiler sees the branch on it as uniform: the block loops keep their
// descriptor arithmetic in uniform registers.
//
// With kPagesOfAnySize the pages hold 2^shift tokens, and a piece reads
// the entries of its tokens: from (64 block_begin) >> shift to
// (min(64 block_end, seqlen_k) - 1) >> shift (Listed_page_keys).
template <int kBlockN, bool kPagesOfAnySize = false>
__device__ __forceinline__ vandrel::Schedule_misfit block_table_misfit(const Flash_fwd_mla_params& params,
                                                                       const Partition& part) {
  const int lane = threadIdx.x % 32;
  int outside_cache = 0;
  const int page_shift = kPagesOfAnySize ? page_shift_of(params.page_block_size) : 0;
  for (int batch_idx = part.begin_idx; batch_idx <= part.end_idx; ++batch_idx) {
    Piece piece;
    Piece_destination dest;
    make_piece<kBlockN>(params, part, batch_idx, 0, 0, piece, dest);
    int entry_begin = piece.block_begin;
    int entry_end = piece.block_end;
    if constexpr (kPagesOfAnySize) {
      // An empty piece reads no entry.
      const int block_tokens_end = kBlockN * piece.block_end;
      const int token_end = block_tokens_end < piece.seqlen_k ? block_tokens_end : piece.seqlen_k;
      entry_begin = (kBlockN * piece.block_begin) >> page_shift;
      entry_end = piece.block_end > piece.block_begin ? ((token_end - 1) >> page_shift) + 1 : entry_begin;
    }
    if (entry_end > params.max_num_blocks_per_seq) return vandrel::kSequenceBeyondItsTableRow;
    for (int n0 = entry_begin; n0 < entry_end; n0 += 32) {
      const int n = n0 + lane;
      if (n < entry_end) {
        const int page = piece.block_table[n];
        outside_cache |= page < 0 || page >= params.num_blocks;
      }
    }
  }
#pragma unroll
  for (int offset = 16; offset >= 1; offset /= 2) outside_cache |= __shfl_xor_sync(0xffffffffu, outside_cache, offset);
  return __shfl_sync(0xffffffffu, outside_cache, 0) ? vandrel::kPageOutsideTheCache : vandrel::kScheduleFits;
}

// Whether a row with work in it was computed for this launch: for its kind
// of decoding, the launch's batch size and row count, and for the key
// lengths of the sequences it covers (an empty row is not checked: it
// writes nothing);
// then, per sequence piece, that its blocks lie inside the sequence and
// that num_splits gives it a split slot inside the scratch buffers. A few
// loads per sequence of the row, before the walk.
template <int kBlockN>
__device__ __forceinline__ vandrel::Schedule_misfit schedule_row_misfit(const Flash_fwd_mla_params& params,
                                                                        const Partition& part,
                                                                        const Schedule_fingerprint& schedule,
                                                                        const vandrel::Schedule_kind& kind) {
  using namespace vandrel;
  const Schedule_misfit kind_misfit = schedule_kind_misfit(
      Schedule_kind{fingerprint_kind_value(schedule.batch_size_field),
                    fingerprint_kind_value(schedule.num_sm_parts_field)},
      kind);
  if (kind_misfit != kScheduleFits) return kind_misfit;
  if (fingerprint_count(schedule.batch_size_field) != params.batch_size) return kScheduleOfAnotherBatchSize;
  if (fingerprint_count(schedule.num_sm_parts_field) != params.num_sm_parts) return kScheduleOfAnotherRowCount;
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
//
// A row that fits by itself but does not tile the batch with the row before
// it hands over kPiecesDoNotTileTheBatch only where no other block has
// handed over a code (`tiling_only`): a schedule of other key lengths moves
// the rows' boundaries too, and its own misfit is the one to report.
template <int kBlockN>
__device__ __forceinline__ vandrel::Schedule_misfit read_partition(const Flash_fwd_mla_params& params,
                                                                   const vandrel::Schedule_kind& kind,
                                                                   const char* storage, int part_idx, Partition& part,
                                                                   bool& empty, bool& tiling_only) {
  const bool storage_on_boundary = arch::shared_address(storage) % 1024 == 0;
  const int* row = params.tile_scheduler_metadata_ptr + part_idx * TileSchedulerMetaDataSize;
  const int4 head = *reinterpret_cast<const int4*>(row);
  const int4 tail = *reinterpret_cast<const int4*>(row + 4);
  int4 prev_head = make_int4(0, 0, 0, 0);
  int prev_begin_n_split_idx = 0;
  if (part_idx > 0) {
    prev_head = *reinterpret_cast<const int4*>(row - TileSchedulerMetaDataSize);
    prev_begin_n_split_idx = row[-TileSchedulerMetaDataSize + 4];
  }
  static_assert(vandrel::kScheduleBatchSizeField == 5 && vandrel::kScheduleNumPartsField == 6 &&
                    vandrel::kScheduleSeqlensChecksumField == 7,
                "the second 16-byte load holds begin_n_split_idx and the fingerprint");
  part.begin_idx = head.x;
  part.begin_seqlen = head.y;
  part.end_idx = head.z;
  part.end_seqlen = head.w;
  part.begin_n_split_idx = tail.x;
  empty = part.begin_idx >= params.batch_size || part.begin_idx > part.end_idx;
  tiling_only = false;
  if (!storage_on_boundary) return vandrel::kSharedStorageOffBoundary;
  if (!empty) {
    const vandrel::Schedule_misfit misfit =
        schedule_row_misfit<kBlockN>(params, part, Schedule_fingerprint{tail.y, tail.z, uint32_t(tail.w)}, kind);
    if (misfit != vandrel::kScheduleFits) return misfit;
  }
  tiling_only = true;
  return schedule_row_tiles<kBlockN>(params, part_idx, head, tail.x, empty, prev_head, prev_begin_n_split_idx)
             ? vandrel::kScheduleFits
             : vandrel::kPiecesDoNotTileTheBatch;
}

// An e4m3 cache's scale, read on the device by every block of the kernels
// that fold it into the softmax scales: a block refuses a scale that is not
// finite (a NaN would turn even the rows that see no key into NaN), or that
// takes the folded softmax scale beyond the bound the operators hold the
// softmax scale to (mla_params.h), before it reads anything else. True:
// refused and handed over, the block returns.
__device__ __forceinline__ bool refuses_cache_scale(float kv_scale, float softmax_scale) {
  if (fabsf(kv_scale) <= FLT_MAX && fabsf(kv_scale * softmax_scale) <= MaxAbsSoftmaxScale) return false;
  if (threadIdx.x == 0) arch::hand_over_failure(vandrel::kCacheScaleOutOfRange);
  return true;
}

// The walk of one thread block: reads and checks its partition's row of the
// schedule against the launch, whose kind of decoding is `kind`, and the
// query lengths of its sequences against the query layout (a misfit
// writes nothing and is reported by the combine kernel),
// then for every piece of the row whose query tile has rows runs
// `run_piece(piece, rows, smem, acc_o, stats)` (the two warpgroups' block
// loop) and writes the piece's results.
// `fit_piece(piece)` may narrow a piece's blocks after the schedule's checks
// (sparse decoding fits them to its gather plan); where the results go stays
// the schedule's.
template <typename Kernel_traits, typename SharedStorage, bool kPagesOfAnySize, typename Query, typename Run_piece,
          typename Fit_piece = Piece_as_scheduled>
__device__ __forceinline__ void walk_partition(const Flash_fwd_mla_params& params, const Query& query,
                                               Run_piece&& run_piece,
                                               Fit_piece&& fit_piece = Fit_piece{},
                                               const vandrel::Schedule_kind& kind = vandrel::dense_schedule_kind()) {
  static_assert(Kernel_traits::kNThreads == 256, "launch bound");
  const int q_tile = blockIdx.x;
  const int head_idx = blockIdx.y;
  const int part_idx = blockIdx.z;
  // The storage is bound as a SharedStorage only once it is known to be
  // aligned.
  char* const storage = static_cast<char*>(shared_memory);
  Partition part;
  bool empty, tiling_only;
  vandrel::Schedule_misfit misfit =
      read_partition<Kernel_traits::kBlockN>(params, kind, storage, part_idx, part, empty, tiling_only);
  // Only a piece as scheduled reads its keys through the block table (a
  // fitted piece reads a gather plan of its own).
  constexpr bool kReadsBlockTable = std::is_same<std::decay_t<Fit_piece>, Piece_as_scheduled>::value;
  if (kReadsBlockTable && misfit == vandrel::kScheduleFits && !empty) {
    misfit = block_table_misfit<Kernel_traits::kBlockN, kPagesOfAnySize>(params, part);
    tiling_only = false;
  }
  if (misfit == vandrel::kScheduleFits && !empty) {
    const vandrel::Schedule_misfit query_misfit = query.misfit(params, part.begin_idx, part.end_idx);
    if (query_misfit != vandrel::kScheduleFits) {
      misfit = query_misfit;
      tiling_only = false;
    }
  }
  if (misfit != vandrel::kScheduleFits) {
    if (threadIdx.x == 0) {
      if (tiling_only) {
        arch::hand_over_failure_unless_handed_over(misfit);
      } else {
        arch::hand_over_failure(misfit);
      }
    }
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
    const typename Query::Rows rows = query.rows_of(params, batch_idx);
    if (!rows.has_tile(q_tile, Kernel_traits::kBlockM)) continue;

    float acc_o[128];
    Row_stats stats;
    run_piece(piece, rows, smem, acc_o, stats);
    store_piece_results<Kernel_traits>(params, piece, rows, dest, smem, acc_o, stats);
  }
}

// ---- the kernels -------------------------------------------------------------------
//
// One kernel per pair of a key source and a tile format. A format with a
// scale (an e4m3 cache's) has it read once per block, on the device (a graph
// replay sees the scale the tensor holds at replay time), refused where
// refuses_cache_scale says so, and folded: the
// scale s enters linearly in both products, scores Q (s K_raw)^T =
// s (Q K_raw^T) and output s (P V_raw), so it goes into the softmax scales
// (log2 for the probabilities, natural for the log-sum-exp) and into the
// output before normalisation, and the products run on exactly converted
// tiles.

// The walk with, per piece, the compute warpgroup and the second
// warpgroup's loop over the pair; `finish(acc_o)` after both.
template <typename Kernel_traits, typename Format, typename Key_source, bool Is_causal, typename SharedStorage,
          typename Record, typename Query, typename Finish>
__device__ __forceinline__ void attention_walk(const Record& record, const Query& query, Finish&& finish) {
  const Flash_fwd_mla_params& params = base_of(record);
  walk_partition<Kernel_traits, SharedStorage, Key_source::kPagesOfAnySize>(
      params, query,
      [&](const Piece& piece, const typename Query::Rows& rows, SharedStorage& smem, float (&acc_o)[128],
          Row_stats& stats) {
        if constexpr (Format::kScoresAhead) {
          if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
            run_compute_warpgroup_ahead<Kernel_traits, Is_causal>(params, piece, rows, smem, acc_o, stats);
          } else {
            run_converter_warpgroup<Kernel_traits, Format, Key_source>(record, piece, rows, smem, acc_o, stats);
          }
        } else if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
          run_compute_warpgroup<Kernel_traits, Is_causal, Format::kOwesValueProduct>(params, piece, rows, smem,
                                                                                     acc_o, stats);
        } else {
          run_second_warpgroup<Kernel_traits, Format, Key_source>(record, piece, rows, smem, acc_o, stats);
        }
        finish(acc_o);
      },
      Key_source::template fit_piece<Kernel_traits::kBlockN>(record), Key_source::schedule_kind(record));
}

// `record` is the key source's record; `query` the query layout.
template <typename Kernel_traits, typename Format, typename Key_source, bool Is_causal, typename SharedStorage,
          typename Record, typename Query = Fixed_query>
__device__ __forceinline__ void attention_kernel(const Record& record, const Query& query = Query{}) {
  if constexpr (Format::kScaled) {
    const float kv_scale = *record.kv_scale_ptr;
    if (refuses_cache_scale(kv_scale, base_of(record).softmax_scale)) return;
    // The fold on a copy of what the key source reads of the record.
    auto scaled = Key_source::record_of(record);
    base_of(scaled).softmax_scale_log2 *= kv_scale;
    base_of(scaled).softmax_scale *= kv_scale;
    attention_walk<Kernel_traits, Format, Key_source, Is_causal, SharedStorage>(
        scaled, query, [&](float (&acc_o)[128]) { scale_rows(acc_o, kv_scale, kv_scale); });
  } else {
    attention_walk<Kernel_traits, Format, Key_source, Is_causal, SharedStorage>(record, query,
                                                                                [](float (&)[128]) {});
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

// A packed query (query_layout.h): the same kernels over the record inside
// the packed one.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_varlen_kernel(const Packed_query_params<Flash_fwd_mla_params> params) {
  attention_kernel<Kernel_traits, Copied_tile<Kernel_traits>, Paged_keys, Is_causal, SharedStorage>(
      params.record, Packed_query(params));
}

// Pages of any other size than 64 tokens (Listed_page_keys), for every
// tile format of the paged kernels.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1) flash_fwd_splitkv_mla_pages_kernel(const Flash_fwd_mla_params params) {
  attention_kernel<Kernel_traits, Copied_tile<Kernel_traits>, Listed_page_keys, Is_causal, SharedStorage>(params);
}

// A packed query over pages of any other size.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_pages_varlen_kernel(const Packed_query_params<Flash_fwd_mla_params> params) {
  attention_kernel<Kernel_traits, Copied_tile<Kernel_traits>, Listed_page_keys, Is_causal, SharedStorage>(
      params.record, Packed_query(params));
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_fp8_varlen_kernel(const Packed_query_params<Flash_fwd_mla_fp8_params> params) {
  attention_kernel<Kernel_traits, Converted_tile<Kernel_traits>, Paged_keys, Is_causal, SharedStorage>(
      params.record, Packed_query(params));
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_pages_fp8_kernel(const Flash_fwd_mla_fp8_params params) {
  attention_kernel<Kernel_traits, Converted_tile<Kernel_traits>, Listed_page_keys, Is_causal, SharedStorage>(params);
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_pages_fp8_varlen_kernel(const Packed_query_params<Flash_fwd_mla_fp8_params> params) {
  attention_kernel<Kernel_traits, Converted_tile<Kernel_traits>, Listed_page_keys, Is_causal, SharedStorage>(
      params.record, Packed_query(params));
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

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_block_scaled_varlen_kernel(const Packed_query_params<Flash_fwd_mla_params> params) {
  attention_kernel<Kernel_traits, Block_scaled_tile<Kernel_traits>, Paged_keys, Is_causal, SharedStorage>(
      params.record, Packed_query(params));
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_pages_block_scaled_kernel(const Flash_fwd_mla_params params) {
  attention_kernel<Kernel_traits, Block_scaled_tile<Kernel_traits>, Listed_page_keys, Is_causal, SharedStorage>(
      params);
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_pages_block_scaled_varlen_kernel(const Packed_query_params<Flash_fwd_mla_params> params) {
  attention_kernel<Kernel_traits, Block_scaled_tile<Kernel_traits>, Listed_page_keys, Is_causal, SharedStorage>(
      params.record, Packed_query(params));
}

template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_sparse_block_scaled_kernel(const Flash_fwd_mla_sparse_params params) {
  attention_kernel<Kernel_traits, Block_scaled_tile<Kernel_traits>, Gathered_keys, false, SharedStorage>(params);
}

}  // namespace flash
