// GBNF text -> Grammar.
//
// The text is read line by line. A line that is not blank or a comment either
// starts a rule ("name ::= ...") or continues the rule above it: lines that
// start with '|', and lines that follow a rule that is still open (inside
// parentheses, after a trailing '|', or right after an empty "::="). Each
// line is split into tokens on its own (strings and classes end at the end of
// the line); the tokens of a whole rule are then parsed into alternatives,
// sequences, groups and postfix operators, and compiled into the flat form of
// grammar.h.

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "gbnf/grammar.h"
#include "gbnf/unicode_tables.h"

namespace quarn::gbnf {
namespace {

using U32 = std::u32string;
// Marks an unbounded maximum in a repetition; `*`, `+` and `{m,}` all end up with this as their
// upper bound.
constexpr uint32_t kInf = UINT32_MAX;

// Encodes each code point with append_utf8; used both for rule names and for quoting grammar text
// in error messages.
std::string to_utf8(const U32& s) {
  std::string out;
  for (char32_t c : s) unicode::append_utf8(out, c);
  return out;
}

// TokenParser also uses this with ')' when a stray closing parenthesis is left over at the top
// level of a rule.
std::string unexpected(uint32_t c) {
  return "Unexpected character " + unicode::quote_char(c) + " in grammar";
}

// ---------------------------------------------------------------- tokens

enum class Tok { Name, String, Class, Dot, LParen, RParen, Pipe, Opt, Star, Plus, Repeat };

// One token type serves every kind; only the fields named in the trailing comments are filled for
// the matching kind. `line` is the source line the token came from, so errors in multi-line rules
// point at the right line.
struct Token {
  Token(Tok k, uint32_t l) : kind(k), line(l) {}
  Tok kind;
  uint32_t line = 0;
  std::string name;              // Name
  U32 text;                      // String
  std::vector<CharRange> ranges; // Class, as written (lo > hi allowed)
  bool negated = false;          // Class
  uint32_t min = 0, max = 0;     // Repeat (max kInf: unbounded)
};

bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Assumes `c` already passed is_hex; e.g. 'F' gives 15 and '7' gives 7.
uint32_t hex_val(char32_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Splits the text of one line into tokens, appending to a vector owned by the caller. Continuation
// lines of a rule therefore add to the same token list. `i_` is the read cursor into `s_`.
class Lexer {
 public:
  Lexer(const U32& s, uint32_t line, std::vector<Token>& out) : s_(s), line_(line), out_(out) {}

  // Returns an error text (without the line prefix) or nullopt.
  std::optional<std::string> run() {
    // Every branch either advances `i_` or returns, so the loop always ends.
    while (i_ < s_.size()) {
      char32_t c = s_[i_];
      if (c == ' ' || c == '\t') {
        ++i_;
      } else if (c == '#') {
        break;  // comment to the end of the line
      } else if (c == '"') {
        if (auto e = string()) return e;
      } else if (c == '[') {
        if (auto e = char_class()) return e;
      } else if (c == '{') {
        if (auto e = repeat()) return e;
      } else if (c == '.' || c == '(' || c == ')' || c == '|' || c == '?' || c == '*' ||
                 c == '+') {
        // The enclosing condition admits only these seven characters, so exactly one entry matches
        // and one token is pushed.
        static const std::pair<char32_t, Tok> kSimple[] = {
            {'.', Tok::Dot},  {'(', Tok::LParen}, {')', Tok::RParen}, {'|', Tok::Pipe},
            {'?', Tok::Opt},  {'*', Tok::Star},   {'+', Tok::Plus}};
        for (auto [ch, k] : kSimple)
          if (ch == c) push(k);
        ++i_;
      } else if (c == '_' || unicode::is_alphabetic(c)) {
        // A name starts with '_' or a letter and may then hold '_', '-', letters and digits; e.g.
        // "ws-1" is one Name token.
        size_t b = i_;
        while (i_ < s_.size() && (s_[i_] == '_' || s_[i_] == '-' || unicode::is_alphanumeric(s_[i_])))
          ++i_;
        push(Tok::Name).name = to_utf8(s_.substr(b, i_ - b));
      } else {
        // Anything else that cannot start a token is an error, including a digit at the start of a
        // would-be name.
        return unexpected(c);
      }
    }
    return std::nullopt;
  }

 private:
  Token& push(Tok k) {
    out_.emplace_back(k, line_);
    return out_.back();
  }

  // Reads the escape at s_[i_] == '\\' (a following character exists).
  // Sets `c`; `known` is false for an escape this language does not define,
  // which stands for the backslash itself (the next character is then read
  // on its own).
  std::optional<std::string> escape(uint32_t& c, bool& known, bool in_class) {
    // The caller guarantees that a character follows the backslash, so reading `i_ + 1` stays in
    // range.
    char32_t e = s_[i_ + 1];
    known = true;
    int digits = 0;
    switch (e) {
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case '\\': c = '\\'; break;
      case '"': c = '"'; break;
      case '[': c = '['; break;
      case ']': c = ']'; break;
      // The hex escapes take exactly 2, 4 or 8 digits; fewer digits before the end of the line or
      // a non-hex digit is an error.
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default:
        // Only inside a class, `\-` and `\^` give the plain character, so it neither forms a range
        // nor negates.
        if (in_class && (e == '-' || e == '^')) {
          c = e;
        } else {
          // Only the backslash is consumed here; e.g. "\q" yields a backslash, and then 'q' is
          // read as an ordinary character.
          known = false;
          c = '\\';
          ++i_;
          return std::nullopt;
        }
    }
    // Simple escapes use exactly two characters: the backslash and the letter.
    if (digits == 0) {
      i_ += 2;
      return std::nullopt;
    }
    // A 64-bit accumulator holds eight hex digits (at most 0xFFFFFFFF) without wrapping, so the
    // range check below sees the true value.
    uint64_t v = 0;
    for (int k = 0; k < digits; ++k) {
      size_t j = i_ + 2 + k;
      if (j >= s_.size() || !is_hex(s_[j])) {
        return "Invalid escape '\\" + to_utf8(U32(1, e)) + "': expected " +
               std::to_string(digits) + " hexadecimal digits";
      }
      v = v * 16 + hex_val(s_[j]);
    }
    // Values above kMaxCodePoint are rejected; the message quotes the escape letter and its digits
    // as written.
    if (v > kMaxCodePoint) {
      return "Invalid escape '\\" + to_utf8(s_.substr(i_ + 1, digits + 1)) +
             "': not a Unicode code point";
    }
    c = static_cast<uint32_t>(v);
    i_ += 2 + digits;
    return std::nullopt;
  }

  // Called with `i_` on the opening quote. The literal must close on the same line, because the
  // lexer sees one line at a time.
  std::optional<std::string> string() {
    ++i_;
    U32 text;
    for (;;) {
      if (i_ >= s_.size()) return "Unterminated string literal";
      char32_t c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        // A backslash as the last character of the line has nothing to escape, so the closing
        // quote is missing.
        if (i_ + 1 >= s_.size()) return "Unterminated string literal";
        uint32_t v;
        bool known;
        if (auto e = escape(v, known, false)) return e;
        // An unknown escape keeps the backslash; the next character is then
        // read as usual.
        text += static_cast<char32_t>(v);
        (void)known;
        continue;
      }
      text += c;
      ++i_;
    }
    // An empty literal `""` still yields a String token; the compiler later emits no symbols for
    // it.
    push(Tok::String).text = std::move(text);
    return std::nullopt;
  }

  // One class member at i_ (which is < size and not ']').
  std::optional<std::string> member(uint32_t& c) {
    // A backslash at the very end of the line cannot be an escape, so it is taken as a literal
    // backslash.
    if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
      bool known;
      return escape(c, known, true);
    }
    c = s_[i_++];
    return std::nullopt;
  }

