// The cache writer kernels on the emulated device, against a host model:
// the rows of the written tokens byte for byte (the e4m3 codes by a nearest
// search over the e4m3 values), every other byte of the cache unchanged, and
// the status of every token. Every case runs under thread schedules that let
// one warp overtake another at the block's shared amax and refusal flags;
// under the race check (build/tsan) the same cases show that the barriers
// order them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>

#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/cache_writer.h"

namespace {

// Builds a fixed set of tokens and cache slots, runs the cache append on the emulated device and
// compares the result with rows computed independently on the host. One Problem feeds both sides:
// the device reads its arrays through the parameter record, while model_status decides which
// tokens count as written and model_row supplies their bytes. Device cache and expected copy start
// from the same fill pattern, so the final byte compare also covers rows that must stay untouched.
// Statuses and cache are read only after the device has synchronised.
constexpr int kLatent = 512, kRope = 64;
constexpr int kPages = 3, kPageSize = 16, kHeads = 2;

// Bytes of one key head's row, without padding. The block-scaled 656 is 512 one-byte codes, four
// float scales (16 bytes) and 64 two-byte rope values.
int row_bytes(Kv_cache_format f) {
  switch (f) {
    case Kv_cache_format::k16bit:
      return 2 * (kLatent + kRope);
    case Kv_cache_format::kE4m3:
      return kLatent + kRope;
    case Kv_cache_format::kE4m3BlockScaled:
      return 656;
  }
  return 0;
}

// The e4m3 code of x: the nearest e4m3 value, ties to the even code,
// magnitudes of 448 and above saturated, the sign kept.
uint8_t model_e4m3(float x) {
  const double a = std::fabs(double(x));
  int best = 0;
  for (int c = 1; c <= 126; ++c) {
    // Codes below 8 are subnormal steps of 2^-9; from 8 on, the low three bits extend an implicit
    // leading 8. Code 126 gives 14 * 2^5 = 448, and the loop stops there because 127 is NaN in
    // e4m3.
    const double v = c < 8 ? c * std::ldexp(1.0, -9) : (8 + (c & 7)) * std::ldexp(1.0, (c >> 3) - 10);
    const double b = best < 8 ? best * std::ldexp(1.0, -9) : (8 + (best & 7)) * std::ldexp(1.0, (best >> 3) - 10);
    // A tie moves on only to an even code: 17 lies between 16 (code 88) and 18 (code 89) and stays
    // at 88, while 19 moves from 89 to 90.
    if (std::fabs(v - a) < std::fabs(b - a) || (std::fabs(v - a) == std::fabs(b - a) && c % 2 == 0)) best = c;
  }
  return uint8_t(best | (std::signbit(x) ? 0x80 : 0));
}

// Copies the object's bytes, so the offset needs no alignment; the caller must leave sizeof(T)
// bytes in the row.
template <class T>
void put(std::vector<uint8_t>& row, size_t at, T v) {
  std::memcpy(row.data() + at, &v, sizeof(v));
}

struct Problem {
  Kv_cache_format format;
  bool bf16;
  std::vector<uint16_t> latent, rope;  // (tokens, kHeads, channels) raw 16-bit values
  std::vector<int64_t> slots;
  // Divisor for the plain e4m3 format only; the block-scaled rows derive their own scales.
  float kv_scale = 0.0371f;
  int tokens() const { return int(slots.size()); }
  float value(const std::vector<uint16_t>& v, size_t i) const {
    return bf16 ? float(cutlass::bfloat16_t::bitcast(v[i])) : float(cutlass::half_t::bitcast(v[i]));
  }
};

Problem make_problem(Kv_cache_format format, bool bf16, unsigned seed) {
  Problem p{format, bf16};
  // The cache has 3 * 16 = 48 slots, so 0 and 47 are its two ends, and -1 marks a token to skip.
  // No valid slot repeats, so the expected bytes don't depend on the order in which tokens are
  // written.
  p.slots = {0, 17, -1, 47, 2, 48, -2, 30, 31, 5};  // 48, -2: outside the cache
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  const auto raw = [&](float x) { return bf16 ? cutlass::bfloat16_t(x).raw() : cutlass::half_t(x).raw(); };
  for (int t = 0; t < p.tokens(); ++t) {
    for (int h = 0; h < kHeads; ++h) {
      for (int c = 0; c < kLatent; ++c) {
        // Each group of 128 channels is 8 times larger than the one before, so a scale taken from
        // the wrong group changes the codes.
        const float magnitude = std::ldexp(1.0f, 3 * (c / 128) - 4 + t % 3);
        // Tokens 0, 4 and 8 get an all-zero second group, which exercises the replacement of a
        // zero scale by 1.
        p.latent.push_back(raw((c / 128 == 1 && t % 4 == 0) ? 0.0f : normal(rng) * magnitude));
      }
      for (int c = 0; c < kRope; ++c) p.rope.push_back(raw(normal(rng) * 20.0f));
    }
  }
  // Token 7: one NaN in the second key head; token 2 (skipped): NaN everywhere.
  p.latent[(size_t(7) * kHeads + 1) * kLatent + 300] = raw(std::numeric_limits<float>::quiet_NaN());
  // Slot -1 takes precedence over the value check, so these NaNs must not change the token's
  // status.
  for (int c = 0; c < kLatent; ++c) p.latent[(size_t(2) * kHeads) * kLatent + c] = raw(std::nanf(""));
  return p;
}

// The order of the checks matters: a skipped token reports written and a bad slot wins over
// non-finite data. Only latent values are scanned, and one bad value in either key head rejects
// the whole token.
int model_status(const Problem& p, int t) {
  const int64_t slot = p.slots[t];
  if (slot == -1) return kAppendWritten;
  if (slot < -1 || slot >= kPages * kPageSize) return kAppendBadSlot;
  for (int h = 0; h < kHeads; ++h) {
    for (int c = 0; c < kLatent; ++c) {
      if (!std::isfinite(p.value(p.latent, (size_t(t) * kHeads + h) * kLatent + c))) return kAppendNonFinite;
    }
  }
  return kAppendWritten;
}

// Expected bytes of one key head, meaningful only for a token whose latents are all finite. Latent
// and rope are separate arrays, hence the two offsets.
std::vector<uint8_t> model_row(const Problem& p, int t, int h) {
  std::vector<uint8_t> row(row_bytes(p.format));
  const size_t l = (size_t(t) * kHeads + h) * kLatent, r = (size_t(t) * kHeads + h) * kRope;
  if (p.format == Kv_cache_format::k16bit) {
    for (int c = 0; c < kLatent; ++c) put(row, 2 * c, p.latent[l + c]);
    for (int c = 0; c < kRope; ++c) put(row, 2 * (kLatent + c), p.rope[r + c]);
  } else if (p.format == Kv_cache_format::kE4m3) {
    for (int c = 0; c < kLatent; ++c) row[c] = model_e4m3(p.value(p.latent, l + c) / p.kv_scale);
    for (int c = 0; c < kRope; ++c) row[kLatent + c] = model_e4m3(p.value(p.rope, r + c) / p.kv_scale);
  } else {
    for (int g = 0; g < 4; ++g) {
      float amax = 0.0f;
      for (int c = 128 * g; c < 128 * (g + 1); ++c) amax = std::fmax(amax, std::fabs(p.value(p.latent, l + c)));
      // Maps the group's largest magnitude to 448, the top e4m3 value. An all-zero group would
      // divide zero by zero, so its scale becomes 1 and its codes 0.
      float scale = amax / 448.0f;
      if (scale == 0.0f) scale = 1.0f;
      put(row, 512 + 4 * g, scale);
      for (int c = 128 * g; c < 128 * (g + 1); ++c) row[c] = model_e4m3(p.value(p.latent, l + c) / scale);
    }
    // Rope values are stored as bf16 here even when the input is fp16, so they are converted
    // rather than copied.
    for (int c = 0; c < kRope; ++c) put(row, 528 + 2 * c, cutlass::bfloat16_t(p.value(p.rope, r + c)).raw());
  }
  return row;
}

struct Case {
  const char* name;
  Kv_cache_format format;
  bool bf16;
};

const Case kCases[] = {
    {"rows_16bit_bf16", Kv_cache_format::k16bit, true},
    {"e4m3_fp16", Kv_cache_format::kE4m3, false},
    {"block_scaled_bf16", Kv_cache_format::kE4m3BlockScaled, true},
    {"block_scaled_fp16", Kv_cache_format::kE4m3BlockScaled, false},
};

// Holds a pointer into kCases, which has static storage and so outlives the parameter copies the
// test framework keeps.
struct WriterParam {
  const Case* c;
  emudev::Schedule schedule = {};
};

std::string param_name(const testing::TestParamInfo<WriterParam>& info) {
  return std::string(info.param.c->name) + emudev::schedule_suffix(info.param.schedule);
}

class CacheWriter : public ScheduledKernelTest<WriterParam> {};

TEST_P(CacheWriter, MatchesHostModel) {
  const Case& c = *GetParam().c;
  const Problem p = make_problem(c.format, c.bf16, 3);
  const int row = row_bytes(c.format);
  // Cache rows padded to a 16-byte multiple beyond the row (1168 or 592 or
  // 672 bytes per key head), filled with a pattern no write produces.
  const int head_stride = (row + 16 + 15) / 16 * 16;
  // The 16 spare bytes leave room to move the base up to a 16-byte boundary: an address ending in
  // 8 moves by 8, an aligned one by 0.
  std::vector<uint8_t> cache(size_t(kPages) * kPageSize * kHeads * head_stride + 16, 0xA5);
  uint8_t* base = cache.data() + (16 - reinterpret_cast<uintptr_t>(cache.data()) % 16) % 16;
  std::vector<uint8_t> expected(cache);
  // Prefilled so that a token whose status is never stored fails the compare.
  std::vector<int> status(p.tokens(), 0x5A5A5A5A);
  float kv_scale = p.kv_scale;

  Append_kv_cache_params params{};
  params.latent_ptr = p.latent.data();
  params.rope_ptr = p.rope.data();
  params.slot_mapping_ptr = p.slots.data();
  params.kv_scale_ptr = &kv_scale;
  params.cache_ptr = base;
  params.status_ptr = status.data();
  // Input strides count 16-bit elements, while the cache strides below count bytes.
  params.latent_token_stride = kHeads * kLatent;
  params.latent_head_stride = kLatent;
  params.rope_token_stride = kHeads * kRope;
  params.rope_head_stride = kRope;
  params.slot_stride = 1;
  // Pages lie back to back, which lets the expected side address a slot as slot * kHeads *
  // head_stride: slot 17 is row 1 of page 1.
  params.cache_page_stride = int64_t(kPageSize) * kHeads * head_stride;
  params.cache_row_stride = int64_t(kHeads) * head_stride;
  params.cache_head_stride = head_stride;
  params.num_blocks = kPages;
  params.page_size = kPageSize;
  params.num_heads_k = kHeads;
  params.num_tokens = p.tokens();
  params.slot_is_int64 = 1;
  run_append_kv_cache(params, c.format, c.bf16, emudev::default_stream());
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();

  // Reuses the device buffer's offset instead of aligning this copy afresh; the two allocations
  // may be aligned differently, and the compare goes by index.
  uint8_t* const expected_base = expected.data() + (base - cache.data());
  for (int t = 0; t < p.tokens(); ++t) {
    const int want = model_status(p, t);
    EXPECT_EQ(status[t], want) << "token " << t;
    // A skipped token also reports written, so the sign of its slot must be tested before it is
    // used as an offset.
    if (want != kAppendWritten || p.slots[t] < 0) continue;
    for (int h = 0; h < kHeads; ++h) {
      const std::vector<uint8_t> r = model_row(p, t, h);
      std::memcpy(expected_base + p.slots[t] * kHeads * head_stride + h * head_stride, r.data(), r.size());
    }
  }
  // Walks the whole allocation, including row padding and the alignment slack, so a stray write
  // inside it shows up.
  for (size_t i = 0; i < cache.size(); ++i) {
    ASSERT_EQ(int(cache[i]), int(expected[i])) << "cache byte " << (i - (base - cache.data()));
  }
}

std::vector<WriterParam> all_params() {
  const emudev::Schedule schedules[] = {{},
                                        {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::RoundRobin},
                                        {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy},
                                        {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::Greedy},
                                        {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1}};
  std::vector<WriterParam> out;
  // Must iterate by reference: the address of c is stored, and a by-value copy would dangle.
  for (const Case& c : kCases) {
    for (const emudev::Schedule& s : schedules) out.push_back({&c, s});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheWriter, testing::ValuesIn(all_params()), param_name);

}  // namespace
