// The gated delta rule of linear-attention (gated DeltaNet) layers, on f32:
// one value head's state matrix M (d_v rows of d_k values) carried over the
// tokens of a chunk, in order. Per token t, with decay g_t <= 0, strength
// beta_t, key k_t and query q_t (L2-normalised by the caller) and value v_t:
//
//   M <- exp(g_t) M                       (decay)
//   M <- M + beta_t (v_t - M k_t) k_t^T   (delta rule, with the decayed M)
//   o_t = scale * M q_t                   (read from the updated M)
//
// Each row of M is independent of the others, so the steps run row by row in
// two sweeps over the row (decay with M k, then correction with the read-out).
// Rows of a multiple of 8 values run in vectors compiled per instruction set
// (AVX2, AVX-512, NEON) and chosen at run time, with the same results bit for
// bit as the plain loop. Allocates nothing.
#pragma once

#include <cstddef>

#include "kernels/cpu_features.h"

namespace quarn::ops {

struct DeltaRuleHead {
  float* state = nullptr;  // d_v x d_k, row-major, updated in place
  size_t d_v = 0, d_k = 0;
  const float* q = nullptr;  // token t at q + t * qk_stride (d_k values)
  const float* k = nullptr;  // token t at k + t * qk_stride
  size_t qk_stride = 0;
  const float* v = nullptr;  // token t at v + t * v_stride (d_v values)
  size_t v_stride = 0;
  const float* g = nullptr;     // token t at g[t * gb_stride]
  const float* beta = nullptr;  // token t at beta[t * gb_stride]
  size_t gb_stride = 1;
  float* o = nullptr;  // token t at o + t * o_stride (d_v values)
  size_t o_stride = 0;
  float scale = 1.0f;
};

// Runs tokens [0, n) of one head, with the fastest code the machine runs.
void delta_rule(const DeltaRuleHead& h, size_t n);
// The same with one instruction set's code (Reference: plain scalar loops);
// an unsupported one falls back to the reference code.
void delta_rule(const DeltaRuleHead& h, size_t n, kernels::Isa isa);

// softplus(x) = log(1 + e^x), and x itself above 20.
float softplus(float x);

// x / max(||x||_2, eps) in place over n values (sum of squares in double).
void l2_normalize(float* x, size_t n, double eps);

}  // namespace quarn::ops
