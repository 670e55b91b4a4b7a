#pragma once

#include "vandrel/device_api.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_fp8.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/mla_params_packed.h"

// The launchers of a decoding step: each enqueues its attention kernel and,
// right behind it on `stream`, the split combine kernel. T is the query (and
// output) element type, cutlass::bfloat16_t or cutlass::half_t.

// A 16-bit paged cache of the query's type. Only Headdim 576 is
// instantiated, by the per-type translation units.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Flash_fwd_mla_params& params, vandrel::gpu::Stream stream);

// An e4m3 paged cache with its scale. Defined in flash_fwd_mla_fp8_sm90.cu.
template <typename T>
void run_mha_fwd_splitkv_mla_fp8(Flash_fwd_mla_fp8_params& params, vandrel::gpu::Stream stream);

// A packed query (query_layout.h): a query length per sequence, over the
// 16-bit, the e4m3 and the block-scaled paged caches.
template <typename T>
void run_mha_fwd_splitkv_mla_varlen(Packed_query_params<Flash_fwd_mla_params>& params, vandrel::gpu::Stream stream);
template <typename T>
void run_mha_fwd_splitkv_mla_fp8_varlen(Packed_query_params<Flash_fwd_mla_fp8_params>& params,
                                        vandrel::gpu::Stream stream);
template <typename T>
void run_mha_fwd_splitkv_mla_block_scaled_varlen(Packed_query_params<Flash_fwd_mla_params>& params,
                                                 vandrel::gpu::Stream stream);

// Sparse decoding, defined in flash_fwd_mla_sparse_sm90.cu. A 16-bit cache
// of the query's element type (params.kv_scale_ptr unused):
template <typename T>
void run_mha_fwd_splitkv_mla_sparse(Flash_fwd_mla_sparse_params& params, vandrel::gpu::Stream stream);
// An e4m3 cache with its scale (params.kv_scale_ptr required):
template <typename T>
void run_mha_fwd_splitkv_mla_sparse_fp8(Flash_fwd_mla_sparse_params& params, vandrel::gpu::Stream stream);

// The block-scaled e4m3 cache (uint8 rows of 656 bytes: codes, four group
// scales, bfloat16 rotary part), defined in
// flash_fwd_mla_block_scaled_sm90.cu. The record's cache pointer and
// strides address bytes; no kv_scale.
template <typename T>
void run_mha_fwd_splitkv_mla_block_scaled(Flash_fwd_mla_params& params, vandrel::gpu::Stream stream);
template <typename T>
void run_mha_fwd_splitkv_mla_sparse_block_scaled(Flash_fwd_mla_sparse_params& params, vandrel::gpu::Stream stream);
