// Launch validation, thread and block indices, devices and the error state
// of the host runtime.
//
// This file includes CuTe and CUDA's runtime header before emudev, as the
// kernel sources do, so that it also proves the built-ins header overrides
// what CUDA's host_defines.h defines.
#include <cute/tensor.hpp>
#include <cuda_runtime_api.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "emudev/emudev.h"
#include "run_block.h"

namespace {

using emudev::Dim3;
using emudev::Status;

// Each test starts from a reset runtime and leaves one behind. The host thread count is put back
// on its own with 0, so a test that changes it need not clean up.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override { emudev::reset(); }
  void TearDown() override {
    emudev::set_host_threads(0);
    emudev::reset();
  }
};

// The buffer must hold 12 values for each thread of the whole grid, because the kernel computes
// its offset from the block and thread numbers without a bounds check.
struct IndexParams {
  unsigned* out;  // per thread: tx, ty, tz, bx, by, bz, bdx, bdy, bdz, gdx, gdy, gdz
};

__global__ void __launch_bounds__(1024, 1) record_indices(IndexParams p) {
  // Blocks and threads are numbered with x running fastest. In the 3x2x2 grid used below, block
  // (1,0,1) gets 1 + 3 * (0 + 2 * 1) = 7.
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  // Every thread owns a separate record of 12 values, so no synchronization is needed. With 64
  // threads per block, thread 5 of block 7 starts at 12 * (7 * 64 + 5) = 5436.
  unsigned* o = p.out + 12 * (block * blockDim.x * blockDim.y * blockDim.z + thread);
  const unsigned v[12] = {threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y,
                          blockIdx.z,  blockDim.x,  blockDim.y,  blockDim.z, gridDim.x,
                          gridDim.y,   gridDim.z};
  for (int i = 0; i < 12; ++i) o[i] = v[i];
}

TEST_F(Runtime, IndicesCoverA3DGridOf3DBlocks) {
  const Dim3 grid(3, 2, 2), block(8, 4, 2);
  // These are the products of the dimensions above, 3 * 2 * 2 blocks and 8 * 4 * 2 threads. They,
  // the loop limits and the wanted values below are literals, so a change of shape must touch them
  // all.
  const unsigned nb = 12, nt = 64;
  // The fill value lies far outside every index and dimension, so a record that no thread wrote
  // fails the comparison.
  std::vector<unsigned> out(12 * nb * nt, 0xdeadbeefu);
  ASSERT_EQ(emudev::launch(&record_indices, grid, block, 0, nullptr, IndexParams{out.data()}),
            emudev::Success);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success);
  for (unsigned bz = 0; bz < 2; ++bz)
    for (unsigned by = 0; by < 2; ++by)
      for (unsigned bx = 0; bx < 3; ++bx)
        for (unsigned tz = 0; tz < 2; ++tz)
          for (unsigned ty = 0; ty < 4; ++ty)
            for (unsigned tx = 0; tx < 8; ++tx) {
              // The test repeats the kernel's numbering with literal dimensions instead of the
              // built-ins, so a wrong blockDim or gridDim cannot cancel itself out.
              const unsigned b = bx + 3 * (by + 2 * bz), t = tx + 8 * (ty + 4 * tz);
              const unsigned* o = &out[12 * (b * nt + t)];
              const unsigned want[12] = {tx, ty, tz, bx, by, bz, 8, 4, 2, 3, 2, 2};
              for (int i = 0; i < 12; ++i)
                ASSERT_EQ(o[i], want[i]) << "block " << b << " thread " << t << " field " << i;
            }
}

struct SumParams {
  int* out;
  int base;
};

__global__ void store_base_plus_block(SumParams p) {
  // Only thread 0 stores, which gives one write per block although each block has 32 threads.
  if (threadIdx.x == 0) p.out[blockIdx.x] = p.base + static_cast<int>(blockIdx.x);
}

TEST_F(Runtime, ParamsAreCopiedAtLaunchAndTheGridHasRunOnReturn) {
  std::vector<int> out(100, -1);
  SumParams p{out.data(), 1000};
  ASSERT_EQ(emudev::launch(&store_base_plus_block, Dim3(100), Dim3(32), 0, nullptr, p),
            emudev::Success);
  p.base = 0;  // the launch has its own copy
  // The results are read without a device_synchronize first, so this passes only if all 100 blocks
  // finished before launch returned. A block that did not run would leave its -1.
  for (int b = 0; b < 100; ++b) EXPECT_EQ(out[b], 1000 + b);
}

