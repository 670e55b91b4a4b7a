"""What the suites run on an sm_90 GPU with the real module, shown here by
collecting them as if one were present (VANDREL_TEST_PRETEND_HOPPER, read by
conftest at collection time): the operator tables take their tensors from
the `device` fixture and run there; tests that need the emulated device's own
hooks are skipped."""

import os
import subprocess
import sys

import pytest
import torch

from conftest import ROOT, runs_on_gpu

vandrel = pytest.importorskip("vandrel")


def test_device_fixture_matches_the_loaded_module(device):
    assert device.emulated == vandrel.emulated
    assert device.torch_device.type == ("cpu" if vandrel.emulated else "cuda")
    assert runs_on_gpu() == (not vandrel.emulated)
    t = device.to(torch.arange(4, dtype=torch.int32))
    tsm, num_splits = vandrel.ops.get_mla_metadata(t, 64, 1)
    device.synchronize()
    assert tsm.device == t.device and num_splits.tolist() == [0, 1, 2, 3, 4]


@pytest.fixture(scope="module")
def plan(tmp_path_factory):
    """test id -> "run" or "skip", from a collection as if on a GPU."""
    path = tmp_path_factory.mktemp("plan") / "plan.txt"
    env = dict(os.environ, VANDREL_TEST_PRETEND_HOPPER="1", VANDREL_TEST_PLAN=str(path))
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", "tests"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    decisions = {}
    for line in path.read_text().splitlines():
        what, nodeid = line.split(" ", 1)
        decisions[nodeid] = what
    return decisions


def decisions_of(plan, prefix):
    found = {what for nodeid, what in plan.items() if nodeid.startswith(prefix)}
    assert found, f"no test collected under {prefix}"
    return found


@pytest.mark.parametrize(
    "prefix",
    [
        # The decoding-step, schedule and error tables, opcheck and compile.
        "tests/test_decode_step.py::test_decode_step_matches_reference[",
        "tests/test_decode_step.py::test_causal_position_without_keys",
        "tests/test_decode_step.py::test_scales_of_zero_below_and_at_the_bound[",
        "tests/test_metadata.py::test_schedule[",
        "tests/test_metadata.py::test_result_shapes_and_types[",
        "tests/test_metadata.py::test_argument_errors[",
        "tests/test_metadata.py::test_batch_beyond_the_kernel_is_refused[",
        "tests/test_metadata.py::test_opcheck[",
        "tests/test_decode_errors.py::test_failure[2-",
        "tests/test_decode_errors.py::test_failure[30-",
        "tests/test_decode_errors.py::test_launch_precondition[",
        "tests/test_decode_errors.py::test_fake_kernel_refuses_alike[",
        "tests/test_compile.py::",
        "tests/test_main_job.py::",
        # The sm_90a image inspection runs wherever the module is built.
        "tests/test_inventory.py::",
    ],
)
def test_runs_on_the_gpu(plan, prefix):
    assert decisions_of(plan, prefix) == {"run"}


@pytest.mark.parametrize(
    "prefix",
    [
        # Set the emulated device's multiprocessor count or capability, read
        # its launch log, or drive its fatal reports.
        "tests/test_decode_step.py::test_partition_count_does_not_change_result[",
        "tests/test_decode_step.py::test_dispatcher_and_package_agree",
        "tests/test_metadata.py::test_partition_count[",
        "tests/test_metadata.py::test_device_without_the_kernel_is_refused[",
        "tests/test_decode_errors.py::test_failure[1-sm80]",
        "tests/test_decode_errors.py::test_other_devices_do_not_matter_at_entry",
        "tests/test_records.py::",
        "tests/test_launcher_fatal.py::",
        "tests/test_fatal_reports.py::",
    ],
)
def test_skipped_on_the_gpu(plan, prefix):
    assert decisions_of(plan, prefix) == {"skip"}
