// Regular expressions (`pattern`) as grammar expressions over the JSON text
// of a string's characters.
//
// Supported: literal characters and escapes (\t \n \r \f \v \0 \xHH \uHHHH
// and escaped punctuation), `.`, classes with ranges and negation, the
// shorthands \d \w \s and their negations, groups (plain, `(?:`, named),
// alternation, and the quantifiers ? * + {m} {m,} {m,n} (lazy forms too:
// for a whole-string match they take the same strings). `^` at the start and
// `$` at the end of a top-level alternative are accepted and dropped: the
// grammar always matches the whole string, which also satisfies an
// unanchored search. Anything else (backreferences, lookaround, word
// boundaries, Unicode properties, inline flags, anchors elsewhere) is an
// error that names it.
//
// JSON Schema patterns are ECMA-262 expressions, and validators often run
// them with another engine (Python's `re`, which is Unicode-aware). Where the
// two read a construct differently the translation takes what both accept:
// \d is [0-9], \w is [A-Za-z0-9_], \s is [\t\n\v\f\r ], `.` leaves out every
// line terminator, and a negated class that holds a shorthand only yields
// ASCII characters.

#include <algorithm>
#include <limits>

#include "gbnf/json_schema_internal.h"
#include "gbnf/unicode_tables.h"

