// Tile formats: how one buffer of the 16-bit key tile (layout of
// kernel_traits.h) is filled from the rows a key source names
// (key_source.h). The block loop (mainloop.h) asks a format:
//   Code                 the cache element it reads
//   kRowsPerThread,      its thread mapping: thread u of the second
//   kThreadsPerRow       warpgroup serves tile rows u / kThreadsPerRow +
//                        (128 / kThreadsPerRow) j, j < kRowsPerThread
//   kAsyncFill           the fill is asynchronous copies (committed as a
//                        group, waited for before barrier 0) rather than
//                        the warpgroup's own stores
//   kOwesValueProduct    the warpgroup's half of the value product of block
//                        n runs one block behind, after barrier 0 of block
//                        n - 1, so that it overlaps the next softmax
//   kScaled              the tile is the cache times one scale, which the
//                        kernel folds into the softmax scales and the output
//   fill_first(tile, rows, valid_rows, u)  the piece's first block, the
//                        only one that can run past the key length: rows at
//                        or past valid_rows become zeros (they are value
//                        rows too, and zeros keep masked keys out of the
//                        product even where stale shared memory holds NaN
//                        bit patterns)
//   fill_free(tile, rows, u)   the part of the next tile whose buffer is
//                        free once barrier 0 has passed
//   fill_rest(tile, rows, u)   the rest, once the owed value product (if
//                        any) has read its slabs
//   kScoresAhead         (a format that owes its value product) the block
//                        loop of run_converter_warpgroup: blocks handed
//                        over by two one-way barriers, the compute
//                        warpgroup queueing the next block's scores behind
//                        its value product; otherwise one barrier per block
//   kPrefetches          the format asks for the next block's rows in L2
//                        a block before it fills them (prefetch(rows, u));
//                        its key lookup runs before fill_free then, so the
//                        lookup's latency hides behind the fill
//
// Formats today:
//   Copied_tile     a 16-bit cache of the query's type: 16-byte
//                   asynchronous copies, no scale
//   Converted_tile  an e4m3 cache with one scale: the raw codes copied
//                   asynchronously onto the slabs they will fill,
//                   converted in place, each block's raw rows prefetched
//                   into L2 a block ahead
//                   (docs/fp8-block-loop.md)
//   Block_scaled_tile  e4m3 codes with a float32 scale per 128 channels and
//                   a bfloat16 rotary part in every row: codes and rotary
//                   part staged as Converted_tile stages its codes, the
//                   scales loaded beside them and applied in the
//                   conversion, each block's rows prefetched into L2 a
//                   block ahead
#pragma once

#include <cstdint>
#include <type_traits>

#include "vandrel/kernel_traits.h"
#include "vandrel/key_source.h"
#include "vandrel/arch.h"

namespace flash {

// ---- asynchronous 16-bit copy ----------------------------------------------------

// Issues the asynchronous copies of thread u (0..127) for one 64-row tile:
// 16-byte chunk u % 8 of tile rows u / 8 + 16 j in all nine slabs, so that
// eight consecutive threads read one contiguous 128-byte stretch of a row;
// tile row u / 8 + 16 j from rows.base() + rows.offset(j, row).
template <typename Kernel_traits, Past_valid_rows kPast, typename Rows>
__device__ __forceinline__ void copy_tile_async(typename Kernel_traits::Element* smem_tile, const Rows& rows,
                                                int valid_rows, int u) {
  constexpr int kChunk = Kernel_traits::kChunkElems;
  const int chunk = u % 8;
  char* const smem_bytes = reinterpret_cast<char*>(smem_tile);
#pragma unroll
  for (int j = 0; j < 4; ++j) {
    const int row = u / 8 + 16 * j;
    const bool valid = kPast == Past_valid_rows::kNone || row < valid_rows;
    if (kPast == Past_valid_rows::kSkipped && !valid) continue;
    // A cleared row reads nothing; any mapped address will do as source.
    const auto* src = rows.base() + (valid ? rows.offset(j, row) : 0) + chunk * kChunk;
    char* dst = smem_bytes + tile_byte_offset(row, chunk * kChunk);
#pragma unroll
    for (int s = 0; s < Kernel_traits::kNSlabs; ++s) {
      arch::cp_async_16(dst + s * Kernel_traits::kSlabBytes, src + s * Kernel_traits::kSlabCols, valid ? 16 : 0);
    }
  }
}

template <typename Kernel_traits>
struct Copied_tile {
  using Element = typename Kernel_traits::Element;
  using Code = Element;
  static constexpr int kRowsPerThread = 4;
  static constexpr int kThreadsPerRow = 8;
  static constexpr bool kAsyncFill = true;
  static constexpr bool kOwesValueProduct = false;
  static constexpr bool kScoresAhead = false;
  static constexpr bool kScaled = false;
  static constexpr bool kPrefetches = false;
  static constexpr bool kRestFollowsProductHalves = false;

