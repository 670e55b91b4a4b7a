// Matrix stores: where each of the four 8x8 matrices of a warp's registers
// lands, for row addresses scattered over shared memory, plain and
// transposed, and the misuse the store must report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emudev/detail/context.h"
#include "emudev/stmatrix.h"
#include "emudev/shared_memory.h"
#include "run_block.h"

namespace {
using emudev::testing::run_block;
using emudev::testing::dynamic_smem;
}  // namespace

namespace {

using emudev::testing::tid;

// Element (row, col) of matrix j of warp w, as a recognisable 16-bit value.
std::uint16_t value(int w, int j, int row, int col) {
  return static_cast<std::uint16_t>(0x1000 * w + 0x100 * j + 0x10 * row + col);
}

// Row i of matrix j of warp w goes to a slot of 16 bytes; slots are
// scattered (not in matrix or row order, gaps between them) across 8 KiB.
std::size_t slot(int w, int j, int i) {
  const int n = 8 * j + i;
  return 4096 * static_cast<std::size_t>(w) + 112 * static_cast<std::size_t>((n * 13 + 5) % 32);
}

std::uint16_t at(const std::vector<std::byte>& image, std::size_t off) {
  std::uint16_t v;
  std::memcpy(&v, image.data() + off, 2);
  return v;
}

class Stmatrix : public ::testing::TestWithParam<bool> {};

TEST_P(Stmatrix, FourMatricesLandInTheirRows) {
  const bool trans = GetParam();
  std::vector<std::byte> image(8192);
  const std::string failure = run_block(64, 8192, [&] {
    std::byte* s = dynamic_smem();
    const int w = tid() / 32, lane = tid() % 32;
    // Lane t holds row t/4, columns 2(t%4) and 2(t%4)+1 of every matrix.
    std::uint32_t r[4];
    for (int j = 0; j < 4; ++j)
      r[j] = std::uint32_t{value(w, j, lane / 4, 2 * (lane % 4))} |
             (std::uint32_t{value(w, j, lane / 4, 2 * (lane % 4) + 1)} << 16);
    // Lanes 8j..8j+7 name the rows of matrix j. Three rounds in a row, each
    // overwriting the previous, exercise the rendezvous' reuse.
    void* row = s + slot(w, lane / 8, lane % 8);
    for (int round = 0; round < 3; ++round) {
      if (round == 2) {
        trans ? emudev::stmatrix_x4_trans(row, r[0], r[1], r[2], r[3])
              : emudev::stmatrix_x4(row, r[0], r[1], r[2], r[3]);
      } else {
        emudev::stmatrix_x4(row, ~r[0], ~r[1], ~r[2], ~r[3]);
      }
    }
    if (lane == 0) {
      // Each warp copies out its own half once its own store is done.
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i) std::memcpy(image.data() + slot(w, j, i), s + slot(w, j, i), 16);
    }
  });
  ASSERT_EQ(failure, "");
  for (int w = 0; w < 2; ++w)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 8; ++c) {
          // Plain: row i of the slot list holds row i of the matrix;
          // transposed: it holds column i.
          const std::uint16_t want = trans ? value(w, j, c, i) : value(w, j, i, c);
          ASSERT_EQ(at(image, slot(w, j, i) + 2 * static_cast<std::size_t>(c)), want)
              << "warp " << w << " matrix " << j << " row " << i << " element " << c;
        }
}

INSTANTIATE_TEST_SUITE_P(Variants, Stmatrix, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "transposed" : "plain");
                         });

struct Misuse {
  const char* name;
  const char* message;
  std::function<void(std::byte* smem, int lane)> body;
};

class StmatrixMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(StmatrixMisuse, IsReported) {
  const Misuse& c = GetParam();
  const std::string failure = run_block(32, 4096, [&] { c.body(dynamic_smem(), tid() % 32); });
  EXPECT_NE(failure.find(c.message), std::string::npos) << c.name << ": " << failure;
}

alignas(16) std::byte g_host_rows[32 * 16];

INSTANTIATE_TEST_SUITE_P(
    Cases, StmatrixMisuse,
    ::testing::Values(
        Misuse{"misaligned_row", "16-byte aligned",
               [](std::byte* s, int lane) { emudev::stmatrix_x4(s + 16 * lane + (lane == 9 ? 8 : 0), 0, 0, 0, 0); }},
        Misuse{"row_outside_shared_memory", "inside the block's shared memory",
               [](std::byte* s, int lane) {
                 emudev::stmatrix_x4(lane == 3 ? g_host_rows + 16 * lane : s + 16 * lane, 0, 0, 0, 0);
               }},
        Misuse{"row_in_the_reserved_bytes", "inside the block's shared memory",
               [](std::byte* s, int lane) { emudev::stmatrix_x4(s - 512 + 16 * lane, 0, 0, 0, 0); }},
        Misuse{"row_past_the_end", "inside the block's shared memory",
               [](std::byte* s, int lane) { emudev::stmatrix_x4(s + 4096 + 16 * lane, 0, 0, 0, 0); }},
        Misuse{"plain_and_transposed_mixed", "mix",
               [](std::byte* s, int lane) {
                 if (lane == 31) emudev::stmatrix_x4_trans(s + 16 * lane, 0, 0, 0, 0);
                 else emudev::stmatrix_x4(s + 16 * lane, 0, 0, 0, 0);
               }},
        Misuse{"a_lane_missing", "stmatrix",
               [](std::byte* s, int lane) {
                 if (lane != 17) emudev::stmatrix_x4(s + 16 * lane, 0, 0, 0, 0);
               }}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

}  // namespace
