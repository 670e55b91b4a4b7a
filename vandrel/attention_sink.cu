// The sink pass (attention_sink.h) and its instantiations for bf16 and fp16
// outputs.
#include "vandrel/attention_sink.h"

#include <cmath>
#include <cstdint>

#include <cutlass/numeric_types.h>

#include "vandrel/error_check.h"
// Last: in the emulated build it brings the device built-ins.
#include "vandrel/arch.h"

namespace flash {

// One block per (sequence, key head, folded row); every thread rescales
// four channels of the row. Every thread forms the row's new log-sum-exp
// itself from the same two loads (no shared memory); thread 0 overwrites the
// old lse only after the barrier, when every thread has read it.
template <typename Element>
__global__ void __launch_bounds__(256, 1) apply_attention_sink_kernel(const Attention_sink_params params) {
  constexpr int kColsPerThread = 4;
  const int tidx = threadIdx.x;
  const int bidx = blockIdx.x;
  const int hs = params.num_heads_k * params.seqlen_q;
  const int batch_idx = bidx / hs;
  const int head_idx = (bidx % hs) / params.seqlen_q;
  const int row_idx = bidx % params.seqlen_q;
  const float sink = params.attn_sink_ptr[head_idx * params.ngroups + row_idx % params.ngroups];
  VANDREL_DEVICE_ASSERT((tidx != 0 || std::isfinite(sink)) && "attn_sink must be finite");

  const float lse = params.softmax_lse_ptr[bidx];
  // +inf: the row saw no key. Otherwise logaddexp(lse, sink), computed
  // from the larger of the two so that exp() cannot overflow.
  const bool no_keys = lse == INFINITY;
  const float hi = fmaxf(lse, sink);
  const float new_lse = no_keys ? sink : hi + log1pf(expf(-fabsf(lse - sink)));
  const float weight = no_keys ? 0.0f : expf(lse - new_lse);
  __syncthreads();
  if (tidx == 0) params.softmax_lse_ptr[bidx] = new_lse;

  Element* o = reinterpret_cast<Element*>(params.o_ptr) + batch_idx * params.o_batch_stride +
               head_idx * params.o_head_stride + row_idx * params.o_row_stride + tidx * kColsPerThread;
  const uint2 packed = *reinterpret_cast<const uint2*>(o);
  const uint32_t raw[kColsPerThread] = {packed.x & 0xffffu, packed.x >> 16, packed.y & 0xffffu, packed.y >> 16};
  uint32_t scaled[kColsPerThread];
#pragma unroll
  for (int i = 0; i < kColsPerThread; ++i) {
    const float v = float(Element::bitcast(uint16_t(raw[i])));
    scaled[i] = Element(v * weight).raw();
  }
  *reinterpret_cast<uint2*>(o) = make_uint2(scaled[0] | (scaled[1] << 16), scaled[2] | (scaled[3] << 16));
}

}  // namespace flash

template <typename T>
void run_attention_sink(const Attention_sink_params& params, vandrel::gpu::Stream stream) {
  // 128 threads of four channels cover the 512 value channels of a row.
  const vandrel::gpu::Dim3 grid(params.batch_size * params.num_heads_k * params.seqlen_q, 1, 1);
  (void)vandrel::gpu::launch(&flash::apply_attention_sink_kernel<T>, grid, vandrel::gpu::Dim3(128, 1, 1), 0, stream,
                             params);
  VANDREL_CUDA_CHECK(vandrel::gpu::get_last_error());
}

template void run_attention_sink<cutlass::bfloat16_t>(const Attention_sink_params& params, vandrel::gpu::Stream stream);
template void run_attention_sink<cutlass::half_t>(const Attention_sink_params& params, vandrel::gpu::Stream stream);
