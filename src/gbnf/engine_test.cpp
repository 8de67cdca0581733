// The constraint engine: masks, completion and end of sequence, unfinished
// UTF-8 characters, dead states, copies, and JSON mode.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "gbnf/engine.h"
#include "gbnf/test_util.h"

namespace quarn::gbnf {
namespace {

using test::verdict;

// Exercises GrammarState end to end: each test builds a state from a constraint or GBNF text over
// a small vocabulary, advances it by raw text or by token id, and checks what it allows next.
// allowed_texts is the common check: it reads the mask, the bitset, the count and token_allowed
// for every id, fails if any of them disagree, and returns the allowed texts for comparison.
// make_vocab shifts the listed texts up by one so that id 0 is kEos; a token's id is therefore its
// list position plus one. Further tests cover copies, the slot, sharing across threads, dropped
// caches, the work budget and strict JSON.
constexpr uint32_t kEos = 0;

// Prepends an empty text and registers id 0 as end-of-sequence, e.g. make_vocab({"1", "2"}) gives
// "1" id 1 and "2" id 2, so id 0 is judged only by completeness and never as an ordinary empty
// text.
std::shared_ptr<const Vocabulary> make_vocab(std::vector<std::string> texts) {
  texts.insert(texts.begin(), "");  // id 0: the end-of-sequence token
  return Vocabulary::create(std::move(texts), {kEos});
}

// The allowed token texts ("<eos>" for the end-of-sequence id), after
// checking that the flag mask, the bitset, the count and the single-token
// check agree.
std::set<std::string> allowed_texts(const GrammarState& st,
                                    const std::shared_ptr<const Vocabulary>& v) {
  // Three entries longer than the vocabulary and filled with 7: every entry the call writes must
  // become 0 or 1, and the first one past the vocabulary must still read 7.
  std::vector<uint8_t> m(v->size() + 3, 7);
  size_t n = st.allowed_mask(m);
  EXPECT_EQ(m[v->size()], 7);  // entries past the vocabulary are left alone
  // One 64-bit word per 64 ids, rounded up, e.g. 8 ids need (8 + 63) / 64 = 1 word.
  std::vector<uint64_t> bits((v->size() + 63) / 64);
  EXPECT_EQ(st.allowed_bits(bits), n);
  std::set<std::string> out;
  size_t counted = 0;
  for (uint32_t id = 0; id < v->size(); ++id) {
    // The flag for each id must equal its bit in the word id / 64, and token_allowed must agree
    // with it.
    EXPECT_EQ(m[id], (bits[id / 64] >> (id % 64)) & 1) << id;
    EXPECT_EQ(m[id] == 1, st.token_allowed(id)) << id;
    if (m[id]) {
      ++counted;
      // Id 0 has an empty text, so it is reported under a name of its own to tell it apart.
      out.insert(id == kEos ? "<eos>" : v->text(id));
    }
  }
  EXPECT_EQ(counted, n);
  return out;
}

using Set = std::set<std::string>;

TEST(GbnfEngine, EndOfSequenceOnlyWhenComplete) {
  // Ids 1 to 7 are "1", "2", "12", "-", "", "x", "-1"; id 5 is empty and id 6 cannot start an
  // integer, so neither is expected below.
  auto v = make_vocab({"1", "2", "12", "-", "", "x", "-1"});
  auto st = build_grammar_state(GbnfConstraint::integer(), v);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(allowed_texts(*st, v), (Set{"1", "2", "12", "-", "-1"}));
  EXPECT_FALSE(st->is_complete());
  ASSERT_TRUE(st->advance("-"));
  // After "-" only digits may follow: "-" and "-1" would give a second minus sign.
  EXPECT_EQ(allowed_texts(*st, v), (Set{"1", "2", "12"}));
  // Id 1 is "1" because make_vocab put the end-of-sequence token at id 0.
  ASSERT_TRUE(st->advance_token(1));  // "1"
  EXPECT_TRUE(st->is_complete());
  // A buffer shorter than the vocabulary covers the ids it has room for.
  std::vector<uint8_t> head(3, 7);
  // Three entries cover ids 0, 1 and 2, all three allowed once "-1" is complete.
  EXPECT_EQ(st->allowed_mask(head), 3u);  // <eos>, "1", "2"
  std::vector<uint64_t> word(1);
  // One word covers 64 ids, more than the 8 of the vocabulary, so "12" is counted too; "-" and
  // "-1" stay refused after a digit.
  EXPECT_EQ(st->allowed_bits(word), 4u);  // and "12"

  // Complete, and it can still go on: digits and the end of sequence.
  EXPECT_EQ(allowed_texts(*st, v), (Set{"1", "2", "12", "<eos>"}));
}

TEST(GbnfEngine, ChoiceDoesNotStopAtTheShorterOption) {
  auto v = make_vocab({"no", "ne", "n", "o", "none", "yes"});
  auto st = build_grammar_state(GbnfConstraint::choice({"no", "none"}), v);
  ASSERT_TRUE(st.ok());
  // "ne", "o" and "yes" cannot begin either option; "n" is allowed because "no" and "none" both
  // still follow from it.
  EXPECT_EQ(allowed_texts(*st, v), (Set{"no", "n", "none"}));
  ASSERT_TRUE(st->advance("no"));
  EXPECT_TRUE(st->is_complete());
  // After "no" the text is complete, yet "ne" and "n" are still allowed because they can lead on
  // to "none".
  EXPECT_EQ(allowed_texts(*st, v), (Set{"ne", "n", "<eos>"}));
  ASSERT_TRUE(st->advance("ne"));
  EXPECT_EQ(allowed_texts(*st, v), (Set{"<eos>"}));
}

TEST(GbnfEngine, NothingAllowedWhenTheGrammarIsExhausted) {
  // Without an end-of-sequence id, a finished grammar allows no token at all.
  auto v = Vocabulary::create({"yes", "y", "es"});
  auto st = build_grammar_state(GbnfConstraint::choice({"yes"}), v);
  ASSERT_TRUE(st.ok());
  // Id 0 advances by "yes" here; there is no shift as in make_vocab.
  ASSERT_TRUE(st->advance_token(0));
  std::vector<uint8_t> m(v->size());
  // The state is complete, yet the count is 0 because no id may stand for the end of sequence.
  EXPECT_EQ(st->allowed_mask(m), 0u);
  EXPECT_TRUE(st->is_complete());
}

TEST(GbnfEngine, DeadStateAllowsNothing) {
  auto v = make_vocab({"a", "b", ""});
  // Id 3 is empty, so only "a" and the end of sequence can be allowed.
  auto st = build_grammar_state(std::string("root ::= \"a\"*"), v);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(allowed_texts(*st, v), (Set{"a", "<eos>"}));
  // "a" would fit but "b" leaves the grammar, so the whole text fails and the state dies even
  // though part of it matched.
  EXPECT_FALSE(st->advance("ab"));
  EXPECT_TRUE(st->is_dead());
  EXPECT_FALSE(st->is_complete());
  EXPECT_EQ(allowed_texts(*st, v), Set{});
  // A dead state refuses every later text, including one a fresh state would take.
  EXPECT_FALSE(st->advance("a"));

  // 99 lies outside the four-id vocabulary and kEos is an end-of-sequence id; each of them kills
  // its own fresh state.
  for (uint32_t bad : {uint32_t{99}, kEos}) {
    auto s2 = build_grammar_state(std::string("root ::= \"a\"*"), v);
    EXPECT_FALSE(s2->advance_token(bad));
    EXPECT_TRUE(s2->is_dead());
  }
}

TEST(GbnfEngine, EmptyTextsAreNeverAllowed) {
  // Ids 1 and 3 are empty texts. The three grammars accept the empty string or almost any
  // character, yet both ids must stay refused.
  auto v = make_vocab({"", "a", ""});
  for (const char* g : {"root ::= \"a\"?", "root ::= \"\"", "root ::= [^a]*"}) {
    auto st = build_grammar_state(std::string(g), v);
    ASSERT_TRUE(st.ok());
    for (uint32_t id : {1u, 3u}) EXPECT_FALSE(st->token_allowed(id)) << g;
  }
}

TEST(GbnfEngine, UnfinishedCharacters) {
  // é is C3 A9; U+2028 is E2 80 A8, U+2029 E2 80 A9; U+2040 is E2 81 80.
  auto v = make_vocab({"\xC3", "\xA9", "\xC3\xA9", "x", "\xA9x", "\xE2", "\xE2\x80", "\x80\xA8",
                       "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x81", "\xA8", "\x80", "\xC3x",
                       "\xFF", "\xE0\x80"});
  {
    // A literal two-byte character followed by "x".
    auto st = build_grammar_state(std::string("root ::= \"\xC3\xA9\" \"x\""), v);
    ASSERT_TRUE(st.ok());
    // "\xC3x" is refused because its second byte cannot continue the character its first byte
    // opened.
    EXPECT_EQ(allowed_texts(*st, v), (Set{"\xC3", "\xC3\xA9"}));
    // The lone lead byte stays pending in the state, so the text is not complete yet.
    ASSERT_TRUE(st->advance("\xC3"));
    EXPECT_FALSE(st->is_complete());
    // The next token has to start with the byte that finishes the pending character.
    EXPECT_EQ(allowed_texts(*st, v), (Set{"\xA9", "\xA9x"}));
    // The copy carries the pending byte, so it can finish the character by another token than st
    // does.
    GrammarState copy = *st;
    ASSERT_TRUE(st->advance("\xA9"));
    EXPECT_EQ(allowed_texts(*st, v), (Set{"x"}));
    // The copy finishes the character and takes "x" in one token, which completes the grammar.
    ASSERT_TRUE(copy.advance("\xA9x"));
    EXPECT_TRUE(copy.is_complete());
    EXPECT_EQ(allowed_texts(copy, v), (Set{"<eos>"}));
  }
  {
    // A negated class refuses an unfinished character only when no character
    // it can still become is allowed.
    auto st = build_grammar_state(std::string("root ::= [^\\u2028]+"), v);
    ASSERT_TRUE(st.ok());
    // "\xE2\x80" stays allowed because it can still become U+2029; the full U+2028 token is
    // refused, and so is every token that starts with a continuation byte.
    EXPECT_EQ(allowed_texts(*st, v),
              (Set{"\xC3", "\xC3\xA9", "x", "\xE2", "\xE2\x80", "\xE2\x80\xA9", "\xE2\x81"}));
    ASSERT_TRUE(st->advance("\xE2\x80"));
    // "\xA8" would make U+2028 and is refused; "\x80" leaves the character at U+2000, which the
    // class allows.
    EXPECT_EQ(allowed_texts(*st, v), (Set{"\xA9", "\xA9x", "\x80"}));
  }
  {
    auto st = build_grammar_state(std::string("root ::= \"\\u2028\""), v);
    ASSERT_TRUE(st.ok());
    // The grammar is exactly U+2028, so only the token for it and the tokens that are prefixes of
    // its encoding are allowed.
    EXPECT_EQ(allowed_texts(*st, v), (Set{"\xE2", "\xE2\x80", "\xE2\x80\xA8"}));
    ASSERT_TRUE(st->advance("\xE2"));
    // "\x80\xA8" finishes the character; "\x80" leaves one more byte pending.
    EXPECT_EQ(allowed_texts(*st, v), (Set{"\x80\xA8", "\x80"}));
  }
}

TEST(GbnfEngine, CopiesAreIndependent) {
  auto v = make_vocab({"a", "b"});
  auto st = build_grammar_state(std::string("root ::= (\"a\" | \"b\")+"), v);
  ASSERT_TRUE(st.ok());
  // Cloned before any input, so c must stay at the start while st moves on.
  GrammarState c = st->clone();
  ASSERT_TRUE(st->advance("ab"));
  EXPECT_FALSE(c.is_complete());
  EXPECT_TRUE(st->is_complete());
  // Only c dies here; st keeps its own stacks and goes on below.
  EXPECT_FALSE(c.advance("c"));
  EXPECT_TRUE(st->advance("a"));
  EXPECT_EQ(allowed_texts(*st, v), (Set{"a", "b", "<eos>"}));
}

TEST(GbnfEngine, MaskLogits) {
  // Ids: 0 end of sequence, 1 "1", 2 "x", 3 the empty text, 4 "-".
  auto v = make_vocab({"1", "x", "", "-"});
  auto st = build_grammar_state(GbnfConstraint::integer(), v);
  ASSERT_TRUE(st.ok());
  const float inf = std::numeric_limits<float>::infinity();
  // Two ids more than the vocabulary: they keep their values.
  std::vector<float> logits{0.5f, 1, 2, 3, 4, 5, 6};
  // At the start only ids 1 and 4 can begin an integer; id 0 is refused because nothing is
  // complete yet, and ids 5 and 6 lie outside the vocabulary.
  EXPECT_EQ(st->mask_logits(logits), 2u);
  EXPECT_EQ(logits, (std::vector<float>{-inf, 1, -inf, -inf, 4, 5, 6}));
  ASSERT_TRUE(st->advance("1"));
  std::vector<float> fewer{0.5f, 1, 2};  // shorter than the vocabulary
  // After "1", ids 0 and 1 are allowed; the three-entry buffer covers ids 0 to 2, so only "x" is
  // set to -infinity.
  EXPECT_EQ(st->mask_logits(fewer), 2u);
  EXPECT_EQ(fewer, (std::vector<float>{0.5f, 1, -inf}));
}

TEST(GbnfEngine, Slot) {
  auto v = make_vocab({"a"});
  GrammarSlot slot;
  EXPECT_FALSE(slot.has());
  ASSERT_TRUE(slot.set(GbnfConstraint::integer(), v).ok());
  ASSERT_TRUE(slot.has());
  // An integer needs at least one digit, so the end-of-sequence id is refused at the start.
  EXPECT_FALSE(slot.get()->token_allowed(0));
  // A failed build leaves the slot as it was.
  Status bad = slot.set(GbnfConstraint::from_grammar("root ::= ("), v);
  EXPECT_EQ(bad.error().text, "Line 1: rule 'root': Unclosed '(' in grammar");
  ASSERT_TRUE(slot.has());
  // Id 1 is "a", which integer() refuses, so the earlier state is still in place.
  EXPECT_FALSE(slot.get()->token_allowed(1));  // still integer(): "a" is not allowed
  slot.clear();
  EXPECT_FALSE(slot.has());
}

// Copies share one cache; they may be used from different threads at once.
TEST(GbnfEngine, CopiesOnSeveralThreads) {
  // A JSON-mode vocabulary that also holds "\"a\":", a token that spans several grammar symbols.
  auto v = make_vocab({"{", "}", "\"", "a", "b", " ", "1", "2", ":", ",", "[", "]", "\"a\":"});
  auto st = build_grammar_state(GbnfConstraint::json_mode(), v);
  ASSERT_TRUE(st.ok());
  const std::vector<std::string> texts = {"{\"a\": [1, 2]}", "[\"ab\", {\"b\":1}, 22]",
                                          "{\"ba\":{\"a\":[]}}", "[[1],[2,[]]]"};
  // Advances one character at a time with text of its own and records the mask taken before each
  // step; advance takes text, so the characters need not be vocabulary tokens.
  auto trace = [&](const std::string& text) {
    // Each trace starts from a copy of st and so uses the cache that st shares.
    GrammarState s = *st;
    std::vector<std::vector<uint8_t>> out;
    for (char c : text) {
      out.emplace_back(v->size());
      s.allowed_mask(out.back());
      EXPECT_TRUE(s.advance(std::string(1, c)));
    }
    return out;
  };
  std::vector<std::vector<std::vector<uint8_t>>> expect;
  for (const auto& t : texts) expect.push_back(trace(t));
  // Emptying the shared cache makes the threads build its entries again while they run at the same
  // time.
  Runtime::of(*st)->machine.drop_caches();
  std::vector<std::vector<std::vector<uint8_t>>> got(texts.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      // Twenty repetitions make the threads overlap; got[i] is written by thread i alone.
      for (int rep = 0; rep < 20; ++rep) got[i] = trace(texts[i]);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, expect);
}

// Grammars whose parses multiply with every character (stacked repetition,
// heavy ambiguity) are cut off by the work budget instead of running away;
// whatever they still allow can be advanced by.
TEST(GbnfEngine, RunawayGrammarsAreCutOff) {
  auto v = make_vocab({"- ", "-", " ", "x", "aaaa"});
  const std::string grammars[] = {
      "root ::= (\"- \" " + std::string(150, '+') + " | [x-z])" + std::string(150, '+'),
      // after n a's, one parse per sequence of n closing b's and c's
      "root ::= \"a\" root \"b\" | \"a\" root \"c\" | \"\"",
  };
  for (const auto& g : grammars) {
    auto st = build_grammar_state(g, v);
    ASSERT_TRUE(st.ok()) << st.error().text;
    // Lowers the budget of each operation to 2^18 parse stacks so that the cut-off comes within a
    // few steps.
    Runtime::of(*st)->machine.set_budget(uint64_t{1} << 18);
    for (int step = 0; step < 6; ++step) {
      std::vector<uint8_t> m(v->size());
      // Stops when nothing is allowed, else takes the first allowed id above 0, skipping the
      // end-of-sequence token.
      if (st->allowed_mask(m) == 0) break;
      uint32_t id = 1;
      while (id < v->size() && !m[id]) ++id;
      if (id == v->size()) break;
      // Any token the mask allows must be accepted, even after the budget has cut the parse.
      EXPECT_TRUE(st->advance_token(id));
    }
    // At least one operation on this state must have hit the budget.
    EXPECT_TRUE(Runtime::of(*st)->machine.overflowed()) << g;
  }
}

TEST(GbnfEngine, MasksSurviveDroppedCaches) {
  auto v = make_vocab({"{", "}", "\"", "a", " ", "1", ":", ",", "\"a\":"});
  auto st = build_grammar_state(GbnfConstraint::json_mode(), v);
  ASSERT_TRUE(st.ok());
  // Advances by text; the state does not have to take the same steps as the multi-character token.
  ASSERT_TRUE(st->advance("{\"a\":"));
  Set before = allowed_texts(*st, v);
  // The mask has to be the same whether or not the cached parse states are still there.
  Runtime::of(*st)->machine.drop_caches();
  EXPECT_EQ(allowed_texts(*st, v), before);
  ASSERT_TRUE(st->advance("1}"));
  EXPECT_TRUE(st->is_complete());
}

TEST(GbnfEngine, BuildErrorsCarryTheGrammarMessage) {
  auto v = make_vocab({"x"});
  auto bad = build_grammar_state(GbnfConstraint::from_grammar("root ::= missing"), v);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "Line 1: rule 'root': Undefined rule 'missing'");
  // An empty option list fails in the build, not only in the grammar check.
  auto empty = build_grammar_state(GbnfConstraint::choice({}), v);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text, "choice() requires at least one option");
  // Rule names are case-sensitive: "Root" does not define the required root rule.
  EXPECT_EQ(check_constraint(GbnfConstraint::from_grammar("Root ::= \"a\"")).error().text,
            "Grammar must define a 'root' rule");
  EXPECT_TRUE(check_constraint(GbnfConstraint::json_mode()).ok());
}

