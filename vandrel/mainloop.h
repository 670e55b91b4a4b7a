// The block loop of one sequence piece: a compute warpgroup (threads 0-127)
// that turns scores into probabilities and a second warpgroup (threads
// 128-255) that fills the key tiles into shared memory. Both accumulate half
// of the value product: the values are the first 512 channels of the key
// rows already in shared memory, so the key tile serves both products.
//
// The second warpgroup's loop is written once, over a key source (where the
// rows of block n live, what to read a block ahead: key_source.h) and a
// tile format (how a buffer of the 16-bit tile is filled from those rows,
// and whether its value product runs a block behind: tile_format.h).
//
// Per block n (descending, starting with the piece's last block):
//   barrier 0               tile n visible; the free key buffer and the
//                           exchange areas are free
//   second:  fills tile n - 1 into the other buffer, waits for the
//            probabilities (barrier 1), then O[:, 256..511] += P V(n) (a
//            format that owes its product runs it after barrier 0 of block
//            n - 1 instead, between the two parts of its fill)
//   compute: S = Q K(n)^T, softmax, publishes P and the rescale factors,
//            then O[:, 0..255] += P V(n)
// A format with kScoresAhead runs run_converter_warpgroup and
// run_compute_warpgroup_ahead instead, which hand a block over by two
// one-way barriers (their comments say when what runs).
#pragma once

#include <cstdint>
#include <type_traits>

#include "vandrel/fragment_layout.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/key_source.h"
#include "vandrel/mla_params.h"
#include "vandrel/piece.h"
#include "vandrel/query_layout.h"
#include "vandrel/softmax.h"
#include "vandrel/tile_format.h"
#include "vandrel/arch.h"

