"""What the sm_90a module file holds, read with the CUDA binary tools and
binutils; needs the real build (scripts/build.sh real), not a GPU.

- Device images: one per translation unit with device code, in link order
  (operator unit, bf16 unit, fp16 unit, metadata unit, e4m3-cache unit,
  sparse unit, block-scaled unit, the two packed-query units, sparse plan
  unit, cache writer unit, sink unit), sm_90a machine code
  only, stored uncompressed.
- Kernels: exactly the instantiations of each unit, in registration order,
  with their parameter, thread-bound and shared-memory figures; the combine
  kernels' numerics as compiled.
- Device variables each unit registers.
- Host side: the module's name, exported functions, library dependencies,
  and loading it on a machine without a driver.
"""

import pathlib
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import textwrap
from collections import Counter

import pytest

from conftest import DECODE_SCHEMA, METADATA_SCHEMA, PACKAGE_DIR, ROOT, real_modules

pytestmark = pytest.mark.real_build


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


@pytest.fixture(scope="module")
def module():
    found = real_modules()
    assert len(found) == 1, f"expected one sm_90a module in {PACKAGE_DIR}, found {[p.name for p in found]}"
    return found[0]


# ---- expected inventory ------------------------------------------------------

CAPACITIES = [160, 128, 96, 64, 32]  # registration order of the combine kernels
TYPES = {"bf16": "cutlass::bfloat16_t", "fp16": "cutlass::half_t"}
RESERVED_SHARED = 1024  # the platform's bytes at the start of every block's window
THREAD_BOUND = 256  # every kernel is compiled for blocks of up to 256 threads


def traits(t):
    return f"Flash_fwd_kernel_traits_mla<576, 64, 64, 8, {t}, 512>"


def attention(t, causal, source=""):
    """source "pages_": the kernel of pages of other sizes than 64 tokens."""
    return (
        f"void flash::flash_fwd_splitkv_mla_{source}kernel<{traits(t)}, {'true' if causal else 'false'}, "
        f"flash::SharedStorageMLA<{traits(t)} > >(Flash_fwd_mla_params)"
    )


def combine(t, k):
    return f"void flash::flash_fwd_splitkv_mla_combine_kernel<{t}, float, long, 512, {k}>(Flash_fwd_mla_params)"


def attention_unit(t):
    """(name, static shared as reported, parameter bytes) of one element type's unit."""
    kernels = [(combine(t, k), RESERVED_SHARED + 4 * k, 248) for k in CAPACITIES]
    kernels += [(attention(t, c, s), RESERVED_SHARED, 248) for s in ("pages_", "") for c in (False, True)]
    return kernels


def traits_fp8(t):
    return f"Flash_fwd_kernel_traits_mla_fp8<{t}>"


def attention_fp8(t, causal, source=""):
    return (
        f"void flash::flash_fwd_splitkv_mla_{source}fp8_kernel<{traits_fp8(t)}, {'true' if causal else 'false'}, "
        f"flash::SharedStorageMLA<{traits_fp8(t)} > >(Flash_fwd_mla_fp8_params)"
    )


def fp8_unit():
    """The e4m3-cache unit: per query type (fp16 first, as registered) the
    combine kernels it launches, instantiated again here, then its own
    attention kernels, whose record carries the scale pointer (256 bytes)."""
    kernels = []
    for t in (TYPES["fp16"], TYPES["bf16"]):
        kernels += [(combine(t, k), RESERVED_SHARED + 4 * k, 248) for k in CAPACITIES]
        kernels += [(attention_fp8(t, c, s), RESERVED_SHARED, 256) for s in ("pages_", "") for c in (False, True)]
    return kernels


FP8_KERNELS = [attention_fp8(t, c, s) for t in TYPES.values() for s in ("pages_", "") for c in (False, True)]


def attention_sparse(t):
    return (f"void flash::flash_fwd_splitkv_mla_sparse_kernel<{traits(t)}, flash::SharedStorageMLA<{traits(t)} > >"
            "(Flash_fwd_mla_sparse_params)")


