/*
 * Tests rotary embedding against hand-worked numbers, a double-precision reference that computes
 * each angle directly with pow, and direct rope_angles output. The tests cover both pairings,
 * partial rotary widths, table pages and the out-of-reach path, concurrent cache use, frequency
 * factors, YaRN, and DualRopeCache selection. Cached and uncached apply_rope are required to match
 * exactly; comparisons against the references use tolerances.
 */
#include "ops/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace quarn::ops {
namespace {

// Sets only n_rot and base; the other fields keep their defaults (freq_scale 1, attn_factor 1,
// YaRN off, no factors).
RopeParams params(uint32_t n_rot, double base = 10000.0) {
  RopeParams p;
  p.n_rot = n_rot;
  p.base = base;
  return p;
}

// Hand-computed: head_dim 4, base 10000, position 1. The two pairs turn by
// 1 rad and 10000^(-1/2) = 0.01 rad.
TEST(Rope, TinyCaseBothPairings) {
  // With n_rot 4, theta_scale is 10000^(-1/2) = 0.01, so at position 1 pair 0 turns 1 rad and pair
  // 1 turns 0.01 rad.
  const double c1 = std::cos(1.0), s1 = std::sin(1.0), c2 = std::cos(0.01), s2 = std::sin(0.01);
  struct Case {
    RopePairing pairing;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      // pairs (0,1) and (2,3)
      {RopePairing::Adjacent, {1 * c1 - 2 * s1, 1 * s1 + 2 * c1, 3 * c2 - 4 * s2, 3 * s2 + 4 * c2}},
      // pairs (0,2) and (1,3)
      {RopePairing::SplitHalf, {1 * c1 - 3 * s1, 2 * c2 - 4 * s2, 1 * s1 + 3 * c1, 2 * s2 + 4 * c2}},
  };
  for (const auto& c : cases) {
    std::vector<float> x = {1, 2, 3, 4};
    apply_rope(HeadsView::packed(x.data(), 1, 1, 4), 1, c.pairing, params(4));
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(x[i], c.want[i], 1e-6) << i;
  }
}

TEST(Rope, PartialRotaryLeavesTheTailAlone) {
  // head_dim 6, n_rot 4: split halves are taken inside the first 4 dims.
  std::vector<float> x = {1, 2, 3, 4, 5, 6};
  // half is 2, so the pairs are (0, 2) and (1, 3); x[4] and x[5] lie past n_rot.
  apply_rope(HeadsView::packed(x.data(), 1, 1, 6), 1, RopePairing::SplitHalf, params(4));
  EXPECT_NEAR(x[0], std::cos(1.0) - 3 * std::sin(1.0), 1e-6);
  EXPECT_NEAR(x[2], std::sin(1.0) + 3 * std::cos(1.0), 1e-6);
  EXPECT_EQ(x[4], 5.0f);
  EXPECT_EQ(x[5], 6.0f);
}

TEST(Rope, PositionZeroIsIdentity) {
  std::vector<float> x = {1, -2, 3, 0.5f, 7, 8};
  const auto before = x;
  RopeFreqCache cache;
  apply_rope(HeadsView::packed(x.data(), 1, 1, 6), 0, RopePairing::Adjacent, cache.table(params(6)));
  // At position 0 every angle is 0, so cos is 1 and sin is 0, and a * 1 - b * 0 reproduces each
  // value exactly.
  EXPECT_EQ(x, before);
}

TEST(Rope, InverseFrequencies) {
  const auto f = rope_inv_freq(params(64));
  ASSERT_EQ(f.size(), 32u);
  EXPECT_EQ(f[0], 1.0f);
  // f[31] is 10000^(-62/64); the tolerance is relative to its size.
  EXPECT_NEAR(f[31], 1.0 / std::pow(10000.0, 62.0 / 64.0), 1e-6 * f[31]);
}

TEST(Rope, PartialRotaryDims) {
  EXPECT_EQ(partial_rotary_dims(0.5, 96), 48u);
  // 0.01 * 64 = 0.64 floors to 0 and is raised to the minimum of 2.
  EXPECT_EQ(partial_rotary_dims(0.01, 64), 2u);
  EXPECT_EQ(partial_rotary_dims(1.0, 64), 64u);
  EXPECT_EQ(partial_rotary_dims(0.3, 10), 2u);   // floor 3, rounded down to even
  EXPECT_EQ(partial_rotary_dims(0.25, 80), 20u);
}

// Reference: double-precision angles p * base^(-2i/n_rot) / ff * scale.
void ref_rope(std::vector<double>& x, size_t n_tokens, size_t n_heads, size_t hd, const RopeParams& p,
              RopePairing pairing, size_t pos0) {
  const size_t half = p.n_rot / 2;
  for (size_t t = 0; t < n_tokens; ++t)
    for (size_t h = 0; h < n_heads; ++h) {
      double* v = x.data() + (t * n_heads + h) * hd;
      for (size_t i = 0; i < half; ++i) {
        const double ff = p.freq_factors.empty() ? 1.0 : p.freq_factors[i];
        // Each angle is computed directly with pow in double, not by repeated multiplication, so
        // it shows the drift of the f32 path. attn_factor scales the rotated values, and YaRN is
        // not modelled.
        const double a = p.freq_scale * double(pos0 + t) * std::pow(p.base, -2.0 * i / p.n_rot) / ff;
        // Adjacent uses (2i, 2i + 1); SplitHalf uses (i, i + half).
        const size_t i0 = pairing == RopePairing::Adjacent ? 2 * i : i;
        const size_t i1 = pairing == RopePairing::Adjacent ? 2 * i + 1 : i + half;
        const double x0 = v[i0], x1 = v[i1];
        v[i0] = (x0 * std::cos(a) - x1 * std::sin(a)) * p.attn_factor;
        v[i1] = (x0 * std::sin(a) + x1 * std::cos(a)) * p.attn_factor;
      }
    }
}

struct RopeCase {
  size_t n_tokens, n_heads, head_dim, n_rot, pos0;
  RopePairing pairing;
  double base;
};

class RopeShapes : public ::testing::TestWithParam<RopeCase> {};

TEST_P(RopeShapes, CachedAndUncachedMatchDoubleReference) {
  const auto c = GetParam();
  RopeParams p = params(c.n_rot, c.base);
  std::mt19937 rng(c.head_dim * 31 + c.n_rot);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(c.n_tokens * c.n_heads * c.head_dim);
  for (auto& v : x) v = d(rng);
  std::vector<double> want(x.begin(), x.end());
  ref_rope(want, c.n_tokens, c.n_heads, c.head_dim, p, c.pairing, c.pos0);
  std::vector<float> a = x, b = x;
  RopeFreqCache cache;
  apply_rope(HeadsView::packed(a.data(), c.n_tokens, c.n_heads, c.head_dim), c.pos0, c.pairing, cache.table(p));
  apply_rope(HeadsView::packed(b.data(), c.n_tokens, c.n_heads, c.head_dim), c.pos0, c.pairing, p);
  // Exact equality holds because both paths take their values from rope_angles.
  EXPECT_EQ(a, b);
  // f32 angles drift by a few ulp of the angle: allow for the position.
  const double tol = 2e-6 + 2e-7 * (c.pos0 + c.n_tokens);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], want[i], tol) << i;
}

