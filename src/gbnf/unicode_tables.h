// Unicode character classes used by the grammar parser (names, trimming and
// the display of characters in error messages), plus small UTF-8 helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/text.h"

namespace quarn::gbnf::unicode {

struct CodeRange {
  uint32_t lo, hi;
};

std::span<const CodeRange> alphabetic();
std::span<const CodeRange> alphanumeric();
std::span<const CodeRange> printable();

bool in_ranges(std::span<const CodeRange> table, uint32_t c);

inline bool is_alphabetic(uint32_t c) { return in_ranges(alphabetic(), c); }
inline bool is_alphanumeric(uint32_t c) { return in_ranges(alphanumeric(), c); }
inline bool is_printable(uint32_t c) { return in_ranges(printable(), c); }
// The White_Space property.
bool is_whitespace(uint32_t c);

using quarn::append_utf8;

// Decodes strictly (no overlongs, surrogates or values above U+10FFFF).
// Returns false and sets `bad_offset` at the first invalid byte.
bool decode_utf8(std::string_view s, std::u32string& out, size_t& bad_offset);

// A character written as a quoted character literal: 'a', '\n', '\'',
// '\u{7f}'.
std::string quote_char(uint32_t c);

}  // namespace quarn::gbnf::unicode
