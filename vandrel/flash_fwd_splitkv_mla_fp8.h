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
  // Read once per block, on the device: a graph replay sees the scale the
  // tensor holds at replay time.
  const float kv_scale = *fp8_params.kv_scale_ptr;
  if (refuses_cache_scale(kv_scale, fp8_params.base.softmax_scale)) return;
  Flash_fwd_mla_params params = fp8_params.base;
  params.softmax_scale_log2 *= kv_scale;
  params.softmax_scale *= kv_scale;

  // The 16-bit kernel's walk, checks included; per piece the compute
  // warpgroup and the converter, and the scale applied to the output.
  walk_partition<Kernel_traits, SharedStorage>(
      params, [&](const Piece& piece, SharedStorage& smem, float (&acc_o)[128], Row_stats& stats) {
        if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
          run_compute_warpgroup<Kernel_traits, Is_causal>(params, piece, smem, acc_o, stats);
        } else {
          run_converter_warpgroup<Kernel_traits>(params, piece, smem, acc_o, stats);
        }
        scale_rows(acc_o, kv_scale, kv_scale);
      });
}

}  // namespace flash
