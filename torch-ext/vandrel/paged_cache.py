"""A paged latent cache for the decoding operator.

:class:`PagedLatentCache` owns, for every layer of a model, one cache tensor
in the operator's layout (``(num_blocks, page_size, h_kv, 576)``), and for all
layers together one page allocator, one block table and one length per
sequence (every layer of a sequence holds the same tokens, so they share
the pages). The tensors it hands out (:attr:`block_table`,
:attr:`cache_seqlens`, :meth:`k_cache`, :meth:`kv_scale`) are the ones the
operators take; nothing is kept twice on the device.

Lengths and pages are decided on the host: the engine that calls the cache
knows how many tokens it adds, so the cache keeps a host copy of every
length and page list, changes it first, and copies the changed block-table
rows and lengths to the device. Nothing in :meth:`reserve`, :meth:`write`
or :meth:`step_tensors` reads a device tensor back, so a decoding step
does not wait for the device (that follows from the code: here it has run
on the emulated device's CPU tensors only, never on a GPU).

A step (``append`` does the first two lines for rows of every layer at hand):

    slots = cache.reserve(seq_ids, s_q)             # once per step: lengths += s_q, pages as needed
    for layer in range(num_layers):
        cache.write(layer, slots, latent, k_pe)     # the new tokens' rows
        block_table, cache_seqlens = cache.step_tensors(seq_ids)
        ... vandrel.mha_fwd_kvcache_mla(q, cache.k_cache(layer), block_table, cache_seqlens, ...,
                                        kv_scale=cache.kv_scale(layer))
"""

from typing import List, Optional, Sequence, Union

import torch

__all__ = ["PagedLatentCache", "KV_FORMATS"]

PAGE_SIZE = 64
HEAD_DIM = 576
LATENT_DIM = 512
_E4M3_MAX = 448.0

KV_FORMATS = {"bf16": torch.bfloat16, "fp16": torch.float16, "e4m3": torch.float8_e4m3fn}


_WRITER_TYPES = (torch.bfloat16, torch.float16)


def _write_rows(
    k_cache: torch.Tensor,
    slot_mapping: torch.Tensor,
    latent: torch.Tensor,
    rope: torch.Tensor,
    kv_format: str,
    kv_scale: Optional[torch.Tensor],
) -> None:
    """Write cache rows ``[latent | rope]`` into ``k_cache`` at ``slot_mapping``
    (16-bit rows through :func:`vandrel.append_kv_cache`).

    ``k_cache`` is ``(num_blocks, P, h_kv, 576)``; slot ``s`` is row
    ``s % P`` of page ``s // P``; ``-1`` skips the row. ``latent`` is
    ``(n, h_kv, 512)``, ``rope`` ``(n, h_kv, 64)``, ``slot_mapping`` ``(n,)``.
    For "e4m3" the rows are divided by the one-element ``kv_scale`` on the
    device and saturated to the format's range. All device work: nothing is
    read back.
    """
    if latent.dtype in _WRITER_TYPES and (kv_format == "e4m3" or latent.dtype == k_cache.dtype):
        # 16-bit rows (a model's own): the device cache writer, with the
        # format's rounding and saturation. A row it refuses (a non-finite
        # value, which only the device sees) is left unwritten; its status
        # stays on the device, as nothing here reads it back.
        from ._cache_writer import append_kv_cache

        append_kv_cache(
            k_cache,
            slot_mapping,
            latent.contiguous(),
            rope.to(latent.dtype).contiguous(),
            kv_format=kv_format,
            kv_scale=kv_scale,
        )
        return
    # Rows of another type (float32): one device copy of the rounded rows.
    num_blocks, page_size, h_kv, head_dim = k_cache.shape
    rows = torch.cat([latent, rope.to(latent.dtype)], dim=-1)
    if kv_format == "e4m3":
        rows = (rows.float() / kv_scale).clamp_(-_E4M3_MAX, _E4M3_MAX).to(torch.float8_e4m3fn)
    else:
        rows = rows.to(k_cache.dtype)
    flat = k_cache.view(num_blocks * page_size, h_kv, head_dim)
    if rows.dtype == torch.float8_e4m3fn:
        flat, rows = flat.view(torch.uint8), rows.view(torch.uint8)
    # A skipped row goes to the spill row (the last row of the cache, in a
    # page that is never handed out), so no data-dependent selection is needed.
    slots = torch.where(slot_mapping >= 0, slot_mapping.long(), num_blocks * page_size - 1)
    flat.index_copy_(0, slots, rows)


