// Cooperative scheduling of one thread block: every GPU thread is a fiber,
// resumed on one host thread in the order of the schedule policy. A fiber
// gives up the host thread only inside wait_until_impl, so all of a block's
// shared state is touched by one host thread at a time and needs no locks.
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "block.h"
#include "sanitizer_hooks.h"

namespace emudev::detail {
namespace {

constexpr std::size_t kDefaultStackSize = 256 * 1024;
std::atomic<std::size_t> g_stack_size{kDefaultStackSize};
std::atomic<ThreadOrder> g_order{ThreadOrder::Forward};
std::atomic<SchedulePolicy> g_policy{SchedulePolicy::RoundRobin};
std::atomic<unsigned long long> g_seed{0};

thread_local ThreadState* tl_thread = nullptr;

// Guard-paged stacks are expensive to map, and a launch creates up to 1024
// fibers per block, so each host thread keeps the stacks it has used.
struct StackPool {
  std::size_t size = kDefaultStackSize;
  boost::context::protected_fixedsize_stack maker{kDefaultStackSize};
  std::vector<boost::context::stack_context> free;
  // Lowest address (the guard page) of every stack the pool has mapped, for
  // the overflow report.
  std::vector<std::uintptr_t> guards;
  void drop() {
    for (auto& s : free) maker.deallocate(s);
    free.clear();
    guards.clear();
  }
  // Called between blocks, when none of the pool's stacks is in use.
  void resize(std::size_t bytes) {
    if (bytes == size) return;
    drop();
    size = bytes;
    maker = boost::context::protected_fixedsize_stack(bytes);
  }
  ~StackPool() { drop(); }
};
thread_local StackPool tl_stacks;

// Tells the fiber where its stack is (the sanitizers need the bounds).
struct PooledStack {
  Fiber* fiber;
  boost::context::stack_context allocate() {
    boost::context::stack_context s;
    if (tl_stacks.free.empty()) {
      s = tl_stacks.maker.allocate();
      tl_stacks.guards.push_back(reinterpret_cast<std::uintptr_t>(s.sp) - s.size);
    } else {
      s = tl_stacks.free.back();
      tl_stacks.free.pop_back();
    }
    san::clear_stack(static_cast<char*>(s.sp) - s.size, s.size);
    fiber->stack_bottom = static_cast<char*>(s.sp) - s.size;
    fiber->stack_size = s.size;
    return s;
  }
  void deallocate(boost::context::stack_context& s) noexcept { tl_stacks.free.push_back(s); }
};

// A fiber that overflows its stack touches the guard page below it. The
// SIGSEGV handler (on an alternate stack: the fiber's own is exhausted) says
// so on stderr, then lets the fault take its course: the previous handler,
// or the default action, ends the process. Other faults pass straight on.
struct sigaction g_previous_segv;
std::once_flag g_segv_once;
thread_local bool tl_altstack_ready = false;

void on_segv(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  bool overflow = false;
  if (tl_thread)
    for (std::uintptr_t g : tl_stacks.guards) overflow = overflow || (addr >= g && addr < g + page);
  if (overflow) {
    static char buf[512];
    const BlockState& b = *tl_thread->block;
    const int n = std::snprintf(buf, sizeof buf,
                                "emudev: stack overflow in a GPU thread, block (%u,%u,%u) tid %d: its fiber stack "
                                "is %zu bytes; raise it with emudev::set_fiber_stack_size\n",
                                b.block_idx.x, b.block_idx.y, b.block_idx.z, tl_thread->tid, tl_stacks.size);
    if (n > 0) {
      const ssize_t ignored = write(STDERR_FILENO, buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
      (void)ignored;
    }
  }
  // Hand the fault on: re-raised by the faulting instruction once we return.
  if (g_previous_segv.sa_flags & SA_SIGINFO) {
    if (g_previous_segv.sa_sigaction) {
      g_previous_segv.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous_segv.sa_handler != SIG_DFL && g_previous_segv.sa_handler != SIG_IGN) {
    g_previous_segv.sa_handler(sig);
    return;
  }
  signal(SIGSEGV, SIG_DFL);
}

// Called by every host thread before it runs a block.
void prepare_overflow_report() {
  std::call_once(g_segv_once, [] {
    struct sigaction sa = {};
    sa.sa_sigaction = &on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous_segv);
  });
  if (tl_altstack_ready) return;
  tl_altstack_ready = true;
  stack_t current;
  // Keep an alternate stack someone else (e.g. Python's fault handler) set.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // Never freed: the kernel may still deliver a signal on it while the
  // host thread ends.
  constexpr std::size_t kAltStack = 64 * 1024;
  stack_t ss = {};
  ss.ss_sp = std::malloc(kAltStack);
  ss.ss_size = kAltStack;
  if (!ss.ss_sp) return;
  sigaltstack(&ss, nullptr);
}

// Switches the host thread to `tid`'s fiber until it waits or ends.
void resume(BlockState& b, int tid) {
  Fiber& f = b.fibers[static_cast<std::size_t>(tid)];
  tl_thread = &b.threads[static_cast<std::size_t>(tid)];
  san::before_enter(f);
  f.self = std::move(f.self).resume();
  san::after_return();
  tl_thread = nullptr;
  if (!f.self) {
    f.done = true;
    f.waiting = nullptr;
    f.describe = nullptr;
    ++b.epoch;
  }
}

// A fiber is worth resuming when it has not started yet or the condition it
// waits for holds; resuming any other one would only re-test it.
bool can_run(const BlockState& b, std::size_t i) {
  const Fiber& f = b.fibers[i];
  return !f.done && (!f.ready.call || f.ready.call(f.ready.obj));
}

// splitmix64: a small, well-mixed generator whose sequence is the same on
// every platform (the standard distributions are not).
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void record_failure(BlockState& b, std::string text) {
  if (b.failed) return;
  b.failed = true;
  b.failure = std::move(text);
}

}  // namespace

Dim3 thread_index_of(const BlockState& b, int tid) {
  const unsigned t = static_cast<unsigned>(tid);
  return Dim3(t % b.block_dim.x, (t / b.block_dim.x) % b.block_dim.y,
              t / (b.block_dim.x * b.block_dim.y));
}

std::string describe_thread(const BlockState& b, int tid) {
  const Dim3 t = thread_index_of(b, tid);
  char buf[160];
  std::snprintf(buf, sizeof buf, "block (%u,%u,%u) thread (%u,%u,%u) [tid %d, warp %d, lane %d]",
                b.block_idx.x, b.block_idx.y, b.block_idx.z, t.x, t.y, t.z, tid, tid / kWarpSize,
                tid % kWarpSize);
  return buf;
}

ThreadState& current_thread() {
  if (!tl_thread) fail("an emulated device primitive was called outside a kernel");
  return *tl_thread;
}

bool in_kernel() { return tl_thread != nullptr; }

BlockState& current_block() { return *current_thread().block; }

int block_threads() { return current_block().nthreads; }

void notify_progress() {
  if (tl_thread) ++tl_thread->block->epoch;
}

namespace {

void wait(PredicateRef pred, const char* what, Description described) {
  if (pred.call(pred.obj)) return;
  ThreadState& t = current_thread();
  BlockState& b = *t.block;
  if (b.aborting) throw FiberAbort{};
  Fiber& f = b.fibers[static_cast<std::size_t>(t.tid)];
  f.waiting = what;
  f.describe = described.write;
  f.describe_obj = described.obj;
  f.ready = pred;
  do {
    // The scheduler resumes a waiting fiber while its block is alive, and
    // once more to unwind it after the block failed.
    san::before_leave(f, false);
    f.caller = std::move(f.caller).resume();
    san::after_reenter(f);
    if (b.aborting) throw FiberAbort{};
  } while (!pred.call(pred.obj));
  f.waiting = nullptr;
  f.describe = nullptr;
  f.ready = PredicateRef{nullptr, nullptr};
  ++b.epoch;
}

}  // namespace

void wait_until_impl(PredicateRef pred, const char* what) {
  wait(pred, what ? what : "?", Description{nullptr, nullptr});
}

void wait_described(PredicateRef pred, Description what) { wait(pred, nullptr, what); }

[[noreturn]] void fail(const std::string& message) {
  if (!tl_thread) throw std::logic_error("emudev: " + message);
  BlockState& b = *tl_thread->block;
  record_failure(b, describe_thread(b, tl_thread->tid) + ": " + message);
  throw FiberAbort{};
}

std::byte* shared_window_base() { return current_block().window; }
std::size_t shared_window_size() { return current_block().window_size; }

void* block_local_impl(std::type_index key, void* (*make)(), void (*destroy)(void*)) {
  BlockState& b = current_block();
  for (auto& e : b.locals)
    if (e.key == key) return e.object;
  b.locals.push_back(BlockLocalEntry{key, make(), destroy});
  return b.locals.back().object;
}

void* block_local_find_impl(std::type_index key) {
  for (auto& e : current_block().locals)
    if (e.key == key) return e.object;
  return nullptr;
}

std::string deadlock_report(const BlockState& b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "block (%u,%u,%u): deadlock, no thread can make progress",
                b.block_idx.x, b.block_idx.y, b.block_idx.z);
  std::string out = buf;
  // Consecutive threads in the same state share a line.
  auto state_of = [&](int tid) -> std::string {
    const Fiber& f = b.fibers[static_cast<std::size_t>(tid)];
    if (f.done) return "exited";
    std::string s = "waiting: ";
    if (f.describe)
      f.describe(f.describe_obj, s);
    else
      s += f.waiting ? f.waiting : "?";
    return s;
  };
  int tid = 0;
  while (tid < b.nthreads) {
    const std::string s = state_of(tid);
    int end = tid + 1;
    while (end < b.nthreads && state_of(end) == s) ++end;
    const int last = end - 1;
    if (last == tid)
      std::snprintf(buf, sizeof buf, "\n  thread %d (warp %d): ", tid, tid / kWarpSize);
    else if (tid / kWarpSize == last / kWarpSize)
      std::snprintf(buf, sizeof buf, "\n  threads %d-%d (warp %d): ", tid, last, tid / kWarpSize);
    else
      std::snprintf(buf, sizeof buf, "\n  threads %d-%d (warps %d-%d): ", tid, last,
                    tid / kWarpSize, last / kWarpSize);
    out += buf;
    out += s;
    tid = end;
  }
  for (int id = 0; id < kNamedBarriers; ++id) {
    const Barrier& bar = b.barriers[id];
    if (bar.arrived == 0) continue;
    std::snprintf(buf, sizeof buf, "\n  barrier %d: %d of %d threads arrived", id, bar.arrived,
                  bar.expected);
    out += buf;
  }
  return out;
}

void set_stack_size(std::size_t bytes) { g_stack_size = bytes; }
void set_order(ThreadOrder order) { g_order = order; }
ThreadOrder order() { return g_order; }
void set_policy(SchedulePolicy policy, unsigned long long seed) {
  g_policy = policy;
  g_seed = seed;
}
SchedulePolicy policy() { return g_policy; }
unsigned long long policy_seed() { return g_seed; }
std::size_t stack_size() { return g_stack_size; }

void run_block(BlockState& b, void (*body)(void*), void* arg) {
  const std::size_t n = static_cast<std::size_t>(b.nthreads);
  prepare_overflow_report();
  tl_stacks.resize(g_stack_size);
  b.threads.assign(n, ThreadState{});
  b.fibers.clear();
  b.fibers.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    b.threads[i].block = &b;
    b.threads[i].tid = static_cast<int>(i);
    Fiber* f = &b.fibers[i];
    BlockState* bp = &b;
    f->self = boost::context::fiber(
        std::allocator_arg, PooledStack{f},
        [f, bp, body, arg](boost::context::fiber&& caller) -> boost::context::fiber {
          san::started();
          f->caller = std::move(caller);
          // Everything the host thread did before the block (the launch's
          // inputs) happens before the GPU thread starts.
          hb_acquire(&bp->start_edge);
          try {
            if (!bp->aborting) {
              body(arg);
              async_copy_thread_exit();
              wgmma_thread_exit();
            }
          } catch (const FiberAbort&) {
            // fail() has recorded the failure.
          } catch (const boost::context::detail::forced_unwind&) {
            throw;
          } catch (const std::exception& e) {
            record_failure(*bp, describe_thread(*bp, tl_thread->tid) +
                                    ": uncaught exception: " + e.what());
          }
          hb_release(&bp->end_edge);
          san::before_leave(*f, true);
          return std::move(f->caller);
        });
  }

