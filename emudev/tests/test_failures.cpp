// How failures inside a kernel reach the host: trap and device print,
// pending then sticky errors, diagnostics, misuse outside a kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <string>

#include "emudev/detail/context.h"
#include "emudev/emudev.h"
#include "run_block.h"

namespace {

using emudev::Dim3;

// Resets on both sides of each test because the error state outlives a launch. A sticky error left
// behind would make the next test's first launch fail.
class Failures : public ::testing::Test {
 protected:
  void SetUp() override { emudev::reset(); }
  void TearDown() override { emudev::reset(); }
};

struct AssertParams {
  int bad_block;
};

// Only thread 3 of the chosen block traps; a bad_block outside the grid would trap nowhere. The
// print has to come before the trap, since the diagnostic quotes the last thing the trapping
// thread printed.
__global__ void assert_like(AssertParams p) {
  if (blockIdx.x == static_cast<unsigned>(p.bad_block) && threadIdx.x == 3) {
    emudev::device_printf("Assertion failed (%s:%d): %s\n", "kernel.h", 42, "x < y");
    __trap();
  }
}

// Does no work, so the status of launching it shows only whether the runtime accepts launches. The
// int parameter exists to give launch an argument to pass.
__global__ void empty_kernel(int) {}

// Follows one failure through its states: pending after launch, sticky after a synchronising call,
// gone after reset. Each query can change the state, so the order of the checks matters.
TEST_F(Failures, TrapIsPendingUntilSynchronizeThenStickyUntilReset) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const emudev::Status launched =
      emudev::launch(&assert_like, Dim3(4), Dim3(64), 0, nullptr, AssertParams{2});
  // Both streams are collected before any synchronising call, so the checks on them also show that
  // the print and the diagnostic are written without waiting for one.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(launched, emudev::Success) << "execution failures do not change launch's result";
  EXPECT_EQ(out, "Assertion failed (kernel.h:42): x < y\n");
  EXPECT_EQ(emudev::get_last_error(), emudev::Success) << "not reported before a synchronising call";

  // This call turns the pending error into the sticky one. Until then get_last_error still
  // returned Success.
  EXPECT_EQ(emudev::device_synchronize(), emudev::ErrorLaunchFailure);
  const std::string diag = emudev::last_diagnostic();
  // Thread 3 of block 2 is in warp 3 / 32 = 0 at lane 3 % 32 = 3.
  EXPECT_NE(diag.find("block (2,0,0) thread (3,0,0) [tid 3, warp 0, lane 3]"), std::string::npos)
      << diag;
  EXPECT_NE(diag.find("__trap() at"), std::string::npos) << diag;
  EXPECT_NE(diag.find(", after printing: Assertion failed (kernel.h:42): x < y"), std::string::npos)
      << "the trap names what its thread printed last: " << diag;
  EXPECT_EQ(err, "emudev: " + diag + "\n") << "printed once, prefixed";

  // Sticky: every later call returns it, get_last_error does not clear it.
  EXPECT_EQ(emudev::get_last_error(), emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::get_last_error(), emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::peek_at_last_error(), emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::stream_synchronize(nullptr), emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::launch(&empty_kernel, Dim3(1), Dim3(32), 0, nullptr, 0),
            emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::func_set_attribute(&empty_kernel,
                                       emudev::FuncAttribute::MaxDynamicSharedMemorySize, 0),
            emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::set_device(0), emudev::ErrorLaunchFailure);

  // Clears the status and the diagnostic text, and the final launch shows that kernels are
  // accepted again.
  emudev::reset();
  EXPECT_EQ(emudev::get_last_error(), emudev::Success);
  EXPECT_EQ(emudev::device_synchronize(), emudev::Success);
  EXPECT_EQ(emudev::last_diagnostic(), "");
  EXPECT_EQ(emudev::launch(&empty_kernel, Dim3(1), Dim3(32), 0, nullptr, 0), emudev::Success);
}

TEST_F(Failures, StreamSynchronizeReportsThePendingError) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(emudev::launch(&assert_like, Dim3(1), Dim3(32), 0, nullptr, AssertParams{0}),
            emudev::Success);
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  // The stream call alone must surface the pending error. The device call after it then returns
  // the same error, so reporting it once does not use it up.
  EXPECT_EQ(emudev::stream_synchronize(emudev::default_stream()), emudev::ErrorLaunchFailure);
  EXPECT_EQ(emudev::device_synchronize(), emudev::ErrorLaunchFailure);
}

// Thread 0 alone increments, so the host counter goes up by one per block rather than by one per
// thread.
__global__ void count_runs(int* runs) { if (threadIdx.x == 0) ++*runs; }

// Queues a good kernel, a failing one and another good one with no synchronising call between
// them, so the failure is still pending when the third is launched and that launch returns
// Success.
TEST_F(Failures, LaunchesBehindAFailedKernelAreAcceptedButNeverRun) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int runs = 0;
  // The stream's counter may already be above zero, so the test compares the difference.
  const unsigned long long launches_before = emudev::default_stream()->launches;
  ASSERT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(32), 0, nullptr, &runs), emudev::Success);
  ASSERT_EQ(emudev::launch(&assert_like, Dim3(1), Dim3(32), 0, nullptr, AssertParams{0}), emudev::Success);
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(2), Dim3(32), 0, nullptr, &runs), emudev::Success);
  // A refused configuration is still refused at once.
  EXPECT_EQ(emudev::launch(&count_runs, Dim3(1), Dim3(2048), 0, nullptr, &runs), emudev::ErrorInvalidConfiguration);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  // The first launch adds 1. Had the third run as well, its two blocks would have brought the
  // total to 3.
  EXPECT_EQ(runs, 1) << "the kernel queued behind the failure ran";
  // The two good launches and the failing one count, including the one whose kernel never ran. The
  // refused launch with 2048 threads per block does not.
  EXPECT_EQ(emudev::default_stream()->launches - launches_before, 3u);
  EXPECT_EQ(emudev::device_synchronize(), emudev::ErrorLaunchFailure);
  EXPECT_NE(emudev::last_diagnostic().find("thread (3,0,0)"), std::string::npos) << emudev::last_diagnostic();
  // A single newline means one diagnostic for the trap and no output for the skipped or refused
  // launches.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Counts newlines and looks for one complete line, so output split or interleaved between threads
