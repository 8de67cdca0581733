#include "sampler/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn {

namespace {

// Probability descending, ties by ascending id: a strict total order (no NaN
// probabilities reach it), so any correct sort gives the stable-sort order.
inline bool before(const Candidate& a, const Candidate& b) {
  return a.prob > b.prob || (a.prob == b.prob && a.id < b.id);
}

// First candidate index (1-based count) at which the running sum reaches
// top_p, scanning [from, to) of `c` with `sum` carried in; 0 if not reached.
size_t nucleus_end(const Candidate* c, size_t from, size_t to, float top_p, float& sum) {
  for (size_t i = from; i < to; ++i) {
    sum += c[i].prob;
    if (sum >= top_p) return i + 1;
  }
  return 0;
}

}  // namespace

Sampler::Sampler(SamplingParams params, ChaCha12Rng rng) : params_(params), rng_(rng) {}

Result<Sampler> Sampler::from_entropy(SamplingParams params) {
  auto rng = ChaCha12Rng::from_entropy();
  if (!rng.ok()) return rng.error();
  return Sampler(params, *rng);
}

Sampler Sampler::from_seed(SamplingParams params, const ChaCha12Rng::Seed& seed) {
  return Sampler(params, ChaCha12Rng(seed));
}

Result<uint32_t> Sampler::sample(std::span<const float> logits, std::span<const uint32_t> history,
                                 std::span<const uint8_t> allowed) {
  return sample(params_, logits, history, allowed);
}

Result<uint32_t> Sampler::sample(const SamplingParams& params, std::span<const float> logits,
                                 std::span<const uint32_t> history, std::span<const uint8_t> allowed) {
  auto d = distribution(params, logits, history, allowed);
  if (!d.ok()) return d.error();
  return draw(*d);
}

Result<SamplingDistribution> Sampler::distribution(const SamplingParams& p, std::span<const float> logits,
                                                   std::span<const uint32_t> history,
                                                   std::span<const uint8_t> allowed) {
  const size_t V = logits.size();
  if (V == 0) return Error("no token can be sampled: the logits are empty");
  work_.assign(logits.begin(), logits.end());
  float* x = work_.data();

  // 0. logit bias
  for (const auto& [id, bias] : p.logit_bias)
    if (id < V) x[id] += bias;

  // 1. repetition penalty, once per occurrence
  if (!(p.repetition_penalty == 1.0f)) {
    const float pen = p.repetition_penalty;
    for (uint32_t t : history) {
      if (t >= V) continue;
      const float v = x[t];
      x[t] = v > 0.0f ? v / pen : v * pen;
    }
  }
  // presence and frequency penalties, over the distinct ids of the history
  if (p.presence_penalty != 0.0f || p.frequency_penalty != 0.0f) {
    counts_.assign(history.begin(), history.end());
    std::sort(counts_.begin(), counts_.end());
    for (size_t i = 0; i < counts_.size();) {
      size_t j = i;
      while (j < counts_.size() && counts_[j] == counts_[i]) ++j;
      if (counts_[i] < V)
        x[counts_[i]] -= p.frequency_penalty * static_cast<float>(j - i) + p.presence_penalty;
      i = j;
    }
  }

  // 2. grammar mask
  const size_t masked = std::min(V, allowed.size());
  for (size_t i = 0; i < masked; ++i)
    if (!allowed[i]) x[i] = -std::numeric_limits<float>::infinity();

  // arg-max over the values that can be chosen (lowest id on ties)
  size_t best = V;
  float best_v = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < V; ++i)
    if (x[i] > best_v) {
      best_v = x[i];
      best = i;
    }
  if (best == V) return Error("no token can be sampled: every logit is masked or NaN");

  candidates_.resize(V);
  Candidate* c = candidates_.data();
  auto greedy = [&](size_t id) {
    c[0] = Candidate{id, 1.0f};
    return SamplingDistribution{std::span<const Candidate>(c, 1), 1.0f, true};
  };

  // 3. greedy
  if (p.temperature < 0.000001f) return greedy(best);

  // 4. temperature
  if (std::isnan(p.temperature)) return Error("no token can be sampled: the temperature is NaN");
  const float inv_t = static_cast<float>(1.0 / static_cast<double>(p.temperature));
  float m = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < V; ++i) {
    x[i] *= inv_t;  // an infinite temperature turns masked entries into NaN: still excluded
    if (x[i] > m) m = x[i];
  }
  if (m == -std::numeric_limits<float>::infinity())
    return Error("no token can be sampled: every logit is masked or NaN");

  // 5. softmax; NaN entries get probability 0
  if (m == std::numeric_limits<float>::infinity()) {
    size_t count = 0;
    for (size_t i = 0; i < V; ++i) count += x[i] == m;
    const float share = 1.0f / static_cast<float>(count);
    for (size_t i = 0; i < V; ++i) x[i] = x[i] == m ? share : 0.0f;
  } else {
    double s = 0.0;
    for (size_t i = 0; i < V; ++i) {
      const float e = std::isnan(x[i]) ? 0.0f : std::exp(x[i] - m);
      x[i] = e;
      s += e;
    }
    const float inv = static_cast<float>(1.0 / s);
    for (size_t i = 0; i < V; ++i) x[i] *= inv;
  }

  // 6-8. ordering, top-k, top-p. Entries of probability 0 (masked, NaN or
  // underflowed) would sort last and can never be drawn: the running sum
  // reaches any threshold at an earlier candidate. They are left out, which
  // keeps a grammar-masked step from sorting the whole vocabulary.
  size_t live = 0;
  for (size_t i = 0; i < V; ++i)
    if (x[i] > 0.0f) c[live++] = Candidate{i, x[i]};
  if (live == 0) return greedy(best);
  const size_t L = live;
  const bool top_k_cuts = p.top_k != 0 && p.top_k < L;
  const bool top_p_cuts = p.top_p < 1.0f;
  size_t n = L;
  if (top_k_cuts) {
    n = static_cast<size_t>(p.top_k);
    std::partial_sort(c, c + n, c + L, before);
    if (top_p_cuts) {
      float sum = 0.0f;
      if (size_t e = nucleus_end(c, 0, n, p.top_p, sum)) n = e;
    }
  } else if (top_p_cuts) {
    // Order a prefix first; the nucleus usually ends inside it.
    size_t sorted = std::min<size_t>(L, 1024);
    std::partial_sort(c, c + sorted, c + L, before);
    float sum = 0.0f;
    size_t e = nucleus_end(c, 0, sorted, p.top_p, sum);
    if (e == 0 && sorted < L) {
      std::sort(c + sorted, c + L, before);
      e = nucleus_end(c, sorted, L, p.top_p, sum);
    }
    if (e) n = e;
  } else {
    std::sort(c, c + L, before);
  }

  // 9. min-p, relative to the most probable candidate
  if (p.min_p > 0.0f && n > 1) {
    const float floor = p.min_p * c[0].prob;
    size_t keep = 1;
    while (keep < n && c[keep].prob >= floor) ++keep;
    n = keep;
  }

  float total = 0.0f;
  for (size_t i = 0; i < n; ++i) total += c[i].prob;
  if (!(total > 0.0f)) return greedy(c[0].id);
  return SamplingDistribution{std::span<const Candidate>(c, n), total, false};
}

