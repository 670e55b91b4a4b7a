// The block loop of one sequence piece for an e4m3 key-value cache.
//
// The compute warpgroup (threads 0-127) runs the loop of the 16-bit caches
// unchanged (mainloop.h): score product on the converted key tile, masking
// and online softmax, publication of P and the rescale factors, its half of
// the value product. The scale of the cache is folded into the softmax
// scale by the caller, so the products run on exact converted tiles.
//
// The converter warpgroup (threads 128-255) replaces the loader: it reads
// the raw e4m3 tile of the next block with ordinary 16-byte loads, converts
// it in registers and stores the 16-bit tile into the free key buffer. Its
// half of the value product runs one block behind the compute warpgroup, so
// that it overlaps the softmax of the current block instead of following it.
// Per block n (descending), after barrier 0 (tile n converted and visible):
//   compute:   S(n) = Q K(n)^T | softmax(n), publish P(n) | O[:, 0..255] += P(n) V(n)
//   converter: convert slabs 0-3, 8 of K(n - 1) | O[:, 256..511] += P(n + 1) V(n + 1)
//              | convert slabs 4-7 of K(n - 1) | read P(n)
// K(n - 1) goes into the buffer of K(n + 1): its slabs 0-3 and 8 are free
// once barrier 0 has passed (the compute warpgroup's products of block n + 1
// are complete), slabs 4-7 once the converter's own product of block n + 1
// has completed. docs/fp8-block-loop.md has the account of what overlaps.
#pragma once

#include <cstdint>

#include "vandrel/kernel_traits_fp8.h"
#include "vandrel/mainloop.h"
#include "vandrel/mla_params.h"
#include "vandrel/softmax.h"
#include "vandrel/arch.h"

