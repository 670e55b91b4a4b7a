// Warpgroup matrix multiply-accumulate (wgmma) of 16-bit inputs into float32
// accumulators: m64n64k16 with both operands in shared memory and
// m64n256k16 with A in registers.
//
// Every call is warpgroup-collective: the 128 threads 128w .. 128w+127 issue
// the same sequence, and the i-th MMA of each of them is one instruction.
// Its operands, descriptors included, must agree across the warpgroup. The
// product is formed once every thread has issued and committed the
// instruction and one of them waits for it; each thread's accumulators are
// read and written only at that thread's own covering wait, so reading them
// earlier sees the old values, as reading them early on the GPU sees
// garbage.
//
// Operands are read when the product is formed. Bytes that an asynchronous
// copy wrote must have been followed by a fence_proxy_async in the block
// since the copy landed; reading them otherwise ends the launch, because
// the GPU's MMA unit may see the bytes from before the copy.
//
// Arithmetic: the 16 products of one output element are exact in double and
// are summed in double (exact unless their magnitudes differ by more than
// about 2^27); that sum is added to the float accumulator in double and the
// result rounded once to float. One instruction therefore rounds once per
// accumulator element, like the hardware, though the hardware's internal
// alignment may differ in the last bits. In hardware-accuracy mode
// (runtime.h: AccuracyMode) the products are instead added as a pairwise
// tree in float32 rounded toward zero and the tree's sum added to the
// accumulator the same way (a model: NVIDIA does not document the unit's
// internal order and rounding), so that results depending on the exact
// mode's precision show.
#pragma once

#include <cstdint>

namespace emudev {

enum class MmaElem { bf16, f16 };
enum class MmaMajor { K = 0, MN = 1 };

// Orders this thread's ordinary register accesses before the MMAs that
// follow. Needed before the first MMA after every wait.
void wgmma_fence();

// Closes this thread's uncommitted MMAs into a group.
void wgmma_commit_group();

// Returns when at most n of this thread's groups are pending; the MMAs of
// the groups that retire write this thread's accumulators now.
void wgmma_wait_group(int n);

// D (64x64, 32 floats per thread) = A (64x16) * B (16x64) [+ D].
void wgmma_m64n64k16_ss(MmaElem elem, std::uint64_t desc_a, std::uint64_t desc_b, float* d,
                        bool scale_d, MmaMajor a_major, MmaMajor b_major);

// D (64x256, 128 floats per thread) = A (64x16, four registers of two
// elements per thread, read when the product is formed) * B (16x256) [+ D].
void wgmma_m64n256k16_rs(MmaElem elem, const std::uint32_t* a, std::uint64_t desc_b, float* d,
                         bool scale_d, MmaMajor b_major);

// ---- fragment layouts -----------------------------------------------------
// Where warpgroup thread t (0..127) holds an element of a matrix operand.
struct FragmentCoord {
  int row;
  int col;
};
// Accumulator register i of an m64nN instruction (row < 64, col < N).
FragmentCoord mma_accumulator_coord(int t, int i);
// Half e (0 = low) of A register j (0..3) of the register form (col < 16).
FragmentCoord mma_register_operand_coord(int t, int j, int e);

// ---- shared-memory matrix descriptors ---------------------------------

// The fields of a 64-bit descriptor, byte quantities already scaled.
struct MmaDescriptor {
  std::uint32_t start;        // shared address of the operand
  std::uint32_t lbo;          // leading-dimension byte offset
  std::uint32_t sbo;          // stride-dimension byte offset
  std::uint32_t base_offset;  // swizzle pattern phase (bits 49-51)
  std::uint32_t swizzle;      // 0 none, 1 = 128 B, 2 = 64 B, 3 = 32 B
};

MmaDescriptor decode_mma_descriptor(std::uint64_t desc);

// Shared address of element (mn, k), k < 16, of a 16-bit operand described
// by desc in the given major-ness, swizzle applied: mn is the row of A
// (M index) or the column of B (N index). Descriptors the emulator cannot
// interpret (reserved bits set, a non-zero base offset) end the launch.
std::uint32_t mma_operand_address(std::uint64_t desc, MmaMajor major, int mn, int k);

}  // namespace emudev