// would show, while the order of the threads is left open.
TEST_F(Failures, DevicePrintIsOneLinePerCall) {
  ::testing::internal::CaptureStdout();
  const std::string failure = emudev::testing::run_block(256, [] {
    emudev::device_printf("thread %u says %s\n", threadIdx.x, "hello");
  });
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, "");
  int lines = 0;
  std::size_t pos = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 256);
  EXPECT_NE(out.find("thread 255 says hello\n"), std::string::npos);
}

// An exception leaving the kernel body must come back as failure text that names the thread and
// carries the what() string, not propagate into the test.
TEST_F(Failures, UncaughtExceptionFailsTheLaunch) {
  ::testing::internal::CaptureStderr();
  const std::string failure = emudev::testing::run_block(64, [] {
    if (threadIdx.x == 40) throw std::runtime_error("boom");
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(failure.find("thread (40,0,0)"), std::string::npos) << failure;
  EXPECT_NE(failure.find("uncaught exception: boom"), std::string::npos) << failure;
}

TEST_F(Failures, FailUnwindsEveryThreadOfTheBlock) {
  // Destructors of the threads still waiting run when the block is torn
  // down, so no kernel-side resource leaks past a failure.
  static int destroyed;
  // A static keeps its value if the test is repeated in the same process, so it is cleared on each
  // run.
  destroyed = 0;
  struct Guard {
    ~Guard() { ++destroyed; }
  };
  ::testing::internal::CaptureStderr();
  const std::string failure = emudev::testing::run_block(128, [] {
    Guard g;
    // Thread 127 is the last of the block, warp 127 / 32 = 3 and lane 31. The barrier can never
    // complete without it, so the other 127 threads can only leave by being unwound, and all 128
    // guards must be destroyed.
    if (threadIdx.x == 127) emudev::detail::fail("misuse");
    __syncthreads();
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(failure.find("[tid 127, warp 3, lane 31]: misuse"), std::string::npos) << failure;
  EXPECT_EQ(destroyed, 128);
}

// On the host there is no launch to fail, so misuse surfaces as a std::logic_error, even from fail
// itself.
TEST_F(Failures, DevicePrimitivesOutsideAKernelThrow) {
  EXPECT_FALSE(emudev::detail::in_kernel());
  EXPECT_THROW(emudev::detail::current_thread(), std::logic_error);
  EXPECT_THROW(emudev::bar_sync(1, 32), std::logic_error);
  EXPECT_THROW(emudev::dynamic_shared_memory(), std::logic_error);
  EXPECT_THROW(emudev::detail::fail("x"), std::logic_error);
}

// The kernel ignores the status of the inner launch, so the error has to reach the host as a
// failure of the outer one.
TEST_F(Failures, RuntimeCallsFromDeviceCodeFailTheLaunch) {
  ::testing::internal::CaptureStderr();
  const std::string failure = emudev::testing::run_block(32, [] {
    if (threadIdx.x == 0) emudev::launch(&empty_kernel, Dim3(1), Dim3(32), 0, nullptr, 0);
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(failure.find("launch cannot be called from device code"), std::string::npos)
      << failure;
}

// A GPU thread that runs out of fiber stack ends the process, but says why
// and what to change first.
__attribute__((noinline)) int deep(int n) {
  // Volatile keeps the compiler from removing the array, so each level really uses at least 1024
  // bytes of stack.
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  // Adding frame[0] after the call returns keeps the frame live across the recursion, so it cannot
  // become a tail call that reuses one frame.
  return n == 0 ? frame[0] : deep(n - 1) + frame[0];
}

// One thread per block recurses, which fixes the tid in the expected message. Printing the result
// keeps the call from being optimised away.
__global__ void recurse(int depth) {
  if (threadIdx.x == 5) emudev::device_printf("%d", deep(depth));
}

// The threadsafe style runs the statement in a freshly started process, so the small stack size
// and the crash do not affect the other tests.
TEST(FailuresDeathTest, StackOverflowIsNamedBeforeTheCrash) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A depth of 1000 needs about 1 MB against a 16 * 1024 = 16384 byte stack. Either of the two
  // blocks may overflow first, hence [01] in the pattern, and the process must still die by
  // SIGSEGV after the message.
  EXPECT_EXIT(
      {
        emudev::set_fiber_stack_size(16 * 1024);
        emudev::launch(&recurse, Dim3(2), Dim3(32), 0, nullptr, 1000);
      },
      ::testing::KilledBySignal(SIGSEGV),
      "emudev: stack overflow in a GPU thread, block \\([01],0,0\\) tid 5: its fiber stack is 16384 bytes; raise "
      "it with emudev::set_fiber_stack_size");
}

}  // namespace
