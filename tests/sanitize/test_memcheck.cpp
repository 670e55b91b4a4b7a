// Memory check (AddressSanitizer build): a decoding step whose inputs point
// outside their buffers must be reported as an invalid read, with the
// access and the kernel source line that made it. Each case runs in a
// child process: the sanitizer ends the process at the report, which the
// parent checks and sums up in one line.
//
// The fixtures put the bad access just past the end of its allocation (the
// last page of the cache, the last row of the block table), where the
// sanitizer's redzone catches it; an access that lands inside another live
// allocation is invisible to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "child_run.h"
#include "decode_problem.h"

namespace {

using sanitize_test::DecodeProblem;
using sanitize_test::make_decode_problem;

struct MemcheckCase {
  const char* name;
  std::function<DecodeProblem()> make;
  const char* report;  // regular expression the child's stderr must match
};

std::ostream& operator<<(std::ostream& os, const MemcheckCase& c) { return os << c.name; }

const MemcheckCase kCases[] = {
    // Two query rows claimed, one stored.
    {"query_row_outside_q",
     [] {
       DecodeProblem p = make_decode_problem({100}, 1, 0, 2);
       p.q.resize(sanitize_test::kD);
       p.q.shrink_to_fit();
       p.params.q_ptr = p.q.data();
       return p;
     },
     "AddressSanitizer: heap-buffer-overflow.*READ of size 16.*cp_async_16.*mainloop\\.h:[0-9]+"},
};

class Memcheck : public ::testing::TestWithParam<MemcheckCase> {};

TEST_P(Memcheck, ReportsTheRead) {
  const MemcheckCase& c = GetParam();
  const sanitize_test::ChildRun run = sanitize_test::run_child(c.name);
  const std::string report = sanitize_test::report_of(run.output);
  ASSERT_NE(run.exit_code, 0) << "the step ended without a report:\n" << run.output;
  ASSERT_TRUE(sanitize_test::matches(report, c.report)) << "expected /" << c.report << "/ in:\n" << run.output;
  const std::string kind = sanitize_test::first_match(report, "ERROR: AddressSanitizer: ([a-z-]+)");
  std::size_t access_end = 0;
  const std::string access = sanitize_test::first_match(report, "(READ|WRITE) of size [0-9]+", 0, 0, &access_end);
  const std::string site = sanitize_test::kernel_site(report, access_end);
  sanitize_test::say_shown("memcheck", c.name, kind + " " + access + " at " + site);
}

// The child of a case above: the step, which the sanitizer ends at its
// report.
bool run_case(const std::string& name) {
  for (const MemcheckCase& c : kCases) {
    if (name != c.name) continue;
    emudev::reset();
    DecodeProblem p = c.make();
    sanitize_test::run_decode(p);
    return true;
  }
  return false;
}
[[maybe_unused]] ::testing::Environment* const child_case =
    ::testing::AddGlobalTestEnvironment(new sanitize_test::ChildCase(run_case));

INSTANTIATE_TEST_SUITE_P(Decode, Memcheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The schedule of a three-sequence batch used for a batch of two would run
// the partition on into a third sequence, past seqlens_k and the block
// table. The schedule's fingerprint stops every attention block before its
// walk: no read leaves its buffer (the sanitizer stays silent), and the
// combine kernel reports the misfit with the device assertion.
TEST(MemcheckFixture, ScheduleFromAnotherBatchIsStoppedBeforeAnyRead) {
  emudev::reset();
  DecodeProblem p = make_decode_problem({200, 300}, 1);
  std::vector<int> other = {200, 300, 500};
  sanitize_test::make_schedule(other, 1, p.metadata, p.num_splits);
  p.params.tile_scheduler_metadata_ptr = p.metadata.data();
  p.params.num_splits_ptr = p.num_splits.data();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const emudev::Status status = sanitize_test::run_decode(p);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string failure = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, emudev::ErrorLaunchFailure);
  EXPECT_NE(printed.find("Assertion failed ("), std::string::npos) << printed;
  const char* const cause = "tile_scheduler_metadata was computed for another batch size";
  EXPECT_NE(printed.find(cause), std::string::npos) << printed;
  EXPECT_NE(failure.find("__trap() at "), std::string::npos) << failure;
  if (!HasFailure())
    sanitize_test::say_shown("memcheck", "schedule_from_another_batch",
                             std::string("no read outside a buffer, the device assertion: ") + cause);
}

// Pages the block table does not hold: an entry past the cache, a sequence
// longer than its table row. The attention blocks check every entry their
// pieces read against the record's page count and row width before the
// walk: no read leaves its buffer (the sanitizer stays silent), and the
// combine kernel reports the misfit with the device assertion.
struct StoppedCase {
  const char* name;
  std::function<DecodeProblem()> make;
  const char* report;  // printed by the combine kernel
};

std::ostream& operator<<(std::ostream& os, const StoppedCase& c) { return os << c.name; }

const StoppedCase kStoppedCases[] = {
    // One sequence of two blocks in a one-page cache: the block table's
    // second entry is the page count, one page past the cache.
    {"block_table_entry_past_cache",
     [] {
       DecodeProblem p = make_decode_problem({100}, 1);
       p.kcache.resize(std::size_t(sanitize_test::kPage) * sanitize_test::kD);
       p.kcache.shrink_to_fit();
       p.params.k_ptr = p.params.v_ptr = p.kcache.data();
       p.params.num_blocks = 1;
       p.block_table = {0, 1};
       p.params.block_table_ptr = p.block_table.data();
       return p;
     },
     "block_table: a page id the keys are read from lies outside kcache"},
    // Two blocks of keys, a block-table row of one entry.
    {"key_length_beyond_block_table_row", [] { return make_decode_problem({100}, 1, 1); },
     "seqlens_k: a sequence needs more pages than its row of block_table holds"},
};

class MemcheckStopped : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(MemcheckStopped, BeforeAnyRead) {
  emudev::reset();
  DecodeProblem p = GetParam().make();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const emudev::Status status = sanitize_test::run_decode(p);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::string failure = ::testing::internal::GetCapturedStderr();
  emudev::reset();
  EXPECT_EQ(status, emudev::ErrorLaunchFailure);
  EXPECT_NE(printed.find("Assertion failed ("), std::string::npos) << printed;
  EXPECT_NE(printed.find(GetParam().report), std::string::npos) << printed;
  EXPECT_NE(failure.find("__trap() at "), std::string::npos) << failure;
  if (!HasFailure())
    sanitize_test::say_shown("memcheck", GetParam().name,
                             std::string("no read outside a buffer, the device assertion: ") + GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Decode, MemcheckStopped, ::testing::ValuesIn(kStoppedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same step with sound inputs runs clean (the fixture itself is fine).
TEST(MemcheckFixture, SoundInputsRunClean) {
  emudev::reset();
  DecodeProblem p = make_decode_problem({100, 300}, 2);
  EXPECT_EQ(sanitize_test::run_decode(p), emudev::Success) << emudev::last_diagnostic();
}

}  // namespace
