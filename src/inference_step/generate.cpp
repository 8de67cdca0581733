// The generation loop: start of a call, chunked prefill, one forward step
// ending in a sampled token, and the synchronous driver.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <string>

#include "inference_step/engine_state.h"
#include "inference_step/speculative.h"
#include "inference_step/stream_text.h"
#include "util/console.h"

namespace quarn {
namespace {

constexpr size_t kChunk = 512;
constexpr const char* kInterrupted = "generation interrupted";
using Clock = InferenceMetrics::Clock;

struct CallState {
  std::vector<uint32_t> context;  // everything fed so far
  std::vector<uint32_t> generated;
  size_t prefilled = 0;  // positions in the cache before the first step
  size_t fed = 0;        // positions in the cache now
  bool chunked = false;
  Clock::time_point decode_start;
  TrainedDrafter* drafter = nullptr;  // trained heads drafting in this call
};

// Feeds context[pos .. pos+n) and, when `want_logits`, leaves the last row's
// logits in s.logits.
Status feed(EngineState& s, CallState& c, size_t pos, size_t n, bool want_logits) {
  Model& m = *s.net;
  const uint32_t last = static_cast<uint32_t>(n - 1);
  if (want_logits) s.logits.resize(m.n_vocab());
  Status st = m.step(c.context.data() + pos, n, pos, want_logits ? std::span<const uint32_t>(&last, 1)
                                                                 : std::span<const uint32_t>(),
                     s.logits.data(), s.kv);
  if (!st.ok()) return st;
  c.fed = pos + n;
  return c.drafter != nullptr ? c.drafter->observe(c.context, pos, c.fed) : Status::Ok();
}

// Prefills context[c.prefilled ..) in whole chunks, leaving at least one
// position to the first step.
Status chunked_prefill(EngineState& s, CallState& c, const CallSettings& call, bool echo) {
  const size_t start = c.prefilled;
  const size_t n = c.context.size() - start;
  // Every position is fed once: the first step feeds what the chunks leave,
  // which is never nothing, so that it has a last position to predict from.
  const size_t chunks = (n - 1) / kChunk;
  if (echo) std::printf("Chunked prefill: %zu tokens \xE2\x86\x92 %zu chunks of %zu\n", n, chunks, kChunk);
  for (size_t ci = 0; ci < chunks; ++ci) {
    if (call.interrupted && call.interrupted()) return Error(kInterrupted);
    Status st = feed(s, c, start + ci * kChunk, kChunk, false);
    if (!st.ok()) return st;
    if (echo) {
      std::printf("  Chunk %zu/%zu prefilled (%zu tokens at pos %zu)\n", ci + 1, chunks, kChunk, start + ci * kChunk);
      std::fflush(stdout);
    }
  }
  c.prefilled = start + chunks * kChunk;
  return Status::Ok();
}

// Step 0: feeds what the prefill left (in chunks) and leaves the last
// row's logits in s.logits.
Status first_step(EngineState& s, CallState& c, bool echo) {
  const size_t L = c.context.size();
  auto t0 = Clock::now();
  if (c.fed == L) {
    // The whole prompt is cached with its last row's logits.
    s.logits.assign(s.prompt_logits.begin(), s.prompt_logits.end());
    s.last_hidden.clear();
    return Status::Ok();
  }
  // Long first steps (prompts shorter than a chunk but still long) run in
  // chunks too, so activations stay bounded.
  for (size_t pos = c.fed; pos < L;) {
    size_t n = std::min(kChunk, L - pos);
    Status st = feed(s, c, pos, n, pos + n == L);
    if (!st.ok()) return st;
    pos += n;
  }
  s.prompt_logits.assign(s.logits.begin(), s.logits.begin() + static_cast<std::ptrdiff_t>(s.net->n_vocab()));
  s.prompt_logits_len = L;
  s.last_hidden = s.net->last_hidden();
  if (echo) {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    size_t layers = s.net->n_layers();
    std::fprintf(stderr, "\n  \xE2\x9C\x93 Prefill: %zu layers in %.1fms (%.1fms/layer avg)\n", layers, ms,
                 layers ? ms / static_cast<double>(layers) : 0.0);
  }
  return Status::Ok();
}

// A later step: feeds context[c.fed ..) and then the k drafts in s.drafts,
// one model step, and leaves k + 1 rows of logits in s.logits (the row of
// the context's last token, then one per draft).
Status verify_step(EngineState& s, CallState& c, size_t k) {
  Model& m = *s.net;
  const size_t L = c.context.size(), from = c.fed, n = L - from + k;
  s.feed_ids.assign(c.context.begin() + static_cast<std::ptrdiff_t>(from), c.context.end());
  s.feed_ids.insert(s.feed_ids.end(), s.drafts.begin(), s.drafts.begin() + static_cast<std::ptrdiff_t>(k));
  s.logit_rows.resize(k + 1);
  for (size_t i = 0; i <= k; ++i) s.logit_rows[i] = static_cast<uint32_t>(L - 1 - from + i);
  s.logits.resize((k + 1) * m.n_vocab());
  Status st = m.step(s.feed_ids.data(), n, from, s.logit_rows, s.logits.data(), s.kv);
  if (st.ok()) c.fed = from + n;
  return st;
}

void clear_line() {
  std::fputs(line_clear().c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The log-probability of `id` and the `top` most likely ids under the raw
// distribution of `logits`.
TokenLogprob token_logprob(std::span<const float> logits, uint32_t id, uint32_t top, std::vector<uint32_t>& order) {
  float m = -std::numeric_limits<float>::infinity();
  for (float x : logits)
    if (x > m) m = x;
  double sum = 0.0;
  for (float x : logits)
    if (!std::isnan(x)) sum += std::exp(static_cast<double>(x) - m);
  const double log_z = static_cast<double>(m) + std::log(sum);
  auto lp = [&](uint32_t t) { return static_cast<float>(static_cast<double>(logits[t]) - log_z); };
  TokenLogprob r;
  r.id = id;
  r.logprob = id < logits.size() ? lp(id) : -std::numeric_limits<float>::infinity();
  const size_t n = std::min<size_t>(top, logits.size());
  if (n > 0) {
    order.resize(logits.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto before = [&](uint32_t a, uint32_t b) {
      const float x = std::isnan(logits[a]) ? -INFINITY : logits[a], y = std::isnan(logits[b]) ? -INFINITY : logits[b];
      return x > y || (x == y && a < b);
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
    for (size_t i = 0; i < n; ++i) r.top.emplace_back(order[i], lp(order[i]));
  }
  return r;
}

Result<uint32_t> choose_token(std::span<const float> logits, const std::vector<uint32_t>& context,
                              const CallSettings& call, const SamplingParams& params, Sampler& sampler,
                              GrammarState* grammar, const uint32_t* draft, std::vector<uint8_t>& allowed_buf,
                              bool* grammar_exhausted) {
  if (call.on_logits) call.on_logits(logits);
  std::span<const uint8_t> allowed;
  if (grammar != nullptr) {
    allowed_buf.assign(logits.size(), 0);
    size_t n_allowed = grammar->allowed_mask(std::span<uint8_t>(allowed_buf.data(), std::min(allowed_buf.size(), grammar->vocab_size())));
    if (n_allowed == 0) {
      *grammar_exhausted = true;
      return uint32_t{0};
    }
    allowed = allowed_buf;
  }
  auto d = sampler.distribution(params, logits, context, allowed);
  if (!d.ok()) return Error("Sampling failed: " + d.error().text);
  return draft != nullptr ? sampler.draw_given_draft(*d, *draft) : sampler.draw(*d);
}

SamplingParams call_sampling_params(SamplingParams params, const CallSettings& call) {
  if (call.temperature) params.temperature = *call.temperature;
  if (call.top_p) params.top_p = *call.top_p;
  if (call.top_k) params.top_k = *call.top_k;
  if (call.repetition_penalty) params.repetition_penalty = *call.repetition_penalty;
  if (call.min_p) params.min_p = *call.min_p;
  if (call.presence_penalty) params.presence_penalty = *call.presence_penalty;
  if (call.frequency_penalty) params.frequency_penalty = *call.frequency_penalty;
  if (!call.logit_bias.empty()) params.logit_bias = call.logit_bias;
  return params;
}

std::vector<uint32_t> prompt_context(const EngineState& s, const std::string& prompt) {
  std::vector<uint32_t> context;
  const Tokenizer& tok = s.model.tokenizer;
  if (tok.add_bos_token()) context.push_back(tok.bos_token_id());
  EncodeOptions eo;
  eo.add_special = false;
  eo.parse_special = true;
  tok.encode(prompt, eo, &context);
  // A model that adds no BOS still needs one position to predict from.
  if (context.empty()) context.push_back(tok.bos_token_id());
  return context;
}

Status prompt_fits(const EngineState& s, size_t n) {
  if (s.n_ctx != 0 && n > s.n_ctx)
    return Error("the prompt is " + std::to_string(n) + " tokens long, which does not fit the context window of " +
                 std::to_string(s.n_ctx) + " tokens");
  return Status::Ok();
}

size_t keep_cached_prefix(KvCache& kv, const std::vector<uint32_t>& cached_ids, size_t& prompt_logits_len,
                          const std::vector<uint32_t>& context, bool whole_prompt) {
  const size_t L = context.size();
  const size_t limit = std::min(cached_ids.size(), L - 1);
  size_t keep = 0;
  while (keep < limit && cached_ids[keep] == context[keep]) ++keep;
  // The same prompt as a call whose last prompt row is kept: every position
  // stays, and the first step takes that row's logits.
  if (whole_prompt && keep + 1 == L && prompt_logits_len == L && cached_ids.size() >= L &&
      cached_ids[L - 1] == context[L - 1])
    keep = L;
  if (keep > 0 && kv.can_truncate(keep)) {
    kv.truncate(keep);
  } else {
    keep = 0;
    kv.clear_all();
  }
  if (keep < prompt_logits_len) prompt_logits_len = 0;  // that position goes
  return keep;
}

Result<Completion> generate_sync(EngineState& s, const std::string& prompt, const CallSettings& call,
                                 const PieceSink& on_piece, bool echo) {
  // ---- begin_call ----
  s.metrics.clear();
  s.last_hidden.clear();
  s.metrics.start = Clock::now();
  CallState c;
  const Tokenizer& tok = s.model.tokenizer;
  c.context = prompt_context(s, prompt);
  s.metrics.prompt = c.context.size();
  s.last_prompt = c.context;
  s.last_generated.clear();
  if (Status st = prompt_fits(s, c.context.size()); !st.ok()) return st.error();

  // Speculation: asked by the call, else the engine's setting, else on for
  // greedy calls (where it cannot change a token; sampling keeps the
  // distribution but not a seed's exact draws).
  const float temperature = call.temperature.value_or(s.sampler->params().temperature);
  const bool speculate = call.speculative.value_or(s.speculative.value_or(temperature < 0.000001f));

  // Keep the cached positions of the prefix this prompt shares with what
  // the cache holds. (Trained draft heads follow the positions they were
  // fed: the whole prompt is fed again with them.)
  size_t keep = keep_cached_prefix(s.kv, s.cached_ids, s.prompt_logits_len, c.context, !s.drafter);
  s.cached_ids.clear();  // unknown until the call ends in order
  c.prefilled = c.fed = keep;
  s.metrics.reused = keep;
  if (s.drafter) {
    // Trained heads follow every settled position of a speculating call;
    // a call that does not speculate leaves them behind.
    s.drafter->keep(speculate ? keep : 0);
    if (speculate) c.drafter = s.drafter.get();
  }
  auto remember_cache = [&] { s.cached_ids.assign(c.context.begin(), c.context.begin() + static_cast<std::ptrdiff_t>(c.fed)); };

  if (c.context.size() - keep > kChunk) {
    Status st = chunked_prefill(s, c, call, echo);
    if (!st.ok()) {
      if (st.error().text == kInterrupted) remember_cache();
      return st.error();
    }
    c.chunked = true;
  }
  c.decode_start = Clock::now();

  // ---- sampling settings and grammar of this call ----
  SamplingParams params = call_sampling_params(s.sampler->params(), call);
  std::optional<Sampler> seeded;
  if (call.seed) seeded.emplace(Sampler::from_seed(params, seed_from_u64(*call.seed)));
  Sampler& sampler = seeded ? *seeded : *s.sampler;
  std::optional<GrammarState> call_grammar;
  if (call.grammar) call_grammar.emplace(call.grammar->clone());
  GrammarState* grammar = call_grammar ? &*call_grammar : (s.active_grammar ? &*s.active_grammar : nullptr);

  // ---- decode loop ----
  Completion result;
  result.prompt_tokens = c.context.size();
  result.reused_tokens = keep;
  result.finish_reason = "length";
  std::vector<uint32_t> order;
  StreamText out_text(call.stop_strings);
  auto emit = [&](const std::string& piece) {
    if (piece.empty()) return true;
    if (echo) {
      std::fputs(piece.c_str(), stdout);
      std::fflush(stdout);
    }
    return on_piece ? on_piece(piece) : true;
  };
  SpecController spec;
  spec.set_every_step(call.speculative_every_step);
  if (speculate) s.drafts.resize(kSpecMaxDraft);
  const size_t V = s.net->n_vocab();
  bool done = false;
  size_t step = 0;
  while (!done && c.generated.size() < call.max_tokens) {
    if (call.interrupted && call.interrupted()) {
      remember_cache();
      return Error(kInterrupted);
    }
    // The next step feeds the latest id at position L - 1: the window must
    // have room for it.
    const size_t L = c.context.size();
    if (s.n_ctx != 0 && step > 0 && L > s.n_ctx) break;
    auto t_step = Clock::now();
    size_t k = 0;  // drafts verified by this step
    const size_t fed_before = c.fed;  // cache positions before this step
    bool recurrent = false;           // the cache holds states that cannot be cut back
    if (step == 0) {
      Status st = first_step(s, c, echo);
      if (!st.ok()) return st.error();
    } else {
      if (speculate) {
        // Room: the rows of one step, the tokens still allowed (a step
        // emits up to k + 1) and the context window.
        size_t room = kSpecMaxRows - std::min(kSpecMaxRows, L - c.fed);
        room = std::min(room, call.max_tokens - c.generated.size() - 1);
        if (s.n_ctx != 0) room = std::min(room, s.n_ctx - std::min(s.n_ctx, L));
        room = std::min(room, kSpecMaxDraft);
        if (c.drafter != nullptr && room > 0 && c.drafter->ready(L - 1)) {
          // Trained heads draft what follows the latest token; drafting
          // costs, so the controller says how far first.
          auto made = c.drafter->draft(c.context.back(), L - 1, spec.want(room), s.drafts.data());
          if (!made.ok()) return made.error();
          k = made.value();
        } else if (room > 0) {
          // Prompt lookup (also when trained heads cannot draft: after a
          // call that did not speculate left them behind).
          size_t found = lookup_draft(c.context, room, s.drafts.data());
          if (call.speculative_every_step && found == 0) {
            // Tests of the draft path: shorter matches, and failing those the
            // last token repeated, so that every step verifies something.
            found = lookup_draft(c.context, room, s.drafts.data(), 4, 1);
            if (found == 0) std::fill(s.drafts.begin(), s.drafts.begin() + static_cast<std::ptrdiff_t>(found = room), c.context.back());
          }
          k = spec.want(found);
        }
      }
      recurrent = k > 0 && s.kv.has_recurrent();
      if (recurrent) s.kv.save_recurrent(s.saved_recurrent);
      Status st = verify_step(s, c, k);
      if (!st.ok()) return st.error();
      s.metrics.drafted += k;
    }
    size_t emitted = 0, accepted = 0;
    for (size_t i = 0; i <= k && !done; ++i) {
      std::span<const float> row(s.logits.data() + i * V, V);
      bool exhausted = false;
      auto next = choose_token(row, c.context, call, params, sampler, grammar, i < k ? &s.drafts[i] : nullptr, s.allowed,
                               &exhausted);
      if (!next.ok()) return next.error();
      if (exhausted) {
        result.finish_reason = "grammar";
        done = true;
        break;
      }
      const uint32_t id = next.value();
      auto now = Clock::now();
      if (step == 0 && !s.metrics.first_token) s.metrics.first_token = now;
      s.metrics.generated += 1;
      s.metrics.last_token = now;
      ++emitted;
      if (tok.is_eog(id)) {
        result.finish_reason = "stop";
        emit(out_text.finish());
        if (echo) {
          clear_line();
          std::fputs("\n[EOS]\n", stdout);
        }
        done = true;
        break;
      }
      if (call.logprobs) result.logprobs.push_back(token_logprob(row, id, *call.logprobs, order));
      if (grammar != nullptr) grammar->advance_token(id);
      c.generated.push_back(id);
      c.context.push_back(id);
      s.last_generated.push_back(id);
      bool keep_going = emit(out_text.push(tok.token_bytes(id)));
      if (out_text.stopped() || !keep_going) {
        result.finish_reason = "stop";
        done = true;
      }
      if (echo) {
        if (auto line = live_speed_line(c.decode_start, Clock::now(), c.generated.size())) {
          std::fputs(line->c_str(), stderr);
          std::fflush(stderr);
        }
      } else if (call.stream_report && console_enabled()) {
        double elapsed = seconds_between(c.decode_start, Clock::now());
        if (elapsed > 0) {
          std::fputs(speed_line(static_cast<double>(c.generated.size()) / elapsed, c.generated.size(), elapsed, 2).c_str(),
                     stderr);
          std::fflush(stderr);
        }
      }
      if (c.generated.size() >= call.max_tokens) done = true;
      if (i < k && id == s.drafts[i]) {
        ++accepted;
      } else {
        break;
      }
    }
    size_t settled = c.fed;  // positions whose tokens the model has confirmed
    if (k > 0) {
      s.metrics.accepted += accepted;
      // The cache holds context[0 .. L) and the k drafts; the first
      // `accepted` drafts are now context too, the rest go.
      settled = L + std::min(accepted, emitted);
      c.fed = roll_back_drafts(s.kv, recurrent, s.saved_recurrent, fed_before, settled, c.fed);
      s.last_hidden.clear();  // the last row was a draft's
    } else if (step > 0) {
      s.last_hidden = s.net->last_hidden();
    }
    if (step > 0 && c.drafter != nullptr) {
      // The heads see every settled position, also those a recurrent
      // rollback makes the trunk feed again (their rows' hidden states are
      // the bits the next step recomputes), so they can draft at once.
      Status st = c.drafter->observe(c.context, fed_before, settled);
      if (!st.ok()) return st.error();
    }
    if (k > 0)
      spec.spec_step(k, emitted, seconds_between(t_step, Clock::now()));
    else if (step > 0 && L - fed_before == 1)
      spec.plain_step(seconds_between(t_step, Clock::now()));
    ++step;
  }
  remember_cache();
  // A generation cut by max_tokens or the window leaves out a character it
  // did not finish; one the model ended keeps it as U+FFFD.
  emit(result.finish_reason == "length" ? out_text.finish_cut() : out_text.finish());
  if (echo) {
    clear_line();
    std::fputs("\n", stdout);
    s.metrics.print_box(stdout);  // the box and its newline
  }
  if (!echo && call.stream_report && console_enabled()) {
    clear_line();
    s.metrics.print_box(stdout);
  }
  result.text = std::string(out_text.text());
  result.completion_tokens = c.generated.size();
  return result;
}

}  // namespace quarn
