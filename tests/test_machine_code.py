"""The real build's device code against what the emulated branch models:
per attention kernel and warpgroup loop, the barriers (id, sync or arrive,
thread count) in loop order, the warpgroup MMAs (shape, element types,
operand sources and majorness, which one overwrites and which one commits),
their fence / commit / wait, the asynchronous copies (size, cache policy,
zero-fill form), their commit and wait, the proxy fence, and from the PTX
kept beside the image the descriptor fields and per-step starts, the
non-flushing exponential and logarithm and the rounded reciprocal.

Needs the real build (scripts/build.sh real, with VANDREL_KEEP_PTX on, the
default), no GPU. VANDREL_DEVCODE_MODULE and VANDREL_DEVCODE_PTX_DIR point
the suite at another module, object or cubin and its PTX (scripts/
mutation-check.sh); kernels missing from such a file are skipped.
"""

import os
import pathlib
import re
import sys

import pytest

from conftest import ROOT, real_modules

sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

import machine_code_expectations as X  # noqa: E402
from tools.devcode import attention, decode  # noqa: E402
from tools.devcode.binaries import demangle, sass_functions  # noqa: E402
from tools.devcode.ptx import parse_ptx  # noqa: E402
from tools.devcode import model, stats  # noqa: E402

pytestmark = pytest.mark.real_build

OVERRIDE = os.environ.get("VANDREL_DEVCODE_MODULE")
PTX_DIR = pathlib.Path(
    os.environ.get("VANDREL_DEVCODE_PTX_DIR", ROOT / "build" / "real" / "CMakeFiles" / "vandrel_real_ptx.dir"))


@pytest.fixture(scope="module")
def module_path():
    if OVERRIDE:
        return pathlib.Path(OVERRIDE)
    found = real_modules()
    assert len(found) == 1, f"expected one sm_90a module, found {[p.name for p in found]}"
    return found[0]


@pytest.fixture(scope="module")
def kernels(module_path):
    return {f.name: f for f in sass_functions(module_path)}


@pytest.fixture(scope="module")
def ptx_entries():
    files = sorted(PTX_DIR.rglob("*.ptx"))
    if not files:
        pytest.fail(f"no PTX under {PTX_DIR}: configure the real build with -DVANDREL_KEEP_PTX=ON")
    entries = {}
    for f in files:
        entries.update(parse_ptx(f.read_text()))
    return dict(zip(demangle(entries), entries.values()))


def get_kernel(kernels, key):
    element, name = X.ATTENTION_KERNELS[key]
    if name not in kernels:
        if OVERRIDE:
            pytest.skip(f"{key} not in {OVERRIDE}")
        pytest.fail(f"kernel {name} not in the module")
    return element, kernels[name]


def get_loop(kernels, key, wg):
    element, fn = get_kernel(kernels, key)
    loops = attention.block_loops(fn)
    assert set(loops) == set(X.WARPGROUPS), f"{key}: block loops found {sorted(loops)}, expected one per warpgroup"
    return element, fn, loops[wg]


CASES = [(k, wg) for k in X.ATTENTION_KERNELS for wg in X.WARPGROUPS]
CASE_IDS = [f"{k}-{wg}" for k, wg in CASES]


def barrier_records(instructions):
    return [decode.barrier(i) for i in instructions if i.base == "BAR"]


def as_expected(b):
    return decode.Barrier(b.kind, b.id, b.count)


# ---- barriers ------------------------------------------------------------------


@pytest.mark.parametrize("key, wg", CASES, ids=CASE_IDS)
def test_barriers_per_key_block(kernels, key, wg):
    _, _, loop = get_loop(kernels, key, wg)
    want = [as_expected(b) for b in X.WARPGROUPS[wg].barriers]
    got = barrier_records(loop.instructions)
    assert got == want, (
        f"{key}, {wg} warpgroup: barriers per key block {got}, expected {want} "
        f"(kind sync/arrive, named-barrier id and thread count as the kernel's traits fix them)")


@pytest.mark.parametrize("key, wg", CASES, ids=CASE_IDS)
def test_barrier_after_the_loop(kernels, key, wg):
    _, fn, loop = get_loop(kernels, key, wg)
    got = [decode.barrier(i) for i in attention.after_loop(fn, loop, lambda i: i.base == "BAR")]
    want = [as_expected(b) for b in X.WARPGROUPS[wg].after_loop]
    assert got == want, f"{key}, {wg} warpgroup: first barrier after the block loop {got}, expected {want}"


@pytest.mark.parametrize("key", X.ATTENTION_KERNELS)
def test_no_other_barrier_kinds(kernels, key):
    """Outside the loops only block-wide barriers (__syncthreads)."""
    _, fn = get_kernel(kernels, key)
    allowed = {decode.Barrier("sync", 0, None)} | {
        as_expected(b) for wg in X.WARPGROUPS.values() for b in wg.barriers + wg.after_loop}
    found = {decode.barrier(i) for i in fn.instructions if i.base == "BAR"}
    assert found <= allowed, f"{key}: unexpected barriers {found - allowed}"


# ---- matrix instructions -------------------------------------------------------


