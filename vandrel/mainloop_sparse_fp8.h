// The gather converter of the sparse block loop for an e4m3 cache: the
// converter warpgroup (threads 128-255) of mainloop_fp8.h with the raw key
// rows of a slot group gathered through the item's plan.
//
// Same design as the dense converter (docs/fp8-block-loop.md): ordinary
// 16-byte loads of the raw codes, conversion in registers, 16-byte stores
// into the free 16-bit key buffer, fence.proxy.async by the storing threads
// before barrier 0 publishes the tile, and the warpgroup's half of the value
// product one group behind the compute warpgroup's. Thread u converts raw
// chunk u % 4 of tile rows u / 4 and u / 4 + 32; each of the two rows comes
// from its own plan entry (cache row (r >> 6, r & 63)), so four consecutive
// threads still read 64 contiguous bytes of one cache row. The plan entries
// of group n - 2 are read after the conversion of group n - 1, one group
// ahead of their loads.
#pragma once

#include <cstdint>

#include "vandrel/kernel_traits_fp8.h"
#include "vandrel/mainloop.h"
#include "vandrel/mainloop_fp8.h"
#include "vandrel/mainloop_sparse.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/arch.h"

namespace flash {

// ---- tiles -------------------------------------------------------------------

// The rows of a gathered tile, for convert_key_slabs (mainloop_fp8.h):
// thread u's raw codes of tile row u / 4 + 32 i start at src[i], in the
// cache row of its plan entry.
struct Gathered_raw_rows {
  const uint8_t* src[2];
  __device__ __forceinline__ const uint8_t* operator()(int i) const { return src[i]; }
};

// A gathered tile is its own rows.
template <typename Kernel_traits>
__device__ __forceinline__ const Gathered_raw_rows& raw_rows_of(const Gathered_raw_rows& rows, int) {
  return rows;
}

// Thread u's rows of a gathered tile from its two plan entries: the start of
// its chunk in each cache row.
template <typename Kernel_traits>
__device__ __forceinline__ Gathered_raw_rows gathered_raw_rows(const uint8_t* key_head, int64_t k_batch_stride,
                                                               int64_t k_row_stride, const int (&rows)[2], int u) {
  const unsigned chunk = unsigned(u) % Kernel_traits::kRawChunksPerSlabRow;
  Gathered_raw_rows raw_rows;
#pragma unroll
  for (int i = 0; i < 2; ++i) {
    raw_rows.src[i] = key_head + gathered_row_offset(rows[i], k_batch_stride, k_row_stride) +
                      chunk * Kernel_traits::kRawChunkCodes;
  }
  return raw_rows;
}

// ---- converter warpgroup ------------------------------------------------------

template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void run_gather_converter_warpgroup(const Flash_fwd_mla_sparse_params& sparse_params,
                                                               const Piece& piece, SharedStorage& smem,
                                                               float (&acc_o)[128], Row_stats& stats) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kThreadsPerRow = Kernel_traits::kRawChunksPerSlabRow;
  const Flash_fwd_mla_params& params = sparse_params.base;
  const int u = threadIdx.x - Kernel_traits::kNThreadsWarpgroup;
  const int n_first = piece.block_end - 1;
  const bool any_block = piece.block_end > piece.block_begin;
  // The fitted piece's key length is the item's plan count.
  const int count = piece.seqlen_k;

  const uint8_t* const key_head = raw_key_head_ptr(params, piece.head_idx);
  const int* const plan = item_plan_ptr(sparse_params, piece.batch_idx);
  int rows_next[2] = {0, 0};
  // Without a group nothing would wait for the query copy, and it could
  // land on the statistics that the compute warpgroup writes to the same
  // bytes.
  if (any_block) {
    copy_query_tile_async<Kernel_traits>(params, piece, smem.loop.sQuery, u);
    arch::cp_async_commit();
    // The first group processed is the only one that can be partial.
    int rows_first[2];
    read_group_plan<2, kThreadsPerRow, true>(plan, n_first, count, u, rows_first);
    const Gathered_raw_rows first =
        gathered_raw_rows<Kernel_traits>(key_head, params.k_batch_stride, params.k_row_stride, rows_first, u);
    const int valid = count - kBlockN * n_first;
    convert_key_slabs_shared_free<Kernel_traits, true>(smem.loop.sKey[n_first % 2], first, valid, u);
    convert_key_slabs_own<Kernel_traits, true>(smem.loop.sKey[n_first % 2], first, valid, u);
    if (n_first - 1 >= piece.block_begin) {
      read_group_plan<2, kThreadsPerRow, false>(plan, n_first - 1, count, u, rows_next);
    }
  }

#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] = 0.0f;

  // The probabilities and rescale factors of the group whose value product
  // this warpgroup still owes (the previous group of the loop).
  uint32_t p[16];
  float2 f_owed = make_float2(0.0f, 0.0f);
  bool owed = false;
#pragma unroll
  for (int i = 0; i < 16; ++i) p[i] = 0u;

  for (int n = n_first; n >= piece.block_begin; --n) {
    // The converted stores (and, first, the query copy) are made visible
    // to the MMA unit by the threads that wrote them, before the barrier
    // that publishes them.
    arch::cp_async_wait_all();
    arch::fence_proxy_async();
    arch::named_barrier_sync(Kernel_traits::kBarrierBlock, Kernel_traits::kBarrierThreads);

    const bool convert_next = n - 1 >= piece.block_begin;
    // Group n - 1 goes into the buffer of group n + 1 ((n + 1) % 2, as
    // n - 1 may be -1).
    Element* const next_tile = smem.loop.sKey[(n + 1) % 2];
    const Gathered_raw_rows next_src =
        gathered_raw_rows<Kernel_traits>(key_head, params.k_batch_stride, params.k_row_stride, rows_next, u);
    if (convert_next) convert_key_slabs_shared_free<Kernel_traits, false>(next_tile, next_src, kBlockN, u);
    if (owed) owed_output_product<Kernel_traits>(p, f_owed, smem.loop.sKey[(n + 1) % 2], acc_o);
    if (convert_next) {
      convert_key_slabs_own<Kernel_traits, false>(next_tile, next_src, kBlockN, u);
      // A group ahead, so that the plan lookup never delays a load.
      if (n - 2 >= piece.block_begin) read_group_plan<2, kThreadsPerRow, false>(plan, n - 2, count, u, rows_next);
    }

    arch::named_barrier_sync(Kernel_traits::kBarrierProbReady, Kernel_traits::kBarrierThreads);
    const float2 f = smem.loop.sRescale[u];
    f_owed = f;
    read_probabilities<Kernel_traits>(smem, u, p);
    owed = true;
  }

  // The last group's product: its tile is never overwritten in the loop.
  if (owed) owed_output_product<Kernel_traits>(p, f_owed, smem.loop.sKey[piece.block_begin % 2], acc_o);

  receive_row_stats<Kernel_traits>(smem, u, stats);
}

}  // namespace flash
