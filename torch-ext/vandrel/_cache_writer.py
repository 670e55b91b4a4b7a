"""The cache writer: new tokens into a paged cache of any format."""

import math
import sys
from typing import Optional, Union

import torch

from . import _formats

_pkg = sys.modules[__package__]

# The status of a token (append_kv_cache's result).
WRITTEN = 0  # written, or skipped (slot -1)
REFUSED_SLOT = 1  # slot below -1, or past the cache's last row
REFUSED_NON_FINITE = 2  # a NaN or infinite latent or rotary value
REFUSED_SCALE = 3  # the e4m3 cache's kv_scale is zero, NaN or infinite


def append_kv_cache(
    k_cache: torch.Tensor,
    slot_mapping: torch.Tensor,
    latent: torch.Tensor,
    rope: torch.Tensor,
    kv_format: Optional[str] = None,
    kv_scale: Optional[Union[torch.Tensor, float]] = None,
    *,
    power_of_two_scales: bool = False,
) -> torch.Tensor:
    """Writes new tokens into their rows of a paged cache, in place.

    Token ``t`` goes to row ``slot_mapping[t] % page_size`` of page
    ``slot_mapping[t] // page_size`` (``page_size = k_cache.shape[1]``), all
    its key heads; ``-1`` skips the token (a padded batch), whose inputs are
    then never read. A slot named twice in one call is written twice in an
    unspecified order (a row may then mix the two tokens): name each slot
    once.

    Args:
        k_cache: the paged cache, ``(num_blocks, page_size, h_kv, row)`` in
            one of the formats of ``vandrel._formats`` (``"bf16"``,
            ``"fp16"``, ``"e4m3"``, ``"e4m3_block_scaled"``), last dimension
            contiguous, 16-byte aligned (data pointer, page, row and head
            strides).
        slot_mapping: ``(num_tokens,)`` int32 or int64 on the device.
        latent: ``(num_tokens, h_kv, 512)`` bfloat16 or float16, last
            dimension contiguous (the type of a 16-bit cache).
        rope: ``(num_tokens, h_kv, 64)``, latent's dtype, last dimension
            contiguous.
        kv_format: the cache's format. None picks it from the dtype
            (bfloat16, float16, float8_e4m3fn); a uint8 cache needs it named
            (ValueError otherwise).
        kv_scale: ``"e4m3"`` only, and required there: the cache's one
            float32 scale, a one-element float32 tensor on the device (read
            on the device) or a Python float (finite and nonzero).
            code = round-to-nearest-even(value / kv_scale) in float32,
            saturated to +-448 (never NaN).
        power_of_two_scales: ``"e4m3_block_scaled"`` only: every group scale
            (amax / 448 of its 128 channels, in float32) rounded up to a
            power of two. A group whose scale would be zero (all zero)
            stores 1.0 and zero codes, so it reads back as exactly zero.

    Returns:
        ``(num_tokens,)`` int32, per token: 0 written or skipped; else the
        token was refused and nothing of it written: 1 its slot is below -1
        or past the cache's last row, 2 one of its values is NaN or
        infinite, 3 the e4m3 ``kv_scale`` is zero, NaN or infinite. Written
        on the device like the cache; nothing waits for it, so read it (for
        example ``.any()``) where the caller synchronises anyway.

    Errors the host can see (format, dtypes, shapes, devices, strides, a
    kv_scale or power_of_two_scales the format does not take) raise before
    anything is launched. Nothing outside the named rows is ever written and
    nothing synchronises with the host, so the call can be captured in a
    CUDA graph (with kv_scale a tensor).
    """
    kv_format = _formats.cache_format(k_cache, kv_format)
    if kv_scale is not None and not isinstance(kv_scale, torch.Tensor):
        kv_scale = float(kv_scale)
        if not math.isfinite(kv_scale) or kv_scale == 0.0:
            raise ValueError(f"kv_scale must be finite and nonzero, got {kv_scale}")
        kv_scale = torch.tensor([kv_scale], dtype=torch.float32, device=k_cache.device)
    return _pkg.ops.append_kv_cache(k_cache, slot_mapping, latent, rope, kv_format, kv_scale, power_of_two_scales)
