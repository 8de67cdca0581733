/*
 * Checks both attention entry points against a double-precision reference that applies the
 * visibility rule to each (query, key) pair on its own. A table of shapes (decode steps, prefill
 * chunks, grouped heads, windows, soft-capping, head-major stores) runs each case once without and
 * once with a thread pool, first checking that the two runs agree and then that they match the
 * reference. A second table writes random keys and values into the compact cache types, reads back
 * the rounded numbers and gives those to the same reference, so only the attention arithmetic is
 * compared. Smaller tests use one-hot values to expose the weights, and check the head grouping,
 * the two masks, visible_keys and attention_scale.
 */
#include "ops/attention.h"

#include "kernels/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quarn::ops {
namespace {

// n_q query tokens follow n_past cached ones, so kv_len = n_past + n_q; n_h query heads share n_kv
// key/value heads; window 0 means full causal attention and softcap 0 turns capping off.
struct AttnCase {
  const char* name;
  size_t n_q, n_past, n_h, n_kv, dk, dv;
  size_t window;
  float softcap;
  bool head_major;  // KV store laid out [head][pos][dim] instead of [pos][head][dim]
};

// Double-precision attention with an explicit visibility test per (query, key).
std::vector<double> ref_attention(const AttnCase& c, const std::vector<float>& q, const std::vector<float>& k,
                                  const std::vector<float>& v, float scale) {
  // g is the group size: with n_h = 8 and n_kv = 2, g = 4, so query head 5 reads kv head 1.
  const size_t kv_len = c.n_past + c.n_q, g = c.n_h / c.n_kv;
  auto K = [&](size_t j, size_t h) {
    // These offsets must match the views the test builds: head-major is (h * kv_len + j) * dk,
    // position-major is (j * n_kv + h) * dk.
    return c.head_major ? &k[(h * kv_len + j) * c.dk] : &k[(j * c.n_kv + h) * c.dk];
  };
  auto V = [&](size_t j, size_t h) {
    return c.head_major ? &v[(h * kv_len + j) * c.dv] : &v[(j * c.n_kv + h) * c.dv];
  };
  std::vector<double> out(c.n_q * c.n_h * c.dv, 0.0);
  for (size_t t = 0; t < c.n_q; ++t) {
    // Query t sits at n_past + t, which agrees with the q_pos0 = n_past the test passes to
    // attention.
    const size_t p = c.n_past + t;
    for (size_t h = 0; h < c.n_h; ++h) {
      // Hidden keys keep -inf, so exp(-inf - m) below gives them a weight of exactly 0.
      std::vector<double> s(kv_len, -INFINITY);
      double m = -INFINITY;
      for (size_t j = 0; j < kv_len; ++j) {
        // The short-circuit evaluates p - j only when j <= p, so the unsigned subtraction never
        // wraps; with p = 9 and window 4 this leaves keys 6..9.
        const bool visible = j <= p && (c.window == 0 || p - j < c.window);
        if (!visible) continue;
        double d = 0;
        for (size_t i = 0; i < c.dk; ++i) d += double(q[(t * c.n_h + h) * c.dk + i]) * K(j, h / g)[i];
        d *= scale;
        if (c.softcap > 0) d = c.softcap * std::tanh(d / c.softcap);
        s[j] = d;
        // Each query sees at least its own key (j = p), so m ends finite; subtracting it before
        // exp keeps exp from overflowing.
        m = std::max(m, d);
      }
      double z = 0;
      // Overwrites each score with its unnormalised weight while z sums them.
      for (auto& x : s) z += x = std::exp(x - m);
      for (size_t j = 0; j < kv_len; ++j)
        for (size_t i = 0; i < c.dv; ++i) out[(t * c.n_h + h) * c.dv + i] += s[j] / z * V(j, h / g)[i];
    }
  }
  return out;
}

class AttentionShapes : public ::testing::TestWithParam<AttnCase> {};

TEST_P(AttentionShapes, MatchesDoubleReference) {
  const AttnCase c = GetParam();
  const size_t kv_len = c.n_past + c.n_q;
  // The seed depends on the shape, so each case gets different but repeatable data.
  std::mt19937 rng(static_cast<uint32_t>(c.n_h * 131 + c.dk * 7 + kv_len));
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> q(c.n_q * c.n_h * c.dk), k(kv_len * c.n_kv * c.dk), v(kv_len * c.n_kv * c.dv);
  for (auto* buf : {&q, &k, &v})
    for (auto& x : *buf) x = nd(rng);
  const float scale = attention_scale(c.dk);

  ConstHeadsView qv = ConstHeadsView::packed(q.data(), c.n_q, c.n_h, c.dk);
  ConstHeadsView kv, vv;
  if (c.head_major) {
    // Head-major: the next position is dk floats on and the next head kv_len * dk on, the same as
    // the reference's K and V lambdas.
    kv = ConstHeadsView(k.data(), kv_len, c.n_kv, c.dk, c.dk, kv_len * c.dk);
    vv = ConstHeadsView(v.data(), kv_len, c.n_kv, c.dv, c.dv, kv_len * c.dv);
  } else {
    kv = ConstHeadsView::packed(k.data(), kv_len, c.n_kv, c.dk);
    vv = ConstHeadsView::packed(v.data(), kv_len, c.n_kv, c.dv);
  }
  AttentionParams p;
  p.scale = scale;
  p.softcap = c.softcap;
  p.window = c.window;

  // NaN fills the outputs, so any element the kernel never writes fails ASSERT_NEAR, since a
  // comparison with NaN is always false.
  std::vector<float> out(c.n_q * c.n_h * c.dv, NAN), out_mt(out.size(), NAN);
  attention(qv, kv, vv, HeadsView::packed(out.data(), c.n_q, c.n_h, c.dv), c.n_past, p);
  // One pool of 3 threads, built on first use and shared by every case in the table.
  static kernels::ThreadPool pool(3);
  attention(qv, kv, vv, HeadsView::packed(out_mt.data(), c.n_q, c.n_h, c.dv), c.n_past, p, &pool);
  // Threads change nothing but, for long caches split across them, the
  // order in which partial sums meet.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], out_mt[i], 1e-6) << i;

  // The reference gets the same f32 scale, so the only differences left come from the order and
  // precision of the arithmetic.
  const auto want = ref_attention(c, q, k, v, scale);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 2e-5) << i;
}

