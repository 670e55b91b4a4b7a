// CUDA C++ built-ins for kernel sources compiled as host C++.
//
// Include this header LAST, after CuTe/CUTLASS/CUDA and standard headers:
// it replaces the execution-space keywords that CUDA's host_defines.h
// defines as attributes, and the index built-ins become macros. In
// particular `__shared__` becomes `static thread_local` (one copy per host
// thread, and a host thread runs one block at a time); the extern shared
// array is emudev::dynamic_shared_memory().
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>  // before __noinline__ is redefined: libstdc++ spells it as an attribute
#include <type_traits>

#include "emudev/shared_memory.h"
#include "emudev/sync.h"

namespace emudev {

struct UInt3 {
  unsigned x, y, z;
};

// Formatted print from device code: one call is one write to stdout,
// never interleaved with another thread's, flushed at once.
int device_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace detail {

UInt3 thread_idx();
UInt3 block_idx();
UInt3 block_dim();
UInt3 grid_dim();

void syncthreads_at(const char* file, int line);
void syncwarp_at(const char* file, int line, unsigned mask);
[[noreturn]] void trap_at(const char* file, int line);

enum ShuffleKind : int { kShuffleXor = 1, kShuffleIdx = 2 };
std::uint64_t shuffle_at(const char* file, int line, const char* name, int kind, unsigned mask,
                         std::uint64_t bits, int size, int lane_arg, int width);

template <class T>
T shuffle_as(const char* file, int line, const char* name, int kind, unsigned mask, T v,
             int lane_arg, int width) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                "shuffles move 4- or 8-byte trivially copyable values");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  bits = shuffle_at(file, line, name, kind, mask, bits, static_cast<int>(sizeof(T)), lane_arg,
                    width);
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}

template <class T>
T shfl_xor_at(const char* file, int line, unsigned mask, T v, int lane_mask, int width = 32) {
  return shuffle_as(file, line, "__shfl_xor_sync", kShuffleXor, mask, v, lane_mask, width);
}

template <class T>
T shfl_idx_at(const char* file, int line, unsigned mask, T v, int src_lane, int width = 32) {
  return shuffle_as(file, line, "__shfl_sync", kShuffleIdx, mask, v, src_lane, width);
}

// __syncwarp's call site, called with the optional mask (a plain macro
// cannot drop the comma before an empty mask in ISO C++17).
struct SyncwarpSite {
  const char* file;
  int line;
  void operator()(unsigned mask = 0xffffffffu) const { syncwarp_at(file, line, mask); }
};

}  // namespace detail
}  // namespace emudev

inline constexpr int warpSize = 32;

#undef __global__
#undef __device__
#undef __host__
#undef __forceinline__
#undef __noinline__
#undef __shared__
#undef __launch_bounds__
#undef __grid_constant__
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __shared__ static thread_local
#define __launch_bounds__(...)
#define __grid_constant__

#undef threadIdx
#undef blockIdx
#undef blockDim
#undef gridDim
#define threadIdx (::emudev::detail::thread_idx())
#define blockIdx (::emudev::detail::block_idx())
#define blockDim (::emudev::detail::block_dim())
#define gridDim (::emudev::detail::grid_dim())

#define __syncthreads() ::emudev::detail::syncthreads_at(__FILE__, __LINE__)
#define __syncwarp(...) (::emudev::detail::SyncwarpSite{__FILE__, __LINE__}(__VA_ARGS__))
#define __shfl_xor_sync(...) ::emudev::detail::shfl_xor_at(__FILE__, __LINE__, __VA_ARGS__)
#define __shfl_sync(...) ::emudev::detail::shfl_idx_at(__FILE__, __LINE__, __VA_ARGS__)
#define __trap() ::emudev::detail::trap_at(__FILE__, __LINE__)
