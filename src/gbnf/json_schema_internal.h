// Pieces shared by the JSON Schema converter's files: grammar expressions
// built as text, numeric ranges and the regular-expression translation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gbnf/grammar.h"
#include "util/result.h"

namespace quarn::gbnf::schema {

// A grammar expression as GBNF text. nullopt stands for the empty language
// (nothing matches); an empty string for the empty word.
using Expr = std::optional<std::string>;

// The concatenation (nothing if any part is nothing).
Expr seq(const std::vector<Expr>& parts);
// The union, duplicates dropped; the empty word makes the group optional.
Expr alt(const std::vector<Expr>& choices);
// `e` with a postfix operator ("?", "*", "+", "{2,5}"), parenthesised when
// it is more than one item.
std::string postfix(const std::string& e, const std::string& op);

// The postfix operator for lo..hi repetitions ("*", "+", "?", "{2}",
// "{2,}", "{2,5}"; hi UINT64_MAX: no upper end; "" for exactly one).
std::string count_op(uint64_t lo, uint64_t hi);

// A GBNF string literal that matches `utf8` exactly.
std::string literal(std::string_view utf8);
// A GBNF character class over sorted, disjoint ranges (negated: their
// complement).
std::string char_class(const std::vector<CharRange>& ranges, bool negated = false);

// The JSON text of one string character (inside the quotes) for each code
// point of `set`: the raw character where JSON allows it, the short or \u
// escape for '"', '\\' and control characters. Surrogates are left out.
// nullopt when the set holds nothing.
Expr json_chars(const std::vector<CharRange>& set);

// ------------------------------------------------------------ numbers

// A decimal value: sign, integer digits without leading zeros ("0" for
// zero) and fraction digits without trailing zeros.
struct Decimal {
  bool neg = false;
  std::string ip = "0";
  std::string fp;
};

// Reads a JSON number text (exponents allowed) exactly.
std::optional<Decimal> parse_decimal(std::string_view text);
int compare(const Decimal& a, const Decimal& b);

// n + 1 and n - 1 for an integer n.
Decimal plus_one(const Decimal& n);
Decimal minus_one(const Decimal& n);

// JSON integers (no fraction, no exponent, no "-0") from lo to hi inclusive;
// both are integers, either may be absent.
Expr integer_range(const std::optional<Decimal>& lo, const std::optional<Decimal>& hi);
// JSON numbers without exponent from lo to hi inclusive (no "-0" either).
Expr number_range(const std::optional<Decimal>& lo, const std::optional<Decimal>& hi);

// ------------------------------------------------------------ patterns

struct PatternGrammar {
  std::string expr;       // JSON string content (between the quotes)
  uint64_t min_len = 0;   // characters of the matched strings
  uint64_t max_len = 0;   // UINT64_MAX: unbounded
};

// Translates a regular expression (the part of ECMA-262 / Python syntax that
// a grammar can hold) into the JSON text of the strings it matches whole.
// Errors name the feature that is not supported.
Result<PatternGrammar> pattern_grammar(std::string_view pattern);

}  // namespace quarn::gbnf::schema
