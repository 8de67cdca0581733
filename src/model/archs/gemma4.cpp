// gemma4: Gemma 4 text models (E2B, E4B, 26B-A4B, 31B). Every layer is
// either sliding (attention.sliding_window_pattern[l] true) or global, and
// the two kinds have their own head width (key_length_swa / key_length), key
// and value head counts (head_count_kv may be per layer), rotary width and
// base (rope.dimension_count_swa + rope.freq_base_swa; rope.dimension_count
// + rope.freq_base with the rope_freqs divisors on global layers only), both
// with split-half pairing. q and k are RMS-normalised per head, v too but
// without a weight; attention is unscaled (scale 1). The layer is Gemma's
// sandwich with a GELU-gated feed-forward of the layer's own width. MoE
// files run softmax-routed experts beside that feed-forward, each branch
// with its own norms; E-model files add per-layer token embeddings and let
// the last attention.shared_kv_layers layers attend over the cache of the
// last sliding / global layer before them. A per-layer scalar scales each
// layer's whole output; the logits are soft-capped (30 when the key is
// missing, off when it is 0). Norm weights are used as stored.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "model/archs/families.h"
#include "model/blocks.h"
#include "model/projection.h"
#include "ops/activations.h"
#include "ops/norm.h"

namespace quarn {
namespace {

std::string U(uint64_t v) { return std::to_string(v); }

class Gemma4 final : public Architecture {
 public:
  std::string_view family() const override { return "gemma4"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    const std::string a = prefix(c);
    const uint64_t n = c.n_layers;
    if (n == 0) return Error("block_count is 0");

    // Which layers slide: an array of one bool per layer.
    const MetaValue* pv = m.find(a + "attention.sliding_window_pattern");
    const auto* pattern = pv ? std::get_if<ArrayLen>(&pv->v) : nullptr;
    if (pattern == nullptr) return Error("attention.sliding_window_pattern must be an array of one bool per layer");
    if (pattern->n != n || pattern->values.size() != n)
      return Error("attention.sliding_window_pattern holds " + U(pattern->n) + " values for " + U(n) + " layers");
    const auto window = meta_uint(m, a + "attention.sliding_window");
    if (!window || *window == 0) return Error("attention.sliding_window is missing or 0");

    // Keys that hold one value or one per layer.
    std::optional<std::vector<double>> heads, kv_heads, ffn;
    for (auto [key, out] : {std::pair{"attention.head_count", &heads}, {"attention.head_count_kv", &kv_heads},
                            {"feed_forward_length", &ffn}}) {
      auto v = meta_per_layer(m, a + key, n);
      if (!v.ok()) return Error(v.error().text.substr(a.size()));
      *out = std::move(v.value());
    }
    if (!heads) return Error("attention.head_count is missing");
    if (!ffn) return Error("feed_forward_length is missing");

    const auto dg = meta_uint(m, a + "attention.key_length");
    const auto ds = meta_uint(m, a + "attention.key_length_swa");
    if (!dg || *dg == 0 || *dg > 4096) return Error("attention.key_length is missing or not usable");
    if (!ds || *ds == 0 || *ds > 4096) return Error("attention.key_length_swa is missing or not usable");
    if (meta_uint(m, a + "attention.value_length").value_or(*dg) != *dg)
      return Error("attention.value_length differs from attention.key_length");
    if (meta_uint(m, a + "attention.value_length_swa").value_or(*ds) != *ds)
      return Error("attention.value_length_swa differs from attention.key_length_swa");
    const uint64_t rot_g = meta_uint(m, a + "rope.dimension_count").value_or(*dg);
    const uint64_t rot_s = meta_uint(m, a + "rope.dimension_count_swa").value_or(rot_g);
    if (rot_g == 0 || rot_g > *dg || rot_g % 2) return Error("rope.dimension_count does not fit the global head width");
    if (rot_s == 0 || rot_s > *ds || rot_s % 2)
      return Error("rope.dimension_count_swa does not fit the sliding head width");

    const uint64_t shared = meta_uint(m, a + "attention.shared_kv_layers").value_or(0);
    if (shared >= n) return Error("attention.shared_kv_layers = " + U(shared) + " leaves no layer of " + U(n) + " its own cache");
    const uint64_t n_kv = n - shared;
    const auto sliding = [&](uint64_t i) { return pattern->values[i] != 0; };
    if (shared > 0 && (n_kv < 2 || sliding(n_kv - 1) || !sliding(n_kv - 2)))
      return Error("attention.shared_kv_layers = " + U(shared) +
                   ": the two layers before the shared ones must be a sliding then a global layer");

    ple_width_ = meta_uint(m, a + "embedding_length_per_layer_input").value_or(0);
    const double softcap = meta_float(m, a + "final_logit_softcapping").value_or(30.0);
    head.final_softcap = softcap > 0 ? static_cast<float>(softcap) : 0.0f;
    head.embd_scale = std::sqrt(static_cast<float>(n_embd));

    const uint64_t n_exp = c.expert_count, n_used = c.expert_used_count;
    const uint64_t ff_exp = meta_uint(m, a + "expert_feed_forward_length").value_or(0);

    // The two rotary tables, local (sliding layers, plain) and global (with
    // the file's rope_freqs divisors), held by this model.
    ops::RopeParams global = rope_params(c, m, static_cast<uint32_t>(rot_g), c.rope_theta);
    global.freq_factors = rope_freqs(b, "rope_freqs.weight", static_cast<uint32_t>(rot_g), Need::Usual);
    ops::RopeParams local = rope_params(c, m, static_cast<uint32_t>(rot_s),
                                        meta_float(m, a + "rope.freq_base_swa").value_or(10000.0));
    local.freq_scale = 1.0f;
    ropes_ = std::make_unique<ops::DualRopeCache>(local, global);

    bind_head(b, NormKind::RMSNorm, Output::TiedFallback);
    if (ple_width_ > 0) {
      const uint64_t all = ple_width_ * n;
      ple_embd_ = b.matrix("per_layer_token_embd.weight", all, n_vocab);
      ple_model_proj_ = b.matrix("per_layer_model_proj.weight", n_embd, all);
      ple_proj_norm_ = b.vector("per_layer_proj_norm.weight", ple_width_);
    }

    for (size_t il = 0; il < n; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      const bool swa = sliding(il);
      LayerPlan lp;
      const double nh = (*heads)[il];
      const double nkv = kv_heads ? (*kv_heads)[il] : nh;
      if (nh < 1 || nh > 4096 || nh != std::floor(nh))
        return Error("attention.head_count of layer " + U(il) + " is not usable");
      if (nkv < 1 || nkv > nh || std::fmod(nh, nkv) != 0)
        return Error("attention.head_count_kv of layer " + U(il) + " does not divide its query heads");
      lp.n_head = static_cast<uint32_t>(nh);
      lp.n_head_kv = static_cast<uint32_t>(nkv);
      lp.head_dim = static_cast<uint32_t>(swa ? *ds : *dg);
      lp.attention = swa ? LayerAttention{AttentionKind::SlidingWindow, *window}
                         : LayerAttention{AttentionKind::GlobalAttention, 0};
      auto table = ropes_->table(swa);
      if (!table.ok()) return table.error();
      lp.rope = table.value();
      lp.pairing = ops::RopePairing::SplitHalf;
      lp.attn_scale = 1.0f;
      lp.v_norm = true;
      const bool own_kv = il < n_kv;
      if (!own_kv) {
        const uint64_t src = swa ? n_kv - 2 : n_kv - 1;
        const LayerPlan& sp = plan[src];
        if (sp.n_head_kv != lp.n_head_kv)
          return Error("attention.head_count_kv of layer " + U(il) + " differs from layer " + U(src) +
                       " whose cache it reads");
        lp.kv_source = static_cast<int32_t>(src);
      }
      const double ff = (*ffn)[il];
      if (ff < 1 || ff != std::floor(ff)) return Error("feed_forward_length of layer " + U(il) + " is not usable");

      LayerWeights& w = layers.emplace_back();
      const uint64_t D = lp.head_dim, q = uint64_t{lp.n_head} * D, kv = uint64_t{lp.n_head_kv} * D;
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      w.wq = b.matrix(pre + "attn_q.weight", n_embd, q);
      w.q_norm = b.vector(pre + "attn_q_norm.weight", D);
      // Layers reading another layer's cache may still carry key/value
      // tensors; they are accepted and not used.
      const Need kv_need = own_kv ? Need::Required : Need::Optional;
      MatmulWeight wk = b.matrix(pre + "attn_k.weight", n_embd, kv, kv_need);
      MatmulWeight wv = b.matrix(pre + "attn_v.weight", n_embd, kv, own_kv ? Need::Usual : Need::Optional);
      DenseRef k_norm = b.vector(pre + "attn_k_norm.weight", D, kv_need);
      if (own_kv) w.wk = wk, w.wv = wv, w.k_norm = k_norm;
      w.attn_output = b.matrix(pre + "attn_output.weight", q, n_embd);
      w.post_attn_norm = b.vector(pre + "post_attention_norm.weight", n_embd);
      w.ffn_norm = b.vector(pre + "ffn_norm.weight", n_embd);
      bind_gated_ffn(b, il, w, static_cast<uint64_t>(ff), false, false);
      w.post_ffw_norm = b.vector(pre + "post_ffw_norm.weight", n_embd);
      w.layer_out_scale = b.vector(pre + "layer_output_scale.weight", 1, Need::Usual);
      if (b.present(pre + "ffn_gate_inp.weight", n_exp > 0)) {
        if (Status st = bind_experts(b, il, w, lp, n_exp, n_used, ff_exp, false); !st.ok()) return st;
        w.router_scale = b.vector(pre + "ffn_gate_inp.scale", n_embd);
        w.down_exps_scale = b.vector(pre + "ffn_down_exps.scale", n_exp);
        w.pre_ffw_norm_2 = b.vector(pre + "pre_ffw_norm_2.weight", n_embd);
        w.post_ffw_norm_1 = b.vector(pre + "post_ffw_norm_1.weight", n_embd);
        w.post_ffw_norm_2 = b.vector(pre + "post_ffw_norm_2.weight", n_embd);
      }
      if (ple_width_ > 0) {
        w.ple_gate = b.matrix(pre + "inp_gate.weight", n_embd, ple_width_);
        w.ple_proj = b.matrix(pre + "proj.weight", ple_width_, n_embd);
        w.ple_norm = b.vector(pre + "post_norm.weight", n_embd);
      }
      plan.push_back(lp);
    }

    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "sliding: head %llu, rope=neox n_rot=%llu \xCE\xB8=%.0f, window %llu; global: head %llu, %s; "
                  "v_norm; attn_scale=1",
                  static_cast<unsigned long long>(*ds), static_cast<unsigned long long>(rot_s), local.base,
                  static_cast<unsigned long long>(*window), static_cast<unsigned long long>(*dg),
                  rope_summary(global, ops::RopePairing::SplitHalf).c_str());
    summary = buf;
    if (n_exp > 0)
      summary += "; " + U(n_used) + " of " + U(n_exp) + " experts of width " + U(ff_exp) + " beside the MLP";
    if (ple_width_ > 0) summary += "; per-layer embeddings of width " + U(ple_width_);
    if (shared > 0) summary += "; last " + U(shared) + " layers share the cache of layers " + U(n_kv - 2) + "/" + U(n_kv - 1);
    if (head.final_softcap > 0) {
      std::snprintf(buf, sizeof buf, "; final softcap=%g", head.final_softcap);
      summary += buf;
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    LayerScratch& S = *r.scratch;
    const size_t n = r.n, d = r.n_embd;
    if (ple_width_ > 0 && r.layer == 0)
      if (Status st = per_layer_inputs(r); !st.ok()) return st;
    float* xn = S.xn.data();
    float* y = S.a.data();
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    if (Status st = blocks::attention(r, xn, y); !st.ok()) return st;  // q/k/v norms inside
    blocks::post_norm(r, w.post_attn_norm, y);
    blocks::add(r, y);
    blocks::rms_norm(r, w.ffn_norm, r.x, xn);
    if (Status st = blocks::gated_ffn(r, blocks::Act::GeLU, xn, y); !st.ok()) return st;
    if (w.router) {
      // Experts beside the dense MLP: the router reads the unweighted norm
      // of the stream scaled by 1/sqrt(n_embd) and router_scale, the
      // experts pre_ffw_norm_2 of it; each branch has its own post-norm.
      blocks::post_norm(r, w.post_ffw_norm_1, y);
      float* ri = S.xn2.data();
      float* f = S.f.data();
      ops::rms_norm_rows(r.x, nullptr, ri, n, d, r.eps);
      const float inv = 1.0f / std::sqrt(static_cast<float>(d));
      for (size_t t = 0; t < n; ++t)
        for (size_t i = 0; i < d; ++i) ri[t * d + i] = ri[t * d + i] * inv * w.router_scale.data[i];
      blocks::rms_norm(r, w.pre_ffw_norm_2, r.x, xn);
      if (Status st = blocks::moe_ffn(r, blocks::Act::GeLU, xn, f, ri); !st.ok()) return st;
      blocks::post_norm(r, w.post_ffw_norm_2, f);
      for (size_t j = 0; j < n * d; ++j) y[j] += f[j];
    }
    blocks::post_norm(r, w.post_ffw_norm, y);
    blocks::add(r, y);
    if (ple_width_ > 0)
      if (Status st = add_per_layer_input(r); !st.ok()) return st;
    if (w.layer_out_scale) {
      const float s = w.layer_out_scale.data[0];
      for (size_t j = 0; j < n * d; ++j) r.x[j] *= s;
    }
    return Status::Ok();
  }

