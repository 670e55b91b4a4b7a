// The split-KV attention kernel. A thread block serves one 64-row query
// tile (grid x) of one head (grid y) for one scheduler partition (grid z):
// it walks the partition's row of tile_scheduler_metadata, and for every
// sequence piece in it runs the block loop (mainloop.h) and writes the
// piece's final or partial results (epilogue.h).
#pragma once

#include <cstdint>

#include "vandrel/epilogue.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mainloop.h"
#include "vandrel/mla_params.h"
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

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1) flash_fwd_splitkv_mla_kernel(const Flash_fwd_mla_params params) {
  static_assert(Kernel_traits::kNThreads == 256, "launch bound");
  const int q_tile = blockIdx.x;
  const int head_idx = blockIdx.y;
  const int part_idx = blockIdx.z;
  SharedStorage& smem = *reinterpret_cast<SharedStorage*>(static_cast<char*>(shared_memory));

  const int* row = params.tile_scheduler_metadata_ptr + part_idx * TileSchedulerMetaDataSize;
  const int4 head = *reinterpret_cast<const int4*>(row);
  Partition part;
  part.begin_idx = head.x;
  part.begin_seqlen = head.y;
  part.end_idx = head.z;
  part.end_seqlen = head.w;
  // Partitions after the end of the batch are empty.
  if (part.begin_idx >= params.batch_size || part.begin_idx > part.end_idx) return;
  part.begin_n_split_idx = row[4];

  for (int batch_idx = part.begin_idx; batch_idx <= part.end_idx; ++batch_idx) {
    Piece piece;
    Piece_destination dest;
    make_piece<Kernel_traits::kBlockN>(params, part, batch_idx, head_idx, q_tile, piece, dest);
    // The previous piece's copy-out may still read the staging tile that
    // this piece's first copies overwrite.
    if (batch_idx > part.begin_idx) __syncthreads();

    float acc_o[128];
    Row_stats stats;
    if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
      run_compute_warpgroup<Kernel_traits, Is_causal>(params, piece, smem, acc_o, stats);
    } else {
      run_loader_warpgroup<Kernel_traits>(params, piece, smem, acc_o, stats);
    }
    store_piece_results<Kernel_traits>(params, piece, dest, smem, acc_o, stats);
  }
}

}  // namespace flash
