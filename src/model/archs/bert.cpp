// bert: BERT encoders (bge, all-MiniLM, e5, and the BERT-based rerankers).
// Learned positions and token types are added to the token embedding, which
// is LayerNorm-ed; each layer is self-attention over the whole text (biases
// on every projection), a residual add and LayerNorm, then a GELU
// feed-forward with biases, a residual add and LayerNorm. No output head:
// the last layer's rows are the token embeddings.
#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

class Bert final : public Architecture {
 public:
  std::string_view family() const override { return "bert"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    p.causal = encoder_causal(c, m);
    encoder = true;
    summary = "encoder positions=learned ffn=gelu";
    bind_encoder_embeddings(c, m, b, /*positions=*/true);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      bind_attention(b, il, w, p, n_embd, Need::Usual, false, true, Need::Usual);
      w.attn_norm = b.vector(pre + "attn_output_norm.weight", n_embd);
      w.attn_norm_bias = b.vector(pre + "attn_output_norm.bias", n_embd, Need::Usual);
      w.w_up = b.matrix(pre + "ffn_up.weight", n_embd, c.ffn_size);
      w.w_up_bias = b.vector(pre + "ffn_up.bias", c.ffn_size, Need::Usual);
      w.w_down = b.matrix(pre + "ffn_down.weight", c.ffn_size, n_embd);
      w.w_down_bias = b.vector(pre + "ffn_down.bias", n_embd, Need::Usual);
      w.ffn_norm = b.vector(pre + "layer_output_norm.weight", n_embd);
      w.ffn_norm_bias = b.vector(pre + "layer_output_norm.bias", n_embd, Need::Usual);
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* y = r.scratch->a.data();
    if (Status st = blocks::encoder_attention(r, r.x, y); !st.ok()) return st;
    blocks::add(r, y);
    blocks::layer_norm(r, w.attn_norm, w.attn_norm_bias, r.x, r.x);
    if (Status st = blocks::gelu_mlp(r, r.x, y); !st.ok()) return st;
    blocks::add(r, y);
    blocks::layer_norm(r, w.ffn_norm, w.ffn_norm_bias, r.x, r.x);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_bert() { return std::make_unique<Bert>(); }

}  // namespace quarn