  std::optional<std::string> char_class() {
    // The token is built locally and pushed only once the whole class has been read, so an error
    // leaves no partial Class token behind.
    Token t(Tok::Class, line_);
    ++i_;
    // '^' negates only directly after '['; elsewhere it is an ordinary member.
    if (i_ < s_.size() && s_[i_] == '^') {
      t.negated = true;
      ++i_;
    }
    while (i_ < s_.size() && s_[i_] != ']') {
      uint32_t lo;
      if (auto e = member(lo)) return e;
      // A '-' forms a range only if another member follows it on the line; e.g. "[a-z]" gives
      // {a,z}, while "[a-]" gives {a,a} and {-,-}.
      if (i_ < s_.size() && s_[i_] == '-') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
          ++i_;
          uint32_t hi;
          if (auto e = member(hi)) return e;
          // Reversed ranges such as "[z-a]" are kept as written here; normalize later drops them,
          // so they match nothing.
          t.ranges.push_back({lo, hi});
          continue;
        }
        // "c-]" or "c-" at the end: c and '-'
        t.ranges.push_back({lo, lo});
        t.ranges.push_back({'-', '-'});
        ++i_;
        continue;
      }
      t.ranges.push_back({lo, lo});
    }
    if (i_ < s_.size()) ++i_;  // ']'; a class left open at the end of the line ends there
    out_.push_back(std::move(t));
    return std::nullopt;
  }

  // Called with `i_` on '{'. Spaces and tabs are allowed around the numbers and the comma; `start`
  // is kept so an error can quote the whole brace text.
  std::optional<std::string> repeat() {
    const std::string bad = "Malformed repetition: expected {m}, {m,} or {m,n}";
    size_t start = i_;
    ++i_;
    auto spaces = [&] {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    };
    auto number = [&](uint32_t& v) -> std::optional<std::string> {
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return bad;
      uint64_t x = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        x = x * 10 + (s_[i_] - '0');
        // The limit is checked after each digit, so a long run of digits is rejected before `x`
        // can overflow.
        if (x > kMaxRepeatCount) {
          return "Repetition count too large (at most " + std::to_string(kMaxRepeatCount) + ")";
        }
        ++i_;
      }
      v = static_cast<uint32_t>(x);
      return std::nullopt;
    };
    Token t(Tok::Repeat, line_);
    spaces();
    if (auto e = number(t.min)) return e;
    spaces();
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      spaces();
      if (i_ < s_.size() && s_[i_] == '}') {
        t.max = kInf;
      } else {
        if (auto e = number(t.max)) return e;
        spaces();
      }
    } else {
      // The form `{m}` means exactly m, e.g. `{3}` becomes (3,3).
      t.max = t.min;
    }
    if (i_ >= s_.size() || s_[i_] != '}') return bad;
    ++i_;
    // For example, `{3,2}` is rejected here, while `{3,}` is skipped because its maximum is kInf.
    if (t.max != kInf && t.min > t.max) {
      return "Invalid repetition '" + to_utf8(s_.substr(start, i_ - start)) +
             "': the minimum is larger than the maximum";
    }
    out_.push_back(std::move(t));
    return std::nullopt;
  }

  // A reference: the line text must outlive the Lexer, which holds in parse_gbnf because each
  // Lexer lives only within one call.
  const U32& s_;
  size_t i_ = 0;
  uint32_t line_;
  std::vector<Token>& out_;
};

