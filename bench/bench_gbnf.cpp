// Token-mask cost of grammar constraints on the 152k-entry Qwen2 vocabulary.
//
// Each benchmark follows one realistic output: the text is split into the
// longest tokens the grammar allows, and every step computes the mask and
// advances by the chosen token. "cold" builds a fresh state (empty parse-state
// cache, as at the start of a generation call); "warm" replays the same output
// on a state whose cache has seen it (repeated structure, as in long outputs).
// The time per iteration divided by the token count is the cost per token.
//
// Needs ../shared/vocab/ggml-vocab-qwen2.gguf (QUARN_SHARED_DIR overrides).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "gbnf/gbnf.h"
#include "vantor/gguf.h"

namespace {

using namespace quarn;

std::string shared_dir() {
  if (const char* e = std::getenv("QUARN_SHARED_DIR"); e && *e) return e;
  std::string here = __FILE__;  // <checkout>/bench/bench_gbnf.cpp
  return here.substr(0, here.rfind('/')) + "/../../shared";
}

// Byte-level BPE token texts: every byte is written as one printable
// character (the GPT-2 byte table); this undoes it.
std::string decode_byte_level(const std::string& s) {
  static const std::unordered_map<uint32_t, uint8_t> table = [] {
    std::unordered_map<uint32_t, uint8_t> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t[printable ? b : 256 + n++] = static_cast<uint8_t>(b);
    }
    return t;
  }();
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    auto it = table.find(cp);
    if (it == table.end()) return s;  // not byte-level text
    out += static_cast<char>(it->second);
  }
  return out;
}

struct Qwen {
  std::shared_ptr<const gbnf::Vocabulary> vocab;
  std::unordered_map<std::string, uint32_t> ids;
  std::string error;
};

const Qwen& qwen() {
  static const Qwen q = [] {
    Qwen q;
    auto f = vantor::read_gguf_file(shared_dir() + "/vocab/ggml-vocab-qwen2.gguf");
    if (!f.ok()) {
      q.error = f.error().text;
      return q;
    }
    auto toks = vantor::string_array(f->metadata, "tokenizer.ggml.tokens");
    auto types = vantor::int_array(f->metadata, "tokenizer.ggml.token_type");
    auto eos = vantor::get_uint(f->metadata, "tokenizer.ggml.eos_token_id");
    if (!toks) {
      q.error = "no tokenizer.ggml.tokens";
      return q;
    }
    std::vector<std::string> texts;
    for (size_t i = 0; i < toks->size(); ++i) {
      int64_t type = types && i < types->size() ? (*types)[i] : 1;
      if (type == 3) {
        texts.emplace_back();  // control tokens have no text
      } else if (type == 4) {
        texts.push_back((*toks)[i]);
      } else {
        texts.push_back(decode_byte_level((*toks)[i]));
      }
    }
    for (size_t i = 0; i < texts.size(); ++i)
      if (!texts[i].empty()) q.ids.emplace(texts[i], static_cast<uint32_t>(i));
    std::vector<uint32_t> eos_ids;
    if (eos) eos_ids.push_back(static_cast<uint32_t>(*eos));
    q.vocab = gbnf::Vocabulary::create(std::move(texts), eos_ids);
    return q;
  }();
  return q;
}

const char* kJsonDoc = R"({"id": 4182, "name": "Zoë Müller-Łukasiewicz", "active": true, "score": -12.75e-3,
 "tags": ["alpha", "beta", "gamma", "δέλτα", "中文标签"], "address": {"street": "42 Rue de l'Église",
 "city": "Zürich", "zip": "8001", "geo": {"lat": 47.3769, "lon": 8.5417}}, "history": [{"year": 2019,
 "event": "joined", "note": null}, {"year": 2021, "event": "promoted \"lead\"", "note": "team\tA"},
 {"year": 2024, "event": "moved", "note": "emoji 😀 and \u00e9 escapes"}], "ratios": [0.5, 0.25, 1e10,
 -0, 3.14159], "empty": {}, "nested": [[1, 2], [3, [4, [5]]]], "flag": false})";

const char* kJsonGbnfDoc = R"({"id": 4182, "name": "Zoë Müller-Łukasiewicz", "active": true, "score": -12.75e-3,
  "tags": ["alpha", "beta", "gamma", "δέλτα", "中文标签"], "address": {"street": "42 Rue de l'Église",
  "city": "Zürich", "zip": "8001", "geo": {"lat": 47.3769, "lon": 8.5417}}, "history": [{"year": 2019,
  "event": "joined", "note": null}, {"year": 2021, "event": "promoted \"lead\"", "note": "team A"},
  {"year": 2024, "event": "moved", "note": "emoji 😀 and \u00e9 escapes"}], "ratios": [0.5, 0.25, 1e1,
  -0, 3.14159], "empty": {}, "nested": [[1, 2], [3, [4, [5]]]], "flag": false})";

