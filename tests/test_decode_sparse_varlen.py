"""Sparse decoding of a packed batch: a query length per sequence.

q is (total_q, h_q, 576) with cu_seqlens_q (batch + 1), indices (total_q,
topk) and topk_length (total_q,) packed alike; item p is a position of the
sequence b with cu[b] <= p < cu[b + 1]. The tables build a fixed-length
problem of the longest query length (test_decode_sparse.Problem: unlisted
rows poisoned), list nothing at the positions a sequence does not have,
pack the rest, and compare with the float64 reference packed the same way;
with one partition (no split anywhere) the packed call must give exactly
what each sequence gives through the fixed-length call alone.

Also: the packed schedule (the dense schedule of the items' lengths, with
the packed fingerprint), the refusal of a cu_seqlens_q that does not pack
total_q positions (on the device, counted in invalid_slots), schedules of
another packing, the argument checks of the operators and their fake
kernels, opcheck and torch.compile.
"""

import pytest
import torch

import block_scaled_rows as bsr
from test_decode_pages import repaged
from test_decode_sinks import check as sink_check
from test_decode_sinks import sinks, with_sink
from test_decode_sparse import (CACHES, D, DV, LSE_ATOL, Problem, check, make_indices, make_pages, reference,
                                set_partitions)

vandrel = pytest.importorskip("vandrel")

PACKED_SEQLEN_Q = 0xFFFF  # the fingerprint's query positions of a packed batch


pytestmark = pytest.mark.usefixtures("one_host_thread")


def cu_of(qlens):
    return torch.tensor([0] + torch.tensor(qlens).cumsum(0).tolist(), dtype=torch.int32)


class Packed:
    """A packed sparse step: Problem of max(qlens) positions per sequence in
    which position i >= qlens[b] of sequence b lists nothing, and its
    packing. topk_length, if given, is (batch, max(qlens))."""

    def __init__(self, lens, qlens, h, hk, topk, cache, seed, topk_length=None):
        g = torch.Generator().manual_seed(seed)
        s = max(max(qlens), 1)
        table = make_pages(lens, hk, g)
        indices = make_indices(lens, s, topk, "scattered", g)
        for b, n in enumerate(qlens):
            indices[b, n:] = -1
        self.p = Problem(lens, s, h, hk, topk, cache, None, seed, indices=indices, table=table,
                         topk_length=topk_length)
        self.qlens, self.h, self.hk, self.topk = qlens, h, hk, topk
        self.cu = cu_of(qlens)
        self.total = int(self.cu[-1])
        # The cache and block table the calls read; the reference reads the
        # problem's 64-token pages.
        self.kcache, self.block_table = self.p.kcache, self.p.block_table

    def repage(self, page):
        """The calls read the same rows from pages of `page` tokens."""
        g = torch.Generator().manual_seed(page)
        self.kcache, self.block_table = repaged(self.p.kcache, self.p.block_table, self.p.lens, page, g)

    def pack(self, t):
        """(batch, s, ...) -> (total_q, ...)."""
        return torch.cat([t[b, :n] for b, n in enumerate(self.qlens)])

    def run(self, device, sink=None, cu=None):
        p = self.p
        cu = device.to(self.cu if cu is None else cu)
        q, indices = device.to(self.pack(p.q)), device.to(self.pack(p.indices))
        kcache, table, seqlens = (device.to(t) for t in (self.kcache, self.block_table, p.seqlens))
        topk_length = None if p.topk_length is None else device.to(self.pack(p.topk_length))
        kv_scale = None if p.kv_scale is None else device.to(p.kv_scale)
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, self.h // self.hk, self.hk, topk=self.topk,
                                                   cu_seqlens_q=cu, total_q=q.shape[0])
        out, lse, invalid = vandrel.mha_fwd_kvcache_mla(
            q, kcache, table, seqlens, DV, tsm, num_splits, kv_scale=kv_scale, indices=indices,
            topk_length=topk_length, return_invalid_slots=True, kv_format=p.kv_format, attn_sink=sink,
            cu_seqlens_q=cu)
        device.synchronize()
        return out.cpu(), lse.cpu(), invalid.cpu()

    def run_each_sequence(self, device, sink=None):
        """Every sequence with positions through the fixed-length call, alone;
        packed like the packed call's results."""
        p, outs, lses, invalids = self.p, [], [], []
        kcache = device.to(self.kcache)
        kv_scale = None if p.kv_scale is None else device.to(p.kv_scale)
        for b, n in enumerate(self.qlens):
            if n == 0:
                continue
            one = slice(b, b + 1)
            seqlens, table = device.to(p.seqlens[one]), device.to(self.block_table[one])
            q, indices = device.to(p.q[one, :n]), device.to(p.indices[one, :n])
            topk_length = None if p.topk_length is None else device.to(p.topk_length[one, :n].contiguous())
            tsm, num_splits = vandrel.get_mla_metadata(seqlens, n * self.h // self.hk, self.hk, topk=self.topk,
                                                       seqlen_q=n)
            out, lse, invalid = vandrel.mha_fwd_kvcache_mla(
                q, kcache, table, seqlens, DV, tsm, num_splits, kv_scale=kv_scale, indices=indices,
                topk_length=topk_length, return_invalid_slots=True, kv_format=p.kv_format, attn_sink=sink)
            outs.append(out[0])
            lses.append(lse[0])
            invalids.append(invalid[0])
        device.synchronize()
        return torch.cat(outs).cpu(), torch.cat(lses, 1).cpu(), torch.cat(invalids).cpu()

    def check(self, out, lse, sink=None):
        """Against the float64 reference of the problem, packed."""
        p, scale = self.p, D**-0.5

        def packed(ref_out, ref_lse):
            return self.pack(ref_out), self.pack(ref_lse.transpose(1, 2)).t()

        if p.kv_format:
            tile = bsr.tile_values(p.kcache, p.dtype).nan_to_num(0.0)
            ref_out, ref_lse, vmax = reference(p.q, tile, 1.0, p.rows, scale)
            check(out, lse, *packed(ref_out, ref_lse), vmax, p.dtype)
            real = bsr.dequantised(p.kcache).nan_to_num(0.0)
            ref_out, ref_lse, vmax = reference(p.q, real, 1.0, p.rows, scale)
            delta = bsr.score_error_bound(p.q, real, scale, p.dtype)
            bsr.check_within_bound(out, lse, *packed(ref_out, ref_lse), vmax, p.dtype, delta, LSE_ATOL)
            return
        factor = 1.0 if p.kv_scale is None else float(p.kv_scale)
        ref_out, ref_lse, vmax = reference(p.q, p.kcache, factor, p.rows, scale)
        if sink is None:
            check(out, lse, *packed(ref_out, ref_lse), vmax, p.dtype)
        else:
            sink_check(out, lse, *packed(*with_sink(ref_out, ref_lse, sink)), vmax, p.dtype)


