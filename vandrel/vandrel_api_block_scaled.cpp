// The decode-attention operator for the block-scaled e4m3 cache: the
// checks, fold, allocations and record of the 16-bit operator
// (decode_setup.h) over the key view of the cache (block_scaled_cache.h),
// the launch preconditions of the 16-bit operator (16-byte aligned rows
// included: every part of a row is read in 16-byte pieces, and 656 is a
// multiple of 16), then the launch and the sink pass of an optional
// attn_sink. No scale tensor: the scales are in the rows, read by the
// kernel.

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/ATen.h>
#include <torch/types.h>

#include <cutlass/numeric_types.h>

#include "vandrel/attention_sink_setup.h"
#include "vandrel/block_scaled_cache.h"
#include "vandrel/decode_setup.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/torch_device.h"

namespace {

constexpr const char* kOpName = "mha_fwd_kvcache_mla_block_scaled";

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla_block_scaled(
    const at::Tensor& q_, const at::Tensor& kcache_, const int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, const double softmax_scale, bool is_causal_,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, const std::optional<at::Tensor>& attn_sink,
    const std::optional<at::Tensor>& cu_seqlens_q, const int64_t max_seqlen_q) {
  const std::optional<vandrel::Packed_query_args> packed =
      vandrel::packed_query_args(kOpName, VANDREL_CALL_SITE, cu_seqlens_q, max_seqlen_q);
  TORCH_CHECK(head_size_v == vandrel::kHeadSizeV, "head_size_v must be ", vandrel::kHeadSizeV, ", got ", head_size_v);
  const at::Tensor kcache = vandrel::block_scaled_key_view(kcache_);
  const at::Tensor vcache = kcache.narrow(3, 0, head_size_v);
  at::Tensor q = q_;
  const vandrel::Decode_rules rules{kOpName, vandrel::block_scaled_dtypes,
                                    vandrel::block_scaled_dtype_message(q.scalar_type())};
  vandrel::Decode_setup setup;
  vandrel::decode_setup(setup, VANDREL_CALL_SITE, q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
                        is_causal_, tile_scheduler_metadata, num_splits, rules, 1, packed ? &*packed : nullptr);
  vandrel::check_decode_launch(setup, VANDREL_CALL_SITE);
  vandrel::check_attn_sink(kOpName, VANDREL_CALL_SITE, attn_sink, q, setup.num_heads_ori);

  if (setup.packed) {
    Packed_query_params<Flash_fwd_mla_params> params = vandrel::packed_record(setup, setup.params);
    if (setup.q_dtype == torch::kBFloat16) {
      run_mha_fwd_splitkv_mla_block_scaled_varlen<cutlass::bfloat16_t>(params, setup.stream);
    } else {
      run_mha_fwd_splitkv_mla_block_scaled_varlen<cutlass::half_t>(params, setup.stream);
    }
  } else if (setup.q_dtype == torch::kBFloat16) {
    run_mha_fwd_splitkv_mla_block_scaled<cutlass::bfloat16_t>(setup.params, setup.stream);
  } else {
    run_mha_fwd_splitkv_mla_block_scaled<cutlass::half_t>(setup.params, setup.stream);
  }
  vandrel::enqueue_attn_sink(setup, attn_sink);
  return vandrel::decode_results(setup);
}

// The entry of code linked against the module before sinks and query
// lengths per sequence existed.
std::vector<at::Tensor> mha_fwd_kvcache_mla_block_scaled(const at::Tensor& q, const at::Tensor& kcache,
                                                         const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                         const at::Tensor& block_table, const double softmax_scale,
                                                         bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                                         const at::Tensor& num_splits) {
  return mha_fwd_kvcache_mla_block_scaled(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                                          tile_scheduler_metadata, num_splits, std::nullopt, std::nullopt, 0);
}
