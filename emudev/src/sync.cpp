/*
 * Implements barriers for the threads of a block, both numbered ones and those identified by
 * source location. Arrivals go through barrier_arrive, which validates the call, counts the thread
 * into the current phase and, for a sync, suspends it until the phase's generation has passed.
 * Completing a phase resets the barrier for reuse. Barriers listed in the environment are skipped
 * before any of this.
 */
#include "emudev/sync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block.h"

namespace emudev {
namespace detail {
namespace {

std::string barrier_name(int id, int count, bool wait, const char* file, int line) {
  char buf[512];
  if (file)
    std::snprintf(buf, sizeof buf, "__syncthreads() at %s:%d", file, line);
  else
    std::snprintf(buf, sizeof buf, "%s(%d, %d)", wait ? "bar_sync" : "bar_arrive", id, count);
  return buf;
}

// Equal pointers settle it cheaply; strcmp covers the same path held in two separate strings. Both
// names must be non-null if the lines match and the pointers differ.
bool same_site(const char* f1, int l1, const char* f2, int l2) {
  return l1 == l2 && (f1 == f2 || std::strcmp(f1, f2) == 0);
}

struct DropRule {
  int id = -1;       // bar:<id>
  std::string file;  // or <file>:<line>
  int line = 0;
};

// EMUDEV_DROP_BARRIER, read once per process.
const std::vector<DropRule>& drop_rules() {
  static const std::vector<DropRule> rules = [] {
    std::vector<DropRule> out;
    const char* env = std::getenv("EMUDEV_DROP_BARRIER");
    std::string all = env ? env : "";
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find(',', pos);
      if (end == std::string::npos) end = all.size();
      const std::string item = all.substr(pos, end - pos);
      pos = end + 1;
      // The last colon separates the number, so a path may itself contain colons. The value
      // bar:3,src/a.cu:40 yields one rule by id and one by location.
      const std::size_t colon = item.rfind(':');
      if (item.empty() || colon == std::string::npos) continue;
      DropRule r;
      const int number = std::atoi(item.c_str() + colon + 1);
      if (item.compare(0, colon, "bar") == 0) {
        r.id = number;
      } else {
        r.file = item.substr(0, colon);
        r.line = number;
      }
      std::fprintf(stderr, "emudev: EMUDEV_DROP_BARRIER: %s is a no-op in this process\n", item.c_str());
      out.push_back(r);
    }
    return out;
  }();
  return rules;
}

// Matches whole path components: a.cu fits src/a.cu but not src/ba.cu.
bool path_ends_with(const char* path, const std::string& suffix) {
  const std::size_t n = std::strlen(path);
  if (n < suffix.size() || std::strcmp(path + n - suffix.size(), suffix.c_str()) != 0) return false;
  return n == suffix.size() || path[n - suffix.size() - 1] == '/';
}

}  // namespace

bool barrier_dropped(int id, const char* file, int line) {
  const auto& rules = drop_rules();
  for (const DropRule& r : rules) {
    // A call with a source location is matched by location alone, so a bar:0 rule leaves
    // __syncthreads in force.
    if (file ? (r.id < 0 && r.line == line && path_ends_with(file, r.file)) : r.id == id) return true;
  }
  return false;
}

// Every check comes before the arrival is counted, and fail throws, so a rejected call does not
// change the barrier's arrival count.
void barrier_arrive(int id, int count, bool wait, const char* file, int line) {
  if (barrier_dropped(id, file, line)) return;
  ThreadState& t = current_thread();
  BlockState& b = *t.block;
  // Formatted only when needed: barriers are on every kernel's hot path.
  auto name = [&] { return barrier_name(id, count, wait, file, line); };
  char buf[1024];
  if (id < 0 || id >= kNamedBarriers) {
    std::snprintf(buf, sizeof buf, "%s: barrier id %d is outside 0-%d", name().c_str(), id,
                  kNamedBarriers - 1);
    fail(buf);
  }
  if (count <= 0 || count % kWarpSize != 0 || count > b.nthreads) {
    std::snprintf(buf, sizeof buf,
                  "%s: thread count %d must be a positive multiple of %d and at most the "
                  "block's %d threads",
                  name().c_str(), count, kWarpSize, b.nthreads);
    fail(buf);
  }
  Barrier& bar = b.barriers[id];
  const std::size_t tid = static_cast<std::size_t>(t.tid);
  // The mark is the generation plus one and expires by itself. A thread arriving in generation 5
  // stores 6; once the phase completes, the test compares with 7, so no per-thread reset is
  // needed.
  if (bar.arrived_in[tid] == bar.generation + 1) {
    std::snprintf(buf, sizeof buf,
                  "%s: thread arrived again at barrier %d before the barrier completed "
                  "(%d of %d threads arrived)",
                  name().c_str(), id, bar.arrived, bar.expected);
    fail(buf);
  }
  // The first arrival sets the terms of the phase: the expected count, the site that later
  // arrivals are compared with, and a fresh address for its ordering.
  if (bar.arrived == 0) {
    bar.sync = sync_address();
    bar.expected = count;
    bar.file = file;
    bar.line = line;
    bar.first_tid = t.tid;
  } else {
    if (count != bar.expected) {
      std::snprintf(buf, sizeof buf,
                    "%s: thread count %d differs from the count %d that thread %d began this "
                    "phase of barrier %d with",
                    name().c_str(), count, bar.expected, bar.first_tid, id);
      fail(buf);
    }
    // Skipped when either side has no location, as with bar_sync and bar_arrive.
    if (file && bar.file && !same_site(file, line, bar.file, bar.line)) {
      std::snprintf(buf, sizeof buf,
                    "divergent __syncthreads: this thread is at %s:%d while thread %d waits at "
                    "%s:%d",
                    file, line, bar.first_tid, bar.file, bar.line);
      fail(buf);
    }
  }
  bar.arrived_in[tid] = bar.generation + 1;
  // An arrival counts as progress even if nobody is released yet; otherwise a round-robin pass
  // could be taken for a deadlock.
  ++b.epoch;
  // Phase and sync address are copied to locals because the last arrival clears the barrier, and a
  // later phase may refill it before this thread resumes.
  const std::uint64_t phase = bar.generation;
  // Arriving publishes the thread's work; leaving a sync sees every
  // arrival of the phase.
  void* const sync = bar.sync;
  hb_release(sync);
  // The last arrival does not suspend: advancing the generation makes the waiters' condition true,
  // and the scheduler resumes them later.
  if (++bar.arrived == bar.expected) {
    ++bar.generation;
    bar.arrived = 0;
    bar.expected = 0;
    bar.file = nullptr;
    bar.sync = nullptr;
    // A bar_arrive only publishes its own work, so it skips the acquire and gains no ordering from
    // the other arrivals.
    if (wait) hb_acquire(sync);
    return;
  }
  if (wait) {
    // The description refers to locals of this call, which remain alive while the fiber is
    // suspended, and is formatted only if a deadlock report asks for it.
    wait_until_described([&bar, phase] { return bar.generation != phase; },
                         [&name](std::string& out) { out += name(); });
    hb_acquire(sync);
  }
}

}  // namespace detail

void bar_sync(int id, int nthreads) { detail::barrier_arrive(id, nthreads, true, nullptr, 0); }
void bar_arrive(int id, int nthreads) { detail::barrier_arrive(id, nthreads, false, nullptr, 0); }

}  // namespace emudev
