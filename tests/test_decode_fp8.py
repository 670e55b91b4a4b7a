"""Decoding steps with an e4m3 (torch.float8_e4m3fn) key-value cache on the
emulated device, against the float64 reference of the dequantised cache
(k_cache.float() * kv_scale), with the tolerances of the query's type (see
test_decode_step.py): the e4m3 codes convert exactly, so the device differs
from the reference only by the roundings of a 16-bit cache. Pages nobody
owns hold NaN codes (0x7F / 0xFF), and so do the rows past each sequence's
end: reading any of them shows in the results.

The block-scaled cache ("e4m3_block_scaled": codes, four group scales and a
bfloat16 rotary part per 656-byte row) runs the same table. Its tile holds
every real value rounded once to the query's type, so it is checked twice:
with the tolerances of a 16-bit cache against the reference of those
rounded values, and within the stated bound (block_scaled_rows.py) against
the reference of the real values. Its poisoned rows hold NaN codes, NaN
scales and a NaN rotary part.

Also: the scale as a tensor read on the device and as a Python float, the
argument checks of the e4m3 operator, opcheck and torch.compile.
"""

import math
import re

import pytest
import torch

import block_scaled_rows as bsr
from conftest import device_kernel
from test_decode_step import CASES, DV, LSE_ATOL, PAGE, check, make_batch, reference, set_partitions

vandrel = pytest.importorskip("vandrel")
pytestmark = [
    pytest.mark.emulated_build,
    pytest.mark.skipif(not vandrel.emulated, reason="needs the emulated build"),
    pytest.mark.usefixtures("one_host_thread"),
]

D = 576
E4M3 = torch.float8_e4m3fn
# Cache codes spread over most of the e4m3 range; the scale brings the real
# values back to the size of the query's.
CODE_RANGE = 96.0
KV_SCALE = 1.0 / 96.0
NAN_CODES = (0x7F, 0xFF)
LAUNCH_FAILURE = 719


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


