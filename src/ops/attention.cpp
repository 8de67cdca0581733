#include "ops/attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/thread_pool.h"
#include "ops/activations.h"
#include "ops/vec.h"
#include "util/result.h"

namespace quarn::ops {

namespace {

constexpr size_t kBlock = 128;  // keys per online-softmax block
constexpr size_t kGroup = 8;    // query heads that share one pass over the keys

struct Scratch {
  std::vector<float> scores;  // kGroup * kBlock
  std::vector<float> acc;     // kGroup * dv
};

Scratch& scratch_for(size_t dv) {
  thread_local Scratch s;
  if (s.scores.size() < kGroup * kBlock) s.scores.resize(kGroup * kBlock);
  if (s.acc.size() < kGroup * dv) s.acc.resize(kGroup * dv);
  return s;
}

using vec::load;
using vec::splat;
using vec::store;
using vec::v4f;

// Dot products of H query rows with one key row (H <= 4).
template <int H>
inline void dot_heads(const float* const* q, const float* k, size_t n, float* out) {
  if constexpr (H == 1) {
    out[0] = vec::dot(q[0], k, n);
  } else {
    v4f a[H];
    for (int h = 0; h < H; ++h) a[h] = splat(0);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const v4f kv = load(k + i);
      for (int h = 0; h < H; ++h) a[h] += load(q[h] + i) * kv;
    }
    for (int h = 0; h < H; ++h) {
      float r = vec::hsum(a[h]);
      for (size_t j = i; j < n; ++j) r += q[h][j] * k[j];
      out[h] = r;
    }
  }
}

// acc[h] += sum_j w[h][j] * v_j for H heads; acc rows dv apart, weight rows
// kBlock apart, value rows from v.at(b + j, hk). The accumulators stay in
// registers across the keys, 16 dimensions at a time.
template <int H>
inline void weighted_values(float* acc, size_t dv, const float* w, const ConstHeadsView& v, size_t b,
                            size_t nb, size_t hk) {
  size_t c = 0;
  for (; c + 16 <= dv; c += 16) {
    v4f a[H][4];
    for (int h = 0; h < H; ++h)
      for (int u = 0; u < 4; ++u) a[h][u] = load(acc + h * dv + c + 4 * u);
    for (size_t j = 0; j < nb; ++j) {
      const float* vr = v.at(b + j, hk) + c;
      const v4f v0 = load(vr), v1 = load(vr + 4), v2 = load(vr + 8), v3 = load(vr + 12);
      for (int h = 0; h < H; ++h) {
        const v4f wh = splat(w[h * kBlock + j]);
        a[h][0] += wh * v0;
        a[h][1] += wh * v1;
        a[h][2] += wh * v2;
        a[h][3] += wh * v3;
      }
    }
    for (int h = 0; h < H; ++h)
      for (int u = 0; u < 4; ++u) store(acc + h * dv + c + 4 * u, a[h][u]);
  }
  for (; c + 4 <= dv; c += 4) {
    v4f a[H];
    for (int h = 0; h < H; ++h) a[h] = load(acc + h * dv + c);
    for (size_t j = 0; j < nb; ++j) {
      const v4f vv = load(v.at(b + j, hk) + c);
      for (int h = 0; h < H; ++h) a[h] += splat(w[h * kBlock + j]) * vv;
    }
    for (int h = 0; h < H; ++h) store(acc + h * dv + c, a[h]);
  }
  for (; c < dv; ++c)
    for (size_t j = 0; j < nb; ++j) {
      const float vv = v.at(b + j, hk)[c];
      for (int h = 0; h < H; ++h) acc[h * dv + c] += w[h * kBlock + j] * vv;
    }
}

// Runs f.template operator()<H>() with H = n in 1..4.
template <class F>
inline void with_heads(size_t n, F&& f) {
  switch (n) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    default: f.template operator()<4>(); break;
  }
}

