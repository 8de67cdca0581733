// JSON Schema -> grammar: the table of schemas and texts in
// testdata/json_schema_cases.json (the Python suite checks the same texts
// against a JSON Schema validator), the errors that name what is refused,
// and the numeric and pattern translations against arithmetic and
// std::regex.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <random>
#include <tuple>
#include <regex>

#include "gbnf/json_schema.h"
#include "gbnf/test_util.h"
#include "gbnf/unicode_tables.h"
#include "util/test_paths.h"

namespace quarn::gbnf {
namespace {

using Json = nlohmann::ordered_json;

// Runs texts through one compiled schema grammar.
class Checker {
 public:
  // Compiles the schema text into a grammar, then builds a parse state from it over the tiny test
  // vocabulary. A failure at either step is kept as a message in error_ and leaves state_ empty,
  // so callers check that error() is empty before calling verdict(), which dereferences state_.
  explicit Checker(const std::string& schema) {
    auto g = json_schema_grammar(schema);
    if (!g.ok()) {
      error_ = g.error().text;
      return;
    }
    auto st = build_grammar_state(*g, test::tiny_vocab());
    if (!st.ok()) {
      error_ = "grammar does not build: " + st.error().text;
      return;
    }
    state_.emplace(std::move(*st));
  }
  // An empty string means both translation and state building succeeded.
  const std::string& error() const { return error_; }
  // "complete", "prefix" or "reject".
  std::string verdict(const std::string& text) const {
    // Works on a copy, so each verdict starts from the initial state, verdicts don't depend on one
    // another, and the Checker stays const.
    GrammarState s = *state_;
    // A text the grammar can still continue but has not finished counts as "prefix", not
    // "complete".
    if (!s.advance(text)) return "reject";
    return s.is_complete() ? "complete" : "prefix";
  }

