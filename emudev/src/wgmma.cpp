#include "emudev/wgmma.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "accuracy.h"
#include "block.h"
#include "commit_groups.h"
#include "emudev/async_copy.h"
#include "emudev/detail/context.h"
#include "emudev/shared_memory.h"
#include "mma_reads.h"
#include "proxy_fence.h"

namespace emudev {

FragmentCoord mma_accumulator_coord(int t, int i) {
  const int w = t / 32, l = t % 32;
  return {16 * w + l / 4 + 8 * ((i >> 1) & 1), 8 * (i >> 2) + 2 * (l % 4) + (i & 1)};
}

FragmentCoord mma_register_operand_coord(int t, int j, int e) {
  const int w = t / 32, l = t % 32;
  return {16 * w + l / 4 + 8 * (j & 1), 2 * (l % 4) + e + 8 * (j >> 1)};
}

namespace {

constexpr int kWarpgroup = 128;
constexpr int kM = 64;
constexpr int kK = 16;

// Bits of the descriptor that carry no field on this architecture. A set bit
// means the descriptor was assembled wrongly (e.g. a start address advanced
// past the 14-bit field), so it is reported rather than ignored.
constexpr std::uint64_t kReservedBits = (std::uint64_t{3} << 14) | (std::uint64_t{3} << 30) |
                                        (std::uint64_t{7} << 46) | (std::uint64_t{0x3ff} << 52);

[[noreturn]] void fail_desc(std::uint64_t desc, const char* what) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "wgmma: matrix descriptor 0x%016llx: %s", static_cast<unsigned long long>(desc),
                what);
  detail::fail(buf);
}

// Chunks per swizzle row: 8 (128 B), 4 (64 B), 2 (32 B) or 1 (no swizzle,
// 8x16-byte core matrices).
int swizzle_width(std::uint32_t swizzle) {
  switch (swizzle) {
    case 1: return 8;
    case 2: return 4;
    case 3: return 2;
    default: return 1;
  }
}

// Shared address of element (mn, k) for a decoded descriptor, from the
// canonical layouts of 16-bit operands (8 elements per 16-byte chunk), W the
// number of chunks per swizzle row:
//   K-major:  row mn at (mn % 8)*16W + (mn / 8)*SBO; element k at
//             (k % 8)*2 + (k / 8)*(W == 1 ? LBO : 16)
//   MN-major: mn at (mn % 8W)*2 + (mn / 8W)*(W == 1 ? SBO : LBO); k at
//             (k % 8)*16W + (k / 8)*(W == 1 ? LBO : SBO)
// then the swizzle, which XORs the chunk bits 4.. with the bits 7.. of the
// address: 3 bits for 128 B, 2 for 64 B, 1 for 32 B.
std::uint32_t element_address(const MmaDescriptor& d, MmaMajor major, int mn, int k) {
  const std::uint32_t w = static_cast<std::uint32_t>(swizzle_width(d.swizzle));
  const std::uint32_t umn = static_cast<std::uint32_t>(mn), uk = static_cast<std::uint32_t>(k);
  std::uint32_t off;
  if (major == MmaMajor::K) {
    off = (umn % 8) * 16 * w + (umn / 8) * d.sbo + (uk % 8) * 2 + (uk / 8) * (w == 1 ? d.lbo : 16);
  } else {
    off = (umn % (8 * w)) * 2 + (umn / (8 * w)) * (w == 1 ? d.sbo : d.lbo) + (uk % 8) * 16 * w +
          (uk / 8) * (w == 1 ? d.lbo : d.sbo);
  }
  const std::uint32_t a = d.start + off;
  const std::uint32_t mask = w - 1;  // 7, 3, 1 or 0 chunk bits
  return a ^ (((a >> 7) & mask) << 4);
}

MmaDescriptor checked_decode(std::uint64_t desc) {
  if (desc & kReservedBits) fail_desc(desc, "reserved bits are set");
  const MmaDescriptor d = decode_mma_descriptor(desc);
  if (d.base_offset != 0)
    fail_desc(desc, "non-zero base offset (swizzle patterns must start on their boundary)");
  return d;
}

double bf16_value(std::uint16_t bits) {
  const std::uint32_t u = std::uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

double f16_value(std::uint16_t bits) {
  const int exp = (bits >> 10) & 0x1f;
  const int man = bits & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(man, -24);
  } else if (exp == 31) {
    v = man ? NAN : INFINITY;
  } else {
    v = std::ldexp(man + 1024, exp - 25);
  }
  return (bits & 0x8000) ? -v : v;
}

