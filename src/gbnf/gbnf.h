// Structured output: grammar constraints that decide which tokens may come
// next.
//
//   auto vocab = gbnf::Vocabulary::create(token_texts, {eos_id});   // once per model
//   auto st = build_grammar_state(GbnfConstraint::json_mode(), vocab);
//   std::vector<uint8_t> allowed(vocab->size());
//   st->allowed_mask(allowed);            // per step, before sampling
//   st->advance_token(chosen_id);         // after a token other than EOS
//
// Token texts are the raw bytes each id decodes to (not made valid UTF-8 with
// replacement characters; control tokens should have empty texts). A token
// may end inside a UTF-8 character; the state then keeps the unfinished bytes
// and the next token must complete the character. A token is allowed exactly
// when the grammar accepts each of its characters in turn after the text so
// far (an unfinished last character: when some character it can still become
// is accepted). Empty texts are never allowed. The end-of-sequence ids are
// allowed exactly when the text so far is a complete string of the language.
//
// A state is cheap to copy (copies share the grammar, the vocabulary index and
// a cache of parse states, which is guarded by a mutex; copies may be used
// from different threads).
//
// Grammars so ambiguous that their parses multiply with every character are
// cut off: a step that would need more than a fixed amount of work or memory
// is refused, so such a grammar allows fewer tokens, never more.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quarn {

namespace gbnf {

class Grammar;
struct VocabData;
struct Runtime;

// The token texts of a model, indexed by token id, with the end-of-sequence
// ids. Immutable once built; holds the per-grammar token indexes (built on
// first use and kept for a few grammars).
class Vocabulary {
 public:
  static std::shared_ptr<const Vocabulary> create(std::vector<std::string> token_texts,
                                                  std::vector<uint32_t> eos_ids = {});
  ~Vocabulary();
  size_t size() const;
  const std::string& text(uint32_t id) const;
  bool is_eos(uint32_t id) const;

  const VocabData& data() const { return *data_; }

 private:
  Vocabulary() = default;
  std::unique_ptr<VocabData> data_;
};

}  // namespace gbnf

// What a PyGbnfConstraint describes.
struct GbnfConstraint {
  enum class Kind { JsonMode, Integer, Identifier, Choice, FromGrammar, JsonObject, JsonSchema };
  Kind kind = Kind::JsonMode;
  std::vector<std::string> options;  // Choice
  std::string text;                  // FromGrammar; JsonSchema: the grammar made from the schema
  std::string schema;                // JsonSchema: the schema's JSON text

  static GbnfConstraint json_mode() { return {Kind::JsonMode, {}, {}, {}}; }
  static GbnfConstraint integer() { return {Kind::Integer, {}, {}, {}}; }
  static GbnfConstraint identifier() { return {Kind::Identifier, {}, {}, {}}; }
  static GbnfConstraint choice(std::vector<std::string> opts) {
    return {Kind::Choice, std::move(opts), {}, {}};
  }
  static GbnfConstraint from_grammar(std::string t) { return {Kind::FromGrammar, {}, std::move(t), {}}; }
  // Strict JSON with an object at the top level.
  static GbnfConstraint json_object() { return {Kind::JsonObject, {}, {}, {}}; }
  // The JSON texts that validate against a JSON Schema (see
  // gbnf/json_schema.h); fails for a schema the grammar cannot honour.
  static Result<GbnfConstraint> from_json_schema(std::string schema_json);

  // The GBNF text this constraint stands for (JSON mode: the built-in strict
  // JSON grammar). Fails only for an empty choice.
  Result<std::string> grammar_text() const;
};

class GrammarState {
 public:
  GrammarState(const GrammarState&);
  GrammarState& operator=(const GrammarState&);
  GrammarState(GrammarState&&) noexcept;
  GrammarState& operator=(GrammarState&&) noexcept;
  ~GrammarState();

  GrammarState clone() const { return *this; }

  size_t vocab_size() const;

