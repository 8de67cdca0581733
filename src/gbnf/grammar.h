// A parsed GBNF grammar, compiled into the flat form the constraint engine
// runs on.
//
// Every rule is a list of alternatives; every alternative is a run of symbols
// in `syms` closed by an End symbol. A symbol either matches one character
// from a character set or calls another rule. Groups, `?`, `*`, `+` and
// `{m,n}` are compiled into extra ("synthetic") rules:
//   x?       R ::= x | ε
//   x*       R ::= x R | ε          (the tail call keeps stacks flat)
//   x+       x R  with R as for x*
//   x{m,n}   m copies of x, then O(n-m) with O(1) ::= x | ε, O(k) ::= x O(k-1) | ε
// Literals become one single-character set per character.
//
// The code points are split once into "classes": maximal intervals on which
// every character set of the grammar gives the same answer. Matching is done
// on class numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quarn::gbnf {

inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Limits that keep hostile grammar text from exhausting time or memory.
inline constexpr uint32_t kMaxRepeatCount = 100000;     // m and n of {m,n}
inline constexpr uint32_t kMaxNesting = 200;            // parentheses
inline constexpr size_t kMaxSymbols = size_t{1} << 21;  // after expansion
inline constexpr uint64_t kMaxExpansion = 1u << 18;     // parse paths opened without input

struct CharRange {
  uint32_t lo, hi;  // inclusive
  bool operator==(const CharRange&) const = default;
  auto operator<=>(const CharRange&) const = default;
};

enum class SymKind : uint8_t { End, Chars, Ref };

struct Sym {
  SymKind kind = SymKind::End;
  uint32_t arg = 0;  // Chars: character-set index; Ref: rule index
};

struct RuleInfo {
  std::string name;        // synthetic rules carry the name of the rule they came from
  bool synthetic = false;
  bool star = false;       // R ::= x R | ε: the tail self-call is not left recursion
  uint32_t line = 0;       // line of the definition
  std::vector<uint32_t> alts;  // start positions in Grammar::syms
};

class Grammar {
 public:
  std::vector<Sym> syms;
  std::vector<std::vector<CharRange>> charsets;  // sorted, disjoint, positive
  std::vector<RuleInfo> rules;
  uint32_t root = 0;

  // Class partition: class k covers [bounds[k], bounds[k+1]).
  std::vector<uint32_t> bounds;
  uint32_t n_classes() const { return static_cast<uint32_t>(bounds.size() - 1); }
  uint32_t class_of(uint32_t c) const;

  // Per character set, a bitset over classes.
  uint32_t class_words = 0;
  std::vector<uint64_t> charset_bits;
  bool charset_has(uint32_t cs, uint32_t cls) const {
    return (charset_bits[size_t(cs) * class_words + (cls >> 6)] >> (cls & 63)) & 1;
  }
  // Whether a character set contains a character of classes lo..hi.
  bool charset_meets(uint32_t cs, uint32_t lo_cls, uint32_t hi_cls) const;
  bool charset_contains(uint32_t cs, uint32_t c) const;

  // The rule a symbol position belongs to.
  std::vector<uint32_t> owner;
};

// Parses GBNF text (start rule `root`). Errors carry the display text, e.g.
// "Line 3: expected '::=' in 'root \"a\"'".
Result<std::shared_ptr<const Grammar>> parse_gbnf(std::string_view text);

// The texts of the built-in grammars.
std::string integer_grammar();
std::string identifier_grammar();
// One alternative per option, each a literal that matches the option exactly.
// Fails with "choice() requires at least one option" for an empty list.
Result<std::string> choice_grammar(const std::vector<std::string>& options);
// Strict RFC 8259 JSON: any value, with optional white space around it.
std::string json_grammar();

}  // namespace quarn::gbnf
