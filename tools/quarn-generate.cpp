// quarn-generate MODEL PROMPT [--n N] [--temp T] [--seed S] [--quiet] [--json] [--top K]
// Generates from a model with the engine; greedy by default. With --json it
// prints the prompt ids and generated ids as JSON (for comparisons with the
// reference engine), otherwise the console output of a normal call. --top K
// adds each step's K largest logits as [id, logit] pairs.
#include <algorithm>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>
#include <cstdlib>
#include <string>

#include "inference_step/engine.h"
#include "metrics/metrics.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL PROMPT [--n N] [--temp T] [--seed S] [--json]\n", argv[0]);
    return 2;
  }
  std::string model = argv[1], prompt = argv[2];
  quarn::SamplerSettings ss;
  // Temperature 0 together with a repetition penalty of 1 gives the greedy default described
  // above; --temp can still raise the temperature.
  ss.temperature = 0.0f;
  ss.repetition_penalty = 1.0f;
  quarn::CallSettings call;
  // Runs generate 32 tokens unless --n overrides it.
  call.max_tokens = 32;
  bool json = false;
  size_t top = 0;
  quarn::LoadSettings load;
  std::vector<std::vector<std::pair<uint32_t, float>>> tops;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the argument that follows the current option and advances i, so the loop does not
    // read that value again as an option; when the option is the last argument it exits with
    // status 2.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--n") call.max_tokens = std::strtoull(next(), nullptr, 10);
    else if (a == "--temp") ss.temperature = std::strtof(next(), nullptr);
    else if (a == "--seed") call.seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--json") json = true;
    else if (a == "--top") top = std::strtoull(next(), nullptr, 10);
    else if (a == "--kv") {
      const char* name = next();
      // An empty result means the name is not one of the known cache types.
      auto t = quarn::kernels::kv_type_from_name(name);
      if (!t) {
        std::fprintf(stderr, "--kv: unknown cache type '%s' (f32, f16, q8_0)\n", name);
        return 2;
      }
      load.kv_type = *t;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto engine = quarn::Engine::load(model, ss, load);
  if (!engine.ok()) {
    std::fprintf(stderr, "error: %s\n", engine.error().text.c_str());
    return 1;
  }
  auto& e = *engine.value();
  // The logit hook is installed only for --top, so ordinary runs do no per-step sorting.
  if (top > 0)
    call.on_logits = [&](std::span<const float> l) {
      std::vector<std::pair<uint32_t, float>> row;
      // The position in the row is the token id, so each pair keeps its id after sorting.
      for (uint32_t i = 0; i < l.size(); ++i) row.emplace_back(i, l[i]);
      const size_t k = std::min(top, row.size());
      // Only the first k entries are ordered, largest logit first. For example, logits [0.1, 2.0,
      // -1.0, 1.5] with k = 2 keep [(1, 2.0), (3, 1.5)].
      std::partial_sort(row.begin(), row.begin() + k, row.end(),
                        [](const auto& a, const auto& b) { return a.second > b.second; });
      row.resize(k);
      tops.push_back(std::move(row));
    };
  std::vector<uint32_t> ids;
  std::vector<std::string> pieces;
  // The piece callback returns true so generation goes on. Passing !json leaves the normal console
  // output on only when --json is absent.
  auto r = e.generate(prompt, call, [&](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  }, !json);
  if (!r.ok()) {
    std::fprintf(stderr, "error: %s\n", r.error().text.c_str());
    return 1;
  }
  if (json) {
    const auto& prompt_ids = e.last_prompt_ids();
    const auto& gen = e.last_generated_ids();
    std::printf("{\"prompt_ids\":[");
    for (size_t i = 0; i < prompt_ids.size(); ++i) std::printf("%s%u", i ? "," : "", prompt_ids[i]);
    std::printf("],\"ids\":[");
    for (size_t i = 0; i < gen.size(); ++i) std::printf("%s%u", i ? "," : "", gen[i]);
    std::printf("],\"text\":\"");
    for (unsigned char ch : r.value()) {
      if (ch == '"' || ch == '\\') std::printf("\\%c", ch);
      else if (ch < 0x20) std::printf("\\u%04x", ch);
      else std::putchar(ch);
    }
    if (top > 0) {
      std::printf("\",\"top\":[");
      for (size_t i = 0; i < tops.size(); ++i) {
        std::printf("%s[", i ? "," : "");
        for (size_t j = 0; j < tops[i].size(); ++j)
          std::printf("%s[%u,%.6f]", j ? "," : "", tops[i][j].first, tops[i][j].second);
        std::printf("]");
      }
      std::printf("]");
      // The empty "x" key opens a string so that the closing quote printed next has a match;
      // without it the JSON would be unbalanced whenever --top is given.
      std::printf(",\"x\":\"");
    }
    auto m = e.metrics();
    // The metrics come from the generate call just made: token count, tokens per second and time
    // to first token.
    std::printf("\",\"generated\":%llu,\"tok_s\":%.3f,\"ttft_ms\":%.3f}\n",
                static_cast<unsigned long long>(m.generated_tokens), m.tokens_per_second, m.time_to_first_token_ms);
  }
  return 0;
}
