// Unicode data of the WordPiece tokenizer (generated: make_wpm_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::tok {

struct WpmClassRange {
  uint32_t first, last, value;
};
struct WpmMap {
  uint32_t from, to;
};

// Character classes: 1 punctuation, 2 symbol, 3 control (format, private
// use and surrogates included), 4 mark (combining accents and the like);
// ranges in ascending order.
extern const WpmClassRange kWpmClasses[];
extern const size_t kWpmClassCount;
// Single-character lower-case mappings, ascending.
extern const WpmMap kWpmLower[];
extern const size_t kWpmLowerCount;
// First character of the canonical decomposition (the base letter without
// its marks), per range of characters with the same base; ascending.
extern const WpmClassRange kWpmBase[];
extern const size_t kWpmBaseCount;

}  // namespace quarn::tok

#include <string_view>
#include <vector>

#include "tokenizer/tables.h"

namespace quarn::tok {

// WordPiece over one run of text (between special tokens): the text is
// split into words at whitespace, every punctuation character, ASCII
// symbol and CJK ideograph is a word of its own, control characters and
// combining marks are dropped, letters are lower-cased and reduced to their
// base letter. Each word, with the U+2581 word mark in front, is covered
// greedily by the longest
// vocabulary entries from the left (the entries after the first carry no
// mark); a word that cannot be covered becomes `unk`. `max_len` is the
// longest entry in bytes.
void wordpiece_encode(std::string_view text, const TextIdMap& vocab, uint32_t n_vocab, size_t max_len, uint32_t unk,
                      std::vector<uint32_t>* out);

}  // namespace quarn::tok
