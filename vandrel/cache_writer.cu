// The cache writer kernels (cache_writer.h): one per input type and cache
// format.
//
// One 256-thread block per token. The block first judges the token as a
// whole (its slot, the e4m3 scale, the finiteness of every value of every
// key head), so that a refused token writes nothing; then it writes the key
// heads' rows one after the other. Thread t handles latent channels 2t and
// 2t + 1, and threads 0-31 also rotary channels 2t and 2t + 1; in the
// block-scaled format warps 2j and 2j + 1 hold channel group j, whose
// largest magnitude they meet on through shared memory.
//
// The float32 -> e4m3 rounding is integer arithmetic on the float's bits,
// the same code in both builds (the writer moves little data; its cost is
// the rows it stores, not the arithmetic).

#include "vandrel/cache_writer.h"

#include <cstring>

#include "vandrel/error_check.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

namespace {

constexpr int kThreads = 256;
constexpr int kWarps = kThreads / 32;
constexpr int kLatent = 512;
constexpr int kRope = 64;
constexpr int kGroupWarps = 2;  // warps per 128-channel group
constexpr int kGroups = kWarps / kGroupWarps;
constexpr int kScalesOffset = 512;  // bytes, block-scaled rows
constexpr int kRopeOffset = 528;    // bytes, block-scaled rows
constexpr float kE4m3Max = 448.0f;
static_assert(2 * kThreads == kLatent && 2 * 32 == kRope, "two channels per thread");
static_assert(kGroups == 4, "four scales per block-scaled row");

__device__ __forceinline__ uint32_t float_bits(float x) {
#ifdef VANDREL_EMULATED
  uint32_t b;
  std::memcpy(&b, &x, sizeof(b));
  return b;
#else
  return __float_as_uint(x);
#endif
}

__device__ __forceinline__ float bits_float(uint32_t b) {
#ifdef VANDREL_EMULATED
  float x;
  std::memcpy(&x, &b, sizeof(x));
  return x;
#else
  return __uint_as_float(b);
#endif
}

__device__ __forceinline__ bool is_finite(float x) { return (float_bits(x) & 0x7f800000u) != 0x7f800000u; }

// x rounded to the nearest integer, ties to even (|x| < 2^31).
__device__ __forceinline__ uint32_t round_to_int(float x) {
#ifdef VANDREL_EMULATED
  return static_cast<uint32_t>(static_cast<int>(std::nearbyint(x)));
#else
  return static_cast<uint32_t>(__float2int_rn(x));
#endif
}

// The e4m3 code of x: rounded to nearest even, magnitudes of 448 and above
// (infinity included) saturated to 448, NaN to the NaN code.
__device__ __forceinline__ uint32_t e4m3_code(float x) {
  const uint32_t b = float_bits(x);
  const uint32_t sign = (b >> 24) & 0x80u;
  const uint32_t a = b & 0x7fffffffu;
  if (a > 0x7f800000u) return sign | 0x7fu;
  if (a >= 0x43e00000u) return sign | 0x7eu;  // 448.0f
  if (a < 0x3c800000u) {
    // Below 2^-6: a multiple of the subnormal step 2^-9 (8 steps reach the
    // smallest normal, code 8). The scaling by 2^9 is exact.
    return sign | round_to_int(bits_float(a) * 512.0f);
  }
  // Normal: keep 3 of the 23 mantissa bits, rounding to nearest even on the
  // bits (a carry moves into the exponent), then rebias 127 -> 7.
  const uint32_t rounded = (a + 0x7ffffu + ((a >> 20) & 1u)) >> 20;
  return sign | (rounded - ((127u - 7u) << 3));
}

// The block-scaled format's scale of a group whose largest magnitude is amax.
__device__ __forceinline__ float group_scale(float amax, bool power_of_two) {
  float scale = amax / kE4m3Max;
  if (scale == 0.0f) return 1.0f;
  if (power_of_two) {
    uint32_t b = float_bits(scale);
    if (b & 0x007fffffu) {
      if (b >= 0x00800000u) {
        b = (b & 0xff800000u) + 0x00800000u;
      } else {
        // Subnormal: the next power of two of the mantissa as an integer
        // (0x00800000 is the smallest normal, 2^-126).
        uint32_t p = 1;
        while (p < b) p <<= 1;
        b = p;
      }
    }
    scale = bits_float(b);
  }
  return scale;
}

__device__ __forceinline__ float warp_max(float v) {
  for (int offset = 16; offset > 0; offset /= 2) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, offset));
  return v;
}

