"""The cache writer (vandrel.append_kv_cache) in every cache format.

Every written row is compared byte for byte with a host reference
quantiser in float64 (its own nearest-even search over the e4m3 values,
independent of the device's bit arithmetic and of torch's conversions), and
read back into real values; every byte of the cache outside the named rows
must be as it was. Also: the rounding's edge values, skipped and refused
tokens, the argument errors of the operator and its fake kernel, opcheck,
torch.compile, and the main job's --kv-format.
"""

import math
import subprocess
import sys

import pytest
import torch

from conftest import ROOT

vandrel = pytest.importorskip("vandrel")
from vandrel import _formats  # noqa: E402

pytestmark = pytest.mark.emulated_build

BF16, FP16, E4M3, BLOCK = _formats.BF16, _formats.FP16, _formats.E4M3, _formats.E4M3_BLOCK_SCALED
LATENT, ROPE = _formats.LATENT_CHANNELS, _formats.ROPE_CHANNELS
SCALES_AT, ROPE_AT = _formats.BLOCK_SCALED_SCALES_OFFSET, _formats.BLOCK_SCALED_ROPE_OFFSET


# ---- host reference ------------------------------------------------------------

# The non-negative finite e4m3 values; the index is the code (0x00 .. 0x7e).
E4M3_VALUES = torch.tensor(
    [(c & 7) * 2.0**-9 if c < 8 else (8 + (c & 7)) * 2.0 ** ((c >> 3) - 10) for c in range(127)],
    dtype=torch.float64,
)


def e4m3_codes(x):
    """float64 -> e4m3 code bytes: nearest value, ties to the even code,
    magnitudes of 448 and above saturated to 448, the sign kept (-0 too)."""
    a = x.abs().clamp(max=448.0)
    hi = torch.searchsorted(E4M3_VALUES, a).clamp(max=126)
    lo = (hi - 1).clamp(min=0)
    d_lo, d_hi = a - E4M3_VALUES[lo], E4M3_VALUES[hi] - a
    code = torch.where(d_lo < d_hi, lo, hi)
    code = torch.where((d_lo == d_hi) & (lo != hi), torch.where(lo % 2 == 0, lo, hi), code)
    code = torch.where(E4M3_VALUES[hi] == a, hi, code)
    return (code | torch.signbit(x).long() << 7).to(torch.uint8)


def f32_quotient(x, s):
    """x / s as float32 division (float64 division rounded to float32 is the
    correctly rounded float32 quotient)."""
    return (x.double() / s.double()).to(torch.float32).double()


def group_scales(latent, power_of_two):
    """(..., 4) float64: amax / 448 in float32 per 128-channel group, 1.0
    where that is zero, optionally rounded up to a power of two."""
    amax = latent.double().abs().unflatten(-1, (4, 128)).amax(-1)
    scale = (amax / 448.0).to(torch.float32).double()
    if power_of_two:
        mantissa, exponent = torch.frexp(scale)
        scale = torch.where(mantissa == 0.5, scale, torch.ldexp(torch.ones_like(scale), exponent))
    return torch.where(scale == 0, torch.ones_like(scale), scale)


def reference_rows(fmt, latent, rope, kv_scale=None, power_of_two=False):
    """(tokens, h_kv, row) bytes of the rows the writer must write."""
    if fmt in (BF16, FP16):
        return torch.cat([latent, rope], -1).contiguous().view(torch.uint8)
    if fmt == E4M3:
        s = torch.tensor(kv_scale, dtype=torch.float32)
        return e4m3_codes(f32_quotient(torch.cat([latent, rope], -1), s))
    scales = group_scales(latent, power_of_two)
    codes = e4m3_codes(f32_quotient(latent.unflatten(-1, (4, 128)), scales.unsqueeze(-1)).flatten(-2))
    scale_bytes = scales.to(torch.float32).contiguous().view(torch.uint8)
    rope_bytes = rope.float().to(torch.bfloat16).contiguous().view(torch.uint8)
    return torch.cat([codes, scale_bytes, rope_bytes], -1)


