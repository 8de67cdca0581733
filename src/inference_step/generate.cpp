// The generation loop: start of a call, chunked prefill, one forward step
// ending in a sampled token, and the synchronous driver.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "inference_step/engine_state.h"
#include "inference_step/stream_text.h"

namespace quarn {
namespace {

constexpr size_t kChunk = 512;
using Clock = InferenceMetrics::Clock;

struct CallState {
  std::vector<uint32_t> context;  // everything fed so far
  std::vector<uint32_t> generated;
  size_t prefilled = 0;  // positions fed by chunked prefill
  bool chunked = false;
  Clock::time_point decode_start;
};

// Feeds context[pos .. pos+n) and, when `want_logits`, leaves the last row's
// logits in s.logits.
Status feed(EngineState& s, CallState& c, size_t pos, size_t n, bool want_logits) {
  Model& m = *s.net;
  const uint32_t last = static_cast<uint32_t>(n - 1);
  if (want_logits) s.logits.resize(m.n_vocab());
  return m.step(c.context.data() + pos, n, pos, want_logits ? std::span<const uint32_t>(&last, 1)
                                                            : std::span<const uint32_t>(),
                s.logits.data(), s.kv);
}

Status chunked_prefill(EngineState& s, CallState& c, bool echo) {
  const size_t n = c.context.size();
  // Every position is fed once: the first step feeds what the chunks leave,
  // which is never nothing, so that it has a last position to predict from.
  const size_t chunks = (n - 1) / kChunk;
  if (echo) std::printf("Chunked prefill: %zu tokens \xE2\x86\x92 %zu chunks of %zu\n", n, chunks, kChunk);
  for (size_t ci = 0; ci < chunks; ++ci) {
    Status st = feed(s, c, ci * kChunk, kChunk, false);
    if (!st.ok()) return st;
    if (echo) {
      std::printf("  Chunk %zu/%zu prefilled (%zu tokens at pos %zu)\n", ci + 1, chunks, kChunk, ci * kChunk);
      std::fflush(stdout);
    }
  }
  c.prefilled = chunks * kChunk;
  return Status::Ok();
}

Result<uint32_t> forward_step(EngineState& s, CallState& c, size_t step, const CallSettings& call,
                              const SamplingParams& params, Sampler& sampler, GrammarState* grammar, bool echo,
                              bool* grammar_exhausted) {
  const size_t L = c.context.size();
  size_t first = step > 0 ? L - 1 : c.prefilled;
  auto t0 = Clock::now();
  // Long first steps (prompts shorter than a chunk but still long) run in
  // chunks too, so activations stay bounded.
  for (size_t pos = first; pos < L;) {
    size_t n = std::min(kChunk, L - pos);
    Status st = feed(s, c, pos, n, pos + n == L);
    if (!st.ok()) return st.error();
    pos += n;
  }
  s.last_hidden = s.net->last_hidden();
  if (step == 0 && echo) {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    size_t layers = s.net->n_layers();
    std::fprintf(stderr, "\n  \xE2\x9C\x93 Prefill: %zu layers in %.1fms (%.1fms/layer avg)\n", layers, ms,
                 layers ? ms / static_cast<double>(layers) : 0.0);
  }
  if (call.on_logits) call.on_logits(std::span<const float>(s.logits));

  std::span<const uint8_t> allowed;
  if (grammar != nullptr) {
    s.allowed.assign(s.logits.size(), 0);
    size_t n_allowed = grammar->allowed_mask(std::span<uint8_t>(s.allowed.data(), std::min(s.allowed.size(), grammar->vocab_size())));
    if (n_allowed == 0) {
      *grammar_exhausted = true;
      return uint32_t{0};
    }
    allowed = s.allowed;
  }
  auto tok = sampler.sample(params, s.logits, c.context, allowed);
  if (!tok.ok()) return Error("Sampling failed: " + tok.error().text);
  return tok.value();
}

void clear_line() {
  std::fputs(line_clear().c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::string> generate_sync(EngineState& s, const std::string& prompt, const CallSettings& call,
                                  const PieceSink& on_piece, bool echo) {
  // ---- begin_call ----
  s.metrics.clear();
  s.last_hidden.clear();
  s.kv.clear_all();
  s.metrics.start = Clock::now();
  CallState c;
  const Tokenizer& tok = s.model.tokenizer;
  if (tok.add_bos_token()) c.context.push_back(tok.bos_token_id());
  EncodeOptions eo;
  eo.add_special = false;
  eo.parse_special = true;
  tok.encode(prompt, eo, &c.context);
  // A model that adds no BOS still needs one position to predict from.
  if (c.context.empty()) c.context.push_back(tok.bos_token_id());
  s.metrics.prompt = c.context.size();
  s.last_prompt = c.context;
  s.last_generated.clear();
  if (c.context.size() > kChunk) {
    Status st = chunked_prefill(s, c, echo);
    if (!st.ok()) return st.error();
    c.chunked = true;
  }
  c.decode_start = Clock::now();

  // ---- sampling settings and grammar of this call ----
  SamplingParams params = s.sampler->params();
  if (call.temperature) params.temperature = *call.temperature;
  if (call.top_p) params.top_p = *call.top_p;
  if (call.top_k) params.top_k = *call.top_k;
  if (call.repetition_penalty) params.repetition_penalty = *call.repetition_penalty;
  std::optional<Sampler> seeded;
  if (call.seed) {
    ChaCha12Rng::Seed seed{};
    for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(*call.seed >> (8 * i));
    seeded.emplace(Sampler::from_seed(params, seed));
  }
  Sampler& sampler = seeded ? *seeded : *s.sampler;
  std::optional<GrammarState> call_grammar;
  if (call.grammar) call_grammar.emplace(call.grammar->clone());
  GrammarState* grammar = call_grammar ? &*call_grammar : (s.active_grammar ? &*s.active_grammar : nullptr);

  // ---- decode loop ----
  StreamText out_text(call.stop_strings);
  auto emit = [&](const std::string& piece) {
    if (piece.empty()) return true;
    if (echo) {
      std::fputs(piece.c_str(), stdout);
      std::fflush(stdout);
    }
    return on_piece ? on_piece(piece) : true;
  };
  size_t step = 0;
  while (c.generated.size() < call.max_tokens) {
    bool exhausted = false;
    auto next = forward_step(s, c, step, call, params, sampler, grammar, echo, &exhausted);
    if (!next.ok()) return next.error();
    if (exhausted) break;
    const uint32_t id = next.value();
    auto now = Clock::now();
    if (step == 0 && !s.metrics.first_token) s.metrics.first_token = now;
    s.metrics.generated += 1;
    s.metrics.last_token = now;
    if (tok.is_eog(id)) {
      emit(out_text.finish());
      if (echo) {
        clear_line();
        std::fputs("\n[EOS]\n", stdout);
      }
      break;
    }
    if (grammar != nullptr) grammar->advance_token(id);
    c.generated.push_back(id);
    c.context.push_back(id);
    s.last_generated.push_back(id);
    bool keep_going = emit(out_text.push(tok.token_bytes(id)));
    if (out_text.stopped() || !keep_going) break;
    if (echo) {
      if (auto line = live_speed_line(c.decode_start, Clock::now(), c.generated.size())) {
        std::fputs(line->c_str(), stderr);
        std::fflush(stderr);
      }
    } else if (call.stream_report) {
      double elapsed = seconds_between(c.decode_start, Clock::now());
      if (elapsed > 0) {
        std::fputs(speed_line(static_cast<double>(c.generated.size()) / elapsed, c.generated.size(), elapsed, 2).c_str(),
                   stderr);
        std::fflush(stderr);
      }
    }
    ++step;
  }
  emit(out_text.finish());
  if (echo) {
    clear_line();
    std::fputs("\n", stdout);
    s.metrics.print_box(stdout);  // the box and its newline
  }
  if (!echo && call.stream_report) {
    clear_line();
    s.metrics.print_box(stdout);
  }
  return std::string(out_text.text());
}

}  // namespace quarn
