// Device-side platform selection. Kernels reach every architecture-specific
// primitive through this header: named barriers, 16-byte asynchronous
// copies, the L2 bulk prefetch, the proxy fence, the warpgroup MMA atoms
// and their shared-memory descriptors, matrix stores, the e4m3 conversions, the approximate
// exp2/log2 and the correctly rounded reciprocal, and the dynamic shared
// memory array. The real build maps them onto CuTe atoms and inline PTX for
// sm_90a; the emulated build (VANDREL_EMULATED) onto emudev.
//
// Include order matters in the emulated build: CuTe/CUTLASS bring CUDA's
// host headers, which define __device__, __shared__ & co. as attributes the
// host compiler ignores. emudev/cuda_builtins.h replaces them, so it comes
// last, here, after everything that still expects the CUDA definitions.
#pragma once

#include <cmath>
#include <cstring>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <vector_types.h>

#include <cute/tensor.hpp>
#include <cute/arch/copy_sm90.hpp>
#include <cute/arch/mma_sm90_desc.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/numeric_types.h>

#ifdef VANDREL_EMULATED
#include <atomic>

#include "emudev/async_copy.h"
#include "emudev/convert.h"
#include "emudev/fastmath.h"
#include "emudev/shared_memory.h"
#include "emudev/stmatrix.h"
#include "emudev/sync.h"
#include "emudev/wgmma.h"
#include "emudev/cuda_builtins.h"
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
#endif

namespace flash {

#ifdef VANDREL_EMULATED
// The emulated block's dynamic shared memory changes with every block, so
// the name stands for a value that converts to the current block's array.
struct Dynamic_shared_array {
  operator char*() const { return static_cast<char*>(emudev::dynamic_shared_memory()); }
};
inline constexpr Dynamic_shared_array shared_memory{};
#else
// The matrix descriptors assume the storage starts on a 1024-byte boundary
// (the 128-byte-swizzle pattern). The attention kernel has no static shared
// memory, so its dynamic area starts right after the 1024 reserved bytes.
// Declaring 1024 here would round the static size of every other kernel in
// the unit (the combine kernels) up to a multiple of 1024.
extern __shared__ __align__(128) char shared_memory[];
#endif

namespace arch {

// ---- shared addresses ------------------------------------------------------

__device__ __forceinline__ uint32_t shared_address(const void* smem_ptr) {
#ifdef VANDREL_EMULATED
  return emudev::shared_address(smem_ptr);
#else
  return cute::cast_smem_ptr_to_uint(smem_ptr);
#endif
}

// ---- named barriers ----------------------------------------------------------

// `count` threads (a multiple of 32) meet at barrier `id` (1..15; 0 is
// __syncthreads). sync waits for all of them, arrive only adds the warp.
__device__ __forceinline__ void named_barrier_sync(int id, int count) {
#ifdef VANDREL_EMULATED
  emudev::bar_sync(id, count);
#else
  asm volatile("bar.sync %0, %1;\n" ::"r"(id), "r"(count) : "memory");
#endif
}

__device__ __forceinline__ void named_barrier_arrive(int id, int count) {
#ifdef VANDREL_EMULATED
  emudev::bar_arrive(id, count);
#else
  asm volatile("bar.arrive %0, %1;\n" ::"r"(id), "r"(count) : "memory");
#endif
}

// ---- asynchronous copies -----------------------------------------------------

// 16 bytes global -> shared; only the first src_size bytes are read, the
// rest of the destination is zero-filled (src_size 0 clears it).
__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src, int src_size = 16) {
#ifdef VANDREL_EMULATED
  emudev::cp_async_16(smem_dst, gmem_src, src_size);
#else
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;\n" ::"r"(shared_address(smem_dst)),
               "l"(gmem_src), "r"(src_size)
               : "memory");
#endif
}

__device__ __forceinline__ void cp_async_commit() {
#ifdef VANDREL_EMULATED
  emudev::cp_async_commit_group();
#else
  asm volatile("cp.async.commit_group;\n" ::: "memory");
#endif
}

template <int N>
__device__ __forceinline__ void cp_async_wait() {
#ifdef VANDREL_EMULATED
  emudev::cp_async_wait_group(N);
#else
  asm volatile("cp.async.wait_group %0;\n" ::"n"(N) : "memory");
#endif
}

