"""Decoding steps with an e4m3 (torch.float8_e4m3fn) key-value cache on the
emulated device, against the float64 reference of the dequantised cache
(k_cache.float() * kv_scale), with the tolerances of the query's type (see
test_decode_step.py): the e4m3 codes convert exactly, so the device differs
from the reference only by the roundings of a 16-bit cache. Pages nobody
owns hold NaN codes (0x7F / 0xFF), and so do the rows past each sequence's
end: reading any of them shows in the results.

Also: the scale as a tensor read on the device and as a Python float, the
argument checks of the e4m3 operator, opcheck and torch.compile.
"""

import re

import pytest
import torch

from conftest import device_kernel
from test_decode_step import CASES, DV, PAGE, check, make_batch, reference, set_partitions

vandrel = pytest.importorskip("vandrel")
pytestmark = [
    pytest.mark.emulated_build,
    pytest.mark.skipif(not vandrel.emulated, reason="needs the emulated build"),
]

D = 576
E4M3 = torch.float8_e4m3fn
# Cache codes spread over most of the e4m3 range; the scale brings the real
# values back to the size of the query's.
CODE_RANGE = 96.0
KV_SCALE = 1.0 / 96.0
NAN_CODES = (0x7F, 0xFF)


@pytest.fixture(autouse=True, scope="module")
def one_host_thread():
    saved = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(saved)


@pytest.fixture(autouse=True)
def fresh_device(emu):
    yield emu


def make_fp8_batch(lens, s, h, hk, dtype, seed, q_view=False, table_gap=0):
    """make_batch's query and block table with an e4m3 cache; pages that no
    sequence owns and rows past each sequence's end hold NaN codes."""
    q, kcache, block_table, seqlens = make_batch(lens, s, h, hk, dtype, seed, q_view=q_view, table_gap=table_gap)
    codes = (kcache.float() * CODE_RANGE).clamp(-448, 448).to(E4M3)
    raw = codes.view(torch.uint8)
    owned = set()
    for i, n in enumerate(lens):
        blocks = (n + PAGE - 1) // PAGE
        owned.update(int(p) for p in block_table[i, :blocks])
        if n % PAGE:
            raw[int(block_table[i, blocks - 1]), n % PAGE :] = NAN_CODES[i % 2]
    for page in range(codes.shape[0]):
        if page not in owned:
            raw[page] = NAN_CODES[page % 2]
    return q, codes, block_table, seqlens


def dequantised(codes, scale):
    """The real cache in float64; NaN codes (never read) as zeros, so that
    the tolerance's max|v| stays finite."""
    return (codes.double() * scale).nan_to_num(0.0)


def decode_fp8(q, codes, block_table, seqlens, causal, kv_scale, scale=None):
    h, hk = q.shape[2], codes.shape[2]
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, q.shape[1] * h // hk, hk)
    out, lse = vandrel.mha_fwd_kvcache_mla(
        q, codes, block_table, seqlens, DV, tsm, num_splits, softmax_scale=scale, causal=causal, kv_scale=kv_scale
    )
    assert vandrel.emu.emudev_device_synchronize() == 0, vandrel.emu.emudev_last_diagnostic()
    return out, lse, num_splits


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("lens,s,h,hk,causal,q_view,gap", CASES)
def test_decode_step_matches_dequantised_reference(lens, s, h, hk, causal, q_view, gap, dtype):
    q, codes, block_table, seqlens = make_fp8_batch(lens, s, h, hk, dtype, seed=len(lens) * 5 + h, q_view=q_view,
                                                    table_gap=gap)
    q_before, codes_before = q.clone(), codes.view(torch.uint8).clone()
    scale = torch.tensor([KV_SCALE], dtype=torch.float32)
    out, lse, _ = decode_fp8(q, codes, block_table, seqlens, causal, scale)
    kdq = dequantised(codes, float(scale))
    ref_out, ref_lse = reference(q, kdq, block_table, seqlens, D**-0.5, causal)
    check(out, lse, ref_out, ref_lse, kdq, dtype)
    assert torch.equal(q, q_before) and torch.equal(codes.view(torch.uint8), codes_before), "inputs are never written"