namespace flash {

// ---- the two products ---------------------------------------------------------

// Shared-operand descriptor fields of the two products and the start step of MMA
// s (the start field counts 16-byte units). Scores: both tiles K-major,
// channels 16 s .. 16 s + 15 in slab s / 4, 32 bytes further per step inside
// a slab. Values: the key tile read MN-major from the warpgroup's first
// value slab, 64 channels per slab (LBO = slab step), eight keys per 1024
// bytes (SBO); 16 keys = 16 rows of 128 bytes further per step.
constexpr uint32_t kScoreOperandLbo = 16;  // unused by K-major operands; 16 bytes by convention
constexpr uint32_t kScoreOperandSbo = 8 * 128;
template <typename Kernel_traits>
__host__ __device__ __forceinline__ constexpr uint64_t score_operand_step(int s) {
  return uint64_t((s / 4) * Kernel_traits::kSlabBytes + (s % 4) * 32) >> 4;
}
template <typename Kernel_traits>
__device__ __forceinline__ uint64_t value_operand_desc(const typename Kernel_traits::Element* first_slab) {
  return arch::make_smem_desc_sw128(first_slab, Kernel_traits::kSlabBytes, 8 * 128);
}
__host__ __device__ __forceinline__ constexpr uint64_t value_operand_step(int s) { return uint64_t((s * 16 * 128) >> 4); }

// S (64 x 64) = Q (64 x 576) K^T: 36 MMAs of 16 channels each, channels
// 16 s .. 16 s + 15 from slab s / 4 of both tiles (32 bytes further per step
// inside a slab). issue_score_product issues them and commits them as one
// group; until its wait the caller must leave acc_s alone.
template <typename Kernel_traits>
__device__ __forceinline__ void issue_score_product(const typename Kernel_traits::Element* sQ,
                                                    const typename Kernel_traits::Element* sK, float (&acc_s)[32]) {
  using Mma = typename arch::Mma_atoms<typename Kernel_traits::Element>::Score;
  const uint64_t desc_q = arch::make_smem_desc_sw128(sQ, kScoreOperandLbo, kScoreOperandSbo);
  const uint64_t desc_k = arch::make_smem_desc_sw128(sK, kScoreOperandLbo, kScoreOperandSbo);
  arch::fence_operands(acc_s);
  arch::wgmma_fence();
#pragma unroll
  for (int s = 0; s < Kernel_traits::kHeadDim / Kernel_traits::kMmaK; ++s) {
    const uint64_t step = score_operand_step<Kernel_traits>(s);
    Mma::fma(desc_q + step, desc_k + step, acc_s, s > 0);
  }
  arch::wgmma_commit();
}

template <typename Kernel_traits>
__device__ __forceinline__ void score_product(const typename Kernel_traits::Element* sQ,
                                              const typename Kernel_traits::Element* sK, float (&acc_s)[32]) {
  issue_score_product<Kernel_traits>(sQ, sK, acc_s);
  arch::wgmma_wait<0>();
  arch::fence_operands(acc_s);
}

// O_w (64 x 256) += P (64 x 64, registers) V_w: four MMAs of 16 keys each;
// sV points at the warpgroup's first value slab. The probabilities of column
// groups 2 s and 2 s + 1 (p[4 s .. 4 s + 3]) are exactly the register
// operand of MMA s. The value operand is the key tile read MN-major: 64
// channels per slab (LBO = slab step), eight keys per 1024 bytes (SBO).
// issue_output_product only issues and commits: until finish_output_product
// (the wait) the caller must leave p and acc_o alone.
template <typename Kernel_traits>
__device__ __forceinline__ void issue_output_product(uint32_t (&p)[16], const typename Kernel_traits::Element* sV,
                                                     float (&acc_o)[128]) {
  using Mma = typename arch::Mma_atoms<typename Kernel_traits::Element>::Output;
  const uint64_t desc_v = value_operand_desc<Kernel_traits>(sV);
  arch::fence_operands(p);
  arch::fence_operands(acc_o);
  arch::wgmma_fence();
#pragma unroll
  for (int s = 0; s < Kernel_traits::kBlockN / Kernel_traits::kMmaK; ++s) {
    Mma::fma(&p[4 * s], desc_v + value_operand_step(s), acc_o, true);
  }
  arch::wgmma_commit();
}

// issue_output_product in two groups, keys 0-31 and 32-63: once the first
// has been waited for (wgmma_wait<1>) rows 0-31 of the value slabs are no
// longer read. Until finish_output_product the caller must leave p and
// acc_o alone.
template <typename Kernel_traits>
__device__ __forceinline__ void issue_output_product_in_halves(uint32_t (&p)[16],
                                                               const typename Kernel_traits::Element* sV,
                                                               float (&acc_o)[128]) {
  using Mma = typename arch::Mma_atoms<typename Kernel_traits::Element>::Output;
  constexpr int kSteps = Kernel_traits::kBlockN / Kernel_traits::kMmaK;
  const uint64_t desc_v = value_operand_desc<Kernel_traits>(sV);
  arch::fence_operands(p);
  arch::fence_operands(acc_o);
  arch::wgmma_fence();
#pragma unroll
  for (int s = 0; s < kSteps; ++s) {
    Mma::fma(&p[4 * s], desc_v + value_operand_step(s), acc_o, true);
    if (s == kSteps / 2 - 1 || s == kSteps - 1) arch::wgmma_commit();
  }
}

__device__ __forceinline__ void finish_output_product(uint32_t (&p)[16], float (&acc_o)[128]) {
  arch::wgmma_wait<0>();
  arch::fence_operands(acc_o);
  arch::fence_operands(p);
}

template <typename Kernel_traits>
__device__ __forceinline__ void output_product(uint32_t (&p)[16], const typename Kernel_traits::Element* sV,
                                               float (&acc_o)[128]) {
  issue_output_product<Kernel_traits>(p, sV, acc_o);
  finish_output_product(p, acc_o);
}

__device__ __forceinline__ void scale_rows(float (&acc_o)[128], float f0, float f1) {
#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] *= ((i >> 1) & 1) ? f1 : f0;
}

// ---- the second warpgroup's side of the exchange -------------------------------

// The probabilities that compute thread u published for the current block:
// the register operand of the value product of thread u of the second
// warpgroup, which shares its rows.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void read_probabilities(SharedStorage& smem, int u, uint32_t (&p)[16]) {
#pragma unroll
  for (int g = 0; g < Kernel_traits::kBlockN / 8; ++g) {
    const uint2 piece_g = smem.loop.sProb[g][u];
    p[2 * g] = piece_g.x;
    p[2 * g + 1] = piece_g.y;
  }
}

