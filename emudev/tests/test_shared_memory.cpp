// Static and dynamic shared memory: layout of the window, poison on block
// start, per-block isolation and the shared-address mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "emudev/detail/context.h"
#include "emudev/emudev.h"
#include "run_block.h"

namespace {

using emudev::Dim3;
using emudev::testing::run_block;

// Runs small kernels on the emulator and checks the bounds of the shared memory window, the
// reports for stray writes and addresses, and what a block finds in its shared memory. Most tests
// hand a lambda to run_block and compare the failure text it returns, where an empty string means
// that nothing was reported. Two tests launch a __global__ function over several blocks instead
// and read the host vectors after device_synchronize. A changed dynamic offset lasts until
// run_block resets the device, so it must be set again before the next run.
class SharedMemory : public emudev::testing::FreshDeviceTest {};

TEST_F(SharedMemory, WindowLayoutAndAddresses) {
  constexpr std::size_t kDyn = 230400;
  // The reserved bytes come first, so the window spans 1024 + 230400 = 231424 bytes and dynamic
  // byte i has shared address 1024 + i.
  const std::string failure = run_block(32, kDyn, [&] {
    std::byte* dyn = static_cast<std::byte*>(emudev::dynamic_shared_memory());
    std::byte* base = emudev::detail::shared_window_base();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dyn) % 1024, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 1024, 0u);
    EXPECT_EQ(emudev::detail::shared_window_size(), 1024 + kDyn);
    EXPECT_EQ(emudev::shared_address(dyn), 1024u) << "1 KiB reserved before the dynamic area";
    EXPECT_EQ(emudev::shared_address(dyn + kDyn - 1), 1024u + kDyn - 1);
    EXPECT_EQ(emudev::shared_address(base), 0u);
  });
  EXPECT_EQ(failure, "");
}

TEST_F(SharedMemory, AddressOutsideTheWindowFailsTheLaunch) {
  static int not_shared;
  const std::string failure = run_block(32, 4096, [] {
    std::byte* dyn = static_cast<std::byte*>(emudev::dynamic_shared_memory());
    // Offset 4095 is the last valid one, so this address is the nearest that the range check must
    // refuse.
    if (threadIdx.x == 2) emudev::shared_address(dyn + 4096);
    if (threadIdx.x == 3) emudev::shared_address(&not_shared);
  });
  EXPECT_NE(failure.find("[tid 2, warp 0, lane 2]: shared_address:"), std::string::npos) << failure;
  EXPECT_NE(failure.find("is not in the block's shared memory window"), std::string::npos) << failure;
}

// One single-byte write and its expected report. The offset is signed so that it can point before
// the area; the reported address is 1024 + offset, hence 5120 for 4096 and 1023 for -1. A null
// expect means the write is legal.
struct GuardCase {
  const char* name;
  long offset;  // from the start of the dynamic area
  const char* expect;
};

std::ostream& operator<<(std::ostream& os, const GuardCase& c) { return os << c.name; }

