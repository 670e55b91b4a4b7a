// A sparse decoding problem for the sparse attention kernels on the
// emulated device, and its float64 reference: random queries, per query
// position an index list in the caller's form (positions within the
// sequence, -1 for an unused slot), a paged cache reached through a shuffled
// block table in which every row that no index lists is poisoned, the gather
// plan and the item lengths built on the host as the operator builds them,
// and the schedule from the real metadata kernel over the item lengths.
// The reference gathers exactly the listed tokens through the block table
// (a token listed twice counts twice):
//   out(i) = sum_j softmax(scale * q_i . k_t(j)) v_t(j),  lse(i) = ln sum_j exp(scale * q_i . k_t(j))
// and an item without a listed token has a zero row and lse +inf.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <cutlass/numeric_types.h>

#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params_sparse.h"
#include "attention_problem.h"
#include "tests/cpp/decode_record.h"

namespace sparse_test {

using namespace attention_test;

// How a query position's index list is drawn (n = min(length, topk)):
enum class Listing {
  kDistinct,   // n distinct tokens in random order, then -1 up to topk
  kScattered,  // about n / 2 distinct tokens in random slots, -1 between them
  kRepeated,   // every slot a random token: duplicates, topk entries even where length < topk
  kNone,       // every slot -1
  kMixed,      // position i of the batch: the four above in turn, from (i + seed) % 4 on
};

// What fills the cache rows that no index lists.
enum class Poison { kNaN, kInf };

struct SparseCase {
  const char* name;
  std::vector<int> seqlens_k;  // per sequence
  int s_q;                     // query positions per sequence
  int ngroups;                 // query heads per key head
  int num_heads_k;
  int topk;
  int num_sm_parts;
  Listing listing;
  float softmax_scale;
  Poison poison = Poison::kNaN;
  bool splits = false;          // the schedule must cut some item into pieces
  bool more_schedules = false;  // also run under the schedules that expose missing barriers
};

template <typename KV>
KV poison_value(Poison poison, size_t i) {
  if constexpr (std::is_same<KV, cutlass::float_e4m3_t>::value) {
    // e4m3 has no infinity: both NaN codes.
    return KV::bitcast(uint8_t(i % 2 ? 0xFF : 0x7F));
  } else {
    return KV(poison == Poison::kInf ? (i % 2 ? -1.0f : 1.0f) * std::numeric_limits<float>::infinity()
                                     : std::numeric_limits<float>::quiet_NaN());
  }
}

std::vector<int> draw_listing(Listing how, int length, int topk, std::mt19937& gen) {
  std::vector<int> slots(size_t(topk), -1);
  const int n = std::min(length, topk);
  auto distinct = [&](int k) {
    // k distinct tokens of [0, length), uniformly.
    std::vector<int> picked;
    if (length <= 4 * topk) {
      std::vector<int> all = std::vector<int>(size_t(length));
      std::iota(all.begin(), all.end(), 0);
      std::shuffle(all.begin(), all.end(), gen);
      picked.assign(all.begin(), all.begin() + k);
    } else {
      std::vector<bool> taken(size_t(length), false);
      std::uniform_int_distribution<int> token(0, length - 1);
      while (int(picked.size()) < k) {
        const int t = token(gen);
        if (!taken[size_t(t)]) taken[size_t(t)] = true, picked.push_back(t);
      }
    }
    return picked;
  };
  switch (how) {
    case Listing::kDistinct: {
      const std::vector<int> t = distinct(n);
      std::copy(t.begin(), t.end(), slots.begin());
      break;
    }
    case Listing::kScattered: {
      const std::vector<int> t = distinct(std::max(n / 2, std::min(n, 1)));
      std::vector<int> where = std::vector<int>(size_t(topk));
      std::iota(where.begin(), where.end(), 0);
      std::shuffle(where.begin(), where.end(), gen);
      for (size_t j = 0; j < t.size(); ++j) slots[size_t(where[j])] = t[j];
      break;
    }
    case Listing::kRepeated: {
      if (length == 0) break;
      std::uniform_int_distribution<int> token(0, length - 1);
      for (int& s : slots) s = token(gen);
      // At least one token listed twice, next to each other.
      if (topk >= 2) slots[1] = slots[0];
      break;
    }
    case Listing::kNone:
    case Listing::kMixed:
      break;
  }
  return slots;
}

// A sparse problem in the layouts the operator hands to the kernels: items
// i = b * s_q + p, the query and output folded to (items, ngroups,
// num_heads_k, d). The cache holds KV values; the real value is kcache *
// kv_scale.
template <typename T, typename KV>
struct SparseProblem {
  int batch, s_q, items, ngroups, h_k, topk, parts, num_pages, max_blocks;
  std::vector<int> seqlens_k;      // per sequence
  std::vector<int> indices;        // (batch, s_q, topk), the caller's form
  std::vector<int> block_table;    // (batch, max_blocks)
  std::vector<int> item_lengths;   // (items,) min(seqlens_k[b], topk): what the schedule covers
  std::vector<int> gather_rows;    // (items, topk) cache rows
  std::vector<int> gather_counts;  // (items,)
  std::vector<T> q;                // (items, ngroups, h_k, 576), dense
  std::vector<KV> kcache;          // (num_pages, 64, h_k, 576), dense
  float kv_scale = 1.0f;
  std::vector<int> metadata, num_splits;
  int64_t o_batch_stride, o_row_stride, o_head_stride;
  std::vector<T> out;  // padded strides, then a guard tail
  std::vector<float> lse, lse_accum, out_accum;
  Flash_fwd_mla_sparse_params params{};
};

// The gather plan of one position, as the operator's plan kernel writes it:
// the used slots in slot order, each as page * 64 + row within the page.
// Positions outside the sequence (and below -1) are refused: left out.
inline int build_plan_row(const int* slots, int topk, int length, const int* table_row, int* plan_row) {
  int count = 0;
  for (int j = 0; j < topk; ++j) {
    const int t = slots[j];
    if (t < 0 || t >= length) continue;
    plan_row[count++] = table_row[t / kPage] * kPage + t % kPage;
  }
  return count;
}

template <typename T, typename KV>
SparseProblem<T, KV> make_sparse_problem(const SparseCase& c, unsigned seed, float kv_range = 1.0f,
                                         float kv_scale = 1.0f) {
  SparseProblem<T, KV> p;
  p.batch = int(c.seqlens_k.size());
  p.s_q = c.s_q;
  p.items = p.batch * c.s_q;
  p.ngroups = c.ngroups;
  p.h_k = c.num_heads_k;
  p.topk = c.topk;
  p.parts = c.num_sm_parts;
  p.seqlens_k = c.seqlens_k;
  p.kv_scale = kv_scale;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);

