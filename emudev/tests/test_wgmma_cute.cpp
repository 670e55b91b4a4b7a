// The MMA's descriptor decoding must agree with CuTe, which builds the
// descriptors and the shared-memory layouts of the attention kernel: for
// every element of every operand slice the kernel uses, the address the
// emulator derives from CuTe's descriptor is the address CuTe's own tensor
// gives for that element. The tensors live in a launched block's shared
// memory so that the swizzle sees real window addresses.
#include <gtest/gtest.h>

// Before CuTe: its shared-address casts go through emudev's mapping.
#include "emudev/cute_shared_address.h"

#include <cute/tensor.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include <cstdint>
#include <functional>
#include <string>

#include "emudev/wgmma.h"
#include "emudev/shared_memory.h"
#include "run_block.h"

namespace {
using emudev::testing::run_block;
using emudev::testing::dynamic_smem;
using emudev::testing::smem_address;
}  // namespace

namespace {

using namespace cute;
using emudev::MmaMajor;

constexpr std::size_t kTileBytes = 64 * 576 * 2;

// Checks every (mn, k) of a (MN, 16) operand tensor; returns the descriptor.
template <GMMA::Major CuteMajor, class OpTensor>
std::uint64_t expect_decoder_matches(const OpTensor& op, const std::string& what) {
  const std::uint64_t desc = GMMA::make_gmma_desc<CuteMajor>(op);
  const MmaMajor major = CuteMajor == GMMA::Major::K ? MmaMajor::K : MmaMajor::MN;
  int bad = 0;
  for (int mn = 0; mn < int(size<0>(op)); ++mn) {
    for (int k = 0; k < 16; ++k) {
      const std::uint32_t want = smem_address(&op(mn, k));
      const std::uint32_t got = emudev::mma_operand_address(desc, major, mn, k);
      if (got != want && ++bad <= 5)
        ADD_FAILURE() << what << ": element (" << mn << ", " << k << ") decoded to shared address " << got
                      << ", CuTe has it at " << want;
    }
  }
  return desc;
}

template <class T>
class WgmmaCute : public ::testing::Test {};
using Elements = ::testing::Types<cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(WgmmaCute, Elements);

// The query/key tile: nine 64-channel slabs of 8192 bytes, rows of 128
// bytes, chunk k of row r at chunk position k ^ (r % 8).
template <class T>
auto key_tile(T* p) {
  return make_tensor(make_smem_ptr(p), tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<576>>{}));
}

TYPED_TEST(WgmmaCute, KMajorTileSlicesOfTheScoreProduct) {
  using T = TypeParam;
  const std::string failure = run_block(1, 2 * kTileBytes, [] {
    T* p = reinterpret_cast<T*>(dynamic_smem() + kTileBytes);  // second tile, like a key buffer
    auto sK = key_tile(p);
    for (int r = 0; r < 64; ++r)
      for (int ch = 0; ch < 576; ++ch) {
        const std::ptrdiff_t expect = 8192 * (ch / 64) + 128 * r + 16 * (((ch % 64) / 8) ^ (r % 8)) + 2 * (ch % 8);
        ASSERT_EQ(reinterpret_cast<std::byte*>(&sK(r, ch)) - reinterpret_cast<std::byte*>(p), expect)
            << "row " << r << " channel " << ch;
      }
    std::uint64_t first = 0;
    for (int s = 0; s < 36; ++s) {
      // Channels 16s .. 16s+15 of all 64 rows: the query as A (M = rows) and
      // the keys as B (N = keys) of m64n64k16 are the same view.
      auto slice = local_tile(sK, Shape<_64, _16>{}, make_coord(0, s));
      const std::uint64_t desc = expect_decoder_matches<GMMA::Major::K>(slice, "K-major slice " + std::to_string(s));
      const auto f = emudev::decode_mma_descriptor(desc);
      EXPECT_EQ(f.swizzle, 1u);
      EXPECT_EQ(f.sbo, 1024u);
      if (s == 0) first = desc;
      // Within a slab the kernel advances by 32 bytes per slice; across
      // slabs by 8192.
      EXPECT_EQ(desc - first, std::uint64_t(((s / 4) * 8192 + (s % 4) * 32) >> 4)) << "slice " << s;
    }
  });
  EXPECT_EQ(failure, "");
}

