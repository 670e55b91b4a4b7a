// Race check (ThreadSanitizer build): with any one barrier of the attention
// or the combine kernel removed, a decoding step under the default
// round-robin schedule must be reported as a data race on shared memory,
// naming both accesses with their kernel source lines and GPU threads.
// Each case runs in a child process with EMUDEV_DROP_BARRIER set; the
// sanitizer ends it at the first report, which the parent checks and sums
// up in one line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "decode_problem.h"

#ifndef VANDREL_SOURCE_DIR
#error "VANDREL_SOURCE_DIR must name the source tree"
#endif

namespace {

using sanitize_test::DecodeProblem;
using sanitize_test::make_decode_problem;

// Three sequences over four partitions: partition 0 holds a whole sequence
// and then the first piece of a split one (two pieces, so the barrier
// between them runs; final and partial results), the other pieces have
// several key blocks (both key buffers), and the two split sequences go
// through the combine kernel. Four query rows: the next piece's query tile
// lands on the staging rows that the previous piece's copy-out reads.
DecodeProblem racecheck_problem() { return make_decode_problem({129, 700, 200}, 4, 0, 4); }

// Line numbers of the __syncthreads() calls in a kernel source, in order.
std::vector<int> syncthreads_lines(const std::string& file) {
  std::ifstream in(std::string(VANDREL_SOURCE_DIR) + "/vandrel/" + file);
  std::vector<int> lines;
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    const auto at = text.find("__syncthreads();");
    const auto comment = text.find("//");
    if (at != std::string::npos && (comment == std::string::npos || comment > at)) lines.push_back(n);
  }
  return lines;
}

struct DroppedBarrier {
  const char* name;
  const char* file;  // __syncthreads site: file and its ordinal there
  int ordinal;
  const char* named;  // or a named barrier: "bar:<id>"
};

std::ostream& operator<<(std::ostream& os, const DroppedBarrier& d) { return os << d.name; }

const DroppedBarrier kBarriers[] = {
    // Named barriers: both halves (the sync of one warpgroup, the sync or
    // arrive of the other) are removed together; removing only the sync half
    // of an arrive/sync pair would be a misuse (a thread arriving twice),
    // not a race.
    {"block_loop", nullptr, 0, "bar:0"},
    {"probabilities_ready", nullptr, 0, "bar:1"},
    {"statistics_ready", nullptr, 0, "bar:2"},
    {"between_pieces", "flash_fwd_splitkv_mla.h", 0, nullptr},
    {"before_output_staging", "epilogue.h", 0, nullptr},
    {"before_copy_out", "epilogue.h", 1, nullptr},
    {"combine_scales_ready", "flash_fwd_mla_kernel.h", 0, nullptr},
    // The packed query's combine kernel (the child runs the step packed
    // after the fixed-length one).
    {"packed_combine_scales_ready", "flash_fwd_mla_kernel.h", 1, nullptr},
};

std::string drop_rule(const DroppedBarrier& d) {
  if (d.named) return d.named;
  const std::vector<int> lines = syncthreads_lines(d.file);
  if (d.ordinal >= int(lines.size())) return "";
  return std::string(d.file) + ":" + std::to_string(lines[std::size_t(d.ordinal)]);
}

class Racecheck : public ::testing::TestWithParam<DroppedBarrier> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    emudev::reset();
  }
  void TearDown() override { unsetenv("EMUDEV_DROP_BARRIER"); }
};

// The child stops at the first report with this status.
constexpr int kRaceExit = 66;

// Both accesses with a kernel source line and the GPU thread that made them.
constexpr const char* kReport =
    "WARNING: ThreadSanitizer: data race.*"
    "(Read|Write|Atomic [a-z]+) of size [0-9]+ at [^\n]* by thread T[0-9]+[^\n]*:\n[^T]*"
    "vandrel/[a-z0-9_]+\\.h:[0-9]+.*"
    "Previous (read|write) of size [0-9]+ at [^\n]* by thread T[0-9]+[^\n]*:\n[^T]*"
    "vandrel/[a-z0-9_]+\\.h:[0-9]+.*"
    "Thread T[0-9]+ 'GPU thread \\([0-9]+,0,0\\) tid [0-9]+ of block";

TEST_P(Racecheck, MissingBarrierIsReported) {
  const std::string rule = drop_rule(GetParam());
  ASSERT_FALSE(rule.empty()) << "no such __syncthreads() in " << GetParam().file;
  setenv("EMUDEV_DROP_BARRIER", rule.c_str(), 1);
  setenv("TSAN_OPTIONS", "halt_on_error=1 exitcode=66", 1);
  const sanitize_test::ChildRun run = sanitize_test::run_child(GetParam().name);
  const std::string report = sanitize_test::report_of(run.output);
  ASSERT_EQ(run.exit_code, kRaceExit) << "EMUDEV_DROP_BARRIER=" << rule << "\n" << run.output;
  ASSERT_TRUE(sanitize_test::matches(report, kReport)) << "EMUDEV_DROP_BARRIER=" << rule << "\n" << run.output;
  // "Write of size 16 at epilogue.h:NN, previous read of size 16 at mainloop.h:MM"
  std::size_t at = 0;
  const std::string access = sanitize_test::first_match(report, "(Read|Write|Atomic [a-z]+) of size [0-9]+", 0, 0, &at);
  const std::string access_site = sanitize_test::kernel_site(report, at);
  const std::string previous = sanitize_test::first_match(report, "Previous (read|write) of size [0-9]+", 0, at, &at);
  const std::string previous_site = sanitize_test::kernel_site(report, at);
  sanitize_test::say_shown("racecheck", std::string(GetParam().name) + " dropped (" + rule + ")",
                           "data race, " + access + " at " + access_site + ", " + previous + " at " + previous_site);
}

// The child of a case above: the step, which the sanitizer ends at its
// first report (the parent set EMUDEV_DROP_BARRIER).
bool run_step(const std::string&) {
  emudev::reset();
  DecodeProblem p = racecheck_problem();
  sanitize_test::run_decode(p);
  sanitize_test::run_packed_decode(p);
  return true;
}
[[maybe_unused]] ::testing::Environment* const child_case =
    ::testing::AddGlobalTestEnvironment(new sanitize_test::ChildCase(run_step));

INSTANTIATE_TEST_SUITE_P(Decode, Racecheck, ::testing::ValuesIn(kBarriers),
                         [](const auto& info) { return std::string(info.param.name); });

// With every barrier in place the same step is race-free and correct enough
// to finish.
TEST(RacecheckFixture, AllBarriersNoRace) {
  setenv("TSAN_OPTIONS", "halt_on_error=1 exitcode=66", 1);
  EXPECT_EXIT(
      {
        DecodeProblem p = racecheck_problem();
        const bool fixed = sanitize_test::run_decode(p) == emudev::Success;
        std::exit(fixed && sanitize_test::run_packed_decode(p) == emudev::Success ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every __syncthreads() of the kernel sources is one of the cases above: a
// barrier added later gets its own case.
TEST(RacecheckFixture, TableCoversEverySyncthreads) {
  for (const char* file : {"flash_fwd_splitkv_mla.h", "epilogue.h", "flash_fwd_mla_kernel.h", "mainloop.h",
                           "softmax.h"}) {
    int covered = 0;
    for (const DroppedBarrier& d : kBarriers)
      if (d.file && std::string(d.file) == file) ++covered;
    EXPECT_EQ(int(syncthreads_lines(file).size()), covered) << file;
  }
}

}  // namespace