  san::bind_fibers(b);
  b.aborting = false;
  hb_release(&b.start_edge);

  const bool reverse = g_order.load() == ThreadOrder::Reverse;
  const SchedulePolicy policy = g_policy.load();
  const unsigned long long seed = g_seed.load();
  std::size_t live = n;
  auto step = [&](std::size_t i) {
    resume(b, static_cast<int>(i));
    if (b.fibers[i].done) --live;
  };
  // Turn order of the threads: the thread order, or with a seed a
  // pseudo-random order drawn from it and the block's position in the grid
  // (not from the host thread that runs the block: results do not depend on
  // the thread pool).
  std::vector<std::size_t> turn(n);
  for (std::size_t k = 0; k < n; ++k) turn[k] = reverse ? n - 1 - k : k;
  if (seed != 0) {
    std::uint64_t random = seed ^ (0xd1b54a32d192ed03ull *
                                   (1 + b.block_idx.x +
                                    std::uint64_t(b.grid_dim.x) *
                                        (b.block_idx.y + std::uint64_t(b.grid_dim.y) * b.block_idx.z)));
    for (std::size_t k = n - 1; k > 0; --k) std::swap(turn[k], turn[next_random(random) % (k + 1)]);
  }
  if (policy == SchedulePolicy::Greedy) {
    while (live > 0 && !b.failed) {
      std::size_t k = 0;
      while (k < n && !can_run(b, turn[k])) ++k;
      if (k == n) {
        record_failure(b, deadlock_report(b));
        break;
      }
      step(turn[k]);
    }
  } else {
    while (live > 0 && !b.failed) {
      const std::uint64_t before = b.epoch;
      for (std::size_t k = 0; k < n && !b.failed; ++k)
        if (can_run(b, turn[k])) step(turn[k]);
      // Every live fiber's condition has been tested on unchanged state.
      if (!b.failed && live > 0 && b.epoch == before) record_failure(b, deadlock_report(b));
    }
  }

  // Unwind the fibers still suspended (only after a failure): resumed with
  // the block aborting, a fiber's wait throws FiberAbort, which runs its
  // stack's destructors on the way out like any exception. (Resuming is a
  // switch the sanitizers are told about, unlike destroying the suspended
  // fiber.)
  b.aborting = true;
  for (std::size_t i = 0; i < n; ++i) {
    for (int tries = 0; b.fibers[i].self && tries < 4; ++tries) resume(b, static_cast<int>(i));
    if (b.fibers[i].self) {
      // Kernel code swallowed the abort and still waits: give up on it.
      tl_thread = &b.threads[i];
      b.fibers[i].self = boost::context::fiber{};
      tl_thread = nullptr;
    }
  }
  hb_acquire(&b.end_edge);
  for (auto it = b.locals.rbegin(); it != b.locals.rend(); ++it) it->destroy(it->object);
  b.locals.clear();
  b.sync_chunks.clear();
  b.sync_used = 0;
}

}  // namespace emudev::detail
