// The attention and combine kernels of a packed query (a query length per
// sequence) on the emulated device, against the fixed-length kernels.
//
// Without the causal mask a row's result does not depend on how many
// positions its sequence has: the packed kernels, given the first len[b]
// positions of every sequence of a fixed-length problem (0 included), must
// write exactly the fixed-length kernels' rows for them, bit for bit, under
// the same schedule (split sequences included), and nothing else: every
// element of the packed outputs past the rows, and of the padding between
// them, keeps its sentinel. The causal mask per sequence is checked against
// the float64 reference by the Python tables (tests/test_decode_varlen.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/mla_params_packed.h"
// After the kernel headers: in the emulated build they end with the device
// built-ins.
#include "attention_problem.h"

namespace {

using namespace attention_test;

struct VarlenParam {
  const char* name;
  AttnCase c;             // the fixed-length problem, not causal
  std::vector<int> lens;  // query positions of every sequence, at most c.seqlen
  emudev::Schedule schedule = {};
};

void PrintTo(const VarlenParam& p, std::ostream* os) { *os << p.name << emudev::schedule_suffix(p.schedule); }

std::string param_name(const testing::TestParamInfo<VarlenParam>& info) {
  return std::string(info.param.name) + emudev::schedule_suffix(info.param.schedule);
}

class AttentionVarlenKernel : public ScheduledKernelTest<VarlenParam> {};

TEST_P(AttentionVarlenKernel, RowsEqualTheFixedLengthKernels) {
  using T = cutlass::bfloat16_t;
  const VarlenParam& param = GetParam();
  const AttnCase& c = param.c;
  Problem<T> p = make_problem<T>(c, 4242u + unsigned(c.seqlens_k.size()));
  run_mha_fwd_splitkv_mla<T, 576>(p.params, nullptr);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();

  const int ng = c.ngroups, h_k = p.h_k;
  std::vector<int> cu(1, 0);
  for (int n : param.lens) cu.push_back(cu.back() + n);
  const int total_q = cu.back(), total_rows = total_q * ng;
  // Packed query: the first len[b] * ngroups folded rows of every sequence.
  const size_t row_elems = size_t(h_k) * kD;
  std::vector<T> q(size_t(total_rows) * row_elems + 1);
  for (int b = 0; b < p.batch; ++b) {
    std::memcpy(&q[size_t(cu[b]) * ng * row_elems], &p.q[size_t(b) * p.s_f * row_elems],
                sizeof(T) * size_t(param.lens[b]) * ng * row_elems);
  }
  // Packed results, padded like the fixed ones, each with a guard tail.
  const int64_t o_head_stride = kDv + kColPad, o_row_stride = h_k * o_head_stride;
  std::vector<T> out(size_t(total_rows + kRowPad) * o_row_stride, T(kSentinel));
  std::vector<float> lse(size_t(h_k) * total_rows + kRowPad, kSentinel);
  std::vector<float> lse_accum(p.lse_accum.size(), kSentinel), out_accum(p.out_accum.size(), kSentinel);

  Packed_query_params<Flash_fwd_mla_params> packed{p.params, cu.data(), total_q, c.seqlen};
  Flash_fwd_mla_params& r = packed.record;
  r.q_ptr = q.data();
  r.q_batch_stride = 0;
  r.q_row_stride = int64_t(row_elems);
  r.q_head_stride = kD;
  r.o_ptr = out.data();
  r.o_batch_stride = 0;
  r.o_row_stride = o_row_stride;
  r.o_head_stride = o_head_stride;
  r.softmax_lse_ptr = lse.data();
  r.softmax_lse_accum_ptr = lse_accum.data();
  r.o_accum_ptr = out_accum.data();
  run_mha_fwd_splitkv_mla_varlen<T>(packed, nullptr);
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();

  std::vector<char> written(out.size(), 0), lse_written(lse.size(), 0);
  for (int b = 0; b < p.batch; ++b) {
    for (int row = 0; row < param.lens[b] * ng; ++row) {
      const int packed_row = cu[b] * ng + row;
      for (int h = 0; h < h_k; ++h) {
        const size_t lse_at = size_t(h) * total_rows + packed_row;
        ASSERT_EQ(std::memcmp(&lse[lse_at], &p.lse[(size_t(b) * h_k + h) * p.s_f + row], sizeof(float)), 0)
            << "lse of sequence " << b << " row " << row << " head " << h;
        lse_written[lse_at] = 1;
        const size_t at = size_t(packed_row) * o_row_stride + size_t(h) * o_head_stride;
        const size_t fixed_at =
            size_t(b) * p.o_batch_stride + size_t(row) * p.o_row_stride + size_t(h) * p.o_head_stride;
        ASSERT_EQ(std::memcmp(&out[at], &p.out[fixed_at], sizeof(T) * kDv), 0)
            << "out of sequence " << b << " row " << row << " head " << h;
        std::fill(written.begin() + ptrdiff_t(at), written.begin() + ptrdiff_t(at + kDv), 1);
      }
    }
  }
  const uint16_t sentinel = T(kSentinel).raw();
  for (size_t i = 0; i < out.size(); ++i) {
    if (!written[i]) ASSERT_EQ(out[i].raw(), sentinel) << "out element " << i << " written";
  }
  for (size_t i = 0; i < lse.size(); ++i) {
    if (!lse_written[i]) ASSERT_EQ(std::memcmp(&lse[i], &kSentinel, sizeof(float)), 0) << "lse " << i << " written";
  }
}

constexpr emudev::Schedule kReverse{emudev::ThreadOrder::Reverse};
constexpr emudev::Schedule kGreedy1{emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1};

std::vector<VarlenParam> all_params() {
  const AttnCase mixed{"mixed", {200, 70, 1, 130, 900}, 8, 16, 1, 4, false, 0.35f};
  const AttnCase two_heads{"two_heads", {66, 3000, 5}, 6, 16, 2, 3, false, 0.35f};
  std::vector<VarlenParam> out = {
      // 1, 3, 8 and 0 positions, one more than the keys; split sequences.
      {"mixed_lengths", mixed, {1, 3, 8, 0, 8}},
      // Six positions of 16 rows span two row tiles; a long split sequence.
      {"two_key_heads_two_tiles", two_heads, {6, 2, 0}},
  };
  out.push_back({"mixed_lengths", mixed, {1, 3, 8, 0, 8}, kReverse});
  out.push_back({"mixed_lengths", mixed, {1, 3, 8, 0, 8}, kGreedy1});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionVarlenKernel, testing::ValuesIn(all_params()), param_name);

}  // namespace
