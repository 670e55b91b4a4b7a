// The gather plan of sparse decoding, and the scheduled lengths of its work
// items (see mla_params_sparse.h for what the attention kernels read).
//
// The caller lists, for every query position p of sequence b (work item
// i = b * s_q + p), `topk` token positions of that sequence; -1 marks an
// unused slot. The plan kernel turns them into cache rows in slot order:
//   gather_rows[i * topk + j], j < gather_counts[i]: row = page * 64 + t % 64
//   with page = block_table[b, t / 64], for the j-th accepted slot.
// With pages of P = 2^page_shift tokens, page = block_table[b, t / P] and
// row = page * max(P, 64) + t % P: the attention kernels read a row as
// (row / 64, row % 64), so a larger page is read as its 64-row pieces.
// A slot is refused (left out like -1, and counted in invalid_slots[i]) when
// its position lies outside the sequence (t >= seqlens_k[b] or t < -1), or
// when its page entry lies outside the block-table row (t / P >=
// max_num_blocks_per_seq) or outside the cache (page < 0 or >= num_blocks).
// Nothing stops the kernel: a refused slot is the caller's error, reported
// in invalid_slots, and the attention never reads outside the cache.
//
// Optional top-k lengths (topk_length_ptr, (batch, seqlen_q)): item i then
// reads only its first n = topk_length[b, p] slots. The slots at and past n
// are neither read nor counted, as if they held -1. A length outside
// 0..topk is the caller's error: the item reads no slot at all and counts
// all its topk slots as refused.
//
// The kernel reads only the item's row of indices (its first n slots with
// lengths), seqlens_k[b], topk_length[b, p], and entries below
// min(ceil(seqlens_k[b] / P), max_num_blocks_per_seq) of block-table row b.
// It also writes the item's scheduled length (sparse_scheduled_length),
// which the schedule was computed over.
//
// A packed batch (a query length per sequence): the items are the caller's
// total_q query positions in order, and cu_seqlens_q (batch + 1 entries)
// tells which belong to which sequence: item i is a position of sequence b
// for cu[b] <= i < cu[b + 1]. Its row of indices and its top-k length are
// entry i of (total_q, topk) and (total_q,) tensors; everything else is as
// above, with b found that way. A cu_seqlens_q that does not pack total_q
// positions (cu[0] != 0, a decrease, or cu[batch] != total_q) is seen on the
// device only: every item then reads no slot at all, counts all its topk
// slots as refused and is scheduled for no token. The packed kernels check
// that before anything else and read no other entry than cu[0 .. batch].
#pragma once

#include <cstddef>
#include <cstdint>

#include "vandrel/device_api.h"

struct Sparse_gather_plan_params {
  using index_t = int64_t;

  const int* __restrict__ indices_ptr;      // (batch, seqlen_q, topk), last dimension contiguous
  const int* __restrict__ seqlens_k_ptr;    // (batch,)
  const int* __restrict__ block_table_ptr;  // (batch, max_num_blocks_per_seq), last dimension contiguous
  int* __restrict__ gather_rows_ptr;        // (items, topk): written below each item's count
  int* __restrict__ gather_counts_ptr;      // (items,)
  int* __restrict__ item_seqlens_ptr;       // (items,)
  int* __restrict__ invalid_slots_ptr;      // (items,)
  // Strides count int32 elements.
  index_t indices_batch_stride;
  index_t indices_row_stride;  // between query positions
  index_t block_table_batch_stride;
  int batch_size;
  int seqlen_q;
  int topk;  // a positive multiple of 64
  int max_num_blocks_per_seq;
  int num_blocks;  // pages of the cache; num_blocks * max(P, 64) fits an int32
  int page_shift;  // pages of P = 2^page_shift tokens, 0..8
  // (batch, seqlen_q), last dimension contiguous; nullptr: every item reads
  // all topk slots.
  const int* __restrict__ topk_length_ptr;
  index_t topk_length_batch_stride;
};

// The per-item scheduled lengths alone, for the schedule of a sparse step.
struct Sparse_item_seqlens_params {
  const int* __restrict__ seqlens_k_ptr;  // (batch,)
  int* __restrict__ item_seqlens_ptr;     // (batch * seqlen_q,)
  int batch_size;
  int seqlen_q;
  int topk;
  int reserved;
};

// The plan of a packed batch: plan.batch_size counts the sequences,
// plan.seqlen_q and plan.indices_batch_stride are unused,
// plan.indices_row_stride and plan.topk_length_batch_stride step from one
// item to the next.
struct Sparse_packed_plan_params {
  Sparse_gather_plan_params plan;
  const int* __restrict__ cu_seqlens_q_ptr;  // (plan.batch_size + 1,)
  int total_q;                               // items
  int reserved;
};

