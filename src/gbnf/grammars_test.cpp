// The reference grammar files: they parse, and their languages are what the
// files say (verdicts agree with the reference engine's grammar sampler).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gbnf/test_util.h"
#include "util/test_paths.h"

namespace quarn::gbnf {
namespace {

using test::verdict;

// Checks reference grammar files from the shared test data against inputs with known verdicts.
// grammar_path joins the shared directory, "grammars" and the file name, grammar_file reads a file
// whole, and check hands the path to QUARN_REQUIRE_SHARED, asserts the text is not empty, then
// compares the verdict of each case with the expected one. Each test names one file and lists its
// cases, including borders such as exponent digits, white-space limits and excluded characters.
std::string grammar_path(const std::string& name) { return testing::shared_dir() + "/grammars/" + name; }

std::string grammar_file(const std::string& name) {
  // Binary mode hands the bytes over unchanged, so multi-byte characters and line ends reach the
  // grammar parser as they are in the file.
  std::ifstream f(grammar_path(name), std::ios::binary);
  // A file that cannot be opened gives an empty string, which check turns into a failed assertion
  // naming the path.
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Case {
  std::string input, expect;
};

void check(const std::string& file, const std::vector<Case>& cases) {
  QUARN_REQUIRE_SHARED(grammar_path(file));
  std::string g = grammar_file(file);
  ASSERT_FALSE(g.empty()) << grammar_path(file);
  // Each failure message names the file and the input, since one test runs many cases.
  for (const auto& c : cases) EXPECT_EQ(verdict(g, c.input), c.expect) << file << ": " << c.input;
}

// The comments on some cases record what the file's language allows, e.g. that the root is an
// object, so "[1]" is rejected.
TEST(GbnfGrammarFiles, Json) {
  check("json.gbnf",
        {
            {"{\"a\": 1}", "complete"},
            {"{\"a\" 1}", "reject"},
            {"{\"a\": [1, 2.5e1, \"x\", true, null]}", "complete"},
            {"{\"a\": 2.5e10}", "reject"},  // exponent digits after the first: 1-9 only
            {"{ \"a\" : 1 }", "complete"},
            {"{\"a\":1,\"b\":[{},[]]}", "complete"},
            {"{\"a\":\"\\u00e9\"}", "complete"},
            {"{\"a\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"}", "complete"},
            {"{\"a\":\"\\u00e\"}", "reject"},
            {"{\"a\":\"\x7F\"}", "reject"},
            {"{\"a\":\"\t\"}", "reject"},
            {"[1]", "reject"},  // the root is an object
            {"{}", "complete"},
            {"{\"a\":01}", "reject"},
            {"{\"a\":-0}", "complete"},
            {"{\"a\":1234567890123456}", "complete"},
            {"{\"a\":12345678901234567}", "reject"},
            {"{\"a\":1e05}", "complete"},
            {"{\"a\":1.5", "prefix"},
            {"{\"a\":tru", "prefix"},
            {"{\"a\":[1,]}", "reject"},
            {"{\"a\": 1, }", "reject"},
            // white space after a value: a line break and at most 20 blanks
            {"{\"a\":1}\n" + std::string(20, ' '), "complete"},
            {"{\"a\":1}\n" + std::string(25, ' '), "reject"},
        });
}

// The cases show that blanks are allowed only around "=" in these inputs, and every statement ends
// with a line break, so "x=1" is only a prefix.
TEST(GbnfGrammarFiles, Arithmetic) {
  check("arithmetic.gbnf", {
                               {"1+2=3\n", "complete"},
                               {"(a)=b\n", "complete"},
                               {"(a+1)*b = c\n", "complete"},
                               {"a + 1=b\n", "reject"},
                               {"x=1\ny=2\n", "complete"},
                               {"a/b-c*d=e\n", "complete"},
                               {"x=1", "prefix"},
                               {"1+=3", "reject"},
                               {"A=1\n", "reject"},
                               {"1 2=3\n", "reject"},
                           });
}

// The empty input is a prefix rather than complete, so a list needs at least one item.
TEST(GbnfGrammarFiles, List) {
  check("list.gbnf", {
                         {"- a\n- b\n", "complete"},
                         {"- a", "prefix"},
                         {"- \xC3\xA9\n", "complete"},
                         {"- a\xE2\x80\x97" "b\n", "complete"},  // U+2017 is allowed
                         {"- \xC2\xA0x\n", "complete"},
                         {"-a", "reject"},
                         {"- \n", "reject"},
                         {"- \xE2\x80\xA8\n", "reject"},  // U+2028 is excluded
                         {"- \xC2\x85\n", "reject"},
                         {"- a\r\n", "reject"},
                         {"", "prefix"},
                     });
}

}  // namespace
}  // namespace quarn::gbnf
