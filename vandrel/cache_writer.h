// The cache writer: new tokens' latent (512 channels) and rotary (64
// channels) parts into their rows of a paged cache, in one of the cache
// formats, with the token's refusal status.
//
// Token t goes to cache row `slot = slot_mapping[t]`: row slot % page_size of
// page slot / page_size, all num_heads_k key heads of it. Slot -1 skips the
// token (padding of a batch; its inputs are never read). Every other token
// is either written whole (every key head) or not at all, and its status
// says which:
//   0  written, or skipped (slot -1)
//   1  refused: slot below -1, or at least num_blocks * page_size
//   2  refused: a latent or rotary value of the token is NaN or infinite
//   3  refused: the e4m3 cache's kv_scale is zero, NaN or infinite
// A refused token writes nothing anywhere; nothing outside the named rows is
// ever written. The kernel never stops or asserts on data, so a serving
// process keeps its context; the caller reads the status when it
// synchronises anyway.
//
// Row layouts (bytes from the start of a key head's row):
//   16-bit:       576 elements of the input type: latent, then rotary.
//   e4m3:         576 e4m3 codes, code = round-to-nearest-even of
//                 value / kv_scale in float32, saturated to +-448.
//   block-scaled: 0-511 e4m3 codes of the latent, 512-527 four float32
//                 scales (scale j for channels 128j .. 128j+127), 528-655
//                 the rotary channels in bfloat16 (round to nearest even
//                 from a float16 input). scale j = amax_j / 448 in float32,
//                 optionally rounded up to a power of two; a group whose
//                 scale would be zero (all its values zero, or so small that
//                 amax / 448 underflows) stores 1.0 and codes of +-0. Code =
//                 round-to-nearest-even of value / scale j, saturated to
//                 +-448 (amax / scale can exceed 448 by a rounding).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vandrel/device_api.h"

enum class Kv_cache_format : int {
  k16bit = 0,           // the input's element type
  kE4m3 = 1,            // float8_e4m3fn codes, one float32 scale
  kE4m3BlockScaled = 2  // 656-byte rows: latent codes, four scales, bfloat16 rotary part
};

// The formats as the kernels' template arguments (readable kernel names).
struct Cache_rows_16bit {
  static constexpr Kv_cache_format kFormat = Kv_cache_format::k16bit;
};
struct Cache_rows_e4m3 {
  static constexpr Kv_cache_format kFormat = Kv_cache_format::kE4m3;
};
struct Cache_rows_e4m3_block_scaled {
  static constexpr Kv_cache_format kFormat = Kv_cache_format::kE4m3BlockScaled;
};

enum Append_kv_status : int {
  kAppendWritten = 0,
  kAppendBadSlot = 1,
  kAppendNonFinite = 2,
  kAppendBadScale = 3,
};

struct Append_kv_cache_params {
  using index_t = int64_t;

  const void* __restrict__ latent_ptr;        // (num_tokens, num_heads_k, 512), input type, last dimension contiguous
  const void* __restrict__ rope_ptr;          // (num_tokens, num_heads_k, 64), input type, last dimension contiguous
  const void* __restrict__ slot_mapping_ptr;  // (num_tokens,), int32 or int64 (slot_is_int64)
  const float* __restrict__ kv_scale_ptr;     // one float32 for the e4m3 cache, else unused
  void* __restrict__ cache_ptr;               // row starts 16-byte aligned
  int* __restrict__ status_ptr;               // (num_tokens,)
  // Input strides count elements, slot strides slots, cache strides bytes.
  index_t latent_token_stride;
  index_t latent_head_stride;
  index_t rope_token_stride;
  index_t rope_head_stride;
  index_t slot_stride;
  index_t cache_page_stride;
  index_t cache_row_stride;
  index_t cache_head_stride;
  index_t num_blocks;
  int page_size;
  int num_heads_k;
  int num_tokens;
  int slot_is_int64;
  int power_of_two_scales;  // block-scaled only
  int reserved;
};

#define VANDREL_PIN_FIELD(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), #record "::" #field " moved")
VANDREL_PIN_FIELD(Append_kv_cache_params, latent_ptr, 0);
VANDREL_PIN_FIELD(Append_kv_cache_params, rope_ptr, 8);
VANDREL_PIN_FIELD(Append_kv_cache_params, slot_mapping_ptr, 16);
VANDREL_PIN_FIELD(Append_kv_cache_params, kv_scale_ptr, 24);
VANDREL_PIN_FIELD(Append_kv_cache_params, cache_ptr, 32);
VANDREL_PIN_FIELD(Append_kv_cache_params, status_ptr, 40);
VANDREL_PIN_FIELD(Append_kv_cache_params, latent_token_stride, 48);
VANDREL_PIN_FIELD(Append_kv_cache_params, latent_head_stride, 56);
VANDREL_PIN_FIELD(Append_kv_cache_params, rope_token_stride, 64);
VANDREL_PIN_FIELD(Append_kv_cache_params, rope_head_stride, 72);
VANDREL_PIN_FIELD(Append_kv_cache_params, slot_stride, 80);
VANDREL_PIN_FIELD(Append_kv_cache_params, cache_page_stride, 88);
VANDREL_PIN_FIELD(Append_kv_cache_params, cache_row_stride, 96);
VANDREL_PIN_FIELD(Append_kv_cache_params, cache_head_stride, 104);
VANDREL_PIN_FIELD(Append_kv_cache_params, num_blocks, 112);
VANDREL_PIN_FIELD(Append_kv_cache_params, page_size, 120);
VANDREL_PIN_FIELD(Append_kv_cache_params, num_heads_k, 124);
VANDREL_PIN_FIELD(Append_kv_cache_params, num_tokens, 128);
VANDREL_PIN_FIELD(Append_kv_cache_params, slot_is_int64, 132);
VANDREL_PIN_FIELD(Append_kv_cache_params, power_of_two_scales, 136);
static_assert(sizeof(Append_kv_cache_params) == 144, "Append_kv_cache_params must stay 144 bytes");
#undef VANDREL_PIN_FIELD

// Enqueue the writer on `stream`: one thread block per token. bf16_input
// picks bfloat16 inputs (else float16). Ends the process on a broken
// precondition (no token, no key head, no page) or when the runtime refuses
// the launch; the operator checks them first.
void run_append_kv_cache(const Append_kv_cache_params& params, Kv_cache_format format, bool bf16_input,
                         vandrel::gpu::Stream stream);