__device__ __forceinline__ void cp_async_wait_all() {
#ifdef VANDREL_EMULATED
  emudev::cp_async_wait_all();
#else
  asm volatile("cp.async.wait_all;\n" ::: "memory");
#endif
}

// Asks for `bytes` (a multiple of 16) of global memory at gmem_src (16-byte
// aligned) to be brought into L2 ahead of their loads. Nothing waits for it
// and it changes no byte.
__device__ __forceinline__ void prefetch_l2_bulk(const void* gmem_src, uint32_t bytes) {
#ifdef VANDREL_EMULATED
  emudev::prefetch_l2_bulk(gmem_src, int(bytes));
#else
  asm volatile("cp.async.bulk.prefetch.L2.global [%0], %1;\n" ::"l"(gmem_src), "r"(bytes) : "memory");
#endif
}

// Makes shared-memory bytes written so far (landed copies included) visible
// to the warpgroup MMA unit, which reads through the async proxy.
__device__ __forceinline__ void fence_proxy_async() {
#ifdef VANDREL_EMULATED
  emudev::fence_proxy_async();
#else
  asm volatile("fence.proxy.async.shared::cta;\n" ::: "memory");
#endif
}

// ---- warpgroup MMA ordering ------------------------------------------------

__device__ __forceinline__ void wgmma_fence() {
#ifdef VANDREL_EMULATED
  emudev::wgmma_fence();
#else
  cute::warpgroup_arrive();
#endif
}

__device__ __forceinline__ void wgmma_commit() {
#ifdef VANDREL_EMULATED
  emudev::wgmma_commit_group();
#else
  cute::warpgroup_commit_batch();
#endif
}

template <int N>
__device__ __forceinline__ void wgmma_wait() {
#ifdef VANDREL_EMULATED
  emudev::wgmma_wait_group(N);
#else
  cute::warpgroup_wait<N>();
#endif
}

// Keeps the compiler from moving ordinary accesses of MMA registers across
// the fence/wait instructions: the MMA reads and writes them asynchronously,
// behind the compiler's back.
template <int N>
__device__ __forceinline__ void fence_operands(float (&regs)[N]) {
#ifndef VANDREL_EMULATED
#pragma unroll
  for (int i = 0; i < N; ++i) cute::warpgroup_fence_operand(regs[i]);
#endif
}

template <int N>
__device__ __forceinline__ void fence_operands(uint32_t (&regs)[N]) {
#ifndef VANDREL_EMULATED
#pragma unroll
  for (int i = 0; i < N; ++i) cute::warpgroup_fence_operand(regs[i]);
#endif
}

// ---- shared-memory matrix descriptors ------------------------------------

// Descriptor of a 128-byte-swizzled 16-bit operand whose pattern repeats
// every 1024 bytes (eight 128-byte rows). The base offset stays 0: every
// operand start used here lies inside a pattern that begins on a 1024-byte
// boundary.
//   K-major: lbo is unused (1 by convention), sbo = byte step between groups
//            of eight rows.
//   MN-major: lbo = byte step between 64-element blocks along MN, sbo = byte
//            step between groups of eight K.
__device__ __forceinline__ uint64_t make_smem_desc_sw128(const void* smem_ptr, uint32_t lbo_bytes,
                                                          uint32_t sbo_bytes) {
  cute::GmmaDescriptor desc;
  desc.bitfield.start_address_ = static_cast<uint16_t>((shared_address(smem_ptr) & 0x3FFFF) >> 4);
  desc.bitfield.leading_byte_offset_ = static_cast<uint16_t>(lbo_bytes >> 4);
  desc.bitfield.stride_byte_offset_ = static_cast<uint16_t>(sbo_bytes >> 4);
  desc.bitfield.base_offset_ = 0;
  desc.bitfield.layout_type_ = static_cast<uint8_t>(cute::GMMA::LayoutType::B128);
  return desc.desc_;
}

// ---- MMA atoms -------------------------------------------------------------

