"""get_mla_metadata through the dispatcher, on the operators' device.

Cases that set the emulated device's multiprocessor count or capability, or
count its launches, need the emulated device; the others also run on an
sm_90 GPU, where a partition count is chosen through the number of key heads.
"""

import re
import sys

import pytest
import torch

from conftest import DECODE_SCHEMA, IMPROVE, METADATA_SCHEMA, device_kernel, raised_with_trace

vandrel = pytest.importorskip("vandrel")

NS = vandrel.module_name
LIB = vandrel.emu
needs_emudev = pytest.mark.emudev


@pytest.fixture(autouse=True)
def on_device(device):
    """One default device before and after every test (on the emulated
    build), and the device's tensors by default."""
    with device.torch_device:
        yield device


class Launches:
    """Counts the emulated device's launches; on a GPU it counts nothing."""

    def __init__(self, device):
        self.device = device
        self.before = self.count()

    def count(self):
        return LIB.vandrel_emu_launch_count() if self.device.emulated else None

    def since(self):
        return None if self.before is None else self.count() - self.before


def heads_for(parts, device):
    """Key heads that make the device's multiprocessors give `parts`
    partitions of one row tile each (parts * parts <= multiprocessors)."""
    heads_k = device.multiprocessor_count() // parts
    assert device.multiprocessor_count() // heads_k == parts
    return heads_k


def set_sm_count(count, dev=0, major=9, minor=0):
    LIB.emudev_set_device_properties(dev, major, minor, count)


def metadata(seqlens, rows=64, heads_k=1):
    return vandrel.ops.get_mla_metadata(seqlens, rows, heads_k)


def seqlens_of(*lengths):
    return torch.tensor(lengths, dtype=torch.int32)


@pytest.mark.parametrize("batch", [0, 1, 7, 4095])
def test_result_shapes_and_types(batch, device):
    seqlens = torch.randint(0, 5000, (batch,), dtype=torch.int32)
    launches = Launches(device)
    tile_scheduler_metadata, num_splits = metadata(seqlens)
    assert launches.since() in (None, 1), "one kernel, an empty batch included"
    parts = device.multiprocessor_count()
    assert tile_scheduler_metadata.shape == (parts, 8)
    assert num_splits.shape == (batch + 1,)
    for t in (tile_scheduler_metadata, num_splits):
        assert t.dtype == torch.int32 and t.device == seqlens.device and t.is_contiguous()
    assert num_splits[0] == 0 and num_splits[-1] <= batch + parts - 1


@needs_emudev
@pytest.mark.parametrize(
    "sm_count, rows, heads_k, parts",
    [
        (132, 1, 1, 132),
        (132, 64, 1, 132),
        (132, 65, 1, 66),
        (132, 128, 1, 66),
        (132, 129, 1, 44),
        (132, 192, 1, 44),
        (132, 64, 2, 66),
        (132, 256, 3, 11),  # (132 / 3) / 4
        (78, 128, 1, 39),
        (7, 64, 2, 3),  # both divisions truncate
    ],
)
def test_partition_count(sm_count, rows, heads_k, parts):
    set_sm_count(sm_count)
    tile_scheduler_metadata, _ = metadata(seqlens_of(10, 20), rows, heads_k)
    assert tile_scheduler_metadata.shape == (parts, 8)


@needs_emudev
def test_partition_count_comes_from_the_device_current_at_entry():
    LIB.emudev_set_device_count(2)
    set_sm_count(66, dev=1)
    assert LIB.emudev_set_device(1) == 0
    tile_scheduler_metadata, _ = metadata(seqlens_of(10), 64, 1)
    assert tile_scheduler_metadata.shape == (66, 8)
    assert LIB.emudev_get_device() == 1


@pytest.mark.parametrize(
    "seqlens, parts, rows, num_splits",
    [
        ((100, 300), 2, [[0, 0, 1, 128, 0], [1, 128, 1, 300, 1]], [0, 1, 3]),
        ((100, 300), 3, [[0, 0, 0, 100, 0], [1, 0, 1, 300, 0], [2, 0, 1, 300, 0]], [0, 1, 2]),
        ((), 2, [[0, 0, -1, 0, 0], [0, 0, -1, 0, 0]], [0]),
    ],
)
def test_schedule(seqlens, parts, rows, num_splits, device):
    tile_scheduler_metadata, splits = metadata(seqlens_of(*seqlens), 64, heads_for(parts, device))
    assert tile_scheduler_metadata[:, :5].tolist() == rows
    assert splits.tolist() == num_splits


