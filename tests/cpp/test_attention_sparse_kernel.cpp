// The sparse attention kernels on the emulated device, through their
// launchers (attention kernel, then the combine kernel): per query position
// an index list (distinct tokens, -1 padding at the end or scattered,
// duplicates, none at all), its gather plan and item lengths built on the
// host, the schedule from the metadata kernel over the item lengths, and
// every final row and log-sum-exp compared with a float64 reference that
// gathers exactly the listed tokens. The cache is bf16, fp16 (of the
// query's type) or e4m3 with a scale (bf16 and fp16 queries); every cache
// row that no index lists holds NaN (or infinities), so a row read that the
// plan does not name, or a partial group that is not cleared, shows in the
// results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
#include "vandrel/mla_params_sparse.h"
// After the kernel headers: in the emulated build they end with the device
// built-ins.
#include "sparse_problem.h"

namespace {

using namespace sparse_test;
using E4m3 = cutlass::float_e4m3_t;

// The cache element type and the query's.
enum class Cache { bf16, fp16, e4m3_bf16, e4m3_fp16 };

const char* cache_name(Cache cache) {
  switch (cache) {
    case Cache::bf16: return "bf16";
    case Cache::fp16: return "fp16";
    case Cache::e4m3_bf16: return "e4m3_bf16";
    case Cache::e4m3_fp16: return "e4m3_fp16";
  }
  return "?";
}

constexpr emudev::Schedule kReverse{emudev::ThreadOrder::Reverse};
constexpr emudev::Schedule kGreedy1{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1};
constexpr emudev::Schedule kGreedy3{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 3};

struct SparseParam {
  SparseCase c;
  Cache cache;
  emudev::Schedule schedule = {};
};

void PrintTo(const SparseParam& p, std::ostream* os) {
  *os << p.c.name << " " << cache_name(p.cache) << emudev::schedule_suffix(p.schedule);
}

std::string param_name(const testing::TestParamInfo<SparseParam>& info) {
  return std::string(info.param.c.name) + "_" + cache_name(info.param.cache) +
         emudev::schedule_suffix(info.param.schedule);
}

// e4m3 codes spread over most of the range; the scale, not a power of two,
// brings the real values back to about (-1, 1).
constexpr float kCodeRange = 300.0f;
constexpr float kKvScale = 1.0f / 300.0f;

class AttentionSparseKernel : public ScheduledKernelTest<SparseParam> {
 protected:
  template <typename T, typename KV>
  void run() {
    const SparseCase& c = GetParam().c;
    constexpr bool kE4m3 = std::is_same<KV, E4m3>::value;
    SparseProblem<T, KV> p =
        make_sparse_problem<T, KV>(c, 977u + unsigned(c.seqlens_k.size() * 31 + c.ngroups + c.topk),
                                   kE4m3 ? kCodeRange : 1.0f, kE4m3 ? kKvScale : 1.0f);
    if (c.splits) {
      bool any_split = false;
      for (int i = 0; i < p.items; ++i) any_split |= p.num_splits[size_t(i) + 1] - p.num_splits[size_t(i)] > 1;
      ASSERT_TRUE(any_split) << "the case is meant to cut an item into split pieces";
    }
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    if constexpr (kE4m3) {
      run_mha_fwd_splitkv_mla_sparse_fp8<T>(p.params, nullptr);
    } else {
      run_mha_fwd_splitkv_mla_sparse<T>(p.params, nullptr);
    }
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_sparse_results(c, p);
  }
};

TEST_P(AttentionSparseKernel, MatchesFloat64ReferenceOfTheListedTokens) {
  switch (GetParam().cache) {
    case Cache::bf16: return run<cutlass::bfloat16_t, cutlass::bfloat16_t>();
    case Cache::fp16: return run<cutlass::half_t, cutlass::half_t>();
    case Cache::e4m3_bf16: return run<cutlass::bfloat16_t, E4m3>();
    case Cache::e4m3_fp16: return run<cutlass::half_t, E4m3>();
  }
}

constexpr float kScale = 0.0416666679f;  // 1 / sqrt(576)
constexpr float kSharp = 0.35f;          // peaked rows: a wrong key shows

using L = Listing;
// name, lengths, positions, heads per key head, key heads, topk, partitions, listing, scale, poison, splits, schedules
const SparseCase kCases[] = {
    // Lengths around one group: shorter than, equal to and longer than topk.
    {"topk64_lengths", {1, 63, 64, 65, 200}, 1, 16, 1, 64, 2, L::kDistinct, kScale, Poison::kNaN, false, true},
    // Four positions per sequence, each with its own listing: distinct,
    // scattered, repeated, none; infinities in the unlisted rows.
    {"topk128_positions", {300, 100, 128}, 4, 16, 1, 128, 3, L::kMixed, kSharp, Poison::kInf, false, true},
    {"topk128_scattered_padding", {1000, 70}, 2, 16, 1, 128, 1, L::kScattered, kSharp},
    // 2048 slots: a context ten times longer and one exactly as long, cut
    // into pieces.
    {"topk2048_long_context", {20000, 2048}, 2, 16, 1, 2048, 5, L::kDistinct, kSharp, Poison::kNaN, true},
    // Duplicates give more plan entries than the schedule covers (length
    // 1000 < topk): the last piece runs to the end of the plan.
    {"repeated_past_the_schedule", {1000, 10}, 1, 16, 1, 2048, 4, L::kRepeated, kSharp, Poison::kNaN, true, true},
    // About half of the slots used: pieces clamped to the plan, some with
    // no group left.
    {"scattered_fewer_than_scheduled", {5000}, 1, 16, 1, 2048, 4, L::kScattered, kSharp, Poison::kNaN, true},
    // No entry: zero rows and lse +inf, whole (length 0 and 64) and merged
    // from split pieces without a group.
    {"no_entries", {0, 64, 3000}, 2, 16, 1, 1024, 3, L::kNone, kScale, Poison::kNaN, true},
    {"ngroups64_two_key_heads", {400, 90}, 2, 64, 2, 256, 3, L::kMixed, kSharp, Poison::kNaN, false, true},
    {"ngroups128_two_tiles", {700}, 1, 128, 1, 512, 2, L::kScattered, kSharp},
    {"ngroups32_partial_tile", {150, 300}, 3, 32, 1, 192, 2, L::kMixed, kSharp},
    {"skewed_batch", {9000, 3, 64, 2100, 700, 0}, 1, 16, 1, 2048, 6, L::kDistinct, kSharp, Poison::kNaN, true},
};

std::vector<SparseParam> all_params() {
  std::vector<SparseParam> out;
  for (const SparseCase& c : kCases) {
    for (Cache cache : {Cache::bf16, Cache::fp16, Cache::e4m3_bf16, Cache::e4m3_fp16}) {
      out.push_back({c, cache});
    }
    if (c.more_schedules) {
      out.push_back({c, Cache::bf16, kReverse});
      out.push_back({c, Cache::e4m3_fp16, kReverse});
      out.push_back({c, Cache::fp16, kGreedy1});
      out.push_back({c, Cache::e4m3_bf16, kGreedy3});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionSparseKernel, testing::ValuesIn(all_params()), param_name);

}  // namespace
