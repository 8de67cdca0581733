#include "inference_step/draft_heads.h"

#include <algorithm>
#include <cmath>

namespace quarn {

uint32_t argmax_id(std::span<const float> logits) {
  uint32_t best = 0;
  float v = -INFINITY;
  for (size_t i = 0; i < logits.size(); ++i)
    if (logits[i] > v) v = logits[i], best = static_cast<uint32_t>(i);
  return best;
}

TrainedDrafter::TrainedDrafter(Model& m, kernels::KvType kv)
    : m_(m),
      cache_(m.n_draft_blocks() > 0 ? m.arch().draft_blocks[0].layer + 1 : 0, kv),
      h_(m.n_embd(), 0.0f),
      h_next_(m.n_embd()),
      logits_(m.n_vocab()) {}

void TrainedDrafter::keep(uint64_t n) {
  if (n == 0) {
    cache_.clear_all();
    observed_ = 0;
    have_h_ = false;
    broken_ = false;
    return;
  }
  // Positions the trunk keeps but the heads never saw cannot be filled in.
  broken_ = observed_ < n;
  if (broken_) return;
  if (n < observed_) {
    cache_.truncate(n);
    observed_ = n;
    // The hidden state of position n - 1 is gone; the block pairs the next
    // position with zeros once, and the next trunk step brings a real one.
    std::fill(h_.begin(), h_.end(), 0.0f);
  }
}

Status TrainedDrafter::observe(std::span<const uint32_t> context, uint64_t from, uint64_t upto) {
  if (broken_ || upto <= observed_) return Status::Ok();
  if (from > observed_) {
    // Positions the heads never saw: the block's cache would fall out of
    // step with the positions it stands for.
    broken_ = true;
    return Status::Ok();
  }
  const size_t d = m_.n_embd(), n = static_cast<size_t>(upto - observed_);
  const float* rows = m_.rows_hidden() + (observed_ - from) * d;  // row of position observed_
  from = observed_;
  if (m_.n_draft_blocks() > 0) {
    // Position p pairs its token with the hidden state of p - 1: the one
    // carried from the previous step, then this step's rows.
    pairs_.resize(n * d);
    if (from == 0) std::fill(h_.begin(), h_.end(), 0.0f);
    std::copy(h_.begin(), h_.end(), pairs_.begin());
    if (n > 1) std::copy(rows, rows + (n - 1) * d, pairs_.begin() + static_cast<std::ptrdiff_t>(d));
    Status st = m_.draft_block_step(0, context.data() + from, pairs_.data(), n, from, nullptr, nullptr, cache_);
    if (!st.ok()) return st;
  }
  std::copy(rows + (n - 1) * d, rows + n * d, h_.begin());
  have_h_ = true;
  observed_ = upto;
  return Status::Ok();
}

Result<size_t> TrainedDrafter::draft(uint32_t next, uint64_t pos, size_t max, uint32_t* out) {
  if (!ready(pos) || max == 0) return size_t{0};
  size_t made = 0;
  if (m_.n_draft_blocks() > 0) {
    // Each proposal feeds the next: the block's h' stands in for the
    // trunk's hidden state. Its cache entries are temporary.
    uint32_t tok = next;
    pairs_.assign(h_.begin(), h_.end());
    Status st = Status::Ok();
    for (; made < max; ++made) {
      st = m_.draft_block_step(0, &tok, pairs_.data(), 1, pos + made, logits_.data(), h_next_.data(), cache_);
      if (!st.ok()) break;
      tok = out[made] = argmax_id(logits_);
      pairs_.swap(h_next_);
    }
    cache_.truncate(pos);
    if (!st.ok()) return st.error();
    return made;
  }
  for (; made < std::min(max, m_.n_residual_heads()); ++made) {
    Status st = m_.residual_head_logits(made, h_.data(), logits_.data());
    if (!st.ok()) return st.error();
    out[made] = argmax_id(logits_);
  }
  return made;
}

}  // namespace quarn
