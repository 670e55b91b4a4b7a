"""Shared fixtures and helpers of the pytest suites.

The package is imported from torch-ext/ of this tree, so the suites run with
or without PYTHONPATH set. Markers: `real_build` and `emulated_build` skip a
test whose module file has not been built; `emudev` marks a test that needs
the emulated device's own hooks (launch log, device properties, fatal
reports driven through it) and is skipped when the package runs the real
module on an sm_90 GPU.

The `device` fixture says where the operators' tensors live: CPU tensors for
the emulated build, CUDA tensors for the real module on an sm_90 GPU. The
operator tables take their tensors and their synchronisation from it, so that
the same tables check the real module on a GPU.

VANDREL_TEST_PRETEND_HOPPER=1, read at collection time, makes the suites
select and skip tests as if the real module and an sm_90 GPU were present
(for `pytest --collect-only`, to see what a GPU run would cover; with
VANDREL_TEST_PLAN=<file> the decision for every test is written there); tests
run under it would still use the module actually loaded.
"""

import dataclasses
import glob
import os
import pathlib
import struct
import subprocess
import sys

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE_DIR = ROOT / "torch-ext" / "vandrel"
if str(ROOT / "torch-ext") not in sys.path:
    sys.path.insert(0, str(ROOT / "torch-ext"))

EMULATED_MODULE = PACKAGE_DIR / "_vandrel_emu.abi3.so"

# The operators' schemas. Neither operator writes any of its arguments, so no
# argument carries an alias annotation.
METADATA_SCHEMA = "get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]"
DECODE_SCHEMA = (
    "mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor vcache_, int head_size_v, Tensor seqlens_k, "
    "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
    "Tensor num_splits, Tensor? attn_sink=None, Tensor? cu_seqlens_q=None, int max_seqlen_q=0) -> Tensor[]"
)

# The framework's wording of a failed check that has no message of its own.
IMPROVE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def real_modules():
    """Built sm_90a module files (normally exactly one)."""
    return sorted(
        pathlib.Path(p) for p in glob.glob(str(PACKAGE_DIR / "_vandrel_*.so")) if pathlib.Path(p) != EMULATED_MODULE
    )


PRETEND_HOPPER = os.environ.get("VANDREL_TEST_PRETEND_HOPPER") == "1"


def runs_on_gpu():
    """Whether the operator tests run against the real module on an sm_90
    GPU (or pretend to, see VANDREL_TEST_PRETEND_HOPPER)."""
    if PRETEND_HOPPER:
        return True
    try:
        import vandrel
    except ImportError:
        return False
    return not vandrel.emulated


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "emudev: needs the emulated device's own hooks; skipped against the real module on a GPU"
    )


def pytest_collection_modifyitems(config, items):
    skip_real = None if real_modules() else pytest.mark.skip(reason="sm_90a module not built (scripts/build.sh real)")
    if PRETEND_HOPPER:
        skip_real = None
    skip_emu = (
        None if EMULATED_MODULE.exists() else pytest.mark.skip(reason="emulated module not built (scripts/build.sh emu)")
    )
    skip_hooks = (
        pytest.mark.skip(reason="needs the emulated device's hooks; the real module runs on the GPU")
        if runs_on_gpu() else None
    )
    for item in items:
        if skip_real and "real_build" in item.keywords:
            item.add_marker(skip_real)
        if skip_emu and "emulated_build" in item.keywords:
            item.add_marker(skip_emu)
        if skip_hooks and "emudev" in item.keywords:
            item.add_marker(skip_hooks)
    plan = os.environ.get("VANDREL_TEST_PLAN")
    if PRETEND_HOPPER and plan:
        # What a run would do with each test: one "run <id>" or "skip <id>"
        # line per test.
        with open(plan, "w") as f:
            for item in items:
                f.write(f"{'skip' if will_skip(item) else 'run'} {item.nodeid}\n")


def will_skip(item):
    """Whether a skip or skipif marker of fixed condition skips the test."""
    for mark in item.iter_markers():
        if mark.name == "skip":
            return True
        if mark.name == "skipif" and any(cond is True for cond in mark.args):
            return True
    return False


@dataclasses.dataclass(frozen=True)
class Device:
    """Where the operators' tensors live, and how to wait for their work."""

    torch_device: torch.device
    emulated: bool

    def to(self, t):
        return t.to(self.torch_device)

    def synchronize(self):
        """Waits for all enqueued work; a failed kernel fails the test with
        the device's own account of it."""
        import vandrel

        if self.emulated:
            status = vandrel.emu.emudev_device_synchronize()
            assert status == 0, vandrel.emu.emudev_last_diagnostic().decode()
        else:
            torch.cuda.synchronize()

    def multiprocessor_count(self):
        import vandrel

        if self.emulated:
            return int(vandrel.emu.vandrel_emu_multiprocessor_count())
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count

    @property
    def dispatch_key(self):
        return torch._C.DispatchKey.CPU if self.emulated else torch._C.DispatchKey.CUDA


