"""A per-key-block model of the attention kernels, read from the machine
code of the real build. It is a model, never a measurement: every figure
it prints says so, and every machine constant it uses is in machine.py
with its source or marked as an assumption.

Per kernel, for one steady-state key block (slot group in the sparse
kernels) of one block per multiprocessor:

  tensor   the matrix instructions of both warpgroups' loops at the
           tensor cores' dense 16-bit rate (2 m n k FLOP per HGMMA)
  issue    instructions per scheduler: one warp of each warpgroup sits on
           every scheduler, which issues one instruction per clock
  mufu     multi-function-unit instructions (exp2, ...) at their rate
  hbm, l2  the bytes the loops load (copies and global loads, times the
           128 threads of a warpgroup) against the SM's share of the HBM
           and L2 bandwidth; with several query-row tiles per key head the
           tiles after the first read the rows from L2
  chain    a simulation of the two warpgroups (one warp each) issuing
           their steady-state paths in order on a shared scheduler: each
           instruction waits for its source registers (loads for the
           memory latency, other results for theirs), matrix waits for
           their groups on the shared tensor cores, copy waits for their
           copies, barriers for every participant. A warp whose block
           loop issues L2 bulk prefetches (UBLKPF) asks for the next
           block's tile: its 16-byte loads and copies of a block wait for the later of
           an L2 hit and the previous block's last prefetch plus a memory
           round trip (a prefetch issued too late hides nothing)

The block time is the largest of these; the binding resource is the one
that sets it ("chain": waits, none of the throughputs). The steady-state
path of a loop: the compute warpgroup's shortest path that runs every
exponential (an unmasked block), the other warpgroup's longest (it copies
or converts the next tile), a predicate tested twice taking the same
direction, an inner loop of the block loop taken `inner_trips` times.

For a shape the model walks the schedule (the partitions of
get_mla_metadata) and charges each partition its blocks and, per
sequence piece, `piece_round_trips` memory round trips; the step adds
the merge kernel's traffic when sequences are split.

    python -m tools.devcode.model [MODULE] [--batch B --seq-q S --heads H --heads-k K
                                   --seqlen L --cache bf16|fp16|e4m3|e4m3_block_scaled --query bf16|fp16 --topk T]
    python -m tools.devcode.model --goal      # the shapes of the e4m3 goal, and their ratios
    python -m tools.devcode.model --blocks    # per-kernel block figures only
"""

import argparse
import dataclasses
import math
import re

from . import attention, decode
from .machine import H100_SXM, per_sm_bytes_per_clk

WARPGROUP_THREADS = 128
BLOCK_N = 64
HEAD_DIM, HEAD_DIM_V = 576, 512
OVERHEAD_BLOCKS = 5  # the schedule's charge per sequence piece, in blocks
LABEL = "MODEL (machine code + stated constants, not a measurement)"


# ---- the steady-state path through a loop ------------------------------------------


def _written_predicates(ins):
    ops = [o.strip() for o in ins.operands.split(",")]
    if "SETP" in ins.opcode or ins.base in ("PLOP3", "R2P"):
        return [o.lstrip("!") for o in ops[:2]]
    # A predicate destination first (LOP3.LUT P0, RZ, ...) or second
    # (IADD3 R1, P0, ...).
    return [o for o in ops[:2] if re.fullmatch(r"P\d", o)]


def _is_branch(ins):
    # BRA.DIV leaves for a slow path only when the warp is diverged (before
    # a shuffle, say): a converged warp, as in the steady state, falls
    # through.
    return ins.base == "BRA" and ins.target() is not None and "DIV" not in ins.mods


