// Warp shuffles and __syncwarp: results by XOR distance and by index, with
// partial masks and widths, and the misuse reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "emudev/emudev.h"
#include "run_block.h"

namespace {

using emudev::testing::run_block;

// Checks warp shuffles and __syncwarp by running lambdas through run_block, which returns the
// failure text or an empty string. The shuffle cases carry a table of expected source lanes that
// make_case builds, and every thread sends a value that encodes its own number, so a result shows
// which lane it came from. Results go to host vectors with one slot per thread and are compared
// after the block has ended. The misuse tests look for fragments of the report instead.
class Warp : public emudev::testing::FreshDeviceTest {};

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

struct ShuffleCase {
  const char* name;
  bool xor_mode;
  unsigned mask;  // lanes outside the mask do not shuffle
  int arg;        // lane mask or source lane
  int width;
  int expect[32];  // source lane per lane, -1 for lanes outside the mask
};

std::ostream& operator<<(std::ostream& os, const ShuffleCase& c) { return os << c.name; }

// Fills expect with lane numbers inside a warp, so a single table serves both warps of the
// 64-thread block.
ShuffleCase make_case(const char* name, bool xor_mode, unsigned mask, int arg, int width) {
  // The hardware's rule, written out independently of the emulator's code:
  // XOR may reach earlier segments of `width` lanes but not later ones
  // (then the lane keeps its value); an index is taken modulo the width
  // within the lane's own segment.
  ShuffleCase c{name, xor_mode, mask, arg, width, {}};
  for (int l = 0; l < 32; ++l) {
    if (!(mask >> l & 1)) {
      c.expect[l] = -1;
      continue;
    }
    // First lane after the segment of lane l: with width 8, lane 11 gives (11 / 8 + 1) * 8 = 16.
    const int segment_end = (l / width + 1) * width;
    if (xor_mode) {
      const int s = l ^ arg;
      // With width 8 and arg 8, lane 3 would reach lane 11, beyond its segment end 8, and keeps
      // its own value; lane 11 reaches back to lane 3.
      c.expect[l] = s < segment_end ? s : l;
    } else {
      // With width 8 and arg 13, lane 20 reads 16 + 13 % 8 = lane 21.
      c.expect[l] = (l / width) * width + arg % width;
    }
  }
  return c;
}

class Shuffle : public Warp, public ::testing::WithParamInterface<ShuffleCase> {};

TEST_P(Shuffle, DeliversTheSourceLanesValue) {
  const ShuffleCase c = GetParam();
  std::vector<long long> got64(64, -1);
  std::vector<float> gotf(64, -1.f);
  const std::string failure = run_block(64, [&] {
    const int t = static_cast<int>(threadIdx.x);
    const int lane = t % 32;
    // Lanes outside the mask exit without shuffling, and the shuffle must complete without them.
    // Their slots are skipped in the comparison.
    if (!(c.mask >> lane & 1)) return;
    // 8-byte and 4-byte values: a value per lane that names its lane.
    const long long v64 = (static_cast<long long>(t) << 40) | t;
    // Small halves like these are exact in float, so the results can be compared for equality.
    const float vf = 0.5f + static_cast<float>(t);
    if (c.xor_mode) {
      got64[t] = __shfl_xor_sync(c.mask, v64, c.arg, c.width);
      gotf[t] = __shfl_xor_sync(c.mask, vf, c.arg, c.width);
    } else {
      got64[t] = __shfl_sync(c.mask, v64, c.arg, c.width);
      gotf[t] = __shfl_sync(c.mask, vf, c.arg, c.width);
    }
  });
  ASSERT_EQ(failure, "");
  for (int t = 0; t < 64; ++t) {
    const int src = c.expect[t % 32];
    if (src < 0) continue;
    // Turns the lane back into a thread number: in xor_1, thread 40 is lane 8 of warp 1 and reads
    // lane 9, which is thread 41.
    const int from = (t / 32) * 32 + src;
    EXPECT_EQ(got64[t], (static_cast<long long>(from) << 40) | from) << "thread " << t;
    EXPECT_EQ(gotf[t], 0.5f + static_cast<float>(from)) << "thread " << t;
  }
}

// With a partial mask the source must be a member too, or the launch fails. XOR with 4 stays
// within lanes 16 to 31, XOR with 3 within lanes 0 to 7, and index 9 lies in lanes 8 to 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shuffle,
    ::testing::Values(make_case("xor_1", true, 0xffffffffu, 1, 32),
                      make_case("xor_16", true, 0xffffffffu, 16, 32),
                      make_case("xor_quad", true, 0xffffffffu, 2, 4),
                      make_case("xor_beyond_width_keeps_own", true, 0xffffffffu, 8, 8),
                      make_case("xor_upper_half_mask", true, 0xffff0000u, 4, 32),
                      make_case("xor_quads_of_lanes_0_to_7", true, 0x000000ffu, 3, 32),
                      make_case("idx_broadcast", false, 0xffffffffu, 7, 32),
                      make_case("idx_wraps_in_width", false, 0xffffffffu, 13, 8),
                      make_case("idx_partial_mask", false, 0x0000ff00u, 9, 32)),
    [](const auto& info) { return std::string(info.param.name); });