def test_only_size_0_of_seqlens_counts(device):
    tile_scheduler_metadata, splits = metadata(torch.tensor([[100], [300]], dtype=torch.int32), 64,
                                               heads_for(2, device))
    assert tile_scheduler_metadata[:, :5].tolist() == [[0, 0, 1, 128, 0], [1, 128, 1, 300, 1]]
    assert splits.tolist() == [0, 1, 3]


def _expected(message):
    return message if message.endswith(".)") or not message.startswith("Expected") else message + IMPROVE


@pytest.mark.parametrize(
    "seqlens, message",
    [
        (lambda: torch.zeros(4, dtype=torch.int32, device="meta"), "seqlens_k must be on CUDA"),
        # The device check comes first, whatever else is wrong.
        (lambda: torch.zeros(8, dtype=torch.int64, device="meta")[::2], "seqlens_k must be on CUDA"),
        (lambda: torch.zeros(8, dtype=torch.int32)[::2],
         "Expected seqlens_k.is_contiguous() to be true, but got false."),
        (lambda: torch.zeros(8, dtype=torch.int64)[::2],
         "Expected seqlens_k.is_contiguous() to be true, but got false."),
        (lambda: torch.zeros(4, dtype=torch.int64),
         "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false."),
        (lambda: torch.zeros(4, dtype=torch.float32),
         "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false."),
    ],
    ids=["meta", "meta_first", "strided", "strided_int64", "int64", "float32"],
)
def test_argument_errors(seqlens, message, device):
    launches = Launches(device)
    with pytest.raises(RuntimeError) as err:
        device_kernel(vandrel.ops.get_mla_metadata, seqlens(), 64, 1, key=device.dispatch_key)
    assert str(err.value) == _expected(message)
    assert launches.since() in (None, 0)


def test_errors_carry_operator_and_source(device):
    printed = raised_with_trace(
        "vandrel.ops.get_mla_metadata(torch.zeros(3, dtype=torch.int64), 64, 1)",
        setup=f"torch.set_default_device({device.torch_device.type!r})",
    )
    assert re.search(r"Exception raised from get_mla_metadata at \S*vandrel_api\.cu:\d+ ", printed), printed


@needs_emudev
@pytest.mark.parametrize(
    "sm_count, rows, heads_k, batch, message",
    [
        (132, 64, 0, 2, "num_heads_k must be positive, got 0"),
        (132, 64, -2, 2, "num_heads_k must be positive, got -2"),
        (132, 0, 1, 2, "num_heads_per_head_k must give at least one tile of 64 query rows, got 0"),
        (132, -126, 1, 2, "num_heads_per_head_k must give at least one tile of 64 query rows, got -126"),
        # Low 32 bits are zero: the narrowed count has no row tile either.
        (132, 1 << 32, 1, 2, "num_heads_per_head_k must give at least one tile of 64 query rows, got 4294967296"),
        (132, 64, 133, 1, "no scheduler partition: 132 multiprocessors cannot hold 133 key heads of 1 row tiles each"),
        (4, 640, 1, 3, "no scheduler partition: 4 multiprocessors cannot hold 1 key heads of 10 row tiles each"),
        # The rounding-up sum wraps in 32 bits.
        (132, 2**31 - 1, 1, 2,
         "no scheduler partition: 132 multiprocessors cannot hold 1 key heads of -33554431 row tiles each"),
    ],
)
@pytest.mark.parametrize("fake", [False, True], ids=["device", "fake"])
def test_rejected_head_layouts(sm_count, rows, heads_k, batch, message, fake):
    set_sm_count(sm_count)
    launches = LIB.vandrel_emu_launch_count()
    with pytest.raises(RuntimeError) as err:
        traced_or_run(fake, torch.zeros(batch, dtype=torch.int32), rows, heads_k)
    assert str(err.value) == message
    assert LIB.vandrel_emu_launch_count() == launches


def traced_or_run(fake, seqlens, rows, heads_k):
    """The operator on the emulated device, or its fake kernel under fake
    tensors, which has to refuse exactly what the operator refuses."""
    if not fake:
        return metadata(seqlens, rows, heads_k)
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode() as mode:
        return metadata(mode.from_tensor(seqlens), rows, heads_k)