// The end of the second warpgroup's piece: waits for the compute
// warpgroup's softmax statistics of the rows it shares and takes them.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void receive_row_stats(SharedStorage& smem, int u, Row_stats& stats) {
  arch::named_barrier_sync(Kernel_traits::kBarrierStatsReady, Kernel_traits::kBarrierThreads);
  const float2 m = smem.epilogue.sRowMax[u];
  const float2 l = smem.epilogue.sRowSum[u];
  stats.row_max[0] = m.x;
  stats.row_max[1] = m.y;
  stats.row_sum[0] = l.x;
  stats.row_sum[1] = l.y;
}

// ---- the second warpgroup ------------------------------------------------------

// The piece's query tile into sQuery, as thread u (0..127) of the warpgroup
// that copies: rows past the sequence's rows are neither copied nor cleared
// (their results are never stored).
template <typename Kernel_traits, typename Rows>
__device__ __forceinline__ void copy_query_tile_async(const Flash_fwd_mla_params& params, const Piece& piece,
                                                      const Rows& rows, typename Kernel_traits::Element* sQuery,
                                                      int u) {
  using Element = typename Kernel_traits::Element;
  const Element* q = reinterpret_cast<const Element*>(params.q_ptr) +
                     rows.sequence_offset(piece.batch_idx, params.q_batch_stride, params.q_row_stride) +
                     int64_t(piece.q_tile * Kernel_traits::kBlockM) * params.q_row_stride +
                     piece.head_idx * params.q_head_stride;
  copy_tile_async<Kernel_traits, Past_valid_rows::kSkipped>(
      sQuery, Strided_rows<Element>{q, params.q_row_stride},
      rows.seqlen_q(params) - piece.q_tile * Kernel_traits::kBlockM, u);
}

// The value product the second warpgroup owes for the block before the
// current one: its accumulator rescaled by that block's factors f, then
// its half of P V from key tile `tile` (its value slabs 4-7).
template <typename Kernel_traits>
__device__ __forceinline__ void owed_output_product(uint32_t (&p)[16], float2 f,
                                                    const typename Kernel_traits::Element* tile,
                                                    float (&acc_o)[128]) {
  scale_rows(acc_o, f.x, f.y);
  issue_output_product<Kernel_traits>(p, tile + Kernel_traits::kNSlabsPerWarpgroup * Kernel_traits::kSlabElems,
                                      acc_o);
  finish_output_product(p, acc_o);
}

template <typename Kernel_traits, typename Format, typename Key_source, typename Record, typename Rows,
          typename SharedStorage>
__device__ __forceinline__ void run_second_warpgroup(const Record& record, const Piece& piece, const Rows& rows,
                                                     SharedStorage& smem, float (&acc_o)[128], Row_stats& stats) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const Flash_fwd_mla_params& params = base_of(record);
  const int u = threadIdx.x - Kernel_traits::kNThreadsWarpgroup;
  const int n_first = piece.block_end - 1;
  const bool any_block = piece.block_end > piece.block_begin;

  using Cursor =
      typename Key_source::template Cursor<typename Format::Code, Format::kRowsPerThread, Format::kThreadsPerRow>;
  const Cursor keys(record, piece);
  typename Cursor::Ahead ahead;
  // Without a block nothing would wait for a query copy, and it could land
  // on the statistics that the compute warpgroup writes to the same bytes.
  if (any_block) {
    copy_query_tile_async<Kernel_traits>(params, piece, rows, smem.loop.sQuery, u);
    // A format that stores its tiles itself leaves the query copy alone in
    // its group; asynchronous fills join it.
    if constexpr (!Format::kAsyncFill) arch::cp_async_commit();
    // The first block processed is the only one that can run past the
    // key length. A format that prefetches looks the second block up
    // first, both lookups in flight together, and asks for the second
    // block's rows before the first fill waits for its loads.
    const int first_rows = piece.seqlen_k - kBlockN * n_first;
    Element* const first_tile = smem.loop.sKey[n_first % 2];
    const bool second_block = n_first - 1 >= piece.block_begin;
    if constexpr (Format::kPrefetches) {
      if (second_block) keys.read_ahead(n_first - 1, u, ahead);
    }
    keys.with_block(n_first, u, [&](const auto& rows) {
      if constexpr (Format::kPrefetches) {
        if (second_block) Format::prefetch(Format::thread_rows(keys.next_block(ahead), u), u);
      }
      Format::fill_first(first_tile, Format::thread_rows(rows, u), first_rows, u);
    });
    if constexpr (!Format::kPrefetches) {
      if (second_block) keys.read_ahead(n_first - 1, u, ahead);
    }
    if constexpr (Format::kAsyncFill) arch::cp_async_commit();
  }

