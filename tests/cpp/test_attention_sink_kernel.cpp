// The sink pass on the emulated device: final rows and log-sum-exps of a
// decoding step in padded strides, rescaled on the device and compared with
// a float64 softmax that has the sink as one more term with a zero value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>

#include "vandrel/attention_sink.h"
#include "emudev/runtime.h"
#include "scheduled_test.h"

namespace {

constexpr int kDv = 512;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kOutSentinel = -7.5f;

struct SinkCase {
  const char* name;
  int batch;
  int num_heads_k;
  int seqlen_q;  // folded rows
  int ngroups;   // divides seqlen_q
  bool bf16;
  emudev::Schedule schedule = {};
};

// Every stride padded: a write outside a row lands in a gap and shows.
template <typename T>
struct Problem {
  int64_t o_batch_stride, o_row_stride, o_head_stride;
  std::vector<T> out;
  std::vector<float> lse, sink;
  std::vector<float> out_before, lse_before;
  Attention_sink_params params{};
};

template <typename T>
Problem<T> make_problem(const SinkCase& c) {
  Problem<T> p;
  p.o_head_stride = kDv + 8;
  p.o_row_stride = int64_t(c.num_heads_k) * p.o_head_stride + 16;
  p.o_batch_stride = int64_t(c.seqlen_q) * p.o_row_stride + 24;
  p.out.assign(size_t(c.batch) * p.o_batch_stride, T(kOutSentinel));
  const int rows = c.batch * c.num_heads_k * c.seqlen_q;
  std::mt19937 gen(17u + unsigned(rows));
  std::uniform_real_distribution<float> value(-2.0f, 2.0f), mass(-12.0f, 12.0f);
  // Sinks of +10, -10 and 0 and a few others by query head.
  const int heads = c.num_heads_k * c.ngroups;
  const float sinks[] = {10.0f, -10.0f, 0.0f, 3.5f, -1.25f};
  for (int h = 0; h < heads; ++h) p.sink.push_back(sinks[h % 5]);
  for (int r = 0; r < rows; ++r) {
    // Every seventh row saw no key: lse +inf, zero output.
    const bool empty = r % 7 == 3;
    p.lse.push_back(empty ? kInf : mass(gen));
  }
  for (int b = 0; b < c.batch; ++b) {
    for (int k = 0; k < c.num_heads_k; ++k) {
      for (int r = 0; r < c.seqlen_q; ++r) {
        const bool empty = std::isinf(p.lse[(b * c.num_heads_k + k) * c.seqlen_q + r]);
        for (int x = 0; x < kDv; ++x) {
          p.out[b * p.o_batch_stride + r * p.o_row_stride + k * p.o_head_stride + x] = T(empty ? 0.0f : value(gen));
        }
      }
    }
  }
  for (const T& v : p.out) p.out_before.push_back(float(v));
  p.lse_before = p.lse;
  p.params.o_ptr = p.out.data();
  p.params.softmax_lse_ptr = p.lse.data();
  p.params.attn_sink_ptr = p.sink.data();
  p.params.o_batch_stride = p.o_batch_stride;
  p.params.o_row_stride = p.o_row_stride;
  p.params.o_head_stride = p.o_head_stride;
  p.params.batch_size = c.batch;
  p.params.num_heads_k = c.num_heads_k;
  p.params.seqlen_q = c.seqlen_q;
  p.params.ngroups = c.ngroups;
  return p;
}

// Row (b, k, r) is query head k * ngroups + r % ngroups. Its keys weigh
// exp(lse) in all; with the sink's exp(sink) the softmax's new total is
// exp(lse) + exp(sink), and the old output's weight exp(lse - lse').
template <typename T>
void check_against_reference(const SinkCase& c, const Problem<T>& p, double unit, double spacing) {
  std::vector<bool> inside(p.out.size(), false);
  for (int b = 0; b < c.batch; ++b) {
    for (int k = 0; k < c.num_heads_k; ++k) {
      for (int r = 0; r < c.seqlen_q; ++r) {
        const int row = (b * c.num_heads_k + k) * c.seqlen_q + r;
        const double sink = p.sink[k * c.ngroups + r % c.ngroups];
        const double lse = p.lse_before[row];
        const double new_lse = std::isinf(lse) ? sink : std::log(std::exp(lse) + std::exp(sink));
        const double weight = std::isinf(lse) ? 0.0 : std::exp(lse - new_lse);
        ASSERT_NEAR(p.lse[row], new_lse, 1e-5 * (1.0 + std::fabs(new_lse))) << "row " << row;
        for (int x = 0; x < kDv; ++x) {
          const size_t at = b * p.o_batch_stride + r * p.o_row_stride + k * p.o_head_stride + x;
          inside[at] = true;
          const double want = p.out_before[at] * weight;
          ASSERT_NEAR(float(p.out[at]), want, unit * std::fabs(want) + spacing) << "row " << row << " column " << x;
        }
      }
    }
  }
  for (size_t i = 0; i < p.out.size(); ++i) {
    if (!inside[i]) ASSERT_EQ(float(p.out[i]), kOutSentinel) << "gap element " << i << " written";
  }
}

class SinkKernel : public ScheduledKernelTest<SinkCase> {
 protected:
  template <typename T>
  void run(double unit, double spacing) {
    const SinkCase& c = GetParam();
    Problem<T> p = make_problem<T>(c);
    run_attention_sink<T>(p.params, nullptr);
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    check_against_reference(c, p, unit, spacing);
  }
};

TEST_P(SinkKernel, MatchesFloat64Softmax) {
  // One rounding of the rescaled value to the output type; the spacing of
  // its subnormals where the weight makes a value tiny.
  if (GetParam().bf16) {
    run<cutlass::bfloat16_t>(1.0 / 256, std::ldexp(1.0, -133));
  } else {
    run<cutlass::half_t>(1.0 / 2048, std::ldexp(1.0, -24));
  }
}

// Every thread reads the old lse before thread 0 overwrites it: with the
// threads racing ahead in either direction a missing barrier shows.
const SinkCase kCases[] = {
    {"one_row", 1, 1, 1, 1, true},
    {"folded_groups", 2, 1, 6, 3, true},
    {"two_key_heads", 2, 2, 4, 2, false},
    {"heads_128", 1, 1, 128, 128, true},
    {"racing_forward", 2, 2, 4, 2, true, {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy}},
    {"racing_reverse", 2, 2, 4, 2, true, {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::Greedy}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SinkKernel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

// A non-finite sink ends the pass in the device assertion.
TEST(SinkKernelRefusal, NonFiniteSinkIsTheAssertion) {
  for (const float bad : {std::nanf(""), kInf, -kInf}) {
    emudev::reset();
    const SinkCase c{"bad", 1, 1, 2, 2, true};
    Problem<cutlass::bfloat16_t> p = make_problem<cutlass::bfloat16_t>(c);
    p.sink[1] = bad;
    testing::internal::CaptureStdout();
    run_attention_sink<cutlass::bfloat16_t>(p.params, nullptr);
    EXPECT_NE(emudev::device_synchronize(), emudev::Success);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("\"attn_sink must be finite\""), std::string::npos) << printed;
  }
}

}  // namespace
