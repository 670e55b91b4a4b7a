"""Dense decoding with a query length per sequence (a packed query).

The batch's query positions are packed, (total_q, h_q, 576), and
cu_seqlens_q gives every sequence its rows. Each case is checked twice:
- against the float64 reference of every sequence on its own (causal per
  sequence: position i of a sequence of len_q positions sees the keys
  t <= seqlens_k - len_q + i), with the tolerances of test_decode_step;
- against the same sequences run one by one through the fixed-length path,
  with one scheduler partition (no sequence is cut, so every row is
  computed by the same instructions in the same order): equal bit for bit.
The lengths mix 1, 3, 8 and 0 positions and a sequence with more positions
than keys (its first rows see no key: zero out, lse +inf, as with fixed
lengths).
"""

import re

import pytest
import torch

import block_scaled_rows as bsr
from conftest import device_kernel
from test_decode_fp8 import KV_SCALE, LAUNCH_FAILURE, dequantised, make_block_scaled_batch, make_fp8_batch
from test_decode_pages import ASSERTION, BEYOND_ROW, OUTSIDE_CACHE, repaged
from test_decode_step import D, DV, check, make_batch, reference, set_partitions

vandrel = pytest.importorskip("vandrel")

pytestmark = [pytest.mark.emudev, pytest.mark.usefixtures("one_host_thread")]


@pytest.fixture(autouse=True)
def fresh_device(emu):
    yield emu
    emu.emudev_set_device_properties(0, 9, 0, 132)


def prefix_sums(lens_q):
    sums = [0]
    for n in lens_q:
        sums.append(sums[-1] + n)
    return torch.tensor(sums, dtype=torch.int32)


def pack(q, lens_q):
    """The first lens_q[b] positions of every sequence of a padded
    (b, s, h, d) query, packed to (total_q, h, d)."""
    return torch.cat([q[b, :n] for b, n in enumerate(lens_q)]).contiguous()


def make_case(kv_format, lens_k, lens_q, h, hk, dtype, seed):
    """Padded query, cache in the format, block table, key lengths, the
    keyword arguments of the format and the float64 values the kernel's
    tiles hold (the reference's cache)."""
    s = max(max(lens_q), 1)
    if kv_format == "e4m3":
        q, cache, table, seqlens = make_fp8_batch(lens_k, s, h, hk, dtype, seed)
        return q, cache, table, seqlens, dict(kv_scale=KV_SCALE), dequantised(cache, KV_SCALE)
    if kv_format == "e4m3_block_scaled":
        q, cache, table, seqlens = make_block_scaled_batch(lens_k, s, h, hk, dtype, seed)
        return q, cache, table, seqlens, dict(kv_format=kv_format), bsr.tile_values(cache, dtype).nan_to_num(0.0)
    q, cache, table, seqlens = make_batch(lens_k, s, h, hk, dtype, seed)
    return q, cache, table, seqlens, {}, cache


def run(q, cache, table, seqlens, causal, rows_per_key_head, hk, lens_q=None, **kw):
    """One step; packed when lens_q is given (q is then the packed query)."""
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, rows_per_key_head, hk)
    if lens_q is not None:
        kw.update(cu_seqlens_q=prefix_sums(lens_q), max_seqlen_q=max(max(lens_q), 1))
    out, lse = vandrel.mha_fwd_kvcache_mla(q, cache, table, seqlens, DV, tsm, num_splits, causal=causal, **kw)
    assert vandrel.emu.emudev_device_synchronize() == 0, vandrel.emu.emudev_last_diagnostic()
    return out, lse, num_splits


def with_sink(out, lse, sink):
    """A step's results with the sink folded in: lse' = logaddexp(lse,
    sink), out' = out * exp(lse - lse'); a row without keys gets lse' =
    sink."""
    sink = sink.double().view(-1, 1)
    lse = lse.double()
    new = torch.where(torch.isinf(lse), sink.expand_as(lse), torch.logaddexp(lse, sink))
    weight = torch.where(torch.isinf(lse), torch.zeros_like(lse), torch.exp(lse - new))
    return out * weight.t().unsqueeze(-1), new


