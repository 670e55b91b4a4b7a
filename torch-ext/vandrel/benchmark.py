"""Decoding benchmark: time per step, TB/s and TFLOPS of mha_fwd_kvcache_mla.

    python -m vandrel.benchmark [--quick | --goal] [--batch 128] [--seq-q 1 2] [--heads 16 32 64 128]
                                [--heads-k 1] [--seqlens 1024 ... 32768] [--dtypes bf16 fp16 e4m3 e4m3h e4m3bs e4m3bsh]
                                [--topk 2048] [--topk-length 1000] [--sink] [--varlen] [--page-size 64] [--no-causal]
                                [--cuda-graph]
                                [--warmup N] [--reps N]
                                [--csv FILE] [--json FILE] [--plot FILE]

Every shape is one call of mha_fwd_kvcache_mla: one layer of one decoding
step for a batch of sequences that all hold `seqlen_k` cached tokens, with a
query of `seq_q` new positions and `heads` query heads over `heads_k` key
heads. The schedule (get_mla_metadata) is computed once per shape, outside
the timing, as an engine computes it once per step for all layers.

Sparse shapes (topk > 0): the same call with `indices`, every query position
listing topk tokens drawn at random from its sequence (all of them when the
sequence is shorter, the other slots -1), and the sparse schedule. Without
any shape option the command runs the dense sweep and then a sparse one
(topk 2048 at 8k and 128k tokens); --topk selects sparse shapes (0 is dense)
with the sparse sweep's defaults for the options not given. --topk-length N
gives every query position of the sparse shapes a top-k length of N (only
its first N slots are read); the default run adds one such shape (topk 2048,
length 1000). --sink passes attention sinks (one logit per query head) in
every shape; the default run adds one dense shape with sinks (the quick
sweep's 128 heads). --varlen gives the dense shapes a query length per
sequence: sequence b has b % s_q + 1 new positions (s_q is then the
longest), as one packed query (cu_seqlens_q, max_seqlen_q = s_q); the
default run adds one such shape (s_q 4, 128 heads), and one dense shape
over a cache of 16-token pages (--page-size: tokens per cache page, a power
of two from 1 to 256, default 64). --goal runs
exactly the shapes at which the machine-code model of the kernels (python
-m tools.devcode.model --goal) compares an e4m3 cache with a bf16 one.

Timing. On a GPU: CUDA events around each call after warm-up, the L2 cache
flushed (a 256 MiB buffer zeroed) before each call outside the events, the
median over the repetitions; with --cuda-graph the call is captured once and
the graph replays are timed the same way. On the emulated build: the host
wall clock of the call up to the emulated device's synchronisation, the
median over the repetitions, labelled "emulated" everywhere it appears: it
is the speed of the emulator, never a GPU figure.

Accounting, per call, over the sequences b of key length L_b, with element
sizes e_q (query and output) and e_c (cache), h_q query and h_kv key heads,
s_q query positions:

  bytes = sum_b L_b * h_kv * r_c                    cache rows, each read once per key head, whole (r_c: the
                                                    row's bytes, 576 * e_c, or 656 for the block-scaled cache)
        + batch * s_q * h_q * 576 * e_q             query
        + batch * s_q * h_q * 512 * e_q             output
        + batch * s_q * h_q * 4                     log-sum-exp (float32)
        + sum_b ceil(L_b / P) * 4                   block-table entries read (P: tokens per page)
        + 2 * pieces * s_q * h_q * (512 + 1) * 4    partial rows and log-sum-exps of the split sequences,
                                                    written by the attention kernel and read by the merge
                                                    (pieces: the pieces of the sequences cut in more than one)
  flops = sum_b 2 * h_q * (576 + 512) * V_b         scores (576 channels) and value product (512)

where V_b is the number of (query position, key) pairs that are computed:
s_q * L_b without masking; with causal masking position i of 0 .. s_q - 1
sees min(L_b, max(0, L_b - s_q + 1 + i)) keys. The bytes are the traffic a
perfect cache would need: when a key head has more than 64 query rows
(h_q / h_kv * s_q > 64), every further 64-row tile reads the same cache rows
again, mostly from L2, and that is not counted. TB/s = bytes / time / 1e12,
TFLOPS = flops / time / 1e12.

A sparse call counts the gathered rows only: over the query positions i
(batch * s_q of them) with C_i = min(L_b, n) listed tokens, where n is the
slots read per position (topk, or the top-k length when one is given),

  bytes = sum_i C_i * h_kv * r_c                    gathered cache rows, once per key head
        + query, output and log-sum-exp as above
        + batch * s_q * n * 4                       indices, read by the plan kernel
        (+ batch * s_q * 4                          the top-k lengths, when given)
        + sum_i C_i * 4 * 3                         block-table entry per listed token (plan kernel), and
                                                    the plan's cache rows, written and read once
        + 2 * pieces * h_q * (512 + 1) * 4          partial results of the split positions (pieces: the
                                                    pieces of the positions cut in more than one)
  flops = sum_i 2 * h_q * (576 + 512) * C_i

With attention sinks, the sink pass reads and writes every output row and
its log-sum-exp once more, and reads the sinks:

        + 2 * batch * s_q * h_q * (512 * e_q + 4) + h_q * 4

With a query length per sequence (varlen), every sum above runs over each
sequence's own positions s_b instead of s_q (batch * s_q becomes
sum_b s_b, and the causal pairs are those of s_b), plus the prefix sums
read by the attention and combine kernels, (batch + 1) * 4 bytes.
"""

