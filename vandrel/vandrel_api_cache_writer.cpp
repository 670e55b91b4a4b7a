// The cache writer operator: new tokens into their rows of a paged cache of
// any format (cache_writer.h), with a status per token.
//
// Everything the host sees (format name, dtypes, shapes, devices, strides,
// the pairing of a format with kv_scale and power_of_two_scales) is checked
// here, before anything is launched, and raises. What only the device sees
// (the slots, the values, the value of kv_scale) refuses a token on the
// device without a write; the status tensor says which and why. The
// operator never waits for the device or reads device data.

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <c10/util/string_view.h>
#include <torch/types.h>

#include "vandrel/cache_writer.h"
#include "vandrel/torch_device.h"

namespace {

// A row is the latent channels followed in size by the rope channels: 512 + 64 = 576 elements. In
// bytes that is 1152 for a 16-bit cache and 576 for e4m3; with 656 for block-scaled rows, all
// three are multiples of 16, so a densely packed cache passes aligned_strides.
constexpr int64_t kLatent = 512;
constexpr int64_t kRope = 64;
constexpr int64_t kRowElements = 576;     // 16-bit and e4m3 rows
constexpr int64_t kBlockScaledRow = 656;  // bytes
constexpr int64_t kAlignment = 16;

// row_size counts elements of cache_dtype, not bytes: 576 means 1152 bytes for "bf16", while 656
// is also the byte count because the block-scaled cache is a uint8 tensor.
struct Format_info {
  const char* name;
  Kv_cache_format format;
  at::ScalarType cache_dtype;
  int64_t row_size;
};

// "bf16" and "fp16" share one Kv_cache_format, so the enum alone cannot tell them apart. The dtype
// checks in append_kv_cache keep them separate, and the bfloat16 flag at the launch carries the
// difference on.
constexpr Format_info kFormats[] = {
    {"bf16", Kv_cache_format::k16bit, at::kBFloat16, kRowElements},
    {"fp16", Kv_cache_format::k16bit, at::kHalf, kRowElements},
    {"e4m3", Kv_cache_format::kE4m3, at::kFloat8_e4m3fn, kRowElements},
    {"e4m3_block_scaled", Kv_cache_format::kE4m3BlockScaled, at::kByte, kBlockScaledRow},
};

// A dtype as Python prints it, so that the messages match the fake kernel's.
std::string dtype_name(at::ScalarType t) {
  switch (t) {
    case at::kBFloat16:
      return "torch.bfloat16";
    case at::kHalf:
      return "torch.float16";
    case at::kFloat:
      return "torch.float32";
    case at::kDouble:
      return "torch.float64";
    case at::kFloat8_e4m3fn:
      return "torch.float8_e4m3fn";
    case at::kFloat8_e5m2:
      return "torch.float8_e5m2";
    case at::kByte:
      return "torch.uint8";
    case at::kChar:
      return "torch.int8";
    case at::kShort:
      return "torch.int16";
    case at::kInt:
      return "torch.int32";
    case at::kLong:
      return "torch.int64";
    case at::kBool:
      return "torch.bool";
    default:
      return std::string("torch.") + c10::toString(t);
  }
}

// The match is exact and case-sensitive. The reference points into the static table, so it stays
// valid after the call.
const Format_info& format_named(c10::string_view name) {
  for (const Format_info& f : kFormats) {
    if (name == f.name) return f;
  }
  // A string_view need not end in a null character, so the message copies it by pointer and
  // length.
  TORCH_CHECK(false, "kv_format must be one of \"bf16\", \"fp16\", \"e4m3\", \"e4m3_block_scaled\", got \"",
              std::string(name.data(), name.size()), "\"");
}

// Every stride of a dimension longer than one, in bytes, a multiple of 16.
bool aligned_strides(const at::Tensor& t, int dims) {
  // A dimension of size one is skipped because nothing ever steps along it, so its stride may be
  // arbitrary. For example, an e4m3 head stride of 584 bytes leaves 584 % 16 = 8 and is refused
  // when there are two heads, but accepted when there is one.
  for (int i = 0; i < dims; ++i) {
    if (t.size(i) > 1 && (t.stride(i) * int64_t(t.element_size())) % kAlignment != 0) return false;
  }
  return true;
}

// Reads k_cache.size(2), so the cache's rank must have been checked first. Token and head strides
// are left free, since they are handed to the kernel; only the channels have to be adjacent.
void check_input(const at::Tensor& t, const char* name, int64_t channels, const at::Tensor& k_cache,
                 int64_t num_tokens) {
  TORCH_CHECK(t.dim() == 3 && t.size(0) == num_tokens && t.size(1) == k_cache.size(2) && t.size(2) == channels, name,
              " must have shape (num_tokens, num_heads_k, ", channels, ") with num_tokens ", num_tokens,
              " and k_cache's num_heads_k ", k_cache.size(2), ", got ", t.sizes());
  TORCH_CHECK(t.stride(2) == 1, name, " must have contiguous last dimension");
}

}  // namespace