// ---------------------------------------------------------------- syntax tree

struct Item;
using Seq = std::vector<Item>;

// A syntax-tree node; `kind` selects which fields matter. `reps` lists postfix operators in source
// order, so `x?*` stores (0,1) and then (0,kInf), and the compiler wraps them in that order.
struct Item {
  enum class Kind { Literal, Class, Any, Ref, Group } kind = Kind::Literal;
  uint32_t line = 0;
  U32 text;
  std::vector<CharRange> ranges;
  bool negated = false;
  std::string name;
  std::vector<Seq> alts;
  std::vector<std::pair<uint32_t, uint32_t>> reps;  // applied in order
};

struct RuleDef {
  std::string name;
  uint32_t line = 0;
  std::vector<Seq> alts;
};

// A recursive-descent parser over one rule's tokens. Only the first error is kept in `err_`, and
// every loop stops as soon as it is set.
class TokenParser {
 public:
  explicit TokenParser(const std::vector<Token>& t) : t_(t) {}

  // Returns (line, message) on error.
  std::optional<std::pair<uint32_t, std::string>> parse(std::vector<Seq>& out) {
    // At depth 0 parsing stops at the end of the tokens or at a ')' that no '(' opened. Any token
    // left over can only be such a ')', hence the fixed message.
    alts(out, 0);
    if (!err_ && i_ < t_.size()) fail(t_[i_].line, unexpected(')'));
    return err_;
  }

 private:
  void fail(uint32_t line, std::string msg) {
    if (!err_) err_ = std::make_pair(line, std::move(msg));
  }

  // Always yields at least one alternative, which may be empty; e.g. "a |" gives two alternatives,
  // the second with no items.
  void alts(std::vector<Seq>& out, uint32_t depth) {
    out.emplace_back();
    seq(out.back(), depth);
    while (!err_ && i_ < t_.size() && t_[i_].kind == Tok::Pipe) {
      ++i_;
      out.emplace_back();
      seq(out.back(), depth);
    }
  }

  void seq(Seq& out, uint32_t depth) {
    while (!err_ && i_ < t_.size()) {
      const Token& t = t_[i_];
      if (t.kind == Tok::Pipe || t.kind == Tok::RParen) return;
      ++i_;
      switch (t.kind) {
        case Tok::Opt:
        case Tok::Star:
        case Tok::Plus:
        case Tok::Repeat: {
          if (out.empty()) break;  // nothing to apply it to
          // `?` maps to (0,1), `*` to (0,kInf), `+` to (1,kInf), and `{m,n}` to the numbers the
          // lexer read.
          std::pair<uint32_t, uint32_t> r =
              t.kind == Tok::Opt    ? std::make_pair(0u, 1u)
              : t.kind == Tok::Star ? std::make_pair(0u, kInf)
              : t.kind == Tok::Plus ? std::make_pair(1u, kInf)
                                    : std::make_pair(t.min, t.max);
          out.back().reps.push_back(r);
          break;
        }
        case Tok::String: {
          Item it;
          it.kind = Item::Kind::Literal;
          it.line = t.line;
          it.text = t.text;
          out.push_back(std::move(it));
          break;
        }
        case Tok::Class: {
          Item it;
          it.kind = Item::Kind::Class;
          it.line = t.line;
          it.ranges = t.ranges;
          it.negated = t.negated;
          out.push_back(std::move(it));
          break;
        }
        case Tok::Dot: {
          Item it;
          it.kind = Item::Kind::Any;
          it.line = t.line;
          out.push_back(std::move(it));
          break;
        }
        case Tok::Name: {
          Item it;
          it.kind = Item::Kind::Ref;
          it.line = t.line;
          it.name = t.name;
          out.push_back(std::move(it));
          break;
        }
        case Tok::LParen: {
          // The nesting limit bounds the recursion depth of alts and seq.
          if (depth + 1 > kMaxNesting) {
            fail(t.line, "Parentheses nested too deeply (more than " +
                             std::to_string(kMaxNesting) + " levels)");
            return;
          }
          Item it;
          it.kind = Item::Kind::Group;
          it.line = t.line;
          alts(it.alts, depth + 1);
          if (err_) return;
          // alts stops only at ')' or at the end of the tokens, because a '|' is consumed, so
          // anything other than ')' here means the end was reached.
          if (i_ >= t_.size() || t_[i_].kind != Tok::RParen) {
            fail(t.line, "Unclosed '(' in grammar");
            return;
          }
          ++i_;
          out.push_back(std::move(it));
          break;
        }
        // Pipe and RParen never get here, because the loop returns before consuming them.
        default:
          break;
      }
    }
  }

  const std::vector<Token>& t_;
  size_t i_ = 0;
  std::optional<std::pair<uint32_t, std::string>> err_;
};

// ---------------------------------------------------------------- compiler

