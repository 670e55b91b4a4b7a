"""Fatal reports of the decoding launcher, each in a process of its own.

A broken launch precondition or a refused launch ends the process with
status 1 after exactly one line on stderr, naming the check's source line
in the kernel header. The operator raises for all of these before it
launches anything, so the children call the launcher directly through the
emulated build's test entry. A device assertion, by contrast, leaves the
process running (last case). Runs on the emulated build.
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

pytestmark = [pytest.mark.emulated_build, pytest.mark.emudev]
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


# The child builds the tensors of a valid small decoding step (one key head,
# one query position: q is its own folded view), fills the record as the
# operator would, lets the case break one thing, and hands the record to the
# launcher directly, past the operator's checks. Anything after the call
# must not be reached.
CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {ext!r})
    sys.path.insert(0, {tests!r})
    import torch
    import vandrel
    from conftest import DECODE_LAYOUT, pack_record
    ops = vandrel.ops
    torch.manual_seed(0)
    dtype = torch.bfloat16
    b, h, page, dv = 2, 16, 64, 512
    lens = torch.tensor([100, 70], dtype=torch.int32)
    {setup}
    tsm, num_splits = ops.get_mla_metadata(lens, h, 1)
    parts = tsm.shape[0]
    kcache = torch.randn(2 * b, page, 1, 576).to(dtype)
    block_table = torch.arange(2 * b, dtype=torch.int32).view(b, 2)
    q = torch.randn(b, h, 1, 576).to(dtype)
    out = torch.empty(b, h, 1, dv, dtype=dtype)
    lse = torch.empty(b, 1, h)
    lse_accum = torch.empty(b + parts, 1, h)
    out_accum = torch.empty(b + parts, 1, h, dv)
    fields = dict(
        batch_size=b, seqlen_q=h, d_qk=576, d_v=dv, num_heads_k=1, head_ratio=1, ngroups=h, is_causal=False,
        softmax_scale=576 ** -0.5, softmax_scale_log2=576 ** -0.5 * 1.4426950408889634,
        seqlens_k_ptr=lens.data_ptr(), q_ptr=q.data_ptr(), k_ptr=kcache.data_ptr(), v_ptr=kcache.data_ptr(),
        o_ptr=out.data_ptr(), softmax_lse_ptr=lse.data_ptr(),
        block_table_ptr=block_table.data_ptr(), block_table_batch_stride=block_table.stride(0),
        page_block_size=page, num_blocks=2 * b, tile_scheduler_metadata_ptr=tsm.data_ptr(), num_sm_parts=parts,
        max_num_blocks_per_seq=2,
        num_splits_ptr=num_splits.data_ptr(), softmax_lse_accum_ptr=lse_accum.data_ptr(),
        o_accum_ptr=out_accum.data_ptr(),
    )
    for d, dim in (("batch", 0), ("row", 1), ("head", 2)):
        for t, tensor in (("q", q), ("k", kcache), ("v", kcache), ("o", out)):
            fields[f"{{t}}_{{d}}_stride"] = tensor.stride(dim)
    {breakage}
    vandrel.emu.vandrel_emu_run_decode_launcher(pack_record(DECODE_LAYOUT, **fields), 0)
    assert vandrel.emu.emudev_device_synchronize() == 0, vandrel.emu.emudev_last_diagnostic()
    print("the call returned")
    {after}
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
    pytest.param("", "fields['d_v'] = 256", lambda: assertion_line("params.d_v == 512"), id="value_head_256"),
    pytest.param("", "vcache = kcache[..., :dv].clone(); fields['v_ptr'] = vcache.data_ptr()",
                 lambda: assertion_line("params.k_ptr == params.v_ptr"), id="separate_value_cache"),
    pytest.param("", "fields['page_block_size'] = 48",
                 lambda: assertion_line("is_supported_page_size(params.page_block_size)"), id="page_block_48"),
    # One partition per multiprocessor: 161 rows, one more than the largest
    # combine capacity.
    pytest.param("vandrel.emu.emudev_set_device_properties(0, 9, 0, 161)",
                 "assert tuple(tsm.shape) == (161, 8), tsm.shape", lambda: assertion_line("false"),
                 id="partitions_161"),
    # No folded query rows: the runtime refuses the attention grid.
    pytest.param("", "fields['seqlen_q'] = 0", lambda: status_line(9), id="zero_grid_extent"),
]


def vandrel_error_string(status):
    import ctypes

    fn = vandrel.emu.emudev_error_string
    fn.restype = ctypes.c_char_p
    return fn(status).decode()


def run_child(setup, breakage, after=""):
    script = CHILD.format(ext=str(ROOT / "torch-ext"), tests=str(ROOT / "tests"), setup=setup, breakage=breakage,
                          after=after)
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, env=env)


@pytest.mark.parametrize("setup,breakage,expected", CASES)
def test_fatal_report(setup, breakage, expected):
    proc = run_child(setup, breakage)
    assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
    assert "the call returned" not in proc.stdout
    assert re.fullmatch(expected() + "\n", proc.stderr), proc.stderr


def test_valid_step_returns():
    """The child's unbroken record runs to the end and gives the operator's
    results: the failures above come from the breakage alone."""
    same = (
        "want, want_lse = ops.mha_fwd_kvcache_mla(q.view(b, 1, h, 576), kcache, kcache[..., :dv], dv, lens, "
        "block_table, 576 ** -0.5, False, tsm, num_splits)\n"
        "print('same as the operator:', torch.equal(out.view(b, 1, h, dv), want), "
        "torch.equal(lse.view(b, h, 1), want_lse))"
    )
    proc = run_child("", "", after=same)
    assert proc.returncode == 0, proc.stderr
    assert "the call returned" in proc.stdout
    assert "same as the operator: True True" in proc.stdout, proc.stdout


# A device assertion does not end the process: the operator whose kernel
# asserted raises a RuntimeError naming the failure, the error is sticky
# (every later operator raises it again, the runtime keeps returning it), and
# the interpreter goes on to exit normally. The device stays failed for the
# rest of the process, as a CUDA context does, hence a child process.
SURVIVOR = textwrap.dedent(
    """
    import sys
    import torch
    import vandrel
    emu = vandrel.emu
    PAGE, D, DV = 64, 576, 512
    g = torch.Generator().manual_seed(1)
    kcache = torch.randn(4, PAGE, 1, D, generator=g).to(torch.bfloat16)
    table = torch.arange(3, dtype=torch.int32).view(1, 3)
    q = torch.randn(1, 1, 16, D, generator=g).to(torch.bfloat16)
    lens = torch.tensor([129], dtype=torch.int32)
    # The schedule of another step: the combine kernel's device assertion.
    tsm, num_splits = vandrel.get_mla_metadata(torch.tensor([128], dtype=torch.int32), 16, 1)
    try:
        vandrel.mha_fwd_kvcache_mla(q, kcache, table, lens, DV, tsm, num_splits)
        print("the call returned")
    except RuntimeError as e:
        print("raised:", e)
    print("last error", emu.emudev_get_last_error(), emu.emudev_get_last_error())
    for name, later in [
        ("decode", lambda: vandrel.mha_fwd_kvcache_mla(q, kcache, table, lens, DV, tsm, num_splits)),
        ("metadata", lambda: vandrel.get_mla_metadata(lens, 16, 1)),
    ]:
        try:
            later()
            print(name, "returned")
        except RuntimeError as e:
            print(name, "raised:", e)
    print("alive", flush=True)
    """
)


def test_process_survives_a_device_assertion():
    script = SURVIVOR
    env = dict(os.environ, PYTHONWARNINGS="ignore", PYTHONPATH=os.pathsep.join(
        [str(ROOT / "torch-ext"), str(ROOT / "tests"), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, env=env)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    out = proc.stdout
    assert out.endswith("alive\n"), out
    assert "the call returned" not in out
    launch_failure = vandrel_error_string(719)
    assertion = ('misfit != kScheduleOfOtherKeyLengths && '
                 '"tile_scheduler_metadata was computed for other key lengths (seqlens_k)"')
    # The device printed the assertion line, and the exception carries it
    # with the runtime's name of the failure.
    assert re.search(rf"^Assertion failed \({HEADER_PATH}:\d+\): " + re.escape(assertion) + "$", out, re.M), out
    raised = re.search(r"^raised: (.*)$", out, re.M)
    assert raised, out
    assert raised.group(1).startswith(f"CUDA error: {launch_failure} (emulated device: "), raised.group(1)
    assert assertion in raised.group(1)
    assert "last error 719 719\n" in out
    # Every later call reports the same failure.
    for name in ("decode", "metadata"):
        later = re.search(rf"^{name} raised: (.*)$", out, re.M)
        assert later and later.group(1) == raised.group(1), out
