// The operators of sparse decoding, where every query position attends to
// the cache tokens an indexer listed for it (indices, -1 for an unused
// slot) instead of a contiguous key range.
//
// Work items: query position p of sequence b is item b * s_q + p. The
// schedule is the dense one computed over the items' scheduled lengths
// (min(seqlens_k[b], topk)); the attention call checks its arguments as the
// dense operators do, with q seen as (b * s_q, 1, h_q, d), writes the gather
// plan on the device, and hands the plan to the sparse attention launcher of
// the cache's element type. Neither operator waits for the device or reads
// device data. An optional topk_length (batch, s_q) limits every position to
// its first topk_length[b, p] slots; the schedule stays the one over the
// scheduled lengths, which a shorter position can only undercut.
//
// A packed batch (cu_seqlens_q, batch + 1 entries): q is (total_q, h_q, d)
// and its positions are the items in order, sequence b owning items
// cu[b] .. cu[b + 1] - 1; indices and topk_length are packed like q. The
// schedule is made for total_q items whose lengths the device finds through
// cu_seqlens_q, and its fingerprint carries kPackedSeqlenQ for the query
// positions per sequence. Neither operator reads cu_seqlens_q on the host;
// the device refuses one that does not pack total_q positions.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/ATen.h>
#include <torch/types.h>

#include <cutlass/numeric_types.h>

#include "vandrel/block_scaled_cache.h"
#include "vandrel/attention_sink_setup.h"
#include "vandrel/decode_setup.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/sparse_gather_plan.h"
#include "vandrel/torch_device.h"

namespace {

constexpr const char* kMetadataOpName = "get_mla_metadata_sparse";
constexpr const char* kOpName = "mha_fwd_kvcache_mla_sparse";
constexpr const char* kBlockScaledOpName = "mha_fwd_kvcache_mla_sparse_block_scaled";
using vandrel::kHeadSizeV;
using vandrel::kPageBlockSize;
using vandrel::kRowTile;
using vandrel::kSlotGroup;
// The largest topk that is a multiple of the group size and fits an int32.
constexpr int64_t kMaxTopk = INT32_MAX / kSlotGroup * kSlotGroup;

bool is_16bit_float(at::ScalarType t) { return t == at::kBFloat16 || t == at::kHalf; }

bool sparse_dtypes(at::ScalarType q, at::ScalarType kcache) {
  return is_16bit_float(q) && (kcache == q || kcache == at::kFloat8_e4m3fn);
}

// The element-type rule of the sparse call: a 16-bit query, and a cache of
// the query's type or e4m3. The message names what is wrong.
vandrel::Decode_rules rules_for(at::ScalarType q, at::ScalarType kcache) {
  const char* message;
  if (q == at::kFloat8_e4m3fn) {
    message = "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)";
  } else if (!is_16bit_float(q)) {
    message = "q must be bfloat16 or float16";
  } else {
    message = "kcache must have q's dtype or torch.float8_e4m3fn";
  }
  return vandrel::Decode_rules{kOpName, sparse_dtypes, message};
}

bool valid_topk(int64_t topk) { return topk > 0 && topk % kSlotGroup == 0 && topk <= kMaxTopk; }

}  // namespace

namespace {

// cu_seqlens_q of a packed batch of `num_sequences` sequences, beside
// `other` (seqlens_k or q, named `other_name`).
void check_cu_seqlens_q(const at::Tensor& cu_seqlens_q, const at::Tensor& other, const char* other_name,
                        int64_t num_sequences) {
  TORCH_CHECK(cu_seqlens_q.scalar_type() == at::kInt, "cu_seqlens_q must have dtype torch.int32");
  TORCH_CHECK(vandrel::device::is_on_device(cu_seqlens_q), "cu_seqlens_q must be on CUDA");
  TORCH_CHECK(cu_seqlens_q.device() == other.device(), "cu_seqlens_q must be on the same device as ", other_name);
  TORCH_CHECK(cu_seqlens_q.dim() == 1 && cu_seqlens_q.size(0) == num_sequences + 1,
              "cu_seqlens_q must have shape (batch_size + 1) with seqlens_k's batch_size ", num_sequences, ", got ",
              cu_seqlens_q.sizes());
  TORCH_CHECK(cu_seqlens_q.is_contiguous(), "cu_seqlens_q must be contiguous");
}

}  // namespace