def steady_path(body, role, inner_trips=2):
    """The steady-state path of a loop body (its instructions from the
    header to the back branch, in address order) as a list of
    instructions."""
    index = {ins.addr: k for k, ins in enumerate(body)}
    memo = {}

    def score(path):
        if role == "compute":
            return (sum(decode.mufu(i) == "EX2" for i in path), -len(path))
        return (len(path),)

    def tail(i, known):
        key = (i, tuple(sorted(known.items())))
        if key in memo:
            return memo[key]
        path = []
        result = None
        while i < len(body):
            ins = body[i]
            path.append(ins)
            for p in _written_predicates(ins):
                known = {k: v for k, v in known.items() if k != p}
            if _is_branch(ins) and i < len(body) - 1:
                target = index.get(ins.target())
                if target is None:
                    # Leaves the loop: not a steady-state iteration.
                    memo[key] = None
                    return None
                if target < i:
                    # An inner loop: the pass just walked, then the others.
                    again = steady_path(body[target : i + 1], "other", inner_trips)
                    path.extend(again * (inner_trips - 1))
                    i += 1
                    continue
                guard = ins.pred
                if guard in (None, "PT"):
                    i = target
                    continue
                pred, want = guard.lstrip("!"), not guard.startswith("!")
                if pred in known:
                    i = target if known[pred] == want else i + 1
                    continue
                options = [
                    t
                    for t in (tail(target, {**known, pred: want}), tail(i + 1, {**known, pred: not want}))
                    if t is not None
                ]
                if not options:
                    memo[key] = None
                    return None
                result = path + max(options, key=score)
                break
            i += 1
        if result is None:
            result = path
        memo[key] = result
        return result

    path = tail(0, {})
    if path is None:
        raise ValueError("no path through the loop body reaches its back branch")
    return path


def loop_body(fn, loop):
    lo, hi = loop.header.start, max(b.end for b in loop.latches)
    return [i for i in fn.instructions if lo <= i.addr <= hi]


# ---- registers an instruction reads and writes ----------------------------------------

_REG = re.compile(r"(?<![\w.])(U?R\d+|U?P\d)(?:\.(64|128))?")
_NO_DEST = {
    "STS",
    "STG",
    "ST",
    "STL",
    "BAR",
    "BRA",
    "EXIT",
    "RED",
    "ATOM",
    "ATOMS",
    "LDGSTS",
    "FENCE",
    "MEMBAR",
    "WARPGROUP",
    "DEPBAR",
    "LDGDEPBAR",
    "UBLKPF",
    "BSSY",
    "BSYNC",
    "WARPSYNC",
    "NOP",
    "RET",
    "CALL",
    "YIELD",
}


_PRED = re.compile(r"U?P(\d|T)")
# Opcodes that may write predicates beside their register destination.
_CARRY_OUT = {"IADD3", "UIADD3", "LEA", "ULEA", "R2UR"}


def _regs(token, width):
    out = []
    for m in _REG.finditer(token):
        name, suffix = m.group(1), m.group(2)
        n = {"64": 2, "128": 4}.get(suffix, width if name.startswith(("R", "UR")) else 1)
        if name.startswith(("R", "UR")):
            prefix = "UR" if name.startswith("UR") else "R"
            base = int(name[len(prefix) :])
            out.extend(f"{prefix}{base + k}" for k in range(n))
        else:
            out.append(name)
    return out


def _width(ins):
    if "128" in ins.mods:
        return 4
    if "64" in ins.mods or "WIDE" in ins.mods:
        return 2
    return 1


def operands(ins):
    """(registers read, registers written) of an instruction; the
    accumulators of a warpgroup MMA are neither (its waits order them)."""
    ops = [o.strip() for o in ins.operands.split(",") if o.strip()]
    reads = [ins.pred.lstrip("!")] if ins.pred and ins.pred not in ("PT", "!PT") else []
    writes = []
    if ins.base == "HGMMA":
        if len(ops) > 1 and not ops[1].startswith("gdesc"):
            reads += _regs(ops[1], 4)
        return reads, writes
    if ins.base in _NO_DEST:
        data_width = _width(ins) if ins.base in ("STS", "STG", "ST") else 1
        for o in ops:
            reads += _regs(o, 1 if "[" in o else data_width)
        return reads, writes
    if not ops:
        return reads, writes
    if "SETP" in ins.opcode:
        writes = [o for o in ops[:2] if re.fullmatch(r"U?P\d", o)]
        srcs = ops[2:]
    elif ins.base in _CARRY_OUT:
        # Predicates right beside the destination are written too: the
        # carries of "IADD3 R1, P0, P1, ..." and "LEA R1, P0, ...", the
        # flag of "R2UR P0, UR8, R28".
        k = 0
        while k < len(ops) and _PRED.fullmatch(ops[k]):
            k += 1
        writes = [o for o in ops[:k]] + _regs(ops[k], _width(ins)) if k < len(ops) else list(ops)
        k += 1
        while k < len(ops) and _PRED.fullmatch(ops[k]):
            writes.append(ops[k])
            k += 1
        writes = [w for w in writes if w not in ("PT", "UPT")]
        srcs = ops[k:]
    else:
        writes = _regs(ops[0], _width(ins))
        srcs = ops[1:]
    for o in srcs:
        reads += _regs(o, 1)
    writes = [w for w in writes if w not in ("RZ", "URZ")]
    return reads, writes


