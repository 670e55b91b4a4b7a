// Host side of the emulated device: devices and their properties, streams,
// kernel launch, the dynamic shared memory opt-in and the error state.
//
// The names are emudev's own (no cuda* names): CUDA's runtime API header is
// visible in the same translation units and declares those.
#pragma once

#include <cstddef>
#include <string>

namespace emudev {

// Numeric values are those of the CUDA runtime, so that a status printed or
// compared by number means the same in both builds.
enum Status : int {
  Success = 0,
  ErrorInvalidValue = 1,
  ErrorInvalidConfiguration = 9,
  ErrorInvalidDeviceFunction = 98,
  ErrorInvalidDevice = 101,
  ErrorNoKernelImageForDevice = 209,
  ErrorInvalidResourceHandle = 400,
  ErrorAssert = 710,
  ErrorLaunchFailure = 719,
};

const char* error_string(Status status);

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr Dim3() = default;
  constexpr Dim3(unsigned x_, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

// A stream of one device. Launches run to completion before they return,
// so work on a stream is ordered without any queue.
struct Stream {
  int device = 0;
  // Launches accepted on this stream: lets a test see which stream a
  // launcher used, since work leaves no other trace of it.
  unsigned long long launches = 0;
};

// The default stream of the current device.
Stream* default_stream();

struct DeviceProperties {
  char name[256] = "emudev sm_90a (emulated)";
  int major = 9, minor = 0, multiProcessorCount = 132, maxThreadsPerBlock = 1024, warpSize = 32;
  std::size_t sharedMemPerBlock = 49152, sharedMemPerBlockOptin = 232448,
              sharedMemPerMultiprocessor = 233472;
};

int device_count();
// n >= 1; devices beyond the old count get default properties. The current
// device is moved to 0 if it no longer exists.
void set_device_count(int n);
Status set_device(int dev);
int get_device();
// Mutable so that tests can present other hardware; throws std::out_of_range
// for a device that does not exist.
DeviceProperties& device_properties(int dev);

// Back to one default device, device 0 current, no pending or sticky error,
// no kernel attributes, the dynamic area at shared address 1024.
void reset();

// Number of host threads that run the blocks of a grid; n <= 0 restores the
// default min(hardware threads, 8). Results do not depend on it.
void set_host_threads(int n);
int host_threads();

// Stack size of the fibers that run the GPU threads (default 256 KiB, with
// a guard page below it: an overflow is named on stderr and crashes the
// process instead of corrupting memory).
// Takes effect for blocks started afterwards.
void set_fiber_stack_size(std::size_t bytes);
std::size_t fiber_stack_size();

// Shared address of the first byte of the dynamic shared memory (default
// 1024: right after the system's reservation, where a kernel without
// static shared memory finds it on sm_90). On the GPU the dynamic area
// follows the kernel's static shared memory, so a kernel that assumes a
// 1024-byte boundary there can test that assumption by moving the area:
// bytes must be at least 1024 and a multiple of 16 (std::invalid_argument
// otherwise). The bytes between 1024 and the area are guarded like the
// reservation; they do not count against the shared-memory limits. Takes
// effect for launches made afterwards; reset() restores 1024.
void set_dynamic_shared_offset(std::size_t bytes);
std::size_t dynamic_shared_offset();

// Arithmetic of the approximate instructions and of the warpgroup MMA.
//  Exact     (default) exp2 and log2 correctly rounded, MMA sums exact in
//            double and rounded once: more exact than the GPU.
//  Hardware  a model of the GPU's error (see fastmath.h and wgmma.h): exp2
//            and log2 off by deterministic pseudo-random amounts inside
//            the bounds NVIDIA documents, MMA products accumulated in
//            float32 in another order with rounding toward zero. A test
//            that passes here holds for any error inside those bounds.
// The environment variable EMUDEV_ACCURACY=hardware (or =exact) selects the
// mode at start-up; set_accuracy_mode changes it for launches made
// afterwards and for host calls of the emulated functions. reset() keeps it.
enum class AccuracyMode { Exact, Hardware };
void set_accuracy_mode(AccuracyMode mode);
AccuracyMode accuracy_mode();

// Order in which a block's threads take turns: by increasing or decreasing
// thread index. Between two blocking primitives a thread runs alone, so a
// kernel that reads another thread's data without a barrier sees it written
// in one order and not in the other: running a kernel test in both orders
// exposes such races. Takes effect for blocks started afterwards.
enum class ThreadOrder { Forward, Reverse };
void set_thread_order(ThreadOrder order);
ThreadOrder thread_order();

// How the scheduler picks the next thread of a block once the running one
// blocks. Plain loads and stores are not seen by the emulator, so a read
// that lacks a barrier shows only when the schedule lets the reader get
// there before the writer; the policies favour different interleavings.
//  RoundRobin  every thread that can run takes one turn per round (the
//              default).
//  Greedy      always the first thread that can run: a woken thread
//              resumes at once, and the first threads run as far ahead of
//              the others as the barriers allow.
// "First" is in the thread order, or, with a non-zero seed, in a
// pseudo-random order of the block's threads drawn from the seed and the
// block's index (the thread order is then not used). The same seed gives
// the same schedule. A correct kernel gives the same results under every
// policy. Takes effect for blocks started afterwards.
enum class SchedulePolicy { RoundRobin, Greedy };
void set_schedule_policy(SchedulePolicy policy, unsigned long long seed = 0);
SchedulePolicy schedule_policy();
unsigned long long schedule_seed();

// Thread order and policy together, for tests that sweep schedules.
struct Schedule {
  ThreadOrder order = ThreadOrder::Forward;
  SchedulePolicy policy = SchedulePolicy::RoundRobin;
  unsigned long long seed = 0;
};
void set_schedule(const Schedule& schedule);
Schedule schedule();
// "" for the default schedule, else e.g. "_reverse", "_greedy_seed1": a
// suffix for test names.
std::string schedule_suffix(const Schedule& schedule);

enum class FuncAttribute { MaxDynamicSharedMemorySize };

Status device_synchronize();
Status stream_synchronize(Stream* stream);

// Returns and clears the latest error of a runtime call; a sticky error
// (a kernel that failed, reported by a synchronising call) is returned by
// every call until reset().
Status get_last_error();
Status peek_at_last_error();

// Text of the most recent kernel execution failure (trap, deadlock, misuse
// of a device primitive); empty when there was none since reset().
const std::string& last_diagnostic();

namespace detail {

using AnyKernel = void (*)();
using KernelThunk = void (*)(AnyKernel kernel, const void* params);

Status launch_impl(AnyKernel kernel, KernelThunk thunk, Dim3 grid, Dim3 block,
                   std::size_t dynamic_smem, Stream* stream, const void* params);
Status func_set_attribute_impl(AnyKernel kernel, FuncAttribute attr, int value);
void set_static_shared_size_impl(AnyKernel kernel, std::size_t bytes);

template <class T>
struct NonDeduced {
  using type = T;
};

template <class P>
void run_kernel(AnyKernel kernel, const void* params) {
  reinterpret_cast<void (*)(P)>(kernel)(*static_cast<const P*>(params));
}

}  // namespace detail

// Sets the kernel's attribute. For MaxDynamicSharedMemorySize, value plus the
// kernel's static shared memory must not exceed sharedMemPerBlockOptin of the
// current device; without the opt-in a kernel may use 48 KiB in total.
template <class P>
Status func_set_attribute(void (*kernel)(P), FuncAttribute attr, int value) {
  return detail::func_set_attribute_impl(reinterpret_cast<detail::AnyKernel>(kernel), attr, value);
}

// Static __shared__ variables live in host thread-local storage, so the
// emulator cannot measure them; a kernel whose limits matter declares the
// size here (default 0). It counts against the 48 KiB default limit and the
// opt-in maximum.
template <class P>
void set_static_shared_size(void (*kernel)(P), std::size_t bytes) {
  detail::set_static_shared_size_impl(reinterpret_cast<detail::AnyKernel>(kernel), bytes);
}

// Validates the launch like the runtime does and, when accepted, runs the
// whole grid before returning with a copy of params. A refused launch runs
// nothing and sets the last error. Failures while the kernel runs leave the
// return value alone: they surface at the next synchronising call.
// stream == nullptr means the current device's default stream.
template <class P>
Status launch(void (*kernel)(P), Dim3 grid, Dim3 block, std::size_t dynamic_smem, Stream* stream,
              const typename detail::NonDeduced<P>::type& params) {
  const P copy = params;
  return detail::launch_impl(reinterpret_cast<detail::AnyKernel>(kernel), &detail::run_kernel<P>,
                             grid, block, dynamic_smem, stream, &copy);
}

}  // namespace emudev
