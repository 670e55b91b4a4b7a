"""The algebra between a latent-attention model's projections and the
decoding operator.

A latent-attention layer caches one row per token and key head,
``[normalised latent (kv_lora_rank = 512) | rotary key (64)]``. Its
``kv_b_proj`` maps the latent to every head's ``[k_nope | v]``; the rotary
key is shared by all heads. Instead of expanding every cached row, the
decoding step moves ``kv_b_proj`` to the other side of the products:

- the key part ``W_UK[h]`` (``qk_nope_head_dim x 512``) is absorbed into the
  query, ``q_lat[h] = q_nope[h] @ W_UK[h]``, and the rotary query is appended,
  giving the 576-channel query ``[q_lat | q_pe]`` whose product with a cache
  row equals the model's ``q_nope . k_nope + q_pe . k_pe``;
- the operator's output is the softmax-weighted sum of the latent rows
  (their first 512 channels), so the value part ``W_UV[h]``
  (``v_head_dim x 512``) turns it into the head's value output,
  ``o[h] = out_lat[h] @ W_UV[h]^T``, which then goes through ``o_proj``.

Both products are computed in float32 and cast to the query's type at the
end, so the absorption adds one rounding to the model's own.
"""

import math
from typing import NamedTuple, Optional

import torch

__all__ = [
    "LATENT_DIM",
    "ROPE_DIM",
    "HEAD_DIM",
    "KvBProjection",
    "split_kv_b_proj",
    "absorbed_query",
    "value_output",
    "cache_rows",
    "softmax_scale",
]

LATENT_DIM = 512
ROPE_DIM = 64
HEAD_DIM = LATENT_DIM + ROPE_DIM

# Model types whose attention scales the scores by qk_head_dim ** -0.5 alone,
# whatever RoPE scaling the config has (their modelling code applies no
# YaRN attention factor to the scale).
_PLAIN_SCALE_MODEL_TYPES = {"kimi_linear", "dots3_note", "glm5_next"}


class KvBProjection(NamedTuple):
    """``kv_b_proj`` split per head, float32.

    - ``w_uk``: ``(num_heads, qk_nope_head_dim, kv_lora_rank)``, the key part.
    - ``w_uv``: ``(num_heads, v_head_dim, kv_lora_rank)``, the value part.
    """

    w_uk: torch.Tensor
    w_uv: torch.Tensor


def split_kv_b_proj(weight: torch.Tensor, num_heads: int, qk_nope_head_dim: int, v_head_dim: int) -> KvBProjection:
    """Split the weight of ``kv_b_proj`` into its key and value parts.

    Args:
        weight: ``(num_heads * (qk_nope_head_dim + v_head_dim), kv_lora_rank)``,
            the ``nn.Linear`` weight: output row ``h * (nope + v) + j`` is
            channel ``j`` of head ``h``'s ``[k_nope | v]``.

    Returns:
        A :class:`KvBProjection` of float32 copies (contiguous).
    """
    if weight.dim() != 2:
        raise ValueError(f"kv_b_proj weight must be 2-D (out_features, kv_lora_rank), got shape {tuple(weight.shape)}")
    per_head = qk_nope_head_dim + v_head_dim
    if weight.shape[0] != num_heads * per_head:
        raise ValueError(
            f"kv_b_proj weight has {weight.shape[0]} output features; {num_heads} heads of "
            f"{qk_nope_head_dim} + {v_head_dim} channels need {num_heads * per_head}"
        )
    w = weight.detach().float().reshape(num_heads, per_head, weight.shape[1])
    return KvBProjection(w[:, :qk_nope_head_dim].contiguous(), w[:, qk_nope_head_dim:].contiguous())


