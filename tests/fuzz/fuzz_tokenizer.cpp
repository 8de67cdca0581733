// Fuzzes encode/decode of every tokenizer kind. The first input byte picks
// the tokenizer and the options; the rest is the text. Small synthetic
// vocabularies are always there; the reference vocabularies are added when
// the shared data folder is found (the fuzz build runs from the repository
// root, so ../shared, or QUARN_SHARED_DIR).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tokenizer/gguf_tokenizer.h"
#include "tokenizer/utf8.h"
#include "util/result.h"

namespace {

using quarn::Tokenizer;
using quarn::TokenizerData;

TokenizerData byte_level(const std::string& pre) {
  TokenizerData d;
  d.model = "gpt2";
  d.pre = pre;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    int k = 0;
    for (int x = 0; x < b; ++x)
      if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174)) ++k;
    std::string s;
    quarn::tok::append_utf8(s, printable ? b : 256 + k);
    d.tokens.push_back(s);
  }
  for (const char* t : {"ab", "aba", "\xC4\xA0" "a", "<|x|>", "<|xy|>", "[u]", "<|im_end|>", "ll", "'s"})
    d.tokens.push_back(t);
  d.merges = {"ab a", "a b", "\xC4\xA0 a", "l l", "' s", "broken"};
  d.token_types.assign(d.tokens.size(), 1);
  d.token_types[259] = 3;
  d.token_types[260] = 3;
  d.token_types[261] = 4;
  return d;
}

TokenizerData sentencepiece() {
  TokenizerData d;
  d.model = "llama";
  d.tokens = {"<unk>", "<s>", "</s>", "<0x41>", "<0xC3>", "\xE2\x96\x81", "a", "b", "\xE2\x96\x81" "a", "ab"};
  d.scores = {0, 0, 0, 0, 0, -1, -2, -2, -3, -1};
  d.token_types = {2, 3, 3, 6, 6, 1, 1, 1, 1, 1};
  d.name = "phi3";  // strips whitespace after specials
  return d;
}

std::vector<Tokenizer> make_tokenizers() {
  std::vector<Tokenizer> out;
  out.emplace_back(byte_level("gpt-2"));
  out.emplace_back(byte_level("default"));
  out.emplace_back(byte_level("tekken"));
  out.emplace_back(byte_level("qwen35"));
  out.emplace_back(sentencepiece());
  TokenizerData g = sentencepiece();
  g.model = "gemma4";
  g.merges = {"a b", "\xE2\x96\x81 a"};
  out.emplace_back(g);
  out.emplace_back(std::vector<std::string>{"a", "b", "ab", "\xC4\xA0", "<0x21>"},
                   std::vector<std::string>{"a b", "ab a", "x"}, 1, 2);
  out.emplace_back(std::vector<std::string>{"a", "b", "ab", "<0x21>"}, std::vector<std::string>{"a b"}, 1,
                   2);
  const char* env = std::getenv("QUARN_SHARED_DIR");
  std::string dir = env && *env ? env : "../shared";
  for (const char* name : {"llama-bpe", "llama-spm", "gemma-4"}) {
    auto t = quarn::load_tokenizer(dir + "/vocab/ggml-vocab-" + name + ".gguf");
    if (t.ok()) out.push_back(t.value());
  }
  return out;
}

const std::vector<Tokenizer>* g_toks = nullptr;

}  // namespace

// Vocabularies load once, before the per-input time limit applies.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_toks = new std::vector<Tokenizer>(make_tokenizers());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Tokenizer>& toks = *g_toks;
  if (size == 0) return 0;
  const Tokenizer& t = toks[data[0] % toks.size()];
  quarn::EncodeOptions opt{.add_special = (data[0] & 0x40) != 0, .parse_special = (data[0] & 0x80) != 0};
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<uint32_t> ids = t.encode(text, opt);
  for (uint32_t id : ids)
    if (id >= t.vocab_size() && !(t.vocab_size() == 0 && id == 0)) __builtin_trap();
  std::string back = t.decode(ids);
  if (!quarn::tok::utf8_valid(back)) __builtin_trap();
  // Byte-level vocabularies give back exactly what they were given.
  if (t.kind() == quarn::TokenizerKind::ByteLevelBpe && !opt.add_special &&
      quarn::tok::utf8_valid(text) && back != text)
    __builtin_trap();
  // Single tokens, including ids past the vocabulary.
  for (size_t i = 1; i + 4 <= size && i < 64; i += 4) {
    uint32_t id = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                  static_cast<uint32_t>(data[i + 2]) << 16;
    if (!quarn::tok::utf8_valid(t.decode_token(id))) __builtin_trap();
    (void)t.token_bytes(id);
  }
  return 0;
}
