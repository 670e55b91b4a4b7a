// Asynchronous copies: the destination changes only at the issuing
// thread's covering wait, groups retire oldest first to the requested depth,
// short sources zero-fill, and bad addresses end the launch.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emudev/async_copy.h"
#include "emudev/detail/context.h"
#include "emudev/shared_memory.h"
#include "run_block.h"

namespace {
using emudev::testing::run_block;
using emudev::testing::dynamic_smem;
}  // namespace

namespace {

using emudev::testing::tid;

struct alignas(16) Chunk {
  std::array<std::uint8_t, 16> b;
};

Chunk filled(std::uint8_t start) {
  Chunk c;
  for (int i = 0; i < 16; ++i) c.b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(start + i);
  return c;
}

Chunk read(const std::byte* p) {
  Chunk c;
  std::memcpy(c.b.data(), p, 16);
  return c;
}

TEST(AsyncCopy, DestinationKeepsOldBytesUntilTheWait) {
  alignas(16) Chunk src = filled(1);
  Chunk before{}, after{};
  const std::string failure = run_block(1, 256, [&] {
    std::byte* dst = dynamic_smem() + 32;
    std::memset(dst, 0xEE, 16);
    emudev::cp_async_16(dst, &src);
    emudev::cp_async_commit_group();
    before = read(dst);
    // The source is read at the wait too: what it holds then is what lands.
    src.b[0] = 99;
    emudev::cp_async_wait_group(0);
    after = read(dst);
  });
  ASSERT_EQ(failure, "");
  Chunk old;
  old.b.fill(0xEE);
  EXPECT_EQ(before.b, old.b);
  Chunk want = filled(1);
  want.b[0] = 99;
  EXPECT_EQ(after.b, want.b);
}

TEST(AsyncCopy, GroupsRetireOldestFirstToTheRequestedDepth) {
  static Chunk srcs[3] = {filled(10), filled(40), filled(70)};
  alignas(16) static Chunk late = filled(200);
  // landed[step][g]: group g landed after step (wait 2, wait 1, wait 0,
  // wait_all); a fourth, uncommitted copy lands only with wait_all.
  std::array<std::array<bool, 4>, 4> landed{};
  const std::string failure = run_block(1, 256, [&] {
    std::byte* dst = dynamic_smem();
    std::memset(dst, 0, 64);
    for (int g = 0; g < 3; ++g) {
      emudev::cp_async_16(dst + 16 * g, &srcs[g]);
      emudev::cp_async_commit_group();
    }
    emudev::cp_async_commit_group();  // an empty group is complete at once
    emudev::cp_async_16(dst + 48, &late);
    auto record = [&](int step) {
      for (int g = 0; g < 3; ++g) landed[step][g] = read(dst + 16 * g).b == srcs[g].b;
      landed[step][3] = read(dst + 48).b == late.b;
    };
    emudev::cp_async_wait_group(3);  // the empty group may stay pending: nothing lands
    emudev::cp_async_wait_group(2);
    record(0);
    emudev::cp_async_wait_group(1);
    record(1);
    emudev::cp_async_wait_group(0);
    record(2);
    emudev::cp_async_wait_all();
    record(3);
  });
  ASSERT_EQ(failure, "");
  const std::array<std::array<bool, 4>, 4> want = {{{true, true, false, false},
                                                    {true, true, true, false},
                                                    {true, true, true, false},
                                                    {true, true, true, true}}};
  EXPECT_EQ(landed, want);
}

TEST(AsyncCopy, WaitDepthCountsGroupsNotCopies) {
  static Chunk srcs[4] = {filled(1), filled(2), filled(3), filled(4)};
  int landed_after_wait1 = 0;
  const std::string failure = run_block(1, 256, [&] {
    std::byte* dst = dynamic_smem();
    std::memset(dst, 0, 64);
    // Group 0 holds three copies, group 1 one.
    for (int i = 0; i < 3; ++i) emudev::cp_async_16(dst + 16 * i, &srcs[i]);
    emudev::cp_async_commit_group();
    emudev::cp_async_16(dst + 48, &srcs[3]);
    emudev::cp_async_commit_group();
    emudev::cp_async_wait_group(1);
    for (int i = 0; i < 4; ++i) landed_after_wait1 += read(dst + 16 * i).b == srcs[i].b;
    emudev::cp_async_wait_all();
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(landed_after_wait1, 3);
}

TEST(AsyncCopy, EachThreadsWaitLandsOnlyItsOwnCopies) {
  static Chunk srcs[2] = {filled(5), filled(50)};
  bool other_landed_early = true, own_landed = false, other_landed_at_its_wait = false;
  bool issued = false, checked = false;
  const std::string failure = run_block(2, 256, [&] {
    std::byte* dst = dynamic_smem();
    const int t = tid();
    if (t == 0) std::memset(dst, 0, 32);
    // Thread 1 issues first; thread 0 waits for that, then waits for its
    // own copies and looks at both destinations.
    if (t == 0) emudev::detail::wait_until([&] { return issued; }, "test: thread 1 to issue");
    emudev::cp_async_16(dst + 16 * t, &srcs[t]);
    emudev::cp_async_commit_group();
    if (t == 1) {
      issued = true;
      emudev::detail::notify_progress();
      emudev::detail::wait_until([&] { return checked; }, "test: thread 0 to look");
      emudev::cp_async_wait_group(0);
      other_landed_at_its_wait = read(dst + 16).b == srcs[1].b;
    } else {
      emudev::cp_async_wait_group(0);
      own_landed = read(dst).b == srcs[0].b;
      other_landed_early = read(dst + 16).b == srcs[1].b;
      checked = true;
      emudev::detail::notify_progress();
    }
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(own_landed);
  EXPECT_FALSE(other_landed_early);
  EXPECT_TRUE(other_landed_at_its_wait);
}

// A prefetch is a hint: it changes no byte, queues nothing a thread must
// wait for, and a whole row of the cache (576 bytes) is one prefetch.
TEST(PrefetchL2Bulk, ChangesNothingAndNeedsNoWait) {
  alignas(16) static std::array<std::byte, 576> row;
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::byte>(i * 7);
  const auto before = row;
  const std::string failure = run_block(1, 128, [&] {
    emudev::prefetch_l2_bulk(row.data(), static_cast<int>(row.size()));
    emudev::prefetch_l2_bulk(row.data() + 560, 16);
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(row, before);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the memory check a prefetch that runs past its allocation is
// reported at the prefetch, as a read would be: here its last 16 bytes.
TEST(PrefetchL2BulkDeathTest, PastItsAllocationIsReported) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        auto* row = new std::byte[576];
        run_block(1, 32, [&] { emudev::prefetch_l2_bulk(row + 16, 576); });
        delete[] row;
      },
      "heap-buffer-overflow");
}
#endif

class ZeroFill : public ::testing::TestWithParam<int> {};

TEST_P(ZeroFill, ShortSourceFillsTheRestWithZeros) {
  const int n = GetParam();
  alignas(16) static const Chunk src = filled(1);
  Chunk got{};
  const std::string failure = run_block(1, 256, [&] {
    std::byte* dst = dynamic_smem() + 64;
    std::memset(dst, 0xEE, 16);
    // A zero-size copy must not touch its source: pass none.
    emudev::cp_async_16(dst, n == 0 ? nullptr : &src, n);
    emudev::cp_async_wait_all();
    got = read(dst);
  });
  ASSERT_EQ(failure, "");
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(got.b[i], static_cast<int>(i) < n ? src.b[i] : 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZeroFill, ::testing::Values(0, 1, 8, 15, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "source_bytes_" + std::to_string(info.param);
                         });

struct Misuse {
  const char* name;
  const char* message;
  std::function<void(std::byte* smem)> body;
};

class AsyncCopyMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(AsyncCopyMisuse, IsReported) {
  const Misuse& c = GetParam();
  const std::string failure = run_block(1, 256, [&] { c.body(dynamic_smem()); });
  EXPECT_NE(failure.find(c.message), std::string::npos) << c.name << ": " << failure;
}

alignas(16) std::byte g_global[64];

INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncCopyMisuse,
    ::testing::Values(
        Misuse{"misaligned_destination", "destination is not 16-byte aligned",
               [](std::byte* s) { emudev::cp_async_16(s + 8, g_global); }},
        Misuse{"destination_in_global_memory", "destination is not inside the block's shared memory",
               [](std::byte* s) { emudev::cp_async_16(g_global + 16, s); }},
        Misuse{"destination_past_the_end", "destination is not inside the block's shared memory",
               [](std::byte* s) { emudev::cp_async_16(s + 256, g_global); }},
        Misuse{"destination_in_the_reserved_bytes", "destination is not inside the block's shared memory",
               [](std::byte* s) { emudev::cp_async_16(s - 16, g_global); }},
        Misuse{"source_in_shared_memory", "source lies in shared memory",
               [](std::byte* s) { emudev::cp_async_16(s, s + 16); }},
        Misuse{"misaligned_source", "source is not 16-byte aligned",
               [](std::byte* s) { emudev::cp_async_16(s, g_global + 4); }},
        Misuse{"source_size_too_large", "source size",
               [](std::byte* s) { emudev::cp_async_16(s, g_global, 17); }},
        Misuse{"prefetch_of_no_bytes", "prefetch_l2_bulk (thread 0): size is not a positive multiple of 16",
               [](std::byte*) { emudev::prefetch_l2_bulk(g_global, 0); }},
        Misuse{"prefetch_of_a_partial_chunk", "size is not a positive multiple of 16",
               [](std::byte*) { emudev::prefetch_l2_bulk(g_global, 40); }},
        Misuse{"misaligned_prefetch", "prefetch_l2_bulk (thread 0): source is not 16-byte aligned",
               [](std::byte*) { emudev::prefetch_l2_bulk(g_global + 8, 16); }},
        Misuse{"prefetch_of_shared_memory", "source lies in shared memory (the prefetch reads global memory)",
               [](std::byte* s) { emudev::prefetch_l2_bulk(s + 64, 32); }},
        // A range that only ends inside the window is still shared memory.
        Misuse{"prefetch_running_into_shared_memory", "source lies in shared memory",
               [](std::byte*) { emudev::prefetch_l2_bulk(emudev::detail::shared_window_base() - 16, 32); }},
        // The thread ends with copies nobody can rely on having landed.
        Misuse{"exit_with_an_uncommitted_copy", "exits with 1 copies it never waited for (1 not committed",
               [](std::byte* s) { emudev::cp_async_16(s, g_global); }},
        Misuse{"exit_with_a_group_not_waited_for", "(0 not committed, 2 in committed groups)",
               [](std::byte* s) {
                 emudev::cp_async_16(s, g_global);
                 emudev::cp_async_commit_group();
                 emudev::cp_async_wait_group(0);
                 emudev::cp_async_16(s, g_global);
                 emudev::cp_async_16(s + 16, g_global);
                 emudev::cp_async_commit_group();
                 emudev::cp_async_wait_group(1);  // one group pending is allowed
               }}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

}  // namespace