// The two halves of one warp take part in separate shuffles with different source lanes, 0 and 31,
// so the lower half gets 0 and the upper half 31 * 10 = 310.
TEST_F(Warp, DisjointMasksShuffleIndependently) {
  std::vector<int> got(32, -1);
  const std::string failure = run_block(32, [&] {
    const int t = static_cast<int>(threadIdx.x);
    if (t < 16)
      got[t] = __shfl_sync(0x0000ffffu, t * 10, 0);
    else
      got[t] = __shfl_sync(0xffff0000u, t * 10, 31);
  });
  ASSERT_EQ(failure, "");
  for (int t = 0; t < 32; ++t) EXPECT_EQ(got[t], t < 16 ? 0 : 310) << "thread " << t;
}

// All 16 callers have a partner outside the mask, lane 0 with 0 ^ 16 = 16; the report is expected
// to name lane 0.
TEST_F(Warp, ReadingALaneOutsideTheMaskIsAnError) {
  const std::string failure = run_block(32, [] {
    if (threadIdx.x < 16) __shfl_xor_sync(0x0000ffffu, 1, 16);
  });
  EXPECT_TRUE(contains(failure, "__shfl_xor_sync at")) << failure;
  EXPECT_TRUE(contains(failure, "lane 0 reads lane 16, which is not in the mask 0x0000ffff"))
      << failure;
}

// Thread 7 exits although the mask names it, so the others can never complete the shuffle. The
// launch has to end with a report of who waits and who has left, rather than hang.
TEST_F(Warp, ALaneThatNeverJoinsIsADeadlockReport) {
  const std::string failure = run_block(32, [] {
    if (threadIdx.x != 7) __shfl_xor_sync(0xffffffffu, 1, 1);
  });
  EXPECT_TRUE(contains(failure, "deadlock")) << failure;
  EXPECT_TRUE(contains(failure, "threads 0-6 (warp 0): waiting: __shfl_xor_sync(mask 0xffffffff) at"))
      << failure;
  EXPECT_TRUE(contains(failure, "thread 7 (warp 0): exited")) << failure;
}

// The body is a plain function pointer, so the lambdas in the cases cannot capture anything and
// tell lanes apart by threadIdx.
struct MisuseCase {
  const char* name;
  int threads;
  void (*body)();
  const char* expect;
};

std::ostream& operator<<(std::ostream& os, const MisuseCase& c) { return os << c.name; }

class WarpMisuse : public Warp, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(WarpMisuse, IsReported) {
  const std::string failure = run_block(GetParam().threads, [] { GetParam().body(); });
  EXPECT_TRUE(contains(failure, GetParam().expect)) << failure;
}

