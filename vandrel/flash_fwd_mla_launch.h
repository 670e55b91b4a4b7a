#pragma once

#include "vandrel/device_api.h"
#include "vandrel/mla_params.h"

// Enqueues the split-KV attention kernel and the split combine kernel for
// element type T (cutlass::bfloat16_t or cutlass::half_t) on `stream`. Only
// Headdim 576 is instantiated, by the per-type translation units.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Flash_fwd_mla_params& params, vandrel::gpu::Stream stream);