 private:
  // Empty on success; otherwise the translation error as is, or the build error after a "grammar
  // does not build: " lead-in.
  std::string error_;
  // Set only when both steps succeed.
  std::optional<GrammarState> state_;
};

// Each case in the table holds a name, a schema object, and lists of "accept", "reject" and
// "narrower" texts. The schema is dumped back to text because the grammar entry point takes a
// string.
TEST(JsonSchema, CaseTable) {
  std::string path = testing::source_dir() + "/src/gbnf/testdata/json_schema_cases.json";
  std::ifstream f(path);
  ASSERT_TRUE(f) << path;
  Json cases = Json::parse(f);
  // Guards against a file that parses but holds too few cases to mean anything.
  ASSERT_GT(cases.size(), 20u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Checker ch(c["schema"].dump());
    // ASSERT rather than EXPECT, since the verdicts below would dereference an empty state.
    ASSERT_EQ(ch.error(), "");
    // A prefix is not enough here: accepted texts must be complete values.
    for (const Json& t : c["accept"]) EXPECT_EQ(ch.verdict(t), "complete") << t;
    // Invalid texts, and valid ones outside the narrower form the grammar
    // writes (property order, canonical escapes, bounded white space, ...).
    for (const char* list : {"reject", "narrower"})
      for (const Json& t : c[list]) EXPECT_NE(ch.verdict(t), "complete") << list << ": " << t;
  }
}

// Messages are matched as substrings, so each entry names only the distinctive part of the error.
// Places are JSON Pointers, where a '/' inside a property name is written "~1", so "a/b" shows as
// "a~1b".
TEST(JsonSchema, RefusalsNameTheKeywordAndPlace) {
  struct Case {
    const char* schema;
    const char* message;
  };
  const Case cases[] = {
      {R"({"not": {}})", "keyword 'not' is not supported (at #)"},
      {R"({"properties": {"a/b": {"if": {}}}})", "keyword 'if' is not supported (at #/properties/a~1b)"},
      {R"({"type": "integer", "multipleOf": 2})", "keyword 'multipleOf' is not supported"},
      {R"({"type": "array", "contains": {}})", "keyword 'contains' is not supported"},
      {R"({"patternProperties": {"^x": {}}})", "keyword 'patternProperties' is not supported"},
      {R"({"type": "array", "uniqueItems": true})", "'uniqueItems': true is not supported"},
      {R"({"properties": {"e": {"format": "email"}}})", "format 'email' is not supported"},
      {R"({"enum": ["a"], "maxLength": 1})", "'enum'/'const' together with 'maxLength' is not supported"},
      {R"({"type": "string", "format": "uuid", "maxLength": 10})", "together with format 'uuid'"},
      {R"({"type": "string", "pattern": "a+", "maxLength": 3})", "together with 'pattern'"},
      {R"({"properties": {"a": {}}, "minProperties": 2})", "'minProperties' is only supported"},
      {R"({"allOf": [{"pattern": "a"}, {"pattern": "b"}]})", "cannot combine two different 'pattern' values"},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", "'oneOf' branches 0 and 1 may both match"},
      {R"({"oneOf": [{"type": "object"}, {"type": "object", "properties": {"k": {"const": 1}}}]})",
       "'oneOf' branches 0 and 1"},
      {R"({"$ref": "other.json#/a"})", "only references within the schema"},
      {R"({"$ref": "#/$defs/missing"})", "$ref '#/$defs/missing' does not point into the schema"},
      {R"({"$ref": "#node"})", "anchors are not supported"},
      {R"({"$defs": {"a": {"anyOf": [{"$ref": "#/$defs/a"}, {"type": "null"}]}}, "$ref": "#/$defs/a"})",
       "a $ref cycle comes back to itself before any text is written (a -> a)"},
      {R"({"$defs": {"a": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})", "nest too deeply"},
      {R"({"type": "strng"})", "unknown type \"strng\""},
      {R"({"type": "string", "minLength": 3, "maxLength": 2})", "the schema admits no value"},
      {R"({"type": "object", "properties": {"a": false}, "required": ["a"]})", "the schema admits no value"},
      {R"({"type": "string", "maxLength": 1000000})", "'maxLength' above 100000 is not supported"},
      {R"({"type": "number", "maximum": 1e300})", "'maximum' is too large for a grammar"},
      {R"({"type": "number", "minimum": 9007199254740993})", "beyond the integers a number keeps exactly"},
      {R"({"type": "object", "required": "a"})", "'required' must be an array of strings"},
      {R"({"type": "string", "pattern": "(a)\\1"})", "pattern \"(a)\\\\1\": backreferences are not supported"},
      {"{\"type\": \"object\"", "JSON schema: not valid JSON: parse error at line 1, column 18"},
      {"[]", "a schema must be an object or a boolean"},
  };
  for (const Case& c : cases) {
    auto g = json_schema_grammar(c.schema);
    ASSERT_FALSE(g.ok()) << c.schema;
    // Substring search: the full error can carry more text before and after the expected part.
    EXPECT_NE(g.error().text.find(c.message), std::string::npos) << c.schema << "\n" << g.error().text;
    // rfind with position 0 is a prefix test: every refusal, including invalid JSON, starts with
    // "JSON schema: ".
    EXPECT_EQ(g.error().text.rfind("JSON schema: ", 0), 0u) << g.error().text;
  }
}

// Each pattern is wrapped in a string schema, so pattern errors are checked through the whole
// schema translation.
TEST(JsonSchema, PatternRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"(?=a)b", "lookaround assertions are not supported"},
      {"(?<!a)b", "lookaround assertions are not supported"},
      {"\\bword", "word boundaries"},
      {"\\p{L}", "escape '\\p' is not supported"},
      {"(?i)abc", "inline flags"},
      {"a{,3}", "write '{0,n}'"},
      {"a^b", "'^' is only supported at the start"},
      {"a$b", "'$' is only supported at the end"},
      {"(a$)", "'$' is only supported at the end"},
      {"[]", "empty class"},
      {"[[:alpha:]]", "write '[' inside a class"},
      {"a**", "nothing to repeat"},
      {"*a", "nothing to repeat"},
      {"a++", "possessive quantifiers"},
      {"(ab", "missing ')'"},
      {"ab)", "unbalanced ')'"},
      {"[z-a]", "class range is reversed"},
      {"a{3,2}", "is reversed"},
      {"a{20000}", "repetition counts above"},
      {"\\1", "backreferences"},
      {"\\u{1F600}", "'\\u{...}' escapes are not supported"},
  };
  for (auto& [pattern, message] : cases) {
    // The pattern goes in as a JSON value, so dump() escapes its backslashes and quotes for the
    // schema text.
    Json schema = {{"type", "string"}, {"pattern", pattern}};
    auto g = json_schema_grammar(schema.dump());
    ASSERT_FALSE(g.ok()) << pattern;
    EXPECT_NE(g.error().text.find(message), std::string::npos) << pattern << "\n" << g.error().text;
  }
}

// Whole-string matches against std::wregex (ECMAScript) on random strings,
// written as JSON strings the way the grammar writes them.
TEST(JsonSchema, PatternsAgreeWithEcmaScript) {
  struct Case {
    const char* pattern;
    const char32_t* chars;  // what the random strings are made of
  };
  // Mixes a quote, a backslash, a newline and a two-byte character, so JSON escaping and
  // multi-byte text are exercised along with plain ASCII.
  const char32_t* mixed = U"abc1-_ \"\\\n\u00e9";
  const Case exact[] = {
      {"a|b", U"ab"}, {"(ab|c)*", U"abc"}, {"a+b?c{2}", U"abc"}, {"[a-c]{1,3}", U"abcd"},
      {"[^ab]", mixed}, {".*", mixed}, {"\\d+-\\w*", U"1-a_ "}, {"a{2,}", U"ab"}, {"(?:a|)b", U"ab"},
      {"[\\-_]+", U"-_a"}, {"\"+", U"\"a"}, {"\\\\", U"\\a"}, {"\\n?[ ]", U"\n a"},
      {"(a(b(c)?)?)?", U"abc"}, {"[a\\]b]", U"ab]c"}, {"\u00e9+", U"\u00e9e"}, {"\\u00e9|\\x61", U"\u00e9ab"},
      {"a*?b", U"ab"}, {"^ab$", U"ab"}, {"^a|b$", U"ab"}, {"[\\s1]+", U" \n\t1a"}, {"\\s", U" \na"},
      {"((a|b)c?){2,3}", U"abc"}, {"[^\"\\\\\\n]*", mixed},
  };
  // Negated shorthands keep to ASCII in the grammar; they agree on ASCII.
  const Case ascii_only[] = {
      {"\\D", U"a1 -"}, {"\\W+", U"a_1 -\""}, {"\\S", U"a \n"}, {"[^\\d]", U"a1\\"}, {"[^\\s-]", U"a -\n"},
  };
  // Fixed seed: the random strings are the same on every run.
  std::mt19937 rng(7);
  // Encodes code points to UTF-8 for the grammar, which takes bytes.
  auto utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) unicode::append_utf8(out, c);
    return out;
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.pattern);
    // Json(...).dump() puts the pattern into valid schema text, escaping what JSON needs escaped.
    Checker ch(Json({{"type", "string"}, {"pattern", c.pattern}}).dump());
    ASSERT_EQ(ch.error(), "");
    std::u32string p32, chars = c.chars;
    size_t bad = 0;
    // Decoded to code points so that a character such as U+00E9 is a single element for wregex, as
    // it is for the grammar.
    ASSERT_TRUE(unicode::decode_utf8(c.pattern, p32, bad));
    // Each code point is narrowed to wchar_t; every character in these cases lies below U+0100.
    std::wregex re(std::wstring(p32.begin(), p32.end()), std::regex::ECMAScript);
    int matched = 0;
    for (int i = 0; i < 300; ++i) {
      std::u32string s;
      // Lengths run from 0 to 5, so the empty string is also tested.
      for (size_t n = rng() % 6; n > 0; --n) s += chars[rng() % chars.size()];
      // regex_match demands a whole-string match, the same as a grammar that accepts only the
      // complete value.
      bool expect = std::regex_match(std::wstring(s.begin(), s.end()), re);
      matched += expect;
      // Written as a JSON string literal: quotes added, and a newline becomes \n, a quote \", a
      // backslash \\.
      std::string text = Json(utf8(s)).dump();
      EXPECT_EQ(ch.verdict(text) == "complete", expect) << text;
    }
    // If no random string matched, only rejection was tested, and a grammar that rejects
    // everything would pass.
    EXPECT_GT(matched, 0) << "no random string matched; the check says little";
  };
  for (const Case& c : exact) check(c);
  for (const Case& c : ascii_only) check(c);
}

