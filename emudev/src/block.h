// Scheduler-internal state of a running thread block, shared by the
// scheduler, the barriers, the warp primitives and the shared memory window.
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "emudev/detail/context.h"
#include "emudev/runtime.h"

namespace emudev::detail {

constexpr int kWarpSize = 32;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kNamedBarriers = 16;
constexpr std::size_t kReservedShared = 1024;

// Thrown through a fiber's stack by fail(); caught at the fiber's entry.
// Deliberately not a std::exception, so kernel code cannot swallow it.
struct FiberAbort {};

struct Fiber {
  boost::context::fiber self;    // the suspended fiber, empty while it runs or once done
  boost::context::fiber caller;  // the scheduler, while the fiber runs
  // What the fiber waits for: a text, or a description written only when a
  // deadlock report needs it (formatting on every wait would dominate the
  // cost of barriers and shuffles).
  const char* waiting = nullptr;
  void (*describe)(const void* obj, std::string& out) = nullptr;
  const void* describe_obj = nullptr;
  // The condition of the wait the fiber is suspended in (null before it
  // first runs): the scheduler tests it to pick a fiber that can run
  // without switching to every fiber that cannot.
  PredicateRef ready{nullptr, nullptr};
  bool done = false;
  // For the sanitizers (sanitizer_hooks.h): the fiber's stack, its
  // AddressSanitizer fake stack while suspended, its ThreadSanitizer fiber.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
  void* tsan_fiber = nullptr;
};

// wait_until with a lazily written description of what is waited for.
struct Description {
  void (*write)(const void* obj, std::string& out);
  const void* obj;
};
void wait_described(PredicateRef pred, Description what);

template <class Pred, class Describe>
void wait_until_described(Pred&& pred, const Describe& describe) {
  auto thunk = [](void* p) -> bool { return (*static_cast<std::remove_reference_t<Pred>*>(p))(); };
  auto write = [](const void* d, std::string& out) { (*static_cast<const Describe*>(d))(out); };
  wait_described(PredicateRef{thunk, static_cast<void*>(&pred)}, Description{write, &describe});
}

// One named barrier (id 0 is __syncthreads). A phase begins with the first
// arrival and completes when `expected` threads have arrived.
struct Barrier {
  int expected = 0;
  int arrived = 0;
  std::uint64_t generation = 0;
  // Generation + 1 of the phase each thread last arrived in.
  std::vector<std::uint64_t> arrived_in;
  // Call site of the first __syncthreads of the phase (null for bar_sync).
  const char* file = nullptr;
  int line = 0;
  int first_tid = 0;
  // Happens-before edge of the current phase (race check only).
  void* sync = nullptr;
};

// A rendezvous of the lanes of one warp named by a mask (__syncwarp, shuffles).
struct WarpPhase {
  std::uint32_t mask = 0;
  std::uint32_t arrived = 0;
  std::uint64_t id = 0;
  // Shuffles only: the operation every lane must agree on.
  int kind = 0;
  int width = 0;
  int size = 0;
  const char* file = nullptr;
  int line = 0;
  int first_lane = 0;
  void* sync = nullptr;  // happens-before edge of the rendezvous (race check only)
  std::uint64_t value[kWarpSize] = {};
  int source[kWarpSize] = {};
};

struct WarpState {
  std::vector<WarpPhase> syncwarp_open;
  std::vector<WarpPhase> shuffle_open;
  std::uint64_t next_id = 1;
  std::uint64_t released[kWarpSize] = {};  // id of the latest phase that released each lane
  std::uint64_t result[kWarpSize] = {};    // shuffle result of that phase
};

struct BlockLocalEntry {
  std::type_index key;
  void* object;
  void (*destroy)(void*);
};

struct BlockState {
  Dim3 grid_dim, block_dim, block_idx;
  int nthreads = 0;
  std::size_t dynamic_smem = 0;

  std::vector<ThreadState> threads;
  std::vector<Fiber> fibers;
  std::uint64_t epoch = 0;

  bool failed = false;
  std::string failure;
  // Set once the block has failed: every suspended fiber is resumed to
  // unwind (its wait throws FiberAbort), a fiber not yet started skips its body.
  bool aborting = false;

  std::byte* window = nullptr;
  std::size_t window_size = 0;

  Barrier barriers[kNamedBarriers];
  std::vector<WarpState> warps;

  std::vector<BlockLocalEntry> locals;

  // Race check: storage of the block's happens-before addresses (freed with
  // the block, which also drops the sanitizer's state for them), and the
  // edges from the host thread into the block and back.
  std::vector<std::unique_ptr<std::uint64_t[]>> sync_chunks;
  std::size_t sync_used = 0;
  std::uint64_t start_edge = 0, end_edge = 0;
};

// Index of thread `tid` within the block.
Dim3 thread_index_of(const BlockState& b, int tid);

// "block (x,y,z) thread (x,y,z) [tid t, warp w, lane l]".
std::string describe_thread(const BlockState& b, int tid);

// The calling thread's block; fail()s outside a kernel.
BlockState& current_block();

void set_stack_size(std::size_t bytes);
std::size_t stack_size();
void set_order(ThreadOrder order);
ThreadOrder order();
void set_policy(SchedulePolicy policy, unsigned long long seed);
SchedulePolicy policy();
unsigned long long policy_seed();

// Runs one block to completion or failure on the calling host thread.
// `window` must hold kReservedShared + dynamic_smem bytes, 1024-aligned.
void run_block(BlockState& b, void (*body)(void*), void* arg);

// Arrival of the calling thread at named barrier `id` (the body of bar_sync,
// bar_arrive and __syncthreads). file/line name the __syncthreads call site,
// null for named barriers.
void barrier_arrive(int id, int count, bool wait, const char* file, int line);

// Test-only: barriers that EMUDEV_DROP_BARRIER turns into no-ops, to show
// that the race check finds the race a missing barrier leaves. A
// comma-separated list of `bar:<id>` (every bar_sync / bar_arrive of named
// barrier id, both halves of an arrive/sync pair) and `<file>:<line>` (the
// __syncthreads at that call site; the file matches by name or path suffix).
bool barrier_dropped(int id, const char* file, int line);

// Called when a thread's kernel body returns: asynchronous copies or MMAs
// it issued and never waited for would land after nobody can use them (on
// the GPU) or never (here), so each subsystem fails the launch for them.
void async_copy_thread_exit();
void wgmma_thread_exit();

// Text that describes what every live thread of a stuck block waits for.
std::string deadlock_report(const BlockState& b);

}  // namespace emudev::detail
