// What the warpgroup MMAs still in flight read, for the subsystems that
// write shared memory behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emudev::detail {

// "" unless an MMA of the calling thread that it has issued and not yet
// waited for (open, or committed and not covered by its wgmma_wait_group)
// reads any of the shared bytes [addr, addr + bytes) (window offsets);
// else which MMA and in what state. The hardware may read an operand at
// any time until that wait, so a write there races with the MMA.
std::string mma_in_flight_reading(std::uint32_t addr, std::size_t bytes);

}  // namespace emudev::detail