// Writes into k_cache in place and returns one int32 status per token. The format is resolved
// first because the later checks compare against its table entry, and each rank check precedes the
// size and stride reads that depend on it.
at::Tensor append_kv_cache(at::Tensor& k_cache, const at::Tensor& slot_mapping, const at::Tensor& latent,
                           const at::Tensor& rope, c10::string_view kv_format,
                           const std::optional<at::Tensor>& kv_scale, const bool power_of_two_scales) {
  const Format_info& f = format_named(kv_format);
  TORCH_CHECK(vandrel::device::is_on_device(k_cache), "k_cache must be on CUDA");
  TORCH_CHECK(k_cache.dim() == 4, "k_cache must have shape (num_blocks, page_size, num_heads_k, ", f.row_size,
              "), got ", k_cache.sizes());
  TORCH_CHECK(k_cache.scalar_type() == f.cache_dtype, "with kv_format \"", f.name, "\", k_cache must have dtype ",
              dtype_name(f.cache_dtype), ", got ", dtype_name(k_cache.scalar_type()));
  TORCH_CHECK(k_cache.size(3) == f.row_size, "with kv_format \"", f.name, "\", k_cache rows must have ", f.row_size,
              " elements (its last dimension), got ", k_cache.size(3));
  TORCH_CHECK(k_cache.size(0) > 0 && k_cache.size(1) > 0 && k_cache.size(2) > 0,
              "k_cache must have at least one page, one row per page and one key head, got ", k_cache.sizes());
  // These two sizes are narrowed to int when the parameters are filled; the bound keeps those
  // casts exact.
  TORCH_CHECK(k_cache.size(1) <= INT32_MAX && k_cache.size(2) <= INT32_MAX,
              "k_cache's page_size and num_heads_k must fit 32 bits, got ", k_cache.sizes());
  TORCH_CHECK(k_cache.stride(3) == 1, "k_cache must have contiguous last dimension");
  // Only a definite overlap is refused, such as a stride of 0 over a dimension longer than one. A
  // layout PyTorch reports as too hard to decide passes.
  TORCH_CHECK(at::has_internal_overlap(k_cache) != at::MemOverlap::Yes,
              "k_cache must not overlap itself (an expanded tensor): every row is written by one token");
  // Only the strides are tested here; the data pointer is tested after the return for an empty
  // call. Both are needed for every row to start on a 16-byte boundary.
  TORCH_CHECK(aligned_strides(k_cache, 3),
              "k_cache must be 16-byte aligned: its data pointer, and its page, row and head strides, in bytes");

  TORCH_CHECK(latent.scalar_type() == at::kBFloat16 || latent.scalar_type() == at::kHalf,
              "latent must have dtype torch.bfloat16 or torch.float16, got ", dtype_name(latent.scalar_type()));
  TORCH_CHECK(rope.scalar_type() == latent.scalar_type(), "rope must have latent's dtype ",
              dtype_name(latent.scalar_type()), ", got ", dtype_name(rope.scalar_type()));
  // Both 16-bit types have the same width, so a mismatch would store bits that readers of the
  // cache misinterpret. The e4m3 formats accept either input type, because the values are
  // converted.
  TORCH_CHECK(f.format != Kv_cache_format::k16bit || latent.scalar_type() == f.cache_dtype, "with kv_format \"", f.name,
              "\", latent and rope must have dtype ", dtype_name(f.cache_dtype),
              " (the cache stores them unchanged), got ", dtype_name(latent.scalar_type()));
  TORCH_CHECK(slot_mapping.scalar_type() == at::kInt || slot_mapping.scalar_type() == at::kLong,
              "slot_mapping must have dtype torch.int32 or torch.int64, got ", dtype_name(slot_mapping.scalar_type()));
  TORCH_CHECK(slot_mapping.dim() == 1, "slot_mapping must have shape (num_tokens,), got ", slot_mapping.sizes());
  const int64_t num_tokens = slot_mapping.size(0);
  check_input(latent, "latent", kLatent, k_cache, num_tokens);
  check_input(rope, "rope", kRope, k_cache, num_tokens);
  // k_cache is already known to be on the device, so equality with its device covers these three
  // as well.
  for (const at::Tensor* t : {&slot_mapping, &latent, &rope}) {
    TORCH_CHECK(t->device() == k_cache.device(), "slot_mapping, latent and rope must be on k_cache's device ",
                k_cache.device(), ", got ", t->device());
  }
  TORCH_CHECK(num_tokens <= INT32_MAX, "append_kv_cache writes at most ", INT32_MAX, " tokens per call, got ",
              num_tokens);

  if (f.format == Kv_cache_format::kE4m3) {
    TORCH_CHECK(kv_scale.has_value(), "kv_format \"e4m3\" needs kv_scale (real value = code * kv_scale)");
    // Only the tensor's type, size and place are tested; reading its value here would make the
    // host wait for the device.
    TORCH_CHECK(
        kv_scale->scalar_type() == at::kFloat && kv_scale->numel() == 1 && kv_scale->device() == k_cache.device(),
        "kv_scale must be a one-element float32 tensor on k_cache's device (got ", dtype_name(kv_scale->scalar_type()),
        ", ", kv_scale->numel(), " elements, on ", kv_scale->device(), ")");
  } else {
    TORCH_CHECK(!kv_scale.has_value(), "kv_format \"", f.name, "\" takes no kv_scale",
                f.format == Kv_cache_format::kE4m3BlockScaled ? ": its scales are in the rows" : "");
  }
  TORCH_CHECK(!power_of_two_scales || f.format == Kv_cache_format::kE4m3BlockScaled,
              "power_of_two_scales applies to kv_format \"e4m3_block_scaled\" only, not to \"", f.name, "\"");

  // latent's options supply the device, with the dtype replaced by int32. The contents are
  // uninitialised until the kernel has run.
  at::Tensor status = at::empty({num_tokens}, latent.options().dtype(at::kInt));
  // An empty call has passed the checks above but launches nothing, and returns a status of shape
  // (0).
  if (num_tokens == 0) return status;
  TORCH_CHECK(reinterpret_cast<uintptr_t>(k_cache.data_ptr()) % kAlignment == 0,
              "k_cache must be 16-byte aligned: its data pointer, and its page, row and head strides, in bytes");

  Append_kv_cache_params params{};
  params.latent_ptr = latent.data_ptr();
  params.rope_ptr = rope.data_ptr();
  params.slot_mapping_ptr = slot_mapping.data_ptr();
  // The other formats get a null pointer; the condition also avoids dereferencing an empty
  // optional.
  params.kv_scale_ptr = f.format == Kv_cache_format::kE4m3 ? kv_scale->data_ptr<float>() : nullptr;
  params.cache_ptr = k_cache.data_ptr();
  params.status_ptr = status.data_ptr<int>();
  // Input strides stay in elements. A contiguous latent with two key heads has a token stride of
  // 1024 and a head stride of 512.
  params.latent_token_stride = latent.stride(0);
  params.latent_head_stride = latent.stride(1);
  params.rope_token_stride = rope.stride(0);
  params.rope_head_stride = rope.stride(1);
  params.slot_stride = slot_mapping.stride(0);
  // Cache strides, unlike the input ones, are passed in bytes. A contiguous bf16 cache with 64
  // rows per page and one head has head and row strides of 576 * 2 = 1152 and a page stride of 64
  // * 1152 = 73728.
  const int64_t element = k_cache.element_size();
  params.cache_page_stride = k_cache.stride(0) * element;
  params.cache_row_stride = k_cache.stride(1) * element;
  params.cache_head_stride = k_cache.stride(2) * element;
  params.num_blocks = k_cache.size(0);
  params.page_size = static_cast<int>(k_cache.size(1));
  params.num_heads_k = static_cast<int>(k_cache.size(2));
  params.num_tokens = static_cast<int>(num_tokens);
  // slot_stride is in elements, so the kernel needs this flag to know the width of a slot.
  params.slot_is_int64 = slot_mapping.scalar_type() == at::kLong;
  params.power_of_two_scales = power_of_two_scales;

  // The guard must be in place before the launch, and it restores the caller's device when the
  // function returns.
  vandrel::device::ScopedDevice device_guard(k_cache);
  run_append_kv_cache(params, f.format, latent.scalar_type() == at::kBFloat16,
                      vandrel::device::current_stream(k_cache));
  // The launch is only enqueued, so the statuses and the new rows are ready for work ordered after
  // it on the same stream; a host read has to synchronise first.
  return status;
}
