// The gated DeltaNet token mixer (blocks::delta_net).
#include <cmath>
#include <cstring>

#include "kernels/thread_pool.h"
#include "kv_cache/kv_cache.h"
#include "model/blocks.h"
#include "model/projection.h"
#include "ops/activations.h"
#include "ops/delta_rule.h"
#include "ops/norm.h"

namespace quarn::blocks {
namespace {

void grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

Status delta_net(LayerRun& r, const float* xn, float* out) {
  const LayerPlan& p = *r.plan;
  const LayerWeights& w = *r.w;
  LayerScratch& S = *r.scratch;
  const size_t n = r.n, K = p.ssm_conv, Hk = p.ssm_k_heads, Hv = p.ssm_v_heads, D = p.ssm_head_dim;
  const size_t key_dim = Hk * D, value_dim = Hv * D, conv_dim = 2 * key_dim + value_dim;
  const size_t past = K - 1;
  SeqRows one;
  const std::span<const SeqRows> seqs = r.sequences(one);

  // Projections of every row: q|k|v (behind room for the conv state's rows
  // when there is one sequence), z, beta, alpha.
  const size_t lead = seqs.size() == 1 ? past : 0;
  grow(S.dn_qkv, (lead + n) * conv_dim);
  grow(S.dn_z, n * value_dim);
  grow(S.dn_beta, n * Hv);
  grow(S.dn_g, n * Hv);
  {
    const MatmulWeight* ws[] = {&w.attn_qkv, &w.attn_gate, &w.ssm_beta_w, &w.ssm_alpha_w};
    float* ys[] = {S.dn_qkv.data() + lead * conv_dim, S.dn_z.data(), S.dn_beta.data(), S.dn_g.data()};
    Status s = r.proj->matmul_group(ws, ys, xn, n);
    if (!s.ok()) return s;
  }
  // beta = sigmoid(b); decay g = softplus(alpha + dt_bias) * a (a < 0).
  ops::sigmoid(S.dn_beta.data(), S.dn_beta.data(), n * Hv);
  for (size_t t = 0; t < n; ++t) {
    float* g = S.dn_g.data() + t * Hv;
    for (size_t h = 0; h < Hv; ++h) g[h] = ops::softplus(g[h] + w.ssm_dt_bias.data[h]) * w.ssm_a.data[h];
  }
  grow(S.dn_u, n * conv_dim);
  grow(S.dn_o, n * value_dim);
  float* o = S.dn_o.data();
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  const float* kern = w.ssm_conv1d.data;  // K taps per channel, oldest first

  // The convolution and the recurrence per sequence, over its own state.
  for (const SeqRows& sq : seqs) {
    const size_t m = sq.n;
    DeltaState& st = sq.cache->delta(r.layer);
    if (!st.matches(past, conv_dim, Hv, D, D)) st.reset(past, conv_dim, Hv, D, D);
    // The window: the state's rows, then this sequence's projections.
    float* win = S.dn_qkv.data();
    if (seqs.size() > 1) {
      grow(S.dn_win, (past + m) * conv_dim);
      win = S.dn_win.data();
      std::memcpy(win + past * conv_dim, S.dn_qkv.data() + sq.row0 * conv_dim, m * conv_dim * sizeof(float));
    }
    std::memcpy(win, st.conv(), past * conv_dim * sizeof(float));
    std::memcpy(st.conv(), win + m * conv_dim, past * conv_dim * sizeof(float));

    // Causal depthwise convolution over [state | rows], then SiLU.
    float* u = S.dn_u.data() + sq.row0 * conv_dim;
    for (size_t t = 0; t < m; ++t) {
      float* ut = u + t * conv_dim;
      const float* x0 = win + t * conv_dim;
      for (size_t c = 0; c < conv_dim; ++c) {
        const float* kc = kern + c * K;
        float acc = 0.0f;
        for (size_t k = 0; k < K; ++k) acc += x0[k * conv_dim + c] * kc[k];
        ut[c] = acc;
      }
      ops::silu(ut, ut, conv_dim);
      for (size_t h = 0; h < 2 * Hk; ++h) ops::l2_normalize(ut + h * D, D, r.eps);
    }

    // The recurrence, one value head at a time (heads are independent).
    auto run_heads = [&](size_t h0, size_t h1) {
      for (size_t h = h0; h < h1; ++h) {
        const size_t kh = h % Hk;  // value heads are tiled over the key heads
        ops::DeltaRuleHead a;
        a.state = st.matrix(h);
        a.d_v = a.d_k = D;
        a.q = u + kh * D;
        a.k = u + key_dim + kh * D;
        a.qk_stride = conv_dim;
        a.v = u + 2 * key_dim + h * D;
        a.v_stride = conv_dim;
        a.g = S.dn_g.data() + sq.row0 * Hv + h;
        a.beta = S.dn_beta.data() + sq.row0 * Hv + h;
        a.gb_stride = Hv;
        a.o = o + sq.row0 * value_dim + h * D;
        a.o_stride = value_dim;
        a.scale = scale;
        ops::delta_rule(a, m);
      }
    };
    if (r.pool != nullptr && Hv > 1)
      r.pool->parallel_for(Hv, 1, [&](size_t b, size_t e, int) { run_heads(b, e); });
    else
      run_heads(0, Hv);
    st.positions += m;
  }

  // Gated RMSNorm per head, then the output projection.
  float* z = S.dn_z.data();
  ops::silu(z, z, n * value_dim);
  for (size_t t = 0; t < n; ++t)
    for (size_t h = 0; h < Hv; ++h) {
      float* oh = o + t * value_dim + h * D;
      const float* zh = z + t * value_dim + h * D;
      ops::rms_norm(oh, w.ssm_norm.data, oh, D, r.eps);
      for (size_t i = 0; i < D; ++i) oh[i] *= zh[i];
    }
  return r.proj->matmul(w.ssm_out, o, n, out);
}

}  // namespace quarn::blocks