// Query heads [h0, h0 + nh) of token t against kv head hk, up to four at a
// time in each pass over a block of keys.
void attend(const ConstHeadsView& q, const ConstHeadsView& k, const ConstHeadsView& v,
            const HeadsView& out, size_t t, size_t hk, size_t h0, size_t nh, size_t pos,
            const AttentionParams& p) {
  const size_t dk = q.head_dim, dv = v.head_dim;
  Scratch& sc = scratch_for(dv);
  float* s = sc.scores.data();
  float* acc = sc.acc.data();
  float m[kGroup], l[kGroup];
  const float* qh[kGroup];
  for (size_t g = 0; g < nh; ++g) {
    m[g] = -INFINITY;
    l[g] = 0.0f;
    qh[g] = q.at(t, h0 + g);
  }
  std::fill(acc, acc + nh * dv, 0.0f);
  // Key row j holds absolute position k_pos0 + j; rows before the window
  // may have been dropped from the store.
  KeyRange r = visible_keys(pos, p.k_pos0 + k.n_tokens, p.window);
  r.begin = std::max(r.begin, p.k_pos0) - p.k_pos0;
  r.end = std::max(r.end, p.k_pos0) - p.k_pos0;
  for (size_t b = r.begin; b < r.end; b += kBlock) {
    const size_t nb = std::min(kBlock, r.end - b);
    for (size_t j = 0; j < nb; ++j) {
      const float* kr = k.at(b + j, hk);
      for (size_t g = 0; g < nh; g += 4) {
        const size_t n4 = std::min<size_t>(4, nh - g);
        float d[4];
        with_heads(n4, [&]<int H>() { dot_heads<H>(qh + g, kr, dk, d); });
        for (size_t u = 0; u < n4; ++u) s[(g + u) * kBlock + j] = d[u] * p.scale;
      }
    }
    for (size_t g = 0; g < nh; ++g) {
      float* row = s + g * kBlock;
      if (p.softcap > 0.0f) softcap(row, nb, p.softcap);
      const float mb = vec::max(row, nb);
      const float mn = std::max(m[g], mb);
      if (mn == -INFINITY) {  // every score so far is -inf: nothing to weigh yet
        std::fill(row, row + nb, 0.0f);
        continue;
      }
      if (mn > m[g]) {
        if (l[g] > 0.0f) {
          const float corr = std::exp(m[g] - mn);
          l[g] *= corr;
          vec::scale(acc + g * dv, corr, dv);
        }
        m[g] = mn;
      }
      l[g] += static_cast<float>(vec::exp_shift_sum(row, mn, nb));
    }
    for (size_t g = 0; g < nh; g += 4)
      with_heads(std::min<size_t>(4, nh - g),
                 [&]<int H>() { weighted_values<H>(acc + g * dv, dv, s + g * kBlock, v, b, nb, hk); });
  }
  for (size_t g = 0; g < nh; ++g) {
    float* o = out.at(t, h0 + g);
    const float inv = l[g] > 0.0f ? 1.0f / l[g] : 0.0f;
    const float* a = acc + g * dv;
    for (size_t i = 0; i < dv; ++i) o[i] = a[i] * inv;
  }
}

}  // namespace

float attention_scale(size_t head_dim) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
}

KeyRange visible_keys(size_t pos, size_t kv_len, size_t window) {
  KeyRange r;
  r.end = std::min(pos + 1, kv_len);
  r.begin = (window > 0 && pos + 1 > window) ? pos + 1 - window : 0;
  if (r.begin > r.end) r.begin = r.end;
  return r;
}

void causal_mask(float* scores, size_t q_len, size_t kv_len, size_t ld) {
  window_mask(scores, q_len, kv_len, 0, ld);
}

void window_mask(float* scores, size_t q_len, size_t kv_len, size_t window, size_t ld) {
  QUARN_CHECK(q_len <= kv_len, "mask with more queries than keys");
  for (size_t i = 0; i < q_len; ++i) {
    const KeyRange r = visible_keys(i + (kv_len - q_len), kv_len, window);
    float* row = scores + i * ld;
    for (size_t j = 0; j < kv_len; ++j)
      if (j < r.begin || j >= r.end) row[j] = -INFINITY;
  }
}

void attention(const ConstHeadsView& q, const ConstHeadsView& k, const ConstHeadsView& v,
               const HeadsView& out, size_t q_pos0, const AttentionParams& params,
               kernels::ThreadPool* pool) {
  QUARN_CHECK(k.n_heads > 0, "attention with zero key/value heads");
  QUARN_CHECK(q.n_heads % k.n_heads == 0, "query heads not a multiple of key/value heads");
  QUARN_CHECK(v.n_heads == k.n_heads && v.n_tokens == k.n_tokens, "keys and values disagree");
  QUARN_CHECK(q.head_dim == k.head_dim, "query and key head dimensions differ");
  QUARN_CHECK(out.head_dim == v.head_dim && out.n_heads == q.n_heads && out.n_tokens == q.n_tokens,
              "attention output shape");
  const size_t n_q = q.n_tokens, n_kv = k.n_heads;
  const size_t group = q.n_heads / n_kv;
  const size_t sub = std::min(group, kGroup);
  const size_t n_sub = (group + sub - 1) / sub;
  const size_t tasks = n_q * n_kv * n_sub;
  auto body = [&](size_t begin, size_t end) {
    for (size_t task = begin; task < end; ++task) {
      const size_t t = task / (n_kv * n_sub);
      const size_t rest = task % (n_kv * n_sub);
      const size_t hk = rest / n_sub;
      const size_t h0 = hk * group + (rest % n_sub) * sub;
      const size_t nh = std::min(sub, hk * group + group - h0);
      attend(q, k, v, out, t, hk, h0, nh, q_pos0 + t, params);
    }
  };
  if (pool == nullptr || tasks == 1 || pool->size() <= 1)
    body(0, tasks);
  else
    pool->parallel_for(tasks, 1, [&](size_t begin, size_t end, int) { body(begin, end); });
}

}  // namespace quarn::ops
