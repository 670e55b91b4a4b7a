// Test helper: runs a lambda as the body of every thread of a launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "emudev/detail/context.h"
#include "emudev/runtime.h"
#include "emudev/shared_memory.h"

namespace emudev::testing {

inline void lambda_kernel(const std::function<void()>* body) { (*body)(); }

// Runs body() in every thread of a grid of `grid` blocks of `threads`
// threads with `smem` bytes of dynamic shared memory. Returns "" when the
// kernel completed, else its diagnostic (or the refusal of the launch).
// The runtime is reset afterwards, so a failure does not leak into the
// next test.
inline std::string run_block(int threads, std::size_t smem, const std::function<void()>& body,
                             Dim3 grid = Dim3(1)) {
  std::string out;
  Status s = func_set_attribute(&lambda_kernel, FuncAttribute::MaxDynamicSharedMemorySize,
                                static_cast<int>(smem));
  if (s == Success)
    s = launch(&lambda_kernel, grid, Dim3(static_cast<unsigned>(threads)), smem, nullptr, &body);
  if (s != Success) {
    out = std::string("launch refused: ") + error_string(s);
  } else if (device_synchronize() != Success) {
    out = last_diagnostic();
    if (out.empty()) out = "failed without a diagnostic";
  }
  reset();
  return out;
}

// The calling thread's linear index in its block.
inline int tid() { return detail::current_thread().tid; }

// The shared-window address of p, as the matrix descriptors take it.
inline std::uint32_t smem_address(const void* p) { return shared_address(p); }

// The running block's dynamic shared memory, as bytes.
inline std::byte* dynamic_smem() { return static_cast<std::byte*>(dynamic_shared_memory()); }

// A fresh device for every test. The failure reports that misuse tests
// provoke go to stderr; they are captured so that they do not bury the
// test log.
class FreshDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    reset();
  }
};

// Shorthand for one block.
inline std::string run_block(int threads, const std::function<void()>& body) {
  return run_block(threads, 0, body);
}

}  // namespace emudev::testing
