// Single-precision transcendentals with the accuracy contract of the GPU's
// approximate instructions (no flushing of subnormals unless the name says
// ftz).
//
// In the default (exact) accuracy mode the emulator computes each of them
// correctly rounded (through double precision), which lies inside every
// bound the hardware promises. In hardware-accuracy mode (runtime.h:
// AccuracyMode, EMUDEV_ACCURACY=hardware) exp2 and log2 are moved by a
// deterministic pseudo-random amount inside the documented bounds, a model
// of the GPU's error, not its actual pattern: a test that passes in both
// modes does not depend on the emulator being more exact than the GPU. The
// amount depends only on the input, so a test computing an expectation
// through these functions gets the kernel's value in either mode. The
// reciprocal is correctly rounded on the GPU too and is never moved.
#pragma once

namespace emudev {

// 2^x. Hardware bound: 2 ulp over the whole range. -inf -> +0, +-0 -> 1,
// +inf -> +inf, NaN -> NaN; subnormal results are produced, not flushed.
float ex2_approx(float x);

// 2^x with flush-to-zero (ex2.approx.ftz.f32): a subnormal input counts as
// a zero of its sign (result 1), a subnormal result becomes a zero of its
// sign (+0: the result is never negative). Elsewhere the same values as
// ex2_approx.
float ex2_approx_ftz(float x);

// log2(x). Hardware bound: 2^-22 absolute on (0.5, 2), 2^-22 relative
// elsewhere. +-0 -> -inf, x < 0 -> NaN, +inf -> +inf, NaN -> NaN; subnormal
// inputs are honoured.
float lg2_approx(float x);

// 1/x rounded to nearest even, subnormal inputs and results honoured.
float rcp_rn(float x);

}  // namespace emudev