import argparse
import csv
import json
import statistics
import time
from typing import Dict, List, NamedTuple, Optional

import torch

import vandrel

BLOCK_N = 64
HEAD_SIZE, HEAD_SIZE_V = 576, 512
L2_FLUSH_BYTES = 256 << 20


class Precision(NamedTuple):
    query: torch.dtype
    cache: torch.dtype
    # Extra keyword arguments of mha_fwd_kvcache_mla for this cache type.
    call_kwargs: Dict[str, object] = {}
    # Bytes of a cache row (one token, one key head); None: 576 elements.
    row_bytes: Optional[int] = None


def cache_row_bytes(prec: Precision) -> int:
    if prec.row_bytes is not None:
        return prec.row_bytes
    return HEAD_SIZE * torch.empty((), dtype=prec.cache).element_size()


# Element types by name; the byte count takes each tensor's element size
# from here. Another cache type is one more entry: its query and cache
# dtypes and the extra keyword arguments its call needs.
PRECISIONS = {
    "bf16": Precision(torch.bfloat16, torch.bfloat16),
    "fp16": Precision(torch.float16, torch.float16),
    # An e4m3 cache (one byte per element) with a bfloat16 or float16 query.
    "e4m3": Precision(torch.bfloat16, torch.float8_e4m3fn, {"kv_scale": 1.0}),
    "e4m3h": Precision(torch.float16, torch.float8_e4m3fn, {"kv_scale": 1.0}),
    # The block-scaled e4m3 cache: 656-byte rows (codes, four group scales,
    # the rotary part in bfloat16) with a bfloat16 or float16 query.
    "e4m3bs": Precision(torch.bfloat16, torch.uint8, {"kv_format": "e4m3_block_scaled"}, 656),
    "e4m3bsh": Precision(torch.float16, torch.uint8, {"kv_format": "e4m3_block_scaled"}, 656),
}

# The usual decode shapes: one key head, 16 to 128 query heads, one or two
# new positions, 1k to 32k keys.
GPU_SWEEP = dict(batch=[128], seq_q=[1, 2], heads=[16, 32, 64, 128], seqlens=[1 << k for k in range(10, 16)],
                 dtypes=["bf16", "fp16", "e4m3", "e4m3bs"])
# The emulator computes a few GFLOP/s: a small sweep that still shows the
# trends and finishes in seconds.
EMULATED_SWEEP = dict(batch=[2], seq_q=[1, 2], heads=[16, 128], seqlens=[1024, 4096], dtypes=["bf16"])
GPU_QUICK = dict(batch=[64], seq_q=[1], heads=[16, 128], seqlens=[4096], dtypes=["bf16"])
EMULATED_QUICK = dict(batch=[1], seq_q=[1], heads=[16, 128], seqlens=[1024], dtypes=["bf16"])

# Sparse decoding: topk 2048 of 8k and of 128k cached tokens. The GPU batch
# keeps the 128k-token caches within a few GB.
GPU_SPARSE_SWEEP = dict(batch=[32], seq_q=[1, 2], heads=[16, 64, 128], seqlens=[8192, 131072],
                        dtypes=["bf16", "e4m3", "e4m3bs"], topk=[2048])
