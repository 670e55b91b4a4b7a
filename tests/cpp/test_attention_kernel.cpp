// The split-KV attention kernel on the emulated device: random bf16/fp16
// queries against a paged cache reached through a shuffled block table, a
// schedule from the metadata kernel, and every final row, partial row and
// log-sum-exp compared with a float64 evaluation of the contract:
//   out(i) = sum_j softmax(scale * q_i . k_j) v_j,  lse(i) = ln sum_j exp(scale * q_i . k_j)
// over the keys of the piece that the row may see (v_j = first 512 channels
// of k_j). Pieces of a split sequence are checked slot by slot in
// out_accum / softmax_lse_accum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "emudev/fastmath.h"
#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
// After the kernel headers: in the emulated build they end with the device
// built-ins.
#include "attention_problem.h"

namespace {

using namespace attention_test;

template <typename T, bool Causal>
emudev::Status launch_attention(const Flash_fwd_mla_params& params) {
  using Traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  using Storage = flash::SharedStorageMLA<Traits>;
  auto kernel = &flash::flash_fwd_splitkv_mla_kernel<Traits, Causal, Storage>;
  const emudev::Status set = vandrel::gpu::set_max_dynamic_smem(kernel, int(sizeof(Storage)));
  if (set != emudev::Success) return set;
  const vandrel::gpu::Dim3 grid(unsigned(params.seqlen_q + 63) / 64, unsigned(params.num_heads_k),
                                unsigned(params.num_sm_parts));
  return vandrel::gpu::launch(kernel, grid, vandrel::gpu::Dim3(256, 1, 1), sizeof(Storage), nullptr, params);
}


// How emudev interleaves a block's threads. A read that a missing barrier
// leaves unordered sees the other outcome only under some schedules: the
// reverse thread order flips which warpgroup reaches a barrier first, and
// the greedy policy with a seed lets one thread run as far ahead as the
// barriers allow, which is what exposes a missing statistics barrier (the
// loader warpgroup gets ahead of the compute warpgroup) and a missing
// barrier before the output staging (the compute warpgroup overwrites the
// tiles while the loader's last product still reads them).
constexpr emudev::Schedule kReverse{emudev::ThreadOrder::Reverse};
constexpr emudev::Schedule kGreedy1{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1};
constexpr emudev::Schedule kGreedy2{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 2};

struct AttnParam {
  AttnCase c;
  Dtype dtype;
  emudev::Schedule schedule = {};
};

void PrintTo(const AttnParam& p, std::ostream* os) {
  *os << p.c.name << (p.dtype == Dtype::bf16 ? " bf16" : " fp16") << emudev::schedule_suffix(p.schedule);
}

std::string param_name(const testing::TestParamInfo<AttnParam>& info) {
  return std::string(info.param.c.name) + (info.param.dtype == Dtype::bf16 ? "_bf16" : "_fp16") +
         emudev::schedule_suffix(info.param.schedule);
}

class AttentionKernel : public ScheduledKernelTest<AttnParam> {
 protected:
  template <typename T>
  void run() {
    const AttnCase& c = GetParam().c;
    Problem<T> p = make_problem<T>(c, 977u + unsigned(c.seqlens_k.size() * 31 + c.ngroups));
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    const emudev::Status launched =
        c.causal ? launch_attention<T, true>(p.params) : launch_attention<T, false>(p.params);
    ASSERT_EQ(launched, emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_results(c, p);
  }
};

TEST_P(AttentionKernel, MatchesFloat64Reference) {
  if (GetParam().dtype == Dtype::bf16) {
    run<cutlass::bfloat16_t>();
  } else {
    run<cutlass::half_t>();
  }
}

constexpr float kScale = 0.0416666679f;  // 1 / sqrt(576)
// A scale that makes the softmax peaky: the running maximum moves between
// blocks and the rescale factors matter.
constexpr float kSharp = 0.35f;

const AttnCase kCases[] = {
    // Whole sequences (one partition): lengths around a block edge, and
    // an empty one (zero rows, +inf).
    {"block_edges_whole", {1, 63, 64, 65, 0}, 1, 16, 1, 1, false, kScale, true},
    {"empty_sequence", {0}, 1, 16, 1, 1, false, kScale},
    // Split pieces: the last partition holds a partial last block, earlier
    // ones are cut on block boundaries.
    {"long_split", {3000}, 1, 16, 1, 5, false, kSharp},
    {"long_whole", {2500}, 1, 16, 1, 1, false, kSharp},
    // A 132-multiprocessor schedule: every piece is one block long.
    {"one_block_pieces", {0, 1, 200, 777}, 1, 16, 1, 132, false, kScale, true},
    // More partitions than work: the empty ones must write nothing.
    {"idle_partitions", {10, 20}, 1, 16, 1, 6, false, kSharp},
    // Two query tiles (seqlen_q = 128) and a tile and a half (80 rows).
    {"two_tiles_split", {700, 1, 130}, 2, 64, 1, 3, false, kSharp, true},
    {"tile_and_a_half", {200, 90}, 5, 16, 1, 2, false, kScale},
    {"ngroups_128", {300}, 1, 128, 1, 2, false, kSharp},
    // Two key heads: head offsets of query, cache and outputs.
    {"two_key_heads", {100, 257}, 1, 16, 2, 3, false, kSharp},
    // Causal with two positions: the first position's rows miss the last
    // key; sequences of one key leave those rows empty.
    {"causal_two_positions", {65, 64, 1, 130, 1000}, 2, 16, 1, 4, true, kSharp, true},
    // More than 66 positions: the hidden keys of the first positions reach
    // past the last two blocks.
    {"causal_100_positions", {300, 150, 99}, 100, 1, 1, 3, true, kSharp},
};

std::vector<AttnParam> all_params() {
  std::vector<AttnParam> out;
  for (const AttnCase& c : kCases) {
    out.push_back({c, Dtype::bf16});
    out.push_back({c, Dtype::fp16});
    if (c.more_schedules) {
      out.push_back({c, Dtype::bf16, kReverse});
      out.push_back({c, Dtype::fp16, kReverse});
      out.push_back({c, Dtype::bf16, kGreedy1});
      out.push_back({c, Dtype::fp16, kGreedy2});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionKernel, testing::ValuesIn(all_params()), param_name);

// ---- pages of other sizes ------------------------------------------------------
//
// The same problems over a cache of pages of P tokens (16: a key block spans
// four pages; 256: it is a quarter of one), through the kernel that looks
// every row up in the block table. The problem's 64-token cache stays the
// reference; the kernel reads a copy in pages of P in shuffled order, every
// row no sequence owns NaN, every table entry past a sequence's pages naming
// a NaN page, and the table exactly as wide as the longest sequence's pages.

template <typename T>
struct Repaged {
  std::vector<T> kcache;
  std::vector<int> block_table;
};

template <typename T>
Repaged<T> repage(Problem<T>& p, int page, unsigned seed) {
  const size_t row = size_t(p.h_k) * kD;
  int width = 1, used = 0;
  for (int s : p.seqlens_k) {
    width = std::max(width, (s + page - 1) / page);
    used += (s + page - 1) / page;
  }
  const int num_pages = used + 1;  // page 0: NaN
  std::vector<int> order(static_cast<size_t>(used));
  std::iota(order.begin(), order.end(), 1);
  std::mt19937 gen(seed);
  std::shuffle(order.begin(), order.end(), gen);
  Repaged<T> r;
  r.kcache.assign(size_t(num_pages) * page * row, T(std::numeric_limits<float>::quiet_NaN()));
  r.block_table.assign(size_t(p.batch) * width, 0);
  int next = 0;
  for (int b = 0; b < p.batch; ++b) {
    for (int t = 0; t < p.seqlens_k[b]; ++t) {
      if (t % page == 0) r.block_table[size_t(b) * width + t / page] = order[size_t(next++)];
      const int from = p.block_table[size_t(b) * p.max_blocks + t / kPage];
      const int to = r.block_table[size_t(b) * width + t / page];
      std::copy_n(&p.kcache[(size_t(from) * kPage + t % kPage) * row], row,
                  &r.kcache[(size_t(to) * page + t % page) * row]);
    }
  }
  Flash_fwd_mla_params& a = p.params;
  a.k_ptr = a.v_ptr = r.kcache.data();
  a.k_batch_stride = a.v_batch_stride = int64_t(page) * a.k_row_stride;
  a.block_table_ptr = r.block_table.data();
  a.block_table_batch_stride = width;
  a.max_num_blocks_per_seq = width;
  a.page_block_size = page;
  a.num_blocks = num_pages;
  return r;
}

template <typename T, bool Causal>
emudev::Status launch_pages_attention(const Flash_fwd_mla_params& params) {
  using Traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  using Storage = flash::SharedStorageMLA<Traits>;
  auto kernel = &flash::flash_fwd_splitkv_mla_pages_kernel<Traits, Causal, Storage>;
  const emudev::Status set = vandrel::gpu::set_max_dynamic_smem(kernel, int(sizeof(Storage)));
  if (set != emudev::Success) return set;
  const vandrel::gpu::Dim3 grid(unsigned(params.seqlen_q + 63) / 64, unsigned(params.num_heads_k),
                                unsigned(params.num_sm_parts));
  return vandrel::gpu::launch(kernel, grid, vandrel::gpu::Dim3(256, 1, 1), sizeof(Storage), nullptr, params);
}

struct PagesParam {
  AttnCase c;
  Dtype dtype;
  emudev::Schedule schedule;
  int page;
};

void PrintTo(const PagesParam& p, std::ostream* os) {
  *os << p.c.name << (p.dtype == Dtype::bf16 ? " bf16" : " fp16") << emudev::schedule_suffix(p.schedule)
      << " pages of " << p.page;
}

class AttentionKernelPages : public ScheduledKernelTest<PagesParam> {
 protected:
  template <typename T>
  void run() {
    const AttnCase& c = GetParam().c;
    Problem<T> p = make_problem<T>(c, 977u + unsigned(c.seqlens_k.size() * 31 + c.ngroups));
    const Repaged<T> paged = repage(p, GetParam().page, 5u + unsigned(GetParam().page));
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    const emudev::Status launched =
        c.causal ? launch_pages_attention<T, true>(p.params) : launch_pages_attention<T, false>(p.params);
    ASSERT_EQ(launched, emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_results(c, p);
  }
};

TEST_P(AttentionKernelPages, MatchesFloat64Reference) {
  if (GetParam().dtype == Dtype::bf16) {
    run<cutlass::bfloat16_t>();
  } else {
    run<cutlass::half_t>();
  }
}

const AttnCase kPagesCases[] = {
    {"block_edges_whole", {1, 63, 64, 65, 0}, 1, 16, 1, 1, false, kScale},
    {"long_split", {3000}, 1, 16, 1, 5, false, kSharp},
    {"causal_two_positions", {65, 64, 1, 130, 1000}, 2, 16, 1, 4, true, kSharp},
    // The longest sequence last, its last block partial: a lookup of a row
    // past its length would read past the table (under the memory check).
    {"longest_last", {65, 200}, 1, 16, 1, 2, false, kScale},
};

std::vector<PagesParam> pages_params() {
  std::vector<PagesParam> out;
  for (int page : {16, 256}) {
    for (const AttnCase& c : kPagesCases) {
      out.push_back({c, Dtype::bf16, {}, page});
      out.push_back({c, Dtype::fp16, page == 16 ? kReverse : kGreedy1, page});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionKernelPages, testing::ValuesIn(pages_params()),
                         [](const testing::TestParamInfo<PagesParam>& info) {
                           return std::string(info.param.c.name) +
                                  (info.param.dtype == Dtype::bf16 ? "_bf16" : "_fp16") +
                                  emudev::schedule_suffix(info.param.schedule) + "_pages_of_" +
                                  std::to_string(info.param.page);
                         });

// ---- schedules that do not fit the launch -----------------------------------
//
// A schedule left over from another decoding step, or made for another
// batch, ends in the device assertion that names what does not fit, instead
// of dropped keys, NaN, or writes past the split slots. The attention blocks
// that find the misfit write nothing; the combine kernel behind them
// reports it, so these cases run the whole launcher.

// Recomputes the problem's schedule for other key lengths (same batch size).
template <typename T>
void schedule_for(Problem<T>& p, std::vector<int> lens, int parts) {
  Mla_metadata_params mp{};
  mp.seqlens_k_ptr = lens.data();
  mp.tile_scheduler_metadata_ptr = p.metadata.data();
  mp.num_splits_ptr = p.num_splits.data();
  mp.batch_size = int(lens.size());
  mp.block_n = kPage;
  mp.overhead_blocks = 5;
  mp.num_sm_parts = parts;
  get_mla_metadata_func(mp, nullptr);
}

std::string regex_quote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Runs the decoding step's two kernels and checks that it ends in the
// combine kernel's report of `misfit` (the enumerator) with `text`.
template <typename T>
void expect_misfit_report(Problem<T>& p, const std::string& misfit, const std::string& text) {
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
  testing::internal::CaptureStdout();
  run_mha_fwd_splitkv_mla<T, 576>(p.params, nullptr);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(emudev::device_synchronize(), emudev::ErrorLaunchFailure);
  const std::regex report("Assertion failed \\([^:\n]*vandrel/flash_fwd_mla_kernel\\.h:[0-9]+\\): misfit != " +
                          misfit + " && " + regex_quote("\"" + text + "\"") + "\n");
  EXPECT_TRUE(std::regex_search(printed, report)) << printed;
}

struct MisfitCase {
  const char* name;
  std::vector<int> seqlens_k;
  int num_sm_parts;
  std::function<void(Problem<cutlass::bfloat16_t>&)> misfit;
  const char* code;  // the enumerator reported
  const char* text;
};

std::ostream& operator<<(std::ostream& os, const MisfitCase& c) { return os << c.name; }

class AttentionScheduleMisfit : public testing::TestWithParam<MisfitCase> {
 protected:
  void SetUp() override { emudev::reset(); }
  void TearDown() override { emudev::reset(); }
};

TEST_P(AttentionScheduleMisfit, EndsInTheDeviceAssertion) {
  using T = cutlass::bfloat16_t;
  const MisfitCase& c = GetParam();
  const AttnCase shape{c.name, c.seqlens_k, 1, 16, 1, c.num_sm_parts, false, kSharp};
  Problem<T> p = make_problem<T>(shape, 31u);
  c.misfit(p);
  expect_misfit_report(p, c.code, c.text);
  // Whatever ran before the trap stayed inside the scratch buffers: their
  // guard tails (the last kRowPad rows) are untouched.
  const size_t rows = size_t(p.batch + p.parts) * p.h_k * p.s_f;
  for (size_t i = rows; i < p.lse_accum.size(); ++i) ASSERT_EQ(p.lse_accum[i], kSentinel) << i;
  for (size_t i = rows * kDv; i < p.out_accum.size(); ++i) ASSERT_EQ(p.out_accum[i], kSentinel) << i;
}

std::vector<int> minus_one(std::vector<int> v) {
  for (int& x : v) x = std::max(x - 1, 0);
  return v;
}

constexpr const char* kOtherLengths = "tile_scheduler_metadata was computed for other key lengths (seqlens_k)";
constexpr const char* kForeignSplits = "num_splits does not belong to tile_scheduler_metadata";

const MisfitCase kMisfitCases[] = {
    // The previous step's schedule: every length one shorter.
    {"previous_step", {200, 64, 129, 700}, 3,
     [](Problem<cutlass::bfloat16_t>& p) { schedule_for(p, minus_one(p.seqlens_k), p.parts); },
     "kScheduleOfOtherKeyLengths", kOtherLengths},
    // Would drop key 128.
    {"keys_128_for_129", {129}, 1, [](Problem<cutlass::bfloat16_t>& p) { schedule_for(p, {128}, p.parts); },
     "kScheduleOfOtherKeyLengths", kOtherLengths},
    {"keys_100_for_200", {200}, 2, [](Problem<cutlass::bfloat16_t>& p) { schedule_for(p, {100}, p.parts); },
     "kScheduleOfOtherKeyLengths", kOtherLengths},
    // Lengths that keep every block count: the rows would even work, but
    // the schedule was still made for other lengths.
    {"same_blocks_other_lengths", {100, 300}, 2,
     [](Problem<cutlass::bfloat16_t>& p) { schedule_for(p, {101, 299}, p.parts); }, "kScheduleOfOtherKeyLengths",
     kOtherLengths},
    // A schedule of three sequences used for the first two.
    {"other_batch_size", {100, 300, 50}, 2, [](Problem<cutlass::bfloat16_t>& p) { p.params.batch_size = 2; },
     "kScheduleOfAnotherBatchSize", "tile_scheduler_metadata was computed for another batch size"},
    // Fewer rows handed over than the schedule has.
    {"other_row_count", {700, 300}, 3, [](Problem<cutlass::bfloat16_t>& p) { p.params.num_sm_parts = 2; },
     "kScheduleOfAnotherRowCount", "tile_scheduler_metadata was computed for another number of partitions"},
    // num_splits of a one-partition schedule with a cut table: the combine
    // kernel would leave the pieces unmerged.
    {"num_splits_of_another_schedule", {3000}, 3, [](Problem<cutlass::bfloat16_t>& p) { p.num_splits = {0, 1}; },
     "kNumSplitsOfAnotherSchedule", kForeignSplits},
    // One split too many: the combine kernel would merge a slot nobody
    // wrote.
    {"num_splits_one_too_many", {3000}, 3, [](Problem<cutlass::bfloat16_t>& p) { p.num_splits[1] += 1; },
     "kNumSplitsOfAnotherSchedule", kForeignSplits},
    // A whole sequence that num_splits says was cut: the combine kernel
    // would overwrite its final rows.
    {"num_splits_cut_for_whole", {100, 300}, 1, [](Problem<cutlass::bfloat16_t>& p) { p.num_splits = {0, 2, 3}; },
     "kNumSplitsOfAnotherSchedule", kForeignSplits},
    // A prefix that puts a piece past the batch_size + num_sm_parts slots.
    {"slot_past_the_scratch", {3000}, 3, [](Problem<cutlass::bfloat16_t>& p) { p.num_splits = {2, 5}; },
     "kSplitSlotOutsideScratch", "num_splits puts a split slot outside batch_size + num_sm_parts"},
    // Row 1 of three pieces of one sequence begins a block late: keys
    // 1152 .. 1215 would be dropped.
    {"rows_leave_a_gap", {3000}, 3,
     [](Problem<cutlass::bfloat16_t>& p) { p.metadata[TileSchedulerMetaDataSize + 1] += 64; },
     "kPiecesDoNotTileTheBatch", "tile_scheduler_metadata: its rows leave a gap, overlap or skip a split"},
    // A table row of three entries for a sequence of five pages.
    {"sequence_beyond_its_table_row", {200, 300}, 2,
     [](Problem<cutlass::bfloat16_t>& p) { p.params.max_num_blocks_per_seq = 3; }, "kSequenceBeyondItsTableRow",
     "seqlens_k: a sequence needs more pages than its row of block_table holds"},
    {"page_outside_the_cache", {200, 300}, 2,
     [](Problem<cutlass::bfloat16_t>& p) { p.block_table[size_t(p.max_blocks) + 1] = p.num_pages; },
     "kPageOutsideTheCache", "block_table: a page id the keys are read from lies outside kcache (0 .. num_blocks - 1)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AttentionScheduleMisfit, testing::ValuesIn(kMisfitCases),
                         [](const testing::TestParamInfo<MisfitCase>& info) { return std::string(info.param.name); });

// The kernel finds its shared storage where the matrix descriptors need it,
// on a 1024-byte boundary; on the GPU that holds only while the kernel has
// no static shared memory. Moved elsewhere, the step ends in the report.
class AttentionSharedAlignment : public testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { emudev::reset(); }
  void TearDown() override { emudev::reset(); }
};

TEST_P(AttentionSharedAlignment, OffBoundaryStorageEndsInTheDeviceAssertion) {
  using T = cutlass::bfloat16_t;
  const AttnCase shape{"aligned", {100}, 1, 16, 1, 1, false, kScale};
  Problem<T> p = make_problem<T>(shape, 37u);
  emudev::set_dynamic_shared_offset(GetParam());
  expect_misfit_report(p, "kSharedStorageOffBoundary", "attention kernel: shared storage not on a 1024-byte boundary");
  for (float v : p.lse) ASSERT_EQ(v, kSentinel) << "nothing is written";
}

// 16 bytes past the boundary (the smallest step), 128 past (where a static
// __shared__ variable of the kernel would leave the extern array, which is
// 128-byte aligned), and half a swizzle pattern past.
INSTANTIATE_TEST_SUITE_P(Offsets, AttentionSharedAlignment, testing::Values(1040, 1152, 1536),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return "dynamic_offset_" + std::to_string(info.param);
                         });

TEST(AttentionSharedAlignmentBoundary, AnotherBoundaryPasses) {
  using T = cutlass::bfloat16_t;
  emudev::reset();
  const AttnCase c{"aligned_2048", {100, 65}, 1, 16, 1, 2, false, kScale};
  Problem<T> p = make_problem<T>(c, 41u);
  emudev::set_dynamic_shared_offset(2048);
  ASSERT_EQ((launch_attention<T, false>(p.params)), emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
  emudev::reset();
  check_results(c, p);
}

// ---- exact epilogue ---------------------------------------------------------------
//
// Scores built so that every step before the epilogue is exact: query row i
// has its base score b_i (an integer) in channel 0 and a one in channel
// 512 + i % 64; every key has a one in channel 0, small integers as values,
// and in channel 512 + x the offset 0 when x = j % 64, else -1 ... -4. With
// softmax_scale_log2 = 2 and whole blocks only, every block holds each
// row's maximum b_i, probabilities are 2^0 ... 2^-8, later factors are 1,
// and the sums and value products stay exact in float32 whatever their
// order. What the kernel writes is then fixed bit for bit by the
// epilogue's arithmetic on those exact sums: the reciprocal multiplied in,
// and lse = fma(raw maximum, softmax_scale, lg2(sum) * ln 2).

constexpr float kExactScaleLog2 = 2.0f;

template <typename T>
std::vector<int> make_exact(Problem<T>& p, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> base(-20, 20), value(-3, 3), offset(1, 4);
  std::vector<int> bases(size_t(p.batch) * p.s_f * p.h_k);
  for (int b = 0; b < p.batch; ++b) {
    for (int row = 0; row < p.s_f; ++row) {
      for (int h = 0; h < p.h_k; ++h) {
        const size_t r = (size_t(b) * p.s_f + row) * p.h_k + h;
        T* q = &p.q[r * kD];
        std::fill(q, q + kD, T(0.0f));
        bases[r] = base(gen);
        q[0] = T(float(bases[r]));
        q[kDv + row % 64] = T(1.0f);
      }
    }
    for (int j = 0; j < p.seqlens_k[size_t(b)]; ++j) {
      const int page = p.block_table[size_t(b) * p.max_blocks + j / kPage];
      for (int h = 0; h < p.h_k; ++h) {
        T* k = &p.kcache[((size_t(page) * kPage + j % kPage) * p.h_k + h) * kD];
        k[0] = T(1.0f);
        for (int x = 1; x < kDv; ++x) k[x] = T(float(value(gen)));
        for (int x = 0; x < 64; ++x) k[kDv + x] = T(x == j % 64 ? 0.0f : -float(offset(gen)));
      }
    }
  }
  p.params.softmax_scale_log2 = kExactScaleLog2;
  return bases;
}

template <typename T>
void check_exact(const AttnCase& c, const Problem<T>& p, const std::vector<int>& bases) {
  constexpr float kLn2 = 0.693147182f;
  for (const SchedPiece& s : pieces_of(p.metadata, p.num_splits, p.seqlens_k)) {
    for (int head = 0; head < p.h_k; ++head) {
      for (int row = 0; row < p.s_f; ++row) {
        SCOPED_TRACE(std::string(s.whole ? "final" : "partial") + " batch " + std::to_string(s.batch) + " head " +
                     std::to_string(head) + " row " + std::to_string(row));
        const size_t r = (size_t(s.batch) * p.s_f + row) * p.h_k + head;
        const T* q = &p.q[r * kD];
        double sum = 0;
        std::vector<double> acc(kDv, 0.0);
        for (int j = s.key_begin; j < s.key_end; ++j) {
          const int page = p.block_table[size_t(s.batch) * p.max_blocks + j / kPage];
          const T* k = &p.kcache[((size_t(page) * kPage + j % kPage) * p.h_k + head) * kD];
          const double w = std::exp2(double(kExactScaleLog2) * to_float(k[kDv + row % 64]));
          sum += w;
          for (int x = 0; x < kDv; ++x) acc[size_t(x)] += w * to_float(k[x]);
        }
        ASSERT_EQ(to_float(q[0]), float(bases[r]));
        const float lse = s.key_end > s.key_begin
                              ? std::fmaf(float(bases[r]), c.softmax_scale, emudev::lg2_approx(float(sum)) * kLn2)
                              : (s.whole ? INFINITY : -INFINITY);
        const float inv = s.key_end > s.key_begin ? emudev::rcp_rn(float(sum)) : 1.0f;
        if (s.whole) {
          EXPECT_EQ(p.lse[(size_t(s.batch) * p.h_k + head) * p.s_f + row], lse);
          const T* o = &p.out[size_t(s.batch * p.o_batch_stride + row * p.o_row_stride + head * p.o_head_stride)];
          for (int x = 0; x < kDv; ++x) {
            ASSERT_EQ(o[x].raw(), T(float(acc[size_t(x)]) * inv).raw()) << "column " << x;
          }
        } else {
          const size_t at = (size_t(s.slot) * p.h_k + head) * p.s_f + row;
          EXPECT_EQ(p.lse_accum[at], lse);
          for (int x = 0; x < kDv; ++x) {
            ASSERT_EQ(p.out_accum[at * kDv + size_t(x)], float(acc[size_t(x)]) * inv) << "column " << x;
          }
        }
      }
    }
  }
}

class AttentionKernelExact : public ScheduledKernelTest<AttnParam> {
 protected:
  template <typename T>
  void run() {
    if (emudev::accuracy_mode() == emudev::AccuracyMode::Hardware)
      GTEST_SKIP() << "exact mode only: the sums are exact only with exact powers of two from exp2 and exact "
                      "matrix sums, which the hardware does not promise";
    const AttnCase& c = GetParam().c;
    Problem<T> p = make_problem<T>(c, 4099u);
    const std::vector<int> bases = make_exact(p, 4111u);
    const emudev::Status launched = launch_attention<T, false>(p.params);
    ASSERT_EQ(launched, emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_exact(c, p, bases);
  }
};

TEST_P(AttentionKernelExact, EpilogueArithmeticOnExactSums) {
  if (GetParam().dtype == Dtype::bf16) {
    run<cutlass::bfloat16_t>();
  } else {
    run<cutlass::half_t>();
  }
}

// Whole blocks only (the exactness needs every block to hold each row's
// maximum); softmax_scale is free here, since the scores never meet it
// before the log-sum-exp.
const AttnCase kExactCases[] = {
    {"whole", {128, 640, 0}, 1, 16, 1, 1, false, 0.1f},
    {"split_two_tiles", {2560, 64}, 2, 64, 1, 3, false, 0.1f},
};

std::vector<AttnParam> exact_params() {
  std::vector<AttnParam> out;
  for (const AttnCase& c : kExactCases) {
    out.push_back({c, Dtype::bf16});
    out.push_back({c, Dtype::fp16});
  }
  // Bit for bit, a tile overwritten or a statistic read early cannot hide.
  out.push_back({kExactCases[1], Dtype::bf16, kGreedy1});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionKernelExact, testing::ValuesIn(exact_params()), param_name);

// The byte layout that the copies, the staging and the matrix descriptors
// share is the one CuTe's 128-byte-swizzle atom tiled over the tile
// describes, evaluated on a 1024-aligned base (the swizzle acts on address
// bits).
template <typename T>
void expect_tile_layout_matches_cute() {
  using Traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  alignas(1024) static T tile[64 * 576];
  const auto q = cute::make_tensor(cute::make_smem_ptr(tile), typename Traits::SmemLayoutQ{});
  const auto o = cute::make_tensor(cute::make_smem_ptr(tile), typename Traits::SmemLayoutO{});
  for (int row = 0; row < 64; ++row) {
    for (int col = 0; col < 576; ++col) {
      const auto at = reinterpret_cast<const char*>(&q(row, col)) - reinterpret_cast<const char*>(tile);
      ASSERT_EQ(at, flash::tile_byte_offset(row, col)) << "query/key tile row " << row << " column " << col;
      if (col < 512) {
        const auto at_o = reinterpret_cast<const char*>(&o(row, col)) - reinterpret_cast<const char*>(tile);
        ASSERT_EQ(at_o, flash::tile_byte_offset(row, col)) << "output tile row " << row << " column " << col;
      }
    }
  }
}

TEST(AttentionTileLayout, MatchesCuteSwizzleAtom) {
  expect_tile_layout_matches_cute<cutlass::bfloat16_t>();
  expect_tile_layout_matches_cute<cutlass::half_t>();
}

// The float32 staging tile of partial rows: a permutation of the 64 x 512
// tile inside its 131072 bytes, in which the copy-out's 16-byte reads stay
// whole 16-byte chunks of one row and each 64-column run stays inside its
// own 256 bytes.
TEST(AttentionTileLayout, PartialStagingIsAChunkPermutationPerRun) {
  std::vector<int> seen(64 * 512, 0);
  for (int row = 0; row < 64; ++row) {
    for (int col = 0; col < 512; ++col) {
      const int at = flash::partial_stage_offset(row, col);
      ASSERT_GE(at, 0);
      ASSERT_LT(at, 64 * 512);
      ++seen[size_t(at)];
      EXPECT_EQ(at % 4, col % 4);
      EXPECT_EQ(at / 64, (row * 512 + col) / 64) << "row " << row << " column " << col;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 64 * 512);
}

}  // namespace