__device__ __forceinline__ int warp_or(int v) {
  for (int offset = 16; offset > 0; offset /= 2) v |= __shfl_xor_sync(0xffffffffu, v, offset);
  return v;
}

template <class Element>
__device__ __forceinline__ float value_at(const void* base, int64_t index) {
  return static_cast<float>(static_cast<const Element*>(base)[index]);
}

__device__ __forceinline__ uint32_t raw16_at(const void* base, int64_t index) {
  return static_cast<const uint16_t*>(base)[index];
}

template <class T>
__device__ __forceinline__ void store_at(char* row, int byte_offset, T value) {
  *reinterpret_cast<T*>(row + byte_offset) = value;
}

}  // namespace

template <class Element, class Rows>
__global__ void __launch_bounds__(kThreads, 1) append_kv_cache_kernel(const Append_kv_cache_params params) {
  constexpr Kv_cache_format Format = Rows::kFormat;
  __shared__ int warp_refusals[kWarps];
  __shared__ float warp_amax[kWarps];
  const int token = blockIdx.x;
  const int tid = threadIdx.x;
  const int lane = tid % 32;
  const int warp = tid / 32;
  const bool has_rope = tid < kRope / 2;

  // Every test below is the same in every thread of the block, so the block
  // returns as a whole.
  const int64_t slot_index = int64_t(token) * params.slot_stride;
  const int64_t slot = params.slot_is_int64 ? static_cast<const int64_t*>(params.slot_mapping_ptr)[slot_index]
                                            : static_cast<const int*>(params.slot_mapping_ptr)[slot_index];
  int* const status = params.status_ptr + token;
  if (slot == -1) {
    if (tid == 0) *status = kAppendWritten;
    return;
  }
  if (slot < -1 || slot >= params.num_blocks * params.page_size) {
    if (tid == 0) *status = kAppendBadSlot;
    return;
  }
  float kv_scale = 1.0f;
  if constexpr (Format == Kv_cache_format::kE4m3) {
    kv_scale = *params.kv_scale_ptr;
    if (!is_finite(kv_scale) || kv_scale == 0.0f) {
      if (tid == 0) *status = kAppendBadScale;
      return;
    }
  }

  const void* const latent = params.latent_ptr;
  const void* const rope = params.rope_ptr;
  const int64_t latent_base = int64_t(token) * params.latent_token_stride + 2 * tid;
  const int64_t rope_base = int64_t(token) * params.rope_token_stride + 2 * tid;

  // The token's values, all key heads, must be finite before anything is
  // written.
  int refuse = 0;
  for (int h = 0; h < params.num_heads_k; ++h) {
    const int64_t l = latent_base + h * params.latent_head_stride;
    refuse |= !is_finite(value_at<Element>(latent, l)) || !is_finite(value_at<Element>(latent, l + 1));
    if (has_rope) {
      const int64_t r = rope_base + h * params.rope_head_stride;
      refuse |= !is_finite(value_at<Element>(rope, r)) || !is_finite(value_at<Element>(rope, r + 1));
    }
  }
  refuse = warp_or(refuse);
  if (lane == 0) warp_refusals[warp] = refuse;
  __syncthreads();
  for (int w = 0; w < kWarps; ++w) refuse |= warp_refusals[w];
  if (refuse) {
    if (tid == 0) *status = kAppendNonFinite;
    return;
  }

  const int64_t page = slot / params.page_size;
  const int64_t row_in_page = slot % params.page_size;
  char* const token_row =
      static_cast<char*>(params.cache_ptr) + page * params.cache_page_stride + row_in_page * params.cache_row_stride;
  for (int h = 0; h < params.num_heads_k; ++h) {
    char* const row = token_row + h * params.cache_head_stride;
    const int64_t l = latent_base + h * params.latent_head_stride;
    const int64_t r = rope_base + h * params.rope_head_stride;
    if constexpr (Format == Kv_cache_format::k16bit) {
      store_at(row, 4 * tid, raw16_at(latent, l) | (raw16_at(latent, l + 1) << 16));
      if (has_rope) {
        store_at(row, 2 * kLatent + 4 * tid, raw16_at(rope, r) | (raw16_at(rope, r + 1) << 16));
      }
    } else if constexpr (Format == Kv_cache_format::kE4m3) {
      const float v0 = value_at<Element>(latent, l), v1 = value_at<Element>(latent, l + 1);
      store_at(row, 2 * tid, uint16_t(e4m3_code(v0 / kv_scale) | (e4m3_code(v1 / kv_scale) << 8)));
      if (has_rope) {
        const float r0 = value_at<Element>(rope, r), r1 = value_at<Element>(rope, r + 1);
        store_at(row, kLatent + 2 * tid, uint16_t(e4m3_code(r0 / kv_scale) | (e4m3_code(r1 / kv_scale) << 8)));
      }
    } else {
      const float v0 = value_at<Element>(latent, l), v1 = value_at<Element>(latent, l + 1);
      const float amax = warp_max(fmaxf(fabsf(v0), fabsf(v1)));
      if (lane == 0) warp_amax[warp] = amax;
      __syncthreads();
      const bool power_of_two = params.power_of_two_scales != 0;
      const int group = warp / kGroupWarps;
      const float scale =
          group_scale(fmaxf(warp_amax[kGroupWarps * group], warp_amax[kGroupWarps * group + 1]), power_of_two);
      store_at(row, 2 * tid, uint16_t(e4m3_code(v0 / scale) | (e4m3_code(v1 / scale) << 8)));
      if (tid == 0) {
        float4 scales;
        scales.x = group_scale(fmaxf(warp_amax[0], warp_amax[1]), power_of_two);
        scales.y = group_scale(fmaxf(warp_amax[2], warp_amax[3]), power_of_two);
        scales.z = group_scale(fmaxf(warp_amax[4], warp_amax[5]), power_of_two);
        scales.w = group_scale(fmaxf(warp_amax[6], warp_amax[7]), power_of_two);
        store_at(row, kScalesOffset, scales);
      }
      if (has_rope) {
        const float r0 = value_at<Element>(rope, r), r1 = value_at<Element>(rope, r + 1);
        store_at(row, kRopeOffset + 4 * tid, flash::arch::pack_pair<cutlass::bfloat16_t>(r0, r1));
      }
      // The next key head rewrites warp_amax.
      __syncthreads();
    }
  }
  if (tid == 0) *status = kAppendWritten;
}