def expected_mmas(element, products):
    out = []
    for p in products:
        per_group = p.steps // p.groups
        for s in range(p.steps):
            out.append(decode.Mma(p.m, p.n, X.MMA_K, "F32", X.SASS_ELEMENT[element], p.a_source,
                                  p.a_mn_major, p.b_mn_major, p.overwrite_first and s == 0,
                                  s % per_group == per_group - 1))
    return out


def product_tokens(products):
    """fence, MMAs, then the waits of each product's groups."""
    return [t for p in products
            for t in ("fence", "mma", *(f"wait {p.wait_depth + d}" for d in reversed(range(p.groups))))]


def describe(m):
    major = lambda mn: "MN-major" if mn else "K-major"  # noqa: E731
    return (f"{m.m}x{m.n}x{m.k} {m.accum}<-{m.elem} A {m.a_source} {major(m.tnsp_a)}, B {major(m.tnsp_b)}"
            f"{', overwrite' if m.overwrite else ''}{', commit' if m.commits else ''}")


@pytest.mark.parametrize("key, wg", CASES, ids=CASE_IDS)
def test_matrix_instructions_per_key_block(kernels, key, wg):
    element, _, loop = get_loop(kernels, key, wg)
    got = [decode.mma(i) for i in loop.instructions if i.base == "HGMMA"]
    want = expected_mmas(element, X.WARPGROUPS[wg].products)
    assert len(got) == len(want), f"{key}, {wg}: {len(got)} MMAs per key block, expected {len(want)}"
    bad = [(k, describe(g), describe(w)) for k, (g, w) in enumerate(zip(got, want)) if g != w]
    assert not bad, f"{key}, {wg}: MMA (index, found, expected): {bad[:4]}"


@pytest.mark.parametrize("key, wg", CASES, ids=CASE_IDS)
def test_mma_fence_commit_wait(kernels, key, wg):
    """Per product: fence, its MMAs (the last one commits), wait to depth 0."""
    _, _, loop = get_loop(kernels, key, wg)
    tokens = []
    for i in loop.instructions:
        if decode.is_mma_fence(i):
            tokens.append("fence")
        elif i.base == "HGMMA":
            if not tokens or tokens[-1] != "mma":
                tokens.append("mma")
        elif decode.wait_depth(i) and decode.wait_depth(i)[0] == "mma":
            tokens.append(f"wait {decode.wait_depth(i)[1]}")
    want = product_tokens(X.WARPGROUPS[wg].products)
    assert tokens == want, f"{key}, {wg}: MMA ordering {tokens}, expected {want} (wgmma.wait_group depth?)"


# ---- asynchronous copies, their groups and the proxy fence ------------------------


@pytest.mark.parametrize("key, wg", CASES, ids=CASE_IDS)
def test_copies_per_key_block(kernels, key, wg):
    _, _, loop = get_loop(kernels, key, wg)
    copies = [decode.copy(i) for i in loop.instructions if i.base == "LDGSTS"]
    assert len(copies) == X.WARPGROUPS[wg].copies_per_block, f"{key}, {wg}: {len(copies)} copies per key block"
    assert all(c.bytes == 16 and c.cache == "BYPASS" and not c.zero_fill for c in copies), (
        f"{key}, {wg}: in-loop copies must be 16-byte .cg copies of whole rows: {set(copies)}")
    waits = [decode.wait_depth(i)[1] for i in loop.instructions if decode.wait_depth(i) and
             decode.wait_depth(i)[0] == "copy"]
    if copies:
        assert waits == [0], f"{key}, {wg}: copy waits per key block {waits}, expected one wait for all"
        assert any(decode.is_copy_commit(i) for i in loop.instructions), f"{key}, {wg}: no copy commit"
    else:
        assert waits == [], f"{key}, {wg}: copy waits in a warpgroup without copies"


@pytest.mark.parametrize("key", X.ATTENTION_KERNELS)
def test_prologue_copies_zero_fill_the_first_key_tile(kernels, key):
    _, fn = get_kernel(kernels, key)
    in_loops = {id(i) for l in attention.block_loops(fn).values() for i in l.instructions}
    copies = [decode.copy(i) for i in fn.instructions if i.base == "LDGSTS" and id(i) not in in_loops]
    assert len(copies) == X.PROLOGUE_COPIES, f"{key}: {len(copies)} copies before the loop"
    assert all(c.bytes == 16 and c.cache == "BYPASS" for c in copies), f"{key}: {set(copies)}"
    zero_fill = sum(c.zero_fill for c in copies)
    assert zero_fill == X.PROLOGUE_ZERO_FILL_COPIES, (
        f"{key}: {zero_fill} zero-fill copies (source-size form) before the loop, expected "
        f"{X.PROLOGUE_ZERO_FILL_COPIES}: the first key tile's rows past the sequence end must be cleared")


@pytest.mark.parametrize("key", X.ATTENTION_KERNELS)
def test_proxy_fence_between_copy_wait_and_barrier(kernels, key):
    _, _, loop = get_loop(kernels, key, "loader")
    order = []
    for i in loop.instructions:
        w = decode.wait_depth(i)
        if w and w[0] == "copy":
            order.append("copy wait")
        elif decode.is_proxy_fence(i):
            order.append("proxy fence")
        elif i.base == "BAR" and decode.barrier(i).id == X.BARRIER_BLOCK:
            order.append("barrier 0")
    assert order == ["copy wait", "proxy fence", "barrier 0"], (
        f"{key}: loader loop head {order}: the landed tile must pass fence.proxy.async before the MMAs read it")


