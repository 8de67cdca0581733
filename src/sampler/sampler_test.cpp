/*
 * Tests the sampler through its public calls: greedy choice, the penalties and logit bias, the
 * grammar mask, the top-k, top-p and min-p cuts, the draw and draft verification. Every test
 * builds its sampler from a fixed seed, so each draw is reproducible and a test can check either
 * the sampled id, the kept candidates that distribution() returns, or how many words the generator
 * has used. Small helpers build parameters and turn probabilities into logits. Some tests compare
 * against work done independently, such as a second generator with the same seed or a reference
 * stable sort.
 */
#include "sampler/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quarn {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every byte of the key is set to b, so different values of b give different key streams.
ChaCha12Rng::Seed seed_of(uint8_t b) {
  ChaCha12Rng::Seed s{};
  s.fill(b);
  return s;
}

// The repetition penalty defaults to 1.0, which the sampler treats as off; min_p, logit bias and
// the presence and frequency penalties keep the SamplingParams defaults.
SamplingParams make(float temperature, uint64_t top_k, float top_p, float penalty = 1.0f) {
  SamplingParams p;
  p.temperature = temperature;
  p.top_k = top_k;
  p.top_p = top_p;
  p.repetition_penalty = penalty;
  return p;
}

// The vectors are taken by value so that tests can pass braced lists. On failure it records a test
// failure and returns UINT32_MAX, a value that no test expects.
uint32_t sample_ok(Sampler& s, std::vector<float> logits, std::vector<uint32_t> history = {},
                   std::vector<uint8_t> allowed = {}) {
  auto r = s.sample(logits, history, allowed);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : UINT32_MAX;
}

TEST(Sampler, GreedyTakesTheLowestIdAmongEqualMaxima) {
  // All three temperatures are below 0.000001, so each one takes the greedy path; 1e-7 shows that
  // the threshold is not exactly zero.
  for (float t : {0.0f, 1e-7f, -1.0f}) {
    Sampler s = Sampler::from_seed(make(t, 40, 0.9f), seed_of(1));
    EXPECT_EQ(sample_ok(s, {0.5f, 3.0f, 1.0f, 3.0f}), 1u);
    // The arg-max only accepts x > best_v, starting from -inf, and comparisons with NaN are false,
    // so id 3 (-0.5) beats id 1 (-1.0).
    EXPECT_EQ(sample_ok(s, {kNaN, -1.0f, kNaN, -0.5f}), 3u);  // NaN is never chosen
    EXPECT_EQ(s.rng().words_used(), 0u);                       // greedy draws nothing
  }
}

TEST(Sampler, RepetitionPenaltyPerOccurrence) {
  // temperature 1 without cuts: the kept probabilities are the softmax of the penalised logits
  Sampler s = Sampler::from_seed(make(1.0f, 0, 1.0f, 1.1f), seed_of(2));
  const std::vector<float> logits = {2.2f, -2.0f, 0.0f, 1.0f};
  // Id 0 occurs three times and id 1 twice; 7 and 99 are at or past V = 4, so the penalty loop
  // skips them.
  const std::vector<uint32_t> history = {0, 1, 0, 7, 1, 0, 99};  // ids >= V are skipped
  auto d = s.distribution(s.params(), logits, history);
  ASSERT_TRUE(d.ok());
  // A positive logit is divided once per occurrence (2.2 / 1.1^3) and a negative one is multiplied
  // (-2.0 * 1.1^2); ids 2 and 3 are left as they are.
  const double pen[4] = {2.2 / (1.1 * 1.1 * 1.1), -2.0 * 1.1 * 1.1, 0.0, 1.0};
  double z = 0;
  for (double v : pen) z += std::exp(v);
  ASSERT_EQ(d->kept.size(), 4u);
  for (const auto& c : d->kept) EXPECT_NEAR(c.prob, std::exp(pen[c.id]) / z, 1e-6) << c.id;
  // -2.0 -> -2.42 -> -2.662 is what makes id 1 the least probable
  EXPECT_EQ(d->kept.back().id, 1u);
}

