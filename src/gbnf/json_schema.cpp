// JSON Schema -> GBNF: walks the schema and writes one rule per object,
// array and $ref target, over the JSON rules of JSON mode (value, string,
// char, number, ws, ...), which are always appended.

#include "gbnf/json_schema.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "gbnf/gbnf.h"
#include "gbnf/json_schema_internal.h"
#include "gbnf/unicode_tables.h"

namespace quarn::gbnf {
namespace {

using Json = nlohmann::ordered_json;
using schema::Expr;

// Thrown from anywhere in the schema walk and caught in json_schema_grammar, which puts "JSON
// schema: " in front of the text.
struct SchemaError {
  std::string text;
};

// Appends the schema location, e.g. fail("#/properties/a", "'enum' must be an array") throws
// "'enum' must be an array (at #/properties/a)".
[[noreturn]] void fail(const std::string& path, const std::string& msg) {
  throw SchemaError{msg + " (at " + path + ")"};
}

std::string quote_name(const std::string& k) { return "'" + k + "'"; }

// Keywords that only describe and never constrain.
const std::set<std::string> kAnnotations = {
    "$schema", "$id",     "$comment",   "$anchor",   "$dynamicAnchor", "$defs", "definitions",
    "title",   "description", "default", "examples", "deprecated",     "readOnly", "writeOnly"};

// Integers and fractional numbers have bits of their own, so the type "number" is both bits
// together; kAll is all seven bits, 127.
enum TypeBit : unsigned {
  kNull = 1, kBool = 2, kInt = 4, kFrac = 8, kString = 16, kArray = 32, kObject = 64,
  kNumber = kInt | kFrac, kAll = 127,
};

const std::vector<std::pair<const char*, unsigned>> kTypes = {
    {"null", kNull},   {"boolean", kBool}, {"integer", kInt}, {"number", kNumber},
    {"string", kString}, {"array", kArray}, {"object", kObject}};

// Keywords by the type they constrain.
const std::map<std::string, unsigned> kTypedKeywords = {
    {"properties", kObject}, {"required", kObject}, {"additionalProperties", kObject},
    {"minProperties", kObject}, {"maxProperties", kObject},
    {"items", kArray}, {"prefixItems", kArray}, {"additionalItems", kArray},
    {"minItems", kArray}, {"maxItems", kArray}, {"uniqueItems", kArray},
    {"minLength", kString}, {"maxLength", kString}, {"pattern", kString}, {"format", kString},
    {"minimum", kNumber}, {"maximum", kNumber}, {"exclusiveMinimum", kNumber},
    {"exclusiveMaximum", kNumber}};

const std::set<std::string> kGeneral = {"type", "enum", "const", "$ref", "anyOf", "oneOf", "allOf"};

bool is_annotation(const std::string& k) { return kAnnotations.count(k) > 0; }

// The keywords of `s` that constrain values.
Json assertions(const Json& s) {
  // ordered_json keeps the keys in their schema order, and the generated rules follow that order.
  Json out = Json::object();
  for (auto it = s.begin(); it != s.end(); ++it)
    if (!is_annotation(it.key())) out[it.key()] = it.value();
  return out;
}

// A float with no fractional part counts as an integer, e.g. 2.0 gives kInt and 2.5 gives kFrac;
// every other kind falls to kObject.
unsigned type_of_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return kNull;
    case Json::value_t::boolean: return kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return kInt;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      return d == std::floor(d) ? kInt : kFrac;
    }
    case Json::value_t::string: return kString;
    case Json::value_t::array: return kArray;
    default: return kObject;
  }
}

// The types a "type" keyword allows.
unsigned declared_types(const Json& t, const std::string& path) {
  // A name that is not a string, or not one of the seven type names, throws, so the lambda never
  // returns without a value.
  auto one = [&](const Json& name) -> unsigned {
    if (name.is_string()) {
      for (auto& [n, bits] : kTypes)
        if (name.get<std::string>() == n) return bits;
    }
    fail(path, "unknown type " + name.dump());
  };
  // An array gives the union, e.g. ["string", "null"] gives kString | kNull = 17.
  if (t.is_array()) {
    unsigned bits = 0;
    for (const Json& n : t) bits |= one(n);
    return bits;
  }
  return one(t);
}

// JSON Pointer escaping; '~' is checked before '/' per character, e.g. "a/b~" gives "a~1b~0".
std::string pointer_escape(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// A rule name made from free text: ASCII letters and digits, '-' between.
std::string sanitize(const std::string& hint) {
  // Each run of other characters becomes one '-', and leading ones are dropped, e.g. "user name!"
  // gives "user-name-", then "user-name" once the trailing dash is removed.
  std::string out;
  for (char c : hint) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) out += c;
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Cut to 48 characters; the cut can end on a dash, so the trailing dashes are removed once more.
  if (out.size() > 48) out.resize(48);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Empty or digit-led names get a prefix, e.g. "123" gives "r-123"; an empty hint gives "r-",
  // which the next line cuts to "r".
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "r-" + out;
  if (out.back() == '-') out.pop_back();
  return out;
}

// The JSON rules (everything but the root). With bounded_space the white
// space between tokens is one space, or a line break and up to 20 blanks: a
// model that may pad without end otherwise often does, and never closes.
std::string json_rules(bool bounded_space) {
  std::string g = json_grammar();
  // Drops everything up to the first newline; with no newline, find gives npos and npos + 1 wraps
  // to 0, so the whole text is kept.
  g = g.substr(g.find('\n') + 1);
  if (bounded_space) {
    const std::string free = "ws     ::= [ \\t\\n\\r]*";
    // The text must match the white-space rule of json_grammar exactly, spacing included, or
    // QUARN_CHECK stops.
    size_t at = g.find(free);
    QUARN_CHECK(at != std::string::npos, "JSON grammar has no white-space rule");
    // The replacement admits nothing, one space, or a line break followed by 0 to 20 spaces or
    // tabs.
    g.replace(at, free.size(), R"(ws     ::= ( " " | "\n" [ \t]{0,20} )?)");
  }
  return g;
}

