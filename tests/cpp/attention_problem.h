// A decoding problem for the attention kernels on the emulated device and
// its float64 reference: random queries against a paged cache reached
// through a shuffled block table (unused entries and the rows past each
// sequence end poisoned with NaN), a schedule from the metadata kernel, and
// the check of every final row, partial row and log-sum-exp against
//   out(i) = sum_j softmax(scale * q_i . k_j) v_j,  lse(i) = ln sum_j exp(scale * q_i . k_j)
// over the keys of the piece that the row may see (v_j = first 512 channels
// of k_j). The cache element type KV may differ from the query's T: the
// reference then uses the dequantised cache, stored value * kv_scale.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <cutlass/numeric_types.h>

#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params.h"
#include "tests/cpp/decode_record.h"

namespace attention_test {
constexpr int kD = 576;
constexpr int kDv = 512;
constexpr int kPage = 64;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Written into every output before the launch; finite and exact in both
// element types, so an untouched element compares equal.
constexpr float kSentinel = -7.5f;
// Padding of the output strides: a row written past the valid ones, or past
// its 512 columns, lands in a gap that must keep the sentinel.
constexpr int kRowPad = 64;
constexpr int kColPad = 8;

enum class Dtype { bf16, fp16 };

struct AttnCase {
  const char* name;
  std::vector<int> seqlens_k;
  int seqlen;      // query positions per sequence, before the head-group fold
  int ngroups;     // query heads per key head
  int num_heads_k;
  int num_sm_parts;
  bool causal;
  float softmax_scale;
  // Also run under the schedules that expose missing barriers.
  bool more_schedules = false;
};

template <typename T>
float to_float(T v) {
  return float(v);
}

// A decoding problem in the layouts the operator hands to the kernel. The
// cache holds KV values; the real cache value is kcache * kv_scale.
template <typename T, typename KV = T>
struct Problem {
  int batch, s_f, h_k, parts, num_pages, max_blocks;
  std::vector<int> seqlens_k;
  std::vector<T> q;       // (batch, s_f, h_k, 576), dense
  std::vector<KV> kcache;  // (num_pages, 64, h_k, 576), dense
  double kv_scale = 1.0;
  std::vector<int> block_table;
  std::vector<int> metadata, num_splits;
  // Outputs with padded strides (final) or their fixed dense layout
  // (partial), each followed by a guard tail.
  int64_t o_batch_stride, o_row_stride, o_head_stride;
  std::vector<T> out;
  std::vector<float> lse, lse_accum, out_accum;
  Flash_fwd_mla_params params{};
};

// Query values uniform in (-1, 1); cache values uniform in (-1, 1) times
// kv_range, rounded to KV (NaN where poisoned).
template <typename T, typename KV = T>
Problem<T, KV> make_problem(const AttnCase& c, unsigned seed, float kv_range = 1.0f) {
  Problem<T, KV> p;
  p.batch = int(c.seqlens_k.size());
  p.s_f = c.seqlen * c.ngroups;
  p.h_k = c.num_heads_k;
  p.parts = c.num_sm_parts;
  p.seqlens_k = c.seqlens_k;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const KV kv_nan = KV(std::numeric_limits<float>::quiet_NaN());

  p.q.resize(size_t(p.batch) * p.s_f * p.h_k * kD);
  for (T& v : p.q) v = T(value(gen));

  // Pages in shuffled order, plus one spare page full of NaN (page 0) that
  // every unused block-table entry points at: reading it poisons the
  // results. The cache's last page is a used one, full where a sequence
  // has a full page, so that under the memory check a read past the last
  // row of a page that the kernel does load leaves the allocation.
  p.max_blocks = 1;
  int used_pages = 0;
  for (int s : c.seqlens_k) {
    p.max_blocks = std::max(p.max_blocks, (s + kPage - 1) / kPage + 1);
    used_pages += (s + kPage - 1) / kPage;
  }
  p.num_pages = used_pages + 1;
  const int nan_page = 0;
  std::vector<int> order(static_cast<size_t>(used_pages));
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), gen);
  {
    // Block k of the table order (sequence by sequence) gets page order[k];
    // the last full block (else the last block) gets the last page.
    int last_full = -1, any = -1, k = 0;
    for (int s : c.seqlens_k) {
      for (int n = 0; n * kPage < s; ++n, ++k) {
        any = k;
        if ((n + 1) * kPage <= s) last_full = k;
      }
    }
    const int chosen = last_full >= 0 ? last_full : any;
    if (chosen >= 0) std::iter_swap(order.begin() + chosen, std::max_element(order.begin(), order.end()));
  }
  const size_t page_elems = size_t(kPage) * p.h_k * kD;
  p.kcache.resize(size_t(p.num_pages) * page_elems);
  for (KV& v : p.kcache) v = KV(value(gen) * kv_range);
  std::fill(p.kcache.begin() + ptrdiff_t(nan_page * page_elems),
            p.kcache.begin() + ptrdiff_t((nan_page + 1) * page_elems), kv_nan);
  p.block_table.assign(size_t(p.batch) * p.max_blocks, nan_page);
  int next = 0;
  for (int b = 0; b < p.batch; ++b) {
    const int blocks = (c.seqlens_k[b] + kPage - 1) / kPage;
    for (int n = 0; n < blocks; ++n) p.block_table[size_t(b) * p.max_blocks + n] = order[size_t(next++)];
    // Cache rows past the sequence end hold NaN: they must be cleared in
    // shared memory, not loaded.
    const int tail = c.seqlens_k[b] % kPage;
    if (tail != 0) {
      const int page = p.block_table[size_t(b) * p.max_blocks + blocks - 1];
      KV* first = &p.kcache[page * page_elems + size_t(tail) * p.h_k * kD];
      std::fill(first, p.kcache.data() + (page + 1) * page_elems, kv_nan);
    }
  }

  p.o_head_stride = kDv + kColPad;
  p.o_row_stride = p.h_k * p.o_head_stride;
  p.o_batch_stride = (p.s_f + kRowPad) * p.o_row_stride;
  p.out.assign(size_t(p.batch) * p.o_batch_stride + kRowPad * p.o_row_stride, T(kSentinel));
  const size_t rows = size_t(p.h_k) * p.s_f;
  p.lse.assign(size_t(p.batch) * rows + kRowPad, kSentinel);
  p.lse_accum.assign(size_t(p.batch + p.parts) * rows + kRowPad, kSentinel);
  p.out_accum.assign((size_t(p.batch + p.parts) * rows + kRowPad) * kDv, kSentinel);

  decode_record::make_schedule(p.seqlens_k, p.parts, p.metadata, p.num_splits);
  p.params = decode_record::make_params(
      decode_record::Shape{p.batch, p.s_f, p.h_k, c.ngroups, c.causal, c.softmax_scale, p.max_blocks, p.parts,
                           p.o_batch_stride, p.o_row_stride, p.o_head_stride, p.num_pages},
      decode_record::Buffers{p.seqlens_k.data(), p.q.data(), p.kcache.data(), p.out.data(), p.lse.data(),
                             p.block_table.data(), p.metadata.data(), p.num_splits.data(), p.lse_accum.data(),
                             p.out_accum.data()});
  return p;
}