EMULATED_SPARSE_SWEEP = dict(batch=[1], seq_q=[1], heads=[16], seqlens=[8192, 131072], dtypes=["bf16", "e4m3"],
                             topk=[2048])
GPU_SPARSE_QUICK = dict(batch=[32], seq_q=[1], heads=[128], seqlens=[131072], dtypes=["bf16"], topk=[2048])
EMULATED_SPARSE_QUICK = dict(batch=[1], seq_q=[1], heads=[16], seqlens=[8192], dtypes=["bf16"], topk=[2048])
# With a top-k length per position: topk 2048, of which every position reads
# its first 1000 slots (not a multiple of 64: the last slot group is partial).
GPU_SPARSE_LENGTH = dict(GPU_SPARSE_QUICK, topk_length=[1000])
EMULATED_SPARSE_LENGTH = dict(EMULATED_SPARSE_QUICK, topk_length=[1000])
# With attention sinks: the quick sweep's 128-head dense shape.
GPU_SINK = dict(GPU_QUICK, heads=[128], topk=[0], sink=[True])
EMULATED_SINK = dict(EMULATED_QUICK, heads=[128], topk=[0], sink=[True])
# A query length per sequence: 1 .. 4 positions, cycling over the batch.
GPU_VARLEN = dict(GPU_QUICK, seq_q=[4], heads=[128], topk=[0], varlen=[True])
EMULATED_VARLEN = dict(EMULATED_QUICK, batch=[4], seq_q=[4], heads=[16], topk=[0], varlen=[True])
# A cache of 16-token pages: every key block spans four pages.
GPU_PAGES = dict(GPU_QUICK, seqlens=[4096], heads=[128], topk=[0], page_size=[16])
EMULATED_PAGES = dict(EMULATED_QUICK, heads=[16], topk=[0], page_size=[16])
# --goal: the shapes at which the machine-code model (python -m
# tools.devcode.model --goal) states what the e4m3 cache gains over the
# bfloat16 one, so that one command checks it on a GPU: batch 128, one key
# head, 4096 cached tokens, 16 and 128 heads with one query position and 128
# heads with two; sparse topk 2048 of 8192 tokens, 128 heads, one and two
# positions; a bf16 cache and an e4m3 one with either query type.
GOAL_DTYPES = ["bf16", "e4m3", "e4m3h"]
GOAL_SWEEP = [
    dict(batch=[128], seq_q=[1], heads=[16, 128], seqlens=[4096], dtypes=GOAL_DTYPES, topk=[0]),
    dict(batch=[128], seq_q=[2], heads=[128], seqlens=[4096], dtypes=GOAL_DTYPES, topk=[0]),
    dict(batch=[128], seq_q=[1, 2], heads=[128], seqlens=[8192], dtypes=GOAL_DTYPES, topk=[2048]),
]
# The options that choose shapes.
SHAPE_OPTIONS = ("batch", "seq_q", "heads", "seqlens", "dtypes", "topk", "topk_length", "page_size")

FIELDS = ["device", "timing", "emulated", "dtype", "batch", "seq_q", "heads", "heads_k", "seqlen_k", "causal",
          "topk", "topk_length", "sink", "varlen", "page_size", "partitions", "pieces", "time_us", "bytes", "flops",
          "tbps", "tflops"]


class Shape(NamedTuple):
    dtype: str
    batch: int
    seq_q: int
    heads: int
    heads_k: int
    seqlen_k: int
    causal: bool
    topk: int = 0  # sparse decoding over topk listed tokens per query position; 0: dense
    topk_length: Optional[int] = None  # sparse: slots read per query position; None: all topk
    sink: bool = False  # with attention sinks (attn_sink)
    varlen: bool = False  # dense: sequence b has b % seq_q + 1 query positions, packed
    page_size: int = BLOCK_N  # tokens per cache page


def query_lens(shape: Shape) -> List[int]:
    """The query positions of every sequence."""
    if shape.varlen:
        return [b % shape.seq_q + 1 for b in range(shape.batch)]
    return [shape.seq_q] * shape.batch


