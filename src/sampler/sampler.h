// Turns one row of logits into a token id.
//
// Order of the steps (each documented on `Sampler::distribution`):
// repetition penalty over the history, the grammar mask, temperature (a
// greedy arg-max below 1e-6), softmax, a stable ordering of the candidates
// (probability descending, ties by ascending id), top-k, top-p, and one draw
// of a 32-bit word from the ChaCha12 generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sampler/chacha.h"
#include "util/result.h"

namespace quarn {

struct SamplingParams {
  float temperature = 0.7f;         // below 0.000001: greedy
  float top_p = 0.9f;               // 1.0 or more: no nucleus cut
  uint64_t top_k = 40;              // 0: no cut
  float repetition_penalty = 1.1f;  // exactly 1.0: off
  float min_p = 0.0f;               // 0: off; else drop candidates below min_p * the top probability
  float presence_penalty = 0.0f;    // subtracted once from every id in the history
  float frequency_penalty = 0.0f;   // subtracted once per occurrence in the history
  // Added to the raw logits of the given ids before anything else.
  std::vector<std::pair<uint32_t, float>> logit_bias;
};

struct Candidate {
  uint64_t id;
  float prob;
};

// What the steps before the draw leave: the kept candidates, most probable
// first, with their (not renormalised) probabilities and the sum of those.
// `greedy` means the choice is kept[0] and no random word is drawn.
struct SamplingDistribution {
  std::span<const Candidate> kept;
  float total = 0.0f;
  bool greedy = false;
};

class Sampler {
 public:
  Sampler(SamplingParams params, ChaCha12Rng rng);

  // Keyed from the kernel's entropy source; fails with
  // "from_entropy failed: {error}".
  static Result<Sampler> from_entropy(SamplingParams params);
  // Reproducible sampling (tests, draft checks).
  static Sampler from_seed(SamplingParams params, const ChaCha12Rng::Seed& seed);

  const SamplingParams& params() const { return params_; }
  void set_params(const SamplingParams& p) { params_ = p; }
  ChaCha12Rng& rng() { return rng_; }

  // One token id from `logits` (length V). `history` is every id of the
  // context so far, repeats included. `allowed` is the grammar's mask, one
  // byte per token text (nonzero = allowed); an empty span means no grammar.
  // Ids at or past allowed.size() are never masked.
  //
  // Fails when no token can be chosen: V is 0, or every logit is -inf
  // (masked) or NaN after the penalty and the mask. NaN logits are never
  // chosen.
  Result<uint32_t> sample(std::span<const float> logits, std::span<const uint32_t> history,
                          std::span<const uint8_t> allowed = {});
  // The same with other parameters for this one call (the generator is still
  // this sampler's).
  Result<uint32_t> sample(const SamplingParams& params, std::span<const float> logits,
                          std::span<const uint32_t> history, std::span<const uint8_t> allowed = {});

  // Every step but the draw. The result points into this sampler's buffers
  // and stays valid until the next call on it.
  //  0. logit bias: x[id] += bias for each listed id < V;
  //  1. repetition penalty (unless exactly 1.0; NaN counts as not 1.0): for
  //     each history id t < V, in order and with repeats, x[t] becomes
  //     x / penalty when x > 0 and x * penalty otherwise; then, when set,
  //     x[t] -= frequency_penalty * count(t) + presence_penalty for every
  //     distinct history id;
  //  2. grammar mask: ids below min(V, allowed.size()) that are not allowed
  //     get -inf;
  //  3. temperature < 0.000001: greedy -- the arg-max, lowest id on ties;
  //  4. x * (1 / temperature), the reciprocal taken in double;
  //  5. softmax;
  //  6. candidates ordered by probability descending, ties by ascending id;
  //  7. top-k when 0 < top_k < V;
  //  8. top-p when top_p < 1: cut after the first candidate at which the
  //     running sum of probabilities reaches top_p (that one stays);
  //  9. min_p > 0: cut before the first candidate whose probability is
  //     below min_p times the first one's.
  // Only the candidates that the cuts need are ordered; the result is the
  // same as a full stable sort.
  Result<SamplingDistribution> distribution(const SamplingParams& params, std::span<const float> logits,
                                            std::span<const uint32_t> history,
                                            std::span<const uint8_t> allowed = {});

  // The draw: u = (r >> 8) * 2^-24 from one 32-bit word r, threshold =
  // total * u; the first candidate whose running sum reaches the threshold,
  // or the first candidate if rounding never gets there. A greedy
  // distribution returns kept[0] without drawing.
  uint32_t draw(const SamplingDistribution& d);

  // The draw when a deterministic draft proposed `draft` for this position
  // (speculative decoding): the draft is taken with probability p(draft)
  // (its share of `total`; 0 when it is not a candidate), otherwise one
  // candidate is drawn from the others with their shares renormalised. The
  // result has exactly the distribution of draw(d). A greedy distribution
  // returns kept[0] without drawing.
  uint32_t draw_given_draft(const SamplingDistribution& d, uint32_t draft);

 private:
  SamplingParams params_;
  ChaCha12Rng rng_;
  std::vector<float> work_;           // the logits after penalty and mask, then probabilities
  std::vector<Candidate> candidates_;
  std::vector<uint32_t> counts_;      // the history, sorted (presence/frequency penalties)
};

// The generator key for a 64-bit seed: its bytes, little-endian, then zeros.
inline ChaCha12Rng::Seed seed_from_u64(uint64_t seed) {
  ChaCha12Rng::Seed key{};
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(seed >> (8 * i));
  return key;
}

// The sampling entry point of the generation loop.
inline Result<uint32_t> sample_token(Sampler& sampler, std::span<const float> logits,
                                     std::span<const uint32_t> history,
                                     std::span<const uint8_t> allowed = {}) {
  return sampler.sample(logits, history, allowed);
}

}  // namespace quarn
