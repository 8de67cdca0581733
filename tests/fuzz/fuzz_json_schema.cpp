// JSON Schema text in, grammar or error out. A schema the converter accepts
// must give grammar text that parses and builds; the resulting state then
// takes a few steps over a small JSON-ish vocabulary, each one checking that
// the mask agrees with the per-token answer. Errors must carry text that
// starts the way the converter documents.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gbnf/engine.h"
#include "gbnf/json_schema.h"

using namespace quarn;
using namespace quarn::gbnf;

namespace {

const std::shared_ptr<const Vocabulary>& vocab() {
  static const auto v = Vocabulary::create(
      {"", "{", "}", "[", "]", ",", ":", "\"", "\"a\"", "\"name\"", "0", "1", "-", ".", "e", "12",
       " ", "\n", "true", "false", "null", "a", "x", "\\", "\\u", "00e9", "\xC3\xA9", "\xC3",
       "\xA9", "{\"", "\":", "\",\"", "-1", "2026-", "T", "Z", "@", "/"},
      {0});
  return v;
}

// The largest m or n of the grammar's {m}, {m,} and {m,n} repetitions
// (anything else that looks like one only makes the answer larger).
uint64_t max_repeat_count(const std::string& g) {
  uint64_t best = 0;
  for (size_t i = 0; i + 1 < g.size(); ++i) {
    if (g[i] != '{' && g[i] != ',') continue;
    uint64_t v = 0;
    size_t j = i + 1;
    while (j < g.size() && g[j] >= '0' && g[j] <= '9' && v < (uint64_t{1} << 40)) v = v * 10 + (g[j++] - '0');
    if (j > i + 1 && j < g.size() && (g[j] == '}' || g[j] == ',')) best = std::max(best, v);
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Schemas are small documents; long inputs only slow the search down.
  if (size == 0 || size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);

  auto c = GbnfConstraint::from_json_schema(text);
  if (!c.ok()) {
    if (c.error().text.rfind("JSON schema: ", 0) != 0) __builtin_trap();
    return 0;
  }
  if (c->kind != GbnfConstraint::Kind::JsonSchema || c->schema != text) __builtin_trap();
  // Length and item bounds become repetition counts ({0,100000} at most).
  // Counts near that cap cost the grammar checks a tenth of a second in a
  // release build and over ten seconds under the sanitizers; smaller ones
  // take the same paths.
  if (max_repeat_count(c->text) > 1000) return 0;
  // Long property names beside additionalProperties give grammars of tens
  // of KB (the rules for a key that is none of the names grow with each
  // name's length); a release build checks one in milliseconds, an
  // instrumented one takes over ten seconds. Shorter names take the same
  // paths.
  if (c->text.size() > 16384) return 0;
  // The grammar the converter wrote must parse and build (a small work
  // budget: the refusal path is what there is to test for grammars that
  // multiply their parses).
  if (!parse_gbnf(c->text).ok()) __builtin_trap();
  auto st = build_grammar_state(c->text, vocab(), uint64_t{1} << 14);
  if (!st.ok()) __builtin_trap();

  const auto& v = *vocab();
  std::vector<uint8_t> mask(v.size());
  // Walk a few tokens, choosing by the input's bytes so that different
  // schemas take different paths.
  for (size_t step = 0; step < 6; ++step) {
    size_t n = st->allowed_mask(mask);
    size_t counted = 0;
    for (uint32_t id = 0; id < v.size(); ++id) {
      counted += mask[id];
      if (static_cast<bool>(mask[id]) != st->token_allowed(id)) __builtin_trap();
    }
    if (counted != n) __builtin_trap();
    if (n == 0) break;
    std::vector<uint32_t> choices;
    for (uint32_t id = 1; id < v.size(); ++id)
      if (mask[id]) choices.push_back(id);
    if (choices.empty()) break;
    uint32_t id = choices[static_cast<uint8_t>(text[step % size]) % choices.size()];
    if (!st->advance_token(id)) __builtin_trap();  // it was allowed
  }
  return 0;
}
