/*
 * Unicode helpers for the grammar parser. They cover: membership in range tables by binary search,
 * which requires tables sorted by lo with ranges that do not overlap; a fixed White_Space test; a
 * strict UTF-8 decoder that reports the offset of the first bad sequence; and the quoting of
 * characters for error messages.
 */
#include <algorithm>
#include <cstdio>

#include "gbnf/unicode_tables.h"

namespace quarn::gbnf::unicode {

// upper_bound finds the first range starting above c, so the range just before it is the only
// candidate. Example: with ranges [0x41,0x5A] and [0x61,0x7A], c=0x60 steps back to the first
// range, and 0x60 is greater than 0x5A, so the result is false.
bool in_ranges(std::span<const CodeRange> table, uint32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  if (it == table.begin()) return false;
  --it;
  return c <= it->hi;
}

bool is_whitespace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Lead bytes 0x80..0xC1 and 0xF5..0xFF are rejected at once. The min check rejects overlong forms:
// E0 80 80 decodes to 0, which is below 0x800. Every failure, including a sequence cut short by
// the end of the input, reports the offset of the lead byte.
bool decode_utf8(std::string_view s, std::u32string& out, size_t& bad_offset) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned b = p[i];
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      ++i;
      continue;
    }
    int need;
    uint32_t c, min;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, c = b & 0x07, min = 0x10000;
    } else {
      bad_offset = i;
      return false;
    }
    for (int k = 1; k <= need; ++k) {
      if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) {
        bad_offset = i;
        return false;
      }
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      bad_offset = i;
      return false;
    }
    out += static_cast<char32_t>(c);
    i += need + 1;
  }
  return true;
}

std::string quote_char(uint32_t c) {
  std::string s = "'";
  switch (c) {
    case '\t': s += "\\t"; break;
    case '\r': s += "\\r"; break;
    case '\n': s += "\\n"; break;
    case '\'': s += "\\'"; break;
    case '\\': s += "\\\\"; break;
    case 0: s += "\\0"; break;
    default:
      if (is_printable(c)) {
        append_utf8(s, c);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        s += buf;
      }
  }
  s += '\'';
  return s;
}

}  // namespace quarn::gbnf::unicode
