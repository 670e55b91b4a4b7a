// The e4m3-cache attention kernels (bf16 and fp16 queries, causal and not)
// and their launcher. The combine kernel is the one of the 16-bit caches:
// the partial results have the same form.
#include "vandrel/flash_fwd_mla_fp8_launch.h"

#include "vandrel/flash_fwd_mla_kernel.h"
#include "vandrel/flash_fwd_splitkv_mla_fp8.h"
#include "vandrel/kernel_traits_fp8.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

template <typename T>
void run_mha_fwd_splitkv_mla_fp8(Flash_fwd_mla_fp8_params& fp8_params, vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using SharedStorage = flash::SharedStorageMLA_fp8<Kernel_traits>;
  Flash_fwd_mla_params& params = fp8_params.base;
  VANDREL_HOST_ASSERT(params.d_v == 512);
  VANDREL_HOST_ASSERT(params.k_ptr == params.v_ptr);
  VANDREL_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto kernel = params.is_causal ? &flash::flash_fwd_splitkv_mla_fp8_kernel<Kernel_traits, true, SharedStorage>
                                 : &flash::flash_fwd_splitkv_mla_fp8_kernel<Kernel_traits, false, SharedStorage>;
  constexpr int smem_size = int(sizeof(SharedStorage));
  static_assert(smem_size == 230400, "one block per multiprocessor, within the opt-in maximum");
  VANDREL_CUDA_CHECK(vandrel::gpu::set_max_dynamic_smem(kernel, smem_size));
  (void)vandrel::gpu::launch(kernel, vandrel::gpu::Dim3(num_m_block, params.num_heads_k, params.num_sm_parts),
                             vandrel::gpu::Dim3(Kernel_traits::kNThreads, 1, 1), smem_size, stream, fp8_params);
  VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error());

  vandrel::detail::launch_combine_for_partitions<T>(params, stream);
}

template void run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t>(Flash_fwd_mla_fp8_params& params,
                                                              vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_fp8<cutlass::half_t>(Flash_fwd_mla_fp8_params& params,
                                                         vandrel::gpu::Stream stream);
