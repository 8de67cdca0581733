/*
 * Two decoders serve the UTF-8 helpers: a lenient one behind normalize_lenient and a strict one
 * behind utf8_valid and the lossy converter. normalize_lenient first scans for the first byte
 * needing a rewrite, so text already in lenient form is never copied. The lossy converter appends
 * valid stretches in bulk and writes one U+FFFD for each maximal invalid subpart.
 */
#include "tokenizer/utf8.h"

namespace quarn::tok {

namespace {

inline bool is_cont(uint8_t c) { return (c & 0xC0) == 0x80; }

// Lenient decode of one character at s[i]; returns its byte length (0 when the
// byte at i is invalid) and the value in *cp.
inline size_t lenient_char(const uint8_t* s, size_t n, size_t i, uint32_t* cp) {
  uint8_t b = s[i];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  uint32_t v;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    v = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of input is invalid as a whole; its lead byte is replaced and
  // any trailing continuation bytes are handled one by one.
  if (n - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if (!is_cont(s[i + k])) return 0;
    v = (v << 6) | (s[i + k] & 0x3F);
  }
  // Lead bytes F4 with a high second byte, or F5 to F7, decode past U+10FFFF and are rejected
  // here; F8 and above already returned 0.
  if (v > 0x10FFFF) return 0;
  *cp = v;
  return len;
}

inline size_t encoded_len(uint32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Length of the valid (strict) character at s[i], or 0 with *bad set to the
// length of the maximal invalid subpart to replace.
inline size_t strict_char(const uint8_t* s, size_t n, size_t i, size_t* bad) {
  uint8_t b = s[i];
  if (b < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= n) break;
    uint8_t c = s[i + k];
    // Only the second byte has a narrowed range; it rules out overlong forms (E0, F0), surrogates
    // (ED) and values past U+10FFFF (F4).
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  // A short or broken sequence reports how many bytes were accepted. For example, E2 82 at the end
  // gives bad = 2 and one U+FFFD, while E0 80 gives bad = 1 for E0 and another 1 for the lone 80.
  if (k == len) return len;
  *bad = k;
  return 0;
}

}  // namespace

bool normalize_lenient(std::string_view in, std::string* out, bool* has_surrogates) {
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  *has_surrogates = false;
  // First pass: find the first position that needs rewriting.
  size_t i = 0;
  bool surr = false;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = lenient_char(s, n, i, &cp);
    // Overlong forms also start the rewrite. C0 80 decodes to 0 with len 2 but encoded_len 1, so
    // the second pass writes it as the single byte 00.
    if (len == 0 || encoded_len(cp) != len) break;
    if (cp >= 0xD800 && cp <= 0xDFFF) surr = true;
    i += len;
  }
  if (i == n) {
    *has_surrogates = surr;
    return false;
  }
  out->clear();
  out->reserve(n + 16);
  // Everything before i was verified by the first pass and is copied unchanged.
  out->append(in.data(), i);
  while (i < n) {
    if (s[i] < 0x80) {
      out->push_back(static_cast<char>(s[i]));
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = lenient_char(s, n, i, &cp);
    if (len == 0) {
      append_utf8(*out, kReplacementChar);
      ++i;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) surr = true;
    append_utf8(*out, cp);
    i += len;
  }
  *has_surrogates = surr;
  return true;
}

bool utf8_valid(std::string_view str) {
  const auto* s = reinterpret_cast<const uint8_t*>(str.data());
  const size_t n = str.size();
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    size_t len = strict_char(s, n, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view str) {
  const auto* s = reinterpret_cast<const uint8_t*>(str.data());
  const size_t n = str.size();
  size_t i = 0, run = 0;  // run: start of the pending valid stretch
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = strict_char(s, n, i, &bad);
    if (len) {
      i += len;
      continue;
    }
    // Flush the pending valid stretch before writing the replacement, then skip the whole invalid
    // subpart.
    out.append(str.data() + run, i - run);
    append_utf8(out, kReplacementChar);
    i += bad;
    run = i;
  }
  out.append(str.data() + run, n - run);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

}  // namespace quarn::tok