  // The copies address the rows themselves.
  template <typename Rows>
  __device__ __forceinline__ static Rows thread_rows(const Rows& rows, int) {
    return rows;
  }

  template <typename Rows>
  __device__ __forceinline__ static void fill_first(Element* tile, const Rows& rows, int valid_rows, int u) {
    copy_tile_async<Kernel_traits, Past_valid_rows::kZeroed>(tile, rows, valid_rows, u);
  }
  template <typename Rows>
  __device__ __forceinline__ static void fill_free(Element* tile, const Rows& rows, int u) {
    copy_tile_async<Kernel_traits, Rows::kFullBlock>(tile, rows, Kernel_traits::kBlockN, u);
    arch::cp_async_commit();
  }
  template <typename Rows>
  __device__ __forceinline__ static void fill_rest(Element*, const Rows&, int) {}
};

// ---- e4m3 conversion with one scale ------------------------------------------------

// Sixteen e4m3 codes (channel order = byte order) as sixteen 16-bit values:
// lo holds channels 0-7, hi channels 8-15.
template <typename Element>
__device__ __forceinline__ void convert_chunk(const uint4& raw, uint4& lo, uint4& hi) {
  lo.x = arch::e4m3x2_to_pair_of<Element, 0>(raw.x);
  lo.y = arch::e4m3x2_to_pair_of<Element, 1>(raw.x);
  lo.z = arch::e4m3x2_to_pair_of<Element, 0>(raw.y);
  lo.w = arch::e4m3x2_to_pair_of<Element, 1>(raw.y);
  hi.x = arch::e4m3x2_to_pair_of<Element, 0>(raw.z);
  hi.y = arch::e4m3x2_to_pair_of<Element, 1>(raw.z);
  hi.z = arch::e4m3x2_to_pair_of<Element, 0>(raw.w);
  hi.w = arch::e4m3x2_to_pair_of<Element, 1>(raw.w);
}

// The conversion of an e4m3 key tile into the 16-bit tile at smem_tile
// (layout of kernel_traits.h), slab by slab. Thread u (0..127) takes raw
// chunk u % 4 (channels 16 (u % 4) .. + 15 of the slab) of rows u / 4 and
// u / 4 + 32, so four consecutive threads read 64 contiguous bytes of a row;
// rows.thread_row_starts(u)(i) is where its chunk of slab 0 of row
// u / 4 + 32 i starts.
//
// The raw codes reach shared memory first, by 16-byte asynchronous copies
// that take no registers: every copy of the slabs is issued before the
// first is waited for, so the slabs' loads make one round trip together.
// Each raw chunk lands on the first of the two 16-byte chunks that its
// conversion will store (codes 0-7), inside the slabs being filled: no
// staging buffer beside the tile, and a thread only ever overwrites bytes
// that its own copies filled, after it has read them (its load of a chunk
// precedes the stores of its conversion), so the conversion needs no
// barrier. The conversion then reads its chunks from shared memory in
// batches of kConvertBatchSlabs (the batch's loads before its first
// conversion), which bounds the registers the converter warpgroup needs
// beside its output fragment. With kBounded, rows at or past valid_rows are
// neither copied nor read and become zeros.
constexpr int kConvertBatchSlabs = 2;

// Where thread u's chunks of the tile are: dst_lo + at(s, i) takes codes
// 0-7 of its chunk of slab s in pass i (row u / 4 + 32 i), dst_hi + at(s, i)
// codes 8-15.
template <typename Kernel_traits>
struct Converted_chunks {
  static constexpr int kRows = Kernel_traits::kRowsPerConvertPass;
  static constexpr int kPasses = Kernel_traits::kBlockN / kRows;
  static_assert(kRows % 8 == 0, "every pass of a thread has the same swizzle phase");
  static_assert(Kernel_traits::kRawChunkCodes == 16, "a raw chunk is one 16-byte copy");
  unsigned row0;
  char* dst_lo;
  char* dst_hi;

