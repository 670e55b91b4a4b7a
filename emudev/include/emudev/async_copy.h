// 16-byte asynchronous global-to-shared copies (cp.async.cg) with per-thread
// commit groups, and the proxy fence that makes their results (and other
// shared-memory stores) visible to the warpgroup MMA unit.
//
// A copy is only queued when it is issued: it reads its source and writes its
// destination when the issuing thread's wait covers its group. Until then the
// destination holds its old bytes, so a kernel that reads a tile before
// waiting sees stale data instead of happening to work.
#pragma once

#include <cstddef>

namespace emudev {

// Queues a copy of src_size bytes (0..16) from gmem_src to smem_dst and
// zero-fills the remaining 16 - src_size bytes; src_size 0 reads nothing.
// smem_dst must be 16-byte aligned inside the block's shared window and
// gmem_src 16-byte aligned.
void cp_async_16(void* smem_dst, const void* gmem_src, int src_size = 16);

// Closes the calling thread's open copies into a group (possibly empty).
void cp_async_commit_group();

// Lands the calling thread's oldest groups until at most n are pending.
void cp_async_wait_group(int n);

// Commit, then wait until no group is pending.
void cp_async_wait_all();

// cp.async.bulk.prefetch.L2.global: a hint that the `bytes` bytes at
// gmem_src will be read soon. It has no effect on memory and nothing waits
// for it, but it is checked as an access would be: bytes a positive
// multiple of 16, gmem_src 16-byte aligned and outside shared memory, and
// every byte inside its allocation (the memory check reports the issue).
void prefetch_l2_bulk(const void* gmem_src, int bytes);

// fence.proxy.async: makes the shared-memory bytes the calling thread
// wrote so far visible to the warpgroup MMA unit (the async proxy). A chunk
// that an asynchronous copy wrote needs the fence of the thread that issued
// the copy, after the copy's wait; ordinary and matrix stores are published
// by the next fence of any thread (they cannot be attributed to a thread).
// An MMA that reads bytes not published this way ends the launch.
void fence_proxy_async();

}  // namespace emudev