def attention_sparse_fp8(t):
    return (f"void flash::flash_fwd_splitkv_mla_sparse_fp8_kernel<{traits_fp8(t)}, "
            f"flash::SharedStorageMLA<{traits_fp8(t)} > >(Flash_fwd_mla_sparse_params)")


def sparse_unit():
    """The sparse unit: its e4m3-cache kernels (fp16 query first, as
    registered), then per query type (fp16 first) the combine kernels it
    launches, instantiated again here, and its 16-bit kernel. Their record
    is the common one with the gather plan, the scale pointer and topk (280
    bytes)."""
    kernels = [(attention_sparse_fp8(t), RESERVED_SHARED, 280) for t in (TYPES["fp16"], TYPES["bf16"])]
    for t in (TYPES["fp16"], TYPES["bf16"]):
        kernels += [(combine(t, k), RESERVED_SHARED + 4 * k, 248) for k in CAPACITIES]
        kernels += [(attention_sparse(t), RESERVED_SHARED, 280)]
    return kernels


SPARSE_FP8_KERNELS = [attention_sparse_fp8(t) for t in TYPES.values()]


def attention_block_scaled(t, causal, source=""):
    return (
        f"void flash::flash_fwd_splitkv_mla_{source}block_scaled_kernel<{traits_fp8(t)}, {'true' if causal else 'false'}, "
        f"flash::SharedStorageMLA<{traits_fp8(t)} > >(Flash_fwd_mla_params)"
    )


def attention_sparse_block_scaled(t):
    return (f"void flash::flash_fwd_splitkv_mla_sparse_block_scaled_kernel<{traits_fp8(t)}, "
            f"flash::SharedStorageMLA<{traits_fp8(t)} > >(Flash_fwd_mla_sparse_params)")


def block_scaled_unit():
    """The block-scaled cache unit: its sparse kernels (fp16 query first, as
    registered, on the sparse record), then per query type (fp16 first) the
    combine kernels it launches, instantiated again here, and its paged
    kernels, whose record is the common one (the scales are in the rows)."""
    kernels = [(attention_sparse_block_scaled(t), RESERVED_SHARED, 280) for t in (TYPES["fp16"], TYPES["bf16"])]
    for t in (TYPES["fp16"], TYPES["bf16"]):
        kernels += [(combine(t, k), RESERVED_SHARED + 4 * k, 248) for k in CAPACITIES]
        kernels += [(attention_block_scaled(t, c, s), RESERVED_SHARED, 248) for s in ("pages_", "")
                    for c in (False, True)]
    return kernels


BLOCK_SCALED_KERNELS = [attention_block_scaled(t, c, s) for t in TYPES.values() for s in ("pages_", "")
                        for c in (False, True)] + [
    attention_sparse_block_scaled(t) for t in TYPES.values()]

# A packed query (a query length per sequence): the kernels of the record
# of the packed query around their fixed-length record (16 more bytes: the
# prefix sums' pointer, total_q, max_seqlen_q), and their combine kernels.
def combine_varlen(t, k):
    return (f"void flash::flash_fwd_splitkv_mla_combine_varlen_kernel<{t}, float, long, 512, {k}>"
            "(Packed_query_params<Flash_fwd_mla_params>)")


def varlen(kind, traits_of, t, causal, record):
    return (f"void flash::flash_fwd_splitkv_mla_{kind}kernel<{traits_of(t)}, {'true' if causal else 'false'}, "
            f"flash::SharedStorageMLA<{traits_of(t)} > >(Packed_query_params<{record}>)")


def varlen_unit():
    """The packed query over the 16-bit caches: per element type (fp16
    first, as registered) its combine kernels and its attention kernels,
    those of pages of other sizes than 64 tokens first."""
    kernels = []
    for t in (TYPES["fp16"], TYPES["bf16"]):
        kernels += [(combine_varlen(t, k), RESERVED_SHARED + 4 * k, 264) for k in CAPACITIES]
        kernels += [(varlen(f"{s}varlen_", traits, t, c, "Flash_fwd_mla_params"), RESERVED_SHARED, 264)
                    for s in ("pages_", "") for c in (False, True)]
    return kernels