@pytest.fixture(scope="module")
def one_host_thread():
    """One torch thread for a module's host work: the float64 references'
    small operations lose far more to thread wake-ups than they gain from
    parallelism, badly so on a busy machine. Modules take it with
    ``pytestmark = pytest.mark.usefixtures("one_host_thread")``."""
    saved = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(saved)


@pytest.fixture
def device(vandrel_pkg):
    """The operators' device; on the emulated build it is reset to one
    default device (132 multiprocessors) before and after the test."""
    if vandrel_pkg.emulated:
        vandrel_pkg.emu.emudev_reset()
        yield Device(torch.device("cpu"), True)
        vandrel_pkg.emu.emudev_reset()
    else:
        yield Device(torch.device("cuda"), False)


@pytest.fixture(scope="session")
def vandrel_pkg():
    """The imported package (skips when no module is built)."""
    return pytest.importorskip("vandrel")


@pytest.fixture
def emu(vandrel_pkg):
    """The emulated device's entry points, reset to one default device
    before the test and again after it, whatever the test changed."""
    if not vandrel_pkg.emulated:
        pytest.skip("needs the emulated device")
    vandrel_pkg.emu.emudev_reset()
    yield vandrel_pkg.emu
    vandrel_pkg.emu.emudev_reset()


def run_python(script, timeout=240, **env):
    """Runs `script` in a fresh interpreter that imports the same package as
    this process, with `env` added to the environment."""
    import vandrel

    package_root = str(pathlib.Path(vandrel.__file__).resolve().parents[1])
    env = dict(os.environ, **env)
    env["PYTHONPATH"] = os.pathsep.join([package_root, env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)


def raised_with_trace(call, setup=""):
    """What the RuntimeError raised by `call` (an expression over torch,
    vandrel and the names bound by the `setup` statement) prints in a child
    process that shows the C++ stack."""
    script = f"import torch, vandrel\n{setup}\ntry:\n    {call}\nexcept RuntimeError as e:\n    print(e)\n"
    run = run_python(script, timeout=120, TORCH_SHOW_CPP_STACKTRACES="1", TORCH_DISABLE_ADDR2LINE="1")
    return run.stdout + run.stderr


def device_kernel(op, *args, key=torch._C.DispatchKey.CPU):
    """Calls the device kernel of `op` (the emulated build's by default)
    directly, past the dispatcher's choice of kernel: the only way to hand it
    a tensor that is not on the device (meta tensors would be routed to the
    fake kernel)."""
    return op.default.redispatch(torch._C.DispatchKeySet(key), *args)


# Field layouts of the parameter records: (struct format, names), gaps as pad
# bytes.
DECODE_LAYOUT = [
    ("7i", ["batch_size", "seqlen_q", "d_qk", "d_v", "num_heads_k", "head_ratio", "ngroups"]),
    ("?3x", ["is_causal"]),
    ("2f", ["softmax_scale", "softmax_scale_log2"]),
    ("6Q", ["seqlens_k_ptr", "q_ptr", "k_ptr", "v_ptr", "o_ptr", "softmax_lse_ptr"]),
    ("12q", [f"{t}_{d}_stride" for d in ("batch", "row", "head") for t in "qkvo"]),
    ("Q", ["block_table_ptr"]),
    ("q", ["block_table_batch_stride"]),
    ("2i", ["page_block_size", "num_blocks"]),
    ("Q", ["tile_scheduler_metadata_ptr"]),
    ("2i", ["num_sm_parts", "max_num_blocks_per_seq"]),
    ("3Q", ["num_splits_ptr", "softmax_lse_accum_ptr", "o_accum_ptr"]),
]
METADATA_LAYOUT = [
    ("3Q", ["seqlens_k_ptr", "tile_scheduler_metadata_ptr", "num_splits_ptr"]),
    ("4i", ["batch_size", "block_n", "overhead_blocks", "num_sm_parts"]),
]


def unpack_record(layout, raw):
    fmt = "<" + "".join(f for f, _ in layout)
    names = [n for _, group in layout for n in group]
    assert struct.calcsize(fmt) == len(raw)
    return dict(zip(names, struct.unpack(fmt, raw)))


def pack_record(layout, **fields):
    """The record's bytes; fields not given are zero."""
    names = [n for _, group in layout for n in group]
    unknown = set(fields) - set(names)
    assert not unknown, unknown
    return struct.pack("<" + "".join(f for f, _ in layout), *(fields.get(n, 0) for n in names))
