// The host side that every hand-made decoding problem shares (the kernel
// suites, the sanitizer demonstrations, the benchmarks): the schedule from
// the real metadata kernel, and the attention record of a problem whose
// buffers are plain host vectors laid out as the operators lay out theirs:
// q as (batch, rows, num_heads_k, 576) and the cache as (pages, 64,
// num_heads_k, 576), dense; the outputs with whatever strides the problem
// chose; the split scratch as (batch + parts, num_heads_k, rows[, 512]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params.h"

namespace decode_record {

constexpr int kHeadSize = 576;
constexpr int kHeadSizeV = 512;
constexpr int kPageBlockSize = 64;
constexpr int kOverheadBlocks = 5;

// The schedule of `seqlens` (one entry per sequence, or per work item) over
// `parts` partitions, from the metadata launcher, into metadata and
// num_splits (both resized here).
inline void make_schedule(std::vector<int>& seqlens, int parts, std::vector<int>& metadata,
                          std::vector<int>& num_splits) {
  metadata.assign(std::size_t(parts) * TileSchedulerMetaDataSize, 0);
  num_splits.assign(seqlens.size() + 1, 0);
  Mla_metadata_params mp{};
  mp.seqlens_k_ptr = seqlens.data();
  mp.tile_scheduler_metadata_ptr = metadata.data();
  mp.num_splits_ptr = num_splits.data();
  mp.batch_size = int(seqlens.size());
  mp.block_n = kPageBlockSize;
  mp.overhead_blocks = kOverheadBlocks;
  mp.num_sm_parts = parts;
  get_mla_metadata_func(mp, nullptr);
}

// The sparse schedule of work items of `lengths` (their scheduled lengths),
// made for seqlen_q query positions per sequence and topk.
inline void make_sparse_schedule(std::vector<int>& lengths, int parts, int seqlen_q, int topk,
                                 std::vector<int>& metadata, std::vector<int>& num_splits) {
  metadata.assign(std::size_t(parts) * TileSchedulerMetaDataSize, 0);
  num_splits.assign(lengths.size() + 1, 0);
  Mla_metadata_sparse_params mp{};
  mp.base.seqlens_k_ptr = lengths.data();
  mp.base.tile_scheduler_metadata_ptr = metadata.data();
  mp.base.num_splits_ptr = num_splits.data();
  mp.base.batch_size = int(lengths.size());
  mp.base.block_n = kPageBlockSize;
  mp.base.overhead_blocks = kOverheadBlocks;
  mp.base.num_sm_parts = parts;
  mp.seqlen_q = seqlen_q;
  mp.topk = topk;
  get_mla_metadata_sparse_func(mp, nullptr);
}

// What differs between the problems.
struct Shape {
  int batch;  // sequences (work items for sparse decoding)
  int rows;   // folded query rows per sequence
  int num_heads_k;
  int ngroups;
  bool causal;
  float softmax_scale;
  int max_blocks;  // block-table entries per sequence
  int parts;       // scheduler partitions (rows of metadata)
  // Element strides of the final output.
  int64_t o_batch_stride, o_row_stride, o_head_stride;
  int num_pages;  // pages of the cache
};

// The buffers the record points at.
struct Buffers {
  int* seqlens_k;
  const void* q;
  const void* kcache;
  void* out;
  float* lse;
  int* block_table;
  int* metadata;
  int* num_splits;
  float* lse_accum;
  float* out_accum;
};

inline Flash_fwd_mla_params make_params(const Shape& s, const Buffers& buf) {
  Flash_fwd_mla_params a{};
  a.batch_size = s.batch;
  a.seqlen_q = s.rows;
  a.d_qk = kHeadSize;
  a.d_v = kHeadSizeV;
  a.num_heads_k = s.num_heads_k;
  a.head_ratio = 1;
  a.ngroups = s.ngroups;
  a.is_causal = s.causal;
  a.softmax_scale = s.softmax_scale;
  a.softmax_scale_log2 = float(double(s.softmax_scale) * 1.4426950408889634);
  a.seqlens_k_ptr = buf.seqlens_k;
  a.q_ptr = const_cast<void*>(buf.q);
  a.k_ptr = a.v_ptr = const_cast<void*>(buf.kcache);
  a.o_ptr = buf.out;
  a.softmax_lse_ptr = buf.lse;
  a.q_batch_stride = int64_t(s.rows) * s.num_heads_k * kHeadSize;
  a.q_row_stride = int64_t(s.num_heads_k) * kHeadSize;
  a.q_head_stride = kHeadSize;
  a.k_row_stride = int64_t(s.num_heads_k) * kHeadSize;
  a.k_batch_stride = kPageBlockSize * a.k_row_stride;
  a.k_head_stride = kHeadSize;
  a.v_batch_stride = a.k_batch_stride;
  a.v_row_stride = a.k_row_stride;
  a.v_head_stride = a.k_head_stride;
  a.o_batch_stride = s.o_batch_stride;
  a.o_row_stride = s.o_row_stride;
  a.o_head_stride = s.o_head_stride;
  a.block_table_ptr = buf.block_table;
  a.block_table_batch_stride = s.max_blocks;
  a.page_block_size = kPageBlockSize;
  a.num_blocks = s.num_pages;
  a.max_num_blocks_per_seq = s.max_blocks;
  a.tile_scheduler_metadata_ptr = buf.metadata;
  a.num_sm_parts = s.parts;
  a.num_splits_ptr = buf.num_splits;
  a.softmax_lse_accum_ptr = buf.lse_accum;
  a.o_accum_ptr = buf.out_accum;
  return a;
}

}  // namespace decode_record
