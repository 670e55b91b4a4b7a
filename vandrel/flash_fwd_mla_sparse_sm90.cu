// The sparse attention kernels (a 16-bit cache of the query's type, and an
// e4m3 cache with bf16 or fp16 queries) and their launchers. The combine
// kernel is the dense path's: the partial results of the items have the
// same form as those of sequences.
#include "vandrel/flash_fwd_mla_sparse_launch.h"

#include "vandrel/flash_fwd_mla_kernel.h"
#include "vandrel/flash_fwd_splitkv_mla_sparse.h"
#include "vandrel/flash_fwd_splitkv_mla_sparse_fp8.h"
#include "vandrel/kernel_traits_fp8.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mla_params_sparse.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

namespace vandrel::detail {

// What every sparse launch needs of its record beyond the dense checks.
inline void check_sparse_launch(const Flash_fwd_mla_sparse_params& sparse_params, int block_n) {
  const Flash_fwd_mla_params& params = sparse_params.base;
  VANDREL_HOST_ASSERT(params.d_v == 512);
  VANDREL_HOST_ASSERT(params.k_ptr == params.v_ptr);
  VANDREL_HOST_ASSERT(params.page_block_size == block_n);
  VANDREL_HOST_ASSERT(!params.is_causal);
  VANDREL_HOST_ASSERT(sparse_params.gather_rows_ptr != nullptr && sparse_params.gather_counts_ptr != nullptr);
  VANDREL_HOST_ASSERT(sparse_params.topk > 0 && sparse_params.topk % block_n == 0);
}

// The attention kernel over the schedule's partitions, then the combine
// kernel right behind it on the stream.
template <typename Kernel_traits, typename SharedStorage>
void launch_sparse_attention(void (*kernel)(const Flash_fwd_mla_sparse_params),
                             Flash_fwd_mla_sparse_params& sparse_params, vandrel::gpu::Stream stream) {
  const Flash_fwd_mla_params& params = sparse_params.base;
  check_sparse_launch(sparse_params, Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int smem_size = int(sizeof(SharedStorage));
  static_assert(smem_size == 230400, "one block per multiprocessor, within the opt-in maximum");
  VANDREL_CUDA_CHECK(vandrel::gpu::set_max_dynamic_smem(kernel, smem_size));
  (void)vandrel::gpu::launch(kernel, vandrel::gpu::Dim3(num_m_block, params.num_heads_k, params.num_sm_parts),
                             vandrel::gpu::Dim3(Kernel_traits::kNThreads, 1, 1), smem_size, stream, sparse_params);
  VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error());

  launch_combine_for_partitions<typename Kernel_traits::Element>(params, stream);
}

}  // namespace vandrel::detail

template <typename T>
void run_mha_fwd_splitkv_mla_sparse(Flash_fwd_mla_sparse_params& sparse_params, vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  using SharedStorage = flash::SharedStorageMLA<Kernel_traits>;
  vandrel::detail::launch_sparse_attention<Kernel_traits, SharedStorage>(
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
  vandrel::detail::launch_sparse_attention<Kernel_traits, SharedStorage>(
      &flash::flash_fwd_splitkv_mla_sparse_fp8_kernel<Kernel_traits, SharedStorage>, sparse_params, stream);
}

template void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params& params,
                                                                     vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::half_t>(Flash_fwd_mla_sparse_params& params,
                                                                vandrel::gpu::Stream stream);
