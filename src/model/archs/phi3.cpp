// phi3: Phi-3 mini/medium (4k and 128k), Phi-3.5-mini, Phi-4, Phi-4-mini.
// RMS norms, fused q/k/v and fused [gate | up] projections, split-half
// rotary embedding over the first rope.dimension_count dimensions, and the
// LongRoPE frequency factors: the long set when the context is larger than
// the trained original context, the short set otherwise. The file's
// sliding window is not used (full causal attention).
#include <cstdio>

#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

class Phi3 final : public Architecture {
 public:
  std::string_view family() const override { return "phi3"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions& opt) override {
    const std::string a = prefix(c);
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    uint32_t n_rot = static_cast<uint32_t>(c.rope_dim);
    if (c.partial_rope && !meta_uint(m, a + "rope.dimension_count"))
      n_rot = ops::partial_rotary_dims(*c.partial_rope, c.head_dim);
    if (n_rot == 0 || n_rot > c.head_dim) return Error("rope.dimension_count = " + std::to_string(n_rot) + " does not fit the head dimension");
    ops::RopeParams rope = rope_params(c, m, n_rot, c.rope_theta);
    // LongRoPE: the factor set follows the context size (rounded up to 256,
    // as the reference engine sizes its context).
    const uint64_t n_ctx = opt.n_ctx ? opt.n_ctx : c.max_seq_len;
    const uint64_t n_ctx_round = (n_ctx + 255) / 256 * 256;
    const uint64_t orig = meta_uint(m, a + "rope.scaling.original_context_length").value_or(c.max_seq_len);
    const bool use_long = n_ctx_round > orig;
    auto long_f = rope_freqs(b, "rope_factors_long.weight", rope.n_rot, Need::Optional);
    auto short_f = rope_freqs(b, "rope_factors_short.weight", rope.n_rot, Need::Optional);
    rope.freq_factors = use_long ? long_f : short_f;
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::SplitHalf;
    summary = rope_summary(rope, p.pairing);
    if (!long_f.empty() || !short_f.empty()) {
      char buf[96];
      std::snprintf(buf, sizeof buf, " longrope=%s (context %llu, original %llu)", use_long ? "long" : "short",
                    static_cast<unsigned long long>(n_ctx), static_cast<unsigned long long>(orig));
      summary += buf;
    }
    bind_head(b, NormKind::RMSNorm, Output::TiedFallback);
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attention(b, il, w, p, n_embd, Need::Optional, true);
      w.ffn_norm = b.vector(pre + "ffn_norm.weight", n_embd);
      bind_gated_ffn(b, il, w, c.ffn_size, true, true);
    }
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
    if (Status st = blocks::gated_ffn(r, blocks::Act::SiLU, xn, y); !st.ok()) return st;
    blocks::add(r, y);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_phi3() { return std::make_unique<Phi3>(); }

}  // namespace quarn
