// Host-side platform selection: the status and stream types, kernel launch,
// the dynamic shared memory opt-in and the runtime's error reporting. The
// launchers go through this header only, so that the same launch code drives
// the CUDA runtime in the real build and emudev in the emulated one.
#pragma once

#include <cstddef>

#ifdef VANDREL_EMULATED
#include <cstring>
#include "emudev/runtime.h"
#else
#include <cuda_runtime.h>
#endif

namespace vandrel::gpu {

namespace detail {
// Keeps the record type a non-deduced context: the kernel alone decides P,
// and the record binds to it whether the caller holds it const or not.
template <class T>
struct identity {
  using type = T;
};
template <class T>
using identity_t = typename identity<T>::type;
}  // namespace detail

#ifdef VANDREL_EMULATED

using Status = emudev::Status;
using Stream = emudev::Stream*;
using Dim3 = emudev::Dim3;
inline constexpr Status kSuccess = emudev::Status::Success;

namespace detail {
// The emulated build remembers the most recent launches so that tests can
// see exactly which record reached the device and with which geometry. The
// real build has no such memory.
struct LaunchRecord {
  const void* kernel;
  unsigned grid[3];
  unsigned block[3];
  std::size_t dynamic_smem;
  std::size_t param_bytes;
  unsigned char params[512];  // room for the largest record (the sparse one: 280 bytes)
};
struct LaunchLog {
  static constexpr int kDepth = 8;
  LaunchRecord records[kDepth];
  long long count = 0;  // launches attempted since the process started
};
inline LaunchLog& launch_log() {
  static LaunchLog log;
  return log;
}
template <class P>
void remember_launch(void (*kernel)(P), Dim3 grid, Dim3 block, std::size_t smem, const P& params) {
  static_assert(sizeof(P) <= sizeof(LaunchRecord::params), "record too large to remember");
  LaunchLog& log = launch_log();
  LaunchRecord& r = log.records[log.count % LaunchLog::kDepth];
  r.kernel = reinterpret_cast<const void*>(kernel);
  r.grid[0] = grid.x, r.grid[1] = grid.y, r.grid[2] = grid.z;
  r.block[0] = block.x, r.block[1] = block.y, r.block[2] = block.z;
  r.dynamic_smem = smem;
  r.param_bytes = sizeof(P);
  std::memcpy(r.params, &params, sizeof(P));
  ++log.count;
}
}  // namespace detail

inline Status get_last_error() { return emudev::get_last_error(); }
inline const char* error_string(Status status) { return emudev::error_string(status); }

template <class P>
Status set_max_dynamic_smem(void (*kernel)(P), int bytes) {
  return emudev::func_set_attribute(kernel, emudev::FuncAttribute::MaxDynamicSharedMemorySize, bytes);
}

template <class P>
Status launch(void (*kernel)(P), Dim3 grid, Dim3 block, std::size_t smem, Stream stream,
              const detail::identity_t<P>& params) {
  detail::remember_launch(kernel, grid, block, smem, params);
  return emudev::launch(kernel, grid, block, smem, stream, params);
}

#else  // real device

using Status = cudaError_t;
using Stream = cudaStream_t;
using Dim3 = dim3;
inline constexpr Status kSuccess = cudaSuccess;

inline Status get_last_error() { return cudaGetLastError(); }
inline const char* error_string(Status status) { return cudaGetErrorString(status); }

template <class P>
Status set_max_dynamic_smem(void (*kernel)(P), int bytes) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel),
                              cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

// The kernel's address is its host launch stub; cudaLaunchKernel copies the
// record into the kernel's parameter space before it returns.
template <class P>
Status launch(void (*kernel)(P), Dim3 grid, Dim3 block, std::size_t smem, Stream stream,
              const detail::identity_t<P>& params) {
  void* args[] = {const_cast<P*>(&params)};
  return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, args, smem, stream);
}

#endif

}  // namespace vandrel::gpu