// With cu_seqlens_q, seqlen_q is the packed batch's total_q (items) and
// num_heads_per_head_k the query heads per key head (the rows of one item).
std::vector<at::Tensor> get_mla_metadata_sparse(const at::Tensor& seqlens_k, const int64_t seqlen_q,
                                                const int64_t num_heads_per_head_k, const int64_t num_heads_k,
                                                const int64_t topk, const std::optional<at::Tensor>& cu_seqlens_q) {
  TORCH_CHECK(vandrel::device::is_on_device(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  TORCH_CHECK(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size)");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  const bool packed = cu_seqlens_q.has_value();
  const int64_t batch_size = seqlens_k.size(0);
  int64_t items, ngroups;
  if (packed) {
    check_cu_seqlens_q(*cu_seqlens_q, seqlens_k, "seqlens_k", batch_size);
    TORCH_CHECK(seqlen_q >= 0, "total_q must not be negative, got ", seqlen_q);
    TORCH_CHECK(num_heads_per_head_k > 0,
                "num_heads_per_head_k must be positive (num_heads / num_heads_k with cu_seqlens_q), got ",
                num_heads_per_head_k);
    TORCH_CHECK(valid_topk(topk), "topk must be a positive multiple of ", kSlotGroup, " (at most ", kMaxTopk,
                "), got ", topk);
    TORCH_CHECK(seqlen_q < MaxBatchSize, kMetadataOpName, " schedules at most ", MaxBatchSize - 1,
                " query positions (total_q), got ", seqlen_q);
    items = seqlen_q;
    ngroups = num_heads_per_head_k;
  } else {
    TORCH_CHECK(seqlen_q >= 1, "seqlen_q must be at least 1, got ", seqlen_q);
    TORCH_CHECK(num_heads_per_head_k > 0 && num_heads_per_head_k % seqlen_q == 0,
                "num_heads_per_head_k must be a positive multiple of seqlen_q (seqlen_q * num_heads / num_heads_k), "
                "got ", num_heads_per_head_k, " for seqlen_q ", seqlen_q);
    TORCH_CHECK(valid_topk(topk), "topk must be a positive multiple of ", kSlotGroup, " (at most ", kMaxTopk,
                "), got ", topk);
    // Saturated: the product of two large counts must not wrap below the limit.
    items = batch_size == 0 ? 0 : (seqlen_q >= MaxBatchSize ? int64_t(MaxBatchSize) : batch_size * seqlen_q);
    TORCH_CHECK(items < MaxBatchSize, kMetadataOpName, " schedules at most ", MaxBatchSize - 1,
                " query positions (batch_size * seqlen_q), got ", batch_size, " * ", seqlen_q);
    // A tile holds the query heads of one key head at one position.
    ngroups = num_heads_per_head_k / seqlen_q;
  }

  const int64_t row_tiles = (ngroups + kRowTile - 1) / kRowTile;
  const int sm_count = vandrel::device::current_properties().multiProcessorCount;
  const int num_sm_parts = static_cast<int>(int64_t(sm_count) / num_heads_k / row_tiles);
  TORCH_CHECK(num_sm_parts >= 1 || items == 0, "no scheduler partition: ", sm_count,
              " multiprocessors cannot hold ", num_heads_k, " key heads of ", row_tiles, " row tiles each");

  auto tile_scheduler_metadata = at::empty({num_sm_parts, TileSchedulerMetaDataSize}, seqlens_k.options());
  auto num_splits = at::empty({items + 1}, seqlens_k.options());
  // The items' scheduled lengths live only until the schedule is written;
  // the allocator hands their memory out again in stream order.
  auto item_seqlens = at::empty({items}, seqlens_k.options());

  vandrel::device::ScopedDevice device_guard(seqlens_k);
  const vandrel::gpu::Stream stream = vandrel::device::current_stream(seqlens_k);
  const vandrel::device::Properties launch_props = vandrel::device::current_properties();
  TORCH_CHECK(launch_props.major == 9 && launch_props.minor == 0, kMetadataOpName,
              " runs on devices of compute capability 9.0 only; seqlens_k's device has ", launch_props.major, ".",
              launch_props.minor);

  int kind_seqlen_q;
  if (packed) {
    Sparse_packed_item_seqlens_params lengths{};
    lengths.seqlens_k_ptr = seqlens_k.data_ptr<int>();
    lengths.cu_seqlens_q_ptr = cu_seqlens_q->data_ptr<int>();
    lengths.item_seqlens_ptr = item_seqlens.data_ptr<int>();
    lengths.batch_size = static_cast<int>(batch_size);
    lengths.total_q = static_cast<int>(items);
    lengths.topk = static_cast<int>(topk);
    run_sparse_packed_item_seqlens(lengths, stream);
    kind_seqlen_q = vandrel::kPackedSeqlenQ;
  } else {
    Sparse_item_seqlens_params lengths{};
    lengths.seqlens_k_ptr = seqlens_k.data_ptr<int>();
    lengths.item_seqlens_ptr = item_seqlens.data_ptr<int>();
    lengths.batch_size = static_cast<int>(batch_size);
    lengths.seqlen_q = static_cast<int>(seqlen_q);
    lengths.topk = static_cast<int>(topk);
    run_sparse_item_seqlens(lengths, stream);
    // Only an empty batch can have more positions; they never meet a check.
    kind_seqlen_q = static_cast<int>(std::min<int64_t>(seqlen_q, INT32_MAX));
  }

  const vandrel::Sparse_schedule_kind kind{kind_seqlen_q, static_cast<int>(topk)};
  vandrel::enqueue_schedule(item_seqlens.data_ptr<int>(), tile_scheduler_metadata, num_splits, static_cast<int>(items),
                            num_sm_parts, stream, kind);

  return {tile_scheduler_metadata, num_splits};
}

// The entry of code linked against the module before packed batches.
std::vector<at::Tensor> get_mla_metadata_sparse(const at::Tensor& seqlens_k, const int64_t seqlen_q,
                                                const int64_t num_heads_per_head_k, const int64_t num_heads_k,
                                                const int64_t topk) {
  return get_mla_metadata_sparse(seqlens_k, seqlen_q, num_heads_per_head_k, num_heads_k, topk, std::nullopt);
}

namespace {

// The attention call of every sparse cache: a 16-bit or e4m3 one (the
// cache's dtype tells), or, with block_scaled, the block-scaled e4m3 one.
std::vector<at::Tensor> sparse_attention(const at::Tensor& q_, const at::Tensor& kcache_, const int64_t head_size_v,
                                         const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                         const at::Tensor& indices, const double softmax_scale,
                                         const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                         const std::optional<at::Tensor>& kv_scale,
                                         const std::optional<at::Tensor>& topk_length,
                                         const std::optional<at::Tensor>& attn_sink,
                                         const std::optional<at::Tensor>& cu_seqlens_q, const bool block_scaled) {
  // The values are the first 512 channels of the key rows.
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  // A block-scaled cache is seen through its key view (block_scaled_cache.h).
  const at::Tensor kcache = block_scaled ? vandrel::block_scaled_key_view(kcache_) : kcache_;
  TORCH_CHECK(kcache.dim() == 4 && kcache.size(3) >= head_size_v,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size)");
  const at::Tensor vcache = kcache.narrow(3, 0, head_size_v);
  const bool packed = cu_seqlens_q.has_value();
  if (packed) {
    TORCH_CHECK(q_.dim() == 3, "q must have shape (total_q, num_heads, head_size) with cu_seqlens_q, got ",
                q_.sizes());
  } else {
    TORCH_CHECK(q_.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  }
  // Before the reshape below, which could make a copy with a contiguous one.
  TORCH_CHECK(q_.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  // Packed, q's batch is total_q items of one position each.
  const int64_t batch_size = q_.size(0), seqlen_q = packed ? 1 : q_.size(1);
  const int64_t num_heads = q_.size(-2);
  // One work item per query position: the shared checks and the fold see
  // q as (items, 1, h_q, d); seqlens_k and block_table stay per sequence.
  at::Tensor q = q_.reshape({batch_size * seqlen_q, 1, num_heads, q_.size(-1)});
  int64_t num_sequences = -1;
  if (packed) {
    TORCH_CHECK(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size)");
    num_sequences = seqlens_k.size(0);
    check_cu_seqlens_q(*cu_seqlens_q, q_, "q", num_sequences);
  }
  const vandrel::Decode_rules rules =
      block_scaled ? vandrel::Decode_rules{kBlockScaledOpName, vandrel::block_scaled_dtypes,
                                           vandrel::block_scaled_dtype_message(q.scalar_type())}
                   : rules_for(q.scalar_type(), kcache.scalar_type());
  vandrel::Decode_setup setup;
  vandrel::decode_setup(setup, VANDREL_CALL_SITE, q, kcache, vcache, head_size_v, seqlens_k, block_table,
                        softmax_scale, false, tile_scheduler_metadata, num_splits, rules, seqlen_q, nullptr,
                        num_sequences);
  vandrel::check_decode_launch(setup, VANDREL_CALL_SITE);

  TORCH_CHECK(indices.scalar_type() == at::kInt, "indices must have dtype torch.int32");
  TORCH_CHECK(vandrel::device::is_on_device(indices), "indices must be on CUDA");
  TORCH_CHECK(indices.device() == q.device(), "indices must be on the same device as q");
  if (packed) {
    TORCH_CHECK(indices.dim() == 2 && indices.size(0) == batch_size,
                "indices must have shape (total_q, topk) with cu_seqlens_q, packed like q");
  } else {
    TORCH_CHECK(indices.dim() == 3 && indices.size(0) == batch_size && indices.size(1) == seqlen_q,
                "indices must have shape (batch_size, seqlen_q, topk)");
  }
  const int64_t topk = indices.size(-1);
  TORCH_CHECK(valid_topk(topk), "indices must list a positive multiple of ", kSlotGroup,
              " tokens per query position (topk, at most ", kMaxTopk, "), got ", topk);
  TORCH_CHECK(indices.stride(-1) == 1, "indices must have contiguous last dimension");
  if (topk_length.has_value()) {
    const at::Tensor& lengths = *topk_length;
    TORCH_CHECK(lengths.scalar_type() == at::kInt, "topk_length must have dtype torch.int32");
    TORCH_CHECK(vandrel::device::is_on_device(lengths), "topk_length must be on CUDA");
    TORCH_CHECK(lengths.device() == q.device(), "topk_length must be on the same device as q");
    if (packed) {
      TORCH_CHECK(lengths.dim() == 1 && lengths.size(0) == batch_size,
                  "topk_length must have shape (total_q) with cu_seqlens_q, packed like q");
    } else {
      TORCH_CHECK(lengths.dim() == 2 && lengths.size(0) == batch_size && lengths.size(1) == seqlen_q,
                  "topk_length must have shape (batch_size, seqlen_q)");
    }
    TORCH_CHECK(lengths.stride(-1) == 1, "topk_length must have contiguous last dimension");
  }
  const int64_t items = batch_size * seqlen_q;
  if (packed) {
    TORCH_CHECK(items * topk <= INT32_MAX, "the call is too large for the gather plan's 32-bit offsets: total_q * "
                "topk is ", items * topk, ", above ", INT32_MAX);
  } else {
    TORCH_CHECK(items * topk <= INT32_MAX, "the call is too large for the gather plan's 32-bit offsets: batch_size * "
                "seqlen_q * topk is ", items * topk, ", above ", INT32_MAX);
  }
  const int page_block_size = setup.params.page_block_size;
  const int page_rows = page_block_size > kPageBlockSize ? page_block_size : kPageBlockSize;
  const int64_t cache_rows = kcache.size(0) * int64_t(page_rows);
  TORCH_CHECK(cache_rows <= INT32_MAX, "kcache has too many pages for 32-bit cache rows: num_blocks * ", page_rows,
              " is ", cache_rows, ", above ", INT32_MAX);

  const bool e4m3_cache = kcache.scalar_type() == at::kFloat8_e4m3fn;
  if (e4m3_cache) {
    TORCH_CHECK(kv_scale.has_value(), "an e4m3 kcache needs kv_scale (real value = stored value * kv_scale)");
    vandrel::check_kv_scale(kOpName, VANDREL_CALL_SITE, *kv_scale, q);
  } else {
    TORCH_CHECK(!kv_scale.has_value(), "kv_scale applies to a torch.float8_e4m3fn kcache only");
  }
  vandrel::check_attn_sink(block_scaled ? kBlockScaledOpName : kOpName, VANDREL_CALL_SITE, attn_sink, q, num_heads);

  const auto int_opts = q.options().dtype(at::kInt);
  at::Tensor gather_rows = at::empty({items, topk}, int_opts);
  at::Tensor gather_counts = at::empty({items}, int_opts);
  at::Tensor item_seqlens = at::empty({items}, int_opts);
  at::Tensor invalid_slots = packed ? at::empty({items}, int_opts) : at::empty({batch_size, seqlen_q}, int_opts);

  Sparse_gather_plan_params plan{};
  plan.indices_ptr = indices.data_ptr<int>();
  plan.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  plan.block_table_ptr = block_table.data_ptr<int>();
  plan.gather_rows_ptr = gather_rows.data_ptr<int>();
  plan.gather_counts_ptr = gather_counts.data_ptr<int>();
  plan.item_seqlens_ptr = item_seqlens.data_ptr<int>();
  plan.invalid_slots_ptr = invalid_slots.data_ptr<int>();
  plan.block_table_batch_stride = block_table.stride(0);
  if (packed) {
    plan.indices_row_stride = indices.stride(0);
    plan.batch_size = static_cast<int>(num_sequences);
  } else {
    plan.indices_batch_stride = indices.stride(0);
    plan.indices_row_stride = indices.stride(1);
    plan.batch_size = static_cast<int>(batch_size);
    plan.seqlen_q = static_cast<int>(seqlen_q);
  }
  plan.topk = static_cast<int>(topk);
  plan.max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  plan.num_blocks = static_cast<int>(kcache.size(0));
  while ((1 << plan.page_shift) < page_block_size) ++plan.page_shift;
  if (topk_length.has_value()) {
    plan.topk_length_ptr = topk_length->data_ptr<int>();
    plan.topk_length_batch_stride = topk_length->stride(0);
  }
  if (packed) {
    Sparse_packed_plan_params packed_plan{};
    packed_plan.plan = plan;
    packed_plan.cu_seqlens_q_ptr = cu_seqlens_q->data_ptr<int>();
    packed_plan.total_q = static_cast<int>(items);
    run_sparse_packed_gather_plan(packed_plan, setup.stream);
  } else {
    run_sparse_gather_plan(plan, setup.stream);
  }

  Flash_fwd_mla_sparse_params params{};
  params.base = setup.params;
  params.base.is_causal = false;
  params.base.seqlens_k_ptr = item_seqlens.data_ptr<int>();
  // The plan lists rows of 64-row pieces of pages (sparse_gather_plan.h); a
  // larger page's pieces lie 64 rows apart, as the setup checked.
  if (page_block_size > kPageBlockSize) {
    params.base.k_batch_stride = kPageBlockSize * params.base.k_row_stride;
    params.base.v_batch_stride = kPageBlockSize * params.base.v_row_stride;
  }
  params.base.page_block_size = kPageBlockSize;
  params.gather_rows_ptr = gather_rows.data_ptr<int>();
  params.gather_counts_ptr = gather_counts.data_ptr<int>();
  params.kv_scale_ptr = e4m3_cache ? kv_scale->data_ptr<float>() : nullptr;
  params.topk = static_cast<int>(topk);
  params.seqlen_q = packed ? vandrel::kPackedSeqlenQ : static_cast<int>(seqlen_q);

  const bool bf16 = setup.q_dtype == torch::kBFloat16;
  if (block_scaled) {
    if (bf16) {
      run_mha_fwd_splitkv_mla_sparse_block_scaled<cutlass::bfloat16_t>(params, setup.stream);
    } else {
      run_mha_fwd_splitkv_mla_sparse_block_scaled<cutlass::half_t>(params, setup.stream);
    }
  } else if (e4m3_cache) {
    if (bf16) {
      run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::bfloat16_t>(params, setup.stream);
    } else {
      run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::half_t>(params, setup.stream);
    }
  } else if (bf16) {
    run_mha_fwd_splitkv_mla_sparse<cutlass::bfloat16_t>(params, setup.stream);
  } else {
    run_mha_fwd_splitkv_mla_sparse<cutlass::half_t>(params, setup.stream);
  }
  vandrel::enqueue_attn_sink(setup, attn_sink);

  // (items, 1, h_q, d_v) and (items, h_q, 1) back to the caller's layout.
  const std::vector<at::Tensor> results = vandrel::decode_results(setup);
  if (packed) {
    // out (total_q, h_q, d_v); lse (h_q, total_q), made contiguous.
    return {results[0].reshape({items, num_heads, head_size_v}),
            results[1].reshape({items, num_heads}).t().contiguous(), invalid_slots};
  }
  at::Tensor out = results[0].reshape({batch_size, seqlen_q, num_heads, head_size_v});
  at::Tensor softmax_lse = results[1].reshape({batch_size, seqlen_q, num_heads}).transpose(1, 2);
  return {out, softmax_lse, invalid_slots};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse(const at::Tensor& q, const at::Tensor& kcache,
                                                   const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                   const at::Tensor& block_table, const at::Tensor& indices,
                                                   const double softmax_scale,
                                                   const at::Tensor& tile_scheduler_metadata,
                                                   const at::Tensor& num_splits,
                                                   const std::optional<at::Tensor>& kv_scale,
                                                   const std::optional<at::Tensor>& topk_length,
                                                   const std::optional<at::Tensor>& attn_sink,
                                                   const std::optional<at::Tensor>& cu_seqlens_q) {
  return sparse_attention(q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale,
                          tile_scheduler_metadata, num_splits, kv_scale, topk_length, attn_sink, cu_seqlens_q, false);
}

// The entry of code linked against the module before packed batches.
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse(const at::Tensor& q, const at::Tensor& kcache,
                                                   const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                   const at::Tensor& block_table, const at::Tensor& indices,
                                                   const double softmax_scale,
                                                   const at::Tensor& tile_scheduler_metadata,
                                                   const at::Tensor& num_splits,
                                                   const std::optional<at::Tensor>& kv_scale,
                                                   const std::optional<at::Tensor>& topk_length,
                                                   const std::optional<at::Tensor>& attn_sink) {
  return sparse_attention(q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale,
                          tile_scheduler_metadata, num_splits, kv_scale, topk_length, attn_sink, std::nullopt, false);
}

// The entry of code linked against the module before sinks existed.
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse(const at::Tensor& q, const at::Tensor& kcache,
                                                   const int64_t head_size_v, const at::Tensor& seqlens_k,
                                                   const at::Tensor& block_table, const at::Tensor& indices,
                                                   const double softmax_scale,
                                                   const at::Tensor& tile_scheduler_metadata,
                                                   const at::Tensor& num_splits,
                                                   const std::optional<at::Tensor>& kv_scale,
                                                   const std::optional<at::Tensor>& topk_length) {
  return sparse_attention(q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale,
                          tile_scheduler_metadata, num_splits, kv_scale, topk_length, std::nullopt, std::nullopt,
                          false);
}

// The block-scaled e4m3 cache: its scales are in its rows, so no kv_scale.
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse_block_scaled(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, const at::Tensor& indices, const double softmax_scale,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const std::optional<at::Tensor>& topk_length, const std::optional<at::Tensor>& attn_sink,
    const std::optional<at::Tensor>& cu_seqlens_q) {
  return sparse_attention(q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale,
                          tile_scheduler_metadata, num_splits, std::nullopt, topk_length, attn_sink, cu_seqlens_q,
                          true);
}

// The entry of code linked against the module before sinks and packed
// batches.
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse_block_scaled(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, const at::Tensor& indices, const double softmax_scale,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const std::optional<at::Tensor>& topk_length) {
  return mha_fwd_kvcache_mla_sparse_block_scaled(q, kcache, head_size_v, seqlens_k, block_table, indices,
                                                 softmax_scale, tile_scheduler_metadata, num_splits, topk_length,
                                                 std::nullopt, std::nullopt);
}