def visible_pairs(seqlen_k: int, seq_q: int, causal: bool) -> int:
    """(query position, key) pairs of one sequence that are computed."""
    if not causal or seq_q == 1:
        return seq_q * seqlen_k
    return sum(min(seqlen_k, max(0, seqlen_k - seq_q + 1 + i)) for i in range(seq_q))


def gathered(shape: Shape, seqlens: List[int]) -> List[int]:
    """Listed tokens of every query position of a sparse call."""
    return [min(n, read_slots(shape)) for n in seqlens for _ in range(shape.seq_q)]


def read_slots(shape: Shape) -> int:
    """Slots of indices read per query position of a sparse call."""
    return shape.topk if shape.topk_length is None else min(shape.topk, shape.topk_length)


def moved_bytes(shape: Shape, seqlens: List[int], num_splits: List[int]) -> int:
    """Bytes of one call under the accounting of the module docstring; a
    sparse call's num_splits is per query position."""
    prec = PRECISIONS[shape.dtype]
    e_q = torch.empty((), dtype=prec.query).element_size()
    r_c = cache_row_bytes(prec)
    rows = sum(query_lens(shape)) * shape.heads
    sink_pass = 2 * rows * (HEAD_SIZE_V * e_q + 4) + shape.heads * 4 if shape.sink else 0
    return sink_pass + _call_bytes(shape, seqlens, num_splits, e_q, r_c, rows)


def _call_bytes(shape: Shape, seqlens: List[int], num_splits: List[int], e_q: int, r_c: int, rows: int) -> int:
    # r_c: bytes of one cache row (one token of one key head).
    if shape.topk:
        counts = gathered(shape, seqlens)
        total = sum(counts) * shape.heads_k * r_c
        total += rows * (HEAD_SIZE + HEAD_SIZE_V) * e_q + rows * 4
        total += shape.batch * shape.seq_q * read_slots(shape) * 4 + sum(counts) * 4 * 3
        if shape.topk_length is not None:
            total += shape.batch * shape.seq_q * 4
        pieces = [num_splits[i + 1] - num_splits[i] for i in range(len(counts))]
        total += 2 * sum(p for p in pieces if p > 1) * shape.heads * (HEAD_SIZE_V + 1) * 4
        return total
    total = sum(seqlens) * shape.heads_k * r_c
    total += rows * (HEAD_SIZE + HEAD_SIZE_V) * e_q + rows * 4
    total += sum((n + shape.page_size - 1) // shape.page_size for n in seqlens) * 4
    pieces = [num_splits[b + 1] - num_splits[b] for b in range(len(seqlens))]
    lens_q = query_lens(shape)
    total += 2 * sum(p * s for p, s in zip(pieces, lens_q) if p > 1) * shape.heads * (HEAD_SIZE_V + 1) * 4
    if shape.varlen:
        total += (shape.batch + 1) * 4
    return total


def flops(shape: Shape, seqlens: List[int]) -> int:
    if shape.topk:
        return 2 * shape.heads * (HEAD_SIZE + HEAD_SIZE_V) * sum(gathered(shape, seqlens))
    pairs = sum(visible_pairs(n, s, shape.causal) for n, s in zip(seqlens, query_lens(shape)))
    return 2 * shape.heads * (HEAD_SIZE + HEAD_SIZE_V) * pairs


def device_label() -> str:
    if vandrel.emulated:
        return "emulated sm_90a device (emudev, on the host)"
    return torch.cuda.get_device_name()


def timing_label(cuda_graph: bool) -> str:
    if vandrel.emulated:
        return "emulated host wall clock"
    return "cuda graph replay" if cuda_graph else "cuda events"


def make_inputs(shape: Shape, device, gen: torch.Generator):
    """Query, paged cache with the pages of all sequences shuffled, block
    table and lengths."""
    prec = PRECISIONS[shape.dtype]
    blocks = (shape.seqlen_k + shape.page_size - 1) // shape.page_size
    num_pages = max(shape.batch * blocks, 1)
    pages = torch.randperm(num_pages, generator=gen).to(torch.int32)
    block_table = pages.view(shape.batch, max(blocks, 1)).to(device)
    # Drawn in the query's type: a float32 cache of the longest shapes would
    # take twice the memory of the cache itself.
    cache = torch.randn(num_pages, shape.page_size, shape.heads_k, HEAD_SIZE, device=device, dtype=prec.query)
    if prec.row_bytes is not None:
        # Block-scaled rows: e4m3 codes, four unit scales, a bfloat16 rotary part.
        lead = cache.shape[:-1]
        scales = torch.ones(*lead, 4, device=device, dtype=torch.float32)
        cache = torch.cat([cache[..., :HEAD_SIZE_V].to(torch.float8_e4m3fn).view(torch.uint8),
                           scales.view(torch.uint8), cache[..., HEAD_SIZE_V:].to(torch.bfloat16).view(torch.uint8)],
                          dim=-1)
    else:
        cache = cache.to(prec.cache)
    q = torch.randn(shape.batch, shape.seq_q, shape.heads, HEAD_SIZE, device=device, dtype=prec.query)
    seqlens = torch.full((shape.batch,), shape.seqlen_k, dtype=torch.int32, device=device)
    return q, cache, block_table, seqlens


def make_indices(shape: Shape, device, gen: torch.Generator) -> torch.Tensor:
    """(batch, seq_q, topk) int32: topk random tokens of the sequence per
    query position, or all of a shorter sequence's tokens and -1 after them."""
    listed = min(shape.seqlen_k, shape.topk)
    indices = torch.full((shape.batch, shape.seq_q, shape.topk), -1, dtype=torch.int32)
    if shape.seqlen_k >= shape.topk:
        indices = torch.randint(0, shape.seqlen_k, indices.shape, generator=gen, dtype=torch.int32)
    else:
        indices[..., :listed] = torch.arange(listed, dtype=torch.int32)
    return indices.to(device)


def _emulated_sync():
    status = vandrel.emu.emudev_device_synchronize()
    if status != 0:
        raise RuntimeError(f"emulated device failed with status {status}: {vandrel.emu.emudev_last_diagnostic().decode()}")


def time_emulated(call, warmup: int, reps: int) -> float:
    """Median host wall time of `call` in seconds, emulated device."""
    for _ in range(warmup):
        call()
        _emulated_sync()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        call()
        _emulated_sync()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def time_gpu(call, warmup: int, reps: int, cuda_graph: bool) -> float:
    """Median GPU time of `call` in seconds from CUDA events, L2 flushed
    before each repetition; with `cuda_graph`, of the replay of its graph."""
    stream = torch.cuda.Stream()
    stream.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(stream):
        for _ in range(max(warmup, 1)):
            call()
    torch.cuda.current_stream().wait_stream(stream)
    if cuda_graph:
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.graph(graph):
            # Kept alive with the graph: the replays write these outputs.
            captured = call()  # noqa: F841
        run = graph.replay
        run()
    else:
        run = call
    flush = torch.empty(L2_FLUSH_BYTES, dtype=torch.uint8, device="cuda")
    events = [(torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)) for _ in range(reps)]
    for start, end in events:
        flush.zero_()
        start.record()
        run()
        end.record()
    torch.cuda.synchronize()
    return statistics.median(start.elapsed_time(end) for start, end in events) / 1e3