  // tile_byte_offset(row0 + kRows i, 64 s + 16 chunk (+ 8)) without the
  // divisions: the slab and the pass only add constants.
  __device__ __forceinline__ Converted_chunks(typename Kernel_traits::Element* smem_tile, int u) {
    const unsigned chunk = unsigned(u) % Kernel_traits::kRawChunksPerSlabRow;
    row0 = unsigned(u) / Kernel_traits::kRawChunksPerSlabRow;
    const unsigned swizzle = row0 % 8;
    dst_lo = reinterpret_cast<char*>(smem_tile) + row0 * 128 + 16 * ((2 * chunk) ^ swizzle);
    dst_hi = reinterpret_cast<char*>(smem_tile) + row0 * 128 + 16 * ((2 * chunk + 1) ^ swizzle);
  }
  __device__ __forceinline__ static constexpr int at(int s, int i) {
    return s * Kernel_traits::kSlabBytes + kRows * i * 128;
  }
  template <bool kBounded>
  __device__ __forceinline__ bool valid(int i, int valid_rows) const {
    return !kBounded || int(row0) + kRows * i < valid_rows;
  }
};

// Issues the copies of thread u's raw chunks of slabs kSlab0 ..
// kSlab0 + kNSlabs - 1, each onto the chunk of codes 0-7 that its
// conversion stores; nothing waits for them here.
// Passes kPass0 .. kPass0 + kNPasses - 1 only (rows u / 4 + 32 i), all by
// default.
template <typename Kernel_traits, int kSlab0, int kNSlabs, bool kBounded, typename Rows, int kPass0 = 0,
          int kNPasses = Converted_chunks<Kernel_traits>::kPasses>
__device__ __forceinline__ void stage_raw_slabs(typename Kernel_traits::Element* smem_tile, const Rows& rows,
                                                int valid_rows, int u) {
  using Chunks = Converted_chunks<Kernel_traits>;
  const Chunks c(smem_tile, u);
  const auto raw_rows = rows.template thread_row_starts<Chunks::kPasses, Kernel_traits::kRawChunksPerSlabRow,
                                                        Chunks::kRows, Kernel_traits::kRawChunkCodes>(u);
#pragma unroll
  for (int i = kPass0; i < kPass0 + kNPasses; ++i) {
    if (!c.template valid<kBounded>(i, valid_rows)) continue;
#pragma unroll
    for (int s = kSlab0; s < kSlab0 + kNSlabs; ++s) {
      arch::cp_async_16(c.dst_lo + Chunks::at(s, i), raw_rows(i) + s * Kernel_traits::kSlabCols);
    }
  }
}

// Converts the staged slabs kSlab0 .. kSlab0 + kNSlabs - 1 in place, once
// the thread has waited for its copies of them; passes kPass0 .. kPass0 +
// kNPasses - 1 only, in batches of as many chunks as with all passes.
// convert(raw, slab, pass, lo, hi) turns a raw chunk into its two 16-byte
// chunks of the tile; `slab` counts from kSlab0 and is a run-time value
// inside a batch loop.
template <typename Element>
struct E4m3_chunks {
  __device__ __forceinline__ void operator()(const uint4& raw, int, int, uint4& lo, uint4& hi) const {
    convert_chunk<Element>(raw, lo, hi);
  }
};

template <typename Kernel_traits, int kSlab0, int kNSlabs, bool kBounded, int kPass0 = 0,
          int kNPasses = Converted_chunks<Kernel_traits>::kPasses,
          typename Convert = E4m3_chunks<typename Kernel_traits::Element>>
__device__ __forceinline__ void convert_staged_slabs(typename Kernel_traits::Element* smem_tile, int valid_rows, int u,
                                                     const Convert& convert = Convert{}) {
  using Chunks = Converted_chunks<Kernel_traits>;
  constexpr int kPasses = kNPasses;
  const Chunks c(smem_tile, u);
  constexpr int kBatch = kConvertBatchSlabs * Chunks::kPasses / kNPasses;
#pragma unroll 1
  for (int b = 0; b < kNSlabs; b += kBatch) {
    constexpr int kMaxBatch = kBatch;
    const int slab = kSlab0 + b;
    uint4 raw[kMaxBatch][Chunks::kPasses];
#pragma unroll
    for (int i = kPass0; i < kPass0 + kPasses; ++i) {
#pragma unroll
      for (int j = 0; j < kMaxBatch; ++j) {
        if (b + j >= kNSlabs) continue;
        raw[j][i] = c.template valid<kBounded>(i, valid_rows)
                        ? *reinterpret_cast<const uint4*>(c.dst_lo + Chunks::at(slab + j, i))
                        : make_uint4(0u, 0u, 0u, 0u);
      }
    }
#pragma unroll
    for (int i = kPass0; i < kPass0 + kPasses; ++i) {
#pragma unroll
      for (int j = 0; j < kMaxBatch; ++j) {
        if (b + j >= kNSlabs) continue;
        uint4 lo, hi;
        convert(raw[j][i], b + j, i, lo, hi);
        *reinterpret_cast<uint4*>(c.dst_lo + Chunks::at(slab + j, i)) = lo;
        *reinterpret_cast<uint4*>(c.dst_hi + Chunks::at(slab + j, i)) = hi;
      }
    }
  }
}

// The slabs of a key tile that no value product of the converter warpgroup
// reads (0-3: the compute warpgroup's values; 8: score channels only), and
// the converter's own value slabs: each part's copies issued together, one
// wait, then its conversion.
template <typename Kernel_traits, bool kBounded, typename Rows>
__device__ __forceinline__ void stage_key_slabs_shared_free(typename Kernel_traits::Element* smem_tile,
                                                            const Rows& rows, int valid_rows, int u) {
  constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  constexpr int kRope = Kernel_traits::kNSlabsV;
  constexpr int kNRope = Kernel_traits::kNSlabs - Kernel_traits::kNSlabsV;
  stage_raw_slabs<Kernel_traits, 0, kOwn, kBounded>(smem_tile, rows, valid_rows, u);
  stage_raw_slabs<Kernel_traits, kRope, kNRope, kBounded>(smem_tile, rows, valid_rows, u);
}

template <typename Kernel_traits, bool kBounded>
__device__ __forceinline__ void convert_staged_key_slabs_shared_free(typename Kernel_traits::Element* smem_tile,
                                                                     int valid_rows, int u) {
  constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  constexpr int kRope = Kernel_traits::kNSlabsV;
  constexpr int kNRope = Kernel_traits::kNSlabs - Kernel_traits::kNSlabsV;
  arch::cp_async_wait_all();
  convert_staged_slabs<Kernel_traits, 0, kOwn, kBounded>(smem_tile, valid_rows, u);
  convert_staged_slabs<Kernel_traits, kRope, kNRope, kBounded>(smem_tile, valid_rows, u);
}

template <typename Kernel_traits, bool kBounded, typename Rows>
__device__ __forceinline__ void convert_key_slabs_shared_free(typename Kernel_traits::Element* smem_tile,
                                                              const Rows& rows, int valid_rows, int u) {
  stage_key_slabs_shared_free<Kernel_traits, kBounded>(smem_tile, rows, valid_rows, u);
  convert_staged_key_slabs_shared_free<Kernel_traits, kBounded>(smem_tile, valid_rows, u);
}

template <typename Kernel_traits, bool kBounded, typename Rows>
__device__ __forceinline__ void convert_key_slabs_own(typename Kernel_traits::Element* smem_tile, const Rows& rows,
                                                      int valid_rows, int u) {
  constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  stage_raw_slabs<Kernel_traits, kOwn, kOwn, kBounded>(smem_tile, rows, valid_rows, u);
  arch::cp_async_wait_all();
  convert_staged_slabs<Kernel_traits, kOwn, kOwn, kBounded>(smem_tile, valid_rows, u);
}

// The converter's value slabs (4-7) refilled row by row behind its owed
// product's two halves: stage_own_row<kPass> issues and commits the copies
// of the thread's row of pass kPass (0 once the first half has completed, 1
// once all of it has); convert_own_rows converts each row once its own
// group has landed.
template <typename Kernel_traits, int kPass, typename Rows>
__device__ __forceinline__ void stage_own_row(typename Kernel_traits::Element* smem_tile, const Rows& rows, int u) {
  constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  stage_raw_slabs<Kernel_traits, kOwn, kOwn, false, Rows, kPass, 1>(smem_tile, rows, Kernel_traits::kBlockN, u);
  arch::cp_async_commit();
}

template <typename Kernel_traits, typename Convert = E4m3_chunks<typename Kernel_traits::Element>>
__device__ __forceinline__ void convert_own_rows(typename Kernel_traits::Element* smem_tile, int u,
                                                 const Convert& convert = Convert{}) {
  constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  arch::cp_async_wait<1>();
  convert_staged_slabs<Kernel_traits, kOwn, kOwn, false, 0, 1>(smem_tile, Kernel_traits::kBlockN, u, convert);
  arch::cp_async_wait<0>();
  convert_staged_slabs<Kernel_traits, kOwn, kOwn, false, 1, 1>(smem_tile, Kernel_traits::kBlockN, u, convert);
}

// Thread u with u % 4 == 0 asks for its rows u / 4 and u / 4 + 32 of the
// block in L2, each whole.
template <typename Kernel_traits, int kRowBytes = Kernel_traits::kHeadDim, typename Rows>
__device__ __forceinline__ void prefetch_raw_rows(const Rows& rows, int u) {
  constexpr int kRows = Kernel_traits::kRowsPerConvertPass;
  constexpr int kPasses = Kernel_traits::kBlockN / kRows;
  static_assert(kRowBytes % 16 == 0, "bulk prefetches of whole 16-byte units");
  if (unsigned(u) % Kernel_traits::kRawChunksPerSlabRow != 0) return;
  const auto raw_rows = rows.template thread_row_starts<kPasses, Kernel_traits::kRawChunksPerSlabRow, kRows,
                                                        Kernel_traits::kRawChunkCodes>(u);
#pragma unroll
  for (int i = 0; i < kPasses; ++i) arch::prefetch_l2_bulk(raw_rows(i), kRowBytes);
}

// The converter's value slabs (4-7) are read by its own product of the
// block before, so K(n - 1) goes into the buffer of K(n + 1) in two parts:
// slabs 0-3 and 8 once barrier 0 has passed (the compute warpgroup's
// products of block n + 1 are complete), slabs 4-7 once the converter's
// owed product of block n + 1 has completed.
template <typename Kernel_traits>
struct Converted_tile {
  using Element = typename Kernel_traits::Element;
  using Code = uint8_t;
  static constexpr int kRowsPerThread = Kernel_traits::kBlockN / Kernel_traits::kRowsPerConvertPass;
  static constexpr int kThreadsPerRow = Kernel_traits::kRawChunksPerSlabRow;
  static constexpr bool kAsyncFill = false;
  static constexpr bool kOwesValueProduct = true;
  static constexpr bool kScoresAhead = true;
  static constexpr bool kScaled = true;
  static constexpr bool kPrefetches = true;

