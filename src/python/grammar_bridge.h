// Turns a PyGbnfConstraint's description into the runtime grammar state the
// engine masks tokens with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gbnf/gbnf.h"
#include "python/common.h"
#include "util/result.h"

namespace quarn::py {

// The GBNF text a constraint stands for (JSON mode: the built-in JSON grammar).
std::string grammar_text(const ConstraintSpec& spec);

// Checks that a state can be built from the constraint (against a one-entry
// vocabulary); the error carries the grammar's message.
Status check_grammar(const ConstraintSpec& spec);

// Builds a fresh state over a model's vocabulary.
Result<std::unique_ptr<GrammarState>> build_grammar(const ConstraintSpec& spec,
                                                    std::shared_ptr<const gbnf::Vocabulary> vocab);

}  // namespace quarn::py
