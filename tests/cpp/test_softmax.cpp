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
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "emudev/tests/cute_fragments.h"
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
__device__ int frag_row(int t, int i) { return emudev::testing::cute_accumulator(t, i).row; }
__device__ int frag_col(int t, int i) { return emudev::testing::cute_accumulator(t, i).col; }

// The forms of a softmax block, whose results must be the same bits.
enum Form : int {
  kPlain,         // softmax_block
  kFactorsFirst,  // softmax_block_with: the factors handed to work between the maxima and the exponentials
  kFixupWhereNeeded,  // the same, the exponentials' fix-up only where an argument is below -126
};

template <bool Causal, int kForm = kPlain>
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
    if constexpr (kForm != kPlain) {
      // The factors as handed over, before the exponentials.
      float handed[2] = {NAN, NAN};
      flash::softmax_block_with<Causal, kForm == kFixupWhereNeeded>(
          s, state, mask, run.n_first - b, run.scale_log2, f,
          [&](const float (&g)[2]) { handed[0] = g[0], handed[1] = g[1]; });
      f[0] = handed[0];
      f[1] = handed[1];
    } else {
      flash::softmax_block<Causal>(s, state, mask, run.n_first - b, run.scale_log2, f);
    }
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

using SoftmaxKernel = void (*)(const SoftmaxRun);
SoftmaxKernel kernel_of(bool causal, int form) {
  switch (form) {
    case kFactorsFirst:
      return causal ? &softmax_blocks_kernel<true, kFactorsFirst> : &softmax_blocks_kernel<false, kFactorsFirst>;
    case kFixupWhereNeeded:
      return causal ? &softmax_blocks_kernel<true, kFixupWhereNeeded>
                    : &softmax_blocks_kernel<false, kFixupWhereNeeded>;
    default:
      return causal ? &softmax_blocks_kernel<true> : &softmax_blocks_kernel<false>;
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
  int form = kPlain;
};

// Raw scores of the case's blocks: uniform in [-spread, spread], block b
// shifted by drift * b, from a generator seeded by `seed` and the key length.
std::vector<float> random_scores(const SoftmaxCase& c, unsigned seed) {
  const int blocks = c.block_end - c.block_begin;
  std::mt19937 gen(seed + unsigned(c.seqlen_k));
  std::uniform_real_distribution<float> value(-c.spread, c.spread);
  std::vector<float> scores(size_t(blocks) * kRows * kCols);
  for (int b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < size_t(kRows) * kCols; ++i) scores[size_t(b) * kRows * kCols + i] = value(gen) + c.drift * b;
  }
  return scores;
}

class OnlineSoftmax : public ScheduledKernelTest<SoftmaxParam> {};

