"""The schedule of sparse decoding (get_mla_metadata_sparse, and
vandrel.get_mla_metadata with topk=) on the operators' device.

A sparse step has one work item per query position, scheduled for
min(seqlens_k[b], topk) tokens, and a partition tile holds the query heads
of one position: the schedule must be exactly the dense schedule of those
item lengths with that partition count, fingerprint included, since the
attention kernels check and walk it as a dense one. Cases that set the
emulated device's multiprocessor count need the emulated device.
"""

import pytest
import torch

from conftest import device_kernel

vandrel = pytest.importorskip("vandrel")

LIB = vandrel.emu
BLOCK, OVERHEAD = 64, 5


@pytest.fixture(autouse=True)
def on_device(device):
    with device.torch_device:
        yield device


def item_lengths(lens, s, topk):
    return torch.tensor([max(0, min(n, topk)) for n in lens for _ in range(s)], dtype=torch.int32)


# (lengths, query positions, query heads, key heads, topk)
SCHEDULES = [
    pytest.param([100, 5000, 0], 2, 64, 1, 2048, id="short_long_empty"),
    pytest.param([64, 65, 63, 128], 1, 16, 1, 64, id="around_topk_64"),
    pytest.param([131072, 8192, 300], 4, 128, 2, 2048, id="long_contexts_two_tiles_two_key_heads"),
    pytest.param([(97 * i) % 4000 for i in range(300)], 3, 16, 1, 512, id="batch_300_three_positions"),
    pytest.param([], 2, 16, 1, 64, id="empty_batch"),
    pytest.param([7, -3], 1, 32, 2, 128, id="negative_length_schedules_nothing"),
]