  // One flag per token id (1: allowed) for the ids below min(out.size(),
  // vocab_size()); entries past those are left alone. Returns how many of
  // those ids are allowed; 0 means the grammar admits no further token.
  size_t allowed_mask(std::span<uint8_t> out) const;
  // The same as a bitset: bit (id % 64) of word id / 64, for the ids below
  // min(64 * out.size(), vocab_size()).
  size_t allowed_bits(std::span<uint64_t> out) const;
  // Whether one token is allowed (agrees with allowed_mask).
  bool token_allowed(uint32_t id) const;
  // Sets the logit of every disallowed id below min(logits.size(),
  // vocab_size()) to -infinity; ids at or above vocab_size() keep their
  // values. Returns how many ids of that range stay allowed.
  size_t mask_logits(std::span<float> logits) const;

  // Feeds the bytes of a text. Returns false when they leave the grammar:
  // the state is then dead (allows nothing, never complete) for good.
  bool advance(std::string_view text);
  // Advances by the text of a token id; an id outside the vocabulary, or an
  // end-of-sequence id, kills the state.
  bool advance_token(uint32_t id);

  // The text so far is a complete string of the language.
  bool is_complete() const;
  bool is_dead() const { return dead_; }

 private:
  friend Result<GrammarState> build_grammar_state(std::string_view,
                                                  std::shared_ptr<const gbnf::Vocabulary>, uint64_t);
  friend struct gbnf::Runtime;
  GrammarState() = default;

  std::shared_ptr<gbnf::Runtime> rt_;
  // Parse stacks (rule positions, bottom first); an empty stack means the
  // whole grammar has been matched.
  std::vector<std::vector<uint32_t>> stacks_;
  bool complete_ = false;
  bool dead_ = false;
  // Bytes of a character that the last token left unfinished.
  uint8_t pending_[4] = {0, 0, 0, 0};
  uint8_t n_pending_ = 0;
  // Interned form of stacks_ in the shared cache, valid while its epoch holds.
  mutable int32_t sid_ = -1;
  mutable uint64_t epoch_ = 0;
};

// The engine's grammar slot: empty, or one state that generation masks with
// and advances. Per step the loop masks the logits (mask_logits), samples,
// and then: the end-of-sequence token ends generation without touching the
// state; any other token advances it (advance_token). Generation also ends
// when no token is allowed. Not locked: the engine's lock guards it.
class GrammarSlot {
 public:
  // Builds a state; on success it replaces the content, on failure the slot
  // is left as it was and the grammar's message is returned.
  Status set(const GbnfConstraint& c, std::shared_ptr<const gbnf::Vocabulary> vocab);
  // Installs a state built elsewhere (e.g. outside the engine's lock).
  void install(GrammarState st);
  void clear() { state_.reset(); }
  bool has() const { return state_ != nullptr; }
  GrammarState* get() { return state_.get(); }
  const GrammarState* get() const { return state_.get(); }

 private:
  std::unique_ptr<GrammarState> state_;
};

// Builds the initial state of a constraint over a vocabulary. Errors carry
// the grammar's message ("Line 1: rule 'root': Undefined rule 'x'", "choice()
// requires at least one option", ...).
Result<GrammarState> build_grammar_state(const GbnfConstraint& c,
                                         std::shared_ptr<const gbnf::Vocabulary> vocab);
Result<GrammarState> build_grammar_state(std::string_view gbnf_text,
                                         std::shared_ptr<const gbnf::Vocabulary> vocab);
// The same with the work budget of each of the state's operations (building
// the first state included) given: a grammar whose parses multiply with every
// character is refused once one operation has stepped that many parse stacks.
Result<GrammarState> build_grammar_state(std::string_view gbnf_text,
                                         std::shared_ptr<const gbnf::Vocabulary> vocab, uint64_t op_budget);

// Checks that a state can be built from the constraint (over a one-entry
// vocabulary, "x"); the error carries the grammar's message.
Status check_constraint(const GbnfConstraint& c);

// advance_grammar / is_complete as free functions.
inline bool advance_grammar(GrammarState& st, std::string_view text) { return st.advance(text); }
inline bool is_complete(const GrammarState& st) { return st.is_complete(); }

}  // namespace quarn
