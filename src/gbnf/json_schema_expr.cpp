// Grammar expressions as text, for the JSON Schema converter.

#include <algorithm>
#include <cstdio>

#include "gbnf/json_schema_internal.h"
#include "gbnf/unicode_tables.h"

namespace quarn::gbnf::schema {
namespace {

// Whether `e` is one item (a literal, a class, a name or a parenthesised
// group), so that a postfix operator applies to all of it.
bool single_item(const std::string& e) {
  // Scans at the top level only: text inside a string literal or a class, and anything nested in
  // parentheses, cannot split the expression. A space or '|' at depth 0 means a sequence or an
  // alternation.
  int depth = 0;
  bool in_str = false, in_cls = false;
  for (size_t i = 0; i < e.size(); ++i) {
    char c = e[i];
    if (in_str || in_cls) {
      // A backslash escapes the next character, so an escaped quote or bracket does not end the
      // literal or class.
      if (c == '\\') {
        ++i;
      } else if ((in_str && c == '"') || (in_cls && c == ']')) {
        in_str = in_cls = false;
      }
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[') in_cls = true;
    else if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if ((c == ' ' || c == '|') && depth == 0) return false;
  }
  // The empty word is not an item, so postfix() gives it parentheses.
  return !e.empty();
}

void hex_escape(std::string& out, uint32_t c) {
  char buf[16];
  if (c <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", c);
  else if (c <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", c);
  else std::snprintf(buf, sizeof buf, "\\U%08X", c);
  out += buf;
}

// One endpoint of a class range: plain for letters and digits, escaped
// otherwise.
void class_char(std::string& out, uint32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    out += static_cast<char>(c);
  } else {
    hex_escape(out, c);
  }
}

}  // namespace

// Any nullopt part makes the whole sequence nullopt, and empty parts add nothing. Two adjacent
// one-item literals are joined: after "ab", the closing quote is dropped and "cd" is appended from
// its second character, giving "abcd".
Expr seq(const std::vector<Expr>& parts) {
  std::string out;
  bool last_literal = false;
  for (const Expr& p : parts) {
    if (!p) return std::nullopt;
    if (p->empty()) continue;
    // The single_item check keeps text such as "a" [0-9] "b" from counting as one literal just
    // because it starts and ends with a quote.
    bool literal = p->front() == '"' && p->back() == '"' && single_item(*p);
    if (literal && last_literal) {
      out.pop_back();  // "ab" "cd" -> "abcd"
      out.append(*p, 1);
    } else {
      if (!out.empty()) out += ' ';
      out += *p;
    }
    last_literal = literal;
  }
  return out;
}

// Nullopt choices are skipped because they match nothing, and only exact textual duplicates are
// removed. An empty choice does not become an alternative; it makes the group optional instead.
Expr alt(const std::vector<Expr>& choices) {
  std::vector<std::string> items;
  bool empty_word = false;
  for (const Expr& c : choices) {
    if (!c) continue;
    if (c->empty()) {
      empty_word = true;
    } else if (std::find(items.begin(), items.end(), *c) == items.end()) {
      items.push_back(*c);
    }
  }
  if (items.empty()) {
    if (empty_word) return std::string();
    // All choices were nullopt, so the union is the empty language too.
    return std::nullopt;
  }
  std::string e;
  if (items.size() == 1) {
    e = items[0];
  } else {
    e = "( ";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) e += " | ";
      e += items[i];
    }
    e += " )";
  }
  // For example, the choices "", "a" and "b" give ( "a" | "b" )?.
  return empty_word ? postfix(e, "?") : e;
}

std::string postfix(const std::string& e, const std::string& op) {
  if (single_item(e)) return e + op;
  return "( " + e + " )" + op;
}

// For example, lo=2 with no upper end gives {2,}, lo=hi=3 gives {3}, and lo=hi=0 gives {0}.
std::string count_op(uint64_t lo, uint64_t hi) {
  std::string out;
  if (hi == UINT64_MAX && lo <= 1) return lo == 0 ? "*" : "+";
  if (hi == 1 && lo == 0) return "?";
  if (hi == 1 && lo == 1) return "";
  out += '{';
  out += std::to_string(lo);
  if (hi != lo) {
    out += ',';
    if (hi != UINT64_MAX) out += std::to_string(hi);
  }
  out += '}';
  return out;
}

// Works byte by byte, so multi-byte UTF-8 sequences are copied unchanged; only the quote, the
// backslash, control bytes and 0x7F are escaped.
std::string literal(std::string_view utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      hex_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string char_class(const std::vector<CharRange>& ranges, bool negated) {
  std::string out = negated ? "[^" : "[";
  for (const CharRange& r : ranges) {
    class_char(out, r.lo);
    if (r.hi != r.lo) {
      // Two adjacent code points need no dash: the range a..b is written as ab.
      if (r.hi > r.lo + 1) out += '-';
      class_char(out, r.hi);
    }
  }
  return out + "]";
}

// Each range is split at the backslash (0x5C). Code points up to 0x5C are visited one by one and
// sorted into escapes or raw runs; above that point, whole ranges go straight to raw.
Expr json_chars(const std::vector<CharRange>& set) {
  std::vector<CharRange> raw;
  // The escaped characters: short escapes by letter, the other control
  // characters as \u00XX by their last hex digit (high digit 0 or 1).
  std::string short_letters, u_low[2];
  auto add_raw = [&](uint32_t lo, uint32_t hi) {
    if (lo <= hi) raw.push_back({lo, hi});
  };
  for (const CharRange& r : set) {
    for (uint32_t c = r.lo; c <= std::min<uint32_t>(r.hi, 0x5C); ++c) {
      // Below the backslash only '"' and the control characters need care;
      // visiting them one by one keeps the code simple.
      static const char kShort[] = "\0\0\0\0\0\0\0\0btn\0fr";
      if (c == '"' || c == '\\') {
        short_letters += static_cast<char>(c);
      } else if (c < 14 && kShort[c]) {
        short_letters += kShort[c];
      } else if (c < 0x20) {
        u_low[c >> 4] += "0123456789abcdef"[c & 15];
      } else if (raw.empty() || raw.back().hi + 1 != c) {
        raw.push_back({c, c});
      } else {
        raw.back().hi = c;
      }
    }
    uint32_t lo = std::max<uint32_t>(r.lo, 0x5D);
    if (r.hi < lo) continue;
    // Surrogates never stand alone in the text.
    if (lo < 0xD800) add_raw(lo, std::min<uint32_t>(r.hi, 0xD7FF));
    // Passes D800..DFFF by; add_raw drops the empty pieces that can result.
    add_raw(std::max<uint32_t>(lo, 0xE000), r.hi);
  }
  auto class_of = [](const std::string& chars) {
    std::vector<CharRange> r;
    std::string sorted = chars;
    std::sort(sorted.begin(), sorted.end());
    for (char c : sorted) {
      if (!r.empty() && r.back().hi + 1 == uint32_t(c)) r.back().hi = c;
      else r.push_back({uint32_t(c), uint32_t(c)});
    }
    return char_class(r);
  };
  std::vector<Expr> escapes;
  // A single letter becomes one literal such as "\\n"; several letters become the backslash
  // literal followed by a class of the letters.
  if (short_letters.size() == 1) escapes.push_back(literal(std::string("\\") + short_letters));
  else if (!short_letters.empty()) escapes.push_back("\"\\\\\" " + class_of(short_letters));
  for (int hi = 0; hi < 2; ++hi) {
    if (u_low[hi].empty()) continue;
    std::string prefix = hi ? "\\u001" : "\\u000";
    if (u_low[hi].size() == 1) escapes.push_back(literal(prefix + u_low[hi]));
    else escapes.push_back(literal(prefix) + " " + class_of(u_low[hi]));
  }
  std::vector<Expr> escaped;
  if (!escapes.empty()) escaped.push_back(alt(escapes));
  // Merge what touches (the split at the backslash leaves a seam).
  std::vector<CharRange> merged;
  // Ranges taken from different entries of `set` may arrive out of order, so they are sorted
  // first. The `hi + 1 >= lo` test merges ranges that overlap as well as ranges that touch.
  std::sort(raw.begin(), raw.end());
  for (const CharRange& r : raw) {
    if (!merged.empty() && merged.back().hi + 1 >= r.lo) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<Expr> choices;
  if (!merged.empty()) {
    // A single code point is written as its UTF-8 literal rather than as a one-character class.
    if (merged.size() == 1 && merged[0].lo == merged[0].hi) {
      std::string s;
      unicode::append_utf8(s, merged[0].lo);
      choices.push_back(literal(s));
    } else {
      choices.push_back(char_class(merged));
    }
  }
  // Raw characters are listed first and escapes after them; alt() then removes duplicates and
  // yields nullopt when both lists are empty.
  choices.insert(choices.end(), escaped.begin(), escaped.end());
  return alt(choices);
}

}  // namespace quarn::gbnf::schema
