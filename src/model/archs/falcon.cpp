// falcon: Falcon-7B/40B/180B ("RW"). LayerNorm with biases, fused q/k/v,
// attention and the GELU feed-forward in parallel on the residual stream.
// The 40B layout has a second norm (attn_norm_2) feeding attention while
// attn_norm feeds the feed-forward; 7B uses one norm for both.
#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

class Falcon final : public Architecture {
 public:
  std::string_view family() const override { return "falcon"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    // The rotary table is built for the whole head width, so a file that rotates only part of each
    // head is refused here instead of being rotated over the wrong span.
    if (c.rope_dim != c.head_dim) return Error("rope.dimension_count must equal the head dimension");
    ops::RopeParams rope = rope_params(c, m, p.head_dim, c.rope_theta);
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::SplitHalf;
    summary = rope_summary(rope, p.pairing) + " parallel";
    bind_head(b, NormKind::LayerNorm, Output::TiedFallback);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      w.attn_norm_bias = b.vector(pre + "attn_norm.bias", n_embd);
      // attn_norm_2 is optional, and its bias is asked for only when the weight was found, so a
      // one-norm file is never required to hold attn_norm_2.bias.
      w.attn_norm_2 = b.vector(pre + "attn_norm_2.weight", n_embd, Need::Optional);
      if (w.attn_norm_2) w.attn_norm_2_bias = b.vector(pre + "attn_norm_2.bias", n_embd);
      // The fused q/k/v tensor is checked before bind_attention; when it is absent the message is
      // recorded through b.fail and the rest of this layer is left unbound, while later layers are
      // still bound.
      if (!b.present(pre + "attn_qkv.weight", true)) {
        b.fail("tensor " + pre + "attn_qkv.weight is missing (falcon stores q, k and v fused)");
        continue;
      }
      bind_attention(b, il, w, p, n_embd, Need::Optional, true);
      w.w_up = b.matrix(pre + "ffn_up.weight", n_embd, c.ffn_size);
      w.w_down = b.matrix(pre + "ffn_down.weight", c.ffn_size, n_embd);
    }
    // Only layer 0 decides the " two-norm" note in the summary.
    if (layers.size() > 0 && layers[0].attn_norm_2) summary += " two-norm";
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* n1 = r.scratch->xn.data();
    float* n2 = r.scratch->xn2.data();
    float* a = r.scratch->a.data();
    float* f = r.scratch->f.data();
    // Both norms read r.x before either branch output is added, and a and f are separate buffers,
    // so attention and the feed-forward see the same input. With attn_norm_2, attention reads n2
    // and the feed-forward reads n1; otherwise both read n1.
    blocks::layer_norm(r, w.attn_norm, w.attn_norm_bias, r.x, n1);
    if (w.attn_norm_2) blocks::layer_norm(r, w.attn_norm_2, w.attn_norm_2_bias, r.x, n2);
    if (Status st = blocks::attention(r, w.attn_norm_2 ? n2 : n1, a); !st.ok()) return st;
    if (Status st = blocks::gelu_mlp(r, n1, f); !st.ok()) return st;
    blocks::add(r, a);
    blocks::add(r, f);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_falcon() { return std::make_unique<Falcon>(); }

}  // namespace quarn
