// Sanitizer fiber bookkeeping and the race-check annotations of
// emudev/detail/context.h. Without a sanitizer every function is empty.
#include "sanitizer_hooks.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "block.h"

#if defined(__SANITIZE_ADDRESS__)
#define EMUDEV_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(EMUDEV_RACECHECK)
#include <sanitizer/tsan_interface.h>
#endif

#if defined(EMUDEV_RACECHECK)
// emudev's own allocations and copies go through the sanitizer's malloc /
// free / memcpy interceptors but are ordered by emudev's bookkeeping, which
// the sanitizer cannot see: interceptors record no accesses. What emulated
// hardware reads and writes is stated with annotate_read / annotate_write.
extern "C" const char* __tsan_default_options() { return "ignore_interceptors_accesses=1"; }
#endif

namespace emudev::detail {
namespace {

#if defined(EMUDEV_ASAN) || defined(EMUDEV_RACECHECK)
// One instance per host thread is enough because a host thread runs one fiber at a time: what
// before_enter saves here must stay untouched until the matching after_return.
struct HostThread {
#if defined(EMUDEV_ASAN)
  void* fake_stack = nullptr;      // the host stack's, while a fiber runs
  const void* bottom = nullptr;    // the host stack, as the sanitizer knows it
  std::size_t size = 0;
#endif
#if defined(EMUDEV_RACECHECK)
  // Refreshed on every before_enter, so before_leave switches back to the context that did the
  // resuming.
  void* host_fiber = nullptr;
  std::vector<void*> fibers;  // created once, reused by every block
#endif
};
thread_local HostThread tl_host;
#endif

}  // namespace

namespace san {

bool racecheck() {
#if defined(EMUDEV_RACECHECK)
  return true;
#else
  return false;
#endif
}

void before_enter(Fiber& f) {
#if defined(EMUDEV_ASAN)
  // Announces the fiber's stack bounds, so PooledStack must have filled stack_bottom and
  // stack_size first. The host's fake stack is parked in tl_host until after_return hands it back.
  __sanitizer_start_switch_fiber(&tl_host.fake_stack, f.stack_bottom, f.stack_size);
#endif
#if defined(EMUDEV_RACECHECK)
  tl_host.host_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f.tsan_fiber, __tsan_switch_to_fiber_no_sync);
#endif
  (void)f;
}

void after_return() {
#if defined(EMUDEV_ASAN)
  __sanitizer_finish_switch_fiber(tl_host.fake_stack, nullptr, nullptr);
#endif
}

void started() {
#if defined(EMUDEV_ASAN)
  // A fiber entered for the first time has no saved fake stack, hence the null. The other two
  // arguments receive the bounds of the stack just left, the host's, which before_leave needs as
  // its switch target.
  __sanitizer_finish_switch_fiber(nullptr, &tl_host.bottom, &tl_host.size);
#endif
}

void before_leave(Fiber& f, bool exiting) {
#if defined(EMUDEV_ASAN)
  // A null save slot tells AddressSanitizer that the fiber is ending, so its fake stack is
  // destroyed. A fiber that only waits saves it in the Fiber, and after_reenter restores it from
  // there.
  __sanitizer_start_switch_fiber(exiting ? nullptr : &f.fake_stack, tl_host.bottom, tl_host.size);
#endif
#if defined(EMUDEV_RACECHECK)
  __tsan_switch_to_fiber(tl_host.host_fiber, __tsan_switch_to_fiber_no_sync);
#endif
  (void)f;
  (void)exiting;
}

void after_reenter(Fiber& f) {
#if defined(EMUDEV_ASAN)
  __sanitizer_finish_switch_fiber(f.fake_stack, nullptr, nullptr);
#endif
  (void)f;
}

void clear_stack(const void* bottom, std::size_t size) {
#if defined(EMUDEV_ASAN)
  __asan_unpoison_memory_region(bottom, size);
#endif
  (void)bottom;
  (void)size;
}

void bind_fibers(BlockState& b) {
#if defined(EMUDEV_RACECHECK)
  // The pool grows to the largest block this host thread has run: after 64 threads, a block of 256
  // creates 192 more. Smaller blocks use a prefix of it.
  auto& pool = tl_host.fibers;
  while (pool.size() < b.fibers.size()) pool.push_back(__tsan_create_fiber(0));
  char name[96];
  for (std::size_t i = 0; i < b.fibers.size(); ++i) {
    // Must be set before the first resume, since before_enter switches to this handle. Pooled
    // fibers are renamed for every block so that race reports carry the current coordinates.
    b.fibers[i].tsan_fiber = pool[i];
    const Dim3 t = thread_index_of(b, static_cast<int>(i));
    std::snprintf(name, sizeof name, "GPU thread (%u,%u,%u) tid %zu of block (%u,%u,%u)", t.x, t.y, t.z, i,
                  b.block_idx.x, b.block_idx.y, b.block_idx.z);
    __tsan_set_fiber_name(pool[i], name);
  }
#else
  (void)b;
#endif
}

}  // namespace san

void* sync_address() {
#if defined(EMUDEV_RACECHECK)
  BlockState& b = current_block();
  constexpr std::size_t kChunk = 512;
  // Addresses are handed out one by one and not reused within the block; the 513th request opens a
  // second chunk. Growing the vector moves the owning pointers, not the arrays, so earlier
  // addresses stay valid until run_block clears the chunks.
  if (b.sync_chunks.empty() || b.sync_used == kChunk) {
    b.sync_chunks.push_back(std::make_unique<std::uint64_t[]>(kChunk));
    b.sync_used = 0;
  }
  return &b.sync_chunks.back()[b.sync_used++];
#else
  return nullptr;
#endif
}

void hb_release(void* addr) {
#if defined(EMUDEV_RACECHECK)
  // Pairs with hb_acquire on the same address: what the caller did up to here becomes visible to a
  // later acquirer. Null orders nothing.
  if (addr) __tsan_release(addr);
#endif
  (void)addr;
}

void hb_acquire(void* addr) {
#if defined(EMUDEV_RACECHECK)
  if (addr) __tsan_acquire(addr);
#endif
  (void)addr;
}

#if defined(EMUDEV_RACECHECK)
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
#endif

void annotate_read(const void* p, std::size_t bytes) {
#if defined(EMUDEV_RACECHECK)
  // States the access explicitly, because the options above make intercepted copies record none.
  __tsan_read_range(const_cast<void*>(p), bytes);
#endif
  (void)p;
  (void)bytes;
}

void annotate_write(const void* p, std::size_t bytes) {
#if defined(EMUDEV_RACECHECK)
  __tsan_write_range(const_cast<void*>(p), bytes);
#endif
  (void)p;
  (void)bytes;
}

// Makes AddressSanitizer check a source range by really reading it. At most the first 64 bytes are
// touched: a 100-byte request checks bytes 0 to 63.
void probe_read(const void* p, std::size_t bytes) {
#if defined(EMUDEV_ASAN)
  unsigned char copy[64];
  if (bytes > sizeof copy) bytes = sizeof copy;
  std::memcpy(copy, p, bytes);
  // Claims to use the copy, so the compiler cannot discard the memcpy and its check as dead code.
  asm volatile("" : : "r"(copy) : "memory");
#endif
  (void)p;
  (void)bytes;
}

}  // namespace emudev::detail
