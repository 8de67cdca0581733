// llama: Llama 1-3.x, Mistral 7B, Mixtral, and the many fine-tunes written
// with the llama graph. RMS norms, adjacent-pair rotary embedding (the
// converter permuted the q/k rows for it), grouped-query attention, SwiGLU
// or (with llama.expert_count) a mixture of SwiGLU experts on every layer.
#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

class Llama final : public Architecture {
 public:
  std::string_view family() const override { return "llama"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    if (c.rope_dim != c.head_dim) return Error("rope.dimension_count must equal the head dimension");
    ops::RopeParams rope = rope_params(c, m, p.head_dim, c.rope_theta);
    rope.freq_factors = rope_freqs(b, "rope_freqs.weight", rope.n_rot, Need::Optional);
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::Adjacent;
    summary = rope_summary(rope, p.pairing);
    bind_head(b, NormKind::RMSNorm, Output::TiedFallback);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attention(b, il, w, p, n_embd, Need::Optional, false, true, Need::Optional);
      w.ffn_norm = b.vector(pre + "ffn_norm.weight", n_embd);
      if (c.expert_count > 0) {
        // Mixtral layout: every layer's feed-forward is a mixture of experts.
        if (Status st = bind_experts(b, il, w, plan.back(), c.expert_count, c.expert_used_count, c.ffn_size, true);
            !st.ok())
          return st;
      } else {
        bind_gated_ffn(b, il, w, c.ffn_size, false, false);
      }
    }
    if (c.expert_count > 0)
      summary += "; " + std::to_string(c.expert_used_count) + " of " + std::to_string(c.expert_count) + " experts";
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* xn = r.scratch->xn.data();
    float* y = r.scratch->a.data();
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    if (Status st = blocks::attention(r, xn, y); !st.ok()) return st;
    blocks::add(r, y);
    blocks::rms_norm(r, w.ffn_norm, r.x, xn);
    if (Status st = r.plan->n_expert ? blocks::moe_ffn(r, blocks::Act::SiLU, xn, y)
                                     : blocks::gated_ffn(r, blocks::Act::SiLU, xn, y);
        !st.ok())
      return st;
    blocks::add(r, y);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_llama() { return std::make_unique<Llama>(); }

}  // namespace quarn
