// The fp16 instantiation of the decoding launcher; its kernels follow from it.
#include "vandrel/flash_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Flash_fwd_mla_params& params,
                                                              vandrel::gpu::Stream stream);
