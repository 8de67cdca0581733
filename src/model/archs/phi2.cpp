// phi2: microsoft/phi-2. LayerNorm with biases, one norm feeding attention
// and the feed-forward in parallel, partial split-half rotary embedding,
// biases on every projection, GELU feed-forward, biased output head.
#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

// Phi2 runs attention and a GELU MLP in parallel from a single LayerNorm output, with a bias on
// every norm and projection.
class Phi2 final : public Architecture {
 public:
  std::string_view family() const override { return "phi2"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    // Only the first rope_dim dimensions of each head rotate, so rope_dim must be 1..head_dim;
    // with a head of 80 and rope_dim 32, 32 dimensions rotate and 48 pass through unchanged.
    if (c.rope_dim == 0 || c.rope_dim > c.head_dim)
      return Error("rope.dimension_count = " + std::to_string(c.rope_dim) + " does not fit the head dimension");
    ops::RopeParams rope = rope_params(c, m, static_cast<uint32_t>(c.rope_dim), c.rope_theta);
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::SplitHalf;
    summary = rope_summary(rope, p.pairing) + " parallel";
    // Output::Own with Need::Required makes the head use its own output matrix, with no fallback
    // to the embeddings.
    bind_head(b, NormKind::LayerNorm, Output::Own, Need::Required);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      w.attn_norm_bias = b.vector(pre + "attn_norm.bias", n_embd);
      bind_attention(b, il, w, p, n_embd, Need::Usual, false, true, Need::Required);
      // The MLP is a plain up/down pair with biases; there is no gate matrix, unlike the SwiGLU
      // families.
      w.w_up = b.matrix(pre + "ffn_up.weight", n_embd, c.ffn_size);
      w.w_up_bias = b.vector(pre + "ffn_up.bias", c.ffn_size);
      w.w_down = b.matrix(pre + "ffn_down.weight", c.ffn_size, n_embd);
      w.w_down_bias = b.vector(pre + "ffn_down.bias", n_embd);
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* xn = r.scratch->xn.data();
    float* a = r.scratch->a.data();
    float* f = r.scratch->f.data();
    blocks::layer_norm(r, w.attn_norm, w.attn_norm_bias, r.x, xn);
    // Attention and MLP both read the same xn and write to separate scratch buffers a and f. Both
    // results have to stay alive until the two adds, so the MLP must not write into a.
    if (Status st = blocks::attention(r, xn, a); !st.ok()) return st;
    if (Status st = blocks::gelu_mlp(r, xn, f); !st.ok()) return st;
    blocks::add(r, a);
    blocks::add(r, f);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_phi2() { return std::make_unique<Phi2>(); }

}  // namespace quarn