// The name field becomes each test's name; long_decode_split gives kv_len = 3001 against a single
// query.
INSTANTIATE_TEST_SUITE_P(
    Table, AttentionShapes,
    ::testing::Values(
        AttnCase{"decode_mha", 1, 9, 4, 4, 16, 16, 0, 0, false},
        AttnCase{"decode_gqa4", 1, 300, 8, 2, 64, 64, 0, 0, false},     // crosses key blocks
        AttnCase{"decode_gqa8", 1, 40, 16, 2, 32, 32, 0, 0, true},
        AttnCase{"prefill_after_past", 3, 5, 4, 1, 8, 8, 0, 0, false},
        AttnCase{"prefill_chunk_gqa4", 37, 200, 8, 2, 24, 24, 0, 0, false},
        AttnCase{"odd_head_dims", 5, 6, 6, 3, 7, 9, 0, 0, false},
        AttnCase{"group_of_twelve", 2, 3, 12, 1, 33, 33, 0, 0, false},  // split into 8 + 4
        AttnCase{"group_of_three", 3, 140, 9, 3, 20, 20, 0, 0, false},
        AttnCase{"group_of_six", 2, 30, 12, 2, 36, 36, 0, 0, true},     // passes of 4 + 2 heads
        AttnCase{"window_decode", 1, 9, 4, 2, 16, 16, 4, 0, false},
        AttnCase{"window_prefill", 20, 150, 4, 4, 16, 12, 32, 0, true},
        AttnCase{"softcap", 4, 10, 4, 2, 16, 16, 0, 5.0f, false},
        AttnCase{"window_and_softcap", 6, 290, 8, 1, 16, 16, 200, 50.0f, false},
        AttnCase{"long_decode_split", 1, 3000, 8, 1, 64, 64, 0, 0, false},   // positions split across threads
        AttnCase{"long_decode_window", 1, 2500, 4, 2, 32, 32, 1500, 0, false},
        AttnCase{"prefill_tiles_mha", 70, 33, 3, 3, 48, 48, 0, 0, false}),
    [](const ::testing::TestParamInfo<AttnCase>& i) { return std::string(i.param.name); });

