#include "approx_error_model.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace emudev::detail {
namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float float_of(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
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
  const int steps = static_cast<int>(mix(bits_of(x), 0xE2u) % 5u) - 2;  // -2 .. 2 ulp
  // r > 0: its bit pattern counts ulps, through the subnormals and across
  // binades alike.
  const std::int64_t moved = static_cast<std::int64_t>(bits_of(r)) + steps;
  const std::int64_t largest_finite = 0x7F7FFFFF;
  if (moved < 1) return float_of(1);
  if (moved > largest_finite) return float_of(static_cast<std::uint32_t>(largest_finite));
  return float_of(static_cast<std::uint32_t>(moved));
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
