"""Fatal reports of the metadata launcher, each in a process of its own.

A batch too large for the metadata kernel and a launch the runtime refuses
end the process with status 1 after one line on stderr that names the
check's source file and line. The operator raises for both before it
launches, so the children hand the record to the launcher directly through
the emulated build's test entry. The device-side consistency report is
covered by the metadata kernel's GoogleTest, since the operator refuses that
case; the last case here shows that it leaves the process running, with the
failure sticky.
"""

import pathlib
import re
import textwrap

import pytest

from conftest import ROOT, run_python

vandrel = pytest.importorskip("vandrel")

pytestmark = [
    pytest.mark.emulated_build,
    pytest.mark.emudev,
    pytest.mark.skipif(not vandrel.emulated, reason="driven on the emulated device"),
]

SOURCE = ROOT / "vandrel" / "flash_fwd_mla_metadata.cu"

CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {tests!r})
    import torch
    import vandrel
    from conftest import METADATA_LAYOUT, pack_record
    {setup}
    seqlens = torch.full(({batch},), 300, dtype=torch.int32)
    tile_scheduler_metadata = torch.empty(132, 8, dtype=torch.int32)
    num_splits = torch.empty({batch} + 1, dtype=torch.int32)
    record = pack_record(
        METADATA_LAYOUT, seqlens_k_ptr=seqlens.data_ptr(), tile_scheduler_metadata_ptr=tile_scheduler_metadata.data_ptr(),
        num_splits_ptr=num_splits.data_ptr(), batch_size={batch}, block_n=64, overhead_blocks=5, num_sm_parts=132)
    vandrel.emu.vandrel_emu_run_metadata_launcher(record)
    assert vandrel.emu.emudev_device_synchronize() == 0, vandrel.emu.emudev_last_diagnostic()
    want = vandrel.ops.get_mla_metadata(seqlens, 64, 1)
    print("returned", torch.equal(tile_scheduler_metadata, want[0]), torch.equal(num_splits, want[1]))
    """
)


def line_of(check):
    lines = [i + 1 for i, text in enumerate(SOURCE.read_text().splitlines()) if check in text]
    assert len(lines) == 1, f"{check!r} in {SOURCE}: lines {lines}"
    return lines[0]


def run_child(batch, setup=""):
    return run_python(CHILD.format(tests=str(ROOT / "tests"), batch=batch, setup=setup))


def expect_report(run, kind, text, check):
    assert run.returncode == 1, (run.returncode, run.stdout, run.stderr)
    assert "returned" not in run.stdout
    lines = run.stderr.splitlines()
    pattern = re.compile(rf"{kind} \((?P<path>[^:]+):(?P<line>\d+)\): (?P<text>.*)")
    reports = [m for m in map(pattern.fullmatch, lines) if m]
    assert len(reports) == 1, run.stderr
    report = reports[0]
    assert lines[-1] == report.group(0), "the report is the last thing the process says"
    assert run.stderr.endswith(report.group(0) + "\n")
    assert report.group("text") == text
    assert pathlib.PurePath(report.group("path")).name == SOURCE.name
    assert int(report.group("line")) == line_of(check)


def test_largest_batch_is_scheduled():
    # The record is the operator's: the launcher gives its schedule.
    run = run_child(4095)
    assert run.returncode == 0, run.stderr
    assert "returned True True" in run.stdout


def test_batch_of_max_batch_size_is_fatal():
    run = run_child(4096)
    expect_report(
        run, "Assertion failed", "params.batch_size < MaxBatchSize",
        "VANDREL_HOST_ASSERT(params.batch_size < MaxBatchSize);",
    )


@pytest.mark.parametrize("major, minor", [(8, 0), (9, 1)])
def test_refused_launch_is_fatal(major, minor):
    setup = f"vandrel.emu.emudev_set_device_properties(0, {major}, {minor}, 132)"
    run = run_child(3, setup)
    no_image = vandrel.emu.emudev_error_string(209).decode()
    assert no_image  # the emulated runtime's wording of a missing sm_90a image
    expect_report(run, "CUDA error", no_image, "VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error());")


def test_device_assertion_leaves_the_process_running():
    # No partitions for three sequences: the metadata kernel's consistency
    # check fails on the device. The launcher returns (the failure is the
    # kernel's, not the launch's), the next synchronising call reports it,
    # and from then on it is sticky: a later operator raises it as a
    # RuntimeError, and the process ends normally.
    script = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, {tests!r})
        import torch
        import vandrel
        from conftest import METADATA_LAYOUT, pack_record
        emu = vandrel.emu
        seqlens = torch.full((3,), 300, dtype=torch.int32)
        tile_scheduler_metadata = torch.zeros(1, 8, dtype=torch.int32)
        num_splits = torch.zeros(4, dtype=torch.int32)
        record = pack_record(
            METADATA_LAYOUT, seqlens_k_ptr=seqlens.data_ptr(),
            tile_scheduler_metadata_ptr=tile_scheduler_metadata.data_ptr(), num_splits_ptr=num_splits.data_ptr(),
            batch_size=3, block_n=64, overhead_blocks=5, num_sm_parts=0)
        vandrel.emu.vandrel_emu_run_metadata_launcher(record)
        print("launcher returned", flush=True)
        print("synchronise", emu.emudev_device_synchronize(), emu.emudev_get_last_error())
        try:
            vandrel.get_mla_metadata(seqlens, 16, 1)
            print("operator returned")
        except RuntimeError as e:
            print("operator raised:", e)
        print("alive")
        """
    ).format(tests=str(ROOT / "tests"))
    run = run_python(script)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)
    condition = "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0"
    printed = [m for m in re.finditer(r"^Assertion failed \((?P<path>[^:]+):(?P<line>\d+)\): (?P<text>.*)$",
                                      run.stdout, re.M)]
    assert printed, run.stdout
    for m in printed:
        assert m.group("text") == condition
        assert pathlib.PurePath(m.group("path")).name == SOURCE.name
        assert int(m.group("line")) == line_of(f"VANDREL_DEVICE_ASSERT({condition});")
    after = run.stdout[printed[-1].end():]
    failure = vandrel.emu.emudev_error_string(719).decode()
    assert re.fullmatch(
        r"\nlauncher returned\nsynchronise 719 719\n"
        rf"operator raised: CUDA error: {re.escape(failure)} \(emulated device: .*__trap\(\) at .*\)\nalive\n",
        after,
    ), after
