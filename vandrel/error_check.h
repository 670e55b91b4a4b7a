// The three failure reports of the launch layer and the kernels. Host
// reports print one line to stderr and end the process with status 1; they
// neither return nor throw, because a broken launch precondition leaves
// nothing sensible to recover. The device report prints the same assertion
// line from the failing thread and traps, which aborts the kernel; the host
// learns of it at its next synchronising runtime call.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vandrel/device_api.h"

#define VANDREL_HOST_ASSERT(cond)                                                            \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond);   \
      std::exit(1);                                                                          \
    }                                                                                        \
  } while (0)

#define VANDREL_CUDA_CHECK(status_expr)                                                      \
  do {                                                                                       \
    const ::vandrel::gpu::Status vandrel_status_ = (status_expr);                           \
    if (vandrel_status_ != ::vandrel::gpu::kSuccess) {                                      \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,                   \
                   ::vandrel::gpu::error_string(vandrel_status_));                           \
      std::exit(1);                                                                          \
    }                                                                                        \
  } while (0)

// Device code only. The emulated build's print and trap come from emudev's
// built-ins, which every kernel source includes last.
#ifdef VANDREL_EMULATED
#define VANDREL_DEVICE_PRINTF ::emudev::device_printf
#else
#define VANDREL_DEVICE_PRINTF printf
#endif

#define VANDREL_DEVICE_ASSERT(cond)                                                          \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      VANDREL_DEVICE_PRINTF("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond);  \
      __trap();                                                                              \
    }                                                                                        \
  } while (0)