def real_values(fmt, rows, kv_scale=None):
    """Cache rows (..., row) read back as float64 (..., 576)."""
    if fmt in (BF16, FP16):
        return rows.double()
    if fmt == E4M3:
        return rows.double() * float(kv_scale)
    raw = rows.contiguous()
    codes = raw[..., :SCALES_AT].view(torch.float8_e4m3fn).double()
    scales = raw[..., SCALES_AT:ROPE_AT].contiguous().view(torch.float32).double()
    rope = raw[..., ROPE_AT:].contiguous().view(torch.bfloat16).double()
    latent = (codes.unflatten(-1, (4, 128)) * scales.unsqueeze(-1)).flatten(-2)
    return torch.cat([latent, rope], -1)


# ---- helpers ---------------------------------------------------------------------


def make_cache(fmt, num_blocks, page_size, h_kv, seed=0):
    """A cache full of random bytes (NaN codes and scales included), so that
    a stray write shows."""
    gen = torch.Generator().manual_seed(seed)
    row_bytes = _formats.ROW_SIZES[fmt] * torch.empty(0, dtype=_formats.CACHE_DTYPES[fmt]).element_size()
    raw = torch.randint(0, 256, (num_blocks, page_size, h_kv, row_bytes), dtype=torch.uint8, generator=gen)
    return raw.view(_formats.CACHE_DTYPES[fmt])


def as_bytes(cache):
    return cache.view(torch.uint8) if cache.dtype != torch.uint8 else cache


def make_tokens(n, h_kv, dtype, seed, strided=False):
    """latent and rope with groups of very different magnitudes, an all-zero
    group and a few exact zeros; with `strided`, views into larger tensors."""
    gen = torch.Generator().manual_seed(seed)
    magnitude = 10.0 ** torch.randint(-3, 3, (n, h_kv, 4, 1), generator=gen).double()
    latent = (torch.randn(n, h_kv, 4, 128, generator=gen, dtype=torch.float64) * magnitude).flatten(-2)
    latent[::3, :, 128:256] = 0.0
    latent[:, :, 5] = 0.0
    rope = torch.randn(n, h_kv, ROPE, generator=gen, dtype=torch.float64) * 30.0
    if dtype == torch.float16:
        latent = latent.clamp(-60000, 60000)
    latent, rope = latent.to(dtype), rope.to(dtype)
    if strided:
        latent = torch.cat([latent, torch.zeros_like(latent)], -1)[..., :LATENT]
        rope = torch.cat([torch.zeros_like(rope), rope], 1)[:, h_kv:]
        assert not latent.is_contiguous() and not rope.is_contiguous()
    return latent, rope


def write(device, cache, slots, latent, rope, fmt, kv_scale=None, **kw):
    status = vandrel.append_kv_cache(device.to(cache), device.to(slots), device.to(latent), device.to(rope), fmt,
                                     device.to(kv_scale) if isinstance(kv_scale, torch.Tensor) else kv_scale, **kw)
    device.synchronize()
    return status.cpu()