// One launch and the status it must return; smem is the dynamic shared memory requested, in bytes.
struct ConfigCase {
  const char* name;
  Dim3 grid, block;
  std::size_t smem;
  int opt_in;  // < 0: no attribute call
  Status want;
};

// Lets GoogleTest print a failing case by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.name; }

class LaunchConfig : public Runtime, public ::testing::WithParamInterface<ConfigCase> {};

// Atomic because blocks may run on several host threads at once. It is shared by several tests, so
// each one that checks it sets it to zero just before the launch.
std::atomic<int> g_ran{0};
__global__ void count_runs(int) { g_ran.fetch_add(1); }

TEST_P(LaunchConfig, IsValidatedLikeTheRuntime) {
  const ConfigCase& c = GetParam();
  // The opt-in has to be in place before the launch it applies to. It does not leak into the next
  // case, since the fixture's reset clears attributes.
  if (c.opt_in >= 0) {
    ASSERT_EQ(emudev::func_set_attribute(&count_runs, emudev::FuncAttribute::MaxDynamicSharedMemorySize,
                                         c.opt_in),
              emudev::Success);
  }
  g_ran = 0;
  EXPECT_EQ(emudev::launch(&count_runs, c.grid, c.block, c.smem, nullptr, 0), c.want);
  const unsigned threads = c.block.x * c.block.y * c.block.z;
  if (c.want == emudev::Success) {
    // Every thread adds one, so the count is grid size times block size: 2 * 1024 = 2048 for
    // max_threads.
    EXPECT_EQ(g_ran.load(), static_cast<int>(c.grid.x * c.grid.y * c.grid.z * threads));
    EXPECT_EQ(emudev::get_last_error(), emudev::Success);
  } else {
    EXPECT_EQ(g_ran.load(), 0) << "a refused launch runs nothing";
    // The order matters: peeking leaves the error in place, the first get returns and clears it,
    // and the second get then finds Success.
    EXPECT_EQ(emudev::peek_at_last_error(), c.want);
    EXPECT_EQ(emudev::get_last_error(), c.want);
    EXPECT_EQ(emudev::get_last_error(), emudev::Success) << "the last error is cleared once read";
  }
  EXPECT_EQ(emudev::device_synchronize(), emudev::Success) << "a refusal is not a device error";
}

// Most cases sit right at a limit. 32 * 8 * 5 is 1280 threads although no single dimension is
// large, while 1 * 1 * 65 has few threads and fails on z alone. 49152 bytes is 48 KiB, and one
// byte more needs the opt-in. An opt-in replaces the default instead of only raising it: 2048
// bytes would fit in 48 KiB but is refused after an opt-in of 1024.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchConfig,
    ::testing::Values(
        ConfigCase{"max_threads", Dim3(2), Dim3(1024), 0, -1, emudev::Success},
        ConfigCase{"threads_1025", Dim3(1), Dim3(1025), 0, -1, emudev::ErrorInvalidConfiguration},
        ConfigCase{"threads_3d_over_1024", Dim3(1), Dim3(32, 8, 5), 0, -1,
                   emudev::ErrorInvalidConfiguration},
        ConfigCase{"block_z_65", Dim3(1), Dim3(1, 1, 65), 0, -1, emudev::ErrorInvalidConfiguration},
        ConfigCase{"block_zero", Dim3(1), Dim3(0), 0, -1, emudev::ErrorInvalidConfiguration},
        ConfigCase{"grid_x_zero", Dim3(0), Dim3(32), 0, -1, emudev::ErrorInvalidConfiguration},
        ConfigCase{"grid_z_zero", Dim3(1, 1, 0), Dim3(32), 0, -1,
                   emudev::ErrorInvalidConfiguration},
        ConfigCase{"grid_y_65536", Dim3(1, 65536), Dim3(32), 0, -1,
                   emudev::ErrorInvalidConfiguration},
        ConfigCase{"smem_48k_default", Dim3(1), Dim3(32), 49152, -1, emudev::Success},
        ConfigCase{"smem_over_48k_without_opt_in", Dim3(1), Dim3(32), 49153, -1,
                   emudev::ErrorInvalidValue},
        ConfigCase{"smem_opt_in_max", Dim3(1), Dim3(32), 232448, 232448, emudev::Success},
        ConfigCase{"smem_above_opt_in", Dim3(1), Dim3(32), 100000, 99999,
                   emudev::ErrorInvalidValue},
        ConfigCase{"smem_opt_in_lowers_the_limit", Dim3(1), Dim3(32), 2048, 1024,
                   emudev::ErrorInvalidValue}),
    [](const auto& info) { return std::string(info.param.name); });