namespace flash {

// ---- tiles -------------------------------------------------------------------

// Row 0 of the piece's key head in page 0, in raw codes; formed once per
// piece (key_tile_ptr of mainloop.h adds the page).
__device__ __forceinline__ const uint8_t* raw_key_head_ptr(const Flash_fwd_mla_params& params, int head_idx) {
  const int kv_head = head_idx / params.head_ratio;
  return reinterpret_cast<const uint8_t*>(params.k_ptr) + int64_t(kv_head) * params.k_head_stride;
}

// Sixteen e4m3 codes (channel order = byte order) as sixteen 16-bit values:
// lo holds channels 0-7, hi channels 8-15.
template <typename Element>
__device__ __forceinline__ void convert_chunk(const uint4& raw, uint4& lo, uint4& hi) {
  lo.x = arch::e4m3x2_to_pair<Element>(uint16_t(raw.x));
  lo.y = arch::e4m3x2_to_pair<Element>(uint16_t(raw.x >> 16));
  lo.z = arch::e4m3x2_to_pair<Element>(uint16_t(raw.y));
  lo.w = arch::e4m3x2_to_pair<Element>(uint16_t(raw.y >> 16));
  hi.x = arch::e4m3x2_to_pair<Element>(uint16_t(raw.z));
  hi.y = arch::e4m3x2_to_pair<Element>(uint16_t(raw.z >> 16));
  hi.z = arch::e4m3x2_to_pair<Element>(uint16_t(raw.w));
  hi.w = arch::e4m3x2_to_pair<Element>(uint16_t(raw.w >> 16));
}

// Converts kNSlabs slabs from kSlab0 on of one e4m3 key tile into the 16-bit
// tile at smem_tile (layout of kernel_traits.h). Thread u (0..127) takes raw
// chunk u % 4 (channels 16 (u % 4) .. + 15 of the slab) of rows u / 4 and
// u / 4 + 32, so four consecutive threads read 64 contiguous bytes of a row.
// The slabs go in batches of kConvertBatchSlabs: the loads of a batch are
// all issued before its first conversion (four 16-byte loads in flight per
// thread), which bounds the registers the converter warpgroup needs beside
// its output fragment. With kBounded (the piece's first tile, the only one
// that can run past the sequence end), rows at or past valid_rows are not
// read and become zeros: they are value rows too, and zeros keep masked
// keys out of the product.
constexpr int kConvertBatchSlabs = 2;

// A raw key tile whose rows lie row_stride codes apart: one page of the cache.
struct Raw_page_tile {
  const uint8_t* tile;
  int64_t row_stride;
};

// Where thread u's raw codes of tile row u / 4 + kRows i start in a page.
template <int kRows>
struct Contiguous_raw_rows {
  const uint8_t* first;  // chunk u % 4 of tile row u / 4
  int64_t row_stride;
  __device__ __forceinline__ const uint8_t* operator()(int i) const { return first + int64_t(kRows * i) * row_stride; }
};

template <typename Kernel_traits>
__device__ __forceinline__ Contiguous_raw_rows<Kernel_traits::kRowsPerConvertPass> raw_rows_of(
    const Raw_page_tile& page, int u) {
  const unsigned chunk = unsigned(u) % Kernel_traits::kRawChunksPerSlabRow;
  const unsigned row0 = unsigned(u) / Kernel_traits::kRawChunksPerSlabRow;
  return {page.tile + int64_t(row0) * page.row_stride + chunk * Kernel_traits::kRawChunkCodes, page.row_stride};
}

// The conversion described above, from a page of the cache (Raw_page_tile)
// or from a tile of rows of its own (a gathered one): raw_rows_of(tile, u)
// gives the function i -> where thread u's raw codes of tile row
// u / 4 + kRowsPerConvertPass i start.
template <typename Kernel_traits, int kSlab0, int kNSlabs, bool kBounded, typename Raw_tile>
__device__ __forceinline__ void convert_key_slabs(typename Kernel_traits::Element* smem_tile, const Raw_tile& raw_tile,
                                                  int valid_rows, int u) {
  using Element = typename Kernel_traits::Element;
  constexpr int kRows = Kernel_traits::kRowsPerConvertPass;
  constexpr int kPasses = Kernel_traits::kBlockN / kRows;
  static_assert(kRows % 8 == 0, "every pass of a thread has the same swizzle phase");
  const unsigned chunk = unsigned(u) % Kernel_traits::kRawChunksPerSlabRow;
  const unsigned row0 = unsigned(u) / Kernel_traits::kRawChunksPerSlabRow;
  // tile_byte_offset(row0 + kRows i, 64 s + 16 chunk (+ 8)) without the
  // divisions: the slab and the pass only add constants.
  const unsigned swizzle = row0 % 8;
  char* const dst_lo = reinterpret_cast<char*>(smem_tile) + row0 * 128 + 16 * ((2 * chunk) ^ swizzle);
  char* const dst_hi = reinterpret_cast<char*>(smem_tile) + row0 * 128 + 16 * ((2 * chunk + 1) ^ swizzle);
  const auto raw_rows = raw_rows_of<Kernel_traits>(raw_tile, u);
#pragma unroll 1
  for (int b = 0; b < kNSlabs; b += kConvertBatchSlabs) {
    constexpr int kMaxBatch = kConvertBatchSlabs;
    const int slab = kSlab0 + b;
    uint4 raw[kMaxBatch][kPasses];
#pragma unroll
    for (int i = 0; i < kPasses; ++i) {
#pragma unroll
      for (int j = 0; j < kMaxBatch; ++j) {
        if (b + j >= kNSlabs) continue;
        const bool valid = !kBounded || int(row0) + kRows * i < valid_rows;
        raw[j][i] = valid ? *reinterpret_cast<const uint4*>(raw_rows(i) + (slab + j) * Kernel_traits::kSlabCols)
                          : make_uint4(0u, 0u, 0u, 0u);
      }
    }
#pragma unroll
    for (int i = 0; i < kPasses; ++i) {
#pragma unroll
      for (int j = 0; j < kMaxBatch; ++j) {
        if (b + j >= kNSlabs) continue;
        const int at = (slab + j) * Kernel_traits::kSlabBytes + kRows * i * 128;
        uint4 lo, hi;
        convert_chunk<Element>(raw[j][i], lo, hi);
        *reinterpret_cast<uint4*>(dst_lo + at) = lo;
        *reinterpret_cast<uint4*>(dst_hi + at) = hi;
      }
    }
  }
}

// The slabs of a key tile that no value product of the converter warpgroup
// reads (0-3: the compute warpgroup's values; 8: score channels only), and
// the converter's own value slabs.
template <typename Kernel_traits, bool kBounded, typename Raw_tile>
__device__ __forceinline__ void convert_key_slabs_shared_free(typename Kernel_traits::Element* smem_tile,
                                                              const Raw_tile& raw_tile, int valid_rows, int u) {
  constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  convert_key_slabs<Kernel_traits, 0, kOwn, kBounded>(smem_tile, raw_tile, valid_rows, u);
  convert_key_slabs<Kernel_traits, Kernel_traits::kNSlabsV, Kernel_traits::kNSlabs - Kernel_traits::kNSlabsV,
                    kBounded>(smem_tile, raw_tile, valid_rows, u);
}

template <typename Kernel_traits, bool kBounded, typename Raw_tile>
__device__ __forceinline__ void convert_key_slabs_own(typename Kernel_traits::Element* smem_tile,
                                                      const Raw_tile& raw_tile, int valid_rows, int u) {
  constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  convert_key_slabs<Kernel_traits, kOwn, kOwn, kBounded>(smem_tile, raw_tile, valid_rows, u);
}

// ---- converter warpgroup ------------------------------------------------------

// The value product the converter warpgroup owes for the block before the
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

template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ void run_converter_warpgroup(const Flash_fwd_mla_params& params, const Piece& piece,
                                                        SharedStorage& smem, float (&acc_o)[128], Row_stats& stats) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int u = threadIdx.x - Kernel_traits::kNThreadsWarpgroup;
  const int n_first = piece.block_end - 1;
  const bool any_block = piece.block_end > piece.block_begin;

