// Compile-time shape of the attention kernels for an e4m3 key-value cache.
// The query, the converted key tiles, the probabilities and the output are
// of the query's 16-bit type, so the traits and the shared storage are those
// of the 16-bit kernels of that type (the same byte layout: query tile, two
// converted key tiles, probability tile, rescale factors; statistics and
// staging after the loop). Only the cache element differs: one byte per
// channel, converted on the way into shared memory.
#pragma once

#include <cstdint>

#include <cutlass/numeric_types.h>

#include "vandrel/kernel_traits.h"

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
