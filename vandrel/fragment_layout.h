// Where the warpgroup MMA keeps matrix elements in a thread's registers, as
// the kernel indexes them: t is the thread's index in its warpgroup (0..127),
// lane = t % 32. The GoogleTest test_fragment_layouts_cute checks these
// against CuTe's MMA traits.
#pragma once

#include "vandrel/arch.h"

namespace flash {

// Accumulator register i of an m64nN product: rows 16 (t / 32) + lane / 4
// and + 8, columns 8 (i / 4) + 2 (lane % 4) and + 1.
__host__ __device__ __forceinline__ constexpr int accumulator_row(int t, int i) { return 16 * (t / 32) + (t % 32) / 4 + 8 * ((i >> 1) & 1); }
__host__ __device__ __forceinline__ constexpr int accumulator_col(int lane, int i) { return 8 * (i >> 2) + 2 * (lane % 4) + (i & 1); }

// The score register that becomes half e of register j of the value
// product's register operand for keys 16 s .. 16 s + 15: the probabilities
// of column groups 2 s and 2 s + 1, in register order.
__host__ __device__ __forceinline__ constexpr int prob_source_register(int s, int j, int e) { return 8 * s + 2 * j + e; }

}  // namespace flash
