// Kernel parameter records. One definition serves host and device code: the
// kernels read these records straight out of the kernel-parameter space, so
// every offset below is a contract between the operators and the kernels.
#pragma once

#include <cstddef>
#include <cstdint>

// int32 values per row of tile_scheduler_metadata.
static constexpr int TileSchedulerMetaDataSize = 8;
// One more than the largest batch the metadata kernel's shared arrays hold.
static constexpr int MaxBatchSize = 4096;
// The largest |softmax_scale| (times the e4m3 cache's scale) the operators
// and kernels accept. The online softmax (softmax.h) subtracts the rounded
// scaled maximum M = fl(m * L) inside one fused multiply-add, so every
// exponent of a block carries the rounding error r = m * L - M, up to half
// an ulp of |m * L|: a factor 2^r common to the block's weights, which
// cancels within the block but not between blocks of different maxima. From
// |m * L| = 2^30 on, 2^r overflows and the row turns NaN; below 2^14, r is
// under 2^-10. The bound keeps ordinary scores (|q . k| up to a few
// thousand) far below both; it cannot cover every score (see the Python
// docstring of softmax_scale).
static constexpr float MaxAbsSoftmaxScale = 1024.0f;

struct Flash_fwd_mla_params {
  using index_t = int64_t;

  int batch_size;
  int seqlen_q;  // folded rows: caller's seqlen * ngroups
  int d_qk;
  int d_v;
  int num_heads_k;
  int head_ratio;  // always 1: the head groups are folded into rows
  int ngroups;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;
  int* __restrict__ seqlens_k_ptr;

  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ o_ptr;
  float* __restrict__ softmax_lse_ptr;

  // Strides count elements of their own tensor, never bytes.
  index_t q_batch_stride;
  index_t k_batch_stride;
  index_t v_batch_stride;
  index_t o_batch_stride;
  index_t q_row_stride;
  index_t k_row_stride;
  index_t v_row_stride;
  index_t o_row_stride;
  index_t q_head_stride;
  index_t k_head_stride;
  index_t v_head_stride;
  index_t o_head_stride;

  int* __restrict__ block_table_ptr;
  index_t block_table_batch_stride;
  int page_block_size;
  // The bounds of the page ids the attention kernel may follow: pages in the
  // cache (kcache size 0) and entries per block-table row (block_table size
  // 1). The kernel refuses a sequence that runs past its row or a page id
  // outside the cache before it reads a key.
  int num_blocks;

  int* __restrict__ tile_scheduler_metadata_ptr;
  int num_sm_parts;
  int max_num_blocks_per_seq;
  int* __restrict__ num_splits_ptr;

  float* __restrict__ softmax_lse_accum_ptr;
  float* __restrict__ o_accum_ptr;
};

struct Mla_metadata_params {
  int* __restrict__ seqlens_k_ptr;
  int* __restrict__ tile_scheduler_metadata_ptr;
  int* __restrict__ num_splits_ptr;
  int batch_size;
  int block_n;
  int overhead_blocks;
  int num_sm_parts;
};

// The record of the sparse schedule's metadata kernel: the dense record over
// the work items' lengths, and what the schedule is then made for (carried
// in its fingerprint, schedule_fingerprint.h).
struct Mla_metadata_sparse_params {
  Mla_metadata_params base;
  int seqlen_q;  // query positions per sequence
  int topk;      // listed tokens per query position
};

#define VANDREL_PIN_FIELD(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), #record "::" #field " moved")

VANDREL_PIN_FIELD(Flash_fwd_mla_params, batch_size, 0);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, seqlen_q, 4);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, d_qk, 8);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, d_v, 12);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, num_heads_k, 16);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, head_ratio, 20);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, ngroups, 24);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, is_causal, 28);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, softmax_scale, 32);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, softmax_scale_log2, 36);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, seqlens_k_ptr, 40);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, q_ptr, 48);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, k_ptr, 56);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, v_ptr, 64);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, o_ptr, 72);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, softmax_lse_ptr, 80);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, q_batch_stride, 88);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, k_batch_stride, 96);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, v_batch_stride, 104);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, o_batch_stride, 112);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, q_row_stride, 120);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, k_row_stride, 128);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, v_row_stride, 136);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, o_row_stride, 144);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, q_head_stride, 152);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, k_head_stride, 160);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, v_head_stride, 168);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, o_head_stride, 176);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, block_table_ptr, 184);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, block_table_batch_stride, 192);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, page_block_size, 200);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, num_blocks, 204);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, tile_scheduler_metadata_ptr, 208);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, num_sm_parts, 216);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, max_num_blocks_per_seq, 220);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, num_splits_ptr, 224);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, softmax_lse_accum_ptr, 232);
VANDREL_PIN_FIELD(Flash_fwd_mla_params, o_accum_ptr, 240);
static_assert(sizeof(Flash_fwd_mla_params) == 248, "Flash_fwd_mla_params must stay 248 bytes");
static_assert(sizeof(bool) == 1, "is_causal is one byte");

VANDREL_PIN_FIELD(Mla_metadata_params, seqlens_k_ptr, 0);
VANDREL_PIN_FIELD(Mla_metadata_params, tile_scheduler_metadata_ptr, 8);
VANDREL_PIN_FIELD(Mla_metadata_params, num_splits_ptr, 16);
VANDREL_PIN_FIELD(Mla_metadata_params, batch_size, 24);
VANDREL_PIN_FIELD(Mla_metadata_params, block_n, 28);
VANDREL_PIN_FIELD(Mla_metadata_params, overhead_blocks, 32);
VANDREL_PIN_FIELD(Mla_metadata_params, num_sm_parts, 36);
static_assert(sizeof(Mla_metadata_params) == 40, "Mla_metadata_params must stay 40 bytes");
VANDREL_PIN_FIELD(Mla_metadata_sparse_params, seqlen_q, 40);
VANDREL_PIN_FIELD(Mla_metadata_sparse_params, topk, 44);
static_assert(sizeof(Mla_metadata_sparse_params) == 48, "Mla_metadata_sparse_params must stay 48 bytes");

#undef VANDREL_PIN_FIELD
