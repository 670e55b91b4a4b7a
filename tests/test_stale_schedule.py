"""A schedule that does not belong to the decoding step, through the
operators on the emulated device: the step ends in the device assertion's
line, and the operator raises the launch failure."""

import re

import pytest
import torch

pytestmark = pytest.mark.emulated_build
vandrel = pytest.importorskip("vandrel")
if not getattr(vandrel, "emulated", False):
    pytest.skip("needs the emulated device", allow_module_level=True)

PAGE, D, DV = 64, 576, 512
LAUNCH_FAILURE = 719


def step(lens, schedule_lens, parts=None):
    g = torch.Generator().manual_seed(1)
    blocks = [(n + PAGE - 1) // PAGE for n in lens]
    kcache = torch.randn(sum(blocks) + 1, PAGE, 1, D, generator=g).to(torch.bfloat16)
    table = torch.zeros(len(lens), max(blocks), dtype=torch.int32)
    at = 0
    for i, n in enumerate(blocks):
        table[i, :n] = torch.arange(at, at + n, dtype=torch.int32)
        at += n
    q = torch.randn(len(lens), 1, 16, D, generator=g).to(torch.bfloat16)
    if parts is not None:
        vandrel.emu.emudev_set_device_properties(0, 9, 0, parts)
    tsm, num_splits = vandrel.get_mla_metadata(torch.tensor(schedule_lens, dtype=torch.int32), 16, 1)
    vandrel.mha_fwd_kvcache_mla(q, kcache, table, torch.tensor(lens, dtype=torch.int32), DV, tsm, num_splits)


@pytest.mark.parametrize(
    "lens, schedule_lens, parts",
    [
        pytest.param([129], [128], None, id="keys_128_for_129"),
        pytest.param([200], [100], 2, id="keys_100_for_200"),
        pytest.param([300, 65, 1000], [299, 64, 999], None, id="previous_step"),
    ],
)
def test_schedule_for_other_key_lengths_ends_in_the_assertion(lens, schedule_lens, parts, emu, capfd):
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        step(lens, schedule_lens, parts)
    assert emu.emudev_device_synchronize() == LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(
        r"Assertion failed \([^:\n]*vandrel/flash_fwd_mla_kernel\.h:\d+\): misfit != kScheduleOfOtherKeyLengths && "
        r'"tile_scheduler_metadata was computed for other key lengths \(seqlens_k\)"\n',
        printed,
    ), printed


def test_the_schedule_of_the_step_passes(emu):
    step([300, 65, 1000], [300, 65, 1000])
    assert emu.emudev_device_synchronize() == 0
