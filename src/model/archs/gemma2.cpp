// gemma2: Gemma 2 (2B, 9B, 27B). Gemma's layer with norms after attention
// and after the feed-forward (sandwich), soft-capped attention scores and
// logits, and sliding-window layers: layer l slides when
// l mod P < P - 1 (P = attention.sliding_window_pattern, 2 by default, so
// the even layers). The 27B model (46 layers) scales queries by
// 1/sqrt(n_embd / n_head) instead of 1/sqrt(head_dim).
#include <cmath>
#include <cstdio>

#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

class Gemma2 final : public Architecture {
 public:
  std::string_view family() const override { return "gemma2"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    const std::string a = prefix(c);
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    if (c.rope_dim != c.head_dim) return Error("rope.dimension_count must equal the head dimension");
    // A missing window defaults to 4096 and a missing period to 2. Zero is rejected for both: a
    // period of 0 would divide by zero in il % period and wrap period - 1.
    const uint64_t window = meta_uint(m, a + "attention.sliding_window").value_or(4096);
    const uint64_t period = meta_uint(m, a + "attention.sliding_window_pattern").value_or(2);
    if (window == 0) return Error("attention.sliding_window is 0");
    if (period == 0) return Error("attention.sliding_window_pattern is 0");
    // The attention softcap defaults to 50 and the logit softcap to 30, so both are always on.
    p.attn_softcap = static_cast<float>(meta_float(m, a + "attn_logit_softcapping").value_or(50.0));
    head.final_softcap = static_cast<float>(meta_float(m, a + "final_logit_softcapping").value_or(30.0));
    // n_embd / c.n_heads is integer division done before the square root. For example, 4608 / 32 =
    // 144 gives a scale of 1/12, about 0.0833.
    if (c.n_layers == 46) p.attn_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n_embd / c.n_heads)));
    ops::RopeParams global = rope_params(c, m, p.head_dim, c.rope_theta);
    ops::RopeParams local = global;
    // Local layers differ only in their base, which falls back to the global theta. The global
    // frequency scaling is kept.
    local.base = meta_float(m, a + "rope.freq_base_swa").value_or(c.rope_theta);
    p.pairing = ops::RopePairing::SplitHalf;
    head.embd_scale = std::sqrt(static_cast<float>(n_embd));
    bind_head(b, NormKind::RMSNorm, Output::TiedOnly);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      // Each layer starts from a copy of the shared plan and then gets its own attention kind and
      // rotary table.
      LayerPlan lp = p;
      // period is at least 1 here, so period - 1 cannot wrap. For example, with period 3, layers 0
      // and 1 slide and layer 2 is global, then the pattern repeats.
      const bool sliding = il % period < period - 1;
      // A default LayerAttention marks a global layer with no window.
      lp.attention = sliding ? LayerAttention{AttentionKind::SlidingWindow, window} : LayerAttention{};
      lp.rope = rope_table(sliding ? local : global);
      plan.push_back(lp);
      LayerWeights& w = layers.emplace_back();
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attention(b, il, w, lp, n_embd, Need::Optional, false);
      w.post_attn_norm = b.vector(pre + "post_attention_norm.weight", n_embd);
      w.ffn_norm = b.vector(pre + "ffn_norm.weight", n_embd);
      bind_gated_ffn(b, il, w, c.ffn_size, false, false);
      w.post_ffw_norm = b.vector(pre + "post_ffw_norm.weight", n_embd);
    }
    // snprintf cuts the text to fit the 200-byte buffer, so a longer summary is truncated, not
    // overflowed.
    char buf[200];
    std::snprintf(buf, sizeof buf, "; sliding window %llu on layer l when l %% %llu < %llu (local \xCE\xB8=%.0f); softcap attn=%g final=%g; attn_scale=%g",
                  static_cast<unsigned long long>(window), static_cast<unsigned long long>(period),
                  static_cast<unsigned long long>(period - 1), local.base, p.attn_softcap, head.final_softcap,
                  p.attn_scale);
    summary = rope_summary(global, p.pairing) + buf;
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* xn = r.scratch->xn.data();
    float* y = r.scratch->a.data();
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    if (Status st = blocks::attention(r, xn, y); !st.ok()) return st;
    // The branch output is normalised before it joins the residual stream, so the stream itself is
    // never post-normed.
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

std::unique_ptr<Architecture> make_gemma2() { return std::make_unique<Gemma2>(); }

}  // namespace quarn
