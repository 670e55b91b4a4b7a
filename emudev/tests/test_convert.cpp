// The packed e4m3 conversions: every one of the 256 codes, in both halves of
// a pair, against the values PyTorch's float8_e4m3fn conversion gives, by
// both routes the attention kernel uses (e4m3 -> f16, and e4m3 -> f16 ->
// f32 -> bf16); plus the rounding of the bf16 packing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "emudev/convert.h"

namespace {

// float32 bit patterns of torch.arange(256, dtype=torch.uint8)
// .view(torch.float8_e4m3fn).float(), generated with the pinned torch. The
// NaN codes 0x7F and 0xFF are NaN there; only their NaN-ness is compared.
constexpr std::uint32_t kTorchE4m3AsFloat[256] = {
    0x00000000u, 0x3b000000u, 0x3b800000u, 0x3bc00000u, 0x3c000000u, 0x3c200000u, 0x3c400000u, 0x3c600000u,
    0x3c800000u, 0x3c900000u, 0x3ca00000u, 0x3cb00000u, 0x3cc00000u, 0x3cd00000u, 0x3ce00000u, 0x3cf00000u,
    0x3d000000u, 0x3d100000u, 0x3d200000u, 0x3d300000u, 0x3d400000u, 0x3d500000u, 0x3d600000u, 0x3d700000u,
    0x3d800000u, 0x3d900000u, 0x3da00000u, 0x3db00000u, 0x3dc00000u, 0x3dd00000u, 0x3de00000u, 0x3df00000u,
    0x3e000000u, 0x3e100000u, 0x3e200000u, 0x3e300000u, 0x3e400000u, 0x3e500000u, 0x3e600000u, 0x3e700000u,
    0x3e800000u, 0x3e900000u, 0x3ea00000u, 0x3eb00000u, 0x3ec00000u, 0x3ed00000u, 0x3ee00000u, 0x3ef00000u,
    0x3f000000u, 0x3f100000u, 0x3f200000u, 0x3f300000u, 0x3f400000u, 0x3f500000u, 0x3f600000u, 0x3f700000u,
    0x3f800000u, 0x3f900000u, 0x3fa00000u, 0x3fb00000u, 0x3fc00000u, 0x3fd00000u, 0x3fe00000u, 0x3ff00000u,
    0x40000000u, 0x40100000u, 0x40200000u, 0x40300000u, 0x40400000u, 0x40500000u, 0x40600000u, 0x40700000u,
    0x40800000u, 0x40900000u, 0x40a00000u, 0x40b00000u, 0x40c00000u, 0x40d00000u, 0x40e00000u, 0x40f00000u,
    0x41000000u, 0x41100000u, 0x41200000u, 0x41300000u, 0x41400000u, 0x41500000u, 0x41600000u, 0x41700000u,
    0x41800000u, 0x41900000u, 0x41a00000u, 0x41b00000u, 0x41c00000u, 0x41d00000u, 0x41e00000u, 0x41f00000u,
    0x42000000u, 0x42100000u, 0x42200000u, 0x42300000u, 0x42400000u, 0x42500000u, 0x42600000u, 0x42700000u,
    0x42800000u, 0x42900000u, 0x42a00000u, 0x42b00000u, 0x42c00000u, 0x42d00000u, 0x42e00000u, 0x42f00000u,
    0x43000000u, 0x43100000u, 0x43200000u, 0x43300000u, 0x43400000u, 0x43500000u, 0x43600000u, 0x43700000u,
    0x43800000u, 0x43900000u, 0x43a00000u, 0x43b00000u, 0x43c00000u, 0x43d00000u, 0x43e00000u, 0x7ff00000u,
    0x80000000u, 0xbb000000u, 0xbb800000u, 0xbbc00000u, 0xbc000000u, 0xbc200000u, 0xbc400000u, 0xbc600000u,
    0xbc800000u, 0xbc900000u, 0xbca00000u, 0xbcb00000u, 0xbcc00000u, 0xbcd00000u, 0xbce00000u, 0xbcf00000u,
    0xbd000000u, 0xbd100000u, 0xbd200000u, 0xbd300000u, 0xbd400000u, 0xbd500000u, 0xbd600000u, 0xbd700000u,
    0xbd800000u, 0xbd900000u, 0xbda00000u, 0xbdb00000u, 0xbdc00000u, 0xbdd00000u, 0xbde00000u, 0xbdf00000u,
    0xbe000000u, 0xbe100000u, 0xbe200000u, 0xbe300000u, 0xbe400000u, 0xbe500000u, 0xbe600000u, 0xbe700000u,
    0xbe800000u, 0xbe900000u, 0xbea00000u, 0xbeb00000u, 0xbec00000u, 0xbed00000u, 0xbee00000u, 0xbef00000u,
    0xbf000000u, 0xbf100000u, 0xbf200000u, 0xbf300000u, 0xbf400000u, 0xbf500000u, 0xbf600000u, 0xbf700000u,
    0xbf800000u, 0xbf900000u, 0xbfa00000u, 0xbfb00000u, 0xbfc00000u, 0xbfd00000u, 0xbfe00000u, 0xbff00000u,
    0xc0000000u, 0xc0100000u, 0xc0200000u, 0xc0300000u, 0xc0400000u, 0xc0500000u, 0xc0600000u, 0xc0700000u,
    0xc0800000u, 0xc0900000u, 0xc0a00000u, 0xc0b00000u, 0xc0c00000u, 0xc0d00000u, 0xc0e00000u, 0xc0f00000u,
    0xc1000000u, 0xc1100000u, 0xc1200000u, 0xc1300000u, 0xc1400000u, 0xc1500000u, 0xc1600000u, 0xc1700000u,
    0xc1800000u, 0xc1900000u, 0xc1a00000u, 0xc1b00000u, 0xc1c00000u, 0xc1d00000u, 0xc1e00000u, 0xc1f00000u,
    0xc2000000u, 0xc2100000u, 0xc2200000u, 0xc2300000u, 0xc2400000u, 0xc2500000u, 0xc2600000u, 0xc2700000u,
    0xc2800000u, 0xc2900000u, 0xc2a00000u, 0xc2b00000u, 0xc2c00000u, 0xc2d00000u, 0xc2e00000u, 0xc2f00000u,
    0xc3000000u, 0xc3100000u, 0xc3200000u, 0xc3300000u, 0xc3400000u, 0xc3500000u, 0xc3600000u, 0xc3700000u,
    0xc3800000u, 0xc3900000u, 0xc3a00000u, 0xc3b00000u, 0xc3c00000u, 0xc3d00000u, 0xc3e00000u, 0xfff00000u,
};

// Copies the bytes with memcpy because reading a float through an integer pointer would be
// undefined behaviour. The sign of zero and the payload of a NaN both survive, which a numeric
// comparison would lose.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// The inverse of bits_of, used to read table entries and to build inputs that decimal literals
// cannot express clearly: 0x3F800000 gives 1.0f and 0x3F808001 gives a value just above a rounding
// tie.
float float_of(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The mask drops the sign bit, so 0x7F and 0xFF both match. Their neighbours 0x7E and 0xFE are the
// finite extremes, because this format has no infinities.
bool is_nan_code(int code) { return (code & 0x7F) == 0x7F; }

// Partner codes for the other half of the pair: zero, a NaN, a subnormal,
// the largest value.
constexpr int kPartners[] = {0x00, 0x7F, 0x83, 0x7E};

// Looks up code in the table, so code must lie in 0-255. The arguments route, partner and high
// only label the failure message and have no effect on the comparison.
void expect_matches_torch(int code, float got, const char* route, int partner, bool high) {
  const float want = float_of(kTorchE4m3AsFloat[code]);
  // A NaN may carry a different payload on each route, and the table holds yet another one, so bit
  // equality would reject correct results. Returning here keeps NaN codes away from the exact
  // comparison below.
  if (is_nan_code(code)) {
    EXPECT_TRUE(std::isnan(got)) << route << ": code 0x" << std::hex << code << " gave " << got;
    return;
  }
  // Bit equality also tells -0 from +0.
  EXPECT_EQ(bits_of(got), bits_of(want)) << route << ": code 0x" << std::hex << code << " (partner 0x" << partner
                                         << (high ? ", high half" : ", low half") << ") gave " << got
                                         << ", torch " << want;
}

// The expected values follow from the bit fields, a sign, four exponent bits with bias 7 and three
// mantissa bits. Code 0x01 is 1/8 of 2^-6, which is 2^-9. Code 0x7E has exponent 15 - 7 = 8 and
// mantissa 1 + 6/8, so it is 256 * 1.75 = 448.
TEST(ConvertE4m3, TableIsTorchs) {
  // Spot checks that the table is what it claims: smallest subnormal,
  // smallest normal, largest finite, NaN.
  EXPECT_EQ(float_of(kTorchE4m3AsFloat[0x01]), std::ldexp(1.0f, -9));
  EXPECT_EQ(float_of(kTorchE4m3AsFloat[0x08]), std::ldexp(1.0f, -6));
  EXPECT_EQ(float_of(kTorchE4m3AsFloat[0x7E]), 448.0f);
  EXPECT_EQ(float_of(kTorchE4m3AsFloat[0xFE]), -448.0f);
  // A NaN compares unequal even to itself, so these two entries need isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(float_of(kTorchE4m3AsFloat[0x7F])));
  EXPECT_TRUE(std::isnan(float_of(kTorchE4m3AsFloat[0xFF])));
}

// Runs 256 codes against four partners, placing each code once in the low byte and once in the
// high byte. Every finite e4m3 value fits f16 exactly, and widening f16 to f32 is exact too, so
// the result must match the table bit for bit with no rounding allowance.
TEST(ConvertE4m3, EveryCodeToF16InBothHalves) {
  for (int code = 0; code < 256; ++code) {
    for (int partner : kPartners) {
      // The low byte of the input becomes the low 16 bits of the result. Code 0x01 with partner
      // 0x7F is passed as 0x7F01 here and as 0x017F on the next line.
      const std::uint32_t lo_pair = emudev::cvt_rn_f16x2_e4m3x2(static_cast<std::uint16_t>(code | (partner << 8)));
      const std::uint32_t hi_pair = emudev::cvt_rn_f16x2_e4m3x2(static_cast<std::uint16_t>(partner | (code << 8)));
      // The cast to 16 bits discards the upper half, while the next check shifts that half down
      // first.
      expect_matches_torch(code, emudev::cvt_f32_f16(static_cast<std::uint16_t>(lo_pair)), "f16", partner, false);
      expect_matches_torch(code, emudev::cvt_f32_f16(static_cast<std::uint16_t>(hi_pair >> 16)), "f16", partner, true);
      // The partner lands in the other half, untouched by the code.
      expect_matches_torch(partner, emudev::cvt_f32_f16(static_cast<std::uint16_t>(lo_pair >> 16)), "f16 partner",
                           code, true);
    }
  }
}

// Sends each code through f16 and f32 into bf16. The bf16 format keeps seven mantissa bits and
// e4m3 has only three, so the final packing has nothing to round and the table values still apply
// exactly.
TEST(ConvertE4m3, EveryCodeToBf16ThroughF16) {
  for (int code = 0; code < 256; ++code) {
    // The fixed partner 0x83 is -3/512. Being negative, nonzero and subnormal, it makes a swapped
    // half or a lost sign visible.
    const std::uint32_t h2 = emudev::cvt_rn_f16x2_e4m3x2(static_cast<std::uint16_t>(code | (0x83 << 8)));
    const float lo = emudev::cvt_f32_f16(static_cast<std::uint16_t>(h2));
    const float hi = emudev::cvt_f32_f16(static_cast<std::uint16_t>(h2 >> 16));
    // The first argument is packed into the high half and the second into the low half, hence hi
    // before lo. Swapping them would make both checks below fail.
    const std::uint32_t b2 = emudev::cvt_rn_bf16x2_f32(hi, lo);
    // A bf16 value is the top 16 bits of a float32. The low half is therefore shifted up by 16 to
    // be read as a float, while the high half is already in place and only needs the other half
    // masked off.
    expect_matches_torch(code, float_of((b2 & 0xFFFFu) << 16), "bf16", 0x83, false);
    expect_matches_torch(0x83, float_of(b2 & 0xFFFF0000u), "bf16 partner", code, true);
  }
}

// The other tests accept any NaN, so the exact f16 pattern is pinned only here. The input 0x7FFF
// holds code 0xFF in its low byte and 0x7F in its high byte, and both must give 0x7FFF, which
// means the sign of 0xFF is not carried over.
TEST(ConvertE4m3, NaNCodesGiveCanonicalNaN) {
  EXPECT_EQ(emudev::cvt_rn_f16x2_e4m3x2(0x7FFF), 0x7FFF7FFFu);
  EXPECT_EQ(emudev::cvt_rn_f16x2_e4m3x2(0x7F00) >> 16, 0x7FFFu);
}

// One float input with the bf16 pattern expected for it, whichever half it is packed into.
struct Bf16Case {
  float in;
  std::uint16_t bits;
};

class PackBf16 : public ::testing::TestWithParam<Bf16Case> {};
// Packs each input once as the high half and once as the low half, with 1.0f filling the other, so
// rounding has to be the same in both positions. Comparing bits rather than floats lets the NaN
// and -0 cases be checked exactly.
TEST_P(PackBf16, RoundsToNearestEven) {
  const Bf16Case c = GetParam();
  EXPECT_EQ(emudev::cvt_rn_bf16x2_f32(c.in, 1.0f) >> 16, c.bits);
  EXPECT_EQ(emudev::cvt_rn_bf16x2_f32(1.0f, c.in) & 0xFFFFu, c.bits);
}
// Packing drops the low 16 bits, so a remainder of 0x8000 is a tie. 0x3F818000 ties on the odd
// 0x3F81 and goes up to 0x3F82, while 0x3F808000 stays at the even 0x3F80. For 0x7F7FFFFF the
// remainder 0xFFFF is above half, and the carry runs from the mantissa into the exponent, giving
// the infinity 0x7F80.
INSTANTIATE_TEST_SUITE_P(
    Values, PackBf16,
    ::testing::Values(Bf16Case{1.0f, 0x3F80}, Bf16Case{float_of(0x3F808000u), 0x3F80},  // tie, even stays
                      Bf16Case{float_of(0x3F818000u), 0x3F82},                          // tie, odd rounds up
                      Bf16Case{float_of(0x3F808001u), 0x3F81},                          // above the tie
                      Bf16Case{float_of(0x7F7FFFFFu), 0x7F80},                          // overflows to inf
                      Bf16Case{std::numeric_limits<float>::denorm_min(), 0x0000},       // rounds to zero
                      Bf16Case{float_of(0x00018000u), 0x0002},                          // subnormal tie to even
                      Bf16Case{-0.0f, 0x8000}, Bf16Case{std::numeric_limits<float>::quiet_NaN(), 0x7FFF}),
    [](const ::testing::TestParamInfo<Bf16Case>& info) {
      // The input's bits: several cases differ only past the printed digits.
      char name[32];
      // Test names must be unique within the suite and may not contain dots or signs, which a
      // printed float would bring in. For 1.0f the name is f32_3f800000.
      std::uint32_t bits;
      std::memcpy(&bits, &info.param.in, sizeof bits);
      std::snprintf(name, sizeof name, "f32_%08x", bits);
      return std::string(name);
    });

}  // namespace
