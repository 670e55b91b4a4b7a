// What the warpgroup MMA unit, which reads shared memory through the async
// proxy, may see of the bytes that threads wrote through the generic proxy
// (asynchronous copies that landed, ordinary and matrix stores), and the
// proxy fence that makes them visible.
#pragma once

#include <cstddef>
#include <string>

namespace emudev::detail {

// A copy issued by the calling thread landed on the 16-byte chunk of the
// shared window at window_offset.
void note_async_copy_landed(std::size_t window_offset);

// "" when the MMA may read the 16 bytes at window_offset, else why not.
std::string unpublished_operand_bytes(std::size_t window_offset);

}  // namespace emudev::detail
