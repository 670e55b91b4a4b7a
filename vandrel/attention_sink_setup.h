// The host side of attention sinks for the decode operators: the checks of
// an optional attn_sink argument, and the sink pass over a step's final
// rows (attention_sink.h), enqueued right behind the step's kernels.
#pragma once

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

#include "vandrel/decode_setup.h"

namespace vandrel {

// attn_sink, when given: float32, shape (num_heads,), contiguous, on q's
// device. Its values are seen on the device only (a non-finite sink ends the
// sink pass in the device assertion). Raises at the operator's call site.
void check_attn_sink(const char* op_name, const Call_site& site, const std::optional<at::Tensor>& attn_sink,
                     const at::Tensor& q, int64_t num_heads);

// Enqueues the sink pass over setup's out and softmax_lse (folded layout)
// on setup's stream, after the attention and combine kernels. Nothing for
// an absent sink.
void enqueue_attn_sink(const Decode_setup& setup, const std::optional<at::Tensor>& attn_sink);

}  // namespace vandrel
