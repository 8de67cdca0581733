// How byte-level vocabularies cut text into pieces before merging. The
// expected pieces were checked against the reference tokenizer with
// vocabularies whose merges make each expected piece one token and join no
// two of them unless they are one piece (tools/tokenizer_diff.py compares
// whole vocabularies the same way).
#include "tokenizer/pretokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace quarn::tok {
namespace {

using Pieces = std::vector<std::string>;

Pieces split(std::string_view pre, std::string_view text) {
  PreTokenizer p(pre_tokenizer_traits(pre).patterns);
  std::vector<Span> spans;
  p.split(text, &spans);
  Pieces out;
  size_t at = 0;
  for (const Span& s : spans) {
    EXPECT_EQ(s.start, at) << "pieces cover the text in order";
    out.emplace_back(text.substr(s.start, s.len));
    at = s.start + s.len;
  }
  EXPECT_EQ(at, text.size());
  return out;
}

struct SplitCase {
  const char* pre;
  std::string text;
  Pieces want;
};

TEST(PreTokenizer, NamedLists) {
  const std::vector<SplitCase> cases = {
      // newlines alone; a word takes one leading space; ASCII letters are
      // also "punctuation" to the next pattern, so they split from the rest
      // of a word; numbers in runs
      {"deepseek-llm", "Hello world\n\nit's 12345 tokens",
       {"Hello", " world", "\n", "\n", "it", "'", "s", " ", "12345", " tokens"}},
      {"deepseek-llm", "caf\u00e9 \u03b1\u03b2\u03b3 \u0436\u0443\u043a\u00bd",
       {"caf", "\u00e9", " \u03b1\u03b2\u03b3", " \u0436\u0443\u043a", "\u00bd"}},
      {"deepseek-llm", " \u4f60\u597d\u4e16\u754c\uac00\ub098 \u3042",
       {" ", "\u4f60\u597d\u4e16\u754c\uac00\ub098", " ", "\u3042"}},
      // U+3000 is whitespace, never punctuation or CJK
      {"deepseek-llm", "a\u3000b \u3000\u3001\u3002!", {"a", "\u3000b", " ", "\u3000", "\u3001\u3002", "!"}},
      {"deepseek-llm", "x  \t", {"x", "  \t"}},
      {"deepseek-llm", "\u01c5\u00df\u2126\u212a", {"\u01c5\u00df", "\u2126\u212a"}},
      {"deepseek-llm", "\u0663\u0664 \U0001f600!!", {"\u0663\u0664", " \U0001f600", "!!"}},
      // single digits; marks are not letters
      {"deepseek-coder", "Hello world\n\nit's 12345 tokens",
       {"Hello", " world", "\n", "\n", "it", "'", "s", " ", "1", "2", "3", "4", "5", " tokens"}},
      {"deepseek-coder", "def f(x):\n\treturn x**2  # \u6ce8\u91ca",
       {"def", " f", "(", "x", "):", "\n", "\treturn", " x", "**", "2", " ", " #", " ", "\u6ce8\u91ca"}},
      {"deepseek-coder", " \u4f60\u597d\uac00 \u3042\u3044", {" ", "\u4f60\u597d\uac00", " ", "\u3042\u3044"}},
      {"deepseek-coder", "\u3000\u3001 \u2014\u2014", {"\u3000", "\u3001", " ", "\u2014\u2014"}},
      {"deepseek-coder", "a\u0301b \U0001f600", {"a", "\u0301", "b", " \U0001f600"}},
      // up to three digits; ideographs and kana, not Hangul; ASCII
      // punctuation stays with the Latin word after it
      {"deepseek-v3", "Hello world\n\nit's 1234567 tokens",
       {"Hello", " world", "\n\n", "it", "'s", " ", "123", "456", "7", " tokens"}},
      {"deepseek-v3", "#include <stdio.h>", {"#include", " <", "stdio", ".h", ">"}},
      {"deepseek-v3", "\u4f60\u597d\u3042\u30a2\uac00 \u6f22\u5b57",
       {"\u4f60\u597d\u3042\u30a2", "\uac00", " ", "\u6f22\u5b57"}},
      {"deepseek-v3", "caf\u00e9\u0301 +=  \t\n  x", {"caf\u00e9\u0301", " +=", "  \t\n", " ", " x"}},
      {"deepseek-v3", "a.b,c!?\r\n\r\n", {"a", ".b", ",c", "!?\r\n\r\n"}},
      {"deepseek-v3", "\u0663\u0664\u0665\u0666 \u00bd\u00b2\u00b3\u2074",
       {"\u0663\u0664\u0665", "\u0666", " ", "\u00bd\u00b2\u00b3", "\u2074"}},
      {"deepseek-v3", "(x)=>{y}", {"(x", ")=>{", "y", "}"}},
      {"hunyuan-dense", "#include <a.h>", {"#include", " <", "a", ".h", ">"}},
      // Qwen2's pattern, and Seed-Coder's, which keeps newlines apart from
      // the punctuation before them
      {"grok-2", "x = f(y);\n\n}\r\n  'S 12 ab",
       {"x", " =", " f", "(y", ");\n\n", "}\r\n", " ", " '", "S", " ", "1", "2", " ab"}},
      {"seed-coder", "x = f(y);\n\n}\r\n  'S 12 ab",
       {"x", " =", " f", "(y", ");", "\n\n", "}", "\r\n", " ", " '", "S", " ", "1", "2", " ab"}},
      // all but whitespace and sentence marks; the bar and brackets count
      // as marks too
      {"bloom", "Hello, world! (a|b) x\u3002y\u2026 z",
       {"Hello", ",", " world", "! (", "a", "|", "b", ")", " x", "\u3002", "y", "\u2026", " z"}},
      {"viking", "abc123 d4", {"abc", "1", "2", "3", " d", "4"}},
      {"chameleon", "<sentinel:12>IMGIMGABZ  x\t\n1+2!?",
       {"<", "sentinel", ":", "1", "2", ">", "IMGIMGABZ", "  ", "x", "\t", "\n", "1", "+", "2", "!", "?"}},
      // words run over spaces; digits fall in threes from the right
      {"superbpe", "abc 1234567 de1234", {"abc ", "1", "234", "567", " de", "1", "234"}},
      // marks go with letters, a contraction with the word before it
      {"tiny_aya", "a\u0308've it'S 1234567 $$\u0e34",
       {"a\u0308've", " it'S", " ", "1", "234", "567", " $$\u0e34"}},
      // ideographs alone, U+3007 a letter like any other
      {"kimi-k2", " \u4e2d\u6587abc's \u3007x \u0301b 12345",
       {" ", "\u4e2d\u6587", "abc's", " ", "\u3007", "x", " \u0301", "b", " ", "123", "45"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.pre, c.text), c.want) << c.pre << ": " << c.text;
}

// Characters added in Unicode 15.0 and 15.1 split by their class (letter,
// mark, number, symbol), and U+180E is not a space.
TEST(PreTokenizer, RecentCharactersSplitByTheirClass) {
  const std::vector<SplitCase> cases = {
      {"gpt-2", "a\U00011f04\U00011f05 \U00011f50\U00011f51 x\u180e\t",
       {"a\U00011f04\U00011f05", " \U00011f50\U00011f51", " x", "\u180e", "\t"}},
      {"qwen35", "\u0ca0\u0cf3 \U0001fa75!", {"\u0ca0\u0cf3", " \U0001fa75!"}},
      {"llama-bpe", "\U00031350\U00031351 \U0001d2c0\U0001d2c1\U0001d2c2\U0001d2c3",
       {"\U00031350\U00031351", " ", "\U0001d2c0\U0001d2c1\U0001d2c2", "\U0001d2c3"}},
      {"deepseek-v3", "\U0001fa75\U0001fa76a \u2ffc(", {"\U0001fa75\U0001fa76", "a", " \u2ffc("}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.pre, c.text), c.want) << c.pre << ": " << c.text;
}

// A name the tokenizer does not know still loads (with the GPT-2 pattern),
// with a warning that names it; known names and a missing key load quietly.
TEST(PreTokenizer, UnknownNameWarnsOnLoad) {
  auto load = [](std::string pre) {
    TokenizerData d;
    d.model = "gpt2";
    d.pre = std::move(pre);
    d.tokens = {"a", "b", "\xC4\xA0"};
    ::testing::internal::CaptureStderr();
    Tokenizer t(std::move(d));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.encode("ab b"), (std::vector<uint32_t>{0, 1, 2, 1}));
    return err;
  };
  std::string err = load("no-such-pretokenizer");
  EXPECT_NE(err.find("'no-such-pretokenizer'"), std::string::npos) << err;
  EXPECT_NE(err.find("tokenizer.ggml.pre"), std::string::npos) << err;
  EXPECT_FALSE(pre_tokenizer_traits("no-such-pretokenizer").known);
  for (const char* name : {"", "default", "gpt-2", "llama-bpe", "qwen2", "deepseek-llm", "deepseek-coder",
                           "deepseek-v3", "tekken", "olmo", "poro-chat", "kimi-k2"}) {
    EXPECT_EQ(load(name), "") << name;
    EXPECT_TRUE(pre_tokenizer_traits(name).known) << name;
  }
}

}  // namespace
}  // namespace quarn::tok