def has_sink(cache):
    """The formats whose sparse call takes attn_sink."""
    return not cache.startswith("e4m3_block_scaled")


# Top-k lengths of the longest query length's positions: 0, partial, full
# and out of range.
def lengths_table(b, s, topk):
    pattern = [0, 37, topk, topk + 1, 100, topk - 1, -3, 64]
    return torch.tensor([[pattern[(i * s + j) % len(pattern)] for j in range(s)] for i in range(b)],
                        dtype=torch.int32)


# (key lengths, query lengths, query heads, key heads, topk, top-k lengths,
# sink): a sequence without positions, one with more positions than keys,
# empty sequences at both ends.
VARLEN_CASES = [
    pytest.param([300, 90, 50, 2000], [1, 3, 0, 8], 16, 1, 128, False, False, id="lengths_1_3_0_8"),
    pytest.param([700, 2, 3000], [3, 5, 2], 16, 1, 256, True, True, id="topk_length_sink_more_positions_than_keys"),
    pytest.param([200, 65, 1], [2, 0, 3], 32, 2, 64, False, True, id="two_key_heads_sink"),
    pytest.param([0, 500, 100, 0], [0, 4, 1, 0], 16, 1, 64, True, False, id="empty_at_both_ends"),
]


@pytest.mark.parametrize("cache", CACHES)
@pytest.mark.parametrize("lens, qlens, h, hk, topk, lengths, sink", VARLEN_CASES)
def test_matches_packed_reference(lens, qlens, h, hk, topk, lengths, sink, cache, device):
    check_packed_reference(lens, qlens, h, hk, topk, lengths, sink, cache, device)


