// qwen35 and qwen35moe: the Qwen3.5 / Qwen3.6 hybrid models. Most layers are
// gated DeltaNet (linear attention with a recurrent state per head); every
// full_attention_interval-th layer is gated attention: the query projection
// carries a per-head output gate (sigmoid) beside the queries, q/k RMS norms,
// split-half rotary embedding on the first rope.dimension_count dimensions.
// Both kinds are followed by post_attention_norm and a SwiGLU feed-forward
// (qwen35) or softmax-routed experts plus a gated shared expert (qwen35moe).
//
// block_count counts the trunk and the nextn_predict_layers multi-token
// prediction blocks stored after it (blk.{n_trunk}.nextn.*): they are bound
// and checked here and never run by the trunk; speculative decoding drafts
// with them.
#include "model/archs/families.h"
#include "model/blocks.h"

namespace quarn {
namespace {

// Qwen35 serves qwen35 and qwen35moe from one class, with moe_ switching the feed-forward. load
// builds two plan templates, attn and lin, copies one into each trunk layer, and then binds the
// draft blocks apart from the trunk.
class Qwen35 final : public Architecture {
 public:
  explicit Qwen35(bool moe) : moe_(moe) {}
  std::string_view family() const override { return moe_ ? "qwen35moe" : "qwen35"; }

