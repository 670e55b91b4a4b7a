// The gather loader of the sparse block loop (16-bit cache): the loader
// warpgroup (threads 128-255) of mainloop.h with the key tiles gathered row
// by row through the item's plan instead of copied page by page.
//
// A slot group n is plan entries [64 n, 64 n + 64) of the item; entry r
// names the cache row (r >> 6, r & 63) (page, row within the page). Per
// group thread u copies 16-byte chunk u % 8 of rows u / 8 + 16 j (j = 0..3)
// in all nine slabs, so eight consecutive threads still read one contiguous
// 128-byte stretch of one cache row; only the row's source changes from row
// to row. The compute warpgroup (run_compute_warpgroup of mainloop.h, non
// causal) runs unchanged, and so do the barriers:
//   barrier 0               group n visible; the other key buffer and the
//                           exchange areas are free
//   loader:  gathers group n - 1 into the other buffer, waits for the
//            probabilities, then O[:, 256..511] += P V(n)
//   compute: S = Q K(n)^T, softmax, publishes P and the rescale factors,
//            then O[:, 0..255] += P V(n)
// The plan entries of group n - 2 are read once the probabilities of group
// n have arrived, one group ahead of their copies, as the dense loader reads
// the next page's table entry.
#pragma once

#include <cstdint>

#include "vandrel/kernel_traits.h"
#include "vandrel/mainloop.h"
#include "vandrel/mla_params.h"
#include "vandrel/mla_params_sparse.h"
#include "vandrel/arch.h"

namespace flash {

// The item's row of the gather plan.
__device__ __forceinline__ const int* item_plan_ptr(const Flash_fwd_mla_sparse_params& sparse_params, int item) {
  return sparse_params.gather_rows_ptr + int64_t(item) * sparse_params.topk;
}

// Element offset of cache row `row` (page * 64 + row within the page) from
// row 0 of the key head in page 0.
__device__ __forceinline__ int64_t gathered_row_offset(int row, int64_t k_batch_stride, int64_t k_row_stride) {
  return int64_t(row >> 6) * k_batch_stride + int64_t(row & 63) * k_row_stride;
}

// The plan entries of group n that thread u of the copying warpgroup
// needs: slots 64 n + u / kThreadsPerRow + (128 / kThreadsPerRow) j. With
// kBounded, slots at or past `count` are not read (their rows are cleared).
template <int kRows, int kThreadsPerRow, bool kBounded>
__device__ __forceinline__ void read_group_plan(const int* plan, int n, int count, int u, int (&rows)[kRows]) {
  constexpr int kRowStep = 128 / kThreadsPerRow;
  const int slot0 = 64 * n + u / kThreadsPerRow;
#pragma unroll
  for (int j = 0; j < kRows; ++j) {
    const int slot = slot0 + kRowStep * j;
    rows[j] = !kBounded || slot < count ? plan[slot] : 0;
  }
}

// The asynchronous copies of thread u (0..127) for one gathered 64-row
// tile: chunk u % 8 of tile rows u / 8 + 16 j in all nine slabs, tile row
// u / 8 + 16 j from cache row rows[j]. With kBounded, tile rows at or past
// valid_rows are zero-filled and their plan entry is not used.
template <typename Kernel_traits, bool kBounded>
__device__ __forceinline__ void gather_tile_async(typename Kernel_traits::Element* smem_tile,
                                                  const typename Kernel_traits::Element* key_head,
                                                  int64_t k_batch_stride, int64_t k_row_stride, const int (&rows)[4],
                                                  int valid_rows, int u) {
  constexpr int kChunk = Kernel_traits::kChunkElems;
  const int chunk = u % 8;
  char* const smem_bytes = reinterpret_cast<char*>(smem_tile);
#pragma unroll
  for (int j = 0; j < 4; ++j) {
    const int row = u / 8 + 16 * j;
    const bool valid = !kBounded || row < valid_rows;
    // A cleared row reads nothing; any mapped address will do as source.
    const auto* src =
        key_head + (valid ? gathered_row_offset(rows[j], k_batch_stride, k_row_stride) : 0) + chunk * kChunk;
    char* dst = smem_bytes + tile_byte_offset(row, chunk * kChunk);
#pragma unroll
    for (int s = 0; s < Kernel_traits::kNSlabs; ++s) {
      arch::cp_async_16(dst + s * Kernel_traits::kSlabBytes, src + s * Kernel_traits::kSlabCols, valid ? 16 : 0);
    }
  }
}

// ---- loader warpgroup -------------------------------------------------------

template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void run_gather_loader_warpgroup(const Flash_fwd_mla_sparse_params& sparse_params,
                                                            const Piece& piece, SharedStorage& smem,
                                                            float (&acc_o)[128], Row_stats& stats) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  using Element = typename Kernel_traits::Element;
  const Flash_fwd_mla_params& params = sparse_params.base;
  const int u = threadIdx.x - Kernel_traits::kNThreadsWarpgroup;
  const int n_first = piece.block_end - 1;
  const bool any_block = piece.block_end > piece.block_begin;
  // The fitted piece's key length is the item's plan count.
  const int count = piece.seqlen_k;

  const Element* const key_head = key_head_ptr<Kernel_traits>(params, piece.head_idx);
  const int* const plan = item_plan_ptr(sparse_params, piece.batch_idx);
  int rows_next[4] = {0, 0, 0, 0};
  // Without a group nothing would wait for a query copy, and it could land
  // on the statistics that the compute warpgroup writes to the same bytes.
  if (any_block) {
    copy_query_tile_async<Kernel_traits>(params, piece, smem.loop.sQuery, u);
    // The first group processed is the only one that can be partial. Its
    // missing rows are values too: zeros keep them out of the product even
    // where stale shared memory holds NaN bit patterns.
    int rows_first[4];
    read_group_plan<4, 8, true>(plan, n_first, count, u, rows_first);
    gather_tile_async<Kernel_traits, true>(smem.loop.sKey[n_first % 2], key_head, params.k_batch_stride,
                                           params.k_row_stride, rows_first, count - kBlockN * n_first, u);
    if (n_first - 1 >= piece.block_begin) read_group_plan<4, 8, false>(plan, n_first - 1, count, u, rows_next);
    arch::cp_async_commit();
  }

#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] = 0.0f;

  for (int n = n_first; n >= piece.block_begin; --n) {
    arch::cp_async_wait_all();
    arch::fence_proxy_async();
    arch::named_barrier_sync(Kernel_traits::kBarrierBlock, Kernel_traits::kBarrierThreads);

    if (n - 1 >= piece.block_begin) {
      gather_tile_async<Kernel_traits, false>(smem.loop.sKey[(n - 1) % 2], key_head, params.k_batch_stride,
                                              params.k_row_stride, rows_next, kBlockN, u);
      arch::cp_async_commit();
    }

    arch::named_barrier_sync(Kernel_traits::kBarrierProbReady, Kernel_traits::kBarrierThreads);
    // A group ahead, so that the plan lookup never delays a copy.
    if (n - 2 >= piece.block_begin) read_group_plan<4, 8, false>(plan, n - 2, count, u, rows_next);

    const float2 f = smem.loop.sRescale[u];
    scale_rows(acc_o, f.x, f.y);
    uint32_t p[16];
    read_probabilities<Kernel_traits>(smem, u, p);
    output_product<Kernel_traits>(
        p, smem.loop.sKey[n % 2] + Kernel_traits::kNSlabsPerWarpgroup * Kernel_traits::kSlabElems, acc_o);
  }

  receive_row_stats<Kernel_traits>(smem, u, stats);
}

}  // namespace flash
