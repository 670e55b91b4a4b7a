"""Attention sinks: one logit per query head that takes part in every row's
softmax with a zero value, through the dense and sparse calls with every
cache format on the emulated device, against float64 references.

The dense reference appends the sink as one more score column (value zero)
to the row's masked scores; the sparse references apply the sink to their
own float64 results (lse' = logaddexp(lse, sink), out' = out *
exp(lse - lse')), the identity the dense table checks. Sinks of +10 (most of
the weight on the sink), -10 (almost none) and 0 alternate over the heads,
so a row given another head's sink shows. Tolerances are the decode
tables' (test_decode_step.py) with one more rounding of the output: the
sink rescales the rounded final row once. The block-scaled cache is read as
its tiles hold it (every real value rounded once to q's type), as in its
own decode tables.
"""

import math

import block_scaled_rows as bsr
import pytest
import torch

from conftest import device_kernel
from test_decode_fp8 import KV_SCALE, dequantised, make_block_scaled_batch, make_fp8_batch
from test_decode_sparse import Problem
from test_decode_sparse import reference as sparse_reference
from test_decode_step import DV, LSE_ATOL, PAGE, UNIT_ROUNDOFF, make_batch, set_partitions

vandrel = pytest.importorskip("vandrel")
pytestmark = [
    pytest.mark.emulated_build,
    pytest.mark.skipif(not vandrel.emulated, reason="needs the emulated build"),
    pytest.mark.usefixtures("one_host_thread"),
]

D = 576
LIB = vandrel.emu
BLOCK_SCALED = "e4m3_block_scaled"


@pytest.fixture(autouse=True)
def fresh_device(emu):
    yield emu


def sinks(h, pattern):
    """(h,) float32 sinks: +10, -10, 0 in turn over the heads, or a mix of
    random values."""
    if pattern == "cycle":
        return torch.tensor([(10.0, -10.0, 0.0)[i % 3] for i in range(h)], dtype=torch.float32)
    return (torch.randn(h, generator=torch.Generator().manual_seed(h)) * 4).float()


