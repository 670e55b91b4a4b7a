"""Decoding steps over caches of every page size, dense and sparse and per
cache format, against the float64 references of the decode tables
(test_decode_sparse.py).

The schedule counts 64-token key blocks whatever the page size: a block
spans several pages (pages of 1 to 32 tokens) or is a part of one (128 and
256). Every sequence's pages sit at shuffled places of one cache. Every row
no query position may read is poisoned (NaN and inf in a 16-bit cache, NaN
codes in an e4m3 one, NaN codes, scales and rotary part in a block-scaled
one): the pages nobody owns, the rows past a sequence's end in its last
page, and (sparse) every row no accepted slot lists. The block table is a
narrower view of a wider one whose extra entries, and the entries past a
sequence's pages, name poisoned pages: a table entry read past what the
sequence owns shows in the results. Pages of 64 run in the same table as
the reference point of the others.
"""

import re

import pytest
import torch

import block_scaled_rows as bsr
import test_decode_sparse as sparse
from test_decode_step import DV, PAGE

vandrel = pytest.importorskip("vandrel")

D = 576
E4M3 = torch.float8_e4m3fn
PAGES = [1, 16, 32, 64, 128, 256]
CACHES = ["bf16", "fp16", "e4m3", "e4m3_block_scaled"]


pytestmark = pytest.mark.usefixtures("one_host_thread")


DEVICE = [None]


@pytest.fixture(autouse=True)
def current_device(device):
    DEVICE[0] = device
    yield
    DEVICE[0] = None


def query_dtype(cache):
    return torch.float16 if cache == "fp16" else torch.bfloat16