namespace quarn::gbnf::schema {
namespace {

using Ranges = std::vector<CharRange>;
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMaxCount = 10000;
constexpr int kMaxGroupDepth = 64;

Ranges normalize(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const CharRange& x : r) {
    if (x.lo > x.hi) continue;
    if (!out.empty() && out.back().hi + 1 >= x.lo) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// The complement within [0, top].
Ranges complement(const Ranges& in, uint32_t top) {
  Ranges r = normalize(in), out;
  uint32_t next = 0;
  for (const CharRange& x : r) {
    if (x.lo > top) break;
    if (x.lo > next) out.push_back({next, x.lo - 1});
    next = x.hi + 1;
  }
  if (next <= top) out.push_back({next, top});
  return out;
}

const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const Ranges kSpace = {{'\t', '\r'}, {' ', ' '}};
// What either engine may count as white space among ASCII characters
// (Python adds \x1c-\x1f), for the negated shorthand.
const Ranges kSpaceWide = {{'\t', '\r'}, {0x1C, ' '}};
const Ranges kDot = complement({{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}}, kMaxCodePoint);

uint64_t add_len(uint64_t a, uint64_t b) {
  return a == kUnbounded || b == kUnbounded ? kUnbounded : a + b;
}
uint64_t mul_len(uint64_t a, uint64_t n) {
  if (n == 0) return 0;
  if (a == kUnbounded || n == kUnbounded) return a == 0 ? 0 : kUnbounded;
  return a * n;
}

struct Piece {
  Expr expr;
  uint64_t min = 0, max = 0;
};

class PatternParser {
 public:
  explicit PatternParser(std::u32string s) : s_(std::move(s)) {}

  Result<PatternGrammar> run() {
    Piece p = alternation(true);
    if (!err_.empty()) return Error(err_);
    if (i_ < s_.size()) return Error("unbalanced ')'");
    if (!p.expr) return Error("pattern matches no string");
    return PatternGrammar{*p.expr, p.min, p.max};
  }

 private:
  bool at(char32_t c) const { return i_ < s_.size() && s_[i_] == c; }
  void fail(const std::string& m) {
    if (err_.empty()) err_ = m;
  }
  std::string here() const {
    std::string out;
    unicode::append_utf8(out, i_ < s_.size() ? s_[i_] : U' ');
    return out;
  }

  Piece alternation(bool top) {
    std::vector<Expr> exprs;
    uint64_t mn = kUnbounded, mx = 0;
    bool any = false;
    while (true) {
      Piece p = sequence(top);
      if (p.expr) {
        exprs.push_back(p.expr);
        mn = std::min(mn, p.min);
        mx = std::max(mx, p.max);
        any = true;
      }
      if (!at('|') || !err_.empty()) break;
      ++i_;
    }
    if (!any) return {std::nullopt, 0, 0};
    return {alt(exprs), mn, mx};
  }

  Piece sequence(bool top) {
    std::vector<Expr> parts;
    uint64_t mn = 0, mx = 0;
    if (top && at('^')) ++i_;
    while (i_ < s_.size() && !at('|') && !at(')') && err_.empty()) {
      if (at('$')) {
        ++i_;
        if (top && (i_ == s_.size() || at('|'))) break;
        fail("'$' is only supported at the end of the pattern");
        break;
      }
      if (at('^')) {
        fail("'^' is only supported at the start of the pattern");
        break;
      }
      Piece atom_piece = atom();
      if (!err_.empty()) break;
      Piece q = quantified(atom_piece);
      parts.push_back(q.expr);
      mn = add_len(mn, q.min);
      mx = add_len(mx, q.max);
    }
    return {seq(parts), mn, mx};
  }

  bool read_number(uint32_t& v) {
    size_t start = i_;
    uint64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      n = n * 10 + (s_[i_] - '0');
      if (n > kMaxCount) n = kMaxCount + 1;
      ++i_;
    }
    v = static_cast<uint32_t>(n);
    return i_ > start;
  }

  // Reads {m}, {m,} or {m,n} at '{'; false (position kept) when the brace
  // does not start a count.
  bool read_count(uint32_t& lo, uint32_t& hi, bool& open) {
    size_t save = i_;
    ++i_;
    if (at(',')) {
      fail("'{,n}' is read differently by regular-expression engines; write '{0,n}'");
      return false;
    }
    if (!read_number(lo)) {
      i_ = save;
      return false;
    }
    open = false;
    hi = lo;
    if (at(',')) {
      ++i_;
      if (!read_number(hi)) open = true;
    }
    if (!at('}')) {
      i_ = save;
      return false;
    }
    ++i_;
    return true;
  }

  // At most one quantifier (a second is an error in both engines).
  Piece quantified(Piece p) {
    if (i_ < s_.size() && err_.empty()) {
      uint32_t lo = 0, hi = 0;
      bool open = false;
      if (at('?')) lo = 0, hi = 1;
      else if (at('*')) lo = 0, open = true;
      else if (at('+')) lo = 1, open = true;
      else if (at('{')) {
        if (!read_count(lo, hi, open)) return p;
        --i_;  // the closing brace is stepped over below
      } else {
        return p;
      }
      ++i_;
      if (at('+')) {
        fail("possessive quantifiers are not supported");
        return p;
      }
      if (at('?')) ++i_;  // lazy: the same whole-string matches
      if (lo > kMaxCount || (!open && hi > kMaxCount)) {
        fail("repetition counts above " + std::to_string(kMaxCount) + " are not supported");
        return p;
      }
      if (!open && hi < lo) {
        fail("repetition count {" + std::to_string(lo) + "," + std::to_string(hi) + "} is reversed");
        return p;
      }
      p = repeat(p, lo, open ? kUnbounded : hi);
      if (at('?') || at('*') || at('+')) {
        fail("quantifier '" + here() + "' has nothing to repeat");
      } else if (at('{')) {
        size_t save = i_;
        uint32_t l2, h2;
        bool o2;
        if (read_count(l2, h2, o2)) fail("quantifier '{' has nothing to repeat");
        i_ = save;
      }
    }
    return p;
  }

  static Piece repeat(const Piece& p, uint32_t lo, uint64_t hi) {
    Piece out;
    out.min = mul_len(p.min, lo);
    out.max = mul_len(p.max, hi);
    if (!p.expr) {
      out.expr = lo == 0 ? Expr(std::string()) : std::nullopt;
      return out;
    }
    if (p.expr->empty() || hi == 0) {
      out.expr = std::string();
      return out;
    }
    std::string op = count_op(lo, hi);
    out.expr = op.empty() ? *p.expr : postfix(*p.expr, op);
    return out;
  }

  Piece chars(const Ranges& r) {
    Expr e = json_chars(normalize(r));
    return {e, 1, 1};
  }

  Piece atom() {
    char32_t c = s_[i_];
    if (c == '(') return group();
    if (c == '[') return char_set();
    if (c == '.') {
      ++i_;
      return chars(kDot);
    }
    if (c == '*' || c == '+' || c == '?') {
      fail("quantifier '" + here() + "' has nothing to repeat");
      return {};
    }
    if (c == '{') {
      uint32_t lo, hi;
      bool open;
      size_t save = i_;
      if (read_count(lo, hi, open)) {
        i_ = save;
        fail("quantifier '{' has nothing to repeat");
        return {};
      }
      if (!err_.empty()) return {};
    }
    if (c == '\\') {
      Ranges r;
      if (!escape(r, false)) return {};
      return chars(r);
    }
    ++i_;
    return chars({{static_cast<uint32_t>(c), static_cast<uint32_t>(c)}});
  }

  Piece group() {
    if (++depth_ > kMaxGroupDepth) {
      fail("groups nest too deeply");
      return {};
    }
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    ++i_;
    if (at('?')) {
      ++i_;
      if (at(':')) {
        ++i_;
      } else if (at('<') && i_ + 1 < s_.size() && s_[i_ + 1] != '=' && s_[i_ + 1] != '!') {
        while (i_ < s_.size() && !at('>')) ++i_;
        if (!at('>')) {
          fail("unterminated group name");
          return {};
        }
        ++i_;
      } else if (at('P') && i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
        while (i_ < s_.size() && !at('>')) ++i_;
        if (!at('>')) {
          fail("unterminated group name");
          return {};
        }
        ++i_;
      } else if (at('=') || at('!') || at('<')) {
        fail("lookaround assertions are not supported");
        return {};
      } else {
        fail("group syntax '(?" + here() + "' is not supported (inline flags, conditionals and "
             "the like)");
        return {};
      }
    }
    Piece p = alternation(false);
    if (!err_.empty()) return {};
    if (!at(')')) {
      fail("missing ')'");
      return {};
    }
    ++i_;
    return p;
  }

  // Reads an escape at '\\'. Sets `out` to the characters it stands for.
  bool escape(Ranges& out, bool in_class) {
    ++i_;
    if (i_ >= s_.size()) {
      fail("pattern ends with a lone backslash");
      return false;
    }
    char32_t e = s_[i_++];
    auto one = [&](uint32_t c) {
      out = {{c, c}};
      return true;
    };
    switch (e) {
      case 'd': out = kDigit; return true;
      case 'w': out = kWord; return true;
      case 's': out = kSpace; return true;
      case 'D': out = complement(kDigit, 0x7F); return true;
      case 'W': out = complement(kWord, 0x7F); return true;
      case 'S': out = complement(kSpaceWide, 0x7F); return true;
      case 't': return one('\t');
      case 'n': return one('\n');
      case 'r': return one('\r');
      case 'f': return one('\f');
      case 'v': return one('\v');
      case '0':
        if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
          fail("octal escapes are not supported");
          return false;
        }
        return one(0);
      case 'x':
      case 'u': {
        int n = e == 'x' ? 2 : 4;
        if (e == 'u' && at('{')) {
          fail("'\\u{...}' escapes are not supported; write '\\uXXXX'");
          return false;
        }
        uint32_t v = 0;
        for (int k = 0; k < n; ++k, ++i_) {
          char32_t h = i_ < s_.size() ? s_[i_] : U' ';
          int d = h >= '0' && h <= '9' ? int(h - '0')
                  : h >= 'a' && h <= 'f' ? int(h - 'a' + 10)
                  : h >= 'A' && h <= 'F' ? int(h - 'A' + 10)
                                         : -1;
          if (d < 0) {
            fail(std::string("'\\") + static_cast<char>(e) + "' needs " + std::to_string(n) +
                 " hex digits");
            return false;
          }
          v = v * 16 + static_cast<uint32_t>(d);
        }
        if (v >= 0xD800 && v <= 0xDFFF) {
          fail("surrogate escapes are not supported");
          return false;
        }
        return one(v);
      }
      case 'b':
        if (in_class) return one('\b');
        fail("word boundaries ('\\b') are not supported");
        return false;
      default:
        break;
    }
    if (e >= '1' && e <= '9') {
      fail("backreferences are not supported");
      return false;
    }
    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || e >= 0x80) {
      std::string name = "\\";
      unicode::append_utf8(name, e);
      fail("escape '" + name + "' is not supported");
      return false;
    }
    return one(e);  // escaped punctuation stands for itself
  }

