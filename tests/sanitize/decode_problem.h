// A small decoding step (bf16, one key head) for the sanitizer tests: the
// schedule from the metadata kernel, then the attention and combine
// kernels through the launcher. Every buffer is a vector of its own, sized
// exactly, so that an access past one of them leaves its allocation.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "emudev/runtime.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params.h"
#include "tests/cpp/decode_record.h"

#include <cutlass/bfloat16.h>

namespace sanitize_test {

using T = cutlass::bfloat16_t;
constexpr int kD = 576;
constexpr int kDv = 512;
constexpr int kPage = 64;

struct DecodeProblem {
  int batch = 0, seqlen_q = 1, parts = 1, num_pages = 0, max_blocks = 0;
  std::vector<int> seqlens_k;
  std::vector<T> q, kcache;
  std::vector<int> block_table;
  std::vector<int> metadata, num_splits;
  std::vector<T> out;
  std::vector<float> lse, lse_accum, out_accum;
  Flash_fwd_mla_params params{};
};

inline int blocks_of(int seqlen) { return (seqlen + kPage - 1) / kPage; }

using decode_record::make_schedule;

// Pages are handed out in order; the block table has `max_blocks` entries
// per sequence (0: exactly as many as the longest sequence needs).
inline DecodeProblem make_decode_problem(std::vector<int> seqlens, int parts, int max_blocks = 0,
                                         int seqlen_q = 1) {
  DecodeProblem p;
  p.batch = int(seqlens.size());
  p.seqlen_q = seqlen_q;
  p.parts = parts;
  p.seqlens_k = seqlens;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int s : seqlens) {
    p.num_pages += blocks_of(s);
    if (max_blocks == 0) p.max_blocks = std::max(p.max_blocks, blocks_of(s));
  }
  if (max_blocks > 0) p.max_blocks = max_blocks;
  p.q.resize(std::size_t(p.batch) * seqlen_q * kD);
  for (T& v : p.q) v = T(value(gen));
  p.kcache.resize(std::size_t(p.num_pages) * kPage * kD);
  for (T& v : p.kcache) v = T(value(gen));
  p.block_table.assign(std::size_t(p.batch) * p.max_blocks, 0);
  int next = 0;
  for (int b = 0; b < p.batch; ++b)
    for (int n = 0; n < blocks_of(seqlens[b]) && n < p.max_blocks; ++n)
      p.block_table[std::size_t(b) * p.max_blocks + n] = next++;
  const std::size_t rows = std::size_t(p.batch) * seqlen_q;
  p.out.assign(rows * kDv, T(0.0f));
  p.lse.assign(rows, 0.0f);
  p.lse_accum.assign(std::size_t(p.batch + parts) * seqlen_q, 0.0f);
  p.out_accum.assign(std::size_t(p.batch + parts) * seqlen_q * kDv, 0.0f);
  make_schedule(p.seqlens_k, parts, p.metadata, p.num_splits);

  p.params = decode_record::make_params(
      decode_record::Shape{p.batch, seqlen_q, 1, 1, false, 0.0625f, p.max_blocks, parts, int64_t(seqlen_q) * kDv,
                           kDv, kDv, p.num_pages},
      decode_record::Buffers{p.seqlens_k.data(), p.q.data(), p.kcache.data(), p.out.data(), p.lse.data(),
                             p.block_table.data(), p.metadata.data(), p.num_splits.data(), p.lse_accum.data(),
                             p.out_accum.data()});
  return p;
}

// Attention and combine, then a synchronisation; the launch's status.
inline emudev::Status run_decode(DecodeProblem& p) {
  run_mha_fwd_splitkv_mla<T, 576>(p.params, nullptr);
  return emudev::device_synchronize();
}

// The same step as a packed query (every sequence with its seqlen_q
// positions, so the packed rows are the fixed ones in the same buffers),
// through the packed kernels and their combine kernel.
inline emudev::Status run_packed_decode(DecodeProblem& p) {
  std::vector<int> cu(1, 0);
  for (int b = 0; b < p.batch; ++b) cu.push_back(cu.back() + p.seqlen_q);
  Packed_query_params<Flash_fwd_mla_params> packed{p.params, cu.data(), cu.back(), p.seqlen_q};
  Flash_fwd_mla_params& r = packed.record;
  r.q_batch_stride = 0;
  r.q_row_stride = kD;
  r.q_head_stride = kD;
  r.o_batch_stride = 0;
  r.o_row_stride = kDv;
  r.o_head_stride = kDv;
  run_mha_fwd_splitkv_mla_varlen<T>(packed, nullptr);
  return emudev::device_synchronize();
}

}  // namespace sanitize_test
