#!/usr/bin/env python3
"""Puts known faults into a scratch copy of the tree, one at a time, and
shows which test catches each: faults in the real branch of vandrel/arch.h
against the machine-code suite (tests/test_machine_code.py, on the bf16
unit compiled alone to a cubin and its PTX: a few seconds per fault), and
faults in hand-written layouts against the CuTe-oracle GoogleTests and
faults of the sparse gather loader, converter and plan kernel against their
kernel tables (an emulated build of that one test in the scratch copy), and
over-reads that change no result against a kernel table under the memory check.

    python scripts/mutation-check.py [--only NAME ...] [--keep]

Exit status 0 when every fault is caught, 1 when one survives. Not a CI
step: it rebuilds, and it is here to show that the suites see these faults.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parents[1]
SITE = pathlib.Path(sysconfig.get_paths()["purelib"])
CUDA = SITE / "nvidia" / "cu13"
PYTHON = sys.executable

ARCH = "vandrel/arch.h"
# name, kind, [(file, old, new)]
MUTANTS = [
    ("bar.sync emitted as bar.arrive", "real",
     [(ARCH, 'asm volatile("bar.sync %0, %1;\\n"', 'asm volatile("bar.arrive %0, %1;\\n"')]),
    ("named-barrier thread count 128", "real",
     [(ARCH, '::"r"(id), "r"(count) : "memory");', '::"r"(id), "r"(128) : "memory");')]),
    ("value operand K-major", "real",
     [(ARCH, "SM90_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>",
       "SM90_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::K>")]),
    ("score operand MN-major", "real",
     [(ARCH, "SM90_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>",
       "SM90_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::MN, cute::GMMA::Major::K>")]),
    ("descriptor swizzle mode 64 B", "real",
     [(ARCH, "cute::GMMA::LayoutType::B128", "cute::GMMA::LayoutType::B64")]),
    ("copy zero-fill form dropped", "real",
     [(ARCH, 'cp.async.cg.shared.global [%0], [%1], 16, %2;\\n"', 'cp.async.cg.shared.global [%0], [%1], 16;\\n"'),
      (ARCH, '"l"(gmem_src), "r"(src_size)', '"l"(gmem_src)')]),
    ("wgmma.wait_group 1 instead of 0", "real",
     [(ARCH, "cute::warpgroup_wait<N>();", "cute::warpgroup_wait<1>();")]),
    ("proxy fence removed", "real",
     [(ARCH, 'asm volatile("fence.proxy.async.shared::cta;\\n" ::: "memory");', "")]),
    ("flushing exponential (its subnormal fix-up dropped)", "real",
     [("vandrel/softmax.h", "const bool tiny = x < -126.0f;", "const bool tiny = false;")]),
    ("score operands' leading-byte offset 32", "emu:test_operand_descriptors_cute",
     [("vandrel/mainloop.h", "constexpr uint32_t kScoreOperandLbo = 16;", "constexpr uint32_t kScoreOperandLbo = 32;")]),
    ("register-operand registers 1 and 2 swapped in emulator and kernel", "emu:test_fragment_layouts_cute",
     [("emudev/src/wgmma.cpp", "return {16 * w + l / 4 + 8 * (j & 1), 2 * (l % 4) + e + 8 * (j >> 1)};",
       "return {16 * w + l / 4 + 8 * (j >> 1), 2 * (l % 4) + e + 8 * (j & 1)};"),
      ("vandrel/fragment_layout.h", "return 8 * s + 2 * j + e; }", "return 8 * s + 2 * (((j & 1) << 1) | (j >> 1)) + e; }")]),
    ("gather loader: rows past the plan's count left uncleared", "emu:test_attention_sparse_kernel",
     [("vandrel/tile_format.h", "    if (kPast == Past_valid_rows::kSkipped && !valid) continue;\n",
       "    if (kPast != Past_valid_rows::kNone && !valid) continue;\n")]),
    ("gather loader: the plan entries read for the next group instead of the one after", "emu:test_attention_sparse_kernel",
     [("vandrel/mainloop.h", "if (n - 2 >= piece.block_begin) keys.read_ahead(n - 2, u, ahead);\n    }\n\n    const float2 f",
       "if (n - 2 >= piece.block_begin) keys.read_ahead(n - 1, u, ahead);\n    }\n\n    const float2 f")]),
    ("gather converter: both rows of a thread from its first plan entry", "emu:test_attention_sparse_kernel",
     [("vandrel/key_source.h", "gathered_row_offset(rows[i], k_batch_stride", "gathered_row_offset(rows[0], k_batch_stride")]),
]

# The e4m3 kernels' machine code: kind "real:<unit>" compiles that unit of
# vandrel/ alone (dense e4m3, or the sparse unit with both sparse kernels).
FP8_UNIT, SPARSE_UNIT = "real:flash_fwd_mla_fp8_sm90", "real:flash_fwd_mla_sparse_sm90"
E4M3_WIDEN = 'cvt.f32.f16 %0, l;\\n cvt.f32.f16 %1, h;\\n'
E4M3_WIDEN_SWAPPED = 'cvt.f32.f16 %0, h;\\n cvt.f32.f16 %1, l;\\n'
E4M3_UPPER_PAIR = 'cvt.rn.f16x2.e4m3x2 %0, h;\\n'
E4M3_UPPER_PAIR_FROM_LOWER = 'cvt.rn.f16x2.e4m3x2 %0, l;\\n'
# The e4m3 loop publishes a converted tile at "tile ready" (once per block;
# the piece's first tile has a fence of its own before the loop).
CONVERTER_FENCE = ("      arch::fence_proxy_async();\n      arch::named_barrier_arrive(Kernel_traits::kBarrierTileReady",
                   "      arch::named_barrier_arrive(Kernel_traits::kBarrierTileReady")
CONVERTER_PROB_BARRIER = ("arch::named_barrier_sync(Kernel_traits::kBarrierProbReady",
                          "arch::named_barrier_arrive(Kernel_traits::kBarrierProbReady")
# One block loop serves both converters (mainloop.h); each unit is checked on its own.
for unit, loop in ((FP8_UNIT, "vandrel/mainloop.h"), (SPARSE_UNIT, "vandrel/mainloop.h")):
    which = "sparse" if unit == SPARSE_UNIT else "dense"
    MUTANTS += [
        (f"{which} e4m3 converter: probabilities barrier waited on as an arrive", unit,
         [(loop, *CONVERTER_PROB_BARRIER)]),
        (f"{which} e4m3 converter: proxy fence before the tile-ready barrier dropped", unit, [(loop, *CONVERTER_FENCE)]),
        (f"{which} e4m3 to bf16: the float16 halves swapped while widening", unit,
         [(ARCH, E4M3_WIDEN, E4M3_WIDEN_SWAPPED)]),
        (f"{which} e4m3 conversion: the upper pair of a word converted from its lower half", unit,
         [(ARCH, E4M3_UPPER_PAIR, E4M3_UPPER_PAIR_FROM_LOWER)]),
    ]

# The L2 prefetch of the next raw tile, against the e4m3 machine-code
# expectations (both units share the loop and the format).
PREFETCH_NEXT = ("if (prefetch_next) Format::prefetch(Format::thread_rows(keys.next_block(ahead), u), u);",
                 "if (prefetch_next) Format::prefetch(next_rows, u);")
PREFETCH_ROW = ("arch::prefetch_l2_bulk(raw_rows(i), kRowBytes);",
                "arch::prefetch_l2_bulk(raw_rows(i), kRowBytes / 2);")
BLOCK_SCALED_UNIT = "real:flash_fwd_mla_block_scaled_sm90"
for unit in (FP8_UNIT, SPARSE_UNIT, BLOCK_SCALED_UNIT):
    which = {SPARSE_UNIT: "sparse", BLOCK_SCALED_UNIT: "block-scaled"}.get(unit, "dense")
    MUTANTS += [
        (f"{which} e4m3 converter: prefetch of the tile being converted instead of the next", unit,
         [("vandrel/mainloop.h", *PREFETCH_NEXT)]),
        (f"{which} e4m3 converter: prefetch dropped", unit,
         [("vandrel/tile_format.h", PREFETCH_ROW[0], "(void)raw_rows;")]),
        (f"{which} e4m3 converter: half of each row prefetched", unit, [("vandrel/tile_format.h", *PREFETCH_ROW)]),
    ]

# The gather-plan kernel's checks, against its kernel table (a packed block
# table, refused slots in every 256-slot chunk).
PLAN = "vandrel/sparse_gather_plan.cu"
MUTANTS += [
    ("gather plan: a token one page past its table row accepted", "emu:test_gather_plan",
     [(PLAN, "t / kPageBlockSize >= params.max_num_blocks_per_seq", "t / kPageBlockSize > params.max_num_blocks_per_seq")]),
    ("gather plan: refused slots of the last 256-slot chunk only", "emu:test_gather_plan",
     [(PLAN, "    refused += chunk_total >> kRefusedShift;", "    refused = chunk_total >> kRefusedShift;")]),
]
# Pages of other sizes than 64 tokens: the plan kernel's row within a page,
# against its table; the page source's lookups past the key length, against
# the kernel table over small pages in the memory check (its longest
# sequence ends the block table).
MUTANTS += [
    ("gather plan of other page sizes: the row within a page taken modulo 64", "emu:test_gather_plan",
     [(PLAN, "(t & ((1 << shift) - 1))", "(t & 63)")]),
    ("page source: rows past the key length looked up", "asan:test_attention_kernel",
     [("vandrel/key_source.h", "rows[j] = !kBounded || t < seqlen_k ?", "rows[j] = true ?")]),
]

# Over-reads that change no result, against a kernel table in the memory
# check ("asan:<target>": a build with AddressSanitizer; the report ends the
# process). The tables' caches end in a used page, so a read past the last
# row loaded, or past the plan, leaves its allocation.
MUTANTS += [
    ("gather loader: plan entries prefetched for a group before the piece", "asan:test_attention_sparse_kernel",
     [("vandrel/mainloop.h", "if (n - 2 >= piece.block_begin) keys.read_ahead(n - 2, u, ahead);",
       "if (n - 2 >= piece.block_begin - 1) keys.read_ahead(n - 2, u, ahead);")]),
    ("e4m3 converter: the rotary slab's copies run a slab past the row", "asan:test_attention_fp8_kernel",
     [("vandrel/tile_format.h", "    for (int s = kSlab0; s < kSlab0 + kNSlabs; ++s) {\n      arch::cp_async_16(",
       "    for (int s = kSlab0; s <= kSlab0 + kNSlabs; ++s) {\n      arch::cp_async_16(")]),
]

# The raw tile staged in shared memory: against the e4m3 kernel table (the
# owed value product reads staged codes) and the e4m3 machine-code
# expectations (a wait per copy: a round trip per chunk).
STAGE_FREE = ("  stage_raw_slabs<Kernel_traits, kRope, kNRope, kBounded>(smem_tile, rows, valid_rows, u);\n",
              "  stage_raw_slabs<Kernel_traits, kRope, kNRope, kBounded>(smem_tile, rows, valid_rows, u);\n"
              "  stage_raw_slabs<Kernel_traits, kOwn, kOwn, kBounded>(smem_tile, rows, valid_rows, u);\n")
STAGE_COPY = ("      arch::cp_async_16(c.dst_lo + Chunks::at(s, i), raw_rows(i) + s * Kernel_traits::kSlabCols);\n",
              "      arch::cp_async_16(c.dst_lo + Chunks::at(s, i), raw_rows(i) + s * Kernel_traits::kSlabCols);\n"
              "      arch::cp_async_wait_all();\n")
MUTANTS += [
    ("e4m3 converter: its own value slabs staged before its owed product has read them",
     "emu:test_attention_fp8_kernel", [("vandrel/tile_format.h", *STAGE_FREE)]),
    ("e4m3 converter: chunks staged at the next row's place (another thread's)", "emu:test_attention_fp8_kernel",
     [("vandrel/tile_format.h", "      arch::cp_async_16(c.dst_lo + Chunks::at(s, i), raw_rows(i)",
       "      arch::cp_async_16(c.dst_lo + 128 * (i == 0) + Chunks::at(s, i), raw_rows(i)")]),
]
# The block-scaled rows staged in shared memory: against the block-scaled
# kernel table.
MUTANTS += [
    ("block-scaled converter: the own slabs' rows refilled with the first groups' scales",
     "emu:test_attention_block_scaled_kernel",
     [("vandrel/tile_format.h", "load_group_scales<Kernel_traits, kBlockScaledGroupSlabs, false, kPass, 1>",
       "load_group_scales<Kernel_traits, 0, false, kPass, 1>")]),
]

# The e4m3 loop's two one-way barriers: against the e4m3 machine-code
# expectations (the order of barriers, products and waits).
MUTANTS += [
    ("e4m3 compute: buffer free announced before its value product has completed", FP8_UNIT,
     [("vandrel/mainloop.h",
       "      arch::wgmma_wait<1>();\n      arch::fence_operands(acc_o);\n      arch::fence_operands(p);\n"
       "      arch::named_barrier_arrive(Kernel_traits::kBarrierBufferFree, Kernel_traits::kBarrierThreads);\n",
       "      arch::named_barrier_arrive(Kernel_traits::kBarrierBufferFree, Kernel_traits::kBarrierThreads);\n"
       "      arch::wgmma_wait<1>();\n      arch::fence_operands(acc_o);\n      arch::fence_operands(p);\n")]),
    ("e4m3 converter: probabilities taken after the tile is published", FP8_UNIT,
     [("vandrel/mainloop.h",
       "    f_owed = smem.loop.sRescale[u];\n    read_probabilities<Kernel_traits>(smem, u, p);\n    if (fill_next) {\n",
       "    if (fill_next) {\n"),
      ("vandrel/mainloop.h",
       "      arch::named_barrier_arrive(Kernel_traits::kBarrierTileReady, Kernel_traits::kBarrierThreads);\n    }\n  };",
       "      arch::named_barrier_arrive(Kernel_traits::kBarrierTileReady, Kernel_traits::kBarrierThreads);\n    }\n"
       "    f_owed = smem.loop.sRescale[u];\n    read_probabilities<Kernel_traits>(smem, u, p);\n  };")]),
]

# The e4m3 loop's softmax, which hands its factors over before the
# exponentials: against the softmax table.
MUTANTS += [
    ("softmax with the factors first: the first block's factor not 0", "emu:test_softmax",
     [("vandrel/softmax.h", "    rescale[h] = first || m_old == hidden ? 0.0f : f;",
       "    rescale[h] = m_old == hidden ? 0.0f : f;")]),
]

# The 8-bit formats' softmax skips the exponentials' fix-up where no
# argument needs it: against the softmax table (arguments below -126).
MUTANTS += [
    ("softmax with the factors first: the fix-up skipped for arguments between -252 and -126", "emu:test_softmax",
     [("vandrel/softmax.h", "if (min_of(scores) < -126.0f) {", "if (min_of(scores) < -252.0f) {")]),
]

# The converter's own value slabs refilled row by row behind its owed
# product's two halves: against the e4m3 kernel table.
REST_FIRST = ("if (fill_next) Format::template stage_rest<0>(tile, next_rows, u, rest);\n      finish",
              "if (fill_next) Format::template stage_rest<1>(tile, next_rows, u, rest);\n      finish")
REST_SECOND = ("      if (fill_next) Format::template stage_rest<1>(tile, next_rows, u, rest);\n    } else {",
               "      if (fill_next) Format::template stage_rest<0>(tile, next_rows, u, rest);\n    } else {")
MUTANTS += [
    ("e4m3 converter: rows of the owed product's second half refilled while it runs",
     "emu:test_attention_fp8_kernel", [("vandrel/mainloop.h", *REST_FIRST), ("vandrel/mainloop.h", *REST_SECOND)]),
    ("e4m3 converter: the owed product committed as one group", "emu:test_attention_fp8_kernel",
     [("vandrel/mainloop.h", "if (s == kSteps / 2 - 1 || s == kSteps - 1) arch::wgmma_commit();",
       "if (s == kSteps - 1) arch::wgmma_commit();")]),
]
for unit in (FP8_UNIT, SPARSE_UNIT):
    which = "sparse" if unit == SPARSE_UNIT else "dense"
    MUTANTS += [(f"{which} e4m3 converter: each raw copy waited for on its own", unit,
                 [("vandrel/tile_format.h", *STAGE_COPY)])]


def run_memcheck_test(tree, target):
    """Builds `target` of `tree` with AddressSanitizer and runs it: (status,
    [(test, report)], output); the first report ends the process."""
    build = tree / "build" / "asan"
    venv_ninja = pathlib.Path(PYTHON).parent / "ninja"
    gen = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={venv_ninja}"] if venv_ninja.exists() else []
    jobs = os.environ.get("VANDREL_JOBS", "4")
    for cmd in (["cmake", "-S", str(tree), "-B", str(build), "-DVANDREL_EMULATED=ON", "-DVANDREL_SANITIZER=address",
                 "-DVANDREL_COPY_TO_SOURCE=OFF", *gen],
                ["cmake", "--build", str(build), "-j", jobs, "--target", target]):
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            return None, [], proc.stdout[-3000:] + proc.stderr[-3000:]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS=f"halt_on_error=1:suppressions={tree}/scripts/ubsan.supp")
    proc = subprocess.run([str(build / "tests" / "cpp" / target), "--gtest_brief=0"], capture_output=True, text=True,
                          cwd=build, env=env)
    summary = next((l for l in proc.stderr.splitlines() if l.startswith("SUMMARY: ")), "")
    running = [l.split("]", 1)[1].strip() for l in proc.stdout.splitlines() if l.startswith("[ RUN      ]")]
    failed = [(running[-1] if running else target, summary)] if proc.returncode != 0 and summary else []
    return proc.returncode, failed, proc.stdout + proc.stderr


# The gather-plan kernel against its host-model table.
MUTANTS += [
    ("gather plan: topk_length ignored", "emu:test_gather_plan",
     [("vandrel/sparse_gather_plan.cu", "  if (params.topk_length_ptr != nullptr) {", "  if (false) {")]),
    ("gather plan: slots read up to topk past a top-k length", "emu:test_gather_plan",
     [("vandrel/sparse_gather_plan.cu", "    if (slot < length) {", "    if (slot < topk) {")]),
]


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")[:40]


def scratch_copy(dest):
    ignore = shutil.ignore_patterns("build", ".git", "*.so", "__pycache__", ".pytest_cache")
    shutil.copytree(ROOT, dest, ignore=ignore)


def apply(tree, edits):
    for rel, old, new in edits:
        path = tree / rel
        text = path.read_text()
        if old not in text:
            raise SystemExit(f"mutation-check: '{old}' not found in {rel}; the fault table needs updating")
        path.write_text(text.replace(old, new))


def nvcc_flags(tree):
    torch_inc = SITE / "torch" / "include"
    return ["-I", str(tree), f"-isystem={SITE / 'cutlass_library' / 'source' / 'include'}", f"-isystem={CUDA / 'include'}",
            f"-isystem={torch_inc}", f"-isystem={torch_inc / 'torch' / 'csrc' / 'api' / 'include'}",
            f"-isystem={sysconfig.get_paths()['include']}", "-D_GLIBCXX_USE_CXX11_ABI=1",
            "-DPy_LIMITED_API=0x03090000", "--expt-relaxed-constexpr", "-O3", "-std=c++17",
            "-Xcompiler", "-Wno-deprecated-declarations", "-x", "cu"]


def build_bf16_unit(tree):
    """(cubin, PTX directory) of the bf16 attention unit of `tree`."""
    return build_unit(tree, "flash_fwd_mla_bf16_sm90")


def build_unit(tree, unit):
    """(cubin, PTX directory) of the device unit vandrel/<unit>.cu of `tree`."""
    out = tree / "devcode" / unit
    (out / "ptx").mkdir(parents=True)
    src = str(tree / "vandrel" / f"{unit}.cu")
    nvcc = str(CUDA / "bin" / "nvcc")
    cmds = [[nvcc, *nvcc_flags(tree), "-gencode", "arch=compute_90a,code=sm_90a", "-cubin", src, "-o", str(out / "unit.cubin")],
            [nvcc, *nvcc_flags(tree), "-arch=sm_90a", "-ptx", src, "-o", str(out / "ptx" / "unit.ptx")]]
    with ThreadPoolExecutor(2) as pool:
        for proc in pool.map(lambda c: subprocess.run(c, capture_output=True, text=True), cmds):
            if proc.returncode != 0:
                return None, proc.stderr
    return (out / "unit.cubin", out / "ptx"), ""


def build_for(tree, kind):
    return build_bf16_unit(tree) if kind == "real" else build_unit(tree, kind.split(":", 1)[1])


def run_machine_code_suite(cubin, ptx_dir):
    env = dict(os.environ, VANDREL_DEVCODE_MODULE=str(cubin), VANDREL_DEVCODE_PTX_DIR=str(ptx_dir))
    report = pathlib.Path(ptx_dir).parent / "report.xml"
    proc = subprocess.run([PYTHON, "-m", "pytest", "tests/test_machine_code.py", "-q", "-p", "no:cacheprovider",
                           f"--junitxml={report}"], cwd=ROOT, env=env, capture_output=True, text=True)
    failed = []
    if report.exists():
        for case in ET.parse(report).getroot().iter("testcase"):
            f = case.find("failure")
            if f is not None:
                msg = (f.get("message") or "").split("\n")[0]
                failed.append((case.get("name"), msg))
    return proc.returncode, failed, proc.stdout


def first_message(lines):
    """The text of the first GoogleTest failure among `lines`: what follows
    "file:line: Failure" (and ADD_FAILURE's "Failed")."""
    for k, line in enumerate(lines):
        if line.endswith(": Failure"):
            rest = [l for l in lines[k + 1 :] if l and l != "Failed"]
            return " ".join(rest[:3]) if rest and rest[0].startswith("Expected") else (rest[0] if rest else "")
    return ""


def run_emulated_test(tree, target):
    build = tree / "build" / "emu"
    venv_ninja = pathlib.Path(PYTHON).parent / "ninja"
    gen = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={venv_ninja}"] if venv_ninja.exists() else []
    jobs = os.environ.get("VANDREL_JOBS", "4")
    for cmd in (["cmake", "-S", str(tree), "-B", str(build), "-DVANDREL_EMULATED=ON", *gen],
                ["cmake", "--build", str(build), "-j", jobs, "--target", target]):
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            return None, [], proc.stdout[-3000:] + proc.stderr[-3000:]
    proc = subprocess.run([str(build / "tests" / "cpp" / target), "--gtest_brief=1"], capture_output=True, text=True)
    # --gtest_brief prints each failing test's messages, then its FAILED line.
    failed, pending = {}, []
    for line in proc.stdout.splitlines():
        m = re.match(r"^\[  FAILED  \] (\S+?),? ", line)
        if m and m.group(1) not in failed and "listed below" not in line:
            failed[m.group(1)] = first_message(pending)
            pending = []
        elif not line.startswith("["):
            pending.append(line.strip())
    return proc.returncode, sorted(failed.items()), proc.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", nargs="*", help="substrings of fault names to run")
    ap.add_argument("--keep", action="store_true", help="keep the scratch trees")
    args = ap.parse_args()
    chosen = [m for m in MUTANTS if not args.only or any(s in m[0] for s in args.only)]
    base = pathlib.Path(tempfile.mkdtemp(prefix="mut-", dir="/tmp"))
    survived = 0
    try:
        real_kinds = sorted({kind for _, kind, _ in chosen if kind == "real" or kind.startswith("real:")})
        if real_kinds:
            tree = base / "unchanged"
            scratch_copy(tree)
        for kind in real_kinds:
            built, err = build_for(tree, kind)
            if not built:
                raise SystemExit(f"mutation-check: the unchanged unit ({kind}) does not build:\n{err}")
            rc, failed, out = run_machine_code_suite(*built)
            if rc != 0:
                raise SystemExit(f"mutation-check: the unchanged tree fails the suite ({kind}):\n{out[-4000:]}")
            print(f"unchanged tree: machine-code suite passes ({kind})")
        for name, kind, edits in chosen:
            tree = base / slug(name)
            scratch_copy(tree)
            apply(tree, edits)
            if kind == "real" or kind.startswith("real:"):
                built, err = build_for(tree, kind)
                if not built:
                    print(f"FAULT {name}: does not compile\n{err[-2000:]}")
                    continue
                rc, failed, out = run_machine_code_suite(*built)
            else:
                run_test = run_memcheck_test if kind.startswith("asan:") else run_emulated_test
                rc, failed, out = run_test(tree, kind.split(":", 1)[1])
                if rc is None:
                    print(f"FAULT {name}: the test does not build\n{out}")
                    survived += 1
                    continue
            if not failed:
                survived += 1
                print(f"FAULT {name}: SURVIVED (no test failed)")
                continue
            print(f"FAULT {name}: caught by {len(failed)} test(s)")
            for test, msg in failed[:6]:
                print(f"    {test}: {msg[:300]}")
            if len(failed) > 6:
                print(f"    ... and {len(failed) - 6} more")
            if not args.keep:
                shutil.rmtree(tree, ignore_errors=True)
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    print(f"mutation-check: {len(chosen) - survived} of {len(chosen)} faults caught")
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
