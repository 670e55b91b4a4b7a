"""Sparse decoding steps: every query position attends to the tokens its
row of `indices` lists, against a float64 reference that gathers exactly
those tokens through the block table (a token listed twice counts twice).

Every cache row that no accepted slot lists is poisoned (NaN and inf in a
16-bit cache, NaN codes in an e4m3 one, NaN codes, scales and rotary part
in a block-scaled one), so a row read that should not be,
or a masked slot that leaks into the sums, shows in the results. The
tolerances are those of the dense tables (test_decode_step.py): the device
differs from the reference only by its own roundings, with max|v| taken over
the rows that are read.

Also: refused slots (positions outside the sequence, page entries outside
the table row or the cache) counted in invalid_slots and never read; the
argument checks of the operator and its fake kernel; opcheck and
torch.compile. Cases that set the emulated device's multiprocessor count or
count its launches need the emulated device; the others also run on an
sm_90 GPU.
"""

import math
import os

import pytest
import torch

import block_scaled_rows as bsr
from conftest import device_kernel
from test_decode_step import DV, LSE_ATOL, PAGE, UNIT_ROUNDOFF, set_partitions

vandrel = pytest.importorskip("vandrel")

D = 576
E4M3 = torch.float8_e4m3fn
CODE_RANGE = 96.0
KV_SCALE = 1.0 / 96.0
# The largest cases (128k-token contexts in every cache type) run with
# VANDREL_TEST_BIG=1; CI runs one of them.
BIG = os.environ.get("VANDREL_TEST_BIG") == "1"


pytestmark = pytest.mark.usefixtures("one_host_thread")


DEVICE = [None]


@pytest.fixture(autouse=True)
def current_device(device):
    DEVICE[0] = device
    yield
    DEVICE[0] = None


# ---- problems and the reference ---------------------------------------------------


