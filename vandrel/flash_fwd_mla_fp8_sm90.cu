// The e4m3-cache attention kernels (bf16 and fp16 queries, causal and not,
// pages of 64 tokens and of any other size)
// and their launcher. The combine kernel is the one of the 16-bit caches:
// the partial results have the same form.
#include "vandrel/flash_fwd_mla_launch.h"

#include "vandrel/flash_fwd_mla_kernel.h"
#include "vandrel/kernel_traits.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

template <typename T>
void run_mha_fwd_splitkv_mla_fp8(Flash_fwd_mla_fp8_params& fp8_params, vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using SharedStorage = flash::SharedStorageMLA_fp8<Kernel_traits>;
  vandrel::detail::check_paged_attention_launch<Kernel_traits>(fp8_params.base);
  auto kernel = vandrel::detail::paged_kernel<Kernel_traits>(
      fp8_params.base, &flash::flash_fwd_splitkv_mla_fp8_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_fp8_kernel<Kernel_traits, false, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_fp8_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_fp8_kernel<Kernel_traits, false, SharedStorage>);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(kernel, fp8_params, stream);
}

template void run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t>(Flash_fwd_mla_fp8_params& params,
                                                              vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_fp8<cutlass::half_t>(Flash_fwd_mla_fp8_params& params,
                                                         vandrel::gpu::Stream stream);
