"""The Python package as a user gets it: the module choice at import and its
warning, the benchmark command, and a wheel built with pip, installed into a
directory of its own and used from elsewhere."""

import contextlib
import csv
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import ROOT, real_modules, run_python

vandrel = pytest.importorskip("vandrel")
EMU = "_vandrel_emu"
REAL = "_vandrel_cu130sm90a"


# --- module choice -----------------------------------------------------------

H100 = ("NVIDIA H100 80GB HBM3", (9, 0))
A100 = ("NVIDIA A100-SXM4-80GB", (8, 0))
GH_OTHER = ("some 9.1 device", (9, 1))


@pytest.mark.parametrize(
    "found, devices, module, warning",
    [
        ({EMU: "e", REAL: "r"}, [], EMU, None),
        ({EMU: "e", REAL: "r"}, [H100], REAL, None),
        ({EMU: "e", REAL: "r"}, [A100, H100], REAL, None),
        ({EMU: "e", REAL: "r"}, [A100], EMU, r"no CUDA device of compute capability 9\.0 \(found: NVIDIA A100-SXM4-80GB \(8\.0\)\)"),
        ({EMU: "e", REAL: "r"}, [GH_OTHER], EMU, r"no CUDA device of compute capability 9\.0 .*\(9\.1\)"),
        ({EMU: "e"}, [H100], EMU, r"NVIDIA H100 80GB HBM3 \(9\.0\).*no sm_90a module"),
        ({EMU: "e"}, [], EMU, None),
    ],
    ids=["no gpu", "hopper", "hopper among others", "ampere only", "capability 9.1", "hopper without real module",
         "emulated only, no gpu"],
)
def test_module_choice_and_warning(found, devices, module, warning):
    chosen, why = vandrel._choose(found, devices)
    assert chosen == module
    if warning is None:
        assert why is None
    else:
        assert re.search(warning, why), why
        assert "emulated module _vandrel_emu" in why and "CPU tensors" in why


@pytest.mark.parametrize(
    "found, devices, message",
    [({}, [], "no usable extension module"), ({REAL: "r"}, [A100], "needs a CUDA device of compute capability 9.0")],
    ids=["nothing built", "real module on another gpu"],
)
def test_module_choice_without_usable_module(found, devices, message):
    with pytest.raises(ImportError, match=re.escape(message)):
        vandrel._choose(found, devices)


@pytest.mark.emulated_build
def test_import_on_another_gpu_warns_once():
    # torch is told there is one GPU of capability 8.0; the package must
    # fall back to the emulated module and say so exactly once.
    script = textwrap.dedent(
        """
        import warnings
        import torch
        torch.cuda.is_available = lambda: True
        torch.cuda.device_count = lambda: 1
        torch.cuda.get_device_capability = lambda i=None: (8, 0)
        torch.cuda.get_device_name = lambda i=None: "NVIDIA A100-SXM4-80GB"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vandrel
            import importlib; importlib.import_module("vandrel")
        ours = [w for w in caught if issubclass(w.category, vandrel.EmulatedDeviceWarning)]
        print(vandrel.module_name, len(ours))
        print(ours[0].message if ours else "")
        """
    )
    run = run_python(script)
    assert run.returncode == 0, run.stderr
    first, message = run.stdout.splitlines()[:2]
    assert first == f"{EMU} 1"
    assert "NVIDIA A100-SXM4-80GB (8.0)" in message


# --- benchmark accounting ------------------------------------------------------

@pytest.mark.parametrize(
    "seqlen_k, seq_q, causal, pairs",
    [(100, 1, True, 100), (100, 2, False, 200), (100, 2, True, 199), (1, 2, True, 1), (0, 2, True, 0),
     (3, 4, True, 0 + 1 + 2 + 3)],
)
def test_benchmark_counts_visible_keys(seqlen_k, seq_q, causal, pairs):
    from vandrel import benchmark

    assert benchmark.visible_pairs(seqlen_k, seq_q, causal) == pairs


def test_benchmark_counts_partial_results_of_split_sequences_only():
    from vandrel import benchmark

    shape = benchmark.Shape("fp16", 2, 1, 16, 1, 128, False)
    whole = benchmark.moved_bytes(shape, [128, 128], [0, 1, 2])
    # The first sequence cut into 3 pieces: 3 partial rows of 512 + 1
    # float32 values per query row, written and read once.
    split = benchmark.moved_bytes(shape, [128, 128], [0, 3, 4])
    assert split - whole == 2 * 3 * 16 * 513 * 4


