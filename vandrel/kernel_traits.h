// Compile-time shape of the split-KV attention kernels (16-bit and e4m3
// caches) and the byte layout of their dynamic shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <vector_types.h>

#include <cute/tensor.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/numeric_types.h>

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename elem_type = cutlass::bfloat16_t,
          int kHeadDimV_ = 0>
struct Flash_fwd_kernel_traits_mla {
  using Element = elem_type;
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDim = kHeadDim_;
  static constexpr int kHeadDimV = kHeadDimV_ != 0 ? kHeadDimV_ : kHeadDim_;
  static constexpr int kBlockM = kBlockM_;
  static constexpr int kBlockN = kBlockN_;
  static constexpr int kNWarps = kNWarps_;
  static constexpr int kNThreads = kNWarps * 32;

  // Warpgroup 0 computes scores and the softmax, warpgroup 1 loads tiles;
  // each accumulates half of the output columns.
  static constexpr int kNThreadsWarpgroup = 128;
  static constexpr int kNWarpgroups = kNThreads / kNThreadsWarpgroup;
  static constexpr int kHeadDimVPerWarpgroup = kHeadDimV / kNWarpgroups;

  // A tile is stored as slabs of 64 channels: one 128-byte swizzle row per
  // tile row, the 16-bit operand layout of the warpgroup MMA.
  static constexpr int kSlabCols = 64;
  static constexpr int kSlabElems = kBlockN * kSlabCols;
  static constexpr int kSlabBytes = kSlabElems * int(sizeof(Element));
  static constexpr int kNSlabs = kHeadDim / kSlabCols;
  static constexpr int kNSlabsV = kHeadDimV / kSlabCols;
  static constexpr int kNSlabsPerWarpgroup = kNSlabsV / kNWarpgroups;
  static constexpr int kChunkElems = 16 / int(sizeof(Element));  // elements per 16-byte copy
  static constexpr int kMmaK = 16;

  // Named barriers and their participants (all 256 threads). Barrier 0 is
  // the block-wide one of __syncthreads, used by id where the two
  // warpgroups reach it from their own code paths. At the next two the
  // compute warpgroup arrives and the loader warpgroup waits. The loop of
  // a format with kScoresAhead (tile_format.h) hands a block over with two
  // one-way barriers instead of barrier 0: the converter arrives at "tile
  // ready", the compute warpgroup at "buffer free".
  static constexpr int kBarrierBlock = 0;
  static constexpr int kBarrierProbReady = 1;
  static constexpr int kBarrierStatsReady = 2;
  static constexpr int kBarrierTileReady = 3;
  static constexpr int kBarrierBufferFree = 4;
  static constexpr int kBarrierThreads = kNThreads;

  using SmemLayoutAtom = cute::GMMA::Layout_K_SW128_Atom<Element>;
  using SmemLayoutQ =
      decltype(cute::tile_to_shape(SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDim>>{}));
  using SmemLayoutK =
      decltype(cute::tile_to_shape(SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>>{}));
  using SmemLayoutO =
      decltype(cute::tile_to_shape(SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));

  static_assert(kBlockM == 64 && kBlockN == 64, "one m64 warpgroup MMA covers the query tile and a key block");
  static_assert(kNThreads == 256, "one compute and one loader warpgroup");
  static_assert(sizeof(Element) == 2, "16-bit elements");
  static_assert(kHeadDim % kSlabCols == 0 && kHeadDimV % (kSlabCols * kNWarpgroups) == 0, "whole slabs");
  static_assert(kHeadDimVPerWarpgroup == 256, "one m64n256 MMA per 16 keys and warpgroup");
  static_assert(cute::cosize(SmemLayoutQ{}) == kBlockM * kHeadDim, "dense query tile");
  static_assert(cute::cosize(SmemLayoutK{}) == kBlockN * kHeadDim, "dense key tile");
  static_assert(cute::cosize(SmemLayoutO{}) == kBlockM * kHeadDimV, "dense output tile");
};

namespace flash {

// Shared byte offset of element (row, col) of a slab-of-64 tile, 16-bit
// elements: slab col / 64, 128 bytes per row, and the 16-byte chunk index
// XORed with row mod 8 (128-byte swizzle). Same mapping as SmemLayoutQ on a
// 1024-aligned base.
__host__ __device__ constexpr int tile_byte_offset(int row, int col) {
  return (col / 64) * 8192 + row * 128 + (((col % 64) / 8) ^ (row % 8)) * 16 + (col % 8) * 2;
}

// The kernel's dynamic shared memory. During the block loop: query tile, two
// key tiles, the probability tile and the rescale factors; after it (the
// loop regions are dead then): the statistics exchange and the output
// staging tile. Every region starts on a 1024-byte boundary, where the
// 128-byte swizzle pattern starts.
template <typename Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kBlockM = Kernel_traits::kBlockM;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kTileElems = kBlockN * Kernel_traits::kHeadDim;
  static constexpr int kWarpgroupThreads = Kernel_traits::kNThreadsWarpgroup;

