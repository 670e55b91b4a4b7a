// The e4m3-cache attention kernel on the emulated device: bf16/fp16 queries
// against a paged e4m3 cache with one float32 scale, every final row,
// partial row and log-sum-exp compared with the float64 reference of the
// dequantised cache (stored value * kv_scale), with the tolerances of the
// query's type. Cases follow those of the 16-bit kernel: head groups 16 to
// 128, one and two key heads, 1, 2 and more query positions with and
// without causal masking, lengths 0 to several thousand, split schedules,
// shuffled block tables, and NaN codes in every page and row nobody owns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mla_params_fp8.h"
// After the kernel headers: in the emulated build they end with the device
// built-ins.
#include "attention_problem.h"

namespace {

using namespace attention_test;
using E4m3 = cutlass::float_e4m3_t;

enum class Dtype { bf16, fp16 };

struct Fp8Case {
  AttnCase c;
  float kv_range;  // cache codes uniform in (-kv_range, kv_range)
  float kv_scale;
};

template <typename T, bool Causal>
emudev::Status launch_attention_fp8(const Flash_fwd_mla_fp8_params& params) {
  using Traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using Storage = flash::SharedStorageMLA_fp8<Traits>;
  auto kernel = &flash::flash_fwd_splitkv_mla_fp8_kernel<Traits, Causal, Storage>;
  const emudev::Status set = vandrel::gpu::set_max_dynamic_smem(kernel, int(sizeof(Storage)));
  if (set != emudev::Success) return set;
  const vandrel::gpu::Dim3 grid(unsigned(params.base.seqlen_q + 63) / 64, unsigned(params.base.num_heads_k),
                                unsigned(params.base.num_sm_parts));
  return vandrel::gpu::launch(kernel, grid, vandrel::gpu::Dim3(256, 1, 1), sizeof(Storage), nullptr, params);
}

constexpr emudev::Schedule kReverse{emudev::ThreadOrder::Reverse};
constexpr emudev::Schedule kGreedy1{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1};
constexpr emudev::Schedule kGreedy3{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 3};

struct Fp8Param {
  Fp8Case f;
  Dtype dtype;
  emudev::Schedule schedule = {};
};

void PrintTo(const Fp8Param& p, std::ostream* os) {
  *os << p.f.c.name << (p.dtype == Dtype::bf16 ? " bf16" : " fp16") << emudev::schedule_suffix(p.schedule);
}

std::string param_name(const testing::TestParamInfo<Fp8Param>& info) {
  return std::string(info.param.f.c.name) + (info.param.dtype == Dtype::bf16 ? "_bf16" : "_fp16") +
         emudev::schedule_suffix(info.param.schedule);
}

class AttentionFp8Kernel : public ScheduledKernelTest<Fp8Param> {
 protected:
  template <typename T>
  void run() {
    const Fp8Case& f = GetParam().f;
    const AttnCase& c = f.c;
    Problem<T, E4m3> p = make_problem<T, E4m3>(c, 1237u + unsigned(c.seqlens_k.size() * 31 + c.ngroups), f.kv_range);
    // The scale lives in "device" memory; the kernel reads it there.
    const float kv_scale = f.kv_scale;
    p.kv_scale = double(kv_scale);
    Flash_fwd_mla_fp8_params params{p.params, &kv_scale};
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    const emudev::Status launched =
        c.causal ? launch_attention_fp8<T, true>(params) : launch_attention_fp8<T, false>(params);
    ASSERT_EQ(launched, emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_results(c, p);
  }
};

TEST_P(AttentionFp8Kernel, MatchesFloat64ReferenceOfDequantisedCache) {
  if (GetParam().dtype == Dtype::bf16) {
    run<cutlass::bfloat16_t>();
  } else {
    run<cutlass::half_t>();
  }
}

constexpr float kScale = 0.0416666679f;  // 1 / sqrt(576)
constexpr float kSharp = 0.35f;
// Codes spread over most of the e4m3 range; the scale brings the real
// values back to about (-1, 1). Not a power of two, so that folding it into
// the softmax and output scales is visible.
constexpr float kRange = 300.0f;
constexpr float kKvScale = 1.0f / 300.0f;

const Fp8Case kCases[] = {
    {{"block_edges_whole", {1, 63, 64, 65, 0}, 1, 16, 1, 1, false, kScale, true}, kRange, kKvScale},
    {{"empty_sequence", {0}, 1, 16, 1, 1, false, kScale}, kRange, kKvScale},
    {{"long_split", {3000}, 1, 16, 1, 5, false, kSharp, true}, kRange, kKvScale},
    {{"long_whole", {2500}, 1, 16, 1, 1, false, kSharp}, kRange, kKvScale},
    {{"one_block_pieces", {0, 1, 200, 777}, 1, 16, 1, 132, false, kScale, true}, kRange, kKvScale},
    {{"idle_partitions", {10, 20}, 1, 16, 1, 6, false, kSharp}, kRange, kKvScale},
    {{"two_tiles_split", {700, 1, 130}, 2, 64, 1, 3, false, kSharp, true}, kRange, kKvScale},
    {{"tile_and_a_half", {200, 90}, 5, 16, 1, 2, false, kScale}, kRange, kKvScale},
    {{"ngroups_128", {300}, 1, 128, 1, 2, false, kSharp}, kRange, kKvScale},
    {{"two_key_heads", {100, 257}, 1, 16, 2, 3, false, kSharp, true}, kRange, kKvScale},
    {{"causal_two_positions", {65, 64, 1, 130, 1000}, 2, 16, 1, 4, true, kSharp, true}, kRange, kKvScale},
    {{"causal_100_positions", {300, 150, 99}, 100, 1, 1, 3, true, kSharp}, kRange, kKvScale},
    // Small codes with a large scale: subnormal e4m3 codes carry much of
    // the cache.
    {{"subnormal_codes", {190, 64}, 1, 32, 1, 2, false, kSharp}, 0.03f, 40.0f},
};

std::vector<Fp8Param> all_params() {
  std::vector<Fp8Param> out;
  for (const Fp8Case& f : kCases) {
    out.push_back({f, Dtype::bf16});
    out.push_back({f, Dtype::fp16});
    if (f.c.more_schedules) {
      out.push_back({f, Dtype::bf16, kReverse});
      out.push_back({f, Dtype::fp16, kReverse});
      out.push_back({f, Dtype::bf16, kGreedy1});
      out.push_back({f, Dtype::fp16, kGreedy3});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionFp8Kernel, testing::ValuesIn(all_params()), param_name);

// The poison the problems use really is a NaN code, and the conversion the
// kernel uses agrees with the element type's own for every code.
TEST(AttentionFp8Codes, PoisonIsNaNAndConversionMatchesElementType) {
  const E4m3 nan = E4m3(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(float(nan)));
  EXPECT_EQ(nan.raw() & 0x7F, 0x7F);
  for (int code = 0; code < 256; ++code) {
    const E4m3 v = E4m3::bitcast(uint8_t(code));
    const uint32_t h = flash::arch::e4m3x2_to_pair<cutlass::half_t>(uint16_t(code | (code << 8)));
    const uint32_t b = flash::arch::e4m3x2_to_pair<cutlass::bfloat16_t>(uint16_t(code | (code << 8)));
    const float fh = float(cutlass::half_t::bitcast(uint16_t(h)));
    const float fb = float(cutlass::bfloat16_t::bitcast(uint16_t(b >> 16)));
    if (std::isnan(float(v))) {
      EXPECT_TRUE(std::isnan(fh) && std::isnan(fb)) << "code " << code;
    } else {
      EXPECT_EQ(fh, float(v)) << "code " << code;
      EXPECT_EQ(fb, float(v)) << "code " << code;
    }
  }
}

}  // namespace
