// quarn-bench MODEL [--pp 512] [--tg 128] [--reps 3] [--depth 0] [--kv f16]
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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/engine_state.h"
#include "metrics/metrics.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL [--pp 512] [--tg 128] [--reps 3] [--depth 0] [--kv f16] [--speculative off|on]\n", argv[0]);
    return 2;
  }
  size_t pp = 512, tg = 128, reps = 3, depth = 0;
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
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  quarn::SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  load.n_ctx = std::max<size_t>({pp, depth + tg + 8, 512});
  auto loaded = quarn::Engine::load(argv[1], greedy, load);
  if (!loaded.ok()) {
    std::fprintf(stderr, "error: %s\n", loaded.error().text.c_str());
    return 1;
  }
  quarn::Engine& e = *loaded.value();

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
