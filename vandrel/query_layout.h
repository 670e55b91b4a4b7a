// Query layouts: where the folded query rows of a sequence lie in q, how
// many a sequence has, and where its final out and lse rows go. The block
// loop, the masks and the epilogue ask a piece's query rows (made once per
// piece by the layout) and nothing else about the query's shape; so does
// the packed query's combine kernel.
//
//   Fixed_query   every sequence has params.seqlen_q folded rows: q and out
//                 (batch, s_f, h_k, d), lse (batch, h_k, s_f).
//   Packed_query  sequence b has the query positions cu_seqlens_q[b] ..
//                 cu_seqlens_q[b + 1] - 1 of a packed q: q and out
//                 (1, total_q * ngroups, h_k, d), lse (h_k, total_q *
//                 ngroups). params.seqlen_q is the longest sequence's folded
//                 rows (max_seqlen_q * ngroups): it sizes the grid, the
//                 split slots and the combine grid, so that a launch fits
//                 any lengths up to it. A tile past a sequence's rows has
//                 nothing to do and is skipped by every thread of its block.
//
// The packed layout's record is the kernel's own record plus the prefix
// sums (Packed_query_params, mla_params_packed.h). The lengths are seen on
// the device only: every block checks those of its partition's sequences
// before it reads a query row, and refuses (hands over kQueryLengthsMisfit)
// lengths that would take a row outside q or past max_seqlen_q; the combine
// kernel checks its own sequence's, and reports the refusal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vandrel/error_check.h"
#include "vandrel/key_source.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_fp8.h"
#include "vandrel/mla_params_packed.h"
#include "vandrel/piece.h"
#include "vandrel/schedule_fingerprint.h"

namespace flash {

template <typename Record>
__host__ __device__ __forceinline__ const Flash_fwd_mla_params& base_of(const Packed_query_params<Record>& params) {
  return base_of(params.record);
}

// ---- fixed lengths -------------------------------------------------------------

// A piece's rows in the fixed layout: all of them the record's.
struct Fixed_rows {
  __device__ __forceinline__ static constexpr bool has_tile(int, int) { return true; }
  // Folded rows of the sequence.
  __device__ __forceinline__ static int seqlen_q(const Flash_fwd_mla_params& params) { return params.seqlen_q; }
  // Element offset of the sequence's first row in q or out.
  __device__ __forceinline__ static int64_t sequence_offset(int batch_idx, int64_t batch_stride, int64_t) {
    return batch_idx * batch_stride;
  }
  // The sequence's first final lse row of the piece's head (before the tile).
  __device__ __forceinline__ static int final_lse_row0(const Flash_fwd_mla_params& params, const Piece& piece) {
    return (piece.batch_idx * params.num_heads_k + piece.head_idx) * params.seqlen_q;
  }
};

struct Fixed_query {
  using Rows = Fixed_rows;
  __device__ __forceinline__ static constexpr vandrel::Schedule_misfit misfit(const Flash_fwd_mla_params&, int, int) {
    return vandrel::kScheduleFits;
  }
  __device__ __forceinline__ static Rows rows_of(const Flash_fwd_mla_params&, int) { return {}; }
};

// ---- packed lengths ------------------------------------------------------------

struct Packed_rows {
  int row0;        // folded row of the sequence's first position
  int rows;        // folded rows of the sequence
  int total_rows;  // folded rows of the packed q

  __device__ __forceinline__ bool has_tile(int q_tile, int block_m) const { return q_tile * block_m < rows; }
  __device__ __forceinline__ int seqlen_q(const Flash_fwd_mla_params&) const { return rows; }
  __device__ __forceinline__ int64_t sequence_offset(int, int64_t, int64_t row_stride) const {
    return int64_t(row0) * row_stride;
  }
  __device__ __forceinline__ int final_lse_row0(const Flash_fwd_mla_params&, const Piece& piece) const {
    return piece.head_idx * total_rows + row0;
  }
  // The final lse of the combine kernel's row hs_idx (head-major, as it
  // indexes the split slots).
  __device__ __forceinline__ int combined_lse_index(const Flash_fwd_mla_params& params, int, int hs_idx) const {
    return (hs_idx / params.seqlen_q) * total_rows + row0 + hs_idx % params.seqlen_q;
  }
};

struct Packed_query {
  const int* cu_seqlens_q;
  int total_q;
  int max_seqlen_q;

  template <typename Record>
  __host__ __device__ explicit Packed_query(const Packed_query_params<Record>& p)
      : cu_seqlens_q(p.cu_seqlens_q_ptr), total_q(p.total_q), max_seqlen_q(p.max_seqlen_q) {}

  using Rows = Packed_rows;

  // Whether the positions of sequence b lie inside q and number at most
  // max_seqlen_q: the sums start at 0, never decrease, and end at total_q.
  __device__ __forceinline__ bool sequence_fits(int batch_size, int b) const {
    const int begin = cu_seqlens_q[b], end = cu_seqlens_q[b + 1];
    if (b == 0 && begin != 0) return false;
    if (b == batch_size - 1 && end != total_q) return false;
    return begin >= 0 && end >= begin && end <= total_q && end - begin <= max_seqlen_q;
  }

  // The lengths of sequences begin_idx .. end_idx (a partition's, inside
  // the batch), checked before any query row is read.
  __device__ __forceinline__ vandrel::Schedule_misfit misfit(const Flash_fwd_mla_params& params, int begin_idx,
                                                             int end_idx) const {
    for (int b = begin_idx; b <= end_idx; ++b) {
      if (!sequence_fits(params.batch_size, b)) return vandrel::kQueryLengthsMisfit;
    }
    return vandrel::kScheduleFits;
  }

  // Only after misfit has passed for batch_idx.
  __device__ __forceinline__ Rows rows_of(const Flash_fwd_mla_params& params, int batch_idx) const {
    const int begin = cu_seqlens_q[batch_idx], end = cu_seqlens_q[batch_idx + 1];
    return Rows{begin * params.ngroups, (end - begin) * params.ngroups, total_q * params.ngroups};
  }

  // A misfit code handed over to the packed query's combine kernel: the
  // layout's own is asserted before the schedule's.
  __device__ __forceinline__ int reported(int misfit) const {
    VANDREL_DEVICE_ASSERT(misfit != vandrel::kQueryLengthsMisfit &&
                          "cu_seqlens_q must start at 0, never decrease, end at total_q, at most max_seqlen_q apart");
    return misfit;
  }

  // Whether the combine kernel's row (hs_idx of sequence batch_idx) is one
  // of the sequence's, and its rows. The combine kernel checks the lengths
  // of its own sequence (a misfit the attention blocks found is reported,
  // but the other blocks run on).
  __device__ __forceinline__ bool combined_row(const Flash_fwd_mla_params& params, int batch_idx, int hs_idx,
                                               Rows& rows) const {
    if (!sequence_fits(params.batch_size, batch_idx)) return false;
    rows = rows_of(params, batch_idx);
    return hs_idx % params.seqlen_q < rows.rows;
  }
};

}  // namespace flash
