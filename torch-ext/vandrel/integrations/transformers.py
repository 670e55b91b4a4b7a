"""Decoding steps of transformers' latent-attention models through vandrel.

    import vandrel.integrations.transformers as vt
    vt.enable(model)                                  # model: a bf16/fp16 latent-attention model
    out = model.generate(input_ids, max_new_tokens=32)

:func:`enable` switches the model's attention implementation to "vandrel"
and makes ``model.generate`` use a :class:`VandrelCache` (a paged latent
cache) when it is given no ``past_key_values``. The prompt (the first
forward of a cache) runs through the model's own attention implementation,
unchanged; every later forward of that cache (decoding steps, one or more
new positions each, causal among themselves) runs through
:func:`vandrel.mha_fwd_kvcache_mla`: dense, or sparse over the model's own
indexer picks for the families that have one.

How it hooks in: only through transformers' own extension points, no
module's ``forward`` is replaced.

- A cache class (:class:`VandrelCache`, a ``transformers.Cache``). The
  latent-attention modules hand the cache the compressed rows, the
  normalised latent and the rotary key, before they expand them with
  ``kv_b_proj``; exactly a paged cache row. In a decoding step the cache
  writes the new rows into the pages and returns only them, so the module's
  expansion covers the new positions alone (a few rows, not the history).
  The indexer families' indexer keys stay in the cache as the model's own
  cache keeps them.
- An attention function registered as "vandrel" in the attention interface
  registry (with the mask function of the model's own implementation in
  the mask registry: sdpa's for an sdpa model, else eager's). The module
  calls it with the query after RoPE, its softmax scale, for the indexer
  families the indexer's top-k positions (``indices=``) and for the
  families with attention sinks their sinks (``s_aux=``, one logit per
  head, which the operator takes as ``attn_sink``); the module and its
  ``kv_b_proj`` are at hand, so the function absorbs the key part of
  ``kv_b_proj`` into the query, calls the operator and applies the value
  part; the module applies ``o_proj`` itself.

Patching the attention modules' ``forward`` would have absorbed the query
before its expansion and saved the (few-row) expansion, but it duplicates
each family's projections, norms and RoPE variant (interleaved or not, none
for some layers); the two registries keep all of that the model's own.

The schedule (:func:`vandrel.get_mla_metadata`) is computed once per
decoding step and shared by all layers. Batches: every sequence of a batch
must be left-padded (what ``generate`` does with a padding tokenizer); the
padding is dropped from the pages at the prompt, so each sequence holds its
own tokens only. Beam search (``reorder_cache``) and cropping are refused.
"""

import math
import sys
from typing import Dict, List, Optional

import torch

import vandrel
from vandrel import mla
from vandrel.paged_cache import PAGE_SIZE, PagedLatentCache

try:
    from transformers import AttentionInterface
    from transformers.cache_utils import Cache, CacheLayerMixin, DynamicCache, DynamicLayer
    from transformers.masking_utils import AttentionMaskInterface, eager_mask, sdpa_mask
except ImportError as e:  # pragma: no cover - depends on the environment
    raise ImportError(
        "vandrel.integrations.transformers needs transformers 5 (pip install 'vandrel[transformers]')"
    ) from e

__all__ = ["enable", "disable", "VandrelCache", "ATTN_IMPLEMENTATION", "supported_attention_modules"]

ATTN_IMPLEMENTATION = "vandrel"
# The same attention function under a second name whose masks are those of
# "sdpa" (none for a plain causal prompt, else boolean), for models whose own
# implementation is sdpa: a long prompt then needs no materialised mask.
_ATTN_IMPLEMENTATION_SDPA = "vandrel_sdpa"


# --- the model's latent-attention modules --------------------------------------------------------


def supported_attention_modules(model) -> List[torch.nn.Module]:
    """The latent-attention modules of ``model`` (a ``kv_b_proj``, a
    ``kv_a_proj_with_mqa`` and an ``expand_kv``), in layer order."""
    found = []
    for module in model.modules():
        if all(hasattr(module, a) for a in ("kv_b_proj", "kv_a_proj_with_mqa", "expand_kv", "layer_idx")):
            found.append(module)
    return sorted(found, key=lambda m: m.layer_idx)


