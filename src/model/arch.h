// What makes a decoder family: its hyper-parameters, its tensors (required or
// optional, with the shapes the hyper-parameters imply), its per-layer plan
// and its layer as straight-line calls of the shared blocks (blocks.h).
//
// Each family lives in one file under src/model/archs/ and is listed once in
// src/model/registry.cpp. A family reads what it needs from the metadata in
// load(), binds every tensor through a TensorBinder (which checks shapes and
// types, and refuses what the file holds but the family cannot run) and fills
// the plan; forward_layer() then runs one layer over a chunk of tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loader/model_config.h"
#include "ops/rope.h"
#include "util/result.h"
#include "weight_streamer/weight_streamer.h"

namespace quarn {

class ExpertCache;
class KvCache;
class Projector;
struct LayerScratch;
namespace kernels {
class ThreadPool;
}

// How a family needs a tensor.
enum class Need : uint8_t {
  Required,  // the file must hold it
  Usual,     // optional, but files of this family normally carry it
  Optional,  // optional and normally absent
};

// Where a family finds its tensors. Every bind checks the stored shape
// against the expected one; the first failure is kept and reported after
// load() (binding goes on so that one message names the first problem).
class TensorBinder {
 public:
  virtual ~TensorBinder() = default;

  // A projection of `in` inputs to `out` outputs: stored dims {in, out}.
  MatmulWeight matrix(const std::string& name, uint64_t in, uint64_t out, Need need = Need::Required);
  // All experts' matrices of one projection: stored dims {in, out, n_expert}.
  MatmulWeight experts(const std::string& name, uint64_t in, uint64_t out, uint64_t n_expert,
                       Need need = Need::Required);
  // A vector of n values (norm weight, bias, frequency factors), used as f32.
  DenseRef vector(const std::string& name, uint64_t n, Need need = Need::Required);
  // For tensors that come in two forms (fused q/k/v, say): whether the file
  // holds `name`. `usual` is the form files of the family normally have.
  virtual bool present(const std::string& name, bool usual) const = 0;

  const Status& status() const { return status_; }
  void fail(const std::string& message);

 protected:
  virtual Result<MatmulWeight> bind_matrix(const std::string& name, uint64_t in, uint64_t out, Need need) = 0;
  virtual Result<MatmulWeight> bind_experts(const std::string& name, uint64_t in, uint64_t out, uint64_t n_expert,
                                            Need need) = 0;
  virtual Result<DenseRef> bind_vector(const std::string& name, uint64_t n, Need need) = 0;

 private:
  Status status_;
};

// Binds to the tensors of a mapped file; remembers which ones were used so
// that a tensor no family block reads is refused instead of ignored.
class StreamerBinder final : public TensorBinder {
 public:
  explicit StreamerBinder(WeightStreamer& s) : streamer_(s) {}
  bool present(const std::string& name, bool usual) const override;
  // Names of the file's tensors that nothing bound, in file order.
  std::vector<std::string> unused() const;

 protected:
  Result<MatmulWeight> bind_matrix(const std::string& name, uint64_t in, uint64_t out, Need need) override;
  Result<MatmulWeight> bind_experts(const std::string& name, uint64_t in, uint64_t out, uint64_t n_expert,
                                    Need need) override;
  Result<DenseRef> bind_vector(const std::string& name, uint64_t n, Need need) override;

