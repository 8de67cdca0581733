// Trained draft heads: the multi-token prediction block and the residual
// heads compute what their arithmetic says (checked against plain loops in
// double over the file's own f32 weights), and drafting with them never
// changes a greedy token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "inference_step/draft_heads.h"
#include "inference_step/engine.h"
#include "inference_step/engine_state.h"
#include "model/fixture.h"
#include "util/test_paths.h"
#include "vantor/gguf.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using Vec = std::vector<double>;

std::string temp_path(const std::string& name) {
  const fs::path& dir = testing::process_temp_dir();
  return (dir / name).string();
}

// A qwen35 file (a DeltaNet layer, a gated attention layer, one prediction
// block) or a llama file with residual heads, over the bundled vocabulary.
FixtureSpec spec_for(const std::string& arch, std::vector<std::string> optional) {
  FixtureSpec s;
  s.arch = arch;
  s.vocab_path = testing::source_dir() + "/python/quarn/models/default.gguf";
  s.hidden = 64, s.heads = 4, s.kv_heads = 2, s.ffn = 128, s.layers = 2;
  s.optional = std::move(optional);
  if (arch == "qwen35") {
    s.layers = 3;
    s.rot_dims = 8;  // partial rotary: 8 of the 16 head dimensions
    for (auto [k, v] : {std::pair<const char*, double>{"ssm.conv_kernel", 4}, {"ssm.state_size", 16},
                        {"ssm.group_count", 2}, {"ssm.time_step_rank", 4}, {"ssm.inner_size", 64},
                        {"full_attention_interval", 2}, {"nextn_predict_layers", 1}})
      s.keys.push_back({k, FixtureKey::Kind::U32, v, "", {}});
  }
  return s;
}

// The file's f32 tensors by name.
class Weights {
 public:
  explicit Weights(const std::string& path) {
    auto c = vantor::read_gguf_file(path);
    if (!c.ok()) throw std::runtime_error(c.error().text);
    content_ = std::move(c.value());
    bytes_.resize(content_.file_size);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fread(bytes_.data(), 1, bytes_.size(), f) != bytes_.size())
      throw std::runtime_error("cannot read " + path);
    std::fclose(f);
  }
  bool has(const std::string& name) const { return content_.find_tensor(name) != nullptr; }
  const float* get(const std::string& name) const {
    const vantor::GgufTensorInfo* t = content_.find_tensor(name);
    if (t == nullptr || t->type != TensorType::F32) throw std::runtime_error("no f32 tensor " + name);
    return reinterpret_cast<const float*>(bytes_.data() + content_.data_offset + t->offset);
  }

 private:
  vantor::GgufContent content_;
  std::vector<uint8_t> bytes_;
};

// y = W x for a stored {in, out} matrix.
Vec mul(const float* w, const Vec& x, size_t out) {
  const size_t in = x.size();
  Vec y(out, 0.0);
  for (size_t o = 0; o < out; ++o)
    for (size_t i = 0; i < in; ++i) y[o] += static_cast<double>(w[o * in + i]) * x[i];
  return y;
}

Vec rms(const Vec& x, const float* w, size_t off = 0, size_t n = 0) {
  if (n == 0) n = x.size();
  double ss = 0;
  for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
  const double s = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-5);
  Vec y(n);
  for (size_t i = 0; i < n; ++i) y[i] = x[off + i] * s * w[i];
  return y;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// The prediction block of the qwen35 fixture in plain loops: rows of
// (token, hidden state of the position before) from position 0 on; returns
// every row's logits and h'.
struct PlainBlock {
  const Weights& w;
  size_t d = 64, heads = 4, kv_heads = 2, hd = 16, rot = 8, ff = 128, vocab = 0;
  std::string pre = "blk.2.";

