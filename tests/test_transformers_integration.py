"""Decoding steps of transformers' latent-attention models through vandrel,
against the models' own eager attention.

Every case builds a tiny random-weight model with the real attention
dimensions (vandrel.integrations.tiny_models), runs a prompt and one
decoding step three times, and compares the step's attention outputs (every
layer) and logits:

- ``fp32``: the model's own code in float32 (the reference);
- ``own``: the model's own code in the test's dtype (bf16 or fp16);
- ``vandrel``: the same low-precision model with a VandrelCache, so the step
  runs through the paged cache and the operator.

vandrel must be no further from the float32 run than the model's own code
(relative RMS distance, with the slack of SLACK). With an e4m3 cache the
three runs all read the same e4m3-rounded rows (a reference cache rounds them
as the pages do), so the comparison measures the decoding, not the format.
"""

import copy
import os
import subprocess
import sys

import pytest
import torch

transformers = pytest.importorskip("transformers")

import vandrel  # noqa: E402
import vandrel.integrations.transformers as vt  # noqa: E402
from conftest import ROOT  # noqa: E402
from transformers.cache_utils import DynamicCache, DynamicLayer  # noqa: E402
from vandrel.integrations.tiny_models import FAMILIES, tiny_model  # noqa: E402

pytestmark = pytest.mark.emulated_build

BIG = os.environ.get("VANDREL_TEST_BIG") == "1"
DTYPES = {"bf16": torch.bfloat16, "fp16": torch.float16}
# vandrel rounds at other places than the model's code (the absorbed query,
# the probabilities before the value product, the value up-projection of a
# 512-channel sum instead of a 128-channel one), so its distance from float32
# is of the same size but not the same value: up to a quarter more is
# accepted, plus a floor of a quarter of the type's unit for cases where
# both distances are tiny (a short sequence in fp16).
SLACK = 1.25
FLOOR = {torch.bfloat16: 2.0 ** -10, torch.float16: 2.0 ** -13}


def rel_rms(x, ref):
    return ((x.double() - ref.double()).norm() / ref.double().norm().clamp_min(1e-30)).item()


# One e4m3 scale for every run of a case (the rows stay well inside its range).
E4M3_SCALE = 2.0 ** -5


class _RoundedLayer(DynamicLayer):
    """The model's own cache layer, holding its rows rounded as an e4m3 page
    holds them, while the prompt's own attention sees them unrounded, as
    with a VandrelCache."""

    def _round(self, x):
        return ((x.float() / E4M3_SCALE).clamp(-448, 448).to(torch.float8_e4m3fn).float() * E4M3_SCALE).to(x.dtype)

    def update(self, key_states, value_states, *args, **kwargs):
        prompt = not self.is_initialized
        keys, values = super().update(self._round(key_states), self._round(value_states))
        return (key_states, value_states) if prompt else (keys, values)


class _RoundedIndexedLayer(_RoundedLayer):
    def update_indexer(self, keys):
        self.indexer_keys = keys if getattr(self, "indexer_keys", None) is None else torch.cat(
            [self.indexer_keys, keys], dim=1)
        return self.indexer_keys


def _own_cache(model, kv_format):
    cache = DynamicCache(config=model.config)
    if kv_format == "e4m3":
        for m in vt.supported_attention_modules(model):
            cache.layers[m.layer_idx] = _RoundedIndexedLayer()
    return cache


def _inputs(prompt_lens, s_q, vocab, seed):
    """Left-padded prompts, their masks and positions, and s_q new tokens."""
    gen = torch.Generator().manual_seed(seed)
    b, p = len(prompt_lens), max(prompt_lens)
    ids = torch.randint(0, vocab, (b, p + s_q), generator=gen)
    mask = torch.ones(b, p + s_q, dtype=torch.long)
    for i, n in enumerate(prompt_lens):
        mask[i, : p - n] = 0
    positions = (mask.cumsum(-1) - 1).clamp_min(0)
    return ids, mask, positions, p


def _zero_attention(module, query, key, value, *args, **kwargs):
    return query.new_zeros(query.shape[0], query.shape[2], query.shape[1], value.shape[-1]), None


