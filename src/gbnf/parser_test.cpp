// The grammar language: what parses, what it means, and the error messages.

#include <gtest/gtest.h>

#include "gbnf/grammar.h"
#include "gbnf/test_util.h"

namespace quarn::gbnf {
namespace {

using test::verdict;

// Collapses a parse result into one comparable string: the literal "(parsed)" on success,
// otherwise the error text exactly as produced. A grammar that parses when it should not therefore
// shows up as a mismatched string, and error() is never touched on success.
std::string parse_error(const std::string& text) {
  auto g = parse_gbnf(text);
  return g.ok() ? "(parsed)" : g.error().text;
}

// Concatenates n copies of s; n of zero or less gives the empty string. The limit tests use it to
// build deep nesting and long rule bodies.
std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(GbnfParse, ErrorMessages) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"root ::= 1x", "Line 1: rule 'root': Unexpected character '1' in grammar"},
      {"# c\n\nroot \"a\"", "Line 3: expected '::=' in 'root \"a\"'"},
      {"", "Empty grammar: no rules found"},
      {"# only a comment\n\n   \n", "Empty grammar: no rules found"},
      {"Root ::= \"a\"", "Grammar must define a 'root' rule"},
      {"root ::= \"abc", "Line 1: rule 'root': Unterminated string literal"},
      {"root ::= \"a\\", "Line 1: rule 'root': Unterminated string literal"},
      {"root ::= \"a\"\n| 1", "Line 2: Unexpected character '1' in grammar"},
      {"root ::= \"a\" , \"b\"", "Line 1: rule 'root': Unexpected character ',' in grammar"},
      {"root ::= \"a\" }", "Line 1: rule 'root': Unexpected character '}' in grammar"},
      {"root ::= \"a\"\xC2\xA0\"b\"",
       "Line 1: rule 'root': Unexpected character '\\u{a0}' in grammar"},
      {"root ::= \"a\" \x01", "Line 1: rule 'root': Unexpected character '\\u{1}' in grammar"},
      {"root ::= \"a\"\n\nother ::= missing", "Line 3: rule 'other': Undefined rule 'missing'"},
      {"root ::= (\"a\"", "Line 1: rule 'root': Unclosed '(' in grammar"},
      {"root ::= (\"a\"\nx ::= \"b\"", "Line 1: rule 'root': Unclosed '(' in grammar"},
      {"root ::= \"a\")", "Line 1: rule 'root': Unexpected character ')' in grammar"},
      {"root ::= \"a\"{3,2}",
       "Line 1: rule 'root': Invalid repetition '{3,2}': the minimum is larger than the maximum"},
      {"root ::= \"a\"{,3}",
       "Line 1: rule 'root': Malformed repetition: expected {m}, {m,} or {m,n}"},
      {"root ::= \"a\"{2", "Line 1: rule 'root': Malformed repetition: expected {m}, {m,} or {m,n}"},
      {"root ::= \"a\"{1000000}",
       "Line 1: rule 'root': Repetition count too large (at most 100000)"},
      {"root ::= \"\\x4\"",
       "Line 1: rule 'root': Invalid escape '\\x': expected 2 hexadecimal digits"},
      {"root ::= [\\u12]",
       "Line 1: rule 'root': Invalid escape '\\u': expected 4 hexadecimal digits"},
      {"root ::= \"\\U00110000\"",
       "Line 1: rule 'root': Invalid escape '\\U00110000': not a Unicode code point"},
      {"root ::= \"a\xFF\"", "Grammar text is not valid UTF-8 (byte 11)"},
  };
  // The grammar text is streamed after a failed comparison, so the failing case can be told apart
  // from the others in the table.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// Each text reaches its own starting rule before consuming a character. This happens directly,
