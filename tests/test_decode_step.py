"""Whole decoding steps on the operators' device against a float64 reference.

Each case computes a schedule with get_mla_metadata, runs
mha_fwd_kvcache_mla, and compares output and log-sum-exp with PyTorch's
scaled_dot_product_attention over the pages gathered through the block
table, in float64.

Tolerances. The inputs are rounded to the element type before the
reference sees them, so the reference differs from the device only by the
device's own rounding:
- probabilities are rounded to the element type before the value product:
  each term of the weighted mean of value rows carries a relative error of
  at most u (unit roundoff: 2^-8 bf16, 2^-11 fp16), i.e. an absolute error
  of at most u * max|v| for the row;
- the output is rounded to the element type once: relative u;
- scores, sums, log-sum-exps are float32 with an approximate log2: about
  1e-6 relative on values of order 10, far below the bound chosen for lse.
The bound is the worst case (every rounding in the same direction), so a
pass is never luck; a wrong page, head, mask or merge weight moves the lse
by far more than 1e-4 or the output by far more than u * max|v|.

Partition counts are set through the emulated device's multiprocessor
count; a different count gives a different schedule (other split points,
other combine capacity) and must not change the result beyond rounding.
Those cases need the emulated device; the others also run on an sm_90 GPU
against the real module.
"""

import math

import pytest
import torch
import torch.nn.functional as F

vandrel = pytest.importorskip("vandrel")

PAGE = 64
D, DV = 576, 512
UNIT_ROUNDOFF = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}
LSE_ATOL = 1e-4


pytestmark = pytest.mark.usefixtures("one_host_thread")


def set_partitions(parts, rows_per_key_head, num_heads_k):
    """Multiprocessor count that makes get_mla_metadata choose `parts`."""
    row_tiles = (rows_per_key_head + 63) // 64
    vandrel.emu.emudev_set_device_properties(0, 9, 0, parts * num_heads_k * row_tiles)