def _run(model, cache, inputs, s_q, attentions=False, skip_prompt_attention=False):
    """Prompt, then one step of s_q positions; the step's attention outputs
    (every latent-attention layer) and logits. ``skip_prompt_attention``
    (one-layer models only) replaces the prompt's attention by zeros: the
    rows it caches do not depend on it, and its scores over thousands of
    tokens and 128 heads do not fit this machine's memory."""
    ids, mask, positions, p = inputs
    captured = {}
    modules = vt.supported_attention_modules(model)
    hooks = [m.register_forward_hook(lambda mod, a, out, i=m.layer_idx: captured.__setitem__(i, out[0]))
             for m in modules]
    family = sys.modules[type(modules[0]).__module__]
    own_attention = family.eager_attention_forward
    try:
        with torch.no_grad():
            if skip_prompt_attention:
                assert len(modules) == 1 and model.config.num_hidden_layers == 1
                family.eager_attention_forward = _zero_attention
            try:
                model(input_ids=ids[:, :p], attention_mask=mask[:, :p], position_ids=positions[:, :p],
                      past_key_values=cache, use_cache=True)
            finally:
                family.eager_attention_forward = own_attention
            captured.clear()
            out = model(input_ids=ids[:, p:], attention_mask=mask, position_ids=positions[:, p:],
                        past_key_values=cache, use_cache=True, output_attentions=attentions)
    finally:
        for h in hooks:
            h.remove()
    return [captured[i].float() for i in sorted(captured)], out.logits.float(), out


_REFERENCE_RUNS = {}


def _reference_runs(family, dtype, prompt_lens, s_q, kv_format, num_heads, num_layers, seed, config, skip):
    """The float32 and the model's own runs of a case, and the low-precision
    model for vandrel (a copy); kept for the cases that only change
    vandrel's side (the fault checks). The models are small (a few MB)."""
    key = (family, dtype, tuple(prompt_lens), s_q, kv_format, num_heads, num_layers, seed, skip,
           tuple(sorted(config.items())))
    if key not in _REFERENCE_RUNS:
        low = tiny_model(family, seed=seed, num_heads=num_heads, num_layers=num_layers, **config).to(dtype)
        ref = copy.deepcopy(low).float()     # the same (rounded) weights, float32 arithmetic
        inputs = _inputs(prompt_lens, s_q, ref.config.vocab_size, seed + 1)
        r_att, r_logits, r_out = _run(ref, _own_cache(ref, kv_format), inputs, s_q, attentions=True,
                                      skip_prompt_attention=skip)
        _assert_peaked(r_out.attentions, inputs[1])
        del ref, r_out
        o_att, o_logits, _ = _run(low, _own_cache(low, kv_format), inputs, s_q, skip_prompt_attention=skip)
        _REFERENCE_RUNS[key] = (low, inputs, r_att + [r_logits], o_att + [o_logits])
    low, inputs, ref, own = _REFERENCE_RUNS[key]
    return copy.deepcopy(low), inputs, ref, own


def step_distances(family, dtype, prompt_lens, s_q, *, kv_format=None, num_heads=16, num_layers=2, seed=0,
                   skip_prompt_attention=False, page_size=64, **config):
    """(vandrel's, the model's own) distances from float32 of every compared
    tensor of one decoding step, and the VandrelCache used. ``kv_format``
    defaults to the dtype's own."""
    kv_format = kv_format or {torch.bfloat16: "bf16", torch.float16: "fp16"}[dtype]
    fast, inputs, ref, own = _reference_runs(family, dtype, prompt_lens, s_q, kv_format, num_heads, num_layers,
                                             seed, config, skip_prompt_attention)
    vt.enable(fast)
    cache = vt.VandrelCache(fast, len(prompt_lens), inputs[3] + s_q, kv_format=kv_format,
                            kv_scale=E4M3_SCALE if kv_format == "e4m3" else None, page_size=page_size)
    v_att, v_logits, _ = _run(fast, cache, inputs, s_q, skip_prompt_attention=skip_prompt_attention)
    pairs = [(rel_rms(v, r), rel_rms(o, r)) for v, o, r in zip(v_att + [v_logits], own, ref)]
    return pairs, cache


def _assert_peaked(attentions, mask):
    """The float32 run's attention is far from uniform: in every sequence
    longer than 16 tokens the rows' top probability is on average at least
    ten times 1 / length."""
    for probs in attentions:
        if probs is None:
            continue
        for b in range(probs.shape[0]):
            n = int(mask[b].sum())
            if n > 16:
                top = probs[b].float().amax(-1).mean().item()
                assert top > 10 / n, f"attention too uniform in sequence {b}: top probability {top:.3f}, 1/L {1/n:.4f}"


def within(pairs, dtype):
    return all(v <= SLACK * o + FLOOR[dtype] for v, o in pairs)


def assert_within(pairs, dtype):
    assert within(pairs, dtype), "vandrel further from float32 than the model's own code: " + ", ".join(
        f"{v:.2e} vs {o:.2e}" for v, o in pairs)


# Prompt lengths around a page, left-padded in one batch; the step adds s_q.
MIXED = [1, 63, 64, 65]
# With the indexer's topk of 128 the longest prompt leaves it a choice.
SPARSE_LENS = [1, 65, 200]
OTHER_LENS = [40, 5]


