"""The operators under torch.compile and torch.library.opcheck.

A decoding step (schedule, then attention) compiled with inductor and
fullgraph=True runs the same kernels as in eager mode, so its results must be
bit-identical, with a static and with a dynamic batch size.

opcheck clones every tensor argument on its own, which separates vcache_
from kcache: the sub-tests that run the operator on such clones get the
operator's error for a value cache that is not the key cache's view, and the
process lives on. The same checks with the arguments as given pass.
"""

import pytest
import torch

vandrel = pytest.importorskip("vandrel")

from torch.testing._internal.optests.generate_tests import safe_fake_check, safe_schema_check  # noqa: E402

PAGE, D, DV = 64, 576, 512
VIEW = ("vcache_ must be kcache[..., :head_size_v], a view of the key cache: the values are read from the first "
        "head_size_v channels of the key cache's rows")


@pytest.fixture(autouse=True)
def small_device(device):
    """Few multiprocessors keep the emulated attention grid small."""
    if device.emulated:
        vandrel.emu.emudev_set_device_properties(0, 9, 0, 4)
    torch._dynamo.reset()
    yield device
    torch._dynamo.reset()


def batch(device, lens, s=2, h=16, dtype=torch.bfloat16, seed=0, page=PAGE):
    g = torch.Generator().manual_seed(seed)
    blocks = max((n + page - 1) // page for n in lens)
    kcache = torch.randn(len(lens) * blocks, page, 1, D, generator=g).to(dtype)
    block_table = torch.randperm(len(lens) * blocks, generator=g).to(torch.int32).view(len(lens), blocks)
    q = torch.randn(len(lens), s, h, D, generator=g).to(dtype)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    return tuple(device.to(t) for t in (q, kcache, block_table, seqlens))


def step(q, kcache, block_table, seqlens):
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // kcache.shape[2], kcache.shape[2])
    return vandrel.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, DV, tsm, num_splits, causal=True)


def assert_same(got, want, device):
    device.synchronize()
    for g, w in zip(got, want, strict=True):
        assert (g.shape, g.stride(), g.dtype) == (w.shape, w.stride(), w.dtype)
        assert torch.equal(g, w)


@pytest.mark.parametrize("page", [PAGE, 16])
def test_inductor_fullgraph_static(page, device):
    args = batch(device, [70, 200, 1], page=page)
    compiled = torch.compile(step, fullgraph=True, backend="inductor")
    assert_same(compiled(*args), step(*args), device)


def test_inductor_fullgraph_dynamic_batch(device):
    compiled = torch.compile(step, fullgraph=True, backend="inductor", dynamic=True)
    # Batch sizes other than the 2 query positions, which duck sizing would
    # tie them to.
    first = batch(device, [70, 200, 9], seed=1)
    assert_same(compiled(*first), step(*first), device)
    # Another batch size runs the same graph: no recompilation.
    second = batch(device, [130, 5, 64, 1, 300], seed=2)
    with torch._dynamo.config.patch(error_on_recompile=True):
        assert_same(compiled(*second), step(*second), device)


def test_compiled_call_refuses_at_trace_time(device):
    # The fake kernel raises the operator's error while the graph is traced.
    q, kcache, block_table, seqlens = batch(device, [70])

    def wrong_scale(q, kcache, block_table, seqlens):
        tsm, num_splits = vandrel.get_mla_metadata(seqlens, 32, 1)
        return vandrel.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :DV], DV, seqlens, block_table,
                                               float("nan"), False, tsm, num_splits)

    with pytest.raises(Exception, match="softmax_scale must be finite"):
        torch.compile(wrong_scale, fullgraph=True)(q, kcache, block_table, seqlens)


def decode_args(device, page=PAGE):
    q, kcache, block_table, seqlens = batch(device, [70, 3], s=1, page=page)
    tsm, num_splits = vandrel.ops.get_mla_metadata(seqlens, q.shape[2], 1)
    return (q, kcache, kcache[..., :DV], DV, seqlens, block_table, 0.04, False, tsm, num_splits)


