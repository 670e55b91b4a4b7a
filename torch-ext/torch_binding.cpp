// Module entry and operator registration. The Python module is empty: an
// ordinary import loads the library, whose static initialisers register the
// operators; callers reach them through torch.ops.<module name>.

#include <Python.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <torch/library.h>

#ifdef VANDREL_EMULATED
#include <cutlass/numeric_types.h>

#include "emudev/runtime.h"
#include "vandrel/device_api.h"
#include "vandrel/flash_fwd_mla_launch.h"
#include "vandrel/flash_fwd_mla_metadata.h"
#include "vandrel/mla_params.h"
#include "vandrel/torch_device.h"
#endif

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k, int64_t num_heads_k);
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                                            int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                            const std::optional<at::Tensor>& attn_sink,
                                            const std::optional<at::Tensor>& cu_seqlens_q, int64_t max_seqlen_q);
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(const at::Tensor& q, const at::Tensor& kcache, int64_t head_size_v,
                                                const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                                double softmax_scale, bool is_causal_,
                                                const at::Tensor& tile_scheduler_metadata,
                                                const at::Tensor& num_splits, const at::Tensor& kv_scale,
                                                const std::optional<at::Tensor>& attn_sink,
                                                const std::optional<at::Tensor>& cu_seqlens_q, int64_t max_seqlen_q);
std::vector<at::Tensor> get_mla_metadata_sparse(const at::Tensor& seqlens_k, int64_t seqlen_q,
                                                int64_t num_heads_per_head_k, int64_t num_heads_k, int64_t topk,
                                                const std::optional<at::Tensor>& cu_seqlens_q);
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse(const at::Tensor& q, const at::Tensor& kcache, int64_t head_size_v,
                                                   const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                                   const at::Tensor& indices, double softmax_scale,
                                                   const at::Tensor& tile_scheduler_metadata,
                                                   const at::Tensor& num_splits,
                                                   const std::optional<at::Tensor>& kv_scale,
                                                   const std::optional<at::Tensor>& topk_length,
                                                   const std::optional<at::Tensor>& attn_sink,
                                                   const std::optional<at::Tensor>& cu_seqlens_q);
std::vector<at::Tensor> mha_fwd_kvcache_mla_block_scaled(const at::Tensor& q, const at::Tensor& kcache,
                                                         int64_t head_size_v, const at::Tensor& seqlens_k,
                                                         const at::Tensor& block_table, double softmax_scale,
                                                         bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                                         const at::Tensor& num_splits,
                                                         const std::optional<at::Tensor>& attn_sink,
                                                         const std::optional<at::Tensor>& cu_seqlens_q,
                                                         int64_t max_seqlen_q);
std::vector<at::Tensor> mha_fwd_kvcache_mla_sparse_block_scaled(
    const at::Tensor& q, const at::Tensor& kcache, int64_t head_size_v, const at::Tensor& seqlens_k,
    const at::Tensor& block_table, const at::Tensor& indices, double softmax_scale,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const std::optional<at::Tensor>& topk_length, const std::optional<at::Tensor>& attn_sink,
    const std::optional<at::Tensor>& cu_seqlens_q);

at::Tensor append_kv_cache(at::Tensor& k_cache, const at::Tensor& slot_mapping, const at::Tensor& latent,
                           const at::Tensor& rope, c10::string_view kv_format,
                           const std::optional<at::Tensor>& kv_scale, bool power_of_two_scales);

#define VANDREL_STRINGIFY_(x) #x
#define VANDREL_STRINGIFY(x) VANDREL_STRINGIFY_(x)
#define VANDREL_CONCAT_(a, b) a##b
#define VANDREL_CONCAT(a, b) VANDREL_CONCAT_(a, b)
#define VANDREL_NAMESPACE VANDREL_STRINGIFY(VANDREL_MODULE_NAME)

