// The split-KV attention kernels on the emulated device, for decoding shapes
// of one key head with 128 query heads folded into two query tiles, and the
// schedule a 132-multiprocessor device gets (66 partitions): the bf16 cache,
// and the e4m3 cache with a bf16 query. Measures the emulator, not a GPU:
// useful to see how emulation cost scales with the batch and the key length,
// and to spot regressions in the kernels' emulated instruction count.
// The bytes counter is the cache traffic the kernel causes, at the cache's
// element size: every query tile reads each of its key blocks once (64 keys
// x 576 channels), so an e4m3 figure of the same shape is bound by half the
// bytes of the 16-bit cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "emudev/runtime.h"
#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/flash_fwd_splitkv_mla.h"
#include "vandrel/kernel_traits.h"
#include "vandrel/mla_params_fp8.h"
#include "tests/cpp/decode_record.h"

namespace {

using T = cutlass::bfloat16_t;
using E4m3 = cutlass::float_e4m3_t;

constexpr int kD = 576, kDv = 512, kPage = 64, kGroups = 128, kParts = 66;

// The kernel of a cache element type, with its traits and shared storage.
template <typename KV>
struct Attention {
  using Traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  using Storage = flash::SharedStorageMLA<Traits>;
  static constexpr auto kernel = &flash::flash_fwd_splitkv_mla_kernel<Traits, false, Storage>;
  // Values in [-1, 1], stored as they are.
  static constexpr float kCodeRange = 1.0f;
  static const Flash_fwd_mla_params& record(const Flash_fwd_mla_fp8_params& p) { return p.base; }
};

template <>
struct Attention<E4m3> {
  using Traits = Flash_fwd_kernel_traits_mla_fp8<T>;
  using Storage = flash::SharedStorageMLA_fp8<Traits>;
  static constexpr auto kernel = &flash::flash_fwd_splitkv_mla_fp8_kernel<Traits, false, Storage>;
  // Codes in [-64, 64] with a scale of 1/64: the same values, in e4m3.
  static constexpr float kCodeRange = 64.0f;
  static const Flash_fwd_mla_fp8_params& record(const Flash_fwd_mla_fp8_params& p) { return p; }
};

template <typename KV>
struct Buffers {
  std::vector<int> seqlens, block_table, metadata, num_splits;
  std::vector<T> q, out;
  std::vector<KV> kcache;
  float kv_scale = 1.0f / Attention<KV>::kCodeRange;
  std::vector<float> lse, lse_accum, out_accum;
  Flash_fwd_mla_fp8_params params{};  // the 16-bit kernel takes params.base
};

template <typename KV>
Buffers<KV> make_buffers(int batch, int seqlen_k) {
  Buffers<KV> b;
  std::mt19937 gen(42);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const int blocks = (seqlen_k + kPage - 1) / kPage;
  b.seqlens.assign(size_t(batch), seqlen_k);
  b.block_table.resize(size_t(batch) * blocks);
  std::iota(b.block_table.begin(), b.block_table.end(), 0);
  std::shuffle(b.block_table.begin(), b.block_table.end(), gen);
  b.q.resize(size_t(batch) * kGroups * kD);
  b.kcache.resize(size_t(batch) * blocks * kPage * kD);
  for (T& v : b.q) v = T(value(gen));
  for (KV& v : b.kcache) v = KV(Attention<KV>::kCodeRange * value(gen));
  b.out.resize(size_t(batch) * kGroups * kDv);
  b.lse.resize(size_t(batch) * kGroups);
  b.lse_accum.resize(size_t(batch + kParts) * kGroups);
  b.out_accum.resize(size_t(batch + kParts) * kGroups * kDv);

  decode_record::make_schedule(b.seqlens, kParts, b.metadata, b.num_splits);

  b.params.kv_scale_ptr = &b.kv_scale;
  b.params.base = decode_record::make_params(
      decode_record::Shape{batch, kGroups, 1, kGroups, false, 0.0416666679f, blocks, kParts,
                           int64_t(kGroups) * kDv, kDv, kDv, batch * blocks},
      decode_record::Buffers{b.seqlens.data(), b.q.data(), b.kcache.data(), b.out.data(), b.lse.data(),
                             b.block_table.data(), b.metadata.data(), b.num_splits.data(), b.lse_accum.data(),
                             b.out_accum.data()});
  return b;
}

template <typename KV>
void run_attention_benchmark(benchmark::State& state) {
  using A = Attention<KV>;
  emudev::reset();
  const int batch = int(state.range(0)), seqlen_k = int(state.range(1));
  Buffers<KV> b = make_buffers<KV>(batch, seqlen_k);
  if (vandrel::gpu::set_max_dynamic_smem(A::kernel, int(sizeof(typename A::Storage))) != emudev::Success ||
      emudev::device_synchronize() != emudev::Success) {
    state.SkipWithError("set-up failed");
    return;
  }
  const vandrel::gpu::Dim3 grid(kGroups / 64, 1, kParts);
  for (auto _ : state) {
    vandrel::gpu::launch(A::kernel, grid, vandrel::gpu::Dim3(256, 1, 1), sizeof(typename A::Storage), nullptr,
                         A::record(b.params));
    if (emudev::device_synchronize() != emudev::Success) {
      state.SkipWithError(emudev::last_diagnostic().c_str());
      return;
    }
  }
  // Key blocks times query tiles: the unit of work of one block iteration.
  const int64_t block_iterations = int64_t(batch) * ((seqlen_k + kPage - 1) / kPage) * (kGroups / 64);
  state.SetItemsProcessed(state.iterations() * block_iterations);
  state.counters["key_blocks_x_tiles"] = double(block_iterations);
  state.SetBytesProcessed(state.iterations() * block_iterations * int64_t(kPage) * kD * int64_t(sizeof(KV)));
}

void BM_AttentionKernelBf16(benchmark::State& state) { run_attention_benchmark<T>(state); }
void BM_AttentionKernelFp8CacheBf16Query(benchmark::State& state) { run_attention_benchmark<E4m3>(state); }

// Batches of 1 and 4 sequences of 1k and 4k keys.
void decode_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"batch", "seqlen_k"})->Args({1, 1024})->Args({1, 4096})->Args({4, 1024})->Args({4, 4096});
}

BENCHMARK(BM_AttentionKernelBf16)->Apply(decode_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttentionKernelFp8CacheBf16Query)->Apply(decode_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