# ---- exponentials ------------------------------------------------------------------


@pytest.mark.parametrize("key, wg", CASES, ids=CASE_IDS)
def test_exponentials_only_in_the_softmax_warpgroup(kernels, key, wg):
    _, _, loop = get_loop(kernels, key, wg)
    n = sum(decode.mufu(i) == "EX2" for i in loop.instructions)
    assert (n > 0) == X.WARPGROUPS[wg].exponentials, f"{key}, {wg}: {n} exponentials per key block"


# ---- PTX: descriptors, majorness, transcendentals, copy forms ----------------------


def get_entry(ptx_entries, kernels, key):
    element, fn = get_kernel(kernels, key)
    if fn.name not in ptx_entries:
        pytest.fail(f"{key}: no PTX entry for {fn.name} under {PTX_DIR}")
    return element, ptx_entries[fn.name]


def product_groups(wgmmas):
    groups = []
    for w in wgmmas:
        if groups and groups[-1][0].n == w.n and len(groups[-1]) < (X.SCORE if w.n == 64 else X.VALUE).steps:
            groups[-1].append(w)
        else:
            groups.append([w])
    return groups


@pytest.mark.parametrize("key", X.ATTENTION_KERNELS)
def test_ptx_matrix_operands_and_descriptors(ptx_entries, kernels, key):
    element, entry = get_entry(ptx_entries, kernels, key)
    groups = product_groups(entry.wgmmas())
    kinds = sorted(len(g) for g in groups)
    want = sorted(p.steps for wg in X.WARPGROUPS.values() for p in wg.products)
    assert kinds == want, f"{key}: wgmma groups of sizes {kinds}, expected {want}"
    for g in groups:
        p = X.SCORE if g[0].n == X.SCORE.n else X.VALUE
        for w in g:
            assert (w.m, w.n, w.k, w.accum) == (p.m, p.n, X.MMA_K, "f32"), w.statement.text[:80]
            assert (w.a_type, w.b_type) == (X.PTX_ELEMENT[element],) * 2, w.statement.opcode
            assert w.a_source == p.a_source, f"{key}: A operand from {w.a_source}"
            if p.a_source == "shared":
                assert w.tnsp_a == int(p.a_mn_major), f"{key}: {p.m}x{p.n} A operand transpose flag {w.tnsp_a}"
            assert w.tnsp_b == int(p.b_mn_major), f"{key}: {p.m}x{p.n} B operand transpose flag {w.tnsp_b}"
        descs = [[entry.descriptor(w.b_desc) for w in g]]
        if p.a_source == "shared":
            descs.append([entry.descriptor(w.a_desc) for w in g])
        for operand, ds in zip("BA", descs):
            for d in ds:
                assert (d.lbo, d.sbo, d.swizzle, d.base_offset) == (p.lbo, p.sbo, p.swizzle, 0), (
                    f"{key}: {p.m}x{p.n} {operand} descriptor LBO {d.lbo}, SBO {d.sbo}, swizzle mode {d.swizzle}, "
                    f"base offset {d.base_offset}; expected LBO {p.lbo}, SBO {p.sbo}, swizzle {p.swizzle}")
            steps = tuple(d.step - ds[0].step for d in ds)
            assert steps == p.step_units, f"{key}: {p.m}x{p.n} {operand} start steps {steps}, expected {p.step_units}"


@pytest.mark.parametrize("key", X.ATTENTION_KERNELS)
def test_ptx_transcendentals_keep_subnormals(ptx_entries, kernels, key):
    # The exponential keeps subnormal results through the kernel's own fix-up
    # (below -126 the argument is halved and the result squared) around the
    # flushing instruction; the logarithm is the non-flushing instruction and
    # the reciprocal the correctly rounded one.
    _, entry = get_entry(ptx_entries, kernels, key)
    forms = {s.opcode for s in entry.statements if s.opcode.startswith(("ex2.", "lg2.", "rcp."))}
    wanted = {"ex2.approx.ftz.f32", "lg2.approx.f32", "rcp.rn.f32"}
    assert forms <= wanted, (
        f"{key}: {sorted(forms - wanted)}: the kernel needs the flushing exponential behind its own subnormal "
        "fix-up, the non-flushing logarithm and the correctly rounded reciprocal")
    assert wanted <= forms, f"{key}: missing {sorted(wanted - forms)}"
    for st in entry.find("ex2.approx"):
        arg = entry.definition(st.operands[1])
        guard = entry.definition(arg.operands[3]) if arg is not None and arg.opcode == "selp.f32" else None
        assert guard is not None and guard.opcode == "setp.lt.f32" and guard.operands[2] == X.EXP2_FIXUP_THRESHOLD, (
            f"{key}: `{st.text}` takes its argument from `{arg.text if arg else st.operands[1]}`, not from the "
            "subnormal fix-up (argument halved below -126): the exponential would flush subnormal results")


