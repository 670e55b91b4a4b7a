// Parameter record of the sparse attention kernels, where every query
// position attends to the cache tokens an indexer selected for it instead of
// a contiguous key range.
//
// Work items. The kernels see one query position of one sequence as one
// item: item i = b * s_q + p is position p of sequence b. The common record
// then describes the items exactly as the dense kernels see sequences:
//   base.batch_size     items, b * s_q
//   base.seqlen_q       folded rows per item: the query heads of a key head
//                       (ngroups); the tile of rows is the heads of one
//                       position, 64 at a time (fewer fill part of a tile)
//   base.q_* / o_*      the query and output viewed as (items, ngroups,
//                       num_heads_k, d): batch stride = one position
//   base.seqlens_k_ptr  (items,) int32: the length each item was scheduled
//                       for, min(seqlens_k[b], topk); the schedule's
//                       fingerprint and pieces refer to these
//   base.is_causal      false: the indexer has already chosen
//   base.block_table_*  unused by the attention kernels (the gather plan
//                       holds cache rows)
// and the schedule, split slots and combine are those of the dense path.
// A packed batch (cu_seqlens_q) has its total_q positions as items in order,
// each the position of one sequence; the plan kernel finds which.
//
// The gather plan. For item i, gather_rows_ptr[i * topk + j], j <
// gather_counts_ptr[i], is the cache row of the j-th listed token, in the
// caller's slot order with the unused slots (-1) and the refused ones left
// out: row = page * 64 + row within the page, so the key row of key head h
// is k_ptr + (row >> 6) * k_batch_stride + (row & 63) * k_row_stride +
// h * k_head_stride. Entries at and past the count are never read. The
// kernels process slot groups of 64 plan entries, [64 n, 64 n + 64); the
// last group of an item may be partial and its missing rows are zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vandrel/mla_params.h"

struct Flash_fwd_mla_sparse_params {
  Flash_fwd_mla_params base;
  const int* __restrict__ gather_rows_ptr;    // (items, topk) int32 cache rows
  const int* __restrict__ gather_counts_ptr;  // (items,) int32 valid plan entries
  // e4m3 cache only (nullptr otherwise): one float32, real value = stored
  // value * *kv_scale_ptr, read on the device.
  const float* __restrict__ kv_scale_ptr;
  int topk;      // plan entries per item (row stride of gather_rows_ptr)
  int seqlen_q;  // query positions per sequence (items per sequence), or kPackedSeqlenQ
};

namespace vandrel {
// The seqlen_q of a packed batch (a query length per sequence, the items
// being the positions of all sequences in order), as launches and schedules
// of one carry it in the fingerprint (schedule_fingerprint.h): no fixed
// count reaches it with at least one item.
constexpr int kPackedSeqlenQ = 0xFFFF;
}  // namespace vandrel

static_assert(offsetof(Flash_fwd_mla_sparse_params, gather_rows_ptr) == 248, "the plan follows the common record");
static_assert(offsetof(Flash_fwd_mla_sparse_params, gather_counts_ptr) == 256, "gather_counts_ptr");
static_assert(offsetof(Flash_fwd_mla_sparse_params, kv_scale_ptr) == 264, "kv_scale_ptr");
static_assert(offsetof(Flash_fwd_mla_sparse_params, topk) == 272, "topk");
static_assert(offsetof(Flash_fwd_mla_sparse_params, seqlen_q) == 276, "seqlen_q");
static_assert(sizeof(Flash_fwd_mla_sparse_params) == 280, "Flash_fwd_mla_sparse_params must stay 280 bytes");