def check_packed_reference(lens, qlens, h, hk, topk, lengths, sink, cache, device, page=64):
    """One packed call against the packed float64 reference, the refused
    slots included."""
    topk_length = lengths_table(len(lens), max(qlens), topk) if lengths else None
    pk = Packed(lens, qlens, h, hk, topk, cache, seed=sum(lens) % 97 + h, topk_length=topk_length)
    if page != 64:
        pk.repage(page)
    attn_sink = sinks(h, "cycle") if sink and has_sink(cache) else None
    out, lse, invalid = pk.run(device, device.to(attn_sink) if attn_sink is not None else None)
    total = sum(qlens)
    assert out.shape == (total, h, DV) and lse.shape == (h, total) and lse.is_contiguous()
    assert invalid.tolist() == pk.pack(pk.p.refused).tolist()
    pk.check(out, lse, attn_sink)


# Pages of other sizes than 64 tokens (test_decode_pages.repaged): the same
# rows, the reference over the problem's 64-token pages; a page smaller
# than a key block, inside one, and larger, per plan and attention kernel.
PAGE_CASES = [
    pytest.param("bf16", 1, 0, id="bf16_pages_of_1_lengths_1_3_0_8"),
    pytest.param("fp16", 16, 1, id="fp16_pages_of_16_topk_length_sink"),
    pytest.param("bf16", 256, 3, id="bf16_pages_of_256_empty_at_both_ends"),
    pytest.param("e4m3", 256, 2, id="e4m3_pages_of_256_two_key_heads_sink"),
    pytest.param("e4m3_block_scaled", 16, 0, id="block_scaled_pages_of_16_lengths_1_3_0_8"),
    pytest.param("e4m3_block_scaled_fp16", 1, 1, id="block_scaled_fp16_pages_of_1_topk_length"),
]


@pytest.mark.parametrize("cache, page, case", PAGE_CASES)
def test_matches_packed_reference_over_pages_of_any_size(cache, page, case, device):
    check_packed_reference(*VARLEN_CASES[case].values, cache, device, page=page)


@pytest.mark.emudev
@pytest.mark.parametrize("cache, page", [("bf16", 64), ("e4m3_fp16", 64), ("e4m3_block_scaled", 64), ("bf16", 16),
                                         ("e4m3_block_scaled", 256)])
def test_equals_each_sequence_alone(cache, page, device):
    """One partition: no item is split in either call, so every position's
    result is exactly what its sequence gives through the fixed-length path."""
    lens, qlens, h, topk = [300, 2, 0, 2000, 130], [1, 3, 2, 8, 0], 16, 128
    pk = Packed(lens, qlens, h, 1, topk, cache, seed=31, topk_length=lengths_table(5, 8, topk))
    if page != 64:
        pk.repage(page)
    sink = device.to(sinks(h, "random")) if has_sink(cache) else None
    set_partitions(1, h, 1)
    packed = pk.run(device, sink)
    alone = pk.run_each_sequence(device, sink)
    for got, want in zip(packed, alone, strict=True):
        assert got.shape == want.shape and torch.equal(got, want)


# ---- the schedule ------------------------------------------------------------------