def varlen_8bit_unit():
    """The packed query over the e4m3 and the block-scaled caches: the
    block-scaled kernels (fp16 query first, as registered), then per query
    type (fp16 first) the combine kernels and the e4m3 kernels (their
    record carries the scale pointer: 272 bytes); per query type, those of
    pages of other sizes than 64 tokens first."""
    kernels = [(varlen(f"{s}block_scaled_varlen_", traits_fp8, t, c, "Flash_fwd_mla_params"), RESERVED_SHARED, 264)
               for t in (TYPES["fp16"], TYPES["bf16"]) for s in ("pages_", "") for c in (False, True)]
    for t in (TYPES["fp16"], TYPES["bf16"]):
        kernels += [(combine_varlen(t, k), RESERVED_SHARED + 4 * k, 264) for k in CAPACITIES]
        kernels += [(varlen(f"{s}fp8_varlen_", traits_fp8, t, c, "Flash_fwd_mla_fp8_params"), RESERVED_SHARED, 272)
                    for s in ("pages_", "") for c in (False, True)]
    return kernels


def cache_writer(t, rows):
    return f"void append_kv_cache_kernel<{t}, {rows}>(Append_kv_cache_params)"


def cache_writer_unit():
    """The cache writer: per input type (fp16 first, as registered) its
    block-scaled, e4m3 and 16-bit kernels, whose 144-byte record is the
    same; shared memory holds a flag per warp, and in the block-scaled
    kernel also a largest magnitude per warp."""
    kernels = []
    for t in (TYPES["fp16"], TYPES["bf16"]):
        kernels += [(cache_writer(t, "Cache_rows_e4m3_block_scaled"), RESERVED_SHARED + 64, 144),
                    (cache_writer(t, "Cache_rows_e4m3"), RESERVED_SHARED + 32, 144),
                    (cache_writer(t, "Cache_rows_16bit"), RESERVED_SHARED + 32, 144)]
    return kernels


PLAN_KERNELS = [
    ("sparse_packed_item_seqlens_kernel(Sparse_packed_item_seqlens_params)", RESERVED_SHARED + 4, 40),
    ("sparse_item_seqlens_kernel(Sparse_item_seqlens_params)", 0, 32),
    ("sparse_gather_plan_pages_kernel(Sparse_gather_plan_params)", RESERVED_SHARED + 32, 120),
    ("sparse_packed_gather_plan_kernel(Sparse_packed_plan_params)", RESERVED_SHARED + 36, 136),
    ("sparse_gather_plan_kernel(Sparse_gather_plan_params)", RESERVED_SHARED + 32, 120),
]

CUTE_VARIABLES = {"cute::product", "cute::_"}
# The word through which the attention kernel hands a failure to the
# combine kernel (vandrel/arch.h), one per unit that includes it.
HAND_OVER = {"flash::arch::handed_over_failure"}