 private:
  // The per-layer inputs of every layer for the chunk, from the token ids and
  // the scaled embeddings (r.x at layer 0): ((proj . x) / sqrt(n_embd),
  // normalised per layer, + per_layer_token_embd[t] * sqrt(P)) / sqrt(2).
  Status per_layer_inputs(LayerRun& r) const {
    if (r.ids == nullptr || r.streamer == nullptr) return Error("per-layer embeddings need the token ids");
    LayerScratch& S = *r.scratch;
    const size_t n = r.n, P = ple_width_, all = P * plan.size();
    if (S.ple.size() < n * all) S.ple.resize(n * all);
    if (S.ple_tmp.size() < all) S.ple_tmp.resize(all);
    float* pi = S.ple.data();
    if (Status st = r.proj->matmul(ple_model_proj_, r.x, n, pi); !st.ok()) return st;
    const float proj_scale = 1.0f / std::sqrt(static_cast<float>(r.n_embd));
    const float embd_scale = std::sqrt(static_cast<float>(P));
    const float half = 1.0f / std::sqrt(2.0f);
    for (size_t t = 0; t < n; ++t) {
      if (r.ids[t] >= ple_embd_.out) return Error("token id " + U(r.ids[t]) + " is outside the per-layer embeddings");
      if (Status st = r.streamer->dequant_row(ple_embd_, r.ids[t], S.ple_tmp.data()); !st.ok()) return st;
      float* row = pi + t * all;
      for (size_t j = 0; j < all; ++j) row[j] *= proj_scale;
      ops::rms_norm_rows(row, ple_proj_norm_.data, row, plan.size(), P, r.eps);
      for (size_t j = 0; j < all; ++j) row[j] = (row[j] + S.ple_tmp[j] * embd_scale) * half;
    }
    return Status::Ok();
  }