// through another rule, through an optional or starred item that can match nothing (`"y"?`, `x*`),
// or inside a group.
TEST(GbnfParse, LeftRecursionIsRejected) {
  const char* texts[] = {
      "root ::= root \"a\" | \"b\"",
      "root ::= a\na ::= b \"x\"\nb ::= \"y\"? a",
      "root ::= b | \"x\"\nb ::= root",
      "root ::= (\"a\"? root)",
      "root ::= x* root \"a\" | \"b\"\nx ::= \"x\"",
  };
  // Only the phrase is checked here, because the rest of the message names the particular cycle
  // path.
  for (const char* t : texts) {
    std::string e = parse_error(t);
    EXPECT_NE(e.find("Left recursion is not supported"), std::string::npos) << t << " -> " << e;
  }
  EXPECT_EQ(parse_error("expr ::= expr \"+\" num | num\nnum ::= [0-9]\nroot ::= expr"),
            "Line 1: rule 'expr': Left recursion is not supported (expr -> expr is reached "
            "without consuming input)");
}

// Each case checks only a message prefix. Nesting 300 deep is refused and 150 deep is accepted.
// Two nested {0,1000} loops over a nullable item are refused, while a single {0,5000} is accepted.
// Twenty-five copies of "ab"{100000} in one rule are refused as too large, while one
// [a-z]{0,100000} is accepted.
TEST(GbnfParse, HostileTextIsBounded) {
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"root ::= " + repeat("(", 300) + "\"a\"" + repeat(")", 300),
       "Line 1: rule 'root': Parentheses nested too deeply"},
      {"root ::= ((\"a\"?){0,1000}){0,1000}", "Line 1: rule 'root': Grammar too complex"},
      {"root ::= (((\"a\"?){0,9999}){0,9999}){0,9999}", "Line 1: rule 'root': Grammar too complex"},
      {"root ::= " + repeat("\"ab\"{100000} ", 25), "Line 1: rule 'root': Grammar too large"},
  };
  for (const auto& c : cases) {
    std::string e = parse_error(c.text);
    // rfind with start position 0 can only match at the very beginning, so comparing the result to
    // 0 is a starts-with test.
    EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << c.text.substr(0, 60) << " -> " << e;
  }
  // Accepted: nesting within the limit, nullable loops, big but linear counts.
  for (std::string ok : {"root ::= " + repeat("(", 150) + "\"a\"" + repeat(")", 150),
                         std::string("root ::= ((\"a\"?)*)*"), std::string("root ::= (\"\")+"),
                         std::string("root ::= (\"a\"?){0,5000}"),
                         std::string("root ::= [a-z]{0,100000}")}) {
    EXPECT_EQ(parse_error(ok), "(parsed)") << ok.substr(0, 60);
  }
}

