// The block's shared memory window.
//
// Layout of the window: 1024 bytes reserved for the system (as on sm_90),
// then the launch's dynamic shared memory (at shared address 1024 unless
// set_dynamic_shared_offset moved it, as static shared memory would). The window is 1024-byte aligned
// and filled with 0xFF bytes when each block starts, so that a kernel that
// reads shared memory before writing it sees NaNs instead of zeros. Static
// __shared__ variables are host thread-local and lie outside the window.
#pragma once

#include <cstdint>

namespace emudev {

// The dynamic shared memory of the running block (the extern __shared__
// array of a CUDA kernel); 1024-byte aligned at the default offset, else at
// least 16-byte aligned.
void* dynamic_shared_memory();

// The shared-window address of p, as cvta.to.shared gives it: its offset
// from the start of the window. p must lie inside the window, else the
// launch fails.
std::uint32_t shared_address(const void* p);

}  // namespace emudev
