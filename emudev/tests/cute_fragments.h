// Fragment layouts as CuTe's traits describe the hardware, for tests that
// need to know which thread holds which matrix element: the accumulators
// of a warpgroup MMA, the register operand of its RS form and the
// registers of a non-transposing matrix store. Tests take their mappings
// from here instead of writing the formulas again, so that a formula wrong
// in the emulator, the kernel and a test alike still fails the CuTe
// oracle (tests/cpp/test_fragment_layouts_cute.cpp).
#pragma once

#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

namespace emudev::testing {

struct CuteCoord {
  int row;
  int col;
};

// Accumulator register i (i < N / 2) of warpgroup thread t of an m64nN
// product. Every N shares the layout of its first columns, so the widest
// atom answers for all.
inline CuteCoord cute_accumulator(int t, int i) {
  using Traits = cute::MMA_Traits<cute::SM90_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>>;
  const int idx = typename Traits::CLayout{}(t, i);
  return {idx % 64, idx / 64};
}

// Half e of A register j (0..3) of the RS form (column < 16).
inline CuteCoord cute_register_operand(int t, int j, int e) {
  using Traits = cute::MMA_Traits<cute::SM90_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>>;
  const int idx = typename Traits::ALayout{}(t, 2 * j + e);
  return {idx % 64, idx / 64};
}

// Half e of register j of lane t in stmatrix .x4: row and column of matrix
// `matrix` (bits: 1024 per matrix, 128 per row, 16 per element).
struct CuteStmatrixCoord {
  int matrix;
  int row;
  int col;
};
inline CuteStmatrixCoord cute_stmatrix(int t, int j, int e) {
  const int bit = cute::Copy_Traits<cute::SM90_U32x4_STSM_N>::SrcLayout{}(t, 32 * j + 16 * e);
  return {bit / 1024, bit % 1024 / 128, bit % 128 / 16};
}

}  // namespace emudev::testing