  p.q.resize(size_t(p.items) * p.ngroups * p.h_k * kD);
  for (T& v : p.q) v = T(value(gen));

  // The sequences' pages in shuffled order after a spare page 0, which no
  // index can reach and at which unused block-table entries point.
  p.max_blocks = 1;
  int used_pages = 0;
  for (int s : c.seqlens_k) {
    p.max_blocks = std::max(p.max_blocks, (s + kPage - 1) / kPage + 1);
    used_pages += (s + kPage - 1) / kPage;
  }
  p.num_pages = used_pages + 1;
  std::vector<int> order = std::vector<int>(size_t(used_pages));
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), gen);
  constexpr int kSparePage = 0;
  p.block_table.assign(size_t(p.batch) * p.max_blocks, kSparePage);
  int next = 0;
  for (int b = 0; b < p.batch; ++b) {
    const int blocks = (c.seqlens_k[b] + kPage - 1) / kPage;
    for (int n = 0; n < blocks; ++n) p.block_table[size_t(b) * p.max_blocks + n] = order[size_t(next++)];
  }

  p.indices.resize(size_t(p.items) * p.topk);
  for (int i = 0; i < p.items; ++i) {
    const Listing how = c.listing == Listing::kMixed ? Listing((i + int(seed)) % 4) : c.listing;
    const std::vector<int> slots = draw_listing(how, c.seqlens_k[size_t(i / p.s_q)], p.topk, gen);
    std::copy(slots.begin(), slots.end(), p.indices.begin() + ptrdiff_t(size_t(i) * p.topk));
  }

  // The cache's last page is a used one: the page of the listed row nearest
  // a page's end (row 63 where one is listed) trades places with it, so
  // that under the memory check a read past the last row the kernel loads
  // leaves the allocation.
  {
    int best_page = -1, best_offset = -1;
    std::vector<int> plan_row(size_t(p.topk));
    for (int i = 0; i < p.items; ++i) {
      const int b = i / p.s_q;
      const int count = build_plan_row(&p.indices[size_t(i) * p.topk], p.topk, c.seqlens_k[size_t(b)],
                                       &p.block_table[size_t(b) * p.max_blocks], plan_row.data());
      for (int j = 0; j < count; ++j) {
        if (plan_row[size_t(j)] % kPage > best_offset) {
          best_offset = plan_row[size_t(j)] % kPage;
          best_page = plan_row[size_t(j)] / kPage;
        }
      }
    }
    const int last = p.num_pages - 1;
    if (best_page >= 0 && best_page != last) {
      for (int& e : p.block_table) e = e == best_page ? last : e == last ? best_page : e;
    }
  }

  // Every row starts poisoned; only the listed ones get values.
  const size_t row_elems = size_t(p.h_k) * kD;
  p.kcache.resize(size_t(p.num_pages) * kPage * row_elems);
  for (size_t e = 0; e < p.kcache.size(); ++e) p.kcache[e] = poison_value<KV>(c.poison, e / kD);
  p.item_lengths.resize(size_t(p.items));
  // Plan entries at and past an item's count must never be read: they name
  // a poisoned row of the spare page, so a use shows as NaN in the results.
  p.gather_rows.assign(size_t(p.items) * p.topk, kSparePage * kPage);
  p.gather_counts.resize(size_t(p.items));
  std::vector<bool> filled(size_t(p.num_pages) * kPage, false);
  for (int i = 0; i < p.items; ++i) {
    const int b = i / p.s_q;
    p.item_lengths[size_t(i)] = std::min(c.seqlens_k[size_t(b)], p.topk);
    int* plan_row = &p.gather_rows[size_t(i) * p.topk];
    const int count = build_plan_row(&p.indices[size_t(i) * p.topk], p.topk, c.seqlens_k[size_t(b)],
                                     &p.block_table[size_t(b) * p.max_blocks], plan_row);
    p.gather_counts[size_t(i)] = count;
    for (int j = 0; j < count; ++j) {
      const int row = plan_row[j];
      if (filled[size_t(row)]) continue;
      filled[size_t(row)] = true;
      for (size_t e = 0; e < row_elems; ++e) p.kcache[size_t(row) * row_elems + e] = KV(value(gen) * kv_range);
    }
  }

  // Final outputs with padded strides, each followed by a guard tail; the
  // scratch buffers as the operator sizes them.
  p.o_head_stride = kDv + kColPad;
  p.o_row_stride = p.h_k * p.o_head_stride;
  p.o_batch_stride = (p.ngroups + kRowPad) * p.o_row_stride;
  p.out.assign(size_t(p.items) * p.o_batch_stride + kRowPad * p.o_row_stride, T(kSentinel));
  const size_t rows = size_t(p.h_k) * p.ngroups;
  p.lse.assign(size_t(p.items) * rows + kRowPad, kSentinel);
  p.lse_accum.assign(size_t(p.items + p.parts) * rows, kSentinel);
  p.out_accum.assign(size_t(p.items + p.parts) * rows * kDv, kSentinel);

  // The sparse schedule: the dense one over the item lengths, marked sparse.
  decode_record::make_sparse_schedule(p.item_lengths, p.parts, p.s_q, p.topk, p.metadata, p.num_splits);
  p.params.base = decode_record::make_params(
      decode_record::Shape{p.items, p.ngroups, p.h_k, p.ngroups, false, c.softmax_scale, p.max_blocks, p.parts,
                           p.o_batch_stride, p.o_row_stride, p.o_head_stride, p.num_pages},
      decode_record::Buffers{p.item_lengths.data(), p.q.data(), p.kcache.data(), p.out.data(), p.lse.data(),
                             p.block_table.data(), p.metadata.data(), p.num_splits.data(), p.lse_accum.data(),
                             p.out_accum.data()});
  p.params.gather_rows_ptr = p.gather_rows.data();
  p.params.gather_counts_ptr = p.gather_counts.data();
  p.params.kv_scale_ptr = std::is_same<KV, T>::value ? nullptr : &p.kv_scale;
  p.params.seqlen_q = p.s_q;
  p.params.topk = p.topk;
  return p;
}

