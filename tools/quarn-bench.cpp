// quarn-bench MODEL [--pp 512] [--tg 128] [--reps 3] [--depth 0] [--kv f16]
// quarn-bench MODEL --parallel N [--prompt-tokens 128] [--gen 64] [--reps 3]
// Prompt-processing and decode throughput of the engine, in the manner of
// the reference engine's bench: pp = one call whose prompt is exactly PP ids
// (BOS included) and which generates one token, timed from the start of the
// call to its first token; tg = greedy decode of TG tokens after a short
// prompt, rate = (TG - 1) / (last token - first token). One untimed warm-up
// of each, then REPS timed runs. Prints one JSON line, with the peak resident
// memory of the process beside the model file's size and the KV cache's
// bytes. The thread count comes from QUARN_THREADS (default: every core).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/engine_state.h"
#include "metrics/metrics.h"
#include "model/model.h"

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void print_list(const char* key, const std::vector<double>& v) {
  std::printf("\"%s\":[", key);
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.3f", i ? "," : "", v[i]);
  std::printf("]");
}

// A prompt text whose context (BOS included when the model adds one) is
// exactly n ids: words that the vocabulary keeps as single tokens.
std::string prompt_of(const quarn::Engine& e, size_t n) {
  static const char* const words[] = {" the", " of", " and", " to", " in", " is", " that", " for", " it", " as",
                                      " was", " with", " be", " by", " on", " not", " he", " this", " are", " or"};
  const size_t special = e.tokenize("", true).size();
  // Usually one id per word: try that first, else grow word by word.
  std::string text;
  for (size_t i = 0; i + special < n; ++i) text += words[i % 20];
  if (e.tokenize(text, true).size() == n) return text;
  text.clear();
  size_t have = special;
  for (size_t i = 0; have < n; ++i) {
    std::string next = text + words[i % 20];
    size_t got = e.tokenize(next, true).size();
    if (got > n) break;
    text = std::move(next);
    have = got;
  }
  return text;
}

uint32_t argmax(const float* v, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return static_cast<uint32_t>(best);
}

