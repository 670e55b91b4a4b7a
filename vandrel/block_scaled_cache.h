// The block-scaled e4m3 cache as the decode operators see it: a uint8
// tensor (num_blocks, 64, h_kv, 656) whose rows are 656 bytes (codes of
// the 512 latent channels, four float32 group scales, the 64 rotary
// channels in bfloat16). The shared checks and the record take its first
// 576 bytes per row as the key cache (one byte per key channel, the row
// strides those of the 656-byte rows); the kernels read the scales and the
// rotary part from the rest of the row.
#pragma once

#include <ATen/ATen.h>

namespace vandrel {

constexpr int64_t kBlockScaledRowBytes = 656;

inline bool is_16bit_query(at::ScalarType t) { return t == at::kBFloat16 || t == at::kHalf; }

inline bool block_scaled_dtypes(at::ScalarType q, at::ScalarType kcache) {
  return is_16bit_query(q) && kcache == at::kByte;
}

inline const char* block_scaled_dtype_message(at::ScalarType q) {
  if (q == at::kFloat8_e4m3fn) {
    return "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)";
  }
  if (!is_16bit_query(q)) return "with a block-scaled e4m3 cache, q must be bfloat16 or float16";
  return "a block-scaled e4m3 kcache must have dtype torch.uint8 (rows of 656 bytes)";
}

// The key view of the shared checks, after the checks that need the whole
// row: a 4-dimensional uint8 cache whose rows are 656 bytes.
inline at::Tensor block_scaled_key_view(const at::Tensor& kcache) {
  TORCH_CHECK(kcache.dim() == 4, "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size)");
  TORCH_CHECK(kcache.scalar_type() == at::kByte,
              "a block-scaled e4m3 kcache must have dtype torch.uint8 (rows of 656 bytes)");
  TORCH_CHECK(kcache.size(3) == kBlockScaledRowBytes,
              "a block-scaled e4m3 kcache must have rows of 656 bytes (shape (num_blocks, 64, num_heads_k, 656)), "
              "got last dimension ",
              kcache.size(3));
  return kcache.narrow(3, 0, 576);
}

}  // namespace vandrel
