"""One decoding step of a sample batch with vandrel.

Runs on the GPU when an sm_90a device is present, otherwise on the emulated
device (CPU tensors): get_mla_metadata for the sample batch, printed
partition by partition with the number of pieces every sequence is cut
into, then mha_fwd_kvcache_mla on a random query and paged cache, whose
output is compared with a float64 reference computed on the host. With
--topk, a sparse step instead: every query position attends to topk random
tokens of its sequence (fewer, padded with -1, in a shorter one), with the
schedule of get_mla_metadata(..., topk=, seqlen_q=). The cache is
written token by token with append_kv_cache, in the format --kv-format
names (by default the query's type; "e4m3" quantises it with one scale
calibrated on the sample, "e4m3_block_scaled" with a scale per 128 latent
channels of every row and the rotary part in bfloat16), and the reference
reads it back. --topk-length N
(or random) adds a top-k length per position: only its first N slots (a
random 0..topk per position) are read, the slots past it keep their tokens.
--sink adds random attention sinks, one logit per query head, to the dense
or the sparse step, with any cache format. --varlen gives the step (dense
or sparse) a query length per sequence: sequence b gets b % S + 1 new
positions (S = --seq-q, 4 by default), packed into one query with
cu_seqlens_q (and max_seqlen_q = S for a dense step; a sparse step's
schedule is get_mla_metadata(..., topk=, cu_seqlens_q=, total_q=)).

    python scripts/decode_step.py [--seqlens 1 700 4096 ...] [--heads 128] [--heads-k 1] [--seq-q 1]
                                  [--dtype bf16|fp16] [--kv-format bf16|fp16|e4m3|e4m3_block_scaled]
                                  [--causal | --topk K [--topk-length N|random]] [--sink] [--varlen]
                                  [--seed 0]

It ends with the tolerance and PASS or FAIL; the exit status is 1 on FAIL.
The arguments are read before vandrel is imported, so --help and a bad
argument need no built module.
"""

import argparse
import itertools
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "torch-ext"))

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

# Imported by main() once the arguments are read.
vandrel = None