double element_value(MmaElem elem, std::uint16_t bits) {
  return elem == MmaElem::bf16 ? bf16_value(bits) : f16_value(bits);
}

const char* elem_name(MmaElem e) { return e == MmaElem::bf16 ? "bf16" : "f16"; }
const char* major_name(MmaMajor m) { return m == MmaMajor::K ? "K-major" : "MN-major"; }

// One warpgroup instruction: the i-th MMA of every thread of the warpgroup.
struct Instr {
  int n = 0;  // 64 (SS) or 256 (RS)
  bool rs = false;
  MmaElem elem{};
  std::uint64_t desc_a = 0, desc_b = 0;
  MmaMajor a_major{}, b_major{};
  bool scale_d = false;
  int creator = 0;  // thread that issued it first, for reports
  int issued = 0;
  int committed = 0;
  int consumed = 0;
  std::array<const std::uint32_t*, kWarpgroup> a_regs{};
  bool computed = false;
  bool hardware_model = false;  // product and accumulation in the hardware-accuracy model
  std::vector<double> product;  // 64 x n, row-major: A*B without D
  void* sync = nullptr;  // race check: the operand reads happen before every covering wait
  std::vector<std::uint32_t> reads;  // shared addresses of the 16-byte chunks it reads, sorted (on demand)
  bool reads_known = false;
};

struct Issued {
  long index;
  float* d;
};

struct ThreadMma {
  bool fenced = false;
  long next = 0;  // index of this thread's next MMA in its warpgroup's stream
  detail::CommitGroups<Issued> pending;
};

struct Warpgroup {
  long base = 0;  // stream index of instrs.front()
  std::deque<std::unique_ptr<Instr>> instrs;
};

struct MmaBlockState {
  std::vector<ThreadMma> threads;
  std::vector<Warpgroup> warpgroups;
};

MmaBlockState& block_state() {
  auto& s = detail::block_local<MmaBlockState>();
  if (s.threads.empty()) {
    const int n = detail::block_threads();
    s.threads.resize(static_cast<std::size_t>(n));
    s.warpgroups = std::vector<Warpgroup>(static_cast<std::size_t>((n + kWarpgroup - 1) / kWarpgroup));
  }
  return s;
}

[[noreturn]] void fail_mismatch(const Instr& in, long index, const char* field, const std::string& mine,
                                const std::string& theirs) {
  const auto& t = detail::current_thread();
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "wgmma: MMA #%ld of warpgroup %d: thread %d issued it with %s %s, thread %d with %s; "
                "every thread of the warpgroup must issue the same instruction",
                index, t.warpgroup(), t.tid, field, mine.c_str(), in.creator, theirs.c_str());
  detail::fail(buf);
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

void check_same(const Instr& in, const Instr& mine, long index) {
  if (in.n != mine.n || in.rs != mine.rs)
    fail_mismatch(in, index, "shape", mine.rs ? "m64n256k16 (A in registers)" : "m64n64k16 (A in shared memory)",
                  in.rs ? "m64n256k16 (A in registers)" : "m64n64k16 (A in shared memory)");
  if (in.elem != mine.elem) fail_mismatch(in, index, "element type", elem_name(mine.elem), elem_name(in.elem));
  if (in.desc_a != mine.desc_a) fail_mismatch(in, index, "descriptor A", hex(mine.desc_a), hex(in.desc_a));
  if (in.desc_b != mine.desc_b) fail_mismatch(in, index, "descriptor B", hex(mine.desc_b), hex(in.desc_b));
  if (in.a_major != mine.a_major)
    fail_mismatch(in, index, "A layout", major_name(mine.a_major), major_name(in.a_major));
  if (in.b_major != mine.b_major)
    fail_mismatch(in, index, "B layout", major_name(mine.b_major), major_name(in.b_major));
  if (in.scale_d != mine.scale_d)
    fail_mismatch(in, index, "scale-d", mine.scale_d ? "true" : "false", in.scale_d ? "true" : "false");
}

