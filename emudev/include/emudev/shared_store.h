// Ordinary 16-byte shared-memory stores whose bytes a warpgroup MMA reads
// later (st.shared.v4 of a tile built in registers, e.g. converted from
// another format).
//
// The MMA unit reads shared memory through the async proxy; bytes written by
// ordinary stores reach it only after a fence.proxy.async. The emulator
// cannot see ordinary stores, so kernels write such tiles through this call:
// it stores the bytes at once (other threads see them after a barrier, as
// usual) and remembers the chunk until the block's next fence_proxy_async.
// A warpgroup MMA that reads a remembered chunk ends the launch.
#pragma once

#include <cstddef>

namespace emudev {

// Stores the 16 bytes at src to smem_dst, which must be 16-byte aligned
// inside the block's dynamic shared memory.
void st_shared_16(void* smem_dst, const void* src);

namespace detail {

// True when the 16-byte chunk at window_offset was written by st_shared_16
// after the block's latest fence_proxy_async.
bool written_by_shared_store_unfenced(std::size_t window_offset);

// Called by fence_proxy_async: every chunk stored so far is visible to the
// MMA unit now.
void shared_stores_fenced();

}  // namespace detail
}  // namespace emudev
