// Score masking and the online softmax of the attention kernel's compute
// warpgroup. Each thread owns two rows (r and r + 8 of the tile) and, per
// 64-key block, 16 scores of each row in the warpgroup accumulator layout:
// register i holds row r + 8 * ((i >> 1) & 1) and column
// 8 * (i >> 2) + 2 * (lane % 4) + (i & 1).
//
// Scores are raw dot products; the scale enters here in base 2, so every
// probability is one fused multiply-add and one exp2.
#pragma once

#include <cmath>
#include <cstdint>

#include "vandrel/arch.h"
#include "vandrel/fragment_layout.h"

namespace flash {

// Per-thread softmax state of one piece. The initial maximum and sum only
// survive a piece in which no block is processed; the first block
// overwrites both.
struct Online_softmax {
  float row_max[2];  // raw scores, reduced over the quad; -inf while every score seen was masked
  float row_sum[2];  // this thread's 16 columns only, relative to row_max
  int mask_countdown;
};

// What the masks need to know about the thread's rows in a piece.
struct Score_mask {
  int seqlen_k;
  // Causal variant: the last key each of the thread's two rows may see
  // (absolute key index), and the smallest such limit over the tile's valid
  // rows. A block whose last key lies beyond that horizon still hides keys
  // from some valid row of the tile and is masked.
  int key_limit[2];
  int causal_horizon;
};

// The initial countdown makes the non-causal variant mask the first block
// processed (the only one that can run past the sequence end) and the
// causal variant the first two; it also tells the first block of a piece
// from the later ones.
template <bool Is_causal>
constexpr int kInitialMaskCountdown = Is_causal ? 2 : 1;

template <bool Is_causal>
__device__ __forceinline__ Online_softmax softmax_init() {
  Online_softmax s;
  s.row_max[0] = s.row_max[1] = 0.0f;
  s.row_sum[0] = s.row_sum[1] = 0.0f;
  s.mask_countdown = kInitialMaskCountdown<Is_causal>;
  return s;
}

// t: thread index within the compute warpgroup; tile_row0: folded row of the
// tile's first row. Folded row = query position * ngroups + group member, so
// (seqlen_q - 1 - row) / ngroups counts the query positions after the row's
// own: that many keys at the end of the sequence are hidden from it.
template <bool Is_causal>
__device__ __forceinline__ Score_mask make_score_mask(int seqlen_k, int seqlen_q, int ngroups, int tile_row0, int t) {
  Score_mask m;
  m.seqlen_k = seqlen_k;
  m.key_limit[0] = m.key_limit[1] = 0;
  m.causal_horizon = 0;
  if constexpr (Is_causal) {
    const int r = tile_row0 + accumulator_row(t, 0);
#pragma unroll
    for (int h = 0; h < 2; ++h) m.key_limit[h] = seqlen_k - 1 - (seqlen_q - 1 - (r + 8 * h)) / ngroups;
    // Row tile_row0 is always valid and has the most positions after it.
    m.causal_horizon = seqlen_k - 1 - (seqlen_q - 1 - tile_row0) / ngroups;
  }
  return m;
}

// 2^x without flushing subnormal results: below -126 the result would be
// subnormal, so the square of 2^(x/2) is taken instead. Behind this fix-up
// the flushing instruction gives what the non-flushing one would: that one
// compiles (sm_90a machine code) to the same instruction wrapped in the same
// halving and squaring, taken only for operands below -126. So
//   x >= -126, +inf, NaN  both forms run the instruction on x (subnormal x
//                         and x = -126 included): identical results;
//   -252 <= x < -126      both run it on x / 2 >= -126: identical;
//   x < -252, -inf        2^(x/2) is at most FLT_MIN plus a few ulp (2 ulp
//                         per instruction), so its square is +0 whether it
//                         was flushed or computed by the second scaling.
// The instruction is a parameter of exp2_keep_subnormal_with so that the
// tests can put models of the hardware behind the same fix-up.
template <typename Ex2>
__device__ __forceinline__ float exp2_keep_subnormal_with(float x, Ex2 ex2) {
  const bool tiny = x < -126.0f;
  const float y = ex2(tiny ? x * 0.5f : x);
  return tiny ? y * y : y;
}

__device__ __forceinline__ float exp2_keep_subnormal(float x) {
  return exp2_keep_subnormal_with(x, [](float a) { return arch::ex2_approx_ftz(a); });
}

template <bool Is_causal>
__device__ __forceinline__ bool block_is_masked(const Online_softmax& s, const Score_mask& mask, int n_block) {
  if constexpr (Is_causal) {
    return s.mask_countdown >= 1 || 64 * n_block + 63 > mask.causal_horizon;
  } else {
    return s.mask_countdown >= 1;
  }
}

// Sets the scores of keys the rows must not see to `hidden`. Non-causal: keys
// at or past the sequence end. Causal: keys past each row's limit, which also
// covers the sequence end.
template <bool Is_causal>
__device__ __forceinline__ void mask_scores(float (&scores)[32], const Score_mask& mask, int n_block, int t,
                                            float hidden) {
#pragma unroll
  for (int i = 0; i < 32; ++i) {
    const int col = accumulator_col(t, i);
    if constexpr (Is_causal) {
      if (col > mask.key_limit[(i >> 1) & 1] - 64 * n_block) scores[i] = hidden;
    } else {
      if (col >= mask.seqlen_k - 64 * n_block) scores[i] = hidden;
    }
  }
}

// The row's reference score over the thread's 16 columns and then the quad:
// the one whose scaled value is largest, i.e. the maximum for a positive
// scale and the minimum for a negative one, so that no exponent is positive.
template <bool kNegativeScale>
__device__ __forceinline__ float row_reference(const float (&scores)[32], int h, float start) {
  const auto pick = [](float a, float b) { return kNegativeScale ? fminf(a, b) : fmaxf(a, b); };
  float m = start;
#pragma unroll
  for (int g = 0; g < 8; ++g) {
    m = pick(m, scores[4 * g + 2 * h]);
    m = pick(m, scores[4 * g + 2 * h + 1]);
  }
  // The quad's four threads hold the row's 64 columns.
  m = pick(m, __shfl_xor_sync(0xffffffffu, m, 2));
  m = pick(m, __shfl_xor_sync(0xffffffffu, m, 1));
  return m;
}

// row_reference for both rows at once, each row's 16 scores reduced as a
// tree (the same value in any order) and then with the start; `m` holds
// the starting values and receives the references.
template <bool kNegativeScale>
__device__ __forceinline__ void row_references(const float (&scores)[32], float (&m)[2]) {
  const auto pick = [](float a, float b) { return kNegativeScale ? fminf(a, b) : fmaxf(a, b); };
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    float level[8];
#pragma unroll
    for (int g = 0; g < 8; ++g) level[g] = pick(scores[4 * g + 2 * h], scores[4 * g + 2 * h + 1]);
#pragma unroll
    for (int width = 4; width >= 1; width /= 2) {
#pragma unroll
      for (int g = 0; g < width; ++g) level[g] = pick(level[g], level[g + width]);
    }
    m[h] = pick(m[h], level[0]);
  }
#pragma unroll
  for (int h = 0; h < 2; ++h) m[h] = pick(m[h], __shfl_xor_sync(0xffffffffu, m[h], 2));
#pragma unroll
  for (int h = 0; h < 2; ++h) m[h] = pick(m[h], __shfl_xor_sync(0xffffffffu, m[h], 1));
}

