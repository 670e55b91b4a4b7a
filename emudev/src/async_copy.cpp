/*
 * Models asynchronous 16-byte copies by checking each one when it is issued and moving its bytes
 * only when the issuing thread waits for it. Issued copies go into a per-thread queue kept in
 * block-local state; a commit closes them into a group, and a wait retires groups and lands their
 * copies in shared memory. Landing also records the written chunk for the MMA read checks, so a
 * proxy fence must follow before an MMA reads it. A thread must issue, commit and wait in that
 * order, and finish waiting before its kernel body returns. The L2 prefetch shares none of this
 * state and only validates its range.
 */
#include "emudev/async_copy.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "commit_groups.h"
#include "emudev/detail/context.h"
#include "emudev/shared_memory.h"
#include "mma_reads.h"
#include "proxy_fence.h"

namespace emudev {
namespace {

constexpr std::size_t kChunk = 16;

// Holds pointers, not data: the source bytes are read at the wait, so a source changed between
// issue and wait yields the changed bytes.
struct PendingCopy {
  std::byte* dst;
  const std::byte* src;
  int src_size;
};

using ThreadCopies = detail::CommitGroups<PendingCopy>;

struct CopyBlockState {
  std::vector<ThreadCopies> threads;
};

CopyBlockState& block_state() {
  auto& s = detail::block_local<CopyBlockState>();
  // The first use in a block creates the queues of all its threads at once; later calls find them
  // and leave them alone.
  if (s.threads.empty()) s.threads.resize(static_cast<std::size_t>(detail::block_threads()));
  return s;
}

ThreadCopies& thread_copies(CopyBlockState& s) {
  return s.threads[static_cast<std::size_t>(detail::current_thread().tid)];
}

[[noreturn]] void fail_copy(const char* what, const void* dst, const void* src, int src_size) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "cp_async_16 (thread %d): %s (destination %p, source %p, source size %d; "
                "shared window %p + %zu bytes)",
                detail::current_thread().tid, what, dst, src, src_size,
                static_cast<const void*>(detail::shared_window_base()), detail::shared_window_size());
  detail::fail(buf);
}

void land(const PendingCopy& c) {
  // Race check: the issuing thread reads the source and writes the 16
  // destination bytes at its wait.
  detail::annotate_read(c.src, static_cast<std::size_t>(c.src_size));
  detail::annotate_write(c.dst, 16);
  if (c.src_size > 0) std::memcpy(c.dst, c.src, static_cast<std::size_t>(c.src_size));
  // Clears what the source did not fill. A source size of 4 copies 4 bytes and zeroes 12; a size
  // of 0 zeroes all 16 and never touches the source.
  if (c.src_size < 16) std::memset(c.dst + c.src_size, 0, static_cast<std::size_t>(16 - c.src_size));
  // The offset counts from the start of the window, system reservation included, not from the
  // dynamic shared memory.
  detail::note_async_copy_landed(static_cast<std::size_t>(c.dst - detail::shared_window_base()));
}

}  // namespace

