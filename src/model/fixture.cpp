#include "model/fixture.h"

#include <cmath>
#include <cstdlib>
#include <deque>
#include <random>

#include "model/arch.h"
#include "vantor/gguf.h"
#include "vantor/writer.h"

namespace quarn {
namespace {

// N(0, 1) draws by Box-Muller over the raw mt19937_64 stream, which every
// standard library produces identically.
class Normal {
 public:
  explicit Normal(uint64_t seed) : rng_(seed) {}
  double next() {
    if (have_) {
      have_ = false;
      return spare_;
    }
    double u1 = (static_cast<double>(rng_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    double u2 = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
    double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * M_PI * u2);
    have_ = true;
    return r * std::cos(2.0 * M_PI * u2);
  }

 private:
  std::mt19937_64 rng_;
  bool have_ = false;
  double spare_ = 0;
};

// Tensors stored in f32 whatever the file's type: routers, as converters
// write them and quantizers leave them, the DeltaNet conv kernel, and the
// token-type rows of encoders (added to the embeddings as they are stored).
bool always_f32(const std::string& name) {
  return name.find("ffn_gate_inp") != std::string::npos || name.find("ssm_conv1d") != std::string::npos ||
         name == "token_types.weight";
}

struct Declared {
  std::string name;
  uint64_t in = 0, out = 1, experts = 0;
  bool matrix = false;
};

// Records what a family binds instead of looking it up.
class RecordingBinder final : public TensorBinder {
 public:
  explicit RecordingBinder(const FixtureSpec& s) : spec_(s) {}
  bool present(const std::string& name, bool usual) const override { return usual || wanted(name); }
  std::vector<Declared> declared;

 protected:
  Result<MatmulWeight> bind_matrix(const std::string& name, uint64_t in, uint64_t out, Need need) override {
    if (!take(name, need)) return MatmulWeight{};
    declared.push_back({name, in, out, 0, true});
    MatmulWeight w;
    w.type = always_f32(name) ? TensorType::F32 : spec_.type;
    w.data = reinterpret_cast<const uint8_t*>(dummy(1));
    w.in = in;
    w.out = out;
    return w;
  }
  Result<MatmulWeight> bind_experts(const std::string& name, uint64_t in, uint64_t out, uint64_t n_expert,
                                    Need need) override {
    if (!take(name, need)) return MatmulWeight{};
    declared.push_back({name, in, out, n_expert, true});
    MatmulWeight w;
    w.type = spec_.type;
    w.data = reinterpret_cast<const uint8_t*>(dummy(1));
    w.in = in;
    w.out = out * n_expert;
    return w;
  }
  Result<DenseRef> bind_vector(const std::string& name, uint64_t n, Need need) override {
    if (!take(name, need)) return DenseRef{};
    declared.push_back({name, n, 1, 0, false});
    return DenseRef{dummy(n), n};
  }