def run_shape(shape: Shape, args, gen: torch.Generator) -> dict:
    device = "cpu" if vandrel.emulated else "cuda"
    q, cache, block_table, seqlens = make_inputs(shape, device, gen)
    rows_per_head_k = shape.seq_q * shape.heads // shape.heads_k
    kwargs = dict(PRECISIONS[shape.dtype].call_kwargs)
    if shape.topk:
        kwargs["indices"] = make_indices(shape, device, gen)
        if shape.topk_length is not None:
            kwargs["topk_length"] = torch.full((shape.batch, shape.seq_q), shape.topk_length, dtype=torch.int32,
                                               device=device)
        tile_scheduler_metadata, num_splits = vandrel.get_mla_metadata(
            seqlens, rows_per_head_k, shape.heads_k, topk=shape.topk, seqlen_q=shape.seq_q)
    else:
        tile_scheduler_metadata, num_splits = vandrel.get_mla_metadata(seqlens, rows_per_head_k, shape.heads_k)
    if shape.sink:
        kwargs["attn_sink"] = (torch.rand(shape.heads, generator=gen) * 16 - 8).to(device)
    if shape.varlen:
        lens_q = query_lens(shape)
        q = torch.cat([q[b, :n] for b, n in enumerate(lens_q)])
        cu = torch.tensor([0] + lens_q, dtype=torch.int32).cumsum(0).to(torch.int32)
        kwargs.update(cu_seqlens_q=cu.to(device), max_seqlen_q=shape.seq_q)

    def call():
        return vandrel.mha_fwd_kvcache_mla(q, cache, block_table, seqlens, HEAD_SIZE_V, tile_scheduler_metadata,
                                           num_splits, causal=shape.causal, **kwargs)

    if vandrel.emulated:
        seconds = time_emulated(call, args.warmup, args.reps)
    else:
        seconds = time_gpu(call, args.warmup, args.reps, args.cuda_graph)
    lens = [shape.seqlen_k] * shape.batch
    prefix = num_splits.cpu().tolist()
    nbytes, nflops = moved_bytes(shape, lens, prefix), flops(shape, lens)
    return dict(
        device=device_label(), timing=timing_label(args.cuda_graph), emulated=vandrel.emulated,
        dtype=shape.dtype, batch=shape.batch, seq_q=shape.seq_q, heads=shape.heads, heads_k=shape.heads_k,
        seqlen_k=shape.seqlen_k, causal=shape.causal, topk=shape.topk, topk_length=shape.topk_length,
        sink=shape.sink, varlen=shape.varlen, page_size=shape.page_size,
        partitions=int(tile_scheduler_metadata.shape[0]),
        pieces=prefix[-1], time_us=seconds * 1e6, bytes=nbytes, flops=nflops,
        tbps=nbytes / seconds / 1e12, tflops=nflops / seconds / 1e12,
    )


