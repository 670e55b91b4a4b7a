// The split combine kernel on the emulated device: synthetic partial rows and
// log-sum-exps laid out in the scratch slots the attention kernel fills,
// merged on the device and compared with a float64 merge on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "vandrel/flash_fwd_mla_kernel.h"
#include "emudev/runtime.h"
#include "decode_record.h"
#include "scheduled_test.h"

namespace {

constexpr int kDv = 512;
constexpr float kInf = std::numeric_limits<float>::infinity();

enum class Dtype { bf16, fp16 };
// How the partial log-sum-exps of a split batch are chosen.
enum class LsePattern {
  random,       // spread over a few units, so the weights differ visibly
  equal,        // every split of every row gets the same value
  one_neg_inf,  // the middle split of every row is -inf, its partial row huge
  all_neg_inf,  // every split -inf
};
// How the output rows are laid out.
enum class OutLayout {
  folded,  // dense (batch, row, head, 512), the operator's own layout
  padded,  // every stride padded, so a stray write lands in a gap
};

struct CombineCase {
  const char* name;
  int capacity;                 // kMaxSplits of the instantiation
  std::vector<int> splits;      // split count of every sequence
  int num_heads_k;
  int seqlen_q;
  LsePattern lse = LsePattern::random;
  OutLayout layout = OutLayout::folded;
};

// The buffers of one combine launch, owned on the host (the emulated
// device's memory is host memory).
template <typename T>
struct Problem {
  int batch, heads, rows, R;
  std::vector<int> num_splits;  // prefix array, batch + 1 entries
  std::vector<float> lse_accum, o_accum;
  std::vector<float> lse;
  std::vector<T> out;
  long o_batch_stride, o_row_stride, o_head_stride;
  Flash_fwd_mla_params params{};
};

// Marks outputs nobody may touch; finite, so a compare shows the old value.
constexpr float kLseSentinel = 12345.0f;
constexpr float kOutSentinel = -7.5f;

template <typename T>
Problem<T> make_problem(const CombineCase& c, unsigned seed) {
  Problem<T> p;
  p.batch = int(c.splits.size());
  p.heads = c.num_heads_k;
  p.rows = c.seqlen_q;
  p.R = p.heads * p.rows;
  p.num_splits.assign(1, 0);
  for (int n : c.splits) p.num_splits.push_back(p.num_splits.back() + n);
  // At least one slot more than used: a read past the batch's slots would
  // pick up values that change the result.
  const int slots = std::max(p.num_splits.back(), 0) + 1;

  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f), spread(-3.0f, 5.0f);
  p.lse_accum.resize(size_t(slots) * p.R);
  p.o_accum.resize(size_t(slots) * p.R * kDv);
  for (float& v : p.o_accum) v = value(gen);
  const float equal_lse = 3.25f;
  for (int b = 0; b < p.batch; ++b) {
    const int s0 = p.num_splits[b], n = c.splits[b];
    for (int s = 0; s < std::max(n, 0); ++s) {
      for (int r = 0; r < p.R; ++r) {
        float& l = p.lse_accum[size_t(s0 + s) * p.R + r];
        switch (c.lse) {
          case LsePattern::random: l = spread(gen); break;
          case LsePattern::equal: l = equal_lse; break;
          case LsePattern::one_neg_inf: l = s == n / 2 ? -kInf : spread(gen); break;
          case LsePattern::all_neg_inf: l = -kInf; break;
        }
        if (l == -kInf) {
          // Any weight above zero would make this row dominate the merge.
          float* row = &p.o_accum[(size_t(s0 + s) * p.R + r) * kDv];
          std::fill(row, row + kDv, 1e30f);
        }
      }
    }
  }
  for (int s = p.num_splits.back(); s < slots; ++s) {
    for (int r = 0; r < p.R; ++r) p.lse_accum[size_t(s) * p.R + r] = 50.0f;
  }

