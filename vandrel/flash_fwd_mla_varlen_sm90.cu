// The attention kernels of a packed query (a query length per sequence,
// query_layout.h) over the 16-bit caches, bf16 and fp16, causal and not,
// pages of 64 tokens and of any other size, their combine kernels and their
// launchers. A unit of their own, so that
// the fixed-length units build exactly the kernels they built before.
#include "vandrel/flash_fwd_mla_launch.h"

#include "vandrel/flash_fwd_mla_kernel.h"
#include "vandrel/mla_params_packed.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

template void run_mha_fwd_splitkv_mla_varlen<cutlass::bfloat16_t>(Packed_query_params<Flash_fwd_mla_params>& params,
                                                                  vandrel::gpu::Stream stream);
template void run_mha_fwd_splitkv_mla_varlen<cutlass::half_t>(Packed_query_params<Flash_fwd_mla_params>& params,
                                                              vandrel::gpu::Stream stream);