# unit, kernels, the device variables the unit's own headers define
EXPECTED_IMAGES = [
    ("operator unit", [], {"thrust::system::detail::sequential::seq"}),
    ("bf16 unit", attention_unit(TYPES["bf16"]), CUTE_VARIABLES | HAND_OVER),
    ("fp16 unit", attention_unit(TYPES["fp16"]), CUTE_VARIABLES | HAND_OVER),
    ("metadata unit", [("get_mla_metadata_sparse_kernel(Mla_metadata_sparse_params)", RESERVED_SHARED + 32768, 48),
                       ("get_mla_metadata_kernel(Mla_metadata_params)", RESERVED_SHARED + 32768, 40)],
     CUTE_VARIABLES | HAND_OVER),
    ("e4m3 cache unit", fp8_unit(), CUTE_VARIABLES | HAND_OVER),
    ("sparse unit", sparse_unit(), CUTE_VARIABLES | HAND_OVER),
    ("block-scaled cache unit", block_scaled_unit(), CUTE_VARIABLES | HAND_OVER),
    ("packed query unit", varlen_unit(), CUTE_VARIABLES | HAND_OVER),
    ("packed query 8-bit unit", varlen_8bit_unit(), CUTE_VARIABLES | HAND_OVER),
    # The packed kernels (a query length per sequence) first, as registered;
    # their one shared word for the packing check beside the plan's per-warp
    # sums.
    ("sparse plan unit", PLAN_KERNELS, CUTE_VARIABLES | HAND_OVER),
    ("cache writer unit", cache_writer_unit(), CUTE_VARIABLES | HAND_OVER),
    # The sink pass over the final rows (fp16 first, as registered): its
    # 64-byte record, no shared memory.
    ("sink unit", [(f"void flash::apply_attention_sink_kernel<{t}>(Attention_sink_params)", 0, 64)
                   for t in (TYPES["fp16"], TYPES["bf16"])], CUTE_VARIABLES | HAND_OVER),
]
UNITS = [unit for unit, _, _ in EXPECTED_IMAGES]
ALL_KERNELS = {name: params for _, kernels, _ in EXPECTED_IMAGES for name, _, params in kernels}


# ---- what the module holds -----------------------------------------------------


@pytest.fixture(scope="module")
def cuobjdump(module):
    exe = tool("cuobjdump")

    def call(*flags):
        return subprocess.run([exe, *flags, str(module)], capture_output=True, text=True).stdout

    return call


@pytest.fixture(scope="module")
def images(cuobjdump):
    """Per embedded ELF image: (kind, arch, [(demangled kernel, reported static shared)])."""
    result = []
    for block in cuobjdump("-res-usage").split("Fatbin ")[1:]:
        kind = block.split(":", 1)[0].strip()
        arch = re.search(r"arch = (\S+)", block)
        funcs = re.findall(r"Function (\S+):\s*\n\s*REG:\d+ STACK:\d+ SHARED:(\d+)", block)
        names = demangle([f for f, _ in funcs]) if funcs else []
        result.append((kind, arch.group(1) if arch else None, [(n, int(s)) for n, (_, s) in zip(names, funcs)]))
    return result


@pytest.fixture(scope="module")
def elf_text(cuobjdump):
    return cuobjdump("-elf")


@pytest.fixture(scope="module")
def kernel_info(elf_text):
    """Demangled kernel -> {attribute: value text} of its .nv.info section."""
    info, current, attribute = {}, None, None
    for line in elf_text.splitlines():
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
    return dict(zip(demangle(list(info)), info.values()))


@pytest.fixture(scope="module")
def device_variables(elf_text):
    """Per image: {demangled variable: (size, section)} of its data objects,
    with the unit's internal-linkage prefix dropped."""
    result = []
    for image in elf_text.split("Fatbin elf code:")[1:]:
        sections = dict(re.findall(r"^\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+.*\s(\.\S+)$", image, re.M))
        symtab = image.split(".section .symtab", 1)[1].split("\n.section", 1)[0]
        objects = {}
        for value, size, info, shndx, name in re.findall(
            r"^\s*0x[0-9a-f]+\s+(0x[0-9a-f]+|0)\s+(0x[0-9a-f]+|0)\s+(0x[0-9a-f]+|0)\s+\S+\s+(0x[0-9a-f]+|0)\s+(\S+)$",
            symtab,
            re.M,
        ):
            # STT_OBJECT defined in the image, named by the program (not a string literal)
            if int(info, 16) & 0xF == 1 and int(shndx, 16) != 0 and not name.startswith("$"):
                objects[name] = (int(size, 16), sections.get(format(int(shndx, 16), "x")))
        names = demangle(list(objects))
        # Thrust's versioned inline namespace is not part of the name.
        plain = [re.sub(r"\bTHRUST_\w+_NS::", "", re.sub(r"^_INTERNAL_\w+::", "", n)) for n in names]
        result.append(dict(zip(plain, objects.values())))
    return result


