// Tokenizers built from plain data: the plain rank-driven BPE of files
// without tokenizer.ggml.model, and the behaviours of the other kinds that
// small synthetic vocabularies show best.
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tokenizer/gguf_tokenizer.h"
#include "tokenizer/small_bpe_vocab.h"
#include "tokenizer/utf8.h"
#include "tokenizer/utf8_cases.h"

namespace quarn {
namespace {

using Ids = std::vector<uint32_t>;
const std::string kG = "\xC4\xA0";          // "Ġ", the byte-level space
const std::string kSp = "\xE2\x96\x81";     // "▁", the SentencePiece space

struct PlainCase {
  const char* what;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  std::string text;
  Ids want;
};

TEST(PlainTokenizer, EncodesByRankOverTheWholeText) {
  const std::vector<PlainCase> cases = {
      {"one merge", {"a", "b", "ab", kG}, {"a b"}, "ab", {2}},
      {"every occurrence merges", {"a", "b", "ab", kG}, {"a b"}, "abab", {2, 2}},
      {"byte-level space", {"a", "b", "ab", kG}, {"a b"}, "a b", {0, 3, 1}},
      {"character mode, unknown space", {"a", "b", "ab"}, {"a b"}, "a b", {0, 0, 1}},
      {"lowest rank first", {"a", "b", "c", "ab", "bc"}, {"a b", "b c"}, "abc", {3, 2}},
      {"malformed merges use up ranks",
       {"a", "b", "c", "ab", "bc"}, {"a  b", "ab", "b c", "a b"}, "abc", {0, 4}},
      {"a rank merges everywhere before newer pairs",
       {"a", "b", "ab", "aba"}, {"ab a", "a b"}, "abab", {2, 2}},
      {"byte token for a missing character", {"a", "<0x21>"}, {}, "a!", {0, 1}},
      {"unknown symbols are id 0", {"x", "y"}, {}, "yz", {1, 0}},
      {"repeated text: the later id", {"a", "b", "a"}, {}, "a", {2}},
      {"repeated pair: the later rank", {"a", "b", "c", "ab", "bc"}, {"a b", "b c", "a b"}, "abc",
       {0, 4}},
      {"empty text", {"a"}, {}, "", {}},
  };
  for (const auto& c : cases) {
    Tokenizer t(c.tokens, c.merges, 1, 2);
    EXPECT_EQ(t.kind(), TokenizerKind::Plain);
    EXPECT_EQ(t.encode(c.text), c.want) << c.what;
  }
}

TEST(PlainTokenizer, ModeFollowsTheVocabulary) {
  EXPECT_TRUE(Tokenizer({"a", kG}, {}, 1, 2).byte_level());
  EXPECT_TRUE(Tokenizer({"a", kG + "The"}, {}, 1, 2).byte_level());
  EXPECT_FALSE(Tokenizer({"a", kSp + "The"}, {}, 1, 2).byte_level());
  EXPECT_FALSE(Tokenizer().byte_level());
  EXPECT_EQ(Tokenizer().vocab_size(), 0u);
  EXPECT_EQ(Tokenizer().bos_token_id(), 1u);
  EXPECT_EQ(Tokenizer().eos_token_id(), 2u);
}

TEST(PlainTokenizer, Decodes) {
  // Byte-level: "Ã" and "©" are the two bytes of "é".
  Tokenizer bl({"\xC3\x83", "\xC2\xA9", kG, "a"}, {}, 1, 2);
  EXPECT_EQ(bl.decode_token(0), "\xEF\xBF\xBD");
  EXPECT_EQ(bl.decode_token(1), "\xEF\xBF\xBD");
  EXPECT_EQ(bl.decode(Ids{0, 1}), "\xC3\xA9");
  EXPECT_EQ(bl.decode(Ids{3, 2, 3}), "a a");
  EXPECT_EQ(bl.decode_token(4), "<unk>");
  EXPECT_EQ(bl.decode(Ids{3, 99, 3}), "aa");  // out-of-range ids are skipped

  Tokenizer ch({kSp + "Hello", kSp + "world"}, {}, 1, 2);
  EXPECT_EQ(ch.decode(Ids{0, 1}), " Hello world");
  EXPECT_EQ(ch.token_texts(), (std::vector<std::string>{" Hello", " world"}));
}

// A small byte-level BPE vocabulary: every byte's character, a few merges.
TokenizerData byte_level_data(std::string pre = "gpt-2") {
  TokenizerData d;
  d.model = "gpt2";
  d.pre = std::move(pre);
  for (int b = 0; b < 256; ++b) {
    std::string s;
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    uint32_t cp = b;
    if (!printable) {
      int k = 0;
      for (int x = 0; x < b; ++x)
        if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174))) ++k;
      cp = 256 + k;
    }
    if (cp < 0x80) s.push_back(static_cast<char>(cp));
    else {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    d.tokens.push_back(s);
  }
  d.tokens.push_back("ab");         // 256
  d.tokens.push_back("aba");        // 257
  d.tokens.push_back(kG + "a");     // 258
  d.tokens.push_back("<|x|>");      // 259, control
  d.tokens.push_back("<|xy|>");     // 260, control
  d.tokens.push_back("[u]");        // 261, user-defined
  d.tokens.push_back("<|im_end|>"); // 262, normal in the file
  d.merges = {"ab a", "a b", kG + " a"};
  d.token_types.assign(d.tokens.size(), 1);
  d.token_types[259] = 3;
  d.token_types[260] = 3;
  d.token_types[261] = 4;
  d.bos_token_id = 257;
  d.eos_token_id = 0;
  return d;
}

