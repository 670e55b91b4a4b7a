"""Fake (meta) kernels of the operators.

They compute the result shapes and strides from the arguments alone, so that
the operators can be traced with fake tensors (torch.compile, opcheck). The
shapes follow the operators exactly, including the partition count derived
from the current device and the strides of the unfolded results.
"""

import sys

import torch

_pkg = sys.modules[__package__]
_ns = _pkg.module_name

_ROW_TILE = 64
_TILE_SCHEDULER_METADATA_SIZE = 8


def _int32(x):
    """The value as the operators see it after narrowing to 32 bits."""
    x = int(x) & 0xFFFFFFFF
    return x - (1 << 32) if x >= (1 << 31) else x


def _div(a, b):
    """Division truncating toward zero, as in the operators' C++."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _multiprocessor_count():
    if _pkg.emulated:
        return int(_pkg.emu.vandrel_emu_multiprocessor_count())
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
    return results


@torch.library.register_fake(f"{_ns}::mha_fwd_kvcache_mla")
def _mha_fwd_kvcache_mla_fake(
    q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
    tile_scheduler_metadata, num_splits,
):
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = kcache.size(2)
    ngroups = num_heads // num_heads_k
    # Allocated in the folded layout and unfolded with the operator's own
    # view/transpose/reshape, so that the strides match the real results.
    out = q.new_empty((batch_size, seqlen_q * ngroups, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q * ngroups), dtype=torch.float32)
    out = out.view(batch_size, seqlen_q, ngroups, num_heads_k, head_size_v).transpose(2, 3)
    lse = lse.view(batch_size, num_heads_k, seqlen_q, ngroups).transpose(2, 3)
    return [
        out.reshape(batch_size, seqlen_q, num_heads, head_size_v),
        lse.reshape(batch_size, num_heads, seqlen_q),
    ]


@torch.library.register_fake(f"{_ns}::mha_fwd_kvcache_mla_fp8")
def _mha_fwd_kvcache_mla_fp8_fake(
    q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
    kv_scale,
):
    # The results are those of a 16-bit cache, in q's element type.
    return _mha_fwd_kvcache_mla_fake(
        q, kcache, None, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
        tile_scheduler_metadata, num_splits,
    )