  // What of thread u's raw rows is formed once per block.
  template <typename Rows>
  __device__ __forceinline__ static auto thread_rows(const Rows& rows, int u) {
    return rows.template for_thread<kRowsPerThread, kThreadsPerRow, Kernel_traits::kRowsPerConvertPass,
                                    Kernel_traits::kRawChunkCodes>(u);
  }

  template <typename Rows>
  __device__ __forceinline__ static void fill_first(Element* tile, const Rows& rows, int valid_rows, int u) {
    convert_key_slabs_shared_free<Kernel_traits, true>(tile, rows, valid_rows, u);
    convert_key_slabs_own<Kernel_traits, true>(tile, rows, valid_rows, u);
  }
  template <typename Rows>
  __device__ __forceinline__ static void fill_free(Element* tile, const Rows& rows, int u) {
    convert_key_slabs_shared_free<Kernel_traits, false>(tile, rows, Kernel_traits::kBlockN, u);
  }
  // fill_free in two steps, so that the loop can use the copies' round
  // trip: stage_free issues them, convert_free waits for them and converts.
  template <typename Rows>
  __device__ __forceinline__ static void stage_free(Element* tile, const Rows& rows, int u) {
    stage_key_slabs_shared_free<Kernel_traits, false>(tile, rows, Kernel_traits::kBlockN, u);
  }
  __device__ __forceinline__ static void convert_free(Element* tile, int u) {
    convert_staged_key_slabs_shared_free<Kernel_traits, false>(tile, Kernel_traits::kBlockN, u);
  }
  template <typename Rows>
  __device__ __forceinline__ static void fill_rest(Element* tile, const Rows& rows, int u) {
    convert_key_slabs_own<Kernel_traits, false>(tile, rows, Kernel_traits::kBlockN, u);
  }
  // fill_rest in steps that follow the owed product's two halves (keys 0-31,
  // then 32-63): the copies of the thread's first row (a row below 32) once
  // the first half has completed, those of its second row once the whole
  // product has, then the conversions, each after its own copies.
  static constexpr bool kRestFollowsProductHalves = true;
  struct Rest_state {};  // what stage_rest hands to convert_rest
  template <int kPass, typename Rows>
  __device__ __forceinline__ static void stage_rest(Element* tile, const Rows& rows, int u, Rest_state&) {
    stage_own_row<Kernel_traits, kPass>(tile, rows, u);
  }
  __device__ __forceinline__ static void convert_rest(Element* tile, int u, const Rest_state&) {
    convert_own_rows<Kernel_traits>(tile, u);
  }
  // The raw rows of a full block into L2: the first thread of each row's
  // four takes its two rows whole (576 codes, 36 chunks each), so the
  // block's loads a block later find their lines there.
  template <typename Rows>
  __device__ __forceinline__ static void prefetch(const Rows& rows, int u) {
    prefetch_raw_rows<Kernel_traits>(rows, u);
  }
};

// ---- e4m3 with a scale per 128-channel group, bfloat16 rotary part ----------------
//
// A cache row of this format is 656 bytes: the e4m3 codes of latent
// channels 0-511 (bytes 0-511), four float32 scales (bytes 512-527, scale g
// for channels 128 g .. 128 g + 127), the 64 rotary channels in bfloat16
// (bytes 528-655). The tile holds the real values rounded once to the
// query's type: code (exact in float32) times its row's group scale in
// float32, then rounded to nearest; the rotary channels converted from
// bfloat16 (exact for a bfloat16 tile, rounded once for a float16 one).
// Nothing is left to fold, so the format is not kScaled.
constexpr int kBlockScaledScalesByte = 512;
constexpr int kBlockScaledRopeByte = 528;
constexpr int kBlockScaledRowBytes = 656;
constexpr int kBlockScaledGroupSlabs = 2;  // 128 channels: two 64-channel slabs

// Eight bfloat16 values (one 16-byte chunk) as eight values of Element.
template <typename Element>
__device__ __forceinline__ uint4 bf16_chunk_to(const uint4& raw) {
  if constexpr (std::is_same<Element, cutlass::bfloat16_t>::value) {
    return raw;
  } else {
    const auto pair = [](uint32_t b) {
      const float2 v = arch::bf16x2_to_float2(b);
      return arch::pack_pair<Element>(v.x, v.y);
    };
    return make_uint4(pair(raw.x), pair(raw.y), pair(raw.z), pair(raw.w));
  }
}

// Codes 2 kHalf and 2 kHalf + 1 of a word times one scale, each rounded
// once to Element.
template <typename Element, int kHalf>
__device__ __forceinline__ uint32_t dequantised_pair(uint32_t codes4, float scale) {
  const float2 v = arch::e4m3x2_to_float2_of<kHalf>(codes4);
  return arch::pack_pair<Element>(v.x * scale, v.y * scale);
}

// Sixteen e4m3 codes times one scale, each rounded once to Element.
template <typename Element>
__device__ __forceinline__ void dequantise_chunk(const uint4& raw, float scale, uint4& lo, uint4& hi) {
  lo.x = dequantised_pair<Element, 0>(raw.x, scale);
  lo.y = dequantised_pair<Element, 1>(raw.x, scale);
  lo.z = dequantised_pair<Element, 0>(raw.y, scale);
  lo.w = dequantised_pair<Element, 1>(raw.y, scale);
  hi.x = dequantised_pair<Element, 0>(raw.z, scale);
  hi.y = dequantised_pair<Element, 1>(raw.z, scale);
  hi.z = dequantised_pair<Element, 0>(raw.w, scale);
  hi.w = dequantised_pair<Element, 1>(raw.w, scale);
}

// The block-scaled rows staged as the e4m3 ones (stage_raw_slabs: a code is
// one byte in both formats, at byte 64 s + 16 chunk of its row). The
// rotary part's 32 bytes of bfloat16 per thread and row (channels 16 chunk
// .. + 15) are copied straight onto the two chunks of slab 8 that hold
// them, rows at or past valid_rows zero-filled; for a float16 tile they are
// converted in place after the wait. The group scales of the thread's rows
// are ordinary loads issued beside the copies.
template <typename Kernel_traits, bool kBounded, typename Rows>
__device__ __forceinline__ void stage_rope_rows(typename Kernel_traits::Element* smem_tile, const Rows& rows,
                                                int valid_rows, int u) {
  using Chunks = Converted_chunks<Kernel_traits>;
  constexpr int kRopeSlab = Kernel_traits::kNSlabs - 1;
  static_assert(kBlockScaledRopeByte % 16 == 0, "16-byte copies");
  const Chunks c(smem_tile, u);
  const auto raw_rows = rows.template thread_row_starts<Chunks::kPasses, Kernel_traits::kRawChunksPerSlabRow,
                                                        Chunks::kRows, Kernel_traits::kRawChunkCodes>(u);
  const int chunk = int(unsigned(u) % Kernel_traits::kRawChunksPerSlabRow);
  // From the thread's chunk of slab 0 back to the row, then to its channels.
  const int rope_at = kBlockScaledRopeByte + chunk * Kernel_traits::kRawChunkCodes;
#pragma unroll
  for (int i = 0; i < Chunks::kPasses; ++i) {
    // A cleared row reads nothing; its listed row is a mapped one.
    const int bytes = c.template valid<kBounded>(i, valid_rows) ? 16 : 0;
    arch::cp_async_16(c.dst_lo + Chunks::at(kRopeSlab, i), raw_rows(i) + rope_at, bytes);
    arch::cp_async_16(c.dst_hi + Chunks::at(kRopeSlab, i), raw_rows(i) + rope_at + 16, bytes);
  }
}

template <typename Kernel_traits>
__device__ __forceinline__ void convert_staged_rope(typename Kernel_traits::Element* smem_tile, int u) {
  using Element = typename Kernel_traits::Element;
  if constexpr (!std::is_same<Element, cutlass::bfloat16_t>::value) {
    using Chunks = Converted_chunks<Kernel_traits>;
    constexpr int kRopeSlab = Kernel_traits::kNSlabs - 1;
    const Chunks c(smem_tile, u);
#pragma unroll
    for (int i = 0; i < Chunks::kPasses; ++i) {
      uint4* const lo = reinterpret_cast<uint4*>(c.dst_lo + Chunks::at(kRopeSlab, i));
      uint4* const hi = reinterpret_cast<uint4*>(c.dst_hi + Chunks::at(kRopeSlab, i));
      const uint4 raw_lo = *lo, raw_hi = *hi;
      *lo = bf16_chunk_to<Element>(raw_lo);
      *hi = bf16_chunk_to<Element>(raw_hi);
    }
  }
}

// The scales of groups kGroup0 and kGroup0 + 1 (x, y) of the thread's rows
// in passes kPass0 .. kPass0 + kNPasses - 1; 0 for rows at or past
// valid_rows, which are not read.
template <typename Kernel_traits, int kGroup0, bool kBounded, int kPass0, int kNPasses, typename Rows>
__device__ __forceinline__ void load_group_scales(const Rows& rows, int valid_rows, int u,
                                                  float2 (&scale)[Converted_chunks<Kernel_traits>::kPasses]) {
  using Chunks = Converted_chunks<Kernel_traits>;
  static_assert(kBlockScaledScalesByte % 8 == 0 && kGroup0 % 2 == 0, "8-byte loads of two scales");
  const unsigned row0 = unsigned(u) / Kernel_traits::kRawChunksPerSlabRow;
  const int row_back = -int(unsigned(u) % Kernel_traits::kRawChunksPerSlabRow) * Kernel_traits::kRawChunkCodes;
  const auto raw_rows = rows.template thread_row_starts<Chunks::kPasses, Kernel_traits::kRawChunksPerSlabRow,
                                                        Chunks::kRows, Kernel_traits::kRawChunkCodes>(u);
#pragma unroll
  for (int i = kPass0; i < kPass0 + kNPasses; ++i) {
    const bool valid = !kBounded || int(row0) + Chunks::kRows * i < valid_rows;
    scale[i] = valid ? *reinterpret_cast<const float2*>(raw_rows(i) + row_back + kBlockScaledScalesByte + 4 * kGroup0)
                     : make_float2(0.0f, 0.0f);
  }
}

// The conversion of convert_staged_slabs for block-scaled codes: slabs 0-1
// from the first slab take the first group's scale, 2-3 the second's.
template <typename Kernel_traits>
struct Block_scaled_chunks {
  const float2 (&scale)[Converted_chunks<Kernel_traits>::kPasses];
  __device__ __forceinline__ void operator()(const uint4& raw, int slab, int pass, uint4& lo, uint4& hi) const {
    const float s = slab < kBlockScaledGroupSlabs ? scale[pass].x : scale[pass].y;
    dequantise_chunk<typename Kernel_traits::Element>(raw, s, lo, hi);
  }
};

// The same two-part fill as Converted_tile: slabs 0-3 and the rotary slab
// once barrier 0 has passed, the converter's value slabs 4-7 after its owed
// product.
template <typename Kernel_traits>
struct Block_scaled_tile {
  using Element = typename Kernel_traits::Element;
  using Code = uint8_t;
  static constexpr int kRowsPerThread = Kernel_traits::kBlockN / Kernel_traits::kRowsPerConvertPass;
  static constexpr int kThreadsPerRow = Kernel_traits::kRawChunksPerSlabRow;
  static constexpr bool kAsyncFill = false;
  static constexpr bool kOwesValueProduct = true;
  // The two-way handoff needs a few registers more in the converter than
  // the scales leave: ptxas spills 4 to 16 bytes in the causal kernels.
  static constexpr bool kScoresAhead = false;
  static constexpr bool kScaled = false;
  static constexpr bool kPrefetches = true;
  static_assert(Kernel_traits::kNSlabsV == 8 && Kernel_traits::kNSlabs == 9, "512 latent and 64 rotary channels");