def make_pages(lens, hk, g, table_gap=0, spare=3):
    """Pages of every sequence at shuffled places of one cache; unused table
    entries point at pages of other sequences."""
    b = len(lens)
    blocks = [(n + PAGE - 1) // PAGE for n in lens]
    width = max(max(blocks, default=0), 1)
    num_pages = sum(blocks) + spare
    perm = torch.randperm(num_pages, generator=g).to(torch.int32)
    table = perm[torch.randint(0, num_pages, (b, width + table_gap), generator=g)].clone()
    at = 0
    for i, n in enumerate(blocks):
        table[i, :n] = perm[at : at + n]
        at += n
    return table[:, :width], num_pages


def make_indices(lens, s, topk, pattern, g):
    """(b, s, topk) int32. Position p of a sequence of length L lists
    min(L, topk) - 13 p distinct tokens (so the positions of one sequence
    differ in their sets and counts), placed by `pattern`:
      tail        the listed slots first, -1 after them
      scattered   at random slots, -1 between them
      dups        tail, with every fifth listed slot a copy of an earlier one
      first_empty scattered, and position 0 lists nothing
    """
    b = len(lens)
    indices = torch.full((b, s, topk), -1, dtype=torch.int32)
    for i, n in enumerate(lens):
        for p in range(s):
            c = max(0, min(n, topk) - 13 * p)
            if pattern == "first_empty" and p == 0:
                c = 0
            if c == 0:
                continue
            tokens = torch.randperm(n, generator=g)[:c].to(torch.int32)
            if pattern == "dups":
                for j in range(4, c, 5):
                    tokens[j] = tokens[int(torch.randint(0, j, (1,), generator=g))]
            if pattern in ("scattered", "first_empty"):
                slots = torch.randperm(topk, generator=g)[:c]
            else:
                slots = torch.arange(c)
            indices[i, p, slots] = tokens
    return indices


def accepted_slots(indices, lens, block_table, num_pages, topk_length=None):
    """Per (b, p): the cache rows (page, row) of the accepted slots in slot
    order, and the number of refused slots. With topk_length only the first
    topk_length[b, p] slots count; a length outside 0..topk reads nothing
    and refuses all topk slots."""
    rows, refused = {}, torch.zeros(indices.shape[:2], dtype=torch.int32)
    width, topk = block_table.shape[1], indices.shape[2]
    for i, n in enumerate(lens):
        for p in range(indices.shape[1]):
            t = indices[i, p].long()
            if topk_length is not None:
                length = int(topk_length[i, p])
                if not 0 <= length <= topk:
                    rows[i, p] = (t[:0], t[:0])
                    refused[i, p] = topk
                    continue
                t = t[:length]
            listed = t != -1
            ok = listed & (t >= 0) & (t < n) & (t // PAGE < width)
            pages = torch.full_like(t, -1)
            pages[ok] = block_table[i, t[ok] // PAGE].long()
            ok &= (pages >= 0) & (pages < num_pages)
            rows[i, p] = (pages[ok], t[ok] % PAGE)
            refused[i, p] = int((listed & ~ok).sum())
    return rows, refused


def poison_unlisted(kcache, rows):
    """Every cache row that no accepted slot lists: NaN or inf (16-bit),
    NaN codes (e4m3)."""
    listed = torch.zeros(kcache.shape[:2], dtype=torch.bool)
    for pages, r in rows.values():
        listed[pages, r] = True
    if kcache.dtype == torch.uint8:
        bsr.poison(kcache, ~listed)
    elif kcache.dtype == E4M3:
        raw = kcache.view(torch.uint8)
        raw[~listed] = 0x7F
        raw[~listed & (torch.arange(kcache.shape[1]) % 2 == 1)] = 0xFF
    else:
        kcache[~listed] = float("nan")
        kcache[~listed & (torch.arange(kcache.shape[1]) % 3 == 1)] = float("inf")
        kcache[~listed & (torch.arange(kcache.shape[1]) % 3 == 2)] = float("-inf")
    return listed


def reference(q, kcache, kv_scale, rows, scale):
    """Float64 attention of every query position over its gathered rows of
    the real cache (codes times kv_scale); a position without rows gives
    zeros and lse +inf. Also the largest |value| of the rows read."""
    b, s, h, d = q.shape
    hk = kcache.shape[2]
    g = h // hk
    out = torch.zeros(b, s, h, DV, dtype=torch.float64)
    lse = torch.full((b, h, s), math.inf, dtype=torch.float64)
    vmax = 0.0
    for (i, p), (pages, r) in rows.items():
        if len(pages) == 0:
            continue
        k = kcache[pages, r].double() * kv_scale  # (n, hk, d), duplicates included
        vmax = max(vmax, k[..., :DV].abs().max().item())
        qi = q[i, p].double().view(hk, g, d)
        scores = torch.einsum("kgd,nkd->kgn", qi, k) * scale
        out[i, p] = torch.einsum("kgn,nkv->kgv", torch.softmax(scores, -1), k[..., :DV]).reshape(h, DV)
        lse[i, :, p] = torch.logsumexp(scores, -1).reshape(h)
    return out, lse, vmax


def check(out, lse, ref_out, ref_lse, vmax, dtype):
    u = UNIT_ROUNDOFF[dtype]
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    torch.testing.assert_close(out.double(), ref_out, atol=u * vmax, rtol=2 * u)
    inf = torch.isinf(ref_lse)
    assert torch.equal(torch.isinf(lse) & (lse > 0), inf), "positions without tokens have lse +inf, only they"
    torch.testing.assert_close(lse.double()[~inf], ref_lse[~inf], atol=LSE_ATOL, rtol=1e-6)


class Problem:
    """A sparse step's inputs (host tensors), its accepted rows, and the
    real (dequantised) cache in float64."""

    def __init__(self, lens, s, h, hk, topk, cache, pattern, seed, indices=None, table=None, topk_length=None):
        g = torch.Generator().manual_seed(seed)
        self.lens, self.s, self.h, self.hk, self.topk = lens, s, h, hk, topk
        self.dtype = torch.float16 if cache.endswith("fp16") else torch.bfloat16
        self.kv_format = "e4m3_block_scaled" if cache.startswith("e4m3_block_scaled") else None
        self.block_table, num_pages = make_pages(lens, hk, g) if table is None else table
        self.seqlens = torch.tensor(lens, dtype=torch.int32)
        self.q = torch.randn(len(lens), s, h, D, generator=g).to(self.dtype)
        values = torch.randn(num_pages, PAGE, hk, D, generator=g, dtype=self.dtype)
        if self.kv_format:
            self.kcache = bsr.block_scaled_rows(values, g)
            self.kv_scale = None
        elif cache.startswith("e4m3"):
            self.kcache = (values * CODE_RANGE).clamp(-448, 448).to(E4M3)
            self.kv_scale = torch.tensor([KV_SCALE], dtype=torch.float32)
        else:
            self.kcache = values
            self.kv_scale = None
        self.indices = make_indices(lens, s, topk, pattern, g) if indices is None else indices
        self.topk_length = topk_length
        self.rows, self.refused = accepted_slots(self.indices, lens, self.block_table, num_pages, topk_length)
        self.listed = poison_unlisted(self.kcache, self.rows)

    def run(self, scale=None, device=None):
        """One step on the test's device; host results and num_splits."""
        dev = device or DEVICE[0]
        q, kcache, table, seqlens, indices = (
            dev.to(t) for t in (self.q, self.kcache, self.block_table, self.seqlens, self.indices))
        kv_scale = None if self.kv_scale is None else dev.to(self.kv_scale)
        topk_length = None if self.topk_length is None else dev.to(self.topk_length)
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, self.s * self.h // self.hk, self.hk, topk=self.topk,
                                                   seqlen_q=self.s)
        out, lse, invalid = vandrel.mha_fwd_kvcache_mla(
            q, kcache, table, seqlens, DV, tsm, num_splits, softmax_scale=scale, kv_scale=kv_scale,
            indices=indices, topk_length=topk_length, return_invalid_slots=True, kv_format=self.kv_format)
        dev.synchronize()
        return out.cpu(), lse.cpu(), invalid.cpu(), num_splits.cpu()

    def check(self, out, lse, scale=None):
        scale = D**-0.5 if scale is None else scale
        if self.kv_format:
            # The tile's values with the tolerances of a 16-bit cache, then
            # the real values within the format's bound.
            tile = bsr.tile_values(self.kcache, self.dtype).nan_to_num(0.0)
            ref_out, ref_lse, vmax = reference(self.q, tile, 1.0, self.rows, scale)
            check(out, lse, ref_out, ref_lse, vmax, self.dtype)
            real = bsr.dequantised(self.kcache).nan_to_num(0.0)
            ref_out, ref_lse, vmax = reference(self.q, real, 1.0, self.rows, scale)
            delta = bsr.score_error_bound(self.q, real, scale, self.dtype)
            bsr.check_within_bound(out, lse, ref_out, ref_lse, vmax, self.dtype, delta, LSE_ATOL)
            return
        factor = 1.0 if self.kv_scale is None else float(self.kv_scale)
        ref_out, ref_lse, vmax = reference(self.q, self.kcache, factor, self.rows, scale)
        check(out, lse, ref_out, ref_lse, vmax, self.dtype)


CACHES = ["bf16", "fp16", "e4m3", "e4m3_block_scaled", "e4m3_block_scaled_fp16"]

# (lengths, query positions, query heads, key heads, topk, slot pattern).
# Lengths shorter than, equal to and far longer than topk; the emulator runs
# every thread of every block, so big head counts come with small batches.
CASES = [
    pytest.param([40, 64, 1000], 1, 16, 1, 64, "tail", id="shorter_equal_longer_topk_64"),
    pytest.param([100, 128, 3000], 2, 64, 1, 128, "scattered", id="topk_128_scattered_two_positions"),
    pytest.param([300, 70], 1, 32, 2, 128, "dups", id="duplicates_two_key_heads_16_each"),
    pytest.param([700, 90], 4, 16, 1, 128, "scattered", id="four_positions_differ"),
    pytest.param([500, 64], 1, 128, 1, 128, "tail", id="heads_128_two_tiles"),
    pytest.param([200, 65], 2, 128, 2, 64, "dups", id="two_key_heads_64_each"),
    pytest.param([8192], 1, 16, 1, 2048, "scattered", id="topk_2048_far_longer"),
    pytest.param([1000, 2048], 1, 16, 1, 2048, "tail", id="topk_2048_shorter_and_equal"),
    pytest.param([6000, 3, 1, 3, 0, 700, 64, 10], 1, 16, 1, 256, "scattered", id="skewed_batch"),
    pytest.param([0, 300], 3, 16, 1, 64, "first_empty", id="positions_without_tokens"),
]


@pytest.mark.parametrize("cache", CACHES)
@pytest.mark.parametrize("lens, s, h, hk, topk, pattern", CASES)
def test_matches_gathered_reference(lens, s, h, hk, topk, pattern, cache):
    p = Problem(lens, s, h, hk, topk, cache, pattern, seed=len(lens) * 7 + h + topk)
    before = [t.clone() for t in (p.q, p.kcache.view(torch.uint8), p.indices, p.block_table, p.seqlens)]
    out, lse, invalid, _ = p.run()
    p.check(out, lse)
    assert invalid.tolist() == p.refused.tolist() == [[0] * s] * len(lens)
    after = (p.q, p.kcache.view(torch.uint8), p.indices, p.block_table, p.seqlens)
    assert all(torch.equal(a, b) for a, b in zip(before, after)), "inputs are never written"


@pytest.mark.parametrize(
    "cache", [pytest.param("bf16"), *(pytest.param(c, marks=pytest.mark.skipif(not BIG, reason="VANDREL_TEST_BIG=1"))
                                      for c in ("fp16", "e4m3", "e4m3_fp16"))])
def test_context_of_128k_tokens(cache):
    """topk 2048 out of 131072 tokens at two positions, with splits."""
    p = Problem([131072], 2, 16, 1, 2048, cache, "scattered", seed=5)
    out, lse, invalid, num_splits = p.run()
    p.check(out, lse)
    assert invalid.tolist() == [[0, 0]]
    assert int(num_splits[1] - num_splits[0]) > 1


@pytest.mark.emudev
@pytest.mark.parametrize("parts", [1, 33, 160])
@pytest.mark.parametrize("cache", ["bf16", "e4m3_fp16"])
def test_partition_counts(parts, cache):
    """Other schedules: no split at all, and the combine capacities of 64 and
    160 splits."""
    p = Problem([3000, 1, 700, 0, 130], 2, 16, 1, 512, cache, "scattered", seed=11)
    set_partitions(parts, 16, 1)
    out, lse, _, num_splits = p.run()
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    assert (max(splits) == 1) == (parts == 1), splits
    p.check(out, lse)


@pytest.mark.parametrize("cache", CACHES)
def test_refused_slots_are_counted_and_never_read(cache):
    """Positions at or past the sequence's end, below -1, beyond the table
    row, and page entries outside the cache: each is left out like -1 and
    counted; the rows they would name hold poison."""
    g = torch.Generator().manual_seed(3)
    lens, s, topk = [200, 1000, 64], 2, 128
    table, num_pages = make_pages(lens, 1, g)
    # Sequence 1's table row holds 10 of its 16 pages, two of them outside
    # the cache.
    table = table.clone()
    table[1, 10:] = -1
    table[1, 3] = num_pages
    table[1, 7] = -5
    indices = make_indices(lens, s, topk, "scattered", g)
    wrong = {
        (0, 0): [200, 201, 2**31 - 1, -2, -(2**31)],
        (0, 1): [199, 255, 256],
        (1, 0): [3 * PAGE, 7 * PAGE + 5, 10 * PAGE, 999],
        (2, 1): [64, -7],
    }
    for (i, p), tokens in wrong.items():
        indices[i, p, 1 : 1 + len(tokens)] = torch.tensor(tokens, dtype=torch.int32)
    p = Problem(lens, s, 16, 1, topk, cache, None, seed=4, indices=indices, table=(table, num_pages))
    assert p.refused.sum() > 10
    out, lse, invalid, _ = p.run()
    assert invalid.tolist() == p.refused.tolist()
    assert invalid[0, 1] == 2 and invalid[1, 0] >= 4  # 199 is the last token: accepted
    p.check(out, lse)


def test_block_scaled_nan_scale_reaches_only_its_readers():
    """A NaN scale in a row that one query position lists and another of the
    same sequence does not: only the first one's output goes NaN."""
    p = Problem([300, 70], 2, 16, 1, 128, "e4m3_block_scaled", "scattered", seed=8)
    pages0, r0 = p.rows[(0, 0)]
    pages1, r1 = p.rows[(0, 1)]
    other = set(zip(pages1.tolist(), r1.tolist()))
    page, row = next((a, b) for a, b in zip(pages0.tolist(), r0.tolist()) if (a, b) not in other)
    bsr.set_scale(p.kcache, (page, row, 0), 1, float("nan"))
    out, lse, _, _ = p.run()
    assert torch.isnan(out[0, 0]).all()
    tile = bsr.tile_values(p.kcache, p.dtype).nan_to_num(0.0)
    ref_out, ref_lse, vmax = reference(p.q, tile, 1.0, p.rows, D**-0.5)
    out, ref_out = out.clone(), ref_out.clone()
    out[0, 0], ref_out[0, 0] = 0, 0
    lse, ref_lse = lse.clone(), ref_lse.clone()
    lse[0, :, 0], ref_lse[0, :, 0] = 0, 0
    check(out, lse, ref_out, ref_lse, vmax, p.dtype)


def test_refused_slots_are_counted_in_every_chunk_of_slots():
    """topk 768: the plan kernel counts a position's slots 256 at a time,
    and every chunk's refusals add up: position 0 has its refused slots in
    the first chunk only, position 1 in each of the three."""
    g = torch.Generator().manual_seed(6)
    lens, s, topk = [2000], 2, 768
    table, num_pages = make_pages(lens, 1, g)
    indices = make_indices(lens, s, topk, "scattered", g)
    past_end = [2000, 2001, 4096, -3]
    for slot, token in zip([0, 17, 130, 255], past_end):
        indices[0, 0, slot] = token
    for slot, token in zip([3, 300, 511, 700], past_end):
        indices[0, 1, slot] = token
    p = Problem(lens, s, 16, 1, topk, "bf16", None, seed=9, indices=indices, table=(table, num_pages))
    assert p.refused.tolist() == [[4, 4]]
    out, lse, invalid, _ = p.run()
    assert invalid.tolist() == [[4, 4]]
    p.check(out, lse)



def poison_past(indices, lens, topk_length, g):
    """Fill every slot at and past a position's length (all its slots for a
    length outside 0..topk) with tokens that would change the result or be
    refused: valid tokens of the sequence (their rows are then poisoned
    unless listed within a length), tokens past its end, and -2."""
    indices = indices.clone()
    topk = indices.shape[2]
    for i, n in enumerate(lens):
        for p in range(indices.shape[1]):
            length = int(topk_length[i, p])
            start = length if 0 <= length <= topk else 0
            tail = torch.arange(start, topk)
            tokens = torch.randint(0, max(n, 1), (len(tail),), generator=g, dtype=torch.int32)
            tokens[1::3] = n + 7
            tokens[2::3] = -2
            indices[i, p, tail] = tokens
    return indices


# Top-k lengths of three positions per sequence, topk 512: none, partial
# (not a multiple of 64, and past the first 256-slot chunk), full.
TOPK_LENGTHS = [
    pytest.param([[0, 100, 512], [37, 300, 512], [0, 511, 1]], id="zero_partial_full"),
    # Outside 0..topk: nothing read, every slot refused.
    pytest.param([[-1, 513, 64], [2**31 - 1, -(2**31), 256], [512, 0, -7]], id="out_of_range"),
]


@pytest.mark.parametrize("cache", CACHES)
@pytest.mark.parametrize("lengths", TOPK_LENGTHS)
def test_topk_length_reads_only_the_first_slots(lengths, cache):
    """Within a length: -1 slots and refused slots as without lengths. Past
    it: tokens that would count or change the result, never read."""
    g = torch.Generator().manual_seed(21)
    lens, s, topk = [700, 3000, 40], 3, 512
    table, num_pages = make_pages(lens, 1, g)
    indices = make_indices(lens, s, topk, "scattered", g)
    # Refused slots inside the lengths of sequence 1.
    indices[1, 0, 3:6] = torch.tensor([3000, -5, 2**31 - 1], dtype=torch.int32)
    indices[1, 1, 250:253] = torch.tensor([-3, 3001, 5000], dtype=torch.int32)
    topk_length = torch.tensor(lengths, dtype=torch.int32)
    indices = poison_past(indices, lens, topk_length, g)
    p = Problem(lens, s, 16, 1, topk, cache, None, seed=22, indices=indices, table=(table, num_pages),
                topk_length=topk_length)
    out, lse, invalid, _ = p.run()
    assert invalid.tolist() == p.refused.tolist()
    p.check(out, lse)


def test_topk_length_equal_to_none_when_full():
    """topk_length = topk everywhere gives the call without it, bit for bit."""
    p = Problem([300, 90], 2, 16, 1, 128, "bf16", "scattered", seed=23)
    plain = p.run()
    p.topk_length = torch.full((2, 2), 128, dtype=torch.int32)
    full = p.run()
    assert all(torch.equal(a, b) for a, b in zip(plain, full))


def test_plain_call_returns_out_and_lse():
    p = Problem([300, 5], 2, 16, 1, 64, "bf16", "tail", seed=8)
    dev = DEVICE[0]
    q, kcache, table, seqlens, indices = (dev.to(t) for t in (p.q, p.kcache, p.block_table, p.seqlens, p.indices))
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1, topk=64, seqlen_q=2)
    results = vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm, num_splits, indices=indices)
    dev.synchronize()
    assert len(results) == 2
    p.check(results[0].cpu(), results[1].cpu())