namespace detail {

#ifndef VANDREL_EMULATED
template <typename Op, std::size_t... I>
__device__ __forceinline__ void fma_ss(uint64_t desc_a, uint64_t desc_b, float* d, bool scale_d,
                                       std::index_sequence<I...>) {
  Op::fma(desc_a, desc_b, d[I]..., scale_d ? cute::GMMA::ScaleOut::One : cute::GMMA::ScaleOut::Zero);
}

template <typename Op, std::size_t... I>
__device__ __forceinline__ void fma_rs(const uint32_t* a, uint64_t desc_b, float* d, bool scale_d,
                                       std::index_sequence<I...>) {
  Op::fma(a[0], a[1], a[2], a[3], desc_b, d[I]...,
          scale_d ? cute::GMMA::ScaleOut::One : cute::GMMA::ScaleOut::Zero);
}
#endif

// D (64x64) [+]= A (64x16, K-major) * B (16x64, K-major), both from shared
// memory through descriptors.
template <typename CuteOp, bool kBf16>
struct Mma_64x64x16_ss {
  static constexpr int kAccum = 32;
  __device__ __forceinline__ static void fma(uint64_t desc_a, uint64_t desc_b, float (&d)[kAccum],
                                             bool scale_d) {
#ifdef VANDREL_EMULATED
    emudev::wgmma_m64n64k16_ss(kBf16 ? emudev::MmaElem::bf16 : emudev::MmaElem::f16, desc_a, desc_b, d,
                               scale_d, emudev::MmaMajor::K, emudev::MmaMajor::K);
#else
    fma_ss<CuteOp>(desc_a, desc_b, d, scale_d, std::make_index_sequence<kAccum>{});
#endif
  }
};

// D (64x256) [+]= A (64x16 from four registers per thread, a[0..3]) * B
// (16x256, MN-major in shared memory). Like d, the registers a points at
// belong to the MMA until the covering wait (the emulator reads them there).
template <typename CuteOp, bool kBf16>
struct Mma_64x256x16_rs {
  static constexpr int kAccum = 128;
  __device__ __forceinline__ static void fma(const uint32_t* a, uint64_t desc_b, float (&d)[kAccum], bool scale_d) {
#ifdef VANDREL_EMULATED
    emudev::wgmma_m64n256k16_rs(kBf16 ? emudev::MmaElem::bf16 : emudev::MmaElem::f16, a, desc_b, d, scale_d,
                                emudev::MmaMajor::MN);
#else
    fma_rs<CuteOp>(a, desc_b, d, scale_d, std::make_index_sequence<kAccum>{});
#endif
  }
};

}  // namespace detail

using MMA_64x64x16_F32BF16BF16_SS = detail::Mma_64x64x16_ss<
    cute::SM90_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>, true>;
using MMA_64x256x16_F32BF16BF16_RS = detail::Mma_64x256x16_rs<
    cute::SM90_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>, true>;
using MMA_64x64x16_F32F16F16_SS = detail::Mma_64x64x16_ss<
    cute::SM90_64x64x16_F32F16F16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>, false>;
using MMA_64x256x16_F32F16F16_RS = detail::Mma_64x256x16_rs<
    cute::SM90_64x256x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>, false>;

// The two atoms of the attention kernel for an element type.
template <typename Element>
struct Mma_atoms;

template <>
struct Mma_atoms<cutlass::bfloat16_t> {
  using Score = MMA_64x64x16_F32BF16BF16_SS;
  using Output = MMA_64x256x16_F32BF16BF16_RS;
};

template <>
struct Mma_atoms<cutlass::half_t> {
  using Score = MMA_64x64x16_F32F16F16_SS;
  using Output = MMA_64x256x16_F32F16F16_RS;
};

// ---- matrix store ------------------------------------------------------------

// Warp-collective store of four 8x8 matrices of 16-bit elements: lane 8j + i
// passes the address of row i of matrix j, register j holds this lane's pair
// of matrix j (row lane / 4, columns 2 (lane % 4) and + 1).
__device__ __forceinline__ void stmatrix_x4(void* row_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
#ifdef VANDREL_EMULATED
  emudev::stmatrix_x4(row_addr, r0, r1, r2, r3);
#else
  cute::SM90_U32x4_STSM_N::copy(r0, r1, r2, r3, *static_cast<cute::uint128_t*>(row_addr));
#endif
}

// ---- conversions -------------------------------------------------------------