def absorbed_query(
    q_nope: torch.Tensor, q_pe: torch.Tensor, w_uk: torch.Tensor, dtype: Optional[torch.dtype] = None
) -> torch.Tensor:
    """The 576-channel query of the decoding operator.

    Args:
        q_nope: ``(..., num_heads, qk_nope_head_dim)``, the non-rotary query.
        q_pe: ``(..., num_heads, 64)``, the rotary query (RoPE applied).
        w_uk: ``(num_heads, qk_nope_head_dim, 512)``, from :func:`split_kv_b_proj`.
        dtype: of the result; default ``q_nope``'s.

    Returns:
        ``(..., num_heads, 576)``, contiguous: ``[q_nope[h] @ w_uk[h] | q_pe]``,
        the product in float32.
    """
    if q_nope.shape[:-1] != q_pe.shape[:-1]:
        raise ValueError(f"q_nope {tuple(q_nope.shape)} and q_pe {tuple(q_pe.shape)} differ before the last dimension")
    if q_pe.shape[-1] + w_uk.shape[-1] != HEAD_DIM:
        raise ValueError(
            f"the rotary query ({q_pe.shape[-1]}) and the latent ({w_uk.shape[-1]}) must make {HEAD_DIM} channels"
        )
    if w_uk.dim() != 3 or w_uk.shape[0] != q_nope.shape[-2] or w_uk.shape[1] != q_nope.shape[-1]:
        raise ValueError(
            f"w_uk {tuple(w_uk.shape)} does not match q_nope {tuple(q_nope.shape)} "
            "(expected (num_heads, qk_nope_head_dim, 512))"
        )
    dtype = dtype or q_nope.dtype
    q_lat = torch.einsum("...hd,hdc->...hc", q_nope.float(), w_uk.float())
    return torch.cat([q_lat.to(dtype), q_pe.to(dtype)], dim=-1).contiguous()


def value_output(out: torch.Tensor, w_uv: torch.Tensor, dtype: Optional[torch.dtype] = None) -> torch.Tensor:
    """The heads' value outputs from the operator's 512-channel output.

    Args:
        out: ``(..., num_heads, 512)``, the attention output.
        w_uv: ``(num_heads, v_head_dim, 512)``, from :func:`split_kv_b_proj`.
        dtype: of the result; default ``out``'s.

    Returns:
        ``(..., num_heads, v_head_dim)``: ``out[h] @ w_uv[h]^T``, the product
        in float32; flattened over the heads it is ``o_proj``'s input.
    """
    if w_uv.dim() != 3 or w_uv.shape[0] != out.shape[-2] or w_uv.shape[2] != out.shape[-1]:
        raise ValueError(
            f"w_uv {tuple(w_uv.shape)} does not match the output {tuple(out.shape)} "
            "(expected (num_heads, v_head_dim, 512))"
        )
    return torch.einsum("...hc,hvc->...hv", out.float(), w_uv.float()).to(dtype or out.dtype)


def cache_rows(latent: torch.Tensor, k_pe: torch.Tensor) -> torch.Tensor:
    """Cache rows ``[latent | k_pe]``: ``(..., 512)`` and ``(..., 64)`` ->
    ``(..., 576)`` (the latent after the model's ``kv_a_layernorm``, the
    rotary key after RoPE)."""
    if latent.shape[-1] != LATENT_DIM or k_pe.shape[-1] != ROPE_DIM or latent.shape[:-1] != k_pe.shape[:-1]:
        raise ValueError(
            f"cache rows need (..., {LATENT_DIM}) latents and (..., {ROPE_DIM}) rotary keys, got "
            f"{tuple(latent.shape)} and {tuple(k_pe.shape)}"
        )
    return torch.cat([latent, k_pe.to(latent.dtype)], dim=-1)


def _yarn_mscale(scale: float, mscale: float) -> float:
    if scale <= 1:
        return 1.0
    return 0.1 * mscale * math.log(scale) + 1.0


def softmax_scale(config) -> float:
    """The softmax scale of a latent-attention model's attention.

    ``(qk_nope_head_dim + qk_rope_head_dim) ** -0.5``; with YaRN-style RoPE
    scaling (a ``rope_type`` other than "default" whose parameters carry
    ``mscale_all_dim``) multiplied by ``mscale ** 2``, ``mscale = 0.1 *
    mscale_all_dim * ln(factor) + 1`` (1 for ``factor <= 1``), as the
    families' modelling code computes it. The model types that scale by
    the head size alone (``kimi_linear``, ``dots3_note``, ``glm5_next``)
    get no factor. Never ``576 ** -0.5``: the absorbed query has 576
    channels, the model's head 192.

    Args:
        config: a transformers config (or anything with the same
            attributes): ``qk_nope_head_dim``, ``qk_rope_head_dim``, and
            ``rope_parameters`` (or the older ``rope_scaling``).
    """
    scale = (config.qk_nope_head_dim + config.qk_rope_head_dim) ** -0.5
    if getattr(config, "model_type", None) in _PLAIN_SCALE_MODEL_TYPES:
        return scale
    rope = getattr(config, "rope_parameters", None) or getattr(config, "rope_scaling", None) or {}
    if rope.get("rope_type", rope.get("type", "default")) != "default":
        mscale_all_dim = rope.get("mscale_all_dim", 0)
        if mscale_all_dim:
            mscale = _yarn_mscale(rope["factor"], mscale_all_dim)
            scale = scale * mscale * mscale
    return scale