// The cache's compact types: attention over the stored (rounded) keys and
// values equals the exact attention over those same rounded numbers.
struct TypeCase {
  kernels::KvType type;
  // first is the absolute position of the first row kept in the buffers; earlier rows were
  // dropped. d serves as both the key and the value width.
  size_t n_q, n_past, n_h, n_kv, d, window, first;
};

class AttentionTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(AttentionTypes, ReadsTheStoredValues) {
  const TypeCase c = GetParam();
  // With n_past = 1000, n_q = 100 and first = 896: end = 1100 and stored = 204.
  const size_t end = c.n_past + c.n_q, stored = end - c.first;
  kernels::KvLayout L{c.type, c.n_kv, c.d, c.d};
  std::mt19937 rng(7 + c.d + end);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> q(c.n_q * c.n_h * c.d), row(c.d);
  for (auto& x : q) x = nd(rng);
  // Keys sit in tiles of 16 rows, rounded up (204 rows give 13 tiles); the value buffer is sized
  // to the same whole number of tiles.
  const size_t tiles = (stored + 15) / 16;
  std::vector<uint8_t> keys(tiles * L.tile_bytes()), values(tiles * 16 * L.value_row_bytes());
  // The rounded keys and values, as the reference sees them, for positions
  // [first, end) (rows before `first` are not visible to anything).
  AttnCase ac{"", c.n_q, c.n_past, c.n_h, c.n_kv, c.d, c.d, c.window, 0, false};
  // These arrays cover every position below end; rows before first stay zero, and the window hides
  // them from every query.
  std::vector<float> k(end * c.n_kv * c.d, 0.0f), v(end * c.n_kv * c.d, 0.0f);
  for (size_t r = 0; r < stored; ++r)
    for (size_t h = 0; h < c.n_kv; ++h) {
      // Within one 16-row tile the kv heads' key blocks lie one after another at h *
      // key_tile_bytes, and the row inside the block is r % 16.
      uint8_t* tile = keys.data() + (r / 16) * L.tile_bytes() + h * L.key_tile_bytes();
      uint8_t* vrow = values.data() + r * L.value_row_bytes() + h * L.value_head_bytes();
      for (auto& x : row) x = nd(rng);
      kernels::store_key(L, row.data(), tile, r % 16);
      for (auto& x : row) x = nd(rng);
      kernels::store_value(L, row.data(), vrow);
      // Reading the rounded row back into the reference arrays at absolute position first + r
      // makes the reference see exactly what the cache holds.
      kernels::load_key(L, tile, r % 16, &k[((c.first + r) * c.n_kv + h) * c.d]);
      kernels::load_value(L, vrow, &v[((c.first + r) * c.n_kv + h) * c.d]);
    }
  // Rows may be dropped only when even the earliest query, at n_past, cannot see them: its window
  // starts at n_past + 1 - window, e.g. 896 + 100 = 996 <= 1001.
  ASSERT_TRUE(c.first == 0 || (c.window > 0 && c.first + c.window <= c.n_past + 1));
  AttentionParams p;
  p.scale = attention_scale(c.d);
  p.window = c.window;
  kernels::KvView view{L, keys.data(), values.data(), c.first, c.first, end};
  std::vector<float> out(c.n_q * c.n_h * c.d);
  // A second shared pool, this one with 2 threads.
  static kernels::ThreadPool pool(2);
  attention(ConstHeadsView::packed(q.data(), c.n_q, c.n_h, c.d), view, HeadsView::packed(out.data(), c.n_q, c.n_h, c.d),
            c.n_past, p, &pool);
  const auto want = ref_attention(ac, q, k, v, p.scale);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 2e-5) << i;
}