class SharedGuard : public SharedMemory, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(SharedGuard, WritesOutsideTheDynamicAreaAreReported) {
  const GuardCase c = GetParam();
  const std::string failure = run_block(32, 4096, [&] {
    auto* dyn = static_cast<unsigned char*>(emudev::dynamic_shared_memory());
    if (threadIdx.x == 0) dyn[c.offset] = 0;
  });
  // Legal cases must leave here, since a null expect cannot be passed to find() below.
  if (!c.expect) {
    EXPECT_EQ(failure, "");
    return;
  }
  EXPECT_NE(failure.find("shared memory written outside the 4096-byte dynamic area"),
            std::string::npos) << failure;
  EXPECT_NE(failure.find(c.expect), std::string::npos) << failure;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedGuard,
    ::testing::Values(GuardCase{"last_byte", 4095, nullptr}, GuardCase{"first_byte", 0, nullptr},
                      GuardCase{"one_past_the_end", 4096,
                                "byte at shared address 5120, past the end of the dynamic area"},
                      GuardCase{"one_before_the_start", -1,
                                "byte at shared address 1023, in the 1024 reserved bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests may move the dynamic area, as static shared memory would on the
// GPU; the bytes before it stay guarded, and reset() moves it back.
TEST_F(SharedMemory, DynamicAreaAtAnotherOffset) {
  // 1023 falls inside the 1024 reserved bytes. 1032 = 64 * 16 + 8 lies beyond them and is still
  // refused, while 1040 = 65 * 16 is accepted.
  EXPECT_THROW(emudev::set_dynamic_shared_offset(1023), std::invalid_argument);
  EXPECT_THROW(emudev::set_dynamic_shared_offset(1032), std::invalid_argument);
  emudev::set_dynamic_shared_offset(1040);
  EXPECT_EQ(emudev::dynamic_shared_offset(), 1040u);
  std::string failure = run_block(32, 4096, [] {
    std::byte* dyn = static_cast<std::byte*>(emudev::dynamic_shared_memory());
    EXPECT_EQ(emudev::shared_address(dyn), 1040u);
    EXPECT_EQ(emudev::detail::shared_window_size(), 1040u + 4096);
    if (threadIdx.x == 0) dyn[4095] = std::byte{0};
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(emudev::dynamic_shared_offset(), 1024u) << "run_block resets the device";

  // The run above put the offset back to 1024, so it is set anew; dynamic byte -1 then has shared
  // address 2047.
  emudev::set_dynamic_shared_offset(2048);
  failure = run_block(32, 4096, [] {
    if (threadIdx.x == 0) static_cast<std::byte*>(emudev::dynamic_shared_memory())[-1] = std::byte{0};
  });
  EXPECT_NE(failure.find("byte at shared address 2047, in the bytes before the dynamic area"), std::string::npos)
      << failure;
}

// Every block starts with poisoned dynamic shared memory: block b reads the
// word thread 0 of the previous block wrote, which must not survive.
struct PoisonParams {
  std::uint32_t* first_word;
  float* as_float;
};

// Thread 0 samples word 17 before the barrier, and thread 17 zeroes that word after it. If the
// next block got the window without a refill, it would sample 0 instead of the poison.
__global__ void read_then_write(PoisonParams p) {
  auto* s = static_cast<std::uint32_t*>(emudev::dynamic_shared_memory());
  if (threadIdx.x == 0) {
    p.first_word[blockIdx.x] = s[17];
    float f;
    // Copies the bits unchanged; all ones is a NaN when viewed as a float.
    std::memcpy(&f, &s[17], sizeof f);
    p.as_float[blockIdx.x] = f;
  }
  // Keeps this block's own zeros from reaching word 17 before thread 0 has sampled it.
  __syncthreads();
  s[threadIdx.x] = 0;
}

TEST_F(SharedMemory, DynamicMemoryIsPoisonedAtEveryBlockStart) {
  emudev::set_host_threads(1);  // same window reused block after block
  // Zero differs from the poison, so a block that never stored its sample fails the check too.
  std::vector<std::uint32_t> words(8, 0);
  std::vector<float> floats(8, 0.f);
  ASSERT_EQ(emudev::launch(&read_then_write, Dim3(8), Dim3(64), 1024, nullptr,
                           PoisonParams{words.data(), floats.data()}),
            emudev::Success);
  EXPECT_EQ(emudev::device_synchronize(), emudev::Success);
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(words[b], 0xffffffffu) << "block " << b;
    EXPECT_TRUE(std::isnan(floats[b])) << "block " << b;
  }
  emudev::set_host_threads(0);
}

// Static shared memory sized near the default limit, shared by the block's
// warps and private to the block.
struct StaticParams {
  int* out;
};

// Thread t stores buf[t] and reads its mirror slot, which another thread filled. In block 2,
// thread 0 reads buf[1023] = 1023 * 3 = 3069, adds scale = 3 and stores 3072. The factor
// blockIdx.x + 1 makes values leaking from another block visible.
__global__ void reverse_in_static(StaticParams p) {
  __shared__ int buf[1024];
  __shared__ float scale;
  const int t = static_cast<int>(threadIdx.x);
  if (t == 0) scale = static_cast<float>(blockIdx.x + 1);
  buf[t] = t * static_cast<int>(blockIdx.x + 1);
  // Both the mirror slot and scale come from other threads for most readers, so neither may be
  // read before this barrier.
  __syncthreads();
  p.out[blockIdx.x * 1024 + t] = buf[1023 - t] + static_cast<int>(scale);
}

TEST_F(SharedMemory, StaticSharedArraysAreSharedWithinAndPrivateToABlock) {
  std::vector<int> out(16 * 1024, 0);
  ASSERT_EQ(emudev::launch(&reverse_in_static, Dim3(16), Dim3(1024), 0, nullptr,
                           StaticParams{out.data()}),
            emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success);
  for (int b = 0; b < 16; ++b)
    for (int t = 0; t < 1024; ++t)
      ASSERT_EQ(out[b * 1024 + t], (1023 - t) * (b + 1) + (b + 1)) << "block " << b << " thread " << t;
}

TEST_F(SharedMemory, OptInAllowsTheLargestDynamicArea) {
  // Writes the whole 227 KiB area and reads it back across warps.
  constexpr std::size_t kBytes = 232448;
  // One counter per thread, so the threads never update the same element.
  std::vector<int> bad(128, 0);
  const std::string failure = run_block(128, kBytes, [&] {
    auto* s = static_cast<std::uint8_t*>(emudev::dynamic_shared_memory());
    const int t = static_cast<int>(threadIdx.x);
    // Thread t owns the bytes with i % 128 == t, which is 232448 / 128 = 1816 bytes per thread,
    // and together they cover the area without overlap.
    for (std::size_t i = static_cast<std::size_t>(t); i < kBytes; i += 128)
      s[i] = static_cast<std::uint8_t>(i * 7);
    __syncthreads();
    // Checks the bytes of thread 127 - t, which sits in a different warp: thread 0 reads what
    // thread 127 wrote, thread 32 what thread 95 wrote.
    for (std::size_t i = static_cast<std::size_t>(127 - t); i < kBytes; i += 128)
      bad[t] += s[i] != static_cast<std::uint8_t>(i * 7);
  });
  EXPECT_EQ(failure, "");
  for (int t = 0; t < 128; ++t) EXPECT_EQ(bad[t], 0);
  // With the 1024 reserved bytes, kBytes makes a window of exactly 228 KiB; a single byte more is
  // refused at launch.
  EXPECT_EQ(run_block(128, kBytes + 1, [] {}), "launch refused: invalid argument");
}

}  // namespace
