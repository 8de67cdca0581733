// nomic-bert: nomic-embed-text. The BERT layer with a fused q|k|v
// projection and no biases, rotary positions (split-half pairing) instead of
// learned ones, and a SwiGLU feed-forward.
#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

// NomicBert is a post-norm encoder: each sublayer's output is added to the residual, and the sum
// is then LayerNorm-ed in place.
class NomicBert final : public Architecture {
 public:
  std::string_view family() const override { return "nomic-bert"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    // Whether attention is masked causally comes from encoder_causal and is not fixed for the
    // family.
    p.causal = encoder_causal(c, m);
    ops::RopeParams rope = rope_params(c, m, p.head_dim, c.rope_theta);
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::SplitHalf;
    encoder = true;
    summary = "encoder " + rope_summary(rope, p.pairing) + " ffn=swiglu";
    // Rotary positions take the place of learned ones, so no position embedding table is bound.
    bind_encoder_embeddings(c, m, b, /*positions=*/false);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      bind_attention(b, il, w, p, n_embd, Need::Optional, true, true, Need::Optional);
      w.attn_norm = b.vector(pre + "attn_output_norm.weight", n_embd);
      // Norm biases are bound with Need::Usual, not the default need used for the weights.
      w.attn_norm_bias = b.vector(pre + "attn_output_norm.bias", n_embd, Need::Usual);
      bind_gated_ffn(b, il, w, c.ffn_size, false, false);
      w.ffn_norm = b.vector(pre + "layer_output_norm.weight", n_embd);
      w.ffn_norm_bias = b.vector(pre + "layer_output_norm.bias", n_embd, Need::Usual);
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* y = r.scratch->a.data();
    // Attention reads the raw residual r.x, with no norm first. The normalized sum written back
    // into r.x is then the input of the feed-forward, whose output goes through the second add and
    // the second LayerNorm.
    if (Status st = blocks::encoder_attention(r, r.x, y); !st.ok()) return st;
    blocks::add(r, y);
    blocks::layer_norm(r, w.attn_norm, w.attn_norm_bias, r.x, r.x);
    if (Status st = blocks::gated_ffn(r, blocks::Act::SiLU, r.x, y); !st.ok()) return st;
    blocks::add(r, y);
    blocks::layer_norm(r, w.ffn_norm, w.ffn_norm_bias, r.x, r.x);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_nomic_bert() { return std::make_unique<NomicBert>(); }

}  // namespace quarn