 private:
  Result<MatmulWeight> bind_dims(const std::string& name, const std::vector<uint64_t>& dims, Need need);
  WeightStreamer& streamer_;
  std::set<std::string> used_;
};

// One layer's plan, fixed at load.
struct LayerPlan {
  LayerAttention attention;      // kind, and the window of a sliding layer
  uint32_t n_head = 0, n_head_kv = 0, head_dim = 0;
  ops::RopeTable* rope = nullptr;  // null: no rotary embedding
  ops::RopePairing pairing = ops::RopePairing::SplitHalf;
  float attn_scale = 1.0f;       // multiplies q.k
  float attn_softcap = 0.0f;     // > 0: scores soft-capped
  // Attention temperature: q scaled by 1 + beta ln(1 + floor(pos / orig)).
  float q_temp_beta = 0.0f;
  uint64_t q_temp_orig = 0;
  // Mixture of experts (0: a dense feed-forward).
  uint32_t n_expert = 0, n_expert_used = 0;
  // Gated attention: the query projection holds [q | gate] for each head and
  // each head's output is multiplied by sigmoid(gate).
  bool attn_out_gate = false;
  // Gated DeltaNet layers (attention.kind == DeltaNet): conv kernel length,
  // key heads, value heads (value head h reads key head h mod key heads) and
  // the head width shared by keys and values.
  uint32_t ssm_conv = 0, ssm_k_heads = 0, ssm_v_heads = 0, ssm_head_dim = 0;
  // Values RMS-normalised per head (no weight) before they are stored.
  bool v_norm = false;
  // >= 0: the layer computes no keys or values and attends over the cache of
  // that (earlier) layer, which already holds this chunk's positions.
  int32_t kv_source = -1;
  // Encoder layers (encoder_attention): whether a token sees only the ones
  // before it; false: every token of its text.
  bool causal = true;
  uint64_t window() const { return attention.kind == AttentionKind::SlidingWindow ? attention.window : 0; }
};

// Rows of one sequence inside a step over several: rows [row0, row0 + n)
// of the layer's input sit at positions pos0 .. pos0 + n - 1 of that
// sequence, whose cache they read and extend.
struct SeqRows {
  size_t row0 = 0, n = 0;
  uint64_t pos0 = 0;
  KvCache* cache = nullptr;
};

// What one layer call works on.
struct LayerRun {
  size_t layer = 0;
  float* x = nullptr;  // n rows of n_embd, updated in place (the residual stream)
  size_t n = 0;
  uint64_t pos0 = 0;
  const LayerPlan* plan = nullptr;
  const LayerWeights* w = nullptr;
  KvCache* cache = nullptr;
  Projector* proj = nullptr;
  LayerScratch* scratch = nullptr;
  kernels::ThreadPool* pool = nullptr;
  ExpertCache* experts = nullptr;          // recently used experts (MoE layers)
  const WeightStreamer* streamer = nullptr;  // for read-ahead of experts
  uint64_t n_embd = 0;
  double eps = 1e-5;
  const uint32_t* ids = nullptr;  // the r.n token ids (per-layer embeddings)
  // Encoder passes: the token counts of the texts that make up the r.n rows,
  // in order (a text's tokens attend only within the text).
  std::span<const uint32_t> seqs;
  // Decoder steps over several sequences: one entry per sequence, in row
  // order (empty: every row belongs to `cache` from pos0 on). Only the
  // blocks that read positions or per-sequence state (attention, DeltaNet)
  // look at it; every other block treats the rows alike.
  std::span<const SeqRows> batch;
  // The sequences of this call: `batch`, or one entry made of pos0 and cache.
  std::span<const SeqRows> sequences(SeqRows& one) const {
    if (!batch.empty()) return batch;
    one = SeqRows{0, n, pos0, cache};
    return {&one, 1};
  }
};

// Model-level tensors and arithmetic.
struct ModelHead {
  MatmulWeight token_embd;
  float embd_scale = 1.0f;       // multiplies the embedding rows
  NormKind final_norm = NormKind::RMSNorm;
  DenseRef output_norm, output_norm_b;
  MatmulWeight output;           // token_embd when tied
  DenseRef output_b;
  float final_softcap = 0.0f;    // > 0: logits soft-capped
  // Encoders: learned positions and token types added to the embedding
  // rows, then the embedding LayerNorm (all optional).
  MatmulWeight position_embd, token_types;
  DenseRef embd_norm, embd_norm_b;
  // Classification head of rerankers (rank pooling): out = cls_out(tanh(cls
  // x + cls_b)) + cls_out_b, either part optional.
  MatmulWeight cls, cls_out;
  DenseRef cls_b, cls_out_b;
};

// A trained multi-token prediction block stored after the trunk. From the
// trunk's final-normed hidden state h at position p and the token at p + 1
// it predicts the token at p + 2: u = eh_proj [enorm(E x) | hnorm(h)], one
// decoder layer over u (attending over a cache of its own), then
// h' = head_norm(u) and logits = head h'. h' stands in for h at the next
// draft position.
struct DraftBlock {
  LayerPlan plan;
  LayerWeights w;
  size_t layer = 0;          // its block index in the file
  MatmulWeight eh_proj;      // 2 n_embd inputs, n_embd outputs
  DenseRef enorm, hnorm;
  MatmulWeight embed_tokens; // absent: the model's token_embd
  DenseRef head_norm;        // absent: the model's output_norm
  MatmulWeight head;         // absent: the model's output head
};

// A residual draft head over the trunk's final-normed hidden state h:
// h' = h + silu(w0 h) * (w1 h), logits = output h'. Head j proposes the
// token j + 1 places after the one h predicts.
struct ResidualDraftHead {
  MatmulWeight w0, w1;
};
inline constexpr size_t kMaxResidualDraftHeads = 4;

// Settings of the engine that the families' arithmetic depends on.
struct LoadOptions {
  uint64_t n_ctx = 0;  // context size; 0: the file's trained context
};

class Architecture {
 public:
  virtual ~Architecture() = default;