def test_benchmark_counts_gathered_rows_of_sparse_calls():
    from vandrel import benchmark

    # Two sequences, two positions each, topk 2048: 2048 tokens listed of
    # the long sequence, all 100 of the short one; e4m3 cache, bf16 query.
    shape = benchmark.Shape("e4m3", 2, 2, 16, 1, 131072, False, 2048)
    lens, counts = [131072, 100], [2048, 2048, 100, 100]
    nbytes = benchmark.moved_bytes(shape, lens, [0, 1, 2, 3, 4])
    rows = 2 * 2 * 16
    assert nbytes == (sum(counts) * 576 + rows * (576 + 512) * 2 + rows * 4 + 4 * 2048 * 4 + sum(counts) * 12)
    # The first position cut into 3 pieces: its partial rows, written and read.
    assert benchmark.moved_bytes(shape, lens, [0, 3, 4, 5, 6]) - nbytes == 2 * 3 * 16 * 513 * 4
    assert benchmark.flops(shape, lens) == 2 * 16 * 1088 * sum(counts)


def test_benchmark_counts_whole_rows_of_the_block_scaled_cache():
    from vandrel import benchmark

    # 656 bytes per token and key head (codes, scales, rotary part), against
    # 576 for the e4m3 cache with one scale; nothing else differs.
    dense = [benchmark.Shape(d, 2, 1, 16, 2, 128, False) for d in ("e4m3bs", "e4m3")]
    got = [benchmark.moved_bytes(shape, [128, 100], [0, 1, 2]) for shape in dense]
    assert got[0] - got[1] == (128 + 100) * 2 * (656 - 576)
    sparse = [benchmark.Shape(d, 1, 1, 16, 1, 1000, False, 64) for d in ("e4m3bsh", "e4m3h")]
    got = [benchmark.moved_bytes(shape, [1000], [0, 1]) for shape in sparse]
    assert got[0] - got[1] == 64 * (656 - 576)


@pytest.mark.emulated_build
def test_benchmark_runs_sparse_shapes():
    from vandrel import benchmark

    rows = benchmark.main(["--batch", "1", "--seq-q", "2", "--heads", "16", "--seqlens", "100", "--topk", "64",
                           "--dtypes", "e4m3", "--reps", "1", "--warmup", "0"])
    assert [(r["topk"], r["causal"], r["dtype"]) for r in rows] == [(64, False, "e4m3")]
    # 64 of the 100 tokens at both positions, one piece each.
    shape = benchmark.Shape("e4m3", 1, 2, 16, 1, 100, False, 64)
    assert rows[0]["bytes"] == benchmark.moved_bytes(shape, [100], [0, 1, 2])
    assert rows[0]["flops"] == 2 * 16 * 1088 * 128