TEST(ByteLevelBpe, MergesOneAtATimeByRank) {
  Tokenizer t(byte_level_data());
  EXPECT_EQ(t.kind(), TokenizerKind::ByteLevelBpe);
  // After "a b" merges at the left, "ab a" (a lower rank) goes before the
  // second "a b".
  EXPECT_EQ(t.encode("abab"), (Ids{257, 'b'}));
  EXPECT_EQ(t.encode(" a"), (Ids{258}));
}

TEST(ByteLevelBpe, SpecialTokensInText) {
  Tokenizer t(byte_level_data());
  struct Case {
    std::string text;
    EncodeOptions opt;
    Ids want;
  };
  const Ids lt_x = {'<', '|', 'x', '|', '>'};
  std::vector<Case> cases = {
      {"<|x|>", {}, {259}},
      {"<|xy|>", {}, {260}},
      {"<|x|>", {.parse_special = false}, lt_x},
      // user-defined tokens match without special parsing too
      {"[u]", {.parse_special = false}, {261}},
      // end-of-turn texts become control tokens
      {"<|im_end|>", {}, {262}},
      {"<|im_end|><|im_end|>", {}, {262, 262}},
      {"a<|x|>b", {}, {'a', 259, 'b'}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text, c.opt), c.want) << c.text;
  EXPECT_EQ(t.token_type(262), TokenType::Control);
  EXPECT_TRUE(t.is_eog(262));
  EXPECT_TRUE(t.is_eog(0));  // EOS
  EXPECT_EQ(t.eog_ids(), (Ids{0, 262}));
}

TEST(ByteLevelBpe, LongerSpecialsClaimTextFirst) {
  TokenizerData d = byte_level_data();
  d.tokens.push_back("ab");   // 263: control, shorter
  d.tokens.push_back("bcd");  // 264: control, longer
  d.token_types.push_back(3);
  d.token_types.push_back(3);
  Tokenizer t(d);
  // "bcd" is matched first, so "ab" no longer fits.
  EXPECT_EQ(t.encode("abcd"), (Ids{'a', 264}));
  EXPECT_EQ(t.encode("abab"), (Ids{263, 263}));
}

TEST(ByteLevelBpe, BosAndEosFollowTheVocabulary) {
  TokenizerData d = byte_level_data();
  EXPECT_FALSE(Tokenizer(d).add_bos_token());  // gpt-2 default
  EXPECT_EQ(Tokenizer(d).encode("a", {.add_special = true}), (Ids{'a'}));
  EXPECT_TRUE(Tokenizer(byte_level_data("llama-bpe")).add_bos_token());
  d.add_bos_token = true;
  d.add_eos_token = true;
  EXPECT_EQ(Tokenizer(d).encode("a", {.add_special = true}), (Ids{257, 'a', 0}));
  // Ids outside the vocabulary are never added.
  d.bos_token_id = 100000;
  EXPECT_EQ(Tokenizer(d).encode("a", {.add_special = true}), (Ids{'a', 0}));
}

TEST(ByteLevelBpe, RoundTripsText) {
  Tokenizer t(byte_level_data());
  const std::vector<std::string> parts = {"a", "b", " ", "\n", "\t", "\xC3\xA9", "\xE4\xBD\xA0",
                                          "!", "'s", "<|x|>", "\xF0\x9F\xA6\x99"};
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string s;
    for (int k = rng() % 30; k > 0; --k) s += parts[rng() % parts.size()];
    EXPECT_EQ(t.decode(t.encode(s)), s);
  }
}

// SentencePiece: spaces as "▁", merges by score, byte fallback.
TokenizerData spm_data() {
  TokenizerData d;
  d.model = "llama";
  d.tokens = {"<unk>", "<s>", "</s>", "<0x41>", "<0xC3>", "<0xA9>", kSp, "a", "b",
              kSp + "a", "ab", kSp + "ab", "<0x0A>"};
  d.scores = {0, 0, 0, 0, 0, 0, -1, -2, -2, -3, -1, -5, 0};
  d.token_types = {2, 3, 3, 6, 6, 6, 1, 1, 1, 1, 1, 1, 6};
  d.unknown_token_id = 0;
  return d;
}

