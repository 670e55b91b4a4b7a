// Host runtime: devices, error state, attribute and launch validation.
//
// Error model. A call that fails sets the "last error", which
// get_last_error returns and clears. A kernel that fails while it runs
// (trap, deadlock, misuse of a primitive) leaves its launch's return value
// alone; the failure is pending until the next synchronising call, which
// returns it and makes it sticky: from then on every call returns it until
// reset(). A launch accepted while a failure is pending is not run (on the
// GPU it would queue behind the failed kernel and never start). A trap is reported as ErrorLaunchFailure, like every other
// execution failure; ErrorAssert exists for completeness only (device
// assertions of this project trap).
#include "emudev/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "accuracy.h"
#include "block.h"
#include "grid.h"

namespace emudev {
namespace {

struct Device {
  DeviceProperties props;
  Stream stream;
};

struct KernelAttributes {
  bool opted_in = false;
  std::size_t max_dynamic = 0;  // valid when opted_in
  std::size_t static_bytes = 0;
};

struct State {
  std::mutex m;
  // A deque keeps Stream pointers stable; devices beyond `count` are kept
  // (and revived with default properties) for the same reason.
  std::deque<Device> devices;
  int count = 1;
  int current = 0;
  Status last = Success;
  Status pending = Success;
  Status sticky = Success;
  std::string diagnostic;
  std::map<detail::AnyKernel, KernelAttributes> kernels;
  std::size_t dynamic_offset = detail::kReservedShared;

  State() { devices.resize(1); }

  Device& device(int dev) { return devices[static_cast<std::size_t>(dev)]; }

  Status refuse(Status s) {
    last = s;
    return s;
  }
};

State& state() {
  static State s;
  return s;
}

void require_host(const char* call) {
  if (detail::in_kernel())
    detail::fail(std::string(call) + " cannot be called from device code");
}

// The mode EMUDEV_ACCURACY asks for at start-up; anything but "hardware" or
// "exact" is named on stderr and means exact.
int accuracy_from_environment() {
  const char* v = std::getenv("EMUDEV_ACCURACY");
  if (!v || !*v || std::strcmp(v, "exact") == 0) return static_cast<int>(AccuracyMode::Exact);
  if (std::strcmp(v, "hardware") == 0) return static_cast<int>(AccuracyMode::Hardware);
  std::fprintf(stderr, "emudev: EMUDEV_ACCURACY=%s is neither \"exact\" nor \"hardware\"; using exact\n", v);
  return static_cast<int>(AccuracyMode::Exact);
}

std::atomic<int>& accuracy_setting() {
  static std::atomic<int> mode{accuracy_from_environment()};
  return mode;
}

bool dims_ok(Dim3 d, unsigned max_x, unsigned max_y, unsigned max_z) {
  return d.x >= 1 && d.y >= 1 && d.z >= 1 && d.x <= max_x && d.y <= max_y && d.z <= max_z;
}

}  // namespace

const char* error_string(Status status) {
  switch (status) {
    case Success: return "no error";
    case ErrorInvalidValue: return "invalid argument";
    case ErrorInvalidConfiguration: return "invalid configuration argument";
    case ErrorInvalidDeviceFunction: return "invalid device function";
    case ErrorInvalidDevice: return "invalid device ordinal";
    case ErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case ErrorInvalidResourceHandle: return "invalid resource handle";
    case ErrorAssert: return "device-side assert triggered";
    case ErrorLaunchFailure: return "unspecified launch failure";
  }
  return "unrecognized error code";
}

Stream* default_stream() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return &s.device(s.current).stream;
}

int device_count() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.count;
}

void set_device_count(int n) {
  if (n < 1) throw std::invalid_argument("emudev::set_device_count: at least one device");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  while (static_cast<int>(s.devices.size()) < n) s.devices.emplace_back();
  for (int d = s.count; d < n; ++d) {
    s.device(d).props = DeviceProperties{};
    s.device(d).stream.device = d;
  }
  s.count = n;
  if (s.current >= n) s.current = 0;
}

Status set_device(int dev) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.sticky != Success) return s.sticky;
  if (dev < 0 || dev >= s.count) return s.refuse(ErrorInvalidDevice);
  s.current = dev;
  return Success;
}

int get_device() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.current;
}

DeviceProperties& device_properties(int dev) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (dev < 0 || dev >= s.count) throw std::out_of_range("emudev::device_properties: no such device");
  return s.device(dev).props;
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.count = 1;
  s.current = 0;
  s.device(0).props = DeviceProperties{};
  s.device(0).stream.device = 0;
  s.last = s.pending = s.sticky = Success;
  s.diagnostic.clear();
  s.kernels.clear();
  s.dynamic_offset = detail::kReservedShared;
}

void set_dynamic_shared_offset(std::size_t bytes) {
  if (bytes < detail::kReservedShared || bytes % 16 != 0)
    throw std::invalid_argument("emudev::set_dynamic_shared_offset: at least 1024 and a multiple of 16");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.dynamic_offset = bytes;
}

std::size_t dynamic_shared_offset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.dynamic_offset;
}

void set_accuracy_mode(AccuracyMode mode) { accuracy_setting().store(static_cast<int>(mode)); }
AccuracyMode accuracy_mode() { return static_cast<AccuracyMode>(accuracy_setting().load()); }

namespace detail {
bool hardware_accuracy() {
  return accuracy_setting().load(std::memory_order_relaxed) == static_cast<int>(AccuracyMode::Hardware);
}
}  // namespace detail