#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] = 0.0f;

  // The probabilities and rescale factors of the block whose value product
  // this warpgroup still owes (the previous block of the loop).
  uint32_t p[16];
  float2 f_owed = make_float2(0.0f, 0.0f);
  bool owed = false;
  if constexpr (Format::kOwesValueProduct) {
#pragma unroll
    for (int i = 0; i < 16; ++i) p[i] = 0u;
  }

  for (int n = n_first; n >= piece.block_begin; --n) {
    // Copies are waited for, and stores made visible to the MMA unit by the
    // threads that wrote them, before the barrier that publishes the tile.
    arch::cp_async_wait_all();
    arch::fence_proxy_async();
    arch::named_barrier_sync(Kernel_traits::kBarrierBlock, Kernel_traits::kBarrierThreads);

    const bool fill_next = n - 1 >= piece.block_begin;
    // Block n - 1 goes into the buffer of block n + 1, the tile of the owed
    // product if there is one. As (n - 1) % 2 it is only named inside a
    // fill: here n - 1 may be -1.
    Element* const owed_tile = smem.loop.sKey[(n + 1) % 2];
    const int next_buffer = (n - 1) % 2;
    const auto next_tile = [&] {
      if constexpr (Format::kOwesValueProduct) {
        return owed_tile;
      } else {
        return smem.loop.sKey[next_buffer];
      }
    };
    const auto next_rows = Format::thread_rows(keys.next_block(ahead), u);
    // A format that prefetches has the rows of block n - 1 in next_rows
    // now: block n - 2 is looked up at once, and its rows are asked for in
    // L2 once the free part of block n - 1 is filled, a block before their
    // own fill.
    const bool prefetch_next = n - 2 >= piece.block_begin;
    if constexpr (Format::kPrefetches) {
      if (prefetch_next) keys.read_ahead(n - 2, u, ahead);
    }
    if (fill_next) Format::fill_free(next_tile(), next_rows, u);
    if constexpr (Format::kPrefetches) {
      if (prefetch_next) Format::prefetch(Format::thread_rows(keys.next_block(ahead), u), u);
    }
    if constexpr (Format::kOwesValueProduct && Format::kRestFollowsProductHalves) {
      // The rows of the owed product's first half are refilled while its
      // second half runs.
      if (owed) {
        scale_rows(acc_o, f_owed.x, f_owed.y);
        issue_output_product_in_halves<Kernel_traits>(
            p, owed_tile + Kernel_traits::kNSlabsPerWarpgroup * Kernel_traits::kSlabElems, acc_o);
        arch::wgmma_wait<1>();
        typename Format::Rest_state rest;
        if (fill_next) Format::template stage_rest<0>(next_tile(), next_rows, u, rest);
        finish_output_product(p, acc_o);
        if (fill_next) {
          Format::template stage_rest<1>(next_tile(), next_rows, u, rest);
          Format::convert_rest(next_tile(), u, rest);
        }
      } else if (fill_next) {
        Format::fill_rest(next_tile(), next_rows, u);
      }
    } else if constexpr (Format::kOwesValueProduct) {
      if (owed) owed_output_product<Kernel_traits>(p, f_owed, owed_tile, acc_o);
    }
    if (fill_next && !Format::kRestFollowsProductHalves) {
      Format::fill_rest(next_tile(), next_rows, u);
      // Read a block ahead so that the lookup never delays a fill. A fill of
      // the warpgroup's own loads reads right after them; asynchronous
      // copies are in flight, and the lookup waits with the probabilities.
      if constexpr (!Format::kAsyncFill && !Format::kPrefetches) {
        if (n - 2 >= piece.block_begin) keys.read_ahead(n - 2, u, ahead);
      }
    }

    arch::named_barrier_sync(Kernel_traits::kBarrierProbReady, Kernel_traits::kBarrierThreads);
    if constexpr (Format::kAsyncFill) {
      if (n - 2 >= piece.block_begin) keys.read_ahead(n - 2, u, ahead);
    }

    const float2 f = smem.loop.sRescale[u];
    if constexpr (Format::kOwesValueProduct) {
      f_owed = f;
      read_probabilities<Kernel_traits>(smem, u, p);
      owed = true;
    } else {
      scale_rows(acc_o, f.x, f.y);
      read_probabilities<Kernel_traits>(smem, u, p);
      output_product<Kernel_traits>(
          p, smem.loop.sKey[n % 2] + Kernel_traits::kNSlabsPerWarpgroup * Kernel_traits::kSlabElems, acc_o);
    }
  }

  // The last block's product: its tile is never overwritten in the loop.
  if constexpr (Format::kOwesValueProduct) {
    if (owed) owed_output_product<Kernel_traits>(p, f_owed, smem.loop.sKey[piece.block_begin % 2], acc_o);
  }

  receive_row_stats<Kernel_traits>(smem, u, stats);
}