  Status load(const ModelConfig& c, const MetadataMap& m, TensorBinder& b, const LoadOptions&) override {
    const std::string a = prefix(c);
    // need_uint turns a missing key into an Error that names the full prefixed key.
    auto need_uint = [&](const std::string& key) -> Result<uint64_t> {
      auto v = meta_uint(m, a + key);
      if (!v) return Error(a + key + " is missing");
      return *v;
    };
    // At least one trunk layer must remain: with 40 blocks and nextn = 1, blocks 0..38 form the
    // trunk and block 39 is the draft block.
    const uint64_t nextn = meta_uint(m, a + "nextn_predict_layers").value_or(0);
    if (nextn >= c.n_layers)
      return Error("nextn_predict_layers = " + std::to_string(nextn) + " leaves no trunk layers of " +
                   std::to_string(c.n_layers) + " blocks");
    const uint64_t n_trunk = c.n_layers - nextn;
    // Layer kinds come only from the interval, so a file that lists them per layer is refused
    // rather than read wrongly.
    if (m.contains(a + "attention.recurrent_layers"))
      return Error("attention.recurrent_layers (a per-layer kind list) is not supported; the layer kinds are read "
                   "from full_attention_interval");
    // The interval defaults to 4 and must lie in 1..n_layers; a zero would make the modulo below
    // divide by zero.
    const uint64_t interval = meta_uint(m, a + "full_attention_interval").value_or(4);
    if (interval == 0 || interval > c.n_layers) return Error("full_attention_interval = " + std::to_string(interval) + " is not usable");

    // Full attention.
    LayerPlan attn;
    if (Status st = default_plan(c, attn); !st.ok()) return st;
    if (auto vl = meta_uint(m, a + "attention.value_length"); vl && *vl != c.head_dim)
      return Error("attention.value_length = " + std::to_string(*vl) + " differs from key_length = " +
                   std::to_string(c.head_dim));
    // Split-half pairing needs an even number of rotated dimensions, so an odd rope_dim is refused
    // along with 0 and values above head_dim.
    if (c.rope_dim == 0 || c.rope_dim > c.head_dim || c.rope_dim % 2 != 0)
      return Error("rope.dimension_count = " + std::to_string(c.rope_dim) + " does not fit the head dimension " +
                   std::to_string(c.head_dim));
    ops::RopeParams rope = rope_params(c, m, static_cast<uint32_t>(c.rope_dim), c.rope_theta);
    attn.rope = rope_table(rope);
    attn.pairing = ops::RopePairing::SplitHalf;
    // attn_out_gate tells attention that the query projection also carries the per-head gate.
    attn.attn_out_gate = true;

    // Gated DeltaNet.
    auto K = need_uint("ssm.conv_kernel");
    auto Dk = need_uint("ssm.state_size");
    auto Hk = need_uint("ssm.group_count");
    auto Hv = need_uint("ssm.time_step_rank");
    auto inner = need_uint("ssm.inner_size");
    // The checks run in the listed order, so the first missing key in that order is the one
    // reported.
    for (auto* v : {&K, &Dk, &Hk, &Hv, &inner})
      if (!v->ok()) return v->error();
    if (*K < 1 || *K > 64) return Error("ssm.conv_kernel = " + std::to_string(*K) + " is not usable");
    if (*Dk == 0 || *Dk > 4096) return Error("ssm.state_size = " + std::to_string(*Dk) + " is not usable");
    if (*Hk == 0 || *Hk > 4096) return Error("ssm.group_count = " + std::to_string(*Hk) + " is not usable");
    // Value heads must be a whole multiple of key heads: 16 key heads and 32 value heads give 2
    // value heads per key head.
    if (*Hv == 0 || *Hv > 4096 || *Hv % *Hk != 0)
      return Error("ssm.time_step_rank = " + std::to_string(*Hv) + " value heads do not divide over " +
                   std::to_string(*Hk) + " key heads (ssm.group_count)");
    // inner_size must equal Hv × Dk, so value heads have the same width Dk as key heads.
    if (*inner != *Hv * *Dk)
      return Error("ssm.inner_size = " + std::to_string(*inner) + " is not value heads x state size (" +
                   std::to_string(*Hv) + " x " + std::to_string(*Dk) + "): key and value heads must be as wide");
    LayerPlan lin;
    lin.attention.kind = AttentionKind::DeltaNet;
    lin.ssm_conv = static_cast<uint32_t>(*K);
    lin.ssm_k_heads = static_cast<uint32_t>(*Hk);
    lin.ssm_v_heads = static_cast<uint32_t>(*Hv);
    lin.ssm_head_dim = static_cast<uint32_t>(*Dk);
    // The fused qkv output and the convolution span two key-sized parts and one value-sized part:
    // Hk 16, Hv 32, Dk 128 give key_dim 2048, value_dim 4096 and conv_dim 8192.
    const uint64_t key_dim = *Hk * *Dk, value_dim = *Hv * *Dk, conv_dim = 2 * key_dim + value_dim;

    uint64_t ff_exp = 0, ff_sh = 0;
    if (moe_) {
      const uint64_t used = c.expert_used_count;
      // Expert width defaults to ffn_size / used (4096 with 8 used gives 512), or to 0 when used
      // is 0. The shared expert defaults to ffn_size and is refused at 0.
      ff_exp = meta_uint(m, a + "expert_feed_forward_length").value_or(used ? c.ffn_size / used : 0);
      ff_sh = meta_uint(m, a + "expert_shared_feed_forward_length").value_or(c.ffn_size);
      if (ff_sh == 0) return Error("expert_shared_feed_forward_length is 0");
    }

    summary = rope_summary(rope, attn.pairing) + " qk_norm gated; DeltaNet " + std::to_string(*Hk) + "/" +
              std::to_string(*Hv) + " heads of " + std::to_string(*Dk) + " conv " + std::to_string(*K) +
              "; full attention every " + std::to_string(interval) + " layers";
    if (moe_)
      summary += "; " + std::to_string(c.expert_used_count) + " of " + std::to_string(c.expert_count) +
                 " experts of width " + std::to_string(ff_exp) + " + shared " + std::to_string(ff_sh);
    if (nextn) summary += "; " + std::to_string(nextn) + " draft block(s) beside the trunk";

    bind_head(b, NormKind::RMSNorm, Output::TiedFallback);
    // The trunk and the draft blocks share bind_ffn. post_attention_norm is stored as ffn_norm,
    // the norm forward_layer applies before the feed-forward.
    auto bind_ffn = [&](size_t il, LayerWeights& w, LayerPlan& p) -> Status {
      const std::string pre = "blk." + std::to_string(il) + ".";
      w.ffn_norm = b.vector(pre + "post_attention_norm.weight", n_embd);
      if (!moe_) {
        bind_gated_ffn(b, il, w, c.ffn_size, false, false);
        return Status::Ok();
      }
      if (Status st = bind_experts(b, il, w, p, c.expert_count, c.expert_used_count, ff_exp, false); !st.ok())
        return st;
      // The MoE variant binds a shared expert next to the routed ones in every layer.
      bind_shared_expert(b, il, w, ff_sh);
      return Status::Ok();
    };
    // The query projection is 2q wide, holding queries and gate per head, while the output
    // projection takes only q, since the gate is spent before it.
    auto bind_attn = [&](size_t il, LayerWeights& w, const LayerPlan& p) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      const uint64_t q = uint64_t{p.n_head} * p.head_dim, kv = uint64_t{p.n_head_kv} * p.head_dim;
      w.wq = b.matrix(pre + "attn_q.weight", n_embd, 2 * q);  // [q | gate] per head
      w.wk = b.matrix(pre + "attn_k.weight", n_embd, kv);
      w.wv = b.matrix(pre + "attn_v.weight", n_embd, kv);
      w.q_norm = b.vector(pre + "attn_q_norm.weight", p.head_dim);
      w.k_norm = b.vector(pre + "attn_k_norm.weight", p.head_dim);
      w.attn_output = b.matrix(pre + "attn_output.weight", q, n_embd);
    };