// One piece of a sequence as the schedule describes it: keys [key_begin,
// key_end) of sequence `batch`, written whole or into slot `slot`.
struct SchedPiece {
  int batch, key_begin, key_end;
  bool whole;
  int slot;
};

// Read from the table's documented meaning: partition i covers sequences
// begin_idx .. end_idx, the first from key begin_seqlen on with split index
// begin_n_split_idx, the last up to key end_seqlen.
std::vector<SchedPiece> pieces_of(const std::vector<int>& metadata, const std::vector<int>& num_splits,
                                  const std::vector<int>& seqlens_k) {
  std::vector<SchedPiece> out;
  const int batch = int(seqlens_k.size());
  for (size_t i = 0; i < metadata.size() / TileSchedulerMetaDataSize; ++i) {
    const int* r = &metadata[i * TileSchedulerMetaDataSize];
    if (r[0] >= batch || r[0] > r[2]) continue;
    for (int b = r[0]; b <= r[2]; ++b) {
      SchedPiece s;
      s.batch = b;
      s.key_begin = b == r[0] ? r[1] : 0;
      s.key_end = b == r[2] ? r[3] : seqlens_k[b];
      s.whole = num_splits[b + 1] - num_splits[b] == 1;
      s.slot = num_splits[b] + (b == r[0] ? r[4] : 0);
      out.push_back(s);
    }
  }
  return out;
}

struct RowReference {
  bool empty;
  double lse;
  double max_abs_v;  // over the row's visible keys
  std::vector<double> out;
  int keys;
  int piece_keys;          // keys of the piece, masked ones included
  double max_score_error;  // bound on |computed - exact| raw score, over the row's visible keys
};