// ---- the converter warpgroup of a format that owes its value product ----------
//
// Its value product of block n runs a block late, behind the compute
// warpgroup's scores of block n - 1, and the two warpgroups hand a block
// over with one-way barriers, so that the compute warpgroup can queue the
// scores of the next block behind its own value product:
//   tile ready   the converter arrives once tile n - 1 is in shared memory
//                (after it has taken the probabilities of block n); the
//                compute warpgroup waits for it before S(n - 1)
//   buffer free  the compute warpgroup arrives once its value product of
//                block n + 1 has completed and all of S(n) is issued; the
//                converter waits for it before it fills tile n - 1 into
//                that buffer and queues its owed product P V(n + 1)
//   prob ready   the probabilities and rescale factors of block n
// Every arrival at a barrier is followed by the other side's wait before
// the next arrival at it, as named barriers need.
template <typename Kernel_traits, typename Format, typename Key_source, typename Record, typename Rows,
          typename SharedStorage>
__device__ __forceinline__ void run_converter_warpgroup(const Record& record, const Piece& piece, const Rows& rows,
                                                        SharedStorage& smem, float (&acc_o)[128], Row_stats& stats) {
  static_assert(Format::kOwesValueProduct && Format::kScoresAhead && Format::kRestFollowsProductHalves && Format::kPrefetches &&
                    !Format::kAsyncFill,
                "the converter loop: own stores, rows prefetched a block ahead, the rest behind the owed product");
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kOwnSlabs = Kernel_traits::kNSlabsPerWarpgroup * Kernel_traits::kSlabElems;
  const Flash_fwd_mla_params& params = base_of(record);
  const int u = threadIdx.x - Kernel_traits::kNThreadsWarpgroup;
  const int n_first = piece.block_end - 1;
  const bool any_block = piece.block_end > piece.block_begin;

  using Cursor =
      typename Key_source::template Cursor<typename Format::Code, Format::kRowsPerThread, Format::kThreadsPerRow>;
  const Cursor keys(record, piece);
  typename Cursor::Ahead ahead;
  // Without a block nothing would wait for a query copy, and it could land
  // on the statistics that the compute warpgroup writes to the same bytes.
  if (any_block) {
    copy_query_tile_async<Kernel_traits>(params, piece, rows, smem.loop.sQuery, u);
    arch::cp_async_commit();
    // The first block processed is the only one that can run past the key
    // length. The second block is looked up first, both lookups in flight
    // together, and its rows are asked for before the first fill waits.
    const int first_rows = piece.seqlen_k - kBlockN * n_first;
    const bool second_block = n_first - 1 >= piece.block_begin;
    if (second_block) keys.read_ahead(n_first - 1, u, ahead);
    keys.with_block(n_first, u, [&](const auto& rows) {
      if (second_block) Format::prefetch(Format::thread_rows(keys.next_block(ahead), u), u);
      Format::fill_first(smem.loop.sKey[n_first % 2], Format::thread_rows(rows, u), first_rows, u);
    });
    arch::cp_async_wait_all();
    arch::fence_proxy_async();
    arch::named_barrier_arrive(Kernel_traits::kBarrierTileReady, Kernel_traits::kBarrierThreads);
  }

#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] = 0.0f;

  // The probabilities and rescale factors of the block whose value product
  // this warpgroup still owes (the previous block of the loop).
  uint32_t p[16];
#pragma unroll
  for (int i = 0; i < 16; ++i) p[i] = 0u;
  float2 f_owed = make_float2(0.0f, 0.0f);

  // Block n of the piece; the first one processed owes nothing. Written
  // once, instantiated for both, so that the owed product is issued and
  // waited for on one straight path.
  const auto block = [&](int n, auto owed_product) {
    constexpr bool kOwed = decltype(owed_product)::value;
    const bool fill_next = n - 1 >= piece.block_begin;
    // Block n - 1 goes into the buffer of block n + 1, the tile of the owed
    // product.
    Element* const tile = smem.loop.sKey[(n + 1) % 2];
    const auto next_rows = Format::thread_rows(keys.next_block(ahead), u);
    // The rows of block n - 1 are in next_rows now: block n - 2 is looked up
    // at once, and its rows are asked for in L2 once the free part of block
    // n - 1 is filled, a block before their own fill.
    const bool prefetch_next = n - 2 >= piece.block_begin;
    if (prefetch_next) keys.read_ahead(n - 2, u, ahead);
    if constexpr (kOwed) {
      scale_rows(acc_o, f_owed.x, f_owed.y);
      arch::named_barrier_sync(Kernel_traits::kBarrierBufferFree, Kernel_traits::kBarrierThreads);
    }
    // The free part's copies go out first, the owed product is queued while
    // they make their round trip.
    if (fill_next) Format::stage_free(tile, next_rows, u);
    if constexpr (kOwed) issue_output_product_in_halves<Kernel_traits>(p, tile + kOwnSlabs, acc_o);
    if (fill_next) Format::convert_free(tile, u);
    if (prefetch_next) Format::prefetch(Format::thread_rows(keys.next_block(ahead), u), u);
    // The rows of the owed product's first half are refilled while its
    // second half runs.
    typename Format::Rest_state rest;
    if constexpr (kOwed) {
      arch::wgmma_wait<1>();
      if (fill_next) Format::template stage_rest<0>(tile, next_rows, u, rest);
      finish_output_product(p, acc_o);
      if (fill_next) Format::template stage_rest<1>(tile, next_rows, u, rest);
    } else {
      if (fill_next) Format::fill_rest(tile, next_rows, u);
    }

    // The probabilities are taken before tile n - 1 is published: the
    // compute warpgroup overwrites them once it has the tile.
    arch::named_barrier_sync(Kernel_traits::kBarrierProbReady, Kernel_traits::kBarrierThreads);
    if constexpr (kOwed) {
      if (fill_next) Format::convert_rest(tile, u, rest);
    }
    f_owed = smem.loop.sRescale[u];
    read_probabilities<Kernel_traits>(smem, u, p);
    if (fill_next) {
      // Copies are waited for, and stores made visible to the MMA unit by
      // the threads that wrote them, before the tile is published.
      arch::cp_async_wait_all();
      arch::fence_proxy_async();
      arch::named_barrier_arrive(Kernel_traits::kBarrierTileReady, Kernel_traits::kBarrierThreads);
    }
  };
  if (any_block) block(n_first, std::false_type{});
  for (int n = n_first - 1; n >= piece.block_begin; --n) block(n, std::true_type{});

  // The last block's product: its tile is never overwritten in the loop.
  if (any_block) owed_output_product<Kernel_traits>(p, f_owed, smem.loop.sKey[piece.block_begin % 2], acc_o);

  receive_row_stats<Kernel_traits>(smem, u, stats);
}