  // Output layout (batch, row, head, 512), optionally with gaps.
  const int pad = c.layout == OutLayout::padded ? 64 : 0;
  p.o_head_stride = kDv + pad;
  p.o_row_stride = p.heads * p.o_head_stride + pad;
  p.o_batch_stride = p.rows * p.o_row_stride + pad;
  p.out.assign(size_t(p.batch) * p.o_batch_stride, T(kOutSentinel));
  p.lse.assign(size_t(p.batch) * p.R, kLseSentinel);

  Flash_fwd_mla_params& q = p.params;
  q.batch_size = p.batch;
  // The scratch buffers hold batch_size + num_sm_parts slots.
  q.num_sm_parts = slots - p.batch;
  q.seqlen_q = p.rows;
  q.num_heads_k = p.heads;
  q.d_v = kDv;
  q.num_splits_ptr = p.num_splits.data();
  q.softmax_lse_accum_ptr = p.lse_accum.data();
  q.o_accum_ptr = p.o_accum.data();
  q.o_ptr = p.out.data();
  q.softmax_lse_ptr = p.lse.data();
  q.o_batch_stride = p.o_batch_stride;
  q.o_row_stride = p.o_row_stride;
  q.o_head_stride = p.o_head_stride;
  return p;
}

template <typename T, int kMaxSplits>
emudev::Status launch_combine(const Problem<T>& p) {
  const vandrel::gpu::Dim3 grid(p.batch * p.heads * p.rows, 1, 1);
  return vandrel::gpu::launch(&flash::flash_fwd_splitkv_mla_combine_kernel<T, float, long, kDv, kMaxSplits>, grid,
                              vandrel::gpu::Dim3(128, 1, 1), 0, nullptr, p.params);
}

template <typename T>
emudev::Status launch_with_capacity(const Problem<T>& p, int capacity) {
  switch (capacity) {
    case 32: return launch_combine<T, 32>(p);
    case 64: return launch_combine<T, 64>(p);
    case 96: return launch_combine<T, 96>(p);
    case 128: return launch_combine<T, 128>(p);
    case 160: return launch_combine<T, 160>(p);
  }
  ADD_FAILURE() << "no combine kernel of capacity " << capacity;
  return emudev::ErrorInvalidValue;
}

// Relative half-unit of the element type's last place, doubled: the device
// rounds a float32 merge, the reference a float64 one, and the two may fall
// on different sides of a rounding boundary.
template <typename T>
double element_tolerance() {
  return std::is_same<T, cutlass::bfloat16_t>::value ? std::ldexp(1.0, -8) : std::ldexp(1.0, -10);
}

template <typename T>
void check_against_reference(const CombineCase& c, const Problem<T>& p) {
  const double tol = element_tolerance<T>();
  for (int b = 0; b < p.batch; ++b) {
    const int s0 = p.num_splits[b], n = c.splits[b];
    for (int r = 0; r < p.R; ++r) {
      const int head = r / p.rows, row = r % p.rows;
      const T* got = &p.out[b * p.o_batch_stride + head * p.o_head_stride + row * p.o_row_stride];
      const float got_lse = p.lse[size_t(b) * p.R + r];
      SCOPED_TRACE("batch " + std::to_string(b) + " head " + std::to_string(head) + " row " + std::to_string(row));
      if (n == 1) {
        EXPECT_EQ(got_lse, kLseSentinel);
        for (int x = 0; x < kDv; ++x) ASSERT_EQ(float(got[x]), kOutSentinel) << "column " << x;
        continue;
      }
      double m = -INFINITY;
      for (int s = 0; s < n; ++s) m = std::max(m, double(p.lse_accum[size_t(s0 + s) * p.R + r]));
      double sum = 0;
      for (int s = 0; s < n; ++s) {
        const double l = p.lse_accum[size_t(s0 + s) * p.R + r];
        if (l != -INFINITY) sum += std::exp(l - m);
      }
      const double L = sum == 0 ? INFINITY : std::log(sum) + m;
      if (std::isinf(L)) {
        EXPECT_EQ(got_lse, kInf);
      } else {
        EXPECT_NEAR(got_lse, L, 2e-6 * (1 + std::fabs(L)));
      }
      for (int x = 0; x < kDv; ++x) {
        double ref = 0;
        if (!std::isinf(L)) {
          for (int s = 0; s < n; ++s) {
            const double l = p.lse_accum[size_t(s0 + s) * p.R + r];
            if (l == -INFINITY) continue;
            ref += std::exp(l - L) * p.o_accum[(size_t(s0 + s) * p.R + r) * kDv + x];
          }
        }
        ASSERT_NEAR(float(got[x]), ref, tol * std::fabs(ref) + 3e-5) << "column " << x;
      }
    }
  }
  // The gaps of a padded layout keep their sentinel: every write went to
  // the block's own 512 columns.
  size_t touched = 0;
  for (int b = 0; b < p.batch; ++b) {
    if (c.splits[b] == 1) continue;
    touched += size_t(p.R) * kDv;
  }
  size_t sentinels = 0;
  for (const T& v : p.out) sentinels += float(v) == kOutSentinel;
  EXPECT_EQ(sentinels, p.out.size() - touched);
}