def make_cache(lens, page, cache, g, spare=3):
    """Shuffled pages of every sequence and `spare` pages nobody owns; the
    block table, exactly as wide as the longest sequence's pages, a view of
    a wider one; entries past a sequence's pages name spare pages. Returns
    the table, the cache and, for e4m3, its scale."""
    blocks = [(n + page - 1) // page for n in lens]
    width = max(max(blocks), 1)
    num_pages = sum(blocks) + spare
    perm = torch.randperm(num_pages, generator=g).to(torch.int32)
    wide = perm[sum(blocks) + torch.randint(0, spare, (len(lens), width + 2), generator=g)].clone()
    at = 0
    for i, k in enumerate(blocks):
        wide[i, :k] = perm[at : at + k]
        at += k
    values = torch.randn(num_pages, page, 1, D, generator=g, dtype=query_dtype(cache))
    kv_scale = None
    if cache == "e4m3_block_scaled":
        kcache = bsr.block_scaled_rows(values, g)
    elif cache == "e4m3":
        kcache = (values * sparse.CODE_RANGE).clamp(-448, 448).to(E4M3)
        kv_scale = torch.tensor([sparse.KV_SCALE], dtype=torch.float32)
    else:
        kcache = values
    return wide[:, :width], kcache, kv_scale


def repaged(kcache, table, lens, page, g, spare=3):
    """The same sequences in pages of `page` tokens, at shuffled places of a
    new cache: token t of sequence b holds, byte for byte, what row t % 64
    of page table[b, t // 64] of kcache (pages of PAGE = 64 tokens) holds. The rows
    past a sequence's end, the `spare` pages nobody owns and the table
    entries past a sequence's pages are copies of random rows of kcache and
    random pages: a row read that should not be shows in the results.
    Returns the cache and the block table."""
    old = kcache.view(torch.uint8)  # every format alike
    old_rows = old.reshape(-1, *old.shape[2:])
    blocks = [(n + page - 1) // page for n in lens]
    width = max(max(blocks, default=0), 1)
    num_pages = sum(blocks) + spare
    rows = old_rows[torch.randint(0, old_rows.shape[0], (num_pages * page,), generator=g)]
    perm = torch.randperm(num_pages, generator=g).to(torch.int32)
    new_table = perm[torch.randint(0, num_pages, (len(lens), width), generator=g)]
    at = 0
    for b, (n, k) in enumerate(zip(lens, blocks, strict=True)):
        new_table[b, :k] = perm[at : at + k]
        at += k
        t = torch.arange(n)
        rows[new_table[b, t // page].long() * page + t % page] = old_rows[table[b, t // PAGE].long() * PAGE + t % PAGE]
    return rows.view(num_pages, page, *old.shape[2:]).view(kcache.dtype), new_table


def dense_rows(lens, s, table, page, causal):
    """Per (b, p): the (page, row) of the keys position p sees."""
    rows = {}
    for i, n in enumerate(lens):
        for p in range(s):
            seen = max(0, n - s + p + 1) if causal and s > 1 else n
            t = torch.arange(seen)
            rows[i, p] = (table[i, t // page].long(), t % page)
    return rows


def sparse_rows(indices, lens, table, num_pages, page):
    """Per (b, p): the (page, row) of the accepted slots in slot order, and
    the refused count (positions outside the sequence, page entries outside
    the row or the cache)."""
    rows, refused = {}, torch.zeros(indices.shape[:2], dtype=torch.int32)
    width = table.shape[1]
    for i, n in enumerate(lens):
        for p in range(indices.shape[1]):
            t = indices[i, p].long()
            listed = t != -1
            ok = listed & (t >= 0) & (t < n) & (t // page < width)
            pages = torch.full_like(t, -1)
            pages[ok] = table[i, t[ok] // page].long()
            ok &= (pages >= 0) & (pages < num_pages)
            rows[i, p] = (pages[ok], t[ok] % page)
            refused[i, p] = int((listed & ~ok).sum())
    return rows, refused


def run(q, kcache, table, seqlens, kv_scale, cache, causal=False, indices=None):
    dev = DEVICE[0]
    q, kcache, table, seqlens = (dev.to(t) for t in (q, kcache, table, seqlens))
    kv_scale = None if kv_scale is None else dev.to(kv_scale)
    kv_format = cache if cache == "e4m3_block_scaled" else None
    h, s = q.shape[2], q.shape[1]
    if indices is None:
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, s * h, 1)
        out, lse = vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm, num_splits, causal=causal,
                                               kv_scale=kv_scale, kv_format=kv_format)
        invalid = None
    else:
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, s * h, 1, topk=indices.shape[2], seqlen_q=s)
        out, lse, invalid = vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm, num_splits,
                                                        kv_scale=kv_scale, kv_format=kv_format,
                                                        indices=dev.to(indices), return_invalid_slots=True)
        invalid = invalid.cpu()
    dev.synchronize()
    return out.cpu(), lse.cpu(), invalid


def check(out, lse, q, kcache, kv_scale, rows, cache):
    """The results against the float64 reference over `rows`, with the
    tolerances of the decode tables of the cache's format."""
    scale = D**-0.5
    dtype = query_dtype(cache)
    if cache == "e4m3_block_scaled":
        tile = bsr.tile_values(kcache, dtype).nan_to_num(0.0)
        ref_out, ref_lse, vmax = sparse.reference(q, tile, 1.0, rows, scale)
        sparse.check(out, lse, ref_out, ref_lse, vmax, dtype)
        real = bsr.dequantised(kcache).nan_to_num(0.0)
        ref_out, ref_lse, vmax = sparse.reference(q, real, 1.0, rows, scale)
        delta = bsr.score_error_bound(q, real, scale, dtype)
        bsr.check_within_bound(out, lse, ref_out, ref_lse, vmax, dtype, delta, sparse.LSE_ATOL)
        return
    factor = 1.0 if kv_scale is None else float(kv_scale)
    ref_out, ref_lse, vmax = sparse.reference(q, kcache, factor, rows, scale)
    sparse.check(out, lse, ref_out, ref_lse, vmax, dtype)


# (lengths, query positions, query heads, causal): lengths inside a page,
# across pages and blocks, empty, and a longest sequence of 512 tokens that
# ends exactly at its table row's end (its last block full) or one of 777
# (its last block partial, its last page too for pages over 16 tokens).
DENSE_CASES = [
    pytest.param([0, 1, 200, 512], 1, 16, False, id="row_ends_at_table_end"),
    pytest.param([5, 130, 777], 2, 32, True, id="two_positions_causal"),
]


@pytest.mark.parametrize("cache", CACHES)
@pytest.mark.parametrize("page", PAGES)
@pytest.mark.parametrize("lens, s, h, causal", DENSE_CASES)
def test_dense_matches_reference(lens, s, h, causal, page, cache):
    g = torch.Generator().manual_seed(page + len(lens))
    table, kcache, kv_scale = make_cache(lens, page, cache, g)
    rows = dense_rows(lens, s, table, page, causal)
    sparse.poison_unlisted(kcache, rows)
    q = torch.randn(len(lens), s, h, D, generator=g).to(query_dtype(cache))
    seqlens = torch.tensor(lens, dtype=torch.int32)
    before = kcache.clone(), table.clone()
    out, lse, _ = run(q, kcache, table, seqlens, kv_scale, cache, causal=causal)
    check(out, lse, q, kcache, kv_scale, rows, cache)
    assert torch.equal(before[0].view(torch.uint8), kcache.view(torch.uint8)) and torch.equal(before[1], table)


@pytest.mark.parametrize("cache", CACHES)
@pytest.mark.parametrize("page", PAGES)
def test_sparse_matches_reference_and_refuses(page, cache):
    """Two positions per sequence, scattered slots; sequence 1's table row
    has an entry outside the cache and entries of -1, and a few slots name
    positions past a sequence's end or past its table row: all refused,
    counted, never read."""
    g = torch.Generator().manual_seed(100 + page)
    lens, s, topk = [300, 1000, 40], 2, 128
    table, kcache, kv_scale = make_cache(lens, page, cache, g)
    num_pages = kcache.shape[0]
    # Sequence 1's row ends with its first 600 tokens' pages.
    cut = (600 + page - 1) // page
    table = table[:, :cut]
    table[1, (400 + page - 1) // page :] = -1
    table[1, 0] = num_pages
    indices = sparse.make_indices(lens, s, topk, "scattered", g)
    wrong = {(0, 0): [299, 2**31 - 1, -2], (1, 0): [0, 399, 400, 599, 600, 999], (2, 1): [40, -7]}
    for (i, p), tokens in wrong.items():
        indices[i, p, 1 : 1 + len(tokens)] = torch.tensor(tokens, dtype=torch.int32)
    rows, refused = sparse_rows(indices, lens, table, num_pages, page)
    sparse.poison_unlisted(kcache, rows)
    q = torch.randn(len(lens), s, 16, D, generator=g).to(query_dtype(cache))
    out, lse, invalid = run(q, kcache, table, torch.tensor(lens, dtype=torch.int32), kv_scale, cache,
                            indices=indices)
    assert invalid.tolist() == refused.tolist() and refused.sum() >= 8
    check(out, lse, q, kcache, kv_scale, rows, cache)


@pytest.mark.parametrize("page", [0, 3, 48, 512])
@pytest.mark.parametrize("sparse_call", [False, True], ids=["dense", "sparse"])
def test_page_sizes_that_are_not_a_power_of_two_up_to_256_are_refused(page, sparse_call):
    dev = DEVICE[0]
    q = dev.to(torch.randn(1, 1, 16, D).to(torch.bfloat16))
    kcache = dev.to(torch.zeros(2, page, 1, D, dtype=torch.bfloat16))
    table = dev.to(torch.zeros(1, 1, dtype=torch.int32))
    seqlens = dev.to(torch.tensor([1], dtype=torch.int32))
    extra = {}
    if sparse_call:
        extra = dict(indices=dev.to(torch.zeros(1, 1, 64, dtype=torch.int32)))
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, 16, 1, topk=64, seqlen_q=1)
    else:
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, 16, 1)
    message = f"kcache must have pages of a power of two from 1 to 256 tokens (size 1), got {page}"
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm, num_splits, **extra)


# ---- block-table entries the pre-walk checks refuse -----------------------------

ASSERTION = r"Assertion failed \([^:\n]*vandrel/flash_fwd_mla_kernel\.h:\d+\): "
BEYOND_ROW = r'misfit != kSequenceBeyondItsTableRow && "seqlens_k: a sequence needs more pages than its row of ' \
             r'block_table holds"\n'
OUTSIDE_CACHE = r'misfit != kPageOutsideTheCache && "block_table: a page id the keys are read from lies outside ' \
                r'kcache \(0 \.\. num_blocks - 1\)"\n'


@pytest.mark.parametrize(
    "page, lens, width, bad, detail, message",
    [
        # 200 keys of 16-token pages need 13 entries; the row holds 12.
        pytest.param(16, [200], 12, None, "sequence 0: 200 keys need 13 pages, its block_table row holds 12",
                     BEYOND_ROW, id="pages_of_16_beyond_the_row"),
        # Entry 9 (tokens 144..159, key block 2) of sequence 1 names page 99.
        pytest.param(16, [100, 150], 10, (1, 9, 99), "sequence 1: key block 2 is on page 99, outside the cache's "
                     "17 pages", OUTSIDE_CACHE, id="pages_of_16_page_99"),
        # The last entry of a sequence that ends its table row.
        pytest.param(1, [70], 70, (0, 69, -1), "sequence 0: key block 1 is on page -1, outside the cache's 70 "
                     "pages", OUTSIDE_CACHE, id="pages_of_1_last_entry"),
        pytest.param(256, [300], 2, (0, 1, 2), "sequence 0: key block 4 is on page 2, outside the cache's 2 pages",
                     OUTSIDE_CACHE, id="pages_of_256_page_2"),
    ],
)
def test_refused_entries_end_in_the_assertion(page, lens, width, bad, detail, message, emu, capfd):
    """Each entry a piece reads is checked before the walk, the entries past
    a sequence's pages are not (they hold -1)."""
    import test_stale_schedule as stale

    g = torch.Generator().manual_seed(7)
    need = sum((n + page - 1) // page for n in lens)
    table = torch.full((len(lens), width), -1, dtype=torch.int32)
    at = 0
    for i, n in enumerate(lens):
        k = min((n + page - 1) // page, width)
        table[i, :k] = torch.arange(at, at + k, dtype=torch.int32)
        at += k
    if bad is not None:
        table[bad[0], bad[1]] = bad[2]
    kcache = torch.randn(need, page, 1, D, generator=g).to(torch.bfloat16)
    q = torch.randn(len(lens), 1, 16, D, generator=g).to(torch.bfloat16)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 16, 1)
    assert stale.device_status(lambda: vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm,
                                                                   num_splits)) == stale.LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(re.escape(detail) + r"\n" + ASSERTION + message, printed), printed


@pytest.mark.parametrize("page", [1, 256])
def test_sparse_opcheck(page):
    """The sparse operator's fake kernel and schema over other page sizes."""
    g = torch.Generator().manual_seed(9)
    lens = [70, 3]
    table, kcache, _ = make_cache(lens, page, "bf16", g)
    dev = DEVICE[0]
    indices = sparse.make_indices(lens, 2, 64, "scattered", g)
    q, kcache, table, seqlens, indices = (dev.to(t) for t in (
        torch.randn(2, 2, 16, D, generator=g).to(torch.bfloat16), kcache, table,
        torch.tensor(lens, dtype=torch.int32), indices))
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1, topk=64, seqlen_q=2)
    torch.library.opcheck(vandrel.ops.mha_fwd_kvcache_mla_sparse.default,
                          (q, kcache, DV, seqlens, table, indices, D**-0.5, tsm, num_splits, None))
