/*
 * Emulates a matrix store that all 32 lanes of a warp perform together, each lane giving one row
 * address and four 32-bit registers. A lane deposits its arguments in the warp's round and waits;
 * the last to arrive writes all four 8x8 matrices of 16-bit elements and releases the others.
 * Rounds live in block-local state, one per warp.
 */
#include "emudev/stmatrix.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emudev/detail/context.h"
#include "emudev/shared_memory.h"

namespace emudev {

// Maps lane t, register j and half e to matrix, row and column. Lane 13, register 2, half 0 gives
// matrix 2, row 3, column 2.
StmatrixCoord stmatrix_fragment_coord(int t, int j, int e) { return {j, t / 4, 2 * (t % 4) + e}; }

namespace {

// One round of the collective per warp: filled lane by lane, stored and
// reset by the last lane to arrive, which also advances the generation that
// the earlier lanes wait for.
struct WarpRound {
  unsigned long generation = 0;
  int arrived = 0;
  bool trans = false;
  std::array<std::byte*, 32> rows{};
  std::array<std::array<std::uint32_t, 4>, 32> regs{};
};

struct StmatrixBlockState {
  std::vector<WarpRound> warps;
};

const char* variant(bool trans) { return trans ? "stmatrix_x4_trans" : "stmatrix_x4"; }

void store(const WarpRound& r) {
  for (int t = 0; t < 32; ++t) {
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t v = r.regs[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
      for (int e = 0; e < 2; ++e) {
        // Half 0 is the low 16 bits of the register, half 1 the high 16 bits.
        const std::uint16_t h = static_cast<std::uint16_t>(v >> (16 * e));
        // For lane 13, register 2, half 0, the plain store writes to lane 19's row at byte 4; the
        // transposed one swaps row and column and writes to lane 18's row at byte 6.
        const auto [matrix, row, col] = stmatrix_fragment_coord(t, j, e);
        // Matrix j's rows come from lanes 8j..8j+7.
        std::byte* dst = r.trans ? r.rows[static_cast<std::size_t>(8 * matrix + col)] + 2 * row
                                 : r.rows[static_cast<std::size_t>(8 * matrix + row)] + 2 * col;
        std::memcpy(dst, &h, sizeof h);
      }
    }
  }
}

void stmatrix(bool trans, void* row_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2,
              std::uint32_t r3) {
  const auto& t = detail::current_thread();
  const int threads = detail::block_threads();
  // Warp 1 needs a block of at least 64 threads; in a smaller one the round could never fill.
  if (threads < 32 * (t.warp() + 1))
    detail::fail(std::string(variant(trans)) + ": warp " + std::to_string(t.warp()) +
                 " is incomplete; the matrix store needs all 32 lanes");

  auto* const first = static_cast<std::byte*>(dynamic_shared_memory());
  std::byte* const end = detail::shared_window_base() + detail::shared_window_size();
  auto* p = static_cast<std::byte*>(row_addr);
  // Alignment is measured from the start of the dynamic region, not from the window base.
  if (p < first || p >= end || end - p < 16 || (p - first) % 16 != 0) {
    char buf[260];
    std::snprintf(buf, sizeof buf,
                  "%s (thread %d, lane %d): row address %p is not a 16-byte aligned row inside the block's "
                  "shared memory (%p + %td bytes)",
                  variant(trans), t.tid, t.lane(), row_addr, static_cast<const void*>(first), end - first);
    detail::fail(buf);
  }

  auto& s = detail::block_local<StmatrixBlockState>();
  // Sized once, before any lane waits, so references to a round held across a wait stay valid.
  if (s.warps.empty()) s.warps.resize(static_cast<std::size_t>((threads + 31) / 32));
  WarpRound& r = s.warps[static_cast<std::size_t>(t.warp())];
  // The first lane of a round picks the variant, so successive rounds may differ.
  if (r.arrived > 0 && r.trans != trans)
    detail::fail(std::string("stmatrix: lanes of warp ") + std::to_string(t.warp()) +
                 " mix stmatrix_x4 and stmatrix_x4_trans in one collective store");
  r.trans = trans;
  r.rows[static_cast<std::size_t>(t.lane())] = p;
  r.regs[static_cast<std::size_t>(t.lane())] = {r0, r1, r2, r3};
  // The last lane stores on behalf of all, resets the count for the next round and returns without
  // waiting.
  if (++r.arrived == 32) {
    store(r);
    r.arrived = 0;
    ++r.generation;
    detail::notify_progress();
    return;
  }
  // Waiting on the generation rather than the count matters: a new round may already be filling
  // when this lane resumes.
  const unsigned long mine = r.generation;
  detail::wait_until([&r, mine] { return r.generation != mine; },
                     "stmatrix: waiting for all 32 lanes of the warp to issue the matrix store");
}

}  // namespace

void stmatrix_x4(void* row_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, std::uint32_t r3) {
  stmatrix(false, row_addr, r0, r1, r2, r3);
}

void stmatrix_x4_trans(void* row_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, std::uint32_t r3) {
  stmatrix(true, row_addr, r0, r1, r2, r3);
}

}  // namespace emudev