// Two floats rounded to nearest even into a pair of 16-bit values, the first
// in the low half (the register operand order of the MMA and stmatrix).
template <typename Element>
__device__ __forceinline__ uint32_t pack_pair(float lo, float hi) {
  static_assert(std::is_same<Element, cutlass::bfloat16_t>::value || std::is_same<Element, cutlass::half_t>::value,
                "16-bit element types only");
#ifdef VANDREL_EMULATED
  return uint32_t(Element(lo).raw()) | (uint32_t(Element(hi).raw()) << 16);
#else
  uint32_t packed;
  if constexpr (std::is_same<Element, cutlass::bfloat16_t>::value) {
    asm("cvt.rn.bf16x2.f32 %0, %1, %2;\n" : "=r"(packed) : "f"(hi), "f"(lo));
  } else {
    asm("cvt.rn.f16x2.f32 %0, %1, %2;\n" : "=r"(packed) : "f"(hi), "f"(lo));
  }
  return packed;
#endif
}

// An f16 pair as two exact floats, the low half first.
__device__ __forceinline__ float2 f16x2_to_float2(uint32_t h2) {
#ifdef VANDREL_EMULATED
  return make_float2(emudev::cvt_f32_f16(uint16_t(h2)), emudev::cvt_f32_f16(uint16_t(h2 >> 16)));
#else
  float lo, hi;
  asm("{\n .reg .b16 l, h;\n mov.b32 {l, h}, %2;\n cvt.f32.f16 %0, l;\n cvt.f32.f16 %1, h;\n}\n"
      : "=f"(lo), "=f"(hi)
      : "r"(h2));
  return make_float2(lo, hi);
#endif
}

// An f16 pair converted from two e4m3 codes as the same pair of Element:
// itself for float16; widened through float32 for bfloat16, which has no
// direct form on sm_90 (exact both ways).
template <typename Element>
__device__ __forceinline__ uint32_t f16x2_of_codes_as(uint32_t h2) {
  static_assert(std::is_same<Element, cutlass::bfloat16_t>::value || std::is_same<Element, cutlass::half_t>::value,
                "16-bit element types only");
  if constexpr (std::is_same<Element, cutlass::half_t>::value) {
    return h2;
  } else {
    const float2 f = f16x2_to_float2(h2);
    return pack_pair<Element>(f.x, f.y);
  }
}

// The f16 pair of codes 2 kHalf and 2 kHalf + 1 of the four in `codes4`.
// The real build hands the conversion the register's half itself (an
// operand selector of the instruction) rather than a shifted copy: one
// instruction fewer per upper pair.
template <int kHalf>
__device__ __forceinline__ uint32_t e4m3x2_of_word(uint32_t codes4) {
  static_assert(kHalf == 0 || kHalf == 1, "two halves");
#ifdef VANDREL_EMULATED
  return emudev::cvt_rn_f16x2_e4m3x2(uint16_t(codes4 >> (16 * kHalf)));
#else
  uint32_t h2;
  if constexpr (kHalf == 0) {
    asm("{\n .reg .b16 l, h;\n mov.b32 {l, h}, %1;\n cvt.rn.f16x2.e4m3x2 %0, l;\n}\n" : "=r"(h2) : "r"(codes4));
  } else {
    asm("{\n .reg .b16 l, h;\n mov.b32 {l, h}, %1;\n cvt.rn.f16x2.e4m3x2 %0, h;\n}\n" : "=r"(h2) : "r"(codes4));
  }
  return h2;
#endif
}

// Codes 2 kHalf and 2 kHalf + 1 of the four in `codes4` as a pair of
// 16-bit values of Element; exact, since every e4m3 value is a float16 and
// a bfloat16 value. float16 takes one instruction; bfloat16 goes through
// float16 and float32.
template <typename Element, int kHalf>
__device__ __forceinline__ uint32_t e4m3x2_to_pair_of(uint32_t codes4) {
  return f16x2_of_codes_as<Element>(e4m3x2_of_word<kHalf>(codes4));
}

// Two e4m3 codes (the low byte's into the low half) as e4m3x2_to_pair_of
// converts them.
template <typename Element>
__device__ __forceinline__ uint32_t e4m3x2_to_pair(uint16_t codes) {
  return e4m3x2_to_pair_of<Element, 0>(codes);
}

// Codes 2 kHalf and 2 kHalf + 1 of the four in `codes4` as two exact
// floats.
template <int kHalf>
__device__ __forceinline__ float2 e4m3x2_to_float2_of(uint32_t codes4) {
  return f16x2_to_float2(e4m3x2_of_word<kHalf>(codes4));
}

