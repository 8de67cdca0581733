// Helpers for the grammar tests.
#pragma once

#include <string>

#include "gbnf/gbnf.h"

namespace quarn::gbnf::test {

inline std::shared_ptr<const Vocabulary> tiny_vocab() { return Vocabulary::create({"x"}); }

// How a grammar takes an input: "complete", "prefix" (accepted so far, not
// complete), "reject", or "error: ..." when the grammar does not build.
inline std::string verdict(const std::string& grammar, const std::string& input) {
  auto st = build_grammar_state(grammar, tiny_vocab());
  if (!st.ok()) return "error: " + st.error().text;
  if (!st->advance(input)) return "reject";
  return st->is_complete() ? "complete" : "prefix";
}

}  // namespace quarn::gbnf::test
