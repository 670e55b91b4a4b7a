// Ordinary 16-byte shared stores of an MMA operand: the bytes land at once,
// and a warpgroup MMA that reads them before any fence_proxy_async since
// the store fails the launch, whichever thread fenced; plus the misuse the
// store must report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emudev/async_copy.h"
#include "emudev/shared_store.h"
#include "emudev/sync.h"
#include "emudev/wgmma.h"
#include "run_block.h"

namespace {

using emudev::MmaElem;
using emudev::MmaMajor;
using emudev::testing::dynamic_smem;
using emudev::testing::run_block;
using emudev::testing::smem_address;
using emudev::testing::tid;

// Checks st_shared_16 as the writer of an MMA operand and as a plain store with bad destinations.
// In the fence test, threads 128 to 255 fill a slab with ones, all 256 threads meet at a barrier,
// and threads 0 to 127 multiply the slab by its own transpose. The parameter decides which side
// calls fence_proxy_async; with neither, the launch must fail. Host vectors captured by reference
// carry the accumulators out of the block.
constexpr std::size_t kSlabBytes = 64 * 128;  // 64 rows x 64 f16 channels
constexpr std::uint16_t kOneF16 = 0x3C00;

// K-major, 128-byte swizzle, rows of 128 bytes stacked densely.
std::uint64_t desc_sw128(std::uint32_t addr) {
  // The address and both strides are stored in 16-byte units, so address 1024 becomes 64 and the
  // 1024-byte stride in bits 32 and up becomes 64 as well. Adding 2 to a descriptor therefore
  // moves its start by 32 bytes.
  return std::uint64_t((addr & 0x3FFFF) >> 4) | (std::uint64_t(1) << 16) | (std::uint64_t(1024 >> 4) << 32) |
         (std::uint64_t(1) << 62);
}

struct StoreCase {
  const char* name;
  bool writer_fences;
  bool reader_fences;
};

class SharedStoreFence : public emudev::testing::FreshDeviceTest,
                         public ::testing::WithParamInterface<StoreCase> {};

TEST_P(SharedStoreFence, StoredTileNeedsAFenceBeforeTheMma) {
  const StoreCase c = GetParam();
  std::vector<std::vector<float>> acc(128, std::vector<float>(32, 0.0f));
  const std::string failure = run_block(256, kSlabBytes, [&] {
    std::byte* tile = dynamic_smem();
    const int t = tid();
    if (t >= 128) {
      // A slab of ones: every swizzle puts a one everywhere.
      std::uint16_t ones[8];
      for (auto& v : ones) v = kOneF16;
      // The slab has 8192 / 16 = 512 chunks, four per writer: thread 130 stores chunks 2, 130, 258
      // and 386.
      for (std::size_t chunk = std::size_t(t - 128); chunk < kSlabBytes / 16; chunk += 128)
        emudev::st_shared_16(tile + 16 * chunk, ones);
      if (c.writer_fences) emudev::fence_proxy_async();
    }
    // No reader may pass before all stores, and the writers' fences if any, are done. It also puts
    // the reader's fence below after the stores it has to cover.
    emudev::bar_sync(0, 256);
    if (t >= 128) return;
    if (c.reader_fences) emudev::fence_proxy_async();
    float d[32];
    const std::uint64_t desc = desc_sw128(smem_address(tile));
    emudev::wgmma_fence();
    // Four steps of 16 channels cover all 64. The first step overwrites d, which is uninitialised,
    // and the later ones accumulate onto it.
    for (int s = 0; s < 4; ++s)
      emudev::wgmma_m64n64k16_ss(MmaElem::f16, desc + 2 * s, desc + 2 * s, d, s > 0, MmaMajor::K, MmaMajor::K);
    emudev::wgmma_commit_group();
    // The accumulators may be read only after this wait.
    emudev::wgmma_wait_group(0);
    for (int i = 0; i < 32; ++i) acc[std::size_t(t)][std::size_t(i)] = d[i];
  });
  // The failed launch leaves no product to compare, so this case ends with the message check.
  if (!c.writer_fences && !c.reader_fences) {
    EXPECT_NE(failure.find("written by st_shared_16 with no fence_proxy_async"), std::string::npos) << failure;
    return;
  }
  ASSERT_EQ(failure, "");
  for (const auto& row : acc)
    for (float v : row) ASSERT_EQ(v, 64.0f);  // 64 channels of 1 * 1
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedStoreFence,
                         ::testing::Values(StoreCase{"writer_fences", true, false},
                                           StoreCase{"reader_fences", false, true},
                                           StoreCase{"nobody_fences", false, false}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

class SharedStoreMisuse : public emudev::testing::FreshDeviceTest {};

TEST_F(SharedStoreMisuse, StoresLandAtOnceAndBadDestinationsAreReported) {
  std::uint32_t seen = 0;
  EXPECT_EQ(run_block(32, 64, [&] {
              const std::uint32_t v[4] = {1u, 2u, 3u, std::uint32_t(tid())};
              if (tid() == 0) {
                emudev::st_shared_16(dynamic_smem() + 16, v);
                std::memcpy(&seen, dynamic_smem() + 16 + 12, 4);
              }
            }),
            "");
  EXPECT_EQ(seen, 0u);
  // The area is 64 bytes, so the last valid store starts at 48. Offset 8 breaks the alignment
  // alone, while 64 and -16 keep it and so reach the range check.
  const std::uint32_t v[4] = {};
  EXPECT_NE(run_block(32, 64, [&] { emudev::st_shared_16(dynamic_smem() + 8, v); }).find("not 16-byte aligned"),
            std::string::npos);
  EXPECT_NE(run_block(32, 64, [&] { emudev::st_shared_16(dynamic_smem() + 64, v); }).find("not inside"),
            std::string::npos);
  EXPECT_NE(run_block(32, 64, [&] { emudev::st_shared_16(dynamic_smem() - 16, v); }).find("not inside"),
            std::string::npos);
}

}  // namespace