def shapes_of(args) -> List[Shape]:
    """The shapes of every sweep part, in order (a sparse shape is never
    causal; a dense one has no top-k length)."""
    shapes = [
        Shape(dtype, batch, seq_q, heads, args.heads_k, seqlen_k, args.causal and not topk, topk,
              length if topk else None, sink, varlen and not topk, page)
        for part in args.sweeps
        for dtype in part["dtypes"] for batch in part["batch"] for seq_q in part["seq_q"]
        for heads in part["heads"] for seqlen_k in part["seqlens"] for topk in part["topk"]
        for length in part["topk_length"] for sink in part["sink"] for varlen in part["varlen"]
        for page in part["page_size"]
    ]
    return list(dict.fromkeys(shapes))


def parse_args(argv: Optional[List[str]]):
    p = argparse.ArgumentParser(prog="python -m vandrel.benchmark", description=__doc__.splitlines()[0],
                                epilog="The byte and FLOP accounting is in the module's documentation "
                                       "(python -m pydoc vandrel.benchmark).")
    p.add_argument("--quick", action="store_true", help="a few small shapes instead of the whole sweep")
    p.add_argument("--goal", action="store_true",
                   help="exactly the shapes at which the machine-code model compares the e4m3 and bf16 caches "
                        "(python -m tools.devcode.model --goal); no other shape option")
    p.add_argument("--batch", type=int, nargs="+", help="sequences per batch")
    p.add_argument("--seq-q", type=int, nargs="+", help="new query positions per sequence")
    p.add_argument("--heads", type=int, nargs="+", help="query heads")
    p.add_argument("--heads-k", type=int, default=1, help="key heads (default 1)")
    p.add_argument("--seqlens", type=int, nargs="+", help="cached tokens per sequence")
    p.add_argument("--dtypes", nargs="+", choices=sorted(PRECISIONS), help="element types")
    p.add_argument("--topk", type=int, nargs="+",
                   help="sparse decoding over this many listed tokens per query position (0: dense)")
    p.add_argument("--topk-length", type=int, nargs="+",
                   help="sparse shapes: slots read per query position (a top-k length, 0 .. topk)")
    p.add_argument("--sink", action="store_true", help="attention sinks (one logit per query head) in every shape")
    p.add_argument("--varlen", action="store_true",
                   help="dense shapes: a query length per sequence, 1 .. s_q cycling over the batch, packed")
    p.add_argument("--page-size", type=int, nargs="+", help="tokens per cache page (default 64)")
    p.add_argument("--no-causal", dest="causal", action="store_false", help="no causal mask (default: causal)")
    p.add_argument("--cuda-graph", action="store_true", help="GPU: time CUDA-graph replays of the call")
    p.add_argument("--warmup", type=int, help="untimed calls first (default: GPU 10, emulated 1)")
    p.add_argument("--reps", type=int, help="timed calls, the median is reported (default: GPU 50, emulated 3)")
    p.add_argument("--seed", type=int, default=0, help="seed of the random inputs")
    p.add_argument("--csv", metavar="FILE", help="also write the results as CSV")
    p.add_argument("--json", metavar="FILE", help="also write the results (and the accounting) as JSON")
    p.add_argument("--plot", metavar="FILE", help="draw TB/s against the key length (needs matplotlib)")
    args = p.parse_args(argv)
    if vandrel.emulated:
        dense = EMULATED_QUICK if args.quick else EMULATED_SWEEP
        sparse = EMULATED_SPARSE_QUICK if args.quick else EMULATED_SPARSE_SWEEP
    else:
        dense = GPU_QUICK if args.quick else GPU_SWEEP
        sparse = GPU_SPARSE_QUICK if args.quick else GPU_SPARSE_SWEEP
    dense = dict(dense, topk=[0])
    given = ["--quick"] * args.quick + ["--" + key.replace("_", "-") for key in SHAPE_OPTIONS
                                        if getattr(args, key) is not None]
    given += ["--sink"] * args.sink + ["--varlen"] * args.varlen
    if args.goal and given:
        p.error(f"--goal chooses its own shapes; drop {', '.join(given)}")
    # No shape option: both sweeps. Otherwise the options given, with the
    # sparse sweep's defaults when --topk asks for sparse shapes.
    if args.goal:
        parts = GOAL_SWEEP
    elif all(getattr(args, key) is None for key in SHAPE_OPTIONS):
        parts = [dense, sparse, EMULATED_SPARSE_LENGTH if vandrel.emulated else GPU_SPARSE_LENGTH]
        if not args.sink:
            parts.append(EMULATED_SINK if vandrel.emulated else GPU_SINK)
        if not args.varlen:
            parts.append(EMULATED_VARLEN if vandrel.emulated else GPU_VARLEN)
        parts.append(EMULATED_PAGES if vandrel.emulated else GPU_PAGES)
    elif (args.topk is not None and any(args.topk)) or args.topk_length is not None:
        parts = [sparse]
    else:
        parts = [dense]
    parts = [dict({"topk_length": [None], "sink": [False], "varlen": [False], "page_size": [BLOCK_N]}, **part)
             for part in parts]
    args.sweeps = [dict({key: getattr(args, key) if getattr(args, key) is not None else part[key]
                         for key in SHAPE_OPTIONS}, sink=[True] if args.sink else part["sink"],
                        varlen=[True] if args.varlen else part["varlen"]) for part in parts]
    # The options as chosen, for the checks below: every value of any part.
    for key in SHAPE_OPTIONS:
        setattr(args, key, [v for part in args.sweeps for v in part[key]])
    if args.warmup is None:
        args.warmup = 1 if vandrel.emulated else 10
    if args.reps is None:
        args.reps = 3 if vandrel.emulated else 50
    if args.reps < 1 or args.warmup < 0:
        p.error("--reps must be at least 1 and --warmup at least 0")
    if args.cuda_graph and vandrel.emulated:
        p.error("--cuda-graph needs a GPU; the emulated device has no graphs")
    for heads in args.heads:
        if args.heads_k < 1 or heads % args.heads_k:
            p.error(f"--heads {heads} is not a multiple of --heads-k {args.heads_k}")
    if min(args.batch) < 1 or min(args.seq_q) < 1 or min(args.seqlens) < 0:
        p.error("--batch and --seq-q must be positive and --seqlens not negative")
    for page in args.page_size:
        if not 1 <= page <= 256 or page & (page - 1):
            p.error(f"--page-size {page} is not a power of two from 1 to 256")
    for topk in args.topk:
        if topk < 0 or topk % BLOCK_N:
            p.error(f"--topk {topk} is not 0 or a positive multiple of {BLOCK_N}")
    for part in args.sweeps:
        lengths = [n for n in part["topk_length"] if n is not None]
        if lengths and not any(part["topk"]):
            p.error("--topk-length applies to sparse shapes only (--topk)")
        if lengths and not 0 <= min(lengths) <= max(lengths) <= min(t for t in part["topk"] if t):
            p.error(f"--topk-length must lie in 0 .. --topk, got {lengths}")
        if any(part["topk"]) and max(part["batch"]) * max(part["seq_q"]) >= 4096:
            p.error("sparse shapes schedule at most 4095 query positions (--batch times --seq-q)")
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            p.error("--plot needs matplotlib (pip install matplotlib)")
    return args