// What both forms of a softmax block know before the maxima: the sign of
// the scale, the hidden value, whether the block is masked (its hidden keys
// then set to the hidden value) and whether it is the piece's first block.
struct Softmax_block_start {
  bool negative;
  float hidden;
  bool masked;
  bool first;
};

template <bool Is_causal>
__device__ __forceinline__ Softmax_block_start softmax_block_start(float (&scores)[32], const Online_softmax& s,
                                                                   const Score_mask& mask, int n_block,
                                                                   float scale_log2) {
  Softmax_block_start b;
  b.negative = scale_log2 < 0.0f;
  b.hidden = b.negative ? INFINITY : -INFINITY;
  b.masked = block_is_masked<Is_causal>(s, mask, n_block);
  if (b.masked) mask_scores<Is_causal>(scores, mask, n_block, threadIdx.x % 32, b.hidden);
  b.first = s.mask_countdown == kInitialMaskCountdown<Is_causal>;
  return b;
}

// The end of a block of the online softmax, once the probabilities are in
// place of the scores: hidden keys' probabilities set to 0 once more where
// the scale is 0 (masked blocks only), and the row sums.
template <bool Is_causal>
__device__ __forceinline__ void softmax_row_sums(float (&scores)[32], Online_softmax& s, const Score_mask& mask,
                                                 int n_block, float scale_log2, const float (&rescale)[2], bool first,
                                                 bool masked) {
  if (masked && scale_log2 == 0.0f) mask_scores<Is_causal>(scores, mask, n_block, threadIdx.x % 32, 0.0f);

#pragma unroll
  for (int h = 0; h < 2; ++h) {
    // Ascending column order; the first term folds in the rescaled old sum.
    float l = first ? scores[2 * h] : fmaf(rescale[h], s.row_sum[h], scores[2 * h]);
    l += scores[2 * h + 1];
#pragma unroll
    for (int g = 1; g < 8; ++g) {
      l += scores[4 * g + 2 * h];
      l += scores[4 * g + 2 * h + 1];
    }
    s.row_sum[h] = l;
  }
}

