"""Tiny random-weight transformers models of the latent-attention families,
built from configs alone (nothing is downloaded), with the real attention
dimensions: kv_lora_rank 512, rotary 64, non-rotary 128 and value 128
channels per head.

The initialisation makes attention far from uniform: the query and the
compressed key projections are drawn larger than the library's default
(which leaves every score near zero, so that softmax averages the keys and
hides any fault of scale, mask or selection). The attention sinks of the
families that have them are drawn per head as well (the library starts them
all at one value, which would hide a sink given to the wrong head).
"""

from typing import Dict, Optional

import torch

__all__ = ["FAMILIES", "tiny_config", "tiny_model"]

_COMMON = dict(
    vocab_size=256,
    hidden_size=256,
    intermediate_size=256,
    num_hidden_layers=2,
    kv_lora_rank=512,
    qk_rope_head_dim=64,
    qk_nope_head_dim=128,
    v_head_dim=128,
    max_position_embeddings=16384,
    rms_norm_eps=1e-6,
    tie_word_embeddings=False,
)
_MOE = dict(
    moe_intermediate_size=64, n_routed_experts=4, num_experts_per_tok=2, n_shared_experts=1, n_group=1, topk_group=1
)

# family -> (config class, model class, family-specific config fields)
FAMILIES: Dict[str, tuple] = {
    "glm4_moe_lite": (
        "Glm4MoeLiteConfig",
        "Glm4MoeLiteForCausalLM",
        dict(_MOE, q_lora_rank=256, mlp_layer_types=["dense"]),
    ),
    "glm_moe_dsa": (
        "GlmMoeDsaConfig",
        "GlmMoeDsaForCausalLM",
        dict(
            _MOE,
            q_lora_rank=256,
            mlp_layer_types=["dense"],
            index_topk=128,
            index_head_dim=128,
            index_n_heads=4,
            indexer_types=["full", "shared"],
        ),
    ),
    "deepseek_v3": (
        "DeepseekV3Config",
        "DeepseekV3ForCausalLM",
        dict(_MOE, q_lora_rank=256, first_k_dense_replace=64, num_mtp_layers=0),
    ),
    "minicpm3": ("MiniCPM3Config", "MiniCPM3ForCausalLM", dict(q_lora_rank=256)),
    "mistral4": ("Mistral4Config", "Mistral4ForCausalLM", dict(_MOE, q_lora_rank=256, first_k_dense_replace=64)),
    # Attention sinks (one logit per head) and an indexer shared by every
    # other layer.
    "hy_v4": (
        "HYV4Config",
        "HYV4ForCausalLM",
        dict(
            _MOE,
            q_lora_rank=256,
            mlp_layer_types=["dense"],
            index_topk=128,
            index_head_dim=128,
            index_n_heads=4,
            indexer_types=["full", "shared"],
            pad_token_id=0,
            bos_token_id=1,
            eos_token_id=2,
        ),
    ),
    "kimi_linear": (
        "KimiLinearConfig",
        "KimiLinearForCausalLM",
        dict(
            _MOE,
            q_lora_rank=None,
            num_local_experts=4,
            mlp_layer_types=["dense", "dense"],
            layer_types=["linear_attention", "full_attention"],
            pad_token_id=0,
            linear_num_heads=2,
            linear_head_dim=64,
        ),
    ),
}


def tiny_config(
    family: str, *, num_heads: int = 16, num_layers: int = 2, rope_scaling: Optional[dict] = None, **overrides
):
    """The config of a tiny ``family`` model (see :data:`FAMILIES`), eager attention."""
    import transformers

    if family not in FAMILIES:
        raise ValueError(f"unknown family {family!r}; known: {', '.join(sorted(FAMILIES))}")
    config_name, _, fields = FAMILIES[family]
    kwargs = dict(_COMMON, **fields)
    kwargs.update(num_attention_heads=num_heads, num_key_value_heads=num_heads, num_hidden_layers=num_layers)
    # Dense feed-forward layers (the experts cost time and test nothing here).
    for key in ("mlp_layer_types", "layer_types", "indexer_types"):
        if key in kwargs:
            kwargs[key] = (kwargs[key] * num_layers)[:num_layers]
    if rope_scaling is not None:
        kwargs["rope_parameters"] = dict(rope_scaling, rope_theta=10000.0)
    kwargs.update(overrides)
    config = getattr(transformers, config_name)(**kwargs)
    config._attn_implementation = "eager"
    return config


def tiny_model(family: str, *, seed: int = 0, dtype: torch.dtype = torch.float32, peak: float = 4.0, **config_kwargs):
    """A tiny ``family`` model with random weights (``seed``), in eval mode.

    ``peak`` multiplies the standard deviation of the query and compressed
    key-value projections (and the indexer's query and key), so that scores
    spread over several units and the softmax picks a few keys. Attention
    sinks are drawn from N(0, 2**2), per head.
    """
    import transformers

    config = tiny_config(family, **config_kwargs)
    _, model_name, _ = FAMILIES[family]
    gen = torch.Generator().manual_seed(seed)
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        model = getattr(transformers, model_name)(config)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith(".sinks"):
                p.copy_(torch.randn(p.shape, generator=gen) * 2)
            if p.dim() < 2:
                continue
            std = p.shape[1] ** -0.5
            leaf = name.rsplit(".", 2)[-2]
            if leaf in ("q_a_proj", "q_b_proj", "q_proj", "kv_a_proj_with_mqa", "wq_b", "wk"):
                std *= peak**0.5
            p.copy_(torch.randn(p.shape, generator=gen) * std)
    return model.to(dtype).eval()
