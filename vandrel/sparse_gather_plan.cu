// The gather-plan kernel of sparse decoding and the kernel of the items'
// scheduled lengths (sparse_gather_plan.h).
//
// One thread block per item walks the item's slots in chunks of one slot
// per thread: consecutive threads read consecutive slots (coalesced), each
// judges its slot, and a block-wide exclusive prefix sum of the accepted
// slots gives every accepted slot its place in the plan, so the plan keeps
// the caller's slot order (duplicates included).

#include "vandrel/sparse_gather_plan.h"

#include "vandrel/error_check.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

namespace {

constexpr int kPlanThreads = 256;
constexpr int kPlanWarps = kPlanThreads / 32;
constexpr int kPageBlockSize = 64;
constexpr int kItemThreads = 256;
// A chunk's accepted and refused slots travel through one prefix sum, in
// the low and the high 16 bits of one int: neither count of a chunk can
// reach 2^16.
constexpr int kRefusedShift = 16;
static_assert(kPlanThreads < (1 << kRefusedShift), "per-chunk counts must fit 16 bits");

// Exclusive prefix sum of `value` over the block's threads; `total` gets the
// sum over all of them. `warp_sums` is the block's shared scratch of one int
// per warp. Every thread of the block must call it.
__device__ __forceinline__ int block_exclusive_sum(int value, int& total, int* warp_sums) {
  const int lane = threadIdx.x % 32;
  const int warp = threadIdx.x / 32;
  int inclusive = value;
  for (int offset = 1; offset < 32; offset *= 2) {
    const int below = __shfl_sync(0xffffffffu, inclusive, lane >= offset ? lane - offset : lane);
    if (lane >= offset) inclusive += below;
  }
  if (lane == 31) warp_sums[warp] = inclusive;
  __syncthreads();
  int before = 0;
  total = 0;
  for (int w = 0; w < kPlanWarps; ++w) {
    const int sum = warp_sums[w];
    if (w < warp) before += sum;
    total += sum;
  }
  // The next call rewrites warp_sums.
  __syncthreads();
  return before + inclusive - value;
}

}  // namespace

__global__ void __launch_bounds__(kPlanThreads, 1) sparse_gather_plan_kernel(const Sparse_gather_plan_params params) {
  __shared__ int warp_sums[kPlanWarps];
  const int item = blockIdx.x;
  const int b = item / params.seqlen_q;
  const int p = item % params.seqlen_q;
  const int topk = params.topk;
  const int seqlen = params.seqlens_k_ptr[b];
  const int* const indices = params.indices_ptr + b * params.indices_batch_stride + p * params.indices_row_stride;
  const int* const table = params.block_table_ptr + b * params.block_table_batch_stride;
  int* const rows = params.gather_rows_ptr + int64_t(item) * topk;

  // The slots the item reads: all of them, or its top-k length. A length
  // outside 0..topk reads nothing and refuses every slot.
  int length = topk;
  int refused = 0;  // refused slots so far, the same in every thread
  if (params.topk_length_ptr != nullptr) {
    length = params.topk_length_ptr[b * params.topk_length_batch_stride + p];
    if (length < 0 || length > topk) {
      length = 0;
      refused = topk;
    }
  }

  int count = 0;  // accepted slots so far, likewise
  for (int chunk = 0; chunk < length; chunk += kPlanThreads) {
    const int slot = chunk + threadIdx.x;
    bool accepted = false;
    bool refuse = false;
    int row = 0;
    if (slot < length) {
      const int t = indices[slot];
      if (t != -1) {
        // t < seqlen keeps the page entry below ceil(seqlen / 64).
        refuse = t < -1 || t >= seqlen || t / kPageBlockSize >= params.max_num_blocks_per_seq;
        if (!refuse) {
          const int page = table[t / kPageBlockSize];
          refuse = page < 0 || page >= params.num_blocks;
          if (!refuse) row = page * kPageBlockSize + t % kPageBlockSize;
        }
        accepted = !refuse;
      }
    }
    int chunk_total;
    const int before =
        block_exclusive_sum(int(accepted) | (int(refuse) << kRefusedShift), chunk_total, warp_sums);
    if (accepted) rows[count + (before & 0xffff)] = row;
    count += chunk_total & 0xffff;
    refused += chunk_total >> kRefusedShift;
  }

  if (threadIdx.x == 0) {
    params.gather_counts_ptr[item] = count;
    params.invalid_slots_ptr[item] = refused;
    params.item_seqlens_ptr[item] = sparse_scheduled_length(seqlen, topk);
  }
}

