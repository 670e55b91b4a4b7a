"""Shared fixtures of the pytest suites.

The package is imported from torch-ext/ of this tree, so the suites run with
or without PYTHONPATH set. Markers: `real_build` and `emulated_build` skip a
test whose module file has not been built.
"""

import glob
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE_DIR = ROOT / "torch-ext" / "vandrel"
if str(ROOT / "torch-ext") not in sys.path:
    sys.path.insert(0, str(ROOT / "torch-ext"))

EMULATED_MODULE = PACKAGE_DIR / "_vandrel_emu.abi3.so"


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
