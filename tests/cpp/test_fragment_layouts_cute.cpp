// Where a thread holds which matrix element, three times written by hand:
// in the emulator (emudev's wgmma and stmatrix), in the kernel
// (vandrel/fragment_layout.h) and in CuTe's MMA and copy traits, which
// describe the hardware. The first two are checked against the third here,
// so a mapping that is wrong in the emulator and the kernel alike (and so
// passes every kernel test) still fails.
#include <gtest/gtest.h>

#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "emudev/stmatrix.h"
#include "emudev/tests/cute_fragments.h"
#include "emudev/wgmma.h"
#include "vandrel/fragment_layout.h"

namespace {

using namespace cute;

struct Coord {
  int row, col;
  bool operator==(const Coord& o) const { return row == o.row && col == o.col; }
};
std::ostream& operator<<(std::ostream& os, const Coord& c) { return os << "(" << c.row << ", " << c.col << ")"; }

// (thread, value) -> (row, column) of an M-row operand; CuTe's layouts
// give the column-major index row + M column.
template <class Layout>
Coord cute_coord(Layout layout, int m_rows, int t, int v) {
  const int idx = layout(t, v);
  return {idx % m_rows, idx / m_rows};
}

template <bool kBf16>
struct Atoms;
template <>
struct Atoms<true> {
  using Score = MMA_Traits<SM90_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>>;
  using Value = MMA_Traits<SM90_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>>;
};
template <>
struct Atoms<false> {
  using Score = MMA_Traits<SM90_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>>;
  using Value = MMA_Traits<SM90_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>>;
};

template <class P>
class FragmentLayouts : public ::testing::Test {};
using Elements = ::testing::Types<std::true_type, std::false_type>;  // bf16, fp16
TYPED_TEST_SUITE(FragmentLayouts, Elements);

TYPED_TEST(FragmentLayouts, AccumulatorsOfBothProducts) {
  using A = Atoms<TypeParam::value>;
  const auto check = [](auto clayout, int n, const char* what) {
    int bad = 0;
    for (int t = 0; t < 128; ++t)
      for (int i = 0; i < n / 2; ++i) {
        const Coord want = cute_coord(clayout, 64, t, i);
        const auto e = emudev::mma_accumulator_coord(t, i);
        const Coord emu{e.row, e.col};
        const Coord kernel{flash::accumulator_row(t, i), flash::accumulator_col(t % 32, i)};
        if ((!(emu == want) || !(kernel == want)) && ++bad <= 5)
          ADD_FAILURE() << what << " thread " << t << " register " << i << ": CuTe " << want << ", emulator " << emu
                        << ", kernel " << kernel;
      }
  };
  check(typename A::Score::CLayout{}, 64, "64x64 accumulator");
  check(typename A::Value::CLayout{}, 256, "64x256 accumulator");
}

TYPED_TEST(FragmentLayouts, RegisterOperandOfTheValueProduct) {
  using A = Atoms<TypeParam::value>;
  const auto alayout = typename A::Value::ALayout{};
  int bad = 0;
  for (int t = 0; t < 128; ++t)
    for (int j = 0; j < 4; ++j)
      for (int e = 0; e < 2; ++e) {
        // Value 2j + e: register j, half e.
        const Coord want = cute_coord(alayout, 64, t, 2 * j + e);
        const auto r = emudev::mma_register_operand_coord(t, j, e);
        const Coord emu{r.row, r.col};
        if (!(emu == want) && ++bad <= 5)
          ADD_FAILURE() << "thread " << t << " register " << j << " half " << e << ": CuTe " << want
                        << ", emulator " << emu;
      }
}

// The kernel hands score registers to the value product unchanged: the
// score register it picks for a register-operand slot must hold the
// probability of the same row and key.
TYPED_TEST(FragmentLayouts, ProbabilitiesFeedTheRegisterOperandInPlace) {
  using A = Atoms<TypeParam::value>;
  const auto score = typename A::Score::CLayout{};
  const auto operand = typename A::Value::ALayout{};
  int bad = 0;
  for (int s = 0; s < 4; ++s)
    for (int t = 0; t < 128; ++t)
      for (int j = 0; j < 4; ++j)
        for (int e = 0; e < 2; ++e) {
          const Coord slot = cute_coord(operand, 64, t, 2 * j + e);
          const Coord want{slot.row, 16 * s + slot.col};
          const Coord got = cute_coord(score, 64, t, flash::prob_source_register(s, j, e));
          if (!(got == want) && ++bad <= 5)
            ADD_FAILURE() << "product " << s << " thread " << t << " register " << j << " half " << e
                          << ": the kernel passes the score of " << got << ", the MMA reads it as " << want;
        }
}

TEST(FragmentLayouts, MatrixStoreRegisters) {
  int bad = 0;
  for (int lane = 0; lane < 32; ++lane)
    for (int j = 0; j < 4; ++j)
      for (int e = 0; e < 2; ++e) {
        const auto want = emudev::testing::cute_stmatrix(lane, j, e);
        const auto c = emudev::stmatrix_fragment_coord(lane, j, e);
        if ((c.matrix != want.matrix || c.row != want.row || c.col != want.col) && ++bad <= 5)
          ADD_FAILURE() << "lane " << lane << " register " << j << " half " << e << ": CuTe matrix " << want.matrix
                        << " " << Coord{want.row, want.col} << ", emulator matrix " << c.matrix << " "
                        << Coord{c.row, c.col};
      }
}

}  // namespace