// The body declares no shared memory; the tests register a static size for this function by hand,
// which keeps count_runs free of one.
__global__ void with_static_shared(int) {}

TEST_F(Runtime, OptInCountsTheKernelsStaticSharedMemory) {
  const auto attr = emudev::FuncAttribute::MaxDynamicSharedMemorySize;
  // 232448 bytes is the largest opt-in a kernel without static shared memory can ask for; one byte
  // more or a negative size is refused and becomes the last error.
  EXPECT_EQ(emudev::func_set_attribute(&count_runs, attr, 232448), emudev::Success);
  EXPECT_EQ(emudev::func_set_attribute(&count_runs, attr, 232449), emudev::ErrorInvalidValue);
  EXPECT_EQ(emudev::get_last_error(), emudev::ErrorInvalidValue);
  EXPECT_EQ(emudev::func_set_attribute(&count_runs, attr, -1), emudev::ErrorInvalidValue);

  emudev::set_static_shared_size(&with_static_shared, 4096);
  // Static and dynamic sizes add up against the same limit: 228352 + 4096 is exactly 232448, and
  // the next request is one byte over.
  EXPECT_EQ(emudev::func_set_attribute(&with_static_shared, attr, 232448 - 4096), emudev::Success);
  EXPECT_EQ(emudev::func_set_attribute(&with_static_shared, attr, 232448 - 4095),
            emudev::ErrorInvalidValue);
  // Without the opt-in, static and dynamic share the 48 KiB.
  emudev::reset();
  // The size is registered again after the reset, so the launches below do not depend on whether
  // it survived.
  emudev::set_static_shared_size(&with_static_shared, 4096);
  // 45056 dynamic bytes plus 4096 static ones fill the 49152 exactly; the launch after it asks for
  // one byte more.
  EXPECT_EQ(emudev::launch(&with_static_shared, Dim3(1), Dim3(32), 49152 - 4096, nullptr, 0),
            emudev::Success);
  EXPECT_EQ(emudev::launch(&with_static_shared, Dim3(1), Dim3(32), 49152 - 4095, nullptr, 0),
            emudev::ErrorInvalidValue);
}

TEST_F(Runtime, AttributesAreClearedByReset) {
  ASSERT_EQ(emudev::func_set_attribute(&count_runs, emudev::FuncAttribute::MaxDynamicSharedMemorySize,
                                       100000),
            emudev::Success);
  // 100000 bytes is above the 48 KiB default, so this launch succeeds only through the opt-in, and
  // the same launch after the reset must fail.
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 100000, nullptr, 0), emudev::Success);
  emudev::reset();
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 100000, nullptr, 0),
            emudev::ErrorInvalidValue);
}

struct CapabilityCase {
  int major, minor;
  Status want;
};

class Capability : public Runtime, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(Capability, OnlySm90RunsTheImage) {
  // device_properties returns a reference to the live settings, so writing through it changes what
  // the next launch is checked against.
  emudev::device_properties(0).major = GetParam().major;
  emudev::device_properties(0).minor = GetParam().minor;
  g_ran = 0;
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 0, nullptr, 0), GetParam().want);
  EXPECT_EQ(g_ran.load(), GetParam().want == emudev::Success ? 32 : 0);
}

// The version must match exactly: 9.1 and 10.0 are refused just as 8.0 is, so a newer device does
// not count as compatible.
INSTANTIATE_TEST_SUITE_P(Cases, Capability,
                         ::testing::Values(CapabilityCase{9, 0, emudev::Success},
                                           CapabilityCase{8, 0, emudev::ErrorNoKernelImageForDevice},
                                           CapabilityCase{9, 1, emudev::ErrorNoKernelImageForDevice},
                                           CapabilityCase{10, 0, emudev::ErrorNoKernelImageForDevice}),
                         [](const ::testing::TestParamInfo<CapabilityCase>& info) {
                           return "sm_" + std::to_string(info.param.major) + std::to_string(info.param.minor);
                         });