  Piece char_set() {
    ++i_;
    bool negated = false;
    if (at('^')) {
      negated = true;
      ++i_;
    }
    if (at(']')) {
      fail("an empty class ('[]' or '[^]') is read differently by regular-expression engines");
      return {};
    }
    Ranges set;
    bool shorthand = false;
    while (true) {
      if (i_ >= s_.size()) {
        fail("missing ']'");
        return {};
      }
      if (at(']')) {
        ++i_;
        break;
      }
      if (at('[')) {
        fail("write '[' inside a class as '\\['");
        return {};
      }
      Ranges lo;
      bool lo_single = true;
      if (!class_atom(lo, lo_single)) return {};
      if (!lo_single) shorthand = true;
      if (at('-') && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
        ++i_;
        Ranges hi;
        bool hi_single = true;
        if (!class_atom(hi, hi_single)) return {};
        if (!lo_single || !hi_single) {
          fail("a class range cannot start or end at a shorthand such as '\\d'");
          return {};
        }
        if (lo[0].lo > hi[0].lo) {
          fail("class range is reversed");
          return {};
        }
        set.push_back({lo[0].lo, hi[0].lo});
      } else {
        set.insert(set.end(), lo.begin(), lo.end());
      }
    }
    if (negated) {
      if (shorthand) {
        // Engines disagree on what \d, \w and \s take beyond ASCII, and
        // on \x1c-\x1f for \s: keep to ASCII and leave those out.
        set.push_back({0x1C, 0x1F});
        set = complement(set, 0x7F);
      } else {
        set = complement(set, kMaxCodePoint);
      }
    }
    return chars(set);
  }

  bool class_atom(Ranges& out, bool& single) {
    char32_t c = s_[i_];
    if (c == '\\') {
      if (!escape(out, true)) return false;
      single = out.size() == 1 && out[0].lo == out[0].hi;
      char32_t e = s_[i_ - 1];
      if (e == 'd' || e == 'w' || e == 's' || e == 'D' || e == 'W' || e == 'S') single = false;
      return true;
    }
    ++i_;
    out = {{static_cast<uint32_t>(c), static_cast<uint32_t>(c)}};
    single = true;
    return true;
  }

  std::u32string s_;
  size_t i_ = 0;
  int depth_ = 0;
  std::string err_;
};

}  // namespace

Result<PatternGrammar> pattern_grammar(std::string_view pattern) {
  std::u32string s;
  size_t bad = 0;
  if (!unicode::decode_utf8(pattern, s, bad)) return Error("pattern is not valid UTF-8");
  return PatternParser(std::move(s)).run();
}

}  // namespace quarn::gbnf::schema