@pytest.mark.parametrize("parts", [1, 33, 160])
def test_partition_counts(parts):
    """Other schedules (no split, capacities 64 and 160 of the combine)."""
    dtype = torch.bfloat16
    lens, s, h = [700, 1, 1500, 0, 90], 2, 16
    q, codes, block_table, seqlens = make_fp8_batch(lens, s, h, 1, dtype, seed=11)
    set_partitions(parts, s * h, 1)
    out, lse, num_splits = decode_fp8(q, codes, block_table, seqlens, True, KV_SCALE)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    assert (max(splits) == 1) == (parts == 1), splits
    kdq = dequantised(codes, KV_SCALE)
    ref_out, ref_lse = reference(q, kdq, block_table, seqlens, D**-0.5, True)
    check(out, lse, ref_out, ref_lse, kdq, dtype)


def test_scale_is_read_on_the_device():
    """The scale tensor is read when the kernel runs, not when the call is
    made: a new value in the same tensor (what a graph replay sees) gives
    the results of that value. A Python float gives the same as a tensor."""
    dtype = torch.float16
    q, codes, block_table, seqlens = make_fp8_batch([300, 77], 2, 16, 1, dtype, seed=21)
    scale = torch.tensor([KV_SCALE], dtype=torch.float32)
    first = decode_fp8(q, codes, block_table, seqlens, True, scale)
    as_float = decode_fp8(q, codes, block_table, seqlens, True, KV_SCALE)
    assert torch.equal(first[0], as_float[0]) and torch.equal(first[1], as_float[1])
    scale.fill_(3 * KV_SCALE)
    out, lse, _ = decode_fp8(q, codes, block_table, seqlens, True, scale)
    kdq = dequantised(codes, 3 * KV_SCALE)
    ref_out, ref_lse = reference(q, kdq, block_table, seqlens, D**-0.5, True)
    check(out, lse, ref_out, ref_lse, kdq, dtype)
    assert not torch.equal(out, first[0])


@pytest.mark.parametrize("kv_scale", [0.0, -KV_SCALE], ids=["zero", "negative"])
def test_zero_and_negative_scales(kv_scale):
    """The scale folds into the softmax scale, so a zero or negative one must
    give the softmax of the scaled scores like any other (hidden keys still
    contribute nothing)."""
    dtype = torch.bfloat16
    q, codes, block_table, seqlens = make_fp8_batch([300, 77], 2, 16, 1, dtype, seed=3)
    out, lse, _ = decode_fp8(q, codes, block_table, seqlens, True, kv_scale)
    kdq = dequantised(codes, kv_scale)
    ref_out, ref_lse = reference(q, kdq, block_table, seqlens, D**-0.5, True)
    check(out, lse, ref_out, ref_lse, kdq, dtype)


# ---- argument checks -----------------------------------------------------------

LIB = vandrel.emu
B, S, H, HK, BLOCKS, PARTS = 2, 1, 4, 1, 4, 3


def valid_args():
    return dict(
        q=torch.randn(B, S, H, D).to(torch.bfloat16),
        kcache=torch.randn(BLOCKS, PAGE, HK, D).to(E4M3),
        head_size_v=DV,
        seqlens_k=torch.tensor([10, 70], dtype=torch.int32),
        block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32),
        softmax_scale=D**-0.5,
        is_causal_=False,
        tile_scheduler_metadata=torch.zeros(PARTS, 8, dtype=torch.int32),
        num_splits=torch.zeros(B + 1, dtype=torch.int32),
        kv_scale=torch.ones(1, dtype=torch.float32),
    )


def with_(**changes):
    def mutate(args):
        for name, value in changes.items():
            args[name] = value(args) if callable(value) else value
        return args

    return mutate


def misaligned_cache(args):
    base = torch.zeros(BLOCKS * PAGE * HK * D + 16, dtype=torch.uint8)
    args["kcache"] = base[8 : 8 + BLOCKS * PAGE * HK * D].view(E4M3).view(BLOCKS, PAGE, HK, D)
    return args


