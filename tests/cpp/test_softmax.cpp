// The masking and online softmax of the compute warpgroup, block by block on
// the emulated device, against a host model of the rules evaluated in the
// same float32 operations: every probability, every rescale factor and the
// final statistics must agree bit for bit. Reassociating the row sum,
// folding the scale into the maximum before the difference, dropping the
// subnormal-preserving exp2 or a -inf guard all change bits somewhere even
// where the end-to-end tolerances cannot see it.
//
// The log-sum-exp of the epilogue is checked the same way on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "emudev/fastmath.h"
#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/epilogue.h"
#include "vandrel/softmax.h"

namespace {

constexpr int kRows = 64, kCols = 64;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One piece's worth of score tiles, in the order the blocks are processed.
struct SoftmaxRun {
  const float* scores;  // [block][row][column]
  float* probs;         // same shape
  float* rescale;       // [block][thread][2]: the factors of the thread's rows r, r + 8
  float* row_max;       // [thread][2]
  float* row_sum;       // [thread][2]
  int blocks, n_first;
  int seqlen_k, seqlen_q, ngroups, q_tile;
  float scale_log2;
};

// Thread t of the compute warpgroup holds rows r, r + 8 and, per group of 8
// columns, the pair 2 (lane % 4), + 1.
__device__ int frag_row(int t, int i) { return 16 * (t / 32) + (t % 32) / 4 + 8 * ((i >> 1) & 1); }
__device__ int frag_col(int t, int i) { return 8 * (i >> 2) + 2 * (t % 4) + (i & 1); }

template <bool Causal>
__global__ void softmax_blocks_kernel(const SoftmaxRun run) {
  const int t = threadIdx.x;
  flash::Online_softmax state = flash::softmax_init<Causal>();
  const flash::Score_mask mask =
      flash::make_score_mask<Causal>(run.seqlen_k, run.seqlen_q, run.ngroups, run.q_tile * kRows, t);
  for (int b = 0; b < run.blocks; ++b) {
    const size_t tile = size_t(b) * kRows * kCols;
    float s[32];
    for (int i = 0; i < 32; ++i) s[i] = run.scores[tile + frag_row(t, i) * kCols + frag_col(t, i)];
    float f[2];
    flash::softmax_block<Causal>(s, state, mask, run.n_first - b, run.scale_log2, f);
    for (int i = 0; i < 32; ++i) run.probs[tile + frag_row(t, i) * kCols + frag_col(t, i)] = s[i];
    run.rescale[(size_t(b) * 128 + t) * 2] = f[0];
    run.rescale[(size_t(b) * 128 + t) * 2 + 1] = f[1];
    flash::softmax_count_down(state);
  }
  for (int h = 0; h < 2; ++h) {
    run.row_max[2 * t + h] = state.row_max[h];
    run.row_sum[2 * t + h] = state.row_sum[h];
  }
}

struct SoftmaxCase {
  const char* name;
  bool causal;
  int seqlen_k, seqlen_q, ngroups, q_tile;
  int block_begin, block_end;  // processed from block_end - 1 down
  float scale_log2;
  float spread;  // raw scores uniform in [-spread, spread] ...
  float drift;   // ... plus drift per block processed, so the maximum moves
};

// ---- host model -------------------------------------------------------------

float ex2_rule(float x) {
  if (x < -126.0f) {
    const float y = emudev::ex2_approx(x * 0.5f);
    return y * y;
  }
  return emudev::ex2_approx(x);
}

// Absolute index of the last key that tile row `row` may see.
int causal_limit(const SoftmaxCase& c, int row) {
  return c.seqlen_k - 1 - (c.seqlen_q - 1 - (c.q_tile * kRows + row)) / c.ngroups;
}

bool key_hidden(const SoftmaxCase& c, int row, int key) {
  return c.causal ? key > causal_limit(c, row) : key >= c.seqlen_k;
}

struct Expected {
  std::vector<float> probs;    // [block][row][column]
  std::vector<float> rescale;  // [block][row]
  float row_max[kRows];
  float row_sum[kRows][4];  // per quad member, columns 8g + 2c, + 1
};

Expected model(const SoftmaxCase& c, const std::vector<float>& scores) {
  const int blocks = c.block_end - c.block_begin;
  const float L = c.scale_log2;
  Expected e;
  e.probs.resize(scores.size());
  e.rescale.resize(size_t(blocks) * kRows);
  std::fill(std::begin(e.row_max), std::end(e.row_max), 0.0f);
  for (auto& r : e.row_sum) std::fill(std::begin(r), std::end(r), 0.0f);
  const int initial = c.causal ? 2 : 1;
  int countdown = initial;
  for (int b = 0; b < blocks; ++b) {
    const int n = c.block_end - 1 - b;
    // Masked: the countdown blocks, and in the causal variant any further
    // block that still holds a key hidden from a row the tile keeps.
    bool masked = countdown >= 1;
    if (c.causal) {
      for (int row = 0; row < kRows && c.q_tile * kRows + row < c.seqlen_q; ++row) {
        masked = masked || key_hidden(c, row, 64 * n + 63);
      }
    }
    const bool first = countdown == initial;
    for (int row = 0; row < kRows; ++row) {
      float s[kCols];
      for (int x = 0; x < kCols; ++x) {
        s[x] = scores[(size_t(b) * kRows + row) * kCols + x];
        if (masked && key_hidden(c, row, 64 * n + x)) s[x] = kNegInf;
      }
      float m_new = first ? s[0] : e.row_max[row];
      for (int x = 0; x < kCols; ++x) m_new = std::max(m_new, s[x]);
      const float m_old = e.row_max[row];
      float f;
      if (first) {
        f = 0.0f;
      } else if (masked) {
        const float m_cur = m_new == kNegInf ? 0.0f : m_new;
        const float d = m_old - m_cur;
        f = ex2_rule(d * L);
      } else {
        const float d = m_old - m_new;
        f = ex2_rule(d * L);
      }
      e.rescale[size_t(b) * kRows + row] = f;
      const float ms = m_new == kNegInf ? 0.0f : m_new * L;
      float p[kCols];
      for (int x = 0; x < kCols; ++x) {
        p[x] = ex2_rule(std::fmaf(s[x], L, -ms));
        e.probs[(size_t(b) * kRows + row) * kCols + x] = p[x];
      }
      for (int q = 0; q < 4; ++q) {
        float l = 0.0f;
        bool start = true;
        for (int g = 0; g < 8; ++g) {
          for (int k = 0; k < 2; ++k) {
            const float v = p[8 * g + 2 * q + k];
            if (start) {
              l = first ? v : std::fmaf(f, e.row_sum[row][q], v);
              start = false;
            } else {
              l += v;
            }
          }
        }
        e.row_sum[row][q] = l;
      }
      e.row_max[row] = m_new;
    }
    --countdown;
  }
  return e;
}

// ---- comparison ---------------------------------------------------------------

uint32_t bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

std::string describe(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g (0x%08x)", double(v), unsigned(bits(v)));
  return text;
}

::testing::AssertionResult same_float(const char*, const char*, float expected, float got) {
  if (bits(expected) == bits(got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << describe(expected) << ", got " << describe(got);
}

struct SoftmaxParam {
  SoftmaxCase c;
  emudev::Schedule schedule = {};
};

class OnlineSoftmax : public ScheduledKernelTest<SoftmaxParam> {};

TEST_P(OnlineSoftmax, MatchesTheRulesBitForBit) {
  const SoftmaxCase& c = GetParam().c;
  const int blocks = c.block_end - c.block_begin;
  std::mt19937 gen(4242u + unsigned(c.seqlen_k));
  std::uniform_real_distribution<float> value(-c.spread, c.spread);
  std::vector<float> scores(size_t(blocks) * kRows * kCols);
  for (int b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < size_t(kRows) * kCols; ++i) scores[size_t(b) * kRows * kCols + i] = value(gen) + c.drift * b;
  }
  std::vector<float> probs(scores.size()), rescale(size_t(blocks) * 128 * 2), row_max(256), row_sum(256);
  const SoftmaxRun run{scores.data(), probs.data(),  rescale.data(), row_max.data(), row_sum.data(),
                       blocks,        c.block_end - 1, c.seqlen_k,   c.seqlen_q,     c.ngroups,
                       c.q_tile,      c.scale_log2};
  const auto kernel = c.causal ? &softmax_blocks_kernel<true> : &softmax_blocks_kernel<false>;
  ASSERT_EQ(emudev::launch(kernel, emudev::Dim3(1), emudev::Dim3(128), 0, nullptr, run), emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();

  const Expected e = model(c, scores);
  for (int b = 0; b < blocks; ++b) {
    for (int row = 0; row < kRows; ++row) {
      SCOPED_TRACE("block " + std::to_string(c.block_end - 1 - b) + " row " + std::to_string(row));
      for (int x = 0; x < kCols; ++x) {
        const size_t at = (size_t(b) * kRows + row) * kCols + x;
        ASSERT_PRED_FORMAT2(same_float, e.probs[at], probs[at]) << "probability of column " << x;
      }
    }
    for (int t = 0; t < 128; ++t) {
      for (int h = 0; h < 2; ++h) {
        const int row = 16 * (t / 32) + (t % 32) / 4 + 8 * h;
        ASSERT_PRED_FORMAT2(same_float, e.rescale[size_t(b) * kRows + row], rescale[(size_t(b) * 128 + t) * 2 + h])
            << "rescale factor, block " << c.block_end - 1 - b << " row " << row << " thread " << t;
      }
    }
  }
  for (int t = 0; t < 128; ++t) {
    for (int h = 0; h < 2; ++h) {
      const int row = 16 * (t / 32) + (t % 32) / 4 + 8 * h;
      EXPECT_PRED_FORMAT2(same_float, e.row_max[row], row_max[size_t(2 * t + h)]) << "maximum of row " << row;
      EXPECT_PRED_FORMAT2(same_float, e.row_sum[row][t % 4], row_sum[size_t(2 * t + h)])
          << "partial sum of row " << row << " thread " << t;
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<SoftmaxParam>& info) {
  return info.param.c.name + emudev::schedule_suffix(info.param.schedule);
}

const SoftmaxCase kSoftmaxCases[] = {
    // The sequence's partial last block comes first; the maximum rises from
    // block to block, so every later factor is below 1.
    {"partial_last_block", false, 64 * 3 + 17, 16, 16, 0, 0, 4, 0.0601f, 30.0f, 3.0f},
    // A piece cut before the sequence end: its first block masks nothing.
    {"cut_piece", false, 1000, 16, 16, 0, 2, 5, 0.0601f, 30.0f, -2.0f},
    // One key: every other column of every row is -inf.
    {"one_key", false, 1, 16, 16, 0, 0, 1, 0.0601f, 30.0f, 0.0f},
    // Exponents far below -126: subnormal probabilities, and factors of
    // about 2^-136 between blocks.
    {"subnormal_exponents", false, 64 * 3, 16, 16, 0, 0, 3, 8.0f, 20.0f, 17.0f},
    // Two query positions of 16 rows: position 0 misses key 128, the whole
    // first block, so its rows start at -inf with factor 0, and the masked
    // second block brings their first finite maximum.
    {"causal_two_positions", true, 129, 32, 16, 0, 0, 3, 0.0601f, 30.0f, 1.0f},
    // 100 positions: the first rows are hidden from both masked blocks
    // (maximum -inf, factors 0, no NaN) and the third block is still masked.
    {"causal_hidden_two_blocks", true, 150, 100, 1, 0, 0, 3, 0.0601f, 30.0f, 1.0f},
    // The last tile of those 100 rows: rows 36-63 lie past seqlen_q and have
    // a negative numerator in the causal quotient.
    {"causal_last_tile", true, 300, 100, 1, 1, 1, 5, 0.0601f, 30.0f, -1.5f},
};

// The statistics and rescale factors travel between lanes by shuffles: a
// few cases also run with lanes racing ahead of their warp in both
// directions and in a seeded order.
std::vector<SoftmaxParam> softmax_params() {
  std::vector<SoftmaxParam> out;
  for (const SoftmaxCase& c : kSoftmaxCases) out.push_back({c});
  for (const SoftmaxCase* c : {&kSoftmaxCases[0], &kSoftmaxCases[5]}) {
    out.push_back({*c, {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1}});
    out.push_back({*c, {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::Greedy}});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, OnlineSoftmax, ::testing::ValuesIn(softmax_params()), case_name);

// ln(sum) of the epilogue: the base-2 approximation times ln 2 in single
// precision, with subnormal sums scaled by 2^24 first so that they keep a
// finite logarithm of full precision.
TEST(EpilogueLogOfSum, BaseTwoLogarithmTimesLn2) {
  constexpr float kLn2 = 0.693147182f;
  const float sums[] = {1.0f, 3.0f, 64.0f, 1234.5678f, 1e30f, FLT_MIN, std::nextafter(FLT_MIN, 0.0f),
                        1e-39f, 3e-42f, std::numeric_limits<float>::denorm_min()};
  for (float sum : sums) {
    SCOPED_TRACE("sum " + describe(sum));
    const float expected = sum < FLT_MIN ? (emudev::lg2_approx(sum * 16777216.0f) - 24.0f) * kLn2
                                         : emudev::lg2_approx(sum) * kLn2;
    const float got = flash::log_of_sum(sum);
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_PRED_FORMAT2(same_float, expected, got);
    // lg2.approx: 2^-22 absolute near 1 (where the logarithm is near 0),
    // far inside 1e-5 relative elsewhere.
    EXPECT_NEAR(got, std::log(double(sum)), 1e-5 * std::fabs(std::log(double(sum))) + std::ldexp(1.0, -22));
  }
}

}  // namespace
