"""Fatal reports of the decoding launcher, each in a process of its own.

A broken launch precondition or a refused launch ends the process with
status 1 after exactly one line on stderr, naming the check's source line
in the kernel header. Runs on the emulated build.
"""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
HEADER = ROOT / "vandrel" / "flash_fwd_mla_kernel.h"

pytestmark = pytest.mark.emulated_build
vandrel = pytest.importorskip("vandrel")
if not getattr(vandrel, "emulated", False):
    pytest.skip("the fatal reports are driven on the emulated device", allow_module_level=True)


def check_line(pattern, occurrence=0):
    """Line number of the check whose source text matches `pattern`."""
    lines = [i + 1 for i, text in enumerate(HEADER.read_text().splitlines()) if re.search(pattern, text)]
    assert len(lines) > occurrence, f"no check {pattern!r} in {HEADER}"
    return lines[occurrence]


def attention_status_check_line():
    """The status check right behind the attention launch."""
    text = HEADER.read_text().splitlines()
    launch = next(i for i, t in enumerate(text) if "launch(kernel," in t)
    for i in range(launch, len(text)):
        if "VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error())" in text[i]:
            return i + 1
    raise AssertionError("no status check after the attention launch")


# The child builds a valid small decoding step, lets the case break one
# thing, and calls the operator through the dispatcher. Anything after the
# call must not be reached.
CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {ext!r})
    import torch
    import vandrel
    ops = vandrel.ops
    torch.manual_seed(0)
    dtype = torch.bfloat16
    b, s, h, hk, page, dv = 2, 1, 16, 1, 64, 512
    lens = torch.tensor([100, 70], dtype=torch.int32)
    num_heads_per_head_k = s * h // hk
    {setup}
    tsm, num_splits = ops.get_mla_metadata(lens, num_heads_per_head_k, hk)
    blocks_per_seq = (int(lens.max()) + page - 1) // page
    kcache = torch.randn(b * blocks_per_seq, page, hk, 576).to(dtype)
    block_table = torch.arange(b * blocks_per_seq, dtype=torch.int32).view(b, blocks_per_seq)
    q = torch.randn(b, s, h, 576).to(dtype)
    vcache = kcache[..., :dv]
    {breakage}
    ops.mha_fwd_kvcache_mla(q, kcache, vcache, dv, lens, block_table, 576 ** -0.5, False, tsm, num_splits)
    assert vandrel.emu.emudev_device_synchronize() == 0, vandrel.emu.emudev_last_diagnostic()
    print("the call returned")
    """
)

HEADER_PATH = r"[^:\n]*vandrel/flash_fwd_mla_kernel\.h"

def assertion_line(condition):
    """The host assertion report of `condition`, at the line of its check."""
    line = check_line(re.escape(f"VANDREL_HOST_ASSERT({condition});"))
    return f"Assertion failed \\({HEADER_PATH}:{line}\\): " + re.escape(condition)


def status_line(status):
    """The status report after the attention launch."""
    return f"CUDA error \\({HEADER_PATH}:{attention_status_check_line()}\\): " + re.escape(
        vandrel_error_string(status)
    )


CASES = [
    pytest.param("", "dv = 256; vcache = kcache[..., :dv]", lambda: assertion_line("params.d_v == 512"),
                 id="value_head_256"),
    pytest.param("", "vcache = kcache[..., :dv].clone()", lambda: assertion_line("params.k_ptr == params.v_ptr"),
                 id="separate_value_cache"),
    pytest.param("page = 32", "",
                 lambda: assertion_line("params.page_block_size == Kernel_traits::kBlockN"), id="page_block_32"),
    # One partition per multiprocessor: 161 rows, one more than the largest
    # combine capacity.
    pytest.param("vandrel.emu.emudev_set_device_properties(0, 9, 0, 161)",
                 "assert tuple(tsm.shape) == (161, 8), tsm.shape", lambda: assertion_line("false"),
                 id="partitions_161"),
    # No folded query rows: the runtime refuses the attention grid.
    pytest.param("", "q = q[:, :0]", lambda: status_line(9), id="zero_grid_extent"),
]


def vandrel_error_string(status):
    import ctypes

    fn = vandrel.emu.emudev_error_string
    fn.restype = ctypes.c_char_p
    return fn(status).decode()


def run_child(setup, breakage):
    script = CHILD.format(ext=str(ROOT / "torch-ext"), setup=setup, breakage=breakage)
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, env=env)


@pytest.mark.parametrize("setup,breakage,expected", CASES)
def test_fatal_report(setup, breakage, expected):
    proc = run_child(setup, breakage)
    assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
    assert "the call returned" not in proc.stdout
    assert re.fullmatch(expected() + "\n", proc.stderr), proc.stderr


def test_valid_step_returns():
    """The child's unbroken step runs to the end: the failures above come
    from the breakage alone."""
    proc = run_child("", "")
    assert proc.returncode == 0, proc.stderr
    assert "the call returned" in proc.stdout