  void run(const std::vector<uint32_t>& ids, const std::vector<Vec>& hs, std::vector<Vec>& logits,
           std::vector<Vec>& h_out) const {
    const size_t n = ids.size();
    const float* E = w.get(w.has(pre + "nextn.embed_tokens.weight") ? pre + "nextn.embed_tokens.weight"
                                                                    : "token_embd.weight");
    const float* head = w.get(w.has(pre + "nextn.shared_head_head.weight") ? pre + "nextn.shared_head_head.weight"
                                      : w.has("output.weight")             ? "output.weight"
                                                                           : "token_embd.weight");
    std::vector<Vec> x(n), q(n), gate(n), k(n), v(n);
    for (size_t t = 0; t < n; ++t) {
      Vec e(E + size_t{ids[t]} * d, E + size_t{ids[t]} * d + d);
      Vec cat = rms(e, w.get(pre + "nextn.enorm.weight"));
      Vec hh = rms(hs[t], w.get(pre + "nextn.hnorm.weight"));
      cat.insert(cat.end(), hh.begin(), hh.end());
      x[t] = mul(w.get(pre + "nextn.eh_proj.weight"), cat, d);
      const Vec xn = rms(x[t], w.get(pre + "attn_norm.weight"));
      const Vec qg = mul(w.get(pre + "attn_q.weight"), xn, 2 * heads * hd);
      const Vec kk = mul(w.get(pre + "attn_k.weight"), xn, kv_heads * hd);
      v[t] = mul(w.get(pre + "attn_v.weight"), xn, kv_heads * hd);
      q[t].clear(), k[t].clear(), gate[t].clear();
      for (size_t h = 0; h < heads; ++h) {
        Vec qh = rms(qg, w.get(pre + "attn_q_norm.weight"), h * 2 * hd, hd);
        rope(qh, t);
        q[t].insert(q[t].end(), qh.begin(), qh.end());
        gate[t].insert(gate[t].end(), qg.begin() + static_cast<long>(h * 2 * hd + hd),
                       qg.begin() + static_cast<long>(h * 2 * hd + 2 * hd));
      }
      for (size_t h = 0; h < kv_heads; ++h) {
        Vec kh = rms(kk, w.get(pre + "attn_k_norm.weight"), h * hd, hd);
        rope(kh, t);
        k[t].insert(k[t].end(), kh.begin(), kh.end());
      }
    }
    logits.assign(n, {});
    h_out.assign(n, {});
    for (size_t t = 0; t < n; ++t) {
      Vec o(heads * hd, 0.0);
      for (size_t h = 0; h < heads; ++h) {
        const size_t g = h / (heads / kv_heads);
        Vec s(t + 1);
        double mx = -1e300, sum = 0;
        for (size_t p = 0; p <= t; ++p) {
          double dot = 0;
          for (size_t i = 0; i < hd; ++i) dot += q[t][h * hd + i] * k[p][g * hd + i];
          s[p] = dot / std::sqrt(static_cast<double>(hd));
          mx = std::max(mx, s[p]);
        }
        for (size_t p = 0; p <= t; ++p) sum += s[p] = std::exp(s[p] - mx);
        for (size_t p = 0; p <= t; ++p)
          for (size_t i = 0; i < hd; ++i) o[h * hd + i] += s[p] / sum * v[p][g * hd + i];
        for (size_t i = 0; i < hd; ++i) o[h * hd + i] *= 1.0 / (1.0 + std::exp(-gate[t][h * hd + i]));
      }
      Vec y = x[t];
      const Vec ao = mul(w.get(pre + "attn_output.weight"), o, d);
      for (size_t i = 0; i < d; ++i) y[i] += ao[i];
      const Vec yn = rms(y, w.get(pre + "post_attention_norm.weight"));
      const Vec a = mul(w.get(pre + "ffn_gate.weight"), yn, ff), b = mul(w.get(pre + "ffn_up.weight"), yn, ff);
      Vec hidden(ff);
      for (size_t i = 0; i < ff; ++i) hidden[i] = silu(a[i]) * b[i];
      const Vec f = mul(w.get(pre + "ffn_down.weight"), hidden, d);
      for (size_t i = 0; i < d; ++i) y[i] += f[i];
      h_out[t] = rms(y, w.get(w.has(pre + "nextn.shared_head_norm.weight") ? pre + "nextn.shared_head_norm.weight"
                                                                            : "output_norm.weight"));
      logits[t] = mul(head, h_out[t], vocab);
    }
  }
  // Split-half rotary over the first `rot` dimensions, base 10000.
  void rope(Vec& x, size_t pos) const {
    for (size_t j = 0; j < rot / 2; ++j) {
      const double a = static_cast<double>(pos) * std::pow(10000.0, -2.0 * j / static_cast<double>(rot));
      const double x0 = x[j], x1 = x[j + rot / 2];
      x[j] = x0 * std::cos(a) - x1 * std::sin(a);
      x[j + rot / 2] = x0 * std::sin(a) + x1 * std::cos(a);
    }
  }
};

