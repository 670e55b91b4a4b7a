// Internal interface between the emulator's scheduler (fibers, launch, block
// lifetime) and the subsystems built on it (asynchronous copies, warpgroup
// MMA, matrix stores). Kernel code never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace emudev::detail {

struct BlockState;  // owned by the scheduler, one per running thread block

// The emulated GPU thread that is running on this host thread right now.
struct ThreadState {
  BlockState* block = nullptr;
  int tid = 0;            // linear thread index within the block
  int lane() const { return tid % 32; }
  int warp() const { return tid / 32; }
  int warpgroup() const { return tid / 128; }
};

// The thread currently executing kernel code; calls fail() when called
// outside a kernel.
ThreadState& current_thread();
bool in_kernel();

// Number of threads of the current block (blockDim.x * y * z).
int block_threads();

// Blocks the calling fiber until pred() returns true. The predicate is
// re-evaluated whenever other fibers of the block have run. If no fiber of
// the block can make progress, the launch fails with a deadlock report that
// lists, for every waiting thread, its `what` text.
template <class Pred>
void wait_until(Pred&& pred, const char* what);

// Non-template core of wait_until.
struct PredicateRef {
  bool (*call)(void*);
  void* obj;
};
void wait_until_impl(PredicateRef pred, const char* what);

// Tells the scheduler that shared state other fibers may wait on changed.
// Deadlock detection relies on it: a round of the block's fibers without
// any such notification (or a thread finishing a wait, or exiting) means no
// thread can make progress.
void notify_progress();

// Ends the launch: the failure is reported with `message` (prefixed with the
// block and thread) in the launch's diagnostic, every thread of the block is
// unwound, no further block starts, and the launch fails with
// Status::ErrorLaunchFailure. Outside a kernel it throws std::logic_error.
[[noreturn]] void fail(const std::string& message);

// The block's shared-memory window: 1024 reserved bytes, then the dynamic
// shared memory (static __shared__ variables live in host thread-local
// storage, outside the window). Offsets are shared-window addresses; the
// base is 1024-byte aligned.
std::byte* shared_window_base();
std::size_t shared_window_size();

// Per-block state of a subsystem, created on first use, destroyed with the
// block. T must be default constructible.
template <class T>
T& block_local();

// The per-block state of T if the block has created it, else null; for
// checks that must not create state just to look at it.
template <class T>
T* block_local_if_present();

// ---- race-check annotations (ThreadSanitizer builds) -------------------
// emudev itself is not instrumented in the race-check configuration: its
// bookkeeping is invisible to the sanitizer, and these calls state the
// memory effects and orderings the emulated hardware has. Without that
// configuration (EMUDEV_RACECHECK undefined) they are empty.
//
// A fresh address for one happens-before edge (one barrier phase, one warp
// rendezvous), valid until the block ends.
void* sync_address();
// The calling GPU thread publishes everything it did before (release) /
// sees everything published on `addr` (acquire).
void hb_release(void* addr);
void hb_acquire(void* addr);
// Shared or global memory that emulated hardware reads or writes on behalf
// of the calling GPU thread (a copy landing, an MMA reading its operands, a
// matrix store).
void annotate_read(const void* p, std::size_t bytes);
void annotate_write(const void* p, std::size_t bytes);
// Memory check (AddressSanitizer builds): reads `bytes` at p now, so that a
// source outside its allocation is reported where the kernel issued the
// access rather than where emulated hardware completes it. Empty otherwise.
void probe_read(const void* p, std::size_t bytes);

// ---- implementation of the templates ----------------------------------
void* block_local_impl(std::type_index key, void* (*make)(), void (*destroy)(void*));
void* block_local_find_impl(std::type_index key);

template <class Pred>
void wait_until(Pred&& pred, const char* what) {
  auto thunk = [](void* p) -> bool { return (*static_cast<std::remove_reference_t<Pred>*>(p))(); };
  wait_until_impl(PredicateRef{thunk, static_cast<void*>(&pred)}, what);
}

template <class T>
T& block_local() {
  return *static_cast<T*>(block_local_impl(
      std::type_index(typeid(T)), []() -> void* { return new T(); },
      [](void* p) { delete static_cast<T*>(p); }));
}

template <class T>
T* block_local_if_present() {
  return static_cast<T*>(block_local_find_impl(std::type_index(typeid(T))));
}

}  // namespace emudev::detail
