"""The README's main job: one decoding step of a sample batch, end to end,
in a process of its own, as a user runs it."""

import subprocess
import sys

import pytest

from conftest import ROOT

pytestmark = pytest.mark.emulated_build


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--seqlens", "0", "65", "300", "--heads", "32", "--heads-k", "2", "--seq-q", "2", "--causal", "--dtype", "fp16"],
        ["--seqlens", "0", "100", "3000", "--heads", "64", "--seq-q", "2", "--topk", "128"],
    ],
    ids=["sample batch", "causal fp16 two key heads", "sparse topk 128"],
)
def test_decoding_step_runs_and_matches_reference(args):
    run = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "decode_step.py"), *args],
        capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "partitions (begin sequence:token" in run.stdout
    assert "largest difference from the float64 reference" in run.stdout
