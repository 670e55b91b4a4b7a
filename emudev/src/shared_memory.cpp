/*
 * Locates the dynamic part of the running block's shared memory window and converts pointers into
 * that window to byte offsets from its base.
 */
#include "emudev/shared_memory.h"

#include <cstdio>

#include "block.h"
#include "grid.h"

namespace emudev {

void* dynamic_shared_memory() { return detail::shared_window_base() + detail::block_dynamic_offset(); }

std::uint32_t shared_address(const void* p) {
  const detail::BlockState& b = detail::current_block();
  const std::byte* q = static_cast<const std::byte*>(p);
  // The range is half-open: the base maps to offset 0, and the address just past the window is
  // rejected.
  if (q < b.window || q >= b.window + b.window_size) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "shared_address: %p is not in the block's shared memory window [%p, %p)", p,
                  static_cast<const void*>(b.window),
                  static_cast<const void*>(b.window + b.window_size));
    detail::fail(buf);
  }
  return static_cast<std::uint32_t>(q - b.window);
}

}  // namespace emudev
