// Everything a loaded engine owns.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gbnf/gbnf.h"
#include "inference_step/batch.h"
#include "inference_step/draft_heads.h"
#include "inference_step/engine.h"
#include "kernels/thread_pool.h"
#include "kv_cache/kv_cache.h"
#include "loader/load_model.h"
#include "metrics/metrics.h"
#include "model/model.h"
#include "ops/rope.h"
#include "sampler/sampler.h"
#include "weight_streamer/weight_streamer.h"

namespace quarn {

struct EngineState {
  std::string path;
  std::unique_ptr<WeightStreamer> streamer;
  LoadedModel model;
  std::vector<std::string> token_texts;
  uint64_t vocab_size = 0;
  bool can_generate = false;
  ModelKind kind = ModelKind::Generation;
  Pooling pooling = Pooling::None;
  std::vector<float> enc_rows;  // embedding calls: the rows of one pass

  std::unique_ptr<kernels::ThreadPool> pool;
  // The family's layers over the mapped weights (absent for a file that
  // holds only a vocabulary).
  std::unique_ptr<Model> net;
  KvCache kv;

  SamplerSettings settings;
  std::unique_ptr<Sampler> sampler;
  std::optional<GrammarState> active_grammar;
  std::shared_ptr<const gbnf::Vocabulary> grammar_vocab;  // built on first use
  InferenceMetrics metrics;
  std::vector<float> last_hidden;
  std::vector<uint32_t> last_generated;  // ids of the latest call
  std::vector<uint32_t> last_prompt;     // ids the latest call was fed as its prompt
  // The ids whose positions the KV cache holds (a prefix the next call may
  // keep); empty when the cache state is unknown.
  std::vector<uint32_t> cached_ids;
  // The logits of the last prompt position of a call (prompt_logits_len
  // positions, the first of cached_ids): a call on the same prompt takes
  // them with the cached positions instead of computing that position again
  // in a one-token step, whose arithmetic is not the prompt's, so that
  // repeating a call repeats its numbers. 0: none.
  std::vector<float> prompt_logits;
  size_t prompt_logits_len = 0;
  uint64_t n_ctx = 0;  // context window in positions
  bool verbose = true;

  // Speculative decoding when a call does not say (unset: the engine
  // decides: on for greedy calls).
  std::optional<bool> speculative;
  // Drafts from the file's trained heads (absent: prompt lookup only).
  std::unique_ptr<TrainedDrafter> drafter;

  // per-call buffers, kept between calls
  std::vector<float> hidden, logits, row;
  std::vector<uint8_t> allowed;
  std::vector<uint32_t> drafts, feed_ids, logit_rows;
  std::vector<DeltaState> saved_recurrent;  // recurrent states before a verification step

  // Several calls at once (n_parallel > 1); last, so that its thread stops
  // before anything it uses goes.
  std::unique_ptr<BatchScheduler> batch;

};

// Pieces of a generation call that the single-sequence driver and the
// batched one share.
// The prompt's ids as a call feeds them (the BOS when the vocabulary adds
// one; never empty).
std::vector<uint32_t> prompt_context(const EngineState& s, const std::string& prompt);
// The error of a prompt longer than the context window.
Status prompt_fits(const EngineState& s, size_t n);
// The engine's sampling values with the call's overrides.
SamplingParams call_sampling_params(SamplingParams base, const CallSettings& call);
// Chooses the token of one row of logits: the grammar's mask, the sampling
// steps, and the draw (given the draft for this position, when there is
// one). Sets *grammar_exhausted when the grammar allows nothing.
Result<uint32_t> choose_token(std::span<const float> logits, const std::vector<uint32_t>& context,
                              const CallSettings& call, const SamplingParams& params, Sampler& sampler,
                              GrammarState* grammar, const uint32_t* draft, std::vector<uint8_t>& allowed_buf,
                              bool* grammar_exhausted);
// How many cached positions a call on `context` keeps: the prefix it shares
// with `cached_ids` (the ids whose positions kv holds), at most all but the
// last position (fed again so that the first step has a row to predict
// from), or every position when `whole_prompt` allows it and the cache kept
// the logits of this very prompt's last row (prompt_logits_len == its
// length). Cuts kv to that (clears it when it cannot be cut) and forgets
// the kept logits when their position goes.
size_t keep_cached_prefix(KvCache& kv, const std::vector<uint32_t>& cached_ids, size_t& prompt_logits_len,
                          const std::vector<uint32_t>& context, bool whole_prompt);
// The log-probability of `id` and the `top` most likely ids under the raw
// distribution of `logits`.
TokenLogprob token_logprob(std::span<const float> logits, uint32_t id, uint32_t top, std::vector<uint32_t>& order);

// The generation driver behind Engine::generate and Engine::complete.
Result<Completion> generate_sync(EngineState& s, const std::string& prompt, const CallSettings& call,
                                  const PieceSink& on_piece, bool echo);

}  // namespace quarn
