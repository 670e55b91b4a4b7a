"""The machine-code model on hand-cut listings whose figures follow by hand,
with a machine of round constants: one SM at 1 GHz, a 16-byte load of a
warpgroup 2048 bytes, latencies of one cycle except memory."""

import dataclasses
import pathlib

import pytest

from tools.devcode import attention, model
from tools.devcode.machine import H100_SXM, SOURCES, Machine
from tools.devcode.sass import parse_instructions, parse_sass

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "model_loops.sass"

ROUND = dataclasses.replace(
    H100_SXM,
    name="round",
    sms=1,
    clock_hz=1e9,
    hbm_bytes_per_s=8e9,
    l2_bytes_per_s=16e9,
    dram_latency=1000,
    shared_latency=1,
    alu_latency=1,
    mufu_latency=1,
    mma_latency=0,
    barrier_latency=0,
    piece_round_trips=2,
)


@pytest.fixture(scope="module")
def functions():
    return {f.mangled: f for f in parse_sass(FIXTURE.read_text())}


def test_steady_paths(functions):
    fn = functions["_Z6kernelv"]
    loops = attention.block_loops(fn)
    paths = {
        r: model.steady_path(model.loop_body(fn, l), "compute" if r == "compute" else "other") for r, l in loops.items()
    }
    # The compute warpgroup takes the side of the branch that runs the
    # exponentials; the loader's loop has no choice.
    assert [i.addr for i in paths["compute"]] == list(range(0x100, 0x1B0, 0x10))
    assert [i.addr for i in paths["loader"]] == list(range(0x40, 0xF0, 0x10))
    # A loop inside the block loop: its body once more per extra trip.
    conv = functions["_Z9converterv"]
    (loop,) = attention.block_loops(conv).values()
    body = model.loop_body(conv, loop)
    for trips in (1, 2, 3):
        path = model.steady_path(body, "other", trips)
        assert len(path) == 1 + 5 * trips + 4, trips
        assert sum(i.base == "LDG" for i in path) == trips


@pytest.mark.parametrize(
    "text, reads, writes",
    [
        ("LDG.E.128 R4, desc[UR32][R2.64+0x40] ;", ["UR32", "R2", "R3"], ["R4", "R5", "R6", "R7"]),
        ("STS.128 [R20+0x100], R8 ;", ["R20", "R8", "R9", "R10", "R11"], []),
        ("@!P1 IMAD.WIDE.U32 R6, R2, 0x4, R8 ;", ["P1", "R2", "R8"], ["R6", "R7"]),
        ("ISETP.GT.U32.AND P1, PT, R3, 0x1, PT ;", ["R3"], ["P1"]),
        ("@P1 R2UR.OR P0, UR9, R29 ;", ["P1", "R29"], ["P0", "UR9"]),
        ("IADD3 R152, P0, P1, R160, UR34, R155 ;", ["R160", "UR34", "R155"], ["R152", "P0", "P1"]),
        ("IADD3.X R153, R164, UR35, R156, P0, P1 ;", ["R164", "UR35", "R156", "P0", "P1"], ["R153"]),
        ("LEA R170, P1, R168, R174, 0x2 ;", ["R168", "R174"], ["R170", "P1"]),
        ("UBLKPF.L2 [UR8], UR6 ;", ["UR8", "UR6"], []),
        ("LDGSTS.E.BYPASS.LTC128B.128 [R10+0x1000], desc[UR32][R2.64+0x40] ;", ["R10", "UR32", "R2", "R3"], []),
        ("LDS.128 R4, [R10+0x1000] ;", ["R10"], ["R4", "R5", "R6", "R7"]),
        ("HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR4].tnspB, R24, gsb0 ;", ["R152", "R153", "R154", "R155"], []),
        ("HGMMA.64x64x16.F32 R24, gdesc[UR4], RZ, !UPT, gsb0 ;", [], []),
    ],
)
def test_registers_read_and_written(text, reads, writes):
    (ins,) = parse_instructions(f"        /*0000*/ {text}")
    assert model.operands(ins) == (reads, writes)


