// qwen3moe: Qwen3 mixture-of-experts models (30B-A3B, 235B-A22B, Coder).
// Qwen3's attention (q/k norms, split-half rotary embedding) and on every
// layer a mixture of SwiGLU experts of width expert_feed_forward_length:
// softmax routing, the top expert_used_count, weights renormalised.
#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

// Every layer gets the same plan and runs pre-norm attention, then a pre-norm mixture of experts,
// each added to the residual stream.
class Qwen3Moe final : public Architecture {
 public:
  std::string_view family() const override { return "qwen3moe"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    // Rotary covers whole heads here, so a rope dimension other than head_dim fails the load.
    if (c.rope_dim != c.head_dim) return Error("rope.dimension_count must equal the head dimension");
    ops::RopeParams rope = rope_params(c, m, p.head_dim, c.rope_theta);
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::SplitHalf;
    const uint64_t used = c.expert_used_count;
    // Without the width key, each expert gets ffn_size divided by the used count, e.g. 6144 / 8 =
    // 768. Zero used experts give width 0 instead of a division by zero.
    const uint64_t ff = meta_uint(m, prefix(c) + "expert_feed_forward_length").value_or(used ? c.ffn_size / used : 0);
    summary = rope_summary(rope, p.pairing) + " qk_norm; " + std::to_string(used) + " of " +
              std::to_string(c.expert_count) + " experts of width " + std::to_string(ff);
    bind_head(b, NormKind::RMSNorm, Output::TiedFallback);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      // bind_experts receives this layer's own copy through plan.back(), so anything it sets there
      // stays with this layer and p stays the template.
      plan.push_back(p);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attention(b, il, w, p, n_embd, Need::Optional, false);
      w.q_norm = b.vector(pre + "attn_q_norm.weight", p.head_dim);
      w.k_norm = b.vector(pre + "attn_k_norm.weight", p.head_dim);
      w.ffn_norm = b.vector(pre + "ffn_norm.weight", n_embd);
      if (Status st = bind_experts(b, il, w, plan.back(), c.expert_count, c.expert_used_count, ff, false); !st.ok())
        return st;
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* xn = r.scratch->xn.data();
    float* y = r.scratch->a.data();
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    if (Status st = blocks::attention(r, xn, y); !st.ok()) return st;  // q/k norms inside
    blocks::add(r, y);
    // xn is overwritten only after attention has consumed it, and y only after add has folded it
    // into r.x.
    blocks::rms_norm(r, w.ffn_norm, r.x, xn);
    if (Status st = blocks::moe_ffn(r, blocks::Act::SiLU, xn, y); !st.ok()) return st;
    blocks::add(r, y);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_qwen3moe() { return std::make_unique<Qwen3Moe>(); }

}  // namespace quarn
