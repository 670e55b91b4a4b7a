// The host side that the operators share (decode_setup.cpp).
//
// Decode attention: the argument checks in their fixed order and wording,
// the head-group fold, the allocation of the results and the per-split
// scratch, the parameter record, the binding of the schedule to it, the
// launch preconditions, and the unfold of the results. An operator calls
// decode_setup, picks its launcher from the query's element type, and hands
// the record to it; the element-type rule of the query and the cache is the
// operator's own (Decode_rules).
//
//   Decode_setup setup;
//   decode_setup(setup, VANDREL_CALL_SITE, q, kcache, vcache_, head_size_v, seqlens_k, block_table,
//                softmax_scale, is_causal_, tile_scheduler_metadata, num_splits, rules);
//   ... choose the launcher from setup.q_dtype (or raise) ...
//   check_decode_launch(setup, VANDREL_CALL_SITE);
//   launcher(setup.params, setup.stream);
//   return decode_results(setup);
//
// Schedules: the cost constants of the scheduler and the metadata record,
// filled once for the dense and the sparse schedule operators.
//
// The constants below are also what the module tells its Python side
// (vandrel_host_constant in decode_setup.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "vandrel/device_api.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_packed.h"
#include "vandrel/torch_device.h"

namespace vandrel {

// What the attention launchers and kernels are built for, and what the
// scheduler assumes of them.
constexpr int kHeadSizeK = 576;
constexpr int kHeadSizeV = 512;
// Tokens per cache page of the kernels that read one page per key block.
constexpr int kPageBlockSize = 64;
// Pages may hold any power of two of tokens up to this.
constexpr int kMaxPageBlockSize = 256;
// Query rows per attention tile; the partition count is derived from it.
constexpr int kRowTile = 64;
// Plan entries per slot group of the sparse kernels: their key tile.
constexpr int kSlotGroup = 64;
// The largest combine capacity, in scheduler partitions.
constexpr int kMaxPartitions = 160;
// Keys per cost block of the scheduler, equal to the attention kernel's key
// tile and to the page size.
constexpr int kSchedulerBlockN = 64;
// Fixed cost, in blocks, charged once per sequence piece.
constexpr int kOverheadBlocks = 5;

// Where a shared step reports a failed check: the line of the operator's
// source that called it. With the operator's name, the error reads as one
// of the operator's own checks, C++ trace included.
struct Call_site {
  const char* file;
  uint32_t line;
};
#define VANDREL_CALL_SITE (::vandrel::Call_site{__FILE__, static_cast<uint32_t>(__LINE__)})

// What differs between the decode operators in the shared checks: the
// operator's name, which every check failure carries as the framework's
// check errors do, and the rule for the element types of the query and the
// key cache, checked right after the compute capability, before any device or
// shape check.
struct Decode_rules {
  const char* op_name;
  bool (*accepts_dtypes)(at::ScalarType q, at::ScalarType kcache);
  const char* dtype_message;  // the failure message of that rule
};

// A packed query (a query length per sequence): q is (total_q, h, d), and
// sequence b owns its positions cu_seqlens_q[b] .. cu_seqlens_q[b + 1] - 1,
// at most max_seqlen_q of them. The sums are read on the device only.
struct Packed_query_args {
  const at::Tensor& cu_seqlens_q;
  int64_t max_seqlen_q;
};

// Everything a decode call holds between its checks and its return. Lives on
// the operator's stack: the device guard restores the device that was
// current at entry when it goes out of scope, on every exit.
struct Decode_setup {
  const char* op_name;          // the operator reporting failures
  Flash_fwd_mla_params params;  // filled completely; the launchers read nothing else
  at::Tensor q;                 // folded query, (b, s_f, h_k, d); packed: (1, total_q * ngroups, h_k, d)
  at::Tensor kcache;
  at::Tensor vcache;             // the operator's own handle on vcache_
  at::Tensor out;                // (b, s_f, h_k, d_v), q's element type; packed: (1, total_q * ngroups, h_k, d_v)
  at::Tensor softmax_lse;        // (b, h_k, s_f), float32; packed: (1, h_k, total_q * ngroups)
  at::Tensor softmax_lse_accum;  // (b + P, h_k, s_f), float32 scratch
  at::Tensor out_accum;          // (b + P, h_k, s_f, d_v), float32 scratch
  at::ScalarType q_dtype;        // the caller's query element type
  int batch_size;
  int seqlen_q_ori;  // the caller's query positions per sequence (packed: at most)
  bool packed;       // a packed query: cu_seqlens_q, total_q
  at::Tensor cu_seqlens_q;
  int total_q;
  int num_heads_ori;  // the caller's query heads
  int num_heads_k;
  int ngroups;
  int head_size_v;
  double softmax_scale;         // as the caller gave it
  vandrel::gpu::Stream stream;  // current stream of q's device
  std::optional<vandrel::device::ScopedDevice> device_guard;
};

// Checks every argument in the operator's order, folds q (and rebinds the
// caller's handle to the folded view, as the operator's q parameter is),
// makes q's device current, allocates out, softmax_lse and the scratch, and
// fills setup.params. Raises on the first failed check; nothing is launched.
// items_per_sequence: how many of q's batch entries belong to one sequence
// of seqlens_k and block_table (1 for the dense operators; the sparse one
// passes q as (batch * seqlen_q, 1, ...), one entry per query position).
// packed: a packed query (dense operators only); the record's seqlen_q is
// then max_seqlen_q * ngroups, and its q/out the packed rows.
// num_sequences, when not -1, is the number of sequences instead (sparse
// decoding of a packed batch: q's entries are query positions, any number
// per sequence).
void decode_setup(Decode_setup& setup, const Call_site& site, at::Tensor& q, const at::Tensor& kcache,
                  const at::Tensor& vcache_, int64_t head_size_v, const at::Tensor& seqlens_k,
                  const at::Tensor& block_table, double softmax_scale, bool is_causal,
                  const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, const Decode_rules& rules,
                  int64_t items_per_sequence = 1, const Packed_query_args* packed = nullptr,
                  int64_t num_sequences = -1);

// The packed-query arguments of a dense operator, or none without
// cu_seqlens_q (where a max_seqlen_q other than 0 is refused: it would
// change nothing).
std::optional<Packed_query_args> packed_query_args(const char* op_name, const Call_site& site,
                                                   const std::optional<at::Tensor>& cu_seqlens_q, int64_t max_seqlen_q);

// The record of a packed query's kernels around `record` (setup's own, or
// the e4m3 one built from it).
template <typename Record>
Packed_query_params<Record> packed_record(const Decode_setup& setup, const Record& record) {
  return Packed_query_params<Record>{record, setup.cu_seqlens_q.data_ptr<int>(), setup.total_q, setup.seqlen_q_ori};
}

// The launch preconditions of the attention launcher and kernels that a
// caller's arguments can break, raised as errors: value head size 512, the
// value cache a view of the key cache, 64-token pages, at least one folded
// query row, 1 to 160 scheduler partitions, offsets and grid extents within
// the kernels' 32-bit arithmetic, 16-byte aligned query, cache and schedule,
// a device of compute capability 9.0, and a finite scale. Call it after
// decode_setup and the element-type dispatch, right before the launch.
void check_decode_launch(const Decode_setup& setup, const Call_site& site);

// The dequantisation scale of an e4m3 cache: one float32 on q's device.
void check_kv_scale(const char* op_name, const Call_site& site, const at::Tensor& kv_scale, const at::Tensor& q);

// out unfolded to (b, s, H, d_v) and softmax_lse to (b, H, s), in this order;
// for a packed query out to (total_q, H, d_v) and softmax_lse to
// (H, total_q), contiguous.
std::vector<at::Tensor> decode_results(const Decode_setup& setup);

// What a sparse decoding schedule is made for, carried in its fingerprint:
// the query positions per sequence and the listed tokens per position.
struct Sparse_schedule_kind {
  int seqlen_q;
  int topk;
};

// Enqueues the metadata kernel for num_items key lengths (seqlens_k, on the
// device) with the scheduler's cost constants: tile_scheduler_metadata gets
// one row per partition (num_sm_parts rows) and num_splits the
// num_items + 1 prefix sums. Without `sparse` the schedule is one of dense
// decoding; with it, the sparse schedule's kernel marks the fingerprint with
// the sparse kind. The caller has checked num_items against MaxBatchSize.
void enqueue_schedule(int* seqlens_k, at::Tensor& tile_scheduler_metadata, at::Tensor& num_splits, int num_items,
                      int num_sm_parts, vandrel::gpu::Stream stream,
                      const std::optional<Sparse_schedule_kind>& sparse = std::nullopt);

}  // namespace vandrel