  const uint8_t* const key_head = raw_key_head_ptr(params, piece.head_idx);
  int page_next = 0;
  // Without a block nothing would wait for the query copy, and it could land
  // on the statistics that the compute warpgroup writes to the same bytes.
  if (any_block) {
    copy_query_tile_async<Kernel_traits>(params, piece, smem.loop.sQuery, u);
    arch::cp_async_commit();
    // The first block processed is the only one that can run past the
    // sequence end.
    const Raw_page_tile first{key_tile_ptr(key_head, params.k_batch_stride, piece.block_table[n_first]),
                              params.k_row_stride};
    const int valid = piece.seqlen_k - kBlockN * n_first;
    convert_key_slabs_shared_free<Kernel_traits, true>(smem.loop.sKey[n_first % 2], first, valid, u);
    convert_key_slabs_own<Kernel_traits, true>(smem.loop.sKey[n_first % 2], first, valid, u);
    if (n_first - 1 >= piece.block_begin) page_next = piece.block_table[n_first - 1];
  }

#pragma unroll
  for (int i = 0; i < 128; ++i) acc_o[i] = 0.0f;

  // The probabilities and rescale factors of the block whose value product
  // this warpgroup still owes (the previous block of the loop).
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
    // Block n - 1 goes into the buffer of block n + 1 ((n + 1) % 2, as n - 1
    // may be -1).
    Element* const next_tile = smem.loop.sKey[(n + 1) % 2];
    const Raw_page_tile next_src{key_tile_ptr(key_head, params.k_batch_stride, page_next), params.k_row_stride};
    if (convert_next) convert_key_slabs_shared_free<Kernel_traits, false>(next_tile, next_src, kBlockN, u);
    if (owed) owed_output_product<Kernel_traits>(p, f_owed, smem.loop.sKey[(n + 1) % 2], acc_o);
    if (convert_next) {
      convert_key_slabs_own<Kernel_traits, false>(next_tile, next_src, kBlockN, u);
      // Read a block ahead so that the table lookup never delays a load.
      if (n - 2 >= piece.block_begin) page_next = piece.block_table[n - 2];
    }

    arch::named_barrier_sync(Kernel_traits::kBarrierProbReady, Kernel_traits::kBarrierThreads);
    const float2 f = smem.loop.sRescale[u];
    f_owed = f;
    read_probabilities<Kernel_traits>(smem, u, p);
    owed = true;
  }

  // The last block's product: its tile is never overwritten in the loop.
  if (owed) owed_output_product<Kernel_traits>(p, f_owed, smem.loop.sKey[piece.block_begin % 2], acc_o);

  receive_row_stats<Kernel_traits>(smem, u, stats);
}

}  // namespace flash
