// The split combine kernel and the launch of a decoding step: a launcher
// checks its record and enqueues its attention kernel through the one
// launch, and right behind it, on the same stream, the combine kernel that
// merges the partial rows of every sequence the schedule cut.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <vector_types.h>

#include <cutlass/numeric_types.h>

#include "vandrel/device_api.h"
#include "vandrel/error_check.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mla_params.h"
#include "vandrel/schedule_fingerprint.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

namespace flash {

// The first block-table entry that the attention blocks refused to follow:
// the sequence, and which of its key blocks (the first one the entry's
// page holds tokens of) and page id, printed ahead of the assertion. The
// attention kernel hands over only the reason; this walk over the batch's
// table rows runs once, on the way to the assertion.
__device__ __forceinline__ void print_refused_page(const Flash_fwd_mla_params& params, int misfit) {
  const int page_size = params.page_block_size;
  for (int b = 0; b < params.batch_size; ++b) {
    const int seqlen = params.seqlens_k_ptr[b];
    const int blocks = seqlen / page_size + (seqlen % page_size > 0 ? 1 : 0);
    if (misfit == vandrel::kSequenceBeyondItsTableRow && blocks > params.max_num_blocks_per_seq) {
      VANDREL_DEVICE_PRINTF("sequence %d: %d keys need %d pages, its block_table row holds %d\n", b, seqlen, blocks,
                            params.max_num_blocks_per_seq);
      return;
    }
    if (misfit != vandrel::kPageOutsideTheCache) continue;
    const int* table = params.block_table_ptr + int64_t(b) * params.block_table_batch_stride;
    for (int n = 0; n < blocks && n < params.max_num_blocks_per_seq; ++n) {
      if (table[n] < 0 || table[n] >= params.num_blocks) {
        VANDREL_DEVICE_PRINTF("sequence %d: key block %d is on page %d, outside the cache's %d pages\n", b,
                              int(int64_t(n) * page_size / 64), table[n], params.num_blocks);
        return;
      }
    }
  }
}

// The device assertion for a misfit code of the attention kernel
// (schedule_fingerprint.h); 0 passes.
__device__ __forceinline__ void report_schedule_misfit(const Flash_fwd_mla_params& params, int misfit) {
  using namespace vandrel;
  if (misfit == kSequenceBeyondItsTableRow || misfit == kPageOutsideTheCache) print_refused_page(params, misfit);
  VANDREL_DEVICE_ASSERT(misfit != kSharedStorageOffBoundary &&
                        "attention kernel: shared storage not on a 1024-byte boundary");
  VANDREL_DEVICE_ASSERT(misfit != kScheduleOfAnotherBatchSize &&
                        "tile_scheduler_metadata was computed for another batch size");
  VANDREL_DEVICE_ASSERT(misfit != kScheduleOfAnotherRowCount &&
                        "tile_scheduler_metadata was computed for another number of partitions");
  VANDREL_DEVICE_ASSERT(misfit != kScheduleOfOtherKeyLengths &&
                        "tile_scheduler_metadata was computed for other key lengths (seqlens_k)");
  VANDREL_DEVICE_ASSERT(misfit != kPieceOutsideItsSequence &&
                        "tile_scheduler_metadata: a piece's key blocks leave its sequence");
  VANDREL_DEVICE_ASSERT(misfit != kNumSplitsOfAnotherSchedule &&
                        "num_splits does not belong to tile_scheduler_metadata");
  VANDREL_DEVICE_ASSERT(misfit != kSplitSlotOutsideScratch &&
                        "num_splits puts a split slot outside batch_size + num_sm_parts");
  // Each message is one literal: the assertion prints its condition as written.
  VANDREL_DEVICE_ASSERT(misfit != kScheduleOfDenseDecoding &&
                        "tile_scheduler_metadata was computed for dense decoding, without topk= and seqlen_q=");
  VANDREL_DEVICE_ASSERT(misfit != kScheduleOfSparseDecoding &&
                        "tile_scheduler_metadata was computed for sparse decoding, with topk= and seqlen_q=");
  VANDREL_DEVICE_ASSERT(misfit != kScheduleOfAnotherSeqlenQ &&
                        "tile_scheduler_metadata was computed for another seqlen_q (query positions per sequence)");
  VANDREL_DEVICE_ASSERT(misfit != kScheduleOfAnotherTopk && "tile_scheduler_metadata was computed for another topk");
  VANDREL_DEVICE_ASSERT(misfit != kPiecesDoNotTileTheBatch &&
                        "tile_scheduler_metadata: its rows leave a gap, overlap or skip a split");
  VANDREL_DEVICE_ASSERT(misfit != kSequenceBeyondItsTableRow &&
                        "seqlens_k: a sequence needs more pages than its row of block_table holds");
  VANDREL_DEVICE_ASSERT(misfit != kPageOutsideTheCache &&
                        "block_table: a page id the keys are read from lies outside kcache (0 .. num_blocks - 1)");
  VANDREL_DEVICE_ASSERT(misfit != kCacheScaleOutOfRange &&
                        "kv_scale must be finite, and |softmax_scale * kv_scale| at most 1024");
  VANDREL_DEVICE_ASSERT(misfit == kScheduleFits && "unknown schedule misfit");
}

// One block per (sequence, key head, folded row). The first warp turns the
// partial log-sum-exps of the sequence's splits into weights; then every
// thread merges four columns of the partial rows with those weights.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_combine_kernel(const Flash_fwd_mla_params params) {
  static_assert(std::is_same<ElementAccum, float>::value, "partial results are float32");
  static_assert(kMaxSplits % 32 == 0, "every lane of the first warp holds the same number of splits");
  constexpr int kNThreads = 128;
  constexpr int kColsPerThread = 4;
  static_assert(kHeadDimV == kNThreads * kColsPerThread, "four columns per thread cover the row");