// Splits `text` into the longest tokens the grammar allows at each point.
std::vector<uint32_t> tokenize_under(const GrammarState& start, const std::string& text) {
  const Qwen& q = qwen();
  GrammarState st = start;
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    bool found = false;
    for (size_t len = std::min<size_t>(text.size() - i, 48); len > 0; --len) {
      auto it = q.ids.find(text.substr(i, len));
      if (it == q.ids.end() || !st.token_allowed(it->second)) continue;
      st.advance_token(it->second);
      out.push_back(it->second);
      i += len;
      found = true;
      break;
    }
    if (!found) return {};
  }
  return out;
}

// How the mask is produced: a bitset, one flag byte per token, or applied to
// a logits row (what the sampler does).
enum Out { kBits, kBytes, kLogits };

void run(benchmark::State& state, const GbnfConstraint& c, const std::string& text, bool warm,
         Out out) {
  const Qwen& q = qwen();
  if (!q.vocab) {
    state.SkipWithError(q.error.c_str());
    return;
  }
  auto start = build_grammar_state(c, q.vocab);
  if (!start.ok()) {
    state.SkipWithError(start.error().text.c_str());
    return;
  }
  std::vector<uint32_t> toks = tokenize_under(*start, text);
  if (toks.empty()) {
    state.SkipWithError("sample text is not in the grammar");
    return;
  }
  std::vector<uint8_t> mask(q.vocab->size());
  std::vector<uint64_t> bits((q.vocab->size() + 63) / 64);
  std::vector<float> logits(q.vocab->size(), 1.0f);
  size_t allowed = 0;
  auto step = [&](const GrammarState& st) {
    switch (out) {
      case kBits: return st.allowed_bits(bits);
      case kBytes: return st.allowed_mask(mask);
      case kLogits: return st.mask_logits(logits);
    }
    return size_t{0};
  };
  auto replay = [&](GrammarState st) {
    for (uint32_t t : toks) {
      allowed += step(st);
      st.advance_token(t);
    }
    allowed += step(st);
  };
  if (warm) replay(*start);
  for (auto _ : state) {
    if (warm) {
      replay(*start);
    } else {
      state.PauseTiming();
      auto fresh = build_grammar_state(c, q.vocab);
      state.ResumeTiming();
      replay(*fresh);
    }
  }
  benchmark::DoNotOptimize(allowed);
  double steps = static_cast<double>(toks.size() + 1);
  state.counters["tokens"] = steps;
  state.counters["per_token"] =
      benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
}

void BM_VocabularyIndex(benchmark::State& state) {
  const Qwen& q = qwen();
  if (!q.vocab) {
    state.SkipWithError(q.error.c_str());
    return;
  }
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < q.vocab->size(); ++i) texts.push_back(q.vocab->text(i));
  for (auto _ : state) {
    auto v = gbnf::Vocabulary::create(texts, {});
    auto st = build_grammar_state(GbnfConstraint::json_mode(), v);
    benchmark::DoNotOptimize(st.ok());
  }
}
BENCHMARK(BM_VocabularyIndex)->Unit(benchmark::kMillisecond);

const std::string kInteger = "-12345678901234567890";

BENCHMARK_CAPTURE(run, json_mode_cold, GbnfConstraint::json_mode(), kJsonDoc, false, kBits)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, json_mode_warm, GbnfConstraint::json_mode(), kJsonDoc, true, kBits)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, json_mode_warm_bytes, GbnfConstraint::json_mode(), kJsonDoc, true, kBytes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, json_mode_warm_logits, GbnfConstraint::json_mode(), kJsonDoc, true,
                  kLogits)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, json_gbnf_cold, GbnfConstraint::from_grammar([] {
                    std::ifstream f(shared_dir() + "/grammars/json.gbnf");
                    std::stringstream ss;
                    ss << f.rdbuf();
                    return ss.str();
                  }()),
                  kJsonGbnfDoc, false, kBits)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, json_gbnf_warm, GbnfConstraint::from_grammar([] {
                    std::ifstream f(shared_dir() + "/grammars/json.gbnf");
                    std::stringstream ss;
                    ss << f.rdbuf();
                    return ss.str();
                  }()),
                  kJsonGbnfDoc, true, kBits)
    ->Unit(benchmark::kMillisecond);
// A worst case for the walk: no state repeats and nothing loops, so every
// step walks most of the trie.
const char* kCounted = "root ::= [^\\n]{0,400}";
const std::string kProse =
    "The quick brown fox jumps over the lazy dog, then naps under a tree while the farmer "
    "counts 1234 sheep and writes \"notes\" in a small book. Später: café, naïve, 東京.";
BENCHMARK_CAPTURE(run, counted_any_cold, GbnfConstraint::from_grammar(kCounted), kProse, false,
                  kBits)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, integer_cold, GbnfConstraint::integer(), kInteger, false, kBits)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, integer_warm, GbnfConstraint::integer(), kInteger, true, kBits)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