def _check_module(module) -> None:
    dims = (module.kv_lora_rank, module.qk_rope_head_dim)
    if dims != (mla.LATENT_DIM, mla.ROPE_DIM):
        raise ValueError(
            f"vandrel's cache rows are {mla.LATENT_DIM} latent + {mla.ROPE_DIM} rotary channels; layer "
            f"{module.layer_idx} of this model has kv_lora_rank {dims[0]} and qk_rope_head_dim {dims[1]}"
        )


class _State:
    """What :func:`enable` keeps on a model: its own attention
    implementation, the cache its current forward uses, and the split
    ``kv_b_proj`` of every module."""

    def __init__(self, model, original_impl: str, kv_format: str, kv_scale: Optional[float]):
        self.original_impl = original_impl
        self.kv_format = kv_format
        self.kv_scale = kv_scale
        self.cache: Optional["VandrelCache"] = None
        self.projections: Dict[int, tuple] = {}
        self.modules = supported_attention_modules(model)

    def projection(self, module) -> mla.KvBProjection:
        w = module.kv_b_proj.weight
        key = (w.data_ptr(), w._version, w.dtype)
        cached = self.projections.get(id(module))
        if cached is None or cached[0] != key:
            split = mla.split_kv_b_proj(w, module.num_heads, module.qk_nope_head_dim, module.v_head_dim)
            cached = (key, split)
            self.projections[id(module)] = cached
        return cached[1]


def _model_attention(module, impl: str):
    """The attention function the model itself would call for ``impl``."""
    family_eager = sys.modules[type(module).__module__].eager_attention_forward
    if impl in (None, "eager", ATTN_IMPLEMENTATION, _ATTN_IMPLEMENTATION_SDPA):
        return family_eager
    return AttentionInterface._global_mapping.get(impl, family_eager)


# --- the cache ---------------------------------------------------------------------------------------


class _LatentLayer(CacheLayerMixin):
    """The cache layer of one latent-attention layer: its rows live in the
    owner's pages; the indexer keys (indexer families) are kept whole, as
    transformers' indexed layer keeps them."""

    is_sliding = False
    is_compileable = False
    is_croppable = False
    supports_early_init = False

    def __init__(self, owner: "VandrelCache", page_layer: int):
        super().__init__()
        self.owner = owner
        self.page_layer = page_layer
        self.pending = None  # the prompt's rows until its attention call
        self.fresh = False  # updated in the forward in progress, its attention call still to come
        self.indexer_keys: Optional[torch.Tensor] = None

    def lazy_initialization(self, key_states, value_states) -> None:
        self.is_initialized = True

    def update(self, key_states, value_states, *args, **kwargs):
        latent, k_pe = key_states, value_states
        b, heads, s = latent.shape[:3]
        if heads != 1 or latent.shape[-1] != mla.LATENT_DIM or k_pe.shape[-1] != mla.ROPE_DIM:
            raise ValueError(
                f"VandrelCache expects the compressed rows of a latent-attention layer, (batch, 1, seq, "
                f"{mla.LATENT_DIM}) and (batch, 1, seq, {mla.ROPE_DIM}); got {tuple(latent.shape)} and "
                f"{tuple(k_pe.shape)}"
            )
        self.is_initialized = True
        self.owner._begin_layer(self, b, s)
        self.fresh = True
        if self.owner.phase == "prompt":
            self.pending = (latent, k_pe)
        else:
            self.owner.pages.write(self.page_layer, self.owner.slots, latent[:, 0], k_pe[:, 0])
        return latent, k_pe

    def update_indexer(self, indexer_key_states: torch.Tensor) -> torch.Tensor:
        if self.indexer_keys is None:
            self.indexer_keys = indexer_key_states
        else:
            self.indexer_keys = torch.cat([self.indexer_keys, indexer_key_states], dim=1)
        return self.indexer_keys

    def get_mask_sizes(self, query_length: int):
        return self.owner.seen + query_length, 0

    def get_seq_length(self) -> int:
        return self.owner.seen

    def get_max_length(self) -> int:
        return self.owner.max_cache_len

    def reset(self) -> None:
        raise NotImplementedError("a VandrelCache is not reset; make a new one (or free its sequences)")

    def reorder_cache(self, beam_idx) -> None:
        raise NotImplementedError("VandrelCache does not support beam search (reorder_cache)")

    def crop(self, tokens_to_remove: int) -> None:
        if tokens_to_remove:
            raise NotImplementedError("VandrelCache does not support cropping")

    def batch_repeat_interleave(self, repeats: int) -> None:
        if self.owner.seen:
            raise NotImplementedError("VandrelCache cannot repeat a batch after its prompt")

    def batch_select_indices(self, indices) -> None:
        raise NotImplementedError("VandrelCache does not support selecting batch rows")