def load_bytes(ins):
    """Bytes a warpgroup moves with one global load or copy instruction:
    the 16-byte forms only (tiles); narrower loads are table and plan
    entries, a few bytes per block."""
    if ins.base not in ("LDG", "LDGSTS") or "128" not in ins.mods:
        return 0
    return 16 * WARPGROUP_THREADS


# ---- the simulation of the two warpgroups ------------------------------------------------


@dataclasses.dataclass
class _Warp:
    name: str
    path: list
    t: float = 0.0
    pos: int = 0
    iteration: int = 0
    ready: dict = dataclasses.field(default_factory=dict)
    mma_groups: list = dataclasses.field(default_factory=list)  # completion times, committed groups
    open_group: float | None = None
    copy_groups: list = dataclasses.field(default_factory=list)
    open_copies: float | None = None
    prefetched: float | None = None  # last L2 prefetch of the previous iteration
    prefetching: float | None = None  # last L2 prefetch of this one
    ends: list = dataclasses.field(default_factory=list)  # time each iteration ended
    blocked: tuple | None = None  # (barrier id, phase) it waits at
    stalls: dict = dataclasses.field(
        default_factory=lambda: {"memory": 0.0, "matrix": 0.0, "barrier": 0.0, "register": 0.0, "issue": 0.0}
    )


def _latency(ins, m):
    if ins.base == "LDG":
        return m.dram_latency
    if ins.base in ("LDS", "LDC", "SHFL", "LDSM", "S2R"):
        return m.shared_latency
    if ins.base == "MUFU":
        return m.mufu_latency
    return m.alu_latency


def _arrival(w, ins, t, m):
    """When the data of a global load or asynchronous copy issued at t is
    in its register or shared memory. A 16-byte load or copy of a warp
    that prefetched the previous iteration's tile into L2 reads it there:
    an L2 hit, or the prefetch's own round trip if that is later."""
    if load_bytes(ins) and w.prefetched is not None:
        return max(t + m.l2_latency, w.prefetched + m.dram_latency)
    return t + m.dram_latency


