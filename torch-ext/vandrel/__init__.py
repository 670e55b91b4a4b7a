"""vandrel: decoding-phase multi-head latent attention for Hopper GPUs.

Importing the package loads one of the built extension modules next to this
file: the sm_90a build (``_vandrel_<tag>``) when a device of compute
capability 9.0 is present, otherwise the emulated build (``_vandrel_emu``),
whose kernels run on the host and whose "device" tensors are CPU tensors.
Loading the module registers the operators under its name; the module
object itself is empty, and the operators are reached as ``vandrel.ops``.
"""

import ctypes
import glob
import importlib.util
import math
import os
import sys

import torch

__all__ = ["ops", "get_mla_metadata", "mha_fwd_kvcache_mla", "emulated", "module_name", "emu"]

_EMULATED_NAME = "_vandrel_emu"
_HEAD_SIZE_K = 576
_here = os.path.dirname(os.path.abspath(__file__))


def _built_modules():
    """Module name -> file of every built extension in the package directory."""
    found = {}
    for path in sorted(glob.glob(os.path.join(_here, "_vandrel_*.so"))):
        found.setdefault(os.path.basename(path).split(".", 1)[0], path)
    return found


def _has_hopper():
    if not torch.cuda.is_available():
        return False
    return any(torch.cuda.get_device_capability(i) == (9, 0) for i in range(torch.cuda.device_count()))


def _choose(found):
    real = sorted(name for name in found if name != _EMULATED_NAME)
    if real and _has_hopper():
        return real[0]
    if _EMULATED_NAME in found:
        return _EMULATED_NAME
    raise ImportError(
        f"vandrel: no usable extension module in {_here} (found: {sorted(found) or 'none'}); "
        "build one with scripts/build.sh"
    )


def _load(name, path):
    # Imported under its own top-level name: that is the name its entry
    # point and its operator namespace carry.
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


_found = _built_modules()
module_name = _choose(_found)
emulated = module_name == _EMULATED_NAME
_module = _load(module_name, _found[module_name])
ops = getattr(torch.ops, module_name)


def _emudev(path):
    """The emulated device's C entry points, and the module's window on its
    launches, from the loaded module file."""
    lib = ctypes.CDLL(path)
    c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
    prototypes = {
        "vandrel_emu_multiprocessor_count": (c_int, []),
        "vandrel_emu_launch_count": (ctypes.c_longlong, []),
        "vandrel_emu_recent_launch": (
            c_int, [c_int, ctypes.POINTER(ctypes.c_ulonglong), ctypes.POINTER(ctypes.c_ubyte), c_int],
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


emu = _emudev(_module.__file__) if emulated else None


def get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k):
    """Schedule of one batch: (tile_scheduler_metadata, num_splits)."""
    tile_scheduler_metadata, num_splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return tile_scheduler_metadata, num_splits


def mha_fwd_kvcache_mla(
    q,
    k_cache,
    block_table,
    cache_seqlens,
    head_dim_v,
    tile_scheduler_metadata,
    num_splits,
    softmax_scale=None,
    causal=False,
    kv_scale=None,
):
    """Attention of q against the paged latent cache: (out, softmax_lse).

    The values are the first head_dim_v channels of the cache rows, so the
    cache is passed for both keys and values.

    A cache of dtype torch.float8_e4m3fn needs kv_scale, its one float32
    scale (real value = stored value * kv_scale): a one-element float32
    tensor on q's device, read on the device (a captured graph replays with
    the tensor's current value), or a Python float. q stays bfloat16 or
    float16 and the results are as for a 16-bit cache. kv_scale is refused
    with a 16-bit cache.
    """
    if softmax_scale is None:
        softmax_scale = 1.0 / math.sqrt(_HEAD_SIZE_K)
    if k_cache.dtype == torch.float8_e4m3fn:
        if kv_scale is None:
            raise ValueError("an e4m3 k_cache needs kv_scale (real value = stored value * kv_scale)")
        if not isinstance(kv_scale, torch.Tensor):
            kv_scale = torch.tensor([float(kv_scale)], dtype=torch.float32, device=q.device)
        out, softmax_lse = ops.mha_fwd_kvcache_mla_fp8(
            q,
            k_cache,
            head_dim_v,
            cache_seqlens,
            block_table,
            softmax_scale,
            causal,
            tile_scheduler_metadata,
            num_splits,
            kv_scale,
        )
        return out, softmax_lse
    if kv_scale is not None:
        raise ValueError(f"kv_scale applies to a torch.float8_e4m3fn k_cache only, not to {k_cache.dtype}")
    out, softmax_lse = ops.mha_fwd_kvcache_mla(
        q,
        k_cache,
        k_cache[..., :head_dim_v],
        head_dim_v,
        cache_seqlens,
        block_table,
        softmax_scale,
        causal,
        tile_scheduler_metadata,
        num_splits,
    )
    return out, softmax_lse


try:
    from . import _meta  # noqa: F401  (fake kernels for tracing)
except ImportError as e:
    if e.name != f"{__name__}._meta":
        raise