@pytest.mark.parametrize("key", X.ATTENTION_KERNELS)
def test_ptx_copy_and_group_forms(ptx_entries, kernels, key):
    _, entry = get_entry(ptx_entries, kernels, key)
    copies = entry.find("cp.async.cg") + entry.find("cp.async.ca")
    assert copies and all(s.opcode == "cp.async.cg.shared.global" and len(s.operands) == 4 and s.operands[2] == "16"
                          for s in copies), f"{key}: copies must be 16-byte .cg copies with a source size"
    waits = {s.opcode for s in entry.find("cp.async.wait")}
    assert waits == {"cp.async.wait_all"}, f"{key}: copy waits {waits}, expected wait_all only"
    depths = {s.operands[0] for s in entry.find("wgmma.wait_group")}
    assert depths == {"0"}, f"{key}: wgmma.wait_group depths {sorted(depths)}, expected 0 only"
    assert entry.find("fence.proxy.async.shared::cta"), f"{key}: no proxy fence"


# ---- the other kernels -----------------------------------------------------------------


def test_other_kernels_have_no_matrix_code(kernels):
    others = [f for n, f in kernels.items()
              if n.startswith((X.COMBINE_KERNEL_PREFIX, X.VARLEN_COMBINE_KERNEL_PREFIX)) or n in X.METADATA_KERNELS]
    if not OVERRIDE:
        assert len(others) == 22, sorted(kernels)
    for f in others:
        assert not attention.is_attention_kernel(f), f.name
        assert not [i for i in f.instructions if i.base in ("HGMMA", "LDGSTS")], f.name
        bars = {decode.barrier(i) for i in f.instructions if i.base == "BAR"}
        assert bars <= {decode.Barrier("sync", 0, None)}, (f.name, bars)


def test_attention_kernels_found_by_structure(kernels):
    for key, (_, name) in X.ATTENTION_KERNELS.items():
        if name in kernels:
            assert attention.is_attention_kernel(kernels[name]), key


def test_loop_statistics_come_from_the_same_reader(module_path):
    rows = {(name, r): fig for name, r, fig in stats.module_figures(module_path)}
    for key, (_, name) in X.ATTENTION_KERNELS.items():
        for wg, spec in X.WARPGROUPS.items():
            if (name, wg) not in rows:
                continue
            fig = rows[(name, wg)]
            assert fig["matrix"] == sum(p.steps for p in spec.products), (key, wg, fig)
            assert fig["copies"] == spec.copies_per_block and fig["barriers"] == len(spec.barriers), (key, wg, fig)
            assert (fig["exp2"] > 0) == spec.exponentials and fig["instructions"] > fig["matrix"], (key, wg, fig)


# ---- the e4m3 kernels, dense and sparse ------------------------------------------

E4M3_CASES = [(k, wg) for k in {**X.E4M3_KERNELS, **X.BLOCK_SCALED_KERNELS} for wg in X.CONVERTER_WARPGROUPS]
E4M3_IDS = [f"{k}-{wg}" for k, wg in E4M3_CASES]


def get_converter_loop(kernels, key, wg):
    element, name = {**X.E4M3_KERNELS, **X.BLOCK_SCALED_KERNELS}[key]
    if name not in kernels:
        if OVERRIDE:
            pytest.skip(f"{key} not in {OVERRIDE}")
        pytest.fail(f"kernel {name} not in the module")
    fn = kernels[name]
    loops = attention.block_loops(fn)
    assert set(loops) == set(X.CONVERTER_WARPGROUPS), f"{key}: block loops found {sorted(loops)}"
    return element, fn, loops[wg]


def converter_path(fn, loop):
    """What one warp of the converter issues for a block that converts the
    next tile: the loop's steady-state path, each conversion loop taken
    CONVERSION_LOOP_TRIPS times."""
    return model.steady_path(model.loop_body(fn, loop), "other", X.CONVERSION_LOOP_TRIPS)


@pytest.mark.parametrize("key, wg", E4M3_CASES, ids=E4M3_IDS)
def test_e4m3_block_loops(kernels, key, wg):
    """Per key block (slot group) of the e4m3 and block-scaled kernels: the barriers, products (fence, MMAs
    with their operands' majorness, wait 0) and copies of the warpgroup's
    role, and its barrier after the loop."""
    element, fn, loop = get_converter_loop(kernels, key, wg)
    spec = (X.E4M3_CONVERTER_WARPGROUPS if key in X.E4M3_KERNELS else X.BLOCK_SCALED_CONVERTER_WARPGROUPS)[wg]
    got = barrier_records(loop.instructions)
    want = [as_expected(b) for b in spec.barriers]
    assert got == want, f"{key}, {wg}: barriers per key block {got}, expected {want}"
    after = [decode.barrier(i) for i in attention.after_loop(fn, loop, lambda i: i.base == "BAR")]
    assert after == [as_expected(b) for b in spec.after_loop], f"{key}, {wg}: barrier after the loop {after}"
    got = [decode.mma(i) for i in loop.instructions if i.base == "HGMMA"]
    assert got == expected_mmas(element, spec.products), f"{key}, {wg}: {[describe(m) for m in got][:4]}"
    # Where a warpgroup's order of products and barriers is stated, its
    # barriers are tokens too.
    with_barriers = any(t.startswith(("sync", "arrive")) for t in spec.tokens)
    tokens = []
    for i in loop.instructions:
        if with_barriers and i.base == "BAR":
            b = decode.barrier(i)
            tokens.append(f"{b.kind} {b.id}")
        elif decode.is_mma_fence(i):
            tokens.append("fence")
        elif i.base == "HGMMA" and (not tokens or tokens[-1] != "mma"):
            tokens.append("mma")
        elif decode.wait_depth(i) and decode.wait_depth(i)[0] == "mma":
            tokens.append(f"wait {decode.wait_depth(i)[1]}")
    assert tokens == list(spec.tokens or product_tokens(spec.products)), (key, wg, tokens)
    # Copies on the steady-state path: the loop's first block, which owes no
    # product, fills the same slabs on a path of its own.
    path = converter_path(fn, loop)
    assert sum(i.base == "LDGSTS" for i in path) == spec.copies_per_block, (key, wg)
    assert (sum(decode.mufu(i) == "EX2" for i in loop.instructions) > 0) == spec.exponentials, (key, wg)