// The second half of a block of the online softmax, once the maxima and
// the factors are known: the probabilities in place of the scores, and the
// row sums.
template <bool Is_causal>
__device__ __forceinline__ void softmax_probabilities(float (&scores)[32], Online_softmax& s, const Score_mask& mask,
                                                      int n_block, float scale_log2, const float (&max_scaled)[2],
                                                      const float (&rescale)[2], bool first, bool masked) {
#pragma unroll
  for (int h = 0; h < 2; ++h) {
#pragma unroll
    for (int g = 0; g < 8; ++g) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        float& x = scores[4 * g + 2 * h + e];
        x = exp2_keep_subnormal(fmaf(x, scale_log2, -max_scaled[h]));
      }
    }
  }
  softmax_row_sums<Is_causal>(scores, s, mask, n_block, scale_log2, rescale, first, masked);
}

// One block of the online softmax: masks (while the block needs it), turns
// the scores into float32 probabilities in place and returns the factor by
// which each row's output accumulator must be scaled before this block's
// value product is added.
//
// With scale L = scale_log2, row_max holds the raw score whose scaled value is
// the row's largest (the maximum for L >= 0, the minimum for L < 0), and a
// hidden key's score is the value no such reference picks: -inf, or +inf for
// L < 0; either way fma(hidden, L, -ms) = -inf and its probability 0. Only
// L = 0 needs more, since inf * 0 is NaN: there the hidden keys'
// probabilities are set to 0 once more after the exponentials, in masked
// blocks only. For L > 0 every operation is the same as without these rules.
template <bool Is_causal>
__device__ __forceinline__ void softmax_block(float (&scores)[32], Online_softmax& s, const Score_mask& mask,
                                              int n_block, float scale_log2, float (&rescale)[2]) {
  const auto [negative, hidden, masked, first] = softmax_block_start<Is_causal>(scores, s, mask, n_block, scale_log2);

  float max_scaled[2];
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    const float start = first ? scores[2 * h] : s.row_max[h];
    const float m_new = negative ? row_reference<true>(scores, h, start) : row_reference<false>(scores, h, start);

    // Nothing has been accumulated while the old reference is still the
    // hidden value (the first block, or every key so far hidden from the
    // row): the factor is 0 rather than exp2((hidden - m_new) * L), which is
    // 0 for L != 0 and NaN for L = 0. Otherwise m_new is finite as well.
    const float m_old = s.row_max[h];
    rescale[h] = first || m_old == hidden ? 0.0f : exp2_keep_subnormal((m_old - m_new) * scale_log2);

    max_scaled[h] = m_new == hidden ? 0.0f : m_new * scale_log2;
    s.row_max[h] = m_new;
  }

  softmax_probabilities<Is_causal>(scores, s, mask, n_block, scale_log2, max_scaled, rescale, first, masked);
}

