// Named barriers (bar.sync / bar.arrive).
//
// Ids 0-15; id 0 is the barrier of __syncthreads. A phase begins with its
// first arrival and fixes the thread count; it completes when that many
// threads have arrived, and the barrier is then ready for the next phase.
// Arrivals are counted per thread, so every thread of a participating warp
// must arrive. Misuse fails the launch with a report: an id outside 0-15, a
// count that is not a positive multiple of 32 or exceeds the block, a count
// that differs from the one the phase began with, a thread arriving twice in
// one phase; a count that is never reached while threads wait in bar_sync
// ends in the deadlock report.
#pragma once

namespace emudev {

// Arrives and waits for the phase to complete.
void bar_sync(int id, int nthreads);

// Arrives without waiting.
void bar_arrive(int id, int nthreads);

}  // namespace emudev
