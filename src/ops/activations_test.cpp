/*
 * Tests the activations against double-precision references computed inline. Evenly spaced grids
 * feed the element-wise, gated and soft-capped functions, while fixed and seeded random rows feed
 * softmax. Degenerate rows check the all-masked and infinite-maximum rules. Tolerances mostly
 * scale with |x| or with the expected value, and the f16 path is compared bit for bit after
 * rounding.
 */
#include "ops/activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tensor/half.h"

namespace quarn::ops {
namespace {

double ref_silu(double x) { return x / (1.0 + std::exp(-x)); }
double ref_gelu(double x) {
  return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

std::vector<float> grid(float lo, float hi, size_t n) {
  std::vector<float> v(n);
  // Spans lo to hi with both ends included; callers pass n of at least 2.
  for (size_t i = 0; i < n; ++i) v[i] = lo + (hi - lo) * static_cast<float>(i) / (n - 1);
  return v;
}

TEST(Activations, SiluAndGeluMatchDoubleReference) {
  auto x = grid(-30.0f, 30.0f, 2003);  // odd length: exercises the tail
  std::vector<float> y(x.size());
  silu(x.data(), y.data(), x.size());
  // The bound grows with |x|: at x = 30 it is 1e-6 * 31 = 3.1e-5.
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], ref_silu(x[i]), 1e-6 * (1 + std::fabs(x[i]))) << x[i];
  gelu_tanh(x.data(), y.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], ref_gelu(x[i]), 1e-6 * (1 + std::fabs(x[i]))) << x[i];
}

TEST(Activations, SigmoidAndSigmoidGate) {
  auto x = grid(-40.0f, 40.0f, 161), g = grid(3.0f, -3.0f, 161);
  std::vector<float> y(x.size());
  sigmoid(x.data(), y.data(), x.size());
  // An absolute 1e-7 suffices here because sigmoid outputs lie in [0, 1].
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], 1.0 / (1.0 + std::exp(-double(x[i]))), 1e-7) << x[i];
  sigmoid_mul(g.data(), x.data(), y.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(y[i], x[i] / (1.0 + std::exp(-double(g[i]))), 1e-6 * (1 + std::fabs(x[i])));
}

TEST(Activations, GeluF16TableFollowsTheReferenceEngineRules) {
  std::vector<float> x = {-12.0f, -10.0f, -9.99f, -1.3f, 0.0f, 0.1234f, 2.5f, 9.99f, 10.0f, 55.5f};
  std::vector<float> y(x.size());
  gelu_tanh_f16(x.data(), y.data(), x.size());
  // -12 and -10 take the x <= -10 rule and give exactly 0; 10 and 55.5 take the x >= 10 rule and
  // come back unchanged.
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[8], 10.0f);
  EXPECT_EQ(y[9], 55.5f);
  // The rest, including -9.99 and 9.99 just inside the cutoffs, must equal the twice-rounded
  // reference exactly.
  for (size_t i : {2, 3, 4, 5, 6, 7}) {
    // the input is rounded to f16 and so is the result
    const double xr = f16_to_f32(f32_to_f16(x[i]));
    EXPECT_EQ(y[i], f16_to_f32(f32_to_f16(static_cast<float>(ref_gelu(xr))))) << x[i];
  }
}

TEST(Activations, GatedCombinations) {
  auto g = grid(-6.0f, 6.0f, 37), u = grid(2.0f, -1.0f, 37);
  std::vector<float> out(37), out16(37);
  swiglu(g.data(), u.data(), out.data(), 37);
  for (size_t i = 0; i < 37; ++i) EXPECT_NEAR(out[i], ref_silu(g[i]) * u[i], 1e-5);
  geglu(g.data(), u.data(), out.data(), 37);
  geglu_f16(g.data(), u.data(), out16.data(), 37);
  for (size_t i = 0; i < 37; ++i) {
    EXPECT_NEAR(out[i], ref_gelu(g[i]) * u[i], 1e-5);
    // The f16 path rounds both input and result to half precision, hence 1e-2 here against 1e-5
    // for geglu.
    EXPECT_NEAR(out16[i], ref_gelu(g[i]) * u[i], 1e-2);
  }
  // in place on the gate buffer
  std::vector<float> gg = g;
  // Writing over the gate buffer must give the same bits as writing to a separate output.
  swiglu(gg.data(), u.data(), gg.data(), 37);
  swiglu(g.data(), u.data(), out.data(), 37);
  EXPECT_EQ(gg, out);
}

