// Parameter record of the attention kernels for a packed query, a query
// length per sequence (query_layout.h): the record of the fixed-length
// kernel of the same cache, whose seqlen_q is the longest sequence's folded
// rows (max_seqlen_q * ngroups) and whose q/out address the packed rows
// ((1, total_q * ngroups, h_k, d), batch strides unused), plus the prefix
// sums of the query positions, read on the device.
#pragma once

#include <cstddef>

#include "vandrel/mla_params.h"
#include "vandrel/mla_params_fp8.h"

template <typename Record>
struct Packed_query_params {
  Record record;                             // the launch as for fixed lengths, seqlen_q = max_seqlen_q * ngroups
  const int* __restrict__ cu_seqlens_q_ptr;  // (batch + 1,) int32 prefix sums of the query positions
  int total_q;                               // query positions of the packed q
  int max_seqlen_q;                          // query positions per sequence at most
};

static_assert(offsetof(Packed_query_params<Flash_fwd_mla_params>, cu_seqlens_q_ptr) == 248, "the sums follow");
static_assert(sizeof(Packed_query_params<Flash_fwd_mla_params>) == 264, "Packed_query_params size");
static_assert(offsetof(Packed_query_params<Flash_fwd_mla_fp8_params>, cu_seqlens_q_ptr) == 256, "the sums follow");
static_assert(sizeof(Packed_query_params<Flash_fwd_mla_fp8_params>) == 272, "Packed_query_params size");