  const int tidx = threadIdx.x;
  const int bidx = blockIdx.x;
  // An attention block that found its schedule not to fit the launch wrote
  // nothing and left the reason here (the attention kernel cannot print).
  if (tidx == 0 && arch::failure_handed_over()) report_schedule_misfit(params, arch::take_handed_over_failure());
  const int hs = params.num_heads_k * params.seqlen_q;
  const int batch_idx = bidx / hs;
  const int hs_idx = bidx % hs;

  const int split_offset = params.num_splits_ptr[batch_idx];
  const int actual_num_splits = params.num_splits_ptr[batch_idx + 1] - split_offset;
  VANDREL_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  // A sequence computed whole already has its final row from the attention
  // kernel.
  if (actual_num_splits == 1) return;
  // The slots merged below must be the scratch buffers' (batch_size +
  // num_sm_parts slots); a num_splits that does not belong to this launch
  // could point anywhere.
  VANDREL_DEVICE_ASSERT(actual_num_splits <= 0 ||
                        (split_offset >= 0 &&
                         int64_t(split_offset) + actual_num_splits <= int64_t(params.batch_size) + params.num_sm_parts));

  __shared__ __align__(16) ElementAccum sLseScale[kMaxSplits];

  // Slot offsets stay 32-bit like the attention kernel's epilogue forms
  // them; only the pointer arithmetic is 64-bit.
  const int row_offset_lseaccum = split_offset * hs + hs_idx;
  const ElementAccum* gLseAccum = params.softmax_lse_accum_ptr + index_t(row_offset_lseaccum);

  const int warp_idx = __shfl_sync(0xffffffffu, tidx / 32, 0);
  if (warp_idx == 0) {
    constexpr int kNLsePerThread = kMaxSplits / 32;
    ElementAccum local_lse[kNLsePerThread];
#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) {
      const int split = i * 32 + tidx;
      local_lse[i] = split < actual_num_splits ? gLseAccum[index_t(split * hs)] : -INFINITY;
    }

    // fmaxf drops a NaN operand, so one broken split cannot poison the
    // maximum of the others.
    ElementAccum max_lse = -INFINITY;
#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) max_lse = fmaxf(max_lse, local_lse[i]);
#pragma unroll
    for (int offset = 16; offset >= 1; offset /= 2) {
      max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffffu, max_lse, offset));
    }
    // Without a finite split, any finite shift keeps exp() away from NaN.
    max_lse = max_lse == -INFINITY ? 0.0f : max_lse;

    ElementAccum sum_lse = 0.0f;
#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) sum_lse += expf(local_lse[i] - max_lse);
#pragma unroll
    for (int offset = 16; offset >= 1; offset /= 2) {
      sum_lse += __shfl_xor_sync(0xffffffffu, sum_lse, offset);
    }
    const ElementAccum global_lse =
        (sum_lse == 0.0f || sum_lse != sum_lse) ? INFINITY : logf(sum_lse) + max_lse;
    if (tidx == 0) params.softmax_lse_ptr[bidx] = global_lse;