namespace {

#ifdef VANDREL_EMULATED
// In the emulated build the CPU tensors stand for device memory.
constexpr c10::DispatchKey kDeviceKey = c10::DispatchKey::CPU;

// The emulated device's failures reach the caller as exceptions: before an
// operator runs (an earlier kernel left the device failed) and after it (one
// of its own kernels failed). See vandrel::device::raise_device_error.
template <auto Op>
struct DeviceChecked;
template <class R, class... Args, R (*Op)(Args...)>
struct DeviceChecked<Op> {
  static R call(Args... args) {
    vandrel::device::raise_device_error();
    R result = Op(std::forward<Args>(args)...);
    vandrel::device::raise_device_error();
    return result;
  }
};
#define VANDREL_OPERATOR(fn) TORCH_FN(DeviceChecked<&fn>::call)
#else
constexpr c10::DispatchKey kDeviceKey = c10::DispatchKey::CUDA;
#define VANDREL_OPERATOR(fn) TORCH_FN(fn)
#endif

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    VANDREL_NAMESPACE,  // m_name
    nullptr,            // m_doc
    0,                  // m_size
    nullptr,            // m_methods
    nullptr,            // m_slots
    nullptr,            // m_traverse
    nullptr,            // m_clear
    nullptr,            // m_free
};

torch::Library define_operators() {
  torch::Library library(torch::Library::DEF, VANDREL_NAMESPACE, std::nullopt, "torch-ext/torch_binding", __LINE__);
  library.def("get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  library.impl("get_mla_metadata", torch::dispatch(kDeviceKey, VANDREL_OPERATOR(get_mla_metadata)));
  library.def(
      "mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor vcache_, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor? attn_sink=None, Tensor? cu_seqlens_q=None, int max_seqlen_q=0) -> Tensor[]");
  library.impl("mha_fwd_kvcache_mla", torch::dispatch(kDeviceKey, VANDREL_OPERATOR(mha_fwd_kvcache_mla)));
  // The e4m3 cache with its float32 scale (a one-element device tensor);
  // the values are the cache's first head_size_v channels.
  library.def(
      "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor kv_scale, Tensor? attn_sink=None, Tensor? cu_seqlens_q=None, "
      "int max_seqlen_q=0) -> Tensor[]");
  library.impl("mha_fwd_kvcache_mla_fp8", torch::dispatch(kDeviceKey, VANDREL_OPERATOR(mha_fwd_kvcache_mla_fp8)));
  // Sparse decoding: the schedule over the query positions' scheduled
  // lengths, and attention over the tokens `indices` lists for every query
  // position (-1: unused slot). kv_scale with an e4m3 cache only;
  // topk_length, optional, the slots each query position reads. Results:
  // out, lse, and the refused slots per query position. cu_seqlens_q,
  // optional: a packed batch, q (total_q, h_q, d) with a query length per
  // sequence; the schedule then takes total_q as seqlen_q and num_heads /
  // num_heads_k as num_heads_per_head_k.
  library.def(
      "get_mla_metadata_sparse(Tensor seqlens_k, int seqlen_q, int num_heads_per_head_k, int num_heads_k, "
      "int topk, Tensor? cu_seqlens_q=None) -> Tensor[]");
  library.impl("get_mla_metadata_sparse", torch::dispatch(kDeviceKey, VANDREL_OPERATOR(get_mla_metadata_sparse)));
  library.def(
      "mha_fwd_kvcache_mla_sparse(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, Tensor indices, float softmax_scale, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor? kv_scale, Tensor? topk_length=None, Tensor? attn_sink=None, "
      "Tensor? cu_seqlens_q=None) -> Tensor[]");
  library.impl("mha_fwd_kvcache_mla_sparse", torch::dispatch(kDeviceKey, VANDREL_OPERATOR(mha_fwd_kvcache_mla_sparse)));
  // The block-scaled e4m3 cache, uint8 (num_blocks, 64, h_kv, 656): per
  // row the codes of the 512 latent channels, four float32 scales (one per
  // 128 channels), the rotary channels in bfloat16. No kv_scale.
  library.def(
      "mha_fwd_kvcache_mla_block_scaled(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor? attn_sink=None, Tensor? cu_seqlens_q=None, int max_seqlen_q=0) -> Tensor[]");
  library.impl("mha_fwd_kvcache_mla_block_scaled",
               torch::dispatch(kDeviceKey, VANDREL_OPERATOR(mha_fwd_kvcache_mla_block_scaled)));
  library.def(
      "mha_fwd_kvcache_mla_sparse_block_scaled(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, Tensor indices, float softmax_scale, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor? topk_length=None, Tensor? attn_sink=None, Tensor? cu_seqlens_q=None) -> Tensor[]");
  library.impl("mha_fwd_kvcache_mla_sparse_block_scaled",
               torch::dispatch(kDeviceKey, VANDREL_OPERATOR(mha_fwd_kvcache_mla_sparse_block_scaled)));
  // The cache writer: new tokens into the rows slot_mapping names (-1 skips
  // a token), in the cache format kv_format names; kv_scale with "e4m3"
  // only. It writes k_cache and returns a status per token (0 written or
  // skipped, else why it was refused).
  library.def(
      "append_kv_cache(Tensor(a!) k_cache, Tensor slot_mapping, Tensor latent, Tensor rope, str kv_format, "
      "Tensor? kv_scale, bool power_of_two_scales) -> Tensor");
  library.impl("append_kv_cache", torch::dispatch(kDeviceKey, VANDREL_OPERATOR(append_kv_cache)));
  return library;
}

// Destroyed at exit, which withdraws the registrations.
torch::Library operator_library = define_operators();

}  // namespace

