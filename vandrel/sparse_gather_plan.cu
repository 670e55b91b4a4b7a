// The gather-plan kernel of sparse decoding and the kernel of the items'
// scheduled lengths (sparse_gather_plan.h).
//
// One thread block per item walks the item's slots in chunks of one slot
// per thread: consecutive threads read consecutive slots (coalesced), each
// judges its slot, and a block-wide exclusive prefix sum of the accepted
// slots gives every accepted slot its place in the plan, so the plan keeps
// the caller's slot order (duplicates included). The packed kernels first
// check, block-wide, that cu_seqlens_q packs the items, then find an item's
// sequence by bisection.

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

// The plan of one item of sequence b: its row of indices starts at
// `indices`, its top-k length (when there are lengths) is entry
// `length_offset` of topk_length_ptr. Every thread of the block calls it.
// The packed kernel's, for pages of every size: token t in row t % P of
// page table[t >> page_shift], listed as sparse_gather_plan_pages_kernel
// lists it (for pages of 64 tokens, page * 64 + t % 64, as
// sparse_gather_plan_kernel does). The two fixed-length kernels keep the
// same walk written out in their own bodies, as their machine code was
// before packed batches existed (the call form compiles to other code).
__device__ __forceinline__ void plan_item(const Sparse_gather_plan_params& params, const int item, const int b,
                                          const int* const indices, const int64_t length_offset) {
  __shared__ int warp_sums[kPlanWarps];
  const int topk = params.topk;
  const int seqlen = params.seqlens_k_ptr[b];
  const int* const table = params.block_table_ptr + b * params.block_table_batch_stride;
  int* const rows = params.gather_rows_ptr + int64_t(item) * topk;

  // The slots the item reads: all of them, or its top-k length. A length
  // outside 0..topk reads nothing and refuses every slot.
  int length = topk;
  int refused = 0;  // refused slots so far, the same in every thread
  if (params.topk_length_ptr != nullptr) {
    length = params.topk_length_ptr[length_offset];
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

// Whether cu (batch + 1 entries) packs `total` items into `batch`
// sequences: cu[0] = 0, no decrease, cu[batch] = total. Every thread of the
// block calls it and gets the block's verdict; `refused` is one shared int.
__device__ __forceinline__ bool block_packing_fits(const int* cu, const int batch, const int total, int* refused) {
  if (threadIdx.x == 0) *refused = 0;
  __syncthreads();
  bool bad = threadIdx.x == 0 && (cu[0] != 0 || cu[batch] != total);
  for (int j = threadIdx.x; j < batch; j += blockDim.x) bad = bad || cu[j] > cu[j + 1];
  if (bad) *refused = 1;
  __syncthreads();
  return *refused == 0;
}

// The sequence of `item` in a packing that fits (0 <= item < cu[batch]):
// the b with cu[b] <= item < cu[b + 1], past the sequences without items.
__device__ __forceinline__ int packed_sequence(const int* cu, const int batch, const int item) {
  int lo = 0, hi = batch;  // cu[lo] <= item < cu[hi]
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (cu[mid] <= item) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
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

__global__ void __launch_bounds__(kPlanThreads, 1)
    sparse_packed_gather_plan_kernel(const Sparse_packed_plan_params packed) {
  __shared__ int packing_refused;
  const Sparse_gather_plan_params& params = packed.plan;
  const int item = blockIdx.x;
  if (!block_packing_fits(packed.cu_seqlens_q_ptr, params.batch_size, packed.total_q, &packing_refused)) {
    if (threadIdx.x == 0) {
      params.gather_counts_ptr[item] = 0;
      params.invalid_slots_ptr[item] = params.topk;
      params.item_seqlens_ptr[item] = 0;
    }
    return;
  }
  const int b = packed_sequence(packed.cu_seqlens_q_ptr, params.batch_size, item);
  plan_item(params, item, b, params.indices_ptr + item * params.indices_row_stride,
            item * params.topk_length_batch_stride);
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

__global__ void __launch_bounds__(kItemThreads, 1)
    sparse_packed_item_seqlens_kernel(const Sparse_packed_item_seqlens_params params) {
  __shared__ int packing_refused;
  const bool fits = block_packing_fits(params.cu_seqlens_q_ptr, params.batch_size, params.total_q, &packing_refused);
  const int item = blockIdx.x * kItemThreads + threadIdx.x;
  if (item < params.total_q) {
    params.item_seqlens_ptr[item] =
        fits ? sparse_scheduled_length(
                   params.seqlens_k_ptr[packed_sequence(params.cu_seqlens_q_ptr, params.batch_size, item)],
                   params.topk)
             : 0;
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

void run_sparse_packed_gather_plan(const Sparse_packed_plan_params& params, vandrel::gpu::Stream stream) {
  VANDREL_HOST_ASSERT(params.total_q > 0 && params.plan.batch_size >= 0);
  VANDREL_HOST_ASSERT(params.plan.topk > 0 && params.plan.topk % kPageBlockSize == 0);
  VANDREL_HOST_ASSERT(int64_t(params.total_q) * params.plan.topk <= INT32_MAX);
  VANDREL_HOST_ASSERT(params.plan.page_shift >= 0 && params.plan.page_shift <= 8);
  VANDREL_CUDA_CHECK(vandrel::gpu::launch(sparse_packed_gather_plan_kernel,
                                          vandrel::gpu::Dim3(unsigned(params.total_q), 1, 1),
                                          vandrel::gpu::Dim3(kPlanThreads, 1, 1), 0, stream, params));
}

void run_sparse_packed_item_seqlens(const Sparse_packed_item_seqlens_params& params, vandrel::gpu::Stream stream) {
  VANDREL_HOST_ASSERT(params.batch_size >= 0 && params.total_q >= 0 && params.topk > 0);
  if (params.total_q == 0) return;
  const unsigned blocks = unsigned((int64_t(params.total_q) + kItemThreads - 1) / kItemThreads);
  VANDREL_CUDA_CHECK(vandrel::gpu::launch(sparse_packed_item_seqlens_kernel, vandrel::gpu::Dim3(blocks, 1, 1),
                                          vandrel::gpu::Dim3(kItemThreads, 1, 1), 0, stream, params));
}