@pytest.mark.parametrize("key", X.E4M3_KERNELS)
def test_e4m3_converter_takes_the_probabilities_before_publishing_the_tile(kernels, key):
    """The converter reads the probabilities and rescale factors of the
    block (8-byte shared loads) after barrier 1 and before it arrives at
    "tile ready": the compute warpgroup overwrites them once it has the
    tile."""
    _, fn, loop = get_converter_loop(kernels, key, "converter")
    path = converter_path(fn, loop)
    bars = [(k, decode.barrier(i)) for k, i in enumerate(path) if i.base == "BAR"]
    taken = next(k for k, b in bars if b.id == X.BARRIER_PROB_READY)
    published = next(k for k, b in bars if b.id == X.BARRIER_TILE_READY)
    loads = sum(i.opcode == "LDS.64" for i in path[taken:published])
    assert loads == X.PROBABILITY_LOADS, f"{key}: {loads} 8-byte shared loads between barrier 1 and tile ready"


def copy_groups(key, path, every_copy_read_back=True):
    """(copies per group in the order their waits complete them, shared
    loads after the wait that completed each) of a converter's path; with
    every_copy_read_back, no copy may be issued after a wait before the
    waited group's chunks have all been read back."""
    groups, reads, committed, issued, waited = [], [], [], 0, False
    for i in path:
        if i.base == "LDGSTS" and "128" in i.mods:
            assert not (every_copy_read_back and waited and reads[-1] < groups[-1]), (
                f"{key}: copies of a group issued before the previous group's chunks were all read back")
            issued += 1
            waited = False
        elif decode.is_copy_commit(i) and issued:
            committed.append(issued)
            issued = 0
        elif decode.wait_depth(i) and decode.wait_depth(i)[0] == "copy" and (committed or issued):
            if issued:  # a wait for all commits the open copies
                committed.append(issued)
                issued = 0
            depth = decode.wait_depth(i)[1]
            done = committed[:len(committed) - depth] if depth else committed
            assert len(done) == 1, f"{key}: a copy wait completing {len(done)} groups ({done})"
            groups.append(done[0])
            reads.append(0)
            committed = committed[len(done):]
            waited = True
        elif i.opcode == "LDS.128" and waited:
            reads[-1] += 1
    assert not issued and not committed, f"{key}: copies per block not waited for in the block"
    return tuple(groups), tuple(reads)


@pytest.mark.parametrize("key", X.BLOCK_SCALED_KERNELS)
def test_block_scaled_converter_stages_its_rows_in_one_round_trip_per_group(kernels, key):
    """The block-scaled converter's copies per block in BLOCK_SCALED_COPY_GROUPS
    groups, each issued together and waited for once; its codes read back
    from shared memory, no 16-byte global load left in the loop."""
    _, fn, loop = get_converter_loop(kernels, key, "converter")
    path = converter_path(fn, loop)
    # A bfloat16 tile takes the rotary part as copied: not read back.
    groups, _ = copy_groups(key, path, every_copy_read_back=False)
    assert groups == X.BLOCK_SCALED_COPY_GROUPS, f"{key}: 16-byte copies per wait {groups}"
    raw_loads = sum(i.base == "LDG" and "128" in i.mods for i in path)
    assert raw_loads == 0, f"{key}: {raw_loads} 16-byte global loads per block"


