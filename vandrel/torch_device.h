// Operator-side platform selection: which tensors live on the device, the
// properties of the current device, the scoped device switch and the stream
// the operators enqueue on. Real build: c10/ATen CUDA. Emulated build: CPU
// tensors stand for device memory and emudev provides the devices.
#pragma once

#include <ATen/core/Tensor.h>

#include "vandrel/device_api.h"

#ifdef VANDREL_EMULATED
#include <string>

#include <c10/util/Exception.h>

#include "emudev/runtime.h"
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#endif

namespace vandrel::device {

struct Properties {
  int major;
  int minor;
  int multiProcessorCount;
};

#ifdef VANDREL_EMULATED

inline bool is_on_device(const at::Tensor& t) { return t.is_cpu(); }

inline Properties current_properties() {
  const emudev::DeviceProperties& p = emudev::device_properties(emudev::get_device());
  return {p.major, p.minor, p.multiProcessorCount};
}

// CPU tensors carry no device index, so there is nothing to switch to; the
// guard still restores whatever device was current when the call began.
struct ScopedDevice {
  explicit ScopedDevice(const at::Tensor&) : previous(emudev::get_device()) {}
  ~ScopedDevice() { emudev::set_device(previous); }
  ScopedDevice(const ScopedDevice&) = delete;
  ScopedDevice& operator=(const ScopedDevice&) = delete;
  int previous;
};

inline gpu::Stream current_stream(const at::Tensor&) { return emudev::default_stream(); }

// A kernel that fails on the emulated device (a device assertion, a
// deadlock, misuse of a primitive) has failed by the time its launch
// returns. The operators of the emulated build synchronise before and after
// their work and raise what the device reports, as PyTorch raises for a
// CUDA call that returns an error: a RuntimeError that a Python caller can
// catch. The error stays sticky, as a CUDA context's does, so every later
// call raises it again; only emudev_reset() clears it.
inline void raise_device_error() {
  const gpu::Status status = emudev::device_synchronize();
  if (status == gpu::kSuccess) return;
  const std::string& diagnostic = emudev::last_diagnostic();
  TORCH_CHECK(false, "CUDA error: ", emudev::error_string(status),
              diagnostic.empty() ? std::string() : " (emulated device: " + diagnostic + ")");
}

#else

inline bool is_on_device(const at::Tensor& t) { return t.is_cuda(); }

inline Properties current_properties() {
  const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
  return {p->major, p->minor, p->multiProcessorCount};
}

struct ScopedDevice {
  explicit ScopedDevice(const at::Tensor& t) : guard(t.device()) {}
  c10::cuda::CUDAGuard guard;
};

inline gpu::Stream current_stream(const at::Tensor& t) {
  return at::cuda::getCurrentCUDAStream(t.device().index()).stream();
}

#endif

}  // namespace vandrel::device