  template <typename Rows>
  __device__ __forceinline__ static auto thread_rows(const Rows& rows, int u) {
    return rows.template for_thread<kRowsPerThread, kThreadsPerRow, Kernel_traits::kRowsPerConvertPass,
                                    Kernel_traits::kRawChunkCodes>(u);
  }

  static constexpr int kPasses = Converted_chunks<Kernel_traits>::kPasses;
  static constexpr int kOwn = Kernel_traits::kNSlabsPerWarpgroup;
  static_assert(kOwn == 2 * kBlockScaledGroupSlabs, "two scale groups per part");

  // Slabs 0-3 (groups 0 and 1) and the rotary slab: one group of copies, the
  // scales beside them, one wait, then the conversion.
  template <bool kBounded, typename Rows>
  __device__ __forceinline__ static void fill_shared_free(Element* tile, const Rows& rows, int valid_rows, int u) {
    stage_raw_slabs<Kernel_traits, 0, kOwn, kBounded>(tile, rows, valid_rows, u);
    stage_rope_rows<Kernel_traits, kBounded>(tile, rows, valid_rows, u);
    float2 scale[kPasses];
    load_group_scales<Kernel_traits, 0, kBounded, 0, kPasses>(rows, valid_rows, u, scale);
    arch::cp_async_wait_all();
    convert_staged_slabs<Kernel_traits, 0, kOwn, kBounded>(tile, valid_rows, u,
                                                           Block_scaled_chunks<Kernel_traits>{scale});
    convert_staged_rope<Kernel_traits>(tile, u);
  }
  // Slabs 4-7 (groups 2 and 3) in one group.
  template <bool kBounded, typename Rows>
  __device__ __forceinline__ static void fill_own(Element* tile, const Rows& rows, int valid_rows, int u) {
    stage_raw_slabs<Kernel_traits, kOwn, kOwn, kBounded>(tile, rows, valid_rows, u);
    float2 scale[kPasses];
    load_group_scales<Kernel_traits, kBlockScaledGroupSlabs, kBounded, 0, kPasses>(rows, valid_rows, u, scale);
    arch::cp_async_wait_all();
    convert_staged_slabs<Kernel_traits, kOwn, kOwn, kBounded>(tile, valid_rows, u,
                                                              Block_scaled_chunks<Kernel_traits>{scale});
  }