#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) {
      const int split = i * 32 + tidx;
      if (split < actual_num_splits) sLseScale[split] = expf(local_lse[i] - global_lse);
    }
  }
  __syncthreads();

  const index_t split_step = index_t(hs * kHeadDimV);
  const ElementAccum* gOaccum =
      params.o_accum_ptr + index_t(row_offset_lseaccum * kHeadDimV) + tidx * kColsPerThread;

  float acc[kColsPerThread] = {0.0f, 0.0f, 0.0f, 0.0f};
  auto accumulate = [&acc](const float4& partial, float w) {
    acc[0] = fmaf(partial.x, w, acc[0]);
    acc[1] = fmaf(partial.y, w, acc[1]);
    acc[2] = fmaf(partial.z, w, acc[2]);
    acc[3] = fmaf(partial.w, w, acc[3]);
  };
  int split = 0;
  // Four partial loads in flight per group hide more of the global latency
  // than one; the fma order stays split-ascending either way.
  for (; split + 4 <= actual_num_splits; split += 4) {
    const float4 p0 = *reinterpret_cast<const float4*>(gOaccum);
    const float4 p1 = *reinterpret_cast<const float4*>(gOaccum + split_step);
    const float4 p2 = *reinterpret_cast<const float4*>(gOaccum + 2 * split_step);
    const float4 p3 = *reinterpret_cast<const float4*>(gOaccum + 3 * split_step);
    const float4 w = *reinterpret_cast<const float4*>(sLseScale + split);
    accumulate(p0, w.x);
    accumulate(p1, w.y);
    accumulate(p2, w.z);
    accumulate(p3, w.w);
    gOaccum += 4 * split_step;
  }
  for (; split < actual_num_splits; ++split) {
    accumulate(*reinterpret_cast<const float4*>(gOaccum), sLseScale[split]);
    gOaccum += split_step;
  }

  const int head_idx = hs_idx / params.seqlen_q;
  const int row_idx = hs_idx % params.seqlen_q;
  Element* gO = reinterpret_cast<Element*>(params.o_ptr) + batch_idx * params.o_batch_stride +
                head_idx * params.o_head_stride + row_idx * params.o_row_stride +
                tidx * kColsPerThread;
  const Element o0(acc[0]), o1(acc[1]), o2(acc[2]), o3(acc[3]);
  uint2 packed;
  packed.x = uint32_t(o0.raw()) | (uint32_t(o1.raw()) << 16);
  packed.y = uint32_t(o2.raw()) | (uint32_t(o3.raw()) << 16);
  *reinterpret_cast<uint2*>(gO) = packed;
}

