"""The PTX reader on a hand-cut entry: statements behind labels and inside
inline-asm scopes, wgmma operands, and descriptor constants traced through
the integer operations that build them."""

import pathlib

import pytest

from tools.devcode.ptx import parse_ptx

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "products.ptx"


@pytest.fixture(scope="module")
def entry():
    entries = parse_ptx(FIXTURE.read_text())
    assert list(entries) == ["_Z6kernelv"]
    return entries["_Z6kernelv"]


def test_statements_behind_labels_guards_and_asm_scopes(entry):
    ops = [s.opcode for s in entry.statements]
    assert "cp.async.wait_all" in ops and "wgmma.fence.sync.aligned" in ops and "setp.ne.b32" in ops
    (copy,) = entry.find("cp.async.cg")
    assert copy.operands == ["[%r138]", "[%rd47]", "16", "%r155"]
    assert entry.find("ex2.")[0].opcode == "ex2.approx.ftz.f32"


def test_wgmma_operands(entry):
    ss, rs = entry.wgmmas()
    assert (ss.m, ss.n, ss.k, ss.a_type, ss.a_source, ss.tnsp_a, ss.tnsp_b) == (64, 64, 16, "bf16", "shared", 0, 1)
    assert (rs.n, rs.a_type, rs.a_source, rs.tnsp_a, rs.tnsp_b) == (256, "f16", "registers", None, 1)


def test_descriptor_fields_and_steps(entry):
    ss, rs = entry.wgmmas()
    a = entry.descriptor(ss.a_desc)  # or.b32 (LBO), or.b64 (SBO, swizzle), then add 2
    assert (a.lbo, a.sbo, a.swizzle, a.base_offset, a.step) == (16, 1024, 1, 0, 2)
    b = entry.descriptor(ss.b_desc)  # one or.b64 with the step folded in
    assert (b.lbo, b.sbo, b.swizzle, b.step) == (16, 1024, 1, 2)
    v = entry.descriptor(rs.b_desc)
    assert (v.lbo, v.sbo, v.swizzle, v.step) == (8192, 1024, 1, 0)