// A pair of bfloat16 values (the low half first) as two exact floats.
__device__ __forceinline__ float2 bf16x2_to_float2(uint32_t pair) {
#ifdef VANDREL_EMULATED
  float lo, hi;
  const uint32_t lo_bits = pair << 16, hi_bits = pair & 0xffff0000u;
  std::memcpy(&lo, &lo_bits, 4);
  std::memcpy(&hi, &hi_bits, 4);
  return make_float2(lo, hi);
#else
  return make_float2(__uint_as_float(pair << 16), __uint_as_float(pair & 0xffff0000u));
#endif
}

// ---- scheduling --------------------------------------------------------------

// Ends the compiler's freedom to move the computation of `values` later than
// this point: each value is handed to an empty asm statement (no
// instruction is emitted), so work placed among other work stays there
// instead of being sunk towards its first use. On the emulated device it
// does nothing.
template <int N>
__device__ __forceinline__ void keep_here(float (&values)[N]) {
#ifndef VANDREL_EMULATED
#pragma unroll
  for (int i = 0; i < N; ++i) asm volatile("" : "+f"(values[i]));
#else
  (void)values;
#endif
}

// ---- approximate transcendentals ---------------------------------------------

// 2^x, never flushing subnormal inputs or results (no .ftz). The
// multi-function unit flushes, so for this form the compiler wraps its own
// scaling around MUFU.EX2 (sm_90a machine code: for operands below -126
// halve, exponentiate, square).
__device__ __forceinline__ float ex2_approx(float x) {
#ifdef VANDREL_EMULATED
  return emudev::ex2_approx(x);
#else
  float y;
  asm("ex2.approx.f32 %0, %1;\n" : "=f"(y) : "f"(x));
  return y;
#endif
}

// 2^x with flush-to-zero (.ftz): a subnormal argument counts as zero, a
// subnormal result becomes +0. One multi-function-unit instruction.
__device__ __forceinline__ float ex2_approx_ftz(float x) {
#ifdef VANDREL_EMULATED
  return emudev::ex2_approx_ftz(x);
#else
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;\n" : "=f"(y) : "f"(x));
  return y;
#endif
}

// log2(x), subnormal inputs honoured (no .ftz).
__device__ __forceinline__ float lg2_approx(float x) {
#ifdef VANDREL_EMULATED
  return emudev::lg2_approx(x);
#else
  float y;
  asm("lg2.approx.f32 %0, %1;\n" : "=f"(y) : "f"(x));
  return y;
#endif
}

// 1/x, correctly rounded to nearest even.
__device__ __forceinline__ float rcp_rn(float x) {
#ifdef VANDREL_EMULATED
  return emudev::rcp_rn(x);
#else
  return __frcp_rn(x);
#endif
}

// ---- failure hand-over ---------------------------------------------------------

// printf is a function call, and ptxas serialises every warpgroup MMA of a
// kernel that contains a call (C7510). A kernel with MMAs therefore does not
// print: it hands a failure code (non-zero) to a later kernel of the same
// unit on the same stream, which reports it. One word of device memory per
// unit; the latest code handed over wins. hand_over_failure_unless_handed_over
// hands a code over only while none is, so that any other code replaces it.
#ifdef VANDREL_EMULATED
inline std::atomic<int> handed_over_failure{0};
__device__ inline void hand_over_failure(int code) { handed_over_failure.store(code); }
__device__ inline bool failure_handed_over() { return handed_over_failure.load(std::memory_order_relaxed) != 0; }
__device__ inline int take_handed_over_failure() { return handed_over_failure.exchange(0); }
__device__ inline void hand_over_failure_unless_handed_over(int code) {
  int none = 0;
  handed_over_failure.compare_exchange_strong(none, code);
}
#else
static __device__ int handed_over_failure;
__device__ __forceinline__ void hand_over_failure(int code) { atomicExch(&handed_over_failure, code); }
__device__ __forceinline__ bool failure_handed_over() {
  return *static_cast<volatile int*>(&handed_over_failure) != 0;
}
__device__ __forceinline__ int take_handed_over_failure() { return atomicExch(&handed_over_failure, 0); }
__device__ __forceinline__ void hand_over_failure_unless_handed_over(int code) {
  atomicCAS(&handed_over_failure, 0, code);
}
#endif

}  // namespace arch
}  // namespace flash
