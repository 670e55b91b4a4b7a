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


# ---- schedules that do not tile the batch --------------------------------------

TILING = r'misfit != kPiecesDoNotTileTheBatch && "tile_scheduler_metadata: its rows leave a gap, overlap or skip a split"\n'


def assertion(pattern):
    return r"Assertion failed \([^:\n]*vandrel/flash_fwd_mla_kernel\.h:\d+\): " + pattern


def device_status(call):
    """The device's status after `call()`: 0, or the launch failure, which
    the operator raises then and the device keeps."""
    try:
        call()
        raised = None
    except RuntimeError as e:
        raised = str(e)
    status = vandrel.emu.emudev_device_synchronize()
    assert (raised is not None) == (status != 0), (raised, status)
    assert raised is None or "unspecified launch failure" in raised, raised
    return status


def tampered_step(lens, parts, tamper, table=None, pages=None, e4m3=False):
    """One step of sequences `lens` over `parts` partitions whose schedule
    (fields of tile_scheduler_metadata) `tamper` edits in place; the block
    table (pages in order unless given), the cache's page count and its type
    (bf16 or e4m3) can be replaced. Returns the synchronisation's status."""
    g = torch.Generator().manual_seed(2)
    blocks = [(n + PAGE - 1) // PAGE for n in lens]
    if table is None:
        table = torch.zeros(len(lens), max(blocks), dtype=torch.int32)
        at = 0
        for i, n in enumerate(blocks):
            table[i, :n] = torch.arange(at, at + n, dtype=torch.int32)
            at += n
    pages = pages if pages is not None else sum(blocks) + 1
    kcache = torch.randn(pages, PAGE, 1, D, generator=g).to(torch.bfloat16)
    q = torch.randn(len(lens), 1, 16, D, generator=g).to(torch.bfloat16)
    vandrel.emu.emudev_set_device_properties(0, 9, 0, parts)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    tsm, num_splits = vandrel.get_mla_metadata(seqlens, 16, 1)
    tamper(tsm)
    if e4m3:
        kcache = kcache.to(torch.float8_e4m3fn)
    return device_status(lambda: vandrel.mha_fwd_kvcache_mla(q, kcache, table, seqlens, DV, tsm, num_splits,
                                                             kv_scale=1.0 if e4m3 else None))


def set_field(row, field, value=None, by=0):
    def tamper(tsm):
        tsm[row, field] = value if value is not None else tsm[row, field] + by
    return tamper


# 1000 keys over 4 partitions: rows (begin_idx, begin_seqlen, end_idx,
# end_seqlen, split) = (0, 0, 0, 384, 0), (0, 384, 0, 768, 1),
# (0, 768, 0, 1000, 2) and an empty row (1, 0, 0, 1000).
@pytest.mark.parametrize(
    "tamper",
    [
        pytest.param(set_field(1, 1, by=PAGE), id="gap_after_a_row"),
        pytest.param(set_field(1, 1, by=-PAGE), id="overlap_with_the_row_before"),
        pytest.param(set_field(0, 3, by=-PAGE), id="row_ends_a_block_early"),
        pytest.param(set_field(2, 3, value=1000 - PAGE), id="last_row_ends_before_the_batch"),
        pytest.param(set_field(1, 4, value=0), id="split_index_taken_twice"),
        pytest.param(set_field(1, 0, value=1), id="empty_row_in_the_middle"),
    ],
)
def test_rows_that_do_not_tile_the_batch_end_in_the_assertion(tamper, emu, capfd):
    assert tampered_step([1000], 4, lambda tsm: None) == 0
    assert tampered_step([1000], 4, tamper) == LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(assertion(TILING), printed), printed


# ---- pages the block table does not hold ---------------------------------------

BEYOND_ROW = r'misfit != kSequenceBeyondItsTableRow && "seqlens_k: a sequence needs more pages than its row of ' \
             r'block_table holds"\n'
OUTSIDE_CACHE = r'misfit != kPageOutsideTheCache && "block_table: a page id the keys are read from lies outside ' \
                r'kcache \(0 \.\. num_blocks - 1\)"\n'


def table_of(rows):
    return torch.tensor(rows, dtype=torch.int32)


@pytest.mark.parametrize("e4m3", [False, True], ids=["bf16", "e4m3"])
@pytest.mark.parametrize(
    "lens, table, pages, detail, message",
    [
        # 200 keys need 4 pages; the row holds 2.
        pytest.param([200, 10], table_of([[0, 1], [2, 3]]), 4, "sequence 0: 200 keys need 4 pages, its block_table "
                     "row holds 2", BEYOND_ROW, id="sequence_beyond_its_row"),
        pytest.param([100, 70], table_of([[0, 1], [2, 99]]), 4, "sequence 1: key block 1 is on page 99, outside the "
                     "cache's 4 pages", OUTSIDE_CACHE, id="page_99_of_4"),
        pytest.param([100, 70], table_of([[0, -1], [2, 3]]), 4, "sequence 0: key block 1 is on page -1, outside the "
                     "cache's 4 pages", OUTSIDE_CACHE, id="page_minus_1"),
        # A sequence cut over several partitions: the bad page is in a later piece.
        pytest.param([1000], table_of([list(range(15)) + [16]]), 16, "sequence 0: key block 15 is on page 16, "
                     "outside the cache's 16 pages", OUTSIDE_CACHE, id="page_16_of_16_in_the_last_piece"),
    ],
)
def test_pages_outside_the_row_or_the_cache_end_in_the_assertion(lens, table, pages, detail, message, e4m3, emu,
                                                                 capfd):
    assert tampered_step(lens, 4, lambda tsm: None, table=table, pages=pages, e4m3=e4m3) == LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(re.escape(detail) + r"\n" + assertion(message), printed), printed


def test_entries_past_the_sequence_are_not_looked_at(emu):
    # -1 and out-of-range padding after each sequence's pages is never read.
    table = table_of([[0, 1, -1, 99], [2, -5, 1 << 30, 7]])
    assert tampered_step([100, 64], 4, lambda tsm: None, table=table, pages=3) == 0


# ---- a schedule of the other kind of decoding ----------------------------------

KIND = {
    "dense": "misfit != kScheduleOfDenseDecoding && \"tile_scheduler_metadata was computed for dense decoding, "
             "without topk= and seqlen_q=\"",
    "sparse": "misfit != kScheduleOfSparseDecoding && \"tile_scheduler_metadata was computed for sparse decoding, "
              "with topk= and seqlen_q=\"",
    "seqlen_q": "misfit != kScheduleOfAnotherSeqlenQ && \"tile_scheduler_metadata was computed for another seqlen_q "
                "(query positions per sequence)\"",
    "topk": "misfit != kScheduleOfAnotherTopk && \"tile_scheduler_metadata was computed for another topk\"",
}


def kind_step(sparse, schedule):
    """One step of two sequences of 100 and 300 keys, one query position
    each, dense or sparse (topk 64: the first 64 tokens), with the schedule
    `schedule(seqlens)` returns."""
    g = torch.Generator().manual_seed(3)
    lens = torch.tensor([100, 300], dtype=torch.int32)
    table = torch.arange(10, dtype=torch.int32).view(2, 5)
    kcache = torch.randn(10, PAGE, 1, D, generator=g).to(torch.bfloat16)
    q = torch.randn(2, 1, 16, D, generator=g).to(torch.bfloat16)
    tsm, num_splits = schedule(lens)
    indices = torch.arange(64, dtype=torch.int32).expand(2, 1, 64).contiguous() if sparse else None
    return device_status(lambda: vandrel.mha_fwd_kvcache_mla(q, kcache, table, lens, DV, tsm, num_splits,
                                                             indices=indices))


def sparse_schedule(topk=64, seqlen_q=1, lens=None):
    return lambda seqlens: vandrel.get_mla_metadata(seqlens if lens is None else torch.tensor(lens, dtype=torch.int32),
                                                    16, 1, topk=topk, seqlen_q=seqlen_q)


@pytest.mark.parametrize(
    "sparse, schedule, kind",
    [
        # The dense schedule of the same lengths, as one made without topk=.
        pytest.param(True, lambda seqlens: vandrel.get_mla_metadata(seqlens, 16, 1), "dense", id="dense_for_sparse"),
        # A dense schedule of exactly the items' lengths (min(length, topk)).
        pytest.param(True, lambda seqlens: vandrel.get_mla_metadata(torch.tensor([64, 64], dtype=torch.int32), 16, 1),
                     "dense", id="dense_of_the_item_lengths"),
        pytest.param(False, sparse_schedule(topk=2048), "sparse", id="sparse_for_dense"),
        # Two items either way: one sequence of two positions.
        pytest.param(True, sparse_schedule(seqlen_q=2, lens=[300]), "seqlen_q", id="other_seqlen_q"),
        # Item lengths 64 either way.
        pytest.param(True, sparse_schedule(topk=128, lens=[64, 64]), "topk", id="other_topk"),
    ],
)
def test_schedule_of_the_other_kind_ends_in_its_assertion(sparse, schedule, kind, emu, capfd):
    assert kind_step(sparse, schedule) == LAUNCH_FAILURE
    printed = capfd.readouterr().out
    assert re.search(assertion(re.escape(KIND[kind])), printed), printed


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_schedule_of_the_call_kind_passes(sparse, emu):
    schedule = sparse_schedule() if sparse else (lambda seqlens: vandrel.get_mla_metadata(seqlens, 16, 1))
    assert kind_step(sparse, schedule) == 0