  struct Loop {
    alignas(1024) Element sQuery[kBlockM * Kernel_traits::kHeadDim];
    alignas(1024) Element sKey[2][kTileElems];
    // Piece g of compute thread t (its column group g, four values in
    // register order) at sProb[g][t].
    alignas(1024) uint2 sProb[kBlockN / 8][kWarpgroupThreads];
    alignas(1024) float2 sRescale[kWarpgroupThreads];
  };
  struct Epilogue {
    alignas(1024) float2 sRowMax[kWarpgroupThreads];
    alignas(1024) float2 sRowSum[kWarpgroupThreads];
    union {
      alignas(1024) Element final_rows[kBlockM * Kernel_traits::kHeadDimV];
      alignas(1024) float partial_rows[kBlockM * Kernel_traits::kHeadDimV];
    } sOutStage;
  };
  union {
    Loop loop;
    Epilogue epilogue;
  };
};

}  // namespace flash

namespace flash::detail {

using Traits_bf16 = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;
using Storage_bf16 = SharedStorageMLA<Traits_bf16>;
using Traits_fp16 = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>;
using Storage_fp16 = SharedStorageMLA<Traits_fp16>;

static_assert(std::is_trivially_default_constructible<cutlass::bfloat16_t>::value &&
                  std::is_trivially_default_constructible<cutlass::half_t>::value,
              "tiles are raw storage");
static_assert(sizeof(Storage_bf16) == 230400 && sizeof(Storage_fp16) == 230400, "dynamic shared memory size");
static_assert(offsetof(Storage_bf16, loop.sQuery) == 0, "sQuery");
static_assert(offsetof(Storage_bf16, loop.sKey) == 73728, "sKey buffer 0");
static_assert(offsetof(Storage_bf16, loop.sKey) + sizeof(Storage_bf16::Loop::sKey) / 2 == 147456, "sKey buffer 1");
static_assert(offsetof(Storage_bf16, loop.sProb) == 221184, "sProb");
static_assert(offsetof(Storage_bf16, loop.sRescale) == 229376, "sRescale");
static_assert(offsetof(Storage_bf16, epilogue.sRowMax) == 0, "sRowMax");
static_assert(offsetof(Storage_bf16, epilogue.sRowSum) == 1024, "sRowSum");
static_assert(offsetof(Storage_bf16, epilogue.sOutStage) == 2048, "sOutStage");
static_assert(sizeof(Storage_bf16::Epilogue::sOutStage) == 131072, "float32 staging tile");
static_assert(offsetof(Storage_fp16, loop.sRescale) == 229376 && offsetof(Storage_fp16, epilogue.sOutStage) == 2048,
              "both element types share the layout");

}  // namespace flash::detail

// ---- an e4m3 key-value cache -------------------------------------------------
//
// The query, the converted key tiles, the probabilities and the output are
// of the query's 16-bit type, so the traits and the shared storage are those
// of the 16-bit kernels of that type (the same byte layout: query tile, two
// converted key tiles, probability tile, rescale factors; statistics and
// staging after the loop). Only the cache element differs: one byte per
// channel, converted on the way into shared memory.

template <typename elem_type>
struct Flash_fwd_kernel_traits_mla_fp8 : Flash_fwd_kernel_traits_mla<576, 64, 64, 8, elem_type, 512> {
  using ElementKV = cutlass::float_e4m3_t;

  // A raw key row: 576 one-byte codes. Conversion works in 16-byte chunks
  // of raw codes (16 channels, two 16-byte chunks of the converted tile);
  // a 64-channel slab row is four of them.
  static constexpr int kRawChunkCodes = 16;
  static constexpr int kRawChunksPerSlabRow = 64 / kRawChunkCodes;
  static constexpr int kRawTileBytes = 64 * 576;  // 36864
  // Threads of the converting warpgroup per 64-row slab: four per row
  // (one raw chunk each), 32 rows at a time.
  static constexpr int kRowsPerConvertPass = 128 / kRawChunksPerSlabRow;
};

namespace flash {

template <typename Kernel_traits>
using SharedStorageMLA_fp8 = SharedStorageMLA<Kernel_traits>;

}  // namespace flash

static_assert(sizeof(cutlass::float_e4m3_t) == 1, "one byte per cache element");
static_assert(Flash_fwd_kernel_traits_mla_fp8<cutlass::bfloat16_t>::kRawTileBytes == 36864, "e4m3 tile");