    for (size_t il = 0; il < n_trunk; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      // A layer is full attention when (il + 1) is a multiple of interval: with interval 4, layers
      // 3, 7 and 11 use attention and all the others use DeltaNet.
      const bool full = (il + 1) % interval == 0;
      LayerWeights& w = layers.emplace_back();
      // The chosen template is copied into this layer's entry, and p refers to that copy, so
      // bind_experts writes per layer through bind_ffn.
      LayerPlan& p = plan.emplace_back(full ? attn : lin);
      w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      if (full) {
        bind_attn(il, w, p);
      } else {
        w.attn_qkv = b.matrix(pre + "attn_qkv.weight", n_embd, conv_dim);
        w.attn_gate = b.matrix(pre + "attn_gate.weight", n_embd, value_dim);
        w.ssm_beta_w = b.matrix(pre + "ssm_beta.weight", n_embd, *Hv);
        w.ssm_alpha_w = b.matrix(pre + "ssm_alpha.weight", n_embd, *Hv);
        w.ssm_dt_bias = b.vector(pre + "ssm_dt.bias", *Hv);
        w.ssm_a = b.vector(pre + "ssm_a", *Hv);
        // The conv weight is read later as raw floats of length K × conv_dim, so any type other
        // than F32 is reported through b.fail and not stored.
        const MatmulWeight conv = b.matrix(pre + "ssm_conv1d.weight", *K, conv_dim);
        if (conv && conv.type != TensorType::F32)
          b.fail(pre + "ssm_conv1d.weight is stored as " + std::string(type_name(conv.type)) + "; it must be F32");
        else if (conv)
          w.ssm_conv1d = DenseRef{reinterpret_cast<const float*>(conv.data), *K * conv_dim};
        w.ssm_norm = b.vector(pre + "ssm_norm.weight", *Dk);
        w.ssm_out = b.matrix(pre + "ssm_out.weight", value_dim, n_embd);
      }
      if (Status st = bind_ffn(il, w, p); !st.ok()) return st;
    }

    // Draft blocks: a full-attention layer and the nextn tensors; the
    // trunk never runs them, speculative decoding may.
    n_extra_blocks = nextn;
    // Each draft block gets the full-attention template, its own weights and FFN, and its nextn
    // tensors, and is kept in draft_blocks, not in layers.
    for (size_t il = n_trunk; il < c.n_layers; ++il) {
      const std::string pre = "blk." + std::to_string(il) + ".";
      DraftBlock& x = draft_blocks.emplace_back();
      x.layer = il;
      x.plan = attn;
      x.w.attn_norm = b.vector(pre + "attn_norm.weight", n_embd);
      bind_attn(il, x.w, x.plan);
      if (Status st = bind_ffn(il, x.w, x.plan); !st.ok()) return st;
      // eh_proj maps a 2·n_embd input down to n_embd.
      x.eh_proj = b.matrix(pre + "nextn.eh_proj.weight", 2 * n_embd, n_embd);
      x.enorm = b.vector(pre + "nextn.enorm.weight", n_embd);
      x.hnorm = b.vector(pre + "nextn.hnorm.weight", n_embd);
      x.head_norm = b.vector(pre + "nextn.shared_head_norm.weight", n_embd, Need::Usual);
      // A draft block's own embedding and head are optional, and so is its shared head norm.
      x.embed_tokens = b.matrix(pre + "nextn.embed_tokens.weight", n_embd, n_vocab, Need::Optional);
      x.head = b.matrix(pre + "nextn.shared_head_head.weight", n_embd, n_vocab, Need::Optional);
    }
    return Status::Ok();
  }

  Status forward_layer(LayerRun& r) const override {
    const LayerWeights& w = *r.w;
    float* xn = r.scratch->xn.data();
    float* y = r.scratch->a.data();
    blocks::rms_norm(r, w.attn_norm, r.x, xn);
    // The plan's attention kind, set when the layer's template was copied in load, chooses between
    // DeltaNet and gated attention. The residual order after that is the same for both kinds.
    Status st = r.plan->attention.kind == AttentionKind::DeltaNet ? blocks::delta_net(r, xn, y)
                                                                   : blocks::attention(r, xn, y);
    if (!st.ok()) return st;
    blocks::add(r, y);
    blocks::rms_norm(r, w.ffn_norm, r.x, xn);
    // moe_ chooses the FFN here, matching the tensors bind_ffn bound for this layer.
    st = moe_ ? blocks::moe_ffn(r, blocks::Act::SiLU, xn, y) : blocks::gated_ffn(r, blocks::Act::SiLU, xn, y);
    if (!st.ok()) return st;
    blocks::add(r, y);
    return Status::Ok();
  }

 private:
  bool moe_;
};

}  // namespace

std::unique_ptr<Architecture> make_qwen35() { return std::make_unique<Qwen35>(false); }
// The same class with moe_ set binds routed and shared experts in place of the SwiGLU
// feed-forward.
std::unique_ptr<Architecture> make_qwen35moe() { return std::make_unique<Qwen35>(true); }

}  // namespace quarn