// --parallel: N sequences decoded together, each step one model step
// carrying the next token of every sequence (what a server with N slots
// does, without HTTP or sampling). Sequence s gets a prompt of P ids (the
// BOS when the vocabulary adds one, then ids drawn from a stream that
// depends on s only), prefilled alone; then G greedy steps for all of them
// together, timed. One untimed warm-up, then REPS timed runs from empty
// caches. Prints one JSON line: the aggregate and per-sequence decode rates
// (medians) and the first generated ids of each sequence.
int run_parallel(quarn::Engine& e, size_t n_seq, size_t prompt_tokens, size_t gen, size_t reps,
                 quarn::kernels::KvType kv_type) {
  quarn::EngineState& s = e.state();
  quarn::Model& m = *s.net;
  const size_t V = m.n_vocab();
  const quarn::Tokenizer& tok = s.model.tokenizer;
  std::vector<std::vector<uint32_t>> prompts(n_seq);
  for (size_t q = 0; q < n_seq; ++q) {
    uint64_t x = 0x9E3779B97F4A7C15ull * (q + 1);
    if (tok.add_bos_token()) prompts[q].push_back(tok.bos_token_id());
    while (prompts[q].size() < prompt_tokens) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const uint32_t id = static_cast<uint32_t>(x % V);
      if (tok.token_type(id) == quarn::TokenType::Normal && !tok.is_eog(id)) prompts[q].push_back(id);
    }
  }
  std::vector<double> decode_s, prefill_s;
  std::vector<std::vector<uint32_t>> ids(n_seq);
  for (size_t r = 0; r <= reps; ++r) {
    std::vector<quarn::KvCache> caches;
    for (size_t q = 0; q < n_seq; ++q) caches.emplace_back(m.n_layers(), kv_type);
    std::vector<float> logits(n_seq * V);
    std::vector<uint32_t> next(n_seq);
    const uint32_t row0 = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t q = 0; q < n_seq; ++q) {
      const auto& p = prompts[q];
      for (size_t pos = 0; pos < p.size(); pos += 512) {
        const size_t n = std::min<size_t>(512, p.size() - pos);
        const uint32_t last = static_cast<uint32_t>(n - 1);
        const bool want = pos + n == p.size();
        auto st = m.step(p.data() + pos, n, pos, want ? std::span<const uint32_t>(&last, 1) : std::span<const uint32_t>(),
                         logits.data() + q * V, caches[q]);
        if (!st.ok()) {
          std::fprintf(stderr, "error: %s\n", st.error().text.c_str());
          return 1;
        }
      }
      next[q] = argmax(logits.data() + q * V, V);
      ids[q].assign(1, next[q]);
    }
    auto t1 = std::chrono::steady_clock::now();
    std::vector<quarn::Model::SeqStep> step(n_seq);
    for (size_t g = 0; g < gen; ++g) {
      for (size_t q = 0; q < n_seq; ++q)
        step[q] = {&next[q], 1, prompts[q].size() + g, &caches[q], std::span<const uint32_t>(&row0, 1),
                   logits.data() + q * V};
      auto st = m.step_batch(step);
      if (!st.ok()) {
        std::fprintf(stderr, "error: %s\n", st.error().text.c_str());
        return 1;
      }
      for (size_t q = 0; q < n_seq; ++q) ids[q].push_back(next[q] = argmax(logits.data() + q * V, V));
    }
    auto t2 = std::chrono::steady_clock::now();
    if (r > 0) {
      prefill_s.push_back(std::chrono::duration<double>(t1 - t0).count());
      decode_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
  }
  const double d = median(decode_s), p = median(prefill_s);
  std::printf("{\"seqs\":%zu,\"prompt_tokens\":%zu,\"gen\":%zu,\"prefill_s\":%.4f,\"prefill_tok_s\":%.3f,", n_seq,
              prompt_tokens, gen, p, p > 0 ? double(n_seq * prompt_tokens) / p : 0.0);
  std::printf("\"decode_s\":%.4f,\"decode_tok_s\":%.3f,\"per_seq_tok_s\":%.3f,", d,
              d > 0 ? double(n_seq * gen) / d : 0.0, d > 0 ? double(gen) / d : 0.0);
  print_list("decode_runs_s", decode_s);
  std::printf(",\"first_ids\":[");
  for (size_t q = 0; q < n_seq; ++q) {
    std::printf("%s[", q ? "," : "");
    for (size_t i = 0; i < std::min<size_t>(8, ids[q].size()); ++i) std::printf("%s%u", i ? "," : "", ids[q][i]);
    std::printf("]");
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL [--pp 512] [--tg 128] [--reps 3] [--depth 0] [--kv f16] [--speculative off|on]\n", argv[0]);
    return 2;
  }
  size_t pp = 512, tg = 128, reps = 3, depth = 0, parallel = 0, prompt_tokens = 128, gen = 64;
  // Plain decoding unless asked: the figures stand beside engines that do not
  // draft, and a random-weight model's loops would otherwise be drafted.
  bool speculative = false;
  quarn::LoadSettings load;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--kv") {
      auto t = quarn::kernels::kv_type_from_name(argv[++i]);
      if (!t) {
        std::fprintf(stderr, "--kv: unknown cache type '%s' (f32, f16, q8_0)\n", argv[i]);
        return 2;
      }
      load.kv_type = *t;
      continue;
    }
    if (a == "--speculative") {
      const std::string v = argv[++i];
      if (v != "on" && v != "off") {
        std::fprintf(stderr, "--speculative: on or off, not '%s'\n", v.c_str());
        return 2;
      }
      speculative = v == "on";
      continue;
    }
    size_t v = std::strtoull(argv[++i], nullptr, 10);
    if (a == "--pp") pp = v;
    else if (a == "--tg") tg = v;
    else if (a == "--reps") reps = v;
    else if (a == "--depth") depth = v;
    else if (a == "--parallel") parallel = v;
    else if (a == "--prompt-tokens") prompt_tokens = v;
    else if (a == "--gen") gen = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  quarn::SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  load.n_ctx = std::max<size_t>({pp, depth + tg + 8, 512, prompt_tokens + gen + 8});
  auto loaded = quarn::Engine::load(argv[1], greedy, load);
  if (!loaded.ok()) {
    std::fprintf(stderr, "error: %s\n", loaded.error().text.c_str());
    return 1;
  }
  quarn::Engine& e = *loaded.value();
  if (parallel > 0) return run_parallel(e, parallel, std::max<size_t>(prompt_tokens, 1), gen, reps, load.kv_type);

  std::vector<double> pp_rates, tg_rates;
  size_t pp_ids = 0, tg_done = 0, tg_drafted = 0, tg_accepted = 0;
  if (pp > 0) {
    const std::string prompt = prompt_of(e, pp);
    quarn::CallSettings call;
    call.max_tokens = 1;
    for (size_t r = 0; r <= reps; ++r) {
      e.state().cached_ids.clear();  // no reuse of the previous run's prompt
      auto out = e.generate(prompt, call, nullptr, false);
      if (!out.ok()) {
        std::fprintf(stderr, "error: %s\n", out.error().text.c_str());
        return 1;
      }
      pp_ids = e.last_prompt_ids().size();
      auto m = e.metrics();
      if (r > 0 && m.time_to_first_token_ms > 0) pp_rates.push_back(pp_ids / (m.time_to_first_token_ms / 1e3));
    }
  }
  if (tg > 1) {
    quarn::CallSettings call;
    call.max_tokens = tg;
    call.speculative = speculative;
    const std::string prompt = depth > 0 ? prompt_of(e, depth) : std::string("Once upon a time");
    for (size_t r = 0; r <= reps; ++r) {
      e.state().cached_ids.clear();  // no reuse of the previous run's prompt
      auto out = e.generate(prompt, call, nullptr, false);
      if (!out.ok()) {
        std::fprintf(stderr, "error: %s\n", out.error().text.c_str());
        return 1;
      }
      auto m = e.metrics();
      tg_done = m.generated_tokens;
      tg_drafted = m.drafted_tokens;
      tg_accepted = m.accepted_tokens;
      if (r > 0) tg_rates.push_back(m.tokens_per_second);
    }
  }
  std::printf("{\"pp_ids\":%zu,\"pp_tok_s\":%.3f,", pp_ids, median(pp_rates));
  print_list("pp_runs", pp_rates);
  std::printf(",\"depth\":%zu,\"kv_type\":\"%s\"", depth, std::string(quarn::kernels::kv_type_name(load.kv_type)).c_str());
  std::printf(",\"tg_tokens\":%zu,\"tg_drafted\":%zu,\"tg_accepted\":%zu,\"tg_tok_s\":%.3f,", tg_done, tg_drafted,
              tg_accepted, median(tg_rates));
  print_list("tg_runs", tg_rates);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(",\"rss_peak_mb\":%.1f,\"file_mb\":%.1f,\"kv_mb\":%.1f}\n", double(ru.ru_maxrss) / 1024.0,
              double(e.state().streamer->file_size()) / 1048576.0, double(e.state().kv.bytes_reserved()) / 1048576.0);
  return 0;
}
