// The tokenizers of real model families against the ids their own
// tokenizers give (reference vocabularies in the shared data folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "tokenizer/gguf_tokenizer.h"
#include "util/test_paths.h"

namespace quarn {
namespace {

std::string vocab_path(const std::string& name) {
  return testing::shared_dir() + "/vocab/ggml-vocab-" + name + ".gguf";
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Inputs are separated by "\n__ggml_vocab_test__\n"; outputs are one line of
// ids per input.
std::vector<std::pair<std::string, std::vector<uint32_t>>> read_cases(const std::string& gguf) {
  const std::string sep = "\n__ggml_vocab_test__\n";
  std::string raw = read_file(gguf + ".inp");
  std::vector<std::string> texts;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nxt = raw.find(sep, pos);
    if (nxt == std::string::npos) {
      texts.push_back(raw.substr(pos));
      break;
    }
    texts.push_back(raw.substr(pos, nxt - pos));
    pos = nxt + sep.size();
  }
  std::istringstream outs(read_file(gguf + ".out"));
  std::vector<std::pair<std::string, std::vector<uint32_t>>> cases;
  std::string line;
  for (const auto& t : texts) {
    if (!std::getline(outs, line)) break;
    std::istringstream ids(line);
    std::vector<uint32_t> v;
    uint32_t x;
    while (ids >> x) v.push_back(x);
    cases.emplace_back(t, v);
  }
  EXPECT_EQ(cases.size(), texts.size()) << gguf;
  return cases;
}

// Loading a large vocabulary takes a moment; each is loaded once.
const Tokenizer& vocab(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Tokenizer>> cache;
  auto& slot = cache[name];
  if (!slot) {
    auto t = load_tokenizer(vocab_path(name));
    if (!t.ok()) ADD_FAILURE() << t.error().text;
    slot = std::make_unique<Tokenizer>(t.ok() ? t.value() : Tokenizer());
  }
  return *slot;
}

class VocabTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_SHARED(vocab_path(GetParam()));
  }
};

// The .out ids were made without BOS/EOS and without special-token parsing.
TEST_P(VocabTest, EncodesLikeTheModelsOwnTokenizer) {
  const Tokenizer& tk = vocab(GetParam());
  auto cases = read_cases(vocab_path(GetParam()));
  ASSERT_FALSE(cases.empty());
  for (const auto& [text, want] : cases) {
    auto got = tk.encode(text, {.add_special = false, .parse_special = false});
    EXPECT_EQ(got, want) << "input: \"" << text << "\"";
  }
}

// Byte-level vocabularies reproduce the input exactly; the others exactly
// up to the leading space SentencePiece adds.
TEST_P(VocabTest, DecodeInvertsEncode) {
  const Tokenizer& tk = vocab(GetParam());
  // WordPiece folds case and accents and drops control characters.
  if (tk.kind() == TokenizerKind::WordPiece) GTEST_SKIP() << "WordPiece does not keep the text";
  for (const auto& [text, want] : read_cases(vocab_path(GetParam()))) {
    std::string back = tk.decode(tk.encode(text, {.add_special = false, .parse_special = false}));
    if (tk.kind() == TokenizerKind::SentencePiece && !text.empty()) {
      ASSERT_EQ(back.substr(0, 1), " ");
      back.erase(0, 1);
    }
    EXPECT_EQ(back, text);
  }
}


// Special tokens in text, BOS/EOS and end-of-generation ids per file (ids
// from the models' reference tokenizer).
struct RuleCase {
  const char* vocab;
  std::string text;
  EncodeOptions opt;
  std::vector<uint32_t> want;
};

