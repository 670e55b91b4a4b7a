"""vandrel: decoding-phase multi-head latent attention for Hopper GPUs.

Importing the package loads one of the built extension modules next to this
file: the sm_90a build (``_vandrel_<tag>``) when a device of compute
capability 9.0 is present, otherwise the emulated build (``_vandrel_emu``),
whose kernels run on the host and whose "device" tensors are CPU tensors.
When a CUDA GPU is present but the sm_90a module cannot be used on it (no
device of compute capability 9.0, or the module was not built), the import
says so once with an :class:`EmulatedDeviceWarning`.

Loading the module registers the operators under its name; the module
object itself is empty, and the operators are reached as ``vandrel.ops``.
The functions below wrap them with defaults and documentation:

- :func:`get_mla_metadata`: the split-KV schedule of a decoding step.
- :func:`mha_fwd_kvcache_mla`: attention of the new query positions against
  the paged latent cache (bfloat16, float16, or float8_e4m3fn with a scale),
  using that schedule; with ``indices``, sparse attention over the tokens an
  indexer selected for every query position (its schedule comes from
  ``get_mla_metadata(..., topk=, seqlen_q=)``).
"""

__version__ = "0.1.0"

import math
import warnings
from typing import Optional, Tuple, Union

import torch

from . import _formats, _loader
from ._loader import EmulatedDeviceWarning
from ._loader import choose as _choose  # noqa: F401  (the module choice, for the tests)

__all__ = [
    "ops",
    "get_mla_metadata",
    "mha_fwd_kvcache_mla",
    "append_kv_cache",
    "emulated",
    "module_name",
    "emu",
    "EmulatedDeviceWarning",
]

if _loader.why_emulated:
    warnings.warn(_loader.why_emulated, EmulatedDeviceWarning, stacklevel=2)
module_name = _loader.module_name
emulated = _loader.emulated
ops = _loader.ops
emu = _loader.emu
_HEAD_SIZE_K = _loader.host.head_size_k


