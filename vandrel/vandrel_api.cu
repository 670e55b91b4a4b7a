// The two host operators: argument checks, the head-group fold, allocation of
// outputs and scratch, the parameter records and the hand-off to the
// launchers. Neither operator waits for the device or reads device data: every
// size comes from tensor metadata, and all work is enqueued on the current
// stream of the input's device.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ATen/ATen.h>
#include <torch/types.h>

#include <cutlass/numeric_types.h>

#include "vandrel/decode_setup.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params.h"
#include "vandrel/torch_device.h"

namespace {

// Query rows per attention tile; the partition count is derived from it.
constexpr int kRowTile = 64;
// Keys per cost block of the scheduler, equal to the attention kernel's key
// tile and to the only page block size the launcher accepts.
constexpr int kSchedulerBlockN = 64;
// Fixed cost, in blocks, charged once per sequence piece.
constexpr int kOverheadBlocks = 5;
constexpr double kLog2e = 1.4426950408889634;
// What the attention launcher and kernels are built for.
constexpr int kHeadSizeV = 512;
constexpr int kPageBlockSize = 64;
constexpr int kMaxPartitions = 160;  // the largest combine capacity

bool has_shape(const at::Tensor& t, std::initializer_list<int64_t> shape) {
  return t.sizes() == at::IntArrayRef(shape);
}

}  // namespace

