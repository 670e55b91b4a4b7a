// Parameter record of the attention kernels for an e4m3 key-value cache:
// the record of the 16-bit caches, whose k_ptr/v_ptr and strides then
// address e4m3 elements, plus the cache's dequantisation scale, read on the
// device (so that a captured graph replays with whatever value the scale
// tensor holds at replay).
#pragma once

#include <cstddef>

#include "vandrel/mla_params.h"

struct Flash_fwd_mla_fp8_params {
  Flash_fwd_mla_params base;
  // One float32: real cache value = stored e4m3 value * *kv_scale_ptr.
  const float* __restrict__ kv_scale_ptr;
};

static_assert(offsetof(Flash_fwd_mla_fp8_params, kv_scale_ptr) == 248, "the scale follows the common record");
static_assert(sizeof(Flash_fwd_mla_fp8_params) == 256, "Flash_fwd_mla_fp8_params must stay 256 bytes");