// What grammars mean. "complete": the input is in the language; "prefix":
// it can still be completed; "reject": neither.
TEST(GbnfParse, Language) {
  // Every case is judged by test::verdict against a one-token vocabulary. Some cases show less
  // obvious rules. A trailing `|` before a new rule adds an empty alternative, so "" completes. An
  // unterminated `[abc` still acts as a class. A reversed range [z-a] matches nothing. `"a" ""*`
  // rejects "aa", because ""* can only ever match the empty string.
  struct Case {
    const char* grammar;
    std::string input, expect;
  } cases[] = {
      // alternatives, on one line or on continuation lines
      {"root ::= \"a\" | \"b\"", "b", "complete"},
      {"root ::= \"a\"\n| \"b\"", "b", "complete"},
      {"root ::= \"a\"\n  | \"b\"\n  # note\n  | \"c\"", "c", "complete"},
      {"root ::= \"a\" | \"b\"", "ab", "reject"},
      // comments after content; rules over several lines
      {"root ::= \"a\" # note", "a", "complete"},
      {"root ::= \"a\" (\n  \"b\" |\n  \"c\"\n) \"d\"", "acd", "complete"},
      {"root ::=\n  \"b\"", "b", "complete"},
      {"root ::= \"a\" |\n \"b\"", "b", "complete"},
      {"root ::= \"a\" |\nx ::= \"q\"", "", "complete"},
      // an empty rule matches only the empty string
      {"root ::=", "", "complete"},
      {"root ::=", "a", "reject"},
      {"root ::= \"\" \"a\" \"\"", "a", "complete"},
      // operators: ignored with nothing before them, composed when stacked
      {"root ::= * \"a\"", "a", "complete"},
      {"root ::= \"a\"*?", "aaa", "complete"},
      {"root ::= \"a\"+?", "", "complete"},
      {"root ::= \"a\" \"\"*", "aa", "reject"},
      // groups and bounded repetition
      {"root ::= (\"a\" | \"b\") \"c\"", "bc", "complete"},
      {"root ::= (\"ab\")+", "ababa", "prefix"},
      {"root ::= (\"ab\"){2}", "abab", "complete"},
      {"root ::= \"a\"{2,3}", "a", "prefix"},
      {"root ::= \"a\"{2,3}", "aaa", "complete"},
      {"root ::= \"a\"{2,3}", "aaaa", "reject"},
      {"root ::= \"a\"{ 2 , }", "aaaaaa", "complete"},
      {"root ::= \"a\"{0} \"b\"", "b", "complete"},
      {"root ::= (\"a\" \"b\"?){2}", "aba", "complete"},
      {"root ::= ((\"a\"?)*)+ \"b\"", "aab", "complete"},
      {"root ::= [0-9]{0,3} \"x\"", "123x", "complete"},
      {"root ::= [0-9]{0,3} \"x\"", "1234", "reject"},
      // string escapes
      {"root ::= \"\\q\"", "\\q", "complete"},
      {"root ::= \"\\\"\"", "\"", "complete"},
      {"root ::= \"a\\tb\\n\\r\\\\\"", "a\tb\n\r\\", "complete"},
      {"root ::= \"\\x41\\u00e9\\U0001F600\"", "A\xC3\xA9\xF0\x9F\x98\x80", "complete"},
      {"root ::= \"\\[\\]\"", "[]", "complete"},
      // character classes
      {"root ::= [a-]", "-", "complete"},
      {"root ::= [a-]", "b", "reject"},
      {"root ::= [z-a]", "a", "reject"},
      {"root ::= [\\n]", "\n", "complete"},
      {"root ::= [\\n]", "n", "reject"},
      {"root ::= [\\]\\[]+", "][", "complete"},
      {"root ::= [a\\-z]+", "-az", "complete"},
      {"root ::= [a\\-z]", "b", "reject"},
      {"root ::= [\\x41-\\u0043]", "B", "complete"},
      {"root ::= [^\"] | \"x\"", "x", "complete"},
      {"root ::= [^\"] | \"x\"", "\"", "reject"},
      {"root ::= [^a-c]", "\xE4\xB8\xAD", "complete"},
      {"root ::= [^a-c]", "b", "reject"},
      {"root ::= [^]", "\n", "complete"},
      {"root ::= []", "a", "reject"},
      {"root ::= [abc", "c", "complete"},
      {"root ::= . .", "\xC3\xA9\n", "complete"},
      // rule names
      {"root ::= my_rule-2\nmy_rule-2 ::= \"x\"", "x", "complete"},
      {"root ::= r\xC3\xA8gle\nr\xC3\xA8gle ::= \"x\"", "x", "complete"},
      {"root ::= item+ \".\"\nitem ::= [a-z]", "ab", "prefix"},
      {"root ::= item+ \".\"\nitem ::= [a-z]", "ab.", "complete"},
      {"root ::= ws? \"x\"\nws ::= \" \"", " x", "complete"},
      {"root ::= ws? \"x\"\nws ::= \" \"", "x", "complete"},
      // a later definition replaces an earlier one
      {"root ::= \"a\"\nroot ::= \"b\"\n| \"c\"", "c", "complete"},
      {"root ::= \"a\"\nroot ::= \"b\"\n| \"c\"", "a", "reject"},
      // right recursion and nullable loops
      {"root ::= \"a\" root | \"\"", "aaaa", "complete"},
      {"root ::= (\"a\"?)*", "aaa", "complete"},
      {"root ::= x*\nx ::= \"a\"?", "aa", "complete"},
      // Windows line ends
      {"root ::= \"a\" b\r\nb ::= \"b\"\r\n", "ab", "complete"},
  };
  // On failure, the grammar and the input are printed side by side.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.grammar, c.input), c.expect) << c.grammar << "  <-  " << c.input;
  }
}