@pytest.fixture(scope="module")
def sass(cuobjdump):
    """Demangled kernel -> its machine code listing."""
    text = cuobjdump("-sass")
    parts = re.split(r"^\s*Function : (\S+)\s*$", text, flags=re.M)
    return dict(zip(demangle(parts[1::2]), parts[2::2]))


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


# ---- device images -------------------------------------------------------------


def test_one_sm90a_image_per_unit_and_no_ptx(cuobjdump, images):
    listed = re.findall(r"^ELF file\s+\d+: (\S+)$", cuobjdump("-lelf"), re.M)
    assert len(listed) == len(EXPECTED_IMAGES), listed
    assert all(name.endswith(".sm_90a.cubin") for name in listed), listed
    assert not re.findall(r"^PTX file", cuobjdump("-lptx"), re.M)
    assert ".ptx" not in cuobjdump("-lptx")
    assert [(kind, arch) for kind, arch, _ in images] == [("elf code", "sm_90a")] * len(EXPECTED_IMAGES)


def test_images_are_stored_uncompressed(module):
    # A compressed image hides its ELF header; a stored one starts with it
    # and is an image for the CUDA machine type.
    entries = fatbin_entries(elf_section(module, ".nv_fatbin"))
    assert len(entries) == len(EXPECTED_IMAGES)
    for kind, payload in entries:
        assert kind == 2, "only machine-code entries"
        assert payload[:4] == b"\x7fELF"
        assert payload[4:7] == b"\x02\x01\x01", "64-bit little-endian ELF"
        assert struct.unpack_from("<H", payload, 18)[0] == 190  # EM_CUDA


# ---- kernels -------------------------------------------------------------------


@pytest.mark.parametrize("index", range(len(EXPECTED_IMAGES)), ids=UNITS)
def test_unit_holds_exactly_its_kernels(index, images):
    """Names in registration order and static shared memory; the operator
    unit's image has no kernel at all."""
    unit, expected, _ = EXPECTED_IMAGES[index]
    _, _, funcs = images[index]
    assert [name for name, _ in funcs] == [name for name, _, _ in expected], unit
    assert [shared for _, shared in funcs] == [shared for _, shared, _ in expected], unit


def test_no_other_kernels(kernel_info):
    assert set(kernel_info) == set(ALL_KERNELS)


@pytest.mark.parametrize("kernel", sorted(ALL_KERNELS))
def test_parameter_and_thread_bound(kernel, kernel_info):
    """One parameter, the record by value, and the 256-thread bound."""
    info = kernel_info[kernel]
    param_bytes = ALL_KERNELS[kernel]
    assert int(info["EIATTR_CBANK_PARAM_SIZE"], 16) == param_bytes
    sizes = [int(s, 16) for s in re.findall(r"Size\s*:\s*(0x[0-9a-f]+)", info["EIATTR_KPARAM_INFO"])]
    assert sizes == [param_bytes], "one parameter: the record, by value"
    assert [int(v, 16) for v in info["EIATTR_MAX_THREADS"].split()] == [THREAD_BOUND, 1, 1]


COMBINE_KERNELS = [combine(t, k) for t in TYPES.values() for k in CAPACITIES]