uint32_t Sampler::draw(const SamplingDistribution& d) {
  if (d.greedy || d.kept.empty()) return d.kept.empty() ? 0 : static_cast<uint32_t>(d.kept[0].id);
  const uint32_t r = rng_.next_u32();
  const float u = static_cast<float>(r >> 8) * 0x1p-24f;
  const float threshold = d.total * u;
  float sum = 0.0f;
  for (const Candidate& c : d.kept) {
    sum += c.prob;
    if (sum >= threshold) return static_cast<uint32_t>(c.id);
  }
  return static_cast<uint32_t>(d.kept[0].id);
}

uint32_t Sampler::draw_given_draft(const SamplingDistribution& d, uint32_t draft) {
  if (d.greedy || d.kept.empty()) return d.kept.empty() ? 0 : static_cast<uint32_t>(d.kept[0].id);
  float pd = 0.0f;
  for (const Candidate& c : d.kept)
    if (c.id == draft) pd = c.prob;
  if (pd > 0.0f) {
    const uint32_t r = rng_.next_u32();
    const float u = static_cast<float>(r >> 8) * 0x1p-24f;  // [0, 1)
    if (u * d.total < pd) return draft;
  }
  // Rejected: the remaining candidates, renormalised.
  const float rest = d.total - pd;
  if (!(rest > 0.0f)) return draft;
  const uint32_t r = rng_.next_u32();
  const float threshold = rest * (static_cast<float>(r >> 8) * 0x1p-24f);
  float sum = 0.0f;
  const Candidate* last = nullptr;
  for (const Candidate& c : d.kept) {
    if (c.id == draft) continue;
    last = &c;
    sum += c.prob;
    if (sum >= threshold) return static_cast<uint32_t>(c.id);
  }
  return last != nullptr ? static_cast<uint32_t>(last->id) : draft;
}

}  // namespace quarn
