"""PTX of the device units (kept beside the image by VANDREL_KEEP_PTX) as
entries and statements, with what the machine code shows less plainly:
the operand majorness of every wgmma and the constant fields of its
shared-memory descriptors, traced back through the integer operations
that build them.
"""

import dataclasses
import re

_ENTRY = re.compile(r"^\.(?:visible|weak)?\s*\.entry\s+(\S+?)\s*\(", re.M)
_COMMENT = re.compile(r"//[^\n]*")
_LABEL = re.compile(r"^\s*(?:\$?[\w$]+:\s*)+")
# Opcodes whose first operand is not a destination.
_NO_DEST = {"st", "bar", "bra", "cp", "fence", "membar", "red", "stmatrix", "ret", "exit", "setmaxnreg"}
_INT = re.compile(r"^-?(?:0x[0-9a-fA-F]+|\d+)$")


@dataclasses.dataclass
class Statement:
    index: int
    opcode: str  # "wgmma.mma_async.sync.aligned.m64n64k16.f32.bf16.bf16"
    operands: list  # top-level operands; a {...} vector stays one string

    @property
    def text(self):
        return f"{self.opcode} {', '.join(self.operands)};"


@dataclasses.dataclass
class DescriptorFields:
    """What a descriptor holds apart from its start address: byte offsets
    and swizzle from the constant bits, and the constant start step (in
    16-byte units) added to the base."""

    lbo: int
    sbo: int
    base_offset: int
    swizzle: int  # 0 none, 1 = 128 B, 2 = 64 B, 3 = 32 B
    step: int


@dataclasses.dataclass
class Wgmma:
    statement: Statement
    m: int
    n: int
    k: int
    accum: str
    a_type: str
    b_type: str
    a_source: str  # "registers" or "shared"
    a_desc: str | None
    b_desc: str
    tnsp_a: int | None  # None for the register form
    tnsp_b: int


def _split_operands(text):
    ops, depth, cur = [], 0, ""
    for ch in text:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        if ch == "," and depth == 0:
            ops.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        ops.append(cur.strip())
    return ops


class PtxEntry:
    def __init__(self, name, body):
        self.name = name
        self.statements = []
        for raw in _COMMENT.sub("", body).split(";"):
            s = _LABEL.sub("", raw).strip()
            # Inline-asm scopes: drop the braces that open and close them.
            while s.startswith(("{", "}")):
                s = _LABEL.sub("", s[1:]).strip()
            if s.startswith("@"):  # a guarded statement: the guard is not part of the opcode
                s = s.split(None, 1)[1] if " " in s else ""
            opcode, _, rest = s.partition(" ")
            if not opcode or opcode.startswith("."):  # declarations
                continue
            self.statements.append(Statement(len(self.statements), opcode, _split_operands(rest.strip())))
        self._defs = {}
        for st in self.statements:
            if st.operands and st.operands[0].startswith("%"):
                self._defs[st.operands[0]] = st

    def __repr__(self):
        return f"PtxEntry({self.name!r}, {len(self.statements)} statements)"

    def definition(self, reg):
        """The statement that writes `reg`, or None (PTX registers are
        written once, so the last writer is the only one)."""
        return self._defs.get(reg)

    def written(self, st):
        """Registers a statement writes: its first operand, or every name
        of a {...} vector there (loads, unpacking moves)."""
        if not st.operands or st.opcode.split(".")[0] in _NO_DEST:
            return []
        first = st.operands[0]
        if first.startswith("{"):
            return [x.strip() for x in first.strip("{}").split(",")]
        return [first]

    def writer_before(self, reg, index):
        """The last statement before `index` that writes `reg`, or None: in
        straight-line code the definition the statement at `index` sees
        (registers of a loop, and the scoped names of inline assembly, are
        written more than once)."""
        for st in reversed(self.statements[:index]):
            if reg in self.written(st):
                return st
        return None

    def find(self, prefix):
        return [s for s in self.statements if s.opcode.startswith(prefix)]

    def wgmmas(self):
        out = []
        for st in self.find("wgmma.mma_async"):
            m = re.search(r"\.m(\d+)n(\d+)k(\d+)\.(\w+)\.(\w+)\.(\w+)$", st.opcode)
            shape = [int(x) for x in m.group(1, 2, 3)]
            ops = st.operands
            regs_a = ops[1].startswith("{")
            imms = [int(x) for x in ops if _INT.match(x)]
            if regs_a:
                # d, {a}, b-desc, scale-d, imm-scale-a, imm-scale-b, tnsp-b
                out.append(Wgmma(st, *shape, *m.group(4, 5, 6), "registers", None, ops[2], None, imms[-1]))
            else:
                # d, a-desc, b-desc, scale-d, imm-scale-a, imm-scale-b, tnsp-a, tnsp-b
                out.append(Wgmma(st, *shape, *m.group(4, 5, 6), "shared", ops[1], ops[2], imms[-2], imms[-1]))
        return out

    def descriptor(self, reg):
        """Constant fields of the 64-bit descriptor in `reg`: the immediate
        bits ORed in and the immediates added along the chain of moves,
        conversions, ORs and adds that defines it."""
        or_bits, added, seen = 0, 0, 0
        while reg in self._defs and seen < 64:
            seen += 1
            st = self._defs[reg]
            op = st.opcode.split(".")[0]
            srcs = st.operands[1:]
            imms = [int(x, 0) for x in srcs if _INT.match(x)]
            regs = [x for x in srcs if x.startswith("%")]
            if op in ("or", "add", "mov", "cvt") and len(regs) == 1:
                if op == "or":
                    or_bits |= sum(imms)
                elif op == "add":
                    added += sum(imms)
                reg = regs[0]
                continue
            break
        bits = or_bits
        return DescriptorFields(
            lbo=((bits >> 16) & 0x3FFF) << 4,
            sbo=((bits >> 32) & 0x3FFF) << 4,
            base_offset=(bits >> 49) & 7,
            swizzle=(bits >> 62) & 3,
            step=(or_bits & 0x3FFF) + added,
        )


def parse_ptx(text):
    """Kernel entries of a PTX file by mangled name."""
    entries = {}
    marks = list(_ENTRY.finditer(text))
    for k, m in enumerate(marks):
        end = marks[k + 1].start() if k + 1 < len(marks) else len(text)
        chunk = text[m.end() : end]
        # The body starts after the parameter list's closing parenthesis.
        body = chunk[chunk.index(")") + 1 :] if ")" in chunk else chunk
        entries[m.group(1)] = PtxEntry(m.group(1), body)
    return entries
