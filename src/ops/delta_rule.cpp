#include "ops/delta_rule.h"

#include <algorithm>
#include <cmath>

#include "ops/vec.h"

namespace quarn::ops {
namespace {

float dot(const float* a, const float* b, size_t n) {
  vec::v4f acc0 = vec::splat(0.0f), acc1 = vec::splat(0.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc0 += vec::load(a + i) * vec::load(b + i);
    acc1 += vec::load(a + i + 4) * vec::load(b + i + 4);
  }
  float s = vec::hsum(acc0 + acc1);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

void delta_rule(const DeltaRuleHead& h, size_t n) {
  const size_t dk = h.d_k;
  for (size_t t = 0; t < n; ++t) {
    const float* q = h.q + t * h.qk_stride;
    const float* k = h.k + t * h.qk_stride;
    const float* v = h.v + t * h.v_stride;
    float* o = h.o + t * h.o_stride;
    const float decay = std::exp(h.g[t * h.gb_stride]);
    const float beta = h.beta[t * h.gb_stride];
    for (size_t j = 0; j < h.d_v; ++j) {
      float* m = h.state + j * dk;
      size_t i = 0;
      const vec::v4f dv = vec::splat(decay);
      for (; i + 4 <= dk; i += 4) vec::store(m + i, vec::load(m + i) * dv);
      for (; i < dk; ++i) m[i] *= decay;
      const float delta = beta * (v[j] - dot(m, k, dk));
      const vec::v4f d4 = vec::splat(delta);
      for (i = 0; i + 4 <= dk; i += 4) vec::store(m + i, vec::load(m + i) + d4 * vec::load(k + i));
      for (; i < dk; ++i) m[i] += delta * k[i];
      o[j] = dot(m, q, dk) * h.scale;
    }
  }
}

float softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

void l2_normalize(float* x, size_t n, double eps) {
  double ss = 0;
  for (size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  const float s = 1.0f / std::max(std::sqrt(static_cast<float>(ss)), static_cast<float>(eps));
  for (size_t i = 0; i < n; ++i) x[i] *= s;
}

}  // namespace quarn::ops
