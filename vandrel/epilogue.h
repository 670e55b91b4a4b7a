// End of a piece: completes the row sums, normalises the output, forms the
// natural-log log-sum-exp and writes the tile's valid rows, either as the
// sequence's final output (element type T) or as a float32 partial result in
// the piece's split slot for the combine kernel.
//
// The accumulator layout scatters a row over four threads in 8-byte pieces;
// the results therefore go through shared memory first, so that warpgroup 0
// can write them out as 16-byte stores in row-contiguous runs.
#pragma once

#include <cmath>
#include <cstdint>

#include "vandrel/kernel_traits.h"
#include "vandrel/piece.h"
#include "vandrel/query_layout.h"
#include "vandrel/mla_params.h"
#include "vandrel/arch.h"

namespace flash {

// The staging tiles: a float32 row of the partial results holds the 512
// value channels; a 16-bit final row is staged as slabs of 64 channels, one
// 128-byte swizzle row per tile row (the layout of the key tiles).
constexpr int kStageRowFloats = 512;
constexpr int kStageSlabRowBytes = 128;

// Float offset of (row, col) in the float32 staging tile: rows of 512 floats;
// the 16-byte chunk index is XORed with 2 (row mod 8), so that the eight rows
// of a warp's 8-byte fragment stores spread over the banks, while the 16
// chunks of a 64-column run stay inside the same 256 bytes for the copy-out.
__host__ __device__ constexpr int partial_stage_offset(int row, int col) {
  return row * kStageRowFloats + (((col / 4) ^ ((row % 8) << 1)) * 4) + col % 4;
}

// ln(sum) from the base-2 approximation. A subnormal sum is scaled by 2^24
// first, since lg2.approx loses precision there.
__device__ __forceinline__ float log_of_sum(float sum) {
  constexpr float kLn2 = 0.693147182f;
  const bool tiny = sum < 1.17549435e-38f;  // FLT_MIN: below it the sum is subnormal
  const float lg = tiny ? arch::lg2_approx(sum * 16777216.0f) - 24.0f : arch::lg2_approx(sum);
  return lg * kLn2;
}

// The thread's output rows divided by their sums, and their natural-log
// log-sum-exps. An empty row weighs nothing in the combine (-inf) and reads
// as "no keys" in a final result (+inf).
__device__ __forceinline__ void normalise_rows(const Flash_fwd_mla_params& params, const Piece_destination& dest,
                                               const Row_stats& stats, float (&acc_o)[128], float (&lse)[2]) {
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    float sum = stats.row_sum[h] + __shfl_xor_sync(0xffffffffu, stats.row_sum[h], 2);
    sum += __shfl_xor_sync(0xffffffffu, sum, 1);
    const bool empty = sum == 0.0f || sum != sum;
    const float inv = empty ? 1.0f : arch::rcp_rn(sum);
    lse[h] = empty ? (dest.whole_sequence ? INFINITY : -INFINITY)
                   : fmaf(stats.row_max[h], params.softmax_scale, log_of_sum(sum));
#pragma unroll
    for (int g = 0; g < 32; ++g) {
      acc_o[4 * g + 2 * h] *= inv;
      acc_o[4 * g + 2 * h + 1] *= inv;
    }
  }
}

// The final rows into the 16-bit staging tile. stmatrix k stores column
// groups 2k, 2k + 1 of the thread's rows: matrix j = (group 2k + j / 2, row
// half j % 2), whose register pair is the accumulator pair at 8k + 2j. Lane
// 8j + i addresses row i of matrix j. Written out per slab and chunk so that
// every address is one per-thread base plus a constant.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void stage_final_rows(SharedStorage& smem, int w, int t, int lane,
                                                 const float (&acc_o)[128]) {
  using Element = typename Kernel_traits::Element;
  char* stage = reinterpret_cast<char*>(smem.epilogue.sOutStage.final_rows);
  const int j = lane >> 3;
  const int row = 16 * (t >> 5) + 8 * (j & 1) + (lane & 7);
  char* const row_base =
      stage + Kernel_traits::kNSlabsPerWarpgroup * w * Kernel_traits::kSlabBytes + kStageSlabRowBytes * row;
#pragma unroll
  for (int k = 0; k < 16; ++k) {
    const int slab = k / 4;  // 8 column groups per slab
    const int chunk = (2 * (k % 4) + (j >> 1)) ^ (row & 7);
    arch::stmatrix_x4(row_base + slab * Kernel_traits::kSlabBytes + 16 * chunk,
                      arch::pack_pair<Element>(acc_o[8 * k + 0], acc_o[8 * k + 1]),
                      arch::pack_pair<Element>(acc_o[8 * k + 2], acc_o[8 * k + 3]),
                      arch::pack_pair<Element>(acc_o[8 * k + 4], acc_o[8 * k + 5]),
                      arch::pack_pair<Element>(acc_o[8 * k + 6], acc_o[8 * k + 7]));
  }
}

// The partial rows into the float32 staging tile:
// partial_stage_offset(row0 + 8h, 256w + 8g + 2(lane % 4)), split into the
// per-thread part and constants: the chunk index is
// 64w + 16(g / 8) + ((2(g % 8) + (lane % 4) / 2) XOR 2(row0 % 8)).
template <typename SharedStorage>
__device__ __forceinline__ void stage_partial_rows(SharedStorage& smem, int w, int lane, int row0,
                                                   const float (&acc_o)[128]) {
  float* stage = smem.epilogue.sOutStage.partial_rows;
  float* const base = stage + row0 * kStageRowFloats + 4 * 64 * w + 2 * (lane & 1);
  const int swz = 2 * (row0 & 7);
  const int half_chunk = (lane & 3) >> 1;
#pragma unroll
  for (int g = 0; g < 32; ++g) {
    const int chunk = 16 * (g / 8) + ((2 * (g % 8) + half_chunk) ^ swz);
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      *reinterpret_cast<float2*>(base + 8 * h * kStageRowFloats + 4 * chunk) =
          make_float2(acc_o[4 * g + 2 * h], acc_o[4 * g + 2 * h + 1]);
    }
  }
}