TEST_F(Runtime, DevicesCountCurrentAndProperties) {
  EXPECT_EQ(emudev::device_count(), 1);
  EXPECT_EQ(emudev::get_device(), 0);
  EXPECT_EQ(emudev::set_device(1), emudev::ErrorInvalidDevice);
  EXPECT_EQ(emudev::get_last_error(), emudev::ErrorInvalidDevice);

  emudev::set_device_count(3);
  // With three devices the valid ordinals are 0 to 2. Selecting one also changes which stream
  // default_stream returns.
  EXPECT_EQ(emudev::set_device(2), emudev::Success);
  EXPECT_EQ(emudev::get_device(), 2);
  EXPECT_EQ(emudev::default_stream()->device, 2);
  emudev::device_properties(2).multiProcessorCount = 78;
  EXPECT_EQ(emudev::device_properties(2).multiProcessorCount, 78);
  EXPECT_EQ(emudev::device_properties(0).multiProcessorCount, 132);
  // A bad ordinal throws here, unlike set_device, which returns a status and sets the last error.
  EXPECT_THROW(emudev::device_properties(3), std::out_of_range);

  // A stream belongs to its device; the current device's default stream works.
  emudev::Stream* s2 = emudev::default_stream();
  // The counter is compared with its earlier value, so the check does not assume that the stream
  // starts at zero.
  const unsigned long long before = s2->launches;
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 0, s2, 0), emudev::Success);
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 0, nullptr, 0), emudev::Success);
  EXPECT_EQ(s2->launches, before + 2) << "nullptr is the current device's default stream";
  // Making device 0 current turns s2, which belongs to device 2, into a foreign stream, and
  // launching on it must be refused.
  ASSERT_EQ(emudev::set_device(0), emudev::Success);
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 0, s2, 0),
            emudev::ErrorInvalidResourceHandle);
  EXPECT_EQ(s2->launches, before + 2) << "a refused launch is not counted";
  EXPECT_EQ(emudev::stream_synchronize(emudev::default_stream()), emudev::Success);

  emudev::set_device_count(2);
  EXPECT_EQ(emudev::set_device(2), emudev::ErrorInvalidDevice);
  emudev::reset();
  EXPECT_EQ(emudev::device_count(), 1);
  EXPECT_EQ(emudev::get_device(), 0);
}

TEST_F(Runtime, DefaultPropertiesAreThoseOfAnSm90Part) {
  const emudev::DeviceProperties& p = emudev::device_properties(0);
  EXPECT_EQ(p.major, 9);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.multiProcessorCount, 132);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(p.sharedMemPerBlock, 49152u);
  EXPECT_EQ(p.sharedMemPerBlockOptin, 232448u);
  // 233472 is 228 KiB, 1 KiB more than the largest amount a single block can opt in to.
  EXPECT_EQ(p.sharedMemPerMultiprocessor, 233472u);
  EXPECT_GT(std::strlen(p.name), 0u);
}

TEST_F(Runtime, ErrorStringsAndCApiAgree) {
  const struct {
    Status s;
    const char* text;
  } cases[] = {{emudev::Success, "no error"},
               {emudev::ErrorInvalidValue, "invalid argument"},
               {emudev::ErrorInvalidConfiguration, "invalid configuration argument"},
               {emudev::ErrorLaunchFailure, "unspecified launch failure"},
               {emudev::ErrorNoKernelImageForDevice,
                "no kernel image is available for execution on the device"},
               {emudev::ErrorInvalidDevice, "invalid device ordinal"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(emudev::error_string(c.s), c.text);
    EXPECT_STREQ(emudev_error_string(c.s), c.text);
  }
  // These numbers equal CUDA's own codes for the two errors, so callers that compare plain
  // integers keep working.
  EXPECT_EQ(int{emudev::ErrorLaunchFailure}, 719);
  EXPECT_EQ(int{emudev::ErrorNoKernelImageForDevice}, 209);

  emudev_set_device_count(2);
  EXPECT_EQ(emudev_set_device(1), 0);
  EXPECT_EQ(emudev_get_device(), 1);
  emudev_set_device_properties(1, 8, 6, 84);
  EXPECT_EQ(emudev::device_properties(1).major, 8);
  EXPECT_EQ(emudev::device_properties(1).minor, 6);
  EXPECT_EQ(emudev::device_properties(1).multiProcessorCount, 84);
  // Device 1 is current and was just made an 8.6 part through the C call. The error raised by this
  // C++ launch is then read through the C function, which shows that both interfaces share one
  // state.
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 0, nullptr, 0),
            emudev::ErrorNoKernelImageForDevice);
  EXPECT_EQ(emudev_get_last_error(), int{emudev::ErrorNoKernelImageForDevice});
  EXPECT_EQ(emudev_device_synchronize(), 0);
  emudev_reset();
  EXPECT_EQ(emudev_get_device(), 0);
  EXPECT_STREQ(emudev_last_diagnostic(), "");
}

// A block-local result that depends on every thread of the block: with
// blocks running in parallel, any sharing of a block's state between host
// threads shows up as a wrong sum.
struct BlockSumParams {
  int* out;
};

