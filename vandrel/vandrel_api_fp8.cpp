// The decode-attention operator for an e4m3 (float8_e4m3fn) key-value cache
// with one float32 dequantisation scale: the checks, fold, allocations and
// record of the 16-bit operator (decode_setup.h) with the element-type rule
// of this cache, the launch preconditions of the 16-bit operator, then the
// scale. Like the other operators it never waits for the device:
// the scale stays a device tensor, read by the kernel.

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/ATen.h>
#include <torch/types.h>

#include <cutlass/numeric_types.h>

#include "vandrel/attention_sink_setup.h"
#include "vandrel/decode_setup.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/mla_params_fp8.h"
#include "vandrel/torch_device.h"

namespace {

constexpr const char* kOpName = "mha_fwd_kvcache_mla_fp8";

bool is_16bit_float(at::ScalarType t) { return t == at::kBFloat16 || t == at::kHalf; }

bool e4m3_cache_with_16bit_query(at::ScalarType q, at::ScalarType kcache) {
  return is_16bit_float(q) && kcache == at::kFloat8_e4m3fn;
}

// The element-type rule is checked where the 16-bit operator checks its own;
// its message names what is wrong with these arguments.
vandrel::Decode_rules rules_for(at::ScalarType q, at::ScalarType kcache) {
  const char* message;
  if (q == at::kFloat8_e4m3fn) {
    message = "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)";
  } else if (!is_16bit_float(q)) {
    message = "with an e4m3 cache, q must be bfloat16 or float16";
  } else if (kcache != at::kFloat8_e4m3fn) {
    message = "kcache must have dtype torch.float8_e4m3fn";
  } else {
    message = "";
  }
  return vandrel::Decode_rules{kOpName, e4m3_cache_with_16bit_query, message};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(const at::Tensor& q_, const at::Tensor& kcache,
                                                const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                const at::Tensor& block_table, const double softmax_scale,
                                                bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits, const at::Tensor& kv_scale,
                                                const std::optional<at::Tensor>& attn_sink,
                                                const std::optional<at::Tensor>& cu_seqlens_q,
                                                const int64_t max_seqlen_q) {
  const std::optional<vandrel::Packed_query_args> packed =
      vandrel::packed_query_args(kOpName, VANDREL_CALL_SITE, cu_seqlens_q, max_seqlen_q);
  // The values are the first 512 channels of the key rows, so the operator
  // takes the cache once; the shared checks see those channels as vcache_.
  TORCH_CHECK(head_size_v == vandrel::kHeadSizeV, "head_size_v must be ", vandrel::kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(kcache.dim() == 4 && kcache.size(3) >= head_size_v,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size)");
  const at::Tensor vcache = kcache.narrow(3, 0, head_size_v);
  // decode_setup rebinds its q to the folded view; the caller's handle stays.
  at::Tensor q = q_;
  const vandrel::Decode_rules rules = rules_for(q.scalar_type(), kcache.scalar_type());
  vandrel::Decode_setup setup;
  vandrel::decode_setup(setup, VANDREL_CALL_SITE, q, kcache, vcache, head_size_v, seqlens_k, block_table,
                        softmax_scale, is_causal_, tile_scheduler_metadata, num_splits, rules, 1,
                        packed ? &*packed : nullptr);

  // The launch preconditions of the 16-bit operator hold here too (the
  // 16-byte alignment of the cache included: the raw codes are read in
  // 16-byte pieces).
  vandrel::check_decode_launch(setup, VANDREL_CALL_SITE);
  vandrel::check_kv_scale(kOpName, VANDREL_CALL_SITE, kv_scale, q);
  vandrel::check_attn_sink(kOpName, VANDREL_CALL_SITE, attn_sink, q, setup.num_heads_ori);

  Flash_fwd_mla_fp8_params params;
  params.base = setup.params;
  params.kv_scale_ptr = kv_scale.data_ptr<float>();

  if (setup.packed) {
    Packed_query_params<Flash_fwd_mla_fp8_params> packed_params = vandrel::packed_record(setup, params);
    if (setup.q_dtype == torch::kBFloat16) {
      run_mha_fwd_splitkv_mla_fp8_varlen<cutlass::bfloat16_t>(packed_params, setup.stream);
    } else {
      run_mha_fwd_splitkv_mla_fp8_varlen<cutlass::half_t>(packed_params, setup.stream);
    }
  } else if (setup.q_dtype == torch::kBFloat16) {
    run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t>(params, setup.stream);
  } else {
    run_mha_fwd_splitkv_mla_fp8<cutlass::half_t>(params, setup.stream);
  }
  vandrel::enqueue_attn_sink(setup, attn_sink);

  return vandrel::decode_results(setup);
}

// The entries of code linked against the module before sinks and before
// query lengths per sequence existed.
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache,
                                                const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                const at::Tensor& block_table, const double softmax_scale,
                                                bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits, const at::Tensor& kv_scale,
                                                const std::optional<at::Tensor>& attn_sink) {
  return mha_fwd_kvcache_mla_fp8(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                                 tile_scheduler_metadata, num_splits, kv_scale, attn_sink, std::nullopt, 0);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache,
                                                const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                const at::Tensor& block_table, const double softmax_scale,
                                                bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits, const at::Tensor& kv_scale) {
  return mha_fwd_kvcache_mla_fp8(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                                 tile_scheduler_metadata, num_splits, kv_scale, std::nullopt, std::nullopt, 0);
}
