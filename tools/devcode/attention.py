"""The block loops of an attention kernel, found by structure rather than
by name: an attention kernel is a kernel with a loop of warpgroup MMAs;
its compute warpgroup's loop holds the MMAs with both operands in shared
memory (the score product), its loader warpgroup's loop the asynchronous
copies and only register-operand MMAs (its half of the value product). In
the e4m3-cache kernels the second warpgroup is a converter: its loop
converts raw codes (e4m3 conversions) read with ordinary global loads or
staged in shared memory by asynchronous copies, and stores the 16-bit
tiles, beside its register-operand MMAs.
"""

from . import decode


def _has_mma(loop):
    return any(i.base == "HGMMA" for i in loop.instructions)


def mma_loops(fn):
    """The innermost loops that hold warpgroup MMAs: loops with MMAs none of
    whose nested loops has any (a block loop may hold loops of its own, as
    the e4m3 converter's does, without MMAs)."""
    with_mma = [l for l in fn.loops() if _has_mma(l)]
    return [l for l in with_mma if not any(o is not l and l.contains(o) for o in with_mma)]


def is_attention_kernel(fn):
    return bool(mma_loops(fn))


def role(loop):
    mmas = [decode.mma(i) for i in loop.instructions if i.base == "HGMMA"]
    if any(m.a_source == "shared" for m in mmas):
        return "compute"
    converts = any(i.base == "F2FP" and "E4M3" in i.mods for i in loop.instructions)
    copies = any(i.base == "LDGSTS" for i in loop.instructions)
    if converts or (not copies and any(i.base == "LDG" for i in loop.instructions)):
        return "converter"
    if copies:
        return "loader"
    return "other"


def block_loops(fn):
    """{role: loop} of the kernel's MMA loops; a role found twice is
    numbered ("compute", "compute#2", ...)."""
    out = {}
    for loop in sorted(mma_loops(fn), key=lambda l: l.header.start):
        r = role(loop)
        name, n = r, 1
        while name in out:
            n += 1
            name = f"{r}#{n}"
        out[name] = loop
    return out


def after_loop(fn, loop, wanted):
    """First instructions matching `wanted` on the paths out of the loop."""
    return fn.first_reached(loop.exits(), wanted)
