// Accuracy contract of the approximate transcendentals, checked against
// long-double references in both accuracy modes (the hardware-accuracy
// model must stay inside the documented bounds too), plus the special
// values the kernels rely on (exp2 of a masked score is exactly 0,
// subnormal probabilities survive), and the flush-to-zero rule of the flushing
// exp2. Exact powers and logarithms of powers
// of two are the exact mode's only: the GPU does not promise them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "emudev/fastmath.h"
#include "emudev/runtime.h"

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

// Runs a test in the given accuracy mode and restores the one it found.
class InMode : public ::testing::TestWithParam<emudev::AccuracyMode> {
 protected:
  void SetUp() override {
    saved_ = emudev::accuracy_mode();
    emudev::set_accuracy_mode(GetParam());
  }
  void TearDown() override { emudev::set_accuracy_mode(saved_); }
  bool exact() const { return GetParam() == emudev::AccuracyMode::Exact; }

 private:
  emudev::AccuracyMode saved_{};
};

std::string mode_name(const ::testing::TestParamInfo<emudev::AccuracyMode>& info) {
  return info.param == emudev::AccuracyMode::Exact ? "exact" : "hardware";
}

const auto kModes = ::testing::Values(emudev::AccuracyMode::Exact, emudev::AccuracyMode::Hardware);

using Ex2Approx = InMode;
using Lg2Approx = InMode;

TEST_P(Ex2Approx, WithinTwoUlpAcrossTheRange) {
  // Down to -149 the result is subnormal; the bound is in units of the
  // subnormal spacing there, so flushing to zero would fail it.
  for (float x : samples(-149.0f, 127.99f, 200000)) {
    const long double ref = exp2l(static_cast<long double>(x));
    const long double err = std::fabs(static_cast<long double>(ex2_approx(x)) - ref);
    ASSERT_LE(err, 2 * ulp_at(ref)) << "x = " << x;
  }
}

TEST_P(Ex2Approx, KeepsSubnormalResults) {
  if (exact()) {
    EXPECT_EQ(ex2_approx(-130.0f), std::ldexp(1.0f, -130));
    EXPECT_EQ(ex2_approx(-149.0f), kDenormMin);
  } else {
    EXPECT_NEAR(ex2_approx(-130.0f), std::ldexp(1.0f, -130), 2 * kDenormMin);
    EXPECT_GT(ex2_approx(-149.0f), 0.0f);
    EXPECT_LE(ex2_approx(-149.0f), 3 * kDenormMin);
  }
  const float r = ex2_approx(-140.5f);
  EXPECT_GT(r, 0.0f);
  EXPECT_LT(r, std::numeric_limits<float>::min());
  EXPECT_NEAR(r / std::ldexp(1.0f, -140), std::sqrt(0.5f), 1e-3);
}

struct Special {
  float x;
  float expected;  // NaN means "is NaN"
  bool documented;  // a special value of the instruction, else an exact-mode result
};

std::ostream& operator<<(std::ostream& os, const Special& c) { return os << "x = " << c.x; }

struct SpecialParam {
  Special c;
  emudev::AccuracyMode mode;
};

std::ostream& operator<<(std::ostream& os, const SpecialParam& p) {
  return os << p.c << (p.mode == emudev::AccuracyMode::Exact ? " exact" : " hardware");
}

// Documented special values in both modes, exact results in the exact mode.
std::vector<SpecialParam> special_params(const std::vector<Special>& cases) {
  std::vector<SpecialParam> out;
  for (const Special& c : cases) {
    out.push_back({c, emudev::AccuracyMode::Exact});
    if (c.documented) out.push_back({c, emudev::AccuracyMode::Hardware});
  }
  return out;
}

// A test name from the argument and the mode: "minus_inf_exact",
// "1p40129846em45_hardware"; nine digits tell every case's argument apart.
std::string special_name(const ::testing::TestParamInfo<SpecialParam>& info) {
  const float x = info.param.c.x;
  std::string name = std::signbit(x) ? "minus_" : "";
  if (std::isnan(x)) {
    name += "nan";
  } else if (std::isinf(x)) {
    name += "inf";
  } else {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.9g", std::fabs(x));
    for (const char* d = digits; *d; ++d) {
      if (*d == '.') name += 'p';
      else if (*d == '-') name += 'm';
      else if (*d != '+') name += *d;
    }
  }
  return name + (info.param.mode == emudev::AccuracyMode::Exact ? "_exact" : "_hardware");
}

