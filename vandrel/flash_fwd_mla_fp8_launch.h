#pragma once

#include "vandrel/device_api.h"
#include "vandrel/mla_params_fp8.h"

// Enqueues the e4m3-cache attention kernel and the split combine kernel on
// `stream`, for query (and output) element type T, cutlass::bfloat16_t or
// cutlass::half_t. Defined in flash_fwd_mla_fp8_sm90.cu.
template <typename T>
void run_mha_fwd_splitkv_mla_fp8(Flash_fwd_mla_fp8_params& params, vandrel::gpu::Stream stream);