@pytest.mark.parametrize("dtype", ["bf16", "fp16"])
@pytest.mark.parametrize("s_q", [1, 2])
def test_dense_step_matches_model(dtype, s_q):
    pairs, cache = step_distances("glm4_moe_lite", DTYPES[dtype], MIXED, s_q)
    assert_within(pairs, DTYPES[dtype])
    # One schedule for the step, shared by both layers.
    assert cache.schedule_calls == 1


@pytest.mark.parametrize("dtype", ["bf16", "fp16"])
@pytest.mark.parametrize("s_q", [1, 2])
def test_sparse_step_matches_model(dtype, s_q):
    pairs, cache = step_distances("glm_moe_dsa", DTYPES[dtype], SPARSE_LENS, s_q)
    assert_within(pairs, DTYPES[dtype])
    assert cache.schedule_calls == 1


@pytest.mark.parametrize("family, page_size", [("glm4_moe_lite", 16), ("glm_moe_dsa", 128)])
def test_step_over_other_page_sizes_matches_model(family, page_size):
    pairs, cache = step_distances(family, torch.bfloat16, MIXED if family == "glm4_moe_lite" else SPARSE_LENS, 1,
                                  page_size=page_size)
    assert_within(pairs, torch.bfloat16)
    assert cache.pages.k_cache(0).shape[1] == page_size


def test_e4m3_step_matches_model():
    pairs, _ = step_distances("glm4_moe_lite", torch.bfloat16, MIXED, 1, kv_format="e4m3")
    assert_within(pairs, torch.bfloat16)


@pytest.mark.parametrize("family", sorted(set(FAMILIES) - {"glm4_moe_lite", "glm_moe_dsa"}))
def test_other_families(family):
    pairs, _ = step_distances(family, torch.bfloat16, OTHER_LENS, 1)
    assert_within(pairs, torch.bfloat16)


@pytest.mark.skipif(not BIG, reason="VANDREL_TEST_BIG=1")
@pytest.mark.parametrize("family,lens,s_q", [
    ("glm4_moe_lite", [1000], 1),
    ("glm4_moe_lite", [5000], 2),
    ("glm_moe_dsa", [1000], 2),
    ("glm_moe_dsa", [5000], 1),
])
def test_big(family, lens, s_q):
    # 128 heads, one layer; topk 2048 for the indexer family.
    config = dict(index_topk=2048) if family == "glm_moe_dsa" else {}
    pairs, _ = step_distances(family, torch.bfloat16, lens, s_q, num_heads=128, num_layers=1,
                              skip_prompt_attention=True, **config)
    _REFERENCE_RUNS.clear()
    assert_within(pairs, torch.bfloat16)


# --- the comparison catches the faults it is there for ---------------------------------------------


def _wrong_scale(call, *a, **k):
    k["softmax_scale"] = None          # the operator's default, 576 ** -0.5
    return call(*a, **k)


def _wrong_causal(call, *a, **k):
    k["causal"] = False
    return call(*a, **k)


