"""The choice and loading of the extension module, and what the package reads
from it besides its operators.

Importing this module loads one of the built extension modules next to the
package: the sm_90a build (``_vandrel_<tag>``) when a device of compute
capability 9.0 is present, otherwise the emulated build (``_vandrel_emu``).
Loading registers the operators under the module's name (``ops``). The
emulated device's C entry points (``emu``) and the host constants that the
operators are built with (``host``) are read from the loaded file through
ctypes.
"""

import ctypes
import glob
import importlib.util
import os
import sys
import types
from typing import List, Optional, Tuple

import torch

EMULATED_NAME = "_vandrel_emu"
_here = os.path.dirname(os.path.abspath(__file__))


class EmulatedDeviceWarning(UserWarning):
    """The import chose the emulated module although a CUDA GPU is present."""


def _package_dirs() -> List[str]:
    """Directories of the package in search order: normally just this
    file's; in an editable install first the one the built modules were
    installed into, then the sources."""
    spec = importlib.util.find_spec(__package__)
    dirs = []
    for entry in list(spec.submodule_search_locations or []) + [_here]:
        entry = os.path.abspath(entry)
        if entry not in dirs:
            dirs.append(entry)
    return dirs


def built_modules():
    """Module name -> file of every built extension in the package directories."""
    found = {}
    for directory in _package_dirs():
        for path in sorted(glob.glob(os.path.join(directory, "_vandrel_*.so"))):
            found.setdefault(os.path.basename(path).split(".", 1)[0], path)
    return found


def cuda_devices() -> List[Tuple[str, Tuple[int, int]]]:
    """(name, compute capability) of every CUDA device; empty without a
    driver or a GPU."""
    if not torch.cuda.is_available():
        return []
    return [
        (torch.cuda.get_device_name(i), tuple(torch.cuda.get_device_capability(i)))
        for i in range(torch.cuda.device_count())
    ]


def _describe(devices):
    return ", ".join(f"{name} ({major}.{minor})" for name, (major, minor) in devices)


def choose(found, devices) -> Tuple[str, Optional[str]]:
    """The module to load from `found` (name -> file) on a machine with
    `devices` (see cuda_devices), and the warning to give, if any."""
    real = sorted(name for name in found if name != EMULATED_NAME)
    hopper = [d for d in devices if d[1] == (9, 0)]
    if real and hopper:
        return real[0], None
    if EMULATED_NAME not in found:
        if real:
            raise ImportError(
                f"vandrel: the sm_90a module {real[0]} needs a CUDA device of compute capability 9.0 "
                f"(found: {_describe(devices) or 'none'}), and the emulated module is not installed in {_here}"
            )
        raise ImportError(
            f"vandrel: no usable extension module in {_here} (found: {sorted(found) or 'none'}); "
            "build one with scripts/build.sh, or install the package (pip install --no-build-isolation .)"
        )
    using = (
        f"using the emulated module {EMULATED_NAME} instead: its kernels run on the host and its "
        "operators take CPU tensors"
    )
    if hopper:
        return EMULATED_NAME, (
            f"vandrel: a CUDA device of compute capability 9.0 is present ({_describe(hopper)}), but this "
            "installation has no sm_90a module (the build found no nvcc of torch's CUDA major version, or "
            "was told not to build it); " + using
        )
    if devices:
        return EMULATED_NAME, (
            f"vandrel: no CUDA device of compute capability 9.0 (found: {_describe(devices)}); the sm_90a "
            "kernels run on no other GPU, so " + using
        )
    return EMULATED_NAME, None


def _built_against():
    """The torch version an installed package was built against (None in
    the source tree)."""
    try:
        from ._build_info import torch_version
    except ImportError:
        return None
    return torch_version


def _load(name, path):
    # Imported under its own top-level name: that is the name its entry
    # point and its operator namespace carry.
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, path)
    try:
        # An extension module is loaded (dlopen) here already.
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    except BaseException as e:
        sys.modules.pop(name, None)
        built = _built_against()
        if isinstance(e, ImportError) and built and built != torch.__version__:
            raise ImportError(
                f"{e}\nvandrel: the modules were built against torch {built}, this is torch {torch.__version__}; "
                "rebuild the package against the installed torch (pip install --no-build-isolation ...)"
            ) from e
        raise
    return module


def _emudev(lib):
    """The emulated device's C entry points, and the module's window on its
    launches."""
    c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
    prototypes = {
        "vandrel_emu_multiprocessor_count": (c_int, []),
        "vandrel_emu_launch_count": (ctypes.c_longlong, []),
        "vandrel_emu_recent_launch": (
            c_int,
            [c_int, ctypes.POINTER(ctypes.c_ulonglong), ctypes.POINTER(ctypes.c_ubyte), c_int],
        ),
        "emudev_device_synchronize": (c_int, []),
        "emudev_get_last_error": (c_int, []),
        "emudev_error_string": (c_char_p, [c_int]),
        "emudev_last_diagnostic": (c_char_p, []),
        "emudev_reset": (None, []),
        "emudev_set_device_count": (None, [c_int]),
        "emudev_set_device": (c_int, [c_int]),
        "emudev_get_device": (c_int, []),
        "emudev_set_device_properties": (None, [c_int, c_int, c_int, c_int]),
    }
    for fn_name, (restype, argtypes) in prototypes.items():
        fn = getattr(lib, fn_name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


# What the operators are built for, as the module reports it.
_HOST_CONSTANTS = (
    "head_size_k",
    "head_size_v",
    "page_block_size",
    "max_page_block_size",
    "row_tile",
    "slot_group",
    "max_partitions",
    "tile_scheduler_metadata_size",
    "max_batch_size",
)


def _host_constants(lib):
    read = lib.vandrel_host_constant
    read.restype = ctypes.c_int
    read.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_longlong)]
    values = {}
    for name in _HOST_CONSTANTS:
        value = ctypes.c_longlong()
        if not read(name.encode(), ctypes.byref(value)):
            raise ImportError(f"vandrel: the module does not know the host constant {name}")
        values[name] = value.value
    return types.SimpleNamespace(**values)


found = built_modules()
module_name, why_emulated = choose(found, cuda_devices())
emulated = module_name == EMULATED_NAME
module = _load(module_name, found[module_name])
ops = getattr(torch.ops, module_name)
_lib = ctypes.CDLL(module.__file__)
emu = _emudev(_lib) if emulated else None
host = _host_constants(_lib)
