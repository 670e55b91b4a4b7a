#include "grid.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "block.h"

namespace emudev::detail {
namespace {

struct Run {
  const GridJob* job = nullptr;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::uint64_t failed_index = std::numeric_limits<std::uint64_t>::max();
  std::string failure;
};

// The shared memory window of the block this host thread runs, reused from
// block to block (one block per host thread at a time).
struct Window {
  std::byte* data = nullptr;
  std::size_t capacity = 0;
  ~Window() { std::free(data); }
  std::byte* get(std::size_t bytes) {
    if (bytes > capacity) {
      std::free(data);
      capacity = (bytes + 1023) / 1024 * 1024;
      data = static_cast<std::byte*>(std::aligned_alloc(1024, capacity));
      if (!data) std::abort();
    }
    return data;
  }
};
thread_local Window tl_window;
// The dynamic area's offset for the block this host thread runs.
thread_local std::size_t tl_dynamic_offset = kReservedShared;

// Bytes after the dynamic area that, like the reserved bytes before it, no
// kernel may write: both are checked when a block ends, so that an
// off-by-one tile index that writes outside the area is reported instead of
// going unnoticed.
constexpr std::size_t kGuardBytes = 1024;

void check_guards(BlockState& b, std::size_t dynamic_offset) {
  auto first_written = [&](std::size_t from, std::size_t to) -> std::size_t {
    for (std::size_t i = from; i < to; ++i)
      if (b.window[i] != std::byte{0xFF}) return i;
    return to;
  };
  const char* where = nullptr;
  std::size_t at = first_written(0, dynamic_offset);
  if (at < dynamic_offset) {
    where = dynamic_offset == kReservedShared ? "in the 1024 reserved bytes before the dynamic area"
                                              : "in the bytes before the dynamic area";
  } else {
    at = first_written(b.window_size, b.window_size + kGuardBytes);
    if (at < b.window_size + kGuardBytes) where = "past the end of the dynamic area";
  }
  if (!where) return;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "block (%u,%u,%u): shared memory written outside the %zu-byte dynamic area: byte "
                "at shared address %zu, %s",
                b.block_idx.x, b.block_idx.y, b.block_idx.z, b.dynamic_smem, at, where);
  b.failed = true;
  b.failure = buf;
}

void kernel_body(void* arg) {
  const GridJob& j = *static_cast<const GridJob*>(arg);
  j.thunk(j.kernel, j.params);
}

void run_blocks(Run& run) {
  const GridJob& job = *run.job;
  BlockState b;
  const int nthreads = static_cast<int>(job.block.x * job.block.y * job.block.z);
  const std::size_t window = job.dynamic_offset + job.dynamic_smem;
  tl_dynamic_offset = job.dynamic_offset;
  while (!run.stop.load(std::memory_order_relaxed)) {
    const std::uint64_t index = run.next.fetch_add(1);
    if (index >= run.total) break;
    b.grid_dim = job.grid;
    b.block_dim = job.block;
    b.block_idx = Dim3(static_cast<unsigned>(index % job.grid.x),
                       static_cast<unsigned>(index / job.grid.x % job.grid.y),
                       static_cast<unsigned>(index / (std::uint64_t{job.grid.x} * job.grid.y)));
    b.nthreads = nthreads;
    b.dynamic_smem = job.dynamic_smem;
    b.epoch = 0;
    b.failed = false;
    b.failure.clear();
    // Unwritten shared memory reads as all-ones bytes: NaN in every
    // floating-point format the kernels use.
    b.window = tl_window.get(window + kGuardBytes);
    b.window_size = window;
    std::memset(b.window, 0xFF, window + kGuardBytes);
    for (auto& bar : b.barriers) {
      bar = Barrier{};
      bar.arrived_in.assign(static_cast<std::size_t>(nthreads), 0);
    }
    b.warps.assign(static_cast<std::size_t>((nthreads + kWarpSize - 1) / kWarpSize), WarpState{});

    run_block(b, &kernel_body, const_cast<GridJob*>(&job));
    if (!b.failed) check_guards(b, job.dynamic_offset);

    if (b.failed) {
      std::lock_guard<std::mutex> lock(run.m);
      if (index < run.failed_index) {
        run.failed_index = index;
        run.failure = b.failure;
      }
      run.stop.store(true);
    }
  }
}

struct Pool {
  std::mutex m;
  std::condition_variable wake, finished;
  std::vector<std::thread> threads;
  std::uint64_t generation = 0;
  Run* run = nullptr;
  int wanted = 0;  // pool threads taking part in the current run
  int busy = 0;
  bool quit = false;
  int configured = 0;  // 0: default

  ~Pool() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m);
      quit = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
    quit = false;
  }

  // `seen` is the generation at the thread's start: runs before it are over.
  void worker(int index, std::uint64_t seen) {
    for (;;) {
      Run* r;
      {
        std::unique_lock<std::mutex> lock(m);
        wake.wait(lock, [&] { return quit || generation != seen; });
        if (quit) return;
        seen = generation;
        if (index >= wanted) continue;
        r = run;
      }
      run_blocks(*r);
      std::lock_guard<std::mutex> lock(m);
      if (--busy == 0) finished.notify_all();
    }
  }

  int total_threads() const {
    if (configured > 0) return configured;
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(hw, 1, 8);
  }

  void ensure_started() {
    const int want = total_threads() - 1;  // the launching thread takes part
    if (static_cast<int>(threads.size()) == want) return;
    stop();
    for (int i = 0; i < want; ++i)
      threads.emplace_back([this, i, g = generation] { worker(i, g); });
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

// One grid at a time: the pool and the per-thread windows are shared.
std::mutex& grid_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::size_t block_dynamic_offset() { return tl_dynamic_offset; }

std::string run_grid(const GridJob& job) {
  std::lock_guard<std::mutex> guard(grid_mutex());
  Run run;
  run.job = &job;
  run.total = std::uint64_t{job.grid.x} * job.grid.y * job.grid.z;
  Pool& p = pool();
  p.ensure_started();
  const int helpers =
      static_cast<int>(std::min<std::uint64_t>(p.threads.size(), run.total - 1));
  if (helpers > 0) {
    std::lock_guard<std::mutex> lock(p.m);
    p.run = &run;
    p.wanted = helpers;
    p.busy = helpers;
    ++p.generation;
  }
  if (helpers > 0) p.wake.notify_all();
  run_blocks(run);
  if (helpers > 0) {
    std::unique_lock<std::mutex> lock(p.m);
    p.finished.wait(lock, [&] { return p.busy == 0; });
    p.run = nullptr;
  }
  return run.failure;
}

void set_pool_threads(int n) {
  std::lock_guard<std::mutex> guard(grid_mutex());
  Pool& p = pool();
  p.configured = n > 0 ? n : 0;  // takes effect at the next run
}

int pool_threads() {
  std::lock_guard<std::mutex> guard(grid_mutex());
  return pool().total_threads();
}

}  // namespace emudev::detail