@pytest.mark.emulated_build
def test_benchmark_command_writes_labelled_results(tmp_path):
    csv_path, json_path = tmp_path / "r.csv", tmp_path / "r.json"
    run = subprocess.run(
        [sys.executable, "-m", "vandrel.benchmark", "--batch", "1", "--seq-q", "2", "--heads", "16",
         "--seqlens", "64", "--dtypes", "fp16", "--warmup", "0", "--reps", "1",
         "--csv", str(csv_path), "--json", str(json_path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=str(ROOT / "torch-ext")),
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "EMULATED" in run.stdout and "not GPU figures" in run.stdout
    assert re.search(r"^\[1/1\] +fp16 ", run.stdout, re.M), run.stdout

    rows = list(csv.DictReader(csv_path.open()))
    assert len(rows) == 1
    row = rows[0]
    assert row["emulated"] == "True" and row["timing"] == "emulated host wall clock"
    assert row["device"].startswith("emulated")
    # One sequence of 64 keys, two causal positions, 16 heads, fp16, not split.
    expected_bytes = 64 * 576 * 2 + 2 * 16 * (576 + 512) * 2 + 2 * 16 * 4 + 4
    assert int(row["bytes"]) == expected_bytes
    assert int(row["flops"]) == 2 * 16 * 1088 * (63 + 64)
    seconds = float(row["time_us"]) / 1e6
    assert float(row["tbps"]) == pytest.approx(expected_bytes / seconds / 1e12)

    doc = json.loads(json_path.read_text())
    assert doc["emulated"] is True and doc["vandrel"] == vandrel.__version__
    assert "bytes =" in doc["accounting"] and "flops =" in doc["accounting"]
    assert doc["results"][0]["bytes"] == expected_bytes


@pytest.mark.emulated_build
def test_benchmark_plot(tmp_path):
    pytest.importorskip("matplotlib")
    from vandrel import benchmark

    out = tmp_path / "bw.png"
    benchmark.main(["--quick", "--seqlens", "64", "128", "--heads", "16", "--reps", "1", "--warmup", "0",
                    "--plot", str(out)])
    assert out.stat().st_size > 0


# --- the wheel -------------------------------------------------------------------

# The package build compiles both modules: at most this many jobs (each
# nvcc job of a kernel unit takes a few GB), never more than the cores.
MAX_JOBS = 8


def compile_jobs():
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return max(1, min(cores, MAX_JOBS))


def progress(config):
    """A function that prints a line on the terminal while the test runs,
    output capture or not."""
    terminal = config.pluginmanager.getplugin("terminalreporter")
    capture = config.pluginmanager.getplugin("capturemanager")

    def say(line):
        if terminal is None:
            return
        with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
            terminal.write_line(f"test_packaging: {line}")

    return say


# The build's own progress: a sub-build's steps and its compiler jobs.
STEP_LINE = re.compile(r"Performing (configure|build|install) step for '(vandrel_\w+)'")
JOB_LINE = re.compile(r"^\s*\[\d+/\d+\] ")
PROGRESS_EVERY = 20.0  # seconds between two compiler-job lines


def run_with_progress(command, say, timeout, **kwargs):
    """Runs `command`, printing its step lines and, every PROGRESS_EVERY
    seconds, its latest compiler-job line; returns (status, output)."""
    start = last = time.monotonic()
    lines = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs) as proc:
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        try:
            for line in proc.stdout:
                lines.append(line)
                now = time.monotonic()
                step = STEP_LINE.search(line)
                if step:
                    say(f"{now - start:5.0f} s  {step.group(2)}: {step.group(1)}")
                elif JOB_LINE.match(line) and now - last >= PROGRESS_EVERY:
                    say(f"{now - start:5.0f} s  {line.strip()[:100]}")
                    last = now
            status = proc.wait()
        finally:
            watchdog.cancel()
    assert time.monotonic() - start < timeout, f"{command[:4]} took more than {timeout} s"
    return status, "".join(lines)


@pytest.fixture(scope="module")
def installed(tmp_path_factory, pytestconfig):
    """A wheel built from this tree with pip, installed with --target into a
    directory of its own."""
    if shutil.which("cmake") is None:
        pytest.skip("cmake not found")
    pytest.importorskip("scikit_build_core")
    dist = tmp_path_factory.mktemp("dist")
    env = dict(os.environ)
    env.setdefault("VANDREL_JOBS", str(compile_jobs()))
    say = progress(pytestconfig)
    say(f"building the wheel with pip ({env['VANDREL_JOBS']} compile jobs per module; minutes with a cold "
        "compiler cache)")
    start = time.monotonic()
    # -v: the build's output as it comes, for the progress lines.
    status, output = run_with_progress(
        [sys.executable, "-m", "pip", "wheel", "-v", "--no-build-isolation", "--no-deps", "--no-index", "-w",
         str(dist), str(ROOT)],
        say, timeout=3000, env=env,
    )
    assert status == 0, output[-10000:]
    say(f"wheel built in {time.monotonic() - start:.0f} s")
    wheels = list(dist.glob("vandrel-*.whl"))
    assert len(wheels) == 1, wheels
    target = tmp_path_factory.mktemp("site")
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-deps", "--no-index", "--target", str(target), str(wheels[0])],
        capture_output=True, text=True, timeout=600,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    return target / "vandrel"


def test_wheel_contents(installed):
    names = {p.name for p in installed.iterdir()}
    assert {"__init__.py", "_meta.py", "benchmark.py", "py.typed", "_build_info.py", f"{EMU}.abi3.so"} <= names, names
    # Where the developer build makes the sm_90a module, the package does too.
    assert {m.name for m in real_modules()} <= names, names
    import torch

    assert f'torch_version = "{torch.__version__}"' in (installed / "_build_info.py").read_text()


def test_module_that_fails_to_load_names_the_torch_it_was_built_for(installed, tmp_path):
    copy = tmp_path / "site" / "vandrel"
    shutil.copytree(installed, copy)
    for module in copy.glob("_vandrel_*.so"):
        module.unlink()
    (copy / f"{EMU}.abi3.so").write_bytes(b"not a shared object")
    (copy / "_build_info.py").write_text('torch_version = "2.0.0"\n')
    env = dict(os.environ, PYTHONPATH=str(copy.parent))
    run = subprocess.run([sys.executable, "-c", "import vandrel"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode != 0
    assert "ImportError" in run.stderr and "built against torch 2.0.0, this is torch" in run.stderr, run.stderr


def test_installed_modules_run_paths_stay_relative(installed):
    readelf = shutil.which("readelf") or pytest.skip("readelf not found")
    modules = sorted(installed.glob("_vandrel_*.so"))
    assert modules
    for module in modules:
        dynamic = subprocess.run([readelf, "-d", str(module)], capture_output=True, text=True, check=True).stdout
        paths = [p for entry in re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
                 for p in entry.split(":") if p]
        assert paths, dynamic
        assert all(p.startswith("$ORIGIN/") for p in paths), (module.name, paths)


STEP = textwrap.dedent(
    """
    import torch, vandrel
    print(vandrel.__file__)
    print(vandrel.__version__, vandrel.module_name)
    lens = torch.tensor([100, 1], dtype=torch.int32)
    tsm, num_splits = vandrel.get_mla_metadata(lens, 16, 1)
    cache = torch.randn(3, 64, 1, 576).to(torch.bfloat16)
    table = torch.tensor([[2, 0], [1, 0]], dtype=torch.int32)
    q = torch.randn(2, 1, 16, 576).to(torch.bfloat16)
    out, lse = vandrel.mha_fwd_kvcache_mla(q, cache, table, lens, 512, tsm, num_splits)
    assert vandrel.emu.emudev_device_synchronize() == 0
    keys = torch.cat([cache[2], cache[0]])[:100, 0].float()
    ref = torch.softmax(q[0, 0].float() @ keys.T * 576 ** -0.5, -1) @ keys[:, :512]
    print(tuple(out.shape), tuple(lse.shape), (out[0, 0].float() - ref).abs().max().item() < 0.05)
    """
)


@pytest.mark.parametrize("where", ["elsewhere", "repository root"])
def test_installed_package_runs_a_decoding_step(installed, where, tmp_path):
    cwd = ROOT if where == "repository root" else tmp_path
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(installed.parent)
    run = subprocess.run([sys.executable, "-c", STEP], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    path, version, shapes = run.stdout.splitlines()[:3]
    # The installed package, not torch-ext/ nor the sources' vandrel/ folder.
    assert pathlib.Path(path) == installed / "__init__.py"
    assert version == f"{vandrel.__version__} {EMU}"
    assert shapes == "(2, 1, 16, 512) (2, 16, 1) True"


# --- which modules a package build makes -------------------------------------------

def configure_package(tmp_path, nvcc_release, *defines):
    """Configures the package build (nothing is compiled) with an nvcc that
    reports `nvcc_release`."""
    cmake = shutil.which("cmake") or pytest.skip("cmake not found")
    env = {k: v for k, v in os.environ.items() if k not in ("CUDACXX", "CUDA_HOME")}
    nvcc = tmp_path / "nvcc"
    nvcc.write_text(f"#!/bin/sh\necho 'Cuda compilation tools, release {nvcc_release}, V{nvcc_release}.0'\n")
    nvcc.chmod(0o755)
    run = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DVANDREL_PACKAGE=ON",
         f"-DVANDREL_PYTHON={sys.executable}", f"-DVANDREL_NVCC={nvcc}", *defines],
        capture_output=True, text=True, timeout=300, env=env,
    )
    return run


@pytest.mark.parametrize(
    "nvcc_release, defines, ok, says",
    [
        ("13.0", (), True, r"package with the emulated and sm_90a \(nvcc 13.0\) module"),
        ("12.4", (), True, "sm_90a module is not built: nvcc 12.4 .* differ in their major version"),
        ("12.4", ("-DVANDREL_BUILD_REAL=ON",), False, "VANDREL_BUILD_REAL=ON, but nvcc 12.4 .* major version"),
        ("13.0", ("-DVANDREL_BUILD_REAL=OFF",), True, "package with the emulated module"),
        ("13.0", ("-DVANDREL_BUILD_EMULATED=OFF",), True, "package with the sm_90a \\(nvcc 13.0\\) module"),
        ("13.0", ("-DVANDREL_BUILD_REAL=OFF", "-DVANDREL_BUILD_EMULATED=OFF"), False, "neither module would be built"),
    ],
    ids=["matching nvcc", "other major: skipped", "other major: required", "real off", "emulated off", "both off"],
)
def test_package_build_chooses_modules(tmp_path, nvcc_release, defines, ok, says):
    run = configure_package(tmp_path, nvcc_release, *defines)
    output = run.stdout + run.stderr
    assert (run.returncode == 0) == ok, output
    assert re.search(says, " ".join(output.split())), output
