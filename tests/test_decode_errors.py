"""Argument checking of mha_fwd_kvcache_mla on the emulated device.

Every case starts from one valid call and breaks exactly one thing, so that
the call fails at the intended check and not at an earlier one; none of them
may launch anything.
"""

import re

import pytest
import torch

from conftest import IMPROVE, device_kernel, raised_with_trace

vandrel = pytest.importorskip("vandrel")

pytestmark = [
    pytest.mark.emulated_build,
    pytest.mark.skipif(not vandrel.emulated, reason="needs the emulated build"),
]

LIB = vandrel.emu
# The table runs with device 1 current, to show that the checks use the
# device current at entry and that the current device survives a failure.
CURRENT = 1


@pytest.fixture(autouse=True)
def two_devices(emu):
    emu.emudev_set_device_count(2)
    assert emu.emudev_set_device(CURRENT) == 0


B, S, H, HK, D, DV, PAGE, BLOCKS, PARTS = 2, 1, 4, 1, 576, 512, 64, 4, 3


def cache(blocks=BLOCKS, page=PAGE, heads_k=HK, d=D, dtype=torch.bfloat16):
    return torch.randn(blocks, page, heads_k, d).to(dtype)


def valid_args():
    kcache = cache()
    return dict(
        q=torch.randn(B, S, H, D).to(torch.bfloat16),
        kcache=kcache,
        vcache_=kcache[..., :DV],
        head_size_v=DV,
        seqlens_k=torch.tensor([10, 70], dtype=torch.int32),
        block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32),
        softmax_scale=D**-0.5,
        is_causal_=False,
        tile_scheduler_metadata=torch.zeros(PARTS, 8, dtype=torch.int32),
        num_splits=torch.zeros(B + 1, dtype=torch.int32),
    )


def meta(t):
    return torch.empty_like(t, device="meta")


def strided_last(shape, dtype=torch.bfloat16):
    """A tensor of `shape` whose last dimension has stride 2."""
    return torch.zeros(*shape[:-1], 2 * shape[-1], dtype=dtype)[..., ::2]


def with_(**changes):
    def mutate(args):
        for key, value in changes.items():
            args[key] = value(args) if callable(value) else value
        return args

    return mutate


def float_inputs(args):
    kcache = cache(dtype=torch.float32)
    args.update(q=args["q"].float(), kcache=kcache, vcache_=kcache[..., :DV])
    return args


def head_size_512(args):
    kcache = cache(d=512)
    args.update(q=torch.randn(B, S, H, 512).to(torch.bfloat16), kcache=kcache, vcache_=kcache)
    return args


def unsupported_device(major, minor):
    def mutate(args):
        LIB.emudev_set_device_properties(CURRENT, major, minor, 132)
        return args

    return mutate


