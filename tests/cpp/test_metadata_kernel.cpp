// The scheduling-metadata kernel on the emulated device: exact schedules for
// hand-worked batches, the invariants the attention and combine kernels rely
// on over many random batches (checked against a model of the walk written
// here), and the consistency report when there is no partition at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emudev/runtime.h"
#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params.h"
#include "vandrel/schedule_fingerprint.h"

namespace {

constexpr int kBlockN = 64;
constexpr int kOverhead = 5;
// Written into both outputs before every launch: any entry the kernel must
// not touch still holds it afterwards.
constexpr int kUntouched = 0x5A5A5A5A;

struct Row {
  int begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx;
  bool operator==(const Row& o) const {
    return begin_idx == o.begin_idx && begin_seqlen == o.begin_seqlen && end_idx == o.end_idx &&
           end_seqlen == o.end_seqlen && begin_n_split_idx == o.begin_n_split_idx;
  }
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.begin_idx << ", " << r.begin_seqlen << ", " << r.end_idx << ", " << r.end_seqlen << ", "
            << r.begin_n_split_idx << "}";
}

struct Schedule {
  std::vector<Row> rows;
  std::vector<int> num_splits;
};

// What the kernel wrote, plus the raw buffers for the untouched-entry checks.
struct Launch {
  Schedule schedule;
  std::vector<int> metadata;    // num_sm_parts x 8
  std::vector<int> num_splits;  // batch_size + 2: one guard entry past the end
  emudev::Status sync_status;
};

Launch run_kernel(const std::vector<int>& seqlens, int num_sm_parts) {
  Launch out;
  std::vector<int> lens = seqlens;
  out.metadata.assign(std::max(num_sm_parts, 0) * TileSchedulerMetaDataSize, kUntouched);
  out.num_splits.assign(seqlens.size() + 2, kUntouched);

  Mla_metadata_params params;
  params.seqlens_k_ptr = lens.data();
  params.tile_scheduler_metadata_ptr = out.metadata.data();
  params.num_splits_ptr = out.num_splits.data();
  params.batch_size = static_cast<int>(seqlens.size());
  params.block_n = kBlockN;
  params.overhead_blocks = kOverhead;
  params.num_sm_parts = num_sm_parts;
  get_mla_metadata_func(params, emudev::default_stream());
  out.sync_status = emudev::device_synchronize();

  for (int i = 0; i < num_sm_parts; ++i) {
    const int* r = &out.metadata[i * TileSchedulerMetaDataSize];
    out.schedule.rows.push_back({r[0], r[1], r[2], r[3], r[4]});
  }
  out.schedule.num_splits.assign(out.num_splits.begin(), out.num_splits.end() - 1);
  return out;
}

// The walk as a sequence of budgets: every partition may spend `payload`
// blocks, a piece costs its blocks plus the overhead, and a sequence is cut
// only if the piece left for this partition is at least one block.
Schedule model_schedule(const std::vector<int>& seqlens, int parts) {
  const int n = static_cast<int>(seqlens.size());
  std::vector<int> blocks(n);
  long long total = 0;
  for (int b = 0; b < n; ++b) {
    blocks[b] = (seqlens[b] + kBlockN - 1) / kBlockN;
    total += blocks[b] + kOverhead;
  }
  const long long payload = parts > 0 ? (total + parts - 1) / parts + kOverhead : 0;

  Schedule s;
  std::vector<int> pieces(n, 0);
  int seq = 0, done = 0;  // first unassigned block of sequence `seq`
  for (int p = 0; p < parts; ++p) {
    Row row{};
    row.begin_idx = seq;
    row.begin_seqlen = done * kBlockN;
    row.begin_n_split_idx = seq < n ? pieces[seq] : 0;
    long long budget = payload;
    for (; seq < n; ++seq, done = 0) {
      const long long cost = blocks[seq] - done + kOverhead;
      if (cost > budget) {
        if (budget > kOverhead) {
          done += static_cast<int>(budget - kOverhead);
          ++pieces[seq];
        }
        break;
      }
      budget -= cost;
      ++pieces[seq];
    }
    if (done > 0) {
      row.end_idx = seq;
      row.end_seqlen = done * kBlockN;
    } else {
      row.end_idx = seq - 1;
      row.end_seqlen = seq > 0 ? seqlens[seq - 1] : 0;
    }
    s.rows.push_back(row);
  }
  s.num_splits.push_back(0);
  for (int b = 0; b < n; ++b) s.num_splits.push_back(s.num_splits.back() + pieces[b]);
  return s;
}

// Properties of a schedule that hold whatever the walk looks like inside:
// every block of every sequence is given to exactly one partition, in order,
// no partition overspends, and the split slots fit the scratch buffers.
void expect_consistent(const std::vector<int>& seqlens, int parts, const Schedule& s) {
  const int n = static_cast<int>(seqlens.size());
  std::vector<long long> blocks(n);
  long long total = 0;
  for (int b = 0; b < n; ++b) {
    blocks[b] = (seqlens[b] + kBlockN - 1) / kBlockN;
    total += blocks[b] + kOverhead;
  }
  const long long payload = (total + parts - 1) / parts + kOverhead;

  ASSERT_EQ(s.num_splits.size(), size_t(n + 1));
  ASSERT_EQ(s.num_splits[0], 0);
  for (int b = 0; b < n; ++b) ASSERT_GE(s.num_splits[b + 1] - s.num_splits[b], 1) << "sequence " << b;
  ASSERT_LE(s.num_splits[n], n + parts - 1);

  std::vector<int> next_split(n, 0);
  int seq = 0, pos = 0;  // where the previous partition stopped
  for (int p = 0; p < parts; ++p) {
    const Row& r = s.rows[p];
    SCOPED_TRACE(::testing::Message() << "partition " << p << " row " << r);
    ASSERT_EQ(r.begin_idx, seq);
    ASSERT_EQ(r.begin_seqlen, pos);
    ASSERT_EQ(r.begin_seqlen % kBlockN, 0);
    if (seq == n) {  // batch used up: an empty row
      ASSERT_EQ(r.end_idx, n - 1);
      ASSERT_EQ(r.end_seqlen, n > 0 ? seqlens[n - 1] : 0);
      ASSERT_EQ(r.begin_n_split_idx, 0);
      continue;
    }
    ASSERT_EQ(r.begin_n_split_idx, next_split[seq]);
    ASSERT_GE(r.end_idx, r.begin_idx) << "a partition inside the batch takes work";
    long long cost = 0;
    for (int b = r.begin_idx; b <= r.end_idx; ++b) {
      const int from = b == r.begin_idx ? r.begin_seqlen : 0;
      const int to = b == r.end_idx ? r.end_seqlen : seqlens[b];
      const bool cut = to < seqlens[b];
      if (cut) {
        ASSERT_EQ(b, r.end_idx) << "only the last sequence of a partition is cut";
        ASSERT_EQ(to % kBlockN, 0);
        ASSERT_GT(to, from);
      } else {
        ASSERT_EQ(to, seqlens[b]);
      }
      cost += (to - from + kBlockN - 1) / kBlockN + kOverhead;
      ++next_split[b];
      if (!cut) {
        ASSERT_EQ(next_split[b], s.num_splits[b + 1] - s.num_splits[b]) << "pieces of sequence " << b;
      }
      seq = cut ? b : b + 1;
      pos = cut ? to : 0;
    }
    ASSERT_LE(cost, payload);
  }
  ASSERT_EQ(seq, n) << "every sequence is finished by the last partition";
}

// Fields 5-7 of every row: the batch size, the number of rows and the
// checksum of the key lengths of the sequences the row covers (0 for an
// empty row); and nothing written past num_splits[batch_size].
void expect_fingerprints(const Launch& l, const std::vector<int>& seqlens, int parts) {
  const int batch = static_cast<int>(seqlens.size());
  for (int p = 0; p < parts; ++p) {
    const int* r = &l.metadata[p * TileSchedulerMetaDataSize];
    uint32_t checksum = 0;
    for (int b = r[0]; b <= r[2] && b < batch; ++b) checksum += vandrel::seqlen_checksum_term(b, seqlens[b]);
    ASSERT_EQ(r[vandrel::kScheduleBatchSizeField], batch) << "row " << p;
    ASSERT_EQ(r[vandrel::kScheduleNumPartsField], parts) << "row " << p;
    ASSERT_EQ(uint32_t(r[vandrel::kScheduleSeqlensChecksumField]), checksum) << "row " << p;
  }
  ASSERT_EQ(l.num_splits[batch + 1], kUntouched) << "written past num_splits[batch_size]";
}

class MetadataKernel : public ::testing::Test {
 protected:
  void SetUp() override { emudev::reset(); }
  void TearDown() override { emudev::reset(); }
};

struct ExactCase {
  const char* name;
  std::vector<int> seqlens;
  int parts;
  std::vector<Row> rows;
  std::vector<int> num_splits;
};

std::ostream& operator<<(std::ostream& os, const ExactCase& c) { return os << c.name; }

class MetadataExact : public MetadataKernel, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(MetadataExact, Schedule) {
  const ExactCase& c = GetParam();
  const Launch l = run_kernel(c.seqlens, c.parts);
  ASSERT_EQ(l.sync_status, emudev::Status::Success);
  EXPECT_EQ(l.schedule.rows, c.rows);
  EXPECT_EQ(l.schedule.num_splits, c.num_splits);
  expect_fingerprints(l, c.seqlens, c.parts);
  EXPECT_EQ(model_schedule(c.seqlens, c.parts).rows, c.rows) << "the model disagrees with the worked case";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataExact,
    ::testing::Values(
        // Blocks {2, 5}, total 17. Payload 14: sequence 1 is cut after 2 blocks.
        ExactCase{"two_partitions", {100, 300}, 2, {{0, 0, 1, 128, 0}, {1, 128, 1, 300, 1}}, {0, 1, 3}},
        // Payload 11: after sequence 0 only 4 <= overhead is left, so
        // sequence 1 is not cut and partition 2 stays empty.
        ExactCase{"no_cut_within_overhead",
                  {100, 300},
                  3,
                  {{0, 0, 0, 100, 0}, {1, 0, 1, 300, 0}, {2, 0, 1, 300, 0}},
                  {0, 1, 2}},
        // Payload 11; sequence 1 needs exactly the 5 blocks left: finished, not cut.
        ExactCase{"tie_finishes", {1, 0}, 2, {{0, 0, 1, 0, 0}, {2, 0, 1, 0, 0}}, {0, 1, 2}},
        // 20 blocks over 4 partitions of payload 12: pieces of 7, 7 and 6 blocks.
        ExactCase{"one_sequence_many_splits",
                  {1280},
                  4,
                  {{0, 0, 0, 448, 0}, {0, 448, 0, 896, 1}, {0, 896, 0, 1280, 2}, {1, 0, 0, 1280, 0}},
                  {0, 3}},
        // Zero-length sequences cost the overhead and are never cut.
        ExactCase{"zero_lengths", {0, 0, 0}, 2, {{0, 0, 1, 0, 0}, {2, 0, 2, 0, 0}}, {0, 1, 2, 3}},
        // Nothing to schedule: every row is empty and has no sequence to end in.
        ExactCase{"empty_batch", {}, 3, {{0, 0, -1, 0, 0}, {0, 0, -1, 0, 0}, {0, 0, -1, 0, 0}}, {0}},
        ExactCase{"empty_batch_no_partition", {}, 0, {}, {0}}),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

struct RandomCase {
  int batch;
  int parts;
  int max_len;
  double zero_fraction;
};

std::vector<int> random_lengths(std::mt19937& rng, const RandomCase& c) {
  std::uniform_int_distribution<int> len(0, c.max_len);
  std::bernoulli_distribution zero(c.zero_fraction);
  std::vector<int> v(c.batch);
  for (int& x : v) x = zero(rng) ? 0 : len(rng);
  return v;
}

TEST_F(MetadataKernel, RandomBatchesMatchModelAndInvariants) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> batch(1, 4095), parts(1, 160), len_cap(0, 100000);
  std::vector<RandomCase> cases = {
      {4095, 1, 100000, 0.0},  // largest batch, a single partition
      {4095, 160, 100000, 0.1},
      {1, 160, 100000, 0.0},   // one sequence cut many times
      {1, 1, 0, 0.0},
      {160, 160, 64, 0.3},     // budgets close to the overhead
      {3, 160, 200, 0.0},      // far more partitions than work
  };
  for (int i = 0; i < 300; ++i) cases.push_back({batch(rng), parts(rng), len_cap(rng), i % 4 == 0 ? 0.5 : 0.0});