// The scheduled lengths of a packed batch's items.
struct Sparse_packed_item_seqlens_params {
  const int* __restrict__ seqlens_k_ptr;     // (batch,)
  const int* __restrict__ cu_seqlens_q_ptr;  // (batch + 1,)
  int* __restrict__ item_seqlens_ptr;        // (total_q,)
  int batch_size;
  int total_q;
  int topk;
  int reserved;
};

#define VANDREL_PIN_FIELD(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), #record "::" #field " moved")
VANDREL_PIN_FIELD(Sparse_gather_plan_params, indices_ptr, 0);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, seqlens_k_ptr, 8);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, block_table_ptr, 16);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, gather_rows_ptr, 24);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, gather_counts_ptr, 32);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, item_seqlens_ptr, 40);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, invalid_slots_ptr, 48);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, indices_batch_stride, 56);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, indices_row_stride, 64);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, block_table_batch_stride, 72);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, batch_size, 80);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, seqlen_q, 84);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, topk, 88);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, max_num_blocks_per_seq, 92);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, num_blocks, 96);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, page_shift, 100);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, topk_length_ptr, 104);
VANDREL_PIN_FIELD(Sparse_gather_plan_params, topk_length_batch_stride, 112);
static_assert(sizeof(Sparse_gather_plan_params) == 120, "Sparse_gather_plan_params must stay 120 bytes");
VANDREL_PIN_FIELD(Sparse_item_seqlens_params, seqlens_k_ptr, 0);
VANDREL_PIN_FIELD(Sparse_item_seqlens_params, item_seqlens_ptr, 8);
VANDREL_PIN_FIELD(Sparse_item_seqlens_params, batch_size, 16);
VANDREL_PIN_FIELD(Sparse_item_seqlens_params, seqlen_q, 20);
VANDREL_PIN_FIELD(Sparse_item_seqlens_params, topk, 24);
static_assert(sizeof(Sparse_item_seqlens_params) == 32, "Sparse_item_seqlens_params must stay 32 bytes");
VANDREL_PIN_FIELD(Sparse_packed_plan_params, cu_seqlens_q_ptr, 120);
VANDREL_PIN_FIELD(Sparse_packed_plan_params, total_q, 128);
static_assert(sizeof(Sparse_packed_plan_params) == 136, "Sparse_packed_plan_params must stay 136 bytes");
VANDREL_PIN_FIELD(Sparse_packed_item_seqlens_params, seqlens_k_ptr, 0);
VANDREL_PIN_FIELD(Sparse_packed_item_seqlens_params, cu_seqlens_q_ptr, 8);
VANDREL_PIN_FIELD(Sparse_packed_item_seqlens_params, item_seqlens_ptr, 16);
VANDREL_PIN_FIELD(Sparse_packed_item_seqlens_params, batch_size, 24);
VANDREL_PIN_FIELD(Sparse_packed_item_seqlens_params, total_q, 28);
VANDREL_PIN_FIELD(Sparse_packed_item_seqlens_params, topk, 32);
static_assert(sizeof(Sparse_packed_item_seqlens_params) == 40, "Sparse_packed_item_seqlens_params must stay 40 bytes");
#undef VANDREL_PIN_FIELD

// Tokens an item is scheduled for: an indexer selects at most topk distinct
// tokens of a sequence of `seqlen` (a negative length schedules nothing).
inline constexpr int sparse_scheduled_length(int seqlen, int topk) {
  return seqlen < 0 ? 0 : (seqlen < topk ? seqlen : topk);
}

// Enqueue the plan kernel on `stream`: one thread block per item. Ends the
// process on a broken precondition (no item, topk not a positive multiple
// of 64) or when the runtime refuses the launch; the operator checks them
// first.
void run_sparse_gather_plan(const Sparse_gather_plan_params& params, vandrel::gpu::Stream stream);

// Enqueue the kernel that writes the items' scheduled lengths only (nothing
// for an empty batch).
void run_sparse_item_seqlens(const Sparse_item_seqlens_params& params, vandrel::gpu::Stream stream);

// The same for a packed batch: one thread block per item (total_q of them).
// Ends the process on a broken precondition (no item, no sequence, topk not
// a positive multiple of 64) or a refused launch.
void run_sparse_packed_gather_plan(const Sparse_packed_plan_params& params, vandrel::gpu::Stream stream);

// The scheduled lengths of a packed batch's items (nothing for total_q 0).
void run_sparse_packed_item_seqlens(const Sparse_packed_item_seqlens_params& params, vandrel::gpu::Stream stream);