@pytest.mark.parametrize("kernel", COMBINE_KERNELS, ids=lambda k: re.search(r"<(\S+), .*, (\d+)>", k).expand(r"\1_\2"))
def test_combine_numerics_as_compiled(kernel, sass):
    """The accurate logarithm (the approximate one is a single MUFU.LG2),
    the final row as one 8-byte store per thread next to the one 4-byte
    log-sum-exp store, and a round-to-nearest conversion."""
    code = sass[kernel]
    ops = re.findall(r"^\s*/\*[0-9a-f]+\*/\s+(?:@!?U?P\w+\s+)?([A-Z0-9_.]+)", code, re.M)
    assert not [op for op in ops if op.startswith("MUFU.LG2")]
    stores = Counter(op for op in ops if op.startswith(("STG", "ST.")))  # global and generic stores
    assert stores == Counter({"STG.E.64": 1, "STG.E": 1}), stores
    conversions = [op for op in ops if op.startswith(("F2F", "F2FP"))]
    assert conversions and all(".RZ" not in op and ".RM" not in op and ".RP" not in op for op in conversions)


@pytest.mark.parametrize("kernel", [k for k, _, _ in PLAN_KERNELS], ids=lambda k: k.split("(")[0])
def test_plan_kernels_use_no_local_memory(kernel, sass, cuobjdump):
    """The plan and item-length kernels, fixed-length and packed: no stack,
    no local memory, no local loads or stores (nothing spilled)."""
    usage = dict(zip(demangle(re.findall(r"Function (\S+):", cuobjdump("-res-usage"))),
                     re.findall(r"Function \S+:\s*\n\s*(REG:.*)", cuobjdump("-res-usage"))))
    assert re.search(r"STACK:0 \S+ LOCAL:0 ", usage[kernel]), usage[kernel]
    ops = re.findall(r"^\s*/\*[0-9a-f]+\*/\s+(?:@!?U?P\w+\s+)?([A-Z0-9_.]+)", sass[kernel], re.M)
    assert ops and not [op for op in ops if op.startswith(("LDL", "STL"))]


def fp8_kernel_id(kernel):
    m = re.search(r"flash_fwd_splitkv_mla_(\w+)_kernel<\w+<cutlass::(\w+)>, (true|false)?", kernel)
    return "_".join(g for g in m.groups() if g)


@pytest.mark.parametrize("kernel", FP8_KERNELS + SPARSE_FP8_KERNELS, ids=fp8_kernel_id)
def test_fp8_kernels_convert_in_hardware_without_local_memory(kernel, sass):
    """The e4m3 tiles are converted by the packed e4m3 -> f16 instruction,
    never through local memory (no spills: no local loads or stores), and
    the converted stores are fenced for the matrix unit."""
    code = sass[kernel]
    ops = re.findall(r"^\s*/\*[0-9a-f]+\*/\s+(?:@!?U?P\w+\s+)?([A-Z0-9_.]+)", code, re.M)
    assert "F2FP.F16.E4M3.UNPACK_B" in ops
    assert not [op for op in ops if op.startswith(("LDL", "STL"))]
    assert "FENCE.VIEW.ASYNC.S" in ops


@pytest.mark.parametrize("kernel", BLOCK_SCALED_KERNELS, ids=fp8_kernel_id)
def test_block_scaled_kernels_convert_in_hardware_without_local_memory(kernel, sass):
    """The block-scaled tiles: codes widened by the packed e4m3 -> f16
    instruction, the products with the group scales rounded to the query's
    type by the packed float32 conversion (round to nearest), never through
    local memory, the stores fenced for the matrix unit."""
    code = sass[kernel]
    ops = re.findall(r"^\s*/\*[0-9a-f]+\*/\s+(?:@!?U?P\w+\s+)?([A-Z0-9_.]+)", code, re.M)
    assert "F2FP.F16.E4M3.UNPACK_B" in ops
    packs = [op for op in ops if op.startswith("F2FP") and "E4M3" not in op]
    assert packs and all(".RZ" not in op and ".RM" not in op and ".RP" not in op for op in packs), sorted(set(packs))
    assert not [op for op in ops if op.startswith(("LDL", "STL"))]
    assert "FENCE.VIEW.ASYNC.S" in ops


# ---- device variables ----------------------------------------------------------