def test_a_predicate_rewritten_between_two_branches_is_chosen_again():
    """P0 tested, then overwritten by a LOP3 with a predicate destination
    and tested again: the second test is a choice of its own, and a
    converter's steady path takes the prefetch behind it."""
    body = parse_instructions(
        "/*0000*/ BAR.SYNC.DEFER_BLOCKING 0x0, 0x100 ;\n"
        "/*0010*/ @!P0 BRA 0x50 ;\n"
        "/*0020*/ LOP3.LUT P0, RZ, R0, 0x3, RZ, 0xc0, !PT ;\n"
        "/*0030*/ @P0 BRA 0x50 ;\n"
        "/*0040*/ UBLKPF.L2 [UR6], UR4 ;\n"
        "/*0050*/ IADD3 R1, R1, 0x1, RZ ;\n"
        "/*0060*/ BRA 0x0 ;"
    )
    path = model.steady_path(body, "other")
    assert [i.base for i in path].count("UBLKPF") == 1, [i.opcode for i in path]


def test_a_divergence_branch_is_not_taken_on_the_steady_path():
    """BRA.DIV before a shuffle leaves for a slow path outside the loop
    only when the warp is diverged: the steady path falls through it."""
    body = parse_instructions(
        "/*0000*/ BAR.SYNC.DEFER_BLOCKING 0x0, 0x100 ;\n"
        "/*0010*/ BRA.DIV UR16, 0x900 ;\n"
        "/*0020*/ SHFL.BFLY PT, R4, R5, 0x2, 0x1f ;\n"
        "/*0030*/ FMNMX R5, R5, R4, !PT ;\n"
        "/*0040*/ BRA 0x0 ;"
    )
    path = model.steady_path(body, "compute")
    assert [i.addr for i in path] == [0x0, 0x10, 0x20, 0x30, 0x40]


def test_block_figures(functions):
    b = model.block_model(functions["_Z6kernelv"], ROUND)
    # Two 64x64x16 (32 cycles each at 4096 FLOP per clock) and one 64x256x16 (128).
    assert b.tensor == 192
    assert b.issue == 22
    assert b.mufu == 16  # two MUFU instructions, 32 lanes at 4 per clock per scheduler
    assert b.tile_bytes == 2 * 16 * 128
    # The loader waits at the loop head for the copies it issued in the
    # previous block: issued at a + 1 and a + 3 (the compute warp takes the
    # scheduler at a + 2) after barrier 0 released at a + 1, they land at
    # a + 1003; the wait, the fence and barrier 0 follow: 1005 cycles.
    assert b.chain == 1005
    assert b.bounds(ROUND) == {"tensor": 192, "issue": 22, "mufu": 16, "hbm": 512, "l2": 256, "chain": 1005}
    assert b.binding(ROUND) == "chain"
    slow = dataclasses.replace(ROUND, hbm_bytes_per_s=2e9)
    assert b.bounds(slow)["hbm"] == 2048 and b.binding(slow) == "hbm"
    # With four query-row tiles on the rows, each reads a quarter from HBM.
    assert b.bounds(slow, row_tiles=4)["hbm"] == 512 and b.binding(slow, row_tiles=4) == "chain"


def test_dependent_loads_wait_a_round_trip_per_trip(functions):
    # Per trip: the load, its conversion a memory latency later, the store,
    # the counter test and the branch; then the product (128 cycles) and
    # its wait: 140 + 2 latencies per block.
    b = model.block_model(functions["_Z9converterv"], ROUND)
    assert b.chain == 140 + 2 * ROUND.dram_latency
    assert b.stalls["converter"]["memory"] == 2 * (ROUND.dram_latency - 1)
    three = model.block_model(functions["_Z9converterv"], ROUND, inner_trips=3)
    assert three.chain == 144 + 3 * ROUND.dram_latency


# A block of ten 64x256x16 products (1280 cycles), then a 16-byte load and
# its use; with `head` first in the block.
def _prefetch_loop(head):
    return parse_instructions(
        "\n".join(
            [f"/*0000*/ {head} ;", "/*0010*/ WARPGROUP.ARRIVE ;"]
            + [
                f"/*{0x20 + 0x10 * i:04x}*/ HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR4].tnspB, R24 ;"
                for i in range(9)
            ]
            + [
                "/*00b0*/ HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR4].tnspB, R24, gsb0 ;",
                "/*00c0*/ WARPGROUP.DEPBAR.LE gsb0, 0x0 ;",
                "/*00d0*/ LDG.E.128 R4, desc[UR32][R2.64] ;",
                "/*00e0*/ F2FP.F16.E4M3.UNPACK_B R8, R4 ;",
                "/*00f0*/ BRA 0x0 ;",
            ]
        )
    )