TEST(Activations, TanhIsAccurateForTinyAndLargeArguments) {
  // The values straddle the 0.625 switch between polynomial and exponential forms (-0.6249 against
  // 0.625) and reach arguments where tanh saturates.
  for (float x : {0.0f, 1e-30f, -1e-8f, 1e-4f, 0.3f, -0.6249f, 0.625f, 1.0f, -3.0f, 9.0f, 50.0f, -100.0f}) {
    const double want = std::tanh(static_cast<double>(x));
    // The bound is relative; the 1e-45 term keeps it above zero when want is exactly 0.
    EXPECT_NEAR(tanh_approx(x), want, 2.5e-7 * std::fabs(want) + 1e-45) << x;
  }
}

TEST(Activations, SoftcapMatchesDefinition) {
  auto x = grid(-200.0f, 200.0f, 101);
  std::vector<float> y = x;
  softcap(y.data(), y.size(), 30.0f);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], 30.0 * std::tanh(x[i] / 30.0), 1e-5);
  std::vector<float> z = x;
  softcap(z.data(), z.size(), 0.0f);  // off
  EXPECT_EQ(z, x);
}

std::vector<double> ref_softmax(const std::vector<float>& x) {
  // The reference also shifts by the maximum, in double; masked entries contribute exp(-inf) = 0.
  double m = -INFINITY;
  for (float v : x) m = std::max(m, double(v));
  std::vector<double> e(x.size());
  double s = 0;
  for (size_t i = 0; i < x.size(); ++i) s += e[i] = std::exp(x[i] - m);
  for (auto& v : e) v /= s;
  return e;
}

TEST(Activations, SoftmaxCases) {
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 4.0f);
  std::vector<float> big(1001);
  // The fixed seed keeps this 1001-value row the same on every run; a standard deviation of 4
  // spreads the exponents widely.
  for (auto& v : big) v = nd(rng);
  const std::vector<Case> cases = {
      {"single", {5.0f}},
      {"large values stay finite", {1000.0f, 999.0f, 998.0f}},
      {"masked entries", {1.0f, -INFINITY, 2.0f, -INFINITY, 0.5f}},
      {"random", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> y = c.x;
    softmax(y.data(), y.size());
    const auto want = ref_softmax(c.x);
    double sum = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      // Combined absolute and relative bound, so masked entries must come out within 1e-6 of zero.
      EXPECT_NEAR(y[i], want[i], 1e-6 + 1e-6 * want[i]);
      sum += y[i];
    }
    // The float outputs are summed in double and must total one within 1e-5.
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
}

TEST(Activations, SoftmaxDegenerateRows) {
  std::vector<float> all_masked = {-INFINITY, -INFINITY, -INFINITY};
  softmax(all_masked.data(), 3);
  EXPECT_EQ(all_masked, std::vector<float>({0.0f, 0.0f, 0.0f}));
  std::vector<float> infinite = {INFINITY, 1.0f, INFINITY, 3.0f};
  softmax(infinite.data(), 4);
  // The two +inf entries split the mass into halves, which are exact in float, so exact equality
  // holds.
  EXPECT_EQ(infinite, std::vector<float>({0.5f, 0.0f, 0.5f, 0.0f}));
}

TEST(Activations, SoftmaxWithSoftcapAndRows) {
  std::vector<float> x = {100.0f, 0.0f, -100.0f, 7.0f, 8.0f, 9.0f};
  std::vector<float> y = x;
  // Two rows of three with ld equal to n; cap 50 turns 100 into 50 * tanh(2), about 48.2.
  softmax_rows(y.data(), 2, 3, 3, 50.0f);
  for (size_t r = 0; r < 2; ++r) {
    std::vector<float> capped(3);
    // The cap is applied in double and rounded to float, then fed to the same reference softmax.
    for (size_t i = 0; i < 3; ++i) capped[i] = static_cast<float>(50.0 * std::tanh(x[r * 3 + i] / 50.0));
    const auto want = ref_softmax(capped);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(y[r * 3 + i], want[i], 1e-6);
  }
}

}  // namespace
}  // namespace quarn::ops
