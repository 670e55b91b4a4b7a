// Thread indices, __syncthreads, __syncwarp, warp shuffles, trap and the
// device's formatted print.
#include "emudev/cuda_builtins.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "block.h"

namespace emudev {
namespace detail {
namespace {

UInt3 to_uint3(Dim3 d) { return UInt3{d.x, d.y, d.z}; }

std::string site(const char* file, int line) {
  return std::string(file ? file : "?") + ":" + std::to_string(line);
}

// Lanes of the calling thread's warp that exist (the last warp of a block
// can be partial).
std::uint32_t existing_lanes(const BlockState& b, int warp) {
  // With 40 threads, warp 1 has 8 lanes and the mask is 0xff. A full warp is handled apart because
  // shifting a 32-bit value by 32 is undefined.
  const int n = b.nthreads - warp * kWarpSize;
  return n >= kWarpSize ? 0xffffffffu : (1u << n) - 1u;
}

[[noreturn]] void fail_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond the buffer is cut off. The argument list is ended before fail, which leaves by
// throwing and would skip anything after it.
[[noreturn]] void fail_fmt(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fail(buf);
}

// Makes sure a rendezvous can complete: the caller's own bit must be set, and a lane that does not
// exist could never arrive, leaving the others waiting.
void check_mask(const BlockState& b, const ThreadState& t, const char* name, unsigned mask,
                const char* file, int line) {
  const std::uint32_t bit = 1u << t.lane();
  if (!(mask & bit))
    fail_fmt("%s at %s: mask 0x%08x does not include the calling lane %d", name,
             site(file, line).c_str(), mask, t.lane());
  const std::uint32_t lanes = existing_lanes(b, t.warp());
  if (mask & ~lanes)
    fail_fmt("%s at %s: mask 0x%08x names lanes that do not exist in warp %d (lanes 0x%08x)",
             name, site(file, line).c_str(), mask, t.warp(), lanes);
}

// The open phase the calling lane joins with `mask`, created if there is
// none. Lanes of one warp meeting with different but overlapping masks is
// an error; disjoint masks meet independently.
WarpPhase& join(std::vector<WarpPhase>& open, WarpState& w, const ThreadState& t,
                const char* name, unsigned mask, const char* file, int line) {
  for (WarpPhase& p : open) {
    // Masks 0x0000ffff and 0xffff0000 share no lane, so both phases can be open at once. Any
    // shared lane requires identical masks.
    if (!(p.mask & mask)) continue;
    if (p.mask != mask)
      fail_fmt("%s at %s: lane %d uses mask 0x%08x while lane %d (at %s) waits with mask 0x%08x",
               name, site(file, line).c_str(), t.lane(), mask, p.first_lane,
               site(p.file, p.line).c_str(), p.mask);
    return p;
  }
  WarpPhase p;
  p.mask = mask;
  // Both kinds of rendezvous draw from this counter, which starts at 1, so an id never matches the
  // initial 0 in released or a phase of the other kind.
  p.id = w.next_id++;
  p.file = file;
  p.line = line;
  p.first_lane = t.lane();
  p.sync = sync_address();
  open.push_back(p);
  // The reference points into the vector, so it is valid only until another lane adds or erases a
  // phase. Callers must not use it across a wait.
  return open.back();
}

void erase_phase(std::vector<WarpPhase>& open, std::uint64_t id) {
  for (std::size_t i = 0; i < open.size(); ++i)
    if (open[i].id == id) {
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

const char* shuffle_name(int kind) { return kind == kShuffleXor ? "__shfl_xor_sync" : "__shfl_sync"; }

}  // namespace

UInt3 thread_idx() {
  const ThreadState& t = current_thread();
  return to_uint3(thread_index_of(*t.block, t.tid));
}
UInt3 block_idx() { return to_uint3(current_block().block_idx); }
UInt3 block_dim() { return to_uint3(current_block().block_dim); }
UInt3 grid_dim() { return to_uint3(current_block().grid_dim); }

void syncthreads_at(const char* file, int line) {
  // Replaces a null file with a placeholder, because barrier_arrive takes null to mean a named
  // barrier rather than __syncthreads.
  barrier_arrive(0, current_block().nthreads, true, file ? file : "?", line);
}

void syncwarp_at(const char* file, int line, unsigned mask) {
  ThreadState& t = current_thread();
  BlockState& b = *t.block;
  check_mask(b, t, "__syncwarp", mask, file, line);
  WarpState& w = b.warps[static_cast<std::size_t>(t.warp())];
  WarpPhase& p = join(w.syncwarp_open, w, t, "__syncwarp", mask, file, line);
  // Copied out now because the last lane erases the phase while the others are still suspended.
  const std::uint64_t id = p.id;
  void* const sync = p.sync;
  // Each lane releases before it counts as arrived and acquires after the phase completes, so the
  // race check orders every lane's earlier accesses before every lane's later ones.
  hb_release(sync);
  p.arrived |= 1u << t.lane();
  ++b.epoch;
  // The last lane to arrive does not wait: it marks all lanes of the mask released and removes the
  // phase, so that the next call with the same mask opens a new one.
  if (p.arrived == p.mask) {
    for (int l = 0; l < kWarpSize; ++l)
      if (p.mask >> l & 1u) w.released[l] = id;
    erase_phase(w.syncwarp_open, id);
    hb_acquire(sync);
    return;
  }
  const int lane = t.lane();
  // Testing for equality is enough: no later phase containing this lane can complete until the
  // lane itself arrives there, so the id stays until it wakes.
  wait_until_described([&w, lane, id] { return w.released[lane] == id; },
                       [&](std::string& out) {
                         char what[64];
                         std::snprintf(what, sizeof what, "__syncwarp(0x%08x) at ", mask);
                         out += what + site(file, line);
                       });
  hb_acquire(sync);
}

std::uint64_t shuffle_at(const char* file, int line, const char* name, int kind, unsigned mask,
                         std::uint64_t bits, int size, int lane_arg, int width) {
  ThreadState& t = current_thread();
  BlockState& b = *t.block;
  const int lane = t.lane();
  check_mask(b, t, name, mask, file, line);
  // The bit arithmetic below works only for powers of two; width & (width - 1) is zero just for
  // those once width is at least 1.
  if (width < 1 || width > kWarpSize || (width & (width - 1)) != 0)
    fail_fmt("%s at %s: width %d is not a power of two in 1-32", name, site(file, line).c_str(),
             width);

  // Source lane as the hardware computes it: a segment of `width` lanes may
  // read earlier segments by XOR but gets its own value when the XOR lands
  // above its segment; an index wraps within the segment.
  const int base = lane & ~(width - 1);
  // Lane 13 with width 8 has base 8 and max_lane 15.
  const int max_lane = base + width - 1;
  int src;
  if (kind == kShuffleXor) {
    // With width 8, lane 13 and argument 8 give lane 5, an earlier segment, which is allowed. Lane
    // 5 and argument 8 give 13, above its max_lane of 7, so it keeps its own value.
    src = lane ^ (lane_arg & (kWarpSize - 1));
    if (src > max_lane) src = lane;
  } else {
    // With width 8, lane 13 and argument 9 wrap to lane 9, and argument -1 gives lane 15.
    src = base | (lane_arg & (width - 1));
  }
  // A lane outside the mask never deposits a value in this phase, so reading it would yield the
  // initial zero.
  if (!(mask >> src & 1u))
    fail_fmt("%s at %s: lane %d reads lane %d, which is not in the mask 0x%08x", name,
             site(file, line).c_str(), lane, src, mask);

  WarpState& w = b.warps[static_cast<std::size_t>(t.warp())];
  WarpPhase& p = join(w.shuffle_open, w, t, name, mask, file, line);
  // The first lane fixes the operation for the phase. The lane argument is not compared, since
  // each lane may choose its own source.
  if (p.arrived == 0) {
    p.kind = kind;
    p.width = width;
    p.size = size;
  } else if (p.kind != kind || p.width != width || p.size != size) {
    fail_fmt("%s at %s (width %d, %d-byte value): lanes of warp %d executed different shuffles; "
             "lane %d is at %s (%s, width %d, %d-byte value)",
             name, site(file, line).c_str(), width, size, t.warp(), p.first_lane,
             site(p.file, p.line).c_str(), shuffle_name(p.kind), p.width, p.size);
  }
  const std::uint64_t id = p.id;
  void* const sync = p.sync;
  hb_release(sync);
  // Only deposits the value and the chosen source; the source lane may not have arrived yet, so
  // the exchange waits for the last arrival.
  p.value[lane] = bits;
  p.source[lane] = src;
  p.arrived |= 1u << lane;
  ++b.epoch;
  if (p.arrived == p.mask) {
    for (int l = 0; l < kWarpSize; ++l)
      if (p.mask >> l & 1u) {
        // Results move into the warp state because the phase holding the values is erased next.
        // Each stays there until its lane takes part in another shuffle.
        w.result[l] = p.value[p.source[l]];
        w.released[l] = id;
      }
    erase_phase(w.shuffle_open, id);
    hb_acquire(sync);
    return w.result[lane];
  }
  wait_until_described([&w, lane, id] { return w.released[lane] == id; },
                       [&](std::string& out) {
                         char what[64];
                         std::snprintf(what, sizeof what, "(mask 0x%08x) at ", mask);
                         out += name;
                         out += what + site(file, line);
                       });
  hb_acquire(sync);
  return w.result[lane];
}

// What each thread of the block printed last, so that a trap's diagnostic
// can say why the thread trapped (a device assertion prints its condition
// first).
struct LastPrinted {
  std::vector<std::string> line;  // by linear thread index
};

[[noreturn]] void trap_at(const char* file, int line) {
  std::string what = "__trap() at " + site(file, line);
  // The lookup creates nothing, so a trap in a block that never printed reports just its call
  // site.
  if (const LastPrinted* printed = block_local_if_present<LastPrinted>()) {
    const std::size_t tid = static_cast<std::size_t>(current_thread().tid);
    if (tid < printed->line.size() && !printed->line[tid].empty())
      what += ", after printing: " + printed->line[tid];
  }
  fail(what);
}

}  // namespace detail

int device_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first pass only measures the text and uses up its argument list, so the second pass needs
  // its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The extra byte is the terminator, which lands on the string's own. If formatting fails, n is
  // negative, the text stays empty and n is returned.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, ap2);
  va_end(ap2);
  if (detail::in_kernel()) {
    auto& printed = detail::block_local<detail::LastPrinted>().line;
    // Sized for every thread on each call; after the first this changes nothing and keeps the
    // lines already stored.
    printed.resize(static_cast<std::size_t>(detail::block_threads()));
    std::string& last = printed[static_cast<std::size_t>(detail::current_thread().tid)];
    // Keeps the last line without its trailing newlines: "a\nb\n" is remembered as "b", and text
    // made only of newlines as empty.
    last = text;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    if (const std::size_t nl = last.rfind('\n'); nl != std::string::npos) last.erase(0, nl + 1);
  }
  // One lock for the whole process keeps messages from blocks on different host threads from
  // mixing.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return n;
}

}  // namespace emudev