std::vector<CharRange> normalize(const std::vector<CharRange>& in, bool negated) {
  // Drops reversed ranges, clamps to kMaxCodePoint, sorts, and merges overlapping or touching
  // ranges. For example, "[a-cb-e]" becomes {a,e}. A negated set is then complemented, so "[^a-z]"
  // becomes {0,0x60} and {0x7B,kMaxCodePoint}.
  std::vector<CharRange> r;
  for (auto x : in)
    if (x.lo <= x.hi) r.push_back({x.lo, std::min(x.hi, kMaxCodePoint)});
  std::sort(r.begin(), r.end());
  std::vector<CharRange> m;
  for (auto x : r) {
    if (x.lo > kMaxCodePoint) continue;
    if (!m.empty() && x.lo <= m.back().hi + 1) {
      m.back().hi = std::max(m.back().hi, x.hi);
    } else {
      m.push_back(x);
    }
  }
  if (!negated) return m;
  std::vector<CharRange> c;
  uint32_t next = 0;
  for (auto x : m) {
    // Each gap before a merged range becomes a range of the complement.
    if (x.lo > next) c.push_back({next, x.lo - 1});
    next = x.hi + 1;
  }
  // The tail after the last range is added too; an empty negated class therefore covers every code
  // point.
  if (next <= kMaxCodePoint) c.push_back({next, kMaxCodePoint});
  return c;
}

// Writes the flat grammar: `rules`, `syms`, where each alternative is a contiguous run ending in
// an End symbol, and deduplicated `charsets`. User rules get ids 0..defs-1 in definition order
// before any synthetic rule is created. That is why a rule's index in `defs` is its id.
class Compiler {
 public:
  explicit Compiler(Grammar& g) : g_(g) {}

  std::optional<std::string> run(const std::vector<RuleDef>& defs) {
    for (const auto& d : defs) {
      // All ids are assigned before any body is compiled, so a reference to a rule defined further
      // down resolves.
      uint32_t id = new_rule(d.name, d.line, false);
      user_[d.name] = id;
    }
    // `at` would throw without a root rule; parse_gbnf rejects that case before calling.
    g_.root = user_.at("root");
    for (size_t r = 0; r < defs.size(); ++r) {
      const RuleDef& d = defs[r];
      for (const Seq& s : d.alts) {
        std::vector<Sym> out;
        if (!seq(s, d, out)) return err_;
        if (!add_alt(static_cast<uint32_t>(r), out, d)) return err_;
      }
    }
    return std::nullopt;
  }

 private:
  uint32_t new_rule(const std::string& name, uint32_t line, bool synthetic) {
    RuleInfo ri;
    ri.name = name;
    ri.line = line;
    ri.synthetic = synthetic;
    g_.rules.push_back(std::move(ri));
    return static_cast<uint32_t>(g_.rules.size() - 1);
  }

  // Checks the projected size before anything is appended, so the grammar never grows past
  // kMaxSymbols.
  bool too_large(size_t extra, const RuleDef& d) {
    if (g_.syms.size() + extra > kMaxSymbols) {
      err_ = "Line " + std::to_string(d.line) + ": rule '" + d.name +
             "': Grammar too large: more than " + std::to_string(kMaxSymbols) +
             " elements after expanding repetitions";
      return true;
    }
    return false;
  }

  // An alternative is recorded as the offset of its first symbol in `syms`; the End symbol
  // appended after it marks where it stops.
  bool add_alt(uint32_t rule, const std::vector<Sym>& s, const RuleDef& d) {
    if (too_large(s.size() + 1, d)) return false;
    g_.rules[rule].alts.push_back(static_cast<uint32_t>(g_.syms.size()));
    g_.syms.insert(g_.syms.end(), s.begin(), s.end());
    g_.syms.push_back(Sym{SymKind::End, 0});
    return true;
  }

