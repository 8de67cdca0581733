#include "inference_step/speculative.h"

#include "util/result.h"

#include <algorithm>

namespace quarn {

size_t lookup_draft(std::span<const uint32_t> ctx, size_t max_draft, uint32_t* out, size_t max_ngram,
                    size_t min_ngram) {
  const size_t L = ctx.size();
  if (max_draft == 0 || min_ngram == 0) return 0;
  for (size_t n = std::min(max_ngram, L > 0 ? L - 1 : 0); n >= min_ngram; --n) {
    const uint32_t* suffix = ctx.data() + L - n;
    // Latest earlier occurrence: a start i < L - n whose n tokens equal the
    // suffix and which has at least one token after it.
    for (size_t i = L - n; i-- > 0;) {
      if (ctx[i] != suffix[0] || !std::equal(suffix, suffix + n, ctx.data() + i)) continue;
      // What followed it, up to the end of the context; past that the
      // text repeats with the distance between the two occurrences as its
      // period (a loop drafts as far as it is allowed, not one turn).
      const size_t from = i + n, period = L - from;
      for (size_t j = 0; j < max_draft; ++j) out[j] = j < period ? ctx[from + j] : out[j - period];
      return max_draft;
    }
  }
  return 0;
}

size_t SpecController::want(size_t available) {
  if (available == 0) return 0;
  if (every_step_) return std::min(available, kSpecMaxDraft);
  if (cooldown_ > 0) {
    --cooldown_;
    return 0;
  }
  // The cost of a one-token step is known before speculating.
  if (plain_seen_ == 0) return 0;
  return std::min(available, len_);
}

void SpecController::plain_step(double seconds) {
  t1_ = plain_seen_ == 0 ? seconds : 0.8 * t1_ + 0.2 * seconds;
  ++plain_seen_;
}

void SpecController::spec_step(size_t drafted, size_t emitted, double seconds) {
  // Tokens this step gave per the time a one-token step takes: above 1 the
  // step paid.
  const double g = seconds > 0.0 && t1_ > 0.0 ? static_cast<double>(emitted) * t1_ / seconds : 1.0;
  gain_ = 0.7 * gain_ + 0.3 * g;
  // Draft length follows acceptance: longer after a fully accepted step,
  // back to what was accepted after a rejection.
  const size_t accepted = emitted > 0 ? emitted - 1 : 0;
  if (accepted >= drafted)
    len_ = std::min(kSpecMaxDraft, 2 * len_);
  else
    len_ = std::max<size_t>(1, std::min(len_, accepted + 1));
  if (gain_ < 0.9) {
    cooldown_ = backoff_;
    backoff_ = std::min<size_t>(backoff_ * 2, 512);
    gain_ = 1.0;
    len_ = 2;
  } else if (g > 1.2) {
    backoff_ = 8;
  }
}

size_t roll_back_drafts(KvCache& kv, bool recurrent, const std::vector<DeltaState>& saved, size_t fed_before,
                        size_t valid, size_t fed) {
  if (valid >= fed) return fed;
  if (recurrent) {
    kv.restore_recurrent(saved);
    kv.truncate(fed_before);
    return fed_before;
  }
  QUARN_CHECK(kv.can_truncate(valid), "speculative rollback beyond what the cache keeps");
  kv.truncate(valid);
  return valid;
}

}  // namespace quarn
