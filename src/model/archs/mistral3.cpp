// mistral3: Ministral 3 and Mistral Small 3.x text models. The llama layer,
// plus YaRN with the file's beta values and log multiplier, and an optional
// attention temperature that grows with the position.
#include <cmath>
#include <cstdio>

#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

// Mistral3 binds the same tensors as the llama layer set and adds YaRN tuning plus an optional
// query temperature; load has to fill plan and layers before forward_layer reads them through
// r.plan and r.w.
class Mistral3 final : public Architecture {
 public:
  std::string_view family() const override { return "mistral3"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    const std::string a = prefix(c);
    LayerPlan p;
    if (Status st = default_plan(c, p); !st.ok()) return st;
    if (c.rope_dim != c.head_dim) return Error("rope.dimension_count must equal the head dimension");
    ops::RopeParams rope = rope_params(c, m, p.head_dim, c.rope_theta);
    // A nonzero ext_factor from rope_params marks YaRN scaling, and only then are the betas and
    // log multiplier read; a file without the betas gets 32 and 1.
    if (rope.ext_factor != 0.0f) {
      rope.beta_fast = static_cast<float>(meta_float(m, a + "rope.scaling.yarn_beta_fast").value_or(32.0));
      rope.beta_slow = static_cast<float>(meta_float(m, a + "rope.scaling.yarn_beta_slow").value_or(1.0));
      // With a log multiplier M the net factor on cos/sin is m(s,1)/m(s,M),
      // m(s,k) = 1 + 0.1 k ln s; the rotation applies m(s,1) itself.
      const double mult = meta_float(m, a + "rope.scaling.yarn_log_multiplier").value_or(0.0);
      // s is the context stretch: freq_scale 0.25 gives s = 4, and with mult = 1 attn_factor is
      // divided by 1 + 0.1 ln 4 ≈ 1.139. With s ≤ 1 there is no stretch and attn_factor stays as
      // it is.
      const double s = 1.0 / rope.freq_scale;
      if (mult != 0.0 && s > 1.0) rope.attn_factor /= static_cast<float>(1.0 + 0.1 * mult * std::log(s));
    }
    rope.freq_factors = rope_freqs(b, "rope_freqs.weight", rope.n_rot, Need::Optional);
    p.rope = rope_table(rope);
    p.pairing = ops::RopePairing::Adjacent;
    // A missing or zero temperature_scale keeps the temperature off; a nonzero one is stored in
    // the plan together with the original context length.
    const double beta = meta_float(m, a + "attention.temperature_scale").value_or(0.0);
    if (beta != 0.0) {
      const uint64_t orig = meta_uint(m, a + "rope.scaling.original_context_length").value_or(0);
      // Without the original context length a nonzero temperature scale cannot be used, so loading
      // stops here instead of running with orig = 0.
      if (orig == 0) return Error("attention.temperature_scale needs rope.scaling.original_context_length");
      p.q_temp_beta = static_cast<float>(beta);
      p.q_temp_orig = orig;
    }
    summary = rope_summary(rope, p.pairing);
    if (beta != 0.0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " temperature_scale=%g", beta);
      summary += buf;
    }
    bind_head(b, NormKind::RMSNorm, Output::TiedFallback);
    // Every layer gets its own copy of the template p, and bind_experts is given that entry
    // (plan.back()) instead of p, so what it records stays with one layer.
    for (size_t il = 0; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      LayerWeights& w = layers.emplace_back();
      plan.push_back(p);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attention(b, il, w, p, n_embd, Need::Optional, false);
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

  // Pre-norm residual order: normalize r.x into xn, run attention into y, add y into r.x, then do
  // the same for the feed-forward. Both halves reuse xn and y, so the attention output has to be
  // added before the feed-forward writes y.
  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* xn = r.scratch->xn.data();
    float* y = r.scratch->a.data();
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    if (Status st = blocks::attention(r, xn, y); !st.ok()) return st;
    blocks::add(r, y);
    blocks::rms_norm(r, w.ffn_norm, r.x, xn);
    // A nonzero n_expert in the plan chooses the expert path, which matches load binding experts
    // only when expert_count > 0.
    if (Status st = r.plan->n_expert ? blocks::moe_ffn(r, blocks::Act::SiLU, xn, y)
                                     : blocks::gated_ffn(r, blocks::Act::SiLU, xn, y);
        !st.ok())
      return st;
    blocks::add(r, y);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<Architecture> make_mistral3() { return std::make_unique<Mistral3>(); }

}  // namespace quarn