def unread_rows(lens, block_table, num_pages):
    """(page, row) mask of the rows no sequence may read: pages no sequence
    owns, and the rows past each sequence's end."""
    mask = torch.ones(num_pages, PAGE, dtype=torch.bool)
    for i, n in enumerate(lens):
        for b in range((n + PAGE - 1) // PAGE):
            mask[int(block_table[i, b]), : min(PAGE, n - b * PAGE)] = False
    return mask


def make_block_scaled_batch(lens, s, h, hk, dtype, seed, q_view=False, table_gap=0):
    """make_batch's query and block table with a block-scaled cache built on
    the host (a scale per group and row); unread rows poisoned. Also the
    real cache and the tile's values, in float64."""
    q, kcache, block_table, seqlens = make_batch(lens, s, h, hk, dtype, seed, q_view=q_view, table_gap=table_gap)
    rows = bsr.block_scaled_rows(kcache, torch.Generator().manual_seed(seed))
    bsr.poison(rows, unread_rows(lens, block_table, rows.shape[0]))
    return q, rows, block_table, seqlens


def decode_block_scaled(q, rows, block_table, seqlens, causal, scale=None):
    h, hk = q.shape[2], rows.shape[2]
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, q.shape[1] * h // hk, hk)
    out, lse = vandrel.mha_fwd_kvcache_mla(q, rows, block_table, seqlens, DV, tsm, num_splits, softmax_scale=scale,
                                           causal=causal, kv_format="e4m3_block_scaled")
    assert vandrel.emu.emudev_device_synchronize() == 0, vandrel.emu.emudev_last_diagnostic()
    return out, lse


def check_block_scaled(q, rows, block_table, seqlens, causal, out, lse, dtype, scale=D**-0.5):
    tile = bsr.tile_values(rows, dtype).nan_to_num(0.0)
    ref_out, ref_lse = reference(q, tile, block_table, seqlens, scale, causal)
    check(out, lse, ref_out, ref_lse, tile, dtype)
    real = bsr.dequantised(rows).nan_to_num(0.0)
    ref_out, ref_lse = reference(q, real, block_table, seqlens, scale, causal)
    delta = bsr.score_error_bound(q, real, scale, dtype)
    bsr.check_within_bound(out, lse, ref_out, ref_lse, real[..., :DV].abs().max().item(), dtype, delta, LSE_ATOL)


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


@pytest.mark.parametrize("kv_format", ["e4m3", "e4m3_block_scaled"])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("lens,s,h,hk,causal,q_view,gap", CASES)
def test_decode_step_matches_dequantised_reference(lens, s, h, hk, causal, q_view, gap, dtype, kv_format):
    seed = len(lens) * 5 + h
    if kv_format == "e4m3_block_scaled":
        q, rows, block_table, seqlens = make_block_scaled_batch(lens, s, h, hk, dtype, seed, q_view=q_view,
                                                                table_gap=gap)
        q_before, rows_before = q.clone(), rows.clone()
        out, lse = decode_block_scaled(q, rows, block_table, seqlens, causal)
        check_block_scaled(q, rows, block_table, seqlens, causal, out, lse, dtype)
        assert torch.equal(q, q_before) and torch.equal(rows, rows_before), "inputs are never written"
        return
    q, codes, block_table, seqlens = make_fp8_batch(lens, s, h, hk, dtype, seed=seed, q_view=q_view, table_gap=gap)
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


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
def test_block_scaled_nan_scale_reaches_only_its_readers(dtype):
    """A NaN scale in a row that is read: the output of every position of
    its sequence (which sees it) goes NaN, the other sequences' results
    stay those of the reference. A row past a sequence's end, poisoned
    whole, is never read."""
    lens = [130, 200, 77]
    q, rows, block_table, seqlens = make_block_scaled_batch(lens, 1, 16, 1, dtype, seed=17)
    page, row = int(block_table[1, 1]), 5  # token 69 of sequence 1
    bsr.set_scale(rows, (page, row, 0), 2, float("nan"))
    out, lse = decode_block_scaled(q, rows, block_table, seqlens, False)
    assert torch.isnan(out[1]).all()
    keep = [0, 2]
    check_block_scaled(q[keep], rows, block_table[keep], seqlens[keep], False, out[keep], lse[keep], dtype)


def test_block_scaled_fp16_overflow_reaches_only_its_readers():
    """With a float16 query a real value beyond float16's range becomes
    infinite in the tile: the positions that read its row get non-finite
    results, no others."""
    dtype = torch.float16
    lens = [100, 90]
    q, rows, block_table, seqlens = make_block_scaled_batch(lens, 1, 16, 1, dtype, seed=23)
    codes = rows[int(block_table[0, 0]), 3, 0, :128].view(E4M3).float()
    assert codes.abs().max() > 0
    bsr.set_scale(rows, (int(block_table[0, 0]), 3, 0), 0, 70000.0 / codes.abs().max().item())
    out, lse = decode_block_scaled(q, rows, block_table, seqlens, False)
    assert (~torch.isfinite(out[0])).any(-1).all(), "every head of the sequence sees the row"
    check_block_scaled(q[1:], rows, block_table[1:], seqlens[1:], False, out[1:], lse[1:], dtype)


def test_block_scaled_keeps_a_rotary_part_far_larger_than_the_latent():
    """The error table of a cache whose rotary part is 100x the latent,
    both written by append_kv_cache: one tensor scale calibrated on the
    whole row's amax quantises the rotary part coarsely (and one calibrated
    on the latent saturates it); the block-scaled rows keep the rotary part
    in bfloat16 and give every latent group its own scale."""
    dtype = torch.bfloat16
    g = torch.Generator().manual_seed(31)
    lens, h, hk = [300, 190], 16, 1
    n = sum(lens)
    latent = torch.randn(n, hk, 512, generator=g).to(dtype)
    rope = (100 * torch.randn(n, hk, 64, generator=g)).to(dtype)
    q = torch.randn(len(lens), 1, h, D, generator=g)
    q[..., 512:] *= 0.1  # scores in which the rotary part weighs most, of moderate size
    q = q.to(dtype)
    pages = [(x + PAGE - 1) // PAGE for x in lens]
    block_table = torch.zeros(len(lens), max(pages), dtype=torch.int32)
    slots, first = [], 0
    for i, x in enumerate(lens):
        block_table[i, : pages[i]] = torch.arange(first, first + pages[i])
        slots += [(first * PAGE) + t for t in range(x)]
        first += pages[i]
    slots = torch.tensor(slots, dtype=torch.int64)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    exact = torch.zeros(first, PAGE, hk, D, dtype=torch.float64)
    exact.view(-1, hk, D)[slots] = torch.cat([latent, rope], -1).double()
    want_out, want_lse = reference(q, exact, block_table, seqlens, D**-0.5, False)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, h // hk, hk)

    def error(cache, **kw):
        status = vandrel.append_kv_cache(cache, slots, latent, rope, **kw)
        assert not status.any()
        out, lse = vandrel.mha_fwd_kvcache_mla(q, cache, block_table, seqlens, DV, tsm, num_splits, **kw)
        return (out.double() - want_out).abs().max().item(), (lse.double() - want_lse).abs().max().item()

    whole_amax = torch.cat([latent, rope], -1).float().abs().max().item()
    latent_amax = latent.float().abs().max().item()
    table = {
        "e4m3, scale of the row's amax": error(torch.zeros(first, PAGE, hk, D, dtype=E4M3),
                                               kv_format="e4m3", kv_scale=whole_amax / 448),
        "e4m3, scale of the latent's amax": error(torch.zeros(first, PAGE, hk, D, dtype=E4M3),
                                                  kv_format="e4m3", kv_scale=latent_amax / 448),
        "e4m3_block_scaled": error(torch.zeros(first, PAGE, hk, 656, dtype=torch.uint8),
                                   kv_format="e4m3_block_scaled"),
    }
    best_out, best_lse = table.pop("e4m3_block_scaled")
    for name, (out_err, lse_err) in table.items():
        assert best_out < out_err / 2 and best_lse < lse_err / 2, (name, out_err, lse_err, best_out, best_lse)


# A scale tensor is read on the device: one that is not finite, or that
# takes softmax_scale * kv_scale beyond 1024, is refused there by every
# attention block (nothing written), and the combine kernel reports it with
# the device assertion. A Python float is checked before anything is made.
SCALE_REFUSED = (r"Assertion failed \([^:\n]*vandrel/flash_fwd_mla_kernel\.h:\d+\): misfit != kCacheScaleOutOfRange && "
                 r'"kv_scale must be finite, and \|softmax_scale \* kv_scale\| at most 1024"\n')


@pytest.mark.parametrize("kv_scale", [math.nan, math.inf, -math.inf, 1e9, 1024.0 / D**-0.5 * 1.001],
                         ids=["nan", "inf", "minus_inf", "1e9", "just_beyond_the_bound"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_scale_tensor_out_of_range_ends_in_the_assertion(kv_scale, sparse, capfd):
    q, codes, block_table, seqlens = make_fp8_batch([300, 0], 1, 16, 1, torch.bfloat16, seed=4)
    scale = torch.tensor([kv_scale], dtype=torch.float32)
    indices = torch.arange(64, dtype=torch.int32).expand(2, 1, 64).contiguous() if sparse else None
    kind = dict(topk=64, seqlen_q=1) if sparse else {}
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 16, 1, **kind)
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        vandrel.mha_fwd_kvcache_mla(q, codes, block_table, seqlens, DV, tsm, num_splits, kv_scale=scale,
                                    indices=indices)
    assert vandrel.emu.emudev_device_synchronize() == LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(SCALE_REFUSED, printed), printed


@pytest.mark.parametrize("kv_scale", [math.nan, math.inf, 1e39], ids=["nan", "inf", "beyond_float32"])
def test_scale_float_not_finite_raises(kv_scale):
    q, codes, block_table, seqlens = make_fp8_batch([70], 1, 16, 1, torch.bfloat16, seed=4)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 16, 1)
    launches = LIB.vandrel_emu_launch_count()
    with pytest.raises(ValueError, match=re.escape(f"kv_scale must be a finite float32 value, got {kv_scale}")):
        vandrel.mha_fwd_kvcache_mla(q, codes, block_table, seqlens, DV, tsm, num_splits, kv_scale=kv_scale)
    assert LIB.vandrel_emu_launch_count() == launches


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
    ("page_48", with_(kcache=torch.zeros(BLOCKS, 48, HK, D).to(E4M3)),
     "kcache must have pages of a power of two from 1 to 256 tokens"),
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


def valid_block_scaled_args():
    args = valid_args()
    del args["kv_scale"]
    args["kcache"] = torch.zeros(BLOCKS, PAGE, HK, 656, dtype=torch.uint8)
    return args


def misaligned_rows(args):
    # Rows 664 bytes apart: the row stride breaks the 16-byte alignment.
    args["kcache"] = torch.zeros(BLOCKS, PAGE, HK, 664, dtype=torch.uint8)[..., :656]
    return args


BLOCK_SCALED_ERRORS = [
    ("bf16_cache", with_(kcache=torch.zeros(BLOCKS, PAGE, HK, 656, dtype=torch.bfloat16)),
     "a block-scaled e4m3 kcache must have dtype torch.uint8 (rows of 656 bytes)"),
    ("e4m3_cache", with_(kcache=torch.zeros(BLOCKS, PAGE, HK, D).to(E4M3)),
     "a block-scaled e4m3 kcache must have dtype torch.uint8 (rows of 656 bytes)"),
    ("rows_of_576", with_(kcache=torch.zeros(BLOCKS, PAGE, HK, D, dtype=torch.uint8)),
     "a block-scaled e4m3 kcache must have rows of 656 bytes (shape (num_blocks, 64, num_heads_k, 656)), "
     "got last dimension 576"),
    ("three_dims", with_(kcache=torch.zeros(BLOCKS, PAGE, 656, dtype=torch.uint8)),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size)"),
    ("float32_query", with_(q=lambda a: a["q"].float()),
     "with a block-scaled e4m3 cache, q must be bfloat16 or float16"),
    ("e4m3_query", with_(q=lambda a: a["q"].to(E4M3)),
     "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)"),
    ("row_stride", misaligned_rows, "kcache must be 16-byte aligned"),
    ("page_48", with_(kcache=torch.zeros(BLOCKS, 48, HK, 656, dtype=torch.uint8)),
     "kcache must have pages of a power of two from 1 to 256 tokens"),
    # The checks of the 16-bit operator apply unchanged.
    ("head_size_v", with_(head_size_v=256), "head_size_v must be 512, got 256"),
    ("seqlens_k_dtype", with_(seqlens_k=lambda a: a["seqlens_k"].long()), "seqlens_k must have dtype int32"),
    ("q_off_device", with_(q=lambda a: torch.empty_like(a["q"], device="meta")), "q must be on CUDA"),
    ("num_splits_short", with_(num_splits=torch.zeros(B, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
]


@pytest.mark.parametrize("mutate, message", [pytest.param(m, msg, id=name) for name, m, msg in BLOCK_SCALED_ERRORS])
def test_block_scaled_failure(mutate, message):
    """The operator and its fake kernel refuse alike, before any launch."""
    args = mutate(valid_block_scaled_args())
    launches = LIB.vandrel_emu_launch_count()
    values = list(args.values())
    op = vandrel.ops.mha_fwd_kvcache_mla_block_scaled
    with pytest.raises(RuntimeError) as err:
        if any(isinstance(v, torch.Tensor) and v.is_meta for v in values):
            device_kernel(op, *values)
        else:
            op(*values)
    assert str(err.value).startswith(message), str(err.value)
    assert LIB.vandrel_emu_launch_count() == launches, "nothing is launched after a failed check"
    # The fake kernel leaves the data pointers and strides to the operator.
    if message != "kcache must be 16-byte aligned" and not any(isinstance(v, torch.Tensor) and v.is_meta
                                                                for v in values):
        from torch._subclasses.fake_tensor import FakeTensorMode

        with FakeTensorMode(allow_non_fake_inputs=False) as mode:
            fake = [mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for v in values]
            with pytest.raises(RuntimeError) as err:
                op(*fake)
        assert str(err.value).startswith(message), str(err.value)


def test_wrapper_names_the_block_scaled_format():
    """A uint8 cache needs its format named; the block-scaled format takes
    no kv_scale; a named format must fit the cache's dtype."""
    a = valid_block_scaled_args()
    tsm, num_splits = vandrel.get_mla_metadata(a["seqlens_k"], S * H // HK, HK)
    common = (a["block_table"], a["seqlens_k"], DV, tsm, num_splits)
    with pytest.raises(ValueError, match="a torch.uint8 k_cache needs kv_format="):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common)
    with pytest.raises(ValueError, match="kv_scale does not apply to kv_format \"e4m3_block_scaled\""):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common, kv_format="e4m3_block_scaled", kv_scale=1.0)
    with pytest.raises(ValueError, match="kv_format \"e4m3\" needs a torch.float8_e4m3fn k_cache"):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common, kv_format="e4m3", kv_scale=1.0)
    with pytest.raises(ValueError, match="unknown kv_format 'e5m2'"):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common, kv_format="e5m2")


# ---- tracing -------------------------------------------------------------------


def test_schema_writes_nothing():
    schema = vandrel.ops.mha_fwd_kvcache_mla_fp8.default._schema
    assert [a.name for a in schema.arguments][-4:] == ["kv_scale", "attn_sink", "cu_seqlens_q", "max_seqlen_q"]
    assert all(a.alias_info is None for a in schema.arguments)
    schema = vandrel.ops.mha_fwd_kvcache_mla_block_scaled.default._schema
    assert "kv_scale" not in [a.name for a in schema.arguments]
    assert all(a.alias_info is None for a in schema.arguments)


def test_block_scaled_opcheck_and_compile():
    q, rows, block_table, seqlens = make_block_scaled_batch([70, 3], 2, 16, 1, torch.float16, seed=9)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1)
    torch.library.opcheck(vandrel.ops.mha_fwd_kvcache_mla_block_scaled.default,
                          (q, rows, DV, seqlens, block_table, D**-0.5, True, tsm, num_splits))

    def step(q, rows):
        return vandrel.mha_fwd_kvcache_mla(q, rows, block_table, seqlens, DV, tsm, num_splits, causal=True,
                                           kv_format="e4m3_block_scaled")

    eager = step(q, rows)
    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")(q, rows)
    assert torch.equal(compiled[0], eager[0]) and torch.equal(compiled[1], eager[1])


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
