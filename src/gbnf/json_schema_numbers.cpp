// Numeric ranges as grammar expressions, worked out on decimal digit strings
// so that any bound is exact.
//
// A number is split at its decimal point. Integer parts are ranges of digit
// strings without leading zeros (one group of alternatives per length); a
// fraction ".D" is compared with a bound's fraction digit by digit, where
// digits beyond the shorter string count as zeros.

#include <algorithm>

#include "gbnf/json_schema_internal.h"

namespace quarn::gbnf::schema {
namespace {

bool all_of(const std::string& s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

// A one-digit literal.
std::string digit(char d) {
  std::string s = "\"";
  s += d;
  s += '"';
  return s;
}

std::string digit_class(char lo, char hi) {
  if (lo == hi) return digit(lo);
  return std::string("[") + lo + "-" + hi + "]";
}

std::string any_digits(size_t n) {
  if (n == 0) return "";
  if (n == 1) return "[0-9]";
  return "[0-9]" + count_op(n, n);
}

// Magnitudes as digit strings without leading zeros.
int compare_mag(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string mag_plus_one(std::string s) {
  size_t i = s.size();
  while (i > 0 && s[i - 1] == '9') s[--i] = '0';
  if (i == 0) return "1" + s;
  ++s[i - 1];
  return s;
}

std::string mag_minus_one(std::string s) {  // s > 0
  size_t i = s.size();
  while (s[i - 1] == '0') s[--i] = '9';
  --s[i - 1];
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

// Digit strings of one length from lo to hi (lo <= hi, same length; leading
// zeros are taken as written).
Expr same_length(const std::string& lo, const std::string& hi) {
  if (lo.empty()) return std::string();
  if (lo == hi) return literal(lo);
  size_t n = lo.size() - 1;
  std::string lo_rest = lo.substr(1), hi_rest = hi.substr(1);
  if (lo[0] == hi[0]) return seq({digit(lo[0]), same_length(lo_rest, hi_rest)});
  char first = lo[0], last = hi[0];
  std::vector<Expr> choices;
  if (!all_of(lo_rest, '0')) {
    choices.push_back(seq({digit_class(first, first), same_length(lo_rest, std::string(n, '9'))}));
    ++first;
  }
  if (!all_of(hi_rest, '9')) {
    choices.push_back(seq({digit_class(last, last), same_length(std::string(n, '0'), hi_rest)}));
    --last;
  }
  if (first <= last) choices.insert(choices.begin() + (choices.empty() ? 0 : 1),
                                    seq({digit_class(first, last), any_digits(n)}));
  return alt(choices);
}

// Digit strings without leading zeros for the integers a..b (b absent: no
// upper end).
Expr unsigned_range(const std::string& a, const std::optional<std::string>& b) {
  if (b && compare_mag(a, *b) > 0) return std::nullopt;
  std::vector<Expr> choices;
  size_t la = a.size(), lb = b ? b->size() : la;
  for (size_t len = la; len <= lb; ++len) {
    std::string lo = len == la ? a : std::string(1, '1').append(len - 1, '0');
    std::string hi = b && len == lb ? *b : std::string(len, '9');
    choices.push_back(same_length(lo, hi));
  }
  if (!b) choices.push_back("[1-9] [0-9]" + count_op(la, UINT64_MAX));
  return alt(choices);
}

// ---- fractions: digit strings D read as 0.D, against bound digits f.

Expr ge_digits(const std::string& f, bool strict);
Expr le_digits(const std::string& f, bool strict);

const char* kNonZero = "\"0\"* [1-9] [0-9]*";

// Possibly empty D with 0.D >= 0.f (> when strict).
Expr ge_opt(const std::string& f, bool strict) {
  if (f.empty()) return strict ? Expr(kNonZero) : Expr("[0-9]*");
  return ge_digits(f, strict);
}

// "0" repeated lo..hi times.
std::string zeros(size_t lo, size_t hi) { return "\"0\"" + count_op(lo, hi); }

size_t leading_zeros(const std::string& f) {
  size_t k = f.find_first_not_of('0');
  return k == std::string::npos ? f.size() : k;
}

// Non-empty D with 0.D >= 0.f. A run of zeros in f is taken in one step (a
// bound such as 5e-324 has hundreds).
Expr ge_digits(const std::string& f, bool strict) {
  if (f.empty()) return strict ? Expr(kNonZero) : Expr("[0-9]+");
  if (size_t k = leading_zeros(f); k > 0) {
    Expr sooner = seq({k > 1 ? zeros(0, k - 1) : "", "[1-9] [0-9]*"});
    return alt({sooner, seq({zeros(k, k), ge_digits(f.substr(k), strict)})});
  }
  char d = f[0];
  std::vector<Expr> choices;
  choices.push_back(seq({digit(d), ge_opt(f.substr(1), strict)}));
  if (d < '9') choices.push_back(seq({digit_class(d + 1, '9'), "[0-9]*"}));
  return alt(choices);
}

// Possibly empty D with 0.D <= 0.f.
Expr le_opt(const std::string& f, bool strict) {
  bool empty_ok = !f.empty() || !strict;
  return alt({empty_ok ? Expr(std::string()) : std::nullopt, le_digits(f, strict)});
}

Expr le_digits(const std::string& f, bool strict) {
  if (f.empty()) return strict ? std::nullopt : Expr("\"0\"+");
  if (size_t k = leading_zeros(f); k > 0) {
    Expr only_zeros = k > 1 ? Expr(zeros(1, k - 1)) : std::nullopt;
    return alt({only_zeros, seq({zeros(k, k), le_opt(f.substr(k), strict)})});
  }
  char d = f[0];
  std::vector<Expr> choices;
  if (d > '0') choices.push_back(seq({digit_class('0', d - 1), "[0-9]*"}));
  choices.push_back(seq({digit(d), le_opt(f.substr(1), strict)}));
  return alt(choices);
}

Expr between_digits(const std::string& a, bool as, const std::string& b, bool bs);

Expr between_opt(const std::string& a, bool as, const std::string& b, bool bs) {
  bool empty_ok = a.empty() && !as && (!b.empty() || !bs);
  return alt({empty_ok ? Expr(std::string()) : std::nullopt, between_digits(a, as, b, bs)});
}

// Non-empty D with 0.a <= 0.D <= 0.b.
Expr between_digits(const std::string& a, bool as, const std::string& b, bool bs) {
  if (a.empty() && b.empty()) return as || bs ? std::nullopt : Expr("\"0\"+");
  char a0 = a.empty() ? '0' : a[0], b0 = b.empty() ? '0' : b[0];
  std::string ar = a.empty() ? "" : a.substr(1), br = b.empty() ? "" : b.substr(1);
  if (a0 > b0) return std::nullopt;
  if (a0 == b0) return seq({digit(a0), between_opt(ar, as, br, bs)});
  std::vector<Expr> choices;
  choices.push_back(seq({digit(a0), ge_opt(ar, as)}));
  if (a0 + 1 <= b0 - 1) choices.push_back(seq({digit_class(a0 + 1, b0 - 1), "[0-9]*"}));
  choices.push_back(seq({digit(b0), le_opt(br, bs)}));
  return alt(choices);
}

// A fraction tail: nothing (when `bare` allows the value of a zero
// fraction) or "." followed by digits.
Expr tail(bool bare, const Expr& digits) {
  Expr dot = digits ? seq({"\".\"", digits}) : std::nullopt;
  return alt({bare ? Expr(std::string()) : std::nullopt, dot});
}

struct Mag {
  std::string ip, fp;
};

// Non-negative numbers "I" or "I.D" with a <= value <= b (strict flags make
// either end exclusive); b absent: no upper end.
Expr magnitude_range(const Mag& a, bool as, const std::optional<Mag>& b, bool bs) {
  if (b) {
    int c = compare_mag(a.ip, b->ip);
    if (c == 0) c = a.fp.compare(b->fp) < 0 ? -1 : (a.fp == b->fp ? 0 : 1);
    if (c > 0 || (c == 0 && (as || bs))) return std::nullopt;
  }
  if (b && a.ip == b->ip) {
    bool bare = a.fp.empty() && !as && (!b->fp.empty() || !bs);
    return seq({literal(a.ip), tail(bare, between_digits(a.fp, as, b->fp, bs))});
  }
  std::vector<Expr> choices;
  choices.push_back(seq({literal(a.ip), tail(a.fp.empty() && !as, ge_digits(a.fp, as))}));
  std::string next = mag_plus_one(a.ip);
  std::optional<std::string> last;
  if (b) last = b->ip == "0" ? std::nullopt : std::optional<std::string>(mag_minus_one(b->ip));
  if (!b || (last && compare_mag(next, *last) <= 0)) {
    choices.push_back(seq({unsigned_range(next, last), "( \".\" [0-9]+ )?"}));
  }
  if (b) {
    choices.push_back(seq({literal(b->ip), tail(!b->fp.empty() || !bs, le_digits(b->fp, bs))}));
  }
  return alt(choices);
}

Decimal negate(Decimal d) {
  if (d.ip != "0" || !d.fp.empty()) d.neg = !d.neg;
  return d;
}

bool is_zero(const Decimal& d) { return d.ip == "0" && d.fp.empty(); }

}  // namespace

std::optional<Decimal> parse_decimal(std::string_view t) {
  size_t i = 0;
  Decimal d;
  if (i < t.size() && t[i] == '-') {
    d.neg = true;
    ++i;
  }
  std::string digits;
  long long point = -1;
  for (; i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      if (point >= 0) return std::nullopt;
      point = static_cast<long long>(digits.size());
    } else {
      digits += t[i];
    }
  }
  if (digits.empty()) return std::nullopt;
  if (point < 0) point = static_cast<long long>(digits.size());
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    long long e = 0;
    size_t start = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      e = e * 10 + (t[i] - '0');
      if (e > 100000) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    point += eneg ? -e : e;
  }
  if (i != t.size()) return std::nullopt;
  // Place the point: pad with zeros on either side as needed.
  if (point < 0) {
    digits.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  }
  if (point > static_cast<long long>(digits.size())) digits.append(point - digits.size(), '0');
  std::string ip = digits.substr(0, point), fp = digits.substr(point);
  size_t nz = ip.find_first_not_of('0');
  d.ip = nz == std::string::npos ? "0" : ip.substr(nz);
  size_t last = fp.find_last_not_of('0');
  d.fp = last == std::string::npos ? "" : fp.substr(0, last + 1);
  if (is_zero(d)) d.neg = false;
  return d;
}

int compare(const Decimal& a, const Decimal& b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  int c = compare_mag(a.ip, b.ip);
  if (c == 0) c = a.fp.compare(b.fp) < 0 ? -1 : (a.fp == b.fp ? 0 : 1);
  return a.neg ? -c : c;
}

Decimal plus_one(const Decimal& n) {
  if (!n.neg) return {false, mag_plus_one(n.ip), ""};
  return negate({false, mag_minus_one(n.ip), ""});
}

Decimal minus_one(const Decimal& n) {
  if (n.neg) return {true, mag_plus_one(n.ip), ""};
  if (n.ip == "0") return {true, "1", ""};
  return {false, mag_minus_one(n.ip), ""};
}

Expr integer_range(const std::optional<Decimal>& lo, const std::optional<Decimal>& hi) {
  if (lo && hi && compare(*lo, *hi) > 0) return std::nullopt;
  std::vector<Expr> choices;
  // Negative integers -m: m from max(1, -hi) to -lo.
  if (!lo || lo->neg) {
    std::string from = hi && hi->neg ? hi->ip : "1";
    std::optional<std::string> to;
    if (lo) to = lo->ip;
    choices.push_back(seq({"\"-\"", unsigned_range(from, to)}));
  }
  if (!hi || !hi->neg) {
    std::string from = lo && !lo->neg ? lo->ip : "0";
    std::optional<std::string> to;
    if (hi) to = hi->ip;
    choices.push_back(unsigned_range(from, to));
  }
  return alt(choices);
}

Expr number_range(const std::optional<Decimal>& lo, const std::optional<Decimal>& hi) {
  if (lo && hi && compare(*lo, *hi) > 0) return std::nullopt;
  std::vector<Expr> choices;
  // Negative numbers -m with m > 0: m from -hi (or just above 0) to -lo.
  if (!lo || lo->neg) {
    Mag a{"0", ""};
    bool as = true;
    if (hi && hi->neg) {
      a = {hi->ip, hi->fp};
      as = false;
    }
    std::optional<Mag> b;
    if (lo) b = Mag{lo->ip, lo->fp};
    choices.push_back(seq({"\"-\"", magnitude_range(a, as, b, false)}));
  }
  if (!hi || !hi->neg) {
    Mag a{"0", ""};
    if (lo && !lo->neg) a = {lo->ip, lo->fp};
    std::optional<Mag> b;
    if (hi) b = Mag{hi->ip, hi->fp};
    choices.push_back(magnitude_range(a, false, b, false));
  }
  return alt(choices);
}

}  // namespace quarn::gbnf::schema