// The combine kernel of a packed query (query_layout.h): the kernel above
// with the layout's rows. Its own copy of the body, so that the kernel above
// stays as it was built before packed queries existed.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(256, 1)
    flash_fwd_splitkv_mla_combine_varlen_kernel(const Packed_query_params<Flash_fwd_mla_params> packed_params) {
  const Flash_fwd_mla_params& params = packed_params.record;
  const Packed_query query(packed_params);
  static_assert(std::is_same<ElementAccum, float>::value, "partial results are float32");
  static_assert(kMaxSplits % 32 == 0, "every lane of the first warp holds the same number of splits");
  constexpr int kNThreads = 128;
  constexpr int kColsPerThread = 4;
  static_assert(kHeadDimV == kNThreads * kColsPerThread, "four columns per thread cover the row");

  const int tidx = threadIdx.x;
  const int bidx = blockIdx.x;
  // An attention block that found its schedule not to fit the launch wrote
  // nothing and left the reason here (the attention kernel cannot print).
  if (tidx == 0 && arch::failure_handed_over()) {
    report_schedule_misfit(params, query.reported(arch::take_handed_over_failure()));
  }
  const int hs = params.num_heads_k * params.seqlen_q;
  const int batch_idx = bidx / hs;
  const int hs_idx = bidx % hs;

  const int split_offset = params.num_splits_ptr[batch_idx];
  const int actual_num_splits = params.num_splits_ptr[batch_idx + 1] - split_offset;
  VANDREL_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  // A sequence computed whole already has its final row from the attention
  // kernel.
  if (actual_num_splits == 1) return;
  // The slots merged below must be the scratch buffers' (batch_size +
  // num_sm_parts slots); a num_splits that does not belong to this launch
  // could point anywhere.
  VANDREL_DEVICE_ASSERT(actual_num_splits <= 0 ||
                        (split_offset >= 0 &&
                         int64_t(split_offset) + actual_num_splits <= int64_t(params.batch_size) + params.num_sm_parts));
  // A row past its sequence's rows has nothing to merge.
  Packed_rows rows;
  if (!query.combined_row(params, batch_idx, hs_idx, rows)) return;

  __shared__ __align__(16) ElementAccum sLseScale[kMaxSplits];

  // Slot offsets stay 32-bit like the attention kernel's epilogue forms
  // them; only the pointer arithmetic is 64-bit.
  const int row_offset_lseaccum = split_offset * hs + hs_idx;
  const ElementAccum* gLseAccum = params.softmax_lse_accum_ptr + index_t(row_offset_lseaccum);

  const int warp_idx = __shfl_sync(0xffffffffu, tidx / 32, 0);
  if (warp_idx == 0) {
    constexpr int kNLsePerThread = kMaxSplits / 32;
    ElementAccum local_lse[kNLsePerThread];
#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) {
      const int split = i * 32 + tidx;
      local_lse[i] = split < actual_num_splits ? gLseAccum[index_t(split * hs)] : -INFINITY;
    }

    // fmaxf drops a NaN operand, so one broken split cannot poison the
    // maximum of the others.
    ElementAccum max_lse = -INFINITY;
#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) max_lse = fmaxf(max_lse, local_lse[i]);
#pragma unroll
    for (int offset = 16; offset >= 1; offset /= 2) {
      max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffffu, max_lse, offset));
    }
    // Without a finite split, any finite shift keeps exp() away from NaN.
    max_lse = max_lse == -INFINITY ? 0.0f : max_lse;

    ElementAccum sum_lse = 0.0f;
#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) sum_lse += expf(local_lse[i] - max_lse);
#pragma unroll
    for (int offset = 16; offset >= 1; offset /= 2) {
      sum_lse += __shfl_xor_sync(0xffffffffu, sum_lse, offset);
    }
    const ElementAccum global_lse =
        (sum_lse == 0.0f || sum_lse != sum_lse) ? INFINITY : logf(sum_lse) + max_lse;
    if (tidx == 0) params.softmax_lse_ptr[rows.combined_lse_index(params, bidx, hs_idx)] = global_lse;

#pragma unroll
    for (int i = 0; i < kNLsePerThread; ++i) {
      const int split = i * 32 + tidx;
      if (split < actual_num_splits) sLseScale[split] = expf(local_lse[i] - global_lse);
    }
  }
  __syncthreads();

  const index_t split_step = index_t(hs * kHeadDimV);
  const ElementAccum* gOaccum =
      params.o_accum_ptr + index_t(row_offset_lseaccum * kHeadDimV) + tidx * kColsPerThread;

  float acc[kColsPerThread] = {0.0f, 0.0f, 0.0f, 0.0f};
  auto accumulate = [&acc](const float4& partial, float w) {
    acc[0] = fmaf(partial.x, w, acc[0]);
    acc[1] = fmaf(partial.y, w, acc[1]);
    acc[2] = fmaf(partial.z, w, acc[2]);
    acc[3] = fmaf(partial.w, w, acc[3]);
  };
  int split = 0;
  // Four partial loads in flight per group hide more of the global latency
  // than one; the fma order stays split-ascending either way.
  for (; split + 4 <= actual_num_splits; split += 4) {
    const float4 p0 = *reinterpret_cast<const float4*>(gOaccum);
    const float4 p1 = *reinterpret_cast<const float4*>(gOaccum + split_step);
    const float4 p2 = *reinterpret_cast<const float4*>(gOaccum + 2 * split_step);
    const float4 p3 = *reinterpret_cast<const float4*>(gOaccum + 3 * split_step);
    const float4 w = *reinterpret_cast<const float4*>(sLseScale + split);
    accumulate(p0, w.x);
    accumulate(p1, w.y);
    accumulate(p2, w.z);
    accumulate(p3, w.w);
    gOaccum += 4 * split_step;
  }
  for (; split < actual_num_splits; ++split) {
    accumulate(*reinterpret_cast<const float4*>(gOaccum), sLseScale[split]);
    gOaccum += split_step;
  }

  const int head_idx = hs_idx / params.seqlen_q;
  const int row_idx = hs_idx % params.seqlen_q;
  Element* gO = reinterpret_cast<Element*>(params.o_ptr) +
                rows.sequence_offset(batch_idx, params.o_batch_stride, params.o_row_stride) +
                head_idx * params.o_head_stride + row_idx * params.o_row_stride + tidx * kColsPerThread;
  const Element o0(acc[0]), o1(acc[1]), o2(acc[2]), o3(acc[3]);
  uint2 packed;
  packed.x = uint32_t(o0.raw()) | (uint32_t(o1.raw()) << 16);
  packed.y = uint32_t(o2.raw()) | (uint32_t(o3.raw()) << 16);
  *reinterpret_cast<uint2*>(gO) = packed;
}

}  // namespace flash

