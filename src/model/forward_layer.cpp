/*
 * Runs one attention-and-feed-forward layer in place on n rows of the hidden state, adding each
 * sublayer's result back into x as a residual. The attention half checks weight shapes, projects
 * q, k and v from a normed copy of x (one fused matrix or three separate ones), and applies
 * biases, per-head norms and rope. It then attends the queries over every cached row. Keys and
 * values go straight into the cache between reserve_append and commit_append, and only committed
 * rows are then read as K and V. LayerScratch::ensure sizes the reused buffers first. DeltaNet and
 * mixture-of-experts layers end in an error.
 */
#include "model/forward_layer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ops/activations.h"
#include "ops/attention.h"
#include "ops/heads.h"
#include "ops/norm.h"

namespace quarn {

// Buffers only grow, to n rows of their width; q takes max(q_width, q_width + 2 kv_width) because
// a fused projection writes whole [Q|K|V] rows into it, for example 512 + 2*128 = 768 floats per
// row.
void LayerScratch::ensure(size_t n, const ModelConfig& cfg, size_t q_width, size_t kv_width) {
  size_t d = cfg.hidden_size;
  size_t ff = std::max<size_t>(cfg.ffn_size, 1);
  size_t qkv = q_width + 2 * kv_width;
  auto grow = [n](std::vector<float>& v, size_t width) {
    if (v.size() < n * width) v.resize(n * width);
  };
  grow(xn, d);
  grow(q, std::max(q_width, qkv));
  grow(attn, q_width);
  grow(proj, d);
  grow(gate, 2 * ff);
  grow(up, ff);
  grow(kv_tmp, 2 * kv_width);
  capacity = std::max(capacity, n);
}

namespace {

// Skips an absent bias and adds only the first min(width, b.n) entries of each row.
void add_bias(float* y, size_t n, size_t width, const DenseRef& b) {
  if (!b) return;
  for (size_t t = 0; t < n; ++t) {
    float* row = y + t * width;
    for (size_t i = 0; i < width && i < b.n; ++i) row[i] += b.data[i];
  }
}

// The bias is used only on the LayerNorm path; RMS norm ignores it.
void norm_rows(const ModelConfig& cfg, const float* x, const DenseRef& w, const DenseRef& b, float* y,
               size_t rows, size_t dim) {
  if (cfg.norm_kind == NormKind::LayerNorm)
    ops::layer_norm_rows(x, w.data, b.data, y, rows, dim, cfg.norm_eps);
  else
    ops::rms_norm_rows(x, w.data, y, rows, dim, cfg.norm_eps);
}

// Per-head RMS norm of q or k (qwen3-style), in place.
void head_norm(const ModelConfig& cfg, float* base, size_t n_tokens, size_t n_heads, size_t hd,
               size_t token_stride, const DenseRef& w) {
  // token_stride lets this run on strided views such as q inside fused [Q|K|V] rows.
  for (size_t t = 0; t < n_tokens; ++t)
    for (size_t h = 0; h < n_heads; ++h) {
      float* v = base + t * token_stride + h * hd;
      ops::rms_norm(v, w.data, v, hd, cfg.norm_eps);
    }
}

std::string L(size_t i) { return std::to_string(i); }

}  // namespace

Status forward_layer(size_t i, float* x, size_t n, const LayerWeights& w, KvCache& cache, uint64_t pos0,
                     const LayerContext& ctx) {
  const ModelConfig& cfg = *ctx.config;
  QUARN_CHECK(i < cfg.attention_layout.size(), "layer index beyond the attention layout");
  const LayerAttention kind = cfg.attention_layout[i];
  const size_t d = cfg.hidden_size;
  const size_t hd = cfg.head_dim;
  QUARN_CHECK(hd > 0, "head_dim is 0");
  QUARN_CHECK(cfg.n_kv_heads > 0, "n_kv_heads is 0");
  Projector& P = *ctx.projector;
  LayerScratch& S = *ctx.scratch;

  // DeltaNet layers need their recurrent state, which this path does not carry, so they are
  // refused.
  if (kind.kind == AttentionKind::DeltaNet) return Error("DeltaNet state required for layer " + L(i));
  if (!w.attn_norm) return Error("attn_norm missing for layer " + L(i));

  // ---- attention ----
  size_t q_width = 0, kv_width = cfg.n_kv_heads * hd;
  if (w.attn_qkv) {
    if (w.attn_qkv.out < 2 * kv_width) return Error("attn_qkv.weight too narrow for layer " + L(i));
    // The query width is what remains of a fused row: 768 - 2*128 = 512.
    q_width = w.attn_qkv.out - 2 * kv_width;
  } else {
    if (!w.wq) return Error("wq missing for GQA layer " + L(i));
    if (!w.wk) return Error("wk missing for GQA layer " + L(i));
    if (!w.wv) return Error("wv missing for GQA layer " + L(i));
    q_width = w.wq.out;
    if (w.wk.out != kv_width || w.wv.out != kv_width)
      return Error("key/value projection width does not match the head layout in layer " + L(i));
  }
  if (q_width % hd != 0) return Error("query width is not a multiple of head_dim in layer " + L(i));
  const size_t n_h = q_width / hd;
  // Each key/value head serves n_h / n_kv_heads query heads; for example 8 query heads over 2
  // key/value heads gives groups of 4.
  if (n_h % cfg.n_kv_heads != 0) return Error("query heads are not a multiple of key/value heads in layer " + L(i));
  S.ensure(n, cfg, q_width, kv_width);

  // The norm goes into scratch so x keeps the unnormed values for the residual add.
  norm_rows(cfg, x, w.attn_norm, w.attn_norm_bias, S.xn.data(), n, d);

  // past is the row count already cached; the new rows are written right after it.
  const uint64_t past = cache.reserve_append(i, kv_width, n);
  float* kc = cache.keys(i) + past * kv_width;
  float* vc = cache.values(i) + past * kv_width;
  float* q = S.q.data();
  size_t q_stride = q_width;
  if (w.attn_qkv) {
    // Fused [Q | K | V] rows, split into q (strided view) and the cache.
    const size_t fused = w.attn_qkv.out;
    // Rows of width `fused`: the K and V columns are copied into the cache, and q stays in place
    // as a view with stride `fused`.
    Status st = P.matmul(w.attn_qkv, S.xn.data(), n, q);
    if (!st.ok()) return st;
    q_stride = fused;
    for (size_t t = 0; t < n; ++t) {
      std::memcpy(kc + t * kv_width, q + t * fused + q_width, kv_width * sizeof(float));
      std::memcpy(vc + t * kv_width, q + t * fused + q_width + kv_width, kv_width * sizeof(float));
    }
  } else {
    // Keys and values go straight into the cache rows.
    Status st = P.matmul3(w.wq, q, w.wk, kc, w.wv, vc, S.xn.data(), n);
    if (!st.ok()) return st;
  }
  add_bias(q, n, q_stride, w.q_bias);
  add_bias(kc, n, kv_width, w.k_bias);
  add_bias(vc, n, kv_width, w.v_bias);
  if (w.q_norm) head_norm(cfg, q, n, n_h, hd, q_stride, w.q_norm);
  if (w.k_norm) head_norm(cfg, kc, n, cfg.n_kv_heads, hd, kv_width, w.k_norm);

  ops::HeadsView qv{q, n, n_h, hd, q_stride, hd};
  ops::HeadsView kv{kc, n, cfg.n_kv_heads, hd, kv_width, hd};
  const bool sliding = kind.kind == AttentionKind::SlidingWindow;
  // Rope runs only when n_rot > 0; with two tables, sliding layers get their own, and positions
  // start at pos0.
  if (ctx.arith->rope.n_rot > 0) {
    ops::RopeTable* table = nullptr;
    if (ctx.dual_rope != nullptr) {
      auto t = ctx.dual_rope->table(sliding);
      if (!t.ok()) return t.error();
      table = t.value();
    } else {
      table = &ctx.rope_cache->table(ctx.arith->rope);
    }
    ops::apply_rope(qv, pos0, ctx.arith->pairing, *table);
    ops::apply_rope(kv, pos0, ctx.arith->pairing, *table);
  }
  // Committed only after bias, norm and rope, so the cache holds the final keys.
  cache.commit_append(i, n);

  // Attention spans the past rows plus the n new ones; a sliding layer also limits each query to
  // its window.
  const size_t kv_len = past + n;
  ops::ConstHeadsView K(cache.keys(i), kv_len, cfg.n_kv_heads, hd, kv_width, hd);
  ops::ConstHeadsView V(cache.values(i), kv_len, cfg.n_kv_heads, hd, kv_width, hd);
  ops::HeadsView out = ops::HeadsView::packed(S.attn.data(), n, n_h, hd);
  ops::AttentionParams ap;
  // A positive configured scale overrides the head-dimension default.
  ap.scale = ctx.arith->attn_scale > 0 ? ctx.arith->attn_scale : ops::attention_scale(hd);
  ap.window = sliding ? kind.window : 0;
  ops::attention(qv, K, V, out, pos0, ap, ctx.pool);

  if (!w.attn_output) return Error("attn_output projection missing for layer " + L(i));
  {
    Status st = P.matmul(w.attn_output, S.attn.data(), n, S.proj.data());
    if (!st.ok()) return st;
  }
  add_bias(S.proj.data(), n, d, w.attn_output_bias);
  // The post-attention norm is always RMS, whatever norm_kind is.
  if (w.post_attn_norm) ops::rms_norm_rows(S.proj.data(), w.post_attn_norm.data, S.proj.data(), n, d, cfg.norm_eps);
  for (size_t j = 0; j < n * d; ++j) x[j] += S.proj[j];

  // ---- feed-forward ----
  if (!w.ffn_norm) return Error("ffn_norm missing for layer " + L(i));
  // The feed-forward norm reads x after the attention residual was added.
  norm_rows(cfg, x, w.ffn_norm, w.ffn_norm_bias, S.xn.data(), n, d);
  switch (cfg.ffn_kind) {
    case FfnKind::SwiGLU:
    case FfnKind::GeGLU: {
      if (!w.w_up) return Error("w_up missing");
      if (!w.w_down) return Error("w_down missing");
      // The hidden width comes from w_down's input, and gate and up must both produce it.
      const size_t ff = w.w_down.in;
      if (w.w_gate) {
        if (w.w_gate.out != ff || w.w_up.out != ff) return Error("feed-forward widths do not match in layer " + L(i));
        // ensure sized these from cfg.ffn_size, which can be smaller than the weights' width.
        if (S.gate.size() < n * ff || S.up.size() < n * ff) {
          S.gate.resize(n * ff);
          S.up.resize(n * ff);
        }
        // Gate and up are separate outputs; the gated activation writes its result over gate.
        Status st = P.matmul2(w.w_gate, S.gate.data(), w.w_up, S.up.data(), S.xn.data(), n);
        if (!st.ok()) return st;
        add_bias(S.gate.data(), n, ff, w.w_gate_bias);
        add_bias(S.up.data(), n, ff, w.w_up_bias);
        if (cfg.ffn_kind == FfnKind::SwiGLU)
          ops::swiglu(S.gate.data(), S.up.data(), S.gate.data(), n * ff);
        else if (ctx.arith->gelu_f16)
          ops::geglu_f16(S.gate.data(), S.up.data(), S.gate.data(), n * ff);
        else
          ops::geglu(S.gate.data(), S.up.data(), S.gate.data(), n * ff);
      } else if (w.w_up.out == 2 * ff) {
        // Fused gate+up: the first half of each row is the gate.
        if (S.gate.size() < n * 2 * ff) S.gate.resize(n * 2 * ff);
        // Each fused row is [gate | up], 2*ff wide; row t's result goes to gate + t*ff.
        Status st = P.matmul(w.w_up, S.xn.data(), n, S.gate.data());
        if (!st.ok()) return st;
        // Rows run in ascending order: row t writes [t*ff, t*ff+ff), which for t >= 1 ends at or
        // before row t's own input at 2t*ff, so no unread input is overwritten.
        for (size_t t = 0; t < n; ++t) {
          float* row = S.gate.data() + t * 2 * ff;
          if (cfg.ffn_kind == FfnKind::SwiGLU)
            ops::swiglu(row, row + ff, S.gate.data() + t * ff, ff);
          else
            ops::geglu_f16(row, row + ff, S.gate.data() + t * ff, ff);
        }
      } else {
        return Error("w_gate missing");
      }
      // The down projection reads the n packed rows of width ff left in gate.
      Status st = P.matmul(w.w_down, S.gate.data(), n, S.proj.data());
      if (!st.ok()) return st;
      add_bias(S.proj.data(), n, d, w.w_down_bias);
      break;
    }
    case FfnKind::DenseMLP: {
      if (!w.w_up) return Error("w_up missing");
      if (!w.w_down) return Error("w_down missing");
      const size_t ff = w.w_up.out;
      if (S.gate.size() < n * ff) S.gate.resize(n * ff);
      Status st = P.matmul(w.w_up, S.xn.data(), n, S.gate.data());
      if (!st.ok()) return st;
      add_bias(S.gate.data(), n, ff, w.w_up_bias);
      // A plain MLP: up, bias, tanh GELU, then down, with no gate.
      ops::gelu_tanh_f16(S.gate.data(), S.gate.data(), n * ff);
      st = P.matmul(w.w_down, S.gate.data(), n, S.proj.data());
      if (!st.ok()) return st;
      add_bias(S.proj.data(), n, d, w.w_down_bias);
      break;
    }
    // Both MoE kinds fail here; a missing router is reported before the general error.
    case FfnKind::SigmoidMoE:
    case FfnKind::SoftmaxMoE:
      if (!w.router) return Error("router missing for MoE layer");
      return Error("mixture-of-experts layers are not supported by this build");
  }
  // Like the attention half, an optional RMS norm, then the residual add into x.
  if (w.post_ffw_norm) ops::rms_norm_rows(S.proj.data(), w.post_ffw_norm.data, S.proj.data(), n, d, cfg.norm_eps);
  for (size_t j = 0; j < n * d; ++j) x[j] += S.proj[j];
  return Status::Ok();
}

}  // namespace quarn