// float64 attention of query head `g` of key head `head` at item `item` over
// the tokens its index list names, read through the block table.
template <typename T, typename KV>
RowReference sparse_reference_row(const SparseProblem<T, KV>& p, float softmax_scale, int item, int head, int g) {
  RowReference ref{true, 0.0, 0.0, std::vector<double>(kDv, 0.0), 0, 0, 0.0};
  const int b = item / p.s_q;
  const int length = p.seqlens_k[size_t(b)];
  const T* q = &p.q[((size_t(item) * p.ngroups + g) * p.h_k + head) * kD];
  std::vector<const KV*> keys;
  for (int j = 0; j < p.topk; ++j) {
    const int t = p.indices[size_t(item) * p.topk + j];
    if (t < 0 || t >= length) continue;
    const int page = p.block_table[size_t(b) * p.max_blocks + t / kPage];
    keys.push_back(&p.kcache[((size_t(page) * kPage + t % kPage) * p.h_k + head) * kD]);
  }
  attend_rows(ref, q, keys, softmax_scale, p.kv_scale);
  ref.piece_keys = ref.keys;
  return ref;
}

// Every final row and log-sum-exp of the decoding step (attention kernel,
// then the combine kernel for the items the schedule cut) against the
// reference; everything outside the valid rows keeps the sentinel. A row
// merged from split pieces carries the pieces' errors (the tolerances of a
// partial row, bounded by those of the whole row) plus that of its merge
// weights exp(lse_piece - lse), which move with the pieces' log-sum-exps.
template <typename T, typename KV>
void check_sparse_results(const SparseCase& c, const SparseProblem<T, KV>& p) {
  const AttnCase shape{c.name, {}, 1, c.ngroups, c.num_heads_k, c.num_sm_parts, false, c.softmax_scale};
  size_t rows_written = 0;
  for (int item = 0; item < p.items; ++item) {
    const bool split = p.num_splits[size_t(item) + 1] - p.num_splits[size_t(item)] > 1;
    for (int head = 0; head < p.h_k; ++head) {
      for (int g = 0; g < p.ngroups; ++g) {
        SCOPED_TRACE("item " + std::to_string(item) + " head " + std::to_string(head) + " row " +
                     std::to_string(g) + (split ? " (split)" : " (whole)") + " plan entries " +
                     std::to_string(p.gather_counts[size_t(item)]));
        const RowReference ref = sparse_reference_row(p, c.softmax_scale, item, head, g);
        const double got_lse = p.lse[(size_t(item) * p.h_k + head) * p.ngroups + g];
        const T* o = &p.out[size_t(item * p.o_batch_stride + g * p.o_row_stride + head * p.o_head_stride)];
        ++rows_written;
        if (ref.empty) {
          EXPECT_EQ(got_lse, kInf);
          for (int x = 0; x < kDv; ++x) ASSERT_EQ(to_float(o[x]), 0.0f) << "column " << x;
          continue;
        }
        const double lse_tol = (split ? 2.0 : 1.0) * lse_tolerance(shape, ref);
        EXPECT_NEAR(got_lse, ref.lse, lse_tol);
        const double tol = output_tolerance<T>(shape, ref, true) + (split ? 2 * lse_tol * ref.max_abs_v : 0.0);
        for (int x = 0; x < kDv; ++x) ASSERT_NEAR(to_float(o[x]), ref.out[size_t(x)], tol) << "column " << x;
      }
    }
  }
  size_t sentinels = 0;
  for (const T& v : p.out) sentinels += to_float(v) == kSentinel;
  EXPECT_EQ(sentinels, p.out.size() - rows_written * kDv) << "final outputs written outside the valid rows";
  size_t lse_sentinels = 0;
  for (float v : p.lse) lse_sentinels += v == kSentinel;
  EXPECT_EQ(lse_sentinels, p.lse.size() - rows_written);
}

}  // namespace sparse_test
