"""SASS listings (cuobjdump -sass) as kernels, instructions, basic blocks
and loops.

A loop is the natural loop of a backward branch: the branch's target is the
header, the body every block that reaches the branch without passing the
header. nvcc lays a loop out from its header on, so "backward" is read from
the addresses.
"""

import dataclasses
import re

_FUNCTION = re.compile(r"^\s*Function : (\S+)\s*$", re.M)
_INSTRUCTION = re.compile(r"^\s*/\*([0-9a-f]+)\*/\s+(.*?)\s*;")
_PREDICATE = re.compile(r"^@(!?U?P[T0-9]+)\s+")
_TARGET = re.compile(r"(0x[0-9a-f]+)\s*$")

# Control flow: opcodes (first dotted part) that end a basic block.
_BRANCHES = {"BRA", "JMP", "BRX", "JMX"}
_ENDS = {"EXIT", "RET", "KILL"}
_CALLS = {"CALL"}


@dataclasses.dataclass
class Instruction:
    addr: int
    pred: str | None  # "P0", "!P3", "UPT", ... or None
    opcode: str  # with its modifiers: "BAR.SYNC.DEFER_BLOCKING"
    operands: str  # as printed, without the closing ';'

    @property
    def base(self):
        return self.opcode.split(".", 1)[0]

    @property
    def mods(self):
        return self.opcode.split(".")[1:]

    @property
    def text(self):
        pred = f"@{self.pred} " if self.pred else ""
        return f"/*{self.addr:04x}*/ {pred}{self.opcode} {self.operands}".rstrip()

    @property
    def unconditional(self):
        return self.pred in (None, "PT")

    def target(self):
        """Branch or call target address, if the instruction names one."""
        if self.base not in _BRANCHES | _CALLS:
            return None
        m = _TARGET.search(self.operands)
        return int(m.group(1), 16) if m and self.base not in ("BRX", "JMX") else None

    def __str__(self):
        return self.text


@dataclasses.dataclass(eq=False)
class Block:
    index: int
    instructions: list
    succs: list = dataclasses.field(default_factory=list)
    preds: list = dataclasses.field(default_factory=list)

    @property
    def start(self):
        return self.instructions[0].addr

    @property
    def end(self):
        return self.instructions[-1].addr


@dataclasses.dataclass(eq=False)
class Loop:
    header: Block
    blocks: list  # sorted by address
    latches: list  # blocks with the backward branch

    @property
    def block_ids(self):
        return {b.index for b in self.blocks}

    @property
    def instructions(self):
        return [i for b in self.blocks for i in b.instructions]

    def contains(self, other):
        return other is not self and other.block_ids <= self.block_ids

    def exits(self):
        """Blocks outside the loop that a block of the loop branches or falls to."""
        ids = self.block_ids
        return sorted({s for b in self.blocks for s in b.succs if s.index not in ids}, key=lambda b: b.start)


class Function:
    def __init__(self, mangled, instructions):
        self.mangled = mangled
        self.name = mangled
        self.instructions = instructions
        self._blocks = None
        self._loops = None

    def __repr__(self):
        return f"Function({self.name!r}, {len(self.instructions)} instructions)"

    # ---- basic blocks ---------------------------------------------------

    @property
    def blocks(self):
        if self._blocks is None:
            self._blocks = _split_blocks(self.instructions)
        return self._blocks

    def block_of(self, addr):
        for b in self.blocks:
            if b.start <= addr <= b.end:
                return b
        raise KeyError(f"no instruction at {addr:#x}")

    # ---- loops --------------------------------------------------------------

    def loops(self):
        """Natural loops, one per header, outermost first (by size)."""
        if self._loops is None:
            by_header = {}
            for b in self.blocks:
                for s in b.succs:
                    if s.start <= b.start:  # backward edge: s is a header
                        by_header.setdefault(s.index, (s, []))[1].append(b)
            loops = []
            for header, latches in by_header.values():
                body = {header.index: header}
                work = [l for l in latches if l.index != header.index]
                for l in work:
                    body[l.index] = l
                while work:
                    b = work.pop()
                    for p in b.preds:
                        if p.index not in body:
                            body[p.index] = p
                            work.append(p)
                loops.append(Loop(header, sorted(body.values(), key=lambda b: b.start), latches))
            self._loops = sorted(loops, key=lambda l: -len(l.blocks))
        return self._loops

    def innermost_loops(self):
        loops = self.loops()
        return [l for l in loops if not any(l.contains(o) for o in loops)]

    def first_reached(self, starts, wanted):
        """Instructions matching `wanted` that are the first such on some
        path from the blocks `starts` (their first instructions on)."""
        found, seen, work = [], set(), list(starts)
        while work:
            b = work.pop()
            if b.index in seen:
                continue
            seen.add(b.index)
            hit = next((i for i in b.instructions if wanted(i)), None)
            if hit is not None:
                found.append(hit)
            else:
                work.extend(b.succs)
        return sorted(found, key=lambda i: i.addr)


def _split_blocks(instructions):
    if not instructions:
        return []
    at = {ins.addr: k for k, ins in enumerate(instructions)}
    leaders = {0}
    for k, ins in enumerate(instructions):
        t = ins.target()
        if t is not None and t in at:
            leaders.add(at[t])
        if ins.base in _BRANCHES | _ENDS and k + 1 < len(instructions):
            leaders.add(k + 1)
    starts = sorted(leaders)
    blocks = [Block(n, instructions[s:e]) for n, (s, e) in enumerate(zip(starts, starts[1:] + [len(instructions)]))]
    by_start = {b.start: b for b in blocks}
    for n, b in enumerate(blocks):
        last = b.instructions[-1]
        succs = []
        t = last.target()
        if last.base in _BRANCHES and t is not None and t in by_start:
            succs.append(by_start[t])
        falls = not (last.base in _BRANCHES | _ENDS and last.unconditional) or last.opcode.startswith("BRA.DIV")
        if falls and n + 1 < len(blocks):
            succs.append(blocks[n + 1])
        for s in succs:
            if s not in b.succs:
                b.succs.append(s)
                s.preds.append(b)
    return blocks


def parse_instructions(text):
    out = []
    for line in text.splitlines():
        m = _INSTRUCTION.match(line)
        if not m:
            continue
        body = m.group(2)
        pred = None
        p = _PREDICATE.match(body)
        if p:
            pred = p.group(1)
            body = body[p.end() :]
        opcode, _, operands = body.partition(" ")
        out.append(Instruction(int(m.group(1), 16), pred, opcode, operands.strip()))
    return out


def parse_sass(text):
    """Functions of a cuobjdump -sass listing, in listing order."""
    parts = _FUNCTION.split(text)
    return [Function(name, parse_instructions(body)) for name, body in zip(parts[1::2], parts[2::2])]
