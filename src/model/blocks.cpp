#include "model/blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "kv_cache/kv_cache.h"
#include "model/projection.h"
#include "ops/activations.h"
#include "ops/attention.h"
#include "ops/heads.h"
#include "ops/norm.h"

namespace quarn {

void LayerScratch::rows(size_t n, size_t d) {
  for (auto* v : {&xn, &xn2, &a, &f})
    if (v->size() < n * d) v->resize(n * d);
}

namespace blocks {
namespace {

void grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

void add_bias(float* y, size_t n, size_t width, const DenseRef& b) {
  if (!b) return;
  for (size_t t = 0; t < n; ++t) {
    float* row = y + t * width;
    for (size_t i = 0; i < width; ++i) row[i] += b.data[i];
  }
}

// RMS norm of every head of every token, in place (q/k norms).
void head_norm(float* base, size_t n_tokens, size_t n_heads, size_t hd, size_t token_stride, const DenseRef& w,
               double eps) {
  for (size_t t = 0; t < n_tokens; ++t)
    for (size_t h = 0; h < n_heads; ++h) {
      float* v = base + t * token_stride + h * hd;
      ops::rms_norm(v, w.data, v, hd, eps);
    }
}

std::string L(size_t i) { return std::to_string(i); }

}  // namespace

void rms_norm(const LayerRun& r, const DenseRef& w, const float* x, float* y) {
  ops::rms_norm_rows(x, w.data, y, r.n, r.n_embd, r.eps);
}

void layer_norm(const LayerRun& r, const DenseRef& w, const DenseRef& b, const float* x, float* y) {
  ops::layer_norm_rows(x, w.data, b.data, y, r.n, r.n_embd, r.eps);
}

void post_norm(const LayerRun& r, const DenseRef& w, float* y) { ops::rms_norm_rows(y, w.data, y, r.n, r.n_embd, r.eps); }

void add(LayerRun& r, const float* y) {
  const size_t m = r.n * r.n_embd;
  for (size_t j = 0; j < m; ++j) r.x[j] += y[j];
}

Status attention(LayerRun& r, const float* xn, float* out) {
  const LayerPlan& p = *r.plan;
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  Projector& P = *r.proj;
  KvCache& cache = *r.cache;
  const size_t n = r.n, i = r.layer, hd = p.head_dim;
  const size_t q_width = size_t{p.n_head} * hd, kv_width = size_t{p.n_head_kv} * hd;
  const uint64_t window = p.window();

  const uint64_t past = cache.reserve_append(i, kv_width, n, window);
  const uint64_t first = cache.first_pos(i);
  float* kc = cache.keys(i) + (past - first) * kv_width;
  float* vc = cache.values(i) + (past - first) * kv_width;
  float* q = nullptr;
  size_t q_stride = q_width;
  if (w.attn_qkv) {
    // Fused [Q | K | V] rows: q stays a strided view, k and v go to the cache.
    const size_t fused = w.attn_qkv.out;
    grow(S.q, n * fused);
    q = S.q.data();
    Status st = P.matmul(w.attn_qkv, xn, n, q);
    if (!st.ok()) return st;
    add_bias(q, n, fused, w.qkv_bias);
    q_stride = fused;
    for (size_t t = 0; t < n; ++t) {
      std::memcpy(kc + t * kv_width, q + t * fused + q_width, kv_width * sizeof(float));
      std::memcpy(vc + t * kv_width, q + t * fused + q_width + kv_width, kv_width * sizeof(float));
    }
  } else {
    grow(S.q, n * q_width);
    q = S.q.data();
    Status st = P.matmul3(w.wq, q, w.wk, kc, w.wv, vc, xn, n);
    if (!st.ok()) return st;
    add_bias(q, n, q_width, w.q_bias);
    add_bias(kc, n, kv_width, w.k_bias);
    add_bias(vc, n, kv_width, w.v_bias);
  }
  if (w.q_norm) head_norm(q, n, p.n_head, hd, q_stride, w.q_norm, r.eps);
  if (w.k_norm) head_norm(kc, n, p.n_head_kv, hd, kv_width, w.k_norm, r.eps);

  ops::HeadsView qv{q, n, p.n_head, hd, q_stride, hd};
  ops::HeadsView kv{kc, n, p.n_head_kv, hd, kv_width, hd};
  if (p.rope != nullptr) {
    ops::apply_rope(qv, r.pos0, p.pairing, *p.rope);
    ops::apply_rope(kv, r.pos0, p.pairing, *p.rope);
  }
  if (p.q_temp_beta != 0.0f) {
    // Queries far past the trained context get sharper attention.
    for (size_t t = 0; t < n; ++t) {
      const float tau = 1.0f + p.q_temp_beta * std::log(1.0f + std::floor(static_cast<float>(r.pos0 + t) /
                                                                          static_cast<float>(p.q_temp_orig)));
      for (size_t h = 0; h < p.n_head; ++h) {
        float* v = qv.at(t, h);
        for (size_t d = 0; d < hd; ++d) v[d] *= tau;
      }
    }
  }
  cache.commit_append(i, n);

  const size_t rows = past + n - first;
  ops::ConstHeadsView K(cache.keys(i), rows, p.n_head_kv, hd, kv_width, hd);
  ops::ConstHeadsView V(cache.values(i), rows, p.n_head_kv, hd, kv_width, hd);
  grow(S.attn, n * q_width);
  ops::HeadsView o = ops::HeadsView::packed(S.attn.data(), n, p.n_head, hd);
  ops::AttentionParams ap;
  ap.scale = p.attn_scale;
  ap.softcap = p.attn_softcap;
  ap.window = window;
  ap.k_pos0 = first;
  ops::attention(qv, K, V, o, r.pos0, ap, r.pool);

  Status st = P.matmul(w.attn_output, S.attn.data(), n, out);
  if (!st.ok()) return st;
  add_bias(out, n, r.n_embd, w.attn_output_bias);
  return Status::Ok();
}

Status gated_ffn(LayerRun& r, Act act, const float* xn, float* out) {
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  Projector& P = *r.proj;
  const size_t n = r.n, ff = w.w_down.in;
  float* h = nullptr;
  if (w.ffn_fused_gate_up) {
    // One projection gives [gate | up] per token.
    grow(S.gate, n * 2 * ff);
    Status st = P.matmul(w.w_up, xn, n, S.gate.data());
    if (!st.ok()) return st;
    for (size_t t = 0; t < n; ++t) {
      float* row = S.gate.data() + t * 2 * ff;
      float* dst = S.gate.data() + t * ff;  // never ahead of the row it reads
      if (act == Act::SiLU)
        ops::swiglu(row, row + ff, dst, ff);
      else
        ops::geglu_f16(row, row + ff, dst, ff);
    }
    h = S.gate.data();
  } else {
    grow(S.gate, n * ff);
    grow(S.up, n * ff);
    Status st = P.matmul2(w.w_gate, S.gate.data(), w.w_up, S.up.data(), xn, n);
    if (!st.ok()) return st;
    add_bias(S.gate.data(), n, ff, w.w_gate_bias);
    add_bias(S.up.data(), n, ff, w.w_up_bias);
    if (act == Act::SiLU)
      ops::swiglu(S.gate.data(), S.up.data(), S.gate.data(), n * ff);
    else
      ops::geglu_f16(S.gate.data(), S.up.data(), S.gate.data(), n * ff);
    h = S.gate.data();
  }
  Status st = P.matmul(w.w_down, h, n, out);
  if (!st.ok()) return st;
  add_bias(out, n, r.n_embd, w.w_down_bias);
  return Status::Ok();
}

Status gelu_mlp(LayerRun& r, const float* xn, float* out) {
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  const size_t n = r.n, ff = w.w_up.out;
  grow(S.gate, n * ff);
  Status st = r.proj->matmul(w.w_up, xn, n, S.gate.data());
  if (!st.ok()) return st;
  add_bias(S.gate.data(), n, ff, w.w_up_bias);
  ops::gelu_tanh_f16(S.gate.data(), S.gate.data(), n * ff);
  st = r.proj->matmul(w.w_down, S.gate.data(), n, out);
  if (!st.ok()) return st;
  add_bias(out, n, r.n_embd, w.w_down_bias);
  return Status::Ok();
}

}  // namespace blocks

Status forward_layer(const Architecture& arch, LayerRun& r) {
  QUARN_CHECK(r.layer < arch.plan.size() && r.layer < arch.layers.size(), "layer index beyond the plan");
  r.plan = &arch.plan[r.layer];
  r.w = &arch.layers[r.layer];
  r.n_embd = arch.n_embd;
  r.eps = arch.eps;
  r.scratch->rows(r.n, r.n_embd);
  Status st = arch.forward_layer(r);
  if (!st.ok()) return Error("layer " + blocks::L(r.layer) + ": " + st.error().text);
  return st;
}

}  // namespace quarn