def simulate(paths, machine=H100_SXM, iterations=12, trace=None):
    """Steady-state cycles per iteration of the warpgroups' paths ({name:
    [instructions]}), run together; with the stall kinds of each. A list
    given as `trace` receives (warp, iteration, issue cycle, stall kind,
    stalled cycles, instruction, (matrix start, matrix end) or None) per
    issued instruction."""
    m = machine
    warps = [_Warp(name, path) for name, path in paths.items()]
    threads = WARPGROUP_THREADS
    issue_free = 0.0
    tensor_free = 0.0
    # Named barriers: id -> [arrived threads, latest arrival, waiting warps]
    bars = {}

    def ready_time(w):
        """(warp, earliest issue of its next instruction, what it waits for)."""
        ins = w.path[w.pos]
        reads, _ = operands(ins)
        t, kind = w.t, None
        for r in reads:
            if w.ready.get(r, 0.0) > t:
                t, kind = w.ready[r], w.ready.get(("kind", r), "register")
        depth = decode.wait_depth(ins)
        if depth:
            if depth[0] == "mma":
                groups = w.mma_groups + ([w.open_group] if w.open_group is not None else [])
                done = groups[: max(0, len(groups) - depth[1])]
                if done and max(done) + m.mma_latency > t:
                    t, kind = max(done) + m.mma_latency, "matrix"
            else:
                done = w.copy_groups[: max(0, len(w.copy_groups) - depth[1])]
                if done and max(done) > t:
                    t, kind = max(done), "memory"
        return w, t, kind

    def mma_rate(ins):
        mma = decode.mma(ins)
        return 2 * mma.m * mma.n * mma.k / m.tensor_flops_per_clk

    while any(w.iteration < iterations for w in warps):
        runnable = [w for w in warps if w.blocked is None and w.iteration < iterations]
        if not runnable:
            if any(w.iteration == iterations for w in warps):
                break  # the others wait for a warp that has run all its blocks
            raise ValueError(
                "the warpgroups wait at barriers none of them completes: "
                + ", ".join(f"{w.name} at {w.blocked}" for w in warps if w.blocked)
            )
        w, ready, kind = min((ready_time(x) for x in runnable), key=lambda c: c[1])
        ins = w.path[w.pos]
        reads, writes = operands(ins)
        depth = decode.wait_depth(ins)
        if depth and depth[0] == "mma":
            if w.open_group is not None:
                w.mma_groups.append(w.open_group)
                w.open_group = None
            w.mma_groups = w.mma_groups[max(0, len(w.mma_groups) - depth[1]) :]
        elif depth and depth[0] == "copy":
            w.copy_groups = w.copy_groups[max(0, len(w.copy_groups) - depth[1]) :]
        t = max(ready, issue_free)
        stalled = ready - w.t if kind else 0.0
        if kind:
            w.stalls[kind] += stalled
        w.stalls["issue"] += t - max(ready, w.t)
        issue_free = t + 1
        w.t = t + 1
        mma_span = None
        if ins.base == "HGMMA":
            start = max(t, tensor_free)
            tensor_free = start + mma_rate(ins)
            mma_span = (start, tensor_free)
            w.open_group = tensor_free
            if "gsb0" in ins.operands:
                w.mma_groups.append(w.open_group)
                w.open_group = None
        elif ins.base == "LDGSTS":
            w.open_copies = max(w.open_copies or 0.0, _arrival(w, ins, t, m))
        elif decode.is_copy_commit(ins):
            w.copy_groups.append(w.open_copies if w.open_copies is not None else t)
            w.open_copies = None
        elif ins.base == "UBLKPF":
            w.prefetching = t
        for r in writes:
            w.ready[r] = _arrival(w, ins, t, m) if ins.base == "LDG" else t + _latency(ins, m)
            w.ready[("kind", r)] = "memory" if ins.base == "LDG" else "register"
        bar = decode.barrier(ins)
        if bar is not None and bar.kind in ("sync", "arrive"):
            count = bar.count or threads * len(warps)
            arrived, latest, waiting = bars.get(bar.id, (0, 0.0, []))
            arrived += threads
            latest = max(latest, t)
            if bar.kind == "sync":
                waiting = waiting + [w]
                w.blocked = (bar.id,)
            if arrived >= count:
                release = latest + 1 + m.barrier_latency
                for x in waiting:
                    x.stalls["barrier"] += max(0.0, release - x.t)
                    x.t = max(x.t, release)
                    x.blocked = None
                bars[bar.id] = (0, 0.0, [])
            else:
                bars[bar.id] = (arrived, latest, waiting)
        if trace is not None:
            trace.append((w.name, w.iteration, t, kind, stalled, ins, mma_span))
        w.pos += 1
        if w.pos == len(w.path):
            w.pos = 0
            w.iteration += 1
            w.prefetched, w.prefetching = w.prefetching, None
            w.ends.append(w.t)
    half = iterations // 2
    per_block = max((w.ends[-1] - w.ends[half - 1]) / (len(w.ends) - half) for w in warps if len(w.ends) > half)
    stalls = {w.name: {k: v / iterations for k, v in w.stalls.items()} for w in warps}
    return per_block, stalls


# ---- a kernel's block figures -------------------------------------------------------------


