// gemma3: Gemma 3 text models (270M to 27B). Gemma 2's sandwich layer with
// per-head q/k norms before the rotary embedding and no attention soft-cap.
// With attention.sliding_window set, layer l slides when l mod P < P - 1
// (P = attention.sliding_window_pattern, 6 by default: five local layers,
// then one global); local layers rotate with rope.freq_base_swa (10000 by
// default) and no scaling, global ones with rope.freq_base and the file's
// linear scaling. Without the key every layer is global. The logits are
// soft-capped only when final_logit_softcapping is set. The 27B model
// (62 layers) scales queries by 1/sqrt(n_embd / n_head).
#include <cmath>
#include <cstdio>

#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

class Gemma3 final : public Architecture {
 public:
  std::string_view family() const override { return "gemma3"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    const std::string a = prefix(c);
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    if (c.rope_dim != c.head_dim) return Error("rope.dimension_count must equal the head dimension");
    const uint64_t window = meta_uint(m, a + "attention.sliding_window").value_or(0);
    const uint64_t period = meta_uint(m, a + "attention.sliding_window_pattern").value_or(6);
    if (period == 0) return Error("attention.sliding_window_pattern is 0");
    head.final_softcap = static_cast<float>(meta_float(m, a + "final_logit_softcapping").value_or(0.0));
    if (c.n_layers == 62) p.attn_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n_embd / c.n_heads)));
    ops::RopeParams global = rope_params(c, m, p.head_dim, c.rope_theta);
    ops::RopeParams local = global;
    local.base = meta_float(m, a + "rope.freq_base_swa").value_or(10000.0);
    local.freq_scale = 1.0f;
    p.pairing = ops::RopePairing::SplitHalf;
    head.embd_scale = std::sqrt(static_cast<float>(n_embd));
    bind_head(b, NormKind::RMSNorm, Output::TiedFallback);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerPlan lp = p;
      const bool sliding = window > 0 && il % period < period - 1;
      lp.attention = sliding ? LayerAttention{AttentionKind::SlidingWindow, window} : LayerAttention{};
      lp.rope = rope_table(sliding ? local : global);
      plan.push_back(lp);
      LayerWeights& w = layers.emplace_back();
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attention(b, il, w, lp, n_embd, Need::Optional, false);
      w.q_norm = b.vector(pre + "attn_q_norm.weight", p.head_dim);
      w.k_norm = b.vector(pre + "attn_k_norm.weight", p.head_dim);
      w.post_attn_norm = b.vector(pre + "post_attention_norm.weight", n_embd);
      w.ffn_norm = b.vector(pre + "ffn_norm.weight", n_embd);
      bind_gated_ffn(b, il, w, c.ffn_size, false, false);
      w.post_ffw_norm = b.vector(pre + "post_ffw_norm.weight", n_embd);
    }
    summary = rope_summary(global, p.pairing);
    char buf[200];
    if (window > 0) {
      std::snprintf(buf, sizeof buf, "; sliding window %llu on layer l when l %% %llu < %llu (local \xCE\xB8=%.0f, unscaled)",
                    static_cast<unsigned long long>(window), static_cast<unsigned long long>(period),
                    static_cast<unsigned long long>(period - 1), local.base);
      summary += buf;
    } else {
      summary += "; every layer global";
    }
    std::snprintf(buf, sizeof buf, "; qk_norm; attn_scale=%g", p.attn_scale);
    summary += buf;
    if (head.final_softcap > 0) {
      std::snprintf(buf, sizeof buf, "; final softcap=%g", head.final_softcap);
      summary += buf;
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* xn = r.scratch->xn.data();
    float* y = r.scratch->a.data();
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    if (Status st = blocks::attention(r, xn, y); !st.ok()) return st;  // q/k norms inside
    blocks::post_norm(r, w.post_attn_norm, y);
    blocks::add(r, y);
    blocks::rms_norm(r, w.ffn_norm, r.x, xn);
    if (Status st = blocks::gated_ffn(r, blocks::Act::GeLU, xn, y); !st.ok()) return st;
    blocks::post_norm(r, w.post_ffw_norm, y);
    blocks::add(r, y);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_gemma3() { return std::make_unique<Gemma3>(); }

}  // namespace quarn