// Both cases with first = 896 keep 204 of 1100 positions and pass the assertion above with window
// 100.
INSTANTIATE_TEST_SUITE_P(
    Table, AttentionTypes,
    ::testing::Values(TypeCase{kernels::KvType::F16, 1, 700, 8, 2, 64, 0, 0},
                      TypeCase{kernels::KvType::F16, 40, 90, 4, 1, 80, 0, 0},
                      TypeCase{kernels::KvType::F16, 1, 1200, 4, 1, 40, 0, 0},    // widths not a multiple of 16
                      // prompts over f16 caches (the tile unit's path where there is one):
                      // rows not a multiple of 16, a window from dropped tiles, six column tiles
                      TypeCase{kernels::KvType::F16, 70, 300, 8, 2, 64, 0, 0},
                      TypeCase{kernels::KvType::F16, 33, 100, 6, 3, 32, 40, 0},
                      TypeCase{kernels::KvType::F16, 100, 1000, 4, 2, 96, 100, 896},
                      TypeCase{kernels::KvType::F16, 60, 0, 6, 2, 32, 0, 0},
                      TypeCase{kernels::KvType::Q8_0, 1, 2100, 16, 2, 128, 0, 0},
                      TypeCase{kernels::KvType::Q8_0, 17, 300, 6, 3, 32, 0, 0},
                      TypeCase{kernels::KvType::Q8_0, 3, 1000, 4, 2, 64, 100, 896}),  // older tiles dropped
    [](const ::testing::TestParamInfo<TypeCase>& i) { return "case" + std::to_string(i.index); });

// One-hot values reveal which keys a query weighs.
std::vector<float> weights_seen(size_t kv_len, size_t window) {
  // q and k are zero, so every score is 0 and the softmax spreads its weight evenly over the
  // visible keys; value row j is one-hot at column j, so out[j] is the weight given to key j.
  std::vector<float> q(4, 0.0f), k(kv_len * 4, 0.0f), v(kv_len * kv_len, 0.0f), out(kv_len);
  for (size_t j = 0; j < kv_len; ++j) v[j * kv_len + j] = 1.0f;
  AttentionParams p;
  p.window = window;
  attention(ConstHeadsView::packed(q.data(), 1, 1, 4), ConstHeadsView::packed(k.data(), kv_len, 1, 4),
            ConstHeadsView::packed(v.data(), kv_len, 1, kv_len), HeadsView::packed(out.data(), 1, 1, kv_len),
            kv_len - 1, p);
  return out;
}

TEST(Attention, DecodeSeesEveryKeyOrOnlyTheWindow) {
  // Ten visible keys give 0.1 each; a window of 4 at position 9 leaves keys 6..9 at 0.25 each.
  auto full = weights_seen(10, 0);
  for (float w : full) EXPECT_NEAR(w, 0.1f, 1e-6);
  auto win = weights_seen(10, 4);
  for (size_t j = 0; j < 10; ++j) EXPECT_NEAR(win[j], j >= 6 ? 0.25f : 0.0f, 1e-6) << j;
}