@pytest.mark.parametrize("scale", [0.0, -(D**-0.5)], ids=["zero", "negative"])
def test_scales_of_zero_and_below(scale):
    p = Problem([300, 70], 2, 16, 1, 128, "e4m3", "dups", seed=9)
    out, lse, _, _ = p.run(scale=scale)
    p.check(out, lse, scale=scale)


# ---- argument checks -------------------------------------------------------------

B, S, H, HK, BLOCKS, TOPK = 2, 2, 16, 1, 4, 64


def valid_args(cache=torch.bfloat16):
    seqlens = torch.tensor([10, 70], dtype=torch.int32)
    tsm, num_splits = vandrel.ops.get_mla_metadata_sparse(seqlens, S, S * H, HK, TOPK)
    return dict(
        q=torch.randn(B, S, H, D).to(torch.bfloat16),
        kcache=torch.randn(BLOCKS, PAGE, HK, D).to(cache),
        head_size_v=DV,
        seqlens_k=seqlens,
        block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32),
        indices=torch.arange(TOPK, dtype=torch.int32).repeat(B, S, 1) % 10,
        softmax_scale=D**-0.5,
        tile_scheduler_metadata=tsm,
        num_splits=num_splits,
        kv_scale=torch.ones(1) if cache == E4M3 else None,
    )