def format_row(row: dict) -> str:
    return (f"{row['dtype']:>5} {row['batch']:>5} {row['seq_q']:>3} {row['heads']:>4} {row['heads_k']:>4} "
            f"{row['seqlen_k']:>8} {str(row['causal']):>6} {row['topk'] or '-':>5} "
            f"{'-' if row['topk_length'] is None else row['topk_length']:>5} {'yes' if row['sink'] else '-':>4} "
            f"{'yes' if row['varlen'] else '-':>6} {row['page_size']:>4} {row['partitions']:>5} "
            f"{row['time_us']:>12.1f} {row['tbps']:>8.3g} {row['tflops']:>8.3g}")


HEADER = (f"{'dtype':>5} {'batch':>5} {'s_q':>3} {'h_q':>4} {'h_kv':>4} {'seqlen_k':>8} {'causal':>6} "
          f"{'topk':>5} {'len':>5} {'sink':>4} {'varlen':>6} {'page':>4} {'parts':>5} {'time/step us':>12} "
          f"{'TB/s':>8} {'TFLOPS':>8}")


def write_csv(path: str, rows: List[dict]):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=FIELDS)
        writer.writeheader()
        writer.writerows(rows)


def write_json(path: str, rows: List[dict], args):
    doc = dict(
        vandrel=vandrel.__version__, module=vandrel.module_name, device=device_label(),
        timing=timing_label(args.cuda_graph), emulated=vandrel.emulated, torch=torch.__version__,
        warmup=args.warmup, reps=args.reps,
        accounting=__doc__[__doc__.index("Accounting"):].strip(), results=rows,
    )
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")


