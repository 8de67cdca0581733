// UTF-8 helpers for the tokenizer. Input text is arbitrary bytes; these
// functions never read outside the given range and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

namespace quarn::tok {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

using quarn::append_utf8;

// Length of the character that starts with byte `b`, judged by its high bits
// only (1 for ASCII and stray continuation bytes, 2, 3 or 4 for lead bytes).
// SentencePiece vocabularies split text this way, without validation.
inline size_t utf8_len_from_lead(uint8_t b) {
  static constexpr uint8_t kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLen[b >> 4];
}

// Lenient decoding as the byte-level tokenizers see text: a lead byte with
// the right number of continuation bytes is one character (overlong forms
// and surrogates included, values above U+10FFFF excluded); every other byte
// becomes U+FFFD on its own. The result is the characters re-encoded as
// UTF-8. Returns false, leaving *out untouched, when the input is already in
// that form (the common case), true when *out holds the rewritten text.
// *has_surrogates tells whether the resulting text holds encoded surrogates
// (which strict UTF-8 consumers reject).
bool normalize_lenient(std::string_view in, std::string* out, bool* has_surrogates);

// Strict validity: shortest forms, no surrogates, at most U+10FFFF.
bool utf8_valid(std::string_view s);

// Strict conversion to valid UTF-8: every maximal invalid subsequence
// becomes one U+FFFD (the Unicode "maximal subpart" practice).
std::string utf8_lossy(std::string_view s);
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace quarn::tok