TEST(Sampler, PenaltyOfOneLeavesLogitsAlone) {
  Sampler s = Sampler::from_seed(make(0.0f, 0, 1.0f, 1.0f), seed_of(3));
  EXPECT_EQ(sample_ok(s, {2.0f, 1.9f}, {0, 0, 0, 0}), 0u);
  Sampler t = Sampler::from_seed(make(0.0f, 0, 1.0f, 1.1f), seed_of(3));
  // With a penalty of 1.1, four occurrences give 2.0 / 1.1^4 ≈ 1.366, which is below 1.9, so id 1
  // wins. With a penalty of 1.0 the logits are left alone and id 0 wins.
  EXPECT_EQ(sample_ok(t, {2.0f, 1.9f}, {0, 0, 0, 0}), 1u);
}

TEST(Sampler, GrammarMaskCoversOnlyTheTokenTexts) {
  Sampler s = Sampler::from_seed(make(0.0f, 40, 0.9f), seed_of(4));
  // mask shorter than V: id 3 lies beyond the token texts and is never masked
  EXPECT_EQ(sample_ok(s, {5.0f, 1.0f, 2.0f, 0.5f}, {}, {0, 1, 1}), 2u);
  // Ids 0 to 2 are all masked; id 3 is past the mask and is the only candidate left.
  EXPECT_EQ(sample_ok(s, {5.0f, 1.0f, 2.0f, 0.5f}, {}, {0, 0, 0}), 3u);
  // the mask applies before temperature: sampling never picks a masked id
  Sampler r = Sampler::from_seed(make(1.0f, 0, 1.0f), seed_of(5));
  // The three logits are equal; masked id 1 becomes -inf, so exp gives 0 and it never enters the
  // live candidates.
  for (int i = 0; i < 200; ++i) EXPECT_NE(sample_ok(r, {3.0f, 3.0f, 3.0f}, {}, {1, 0, 1}), 1u);
}

TEST(Sampler, NothingToChooseIsAnError) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::vector<uint8_t> allowed;
    float temperature;
  };
  // Each case reaches one of the error returns: V == 0; the arg-max finding nothing (best == V)
  // for masked, NaN or -inf logits; or a NaN temperature, which fails the greedy test (NaN < 1e-6
  // is false) and stops at the isnan check.
  const std::vector<Case> cases = {
      {"all masked, greedy", {1.0f, 2.0f}, {0, 0}, 0.0f},
      {"all masked, sampled", {1.0f, 2.0f}, {0, 0}, 0.8f},
      {"all NaN", {kNaN, kNaN, kNaN}, {}, 0.8f},
      {"masked or NaN", {kNaN, 1.0f, -kInf}, {1, 0, 1}, 0.0f},
      {"empty logits", {}, {}, 0.8f},
      {"NaN temperature", {1.0f, 2.0f}, {}, kNaN},
  };
  for (const auto& c : cases) {
    Sampler s = Sampler::from_seed(make(c.temperature, 40, 0.9f), seed_of(6));
    auto r = s.sample(c.logits, {}, c.allowed);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(r.error().text.rfind("no token can be sampled", 0), 0u) << c.name << ": " << r.error().text;
  }
}

TEST(Sampler, SampledPathSkipsNaNLogits) {
  Sampler s = Sampler::from_seed(make(1.0f, 0, 1.0f), seed_of(7));
  for (int i = 0; i < 200; ++i) {
    // Softmax gives NaN logits probability 0, and zero-probability entries are dropped before
    // ordering.
    const uint32_t id = sample_ok(s, {kNaN, 0.0f, kNaN, 0.1f});
    EXPECT_TRUE(id == 1 || id == 3) << id;
  }
}