// What the score product may lose on one key, for any MMA unit whose every
// float32 addition errs by at most one ulp of its result (2^-23 relative;
// the emulator's exact mode errs less, its hardware-accuracy model exactly
// that much): inside each instruction the 16 products are added in a tree
// of depth 4, so every level errs by at most 2^-23 times the sum of the
// instruction's |products|; then each of the 35 accumulations errs by at
// most 2^-23 times the accumulator it produces, which is the exact partial
// score up to these errors. The bound is in units of the real cache values
// (kv_scale times the stored ones): a scaled cache's products are the
// stored ones' scaled, errors included.
template <typename T, typename KV>
double score_error_bound(const T* q, const KV* k, double kv_scale) {
  constexpr int kMmaK = 16;
  double abs_products = 0, partial = 0, accumulators = 0;
  for (int s = 0; s < kD / kMmaK; ++s) {
    for (int x = kMmaK * s; x < kMmaK * (s + 1); ++x) {
      const double p = double(to_float(q[x])) * (double(to_float(k[x])) * kv_scale);
      abs_products += std::fabs(p);
      partial += p;
    }
    if (s > 0) accumulators += std::fabs(partial);
  }
  const double u = std::ldexp(1.0, -23);
  return u * (4 * abs_products + accumulators) * (1 + 64 * u);
}

// float64 attention of query row q over the cache rows `keys` (channel 0
// of each; its first kDv channels are the value), into ref: out, lse, the
// largest |value| and the score-error bound over those keys, and their
// count. A row without keys stays empty.
template <typename T, typename KV>
void attend_rows(RowReference& ref, const T* q, const std::vector<const KV*>& keys, float softmax_scale,
                 double kv_scale) {
  std::vector<double> scores;
  for (const KV* k : keys) {
    double s = 0;
    for (int x = 0; x < kD; ++x) s += double(to_float(q[x])) * (double(to_float(k[x])) * kv_scale);
    scores.push_back(double(softmax_scale) * s);
    ref.max_score_error = std::max(ref.max_score_error, score_error_bound(q, k, kv_scale));
  }
  ref.keys = int(scores.size());
  if (scores.empty()) return;
  ref.empty = false;
  const double m = *std::max_element(scores.begin(), scores.end());
  double sum = 0;
  for (double s : scores) sum += std::exp(s - m);
  ref.lse = m + std::log(sum);
  for (size_t j = 0; j < keys.size(); ++j) {
    const double w = std::exp(scores[j] - m) / sum;
    for (int x = 0; x < kDv; ++x) {
      const double v = double(to_float(keys[j][x])) * kv_scale;
      ref.out[size_t(x)] += w * v;
      ref.max_abs_v = std::max(ref.max_abs_v, std::fabs(v));
    }
  }
}

// float64 attention of folded row `row` of (batch, head) over keys
// [k0, k1), restricted to what the row may see.
template <typename T, typename KV>
RowReference reference_row(const Problem<T, KV>& p, const AttnCase& c, int batch, int head, int row, int k0, int k1) {
  RowReference ref{true, 0.0, 0.0, std::vector<double>(kDv, 0.0), 0, k1 - k0, 0.0};
  const int seqlen_k = p.seqlens_k[batch];
  int last_visible = seqlen_k - 1;
  if (c.causal) last_visible = seqlen_k - c.seqlen + row / c.ngroups;  // own position and before
  const T* q = &p.q[((size_t(batch) * p.s_f + row) * p.h_k + head) * kD];
  std::vector<const KV*> keys;
  for (int j = k0; j < std::min(k1, last_visible + 1); ++j) {
    const int page = p.block_table[size_t(batch) * p.max_blocks + j / kPage];
    keys.push_back(&p.kcache[((size_t(page) * kPage + j % kPage) * p.h_k + head) * kD]);
  }
  attend_rows(ref, q, keys, c.softmax_scale, p.kv_scale);
  return ref;
}

// Unit roundoff of the element type (8 and 11 significant bits).
template <typename T>
double unit_roundoff() {
  return std::is_same<T, cutlass::bfloat16_t>::value ? std::ldexp(1.0, -8) : std::ldexp(1.0, -11);
}

// Tolerances, from the rounding the kernel must do and the error bounds of
// the GPU's approximate arithmetic (which the emulator's hardware-accuracy
// mode exercises; its exact mode errs less):
// - every probability is rounded to T before the value product: a relative
//   error of at most u per term, so at most u * max|v| on the weighted sum;
//   a final row is rounded to T once more (another u * max|v|); float32
//   accumulation adds ~1e-6.
// - ex2.approx is within 2 ulp (2^-22 relative) on every probability, and a
//   score error of at most E (score_error_bound) moves a probability by a
//   factor of at most exp(scale * E): the weights p_j / sum carry twice
//   each, on the output up to 2 (2^-22 + scale E) max|v|.
// - the value product adds 16 keys per instruction in a tree of depth 4 and
//   accumulates one instruction per 16 keys of the piece, each addition
//   within 2^-23 relative, and the accumulator is rescaled once per block
//   of 64 keys (2^-24 each): (4 + keys / 16) 2^-23 + (keys / 64) 2^-24,
//   times max|v|, on the normalised row.
// - the log-sum-exp is float32 throughout: each thread sums a quarter of the
//   row's probabilities in sequence (n/4 roundings of 2^-24), lg2.approx has
//   2^-22, ex2.approx another 2^-22 on the sum, the scores move it by at
//   most scale * E, and the final multiply-adds a few roundings of |lse|.
template <typename T>
double output_tolerance(const AttnCase& c, const RowReference& ref, bool final_row) {
  const double u23 = std::ldexp(1.0, -23);
  const double weights = 2 * (std::ldexp(1.0, -22) + double(c.softmax_scale) * ref.max_score_error);
  const double value_product = (4 + (ref.piece_keys + 15) / 16) * u23 + ((ref.piece_keys + 63) / 64) * u23 / 2;
  return (final_row ? 2.0 : 1.0) * unit_roundoff<T>() * ref.max_abs_v + 2e-6 +
         (weights + value_product) * ref.max_abs_v;
}