std::unique_ptr<Engine> load_greedy(const std::string& path) {
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  LoadSettings opt;
  opt.verbose = false;
  opt.kv_type = kernels::KvType::F32;
  auto e = Engine::load(path, greedy, opt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
  return e.ok() ? std::move(e.value()) : nullptr;
}

double max_abs_diff(std::span<const float> a, const Vec& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
  return m;
}

// The block's logits at every position of a prompt and along a chain of
// drafts (each fed the block's own h') against the plain loops; with the
// model's embeddings and head, and with the block's own.
TEST(DraftHeads, PredictionBlockEqualsPlainComputation) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "block's own embeddings and head" : "model's embeddings and head");
    const std::string path = temp_path(own ? "mtp-own.gguf" : "mtp.gguf");
    std::vector<std::string> optional;
    if (own) optional = {"nextn.embed_tokens", "nextn.shared_head_head"};
    ASSERT_TRUE(write_fixture_model(spec_for("qwen35", optional), path).ok());
    auto engine = load_greedy(path);
    ASSERT_TRUE(engine);
    EngineState& s = engine->state();
    Model& m = *s.net;
    ASSERT_EQ(m.n_draft_blocks(), 1u);
    ASSERT_TRUE(s.drafter);
    const size_t d = m.n_embd(), V = m.n_vocab();
    const Weights w(path);
    PlainBlock plain{w};
    plain.vocab = V;

    // The trunk over 12 ids; the block observes their hidden states.
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 12; ++i) ids.push_back(100 + 37 * i % 900);
    const uint32_t row = 11;
    std::vector<float> trunk_logits(V);
    ASSERT_TRUE(m.step(ids.data(), ids.size(), 0, std::span<const uint32_t>(&row, 1), trunk_logits.data(), s.kv).ok());
    std::vector<Vec> hs(ids.size() + 1, Vec(d, 0.0));  // hs[p]: the hidden state paired with position p
    for (size_t t = 0; t < ids.size(); ++t)
      hs[t + 1].assign(m.rows_hidden() + t * d, m.rows_hidden() + (t + 1) * d);
    TrainedDrafter dr(m, kernels::KvType::F32);
    ASSERT_TRUE(dr.observe(ids, 0, ids.size()).ok());
    EXPECT_EQ(dr.observed(), 12u);

    // One step at position 12 by hand, then three chained drafts.
    const uint32_t next = argmax_id(trunk_logits);
    std::vector<float> logits(V), h_out(d);
    std::vector<uint32_t> seq = ids;
    seq.push_back(next);
    std::vector<Vec> want_logits, want_h;
    plain.run(seq, hs, want_logits, want_h);
    {
      KvCache c(3, kernels::KvType::F32);
      std::vector<float> pairs;
      for (size_t t = 0; t < seq.size(); ++t) pairs.insert(pairs.end(), hs[t].begin(), hs[t].end());
      ASSERT_TRUE(m.draft_block_step(0, seq.data(), pairs.data(), seq.size(), 0, logits.data(), h_out.data(), c).ok());
      EXPECT_LT(max_abs_diff(logits, want_logits.back()), 2e-3);
      EXPECT_LT(max_abs_diff(h_out, want_h.back()), 1e-4);
    }
    uint32_t drafts[3];
    auto made = dr.draft(next, 12, 3, drafts);
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made.value(), 3u);
    EXPECT_EQ(dr.block_cache().cached_len(2), 12u);  // drafting leaves no entries behind
    for (size_t i = 0; i < 3; ++i) {
      // The plain chain: the draft's h' is the next row's hidden state.
      std::vector<float> l(want_logits.back().begin(), want_logits.back().end());
      EXPECT_EQ(drafts[i], argmax_id(l)) << "draft " << i;
      hs.push_back(want_h.back());
      seq.push_back(drafts[i]);
      plain.run(seq, hs, want_logits, want_h);
    }
  }
}