// The smallest of 32 values by fminf (NaNs passed over), in four running
// minima so that it follows the values as they are computed.
__device__ __forceinline__ float min_of(const float (&v)[32]) {
  float m[4] = {v[0], v[1], v[2], v[3]};
#pragma unroll
  for (int i = 4; i < 32; ++i) m[i % 4] = fminf(m[i % 4], v[i]);
  return fminf(fminf(m[0], m[1]), fminf(m[2], m[3]));
}

// softmax_block with work on the output accumulator put between the maxima
// and the exponentials: `with_factors(rescale)` runs as soon as the factors
// are known, so that its multiplications can issue among the exponentials,
// whose unit bounds that stretch, rather than after them. Each row's maximum
// is reduced as a tree (row_references: the same value as softmax_block's
// chain); every other value is computed by the same operations in the same
// order, so the results are those of softmax_block followed by the same
// work. With kFixupWhereNeeded the exponentials' subnormal fix-up runs only
// for a thread with an argument below -126 (the same bits again).
template <bool Is_causal, bool kFixupWhereNeeded = false, typename With_factors>
__device__ __forceinline__ void softmax_block_with(float (&scores)[32], Online_softmax& s, const Score_mask& mask,
                                                   int n_block, float scale_log2, float (&rescale)[2],
                                                   With_factors&& with_factors) {
  const auto [negative, hidden, masked, first] = softmax_block_start<Is_causal>(scores, s, mask, n_block, scale_log2);

  float m_new[2];
#pragma unroll
  for (int h = 0; h < 2; ++h) m_new[h] = first ? scores[2 * h] : s.row_max[h];
  if (negative) {
    row_references<true>(scores, m_new);
  } else {
    row_references<false>(scores, m_new);
  }

  float max_scaled[2];
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    const float m_old = s.row_max[h];
    const float f = exp2_keep_subnormal((m_old - m_new[h]) * scale_log2);
    rescale[h] = first || m_old == hidden ? 0.0f : f;
    max_scaled[h] = m_new[h] == hidden ? 0.0f : m_new[h] * scale_log2;
    s.row_max[h] = m_new[h];
  }

  if constexpr (!kFixupWhereNeeded) {
    with_factors(rescale);
    softmax_probabilities<Is_causal>(scores, s, mask, n_block, scale_log2, max_scaled, rescale, first, masked);
  } else {
    // The exponentials' arguments, then the exponentials with the subnormal
    // fix-up of exp2_keep_subnormal only where one of the thread's
    // arguments is below -126 (the fix-up changes nothing for the others; a
    // NaN argument, which fminf passes over, takes the instruction either
    // way).
#pragma unroll
    for (int h = 0; h < 2; ++h) {
#pragma unroll
      for (int i = 0; i < 16; ++i) {
        float& x = scores[4 * (i / 2) + 2 * h + i % 2];
        x = fmaf(x, scale_log2, -max_scaled[h]);
      }
    }
    // with_factors on both paths, so that its work issues among each path's
    // exponentials.
    if (min_of(scores) < -126.0f) {
      with_factors(rescale);
#pragma unroll
      for (int i = 0; i < 32; ++i) scores[i] = exp2_keep_subnormal(scores[i]);
    } else {
      with_factors(rescale);
#pragma unroll
      for (int i = 0; i < 32; ++i) scores[i] = arch::ex2_approx_ftz(scores[i]);
    }
    softmax_row_sums<Is_causal>(scores, s, mask, n_block, scale_log2, rescale, first, masked);
  }
}

__device__ __forceinline__ void softmax_count_down(Online_softmax& s) { --s.mask_countdown; }

}  // namespace flash
