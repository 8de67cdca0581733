/*
 * Writes a GGUF model whose weights are random draws but whose tensor names, shapes and metadata
 * follow the llama or qwen2 layout. It checks the spec's head counts, then reads the vocabulary
 * file and copies every tokenizer.* key from it. It sets the architecture keys, and then adds each
 * tensor in a fixed order, drawing all of them from one seeded Normal stream. Because the draw
 * order is fixed, one seed always gives the same values.
 */
#include "vantor/random_model.h"

#include <cmath>
#include <random>
#include <vector>

#include "vantor/gguf.h"
#include "vantor/writer.h"

namespace quarn::vantor {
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
    // The top 53 bits plus one half, scaled by 2^-53, keep u1 strictly inside (0, 1), so log(u1)
    // stays finite. A raw draw of 0 gives u1 = 2^-54, not 0.
    double u1 = (static_cast<double>(rng_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    double u2 = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
    double r = std::sqrt(-2.0 * std::log(u1));
    // Box-Muller yields two independent normals per pair of draws; the sine one is cached and
    // returned by the next call.
    spare_ = r * std::sin(2.0 * M_PI * u2);
    have_ = true;
    return r * std::cos(2.0 * M_PI * u2);
  }
  // Each value is mean + std * N(0,1). For example, the norm weights use std 0.1 and mean 1.0,
  // which gives values clustered near 1.
  std::vector<float> fill(size_t n, double std, double mean = 0.0) {
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(mean + std * next());
    return v;
  }

 private:
  std::mt19937_64 rng_;
  bool have_ = false;
  double spare_ = 0;
};

}  // namespace

