// The block-scaled e4m3 attention kernel on the emulated device: bf16/fp16
// queries against a paged cache of 656-byte rows (e4m3 codes of the 512
// latent channels, four float32 scales, the rotary channels in bfloat16).
// Every row gets its own group scales (not powers of two, spread over two
// octaves each way; codes of the values in (-1, 1) stay within +-400), so a
// scale applied to the wrong group or row shows.
// The reference is that of the tile the kernel fills: every real value
// code x scale rounded once to the query's type, the rotary part converted
// to it; against it the tolerances are those of a 16-bit cache. Pages and
// rows nobody owns hold NaN codes, NaN scales and a NaN rotary part.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
#include "vandrel/kernel_traits.h"
// After the kernel headers: in the emulated build they end with the device
// built-ins.
#include "attention_problem.h"

namespace {

using namespace attention_test;
using E4m3 = cutlass::float_e4m3_t;

constexpr int kRowBytes = 656;
constexpr int kScalesByte = 512;
constexpr int kRopeByte = 528;

template <typename T, bool Causal>
emudev::Status launch_block_scaled(const Flash_fwd_mla_params& params) {
  using Traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using Storage = flash::SharedStorageMLA_fp8<Traits>;
  auto kernel = &flash::flash_fwd_splitkv_mla_block_scaled_kernel<Traits, Causal, Storage>;
  const emudev::Status set = vandrel::gpu::set_max_dynamic_smem(kernel, int(sizeof(Storage)));
  if (set != emudev::Success) return set;
  const vandrel::gpu::Dim3 grid(unsigned(params.seqlen_q + 63) / 64, unsigned(params.num_heads_k),
                                unsigned(params.num_sm_parts));
  return vandrel::gpu::launch(kernel, grid, vandrel::gpu::Dim3(256, 1, 1), sizeof(Storage), nullptr, params);
}

// The problem's 16-bit cache as block-scaled rows; the 16-bit cache then
// holds what the kernel's tile will hold (NaN rows stay NaN).
template <typename T>
std::vector<uint8_t> block_scaled_rows(std::vector<T>& kcache, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> octaves(-2.0f, 2.0f);
  const size_t rows = kcache.size() / kD;
  std::vector<uint8_t> bytes(rows * kRowBytes);
  for (size_t r = 0; r < rows; ++r) {
    T* v = &kcache[r * kD];
    uint8_t* row = &bytes[r * kRowBytes];
    const bool poisoned = std::isnan(to_float(v[0]));
    for (int g = 0; g < 4; ++g) {
      const float scale = poisoned ? std::numeric_limits<float>::quiet_NaN() : std::exp2(octaves(gen)) / 100.0f;
      std::memcpy(row + kScalesByte + 4 * g, &scale, 4);
      for (int x = 128 * g; x < 128 * (g + 1); ++x) {
        const E4m3 code = poisoned ? E4m3::bitcast(uint8_t(0x7F)) : E4m3(to_float(v[x]) / scale);
        row[x] = code.raw();
        v[x] = T(float(code) * scale);
      }
    }
    for (int x = kDv; x < kD; ++x) {
      const cutlass::bfloat16_t rope(to_float(v[x]));
      std::memcpy(row + kRopeByte + 2 * (x - kDv), &rope, 2);
      v[x] = T(float(rope));
    }
  }
  return bytes;
}

struct Param {
  AttnCase c;
  Dtype dtype;
  emudev::Schedule schedule = {};
};

void PrintTo(const Param& p, std::ostream* os) {
  *os << p.c.name << (p.dtype == Dtype::bf16 ? " bf16" : " fp16") << emudev::schedule_suffix(p.schedule);
}

std::string param_name(const testing::TestParamInfo<Param>& info) {
  return std::string(info.param.c.name) + (info.param.dtype == Dtype::bf16 ? "_bf16" : "_fp16") +
         emudev::schedule_suffix(info.param.schedule);
}

class AttentionBlockScaledKernel : public ScheduledKernelTest<Param> {
 protected:
  template <typename T>
  void run() {
    const AttnCase& c = GetParam().c;
    const unsigned seed = 4391u + unsigned(c.seqlens_k.size() * 17 + c.ngroups);
    Problem<T> p = make_problem<T>(c, seed);
    const std::vector<uint8_t> rows = block_scaled_rows(p.kcache, seed + 1);
    Flash_fwd_mla_params params = p.params;
    params.k_ptr = params.v_ptr = const_cast<uint8_t*>(rows.data());
    params.k_head_stride = params.v_head_stride = kRowBytes;
    params.k_row_stride = params.v_row_stride = int64_t(p.h_k) * kRowBytes;
    params.k_batch_stride = params.v_batch_stride = kPage * params.k_row_stride;
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    const emudev::Status launched =
        c.causal ? launch_block_scaled<T, true>(params) : launch_block_scaled<T, false>(params);
    ASSERT_EQ(launched, emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_results(c, p);
  }
};

TEST_P(AttentionBlockScaledKernel, MatchesFloat64ReferenceOfTheTile) {
  if (GetParam().dtype == Dtype::bf16) {
    run<cutlass::bfloat16_t>();
  } else {
    run<cutlass::half_t>();
  }
}

constexpr float kScale = 0.0416666679f;  // 1 / sqrt(576)
constexpr float kSharp = 0.35f;
constexpr emudev::Schedule kReverse{emudev::ThreadOrder::Reverse};
constexpr emudev::Schedule kGreedy1{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1};
constexpr emudev::Schedule kGreedy3{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 3};

const AttnCase kCases[] = {
    {"block_edges_whole", {1, 63, 64, 65, 0}, 1, 16, 1, 1, false, kScale, true},
    {"long_split", {3000}, 1, 16, 1, 5, false, kSharp},
    {"one_block_pieces", {0, 1, 200, 777}, 1, 16, 1, 132, false, kScale},
    {"two_tiles_split", {700, 1, 130}, 2, 64, 1, 3, false, kSharp, true},
    {"two_key_heads", {100, 257}, 1, 16, 2, 3, false, kSharp},
    {"causal_two_positions", {65, 64, 1, 130, 1000}, 2, 16, 1, 4, true, kSharp, true},
};

std::vector<Param> all_params() {
  std::vector<Param> out;
  for (const AttnCase& c : kCases) {
    out.push_back({c, Dtype::bf16});
    out.push_back({c, Dtype::fp16});
    if (c.more_schedules) {
      out.push_back({c, Dtype::bf16, kReverse});
      out.push_back({c, Dtype::fp16, kReverse});
      out.push_back({c, Dtype::bf16, kGreedy1});
      out.push_back({c, Dtype::fp16, kGreedy3});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionBlockScaledKernel, testing::ValuesIn(all_params()), param_name);

}  // namespace
