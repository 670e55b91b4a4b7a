// Accuracy contract of the approximate transcendentals, checked against
// long-double references, plus the special values the kernels rely on
// (exp2 of a masked score is exactly 0, subnormal probabilities survive),
// and the flush-to-zero rule of the flushing exp2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "emudev/fastmath.h"

namespace {

using emudev::ex2_approx;
using emudev::ex2_approx_ftz;
using emudev::lg2_approx;
using emudev::rcp_rn;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenormMin = std::numeric_limits<float>::denorm_min();
constexpr float kMinNormal = std::numeric_limits<float>::min();

// Distance of the float grid at |ref|, subnormal spacing included.
long double ulp_at(long double ref) {
  const float r = static_cast<float>(std::fabs(ref));
  if (r < std::numeric_limits<float>::min()) return kDenormMin;
  const float up = std::nextafter(r, kInf);
  return static_cast<long double>(up) - static_cast<long double>(r);
}

// Inputs spread over [lo, hi]: a regular grid plus every float near a few
// troublesome points (integers, where the result is a power of two).
std::vector<float> samples(float lo, float hi, int n) {
  std::vector<float> xs;
  for (int i = 0; i <= n; ++i) xs.push_back(lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(n));
  for (float x = std::ceil(lo); x <= hi; x += 1.0f) {
    float y = x;
    for (int i = 0; i < 4; ++i) y = std::nextafter(y, -kInf);
    for (int i = 0; i < 9; ++i, y = std::nextafter(y, kInf))
      if (y >= lo && y <= hi) xs.push_back(y);
  }
  return xs;
}

TEST(Ex2Approx, WithinTwoUlpAcrossTheRange) {
  // Down to -149 the result is subnormal; the bound is in units of the
  // subnormal spacing there, so flushing to zero would fail it.
  for (float x : samples(-149.0f, 127.99f, 200000)) {
    const long double ref = exp2l(static_cast<long double>(x));
    const long double err = std::fabs(static_cast<long double>(ex2_approx(x)) - ref);
    ASSERT_LE(err, 2 * ulp_at(ref)) << "x = " << x;
  }
}

TEST(Ex2Approx, KeepsSubnormalResults) {
  EXPECT_EQ(ex2_approx(-130.0f), std::ldexp(1.0f, -130));
  EXPECT_EQ(ex2_approx(-149.0f), kDenormMin);
  const float r = ex2_approx(-140.5f);
  EXPECT_GT(r, 0.0f);
  EXPECT_LT(r, std::numeric_limits<float>::min());
  EXPECT_NEAR(r / std::ldexp(1.0f, -140), std::sqrt(0.5f), 1e-3);
}

struct Special {
  float x;
  float expected;  // NaN means "is NaN"
};

class Ex2Special : public ::testing::TestWithParam<Special> {};
TEST_P(Ex2Special, Value) {
  const Special c = GetParam();
  const float r = ex2_approx(c.x);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(r)) << r;
  } else {
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected));
  }
}
INSTANTIATE_TEST_SUITE_P(Values, Ex2Special,
                         ::testing::Values(Special{-kInf, 0.0f}, Special{0.0f, 1.0f}, Special{-0.0f, 1.0f},
                                           Special{kInf, kInf}, Special{kNaN, kNaN}, Special{128.0f, kInf},
                                           Special{-200.0f, 0.0f}, Special{1.0f, 2.0f},
                                           Special{-1.0f, 0.5f}, Special{127.0f, std::ldexp(1.0f, 127)}));

// The flushing form: subnormal arguments count as zeros, subnormal results
// become +0; everything else is the non-flushing value.
class Ex2FtzSpecial : public ::testing::TestWithParam<Special> {};
TEST_P(Ex2FtzSpecial, Value) {
  const Special c = GetParam();
  const float r = ex2_approx_ftz(c.x);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(r)) << r;
  } else {
    EXPECT_EQ(r, c.expected) << "x = " << c.x;
    EXPECT_FALSE(std::signbit(r)) << "x = " << c.x;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Values, Ex2FtzSpecial,
    ::testing::Values(Special{-kInf, 0.0f}, Special{0.0f, 1.0f}, Special{-0.0f, 1.0f}, Special{kInf, kInf},
                      Special{kNaN, kNaN}, Special{-kNaN, kNaN}, Special{128.0f, kInf},
                      // subnormal arguments
                      Special{kDenormMin, 1.0f}, Special{-kDenormMin, 1.0f},
                      Special{std::nextafter(kMinNormal, 0.0f), 1.0f}, Special{-std::nextafter(kMinNormal, 0.0f), 1.0f},
                      // the smallest normal result, and subnormal results flushed
                      Special{-126.0f, kMinNormal}, Special{std::nextafter(-126.0f, -kInf), 0.0f},
                      Special{-130.0f, 0.0f}, Special{-149.0f, 0.0f}, Special{-200.0f, 0.0f},
                      Special{-std::numeric_limits<float>::max(), 0.0f},
                      // normal arguments of normal results
                      Special{kMinNormal, 1.0f}, Special{1.0f, 2.0f}, Special{-1.0f, 0.5f},
                      Special{127.0f, std::ldexp(1.0f, 127)}));