// class_of must split code points into classes so that every character set holds either all or
// none of a class. The loop checks, below 0x300, that the per-class answer (charset_has) equals
// the per-character answer (charset_contains). This covers every boundary of [a-z], 'q' and
// [^m-p]. The final check puts the largest code point in the highest-numbered class.
TEST(GbnfParse, ClassesArePartitioned) {
  auto g = parse_gbnf("root ::= [a-z] \"q\" [^m-p]");
  ASSERT_TRUE(g.ok());
  const Grammar& gr = **g;
  // Characters in one class get the same answer from every character set.
  for (uint32_t c = 0; c < 0x300; ++c) {
    uint32_t k = gr.class_of(c);
    ASSERT_LT(k, gr.n_classes());
    for (uint32_t cs = 0; cs < gr.charsets.size(); ++cs)
      EXPECT_EQ(gr.charset_has(cs, k), gr.charset_contains(cs, c)) << c;
  }
  EXPECT_EQ(gr.class_of(kMaxCodePoint), gr.n_classes() - 1);
}

// choice_grammar escapes each double quote with a backslash inside the literal, and returns an
// error rather than a grammar when given no options.
TEST(GbnfBuiltins, Texts) {
  EXPECT_EQ(integer_grammar(), "root ::= \"-\"? [0-9]+");
  EXPECT_EQ(identifier_grammar(), "root ::= [a-zA-Z_] [a-zA-Z0-9_]*");
  EXPECT_EQ(*choice_grammar({"yes", "no", "maybe"}), "root ::= \"yes\" | \"no\" | \"maybe\"");
  EXPECT_EQ(*choice_grammar({"say \"hi\""}), "root ::= \"say \\\"hi\\\"\"");
  EXPECT_EQ(*choice_grammar({"a\"b"}), "root ::= \"a\\\"b\"");
  auto empty = choice_grammar({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "choice() requires at least one option");
}

// Options from choice_grammar match their text literally, including backslashes, newlines, control
// bytes and grammar metacharacters. "non" counts as a prefix because it can still grow into
// "none". A lone "-" is a prefix of the integer grammar.
TEST(GbnfBuiltins, Languages) {
  struct Case {
    std::string grammar, input, expect;
  } cases[] = {
      {integer_grammar(), "-12", "complete"},
      {integer_grammar(), "7", "complete"},
      {integer_grammar(), "-", "prefix"},
      {integer_grammar(), "--1", "reject"},
      {integer_grammar(), "1a", "reject"},
      {identifier_grammar(), "_x9", "complete"},
      {identifier_grammar(), "9x", "reject"},
      {*choice_grammar({"no", "none"}), "no", "complete"},
      {*choice_grammar({"no", "none"}), "non", "prefix"},
      {*choice_grammar({"no", "none"}), "none", "complete"},
      {*choice_grammar({"say \"hi\""}), "say \"hi\"", "complete"},
      // every option is matched exactly, whatever characters it holds
      {*choice_grammar({"a\\"}), "a\\", "complete"},
      {*choice_grammar({"\\n"}), "\\n", "complete"},
      {*choice_grammar({"\\n"}), "\n", "reject"},
      {*choice_grammar({"two\nlines", "tab\there"}), "two\nlines", "complete"},
      {*choice_grammar({"x\x01y", "#[]|()*"}), "x\x01y", "complete"},
      {*choice_grammar({"x\x01y", "#[]|()*"}), "#[]|()*", "complete"},
      {*choice_grammar({""}), "", "complete"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.grammar, c.input), c.expect) << c.grammar;
}

}  // namespace
}  // namespace quarn::gbnf
