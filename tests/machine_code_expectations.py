"""What the machine code of the attention kernel must show, stated once in
terms of the kernel's own structure (vandrel/kernel_traits.h,
vandrel/mainloop.h). tests/test_machine_code.py derives the
instruction-level expectations from these figures, so a change to the
kernel's structure changes one place here.
"""

import dataclasses

# ---- the kernel's structure ------------------------------------------------------

HEAD_DIM = 576  # query/key channels
BLOCK_N = 64  # keys per block
MMA_K = 16
# The exponential's own subnormal fix-up halves arguments below -126.0f (PTX hex float).
EXP2_FIXUP_THRESHOLD = "0fC2FC0000"
SLAB_BYTES = 64 * 64 * 2  # 64 rows x 64 channels of 16-bit elements
ROW_GROUP_BYTES = 8 * 128  # eight 128-byte swizzle rows
THREADS = 256  # two warpgroups

BARRIER_BLOCK = 0  # opens every key block in both warpgroups
BARRIER_PROB_READY = 1  # compute arrives, loader waits: probabilities of the block
BARRIER_STATS_READY = 2  # compute arrives, loader waits: statistics, once per piece
# The e4m3 kernels hand a block over by two one-way barriers instead of barrier 0.
BARRIER_TILE_READY = 3  # the converter arrives, compute waits: the next key tile is in shared memory
BARRIER_BUFFER_FREE = 4  # compute arrives, the converter waits: the next tile's buffer is free

SCORE_STEPS = HEAD_DIM // MMA_K  # 36 score products per key block (compute warpgroup)
VALUE_STEPS = BLOCK_N // MMA_K  # 4 value products per key block and warpgroup
TILE_COPIES = 4 * HEAD_DIM // 64  # 16-byte copies per thread for one 64-row tile (four rows, nine slabs)

ELEMENTS = {"bf16": "cutlass::bfloat16_t", "fp16": "cutlass::half_t"}
SASS_ELEMENT = {"bf16": "BF16", "fp16": "F16"}
PTX_ELEMENT = {"bf16": "bf16", "fp16": "f16"}


@dataclasses.dataclass(frozen=True)
class Barrier:
    kind: str  # "sync" or "arrive"
    id: int
    count: int = THREADS


@dataclasses.dataclass(frozen=True)
class Product:
    """One product of warpgroup MMAs: fence, `steps` MMAs, commit, wait 0
    (or, in `groups` groups, a commit after each and waits down to 0)."""

    m: int
    n: int
    steps: int
    a_source: str  # "shared" (descriptor) or "registers"
    a_mn_major: bool
    b_mn_major: bool
    overwrite_first: bool  # the first MMA overwrites the accumulators
    lbo: int  # descriptor fields of the shared operands
    sbo: int
    swizzle: int  # 1 = 128-byte swizzle
    step_units: tuple  # per MMA, start step from the first, in 16-byte units
    wait_depth: int = 0
    # Committed as this many groups of equal steps, waited for one by one
    # (depths groups - 1 .. 0).
    groups: int = 1