def dense_reference(q, kcache, block_table, seqlens, scale, causal, sink):
    """Float64 attention with the sink as one more score of value zero; a
    row that sees no key puts all its weight on the sink."""
    b, s, h, d = q.shape
    hk = kcache.shape[2]
    out = torch.zeros(b, s, h, DV, dtype=torch.float64)
    lse = sink.double().view(1, h, 1).repeat(b, 1, s)
    causal = causal and s > 1
    for i in range(b):
        n = int(seqlens[i])
        pages = block_table[i, : (n + PAGE - 1) // PAGE].long()
        k = kcache[pages].reshape(-1, hk, d)[:n].double().permute(1, 0, 2).repeat_interleave(h // hk, dim=0)
        qi = q[i].double().permute(1, 0, 2)  # (h, s, d)
        mask = torch.arange(n).unsqueeze(0) <= n - s + torch.arange(s).unsqueeze(1) if causal else None
        scores = qi @ k.transpose(1, 2) * scale  # (h, s, n)
        if mask is not None:
            scores = scores.masked_fill(~mask, -math.inf)
        scores = torch.cat([scores, sink.double().view(h, 1, 1).expand(h, s, 1)], dim=-1)
        p = torch.softmax(scores, -1)
        out[i] = (p[..., :n] @ k[..., :DV]).permute(1, 0, 2)
        lse[i] = torch.logsumexp(scores, -1)
    return out, lse


def with_sink(out, lse, sink):
    """A float64 result over keys made a result with the sink (lse +inf:
    no keys)."""
    s = sink.double().view(1, -1, 1)
    new_lse = torch.where(torch.isinf(lse), s.expand_as(lse), torch.logaddexp(lse, s))
    weight = torch.exp(lse - new_lse).nan_to_num(0.0)  # (b, h, s)
    return out * weight.transpose(1, 2).unsqueeze(-1), new_lse


def check(out, lse, ref_out, ref_lse, vmax, dtype):
    u = UNIT_ROUNDOFF[dtype]
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    torch.testing.assert_close(out.double(), ref_out, atol=u * vmax, rtol=3 * u)
    torch.testing.assert_close(lse.double(), ref_lse, atol=LSE_ATOL, rtol=1e-6)


def run_dense(q, kcache, block_table, seqlens, causal, sink, **format_kwargs):
    h, hk = q.shape[2], kcache.shape[2]
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, q.shape[1] * h // hk, hk)
    out, lse = vandrel.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, DV, tsm, num_splits, causal=causal,
                                           attn_sink=sink, **format_kwargs)
    assert LIB.emudev_device_synchronize() == 0, LIB.emudev_last_diagnostic()
    return out, lse, num_splits


# (lengths, query positions, query heads, key heads, causal, partitions).
# Empty sequences, a causal position that sees no key ([1, ...] with two
# positions), sequences computed whole and split over many partitions.
DENSE_CASES = [
    pytest.param([0, 1, 200, 777], 1, 16, 1, False, None, id="empty_and_whole"),
    pytest.param([2000], 1, 16, 1, False, None, id="many_splits"),
    pytest.param([1, 300, 129], 2, 32, 2, True, 3, id="causal_row_without_keys_two_key_heads"),
]


@pytest.mark.parametrize("cache", ["bf16", "fp16", "e4m3", BLOCK_SCALED])
@pytest.mark.parametrize("lens, s, h, hk, causal, parts", DENSE_CASES)
def test_dense_matches_reference(lens, s, h, hk, causal, parts, cache):
    dtype = torch.float16 if cache == "fp16" else torch.bfloat16
    if parts is not None:
        set_partitions(parts, s * h // hk, hk)
    sink = sinks(h, "cycle")
    if cache == "e4m3":
        q, codes, block_table, seqlens = make_fp8_batch(lens, s, h, hk, dtype, seed=len(lens) + h)
        kv_scale = torch.tensor([KV_SCALE])
        out, lse, num_splits = run_dense(q, codes, block_table, seqlens, causal, sink, kv_scale=kv_scale)
        kcache = dequantised(codes, KV_SCALE)
    elif cache == BLOCK_SCALED:
        q, rows, block_table, seqlens = make_block_scaled_batch(lens, s, h, hk, dtype, seed=len(lens) + h)
        out, lse, num_splits = run_dense(q, rows, block_table, seqlens, causal, sink, kv_format=cache)
        kcache = bsr.tile_values(rows, dtype).nan_to_num(0.0)
    else:
        q, kcache, block_table, seqlens = make_batch(lens, s, h, hk, dtype, seed=len(lens) + h)
        out, lse, num_splits = run_dense(q, kcache, block_table, seqlens, causal, sink)
    ref_out, ref_lse = dense_reference(q, kcache, block_table, seqlens, D**-0.5, causal, sink)
    vmax = kcache[..., :DV].abs().max().double().item()
    check(out, lse, ref_out, ref_lse, vmax, dtype)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    if lens == [2000]:
        assert splits[0] > 1, "the case covers the combine kernel's rows"


def test_rows_without_keys_get_the_sink():
    q, kcache, block_table, seqlens = make_batch([0, 50], 1, 16, 1, torch.bfloat16, seed=3)
    sink = sinks(16, "random")
    out, lse, _ = run_dense(q, kcache, block_table, seqlens, False, sink)
    assert torch.equal(lse[0, :, 0], sink) and not out[0].any()


def test_sinks_of_zero_weigh_one():
    """A sink of 0 is a term exp(0) = 1: the plain results rescaled."""
    q, kcache, block_table, seqlens = make_batch([300, 90], 1, 16, 1, torch.bfloat16, seed=4)
    plain_out, plain_lse, _ = run_dense(q, kcache, block_table, seqlens, False, None)
    out, lse, _ = run_dense(q, kcache, block_table, seqlens, False, torch.zeros(16))
    torch.testing.assert_close(lse.double(), torch.logaddexp(plain_lse.double(), torch.zeros(())), atol=1e-6,
                               rtol=1e-6)
    weight = torch.exp(plain_lse - lse).transpose(1, 2).unsqueeze(-1)
    torch.testing.assert_close(out.float(), plain_out.float() * weight, atol=2.0**-8, rtol=2.0**-7)


# (lengths, query positions, query heads, key heads, topk, slot pattern,
# partitions): positions without any valid slot, whole and split items.
SPARSE_CASES = [
    pytest.param([0, 300], 3, 16, 1, 64, "first_empty", None, id="positions_without_tokens"),
    pytest.param([700, 90], 1, 32, 2, 128, "scattered", 40, id="split_items_two_key_heads"),
]


@pytest.mark.parametrize("cache", ["bf16", "fp16", "e4m3", BLOCK_SCALED])
@pytest.mark.parametrize("lens, s, h, hk, topk, pattern, parts", SPARSE_CASES)
def test_sparse_matches_reference(lens, s, h, hk, topk, pattern, parts, cache):
    p = Problem(lens, s, h, hk, topk, cache, pattern, seed=len(lens) * 7 + h + topk)
    if parts is not None:
        set_partitions(parts, s * h // hk, hk)
    sink = sinks(h, "cycle")
    tsm, num_splits = vandrel.get_mla_metadata(p.seqlens, s * h // hk, hk, topk=topk, seqlen_q=s)
    out, lse = vandrel.mha_fwd_kvcache_mla(p.q, p.kcache, p.block_table, p.seqlens, DV, tsm, num_splits,
                                           kv_scale=p.kv_scale, kv_format=p.kv_format, indices=p.indices,
                                           attn_sink=sink)
    assert LIB.emudev_device_synchronize() == 0, LIB.emudev_last_diagnostic()
    factor = 1.0 if p.kv_scale is None else float(p.kv_scale)
    kcache = bsr.tile_values(p.kcache, p.dtype).nan_to_num(0.0) if p.kv_format else p.kcache
    ref_out, ref_lse, vmax = sparse_reference(p.q, kcache, factor, p.rows, D**-0.5)
    ref_out, ref_lse = with_sink(ref_out, ref_lse, sink)
    check(out, lse, ref_out, ref_lse, vmax, p.dtype)


# ---- refusals ------------------------------------------------------------------


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_non_finite_sink_ends_in_the_assertion(bad, sparse, emu, capfd):
    sink = torch.zeros(16)
    sink[5] = bad
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        if sparse:
            p = Problem([100], 1, 16, 1, 64, "bf16", "tail", seed=2)
            tsm, num_splits = vandrel.get_mla_metadata(p.seqlens, 16, 1, topk=64, seqlen_q=1)
            vandrel.mha_fwd_kvcache_mla(p.q, p.kcache, p.block_table, p.seqlens, DV, tsm, num_splits,
                                        indices=p.indices, attn_sink=sink)
        else:
            q, kcache, block_table, seqlens = make_batch([100], 1, 16, 1, torch.bfloat16, seed=2)
            run_dense(q, kcache, block_table, seqlens, False, sink)
    assert '"attn_sink must be finite"' in capfd.readouterr().out


def small_dense():
    q, kcache, block_table, seqlens = make_batch([70, 3], 2, 16, 1, torch.bfloat16, seed=9)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1)
    return q, kcache, block_table, seqlens, tsm, num_splits


SINK_ERRORS = [
    ("float64", torch.zeros(16, dtype=torch.float64), "attn_sink must have dtype torch.float32"),
    ("per_key_head", torch.zeros(1), "attn_sink must have shape (num_heads) with q's num_heads 16, got [1]"),
    ("two_dims", torch.zeros(1, 16), "attn_sink must have shape (num_heads) with q's num_heads 16, got [1, 16]"),
    ("strided", torch.zeros(32)[::2], "attn_sink must be contiguous"),
    ("off_device", torch.zeros(16, device="meta"), "attn_sink must be on CUDA"),
]


def block_scaled_rows_of(kcache):
    return bsr.block_scaled_rows(kcache, torch.Generator().manual_seed(1))


@pytest.mark.parametrize("op", ["dense", "e4m3", "sparse", "block_scaled", "sparse_block_scaled"])
@pytest.mark.parametrize("sink, message", [pytest.param(s, m, id=n) for n, s, m in SINK_ERRORS])
def test_bad_sink_is_refused_before_any_launch(sink, message, op):
    q, kcache, block_table, seqlens, tsm, num_splits = small_dense()
    indices = torch.zeros(2, 2, 64, dtype=torch.int32)
    if op.startswith("sparse"):
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1, topk=64, seqlen_q=2)
    if op == "dense":
        call, args = vandrel.ops.mha_fwd_kvcache_mla, (q, kcache, kcache[..., :DV], DV, seqlens, block_table,
                                                       D**-0.5, True, tsm, num_splits, sink)
    elif op == "e4m3":
        call, args = vandrel.ops.mha_fwd_kvcache_mla_fp8, (q, kcache.to(torch.float8_e4m3fn), DV, seqlens,
                                                           block_table, D**-0.5, True, tsm, num_splits,
                                                           torch.ones(1), sink)
    elif op == "sparse":
        call, args = vandrel.ops.mha_fwd_kvcache_mla_sparse, (q, kcache, DV, seqlens, block_table, indices,
                                                              D**-0.5, tsm, num_splits, None, None, sink)
    elif op == "block_scaled":
        call, args = vandrel.ops.mha_fwd_kvcache_mla_block_scaled, (q, block_scaled_rows_of(kcache), DV, seqlens,
                                                                    block_table, D**-0.5, True, tsm, num_splits,
                                                                    sink)
    else:
        call = vandrel.ops.mha_fwd_kvcache_mla_sparse_block_scaled
        args = (q, block_scaled_rows_of(kcache), DV, seqlens, block_table, indices, D**-0.5, tsm, num_splits, None,
                sink)
    launches = LIB.vandrel_emu_launch_count()
    with pytest.raises(RuntimeError) as err:
        if sink.is_meta:
            device_kernel(call, *args)
        else:
            call(*args)
    assert str(err.value).startswith(message), str(err.value)
    assert LIB.vandrel_emu_launch_count() == launches, "nothing is launched after a failed check"
    # The fake kernel refuses the same, with the same message.
    if not sink.is_meta:
        with torch._subclasses.fake_tensor.FakeTensorMode() as mode:
            fake = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args]
            with pytest.raises(RuntimeError) as err:
                call(*fake)
        assert str(err.value).startswith(message), str(err.value)


# ---- tracing -------------------------------------------------------------------


@pytest.mark.parametrize("name", ["mha_fwd_kvcache_mla", "mha_fwd_kvcache_mla_fp8", "mha_fwd_kvcache_mla_sparse",
                                  "mha_fwd_kvcache_mla_block_scaled", "mha_fwd_kvcache_mla_sparse_block_scaled"])
def test_schema_ends_with_the_optional_sink(name):
    schema = getattr(vandrel.ops, name).default._schema
    names = [a.name for a in schema.arguments]
    # Optional arguments added later (cu_seqlens_q, max_seqlen_q) may follow it.
    trailing = schema.arguments[names.index("attn_sink"):]
    assert str(trailing[0].type) == "Optional[Tensor]" and trailing[0].default_value is None, trailing
    assert [a.name for a in trailing[1:]] in ([], ["cu_seqlens_q"], ["cu_seqlens_q", "max_seqlen_q"]), trailing
    assert all(a.alias_info is None for a in schema.arguments)


@pytest.mark.parametrize("op", ["e4m3", "sparse", "sparse_block_scaled"])
def test_opcheck(op):
    q, kcache, block_table, seqlens, tsm, num_splits = small_dense()
    sink = sinks(16, "cycle")
    if op == "e4m3":
        # As in the e4m3 tests, test_schema is left out: it compares float8
        # inputs with arithmetic PyTorch lacks on the CPU.
        torch.library.opcheck(
            vandrel.ops.mha_fwd_kvcache_mla_fp8.default,
            (q, kcache.to(torch.float8_e4m3fn), DV, seqlens, block_table, D**-0.5, True, tsm, num_splits,
             torch.ones(1), sink),
            test_utils=("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic"),
        )
    else:
        indices = torch.arange(64, dtype=torch.int32).remainder(3).expand(2, 2, 64).contiguous()
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1, topk=64, seqlen_q=2)
        if op == "sparse":
            op, args = vandrel.ops.mha_fwd_kvcache_mla_sparse, (kcache, DV, seqlens, block_table, indices, D**-0.5,
                                                                tsm, num_splits, None, None, sink)
        else:
            op, args = vandrel.ops.mha_fwd_kvcache_mla_sparse_block_scaled, (
                block_scaled_rows_of(kcache), DV, seqlens, block_table, indices, D**-0.5, tsm, num_splits, None, sink)
        torch.library.opcheck(op.default, (q, *args))