FORMATS = [
    pytest.param("bf16", torch.bfloat16, id="bf16"),
    pytest.param("fp16", torch.float16, id="fp16"),
    pytest.param("e4m3", torch.bfloat16, id="e4m3_bf16"),
    pytest.param("e4m3", torch.float16, id="e4m3_fp16"),
    pytest.param("e4m3_block_scaled", torch.bfloat16, id="block_scaled_bf16"),
    pytest.param("e4m3_block_scaled", torch.float16, id="block_scaled_fp16"),
]

# (key lengths, query positions, query heads, key heads, causal). The last
# sequence of the first two has 8 positions over 5 keys.
CASES = [
    pytest.param([200, 70, 130, 300, 5], [1, 3, 8, 0, 8], 16, 1, True, id="mixed_causal"),
    pytest.param([200, 70, 130, 300, 5], [1, 3, 8, 0, 8], 16, 1, False, id="mixed"),
    # 16 rows per position: a sequence of 6 positions spans two row tiles.
    pytest.param([66, 1, 0, 700], [4, 1, 2, 6], 32, 2, True, id="two_key_heads_two_tiles_causal"),
]


@pytest.mark.parametrize("kv_format,dtype", FORMATS)
@pytest.mark.parametrize("lens_k,lens_q,h,hk,causal", CASES)
def test_packed_query_matches_reference_and_fixed_lengths(kv_format, dtype, lens_k, lens_q, h, hk, causal):
    check_packed_query(kv_format, dtype, lens_k, lens_q, h, hk, causal)


# Pages of other sizes than 64 tokens (test_decode_pages.repaged): the same
# sequences, the reference over their 64-token pages. Every kernel of a
# packed query over such pages, causal and not, with a page smaller than a
# key block, inside one, and larger.
PAGE_CASES = [
    pytest.param("bf16", torch.bfloat16, 1, 0, id="bf16_pages_of_1_mixed_causal"),
    pytest.param("bf16", torch.bfloat16, 16, 1, id="bf16_pages_of_16_mixed"),
    pytest.param("fp16", torch.float16, 256, 2, id="fp16_pages_of_256_two_tiles_causal"),
    pytest.param("e4m3", torch.bfloat16, 16, 0, id="e4m3_bf16_pages_of_16_mixed_causal"),
    pytest.param("e4m3", torch.float16, 256, 1, id="e4m3_fp16_pages_of_256_mixed"),
    pytest.param("e4m3_block_scaled", torch.bfloat16, 256, 0, id="block_scaled_bf16_pages_of_256_mixed_causal"),
    pytest.param("e4m3_block_scaled", torch.float16, 1, 2, id="block_scaled_fp16_pages_of_1_two_tiles_causal"),
]


@pytest.mark.parametrize("kv_format,dtype,page,case", PAGE_CASES)
def test_packed_query_over_pages_of_any_size(kv_format, dtype, page, case):
    check_packed_query(kv_format, dtype, *CASES[case].values, page=page)


