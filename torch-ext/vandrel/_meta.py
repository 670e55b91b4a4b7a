"""Fake (meta) kernels of the operators.

They compute the result shapes and strides from the arguments alone, so that
the operators can be traced with fake tensors (torch.compile, opcheck). The
shapes follow the operators exactly, including the partition count derived
from the current device and the strides of the unfolded results, and they
refuse what the operators refuse on metadata and arguments alone, with the
operators' messages, so that a traced call fails where it is traced.
"""

import torch

from . import _loader

_ns = _loader.module_name

# What the operators are built for, as the loaded module reports it.
_ROW_TILE = _loader.host.row_tile
_TILE_SCHEDULER_METADATA_SIZE = _loader.host.tile_scheduler_metadata_size
_MAX_BATCH_SIZE = _loader.host.max_batch_size
_HEAD_SIZE = _loader.host.head_size_k
_HEAD_SIZE_V = _loader.host.head_size_v
_PAGE_BLOCK_SIZE = _loader.host.page_block_size
_MAX_PAGE_BLOCK_SIZE = _loader.host.max_page_block_size
_MAX_PARTITIONS = _loader.host.max_partitions
_SLOT_GROUP = _loader.host.slot_group


def _int32(x):
    """The value as the operators see it after narrowing to 32 bits."""
    x = int(x) & 0xFFFFFFFF
    return x - (1 << 32) if x >= (1 << 31) else x


