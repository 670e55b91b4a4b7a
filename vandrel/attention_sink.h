// Attention sinks: one learned logit per query head that takes part in
// every row's softmax as one more term, exp(sink[h]), with a zero value.
//
// The sink is applied once, to a row's final result, after the attention
// and combine kernels have written it: with the row's log-sum-exp lse (over
// its keys, natural log) the row becomes
//
//   lse' = logaddexp(lse, sink)        out' = out * exp(lse - lse')
//
// and a row without keys (lse = +inf, zero out) gets lse' = sink and keeps
// its zero out. The partial results of split sequences stay sink-free, so
// the scheduler, the attention kernels and the combine kernel are the same
// with and without sinks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vandrel/device_api.h"

// The record of the sink pass: the final rows of a decoding step in the
// folded layout ((b, s_f, h_k, d_v) out, (b, h_k, s_f) lse), and the sinks
// by query head. Folded row r of key head k is query head k * ngroups +
// r % ngroups.
struct Attention_sink_params {
  void* __restrict__ o_ptr;
  float* __restrict__ softmax_lse_ptr;
  const float* __restrict__ attn_sink_ptr;
  int64_t o_batch_stride;  // elements of out
  int64_t o_row_stride;
  int64_t o_head_stride;
  int batch_size;
  int num_heads_k;
  int seqlen_q;  // folded rows per sequence and key head
  int ngroups;
};

static_assert(offsetof(Attention_sink_params, o_batch_stride) == 24, "Attention_sink_params layout moved");
static_assert(offsetof(Attention_sink_params, batch_size) == 48, "Attention_sink_params layout moved");
static_assert(sizeof(Attention_sink_params) == 64, "Attention_sink_params must stay 64 bytes");

// Enqueues the sink pass on `stream`, one block per final row. T is the
// output element type, cutlass::bfloat16_t or cutlass::half_t. A
// non-finite sink ends the pass in the device assertion.
template <typename T>
void run_attention_sink(const Attention_sink_params& params, vandrel::gpu::Stream stream);
