// Host side of attention sinks (attention_sink_setup.h).
#include "vandrel/attention_sink_setup.h"

#include <string>

#include <c10/util/Exception.h>
#include <cutlass/numeric_types.h>

#include "vandrel/attention_sink.h"
#include "vandrel/torch_device.h"

namespace vandrel {

// Each failed check throws, so later ones can rely on earlier ones; an absent sink passes.
void check_attn_sink(const char* op_name, const Call_site& site, const std::optional<at::Tensor>& attn_sink,
                     const at::Tensor& q, const int64_t num_heads) {
  if (!attn_sink.has_value()) return;
  const at::Tensor& sink = *attn_sink;
  // Errors carry the call site's file and line, so they point at the operator's caller rather than
  // at this helper.
  const c10::SourceLocation where{op_name, site.file, site.line};
  const auto fail = [&](const std::string& message) { throw c10::Error(where, message); };
  if (sink.scalar_type() != at::kFloat) fail("attn_sink must have dtype torch.float32");
  if (!device::is_on_device(sink)) fail("attn_sink must be on CUDA");
  if (sink.device() != q.device()) fail("attn_sink must be on the same device as q");
  if (sink.dim() != 1 || sink.size(0) != num_heads)
    fail(c10::str("attn_sink must have shape (num_heads) with q's num_heads ", num_heads, ", got ", sink.sizes()));
  // The record passes the sinks as a bare pointer without a stride, so a stepped view would be
  // read at the wrong elements.
  if (!sink.is_contiguous()) fail("attn_sink must be contiguous");
}

// The pass rewrites out and lse in place, so it must be enqueued once per step; a second call
// would add the sink again.
void enqueue_attn_sink(const Decode_setup& setup, const std::optional<at::Tensor>& attn_sink) {
  if (!attn_sink.has_value()) return;
  Attention_sink_params params{};
  params.o_ptr = setup.params.o_ptr;
  params.softmax_lse_ptr = setup.params.softmax_lse_ptr;
  params.attn_sink_ptr = attn_sink->data_ptr<float>();
  params.o_batch_stride = setup.params.o_batch_stride;
  params.o_row_stride = setup.params.o_row_stride;
  params.o_head_stride = setup.params.o_head_stride;
  // The final rows as the results hold them: a packed query's are one
  // sequence of all its rows (their group member is still row % ngroups).
  params.batch_size = static_cast<int>(setup.out.size(0));
  params.num_heads_k = setup.params.num_heads_k;
  params.seqlen_q = static_cast<int>(setup.out.size(1));
  params.ngroups = setup.params.ngroups;
  // The cast widens the whole product: 1024 * 64 * 65536 is 2^32, which could wrap to 0 in int and
  // skip a non-empty step.
  if (int64_t(params.batch_size) * params.num_heads_k * params.seqlen_q == 0) return;
  if (setup.q_dtype == at::kBFloat16) {
    run_attention_sink<cutlass::bfloat16_t>(params, setup.stream);
  } else {
    // Every dtype but bfloat16 lands here, so q_dtype must already be limited to the two 16-bit
    // types.
    run_attention_sink<cutlass::half_t>(params, setup.stream);
  }
}

}  // namespace vandrel