  template <typename Rows>
  __device__ __forceinline__ static void fill_first(Element* tile, const Rows& rows, int valid_rows, int u) {
    fill_shared_free<true>(tile, rows, valid_rows, u);
    fill_own<true>(tile, rows, valid_rows, u);
  }
  template <typename Rows>
  __device__ __forceinline__ static void fill_free(Element* tile, const Rows& rows, int u) {
    fill_shared_free<false>(tile, rows, Kernel_traits::kBlockN, u);
  }
  template <typename Rows>
  __device__ __forceinline__ static void fill_rest(Element* tile, const Rows& rows, int u) {
    fill_own<false>(tile, rows, Kernel_traits::kBlockN, u);
  }
  // fill_rest behind the owed product's halves, as Converted_tile does it;
  // each row's two scales load with its copies.
  static constexpr bool kRestFollowsProductHalves = true;
  struct Rest_state {
    float2 scale[kPasses];
  };
  template <int kPass, typename Rows>
  __device__ __forceinline__ static void stage_rest(Element* tile, const Rows& rows, int u, Rest_state& rest) {
    stage_own_row<Kernel_traits, kPass>(tile, rows, u);
    load_group_scales<Kernel_traits, kBlockScaledGroupSlabs, false, kPass, 1>(rows, Kernel_traits::kBlockN, u,
                                                                              rest.scale);
  }
  __device__ __forceinline__ static void convert_rest(Element* tile, int u, const Rest_state& rest) {
    convert_own_rows<Kernel_traits>(tile, u, Block_scaled_chunks<Kernel_traits>{rest.scale});
  }
  // The rows of a full block into L2 a block ahead, whole (656 bytes:
  // codes, scales and rotary part), as Converted_tile asks for its rows.
  template <typename Rows>
  __device__ __forceinline__ static void prefetch(const Rows& rows, int u) {
    prefetch_raw_rows<Kernel_traits, kBlockScaledRowBytes>(rows, u);
  }
};

}  // namespace flash