TEST(Ex2ApproxFtz, NonFlushingValueWhereverArgumentAndResultAreNormal) {
  for (float x : samples(-126.0f, 127.99f, 200000)) {
    if (std::fabs(x) < kMinNormal) continue;
    ASSERT_EQ(ex2_approx_ftz(x), ex2_approx(x)) << "x = " << x;
  }
  for (float x : samples(-160.0f, -126.0f, 20000)) {
    if (ex2_approx(x) < kMinNormal) {
      ASSERT_EQ(ex2_approx_ftz(x), 0.0f) << "x = " << x;
    }
  }
}

TEST(Lg2Approx, AbsoluteBoundNearOne) {
  const float bound = std::ldexp(1.0f, -22);
  for (float x : samples(0.5f, 2.0f, 200000)) {
    if (x <= 0.5f || x >= 2.0f) continue;
    const long double ref = log2l(static_cast<long double>(x));
    ASSERT_LE(std::fabs(static_cast<long double>(lg2_approx(x)) - ref), bound) << "x = " << x;
  }
}

TEST(Lg2Approx, RelativeBoundElsewhereIncludingSubnormalInputs) {
  const long double bound = std::ldexp(1.0L, -22);
  std::vector<float> xs;
  for (int e = -149; e <= 127; ++e) {
    for (float m : {1.0f, 1.1f, 1.37f, 1.5f, 1.99f}) {
      const float x = std::ldexp(m, e);
      if (x != 0.0f && !std::isinf(x) && (x <= 0.5f || x >= 2.0f)) xs.push_back(x);
    }
  }
  for (float x : xs) {
    const long double ref = log2l(static_cast<long double>(x));
    ASSERT_LE(std::fabs(static_cast<long double>(lg2_approx(x)) - ref), bound * std::fabs(ref)) << "x = " << x;
  }
  EXPECT_EQ(lg2_approx(kDenormMin), -149.0f);
  EXPECT_EQ(lg2_approx(std::ldexp(1.0f, -140)), -140.0f);
}

class Lg2Special : public ::testing::TestWithParam<Special> {};
TEST_P(Lg2Special, Value) {
  const Special c = GetParam();
  const float r = lg2_approx(c.x);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(r)) << r;
  } else {
    EXPECT_EQ(r, c.expected);
  }
}
INSTANTIATE_TEST_SUITE_P(Values, Lg2Special,
                         ::testing::Values(Special{0.0f, -kInf}, Special{-0.0f, -kInf}, Special{-1.0f, kNaN},
                                           Special{-kDenormMin, kNaN}, Special{-kInf, kNaN},
                                           Special{kInf, kInf}, Special{kNaN, kNaN}, Special{1.0f, 0.0f},
                                           Special{0.5f, -1.0f}, Special{8.0f, 3.0f}));

TEST(RcpRn, CorrectlyRounded) {
  // Against the exact quotient: the result is the nearest float, the
  // neighbours are not nearer (ties cannot occur for 1/x).
  std::vector<float> xs = {3.0f, 7.0f, 0.1f, 1.5f, 1e-30f, 1e30f, 123456.789f, std::ldexp(1.0f, -126),
                           std::ldexp(1.3f, -140), kDenormMin * 3, 3e38f};
  for (float x : samples(0.25f, 4.0f, 50000)) xs.push_back(x);
  for (float x : xs) {
    for (float sx : {x, -x}) {
      const float r = rcp_rn(sx);
      const long double exact = 1.0L / static_cast<long double>(sx);
      if (std::isinf(r)) {
        EXPECT_GT(std::fabs(exact), static_cast<long double>(std::numeric_limits<float>::max())) << sx;
        continue;
      }
      const long double e0 = std::fabs(static_cast<long double>(r) - exact);
      EXPECT_LE(e0, std::fabs(static_cast<long double>(std::nextafter(r, kInf)) - exact)) << sx;
      EXPECT_LE(e0, std::fabs(static_cast<long double>(std::nextafter(r, -kInf)) - exact)) << sx;
    }
  }
}

TEST(RcpRn, SpecialValues) {
  EXPECT_EQ(rcp_rn(0.0f), kInf);
  EXPECT_EQ(rcp_rn(-0.0f), -kInf);
  EXPECT_EQ(rcp_rn(kInf), 0.0f);
  EXPECT_TRUE(std::signbit(rcp_rn(-kInf)));
  EXPECT_TRUE(std::isnan(rcp_rn(kNaN)));
  // A subnormal divisor whose reciprocal overflows, and a large divisor
  // whose reciprocal is subnormal rather than zero.
  EXPECT_EQ(rcp_rn(kDenormMin), kInf);
  EXPECT_GT(rcp_rn(std::ldexp(1.0f, 127)), 0.0f);
  EXPECT_EQ(rcp_rn(std::ldexp(1.0f, 127)), std::ldexp(1.0f, -127));
}

}  // namespace
