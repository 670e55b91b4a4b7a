// The sparse attention kernels (a 16-bit cache of the query's type, and an
// e4m3 cache with bf16 or fp16 queries) and their launchers. The combine
// kernel is the dense path's: the partial results of the items have the
// same form as those of sequences.
#include "vandrel/flash_fwd_mla_launch.h"

#include "vandrel/flash_fwd_mla_kernel.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mla_params_sparse.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

namespace vandrel::detail {

// What every sparse launch needs of its record beyond the dense checks.
template <typename Kernel_traits>
void check_sparse_launch(const Flash_fwd_mla_sparse_params& sparse_params) {
  const Flash_fwd_mla_params& params = sparse_params.base;
  constexpr int block_n = Kernel_traits::kBlockN;
  check_attention_launch<Kernel_traits>(params);
  VANDREL_HOST_ASSERT(!params.is_causal);
  VANDREL_HOST_ASSERT(sparse_params.gather_rows_ptr != nullptr && sparse_params.gather_counts_ptr != nullptr);
  VANDREL_HOST_ASSERT(sparse_params.topk > 0 && sparse_params.topk % block_n == 0);
}

}  // namespace vandrel::detail

template <typename T>
void run_mha_fwd_splitkv_mla_sparse(Flash_fwd_mla_sparse_params& sparse_params, vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  using SharedStorage = flash::SharedStorageMLA<Kernel_traits>;
  vandrel::detail::check_sparse_launch<Kernel_traits>(sparse_params);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(
      &flash::flash_fwd_splitkv_mla_sparse_kernel<Kernel_traits, SharedStorage>, sparse_params, stream);
}

template void run_mha_fwd_splitkv_mla_sparse<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params& params,
                                                                 vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t>(Flash_fwd_mla_sparse_params& params,
                                                            vandrel::gpu::Stream stream);

template <typename T>
void run_mha_fwd_splitkv_mla_sparse_fp8(Flash_fwd_mla_sparse_params& sparse_params, vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using SharedStorage = flash::SharedStorageMLA_fp8<Kernel_traits>;
  VANDREL_HOST_ASSERT(sparse_params.kv_scale_ptr != nullptr);
  vandrel::detail::check_sparse_launch<Kernel_traits>(sparse_params);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(
      &flash::flash_fwd_splitkv_mla_sparse_fp8_kernel<Kernel_traits, SharedStorage>, sparse_params, stream);
}

template void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params& params,
                                                                     vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::half_t>(Flash_fwd_mla_sparse_params& params,
                                                                vandrel::gpu::Stream stream);