def _load_formats():
    """The cache formats' names and layouts, read without importing the
    package (which loads the extension module)."""
    import importlib.util

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "torch-ext", "vandrel", "_formats.py")
    spec = importlib.util.spec_from_file_location("_vandrel_step_formats", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_formats = _load_formats()

BLOCK_N = 64
HEAD_SIZE, HEAD_SIZE_V = 576, 512
# A mix of short, odd and long sequences so that some of them straddle
# partitions and get split.
SAMPLE_SEQLENS = [1, 63, 64, 700, 1025, 4096, 8191, 16384]
# The emulator runs every thread of every block on the host: a shorter
# sample that still splits sequences keeps the step within seconds.
EMULATED_SAMPLE_SEQLENS = [1, 63, 64, 700, 1025, 2100]


def at_least(low):
    def number(text):
        value = int(text)
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        return value

    number.__name__ = "integer"
    return number


def multiple_of_64(text):
    value = int(text)
    if value <= 0 or value % 64:
        raise argparse.ArgumentTypeError(f"must be a positive multiple of 64, got {value}")
    return value


multiple_of_64.__name__ = "integer"


def topk_length_arg(text):
    if text == "random":
        return text
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 'random' or at least 0, got {value}")
    return value


topk_length_arg.__name__ = "length"


def page_size_arg(text):
    value = int(text)
    if not (1 <= value <= 256 and value & (value - 1) == 0):
        raise argparse.ArgumentTypeError(f"must be a power of two from 1 to 256, got {value}")
    return value


page_size_arg.__name__ = "page size"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seqlens", type=at_least(0), nargs="+",
                   help="key length of every sequence (default: "
                        f"{' '.join(map(str, EMULATED_SAMPLE_SEQLENS))} on the emulated device, "
                        f"{' '.join(map(str, SAMPLE_SEQLENS))} on a GPU)")
    p.add_argument("--heads", type=at_least(1), default=128, help="query heads, a multiple of --heads-k")
    p.add_argument("--heads-k", type=at_least(1), default=1, help="key heads")
    p.add_argument("--seq-q", type=at_least(1), default=None,
                   help="new query positions per sequence (1; with --varlen at most, 4)")
    p.add_argument("--dtype", choices=["bf16", "fp16"], default="bf16", help="element type of the query")
    p.add_argument("--kv-format", choices=_formats.KV_FORMATS, default=None,
                   help="format of the cache (default: the query's type; e4m3 with one scale)")
    p.add_argument("--page-size", type=page_size_arg, default=BLOCK_N,
                   help="tokens per cache page, a power of two from 1 to 256 (default 64)")
    p.add_argument("--causal", action="store_true", help="causal masking among the new query positions")
    p.add_argument("--topk", type=multiple_of_64, default=0,
                   help="sparse step: tokens listed per query position (a positive multiple of 64)")
    p.add_argument("--topk-length", type=topk_length_arg, default=None,
                   help="sparse step: slots read per query position, 0 .. --topk, or 'random' (one per position)")
    p.add_argument("--sink", action="store_true", help="random attention sinks, one logit per query head")
    p.add_argument("--varlen", action="store_true",
                   help="a query length per sequence (1 .. --seq-q, cycling), as one packed query")
    p.add_argument("--seed", type=int, default=0, help="seed of the random query and cache")
    p.add_argument("--model", metavar="tiny-FAMILY", help="generate with a tiny random-weight transformers model "
                   "of FAMILY (glm4_moe_lite, glm_moe_dsa, deepseek_v3, minicpm3, mistral4, hy_v4, kimi_linear) with and "
                   "without vandrel (needs transformers)")
    args = p.parse_args(argv)
    if args.heads % args.heads_k:
        p.error(f"--heads must be a multiple of --heads-k, got {args.heads} and {args.heads_k}")
    if args.topk and args.causal:
        p.error("--causal does not apply to a sparse step (--topk)")
    if args.kv_format is None:
        args.kv_format = args.dtype
    if args.kv_format in (_formats.BF16, _formats.FP16) and args.kv_format != args.dtype:
        p.error(f"--kv-format {args.kv_format} needs --dtype {args.kv_format}: a 16-bit cache has the query's type")
    if args.seq_q is None:
        args.seq_q = 4 if args.varlen else 1
    if args.sink and args.model:
        p.error("--sink applies to the sample step, not to --model")
    if args.varlen and args.model:
        p.error("--varlen applies to the sample step, not to --model")
    if args.topk_length is not None:
        if not args.topk:
            p.error("--topk-length applies to a sparse step only (--topk)")
        if args.topk_length != "random" and args.topk_length > args.topk:
            p.error(f"--topk-length must be at most --topk ({args.topk}), got {args.topk_length}")
    return args


def device_name():
    if not vandrel.emulated:
        return torch.cuda.get_device_name()
    return "emulated sm_90a device"


def synchronize():
    if vandrel.emulated:
        status = vandrel.emu.emudev_device_synchronize()
        if status != 0:
            detail = vandrel.emu.emudev_last_diagnostic().decode()
            raise RuntimeError(f"emulated device failed with status {status}: {detail}")
    else:
        torch.cuda.synchronize()