def get_mla_metadata(
    seqlens_k: torch.Tensor,
    num_heads_per_head_k: int,
    num_heads_k: int,
    *,
    topk: Optional[int] = None,
    seqlen_q: Optional[int] = None,
    cu_seqlens_q: Optional[torch.Tensor] = None,
    total_q: Optional[int] = None,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Split-KV schedule of one decoding step, computed on the device.

    The multiprocessors are divided into ``num_sm_parts`` partitions; each
    gets a contiguous run of the batch's 64-token key blocks of about equal
    cost, and a sequence that straddles partitions is cut into pieces whose
    partial results :func:`mha_fwd_kvcache_mla` merges.

    Args:
        seqlens_k: ``(batch,)`` int32, contiguous, on the device: the key
            length of every sequence (the ``cache_seqlens`` of the attention
            call).
        num_heads_per_head_k: query rows per key head in the attention call,
            ``s_q * h_q // h_kv`` (query positions times query heads per key
            head); with a query length per sequence (``cu_seqlens_q``),
            ``max_seqlen_q * h_q // h_kv``.
        num_heads_k: key heads ``h_kv`` of the cache.
        topk: only for sparse decoding (the ``indices`` of
            :func:`mha_fwd_kvcache_mla`): the slots per query position,
            ``indices.shape[-1]``, a positive multiple of 64. The schedule
            then covers ``batch * seqlen_q`` work items, one per query
            position, each of ``min(seqlens_k[b], topk)`` tokens (at most
            4095 items), and a partition tile holds the query heads of one
            position, so ``num_sm_parts = (multiprocessors // h_kv) //
            ceil(h_q / h_kv / 64)``. It depends on the lengths, ``topk``,
            ``seqlen_q`` and the head layout, not on the indices: one schedule
            serves every layer of a step.
        seqlen_q: with ``topk`` (and required there unless ``cu_seqlens_q``
            is given): the query positions ``s_q`` of every sequence;
            ``num_heads_per_head_k`` is still ``s_q * h_q // h_kv``.
        cu_seqlens_q: with ``topk``, for a packed sparse call (a query
            length per sequence, the ``cu_seqlens_q`` of
            :func:`mha_fwd_kvcache_mla`): ``(batch + 1,)`` int32,
            contiguous, on the device. The schedule then covers the
            ``total_q`` packed positions, one work item each, whose
            sequences the device finds through ``cu_seqlens_q``; pass
            ``num_heads_per_head_k = h_q // h_kv`` (the rows of one position)
            and ``total_q`` instead of ``seqlen_q``. Nothing is read on the
            host: a graph captured with it replays with other lengths of the
            same ``total_q``. A schedule of another packing is refused by the
            attention call unless it has the same scheduled lengths (and is
            then the same schedule).
        total_q: with ``cu_seqlens_q`` (and required there): the packed
            positions, ``q.shape[0]`` of the attention call (at most 4095).

    Returns:
        ``(tile_scheduler_metadata, num_splits)``, both int32 on the device
        of ``seqlens_k``:

        - ``tile_scheduler_metadata``: ``(num_sm_parts, 8)``, one row per
          partition, with ``num_sm_parts = (multiprocessors // h_kv) //
          ceil(num_heads_per_head_k / 64)`` on the current device.
        - ``num_splits``: ``(batch + 1,)`` prefix array; sequence ``b`` is cut
          into ``num_splits[b + 1] - num_splits[b]`` pieces (for the sparse
          schedule one entry per work item: ``(batch * seqlen_q + 1,)``, or
          ``(total_q + 1,)`` with ``cu_seqlens_q``).

    Reuse: the schedule depends only on ``seqlens_k``, the head layout and the
    device. Compute it once per decoding step and pass it to the attention
    call of every layer of that step; compute it again whenever the lengths
    change (normally every step). The kernel is enqueued on the current stream
    and the call returns at once: the results are valid for work that runs
    later on the same stream. Nothing synchronises with the host, so the call
    can be captured in a CUDA graph.
    """
    _check_lengths(seqlens_k, "seqlens_k")
    if cu_seqlens_q is not None or total_q is not None:
        if topk is None:
            raise ValueError("cu_seqlens_q and total_q apply to the sparse schedule only, with topk")
        if cu_seqlens_q is None or total_q is None:
            raise ValueError("the packed sparse schedule needs both cu_seqlens_q and total_q (q.shape[0])")
        if seqlen_q is not None:
            raise ValueError("seqlen_q does not apply with cu_seqlens_q: pass total_q, the packed positions")
        _check_lengths(cu_seqlens_q, "cu_seqlens_q")
        tile_scheduler_metadata, num_splits = ops.get_mla_metadata_sparse(
            seqlens_k, total_q, num_heads_per_head_k, num_heads_k, topk, cu_seqlens_q
        )
        return tile_scheduler_metadata, num_splits
    if topk is not None:
        if seqlen_q is None:
            raise ValueError("the sparse schedule (topk=...) needs seqlen_q, the query positions per sequence")
        tile_scheduler_metadata, num_splits = ops.get_mla_metadata_sparse(
            seqlens_k, seqlen_q, num_heads_per_head_k, num_heads_k, topk
        )
        return tile_scheduler_metadata, num_splits
    if seqlen_q is not None:
        raise ValueError("seqlen_q applies to the sparse schedule only, with topk")
    tile_scheduler_metadata, num_splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return tile_scheduler_metadata, num_splits


class _ArgumentError(ValueError, RuntimeError):
    """A wrapper's refusal of an argument that the operator would refuse in
    words that do not name the cause: a RuntimeError like the operator's
    refusals, and a ValueError like the wrapper's own."""


def _check_lengths(lengths, name: str) -> None:
    """int32 key lengths, or an error that says what to pass (a length
    tensor made with torch.tensor([...]) is int64)."""
    if isinstance(lengths, torch.Tensor) and lengths.dtype != torch.int32:
        raise _ArgumentError(
            f"{name} must be an int32 tensor, got {lengths.dtype}: pass {name}.to(torch.int32) "
            f"(or create it with dtype=torch.int32)"
        )


def _check_cache(k_cache) -> None:
    """The cache errors whose operator message would name something else:
    a missing key-head axis, an 8-bit format other than e4m3."""
    if not isinstance(k_cache, torch.Tensor):
        return
    if k_cache.dim() == 3:
        message = (f"k_cache must have 4 dimensions (num_blocks, page_size, h_kv, {_HEAD_SIZE_K}), "
                   f"got shape {tuple(k_cache.shape)}")
        if k_cache.shape[1] == 64:
            message += "; the key-head axis h_kv is missing (with one key head: k_cache.unsqueeze(2))"
        raise _ArgumentError(message)
    if k_cache.dtype.is_floating_point and k_cache.dtype.itemsize == 1 and k_cache.dtype != torch.float8_e4m3fn:
        raise _ArgumentError(
            f"k_cache has dtype {k_cache.dtype}, which is not supported: an 8-bit cache must be "
            "torch.float8_e4m3fn (with kv_scale), a 16-bit one q's dtype"
        )


def _cache_scale(k_cache: torch.Tensor, kv_scale, device) -> Optional[torch.Tensor]:
    """The scale an attention call hands its operator: a one-element tensor
    for an e4m3 cache (where it is required), None for a 16-bit one (where
    it is refused)."""
    if k_cache.dtype == torch.float8_e4m3fn:
        if kv_scale is None:
            raise ValueError("an e4m3 k_cache needs kv_scale (real value = stored value * kv_scale)")
        if not isinstance(kv_scale, torch.Tensor):
            # A tensor's value is checked on the device, where it is read.
            value = float(kv_scale)
            if not (math.isfinite(value) and abs(value) <= torch.finfo(torch.float32).max):
                raise ValueError(f"kv_scale must be a finite float32 value, got {kv_scale}")
            kv_scale = torch.tensor([value], dtype=torch.float32, device=device)
        return kv_scale
    if kv_scale is not None:
        raise ValueError(f"kv_scale applies to a torch.float8_e4m3fn k_cache only, not to {k_cache.dtype}")
    return None


def _block_scaled(k_cache, kv_format: Optional[str], kv_scale) -> bool:
    """Whether an attention call reads the block-scaled format. A named
    format must fit the cache's dtype; a uint8 cache needs its format named;
    the block-scaled format takes no kv_scale."""
    if kv_format is None:
        if isinstance(k_cache, torch.Tensor) and k_cache.dtype == torch.uint8:
            _formats.cache_format(k_cache)  # raises: a uint8 cache's format is never guessed
        return False
    if kv_format not in _formats.KV_FORMATS:
        raise ValueError(f"unknown kv_format {kv_format!r}; the formats are {', '.join(_formats.KV_FORMATS)}")
    wanted = _formats.CACHE_DTYPES[kv_format]
    if isinstance(k_cache, torch.Tensor) and k_cache.dtype != wanted:
        raise ValueError(f'kv_format "{kv_format}" needs a {wanted} k_cache, got {k_cache.dtype}')
    if kv_format != _formats.E4M3_BLOCK_SCALED:
        return False
    if kv_scale is not None:
        raise ValueError(
            f'kv_scale does not apply to kv_format "{_formats.E4M3_BLOCK_SCALED}": its scales are in the cache rows'
        )
    return True


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    k_cache: torch.Tensor,
    block_table: torch.Tensor,
    cache_seqlens: torch.Tensor,
    head_dim_v: int,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    softmax_scale: Optional[float] = None,
    causal: bool = False,
    kv_scale: Optional[Union[torch.Tensor, float]] = None,
    *,
    indices: Optional[torch.Tensor] = None,
    topk_length: Optional[torch.Tensor] = None,
    return_invalid_slots: bool = False,
    kv_format: Optional[str] = None,
    attn_sink: Optional[torch.Tensor] = None,
    cu_seqlens_q: Optional[torch.Tensor] = None,
    max_seqlen_q: Optional[int] = None,
) -> Union[Tuple[torch.Tensor, torch.Tensor], Tuple[torch.Tensor, torch.Tensor, torch.Tensor]]:
    """Attention of the new query positions against the paged latent cache.

    Every query row of sequence ``b`` attends to the first
    ``cache_seqlens[b]`` tokens of ``b``'s cache, found page by page through
    ``block_table[b]``. A key is the 576 channels of a cache row; its value is
    the first ``head_dim_v`` (512) channels of the same row, so one cache
    serves as both. The query heads that share a key head are processed
    together. All tensors are on one device: a CUDA device of compute
    capability 9.0, or in the emulated build (``vandrel.emulated``) the CPU.

    Args:
        q: ``(batch, s_q, h_q, 576)``, bfloat16 or float16, last dimension
            contiguous: the ``s_q`` new query positions of every sequence
            (1 for plain decoding, 2 with one speculative token, ...).
            ``h_q`` is a multiple of ``h_kv``.
        k_cache: ``(num_blocks, page_size, h_kv, 576)``, the dtype of
            ``q`` or ``torch.float8_e4m3fn`` (then with ``kv_scale``), last
            dimension contiguous: the paged latent cache, ``page_size``
            tokens per page, a power of two from 1 to 256 (pages of more
            than 64 tokens must lie ``page_size`` rows apart, as in any
            contiguous cache); channels ``0:512`` of a row are the value.
            Token ``t`` of sequence ``b`` is row ``t % page_size`` of page
            ``block_table[b, t // page_size]``.
        block_table: ``(batch, max_blocks)`` int32, last dimension
            contiguous: the pages of every sequence in token order. Only the
            first ``ceil(cache_seqlens[b] / page_size)`` entries of row ``b``
            are read.
        cache_seqlens: ``(batch,)`` int32, contiguous: tokens in the cache of
            every sequence, the new positions included (their keys are in the
            cache already). A sequence of length 0 gives zero outputs.
        head_dim_v: channels of the value and of the output: 512.
        tile_scheduler_metadata: from :func:`get_mla_metadata` for these
            ``cache_seqlens``, with ``num_heads_per_head_k = s_q * h_q // h_kv``
            and ``num_heads_k = h_kv``.
        num_splits: from the same :func:`get_mla_metadata` call.
        softmax_scale: factor of the scores ``q . k``. The default,
            ``576 ** -0.5``, is almost never the scale a model was trained
            with: 576 is the width of the latent query, not the model's head
            size. A latent-attention model scores with
            ``(qk_nope_head_dim + qk_rope_head_dim) ** -0.5`` (``192 ** -0.5``
            for 128 + 64), times ``mscale ** 2`` where its config has
            YaRN-style RoPE scaling (``rope_scaling`` with ``factor`` > 1 and
            ``mscale_all_dim``; ``mscale = 0.1 * mscale_all_dim *
            ln(factor) + 1``). Pass the model's scale.
            At most 1024 in magnitude (with an e4m3 cache, ``softmax_scale *
            kv_scale``); beyond it, and for NaN or infinity, the call raises.
            The results keep float32 accuracy while the scaled scores
            ``softmax_scale * q . k`` stay below about 1e4 in magnitude; from
            about 7e8 on (2**30 / log2(e)) a row may come back NaN.
        causal: query position ``i`` (of ``0 .. s_q - 1``) of sequence ``b``
            sees only the keys ``0 .. cache_seqlens[b] - s_q + i``, as if the
            ``s_q`` new tokens were the last ones of the cache. Without it
            (and always when ``s_q`` is 1) every row sees all keys. A
            non-finite value in the value channels (``0:512``) of a
            visible-to-any-position key row reaches every position of the
            sequence, also those the mask hides the row from (their weight
            of it is 0, and 0 * NaN is NaN): those channels of the
            sequence's whole ``out`` come back NaN.
        kv_scale: only with an e4m3 ``k_cache``, and required there: its one
            float32 scale, real value = stored value * ``kv_scale``. A
            one-element float32 tensor on ``q``'s device, read on the device
            (a captured graph replays with the value the tensor holds then),
            or a Python float. It must be finite: a float that is not raises
            ``ValueError``; a tensor that is not (or that takes
            ``softmax_scale * kv_scale`` beyond 1024) stops the kernels on
            the device, which report it with the device assertion. ``q`` stays bfloat16 or float16 and the results
            are those of the dequantised cache, to the accuracy of ``q``'s
            type. An e4m3 cache must start on a 16-byte boundary, with page,
            token and head strides that are multiples of 16.
        indices: sparse decoding. ``(batch, s_q, topk)`` int32, last
            dimension contiguous, ``topk`` a positive multiple of 64: for
            every query position the positions within its sequence
            (``0 .. cache_seqlens[b] - 1``) of the tokens it attends to, in
            any order; ``-1`` marks an unused slot. Each position attends to
            exactly the listed tokens (a token listed twice counts twice);
            the query heads that share a key head share their position's
            tokens; a position with no listed token gets a zero ``out`` row
            and ``lse`` ``+inf``. ``causal`` must be False (the indexer has
            chosen already). The schedule must come from
            ``get_mla_metadata(cache_seqlens, s_q * h_q // h_kv, h_kv,
            topk=topk, seqlen_q=s_q)``. A listed position outside its
            sequence (``>= cache_seqlens[b]`` or below ``-1``), or whose page
            entry lies outside ``block_table[b]`` or outside the cache, is
            refused: it is treated like ``-1``, never read, and counted in
            ``invalid_slots``.
        topk_length: only with ``indices``, optional: ``(batch, s_q)``
            int32 on ``q``'s device, last dimension contiguous, the count of
            valid slots of every query position. Position ``p`` of sequence
            ``b`` then reads only its first ``topk_length[b, p]`` slots; the
            slots past it are never read (whatever they hold) and not
            counted, as if they were ``-1``. It composes with ``-1`` slots
            and with the refusals above. A value outside ``0 .. topk`` is
            seen on the device only: that position reads no slot (zero
            ``out``, ``lse`` ``+inf``) and all its ``topk`` slots count in
            ``invalid_slots``. The schedule stays the one of ``cache_seqlens``
            and ``topk``: a short length makes a position cheaper than
            scheduled, never costlier.
        kv_format: the cache format (``vandrel._formats``): ``"bf16"``,
            ``"fp16"``, ``"e4m3"`` or ``"e4m3_block_scaled"``. Optional for
            the formats the dtype of ``k_cache`` decides; required for
            ``"e4m3_block_scaled"``, a ``torch.uint8`` cache
            ``(num_blocks, page_size, h_kv, 656)`` whose rows hold the e4m3 codes
            of the 512 latent channels, four float32 scales (one per 128
            channels) and the 64 rotary channels in bfloat16 (no
            ``kv_scale``: the scales are in the rows). Its tiles hold every
            real latent value ``code * scale`` rounded once to ``q``'s type
            (relative error at most 2**-8 for bfloat16, 2**-11 for float16)
            and the rotary channels converted to ``q``'s type (exact for
            bfloat16, one rounding for float16); with a float16 ``q`` a real
            value outside float16's range (magnitude 65520 or more) becomes
            infinite, so the positions that read its row get non-finite
            results, and one below 2**-14 is rounded to a float16 subnormal
            (absolute error at most 2**-25). Dense and sparse decoding both
            take it; the rows must stay 16-byte aligned (page, token and
            head strides multiples of 16 bytes).
        return_invalid_slots: with ``indices``: also return
            ``invalid_slots``, ``(batch, s_q)`` int32 (``(total_q,)`` with
            ``cu_seqlens_q``), the refused slots of every query position (0
            everywhere for valid indices). It is
            written on the device like the results; nothing waits for it.
        attn_sink: optional, dense and sparse, every cache format:
            ``(h_q,)`` float32 on ``q``'s device, contiguous, one learned
            logit per query head. Every row of head ``h`` gets one more
            softmax term, ``exp(attn_sink[h])``, with a zero value: ``out``
            is that softmax's weighted sum and ``lse`` includes the term,
            ``logaddexp(lse_keys, attn_sink[h])``; a row that sees no key
            gets a zero ``out`` row and ``lse = attn_sink[h]``. The values
            are read on the device: a NaN or infinite sink ends the call in
            the device assertion (``attn_sink must be finite``). To merge
            partial results (over disjoint key sets) by their ``lse``, give
            the sink to exactly one of them, or compute them all without it
            and add ``exp(attn_sink[h])`` once to the merged sum of weights:
            ``lse = logaddexp(lse_merged, sink)``, ``out = out_merged *
            exp(lse_merged - lse)``.
        cu_seqlens_q: optional: a query length per sequence. ``(batch + 1,)`` int32 on ``q``'s device, contiguous,
            the prefix sums of the sequences' query positions: ``q`` is then
            packed, ``(total_q, h_q, 576)``, and sequence ``b`` owns its rows
            ``cu_seqlens_q[b] .. cu_seqlens_q[b + 1] - 1`` (0 rows: the
            sequence writes nothing). ``causal`` applies per sequence:
            position ``i`` of sequence ``b``, of ``len_q[b] =
            cu_seqlens_q[b + 1] - cu_seqlens_q[b]``, sees the keys ``0 ..
            cache_seqlens[b] - len_q[b] + i``; a position that sees no key
            (more positions than keys) gets a zero ``out`` row and ``lse``
            ``+inf`` (``attn_sink[h]`` with a sink), as with fixed lengths.
            The sums are read on the device only: sums that do not start at
            0, decrease, do not end at ``total_q`` or give a sequence more
            than ``max_seqlen_q`` positions stop the kernels, which report it
            with the device assertion. The schedule is
            ``get_mla_metadata(cache_seqlens, max_seqlen_q * h_q // h_kv,
            h_kv)``.
            With ``indices`` (sparse decoding) ``q`` is ``(total_q, h_q, 576)``, ``indices``
            ``(total_q, topk)`` and ``topk_length`` ``(total_q,)``, packed
            alike; each position's slots are checked against its own
            sequence's ``cache_seqlens`` and ``block_table`` row as above. The
            schedule comes from ``get_mla_metadata(cache_seqlens, h_q // h_kv,
            h_kv, topk=topk, cu_seqlens_q=cu_seqlens_q, total_q=total_q)``.
            Results: ``out`` ``(total_q, h_q, 512)``, ``lse`` ``(h_q,
            total_q)`` contiguous, ``invalid_slots`` ``(total_q,)``. The
            entries are read on the device only: a ``cu_seqlens_q`` that does
            not pack ``total_q`` positions makes every position read no slot
            (zero ``out``, ``lse`` ``+inf`` or the sink) and count all its
            ``topk`` slots in ``invalid_slots``.
        max_seqlen_q: with ``cu_seqlens_q``, and required there: a Python
            int, at least 1, bounding every sequence's query positions. It
            sizes the grid and the scratch buffers and nothing reads the
            sums on the host, so a CUDA graph captured with one
            ``max_seqlen_q`` replays with any lengths up to it.
            Sparse calls do not need it and may omit it (it is not read there).

    Returns:
        ``(out, lse)``, or ``(out, lse, invalid_slots)`` with
        ``return_invalid_slots``:

        - ``out``: ``(batch, s_q, h_q, 512)``, the dtype of ``q``: the
          softmax-weighted sum of the values (``(total_q, h_q, 512)`` with
          ``cu_seqlens_q``).
        - ``lse``: ``(batch, h_q, s_q)`` float32: the log-sum-exp of the
          scaled scores of every row in natural log,
          ``log(sum_j exp(softmax_scale * q . k_j))``; ``+inf`` for a row that
          sees no key (its ``out`` row is zero); with ``attn_sink`` the
          sink's term is included (see there). It may be a non-contiguous
          view (for example with ``h_kv = 1`` and ``s_q > 1``). With
          ``cu_seqlens_q``: ``(h_q, total_q)``, contiguous.

        With ``cu_seqlens_q``, ``out`` is packed like ``q``, ``(total_q,
        h_q, 512)``, and ``lse`` is ``(h_q, total_q)`` float32, contiguous:
        ``lse[h, cu_seqlens_q[b] + i]`` is row ``i`` of sequence ``b``.

    The kernels are enqueued on the current stream and the call returns
    without waiting; temporary buffers come from the caching allocator.
    Nothing synchronises with the host, so the call can be captured in a
    CUDA graph. Invalid arguments raise ``RuntimeError`` before anything is
    launched.
    """
    _check_lengths(cache_seqlens, "cache_seqlens")
    _check_cache(k_cache)
    if cu_seqlens_q is not None:
        _check_lengths(cu_seqlens_q, "cu_seqlens_q")
    packed = _packed_query_args(cu_seqlens_q, max_seqlen_q, indices)
    if softmax_scale is None:
        softmax_scale = 1.0 / math.sqrt(_HEAD_SIZE_K)
    block_scaled = _block_scaled(k_cache, kv_format, kv_scale)
    if indices is not None:
        if causal:
            raise ValueError("causal does not apply with indices: every query position attends to its listed tokens")
        if block_scaled:
            out, softmax_lse, invalid_slots = ops.mha_fwd_kvcache_mla_sparse_block_scaled(
                q, k_cache, head_dim_v, cache_seqlens, block_table, indices, softmax_scale,
                tile_scheduler_metadata, num_splits, topk_length, attn_sink, cu_seqlens_q,
            )
        else:
            kv_scale = _cache_scale(k_cache, kv_scale, q.device)
            out, softmax_lse, invalid_slots = ops.mha_fwd_kvcache_mla_sparse(
                q,
                k_cache,
                head_dim_v,
                cache_seqlens,
                block_table,
                indices,
                softmax_scale,
                tile_scheduler_metadata,
                num_splits,
                kv_scale,
                topk_length,
                attn_sink,
                cu_seqlens_q,
            )
        if return_invalid_slots:
            return out, softmax_lse, invalid_slots
        return out, softmax_lse
    if return_invalid_slots:
        raise ValueError("return_invalid_slots applies to sparse decoding only, with indices")
    if topk_length is not None:
        raise ValueError("topk_length applies to sparse decoding only, with indices")
    if block_scaled:
        out, softmax_lse = ops.mha_fwd_kvcache_mla_block_scaled(
            q, k_cache, head_dim_v, cache_seqlens, block_table, softmax_scale, causal, tile_scheduler_metadata,
            num_splits, attn_sink, *packed,
        )
        return out, softmax_lse
    kv_scale = _cache_scale(k_cache, kv_scale, q.device)
    if kv_scale is not None:
        out, softmax_lse = ops.mha_fwd_kvcache_mla_fp8(
            q,
            k_cache,
            head_dim_v,
            cache_seqlens,
            block_table,
            softmax_scale,
            causal,
            tile_scheduler_metadata,
            num_splits,
            kv_scale,
            attn_sink,
            *packed,
        )
        return out, softmax_lse
    out, softmax_lse = ops.mha_fwd_kvcache_mla(
        q,
        k_cache,
        k_cache[..., :head_dim_v],
        head_dim_v,
        cache_seqlens,
        block_table,
        softmax_scale,
        causal,
        tile_scheduler_metadata,
        num_splits,
        attn_sink,
        *packed,
    )
    return out, softmax_lse


def _packed_query_args(cu_seqlens_q, max_seqlen_q, indices) -> tuple:
    """The trailing dense-operator arguments of a packed query, () without
    one and for sparse decoding (whose operators take cu_seqlens_q alone)."""
    if cu_seqlens_q is None:
        if max_seqlen_q is not None:
            raise ValueError("max_seqlen_q applies only with cu_seqlens_q")
        return ()
    if indices is not None:
        return ()
    if max_seqlen_q is None:
        raise ValueError(
            "cu_seqlens_q needs max_seqlen_q, a Python int bounding every sequence's query positions "
            "(it sizes the launch; the lengths are read on the device only)"
        )
    if isinstance(max_seqlen_q, (bool, torch.Tensor)) or not isinstance(max_seqlen_q, (int, torch.SymInt)):
        raise ValueError(f"max_seqlen_q must be a Python int, got {type(max_seqlen_q).__name__}")
    return cu_seqlens_q, max_seqlen_q


from . import mla, paged_cache  # noqa: E402,F401  (the model-side helpers; no extra dependency)
from ._cache_writer import append_kv_cache  # noqa: E402  (new tokens into a paged cache of any format)

try:
    from . import _meta  # noqa: F401  (fake kernels for tracing)
except ImportError as e:
    if e.name != f"{__name__}._meta":
        raise