def _div(a, b):
    """Division truncating toward zero, as in the operators' C++."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _multiprocessor_count():
    if _loader.emulated:
        return int(_loader.emu.vandrel_emu_multiprocessor_count())
    return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count


def _partitions(num_heads_per_head_k, num_heads_k):
    """(multiprocessors, row tiles, partitions) as the metadata operator
    derives them on the current device, with its refusals."""
    if num_heads_k <= 0:
        raise RuntimeError(f"num_heads_k must be positive, got {num_heads_k}")
    row_tiles = _div(_int32(_int32(num_heads_per_head_k) + _ROW_TILE - 1), _ROW_TILE)
    if row_tiles == 0:
        raise RuntimeError(
            f"num_heads_per_head_k must give at least one tile of {_ROW_TILE} query rows, "
            f"got {num_heads_per_head_k}"
        )
    sm_count = _multiprocessor_count()
    return sm_count, row_tiles, _int32(_div(_div(sm_count, num_heads_k), row_tiles))


def num_sm_parts(num_heads_per_head_k, num_heads_k):
    """Scheduler partitions the metadata operator chooses on the current device."""
    return _partitions(num_heads_per_head_k, num_heads_k)[2]


@torch.library.register_fake(f"{_ns}::get_mla_metadata")
def _get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k):
    batch_size = seqlens_k.size(0)
    sm_count, row_tiles, parts = _partitions(num_heads_per_head_k, num_heads_k)
    results = [
        seqlens_k.new_empty((parts, _TILE_SCHEDULER_METADATA_SIZE)),
        seqlens_k.new_empty((batch_size + 1,)),
    ]
    # After the allocation, as in the operator: a negative count is the
    # allocation's error, no partition at all is the operator's.
    if parts < 1 and batch_size != 0:
        raise RuntimeError(
            f"no scheduler partition: {sm_count} multiprocessors cannot hold {num_heads_k} key heads of "
            f"{row_tiles} row tiles each"
        )
    if batch_size >= _MAX_BATCH_SIZE:
        raise RuntimeError(
            f"get_mla_metadata schedules at most {_MAX_BATCH_SIZE - 1} sequences, got a batch of {batch_size}"
        )
    return results


# The framework's wording of a failed check without a message of its own.
_IMPROVE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
_INT32_MAX = 2**31 - 1
_LOG2E = 1.4426950408889634
# The largest |softmax_scale| the kernels accept (vandrel/mla_params.h).
_MAX_ABS_SOFTMAX_SCALE = 1024.0


def _check(cond, message):
    if not cond:
        raise RuntimeError(message)


def _narrow(x):
    """A size as the operator narrows it; symbolic sizes stay symbolic (they
    are far below 2**31 in any graph that can run)."""
    return _int32(x) if isinstance(x, int) else x


def _on_device(t):
    return t.device.type == ("cpu" if _loader.emulated else "cuda")


def _float32_finite(x):
    """Whether the double x is finite once rounded to float32."""
    import struct

    try:
        return struct.unpack("<f", struct.pack("<f", x))[0] not in (float("inf"), float("-inf")) and x == x
    except OverflowError:  # beyond float32's range
        return False


def _packed_query(cu_seqlens_q, max_seqlen_q):
    """The packed-query arguments of a dense operator, or None; a
    max_seqlen_q without cu_seqlens_q is refused."""
    if cu_seqlens_q is None:
        _check(max_seqlen_q == 0, f"max_seqlen_q applies only with cu_seqlens_q, got {max_seqlen_q}")
        return None
    return cu_seqlens_q, max_seqlen_q


def _check_decode_args(q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale,
                       tile_scheduler_metadata, num_splits, dtype_message=None, items_per_sequence=1, packed=None,
                       num_sequences=None):
    """The operator's checks that depend on tensor metadata and arguments
    alone, in the operator's order and with its messages (the compute
    capability and the data pointers are left to the operator).
    dtype_message: the failure of another operator's element-type rule of
    query and cache ("" when it holds), instead of the same-dtype rule.
    items_per_sequence: q's batch entries per sequence of seqlens_k and
    block_table (the sparse operator's query positions); num_sequences,
    when given, the sequences instead (a packed batch of sparse decoding).
    packed: (cu_seqlens_q, max_seqlen_q) of a packed query of dense
    decoding; the result then ends with total_q."""
    if dtype_message is None:
        _check(kcache.dtype == q.dtype, "query and key must have the same dtype")
    else:
        _check(not dtype_message, dtype_message)
    for name, t in (("q", q), ("kcache", kcache), ("vcache", vcache)):
        _check(_on_device(t), f"{name} must be on CUDA")
    for t in (q, kcache, vcache):
        _check(t.stride(-1) == 1, "Input tensor must have contiguous last dimension")
    _check(_on_device(block_table), "block_table must be on CUDA")
    _check(block_table.dtype == torch.int32, "block_table must have dtype torch.int32")
    _check(block_table.stride(-1) == 1, "block_table must have contiguous last dimension")
    total_q = 0
    if packed is not None:
        cu_seqlens_q, max_seqlen_q = packed
        _check(q.dim() == 3, "with cu_seqlens_q, q must have shape (total_q, num_heads, head_size)")
        _check(cu_seqlens_q.dtype == torch.int32, "cu_seqlens_q must have dtype int32")
        _check(_on_device(cu_seqlens_q), "cu_seqlens_q must be on CUDA")
        _check(cu_seqlens_q.device == q.device, "cu_seqlens_q must be on the same device as q")
        _check(cu_seqlens_q.is_contiguous(), "cu_seqlens_q must be contiguous")
        _check(cu_seqlens_q.dim() == 1 and cu_seqlens_q.size(0) >= 1, "cu_seqlens_q must have shape (batch_size + 1)")
        _check(1 <= max_seqlen_q <= _INT32_MAX,
               f"max_seqlen_q must be a positive 32-bit count of query positions, got {max_seqlen_q}")
        _check(q.size(0) * q.size(1) <= _INT32_MAX,
               f"q has too many rows for the kernels' 32-bit offsets: total_q {q.size(0)} * num_heads {q.size(1)} "
               f"is above {_INT32_MAX}")
        _check(q.size(0) <= (cu_seqlens_q.size(0) - 1) * max_seqlen_q,
               f"q holds {q.size(0)} query positions (total_q), more than batch_size {cu_seqlens_q.size(0) - 1} "
               f"* max_seqlen_q {max_seqlen_q}")
        batch_size, seqlen_q = _narrow(cu_seqlens_q.size(0) - 1), max_seqlen_q
        total_q, num_heads, head_size = (_narrow(x) for x in q.shape)
    else:
        _check(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
        batch_size, seqlen_q, num_heads, head_size = (_narrow(x) for x in q.shape)
    _check(head_size % 8 == 0, "head_size should be a multiple of 8")
    _check(head_size_v % 32 == 0, "head_size_v should be a multiple of 32")
    block_table.size(1), kcache.size(0), kcache.size(1)  # the framework's dimension errors, as in the operator
    page_block_size = _narrow(kcache.size(1))
    num_heads_k = _narrow(kcache.size(2))
    _check(batch_size > 0, "batch size must be postive")
    _check(num_heads_k != 0, "kcache must have at least one key head")
    _check(num_heads % num_heads_k == 0, "Number of heads in key/value must divide number of heads in query")
    ngroups = num_heads // num_heads_k
    _check(packed is None or seqlen_q * ngroups <= _INT32_MAX,
           "max_seqlen_q * num_heads / num_heads_k (the longest sequence's folded rows) must fit in 32 bits, got "
           f"{seqlen_q * ngroups}")
    rows = _narrow(seqlen_q * ngroups)
    if packed is not None:
        q.view(total_q, num_heads_k, ngroups, head_size)  # the fold's own errors
    else:
        q.view(batch_size, seqlen_q, num_heads_k, ngroups, head_size)  # the fold's own errors
    _check(tuple(kcache.shape) == (kcache.size(0), page_block_size, num_heads_k, head_size),
           "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
    _check(tuple(vcache.shape) == (kcache.size(0), page_block_size, num_heads_k, head_size_v),
           "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)")
    sequences = batch_size // max(items_per_sequence, 1) if num_sequences is None else num_sequences
    _check(block_table.dim() == 2 and block_table.size(0) == sequences,
           "block_table must have shape (batch_size, max_num_blocks_per_seq)")
    _check(seqlens_k.dtype == torch.int32, "seqlens_k must have dtype int32")
    _check(_on_device(seqlens_k), "seqlens_k must be on CUDA")
    _check(seqlens_k.is_contiguous(), "seqlens_k must be contiguous")
    _check(tuple(seqlens_k.shape) == (sequences,), "seqlens_k must have shape (batch_size)")
    _check(tile_scheduler_metadata.dtype == torch.int32, "tile_scheduler_metadata must have dtype int32")
    _check(tile_scheduler_metadata.size(1) == _TILE_SCHEDULER_METADATA_SIZE,
           "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false."
           + _IMPROVE)
    _check(_on_device(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA")
    _check(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous")
    num_sm_parts = _narrow(tile_scheduler_metadata.size(0))
    _check(num_splits.dtype == torch.int32, "num_splits must have dtype int32")
    _check(_on_device(num_splits), "num_splits must be on CUDA")
    _check(num_splits.is_contiguous(), "num_splits must be contiguous")
    _check(tuple(num_splits.shape) == (batch_size + 1,), "num_splits must have shape (batch_size + 1)")
    _check(head_size == _HEAD_SIZE, "Expected head_size == 576 to be true, but got false." + _IMPROVE)
    _check(q.dtype in (torch.bfloat16, torch.float16), "Unsupported tensor dtype for query")

    # The launch preconditions the operator raises for.
    _check(_narrow(head_size_v) == _HEAD_SIZE_V, f"head_size_v must be {_HEAD_SIZE_V}, got {head_size_v}")
    same_layout = all(kcache.size(i) <= 1 or vcache.stride(i) == kcache.stride(i) for i in range(3))
    _check(vcache.dtype == kcache.dtype and same_layout and vcache.storage_offset() == kcache.storage_offset(),
           "vcache_ must be kcache[..., :head_size_v], a view of the key cache: the values are read from the "
           "first head_size_v channels of the key cache's rows")
    _check(1 <= page_block_size <= _MAX_PAGE_BLOCK_SIZE and page_block_size & (page_block_size - 1) == 0,
           f"kcache must have pages of a power of two from 1 to {_MAX_PAGE_BLOCK_SIZE} tokens (size 1), got "
           f"{page_block_size}")
    _check(page_block_size <= _PAGE_BLOCK_SIZE or kcache.size(0) <= 1
           or kcache.stride(0) == page_block_size * kcache.stride(1),
           f"kcache with pages of more than {_PAGE_BLOCK_SIZE} tokens must have its pages page_block_size rows "
           f"apart: stride 0 equal to page_block_size * stride 1, got {kcache.stride(0)} and {kcache.stride(1)}")
    page_rows = max(page_block_size, _PAGE_BLOCK_SIZE)
    _check(page_block_size == _PAGE_BLOCK_SIZE or kcache.size(0) * page_rows <= _INT32_MAX,
           f"kcache has too many pages for 32-bit cache rows: num_blocks * {page_rows} is "
           f"{kcache.size(0) * page_rows}, above {_INT32_MAX}")
    _check(rows > 0, f"q must have at least one query position and one head, got seqlen_q {seqlen_q} and "
                     f"num_heads {num_heads}")
    _check(1 <= num_sm_parts <= _MAX_PARTITIONS,
           f"tile_scheduler_metadata must have 1 to {_MAX_PARTITIONS} rows (scheduler partitions), got "
           f"{num_sm_parts}")
    slot_elements = (batch_size + num_sm_parts) * num_heads_k * rows * _HEAD_SIZE_V
    _check(slot_elements <= _INT32_MAX,
           "the call is too large for the kernels' 32-bit offsets: (batch_size + scheduler partitions) * "
           "num_heads_k * folded query rows (seqlen_q * num_heads / num_heads_k) * head_size_v is "
           f"{slot_elements}, above {_INT32_MAX}")
    _check(_float32_finite(softmax_scale * _LOG2E),
           "softmax_scale must be finite, and small enough that softmax_scale * log2(e) is a finite float32, "
           f"got {softmax_scale}")
    _check(abs(softmax_scale) <= _MAX_ABS_SOFTMAX_SCALE,
           f"softmax_scale must lie within -{_MAX_ABS_SOFTMAX_SCALE:g} .. {_MAX_ABS_SOFTMAX_SCALE:g}, "
           f"got {softmax_scale:g}")
    if packed is not None:
        return batch_size, seqlen_q, num_heads, num_heads_k, ngroups, total_q
    return batch_size, seqlen_q, num_heads, num_heads_k, ngroups


def _decode_results_packed(q, total_q, num_heads, num_heads_k, ngroups, head_size_v):
    """out (total_q, num_heads, head_size_v) and lse (num_heads, total_q) of
    a packed query, with the operator's strides."""
    out = q.new_empty((1, total_q * ngroups, num_heads_k, head_size_v))
    out = out.view(total_q, ngroups, num_heads_k, head_size_v).transpose(1, 2)
    lse = q.new_empty((num_heads, total_q), dtype=torch.float32)
    return [out.reshape(total_q, num_heads, head_size_v), lse]


def _decode_results(q, batch_size, seqlen_q, num_heads, num_heads_k, ngroups, head_size_v):
    """out and lse of a decode call: allocated in the folded layout and
    unfolded with the operator's own view/transpose/reshape, so that the
    strides match the real results."""
    out = q.new_empty((batch_size, seqlen_q * ngroups, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q * ngroups), dtype=torch.float32)
    out = out.view(batch_size, seqlen_q, ngroups, num_heads_k, head_size_v).transpose(2, 3)
    lse = lse.view(batch_size, num_heads_k, seqlen_q, ngroups).transpose(2, 3)
    return [
        out.reshape(batch_size, seqlen_q, num_heads, head_size_v),
        lse.reshape(batch_size, num_heads, seqlen_q),
    ]


def _check_attn_sink(attn_sink, q, num_heads):
    """An optional attn_sink: float32, (num_heads,), contiguous, on q's
    device (its values are checked on the device)."""
    if attn_sink is None:
        return
    _check(attn_sink.dtype == torch.float32, "attn_sink must have dtype torch.float32")
    _check(_on_device(attn_sink), "attn_sink must be on CUDA")
    _check(attn_sink.device == q.device, "attn_sink must be on the same device as q")
    _check(attn_sink.dim() == 1 and attn_sink.size(0) == num_heads,
           f"attn_sink must have shape (num_heads) with q's num_heads {num_heads}, got {list(attn_sink.shape)}")
    _check(attn_sink.is_contiguous(), "attn_sink must be contiguous")


@torch.library.register_fake(f"{_ns}::mha_fwd_kvcache_mla")
def _mha_fwd_kvcache_mla_fake(
    q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
    tile_scheduler_metadata, num_splits, attn_sink=None, cu_seqlens_q=None, max_seqlen_q=0,
):
    packed = _packed_query(cu_seqlens_q, max_seqlen_q)
    sizes = _check_decode_args(
        q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
        num_splits, packed=packed)
    _check_attn_sink(attn_sink, q, sizes[2])
    return _dense_results(q, sizes, packed, head_size_v)


def _dense_results(q, sizes, packed, head_size_v):
    """The results of a dense operator, fixed-length or packed."""
    if packed is not None:
        _, _, num_heads, num_heads_k, ngroups, total_q = sizes
        return _decode_results_packed(q, total_q, num_heads, num_heads_k, ngroups, head_size_v)
    batch_size, seqlen_q, num_heads, num_heads_k, ngroups = sizes
    return _decode_results(q, batch_size, seqlen_q, num_heads, num_heads_k, ngroups, head_size_v)


def _fp8_dtype_message(q, kcache):
    """The e4m3 operator's element-type rule: "" when it holds."""
    if q.dtype == torch.float8_e4m3fn:
        return "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)"
    if q.dtype not in (torch.bfloat16, torch.float16):
        return "with an e4m3 cache, q must be bfloat16 or float16"
    if kcache.dtype != torch.float8_e4m3fn:
        return "kcache must have dtype torch.float8_e4m3fn"
    return ""


def _check_kv_scale(kv_scale, q):
    """The scale of an e4m3 cache: one float32 on q's device."""
    _check(kv_scale.dtype == torch.float32 and kv_scale.numel() == 1 and kv_scale.device == q.device,
           f"kv_scale must be a one-element float32 tensor on the same device as q (got {kv_scale.dtype}, "
           f"{kv_scale.numel()} elements, on {kv_scale.device})")


@torch.library.register_fake(f"{_ns}::mha_fwd_kvcache_mla_fp8")
def _mha_fwd_kvcache_mla_fp8_fake(
    q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
    kv_scale, attn_sink=None, cu_seqlens_q=None, max_seqlen_q=0,
):
    # The operator's own checks before the shared ones, then those of the
    # 16-bit operator with the values as kcache's first head_size_v channels.
    packed = _packed_query(cu_seqlens_q, max_seqlen_q)
    _check(_narrow(head_size_v) == _HEAD_SIZE_V, f"head_size_v must be {_HEAD_SIZE_V}, got {head_size_v}")
    _check(kcache.dim() == 4 and kcache.size(3) >= head_size_v,
           "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size)")
    vcache = kcache[..., :head_size_v]
    sizes = _check_decode_args(
        q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
        num_splits, dtype_message=_fp8_dtype_message(q, kcache), packed=packed)
    _check_kv_scale(kv_scale, q)
    _check_attn_sink(attn_sink, q, sizes[2])
    # The results are those of a 16-bit cache, in q's element type.
    return _dense_results(q, sizes, packed, head_size_v)


# ---- the block-scaled e4m3 cache ------------------------------------------------

_BLOCK_SCALED_ROW_BYTES = 656


def _block_scaled_key_view(kcache):
    """The operator's checks of the whole rows, then the key view that the
    shared checks see (the first 576 bytes of every 656-byte row)."""
    _check(kcache.dim() == 4, "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size)")
    _check(kcache.dtype == torch.uint8, "a block-scaled e4m3 kcache must have dtype torch.uint8 (rows of 656 bytes)")
    _check(kcache.size(3) == _BLOCK_SCALED_ROW_BYTES,
           "a block-scaled e4m3 kcache must have rows of 656 bytes (shape (num_blocks, 64, num_heads_k, 656)), "
           f"got last dimension {kcache.size(3)}")
    return kcache[..., :_HEAD_SIZE]


def _block_scaled_dtype_message(q):
    if q.dtype == torch.float8_e4m3fn:
        return "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)"
    if q.dtype not in (torch.bfloat16, torch.float16):
        return "with a block-scaled e4m3 cache, q must be bfloat16 or float16"
    return ""


@torch.library.register_fake(f"{_ns}::mha_fwd_kvcache_mla_block_scaled")
def _mha_fwd_kvcache_mla_block_scaled_fake(
    q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
    attn_sink=None, cu_seqlens_q=None, max_seqlen_q=0,
):
    packed = _packed_query(cu_seqlens_q, max_seqlen_q)
    _check(_narrow(head_size_v) == _HEAD_SIZE_V, f"head_size_v must be {_HEAD_SIZE_V}, got {head_size_v}")
    kcache = _block_scaled_key_view(kcache)
    vcache = kcache[..., :head_size_v]
    sizes = _check_decode_args(
        q, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
        num_splits, dtype_message=_block_scaled_dtype_message(q), packed=packed)
    _check_attn_sink(attn_sink, q, sizes[2])
    return _dense_results(q, sizes, packed, head_size_v)


# ---- sparse decoding -------------------------------------------------------------

_MAX_TOPK = _INT32_MAX // _SLOT_GROUP * _SLOT_GROUP


def _valid_topk(topk):
    return 0 < topk <= _MAX_TOPK and topk % _SLOT_GROUP == 0


def _check_cu_seqlens_q(cu_seqlens_q, other, other_name, num_sequences):
    _check(cu_seqlens_q.dtype == torch.int32, "cu_seqlens_q must have dtype torch.int32")
    _check(_on_device(cu_seqlens_q), "cu_seqlens_q must be on CUDA")
    _check(cu_seqlens_q.device == other.device, f"cu_seqlens_q must be on the same device as {other_name}")
    _check(cu_seqlens_q.dim() == 1 and cu_seqlens_q.size(0) == num_sequences + 1,
           f"cu_seqlens_q must have shape (batch_size + 1) with seqlens_k's batch_size {num_sequences}, got "
           f"{list(cu_seqlens_q.shape)}")
    _check(cu_seqlens_q.is_contiguous(), "cu_seqlens_q must be contiguous")


@torch.library.register_fake(f"{_ns}::get_mla_metadata_sparse")
def _get_mla_metadata_sparse_fake(seqlens_k, seqlen_q, num_heads_per_head_k, num_heads_k, topk, cu_seqlens_q=None):
    _check(_on_device(seqlens_k), "seqlens_k must be on CUDA")
    _check(seqlens_k.dtype == torch.int32, "seqlens_k must have dtype int32")
    _check(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size)")
    _check(seqlens_k.is_contiguous(), "seqlens_k must be contiguous")
    _check(num_heads_k > 0, f"num_heads_k must be positive, got {num_heads_k}")
    batch_size = seqlens_k.size(0)
    if cu_seqlens_q is not None:
        _check_cu_seqlens_q(cu_seqlens_q, seqlens_k, "seqlens_k", batch_size)
        _check(seqlen_q >= 0, f"total_q must not be negative, got {seqlen_q}")
        _check(num_heads_per_head_k > 0,
               "num_heads_per_head_k must be positive (num_heads / num_heads_k with cu_seqlens_q), got "
               f"{num_heads_per_head_k}")
        _check(_valid_topk(topk),
               f"topk must be a positive multiple of {_SLOT_GROUP} (at most {_MAX_TOPK}), got {topk}")
        items = seqlen_q
        _check(items < _MAX_BATCH_SIZE,
               f"get_mla_metadata_sparse schedules at most {_MAX_BATCH_SIZE - 1} query positions (total_q), "
               f"got {seqlen_q}")
        ngroups = num_heads_per_head_k
    else:
        _check(seqlen_q >= 1, f"seqlen_q must be at least 1, got {seqlen_q}")
        _check(num_heads_per_head_k > 0 and num_heads_per_head_k % seqlen_q == 0,
               "num_heads_per_head_k must be a positive multiple of seqlen_q (seqlen_q * num_heads / num_heads_k), "
               f"got {num_heads_per_head_k} for seqlen_q {seqlen_q}")
        _check(_valid_topk(topk),
               f"topk must be a positive multiple of {_SLOT_GROUP} (at most {_MAX_TOPK}), got {topk}")
        items = batch_size * seqlen_q
        _check(items < _MAX_BATCH_SIZE,
               f"get_mla_metadata_sparse schedules at most {_MAX_BATCH_SIZE - 1} query positions "
               f"(batch_size * seqlen_q), got {batch_size} * {seqlen_q}")
        ngroups = num_heads_per_head_k // seqlen_q
    row_tiles = (ngroups + _ROW_TILE - 1) // _ROW_TILE
    sm_count = _multiprocessor_count()
    parts = sm_count // num_heads_k // row_tiles
    _check(parts >= 1 or items == 0,
           f"no scheduler partition: {sm_count} multiprocessors cannot hold {num_heads_k} key heads of "
           f"{row_tiles} row tiles each")
    return [
        seqlens_k.new_empty((parts, _TILE_SCHEDULER_METADATA_SIZE)),
        seqlens_k.new_empty((items + 1,)),
    ]


def _sparse_dtype_message(q, kcache):
    """The sparse operator's element-type rule: "" when it holds."""
    if q.dtype == torch.float8_e4m3fn:
        return "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)"
    if q.dtype not in (torch.bfloat16, torch.float16):
        return "q must be bfloat16 or float16"
    if kcache.dtype not in (q.dtype, torch.float8_e4m3fn):
        return "kcache must have q's dtype or torch.float8_e4m3fn"
    return ""


@torch.library.register_fake(f"{_ns}::mha_fwd_kvcache_mla_sparse")
def _mha_fwd_kvcache_mla_sparse_fake(
    q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale, tile_scheduler_metadata, num_splits,
    kv_scale, topk_length=None, attn_sink=None, cu_seqlens_q=None,
):
    return _sparse_fake(q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale,
                        tile_scheduler_metadata, num_splits, kv_scale, topk_length, block_scaled=False,
                        attn_sink=attn_sink, cu_seqlens_q=cu_seqlens_q)


@torch.library.register_fake(f"{_ns}::mha_fwd_kvcache_mla_sparse_block_scaled")
def _mha_fwd_kvcache_mla_sparse_block_scaled_fake(
    q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale, tile_scheduler_metadata, num_splits,
    topk_length=None, attn_sink=None, cu_seqlens_q=None,
):
    return _sparse_fake(q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale,
                        tile_scheduler_metadata, num_splits, None, topk_length, block_scaled=True,
                        attn_sink=attn_sink, cu_seqlens_q=cu_seqlens_q)


def _sparse_fake(q, kcache, head_size_v, seqlens_k, block_table, indices, softmax_scale, tile_scheduler_metadata,
                 num_splits, kv_scale, topk_length, block_scaled, attn_sink=None, cu_seqlens_q=None):
    _check(_narrow(head_size_v) == _HEAD_SIZE_V, f"head_size_v must be {_HEAD_SIZE_V}, got {head_size_v}")
    if block_scaled:
        kcache = _block_scaled_key_view(kcache)
    _check(kcache.dim() == 4 and kcache.size(3) >= head_size_v,
           "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size)")
    vcache = kcache[..., :head_size_v]
    packed = cu_seqlens_q is not None
    if packed:
        _check(q.dim() == 3, f"q must have shape (total_q, num_heads, head_size) with cu_seqlens_q, got "
                             f"{list(q.shape)}")
    else:
        _check(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    _check(q.stride(-1) == 1, "Input tensor must have contiguous last dimension")
    if packed:
        batch_size, num_heads, head_size = q.shape
        seqlen_q = 1
    else:
        batch_size, seqlen_q, num_heads, head_size = q.shape
    items = batch_size * seqlen_q
    q_items = q.reshape(items, 1, num_heads, head_size)
    num_sequences = None
    if packed:
        _check(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size)")
        num_sequences = seqlens_k.size(0)
        _check_cu_seqlens_q(cu_seqlens_q, q, "q", num_sequences)
    _, _, _, num_heads_k, ngroups = _check_decode_args(
        q_items, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, tile_scheduler_metadata,
        num_splits, items_per_sequence=seqlen_q, num_sequences=num_sequences,
        dtype_message=_block_scaled_dtype_message(q) if block_scaled else _sparse_dtype_message(q, kcache))
    _check(indices.dtype == torch.int32, "indices must have dtype torch.int32")
    _check(_on_device(indices), "indices must be on CUDA")
    _check(indices.device == q.device, "indices must be on the same device as q")
    if packed:
        _check(indices.dim() == 2 and indices.size(0) == batch_size,
               "indices must have shape (total_q, topk) with cu_seqlens_q, packed like q")
    else:
        _check(indices.dim() == 3 and indices.size(0) == batch_size and indices.size(1) == seqlen_q,
               "indices must have shape (batch_size, seqlen_q, topk)")
    topk = indices.size(-1)
    _check(_valid_topk(topk), f"indices must list a positive multiple of {_SLOT_GROUP} tokens per query position "
                              f"(topk, at most {_MAX_TOPK}), got {topk}")
    _check(indices.stride(-1) == 1, "indices must have contiguous last dimension")
    if topk_length is not None:
        _check(topk_length.dtype == torch.int32, "topk_length must have dtype torch.int32")
        _check(_on_device(topk_length), "topk_length must be on CUDA")
        _check(topk_length.device == q.device, "topk_length must be on the same device as q")
        if packed:
            _check(topk_length.dim() == 1 and topk_length.size(0) == batch_size,
                   "topk_length must have shape (total_q) with cu_seqlens_q, packed like q")
        else:
            _check(topk_length.dim() == 2 and topk_length.size(0) == batch_size
                   and topk_length.size(1) == seqlen_q, "topk_length must have shape (batch_size, seqlen_q)")
        _check(topk_length.stride(-1) == 1, "topk_length must have contiguous last dimension")
    if packed:
        _check(items * topk <= _INT32_MAX, "the call is too large for the gather plan's 32-bit offsets: total_q * "
                                           f"topk is {items * topk}, above {_INT32_MAX}")
    else:
        _check(items * topk <= _INT32_MAX, "the call is too large for the gather plan's 32-bit offsets: batch_size * "
                                           f"seqlen_q * topk is {items * topk}, above {_INT32_MAX}")
    page_rows = max(kcache.size(1), _PAGE_BLOCK_SIZE)
    cache_rows = kcache.size(0) * page_rows
    _check(cache_rows <= _INT32_MAX, f"kcache has too many pages for 32-bit cache rows: num_blocks * "
                                     f"{page_rows} is {cache_rows}, above {_INT32_MAX}")
    if kcache.dtype == torch.float8_e4m3fn:
        _check(kv_scale is not None, "an e4m3 kcache needs kv_scale (real value = stored value * kv_scale)")
        _check_kv_scale(kv_scale, q)
    else:
        _check(kv_scale is None, "kv_scale applies to a torch.float8_e4m3fn kcache only")
    _check_attn_sink(attn_sink, q, num_heads)
    out, lse = _decode_results(q_items, items, 1, num_heads, num_heads_k, ngroups, head_size_v)
    if packed:
        return [
            out.reshape(items, num_heads, head_size_v),
            lse.reshape(items, num_heads).t().contiguous(),
            q.new_empty((items,), dtype=torch.int32),
        ]
    return [
        out.reshape(batch_size, seqlen_q, num_heads, head_size_v),
        lse.reshape(batch_size, seqlen_q, num_heads).transpose(1, 2),
        q.new_empty((batch_size, seqlen_q), dtype=torch.int32),
    ]


# ---- the cache writer ------------------------------------------------------------

from . import _formats  # noqa: E402


def _dtype_name(dtype):
    return str(dtype)


def _aligned_strides(t, dims):
    return all(t.size(i) <= 1 or (t.stride(i) * t.element_size()) % 16 == 0 for i in range(dims))


def _check_writer_input(t, name, channels, k_cache, num_tokens):
    _check(t.dim() == 3 and t.size(0) == num_tokens and t.size(1) == k_cache.size(2) and t.size(2) == channels,
           f"{name} must have shape (num_tokens, num_heads_k, {channels}) with num_tokens {num_tokens} and "
           f"k_cache's num_heads_k {k_cache.size(2)}, got {list(t.shape)}")
    _check(t.stride(2) == 1, f"{name} must have contiguous last dimension")


@torch.library.register_fake(f"{_ns}::append_kv_cache")
def _append_kv_cache_fake(k_cache, slot_mapping, latent, rope, kv_format, kv_scale, power_of_two_scales):
    _check(kv_format in _formats.KV_FORMATS,
           'kv_format must be one of "bf16", "fp16", "e4m3", "e4m3_block_scaled", got "' + kv_format + '"')
    cache_dtype, row_size = _formats.CACHE_DTYPES[kv_format], _formats.ROW_SIZES[kv_format]
    _check(_on_device(k_cache), "k_cache must be on CUDA")
    _check(k_cache.dim() == 4,
           f"k_cache must have shape (num_blocks, page_size, num_heads_k, {row_size}), got {list(k_cache.shape)}")
    _check(k_cache.dtype == cache_dtype, f'with kv_format "{kv_format}", k_cache must have dtype '
                                         f"{_dtype_name(cache_dtype)}, got {_dtype_name(k_cache.dtype)}")
    _check(k_cache.size(3) == row_size, f'with kv_format "{kv_format}", k_cache rows must have {row_size} elements '
                                        f"(its last dimension), got {k_cache.size(3)}")
    _check(k_cache.size(0) > 0 and k_cache.size(1) > 0 and k_cache.size(2) > 0,
           "k_cache must have at least one page, one row per page and one key head, got "
           f"{list(k_cache.shape)}")
    _check(k_cache.size(1) <= _INT32_MAX and k_cache.size(2) <= _INT32_MAX,
           f"k_cache's page_size and num_heads_k must fit 32 bits, got {list(k_cache.shape)}")
    _check(k_cache.stride(3) == 1, "k_cache must have contiguous last dimension")
    _check(torch._debug_has_internal_overlap(k_cache) != 1,
           "k_cache must not overlap itself (an expanded tensor): every row is written by one token")
    _check(_aligned_strides(k_cache, 3),
           "k_cache must be 16-byte aligned: its data pointer, and its page, row and head strides, in bytes")
    _check(latent.dtype in (torch.bfloat16, torch.float16),
           f"latent must have dtype torch.bfloat16 or torch.float16, got {_dtype_name(latent.dtype)}")
    _check(rope.dtype == latent.dtype,
           f"rope must have latent's dtype {_dtype_name(latent.dtype)}, got {_dtype_name(rope.dtype)}")
    _check(kv_format not in (_formats.BF16, _formats.FP16) or latent.dtype == cache_dtype,
           f'with kv_format "{kv_format}", latent and rope must have dtype {_dtype_name(cache_dtype)} (the cache '
           f"stores them unchanged), got {_dtype_name(latent.dtype)}")
    _check(slot_mapping.dtype in (torch.int32, torch.int64),
           f"slot_mapping must have dtype torch.int32 or torch.int64, got {_dtype_name(slot_mapping.dtype)}")
    _check(slot_mapping.dim() == 1, f"slot_mapping must have shape (num_tokens,), got {list(slot_mapping.shape)}")
    num_tokens = slot_mapping.size(0)
    _check_writer_input(latent, "latent", _formats.LATENT_CHANNELS, k_cache, num_tokens)
    _check_writer_input(rope, "rope", _formats.ROPE_CHANNELS, k_cache, num_tokens)
    for t in (slot_mapping, latent, rope):
        _check(t.device == k_cache.device,
               f"slot_mapping, latent and rope must be on k_cache's device {k_cache.device}, got {t.device}")
    _check(num_tokens <= _INT32_MAX,
           f"append_kv_cache writes at most {_INT32_MAX} tokens per call, got {num_tokens}")
    if kv_format in _formats.SCALED_FORMATS:
        _check(kv_scale is not None, 'kv_format "e4m3" needs kv_scale (real value = code * kv_scale)')
        _check(kv_scale.dtype == torch.float32 and kv_scale.numel() == 1 and kv_scale.device == k_cache.device,
               "kv_scale must be a one-element float32 tensor on k_cache's device (got "
               f"{_dtype_name(kv_scale.dtype)}, {kv_scale.numel()} elements, on {kv_scale.device})")
    else:
        reason = ": its scales are in the rows" if kv_format == _formats.E4M3_BLOCK_SCALED else ""
        _check(kv_scale is None, f'kv_format "{kv_format}" takes no kv_scale{reason}')
    _check(not power_of_two_scales or kv_format == _formats.E4M3_BLOCK_SCALED,
           f'power_of_two_scales applies to kv_format "e4m3_block_scaled" only, not to "{kv_format}"')
    return latent.new_empty((num_tokens,), dtype=torch.int32)