def test_a_prefetch_a_block_ahead_turns_the_loads_into_l2_hits():
    m = dataclasses.replace(ROUND, l2_latency=100)
    plain, _ = model.simulate({"converter": _prefetch_loop("NOP")}, m)
    # The previous block's prefetch was issued 1280 cycles before the load:
    # its lines are in L2, and the load waits an L2 hit instead of a round trip.
    ahead, stalls = model.simulate({"converter": _prefetch_loop("UBLKPF [UR8], UR9")}, m)
    assert plain - ahead == m.dram_latency - m.l2_latency
    # A prefetch issued at the end of a block, right before the next
    # block's loads, hides nothing: one round trip per block, as without.
    body = _prefetch_loop("NOP")
    late = body[-3:-1] + body[1:-3] + parse_instructions("/*0100*/ UBLKPF [UR8], UR9 ;") + body[-1:]
    assert late[0].base == "LDG" and late[-2].base == "UBLKPF"
    assert abs(model.simulate({"converter": late}, m)[0] - plain) <= 2


# The same block of products, then the raw tile staged in shared memory:
# two 16-byte copies in one group, one wait, and the conversion reading the
# staged chunks back (LDS) before storing over them.
def _staged_loop(head):
    return parse_instructions(
        "\n".join(
            [f"/*0000*/ {head} ;", "/*0010*/ WARPGROUP.ARRIVE ;"]
            + [
                f"/*{0x20 + 0x10 * i:04x}*/ HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR4].tnspB, R24 ;"
                for i in range(9)
            ]
            + [
                "/*00b0*/ HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR4].tnspB, R24, gsb0 ;",
                "/*00c0*/ WARPGROUP.DEPBAR.LE gsb0, 0x0 ;",
                "/*00d0*/ LDGSTS.E.BYPASS.LTC128B.128 [R10], desc[UR32][R2.64] ;",
                "/*00e0*/ LDGSTS.E.BYPASS.LTC128B.128 [R10+0x1000], desc[UR32][R2.64+0x40] ;",
                "/*00f0*/ LDGDEPBAR ;",
                "/*0100*/ DEPBAR.LE SB0, 0x0 ;",
                "/*0110*/ LDS.128 R4, [R10] ;",
                "/*0120*/ F2FP.F16.E4M3.UNPACK_B R8, R4 ;",
                "/*0130*/ LDS.128 R12, [R10+0x1000] ;",
                "/*0140*/ F2FP.F16.E4M3.UNPACK_B R16, R12 ;",
                "/*0150*/ STS.128 [R10], R8 ;",
                "/*0160*/ BRA 0x0 ;",
            ]
        )
    )


def test_copies_of_a_prefetched_tile_land_from_l2_in_one_round_trip():
    m = dataclasses.replace(ROUND, l2_latency=100)
    # By hand, from the head at t: the products issue at t + 2 .. t + 11 and
    # finish at t + 1282 (ten of 128 cycles); the wait leaves at t + 1283,
    # the copies issue at t + 1283 and t + 1284. The previous block's
    # prefetch (t - 1391) came in from DRAM long before: the copies are L2
    # hits, the later lands at t + 1384; the wait issues then, each shared
    # load and its conversion take a cycle of latency, the store and the
    # branch follow: the next head at t + 1391.
    ahead, _ = model.simulate({"converter": _staged_loop("UBLKPF [UR8], UR9")}, m)
    assert ahead == 1391
    # Without the prefetch both copies of the group wait one DRAM round
    # trip, together: 900 cycles more, not twice that.
    plain, _ = model.simulate({"converter": _staged_loop("NOP")}, m)
    assert plain == 1391 + m.dram_latency - m.l2_latency
    assert sum(model.load_bytes(i) for i in _staged_loop("NOP")) == 2 * 16 * 128


