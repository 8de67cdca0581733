// Expert routing and the recently-used expert set.
#include "model/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "moe/expert_cache.h"

namespace quarn {
namespace {

struct RouteCase {
  const char* what;
  std::vector<float> scores;
  size_t k;
  std::vector<uint32_t> ids;     // expected, in rank order
  std::vector<float> weights;    // expected (0: compare with the plain computation)
};

// The plain computation: softmax, stable sort by probability, first k,
// divided by their sum (at least 2^-14).
void plain(const std::vector<float>& s, size_t k, std::vector<uint32_t>& ids, std::vector<float>& w) {
  double mx = *std::max_element(s.begin(), s.end()), sum = 0;
  std::vector<double> p(s.size());
  for (size_t i = 0; i < s.size(); ++i) sum += p[i] = std::exp(s[i] - mx);
  for (double& v : p) v /= sum;
  std::vector<uint32_t> order(s.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return p[a] > p[b]; });
  ids.assign(order.begin(), order.begin() + k);
  double chosen = 0;
  for (uint32_t i : ids) chosen += p[i];
  w.clear();
  for (uint32_t i : ids) w.push_back(static_cast<float>(p[i] / std::max(chosen, 6.103515625e-5)));
}

TEST(Routing, SoftmaxTopKRenormalised) {
  const RouteCase cases[] = {
      {"clear order", {0.1f, 2.0f, -1.0f, 1.5f}, 2, {1, 3}, {}},
      {"ties go to the lower id", {1.0f, 3.0f, 3.0f, 3.0f}, 2, {1, 2}, {0.5f, 0.5f}},
      {"k = n keeps every expert", {0.0f, 1.0f, 2.0f}, 3, {2, 1, 0}, {}},
      {"k = 1 weighs 1", {0.3f, -0.2f, 0.9f, 0.1f}, 1, {2}, {1.0f}},
      {"a dominant expert", {-40.0f, -40.0f, 0.0f}, 1, {2}, {1.0f}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> ids(c.k), want_ids;
    std::vector<float> w(c.k), want_w;
    blocks::route_softmax_topk(c.scores.data(), c.scores.size(), c.k, ids.data(), w.data());
    plain(c.scores, c.k, want_ids, want_w);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(ids, want_ids);
    for (size_t j = 0; j < c.k; ++j) {
      EXPECT_NEAR(w[j], want_w[j], 1e-6f);
      if (!c.weights.empty()) EXPECT_NEAR(w[j], c.weights[j], 1e-6f);
    }
  }
  // The clamp: chosen probabilities summing to less than 2^-14 are divided
  // by 2^-14, not by their sum (32768 equal experts, one chosen: 2^-15).
  std::vector<float> s(32768, 0.0f);
  uint32_t id;
  float w;
  blocks::route_softmax_topk(s.data(), s.size(), 1, &id, &w);
  EXPECT_EQ(id, 0u);
  EXPECT_FLOAT_EQ(w, 0.5f);
}

TEST(ExpertCache, KeepsTheMostRecentKeysPerLayer) {
  ExpertCache c(24);
  std::vector<uint32_t> advised;
  auto note = [&](uint32_t e) { advised.push_back(e); };
  // Two tokens choosing the same expert advise it once.
  const uint32_t first[] = {3, 5, 3, 7};
  c.ensure_resident(0, first, note);
  EXPECT_EQ(advised, (std::vector<uint32_t>{3, 5, 7}));
  // Expert 3 of layer 1 is another key.
  advised.clear();
  const uint32_t again[] = {3};
  c.ensure_resident(1, again, note);
  c.ensure_resident(0, again, note);
  EXPECT_EQ(advised, (std::vector<uint32_t>{3}));
  // The 25th distinct key evicts the least recently used one (layer 0, 5).
  for (uint32_t e = 100; e < 121; ++e) {
    const uint32_t one[] = {e};
    c.ensure_resident(2, one, note);
  }
  EXPECT_EQ(c.size(), 24u);
  EXPECT_FALSE(c.resident(0, 5));
  EXPECT_TRUE(c.resident(0, 3));
  EXPECT_TRUE(c.resident(0, 7));
}

}  // namespace
}  // namespace quarn