def with_(cache=torch.bfloat16, **changes):
    def mutate():
        args = valid_args(cache)
        for name, value in changes.items():
            args[name] = value(args) if callable(value) else value
        return args

    return mutate


SCALE = "kv_scale must be a one-element float32 tensor on the same device as q"
TOPK_MESSAGE = "indices must list a positive multiple of 64 tokens per query position (topk, at most 2147483584), got "
ERRORS = [
    ("indices_int64", with_(indices=lambda a: a["indices"].long()), "indices must have dtype torch.int32"),
    ("indices_off_device", with_(indices=lambda a: torch.empty_like(a["indices"], device="meta")),
     "indices must be on CUDA"),
    ("indices_two_dimensional", with_(indices=lambda a: a["indices"][0]),
     "indices must have shape (batch_size, seqlen_q, topk)"),
    ("indices_one_position", with_(indices=lambda a: a["indices"][:, :1]),
     "indices must have shape (batch_size, seqlen_q, topk)"),
    ("topk_100", with_(indices=torch.zeros(B, S, 100, dtype=torch.int32)), TOPK_MESSAGE + "100"),
    ("topk_0", with_(indices=torch.zeros(B, S, 0, dtype=torch.int32)), TOPK_MESSAGE + "0"),
    ("indices_strided", with_(indices=lambda a: a["indices"].repeat(1, 1, 2)[..., ::2]),
     "indices must have contiguous last dimension"),
    ("e4m3_without_scale", with_(E4M3, kv_scale=None),
     "an e4m3 kcache needs kv_scale (real value = stored value * kv_scale)"),
    ("scale_with_bf16", with_(kv_scale=torch.ones(1)), "kv_scale applies to a torch.float8_e4m3fn kcache only"),
    ("scale_float64", with_(E4M3, kv_scale=torch.ones(1, dtype=torch.float64)), SCALE),
    ("scale_two_elements", with_(E4M3, kv_scale=torch.ones(2)), SCALE),
    ("float32_query", with_(q=lambda a: a["q"].float()), "q must be bfloat16 or float16"),
    ("e4m3_query", with_(E4M3, q=lambda a: a["q"].to(E4M3)),
     "an e4m3 query is not supported: q must be bfloat16 or float16 (only the cache may be e4m3)"),
    ("fp16_cache_bf16_query", with_(kcache=lambda a: a["kcache"].half()),
     "kcache must have q's dtype or torch.float8_e4m3fn"),
    ("q_last_dimension_strided", with_(q=lambda a: a["q"].repeat(1, 1, 1, 2)[..., ::2]),
     "Input tensor must have contiguous last dimension"),
    ("q_three_dimensional", with_(q=lambda a: a["q"][0]),
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    # seqlens_k and block_table stay per sequence, the schedule is per item.
    ("seqlens_per_position", with_(seqlens_k=torch.zeros(B * S, dtype=torch.int32)),
     "seqlens_k must have shape (batch_size)"),
    ("block_table_per_position", with_(block_table=torch.zeros(B * S, 2, dtype=torch.int32)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("dense_schedule", with_(num_splits=torch.zeros(B + 1, dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
    ("head_size_v", with_(head_size_v=256), "head_size_v must be 512, got 256"),
    ("page_48", with_(kcache=torch.zeros(BLOCKS, 48, HK, D).to(torch.bfloat16)),
     "kcache must have pages of a power of two from 1 to 256 tokens"),
    ("seqlens_int64", with_(seqlens_k=lambda a: a["seqlens_k"].long()), "seqlens_k must have dtype int32"),
    ("topk_length_int64", with_(topk_length=torch.zeros(B, S, dtype=torch.int64)),
     "topk_length must have dtype torch.int32"),
    ("topk_length_off_device", with_(topk_length=torch.zeros(B, S, dtype=torch.int32, device="meta")),
     "topk_length must be on CUDA"),
    ("topk_length_per_sequence", with_(topk_length=torch.zeros(B, dtype=torch.int32)),
     "topk_length must have shape (batch_size, seqlen_q)"),
    ("topk_length_one_position", with_(topk_length=torch.zeros(B, 1, dtype=torch.int32)),
     "topk_length must have shape (batch_size, seqlen_q)"),
    ("topk_length_per_slot", with_(topk_length=torch.zeros(B, S, TOPK, dtype=torch.int32)),
     "topk_length must have shape (batch_size, seqlen_q)"),
    ("topk_length_strided", with_(topk_length=torch.zeros(B, 2 * S, dtype=torch.int32)[:, ::2]),
     "topk_length must have contiguous last dimension"),
]


def fake_call(args):
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode(allow_non_fake_inputs=False) as mode:
        values = [mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for v in args.values()]
        return vandrel.ops.mha_fwd_kvcache_mla_sparse(*values)


@pytest.mark.emudev
@pytest.mark.parametrize("mutate, message", [pytest.param(m, msg, id=name) for name, m, msg in ERRORS])
def test_failure(mutate, message):
    args = mutate()
    launches = vandrel.emu.vandrel_emu_launch_count()
    values = list(args.values())
    with pytest.raises(RuntimeError) as err:
        if any(isinstance(v, torch.Tensor) and v.is_meta for v in values):
            device_kernel(vandrel.ops.mha_fwd_kvcache_mla_sparse, *values)
        else:
            vandrel.ops.mha_fwd_kvcache_mla_sparse(*values)
    assert str(err.value).startswith(message), str(err.value)
    assert vandrel.emu.vandrel_emu_launch_count() == launches, "nothing is launched after a failed check"
    # The fake kernel refuses the same, with the same words.
    with pytest.raises(RuntimeError) as fake_err:
        fake_call(args)
    assert str(fake_err.value).startswith(message), str(fake_err.value)


def block_scaled_args(**changes):
    args = valid_args()
    del args["kv_scale"]
    args["kcache"] = torch.zeros(BLOCKS, PAGE, HK, 656, dtype=torch.uint8)
    for name, value in changes.items():
        args[name] = value(args) if callable(value) else value
    return args


BLOCK_SCALED_ERRORS = [
    ("e4m3_cache", dict(kcache=torch.zeros(BLOCKS, PAGE, HK, D).to(E4M3)),
     "a block-scaled e4m3 kcache must have dtype torch.uint8 (rows of 656 bytes)"),
    ("rows_of_576", dict(kcache=torch.zeros(BLOCKS, PAGE, HK, D, dtype=torch.uint8)),
     "a block-scaled e4m3 kcache must have rows of 656 bytes (shape (num_blocks, 64, num_heads_k, 656)), "
     "got last dimension 576"),
    ("float32_query", dict(q=lambda a: a["q"].float()), "with a block-scaled e4m3 cache, q must be bfloat16 or float16"),
    ("topk_63", dict(indices=lambda a: a["indices"][..., :63]), TOPK_MESSAGE + "63"),
]


@pytest.mark.emudev
@pytest.mark.parametrize("changes, message", [pytest.param(c, m, id=n) for n, c, m in BLOCK_SCALED_ERRORS])
def test_block_scaled_failure(changes, message):
    """The block-scaled operator and its fake kernel: the format's own
    refusals, and the sparse operator's checks."""
    from torch._subclasses.fake_tensor import FakeTensorMode

    values = list(block_scaled_args(**changes).values())
    launches = vandrel.emu.vandrel_emu_launch_count()
    op = vandrel.ops.mha_fwd_kvcache_mla_sparse_block_scaled
    with pytest.raises(RuntimeError) as err:
        op(*values)
    assert str(err.value).startswith(message), str(err.value)
    assert vandrel.emu.vandrel_emu_launch_count() == launches, "nothing is launched after a failed check"
    with FakeTensorMode(allow_non_fake_inputs=False) as mode:
        fake = [mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for v in values]
        with pytest.raises(RuntimeError) as fake_err:
            op(*fake)
    assert str(fake_err.value).startswith(message), str(fake_err.value)


def test_wrapper_refusals():
    a = valid_args()
    common = (a["block_table"], a["seqlens_k"], DV, a["tile_scheduler_metadata"], a["num_splits"])
    with pytest.raises(ValueError, match="causal does not apply with indices"):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common, causal=True, indices=a["indices"])
    with pytest.raises(ValueError, match="return_invalid_slots applies to sparse decoding only"):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common, return_invalid_slots=True)
    with pytest.raises(ValueError, match="topk_length applies to sparse decoding only"):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"], *common, topk_length=torch.zeros(B, S, dtype=torch.int32))
    with pytest.raises(ValueError, match="an e4m3 k_cache needs kv_scale"):
        vandrel.mha_fwd_kvcache_mla(a["q"], a["kcache"].to(E4M3), *common, indices=a["indices"])
    rows = torch.zeros(BLOCKS, PAGE, HK, 656, dtype=torch.uint8)
    with pytest.raises(ValueError, match="a torch.uint8 k_cache needs kv_format="):
        vandrel.mha_fwd_kvcache_mla(a["q"], rows, *common, indices=a["indices"])
    with pytest.raises(ValueError, match="kv_scale does not apply to kv_format"):
        vandrel.mha_fwd_kvcache_mla(a["q"], rows, *common, indices=a["indices"], kv_format="e4m3_block_scaled",
                                    kv_scale=1.0)
    with pytest.raises(ValueError, match="causal does not apply with indices"):
        vandrel.mha_fwd_kvcache_mla(a["q"], rows, *common, causal=True, indices=a["indices"],
                                    kv_format="e4m3_block_scaled")


# ---- tracing -------------------------------------------------------------------


def test_schema_writes_nothing():
    schema = vandrel.ops.mha_fwd_kvcache_mla_sparse.default._schema
    assert str(schema).endswith(
        "mha_fwd_kvcache_mla_sparse(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, Tensor block_table, "
        "Tensor indices, float softmax_scale, Tensor tile_scheduler_metadata, Tensor num_splits, Tensor? kv_scale, "
        "Tensor? topk_length=None, Tensor? attn_sink=None, Tensor? cu_seqlens_q=None) -> Tensor[]")
    assert all(a.alias_info is None for a in schema.arguments)


def small_case(cache):
    p = Problem([70, 3], 2, 16, 1, 64, cache, "scattered", seed=12)
    dev = DEVICE[0]
    q, kcache, table, seqlens, indices = (dev.to(t) for t in (p.q, p.kcache, p.block_table, p.seqlens, p.indices))
    kv_scale = None if p.kv_scale is None else dev.to(p.kv_scale)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1, topk=64, seqlen_q=2)
    return q, kcache, table, seqlens, indices, tsm, num_splits, kv_scale


def some_lengths(b, s, topk, seed):
    """(b, s) top-k lengths on the test's device: 0 .. topk, and one out of range."""
    g = torch.Generator().manual_seed(seed)
    lengths = torch.randint(0, topk + 1, (b, s), generator=g, dtype=torch.int32)
    lengths[0, 0] = topk + 1
    return DEVICE[0].to(lengths)


@pytest.mark.parametrize("cache, lengths", [("bf16", False), ("e4m3", False), ("bf16", True)],
                         ids=["bf16", "e4m3", "bf16_topk_length"])
def test_opcheck(cache, lengths):
    q, kcache, table, seqlens, indices, tsm, num_splits, kv_scale = small_case(cache)
    extra = (some_lengths(2, 2, 64, seed=13),) if lengths else ()
    # With an e4m3 cache test_schema is left out: its check that no input was
    # written compares the inputs with arithmetic PyTorch does not implement
    # for float8 on the CPU (test_schema_writes_nothing covers the schema).
    utils = ("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
    if cache == "bf16":
        utils = ("test_schema",) + utils
    torch.library.opcheck(
        vandrel.ops.mha_fwd_kvcache_mla_sparse.default,
        (q, kcache, DV, seqlens, table, indices, D**-0.5, tsm, num_splits, kv_scale, *extra),
        test_utils=utils,
    )


def test_block_scaled_opcheck():
    schema = vandrel.ops.mha_fwd_kvcache_mla_sparse_block_scaled.default._schema
    assert all(a.alias_info is None for a in schema.arguments)
    q, kcache, table, seqlens, indices, tsm, num_splits, _ = small_case("e4m3_block_scaled")
    torch.library.opcheck(vandrel.ops.mha_fwd_kvcache_mla_sparse_block_scaled.default,
                          (q, kcache, DV, seqlens, table, indices, D**-0.5, tsm, num_splits,
                           some_lengths(2, 2, 64, seed=14)))


def sparse_step(q, kcache, table, seqlens, indices, topk_length=None):
    hk = kcache.shape[2]
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // hk, hk, topk=indices.shape[-1],
                                               seqlen_q=q.shape[1])
    return vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm, num_splits, indices=indices,
                                       topk_length=topk_length, return_invalid_slots=True)


def assert_same(got, want):
    DEVICE[0].synchronize()
    for g, w in zip(got, want, strict=True):
        assert (g.shape, g.stride(), g.dtype) == (w.shape, w.stride(), w.dtype)
        assert torch.equal(g, w)


@pytest.fixture
def few_multiprocessors(device):
    """A small attention grid on the emulated device; fresh compile caches."""
    if device.emulated:
        vandrel.emu.emudev_set_device_properties(0, 9, 0, 4)
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


def compile_inputs(lens, s, seed):
    p = Problem(lens, s, 16, 1, 64, "bf16", "scattered", seed=seed)
    return tuple(DEVICE[0].to(t) for t in (p.q, p.kcache, p.block_table, p.seqlens, p.indices))


def test_inductor_fullgraph_static(few_multiprocessors):
    args = compile_inputs([70, 200, 1], 2, seed=1)
    compiled = torch.compile(sparse_step, fullgraph=True, backend="inductor")
    assert_same(compiled(*args), sparse_step(*args))


def test_inductor_fullgraph_dynamic_batch(few_multiprocessors):
    compiled = torch.compile(sparse_step, fullgraph=True, backend="inductor", dynamic=True)
    first = compile_inputs([70, 200, 9], 2, seed=2)
    assert_same(compiled(*first), sparse_step(*first))
    second = compile_inputs([130, 5, 64, 1, 300], 2, seed=3)
    with torch._dynamo.config.patch(error_on_recompile=True):
        assert_same(compiled(*second), sparse_step(*second))


def test_inductor_fullgraph_dynamic_batch_with_topk_length(few_multiprocessors):
    compiled = torch.compile(sparse_step, fullgraph=True, backend="inductor", dynamic=True)
    first = compile_inputs([70, 200, 9], 2, seed=4)
    first += (some_lengths(3, 2, 64, seed=5),)
    assert_same(compiled(*first), sparse_step(*first))
    second = compile_inputs([130, 5, 64, 1, 300], 2, seed=6)
    second += (some_lengths(5, 2, 64, seed=7),)
    with torch._dynamo.config.patch(error_on_recompile=True):
        assert_same(compiled(*second), sparse_step(*second))