def print_schedule(seqlens, tile_scheduler_metadata, num_splits, item="sequence"):
    blocks = [(n + BLOCK_N - 1) // BLOCK_N for n in seqlens]
    print(f"{len(seqlens)} {item}s: key lengths {seqlens}, key blocks {blocks}")
    print(f"{tile_scheduler_metadata.shape[0]} partitions (begin sequence:token .. end sequence:token, first split):")
    idle = []
    for part, row in enumerate(tile_scheduler_metadata.tolist()):
        begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx = row[:5]
        if begin_idx >= len(seqlens):
            idle.append(part)
        else:
            print(f"  {part:4d}: {begin_idx}:{begin_seqlen} .. {end_idx}:{end_seqlen}  split {begin_n_split_idx}")
    if idle:
        # Once the batch is used up, every later partition is empty.
        print(f"  {idle[0]:4d}..{idle[-1]}: idle ({len(idle)} partitions)")
    prefix = num_splits.tolist()
    print(f"num_splits {prefix}")
    for b, n in enumerate(seqlens):
        pieces = prefix[b + 1] - prefix[b]
        slots = f"slots {prefix[b]}..{prefix[b + 1] - 1}" if pieces else "no slot"
        print(f"  {item} {b}: {n} keys, {pieces} piece(s), {slots}")


def sample_batch(seqlens, seq_q, heads, heads_k, dtype, seed, page):
    """Random query, the cache rows of every sequence's tokens in token
    order, and a block table whose pages (of `page` tokens) are shuffled
    over one cache, as a serving engine's allocator leaves them."""
    gen = torch.Generator().manual_seed(seed)
    blocks = [(n + page - 1) // page for n in seqlens]
    num_pages = max(sum(blocks), 1)
    pages = torch.randperm(num_pages, generator=gen).to(torch.int32)
    block_table = torch.zeros(len(seqlens), max(max(blocks), 1), dtype=torch.int32)
    at = 0
    for b, n in enumerate(blocks):
        block_table[b, :n] = pages[at : at + n]
        at += n
    rows = torch.randn(sum(seqlens), heads_k, HEAD_SIZE, generator=gen).to(dtype)
    q = torch.randn(len(seqlens), seq_q, heads, HEAD_SIZE, generator=gen).to(dtype)
    return q, rows, block_table, num_pages


def real_values(k_cache, kv_format):
    """The real values of a host cache in float64, (..., 576)."""
    if kv_format != _formats.E4M3_BLOCK_SCALED:
        return k_cache.double()
    groups = _formats.SCALE_GROUPS
    codes = k_cache[..., : _formats.LATENT_CHANNELS].contiguous().view(torch.float8_e4m3fn).double()
    scales = k_cache[..., _formats.BLOCK_SCALED_SCALES_OFFSET : _formats.BLOCK_SCALED_ROPE_OFFSET].contiguous()
    scales = scales.view(torch.float32).double().repeat_interleave(_formats.SCALE_GROUP, -1)
    rope = k_cache[..., _formats.BLOCK_SCALED_ROPE_OFFSET :].contiguous().view(torch.bfloat16).double()
    assert scales.shape[-1] == groups * _formats.SCALE_GROUP
    return torch.cat([codes * scales, rope], dim=-1)


def fill_cache(rows, seqlens, block_table, num_pages, kv_format, device, page):
    """Writes every sequence's rows into its pages with append_kv_cache, in
    one call; pages and rows no token names stay zero. Returns the device
    cache, its kv_scale (e4m3: the sample's largest magnitude / 448, else
    None), and the real values of the whole cache on the host, read back."""
    slots = torch.cat([block_table[b, torch.arange(n) // page].long() * page + torch.arange(n) % page
                       for b, n in enumerate(seqlens)])
    k_cache = torch.zeros(num_pages, page, rows.shape[1], _formats.ROW_SIZES[kv_format],
                          dtype=_formats.CACHE_DTYPES[kv_format], device=device)
    kv_scale = None
    if kv_format == _formats.E4M3:
        amax = rows.float().abs().max().item() if rows.numel() else 0.0
        kv_scale = torch.tensor([amax / _formats.E4M3_MAX or 1.0], dtype=torch.float32, device=device)
    latent, rope = rows[..., : _formats.LATENT_CHANNELS], rows[..., _formats.LATENT_CHANNELS :]
    status = vandrel.append_kv_cache(k_cache, slots.to(device), latent.to(device), rope.to(device), kv_format,
                                     kv_scale)
    synchronize()
    refused = int(status.count_nonzero())
    if refused:
        sys.exit(f"append_kv_cache refused {refused} of {len(slots)} tokens")
    real = real_values(k_cache.cpu(), kv_format)
    if kv_scale is not None:
        real = real * kv_scale.item()
    if kv_format in (_formats.BF16, _formats.FP16) and not torch.equal(real.view(-1, *rows.shape[1:])[slots],
                                                                      rows.double()):
        sys.exit("append_kv_cache wrote other values than it was given")
    print(f"cache written by append_kv_cache: {len(slots)} tokens into {num_pages} pages of {page}, format {kv_format}"
          + (f", kv_scale {kv_scale.item():.4e}" if kv_scale is not None else ""))
    return k_cache, kv_scale, real


def sample_indices(seqlens, seq_q, topk, seed):
    """Per query position min(L, topk) distinct random tokens of its
    sequence in random slots, -1 in the others."""
    gen = torch.Generator().manual_seed(seed + 1)
    indices = torch.full((len(seqlens), seq_q, topk), -1, dtype=torch.int32)
    for b, n in enumerate(seqlens):
        for p in range(seq_q):
            m = min(n, topk)
            slots = torch.randperm(topk, generator=gen)[:m]
            indices[b, p, slots] = torch.randperm(n, generator=gen)[:m].to(torch.int32)
    return indices


def sample_topk_length(seqlens, seq_q, topk, length, seed):
    """(batch, seq_q) int32: `length` everywhere, or a random 0 .. topk per
    position."""
    if length != "random":
        return torch.full((len(seqlens), seq_q), length, dtype=torch.int32)
    gen = torch.Generator().manual_seed(seed + 2)
    return torch.randint(0, topk + 1, (len(seqlens), seq_q), generator=gen, dtype=torch.int32)


def sparse_reference(q, kcache, block_table, indices, scale, topk_length=None):
    """Float64 attention of every query position over exactly its listed
    tokens (within its first topk_length slots); a position without one
    gives zeros and a log-sum-exp of +inf."""
    b, s, h, d = q.shape
    hk, page = kcache.shape[2], kcache.shape[1]
    out = torch.zeros(b, s, h, HEAD_SIZE_V, dtype=torch.float64)
    lse = torch.full((b, h, s), math.inf, dtype=torch.float64)
    for i in range(b):
        for p in range(s):
            listed = indices[i, p] if topk_length is None else indices[i, p, : int(topk_length[i, p])]
            t = listed[listed >= 0].long()
            if t.numel() == 0:
                continue
            k = kcache[block_table[i, t // page].long(), t % page].double()  # (m, hk, d)
            k = k.permute(1, 0, 2).repeat_interleave(h // hk, dim=0)
            scores = (q[i, p].double().unsqueeze(1) @ k.transpose(1, 2)).squeeze(1) * scale  # (h, m)
            out[i, p] = (torch.softmax(scores, -1).unsqueeze(1) @ k[..., :HEAD_SIZE_V]).squeeze(1)
            lse[i, :, p] = torch.logsumexp(scores, -1)
    return out, lse


def reference(q, kcache, block_table, seqlens, scale, causal):
    """Float64 attention of every sequence over its gathered pages; a query
    row that sees no key gives zeros and a log-sum-exp of +inf."""
    b, s, h, d = q.shape
    hk, page = kcache.shape[2], kcache.shape[1]
    out = torch.zeros(b, s, h, HEAD_SIZE_V, dtype=torch.float64)
    lse = torch.full((b, h, s), math.inf, dtype=torch.float64)
    for i, n in enumerate(seqlens):
        if n == 0:
            continue
        k = kcache[block_table[i, : (n + page - 1) // page].long()].reshape(-1, hk, d)[:n].double()
        k = k.permute(1, 0, 2).repeat_interleave(h // hk, dim=0)
        qi = q[i].double().permute(1, 0, 2)
        pos, key = torch.arange(s).unsqueeze(1), torch.arange(n).unsqueeze(0)
        mask = key <= n - s + pos if causal and s > 1 else torch.ones(s, n, dtype=torch.bool)
        seen = mask.any(-1)
        if not seen.any():
            continue
        o = F.scaled_dot_product_attention(qi[:, seen], k, k[..., :HEAD_SIZE_V], attn_mask=mask[seen], scale=scale)
        scores = (qi @ k.transpose(1, 2) * scale).masked_fill(~mask, -math.inf)
        out[i][seen] = o.permute(1, 0, 2)
        lse[i][:, seen] = torch.logsumexp(scores[:, seen], -1)
    return out, lse


MODEL_PROMPT_LENS = [70, 45]
MODEL_NEW_TOKENS = 6


def run_model(args):
    """--model tiny-FAMILY: greedy generation of a left-padded batch with the
    model's own attention and through vandrel; both token lists, the largest
    logit difference over the steps both runs share, and a failure when
    the tokens part although the model's own choice was not a near-tie."""
    from vandrel.integrations import tiny_models
    import vandrel.integrations.transformers as vt

    family = args.model.removeprefix("tiny-")
    if not args.model.startswith("tiny-") or family not in tiny_models.FAMILIES:
        sys.exit(f"--model must be tiny-<family>, family one of {', '.join(sorted(tiny_models.FAMILIES))}")
    device = "cpu" if vandrel.emulated else "cuda"
    dtype = {"bf16": torch.bfloat16, "fp16": torch.float16}[args.dtype]
    model = tiny_models.tiny_model(family, seed=args.seed, dtype=dtype).to(device)
    model.generation_config.pad_token_id = 0
    gen = torch.Generator().manual_seed(args.seed + 1)
    width = max(MODEL_PROMPT_LENS)
    ids = torch.zeros(len(MODEL_PROMPT_LENS), width, dtype=torch.long)
    mask = torch.zeros_like(ids)
    for i, n in enumerate(MODEL_PROMPT_LENS):
        ids[i, width - n:] = torch.randint(1, model.config.vocab_size, (n,), generator=gen)
        mask[i, width - n:] = 1
    kwargs = dict(attention_mask=mask.to(device), max_new_tokens=MODEL_NEW_TOKENS, do_sample=False,
                  output_scores=True, return_dict_in_generate=True)
    print(f"tiny {family} model ({args.dtype}, {model.config.num_attention_heads} heads, "
          f"{model.config.num_hidden_layers} layers), prompts of {MODEL_PROMPT_LENS} tokens (left-padded), "
          f"{MODEL_NEW_TOKENS} new tokens")
    with torch.no_grad():
        own = model.generate(ids.to(device), **kwargs)
        vt.enable(model)
        fast = model.generate(ids.to(device), **kwargs)
    own_tokens, fast_tokens = own.sequences[:, width:].tolist(), fast.sequences[:, width:].tolist()
    print(f"model's own attention: {own_tokens}")
    print(f"through vandrel:       {fast_tokens}")
    # Scores are comparable while both runs have produced the same tokens.
    parted = [t for t in range(MODEL_NEW_TOKENS) if own.sequences[:, width + t].ne(fast.sequences[:, width + t]).any()]
    shared = parted[0] if parted else MODEL_NEW_TOKENS
    steps = range(min(shared + 1, MODEL_NEW_TOKENS))
    diff = max((own.scores[t].float() - fast.scores[t].float()).abs().max().item() for t in steps)
    print(f"largest logit difference over {len(steps)} step(s): {diff:.3e}")
    if own_tokens == fast_tokens:
        print("same tokens")
        return
    top2 = own.scores[shared].float().topk(2, dim=-1).values
    margin = (top2[:, 0] - top2[:, 1]).min().item()
    print(f"the tokens part at step {shared}; the model's own top-two margin there: {margin:.3e}")
    if margin > 2 * diff:
        sys.exit("vandrel's tokens differ where the model's own choice was clear")


def sample_sinks(heads, seed):
    """One logit per query head, spread over -8 .. 8."""
    g = torch.Generator().manual_seed(seed + 3)
    return (torch.rand(heads, generator=g) * 16 - 8).float()


def with_sinks(out, lse, sinks):
    """The reference's rows with the sinks' terms: lse' = logaddexp(lse,
    sink), out' = out * exp(lse - lse'); a row without keys (+inf) gets
    lse' = sink and stays zero."""
    s = sinks.double().view(1, -1, 1).expand_as(lse)
    new_lse = torch.where(torch.isinf(lse), s, torch.logaddexp(lse, s))
    weight = torch.exp(lse - new_lse).nan_to_num(0.0)
    return out * weight.transpose(1, 2).unsqueeze(-1), new_lse


def main(argv=None):
    args = parse_args(argv)
    if os.environ.get("VANDREL_STEP_ARGS_ONLY"):
        # scripts/run-step.sh: the arguments are checked before the build.
        return 0
    global vandrel
    import vandrel

    if args.model:
        return run_model(args)
    if args.seqlens is None:
        args.seqlens = EMULATED_SAMPLE_SEQLENS if vandrel.emulated else SAMPLE_SEQLENS
    device = "cpu" if vandrel.emulated else "cuda"
    # With --varlen the batch is built with --seq-q positions per sequence
    # and packed: the positions a sequence does not have are left out.
    qlens = [b % args.seq_q + 1 for b in range(len(args.seqlens))] if args.varlen else None
    rows_per_head_k = args.seq_q * args.heads // args.heads_k
    print(f"vandrel {vandrel.__version__} ({vandrel.module_name}) on {device_name()}")
    if qlens is None:
        print(f"{args.heads} query heads over {args.heads_k} key head(s), {args.seq_q} query position(s) "
              f"-> {rows_per_head_k} rows per key head")
    else:
        print(f"{args.heads} query heads over {args.heads_k} key head(s), query lengths {qlens} packed "
              f"({sum(qlens)} positions) -> {args.heads // args.heads_k} rows per key head and position")

    seqlens_k = torch.tensor(args.seqlens, dtype=torch.int32, device=device)
    cu_seqlens_q = None
    if qlens is not None:
        cu_seqlens_q = torch.tensor([0] + list(itertools.accumulate(qlens)), dtype=torch.int32, device=device)
        print(f"query lengths per sequence: {qlens} (packed: {sum(qlens)} positions, cu_seqlens_q "
              f"{cu_seqlens_q.tolist()})")
    if qlens is not None and args.topk:
        tile_scheduler_metadata, num_splits = vandrel.get_mla_metadata(
            seqlens_k, args.heads // args.heads_k, args.heads_k, topk=args.topk, cu_seqlens_q=cu_seqlens_q,
            total_q=sum(qlens))
        synchronize()
        print(f"sparse step: {args.topk} listed tokens per query position, one work item per position")
        items = [min(n, args.topk) for n, m in zip(args.seqlens, qlens) for _ in range(m)]
        print_schedule(items, tile_scheduler_metadata.cpu(), num_splits.cpu(), item="position")
    elif args.topk:
        tile_scheduler_metadata, num_splits = vandrel.get_mla_metadata(
            seqlens_k, rows_per_head_k, args.heads_k, topk=args.topk, seqlen_q=args.seq_q)
        synchronize()
        print(f"sparse step: {args.topk} listed tokens per query position, one work item per position")
        if args.topk_length is not None:
            print(f"top-k length per position: {args.topk_length} (the schedule stays the one above: a shorter "
                  "position only runs faster)")
        items = [min(n, args.topk) for n in args.seqlens for _ in range(args.seq_q)]
        print_schedule(items, tile_scheduler_metadata.cpu(), num_splits.cpu(), item="position")
    else:
        tile_scheduler_metadata, num_splits = vandrel.get_mla_metadata(seqlens_k, rows_per_head_k, args.heads_k)
        synchronize()
        print_schedule(args.seqlens, tile_scheduler_metadata.cpu(), num_splits.cpu())

    dtype = {"bf16": torch.bfloat16, "fp16": torch.float16}[args.dtype]
    q, rows, block_table, num_pages = sample_batch(args.seqlens, args.seq_q, args.heads, args.heads_k, dtype,
                                                   args.seed, args.page_size)
    # kcache: the real values of the cache on the host, for the reference.
    k_cache, kv_scale, kcache = fill_cache(rows, args.seqlens, block_table, num_pages, args.kv_format, device,
                                           args.page_size)
    if args.kv_format == _formats.E4M3_BLOCK_SCALED:
        # The kernel's tile holds every real value rounded once to the
        # query's type; the reference reads the same values.
        kcache = kcache.to(dtype).double()
        print(f"reference: the real values rounded once to {args.dtype}, as the attention's tiles hold them")
    indices = sample_indices(args.seqlens, args.seq_q, args.topk, args.seed) if args.topk else None
    topk_length = None
    if args.topk_length is not None:
        topk_length = sample_topk_length(args.seqlens, args.seq_q, args.topk, args.topk_length, args.seed)
    sinks = sample_sinks(args.heads, args.seed) if args.sink else None
    if sinks is not None:
        print(f"attention sinks: one per query head, {sinks.min().item():.2f} .. {sinks.max().item():.2f}")

    def packed(t):
        # (batch, s_q, ...) -> (total_q, ...): the positions each sequence has.
        return t if qlens is None or t is None else torch.cat([t[b, :m] for b, m in enumerate(qlens)])

    out, lse = vandrel.mha_fwd_kvcache_mla(
        packed(q).to(device), k_cache, block_table.to(device), seqlens_k, HEAD_SIZE_V,
        tile_scheduler_metadata, num_splits, causal=args.causal, kv_scale=kv_scale, kv_format=args.kv_format,
        indices=None if indices is None else packed(indices).to(device),
        topk_length=None if topk_length is None else packed(topk_length).to(device),
        attn_sink=None if sinks is None else sinks.to(device),
        cu_seqlens_q=cu_seqlens_q, max_seqlen_q=None if qlens is None or args.topk else args.seq_q,
    )
    synchronize()
    out, lse = out.cpu(), lse.cpu()
    print(f"output {tuple(out.shape)} {out.dtype}, log-sum-exp {tuple(lse.shape)} {lse.dtype}")

    if indices is not None:
        ref_out, ref_lse = sparse_reference(q, kcache, block_table, indices, HEAD_SIZE**-0.5, topk_length)
    elif qlens is not None:
        # Every sequence on its own with its own positions, packed like out.
        parts = [reference(q[b : b + 1, :n], kcache, block_table[b : b + 1], [args.seqlens[b]], HEAD_SIZE**-0.5,
                           args.causal) for b, n in enumerate(qlens)]
        if sinks is not None:
            parts = [with_sinks(o, s, sinks) for o, s in parts]
        ref_out = torch.cat([o[0] for o, _ in parts])
        ref_lse = torch.cat([s[0] for _, s in parts], dim=1)
    else:
        ref_out, ref_lse = reference(q, kcache, block_table, args.seqlens, HEAD_SIZE**-0.5, args.causal)
    if sinks is not None and (qlens is None or indices is not None):
        ref_out, ref_lse = with_sinks(ref_out, ref_lse, sinks)
    if qlens is not None and indices is not None:
        # The packed layouts: out (total_q, h_q, 512), lse (h_q, total_q).
        ref_out, ref_lse = packed(ref_out), packed(ref_lse.transpose(1, 2)).t()
    finite = ~torch.isinf(ref_lse)
    lse_diff = (lse.double() - ref_lse)[finite].abs().max().item() if finite.any() else 0.0
    out_diff = (out.double() - ref_out).abs().max().item()
    print(f"largest difference from the float64 reference: output {out_diff:.3e}, log-sum-exp {lse_diff:.3e}")
    # Probabilities are rounded to the element type before the value product,
    # so an output may be off by a few units of its rounding times the
    # largest value; the log-sum-exp is float32 all the way.
    unit = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}[dtype]
    vmax = kcache[..., :HEAD_SIZE_V].abs().max().item()
    out_bound = 4 * unit * vmax
    lse_bound = 1e-4
    print(f"tolerance: output {out_bound:.3e} (4 units of {args.dtype} rounding times the largest value), "
          f"log-sum-exp {lse_bound:.0e}; a row that sees no key must give log-sum-exp "
          f"{'its sink' if sinks is not None else '+inf'}")
    faults = []
    if not out_diff <= out_bound:
        faults.append(f"output off by {out_diff:.3e}")
    if not lse_diff <= lse_bound:
        faults.append(f"log-sum-exp off by {lse_diff:.3e}")
    if not torch.isinf(lse).eq(~finite).all():
        faults.append("+inf log-sum-exp where the reference has none, or the reverse")
    if faults:
        print(f"FAIL: {'; '.join(faults)}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
