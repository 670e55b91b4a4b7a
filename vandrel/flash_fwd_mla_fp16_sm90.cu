// The fp16 instantiation of the decoding launcher; its kernels follow from it.
#include "vandrel/flash_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Flash_fwd_mla_params& params,
                                                              vandrel::gpu::Stream stream);
// The launcher is exported as well (callable by code linked against the
// module); instantiated here so that it exists even where the entry inlines it.
template void run_flash_splitkv_fwd_mla<Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>,
                                        flash::SharedStorageMLA<Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>>>(
    Flash_fwd_mla_params& params, vandrel::gpu::Stream stream);
