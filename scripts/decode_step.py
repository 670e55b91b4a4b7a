"""One decoding step of a sample batch with vandrel.

Runs on the GPU when an sm_90a device is present, otherwise on the emulated
device (CPU tensors). For now the step is the schedule: get_mla_metadata
for the sample batch, printed partition by partition, with the number of
pieces every sequence is cut into.

    python scripts/decode_step.py [--seqlens 1 700 4096 ...] [--heads 128] [--heads-k 1] [--seq-q 1]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "torch-ext"))

import torch  # noqa: E402

import vandrel  # noqa: E402

BLOCK_N = 64
# A mix of short, odd and long sequences so that some of them straddle
# partitions and get split.
SAMPLE_SEQLENS = [1, 63, 64, 700, 1025, 4096, 8191, 16384]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seqlens", type=int, nargs="+", default=SAMPLE_SEQLENS, help="key length of every sequence")
    p.add_argument("--heads", type=int, default=128, help="query heads")
    p.add_argument("--heads-k", type=int, default=1, help="key heads")
    p.add_argument("--seq-q", type=int, default=1, help="new query positions per sequence")
    return p.parse_args(argv)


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


def print_schedule(seqlens, tile_scheduler_metadata, num_splits):
    blocks = [(n + BLOCK_N - 1) // BLOCK_N for n in seqlens]
    print(f"batch {len(seqlens)}: key lengths {seqlens}, key blocks {blocks}")
    print(f"{tile_scheduler_metadata.shape[0]} partitions (begin sequence:token .. end sequence:token, first split):")
    for part, row in enumerate(tile_scheduler_metadata.tolist()):
        begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx = row[:5]
        if begin_idx >= len(seqlens):
            print(f"  {part:4d}: idle")
        else:
            print(f"  {part:4d}: {begin_idx}:{begin_seqlen} .. {end_idx}:{end_seqlen}  split {begin_n_split_idx}")
    prefix = num_splits.tolist()
    print(f"num_splits {prefix}")
    for b, n in enumerate(seqlens):
        pieces = prefix[b + 1] - prefix[b]
        slots = f"slots {prefix[b]}..{prefix[b + 1] - 1}" if pieces else "no slot"
        print(f"  sequence {b}: {n} keys, {pieces} piece(s), {slots}")


def main(argv=None):
    args = parse_args(argv)
    if args.heads % args.heads_k:
        sys.exit("--heads must be a multiple of --heads-k")
    device = "cpu" if vandrel.emulated else "cuda"
    rows_per_head_k = args.seq_q * args.heads // args.heads_k
    print(f"vandrel {vandrel.module_name} on {device_name()}")
    print(f"{args.heads} query heads over {args.heads_k} key head(s), {args.seq_q} query position(s) "
          f"-> {rows_per_head_k} rows per key head")

    seqlens_k = torch.tensor(args.seqlens, dtype=torch.int32, device=device)
    tile_scheduler_metadata, num_splits = vandrel.get_mla_metadata(seqlens_k, rows_per_head_k, args.heads_k)
    synchronize()
    print_schedule(args.seqlens, tile_scheduler_metadata.cpu(), num_splits.cpu())


if __name__ == "__main__":
    main()