// At temperature 1, softmax of the logs of probabilities that sum to 1 gives those probabilities
// back, up to f32 rounding.
std::vector<float> logs(std::vector<double> probs) {
  std::vector<float> l;
  for (double p : probs) l.push_back(static_cast<float>(std::log(p)));
  return l;
}

TEST(Sampler, TopKAndTopPCuts) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    uint64_t top_k;
    float top_p;
    std::vector<uint64_t> kept;
  };
  // Traces: with top_p 0 the first candidate already gives sum >= 0, so one is kept. With top_k 2,
  // the kept 0.4 + 0.35 = 0.75 never reaches 0.8, so nucleus_end returns 0 and n stays 2. Four
  // equal 0.25s reach 0.75 >= 0.6 at the third candidate, with ties in ascending id order.
  const std::vector<Case> cases = {
      {"top_k 0 keeps all", logs({0.2, 0.5, 0.3}), 0, 1.0f, {1, 2, 0}},
      {"top_k >= V keeps all", logs({0.2, 0.5, 0.3}), 3, 1.0f, {1, 2, 0}},
      {"top_k 1", logs({0.2, 0.5, 0.3}), 1, 1.0f, {1}},
      {"top_k 1 ties take the lower id", {1.0f, 2.0f, 2.0f}, 1, 1.0f, {1}},
      {"top_p 1 keeps all", logs({0.2, 0.5, 0.3}), 0, 1.0f, {1, 2, 0}},
      {"top_p 0 keeps one", logs({0.2, 0.5, 0.3}), 0, 0.0f, {1}},
      {"negative top_p keeps one", logs({0.2, 0.5, 0.3}), 0, -0.5f, {1}},
      {"0.5+0.25 reaches 0.75 exactly", logs({0.5, 0.25, 0.25}), 0, 0.75f, {0, 1}},
      // f32 softmax gives 0.5 and 0.29999998: their sum stays one ulp below 0.8f
      {"0.5+0.3 against 0.79", logs({0.5, 0.3, 0.2}), 0, 0.79f, {0, 1}},
      {"0.5+0.3 against 0.8f", logs({0.5, 0.3, 0.2}), 0, 0.8f, {0, 1, 2}},
      {"crossing candidate stays", logs({0.5, 0.3, 0.2}), 0, 0.6f, {0, 1}},
      {"top_p after top_k, not renormalised", logs({0.4, 0.35, 0.25}), 2, 0.8f, {0, 1}},
      {"equal probabilities in id order", {0.0f, 0.0f, 0.0f, 0.0f}, 0, 0.6f, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sampler s = Sampler::from_seed(make(1.0f, c.top_k, c.top_p), seed_of(8));
    auto d = s.distribution(s.params(), c.logits, {});
    ASSERT_TRUE(d.ok());
    // At temperature 1, with positive probabilities, none of the greedy returns after the softmax
    // apply.
    EXPECT_FALSE(d->greedy);
    std::vector<uint64_t> ids;
    for (const auto& k : d->kept) ids.push_back(k.id);
    EXPECT_EQ(ids, c.kept);
  }
}

TEST(Sampler, SingleLogitAlwaysYieldsZero) {
  for (float t : {0.0f, 0.7f, 5.0f}) {
    Sampler s = Sampler::from_seed(make(t, 40, 0.9f), seed_of(9));
    // Whether greedy or sampled, id 0 is the only candidate; the threshold total * u is below
    // total, so the draw stops at it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sample_ok(s, {-3.0f}), 0u);
  }
}

TEST(Sampler, DrawsOneWordPerSampledToken) {
  Sampler s = Sampler::from_seed(make(0.7f, 1, 0.9f), seed_of(10));
  // top_k 1 leaves a single candidate, but the distribution is not marked greedy, so each of the 5
  // calls still uses one word.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample_ok(s, {1.0f, 2.0f, 0.5f}), 1u);
  EXPECT_EQ(s.rng().words_used(), 5u);  // top_k 1 still draws
}