@pytest.mark.parametrize("key", X.E4M3_KERNELS)
def test_e4m3_converter_stages_raw_tiles_in_one_round_trip_per_group(kernels, key):
    """Per block the converter copies the raw tile into shared memory with
    16-byte asynchronous copies in RAW_COPY_GROUPS groups, every copy of a
    group issued before the group's one wait; after each wait it reads the
    group's chunks back with 16-byte shared loads, converts every pair
    (for a bfloat16 query: widened and packed), and stores the 16-bit tile
    with 16-byte stores. No 16-byte global load is left in the loop."""
    element, fn, loop = get_converter_loop(kernels, key, "converter")
    path = converter_path(fn, loop)
    groups, reads = copy_groups(key, path)
    assert tuple(groups) == X.RAW_COPY_GROUPS, (
        f"{key}: 16-byte raw copies per wait {groups}, expected {X.RAW_COPY_GROUPS}: each group's copies "
        "are issued together and waited for once")
    assert tuple(reads) == X.RAW_COPY_GROUPS, f"{key}: 16-byte shared loads after each group's wait {reads}"
    raw_loads = sum(i.base == "LDG" and "128" in i.mods for i in path)
    assert raw_loads == 0, f"{key}: {raw_loads} 16-byte global loads per block"
    counts = {op: sum(i.opcode == op for i in path) for op in X.SASS_PAIR_ROUTE[element]}
    want = {op: n * X.PAIR_CONVERSIONS_PER_BLOCK for op, n in X.SASS_PAIR_ROUTE[element].items()}
    assert counts == want, f"{key}: conversion instructions per block {counts}, expected {want}"
    stores = sum(i.opcode == "STS.128" for i in path)
    assert stores == X.CONVERTED_STORES_PER_BLOCK, f"{key}: {stores} 16-byte shared stores per block"


@pytest.mark.parametrize("key", X.PREFETCHING_KERNELS)
def test_e4m3_converter_prefetches_the_block_after_the_one_it_converts(kernels, key):
    """Per block the converter (of either e4m3 format) prefetches ROW_PREFETCHES_PER_BLOCK rows into
    L2, each address formed from a key lookup (block-table or plan entry)
    loaded in the same block, while the raw copies of the block depend on no
    lookup of this block (they use the one made a block earlier). A
    prefetch of the rows being converted, or of none, fails here."""
    _, fn, loop = get_converter_loop(kernels, key, "converter")
    path = converter_path(fn, loop)
    origin = {}  # register -> the lookups of this block it was formed from
    prefetches, raw_sources = {}, set()
    for k, i in enumerate(path):
        reads, writes = model.operands(i)
        src = set().union(*(origin.get(r, set()) for r in reads))
        if i.base == "LDG" and "128" not in i.mods:
            src = {k}
        elif i.base in ("LDG", "LDGSTS"):
            raw_sources |= src
        elif i.base == "UBLKPF":
            prefetches.setdefault(i.addr, set()).update(src)
        for r in writes:
            origin[r] = src
    assert len(prefetches) == X.ROW_PREFETCHES_PER_BLOCK, (
        f"{key}: {len(prefetches)} L2 prefetch sites per block, expected {X.ROW_PREFETCHES_PER_BLOCK}")
    for addr, src in prefetches.items():
        assert src, (f"{key}: the prefetch at {addr:#x} is addressed from no lookup of its block: it asks for a "
                     "block already looked up (the one being converted)")
    assert not raw_sources, f"{key}: raw copies addressed from a lookup of their own block"


@pytest.mark.parametrize("key", X.PREFETCHING_KERNELS)
def test_ptx_e4m3_prefetches_whole_rows(ptx_entries, kernels, key):
    """Every L2 prefetch of an e4m3 kernel asks for one whole raw row
    (576 bytes, 656 for the block-scaled format); the 16-bit kernels
    prefetch nothing."""
    _, fn, _ = get_converter_loop(kernels, key, "converter")
    if fn.name not in ptx_entries:
        pytest.fail(f"{key}: no PTX entry for {fn.name} under {PTX_DIR}")
    entry = ptx_entries[fn.name]
    found = entry.find("cp.async.bulk.prefetch.L2")
    first = X.FIRST_BLOCK_ROW_PREFETCHES if key in X.E4M3_KERNELS else 0
    assert len(found) == X.PROLOGUE_ROW_PREFETCHES + first + X.ROW_PREFETCHES_PER_BLOCK, (
        key, [st.text for st in found])
    for st in found:
        size = st.operands[1]
        if not size.lstrip("-").isdigit():
            d = entry.definition(size)
            assert d is not None and d.opcode.startswith("mov"), f"{key}: size of `{st.text}` from {d and d.text}"
            size = d.operands[1]
        assert int(size, 0) == X.PREFETCH_BYTES[key], f"{key}: `{st.text}` asks for {size} bytes"
    for other, (_, n) in X.ATTENTION_KERNELS.items():
        e = ptx_entries.get(n)
        assert e is None or not e.find("cp.async.bulk.prefetch"), f"{other}: prefetches"


@pytest.mark.parametrize("key", X.E4M3_KERNELS)
def test_e4m3_converted_tile_fenced_before_it_is_published(kernels, key):
    """From one publishing barrier (tile ready) to the next the converter
    stores the next tile, then fences (fence.proxy.async) before the
    barrier publishes it."""
    _, fn, loop = get_converter_loop(kernels, key, "converter")
    path = converter_path(fn, loop)
    tile = X.E4M3_TILE_BARRIER
    publishes = lambda i: i.base == "BAR" and decode.barrier(i).id == tile.id  # noqa: E731
    opens = [k for k, i in enumerate(path) if publishes(i)]
    assert len(opens) == 1, f"{key}: barrier {tile.id} {len(opens)} times per block"
    assert decode.barrier(path[opens[0]]) == as_expected(tile), key
    order = []
    for i in path[opens[0] + 1:] + path[: opens[0] + 1]:
        tok = ("store" if i.opcode == "STS.128" else "proxy fence" if decode.is_proxy_fence(i) else
               "publish" if publishes(i) else None)
        if tok and (not order or order[-1] != tok):
            order.append(tok)
    assert order == ["store", "proxy fence", "publish"], (
        f"{key}: converter from barrier {tile.id} to barrier {tile.id}: {order}; the converted stores must "
        "pass fence.proxy.async before the barrier that hands the tile to the MMAs")