PyMODINIT_FUNC VANDREL_CONCAT(PyInit_, VANDREL_MODULE_NAME)(void) { return PyModule_Create2(&module_def, 3); }

#ifdef VANDREL_EMULATED
// Test-only window on the emulated device, for ctypes: the properties of the
// current emudev device and the most recent kernel launches with the exact
// record bytes each one received. `back` 0 is the latest launch. Returns the
// record size, or -1 when there is no such launch; `geometry` receives grid
// x, y, z, block x, y, z and the dynamic shared memory bytes.
extern "C" __attribute__((visibility("default"))) int vandrel_emu_multiprocessor_count(void) {
  return emudev::device_properties(emudev::get_device()).multiProcessorCount;
}

extern "C" __attribute__((visibility("default"))) long long vandrel_emu_launch_count(void) {
  return vandrel::gpu::detail::launch_log().count;
}

extern "C" __attribute__((visibility("default"))) int vandrel_emu_recent_launch(int back, unsigned long long* geometry,
                                                                               unsigned char* params, int capacity) {
  const auto& log = vandrel::gpu::detail::launch_log();
  if (back < 0 || back >= log.kDepth || back >= log.count) return -1;
  const auto& r = log.records[(log.count - 1 - back) % log.kDepth];
  const unsigned long long g[7] = {r.grid[0], r.grid[1], r.grid[2], r.block[0], r.block[1], r.block[2], r.dynamic_smem};
  for (int i = 0; i < 7; ++i) geometry[i] = g[i];
  const int n = static_cast<int>(r.param_bytes) < capacity ? static_cast<int>(r.param_bytes) : capacity;
  for (int i = 0; i < n; ++i) params[i] = r.params[i];
  return static_cast<int>(r.param_bytes);
}

// Test-only entries to the launchers themselves, past the operators' checks:
// `params` is a complete record, copied before the call; the launches go to
// the default stream. The launchers end the process on a broken
// precondition, which is what these entries exist to show.
extern "C" __attribute__((visibility("default"))) void vandrel_emu_run_metadata_launcher(const void* params) {
  Mla_metadata_params record;
  std::memcpy(&record, params, sizeof(record));
  get_mla_metadata_func(record, emudev::default_stream());
}

// element_type: 0 bf16, 1 fp16.
extern "C" __attribute__((visibility("default"))) void vandrel_emu_run_decode_launcher(const void* params,
                                                                                      int element_type) {
  Flash_fwd_mla_params record;
  std::memcpy(&record, params, sizeof(record));
  if (element_type == 0) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(record, emudev::default_stream());
  } else {
    run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(record, emudev::default_stream());
  }
}
#endif
