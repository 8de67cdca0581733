// Speculative decoding by prompt lookup: drafts come from the text itself
// (the tokens that followed the latest earlier occurrence of the context's
// last few tokens), the model checks all of them in one step over several
// tokens, and the loop keeps the longest prefix the model itself would have
// produced plus the model's own next token. Nothing here changes a token:
// at temperature 0 the output is the plain loop's, and when sampling each
// draft is accepted with the model's probability for it (see
// Sampler::draw_given_draft). The loop lives in generate.cpp; this file holds
// the drafting and the controller that decides how far to speculate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kv_cache/kv_cache.h"

namespace quarn {

// The most tokens one step feeds (the pending ones, the context's last token
// and the drafts). Kept below the row count from which the matrix products
// switch to their prompt kernels, so that every row is computed exactly as a
// one-token step computes it.
inline constexpr size_t kSpecMaxRows = 15;
inline constexpr size_t kSpecMaxDraft = 14;

// Writes to `out` (room for max_draft) the tokens that followed the latest
// earlier occurrence of the longest suffix of `ctx` (max_ngram down to
// min_ngram tokens), continued periodically past the end of the context
// (the two occurrences' distance as the period), and returns how many:
// max_draft, or 0 when no suffix recurs.
// After a step that verified drafts, whose cache held `fed_before`
// positions and now holds `fed`: positions from `valid` on go. Layers with a
// recurrent state cannot be cut back: the states return to `saved` (taken
// before the step) and the cache to `fed_before`, and the next step feeds the
// kept tokens again. Returns the positions the cache holds now.
size_t roll_back_drafts(KvCache& kv, bool recurrent, const std::vector<DeltaState>& saved, size_t fed_before,
                        size_t valid, size_t fed);

size_t lookup_draft(std::span<const uint32_t> ctx, size_t max_draft, uint32_t* out, size_t max_ngram = 4,
                    size_t min_ngram = 2);

// Decides per step how many drafts to verify. It measures what a step over
// several tokens costs against a one-token step and what the drafts yield,
// and backs off (for a growing number of steps) when speculation stops
// paying: drafts rejected, or multi-token steps too slow for their gain.
class SpecController {
 public:
  // How many drafts to verify at the next step (0: a plain step); at most
  // `available`.
  size_t want(size_t available);
  // Drafts at every step, whatever they yield (tests).
  void set_every_step(bool on) { every_step_ = on; }
  // A plain one-token step took `seconds`.
  void plain_step(double seconds);
  // A step verifying `drafted` drafts took `seconds` and emitted `emitted`
  // tokens (accepted drafts plus the model's own).
  void spec_step(size_t drafted, size_t emitted, double seconds);

  size_t draft_len() const { return len_; }

 private:
  double t1_ = 0.0;     // one-token step, seconds (running average)
  double gain_ = 1.0;   // tokens per one-token-step time, running average
  size_t len_ = 4;      // drafts per step
  size_t cooldown_ = 0; // plain steps left before trying again
  size_t backoff_ = 8;  // next cooldown
  size_t plain_seen_ = 0;
  bool every_step_ = false;
};

}  // namespace quarn
