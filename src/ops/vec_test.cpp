/*
 * Checks the vector kernels in quarn::ops::vec against scalar double-precision loops: exp4 over
 * the finite float range and at special inputs, then dot, sum_squares, sum, max, axpy and
 * exp_shift_sum over lengths 0, just below, at and just above 4 and 16, and a few larger sizes,
 * and finally max on input scattered with NaN. Random inputs come from fixed seeds, so every
 * failure reproduces.
 */
#include "ops/vec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quarn::ops {
namespace {

// A fixed seed gives the same values on every run, so a failing case can be replayed exactly.
std::vector<float> random_vec(size_t n, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(Vec, ExpMatchesLibmAcrossTheRange) {
  double worst = 0;
  // exp(88) is about 1.65e38, below the float maximum of 3.4e38, and exp(-87) is about 1.6e-38,
  // above the smallest normal float of 1.18e-38; the 0.0137 step gives roughly 12,800 samples.
  for (float x = -87.0f; x <= 88.0f; x += 0.0137f) {
    const float got = vec::exp4(vec::splat(x))[0];
    const double want = std::exp(static_cast<double>(x));
    // The error is relative because the results span about 76 orders of magnitude.
    worst = std::max(worst, std::fabs(got - want) / want);
  }
  EXPECT_LT(worst, 3e-7);  // a couple of ulp
}

TEST(Vec, ExpSpecialValues) {
  vec::v4f r = vec::exp4(vec::v4f{-INFINITY, -1000.0f, 0.0f, NAN});
  EXPECT_EQ(r[0], 0.0f);
  EXPECT_EQ(r[1], 0.0f);
  EXPECT_EQ(r[2], 1.0f);
  EXPECT_TRUE(std::isnan(r[3]));
}

TEST(Vec, ReductionsMatchDoubleLoops) {
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 33u, 128u, 1001u}) {
    SCOPED_TRACE(n);
    // Seeds differ per length and between a and b, so the two vectors never share values.
    auto a = random_vec(n, 1 + n), b = random_vec(n, 100 + n);
    double dot = 0, ss = 0, sum = 0;
    float mx = -INFINITY;
    for (size_t i = 0; i < n; ++i) {
      dot += double(a[i]) * b[i];
      ss += double(a[i] * a[i]);  // products in f32, sums in double
      sum += a[i];
      mx = std::max(mx, a[i]);
    }
    // The dot tolerance grows with length: n = 1001 allows about 0.01.
    EXPECT_NEAR(vec::dot(a.data(), b.data(), n), dot, 1e-5 * (1 + n));
    EXPECT_NEAR(vec::sum_squares(a.data(), n), ss, 1e-9 * (1 + ss));
    EXPECT_NEAR(vec::sum(a.data(), n), sum, 1e-9 * (1 + n));
    // Exact equality works because max does not round; for n = 0 the reference stays -INFINITY, so
    // the kernel must return that on empty input.
    EXPECT_EQ(vec::max(a.data(), n), mx);

    std::vector<float> y = b;
    vec::axpy(y.data(), 0.5f, a.data(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(y[i], b[i] + 0.5f * a[i]);

    std::vector<float> e = a;
    // exp_shift_sum overwrites each element with exp(x - shift) and returns their sum; both
    // results are checked below.
    const double s = vec::exp_shift_sum(e.data(), 1.0f, n);
    double want = 0;
    for (size_t i = 0; i < n; ++i) {
      const double ei = std::exp(double(a[i]) - 1.0);
      want += ei;
      EXPECT_NEAR(e[i], ei, 3e-7 * ei);
    }
    EXPECT_NEAR(s, want, 1e-6 * (1 + want));
  }
}

// NaN sits in the middle and at the end, and the result must still be the largest real value, 3.
TEST(Vec, MaxSkipsNaN) {
  std::vector<float> v = {1.0f, NAN, 3.0f, NAN, 2.0f, NAN, -1.0f, 0.5f, NAN};
  EXPECT_EQ(vec::max(v.data(), v.size()), 3.0f);
}

}  // namespace
}  // namespace quarn::ops