  // general.architecture of the files this family reads.
  virtual std::string_view family() const = 0;
  // Reads the hyper-parameters, binds the tensors, fills plan, layers, head
  // and summary. Geometry comes from `config`; family keys from `meta`.
  virtual Status load(const ModelConfig& config, const MetadataMap& meta, TensorBinder& b,
                      const LoadOptions& opt) = 0;
  // One decoder layer over r.n tokens.
  virtual Status forward_layer(LayerRun& r) const = 0;

  std::vector<LayerPlan> plan;
  std::vector<LayerWeights> layers;
  // Blocks stored after the trunk that the trunk never runs (draft heads);
  // the file's block_count counts them.
  uint64_t n_extra_blocks = 0;
  // Trained draft heads the file carries, for speculative decoding: the
  // family's multi-token prediction blocks, and residual heads
  // (mtp_head.{j}.weight0/1) whatever the family.
  std::vector<DraftBlock> draft_blocks;
  std::vector<ResidualDraftHead> draft_heads;
  // Binds the residual draft heads a file holds (after load()); a head must
  // come with both of its weights.
  void bind_residual_heads(TensorBinder& b);
  ModelHead head;
  // An encoder family: each text goes through in one pass (Model::encode),
  // no cache is kept and there is no output head.
  bool encoder = false;
  // Binds the classification head a file holds (cls.weight, cls.bias,
  // cls.output.weight, cls.output.bias), after load().
  // n_out: the number of class scores (classifier.output_labels).
  void bind_classifier(TensorBinder& b, uint64_t n_out);
  uint64_t n_embd = 0, n_vocab = 0;
  double eps = 1e-5;
  // What was derived, for the console ("rope=neox n_rot=64 ...").
  std::string summary;

