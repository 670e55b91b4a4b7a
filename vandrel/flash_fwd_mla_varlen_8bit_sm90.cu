// The attention kernels of a packed query (a query length per sequence,
// query_layout.h) over the two e4m3 caches, bf16 and fp16 queries, causal
// and not, pages of 64 tokens and of any other size, and their launchers.
// The combine kernel is the packed query's of the 16-bit caches: the
// partial results have the same form.
#include "vandrel/flash_fwd_mla_launch.h"

#include "vandrel/flash_fwd_mla_kernel.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mla_params_packed.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

template <typename T>
void run_mha_fwd_splitkv_mla_fp8_varlen(Packed_query_params<Flash_fwd_mla_fp8_params>& params,
                                        vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using SharedStorage = flash::SharedStorageMLA_fp8<Kernel_traits>;
  vandrel::detail::check_paged_attention_launch<Kernel_traits>(params.record.base);
  VANDREL_HOST_ASSERT(params.cu_seqlens_q_ptr != nullptr && params.max_seqlen_q >= 1);
  auto kernel = vandrel::detail::paged_kernel<Kernel_traits>(
      params.record.base, &flash::flash_fwd_splitkv_mla_fp8_varlen_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_fp8_varlen_kernel<Kernel_traits, false, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_fp8_varlen_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_fp8_varlen_kernel<Kernel_traits, false, SharedStorage>);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(kernel, params, stream);
}

template <typename T>
void run_mha_fwd_splitkv_mla_block_scaled_varlen(Packed_query_params<Flash_fwd_mla_params>& params,
                                                 vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using SharedStorage = flash::SharedStorageMLA_fp8<Kernel_traits>;
  vandrel::detail::check_paged_attention_launch<Kernel_traits>(params.record);
  VANDREL_HOST_ASSERT(params.cu_seqlens_q_ptr != nullptr && params.max_seqlen_q >= 1);
  auto kernel = vandrel::detail::paged_kernel<Kernel_traits>(
      params.record, &flash::flash_fwd_splitkv_mla_block_scaled_varlen_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_block_scaled_varlen_kernel<Kernel_traits, false, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_block_scaled_varlen_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_block_scaled_varlen_kernel<Kernel_traits, false, SharedStorage>);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(kernel, params, stream);
}

template void run_mha_fwd_splitkv_mla_fp8_varlen<cutlass::bfloat16_t>(
    Packed_query_params<Flash_fwd_mla_fp8_params>& params, vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_fp8_varlen<cutlass::half_t>(Packed_query_params<Flash_fwd_mla_fp8_params>& params,
                                                                  vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_block_scaled_varlen<cutlass::bfloat16_t>(
    Packed_query_params<Flash_fwd_mla_params>& params, vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_block_scaled_varlen<cutlass::half_t>(
    Packed_query_params<Flash_fwd_mla_params>& params, vandrel::gpu::Stream stream);