double lse_tolerance(const AttnCase& c, const RowReference& ref) {
  return (ref.keys / 4.0 + 8.0) * std::ldexp(1.0, -24) + 2 * std::ldexp(1.0, -22) +
         double(c.softmax_scale) * ref.max_score_error + 1e-6 * (1.0 + std::fabs(ref.lse));
}

template <typename T, typename KV>
void check_results(const AttnCase& c, const Problem<T, KV>& p) {
  const std::vector<SchedPiece> pieces = pieces_of(p.metadata, p.num_splits, p.seqlens_k);
  size_t out_written = 0, accum_rows_written = 0;
  std::vector<bool> slot_used(size_t(p.batch + p.parts), false);
  for (const SchedPiece& s : pieces) {
    if (!s.whole) slot_used[size_t(s.slot)] = true;
    for (int head = 0; head < p.h_k; ++head) {
      for (int row = 0; row < p.s_f; ++row) {
        SCOPED_TRACE(std::string(s.whole ? "final" : "partial") + " batch " + std::to_string(s.batch) + " head " +
                     std::to_string(head) + " row " + std::to_string(row) + " keys [" +
                     std::to_string(s.key_begin) + ", " + std::to_string(s.key_end) + ")");
        const RowReference ref = reference_row(p, c, s.batch, head, row, s.key_begin, s.key_end);
        double got_lse;
        std::vector<double> got(kDv);
        if (s.whole) {
          got_lse = p.lse[(size_t(s.batch) * p.h_k + head) * p.s_f + row];
          const T* o = &p.out[size_t(s.batch * p.o_batch_stride + row * p.o_row_stride + head * p.o_head_stride)];
          for (int x = 0; x < kDv; ++x) got[size_t(x)] = to_float(o[x]);
          ++out_written;
        } else {
          const size_t r = (size_t(s.slot) * p.h_k + head) * p.s_f + row;
          got_lse = p.lse_accum[r];
          for (int x = 0; x < kDv; ++x) got[size_t(x)] = p.out_accum[r * kDv + size_t(x)];
          ++accum_rows_written;
        }
        if (ref.empty) {
          // No visible key: a zero row, and a log-sum-exp that gives the
          // row no weight in a merge (partial) or marks it (final).
          EXPECT_EQ(got_lse, s.whole ? kInf : -kInf);
          for (int x = 0; x < kDv; ++x) ASSERT_EQ(got[size_t(x)], 0.0) << "column " << x;
          continue;
        }
        EXPECT_NEAR(got_lse, ref.lse, lse_tolerance(c, ref));
        const double tol = output_tolerance<T>(c, ref, s.whole);
        for (int x = 0; x < kDv; ++x) ASSERT_NEAR(got[size_t(x)], ref.out[size_t(x)], tol) << "column " << x;
      }
    }
  }

  // Everything else keeps the sentinel: padding and rows past seqlen_q,
  // final rows of split sequences (the combine kernel writes them), slots
  // the schedule does not use, and the guard tails.
  size_t sentinels = 0;
  for (const T& v : p.out) sentinels += to_float(v) == kSentinel;
  EXPECT_EQ(sentinels, p.out.size() - out_written * kDv)
      << "final outputs written outside the valid rows";
  size_t lse_sentinels = 0;
  for (float v : p.lse) lse_sentinels += v == kSentinel;
  EXPECT_EQ(lse_sentinels, p.lse.size() - out_written);
  size_t accum_sentinels = 0, lse_accum_sentinels = 0;
  for (float v : p.out_accum) accum_sentinels += v == kSentinel;
  for (float v : p.lse_accum) lse_accum_sentinels += v == kSentinel;
  EXPECT_EQ(accum_sentinels, p.out_accum.size() - accum_rows_written * kDv) << "partial rows outside the pieces";
  EXPECT_EQ(lse_accum_sentinels, p.lse_accum.size() - accum_rows_written);
}

}  // namespace attention_test
