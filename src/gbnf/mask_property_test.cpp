// The fast token mask (trie walk over cached parse states) must equal the
// plain definition: copy the state per token and feed the token's bytes one
// character at a time. Checked on random grammars, random vocabularies with
// split UTF-8 characters, and random walks through the states.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "gbnf/engine.h"
#include "util/test_paths.h"

namespace quarn::gbnf {
namespace {

// Characters the random vocabularies and grammars are made of: ASCII that the
// grammars use, and multi-byte characters next to ones a class may exclude.
const std::vector<std::string> kPieces = {
    "a", "b", "c", "e", "x", "0", "1", "9", "-", "+", ".", ",", ":", "\"", "\\", "{", "}",
    "[", "]", " ", "\n", "\t", "t", "r", "u", "n", "l", "f", "s",
    "\xC3\xA9",          // é
    "\xC3\xA8",          // è
    "\xC2\x85",          // U+0085
    "\xC2\xA0",          // U+00A0
    "\xE2\x80\xA8",      // U+2028
    "\xE2\x80\xA9",      // U+2029
    "\xE2\x80\x97",      // U+2017
    "\xE4\xB8\xAD",      // 中
    "\xF0\x9F\x98\x80",  // U+1F600
};

std::shared_ptr<const Vocabulary> random_vocab(std::mt19937& rng, size_t n) {
  std::vector<std::string> texts{""};  // id 0: end of sequence
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  while (texts.size() < n) {
    std::string t;
    int len = 1 + rng() % 4;
    for (int i = 0; i < len; ++i) t += kPieces[piece(rng)];
    switch (rng() % 8) {
      case 0: t = t.substr(0, t.size() - 1 - rng() % std::min<size_t>(t.size(), 3)); break;
      case 1: t = t.substr(1 + rng() % std::min<size_t>(t.size() - 1 + 1, 2)); break;
      case 2: t.push_back(static_cast<char>(rng() % 256)); break;
      default: break;
    }
    texts.push_back(t);
  }
  return Vocabulary::create(std::move(texts), {0});
}

std::string escape(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    if (c == '\n') {
      r += "\\n";
      continue;
    }
    if (c == '\t') {
      r += "\\t";
      continue;
    }
    r += c;
  }
  return r;
}

class GrammarGen {
 public:
  explicit GrammarGen(std::mt19937& rng) : rng_(rng) {}

  std::string grammar() {
    std::string g;
    for (const char* name : {"root", "r1", "r2"}) g += std::string(name) + " ::= " + alts(0) + "\n";
    return g;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % n); }

  std::string alts(int depth) {
    std::string s = seq(depth);
    int more = pick(3);
    for (int i = 0; i < more; ++i) s += " | " + seq(depth);
    return s;
  }

  std::string seq(int depth) {
    std::string s;
    int n = pick(4);
    for (int i = 0; i < n; ++i) s += item(depth) + " ";
    return s;
  }

  std::string cls() {
    static const char* kClasses[] = {
        "[a-c]", "[^a]", "[0-9]", "[^\"\\\\\\x00-\\x1F]", "[^\\u2028\\u2029\\x85]", "[\\u00e0-\\u00ff]",
        "[^\\u00e9]", "[\\u2000-\\u203f]", "[ \\t\\n]", "[^\\u4e2d]", "[\\U0001F600-\\U0001F64F]",
        "[-+.]", "[]", "[^]", "[^a-z0-9 ]"};
    return kClasses[pick(sizeof kClasses / sizeof *kClasses)];
  }

  std::string item(int depth) {
    std::string s;
    int k = pick(depth < 2 ? 10 : 8);
    if (k <= 2) {
      std::string lit;
      int len = 1 + pick(3);
      for (int i = 0; i < len; ++i) lit += kPieces[pick(static_cast<int>(kPieces.size()))];
      s = "\"" + escape(lit) + "\"";
    } else if (k <= 5) {
      s = cls();
    } else if (k == 6) {
      s = pick(4) == 0 ? "." : (pick(2) ? "r1" : "r2");
    } else if (k == 7) {
      s = pick(2) ? "r2" : "\"\"";
    } else {
      s = "(" + alts(depth + 1) + ")";
    }
    static const char* kOps[] = {"", "", "", "?", "*", "+", "{2}", "{0,2}", "{1,}", "{1,3}"};
    s += kOps[pick(10)];
    return s;
  }

