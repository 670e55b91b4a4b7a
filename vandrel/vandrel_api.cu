// The two host operators of dense decoding: the schedule, and attention over
// a 16-bit cache (its checks, fold, allocations and record are the shared
// ones of decode_setup.h), handed to the launchers. Neither operator waits
// for the device or reads device data: every size comes from tensor
// metadata, and all work is enqueued on the current stream of the input's
// device.

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/ATen.h>
#include <torch/types.h>

#include <cutlass/numeric_types.h>

#include "vandrel/attention_sink_setup.h"
#include "vandrel/decode_setup.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/mla_params.h"
#include "vandrel/torch_device.h"

#define CHECK_DEVICE(x) TORCH_CHECK(vandrel::device::is_on_device(x), #x " must be on CUDA")

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  CHECK_DEVICE(seqlens_k);
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);

  const int batch_size = seqlens_k.size(0);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();

  const vandrel::device::Properties dprops = vandrel::device::current_properties();
  const int sm_count = dprops.multiProcessorCount;

  // Both divisions below would be undefined.
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  // 32-bit arithmetic throughout; the rounding-up sum wraps instead of
  // overflowing for counts near the top of the range.
  const int rows = static_cast<int>(num_heads_per_head_k);
  const int row_tiles = static_cast<int>(static_cast<unsigned>(rows) + (vandrel::kRowTile - 1)) / vandrel::kRowTile;
  TORCH_CHECK(row_tiles != 0, "num_heads_per_head_k must give at least one tile of ", vandrel::kRowTile,
              " query rows, got ", num_heads_per_head_k);
  const int num_sm_parts = static_cast<int>(int64_t(sm_count) / num_heads_k / int64_t(row_tiles));

  auto tile_scheduler_metadata =
      at::empty({num_sm_parts, TileSchedulerMetaDataSize}, seqlens_k.options());
  auto num_splits = at::empty({batch_size + 1}, seqlens_k.options());
  // Without a partition the schedule cannot cover a single sequence. A
  // negative count has been refused by the allocation above.
  TORCH_CHECK(num_sm_parts >= 1 || batch_size == 0, "no scheduler partition: ", sm_count,
              " multiprocessors cannot hold ", num_heads_k, " key heads of ", row_tiles,
              " row tiles each");

  vandrel::device::ScopedDevice device_guard(seqlens_k);
  const vandrel::gpu::Stream stream = vandrel::device::current_stream(seqlens_k);

  // What the launcher would end the process for, raised instead. The kernel
  // runs on the device that is current now, seqlens_k's.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "get_mla_metadata schedules at most ", MaxBatchSize - 1,
              " sequences, got a batch of ", seqlens_k.size(0));
  const vandrel::device::Properties launch_props = vandrel::device::current_properties();
  TORCH_CHECK(launch_props.major == 9 && launch_props.minor == 0,
              "get_mla_metadata runs on devices of compute capability 9.0 only; seqlens_k's device has ",
              launch_props.major, ".", launch_props.minor);

  vandrel::enqueue_schedule(seqlens_k_ptr, tile_scheduler_metadata, num_splits, batch_size, num_sm_parts, stream);

  return {tile_scheduler_metadata, num_splits};
}

namespace {

bool same_element_type(at::ScalarType q, at::ScalarType kcache) { return q == kcache; }

// Query and cache of one element type.
const vandrel::Decode_rules kSameElementTypeRules = {"mha_fwd_kvcache_mla", same_element_type,
                                                     "query and key must have the same dtype"};

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits, const std::optional<at::Tensor>& attn_sink,
                                            const std::optional<at::Tensor>& cu_seqlens_q,
                                            const int64_t max_seqlen_q) {
  const std::optional<vandrel::Packed_query_args> packed =
      vandrel::packed_query_args(kSameElementTypeRules.op_name, VANDREL_CALL_SITE, cu_seqlens_q, max_seqlen_q);
  vandrel::Decode_setup setup;
  vandrel::decode_setup(setup, VANDREL_CALL_SITE, q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                        softmax_scale, is_causal_, tile_scheduler_metadata, num_splits, kSameElementTypeRules, 1,
                        packed ? &*packed : nullptr);

  void (*launcher)(Flash_fwd_mla_params&, vandrel::gpu::Stream) = nullptr;
  void (*packed_launcher)(Packed_query_params<Flash_fwd_mla_params>&, vandrel::gpu::Stream) = nullptr;
  if (setup.q_dtype == torch::kBFloat16) {
    launcher = run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>;
    packed_launcher = run_mha_fwd_splitkv_mla_varlen<cutlass::bfloat16_t>;
  } else if (setup.q_dtype == torch::kHalf) {
    launcher = run_mha_fwd_splitkv_mla<cutlass::half_t, 576>;
    packed_launcher = run_mha_fwd_splitkv_mla_varlen<cutlass::half_t>;
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }
  vandrel::check_decode_launch(setup, VANDREL_CALL_SITE);
  vandrel::check_attn_sink(setup.op_name, VANDREL_CALL_SITE, attn_sink, setup.q, setup.num_heads_ori);
  if (setup.packed) {
    Packed_query_params<Flash_fwd_mla_params> params = vandrel::packed_record(setup, setup.params);
    packed_launcher(params, setup.stream);
  } else {
    launcher(setup.params, setup.stream);
  }
  vandrel::enqueue_attn_sink(setup, attn_sink);

  return vandrel::decode_results(setup);
}

// The entries of code linked against the module before sinks and before
// query lengths per sequence existed.
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits, const std::optional<at::Tensor>& attn_sink) {
  return mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                             tile_scheduler_metadata, num_splits, attn_sink, std::nullopt, 0);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  return mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                             tile_scheduler_metadata, num_splits, std::nullopt, std::nullopt, 0);
}