  // Identical sets share one id, so every literal 'a' anywhere in the grammar refers to the same
  // charset.
  uint32_t charset(std::vector<CharRange> r) {
    auto it = cs_index_.find(r);
    if (it != cs_index_.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(g_.charsets.size());
    g_.charsets.push_back(r);
    cs_index_.emplace(std::move(r), id);
    return id;
  }

  bool seq(const Seq& s, const RuleDef& d, std::vector<Sym>& out) {
    for (const Item& it : s)
      if (!item(it, d, out)) return false;
    return true;
  }

  // Compiles one item into `base`, applies its postfix operators in order, and then appends the
  // result to `out`.
  bool item(const Item& it, const RuleDef& d, std::vector<Sym>& out) {
    std::vector<Sym> base;
    switch (it.kind) {
      case Item::Kind::Literal:
        if (too_large(it.text.size(), d)) return false;
        // One single-character Chars symbol is emitted per code point; an empty literal yields an
        // empty `base`.
        for (char32_t c : it.text)
          base.push_back(Sym{SymKind::Chars, charset({{uint32_t(c), uint32_t(c)}})});
        break;
      case Item::Kind::Class:
        base.push_back(Sym{SymKind::Chars, charset(normalize(it.ranges, it.negated))});
        break;
      case Item::Kind::Any:
        base.push_back(Sym{SymKind::Chars, charset({{0, kMaxCodePoint}})});
        break;
      case Item::Kind::Ref: {
        auto f = user_.find(it.name);
        if (f == user_.end()) {
          err_ = "Line " + std::to_string(it.line) + ": rule '" + d.name + "': Undefined rule '" +
                 it.name + "'";
          return false;
        }
        base.push_back(Sym{SymKind::Ref, f->second});
        break;
      }
      case Item::Kind::Group:
        // A group with one alternative is inlined, e.g. "(a b)" becomes two symbols. Several
        // alternatives become a synthetic rule that is referenced once.
        if (it.alts.size() == 1) {
          if (!seq(it.alts[0], d, base)) return false;
        } else {
          std::vector<std::vector<Sym>> alts(it.alts.size());
          for (size_t k = 0; k < it.alts.size(); ++k)
            if (!seq(it.alts[k], d, alts[k])) return false;
          uint32_t r = new_rule(d.name, d.line, true);
          for (auto& a : alts)
            if (!add_alt(r, a, d)) return false;
          base.push_back(Sym{SymKind::Ref, r});
        }
        break;
    }
    for (auto [m, n] : it.reps) {
      // An empty base (from `""` or `()`) stays empty under any repetition.
      if (base.empty()) break;
      // A multi-symbol base is first wrapped in a synthetic rule, so the repetition always works
      // on a single symbol `x`.
      if (base.size() != 1) {
        uint32_t w = new_rule(d.name, d.line, true);
        if (!add_alt(w, base, d)) return false;
        base.assign(1, Sym{SymKind::Ref, w});
      }
      Sym x = base[0];
      if (too_large(m, d)) return false;
      // The first m copies are mandatory; `{0}` leaves `r` empty, so the item vanishes.
      std::vector<Sym> r(m, x);
      if (n == kInf) {
        uint32_t s = new_rule(d.name, d.line, true);
        g_.rules[s].star = true;
        // The `x S` alternative must come first: check_left_recursion exempts a star rule's tail
        // self-call only in alternative 0. The empty alternative ends the repetition.
        if (!add_alt(s, {x, Sym{SymKind::Ref, s}}, d) || !add_alt(s, {}, d)) return false;
        r.push_back(Sym{SymKind::Ref, s});
      } else if (n > m) {
        // Each optional rule adds at most x, a reference and End in one alternative plus End in
        // the other, which is 4 symbols.
        if (too_large(size_t(n - m) * 4, d)) return false;
        uint32_t prev = 0;
        // This builds a chain of optional rules. For `x{2,4}` the result is `x x O2`, with O2 ::=
        // x O1 | empty and O1 ::= x | empty.
        for (uint32_t k = 1; k <= n - m; ++k) {
          uint32_t o = new_rule(d.name, d.line, true);
          std::vector<Sym> a{x};
          if (k > 1) a.push_back(Sym{SymKind::Ref, prev});
          if (!add_alt(o, a, d) || !add_alt(o, {}, d)) return false;
          prev = o;
        }
        r.push_back(Sym{SymKind::Ref, prev});
      }
      base = std::move(r);
    }
    if (too_large(out.size() + base.size(), d)) return false;
    out.insert(out.end(), base.begin(), base.end());
    return true;
  }

  Grammar& g_;
  std::map<std::vector<CharRange>, uint32_t> cs_index_;
  // Maps each user rule name to its id; duplicate definitions were already resolved in parse_gbnf.
  std::unordered_map<std::string, uint32_t> user_;
  std::string err_;
};

// ---------------------------------------------------------------- checks

std::vector<bool> nullable_rules(const Grammar& g) {
  // A fixpoint: a rule becomes nullable once some alternative holds only references to rules
  // already known to be nullable. An empty alternative qualifies on the first pass. Passes repeat
  // until none changes.
  std::vector<bool> nul(g.rules.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t r = 0; r < g.rules.size(); ++r) {
      if (nul[r]) continue;
      for (uint32_t a : g.rules[r].alts) {
        bool all = true;
        for (uint32_t p = a; g.syms[p].kind != SymKind::End; ++p) {
          const Sym& s = g.syms[p];
          // A Chars symbol always consumes a character, so its alternative cannot be empty.
          if (s.kind == SymKind::Chars || !nul[s.arg]) {
            all = false;
            break;
          }
        }
        if (all) {
          nul[r] = changed = true;
          break;
        }
      }
    }
  }
  return nul;
}

// Synthetic rules carry the name of the user rule they came from, so cycle paths read in user
// names.
std::string rule_label(const Grammar& g, uint32_t r) { return g.rules[r].name; }

