// __syncthreads and named barriers: ordering, and every misuse ending in a
// report instead of a hang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emudev/emudev.h"
#include "run_block.h"

namespace {

using emudev::testing::run_block;

class Barriers : public emudev::testing::FreshDeviceTest {};

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST_F(Barriers, SyncthreadsOrdersWritesAcrossWarps) {
  // Each round every thread reads what its neighbour in another warp wrote
  // in the previous round; without the barriers a thread would read a
  // stale value because fibers run warp after warp.
  std::vector<int> errors(256, 0);
  const std::string failure = run_block(256, 256 * sizeof(int), [&] {
    int* s = static_cast<int*>(emudev::dynamic_shared_memory());
    const int t = static_cast<int>(threadIdx.x);
    s[t] = 0;
    for (int round = 1; round <= 20; ++round) {
      __syncthreads();
      const int neighbour = s[(t + 96) % 256];
      if (neighbour != round - 1) ++errors[t];
      __syncthreads();
      s[t] = round;
    }
  });
  EXPECT_EQ(failure, "");
  for (int t = 0; t < 256; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
}

TEST_F(Barriers, DivergentSyncthreadsIsReported) {
  const std::string failure = run_block(64, [] {
    if (threadIdx.x < 32) {
      __syncthreads();
    } else {
      __syncthreads();
    }
  });
  EXPECT_TRUE(contains(failure, "divergent __syncthreads")) << failure;
  EXPECT_TRUE(contains(failure, "test_barriers.cpp")) << failure;
}

TEST_F(Barriers, EarlyReturnBeforeSyncthreadsIsADeadlock) {
  const std::string failure = run_block(64, [] {
    if (threadIdx.x == 5) return;
    __syncthreads();
  });
  EXPECT_TRUE(contains(failure, "block (0,0,0): deadlock")) << failure;
  EXPECT_TRUE(contains(failure, "threads 0-4 (warp 0): waiting: __syncthreads() at")) << failure;
  EXPECT_TRUE(contains(failure, "thread 5 (warp 0): exited")) << failure;
  EXPECT_TRUE(contains(failure, "threads 6-63 (warps 0-1): waiting: __syncthreads() at")) << failure;
  EXPECT_TRUE(contains(failure, "barrier 0: 63 of 64 threads arrived")) << failure;
}

TEST_F(Barriers, ProducerConsumerAcrossTwoWarpgroups) {
  // Warpgroup 1 produces into a one-slot buffer, warpgroup 0 consumes: the
  // producer waits on barrier 2 (slot free), the consumer on barrier 1
  // (slot full). Any missing wait lets one side overtake the other.
  constexpr int kIters = 200;
  std::vector<long> sums(128, 0);
  const std::string failure = run_block(256, 128 * sizeof(int), [&] {
    int* slot = static_cast<int*>(emudev::dynamic_shared_memory());
    const int t = static_cast<int>(threadIdx.x);
    if (t >= 128) {
      for (int i = 0; i < kIters; ++i) {
        if (i > 0) emudev::bar_sync(2, 256);
        slot[t - 128] = i * 1000 + (t - 128);
        emudev::bar_arrive(1, 256);
      }
    } else {
      for (int i = 0; i < kIters; ++i) {
        emudev::bar_sync(1, 256);
        sums[t] += slot[(t + 64) % 128] - (i * 1000 + (t + 64) % 128);
        if (i + 1 < kIters) emudev::bar_arrive(2, 256);
      }
    }
  });
  EXPECT_EQ(failure, "");
  for (int t = 0; t < 128; ++t) EXPECT_EQ(sums[t], 0) << "thread " << t;
}

TEST_F(Barriers, EachWarpgroupSyncsOnItsOwnBarrier) {
  // Barriers 1 and 2 each span one warpgroup (128 of 256 threads); a
  // barrier completing with the other warpgroup's arrivals would let a
  // thread read its partner's slot before it is written.
  std::vector<int> errors(256, 0);
  const std::string failure = run_block(256, 256 * sizeof(int), [&] {
    int* s = static_cast<int*>(emudev::dynamic_shared_memory());
    const int t = static_cast<int>(threadIdx.x);
    const int group = t / 128, partner = group * 128 + (t % 128 + 64) % 128;
    for (int round = 0; round < 30; ++round) {
      s[t] = round * 256 + t;
      emudev::bar_sync(1 + group, 128);
      if (s[partner] != round * 256 + partner) ++errors[t];
      emudev::bar_sync(1 + group, 128);
      if (group == 1) {
        // Warpgroup 1 does extra work per round, so the two drift apart.
        emudev::bar_sync(3, 128);
      }
    }
  });
  EXPECT_EQ(failure, "");
  for (int t = 0; t < 256; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
}

TEST_F(Barriers, CountNeverReachedIsADeadlockReport) {
  const std::string failure = run_block(256, [] {
    if (threadIdx.x < 128) emudev::bar_sync(3, 256);
  });
  EXPECT_TRUE(contains(failure, "deadlock")) << failure;
  EXPECT_TRUE(contains(failure, "threads 0-127 (warps 0-3): waiting: bar_sync(3, 256)")) << failure;
  EXPECT_TRUE(contains(failure, "threads 128-255 (warps 4-7): exited")) << failure;
  EXPECT_TRUE(contains(failure, "barrier 3: 128 of 256 threads arrived")) << failure;
}

TEST_F(Barriers, ArrivingTwiceBeforeTheBarrierCompletesIsReported) {
  const std::string failure = run_block(64, [] {
    emudev::bar_arrive(4, 64);
    if (threadIdx.x == 0) emudev::bar_arrive(4, 64);
  });
  EXPECT_TRUE(contains(failure, "[tid 0, warp 0, lane 0]: bar_arrive(4, 64): thread arrived again "
                                "at barrier 4 before the barrier completed"))
      << failure;
}

struct MisuseCase {
  const char* name;
  int threads;
  int id, count;
  const char* expect;
};

std::ostream& operator<<(std::ostream& os, const MisuseCase& c) { return os << c.name; }

class BarrierMisuse : public Barriers, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(BarrierMisuse, IsReported) {
  const MisuseCase c = GetParam();
  const std::string failure = run_block(c.threads, [&] { emudev::bar_sync(c.id, c.count); });
  EXPECT_TRUE(contains(failure, c.expect)) << failure;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarrierMisuse,
    ::testing::Values(
        MisuseCase{"id_16", 64, 16, 64, "bar_sync(16, 64): barrier id 16 is outside 0-15"},
        MisuseCase{"id_negative", 64, -1, 64, "barrier id -1 is outside 0-15"},
        MisuseCase{"count_not_multiple_of_32", 64, 1, 48,
                   "bar_sync(1, 48): thread count 48 must be a positive multiple of 32"},
        MisuseCase{"count_zero", 64, 1, 0, "thread count 0 must be a positive multiple of 32"},
        MisuseCase{"count_above_block", 64, 1, 96, "at most the block's 64 threads"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Barriers, MismatchedCountsInOnePhaseAreReported) {
  const std::string failure = run_block(128, [] {
    emudev::bar_sync(6, threadIdx.x < 64 ? 128 : 64);
  });
  EXPECT_TRUE(contains(failure, "[tid 64, warp 2, lane 0]: bar_sync(6, 64): thread count 64 "
                                "differs from the count 128 that thread 0 began this phase of "
                                "barrier 6 with"))
      << failure;
}

TEST_F(Barriers, SyncthreadsAndBarrierZeroAreTheSameBarrier) {
  const std::string failure = run_block(64, [] { emudev::bar_sync(0, 32); __syncthreads(); });
  // Warp 0 completes barrier 0 with 32; the next phase then mixes counts.
  EXPECT_TRUE(contains(failure, "differs from the count")) << failure;
}

}  // namespace

namespace {

class ThreadOrderRace : public Barriers,
                        public ::testing::WithParamInterface<emudev::ThreadOrder> {
 protected:
  void TearDown() override {
    emudev::set_thread_order(emudev::ThreadOrder::Forward);
    Barriers::TearDown();
  }
};

TEST_P(ThreadOrderRace, AMissingBarrierShowsInOneOfTheOrders) {
  // Warp 1 reads what warp 0 writes. With the barrier both orders agree;
  // without it the reverse order runs the reader first and sees poison.
  emudev::set_thread_order(GetParam());
  for (bool with_barrier : {true, false}) {
    int seen = 0;
    const std::string failure = run_block(64, 64 * sizeof(int), [&] {
      int* s = static_cast<int*>(emudev::dynamic_shared_memory());
      if (threadIdx.x < 32) s[threadIdx.x] = 7;
      if (with_barrier) __syncthreads();
      if (threadIdx.x == 32) seen = s[0];
    });
    ASSERT_EQ(failure, "");
    const bool reader_first = GetParam() == emudev::ThreadOrder::Reverse && !with_barrier;
    EXPECT_EQ(seen, reader_first ? -1 : 7) << "barrier " << with_barrier;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, ThreadOrderRace,
                         ::testing::Values(emudev::ThreadOrder::Forward,
                                           emudev::ThreadOrder::Reverse),
                         [](const ::testing::TestParamInfo<emudev::ThreadOrder>& info) {
                           return std::string(info.param == emudev::ThreadOrder::Forward ? "forward" : "reverse");
                         });

}  // namespace
