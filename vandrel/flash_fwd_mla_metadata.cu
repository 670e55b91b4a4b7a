// The scheduling-metadata kernel and its launcher.
//
// The schedule is static: it depends on the key lengths, the number of
// partitions and two cost constants only. Every partition gets the same
// budget of key blocks (`payload`), every piece of a sequence costs its
// blocks plus `overhead_blocks`, and a sequence is cut only where the
// partition runs out of budget, on a block boundary.
//
// Each row also carries the fingerprint of schedule_fingerprint.h (batch
// size, number of rows, checksum of the key lengths the row covers, the kind
// of decoding), which the attention kernel verifies before it uses the row.
// The sparse schedule's kernel is the same walk over the work items'
// lengths, with the sparse kind in the fingerprint.

#include "vandrel/flash_fwd_mla_metadata.h"

#include <vector_types.h>

#include "vandrel/error_check.h"
#include "vandrel/schedule_fingerprint.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

__device__ __forceinline__ void schedule_batch(const Mla_metadata_params& params, const vandrel::Schedule_kind kind) {
  int* seqlens_k_ptr = params.seqlens_k_ptr;
  int* tile_scheduler_metadata_ptr = params.tile_scheduler_metadata_ptr;
  int* num_splits_ptr = params.num_splits_ptr;
  const int batch_size = params.batch_size;
  const int block_n = params.block_n;
  const int overhead_blocks = params.overhead_blocks;
  const int num_sm_parts = params.num_sm_parts;

  __shared__ int num_blocks_shared[MaxBatchSize];
  __shared__ int num_splits_shared[MaxBatchSize];

  // Block counts, spread over the lanes; each lane sums the costs it saw.
  // Until the walk finishes sequence i, entry i + 1 of num_splits_shared
  // holds the sequence's checksum term: the walk reads it for every row that
  // covers the sequence, and overwrites it only when the sequence is done.
  int total_num_blocks = 0;
  for (int i = threadIdx.x; i < batch_size; i += 32) {
    const int seqlen = seqlens_k_ptr[i];
    const int num_blocks = (seqlen + block_n - 1) / block_n;
    total_num_blocks += num_blocks + overhead_blocks;
    num_blocks_shared[i] = num_blocks;
    num_splits_shared[i + 1] = int(vandrel::seqlen_checksum_term(i, seqlen));
  }
  for (int offset = 16; offset >= 1; offset /= 2) {
    total_num_blocks += __shfl_xor_sync(uint32_t(-1), total_num_blocks, offset);
  }
  __syncwarp(0xffffffffu);

  // The walk is inherently sequential and touches shared memory only, so a
  // single lane does it while the others wait at the warp barrier below.
  if (threadIdx.x == 0) {
    // Without partitions the loop below never runs; the guard keeps the
    // division defined so that the consistency check gets to report.
    const int payload =
        num_sm_parts > 0 ? (total_num_blocks + num_sm_parts - 1) / num_sm_parts + overhead_blocks : 0;

    int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
    num_splits_shared[0] = 0;
    for (int i = 0; i < num_sm_parts; ++i) {
      int4 row;  // begin_idx, begin_seqlen, end_idx, end_seqlen: one 16-byte store
      row.x = now_idx;
      row.y = now_block * block_n;
      const int begin_n_split_idx = now_n_split_idx;
      int remain_payload = payload;
      uint32_t seqlens_checksum = 0;  // of the sequences this row covers
      while (now_idx < batch_size) {
        const int need = (num_blocks_shared[now_idx] - now_block) + overhead_blocks;
        const uint32_t checksum_term = uint32_t(num_splits_shared[now_idx + 1]);
        if (remain_payload >= need) {
          seqlens_checksum += checksum_term;
          cum_num_splits += now_n_split_idx + 1;
          num_splits_shared[now_idx + 1] = cum_num_splits;
          remain_payload -= need;
          ++now_idx;
          now_block = 0;
          now_n_split_idx = 0;
        } else {
          // A piece that could not even pay its own overhead is not worth
          // cutting: the next partition starts this sequence instead.
          if (remain_payload - overhead_blocks > 0) {
            now_block += remain_payload - overhead_blocks;
            ++now_n_split_idx;
            seqlens_checksum += checksum_term;
          }
          break;
        }
      }
      if (now_block > 0) {
        row.z = now_idx;
        row.w = now_block * block_n;
      } else {
        // An empty batch has no last sequence to take a length from.
        row.z = now_idx - 1;
        row.w = now_idx > 0 ? seqlens_k_ptr[now_idx - 1] : 0;
      }
      // Fields 0-3 and 4-7 (begin_n_split_idx and the fingerprint): two
      // 16-byte stores.
      int4 tail;
      tail.x = begin_n_split_idx;
      tail.y = vandrel::fingerprint_field(batch_size, kind.seqlen_q);
      tail.z = vandrel::fingerprint_field(num_sm_parts, kind.topk_groups);
      tail.w = int(seqlens_checksum);
      *reinterpret_cast<int4*>(tile_scheduler_metadata_ptr + i * TileSchedulerMetaDataSize) = row;
      *reinterpret_cast<int4*>(tile_scheduler_metadata_ptr + i * TileSchedulerMetaDataSize + 4) = tail;
    }
    VANDREL_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  __syncwarp(0xffffffffu);

  for (int i = threadIdx.x; i <= batch_size; i += 32) {
    num_splits_ptr[i] = num_splits_shared[i];
  }
}

__global__ void __launch_bounds__(256, 1) get_mla_metadata_kernel(const Mla_metadata_params params) {
  schedule_batch(params, vandrel::dense_schedule_kind());
}

__global__ void __launch_bounds__(256, 1) get_mla_metadata_sparse_kernel(const Mla_metadata_sparse_params params) {
  schedule_batch(params.base, vandrel::sparse_schedule_kind(params.seqlen_q, params.topk));
}

namespace {

// One warp, on the caller's stream.
template <typename Record>
void launch_metadata_kernel(void (*kernel)(Record), const Record& record, vandrel::gpu::Stream stream) {
  vandrel::gpu::launch(kernel, vandrel::gpu::Dim3(1, 1, 1), vandrel::gpu::Dim3(32, 1, 1), 0, stream, record);
  VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error());
}

}  // namespace

void get_mla_metadata_func(Mla_metadata_params& params, vandrel::gpu::Stream stream) {
  VANDREL_HOST_ASSERT(params.batch_size < MaxBatchSize);
  launch_metadata_kernel(get_mla_metadata_kernel, params, stream);
}

void get_mla_metadata_sparse_func(Mla_metadata_sparse_params& params, vandrel::gpu::Stream stream) {
  VANDREL_HOST_ASSERT(params.base.batch_size < MaxBatchSize);
  launch_metadata_kernel(get_mla_metadata_sparse_kernel, params, stream);
}
