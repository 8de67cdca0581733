// Text to token ids and back, following the tokenizer a model file describes.
//
// The kind comes from tokenizer.ggml.model:
//  - "llama": SentencePiece. Spaces become U+2581 (with a leading one when
//    the file asks for it), characters merge by token score (highest first,
//    leftmost on ties), characters outside the vocabulary fall back to the
//    <0xNN> byte tokens, and byte tokens decode back to bytes.
//  - "gpt2": byte-level BPE. The text is cut by the pre-tokenizer that
//    tokenizer.ggml.pre names, every byte maps to a character through the
//    GPT-2 table, and pairs merge by merge rank (lowest first, leftmost on
//    ties) within each piece.
//  - "gemma4": BPE by merge rank over characters, spaces as U+2581, pieces
//    are runs of newlines and runs of other text, byte tokens as fallback.
//  - "bert": WordPiece. Words split at whitespace and punctuation,
//    lower-cased and stripped of accents, each covered by the longest
//    vocabulary entries from the left; [CLS] ... [SEP] around a text.
//  - anything else, or no key: the plain rank-driven BPE over the whole text,
//    in byte-level mode when the vocabulary holds "Ġ" or "ĠThe", else over
//    characters (see Tokenizer(tokens, merges, bos, eos)).
//
// Special tokens (control, user-defined and unknown types) written in the
// text are matched first, longest first; the text between them is encoded
// piece by piece. The tokenizer is immutable once built, and copies share
// their tables, so encode and decode may run from several threads at once.
// No operation fails: any byte string is valid input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Token types as tokenizer.ggml.token_type stores them.
enum class TokenType : uint8_t {
  Undefined = 0,
  Normal = 1,
  Unknown = 2,
  Control = 3,
  UserDefined = 4,
  Unused = 5,
  Byte = 6,
};

enum class TokenizerKind : uint8_t {
  Plain,          // no (or an unsupported) tokenizer.ggml.model
  SentencePiece,  // "llama"
  ByteLevelBpe,   // "gpt2"
  Gemma4,         // "gemma4"
  WordPiece,      // "bert"
};

// What a model file says about its tokenizer (tokenizer.ggml.* and a few
// other keys). Lists may be shorter than `tokens`; missing entries default
// (score 0, type Normal).
struct TokenizerData {
  std::string model;  // tokenizer.ggml.model; empty when missing
  std::string pre;    // tokenizer.ggml.pre
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> token_types;
  std::vector<std::string> merges;
  uint32_t bos_token_id = 1;
  uint32_t eos_token_id = 2;
  std::optional<uint32_t> unknown_token_id;
  std::optional<uint32_t> eot_token_id;
  std::optional<uint32_t> eom_token_id;
  std::optional<uint32_t> fim_pad_token_id;
  std::optional<uint32_t> fim_rep_token_id;
  std::optional<uint32_t> fim_sep_token_id;
  std::vector<uint32_t> extra_eog_ids;  // further end-of-generation ids ({arch}.eos_token_id)
  std::optional<bool> add_bos_token;
  std::optional<bool> add_eos_token;
  std::optional<bool> add_space_prefix;
  // WordPiece: the class and separator tokens around a text.
  std::optional<uint32_t> cls_token_id, sep_token_id;
  std::optional<bool> add_sep_token;
  bool bos_given = false;  // tokenizer.ggml.bos_token_id was present
  std::string name;  // general.name (some vocabularies strip spaces around specials by model)
};

struct EncodeOptions {
  // Prepend BOS / append EOS when the vocabulary asks for them.
  bool add_special = false;
  // Match control and unknown-type tokens written in the text. User-defined
  // tokens are matched either way.
  bool parse_special = true;
};

class Tokenizer {
 public:
  // An empty vocabulary (character mode, BOS 1, EOS 2).
  Tokenizer();
  // The plain form: token and merge lists in file order. The merge string at
  // position r, when it splits at its spaces into exactly two parts, gives
  // that pair rank r (a repeated pair keeps the later rank). Byte-level mode
  // when the vocabulary holds "Ġ" or "ĠThe", otherwise character mode.
  Tokenizer(std::vector<std::string> tokens, std::vector<std::string> merges, uint32_t bos_token_id,
            uint32_t eos_token_id);
  explicit Tokenizer(TokenizerData data);

  // Token ids of `text`.
  std::vector<uint32_t> encode(std::string_view text, EncodeOptions opt = {}) const;
  // Appends to *out.
  void encode(std::string_view text, EncodeOptions opt, std::vector<uint32_t>* out) const;

  // Text of one token, valid UTF-8: invalid sequences (a token holding part
  // of a character) become U+FFFD. Ids past the vocabulary give "<unk>".
  std::string decode_token(uint32_t id) const;
  // The raw bytes one token stands for (may be an incomplete character);
  // empty for ids past the vocabulary.
  std::string_view token_bytes(uint32_t id) const;
  // Text of a sequence: the tokens' bytes joined, then made valid UTF-8, so
  // characters split across tokens come out whole. Ids past the vocabulary
  // are skipped.
  std::string decode(std::span<const uint32_t> ids) const;
  // decode_token of every id, in id order.
  std::vector<std::string> token_texts() const;

  const std::vector<std::string>& vocab() const;
  size_t vocab_size() const;
  uint32_t bos_token_id() const;
  uint32_t eos_token_id() const;
  bool byte_level() const;
  TokenizerKind kind() const;
  // Whether a prompt starts with BOS / ends with EOS (EncodeOptions::add_special).
  bool add_bos_token() const;
  bool add_eos_token() const;
  // The separator token a WordPiece vocabulary puts after a text (and
  // between the two texts of a pair); none for other vocabularies.
  std::optional<uint32_t> sep_token_id() const;
  // Ids that end generation: EOS, end-of-turn and end-of-message tokens, in
  // ascending order.
  const std::vector<uint32_t>& eog_ids() const;
  bool is_eog(uint32_t id) const;
  // Type after load-time fixes (end-of-turn texts become Control).
  TokenType token_type(uint32_t id) const;
  // Id of a token text, when the vocabulary has it.
  std::optional<uint32_t> token_id(std::string_view text) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quarn