SCALE_MESSAGE = "kv_scale must be a one-element float32 tensor on the same device as q"
ERRORS = [
    ("e4m3_query", with_(q=lambda a: a["q"].to(E4M3)),
     "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)"),
    ("float32_query", with_(q=lambda a: a["q"].float()), "with an e4m3 cache, q must be bfloat16 or float16"),
    ("bf16_cache", with_(kcache=lambda a: a["kcache"].to(torch.bfloat16)), "kcache must have dtype torch.float8_e4m3fn"),
    ("scale_float64", with_(kv_scale=torch.ones(1, dtype=torch.float64)), SCALE_MESSAGE),
    ("scale_two_elements", with_(kv_scale=torch.ones(2)), SCALE_MESSAGE),
    ("scale_empty", with_(kv_scale=torch.ones(0)), SCALE_MESSAGE),
    ("scale_off_device", with_(kv_scale=torch.ones(1, device="meta")), SCALE_MESSAGE),
    ("head_size_v", with_(head_size_v=256), "head_size_v must be 512, got 256"),
    ("page_32", with_(kcache=torch.zeros(BLOCKS, 32, HK, D).to(E4M3)), "kcache must have pages of 64 tokens"),
    ("misaligned", misaligned_cache, "kcache must be 16-byte aligned"),
    ("head_stride", with_(kcache=torch.zeros(BLOCKS, PAGE, 2, D + 8).to(E4M3)[..., :D]),
     "kcache must be 16-byte aligned"),
    # The checks of the 16-bit operator apply unchanged.
    ("seqlens_k_dtype", with_(seqlens_k=lambda a: a["seqlens_k"].long()), "seqlens_k must have dtype int32"),
    ("q_off_device", with_(q=lambda a: torch.empty_like(a["q"], device="meta")), "q must be on CUDA"),
    ("num_splits_short", with_(num_splits=torch.zeros(B, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
]


@pytest.mark.parametrize("mutate, message", [pytest.param(m, msg, id=name) for name, m, msg in ERRORS])
def test_failure(mutate, message):
    args = mutate(valid_args())
    launches = LIB.vandrel_emu_launch_count()
    values = list(args.values())
    with pytest.raises(RuntimeError) as err:
        if any(isinstance(v, torch.Tensor) and v.is_meta for v in values):
            device_kernel(vandrel.ops.mha_fwd_kvcache_mla_fp8, *values)
        else:
            vandrel.ops.mha_fwd_kvcache_mla_fp8(*values)
    assert str(err.value).startswith(message), str(err.value)
    assert LIB.vandrel_emu_launch_count() == launches, "nothing is launched after a failed check"


def test_wrapper_refuses_a_missing_or_misplaced_scale():
    a = valid_args()
    tsm, num_splits = vandrel.get_mla_metadata(a["seqlens_k"], S * H // HK, HK)
    common = (a["block_table"], a["seqlens_k"], DV, tsm, num_splits)
    with pytest.raises(ValueError, match="an e4m3 k_cache needs kv_scale"):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common)
    with pytest.raises(ValueError, match=re.escape("kv_scale applies to a torch.float8_e4m3fn k_cache only")):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"].to(torch.bfloat16), *common, kv_scale=1.0)


# ---- tracing -------------------------------------------------------------------


def test_schema_writes_nothing():
    schema = vandrel.ops.mha_fwd_kvcache_mla_fp8.default._schema
    assert [a.name for a in schema.arguments][-2:] == ["kv_scale", "attn_sink"]
    assert all(a.alias_info is None for a in schema.arguments)


def small_case():
    q, codes, block_table, seqlens = make_fp8_batch([70, 3], 2, 16, 1, torch.bfloat16, seed=9)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1)
    scale = torch.tensor([KV_SCALE], dtype=torch.float32)
    return q, codes, block_table, seqlens, tsm, num_splits, scale


def test_opcheck():
    q, codes, block_table, seqlens, tsm, num_splits, scale = small_case()
    # test_schema is left out: its check that no input was written compares
    # the inputs with arithmetic PyTorch does not implement for float8 on the
    # CPU. The schema marks nothing as written (test_schema_writes_nothing)
    # and the decode tests compare every input byte for byte after the call.
    torch.library.opcheck(
        vandrel.ops.mha_fwd_kvcache_mla_fp8.default,
        (q, codes, DV, seqlens, block_table, D**-0.5, True, tsm, num_splits, scale),
        test_utils=("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic"),
    )


def test_compiles_as_one_graph():
    q, codes, block_table, seqlens, tsm, num_splits, scale = small_case()

    def step(q, codes, scale):
        return vandrel.mha_fwd_kvcache_mla(q, codes, block_table, seqlens, DV, tsm, num_splits, causal=True,
                                           kv_scale=scale)

    eager = step(q, codes, scale)
    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")(q, codes, scale)
    assert torch.equal(compiled[0], eager[0]) and torch.equal(compiled[1], eager[1])