__global__ void block_sum(BlockSumParams p) {
  __shared__ int partial[256];
  partial[threadIdx.x] = static_cast<int>(blockIdx.x * 1000 + threadIdx.x);
  // Thread 0 adds up slots written by all 256 threads, so without this barrier it could read some
  // before they are stored.
  __syncthreads();
  if (threadIdx.x == 0) {
    int s = 0;
    for (int i = 0; i < 256; ++i) s += partial[i];
    p.out[blockIdx.x] = s;
  }
}

TEST_F(Runtime, ParallelBlocksKeepTheirOwnStaticSharedMemory) {
  // One host thread gives the serial result, and 3 does not divide the 64 blocks evenly.
  for (int threads : {1, 3, 8}) {
    emudev::set_host_threads(threads);
    EXPECT_EQ(emudev::host_threads(), threads);
    std::vector<int> out(64, 0);
    ASSERT_EQ(emudev::launch(&block_sum, Dim3(64), Dim3(256), 0, nullptr, BlockSumParams{out.data()}),
              emudev::Success);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success);
    // The block part adds 256 * 1000 * b and the thread indices 0 to 255 add 255 * 128 = 32640, so
    // block 2 must give 544640. A slot taken from another block shifts the sum.
    for (int b = 0; b < 64; ++b) ASSERT_EQ(out[b], b * 256000 + 255 * 128) << "block " << b;
  }
}

// Blocks 37 and 50 trap; whatever the number of host threads, the failure
// reported is that of block 37, and no block after a failure is started
// once it is known.
struct TrapParams {
  // A pointer, because an atomic cannot be copied with the parameters. It refers to a local of the
  // test, which must outlive the grid.
  std::atomic<int>* started;
};

__global__ void trap_in_two_blocks(TrapParams p) {
  // Counted before the trap and by one thread only, so each started block counts once, the failing
  // ones included.
  if (threadIdx.x == 0) p.started->fetch_add(1);
  if (blockIdx.x == 37 || blockIdx.x == 50) __trap();
}

TEST_F(Runtime, FailureReportIsThatOfTheLowestFailingBlock) {
  for (int threads : {1, 4, 8}) {
    // Clears the failure and the diagnostic of the previous round, which would otherwise satisfy
    // the checks below.
    emudev::reset();
    emudev::set_host_threads(threads);
    std::atomic<int> started{0};
    ::testing::internal::CaptureStderr();
    // The launch itself is valid and returns Success; the trap shows up only at the
    // device_synchronize that follows.
    ASSERT_EQ(emudev::launch(&trap_in_two_blocks, Dim3(4000), Dim3(32), 0, nullptr,
                             TrapParams{&started}),
              emudev::Success);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(emudev::device_synchronize(), emudev::ErrorLaunchFailure);
    // With several host threads block 50 may trap before block 37 does, yet the report has to name
    // block 37.
    EXPECT_NE(emudev::last_diagnostic().find("block (37,0,0) thread (0,0,0)"), std::string::npos)
        << emudev::last_diagnostic();
    // The bound is loose on purpose of timing: blocks already under way on other host threads may
    // still count, so only a full run of 4000 is ruled out.
    EXPECT_LT(started.load(), 4000) << "blocks kept starting after the failure";
  }
}

}  // namespace

namespace {

// Touches `kb` KiB of the fiber's stack.
int use_stack(int kb) {
  // volatile makes the compiler keep the writes, so each level of the recursion really occupies at
  // least 1 KiB.
  volatile char buf[1024];
  buf[0] = static_cast<char>(kb);
  buf[1023] = 1;
  // The deepest call returns 1 + 1 and each level above adds 1, so use_stack(n) gives n + 1.
  // Reading buf after the inner call keeps this frame alive during it. The cut-off of kb to a char
  // does no harm, as buf[0] is read only when kb is at most 1.
  return kb <= 1 ? buf[0] + buf[1023] : use_stack(kb - 1) + buf[1023];
}

TEST_F(Runtime, FiberStacksCanBeEnlarged) {
  EXPECT_EQ(emudev::fiber_stack_size(), 256u * 1024u);
  // The recursion needs more than 1 MiB, four times the default stack, and 2 MiB leaves room for
  // the rest of each frame.
  emudev::set_fiber_stack_size(2u << 20);
  std::vector<int> got(64, 0);
  const std::string failure =
      emudev::testing::run_block(64, [&] { got[threadIdx.x] = use_stack(1024); });
  // Restored before the checks, as the fixture's TearDown does not set the stack size itself.
  emudev::set_fiber_stack_size(256u * 1024u);
  EXPECT_EQ(failure, "");
  for (int v : got) EXPECT_EQ(v, 1025);
  EXPECT_THROW(emudev::set_fiber_stack_size(1024), std::invalid_argument);
}

}  // namespace