TEST(Attention, QueryHeadReadsItsGroupsKvHead) {
  // 32 query heads, 8 kv heads: head 5 reads kv head 1.
  const size_t n_h = 32, n_kv = 8, d = 4, kv_len = 3;
  // Every value of kv head h equals h, so each query head's output is h whatever its weights are,
  // which shows the kv head it read (h / 4).
  std::vector<float> q(n_h * d, 0.0f), k(kv_len * n_kv * d, 0.0f), v(kv_len * n_kv * d), out(n_h * d);
  for (size_t j = 0; j < kv_len; ++j)
    for (size_t h = 0; h < n_kv; ++h)
      for (size_t i = 0; i < d; ++i) v[(j * n_kv + h) * d + i] = float(h);
  attention(ConstHeadsView::packed(q.data(), 1, n_h, d), ConstHeadsView::packed(k.data(), kv_len, n_kv, d),
            ConstHeadsView::packed(v.data(), kv_len, n_kv, d), HeadsView::packed(out.data(), 1, n_h, d), kv_len - 1,
            AttentionParams{});
  for (size_t h = 0; h < n_h; ++h) EXPECT_FLOAT_EQ(out[h * d], float(h / 4)) << h;
  EXPECT_FLOAT_EQ(out[5 * d], 1.0f);
}

// The queries sit at positions kv_len - q_len = 5 onward, so row i keeps keys up to 5 + i.
TEST(Masks, CausalAfterCachedKeys) {
  // a prefill of 3 tokens after 5 cached ones: query 0 sees keys 0..5, query 2 keys 0..7
  const size_t q_len = 3, kv_len = 8;
  std::vector<float> s(q_len * kv_len, 1.0f);
  causal_mask(s.data(), q_len, kv_len, kv_len);
  for (size_t i = 0; i < q_len; ++i)
    for (size_t j = 0; j < kv_len; ++j) EXPECT_EQ(s[i * kv_len + j], j <= 5 + i ? 1.0f : -INFINITY) << i << "," << j;
}

// The one query sits at position kv_len - 1 = 6 and so sees all seven keys.
TEST(Masks, SingleQueryCausalMasksNothing) {
  std::vector<float> s(7, 2.0f);
  causal_mask(s.data(), 1, 7, 7);
  for (float x : s) EXPECT_EQ(x, 2.0f);
}

TEST(Masks, WindowAlsoForASingleQuery) {
  struct Case {
    size_t q_len, kv_len, window;
  };
  // A window of 100 over 6 keys adds nothing to the causal mask; a window of 1 keeps only each
  // query's own key.
  for (const Case c : {Case{1, 10, 4}, Case{4, 10, 3}, Case{5, 5, 1}, Case{2, 6, 100}}) {
    std::vector<float> s(c.q_len * c.kv_len, 0.0f);
    window_mask(s.data(), c.q_len, c.kv_len, c.window, c.kv_len);
    for (size_t i = 0; i < c.q_len; ++i) {
      const size_t a = i + (c.kv_len - c.q_len);
      for (size_t j = 0; j < c.kv_len; ++j) {
        // j + (window - 1) < a is a - j >= window, written so that no unsigned subtraction can go
        // below zero.
        const bool hidden = j > a || j + (c.window - 1) < a;
        EXPECT_EQ(s[i * c.kv_len + j], hidden ? -INFINITY : 0.0f) << c.window << ":" << i << "," << j;
      }
    }
  }
}

TEST(Masks, VisibleKeys) {
  // Position 9 with window 4 sees [6, 10).
  EXPECT_EQ(visible_keys(9, 10, 4).begin, 6u);
  EXPECT_EQ(visible_keys(9, 10, 4).end, 10u);
  // At position 2 the window would start at -1, so it starts at key 0.
  EXPECT_EQ(visible_keys(2, 10, 4).begin, 0u);
  EXPECT_EQ(visible_keys(2, 10, 0).end, 3u);
  EXPECT_EQ(visible_keys(20, 10, 0).end, 10u);  // never past the store
}

TEST(Attention, Scale) {
  // 1/sqrt(64) is exactly 0.125 in f32.
  EXPECT_FLOAT_EQ(attention_scale(64), 0.125f);
  EXPECT_FLOAT_EQ(attention_scale(128), static_cast<float>(1.0 / std::sqrt(128.0)));
}

}  // namespace
}  // namespace quarn::ops
