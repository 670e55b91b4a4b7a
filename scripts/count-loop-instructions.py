#!/usr/bin/env python3
"""Instructions per key block in the block loops of the attention kernels.

Reads the sm_90a machine code of a module (cuobjdump -sass) and, for each
attention kernel (dense 16-bit, e4m3 cache, sparse 16-bit, sparse e4m3),
finds its two block loops (a backward branch; the loop holding the 64x64
score MMAs is the compute warpgroup's, the one holding only 64x256 MMAs the
loader's, or the converter's where it holds loops of its own). It walks every
path through a loop body (a predicate tested twice without being rewritten in
between takes the same direction both times) and prints, for the steady
state, the instructions a warp issues per key block (per slot group in the
sparse kernels), counting predicated-off instructions too:

  compute    the shortest path among those that run no mask (no select of
             -INF) and compute both rescale factors (32 + 2 MUFU.EX2): a
             later, unmasked block
  loader     the longest path (copies the next key tile)
  converter  the longest path (converts the next key tile), each of its
             conversion loops taken CONVERT_TRIPS times: four slabs, two per
             batch (kConvertBatchSlabs of vandrel/tile_format.h)

plus how many of them belong to the exponentials: MUFU.EX2 and the scaling
around it (FSETP against -126, the predicated multiply by 0.5 and the
predicated square).

usage: count-loop-instructions.py MODULE.so [MODULE.so ...]
"""
import os
import re
import subprocess
import sys

CUOBJDUMP = os.path.expanduser(
    "~/.cache/vandrel/venv/lib/python3.11/site-packages/nvidia/cu13/bin/cuobjdump")
CONVERT_TRIPS = 2
ATTENTION = re.compile(r"flash_fwd_splitkv_mla_(?:fp8_|sparse_|sparse_fp8_)?kernel")
INSN = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);")


def kernels(module):
    sass = subprocess.run([CUOBJDUMP, "-sass", module], check=True, capture_output=True, text=True).stdout
    for chunk in sass.split("Function : ")[1:]:
        name = chunk.split("\n", 1)[0].strip()
        if ATTENTION.search(name):
            yield name, [(int(a, 16), (g or "").strip(), op, args.strip()) for a, g, op, args in INSN.findall(chunk)]


def exp_handling(insn):
    _, guard, op, args = insn
    if op == "MUFU.EX2" or (op.startswith("FSETP") and args.endswith("-126, PT")):
        return True
    if op == "FMUL" and guard:
        regs = [r.strip() for r in args.split(",")]
        return regs[-1] == "0.5" or len(set(regs)) == 1
    return False


def written_predicates(op, args):
    operands = [a.strip() for a in args.split(",")]
    if "SETP" in op or op.startswith("PLOP3"):
        return operands[:2]
    return operands[1:2] if len(operands) > 1 and re.fullmatch(r"P\d", operands[1]) else []


def steady(body, role):
    """The steady-state path from the head of the loop body to its back
    branch, as (instructions, MUFU.EX2, exponential handling). compute: the
    fewest instructions among the paths that run all 34 exponentials (an
    unmasked block: masking only adds instructions); loader and converter:
    most instructions. A backward branch inside the body closes a
    conversion loop, taken CONVERT_TRIPS times."""
    index = {insn[0]: i for i, insn in enumerate(body)}
    memo = {}

    def tails(i, known):
        """Every distinct (instructions, MUFU.EX2, exponential) count of the
        paths from instruction i to the back branch."""
        key = (i, tuple(sorted(known.items())))
        if key in memo:
            return memo[key]
        count = (0, 0, 0)
        found = set()
        while i < len(body):
            addr, guard, op, args = body[i]
            count = (count[0] + 1, count[1] + (op == "MUFU.EX2"), count[2] + exp_handling(body[i]))
            for p in written_predicates(op, args):
                known = {k: v for k, v in known.items() if k != p}
            if op == "BRA" and i < len(body) - 1:
                target = index.get(int(args.split()[0], 16))
                if target is None:
                    break  # leaves the loop
                if target < i:
                    # One pass is counted on the way here; the others take
                    # the longest path through the conversion loop.
                    again = steady(body[target:i + 1], "loader")
                    count = tuple(c + (CONVERT_TRIPS - 1) * a for c, a in zip(count, again))
                    i += 1
                    continue
                pred, want = guard.lstrip("@!"), not guard.startswith("@!")
                if not guard or known.get(pred) == want:
                    i = target
                    continue
                if pred not in known:
                    for t in tails(target, {**known, pred: want}) | tails(i + 1, {**known, pred: not want}):
                        found.add(tuple(a + b for a, b in zip(count, t)))
                    break
            i += 1
        else:
            found.add(count)
        memo[key] = frozenset(found)
        return memo[key]

    counts = tails(0, {})
    if role == "compute":
        return min((c for c in counts if c[1] >= 34), key=lambda c: c[0])
    return max(counts)


def main(modules):
    for module in modules:
        print(module)
        for name, insns in kernels(module):
            kind = re.search(r"flash_fwd_splitkv_mla_(\w*?)_?kernel", name).group(1).replace("_", " ")
            kind = kind.replace("fp8", "e4m3")
            short = " ".join(w for w in ("bf16" if "bfloat16" in name else "fp16", kind,
                                         "causal" if "ELb1E" in name else "") if w)
            for i, (addr, guard, op, args) in enumerate(insns):
                if op != "BRA" or not args.startswith("0x"):
                    continue
                target = int(args.split()[0], 16)
                if target >= addr:
                    continue
                start = next(j for j, insn in enumerate(insns) if insn[0] == target)
                body = insns[start:i + 1]
                inner = [(int(a.split()[0], 16), x) for x, _, o, a in body[:-1]
                         if o == "BRA" and a.startswith("0x") and int(a.split()[0], 16) < x]
                if any(o.startswith("HGMMA") for t, x in inner for a, _, o, _ in body if t <= a <= x):
                    continue  # the walk over pieces, around the block loops
                ops = [insn[2] for insn in body]
                if any(o.startswith("HGMMA.64x64x16") for o in ops):
                    role = "compute"
                elif any(o.startswith("HGMMA.64x256x16") for o in ops):
                    role = "converter" if inner else "loader"
                else:
                    continue
                total, mufu, exp = steady(body, role)
                print(f"  {short:22s} {role:9s} loop 0x{target:04x}-0x{addr:04x}: {len(body):4d} static, "
                      f"{total:4d} per block, of which exp2 {exp:3d} ({mufu} MUFU.EX2)")


if __name__ == "__main__":
    main(sys.argv[1:] or ["torch-ext/vandrel/_vandrel_cu130sm90a.abi3.so"])
