#include "emudev/fastmath.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "accuracy.h"
#include "approx_error_model.h"

namespace emudev {
namespace {

// The hardware answers every NaN input with the canonical quiet NaN.
float canonical_nan() {
  const std::uint32_t bits = 0x7fffffffu;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// exp2 in double is accurate to well under one double ulp, so the final
// rounding to float is correct except for ties closer than 2^-29 ulp, i.e.
// at most 0.5 ulp plus a hair: far inside the 2 ulp budget. The conversion
// rounds subnormal results instead of flushing them.
// In hardware-accuracy mode the result then moves inside the documented
// bound (approx_error_model.h).
float ex2_approx(float x) {
  if (std::isnan(x)) return canonical_nan();
  const float r = static_cast<float>(std::exp2(static_cast<double>(x)));
  return detail::hardware_accuracy() ? detail::ex2_error_model(x, r) : r;
}

// The same approximation with the flushing rule of .ftz applied to the
// argument and to the result.
float ex2_approx_ftz(float x) {
  constexpr float kMinNormal = std::numeric_limits<float>::min();
  if (std::fabs(x) < kMinNormal) x = std::copysign(0.0f, x);
  const float y = ex2_approx(x);
  return std::fabs(y) < kMinNormal ? std::copysign(0.0f, y) : y;
}

// Every float, subnormals included, is a normal double, so log2 in double
// followed by one rounding is well inside 2^-22 absolute and relative.
float lg2_approx(float x) {
  if (std::isnan(x) || x < 0.0f) return canonical_nan();
  if (x == 0.0f) return -INFINITY;
  const float r = static_cast<float>(std::log2(static_cast<double>(x)));
  return detail::hardware_accuracy() ? detail::lg2_error_model(x, r) : r;
}

// Double division followed by rounding to float is correctly rounded: the
// double quotient carries more than 2*24+2 bits, so double rounding cannot
// move the result.
float rcp_rn(float x) {
  return static_cast<float>(1.0 / static_cast<double>(x));
}

}  // namespace emudev