def check_writes(before, after, slots, expected, page_size):
    """The named rows hold `expected` (None: unchanged), every other byte of
    the cache is as it was."""
    want = as_bytes(before).clone()
    for t, slot in enumerate(slots.tolist()):
        if expected[t] is not None:
            want[slot // page_size, slot % page_size] = expected[t]
    got = as_bytes(after.cpu())
    bad = (got != want).nonzero()
    assert bad.numel() == 0, f"{bad.shape[0]} bytes differ, first at {bad[:4].tolist()}"


# ---- round trip --------------------------------------------------------------------

FORMATS = [
    pytest.param(BF16, torch.bfloat16, None, False, id="bf16"),
    pytest.param(FP16, torch.float16, None, False, id="fp16"),
    pytest.param(E4M3, torch.bfloat16, 0.0371, False, id="e4m3-bf16"),
    pytest.param(E4M3, torch.float16, 2.0**-3, False, id="e4m3-fp16"),
    pytest.param(BLOCK, torch.bfloat16, None, False, id="block-bf16"),
    pytest.param(BLOCK, torch.float16, None, False, id="block-fp16"),
    pytest.param(BLOCK, torch.bfloat16, None, True, id="block-bf16-pow2"),
]
# (num_blocks, page_size, h_kv, slot dtype, strided inputs)
LAYOUTS = [
    pytest.param(5, 64, 1, torch.int64, False, id="page64"),
    pytest.param(7, 16, 2, torch.int32, True, id="page16-2heads-strided"),
    pytest.param(40, 1, 1, torch.int32, False, id="page1"),
]


@pytest.mark.parametrize("num_blocks,page_size,h_kv,slot_dtype,strided", LAYOUTS)
@pytest.mark.parametrize("fmt,dtype,kv_scale,power_of_two", FORMATS)
def test_round_trip(device, fmt, dtype, kv_scale, power_of_two, num_blocks, page_size, h_kv, slot_dtype, strided):
    n = 37
    latent, rope = make_tokens(n, h_kv, dtype, seed=n + page_size, strided=strided)
    gen = torch.Generator().manual_seed(page_size)
    slots = torch.randperm(num_blocks * page_size, generator=gen)[:n].to(slot_dtype)
    slots[::7] = -1
    cache = make_cache(fmt, num_blocks, page_size, h_kv, seed=h_kv)
    before = cache.clone()
    cache = device.to(cache)
    status = write(device, cache, slots, latent, rope, fmt, kv_scale, power_of_two_scales=power_of_two)
    assert status.tolist() == [0] * n
    expected = reference_rows(fmt, latent, rope, kv_scale, power_of_two)
    check_writes(before, cache, slots, [None if s < 0 else expected[t] for t, s in enumerate(slots.tolist())],
                 page_size)
    # Read back: the real values of the reference rows; the 16-bit formats
    # give back the inputs themselves.
    written = slots >= 0
    rows = cache.cpu()[slots[written] // page_size, slots[written] % page_size]
    ref = real_values(fmt, expected[written].view(rows.dtype), kv_scale)
    assert torch.equal(real_values(fmt, rows, kv_scale), ref)
    if fmt in (BF16, FP16):
        assert torch.equal(ref, torch.cat([latent, rope], -1)[written].double())


def test_block_scaled_accuracy_and_zero_groups(device):
    """Every latent value of a block-scaled row is within half an e4m3 step
    (2^-4 relative to the group's amax at the top binade) of its input,
    an all-zero group reads back as exactly zero (scale 1.0), and power-of-two
    scales are powers of two not below amax / 448."""
    latent, rope = make_tokens(24, 1, torch.bfloat16, seed=3)
    latent[1] = 0.0
    for power_of_two in (False, True):
        cache = device.to(torch.zeros(1, 24, 1, _formats.BLOCK_SCALED_ROW_BYTES, dtype=torch.uint8))
        status = write(device, cache, torch.arange(24), latent, rope, BLOCK, power_of_two_scales=power_of_two)
        assert not status.any()
        rows = cache.cpu()[0, :, 0]
        got = real_values(BLOCK, rows)
        x = latent[:, 0].double()
        amax = x.abs().unflatten(-1, (4, 128)).amax(-1, keepdim=True)
        error = (got[:, :LATENT] - x).abs().unflatten(-1, (4, 128))
        assert (error <= amax * 2.0**-4 * (2 if power_of_two else 1)).all()
        assert torch.equal(got[1, :LATENT], torch.zeros(LATENT, dtype=torch.float64))
        scales = rows[:, SCALES_AT:ROPE_AT].contiguous().view(torch.float32).double()
        assert torch.equal(scales[1], torch.ones(4, dtype=torch.float64))
        if power_of_two:
            assert (torch.frexp(scales)[0] == 0.5).all() and (scales >= amax.squeeze(-1) / 448).all()
        assert torch.equal(got[:, LATENT:], rope[:, 0].double())


def test_e4m3_rounding_edges(device):
    """kv_scale 1: every e4m3 value, every midpoint (ties go to the even
    code), a bfloat16 step either side of it, the subnormal range, values at
    and past 448 (saturated, never NaN), signed zeros. A negative kv_scale
    flips the codes' signs and reads back to the same real values."""
    values = E4M3_VALUES.clone()
    mids = (E4M3_VALUES[1:] + E4M3_VALUES[:-1]) / 2
    below = mids.to(torch.bfloat16).double()
    step = torch.ldexp(torch.ones_like(below), torch.frexp(below)[1] - 8)
    edges = torch.cat([values, mids, mids - step, mids + step, torch.tensor([
        2.0**-10, 3 * 2.0**-11, 2.0**-12, 1e-30, 447.0, 448.0, 449.0, 464.0, 480.0, 1e4, 3e38, 2.0**-6 - 2.0**-13,
    ], dtype=torch.float64)])
    edges = torch.cat([edges, -edges, torch.tensor([0.0, -0.0], dtype=torch.float64)])
    edges = edges.to(torch.bfloat16)
    n = (edges.numel() + LATENT - 1) // LATENT
    latent = torch.zeros(n * LATENT, dtype=torch.bfloat16)
    latent[: edges.numel()] = edges
    latent = latent.view(n, 1, LATENT)
    rope = latent[:, :, :ROPE].clone()
    for kv_scale in (1.0, -1.0):
        cache = device.to(torch.zeros(1, n, 1, 576, dtype=torch.float8_e4m3fn))
        status = write(device, cache, torch.arange(n), latent, rope, E4M3, kv_scale)
        assert not status.any()
        got = cache.cpu().view(torch.uint8)[0, :, 0]
        want = reference_rows(E4M3, latent, rope, kv_scale)[:, 0]
        assert torch.equal(got, want), (got != want).nonzero()[:4].tolist()
        assert not cache.cpu().float().isnan().any()
    ties = e4m3_codes(mids)
    assert (ties.long() % 2 == 0).all(), "the reference's ties go to even codes"


# ---- skipped and refused tokens -----------------------------------------------------


@pytest.mark.parametrize("fmt,dtype,kv_scale,power_of_two", FORMATS[::2] + FORMATS[-2:-1])
def test_refused_tokens_write_nothing(device, fmt, dtype, kv_scale, power_of_two):
    """Slots below -1 or past the last row, NaN or infinity anywhere in a
    token (one key head is enough), are refused whole; a skipped token is
    never read, whatever it holds."""
    num_blocks, page_size, h_kv = 3, 8, 2
    rows = num_blocks * page_size
    latent, rope = make_tokens(10, h_kv, dtype, seed=5)
    slots = torch.tensor([0, -2, rows, 2**40, 5, 6, 7, -1, 9, rows - 1])
    latent[4, 1, 300] = math.nan
    rope[5, 0, 63] = math.inf
    latent[6, 0, 0] = -math.inf
    latent[7] = math.nan  # skipped: not read
    cache = make_cache(fmt, num_blocks, page_size, h_kv, seed=7)
    before = cache.clone()
    cache = device.to(cache)
    status = write(device, cache, slots, latent, rope, fmt, kv_scale, power_of_two_scales=power_of_two)
    assert status.tolist() == [0, 1, 1, 1, 2, 2, 2, 0, 0, 0]
    expected = reference_rows(fmt, latent.nan_to_num(), rope.nan_to_num(), kv_scale, power_of_two)
    written = [expected[t] if st == 0 and s >= 0 else None for t, (st, s) in enumerate(zip(status.tolist(),
                                                                                           slots.tolist()))]
    check_writes(before, cache, slots, written, page_size)


@pytest.mark.parametrize("bad", [0.0, math.nan, math.inf, -math.inf])
def test_bad_e4m3_scale_on_the_device(device, bad):
    """A kv_scale tensor holding zero, NaN or infinity (the host cannot see
    it) refuses every token that would be written; a skipped one stays 0."""
    latent, rope = make_tokens(4, 1, torch.bfloat16, seed=9)
    cache = make_cache(E4M3, 1, 64, 1)
    before = cache.clone()
    cache = device.to(cache)
    status = write(device, cache, torch.tensor([3, -1, 4, 70]), latent, rope, E4M3,
                   torch.tensor([bad], dtype=torch.float32))
    assert status.tolist() == [3, 0, 3, 1]
    assert torch.equal(as_bytes(cache.cpu()), as_bytes(before))


def test_no_tokens(device):
    cache = device.to(make_cache(BLOCK, 1, 64, 1))
    before = cache.cpu().clone()
    status = write(device, cache, torch.zeros(0, dtype=torch.int64), torch.zeros(0, 1, LATENT, dtype=torch.bfloat16),
                   torch.zeros(0, 1, ROPE, dtype=torch.bfloat16), BLOCK)
    assert status.shape == (0,) and status.dtype == torch.int32
    assert torch.equal(cache.cpu(), before)


# ---- argument errors -----------------------------------------------------------------


def valid_args(fmt=BLOCK, n=3, h_kv=1):
    """Operator arguments (k_cache, slot_mapping, latent, rope, kv_format,
    kv_scale, power_of_two_scales) of a valid call, on the CPU."""
    latent, rope = make_tokens(n, h_kv, torch.bfloat16 if fmt != FP16 else torch.float16, seed=1)
    kv_scale = torch.tensor([0.5]) if fmt == E4M3 else None
    return [make_cache(fmt, 2, 64, h_kv), torch.arange(n), latent, rope, fmt, kv_scale, False]


def changed(fmt=BLOCK, **kw):
    names = ["k_cache", "slot_mapping", "latent", "rope", "kv_format", "kv_scale", "power_of_two_scales"]
    args = valid_args(fmt)
    for name, value in kw.items():
        args[names.index(name)] = value(args) if callable(value) else value
    return args


U8 = torch.uint8
ERRORS = [
    ("unknown format", changed(kv_format="e5m2"),
     'kv_format must be one of "bf16", "fp16", "e4m3", "e4m3_block_scaled", got "e5m2"'),
    ("cache dims", changed(k_cache=torch.zeros(2, 64, 656, dtype=U8)),
     r"k_cache must have shape \(num_blocks, page_size, num_heads_k, 656\), got \[2, 64, 656\]"),
    ("cache dtype for block", changed(k_cache=torch.zeros(2, 64, 1, 656, dtype=torch.int8)),
     'with kv_format "e4m3_block_scaled", k_cache must have dtype torch.uint8, got torch.int8'),
    ("16-bit format of an e4m3 cache", changed(BF16, k_cache=lambda a: a[0].view(torch.float8_e4m3fn)[..., :576]),
     'with kv_format "bf16", k_cache must have dtype torch.bfloat16, got torch.float8_e4m3fn'),
    ("block row size", changed(k_cache=torch.zeros(2, 64, 1, 576, dtype=U8)),
     'with kv_format "e4m3_block_scaled", k_cache rows must have 656 elements \\(its last dimension\\), got 576'),
    ("e4m3 row size", changed(E4M3, k_cache=torch.zeros(2, 64, 1, 656, dtype=torch.float8_e4m3fn)),
     'with kv_format "e4m3", k_cache rows must have 576 elements \\(its last dimension\\), got 656'),
    ("empty cache", changed(k_cache=torch.zeros(0, 64, 1, 656, dtype=U8)),
     "k_cache must have at least one page, one row per page and one key head, got \\[0, 64, 1, 656\\]"),
    ("cache last dim", changed(k_cache=torch.zeros(2, 64, 656, 2, dtype=U8)[..., 0].unsqueeze(2)),
     "k_cache must have contiguous last dimension"),
    ("expanded cache", changed(k_cache=torch.zeros(2, 64, 1, 656, dtype=U8).expand(2, 64, 3, 656),
                               latent=lambda a: a[2].expand(3, 3, LATENT), rope=lambda a: a[3].expand(3, 3, ROPE)),
     r"k_cache must not overlap itself \(an expanded tensor\)"),
    ("cache alignment", changed(k_cache=torch.zeros(2, 64, 1, 664, dtype=U8)[..., :656]),
     "k_cache must be 16-byte aligned: its data pointer, and its page, row and head strides, in bytes"),
    ("latent dtype", changed(latent=lambda a: a[2].float()),
     "latent must have dtype torch.bfloat16 or torch.float16, got torch.float32"),
    ("rope dtype", changed(rope=lambda a: a[3].half()),
     "rope must have latent's dtype torch.bfloat16, got torch.float16"),
    ("16-bit cache of another type", changed(FP16, latent=lambda a: a[2].bfloat16(), rope=lambda a: a[3].bfloat16()),
     'with kv_format "fp16", latent and rope must have dtype torch.float16 \\(the cache stores them unchanged\\), '
     "got torch.bfloat16"),
    ("slot dtype", changed(slot_mapping=torch.arange(3).float()),
     "slot_mapping must have dtype torch.int32 or torch.int64, got torch.float32"),
    ("slot dims", changed(slot_mapping=torch.arange(3).view(3, 1)),
     r"slot_mapping must have shape \(num_tokens,\), got \[3, 1\]"),
    ("latent tokens", changed(slot_mapping=torch.arange(2)),
     r"latent must have shape \(num_tokens, num_heads_k, 512\) with num_tokens 2 and k_cache's num_heads_k 1, "
     r"got \[3, 1, 512\]"),
    ("latent heads", changed(latent=lambda a: a[2].expand(3, 2, LATENT)),
     r"latent must have shape \(num_tokens, num_heads_k, 512\) with num_tokens 3 and k_cache's num_heads_k 1, "
     r"got \[3, 2, 512\]"),
    ("rope channels", changed(rope=lambda a: a[3][..., :32]),
     r"rope must have shape \(num_tokens, num_heads_k, 64\) with num_tokens 3 and k_cache's num_heads_k 1, "
     r"got \[3, 1, 32\]"),
    ("latent last dim", changed(latent=lambda a: a[2].repeat(1, 1, 2)[..., ::2]),
     "latent must have contiguous last dimension"),
    ("e4m3 without scale", changed(E4M3, kv_scale=None),
     r'kv_format "e4m3" needs kv_scale \(real value = code \* kv_scale\)'),
    ("e4m3 scale dtype", changed(E4M3, kv_scale=torch.tensor([0.5], dtype=torch.float64)),
     r"kv_scale must be a one-element float32 tensor on k_cache's device \(got torch.float64, 1 elements, on cpu\)"),
    ("e4m3 scale size", changed(E4M3, kv_scale=torch.ones(2)),
     r"kv_scale must be a one-element float32 tensor on k_cache's device \(got torch.float32, 2 elements, on cpu\)"),
    ("block with scale", changed(kv_scale=torch.ones(1)),
     'kv_format "e4m3_block_scaled" takes no kv_scale: its scales are in the rows'),
    ("16-bit with scale", changed(BF16, kv_scale=torch.ones(1)), 'kv_format "bf16" takes no kv_scale$'),
    ("power of two elsewhere", changed(E4M3, power_of_two_scales=True),
     'power_of_two_scales applies to kv_format "e4m3_block_scaled" only, not to "e4m3"'),
]


def to_fake(mode, args):
    return [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args]


@pytest.mark.parametrize("args,message", [pytest.param(a, m, id=i) for i, a, m in ERRORS])
def test_argument_errors(args, message):
    """The operator and its fake kernel refuse alike, before anything is
    written."""
    if not vandrel.emulated:
        pytest.skip("the table's tensors are CPU tensors")
    before = args[0].clone()
    with pytest.raises(RuntimeError, match=message):
        vandrel.ops.append_kv_cache(*args)
    assert torch.equal(as_bytes(args[0]), as_bytes(before))
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode() as mode:
        fake = to_fake(mode, args)
        with pytest.raises(RuntimeError, match=message):
            vandrel.ops.append_kv_cache(*fake)


def test_misaligned_data_pointer():
    """Only the operator sees the data pointer."""
    if not vandrel.emulated:
        pytest.skip("the table's tensors are CPU tensors")
    args = valid_args()
    args[0] = torch.zeros(2 * 64 * 656 + 8, dtype=torch.uint8)[8:].view(2, 64, 1, 656)
    with pytest.raises(RuntimeError, match="k_cache must be 16-byte aligned"):
        vandrel.ops.append_kv_cache(*args)
    assert not args[0].any()


def test_format_is_never_guessed_for_uint8():
    k_cache, slots, latent, rope, _, _, _ = valid_args()
    before = k_cache.clone()
    with pytest.raises(ValueError, match='a torch.uint8 k_cache needs kv_format= .*not guessed from its dtype'):
        vandrel.append_kv_cache(k_cache, slots, latent, rope)
    with pytest.raises(ValueError, match="no cache format has dtype torch.float32"):
        vandrel.append_kv_cache(k_cache.float(), slots, latent, rope)
    for bad in (0.0, math.nan, math.inf):
        with pytest.raises(ValueError, match="kv_scale must be finite and nonzero"):
            vandrel.append_kv_cache(k_cache[..., :576].view(torch.float8_e4m3fn), slots, latent, rope, kv_scale=bad)
    assert torch.equal(k_cache, before)
    assert [_formats.cache_format(torch.zeros(1, dtype=d)) for d in (torch.bfloat16, torch.float16,
                                                                     torch.float8_e4m3fn)] == [BF16, FP16, E4M3]


# ---- tracing -------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", [BF16, E4M3, BLOCK])
def test_opcheck(device, fmt):
    args = valid_args(fmt, n=4, h_kv=2)
    args[1] = torch.tensor([3, -1, 64, 200])
    args = [device.to(a) if isinstance(a, torch.Tensor) else a for a in args]
    # test_schema compares the inputs before and after with arithmetic
    # PyTorch does not implement for float8 (test_schema_marks_the_cache_written
    # covers the schema).
    utils = ("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
    if fmt != E4M3:
        utils = ("test_schema",) + utils
    torch.library.opcheck(vandrel.ops.append_kv_cache.default, args, test_utils=utils)


def test_schema_marks_the_cache_written():
    schema = vandrel.ops.append_kv_cache.default._schema
    assert [a.name for a in schema.arguments if a.alias_info and a.alias_info.is_write] == ["k_cache"]


def append_then_read(k_cache, slots, latent, rope):
    status = vandrel.append_kv_cache(k_cache, slots, latent, rope, BLOCK, power_of_two_scales=True)
    return status, k_cache[..., SCALES_AT:ROPE_AT].sum(-1, dtype=torch.int64)


@pytest.mark.parametrize("dynamic", [False, True])
def test_torch_compile(device, dynamic):
    compiled = torch.compile(append_then_read, fullgraph=True, backend="inductor", dynamic=dynamic)
    for n in (5, 9):
        latent, rope = make_tokens(n, 1, torch.bfloat16, seed=n)
        slots = device.to(torch.randperm(128)[:n])
        inputs = [device.to(latent), device.to(rope)]
        eager_cache, compiled_cache = (device.to(torch.zeros(2, 64, 1, 656, dtype=torch.uint8)) for _ in range(2))
        want = append_then_read(eager_cache, slots, *inputs)
        got = compiled(compiled_cache, slots, *inputs)
        device.synchronize()
        assert all(torch.equal(g.cpu(), w.cpu()) for g, w in zip(got, want))
        assert torch.equal(compiled_cache.cpu(), eager_cache.cpu())


# ---- the main job --------------------------------------------------------------------


def run_main_job(*args):
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "decode_step.py"), *args],
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("args", [
    ["--seqlens", "0", "70", "300", "--heads", "32", "--seq-q", "2", "--causal", "--kv-format", "e4m3"],
    ["--seqlens", "100", "200", "--heads", "16", "--dtype", "fp16", "--kv-format", "e4m3", "--topk", "64"],
    ["--seqlens", "0", "70", "300", "--heads", "32", "--seq-q", "2", "--causal", "--kv-format", "e4m3_block_scaled"],
    ["--seqlens", "100", "200", "--heads", "16", "--dtype", "fp16", "--kv-format", "e4m3_block_scaled", "--topk",
     "64"],
], ids=["e4m3 dense", "e4m3 sparse fp16", "block-scaled dense", "block-scaled sparse fp16"])
def test_main_job_fills_its_cache_through_the_writer(args):
    run = run_main_job(*args)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "cache written by append_kv_cache" in run.stdout
    assert "largest difference from the float64 reference" in run.stdout


@pytest.mark.parametrize("args,message", [
    (["--kv-format", "fp16"], "--kv-format fp16 needs --dtype fp16"),
])
def test_main_job_refuses_formats_it_cannot_run(args, message):
    run = run_main_job(*args)
    assert run.returncode == 2 and message in run.stderr, run.stderr
