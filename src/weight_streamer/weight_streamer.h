// The model file, mapped once and read in place. The streamer owns the map
// and the tensor directory; projections are views of the stored blocks that
// the kernels multiply directly, small dense tensors (norms, biases) are f32
// (read in place when stored as f32, decoded once otherwise), and the kernel
// is advised ahead of each layer so its pages arrive before they are needed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tensor/types.h"
#include "util/result.h"
#include "vantor/gguf.h"

namespace quarn {

enum class StreamerMode { Standard, Prism };

// One tensor of the file.
struct TensorEntry {
  std::string name;
  std::vector<uint64_t> dims;           // file order: dims[0] is contiguous
  std::optional<TensorType> type;       // empty for a code quarn does not know
  uint32_t type_code = 0;
  uint64_t offset = 0;                  // absolute file offset
  uint64_t byte_size = 0;
  uint64_t extent = 0;                  // bytes up to the next tensor or end of file
  uint64_t n_elements() const;
};

// A projection: `out` rows of `in` values, stored as GGML blocks in the map.
// Multiplying an activation of `in` values yields `out` values.
struct MatmulWeight {
  TensorType type = TensorType::F32;
  const uint8_t* data = nullptr;
  uint64_t in = 0, out = 0;
  uint64_t row_bytes = 0;
  const TensorEntry* entry = nullptr;
  explicit operator bool() const { return data != nullptr; }
};

// A small dense f32 tensor (norm weight, bias).
struct DenseRef {
  const float* data = nullptr;
  uint64_t n = 0;
  explicit operator bool() const { return data != nullptr; }
};

struct LayerWeights {
  DenseRef attn_norm;  // required
  MatmulWeight wq, wk, wv, attn_output, attn_qkv, attn_gate;
  DenseRef q_bias, k_bias, v_bias, attn_norm_bias, ffn_norm_bias;
  DenseRef attn_output_bias, qkv_bias;
  DenseRef attn_norm_2, attn_norm_2_bias;  // second pre-attention norm (falcon-40b)
  DenseRef q_norm, k_norm;  // per-head norms (qwen3, gemma3)
  DenseRef post_attn_norm, post_ffw_norm;  // sandwich norms (gemma2/3)
  DenseRef ssm_alpha, ssm_beta, ssm_conv1d, ssm_dt_bias, ssm_norm, ssm_a;
  // Gated DeltaNet projections (with attn_qkv and attn_gate above); the conv
  // kernel is ssm_conv1d, K values per channel.
  MatmulWeight ssm_alpha_w, ssm_beta_w, ssm_out;
  DenseRef ffn_norm;  // required
  MatmulWeight w_gate, w_up, w_down, router;
  DenseRef w_gate_bias, w_up_bias, w_down_bias;
  bool ffn_fused_gate_up = false;  // w_up holds [gate | up] rows
  // Mixture of experts: each is all experts' matrices stacked (expert e owns
  // rows [e * rows_per_expert, (e + 1) * rows_per_expert)); router is
  // ffn_gate_inp. gate_exps may be absent (experts without a gate).
  MatmulWeight gate_exps, up_exps, down_exps;
  bool exps_fused_gate_up = false;  // up_exps holds [gate | up] rows per expert
  // Shared expert beside the routed ones; shexp_gate_inp has one output row.
  MatmulWeight shexp_gate, shexp_up, shexp_down, shexp_gate_inp;
  std::vector<MatmulWeight> expert_gates, expert_ups, expert_downs;
  // Gemma 4: norms around the dense and expert branches of an MoE layer,
  // the router's input scale, each expert's output scale, the scale of the
  // layer's whole output, and the per-layer-embedding gate, projection and
  // its norm.
  DenseRef post_ffw_norm_1, pre_ffw_norm_2, post_ffw_norm_2, router_scale, down_exps_scale, layer_out_scale;
  MatmulWeight ple_gate, ple_proj;
  DenseRef ple_norm;
};

struct OutputHead {
  DenseRef output_norm;
  MatmulWeight lm_head;
};

class WeightStreamer {
 public:
  ~WeightStreamer();
  WeightStreamer(const WeightStreamer&) = delete;
  WeightStreamer& operator=(const WeightStreamer&) = delete;

  // Maps the file and reads its tensor directory (standard reader, then the
  // compatibility reader), printing the streamer lines. With use_mmap false
  // the whole file is read once into anonymous memory (2 MiB aligned, huge
  // pages where the kernel gives them, read-only once filled) and every
  // view points there; the file's pages are dropped from the page cache.
  static Result<std::unique_ptr<WeightStreamer>> open(const std::string& path, bool use_mmap = true);

  StreamerMode mode() const { return mode_; }
  uint64_t n_layers() const { return n_layers_; }
  uint64_t file_size() const { return size_; }
  // True when the weights were read into memory rather than mapped.
  bool in_memory() const { return in_memory_; }
  const std::vector<TensorEntry>& tensors() const { return tensors_; }
  const TensorEntry* find(std::string_view name) const;

  // Kernel read-ahead advice for the tensors of layer i ("blk.{i}.").
  // load_layer_weights advises each layer once (a layer is read again on
  // every token: its pages are resident after the first pass);
  // release_layer re-arms that.
  void prefetch_layer(uint64_t i) const;
  // Read-ahead for layer i and the next one, each issued once until the
  // layer is released (a layer runs on every token).
  void advise_layer(uint64_t i);
  // Read-ahead advice for bytes of the map (an expert's slice).
  void advise_bytes(const uint8_t* p, uint64_t len) const;
  void release_layer(uint64_t i) const;

  Result<DenseRef> load_dense(const std::string& name);
  Result<MatmulWeight> load_matmul(const std::string& name);
  Result<OutputHead> load_output_head();
  Result<LayerWeights> load_layer_weights(uint64_t i);
  // Decodes a whole tensor to f32 (any type quarn can decode).
  Result<std::vector<float>> dequant_tensor(const std::string& name) const;
  // Decodes row r of a 2-D tensor (embedding lookup).
  Status dequant_row(const MatmulWeight& w, uint64_t r, float* dst) const;

 private:
  WeightStreamer() = default;
  Result<const TensorEntry*> entry_for_load(const std::string& name) const;
  std::pair<uint64_t, uint64_t> layer_range(uint64_t i) const;
  void prefetch_layer_once(uint64_t i);

  StreamerMode mode_ = StreamerMode::Standard;
  int fd_ = -1;
  const uint8_t* map_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;
  bool in_memory_ = false;  // map_ is our own anonymous copy of the file
  uint64_t n_layers_ = 32;
  std::vector<TensorEntry> tensors_;
  std::unordered_map<std::string, size_t> by_name_;
  // layer i -> [begin, end) file range of its tensors, for advice
  std::vector<std::pair<uint64_t, uint64_t>> layer_ranges_;
  // decoded dense tensors and cached per-layer views
  std::mutex cache_mu_;
  std::unordered_map<std::string, std::vector<float>> dense_cache_;
  std::unordered_map<uint64_t, LayerWeights> layer_cache_;
  // layers whose read-ahead was issued since they were last released
  mutable std::mutex advised_mu_;
  mutable std::vector<uint8_t> advised_;
};

}  // namespace quarn
