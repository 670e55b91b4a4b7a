// Packed conversions between 8- and 16-bit floating-point formats and
// float32, as the PTX cvt instructions of sm_89 and later define them.
//
// e4m3 (float8_e4m3fn): 1 sign, 4 exponent bits (bias 7), 3 mantissa bits,
// no infinities; S.1111.111 (0x7F, 0xFF) is NaN. Every e4m3 value is exactly
// representable in float16, bfloat16 and float32, so the widening
// conversions never round.
//
// NaN results are the canonical NaN of the destination format (0x7FFF for
// the 16-bit formats): our reading of the PTX ISA's rule for cvt with a NaN
// operand. Kernels may rely only on the result being a NaN.
#pragma once

#include <cstdint>

namespace emudev {

// cvt.rn.f16x2.e4m3x2: the code in the low byte becomes the low half of the
// result, the code in the high byte the high half (float16 bit patterns).
std::uint32_t cvt_rn_f16x2_e4m3x2(std::uint16_t codes);

// cvt.f32.f16: exact widening of a float16 bit pattern (subnormals kept).
float cvt_f32_f16(std::uint16_t bits);

// cvt.rn.bf16x2.f32 d, hi, lo: both floats rounded to nearest even into
// bfloat16, `lo` into the low half. Subnormal inputs and results are kept.
std::uint32_t cvt_rn_bf16x2_f32(float hi, float lo);

}  // namespace emudev
