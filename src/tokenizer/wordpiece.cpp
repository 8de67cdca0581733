// The WordPiece tokenizer of BERT-style vocabularies.
#include <algorithm>
#include <string>

#include "tokenizer/utf8.h"
#include "tokenizer/wpm_tables.h"

namespace quarn::tok {
namespace {

// Binary search over ranges sorted by first: it takes the last range starting at or before c, and
// gives 0 when c falls outside every range.
uint32_t char_class(uint32_t c) {
  const WpmClassRange* end = kWpmClasses + kWpmClassCount;
  const WpmClassRange* it =
      std::upper_bound(kWpmClasses, end, c, [](uint32_t v, const WpmClassRange& r) { return v < r.first; });
  if (it == kWpmClasses) return 0;
  --it;
  return c <= it->last ? it->value : 0;
}

uint32_t base_char(uint32_t c) {
  const WpmClassRange* end = kWpmBase + kWpmBaseCount;
  const WpmClassRange* it =
      std::upper_bound(kWpmBase, end, c, [](uint32_t v, const WpmClassRange& r) { return v < r.first; });
  // Characters outside every range in the base table map to themselves.
  if (it == kWpmBase) return c;
  --it;
  return c <= it->last ? it->value : c;
}

uint32_t lower_char(uint32_t c) {
  // ASCII is lowered directly; other characters use a lower_bound lookup in a table sorted by
  // from, and unlisted ones stay unchanged.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const WpmMap* end = kWpmLower + kWpmLowerCount;
  const WpmMap* it = std::lower_bound(kWpmLower, end, c, [](const WpmMap& m, uint32_t v) { return m.from < v; });
  return it != end && it->from == c ? it->to : c;
}

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_cjk(uint32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Next character of s from byte i; malformed bytes give U+FFFD (one byte).
uint32_t next_char(std::string_view s, size_t* i) {
  // Overlong forms and surrogates are not rejected here. A bad continuation byte consumes only the
  // lead byte, so "\xC3A" gives U+FFFD and then 'A'.
  const auto b0 = static_cast<uint8_t>(s[*i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return kReplacementChar;
  }
  uint32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[*i + k]);
    if ((b & 0xC0) != 0x80) {
      ++*i;
      return kReplacementChar;
    }
    c = (c << 6) | (b & 0x3F);
  }
  *i += len;
  return c;
}

// Each word buffer begins with this mark, so only a word's first piece can match vocabulary
// entries that carry it.
const char kMark[] = "\xE2\x96\x81";  // U+2581

void encode_word(const std::string& word, const TextIdMap& vocab, uint32_t n_vocab, size_t max_len, uint32_t unk,
                 std::vector<uint32_t>* out) {
  const size_t first = out->size(), n = word.size();
  for (size_t i = 0; i < n;) {
    size_t found = 0;
    // Greedy longest match, limited to max_len bytes. Any id not below n_vocab counts as absent.
    for (size_t j = std::min(n, i + max_len); j > i; --j) {
      const uint32_t id = vocab.find(std::string_view(word).substr(i, j - i));
      if (id < n_vocab) {
        out->push_back(id);
        found = j;
        break;
      }
    }
    // One uncoverable position discards the whole word. The word then becomes the single unknown
    // id if that id is in range, or nothing otherwise.
    if (found == 0) {  // the word cannot be covered: drop its pieces
      out->resize(first);
      break;
    }
    i = found;
  }
  if (out->size() == first && unk < n_vocab) out->push_back(unk);
}

}  // namespace

void wordpiece_encode(std::string_view text, const TextIdMap& vocab, uint32_t n_vocab, size_t max_len, uint32_t unk,
                      std::vector<uint32_t>* out) {
  std::string word = kMark;
  // flush encodes nothing while the buffer holds only the mark, so runs of spaces produce no ids.
  const size_t empty = word.size();
  auto flush = [&] {
    if (word.size() > empty) encode_word(word, vocab, n_vocab, max_len, unk, out);
    word.resize(empty);
  };
  for (size_t i = 0; i < text.size();) {
    const uint32_t c = base_char(next_char(text, &i));
    if (is_space(c)) {
      flush();
      continue;
    }
    const uint32_t k = char_class(c);
    // NUL, U+FFFD (including malformed bytes) and classes 3 and 4 are dropped without ending the
    // word.
    if (c == 0 || c == kReplacementChar || k == 3 || k == 4) continue;
    // These characters stand alone: "ab,c" becomes the words "▁ab", "▁," and "▁c", assuming class
    // 1 covers the comma.
    if (k == 1 || (c < 0x7F && k == 2) || is_cjk(c)) {
      flush();
      append_utf8(word, lower_char(c));
      flush();
    } else {
      append_utf8(word, lower_char(c));
    }
  }
  // The last word has no following space, so it is flushed here.
  flush();
}

}  // namespace quarn::tok
