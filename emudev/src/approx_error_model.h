// The hardware-accuracy model of the approximate transcendentals
// (AccuracyMode::Hardware): a correctly rounded result moved by a
// deterministic pseudo-random amount inside the error bound that NVIDIA
// documents for the instruction. The amount depends only on the input's
// bits, so a host computation through the same emudev function reproduces
// a kernel's value exactly. Every approximate variant of fastmath.h passes
// its correctly rounded result through the matching function here.
#pragma once

namespace emudev::detail {

// ex2.approx.f32: at most 2 ulp of error. Returns 2^x moved by up to 1.5
// units of the float spacing there and rounded, so within 2 ulp of both
// 2^x and r; keeps +-0 -> 1, -inf -> +0, +inf -> +inf, NaN, results that
// are 0 or infinite, and turns no finite result into 0 or infinity.
float ex2_error_model(float x, float r);

// lg2.approx.f32: 2^-22 absolute error on (0.5, 2), 2^-22 relative
// elsewhere. Moves r by up to 2^-23 (absolute, resp. relative), which
// with the rounding of r and of the moved value stays inside 2^-22; keeps
// +-0 -> -inf, negative -> NaN, +inf -> +inf, NaN.
float lg2_error_model(float x, float r);

}  // namespace emudev::detail
