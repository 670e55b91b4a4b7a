// The gather-plan kernel of sparse decoding on the emulated device, against
// a host model: the accepted slots' cache rows in slot order, the counts,
// the refused slots, and the scheduled lengths; plan entries at and past an
// item's count keep what they held. Every case runs under the thread
// schedules that let one warp overtake another at the block's prefix sum.
// The packed kernels (a query length per sequence) against the same model
// of the positions each sequence has, and their refusal of a cu_seqlens_q
// that does not pack the items.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emudev/runtime.h"
#include "scheduled_test.h"
#include "vandrel/sparse_gather_plan.h"

namespace {

constexpr int kPage = 64;
constexpr int kUntouched = 0x5A5A5A5A;

struct Problem {
  int batch = 0, seqlen_q = 0, topk = 0, max_blocks = 0, num_blocks = 0;
  int page_size = kPage;         // tokens per page, a power of two
  std::vector<int> seqlens;      // (batch,)
  std::vector<int> block_table;  // (batch, table_pitch), the first max_blocks of a row are the table
  int table_pitch = 0;
  std::vector<int> indices;  // (batch, seqlen_q, index_pitch), the first topk of a row are the slots
  int index_pitch = 0;
  // (batch, length_pitch), the first seqlen_q of a row are the top-k
  // lengths; empty: no lengths, every slot is read.
  std::vector<int> topk_length;
  int length_pitch = 0;
  int& slot(int b, int p, int j) { return indices[(size_t(b) * seqlen_q + p) * index_pitch + j]; }
  int& page(int b, int k) { return block_table[size_t(b) * table_pitch + k]; }
};

// The pages of every sequence at shuffled places of one cache; table
// entries past a sequence's pages point at pages of other sequences, and
// every slot is -1 until the case fills it. Both tables are views with a
// row pitch wider than their rows, padded with -1 (`table_padding` columns
// for the block table; 0 packs its rows, so that the entry past a row is
// the next row's first page).
Problem make_problem(std::vector<int> seqlens, int seqlen_q, int topk, int max_blocks, unsigned seed,
                     int table_padding = 3) {
  Problem p;
  p.batch = int(seqlens.size());
  p.seqlen_q = seqlen_q;
  p.topk = topk;
  p.max_blocks = max_blocks;
  p.seqlens = std::move(seqlens);
  p.num_blocks = p.batch * max_blocks + 3;
  p.table_pitch = max_blocks + table_padding;
  p.block_table.assign(size_t(p.batch) * p.table_pitch, -1);
  std::vector<int> pages(size_t(p.num_blocks));
  for (int i = 0; i < p.num_blocks; ++i) pages[i] = i;
  std::mt19937 rng(seed);
  std::shuffle(pages.begin(), pages.end(), rng);
  for (int b = 0; b < p.batch; ++b) {
    for (int k = 0; k < max_blocks; ++k) p.page(b, k) = pages[size_t(b) * max_blocks + k];
  }
  p.index_pitch = topk + 5;
  p.indices.assign(size_t(p.batch) * seqlen_q * p.index_pitch, -1);
  return p;
}

struct Plan {
  std::vector<int> rows;  // (items, topk)
  std::vector<int> counts, item_seqlens, invalid;
};

Plan model_plan(Problem& p) {
  const int items = p.batch * p.seqlen_q;
  Plan m;
  m.rows.assign(size_t(items) * p.topk, kUntouched);
  m.counts.assign(items, 0);
  m.invalid.assign(items, 0);
  m.item_seqlens.assign(items, 0);
  for (int b = 0; b < p.batch; ++b) {
    const int len = p.seqlens[b];
    for (int q = 0; q < p.seqlen_q; ++q) {
      const int i = b * p.seqlen_q + q;
      m.item_seqlens[i] = len < 0 ? 0 : std::min(len, p.topk);
      int length = p.topk;
      if (!p.topk_length.empty()) {
        length = p.topk_length[size_t(b) * p.length_pitch + q];
        if (length < 0 || length > p.topk) {
          m.invalid[i] = p.topk;
          continue;
        }
      }
      for (int j = 0; j < length; ++j) {
        const int t = p.slot(b, q, j);
        if (t == -1) continue;
        const int ps = p.page_size;
        if (t < -1 || t >= len || t / ps >= p.max_blocks) {
          ++m.invalid[i];
          continue;
        }
        const int page = p.page(b, t / ps);
        if (page < 0 || page >= p.num_blocks) {
          ++m.invalid[i];
          continue;
        }
        // A page larger than 64 rows is listed as its 64-row pieces.
        m.rows[size_t(i) * p.topk + m.counts[i]++] = page * std::max(ps, kPage) + t % ps;
      }
    }
  }
  return m;
}

Plan run_plan(const Problem& p, emudev::Status& sync) {
  const int items = p.batch * p.seqlen_q;
  Plan out;
  out.rows.assign(size_t(items) * p.topk, kUntouched);
  out.counts.assign(items, kUntouched);
  out.item_seqlens.assign(items, kUntouched);
  out.invalid.assign(items, kUntouched);
  Sparse_gather_plan_params params{};
  params.indices_ptr = p.indices.data();
  params.seqlens_k_ptr = p.seqlens.data();
  params.block_table_ptr = p.block_table.data();
  params.gather_rows_ptr = out.rows.data();
  params.gather_counts_ptr = out.counts.data();
  params.item_seqlens_ptr = out.item_seqlens.data();
  params.invalid_slots_ptr = out.invalid.data();
  params.indices_batch_stride = int64_t(p.seqlen_q) * p.index_pitch;
  params.indices_row_stride = p.index_pitch;
  params.block_table_batch_stride = p.table_pitch;
  params.batch_size = p.batch;
  params.seqlen_q = p.seqlen_q;
  params.topk = p.topk;
  params.max_num_blocks_per_seq = p.max_blocks;
  params.num_blocks = p.num_blocks;
  while ((1 << params.page_shift) < p.page_size) ++params.page_shift;
  if (!p.topk_length.empty()) {
    params.topk_length_ptr = p.topk_length.data();
    params.topk_length_batch_stride = p.length_pitch;
  }
  run_sparse_gather_plan(params, emudev::default_stream());
  sync = emudev::device_synchronize();
  return out;
}

// Random listed positions below `bound` in `n` slots starting at `from`.
void fill_random(Problem& p, int b, int q, int from, int n, int bound, std::mt19937& rng) {
  std::uniform_int_distribution<int> pos(0, bound - 1);
  for (int j = from; j < from + n; ++j) p.slot(b, q, j) = pos(rng);
}

struct PlanCase {
  const char* name;
  std::function<Problem()> build;
};

const PlanCase kCases[] = {
    {"padding_at_the_end",
     [] {
       Problem p = make_problem({300, 5000}, 1, 64, 80, 1);
       std::mt19937 rng(11);
       fill_random(p, 0, 0, 0, 40, 300, rng);
       fill_random(p, 1, 0, 0, 64, 5000, rng);
       return p;
     }},
    {"scattered_padding_and_duplicates",
     [] {
       Problem p = make_problem({1000, 130}, 1, 128, 16, 2);
       std::mt19937 rng(12);
       fill_random(p, 0, 0, 0, 128, 1000, rng);
       fill_random(p, 1, 0, 0, 128, 130, rng);
       for (int j = 0; j < 128; j += 3) p.slot(0, 0, j) = -1;
       for (int j = 5; j < 128; j += 7) p.slot(1, 0, j) = -1;
       // The same token in several slots, around a gap.
       p.slot(0, 0, 1) = p.slot(0, 0, 2) = p.slot(0, 0, 4) = 999;
       p.slot(1, 0, 127) = p.slot(1, 0, 0) = 0;
       return p;
     }},
    {"refused_positions",
     [] {
       Problem p = make_problem({200, 64}, 1, 128, 4, 3);
       std::mt19937 rng(13);
       fill_random(p, 0, 0, 0, 128, 200, rng);
       fill_random(p, 1, 0, 0, 128, 64, rng);
       const int refused[] = {200, 201, INT_MAX, -2, INT_MIN, 255, 256};
       for (int k = 0; k < 7; ++k) p.slot(0, 0, 10 * k + 1) = refused[k];
       p.slot(0, 0, 0) = 199;  // the last token is listed
       p.slot(1, 0, 3) = 64;
       p.slot(1, 0, 127) = -7;
       return p;
     }},
    {"page_entries_outside_the_table_or_the_cache",
     [] {
       // Sequence 0 is longer than its table row holds; sequence 1's row
       // has entries outside the cache.
       Problem p = make_problem({1000, 600}, 1, 192, 10, 4);
       std::mt19937 rng(14);
       fill_random(p, 0, 0, 0, 192, 1000, rng);
       fill_random(p, 1, 0, 0, 192, 600, rng);
       p.page(1, 2) = -1;
       p.page(1, 5) = p.num_blocks;
       p.page(1, 7) = INT_MAX;
       p.page(1, 9) = INT_MIN;
       p.slot(1, 0, 0) = 2 * kPage;
       p.slot(1, 0, 1) = 9 * kPage + 63;
       return p;
     }},
    {"positions_of_one_sequence_differ",
     [] {
       Problem p = make_problem({700, 0, 90}, 4, 64, 11, 5);
       std::mt19937 rng(15);
       for (int q = 0; q < 4; ++q) {
         fill_random(p, 0, q, 0, 64 - 13 * q, 700, rng);
         fill_random(p, 2, q, 3 * q, 20 + q, 90, rng);
       }
       // The empty sequence lists tokens anyway: all refused, nothing read.
       p.slot(1, 0, 0) = 0;
       p.slot(1, 3, 63) = 5;
       return p;
     }},
    {"topk_2048_long_context",
     [] {
       Problem p = make_problem({131072, 2048, 1500}, 1, 2048, 2048, 6);
       std::mt19937 rng(16);
       fill_random(p, 0, 0, 0, 2048, 131072, rng);
       fill_random(p, 1, 0, 0, 2048, 2048, rng);
       fill_random(p, 2, 0, 0, 1500, 1500, rng);
       for (int j = 100; j < 2048; j += 97) p.slot(0, 0, j) = -1;
       p.slot(0, 0, 2047) = 131072;
       return p;
     }},
    {"packed_table_tokens_just_past_the_row",
     [] {
       // Rows of 4 pages with no padding between them: a token of page 4
       // of sequence 0 (which is longer than its row) would find sequence
       // 1's first page there, a valid page of the cache.
       Problem p = make_problem({1000, 300}, 1, 64, 4, 8, 0);
       std::mt19937 rng(18);
       fill_random(p, 0, 0, 0, 64, 4 * kPage, rng);
       fill_random(p, 1, 0, 0, 64, 4 * kPage, rng);
       p.slot(0, 0, 5) = 4 * kPage;
       p.slot(0, 0, 6) = 4 * kPage + 63;
       p.slot(0, 0, 7) = 4 * kPage - 1;  // the row's last token: accepted
       p.slot(1, 0, 9) = 4 * kPage + 1;  // past the last row: refused, past the table too
       return p;
     }},
    {"topk_768_refused_in_every_chunk",
     [] {
       // Refused slots in the first two of three 256-slot chunks of item 0
       // and in the first only of item 1: each chunk's count adds up.
       Problem p = make_problem({3000}, 2, 768, 47, 9);
       std::mt19937 rng(19);
       fill_random(p, 0, 0, 0, 768, 3000, rng);
       fill_random(p, 0, 1, 0, 700, 3000, rng);
       const int refused[] = {3000, -2, 47 * kPage, INT_MAX};
       for (int k = 0; k < 4; ++k) {
         p.slot(0, 0, 60 * k + 1) = refused[k];
         p.slot(0, 0, 300 + k) = refused[k];
         p.slot(0, 1, 250 + k) = refused[k];
       }
       return p;
     }},
    {"pages_of_16",
     [] {
       // More page entries than 64-token blocks; refusals past the row and
       // outside the cache.
       Problem p = make_problem({1000, 90}, 1, 128, 64, 20);
       p.page_size = 16;
       std::mt19937 rng(21);
       fill_random(p, 0, 0, 0, 128, 1000, rng);
       fill_random(p, 1, 0, 0, 128, 90, rng);
       p.page(0, 3) = p.num_blocks;
       p.page(0, 40) = -1;
       p.slot(0, 0, 0) = 3 * 16 + 15;
       p.slot(0, 0, 1) = 40 * 16;
       p.slot(0, 0, 2) = 999;
       return p;
     }},
    {"pages_of_256",
     [] {
       Problem p = make_problem({1000, 300}, 1, 128, 3, 22);
       p.page_size = 256;
       std::mt19937 rng(23);
       fill_random(p, 0, 0, 0, 128, 1000, rng);
       fill_random(p, 1, 0, 0, 128, 300, rng);
       p.slot(0, 0, 0) = 3 * 256 - 1;  // the row's last token: accepted
       p.slot(0, 0, 1) = 3 * 256;      // past the row: refused
       p.page(1, 1) = INT_MAX;
       p.slot(1, 0, 0) = 256 + 7;
       return p;
     }},
    {"pages_of_1",
     [] {
       Problem p = make_problem({100, 70}, 2, 64, 100, 24);
       p.page_size = 1;
       std::mt19937 rng(25);
       for (int q = 0; q < 2; ++q) {
         fill_random(p, 0, q, 0, 64, 100, rng);
         fill_random(p, 1, q, 0, 64, 70, rng);
       }
       p.page(1, 69) = -5;
       p.slot(1, 0, 0) = 69;
       return p;
     }},
    {"negative_length",
     [] {
       Problem p = make_problem({-5, 10}, 2, 64, 1, 7);
       p.slot(0, 0, 0) = 0;
       p.slot(0, 1, 1) = -2;
       p.slot(1, 1, 0) = 9;
       return p;
     }},
};

// Top-k lengths: the slots at and past an item's length hold tokens that
// would be accepted or refused, and must be neither.
void set_lengths(Problem& p, const std::vector<int>& lengths) {
  p.length_pitch = p.seqlen_q + 2;
  p.topk_length.assign(size_t(p.batch) * p.length_pitch, INT_MIN);
  for (int b = 0; b < p.batch; ++b) {
    for (int q = 0; q < p.seqlen_q; ++q) p.topk_length[size_t(b) * p.length_pitch + q] = lengths[b * p.seqlen_q + q];
  }
}

void poison_slots(Problem& p, int b, int q, int from, std::mt19937& rng) {
  fill_random(p, b, q, from, p.topk - from, std::max(p.seqlens[b], 1), rng);
  for (int j = from + 1; j < p.topk; j += 3) p.slot(b, q, j) = p.seqlens[b] + 1;
  for (int j = from + 2; j < p.topk; j += 3) p.slot(b, q, j) = -2;
}

const PlanCase kLengthCases[] = {
    {"topk_lengths_zero_partial_full",
     [] {
       // Partial lengths off the 64-slot groups and across the 256-slot
       // chunks; -1 and refused slots within the lengths.
       Problem p = make_problem({1000, 3000}, 4, 512, 50, 8);
       std::mt19937 rng(17);
       const std::vector<int> lengths = {0, 100, 300, 512, 511, 1, 257, 64};
       for (int b = 0; b < 2; ++b) {
         for (int q = 0; q < 4; ++q) {
           const int n = lengths[b * 4 + q];
           fill_random(p, b, q, 0, n, p.seqlens[b], rng);
           for (int j = 2; j < n; j += 9) p.slot(b, q, j) = -1;
           for (int j = 5; j < n; j += 31) p.slot(b, q, j) = p.seqlens[b] + j;
           poison_slots(p, b, q, n, rng);
         }
       }
       set_lengths(p, lengths);
       return p;
     }},
    {"topk_lengths_out_of_range",
     [] {
       // Nothing read, every slot refused; in-range items beside them.
       Problem p = make_problem({300, 5000}, 3, 128, 80, 9);
       std::mt19937 rng(18);
       const std::vector<int> lengths = {-1, 129, 77, INT_MIN, INT_MAX, 128};
       for (int b = 0; b < 2; ++b) {
         for (int q = 0; q < 3; ++q) {
           const int n = lengths[b * 3 + q];
           const int listed = n >= 0 && n <= 128 ? n : 0;
           fill_random(p, b, q, 0, listed, p.seqlens[b], rng);
           poison_slots(p, b, q, listed, rng);
         }
       }
       set_lengths(p, lengths);
       return p;
     }},
};

struct PlanParam {
  const PlanCase* c;
  emudev::Schedule schedule = {};
};

std::string param_name(const testing::TestParamInfo<PlanParam>& info) {
  return std::string(info.param.c->name) + emudev::schedule_suffix(info.param.schedule);
}

class GatherPlan : public ScheduledKernelTest<PlanParam> {};

TEST_P(GatherPlan, MatchesHostModel) {
  Problem p = GetParam().c->build();
  const Plan expected = model_plan(p);
  const std::vector<int> indices_before = p.indices, table_before = p.block_table;
  emudev::Status sync;
  const Plan got = run_plan(p, sync);
  ASSERT_EQ(sync, emudev::Success) << emudev::last_diagnostic();
  EXPECT_EQ(got.counts, expected.counts);
  EXPECT_EQ(got.invalid, expected.invalid);
  EXPECT_EQ(got.item_seqlens, expected.item_seqlens);
  // Row by row, so that a failure names the item.
  for (int i = 0; i < p.batch * p.seqlen_q; ++i) {
    const auto begin = size_t(i) * p.topk;
    EXPECT_EQ(std::vector<int>(got.rows.begin() + begin, got.rows.begin() + begin + p.topk),
              std::vector<int>(expected.rows.begin() + begin, expected.rows.begin() + begin + p.topk))
        << "item " << i;
  }
  EXPECT_EQ(p.indices, indices_before);
  EXPECT_EQ(p.block_table, table_before);
}

std::vector<PlanParam> all_params() {
  const emudev::Schedule schedules[] = {{},
                                        {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::RoundRobin},
                                        {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy},
                                        {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::Greedy},
                                        {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1}};
  std::vector<PlanParam> out;
  for (const PlanCase& c : kCases) {
    for (const emudev::Schedule& s : schedules) out.push_back({&c, s});
  }
  for (const PlanCase& c : kLengthCases) {
    for (const emudev::Schedule& s : schedules) out.push_back({&c, s});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, GatherPlan, testing::ValuesIn(all_params()), param_name);

// The schedule's lengths: one per item, the sequence's length capped at
// topk, nothing below zero; an empty batch launches nothing.
TEST(ItemSeqlens, CappedPerItem) {
  emudev::reset();
  const std::vector<int> seqlens = {0, 63, 64, 5000, -3, 2048, 2049};
  const int seqlen_q = 3, topk = 2048;
  std::vector<int> items(seqlens.size() * seqlen_q + 1, kUntouched);
  Sparse_item_seqlens_params params{};
  params.seqlens_k_ptr = seqlens.data();
  params.item_seqlens_ptr = items.data();
  params.batch_size = int(seqlens.size());
  params.seqlen_q = seqlen_q;
  params.topk = topk;
  run_sparse_item_seqlens(params, emudev::default_stream());
  ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
  std::vector<int> expected;
  for (int len : seqlens) {
    for (int q = 0; q < seqlen_q; ++q) expected.push_back(len < 0 ? 0 : std::min(len, topk));
  }
  expected.push_back(kUntouched);
  EXPECT_EQ(items, expected);

  params.batch_size = 0;
  const long long launches = emudev::default_stream()->launches;
  run_sparse_item_seqlens(params, emudev::default_stream());
  EXPECT_EQ(emudev::default_stream()->launches, launches);
}

// ---- packed batches --------------------------------------------------------------

// A packed batch made of a fixed-length problem: sequence b has its first
// qlens[b] positions (the problem's seqlen_q is the longest), packed in
// order. `cu` is the packing of qlens, or one that does not pack them.
struct PackedCase {
  const char* name;
  std::function<Problem()> build;
  std::vector<int> qlens;
  std::vector<int> cu;  // empty: the packing of qlens
};

std::vector<int> packing_of(const std::vector<int>& qlens) {
  std::vector<int> cu = {0};
  for (int n : qlens) cu.push_back(cu.back() + n);
  return cu;
}

// What the packed kernel writes: the fixed-length model's items that the
// packing keeps, or for a refused packing nothing read and every slot
// refused.
Plan model_packed_plan(Problem& p, const std::vector<int>& qlens, bool packs) {
  const Plan fixed = model_plan(p);
  Plan m;
  for (int b = 0; b < p.batch; ++b) {
    for (int q = 0; q < qlens[b]; ++q) {
      const int i = b * p.seqlen_q + q;
      m.counts.push_back(packs ? fixed.counts[i] : 0);
      m.invalid.push_back(packs ? fixed.invalid[i] : p.topk);
      m.item_seqlens.push_back(packs ? fixed.item_seqlens[i] : 0);
      for (int j = 0; j < p.topk; ++j) m.rows.push_back(packs ? fixed.rows[size_t(i) * p.topk + j] : kUntouched);
    }
  }
  return m;
}

// Top-k lengths of the packed items, two ints apart.
constexpr int kPackedLengthStride = 2;

Plan run_packed_plan(Problem& p, const std::vector<int>& qlens, const std::vector<int>& cu, emudev::Status& sync) {
  std::vector<int> indices, lengths;
  for (int b = 0; b < p.batch; ++b) {
    for (int q = 0; q < qlens[b]; ++q) {
      for (int j = 0; j < p.index_pitch; ++j) indices.push_back(p.slot(b, q, j));
      if (!p.topk_length.empty()) {
        lengths.push_back(p.topk_length[size_t(b) * p.length_pitch + q]);
        lengths.push_back(INT_MIN);
      }
    }
  }
  const int total = int(indices.size() / size_t(p.index_pitch));
  Plan out;
  out.rows.assign(size_t(total) * p.topk, kUntouched);
  out.counts.assign(total, kUntouched);
  out.item_seqlens.assign(total, kUntouched);
  out.invalid.assign(total, kUntouched);
  Sparse_packed_plan_params params{};
  Sparse_gather_plan_params& plan = params.plan;
  plan.indices_ptr = indices.data();
  plan.seqlens_k_ptr = p.seqlens.data();
  plan.block_table_ptr = p.block_table.data();
  plan.gather_rows_ptr = out.rows.data();
  plan.gather_counts_ptr = out.counts.data();
  plan.item_seqlens_ptr = out.item_seqlens.data();
  plan.invalid_slots_ptr = out.invalid.data();
  plan.indices_row_stride = p.index_pitch;
  plan.block_table_batch_stride = p.table_pitch;
  plan.batch_size = p.batch;
  plan.topk = p.topk;
  plan.max_num_blocks_per_seq = p.max_blocks;
  plan.num_blocks = p.num_blocks;
  while ((1 << plan.page_shift) < p.page_size) ++plan.page_shift;
  if (!lengths.empty()) {
    plan.topk_length_ptr = lengths.data();
    plan.topk_length_batch_stride = kPackedLengthStride;
  }
  params.cu_seqlens_q_ptr = cu.data();
  params.total_q = total;
  run_sparse_packed_gather_plan(params, emudev::default_stream());
  sync = emudev::device_synchronize();
  return out;
}

Problem lengths_1_3_0_8() {
  Problem p = make_problem({300, 90, 50, 2000}, 8, 128, 32, 21);
  std::mt19937 rng(31);
  const int qlens[] = {1, 3, 0, 8};
  for (int b = 0; b < 4; ++b) {
    for (int q = 0; q < qlens[b]; ++q) fill_random(p, b, q, 0, 128 - 9 * q, p.seqlens[b], rng);
  }
  // Refused slots: past sequence 1's end, but within sequence 3's.
  p.slot(1, 2, 4) = 1999;
  p.slot(1, 0, 7) = 90;
  p.slot(3, 7, 0) = 2000;
  // Positions the packing leaves out list tokens: never read.
  p.slot(2, 0, 0) = 3;
  p.slot(0, 1, 0) = 5;
  return p;
}

// The same positions over pages of another size, with the table rows a
// little short of sequence 3's tokens (refused past the row) and a page of
// it outside the cache.
Problem lengths_1_3_0_8_in_pages(int page_size) {
  Problem p = make_problem({300, 90, 50, 2000}, 8, 128, (1900 + page_size - 1) / page_size, 21);
  p.page_size = page_size;
  std::mt19937 rng(31);
  const int qlens[] = {1, 3, 0, 8};
  for (int b = 0; b < 4; ++b) {
    for (int q = 0; q < qlens[b]; ++q) fill_random(p, b, q, 0, 128 - 9 * q, p.seqlens[b], rng);
  }
  p.page(3, 1000 / page_size) = p.num_blocks;
  p.slot(3, 0, 0) = 1000;
  p.slot(3, 1, 0) = 1999;
  p.slot(1, 2, 4) = 89;  // the last token of sequence 1: accepted
  return p;
}

const PackedCase kPackedCases[] = {
    {"lengths_1_3_0_8", lengths_1_3_0_8, {1, 3, 0, 8}, {}},
    {"pages_of_1", [] { return lengths_1_3_0_8_in_pages(1); }, {1, 3, 0, 8}, {}},
    {"pages_of_16", [] { return lengths_1_3_0_8_in_pages(16); }, {1, 3, 0, 8}, {}},
    {"pages_of_256", [] { return lengths_1_3_0_8_in_pages(256); }, {1, 3, 0, 8}, {}},
    {"empty_at_both_ends_with_lengths",
     [] {
       Problem p = make_problem({0, 700, 5, 0}, 3, 256, 11, 22);
       std::mt19937 rng(32);
       for (int q = 0; q < 3; ++q) fill_random(p, 1, q, 0, 256, 700, rng);
       fill_random(p, 2, 0, 0, 200, 5, rng);
       set_lengths(p, {0, 0, 0, 0, 255, 257, 64, 0, 0, 0, 0, 0});
       return p;
     },
     {0, 3, 1, 0},
     {}},
    {"sequences_300",
     [] {
       // More sequences than threads: the packing check strides over them.
       std::vector<int> seqlens;
       for (int b = 0; b < 300; ++b) seqlens.push_back((b * 37) % 200);
       Problem p = make_problem(seqlens, 3, 64, 4, 23);
       std::mt19937 rng(33);
       for (int b = 0; b < 300; ++b) {
         for (int q = 0; q < b % 4 && q < 3; ++q) fill_random(p, b, q, 0, 20, std::max(p.seqlens[b], 1), rng);
       }
       return p;
     },
     [] {
       std::vector<int> qlens;
       for (int b = 0; b < 300; ++b) qlens.push_back(std::min(b % 4, 3));
       return qlens;
     }(),
     {}},
    // cu_seqlens_q that do not pack the 12 items of lengths_1_3_0_8.
    {"refused_first_not_0", lengths_1_3_0_8, {1, 3, 0, 8}, {1, 2, 5, 5, 12}},
    {"refused_decreasing", lengths_1_3_0_8, {1, 3, 0, 8}, {0, 1, 4, 3, 12}},
    {"refused_last_not_total_q", lengths_1_3_0_8, {1, 3, 0, 8}, {0, 1, 4, 4, 11}},
};

struct PackedParam {
  const PackedCase* c;
  emudev::Schedule schedule = {};
};

std::string packed_param_name(const testing::TestParamInfo<PackedParam>& info) {
  return std::string(info.param.c->name) + emudev::schedule_suffix(info.param.schedule);
}

class PackedGatherPlan : public ScheduledKernelTest<PackedParam> {};

TEST_P(PackedGatherPlan, MatchesHostModel) {
  const PackedCase& c = *GetParam().c;
  Problem p = c.build();
  const std::vector<int> cu = c.cu.empty() ? packing_of(c.qlens) : c.cu;
  const Plan expected = model_packed_plan(p, c.qlens, c.cu.empty());
  emudev::Status sync;
  const Plan got = run_packed_plan(p, c.qlens, cu, sync);
  ASSERT_EQ(sync, emudev::Success) << emudev::last_diagnostic();
  EXPECT_EQ(got.counts, expected.counts);
  EXPECT_EQ(got.invalid, expected.invalid);
  EXPECT_EQ(got.item_seqlens, expected.item_seqlens);
  for (size_t i = 0; i < got.counts.size(); ++i) {
    const auto begin = i * size_t(p.topk);
    EXPECT_EQ(std::vector<int>(got.rows.begin() + begin, got.rows.begin() + begin + p.topk),
              std::vector<int>(expected.rows.begin() + begin, expected.rows.begin() + begin + p.topk))
        << "item " << i;
  }
}

std::vector<PackedParam> packed_params() {
  const emudev::Schedule schedules[] = {{},
                                        {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::RoundRobin},
                                        {emudev::ThreadOrder::Reverse, emudev::SchedulePolicy::Greedy},
                                        {emudev::ThreadOrder::Forward, emudev::SchedulePolicy::Greedy, 1}};
  std::vector<PackedParam> out;
  for (const PackedCase& c : kPackedCases) {
    for (const emudev::Schedule& s : schedules) out.push_back({&c, s});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, PackedGatherPlan, testing::ValuesIn(packed_params()), packed_param_name);

// The packed schedule's lengths, over several blocks of items: each item's
// sequence's length capped at topk, past the sequences without items; all
// zero for a refused packing.
TEST(PackedItemSeqlens, FollowTheirSequences) {
  emudev::reset();
  std::vector<int> seqlens, qlens;
  for (int b = 0; b < 400; ++b) {
    seqlens.push_back(b % 7 == 3 ? -2 : (b * 131) % 3000);
    qlens.push_back((b * 5) % 4);  // 0 .. 3: 600 items
  }
  const int topk = 2048;
  const std::vector<int> good = packing_of(qlens);
  const int total = good.back();
  std::vector<int> expected;
  for (int b = 0; b < 400; ++b) {
    for (int q = 0; q < qlens[b]; ++q) expected.push_back(seqlens[b] < 0 ? 0 : std::min(seqlens[b], topk));
  }
  const std::vector<int> bad = [&] {
    std::vector<int> cu = good;
    cu[200] = cu[199] - 1;
    return cu;
  }();
  for (const std::vector<int>* cu : {&good, &bad}) {
    std::vector<int> items(size_t(total) + 1, kUntouched);
    Sparse_packed_item_seqlens_params params{};
    params.seqlens_k_ptr = seqlens.data();
    params.cu_seqlens_q_ptr = cu->data();
    params.item_seqlens_ptr = items.data();
    params.batch_size = 400;
    params.total_q = total;
    params.topk = topk;
    run_sparse_packed_item_seqlens(params, emudev::default_stream());
    ASSERT_EQ(emudev::device_synchronize(), emudev::Success) << emudev::last_diagnostic();
    std::vector<int> want = cu == &good ? expected : std::vector<int>(size_t(total), 0);
    want.push_back(kUntouched);
    EXPECT_EQ(items, want) << (cu == &good ? "packing" : "refused packing");
  }
}

}  // namespace