class PagedLatentCache:
    """Pages of latent cache rows for ``num_layers`` layers, with their
    allocator, block table and lengths.

    Args:
        num_layers: layers, each with its own cache tensor.
        num_pages: pages of ``page_size`` tokens to allocate from (shared by all
            sequences; one more page is kept as the spill page of skipped
            writes and never handed out).
        max_seqs: rows of the block table: at most this many sequences at once.
        max_pages_per_seq: columns of the block table: at most
            ``page_size * max_pages_per_seq`` tokens per sequence.
        kv_format: "bf16", "fp16" or "e4m3" (``torch.float8_e4m3fn`` codes
            with one float32 scale per layer: real value = code * scale).
        kv_scale: for "e4m3": the scale of every layer (a float), or None
            for 1.0; :meth:`set_kv_scale` changes it on the device. Refused
            for the 16-bit formats.
        num_heads_k: key heads per row (1 for the latent-attention models).
        device: of every tensor (the CPU for the emulated build).
        page_size: tokens per page, a power of two from 1 to 256.
    """

    def __init__(
        self,
        num_layers: int,
        num_pages: int,
        max_seqs: int,
        max_pages_per_seq: int,
        *,
        kv_format: str = "bf16",
        kv_scale: Optional[float] = None,
        num_heads_k: int = 1,
        device: Union[str, torch.device, None] = None,
        page_size: int = PAGE_SIZE,
    ):
        if kv_format not in KV_FORMATS:
            raise ValueError(f"kv_format must be one of {sorted(KV_FORMATS)}, got {kv_format!r}")
        for name, value in (
            ("num_layers", num_layers),
            ("num_pages", num_pages),
            ("max_seqs", max_seqs),
            ("max_pages_per_seq", max_pages_per_seq),
            ("num_heads_k", num_heads_k),
        ):
            if not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive integer, got {value!r}")
        if not isinstance(page_size, int) or not 1 <= page_size <= 256 or page_size & (page_size - 1):
            raise ValueError(f"page_size must be a power of two from 1 to 256, got {page_size!r}")
        if kv_scale is not None and kv_format != "e4m3":
            raise ValueError(f"kv_scale applies to the e4m3 format only, not to {kv_format!r}")
        self.kv_format = kv_format
        self.dtype = KV_FORMATS[kv_format]
        self.num_layers, self.num_pages, self.page_size = num_layers, num_pages, page_size
        self.max_seqs, self.max_pages_per_seq = max_seqs, max_pages_per_seq
        self.device = torch.device(device) if device is not None else torch.device("cpu")
        self._k_caches = [
            torch.zeros(num_pages + 1, page_size, num_heads_k, HEAD_DIM, dtype=self.dtype, device=self.device)
            for _ in range(num_layers)
        ]
        self._kv_scales: List[Optional[torch.Tensor]] = [None] * num_layers
        if kv_format == "e4m3":
            scale = 1.0 if kv_scale is None else float(kv_scale)
            self._check_scale(scale)
            self._kv_scales = [
                torch.full((1,), scale, dtype=torch.float32, device=self.device) for _ in range(num_layers)
            ]
        #: ``(max_seqs, max_pages_per_seq)`` int32: the operators' block table.
        self.block_table = torch.zeros(max_seqs, max_pages_per_seq, dtype=torch.int32, device=self.device)
        #: ``(max_seqs,)`` int32: the operators' cache_seqlens (0 for a free row).
        self.cache_seqlens = torch.zeros(max_seqs, dtype=torch.int32, device=self.device)
        # Host mirror: the only state decisions are made from.
        self._pages: List[Optional[List[int]]] = [None] * max_seqs  # None: a free row
        self._lengths = [0] * max_seqs
        self._refcount = [0] * num_pages
        self._free_pages = list(range(num_pages - 1, -1, -1))  # popped from the end: page 0 first

    # -- what the operators take -------------------------------------------------------------------

    def k_cache(self, layer: int) -> torch.Tensor:
        """``(num_pages + 1, page_size, h_kv, 576)``: the cache of ``layer`` in the operators' layout."""
        return self._k_caches[layer]

    def kv_scale(self, layer: int) -> Optional[torch.Tensor]:
        """The one-element float32 scale of ``layer`` for "e4m3", else None."""
        return self._kv_scales[layer]

    def step_tensors(self, seq_ids: Sequence[int]):
        """``(block_table, cache_seqlens)`` of the sequences ``seq_ids`` in that
        order: row slices of :attr:`block_table` and :attr:`cache_seqlens` when
        they are consecutive rows, else gathered rows (device work only)."""
        seq_ids = self._check_live(seq_ids)
        first = seq_ids[0]
        if list(seq_ids) == list(range(first, first + len(seq_ids))):
            return self.block_table[first : first + len(seq_ids)], self.cache_seqlens[first : first + len(seq_ids)]
        index = self._to_device(torch.tensor(seq_ids, dtype=torch.long))
        return self.block_table.index_select(0, index), self.cache_seqlens.index_select(0, index)

    # -- sequences -----------------------------------------------------------------------------------

    def length(self, seq_id: int) -> int:
        """Tokens of a sequence (host mirror)."""
        self._check_live([seq_id])
        return self._lengths[seq_id]

    @property
    def free_pages(self) -> int:
        return len(self._free_pages)

    def new_sequence(self) -> int:
        """A new, empty sequence: its row of the block table."""
        for seq_id, pages in enumerate(self._pages):
            if pages is None:
                self._pages[seq_id] = []
                self._lengths[seq_id] = 0
                return seq_id
        raise RuntimeError(f"no free sequence: all {self.max_seqs} rows of the block table are in use")

    def reserve(self, seq_ids: Sequence[int], num_tokens: int) -> torch.Tensor:
        """Extend every sequence of ``seq_ids`` by ``num_tokens`` tokens.

        Allocates the pages they need, updates the block table and the
        lengths (host mirror, then the device rows), and returns the slots of
        the new tokens, ``(len(seq_ids), num_tokens)`` int64 on the device,
        for :meth:`write` of every layer. Nothing changes when it raises (too
        few pages, too long a sequence, a free or repeated row).
        """
        seq_ids = self._check_live(seq_ids)
        if len(set(seq_ids)) != len(seq_ids):
            raise ValueError(f"a sequence appears twice in {list(seq_ids)}")
        if not isinstance(num_tokens, int) or num_tokens < 0:
            raise ValueError(f"num_tokens must be a non-negative integer, got {num_tokens!r}")
        need = []
        for seq_id in seq_ids:
            new_length = self._lengths[seq_id] + num_tokens
            pages = -(-new_length // self.page_size)
            if pages > self.max_pages_per_seq:
                raise ValueError(
                    f"sequence {seq_id} would hold {new_length} tokens; the block table has room for "
                    f"{self.max_pages_per_seq * self.page_size}"
                )
            need.append(pages - len(self._pages[seq_id]))
        if sum(need) > len(self._free_pages):
            raise RuntimeError(f"out of cache pages: {sum(need)} needed, {len(self._free_pages)} free")
        slots = []
        for seq_id, n in zip(seq_ids, need):
            for _ in range(n):
                page = self._free_pages.pop()
                self._refcount[page] = 1
                self._pages[seq_id].append(page)
            start = self._lengths[seq_id]
            pages = self._pages[seq_id]
            size = self.page_size
            slots.append([pages[t // size] * size + t % size for t in range(start, start + num_tokens)])
            self._lengths[seq_id] = start + num_tokens
        self._sync_rows(seq_ids)
        return self._to_device(torch.tensor(slots, dtype=torch.long).reshape(len(seq_ids), num_tokens))

    def write(self, layer: int, slot_mapping: torch.Tensor, latent: torch.Tensor, rope: torch.Tensor) -> None:
        """Write the rows of ``layer`` at ``slot_mapping`` (from :meth:`reserve`;
        ``-1`` skips a row).

        Args:
            slot_mapping: ``(...)`` integer slots, ``page * page_size + row``.
            latent: ``(..., 512)`` or ``(..., h_kv, 512)``: the normalised latents.
            rope: ``(..., 64)`` or ``(..., h_kv, 64)``: the rotary keys (RoPE applied).
        """
        if not 0 <= layer < self.num_layers:
            raise IndexError(f"layer {layer} out of range for a cache of {self.num_layers} layers")
        h_kv = self._k_caches[layer].shape[2]
        n = slot_mapping.numel()
        try:
            latent = latent.reshape(n, h_kv, LATENT_DIM)
            rope = rope.reshape(n, h_kv, HEAD_DIM - LATENT_DIM)
        except RuntimeError:
            raise ValueError(
                f"{n} slots need latents of {n} x {h_kv} x {LATENT_DIM} and rotary keys of "
                f"{n} x {h_kv} x {HEAD_DIM - LATENT_DIM} values, got {tuple(latent.shape)} and "
                f"{tuple(rope.shape)}"
            ) from None
        _write_rows(
            self._k_caches[layer],
            slot_mapping.reshape(n).to(self.device),
            latent.to(self.device),
            rope.to(self.device),
            self.kv_format,
            self._kv_scales[layer],
        )

    def append(self, seq_ids: Sequence[int], latents: Sequence[torch.Tensor], ropes: Sequence[torch.Tensor]) -> None:
        """:meth:`reserve` and :meth:`write` of every layer at once: append
        ``n`` tokens to each of ``seq_ids``.

        Args:
            latents: one ``(len(seq_ids), n, [h_kv,] 512)`` tensor per layer.
            ropes: one ``(len(seq_ids), n, [h_kv,] 64)`` tensor per layer.
        """
        if len(latents) != self.num_layers or len(ropes) != self.num_layers:
            raise ValueError(
                f"append needs the rows of all {self.num_layers} layers, got {len(latents)} latents "
                f"and {len(ropes)} rotary keys"
            )
        n = latents[0].shape[1] if latents[0].dim() >= 2 else -1
        if n < 0 or latents[0].shape[0] != len(seq_ids):
            raise ValueError(f"latents must be (len(seq_ids), tokens, ...), got {tuple(latents[0].shape)}")
        slots = self.reserve(seq_ids, n)
        for layer, (latent, rope) in enumerate(zip(latents, ropes)):
            self.write(layer, slots, latent, rope)

    def fork(self, seq_id: int) -> int:
        """A new sequence holding the same tokens as ``seq_id``.

        Full pages are shared (counted, freed with their last user); a
        partly filled last page is copied in every layer, so that neither
        sequence's later tokens land in a page the other reads.
        """
        self._check_live([seq_id])
        length, pages = self._lengths[seq_id], self._pages[seq_id]
        partial = length % self.page_size != 0
        if partial and not self._free_pages:
            raise RuntimeError("out of cache pages: forking a sequence with a partly filled page needs one")
        child = self.new_sequence()
        shared = pages[:-1] if partial else pages[:]
        for page in shared:
            self._refcount[page] += 1
        self._pages[child] = shared
        if partial:
            page = self._free_pages.pop()
            self._refcount[page] = 1
            for k_cache in self._k_caches:
                k_cache[page].copy_(k_cache[pages[-1]])
            self._pages[child].append(page)
        self._lengths[child] = length
        self._sync_rows([child])
        return child

    def free(self, seq_id: int) -> None:
        """Release a sequence: its pages go back to the allocator once no
        other sequence shares them, its row is free for :meth:`new_sequence`."""
        self._check_live([seq_id])
        for page in self._pages[seq_id]:
            self._refcount[page] -= 1
            if self._refcount[page] == 0:
                self._free_pages.append(page)
        self._pages[seq_id] = None
        self._lengths[seq_id] = 0
        self._sync_rows([seq_id])

    def set_kv_scale(self, layer: int, scale: Union[float, torch.Tensor]) -> None:
        """Set the e4m3 scale of ``layer`` (a float, or a one-element tensor
        computed on the device, copied without reading it back). Rows written
        before keep the codes of the old scale: set it before writing."""
        if self.kv_format != "e4m3":
            raise ValueError(f"kv_scale applies to the e4m3 format only, not to {self.kv_format!r}")
        if isinstance(scale, torch.Tensor):
            if scale.numel() != 1:
                raise ValueError(f"kv_scale must have one element, got shape {tuple(scale.shape)}")
            self._kv_scales[layer].copy_(scale.reshape(1))
        else:
            self._check_scale(float(scale))
            self._kv_scales[layer].fill_(float(scale))

    # -- internals -------------------------------------------------------------------------------------

    @staticmethod
    def _check_scale(scale: float) -> None:
        if not (scale > 0 and scale < float("inf")):
            raise ValueError(f"kv_scale must be positive and finite, got {scale}")

    def _check_live(self, seq_ids) -> List[int]:
        seq_ids = [int(s) for s in seq_ids]
        if not seq_ids:
            raise ValueError("no sequence given")
        for s in seq_ids:
            if not 0 <= s < self.max_seqs or self._pages[s] is None:
                raise ValueError(f"sequence {s} is not a live sequence of this cache")
        return seq_ids

    def _to_device(self, host: torch.Tensor) -> torch.Tensor:
        if self.device.type == "cuda":
            # From pinned memory the copy is queued on the stream; the
            # host allocator keeps the buffer until it has run.
            return host.pin_memory().to(self.device, non_blocking=True)
        return host.to(self.device)

    def _sync_rows(self, seq_ids: Sequence[int]) -> None:
        """Copy the host mirror's rows of ``seq_ids`` to the device tensors."""
        rows = torch.zeros(len(seq_ids), self.max_pages_per_seq, dtype=torch.int32)
        for i, s in enumerate(seq_ids):
            pages = self._pages[s] or []
            rows[i, : len(pages)] = torch.tensor(pages, dtype=torch.int32)
        lengths = torch.tensor([self._lengths[s] for s in seq_ids], dtype=torch.int32)
        index = self._to_device(torch.tensor(list(seq_ids), dtype=torch.long))
        self.block_table.index_copy_(0, index, self._to_device(rows))
        self.cache_seqlens.index_copy_(0, index, self._to_device(lengths))