def is_zero(entry, st):
    """`st` moves the constant 0, directly or from a register that holds it."""
    while st is not None and st.opcode.startswith("mov.") and len(st.operands) == 2:
        if st.operands[1] == "0":
            return True
        st = entry.writer_before(st.operands[1], st.index)
    return False


def trace_pair(entry, st, reg):
    """Where the 16-bit pair in `reg` of a store `st` comes from, following
    the PTX back: [(loaded vector statement, word, byte of the word)] for
    its low and its high half, or a string saying where the trail ends."""
    at = st.index
    d = entry.writer_before(reg, at)
    halves = []
    if d is not None and d.opcode == "cvt.rn.bf16x2.f32":
        # d = {a (upper half), b (lower half)}: each half widened from one
        # float16 half of a converted pair.
        for src in (d.operands[2], d.operands[1]):
            widen = entry.writer_before(src, d.index)
            if widen is None or widen.opcode != "cvt.f32.f16":
                return f"{src} of `{d.text}` not widened from a float16 ({widen.text if widen else None})"
            unpack = entry.writer_before(widen.operands[1], widen.index)
            if unpack is None or not unpack.opcode.startswith("mov.b32") or not unpack.operands[0].startswith("{"):
                return f"`{widen.text}` does not read an unpacked half"
            half = entry.written(unpack).index(widen.operands[1])
            conv = entry.writer_before(unpack.operands[1], unpack.index)
            halves.append((conv, half))
    else:
        halves = [(d, 0), (d, 1)]
    out = []
    for conv, half in halves:
        if conv is None or conv.opcode != "cvt.rn.f16x2.e4m3x2":
            return f"{reg} of `{st.text}` not from cvt.rn.f16x2.e4m3x2 ({conv.text if conv else None})"
        narrow = entry.writer_before(conv.operands[1], conv.index)
        if narrow is not None and narrow.opcode.startswith("mov.b32") and narrow.operands[0].startswith("{"):
            # The word split into its halves: the conversion reads one.
            word, shift = narrow.operands[1], 2 * entry.written(narrow).index(conv.operands[1])
            load = entry.writer_before(word, narrow.index)
        elif narrow is None or not narrow.opcode.startswith("cvt.u16.u32"):
            return f"codes of `{conv.text}` not a 16-bit part of a loaded word"
        else:
            word, shift = narrow.operands[1], 0
            shr = entry.writer_before(word, narrow.index)
            if shr is not None and shr.opcode.startswith("shr.") and shr.operands[2] == "16":
                word, shift = shr.operands[1], 2
            load = entry.writer_before(word, (shr if shift else narrow).index)
        if is_zero(entry, load):
            # A row past the key length: zeros on one path, the load on the
            # other (which a loop may place after its use in the text).
            # Of several loads into the register (a first block's path of
            # its own converts the same slabs), the one staged where this
            # store goes (codes 0-7), else the nearest.
            at = load.index
            loads = [ld for ld in entry.statements
                     if ld.opcode.startswith(("ld.global.v4", "ld.shared.v4")) and word in entry.written(ld)]
            in_place = [ld for ld in loads if ld.opcode.startswith("ld.shared")
                        and shared_address(entry, ld, 1) == shared_address(entry, st, 0)]
            load = min(in_place or loads, key=lambda ld: abs(ld.index - at), default=load)
        if load is None or not load.opcode.startswith(("ld.global", "ld.shared")) or not load.operands[0].startswith("{"):
            return f"word {word} not from a 16-byte load ({load.text if load else None})"
        out.append((load.index, entry.written(load).index(word), shift + half))
    return out


def shared_address(entry, st, k):
    """Operand k of `st`, an address [%r+offset], as (base register,
    offset), following the additions of constants that formed it."""
    m = re.fullmatch(r"\[(%\w+)(?:\+(-?\w+))?\]", st.operands[k].strip())
    if m is None:
        return st.operands[k]
    reg, offset, at = m.group(1), int(m.group(2) or "0", 0), st.index
    while (d := entry.writer_before(reg, at)) is not None and d.opcode == "add.s32" and \
            re.fullmatch(r"-?\d+", d.operands[2]):
        reg, offset, at = d.operands[1], offset + int(d.operands[2]), d.index
    return reg, offset


