"""What the sm_90a module file holds, read with the CUDA binary tools and
binutils: device images, kernel resource figures, exported host symbols and
shared-library dependencies. Needs the real build, not a GPU."""

import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import PACKAGE_DIR, ROOT, real_modules

pytestmark = pytest.mark.real_build

# Device translation units: the operators, bf16, fp16, metadata.
DEVICE_UNITS = 4

# Kernel (mangled name) -> parameter bytes, static shared memory as the
# tools report it (the kernel's own arrays plus the 1024 bytes the platform
# reserves per block), and the block-size bound it is compiled for.
KERNELS = [
    pytest.param("_Z23get_mla_metadata_kernel19Mla_metadata_params", 40, 32768 + 1024, 256, id="get_mla_metadata_kernel"),
]

EXPORTED = [
    "get_mla_metadata(at::Tensor&, long, long)",
    "mha_fwd_kvcache_mla(at::Tensor&, at::Tensor const&, at::Tensor const&, long, at::Tensor const&, "
    "at::Tensor const&, double, bool, at::Tensor const&, at::Tensor const&)",
    "get_mla_metadata_func(Mla_metadata_params&, ",
    "void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Flash_fwd_mla_params&, ",
    "void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Flash_fwd_mla_params&, ",
    "void run_flash_splitkv_fwd_mla<Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>",
    "void run_flash_splitkv_fwd_mla<Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>",
]


def _tool(name):
    found = shutil.which(name)
    if found:
        return found
    for candidate in pathlib.Path(sysconfig.get_paths()["purelib"]).glob(f"nvidia/*/bin/{name}"):
        return str(candidate)
    pytest.skip(f"{name} not found")


def _run(*cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def module():
    found = real_modules()
    assert len(found) == 1, f"expected one sm_90a module in {PACKAGE_DIR}, found {[p.name for p in found]}"
    return found[0]


@pytest.fixture(scope="module")
def cuobjdump(module):
    tool = _tool("cuobjdump")

    def run(*flags):
        rc, out = _run(tool, *flags, str(module))
        return out

    return run


@pytest.fixture(scope="module")
def kernel_info(cuobjdump):
    """Mangled kernel name -> {attribute: value text} of its .nv.info section."""
    info = {}
    current = None
    attribute = None
    for line in cuobjdump("-elf").splitlines():
        m = re.match(r"^\.nv\.info\.(\S+)$", line)
        if m:
            current = info.setdefault(m.group(1), {})
            continue
        if current is None:
            continue
        if not line.startswith("\t") and line.strip():
            current = None
            continue
        m = re.match(r"^\tAttribute:\s+(\S+)", line)
        if m:
            attribute = m.group(1)
            continue
        m = re.match(r"^\tValue:\s+(.*)$", line)
        if m and attribute:
            current[attribute] = m.group(1).strip()
    return info


@pytest.fixture(scope="module")
def resource_usage(cuobjdump):
    """Mangled kernel name -> {REG: ..., SHARED: ..., ...} as reported."""
    usage = {}
    lines = cuobjdump("-res-usage").splitlines()
    for name_line, figures in zip(lines, lines[1:]):
        m = re.match(r"^\s*Function (\S+):$", name_line)
        if m:
            usage[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+(?:\[\d+\])?):(\d+)", figures)}
    return usage


def test_module_name_is_tagged(module):
    name = module.name.split(".", 1)[0]
    assert re.fullmatch(r"_vandrel_[a-z0-9]+", name) and name != "_vandrel_emu"
    assert module.name == name + ".abi3.so"


def test_only_sm90a_machine_code(cuobjdump):
    images = re.findall(r"^ELF file\s+\d+: (\S+)$", cuobjdump("-lelf"), re.M)
    assert len(images) == DEVICE_UNITS, images
    assert all(image.endswith(".sm_90a.cubin") for image in images), images
    assert not re.findall(r"^PTX file", cuobjdump("-lptx"), re.M)


def test_images_are_stored_uncompressed(module, cuobjdump):
    # A compressed image does not start with the ELF magic inside the
    # fat-binary section; an uncompressed one does, once per image.
    objcopy = _tool("objcopy")
    section = module.parent / f".{module.name}.nv_fatbin"
    try:
        rc, out = _run(objcopy, "-O", "binary", "--only-section=.nv_fatbin", str(module), str(section))
        assert rc == 0, out
        data = section.read_bytes()
    finally:
        section.unlink(missing_ok=True)
    assert data.count(b"\x7fELF\x02\x01\x01") == DEVICE_UNITS


@pytest.mark.parametrize("kernel, param_bytes, static_shared, max_threads", KERNELS)
def test_kernel_figures(kernel, param_bytes, static_shared, max_threads, kernel_info, resource_usage):
    assert kernel in kernel_info, sorted(kernel_info)
    info = kernel_info[kernel]
    assert int(info["EIATTR_CBANK_PARAM_SIZE"], 16) == param_bytes
    sizes = [int(s, 16) for s in re.findall(r"Size\s*:\s*(0x[0-9a-f]+)", info["EIATTR_KPARAM_INFO"])]
    assert sizes == [param_bytes], "one parameter: the record, by value"
    assert [int(v, 16) for v in info["EIATTR_MAX_THREADS"].split()] == [max_threads, 1, 1]
    assert resource_usage[kernel]["SHARED"] == static_shared


@pytest.mark.parametrize("symbol", EXPORTED, ids=lambda s: re.match(r"(?:void )?(\w+)", s).group(1))
def test_host_functions_exported(module, symbol):
    rc, out = _run(_tool("nm"), "-D", "--defined-only", "-C", str(module))
    assert rc == 0, out
    # nm -D lists the dynamic symbol table only: what is there is visible.
    matches = [line for line in out.splitlines() if line.split(" ", 2)[-1].startswith(symbol)]
    assert matches and all(line.split()[1] in ("T", "W") for line in matches), matches


def test_module_entry_exported(module):
    rc, out = _run(_tool("nm"), "-D", "--defined-only", str(module))
    entry = "PyInit_" + module.name.split(".", 1)[0]
    assert re.search(rf"^\S+ T {entry}$", out, re.M), entry


def test_shared_library_dependencies(module):
    rc, out = _run(_tool("readelf"), "-d", str(module))
    assert rc == 0, out
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    # The driver library would make the module unloadable without a GPU;
    # the runtime is the shared one torch itself loads.
    assert not [lib for lib in needed if lib.startswith("libcuda.so")], needed
    assert "libcudart.so.13" in needed, needed


def test_imports_without_a_driver(module):
    """Loading registers the images and both operators; no call reaches the
    driver, so this works on a machine without a GPU."""
    name = module.name.split(".", 1)[0]
    script = (
        "import importlib.util, sys, torch\n"
        f"spec = importlib.util.spec_from_file_location({name!r}, {str(module)!r})\n"
        "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
        "assert not [k for k in vars(m) if not k.startswith('__')], vars(m)\n"
        f"ns = getattr(torch.ops, {name!r})\n"
        "for op in ('get_mla_metadata', 'mha_fwd_kvcache_mla'):\n"
        f"    assert torch._C._dispatch_has_kernel_for_dispatch_key({name!r} + '::' + op, 'CUDA'), op\n"
        "print('ok')\n"
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=ROOT)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