def make_batch(lens, s, h, hk, dtype, seed, q_view=False, table_gap=0):
    """Random query and cache; every sequence gets pages at shuffled places
    of one shared cache, and the block table may be a view with a row pitch
    wider than its rows."""
    g = torch.Generator().manual_seed(seed)
    b = len(lens)
    blocks = [(n + PAGE - 1) // PAGE for n in lens]
    width = max(max(blocks), 1)
    num_pages = sum(blocks) + 3  # a few pages nobody owns
    perm = torch.randperm(num_pages, generator=g).to(torch.int32)
    # Unused entries point at pages of other sequences: reading one shows.
    table_full = perm[torch.randint(0, num_pages, (b, width + table_gap), generator=g)].clone()
    at = 0
    for i, n in enumerate(blocks):
        table_full[i, :n] = perm[at : at + n]
        at += n
    block_table = table_full[:, :width]
    kcache = torch.randn(num_pages, PAGE, hk, D, generator=g).to(dtype)
    if q_view:
        # Heads outermost in memory, the head dimension padded: a view with
        # unit stride only in the last dimension.
        base = torch.randn(b, h, s, D + 64, generator=g).to(dtype)
        q = base[..., :D].transpose(1, 2)
    else:
        q = torch.randn(b, s, h, D, generator=g).to(dtype)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    return q, kcache, block_table, seqlens


def reference(q, kcache, block_table, seqlens, scale, causal):
    """Float64 attention per sequence over its gathered pages; a row that
    sees no key gives zeros and an lse of +inf."""
    b, s, h, d = q.shape
    hk = kcache.shape[2]
    g = h // hk
    out = torch.zeros(b, s, h, DV, dtype=torch.float64)
    lse = torch.full((b, h, s), math.inf, dtype=torch.float64)
    causal = causal and s > 1
    for i in range(b):
        n = int(seqlens[i])
        if n == 0:
            continue
        pages = block_table[i, : (n + PAGE - 1) // PAGE].long()
        k = kcache[pages].reshape(-1, hk, d)[:n].double()
        k = k.permute(1, 0, 2).repeat_interleave(g, dim=0)  # (h, n, d)
        v = k[..., :DV]
        qi = q[i].double().permute(1, 0, 2)  # (h, s, d)
        pos = torch.arange(s).unsqueeze(1)
        key = torch.arange(n).unsqueeze(0)
        mask = key <= n - s + pos if causal else torch.ones(s, n, dtype=torch.bool)
        seen = mask.any(-1)
        if not seen.any():
            continue
        o = F.scaled_dot_product_attention(qi[:, seen], k, v, attn_mask=mask[seen], scale=scale)
        scores = (qi @ k.transpose(1, 2) * scale).masked_fill(~mask, -math.inf)
        out[i][seen] = o.permute(1, 0, 2)
        lse[i][:, seen] = torch.logsumexp(scores[:, seen], -1)
    return out, lse


def check(out, lse, ref_out, ref_lse, kcache, dtype):
    u = UNIT_ROUNDOFF[dtype]
    vmax = kcache[..., :DV].abs().max().double().item()
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    torch.testing.assert_close(out.double(), ref_out, atol=u * vmax, rtol=2 * u)
    inf = torch.isinf(ref_lse)
    assert torch.equal(torch.isinf(lse) & (lse > 0), inf), "rows without keys have lse +inf, only they"
    torch.testing.assert_close(lse.double()[~inf], ref_lse[~inf], atol=LSE_ATOL, rtol=1e-6)


def decode(q, kcache, block_table, seqlens, causal, scale=None, device=None):
    """One step on the device of the `device` fixture; inputs and results are
    host tensors."""
    dev = device or DEVICE[0]
    q, kcache, block_table, seqlens = (dev.to(t) for t in (q, kcache, block_table, seqlens))
    h, hk = q.shape[2], kcache.shape[2]
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, q.shape[1] * h // hk, hk)
    out, lse = vandrel.mha_fwd_kvcache_mla(
        q, kcache, block_table, seqlens, DV, tsm, num_splits, softmax_scale=scale, causal=causal
    )
    dev.synchronize()
    return out.cpu(), lse.cpu(), num_splits.cpu()


# The device of the running test, for decode().
DEVICE = [None]


@pytest.fixture(autouse=True)
def current_device(device):
    """Every step starts from the default device (132 multiprocessors on the
    emulated one)."""
    DEVICE[0] = device
    yield
    DEVICE[0] = None


# (lengths, query positions, query heads, key heads, causal, query view,
# block-table gap). The emulator runs every thread of every block, so big
# head counts come with small batches. The e4m3 cache runs the same table
# (test_decode_fp8.py).
CASES = [
    pytest.param([0, 1, 200, 777], 1, 16, 1, False, False, 0, id="mixed_lengths_with_empty"),
    # 32 key blocks over 132 partitions: one piece per block.
    pytest.param([2000], 1, 16, 1, False, False, 0, id="one_sequence_many_splits"),
    pytest.param([64, 129, 700], 2, 32, 1, True, False, 5, id="two_positions_causal"),
    pytest.param([1, 65, 300], 2, 16, 1, False, True, 0, id="two_positions_view"),
    pytest.param([5, 130, 400], 4, 16, 1, True, False, 2, id="four_positions_causal"),
    pytest.param([300, 65], 1, 128, 1, False, False, 3, id="heads_128_two_tiles"),
    pytest.param([130, 1, 257], 2, 128, 2, True, False, 0, id="two_key_heads_64_each_causal"),
    pytest.param([190, 0, 66], 1, 32, 2, True, True, 2, id="two_key_heads_view_causal_flag_cleared"),
    pytest.param([(37 * i) % 150 for i in range(64)], 1, 16, 1, False, False, 1, id="batch_64"),
]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("lens,s,h,hk,causal,q_view,gap", CASES)
def test_decode_step_matches_reference(lens, s, h, hk, causal, q_view, gap, dtype):
    q, kcache, block_table, seqlens = make_batch(lens, s, h, hk, dtype, seed=len(lens) * 7 + h, q_view=q_view,
                                                 table_gap=gap)
    q_dev = DEVICE[0].to(q)
    out, lse, _ = decode(q_dev, kcache, block_table, seqlens, causal)
    ref_out, ref_lse = reference(q, kcache, block_table, seqlens, D**-0.5, causal)
    check(out, lse, ref_out, ref_lse, kcache, dtype)
    assert torch.equal(q_dev.cpu(), q), "the caller's query is never written"


# A causal query position that sees nothing: its rows are zeros with lse
# +inf, the next position sees the one key.
def test_causal_position_without_keys():
    dtype = torch.bfloat16
    q, kcache, block_table, seqlens = make_batch([1, 2], 2, 16, 1, dtype, seed=5)
    out, lse, _ = decode(q, kcache, block_table, seqlens, True)
    ref_out, ref_lse = reference(q, kcache, block_table, seqlens, D**-0.5, True)
    assert torch.isinf(ref_lse[0, :, 0]).all() and not torch.isinf(ref_lse[0, :, 1]).any()
    check(out, lse, ref_out, ref_lse, kcache, dtype)


# Partition counts around the combine capacities; 160 is the largest the
# launcher takes. (lengths, query positions, query heads, causal, counts)
PARTITION_CASES = [
    pytest.param([700, 1, 1500, 0, 90], 1, 16, False, [1, 2, 33, 132, 160], id="mixed"),
    pytest.param([300, 900], 2, 32, True, [1, 2, 33, 132, 160], id="two_positions_causal"),
    # 59 one-block pieces of one sequence: capacity 64, splits beyond the
    # first value of every lane.
    pytest.param([3776], 1, 16, False, [1, 64], id="fifty_nine_splits"),
]


@pytest.mark.emudev
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("lens,s,h,causal,counts", PARTITION_CASES)
def test_partition_count_does_not_change_result(lens, s, h, causal, counts, dtype):
    hk = 1
    q, kcache, block_table, seqlens = make_batch(lens, s, h, hk, dtype, seed=11)
    ref_out, ref_lse = reference(q, kcache, block_table, seqlens, D**-0.5, causal)
    u = UNIT_ROUNDOFF[dtype]
    vmax = kcache[..., :DV].abs().max().double().item()
    first = None
    for parts in counts:
        set_partitions(parts, s * h // hk, hk)
        out, lse, num_splits = decode(q, kcache, block_table, seqlens, causal)
        splits = (num_splits[1:] - num_splits[:-1]).tolist()
        if parts == 1:
            assert splits == [1] * len(lens)
        else:
            assert max(splits) > 1, f"{parts} partitions split no sequence: {splits}"
        check(out, lse, ref_out, ref_lse, kcache, dtype)
        if first is None:
            first = (out, lse)
            continue
        # Both sides carry their own probability rounding.
        torch.testing.assert_close(out.double(), first[0].double(), atol=2 * u * vmax, rtol=4 * u)
        torch.testing.assert_close(lse, first[1], atol=2 * LSE_ATOL, rtol=1e-6)


@pytest.mark.emudev
def test_dispatcher_and_package_agree():
    """The package wrapper and the raw operators are one computation: the
    same schedule and bit-identical results; the default scale is
    1/sqrt(576)."""
    dtype = torch.float16
    lens, s, h, hk = [150, 400], 2, 16, 1
    q, kcache, block_table, seqlens = make_batch(lens, s, h, hk, dtype, seed=3)
    set_partitions(3, s * h // hk, hk)
    out_pkg, lse_pkg, num_splits_pkg = decode(q, kcache, block_table, seqlens, True)

    tsm, num_splits = vandrel.ops.get_mla_metadata(seqlens, s * h // hk, hk)
    assert torch.equal(num_splits, num_splits_pkg)
    out_op, lse_op = vandrel.ops.mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :DV], DV, seqlens, block_table, D**-0.5, True, tsm, num_splits
    )
    assert vandrel.emu.emudev_device_synchronize() == 0
    assert torch.equal(out_op, out_pkg) and torch.equal(lse_op, lse_pkg)


# Scales of zero and below: hidden keys (a partial last page whose unused
# rows hold garbage, causal masking) never contribute; scale 0 averages the
# visible keys and gives lse = ln(their number); a negative scale weighs the
# smallest scores most, also where the raw maximum as the exponent's
# reference would overflow. The largest scales accepted (+-1024) keep the
# accuracy of ordinary ones.
SCALE_CASES = [
    pytest.param([70, 1, 200], 1, 16, False, id="partial_pages"),
    pytest.param([130, 66, 257], 2, 16, True, id="two_positions_causal"),
]


@pytest.mark.parametrize("scale", [0.0, -(D**-0.5), -0.5, 1024.0, -1024.0],
                         ids=["zero", "minus_default", "minus_half", "bound", "minus_bound"])
@pytest.mark.parametrize("lens,s,h,causal", SCALE_CASES)
def test_scales_of_zero_below_and_at_the_bound(lens, s, h, causal, scale):
    dtype = torch.bfloat16
    q, kcache, block_table, seqlens = make_batch(lens, s, h, 1, dtype, seed=21)
    out, lse, _ = decode(q, kcache, block_table, seqlens, causal, scale=scale)
    ref_out, ref_lse = reference(q, kcache, block_table, seqlens, scale, causal)
    check(out, lse, ref_out, ref_lse, kcache, dtype)
    if scale == 0.0:
        # Every row sees its sequence's first n - (positions after its own) keys.
        seen = torch.tensor([[n - (s - 1 - i) if causal and s > 1 else n for i in range(s)] for n in lens])
        want = torch.log(seen.double()).unsqueeze(1).expand(-1, h, -1)
        visible = seen.unsqueeze(1).expand(-1, h, -1) > 0
        torch.testing.assert_close(lse.double()[visible], want[visible], atol=LSE_ATOL, rtol=1e-6)


def test_strides_of_size_one_dimensions_do_not_matter():
    # Neither the value cache's view check nor the alignment check looks at
    # the stride of a dimension of size 1: it never reaches an address.
    dev = DEVICE[0]
    q, kcache, block_table, seqlens = (dev.to(t) for t in make_batch([70, 130], 1, 16, 1, torch.bfloat16, seed=9))
    b, _, h, _ = q.shape
    odd_q = q.as_strided(q.shape, (h * D, 5, D, 1))
    vcache = kcache[..., :DV]
    odd_vcache = vcache.as_strided(vcache.shape, vcache.stride()[:2] + (3, 1))
    tsm, num_splits = vandrel.ops.get_mla_metadata(seqlens, h, 1)
    want = vandrel.ops.mha_fwd_kvcache_mla(q, kcache, vcache, DV, seqlens, block_table, 0.1, False, tsm, num_splits)
    got = vandrel.ops.mha_fwd_kvcache_mla(odd_q, kcache, odd_vcache, DV, seqlens, block_table, 0.1, False, tsm,
                                          num_splits)
    dev.synchronize()
    assert all(torch.equal(g, w) for g, w in zip(got, want))


# A non-finite value in the value channels of a key row reaches every
# position of the sequence, also those the causal mask hides the row from:
# their weight of it is 0, and 0 * NaN is NaN in the value product. In the
# score channels (512:576) it stays where the row is visible.
@pytest.mark.parametrize("channel, hidden_row_nan", [(5, True), (520, False)], ids=["value", "score_only"])
def test_non_finite_key_hidden_by_the_causal_mask(channel, hidden_row_nan):
    dtype = torch.bfloat16
    lens, s, h = [130], 2, 16
    q, kcache, block_table, seqlens = make_batch(lens, s, h, 1, dtype, seed=13)
    # Token 129, the last one: visible to position 1 only.
    kcache[int(block_table[0, 2]), 1, 0, channel] = float("nan")
    out, lse, _ = decode(q, kcache, block_table, seqlens, True)
    assert out[0, 1].isnan().any(-1).all(), "position 1 sees the row"
    hidden = out[0, 0]
    assert hidden[:, channel if channel < DV else 0].isnan().all() == hidden_row_nan
    others = torch.ones(DV, dtype=torch.bool)
    if channel < DV:
        others[channel] = False
    assert hidden[:, others].isfinite().all() and lse[0, :, 0].isfinite().all()
