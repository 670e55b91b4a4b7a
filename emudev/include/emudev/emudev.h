// Everything a kernel source or a host launcher of the emulated build uses.
// Include it after CuTe/CUTLASS/CUDA headers: it ends with the CUDA
// built-ins, which redefine keywords those headers define.
#pragma once

#include "emudev/c_api.h"
#include "emudev/runtime.h"
#include "emudev/shared_memory.h"
#include "emudev/sync.h"
#if __has_include("emudev/async_copy.h")
#include "emudev/async_copy.h"
#endif
#if __has_include("emudev/wgmma.h")
#include "emudev/wgmma.h"
#endif
#if __has_include("emudev/stmatrix.h")
#include "emudev/stmatrix.h"
#endif
#if __has_include("emudev/fastmath.h")
#include "emudev/fastmath.h"
#endif
#if __has_include("emudev/convert.h")
#include "emudev/convert.h"
#endif
#include "emudev/cuda_builtins.h"
