"""The SASS reader on a hand-cut listing: a loader-like and a compute-like
loop, each closed by a backward branch."""

import pathlib

import pytest

from tools.devcode import attention, decode
from tools.devcode.sass import parse_sass

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "two_loops.sass"


@pytest.fixture(scope="module")
def fn():
    (f,) = parse_sass(FIXTURE.read_text())
    return f


def test_instructions_predicates_and_operands(fn):
    assert fn.mangled == "_Z6kernelv"
    assert len(fn.instructions) == 28
    guarded = fn.instructions[9]
    assert (guarded.addr, guarded.pred, guarded.opcode) == (0x90, "!P3", "LDGSTS.E.BYPASS.128")
    assert guarded.operands == "[R157+0x12000], desc[UR30][R152.64]"


def test_blocks_edges_and_natural_loops(fn):
    loops = fn.loops()
    assert sorted((l.header.start, l.latches[0].end) for l in loops) == [(0x60, 0xE0), (0x120, 0x180), (0x1B0, 0x1B0)]
    assert all(not a.contains(b) for a in loops for b in loops)
    loader = next(l for l in loops if l.header.start == 0x60)
    # The unconditional branch at 0x100 ends its block without a fall-through.
    assert [b.start for b in loader.exits()] == [0xF0]
    assert [s.start for s in fn.block_of(0x100).succs] == [0x1A0]
    # A self-loop after EXIT (the listing's padding) is a loop of one block.
    assert fn.block_of(0x1B0).succs == [fn.block_of(0x1B0)]


def test_roles_and_first_barrier_after_each_loop(fn):
    loops = attention.block_loops(fn)
    assert set(loops) == {"loader", "compute"}
    after = {r: [decode.barrier(i) for i in attention.after_loop(fn, l, lambda i: i.base == "BAR")]
             for r, l in loops.items()}
    assert after == {"loader": [decode.Barrier("sync", 2, 256)], "compute": [decode.Barrier("arrive", 2, 256)]}


@pytest.mark.parametrize("addr, want", [
    (0x80, decode.Barrier("sync", 0, 256)),
    (0x170, decode.Barrier("arrive", 1, 256)),
])
def test_barrier_records(fn, addr, want):
    assert decode.barrier(at(fn, addr)) == want


def at(fn, addr):
    return next(i for i in fn.instructions if i.addr == addr)


def test_mma_records(fn):
    rs = decode.mma(at(fn, 0xC0))
    assert (rs.m, rs.n, rs.elem, rs.a_source, rs.tnsp_a, rs.tnsp_b, rs.overwrite, rs.commits) == (
        64, 256, "BF16", "registers", False, True, False, True)
    ss = decode.mma(at(fn, 0x140))
    assert (ss.n, ss.elem, ss.a_source, ss.tnsp_b, ss.overwrite) == (64, "F16", "shared", False, True)
    assert decode.wait_depth(at(fn, 0x150)) == ("mma", 1)
    assert decode.wait_depth(at(fn, 0x60)) == ("copy", 0)


def test_copy_records(fn):
    assert decode.copy(at(fn, 0x40)) == decode.Copy(16, "BYPASS", True, False)
    assert decode.copy(at(fn, 0x90)) == decode.Copy(16, "BYPASS", False, True)
    assert decode.is_copy_commit(at(fn, 0x50)) and decode.is_proxy_fence(at(fn, 0x70))
    assert decode.mufu(at(fn, 0x160)) == "EX2"
