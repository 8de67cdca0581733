#include "inference_step/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include "inference_step/engine_state.h"
#include "inference_step/speculative.h"
#include "inference_step/stream_text.h"
#include "util/console.h"

namespace quarn {
namespace {

constexpr size_t kChunk = 512;  // prompt rows per step, as a call alone feeds them
constexpr const char* kInterrupted = "generation interrupted";
using Clock = InferenceMetrics::Clock;

enum class Cancel : int { None, Stop, Interrupt };

}  // namespace

struct BatchScheduler::Call {
  // Set by the caller before the call is queued.
  std::vector<uint32_t> context;  // prompt, then every generated id
  CallSettings call;
  SamplingParams params;
  std::optional<Sampler> seeded;
  std::optional<GrammarState> grammar;
  StreamText text;
  InferenceMetrics metrics;
  bool speculate = false;  // drafts are verified while the call runs alone
  SpecController spec;

  // The scheduler's.
  enum class Phase { Prefill, Ready, Decode } phase = Phase::Prefill;
  Slot* slot = nullptr;
  size_t fed = 0;         // positions in the slot's cache
  size_t chunked_to = 0;  // whole prompt chunks are fed up to here without logits
  size_t prompt_len = 0;
  Completion result;
  bool ended = false;  // set by advance(): finish at the end of the round
  bool eos = false;    // the model ended it

  // Between the two, under mu_.
  std::deque<std::string> pieces;
  bool finished = false;
  std::optional<Error> error;
  std::condition_variable cv;
  std::atomic<int> cancel{static_cast<int>(Cancel::None)};

  explicit Call(std::vector<std::string> stops) : text(std::move(stops)) {}
  Sampler& sampler(EngineState& s) { return seeded ? *seeded : *s.sampler; }
};

struct BatchScheduler::Slot {
  KvCache kv;
  std::vector<uint32_t> cached_ids;   // the ids whose positions kv holds
  std::vector<float> prompt_logits;   // the last prompt row's logits of the slot's latest call
  size_t prompt_logits_len = 0;       // that prompt's length (0: none)
  std::vector<float> logits;          // this round's row for its call
  Call* call = nullptr;
  uint64_t last_used = 0;             // when a call last took the slot
};

BatchScheduler::BatchScheduler(EngineState& s, size_t n_slots) : s_(s) {
  for (size_t i = 0; i < std::max<size_t>(n_slots, 1); ++i) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->kv = KvCache(s.kv.n_layers(), s.kv.type());
  }
  thread_ = std::thread([this] { loop(); });
}

BatchScheduler::~BatchScheduler() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