TEST(VocabRules, SpecialTokensAndBos) {
  const EncodeOptions prompt{.add_special = true, .parse_special = true};
  const EncodeOptions plain{.add_special = true, .parse_special = false};
  const std::vector<RuleCase> cases = {
      {"llama-bpe", "<|start_header_id|>user<|end_header_id|>\n\nHello<|eot_id|>", prompt,
       {128000, 128006, 882, 128007, 271, 9906, 128009}},
      {"llama-bpe", "<|eot_id|>", plain, {128000, 27, 91, 68, 354, 851, 91, 29}},
      {"qwen2", "<|im_start|>user\nhi<|im_end|>", prompt, {151644, 872, 198, 6023, 151645}},
      // user-defined tokens match even without special parsing
      {"qwen2", "<|im_start|>user\nhi<|im_end|>[PAD151650]", plain,
       {27, 91, 318, 4906, 91, 29, 872, 198, 6023, 27, 91, 318, 6213, 91, 29, 151650}},
      // "</s>" is an end-of-generation text, so a control token here
      {"qwen2", "a</s>b", prompt, {64, 128247, 65}},
      {"gpt-2", "Hi<|endoftext|>", prompt, {17250, 50256}},
      {"gpt-2", "Hi<|endoftext|>", plain, {17250, 27, 91, 437, 1659, 5239, 91, 29}},
      {"llama-spm", "", prompt, {1}},
      {"llama-spm", " ", {}, {259}},
      // every fragment after a special gets its leading space
      {"llama-spm", "a </s>  b <s> c", prompt, {1, 263, 29871, 2, 259, 289, 29871, 1, 29871, 274}},
      // Phi-3 strips the whitespace after its specials
      {"phi-3", "a </s>  b <s> c", prompt, {1, 263, 29871, 2, 289, 29871, 1, 29871, 274}},
      {"phi-3", "a </s>  b <s> c", plain, {1, 263, 1533, 29879, 29958, 29871, 289, 529, 29879, 29958, 274}},
      {"phi-3", "<|user|>\nHello<|end|>\n<|assistant|>", prompt, {1, 32010, 15043, 32007, 32001}},
      {"gemma-4", "<|turn>user\nHi<turn|>", prompt, {2, 105, 2364, 107, 10979, 106}},
      {"gemma-4", "<|channel>thought\n<channel|><|turn>", {.parse_special = false},
       {100, 45518, 107, 101, 236820, 236909, 887, 236813}},
      // WordPiece: [CLS] ... [SEP], accents and case folded, unknown words
      {"bert-bge", "Hello W\xC3\xB6rld, na\xC3\xAFve caf\xC3\xA9! \xE4\xBD\xA0\xE5\xA5\xBD \xE2\x91\xA0\xC2\xB2", plain,
       {101, 7592, 2088, 1010, 15743, 7668, 999, 100, 100, 100, 102}},
      {"bert-bge", "", plain, {101, 102}},
      // combining marks of every kind dropped, format and control characters too
      {"bert-bge", "Cafe\xCC\x81 \xE0\xA4\x95\xE0\xA4\xBF a\xE2\x83\x9D" "b \xE1\xB8\x89 \xE2\x80\x8Bx\xC2\xADy \xF0\x9F\x98\x80 x\x01y",
       plain, {101, 7668, 1315, 11113, 1039, 1060, 2100, 100, 1060, 2100, 102}},
      {"bert-bge", "[CLS] x [SEP]", prompt, {101, 101, 1060, 102, 102}},
  };
  for (const auto& c : cases) {
    QUARN_REQUIRE_SHARED(vocab_path(c.vocab));
    EXPECT_EQ(vocab(c.vocab).encode(c.text, c.opt), c.want) << c.vocab << ": " << c.text;
  }
}

TEST(VocabRules, EndOfGeneration) {
  const std::map<std::string, std::vector<uint32_t>> want = {
      {"gpt-2", {50256}},
      {"llama-bpe", {128001, 128009}},
      {"qwen2", {128247, 151643, 151645}},
      {"llama-spm", {2}},
      {"phi-3", {2, 32000, 32007}},
      {"gemma-4", {1, 50, 106}},  // <eos>, <|tool_response>, <turn|>; not "</s>"
  };
  for (const auto& [name, ids] : want) {
    QUARN_REQUIRE_SHARED(vocab_path(name));
    EXPECT_EQ(vocab(name).eog_ids(), ids) << name;
  }
  EXPECT_FALSE(vocab("gpt-2").add_bos_token());
  EXPECT_TRUE(vocab("llama-bpe").add_bos_token());
  EXPECT_TRUE(vocab("gemma-4").add_bos_token());
  EXPECT_EQ(vocab("gemma-4").token_type(212), TokenType::Normal);  // "</s>"
}

// Both GGUF readers give the same tokenizer.
TEST(VocabRules, CompatibilityReaderAgrees) {
  const std::string path = vocab_path("llama-bpe");
  QUARN_REQUIRE_SHARED(path);
  auto map = vantor::MappedFile::open(path);
  ASSERT_TRUE(map.ok()) << map.error().text;
  auto file = vantor::compat::parse_gguf(map->bytes());
  ASSERT_TRUE(file.ok()) << file.error().text;
  Tokenizer t = tokenizer_from_gguf(file.value());
  const std::string text = "Hello, y'all! How are you \xF0\x9F\x98\x81 ?<|eot_id|> 1314151";
  EXPECT_EQ(t.encode(text, {.add_special = true}), vocab("llama-bpe").encode(text, {.add_special = true}));
  EXPECT_EQ(t.eog_ids(), vocab("llama-bpe").eog_ids());
  EXPECT_EQ(t.vocab_size(), 128256u);
}

INSTANTIATE_TEST_SUITE_P(All, VocabTest,
                         ::testing::Values("gpt-2", "llama-bpe", "qwen2", "llama-spm", "phi-3",
                                           "gemma-4", "bert-bge"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s)
                             if (c == '-') c = '_';
                           return s;
                         });

}  // namespace
}  // namespace quarn
