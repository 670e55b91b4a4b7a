#pragma once

#include "vandrel/device_api.h"
#include "vandrel/mla_params_sparse.h"

// Enqueue the sparse attention kernel and, right behind it, the split
// combine kernel on `stream`. T is the query (and output) element type,
// cutlass::bfloat16_t or cutlass::half_t. Defined in
// flash_fwd_mla_sparse_sm90.cu.
//
// A 16-bit cache of the query's element type (params.kv_scale_ptr unused):
template <typename T>
void run_mha_fwd_splitkv_mla_sparse(Flash_fwd_mla_sparse_params& params, vandrel::gpu::Stream stream);
// An e4m3 cache with its scale (params.kv_scale_ptr required):
template <typename T>
void run_mha_fwd_splitkv_mla_sparse_fp8(Flash_fwd_mla_sparse_params& params, vandrel::gpu::Stream stream);