void issue(const Instr& mine, const std::uint32_t* a_regs, float* d) {
  auto& t = detail::current_thread();
  auto& s = block_state();
  const int wg = t.warpgroup();
  if (detail::block_threads() < kWarpgroup * (wg + 1))
    detail::fail("wgmma: the block has no complete warpgroup " + std::to_string(wg) +
                 "; warpgroup MMAs need all 128 threads");
  ThreadMma& th = s.threads[static_cast<std::size_t>(t.tid)];
  if (!th.fenced)
    detail::fail("wgmma: thread " + std::to_string(t.tid) +
                 " issued a warpgroup MMA without a wgmma_fence since its last wgmma_wait_group "
                 "(or since the kernel started)");
  Warpgroup& g = s.warpgroups[static_cast<std::size_t>(wg)];
  const long index = th.next++;
  if (index < g.base) detail::fail("wgmma: internal error: instruction stream underflow");
  if (static_cast<std::size_t>(index - g.base) == g.instrs.size()) {
    auto in = std::make_unique<Instr>(mine);
    in->creator = t.tid;
    in->sync = detail::sync_address();
    g.instrs.push_back(std::move(in));
  }
  Instr& in = *g.instrs[static_cast<std::size_t>(index - g.base)];
  check_same(in, mine, index);
  ++in.issued;
  in.a_regs[static_cast<std::size_t>(t.tid % kWarpgroup)] = a_regs;
  th.pending.issue(Issued{index, d});
  detail::notify_progress();
}

// Calls f(mn0, k0, address) for every 16-byte chunk of an operand of
// rows x 16 elements. K-major: a chunk holds k = 8c .. 8c+7 of one row;
// MN-major: rows 8c .. 8c+7 of one k.
template <class F>
void for_each_operand_chunk(const MmaDescriptor& d, MmaMajor major, int rows, F&& f) {
  const int outer = major == MmaMajor::K ? rows : kK;
  const int chunks = major == MmaMajor::K ? kK / 8 : rows / 8;
  for (int o = 0; o < outer; ++o) {
    for (int c = 0; c < chunks; ++c) {
      const int mn0 = major == MmaMajor::K ? o : 8 * c;
      const int k0 = major == MmaMajor::K ? 8 * c : o;
      f(mn0, k0, element_address(d, major, mn0, k0));
    }
  }
}

// Reads a 16-bit operand of rows x 16 elements (rows = M for A, N for B) in
// 16-byte chunks. out[mn * 16 + k].
void load_operand(std::uint64_t desc, MmaMajor major, int rows, MmaElem elem, const char* which,
                  std::vector<double>& out) {
  const MmaDescriptor d = checked_decode(desc);
  const std::byte* base = detail::shared_window_base();
  const std::size_t size = detail::shared_window_size();
  // The window's first bytes are the system's reservation: no operand there.
  const std::uint32_t first = shared_address(dynamic_shared_memory());
  out.assign(static_cast<std::size_t>(rows) * kK, 0.0);
  for_each_operand_chunk(d, major, rows, [&](int mn0, int k0, std::uint32_t addr) {
    if (addr < first || static_cast<std::size_t>(addr) + 16 > size) {
      char buf[260];
      std::snprintf(buf, sizeof buf,
                    "wgmma: operand %s (descriptor 0x%016llx) reads shared address %u, outside the "
                    "block's shared memory (addresses %u to %zu)",
                    which, static_cast<unsigned long long>(desc), addr, first, size);
      detail::fail(buf);
    }
    const std::string unpublished = detail::unpublished_operand_bytes(addr);
    if (!unpublished.empty())
      detail::fail(std::string("wgmma: operand ") + which + " is not visible to the MMA unit: " + unpublished);
    std::uint16_t v[8];
    std::memcpy(v, base + addr, sizeof v);
    // Race check: the thread whose wait completes the MMA reads its operands.
    detail::annotate_read(base + addr, sizeof v);
    for (int e = 0; e < 8; ++e) {
      const int mn = major == MmaMajor::K ? mn0 : mn0 + e;
      const int k = major == MmaMajor::K ? k0 + e : k0;
      out[static_cast<std::size_t>(mn) * kK + static_cast<std::size_t>(k)] = element_value(elem, v[e]);
    }
  });
}

// The shared addresses of the 16-byte chunks an MMA reads, sorted.
const std::vector<std::uint32_t>& operand_reads(Instr& in) {
  if (!in.reads_known) {
    const auto add = [&](std::uint64_t desc, MmaMajor major, int rows) {
      for_each_operand_chunk(checked_decode(desc), major, rows,
                             [&](int, int, std::uint32_t addr) { in.reads.push_back(addr); });
    };
    if (!in.rs) add(in.desc_a, in.a_major, kM);
    add(in.desc_b, in.b_major, in.n);
    std::sort(in.reads.begin(), in.reads.end());
    in.reads_known = true;
  }
  return in.reads;
}