@pytest.mark.parametrize("fake", [False, True], ids=["device", "fake"])
def test_batch_beyond_the_kernel_is_refused(fake, device):
    # The launcher would end the process; the operator raises first.
    launches = Launches(device)
    with pytest.raises(RuntimeError) as err:
        traced_or_run(fake, torch.zeros(4096, dtype=torch.int32), 64, 1)
    assert str(err.value) == "get_mla_metadata schedules at most 4095 sequences, got a batch of 4096"
    assert launches.since() in (None, 0)


@needs_emudev
@pytest.mark.parametrize("major, minor", [(8, 0), (9, 1)])
def test_device_without_the_kernel_is_refused(major, minor):
    # The runtime would refuse the launch, and the launcher end the process.
    set_sm_count(132, major=major, minor=minor)
    launches = LIB.vandrel_emu_launch_count()
    with pytest.raises(RuntimeError) as err:
        metadata(seqlens_of(10, 20))
    assert str(err.value) == (f"get_mla_metadata runs on devices of compute capability 9.0 only; seqlens_k's device "
                              f"has {major}.{minor}")
    assert LIB.vandrel_emu_launch_count() == launches


@needs_emudev
@pytest.mark.parametrize("fake", [False, True], ids=["device", "fake"])
def test_negative_partition_count_fails_in_allocation(fake):
    # -127 rows give row_tiles = -1, hence -132 partitions.
    with pytest.raises(RuntimeError, match="negative dimension -132"):
        traced_or_run(fake, seqlens_of(1), -127, 1)


@pytest.mark.parametrize("fake", [False, True], ids=["device", "fake"])
def test_no_partition_is_fine_for_an_empty_batch(fake, device):
    launches = Launches(device)
    heads_k = device.multiprocessor_count() + 1
    tile_scheduler_metadata, num_splits = traced_or_run(fake, torch.zeros(0, dtype=torch.int32), 64, heads_k)
    assert launches.since() in (None, 0 if fake else 1)
    assert tile_scheduler_metadata.shape == (0, 8)
    assert num_splits.shape == (1,)
    if not fake:
        assert num_splits.tolist() == [0]


def test_zero_dimensional_seqlens_is_a_framework_error():
    with pytest.raises(IndexError, match="Dimension specified as 0 but tensor has no dimensions"):
        metadata(torch.tensor(5, dtype=torch.int32))


@pytest.mark.parametrize("batch, rows, heads_k", [(0, 64, 1), (5, 64, 1), (33, 200, 2)])
def test_opcheck(batch, rows, heads_k):
    seqlens = torch.randint(0, 3000, (batch,), dtype=torch.int32)
    results = torch.library.opcheck(vandrel.ops.get_mla_metadata.default, (seqlens, rows, heads_k))
    assert set(results) == {"test_schema", "test_autograd_registration", "test_faketensor",
                            "test_aot_dispatch_dynamic"}
    assert set(results.values()) == {"SUCCESS"}


def test_every_element_is_written():
    # Two calls on one input return equal tensors, the spare columns included.
    seqlens = seqlens_of(100, 300, 0, 5000)
    first = metadata(seqlens)
    second = metadata(seqlens)
    assert all(torch.equal(a, b) for a, b in zip(first, second))
    # The spare columns carry the schedule's fingerprint: batch size and rows.
    assert (first[0][:, 5] == 4).all() and (first[0][:, 6] == first[0].size(0)).all()


@pytest.mark.parametrize("name, text", [("get_mla_metadata", METADATA_SCHEMA), ("mha_fwd_kvcache_mla", DECODE_SCHEMA)])
def test_registered_schema(name, text):
    registered = getattr(vandrel.ops, name).default._schema
    assert str(registered) == str(torch._C.parse_schema(f"{NS}::{text}"))
    assert registered == torch._C.parse_schema(f"{NS}::{text}")
    # Neither operator writes or returns any of its arguments.
    for arg in registered.arguments:
        assert arg.alias_info is None, arg.name
    dump = torch._C._dispatch_dump(f"{NS}::{name}")
    assert "registered at torch-ext/torch_binding:" in dump
    assert "alias analysis kind: FROM_SCHEMA" in dump
    key, other = ("CPU", "CUDA") if vandrel.emulated else ("CUDA", "CPU")
    assert f"\n{key}: registered at torch-ext/torch_binding:" in dump
    assert f"\n{other}:" not in dump


def test_module_object_is_empty():
    # The import only loads the library; nothing is reached through the module.
    module = sys.modules[NS]
    assert module.__name__ == NS and module.__doc__ is None
    assert sorted(vars(module)) == ["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"]