@pytest.mark.parametrize("key", X.E4M3_KERNELS)
def test_ptx_e4m3_codes_reach_the_tile_in_order(ptx_entries, kernels, key):
    """Every converted pair follows the codes' order from the load to the
    store: cvt.rn.f16x2.e4m3x2 of bytes 2p, 2p + 1 of a loaded word, for a
    bfloat16 query its halves unpacked, widened and packed by
    cvt.rn.bf16x2.f32 with the upper half first, and the 16-bit values of
    codes 0-7 (8-15) of a 16-byte chunk stored in their order as one
    16-byte store. The chunk is read from where it was staged in shared
    memory, and codes 0-7 are stored there (the conversion in place)."""
    element, name = X.E4M3_KERNELS[key]
    if name not in kernels:
        pytest.skip(f"{key} not in {OVERRIDE}") if OVERRIDE else pytest.fail(f"kernel {name} not in the module")
    if name not in ptx_entries:
        pytest.fail(f"{key}: no PTX entry for {name} under {PTX_DIR}")
    entry = ptx_entries[name]
    converted = {s.index for s in entry.find("cvt.rn.f16x2.e4m3x2")}
    assert converted, f"{key}: no cvt.rn.f16x2.e4m3x2"
    reached, bad, chunks = set(), [], {}
    for st in entry.find("st.shared.v4"):
        regs = [r.strip() for r in st.operands[1].strip("{}").split(",")]
        trails = [trace_pair(entry, st, r) for r in regs]
        if all(isinstance(t, str) and "cvt.rn.f16x2.e4m3x2" in t for t in trails):
            continue  # not a converted chunk (the query tile, statistics)
        for k, t in enumerate(trails):
            if isinstance(t, str):
                bad.append(f"`{st.text}`: {t}")
                continue
            load, word, byte = t[0][0], t[0][1], t[0][2]
            for half, (ld, w, b) in enumerate(t):
                codes = 4 * w + b
                if ld != load or codes % 8 != 2 * k + half:
                    bad.append(f"`{st.text}`: element {2 * k + half} holds code {codes} of "
                               f"`{entry.statements[ld].text}`")
            # By the registers the load writes: loads on paths that merge
            # (a first block's conversion beside the loop's) write the same
            # ones, and a store after the merge reads either.
            chunks.setdefault(tuple(entry.written(entry.statements[load])), set()).add((4 * word + byte) // 8)
            ld = entry.statements[load]
            if (4 * word + byte) // 8 == 0 and ld.opcode.startswith("ld.global"):
                bad.append(f"`{st.text}`: codes from a global load (`{ld.text}`), not staged in shared memory")
            elif (4 * word + byte) // 8 == 0 and shared_address(entry, ld, 1) != shared_address(entry, st, 0):
                bad.append(f"`{st.text}`: codes 0-7 of `{ld.text}` stored elsewhere than where they were staged")
        for r in regs:
            d = entry.writer_before(r, st.index)
            if d is not None and d.opcode == "cvt.rn.bf16x2.f32":
                for src in d.operands[1:]:
                    w = entry.writer_before(src, d.index)
                    u = entry.writer_before(w.operands[1], w.index)
                    reached.add(entry.writer_before(u.operands[1], u.index).index)
            elif d is not None:
                reached.add(d.index)
    assert not bad, f"{key}: {len(bad)} misplaced codes, e.g. " + "; ".join(bad[:3])
    assert converted <= reached, f"{key}: {len(converted - reached)} pair conversions reach no 16-byte store"
    halves = {ld: h for ld, h in chunks.items() if h != {0, 1}}
    assert not halves, f"{key}: 16-byte loads whose codes 0-7 and 8-15 are not both stored: {len(halves)}"


SPARSE_KEYS = [k for k in X.ATTENTION_KERNELS if k.endswith("-sparse")] + list(X.SPARSE_FP8_KERNELS)


@pytest.mark.parametrize("key", SPARSE_KEYS + list(X.ALL_VARLEN_KERNELS))
def test_sparse_and_packed_query_kernels_use_no_local_memory(kernels, key):
    """The gathered rows' sources and the plan entries read a group ahead,
    and a packed query's rows, stay in registers: no spill, no local array."""
    _, name = {**X.ATTENTION_KERNELS, **X.SPARSE_FP8_KERNELS, **X.ALL_VARLEN_KERNELS}[key]
    if name not in kernels:
        pytest.skip(f"{key} not in the module") if OVERRIDE else pytest.fail(f"kernel {name} not in the module")
    local = [i for i in kernels[name].instructions if i.base in ("LDL", "STL")]
    assert not local, f"{key}: {len(local)} local-memory instructions"


# ---- the machine-code model reads the same loops ------------------------------------


@pytest.mark.parametrize("key", ["bf16-plain", "bf16-e4m3-plain", "bf16-sparse-e4m3"])
def test_model_of_the_block_loops(kernels, key):
    """tools.devcode.model on the real kernels: per key block both
    products' matrix work and the bytes of the whole tile, 576 channels of
    64 rows, in the cache's element size."""
    element, name = {**X.ATTENTION_KERNELS, **X.E4M3_KERNELS}[key]
    if name not in kernels:
        pytest.skip(f"{key} not in {OVERRIDE}") if OVERRIDE else pytest.fail(f"kernel {name} not in the module")
    b = model.block_model(kernels[name])
    flops = sum(2 * p.m * p.n * X.MMA_K * p.steps for wg in X.WARPGROUPS.values() for p in wg.products)
    assert b.tensor * model.H100_SXM.tensor_flops_per_clk == flops
    assert b.tile_bytes == X.BLOCK_N * X.HEAD_DIM * (1 if "e4m3" in key else 2)
    assert b.chain >= max(b.tensor, b.issue)