# (row of the failure table or "added", case id, how to break the call, message)
CASES = [
    (1, "sm80", unsupported_device(8, 0), "Expected is_sm90 to be true, but got false." + IMPROVE),
    (1, "sm91", unsupported_device(9, 1), "Expected is_sm90 to be true, but got false." + IMPROVE),
    (1, "sm100", unsupported_device(10, 0), "Expected is_sm90 to be true, but got false." + IMPROVE),
    (1, "sm80_tensors_off_device",
     lambda a: with_(q=lambda a: meta(a["q"]))(unsupported_device(8, 0)(a)),
     "Expected is_sm90 to be true, but got false." + IMPROVE),
    (2, "bf16_fp16", with_(kcache=lambda a: a["kcache"].half()), "query and key must have the same dtype"),
    (2, "before_device_checks", with_(q=lambda a: meta(a["q"]), kcache=lambda a: meta(a["kcache"]).half()),
     "query and key must have the same dtype"),
    (3, "q", with_(q=lambda a: meta(a["q"])), "q must be on CUDA"),
    (4, "kcache", with_(kcache=lambda a: meta(a["kcache"])), "kcache must be on CUDA"),
    (5, "vcache", with_(vcache_=lambda a: meta(a["vcache_"])), "vcache must be on CUDA"),
    (6, "q", with_(q=strided_last((B, S, H, D))), "Input tensor must have contiguous last dimension"),
    (6, "kcache", with_(kcache=strided_last((BLOCKS, PAGE, HK, D))), "Input tensor must have contiguous last dimension"),
    (6, "vcache", with_(vcache_=strided_last((BLOCKS, PAGE, HK, DV))),
     "Input tensor must have contiguous last dimension"),
    (7, "block_table", with_(block_table=lambda a: meta(a["block_table"])), "block_table must be on CUDA"),
    (8, "block_table", with_(block_table=lambda a: a["block_table"].long()), "block_table must have dtype torch.int32"),
    (9, "block_table", with_(block_table=strided_last((B, 2), torch.int32)),
     "block_table must have contiguous last dimension"),
    (10, "d570", with_(q=torch.zeros(B, S, H, 570, dtype=torch.bfloat16)), "head_size should be a multiple of 8"),
    (11, "dv500", with_(head_size_v=500), "head_size_v should be a multiple of 32"),
    (12, "b0", with_(q=torch.zeros(0, S, H, D, dtype=torch.bfloat16)), "batch size must be postive"),
    (13, "h3_hk2", with_(q=torch.zeros(B, S, 3, D, dtype=torch.bfloat16), kcache=cache(heads_k=2)),
     "Number of heads in key/value must divide number of heads in query"),
    # The folded q always has the folded shape; what can differ is q's rank,
    # refused before its sizes are read.
    (14, "q_3d", with_(q=torch.zeros(B, H, D, dtype=torch.bfloat16)),
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    (14, "q_5d", with_(q=torch.zeros(B, S, H, D, 1, dtype=torch.bfloat16)),
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    (15, "head_size", with_(kcache=cache(d=584)),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    (15, "kcache_3d", with_(kcache=torch.zeros(BLOCKS, PAGE, HK, dtype=torch.bfloat16)),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    (16, "head_size_v", with_(vcache_=lambda a: a["kcache"][..., :256]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    (16, "num_blocks", with_(vcache_=lambda a: a["kcache"][:3, ..., :DV]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    (17, "rows", with_(block_table=torch.zeros(B + 1, 2, dtype=torch.int32)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    (17, "block_table_3d", with_(block_table=torch.zeros(B, 2, 1, dtype=torch.int32)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    (18, "seqlens_k", with_(seqlens_k=lambda a: a["seqlens_k"].long()), "seqlens_k must have dtype int32"),
    (19, "seqlens_k", with_(seqlens_k=lambda a: meta(a["seqlens_k"])), "seqlens_k must be on CUDA"),
    (20, "seqlens_k", with_(seqlens_k=torch.zeros(2 * B, dtype=torch.int32)[::2]), "seqlens_k must be contiguous"),
    (21, "seqlens_k", with_(seqlens_k=torch.zeros(B + 1, dtype=torch.int32)), "seqlens_k must have shape (batch_size)"),
    (21, "seqlens_k_2d", with_(seqlens_k=torch.zeros(B, 1, dtype=torch.int32)), "seqlens_k must have shape (batch_size)"),
    (22, "tile_scheduler_metadata", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].long()),
     "tile_scheduler_metadata must have dtype int32"),
    (23, "tile_scheduler_metadata", with_(tile_scheduler_metadata=torch.zeros(PARTS, 7, dtype=torch.int32)),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + IMPROVE),
    (24, "tile_scheduler_metadata", with_(tile_scheduler_metadata=lambda a: meta(a["tile_scheduler_metadata"])),
     "tile_scheduler_metadata must be on CUDA"),
    (25, "tile_scheduler_metadata",
     with_(tile_scheduler_metadata=torch.zeros(PARTS, 16, dtype=torch.int32)[:, ::2]),
     "tile_scheduler_metadata must be contiguous"),
    (26, "num_splits", with_(num_splits=lambda a: a["num_splits"].long()), "num_splits must have dtype int32"),
    (27, "num_splits", with_(num_splits=lambda a: meta(a["num_splits"])), "num_splits must be on CUDA"),
    (28, "num_splits", with_(num_splits=torch.zeros(2 * (B + 1), dtype=torch.int32)[::2]),
     "num_splits must be contiguous"),
    (29, "d512", head_size_512, "Expected head_size == 576 to be true, but got false." + IMPROVE),
    (30, "float32", float_inputs, "Unsupported tensor dtype for query"),
    # Two faults at once: the earlier check reports.
    (7, "before_dtype", with_(block_table=lambda a: meta(a["block_table"]).long()), "block_table must be on CUDA"),
    (10, "before_head_size_v", with_(q=torch.zeros(B, S, H, 570, dtype=torch.bfloat16), head_size_v=500),
     "head_size should be a multiple of 8"),
    (18, "before_device", with_(seqlens_k=lambda a: meta(a["seqlens_k"]).long()), "seqlens_k must have dtype int32"),
    (23, "before_device", with_(tile_scheduler_metadata=torch.zeros(PARTS, 7, dtype=torch.int32, device="meta")),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + IMPROVE),
    (26, "before_device", with_(num_splits=lambda a: meta(a["num_splits"]).long()), "num_splits must have dtype int32"),
    ("added", "no_key_head", with_(kcache=cache(heads_k=0), vcache_=torch.zeros(BLOCKS, PAGE, 0, DV)),
     "kcache must have at least one key head"),
    ("added", "num_splits_short", with_(num_splits=torch.zeros(B, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
    ("added", "num_splits_long", with_(num_splits=torch.zeros(B + 2, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
    ("added", "num_splits_2d", with_(num_splits=torch.zeros(B + 1, 1, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
]


def call(args):
    values = list(args.values())
    if any(isinstance(v, torch.Tensor) and v.is_meta for v in values):
        return device_kernel(vandrel.ops.mha_fwd_kvcache_mla, *values)
    return vandrel.ops.mha_fwd_kvcache_mla(*values)


@pytest.mark.parametrize(
    "row, mutate, message", [pytest.param(r, m, msg, id=f"{r}-{name}") for r, name, m, msg in CASES]
)
def test_failure(row, mutate, message):
    args = mutate(valid_args())
    launches = LIB.vandrel_emu_launch_count()
    with pytest.raises(RuntimeError) as err:
        call(args)
    assert str(err.value) == message
    assert LIB.vandrel_emu_launch_count() == launches, "nothing may be launched before the dispatch on q's type"
    assert LIB.emudev_get_device() == CURRENT


def test_other_devices_do_not_matter_at_entry():
    # Only the current device's compute capability is examined.
    LIB.emudev_set_device_properties(0, 8, 0, 132)
    args = valid_args()
    args["tile_scheduler_metadata"] = torch.zeros(PARTS, 7, dtype=torch.int32)
    with pytest.raises(RuntimeError, match="tile_scheduler_metadata.size"):
        call(args)


def test_any_num_splits_contents_pass_the_checks():
    # num_splits is only measured, never read on the host.
    args = head_size_512(valid_args())
    args["num_splits"] = torch.full((B + 1,), -7, dtype=torch.int32)
    with pytest.raises(RuntimeError, match=re.escape("Expected head_size == 576")):
        call(args)


def test_errors_carry_operator_and_source():
    printed = raised_with_trace(
        setup="kcache = torch.zeros(4, 64, 1, 576, dtype=torch.float16)",
        call="vandrel.ops.mha_fwd_kvcache_mla(torch.zeros(2, 1, 4, 576, dtype=torch.bfloat16), kcache,"
        " kcache[..., :512], 512, torch.zeros(2, dtype=torch.int32), torch.zeros(2, 2, dtype=torch.int32),"
        " 1.0, False, torch.zeros(3, 8, dtype=torch.int32), torch.zeros(3, dtype=torch.int32))"
    )
    assert printed.startswith("query and key must have the same dtype\n"), printed
    assert re.search(r"Exception raised from mha_fwd_kvcache_mla at \S*vandrel_api\.cu:\d+ ", printed), printed
