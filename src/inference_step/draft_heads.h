// Drafts from the trained heads a model file carries, for speculative
// decoding: a multi-token prediction block (a decoder layer of its own with
// its own cache, fed the trunk's final-normed hidden states) or residual
// heads over the last hidden state. Files without such heads draft by
// prompt lookup (speculative.h). Whatever drafts, the model's verification
// decides every token, so the heads only change the speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kv_cache/kv_cache.h"
#include "model/model.h"
#include "util/result.h"

namespace quarn {

class TrainedDrafter {
 public:
  TrainedDrafter(Model& m, kernels::KvType kv);
  // Whether the model carries heads to draft with.
  static bool available(const Model& m) { return m.n_draft_blocks() > 0 || m.n_residual_heads() > 0; }

  // The trunk's cache keeps its first `n` positions (a new call, a reset,
  // a call that does not speculate: n = 0 forgets everything). Drafting
  // stays off until the next keep() when the heads missed positions the
  // trunk keeps.
  void keep(uint64_t n);
  // The model's last step fed context[from ..) and left the hidden states
  // of its rows (Model::rows_hidden); context[from, upto) is now settled
  // (the rest were rejected drafts). Positions seen before are skipped.
  Status observe(std::span<const uint32_t> context, uint64_t from, uint64_t upto);
  // Whether draft() can follow the token at position `pos`: the heads have
  // seen every position before it.
  bool ready(uint64_t pos) const { return !broken_ && have_h_ && pos == observed_; }
  // Writes up to `max` tokens expected after `next` (the token at position
  // `pos`) and returns how many.
  Result<size_t> draft(uint32_t next, uint64_t pos, size_t max, uint32_t* out);

  // Positions the block's cache holds (tests).
  uint64_t observed() const { return observed_; }
  const KvCache& block_cache() const { return cache_; }

 private:
  Model& m_;
  KvCache cache_;          // the prediction block's own keys and values
  uint64_t observed_ = 0;  // settled positions the heads have seen
  bool have_h_ = false;    // h_ is the hidden state of position observed_ - 1
  bool broken_ = false;
  std::vector<float> h_, pairs_, h_next_, logits_;
};

// The arg-max of a row of logits (lowest id on ties, NaN never chosen).
uint32_t argmax_id(std::span<const float> logits);

}  // namespace quarn