def test_schedule_is_the_dense_schedule_of_the_item_lengths(device):
    lens, qlens, h, topk = [100, 5000, 0, 70], [2, 0, 3, 1], 16, 2048
    seqlens, cu = device.to(torch.tensor(lens, dtype=torch.int32)), device.to(cu_of(qlens))
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, h, 1, topk=topk, cu_seqlens_q=cu, total_q=6)
    items = torch.tensor([min(n, topk) for n, k in zip(lens, qlens) for _ in range(k)], dtype=torch.int32)
    dense_tsm, dense_splits = vandrel.ops.get_mla_metadata(device.to(items), h, 1)
    device.synchronize()
    fields = [0, 1, 2, 3, 4, 7]
    assert torch.equal(tsm[:, fields], dense_tsm[:, fields]) and torch.equal(num_splits, dense_splits)
    parts = tsm.shape[0]
    assert (tsm[:, 5].long() & 0xFFFFFFFF).tolist() == [6 | PACKED_SEQLEN_Q << 16] * parts
    assert tsm[:, 6].tolist() == [parts | topk // 64 << 16] * parts


# cu_seqlens_q that do not pack 4 positions into 3 sequences.
BAD_PACKINGS = [
    pytest.param([1, 2, 3, 4], id="first_not_0"),
    pytest.param([0, 3, 2, 4], id="decreasing"),
    pytest.param([0, 1, 2, 3], id="last_not_total_q"),
    pytest.param([0, 2, 4, 5], id="last_past_total_q"),
]


@pytest.mark.parametrize("cu", BAD_PACKINGS)
def test_packing_refused_on_the_device(cu, device):
    """Every position reads no slot and counts all of them; the schedule of
    the same cu_seqlens_q is one of empty items, so nothing stops."""
    pk = Packed([300, 90, 2000], [1, 2, 1], 16, 1, 64, "bf16", seed=5)
    sink = sinks(16, "cycle")
    out, lse, invalid = pk.run(device, device.to(sink), cu=torch.tensor(cu, dtype=torch.int32))
    assert invalid.tolist() == [64] * 4
    assert torch.equal(out, torch.zeros_like(out))
    assert torch.equal(lse, sink.view(16, 1).expand(16, 4))


@pytest.mark.emudev
@pytest.mark.parametrize("schedule, message", [
    ("other_packing", "tile_scheduler_metadata was computed for other key lengths (seqlens_k)"),
    ("fixed_length", "tile_scheduler_metadata was computed for another seqlen_q (query positions per sequence)"),
])
def test_schedule_of_another_packing_ends_in_the_assertion(schedule, message, emu, capfd):
    """A schedule made for other item lengths, or for a fixed-length batch of
    the same number of items, is refused by the attention kernels."""
    pk = Packed([300, 20, 2000], [1, 2, 1], 16, 1, 64, "bf16", seed=6)
    p = pk.p
    q, indices = pk.pack(p.q), pk.pack(p.indices)
    if schedule == "other_packing":  # items 1 and 2 of sequence 0 (300 keys), not of sequence 1 (20)
        tsm, num_splits = vandrel.get_mla_metadata(p.seqlens, 16, 1, topk=64, cu_seqlens_q=cu_of([3, 0, 1]),
                                                   total_q=4)
    else:
        tsm, num_splits = vandrel.get_mla_metadata(torch.tensor([64, 64], dtype=torch.int32), 32, 1, topk=64,
                                                   seqlen_q=2)
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        vandrel.mha_fwd_kvcache_mla(q, p.kcache, p.block_table, p.seqlens, DV, tsm, num_splits, indices=indices,
                                    cu_seqlens_q=pk.cu)
    assert message in capfd.readouterr().out


# ---- argument checks ---------------------------------------------------------------

B, H, TOPK, TOTAL = 3, 16, 64, 5


def valid_args():
    seqlens = torch.tensor([10, 70, 0], dtype=torch.int32)
    cu = cu_of([2, 3, 0])
    tsm, num_splits = vandrel.ops.get_mla_metadata_sparse(seqlens, TOTAL, H, 1, TOPK, cu)
    return dict(
        q=torch.randn(TOTAL, H, D).to(torch.bfloat16),
        kcache=torch.randn(4, 64, 1, D).to(torch.bfloat16),
        head_size_v=DV,
        seqlens_k=seqlens,
        block_table=torch.tensor([[0, 1], [2, 3], [0, 0]], dtype=torch.int32),
        indices=torch.arange(TOPK, dtype=torch.int32).repeat(TOTAL, 1) % 10,
        softmax_scale=D**-0.5,
        tile_scheduler_metadata=tsm,
        num_splits=num_splits,
        kv_scale=None,
        topk_length=torch.full((TOTAL,), 7, dtype=torch.int32),
        attn_sink=None,
        cu_seqlens_q=cu,
    )


def with_(**changes):
    def mutate():
        args = valid_args()
        for name, value in changes.items():
            args[name] = value(args) if callable(value) else value
        return args

    return mutate


ERRORS = [
    ("cu_int64", with_(cu_seqlens_q=lambda a: a["cu_seqlens_q"].long()), "cu_seqlens_q must have dtype torch.int32"),
    ("cu_batch_size", with_(cu_seqlens_q=lambda a: a["cu_seqlens_q"][:3]),
     "cu_seqlens_q must have shape (batch_size + 1) with seqlens_k's batch_size 3, got [3]"),
    ("cu_two_dimensional", with_(cu_seqlens_q=lambda a: a["cu_seqlens_q"].view(2, 2)),
     "cu_seqlens_q must have shape (batch_size + 1) with seqlens_k's batch_size 3, got [2, 2]"),
    ("cu_strided", with_(cu_seqlens_q=lambda a: a["cu_seqlens_q"].repeat_interleave(2)[::2]),
     "cu_seqlens_q must be contiguous"),
    ("q_unpacked", with_(q=lambda a: a["q"].unsqueeze(0)),
     "q must have shape (total_q, num_heads, head_size) with cu_seqlens_q, got [1, 5, 16, 576]"),
    ("indices_unpacked", with_(indices=lambda a: a["indices"].unsqueeze(0)),
     "indices must have shape (total_q, topk) with cu_seqlens_q, packed like q"),
    ("indices_other_total", with_(indices=lambda a: a["indices"][:4]),
     "indices must have shape (total_q, topk) with cu_seqlens_q, packed like q"),
    ("topk_length_unpacked", with_(topk_length=lambda a: a["topk_length"].view(1, TOTAL)),
     "topk_length must have shape (total_q) with cu_seqlens_q, packed like q"),
    ("topk_length_strided", with_(topk_length=lambda a: a["topk_length"].repeat_interleave(2)[::2]),
     "topk_length must have contiguous last dimension"),
    ("fixed_length_schedule",
     with_(num_splits=lambda a: vandrel.ops.get_mla_metadata_sparse(a["seqlens_k"], 1, H, 1, TOPK)[1]),
     "num_splits must have shape (batch_size + 1)"),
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
    with pytest.raises(RuntimeError) as err:
        vandrel.ops.mha_fwd_kvcache_mla_sparse(*args.values())
    assert str(err.value).startswith(message), str(err.value)
    assert vandrel.emu.vandrel_emu_launch_count() == launches, "nothing is launched after a failed check"
    with pytest.raises(RuntimeError) as fake_err:
        fake_call(args)
    assert str(fake_err.value).startswith(message), str(fake_err.value)


METADATA_ERRORS = [
    ("cu_batch_size", dict(cu=cu_of([1, 1])), "cu_seqlens_q must have shape (batch_size + 1) with seqlens_k's "
                                              "batch_size 3, got [3]"),
    ("cu_int64", dict(cu=cu_of([1, 1, 1]).long()), "cu_seqlens_q must have dtype torch.int32"),
    ("total_q_negative", dict(total=-1), "total_q must not be negative, got -1"),
    ("total_q_4096", dict(total=4096), "get_mla_metadata_sparse schedules at most 4095 query positions (total_q), "
                                       "got 4096"),
    ("heads_0", dict(heads=0), "num_heads_per_head_k must be positive (num_heads / num_heads_k with cu_seqlens_q), "
                               "got 0"),
]


@pytest.mark.parametrize("fake", [False, True], ids=["operator", "fake"])
@pytest.mark.parametrize("changes, message", [pytest.param(c, m, id=n) for n, c, m in METADATA_ERRORS])
def test_metadata_failure(changes, message, fake, device):
    args = dict(seqlens=torch.tensor([5, 6, 7], dtype=torch.int32), total=3, heads=16, cu=cu_of([1, 1, 1]))
    args.update(changes)
    seqlens, cu = device.to(args["seqlens"]), device.to(args["cu"])
    call = (seqlens, args["total"], args["heads"], 1, 64, cu)
    with pytest.raises(RuntimeError) as err:
        if fake:
            from torch._subclasses.fake_tensor import FakeTensorMode

            with FakeTensorMode() as mode:
                vandrel.ops.get_mla_metadata_sparse(*(mode.from_tensor(v) if isinstance(v, torch.Tensor) else v
                                                      for v in call))
        else:
            vandrel.ops.get_mla_metadata_sparse(*call)
    assert str(err.value).startswith(message), str(err.value)


def test_wrapper_refusals(device):
    seqlens, cu = device.to(torch.tensor([5, 6], dtype=torch.int32)), device.to(cu_of([1, 2]))
    with pytest.raises(ValueError, match="apply to the sparse schedule only, with topk"):
        vandrel.get_mla_metadata(seqlens, 16, 1, cu_seqlens_q=cu, total_q=3)
    with pytest.raises(ValueError, match=r"needs both cu_seqlens_q and total_q \(q.shape\[0\]\)"):
        vandrel.get_mla_metadata(seqlens, 16, 1, topk=64, cu_seqlens_q=cu)
    with pytest.raises(ValueError, match="seqlen_q does not apply with cu_seqlens_q"):
        vandrel.get_mla_metadata(seqlens, 16, 1, topk=64, seqlen_q=1, cu_seqlens_q=cu, total_q=3)
    with pytest.raises(ValueError, match="cu_seqlens_q must be an int32 tensor"):
        vandrel.get_mla_metadata(seqlens, 16, 1, topk=64, cu_seqlens_q=cu.long(), total_q=3)


# ---- tracing -----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["mha_fwd_kvcache_mla_sparse", "mha_fwd_kvcache_mla_sparse_block_scaled",
                                  "get_mla_metadata_sparse"])
