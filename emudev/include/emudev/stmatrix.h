// Warp-collective matrix store of four 8x8 matrices of 16-bit elements
// (stmatrix.sync.aligned.m8n8.x4[.trans].shared.b16).
//
// All 32 lanes of the warp must call the same variant; the store happens
// once the last lane has arrived. Lanes 8j .. 8j+7 give the shared addresses
// of rows 0..7 of matrix j (16 bytes each, 16-byte aligned, anywhere in the
// block's shared memory). Register j of lane t holds matrix j's row t/4,
// columns 2(t%4) (low half) and 2(t%4)+1 (high half); the .trans variant
// stores the transpose, i.e. that pair lands in rows 2(t%4) and 2(t%4)+1 at
// column t/4.
#pragma once

#include <cstdint>

namespace emudev {

// Where lane t keeps an element for the non-transposing store: half e (0 =
// low) of register j is row `row`, column `col` of matrix `matrix`.
struct StmatrixCoord {
  int matrix;
  int row;
  int col;
};
StmatrixCoord stmatrix_fragment_coord(int t, int j, int e);

void stmatrix_x4(void* row_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, std::uint32_t r3);
void stmatrix_x4_trans(void* row_addr, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2, std::uint32_t r3);

}  // namespace emudev