// A rule that can call itself before reading any character would make the
// parse stacks grow without end. The tail self-call of a `*` rule is the one
// harmless case (the stack stays flat), so `(x?)*` is allowed.
std::optional<std::string> check_left_recursion(const Grammar& g, const std::vector<bool>& nul) {
  // First builds edges r -> s for every rule s that r can call before reading a character. Each
  // alternative is walked past nullable references. Then an iterative depth-first search with
  // colours looks for a cycle among those edges.
  size_t n = g.rules.size();
  std::vector<std::vector<uint32_t>> adj(n);
  for (uint32_t r = 0; r < n; ++r) {
    const RuleInfo& ri = g.rules[r];
    for (size_t ai = 0; ai < ri.alts.size(); ++ai) {
      for (uint32_t p = ri.alts[ai]; g.syms[p].kind != SymKind::End; ++p) {
        const Sym& s = g.syms[p];
        if (s.kind == SymKind::Chars) break;
        // In a star rule, alternative 0 is `x S`. If `x` is nullable, the walk reaches the
        // trailing self-reference, which is left out of the graph.
        bool exempt = ri.star && ai == 0 && s.arg == r && g.syms[p + 1].kind == SymKind::End;
        if (!exempt) adj[r].push_back(s.arg);
        // Only a nullable reference lets the walk see the next symbol.
        if (!nul[s.arg]) break;
      }
    }
  }
  std::vector<uint8_t> color(n, 0);  // 0 new, 1 on the path, 2 done
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t start = 0; start < n; ++start) {
    if (color[start]) continue;
    stack.push_back({start, 0});
    color[start] = 1;
    while (!stack.empty()) {
      auto& [r, k] = stack.back();
      if (k == adj[r].size()) {
        color[r] = 2;
        stack.pop_back();
        continue;
      }
      // `k` is a reference into the frame, so this advances that frame's cursor through its edges.
      uint32_t next = adj[r][k++];
      if (color[next] == 1) {
        // The cycle is the part of the path from `next` on.
        size_t from = 0;
        while (stack[from].first != next) ++from;
        std::vector<std::string> names;
        for (size_t i = from; i < stack.size(); ++i) {
          std::string nm = rule_label(g, stack[i].first);
          // Runs of the same name collapse, since synthetic rules repeat their owner's name. E.g.
          // a, a, b, a gives a, b, a; dropping the repeated last name gives the path "a -> b ->
          // a".
          if (names.empty() || names.back() != nm) names.push_back(nm);
        }
        if (names.size() > 1 && names.back() == names.front()) names.pop_back();
        std::string path;
        for (auto& nm : names) path += nm + " -> ";
        path += names.front();
        const RuleInfo& ri = g.rules[next];
        return "Line " + std::to_string(ri.line) + ": rule '" + ri.name +
               "': Left recursion is not supported (" + path +
               " is reached without consuming input)";
      }
      if (color[next] == 0) {
        color[next] = 1;
        stack.push_back({next, 0});
      }
    }
  }
  return std::nullopt;
}

// Bounds the number of parse stacks that one closure step can open before a
// character is read: nested repetitions of things that may be empty, such as
// ((x?){0,1000}){0,1000}, would otherwise open millions.
std::optional<std::string> check_expansion(const Grammar& g, const std::vector<bool>& nul) {
  // Gives each symbol position p a count: 1 plus the counts of its children. A Ref's children are
  // the first position of each alternative of the called rule, plus p + 1 if that rule is
  // nullable. Chars and End positions count 1. Shared subpaths count once per path reaching them,
  // which is why nested nullable repetitions grow fast. E.g. a Ref to a non-nullable rule with two
  // alternatives starting with Chars counts 1 + 1 + 1 = 3.
  size_t n = g.syms.size();
  std::vector<uint64_t> val(n, 0);
  std::vector<uint8_t> state(n, 0);  // 0 new, 1 in progress, 2 done
  auto children = [&](uint32_t p, std::vector<uint32_t>& out) {
    out.clear();
    const Sym& s = g.syms[p];
    if (s.kind != SymKind::Ref) return;
    for (uint32_t a : g.rules[s.arg].alts) out.push_back(a);
    if (nul[s.arg]) out.push_back(p + 1);
  };
  struct Frame {
    uint32_t p;
    std::vector<uint32_t> kids;
    size_t k;
    uint64_t sum;
  };
  std::vector<Frame> st;
  for (uint32_t p0 = 0; p0 < n; ++p0) {
    if (state[p0]) continue;
    st.push_back({p0, {}, 0, 1});
    children(p0, st.back().kids);
    state[p0] = 1;
    while (!st.empty()) {
      Frame& f = st.back();
      if (f.k == f.kids.size()) {
        // Every sum is capped at kMaxExpansion + 1, so it cannot overflow and still reads as too
        // large.
        val[f.p] = std::min<uint64_t>(f.sum, kMaxExpansion + 1);
        state[f.p] = 2;
        uint32_t p = f.p;
        st.pop_back();
        if (val[p] > kMaxExpansion) {
          // Needs `owner` to be filled for every position, which parse_gbnf does before calling
          // this.
          const RuleInfo& ri = g.rules[g.owner[p]];
          return "Line " + std::to_string(ri.line) + ": rule '" + ri.name +
                 "': Grammar too complex: more than " + std::to_string(kMaxExpansion) +
                 " parse paths open before a character is read";
        }
        // A finished child's count is added to the frame that discovered it.
        if (!st.empty()) st.back().sum = std::min<uint64_t>(st.back().sum + val[p], kMaxExpansion + 1);
        continue;
      }
      uint32_t c = f.kids[f.k++];
      if (state[c] == 2) {
        f.sum = std::min<uint64_t>(f.sum + val[c], kMaxExpansion + 1);
      } else if (state[c] == 0) {
        state[c] = 1;
        Frame nf{c, {}, 0, 1};
        children(c, nf.kids);
        st.push_back(std::move(nf));
      }
      // in progress: a revisit through a tail call, which adds nothing new
    }
  }
  return std::nullopt;
}