TEST(Sampler, DrawFollowsTheKeyStream) {
  // probabilities 0.5, 0.3, 0.2: the id follows from u = (r >> 8) * 2^-24
  Sampler s = Sampler::from_seed(make(1.0f, 0, 1.0f), seed_of(11));
  // A generator with the same seed produces the words that the sampler uses, one for each sampled
  // call.
  ChaCha12Rng shadow(seed_of(11));
  const auto logits = logs({0.5, 0.3, 0.2});
  for (int i = 0; i < 50; ++i) {
    const double u = (shadow.next_u32() >> 8) * 0x1p-24;
    // The running sums are 0.5 and 0.8, and the first candidate whose sum reaches u * total is
    // chosen.
    const uint32_t want = u <= 0.5 - 1e-6 ? 0 : (u <= 0.8 - 1e-6 ? 1 : 2);
    // A u this close to a boundary could round either way in f32, so only the sample call is made,
    // which keeps the sampler and the second generator in step.
    if (std::fabs(u - 0.5) < 1e-5 || std::fabs(u - 0.8) < 1e-5) {
      sample_ok(s, logits);
      continue;
    }
    EXPECT_EQ(sample_ok(s, logits), want) << u;
  }
}

TEST(Sampler, FrequenciesFollowTheProbabilities) {
  Sampler s = Sampler::from_seed(make(1.0f, 0, 1.0f), seed_of(12));
  const auto logits = logs({0.5, 0.3, 0.2});
  int counts[3] = {0, 0, 0};
  // For p = 0.5 the standard deviation of the observed fraction is sqrt(0.25 / 20000) ≈ 0.0035, so
  // a tolerance of 0.015 is about four standard deviations.
  const int n = 20000;
  for (int i = 0; i < n; ++i) counts[sample_ok(s, logits)]++;
  EXPECT_NEAR(counts[0] / double(n), 0.5, 0.015);
  EXPECT_NEAR(counts[1] / double(n), 0.3, 0.015);
  EXPECT_NEAR(counts[2] / double(n), 0.2, 0.015);
}

TEST(Sampler, SameSeedSameTokens) {
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  std::vector<float> logits(500);
  for (auto& x : logits) x = nd(rng);
  // The default parameters apply temperature, top-k, top-p and a repetition penalty. Each history
  // grows with its own tokens, so the penalties differ from step to step.
  Sampler a = Sampler::from_seed(SamplingParams{}, seed_of(13));
  Sampler b = Sampler::from_seed(SamplingParams{}, seed_of(13));
  Sampler c = Sampler::from_seed(SamplingParams{}, seed_of(14));
  std::vector<uint32_t> ha, hb, hc;
  for (int i = 0; i < 40; ++i) {
    ha.push_back(sample_ok(a, logits, ha));
    hb.push_back(sample_ok(b, logits, hb));
    hc.push_back(sample_ok(c, logits, hc));
  }
  EXPECT_EQ(ha, hb);
  EXPECT_NE(ha, hc);
}