// JSON mode is strict RFC 8259: whatever it completes parses.
TEST(GbnfJson, Strict) {
  // The built-in JSON grammar text; the Result is dereferenced because json_mode() never fails.
  const std::string g = *GbnfConstraint::json_mode().grammar_text();
  struct Case {
    std::string input, expect;
  } cases[] = {
      {"{\"a\": [1, true]}", "complete"},
      {"\"text\"", "complete"},
      {"42", "complete"},
      {" 4", "complete"},
      {"\n[ ]\r\n", "complete"},
      {"{}", "complete"},
      {"{\"a\":{\"b\":[null,false,{}]},\"c\":\"\"}", "complete"},
      {"-0.5e+10", "complete"},
      {"1E5", "complete"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "complete"},
      {"\"\\u00e9\\uD83D\\uDE00\"", "complete"},
      {"\"\xC3\xA9\x7F\xE2\x80\xA8\"", "complete"},
      {"{\"a\"", "prefix"},
      {"tru", "prefix"},
      {"-", "prefix"},
      {"1.", "prefix"},
      {"1e", "prefix"},
      {"\"\\ud83d", "prefix"},
      {"[1,", "prefix"},
      {"[,1]", "reject"},
      {"[1,,2]", "reject"},
      {"[1,]", "reject"},
      {"{,}", "reject"},
      {"{\"a\" 1}", "reject"},
      {"{\"a\":1 \"b\":2}", "reject"},
      {"{\"a\":1,}", "reject"},
      {"{1:2}", "reject"},
      {"007", "reject"},
      {"01", "reject"},
      {"1e+-5", "reject"},
      {".5", "reject"},
      {"+1", "reject"},
      {"1 2", "reject"},
      {"nulL", "reject"},
      {"True", "reject"},
      {"\"\\x41\"", "reject"},
      {"\"\\u12G4\"", "reject"},
      {"\"\\ud83d\"", "reject"},
      {"\"\\ude00\"", "reject"},
      {"\"\\ud83d\\u0041\"", "reject"},
      {"\"a\tb\"", "reject"},
      {"\"a\nb\"", "reject"},
      {"'a'", "reject"},
  };
  // verdict gives "complete", "prefix" or "reject" for an input under the grammar text; the
  // message names the failing input.
  for (const auto& c : cases) EXPECT_EQ(verdict(g, c.input), c.expect) << c.input;
}

}  // namespace
}  // namespace quarn::gbnf
