// The schedule walk of the sparse attention kernels (mla_params_sparse.h).
// A thread block serves one 64-row tile of query heads (grid x: heads
// 64 x .. 64 x + 63 of a key head's group) of one key head (grid y) for one
// scheduler partition (grid z). It reads and checks its partition's row
// exactly as the dense kernels do (read_partition, flash_fwd_splitkv_mla.h):
// the schedule was computed over the items' scheduled lengths
// (base.seqlens_k_ptr), whose key blocks here are slot groups of 64 plan
// entries.
//
// An item's plan may hold fewer entries than it was scheduled for (unused
// and refused slots are left out), or more (a token listed more than once
// counts once per listing). So every piece is fitted to the item's count
// C before its loop: its groups are clamped to the ceil(C / 64) groups that
// exist, the item's last piece takes all groups from its start to the end,
// and the key length the masks see is C, so that the only partial group,
// the item's last, is the first one its piece processes (the one the
// non-causal mask handles). Where a piece's results go (final row or split
// slot) follows the schedule, not the count.
//
// The 16-bit kernel runs, per piece, the unchanged non-causal compute
// warpgroup of mainloop.h and the gather loader of mainloop_sparse.h.
#pragma once

#include <cstdint>

#include "vandrel/epilogue.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
#include "vandrel/mainloop.h"
#include "vandrel/mainloop_sparse.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/arch.h"

namespace flash {

// Fits a piece made from the schedule (make_piece) to the item's plan of
// `count` entries.
template <int kBlockN>
__device__ __forceinline__ void fit_piece_to_plan(Piece& piece, int count) {
  const int scheduled_blocks = (piece.seqlen_k + kBlockN - 1) / kBlockN;
  const int plan_blocks = (count + kBlockN - 1) / kBlockN;
  const bool last_piece = piece.block_end == scheduled_blocks;
  piece.block_end = last_piece || plan_blocks < piece.block_end ? plan_blocks : piece.block_end;
  if (piece.block_begin > piece.block_end) piece.block_begin = piece.block_end;
  piece.seqlen_k = count;
}

// The walk of one thread block over its partition's pieces (walk_partition
// of the dense kernels, every piece fitted to its item's plan); per piece
// `run_piece(piece, smem, acc_o, stats)` runs the two warpgroups' loop over
// the piece's slot groups, then the piece's results are written.
template <typename Kernel_traits, typename SharedStorage, typename Run_piece>
__device__ __forceinline__ void walk_sparse_partition(const Flash_fwd_mla_sparse_params& sparse_params,
                                                      Run_piece&& run_piece) {
  const int* const gather_counts = sparse_params.gather_counts_ptr;
  walk_partition<Kernel_traits, SharedStorage>(
      sparse_params.base, run_piece,
      [gather_counts](Piece& piece) {
        fit_piece_to_plan<Kernel_traits::kBlockN>(piece, gather_counts[piece.batch_idx]);
      },
      vandrel::sparse_schedule_kind(sparse_params.seqlen_q, sparse_params.topk));
}

template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_sparse_kernel(const Flash_fwd_mla_sparse_params sparse_params) {
  walk_sparse_partition<Kernel_traits, SharedStorage>(
      sparse_params, [&](const Piece& piece, SharedStorage& smem, float (&acc_o)[128], Row_stats& stats) {
        if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
          run_compute_warpgroup<Kernel_traits, false>(sparse_params.base, piece, smem, acc_o, stats);
        } else {
          run_gather_loader_warpgroup<Kernel_traits>(sparse_params, piece, smem, acc_o, stats);
        }
      });
}

}  // namespace flash