// Fixed rules appended after the JSON rules: integer is used by unbounded integer schemas, never
// (a class covering no code point) by impossible $ref targets, the fmt rules by formats. fmt-by4
// is a two-digit number divisible by 4, so fmt-leap is any two digits before such a pair, or such
// a pair before "00".
const char* kFormatRules = R"(integer ::= "-"? ( "0" | [1-9] [0-9]* )
never ::= [^\x00-\U0010FFFF]
fmt-date ::= fmt-year "-" ( fmt-m31 "-" fmt-d31 | fmt-m30 "-" fmt-d30 | "02-" fmt-d28 ) | fmt-leap "-02-29"
fmt-year ::= [1-9] [0-9]{3} | "0" [1-9] [0-9]{2} | "00" [1-9] [0-9] | "000" [1-9]
fmt-leap ::= [0-9]{2} fmt-by4 | fmt-by4 "00"
fmt-by4 ::= "0" [48] | [2468] [048] | [13579] [26]
fmt-m31 ::= "0" [13578] | "1" [02]
fmt-m30 ::= "0" [469] | "11"
fmt-d28 ::= "0" [1-9] | "1" [0-9] | "2" [0-8]
fmt-d30 ::= fmt-d28 | "29" | "30"
fmt-d31 ::= fmt-d30 | "31"
fmt-time ::= ( [01] [0-9] | "2" [0-3] ) ":" [0-5] [0-9] ":" [0-5] [0-9] ( "." [0-9]{1,9} )? fmt-offset
fmt-offset ::= "Z" | [+-] ( [01] [0-9] | "2" [0-3] ) ":" [0-5] [0-9]
fmt-date-time ::= fmt-date "T" fmt-time
fmt-uuid ::= fmt-hex{8} "-" fmt-hex{4} "-" fmt-hex{4} "-" fmt-hex{4} "-" fmt-hex{12}
fmt-hex ::= [0-9a-fA-F]
)";

// The JSON and format rule names; new_name never hands them out, so a generated rule cannot clash
// with an appended one.
const std::set<std::string> kReserved = {
    "root", "value", "object", "member", "array", "string", "char", "escape", "unicode",
    "hex", "number", "ws", "integer", "never", "fmt-date", "fmt-year", "fmt-leap", "fmt-by4",
    "fmt-m31", "fmt-m30", "fmt-d28", "fmt-d30", "fmt-d31", "fmt-time", "fmt-offset",
    "fmt-date-time", "fmt-uuid", "fmt-hex"};

// The shortest and longest strings the rule produces, e.g. time runs from "hh:mm:ssZ" (9) to 8 +
// 10 fraction characters + 6 for "+hh:mm" = 24; date-time adds 11 to each.
struct Format {
  const char* name;
  const char* rule;
  uint64_t min_len, max_len;
};
const Format kFormats[] = {
    {"date", "fmt-date", 10, 10},
    {"time", "fmt-time", 9, 24},
    {"date-time", "fmt-date-time", 20, 35},
    {"uuid", "fmt-uuid", 36, 36},
};

// GBNF literal for one double-quote character, placed around every string body.
const std::string kQuote = R"("\"")";
constexpr uint64_t kMaxCount = kMaxRepeatCount;
// Depth cap for flatten, which follows $ref and allOf without visit's own depth counter.
constexpr int kMaxMergeDepth = 32;
constexpr int kMaxDepth = 128;  // nested schemas (the walk recurses)

class Converter {
 public:
  // root_ is kept whole because $ref pointers are resolved from it.
  explicit Converter(Json root) : root_(std::move(root)) {}

  std::string run() {
    // A root schema that admits nothing fails at once; otherwise root is written first and the
    // generated rules follow in the order they were added.
    Expr e = visit(root_, "#", "root-value");
    if (!e) throw SchemaError{"the schema admits no value"};
    std::string out = "root ::= ws " + *e + " ws\n";
    for (auto& [name, body] : rules_) out += name + " ::= " + body + "\n";
    // The JSON rules use the bounded white space, and the format rules come last, so every name a
    // generated rule uses is defined.
    out += json_rules(true);
    out += kFormatRules;
    return out;
  }

 private:
  // ------------------------------------------------------------ rules

  std::string new_name(const std::string& hint) {
    std::string base = sanitize(hint), name = base;
    // Appends -2, -3, ... until the name is neither reserved nor used, e.g. a second "item"
    // becomes "item-2".
    for (int k = 2; kReserved.count(name) || used_.count(name); ++k) name = base + "-" + std::to_string(k);
    used_.insert(name);
    return name;
  }

  // Adds a rule; returns its index so a recursive caller can fill it later.
  size_t add_rule(const std::string& name, std::string body) {
    rules_.emplace_back(name, std::move(body));
    return rules_.size() - 1;
  }

  // ------------------------------------------------------------ schemas

  Expr visit(const Json& s, const std::string& path, const std::string& hint) {
    // Counts visit depth both ways: the destructor runs on every exit, thrown SchemaError
    // included, so depth_ always returns to its value before the call.
    struct Depth {
      int& d;
      explicit Depth(int& x) : d(++x) {}
      ~Depth() { --d; }
    } depth(depth_);
    if (depth_ > kMaxDepth) fail(path, "the schema nests too deeply");
    // true admits any value; false gives no expression, which callers read as "no value".
    if (s.is_boolean()) return s.get<bool>() ? Expr("value") : std::nullopt;
    if (!s.is_object()) fail(path, "a schema must be an object or a boolean");
    check_keywords(s, path);
    if (s.contains("$ref")) {
      Json rest = assertions(s);
      rest.erase("$ref");
      // A bare $ref becomes a named rule; with other keywords beside it, the schema is rewritten
      // as allOf of the bare reference and the rest, and visited again.
      if (rest.empty()) return ref_rule(s["$ref"], path);
      // Keywords beside $ref apply together with its target.
      Json both = {{"allOf", Json::array({Json{{"$ref", s["$ref"]}}, rest})}};
      return visit(both, path, hint);
    }
    // The order of these checks decides which keyword wins. allOf is flattened into one schema
    // first; what comes out may still hold anyOf or enum and is handled by the later branches.
    if (s.contains("allOf")) return visit(merge_all_of(s, path, 0), path, hint);
    if (s.contains("anyOf") || s.contains("oneOf")) return alternatives(s, path, hint);
    if (s.contains("enum") || s.contains("const")) return values(s, path);

    // Without "type", the types come from the typed keywords, e.g. {"minLength": 1} admits strings
    // only.
    unsigned types = s.contains("type") ? declared_types(s["type"], path) : inferred_types(s);
    // All types and nothing that constrains them: the shared JSON value rule covers it.
    if (types == kAll && assertions(s).empty()) return Expr("value");
    std::vector<Expr> choices;
    if (types & kNull) choices.push_back(R"("null")");
    if (types & kBool) choices.push_back(R"(( "true" | "false" ))");
    if (types & kString) choices.push_back(string_expr(s, path));
    // kFrac already includes integers, so the integer form is used only when kFrac is absent.
    if (types & kFrac) choices.push_back(number_expr(s, path, false));
    else if (types & kInt) choices.push_back(number_expr(s, path, true));
    if (types & kArray) choices.push_back(array_rule(s, path, hint));
    if (types & kObject) choices.push_back(object_rule(s, path, hint));
    return schema::alt(choices);
  }

  // Any key outside the three lists throws, so an unknown keyword is refused rather than ignored.
  void check_keywords(const Json& s, const std::string& path) {
    for (auto it = s.begin(); it != s.end(); ++it) {
      const std::string& k = it.key();
      if (is_annotation(k) || kGeneral.count(k) || kTypedKeywords.count(k)) continue;
      fail(path, "keyword " + quote_name(k) + " is not supported");
    }
  }

