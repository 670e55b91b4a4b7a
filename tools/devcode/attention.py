"""The block loops of an attention kernel, found by structure rather than
by name: an attention kernel is a kernel with a loop of warpgroup MMAs;
its compute warpgroup's loop holds the MMAs with both operands in shared
memory (the score product), its loader warpgroup's loop the asynchronous
copies and only register-operand MMAs (its half of the value product).
"""

from . import decode


def mma_loops(fn):
    """Innermost loops that hold warpgroup MMAs."""
    return [l for l in fn.innermost_loops() if any(i.base == "HGMMA" for i in l.instructions)]


def is_attention_kernel(fn):
    return bool(mma_loops(fn))


def role(loop):
    mmas = [decode.mma(i) for i in loop.instructions if i.base == "HGMMA"]
    if any(m.a_source == "shared" for m in mmas):
        return "compute"
    if any(i.base == "LDGSTS" for i in loop.instructions):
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