def test_a_barrier_nobody_completes_is_an_error():
    a = parse_instructions("/*0000*/ BAR.SYNC.DEFER_BLOCKING 0x3, 0x100 ;\n/*0010*/ BRA 0x0 ;")
    b = parse_instructions("/*0000*/ BAR.SYNC.DEFER_BLOCKING 0x4, 0x100 ;\n/*0010*/ BRA 0x0 ;")
    with pytest.raises(ValueError, match="wait at barriers"):
        model.simulate({"a": a, "b": b}, ROUND)


def test_a_rotated_loop_is_simulated_from_where_the_barriers_pair_up():
    # The compute loop publishes the previous block's results (arrive 1)
    # before it waits for the next tile (sync 3); from their loop tops the
    # compute warpgroup is a barrier ahead, arrives at 1 twice before the
    # other waits there, and both end waiting.
    compute = parse_instructions(
        "/*0000*/ BAR.ARV 0x1, 0x100 ;\n/*0010*/ BAR.SYNC.DEFER_BLOCKING 0x3, 0x100 ;\n"
        "/*0020*/ BAR.ARV 0x4, 0x100 ;\n/*0030*/ BRA 0x0 ;"
    )
    other = parse_instructions(
        "/*0000*/ BAR.ARV 0x3, 0x100 ;\n/*0010*/ BAR.SYNC.DEFER_BLOCKING 0x4, 0x100 ;\n/*0020*/ NOP ;\n"
        "/*0030*/ BAR.SYNC.DEFER_BLOCKING 0x1, 0x100 ;\n/*0040*/ BRA 0x0 ;"
    )
    with pytest.raises(ValueError, match="wait at barriers"):
        model.simulate({"compute": compute, "converter": other}, ROUND)
    paths, (cycles, _) = model._simulate_aligned({"compute": compute, "converter": other}, ROUND, 12)
    assert [i.base for i in paths["compute"]][:2] == ["BAR", "BAR"] and paths["compute"][0].addr == 0x10
    assert cycles == model.simulate({"compute": compute[1:] + compute[:1], "converter": other}, ROUND)[0]
    # Paths that pair up from their tops are simulated as they are.
    paths, _ = model._simulate_aligned({"compute": compute[1:] + compute[:1], "converter": other}, ROUND, 12)
    assert paths["compute"][0].addr == 0x10


@pytest.mark.parametrize(
    "parts, walk, splits",
    [
        # 100 and 300 tokens (2 and 5 blocks), 5 blocks of overhead per piece.
        (2, [(4, 2), (3, 1)], [1, 2]),
        (3, [(2, 1), (5, 1), (0, 0)], [1, 1]),
    ],
)
def test_schedule_walk(parts, walk, splits):
    assert model.schedule([100, 300], parts) == (walk, splits)


def test_step_of_a_shape(functions):
    b = model.block_model(functions["_Z6kernelv"], ROUND)
    four = dataclasses.replace(ROUND, sms=4)
    # Four sequences of 10 blocks on four partitions: one piece each, no
    # split, so no merge traffic.
    r = model.step(model.Shape(batch=4, heads=16, seqlen=640, cache="bf16", query="bf16"), b, four)
    # Each SM has a quarter of the bandwidth: 4096 bytes take 2048 cycles.
    assert b.block_cycles(four) == 2048
    assert r["seconds"] == pytest.approx((10 * 2048 + 2 * four.dram_latency) / four.clock_hz)
    assert (r["parts"], r["row_tiles"], r["binding"]) == (4, 1, "hbm")
    moved = 4 * 640 * 576 * 2 + 4 * 16 * (576 + 512) * 2 + 4 * 16 * 4
    assert r["tbps"] == pytest.approx(moved / r["seconds"] / 1e12)
    assert r["tflops"] == pytest.approx(2 * 16 * (576 + 512) * 4 * 640 / r["seconds"] / 1e12)


def test_every_constant_has_its_source(capsys):
    fields = {f.name for f in dataclasses.fields(Machine)} - {"name", "sources"}
    assert {f for f, _ in SOURCES} == fields
    model.main(["--constants"])
    out = capsys.readouterr().out
    assert out.count("\n") == len(fields) and "[DS]" in out and "ASSUMED" in out
