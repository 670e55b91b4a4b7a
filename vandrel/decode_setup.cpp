// The host setup that the operators share (see decode_setup.h): decode
// attention in its named steps (checks, fold, allocation, record, schedule
// binding, launch preconditions, unfold), and the schedule record. Nothing
// here waits for the device or reads device data: every size comes from
// tensor metadata, and all work is enqueued on the current stream of the
// input's device.

#include "vandrel/decode_setup.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>
#include <torch/types.h>

#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params.h"
#include "vandrel/torch_device.h"

namespace vandrel {
namespace {

constexpr double kLog2e = 1.4426950408889634;

bool has_shape(const at::Tensor& t, std::initializer_list<int64_t> shape) {
  return t.sizes() == at::IntArrayRef(shape);
}

// The message of a failed check: the check's own, or without one the
// framework's wording for a bare condition.
inline std::string failure_message(const char* bare) { return bare; }
template <typename... Args>
std::string failure_message(const char*, const Args&... args) {
  return ::c10::str(args...);
}

}  // namespace

// The checks of the shared steps: a failure raises the framework's check
// error (RuntimeError in Python) at `where`, the calling operator's name and
// call site, so that it reads as the operator's own.
#define OP_CHECK(cond, ...)                                                                                   \
  do {                                                                                                        \
    if (C10_UNLIKELY(!(cond))) {                                                                              \
      throw ::c10::Error(where, failure_message("Expected " #cond " to be true, but got false.  (Could this " \
                                                "error message be improved?  If so, please report an "        \
                                                "enhancement request to PyTorch.)",                           \
                                                ##__VA_ARGS__));                                              \
    }                                                                                                         \
  } while (0)
#define OP_CHECK_DEVICE(x) OP_CHECK(vandrel::device::is_on_device(x), #x " must be on CUDA")
#define OP_CHECK_SHAPE(x, ...) OP_CHECK(has_shape(x, {__VA_ARGS__}), #x " must have shape (" #__VA_ARGS__ ")")
#define OP_CHECK_CONTIGUOUS(x) OP_CHECK(x.is_contiguous(), #x " must be contiguous")
// The kernels dereference every pointer of a record on the device of the
// input that decides where they run.
#define OP_CHECK_SAME_DEVICE(x, ref) OP_CHECK(x.device() == ref.device(), #x " must be on the same device as " #ref)

namespace {

// The caller's sizes, read once the query's rank is known.
struct Decode_sizes {
  int batch_size;
  int seqlen_q_ori;
  int num_heads_ori;
  int head_size;
  int max_num_blocks_per_seq;
  int num_blocks;
  int page_block_size;
  int num_heads_k;
  int total_q;  // a packed query's positions
};

// Checks, first part: the device, the element types, the devices and
// strides of the inputs, and what the fold needs of the sizes.
Decode_sizes check_inputs(const c10::SourceLocation& where, const at::Tensor& q, const at::Tensor& kcache,
                          const at::Tensor& vcache, int64_t head_size_v, const at::Tensor& block_table,
                          const Decode_rules& rules, const Packed_query_args* packed) {
  const vandrel::device::Properties dprops = vandrel::device::current_properties();
  const bool is_sm90 = dprops.major == 9 && dprops.minor == 0;
  OP_CHECK(is_sm90);

  OP_CHECK(rules.accepts_dtypes(q.scalar_type(), kcache.scalar_type()), rules.dtype_message);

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
  Decode_sizes s;
  s.total_q = 0;
  if (packed != nullptr) {
    const at::Tensor& cu_seqlens_q = packed->cu_seqlens_q;
    OP_CHECK(q.dim() == 3, "with cu_seqlens_q, q must have shape (total_q, num_heads, head_size)");
    OP_CHECK(cu_seqlens_q.dtype() == torch::kInt32, "cu_seqlens_q must have dtype int32");
    OP_CHECK_DEVICE(cu_seqlens_q);
    OP_CHECK_SAME_DEVICE(cu_seqlens_q, q);
    OP_CHECK_CONTIGUOUS(cu_seqlens_q);
    OP_CHECK(cu_seqlens_q.dim() == 1 && cu_seqlens_q.size(0) >= 1, "cu_seqlens_q must have shape (batch_size + 1)");
    OP_CHECK(packed->max_seqlen_q >= 1 && packed->max_seqlen_q <= INT32_MAX,
             "max_seqlen_q must be a positive 32-bit count of query positions, got ", packed->max_seqlen_q);
    // 32-bit row offsets: every folded row of the packed q, and the lse rows
    // of all its heads.
    OP_CHECK(q.size(0) * q.size(1) <= INT32_MAX, "q has too many rows for the kernels' 32-bit offsets: total_q ",
             q.size(0), " * num_heads ", q.size(1), " is above ", INT32_MAX);
    OP_CHECK(q.size(0) <= (cu_seqlens_q.size(0) - 1) * packed->max_seqlen_q, "q holds ", q.size(0),
             " query positions (total_q), more than batch_size ", cu_seqlens_q.size(0) - 1, " * max_seqlen_q ",
             packed->max_seqlen_q);
    s.batch_size = cu_seqlens_q.size(0) - 1;
    s.seqlen_q_ori = static_cast<int>(packed->max_seqlen_q);
    s.total_q = q.size(0);
    s.num_heads_ori = q.size(1);
    s.head_size = q.size(2);
  } else {
    OP_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
    const auto sizes = q.sizes();
    s.batch_size = sizes[0];
    s.seqlen_q_ori = sizes[1];
    s.num_heads_ori = sizes[2];
    s.head_size = sizes[3];
  }
  OP_CHECK(s.head_size % 8 == 0, "head_size should be a multiple of 8");
  OP_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  s.max_num_blocks_per_seq = block_table.size(1);
  s.num_blocks = kcache.size(0);
  s.page_block_size = kcache.size(1);
  s.num_heads_k = kcache.size(2);
  OP_CHECK(s.batch_size > 0, "batch size must be postive");
  OP_CHECK(s.num_heads_k != 0, "kcache must have at least one key head");
  OP_CHECK(s.num_heads_ori % s.num_heads_k == 0, "Number of heads in key/value must divide number of heads in query");
  // The longest sequence's folded rows size the grid and the split slots:
  // a product that wrapped would size them too small.
  OP_CHECK(packed == nullptr || packed->max_seqlen_q * (s.num_heads_ori / s.num_heads_k) <= INT32_MAX,
           "max_seqlen_q * num_heads / num_heads_k (the longest sequence's folded rows) must fit in 32 bits, got ",
           packed == nullptr ? 0 : packed->max_seqlen_q * (s.num_heads_ori / s.num_heads_k));
  return s;
}

// The fold's sizes: query heads per key head, and folded rows per sequence.
struct Fold {
  int ngroups;
  int seqlen_q;
};

// Fold: the query heads that share a key head become extra rows, folded row
// i * ngroups + j holding query position i of group member j. Rebinds q to
// the folded view, (b, s * ngroups, h_k, d); a packed q to (1, total_q *
// ngroups, h_k, d), where seqlen_q is the longest sequence's folded rows.
Fold fold_head_groups(at::Tensor& q, const Decode_sizes& s, bool packed) {
  Fold f;
  f.ngroups = s.num_heads_ori / s.num_heads_k;
  // 32-bit like every size of the record; a product that wraps fails the
  // fold's reshape below, or the shape check after it.
  f.seqlen_q = static_cast<int>(static_cast<uint32_t>(s.seqlen_q_ori) * static_cast<uint32_t>(f.ngroups));
  if (packed) {
    q = q.view({s.total_q, s.num_heads_k, f.ngroups, s.head_size})
            .transpose(1, 2)
            .reshape({1, s.total_q * f.ngroups, s.num_heads_k, s.head_size});
    return f;
  }
  q = q.view({s.batch_size, s.seqlen_q_ori, s.num_heads_k, f.ngroups, s.head_size})
          .transpose(2, 3)
          .reshape({s.batch_size, f.seqlen_q, s.num_heads_k, s.head_size});
  return f;
}

// Checks, second part: the shapes of the folded query and the caches, and
// the sequences' tensors.
void check_shapes(const c10::SourceLocation& where, const at::Tensor& q, const at::Tensor& kcache,
                  const at::Tensor& vcache, int64_t head_size_v, const at::Tensor& seqlens_k,
                  const at::Tensor& block_table, const Decode_sizes& s, const Fold& f, int64_t items_per_sequence,
                  int64_t sequences, bool packed) {
  const int batch_size = s.batch_size, seqlen_q = f.seqlen_q, num_heads = s.num_heads_k, head_size = s.head_size;
  const int num_blocks = s.num_blocks, page_block_size = s.page_block_size, num_heads_k = s.num_heads_k;
  const int head_size_k = head_size;
  if (packed) {
    // The folded rows of a packed q; the sequences come from cu_seqlens_q.
    const int total_rows = s.total_q * f.ngroups;
    OP_CHECK_SHAPE(q, 1, total_rows, num_heads, head_size);
  } else {
    OP_CHECK_SHAPE(q, batch_size, seqlen_q, num_heads, head_size);
  }
  OP_CHECK_SHAPE(kcache, num_blocks, page_block_size, num_heads_k, head_size_k);
  OP_CHECK_SHAPE(vcache, num_blocks, page_block_size, num_heads_k, head_size_v);
  // The sequences of seqlens_k and block_table (q's batch entries unless
  // several entries share a sequence).
  const int64_t num_sequences =
      sequences >= 0 ? sequences : batch_size / (items_per_sequence > 0 ? items_per_sequence : 1);
  OP_CHECK(has_shape(block_table, {num_sequences, s.max_num_blocks_per_seq}),
           "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  OP_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  OP_CHECK_DEVICE(seqlens_k);
  OP_CHECK_CONTIGUOUS(seqlens_k);
  OP_CHECK(has_shape(seqlens_k, {num_sequences}), "seqlens_k must have shape (batch_size)");
  OP_CHECK_SAME_DEVICE(seqlens_k, q);
}

// Allocation of the results in the folded layout, on q's device.
void allocate_results(Decode_setup& setup, const Decode_sizes& s, const Fold& f, int64_t head_size_v, bool packed) {
  const auto opts = setup.q.options();
  if (packed) {
    const int total_rows = s.total_q * f.ngroups;
    setup.out = at::empty({1, total_rows, s.num_heads_k, head_size_v}, opts);
    setup.softmax_lse = at::empty({1, s.num_heads_k, total_rows}, opts.dtype(at::kFloat));
    return;
  }
  const int batch_size = s.batch_size, seqlen_q = f.seqlen_q, num_heads = s.num_heads_k;
  setup.out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  setup.softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));
}

// Record: everything but the schedule and the scratch.
void fill_record(Decode_setup& setup, const Decode_sizes& s, const Fold& f, int64_t head_size_v, double softmax_scale,
                 bool is_causal, const at::Tensor& seqlens_k, const at::Tensor& block_table) {
  const at::Tensor& q = setup.q;
  const at::Tensor& kcache = setup.kcache;
  const at::Tensor& vcache = setup.vcache;
  const at::Tensor& out = setup.out;
  Flash_fwd_mla_params& params = setup.params;
  std::memset(&params, 0, sizeof(params));
  params.batch_size = s.batch_size;
  params.seqlen_q = f.seqlen_q;
  params.d_qk = s.head_size;
  params.d_v = static_cast<int>(head_size_v);
  params.num_heads_k = s.num_heads_k;
  params.head_ratio = 1;
  params.ngroups = f.ngroups;
  params.is_causal = is_causal;
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * kLog2e);
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = setup.softmax_lse.data_ptr<float>();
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
  params.page_block_size = s.page_block_size;
  params.num_blocks = s.num_blocks;
  params.max_num_blocks_per_seq = s.max_num_blocks_per_seq;
}

// Schedule binding: the checks of tile_scheduler_metadata and num_splits,
// and their place in the record.
void bind_schedule(const c10::SourceLocation& where, Flash_fwd_mla_params& params, const at::Tensor& q,
                   const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  const int batch_size = params.batch_size;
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
}

// Allocation of the split slots: one per sequence for its final piece plus
// one per partition, and their place in the record.
void allocate_scratch(Decode_setup& setup, int64_t head_size_v) {
  Flash_fwd_mla_params& params = setup.params;
  const auto opts = setup.q.options().dtype(at::kFloat);
  const int num_slots = params.batch_size + params.num_sm_parts;
  const int num_heads = params.num_heads_k, seqlen_q = params.seqlen_q;
  setup.softmax_lse_accum = at::empty({num_slots, num_heads, seqlen_q}, opts);
  setup.out_accum = at::empty({num_slots, num_heads, seqlen_q, head_size_v}, opts);
  params.softmax_lse_accum_ptr = setup.softmax_lse_accum.data_ptr<float>();
  params.o_accum_ptr = setup.out_accum.data_ptr<float>();
}

}  // namespace

void decode_setup(Decode_setup& setup, const Call_site& site, at::Tensor& q, const at::Tensor& kcache,
                  const at::Tensor& vcache_, const int64_t head_size_v, const at::Tensor& seqlens_k,
                  const at::Tensor& block_table, const double softmax_scale, bool is_causal_,
                  const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, const Decode_rules& rules,
                  const int64_t items_per_sequence, const Packed_query_args* packed, const int64_t num_sequences) {
  const c10::SourceLocation where{rules.op_name, site.file, site.line};
  setup.op_name = rules.op_name;
  setup.kcache = kcache;
  setup.vcache = vcache_;
  setup.softmax_scale = softmax_scale;
  setup.q_dtype = q.scalar_type();

  const Decode_sizes s = check_inputs(where, q, kcache, setup.vcache, head_size_v, block_table, rules, packed);
  if (s.seqlen_q_ori == 1) {
    is_causal_ = false;
  }
  const bool is_packed = packed != nullptr;
  const Fold f = fold_head_groups(q, s, is_packed);
  setup.q = q;
  check_shapes(where, q, kcache, setup.vcache, head_size_v, seqlens_k, block_table, s, f, items_per_sequence,
               num_sequences, is_packed);

  setup.device_guard.emplace(q);
  allocate_results(setup, s, f, head_size_v, is_packed);
  fill_record(setup, s, f, head_size_v, softmax_scale, is_causal_, seqlens_k, block_table);
  bind_schedule(where, setup.params, q, tile_scheduler_metadata, num_splits);
  allocate_scratch(setup, head_size_v);
  setup.stream = vandrel::device::current_stream(q);

  const int head_size = s.head_size;
  OP_CHECK(head_size == 576);

  setup.batch_size = s.batch_size;
  setup.seqlen_q_ori = s.seqlen_q_ori;
  setup.packed = is_packed;
  if (is_packed) setup.cu_seqlens_q = packed->cu_seqlens_q;
  setup.total_q = s.total_q;
  setup.num_heads_ori = s.num_heads_ori;
  setup.num_heads_k = s.num_heads_k;
  setup.ngroups = f.ngroups;
  setup.head_size_v = static_cast<int>(head_size_v);
}

void check_decode_launch(const Decode_setup& setup, const Call_site& site) {
  const char* const op_name = setup.op_name;
  const c10::SourceLocation where{op_name, site.file, site.line};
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
  const int page = params.page_block_size;
  OP_CHECK(page >= 1 && page <= kMaxPageBlockSize && (page & (page - 1)) == 0,
           "kcache must have pages of a power of two from 1 to ", kMaxPageBlockSize, " tokens (size 1), got ", page);
  // A page of more than 64 tokens is read as 64-row pieces a row stride
  // apart.
  OP_CHECK(page <= kPageBlockSize || kcache.size(0) <= 1 || kcache.stride(0) == page * kcache.stride(1),
           "kcache with pages of more than ", kPageBlockSize,
           " tokens must have its pages page_block_size rows apart: stride 0 equal to page_block_size * stride 1, got ",
           kcache.stride(0), " and ", kcache.stride(1));
  // Pages of another size list every key row as a 32-bit cache row.
  const int page_rows = page > kPageBlockSize ? page : kPageBlockSize;
  const int64_t cache_rows = kcache.size(0) * int64_t(page_rows);
  OP_CHECK(page == kPageBlockSize || cache_rows <= INT32_MAX,
           "kcache has too many pages for 32-bit cache rows: num_blocks * ", page_rows, " is ", cache_rows, ", above ",
           INT32_MAX);
  OP_CHECK(params.seqlen_q > 0, "q must have at least one query position and one head, got seqlen_q ",
           setup.seqlen_q_ori, " and num_heads ", setup.num_heads_ori);
  OP_CHECK(params.num_sm_parts >= 1 && params.num_sm_parts <= kMaxPartitions, "tile_scheduler_metadata must have 1 to ",
           kMaxPartitions, " rows (scheduler partitions), got ", params.num_sm_parts);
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
  OP_CHECK(std::fabs(setup.softmax_scale) <= MaxAbsSoftmaxScale, "softmax_scale must lie within -", MaxAbsSoftmaxScale,
           " .. ", MaxAbsSoftmaxScale, ", got ", setup.softmax_scale);
}

std::optional<Packed_query_args> packed_query_args(const char* op_name, const Call_site& site,
                                                   const std::optional<at::Tensor>& cu_seqlens_q,
                                                   const int64_t max_seqlen_q) {
  const c10::SourceLocation where{op_name, site.file, site.line};
  if (!cu_seqlens_q.has_value()) {
    OP_CHECK(max_seqlen_q == 0, "max_seqlen_q applies only with cu_seqlens_q, got ", max_seqlen_q);
    return std::nullopt;
  }
  return Packed_query_args{*cu_seqlens_q, max_seqlen_q};
}

void check_kv_scale(const char* op_name, const Call_site& site, const at::Tensor& kv_scale, const at::Tensor& q) {
  const c10::SourceLocation where{op_name, site.file, site.line};
  OP_CHECK(kv_scale.scalar_type() == at::kFloat && kv_scale.numel() == 1 && kv_scale.device() == q.device(),
           "kv_scale must be a one-element float32 tensor on the same device as q (got ", kv_scale.scalar_type(), ", ",
           kv_scale.numel(), " elements, on ", kv_scale.device(), ")");
}

std::vector<at::Tensor> decode_results(const Decode_setup& setup) {
  const int b = setup.batch_size, s = setup.seqlen_q_ori, g = setup.ngroups, h_k = setup.num_heads_k;
  if (setup.packed) {
    const int total_q = setup.total_q;
    at::Tensor out = setup.out.view({total_q, g, h_k, setup.head_size_v})
                         .transpose(1, 2)
                         .reshape({total_q, setup.num_heads_ori, setup.head_size_v});
    at::Tensor softmax_lse =
        setup.softmax_lse.view({h_k, total_q, g}).transpose(1, 2).reshape({setup.num_heads_ori, total_q}).contiguous();
    return {out, softmax_lse};
  }
  at::Tensor out = setup.out.view({b, s, g, h_k, setup.head_size_v})
                       .transpose(2, 3)
                       .reshape({b, s, setup.num_heads_ori, setup.head_size_v});
  at::Tensor softmax_lse = setup.softmax_lse.view({b, h_k, s, g}).transpose(2, 3).reshape({b, setup.num_heads_ori, s});
  return {out, softmax_lse};
}

void enqueue_schedule(int* seqlens_k, at::Tensor& tile_scheduler_metadata, at::Tensor& num_splits, const int num_items,
                      const int num_sm_parts, const vandrel::gpu::Stream stream,
                      const std::optional<Sparse_schedule_kind>& sparse) {
  Mla_metadata_params params;
  params.seqlens_k_ptr = seqlens_k;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = num_items;
  params.block_n = kSchedulerBlockN;
  params.overhead_blocks = kOverheadBlocks;
  params.num_sm_parts = num_sm_parts;
  if (!sparse) {
    get_mla_metadata_func(params, stream);
    return;
  }
  Mla_metadata_sparse_params sparse_params;
  sparse_params.base = params;
  sparse_params.seqlen_q = sparse->seqlen_q;
  sparse_params.topk = sparse->topk;
  get_mla_metadata_sparse_func(sparse_params, stream);
}

}  // namespace vandrel

// The host constants by name, for the Python side (the fake kernels' shapes
// and refusals) to read from the loaded module instead of repeating them.
// Returns 0 and leaves *value alone for a name it does not know.
extern "C" __attribute__((visibility("default"))) int vandrel_host_constant(const char* name, long long* value) {
  struct Named {
    const char* name;
    long long value;
  };
  static constexpr Named kConstants[] = {
      {"head_size_k", vandrel::kHeadSizeK},
      {"head_size_v", vandrel::kHeadSizeV},
      {"page_block_size", vandrel::kPageBlockSize},
      {"max_page_block_size", vandrel::kMaxPageBlockSize},
      {"row_tile", vandrel::kRowTile},
      {"slot_group", vandrel::kSlotGroup},
      {"max_partitions", vandrel::kMaxPartitions},
      {"tile_scheduler_metadata_size", TileSchedulerMetaDataSize},
      {"max_batch_size", MaxBatchSize},
  };
  for (const Named& c : kConstants) {
    if (std::strcmp(c.name, name) == 0) {
      *value = c.value;
      return 1;
    }
  }
  return 0;
}
