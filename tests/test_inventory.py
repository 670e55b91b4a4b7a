"""Device images of the real (sm_90a) module, inspected with cuobjdump.

Every translation unit with device code embeds one image; the images come
in link order (operator unit, bf16 unit, fp16 unit, metadata unit). Each
holds sm_90a machine code only, stored uncompressed, with exactly its
kernels and their resource figures. Skipped when the real module has not
been built (scripts/build.sh real).
"""

import pathlib
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import PACKAGE_DIR, real_modules

pytestmark = pytest.mark.real_build

MODULES = real_modules()
MODULE = MODULES[0] if len(MODULES) == 1 else None
if MODULE is None:
    pytest.skip(f"needs exactly one real module in {PACKAGE_DIR}, found {[m.name for m in MODULES]}",
                allow_module_level=True)


def tool(name):
    found = shutil.which(name)
    if found:
        return found
    for candidate in pathlib.Path(sysconfig.get_paths()["purelib"]).glob(f"nvidia/*/bin/{name}"):
        return str(candidate)
    pytest.skip(f"{name} not found")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def demangle(names):
    out = subprocess.run([tool("c++filt")], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


# ---- expected inventory ------------------------------------------------------

CAPACITIES = [160, 128, 96, 64, 32]
TYPES = {"bf16": "cutlass::bfloat16_t", "fp16": "cutlass::half_t"}
RESERVED_SHARED = 1024  # the platform's bytes at the start of every block's window


def traits(t):
    return f"Flash_fwd_kernel_traits_mla<576, 64, 64, 8, {t}, 512>"


def attention(t, causal):
    return (
        f"void flash::flash_fwd_splitkv_mla_kernel<{traits(t)}, {'true' if causal else 'false'}, "
        f"flash::SharedStorageMLA<{traits(t)} > >(Flash_fwd_mla_params)"
    )


def combine(t, k):
    return f"void flash::flash_fwd_splitkv_mla_combine_kernel<{t}, float, long, 512, {k}>(Flash_fwd_mla_params)"


def attention_unit(t):
    """(name, static shared as reported, parameter bytes) of one element type's unit."""
    kernels = [(combine(t, k), RESERVED_SHARED + 4 * k, 248) for k in CAPACITIES]
    kernels += [(attention(t, c), RESERVED_SHARED, 248) for c in (False, True)]
    return kernels


EXPECTED_IMAGES = [
    ("operator unit", []),
    ("bf16 unit", attention_unit(TYPES["bf16"])),
    ("fp16 unit", attention_unit(TYPES["fp16"])),
    ("metadata unit", [("get_mla_metadata_kernel(Mla_metadata_params)", RESERVED_SHARED + 32768, 40)]),
]


# ---- what the module holds -----------------------------------------------------


def images():
    """Per embedded ELF image: arch and [(demangled name, reported static shared)]."""
    text = run(tool("cuobjdump"), "-res-usage", str(MODULE))
    result = []
    for block in text.split("Fatbin ")[1:]:
        kind = block.split(":", 1)[0].strip()
        arch = re.search(r"arch = (\S+)", block)
        funcs = re.findall(r"Function (\S+):\s*\n\s*REG:\d+ STACK:\d+ SHARED:(\d+)", block)
        names = demangle([f for f, _ in funcs]) if funcs else []
        result.append((kind, arch.group(1) if arch else None, [(n, int(s)) for n, (_, s) in zip(names, funcs)]))
    return result


def kernel_info():
    """Demangled kernel name -> (parameter bytes, largest block it is built for)."""
    text = run(tool("cuobjdump"), "-elf", str(MODULE))
    info = {}
    for name, body in re.findall(r"^\.nv\.info\.(\S+)\n(.*?)(?=^\.|\Z)", text, flags=re.M | re.S):
        size = re.search(r"EIATTR_CBANK_PARAM_SIZE\s*\n\s*Format:\s*\S+\s*\n\s*Value:\s*(0x[0-9a-f]+)", body)
        threads = re.search(r"EIATTR_MAX_THREADS\s*\n\s*Format:\s*\S+\s*\n\s*Value:\s*(0x[0-9a-f]+)", body)
        info[name] = (int(size.group(1), 16) if size else None, int(threads.group(1), 16) if threads else None)
    return dict(zip(demangle(list(info)), info.values()))


def elf_section(path, wanted):
    """Contents of section `wanted` of a 64-bit little-endian ELF file."""
    data = path.read_bytes()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strtab_off, strtab_size = sections[shstrndx][4], sections[shstrndx][5]
    strtab = data[strtab_off : strtab_off + strtab_size]
    for name, _, _, _, off, size in sections:
        if strtab[name : strtab.index(b"\0", name)].decode() == wanted:
            return data[off : off + size]
    raise AssertionError(f"{path} has no section {wanted}")


def fatbin_entries(blob):
    """(kind, payload) of every entry of the concatenated fat binaries: a
    16-byte header (magic, version, header size, size of the entries), then
    entries of (kind, version, header size, payload size, ...)."""
    entries, at = [], 0
    while at < len(blob):
        magic, _, header, size = struct.unpack_from("<IHHQ", blob, at)
        assert magic == 0xBA55ED50, f"no fat binary at offset {at}"
        end = at + header + size
        e = at + header
        while e < end:
            kind, _, eheader, payload = struct.unpack_from("<HHIQ", blob, e)
            entries.append((kind, blob[e + eheader : e + eheader + payload]))
            e += eheader + payload
        at = (end + 7) & ~7  # the linker keeps every fat binary 8-byte aligned
    return entries


# ---- tests -------------------------------------------------------------------


def test_one_sm90a_image_per_unit_and_no_ptx():
    listed = run(tool("cuobjdump"), "-lelf", str(MODULE)).split()
    cubins = [x for x in listed if x.endswith(".cubin")]
    assert len(cubins) == len(EXPECTED_IMAGES), listed
    assert all(c.endswith(".sm_90a.cubin") for c in cubins), cubins
    ptx = subprocess.run([tool("cuobjdump"), "-lptx", str(MODULE)], capture_output=True, text=True)
    assert ".ptx" not in ptx.stdout, ptx.stdout
    assert [(kind, arch) for kind, arch, _ in images()] == [("elf code", "sm_90a")] * len(EXPECTED_IMAGES)


def test_images_are_stored_uncompressed():
    # A compressed image hides its ELF header; a stored one starts with it
    # and is an image for the CUDA machine type.
    entries = fatbin_entries(elf_section(MODULE, ".nv_fatbin"))
    assert len(entries) == len(EXPECTED_IMAGES)
    for kind, payload in entries:
        assert kind == 2, "only machine-code entries"
        assert payload[:4] == b"\x7fELF"
        assert struct.unpack_from("<H", payload, 18)[0] == 190  # EM_CUDA


@pytest.mark.parametrize("index", range(len(EXPECTED_IMAGES)), ids=[u for u, _ in EXPECTED_IMAGES])
def test_unit_holds_exactly_its_kernels(index):
    unit, expected = EXPECTED_IMAGES[index]
    _, _, funcs = images()[index]
    assert [name for name, _ in funcs] == [name for name, _, _ in expected], unit
    assert [shared for _, shared in funcs] == [shared for _, shared, _ in expected], unit


def test_parameter_sizes_and_thread_bound():
    info = kernel_info()
    expected = {name: params for _, kernels in EXPECTED_IMAGES for name, _, params in kernels}
    assert set(info) == set(expected)
    for name, params in expected.items():
        assert info[name] == (params, 256), name


# ---- loading the real module without a driver ----------------------------------

SCHEMAS = [
    "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! seqlens_k, "
    "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
    "Tensor! num_splits) -> Tensor[]",
]

# Loads the module under its own name in a fresh process (the package would
# pick the emulated build here), compares the registered schemas with the
# published ones and offers the dispatcher CPU tensors.
PROBE = textwrap.dedent(
    """
    import importlib.util, sys
    import torch
    name, path, schemas = {name!r}, {path!r}, {schemas!r}
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    ops = getattr(torch.ops, name)
    for op, schema in zip((ops.get_mla_metadata, ops.mha_fwd_kvcache_mla), schemas):
        same = op.default._schema == torch._C.parse_schema(name + "::" + schema)
        print("SCHEMA", "same" if same else "differs:" + str(op.default._schema))
    try:
        ops.get_mla_metadata(torch.zeros(2, dtype=torch.int32), 16, 1)
    except NotImplementedError as e:
        print("REFUSED", str(e).splitlines()[0])
    else:
        print("ACCEPTED")
    """
)


@pytest.fixture(scope="module")
def probe():
    name = MODULE.name.split(".", 1)[0]
    script = PROBE.format(name=name, path=str(MODULE), schemas=SCHEMAS)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["(no output)"])[-1]
        pytest.skip(f"the real module does not load here: {last}")
    return name, proc.stdout.splitlines()


def test_real_module_registers_both_schemas(probe):
    _, lines = probe
    assert lines[:2] == ["SCHEMA same", "SCHEMA same"], lines[:2]


def test_real_module_refuses_cpu_tensors(probe):
    _, lines = probe
    assert lines[2].startswith("REFUSED"), lines[2]
    assert "'CPU' backend" in lines[2]