// ---- compute warpgroup ------------------------------------------------------

// The probabilities of the block as the register operand of the value
// product (p), and, for the other warpgroup, in shared memory with the
// rescale factors; then the arrival that publishes them. The other
// warpgroup multiplies with exactly these rounded values.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void publish_probabilities(SharedStorage& smem, int t, const float (&acc_s)[32],
                                                      const float (&rescale)[2], uint32_t (&p)[16]) {
  using Element = typename Kernel_traits::Element;
#pragma unroll
  for (int i = 0; i < 16; ++i) {
    p[i] = arch::pack_pair<Element>(acc_s[prob_source_register(i / 4, i % 4, 0)],
                                    acc_s[prob_source_register(i / 4, i % 4, 1)]);
  }
  smem.loop.sRescale[t] = make_float2(rescale[0], rescale[1]);
#pragma unroll
  for (int g = 0; g < Kernel_traits::kBlockN / 8; ++g) smem.loop.sProb[g][t] = make_uint2(p[2 * g], p[2 * g + 1]);
  arch::named_barrier_arrive(Kernel_traits::kBarrierProbReady, Kernel_traits::kBarrierThreads);
}

// The end of the compute warpgroup's piece. The loop regions are dead for
// this warpgroup now; the other warpgroup only waits at the statistics
// barrier.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void send_row_stats(SharedStorage& smem, int t, const Online_softmax& softmax,
                                               Row_stats& stats) {
  smem.epilogue.sRowMax[t] = make_float2(softmax.row_max[0], softmax.row_max[1]);
  smem.epilogue.sRowSum[t] = make_float2(softmax.row_sum[0], softmax.row_sum[1]);
  arch::named_barrier_arrive(Kernel_traits::kBarrierStatsReady, Kernel_traits::kBarrierThreads);
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    stats.row_max[h] = softmax.row_max[h];
    stats.row_sum[h] = softmax.row_sum[h];
  }
}