// ---- hardware-accuracy model ------------------------------------------------
//
// NVIDIA does not document how the MMA unit adds its products. The model:
// the 16 products (exact: 16-bit times 16-bit fits a float32 significand)
// are added as a pairwise tree, k with k + 8, then with k + 4, k + 2, k + 1,
// every addition in float32 rounded toward zero, and the tree's sum is
// added to the accumulator the same way. That differs from the exact mode
// in order and in rounding, and keeps every addition within one float32
// ulp of its result.

float add_toward_zero(float x, float y) {
  const double exact = static_cast<double>(x) + static_cast<double>(y);
  float r = static_cast<float>(exact);
  if (std::isfinite(r) && std::fabs(static_cast<double>(r)) > std::fabs(exact)) r = std::nextafter(r, 0.0f);
  return r;
}

double pairwise_sum_toward_zero(const double* a, const double* b) {
  float level[kK];
  for (int k = 0; k < kK; ++k) level[k] = static_cast<float>(a[k] * b[k]);
  for (int width = kK / 2; width >= 1; width /= 2) {
    for (int k = 0; k < width; ++k) level[k] = add_toward_zero(level[k], level[k + width]);
  }
  return level[0];
}

void compute(Instr& in) {
  std::vector<double> a, b;
  if (in.rs) {
    a.assign(static_cast<std::size_t>(kM) * kK, 0.0);
    for (int t = 0; t < kWarpgroup; ++t) {
      const std::uint32_t* regs = in.a_regs[static_cast<std::size_t>(t)];
      for (int j = 0; j < 4; ++j) {
        for (int e = 0; e < 2; ++e) {
          const auto [row, col] = mma_register_operand_coord(t, j, e);
          const auto bits = static_cast<std::uint16_t>(regs[j] >> (16 * e));
          a[static_cast<std::size_t>(row) * kK + static_cast<std::size_t>(col)] = element_value(in.elem, bits);
        }
      }
    }
  } else {
    load_operand(in.desc_a, in.a_major, kM, in.elem, "A", a);
  }
  load_operand(in.desc_b, in.b_major, in.n, in.elem, "B", b);
  in.product.assign(static_cast<std::size_t>(kM) * static_cast<std::size_t>(in.n), 0.0);
  in.hardware_model = detail::hardware_accuracy();
  for (int m = 0; m < kM; ++m) {
    const double* ar = &a[static_cast<std::size_t>(m) * kK];
    for (int n = 0; n < in.n; ++n) {
      const double* br = &b[static_cast<std::size_t>(n) * kK];
      double sum = 0.0;
      if (in.hardware_model) {
        sum = pairwise_sum_toward_zero(ar, br);
      } else {
        for (int k = 0; k < kK; ++k) sum += ar[k] * br[k];
      }
      in.product[static_cast<std::size_t>(m) * static_cast<std::size_t>(in.n) + static_cast<std::size_t>(n)] = sum;
    }
  }
  in.computed = true;
}

// Writes instruction `in` into the accumulators d of warpgroup thread t.
void apply(const Instr& in, int t, float* d) {
  for (int i = 0; i < in.n / 2; ++i) {
    const auto [row, col] = mma_accumulator_coord(t, i);
    const double p = in.product[static_cast<std::size_t>(row) * static_cast<std::size_t>(in.n) +
                                static_cast<std::size_t>(col)];
    if (in.hardware_model) {
      d[i] = in.scale_d ? add_toward_zero(d[i], static_cast<float>(p)) : static_cast<float>(p);
    } else {
      d[i] = static_cast<float>(in.scale_d ? static_cast<double>(d[i]) + p : p);
    }
  }
}

}  // namespace

namespace detail {

std::string mma_in_flight_reading(std::uint32_t addr, std::size_t bytes) {
  auto* s = block_local_if_present<MmaBlockState>();
  if (!s) return {};
  auto& t = current_thread();
  ThreadMma& th = s->threads[static_cast<std::size_t>(t.tid)];
  Warpgroup& g = s->warpgroups[static_cast<std::size_t>(t.warpgroup())];
  const auto reads_range = [&](const Issued& is) {
    const auto& reads = operand_reads(*g.instrs[static_cast<std::size_t>(is.index - g.base)]);
    // A chunk starting in (addr - 16, addr + bytes) overlaps the range.
    const std::uint32_t low = addr >= 15 ? addr - 15 : 0;
    const auto it = std::lower_bound(reads.begin(), reads.end(), low);
    return it != reads.end() && *it < addr + bytes;
  };
  const auto report = [&](const Issued& is, const char* state) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "warpgroup MMA #%ld of warpgroup %d, %s", is.index, t.warpgroup(), state);
    return std::string(buf);
  };
  for (const Issued& is : th.pending.open)
    if (reads_range(is)) return report(is, "issued and not yet committed");
  for (const auto& group : th.pending.groups)
    for (const Issued& is : group)
      if (reads_range(is)) return report(is, "committed and not yet covered by a wgmma_wait_group of this thread");
  return {};
}