@pytest.mark.parametrize("index", range(len(EXPECTED_IMAGES)), ids=UNITS)
def test_device_variables_of_each_unit(index, device_variables):
    """The empty objects the headers define, registered per unit as 1-byte
    non-constant device variables, and the failure hand-over word (4 bytes).
    The toolkit's own C++ library adds objects of the same kind in
    cuda::std; nothing else may appear."""
    unit, _, expected = EXPECTED_IMAGES[index]
    found = device_variables[index]
    assert expected <= set(found), (unit, sorted(found))
    others = set(found) - expected
    assert all(name.startswith("cuda::std::") for name in others), (unit, sorted(others))
    for name, (size, section) in found.items():
        assert (size, section) == (4 if name in HAND_OVER else 1, ".nv.global"), (unit, name, size, section)


# ---- host side -----------------------------------------------------------------

EXPORTED = [
    "get_mla_metadata(at::Tensor&, long, long)",
    "mha_fwd_kvcache_mla(at::Tensor&, at::Tensor const&, at::Tensor const&, long, at::Tensor const&, "
    "at::Tensor const&, double, bool, at::Tensor const&, at::Tensor const&)",
    "mha_fwd_kvcache_mla(at::Tensor&, at::Tensor const&, at::Tensor const&, long, at::Tensor const&, "
    "at::Tensor const&, double, bool, at::Tensor const&, at::Tensor const&, std::optional<at::Tensor> const&)",
    "get_mla_metadata_func(Mla_metadata_params&, ",
    "void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Flash_fwd_mla_params&, ",
    "void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Flash_fwd_mla_params&, ",
    "void run_flash_splitkv_fwd_mla<Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>",
    "void run_flash_splitkv_fwd_mla<Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>",
    "mha_fwd_kvcache_mla_fp8(at::Tensor const&, at::Tensor const&, long, ",
    "void run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t>(Flash_fwd_mla_fp8_params&, ",
    "void run_mha_fwd_splitkv_mla_fp8<cutlass::half_t>(Flash_fwd_mla_fp8_params&, ",
    "void run_mha_fwd_splitkv_mla_sparse<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params&, ",
    "void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t>(Flash_fwd_mla_sparse_params&, ",
    "void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params&, ",
    "void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::half_t>(Flash_fwd_mla_sparse_params&, ",
    "mha_fwd_kvcache_mla_block_scaled(at::Tensor const&, at::Tensor const&, long, ",
    "mha_fwd_kvcache_mla_sparse_block_scaled(at::Tensor const&, at::Tensor const&, long, ",
    "void run_mha_fwd_splitkv_mla_block_scaled<cutlass::bfloat16_t>(Flash_fwd_mla_params&, ",
    "void run_mha_fwd_splitkv_mla_block_scaled<cutlass::half_t>(Flash_fwd_mla_params&, ",
    "void run_mha_fwd_splitkv_mla_sparse_block_scaled<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params&, ",
    "void run_mha_fwd_splitkv_mla_sparse_block_scaled<cutlass::half_t>(Flash_fwd_mla_sparse_params&, ",
    "append_kv_cache(at::Tensor&, at::Tensor const&, at::Tensor const&, at::Tensor const&, ",
    "run_append_kv_cache(Append_kv_cache_params const&, Kv_cache_format, bool, ",
]


def test_module_name_is_tagged(module):
    name = module.name.split(".", 1)[0]
    assert re.fullmatch(r"_vandrel_[a-z0-9]+", name) and name != "_vandrel_emu"
    assert module.name == name + ".abi3.so"


@pytest.mark.parametrize("symbol", EXPORTED, ids=lambda s: re.match(r"(?:void )?(\w+)", s).group(1))
def test_host_functions_exported(module, symbol):
    out = run(tool("nm"), "-D", "--defined-only", "-C", str(module))
    # nm -D lists the dynamic symbol table only: what is there is visible.
    matches = [line for line in out.splitlines() if line.split(" ", 2)[-1].startswith(symbol)]
    assert matches and all(line.split()[1] in ("T", "W") for line in matches), matches


