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
  int depth = 0;
  bool in_str = false, in_cls = false;
  for (size_t i = 0; i < e.size(); ++i) {
    char c = e[i];
    if (in_str || in_cls) {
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

Expr seq(const std::vector<Expr>& parts) {
  std::string out;
  for (const Expr& p : parts) {
    if (!p) return std::nullopt;
    if (p->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *p;
  }
  return out;
}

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
  return empty_word ? postfix(e, "?") : e;
}

std::string postfix(const std::string& e, const std::string& op) {
  if (single_item(e)) return e + op;
  return "( " + e + " )" + op;
}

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
      if (r.hi > r.lo + 1) out += '-';
      class_char(out, r.hi);
    }
  }
  return out + "]";
}

Expr json_chars(const std::vector<CharRange>& set) {
  std::vector<CharRange> raw;
  std::vector<Expr> escaped;
  auto add_raw = [&](uint32_t lo, uint32_t hi) {
    if (lo <= hi) raw.push_back({lo, hi});
  };
  for (const CharRange& r : set) {
    for (uint32_t c = r.lo; c <= std::min<uint32_t>(r.hi, 0x5C); ++c) {
      // Below the backslash only '"' and the control characters need care;
      // visiting them one by one keeps the code simple.
      if (c < 0x20 || c == '"' || c == '\\') {
        static const char* kShort[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, "\\b",    "\\t",   "\\n",   nullptr,
                                       "\\f",   "\\r"};
        std::string text;
        if (c == '"') text = "\\\"";
        else if (c == '\\') text = "\\\\";
        else if (c < 14 && kShort[c]) text = kShort[c];
        else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          text = buf;
        }
        escaped.push_back(literal(text));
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
    add_raw(std::max<uint32_t>(lo, 0xE000), r.hi);
  }
  // Merge what touches (the split at the backslash leaves a seam).
  std::vector<CharRange> merged;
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
    if (merged.size() == 1 && merged[0].lo == merged[0].hi) {
      std::string s;
      unicode::append_utf8(s, merged[0].lo);
      choices.push_back(literal(s));
    } else {
      choices.push_back(char_class(merged));
    }
  }
  choices.insert(choices.end(), escaped.begin(), escaped.end());
  return alt(choices);
}

}  // namespace quarn::gbnf::schema
