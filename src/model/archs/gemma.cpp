// gemma: Gemma 1 (2B, 7B) and CodeGemma. The embedding rows are scaled by
// sqrt(n_embd); RMS norms whose stored weights already include the +1;
// split-half rotary embedding; GELU-gated feed-forward; the output head is
// always the embedding table.
#include <cmath>

#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

class Gemma final : public Architecture {
 public:
  std::string_view family() const override { return "gemma"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    // The split-half table covers the full head width, so partial rotation is refused.
    if (c.rope_dim != c.head_dim) return Error("rope.dimension_count must equal the head dimension");
    ops::RopeParams rope = rope_params(c, m, p.head_dim, c.rope_theta);
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::SplitHalf;
    // For example, n_embd = 2048 gives a factor of about 45.25 on each embedding row.
    head.embd_scale = std::sqrt(static_cast<float>(n_embd));
    summary = rope_summary(rope, p.pairing) + " embd_scale=sqrt(n_embd)";
    bind_head(b, NormKind::RMSNorm, Output::TiedOnly);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attention(b, il, w, p, n_embd, Need::Optional, false);
      w.ffn_norm = b.vector(pre + "ffn_norm.weight", n_embd);
      bind_gated_ffn(b, il, w, c.ffn_size, false, false);
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    // xn and y are reused by both sub-blocks. Each y is added to r.x before it is overwritten.
    float* xn = r.scratch->xn.data();
    float* y = r.scratch->a.data();
    // The feed-forward norm reads r.x after the attention add, so the two sub-blocks must run in
    // this order.
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    if (Status st = blocks::attention(r, xn, y); !st.ok()) return st;
    blocks::add(r, y);
    blocks::rms_norm(r, w.ffn_norm, r.x, xn);
    if (Status st = blocks::gated_ffn(r, blocks::Act::GeLU, xn, y); !st.ok()) return st;
    blocks::add(r, y);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_gemma() { return std::make_unique<Gemma>(); }

}  // namespace quarn
