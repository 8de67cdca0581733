// Small f32 vector helpers for the hot loops of the numeric operations.
//
// They are written with GCC/Clang vector extensions, which compile to NEON on
// aarch64 and SSE/AVX on x86 (and to scalar code anywhere else), and use
// several independent accumulators so that reductions run lane-parallel
// without -ffast-math. vec_test.cpp checks each against a plain
// double-precision loop.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn::ops::vec {

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef double v2d __attribute__((vector_size(16)));
typedef float v2f __attribute__((vector_size(8)));

inline v4f load(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }
inline v4f splat(float x) { return v4f{x, x, x, x}; }
inline float hsum(v4f v) { return (v[0] + v[1]) + (v[2] + v[3]); }
inline float hmax(v4f v) {
  float a = v[0] > v[1] ? v[0] : v[1];
  float b = v[2] > v[3] ? v[2] : v[3];
  return a > b ? a : b;
}
// mask ? a : b, lane-wise (mask lanes are all ones or all zeros).
inline v4f select(v4i mask, v4f a, v4f b) { return (v4f)((mask & (v4i)a) | (~mask & (v4i)b)); }
// Lane-wise max/min that keep `a` when `b` is NaN.
inline v4f vmax(v4f a, v4f b) { return select(b > a, b, a); }
inline v4f vmin(v4f a, v4f b) { return select(b < a, b, a); }

// e^x for four lanes, within about 2 ulp of expf on [-87.3, 88]. Below -87.3
// the result is 0 (also for -inf), above 88 it saturates at e^88; NaN stays
// NaN. Callers use it for softmax (arguments <= 0) and sigmoids, where the
// saturation does not show.
inline v4f exp4(v4f x) {
  const v4f lo = splat(-87.3f), hi = splat(88.0f);
  v4f xc = vmin(vmax(x, lo), hi);
  // n = round(x / ln 2) via the 1.5 * 2^23 shifter; r = x - n ln 2 in two parts.
  const v4f shifter = splat(12582912.0f);
  v4f t = xc * splat(1.44269504088896341f) + shifter;
  v4i n = (v4i)t - (v4i)shifter;
  v4f nf = t - shifter;
  v4f r = xc - nf * splat(0.693359375f);
  r = r - nf * splat(-2.12194440e-4f);
  v4f p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * (r * r) + r + splat(1.0f);
  v4i bits = (n + 127) << 23;
  v4f y = p * (v4f)bits;
  y = select(x < lo, splat(0.0f), y);
  return select(x != x, x, y);  // NaN in, NaN out
}

// 1 / (1 + e^-x)
inline v4f sigmoid4(v4f x) { return splat(1.0f) / (splat(1.0f) + exp4(-x)); }

// Sum of a[i] * b[i].
inline float dot(const float* a, const float* b, size_t n) {
  v4f s0 = splat(0), s1 = splat(0), s2 = splat(0), s3 = splat(0);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + 4) * load(b + i + 4);
    s2 += load(a + i + 8) * load(b + i + 8);
    s3 += load(a + i + 12) * load(b + i + 12);
  }
  for (; i + 4 <= n; i += 4) s0 += load(a + i) * load(b + i);
  float s = hsum((s0 + s1) + (s2 + s3));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// y[i] += a * x[i]
inline void axpy(float* y, float a, const float* x, size_t n) {
  const v4f va = splat(a);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    store(y + i, load(y + i) + va * load(x + i));
    store(y + i + 4, load(y + i + 4) + va * load(x + i + 4));
  }
  for (; i + 4 <= n; i += 4) store(y + i, load(y + i) + va * load(x + i));
  for (; i < n; ++i) y[i] += a * x[i];
}

// y[i] *= a
inline void scale(float* y, float a, size_t n) {
  const v4f va = splat(a);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) store(y + i, load(y + i) * va);
  for (; i < n; ++i) y[i] *= a;
}

// Largest value (NaN lanes are skipped by the comparisons); -inf when n is 0.
inline float max(const float* x, size_t n) {
  v4f m0 = splat(-INFINITY), m1 = m0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    m0 = vmax(m0, load(x + i));
    m1 = vmax(m1, load(x + i + 4));
  }
  for (; i + 4 <= n; i += 4) m0 = vmax(m0, load(x + i));
  float m = hmax(vmax(m0, m1));
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// Sum of x[i]^2 accumulated in double.
inline double sum_squares(const float* x, size_t n) {
  v2d s0 = {0, 0}, s1 = {0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4f v = load(x + i);
    v4f sq = v * v;
    v2f lo = {sq[0], sq[1]}, hi = {sq[2], sq[3]};
    s0 += __builtin_convertvector(lo, v2d);
    s1 += __builtin_convertvector(hi, v2d);
  }
  v2d s = s0 + s1;
  double r = s[0] + s[1];
  for (; i < n; ++i) r += static_cast<double>(x[i] * x[i]);
  return r;
}

// Sum of x[i] accumulated in double.
inline double sum(const float* x, size_t n) {
  v2d s0 = {0, 0}, s1 = {0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4f v = load(x + i);
    v2f lo = {v[0], v[1]}, hi = {v[2], v[3]};
    s0 += __builtin_convertvector(lo, v2d);
    s1 += __builtin_convertvector(hi, v2d);
  }
  v2d s = s0 + s1;
  double r = s[0] + s[1];
  for (; i < n; ++i) r += x[i];
  return r;
}

// x[i] = e^(x[i] - shift); returns the sum of the new values (in double).
inline double exp_shift_sum(float* x, float shift, size_t n) {
  const v4f vs = splat(shift);
  v2d s0 = {0, 0}, s1 = {0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    v4f e = exp4(load(x + i) - vs);
    store(x + i, e);
    v2f lo = {e[0], e[1]}, hi = {e[2], e[3]};
    s0 += __builtin_convertvector(lo, v2d);
    s1 += __builtin_convertvector(hi, v2d);
  }
  v2d s = s0 + s1;
  double r = s[0] + s[1];
  if (i < n) {
    float tmp[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    for (size_t j = i; j < n; ++j) tmp[j - i] = x[j] - shift;
    v4f e = exp4(load(tmp));
    for (size_t j = i; j < n; ++j) {
      x[j] = e[j - i];
      r += e[j - i];
    }
  }
  return r;
}

// Applies f (a v4f -> v4f function) to n values, x -> y (may alias).
template <class F>
inline void map4(const float* x, float* y, size_t n, F f) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) store(y + i, f(load(x + i)));
  if (i < n) {
    float tmp[4] = {0, 0, 0, 0};
    for (size_t j = i; j < n; ++j) tmp[j - i] = x[j];
    v4f r = f(load(tmp));
    for (size_t j = i; j < n; ++j) y[j] = r[j - i];
  }
}

// Same with two inputs: y = f(a, b).
template <class F>
inline void map4(const float* a, const float* b, float* y, size_t n, F f) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) store(y + i, f(load(a + i), load(b + i)));
  if (i < n) {
    float ta[4] = {0, 0, 0, 0}, tb[4] = {0, 0, 0, 0};
    for (size_t j = i; j < n; ++j) {
      ta[j - i] = a[j];
      tb[j - i] = b[j];
    }
    v4f r = f(load(ta), load(tb));
    for (size_t j = i; j < n; ++j) y[j] = r[j - i];
  }
}

}  // namespace quarn::ops::vec