def test_opcheck_of_the_attention_operator(device):
    results = torch.library.opcheck(vandrel.ops.mha_fwd_kvcache_mla.default, decode_args(device),
                                    raise_exception=False)
    assert results["test_autograd_registration"] == "SUCCESS"
    # Each of these runs the operator on separate clones of kcache and vcache_.
    for name in ("test_schema", "test_faketensor", "test_aot_dispatch_dynamic"):
        error = results[name]
        while error.__cause__ is not None and not isinstance(error, RuntimeError):
            error = error.__cause__
        assert isinstance(error, RuntimeError) and VIEW in str(error), (name, results[name])


@pytest.mark.parametrize("page", [PAGE, 1, 256])
@pytest.mark.parametrize("check", [safe_schema_check, safe_fake_check], ids=["schema", "faketensor"])
def test_opcheck_sub_tests_pass_with_the_aliasing_kept(check, page, device):
    # The schema check (no argument written, no result aliasing an input) and
    # the fake kernel against the real results, on the arguments as given.
    check(vandrel.ops.mha_fwd_kvcache_mla.default, decode_args(device, page), {}, copy_inputs=False)


# ---- a query length per sequence (a packed query) ------------------------------

def packed_batch(device, lens_k, lens_q, h=16, seed=0):
    q, kcache, block_table, seqlens = batch(device, lens_k, s=max(lens_q), h=h, seed=seed)
    packed = torch.cat([q[b, :n] for b, n in enumerate(lens_q)]).contiguous()
    sums = [0]
    for n in lens_q:
        sums.append(sums[-1] + n)
    return packed, kcache, block_table, seqlens, device.to(torch.tensor(sums, dtype=torch.int32))


MAX_Q = 4


def packed_step(q, kcache, block_table, seqlens, cu_seqlens_q):
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, MAX_Q * q.shape[1] // kcache.shape[2], kcache.shape[2])
    return vandrel.mha_fwd_kvcache_mla(q, kcache, block_table, seqlens, DV, tsm, num_splits, causal=True,
                                       cu_seqlens_q=cu_seqlens_q, max_seqlen_q=MAX_Q)


def test_inductor_fullgraph_dynamic_packed_query(device):
    compiled = torch.compile(packed_step, fullgraph=True, backend="inductor", dynamic=True)
    first = packed_batch(device, [70, 300, 9], [1, 4, 2], seed=1)
    assert_same(compiled(*first), packed_step(*first), device)
    # Other lengths and another batch size run the same graph.
    second = packed_batch(device, [130, 5, 64, 1, 450], [3, 0, 4, 1, 2], seed=2)
    with torch._dynamo.config.patch(error_on_recompile=True):
        assert_same(compiled(*second), packed_step(*second), device)


def packed_args(device):
    q, kcache, block_table, seqlens, cu = packed_batch(device, [70, 3], [2, 1])
    tsm, num_splits = vandrel.ops.get_mla_metadata(seqlens, 2 * q.shape[1], 1)
    return q, kcache, block_table, seqlens, cu, tsm, num_splits


@pytest.mark.parametrize("check", [safe_schema_check, safe_fake_check], ids=["schema", "faketensor"])
def test_opcheck_sub_tests_of_a_packed_query(check, device):
    q, kcache, block_table, seqlens, cu, tsm, num_splits = packed_args(device)
    args = (q, kcache, kcache[..., :DV], DV, seqlens, block_table, 0.04, True, tsm, num_splits, None, cu, 2)
    check(vandrel.ops.mha_fwd_kvcache_mla.default, args, {}, copy_inputs=False)


def test_opcheck_of_the_block_scaled_operator_with_a_packed_query(device):
    # No value cache to separate: every sub-test passes.
    from block_scaled_rows import block_scaled_rows

    q, kcache, block_table, seqlens, cu, tsm, num_splits = packed_args(device)
    rows = device.to(block_scaled_rows(kcache.cpu(), torch.Generator().manual_seed(0)))
    args = (q, rows, DV, seqlens, block_table, 0.04, True, tsm, num_splits, None, cu, 2)
    results = torch.library.opcheck(vandrel.ops.mha_fwd_kvcache_mla_block_scaled.default, args,
                                    raise_exception=False)
    assert all(r == "SUCCESS" for r in results.values()), results