  // The union of the typed keywords' types, e.g. {"minimum": 0, "maxItems": 3} gives kNumber |
  // kArray; no typed keyword gives kAll.
  static unsigned inferred_types(const Json& s) {
    unsigned bits = 0;
    for (auto it = s.begin(); it != s.end(); ++it) {
      auto f = kTypedKeywords.find(it.key());
      if (f != kTypedKeywords.end()) bits |= f->second;
    }
    return bits ? bits : kAll;
  }

  // ---- $ref

  // The schema a local reference points to, and its normalised pointer.
  std::pair<const Json*, std::string> resolve_ref(const Json& ref, const std::string& path) {
    if (!ref.is_string()) fail(path, "'$ref' must be a string");
    std::string r = ref.get<std::string>();
    if (r.empty() || r[0] != '#')
      fail(path, "$ref " + quote_name(r) + ": only references within the schema ('#/...') are supported");
    std::string frag;
    // Percent escapes are decoded first, but only with two hex digits after the '%', e.g. "%24"
    // gives '$'; any other '%' is kept.
    for (size_t i = 1; i < r.size(); ++i) {
      if (r[i] == '%' && i + 2 < r.size() && std::isxdigit(static_cast<unsigned char>(r[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(r[i + 2]))) {
        frag += static_cast<char>(std::stoi(r.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        frag += r[i];
      }
    }
    // An empty fragment ("#") points to the root; anything else must be a JSON pointer.
    if (!frag.empty() && frag[0] != '/')
      fail(path, "$ref " + quote_name(r) + ": anchors are not supported, use a JSON pointer ('#/$defs/...')");
    const Json* node = &root_;
    std::string normal = "#";
    size_t pos = 0;
    // Splits on '/' and unescapes ~0 and ~1 in each token, e.g. "#/$defs/a~1b" reads the key "a/b"
    // under "$defs".
    while (pos < frag.size()) {
      size_t next = frag.find('/', pos + 1);
      std::string tok = frag.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      pos = next == std::string::npos ? frag.size() : next;
      std::string key;
      for (size_t i = 0; i < tok.size(); ++i) {
        if (tok[i] == '~' && i + 1 < tok.size() && (tok[i + 1] == '0' || tok[i + 1] == '1')) {
          key += tok[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          key += tok[i];
        }
      }
      if (node->is_object() && node->contains(key)) {
        node = &(*node)[key];
      } else if (node->is_array() && !key.empty() &&
                 key.find_first_not_of("0123456789") == std::string::npos && key.size() < 9 &&
                 std::stoul(key) < node->size()) {
        node = &(*node)[std::stoul(key)];
      } else {
        fail(path, "$ref " + quote_name(r) + " does not point into the schema");
      }
      // The pointer is rebuilt from the decoded keys, so "#/%24defs/x" and "#/$defs/x" give the
      // same normal form and share one rule.
      normal += '/';
      normal += pointer_escape(key);
    }
    return {node, normal};
  }

  Expr ref_rule(const Json& ref, const std::string& path) {
    auto [target, ptr] = resolve_ref(ref, path);
    // One rule per normalised pointer; later references reuse it.
    auto it = refs_.find(ptr);
    if (it != refs_.end()) return it->second;
    // The hint is the last pointer step, e.g. "#/$defs/Person" gives "Person".
    std::string hint = ptr == "#" ? "root-value" : ptr.substr(ptr.rfind('/') + 1);
    std::string name = new_name(hint);
    // Name and slot are registered before the target is visited, so a reference back to it returns
    // the name instead of recursing without end.
    refs_[ptr] = name;
    size_t idx = add_rule(name, "");
    Expr e = visit(*target, ptr, name);
    // An impossible target gets the never rule, so references to it still parse.
    rules_[idx].second = e ? *e : "never";
    return name;
  }

  // ---- allOf

  // A schema with its top-level $ref and allOf worked in, so that its own
  // keywords can be combined with others'.
  Json flatten(const Json& s, const std::string& path, int depth) {
    // A $ref cycle through allOf is stopped here after 32 levels.
    if (depth > kMaxMergeDepth) fail(path, "'allOf' and '$ref' nest too deeply (a reference cycle?)");
    if (s.is_boolean()) return s;
    if (!s.is_object()) fail(path, "a schema must be an object or a boolean");
    check_keywords(s, path);
    Json a = assertions(s);
    if (a.contains("$ref")) {
      auto [target, ptr] = resolve_ref(a["$ref"], path);
      a.erase("$ref");
      Json t = flatten(*target, ptr, depth + 1);
      // The target's flattened keywords are merged with the keywords written beside the $ref.
      return merge(t, flatten(a, path, depth + 1), path);
    }
    if (a.contains("allOf")) return merge_all_of(a, path, depth + 1);
    return a;
  }

  Json merge_all_of(const Json& s, const std::string& path, int depth) {
    const Json& parts = s["allOf"];
    if (!parts.is_array() || parts.empty()) fail(path, "'allOf' must be a non-empty array");
    Json rest = assertions(s);
    rest.erase("allOf");
    // Starts from the keywords beside allOf, then merges the parts in order; each part's errors
    // name its own position.
    Json acc = flatten(rest, path, depth + 1);
    for (size_t i = 0; i < parts.size(); ++i)
      acc = merge(acc, flatten(parts[i], path + "/allOf/" + std::to_string(i), depth + 1), path);
    return acc;
  }

  static Json all_of(const Json& a, const Json& b) {
    // Avoids nesting allOf when both are equal or one is true.
    if (a == b || b == Json(true)) return a;
    if (a == Json(true)) return b;
    return Json{{"allOf", Json::array({a, b})}};
  }

  // Compares the exact decimal texts; if either does not parse, it returns false and the caller
  // keeps its current value.
  static bool number_less(const Json& a, const Json& b) {
    auto da = schema::parse_decimal(a.dump()), db = schema::parse_decimal(b.dump());
    return da && db && schema::compare(*da, *db) < 0;
  }

  // One schema that asks for what both ask for.
  Json merge(const Json& a, const Json& b, const std::string& path) {
    // true yields the other schema; false wins over anything.
    if (a.is_boolean()) return a.get<bool>() ? b : a;
    if (b.is_boolean()) return b.get<bool>() ? a : b;
    Json out = a;
    for (auto it = b.begin(); it != b.end(); ++it) {
      const std::string& k = it.key();
      const Json& v = it.value();
      if (!out.contains(k)) {
        out[k] = v;
        continue;
      }
      Json& o = out[k];
      if (o == v) continue;
      // A boolean exclusive flag cannot be compared as a bound, so when the two differ the pair
      // falls to the final error.
      bool draft4_flag = (k == "exclusiveMinimum" || k == "exclusiveMaximum") &&
                         (o.is_boolean() || v.is_boolean());
      if (k == "type") {
        // Intersects the types, e.g. ["integer", "string"] with "number" keeps only integer; no
        // common type gives an empty list, which declares no type.
        unsigned bits = declared_types(o, path) & declared_types(v, path);
        Json names = Json::array();
        if (bits & kNull) names.push_back("null");
        if (bits & kBool) names.push_back("boolean");
        if (bits & kFrac) names.push_back("number");
        else if (bits & kInt) names.push_back("integer");
        if (bits & kString) names.push_back("string");
        if (bits & kArray) names.push_back("array");
        if (bits & kObject) names.push_back("object");
        o = names;
      } else if (k == "properties") {
        if (!o.is_object() || !v.is_object()) fail(path, "'properties' must be an object");
        for (auto p = v.begin(); p != v.end(); ++p)
          o[p.key()] = o.contains(p.key()) ? all_of(o[p.key()], p.value()) : p.value();
      } else if (k == "required") {
        if (!o.is_array() || !v.is_array()) fail(path, "'required' must be an array");
        // The union of both lists, each name once.
        for (const Json& r : v)
          if (std::find(o.begin(), o.end(), r) == o.end()) o.push_back(r);
      } else if (!draft4_flag && (k == "minLength" || k == "minItems" || k == "minProperties" ||
                                  k == "minimum" || k == "exclusiveMinimum")) {
        // Lower bounds keep the larger value and upper bounds the smaller, e.g. minLength 2 and 5
        // give 5.
        if (number_less(o, v)) o = v;
      } else if (!draft4_flag && (k == "maxLength" || k == "maxItems" || k == "maxProperties" ||
                                  k == "maximum" || k == "exclusiveMaximum")) {
        if (number_less(v, o)) o = v;
      } else if (k == "items" && o.is_object() == v.is_object() && !o.is_array() && !v.is_array()) {
        o = all_of(o, v);
      } else if (k == "additionalProperties") {
        o = all_of(o, v);
      } else if (k == "uniqueItems") {
        // Either part asking for unique items is enough; if one is not a boolean, b's value is
        // kept.
        o = o.is_boolean() && v.is_boolean() ? Json(o.get<bool>() || v.get<bool>()) : v;
      } else if (k == "enum" || k == "const") {
        // Keeps the values both accept under the key "enum", e.g. [1, 2, 3] and [2, 3, 4] give [2,
        // 3]; const 1 with const 2 gives an empty enum.
        Json va = k == "enum" ? o : Json::array({o}), vb = k == "enum" ? v : Json::array({v});
        Json both = Json::array();
        for (const Json& x : va)
          if (std::find(vb.begin(), vb.end(), x) != vb.end()) both.push_back(x);
        out.erase(k);
        out["enum"] = both;
      } else if (k == "anyOf") {
        if (!o.is_array() || !v.is_array()) fail(path, "'anyOf' must be an array");
        // Every pair of branches becomes a case; the product is capped at 64, so 8 by 8 passes and
        // 9 by 8 fails.
        if (o.size() * v.size() > 64) fail(path, "'allOf' over several 'anyOf' lists gives too many cases");
        Json cases = Json::array();
        for (const Json& x : o)
          for (const Json& y : v) cases.push_back(all_of(x, y));
        o = cases;
      } else {
        fail(path, "'allOf' cannot combine two different " + quote_name(k) + " values");
      }
    }
    // `enum` and `const` from different parts meet in one list.
    if (out.contains("enum") && out.contains("const")) {
      Json both = Json::array();
      for (const Json& x : out["enum"])
        if (x == out["const"]) both.push_back(x);
      out.erase("const");
      out["enum"] = both;
    }
    // An additionalProperties of one part also judges the properties that
    // only the other part declares.
    for (const Json* part : {&a, &b}) {
      if (!part->contains("additionalProperties")) continue;
      const Json& ap = (*part)["additionalProperties"];
      Json own = part->contains("properties") ? (*part)["properties"] : Json::object();
      if (!out.contains("properties")) continue;
      for (auto p = out["properties"].begin(); p != out["properties"].end(); ++p)
        if (!own.contains(p.key())) p.value() = all_of(p.value(), ap);
    }
    return out;
  }

  // ---- anyOf / oneOf

  Expr alternatives(const Json& s, const std::string& path, const std::string& hint) {
    if (s.contains("anyOf") && s.contains("oneOf")) fail(path, "'anyOf' together with 'oneOf' is not supported");
    std::string key = s.contains("anyOf") ? "anyOf" : "oneOf";
    const Json& list = s[key];
    if (!list.is_array() || list.empty()) fail(path, quote_name(key) + " must be a non-empty array");
    Json rest = assertions(s);
    rest.erase(key);
    std::vector<Json> branches;
    // Keywords beside the list apply to every branch, e.g. {"type": "object", "anyOf": [A, B]}
    // gives allOf[{type: object}, A] and the same with B.
    for (const Json& b : list) branches.push_back(rest.empty() ? b : Json{{"allOf", Json::array({rest, b})}});
    // oneOf is taken as anyOf once every pair of branches is shown to exclude each other;
    // otherwise it fails.
    if (key == "oneOf") {
      std::vector<Json> flat;
      for (size_t i = 0; i < branches.size(); ++i)
        flat.push_back(flatten(branches[i], path + "/oneOf/" + std::to_string(i), 0));
      // Both orders are checked, because excludes only asks whether a's values fail against b.
      for (size_t i = 0; i < flat.size(); ++i)
        for (size_t j = 0; j < flat.size(); ++j)
          if (i != j && !excludes(flat[i], flat[j], 0))
            fail(path, "'oneOf' branches " + std::to_string(std::min(i, j)) + " and " +
                           std::to_string(std::max(i, j)) +
                           " may both match one value; only branches that exclude each other (by type, "
                           "const/enum values or a required property) are supported, use 'anyOf' "
                           "where overlap is fine");
    }
    std::vector<Expr> exprs;
    for (size_t i = 0; i < branches.size(); ++i)
      exprs.push_back(visit(branches[i], path + "/" + key + "/" + std::to_string(i), hint + "-" + std::to_string(i)));
    return schema::alt(exprs);
  }

  // The types the grammar of a flattened schema produces, or that it takes.
  static unsigned produced_types(const Json& s) {
    // What values the grammar for s can produce; for anyOf and oneOf it reports all types.
    if (s.is_boolean()) return s.get<bool>() ? unsigned(kAll) : 0u;
    if (s.contains("anyOf") || s.contains("oneOf")) return kAll;
    if (s.contains("enum") || s.contains("const")) {
      unsigned bits = 0;
      if (s.contains("const")) bits |= type_of_value(s["const"]);
      if (s.contains("enum") && s["enum"].is_array())
        for (const Json& v : s["enum"]) bits |= type_of_value(v);
      if (s.contains("type")) bits &= declared_types(s["type"], "#");
      return bits;
    }
    if (s.contains("type")) return declared_types(s["type"], "#");
    return inferred_types(s);
  }
  // The types a value may have and still validate; anyOf and oneOf count as accepting all.
  static unsigned accepted_types(const Json& s) {
    if (s.is_boolean()) return s.get<bool>() ? unsigned(kAll) : 0u;
    if (s.contains("anyOf") || s.contains("oneOf")) return kAll;
    unsigned bits = kAll;
    if (s.contains("type")) bits &= declared_types(s["type"], "#");
    if (s.contains("enum") || s.contains("const")) bits &= produced_types(s);
    return bits;
  }
  static std::vector<Json> value_list(const Json& s) {
    std::vector<Json> out;
    if (s.contains("const")) out.push_back(s["const"]);
    else if (s.contains("enum") && s["enum"].is_array()) out.assign(s["enum"].begin(), s["enum"].end());
    return out;
  }

  // Whether no value the grammar makes for `a` validates against `b`
  // (both flattened). Only says yes when it can tell.
  bool excludes(const Json& a, const Json& b, int depth) {
    // Past 8 levels of nested properties it answers no, meaning it cannot tell.
    if (depth > 8) return false;
    if (a == Json(false) || b == Json(false)) return true;
    if (a.is_boolean() || b.is_boolean()) return false;
    unsigned ta = produced_types(a), tb = accepted_types(b);
    // Integers and other numbers both meet "number".
    auto widen = [](unsigned t) { return t & kNumber ? t | kNumber : t; };
    if ((widen(ta) & widen(tb)) == 0) return true;
    std::vector<Json> va = value_list(a), vb = value_list(b);
    // a's concrete values all missing from b's list means no overlap; this needs both sides to
    // carry a list.
    if (!va.empty() && (b.contains("enum") || b.contains("const"))) {
      bool none_shared = std::none_of(va.begin(), va.end(), [&](const Json& x) {
        return std::find(vb.begin(), vb.end(), x) != vb.end();
      });
      if (none_shared) return true;
    }
    // The key checks below hold only when a produces objects alone and does not take them from a
    // value list.
    if (ta != kObject || !(tb & kObject) || !va.empty()) return false;
    Json aprops = a.contains("properties") ? a["properties"] : Json::object();
    Json bprops = b.contains("properties") ? b["properties"] : Json::object();
    Json areq = a.contains("required") ? a["required"] : Json::array();
    bool b_closed = b.contains("additionalProperties") && b["additionalProperties"] == Json(false);
    for (const Json& k : areq) {
      if (!k.is_string()) continue;
      std::string key = k.get<std::string>();
      // A key that a requires but b forbids means no value of a validates against b.
      if (b_closed && !bprops.contains(key)) return true;
      if (aprops.contains(key) && bprops.contains(key)) {
        // A key both declare: the two property schemas may exclude each other, checked
        // recursively.
        Json pa = flatten(aprops[key], "#", 0), pb = flatten(bprops[key], "#", 0);
        if (excludes(pa, pb, depth + 1)) return true;
      }
    }
    // Keys b requires that a never writes.
    bool a_closed = !a.contains("additionalProperties") ? a.contains("properties")
                                                        : a["additionalProperties"] == Json(false);
    if (a_closed && b.contains("required") && b["required"].is_array()) {
      for (const Json& k : b["required"]) {
        bool written = k.is_string() && (aprops.contains(k.get<std::string>()) ||
                                         std::find(areq.begin(), areq.end(), k) != areq.end());
        if (!written) return true;
      }
    }
    return false;
  }

  // ---- enum / const

  Expr values(const Json& s, const std::string& path) {
    Json rest = assertions(s);
    rest.erase("enum");
    rest.erase("const");
    rest.erase("type");
    // Only "type" may stand beside enum and const.
    if (!rest.empty())
      fail(path, "'enum'/'const' together with " + quote_name(rest.begin().key()) + " is not supported");
    std::vector<Json> list;
    if (s.contains("enum")) {
      if (!s["enum"].is_array()) fail(path, "'enum' must be an array");
      list.assign(s["enum"].begin(), s["enum"].end());
    }
    if (s.contains("const")) {
      Json c = s["const"];
      // With both present, const survives only if the enum also lists it.
      if (s.contains("enum")) {
        bool in = std::find(list.begin(), list.end(), c) != list.end();
        list.clear();
        if (in) list.push_back(c);
      } else {
        list.push_back(c);
      }
    }
    unsigned types = s.contains("type") ? declared_types(s["type"], path) : kAll;
    std::vector<Expr> choices;
    for (const Json& v : list) {
      // Values of a type the schema excludes are dropped, e.g. enum [1, "a"] with type string
      // keeps "a".
      if (!(type_of_value(v) & types)) continue;
      check_finite(v, path);
      // Each value is matched as its compact serialisation, so e.g. {"a":1} is produced without
      // inner white space.
      choices.push_back(schema::literal(v.dump()));
    }
    return schema::alt(choices);
  }

  // Looks into arrays and objects so a nested infinite float is also refused.
  static void check_finite(const Json& v, const std::string& path) {
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
      fail(path, "number " + std::to_string(v.get<double>()) + " is out of range");
    if (v.is_array() || v.is_object())
      for (const Json& x : v) check_finite(x, path);
  }

  // ---- strings

  uint64_t count_keyword(const Json& s, const char* k, const std::string& path, uint64_t dflt) {
    if (!s.contains(k)) return dflt;
    const Json& v = s[k];
    double d = v.is_number() ? v.get<double>() : -1;
    // Numbers only, whole and at least 0, e.g. 3.0 passes as 3 while 2.5 and -1 fail; the next
    // check caps them at 100000.
    if (!v.is_number() || d < 0 || d != std::floor(d)) fail(path, quote_name(k) + " must be a non-negative integer");
    if (d > static_cast<double>(kMaxCount))
      fail(path, quote_name(k) + " above " + std::to_string(kMaxCount) + " is not supported");
    return static_cast<uint64_t>(d);
  }

  Expr string_expr(const Json& s, const std::string& path) {
    uint64_t mn = count_keyword(s, "minLength", path, 0);
    uint64_t mx = count_keyword(s, "maxLength", path, UINT64_MAX);
    bool limited = s.contains("minLength") || s.contains("maxLength");
    // E.g. minLength 5 with maxLength 3 admits no string.
    if (mn > mx) return std::nullopt;
    if (s.contains("format")) {
      if (s.contains("pattern")) fail(path, "'format' together with 'pattern' is not supported");
      const Json& f = s["format"];
      if (!f.is_string()) fail(path, "'format' must be a string");
      for (const Format& fm : kFormats) {
        if (f.get<std::string>() != fm.name) continue;
        // A format is allowed with length limits only if its whole length range fits inside them,
        // e.g. minLength 10 with date (10 to 10) passes, maxLength 30 with date-time (20 to 35)
        // fails.
        if (limited && (fm.min_len < mn || fm.max_len > mx))
          fail(path, "'minLength'/'maxLength' together with format " + quote_name(fm.name) +
                         " are only supported when every such string fits them");
        return schema::seq({kQuote, fm.rule, kQuote});
      }
      fail(path, "format " + quote_name(f.get<std::string>()) +
                     " is not supported (supported: date, time, date-time, uuid)");
    }
    if (s.contains("pattern")) {
      const Json& p = s["pattern"];
      if (!p.is_string()) fail(path, "'pattern' must be a string");
      auto g = schema::pattern_grammar(p.get<std::string>());
      if (!g.ok()) fail(path, "pattern " + p.dump() + ": " + g.error().text);
      if (limited && (g->min_len < mn || g->max_len > mx))
        fail(path, "'minLength'/'maxLength' together with 'pattern' are only supported when every "
                   "string the pattern matches fits them");
      return schema::seq({kQuote, g->expr, kQuote});
    }
    // maxLength 0 admits only the empty string.
    if (mx == 0) return R"("\"\"")";
    // The JSON char rule repeated between mn and mx times, inside quotes.
    return schema::seq({kQuote, "char" + schema::count_op(mn, mx), kQuote});
  }

  // ---- numbers

  // The integer bound a bound gives for integers: the least integer above
  // it (lower) or the greatest below (upper), compared exactly with the
  // number a validator reads (a double for a JSON number with a fraction or
  // exponent, the integer itself otherwise).
  static schema::Decimal integer_bound(const Json& v, bool lower, bool strict, const std::string& path,
                                       const char* k) {
    // Lower bounds round up and upper bounds round down, e.g. minimum 2.5 gives 3 and maximum -1.5
    // gives -2; a strict bound moves one further only when it was already whole, so
    // exclusiveMinimum 3 gives 4 and 2.5 gives 3.
    schema::Decimal d;
    bool integral = true;
    if (v.is_number_float()) {
      double x = v.get<double>();
      if (!std::isfinite(x) || std::fabs(x) > 1e40) fail(path, quote_name(k) + " is too large for a grammar");
      integral = x == std::floor(x);
      x = lower ? std::ceil(x) : std::floor(x);
      char buf[64];
      // Fixed notation with no fraction digits prints a whole double exactly, without an exponent.
      auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 0);  // exact
      d = *schema::parse_decimal(std::string_view(buf, r.ptr - buf));
    } else {
      // Integer JSON numbers are read from their own text, exactly, without a detour through
      // double.
      d = *schema::parse_decimal(v.dump());
    }
    if (strict && integral) d = lower ? schema::plus_one(d) : schema::minus_one(d);
    return d;
  }

  static double as_double(const Json& v, const std::string& path, const char* k) {
    constexpr uint64_t kExact = uint64_t{1} << 53;
    // Beyond 2^53, not every integer has its own double, so a bound read as a double could shift;
    // such integer bounds are refused.
    bool too_big = (v.is_number_unsigned() && v.get<uint64_t>() > kExact) ||
                   (v.is_number_integer() && !v.is_number_unsigned() &&
                    (v.get<int64_t>() > int64_t(kExact) || v.get<int64_t>() < -int64_t(kExact)));
    if (too_big) fail(path, quote_name(k) + " is beyond the integers a number keeps exactly (2^53)");
    return v.get<double>();
  }

  static schema::Decimal shortest(double d) {
    char buf[400];
    // Fixed notation without a precision gives the shortest digits that read back as the same
    // double; 400 bytes hold any finite double written that way.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return *schema::parse_decimal(std::string_view(buf, r.ptr - buf));
  }

  Expr number_expr(const Json& s, const std::string& path, bool integer) {
    struct Lim {
      const char* key;
      bool lower, strict;
    };
    // A boolean exclusiveMinimum or exclusiveMaximum makes minimum or maximum strict; a numeric
    // one is a strict bound of its own.
    bool draft4_min = s.contains("exclusiveMinimum") && s["exclusiveMinimum"].is_boolean();
    bool draft4_max = s.contains("exclusiveMaximum") && s["exclusiveMaximum"].is_boolean();
    bool min_strict = draft4_min && s["exclusiveMinimum"].get<bool>();
    bool max_strict = draft4_max && s["exclusiveMaximum"].get<bool>();
    std::vector<Lim> lims;
    if (s.contains("minimum")) lims.push_back({"minimum", true, min_strict});
    if (s.contains("maximum")) lims.push_back({"maximum", false, max_strict});
    if (s.contains("exclusiveMinimum") && !draft4_min) lims.push_back({"exclusiveMinimum", true, true});
    if (s.contains("exclusiveMaximum") && !draft4_max) lims.push_back({"exclusiveMaximum", false, true});
    // No bounds: the shared integer or number rule.
    if (lims.empty()) return Expr(integer ? "integer" : "number");
    std::optional<schema::Decimal> lo, hi;
    for (const Lim& l : lims) {
      const Json& v = s[l.key];
      if (!v.is_number()) fail(path, quote_name(l.key) + " must be a number");
      schema::Decimal d;
      if (integer) {
        d = integer_bound(v, l.lower, l.strict, path, l.key);
      } else {
        double x = as_double(v, path, l.key);
        if (!std::isfinite(x)) fail(path, quote_name(l.key) + " is out of range");
        // A strict bound moves to the next double beyond it, e.g. exclusiveMinimum 0 becomes the
        // smallest positive double, so the check becomes inclusive.
        if (l.strict) x = std::nextafter(x, l.lower ? INFINITY : -INFINITY);
        // A number read as a double reaches the bound only if its text
        // reaches the bound's shortest decimal form.
        d = shortest(x);
        if (d.ip.size() > 40) fail(path, quote_name(l.key) + " is too large for a grammar");
      }
      // Several bounds keep the tightest, e.g. for integers minimum 1 and exclusiveMinimum 1 give
      // 1 and 2, so 2 is kept.
      if (l.lower && (!lo || schema::compare(d, *lo) > 0)) lo = d;
      if (!l.lower && (!hi || schema::compare(d, *hi) < 0)) hi = d;
    }
    return integer ? schema::integer_range(lo, hi) : schema::number_range(lo, hi);
  }

  // ---- arrays

  Expr array_rule(const Json& s, const std::string& path, const std::string& hint) {
    std::vector<Expr> prefix;
    const Json* rest = nullptr;  // schema of the items after the prefix
    // Boolean schemas used when no schema is given for the rest: closed after a prefix, open
    // otherwise.
    Json closed = false, open = true;
    std::string rest_path;
    auto prefix_from = [&](const Json& list, const std::string& key) {
      if (!list.is_array()) fail(path, quote_name(key) + " must be an array of schemas");
      for (size_t i = 0; i < list.size(); ++i)
        prefix.push_back(visit(list[i], path + "/" + key + "/" + std::to_string(i),
                               hint + "-" + std::to_string(i)));
    };
    // prefixItems with items for the rest, or an items array with additionalItems for the rest;
    // when the rest schema is absent, no further items may follow.
    if (s.contains("prefixItems")) {
      prefix_from(s["prefixItems"], "prefixItems");
      rest = s.contains("items") ? &s["items"] : &closed;
      rest_path = path + "/items";
    } else if (s.contains("items") && s["items"].is_array()) {
      prefix_from(s["items"], "items");
      rest = s.contains("additionalItems") ? &s["additionalItems"] : &closed;
      rest_path = path + "/additionalItems";
    } else {
      rest = s.contains("items") ? &s["items"] : &open;
      rest_path = path + "/items";
    }
    Expr item = visit(*rest, rest_path, hint + "-item");
    // Items past an impossible prefix entry cannot be written.
    size_t k = prefix.size();
    // Only the entries before the first impossible one can be written, and no items after it.
    for (size_t i = 0; i < prefix.size(); ++i)
      if (!prefix[i]) {
        k = i;
        item = std::nullopt;
        break;
      }
    uint64_t mn = count_keyword(s, "minItems", path, 0);
    uint64_t mx = count_keyword(s, "maxItems", path, UINT64_MAX);
    // The whole prefix is written (as far as maxItems lets it).
    uint64_t kp = std::min<uint64_t>(k, mx);
    uint64_t need = std::max<uint64_t>(mn, kp);
    if (need > mx) return std::nullopt;
    uint64_t rmin = need - kp;
    uint64_t rmax = mx == UINT64_MAX ? UINT64_MAX : mx - kp;
    if (kp < k) rmax = 0;
    if (!item) rmax = 0;
    if (rmin > rmax) return std::nullopt;
    if (s.contains("uniqueItems") && !s["uniqueItems"].is_boolean())
      fail(path, "'uniqueItems' must be a boolean");
    // Unique items are accepted only when the array holds at most one item.
    if (s.contains("uniqueItems") && s["uniqueItems"].get<bool>() && (rmax == UINT64_MAX || kp + rmax > 1))
      fail(path, "'uniqueItems': true is not supported (except for arrays of at most one item)");

    std::vector<Expr> body;
    for (uint64_t i = 0; i < kp; ++i) {
      if (i) body.push_back(R"("," ws)");
      body.push_back(prefix[i]);
      body.push_back("ws");
    }
    if (rmax > 0) {
      std::string more = "\",\" ws " + *item + " ws";
      if (kp > 0) {
        body.push_back(schema::postfix(more, schema::count_op(rmin, rmax)));
      } else {
        // Without a prefix the first item has no comma; rmin 2 and rmax 4 give one item, then 1 to
        // 3 more each with a comma, and rmin 0 makes the whole list optional.
        std::string first = *item + " ws";
        uint64_t lo = rmin == 0 ? 0 : rmin - 1, hi = rmax == UINT64_MAX ? UINT64_MAX : rmax - 1;
        std::string list = hi == 0 ? first : first + " " + schema::postfix(more, schema::count_op(lo, hi));
        body.push_back(rmin == 0 ? schema::postfix(list, "?") : list);
      }
    }
    Expr inner = schema::seq(body);
    std::string name = new_name(hint);
    add_rule(name, *schema::seq({R"("[" ws)", inner, R"("]")"}));
    return name;
  }

  // ---- objects

  struct Member {
    std::string key;
    Expr expr;  // the whole member: key, colon, value, trailing white space
    bool required;
  };

  Expr object_rule(const Json& s, const std::string& path, const std::string& hint) {
    Json props = s.contains("properties") ? s["properties"] : Json::object();
    if (!props.is_object()) fail(path, "'properties' must be an object");
    std::vector<std::string> required;
    if (s.contains("required")) {
      if (!s["required"].is_array()) fail(path, "'required' must be an array of strings");
      for (const Json& r : s["required"]) {
        if (!r.is_string()) fail(path, "'required' must be an array of strings");
        // Duplicate required names are kept once.
        if (std::find(required.begin(), required.end(), r.get<std::string>()) == required.end())
          required.push_back(r.get<std::string>());
      }
    }
    auto is_required = [&](const std::string& k) {
      return std::find(required.begin(), required.end(), k) != required.end();
    };
    // Properties beyond the declared ones: free-form objects take any, others
    // none unless additionalProperties says so.
    Json ap = s.contains("additionalProperties") ? s["additionalProperties"]
              : s.contains("properties")        ? Json(false)
                                                : Json(true);
    // No expression means no keys beyond the declared and required ones.
    Expr extra = visit(ap, path + "/additionalProperties", hint + "-additional");

    std::vector<Member> members;
    std::vector<std::string> keys;
    auto member = [&](const std::string& key, const Expr& value) {
      // The key is matched as its JSON-encoded text, escapes included.
      return schema::seq({schema::literal(Json(key).dump()), R"(ws ":" ws)", value, "ws"});
    };
    for (auto it = props.begin(); it != props.end(); ++it) {
      Expr v = visit(it.value(), path + "/properties/" + pointer_escape(it.key()), hint + "-" + it.key());
      keys.push_back(it.key());
      if (!v) {
        // An impossible property makes the whole object impossible if it is required; otherwise it
        // is left out, but its key stays in keys so an extra member cannot use it.
        if (is_required(it.key())) return std::nullopt;
        continue;
      }
      members.push_back({it.key(), member(it.key(), v), is_required(it.key())});
    }
    for (const std::string& r : required) {
      if (props.contains(r)) continue;
      // Required but not declared: additionalProperties decides its value.
      Json v = s.contains("additionalProperties") ? ap : Json(true);
      Expr e = visit(v, path + "/additionalProperties", hint + "-" + r);
      if (!e) return std::nullopt;
      keys.push_back(r);
      members.push_back({r, member(r, e), true});
    }

    size_t n_required = 0;
    for (const Member& m : members) n_required += m.required;
    uint64_t min_p = count_keyword(s, "minProperties", path, 0);
    uint64_t max_p = count_keyword(s, "maxProperties", path, UINT64_MAX);
    // With extra members allowed there is no upper count.
    uint64_t most = extra ? UINT64_MAX : members.size();
    // minProperties and maxProperties are honoured only when the rest of the schema already keeps
    // them.
    if (min_p > n_required && s.contains("minProperties"))
      fail(path, "'minProperties' is only supported when the required properties already meet it");
    if (max_p < most && s.contains("maxProperties"))
      fail(path, "'maxProperties' is only supported when no object the schema describes can exceed it");

    std::string name = new_name(hint);
    // The object rule is added before its tail and key rules, and its body is filled in at the
    // end.
    size_t idx = add_rule(name, "");
    Expr extra_member;
    if (extra) {
      // With no declared keys any string is a key; otherwise only a string equal to none of them.
      std::string key = keys.empty() ? "string" : not_key_rule(keys, name);
      extra_member = schema::seq({key, R"(ws ":" ws)", extra, "ws"});
    }
    // After some member: each later one comes with its comma. When several
    // leading members are optional, each of them may be the first, and the
    // tails they share become a chain of rules (one per member) instead of
    // being written out again for each.
    size_t leading = 0;
    while (leading < members.size() && !members[leading].required) ++leading;
    bool chain = leading > 2;
    std::map<size_t, Expr> tails;
    // rest_from(k) is the text after a member just before index k: members k onward in declared
    // order, each with its comma and optional ones marked '?', then any number of extra members.
    std::function<Expr(size_t)> rest_from = [&](size_t k) -> Expr {
      auto item = [&](size_t j) {
        std::string m = "\",\" ws " + *members[j].expr;
        return members[j].required ? m : schema::postfix(m, "?");
      };
      Expr end = extra_member ? Expr(schema::postfix("\",\" ws " + *extra_member, "*")) : Expr("");
      if (!chain) {
        std::vector<Expr> parts;
        for (size_t j = k; j < members.size(); ++j) parts.push_back(item(j));
        parts.push_back(end);
        return schema::seq(parts);
      }
      if (k == members.size()) return end;
      // Each tail rule is made once and shared by every place that needs it.
      if (auto t = tails.find(k); t != tails.end()) return t->second;
      std::string rule = new_name(name + "-rest");
      size_t at = add_rule(rule, "");
      tails[k] = rule;
      // The tail rule is named and memoised before its body is built, since the body asks for the
      // next tail in turn.
      rules_[at].second = *schema::seq({item(k), rest_from(k + 1)});
      return rule;
    };
    // Before any member: the first one present has no comma.
    std::vector<Expr> firsts;
    size_t k = 0;
    // Any optional member up to the first required one may come first; the loop stops there
    // because the required one must appear. E.g. a? b? c gives a then rest(1), b then rest(2), c
    // then rest(3).
    for (; k < members.size(); ++k) {
      firsts.push_back(schema::seq({members[k].expr, rest_from(k + 1)}));
      if (members[k].required) break;
    }
    // All members optional: an extra member may come first, or the object may be empty.
    if (k == members.size()) {
      if (extra_member) firsts.push_back(schema::seq({extra_member, rest_from(members.size())}));
      firsts.push_back(std::string());
    }
    rules_[idx].second = *schema::seq({R"("{" ws)", schema::alt(firsts), R"("}")"});
    return name;
  }

  // A JSON string (with its quotes) whose value is none of `keys`: a trie
  // over the keys' characters where each node may end the string (unless it
  // is a key) or leave the trie with a character no key has there. Escapes
  // are only written where a key needs one or the trie has been left.
  std::string not_key_rule(const std::vector<std::string>& keys, const std::string& owner) {
    struct Node {
      std::map<uint32_t, size_t> next;
      bool key = false;
    };
    std::vector<Node> nodes(1);
    for (const std::string& k : keys) {
      std::u32string cps;
      size_t bad = 0;
      // Keys are inserted by code point, so the trie branches on characters, not bytes.
      unicode::decode_utf8(k, cps, bad);
      size_t at = 0;
      for (char32_t c : cps) {
        auto f = nodes[at].next.find(c);
        if (f == nodes[at].next.end()) {
          nodes.push_back({});
          f = nodes[at].next.emplace(c, nodes.size() - 1).first;
        }
        at = f->second;
      }
      nodes[at].key = true;
    }
    std::vector<std::string> names(nodes.size());
    // All node rules are named before any body is written, so a node can refer to its children.
    for (size_t i = 0; i < nodes.size(); ++i) names[i] = new_name(owner + "-other-key");
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& nd = nodes[i];
      std::vector<Expr> choices;
      // A node that spells a key may not end the string there; any other node may.
      if (!nd.key) choices.push_back(kQuote);
      if (nd.next.empty()) {
        // A leaf has no child to avoid, so any one or more characters lead away from the keys.
        choices.push_back("char+ " + kQuote);
      } else {
        // Leave the trie: any character but the children, in its plain form.
        std::vector<CharRange> other;
        // The gaps between the sorted child code points, e.g. children 'a' and 'c' give [0, '`'],
        // ['b', 'b'] and ['d', max].
        uint32_t from = 0;
        for (auto& [c, _] : nd.next) {
          if (c > from) other.push_back({from, c - 1});
          from = c + 1;
        }
        other.push_back({from, kMaxCodePoint});
        choices.push_back(schema::seq({schema::json_chars(other), "char*", kQuote}));
      }
      for (auto& [c, child] : nd.next)
        choices.push_back(schema::seq({schema::json_chars({{c, c}}), names[child]}));
      add_rule(names[i], *schema::alt(choices));
    }
    // Opening quote, then the trie's root node.
    return schema::seq({kQuote, names[0]}).value();
  }

  Json root_;
  // Name and body in order of creation, which run() keeps in the output.
  std::vector<std::pair<std::string, std::string>> rules_;
  std::set<std::string> used_;
  // Normalised $ref pointer to the rule generated for its target.
  std::map<std::string, std::string> refs_;
  int depth_ = 0;
};

}  // namespace

Result<std::string> json_schema_grammar(std::string_view schema_json) {
  Json root;
  try {
    // The whole text must be one JSON document; a parse error is turned into an Error, not thrown
    // on.
    root = Json::parse(schema_json.begin(), schema_json.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    size_t p = what.find("] ");
    return Error("JSON schema: not valid JSON: " + (p == std::string::npos ? what : what.substr(p + 2)));
  }
  std::string text;
  try {
    text = Converter(std::move(root)).run();
  } catch (const SchemaError& e) {
    return Error("JSON schema: " + e.text);
  } catch (const Json::exception& e) {
    return Error(std::string("JSON schema: ") + e.what());
  }
  // The generated text is parsed here, so grammar errors such as left recursion surface from this
  // call.
  auto g = parse_gbnf(text);
  if (!g.ok()) {
    const std::string& e = g.error().text;
    size_t from = e.find("Left recursion is not supported (");
    size_t to = e.find(" is reached");
    if (from != std::string::npos && to != std::string::npos) {
      // 33 is the length of "Left recursion is not supported (", so the message keeps only the
      // rule chain inside it.
      from += 33;
      return Error("JSON schema: a $ref cycle comes back to itself before any text is written (" +
                   e.substr(from, to - from) + ")");
    }
    return Error("JSON schema: cannot be expressed as a grammar: " + e);
  }
  // The text is returned, not the parsed grammar.
  return text;
}

std::string json_object_grammar() {
  // The root admits an object only, with the bounded white space around it.
  return "root ::= ws object ws\n" + json_rules(true);
}

}  // namespace quarn::gbnf

namespace quarn {

Result<GbnfConstraint> GbnfConstraint::from_json_schema(std::string schema_json) {
  auto g = gbnf::json_schema_grammar(schema_json);
  if (!g.ok()) return g.error();
  // Keeps the generated grammar in text and the original schema text in schema.
  return GbnfConstraint{Kind::JsonSchema, {}, std::move(g.value()), std::move(schema_json)};
}

}  // namespace quarn
