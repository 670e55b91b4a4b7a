"""The parameter records the operators hand to the device, byte for byte.

The emulated build remembers the record of every recent launch; a valid
call's launches are read back here and compared with what the record must
hold for the tensors of the call.
"""

import ctypes
import struct

import pytest
import torch

from conftest import DECODE_LAYOUT, METADATA_LAYOUT, unpack_record

vandrel = pytest.importorskip("vandrel")

pytestmark = [
    pytest.mark.emulated_build,
    pytest.mark.emudev,
    pytest.mark.skipif(not vandrel.emulated, reason="needs the emulated build"),
]

LIB = vandrel.emu

DECODE_GAPS = [range(29, 32)]
decode = unpack_record


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.fixture(autouse=True)
def small_device(emu):
    # Few multiprocessors keep the emulated attention grid small.
    emu.emudev_set_device_properties(0, 9, 0, 4)


def launches_since(count):
    """(geometry, record bytes) of the launches after `count`, oldest first."""
    found = []
    for back in range(LIB.vandrel_emu_launch_count() - count):
        geometry = (ctypes.c_ulonglong * 7)()
        raw = (ctypes.c_ubyte * 256)()
        size = LIB.vandrel_emu_recent_launch(back, geometry, raw, 256)
        assert size > 0, "launch no longer remembered"
        found.append((tuple(geometry), bytes(raw[:size])))
    return found[::-1]


def test_metadata_record():
    seqlens = torch.tensor([100, 300, 0], dtype=torch.int32)
    before = LIB.vandrel_emu_launch_count()
    tile_scheduler_metadata, num_splits = vandrel.ops.get_mla_metadata(seqlens, 64, 1)
    [(geometry, raw)] = launches_since(before)
    assert geometry == (1, 1, 1, 32, 1, 1, 0)
    assert decode(METADATA_LAYOUT, raw) == dict(
        seqlens_k_ptr=seqlens.data_ptr(),
        tile_scheduler_metadata_ptr=tile_scheduler_metadata.data_ptr(),
        num_splits_ptr=num_splits.data_ptr(),
        batch_size=3,
        block_n=64,
        overhead_blocks=5,
        num_sm_parts=4,
    )