// The staged final rows to the output, thread t (of the first warpgroup):
// chunk t % 8 of rows t / 8 + 16 i; the swizzle of those rows is the same
// for all i.
template <typename Kernel_traits, typename Rows, typename SharedStorage>
__device__ __forceinline__ void copy_out_final_rows(const Flash_fwd_mla_params& params, const Piece& piece,
                                                    const Rows& rows, const SharedStorage& smem, int t,
                                                    int valid_rows) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  const char* stage = reinterpret_cast<const char*>(smem.epilogue.sOutStage.final_rows) +
                      kStageSlabRowBytes * (t >> 3) + 16 * ((t & 7) ^ ((t >> 3) & 7));
  Element* o = reinterpret_cast<Element*>(params.o_ptr) +
               rows.sequence_offset(piece.batch_idx, params.o_batch_stride, params.o_row_stride) +
               int64_t(piece.q_tile * kBlockM + (t >> 3)) * params.o_row_stride +
               piece.head_idx * params.o_head_stride + 8 * (t & 7);
#pragma unroll
  for (int i = 0; i < kBlockM / 16; ++i) {
    if ((t >> 3) + 16 * i >= valid_rows) continue;
#pragma unroll
    for (int j = 0; j < Kernel_traits::kNSlabsV; ++j) {
      *reinterpret_cast<uint4*>(o + int64_t(16 * i) * params.o_row_stride + 64 * j) =
          *reinterpret_cast<const uint4*>(stage + 16 * kStageSlabRowBytes * i + j * Kernel_traits::kSlabBytes);
    }
  }
}

// The staged partial rows to the piece's split slot, thread t: chunk t % 16
// of every 64-column run of rows t / 16 + 8 i.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void copy_out_partial_rows(const Flash_fwd_mla_params& params, const SharedStorage& smem,
                                                      int lse_row0, int t, int valid_rows) {
  constexpr int kBlockM = Kernel_traits::kBlockM;
  const float* stage = smem.epilogue.sOutStage.partial_rows + partial_stage_offset(t >> 4, 4 * (t & 15));
  float* o =
      params.o_accum_ptr + int64_t(lse_row0 * params.d_v) + (t >> 4) * Kernel_traits::kHeadDimV + 4 * (t & 15);
#pragma unroll
  for (int i = 0; i < kBlockM / 8; ++i) {
    if ((t >> 4) + 8 * i >= valid_rows) continue;
#pragma unroll
    for (int j = 0; j < Kernel_traits::kNSlabsV; ++j) {
      *reinterpret_cast<float4*>(o + 8 * i * Kernel_traits::kHeadDimV + 64 * j) =
          *reinterpret_cast<const float4*>(stage + 8 * i * kStageRowFloats + 64 * j);
    }
  }
}

// A piece's results: normalised, staged through shared memory (the
// accumulator scatters a row over four threads), then written by the first
// warpgroup as the sequence's final rows or as the piece's partial rows.
template <typename Kernel_traits, typename Rows, typename SharedStorage>
__device__ __forceinline__ void store_piece_results(const Flash_fwd_mla_params& params, const Piece& piece,
                                                    const Rows& rows, const Piece_destination& dest,
                                                    SharedStorage& smem, float (&acc_o)[128],
                                                    const Row_stats& stats) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  static_assert(kStageRowFloats == Kernel_traits::kHeadDimV, "a staged partial row is a value row");
  static_assert(kStageSlabRowBytes == Kernel_traits::kSlabCols * int(sizeof(Element)), "a staged slab row");
  const int tidx = threadIdx.x;
  const int w = tidx >> 7;
  const int t = tidx & 127;
  const int lane = t & 31;
  const int row0 = 16 * (t >> 5) + (lane >> 2);  // the thread's rows: row0, row0 + 8
  const int valid_rows = rows.seqlen_q(params) - piece.q_tile * kBlockM;

  const int slot = dest.whole_sequence ? 0 : params.num_splits_ptr[piece.batch_idx] + dest.split_idx;

  float lse[2];
  normalise_rows(params, dest, stats, acc_o, lse);

  // Both warpgroups are out of the block loop: the tiles under sOutStage are
  // no longer read.
  __syncthreads();

  if (dest.whole_sequence) {
    stage_final_rows<Kernel_traits>(smem, w, t, lane, acc_o);
  } else {
    stage_partial_rows(smem, w, lane, row0, acc_o);
  }

  __syncthreads();
  if (w != 0) return;

  // The row offsets stay 32-bit like the slot arithmetic of the combine
  // kernel; only the pointer step is widened.
  const int lse_row0 = dest.whole_sequence
                           ? rows.final_lse_row0(params, piece) + piece.q_tile * kBlockM
                           : (slot * params.num_heads_k + piece.head_idx) * params.seqlen_q + piece.q_tile * kBlockM;
  float* lse_dst = (dest.whole_sequence ? params.softmax_lse_ptr : params.softmax_lse_accum_ptr) + int64_t(lse_row0);
  if ((lane & 3) == 0) {
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      if (row0 + 8 * h < valid_rows) lse_dst[row0 + 8 * h] = lse[h];
    }
  }

  if (dest.whole_sequence) {
    copy_out_final_rows<Kernel_traits>(params, piece, rows, smem, t, valid_rows);
  } else {
    copy_out_partial_rows<Kernel_traits>(params, smem, lse_row0, t, valid_rows);
  }
}

}  // namespace flash
