// What the sanitizers must be told about the scheduler's fibers: every
// stack switch (AddressSanitizer keeps one stack per fiber), and, in the
// race-check configuration, one ThreadSanitizer fiber per GPU thread whose
// switches carry no happens-before (only the emulated synchronisation
// primitives do, through hb_release / hb_acquire).
//
// The switch protocol, host thread <-> GPU thread:
//   host:  before_enter(f);  f.self.resume();  after_return();
//   fiber: started() once at entry;
//          before_leave(f, exiting);  caller.resume();  after_reenter(f);
#pragma once

#include <cstddef>

namespace emudev::detail {

struct Fiber;
struct BlockState;

namespace san {

// True in the race-check configuration (EMUDEV_RACECHECK).
bool racecheck();

void before_enter(Fiber& f);
void after_return();
void started();
void before_leave(Fiber& f, bool exiting);
void after_reenter(Fiber& f);

// A stack handed to a new fiber: clear what an earlier fiber left poisoned
// there (on this stack, or on one unmapped from the same addresses).
void clear_stack(const void* bottom, std::size_t size);

// Binds the block's fibers to sanitizer fibers (pooled per host thread)
// named after the GPU threads.
void bind_fibers(BlockState& b);

}  // namespace san
}  // namespace emudev::detail
