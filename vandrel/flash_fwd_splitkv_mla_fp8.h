// The split-KV attention kernel for an e4m3 key-value cache. Same grid and
// schedule walk as the 16-bit kernel (flash_fwd_splitkv_mla.h): a block
// serves one 64-row query tile (grid x) of one head (grid y) for one
// scheduler partition (grid z) and walks the partition's pieces; per piece
// it runs the e4m3 block loop (mainloop_fp8.h) and writes the piece's final
// or partial results (epilogue.h).
//
// The cache scale s enters linearly in both products: scores are
// Q (s K_raw)^T = s (Q K_raw^T) and the output is s (P V_raw). It is folded
// into the softmax scales (log2 for the probabilities, natural for the
// log-sum-exp) and into the output before normalisation, so that the
// products run on the exactly converted tiles.
#pragma once

#include <cstdint>

#include "vandrel/epilogue.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
#include "vandrel/kernel_traits_fp8.h"
#include "vandrel/mainloop.h"
#include "vandrel/mainloop_fp8.h"
#include "vandrel/mla_params_fp8.h"
#include "vandrel/arch.h"

namespace flash {

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(256, 1) flash_fwd_splitkv_mla_fp8_kernel(const Flash_fwd_mla_fp8_params fp8_params) {
  static_assert(Kernel_traits::kNThreads == 256, "launch bound");
  const int q_tile = blockIdx.x;
  const int head_idx = blockIdx.y;
  const int part_idx = blockIdx.z;

  // Read once per block, on the device: a graph replay sees the scale the
  // tensor holds at replay time.
  const float kv_scale = *fp8_params.kv_scale_ptr;
  Flash_fwd_mla_params params = fp8_params.base;
  params.softmax_scale_log2 *= kv_scale;
  params.softmax_scale *= kv_scale;

  // The same checks before the walk as the 16-bit kernel's: storage on the
  // swizzle boundary, a schedule row computed for this launch; a misfit
  // writes nothing and is reported by the combine kernel.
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
    // The previous piece's copy-out may still read the staging tile that
    // this piece's first copies and conversions overwrite.
    if (batch_idx > part.begin_idx) __syncthreads();

    float acc_o[128];
    Row_stats stats;
    if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
      run_compute_warpgroup<Kernel_traits, Is_causal>(params, piece, smem, acc_o, stats);
      scale_rows(acc_o, kv_scale, kv_scale);
    } else {
      run_converter_warpgroup<Kernel_traits>(params, piece, smem, acc_o, stats);
      scale_rows(acc_o, kv_scale, kv_scale);
    }
    store_piece_results<Kernel_traits>(params, piece, dest, smem, acc_o, stats);
  }
}

}  // namespace flash