Result<Completion> BatchScheduler::run(const std::string& prompt, const CallSettings& call, const PieceSink& on_piece,
                                       bool echo) {
  auto c = std::make_unique<Call>(call.stop_strings);
  c->context = prompt_context(s_, prompt);
  c->prompt_len = c->context.size();
  if (Status st = prompt_fits(s_, c->context.size()); !st.ok()) return st.error();
  c->call = call;
  c->params = call_sampling_params(s_.sampler->params(), call);
  if (call.seed) c->seeded.emplace(Sampler::from_seed(c->params, seed_from_u64(*call.seed)));
  if (call.grammar) c->grammar.emplace(call.grammar->clone());
  // Speculation (while the call runs alone): as the call or the engine
  // says, else on for greedy calls.
  c->speculate = call.speculative.value_or(s_.speculative.value_or(c->params.temperature < 0.000001f));
  c->spec.set_every_step(call.speculative_every_step);
  c->metrics.start = Clock::now();
  c->metrics.prompt = c->context.size();
  if (call.max_tokens == 0) {
    // Nothing to generate: no step at all.
    std::lock_guard<std::mutex> l(mu_);
    last_metrics_ = c->metrics;
    last_prompt_ = c->context;
    last_generated_.clear();
    Completion r;
    r.finish_reason = "length";
    r.prompt_tokens = c->context.size();
    return r;
  }

  std::unique_lock<std::mutex> l(mu_);
  if (!fault_.empty()) return Error(fault_);
  waiting_.push_back(c.get());
  work_.notify_all();
  for (;;) {
    c->cv.wait_for(l, std::chrono::milliseconds(50), [&] { return c->finished || !c->pieces.empty(); });
    while (!c->pieces.empty()) {
      std::string piece = std::move(c->pieces.front());
      c->pieces.pop_front();
      l.unlock();
      if (echo) {
        std::fputs(piece.c_str(), stdout);
        std::fflush(stdout);
      }
      // Once the consumer went away it is given nothing more.
      if (on_piece && c->cancel.load() == static_cast<int>(Cancel::None) && !on_piece(piece))
        c->cancel.store(static_cast<int>(Cancel::Stop));
      l.lock();
    }
    if (c->finished) break;
    if (call.interrupted) {
      l.unlock();
      const bool stop = call.interrupted();
      l.lock();
      if (stop) c->cancel.store(static_cast<int>(Cancel::Interrupt));
    }
  }
  if (c->error) return *c->error;
  if (echo) {
    std::fputs(c->eos ? "\n[EOS]\n\n" : "\n", stdout);
    c->metrics.print_box(stdout);
  } else if (call.stream_report && console_enabled()) {
    c->metrics.print_box(stdout);
  }
  return std::move(c->result);
}

void BatchScheduler::reset() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& sl : slots_)
    if (sl->call == nullptr) {
      sl->kv.clear_all();
      sl->cached_ids.clear();
      sl->prompt_logits_len = 0;
    }
  last_metrics_.clear();
}

InferenceMetrics BatchScheduler::last_metrics() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_metrics_;
}
std::vector<uint32_t> BatchScheduler::last_prompt() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_prompt_;
}
std::vector<uint32_t> BatchScheduler::last_generated() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_generated_;
}

void BatchScheduler::admit() {
  while (!waiting_.empty()) {
    Call& c = *waiting_.front();
    // The free slot holding the longest part of the prompt; when none
    // holds more than its first id (the BOS), the one idle the longest, so
    // that a cache others may reuse is kept where possible.
    Slot* best = nullptr;
    Slot* oldest = nullptr;
    size_t best_len = 0;
    for (auto& sl : slots_) {
      if (sl->call != nullptr) continue;
      size_t n = 0;
      const size_t lim = std::min(sl->cached_ids.size(), c.context.size());
      while (n < lim && sl->cached_ids[n] == c.context[n]) ++n;
      if (best == nullptr || n > best_len) best = sl.get(), best_len = n;
      if (oldest == nullptr || sl->last_used < oldest->last_used) oldest = sl.get();
    }
    if (best == nullptr) return;
    if (best_len <= 1) best = oldest;
    best->last_used = ++uses_;
    waiting_.pop_front();
    Slot& sl = *best;
    sl.call = &c;
    c.slot = &sl;
    // Keep the cached prefix (a repeated prompt whose last row's logits the
    // slot kept keeps every position, so that it repeats its numbers).
    const size_t L = c.context.size();
    const size_t keep = keep_cached_prefix(sl.kv, sl.cached_ids, sl.prompt_logits_len, c.context, true);
    sl.cached_ids.clear();
    c.fed = keep;
    c.result.prompt_tokens = L;
    c.result.reused_tokens = keep;
    c.result.finish_reason = "length";
    c.metrics.reused = keep;
    // Whole chunks first (without logits), then the rest in one step, as a
    // call alone feeds its prompt: the same rows in the same steps.
    c.chunked_to = L - keep > kChunk ? keep + (L - keep - 1) / kChunk * kChunk : keep;
    if (keep == L) {
      sl.logits = sl.prompt_logits;
      c.phase = Call::Phase::Ready;
    } else {
      c.phase = Call::Phase::Prefill;
    }
  }
}