class VandrelCache(Cache):
    """A ``transformers.Cache`` whose latent-attention layers keep their rows
    in a :class:`vandrel.paged_cache.PagedLatentCache`.

    The first forward that uses it is the prompt: the model's own attention
    sees the prompt's rows, which are then written into the pages (padding
    left out). Every later forward is a decoding step through vandrel.
    Other layers (linear attention of the hybrid families) keep the caches
    transformers gives them.

    Args:
        model: a model prepared with :func:`enable`.
        max_batch_size: sequences of the batch.
        max_cache_len: tokens per sequence, prompt (with its padding) included.
        kv_format: "bf16", "fp16" or "e4m3"; default the one given to
            :func:`enable`, else the model's own 16-bit type.
        kv_scale: for "e4m3": one scale for every layer; None derives each
            layer's from its prompt rows on the device (largest magnitude /
            448, times 2 for the tokens to come; a later row beyond the range
            saturates).
        page_size: tokens per cache page, a power of two from 1 to 256.
    """

    def __init__(
        self,
        model,
        max_batch_size: int,
        max_cache_len: int,
        *,
        kv_format: Optional[str] = None,
        kv_scale: Optional[float] = None,
        page_size: int = PAGE_SIZE,
    ):
        state = getattr(model, "_vandrel", None)
        if state is None:
            raise ValueError("VandrelCache needs a model prepared with vandrel.integrations.transformers.enable")
        config = model.config.get_text_config(decoder=True)
        base = DynamicCache(config=config)
        layers = list(base.layers) or [DynamicLayer() for _ in range(config.num_hidden_layers)]
        self.state = state
        device = next(model.parameters()).device
        dtype = next(model.parameters()).dtype
        self.kv_format = kv_format or state.kv_format or {torch.float16: "fp16"}.get(dtype, "bf16")
        kv_scale = state.kv_scale if kv_scale is None and kv_format is None else kv_scale
        self.max_cache_len = max_cache_len
        self.max_batch_size = max_batch_size
        mla_layers = [m.layer_idx for m in state.modules]
        pages_per_seq = max(1, math.ceil(max_cache_len / page_size))
        self.pages = PagedLatentCache(
            len(mla_layers),
            max_batch_size * pages_per_seq,
            max_batch_size,
            pages_per_seq,
            kv_format=self.kv_format,
            kv_scale=kv_scale,
            device=device,
            page_size=page_size,
        )
        self._calibrate = self.kv_format == "e4m3" and kv_scale is None
        for page_layer, layer_idx in enumerate(mla_layers):
            layers[layer_idx] = _LatentLayer(self, page_layer)
        super().__init__(layers=layers)
        self.first_layer = mla_layers[0]
        self.seen = 0  # positions seen per sequence, padding included (the model's view)
        self.phase = None  # "prompt" or "decode" for the forward in progress
        self.seq_ids: List[int] = []
        self.pad = None  # (batch,) int32 on the device: padding before each sequence
        self.slots = None  # slots of the step's new rows
        self.num_new = 0
        self._schedules = {}
        self.schedule_calls = 0  # schedules computed (one per step and kind)

    # step bookkeeping; no device read in a decoding step
    def _begin_layer(self, layer: _LatentLayer, batch: int, s: int) -> None:
        self.state.cache = self
        if layer.page_layer != 0:
            if batch != len(self.seq_ids) or s != self.num_new:
                raise ValueError("every layer of a forward must see the same batch and new positions")
            return
        if self.seen + s > self.max_cache_len:
            raise ValueError(f"{self.seen + s} positions per sequence; this VandrelCache holds {self.max_cache_len}")
        if self.seen == 0:
            if batch > self.max_batch_size:
                raise ValueError(f"batch of {batch} sequences; this VandrelCache holds {self.max_batch_size}")
            self.phase = "prompt"
            self.seq_ids = [self.pages.new_sequence() for _ in range(batch)]
        else:
            if batch != len(self.seq_ids):
                raise ValueError(f"a decoding step of {batch} sequences on a cache of {len(self.seq_ids)}")
            self.phase = "decode"
            self.slots = self.pages.reserve(self.seq_ids, s)
        self.num_new = s
        self.seen += s
        self._schedules = {}

    def _commit_prompt(self, layer: _LatentLayer, attention_mask) -> None:
        """Write the prompt's rows of ``layer``; at the first layer, work out
        the padding from the mask and reserve the pages (the prompt reads
        the padding counts back; decoding steps never do)."""
        latent, k_pe = layer.pending
        layer.pending = None
        b, _, s, _ = latent.shape
        if layer.page_layer == 0:
            if attention_mask is None:
                pad = [0] * b
            else:
                last = attention_mask[:, 0, -1, :s]
                valid = last if last.dtype == torch.bool else last == 0
                counts = valid.sum(-1)
                pad = (s - counts).tolist()
                expect = torch.arange(s, device=valid.device).unsqueeze(0) >= (s - counts).unsqueeze(1)
                if not torch.equal(valid, expect):
                    for seq_id in self.seq_ids:
                        self.pages.free(seq_id)
                    self.seq_ids, self.seen, self.phase = [], 0, None
                    raise ValueError("VandrelCache needs left-padded batches (padding before each prompt only)")
            slots = torch.full((b, s), -1, dtype=torch.long, device=self.pages.device)
            for i, (seq_id, p) in enumerate(zip(self.seq_ids, pad)):
                if s - p:
                    slots[i, p:] = self.pages.reserve([seq_id], s - p)[0]
            self.slots = slots
            self.pad = torch.tensor(pad, dtype=torch.int32).to(self.pages.device)
        if self._calibrate:
            rows = torch.cat([latent, k_pe.to(latent.dtype)], dim=-1).float().abs()
            self.pages.set_kv_scale(layer.page_layer, (rows.amax() * 2 / 448).clamp_min(1e-12))
        self.pages.write(layer.page_layer, self.slots, latent[:, 0], k_pe[:, 0])

    def schedule(self, rows_per_head_k: int, topk: Optional[int] = None):
        """The step's schedule for this head layout (and ``topk``): computed
        at the first layer that asks, reused by the others."""
        key = (rows_per_head_k, topk)
        if key not in self._schedules:
            _, seqlens = self.pages.step_tensors(self.seq_ids)
            if topk is None:
                self._schedules[key] = vandrel.get_mla_metadata(seqlens, rows_per_head_k, 1)
            else:
                self._schedules[key] = vandrel.get_mla_metadata(
                    seqlens, rows_per_head_k, 1, topk=topk, seqlen_q=self.num_new
                )
            self.schedule_calls += 1
        return self._schedules[key]