def test_schema_ends_with_the_optional_cu_seqlens_q(name):
    schema = getattr(vandrel.ops, name).default._schema
    last = schema.arguments[-1]
    assert last.name == "cu_seqlens_q" and str(last.type) == "Optional[Tensor]" and last.default_value is None
    assert all(a.alias_info is None for a in schema.arguments)


def packed_inputs(lens, qlens, seed, device, cache="bf16", page=64):
    pk = Packed(lens, qlens, 16, 1, 64, cache, seed=seed)
    if page != 64:
        pk.repage(page)
    p = pk.p
    return tuple(device.to(t) for t in (pk.pack(p.q), pk.kcache, pk.block_table, p.seqlens, pk.pack(p.indices),
                                        pk.cu))


@pytest.mark.parametrize("cache, page", [("bf16", 64), ("e4m3_block_scaled", 64), ("bf16", 16),
                                         ("e4m3_block_scaled", 256)])
def test_opcheck(cache, page, device):
    q, kcache, table, seqlens, indices, cu = packed_inputs([70, 3, 130], [2, 0, 3], 12, device, cache, page)
    tsm, num_splits = vandrel.ops.get_mla_metadata_sparse(seqlens, q.shape[0], 16, 1, 64, cu)
    lengths = device.to(torch.tensor([0, 64, 65, 30, 12], dtype=torch.int32))
    if cache == "bf16":
        op = vandrel.ops.mha_fwd_kvcache_mla_sparse.default
        args = (q, kcache, DV, seqlens, table, indices, D**-0.5, tsm, num_splits, None, lengths, None, cu)
    else:
        op = vandrel.ops.mha_fwd_kvcache_mla_sparse_block_scaled.default
        args = (q, kcache, DV, seqlens, table, indices, D**-0.5, tsm, num_splits, lengths, None, cu)
    torch.library.opcheck(op, args)
    torch.library.opcheck(vandrel.ops.get_mla_metadata_sparse.default, (seqlens, q.shape[0], 16, 1, 64, cu))


