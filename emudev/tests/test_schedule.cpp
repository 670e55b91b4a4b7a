// Schedule policies: which interleavings each one produces, that they are
// reproducible, and that they change nothing for a kernel without races.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emudev/emudev.h"
#include "run_block.h"

namespace {

using emudev::SchedulePolicy;
using emudev::ThreadOrder;
using emudev::testing::run_block;

using emudev::Schedule;

class Schedules : public emudev::testing::FreshDeviceTest {
 protected:
  void TearDown() override {
    emudev::set_schedule({});
    FreshDeviceTest::TearDown();
  }
};

TEST_F(Schedules, SettingsAreKeptUntilChanged) {
  EXPECT_EQ(emudev::schedule_policy(), SchedulePolicy::RoundRobin);
  EXPECT_EQ(emudev::schedule_seed(), 0u);
  emudev::set_schedule_policy(SchedulePolicy::Greedy, 42);
  emudev::reset();  // like the thread order, not part of the device state
  EXPECT_EQ(emudev::schedule_policy(), SchedulePolicy::Greedy);
  EXPECT_EQ(emudev::schedule_seed(), 42u);
  emudev::set_schedule_policy(SchedulePolicy::RoundRobin);
  EXPECT_EQ(emudev::schedule_seed(), 0u);
  emudev::set_schedule({ThreadOrder::Reverse, SchedulePolicy::Greedy, 3});
  const Schedule s = emudev::schedule();
  EXPECT_EQ(s.order, ThreadOrder::Reverse);
  EXPECT_EQ(s.policy, SchedulePolicy::Greedy);
  EXPECT_EQ(s.seed, 3u);
  EXPECT_EQ(emudev::schedule_suffix(s), "_reverse_greedy_seed3");
  EXPECT_EQ(emudev::schedule_suffix({}), "");
}

// The shape of a hand-off between two warps that only a schedule in which
// one side runs far ahead exposes: the writer warp announces its data at a
// barrier (arrive) one blocking step before it writes it, the reader warp
// waits there and reads one blocking step later. Round robin, in either
// order, keeps the reader a step behind the writer; a greedy schedule that
// favours the reader lets it read before the writer resumes.
struct HandOff {
  const char* name;
  Schedule schedule;
  int reader_warp;
  bool reader_sees_poison;
};

class HandOffRace : public Schedules, public ::testing::WithParamInterface<HandOff> {};

std::vector<int> run_hand_off(int reader_warp, bool announce_after_write) {
  std::vector<int> seen(32, 0);
  const std::string failure = run_block(64, 32 * sizeof(int), [&] {
    int* s = static_cast<int*>(emudev::dynamic_shared_memory());
    const int lane = static_cast<int>(threadIdx.x % 32);
    if (static_cast<int>(threadIdx.x / 32) != reader_warp) {
      if (!announce_after_write) emudev::bar_arrive(1, 64);
      __syncwarp();
      s[lane] = 7;
      if (announce_after_write) emudev::bar_arrive(1, 64);
    } else {
      emudev::bar_sync(1, 64);
      __syncwarp();
      seen[static_cast<std::size_t>(lane)] = s[lane];
    }
  });
  EXPECT_EQ(failure, "");
  return seen;
}

TEST_P(HandOffRace, ShowsUnderTheSchedulesThatFavourTheReader) {
  emudev::set_schedule(GetParam().schedule);
  const std::vector<int> correct = run_hand_off(GetParam().reader_warp, true);
  for (int v : correct) ASSERT_EQ(v, 7) << "with the announcement after the write";
  const std::vector<int> racy = run_hand_off(GetParam().reader_warp, false);
  int poisoned = 0;
  for (int v : racy) poisoned += v == -1;
  if (GetParam().reader_sees_poison)
    EXPECT_GT(poisoned, 0);
  else
    EXPECT_EQ(poisoned, 0);
}

const HandOff kHandOffs[] = {
    {"round_robin_reader_last", {ThreadOrder::Forward, SchedulePolicy::RoundRobin}, 1, false},
    {"round_robin_reverse_reader_last", {ThreadOrder::Reverse, SchedulePolicy::RoundRobin}, 1, false},
    {"round_robin_reader_first", {ThreadOrder::Forward, SchedulePolicy::RoundRobin}, 0, false},
    {"round_robin_reverse_reader_first", {ThreadOrder::Reverse, SchedulePolicy::RoundRobin}, 0, false},
    {"greedy_favours_reader_last", {ThreadOrder::Reverse, SchedulePolicy::Greedy}, 1, true},
    {"greedy_favours_reader_first", {ThreadOrder::Forward, SchedulePolicy::Greedy}, 0, true},
    {"greedy_favours_writer_last", {ThreadOrder::Reverse, SchedulePolicy::Greedy}, 0, false},
    {"greedy_favours_writer_first", {ThreadOrder::Forward, SchedulePolicy::Greedy}, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandOffRace, ::testing::ValuesIn(kHandOffs),
                         [](const ::testing::TestParamInfo<HandOff>& info) { return std::string(info.param.name); });

TEST_F(Schedules, SeededGreedyShowsTheHandOffRaceWhicheverWarpReads) {
  // A seed mixes the warps' threads in one order, which favours the reader
  // under some seeds and the writer under others; a few seeds cover both
  // roles.
  for (int reader_warp : {0, 1}) {
    int seeds_showing = 0;
    for (unsigned long long seed = 1; seed <= 8; ++seed) {
      emudev::set_schedule_policy(SchedulePolicy::Greedy, seed);
      int poisoned = 0;
      for (int v : run_hand_off(reader_warp, false)) poisoned += v == -1;
      seeds_showing += poisoned > 0;
    }
    EXPECT_GT(seeds_showing, 0) << "reader warp " << reader_warp;
  }
}

// The order in which the threads of each block start their stretches
// between blocking points.
std::vector<std::vector<int>> trace_blocks(int blocks) {
  std::vector<std::vector<int>> trace(static_cast<std::size_t>(blocks));
  const std::string failure = run_block(
      96, 0,
      [&] {
        auto& mine = trace[blockIdx.x];
        const int t = static_cast<int>(threadIdx.x);
        mine.push_back(t);
        __syncwarp();
        mine.push_back(t);
        if (t < 64) emudev::bar_sync(1, 64);
        mine.push_back(t);
        __syncthreads();
        mine.push_back(t);
      },
      emudev::Dim3(static_cast<unsigned>(blocks)));
  EXPECT_EQ(failure, "");
  return trace;
}

const Schedule kSchedules[] = {
    {ThreadOrder::Forward, SchedulePolicy::RoundRobin},    {ThreadOrder::Reverse, SchedulePolicy::RoundRobin},
    {ThreadOrder::Forward, SchedulePolicy::RoundRobin, 7}, {ThreadOrder::Forward, SchedulePolicy::Greedy},
    {ThreadOrder::Reverse, SchedulePolicy::Greedy},        {ThreadOrder::Forward, SchedulePolicy::Greedy, 7},
};

class EverySchedule : public Schedules, public ::testing::WithParamInterface<Schedule> {};

TEST_P(EverySchedule, IsReproducibleAndIndependentOfTheHostThreads) {
  emudev::set_schedule(GetParam());
  emudev::set_host_threads(1);
  const auto one = trace_blocks(6);
  emudev::set_host_threads(4);
  const auto four = trace_blocks(6);
  emudev::set_host_threads(0);
  EXPECT_EQ(one, four);
  for (const auto& block : one) EXPECT_EQ(block.size(), 4u * 96u);
}

TEST_P(EverySchedule, GivesARaceFreeKernelItsResults) {
  // Barriers, shuffles and named barriers between warps: only the
  // interleaving changes.
  emudev::set_schedule(GetParam());
  std::vector<int> out(128, 0);
  const std::string failure = run_block(128, 128 * sizeof(int), [&] {
    int* s = static_cast<int*>(emudev::dynamic_shared_memory());
    const int t = static_cast<int>(threadIdx.x);
    int v = t;
    for (int offset = 16; offset >= 1; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
    s[t] = v;
    __syncthreads();
    if (t >= 64) {
      emudev::bar_sync(2, 64);
      out[static_cast<std::size_t>(t)] = s[127 - t];
    } else {
      out[static_cast<std::size_t>(t)] = s[(t + 32) % 64];
      emudev::bar_sync(2, 64);
    }
  });
  ASSERT_EQ(failure, "");
  for (int t = 0; t < 128; ++t) {
    const int src = t >= 64 ? 127 - t : (t + 32) % 64;
    const int w = src / 32;
    EXPECT_EQ(out[static_cast<std::size_t>(t)], 32 * 32 * w + 31 * 16) << "thread " << t;
  }
}

TEST_P(EverySchedule, ReportsADeadlock) {
  emudev::set_schedule(GetParam());
  const std::string failure = run_block(64, [] {
    if (threadIdx.x < 32) emudev::bar_sync(3, 64);
  });
  EXPECT_NE(failure.find("deadlock, no thread can make progress"), std::string::npos) << failure;
  EXPECT_NE(failure.find("barrier 3: 32 of 64 threads arrived"), std::string::npos) << failure;
}

INSTANTIATE_TEST_SUITE_P(Policies, EverySchedule, ::testing::ValuesIn(kSchedules),
                         [](const ::testing::TestParamInfo<Schedule>& info) {
                           return "schedule" + emudev::schedule_suffix(info.param);
                         });

TEST_F(Schedules, SeedsGiveDifferentInterleavings) {
  emudev::set_schedule_policy(SchedulePolicy::Greedy, 1);
  const auto a = trace_blocks(2);
  emudev::set_schedule_policy(SchedulePolicy::Greedy, 2);
  const auto b = trace_blocks(2);
  EXPECT_NE(a[0], b[0]);
  // The block's index is part of the draw: blocks of a grid interleave
  // differently.
  EXPECT_NE(a[0], a[1]);
}

}  // namespace