# --- the attention function ---------------------------------------------------------------------------


def _sparse_indices(indices: torch.Tensor, pad: torch.Tensor, seen: int) -> torch.Tensor:
    """The model's top-k positions (its padded coordinates over ``seen``
    positions) as the operator's: positions within each sequence's own
    tokens; a padding position, or one after the query position (a causal
    step of several positions), becomes -1; the slots are padded with -1
    to a multiple of 64."""
    b, s, k = indices.shape
    limit = seen - s + torch.arange(s, device=indices.device).view(1, s, 1)
    own = indices.long() - pad.view(b, 1, 1).long()
    keep = (own >= 0) & (indices.long() <= limit)
    out = torch.where(keep, own, torch.full_like(own, -1)).to(torch.int32)
    width = -(-k // 64) * 64
    if width != k:
        out = torch.cat([out, out.new_full((b, s, width - k), -1)], dim=-1)
    return out.contiguous()


def _index_mask(attention_mask, indices, kv_len, dtype):
    """What the indexer families' own code adds to the mask for the eager and
    sdpa implementations: every key outside a position's top-k is masked."""
    b, s = indices.shape[:2]
    index_mask = torch.ones((b, s, kv_len), dtype=torch.bool, device=indices.device)
    index_mask = index_mask.scatter(-1, indices.long(), False).unsqueeze(1)
    if attention_mask.dtype == torch.bool:
        return attention_mask & ~index_mask
    return attention_mask.masked_fill(index_mask, torch.finfo(dtype).min)


def vandrel_attention(module, query, key, value, attention_mask, scaling=None, dropout=0.0, indices=None, **kwargs):
    """The "vandrel" attention function (see the module's docstring)."""
    state = getattr(module, "_vandrel_state", None)
    cache = state.cache if state is not None else None
    layer = None
    if cache is not None and module.layer_idx < len(cache.layers):
        layer = cache.layers[module.layer_idx]
    if not isinstance(layer, _LatentLayer) or not layer.fresh:
        # No VandrelCache behind this forward (no cache, or another one):
        # the model's own attention.
        return _own_attention(module, state, query, key, value, attention_mask, scaling, dropout, indices, **kwargs)
    layer.fresh = False
    if cache.phase == "prompt":
        cache._commit_prompt(layer, attention_mask)
        return _own_attention(module, state, query, key, value, attention_mask, scaling, dropout, indices, **kwargs)

    if query.dtype not in (torch.bfloat16, torch.float16):
        raise TypeError(f"vandrel decodes bfloat16 or float16 models; this one runs in {query.dtype}")
    b, h, s, _ = query.shape
    nope = module.qk_nope_head_dim
    proj = state.projection(module)
    q = query.transpose(1, 2)
    q = mla.absorbed_query(q[..., :nope], q[..., nope:], proj.w_uk.to(query.device))
    pages = cache.pages
    block_table, cache_seqlens = pages.step_tensors(cache.seq_ids)
    k_cache, kv_scale = pages.k_cache(layer.page_layer), pages.kv_scale(layer.page_layer)
    if kv_scale is None and k_cache.dtype != q.dtype:
        raise TypeError(
            f"the cache holds {pages.kv_format} rows but the model runs in {q.dtype}; make the "
            "VandrelCache with the model's kv_format (or e4m3)"
        )
    if scaling is None:
        scaling = mla.softmax_scale(module.config)
    # The sinks of the families that have them, in float32 as the operator
    # takes them (a model may hold them in its own 16-bit type).
    s_aux = kwargs.get("s_aux")
    attn_sink = None if s_aux is None else s_aux.detach().to(torch.float32).contiguous()
    if indices is not None:
        sparse = _sparse_indices(indices, cache.pad, cache.seen)
        metadata, splits = cache.schedule(s * h, topk=sparse.shape[-1])
        out, _ = vandrel.mha_fwd_kvcache_mla(
            q,
            k_cache,
            block_table,
            cache_seqlens,
            mla.LATENT_DIM,
            metadata,
            splits,
            softmax_scale=scaling,
            kv_scale=kv_scale,
            indices=sparse,
            attn_sink=attn_sink,
        )
    else:
        metadata, splits = cache.schedule(s * h)
        out, _ = vandrel.mha_fwd_kvcache_mla(
            q,
            k_cache,
            block_table,
            cache_seqlens,
            mla.LATENT_DIM,
            metadata,
            splits,
            softmax_scale=scaling,
            causal=s > 1,
            kv_scale=kv_scale,
            attn_sink=attn_sink,
        )
    return mla.value_output(out, proj.w_uv.to(out.device)), None


def _own_attention(module, state, query, key, value, attention_mask, scaling, dropout, indices, **kwargs):
    impl = state.original_impl if state is not None else "eager"
    if indices is not None and attention_mask is not None:
        attention_mask = _index_mask(attention_mask, indices, key.shape[2], query.dtype)
    return _model_attention(module, impl)(
        module, query, key, value, attention_mask, scaling=scaling, dropout=dropout, **kwargs
    )


# --- enabling -------------------------------------------------------------------------------------------------


def _register() -> None:
    AttentionInterface.register(ATTN_IMPLEMENTATION, vandrel_attention)
    AttentionMaskInterface.register(ATTN_IMPLEMENTATION, eager_mask)
    AttentionInterface.register(_ATTN_IMPLEMENTATION_SDPA, vandrel_attention)
    AttentionMaskInterface.register(_ATTN_IMPLEMENTATION_SDPA, sdpa_mask)


def enable(model, *, kv_format: Optional[str] = None, kv_scale: Optional[float] = None):
    """Make the decoding steps of ``model`` run through vandrel.

    Args:
        model: a transformers latent-attention model (``kv_lora_rank`` 512,
            ``qk_rope_head_dim`` 64), in bfloat16 or float16 for the steps.
        kv_format: the page format of the caches ``generate`` makes: "bf16",
            "fp16" or "e4m3"; default the model's own 16-bit type.
        kv_scale: for "e4m3": one scale; None derives each layer's from the
            prompt (see :class:`VandrelCache`).

    Returns the model. ``model.generate`` without ``past_key_values`` makes a
    :class:`VandrelCache` for the call (batch and prompt length from the
    inputs, ``max_new_tokens`` from the call or the generation config); a
    forward with any other cache, or none, runs the model's own attention.
    """
    modules = supported_attention_modules(model)
    if not modules:
        raise ValueError(f"{type(model).__name__} has no latent-attention layers (kv_b_proj, kv_a_proj_with_mqa)")
    for module in modules:
        _check_module(module)
    if kv_format not in (None, "bf16", "fp16", "e4m3"):
        raise ValueError(f"kv_format must be 'bf16', 'fp16' or 'e4m3', got {kv_format!r}")
    if getattr(model, "_vandrel", None) is not None:
        disable(model)
    _register()
    original = model.config._attn_implementation
    state = _State(model, original, kv_format, kv_scale)
    for module in modules:
        module._vandrel_state = state
    model._vandrel = state
    # The indexer families read the mask in every step (their indexer masks
    # its scores with it), so they keep materialised masks.
    has_indexer = any(getattr(m, "indexer", None) is not None for m in modules)
    model.set_attn_implementation(
        _ATTN_IMPLEMENTATION_SDPA if original == "sdpa" and not has_indexer else ATTN_IMPLEMENTATION
    )
    generate = model.generate

    def generate_with_vandrel(*args, **kwargs):
        if kwargs.get("past_key_values") is None and kwargs.get("use_cache", True):
            kwargs["past_key_values"] = _cache_for_call(model, args, kwargs)
        return generate(*args, **kwargs)

    generate_with_vandrel.__doc__ = generate.__doc__
    state.generate = generate
    model.generate = generate_with_vandrel
    return model


def disable(model):
    """Undo :func:`enable`: the model's own attention implementation and ``generate``."""
    state = getattr(model, "_vandrel", None)
    if state is None:
        return model
    model.set_attn_implementation(state.original_impl or "eager")
    for module in state.modules:
        module._vandrel_state = None
    if model.__dict__.get("generate") is not None:
        del model.__dict__["generate"]
    model._vandrel = None
    return model


def _cache_for_call(model, args, kwargs) -> VandrelCache:
    inputs = kwargs.get("input_ids", args[0] if args else None)
    if inputs is None:
        inputs = kwargs.get("inputs_embeds")
    if inputs is None:
        raise ValueError("generate through vandrel needs input_ids or inputs_embeds")
    config = kwargs.get("generation_config") or model.generation_config
    new = kwargs.get("max_new_tokens") or config.max_new_tokens
    if new is None:
        new = (kwargs.get("max_length") or config.max_length) - inputs.shape[1]
    batch = inputs.shape[0] * (kwargs.get("num_return_sequences") or config.num_return_sequences or 1)
    return VandrelCache(model, batch, inputs.shape[1] + max(int(new), 1))