TYPED_TEST(WgmmaCute, MnMajorValueOperandOfTheOutputProduct) {
  using T = TypeParam;
  const std::string failure = run_block(1, 2 * kTileBytes, [] {
    T* p = reinterpret_cast<T*>(dynamic_smem());
    auto sK = key_tile(p);
    // The value view (channel, key) of the same bytes: 64-channel blocks of
    // 8 keys, keys first.
    auto sV = make_tensor(make_smem_ptr(p), tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_512, _64>{},
                                                          Step<_2, _1>{}));
    for (int ch = 0; ch < 512; ++ch)
      for (int key = 0; key < 64; ++key) ASSERT_EQ(&sV(ch, key), &sK(key, ch)) << ch << ", " << key;
    for (int half = 0; half < 2; ++half) {
      std::uint64_t first = 0;
      for (int s = 0; s < 4; ++s) {
        auto slice = local_tile(sV, Shape<_256, _16>{}, make_coord(half, s));
        const std::uint64_t desc = expect_decoder_matches<GMMA::Major::MN>(
            slice, "MN-major half " + std::to_string(half) + " keys " + std::to_string(16 * s));
        const auto f = emudev::decode_mma_descriptor(desc);
        EXPECT_EQ(f.swizzle, 1u);
        EXPECT_EQ(f.lbo, 8192u);
        EXPECT_EQ(f.sbo, 1024u);
        EXPECT_EQ(f.start, smem_address(p) + 4 * 8192 * half + 2048 * s);
        if (s == 0) first = desc;
        EXPECT_EQ(desc - first, std::uint64_t(2048 * s) >> 4);
      }
    }
  });
  EXPECT_EQ(failure, "");
}

// The other canonical layouts the decoder accepts, each tiled to an operand
// to an operand of 64 (MN) x 64 (K) and checked on every 16-deep K slice.
template <class T, GMMA::Major M, class Atom>
void check_layout(const char* name) {
  const std::string failure = run_block(1, 16384, [name] {
    T* p = reinterpret_cast<T*>(dynamic_smem());
    auto full = make_tensor(make_smem_ptr(p), tile_to_shape(Atom{}, Shape<_64, _64>{}));
    for (int s = 0; s < 4; ++s)
      expect_decoder_matches<M>(local_tile(full, Shape<_64, _16>{}, make_coord(0, s)),
                                std::string(name) + " slice " + std::to_string(s));
  });
  EXPECT_EQ(failure, "") << name;
}

TYPED_TEST(WgmmaCute, EverySwizzleAndMajorness) {
  using T = TypeParam;
  check_layout<T, GMMA::Major::K, GMMA::Layout_K_SW128_Atom<T>>("K SW128");
  check_layout<T, GMMA::Major::K, GMMA::Layout_K_SW64_Atom<T>>("K SW64");
  check_layout<T, GMMA::Major::K, GMMA::Layout_K_SW32_Atom<T>>("K SW32");
  check_layout<T, GMMA::Major::K, GMMA::Layout_K_INTER_Atom<T>>("K no swizzle");
  check_layout<T, GMMA::Major::MN, GMMA::Layout_MN_SW128_Atom<T>>("MN SW128");
  check_layout<T, GMMA::Major::MN, GMMA::Layout_MN_SW64_Atom<T>>("MN SW64");
  check_layout<T, GMMA::Major::MN, GMMA::Layout_MN_SW32_Atom<T>>("MN SW32");
  check_layout<T, GMMA::Major::MN, GMMA::Layout_MN_INTER_Atom<T>>("MN no swizzle");
}

}  // namespace