namespace {

template <class Element, class Rows>
void launch(const Append_kv_cache_params& params, vandrel::gpu::Stream stream) {
  VANDREL_CUDA_CHECK(vandrel::gpu::launch(append_kv_cache_kernel<Element, Rows>,
                                          vandrel::gpu::Dim3(unsigned(params.num_tokens), 1, 1),
                                          vandrel::gpu::Dim3(kThreads, 1, 1), 0, stream, params));
}

template <class Element>
void launch_format(const Append_kv_cache_params& params, Kv_cache_format format, vandrel::gpu::Stream stream) {
  switch (format) {
    case Kv_cache_format::k16bit:
      launch<Element, Cache_rows_16bit>(params, stream);
      return;
    case Kv_cache_format::kE4m3:
      launch<Element, Cache_rows_e4m3>(params, stream);
      return;
    case Kv_cache_format::kE4m3BlockScaled:
      launch<Element, Cache_rows_e4m3_block_scaled>(params, stream);
      return;
  }
  VANDREL_HOST_ASSERT(!"unknown cache format");
}

}  // namespace

void run_append_kv_cache(const Append_kv_cache_params& params, Kv_cache_format format, bool bf16_input,
                         vandrel::gpu::Stream stream) {
  VANDREL_HOST_ASSERT(params.num_tokens > 0 && params.num_heads_k > 0);
  VANDREL_HOST_ASSERT(params.num_blocks > 0 && params.page_size > 0);
  VANDREL_HOST_ASSERT(format != Kv_cache_format::kE4m3 || params.kv_scale_ptr != nullptr);
  if (bf16_input) {
    launch_format<cutlass::bfloat16_t>(params, format, stream);
  } else {
    launch_format<cutlass::half_t>(params, format, stream);
  }
}