def _wrong_index(call, q, k_cache, block_table, cache_seqlens, *a, indices=None, **k):
    """One listed token of one query position swapped for one it does not
    list: the one of the highest score (of any head) in the longest
    sequence, so that the swap matters."""
    b = int(cache_seqlens.argmax())
    listed = indices[b, 0][indices[b, 0] >= 0].long()
    rows = k_cache[block_table[b, listed // 64].long(), listed % 64, 0].double()
    best = (q[b, 0].double() @ rows.T).amax(0).argmax()
    unlisted = [t for t in range(int(cache_seqlens[b])) if t not in set(listed.tolist())]
    indices = indices.clone()
    slot = (indices[b, 0] == listed[best]).nonzero()[0, 0]
    indices[b, 0, slot] = unlisted[0]
    return call(q, k_cache, block_table, cache_seqlens, *a, indices=indices, **k)


def _no_sink(call, *a, **k):
    assert k["attn_sink"] is not None, "the family's sinks reach the call"
    k["attn_sink"] = None
    return call(*a, **k)


@pytest.mark.parametrize("fault,family,s_q", [
    (_wrong_scale, "glm4_moe_lite", 1),
    (_wrong_causal, "glm4_moe_lite", 2),
    (_wrong_index, "glm_moe_dsa", 1),
    (_no_sink, "hy_v4", 1),
])
def test_comparison_catches_fault(monkeypatch, fault, family, s_q):
    call = vandrel.mha_fwd_kvcache_mla
    monkeypatch.setattr(vandrel, "mha_fwd_kvcache_mla", lambda *a, **k: fault(call, *a, **k))
    # hy_v4: the case of test_other_families, whose reference runs it reuses.
    lens = {"glm_moe_dsa": SPARSE_LENS, "hy_v4": OTHER_LENS}.get(family, MIXED)
    pairs, _ = step_distances(family, torch.bfloat16, lens, s_q)
    assert not within(pairs, torch.bfloat16)


# --- generation -----------------------------------------------------------------------------------------


def test_generate_same_tokens():
    """model.generate through vandrel gives the model's own tokens (bf16,
    greedy, 70-token prompts), with one attention call per layer and step."""
    model = tiny_model("glm4_moe_lite", dtype=torch.bfloat16)
    ids = torch.randint(0, 256, (2, 70), generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        own = model.generate(ids, attention_mask=torch.ones_like(ids), max_new_tokens=4, do_sample=False)
        vt.enable(model)
        calls = []
        real = vandrel.mha_fwd_kvcache_mla
        vandrel.mha_fwd_kvcache_mla = lambda *a, **k: calls.append(1) or real(*a, **k)
        try:
            fast = model.generate(ids, attention_mask=torch.ones_like(ids), max_new_tokens=4, do_sample=False)
        finally:
            vandrel.mha_fwd_kvcache_mla = real
    assert fast.tolist() == own.tolist()
    assert len(calls) == 3 * 2          # three decoding steps of two layers
    vt.disable(model)
    assert model.config._attn_implementation == "eager"


def test_generate_sdpa_model():
    """A model whose own implementation is sdpa keeps it for the prompt (and
    gets it back from disable)."""
    model = tiny_model("minicpm3", dtype=torch.bfloat16, num_layers=1)
    model.set_attn_implementation("sdpa")
    ids = torch.randint(0, 256, (2, 30), generator=torch.Generator().manual_seed(2))
    mask = torch.ones_like(ids)
    mask[1, :7] = 0
    with torch.no_grad():
        own = model.generate(ids, attention_mask=mask, max_new_tokens=3, do_sample=False, pad_token_id=0)
        vt.enable(model)
        assert model.config._attn_implementation == "vandrel_sdpa"
        fast = model.generate(ids, attention_mask=mask, max_new_tokens=3, do_sample=False, pad_token_id=0)
    assert fast.tolist() == own.tolist()
    vt.disable(model)
    assert model.config._attn_implementation == "sdpa"


def test_main_job_model():
    """The main job's --model mode, as a user runs it: a left-padded batch,
    the same tokens with and without vandrel."""
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "decode_step.py"), "--model", "tiny-glm4_moe_lite"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    own = next(x for x in lines if x.startswith("model's own attention:")).split(":", 1)[1].strip()
    fast = next(x for x in lines if x.startswith("through vandrel:")).split(":", 1)[1].strip()
    assert own == fast and "same tokens" in lines


def test_e4m3_scale_from_the_prompt():
    """Without a kv_scale an e4m3 cache takes each layer's from its prompt
    rows, on the device: the largest magnitude over 224 (twice the room)."""
    model = vt.enable(tiny_model("glm4_moe_lite", dtype=torch.bfloat16), kv_format="e4m3")
    ids = torch.randint(0, 256, (1, 20), generator=torch.Generator().manual_seed(3))
    rows = {}
    hooks = [m.kv_a_layernorm.register_forward_hook(lambda mod, a, out, i=m.layer_idx: rows.__setitem__(i, out))
             for m in vt.supported_attention_modules(model)]
    cache = vt.VandrelCache(model, 1, 24)
    with torch.no_grad():
        model(input_ids=ids, past_key_values=cache, use_cache=True)
    for h in hooks:
        h.remove()
    for layer in range(2):
        scale = cache.pages.kv_scale(layer).item()
        assert scale >= rows[layer].float().abs().max().item() * 2 / 448 > 0
    with torch.no_grad():
        step = model(input_ids=ids[:, :1], past_key_values=cache, use_cache=True)
    assert torch.isfinite(step.logits).all()


def test_refusals():
    model = tiny_model("glm4_moe_lite", dtype=torch.bfloat16, num_layers=1)
    with pytest.raises(ValueError, match="prepared with"):
        vt.VandrelCache(model, 1, 64)
    with pytest.raises(ValueError, match="kv_format"):
        vt.enable(model, kv_format="int8")
    vt.enable(model)
    ids = torch.randint(0, 256, (2, 8))
    mask = torch.ones_like(ids)
    mask[0, -2:] = 0                     # right padding
    cache = vt.VandrelCache(model, 2, 16)
    with pytest.raises(ValueError, match="left-padded"):
        model(input_ids=ids, attention_mask=mask, past_key_values=cache, use_cache=True)
    assert cache.get_seq_length() == 0 and cache.pages.free_pages == 2     # the cache is as it was
    cache = vt.VandrelCache(model, 1, 8)
    with pytest.raises(ValueError, match="holds 8"):
        model(input_ids=ids[:1, :8], past_key_values=cache, use_cache=True)
        model(input_ids=ids[:1, :1], past_key_values=cache, use_cache=True)
    with pytest.raises(ValueError, match="kv_lora_rank"):
        vt.enable(tiny_model("minicpm3", num_layers=1, kv_lora_rank=256))