Status write_random_model(const RandomModelSpec& s, const std::string& path) {
  // qwen2 differs from llama only in its q/k/v biases, its default rope base and epsilon, and the
  // absence of a vocab_size key.
  const bool qwen2 = s.arch == "qwen2";
  if (s.arch != "llama" && !qwen2) return Error("random models exist for llama and qwen2, not " + s.arch);
  // The zero checks guard the modulo and the later division. hidden 64, heads 4 and kv_heads 2
  // give a head size of 16, q width 64 and kv width 32.
  if (s.heads == 0 || s.kv_heads == 0 || s.hidden % s.heads != 0 || s.heads % s.kv_heads != 0)
    return Error("head counts do not divide the hidden size");
  auto vocab = read_gguf_file(s.vocab_path);
  if (!vocab.ok()) return vocab.error().wrap("reading the vocabulary " + s.vocab_path);
  auto tokens = string_array(vocab->metadata, "tokenizer.ggml.tokens");
  if (!tokens || tokens->empty()) return Error("no tokenizer.ggml.tokens in " + s.vocab_path);
  // The token count sets the row count of both the embedding table and the output head.
  const uint64_t n_vocab = tokens->size();

  GgufWriter w;
  const std::string a = s.arch + ".";
  const uint32_t hd = s.hidden / s.heads;
  w.set_string("general.architecture", s.arch);
  w.set_string("general.name", "quarn-random-" + s.arch);
  w.set_u32(a + "context_length", s.ctx);
  w.set_u32(a + "embedding_length", s.hidden);
  w.set_u32(a + "block_count", s.layers);
  w.set_u32(a + "feed_forward_length", s.ffn);
  w.set_u32(a + "attention.head_count", s.heads);
  w.set_u32(a + "attention.head_count_kv", s.kv_heads);
  w.set_u32(a + "rope.dimension_count", hd);
  // A rope_base of 0 or below picks the default, 1e6 for qwen2 and 1e4 otherwise. The epsilon on
  // the next line works the same way.
  w.set_f32(a + "rope.freq_base", static_cast<float>(s.rope_base > 0 ? s.rope_base : (qwen2 ? 1e6 : 1e4)));
  w.set_f32(a + "attention.layer_norm_rms_epsilon", static_cast<float>(s.rms_eps > 0 ? s.rms_eps : (qwen2 ? 1e-6 : 1e-5)));
  if (!qwen2) w.set_u32(a + "vocab_size", static_cast<uint32_t>(n_vocab));
  w.set_u32("general.file_type", 0);
  w.set_u32("general.quantization_version", 2);
  for (const auto& [key, value] : vocab->metadata)
    if (key.rfind("tokenizer.", 0) == 0 && !(key == "tokenizer.chat_template" && !s.chat_template.empty())) {
      Status st = w.set(key, value);
      if (!st.ok()) return st;
    }
  if (!s.chat_template.empty()) w.set_string("tokenizer.chat_template", s.chat_template);

  Normal rng(s.seed);
  // For hidden 64 this gives wstd = 0.125.
  const double wstd = 1.0 / std::sqrt(static_cast<double>(s.hidden));
  // The in*out values are drawn from the shared stream. out == 1 makes a one-dimensional tensor of
  // length in; otherwise dims are {in, out}, with in contiguous.
  auto add = [&](const std::string& name, uint64_t in, uint64_t out, double std, double mean, TensorType t) -> Status {
    auto v = rng.fill(in * out, std, mean);
    std::vector<uint64_t> dims = out == 1 ? std::vector<uint64_t>{in} : std::vector<uint64_t>{in, out};
    return w.add_tensor_f32(name, dims, v, t);
  };
  const TensorType f32 = TensorType::F32;
  Status st = add("token_embd.weight", s.hidden, n_vocab, 1.0, 0.0, s.type);
  // The st.ok() checks in the loop condition and before each add stop at the first failing tensor
  // and skip every later draw.
  for (uint32_t l = 0; st.ok() && l < s.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    const uint64_t q = static_cast<uint64_t>(s.heads) * hd, kv = static_cast<uint64_t>(s.kv_heads) * hd;
    if (st.ok()) st = add(p + "attn_norm.weight", s.hidden, 1, 0.1, 1.0, f32);
    if (st.ok()) st = add(p + "attn_q.weight", s.hidden, q, wstd, 0, s.type);
    if (st.ok() && qwen2) st = add(p + "attn_q.bias", q, 1, 0.5, 0, f32);
    if (st.ok()) st = add(p + "attn_k.weight", s.hidden, kv, wstd, 0, s.type);
    if (st.ok() && qwen2) st = add(p + "attn_k.bias", kv, 1, 0.5, 0, f32);
    if (st.ok()) st = add(p + "attn_v.weight", s.hidden, kv, wstd, 0, s.type);
    if (st.ok() && qwen2) st = add(p + "attn_v.bias", kv, 1, 0.5, 0, f32);
    if (st.ok()) st = add(p + "attn_output.weight", q, s.hidden, wstd, 0, s.type);
    if (st.ok()) st = add(p + "ffn_norm.weight", s.hidden, 1, 0.1, 1.0, f32);
    if (st.ok()) st = add(p + "ffn_gate.weight", s.hidden, s.ffn, wstd, 0, s.type);
    if (st.ok()) st = add(p + "ffn_up.weight", s.hidden, s.ffn, wstd, 0, s.type);
    // The down projection reads ffn inputs, so it is scaled by 1/sqrt(ffn): ffn 128 gives about
    // 0.088.
    if (st.ok()) st = add(p + "ffn_down.weight", s.ffn, s.hidden, 1.0 / std::sqrt(static_cast<double>(s.ffn)), 0, s.type);
  }
  if (st.ok()) st = add("output_norm.weight", s.hidden, 1, 0.1, 1.0, f32);
  // With peak 5 and hidden 64 the head's std is 0.625. A tied model gets no head tensor at all.
  if (st.ok() && !s.tied) st = add("output.weight", s.hidden, n_vocab, s.peak * wstd, 0, s.type);
  if (!st.ok()) return st;
  // Nothing is written to disk unless every tensor was added.
  return w.write_file(path);
}

}  // namespace quarn::vantor
