"""Runs the CUDA binary tools on a module file, cached per file state."""

import functools
import os
import pathlib
import shutil
import subprocess
import sysconfig

from .sass import parse_sass


class ToolMissing(RuntimeError):
    pass


def find_tool(name):
    """The tool from PATH, else from the venv's NVIDIA wheels."""
    found = shutil.which(name)
    if found:
        return found
    for candidate in sorted(pathlib.Path(sysconfig.get_paths()["purelib"]).glob(f"nvidia/*/bin/{name}")):
        return str(candidate)
    raise ToolMissing(f"{name} not found on PATH nor in the venv's nvidia packages")


def demangle(names):
    names = list(names)
    if not names:
        return []
    out = subprocess.run([find_tool("c++filt")], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def _state(path):
    st = os.stat(path)
    return (str(pathlib.Path(path).resolve()), st.st_mtime_ns, st.st_size)


@functools.lru_cache(maxsize=8)
def _sass_text(state):
    path = state[0]
    proc = subprocess.run([find_tool("cuobjdump"), "-sass", path], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"cuobjdump -sass {path} failed: {proc.stderr.strip()}")
    return proc.stdout


@functools.lru_cache(maxsize=8)
def _functions(state):
    funcs = parse_sass(_sass_text(state))
    for f, name in zip(funcs, demangle(f.mangled for f in funcs)):
        f.name = name
    return funcs


def sass_functions(path):
    """Every kernel of the file (module, object or cubin) as a Function, in
    the order cuobjdump lists them; demangled names in `.name`. Cached per
    file path, modification time and size."""
    return _functions(_state(path))