  for (const RandomCase& c : cases) {
    const std::vector<int> seqlens = random_lengths(rng, c);
    SCOPED_TRACE(::testing::Message() << "batch " << c.batch << " parts " << c.parts << " max_len " << c.max_len);
    const Launch l = run_kernel(seqlens, c.parts);
    ASSERT_EQ(l.sync_status, emudev::Status::Success);
    expect_fingerprints(l, seqlens, c.parts);
    expect_consistent(seqlens, c.parts, l.schedule);
    const Schedule want = model_schedule(seqlens, c.parts);
    ASSERT_EQ(l.schedule.rows, want.rows);
    ASSERT_EQ(l.schedule.num_splits, want.num_splits);
  }
}

// The printed path is the one the compiler saw; find the check's line in the
// source next to this test, else at the printed path itself.
int line_of(const std::string& printed_path, const std::string& needle) {
  std::string here = __FILE__;
  const std::string root = here.substr(0, here.rfind("/tests/cpp/"));
  for (const std::string& path : {root + "/vandrel/flash_fwd_mla_metadata.cu", printed_path}) {
    std::ifstream in(path);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      if (text.find(needle) != std::string::npos) return line;
    }
  }
  return -1;
}

TEST_F(MetadataKernel, NoPartitionForABatchTrapsWithConsistencyReport) {
  ::testing::internal::CaptureStdout();
  const Launch l = run_kernel({100, 300}, 0);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(l.sync_status, emudev::Status::ErrorLaunchFailure);
  const std::regex report(
      R"(Assertion failed \((.*):(\d+)\): now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(printed, m, report)) << printed;
  const std::string path = m[1];
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "flash_fwd_mla_metadata.cu");
  EXPECT_EQ(std::stoi(m[2]), line_of(path, "VANDREL_DEVICE_ASSERT(now_idx == batch_size"));
  // The error is sticky until the device is reset.
  EXPECT_EQ(emudev::device_synchronize(), emudev::Status::ErrorLaunchFailure);
}

}  // namespace
