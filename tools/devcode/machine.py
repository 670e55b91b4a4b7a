"""The figures of the machine that the per-block model (model.py) uses, in
one place, each with where it comes from. Published figures name the NVIDIA
document; the others are assumptions of the model, said so, and every
result the model prints is labelled as a model for that reason.

Documents:
  [DS]  NVIDIA H100 Tensor Core GPU datasheet (H100 SXM column)
  [WP]  NVIDIA H100 Tensor Core GPU Architecture whitepaper
  [PG]  CUDA C++ Programming Guide: "Arithmetic Instructions" throughput
        table (compute capability 9.0 column) and "Multiprocessor Level"
        (latency hiding)
  [PTX] PTX ISA: wgmma.mma_async, cp.async, cp.async.bulk.prefetch, bar
"""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Machine:
    name: str
    sms: int
    clock_hz: float
    tensor_flops_per_clk: int  # dense 16-bit operands, float32 accumulators, per SM
    schedulers: int  # per SM; each issues one warp instruction per clock
    mufu_per_clk: int  # exp2/log2/rcp results per clock per SM
    hbm_bytes_per_s: float
    l2_bytes_per_s: float
    dram_latency: int  # cycles, issue of a global load to its data in a register / shared memory
    l2_latency: int  # cycles, the same for a load whose lines are in L2 (prefetched far enough ahead)
    shared_latency: int  # cycles, LDS / LDC / SHFL to the consumer
    alu_latency: int  # cycles, a dependent ordinary arithmetic instruction
    mufu_latency: int
    mma_latency: int  # cycles from the last MMA of a group leaving the tensor cores to its wait returning
    barrier_latency: int  # cycles from the last arrival at a named barrier to the waiting warps' next issue
    piece_round_trips: int  # memory round trips a sequence piece costs beyond its blocks (prologue, epilogue)
    sources: tuple  # (field, source) pairs


SOURCES = (
    ("sms", "[WP]/[DS] H100 SXM5: 132 SMs"),
    (
        "tensor_flops_per_clk",
        "[WP] per SM per clock, dense FP16/BF16 with FP32 accumulate: 1024 FMA "
        "(2x A100's 512) = 4096 FLOP; with 132 SMs it gives [DS]'s 989 TFLOPS dense "
        "(1979 with sparsity) at the clock below",
    ),
    (
        "clock_hz",
        "derived: [DS] 989.4 dense FP16 TFLOPS / (132 SMs x 4096 FLOP per clock) = 1.83 GHz, the "
        "boost clock the peak figures are quoted at",
    ),
    (
        "schedulers",
        "[WP] four SM sub-partitions, each with one warp scheduler dispatching one warp instruction per clock",
    ),
    (
        "mufu_per_clk",
        "[PG] throughput table, compute capability 9.0: 16 results per clock per SM for 32-bit exp2, log2, reciprocal",
    ),
    ("hbm_bytes_per_s", "[DS] H100 SXM: 3.35 TB/s HBM3"),
    (
        "l2_bytes_per_s",
        "ASSUMED: NVIDIA publishes no L2 bandwidth for H100; 5.5 TB/s, of the order that microbenchmarks report",
    ),
    (
        "dram_latency",
        "ASSUMED: 700 cycles for a load under load; [PG] says only that an off-chip access costs hundreds of cycles",
    ),
    (
        "l2_latency",
        "ASSUMED: 300 cycles for a load that hits L2 under load; NVIDIA publishes no figure, "
        "microbenchmarks report about 260 unloaded",
    ),
    ("shared_latency", "ASSUMED: 30 cycles"),
    (
        "alu_latency",
        "[PG] Multiprocessor Level: about 4 cycles for a dependent arithmetic instruction "
        "(stated for 7.x, assumed for 9.0)",
    ),
    ("mufu_latency", "ASSUMED: 20 cycles"),
    ("mma_latency", "ASSUMED: 100 cycles of pipeline after a group's last MMA ([PTX] gives no figure)"),
    ("barrier_latency", "ASSUMED: 20 cycles"),
    ("piece_round_trips", "ASSUMED: 2 (query and first key tile before the loop, output after it)"),
)

H100_SXM = Machine(
    name="H100 SXM (model)",
    sms=132,
    clock_hz=989.4e12 / (132 * 4096),
    tensor_flops_per_clk=4096,
    schedulers=4,
    mufu_per_clk=16,
    hbm_bytes_per_s=3.35e12,
    l2_bytes_per_s=5.5e12,
    dram_latency=700,
    l2_latency=300,
    shared_latency=30,
    alu_latency=4,
    mufu_latency=20,
    mma_latency=100,
    barrier_latency=20,
    piece_round_trips=2,
    sources=SOURCES,
)


def per_sm_bytes_per_clk(machine, bytes_per_s):
    """An SM's even share of a bandwidth, in bytes per clock."""
    return bytes_per_s / machine.sms / machine.clock_hz
