// fence.proxy.async and the visibility of shared memory to the MMA unit.
//
// Copies: every landed chunk remembers the thread that issued the copy; it
// becomes visible once that thread has executed a proxy fence (a fence by
// any other thread does not publish it).
//
// Ordinary and matrix stores are not intercepted, so they cannot be
// attributed to a thread. Instead the block keeps an image of its window as
// the async proxy may see it: every proxy fence (by any thread) publishes
// the window as it is then. An MMA that reads bytes differing from the
// image reads bytes stored after the latest fence. The image starts as the
// window's fill at block start.
#include "proxy_fence.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "emudev/async_copy.h"
#include "emudev/detail/context.h"

namespace emudev {
namespace {

constexpr std::size_t kChunk = 16;
constexpr std::size_t kPage = 4096;  // granularity of the image update

struct ProxyBlockState {
  bool ready = false;
  // Per chunk: 1 + the thread whose landed copy wrote it and has not fenced
  // since, or 0.
  std::vector<int> copy_writer;
  // Per thread: the chunks it may still have to publish (some may have been
  // published or overwritten since; the writer entry decides).
  std::vector<std::vector<std::size_t>> unfenced;
  std::vector<std::byte> published;
};

ProxyBlockState& block_state() {
  auto& s = detail::block_local<ProxyBlockState>();
  if (!s.ready) {
    const std::size_t size = detail::shared_window_size();
    s.copy_writer.assign(size / kChunk + 1, 0);
    s.unfenced.resize(static_cast<std::size_t>(detail::block_threads()));
    s.published.assign(size, std::byte{0xFF});
    s.ready = true;
  }
  return s;
}

}  // namespace

void fence_proxy_async() {
  auto& s = block_state();
  const int tid = detail::current_thread().tid;
  auto& mine = s.unfenced[static_cast<std::size_t>(tid)];
  for (std::size_t chunk : mine)
    if (s.copy_writer[chunk] == tid + 1) s.copy_writer[chunk] = 0;
  mine.clear();
  // Publishes what the generic proxy holds now. Most pages are unchanged
  // since the previous fence; comparing first keeps the copy small.
  const std::byte* window = detail::shared_window_base();
  const std::size_t size = s.published.size();
  for (std::size_t at = 0; at < size; at += kPage) {
    const std::size_t n = std::min(kPage, size - at);
    if (std::memcmp(&s.published[at], window + at, n) != 0) std::memcpy(&s.published[at], window + at, n);
  }
}

namespace detail {

void note_async_copy_landed(std::size_t window_offset) {
  auto& s = block_state();
  const int tid = current_thread().tid;
  const std::size_t chunk = window_offset / kChunk;
  if (s.copy_writer[chunk] != tid + 1) {
    s.copy_writer[chunk] = tid + 1;
    s.unfenced[static_cast<std::size_t>(tid)].push_back(chunk);
  }
}

std::string unpublished_operand_bytes(std::size_t window_offset) {
  auto& s = block_state();
  const std::size_t chunk = window_offset / kChunk;
  char buf[300];
  if (chunk < s.copy_writer.size() && s.copy_writer[chunk] != 0) {
    std::snprintf(buf, sizeof buf,
                  "shared bytes %zu..%zu were written by an asynchronous copy of thread %d, which has executed no "
                  "fence_proxy_async since the copy completed",
                  window_offset, window_offset + kChunk - 1, s.copy_writer[chunk] - 1);
    return buf;
  }
  if (window_offset + kChunk <= s.published.size() &&
      std::memcmp(&s.published[window_offset], shared_window_base() + window_offset, kChunk) != 0) {
    std::snprintf(buf, sizeof buf,
                  "shared bytes %zu..%zu were stored (by an ordinary or matrix store) after the block's latest "
                  "fence_proxy_async",
                  window_offset, window_offset + kChunk - 1);
    return buf;
  }
  return "";
}

}  // namespace detail
}  // namespace emudev
