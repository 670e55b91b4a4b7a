#include "approx_error_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace emudev::detail {
namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// A well-mixed 32-bit value of the input bits and a per-function salt.
std::uint32_t mix(std::uint32_t x, std::uint32_t salt) {
  std::uint64_t z = (std::uint64_t{x} << 32 | salt) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z >> 32);
}

}  // namespace

float ex2_error_model(float x, float r) {
  if (std::isnan(x) || std::isinf(x) || x == 0.0f) return r;
  if (r == 0.0f || std::isinf(r)) return r;
  // 2^x moved by up to 1.5 units of the float spacing there, then rounded
  // to nearest: at most 2 ulp from 2^x itself (and so also from r).
  const double t = std::exp2(static_cast<double>(x));
  const float below = std::nextafter(r, 0.0f);
  const double spacing = std::min(static_cast<double>(std::nextafter(r, INFINITY)) - r,
                                  static_cast<double>(r) - static_cast<double>(below));
  const double u = static_cast<double>(static_cast<std::int32_t>(mix(bits_of(x), 0xE2u))) / 2147483648.0;
  const float moved = static_cast<float>(t + 1.5 * u * spacing);
  // Never a new zero (or sign) or overflow.
  if (!(moved > 0.0f)) return std::numeric_limits<float>::denorm_min();
  if (std::isinf(moved)) return std::numeric_limits<float>::max();
  return moved;
}

float lg2_error_model(float x, float r) {
  if (std::isnan(x) || x <= 0.0f || std::isinf(x)) return r;
  // A fraction in [-1, 1] of the largest move.
  const double u = static_cast<double>(static_cast<std::int32_t>(mix(bits_of(x), 0x162u))) / 2147483648.0;
  const double max_move = std::ldexp(1.0, -23);
  const bool absolute = x > 0.5f && x < 2.0f;
  const double moved = static_cast<double>(r) + u * max_move * (absolute ? 1.0 : std::fabs(static_cast<double>(r)));
  return static_cast<float>(moved);
}

}  // namespace emudev::detail