TEST(Sampler, PerCallParametersOverrideForOneCall) {
  Sampler s = Sampler::from_seed(make(1.0f, 0, 1.0f), seed_of(15));
  const std::vector<float> logits = {0.0f, 5.0f};
  auto r = s.sample(make(0.0f, 0, 1.0f), logits, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  // The stored parameters keep temperature 1 after the greedy call that used temperature 0.
  EXPECT_EQ(s.params().temperature, 1.0f);
}

// Partial ordering must keep exactly what a full stable sort keeps.
TEST(Sampler, CutsEqualAFullStableSort) {
  std::mt19937 rng(21);
  // Logits are multiples of 0.25 from 0 to 4, so there are many exact ties. V = 3000 exceeds the
  // 1024-entry prefix, so when the nucleus is not reached inside the prefix, top-p has to sort the
  // rest.
  for (size_t V : {size_t{7}, size_t{300}, size_t{3000}}) {
    std::vector<float> logits(V);
    // coarse values: many exact ties
    for (auto& x : logits) x = static_cast<float>(static_cast<int>(rng() % 17)) * 0.25f;
    // A top_k of V or V + 3 makes no cut, just like 0.
    for (uint64_t top_k : {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{V}, uint64_t{V + 3}}) {
      for (float top_p : {1.0f, 0.999f, 0.9f, 0.3f, 0.0f}) {
        SCOPED_TRACE(testing::Message() << "V=" << V << " k=" << top_k << " p=" << top_p);
        Sampler s = Sampler::from_seed(make(0.8f, top_k, top_p), seed_of(16));
        auto d = s.distribution(s.params(), logits, {});
        ASSERT_TRUE(d.ok());
        // reference: probabilities as the sampler computed them, stable-sorted
        std::vector<Candidate> all(d->kept.begin(), d->kept.end());
        // This reference run makes no cuts and has no mask. With logits of at most 4 / 0.8 = 5,
        // nothing underflows, so kept holds all V ids with the same probabilities.
        Sampler full = Sampler::from_seed(make(0.8f, 0, 1.0f), seed_of(16));
        auto dfull = full.distribution(full.params(), logits, {});
        std::vector<Candidate> ref(V);
        for (const auto& c : dfull->kept) ref[c.id] = c;
        // After placing the candidates by id, a stable sort by descending probability keeps
        // ascending ids among ties, which is the order of before().
        std::stable_sort(ref.begin(), ref.end(), [](const Candidate& a, const Candidate& b) { return a.prob > b.prob; });
        size_t n = V;
        if (top_k != 0 && top_k < V) n = top_k;
        // The nucleus is cut at the first index where the running sum reaches top_p, summed in the
        // same order and in float, as nucleus_end does it.
        if (top_p < 1.0f) {
          float sum = 0;
          for (size_t i = 0; i < n; ++i)
            if ((sum += ref[i].prob) >= top_p) {
              n = i + 1;
              break;
            }
        }
        ASSERT_EQ(all.size(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(all[i].id, ref[i].id) << i;
      }
    }
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Logit bias, presence and frequency penalties change the greedy choice the
// way their definitions say; min-p keeps only candidates near the top.
TEST(Sampler, BiasAndPresenceFrequencyPenalties) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, float>> bias;
    float presence, frequency;
    std::vector<uint32_t> history;
    uint32_t want;
  } cases[] = {
      {"no change", {}, 0.0f, 0.0f, {0, 0}, 0},
      {"bias lifts id 2", {{2, 2.5f}}, 0.0f, 0.0f, {}, 2},
      {"bias past the vocabulary is ignored", {{9, 100.0f}}, 0.0f, 0.0f, {}, 0},
      {"presence counts an id once", {}, 0.4f, 0.0f, {0, 0, 0}, 0},     // 3.0 - 0.4 > 2.5
      {"presence applies", {}, 0.6f, 0.0f, {0}, 1},                     // 3.0 - 0.6 < 2.5
      {"frequency counts occurrences", {}, 0.0f, 0.3f, {0, 0}, 1},      // 3.0 - 0.6 < 2.5
      {"negative frequency rewards repeats", {}, 0.0f, -2.5f, {2}, 2},  // 1.0 + 2.5 > 3.0
      {"ids past the vocabulary are skipped", {}, 5.0f, 5.0f, {7, 7}, 0},
  };
  for (const Case& c : cases) {
    // make sets the repetition penalty to 1.0, so only the bias and the presence and frequency
    // penalties change the logits 3.0, 2.5, 1.0.
    SamplingParams p = make(0.0f, 0, 1.0f);
    p.logit_bias = c.bias;
    p.presence_penalty = c.presence;
    p.frequency_penalty = c.frequency;
    Sampler s = Sampler::from_seed(p, seed_of(20));
    auto r = s.sample(std::vector<float>{3.0f, 2.5f, 1.0f}, c.history);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

TEST(Sampler, MinPKeepsCandidatesNearTheTop) {
  // Probabilities 0.5, 0.3, 0.2: min_p 0.5 keeps those >= 0.25.
  const std::vector<float> logits = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
  struct Case {
    float min_p;
    size_t kept;
  } cases[] = {{0.0f, 3}, {0.3f, 3}, {0.5f, 2}, {0.7f, 1}, {1.0f, 1}};
  for (const Case& c : cases) {
    SamplingParams p = make(1.0f, 0, 1.0f);
    p.min_p = c.min_p;
    Sampler s = Sampler::from_seed(p, seed_of(21));
    auto d = s.distribution(p, logits, {});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->kept.size(), c.kept) << c.min_p;
  }
}

// Verification of a deterministic draft: drawing with draw_given_draft (take
// the draft with probability p(draft), else draw from the others
// renormalised) has the distribution of a plain draw, for every draft: a
// kept candidate, the most likely one, one the cuts removed, one outside the
// vocabulary. Chi-square of 40000 draws against the exact probabilities.
TEST(Sampler, DraftVerificationKeepsTheDistribution) {
  const std::vector<float> logits = {1.0f, 2.5f, 0.3f, 2.0f, -1.0f, 1.7f, 0.9f};
  const std::vector<uint32_t> history = {1, 5, 5};
  // Penalty 1.3 over history {1, 5, 5}: 2.5 / 1.3 ≈ 1.92 and 1.7 / 1.69 ≈ 1.01, so id 3 (2.0)
  // becomes the most likely; top_k 5 and top_p 0.93 then cut the tail.
  const SamplingParams params = make(0.9f, 5, 0.93f, 1.3f);
  Sampler sampler = Sampler::from_seed(params, seed_of(21));
  auto d = sampler.distribution(params, logits, history);
  ASSERT_TRUE(d.ok());
  std::vector<double> p(logits.size(), 0.0);
  // p holds each kept id's share of total, which is the probability that a plain draw picks it;
  // ids the cuts removed stay at 0.
  for (const Candidate& c : d.value().kept) p[c.id] = c.prob / d.value().total;
  const std::vector<Candidate> kept(d.value().kept.begin(), d.value().kept.end());
  const float total = d.value().total;
  for (uint32_t draft : {1u, 3u, 0u, 4u, 99u}) {
    SCOPED_TRACE("draft " + std::to_string(draft));
    constexpr int kDraws = 40000;
    std::vector<int> seen(logits.size(), 0);
    // Copying kept into a local vector keeps dist independent of the sampler's buffers.
    const SamplingDistribution dist{kept, total, false};
    for (int i = 0; i < kDraws; ++i) {
      const uint32_t t = sampler.draw_given_draft(dist, draft);
      ASSERT_LT(t, logits.size());
      // An id with p == 0 was removed by the cuts, so drawing it would break the match with a
      // plain draw.
      ASSERT_GT(p[t], 0.0) << "drew " << t << ", which the cuts removed";
      seen[t]++;
    }
    double chi2 = 0;
    // dof starts at -1 because the degrees of freedom are the number of categories minus one.
    int dof = -1;
    for (size_t t = 0; t < p.size(); ++t) {
      if (p[t] == 0.0) continue;
      const double want = p[t] * kDraws;
      chi2 += (seen[t] - want) * (seen[t] - want) / want;
      ++dof;
    }
    // With a fixed seed, this statistic is the same on every run.
    EXPECT_LT(chi2, 20.5) << dof << " degrees of freedom";  // 0.9995 quantile for dof <= 4
  }
  // Greedy: the arg-max, whatever the draft.
  const SamplingDistribution greedy{kept, total, true};
  // draw_given_draft returns kept[0] when greedy is set, without looking at the draft or using a
  // word.
  EXPECT_EQ(sampler.draw_given_draft(greedy, 3), kept[0].id);
}

}  // namespace
}  // namespace quarn