# (cache format, sparse): the dense and the sparse call; a -1 slot in every
# third slot of the sparse positions.
COMPILED = [("bf16", False), (BLOCK_SCALED, False), (BLOCK_SCALED, True)]


@pytest.mark.parametrize("kv_format, sparse", COMPILED, ids=["dense", "block_scaled", "sparse_block_scaled"])
def test_compiles_as_one_graph(kv_format, sparse):
    q, kcache, block_table, seqlens, tsm, num_splits = small_dense()
    kwargs = {}
    if kv_format == BLOCK_SCALED:
        kcache, kwargs["kv_format"] = block_scaled_rows_of(kcache), kv_format
    if sparse:
        slots = torch.arange(64, dtype=torch.int32)
        indices = torch.where(slots % 3 == 2, -1, slots % 3).expand(2, 2, 64).contiguous()
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1, topk=64, seqlen_q=2)
        kwargs["indices"] = indices
    else:
        kwargs["causal"] = True

    def step(q, kcache, sink):
        return vandrel.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, DV, tsm, num_splits, attn_sink=sink,
                                           **kwargs)

    sink = sinks(16, "random")
    eager = step(q, kcache, sink)
    compiled = torch.compile(step, fullgraph=True, dynamic=True, backend="aot_eager")(q, kcache, sink)
    assert torch.equal(compiled[0], eager[0]) and torch.equal(compiled[1], eager[1])