class SpecialValue : public ::testing::TestWithParam<SpecialParam> {
 protected:
  void SetUp() override {
    saved_ = emudev::accuracy_mode();
    emudev::set_accuracy_mode(GetParam().mode);
  }
  void TearDown() override { emudev::set_accuracy_mode(saved_); }
  void expect(float r) const {
    const Special c = GetParam().c;
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(r)) << r;
    } else {
      EXPECT_EQ(r, c.expected);
      EXPECT_EQ(std::signbit(r), std::signbit(c.expected));
    }
  }

 private:
  emudev::AccuracyMode saved_{};
};

using Ex2Special = SpecialValue;
TEST_P(Ex2Special, Value) { expect(ex2_approx(GetParam().c.x)); }
INSTANTIATE_TEST_SUITE_P(Values, Ex2Special,
                         ::testing::ValuesIn(special_params(
                             {{-kInf, 0.0f, true}, {0.0f, 1.0f, true}, {-0.0f, 1.0f, true}, {kInf, kInf, true},
                              {kNaN, kNaN, true}, {128.0f, kInf, true}, {-200.0f, 0.0f, true},
                              {1.0f, 2.0f, false}, {-1.0f, 0.5f, false},
                              {127.0f, std::ldexp(1.0f, 127), false}})),
                         special_name);

// The flushing form: subnormal arguments count as zeros, subnormal results
// become +0; everything else is the non-flushing value.
using Ex2FtzSpecial = SpecialValue;
TEST_P(Ex2FtzSpecial, Value) { expect(ex2_approx_ftz(GetParam().c.x)); }
INSTANTIATE_TEST_SUITE_P(
    Values, Ex2FtzSpecial,
    ::testing::ValuesIn(special_params(
        {{-kInf, 0.0f, true}, {0.0f, 1.0f, true}, {-0.0f, 1.0f, true}, {kInf, kInf, true}, {kNaN, kNaN, true},
         {-kNaN, kNaN, true}, {128.0f, kInf, true},
         // subnormal arguments
         {kDenormMin, 1.0f, true}, {-kDenormMin, 1.0f, true}, {std::nextafter(kMinNormal, 0.0f), 1.0f, true},
         {-std::nextafter(kMinNormal, 0.0f), 1.0f, true},
         // the smallest normal result, and subnormal results flushed
         {-126.0f, kMinNormal, false}, {std::nextafter(-126.0f, -kInf), 0.0f, false}, {-130.0f, 0.0f, true},
         {-149.0f, 0.0f, true}, {-200.0f, 0.0f, true}, {-std::numeric_limits<float>::max(), 0.0f, true},
         // normal arguments of normal results
         {kMinNormal, 1.0f, false}, {1.0f, 2.0f, false}, {-1.0f, 0.5f, false},
         {127.0f, std::ldexp(1.0f, 127), false}})),
                         special_name);

TEST(Ex2ApproxFtz, NonFlushingValueWhereverArgumentAndResultAreNormal) {
  for (float x : samples(-126.0f, 127.99f, 200000)) {
    if (std::fabs(x) < kMinNormal || ex2_approx(x) < kMinNormal) continue;
    ASSERT_EQ(ex2_approx_ftz(x), ex2_approx(x)) << "x = " << x;
  }
  for (float x : samples(-160.0f, -126.0f, 20000)) {
    if (ex2_approx(x) < kMinNormal) {
      ASSERT_EQ(ex2_approx_ftz(x), 0.0f) << "x = " << x;
    }
  }
}

TEST_P(Lg2Approx, AbsoluteBoundNearOne) {
  const float bound = std::ldexp(1.0f, -22);
  for (float x : samples(0.5f, 2.0f, 200000)) {
    if (x <= 0.5f || x >= 2.0f) continue;
    const long double ref = log2l(static_cast<long double>(x));
    ASSERT_LE(std::fabs(static_cast<long double>(lg2_approx(x)) - ref), bound) << "x = " << x;
  }
}

