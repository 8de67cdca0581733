/*
 * Implements the f32 activations on four-lane vectors: each element-wise function hands a lane
 * kernel to vec::map4. The f16 GELU variants instead read a table covering all 65536
 * half-precision inputs, built on first use. softmax soft-caps, takes the maximum, settles the
 * degenerate maxima, then exponentiates, sums and scales.
 */
#include "ops/activations.h"

#include <cmath>
#include <memory>

#include "ops/vec.h"
#include "tensor/half.h"

namespace quarn::ops {

using vec::load;
using vec::splat;
using vec::store;
using vec::v4f;
using vec::v4i;

namespace {

constexpr float kGeluCoef = 0.044715f;
constexpr float kSqrt2OverPi = 0.7978845608028654f;

inline v4f silu4(v4f x) { return x * vec::sigmoid4(x); }

// 0.5 x (1 + tanh(z)) == x * sigmoid(2 z)
inline v4f gelu4(v4f x) {
  v4f z = splat(kSqrt2OverPi) * (x + splat(kGeluCoef) * x * x * x);
  return x * vec::sigmoid4(z + z);
}

// tanh: a small-argument polynomial below 0.625, 1 - 2 / (e^(2|x|) + 1) above.
inline v4f tanh4(v4f x) {
  // -0.0f has only the sign bit set, so this mask splits sign from magnitude bitwise.
  const v4i sign_mask = (v4i)splat(-0.0f);
  v4i sign = (v4i)x & sign_mask;
  v4f ax = (v4f)((v4i)x & ~sign_mask);
  v4f z = x * x;
  v4f p = splat(-5.70498872745e-3f);
  p = p * z + splat(2.06390887954e-2f);
  p = p * z + splat(-5.37397155531e-2f);
  p = p * z + splat(1.33314422036e-1f);
  p = p * z + splat(-3.33332819422e-1f);
  // Small form x + x^3 p(x^2), which avoids the cancellation in 1 - 2/(e^(2x)+1) near zero.
  v4f small = p * z * x + x;
  v4f e = vec::exp4(ax + ax);
  v4f big = splat(1.0f) - splat(2.0f) / (e + splat(1.0f));
  // The large form was computed on |x|, so OR-ing the sign bit back in restores odd symmetry.
  big = (v4f)((v4i)big | sign);
  return vec::select(ax < splat(0.625f), small, big);
}

struct GeluTable {
  std::unique_ptr<uint16_t[]> values{new uint16_t[65536]};
  GeluTable() {
    for (uint32_t i = 0; i < 65536; ++i) {
      const double x = f16_to_f32(static_cast<uint16_t>(i));
      const double g = 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
      values[i] = f32_to_f16(static_cast<float>(g));
    }
  }
};

const uint16_t* gelu_table() {
  // Function-local static: built once, on the first call, with thread-safe initialisation.
  static const GeluTable table;
  return table.values.get();
}

inline float gelu_f16_one(const uint16_t* table, float x) {
  if (x <= -10.0f) return 0.0f;
  if (x >= 10.0f) return x;
  // The input's f16 bit pattern is the index: 0.1234 is rounded to the nearest half, looked up,
  // and the half result is widened.
  return f16_to_f32(table[f32_to_f16(x)]);
}

}  // namespace

float tanh_approx(float x) {
  v4f r = tanh4(splat(x));
  return r[0];
}

void silu(const float* x, float* y, size_t n) { vec::map4(x, y, n, silu4); }

void sigmoid(const float* x, float* y, size_t n) { vec::map4(x, y, n, vec::sigmoid4); }

void sigmoid_mul(const float* gate, const float* x, float* out, size_t n) {
  vec::map4(gate, x, out, n, [](v4f g, v4f v) { return v * vec::sigmoid4(g); });
}

void gelu_tanh(const float* x, float* y, size_t n) { vec::map4(x, y, n, gelu4); }

void gelu_tanh_f16(const float* x, float* y, size_t n) {
  const uint16_t* t = gelu_table();
  for (size_t i = 0; i < n; ++i) y[i] = gelu_f16_one(t, x[i]);
}

void swiglu(const float* gate, const float* up, float* out, size_t n) {
  vec::map4(gate, up, out, n, [](v4f g, v4f u) { return silu4(g) * u; });
}

void geglu(const float* gate, const float* up, float* out, size_t n) {
  vec::map4(gate, up, out, n, [](v4f g, v4f u) { return gelu4(g) * u; });
}

void geglu_f16(const float* gate, const float* up, float* out, size_t n) {
  const uint16_t* t = gelu_table();
  for (size_t i = 0; i < n; ++i) out[i] = gelu_f16_one(t, gate[i]) * up[i];
}

void softcap(float* x, size_t n, float cap) {
  // Written as !(cap > 0) so that a NaN cap also leaves x unchanged.
  if (!(cap > 0.0f)) return;
  const v4f c = splat(cap), inv = splat(1.0f / cap);
  vec::map4(x, x, n, [&](v4f v) { return c * tanh4(v * inv); });
}

void softmax(float* x, size_t n, float cap) {
  if (n == 0) return;
  softcap(x, n, cap);
  const float m = vec::max(x, n);
  // Keeps exp(x - m) from producing NaN when the maximum is -inf or NaN.
  if (m == -INFINITY || std::isnan(m)) {
    for (size_t i = 0; i < n; ++i) x[i] = 0.0f;
    return;
  }
  if (m == INFINITY) {
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += x[i] == INFINITY;
    // count is at least 1 because the maximum itself is +inf; {inf, 1, inf, 3} gives {0.5, 0, 0.5,
    // 0}.
    const float p = 1.0f / static_cast<float>(count);
    for (size_t i = 0; i < n; ++i) x[i] = x[i] == INFINITY ? p : 0.0f;
    return;
  }
  // With m finite every exponent is at most 0, so nothing overflows; {1000, 999, 998} shifts to 0,
  // -1, -2.
  const double s = vec::exp_shift_sum(x, m, n);
  vec::scale(x, static_cast<float>(1.0 / s), n);
}

void softmax_rows(float* x, size_t rows, size_t n, size_t ld, float cap) {
  // Only the first n values of each row are touched; the rest of each ld stride is left as it is.
  for (size_t r = 0; r < rows; ++r) softmax(x + r * ld, n, cap);
}

}  // namespace quarn::ops