// pos0 254 with 4 tokens covers positions 254 to 257 and crosses from page 0 to page 1; head_dim 7
// with n_rot 2 leaves five dimensions unrotated.
INSTANTIATE_TEST_SUITE_P(
    Table, RopeShapes,
    ::testing::Values(RopeCase{3, 2, 64, 64, 0, RopePairing::Adjacent, 10000.0},
                      RopeCase{3, 2, 64, 64, 5, RopePairing::SplitHalf, 10000.0},
                      RopeCase{5, 3, 96, 48, 17, RopePairing::SplitHalf, 10000.0},   // partial 0.5
                      RopeCase{2, 4, 80, 32, 250, RopePairing::SplitHalf, 10000.0},  // phi-2 style
                      RopeCase{4, 1, 128, 128, 254, RopePairing::Adjacent, 500000.0},  // crosses a page
                      RopeCase{2, 2, 10, 6, 1000, RopePairing::Adjacent, 1e6},
                      RopeCase{1, 5, 7, 2, 3, RopePairing::SplitHalf, 10000.0}));  // odd head dim

TEST(Rope, FrequencyFactorsScaleAndAttnFactor) {
  RopeParams p = params(8);
  // Four factors equal n_rot/2, so they are used. 1e30 shrinks the last pair's angle to about 0,
  // so that pair only scales by attn_factor 1.25.
  p.freq_factors = {1.0f, 2.0f, 8.0f, 1e30f};
  p.freq_scale = 0.5f;
  p.attn_factor = 1.25f;
  std::vector<float> x(2 * 8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * i - 0.7f;
  std::vector<double> want(x.begin(), x.end());
  ref_rope(want, 2, 1, 8, p, RopePairing::SplitHalf, 40);
  RopeFreqCache cache;
  apply_rope(HeadsView::packed(x.data(), 2, 1, 8), 40, RopePairing::SplitHalf, cache.table(p));
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], want[i], 1e-5) << i;
}