TEST_P(OnlineSoftmax, MatchesTheRulesBitForBit) {
  const SoftmaxCase& c = GetParam().c;
  const int blocks = c.block_end - c.block_begin;
  const std::vector<float> scores = random_scores(c, 4242u);
  std::vector<float> probs(scores.size()), rescale(size_t(blocks) * 128 * 2), row_max(256), row_sum(256);
  const SoftmaxRun run{scores.data(), probs.data(),  rescale.data(), row_max.data(), row_sum.data(),
                       blocks,        c.block_end - 1, c.seqlen_k,   c.seqlen_q,     c.ngroups,
                       c.q_tile,      c.scale_log2};
  const auto kernel = kernel_of(c.causal, GetParam().form);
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
  return info.param.c.name + emudev::schedule_suffix(info.param.schedule) +
         (info.param.form == kFactorsFirst ? "_factors_first" : info.param.form == kFixupWhereNeeded ? "_fixup_where_needed" : "");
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
  for (const SoftmaxCase& c : kSoftmaxCases) {
    out.push_back({c});
    out.push_back({c, {}, kFactorsFirst});
    out.push_back({c, {}, kFixupWhereNeeded});
  }
  for (const SoftmaxCase* c : {&kSoftmaxCases[0], &kSoftmaxCases[5]}) {
    out.push_back({*c, {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1}});
    out.push_back({*c, {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::Greedy}});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, OnlineSoftmax, ::testing::ValuesIn(softmax_params()), case_name);

// ---- the flushing exponential behind the code's own fix-up -------------------
//
// exp2_keep_subnormal issues the flushing instruction (ex2.approx.ftz.f32:
// subnormal arguments count as zeros, subnormal results become +0) behind
// its own halving and squaring below -126. These cases show that it gives
// the final results of the non-flushing instruction behind the same fix-up
// (ex2_rule above) for every class of float32 argument.

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

struct ArgClass {
  const char* name;
  float from, to;   // same sign; every stride-th float from `from` towards `to`, `to` included
  uint32_t stride;  // 1: exhaustive
};

// The first argument of the class for which ok(x) is false, if any.
template <typename Ok>
std::optional<float> first_failure(const ArgClass& c, Ok&& ok) {
  uint32_t a = bits(c.from), b = bits(c.to);
  if (a > b) std::swap(a, b);
  for (uint32_t u = a; u < b; u += c.stride) {
    if (!ok(from_bits(u))) return from_bits(u);
  }
  if (!ok(from_bits(b))) return from_bits(b);
  return std::nullopt;
}

constexpr float kFltMax = std::numeric_limits<float>::max();
constexpr float kDenormMin = std::numeric_limits<float>::denorm_min();
const float kLastSubnormal = std::nextafter(FLT_MIN, 0.0f);

const ArgClass kArgClasses[] = {
    {"negative subnormals", -kDenormMin, -kLastSubnormal, 1},
    {"positive subnormals", kDenormMin, kLastSubnormal, 1},
    {"normals from -FLT_MIN to -64", -FLT_MIN, -64.0f, 4099},
    {"normals from -64 to -126", -64.0f, -126.0f, 1},  // -126 is the last
    {"-126 to -252", std::nextafter(-126.0f, -INFINITY), -252.0f, 1},
    {"-252 to -512", std::nextafter(-252.0f, -INFINITY), -512.0f, 1},
    {"-512 to -FLT_MAX", -512.0f, -kFltMax, 4099},
    {"positive normals up to 128", FLT_MIN, 128.0f, 4099},
    {"overflowing", 128.0f, kFltMax, 4099},
};

bool same_result(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

TEST(FlushingExp2BehindTheFixUp, SameResultsAsTheNonFlushingOneForEveryArgumentClass) {
  if (emudev::accuracy_mode() == emudev::AccuracyMode::Hardware)
    GTEST_SKIP() << "exact mode only: with the hardware's 2-ulp error, subnormal arguments and -126 are the two "
                    "classes the bound leaves open (see the model test below)";
  const float specials[] = {INFINITY, -INFINITY, 0.0f, -0.0f, -126.0f, -252.0f, from_bits(0x7fc00000u),
                            from_bits(0xffc00000u), from_bits(0x7f800001u), from_bits(0xffffffffu)};
  for (float x : specials) {
    EXPECT_TRUE(same_result(ex2_rule(x), flash::exp2_keep_subnormal(x)))
        << "x = " << describe(x) << ": " << describe(ex2_rule(x)) << " vs " << describe(flash::exp2_keep_subnormal(x));
  }
  for (const ArgClass& c : kArgClasses) {
    const auto x = first_failure(c, [](float x) { return same_result(ex2_rule(x), flash::exp2_keep_subnormal(x)); });
    EXPECT_FALSE(x) << c.name << ": x = " << describe(*x) << " gives " << describe(flash::exp2_keep_subnormal(*x))
                    << ", not " << describe(ex2_rule(*x));
  }
  // The classes the fix-up exists for keep their subnormal results.
  EXPECT_EQ(flash::exp2_keep_subnormal(-140.0f), std::ldexp(1.0f, -140));
  EXPECT_EQ(flash::exp2_keep_subnormal(-149.0f), kDenormMin);
  EXPECT_EQ(flash::exp2_keep_subnormal(std::nextafter(-126.0f, -INFINITY)),
            emudev::ex2_approx(std::nextafter(-126.0f, -INFINITY)));
}

// A model of the hardware, not a measurement. The emulator rounds 2^x
// correctly; the hardware only promises 2 ulp (special values exact), and
// the flushing form differs from the non-flushing one by the flush of its
// argument and result alone. For one argument each form meets one result of
// the instruction, at the same operand, so moving the correctly rounded
// value by k = -2 .. 2 floats covers every result the bound allows.
float ex2_off_by(float x, int k) {
  const float r = emudev::ex2_approx(x);
  if (std::isnan(x) || std::isinf(x) || x == 0.0f) return r;
  float y = r;
  for (int i = 0; i < std::abs(k); ++i) y = std::nextafter(y, k > 0 ? INFINITY : 0.0f);
  return std::isinf(r) ? r : y;
}

float ex2_ftz_off_by(float x, int k) {
  const float y = ex2_off_by(std::fabs(x) < FLT_MIN ? std::copysign(0.0f, x) : x, k);
  return y < FLT_MIN ? 0.0f : y;
}

// Under that model the two forms agree everywhere except on two classes the
// bound cannot decide: a subnormal argument (2 ulp allow 2^x != 1, the
// flushing form gives exactly 2^0 = 1) and x = -126 (2 ulp allow a result
// just below FLT_MIN, which the flushing form flushes). The sm_90a machine
// code settles both: the non-flushing form compiles to the same MUFU.EX2
// with the compiler's own halving and squaring around it, taken only for
// operands below -126, so for these arguments both forms run the identical
// instruction on the identical operand. A higher threshold for the fix-up
// would not close the gap: at -126 it would replace that instruction by the
// square of 2^-63, which the bound does not tie to the old result either.
TEST(FlushingExp2BehindTheFixUp, HardwareBoundModelLeavesOnlySubnormalsAndMinus126Open) {
  for (int k = -2; k <= 2; ++k) {
    SCOPED_TRACE("results off by " + std::to_string(k) + " floats");
    const auto plain = [k](float a) { return ex2_off_by(a, k); };
    const auto ftz = [k](float a) { return ex2_ftz_off_by(a, k); };
    const auto agree = [&](float x) {
      return same_result(flash::exp2_keep_subnormal_with(x, plain), flash::exp2_keep_subnormal_with(x, ftz));
    };
    const auto decided = [&](float x) { return std::fabs(x) < FLT_MIN || x == -126.0f || agree(x); };
    for (const ArgClass& c : kArgClasses) {
      ArgClass sparse = c;
      sparse.stride = std::max<uint32_t>(c.stride, 97);
      const auto x = first_failure(sparse, decided);
      EXPECT_FALSE(x) << c.name << ": x = " << describe(*x);
    }
    // Every float next to the two thresholds and the overflow.
    for (const ArgClass& c : {ArgClass{"around -126", -125.5f, -126.5f, 1}, ArgClass{"around -252", -251.5f, -252.5f, 1},
                              ArgClass{"around 128", 127.5f, 128.5f, 1}}) {
      const auto x = first_failure(c, decided);
      EXPECT_FALSE(x) << c.name << ": x = " << describe(*x);
    }
    const float at_minus_126 = flash::exp2_keep_subnormal_with(-126.0f, plain);
    EXPECT_EQ(flash::exp2_keep_subnormal_with(-126.0f, ftz), at_minus_126 < FLT_MIN ? 0.0f : at_minus_126);
    EXPECT_EQ(flash::exp2_keep_subnormal_with(kDenormMin, ftz), 1.0f);
    EXPECT_EQ(flash::exp2_keep_subnormal_with(-kDenormMin, ftz), 1.0f);
  }
}

// ---- scales of zero and below ----------------------------------------------------
//
// For these the rules above would give NaN (a hidden key's -inf times 0) or
// positive exponents (the maximum is the wrong reference for a negative
// scale). What is checked instead is the result the piece stands for: the
// weight every key ends with after the later blocks' rescale factors, and the
// epilogue's log-sum-exp, against a float64 softmax of scale * score over the
// keys the row may see.

struct ScaleCase {
  SoftmaxCase c;
  float softmax_scale;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.c.name << ", softmax_scale " << c.softmax_scale; }

class OnlineSoftmaxScale : public ::testing::TestWithParam<ScaleCase> {
 protected:
  void SetUp() override { emudev::reset(); }
  void TearDown() override { emudev::reset(); }
};

TEST_P(OnlineSoftmaxScale, GivesTheSoftmaxOfTheScaledScores) {
  const SoftmaxCase& c = GetParam().c;
  const float scale = GetParam().softmax_scale;
  // As the operator forms it: the product in double, rounded once.
  const float L = static_cast<float>(double(scale) * 1.4426950408889634);
  const int blocks = c.block_end - c.block_begin;
  const std::vector<float> scores = random_scores(c, 777u);
  std::vector<float> probs(scores.size()), rescale(size_t(blocks) * 128 * 2), row_max(256), row_sum(256);
  const SoftmaxRun run{scores.data(), probs.data(),  rescale.data(), row_max.data(), row_sum.data(),
                       blocks,        c.block_end - 1, c.seqlen_k,   c.seqlen_q,     c.ngroups,
                       c.q_tile,      L};
  const auto kernel = c.causal ? &softmax_blocks_kernel<true> : &softmax_blocks_kernel<false>;
  ASSERT_EQ(emudev::launch(kernel, emudev::Dim3(1), emudev::Dim3(128), 0, nullptr, run), emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();

  // The forms with the factors handed over first give the same bits, for
  // negative and zero scales too.
  for (const int form : {kFactorsFirst, kFixupWhereNeeded}) {
    SCOPED_TRACE(form == kFactorsFirst ? "factors first" : "fix-up where needed");
    std::vector<float> probs2(probs.size()), rescale2(rescale.size()), row_max2(256), row_sum2(256);
    SoftmaxRun run2 = run;
    run2.probs = probs2.data(), run2.rescale = rescale2.data(), run2.row_max = row_max2.data();
    run2.row_sum = row_sum2.data();
    const auto kernel2 = kernel_of(c.causal, form);
    ASSERT_EQ(emudev::launch(kernel2, emudev::Dim3(1), emudev::Dim3(128), 0, nullptr, run2), emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    for (const auto& [a, b] : {std::pair{&probs, &probs2}, {&rescale, &rescale2}, {&row_max, &row_max2},
                               {&row_sum, &row_sum2}}) {
      for (size_t i = 0; i < a->size(); ++i) ASSERT_PRED_FORMAT2(same_float, (*a)[i], (*b)[i]) << "element " << i;
    }
  }

  for (int t = 0; t < 128; ++t) {
    for (int h = 0; h < 2; ++h) {
      const int row = 16 * (t / 32) + (t % 32) / 4 + 8 * h;
      if (t % 4 != 0 || c.q_tile * kRows + row >= c.seqlen_q) continue;
      SCOPED_TRACE("row " + std::to_string(row));
      // The row's final sum over the quad, and each key's final weight: its
      // probability times the factors of every block processed after it.
      float sum = 0.0f;
      for (int q = 0; q < 4; ++q) sum += row_sum[size_t(2 * (t + q) + h)];
      std::vector<double> weight, reference;
      double later = 1.0;
      for (int b = blocks - 1; b >= 0; --b) {
        const int n = c.block_end - 1 - b;
        for (int x = 0; x < kCols; ++x) {
          const float p = probs[(size_t(b) * kRows + row) * kCols + x];
          ASSERT_FALSE(std::isnan(p)) << "block " << n << " column " << x;
          if (key_hidden(c, row, 64 * n + x)) {
            ASSERT_EQ(bits(p), bits(0.0f)) << "hidden key, block " << n << " column " << x;
            continue;
          }
          // Beyond rounding: the reference key's exponent is the rounding
          // error of m * L, below |m * L| * FLT_EPSILON / 2.
          const float bound = 1.0f + (4.0f + std::fabs(row_max[size_t(2 * t + h)] * L)) * FLT_EPSILON;
          ASSERT_LE(p, bound) << "no exponent is positive; block " << n << " column " << x;
          if (scale == 0.0f) ASSERT_EQ(p, 1.0f) << "scale 0 weighs every visible key alike";
          weight.push_back(double(p) * later / double(sum));
          reference.push_back(double(scale) * double(scores[(size_t(b) * kRows + row) * kCols + x]));
        }
        const float f = rescale[(size_t(b) * 128 + t) * 2 + h];
        ASSERT_TRUE(std::isfinite(f) && f >= 0.0f && f <= 1.0f) << "factor of block " << n << ": " << f;
        later *= f;
      }
      if (reference.empty()) {
        EXPECT_EQ(sum, 0.0f) << "a row without visible keys sums to 0";
        continue;
      }
      const double top = *std::max_element(reference.begin(), reference.end());
      double total = 0.0;
      for (double r : reference) total += std::exp(r - top);
      for (size_t k = 0; k < reference.size(); ++k) {
        const double want = std::exp(reference[k] - top) / total;
        ASSERT_NEAR(weight[k], want, 1e-5 * want + 1e-9) << "key " << k << " of the visible keys";
      }
      const double lse_want = top + std::log(total);
      const float lse = std::fmaf(row_max[size_t(2 * t + h)], scale, flash::log_of_sum(sum));
      EXPECT_NEAR(lse, lse_want, 1e-5 * std::max(1.0, std::fabs(lse_want))) << "log-sum-exp";
    }
  }
}

std::string scale_case_name(const ::testing::TestParamInfo<ScaleCase>& info) {
  const float v = info.param.softmax_scale;
  std::string scale = v == 0.0f ? "zero" : (v < 0.0f ? "minus_" : "") + std::to_string(int(std::fabs(v) * 1000));
  return std::string(info.param.c.name) + "_scale_" + scale;
}

// The scale replaces the cases' scale_log2; the masks and spreads are those
// of the bit-exact cases above.
const ScaleCase kScaleCases[] = {
    {{"partial_last_block", false, 64 * 3 + 17, 16, 16, 0, 0, 4, 0.0f, 30.0f, 3.0f}, 0.0f},
    {{"partial_last_block", false, 64 * 3 + 17, 16, 16, 0, 0, 4, 0.0f, 30.0f, 3.0f}, -0.0417f},
    {{"one_key", false, 1, 16, 16, 0, 0, 1, 0.0f, 30.0f, 0.0f}, 0.0f},
    {{"one_key", false, 1, 16, 16, 0, 0, 1, 0.0f, 30.0f, 0.0f}, -0.0417f},
    // A negative scale wide enough that the raw maximum as the reference
    // would overflow every exponential: (max - min) * |scale| * log2(e) is
    // far above 128.
    {{"wide_spread", false, 64 * 3, 16, 16, 0, 0, 3, 0.0f, 20.0f, 17.0f}, -5.5f},
    {{"causal_two_positions", true, 129, 32, 16, 0, 0, 3, 0.0f, 30.0f, 1.0f}, 0.0f},
    {{"causal_two_positions", true, 129, 32, 16, 0, 0, 3, 0.0f, 30.0f, 1.0f}, -0.0417f},
    // Rows hidden in both masked blocks reach the unmasked third block with
    // nothing accumulated.
    {{"causal_hidden_two_blocks", true, 150, 100, 1, 0, 0, 3, 0.0f, 30.0f, 1.0f}, 0.0f},
    {{"causal_hidden_two_blocks", true, 150, 100, 1, 0, 0, 3, 0.0f, 30.0f, 1.0f}, -0.0417f},
    // A positive scale through the same check, for comparison.
    {{"causal_hidden_two_blocks", true, 150, 100, 1, 0, 0, 3, 0.0f, 30.0f, 1.0f}, 0.0417f},
};

INSTANTIATE_TEST_SUITE_P(Cases, OnlineSoftmaxScale, ::testing::ValuesIn(kScaleCases), scale_case_name);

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