def packed_step(q, kcache, table, seqlens, indices, cu):
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, q.shape[1], kcache.shape[2], topk=indices.shape[-1],
                                               cu_seqlens_q=cu, total_q=q.shape[0])
    return vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm, num_splits, indices=indices,
                                       return_invalid_slots=True, cu_seqlens_q=cu)


def test_inductor_fullgraph_dynamic(device):
    """Compiled once: other lengths of the same total replay without a
    recompile; another batch and total give eager's results too."""
    if device.emulated:
        vandrel.emu.emudev_set_device_properties(0, 9, 0, 4)
    torch._dynamo.reset()
    try:
        compiled = torch.compile(packed_step, fullgraph=True, backend="inductor", dynamic=True)
        calls = [packed_inputs([70, 200, 9], [1, 3, 2], 1, device)]
        calls.append(packed_inputs([130, 250, 64], [4, 0, 2], 2, device))
        for i, args in enumerate(calls):
            with torch._dynamo.config.patch(error_on_recompile=i > 0):
                got, want = compiled(*args), packed_step(*args)
            device.synchronize()
            for g, w in zip(got, want, strict=True):
                assert (g.shape, g.stride(), g.dtype) == (w.shape, w.stride(), w.dtype) and torch.equal(g, w)
        args = packed_inputs([300, 2, 64, 1, 90], [2, 1, 0, 3, 1], 3, device)
        got, want = compiled(*args), packed_step(*args)
        device.synchronize()
        assert all(torch.equal(g, w) for g, w in zip(got, want, strict=True))
    finally:
        torch._dynamo.reset()
