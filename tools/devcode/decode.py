"""What one SASS instruction of interest says, as a small record: barriers,
warpgroup MMAs and their ordering, asynchronous copies and their groups,
fences and the multi-function unit."""

import dataclasses
import re


@dataclasses.dataclass(frozen=True)
class Barrier:
    kind: str  # "sync" or "arrive"
    id: int | None  # None: from a register
    count: int | None  # None: all threads of the block


@dataclasses.dataclass(frozen=True)
class Mma:
    m: int
    n: int
    k: int
    accum: str  # "F32"
    elem: str  # "BF16" or "F16" (no suffix)
    a_source: str  # "registers" or "shared"
    tnsp_a: bool
    tnsp_b: bool
    overwrite: bool  # accumulator input RZ with !UPT: D = A B
    commits: bool  # closes the group (gsb0)


@dataclasses.dataclass(frozen=True)
class Copy:
    bytes: int
    cache: str  # "BYPASS" (.cg, L1 bypassed) or "ACCESS" (.ca)
    zero_fill: bool  # source size below 16 zero-fills (ignore-source predicate or .ZFILL)
    guarded: bool  # the instruction itself is predicated


def _int(tok):
    tok = tok.strip()
    return int(tok, 16) if re.fullmatch(r"0x[0-9a-f]+", tok) else None


def barrier(ins):
    if ins.base != "BAR":
        return None
    kind = {"SYNC": "sync", "ARV": "arrive"}.get(ins.mods[0] if ins.mods else "")
    if kind is None:
        return Barrier(ins.mods[0].lower() if ins.mods else "?", None, None)
    ops = [o for o in ins.operands.split(",") if o.strip()]
    bid = _int(ops[0]) if ops else None
    count = _int(ops[1]) if len(ops) > 1 else None
    return Barrier(kind, bid, count)


_HGMMA = re.compile(r"^HGMMA\.(\d+)x(\d+)x(\d+)\.(F32|F16)(?:\.(BF16))?")


def mma(ins):
    if ins.base != "HGMMA":
        return None
    m = _HGMMA.match(ins.opcode)
    ops = [o.strip() for o in ins.operands.split(",")]
    a_source = "shared" if ops[1].startswith("gdesc") else "registers"
    desc = next(o for o in ops if o.startswith("gdesc"))
    return Mma(
        int(m.group(1)),
        int(m.group(2)),
        int(m.group(3)),
        m.group(4),
        m.group(5) or "F16",
        a_source,
        ".tnspA" in desc,
        ".tnspB" in desc,
        "RZ" in ops[2:] and "!UPT" in ops,
        "gsb0" in ops,
    )


def copy(ins):
    if ins.base != "LDGSTS":
        return None
    bits = next((int(x) for x in ins.mods if x.isdigit()), 32)
    cache = "BYPASS" if "BYPASS" in ins.mods else "ACCESS"
    ops = [o.strip() for o in ins.operands.split(",")]
    zfill = "ZFILL" in ins.mods or bool(re.fullmatch(r"!?U?P[T0-9]+", ops[-1]))
    return Copy(bits // 8, cache, zfill, ins.pred is not None)


def wait_depth(ins):
    """("copy" | "mma", depth) for DEPBAR.LE SB0, n and WARPGROUP.DEPBAR.LE gsb0, n."""
    if ins.opcode == "DEPBAR.LE":
        return ("copy", _int(ins.operands.split(",")[-1]))
    if ins.opcode == "WARPGROUP.DEPBAR.LE":
        return ("mma", _int(ins.operands.split(",")[-1]))
    return None


def is_copy_commit(ins):
    return ins.opcode == "LDGDEPBAR"


def is_mma_fence(ins):
    return ins.opcode == "WARPGROUP.ARRIVE"


def is_proxy_fence(ins):
    """fence.proxy.async.shared::cta."""
    return ins.opcode == "FENCE.VIEW.ASYNC.S"


def mufu(ins):
    """"EX2", "LG2", "RCP", ... of a MUFU instruction."""
    return ins.mods[0] if ins.base == "MUFU" and ins.mods else None
