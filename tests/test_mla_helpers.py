"""The latent-attention weight helpers against a float64 implementation of
the same algebra, each family's softmax scale against its own attention
module, and the paged latent cache (its rows read back through the
operator)."""

import math

import pytest
import torch

import vandrel
from vandrel import mla
from vandrel.paged_cache import PagedLatentCache

H, NOPE, V, R = 16, 128, 128, 512


def _weights(seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.randn(H * (NOPE + V), R, generator=gen) * R ** -0.5, gen


def test_absorption_is_the_models_algebra():
    """Scores and value outputs of the absorbed form equal those of the
    expanded form (float64), and the helpers are that algebra within the
    rounding of their result type."""
    w, gen = _weights()
    n = 37
    latent = torch.randn(n, R, generator=gen, dtype=torch.float64)
    k_pe = torch.randn(n, 64, generator=gen, dtype=torch.float64)
    q_nope = torch.randn(2, 3, H, NOPE, generator=gen, dtype=torch.float64)
    q_pe = torch.randn(2, 3, H, 64, generator=gen, dtype=torch.float64)
    w64 = w.double().view(H, NOPE + V, R)
    # The model's expanded form: per-head keys and values from kv_b_proj.
    k_nope = torch.einsum("hdr,nr->hnd", w64[:, :NOPE], latent)
    values = torch.einsum("hvr,nr->hnv", w64[:, NOPE:], latent)
    scores = torch.einsum("bshd,hnd->bshn", q_nope, k_nope) + torch.einsum("bshd,nd->bshn", q_pe, k_pe)
    probs = torch.softmax(scores * 0.1, -1)
    expected_out = torch.einsum("bshn,hnv->bshv", probs, values)

    proj = mla.split_kv_b_proj(w, H, NOPE, V)
    assert proj.w_uk.shape == (H, NOPE, R) and proj.w_uv.shape == (H, V, R) and proj.w_uk.dtype == torch.float32
    rows = mla.cache_rows(latent, k_pe)
    q = mla.absorbed_query(q_nope.float(), q_pe.float(), proj.w_uk)
    assert q.shape == (2, 3, H, 576) and q.is_contiguous()
    absorbed = torch.einsum("bshc,nc->bshn", q.double(), rows)
    assert torch.allclose(absorbed, scores, rtol=1e-4, atol=1e-4 * scores.abs().max().item())
    out_lat = torch.einsum("bshn,nc->bshc", probs, rows[:, :512])
    out = mla.value_output(out_lat.float(), proj.w_uv)
    assert out.shape == (2, 3, H, V)
    assert torch.allclose(out.double(), expected_out, rtol=1e-4, atol=1e-5)

    # In bf16 the products are float32 and rounded once at the end.
    for dtype, unit in ((torch.bfloat16, 2.0 ** -8), (torch.float16, 2.0 ** -11)):
        qb = mla.absorbed_query(q_nope.to(dtype), q_pe.to(dtype), proj.w_uk)
        exact = torch.einsum("bshd,hdc->bshc", q_nope.to(dtype).double(), w64[:, :NOPE].float().double())
        assert qb.dtype == dtype
        assert ((qb[..., :512].double() - exact).abs() <= unit * exact.abs() + 1e-6).all()
        assert torch.equal(qb[..., 512:], q_pe.to(dtype))
        ob = mla.value_output(out_lat.to(dtype), proj.w_uv)
        exact = torch.einsum("bshc,hvc->bshv", out_lat.to(dtype).double(), w64[:, NOPE:].float().double())
        assert ob.dtype == dtype and ((ob.double() - exact).abs() <= unit * exact.abs() + 1e-6).all()


@pytest.mark.parametrize("call,match", [
    (lambda p: mla.split_kv_b_proj(torch.zeros(10, R), H, NOPE, V), "output features"),
    (lambda p: mla.absorbed_query(torch.zeros(1, H, NOPE), torch.zeros(1, H, 32), p.w_uk), "576"),
    (lambda p: mla.absorbed_query(torch.zeros(1, 8, NOPE), torch.zeros(1, 8, 64), p.w_uk), "w_uk"),
    (lambda p: mla.value_output(torch.zeros(1, H, 256), p.w_uv), "w_uv"),
    (lambda p: mla.cache_rows(torch.zeros(3, 512), torch.zeros(2, 64)), "cache rows"),
])
def test_helper_shape_errors(call, match):
    proj = mla.split_kv_b_proj(_weights()[0], H, NOPE, V)
    with pytest.raises(ValueError, match=match):
        call(proj)


YARN = {"rope_type": "yarn", "factor": 40.0, "mscale": 1.0, "mscale_all_dim": 1.0,
        "original_max_position_embeddings": 4096, "beta_fast": 32.0, "beta_slow": 1.0}


@pytest.mark.parametrize("rope", [None, YARN], ids=["plain", "yarn"])
@pytest.mark.parametrize("family", ["glm4_moe_lite", "glm_moe_dsa", "deepseek_v3", "minicpm3", "mistral4", "hy_v4",
                                    "kimi_linear"])
def test_softmax_scale_is_the_models(family, rope):
    pytest.importorskip("transformers")
    from vandrel.integrations.tiny_models import tiny_config, tiny_model
    import vandrel.integrations.transformers as vt

    config = tiny_config(family, num_layers=2, rope_scaling=rope)
    model = tiny_model(family, num_layers=2, rope_scaling=rope)
    (module, *_) = vt.supported_attention_modules(model)
    assert mla.softmax_scale(config) == pytest.approx(module.scaling, rel=1e-12)
    assert mla.softmax_scale(config) != pytest.approx(576 ** -0.5)
    if rope and family != "kimi_linear":
        m = 0.1 * math.log(40.0) + 1.0
        assert mla.softmax_scale(config) == pytest.approx(192 ** -0.5 * m * m)


# --- the paged cache ----------------------------------------------------------------------------------


def _rows(n, seed, h=1):
    gen = torch.Generator().manual_seed(seed)
    return torch.randn(n, h, 512, generator=gen), torch.randn(n, h, 64, generator=gen)


def _gathered(cache, layer, seq_id):
    """The rows of a sequence, in token order, as the operator addresses them."""
    n = cache.length(seq_id)
    bt = cache.block_table[seq_id]
    t = torch.arange(n)
    return cache.k_cache(layer)[bt[t // 64].long(), t % 64]


def test_paged_cache_append_fork_free():
    cache = PagedLatentCache(2, 6, 4, 3, kv_format="bf16")
    a, b = cache.new_sequence(), cache.new_sequence()
    la, pa = _rows(70, 1)
    lb, pb = _rows(5, 2)
    slots = cache.reserve([a], 70)
    cache.write(0, slots, la, pa)
    cache.write(1, slots, -la, pa)
    slots = cache.reserve([b], 5)
    cache.write(0, slots, lb, pb)
    cache.write(1, slots, lb, pb)
    assert cache.cache_seqlens[:2].tolist() == [70, 5] and cache.free_pages == 3
    expect = torch.cat([la, pa], -1).to(torch.bfloat16)
    assert torch.equal(_gathered(cache, 0, a), expect)
    assert torch.equal(_gathered(cache, 1, a)[..., :512], -expect[..., :512])

    # A step of both: one new row each; the slots follow every sequence's length.
    slots = cache.reserve([a, b], 1)
    assert slots.shape == (2, 1)
    one_l, one_p = _rows(2, 3)
    cache.write(0, slots, one_l, one_p)
    assert torch.equal(_gathered(cache, 0, a)[70], torch.cat([one_l[0], one_p[0]], -1).to(torch.bfloat16))
    assert torch.equal(_gathered(cache, 0, b)[5], torch.cat([one_l[1], one_p[1]], -1).to(torch.bfloat16))

    # append: both layers' rows at once.
    d = cache.new_sequence()
    ld, pd = _rows(4, 6)
    cache.append([d], [ld[None], 2 * ld[None]], [pd[None], pd[None]])
    assert torch.equal(_gathered(cache, 1, d)[:, 0, :512], (2 * ld[:, 0]).to(torch.bfloat16))
    with pytest.raises(ValueError, match="all 2 layers"):
        cache.append([d], [ld[None]], [pd[None]])
    assert cache.length(d) == 4
    cache.free(d)

    # Fork: the full page is shared, the partial one copied.
    c = cache.fork(a)
    assert cache.length(c) == 71
    assert cache.block_table[c, 0] == cache.block_table[a, 0] and cache.block_table[c, 1] != cache.block_table[a, 1]
    before = _gathered(cache, 0, a).clone()
    assert torch.equal(_gathered(cache, 0, c), before)
    cache.write(0, cache.reserve([c], 1), *_rows(1, 4))
    assert torch.equal(_gathered(cache, 0, a), before)   # the parent's rows are untouched
    cache.free(a)
    assert torch.equal(_gathered(cache, 0, c)[:71], before)  # the shared page lives on with the child
    pages_c = cache.block_table[c, :2].tolist()
    cache.free(c)
    assert cache.cache_seqlens[c] == 0 and cache.free_pages == 6 - 1
    assert set(pages_c) <= set(cache._free_pages)

    # Step tensors of a subset of rows, in the caller's order.
    bt, lens = cache.step_tensors([b])
    assert lens.tolist() == [6] and bt.shape == (1, 3)


@pytest.mark.parametrize("call,error,match", [
    (lambda c, s: c.reserve([s], 64 * 3 + 1), ValueError, "room for 192"),
    (lambda c, s: c.reserve([s, c.new_sequence(), c.new_sequence()], 64 * 2), RuntimeError, "out of cache pages"),
    (lambda c, s: c.reserve([s, s], 1), ValueError, "twice"),
    (lambda c, s: c.reserve([3], 1), ValueError, "not a live sequence"),
    (lambda c, s: c.write(2, torch.zeros(1, dtype=torch.long), *_rows(1, 0)), IndexError, "layer 2"),
    (lambda c, s: c.write(0, torch.zeros(2, dtype=torch.long), *_rows(1, 0)), ValueError, "2 slots"),
    (lambda c, s: c.set_kv_scale(0, 2.0), ValueError, "e4m3 format only"),
])
def test_paged_cache_errors_change_nothing(call, error, match):
    cache = PagedLatentCache(2, 4, 4, 3)
    s = cache.new_sequence()
    cache.write(0, cache.reserve([s], 10), *_rows(10, 0))
    state = (cache.block_table.clone(), cache.cache_seqlens.clone(), cache.free_pages, cache.length(s))
    with pytest.raises(error, match=match):
        call(cache, s)
    assert torch.equal(cache.block_table[:1], state[0][:1]) and torch.equal(cache.cache_seqlens[:1], state[1][:1])
    assert (cache.free_pages, cache.length(s)) == state[2:]


@pytest.mark.parametrize("kwargs,match", [
    (dict(kv_format="int8"), "kv_format"),
    (dict(kv_scale=0.5), "e4m3 format only"),
    (dict(kv_format="e4m3", kv_scale=0.0), "positive and finite"),
    (dict(kv_format="e4m3", kv_scale=float("nan")), "positive and finite"),
    (dict(page_size=48), "page_size must be a power of two from 1 to 256, got 48"),
    (dict(page_size=512), "page_size must be a power of two from 1 to 256, got 512"),
])
def test_paged_cache_construction_errors(kwargs, match):
    with pytest.raises(ValueError, match=match):
        PagedLatentCache(1, 2, 1, 1, **kwargs)


def test_skipped_slots_and_e4m3_rows():
    cache = PagedLatentCache(1, 2, 1, 2, kv_format="e4m3", kv_scale=0.01)
    s = cache.new_sequence()
    slots = cache.reserve([s], 3)
    lat, pe = _rows(3, 5)
    lat, pe = lat * 0.5, pe * 0.5
    mapping = slots.clone()
    mapping[0, 1] = -1                                  # skipped: the row stays as it was (zero)
    cache.write(0, mapping, lat, pe)
    rows = _gathered(cache, 0, s).float() * 0.01
    real = torch.cat([lat, pe], -1)
    expect = ((real / 0.01).clamp(-448, 448).to(torch.float8_e4m3fn).float() * 0.01)
    assert torch.equal(rows[0], expect[0]) and torch.equal(rows[2], expect[2])
    assert (rows[1] == 0).all()
    assert ((rows[0] - real[0]).abs() <= 2 ** -4 * real[0].abs() + 0.01 * 2 ** -9).all()
    cache.set_kv_scale(0, torch.tensor([0.02]))
    assert cache.kv_scale(0).item() == pytest.approx(0.02)


@pytest.mark.emulated_build
@pytest.mark.parametrize("page_size", [64, 16])
@pytest.mark.parametrize("kv_format", ["bf16", "fp16", "e4m3"])
def test_paged_cache_serves_the_operator(kv_format, page_size):
    """The block table, lengths and caches the paged cache hands out are what
    the operator reads: a step over two sequences of 65 and 3 tokens against
    a float64 attention over the rows written, in pages of 64 and of 16
    tokens."""
    dtype = torch.float16 if kv_format == "fp16" else torch.bfloat16
    per_64 = 64 // page_size
    cache = PagedLatentCache(1, 4 * per_64, 2, 2 * per_64, kv_format=kv_format,
                             kv_scale=0.05 if kv_format == "e4m3" else None, page_size=page_size)
    a, b = cache.new_sequence(), cache.new_sequence()
    written = {}
    for seq, n, seed in ((b, 3, 1), (a, 65, 2)):      # b first: a's pages are not the first ones
        lat, pe = _rows(n, seed)
        cache.write(0, cache.reserve([seq], n), lat, pe)
        written[seq] = torch.cat([lat, pe], -1)
    gen = torch.Generator().manual_seed(9)
    q = torch.randn(2, 1, 16, 576, generator=gen).to(dtype)
    bt, lens = cache.step_tensors([a, b])
    md, ns = vandrel.get_mla_metadata(lens, 16, 1)
    out, _ = vandrel.mha_fwd_kvcache_mla(q, cache.k_cache(0), bt, lens, 512, md, ns, softmax_scale=0.05,
                                         kv_scale=cache.kv_scale(0))
    for i, seq in enumerate((a, b)):
        rows = written[seq]
        if kv_format == "e4m3":
            rows = (rows / 0.05).clamp(-448, 448).to(torch.float8_e4m3fn).double() * 0.05
        else:
            rows = rows.to(dtype).double()
        p = torch.softmax(q[i, 0].double() @ rows[:, 0].T * 0.05, -1)
        ref = p @ rows[:, 0, :512]
        assert (out[i, 0].double() - ref).abs().max() <= 4 * 2.0 ** -8 * rows.abs().max()