namespace vandrel::detail {

template <typename Element, int kMaxSplits>
void launch_combine(const Flash_fwd_mla_params& params, vandrel::gpu::Dim3 grid, vandrel::gpu::Stream stream) {
  (void)vandrel::gpu::launch(&flash::flash_fwd_splitkv_mla_combine_kernel<Element, float, long, 512, kMaxSplits>,
                             grid, vandrel::gpu::Dim3(128, 1, 1), 0, stream, params);
}

template <typename Element, int kMaxSplits>
void launch_combine(const Packed_query_params<Flash_fwd_mla_params>& params, vandrel::gpu::Dim3 grid,
                    vandrel::gpu::Stream stream) {
  (void)vandrel::gpu::launch(
      &flash::flash_fwd_splitkv_mla_combine_varlen_kernel<Element, float, long, 512, kMaxSplits>, grid,
      vandrel::gpu::Dim3(128, 1, 1), 0, stream, params);
}

// What the combine kernel reads of an attention record: the common record,
// with a packed query's prefix sums.
template <typename Record>
const Flash_fwd_mla_params& combine_record_of(const Record& record) {
  return flash::base_of(record);
}
template <typename Record>
Packed_query_params<Flash_fwd_mla_params> combine_record_of(const Packed_query_params<Record>& record) {
  return {flash::base_of(record.record), record.cu_seqlens_q_ptr, record.total_q, record.max_seqlen_q};
}

// Right behind an attention launch: the combine kernel of the smallest
// capacity that covers the partitions, one block per output row.
template <typename Element, typename Combine_record = Flash_fwd_mla_params>
void launch_combine_for_partitions(const Combine_record& record, vandrel::gpu::Stream stream);

// What every attention kernel needs of the common record: the 512-channel
// value head inside the key rows.
inline void check_value_head(const Flash_fwd_mla_params& params) {
  VANDREL_HOST_ASSERT(params.d_v == 512);
  VANDREL_HOST_ASSERT(params.k_ptr == params.v_ptr);
}

// ... and of a kernel that reads a record of one page per key block (the
// sparse kernels: the plan lists rows of 64-row pieces).
template <typename Kernel_traits>
void check_attention_launch(const Flash_fwd_mla_params& params) {
  check_value_head(params);
  VANDREL_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
}

// Pages of a power of two from 1 to 256 tokens.
inline bool is_supported_page_size(int page_block_size) {
  return page_block_size >= 1 && page_block_size <= 256 && (page_block_size & (page_block_size - 1)) == 0;
}

// A page of more than kBlockN tokens is read as kBlockN-row pieces
// k_row_stride apart (Listed_page_keys): its rows must be that far apart,
// and so its pages.
template <typename Kernel_traits>
bool large_pages_rows_apart(const Flash_fwd_mla_params& params) {
  return params.page_block_size <= Kernel_traits::kBlockN ||
         params.k_batch_stride == params.page_block_size * params.k_row_stride;
}

// What a paged attention kernel needs of the common record: the value head
// inside the key rows, pages of a size one of its key sources reads (64
// tokens: one page per key block; any other: Listed_page_keys).
template <typename Kernel_traits>
void check_paged_attention_launch(const Flash_fwd_mla_params& params) {
  check_value_head(params);
  VANDREL_HOST_ASSERT(is_supported_page_size(params.page_block_size));
  VANDREL_HOST_ASSERT(large_pages_rows_apart<Kernel_traits>(params));
}

// The paged kernel of a key source: Paged_keys for pages of 64 tokens,
// Listed_page_keys (`Pages_kernel`) for any other size.
template <typename Kernel_traits, typename Kernel>
Kernel paged_kernel(const Flash_fwd_mla_params& params, Kernel of_a_block_causal, Kernel of_a_block,
                    Kernel pages_causal, Kernel pages) {
  if (params.page_block_size == Kernel_traits::kBlockN) return params.is_causal ? of_a_block_causal : of_a_block;
  return params.is_causal ? pages_causal : pages;
}

// The launch of every attention kernel: a block per query tile, key head
// and schedule partition, its shared storage as its dynamic shared memory;
// then the combine kernel right behind it on the stream.
template <typename Kernel_traits, typename SharedStorage, typename Record>
void launch_attention(void (*kernel)(const Record), const Record& record, vandrel::gpu::Stream stream) {
  const Flash_fwd_mla_params& params = flash::base_of(record);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int smem_size = int(sizeof(SharedStorage));
  VANDREL_CUDA_CHECK(vandrel::gpu::set_max_dynamic_smem(kernel, smem_size));
  (void)vandrel::gpu::launch(kernel, vandrel::gpu::Dim3(num_m_block, params.num_heads_k, params.num_sm_parts),
                             vandrel::gpu::Dim3(Kernel_traits::kNThreads, 1, 1), smem_size, stream, record);
  VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error());

