// The tokenizer as a GGUF file's metadata describes it, through either reader.
#include "tokenizer/gguf_tokenizer.h"

#include <gtest/gtest.h>

#include "vantor/writer.h"

namespace quarn {
namespace {

using Ids = std::vector<uint32_t>;

// Parses the writer's bytes with both readers and builds both tokenizers.
std::pair<Tokenizer, Tokenizer> both(const vantor::GgufWriter& w) {
  // Both readers parse the same bytes, so each test checks that they agree.
  std::vector<uint8_t> bytes = w.bytes();
  auto std_read = vantor::read_gguf(bytes);
  auto compat_read = vantor::compat::parse_gguf(bytes);
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function returning a
  // value; a failed parse still fails the test.
  EXPECT_TRUE(std_read.ok());
  EXPECT_TRUE(compat_read.ok());
  return {tokenizer_from_gguf(std_read.value()), tokenizer_from_gguf(compat_read.value())};
}

TEST(GgufTokenizer, ReadsTheTokenizerKeys) {
  vantor::GgufWriter w;
  w.set_string("general.architecture", "qwen35");
  w.set_string("tokenizer.ggml.model", "gpt2");
  w.set_string("tokenizer.ggml.pre", "qwen35");
  w.set_string_array("tokenizer.ggml.tokens", {"a", "b", "ab", "<|im_end|>", "<x>", "<|eot|>"});
  w.set_i32_array("tokenizer.ggml.token_type", {1, 1, 1, 3, 3, 3});
  w.set_string_array("tokenizer.ggml.merges", {"a b"});
  w.set_u32("tokenizer.ggml.bos_token_id", 4);
  w.set_u32("tokenizer.ggml.eos_token_id", 3);
  w.set_u32("tokenizer.ggml.eot_token_id", 5);
  // The architecture key adds id 4 to the end-of-generation ids beside EOS 3 and EOT 5.
  w.set_u32("qwen35.eos_token_id", 4);
  w.set_bool("tokenizer.ggml.add_bos_token", true);
  auto [a, b] = both(w);
  for (const Tokenizer* t : {&a, &b}) {
    EXPECT_EQ(t->kind(), TokenizerKind::ByteLevelBpe);
    EXPECT_EQ(t->vocab_size(), 6u);
    EXPECT_EQ(t->bos_token_id(), 4u);
    EXPECT_EQ(t->eos_token_id(), 3u);
    // With add_special, BOS 4 comes first; "ab" merges through "a b" into id 2, and <|im_end|>
    // matches whole as id 3.
    EXPECT_EQ(t->encode("ab<|im_end|>", {.add_special = true}), (Ids{4, 2, 3}));
    // Expected in ascending order: EOS 3, the architecture's 4, then EOT 5.
    EXPECT_EQ(t->eog_ids(), (Ids{3, 4, 5}));
  }
}

TEST(GgufTokenizer, MissingKeysKeepTheirDefaults) {
  vantor::GgufWriter w;
  w.set_string("general.architecture", "llama");
  auto [a, b] = both(w);
  for (const Tokenizer* t : {&a, &b}) {
    EXPECT_EQ(t->kind(), TokenizerKind::Plain);
    EXPECT_EQ(t->vocab_size(), 0u);
    // The defaults set in collect apply even though the vocabulary is empty.
    EXPECT_EQ(t->bos_token_id(), 1u);
    EXPECT_EQ(t->eos_token_id(), 2u);
    EXPECT_TRUE(t->eog_ids().empty());
    // With no tokens at all, decoding id 0 yields the text "<unk>".
    EXPECT_EQ(t->decode_token(0), "<unk>");
  }
  // No model key: the plain tokenizer, byte-level by its vocabulary.
  vantor::GgufWriter p;
  p.set_string_array("tokenizer.ggml.tokens", {"a", "b", "ab", "\xC4\xA0"});
  p.set_string_array("tokenizer.ggml.merges", {"a b"});
  auto [c, d] = both(p);
  EXPECT_TRUE(c.byte_level());
  // The space maps to token 3 and separates a from b, so the merge "a b" never applies.
  EXPECT_EQ(c.encode("a b"), (Ids{0, 3, 1}));
  // The compatibility reader's tokenizer must split the same text the same way.
  EXPECT_EQ(d.encode("a b"), (Ids{0, 3, 1}));
}

TEST(GgufTokenizer, SentencePieceFlags) {
  vantor::GgufWriter w;
  w.set_string("tokenizer.ggml.model", "llama");
  w.set_string_array("tokenizer.ggml.tokens", {"<unk>", "<s>", "</s>", "\xE2\x96\x81" "a", "a"});
  w.set_f32_array("tokenizer.ggml.scores", {0, 0, 0, -1, -2});
  w.set_i32_array("tokenizer.ggml.token_type", {2, 3, 3, 1, 1});
  w.set_bool("tokenizer.ggml.add_bos_token", false);
  w.set_bool("tokenizer.ggml.add_space_prefix", false);
  auto [a, b] = both(w);
  for (const Tokenizer* t : {&a, &b}) {
    EXPECT_EQ(t->kind(), TokenizerKind::SentencePiece);
    EXPECT_FALSE(t->add_bos_token());
    // add_bos_token false means add_special adds no BOS. add_space_prefix false leaves the first
    // "a" as plain token 4, while the second, after the space, becomes 3.
    EXPECT_EQ(t->encode("a a", {.add_special = true}), (Ids{4, 3}));
  }
}

TEST(GgufTokenizer, LoadErrors) {
  auto missing = load_tokenizer("/nonexistent/model.gguf");
  ASSERT_FALSE(missing.ok());
  // rfind at position 0 tests a prefix, since the OS error text after it varies by platform.
  EXPECT_EQ(missing.error().text.rfind("Failed to open GGUF file: /nonexistent/model.gguf: ", 0), 0u)
      << missing.error().text;
  auto empty = load_tokenizer("/dev/null");
  ASSERT_FALSE(empty.ok());
  // /dev/null opens but holds no bytes, so the standard reader fails and the compatibility parser
  // reports needing 24 bytes.
  EXPECT_EQ(empty.error().text, "vantor GGUF parse failed: need 24 bytes, got 0");
}

}  // namespace
}  // namespace quarn
