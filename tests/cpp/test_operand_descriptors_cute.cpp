// The kernel's shared-memory descriptors, bit for bit against CuTe's own
// GMMA descriptors for the same shared-memory slices: every slice the
// kernel addresses (36 score steps of the query tile and of both key
// buffers, 4 value steps per warpgroup and key buffer), built with the
// kernel's own descriptor fields and step arithmetic. The tiles live in a
// launched block's shared memory, so that CuTe's swizzled layouts see real
// window addresses.
#include <gtest/gtest.h>

// Before CuTe: its shared-address casts go through emudev's mapping.
#include "emudev/cute_shared_address.h"

#include <cute/tensor.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include <cstdint>
#include <string>

#include "emudev/tests/run_block.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mainloop.h"

namespace {

using namespace cute;
using emudev::testing::dynamic_smem;
using emudev::testing::run_block;
using emudev::testing::smem_address;

template <GMMA::Major M, class Slice>
std::uint64_t cute_desc(const Slice& slice) {
  return GMMA::make_gmma_desc<M>(slice);
}

template <class Traits>
class OperandDescriptors : public ::testing::Test {};
using TraitsTypes = ::testing::Types<flash::detail::Traits_bf16, flash::detail::Traits_fp16>;
TYPED_TEST_SUITE(OperandDescriptors, TraitsTypes);

TYPED_TEST(OperandDescriptors, ScoreProductSlicesOfQueryAndKeyTiles) {
  using Traits = TypeParam;
  using T = typename Traits::Element;
  using Storage = flash::SharedStorageMLA<Traits>;
  const std::string failure = run_block(1, sizeof(Storage), [] {
    auto& smem = *reinterpret_cast<Storage*>(dynamic_smem());
    T* tiles[] = {smem.loop.sQuery, smem.loop.sKey[0], smem.loop.sKey[1]};
    const char* names[] = {"query tile", "key buffer 0", "key buffer 1"};
    for (int k = 0; k < 3; ++k) {
      auto tile = make_tensor(make_smem_ptr(tiles[k]), typename Traits::SmemLayoutK{});
      const std::uint64_t base = flash::arch::make_smem_desc_sw128(tiles[k], flash::kScoreOperandLbo,
                                                                    flash::kScoreOperandSbo);
      for (int s = 0; s < Traits::kHeadDim / Traits::kMmaK; ++s) {
        const auto slice = local_tile(tile, Shape<_64, _16>{}, make_coord(0, s));
        const std::uint64_t want = cute_desc<GMMA::Major::K>(slice);
        const std::uint64_t got = base + flash::score_operand_step<Traits>(s);
        if (got != want)
          ADD_FAILURE() << names[k] << " step " << s << std::hex << ": kernel descriptor 0x" << got
                        << ", CuTe's 0x" << want;
      }
    }
  });
  EXPECT_EQ(failure, "");
}

TYPED_TEST(OperandDescriptors, ValueProductSlicesOfBothWarpgroups) {
  using Traits = TypeParam;
  using T = typename Traits::Element;
  using Storage = flash::SharedStorageMLA<Traits>;
  const std::string failure = run_block(1, sizeof(Storage), [] {
    auto& smem = *reinterpret_cast<Storage*>(dynamic_smem());
    for (int b = 0; b < 2; ++b) {
      // The value view (channel, key) of the key tile's bytes.
      auto values = make_tensor(make_smem_ptr(smem.loop.sKey[b]),
                                tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<Int<Traits::kHeadDimV>, _64>{},
                                              Step<_2, _1>{}));
      for (int w = 0; w < Traits::kNWarpgroups; ++w) {
        const T* first_slab = smem.loop.sKey[b] + w * Traits::kNSlabsPerWarpgroup * Traits::kSlabElems;
        const std::uint64_t base = flash::value_operand_desc<Traits>(first_slab);
        for (int s = 0; s < Traits::kBlockN / Traits::kMmaK; ++s) {
          const auto slice = local_tile(values, Shape<_256, _16>{}, make_coord(w, s));
          const std::uint64_t want = cute_desc<GMMA::Major::MN>(slice);
          const std::uint64_t got = base + flash::value_operand_step(s);
          if (got != want)
            ADD_FAILURE() << "key buffer " << b << " warpgroup " << w << " step " << s << std::hex
                          << ": kernel descriptor 0x" << got << ", CuTe's 0x" << want;
        }
      }
    }
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