// The plan kernel of pages of any other size, P = 2^page_shift tokens: the
// same walk, token t in row t % P of page table[t >> page_shift], listed as
// the attention kernels read a row, (r >> 6, r & 63) with 64-row pieces:
// page * 64 + t % P for pages of up to 64 tokens, page * P + t % P for
// larger ones (their pieces 64 rows apart: the operator passes such a
// cache's row stride times 64 as the page stride).
__global__ void __launch_bounds__(kPlanThreads, 1)
    sparse_gather_plan_pages_kernel(const Sparse_gather_plan_params params) {
  __shared__ int warp_sums[kPlanWarps];
  const int item = blockIdx.x;
  const int b = item / params.seqlen_q;
  const int p = item % params.seqlen_q;
  const int topk = params.topk;
  const int seqlen = params.seqlens_k_ptr[b];
  const int* const indices = params.indices_ptr + b * params.indices_batch_stride + p * params.indices_row_stride;
  const int* const table = params.block_table_ptr + b * params.block_table_batch_stride;
  int* const rows = params.gather_rows_ptr + int64_t(item) * topk;

  // The slots the item reads: all of them, or its top-k length. A length
  // outside 0..topk reads nothing and refuses every slot.
  int length = topk;
  int refused = 0;  // refused slots so far, the same in every thread
  if (params.topk_length_ptr != nullptr) {
    length = params.topk_length_ptr[b * params.topk_length_batch_stride + p];
    if (length < 0 || length > topk) {
      length = 0;
      refused = topk;
    }
  }

  int count = 0;  // accepted slots so far, likewise
  for (int chunk = 0; chunk < length; chunk += kPlanThreads) {
    const int slot = chunk + threadIdx.x;
    bool accepted = false;
    bool refuse = false;
    int row = 0;
    if (slot < length) {
      const int t = indices[slot];
      if (t != -1) {
        const int shift = params.page_shift;
        // t < seqlen keeps the page entry below ceil(seqlen / P).
        refuse = t < -1 || t >= seqlen || (t >> shift) >= params.max_num_blocks_per_seq;
        if (!refuse) {
          const int page = table[t >> shift];
          refuse = page < 0 || page >= params.num_blocks;
          if (!refuse) row = (page << (shift > 6 ? shift : 6)) | (t & ((1 << shift) - 1));
        }
        accepted = !refuse;
      }
    }
    int chunk_total;
    const int before =
        block_exclusive_sum(int(accepted) | (int(refuse) << kRefusedShift), chunk_total, warp_sums);
    if (accepted) rows[count + (before & 0xffff)] = row;
    count += chunk_total & 0xffff;
    refused += chunk_total >> kRefusedShift;
  }

  if (threadIdx.x == 0) {
    params.gather_counts_ptr[item] = count;
    params.invalid_slots_ptr[item] = refused;
    params.item_seqlens_ptr[item] = sparse_scheduled_length(seqlen, topk);
  }
}

__global__ void __launch_bounds__(kItemThreads, 1) sparse_item_seqlens_kernel(const Sparse_item_seqlens_params params) {
  const int item = blockIdx.x * kItemThreads + threadIdx.x;
  if (item < params.batch_size * params.seqlen_q) {
    params.item_seqlens_ptr[item] =
        sparse_scheduled_length(params.seqlens_k_ptr[item / params.seqlen_q], params.topk);
  }
}

void run_sparse_gather_plan(const Sparse_gather_plan_params& params, vandrel::gpu::Stream stream) {
  VANDREL_HOST_ASSERT(params.batch_size > 0 && params.seqlen_q > 0);
  VANDREL_HOST_ASSERT(params.topk > 0 && params.topk % kPageBlockSize == 0);
  const int64_t items = int64_t(params.batch_size) * params.seqlen_q;
  VANDREL_HOST_ASSERT(items * params.topk <= INT32_MAX);
  VANDREL_HOST_ASSERT(params.page_shift >= 0 && params.page_shift <= 8);
  const auto kernel = params.page_shift == 6 ? sparse_gather_plan_kernel : sparse_gather_plan_pages_kernel;
  VANDREL_CUDA_CHECK(vandrel::gpu::launch(kernel, vandrel::gpu::Dim3(unsigned(items), 1, 1),
                                          vandrel::gpu::Dim3(kPlanThreads, 1, 1), 0, stream, params));
}

void run_sparse_item_seqlens(const Sparse_item_seqlens_params& params, vandrel::gpu::Stream stream) {
  VANDREL_HOST_ASSERT(params.batch_size >= 0 && params.seqlen_q > 0 && params.topk > 0);
  const int64_t items = int64_t(params.batch_size) * params.seqlen_q;
  VANDREL_HOST_ASSERT(items <= INT32_MAX);
  if (items == 0) return;
  const unsigned blocks = unsigned((items + kItemThreads - 1) / kItemThreads);
  VANDREL_CUDA_CHECK(vandrel::gpu::launch(sparse_item_seqlens_kernel, vandrel::gpu::Dim3(blocks, 1, 1),
                                          vandrel::gpu::Dim3(kItemThreads, 1, 1), 0, stream, params));
}