void cp_async_16(void* smem_dst, const void* gmem_src, int src_size) {
  if (src_size < 0 || src_size > 16) fail_copy("source size outside 0..16", smem_dst, gmem_src, src_size);
  std::byte* const base = detail::shared_window_base();
  std::byte* const end = base + detail::shared_window_size();
  // The window's first bytes are the system's reservation, not the kernel's.
  auto* const first = static_cast<std::byte*>(dynamic_shared_memory());
  auto* dst = static_cast<std::byte*>(smem_dst);
  // The pointer comparisons come first so that the subtraction is positive. A destination 8 bytes
  // before the end leaves room for only 8 and is refused.
  if (dst < first || dst >= end || end - dst < 16)
    fail_copy("destination is not inside the block's shared memory", smem_dst, gmem_src, src_size);
  if ((dst - base) % 16 != 0) fail_copy("destination is not 16-byte aligned", smem_dst, gmem_src, src_size);
  const auto* src = static_cast<const std::byte*>(gmem_src);
  // Tests a full 16 bytes whatever the source size. A source ending exactly at the window's start
  // passes; a size of 0 skips the test because nothing is read.
  if (src_size > 0 && src + 16 > base && src < end)
    fail_copy("source lies in shared memory (the copy reads global memory)", smem_dst, gmem_src, src_size);
  if (reinterpret_cast<std::uintptr_t>(gmem_src) % 16 != 0)
    fail_copy("source is not 16-byte aligned", smem_dst, gmem_src, src_size);
  // Memory check: a source outside its allocation is reported here, at the issue.
  if (src_size > 0) detail::probe_read(gmem_src, static_cast<std::size_t>(src_size));
  // The copy may land at any time from now on, so no MMA of this thread
  // that is still in flight may read its destination.
  const std::string reader = detail::mma_in_flight_reading(static_cast<std::uint32_t>(dst - base), 16);
  if (!reader.empty())
    fail_copy(("destination is read by a " + reader +
               ": the copy may land before the MMA has read it (wait for the MMA's group first)")
                  .c_str(),
              smem_dst, gmem_src, src_size);
  // Reached only after every check has passed, so a queued copy needs no further validation when
  // it lands.
  auto& s = block_state();
  thread_copies(s).issue(PendingCopy{dst, static_cast<const std::byte*>(gmem_src), src_size});
}

void cp_async_commit_group() {
  thread_copies(block_state()).commit();
}

// Leaves at most n groups pending, so 0 drains every committed group. Copies issued since the last
// commit belong to no group and are not covered.
void cp_async_wait_group(int n) {
  if (n < 0) detail::fail("cp_async_wait_group: negative group count");
  auto& s = block_state();
  auto& t = thread_copies(s);
  bool landed = false;
  t.retire_to(n, [&](const PendingCopy& c) {
    land(c);
    landed = true;
  });
  // A wait that lands nothing has changed no bytes and so reports no progress.
  if (landed) detail::notify_progress();
}

void cp_async_wait_all() {
  // Commits first, since otherwise copies still outside a group would stay pending after the wait.
  cp_async_commit_group();
  cp_async_wait_group(0);
}

void prefetch_l2_bulk(const void* gmem_src, int bytes) {
  auto fail = [&](const char* what) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "prefetch_l2_bulk (thread %d): %s (source %p, %d bytes)",
                  detail::current_thread().tid, what, gmem_src, bytes);
    detail::fail(buf);
  };
  if (bytes <= 0 || bytes % 16 != 0) fail("size is not a positive multiple of 16");
  if (reinterpret_cast<std::uintptr_t>(gmem_src) % 16 != 0) fail("source is not 16-byte aligned");
  const auto* src = static_cast<const std::byte*>(gmem_src);
  const std::byte* const base = detail::shared_window_base();
  const std::byte* const end = base + detail::shared_window_size();
  if (src < end && src + bytes > base) fail("source lies in shared memory (the prefetch reads global memory)");
  // Memory check: the probe reads at most 64 bytes at a time; every stretch
  // of the range is probed, its last bytes included.
  constexpr int kProbe = 64;
  // A range of 144 bytes is probed as 64, 64 and 16, so the last probe never reaches past the
  // range.
  for (int at = 0; at < bytes; at += kProbe) {
    detail::probe_read(src + at, static_cast<std::size_t>(bytes - at < kProbe ? bytes - at : kProbe));
  }
}

namespace detail {

void async_copy_thread_exit() {
  // Looks the state up without creating it, so threads of a block that issued no copies leave at
  // once.
  auto* s = block_local_if_present<CopyBlockState>();
  if (!s) return;
  s->threads[static_cast<std::size_t>(current_thread().tid)].fail_if_unwaited(
      "cp_async_16", "copies",
      "a copy must be covered by a cp_async_wait_group or cp_async_wait_all of its thread");
}

}  // namespace detail
}  // namespace emudev