// Named groups in either spelling are plain groups.
TEST(JsonSchema, NamedGroups) {
  // The same language is expected from both spellings.
  for (const char* pattern : {"^(?<y>a|b)c$", "^(?P<y>a|b)c$"}) {
    Checker ch(Json({{"type", "string"}, {"pattern", pattern}}).dump());
    ASSERT_EQ(ch.error(), "") << pattern;
    // "bc" matches through the group; "c" fails at its first character, since the group needs an a
    // or b there.
    EXPECT_EQ(ch.verdict("\"bc\""), "complete") << pattern;
    EXPECT_EQ(ch.verdict("\"c\""), "reject") << pattern;
  }
}

// Example with decimals 3: v = 5 gives digits "5", padded to "0005", split into "0" and "005",
// giving "0.005".
std::string scaled_text(long long v, int decimals) {
  // v / 10^decimals as a JSON number, trailing zeros sometimes kept.
  bool neg = v < 0;
  unsigned long long m = neg ? -v : v;
  std::string digits = std::to_string(m);
  // Pads to at least decimals + 1 digits so the integer part is never empty.
  if (digits.size() <= static_cast<size_t>(decimals)) digits.insert(0, decimals + 1 - digits.size(), '0');
  std::string ip = digits.substr(0, digits.size() - decimals), fp = digits.substr(digits.size() - decimals);
  // Whether trailing zeros are kept depends on m % 7, so both spellings appear. With decimals 2,
  // 1400 keeps them ("14.00") because 1400 % 7 == 0, while 1500 strips them to "15" and 1550 to
  // "15.5".
  if (m % 7 != 0)
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
  std::string out = (neg ? "-" : "") + ip;
  if (!fp.empty()) out += "." + fp;
  return out;
}

