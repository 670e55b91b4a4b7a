// The sparse attention kernel for an e4m3 cache: the walk of the 16-bit
// sparse kernel (flash_fwd_splitkv_mla_sparse.h), per piece the unchanged
// non-causal compute warpgroup and the gather converter
// (mainloop_sparse_fp8.h). The cache scale is folded into the softmax scales
// and the output exactly as in the dense e4m3 kernel
// (flash_fwd_splitkv_mla_fp8.h), so the products run on exactly converted
// tiles.
#pragma once

#include <cstdint>

#include "vandrel/epilogue.h"
#include "vandrel/flash_fwd_splitkv_mla_sparse.h"
#include "vandrel/kernel_traits_fp8.h"
#include "vandrel/mainloop.h"
#include "vandrel/mainloop_sparse_fp8.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/arch.h"

namespace flash {

template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_sparse_fp8_kernel(const Flash_fwd_mla_sparse_params sparse_params) {
  // Read once per block, on the device: a graph replay sees the scale the
  // tensor holds at replay time.
  const float kv_scale = *sparse_params.kv_scale_ptr;
  if (refuses_cache_scale(kv_scale, sparse_params.base.softmax_scale)) return;
  Flash_fwd_mla_sparse_params scaled = sparse_params;
  scaled.base.softmax_scale_log2 *= kv_scale;
  scaled.base.softmax_scale *= kv_scale;

  walk_sparse_partition<Kernel_traits, SharedStorage>(
      scaled, [&](const Piece& piece, SharedStorage& smem, float (&acc_o)[128], Row_stats& stats) {
        if (threadIdx.x < Kernel_traits::kNThreadsWarpgroup) {
          run_compute_warpgroup<Kernel_traits, false>(scaled.base, piece, smem, acc_o, stats);
        } else {
          run_gather_converter_warpgroup<Kernel_traits>(scaled, piece, smem, acc_o, stats);
        }
        scale_rows(acc_o, kv_scale, kv_scale);
      });
}

}  // namespace flash
