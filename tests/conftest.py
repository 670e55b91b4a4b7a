"""Shared fixtures and helpers of the pytest suites.

The package is imported from torch-ext/ of this tree, so the suites run with
or without PYTHONPATH set. Markers: `real_build` and `emulated_build` skip a
test whose module file has not been built.
"""

import glob
import os
import pathlib
import subprocess
import sys

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE_DIR = ROOT / "torch-ext" / "vandrel"
if str(ROOT / "torch-ext") not in sys.path:
    sys.path.insert(0, str(ROOT / "torch-ext"))

EMULATED_MODULE = PACKAGE_DIR / "_vandrel_emu.abi3.so"

# The framework's wording of a failed check that has no message of its own.
IMPROVE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def real_modules():
    """Built sm_90a module files (normally exactly one)."""
    return sorted(
        pathlib.Path(p) for p in glob.glob(str(PACKAGE_DIR / "_vandrel_*.so")) if pathlib.Path(p) != EMULATED_MODULE
    )


def pytest_collection_modifyitems(config, items):
    skip_real = None if real_modules() else pytest.mark.skip(reason="sm_90a module not built (scripts/build.sh real)")
    skip_emu = (
        None if EMULATED_MODULE.exists() else pytest.mark.skip(reason="emulated module not built (scripts/build.sh emu)")
    )
    for item in items:
        if skip_real and "real_build" in item.keywords:
            item.add_marker(skip_real)
        if skip_emu and "emulated_build" in item.keywords:
            item.add_marker(skip_emu)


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


def device_kernel(op, *args):
    """Calls the emulated-device kernel of `op` directly, past the
    dispatcher's choice of kernel: the only way to hand it a tensor that is
    not on the device (meta tensors would be routed to the fake kernel)."""
    return op.default.redispatch(torch._C.DispatchKeySet(torch._C.DispatchKey.CPU), *args)
