"""Reads the device code of the real build: the machine code (SASS) that
cuobjdump prints for a module, an object or a cubin, split into kernels,
instructions, basic blocks and loops, and the PTX that the build keeps
beside the image (VANDREL_KEEP_PTX). `attention` finds the two block loops
of an attention kernel; `stats` prints per-loop figures.
"""

from .sass import Function, Instruction, Loop, parse_sass  # noqa: F401
from .ptx import PtxEntry, parse_ptx  # noqa: F401