void wgmma_thread_exit() {
  auto* s = block_local_if_present<MmaBlockState>();
  if (!s) return;
  s->threads[static_cast<std::size_t>(current_thread().tid)].pending.fail_if_unwaited(
      "wgmma", "warpgroup MMAs", "an MMA must be covered by a wgmma_wait_group of its thread");
}

}  // namespace detail

MmaDescriptor decode_mma_descriptor(std::uint64_t desc) {
  MmaDescriptor d;
  d.start = static_cast<std::uint32_t>(desc & 0x3fff) << 4;
  d.lbo = static_cast<std::uint32_t>((desc >> 16) & 0x3fff) << 4;
  d.sbo = static_cast<std::uint32_t>((desc >> 32) & 0x3fff) << 4;
  d.base_offset = static_cast<std::uint32_t>((desc >> 49) & 7);
  d.swizzle = static_cast<std::uint32_t>((desc >> 62) & 3);
  return d;
}

std::uint32_t mma_operand_address(std::uint64_t desc, MmaMajor major, int mn, int k) {
  return element_address(checked_decode(desc), major, mn, k);
}

void wgmma_fence() {
  auto& s = block_state();
  s.threads[static_cast<std::size_t>(detail::current_thread().tid)].fenced = true;
}

void wgmma_commit_group() {
  auto& s = block_state();
  auto& t = detail::current_thread();
  ThreadMma& th = s.threads[static_cast<std::size_t>(t.tid)];
  if (!th.pending.open.empty()) {
    Warpgroup& g = s.warpgroups[static_cast<std::size_t>(t.warpgroup())];
    for (const Issued& is : th.pending.open) ++g.instrs[static_cast<std::size_t>(is.index - g.base)]->committed;
    detail::notify_progress();
  }
  th.pending.commit();
}

void wgmma_wait_group(int n) {
  if (n < 0) detail::fail("wgmma_wait_group: negative group count");
  auto& s = block_state();
  auto& t = detail::current_thread();
  const int tid = t.tid;
  ThreadMma& th = s.threads[static_cast<std::size_t>(tid)];
  Warpgroup& g = s.warpgroups[static_cast<std::size_t>(t.warpgroup())];
  th.pending.retire_to(n, [&](const Issued& is) {
    Instr* in = g.instrs[static_cast<std::size_t>(is.index - g.base)].get();
    detail::wait_until([in] { return in->committed == kWarpgroup; },
                       "wgmma_wait_group: an awaited warpgroup MMA has not been issued and committed by all "
                       "128 threads of the warpgroup");
    if (!in->computed) {
      compute(*in);
      detail::hb_release(in->sync);
    }
    detail::hb_acquire(in->sync);
    apply(*in, tid % kWarpgroup, is.d);
    ++in->consumed;
  });
  // Instructions every thread of the warpgroup has applied are done with.
  while (!g.instrs.empty() && g.instrs.front()->consumed == kWarpgroup) {
    g.instrs.pop_front();
    ++g.base;
  }
  th.fenced = false;
}

void wgmma_m64n64k16_ss(MmaElem elem, std::uint64_t desc_a, std::uint64_t desc_b, float* d, bool scale_d,
                        MmaMajor a_major, MmaMajor b_major) {
  Instr mine;
  mine.n = 64;
  mine.rs = false;
  mine.elem = elem;
  mine.desc_a = desc_a;
  mine.desc_b = desc_b;
  mine.a_major = a_major;
  mine.b_major = b_major;
  mine.scale_d = scale_d;
  issue(mine, nullptr, d);
}

void wgmma_m64n256k16_rs(MmaElem elem, const std::uint32_t* a, std::uint64_t desc_b, float* d, bool scale_d,
                         MmaMajor b_major) {
  Instr mine;
  mine.n = 256;
  mine.rs = true;
  mine.elem = elem;
  mine.desc_b = desc_b;
  mine.a_major = MmaMajor::K;
  mine.b_major = b_major;
  mine.scale_d = scale_d;
  issue(mine, a, d);
}

}  // namespace emudev
