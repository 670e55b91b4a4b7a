// Warpgroup MMA against a float64 reference, in the shapes and chains the
// attention kernel uses (36-step score product, 4-step value product), and
// the misuse the emulator must turn into failures or visibly wrong results.
#include <gtest/gtest.h>

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "cute_fragments.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emudev/async_copy.h"
#include "emudev/detail/context.h"
#include "emudev/wgmma.h"
#include "emudev/shared_memory.h"
#include "emudev/sync.h"
#include "emudev/runtime.h"
#include "run_block.h"

namespace {
using emudev::testing::run_block;
using emudev::testing::dynamic_smem;
using emudev::testing::smem_address;
}  // namespace

namespace {

using emudev::MmaElem;
using emudev::MmaMajor;

constexpr int kCh = 576;
constexpr std::size_t kTileBytes = 64 * kCh * 2;
constexpr std::uint32_t kSw128 = 1;

using emudev::testing::tid;

std::uint16_t to_bits(MmaElem e, float v) {
  std::uint16_t b;
  if (e == MmaElem::bf16) {
    const cutlass::bfloat16_t x(v);
    std::memcpy(&b, &x, 2);
  } else {
    const cutlass::half_t x(v);
    std::memcpy(&b, &x, 2);
  }
  return b;
}

float rounded(MmaElem e, float v) {
  return e == MmaElem::bf16 ? float(cutlass::bfloat16_t(v)) : float(cutlass::half_t(v));
}

std::uint64_t make_desc(std::uint32_t start, std::uint32_t lbo, std::uint32_t sbo, std::uint32_t swizzle) {
  return std::uint64_t{(start & 0x3ffffu) >> 4} | (std::uint64_t{lbo >> 4} << 16) | (std::uint64_t{sbo >> 4} << 32) |
         (std::uint64_t{swizzle} << 62);
}

// Deterministic values in [-1, 1), already rounded to the element type.
std::vector<float> random_matrix(MmaElem e, int rows, int cols, std::uint32_t seed) {
  std::vector<float> m(static_cast<std::size_t>(rows) * cols);
  std::uint32_t x = seed * 2654435761u + 1;
  for (float& v : m) {
    x = x * 1664525u + 1013904223u;
    v = rounded(e, static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  return m;
}

// The attention kernel's 64 x 576 tile: 64-channel slabs of 8192 bytes,
// 128-byte rows, chunk k of row r at chunk position k ^ (r % 8).
void store_tile(std::byte* dst, MmaElem e, const std::vector<float>& m) {
  for (int r = 0; r < 64; ++r)
    for (int ch = 0; ch < kCh; ++ch) {
      const std::uint16_t b = to_bits(e, m[static_cast<std::size_t>(r) * kCh + ch]);
      std::memcpy(dst + 8192 * (ch / 64) + 128 * r + 16 * (((ch % 64) / 8) ^ (r % 8)) + 2 * (ch % 8), &b, 2);
    }
}

// Row and column of accumulator register i of warpgroup thread t.
int acc_row(int t, int i) { return emudev::testing::cute_accumulator(t, i).row; }
int acc_col(int t, int i) { return emudev::testing::cute_accumulator(t, i).col; }

struct Expect {
  double value;
  double tol;  // float accumulation over the chain, relative to sum |a*b|
};

// Reference of (64 x K) * (K x N) where b(k, n) is given by a functor.
template <class A, class B>
std::vector<Expect> reference(int n_cols, int k_depth, A a, B b, const std::vector<float>* c = nullptr) {
  std::vector<Expect> out(static_cast<std::size_t>(64) * n_cols);
  for (int m = 0; m < 64; ++m)
    for (int n = 0; n < n_cols; ++n) {
      double s = c ? (*c)[static_cast<std::size_t>(m) * n_cols + n] : 0.0, mag = std::fabs(s);
      for (int k = 0; k < k_depth; ++k) {
        s += double(a(m, k)) * double(b(k, n));
        mag += std::fabs(double(a(m, k)) * double(b(k, n)));
      }
      out[static_cast<std::size_t>(m) * n_cols + n] = Expect{s, (k_depth / 16 + 1) * mag * 0x1p-23 + 1e-30};
    }
  return out;
}

// Counts accumulators (per thread of one warpgroup) off the reference.
int mismatches(const std::vector<std::vector<float>>& got, const std::vector<Expect>& want, int n_cols,
               std::string* first = nullptr) {
  int bad = 0;
  for (int t = 0; t < 128; ++t)
    for (int i = 0; i < n_cols / 2; ++i) {
      const Expect& e = want[static_cast<std::size_t>(acc_row(t, i)) * n_cols + acc_col(t, i)];
      const float g = got[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
      if (!(std::fabs(double(g) - e.value) <= e.tol)) {
        if (bad++ == 0 && first)
          *first = "thread " + std::to_string(t) + " reg " + std::to_string(i) + ": " + std::to_string(g) +
                   " vs " + std::to_string(e.value);
      }
    }
  return bad;
}

// ---- score product: S = Q * K^T over 576 channels, 36 chained SS MMAs -----

struct ScoreCase {
  MmaElem elem;
  bool accumulate_first;  // scale-d of the first MMA: onto preset values vs overwrite
};

class ScoreProduct : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreProduct, MatchesReference) {
  const ScoreCase c = GetParam();
  const auto q = random_matrix(c.elem, 64, kCh, 1), k = random_matrix(c.elem, 64, kCh, 2);
  const auto preset = random_matrix(c.elem, 64, 64, 3);
  std::vector<std::vector<float>> acc(128, std::vector<float>(32));
  const std::string failure = run_block(128, 2 * kTileBytes, [&] {
    std::byte* sq = dynamic_smem();
    std::byte* sk = sq + kTileBytes;
    // One thread fills both tiles and publishes them to the MMA unit before
    // it issues anything; no product is formed before every thread has
    // issued, so no barrier is needed here.
    if (tid() == 0) {
      store_tile(sq, c.elem, q);
      store_tile(sk, c.elem, k);
      emudev::fence_proxy_async();
    }
    const int t = tid();
    float d[32];
    for (int i = 0; i < 32; ++i)
      d[i] = c.accumulate_first ? preset[static_cast<std::size_t>(acc_row(t, i)) * 64 + acc_col(t, i)] : NAN;
    const std::uint64_t dq = make_desc(smem_address(sq), 16, 1024, kSw128);
    const std::uint64_t dk = make_desc(smem_address(sk), 16, 1024, kSw128);
    emudev::wgmma_fence();
    for (int s = 0; s < 36; ++s) {
      const std::uint64_t step = (s / 4) * (8192 >> 4) + (s % 4) * 2;
      emudev::wgmma_m64n64k16_ss(c.elem, dq + step, dk + step, d, s > 0 || c.accumulate_first, MmaMajor::K,
                                 MmaMajor::K);
    }
    emudev::wgmma_commit_group();
    emudev::wgmma_wait_group(0);
    std::copy(d, d + 32, acc[static_cast<std::size_t>(t)].begin());
  });
  ASSERT_EQ(failure, "");
  const auto want = reference(
      64, kCh, [&](int m, int kk) { return q[static_cast<std::size_t>(m) * kCh + kk]; },
      [&](int kk, int n) { return k[static_cast<std::size_t>(n) * kCh + kk]; },
      c.accumulate_first ? &preset : nullptr);
  std::string first;
  EXPECT_EQ(mismatches(acc, want, 64, &first), 0) << first;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScoreProduct,
                         ::testing::Values(ScoreCase{MmaElem::bf16, false}, ScoreCase{MmaElem::f16, false},
                                           ScoreCase{MmaElem::bf16, true}, ScoreCase{MmaElem::f16, true}),
                         [](const ::testing::TestParamInfo<ScoreCase>& info) {
                           return std::string(info.param.elem == MmaElem::bf16 ? "bf16" : "f16") +
                                  (info.param.accumulate_first ? "_onto_preset" : "_overwrite");
                         });

// ---- value product: O_w += P * V_w, 4 chained RS MMAs per warpgroup -------

// P comes from a 64 x 64 accumulator fragment (as the score product leaves
// it), converted and packed pairwise: for keys 16s .. 16s+15 the A registers
// are the fragment's registers 8s .. 8s+7, two per 32-bit register.
std::array<std::uint32_t, 4> pack_step(MmaElem e, const float* frag, int s) {
  std::array<std::uint32_t, 4> a{};
  for (int j = 0; j < 4; ++j)
    a[static_cast<std::size_t>(j)] = std::uint32_t{to_bits(e, frag[8 * s + 2 * j])} |
                                     (std::uint32_t{to_bits(e, frag[8 * s + 2 * j + 1])} << 16);
  return a;
}

struct ValueCase {
  const char* name;
  MmaElem elem;
  std::uint32_t lbo, sbo, swizzle;  // of the V descriptor
  bool correct;                     // the kernel's descriptor, or a wrong one
};

class ValueProduct : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueProduct, BothWarpgroupsAgainstReference) {
  const ValueCase c = GetParam();
  const auto p = random_matrix(c.elem, 64, 64, 4), v = random_matrix(c.elem, 64, kCh, 5);
  const auto o0 = random_matrix(c.elem, 64, 512, 6);
  std::vector<std::vector<float>> acc(256, std::vector<float>(128));
  // Room behind the tile, so that wrong strides read wrong data rather than
  // leaving shared memory.
  const std::string failure = run_block(256, 2 * kTileBytes, [&] {
    std::byte* sv = dynamic_smem();
    if (tid() == 0) {
      store_tile(sv, c.elem, v);
      emudev::fence_proxy_async();
    }
    const int t = tid() % 128, w = tid() / 128;
    float frag[32], d[128];
    for (int i = 0; i < 32; ++i) frag[i] = p[static_cast<std::size_t>(acc_row(t, i)) * 64 + acc_col(t, i)];
    for (int i = 0; i < 128; ++i)
      d[i] = o0[static_cast<std::size_t>(acc_row(t, i)) * 512 + 256 * w + acc_col(t, i)];
    std::array<std::array<std::uint32_t, 4>, 4> a;
    for (int s = 0; s < 4; ++s) a[static_cast<std::size_t>(s)] = pack_step(c.elem, frag, s);
    // Channels 256w.. are slabs 4w..4w+3; keys 16s.. start 2048 s bytes in.
    const std::uint64_t dv = make_desc(smem_address(sv) + 4 * 8192 * w, c.lbo, c.sbo, c.swizzle);
    emudev::wgmma_fence();
    for (int s = 0; s < 4; ++s)
      emudev::wgmma_m64n256k16_rs(c.elem, a[static_cast<std::size_t>(s)].data(), dv + (2048 * s >> 4), d, true,
                                  MmaMajor::MN);
    emudev::wgmma_commit_group();
    emudev::wgmma_wait_group(0);
    std::copy(d, d + 128, acc[static_cast<std::size_t>(tid())].begin());
  });
  ASSERT_EQ(failure, "");
  for (int w = 0; w < 2; ++w) {
    std::vector<float> c0(64 * 256);
    for (int m = 0; m < 64; ++m)
      for (int n = 0; n < 256; ++n)
        c0[static_cast<std::size_t>(m) * 256 + n] = o0[static_cast<std::size_t>(m) * 512 + 256 * w + n];
    const auto want = reference(
        256, 64, [&](int m, int kk) { return p[static_cast<std::size_t>(m) * 64 + kk]; },
        [&](int kk, int n) { return v[static_cast<std::size_t>(kk) * kCh + 256 * w + n]; }, &c0);
    std::vector<std::vector<float>> mine(acc.begin() + 128 * w, acc.begin() + 128 * (w + 1));
    std::string first;
    const int bad = mismatches(mine, want, 256, &first);
    if (c.correct) {
      EXPECT_EQ(bad, 0) << "warpgroup " << w << ": " << first;
    } else {
      EXPECT_GT(bad, 0) << "warpgroup " << w << ": a wrong descriptor went unnoticed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ValueProduct,
                         ::testing::Values(ValueCase{"bf16", MmaElem::bf16, 8192, 1024, kSw128, true},
                                           ValueCase{"f16", MmaElem::f16, 8192, 1024, kSw128, true},
                                           ValueCase{"swizzle64", MmaElem::bf16, 8192, 1024, 2, false},
                                           ValueCase{"noswizzle", MmaElem::bf16, 8192, 1024, 0, false},
                                           ValueCase{"lbo1024", MmaElem::bf16, 1024, 1024, kSw128, false},
                                           ValueCase{"sbo2048", MmaElem::bf16, 8192, 2048, kSw128, false}),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// A K-major descriptor with the wrong swizzle or row-group stride reads the
// wrong elements: the score product of a single slice is off.
struct BadScoreDesc {
  const char* name;
  std::uint32_t sbo, swizzle;
};
class ScoreDescriptorFault : public ::testing::TestWithParam<BadScoreDesc> {};

TEST_P(ScoreDescriptorFault, GivesAWrongProduct) {
  const BadScoreDesc c = GetParam();
  const auto q = random_matrix(MmaElem::bf16, 64, kCh, 7);
  std::vector<std::vector<float>> acc(128, std::vector<float>(32));
  const std::string failure = run_block(128, kTileBytes, [&] {
    std::byte* sq = dynamic_smem();
    if (tid() == 0) {
      store_tile(sq, MmaElem::bf16, q);
      emudev::fence_proxy_async();
    }
    float d[32];
    const std::uint64_t good = make_desc(smem_address(sq), 16, 1024, kSw128);
    const std::uint64_t bad = make_desc(smem_address(sq), 16, c.sbo, c.swizzle);
    emudev::wgmma_fence();
    emudev::wgmma_m64n64k16_ss(MmaElem::bf16, good, bad, d, false, MmaMajor::K, MmaMajor::K);
    emudev::wgmma_commit_group();
    emudev::wgmma_wait_group(0);
    std::copy(d, d + 32, acc[static_cast<std::size_t>(tid())].begin());
  });
  ASSERT_EQ(failure, "");
  const auto want = reference(
      64, 16, [&](int m, int kk) { return q[static_cast<std::size_t>(m) * kCh + kk]; },
      [&](int kk, int n) { return q[static_cast<std::size_t>(n) * kCh + kk]; });
  EXPECT_GT(mismatches(acc, want, 64), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScoreDescriptorFault,
                         ::testing::Values(BadScoreDesc{"no swizzle", 1024, 0}, BadScoreDesc{"32 B swizzle", 1024, 3},
                                           BadScoreDesc{"SBO 2048", 2048, kSw128},
                                           BadScoreDesc{"SBO 128", 128, kSw128}),
                         [](const ::testing::TestParamInfo<BadScoreDesc>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// ---- accuracy modes -----------------------------------------------------

// Products 1 and fifteen times 2^-24 (exact in bf16 and in float32): the
// exact mode rounds their sum 1 + 7.5 * 2^-23 once, to 1 + 8 * 2^-23; the
// hardware-accuracy model adds them as a pairwise tree in float32 toward
// zero, which loses the first 2^-24 and ends at 1 + 7 * 2^-23, below the
// exact sum and within four roundings of it.
TEST(WgmmaAccuracy, HardwareModelRoundsOtherwiseThanTheExactMode) {
  std::vector<float> q(64 * kCh, 0.0f), k(64 * kCh, 0.0f);
  for (int r = 0; r < 64; ++r) {
    q[static_cast<std::size_t>(r) * kCh] = 1.0f;
    for (int ch = 1; ch < 16; ++ch) q[static_cast<std::size_t>(r) * kCh + ch] = std::ldexp(1.0f, -24);
    for (int ch = 0; ch < 16; ++ch) k[static_cast<std::size_t>(r) * kCh + ch] = 1.0f;
  }
  const emudev::AccuracyMode saved = emudev::accuracy_mode();
  float got[2] = {};
  for (int hardware = 0; hardware < 2; ++hardware) {
    emudev::set_accuracy_mode(hardware ? emudev::AccuracyMode::Hardware : emudev::AccuracyMode::Exact);
    std::vector<float> d0(128);
    const std::string failure = run_block(128, 2 * kTileBytes, [&] {
      std::byte* sq = dynamic_smem();
      if (tid() == 0) {
        store_tile(sq, MmaElem::bf16, q);
        store_tile(sq + kTileBytes, MmaElem::bf16, k);
        emudev::fence_proxy_async();
      }
      float d[32];
      const std::uint64_t dq = make_desc(smem_address(sq), 16, 1024, kSw128);
      const std::uint64_t dk = make_desc(smem_address(sq + kTileBytes), 16, 1024, kSw128);
      emudev::wgmma_fence();
      emudev::wgmma_m64n64k16_ss(MmaElem::bf16, dq, dk, d, false, MmaMajor::K, MmaMajor::K);
      emudev::wgmma_commit_group();
      emudev::wgmma_wait_group(0);
      d0[static_cast<std::size_t>(tid())] = d[0];
    });
    ASSERT_EQ(failure, "");
    for (float v : d0) ASSERT_EQ(v, d0[0]);
    got[hardware] = d0[0];
  }
  emudev::set_accuracy_mode(saved);
  const double exact = 1.0 + 15 * std::ldexp(1.0, -24);
  EXPECT_EQ(got[0], 1.0f + 8 * std::ldexp(1.0f, -23));
  EXPECT_EQ(got[1], 1.0f + 7 * std::ldexp(1.0f, -23));
  EXPECT_LT(got[1], exact);
  EXPECT_GE(got[1], exact - 4 * std::ldexp(1.0, -23) * (1.0 + 15 * std::ldexp(1.0, -24)));
}

// ---- completion and ordering -------------------------------------------

TEST(WgmmaCompletion, AccumulatorsChangeOnlyAtTheCoveringWait) {
  const auto q = random_matrix(MmaElem::bf16, 64, kCh, 8);
  int early_changed = 0, first_group_missing = 0, second_group_early = 0, final_wrong = 0;
  const std::string failure = run_block(128, kTileBytes, [&] {
    std::byte* sq = dynamic_smem();
    if (tid() == 0) {
      store_tile(sq, MmaElem::bf16, q);
      emudev::fence_proxy_async();
    }
    const std::uint64_t dq = make_desc(smem_address(sq), 16, 1024, kSw128);
    float d1[32], d2[32];
    for (int i = 0; i < 32; ++i) d1[i] = d2[i] = -7.0f;
    emudev::wgmma_fence();
    emudev::wgmma_m64n64k16_ss(MmaElem::bf16, dq, dq, d1, false, MmaMajor::K, MmaMajor::K);
    emudev::wgmma_commit_group();
    emudev::wgmma_m64n64k16_ss(MmaElem::bf16, dq + 2, dq + 2, d2, false, MmaMajor::K, MmaMajor::K);
    emudev::wgmma_commit_group();
    for (float x : d1) early_changed += x != -7.0f;
    emudev::wgmma_wait_group(1);  // the first group only
    for (float x : d1) first_group_missing += x == -7.0f;
    for (float x : d2) second_group_early += x != -7.0f;
    emudev::wgmma_wait_group(0);
    const int t = tid();
    for (int i = 0; i < 32; ++i) {
      double s = 0;
      for (int kk = 16; kk < 32; ++kk)
        s += double(q[static_cast<std::size_t>(acc_row(t, i)) * kCh + kk]) *
             q[static_cast<std::size_t>(acc_col(t, i)) * kCh + kk];
      final_wrong += std::fabs(d2[i] - s) > 1e-5;
    }
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(early_changed, 0);
  EXPECT_EQ(first_group_missing, 0);
  EXPECT_EQ(second_group_early, 0);
  EXPECT_EQ(final_wrong, 0);
}

// An asynchronous copy onto bytes that an MMA still in flight for the
// copying thread reads races with the MMA: the hardware may read the operand
// at any time until the thread's covering wait. Two groups read the query
// tile's channels 0-15 and 16-31; each thread copies one 16-byte chunk of
// its row tid / 2 (logical chunk `chunk`, channels 8 chunk .. + 7) after
// waiting to `depth`.
struct InFlightCase {
  const char* name;
  int depth;  // wgmma_wait_group before the copy; -1: none
  int chunk;
  bool reported;
};
class WgmmaInFlight : public ::testing::TestWithParam<InFlightCase> {};

TEST_P(WgmmaInFlight, CopiesOntoOperandsWaitForTheirGroup) {
  const InFlightCase& c = GetParam();
  const std::string failure = run_block(128, kTileBytes, [&] {
    alignas(16) static const std::byte zeros[16] = {};
    std::byte* sq = dynamic_smem();
    const std::uint64_t dq = make_desc(smem_address(sq), 16, 1024, kSw128);
    float d1[32], d2[32];
    emudev::wgmma_fence();
    emudev::wgmma_m64n64k16_ss(MmaElem::bf16, dq, dq, d1, false, MmaMajor::K, MmaMajor::K);
    emudev::wgmma_commit_group();
    emudev::wgmma_m64n64k16_ss(MmaElem::bf16, dq + 2, dq + 2, d2, false, MmaMajor::K, MmaMajor::K);
    emudev::wgmma_commit_group();
    if (c.depth >= 0) emudev::wgmma_wait_group(c.depth);
    const int row = tid() / 2;
    emudev::cp_async_16(sq + row * 128 + 16 * (c.chunk ^ (row % 8)), zeros);
    emudev::wgmma_wait_group(0);
    emudev::cp_async_wait_all();
  });
  if (c.reported) {
    EXPECT_NE(failure.find("the copy may land before the MMA has read it"), std::string::npos) << failure;
  } else {
    EXPECT_EQ(failure, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WgmmaInFlight,
    ::testing::Values(InFlightCase{"before_any_wait", -1, 0, true},
                      InFlightCase{"first_group_waited_its_bytes", 1, 1, false},
                      InFlightCase{"first_group_waited_second_groups_bytes", 1, 2, true},
                      InFlightCase{"bytes_no_mma_reads", -1, 4, false},
                      InFlightCase{"all_waited", 0, 3, false}),
    [](const ::testing::TestParamInfo<InFlightCase>& info) { return std::string(info.param.name); });

// Misuse that must end the launch with a message naming the problem.
struct Misuse {
  const char* name;
  const char* message;  // substring of the failure
  std::function<void(std::uint64_t desc, float* d)> body;
};

class WgmmaMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(WgmmaMisuse, IsReported) {
  const Misuse& c = GetParam();
  const std::string failure = run_block(128, kTileBytes, [&] {
    float d[32] = {};
    c.body(make_desc(smem_address(dynamic_smem()), 16, 1024, kSw128), d);
  });
  EXPECT_NE(failure.find(c.message), std::string::npos) << c.name << ": " << failure;
}

void mma(std::uint64_t a, std::uint64_t b, float* d) {
  emudev::wgmma_m64n64k16_ss(MmaElem::bf16, a, b, d, false, MmaMajor::K, MmaMajor::K);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WgmmaMisuse,
    ::testing::Values(
        Misuse{"no fence at all", "without a wgmma_fence",
               [](std::uint64_t desc, float* d) {
                 mma(desc, desc, d);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
               }},
        Misuse{"no fence after a wait", "without a wgmma_fence",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 mma(desc, desc, d);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
                 mma(desc, desc, d);
               }},
        Misuse{"one warp's descriptor differs", "descriptor B",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 mma(desc, tid() / 32 == 2 ? desc + 2 : desc, d);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
               }},
        Misuse{"scale-d differs", "scale-d",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 emudev::wgmma_m64n64k16_ss(MmaElem::bf16, desc, desc, d, tid() == 77, MmaMajor::K, MmaMajor::K);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
               }},
        Misuse{"operand beyond shared memory", "outside the block's",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 mma(desc, desc + (kTileBytes >> 4), d);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
               }},
        Misuse{"operand in the reserved bytes", "outside the block's",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 mma(desc, desc - (1024 >> 4), d);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
               }},
        Misuse{"base offset set", "base offset",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 mma(desc | (std::uint64_t{1} << 49), desc | (std::uint64_t{1} << 49), d);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
               }},
        Misuse{"exit before the covering wait", "exits with 1 warpgroup MMAs it never waited for (0 not committed",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 mma(desc, desc, d);
                 emudev::wgmma_commit_group();
               }},
        Misuse{"exit with an uncommitted MMA", "(1 not committed, 1 in committed groups)",
               [](std::uint64_t desc, float* d) {
                 emudev::wgmma_fence();
                 mma(desc, desc, d);
                 emudev::wgmma_commit_group();
                 mma(desc, desc, d);
               }},
        Misuse{"tile written by copies without a proxy fence", "fence_proxy_async",
               [](std::uint64_t desc, float* d) {
                 alignas(16) static const std::byte zeros[16] = {};
                 // Rows 0..15 of the operand, one 16-byte chunk per thread.
                 emudev::cp_async_16(dynamic_smem() + 16 * tid(), zeros);
                 emudev::cp_async_wait_all();
                 emudev::wgmma_fence();
                 mma(desc, desc, d);
                 emudev::wgmma_commit_group();
                 emudev::wgmma_wait_group(0);
               }}),
    [](const ::testing::TestParamInfo<Misuse>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The kernel's arrangement: one warpgroup copies a tile and waits, a
// barrier publishes it, the other warpgroup multiplies. Every chunk a copy
// wrote needs a proxy fence by the thread that issued the copy; a fence by
// the reader, or by only some of the copying threads, leaves chunks
// unpublished. Ordinary stores are published by the next fence of any
// thread, and a store after the latest fence is reported too.
enum class Fencing { copiers, half_of_the_copiers, reader, nobody, store_after_fence, store_unfenced };

struct FenceCase {
  const char* name;
  Fencing fencing;
  const char* failure;  // expected in the report, "" for none
};
class WgmmaProxyFence : public ::testing::TestWithParam<FenceCase> {};

TEST_P(WgmmaProxyFence, OperandsNeedTheirWritersFenceBeforeTheMma) {
  const FenceCase c = GetParam();
  const auto q = random_matrix(MmaElem::f16, 64, kCh, 9);
  std::vector<std::byte> image(kTileBytes);
  store_tile(image.data(), MmaElem::f16, q);
  std::vector<std::vector<float>> acc(128, std::vector<float>(32));
  const std::string failure = run_block(256, kTileBytes, [&] {
    std::byte* sq = dynamic_smem();
    const int t = tid();
    if (t >= 128) {
      // Slab 0 only (channels 0..63): four 16-byte chunks per thread, by
      // copies or by ordinary stores of the same bytes.
      const bool copy = c.fencing != Fencing::store_after_fence && c.fencing != Fencing::store_unfenced;
      if (c.fencing == Fencing::store_after_fence) emudev::fence_proxy_async();
      for (int ch = t - 128; ch < 512; ch += 128) {
        if (copy) {
          emudev::cp_async_16(sq + 16 * ch, image.data() + 16 * ch);
        } else {
          std::memcpy(sq + 16 * ch, image.data() + 16 * ch, 16);
        }
      }
      if (copy) emudev::cp_async_wait_all();
      if (c.fencing == Fencing::copiers || (c.fencing == Fencing::half_of_the_copiers && t < 192))
        emudev::fence_proxy_async();
    }
    emudev::bar_sync(0, 256);
    if (t >= 128) return;
    if (c.fencing == Fencing::reader) emudev::fence_proxy_async();
    float d[32];
    const std::uint64_t dq = make_desc(smem_address(sq), 16, 1024, kSw128);
    emudev::wgmma_fence();
    for (int s = 0; s < 4; ++s)
      emudev::wgmma_m64n64k16_ss(MmaElem::f16, dq + 2 * s, dq + 2 * s, d, s > 0, MmaMajor::K, MmaMajor::K);
    emudev::wgmma_commit_group();
    emudev::wgmma_wait_group(0);
    std::copy(d, d + 32, acc[static_cast<std::size_t>(t)].begin());
  });
  if (*c.failure) {
    EXPECT_NE(failure.find("is not visible to the MMA unit"), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    return;
  }
  ASSERT_EQ(failure, "");
  const auto want = reference(
      64, 64, [&](int m, int kk) { return q[static_cast<std::size_t>(m) * kCh + kk]; },
      [&](int kk, int n) { return q[static_cast<std::size_t>(n) * kCh + kk]; });
  std::string first;
  EXPECT_EQ(mismatches(acc, want, 64, &first), 0) << first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WgmmaProxyFence,
    ::testing::Values(
        FenceCase{"copiers_fence", Fencing::copiers, ""},
        // Threads 192..255 never fence; the report names one of them.
        FenceCase{"half_of_the_copiers_fence", Fencing::half_of_the_copiers,
                  "which has executed no fence_proxy_async since the copy completed"},
        FenceCase{"only_the_reader_fences", Fencing::reader, "asynchronous copy of thread"},
        FenceCase{"nobody_fences", Fencing::nobody, "asynchronous copy of thread"},
        FenceCase{"stores_after_the_fence", Fencing::store_after_fence,
                  "stored (by an ordinary or matrix store) after the block's latest fence_proxy_async"},
        FenceCase{"stores_without_a_fence", Fencing::store_unfenced,
                  "stored (by an ordinary or matrix store) after the block's latest fence_proxy_async"}),
    [](const ::testing::TestParamInfo<FenceCase>& info) { return std::string(info.param.name); });

}  // namespace
