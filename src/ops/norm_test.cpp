/*
 * Checks the norm routines against double-precision reference loops defined here, across several
 * widths, two eps values and null weight or bias pointers. It also pins exact identities with
 * EXPECT_EQ: row-wise in-place output equals out-of-place output, an all-zero row stays zero,
 * Gemma with a zero raw weight equals unweighted RMS, and rms_norm with a stored 1 + raw weight
 * equals gemma_rms_norm with the raw weight.
 */
#include "ops/norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quarn::ops {
namespace {

// A fixed mt19937 seed makes every call reproducible, so a failure at a given index repeats;
// callers add dim to the seed so x, w and b differ.
std::vector<float> random_vec(size_t n, uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// y = x * (w + offset) / sqrt(mean(x^2) + eps), with a null w read as weight 1 and offset 1 giving
// the Gemma form. Example: x = {3, 4}, eps 0, no w: mean square 12.5, r ≈ 0.2828, y ≈ {0.849,
// 1.131}.
std::vector<double> ref_rms(const std::vector<float>& x, const float* w, double eps, double offset) {
  double ss = 0;
  for (float v : x) ss += double(v) * v;
  const double r = 1.0 / std::sqrt(ss / x.size() + eps);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * ((w ? w[i] : 1.0) + offset);
  return y;
}

// Uses the population variance (divide by n), and a null w or b acts as scale 1 or shift 0.
std::vector<double> ref_layer(const std::vector<float>& x, const float* w, const float* b, double eps) {
  double m = 0;
  for (float v : x) m += v;
  m /= x.size();
  double var = 0;
  for (float v : x) var += (v - m) * (v - m);
  var /= x.size();
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    y[i] = (x[i] - m) / std::sqrt(var + eps) * (w ? w[i] : 1.0) + (b ? b[i] : 0.0);
  return y;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  // The bound is relative plus absolute: tol * (1 + |want|), so with tol 2e-6 and want 100 the
  // allowed error is 2.02e-4; streaming i names the failing element.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << i;
}

class NormShapes : public ::testing::TestWithParam<size_t> {};

TEST_P(NormShapes, MatchDoubleReferences) {
  const size_t dim = GetParam();
  auto x = random_vec(dim, 7 + dim), w = random_vec(dim, 11 + dim, 0.5f, 1.5f),
       b = random_vec(dim, 13 + dim);
  std::vector<float> y(dim);
  // The same y buffer is reused by every call, and each call must overwrite all of it before the
  // comparison that follows.
  for (double eps : {1e-5, 1e-6}) {
    rms_norm(x.data(), w.data(), y.data(), dim, eps);
    expect_close(y, ref_rms(x, w.data(), eps, 0.0), 2e-6);
    rms_norm(x.data(), nullptr, y.data(), dim, eps);
    expect_close(y, ref_rms(x, nullptr, eps, 0.0), 2e-6);
    gemma_rms_norm(x.data(), w.data(), y.data(), dim, eps);
    expect_close(y, ref_rms(x, w.data(), eps, 1.0), 2e-6);
    layer_norm(x.data(), w.data(), b.data(), y.data(), dim, eps);
    // Layer norm gets a looser bound (5e-6) than the RMS variants (2e-6).
    expect_close(y, ref_layer(x, w.data(), b.data(), eps), 5e-6);
    layer_norm(x.data(), nullptr, nullptr, y.data(), dim, eps);
    expect_close(y, ref_layer(x, nullptr, nullptr, eps), 5e-6);
  }
}

// Widths mix odd sizes (1, 3, 7, 257) with multiples of 4. With dim 1, layer norm sees x - mean =
// 0, so its output is exactly b.
INSTANTIATE_TEST_SUITE_P(Dims, NormShapes, ::testing::Values(1, 3, 4, 7, 64, 257, 4096));

TEST(Norm, RowsAndInPlace) {
  const size_t rows = 3, dim = 10;
  auto x = random_vec(rows * dim, 3), w = random_vec(dim, 4);
  std::vector<float> y(rows * dim), z = x;
  rms_norm_rows(x.data(), w.data(), y.data(), rows, dim, 1e-5);
  // z is both input and output, so this is the in-place path; EXPECT_EQ below demands bitwise
  // equality with the separate-output run.
  rms_norm_rows(z.data(), w.data(), z.data(), rows, dim, 1e-5);
  EXPECT_EQ(y, z);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<float> row(x.begin() + r * dim, x.begin() + (r + 1) * dim);
    expect_close(std::vector<float>(y.begin() + r * dim, y.begin() + (r + 1) * dim),
                 ref_rms(row, w.data(), 1e-5, 0.0), 2e-6);
  }
  // Null bias here; only row 1 is compared, which lies inside the buffer rather than at either
  // end.
  layer_norm_rows(x.data(), w.data(), nullptr, y.data(), rows, dim, 1e-5);
  std::vector<float> row1(x.begin() + dim, x.begin() + 2 * dim);
  expect_close(std::vector<float>(y.begin() + dim, y.begin() + 2 * dim),
               ref_layer(row1, w.data(), nullptr, 1e-5), 5e-6);
}

TEST(Norm, ZeroRowStaysZero) {
  // y starts at 1, so a routine that skipped writing its output would fail. With x all zero, RMS
  // gives 0 * (1 / sqrt(eps)) = 0, and layer norm gives mean 0 and variance 0, so (0 - 0) /
  // sqrt(eps) = 0.
  std::vector<float> x(16, 0.0f), w(16, 2.0f), y(16, 1.0f);
  rms_norm(x.data(), w.data(), y.data(), 16, 1e-5);
  for (float v : y) EXPECT_EQ(v, 0.0f);
  layer_norm(x.data(), w.data(), nullptr, y.data(), 16, 1e-5);
  for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(Norm, GemmaZeroRawWeightIsUnitScale) {
  auto x = random_vec(32, 5);
  std::vector<float> zero(32, 0.0f), a(32), b(32);
  // A zero raw weight becomes 0 + 1 = 1 exactly, so the product matches the unweighted path bit
  // for bit.
  gemma_rms_norm(x.data(), zero.data(), a.data(), 32, 1e-6);
  rms_norm(x.data(), nullptr, b.data(), 32, 1e-6);
  EXPECT_EQ(a, b);
}

// GGUF Gemma weights already hold 1 + w: rms_norm with the stored weight is the
// Gemma norm of the original checkpoint.
TEST(Norm, StoredGemmaWeightEqualsOffsetForm) {
  auto x = random_vec(24, 8), raw = random_vec(24, 9, -0.5f, 0.5f);
  std::vector<float> stored(24), a(24), b(24);
  // raw lies in [-0.5, 0.5], so stored lies in [0.5, 1.5]; exact equality requires
  // gemma_rms_norm's own 1 + raw to round the same way as this float addition.
  for (size_t i = 0; i < 24; ++i) stored[i] = 1.0f + raw[i];
  rms_norm(x.data(), stored.data(), a.data(), 24, 1e-6);
  gemma_rms_norm(x.data(), raw.data(), b.data(), 24, 1e-6);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace quarn::ops
