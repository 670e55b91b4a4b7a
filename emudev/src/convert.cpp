#include "emudev/convert.h"

#include <cmath>
#include <cstring>

namespace emudev {
namespace {

constexpr std::uint16_t kCanonicalNaN16 = 0x7FFF;

// Float16 bit pattern of a value known to be exactly representable as a
// normal float16 or zero (every e4m3 value is: 2^-9 .. 448).
std::uint16_t f16_bits_exact(float v) {
  const std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const float a = std::fabs(v);
  if (a == 0.0f) return sign;
  int e;
  const float fr = std::frexp(a, &e);  // a = fr * 2^e, fr in [0.5, 1)
  const auto field = static_cast<std::uint16_t>(e - 1 + 15);
  const auto mant = static_cast<std::uint16_t>((fr * 2.0f - 1.0f) * 1024.0f);
  return static_cast<std::uint16_t>(sign | (field << 10) | mant);
}

std::uint16_t e4m3_to_f16(std::uint8_t code) {
  const bool negative = (code & 0x80) != 0;
  const int exp = (code >> 3) & 0xF;
  const int mant = code & 0x7;
  if (exp == 0xF && mant == 0x7) return kCanonicalNaN16;
  // Subnormal codes: mant * 2^-9; normal: (8 + mant) * 2^(exp - 10).
  const float magnitude = exp == 0 ? std::ldexp(static_cast<float>(mant), -9)
                                   : std::ldexp(static_cast<float>(8 + mant), exp - 10);
  return f16_bits_exact(negative ? -magnitude : magnitude);
}

std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

std::uint16_t f32_to_bf16_rn(float f) {
  if (std::isnan(f)) return kCanonicalNaN16;
  const std::uint32_t u = float_bits(f);
  // Round to nearest even on the 16 bits that are dropped; a carry into the
  // exponent is the correct rounding up (to infinity at the top).
  const std::uint32_t rounded = u + 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<std::uint16_t>(rounded >> 16);
}

}  // namespace

std::uint32_t cvt_rn_f16x2_e4m3x2(std::uint16_t codes) {
  const std::uint16_t lo = e4m3_to_f16(static_cast<std::uint8_t>(codes & 0xFF));
  const std::uint16_t hi = e4m3_to_f16(static_cast<std::uint8_t>(codes >> 8));
  return static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16);
}

float cvt_f32_f16(std::uint16_t bits) {
  const bool negative = (bits & 0x8000) != 0;
  const int exp = (bits >> 10) & 0x1F;
  const int mant = bits & 0x3FF;
  float magnitude;
  if (exp == 0x1F) {
    magnitude = mant == 0 ? INFINITY : NAN;
  } else if (exp == 0) {
    magnitude = std::ldexp(static_cast<float>(mant), -24);
  } else {
    magnitude = std::ldexp(static_cast<float>(1024 + mant), exp - 25);
  }
  return negative ? -magnitude : magnitude;
}

std::uint32_t cvt_rn_bf16x2_f32(float hi, float lo) {
  return static_cast<std::uint32_t>(f32_to_bf16_rn(lo)) | (static_cast<std::uint32_t>(f32_to_bf16_rn(hi)) << 16);
}

}  // namespace emudev