// The work both compute loops hand to softmax_block_with: the output
// accumulator rescaled by the block's factors, kept where the softmax puts
// it (among the exponentials).
__device__ __forceinline__ auto rescale_output_among_exponentials(float (&acc_o)[128]) {
  return [&acc_o](const float (&f)[2]) {
    scale_rows(acc_o, f[0], f[1]);
    arch::keep_here(acc_o);
  };
}

template <typename Kernel_traits, bool Is_causal, bool kRescaleAmongExponentials, typename Rows,
          typename SharedStorage>
__device__ __forceinline__ void run_compute_warpgroup(const Flash_fwd_mla_params& params, const Piece& piece,
                                                      const Rows& rows, SharedStorage& smem, float (&acc_o)[128],
                                                      Row_stats& stats) {
  const int t = threadIdx.x;

#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] = 0.0f;
  Online_softmax softmax = softmax_init<Is_causal>();
  const Score_mask mask = make_score_mask<Is_causal>(piece.seqlen_k, rows.seqlen_q(params), params.ngroups,
                                                     piece.q_tile * Kernel_traits::kBlockM, t);

  for (int n = piece.block_end - 1; n >= piece.block_begin; --n) {
    arch::named_barrier_sync(Kernel_traits::kBarrierBlock, Kernel_traits::kBarrierThreads);

    float acc_s[32];
    score_product<Kernel_traits>(smem.loop.sQuery, smem.loop.sKey[n % 2], acc_s);

    float rescale[2];
    if constexpr (kRescaleAmongExponentials) {
      softmax_block_with<Is_causal>(acc_s, softmax, mask, n, params.softmax_scale_log2, rescale,
                                    rescale_output_among_exponentials(acc_o));
    } else {
      softmax_block<Is_causal>(acc_s, softmax, mask, n, params.softmax_scale_log2, rescale);
    }

    uint32_t p[16];
    publish_probabilities<Kernel_traits>(smem, t, acc_s, rescale, p);

    if constexpr (!kRescaleAmongExponentials) scale_rows(acc_o, rescale[0], rescale[1]);
    output_product<Kernel_traits>(p, smem.loop.sKey[n % 2], acc_o);
    softmax_count_down(softmax);
  }

  send_row_stats<Kernel_traits>(smem, t, softmax, stats);
}