  launch_combine_for_partitions<typename Kernel_traits::Element>(combine_record_of(record), stream);
}

template <typename Element, typename Combine_record>
void launch_combine_for_partitions(const Combine_record& record, vandrel::gpu::Stream stream) {
  const Flash_fwd_mla_params& params = flash::base_of(record);
  const vandrel::gpu::Dim3 grid_combine(params.batch_size * params.num_heads_k * params.seqlen_q, 1, 1);
  if (params.num_sm_parts <= 32) {
    vandrel::detail::launch_combine<Element, 32>(record, grid_combine, stream);
  } else if (params.num_sm_parts <= 64) {
    vandrel::detail::launch_combine<Element, 64>(record, grid_combine, stream);
  } else if (params.num_sm_parts <= 96) {
    vandrel::detail::launch_combine<Element, 96>(record, grid_combine, stream);
  } else if (params.num_sm_parts <= 128) {
    vandrel::detail::launch_combine<Element, 128>(record, grid_combine, stream);
  } else if (params.num_sm_parts <= 160) {
    vandrel::detail::launch_combine<Element, 160>(record, grid_combine, stream);
  } else {
    VANDREL_HOST_ASSERT(false);
  }
  VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error());
}

}  // namespace vandrel::detail

// The launcher of a 16-bit paged cache (exported: callable by code linked
// against the module).
template <typename Kernel_traits, typename SharedStorage>
void run_flash_splitkv_fwd_mla(Flash_fwd_mla_params& params, vandrel::gpu::Stream stream) {
  vandrel::detail::check_paged_attention_launch<Kernel_traits>(params);
  auto kernel = vandrel::detail::paged_kernel<Kernel_traits>(
      params, &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_kernel<Kernel_traits, false, SharedStorage>);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(kernel, params, stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Flash_fwd_mla_params& params, vandrel::gpu::Stream stream) {
  static_assert(Headdim == 576, "only the 576-channel latent head is built");
  using Kernel_traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  run_flash_splitkv_fwd_mla<Kernel_traits, flash::SharedStorageMLA<Kernel_traits>>(params, stream);
}

// A packed query (query_layout.h) over a 16-bit paged cache, pages of 64
// tokens or of any other size.
template <typename T>
void run_mha_fwd_splitkv_mla_varlen(Packed_query_params<Flash_fwd_mla_params>& params, vandrel::gpu::Stream stream) {
  using Kernel_traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  using SharedStorage = flash::SharedStorageMLA<Kernel_traits>;
  vandrel::detail::check_paged_attention_launch<Kernel_traits>(params.record);
  VANDREL_HOST_ASSERT(params.cu_seqlens_q_ptr != nullptr && params.max_seqlen_q >= 1);
  auto kernel = vandrel::detail::paged_kernel<Kernel_traits>(
      params.record, &flash::flash_fwd_splitkv_mla_varlen_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_varlen_kernel<Kernel_traits, false, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_varlen_kernel<Kernel_traits, true, SharedStorage>,
      &flash::flash_fwd_splitkv_mla_pages_varlen_kernel<Kernel_traits, false, SharedStorage>);
  vandrel::detail::launch_attention<Kernel_traits, SharedStorage>(kernel, params, stream);
}