 private:
  bool wanted(const std::string& name) const {
    for (const std::string& o : spec_.optional)
      if (name.find(o) != std::string::npos) return true;
    return false;
  }
  bool take(const std::string& name, Need need) const {
    if (name == "output.weight" && spec_.tied) return false;
    return need != Need::Optional || wanted(name);
  }
  const float* dummy(uint64_t n) {
    store_.emplace_back(n, 1.0f);
    return store_.back().data();
  }
  const FixtureSpec& spec_;
  std::deque<std::vector<float>> store_;
};

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void set_common_keys(vantor::GgufWriter& w, const FixtureSpec& s, bool layer_norm) {
  const std::string a = s.arch + ".";
  w.set_string("general.architecture", s.arch);
  w.set_string("general.name", "quarn-fixture-" + s.arch);
  w.set_u32(a + "context_length", s.ctx);
  w.set_u32(a + "embedding_length", s.hidden);
  w.set_u32(a + "block_count", s.layers);
  w.set_u32(a + "feed_forward_length", s.ffn);
  w.set_u32(a + "attention.head_count", s.heads);
  w.set_u32(a + "attention.head_count_kv", s.kv_heads);
  const uint32_t hd = s.head_dim ? s.head_dim : s.hidden / s.heads;
  if (s.head_dim) {
    w.set_u32(a + "attention.key_length", hd);
    w.set_u32(a + "attention.value_length", hd);
  }
  w.set_u32(a + "rope.dimension_count", s.rot_dims ? s.rot_dims : hd);
  w.set_f32(a + "rope.freq_base", static_cast<float>(s.rope_base));
  w.set_f32(a + (layer_norm ? "attention.layer_norm_epsilon" : "attention.layer_norm_rms_epsilon"),
            static_cast<float>(s.eps));
  for (const FixtureKey& k : s.keys) {
    switch (k.kind) {
      case FixtureKey::Kind::U32: w.set_u32(a + k.suffix, static_cast<uint32_t>(k.number)); break;
      case FixtureKey::Kind::F32: w.set_f32(a + k.suffix, static_cast<float>(k.number)); break;
      case FixtureKey::Kind::Str: w.set_string(a + k.suffix, k.text); break;
      case FixtureKey::Kind::Bool: w.set_bool(a + k.suffix, k.number != 0); break;
      case FixtureKey::Kind::I32Array: w.set_i32_array(a + k.suffix, k.ints); break;
      case FixtureKey::Kind::BoolArray: {
        std::vector<bool> b;
        for (int32_t x : k.ints) b.push_back(x != 0);
        w.set_bool_array(a + k.suffix, b);
        break;
      }
    }
  }
  w.set_u32("general.file_type", 0);
  w.set_u32("general.quantization_version", 2);
}

}  // namespace

Status write_fixture_model(const FixtureSpec& s, const std::string& path) {
  if (s.heads == 0 || s.kv_heads == 0 || s.heads % s.kv_heads != 0 || (!s.head_dim && s.hidden % s.heads != 0))
    return Error("head counts do not divide the hidden size");
  auto vocab = vantor::read_gguf_file(s.vocab_path);
  if (!vocab.ok()) return vocab.error().wrap("reading the vocabulary " + s.vocab_path);
  auto tokens = vantor::string_array(vocab->metadata, "tokenizer.ggml.tokens");
  if (!tokens || tokens->empty()) return Error("no tokenizer.ggml.tokens in " + s.vocab_path);
  const uint64_t n_vocab = tokens->size();

  // Run the family's load over the metadata to learn its tensors.
  vantor::GgufWriter meta_only;
  set_common_keys(meta_only, s, false);
  auto parsed = vantor::read_gguf(meta_only.bytes());
  if (!parsed.ok()) return parsed.error();
  const MetadataMap meta = metadata_from(parsed.value());
  auto config = read_model_config(meta);
  if (!config.ok()) return config.error();
  std::unique_ptr<Architecture> arch = make_architecture(s.arch);
  if (!arch) return Error("no family reads architecture '" + s.arch + "'");
  arch->n_embd = s.hidden;
  arch->n_vocab = n_vocab;
  arch->eps = config->norm_eps;
  RecordingBinder rec(s);
  Status st = arch->load(config.value(), meta, rec, LoadOptions{});
  if (!st.ok()) return st;
  if (rec.status().ok()) arch->bind_residual_heads(rec);
  if (rec.status().ok()) arch->bind_classifier(rec, classifier_outputs(config.value(), meta));
  if (!rec.status().ok()) return rec.status();
  const bool layer_norm = arch->head.final_norm == NormKind::LayerNorm;
  const bool tied = arch->head.output.data == arch->head.token_embd.data;

  vantor::GgufWriter w;
  set_common_keys(w, s, layer_norm);
  if (s.arch == "llama") w.set_u32(s.arch + ".vocab_size", static_cast<uint32_t>(n_vocab));
  for (const auto& [key, value] : vocab->metadata)
    if (key.rfind("tokenizer.", 0) == 0) {
      st = w.set(key, value);
      if (!st.ok()) return st;
    }

  // Scales: every projection keeps activations O(1); a tied head reads the
  // small embedding rows through a large output-norm gain, so the logits
  // still have a standard deviation of about `peak` while the embeddings
  // (scaled up by some families) do not swamp the residual stream.
  // Query and key norms of a layer whose attention leaves q.k unscaled.
  auto unscaled_scores = [&](const std::string& name) {
    if (!ends_with(name, "attn_q_norm.weight") && !ends_with(name, "attn_k_norm.weight")) return false;
    if (name.rfind("blk.", 0) != 0) return false;
    const size_t layer = std::strtoul(name.c_str() + 4, nullptr, 10);
    return layer < arch->plan.size() && arch->plan[layer].attn_scale == 1.0f;
  };
  Normal rng(s.seed);
  const double d = s.hidden;
  const double embd_std = tied || arch->head.embd_scale != 1.0f ? 1.0 / d : 1.0;
  const double head_gain = tied ? s.peak * std::sqrt(d) : 1.0;
  for (const Declared& t : rec.declared) {
    const uint64_t n = t.in * t.out * (t.experts ? t.experts : 1);
    double mean = 0, sd = 1.0 / std::sqrt(static_cast<double>(t.in));
    if (t.name == "token_embd.weight") {
      sd = embd_std;
    } else if (t.name == "output.weight") {
      sd = s.peak / std::sqrt(d);
    } else if (t.name == "output_norm.weight") {
      mean = head_gain, sd = 0.1 * head_gain;
    } else if (unscaled_scores(t.name)) {
      // Scores q.k left unscaled: query and key norm gains of D^-1/4 keep
      // them as spread as 1/sqrt(D) would, so attention is not a near-argmax
      // that flips on the last bit.
      mean = std::pow(static_cast<double>(t.in), -0.25), sd = 0.1 * mean;
    } else if (ends_with(t.name, "norm.weight")) {
      mean = 1.0, sd = 0.1;
    } else if (t.name.find("ffn_gate_inp.scale") != std::string::npos) {
      // The router's input is the normalised stream over sqrt(n_embd); a
      // gain of sqrt(n_embd) gives router scores of order 1, so experts are
      // not chosen among near ties.
      mean = std::sqrt(d), sd = 0.1 * std::sqrt(d);
    } else if (ends_with(t.name, "layer_output_scale.weight")) {
      mean = 1.0, sd = 0.25;  // scales a layer's whole output
    } else if (ends_with(t.name, ".scale")) {
      mean = 1.0, sd = 0.1;
    } else if (ends_with(t.name, ".ssm_a")) {
      mean = -0.15, sd = 0;  // DeltaNet decay rates: negative, filled below
    } else if (ends_with(t.name, "ssm_dt.bias")) {
      mean = 1.0, sd = 0.5;
    } else if (ends_with(t.name, "norm.bias") || ends_with(t.name, "norm_2.bias")) {
      sd = 0.1;
    } else if (ends_with(t.name, ".bias")) {
      sd = 0.5;
    } else if (t.name.find("rope_factors") != std::string::npos || t.name == "rope_freqs.weight") {
      sd = 0;  // filled below
    }
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(mean + sd * rng.next());
    if (sd == 0 && mean < 0)
      for (float& x : v) x = static_cast<float>(mean * std::exp(rng.next()));
    else if (sd == 0)
      for (float& x : v) x = static_cast<float>(1.0 + 3.0 * std::fabs(rng.next()));
    std::vector<uint64_t> dims = t.matrix ? std::vector<uint64_t>{t.in, t.out} : std::vector<uint64_t>{t.in};
    if (t.experts) dims.push_back(t.experts);
    TensorType type = t.matrix && !always_f32(t.name) ? s.type : TensorType::F32;
    // Rows too short for a quantized type's blocks fall back to q8_0 (or
    // f32), as quantizers do for such tensors.
    if (const uint64_t blk = type_traits(type)->block_elems; blk > 1 && t.in % blk != 0)
      type = t.in % 32 == 0 ? TensorType::Q8_0 : TensorType::F32;
    st = w.add_tensor_f32(t.name, dims, v, type);
    if (!st.ok()) return st.error().wrap("writing " + t.name);
  }
  return w.write_file(path);
}

}  // namespace quarn