TEST(SentencePiece, MergesByScoreWithByteFallback) {
  Tokenizer t(spm_data());
  struct Case {
    std::string text;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"ab", {11}},                // ▁a b → ▁ab: "ab" (-1) beats "▁a" (-3), then ▁ + ab
      {"a b", {9, 6, 8}},          // ▁a ▁b: no "▁b"
      {"\xC3\xA9", {6, 4, 5}},     // é is not a token: its bytes
      {"A", {6, 3}},               // "<0x41>"
      {"\n", {6, 12}},
      {"z", {6, 0}},               // no token and no byte token: unknown
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.want) << c.text;
  EXPECT_EQ(t.encode("ab", {.add_special = true}), (Ids{1, 11}));
  TokenizerData d = spm_data();
  d.add_space_prefix = false;
  EXPECT_EQ(Tokenizer(d).encode("ab"), (Ids{10}));
}

TEST(SentencePiece, DecodesByteTokensToBytes) {
  Tokenizer t(spm_data());
  EXPECT_EQ(t.decode(Ids{4, 5}), "\xC3\xA9");
  EXPECT_EQ(t.decode_token(4), "\xEF\xBF\xBD");
  EXPECT_EQ(t.token_bytes(4), "\xC3");
  EXPECT_EQ(t.decode(Ids{11, 6, 3, 12}), " ab A\n");
  EXPECT_EQ(t.decode_token(1), "<s>");
  EXPECT_FALSE(t.byte_level());
  EXPECT_EQ(t.token_texts().size(), t.vocab_size());
}

TEST(Tokenizer, CopiesShareOneVocabulary) {
  Tokenizer a(byte_level_data());
  Tokenizer b = a;
  EXPECT_EQ(&a.vocab(), &b.vocab());
  EXPECT_EQ(b.encode(" a"), (Ids{258}));
}

// The byte-level vocabulary the tests make for themselves: its file reads
// back as the same tokenizer, text round-trips, merges apply, and some
// tokens end inside a character.
TEST(SmallBpeVocab, FileRoundTripsAndSplitsCharacters) {
  const std::string path =
      (std::filesystem::path(::testing::TempDir()) / "quarn-small-bpe-test.gguf").string();
  ASSERT_TRUE(testing::write_small_bpe_vocab(path).ok());
  auto loaded = load_tokenizer(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  Tokenizer mem(testing::small_bpe_tokenizer_data());
  EXPECT_EQ(loaded->vocab_size(), mem.vocab_size());
  EXPECT_EQ(loaded->kind(), TokenizerKind::ByteLevelBpe);
  EXPECT_EQ(loaded->eog_ids(), (Ids{0}));
  const std::string text = "The quick fox said: {\"yes\": [1, 2]} caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82";
  Ids ids = loaded->encode(text);
  EXPECT_EQ(ids, mem.encode(text));
  EXPECT_LT(ids.size(), text.size() / 2);
  EXPECT_EQ(loaded->decode(ids), text);
  size_t partial = 0;
  for (uint32_t id = 257; id < mem.vocab_size(); ++id) partial += !tok::utf8_valid(mem.token_bytes(id));
  EXPECT_GT(partial, 10u);
}

// Bytes become text as Python's decoder makes it: one U+FFFD per maximal
// invalid subpart, whether the bytes are decoded alone or as byte tokens.
TEST(Tokenizer, InvalidBytesDecodeLikePython) {
  Tokenizer t(testing::small_bpe_tokenizer_data());  // id 1 + b is the byte b
  for (const auto& c : testing::invalid_utf8_cases()) {
    EXPECT_EQ(tok::utf8_lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    Ids ids;
    for (unsigned char b : c.bytes) ids.push_back(1u + b);
    EXPECT_EQ(t.decode(ids), c.text) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(tok::utf8_valid(c.bytes), c.text == c.bytes) << ::testing::PrintToString(c.bytes);
  }
}

// Hostile and huge inputs: no crash, output covers the input.
TEST(Tokenizer, SurvivesArbitraryBytes) {
  std::vector<Tokenizer> toks = {Tokenizer(byte_level_data()), Tokenizer(byte_level_data("default")),
                                 Tokenizer(byte_level_data("tekken")), Tokenizer(spm_data()),
                                 Tokenizer({"a", kG}, {}, 1, 2), Tokenizer({"a"}, {}, 1, 2)};
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string s(rng() % 64, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    for (const auto& t : toks) {
      Ids ids = t.encode(s);
      for (uint32_t id : ids) ASSERT_LT(id, std::max<size_t>(t.vocab_size(), 1));
      (void)t.decode(ids);
    }
  }
  // One 200 kB piece of letters, and a run of spaces.
  std::string letters(200000, 'x');
  Tokenizer t(byte_level_data());
  EXPECT_EQ(t.decode(t.encode(letters)), letters);
  std::string spaces(200000, ' ');
  EXPECT_EQ(t.decode(t.encode(spaces)), spaces);
  // "▁", then each unknown letter as the unknown token
  EXPECT_EQ(Tokenizer(spm_data()).encode(letters).size(), letters.size() + 1);
}

}  // namespace
}  // namespace quarn