// Random bounds of every kind against random values: the grammar takes a
// value exactly when arithmetic says it is in range.
TEST(JsonSchema, NumericBoundsAgreeWithArithmetic) {
  std::mt19937 rng(11);
  // Inclusive on both ends: returns a value in [lo, hi].
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
  for (int round = 0; round < 120; ++round) {
    // Rounds alternate between integer and number schemas.
    bool integer = round % 2 == 0;
    // Bounds with up to two decimals, values with up to three (scaled by 1000).
    Json schema = {{"type", integer ? "integer" : "number"}};
    // Bounds in thousandths; a bound left empty is absent from the schema.
    std::optional<long long> lo, hi;
    bool lo_strict = rng() % 2, hi_strict = rng() % 2;
    for (auto [bound, strict, key] : {std::tuple{&lo, lo_strict, "minimum"}, {&hi, hi_strict, "maximum"}}) {
      // Each bound is left out one time in four.
      if (rng() % 4 == 0) continue;
      long long hundredths = pick(-30000, 30000);
      // Half the integer bounds are made whole, truncated toward zero: 12345 becomes 12300, -12345
      // becomes -12300.
      if (integer && rng() % 2) hundredths = hundredths / 100 * 100;
      *bound = hundredths * 10;
      // key[0] - 32 upper-cases the 'm', giving "exclusiveMinimum" or "exclusiveMaximum". Just
      // above, the bound is scaled from hundredths to thousandths to match the values.
      std::string k = strict ? std::string("exclusive") + static_cast<char>(key[0] - 32) + (key + 1) : key;
      // Parsed, so the bound is a JSON number; e.g. 12300 hundredths is written "123" (12300 % 7
      // != 0 strips the zeros).
      schema[k] = Json::parse(scaled_text(hundredths, 2));
    }
    auto g = json_schema_grammar(schema.dump());
    bool empty = false;
    // An integer schema with bounds 1.5 and 1.9, or any crossed pair, holds no value.
    if (!g.ok()) {
      // Only a range that holds no value may fail, and then with that message.
      EXPECT_NE(g.error().text.find("admits no value"), std::string::npos) << schema.dump() << g.error().text;
      empty = true;
    }
    // Built even for an empty range; its verdicts are then never asked for.
    Checker ch(schema.dump());
    for (int i = 0; i < 60; ++i) {
      // Values span -350 to 350 against bounds within -300 to 300, so some values fall outside any
      // bound.
      long long v = pick(-350000, 350000);
      if (integer || rng() % 3 == 0) v = v / 1000 * 1000;
      // One step below, at, or above a bound: 1 thousandth for numbers, a whole unit for integers.
      if (i % 10 == 0 && lo) v = *lo + pick(-1, 1) * (integer ? 1000 : 1);  // near the bounds
      if (i % 10 == 1 && hi) v = *hi + pick(-1, 1) * (integer ? 1000 : 1);
      // Needed again because a fractional bound plus a step is not whole; e.g. -1234 + 1000 = -234
      // truncates to 0.
      if (integer) v = v / 1000 * 1000;
      // Exact integer arithmetic in thousandths, so no floating-point rounding enters the expected
      // answer.
      bool in = (!lo || (lo_strict ? v > *lo : v >= *lo)) && (!hi || (hi_strict ? v < *hi : v <= *hi));
      std::string text = integer ? std::to_string(v / 1000) : scaled_text(v, 3);
      // When the translation refused the range, every value must be outside it, which backs up the
      // refusal.
      if (empty) {
        EXPECT_FALSE(in) << schema.dump() << " " << text;
        continue;
      }
      EXPECT_EQ(ch.verdict(text) == "complete", in) << schema.dump() << " " << text;
    }
  }
}

