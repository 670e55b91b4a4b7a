"""Per-loop figures of the attention kernels of a module, from its machine
code: per warpgroup loop (one iteration = one key block) the instructions,
matrix instructions, asynchronous copies, barriers and exponentials. These
are static counts of the loop body, every branch counted once; they are
what the compiler emitted, not a measurement of a run.

    python -m tools.devcode.stats [MODULE]
"""

import argparse
import pathlib
import re
import sys

from . import attention, decode
from .binaries import sass_functions

COLUMNS = ("instructions", "matrix", "copies", "barriers", "exp2")


def loop_figures(loop):
    ins = loop.instructions
    return {
        "instructions": len(ins),
        "matrix": sum(i.base == "HGMMA" for i in ins),
        "copies": sum(i.base == "LDGSTS" for i in ins),
        "barriers": sum(i.base == "BAR" for i in ins),
        "exp2": sum(decode.mufu(i) == "EX2" for i in ins),
    }


def module_figures(path):
    """[(kernel name, role, figures)] of every attention kernel."""
    rows = []
    for fn in sass_functions(path):
        if not attention.is_attention_kernel(fn):
            continue
        for r, loop in attention.block_loops(fn).items():
            rows.append((fn.name, r, loop_figures(loop)))
    return rows


def short_name(name):
    """The kernel's name without its return type, parameters and the
    storage argument that repeats the traits."""
    name = re.sub(r"^void |\(.*\)$", "", name)
    name = re.sub(r", flash::SharedStorageMLA<.*> >$", ">", name)
    return re.sub(r"Flash_fwd_kernel_traits_mla<[^<>]*?cutlass::(\w+)[^<>]*>", r"traits<\1>", name)


def default_module():
    here = pathlib.Path(__file__).resolve().parents[2] / "torch-ext" / "vandrel"
    found = sorted(p for p in here.glob("_vandrel_*.so") if p.name != "_vandrel_emu.abi3.so")
    if not found:
        sys.exit(f"no sm_90a module in {here}; build it with scripts/build.sh real")
    return found[0]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("module", nargs="?", type=pathlib.Path, help="module, object or cubin (default: the built module)")
    args = ap.parse_args(argv)
    path = args.module or default_module()
    print(f"per key block (static counts of one loop iteration) in {path.name}")
    rows = [(short_name(name), r, fig) for name, r, fig in module_figures(path)]
    width = max([len("kernel")] + [len(n) for n, _, _ in rows])
    print(f"{'kernel':<{width}}  {'warpgroup':<9}" + "".join(f"{c:>14}" for c in COLUMNS))
    for name, r, fig in rows:
        print(f"{name:<{width}}  {r:<9}" + "".join(f"{fig[c]:>14}" for c in COLUMNS))


if __name__ == "__main__":
    main()
