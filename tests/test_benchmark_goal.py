"""The benchmark's --goal sweep times exactly the shapes at which the
machine-code model (tools/devcode/model.py) compares the e4m3 cache with
the bfloat16 one, so that one command on a GPU checks the model."""

import sys

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT))

from tools.devcode import model  # noqa: E402

benchmark = pytest.importorskip("vandrel.benchmark")

DTYPE = {("bf16", "bf16"): "bf16", ("e4m3", "bf16"): "e4m3", ("e4m3", "fp16"): "e4m3h"}


def test_goal_sweep_is_the_models_goal_shapes():
    timed = {(s.dtype, s.batch, s.seq_q, s.heads, s.heads_k, s.seqlen_k, s.topk, s.causal)
             for s in benchmark.shapes_of(benchmark.parse_args(["--goal"]))}
    modelled = {(DTYPE[(s.cache, s.query)], s.batch, s.seq_q, s.heads, s.heads_k, s.seqlen, s.topk,
                 s.causal and not s.topk) for s in model.goal_shapes()}
    assert timed == modelled


def test_goal_takes_no_other_shape_option(capsys):
    with pytest.raises(SystemExit):
        benchmark.parse_args(["--goal", "--heads", "16"])
    assert "--goal chooses its own shapes; drop --heads" in capsys.readouterr().err