def plot(path: str, rows: List[dict]):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    series = {}
    for row in rows:
        key = f"{row['dtype']} batch {row['batch']} s_q {row['seq_q']} h_q {row['heads']}"
        if row["topk"]:
            key += f" topk {row['topk']}"
        if row["topk_length"] is not None:
            key += f" length {row['topk_length']}"
        if row["sink"]:
            key += " sinks"
        if row["varlen"]:
            key += " varlen"
        series.setdefault(key, []).append((row["seqlen_k"], row["tbps"]))
    for key, points in series.items():
        points.sort()
        ax.plot([x for x, _ in points], [y for _, y in points], marker="o", label=key)
    ax.set_xscale("log", base=2)
    ax.set_xlabel("key length (tokens)")
    ax.set_ylabel("TB/s")
    title = f"vandrel mha_fwd_kvcache_mla, {rows[0]['device']}\n"
    if rows[0]["emulated"]:
        title += "EMULATED: the emulator's host wall clock, not a GPU figure"
    else:
        title += f"timing: {rows[0]['timing']}"
    ax.set_title(title, fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv: Optional[List[str]] = None) -> List[dict]:
    args = parse_args(argv)
    shapes = shapes_of(args)
    print(f"vandrel {vandrel.__version__} ({vandrel.module_name}) on {device_label()}, torch {torch.__version__}")
    print(f"timing: {timing_label(args.cuda_graph)}, median of {args.reps} after {args.warmup} warm-up call(s)")
    if vandrel.emulated:
        print("EMULATED: the times are the emulator's host wall clock, and TB/s and TFLOPS follow from them; "
              "they are not GPU figures.")
    print("bytes and FLOPs: see python -m pydoc vandrel.benchmark")
    width = len(str(len(shapes)))
    print(" " * (2 * width + 4) + HEADER)
    torch.manual_seed(args.seed)
    gen = torch.Generator().manual_seed(args.seed)
    rows = []
    for i, shape in enumerate(shapes, 1):
        row = run_shape(shape, args, gen)
        rows.append(row)
        print(f"[{i:>{width}}/{len(shapes)}] {format_row(row)}", flush=True)
    if args.csv:
        write_csv(args.csv, rows)
        print(f"wrote {args.csv}")
    if args.json:
        write_json(args.json, rows, args)
        print(f"wrote {args.json}")
    if args.plot:
        plot(args.plot, rows)
        print(f"wrote {args.plot}")
    return rows


if __name__ == "__main__":
    main()
