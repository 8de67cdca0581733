/*
 * Bridges a constraint to the grammar engine: grammar_text drops errors, check_grammar builds a
 * throwaway state over a one-token probe vocabulary, and build_grammar moves a built state onto
 * the heap.
 */
#include "python/grammar_bridge.h"

namespace quarn::py {

std::string grammar_text(const ConstraintSpec& spec) {
  auto text = spec.grammar_text();
  return text.ok() ? text.value() : std::string();
}

Status check_grammar(const ConstraintSpec& spec) {
  // Created on the first check and reused by every later one.
  static const std::shared_ptr<const gbnf::Vocabulary> probe = gbnf::Vocabulary::create({"x"});
  auto st = build_grammar_state(spec, probe);
  if (!st.ok()) return st.error();
  return Status::Ok();
}

Result<std::unique_ptr<GrammarState>> build_grammar(const ConstraintSpec& spec,
                                                    std::shared_ptr<const gbnf::Vocabulary> vocab) {
  auto st = build_grammar_state(spec, std::move(vocab));
  if (!st.ok()) return st.error();
  return std::make_unique<GrammarState>(std::move(st.value()));
}

}  // namespace quarn::py