  std::mt19937& rng_;
};

// Walks from the initial state along random allowed tokens, comparing the
// masks, the single-token checks and completion at every step.
void check_walks(const std::string& grammar_text, const std::shared_ptr<const Vocabulary>& v,
                 std::mt19937& rng, int walks, int steps) {
  auto g = parse_gbnf(grammar_text);
  ASSERT_TRUE(g.ok()) << g.error().text;
  for (int w = 0; w < walks; ++w) {
    auto st = build_grammar_state(grammar_text, v);
    ASSERT_TRUE(st.ok());
    PlainMachine plain(**g);
    std::string so_far;
    for (int step = 0; step < steps; ++step) {
      std::vector<uint8_t> fast(v->size());
      size_t count = st->allowed_mask(fast);
      bool plain_overflow = false;
      std::vector<uint8_t> ref = PlainMachine::mask(plain, v->data(), &plain_overflow);
      // Grammars whose parses multiply with every character are cut short by
      // both machines; they are not compared.
      if (Runtime::of(*st)->machine.overflowed() || plain_overflow) return;
      ASSERT_EQ(st->is_complete(), plain.complete()) << grammar_text << "after: " << so_far;
      for (uint32_t id = 0; id < v->size(); ++id) {
        ASSERT_EQ(fast[id], ref[id]) << grammar_text << "after: '" << so_far << "' token "
                                     << id << " '" << v->text(id) << "'";
      }
      ASSERT_EQ(count, static_cast<size_t>(std::count(ref.begin(), ref.end(), 1)));
      // The logits form: disallowed ids become -inf, the rest keep their values.
      std::vector<float> logits(v->size() + 5);
      for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i);
      ASSERT_EQ(st->mask_logits(logits), count);
      for (size_t i = 0; i < logits.size(); ++i) {
        bool keep = i >= v->size() || ref[i];
        ASSERT_EQ(logits[i], keep ? static_cast<float>(i) : -INFINITY) << i;
      }
      for (int k = 0; k < 4; ++k) {
        uint32_t id = rng() % v->size();
        ASSERT_EQ(st->token_allowed(id), ref[id] == 1);
      }
      std::vector<uint32_t> choices;
      for (uint32_t id = 1; id < v->size(); ++id)
        if (fast[id]) choices.push_back(id);
      if (choices.empty()) break;
      uint32_t id = choices[rng() % choices.size()];
      ASSERT_TRUE(st->advance_token(id));
      ASSERT_TRUE(plain.feed(v->text(id)));
      so_far += v->text(id);
      // Grammars whose parses multiply with every character: stop early.
      if (plain.stack_count() > 200) break;
    }
  }
}

TEST(GbnfMaskProperty, RandomGrammars) {
  std::mt19937 rng(1234);
  int checked = 0;
  for (int i = 0; i < 400 && checked < 150; ++i) {
    auto v = random_vocab(rng, 200 + rng() % 200);
    std::string text = GrammarGen(rng).grammar();
    if (!parse_gbnf(text).ok()) continue;  // e.g. left recursion
    ++checked;
    check_walks(text, v, rng, 2, 10);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(checked, 100);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void check_grammars(const std::vector<std::string>& grammars) {
  std::mt19937 rng(99);
  for (const auto& text : grammars) {
    for (int k = 0; k < 3; ++k) {
      auto v = random_vocab(rng, 600);
      check_walks(text, v, rng, 3, 25);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(GbnfMaskProperty, KnownGrammars) {
  check_grammars({*GbnfConstraint::json_mode().grammar_text(), *GbnfConstraint::integer().grammar_text(),
                  *GbnfConstraint::identifier().grammar_text(),
                  *GbnfConstraint::choice({"yes", "no", "none", "\xC3\xA9t\xC3\xA9"}).grammar_text()});
}

TEST(GbnfMaskProperty, ReferenceGrammarFiles) {
  std::vector<std::string> grammars;
  for (const char* f : {"json.gbnf", "arithmetic.gbnf", "list.gbnf"}) {
    const std::string path = testing::shared_dir() + "/grammars/" + f;
    QUARN_REQUIRE_SHARED(path);
    grammars.push_back(read_file(path));
  }
  check_grammars(grammars);
}

}  // namespace
}  // namespace quarn::gbnf
