"""The key-value cache formats and their names.

Every cache row holds one token's key head: 512 latent channels (the
values) and 64 rotary channels. The formats:

- ``"bf16"``, ``"fp16"``: ``(num_blocks, page_size, h_kv, 576)`` of that
  type, the channels as they are.
- ``"e4m3"``: ``(num_blocks, page_size, h_kv, 576)`` ``torch.float8_e4m3fn``
  codes of all 576 channels with one float32 scale for the whole cache
  (``kv_scale``): real value = code * kv_scale.
- ``"e4m3_block_scaled"``: ``(num_blocks, page_size, h_kv, 656)``
  ``torch.uint8``, per row: bytes 0-511 the e4m3 codes of the latent
  channels, bytes 512-527 four float32 scales (scale ``j`` for channels
  ``128 j .. 128 j + 127``), bytes 528-655 the rotary channels in bfloat16.
  Real latent value = code * scale[c // 128]; the rotary channels exactly as
  stored. No ``kv_scale``.

A format is never guessed from a dtype that two formats could share: a
uint8 cache always needs its format named.
"""

from typing import Optional

import torch

BF16 = "bf16"
FP16 = "fp16"
E4M3 = "e4m3"
E4M3_BLOCK_SCALED = "e4m3_block_scaled"
KV_FORMATS = (BF16, FP16, E4M3, E4M3_BLOCK_SCALED)

# Formats that take a one-element kv_scale.
SCALED_FORMATS = (E4M3,)

LATENT_CHANNELS = 512
ROPE_CHANNELS = 64
HEAD_SIZE = LATENT_CHANNELS + ROPE_CHANNELS

# The block-scaled row, in bytes.
SCALE_GROUP = 128
SCALE_GROUPS = LATENT_CHANNELS // SCALE_GROUP
BLOCK_SCALED_SCALES_OFFSET = 512
BLOCK_SCALED_ROPE_OFFSET = BLOCK_SCALED_SCALES_OFFSET + 4 * SCALE_GROUPS
BLOCK_SCALED_ROW_BYTES = BLOCK_SCALED_ROPE_OFFSET + 2 * ROPE_CHANNELS

E4M3_MAX = 448.0

# The cache dtype of every format.
CACHE_DTYPES = {
    BF16: torch.bfloat16,
    FP16: torch.float16,
    E4M3: torch.float8_e4m3fn,
    E4M3_BLOCK_SCALED: torch.uint8,
}

# The row size (last dimension of the cache) of every format.
ROW_SIZES = {BF16: HEAD_SIZE, FP16: HEAD_SIZE, E4M3: HEAD_SIZE, E4M3_BLOCK_SCALED: BLOCK_SCALED_ROW_BYTES}

# The formats a dtype alone decides.
_BY_DTYPE = {torch.bfloat16: BF16, torch.float16: FP16, torch.float8_e4m3fn: E4M3}


def cache_format(k_cache: torch.Tensor, kv_format: Optional[str] = None) -> str:
    """The format of ``k_cache``: ``kv_format`` when given (the operators
    check that it fits the cache), else the one its dtype decides. A uint8
    cache, or one of any other dtype, needs ``kv_format``: ValueError."""
    if kv_format is not None:
        return kv_format
    found = _BY_DTYPE.get(k_cache.dtype)
    if found is None:
        if k_cache.dtype == torch.uint8:
            raise ValueError(
                f'a torch.uint8 k_cache needs kv_format= (for example "{E4M3_BLOCK_SCALED}"): its format is not '
                "guessed from its dtype"
            )
        raise ValueError(
            f"no cache format has dtype {k_cache.dtype}; the formats are {', '.join(KV_FORMATS)} "
            "(torch.bfloat16, torch.float16, torch.float8_e4m3fn, torch.uint8)"
        )
    return found
