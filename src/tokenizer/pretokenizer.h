// Regex pre-tokenisation of byte-level BPE vocabularies. The name written in
// tokenizer.ggml.pre selects a list of patterns; each pattern splits every
// current piece into its matches and the text between them, keeping both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::tok {

struct Span {
  size_t start = 0;
  size_t len = 0;
};

// What the pre-tokenizer name implies besides the patterns.
struct PreTokenizerTraits {
  std::vector<std::string> patterns;
  bool ignore_merges = false;  // a piece that is a whole token is emitted as is
  bool add_bos = false;        // default of add_bos_token when the file has no key
  bool known = true;           // false: a name this tokenizer does not know
};

// Traits for a tokenizer.ggml.pre value. An empty name (key missing) and
// "default" give the default list; unknown names the GPT-2 pattern, with
// `known` false.
PreTokenizerTraits pre_tokenizer_traits(std::string_view pre);

class PreTokenizer {
 public:
  // Compiles the patterns (UTF, Unicode properties, JIT when available).
  // A pattern that fails to compile is a fault: the patterns are fixed here.
  explicit PreTokenizer(const std::vector<std::string>& patterns);
  ~PreTokenizer();
  PreTokenizer(const PreTokenizer&) = delete;
  PreTokenizer& operator=(const PreTokenizer&) = delete;

  // Splits text[0, n) into pieces appended to *out, in order, covering the
  // whole text. `text` must be valid UTF-8.
  void split(std::string_view text, std::vector<Span>* out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::tok