def check_packed_query(kv_format, dtype, lens_k, lens_q, h, hk, causal, page=64):
    """The packed call against the float64 reference per sequence, then,
    with one partition, against each sequence through the fixed-length
    call, bit for bit."""
    q, cache, table, seqlens, kw, values = make_case(kv_format, lens_k, lens_q, h, hk, dtype, seed=sum(lens_k) + h)
    ref_table = table
    if page != 64:
        cache, table = repaged(cache, table, lens_k, page, torch.Generator().manual_seed(page))
    max_q = max(lens_q)
    packed = pack(q, lens_q)
    cu = prefix_sums(lens_q)
    out, lse, _ = run(packed, cache, table, seqlens, causal, max_q * h // hk, hk, lens_q, **kw)
    assert out.shape == (packed.shape[0], h, DV) and lse.shape == (h, packed.shape[0]) and lse.is_contiguous()
    for b, n in enumerate(lens_q):
        if n == 0:
            continue
        ref_out, ref_lse = reference(q[b : b + 1, :n], values, ref_table[b : b + 1], seqlens[b : b + 1], D**-0.5,
                                     causal)
        rows = slice(int(cu[b]), int(cu[b + 1]))
        check(out[rows].unsqueeze(0), lse[:, rows].unsqueeze(0), ref_out, ref_lse, values, dtype)

    # One partition: nothing is cut, and each sequence's rows are those of
    # the fixed-length path exactly.
    set_partitions(1, max_q * h // hk, hk)
    out1, lse1, num_splits = run(packed, cache, table, seqlens, causal, max_q * h // hk, hk, lens_q, **kw)
    assert torch.equal(num_splits, torch.arange(len(lens_k) + 1, dtype=torch.int32))
    for b, n in enumerate(lens_q):
        if n == 0:
            continue
        set_partitions(1, n * h // hk, hk)
        fixed_out, fixed_lse, _ = run(q[b : b + 1, :n].contiguous(), cache, table[b : b + 1], seqlens[b : b + 1],
                                      causal, n * h // hk, hk, **kw)
        rows = slice(int(cu[b]), int(cu[b + 1]))
        assert torch.equal(out1[rows], fixed_out[0]), b
        assert torch.equal(lse1[:, rows], fixed_lse[0]), b


# Sinks compose with a packed query: every row, the rows that see no key
# included, gets the sink of its head; equal to the sinks of the
# fixed-length path, sequence by sequence.
@pytest.mark.parametrize("kv_format", ["bf16", "e4m3"])
def test_packed_query_with_sinks(kv_format):
    dtype, h, hk = torch.bfloat16, 16, 1
    lens_k, lens_q = [130, 4, 0, 90], [3, 6, 2, 0]
    q, cache, table, seqlens, kw, values = make_case(kv_format, lens_k, lens_q, h, hk, dtype, seed=11)
    sink = torch.linspace(-10.0, 10.0, h, dtype=torch.float32)
    packed, cu = pack(q, lens_q), prefix_sums(lens_q)
    out, lse, _ = run(packed, cache, table, seqlens, True, 6 * h, hk, lens_q, attn_sink=sink, **kw)
    plain_out, plain_lse, _ = run(packed, cache, table, seqlens, True, 6 * h, hk, lens_q, **kw)
    assert torch.isinf(plain_lse).any(), "rows without keys are part of the case"
    ref_out, ref_lse = with_sink(plain_out.double(), plain_lse, sink)
    torch.testing.assert_close(lse.double(), ref_lse, atol=1e-5, rtol=1e-6)
    torch.testing.assert_close(out.double(), ref_out, atol=2**-8, rtol=2**-7)
    set_partitions(1, 6 * h, hk)
    out1, lse1, _ = run(packed, cache, table, seqlens, True, 6 * h, hk, lens_q, attn_sink=sink, **kw)
    for b, n in enumerate(lens_q):
        if n == 0:
            continue
        set_partitions(1, n * h, hk)
        fixed_out, fixed_lse, _ = run(q[b : b + 1, :n].contiguous(), cache, table[b : b + 1], seqlens[b : b + 1],
                                      True, n * h, hk, attn_sink=sink, **kw)
        rows = slice(int(cu[b]), int(cu[b + 1]))
        assert torch.equal(out1[rows], fixed_out[0]) and torch.equal(lse1[:, rows], fixed_lse[0]), b


# Every position of every sequence may be empty: nothing is written, and
# the results have no rows.
def test_no_query_position_at_all():
    q, cache, table, seqlens, _, _ = make_case("bf16", [70, 3], [0, 0], 16, 1, torch.bfloat16, seed=2)
    out, lse, _ = run(q[:0, 0], cache, table, seqlens, True, 16, 1, [0, 0], attn_sink=torch.zeros(16))
    assert out.shape == (0, 16, DV) and lse.shape == (16, 0)


# ---- refusals ---------------------------------------------------------------

def valid_call():
    q, cache, table, seqlens, _, _ = make_case("bf16", [70, 3], [2, 1], 16, 1, torch.bfloat16, seed=3)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 2 * 16, 1)
    return dict(q=pack(q, [2, 1]), kcache=cache, vcache_=cache[..., :DV], head_size_v=DV, seqlens_k=seqlens,
                block_table=table, softmax_scale=D**-0.5, is_causal_=True, tile_scheduler_metadata=tsm,
                num_splits=num_splits, attn_sink=None, cu_seqlens_q=prefix_sums([2, 1]), max_seqlen_q=2)


def changed(**changes):
    def mutate(a):
        for key, value in changes.items():
            a[key] = value(a) if callable(value) else value
        return a

    return mutate


# (case id, breakage, message): each is refused before anything is launched,
# by the operator and, with the same message, by its fake kernel.
HOST_CASES = [
    ("q_4d", changed(q=lambda a: a["q"].unsqueeze(0)),
     "with cu_seqlens_q, q must have shape (total_q, num_heads, head_size)"),
    ("int64", changed(cu_seqlens_q=lambda a: a["cu_seqlens_q"].long()), "cu_seqlens_q must have dtype int32"),
    ("meta", changed(cu_seqlens_q=lambda a: torch.empty(3, dtype=torch.int32, device="meta")),
     "cu_seqlens_q must be on CUDA"),
    ("strided", changed(cu_seqlens_q=lambda a: torch.zeros(6, dtype=torch.int32)[::2]),
     "cu_seqlens_q must be contiguous"),
    ("2d", changed(cu_seqlens_q=lambda a: a["cu_seqlens_q"].view(3, 1)), "cu_seqlens_q must have shape (batch_size + 1)"),
    ("empty", changed(cu_seqlens_q=lambda a: a["cu_seqlens_q"][:0]), "cu_seqlens_q must have shape (batch_size + 1)"),
    ("batch_of_cu", changed(cu_seqlens_q=lambda a: torch.tensor([0, 2], dtype=torch.int32)),
     "q holds 3 query positions (total_q), more than batch_size 1 * max_seqlen_q 2"),
    ("max_zero", changed(max_seqlen_q=0), "max_seqlen_q must be a positive 32-bit count of query positions, got 0"),
    ("max_short", changed(max_seqlen_q=1), "q holds 3 query positions (total_q), more than batch_size 2 * max_seqlen_q 1"),
    ("max_without_cu", changed(cu_seqlens_q=None), "max_seqlen_q applies only with cu_seqlens_q, got 2"),
    # 2**27 positions of 16 rows: 2**31 folded rows, one more than 32 bits hold.
    ("max_rows_wrap", changed(max_seqlen_q=2**27),
     "max_seqlen_q * num_heads / num_heads_k (the longest sequence's folded rows) must fit in 32 bits, got 2147483648"),
    ("seqlens_k", changed(seqlens_k=lambda a: a["seqlens_k"][:1].contiguous()), "seqlens_k must have shape (batch_size)"),
]


def call(args):
    values = list(args.values())
    if any(isinstance(v, torch.Tensor) and v.is_meta for v in values):
        return device_kernel(vandrel.ops.mha_fwd_kvcache_mla, *values)
    return vandrel.ops.mha_fwd_kvcache_mla(*values)


@pytest.mark.parametrize("breakage,message", [pytest.param(m, msg, id=c) for c, m, msg in HOST_CASES])
def test_host_refusals(breakage, message):
    args = breakage(valid_call())
    launches = vandrel.emu.vandrel_emu_launch_count()
    with pytest.raises(RuntimeError) as err:
        call(args)
    assert str(err.value) == message
    assert vandrel.emu.vandrel_emu_launch_count() == launches, "nothing may be launched"


@pytest.mark.parametrize("breakage,message", [pytest.param(m, msg, id=c) for c, m, msg in HOST_CASES])
def test_fake_kernel_refuses_alike(breakage, message):
    from torch._subclasses.fake_tensor import FakeTensorMode

    args = breakage(valid_call())
    with FakeTensorMode(allow_non_fake_inputs=False) as mode:
        values = [mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for v in args.values()]
        with pytest.raises(RuntimeError) as err:
            vandrel.ops.mha_fwd_kvcache_mla(*values)
    assert str(err.value) == message


@pytest.mark.parametrize("page", [1, 256])
def test_fake_kernel_takes_pages_of_any_size(page):
    from torch._subclasses.fake_tensor import FakeTensorMode

    args = valid_call()
    cache, table = repaged(args["kcache"], args["block_table"], [70, 3], page, torch.Generator().manual_seed(1))
    args.update(kcache=cache, vcache_=cache[..., :DV], block_table=table)
    with FakeTensorMode(allow_non_fake_inputs=False) as mode:
        values = [mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for v in args.values()]
        out, lse = vandrel.ops.mha_fwd_kvcache_mla(*values)
    assert out.shape == (3, 16, DV) and lse.shape == (16, 3)


def test_wrapper_refusals():
    q, cache, table, seqlens, _, _ = make_case("bf16", [70], [2], 16, 1, torch.bfloat16, seed=3)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 32, 1)
    call = dict(q=pack(q, [2]), k_cache=cache, block_table=table, cache_seqlens=seqlens, head_dim_v=DV,
                tile_scheduler_metadata=tsm, num_splits=num_splits)
    with pytest.raises(ValueError, match="cu_seqlens_q needs max_seqlen_q"):
        vandrel.mha_fwd_kvcache_mla(**call, cu_seqlens_q=prefix_sums([2]))
    with pytest.raises(ValueError, match="max_seqlen_q applies only with cu_seqlens_q"):
        vandrel.mha_fwd_kvcache_mla(**call, max_seqlen_q=2)
    with pytest.raises(ValueError, match="max_seqlen_q must be a Python int"):
        vandrel.mha_fwd_kvcache_mla(**call, cu_seqlens_q=prefix_sums([2]), max_seqlen_q=torch.tensor(2))


# Pages of 16 tokens: each entry a piece reads is checked before the walk,
# as with a fixed-length query (test_decode_pages). Sequence 0 has 70 keys,
# 5 pages; the cache 9.
@pytest.mark.parametrize("width, bad, detail, message", [
    pytest.param(4, None, "sequence 0: 70 keys need 5 pages, its block_table row holds 4", BEYOND_ROW,
                 id="beyond_the_row"),
    pytest.param(5, 12, "sequence 0: key block 1 is on page 12, outside the cache's 9 pages", OUTSIDE_CACHE,
                 id="page_12"),
])
def test_refused_entries_of_pages_of_16(width, bad, detail, message, capfd):
    args = valid_call()
    cache, table = repaged(args["kcache"], args["block_table"], [70, 3], 16, torch.Generator().manual_seed(2))
    table = table[:, :width].contiguous()
    if bad is not None:
        table[0, 4] = bad
    args.update(kcache=cache, vcache_=cache[..., :DV], block_table=table)
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        vandrel.ops.mha_fwd_kvcache_mla(*args.values())
    assert vandrel.emu.emudev_device_synchronize() == LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(re.escape(detail) + r"\n" + ASSERTION + message, printed), printed


QUERY_LENGTHS_REFUSED = (
    r"Assertion failed \([^:\n]*vandrel/query_layout\.h:\d+\): misfit != vandrel::kQueryLengthsMisfit && "
    r'"cu_seqlens_q must start at 0, never decrease, end at total_q, at most max_seqlen_q apart"\n')


# What only the device sees: every block refuses its sequences' lengths
# before it reads a query row, writes nothing, and the combine kernel
# reports it with the device assertion.
@pytest.mark.parametrize("sums", [[0, 2, 2], [1, 2, 3], [0, 3, 1], [0, 0, 3]],
                         ids=["short_of_total_q", "not_from_0", "decreasing", "beyond_max_seqlen_q"])
def test_device_refusals(sums, capfd):
    args = valid_call()
    args["cu_seqlens_q"] = torch.tensor(sums, dtype=torch.int32)
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        vandrel.ops.mha_fwd_kvcache_mla(*args.values())
    assert vandrel.emu.emudev_device_synchronize() == LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(QUERY_LENGTHS_REFUSED, printed), printed
