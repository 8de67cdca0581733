/*
 * Normalises f32 rows by RMS norm, Gemma-style RMS norm with 1 added to each weight, and layer
 * norm. Each computes one per-row scale with double-precision sums, then applies it in a 4-wide
 * vector loop followed by a scalar tail. The *_rows forms call the single-row function on
 * consecutive rows spaced dim floats apart.
 */
#include "ops/norm.h"

#include <cmath>

#include "ops/vec.h"

namespace quarn::ops {

using vec::load;
using vec::splat;
using vec::store;
using vec::v4f;

namespace {

// y = x * s * w (w may be null), optionally w + 1.
void scale_rows(const float* x, float s, const float* w, bool plus_one, float* y, size_t dim) {
  const v4f vs = splat(s);
  size_t i = 0;
  if (w == nullptr) {
    for (; i + 4 <= dim; i += 4) store(y + i, load(x + i) * vs);
    for (; i < dim; ++i) y[i] = x[i] * s;
    return;
  }
  // With plus_one false this adds 0, so one loop serves both rms_norm and gemma_rms_norm.
  const v4f one = splat(plus_one ? 1.0f : 0.0f);
  for (; i + 4 <= dim; i += 4) store(y + i, (load(x + i) * vs) * (load(w + i) + one));
  const float o = plus_one ? 1.0f : 0.0f;
  for (; i < dim; ++i) y[i] = (x[i] * s) * (w[i] + o);
}

float rms_scale(const float* x, size_t dim, double eps) {
  // With dim 0 the mean is taken as 0, so the scale is 1/sqrt(eps) and no division by zero occurs.
  const double mean = dim ? vec::sum_squares(x, dim) / static_cast<double>(dim) : 0.0;
  return static_cast<float>(1.0 / std::sqrt(mean + eps));
}

}  // namespace

void rms_norm(const float* x, const float* weight, float* y, size_t dim, double eps) {
  scale_rows(x, rms_scale(x, dim, eps), weight, false, y, dim);
}

void rms_norm_rows(const float* x, const float* weight, float* y, size_t rows, size_t dim,
                   double eps) {
  for (size_t r = 0; r < rows; ++r) rms_norm(x + r * dim, weight, y + r * dim, dim, eps);
}

void gemma_rms_norm(const float* x, const float* raw_weight, float* y, size_t dim, double eps) {
  scale_rows(x, rms_scale(x, dim, eps), raw_weight, true, y, dim);
}

void layer_norm(const float* x, const float* weight, const float* bias, float* y, size_t dim,
                double eps) {
  // Returns before n = 0 would be divided into the sum.
  if (dim == 0) return;
  const double n = static_cast<double>(dim);
  const float mean = static_cast<float>(vec::sum(x, dim) / n);
  // variance of the centred values, summed in double
  double var = 0.0;
  {
    // The squares are formed in f32 and then widened to double two at a time, in two separate
    // accumulators.
    vec::v2d s0 = {0, 0}, s1 = {0, 0};
    const v4f vm = splat(mean);
    size_t i = 0;
    for (; i + 4 <= dim; i += 4) {
      v4f c = load(x + i) - vm;
      v4f sq = c * c;
      // The four squares are split into halves so each pair can be converted to a pair of doubles.
      vec::v2f lo = {sq[0], sq[1]}, hi = {sq[2], sq[3]};
      s0 += __builtin_convertvector(lo, vec::v2d);
      s1 += __builtin_convertvector(hi, vec::v2d);
    }
    vec::v2d s = s0 + s1;
    var = s[0] + s[1];
    for (; i < dim; ++i) {
      const float c = x[i] - mean;
      var += static_cast<double>(c * c);
    }
    var /= n;
  }
  // eps goes inside the root, after the biased variance.
  const float s = static_cast<float>(1.0 / std::sqrt(var + eps));
  const v4f vm = splat(mean), vs = splat(s);
  size_t i = 0;
  for (; i + 4 <= dim; i += 4) {
    v4f v = (load(x + i) - vm) * vs;
    // A null weight or bias skips that step, the same as ones and zeros.
    if (weight) v = v * load(weight + i);
    if (bias) v = v + load(bias + i);
    store(y + i, v);
  }
  for (; i < dim; ++i) {
    float v = (x[i] - mean) * s;
    if (weight) v *= weight[i];
    if (bias) v += bias[i];
    y[i] = v;
  }
}

void layer_norm_rows(const float* x, const float* weight, const float* bias, float* y,
                     size_t rows, size_t dim, double eps) {
  for (size_t r = 0; r < rows; ++r) layer_norm(x + r * dim, weight, bias, y + r * dim, dim, eps);
}

}  // namespace quarn::ops
