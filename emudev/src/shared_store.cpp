/*
 * Stores 16 bytes at a time into the block's shared memory and remembers which 16-byte chunks were
 * written since the latest fence. st_shared_16 checks the destination, copies and marks the chunk;
 * written_by_shared_store_unfenced looks a chunk up, and shared_stores_fenced resets the marks.
 * The marks are block-local, so they are shared by the block's threads and end with the block.
 */
#include "emudev/shared_store.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "block.h"
#include "emudev/detail/context.h"
#include "emudev/shared_memory.h"

namespace emudev {
namespace {

constexpr std::size_t kChunk = 16;

// Chunks stored since the block's latest proxy fence: a bitmap for the
// MMA's lookups and a list so that a fence clears only what is set.
struct StoreBlockState {
  std::vector<bool> unfenced;
  std::vector<std::size_t> unfenced_list;
};

StoreBlockState& block_state() {
  auto& s = detail::block_local<StoreBlockState>();
  // Sized on first use. The extra entry covers a partial last chunk: 1000 bytes give 62 + 1
  // entries.
  if (s.unfenced.empty()) s.unfenced.assign(detail::shared_window_size() / kChunk + 1, false);
  return s;
}

[[noreturn]] void fail_store(const char* what, const void* dst) {
  char buf[240];
  std::snprintf(buf, sizeof buf, "st_shared_16 (thread %d): %s (destination %p; shared window %p + %zu bytes)",
                detail::current_thread().tid, what, dst, static_cast<const void*>(detail::shared_window_base()),
                detail::shared_window_size());
  detail::fail(buf);
}

}  // namespace

void st_shared_16(void* smem_dst, const void* src) {
  std::byte* const base = detail::shared_window_base();
  std::byte* const end = base + detail::shared_window_size();
  auto* const first = static_cast<std::byte*>(dynamic_shared_memory());
  auto* dst = static_cast<std::byte*>(smem_dst);
  // The remaining length is computed only once dst is known to lie below end.
  if (dst < first || dst >= end || end - dst < 16) fail_store("destination is not inside the block's shared memory", smem_dst);
  if ((dst - base) % 16 != 0) fail_store("destination is not 16-byte aligned", smem_dst);
  std::memcpy(dst, src, kChunk);
  auto& s = block_state();
  const std::size_t chunk = static_cast<std::size_t>(dst - base) / kChunk;
  // Testing the bit first keeps the list free of duplicates when a chunk is stored repeatedly.
  if (!s.unfenced[chunk]) {
    s.unfenced[chunk] = true;
    s.unfenced_list.push_back(chunk);
  }
}

namespace detail {

bool written_by_shared_store_unfenced(std::size_t window_offset) {
  auto* s = block_local_if_present<StoreBlockState>();
  if (!s) return false;
  // Any byte offset within a chunk finds it: offset 40 falls in chunk 2, bytes 32 to 47.
  const std::size_t chunk = window_offset / kChunk;
  return chunk < s->unfenced.size() && s->unfenced[chunk];
}

void shared_stores_fenced() {
  auto* s = block_local_if_present<StoreBlockState>();
  if (!s) return;
  for (std::size_t chunk : s->unfenced_list) s->unfenced[chunk] = false;
  s->unfenced_list.clear();
}

}  // namespace detail
}  // namespace emudev