def folded(q, heads_k):
    b, s, h, d = q.shape
    return q.view(b, s, heads_k, h // heads_k, d).transpose(2, 3).reshape(b, s * (h // heads_k), heads_k, d)


CASES = {
    # seqlen 1: the causal request is dropped; scale 1 shows the rounding of log2(e).
    "seqlen1_causal": dict(batch=2, seqlen=1, heads=16, heads_k=1, causal=True, scale=1.0),
    "seqlen2_128_heads": dict(batch=2, seqlen=2, heads=128, heads_k=1, causal=True, scale=576**-0.5),
    # Two key heads and two positions: the fold and both unfolds copy. The
    # scale's product with log2(e) rounds to another float when it is formed
    # from the float scale or in float arithmetic.
    "two_key_heads": dict(batch=1, seqlen=2, heads=4, heads_k=2, causal=False, scale=0.5004807362210215),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_decode_record(case):
    b, s, h, hk = case["batch"], case["seqlen"], case["heads"], case["heads_k"]
    g = h // hk
    torch.manual_seed(0)
    # A cache pool with room between the page blocks, and a block table with
    # room at the end of every row, so that both strides are their own.
    pool = torch.randn(2 * 4 * b, 64, hk, 576).to(torch.bfloat16)
    kcache = pool[::2]
    vcache = kcache[..., :512]
    block_table = torch.zeros(b, 8, dtype=torch.int32)[:, :4]
    block_table.copy_(torch.randperm(4 * b, dtype=torch.int32).view(b, 4))
    seqlens = torch.full((b,), 100, dtype=torch.int32)
    tile_scheduler_metadata, num_splits = vandrel.ops.get_mla_metadata(seqlens, s * g, hk)
    q = torch.randn(b, s, h, 576).to(torch.bfloat16)
    q_copy = q.clone()

    before = LIB.vandrel_emu_launch_count()
    out, lse = vandrel.ops.mha_fwd_kvcache_mla(
        q, kcache, vcache, 512, seqlens, block_table, case["scale"], case["causal"],
        tile_scheduler_metadata, num_splits,
    )
    launches = launches_since(before)

    assert torch.equal(q, q_copy) and q.shape == (b, s, h, 576), "the caller's q is neither rebound nor written"
    assert out.shape == (b, s, h, 512) and out.dtype == torch.bfloat16
    assert lse.shape == (b, h, s) and lse.dtype == torch.float32

    # Every launch of the call (attention, then combine) carries the same record.
    records = {raw for _, raw in launches}
    assert len(launches) == 2 and len(records) == 1
    raw = records.pop()
    assert len(raw) == 248
    for gap in DECODE_GAPS:
        assert raw[gap.start:gap.stop] == bytes(len(gap)), f"gap {gap} is not zero"
    got = decode(DECODE_LAYOUT, raw)

    fq = folded(q, hk)
    s_f = s * g
    want = dict(
        batch_size=b, seqlen_q=s_f, d_qk=576, d_v=512, num_heads_k=hk, head_ratio=1, ngroups=g,
        is_causal=case["causal"] and s > 1,
        softmax_scale=f32(case["scale"]),
        softmax_scale_log2=f32(case["scale"] * 1.4426950408889634),
        seqlens_k_ptr=seqlens.data_ptr(), k_ptr=kcache.data_ptr(), v_ptr=vcache.data_ptr(),
        q_batch_stride=fq.stride(0), q_row_stride=fq.stride(1), q_head_stride=fq.stride(2),
        k_batch_stride=2 * 64 * hk * 576, k_row_stride=hk * 576, k_head_stride=576,
        v_batch_stride=2 * 64 * hk * 576, v_row_stride=hk * 576, v_head_stride=576,
        o_batch_stride=s_f * hk * 512, o_row_stride=hk * 512, o_head_stride=512,
        block_table_ptr=block_table.data_ptr(), block_table_batch_stride=8,
        page_block_size=64, num_blocks=4 * b,
        tile_scheduler_metadata_ptr=tile_scheduler_metadata.data_ptr(),
        num_sm_parts=tile_scheduler_metadata.shape[0], max_num_blocks_per_seq=4,
        num_splits_ptr=num_splits.data_ptr(),
    )
    for name, value in want.items():
        assert got[name] == value, name
    if case["scale"] == 1.0:
        assert got["softmax_scale_log2"] == 1.4426950216293335
    if case["scale"] == 0.5004807362210215:
        assert got["softmax_scale_log2"] not in (
            f32(f32(case["scale"]) * 1.4426950408889634), f32(f32(case["scale"]) * f32(1.4426950408889634)))

    if hk == 1:
        # The fold and the unfolds are views: the record points at the
        # caller's q and at the storage of the returned tensors.
        assert got["q_ptr"] == q.data_ptr()
        assert got["o_ptr"] == out.data_ptr() and got["softmax_lse_ptr"] == lse.data_ptr()
        assert lse.stride() == (h * s, 1, h)
    else:
        assert got["q_ptr"] != q.data_ptr()
        assert out.is_contiguous() and lse.is_contiguous()
    scratch = [got["softmax_lse_accum_ptr"], got["o_accum_ptr"]]
    assert all(scratch) and len({*scratch, got["o_ptr"], got["softmax_lse_ptr"]}) == 4



@pytest.mark.parametrize("heads_k, seqlen, heads", [(1, 2, 32), (2, 2, 4), (1, 1, 16)])
def test_fake_kernel_matches_the_results(heads_k, seqlen, heads):
    # opcheck's fake-tensor test clones every argument, which separates
    # vcache_ from kcache and trips the launcher's aliasing assertion; the
    # fake results are therefore compared with a real call directly, the
    # strided lse of one key head included.
    from torch._subclasses.fake_tensor import FakeTensorMode

    seqlens = torch.tensor([70, 3], dtype=torch.int32)
    tile_scheduler_metadata, num_splits = vandrel.ops.get_mla_metadata(seqlens, seqlen * heads // heads_k, heads_k)
    kcache = torch.randn(4, 64, heads_k, 576).to(torch.half)
    args = (
        torch.randn(2, seqlen, heads, 576).to(torch.half), kcache, kcache[..., :512], 512, seqlens,
        torch.tensor([[0, 1], [2, 3]], dtype=torch.int32), 0.5, True, tile_scheduler_metadata, num_splits,
    )
    real = vandrel.ops.mha_fwd_kvcache_mla(*args)
    with FakeTensorMode() as mode:
        fake = vandrel.ops.mha_fwd_kvcache_mla(*[mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args])
    for r, f in zip(real, fake, strict=True):
        assert (f.shape, f.stride(), f.dtype, f.device) == (r.shape, r.stride(), r.dtype, r.device)