void build_classes(Grammar& g) {
  // Cuts the code-point space at every range start and every range end + 1. Class i is then
  // [bounds[i], bounds[i+1]), and each class lies wholly inside or wholly outside every charset.
  std::vector<uint32_t> b{0, kMaxCodePoint + 1};
  for (const auto& cs : g.charsets)
    for (auto r : cs) {
      b.push_back(r.lo);
      b.push_back(r.hi + 1);
    }
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  g.bounds = std::move(b);
  uint32_t k = g.n_classes();
  // One bit per class, rounded up to whole 64-bit words; e.g. 70 classes need 2 words per charset.
  g.class_words = (k + 63) / 64;
  g.charset_bits.assign(size_t(g.class_words) * g.charsets.size(), 0);
  for (size_t i = 0; i < g.charsets.size(); ++i) {
    uint64_t* w = &g.charset_bits[i * g.class_words];
    for (auto r : g.charsets[i]) {
      // `r.hi + 1` is itself a bound, so the classes from a to z cover exactly the range.
      uint32_t a = g.class_of(r.lo), z = g.class_of(r.hi);
      for (uint32_t c = a; c <= z; ++c) w[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
}

std::u32string trim(const std::u32string& s) {
  size_t b = 0, e = s.size();
  while (b < e && unicode::is_whitespace(s[b])) ++b;
  while (e > b && unicode::is_whitespace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// In a rule that is still open, a line is taken as the start of a new rule
// only when the text before its first "::=" looks like a name.
bool looks_like_rule_start(const U32& t) {
  static const U32 kSep = U"::=";
  size_t p = t.find(kSep);
  if (p == U32::npos) return false;
  for (size_t i = 0; i < p; ++i) {
    char32_t c = t[i];
    if (c == '"' || c == '[' || c == '(' || c == ')' || c == '|' || c == '#') return false;
  }
  return true;
}

}  // namespace

uint32_t Grammar::class_of(uint32_t c) const {
  // The first bound above c, minus one, is c's class. Because bounds start at 0, the index is
  // never negative; e.g. with bounds {0,48,58,…}, '5' (53) lands in class 1.
  auto it = std::upper_bound(bounds.begin(), bounds.end(), c);
  return static_cast<uint32_t>(it - bounds.begin() - 1);
}

bool Grammar::charset_meets(uint32_t cs, uint32_t lo_cls, uint32_t hi_cls) const {
  // Tests whether the charset holds any class in [lo_cls, hi_cls]. Aligned blocks of 64 classes
  // that lie fully inside are tested as one word, the rest bit by bit. E.g. for 0..200, words 0–2
  // cover 0..191, then bits 192..200 are tested one at a time.
  const uint64_t* w = &charset_bits[size_t(cs) * class_words];
  for (uint32_t c = lo_cls; c <= hi_cls;) {
    if ((c & 63) == 0 && c + 63 <= hi_cls) {
      if (w[c >> 6]) return true;
      c += 64;
      continue;
    }
    if ((w[c >> 6] >> (c & 63)) & 1) return true;
    ++c;
  }
  return false;
}

bool Grammar::charset_contains(uint32_t cs, uint32_t c) const {
  const auto& r = charsets[cs];
  // The ranges are sorted and disjoint, so only the range just before the first one starting above
  // c can contain c.
  auto it = std::upper_bound(r.begin(), r.end(), c,
                             [](uint32_t v, const CharRange& x) { return v < x.lo; });
  return it != r.begin() && c <= (it - 1)->hi;
}

Result<std::shared_ptr<const Grammar>> parse_gbnf(std::string_view text) {
  U32 all;
  size_t bad = 0;
  if (!unicode::decode_utf8(text, all, bad)) {
    return Error("Grammar text is not valid UTF-8 (byte " + std::to_string(bad) + ")");
  }

  std::vector<RuleDef> defs;  // final definitions, in order of definition
  // Maps each name to its index in `defs`; kept in step when an earlier definition is removed.
  std::unordered_map<std::string, size_t> by_name;

  // The rule being collected across lines; `depth` is the count of '(' tokens minus ')' tokens so
  // far, used to tell whether the rule is still open.
  struct Open {
    std::string name;
    uint32_t line;
    std::vector<Token> toks;
    int depth = 0;
  };
  std::optional<Open> open;

  auto close = [&]() -> std::optional<std::string> {
    if (!open) return std::nullopt;
    RuleDef d;
    d.name = open->name;
    d.line = open->line;
    TokenParser tp(open->toks);
    // The tokens are parsed only when the rule closes, so errors in any of its lines are reported
    // together with the rule's name.
    if (auto e = tp.parse(d.alts)) {
      return "Line " + std::to_string(e->first) + ": rule '" + d.name + "': " + e->second;
    }
    auto it = by_name.find(d.name);
    if (it != by_name.end()) {
      // A later definition replaces the earlier one and takes its place in
      // definition order.
      defs.erase(defs.begin() + it->second);
      // Removing one entry shifts every later index down by one.
      for (auto& [k, v] : by_name)
        if (v > it->second) --v;
      by_name.erase(it);
    }
    by_name[d.name] = defs.size();
    defs.push_back(std::move(d));
    open.reset();
    return std::nullopt;
  };

  auto lex_into = [&](const U32& s, uint32_t line, std::vector<Token>& out) {
    Lexer lx(s, line, out);
    return lx.run();
  };

  uint32_t line_no = 0;
  size_t pos = 0;
  // Using `<=` lets the text after the last newline, even an empty one, be read as a final line;
  // the break below ends the loop.
  while (pos <= all.size()) {
    size_t nl = all.find(U'\n', pos);
    size_t end = nl == U32::npos ? all.size() : nl;
    U32 line = all.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // Lines ending in CRLF lose the CR before trimming.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    U32 t = trim(line);
    if (!t.empty() && t[0] != '#') {
      // The open rule expects more when a parenthesis is unclosed, when nothing followed "::=", or
      // when its last token is '|'.
      bool pending = open && (open->depth > 0 || open->toks.empty() ||
                              open->toks.back().kind == Tok::Pipe);
      // A line starting with '|' always continues the open rule, even when it is not pending.
      if (open && t[0] == '|') {
        size_t before = open->toks.size();
        if (auto e = lex_into(t, line_no, open->toks))
          return Error("Line " + std::to_string(line_no) + ": " + *e);
        for (size_t i = before; i < open->toks.size(); ++i) {
          if (open->toks[i].kind == Tok::LParen) ++open->depth;
          if (open->toks[i].kind == Tok::RParen) --open->depth;
        }
      } else if (open && pending && !looks_like_rule_start(t)) {
        size_t before = open->toks.size();
        if (auto e = lex_into(t, line_no, open->toks))
          return Error("Line " + std::to_string(line_no) + ": rule '" + open->name + "': " + *e);
        for (size_t i = before; i < open->toks.size(); ++i) {
          if (open->toks[i].kind == Tok::LParen) ++open->depth;
          if (open->toks[i].kind == Tok::RParen) --open->depth;
        }
      } else {
        // The previous rule is parsed and stored before the new one starts, so its errors come
        // first.
        if (auto e = close()) return Error(*e);
        size_t p = t.find(U"::=");
        if (p == U32::npos) {
          return Error("Line " + std::to_string(line_no) + ": expected '::=' in '" + to_utf8(t) +
                       "'");
        }
        Open o;
        // The rule name is the trimmed text before the first "::=".
        o.name = to_utf8(trim(t.substr(0, p)));
        o.line = line_no;
        // Skips the three characters of "::=".
        U32 rhs = trim(t.substr(p + 3));
        if (auto e = lex_into(rhs, line_no, o.toks))
          return Error("Line " + std::to_string(line_no) + ": rule '" + o.name + "': " + *e);
        for (auto& tk : o.toks) {
          if (tk.kind == Tok::LParen) ++o.depth;
          if (tk.kind == Tok::RParen) --o.depth;
        }
        open = std::move(o);
      }
    }
    if (nl == U32::npos) break;
  }
  // The last rule has no following line to close it.
  if (auto e = close()) return Error(*e);

  if (defs.empty()) return Error("Empty grammar: no rules found");
  if (!by_name.count("root")) return Error("Grammar must define a 'root' rule");

  auto g = std::make_shared<Grammar>();
  Compiler comp(*g);
  if (auto e = comp.run(defs)) return Error(*e);
  // Maps every symbol position, End included, to its rule; check_expansion uses it to name the
  // rule in its error message.
  g->owner.assign(g->syms.size(), 0);
  for (uint32_t r = 0; r < g->rules.size(); ++r)
    for (uint32_t a : g->rules[r].alts)
      for (uint32_t p = a;; ++p) {
        g->owner[p] = r;
        if (g->syms[p].kind == SymKind::End) break;
      }
  // Both checks rely on the same nullability result, and classes are built only after both pass.
  std::vector<bool> nul = nullable_rules(*g);
  if (auto e = check_left_recursion(*g, nul)) return Error(*e);
  if (auto e = check_expansion(*g, nul)) return Error(*e);
  build_classes(*g);
  return std::shared_ptr<const Grammar>(std::move(g));
}

// ---------------------------------------------------------------- built-ins

std::string integer_grammar() { return "root ::= \"-\"? [0-9]+"; }

// Produces an ASCII letter or underscore followed by any number of letters, digits or underscores.
std::string identifier_grammar() { return "root ::= [a-zA-Z_] [a-zA-Z0-9_]*"; }

// Builds "root ::=" with one string literal per option, e.g. {"yes","no"} gives `root ::= "yes" |
// "no"`. Bytes are copied unchanged apart from escapes, so multibyte UTF-8 passes through as
// written.
Result<std::string> choice_grammar(const std::vector<std::string>& options) {
  if (options.empty()) return Error("choice() requires at least one option");
  std::string s = "root ::= ";
  for (size_t i = 0; i < options.size(); ++i) {
    if (i) s += " | ";
    s += '"';
    for (unsigned char c : options[i]) {
      switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
          // Other control bytes become two-digit hex escapes; e.g. 0x1B becomes "\x1B".
          if (c < 0x20 || c == 0x7F) {
            static const char* kHex = "0123456789ABCDEF";
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 15];
          } else {
            s += static_cast<char>(c);
          }
      }
    }
    s += '"';
  }
  return s;
}

std::string json_grammar() {
  // Whitespace is allowed around the top-level value. A `char` excludes the quote, the backslash
  // and control characters below 0x20, which must be written as escapes.
  return R"(root   ::= ws value ws
value  ::= object | array | string | number | "true" | "false" | "null"
object ::= "{" ws ( member ( "," ws member )* )? "}"
member ::= string ws ":" ws value ws
array  ::= "[" ws ( value ws ( "," ws value ws )* )? "]"
string ::= "\"" char* "\""
char   ::= [^"\\\x00-\x1F] | "\\" escape
escape ::= ["\\/bfnrt] | "u" unicode
# A \u escape names a character: a surrogate comes only as a high/low pair.
unicode ::= [0-9a-cA-Ce-fE-F] hex hex hex
          | [dD] [0-7] hex hex
          | [dD] [89abAB] hex hex "\\u" [dD] [c-fC-F] hex hex
hex    ::= [0-9a-fA-F]
number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?
ws     ::= [ \t\n\r]*
)";
}

}  // namespace quarn::gbnf
