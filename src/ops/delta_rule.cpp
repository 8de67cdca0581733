/*
 * Runs the gated delta rule for one head: the dispatcher chooses a vector body compiled for each
 * instruction set from one shared include, or falls back to a scalar reference loop. The reference
 * takes tokens in order and, for each row of the state, decays it, computes the correction from
 * the decayed row and the key, adds it along the key, and reads the output from the updated row.
 * softplus and l2_normalize are small scalar helpers for the same layers.
 */
#include "ops/delta_rule.h"

#include <algorithm>
#include <cmath>

#include "ops/vec.h"

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// The vector loop (rows of a multiple of 8 values), compiled for each instruction set inside its region.
#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace quarn::ops::dr_avx2 {
#include "ops/delta_rule_body.inc"
}  // namespace quarn::ops::dr_avx2
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,fma"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq,fma")
#endif
namespace quarn::ops::dr_avx512 {
#include "ops/delta_rule_body.inc"
}  // namespace quarn::ops::dr_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#elif defined(__aarch64__)
namespace quarn::ops::dr_neon {
#include "ops/delta_rule_body.inc"
}  // namespace quarn::ops::dr_neon
#endif

namespace quarn::ops {
namespace {

// Two 4-wide accumulators take 8 values per step and a scalar loop takes the tail: n = 12 does one
// vector step over 0..7, then 8..11 one by one, always in the same order.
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

static void delta_rule_reference(const DeltaRuleHead& h, size_t n) {
  const size_t dk = h.d_k;
  for (size_t t = 0; t < n; ++t) {
    const float* q = h.q + t * h.qk_stride;
    const float* k = h.k + t * h.qk_stride;
    const float* v = h.v + t * h.v_stride;
    float* o = h.o + t * h.o_stride;
    // g holds the log of the decay; exp(g) <= 1 when g <= 0.
    const float decay = std::exp(h.g[t * h.gb_stride]);
    const float beta = h.beta[t * h.gb_stride];
    for (size_t j = 0; j < h.d_v; ++j) {
      float* m = h.state + j * dk;
      size_t i = 0;
      const vec::v4f dv = vec::splat(decay);
      for (; i + 4 <= dk; i += 4) vec::store(m + i, vec::load(m + i) * dv);
      for (; i < dk; ++i) m[i] *= decay;
      // (M k) for row j is the dot of the already-decayed row with k, so the decay loop must run
      // first.
      const float delta = beta * (v[j] - dot(m, k, dk));
      const vec::v4f d4 = vec::splat(delta);
      for (i = 0; i + 4 <= dk; i += 4) vec::store(m + i, vec::load(m + i) + d4 * vec::load(k + i));
      for (; i < dk; ++i) m[i] += delta * k[i];
      // The read-out uses the row after the correction, as o_t = scale * M q_t requires.
      o[j] = dot(m, q, dk) * h.scale;
    }
  }
}

void delta_rule(const DeltaRuleHead& h, size_t n, kernels::Isa isa) {
  // The vector path needs d_k to be a multiple of 8 and an instruction set the machine supports;
  // d_k = 100, for example, always takes the reference loop.
  if (h.d_k % 8 == 0 && kernels::isa_supported(isa)) {
    switch (isa) {
#if defined(__x86_64__)
      case kernels::Isa::Avx2: return dr_avx2::delta_rule_vec(h, n);
      case kernels::Isa::Avx512: return dr_avx512::delta_rule_vec(h, n);
#elif defined(__aarch64__)
      case kernels::Isa::Neon:
      case kernels::Isa::NeonDot: return dr_neon::delta_rule_vec(h, n);
#endif
      default: break;
    }
  }
  delta_rule_reference(h, n);
}

void delta_rule(const DeltaRuleHead& h, size_t n) {
  // best_isa is queried once, on the first call; a function-local static is initialised
  // thread-safely.
  static const kernels::Isa best = kernels::best_isa();
  delta_rule(h, n, best);
}

// Above 20, e^-x is below f32 resolution relative to x, so x is returned; this also keeps exp from
// overflowing at large x.
float softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

void l2_normalize(float* x, size_t n, double eps) {
  double ss = 0;
  for (size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  // With eps > 0 the divisor is never zero, so an all-zero row stays all zeros.
  const float s = 1.0f / std::max(std::sqrt(static_cast<float>(ss)), static_cast<float>(eps));
  for (size_t i = 0; i < n; ++i) x[i] *= s;
}

}  // namespace quarn::ops