  // x += RMSNorm(proj . (gelu(inp_gate . x) * input of this layer)) * post_norm.
  Status add_per_layer_input(LayerRun& r) const {
    const LayerWeights& w = *r.w;
    LayerScratch& S = *r.scratch;
    const size_t n = r.n, P = ple_width_, all = P * plan.size();
    std::vector<float>& g = S.gate;
    if (g.size() < n * P) g.resize(n * P);
    if (Status st = r.proj->matmul(w.ple_gate, r.x, n, g.data()); !st.ok()) return st;
    ops::gelu_tanh_f16(g.data(), g.data(), n * P);
    for (size_t t = 0; t < n; ++t) {
      const float* in = S.ple.data() + t * all + r.layer * P;
      for (size_t j = 0; j < P; ++j) g[t * P + j] *= in[j];
    }
    float* y = S.a.data();
    if (Status st = r.proj->matmul(w.ple_proj, g.data(), n, y); !st.ok()) return st;
    blocks::post_norm(r, w.ple_norm, y);
    blocks::add(r, y);
    return Status::Ok();
  }

  std::unique_ptr<ops::DualRopeCache> ropes_;
  uint64_t ple_width_ = 0;
  MatmulWeight ple_embd_, ple_model_proj_;
  DenseRef ple_proj_norm_;
};

}  // namespace

std::unique_ptr<Architecture> make_gemma4() { return std::make_unique<Gemma4>(); }

}  // namespace quarn