// Rebuilds the YaRN angle in double. With these settings low is 10 and high is 23, and mscale is 1
// + 0.1 * ln 4 because freq_scale is 0.25.
TEST(Rope, YarnBlendsExtrapolationAndInterpolation) {
  RopeParams p = params(64, 10000.0);
  p.freq_scale = 0.25f;
  p.ext_factor = 1.0f;
  p.n_ctx_orig = 4096;
  const size_t pos = 100;
  std::vector<float> c(32), s(32);
  rope_angles(p, pos, c.data(), s.data());
  // the documented formula, in double
  auto corr = [&](double beta) { return 64 * std::log(4096 / (beta * 2 * std::numbers::pi)) / (2 * std::log(10000.0)); };
  const double low = std::max(0.0, std::floor(corr(32))), high = std::min(63.0, std::ceil(corr(1)));
  const double mscale = 1.0 + 0.1 * std::log(4.0);
  for (size_t i = 0; i < 32; ++i) {
    const double extrap = pos * std::pow(10000.0, -2.0 * i / 64);
    const double y = (i - low) / std::max(0.001, high - low);
    // ext_factor is 1 here, so mix needs no extra factor.
    const double mix = 1.0 - std::min(1.0, std::max(0.0, y));
    const double a = 0.25 * extrap * (1 - mix) + extrap * mix;
    EXPECT_NEAR(c[i], std::cos(a) * mscale, 5e-5) << i;
    EXPECT_NEAR(s[i], std::sin(a) * mscale, 5e-5) << i;
  }
}

TEST(Rope, StridedViewTouchesOnlyItsHeads) {
  // [q_h | gate_h] interleaved per head: rotate the q halves only.
  const size_t hd = 4, heads = 2;
  // For each head, buf holds hd q values followed by hd gate values; the view steps 2 * hd between
  // heads, so only the q values should change.
  std::vector<float> buf(heads * 2 * hd);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = float(i + 1);
  const auto before = buf;
  HeadsView q{buf.data(), 1, heads, hd, heads * 2 * hd, 2 * hd};
  apply_rope(q, 3, RopePairing::SplitHalf, params(4));
  for (size_t h = 0; h < heads; ++h)
    for (size_t i = 0; i < hd; ++i) {
      EXPECT_EQ(buf[h * 2 * hd + hd + i], before[h * 2 * hd + hd + i]);  // gate untouched
      // At position 3 the pair angles are 3 and 0.03 rad, enough to change every q value.
      EXPECT_NE(buf[h * 2 * hd + i], before[h * 2 * hd + i]);
    }
}

TEST(Rope, TableRowsMatchDirectAnglesEverywhere) {
  RopeParams p = params(16, 1e6);
  RopeTable t(p);
  std::vector<float> scratch(16), c(8), s(8);
  // Positions cover the first row, the last row of page 0, the first row of page 1, a deep page,
  // and a position past kPageRows * kMaxPages that goes through scratch.
  for (size_t pos : {size_t{0}, size_t{255}, size_t{256}, size_t{70000},
                     RopeTable::kPageRows * RopeTable::kMaxPages + 3}) {
    const float* row = t.row(pos, scratch.data());
    rope_angles(p, pos, c.data(), s.data());
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(row[i], c[i]) << pos;
      EXPECT_EQ(row[8 + i], s[i]) << pos;
    }
  }
}

// Four threads ask for the same parameters while reading positions 0 to 1995, which fills pages 0
// to 7 concurrently; all four must get the same table and the cache must hold a single entry.
TEST(RopeFreqCache, OneTablePerParameterSetAcrossThreads) {
  RopeFreqCache cache;
  RopeTable* seen[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      RopeTable& t = cache.table(params(32, 10000.0));
      std::vector<float> scratch(32);
      for (size_t pos = 0; pos < 2000; pos += 7) t.row(pos, scratch.data());
      seen[i] = &t;
    });
  for (auto& th : threads) th.join();
  for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i], seen[0]);
  EXPECT_EQ(cache.size(), 1u);
  RopeParams other = params(32, 10000.0);
  // same_as compares bits, so a base that differs by about one ulp is a new table.
  other.base = 10000.000000001;  // a different bit pattern is another table
  EXPECT_NE(&cache.table(other), seen[0]);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(DualRopeCache, PicksTheTableByLayerKind) {
  // Local gets n_rot 8 and global gets n_rot 16, so n_rot shows which table was returned.
  DualRopeCache both(params(8, 10000.0), params(16, 1e6));
  auto local = both.table(true);
  auto global = both.table(false);
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(global.ok());
  EXPECT_EQ((*local)->n_rot(), 8u);
  EXPECT_EQ((*global)->n_rot(), 16u);

  DualRopeCache only_local(params(8), std::nullopt);
  // Asking for the global table when only a local one was given returns the error rather than a
  // null pointer.
  auto missing = only_local.table(false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "RoPE table not initialized");
}

}  // namespace
}  // namespace quarn::ops