def test_module_entry_exported(module):
    out = run(tool("nm"), "-D", "--defined-only", str(module))
    entry = "PyInit_" + module.name.split(".", 1)[0]
    assert re.search(rf"^\S+ T {entry}$", out, re.M), entry


def test_shared_library_dependencies(module):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(tool("readelf"), "-d", str(module)))
    # The driver library would make the module unloadable without a GPU;
    # the runtime is the shared one torch itself loads.
    assert not [lib for lib in needed if lib.startswith("libcuda.so")], needed
    assert "libcudart.so.13" in needed, needed


FP8_DECODE_SCHEMA = (
    "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, Tensor block_table, "
    "float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, Tensor num_splits, Tensor kv_scale, "
    "Tensor? attn_sink=None, Tensor? cu_seqlens_q=None, int max_seqlen_q=0) -> Tensor[]"
)
SCHEMAS = [METADATA_SCHEMA, DECODE_SCHEMA, FP8_DECODE_SCHEMA]
OPERATORS = ("get_mla_metadata", "mha_fwd_kvcache_mla", "mha_fwd_kvcache_mla_fp8")

# Loads the module under its own name in a fresh process (the package would
# pick the emulated build here): loading registers the images and the
# operators, and no call reaches the driver, so this works without a GPU.
PROBE = textwrap.dedent(
    """
    import importlib.util
    import torch
    name, path, schemas, operators = {name!r}, {path!r}, {schemas!r}, {operators!r}
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    print("ATTRIBUTES", sorted(k for k in vars(module) if not k.startswith("__")))
    ops = getattr(torch.ops, name)
    for op, schema in zip(operators, schemas):
        same = getattr(ops, op).default._schema == torch._C.parse_schema(name + "::" + schema)
        cuda = torch._C._dispatch_has_kernel_for_dispatch_key(name + "::" + op, "CUDA")
        print("OP", op, "schema", "same" if same else "differs", "cuda", cuda)
    try:
        ops.get_mla_metadata(torch.zeros(2, dtype=torch.int32), 16, 1)
    except NotImplementedError as e:
        print("REFUSED", str(e).splitlines()[0])
    else:
        print("ACCEPTED")
    """
)


@pytest.fixture(scope="module")
def probe(module):
    name = module.name.split(".", 1)[0]
    script = PROBE.format(name=name, path=str(module), schemas=SCHEMAS, operators=OPERATORS)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_loads_without_a_driver_into_an_empty_module(probe):
    assert probe[0] == "ATTRIBUTES []", probe[0]


def test_registers_every_schema_for_the_cuda_key(probe):
    n = len(OPERATORS)
    assert probe[1 : 1 + n] == [f"OP {op} schema same cuda True" for op in OPERATORS], probe[1 : 1 + n]


def test_refuses_cpu_tensors(probe):
    refused = probe[1 + len(OPERATORS)]
    assert refused.startswith("REFUSED"), refused
    assert "'CPU' backend" in refused


def test_loads_beside_the_emulated_module(module):
    """The two builds carry different tags, so one process holds both, each
    operator namespace with its own kernels."""
    emulated = PACKAGE_DIR / "_vandrel_emu.abi3.so"
    if not emulated.exists():
        pytest.skip("emulated module not built")
    script = textwrap.dedent(
        """
        import importlib.util, sys
        import torch
        for path in sys.argv[1:]:
            name = path.rsplit("/", 1)[1].split(".", 1)[0]
            found = importlib.util.spec_from_file_location(name, path)
            found.loader.exec_module(importlib.util.module_from_spec(found))
            key = "CUDA" if name != "_vandrel_emu" else "CPU"
            print(name, torch._C._dispatch_has_kernel_for_dispatch_key(name + "::mha_fwd_kvcache_mla", key))
        """
    )
    proc = subprocess.run([sys.executable, "-c", script, str(module), str(emulated)],
                          capture_output=True, text=True, timeout=300, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [module.name.split(".", 1)[0], "True", "_vandrel_emu", "True"], proc.stdout