struct CombineParam {
  CombineCase c;
  Dtype dtype;
  emudev::Schedule schedule = {};
};

std::string param_name(const testing::TestParamInfo<CombineParam>& info) {
  return std::string(info.param.c.name) + (info.param.dtype == Dtype::bf16 ? "_bf16" : "_fp16") +
         emudev::schedule_suffix(info.param.schedule);
}

class CombineKernel : public ScheduledKernelTest<CombineParam> {
 protected:
  template <typename T>
  void run() {
    const CombineCase& c = GetParam().c;
    Problem<T> p = make_problem<T>(c, 1234u + unsigned(c.capacity));
    ASSERT_EQ(launch_with_capacity(p, c.capacity), emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_against_reference(c, p);
  }
};

TEST_P(CombineKernel, MatchesFloat64Merge) {
  if (GetParam().dtype == Dtype::bf16) {
    run<cutlass::bfloat16_t>();
  } else {
    run<cutlass::half_t>();
  }
}

std::vector<int> repeat(int n, int times) { return std::vector<int>(size_t(times), n); }

const CombineCase kCases[] = {
    // Unsplit sequences keep what the attention kernel wrote, also between
    // split ones.
    {"unsplit_only", 32, {1, 1, 1}, 1, 3},
    {"unsplit_between_split", 32, {1, 3, 1, 2}, 2, 3},
    {"two_equal_lse", 32, {2, 2}, 1, 4, LsePattern::equal},
    // Group-of-four loop plus every remainder length.
    {"remainders", 32, {4, 5, 6, 7, 8}, 1, 2},
    {"neg_inf_split", 32, {3, 6}, 1, 4, LsePattern::one_neg_inf},
    {"all_neg_inf", 32, {2, 5}, 1, 2, LsePattern::all_neg_inf},
    {"no_split_at_all", 32, {0, 2}, 1, 2},
    // Only lane 0's second value is a real split.
    {"thirty_three_in_64", 64, {33}, 1, 2},
    {"full_32", 32, {32}, 1, 2},
    {"full_64", 64, {64}, 1, 1},
    {"full_96", 96, {96}, 1, 1},
    {"full_128", 128, {128}, 1, 1},
    {"full_160", 160, {160, 1}, 1, 1},
    {"strided_rows", 32, {2, 1, 4}, 2, 3, LsePattern::random, OutLayout::padded},
    {"strided_rows_160", 160, {37, 2}, 3, 1, LsePattern::random, OutLayout::padded},
};

std::vector<CombineParam> all_params() {
  std::vector<CombineParam> out;
  for (const CombineCase& c : kCases) {
    out.push_back({c, Dtype::bf16});
    out.push_back({c, Dtype::fp16});
  }
  // Warp 0 hands the split weights to the other warps through shared
  // memory: with the threads racing ahead in either direction, or in a
  // seeded order, a reader that gets there first sees stale weights.
  const emudev::Schedule racing[] = {{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy},
                                     {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::Greedy},
                                     {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1}};
  for (const CombineCase* c : {&kCases[3], &kCases[14]}) {
    for (const emudev::Schedule& s : racing) out.push_back({*c, Dtype::bf16, s});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CombineKernel, testing::ValuesIn(all_params()), param_name);

// Two splits of equal mass: exactly the mean, and the mass doubles.
TEST(CombineKernelEqualSplits, MeanAndLnTwo) {
  emudev::reset();
  const CombineCase c{"equal", 32, {2}, 1, 1, LsePattern::equal};
  Problem<cutlass::bfloat16_t> p = make_problem<cutlass::bfloat16_t>(c, 7u);
  ASSERT_EQ((launch_combine<cutlass::bfloat16_t, 32>(p)), emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
  EXPECT_FLOAT_EQ(p.lse[0], 3.25f + float(std::log(2.0)));
  for (int x = 0; x < kDv; ++x) {
    const float mean = 0.5f * p.o_accum[x] + 0.5f * p.o_accum[kDv + x];
    ASSERT_EQ(float(p.out[x]), float(cutlass::bfloat16_t(mean))) << "column " << x;
  }
}

// A NaN partial log-sum-exp makes the sum NaN: the final log-sum-exp is
// +inf rather than NaN, whichever split carries it.
class CombineKernelNanLse : public testing::TestWithParam<int> {};

TEST_P(CombineKernelNanLse, GivesInfiniteLse) {
  emudev::reset();
  const int nan_split = GetParam();
  const CombineCase c{"nan", 64, {1, 37}, 1, 2};
  Problem<cutlass::bfloat16_t> p = make_problem<cutlass::bfloat16_t>(c, 11u);
  for (int r = 0; r < p.R; ++r) p.lse_accum[size_t(p.num_splits[1] + nan_split) * p.R + r] = NAN;
  ASSERT_EQ((launch_combine<cutlass::bfloat16_t, 64>(p)), emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
  EXPECT_EQ(p.lse[0], kLseSentinel) << "the unsplit sequence is left alone";
  for (int r = 0; r < p.R; ++r) EXPECT_EQ(p.lse[size_t(p.R) + r], kInf) << "row " << r;
}

INSTANTIATE_TEST_SUITE_P(Splits, CombineKernelNanLse, testing::Values(0, 5, 32, 36),
                         [](const testing::TestParamInfo<int>& info) { return "split_" + std::to_string(info.param); });

// The merged row is rounded to the nearest element value, ties to even. One
// split of weight exactly 1 (the other's log-sum-exp is -inf) carries the
// values through the merge unchanged.
struct RoundingCase {
  float in, out;
};

template <typename T>
void check_rounding(const std::vector<RoundingCase>& cases) {
  emudev::reset();
  const CombineCase c{"rounding", 32, {2}, 1, 1, LsePattern::one_neg_inf};
  Problem<T> p = make_problem<T>(c, 5u);
  for (int x = 0; x < kDv; ++x) p.o_accum[x] = cases[size_t(x) % cases.size()].in;
  ASSERT_EQ((launch_combine<T, 32>(p)), emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
  for (int x = 0; x < kDv; ++x) {
    const RoundingCase& r = cases[size_t(x) % cases.size()];
    ASSERT_EQ(float(p.out[x]), r.out) << "column " << x << ": " << r.in;
  }
}

TEST(CombineKernelRounding, NearestTiesToEven) {
  const float b = std::ldexp(1.0f, -8), h = std::ldexp(1.0f, -11);  // half an ulp at 1
  check_rounding<cutlass::bfloat16_t>({
      {1 + b, 1.0f},                                  // tie, down to even
      {1 + 3 * b, 1 + 4 * b},                         // tie, up to even
      {-(1 + 3 * b), -(1 + 4 * b)},
      {1 + b + std::ldexp(1.0f, -20), 1 + 2 * b},     // just above the tie
      {1 + 2 * b - std::ldexp(1.0f, -22), 1 + 2 * b}, // below a value, not truncated
  });
  check_rounding<cutlass::half_t>({
      {1 + h, 1.0f},
      {1 + 3 * h, 1 + 4 * h},
      {-(1 + 3 * h), -(1 + 4 * h)},
      {1 + h + std::ldexp(1.0f, -20), 1 + 2 * h},
      {1 + 2 * h - std::ldexp(1.0f, -22), 1 + 2 * h},
  });
}

// One split more than the capacity: every thread reports, the launch traps,
// and the failure waits for the next synchronising call.
class CombineKernelOverfull : public testing::TestWithParam<int> {};

TEST_P(CombineKernelOverfull, AssertsAndTraps) {
  emudev::reset();
  const int capacity = GetParam();
  const CombineCase c{"overfull", capacity, {2, capacity + 1}, 1, 1};
  Problem<cutlass::half_t> p = make_problem<cutlass::half_t>(c, 3u);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const emudev::Status launched = launch_with_capacity(p, capacity);
  const emudev::Status synced = emudev::device_synchronize();
  const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(launched, emudev::Success);
  EXPECT_EQ(synced, emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::get_last_error(), emudev::ErrorLaunchFailure) << "the failure is sticky";
  const std::regex line(
      "Assertion failed \\([^:]*vandrel/flash_fwd_mla_kernel\\.h:[0-9]+\\): actual_num_splits <= kMaxSplits\n");
  EXPECT_TRUE(std::regex_search(printed, line)) << printed.substr(0, 400);
  emudev::reset();
}

INSTANTIATE_TEST_SUITE_P(Capacities, CombineKernelOverfull, testing::Values(32, 64, 96, 128, 160),
                         [](const testing::TestParamInfo<int>& info) {
                           return "capacity_" + std::to_string(info.param);
                         });

// A num_splits whose slots of a split batch lie outside the batch_size +
// num_sm_parts slots of the scratch buffers (a prefix that does not start
// at 0, or one from a bigger batch) is reported before any slot is read.
struct MisplacedCase {
  const char* name;
  void (*misplace)(Problem<cutlass::half_t>& p);
};

class CombineKernelSlotsOutside : public testing::TestWithParam<MisplacedCase> {};

TEST_P(CombineKernelSlotsOutside, AssertsAndTraps) {
  emudev::reset();
  const CombineCase c{"misplaced", 32, {1, 3, 2}, 1, 1};
  Problem<cutlass::half_t> p = make_problem<cutlass::half_t>(c, 5u);
  GetParam().misplace(p);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const emudev::Status launched = launch_with_capacity(p, 32);
  const emudev::Status synced = emudev::device_synchronize();
  const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(launched, emudev::Success);
  EXPECT_EQ(synced, emudev::ErrorLaunchFailure);
  const std::regex line(
      "Assertion failed \\([^:]*vandrel/flash_fwd_mla_kernel\\.h:[0-9]+\\): actual_num_splits <= 0 \\|\\| "
      "\\(split_offset >= 0 &&");
  EXPECT_TRUE(std::regex_search(printed, line)) << printed.substr(0, 400);
  emudev::reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CombineKernelSlotsOutside,
    testing::Values(MisplacedCase{"past_the_end", [](Problem<cutlass::half_t>& p) { p.num_splits = {3, 4, 7, 9}; }},
                    MisplacedCase{"before_the_start",
                                  [](Problem<cutlass::half_t>& p) { p.num_splits = {-3, -2, 1, 3}; }},
                    MisplacedCase{"fewer_partitions", [](Problem<cutlass::half_t>& p) { p.params.num_sm_parts = 2; }}),
    [](const testing::TestParamInfo<MisplacedCase>& info) { return std::string(info.param.name); });

// The launcher picks the smallest capacity that covers the partitions and
// the attention variant from the causal flag, with fixed geometry. Every
// partition row is empty and every sequence unsplit, so both kernels return
// at once and only the launches themselves are observed.
struct LauncherCase {
  int num_sm_parts;
  int capacity;
  int seqlen_q;
  unsigned char causal;  // the record's byte: any non-zero value means causal
};

class Launcher : public testing::TestWithParam<LauncherCase> {};

template <typename T, bool kCausal>
const void* attention_kernel() {
  using Traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  return reinterpret_cast<const void*>(
      &flash::flash_fwd_splitkv_mla_kernel<Traits, kCausal, flash::SharedStorageMLA<Traits>>);
}

template <typename T>
const void* combine_kernel(int capacity) {
  switch (capacity) {
    case 32: return reinterpret_cast<const void*>(&flash::flash_fwd_splitkv_mla_combine_kernel<T, float, long, 512, 32>);
    case 64: return reinterpret_cast<const void*>(&flash::flash_fwd_splitkv_mla_combine_kernel<T, float, long, 512, 64>);
    case 96: return reinterpret_cast<const void*>(&flash::flash_fwd_splitkv_mla_combine_kernel<T, float, long, 512, 96>);
    case 128: return reinterpret_cast<const void*>(&flash::flash_fwd_splitkv_mla_combine_kernel<T, float, long, 512, 128>);
    case 160: return reinterpret_cast<const void*>(&flash::flash_fwd_splitkv_mla_combine_kernel<T, float, long, 512, 160>);
  }
  return nullptr;
}

// A decoding step of two unsplit sequences with no keys, the first
// partition covering both and the others idle: both kernels run and return
// at once.
template <typename T>
struct IdleStep {
  static constexpr int kBatch = 2, kHeadsK = 1;
  std::vector<int> metadata, num_splits = {0, 1, 2}, seqlens = {0, 0};
  std::vector<float> lse;
  std::vector<T> out, cache = std::vector<T>(64 * 576);
  Flash_fwd_mla_params p{};

  IdleStep(int num_sm_parts, int seqlen_q, unsigned char causal)
      : lse(size_t(kBatch) * seqlen_q, kLseSentinel), out(size_t(kBatch) * seqlen_q * kDv, T(kOutSentinel)) {
    decode_record::make_schedule(seqlens, num_sm_parts, metadata, num_splits);
    p.batch_size = kBatch;
    p.seqlen_q = seqlen_q;
    p.d_qk = 576;
    p.d_v = kDv;
    p.num_heads_k = kHeadsK;
    p.head_ratio = 1;
    p.ngroups = seqlen_q;
    std::memcpy(&p.is_causal, &causal, 1);
    p.seqlens_k_ptr = seqlens.data();
    p.k_ptr = p.v_ptr = cache.data();
    p.o_ptr = out.data();
    p.softmax_lse_ptr = lse.data();
    p.o_batch_stride = long(seqlen_q) * kDv;
    p.o_row_stride = kDv;
    p.o_head_stride = kDv;
    p.page_block_size = 64;
    p.tile_scheduler_metadata_ptr = metadata.data();
    p.num_sm_parts = num_sm_parts;
    p.num_splits_ptr = num_splits.data();
  }
  IdleStep(const IdleStep&) = delete;
};

template <typename T>
void check_launches(const LauncherCase& c) {
  emudev::reset();
  const int batch = IdleStep<T>::kBatch, heads_k = IdleStep<T>::kHeadsK;
  IdleStep<T> step(c.num_sm_parts, c.seqlen_q, c.causal);
  const Flash_fwd_mla_params& p = step.p;
  // The caller's stream, not the device's default one.
  emudev::Stream stream{0};
  const unsigned long long default_before = emudev::default_stream()->launches;

  const long long before = vandrel::gpu::detail::launch_log().count;
  run_mha_fwd_splitkv_mla<T, 576>(step.p, &stream);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
  EXPECT_EQ(stream.launches, 2u) << "both kernels go to the caller's stream";
  EXPECT_EQ(emudev::default_stream()->launches, default_before);
  const auto& log = vandrel::gpu::detail::launch_log();
  ASSERT_EQ(log.count - before, 2);
  const auto& attention = log.records[(log.count - 2) % log.kDepth];
  const auto& combine = log.records[(log.count - 1) % log.kDepth];

  const void* expected_attention = c.causal ? attention_kernel<T, true>() : attention_kernel<T, false>();
  EXPECT_EQ(attention.kernel, expected_attention);
  EXPECT_EQ(attention.grid[0], unsigned((c.seqlen_q + 63) / 64));
  EXPECT_EQ(attention.grid[1], unsigned(heads_k));
  EXPECT_EQ(attention.grid[2], unsigned(c.num_sm_parts));
  EXPECT_EQ(attention.block[0], 256u);
  EXPECT_EQ(attention.dynamic_smem, 230400u);

  EXPECT_EQ(combine.kernel, combine_kernel<T>(c.capacity)) << "expected capacity " << c.capacity;
  EXPECT_EQ(combine.grid[0], unsigned(batch * heads_k * c.seqlen_q));
  EXPECT_EQ(combine.grid[1] * combine.grid[2], 1u);
  EXPECT_EQ(combine.block[0] * combine.block[1] * combine.block[2], 128u);
  EXPECT_EQ(combine.dynamic_smem, 0u);
  for (const auto* r : {&attention, &combine}) {
    ASSERT_EQ(r->param_bytes, sizeof(Flash_fwd_mla_params));
    EXPECT_EQ(std::memcmp(r->params, &p, sizeof(p)), 0) << "the record travels unchanged";
  }
  // Unsplit sequences without keys: the attention kernel wrote their final
  // rows (lse +inf), the combine kernel nothing.
  for (float v : step.lse) ASSERT_EQ(v, INFINITY);
}

TEST_P(Launcher, PicksKernelsAndGeometry) {
  check_launches<cutlass::bfloat16_t>(GetParam());
  check_launches<cutlass::half_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Capacities, Launcher,
                         testing::Values(LauncherCase{1, 32, 1, false}, LauncherCase{32, 32, 64, true},
                                         LauncherCase{33, 64, 65, false}, LauncherCase{64, 64, 16, true},
                                         LauncherCase{65, 96, 16, false}, LauncherCase{96, 96, 16, false},
                                         LauncherCase{97, 128, 16, false}, LauncherCase{128, 128, 16, true},
                                         LauncherCase{129, 160, 16, false}, LauncherCase{160, 160, 128, true},
                                         LauncherCase{16, 32, 3, 2}, LauncherCase{40, 64, 3, 0x80}),
                         [](const testing::TestParamInfo<LauncherCase>& info) {
                           const LauncherCase& c = info.param;
                           return "parts_" + std::to_string(c.num_sm_parts) + "_rows_" + std::to_string(c.seqlen_q) +
                                  (c.causal ? "_causal_byte_" + std::to_string(int(c.causal)) : std::string());
                         });

// The shared-memory opt-in is made on every call: after the runtime forgot
// it (a reset drops kernel attributes) the next call still launches.
TEST(LauncherOptIn, MadeOnEveryCall) {
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    check_launches<cutlass::bfloat16_t>(LauncherCase{8, 32, 2, 1});
  }
}

// Every fatal report of the launch layer, in a process of its own: the
// line names the check in the kernel header, the process ends with status
// 1, and the stream holds exactly what was enqueued before the check.
std::string header_path() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("tests/cpp/")) + "vandrel/flash_fwd_mla_kernel.h";
}

// Line of the n-th line of the kernel header that contains `text`.
int header_line(const std::string& text, int n = 0) {
  FILE* f = std::fopen(header_path().c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  int line = 0, found = -1;
  while (std::fgets(buf, sizeof buf, f)) {
    ++line;
    if (std::strstr(buf, text.c_str()) && n-- == 0) {
      found = line;
      break;
    }
  }
  std::fclose(f);
  return found;
}

std::string regex_escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

struct FatalCase {
  const char* name;
  void (*breakage)(Flash_fwd_mla_params& p);
  std::string (*report)();  // regex of the one stderr line
  unsigned long long enqueued;
};

constexpr const char* kHeaderPathRe = "[^:\n]*vandrel/flash_fwd_mla_kernel\\.h";

std::string assertion(const std::string& condition) {
  const int line = header_line("VANDREL_HOST_ASSERT(" + condition + ");");
  return std::string("Assertion failed \\(") + kHeaderPathRe + ":" + std::to_string(line) +
         "\\): " + regex_escape(condition);
}

// The n-th status check of the launcher; they are, in order, the opt-in,
// the attention launch and the combine launch.
std::string status(int n, emudev::Status s) {
  const int line = header_line("VANDREL_CUDA_CHECK(", n);
  return std::string("CUDA error \\(") + kHeaderPathRe + ":" + std::to_string(line) + "\\): " +
         regex_escape(emudev::error_string(s));
}

emudev::Stream* g_fatal_stream = nullptr;

void run_and_report_enqueued(const FatalCase& c) {
  emudev::reset();
  // Partition rows for the largest count a case sets.
  static IdleStep<cutlass::half_t> step(161, 2, 0);
  step.p.num_sm_parts = 4;
  static emudev::Stream stream{0};
  g_fatal_stream = &stream;
  std::atexit([] { std::fprintf(stderr, "enqueued %llu\n", g_fatal_stream->launches); });
  c.breakage(step.p);
  run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(step.p, &stream);
  std::fprintf(stderr, "returned\n");
  std::exit(0);
}

class LauncherFatal : public testing::TestWithParam<FatalCase> {};

TEST_P(LauncherFatal, ReportsAndExits) {
  const FatalCase& c = GetParam();
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::string expected = "^" + c.report() + "\nenqueued " + std::to_string(c.enqueued) + "\n$";
  EXPECT_EXIT(run_and_report_enqueued(c), testing::ExitedWithCode(1), expected);
}

const FatalCase kFatalCases[] = {
    {"value_head_256", [](Flash_fwd_mla_params& p) { p.d_v = 256; }, [] { return assertion("params.d_v == 512"); },
     0},
    {"separate_value_cache", [](Flash_fwd_mla_params& p) { p.v_ptr = static_cast<char*>(p.k_ptr) + 2; },
     [] { return assertion("params.k_ptr == params.v_ptr"); }, 0},
    {"page_block_48", [](Flash_fwd_mla_params& p) { p.page_block_size = 48; },
     [] { return assertion("is_supported_page_size(params.page_block_size)"); }, 0},
    // Pages of 128 rows whose stride is that of 64-row pages.
    {"page_block_128_rows_apart_64",
     [](Flash_fwd_mla_params& p) {
       p.page_block_size = 128;
       p.k_row_stride = 576;
       p.k_batch_stride = 64 * 576;
     },
     [] { return assertion("large_pages_rows_apart<Kernel_traits>(params)"); }, 0},
    // A part whose opt-in maximum is one byte short of the attention
    // kernel's shared storage refuses the attribute.
    {"opt_in_refused", [](Flash_fwd_mla_params&) { emudev::device_properties(0).sharedMemPerBlockOptin = 230399; },
     [] { return status(0, emudev::ErrorInvalidValue); }, 0},
    {"attention_grid_empty", [](Flash_fwd_mla_params& p) { p.num_heads_k = 0; },
     [] { return status(1, emudev::ErrorInvalidConfiguration); }, 0},
    // The attention kernel is already on the stream when the capacity runs out.
    {"partitions_161", [](Flash_fwd_mla_params& p) { p.num_sm_parts = 161; },
     [] { return assertion("false"); }, 1},
    {"combine_grid_empty", [](Flash_fwd_mla_params& p) { p.batch_size = 0; },
     [] { return status(2, emudev::ErrorInvalidConfiguration); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Checks, LauncherFatal, testing::ValuesIn(kFatalCases),
                         [](const testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

}  // namespace