// The lanes named in the messages follow from the masks. Mask 0x1 does include lane 0, so lane 1
// is the first wrong caller. With 48 threads, warp 1 has just lanes 0 to 15, and a full mask names
// 16 lanes too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, WarpMisuse,
    ::testing::Values(
        MisuseCase{"overlapping_masks", 32,
                   [] { __shfl_sync(threadIdx.x < 16 ? 0xffffffffu : 0xffff0000u, 1, 16); },
                   "lane 16 uses mask 0xffff0000 while lane 0"},
        MisuseCase{"caller_not_in_mask", 32, [] { __shfl_sync(0x1u, 1, 0); },
                   "mask 0x00000001 does not include the calling lane 1"},
        MisuseCase{"mask_names_missing_lanes", 48, [] { __shfl_sync(0xffffffffu, 1, 0); },
                   "mask 0xffffffff names lanes that do not exist in warp 1 (lanes 0x0000ffff)"},
        MisuseCase{"different_shuffles", 32,
                   [] {
                     // Both calls use the same full mask, so the kind of shuffle is what differs
                     // between the lanes.
                     if (threadIdx.x == 0)
                       __shfl_sync(0xffffffffu, 1, 0);
                     else
                       __shfl_xor_sync(0xffffffffu, 1, 1);
                   },
                   "lanes of warp 0 executed different shuffles"},
        MisuseCase{"different_widths", 32,
                   [] { __shfl_xor_sync(0xffffffffu, 1, 1, threadIdx.x == 0 ? 32 : 16); },
                   "lanes of warp 0 executed different shuffles"},
        MisuseCase{"width_not_power_of_two", 32, [] { __shfl_xor_sync(0xffffffffu, 1, 1, 12); },
                   "width 12 is not a power of two"},
        MisuseCase{"syncwarp_overlapping_masks", 32,
                   [] { __syncwarp(threadIdx.x == 0 ? 0xffffffffu : 0x3u); },
                   "lane 1 uses mask 0x00000003 while lane 0"},
        MisuseCase{"syncwarp_lane_missing", 32,
                   [] {
                     // Lane 31 exits, while the others wait with the default mask, which the
                     // report prints as 0xffffffff.
                     if (threadIdx.x != 31) __syncwarp();
                   },
                   "waiting: __syncwarp(0xffffffff) at"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each thread stores one word and reads the word of the lane five further on, wrapping inside its
// own warp: thread 30 reads word 3 and gets 9.
TEST_F(Warp, SyncwarpOrdersSharedMemoryWithinAWarp) {
  std::vector<int> got(64, -1);
  const std::string failure = run_block(64, 64 * sizeof(int), [&] {
    int* s = static_cast<int*>(emudev::dynamic_shared_memory());
    const int t = static_cast<int>(threadIdx.x);
    s[t] = t * 3;
    // Without this, the neighbour may not have stored its word yet. A warp-wide barrier is enough
    // because no thread reads another warp's words.
    __syncwarp();
    got[t] = s[(t / 32) * 32 + (t + 5) % 32];
  });
  ASSERT_EQ(failure, "");
  for (int t = 0; t < 64; ++t) EXPECT_EQ(got[t], ((t / 32) * 32 + (t + 5) % 32) * 3);
}

TEST_F(Warp, RepeatedButterflyReductionOverAWarp) {
  // The pattern of the softmax's row reductions: many shuffles back to back.
  std::vector<float> got(256, 0.f);
  const std::string failure = run_block(256, [&] {
    const int t = static_cast<int>(threadIdx.x);
    float v = static_cast<float>(t);
    // The distances 16, 8, 4, 2 and 1 spread the maximum to all 32 lanes, so the first round
    // already gives 31 in warp 0 and 255 in warp 7. Further rounds must leave it unchanged, and a
    // result mixed up between successive shuffles could show.
    for (int round = 0; round < 10; ++round)
      for (int m = 16; m >= 1; m /= 2) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, m));
    got[t] = v;
  });
  ASSERT_EQ(failure, "");
  for (int t = 0; t < 256; ++t) EXPECT_EQ(got[t], static_cast<float>((t / 32) * 32 + 31));
}

}  // namespace
