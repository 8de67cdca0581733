/*
 * Implements the blocks that a family's forward_layer chains together: row norms, self-attention
 * over per-sequence key/value caches, encoder attention without a cache, dense and
 * mixture-of-experts feed-forwards, and the residual add. Each block reads the layer's plan,
 * weights, scratch buffers and Projector through the LayerRun. The free forward_layer at the end
 * fills plan, weights, width and eps from the Architecture and sizes the scratch before calling
 * the family. Intermediate rows live in LayerScratch vectors that only grow, so one set of buffers
 * serves every layer and chunk. A failing projection returns its Status at once.
 */
#include "model/blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "kv_cache/kv_cache.h"
#include "model/projection.h"
#include "moe/expert_cache.h"
#include "ops/activations.h"
#include "ops/attention.h"
#include "ops/heads.h"
#include "ops/norm.h"

namespace quarn {

// Only grows the four family rows to at least n*d floats, so buffers sized by an earlier, larger
// chunk are kept as they are.
void LayerScratch::rows(size_t n, size_t d) {
  for (auto* v : {&xn, &xn2, &a, &f})
    if (v->size() < n * d) v->resize(n * d);
}

namespace blocks {
namespace {

void grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// An empty DenseRef returns at once, which is how layers without a bias skip this step.
void add_bias(float* y, size_t n, size_t width, const DenseRef& b) {
  if (!b) return;
  for (size_t t = 0; t < n; ++t) {
    float* row = y + t * width;
    for (size_t i = 0; i < width; ++i) row[i] += b.data[i];
  }
}

// RMS norm of every head of every token, in place (q/k norms).
void head_norm(float* base, size_t n_tokens, size_t n_heads, size_t hd, size_t token_stride, const DenseRef& w,
               double eps, size_t head_stride = 0) {
  // Zero means packed heads. Gated queries pass 2*hd, so only the query half of each [q | gate]
  // head is normalised: with hd 128, heads start at 0, 256 and 512, and the norm covers 128 floats
  // of each.
  if (head_stride == 0) head_stride = hd;
  for (size_t t = 0; t < n_tokens; ++t)
    for (size_t h = 0; h < n_heads; ++h) {
      float* v = base + t * token_stride + h * head_stride;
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

// Queries, keys and values of n rows (fused or separate projections, their
// biases, q/k head norms), as views into the scratch rows. Without own_kv
// (a layer reading another layer's cache) only the queries are projected.
namespace {

struct Qkv {
  float* q = nullptr;
  float* k = nullptr;
  float* v = nullptr;
  size_t q_stride = 0, kv_stride = 0;
};

Status project_qkv(LayerRun& r, const float* xn, bool own_kv, size_t q_head, Qkv& out) {
  const LayerPlan& p = *r.plan;
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  Projector& P = *r.proj;
  const size_t n = r.n, hd = p.head_dim;
  const size_t q_width = size_t{p.n_head} * hd, kv_width = size_t{p.n_head_kv} * hd;
  float* q = nullptr;
  float* kc = nullptr;
  float* vc = nullptr;
  size_t q_stride = q_width, kv_stride = kv_width;
  // Fused rows are [Q | K | V]. With 32 query heads, 4 key/value heads and hd 128, a row is 4096 +
  // 512 + 512 = 5120 floats, keys start at 4096, values at 4608, and all three use stride 5120.
  if (w.attn_qkv) {
    // Fused [Q | K | V] rows: q, k and v stay strided views.
    const size_t fused = w.attn_qkv.out;
    grow(S.q, n * fused);
    q = S.q.data();
    Status st = P.matmul(w.attn_qkv, xn, n, q);
    if (!st.ok()) return st;
    add_bias(q, n, fused, w.qkv_bias);
    q_stride = kv_stride = fused;
    kc = q + q_width;
    vc = q + q_width + kv_width;
  } else {
    grow(S.q, n * w.wq.out);
    grow(S.k, n * kv_width);
    grow(S.v, n * kv_width);
    q = S.q.data();
    kc = S.k.data();
    vc = S.v.data();
    // The query stride is wq's full output, not q_width, so gated layers keep each head's gate
    // half inside the row.
    q_stride = w.wq.out;
    // A layer reading another layer's cache projects queries only. kc and vc then point at buffers
    // this call did not write, and attention reads them only when own_kv holds.
    Status st = !own_kv ? P.matmul(w.wq, xn, n, q)
                : w.wv  ? P.matmul3(w.wq, q, w.wk, kc, w.wv, vc, xn, n)
                        : P.matmul2(w.wq, q, w.wk, kc, xn, n);
    if (!st.ok()) return st;
    // Without a value projection the values are the raw key projection.
    if (own_kv && !w.wv) std::memcpy(vc, kc, n * kv_width * sizeof(float));
    add_bias(q, n, q_width, w.q_bias);
    add_bias(kc, n, kv_width, w.k_bias);
    add_bias(vc, n, kv_width, w.v_bias);
  }
  if (w.q_norm) head_norm(q, n, p.n_head, hd, q_stride, w.q_norm, r.eps, q_head);
  if (own_kv && w.k_norm) head_norm(kc, n, p.n_head_kv, hd, kv_stride, w.k_norm, r.eps);
  out = Qkv{q, kc, vc, q_stride, kv_stride};
  return Status::Ok();
}

}  // namespace

Status attention(LayerRun& r, const float* xn, float* out) {
  const LayerPlan& p = *r.plan;
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  Projector& P = *r.proj;
  const size_t n = r.n, i = r.layer, hd = p.head_dim;
  const size_t q_width = size_t{p.n_head} * hd;
  const uint64_t window = p.window();
  // A layer that shares another's keys and values projects queries only.
  const bool own_kv = p.kv_source < 0;
  // src is the layer whose cache view the attention reads: this layer's own, or kv_source when
  // keys and values are shared.
  const size_t src = own_kv ? i : static_cast<size_t>(p.kv_source);

  // Gated attention: each head's rows are [q | gate].
  const size_t q_head = p.attn_out_gate ? 2 * hd : hd;
  Qkv qkv;
  if (Status st = project_qkv(r, xn, own_kv, q_head, qkv); !st.ok()) return st;
  const auto [q, kc, vc, q_stride, kv_stride] = qkv;
  if (own_kv && p.v_norm) head_norm(vc, n, p.n_head_kv, hd, kv_stride, DenseRef{}, r.eps);

  grow(S.attn, n * q_width);
  ops::AttentionParams ap;
  ap.scale = p.attn_scale;
  ap.softcap = p.attn_softcap;
  ap.window = window;
  // Positions, cache and attention per sequence; the projections above and
  // below take every row at once.
  SeqRows one;
  // Each sequence brings its own cache and start position, so rotary, cache writes and attention
  // work on its m rows starting at row0.
  for (const SeqRows& sq : r.sequences(one)) {
    KvCache& cache = *sq.cache;
    const size_t m = sq.n;
    // past is where this sequence's m new keys and values go. They are written only after rotary,
    // so the cache holds rotated keys, and commit_append follows the write so the view read below
    // includes them.
    const uint64_t past = own_kv ? cache.reserve_append(i, p.n_head_kv, hd, hd, m, window) : 0;
    ops::HeadsView qv{q + sq.row0 * q_stride, m, p.n_head, hd, q_stride, q_head};
    ops::HeadsView kv{kc + sq.row0 * kv_stride, m, p.n_head_kv, hd, kv_stride, hd};
    if (p.rope != nullptr) {
      ops::apply_rope(qv, sq.pos0, p.pairing, *p.rope);
      if (own_kv) ops::apply_rope(kv, sq.pos0, p.pairing, *p.rope);
    }
    // tau = 1 + beta * ln(1 + floor(pos / q_temp_orig)), so positions below q_temp_orig get tau 1.
    // With beta 0.1, q_temp_orig 8192 and position 20000, floor gives 2 and tau = 1 + 0.1 * ln 3 ≈
    // 1.11.
    if (p.q_temp_beta != 0.0f) {
      // Queries far past the trained context get sharper attention.
      for (size_t t = 0; t < m; ++t) {
        const float tau = 1.0f + p.q_temp_beta * std::log(1.0f + std::floor(static_cast<float>(sq.pos0 + t) /
                                                                            static_cast<float>(p.q_temp_orig)));
        for (size_t h = 0; h < p.n_head; ++h) {
          float* v = qv.at(t, h);
          for (size_t d = 0; d < hd; ++d) v[d] *= tau;
        }
      }
    }
    if (own_kv) {
      cache.write(i, past, kc + sq.row0 * kv_stride, kv_stride, vc + sq.row0 * kv_stride, kv_stride, m);
      cache.commit_append(i, m);
    }
    ops::HeadsView o = ops::HeadsView::packed(S.attn.data() + sq.row0 * q_width, m, p.n_head, hd);
    ops::attention(qv, cache.view(src), o, sq.pos0, ap, r.pool);
    // Each head's output is multiplied by the sigmoid of its gate half, the hd floats that follow
    // the query in the same row.
    if (p.attn_out_gate)
      for (size_t t = 0; t < m; ++t)
        for (size_t h = 0; h < p.n_head; ++h) ops::sigmoid_mul(qv.at(t, h) + hd, o.at(t, h), o.at(t, h), hd);
  }

  // The output projection runs once over all n rows, after every sequence has filled its part of
  // S.attn.
  Status st = P.matmul(w.attn_output, S.attn.data(), n, out);
  if (!st.ok()) return st;
  add_bias(out, n, r.n_embd, w.attn_output_bias);
  return Status::Ok();
}

Status encoder_attention(LayerRun& r, const float* xn, float* out) {
  const LayerPlan& p = *r.plan;
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  Projector& P = *r.proj;
  const size_t n = r.n, hd = p.head_dim;
  const size_t q_width = size_t{p.n_head} * hd;
  Qkv qkv;
  if (Status st = project_qkv(r, xn, true, hd, qkv); !st.ok()) return st;
  const auto [q, kc, vc, q_stride, kv_stride] = qkv;

  grow(S.attn, n * q_width);
  ops::AttentionParams ap;
  ap.scale = p.attn_scale;
  ap.softcap = p.attn_softcap;
  size_t t0 = 0;
  // r.seqs lists text lengths in row order; t0 walks the batch so each text attends only within
  // its own rows.
  for (const uint32_t len : r.seqs) {
    if (len == 0) continue;
    QUARN_CHECK(t0 + len <= n, "encoder texts longer than the batch");
    ops::HeadsView qv{q + t0 * q_stride, len, p.n_head, hd, q_stride, hd};
    ops::HeadsView kv{kc + t0 * kv_stride, len, p.n_head_kv, hd, kv_stride, hd};
    ops::ConstHeadsView vv{vc + t0 * kv_stride, len, p.n_head_kv, hd, kv_stride, hd};
    if (p.rope != nullptr) {
      ops::apply_rope(qv, 0, p.pairing, *p.rope);
      ops::apply_rope(kv, 0, p.pairing, *p.rope);
    }
    ops::HeadsView o = ops::HeadsView::packed(S.attn.data() + t0 * q_width, len, p.n_head, hd);
    // Queries placed at the last position see every key of the text.
    ops::attention(qv, kv, vv, o, p.causal ? 0 : len - 1, ap, r.pool);
    t0 += len;
  }
  // The lengths must sum to exactly n.
  QUARN_CHECK(t0 == n, "encoder texts do not cover the batch");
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
      // Row t writes floats t*ff..(t+1)*ff-1 and reads 2t*ff..2(t+1)*ff-1. For t ≥ 1 the write
      // ends before the read starts, and for t = 0 each gate float is read before it is replaced,
      // so compaction in place never overwrites unread input.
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

// Sums exp(score - max) in double so no exponent overflows, then picks k winners by repeated
// scans. Scores {0.1, 2, -1, 1.5} with k 2 give ids 1 and 3, with weights about 0.62 and 0.38.
void route_softmax_topk(const float* scores, size_t n, size_t k, uint32_t* ids, float* weights) {
  float mx = -INFINITY;
  for (size_t e = 0; e < n; ++e) mx = std::max(mx, scores[e]);
  // Selection by repeated maximum: k is small, and equal probabilities go
  // to the lower id.
  double sum = 0;
  for (size_t e = 0; e < n; ++e) sum += std::exp(static_cast<double>(scores[e] - mx));
  float chosen_sum = 0;
  for (size_t j = 0; j < k; ++j) {
    size_t best = n;
    for (size_t e = 0; e < n; ++e) {
      bool taken = false;
      for (size_t i = 0; i < j; ++i) taken = taken || ids[i] == e;
      if (taken) continue;
      // Strict > keeps the lower id on ties. Raw scores order the same way as their probabilities,
      // since exp is increasing.
      if (best == n || scores[e] > scores[best]) best = e;
    }
    ids[j] = static_cast<uint32_t>(best);
    weights[j] = static_cast<float>(std::exp(static_cast<double>(scores[best] - mx)) / sum);
    chosen_sum += weights[j];
  }
  // Divides by at least 2^-14: with 32768 equal experts and k 1, chosen_sum is 2^-15, so the
  // weight becomes 0.5 rather than 1.
  const float norm = std::max(chosen_sum, 6.103515625e-5f);
  for (size_t j = 0; j < k; ++j) weights[j] /= norm;
}

namespace {

// Rows [first, first + rows) of a stacked tensor.
MatmulWeight rows_view(const MatmulWeight& all, uint64_t first, uint64_t rows) {
  // The view keeps the input width and row_bytes and moves only the base pointer and output row
  // count; no weight bytes are copied.
  MatmulWeight w = all;
  w.data = all.data + first * all.row_bytes;
  w.out = rows;
  return w;
}

// Expert e's matrix: rows [e * rows, (e + 1) * rows) of the stacked tensor.
MatmulWeight expert_view(const MatmulWeight& all, uint32_t e, uint64_t rows) {
  return rows_view(all, static_cast<uint64_t>(e) * rows, rows);
}

// Expert e's gate and up matrices, separate or fused ([gate | up] per expert).
MatmulWeight gate_view(const LayerWeights& w, uint32_t e, uint64_t ff) {
  // Fused tensors stack [gate | up] per expert, 2*ff rows each: with ff 768, expert 3's gate is
  // rows 4608..5375 and its up is rows 5376..6143.
  return w.exps_fused_gate_up ? rows_view(w.up_exps, uint64_t{e} * 2 * ff, ff) : expert_view(w.gate_exps, e, ff);
}
MatmulWeight up_view(const LayerWeights& w, uint32_t e, uint64_t ff) {
  return w.exps_fused_gate_up ? rows_view(w.up_exps, uint64_t{e} * 2 * ff + ff, ff) : expert_view(w.up_exps, e, ff);
}

// out += sigmoid(gate_inp . x) * down(silu(gate(x)) * up(x)): the shared
// expert every token goes through beside its routed ones.
Status add_shared_expert(LayerRun& r, const float* xn, float* out) {
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  const size_t n = r.n, d = r.n_embd, ff = w.shexp_down.in;
  grow(S.gate, n * ff);
  grow(S.up, n * ff);
  grow(S.moe_scores, n);
  grow(S.moe_h, n * d);
  float* g = S.moe_scores.data();
  Status st = r.proj->matmul3(w.shexp_gate, S.gate.data(), w.shexp_up, S.up.data(), w.shexp_gate_inp, g, xn, n);
  if (!st.ok()) return st;
  ops::swiglu(S.gate.data(), S.up.data(), S.gate.data(), n * ff);
  st = r.proj->matmul(w.shexp_down, S.gate.data(), n, S.moe_h.data());
  if (!st.ok()) return st;
  ops::sigmoid(g, g, n);
  for (size_t t = 0; t < n; ++t) {
    const float* y = S.moe_h.data() + t * d;
    float* o = out + t * d;
    for (size_t i = 0; i < d; ++i) o[i] += g[t] * y[i];
  }
  return Status::Ok();
}

void activate(Act act, const float* gate, const float* up, float* out, size_t n) {
  if (act == Act::SiLU)
    ops::swiglu(gate, up, out, n);
  else
    ops::geglu_f16(gate, up, out, n);
}

}  // namespace

Status moe_ffn(LayerRun& r, Act act, const float* xn, float* out, const float* router_in) {
  const LayerPlan& p = *r.plan;
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  Projector& P = *r.proj;
  const size_t n = r.n, d = r.n_embd, E = p.n_expert, k = p.n_expert_used;
  const uint64_t ff = w.down_exps.in;
  // Without gate weights each expert computes silu(up(x)) alone, and only up views are built.
  const bool gated = static_cast<bool>(w.gate_exps) || w.exps_fused_gate_up;

  grow(S.moe_scores, n * E);
  Status st = P.matmul(w.router, router_in ? router_in : xn, n, S.moe_scores.data());
  if (!st.ok()) return st;
  // Resized to exactly n*k, unlike the grown buffers, because ensure_resident reads the whole
  // vector.
  S.moe_ids.resize(n * k);
  grow(S.moe_weights, n * k);
  for (size_t t = 0; t < n; ++t)
    route_softmax_topk(S.moe_scores.data() + t * E, E, k, S.moe_ids.data() + t * k, S.moe_weights.data() + t * k);

  if (r.experts != nullptr) {
    // Read-ahead for the slices of experts not used lately.
    r.experts->ensure_resident(r.layer, S.moe_ids, [&](uint32_t e) {
      if (r.streamer == nullptr) return;
      for (const MatmulWeight* m : {&w.gate_exps, &w.up_exps, &w.down_exps})
        if (*m) {
          const uint64_t rows = m->out / E;
          r.streamer->advise_bytes(m->data + e * rows * m->row_bytes, rows * m->row_bytes);
        }
    });
  }

  // y[(t * k + j) * d ..] = expert ids[t][j] applied to token t.
  grow(S.moe_y, n * k * d);
  float* y = S.moe_y.data();
  if (n == 1) {
    // Decode: every chosen expert's gate and up in one pass over one input.
    grow(S.gate, k * ff);
    grow(S.up, k * ff);
    std::vector<const MatmulWeight*>& ws = S.moe_ws;
    std::vector<float*>& ys = S.moe_ys;
    std::vector<MatmulWeight>& views = S.moe_views;
    views.clear();
    ws.clear();
    ys.clear();
    views.reserve(3 * k);
    for (size_t j = 0; j < k; ++j) {
      const uint32_t e = S.moe_ids[j];
      if (gated) views.push_back(gate_view(w, e, ff));
      views.push_back(up_view(w, e, ff));
    }
    // Pointers into views are taken only once it is complete, so no push_back can move them later;
    // ws and ys pair up in the same gate, up order.
    for (size_t j = 0, v = 0; j < k; ++j) {
      if (gated) ws.push_back(&views[v++]), ys.push_back(S.gate.data() + j * ff);
      ws.push_back(&views[v++]), ys.push_back(S.up.data() + j * ff);
    }
    st = P.matmul_group(ws, ys, xn, 1);
    if (!st.ok()) return st;
    for (size_t j = 0; j < k; ++j) {
      float* h = S.up.data() + j * ff;
      if (gated)
        activate(act, S.gate.data() + j * ff, h, h, ff);
      else
        ops::silu(h, h, ff);
      const MatmulWeight down = expert_view(w.down_exps, S.moe_ids[j], d);
      st = P.matmul(down, h, 1, y + j * d);
      if (!st.ok()) return st;
    }
  } else {
    // Prefill: the tokens of each expert go through it together.
    grow(S.moe_x, n * d);
    // Buffers of n rows suffice because one token's k ids are distinct, so an expert gets at most
    // n entries.
    grow(S.gate, n * ff);
    grow(S.up, n * ff);
    std::vector<float>& hd = S.moe_h;
    if (hd.size() < n * d) hd.resize(n * d);
    for (uint32_t e = 0; e < E; ++e) {
      S.moe_rows.clear();
      // Entry i of moe_ids is token i / k, slot i % k: with k 8, entry 19 is token 2's fourth
      // choice. The result goes back to row i of y.
      for (size_t i = 0; i < n * k; ++i)
        if (S.moe_ids[i] == e) S.moe_rows.push_back(static_cast<uint32_t>(i));
      const size_t m = S.moe_rows.size();
      if (m == 0) continue;
      for (size_t i = 0; i < m; ++i)
        std::memcpy(S.moe_x.data() + i * d, xn + (S.moe_rows[i] / k) * d, d * sizeof(float));
      const MatmulWeight up = up_view(w, e, ff);
      if (gated) {
        const MatmulWeight gate = gate_view(w, e, ff);
        st = P.matmul2(gate, S.gate.data(), up, S.up.data(), S.moe_x.data(), m);
        if (!st.ok()) return st;
        activate(act, S.gate.data(), S.up.data(), S.up.data(), m * ff);
      } else {
        st = P.matmul(up, S.moe_x.data(), m, S.up.data());
        if (!st.ok()) return st;
        ops::silu(S.up.data(), S.up.data(), m * ff);
      }
      const MatmulWeight down = expert_view(w.down_exps, e, d);
      st = P.matmul(down, S.up.data(), m, hd.data());
      if (!st.ok()) return st;
      for (size_t i = 0; i < m; ++i) std::memcpy(y + size_t{S.moe_rows[i]} * d, hd.data() + i * d, d * sizeof(float));
    }
  }
  // Weighted sum in rank order.
  for (size_t t = 0; t < n; ++t) {
    float* o = out + t * d;
    for (size_t j = 0; j < k; ++j) {
      float wt = S.moe_weights[t * k + j];
      // The scale is indexed by expert id, not by rank.
      if (w.down_exps_scale) wt *= w.down_exps_scale.data[S.moe_ids[t * k + j]];
      const float* yr = y + (t * k + j) * d;
      if (j == 0)
        for (size_t i = 0; i < d; ++i) o[i] = yr[i] * wt;
      else
        for (size_t i = 0; i < d; ++i) o[i] += yr[i] * wt;
    }
  }
  if (w.shexp_down) return add_shared_expert(r, xn, out);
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

// Binds plan, weights, width and eps for layer r.layer and sizes the family rows before the family
// runs. A failing family's error text is prefixed with the layer index, e.g. "layer 5: ...".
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