TEST_P(Lg2Approx, RelativeBoundElsewhereIncludingSubnormalInputs) {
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
  if (exact()) {
    EXPECT_EQ(lg2_approx(kDenormMin), -149.0f);
    EXPECT_EQ(lg2_approx(std::ldexp(1.0f, -140)), -140.0f);
  }
}

using Lg2Special = SpecialValue;
TEST_P(Lg2Special, Value) { expect(lg2_approx(GetParam().c.x)); }
INSTANTIATE_TEST_SUITE_P(Values, Lg2Special,
                         ::testing::ValuesIn(special_params(
                             {{0.0f, -kInf, true}, {-0.0f, -kInf, true}, {-1.0f, kNaN, true},
                              {-kDenormMin, kNaN, true}, {-kInf, kNaN, true}, {kInf, kInf, true},
                              {kNaN, kNaN, true}, {1.0f, 0.0f, false}, {0.5f, -1.0f, false},
                              {8.0f, 3.0f, false}})),
                         special_name);

// The hardware model really moves results (a tolerance that only the exact
// mode meets must fail under it), the same input always the same way.
TEST(HardwareAccuracy, MovesResultsDeterministically) {
  const emudev::AccuracyMode saved = emudev::accuracy_mode();
  std::vector<float> xs;
  for (int i = 0; i < 1000; ++i) xs.push_back(-20.0f + 0.0371f * static_cast<float>(i));
  std::vector<float> exact_ex2, exact_lg2;
  emudev::set_accuracy_mode(emudev::AccuracyMode::Exact);
  for (float x : xs) {
    exact_ex2.push_back(ex2_approx(x));
    exact_lg2.push_back(lg2_approx(std::fabs(x) + 0.25f));
  }
  emudev::set_accuracy_mode(emudev::AccuracyMode::Hardware);
  int moved_ex2 = 0, moved_lg2 = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const float e = ex2_approx(xs[i]), l = lg2_approx(std::fabs(xs[i]) + 0.25f);
    moved_ex2 += e != exact_ex2[i];
    moved_lg2 += l != exact_lg2[i];
    ASSERT_EQ(ex2_approx(xs[i]), e);
    ASSERT_EQ(lg2_approx(std::fabs(xs[i]) + 0.25f), l);
  }
  emudev::set_accuracy_mode(saved);
  EXPECT_GT(moved_ex2, 250);
  EXPECT_GT(moved_lg2, 250);
}

// EMUDEV_ACCURACY picks the mode when a process starts (each case in a
// process of its own, started with the variable set).
struct EnvCase {
  const char* value;
  emudev::AccuracyMode mode;
  const char* warning;  // regex of stderr
};

class AccuracyFromEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(AccuracyFromEnvironment, ReadAtStartUp) {
  const EnvCase c = GetParam();
  const char* old = std::getenv("EMUDEV_ACCURACY");
  const std::string saved = old ? old : "";
  ::setenv("EMUDEV_ACCURACY", c.value, 1);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(std::exit(emudev::accuracy_mode() == c.mode ? 0 : 1), ::testing::ExitedWithCode(0), c.warning);
  if (old) {
    ::setenv("EMUDEV_ACCURACY", saved.c_str(), 1);
  } else {
    ::unsetenv("EMUDEV_ACCURACY");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, AccuracyFromEnvironment,
    ::testing::Values(EnvCase{"hardware", emudev::AccuracyMode::Hardware, "^$"},
                      EnvCase{"exact", emudev::AccuracyMode::Exact, "^$"},
                      EnvCase{"", emudev::AccuracyMode::Exact, "^$"},
                      EnvCase{"Hardware", emudev::AccuracyMode::Exact,
                              "emudev: EMUDEV_ACCURACY=Hardware is neither \"exact\" nor \"hardware\"; using exact"}),
    [](const ::testing::TestParamInfo<EnvCase>& info) {
      return std::string(*info.param.value ? info.param.value : "empty") + "_" + std::to_string(info.index);
    });

INSTANTIATE_TEST_SUITE_P(Modes, Ex2Approx, kModes, mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, Lg2Approx, kModes, mode_name);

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
