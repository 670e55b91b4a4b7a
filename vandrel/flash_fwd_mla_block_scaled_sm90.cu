// The attention kernels of the block-scaled e4m3 cache (bf16 and fp16
// queries; paged causal and not, over pages of 64 tokens and of any other
// size, and sparse) and their launchers. The
// combine kernel is the one of every other cache: the partial results have
// the same form.
#include "vandrel/flash_fwd_mla_launch.h"

#include "vandrel/flash_fwd_mla_kernel.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mla_params_sparse.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

template <typename T>
void run_mha_fwd_splitkv_mla_block_scaled(Flash_fwd_mla_params& params, vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using SharedStorage = flash::SharedStorageMLA_fp8<Kernel_traits>;
  vandrel::detail::check_paged_attention_launch<Kernel_traits>(params);
  auto kernel = vandrel::detail::paged_kernel<Kernel_traits>(
      params, &flash::flash_fwd_splitkv_mla_block_scaled_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_block_scaled_kernel<Kernel_traits, false, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_block_scaled_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_block_scaled_kernel<Kernel_traits, false, SharedStorage>);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(kernel, params, stream);
}

template void run_mha_fwd_splitkv_mla_block_scaled<cutlass::bfloat16_t>(Flash_fwd_mla_params& params,
                                                                        vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_block_scaled<cutlass::half_t>(Flash_fwd_mla_params& params,
                                                                    vandrel::gpu::Stream stream);

template <typename T>
void run_mha_fwd_splitkv_mla_sparse_block_scaled(Flash_fwd_mla_sparse_params& sparse_params,
                                                 vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using SharedStorage = flash::SharedStorageMLA_fp8<Kernel_traits>;
  const Flash_fwd_mla_params& params = sparse_params.base;
  vandrel::detail::check_attention_launch<Kernel_traits>(params);
  VANDREL_HOST_ASSERT(!params.is_causal);
  VANDREL_HOST_ASSERT(sparse_params.gather_rows_ptr != nullptr && sparse_params.gather_counts_ptr != nullptr);
  VANDREL_HOST_ASSERT(sparse_params.topk > 0 && sparse_params.topk % Kernel_traits::kBlockN == 0);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(
      &flash::flash_fwd_splitkv_mla_sparse_block_scaled_kernel<Kernel_traits, SharedStorage>, sparse_params, stream);
}

template void run_mha_fwd_splitkv_mla_sparse_block_scaled<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params& params,
                                                                               vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_sparse_block_scaled<cutlass::half_t>(Flash_fwd_mla_sparse_params& params,
                                                                           vandrel::gpu::Stream stream);