// The compute warpgroup beside run_converter_warpgroup: iteration n runs the
// softmax of block n, issues its value product and, behind it, the scores
// of block n - 1, all of them queued before the wait for the value product
// (so that the tensor cores do not idle while that wait returns), then
// announces the free buffer. Every group is waited for in the iteration
// that commits it. The rescale factors are applied among the exponentials
// (softmax_block_with).
template <typename Kernel_traits, bool Is_causal, typename Rows, typename SharedStorage>
__device__ __forceinline__ void run_compute_warpgroup_ahead(const Flash_fwd_mla_params& params, const Piece& piece,
                                                            const Rows& rows, SharedStorage& smem,
                                                            float (&acc_o)[128], Row_stats& stats) {
  const int t = threadIdx.x;

#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] = 0.0f;
  Online_softmax softmax = softmax_init<Is_causal>();
  const Score_mask mask = make_score_mask<Is_causal>(piece.seqlen_k, rows.seqlen_q(params), params.ngroups,
                                                     piece.q_tile * Kernel_traits::kBlockM, t);

  float acc_s[32];
  if (piece.block_end > piece.block_begin) {
    arch::named_barrier_sync(Kernel_traits::kBarrierTileReady, Kernel_traits::kBarrierThreads);
    score_product<Kernel_traits>(smem.loop.sQuery, smem.loop.sKey[(piece.block_end - 1) % 2], acc_s);
  }

  // Block n; all but the piece's last also queue the scores of block n - 1.
  // Written once, instantiated for both, so that each path waits for what
  // it issues on one straight path.
  const auto block = [&](int n, auto scores_next) {
    constexpr bool kScoresNext = decltype(scores_next)::value;
    float rescale[2];
    softmax_block_with<Is_causal, true>(acc_s, softmax, mask, n, params.softmax_scale_log2, rescale,
                                        rescale_output_among_exponentials(acc_o));
    uint32_t p[16];
    publish_probabilities<Kernel_traits>(smem, t, acc_s, rescale, p);
    issue_output_product<Kernel_traits>(p, smem.loop.sKey[n % 2], acc_o);
    if constexpr (kScoresNext) {
      const auto* const next_tile = smem.loop.sKey[(n - 1) % 2];
      arch::named_barrier_sync(Kernel_traits::kBarrierTileReady, Kernel_traits::kBarrierThreads);
      issue_score_product<Kernel_traits>(smem.loop.sQuery, next_tile, acc_s);
      arch::wgmma_wait<1>();
      arch::fence_operands(acc_o);
      arch::fence_operands(p);
      arch::named_barrier_arrive(Kernel_traits::kBarrierBufferFree, Kernel_traits::kBarrierThreads);
      arch::wgmma_wait<0>();
      arch::fence_operands(acc_s);
    } else {
      finish_output_product(p, acc_o);
    }
    softmax_count_down(softmax);
  };
  for (int n = piece.block_end - 1; n > piece.block_begin; --n) block(n, std::true_type{});
  if (piece.block_end > piece.block_begin) block(piece.block_begin, std::false_type{});

  send_row_stats<Kernel_traits>(smem, t, softmax, stats);
}

}  // namespace flash