void set_host_threads(int n) { detail::set_pool_threads(n); }
int host_threads() { return detail::pool_threads(); }

void set_fiber_stack_size(std::size_t bytes) {
  if (bytes < 16 * 1024) throw std::invalid_argument("emudev::set_fiber_stack_size: at least 16 KiB");
  detail::set_stack_size(bytes);
}
std::size_t fiber_stack_size() { return detail::stack_size(); }

void set_thread_order(ThreadOrder order) { detail::set_order(order); }
ThreadOrder thread_order() { return detail::order(); }

void set_schedule_policy(SchedulePolicy policy, unsigned long long seed) { detail::set_policy(policy, seed); }
SchedulePolicy schedule_policy() { return detail::policy(); }
unsigned long long schedule_seed() { return detail::policy_seed(); }

void set_schedule(const Schedule& schedule) {
  set_thread_order(schedule.order);
  set_schedule_policy(schedule.policy, schedule.seed);
}
Schedule schedule() { return Schedule{thread_order(), schedule_policy(), schedule_seed()}; }

std::string schedule_suffix(const Schedule& schedule) {
  std::string out = schedule.order == ThreadOrder::Reverse ? "_reverse" : "";
  if (schedule.policy == SchedulePolicy::Greedy) out += "_greedy";
  if (schedule.seed != 0) out += "_seed" + std::to_string(schedule.seed);
  return out;
}

Status device_synchronize() {
  require_host("device_synchronize");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.sticky == Success && s.pending != Success) {
    s.sticky = s.pending;
    s.pending = Success;
  }
  return s.sticky;
}

Status stream_synchronize(Stream*) {
  // Launches complete before they return, so every stream is idle: waiting
  // for one is waiting for the device.
  require_host("stream_synchronize");
  return device_synchronize();
}

Status get_last_error() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.sticky != Success) return s.sticky;
  const Status r = s.last;
  s.last = Success;
  return r;
}

Status peek_at_last_error() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.sticky != Success ? s.sticky : s.last;
}

const std::string& last_diagnostic() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  return s.diagnostic;
}

namespace detail {

Status func_set_attribute_impl(AnyKernel kernel, FuncAttribute attr, int value) {
  require_host("func_set_attribute");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.sticky != Success) return s.sticky;
  if (!kernel) return s.refuse(ErrorInvalidDeviceFunction);
  switch (attr) {
    case FuncAttribute::MaxDynamicSharedMemorySize: {
      KernelAttributes& k = s.kernels[kernel];
      const DeviceProperties& p = s.device(s.current).props;
      if (value < 0 || static_cast<std::size_t>(value) + k.static_bytes > p.sharedMemPerBlockOptin)
        return s.refuse(ErrorInvalidValue);
      k.opted_in = true;
      k.max_dynamic = static_cast<std::size_t>(value);
      return Success;
    }
  }
  return s.refuse(ErrorInvalidValue);
}

void set_static_shared_size_impl(AnyKernel kernel, std::size_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.kernels[kernel].static_bytes = bytes;
}

Status launch_impl(AnyKernel kernel, KernelThunk thunk, Dim3 grid, Dim3 block,
                   std::size_t dynamic_smem, Stream* stream, const void* params) {
  require_host("launch");
  State& s = state();
  std::size_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.sticky != Success) return s.sticky;
    if (!kernel) return s.refuse(ErrorInvalidDeviceFunction);
    const int dev = stream ? stream->device : s.current;
    if (dev != s.current || dev < 0 || dev >= s.count) return s.refuse(ErrorInvalidResourceHandle);
    const DeviceProperties& p = s.device(dev).props;
    // The device image is built for sm_90a alone.
    if (p.major != 9 || p.minor != 0) return s.refuse(ErrorNoKernelImageForDevice);
    if (!dims_ok(grid, 0x7fffffffu, 65535u, 65535u) || !dims_ok(block, 1024u, 1024u, 64u) ||
        std::uint64_t{block.x} * block.y * block.z >
            static_cast<std::uint64_t>(std::min(p.maxThreadsPerBlock, kMaxThreadsPerBlock)))
      return s.refuse(ErrorInvalidConfiguration);
    const KernelAttributes k = s.kernels.count(kernel) ? s.kernels[kernel] : KernelAttributes{};
    const std::size_t default_limit =
        p.sharedMemPerBlock > k.static_bytes ? p.sharedMemPerBlock - k.static_bytes : 0;
    const std::size_t limit = k.opted_in ? k.max_dynamic : default_limit;
    if (dynamic_smem > limit || dynamic_smem + k.static_bytes > p.sharedMemPerBlockOptin)
      return s.refuse(ErrorInvalidValue);
    ++(stream ? stream : &s.device(dev).stream)->launches;
    // Queued behind a kernel that failed: the device never runs it, and the
    // failure is what the next synchronising call reports.
    if (s.pending != Success) return Success;
    offset = s.dynamic_offset;
  }

  const std::string failure =
      run_grid(GridJob{kernel, thunk, params, grid, block, dynamic_smem, offset});
  if (!failure.empty()) {
    std::fprintf(stderr, "emudev: %s\n", failure.c_str());
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(s.m);
    if (s.pending == Success) s.pending = ErrorLaunchFailure;
    s.diagnostic = failure;
  }
  return Success;
}

}  // namespace detail
}  // namespace emudev
