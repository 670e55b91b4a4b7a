"""Argument checking of mha_fwd_kvcache_mla, on the operators' device.

Every case starts from one valid call and breaks exactly one thing, so that
the call fails at the intended check and not at an earlier one; none of them
may launch anything. The checks of the arguments' metadata are repeated by
the fake kernel (torch.compile traces with it), with the same messages.
"""

import math
import re

import pytest
import torch

from conftest import IMPROVE, device_kernel, raised_with_trace

vandrel = pytest.importorskip("vandrel")

LIB = vandrel.emu
# On the emulated device the table runs with device 1 current, to show that
# the checks use the device current at entry and that the current device
# survives a failure.
CURRENT = 1
needs_emudev = pytest.mark.emudev


@pytest.fixture(autouse=True)
def current(device):
    """The device current during the call, which a failure must leave
    current; and the default device for the tensors the cases create."""
    if device.emulated:
        LIB.emudev_set_device_count(2)
        assert LIB.emudev_set_device(CURRENT) == 0
        index = CURRENT
    else:
        index = torch.cuda.current_device()
    with device.torch_device:
        yield index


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
    (6, "q", with_(q=lambda a: strided_last((B, S, H, D))), "Input tensor must have contiguous last dimension"),
    (6, "kcache", with_(kcache=lambda a: strided_last((BLOCKS, PAGE, HK, D))), "Input tensor must have contiguous last dimension"),
    (6, "vcache", with_(vcache_=lambda a: strided_last((BLOCKS, PAGE, HK, DV))),
     "Input tensor must have contiguous last dimension"),
    (7, "block_table", with_(block_table=lambda a: meta(a["block_table"])), "block_table must be on CUDA"),
    (8, "block_table", with_(block_table=lambda a: a["block_table"].long()), "block_table must have dtype torch.int32"),
    (9, "block_table", with_(block_table=lambda a: strided_last((B, 2), torch.int32)),
     "block_table must have contiguous last dimension"),
    (10, "d570", with_(q=lambda a: torch.zeros(B, S, H, 570, dtype=torch.bfloat16)), "head_size should be a multiple of 8"),
    (11, "dv500", with_(head_size_v=500), "head_size_v should be a multiple of 32"),
    (12, "b0", with_(q=lambda a: torch.zeros(0, S, H, D, dtype=torch.bfloat16)), "batch size must be postive"),
    (13, "h3_hk2", with_(q=lambda a: torch.zeros(B, S, 3, D, dtype=torch.bfloat16), kcache=lambda a: cache(heads_k=2)),
     "Number of heads in key/value must divide number of heads in query"),
    # The folded q always has the folded shape; what can differ is q's rank,
    # refused before its sizes are read.
    (14, "q_3d", with_(q=lambda a: torch.zeros(B, H, D, dtype=torch.bfloat16)),
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    (14, "q_5d", with_(q=lambda a: torch.zeros(B, S, H, D, 1, dtype=torch.bfloat16)),
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    (15, "head_size", with_(kcache=lambda a: cache(d=584)),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    (15, "kcache_3d", with_(kcache=lambda a: torch.zeros(BLOCKS, PAGE, HK, dtype=torch.bfloat16)),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    (16, "head_size_v", with_(vcache_=lambda a: a["kcache"][..., :256]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    (16, "num_blocks", with_(vcache_=lambda a: a["kcache"][:3, ..., :DV]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    (17, "rows", with_(block_table=lambda a: torch.zeros(B + 1, 2, dtype=torch.int32)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    (17, "block_table_3d", with_(block_table=lambda a: torch.zeros(B, 2, 1, dtype=torch.int32)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    (18, "seqlens_k", with_(seqlens_k=lambda a: a["seqlens_k"].long()), "seqlens_k must have dtype int32"),
    (19, "seqlens_k", with_(seqlens_k=lambda a: meta(a["seqlens_k"])), "seqlens_k must be on CUDA"),
    (20, "seqlens_k", with_(seqlens_k=lambda a: torch.zeros(2 * B, dtype=torch.int32)[::2]), "seqlens_k must be contiguous"),
    (21, "seqlens_k", with_(seqlens_k=lambda a: torch.zeros(B + 1, dtype=torch.int32)), "seqlens_k must have shape (batch_size)"),
    (21, "seqlens_k_2d", with_(seqlens_k=lambda a: torch.zeros(B, 1, dtype=torch.int32)), "seqlens_k must have shape (batch_size)"),
    (22, "tile_scheduler_metadata", with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].long()),
     "tile_scheduler_metadata must have dtype int32"),
    (23, "tile_scheduler_metadata", with_(tile_scheduler_metadata=lambda a: torch.zeros(PARTS, 7, dtype=torch.int32)),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + IMPROVE),
    (24, "tile_scheduler_metadata", with_(tile_scheduler_metadata=lambda a: meta(a["tile_scheduler_metadata"])),
     "tile_scheduler_metadata must be on CUDA"),
    (25, "tile_scheduler_metadata",
     with_(tile_scheduler_metadata=lambda a: torch.zeros(PARTS, 16, dtype=torch.int32)[:, ::2]),
     "tile_scheduler_metadata must be contiguous"),
    (26, "num_splits", with_(num_splits=lambda a: a["num_splits"].long()), "num_splits must have dtype int32"),
    (27, "num_splits", with_(num_splits=lambda a: meta(a["num_splits"])), "num_splits must be on CUDA"),
    (28, "num_splits", with_(num_splits=lambda a: torch.zeros(2 * (B + 1), dtype=torch.int32)[::2]),
     "num_splits must be contiguous"),
    (29, "d512", head_size_512, "Expected head_size == 576 to be true, but got false." + IMPROVE),
    (30, "float32", float_inputs, "Unsupported tensor dtype for query"),
    # Two faults at once: the earlier check reports.
    (7, "before_dtype", with_(block_table=lambda a: meta(a["block_table"]).long()), "block_table must be on CUDA"),
    (10, "before_head_size_v", with_(q=lambda a: torch.zeros(B, S, H, 570, dtype=torch.bfloat16), head_size_v=500),
     "head_size should be a multiple of 8"),
    (18, "before_device", with_(seqlens_k=lambda a: meta(a["seqlens_k"]).long()), "seqlens_k must have dtype int32"),
    (23, "before_device", with_(tile_scheduler_metadata=lambda a: torch.zeros(PARTS, 7, dtype=torch.int32, device="meta")),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + IMPROVE),
    (26, "before_device", with_(num_splits=lambda a: meta(a["num_splits"]).long()), "num_splits must have dtype int32"),
    ("added", "no_key_head", with_(kcache=lambda a: cache(heads_k=0), vcache_=lambda a: torch.zeros(BLOCKS, PAGE, 0, DV)),
     "kcache must have at least one key head"),
    ("added", "num_splits_short", with_(num_splits=lambda a: torch.zeros(B, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
    ("added", "num_splits_long", with_(num_splits=lambda a: torch.zeros(B + 2, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
    ("added", "num_splits_2d", with_(num_splits=lambda a: torch.zeros(B + 1, 1, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
]


def huge_query(args):
    """One more folded row than the kernels' 32-bit slot offsets allow:
    (B + PARTS) * rows * DV elements of scratch. The query is a broadcast
    view, and the outputs the operator allocates before it refuses are never
    touched."""
    rows = 2**31 // ((B + PARTS) * DV) + 1
    args["q"] = torch.zeros(1, 1, 1, D, dtype=torch.bfloat16).expand(B, rows, 1, D)
    return args


def misaligned(shape, dtype=torch.bfloat16, by=4):
    """A contiguous tensor whose data starts `by` elements into its storage."""
    n = 1
    for x in shape:
        n *= x
    return torch.zeros(n + by, dtype=dtype)[by:].view(shape)


def misaligned_cache(args):
    kcache = misaligned((BLOCKS, PAGE, HK, D))
    args.update(kcache=kcache, vcache_=kcache[..., :DV])
    return args


def pages_of(page):
    def mutate(args):
        kcache = cache(blocks=2 * BLOCKS, page=page)
        args.update(kcache=kcache, vcache_=kcache[..., :DV])
        return args

    return mutate


VIEW = ("vcache_ must be kcache[..., :head_size_v], a view of the key cache: the values are read from the first "
        "head_size_v channels of the key cache's rows")
SCALE = "softmax_scale must be finite, and small enough that softmax_scale * log2(e) is a finite float32, got "
TOO_LARGE = ("the call is too large for the kernels' 32-bit offsets: (batch_size + scheduler partitions) * "
             "num_heads_k * folded query rows (seqlen_q * num_heads / num_heads_k) * head_size_v is ")

# Launch preconditions the operator raises for after all the checks above
# (the launcher would end the process): (case id, breakage, message, whether
# the fake kernel refuses it too, which it does for everything but data
# pointers).
LAUNCH_CASES = [
    ("value_head_256", with_(vcache_=lambda a: a["kcache"][..., :256], head_size_v=256),
     "head_size_v must be 512, got 256", True),
    ("value_head_576", with_(vcache_=lambda a: a["kcache"], head_size_v=576), "head_size_v must be 512, got 576",
     True),
    ("value_cache_copy", with_(vcache_=lambda a: a["kcache"][..., :DV].clone()), VIEW, True),
    # The same strides as the key cache's view, elsewhere: what opcheck's
    # cloning of the arguments gives.
    ("value_cache_strided_copy",
     with_(vcache_=lambda a: a["kcache"].clone()[..., :DV]), VIEW, False),
    ("value_cache_other_layout",
     with_(vcache_=lambda a: a["kcache"].as_strided((BLOCKS, PAGE, HK, DV), (PAGE * HK * DV, HK * DV, DV, 1))),
     VIEW, True),
    ("value_cache_other_dtype", with_(vcache_=lambda a: a["kcache"].view(torch.float16)[..., :DV]), VIEW, True),
    ("page_48", pages_of(48), "kcache must have pages of a power of two from 1 to 256 tokens (size 1), got 48", True),
    ("page_512", pages_of(512), "kcache must have pages of a power of two from 1 to 256 tokens (size 1), got 512",
     True),
    # The first 128 rows of 256-row pages: pages 256 rows apart.
    ("page_128_of_256_rows", lambda a: pages_of(256)(a) and a.update(
        kcache=a["kcache"][:, :128], vcache_=a["kcache"][:, :128, :, :DV]) or a,
     "kcache with pages of more than 64 tokens must have its pages page_block_size rows apart: stride 0 equal "
     f"to page_block_size * stride 1, got {256 * HK * D} and {HK * D}", True),
    ("no_query_position", with_(q=lambda a: torch.zeros(B, 0, H, D, dtype=torch.bfloat16)),
     f"q must have at least one query position and one head, got seqlen_q 0 and num_heads {H}", True),
    ("no_query_head", with_(q=lambda a: torch.zeros(B, S, 0, D, dtype=torch.bfloat16)),
     f"q must have at least one query position and one head, got seqlen_q {S} and num_heads 0", True),
    ("no_partition", with_(tile_scheduler_metadata=lambda a: torch.zeros(0, 8, dtype=torch.int32)),
     "tile_scheduler_metadata must have 1 to 160 rows (scheduler partitions), got 0", True),
    ("partitions_161", with_(tile_scheduler_metadata=lambda a: torch.zeros(161, 8, dtype=torch.int32)),
     "tile_scheduler_metadata must have 1 to 160 rows (scheduler partitions), got 161", True),
    ("offsets_overflow", huge_query,
     TOO_LARGE + f"{(B + PARTS) * (2**31 // ((B + PARTS) * DV) + 1) * DV}, above 2147483647", True),
    ("query_misaligned", with_(q=lambda a: misaligned((B, S, H, D))),
     "q must be 16-byte aligned: its data pointer, and its batch, position and head strides, in bytes", False),
    ("query_row_stride", with_(q=lambda a: torch.zeros(B, S, H, D + 4, dtype=torch.bfloat16)[..., :D]),
     "q must be 16-byte aligned: its data pointer, and its batch, position and head strides, in bytes", False),
    ("cache_misaligned", misaligned_cache,
     "kcache must be 16-byte aligned: its data pointer, and its page, row and head strides, in bytes", False),
    ("schedule_misaligned", with_(tile_scheduler_metadata=lambda a: misaligned((PARTS, 8), torch.int32, by=1)),
     "tile_scheduler_metadata's data must be 16-byte aligned", False),
    ("scale_nan", with_(softmax_scale=math.nan), SCALE + "nan", True),
    ("scale_inf", with_(softmax_scale=math.inf), SCALE + "inf", True),
    ("scale_minus_inf", with_(softmax_scale=-math.inf), SCALE + "-inf", True),
    # Finite as a double, infinite once multiplied by log2(e) in float32.
    ("scale_beyond_float32", with_(softmax_scale=3e38), SCALE + "3e+38", True),
    # Finite in float32, but the softmax of such scaled scores overflows.
    ("scale_3e7", with_(softmax_scale=3e7), "softmax_scale must lie within -1024 .. 1024, got 3e+07", True),
    ("scale_minus_2048", with_(softmax_scale=-2048.0), "softmax_scale must lie within -1024 .. 1024, got -2048",
     True),
]


def call(args, device):
    values = list(args.values())
    if any(isinstance(v, torch.Tensor) and v.is_meta for v in values):
        return device_kernel(vandrel.ops.mha_fwd_kvcache_mla, *values, key=device.dispatch_key)
    return vandrel.ops.mha_fwd_kvcache_mla(*values)


def call_fake(args):
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode(allow_non_fake_inputs=False) as mode:
        values = [mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for v in args.values()]
        return vandrel.ops.mha_fwd_kvcache_mla(*values)


def current_device(device):
    return LIB.emudev_get_device() if device.emulated else torch.cuda.current_device()


def expect_refusal(args, message, device, current):
    launches = LIB.vandrel_emu_launch_count() if device.emulated else None
    with pytest.raises(RuntimeError) as err:
        call(args, device)
    assert str(err.value) == message
    if device.emulated:
        assert LIB.vandrel_emu_launch_count() == launches, "nothing may be launched"
    assert current_device(device) == current


def table(cases):
    return [
        pytest.param(r, m, msg, id=f"{r}-{name}", marks=[needs_emudev] if name.startswith("sm") else [])
        for r, name, m, msg in cases
    ]


@pytest.mark.parametrize("row, mutate, message", table(CASES))
def test_failure(row, mutate, message, device, current):
    expect_refusal(mutate(valid_args()), message, device, current)


@pytest.mark.parametrize(
    "mutate, message", [pytest.param(m, msg, id=name) for name, m, msg, _ in LAUNCH_CASES]
)
def test_launch_precondition(mutate, message, device, current):
    expect_refusal(mutate(valid_args()), message, device, current)


# The fake kernel refuses the same calls with the same messages, where the
# check needs no more than the arguments' metadata.
FAKE_CASES = [pytest.param(m, msg, id=f"{r}-{name}") for r, name, m, msg in CASES if not name.startswith("sm")] + [
    pytest.param(m, msg, id=name) for name, m, msg, fake in LAUNCH_CASES if fake
]


@pytest.mark.parametrize("mutate, message", FAKE_CASES)
def test_fake_kernel_refuses_alike(mutate, message):
    with pytest.raises(RuntimeError) as err:
        call_fake(mutate(valid_args()))
    assert str(err.value) == message


@needs_emudev
def test_other_devices_do_not_matter_at_entry(device):
    # Only the current device's compute capability is examined.
    LIB.emudev_set_device_properties(0, 8, 0, 132)
    args = valid_args()
    args["tile_scheduler_metadata"] = torch.zeros(PARTS, 7, dtype=torch.int32)
    with pytest.raises(RuntimeError, match="tile_scheduler_metadata.size"):
        call(args, device)


def test_any_num_splits_contents_pass_the_checks(device):
    # num_splits is only measured, never read on the host.
    args = head_size_512(valid_args())
    args["num_splits"] = torch.full((B + 1,), -7, dtype=torch.int32)
    with pytest.raises(RuntimeError, match=re.escape("Expected head_size == 576")):
        call(args, device)


@pytest.mark.parametrize(
    "kcache, message",
    [
        ("torch.zeros(4, 64, 1, 576, dtype=torch.float16)", "query and key must have the same dtype"),
        ("torch.zeros(4, 48, 1, 576, dtype=torch.bfloat16)",
         "kcache must have pages of a power of two from 1 to 256 tokens (size 1), got 48"),
    ],
    ids=["specified_check", "launch_precondition"],
)
def test_errors_carry_operator_and_source(kcache, message, device):
    printed = raised_with_trace(
        setup=f"torch.set_default_device({device.torch_device.type!r})\nkcache = {kcache}",
        call="vandrel.ops.mha_fwd_kvcache_mla(torch.zeros(2, 1, 4, 576, dtype=torch.bfloat16), kcache,"
        " kcache[..., :512], 512, torch.zeros(2, dtype=torch.int32), torch.zeros(2, 2, dtype=torch.int32),"
        " 1.0, False, torch.zeros(3, 8, dtype=torch.int32), torch.zeros(3, dtype=torch.int32))"
    )
    assert printed.startswith(message + "\n"), printed
    assert re.search(r"Exception raised from mha_fwd_kvcache_mla at \S*vandrel_api\.cu:\d+ ", printed), printed


# ---- the Python wrapper ----------------------------------------------------------
# Mistakes whose operator message would name another cause (an int64 length
# tensor, a cache without its key-head axis, an 8-bit format other than e4m3)
# are refused by the wrapper first, with an error that is both the
# operator's RuntimeError and the wrapper's ValueError. Each case runs
# through the dense, the e4m3 and the sparse call.

LENGTHS_INT64 = ("cache_seqlens must be an int32 tensor, got torch.int64: pass cache_seqlens.to(torch.int32) "
                 "(or create it with dtype=torch.int32)")
NO_KEY_HEAD = (f"k_cache must have 4 dimensions (num_blocks, page_size, h_kv, 576), got shape ({BLOCKS}, 64, 576); "
               "the key-head axis h_kv is missing (with one key head: k_cache.unsqueeze(2))")


def other_8bit(dtype):
    return (f"k_cache has dtype {dtype}, which is not supported: an 8-bit cache must be torch.float8_e4m3fn "
            "(with kv_scale), a 16-bit one q's dtype")


WRAPPER_CASES = [
    ("lengths_int64", lambda a: a.update(cache_seqlens=a["cache_seqlens"].long()), LENGTHS_INT64),
    ("no_key_head_axis", lambda a: a.update(k_cache=a["k_cache"][:, :, 0]), NO_KEY_HEAD),
    ("three_dimensions", lambda a: a.update(k_cache=a["k_cache"].reshape(BLOCKS * PAGE, HK, D)),
     f"k_cache must have 4 dimensions (num_blocks, page_size, h_kv, 576), got shape ({BLOCKS * PAGE}, {HK}, {D})"),
] + [
    (f"cache_{str(dtype)[6:]}{'_with_scale' if scale else ''}",
     lambda a, dtype=dtype, scale=scale: a.update(k_cache=a["k_cache"].float().to(dtype), kv_scale=scale),
     other_8bit(dtype))
    for dtype in (torch.float8_e5m2, torch.float8_e4m3fnuz, torch.float8_e5m2fnuz)
    for scale in (None, 1.0)
]


def wrapper_call(kind, mutate):
    """The arguments of a valid wrapper call of `kind`, with its schedule
    computed beforehand, broken by `mutate`."""
    a = valid_args()
    lens, rows = a["seqlens_k"], S * H // HK
    args = dict(q=a["q"], k_cache=a["kcache"], block_table=a["block_table"], cache_seqlens=lens, head_dim_v=DV)
    if kind == "sparse":
        tsm, num_splits = vandrel.get_mla_metadata(lens, rows, HK, topk=64, seqlen_q=S)
        args["indices"] = torch.zeros(B, S, 64, dtype=torch.int32)
    else:
        tsm, num_splits = vandrel.get_mla_metadata(lens, rows, HK)
    if kind == "e4m3":
        args.update(k_cache=args["k_cache"].to(torch.float8_e4m3fn), kv_scale=1.0)
    args.update(tile_scheduler_metadata=tsm, num_splits=num_splits)
    mutate(args)
    return args


@pytest.mark.parametrize("kind", ["dense", "e4m3", "sparse"])
@pytest.mark.parametrize("mutate, message", [pytest.param(m, msg, id=name) for name, m, msg in WRAPPER_CASES])
def test_wrapper_names_the_cause(kind, mutate, message, device):
    args = wrapper_call(kind, mutate)
    launches = LIB.vandrel_emu_launch_count() if device.emulated else None
    with pytest.raises(RuntimeError) as err:
        vandrel.mha_fwd_kvcache_mla(**args)
    assert isinstance(err.value, ValueError)
    assert str(err.value) == message
    if device.emulated:
        assert LIB.vandrel_emu_launch_count() == launches, "nothing may be launched"


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_schedule_of_int64_lengths_says_what_to_pass(sparse):
    kwargs = dict(topk=64, seqlen_q=1) if sparse else {}
    with pytest.raises(RuntimeError) as err:
        vandrel.get_mla_metadata(torch.tensor([10, 70]), 4, 1, **kwargs)
    assert str(err.value) == ("seqlens_k must be an int32 tensor, got torch.int64: pass seqlens_k.to(torch.int32) "
                              "(or create it with dtype=torch.int32)")
    # The operator's own check, and its message, stay for a direct call.
    with pytest.raises(RuntimeError, match=re.escape("Expected seqlens_k.dtype() == torch::kInt32")):
        vandrel.ops.get_mla_metadata(torch.tensor([10, 70]), 4, 1)


# seqlens_k and block_table of two sequences.
_SEQUENCES = (
    " torch.zeros(2, dtype=torch.int32), torch.zeros(2, 2, dtype=torch.int32),"
)


@pytest.mark.parametrize(
    "call, message, source",
    [
        # The element-type rule, checked by the shared setup.
        ("vandrel.ops.mha_fwd_kvcache_mla_fp8(q, torch.zeros(4, 64, 1, 576, dtype=torch.bfloat16), 512,"
         + _SEQUENCES + " 1.0, False, tsm, splits, torch.ones(1))",
         "kcache must have dtype torch.float8_e4m3fn", "mha_fwd_kvcache_mla_fp8 at \\S*vandrel_api_fp8\\.cpp"),
        # The shared scale check.
        ("vandrel.ops.mha_fwd_kvcache_mla_fp8(q, torch.zeros(4, 64, 1, 576, dtype=torch.float8_e4m3fn), 512,"
         + _SEQUENCES + " 1.0, False, tsm, splits, torch.ones(1, dtype=torch.float64))",
         "kv_scale must be a one-element float32 tensor", "mha_fwd_kvcache_mla_fp8 at \\S*vandrel_api_fp8\\.cpp"),
        # The shared launch preconditions.
        ("vandrel.ops.mha_fwd_kvcache_mla_sparse(q, torch.zeros(4, 48, 1, 576, dtype=torch.bfloat16), 512,"
         + _SEQUENCES + " torch.zeros(2, 1, 64, dtype=torch.int32), 1.0, tsm, splits, None)",
         "kcache must have pages of a power of two from 1 to 256 tokens (size 1), got 48",
         "mha_fwd_kvcache_mla_sparse at \\S*vandrel_api_sparse\\.cpp"),
    ],
    ids=["fp8_setup", "fp8_kv_scale", "sparse_launch_precondition"],
)
def test_shared_checks_carry_each_operator_and_its_source(call, message, source, device):
    # The checks that the operators share report the calling operator, at
    # the line of its own source that called them.
    printed = raised_with_trace(
        setup=f"torch.set_default_device({device.torch_device.type!r})\n"
        "q = torch.zeros(2, 1, 4, 576, dtype=torch.bfloat16)\n"
        "tsm, splits = torch.zeros(3, 8, dtype=torch.int32), torch.zeros(3, dtype=torch.int32)",
        call=call,
    )
    assert printed.startswith(message), printed
    assert re.search(rf"Exception raised from {source}:\d+ ", printed), printed