void BatchScheduler::loop() {
  std::unique_lock<std::mutex> l(mu_);
  std::vector<Call*> running;
  for (;;) {
    auto busy = [&] {
      for (auto& sl : slots_)
        if (sl->call != nullptr) return true;
      return false;
    };
    work_.wait(l, [&] { return stop_ || !waiting_.empty() || busy(); });
    if (stop_) {
      for (Call* c : waiting_) {
        c->error = Error("the engine is shutting down");
        c->finished = true;
        c->cv.notify_all();
      }
      waiting_.clear();
      for (auto& sl : slots_)
        if (sl->call != nullptr) {
          sl->call->error = Error("the engine is shutting down");
          sl->call->finished = true;
          sl->call->cv.notify_all();
          sl->call = nullptr;
        }
      return;
    }
    if (!fault_.empty()) {
      for (Call* c : waiting_) {
        c->error = Error(fault_);
        c->finished = true;
        c->cv.notify_all();
      }
      waiting_.clear();
      continue;
    }
    admit();
    running.clear();
    for (auto& sl : slots_) {
      Call* c = sl->call;
      if (c == nullptr) continue;
      const Cancel why = static_cast<Cancel>(c->cancel.load());
      if (why == Cancel::Interrupt) {
        c->error = Error(kInterrupted);
        finish(*c);
      } else if (why == Cancel::Stop) {
        c->result.finish_reason = "stop";
        finish(*c);
      } else {
        running.push_back(c);
      }
    }
    if (running.empty()) continue;
    const bool alone = running.size() == 1 && waiting_.empty();
    l.unlock();
    Status st = Status::Ok();
    std::string fault;
    try {
      st = round(running, alone);
    } catch (const Fault& f) {
      fault = f.what;
    } catch (const std::exception& e) {
      fault = e.what();
    }
    l.lock();
    if (!fault.empty()) fault_ = "Engine mutex poisoned: " + fault;
    for (Call* c : running) {
      if (!fault.empty()) c->error = Error(fault_);
      else if (!st.ok()) c->error = st.error();
      if (c->ended || !st.ok() || !fault.empty()) finish(*c);
    }
    for (Call* c : running)
      if (!c->pieces.empty()) c->cv.notify_all();
  }
}