@dataclasses.dataclass
class BlockModel:
    kernel: str
    paths: dict  # role -> [instructions]
    tensor: float
    issue: float
    mufu: float
    tile_bytes: int  # bytes loaded per block by the loops
    chain: float
    stalls: dict

    def bounds(self, machine, row_tiles=1):
        """{resource: cycles per block} with `row_tiles` query-row tiles
        sharing the block's rows (the later ones from L2)."""
        hbm = self.tile_bytes / row_tiles / per_sm_bytes_per_clk(machine, machine.hbm_bytes_per_s)
        l2 = self.tile_bytes / per_sm_bytes_per_clk(machine, machine.l2_bytes_per_s)
        return {
            "tensor": self.tensor,
            "issue": self.issue,
            "mufu": self.mufu,
            "hbm": hbm,
            "l2": l2,
            "chain": self.chain,
        }

    def block_cycles(self, machine, row_tiles=1):
        b = self.bounds(machine, row_tiles)
        return max(b.values())

    def binding(self, machine, row_tiles=1):
        b = self.bounds(machine, row_tiles)
        worst = max(b.values())
        # The simulation includes issue and tensor time: a chain within 5 %
        # of either is that resource.
        for name in ("hbm", "l2", "mufu", "tensor", "issue"):
            if b[name] >= worst * 0.95:
                return name
        return "chain"


def _rotations(path):
    """The path from its start, then from each of its named barriers: a
    block loop's iterations are cyclic, and a loop rotated by the compiler
    or in the source may start where one warpgroup is a barrier ahead of
    the other."""
    yield path
    for k, ins in enumerate(path):
        if k and decode.barrier(ins) is not None:
            yield path[k:] + path[:k]


def _simulate_aligned(paths, machine, iterations):
    """simulate() with the compute warpgroup's path started at the first
    point (its loop top, then each barrier) where the warpgroups' barriers
    pair up; the other paths start at their loop tops."""
    compute = paths.get("compute")
    if compute is None:
        return paths, simulate(paths, machine, iterations)
    error = None
    for rotated in _rotations(compute):
        candidate = {**paths, "compute": rotated}
        try:
            return candidate, simulate(candidate, machine, iterations)
        except ValueError as e:
            error = e
    raise error


def block_model(fn, machine=H100_SXM, inner_trips=2, iterations=12):
    paths = {}
    for role, loop in attention.block_loops(fn).items():
        r = "compute" if role == "compute" else "other"
        paths[role] = steady_path(loop_body(fn, loop), r, inner_trips)
    paths, (chain, stalls) = _simulate_aligned(paths, machine, iterations)
    flops = sum(
        2 * mm.m * mm.n * mm.k for p in paths.values() for mm in (decode.mma(i) for i in p if i.base == "HGMMA")
    )
    issue = sum(len(p) for p in paths.values())
    mufu = sum(i.base == "MUFU" for p in paths.values() for i in p) * 32 / (machine.mufu_per_clk / machine.schedulers)
    tile_bytes = sum(load_bytes(i) for p in paths.values() for i in p)
    return BlockModel(fn.name, paths, flops / machine.tensor_flops_per_clk, issue, mufu, tile_bytes, chain, stalls)


# ---- the kernel of a shape, the schedule, the step ------------------------------------------

ELEMENT = {"bf16": "bfloat16_t", "fp16": "half_t"}
# Caches whose rows are not 576 elements of the query's type: their bytes
# per token and key head, and that they take either query type.
ROW_BYTES = {"e4m3": HEAD_DIM, "e4m3_block_scaled": 656}
EIGHT_BIT_CACHES = tuple(ROW_BYTES)


def kernel_for(kernels, cache, query, topk, causal):
    """The attention kernel the launchers pick for the call."""
    el = ELEMENT[query]
    for name in kernels:
        base = re.sub(r"^void |\(.*\)$", "", name)
        if el not in base:
            continue
        kind = {"e4m3": "fp8_", "e4m3_block_scaled": "block_scaled_"}.get(cache, "")
        if topk:
            want = f"flash_fwd_splitkv_mla_sparse_{kind}kernel<"
        else:
            want = f"flash_fwd_splitkv_mla_{kind}kernel<"
            if f", {'true' if causal else 'false'}, flash::SharedStorageMLA" not in base:
                continue
        if want in base:
            return name
    raise KeyError(f"no attention kernel for cache {cache}, query {query}, topk {topk}, causal {causal}")