#define CHECK_DEVICE(x) TORCH_CHECK(vandrel::device::is_on_device(x), #x " must be on CUDA")
// The checks of code shared by several operators: TORCH_CHECK with the
// calling operator's name (a local `op_name`) in place of the enclosing
// function's, so that a failure reads as the operator's own.
#define OP_CHECK(cond, ...)                                                                     \
  if (C10_UNLIKELY_OR_CONST(!(cond))) {                                                         \
    ::c10::detail::torchCheckFail(op_name, __FILE__, static_cast<uint32_t>(__LINE__),          \
                                  TORCH_CHECK_MSG(cond, "", ##__VA_ARGS__));                    \
  }
#define OP_CHECK_DEVICE(x) OP_CHECK(vandrel::device::is_on_device(x), #x " must be on CUDA")
#define OP_CHECK_SHAPE(x, ...) \
  OP_CHECK(has_shape(x, {__VA_ARGS__}), #x " must have shape (" #__VA_ARGS__ ")")
#define OP_CHECK_CONTIGUOUS(x) OP_CHECK(x.is_contiguous(), #x " must be contiguous")
// The kernels dereference every pointer of a record on the device of the
// input that decides where they run.
#define OP_CHECK_SAME_DEVICE(x, ref) \
  OP_CHECK(x.device() == ref.device(), #x " must be on the same device as " #ref)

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
  const int row_tiles = static_cast<int>(static_cast<unsigned>(rows) + (kRowTile - 1)) / kRowTile;
  TORCH_CHECK(row_tiles != 0, "num_heads_per_head_k must give at least one tile of ", kRowTile,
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
  int* tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  int* num_splits_ptr = num_splits.data_ptr<int>();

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

  Mla_metadata_params params;
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
  params.num_splits_ptr = num_splits_ptr;
  params.batch_size = batch_size;
  params.block_n = kSchedulerBlockN;
  params.overhead_blocks = kOverheadBlocks;
  params.num_sm_parts = num_sm_parts;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}

namespace vandrel {

namespace {
bool same_element_type(at::ScalarType q, at::ScalarType kcache) { return q == kcache; }
}  // namespace

const Decode_rules kSameElementTypeRules = {"mha_fwd_kvcache_mla", same_element_type,
                                            "query and key must have the same dtype"};

void decode_setup(Decode_setup& setup, at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                  const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
                  const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                  const at::Tensor& num_splits, const Decode_rules& rules, const int64_t items_per_sequence) {
  const char* const op_name = rules.op_name;
  setup.op_name = op_name;
  setup.kcache = kcache;
  setup.softmax_scale = softmax_scale;
  const vandrel::device::Properties dprops = vandrel::device::current_properties();
  const bool is_sm90 = dprops.major == 9 && dprops.minor == 0;
  OP_CHECK(is_sm90);

  at::Tensor& vcache = setup.vcache;
  vcache = vcache_;

  setup.q_dtype = q.scalar_type();
  OP_CHECK(rules.accepts_dtypes(setup.q_dtype, kcache.scalar_type()), rules.dtype_message);

  OP_CHECK_DEVICE(q);
  OP_CHECK_DEVICE(kcache);
  OP_CHECK_DEVICE(vcache);
  OP_CHECK_SAME_DEVICE(kcache, q);
  OP_CHECK_SAME_DEVICE(vcache, q);

  OP_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  OP_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  OP_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  OP_CHECK_DEVICE(block_table);
  OP_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  OP_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");
  OP_CHECK_SAME_DEVICE(block_table, q);

  // The sizes below are read before the shape checks; a query of another rank
  // would make them meaningless.
  OP_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  const auto sizes = q.sizes();
  const int batch_size = sizes[0];
  const int seqlen_q_ori = sizes[1];
  const int num_heads_ori = sizes[2];
  const int head_size = sizes[3];
  OP_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  OP_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  const int max_num_blocks_per_seq = block_table.size(1);
  const int num_blocks = kcache.size(0);
  const int page_block_size = kcache.size(1);
  const int num_heads_k = kcache.size(2);
  OP_CHECK(batch_size > 0, "batch size must be postive");
  OP_CHECK(num_heads_k != 0, "kcache must have at least one key head");
  OP_CHECK(num_heads_ori % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");

  if (seqlen_q_ori == 1) {
    is_causal_ = false;
  }

  // Fold the query heads that share a key head into extra rows:
  // folded row i * ngroups + j holds query position i of group member j.
  const int ngroups = num_heads_ori / num_heads_k;
  // 32-bit like every size of the record; a product that wraps fails the
  // fold's reshape below.
  const int seqlen_q = static_cast<int>(static_cast<uint32_t>(seqlen_q_ori) * static_cast<uint32_t>(ngroups));
  const int num_heads = num_heads_k;
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, ngroups, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, head_size});
  setup.q = q;

  const int head_size_k = head_size;
  OP_CHECK_SHAPE(q, batch_size, seqlen_q, num_heads, head_size);
  OP_CHECK_SHAPE(kcache, num_blocks, page_block_size, num_heads_k, head_size_k);
  OP_CHECK_SHAPE(vcache, num_blocks, page_block_size, num_heads_k, head_size_v);
  // The sequences of seqlens_k and block_table (q's batch entries unless
  // several entries share a sequence).
  const int64_t num_sequences = batch_size / (items_per_sequence > 0 ? items_per_sequence : 1);
  OP_CHECK(has_shape(block_table, {num_sequences, max_num_blocks_per_seq}),
           "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  OP_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  OP_CHECK_DEVICE(seqlens_k);
  OP_CHECK_CONTIGUOUS(seqlens_k);
  OP_CHECK(has_shape(seqlens_k, {num_sequences}), "seqlens_k must have shape (batch_size)");
  OP_CHECK_SAME_DEVICE(seqlens_k, q);

  setup.device_guard.emplace(q);

  const auto opts = q.options();
  at::Tensor& out = setup.out;
  at::Tensor& softmax_lse = setup.softmax_lse;
  out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  Flash_fwd_mla_params& params = setup.params;
  std::memset(&params, 0, sizeof(params));
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d_qk = head_size;
  params.d_v = static_cast<int>(head_size_v);
  params.num_heads_k = num_heads_k;
  params.head_ratio = 1;
  params.ngroups = ngroups;
  params.is_causal = is_causal_;
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * kLog2e);
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr<float>();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(1);
  params.k_row_stride = kcache.stride(1);
  params.v_row_stride = vcache.stride(1);
  params.o_row_stride = out.stride(1);
  params.q_head_stride = q.stride(2);
  params.k_head_stride = kcache.stride(2);
  params.v_head_stride = vcache.stride(2);
  params.o_head_stride = out.stride(2);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;
  params.num_blocks = num_blocks;
  params.max_num_blocks_per_seq = max_num_blocks_per_seq;

  OP_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, "tile_scheduler_metadata must have dtype int32");
  OP_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  OP_CHECK_DEVICE(tile_scheduler_metadata);
  OP_CHECK_CONTIGUOUS(tile_scheduler_metadata);
  OP_CHECK_SAME_DEVICE(tile_scheduler_metadata, q);
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_sm_parts = tile_scheduler_metadata.size(0);

  OP_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  OP_CHECK_DEVICE(num_splits);
  OP_CHECK_CONTIGUOUS(num_splits);
  OP_CHECK_SAME_DEVICE(num_splits, q);
  // The kernels index num_splits by sequence, up to entry batch_size.
  OP_CHECK(num_splits.dim() == 1 && num_splits.size(0) == int64_t(batch_size) + 1,
              "num_splits must have shape (batch_size + 1)");
  params.num_splits_ptr = num_splits.data_ptr<int>();

  const int num_slots = batch_size + params.num_sm_parts;
  setup.softmax_lse_accum = at::empty({num_slots, num_heads, seqlen_q}, opts.dtype(at::kFloat));
  setup.out_accum = at::empty({num_slots, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = setup.softmax_lse_accum.data_ptr<float>();
  params.o_accum_ptr = setup.out_accum.data_ptr<float>();

  setup.stream = vandrel::device::current_stream(q);

  OP_CHECK(head_size == 576);

  setup.batch_size = batch_size;
  setup.seqlen_q_ori = seqlen_q_ori;
  setup.num_heads_ori = num_heads_ori;
  setup.num_heads_k = num_heads_k;
  setup.ngroups = ngroups;
  setup.head_size_v = static_cast<int>(head_size_v);
}

void check_decode_launch(const Decode_setup& setup) {
  const char* const op_name = setup.op_name;
  const Flash_fwd_mla_params& params = setup.params;
  const at::Tensor& kcache = setup.kcache;
  const at::Tensor& vcache = setup.vcache;

  OP_CHECK(params.d_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", setup.head_size_v);
  // The kernel reads the values from the key cache's rows; a value cache
  // anywhere else, or laid out differently, would be silently ignored.
  // Strides of dimensions of size 1 never reach an address.
  const auto same_layout = [&] {
    for (int i = 0; i < 3; ++i) {
      if (kcache.size(i) > 1 && vcache.stride(i) != kcache.stride(i)) return false;
    }
    return true;
  };
  OP_CHECK(vcache.data_ptr() == kcache.data_ptr() && vcache.dtype() == kcache.dtype() && same_layout(),
           "vcache_ must be kcache[..., :head_size_v], a view of the key cache: the values are read from the "
           "first head_size_v channels of the key cache's rows");
  OP_CHECK(params.page_block_size == kPageBlockSize, "kcache must have pages of ", kPageBlockSize,
           " tokens (size 1), got ", params.page_block_size);
  OP_CHECK(params.seqlen_q > 0, "q must have at least one query position and one head, got seqlen_q ",
           setup.seqlen_q_ori, " and num_heads ", setup.num_heads_ori);
  OP_CHECK(params.num_sm_parts >= 1 && params.num_sm_parts <= kMaxPartitions,
           "tile_scheduler_metadata must have 1 to ", kMaxPartitions, " rows (scheduler partitions), got ",
           params.num_sm_parts);
  // The kernels index the outputs and the split slots with 32-bit row and
  // element offsets; the bound also keeps the combine grid (one block per
  // output row) and the attention grid's key-head extent within their limits.
  const int64_t slot_elements =
      (int64_t(params.batch_size) + params.num_sm_parts) * params.num_heads_k * params.seqlen_q * params.d_v;
  OP_CHECK(slot_elements <= INT32_MAX,
           "the call is too large for the kernels' 32-bit offsets: (batch_size + scheduler partitions) * "
           "num_heads_k * folded query rows (seqlen_q * num_heads / num_heads_k) * head_size_v is ",
           slot_elements, ", above ", INT32_MAX);
  // 16-byte copies of query and key rows, and 16-byte loads of the schedule rows.
  const auto aligned = [](const at::Tensor& t, int dims) {
    if (reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 != 0) return false;
    for (int i = 0; i < dims; ++i) {
      if (t.size(i) > 1 && (t.stride(i) * int64_t(t.element_size())) % 16 != 0) return false;
    }
    return true;
  };
  OP_CHECK(aligned(setup.q, 3),
           "q must be 16-byte aligned: its data pointer, and its batch, position and head strides, in bytes");
  OP_CHECK(aligned(kcache, 3),
           "kcache must be 16-byte aligned: its data pointer, and its page, row and head strides, in bytes");
  OP_CHECK(reinterpret_cast<uintptr_t>(params.tile_scheduler_metadata_ptr) % 16 == 0,
           "tile_scheduler_metadata's data must be 16-byte aligned");
  // The kernels run on q's device, current now.
  const vandrel::device::Properties props = vandrel::device::current_properties();
  OP_CHECK(props.major == 9 && props.minor == 0, op_name,
           " runs on devices of compute capability 9.0 only; q's device has ", props.major, ".", props.minor);
  OP_CHECK(std::isfinite(params.softmax_scale_log2),
           "softmax_scale must be finite, and small enough that softmax_scale * log2(e) is a finite float32, got ",
           setup.softmax_scale);
  // Beyond it the float32 softmax of the scaled scores loses its accuracy
  // and then overflows (mla_params.h).
  OP_CHECK(std::fabs(setup.softmax_scale) <= MaxAbsSoftmaxScale, "softmax_scale must lie within -",
           MaxAbsSoftmaxScale, " .. ", MaxAbsSoftmaxScale, ", got ", setup.softmax_scale);
}

std::vector<at::Tensor> decode_results(const Decode_setup& setup) {
  const int b = setup.batch_size, s = setup.seqlen_q_ori, g = setup.ngroups, h_k = setup.num_heads_k;
  at::Tensor out = setup.out.view({b, s, g, h_k, setup.head_size_v})
                       .transpose(2, 3)
                       .reshape({b, s, setup.num_heads_ori, setup.head_size_v});
  at::Tensor softmax_lse =
      setup.softmax_lse.view({b, h_k, s, g}).transpose(2, 3).reshape({b, setup.num_heads_ori, s});
  return {out, softmax_lse};
}

}  // namespace vandrel

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  vandrel::Decode_setup setup;
  vandrel::decode_setup(setup, q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                        tile_scheduler_metadata, num_splits, vandrel::kSameElementTypeRules);

  void (*launcher)(Flash_fwd_mla_params&, vandrel::gpu::Stream) = nullptr;
  if (setup.q_dtype == torch::kBFloat16) {
    launcher = run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>;
  } else if (setup.q_dtype == torch::kHalf) {
    launcher = run_mha_fwd_splitkv_mla<cutlass::half_t, 576>;
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }
  vandrel::check_decode_launch(setup);
  launcher(setup.params, setup.stream);

  return vandrel::decode_results(setup);
}