// Residual heads: h' = h + silu(W0 h) * (W1 h), logits = output h', each
// head from the same hidden state.
TEST(DraftHeads, ResidualHeadsEqualPlainComputation) {
  const std::string path = temp_path("residual.gguf");
  ASSERT_TRUE(write_fixture_model(spec_for("llama", {"mtp_head"}), path).ok());
  auto engine = load_greedy(path);
  ASSERT_TRUE(engine);
  Model& m = *engine->state().net;
  ASSERT_EQ(m.n_residual_heads(), 4u);
  const size_t d = m.n_embd(), V = m.n_vocab();
  const Weights w(path);
  std::vector<float> h(d);
  for (size_t i = 0; i < d; ++i) h[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 1.5);
  std::vector<float> logits(V);
  for (size_t j = 0; j < 4; ++j) {
    SCOPED_TRACE("head " + std::to_string(j));
    ASSERT_TRUE(m.residual_head_logits(j, h.data(), logits.data()).ok());
    const std::string pre = "mtp_head." + std::to_string(j) + ".";
    const Vec hv(h.begin(), h.end());
    const Vec a = mul(w.get(pre + "weight0"), hv, d), b = mul(w.get(pre + "weight1"), hv, d);
    Vec hp(d);
    for (size_t i = 0; i < d; ++i) hp[i] = hv[i] + silu(a[i]) * b[i];
    EXPECT_LT(max_abs_diff(logits, mul(w.get("output.weight"), hp, V)), 2e-3);
  }
}

// Greedy text with drafts from trained heads equals the plain loop's, and
// drafts were verified (from an empty cache and with the prompt reused).
TEST(DraftHeads, GreedyOutputUnchanged) {
  struct Case {
    const char* name;
    const char* arch;
    std::vector<std::string> optional;
  } cases[] = {{"prediction block", "qwen35", {}}, {"residual heads", "llama", {"mtp_head"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_path(std::string(c.arch) + "-greedy.gguf");
    ASSERT_TRUE(write_fixture_model(spec_for(c.arch, c.optional), path).ok());
    auto e = load_greedy(path);
    ASSERT_TRUE(e);
    const std::string prompt = "one two three one two three four five six";
    std::vector<uint32_t> out[2];
    for (int spec = 0; spec < 2; ++spec) {
      for (int call_no = 0; call_no < 2; ++call_no) {  // the second call reuses the cached prompt
        if (call_no == 0) e->reset();
        CallSettings call;
        call.max_tokens = 30;
        call.speculative = spec == 1;
        call.speculative_every_step = spec == 1;
        auto r = e->complete(prompt, call, {}, false);
        ASSERT_TRUE(r.ok()) << r.error().text;
        if (call_no == 0) out[spec] = e->last_generated_ids();
        if (spec == 1) {
          EXPECT_GT(e->metrics().drafted_tokens, 10u);
        }
      }
    }
    EXPECT_EQ(out[0], out[1]);
  }
}

}  // namespace
}  // namespace quarn
