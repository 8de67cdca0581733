// For tests only: a small JSON reader for the committed golden files
// (objects, arrays, strings, numbers, true/false/null).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.h"

namespace quarn::testing {

struct Json;
// One member of an object (a struct rather than a pair: the pair of an
// incomplete type is rejected by some standard libraries).
struct JsonMember;

// A tagged value: kind says which member holds data, and the others keep their defaults. Object
// members stay in file order in a vector.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::vector<JsonMember> object;

  const Json& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
  // Throws when i is past the end, including on any non-array, whose array is empty.
  const Json& operator[](size_t i) const {
    if (i >= array.size()) throw std::runtime_error("golden: index out of range");
    return array[i];
  }
  // Counts array elements only, so it is 0 for objects and strings.
  size_t size() const { return array.size(); }
  double num() const { return number; }
  // Casts the stored double, so any fraction is truncated.
  uint32_t u32() const { return static_cast<uint32_t>(number); }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (const Json& j : array) out.push_back(j.u32());
    return out;
  }
};

struct JsonMember {
  std::string key;
  Json value;
};

// Linear search over the members. With duplicate keys the first one wins, and a missing key
// throws.
inline const Json& Json::operator[](std::string_view key) const {
  for (const auto& m : object)
    if (m.key == key) return m.value;
  throw std::runtime_error("golden: no key " + std::string(key));
}

inline bool Json::has(std::string_view key) const {
  for (const auto& m : object)
    if (m.key == key) return true;
  return false;
}

// A recursive-descent parser over a string_view, where i_ is the offset of the next unread byte.
// The view must outlive the parse; in parse_file, the string from ss.str() lives until parse
// returns.
class JsonReader {
 public:
  static Json parse(std::string_view text) {
    JsonReader r(text);
    Json j = r.value();
    r.skip_ws();
    // The input must be exactly one value, with nothing but whitespace after it.
    if (r.i_ != r.s_.size()) r.fail("trailing characters");
    return j;
  }
  static Json parse_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(ss.str());
  }

 private:
  explicit JsonReader(std::string_view s) : s_(s) {}
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("golden JSON: ") + what + " at offset " + std::to_string(i_));
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // Skips whitespace before looking, and throws at the end of input, so callers never read past
  // s_.
  char peek() {
    skip_ws();
    if (i_ >= s_.size()) fail("unexpected end");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++i_;
  }
  // Does not skip whitespace itself; value() calls peek() before it, which does.
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  Json value() {
    Json j;
    char c = peek();
    if (c == '{') {
      j.kind = Json::Kind::Object;
      ++i_;
      // An empty object closes right after '{'; otherwise members are parsed until a '}' takes the
      // place of a ','.
      if (peek() == '}') return ++i_, j;
      for (;;) {
        std::string k = str();
        expect(':');
        JsonMember m;
        m.key = std::move(k);
        m.value = value();
        j.object.push_back(std::move(m));
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return j;
      }
    }
    if (c == '[') {
      j.kind = Json::Kind::Array;
      ++i_;
      if (peek() == ']') return ++i_, j;
      for (;;) {
        j.array.push_back(value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return j;
      }
    }
    if (c == '"') {
      j.kind = Json::Kind::String;
      j.string = str();
      return j;
    }
    // Comma expressions set the kind and flag, then return j. false needs only the kind, because
    // boolean already defaults to false.
    if (literal("true")) return j.kind = Json::Kind::Bool, j.boolean = true, j;
    if (literal("false")) return j.kind = Json::Kind::Bool, j;
    if (literal("null")) return j;
    // strtod needs a NUL-terminated buffer, which a view does not give. So up to 64 bytes are
    // copied, and i_ advances by as many as strtod consumed. Any form strtod accepts is taken as a
    // number.
    const char* begin = s_.data() + i_;
    char* end = nullptr;
    std::string tmp(begin, std::min<size_t>(64, s_.size() - i_));
    j.number = std::strtod(tmp.c_str(), &end);
    if (end == tmp.c_str()) fail("bad value");
    i_ += static_cast<size_t>(end - tmp.c_str());
    j.kind = Json::Kind::Number;
    return j;
  }
  // Reads exactly four hex digits of either case into a code unit, throwing if fewer remain.
  uint32_t hex4() {
    if (i_ + 4 > s_.size()) fail("short \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else fail("bad \\u escape");
    }
    return v;
  }
  static void utf8(uint32_t cp, std::string& out) { append_utf8(out, cp); }

  std::string str() {
    expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) fail("unfinished escape");
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && literal("\\u")) {
            uint32_t lo = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(cp, out);
          break;
        }
        default: out += e;
      }
    }
    // Reaching the end before the closing quote is an error; otherwise the quote is consumed.
    if (i_ >= s_.size()) fail("unfinished string");
    ++i_;
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace quarn::testing
