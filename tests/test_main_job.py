"""The README's main job: one decoding step of a sample batch, end to end,
in a process of its own, as a user runs it."""

import importlib.util
import subprocess
import sys

import pytest

from conftest import ROOT

STEP = ROOT / "scripts" / "decode_step.py"


def run_step(*args):
    return subprocess.run([sys.executable, str(STEP), *args], capture_output=True, text=True, timeout=600)


@pytest.mark.emulated_build
@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--seqlens", "0", "65", "300", "--heads", "32", "--heads-k", "2", "--seq-q", "2", "--causal", "--dtype", "fp16"],
        ["--seqlens", "0", "100", "3000", "--heads", "64", "--seq-q", "2", "--topk", "128"],
        ["--seqlens", "0", "1", "300", "--heads", "32", "--heads-k", "2", "--seq-q", "2", "--causal", "--sink"],
        ["--seqlens", "0", "100", "--heads", "16", "--topk", "64", "--kv-format", "e4m3", "--sink"],
        ["--seqlens", "0", "100", "--heads", "16", "--topk", "64", "--kv-format", "e4m3_block_scaled", "--sink"],
        ["--seqlens", "0", "100", "3000", "5", "--heads", "16", "--topk", "128", "--varlen", "--sink",
         "--topk-length", "random"],
        ["--seqlens", "3", "100", "0", "300", "70", "--heads", "16", "--varlen", "--causal", "--kv-format", "e4m3"],
        # The cache written by append_kv_cache into pages of 16 tokens.
        ["--seqlens", "1", "70", "300", "--heads", "32", "--seq-q", "2", "--causal", "--page-size", "16"],
    ],
    ids=["sample batch", "causal fp16 two key heads", "sparse topk 128", "causal sinks", "sparse e4m3 sinks",
         "sparse block-scaled sinks", "sparse packed lengths", "causal e4m3 query lengths 1 to 4", "pages of 16"],
)
def test_decoding_step_runs_and_matches_reference(args):
    run = run_step(*args)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "partitions (begin sequence:token" in run.stdout
    assert "largest difference from the float64 reference" in run.stdout
    assert "\ntolerance: output " in run.stdout
    assert run.stdout.endswith("\nPASS\n"), run.stdout


# Read before vandrel is imported: these need no built module.
@pytest.mark.parametrize(
    "args, error",
    [
        (["--topk", "100"], "argument --topk: must be a positive multiple of 64, got 100"),
        (["--topk", "64", "--causal"], "--causal does not apply to a sparse step (--topk)"),
        (["--model", "tiny-deepseek_v3", "--sink"], "--sink applies to the sample step, not to --model"),
        (["--heads", "3", "--heads-k", "2"], "--heads must be a multiple of --heads-k, got 3 and 2"),
        (["--heads-k", "0"], "argument --heads-k: must be at least 1, got 0"),
        (["--seqlens", "5", "-1"], "argument --seqlens: must be at least 0, got -1"),
        (["--page-size", "48"], "argument --page-size: must be a power of two from 1 to 256, got 48"),
    ],
    ids=["topk_100", "sparse_causal", "sink_with_model", "heads_ratio", "no_key_head", "negative_length", "page_48"],
)
def test_bad_arguments_are_usage_errors(args, error):
    run = run_step(*args)
    assert run.returncode == 2, run.stdout + run.stderr
    assert run.stderr.endswith(f"decode_step.py: error: {error}\n"), run.stderr
    assert run.stdout == ""


@pytest.mark.emulated_build
def test_a_wrong_result_fails(monkeypatch, capsys):
    spec = importlib.util.spec_from_file_location("decode_step", STEP)
    step = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(step)
    vandrel = pytest.importorskip("vandrel")
    right = vandrel.mha_fwd_kvcache_mla

    def lse_off_by_one(*args, **kwargs):
        out, lse = right(*args, **kwargs)
        return out, lse + 1

    monkeypatch.setattr(vandrel, "mha_fwd_kvcache_mla", lse_off_by_one)
    assert step.main(["--seqlens", "100", "--heads", "16"]) == 1
    last = capsys.readouterr().out.splitlines()[-1]
    assert last == "FAIL: log-sum-exp off by 1.000e+00", last