@pytest.mark.parametrize("lens, s, h, hk, topk", SCHEDULES)
def test_is_the_dense_schedule_of_the_item_lengths(lens, s, h, hk, topk, device):
    seqlens = device.to(torch.tensor(lens, dtype=torch.int32))
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, s * h // hk, hk, topk=topk, seqlen_q=s)
    dense_tsm, dense_splits = vandrel.ops.get_mla_metadata(device.to(item_lengths(lens, s, topk)), h // hk, hk)
    device.synchronize()
    items = len(lens) * s
    parts = device.multiprocessor_count() // hk // ((h // hk + 63) // 64)
    assert tsm.shape == (parts, 8) and num_splits.shape == (items + 1,)
    assert tsm.dtype == num_splits.dtype == torch.int32 and tsm.device == seqlens.device
    fields = [0, 1, 2, 3, 4, 7]
    assert torch.equal(tsm[:, fields], dense_tsm[:, fields]) and torch.equal(num_splits, dense_splits)
    # The fingerprint: the items and the rows, marked with the query
    # positions and topk / 64 of sparse decoding.
    assert tsm[:, 5].tolist() == [items | min(s, 0xFFFF) << 16] * parts
    assert tsm[:, 6].tolist() == [parts | topk // 64 << 16] * parts


def test_fingerprint_follows_topk(device):
    """A schedule made for another topk is another schedule for lengths
    beyond either topk: its key-length checksum differs, which the attention
    kernels refuse."""
    seqlens = device.to(torch.tensor([5000, 300], dtype=torch.int32))
    a, _ = vandrel.get_mla_metadata(seqlens, 16, 1, topk=2048, seqlen_q=1)
    b, _ = vandrel.get_mla_metadata(seqlens, 16, 1, topk=1024, seqlen_q=1)
    assert not torch.equal(a[:, 7], b[:, 7])


def partition_costs(tsm, lengths):
    """Cost of every partition row: its pieces' key blocks plus the overhead
    of each piece."""
    costs = []
    for begin, begin_len, end, end_len, *_ in tsm.tolist():
        cost = 0
        for i in range(begin, end + 1):
            lo = begin_len if i == begin else 0
            hi = end_len if i == end else lengths[i]
            cost += (hi + BLOCK - 1) // BLOCK - lo // BLOCK + OVERHEAD
        costs.append(cost)
    return costs


@pytest.mark.emudev
def test_skewed_batch_is_balanced():
    """Positions of one long sequence among many short ones: every partition
    costs at most one piece's overhead above the mean, and the long items
    are split across partitions."""
    LIB.emudev_set_device_properties(0, 9, 0, 16)
    lens, s, topk = [131072, 40, 3, 0, 9000, 64, 1, 2048], 2, 2048
    seqlens = torch.tensor(lens, dtype=torch.int32)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, s * 16, 1, topk=topk, seqlen_q=s)
    lengths = item_lengths(lens, s, topk).tolist()
    costs = partition_costs(tsm, lengths)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    total = sum((n + BLOCK - 1) // BLOCK for n in lengths) + OVERHEAD * sum(splits)
    assert sum(costs) == total
    mean = total / len(costs)
    assert max(costs) <= mean + OVERHEAD + 1, (costs, mean)
    assert max(splits) > 1, splits


# ---- argument checks -------------------------------------------------------------

MULTIPLE = "num_heads_per_head_k must be a positive multiple of seqlen_q (seqlen_q * num_heads / num_heads_k), got "
TOPK = "topk must be a positive multiple of 64 (at most 2147483584), got "
ERRORS = [
    ("seqlen_q_zero", 3, 0, 16, 1, 64, "seqlen_q must be at least 1, got 0"),
    ("seqlen_q_negative", 3, -2, 16, 1, 64, "seqlen_q must be at least 1, got -2"),
    ("heads_not_a_multiple", 3, 3, 32, 1, 64, MULTIPLE + "32 for seqlen_q 3"),
    ("no_heads", 3, 1, 0, 1, 64, MULTIPLE + "0 for seqlen_q 1"),
    ("topk_zero", 3, 1, 16, 1, 0, TOPK + "0"),
    ("topk_not_a_multiple", 3, 1, 16, 1, 100, TOPK + "100"),
    ("topk_negative", 3, 1, 16, 1, -64, TOPK + "-64"),
    ("topk_beyond_int32", 3, 1, 16, 1, 2**31, TOPK + "2147483648"),
    ("key_heads_zero", 3, 1, 16, 0, 64, "num_heads_k must be positive, got 0"),
    ("items_4096", 2048, 2, 32, 1, 64,
     "get_mla_metadata_sparse schedules at most 4095 query positions (batch_size * seqlen_q), got 2048 * 2"),
    ("items_wrap", 2, 2**62, 2**62, 1, 64,
     "get_mla_metadata_sparse schedules at most 4095 query positions (batch_size * seqlen_q), got 2 * "
     "4611686018427387904"),
    ("no_partition", 3, 1, 16, 200, 64,
     "no scheduler partition: 132 multiprocessors cannot hold 200 key heads of 1 row tiles each"),
]


def schedule(fake, seqlens, *args):
    """The operator on the device, or its fake kernel under fake tensors,
    which has to refuse exactly what the operator refuses."""
    if not fake:
        return vandrel.ops.get_mla_metadata_sparse(seqlens, *args)
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode() as mode:
        return vandrel.ops.get_mla_metadata_sparse(mode.from_tensor(seqlens), *args)


@pytest.mark.emudev
@pytest.mark.parametrize("fake", [False, True], ids=["device", "fake"])
@pytest.mark.parametrize("batch, s, heads, hk, topk, message", [pytest.param(*e[1:], id=e[0]) for e in ERRORS])
def test_argument_errors(batch, s, heads, hk, topk, message, fake):
    launches = LIB.vandrel_emu_launch_count()
    with pytest.raises(RuntimeError) as err:
        schedule(fake, torch.zeros(batch, dtype=torch.int32), s, heads, hk, topk)
    assert str(err.value) == message
    assert LIB.vandrel_emu_launch_count() == launches, "nothing is launched after a failed check"


@pytest.mark.emudev
@pytest.mark.parametrize(
    "seqlens, message",
    [
        (lambda: torch.zeros(4, dtype=torch.int32, device="meta"), "seqlens_k must be on CUDA"),
        (lambda: torch.zeros(4, dtype=torch.int64), "seqlens_k must have dtype int32"),
        (lambda: torch.zeros(2, 2, dtype=torch.int32), "seqlens_k must have shape (batch_size)"),
        (lambda: torch.zeros(8, dtype=torch.int32)[::2], "seqlens_k must be contiguous"),
    ],
    ids=["meta", "int64", "two_dimensional", "strided"],
)
def test_seqlens_errors(seqlens, message):
    launches = LIB.vandrel_emu_launch_count()
    with pytest.raises(RuntimeError) as err:
        device_kernel(vandrel.ops.get_mla_metadata_sparse, seqlens(), 1, 16, 1, 64)
    assert str(err.value) == message
    with pytest.raises(RuntimeError) as err:
        schedule(True, seqlens(), 1, 16, 1, 64)
    assert str(err.value) == message
    assert LIB.vandrel_emu_launch_count() == launches


def test_wrapper_needs_seqlen_q_with_topk(device):
    seqlens = device.to(torch.tensor([10], dtype=torch.int32))
    with pytest.raises(ValueError, match="the sparse schedule .* needs seqlen_q"):
        vandrel.get_mla_metadata(seqlens, 16, 1, topk=64)
    with pytest.raises(ValueError, match="seqlen_q applies to the sparse schedule only"):
        vandrel.get_mla_metadata(seqlens, 16, 1, seqlen_q=1)


def test_schema_writes_nothing():
    schema = vandrel.ops.get_mla_metadata_sparse.default._schema
    assert str(schema).endswith(
        "get_mla_metadata_sparse(Tensor seqlens_k, int seqlen_q, int num_heads_per_head_k, int num_heads_k, "
        "int topk, Tensor? cu_seqlens_q=None) -> Tensor[]")
    assert all(a.alias_info is None for a in schema.arguments)


@pytest.mark.parametrize("batch, s, heads, hk, topk", [(0, 1, 16, 1, 64), (5, 2, 64, 1, 2048), (33, 1, 256, 2, 128)])
def test_opcheck(batch, s, heads, hk, topk, device):
    seqlens = device.to(torch.randint(0, 5000, (batch,), dtype=torch.int32))
    results = torch.library.opcheck(vandrel.ops.get_mla_metadata_sparse.default, (seqlens, s, heads, hk, topk))
    assert set(results.values()) == {"SUCCESS"}