// Hand-picked edge cases: accepted texts must be complete, rejected ones anything but complete.
TEST(JsonSchema, NumericBoundsAtTheEdges) {
  struct Case {
    const char* schema;
    std::vector<std::string> accept, reject;
  };
  const Case cases[] = {
      // Integers beyond a double's exact range are compared as written.
      {R"({"type": "integer", "minimum": 9007199254740993})",
       {"9007199254740993", "12345678901234567890123"}, {"9007199254740992", "-9007199254740993"}},
      // A bound with a fraction or exponent is the double a validator reads.
      {R"({"type": "integer", "maximum": 1e20, "exclusiveMinimum": 2.5})",
       {"3", "100000000000000000000"}, {"2", "100000000000000000001"}},
      {R"({"type": "integer", "exclusiveMaximum": -0.5})", {"-1", "-12"}, {"0", "-0"}},
      // Tiny strict bound: the next double above 0 is about 5e-324.
      {R"({"type": "number", "exclusiveMinimum": 0, "exclusiveMaximum": 1})",
       {"0.5", "0.999", "0.000000000000000000000000000000000000001"}, {"0", "1", "0.0", "1.0"}},
      {R"({"type": "number", "minimum": 0.1, "maximum": 0.3})", {"0.1", "0.2", "0.3", "0.29"}, {"0.09", "0.31"}},
      {R"({"type": "number", "minimum": -1e-3, "maximum": 0})", {"-0.001", "0", "-0.0005"}, {"-0.0011", "0.1"}},
  };
  for (const Case& c : cases) {
    Checker ch(c.schema);
    ASSERT_EQ(ch.error(), "") << c.schema;
    for (const std::string& t : c.accept) EXPECT_EQ(ch.verdict(t), "complete") << c.schema << " " << t;
    for (const std::string& t : c.reject) EXPECT_NE(ch.verdict(t), "complete") << c.schema << " " << t;
  }
}

// The object-only grammar accepts any JSON object with bounded white space around and inside it.
TEST(JsonSchema, ObjectModeTakesObjectsOnly) {
  std::string g = json_object_grammar();
  for (const char* t : {"{}", " {\"a\": [1, {\"b\": null}]} ", "{\"x\":\"\\u00e9\"}\n", "{\n  \"a\":\n\t1}"})
    EXPECT_EQ(test::verdict(g, t), "complete") << t;
  // Not objects, not JSON, or padded beyond the bounded white space.
  for (const char* t : {"[]", "1", "\"s\"", "null", "{\"a\":1,}", "{\"a\" 1}", "{} {}", "{}\n\n", "{  \"a\": 1}",
                        "{\n                      \"a\": 1}"})
    EXPECT_NE(test::verdict(g, t), "complete") << t;
}

// from_json_schema keeps the schema text verbatim with its kind. The state is built from a
// constraint and a list of token texts, and "true" must then parse to completion.
TEST(JsonSchema, ConstraintKinds) {
  auto c = GbnfConstraint::from_json_schema(R"({"type": "boolean"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->kind, GbnfConstraint::Kind::JsonSchema);
  EXPECT_EQ(c->schema, R"({"type": "boolean"})");
  EXPECT_TRUE(check_constraint(*c).ok());
  auto st = build_grammar_state(*c, Vocabulary::create({"tr", "ue", "false", " "}, {}));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->advance("true"));
  EXPECT_TRUE(st->is_complete());
  // A non-string "type" is refused at construction, not later when the state is built.
  EXPECT_FALSE(GbnfConstraint::from_json_schema("{\"type\": 1}").ok());
  // The object-only constraint also passes check_constraint.
  EXPECT_TRUE(check_constraint(GbnfConstraint::json_object()).ok());
}

}  // namespace
}  // namespace quarn::gbnf