# S = Q K^T: both operands K-major from shared memory, channels 16 s .. 16 s + 15
# in slab s / 4, 32 bytes further per step inside a slab.
SCORE = Product(64, 64, SCORE_STEPS, "shared", False, False, True, lbo=16, sbo=ROW_GROUP_BYTES, swizzle=1,
                step_units=tuple(((s // 4) * SLAB_BYTES + (s % 4) * 32) // 16 for s in range(SCORE_STEPS)))
# O_w += P V_w: probabilities from registers, values MN-major (channels
# contiguous): 64 channels per slab (LBO = slab step), 8 keys per 1024 bytes.
VALUE = Product(64, 256, VALUE_STEPS, "registers", False, True, False, lbo=SLAB_BYTES, sbo=ROW_GROUP_BYTES,
                swizzle=1, step_units=tuple(s * MMA_K * 128 // 16 for s in range(VALUE_STEPS)))


@dataclasses.dataclass(frozen=True)
class Warpgroup:
    products: tuple  # per key block, in order
    barriers: tuple  # per key block, in order
    after_loop: tuple  # first barrier after the loop
    copies_per_block: int  # 16-byte asynchronous copies per key block
    exponentials: bool  # the online softmax runs here
    # Fences, MMAs, waits and barriers ("sync 3", "arrive 4") in loop order,
    # where they do not follow each product's own (fence, MMAs, waits).
    tokens: tuple = ()


WARPGROUPS = {
    "compute": Warpgroup(
        products=(SCORE, VALUE),
        barriers=(Barrier("sync", BARRIER_BLOCK), Barrier("arrive", BARRIER_PROB_READY)),
        after_loop=(Barrier("arrive", BARRIER_STATS_READY),),
        copies_per_block=0,
        exponentials=True,
    ),
    "loader": Warpgroup(
        products=(VALUE,),
        barriers=(Barrier("sync", BARRIER_BLOCK), Barrier("sync", BARRIER_PROB_READY)),
        after_loop=(Barrier("sync", BARRIER_STATS_READY),),
        copies_per_block=TILE_COPIES,
        exponentials=False,
    ),
}

# Before the loop the loader copies the query tile (rows past the end left
# alone) and the first key tile (rows past the end zero-filled).
PROLOGUE_COPIES = 2 * TILE_COPIES
PROLOGUE_ZERO_FILL_COPIES = TILE_COPIES


def attention_kernel(element, causal, source=""):
    traits = f"Flash_fwd_kernel_traits_mla<576, 64, 64, 8, {ELEMENTS[element]}, 512>"
    return (f"void flash::flash_fwd_splitkv_mla_{source}kernel<{traits}, {'true' if causal else 'false'}, "
            f"flash::SharedStorageMLA<{traits} > >(Flash_fwd_mla_params)")


def sparse_attention_kernel(element):
    traits = f"Flash_fwd_kernel_traits_mla<576, 64, 64, 8, {ELEMENTS[element]}, 512>"
    return (f"void flash::flash_fwd_splitkv_mla_sparse_kernel<{traits}, "
            f"flash::SharedStorageMLA<{traits} > >(Flash_fwd_mla_sparse_params)")


def sparse_fp8_attention_kernel(element):
    traits = f"Flash_fwd_kernel_traits_mla_fp8<{ELEMENTS[element]}>"
    return (f"void flash::flash_fwd_splitkv_mla_sparse_fp8_kernel<{traits}, "
            f"flash::SharedStorageMLA<{traits} > >(Flash_fwd_mla_sparse_params)")


# The sparse 16-bit kernels gather the rows of a slot group (64 plan
# entries) instead of copying a page, and otherwise have the dense
# non-causal kernel's structure: per slot group the same barriers, products
# and copies per warpgroup, the same prologue (query tile, first group
# zero-filled past the plan's count).
ATTENTION_KERNELS = {f"{e}-{'causal' if c else 'plain'}": (e, attention_kernel(e, c))
                     for e in ELEMENTS for c in (False, True)}
ATTENTION_KERNELS.update({f"{e}-sparse": (e, sparse_attention_kernel(e)) for e in ELEMENTS})
# Pages of other sizes than 64 tokens: every thread row looked up through
# the block table, the dense kernels' structure otherwise.
ATTENTION_KERNELS.update({f"{e}-pages-{'causal' if c else 'plain'}": (e, attention_kernel(e, c, "pages_"))
                          for e in ELEMENTS for c in (False, True)})


# A packed query (a query length per sequence): the same kernels with the
# record of the packed query around the common one. The block loops are the
# fixed-length kernels' (the layout only moves where a piece's query and
# result rows are, and whether a tile runs at all).
def varlen_kernel(kind, traits, causal, record):
    return (f"void flash::flash_fwd_splitkv_mla_{kind}kernel<{traits}, {'true' if causal else 'false'}, "
            f"flash::SharedStorageMLA<{traits} > >(Packed_query_params<{record}>)")


def varlen_attention_kernel(element, causal, source=""):
    traits = f"Flash_fwd_kernel_traits_mla<576, 64, 64, 8, {ELEMENTS[element]}, 512>"
    return varlen_kernel(f"{source}varlen_", traits, causal, "Flash_fwd_mla_params")


# Key prefix -> name prefix of the key sources of a packed query: pages of
# 64 tokens, and of any other size (the pages kernels' block loops).
VARLEN_SOURCES = {"": "", "pages-": "pages_"}
VARLEN_KERNELS = {f"{e}-{k}varlen-{'causal' if c else 'plain'}": (e, varlen_attention_kernel(e, c, s))
                  for k, s in VARLEN_SOURCES.items() for e in ELEMENTS for c in (False, True)}
ATTENTION_KERNELS.update(VARLEN_KERNELS)

# The sparse e4m3 kernels: the compute warpgroup of the others, and a
# converter (ordinary loads of the gathered raw rows, conversion, stores)
# whose loop holds its half of the value product between the same two
# barriers as the loader's, and no asynchronous copy.
CONVERTER = Warpgroup(
    products=(VALUE,),
    barriers=(Barrier("sync", BARRIER_BLOCK), Barrier("sync", BARRIER_PROB_READY)),
    after_loop=(Barrier("sync", BARRIER_STATS_READY),),
    copies_per_block=0,
    exponentials=False,
)
CONVERTER_WARPGROUPS = {"compute": WARPGROUPS["compute"], "converter": CONVERTER}
SPARSE_FP8_KERNELS = {f"{e}-sparse-e4m3": (e, sparse_fp8_attention_kernel(e)) for e in ELEMENTS}
COMBINE_KERNEL_PREFIX = "void flash::flash_fwd_splitkv_mla_combine_kernel<"
VARLEN_COMBINE_KERNEL_PREFIX = "void flash::flash_fwd_splitkv_mla_combine_varlen_kernel<"
METADATA_KERNELS = ("get_mla_metadata_kernel(Mla_metadata_params)",
                    "get_mla_metadata_sparse_kernel(Mla_metadata_sparse_params)")

# ---- the e4m3-cache kernels (dense and sparse) -------------------------------------


def fp8_attention_kernel(element, causal, source=""):
    traits = f"Flash_fwd_kernel_traits_mla_fp8<{ELEMENTS[element]}>"
    return (f"void flash::flash_fwd_splitkv_mla_{source}fp8_kernel<{traits}, {'true' if causal else 'false'}, "
            f"flash::SharedStorageMLA<{traits} > >(Flash_fwd_mla_fp8_params)")


# Every e4m3 kernel, dense (causal and not) and sparse, by the query's type.
E4M3_KERNELS = {f"{e}-e4m3-{'causal' if c else 'plain'}": (e, fp8_attention_kernel(e, c))
                for e in ELEMENTS for c in (False, True)}
E4M3_KERNELS.update({f"{e}-pages-e4m3-{'causal' if c else 'plain'}": (e, fp8_attention_kernel(e, c, "pages_"))
                     for e in ELEMENTS for c in (False, True)})
E4M3_KERNELS.update(SPARSE_FP8_KERNELS)
VARLEN_E4M3_KERNELS = {
    f"{e}-{k}varlen-e4m3-{'causal' if c else 'plain'}":
        (e, varlen_kernel(f"{s}fp8_varlen_", f"Flash_fwd_kernel_traits_mla_fp8<{ELEMENTS[e]}>", c,
                          "Flash_fwd_mla_fp8_params"))
    for k, s in VARLEN_SOURCES.items() for e in ELEMENTS for c in (False, True)}
E4M3_KERNELS.update(VARLEN_E4M3_KERNELS)

# The block-scaled cache's kernels, dense (causal and not) and sparse: the
# converter's block loop has the structure of the e4m3 kernels' (the same
# barriers, its half of the value product, no asynchronous copy); its loads
# and conversions differ (group scales, a bfloat16 rotary part).
def block_scaled_attention_kernel(element, causal, source=""):
    traits = f"Flash_fwd_kernel_traits_mla_fp8<{ELEMENTS[element]}>"
    return (f"void flash::flash_fwd_splitkv_mla_{source}block_scaled_kernel<{traits}, {'true' if causal else 'false'}, "
            f"flash::SharedStorageMLA<{traits} > >(Flash_fwd_mla_params)")


def sparse_block_scaled_attention_kernel(element):
    traits = f"Flash_fwd_kernel_traits_mla_fp8<{ELEMENTS[element]}>"
    return (f"void flash::flash_fwd_splitkv_mla_sparse_block_scaled_kernel<{traits}, "
            f"flash::SharedStorageMLA<{traits} > >(Flash_fwd_mla_sparse_params)")


BLOCK_SCALED_KERNELS = {f"{e}-block-scaled-{'causal' if c else 'plain'}": (e, block_scaled_attention_kernel(e, c))
                        for e in ELEMENTS for c in (False, True)}
BLOCK_SCALED_KERNELS.update({f"{e}-sparse-block-scaled": (e, sparse_block_scaled_attention_kernel(e))
                             for e in ELEMENTS})
BLOCK_SCALED_KERNELS.update({f"{e}-pages-block-scaled-{'causal' if c else 'plain'}":
                             (e, block_scaled_attention_kernel(e, c, "pages_")) for e in ELEMENTS for c in (False, True)})
VARLEN_BLOCK_SCALED_KERNELS = {
    f"{e}-{k}varlen-block-scaled-{'causal' if c else 'plain'}":
        (e, varlen_kernel(f"{s}block_scaled_varlen_", f"Flash_fwd_kernel_traits_mla_fp8<{ELEMENTS[e]}>", c,
                          "Flash_fwd_mla_params"))
    for k, s in VARLEN_SOURCES.items() for e in ELEMENTS for c in (False, True)}
BLOCK_SCALED_KERNELS.update(VARLEN_BLOCK_SCALED_KERNELS)
# Every kernel of a packed query.
ALL_VARLEN_KERNELS = {**VARLEN_KERNELS, **VARLEN_E4M3_KERNELS, **VARLEN_BLOCK_SCALED_KERNELS}

# The converter's raw tile: 64 rows of 576 one-byte codes, 16-byte chunks
# of it per thread (two rows per thread, nine chunks each), converted in
# registers into two 16-byte stores per chunk (codes 0-7 and 8-15 of the
# chunk as 16-bit values), and fenced (fence.proxy.async) before barrier 0
# hands the tile to the MMAs.
RAW_CHUNK_BYTES = 16
RAW_LOADS_PER_BLOCK = BLOCK_N * HEAD_DIM // RAW_CHUNK_BYTES // (THREADS // 2)  # 18
CONVERTED_STORES_PER_BLOCK = 2 * RAW_LOADS_PER_BLOCK  # 36
PAIR_CONVERSIONS_PER_BLOCK = RAW_LOADS_PER_BLOCK * RAW_CHUNK_BYTES // 2  # 144 cvt.rn.f16x2.e4m3x2
# The e4m3 converter stages its raw chunks in shared memory with 16-byte
# asynchronous copies (cp.async, LDGSTS) onto the chunk of codes 0-7 that
# their conversion stores, and reads each back with one 16-byte shared load
# before it stores over it. Per key block two groups, each committed and
# waited for once, every copy of a group issued before its wait: slabs 0-3
# and 8 (ten copies per thread) once barrier 0 has passed; slabs 4-7 of the
# thread's first row (four) once the first half of the owed value product
# (keys 0-31) has completed, of its second row (four) once all of it has.
# The owed product is committed as those two halves.
RAW_COPY_GROUPS = (10, 4, 4)
VALUE_IN_HALVES = dataclasses.replace(VALUE, groups=2)
# A block is handed over by two one-way barriers: the converter waits for
# "buffer free" (the compute warpgroup's value product of the block before
# has completed, the scores of this block are issued), copies the free part
# of the next tile, queues its owed product, converts, takes the
# probabilities (barrier 1) and arrives at "tile ready". The compute
# warpgroup publishes its probabilities (barrier 1), issues its value
# product, waits for "tile ready", queues the next block's 36 score steps
# behind it as one group, waits for the value product (wait 1), arrives at
# "buffer free" and waits for the scores (wait 0). The piece's first block
# (converter) and last block (compute) run on paths of their own outside
# the loop.
E4M3_CONVERTER = dataclasses.replace(CONVERTER, copies_per_block=sum(RAW_COPY_GROUPS),
                                     products=(VALUE_IN_HALVES,),
                                     barriers=(Barrier("sync", BARRIER_BUFFER_FREE), Barrier("sync", BARRIER_PROB_READY),
                                               Barrier("arrive", BARRIER_TILE_READY)))
E4M3_COMPUTE = dataclasses.replace(
    WARPGROUPS["compute"], products=(VALUE, SCORE),
    barriers=(Barrier("arrive", BARRIER_PROB_READY), Barrier("sync", BARRIER_TILE_READY),
              Barrier("arrive", BARRIER_BUFFER_FREE)),
    after_loop=(Barrier("arrive", BARRIER_PROB_READY), Barrier("arrive", BARRIER_STATS_READY)),
    tokens=("arrive 1", "fence", "mma", "sync 3", "fence", "mma", "wait 1", "arrive 4", "wait 0"))
# The probabilities of a block and its two rescale factors, read by the
# converter as 8-byte shared loads: eight groups of eight keys, one pair.
PROBABILITY_LOADS = BLOCK_N // 8 + 1
E4M3_CONVERTER_WARPGROUPS = {"compute": E4M3_COMPUTE, "converter": E4M3_CONVERTER}
# The barrier after which the compute warpgroup reads a converted tile.
E4M3_TILE_BARRIER = Barrier("arrive", BARRIER_TILE_READY)
# The block-scaled converter stages its rows the same way: the codes of
# slabs 0-3 and the rotary part's 32 bytes of bfloat16 per row (two copies)
# once barrier 0 has passed (twelve copies per thread), the codes of slabs
# 4-7 row by row behind the owed product's halves (four and four); the
# group scales are 8-byte loads beside the copies.
BLOCK_SCALED_COPY_GROUPS = (12, 4, 4)
BLOCK_SCALED_CONVERTER = dataclasses.replace(CONVERTER, copies_per_block=sum(BLOCK_SCALED_COPY_GROUPS),
                                             products=(VALUE_IN_HALVES,))
BLOCK_SCALED_CONVERTER_WARPGROUPS = {"compute": WARPGROUPS["compute"], "converter": BLOCK_SCALED_CONVERTER}
# Trips of each conversion loop per block (four slabs, two per batch), for
# following the loop's steady-state path.
CONVERSION_LOOP_TRIPS = 2
# Per converted pair in the machine code: the f16x2 conversion, and for a
# bfloat16 query the widening of both halves and the bf16x2 pack.
SASS_PAIR_ROUTE = {
    "fp16": {"F2FP.F16.E4M3.UNPACK_B": 1},
    "bf16": {"F2FP.F16.E4M3.UNPACK_B": 1, "HADD2.F32": 2, "F2FP.BF16.F32.PACK_AB": 1},
}
# A block ahead of their conversion the converter asks for the raw rows in
# L2 (cp.async.bulk.prefetch.L2, UBLKPF): the first thread of each row's
# four takes its two rows whole, one prefetch each, addressed from the key
# lookup made in the same block (the block after the one it converts; the
# conversion's loads use the lookup of the block before). Before the loop
# the same for the piece's second block.
RAW_ROW_PREFETCH_BYTES = HEAD_DIM  # one-byte codes
ROW_PREFETCHES_PER_BLOCK = 2
PROLOGUE_ROW_PREFETCHES = 2
# The e4m3 converter's first block of a piece (which owes no product) has a
# path of its own, with its own prefetches.
FIRST_BLOCK_ROW_PREFETCHES = 2
# The block-scaled converter asks for its rows the same way, each row whole:
# 512 codes, four float32 scales and 64 bfloat16 rotary channels.
BLOCK_SCALED_ROW_PREFETCH_BYTES = 656
PREFETCHING_KERNELS = {**E4M3_KERNELS, **BLOCK_SCALED_KERNELS}
PREFETCH_BYTES = {**{k: RAW_ROW_PREFETCH_BYTES for k in E4M3_KERNELS},
                  **{k: BLOCK_SCALED_ROW_PREFETCH_BYTES for k in BLOCK_SCALED_KERNELS}}