Status BatchScheduler::round(std::vector<Call*>& running, bool alone) {
  Model& m = *s_.net;
  const size_t V = m.n_vocab();
  // One prefill unit of one call (taking turns), so that a long prompt
  // holds up the others by one chunk at most.
  std::vector<Call*>& prefilling = prefilling_;
  prefilling.clear();
  for (Call* c : running)
    if (c->phase == Call::Phase::Prefill) prefilling.push_back(c);
  if (!prefilling.empty()) {
    Call& c = *prefilling[next_prefill_++ % prefilling.size()];
    Slot& sl = *c.slot;
    const size_t L = c.context.size();
    if (c.fed < c.chunked_to) {
      if (Status st = m.step(c.context.data() + c.fed, kChunk, c.fed, {}, nullptr, sl.kv); !st.ok()) return st;
      c.fed += kChunk;
    } else {
      for (size_t pos = c.fed; pos < L;) {
        const size_t n = std::min(kChunk, L - pos);
        const uint32_t last = static_cast<uint32_t>(n - 1);
        const bool want = pos + n == L;
        sl.logits.resize(V);
        if (Status st = m.step(c.context.data() + pos, n, pos, want ? std::span<const uint32_t>(&last, 1)
                                                                    : std::span<const uint32_t>(),
                               sl.logits.data(), sl.kv);
            !st.ok())
          return st;
        pos += n;
      }
      c.fed = L;
      sl.prompt_logits = sl.logits;
      sl.prompt_logits_len = L;
      c.phase = Call::Phase::Ready;
    }
  }
  // Calls whose first token waits on the prompt's logits take it now.
  for (Call* c : running)
    if (c->phase == Call::Phase::Ready) {
      c->phase = Call::Phase::Decode;
      if (!advance(*c, c->slot->logits)) c->ended = true;
    }
  // A call running alone verifies drafts when it has some worth it (its
  // tokens stay what plain steps give: every row keeps its one-row bits).
  if (alone && running[0]->speculate && !running[0]->ended && running[0]->phase == Call::Phase::Decode) {
    auto done = speculative_step(*running[0]);
    if (!done.ok()) return done.error();
    if (done.value()) return Status::Ok();
  }
  // One step over the next token of every decoding call.
  const auto t_step = Clock::now();
  std::vector<Model::SeqStep>& step = step_;
  std::vector<Call*>& in_step = in_step_;
  step.clear();
  in_step.clear();
  // Rows a call brings: its latest token, or (after a recurrent state went
  // back) the tokens since the state's position; the last row's logits.
  static const uint32_t kRows[Model::kMaxBatchRows] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  for (Call* c : running) {
    if (c->ended || c->phase != Call::Phase::Decode) continue;
    Slot& sl = *c->slot;
    const size_t n = c->context.size() - c->fed;
    QUARN_CHECK(n >= 1 && n <= Model::kMaxBatchRows, "a decoding call brings 1 to 15 rows");
    sl.logits.resize(V);
    step.push_back({c->context.data() + c->fed, n, c->fed, &sl.kv, std::span<const uint32_t>(kRows + n - 1, 1),
                    sl.logits.data()});
    in_step.push_back(c);
  }
  if (!step.empty()) {
    if (Status st = m.step_batch(step); !st.ok()) return st;
    for (Call* c : in_step) {
      c->fed = c->context.size();
      if (!advance(*c, c->slot->logits)) c->ended = true;
    }
    if (alone && in_step.size() == 1) in_step[0]->spec.plain_step(seconds_between(t_step, Clock::now()));
  }
  return Status::Ok();
}

Result<bool> BatchScheduler::speculative_step(Call& c) {
  Model& m = *s_.net;
  const size_t V = m.n_vocab(), L = c.context.size();
  const size_t generated = L - c.prompt_len;
  // Room: the rows of one step, the tokens still allowed (a step emits up
  // to k + 1) and the context window.
  const size_t pending = L - c.fed;  // 1, or more after a recurrent state went back
  size_t room = kSpecMaxRows - std::min(kSpecMaxRows, pending);
  room = std::min({room, kSpecMaxDraft, c.call.max_tokens - std::min(c.call.max_tokens, generated + 1)});
  if (s_.n_ctx != 0) room = std::min(room, s_.n_ctx - std::min(s_.n_ctx, L));
  drafts_.resize(kSpecMaxDraft);
  size_t k = room > 0 ? lookup_draft(c.context, room, drafts_.data()) : 0;
  if (c.call.speculative_every_step && room > 0 && k == 0) {
    k = lookup_draft(c.context, room, drafts_.data(), 4, 1);
    if (k == 0) std::fill(drafts_.begin(), drafts_.begin() + static_cast<std::ptrdiff_t>(k = room), c.context.back());
  }
  k = c.spec.want(k);
  if (k == 0) return false;
  const auto t0 = Clock::now();
  Slot& sl = *c.slot;
  const size_t fed_before = c.fed;
  const bool recurrent = sl.kv.has_recurrent();
  if (recurrent) sl.kv.save_recurrent(saved_);
  feed_.assign(c.context.begin() + static_cast<std::ptrdiff_t>(fed_before), c.context.end());
  feed_.insert(feed_.end(), drafts_.begin(), drafts_.begin() + static_cast<std::ptrdiff_t>(k));
  rows_.resize(k + 1);
  for (size_t i = 0; i <= k; ++i) rows_[i] = static_cast<uint32_t>(pending - 1 + i);
  logits_.resize((k + 1) * V);
  if (Status st = m.step(feed_.data(), feed_.size(), fed_before, rows_, logits_.data(), sl.kv); !st.ok())
    return st.error();
  c.fed = fed_before + feed_.size();
  c.metrics.drafted += k;
  size_t emitted = 0, accepted = 0;
  for (size_t i = 0; i <= k; ++i) {
    uint32_t id = 0;
    const size_t before = c.metrics.generated;
    const bool go = advance(c, std::span<const float>(logits_.data() + i * V, V), i < k ? &drafts_[i] : nullptr, &id);
    emitted += c.metrics.generated - before;
    if (!go) {
      c.ended = true;
      break;
    }
    if (i < k && id == drafts_[i]) {
      ++accepted;
    } else {
      break;
    }
  }
  c.metrics.accepted += accepted;
  // The cache holds the latest token and the k drafts; the accepted drafts
  // are now context, the rest go.
  c.fed = roll_back_drafts(sl.kv, recurrent, saved_, fed_before, L + std::min(accepted, emitted), c.fed);
  c.spec.spec_step(k, emitted, seconds_between(t0, Clock::now()));
  return true;
}