 protected:
  // ---- shared load helpers ----
  // How a family's output head is stored.
  enum class Output {
    Own,          // output.weight, required
    TiedFallback, // output.weight, or token_embd when the file has none
    TiedOnly,     // always token_embd (an output.weight is not read)
  };
  // token_embd {n_embd, n_vocab}; output_norm (+ bias for LayerNorm); the
  // output head and its optional bias.
  void bind_head(TensorBinder& b, NormKind final_norm, Output output, Need output_bias = Need::Optional);
  // Attention projections of layer il: fused attn_qkv or separate q/k/v
  // (with their biases as `bias` says), attn_output (+ optional bias).
  void bind_attention(TensorBinder& b, size_t il, LayerWeights& w, const LayerPlan& p, uint64_t n_embd,
                      Need bias, bool usual_fused, bool fused_allowed = true, Need output_bias = Need::Optional);
  // Gated feed-forward: ffn_gate/ffn_up {n_embd, ff} and ffn_down {ff, n_embd},
  // or (fused_allowed) ffn_up {n_embd, 2 ff} holding gate and up.
  void bind_gated_ffn(TensorBinder& b, size_t il, LayerWeights& w, uint64_t ff, bool usual_fused,
                      bool fused_allowed);
  // Router and expert tensors of a mixture-of-experts layer: ffn_gate_inp
  // {n_embd, E}, ffn_gate_exps/ffn_up_exps {n_embd, ff, E} (the gate
  // optional when `gate_optional`), ffn_down_exps {ff, n_embd, E}; sets the
  // plan's expert counts after checking them.
  Status bind_experts(TensorBinder& b, size_t il, LayerWeights& w, LayerPlan& p, uint64_t n_expert,
                      uint64_t n_used, uint64_t ff, bool gate_optional);
  // The shared expert of layer il beside the routed ones: ffn_gate_shexp /
  // ffn_up_shexp {n_embd, ff}, ffn_down_shexp {ff, n_embd} and its gate
  // ffn_gate_inp_shexp {n_embd} (one output per token, through a sigmoid).
  void bind_shared_expert(TensorBinder& b, size_t il, LayerWeights& w, uint64_t ff);
  // Head geometry from the configuration, checked.
  Status default_plan(const ModelConfig& c, LayerPlan& p);
  // Rotary parameters from the file's generic RoPE keys (scaling type and
  // factor, YaRN, attention factor) with `base` and n_rot.
  ops::RopeParams rope_params(const ModelConfig& c, const MetadataMap& m, uint32_t n_rot, double base) const;
  // The table for a parameter set, shared by the layers that use it.
  ops::RopeTable* rope_table(const ops::RopeParams& p) { return &ropes_.table(p); }
  // Frequency divisors stored in the file (rope_freqs), if any.
  std::vector<float> rope_freqs(TensorBinder& b, const std::string& name, uint32_t n_rot, Need need);
  std::string rope_summary(const ops::RopeParams& p, ops::RopePairing pairing) const;
  // Encoders: token_embd, token_types (rows: tokenizer.ggml.token_type_count,
  // default 2), position_embd (one row per trained position) when
  // `positions`, and the embedding LayerNorm; the final norm kind is
  // LayerNorm (for the epsilon key) with no output head.
  void bind_encoder_embeddings(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, bool positions);
  // {arch}.attention.causal (default false).
  bool encoder_causal(const ModelConfig& c, const MetadataMap& m) const;

  std::string prefix(const ModelConfig& c) const { return c.arch_name + "."; }

 private:
  ops::RopeFreqCache ropes_;
};

// The family for general.architecture `name` (matched exactly after ASCII
// lower-casing); null when no family reads it.
std::unique_ptr<Architecture> make_architecture(std::string_view name);
// Every family name, for messages.
std::vector<std::string_view> known_families();
// Why a known but not yet runnable family is refused; empty when unknown.
std::string_view unsupported_reason(std::string_view name);

// The number of class scores of a classification head: the length of
// {arch}.classifier.output_labels, 1 without it.
uint64_t classifier_outputs(const ModelConfig& config, const MetadataMap& meta);

// Creates, loads and checks the family for a file: the error names the
// file's architecture and the tensor or key at fault.
Result<std::unique_ptr<Architecture>> bind_architecture(const ModelConfig& config, const MetadataMap& meta,
                                                        WeightStreamer& streamer, uint64_t n_tokens,
                                                        const LoadOptions& opt);

}  // namespace quarn