def schedule(lengths, num_sm_parts):
    """(blocks, pieces) of every partition of the schedule's walk."""
    blocks = [(n + BLOCK_N - 1) // BLOCK_N for n in lengths]
    total = sum(b + OVERHEAD_BLOCKS for b in blocks)
    payload = (total + num_sm_parts - 1) // num_sm_parts + OVERHEAD_BLOCKS
    parts, idx, now = [], 0, 0
    splits = [1] * len(blocks)
    for _ in range(num_sm_parts):
        remain, got, pieces = payload, 0, 0
        while idx < len(blocks):
            need = blocks[idx] - now + OVERHEAD_BLOCKS
            if remain >= need:
                got += blocks[idx] - now
                pieces += 1
                remain -= need
                idx, now = idx + 1, 0
                continue
            if remain - OVERHEAD_BLOCKS > 0:
                got += remain - OVERHEAD_BLOCKS
                now += remain - OVERHEAD_BLOCKS
                pieces += 1
                splits[idx] += 1
            break
        parts.append((got, pieces))
    return parts, splits


@dataclasses.dataclass(frozen=True)
class Shape:
    batch: int = 128
    seq_q: int = 1
    heads: int = 16
    heads_k: int = 1
    seqlen: int = 4096
    cache: str = "bf16"  # bf16, fp16, e4m3, e4m3_block_scaled
    query: str = "bf16"
    topk: int = 0
    causal: bool = True

    def describe(self):
        q = f" ({self.query} query)" if self.cache in EIGHT_BIT_CACHES else ""
        sparse = f", topk {self.topk}" if self.topk else ""
        return (
            f"b={self.batch} s_q={self.seq_q} h_q={self.heads} h_kv={self.heads_k} "
            f"seqlen={self.seqlen} {self.cache}{q}{sparse}"
        )


def step(shape, block, machine=H100_SXM):
    """The model's figures of one call for `shape` with the kernel's
    BlockModel: a dict of time (seconds), TB/s, TFLOPS, binding resource."""
    m = machine
    row_bytes = ROW_BYTES.get(shape.cache, HEAD_DIM * 2)
    e_q = 2
    if shape.topk:
        rows = shape.heads // shape.heads_k
        items = [min(shape.seqlen, shape.topk)] * (shape.batch * shape.seq_q)
        pairs = sum(items)
    else:
        rows = shape.seq_q * shape.heads // shape.heads_k
        items = [shape.seqlen] * shape.batch
        pairs = shape.batch * shape.seqlen * shape.seq_q
    row_tiles = math.ceil(rows / 64)
    parts = (m.sms // shape.heads_k) // row_tiles
    walk, splits = schedule(items, parts)
    t_block = block.block_cycles(m, row_tiles)
    t_piece = m.piece_round_trips * m.dram_latency
    cycles = max(blocks * t_block + pieces * t_piece for blocks, pieces in walk)
    attention_s = cycles / m.clock_hz
    # The merge: the partial rows of split sequences written, read, and
    # their outputs written again (the attention kernel's share of the
    # writes is in the block time's piece cost).
    split_pieces = sum(s for s in splits if s > 1)
    rows_per_item = shape.heads * (1 if shape.topk else shape.seq_q)
    merge_bytes = split_pieces * rows_per_item * (HEAD_DIM_V + 1) * 4 * 2
    merge_s = merge_bytes / m.hbm_bytes_per_s
    seconds = attention_s + merge_s
    q_rows = shape.batch * shape.seq_q * shape.heads
    nbytes = sum(items) * shape.heads_k * row_bytes + q_rows * (HEAD_DIM + HEAD_DIM_V) * e_q + q_rows * 4
    nbytes += merge_bytes
    flops = 2 * shape.heads * (HEAD_DIM + HEAD_DIM_V) * pairs
    return dict(
        shape=shape,
        kernel=block.kernel,
        seconds=seconds,
        tbps=nbytes / seconds / 1e12,
        tflops=flops / seconds / 1e12,
        binding=block.binding(m, row_tiles),
        block_cycles=t_block,
        bounds=block.bounds(m, row_tiles),
        row_tiles=row_tiles,
        parts=parts,
    )


# ---- the goal shapes of the e4m3 cache ---------------------------------------------------

GOAL = [
    # (label, shape, the goal's speed-up of the e4m3 cache over the bf16 one)
    ("b=128 s_q=1 h_q=16, 4096 tokens", Shape(heads=16), 1.8),
    ("b=128 s_q=1 h_q=128, 4096 tokens", Shape(heads=128), 1.45),
    ("b=128 s_q=2 h_q=128, 4096 tokens", Shape(heads=128, seq_q=2), 1.0),
    ("sparse b=128 s_q=1 h_q=128, topk 2048", Shape(heads=128, topk=2048, seqlen=8192), 1.3),
    ("sparse b=128 s_q=2 h_q=128, topk 2048", Shape(heads=128, topk=2048, seqlen=8192, seq_q=2), 1.3),
]


def goal_shapes():
    """Every shape the goal table models: the bf16 cache, and the e4m3
    cache with either query type."""
    return [
        dataclasses.replace(shape, cache=c, query=q)
        for _, shape, _ in GOAL
        for c, q in (("bf16", "bf16"), ("e4m3", "bf16"), ("e4m3", "fp16"))
    ]


class Models:
    """Block models of a module's attention kernels, built on demand."""

    def __init__(self, functions, machine=H100_SXM, inner_trips=2):
        self.kernels = {f.name: f for f in functions if attention.is_attention_kernel(f)}
        self.machine = machine
        self.inner_trips = inner_trips
        self._cache = {}

    def block(self, name):
        if name not in self._cache:
            self._cache[name] = block_model(self.kernels[name], self.machine, self.inner_trips)
        return self._cache[name]

    def step(self, shape):
        causal = shape.causal and shape.seq_q > 1 and not shape.topk
        name = kernel_for(self.kernels, shape.cache, shape.query, shape.topk, causal)
        return step(shape, self.block(name), self.machine)


def format_step(r):
    b = r["bounds"]
    return (
        f"model: {r['shape'].describe():58s} {r['seconds'] * 1e6:9.1f} us {r['tbps']:6.2f} TB/s {r['tflops']:7.1f} TFLOPS"
        f"  binding {r['binding']:6s} ({r['block_cycles']:.0f} cycles/block: "
        + ", ".join(f"{k} {v:.0f}" for k, v in b.items())
        + ")"
    )


def goal_table(models):
    """[(label, query, bf16-cache step, e4m3 step, speed-up, goal)]."""
    rows = []
    for label, shape, want in GOAL:
        for query in ("bf16", "fp16"):
            ref = models.step(dataclasses.replace(shape, cache="bf16", query="bf16"))
            fp8 = models.step(dataclasses.replace(shape, cache="e4m3", query=query))
            rows.append((label, query, ref, fp8, ref["seconds"] / fp8["seconds"], want))
    return rows


def short(name):
    name = re.sub(r"^void |\(.*\)$", "", name)
    name = re.sub(r", flash::SharedStorageMLA<.*> >$", ">", name)
    name = re.sub(r"Flash_fwd_kernel_traits_mla<[^<>]*?cutlass::(\w+)[^<>]*>", r"traits<\1>", name)
    return re.sub(r"Flash_fwd_kernel_traits_mla_fp8<cutlass::(\w+)>", r"traits_fp8<\1>", name)


def main(argv=None):
    from . import stats
    from .binaries import sass_functions
    import pathlib

    ap = argparse.ArgumentParser(
        prog="python -m tools.devcode.model",
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n\n".join(__doc__.split("\n\n")[1:]),
    )
    ap.add_argument("module", nargs="?", type=pathlib.Path, help="module, object or cubin (default: the built module)")
    ap.add_argument("--batch", type=int, default=128, help="sequences (default 128)")
    ap.add_argument("--seq-q", type=int, default=1, help="query positions per sequence (default 1)")
    ap.add_argument("--heads", type=int, default=16, help="query heads (default 16)")
    ap.add_argument("--heads-k", type=int, default=1, help="key heads (default 1)")
    ap.add_argument("--seqlen", type=int, default=4096, help="cached tokens of every sequence (default 4096)")
    ap.add_argument(
        "--cache", choices=("bf16", "fp16") + EIGHT_BIT_CACHES, default="bf16", help="cache type (default bf16)"
    )
    ap.add_argument(
        "--query", choices=("bf16", "fp16"), help="query type (default: the cache's, bf16 for the e4m3 caches)"
    )
    ap.add_argument("--topk", type=int, default=0, help="sparse decoding over topk listed tokens (0: dense)")
    ap.add_argument("--no-causal", dest="causal", action="store_false", help="no causal mask (default: causal)")
    ap.add_argument(
        "--goal", action="store_true", help="the e4m3 goal's shapes: both caches and the e4m3 cache's speed-up"
    )
    ap.add_argument("--blocks", action="store_true", help="per-kernel block figures only")
    ap.add_argument(
        "--inner-trips",
        type=int,
        default=2,
        help="trips of a loop nested in a block loop (the e4m3 converter's conversion loops: "
        "four slabs, two per batch; default 2)",
    )
    ap.add_argument("--constants", action="store_true", help="print the machine constants and their sources")
    ap.add_argument(
        "--trace",
        action="store_true",
        help="the shape's kernel: every instruction of one steady-state block as simulated (issue cycle, "
        "what it waited for, matrix start and end)",
    )
    args = ap.parse_args(argv)
    m = H100_SXM
    if args.constants:
        for field, source in m.sources:
            print(f"{field:22s} {getattr(m, field)!s:>22}  {source}")
        return
    path = args.module or stats.default_module()
    models = Models(sass_functions(path), m, args.inner_trips)
    print(f"{LABEL}; {m.name}, {m.clock_hz / 1e9:.2f} GHz; module {path.name}")
    if args.blocks:
        names = [short(n) for n in models.kernels]
        width = max(len(n) for n in names)
        print(
            "model: cycles per key block (hbm: one query-row tile per key head), and each warpgroup's steady-state "
            "path with its waits per block"
        )
        print(
            f"{'kernel':{width}s} "
            + " ".join(f"{k:>6s}" for k in ("tensor", "issue", "mufu", "hbm", "l2", "chain"))
            + "  binding"
        )
        for name, label in zip(models.kernels, names):
            b = models.block(name)
            print(f"{label:{width}s} " + " ".join(f"{v:6.0f}" for v in b.bounds(m).values()) + f"  {b.binding(m)}")
            for role, p in b.paths.items():
                waits = ", ".join(f"{k} {v:.0f}" for k, v in b.stalls[role].items() if v >= 0.5)
                print(f"{'':{width}s}   {role} {len(p)} instructions; waits: {waits}")
        return
    if args.goal:
        print(
            "model: step time of one call, bf16 cache vs e4m3 cache with a bf16 or fp16 query "
            "(speed-up = bf16-cache time / e4m3 time)"
        )
        for label, query, ref, fp8, ratio, want in goal_table(models):
            print(
                f"  {label:38s} {query} query: {ref['seconds'] * 1e6:7.1f} us ({ref['binding']}) vs "
                f"{fp8['seconds'] * 1e6:7.1f} us ({fp8['binding']}): {ratio:.2f}x (goal {want}x)"
            )
        return
    query = args.query or ("bf16" if args.cache in EIGHT_BIT_CACHES else args.cache)
    if args.cache not in EIGHT_BIT_CACHES and query != args.cache:
        ap.error("a 16-bit cache takes a query of its own type")
    shape = Shape(
        args.batch, args.seq_q, args.heads, args.heads_k, args.seqlen, args.cache, query, args.topk, args.causal
    )
    r = models.step(shape)
    print(f"kernel {short(r['kernel'])}, {r['row_tiles']} row tile(s) per key head, {r['parts']} partitions")
    print(format_step(r))
    if args.trace:
        print_trace(models.block(r["kernel"]), m)


def print_trace(block, machine, iterations=12):
    """One steady-state block of the simulation, instruction by instruction."""
    events = []
    simulate(block.paths, machine, iterations, events)
    shown = iterations // 2
    print(f"model: block {shown} of {iterations} as simulated (cycle, warpgroup, wait, instruction, matrix span)")
    for name, iteration, t, kind, stalled, ins, span in events:
        if iteration != shown:
            continue
        wait = f"{kind} {stalled:.0f}" if kind and stalled >= 1 else ""
        mma = f"  [{span[0]:.0f}, {span[1]:.0f})" if span else ""
        print(f"  {t:9.0f} {name:10s} {wait:14s} {ins.opcode} {ins.operands}{mma}")


if __name__ == "__main__":
    main()