bool BatchScheduler::advance(Call& c, std::span<const float> logits, const uint32_t* draft, uint32_t* chosen) {
  const Tokenizer& tok = s_.model.tokenizer;
  bool exhausted = false;
  GrammarState* grammar = c.grammar ? &*c.grammar : nullptr;
  auto next = choose_token(logits, c.context, c.call, c.params, c.sampler(s_), grammar, draft, allowed_, &exhausted);
  if (!next.ok()) {
    std::lock_guard<std::mutex> l(mu_);
    c.error = next.error();
    return false;
  }
  if (exhausted) {
    c.result.finish_reason = "grammar";
    return false;
  }
  const uint32_t id = next.value();
  if (chosen != nullptr) *chosen = id;
  const auto now = Clock::now();
  if (!c.metrics.first_token) c.metrics.first_token = now;
  c.metrics.generated += 1;
  c.metrics.last_token = now;
  if (tok.is_eog(id)) {
    c.result.finish_reason = "stop";
    c.eos = true;
    return false;
  }
  if (c.call.logprobs) c.result.logprobs.push_back(token_logprob(logits, id, *c.call.logprobs, order_));
  if (grammar != nullptr) grammar->advance_token(id);
  c.context.push_back(id);
  std::string piece = c.text.push(tok.token_bytes(id));
  if (!piece.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    c.pieces.push_back(std::move(piece));
  }
  if (c.text.stopped()) {
    c.result.finish_reason = "stop";
    return false;
  }
  const size_t generated = c.context.size() - c.prompt_len;
  if (generated >= c.call.max_tokens) return false;
  // The next step feeds this id at position L - 1: the window must have room.
  if (s_.n_ctx != 0 && c.context.size() > s_.n_ctx) return false;
  return true;
}

void BatchScheduler::finish(Call& c) {
  Slot& sl = *c.slot;
  sl.cached_ids.assign(c.context.begin(), c.context.begin() + static_cast<std::ptrdiff_t>(c.fed));
  sl.call = nullptr;
  if (!c.error) {
    // A generation cut by max_tokens or the window leaves out a character
    // it did not finish; one the model ended keeps it as U+FFFD.
    std::string tail = c.result.finish_reason == "length" ? c.text.finish_cut() : c.text.finish();
    if (!tail.empty()) c.pieces.push_back(std::move(tail));
    c.result.text = std::string(c.text.text());
    c.result.completion_tokens = c.context.size() - c.prompt_len;
  }
  last_metrics_ = c.metrics;
  last_prompt_.assign(c.context.begin(), c.context.begin() + static_cast<std::ptrdiff_t>(c.prompt_len));
  last_generated_.assign(c.context.begin() + static_cast<std::ptrdiff_t>(c.prompt_len), c.context.end());
  c.finished = true;
  c.cv.notify_all();
}

}  // namespace quarn
