// Stand-ins for the sparse attention launchers until their kernels are in
// the tree: a call past the operator's checks raises instead of launching.

#include <c10/util/Exception.h>

#include <cutlass/numeric_types.h>

#include "vandrel/flash_fwd_mla_sparse_launch.h"

namespace {
[[noreturn]] void not_built() { TORCH_CHECK(false, "the sparse attention kernels are not built in this tree"); }
}  // namespace

template <>
void run_mha_fwd_splitkv_mla_sparse<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params&, vandrel::gpu::Stream) {
  not_built();
}
template <>
void run_mha_fwd_splitkv_mla_sparse<cutlass::half_t>(Flash_fwd_mla_sparse_params&, vandrel::gpu::Stream) {
  not_built();
}
template <>
void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::bfloat16_t>(Flash_fwd_mla_sparse_params&, vandrel::gpu::Stream) {
  not_built();
}
template <>
void run_mha_fwd_splitkv_mla_sparse_fp8<cutlass::half_t>(Flash_fwd_mla_sparse_params&, vandrel::gpu::Stream) {
  not_built();
}
