// The compatibility GGUF reader, built on the shared parsing core with the
// lenient policy: versions 2 and 3, every type code kept, repeated keys
// replaced, an empty array of an unknown element type accepted.
#include "vantor/compat/parse.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "vantor/gguf.h"
#include "vantor/gguf_core.h"
#include "util/text.h"

namespace quarn::vantor::compat {
namespace {

using detail::CoreError;

// Reads the core storage by index from its type tag, so every std::get index must follow the core
// variant's order (UInt8 at 0 through Float64 at 12). Small integers widen on emplace, INT64 keeps
// its bits in uint64_t (-1 becomes 0xFFFFFFFFFFFFFFFF) and FLOAT64 is rounded to float. Strings
// and elements are moved out of `in`.
GgufValue convert(vantor::GgufValue&& in) {
  GgufValue out;
  auto& s = in.v;
  switch (in.type()) {
    case GgufType::UInt8: out.v.emplace<1>(std::get<0>(s)); break;
    case GgufType::Int8: out.v.emplace<2>(std::get<1>(s)); break;
    case GgufType::UInt16: out.v.emplace<1>(std::get<2>(s)); break;
    case GgufType::Int16: out.v.emplace<2>(std::get<3>(s)); break;
    case GgufType::UInt32: out.v.emplace<1>(std::get<4>(s)); break;
    case GgufType::Int32: out.v.emplace<2>(std::get<5>(s)); break;
    case GgufType::Float32: out.v.emplace<3>(std::get<6>(s)); break;
    case GgufType::Bool: out.v.emplace<5>(std::get<7>(s)); break;
    case GgufType::String: out.v.emplace<0>(std::move(std::get<8>(s))); break;
    case GgufType::Array: {
      auto& items = std::get<9>(s).items;
      std::vector<GgufValue> arr;
      arr.reserve(items.size());
      for (auto& item : items) arr.push_back(convert(std::move(item)));
      out.v.emplace<6>(std::move(arr));
      break;
    }
    case GgufType::UInt64: out.v.emplace<4>(std::get<10>(s)); break;
    case GgufType::Int64: out.v.emplace<4>(static_cast<uint64_t>(std::get<11>(s))); break;
    case GgufType::Float64: out.v.emplace<3>(static_cast<float>(std::get<12>(s))); break;
  }
  return out;
}

// Copies need, got and code unchanged and maps each kind to the one of the same name. TooManyDims
// has no compat kind and reports the nesting text. TensorOutOfBounds never comes from the core;
// parse_gguf raises it itself.
GgufError from_core(const CoreError& c) {
  GgufError e;
  e.need = c.need;
  e.got = c.got;
  e.code = c.code;
  switch (c.kind) {
    case CoreError::Kind::NeedBytes: e.kind = GgufError::Kind::NeedBytes; break;
    case CoreError::Kind::BadMagic: e.kind = GgufError::Kind::BadMagic; break;
    case CoreError::Kind::UnsupportedVersion: e.kind = GgufError::Kind::UnsupportedVersion; break;
    case CoreError::Kind::InvalidUtf8: e.kind = GgufError::Kind::InvalidUtf8; break;
    case CoreError::Kind::UnsupportedKvType: e.kind = GgufError::Kind::UnsupportedKvType; break;
    case CoreError::Kind::NestingTooDeep:
    case CoreError::Kind::TooManyDims:  // no dims limit in this policy
      e.kind = GgufError::Kind::NestingTooDeep;
      break;
  }
  return e;
}

// Compares whole names after lower_for_match, so "LLaMA" is Llama but "gemma3" is Other. A missing
// or non-string value also gives Other.
CompatArch arch_of(const std::optional<std::string>& name) {
  if (!name) return CompatArch::Other;
  std::string n = lower_for_match(*name);
  if (n == "llama") return CompatArch::Llama;
  if (n == "mistral") return CompatArch::Mistral;
  if (n == "phi" || n == "phi2" || n == "phi3") return CompatArch::Phi;
  if (n == "gemma" || n == "gemma2") return CompatArch::Gemma;
  if (n == "qwen" || n == "qwen2") return CompatArch::Qwen;
  if (n == "falcon") return CompatArch::Falcon;
  if (n == "mpt") return CompatArch::Mpt;
  if (n == "gpt2") return CompatArch::Gpt2;
  return CompatArch::Other;
}

// Rounds up without an a + b - 1 that could overflow; b must be nonzero. Example: 130 / 64 gives 2
// + 1 = 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Bytes of n elements in blocks; false on overflow.
bool blocks_bytes(uint64_t n, uint64_t elems, uint64_t bytes, uint64_t* out) {
  // Zero elements give zero blocks and zero bytes, which the guard lets through. The division
  // check comes before the multiply, so a huge count fails instead of wrapping to a small size.
  // Example: 128 values in 64-value blocks of 18 bytes make 2 blocks, 36 bytes.
  uint64_t blocks = ceil_div(n, elems);
  if (blocks != 0 && bytes > UINT64_MAX / blocks) return false;
  *out = blocks * bytes;
  return true;
}

}  // namespace

// Int32 goes through uint32_t, so -5 gives 4294967291, not a sign-extended value.
std::optional<uint64_t> GgufValue::as_uint() const {
  switch (kind()) {
    case Kind::UInt32: return std::get<1>(v);
    case Kind::Int32: return static_cast<uint32_t>(std::get<2>(v));
    case Kind::Int64: return std::get<4>(v);
    default: return std::nullopt;
  }
}

// Int64 storage is reinterpreted, so UINT64 max and INT64 -1 both read as -1. float_array and
// int_array take their integers through here.
std::optional<int64_t> GgufValue::as_int() const {
  switch (kind()) {
    case Kind::UInt32: return std::get<1>(v);
    case Kind::Int32: return std::get<2>(v);
    case Kind::Int64: return static_cast<int64_t>(std::get<4>(v));
    default: return std::nullopt;
  }
}

std::optional<float> GgufValue::as_float() const {
  if (kind() == Kind::Float32) return std::get<3>(v);
  return std::nullopt;
}

std::optional<bool> GgufValue::as_bool() const {
  if (kind() == Kind::Bool) return std::get<5>(v);
  return std::nullopt;
}

std::string_view compat_arch_name(CompatArch a) {
  static constexpr std::string_view kNames[] = {"llama",  "mistral", "phi",  "gemma", "qwen",
                                                "falcon", "mpt",     "gpt2", "other"};
  return kNames[static_cast<size_t>(a)];
}

// Builds each text from the fields its kind uses. 96 bytes fit the longest snprintf line, two
// 20-digit numbers plus fixed words. The final return covers values outside the enumerators.
std::string GgufError::text() const {
  char buf[96];
  switch (kind) {
    case Kind::NeedBytes:
      std::snprintf(buf, sizeof buf, "need %" PRIu64 " bytes, got %" PRIu64, need, got);
      return buf;
    case Kind::BadMagic:
      std::snprintf(buf, sizeof buf, "bad GGUF magic: 0x%08X", code);
      return buf;
    case Kind::UnsupportedVersion:
      return "unsupported GGUF version: " + std::to_string(code);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 in GGUF string";
    case Kind::UnsupportedKvType:
      return "unsupported GGUF KV type: " + std::to_string(code);
    case Kind::NestingTooDeep:
      return "GGUF arrays nested more than " + std::to_string(detail::kMaxArrayDepth) + " deep";
    case Kind::TensorOutOfBounds:
      return "tensor '" + tensor + "' data ends at byte " + std::to_string(need) +
             ", beyond the end of the file (" + std::to_string(got) + " bytes)";
  }
  return "GGUF parse error";
}

Result<GgufFile> parse_gguf(std::span<const uint8_t> bytes, GgufError* err) {
  // The Error text is taken before e is moved into *err, so the Result and the structured error
  // carry the same text.
  auto fail = [&](GgufError e) -> Result<GgufFile> {
    Error out(e.text());
    if (err) *err = std::move(e);
    return out;
  };

  detail::CoreOptions opt;
  opt.min_version = 2;
  opt.max_version = 3;
  // Lets an empty array of an unknown element type through. A non-empty one still fails on its
  // first element with UnsupportedKvType, as the tests show.
  opt.check_array_type_upfront = false;
  opt.max_dims = 0;
  detail::CoreParse core;
  detail::CoreError cerr;
  if (!detail::parse_core(bytes, opt, &core, &cerr)) return fail(from_core(cerr));

  GgufFile f;
  f.magic = core.magic;
  f.version = core.version;
  f.tensor_count = core.tensor_count;
  f.kv_count = core.kv_count;
  // set replaces an earlier value of the same key, so metadata can hold fewer entries than
  // kv_count, which keeps the header's count.
  for (auto& [key, value] : core.kvs) f.metadata.set(std::move(key), convert(std::move(value)));

  // Alignment must be settled before data_start, because tensor offsets are relative to it. Values
  // usable_alignment rejects (the tests show 0 and 48) fall back to kDefaultAlignment.
  const GgufValue* al = f.metadata.find("general.alignment");
  f.alignment = detail::usable_alignment(al ? al->as_uint() : std::nullopt)
                    .value_or(kDefaultAlignment);
  f.data_start = detail::pad_to(core.infos_end, f.alignment);

  const uint64_t file_size = bytes.size();
  f.tensors.reserve(core.tensors.size());
  for (auto& ct : core.tensors) {
    GgufTensorInfo t;
    t.type_code = ct.type_code;
    t.offset = ct.offset;
    // Empty for a code the type table does not know; the row is kept with byte_size 0 and no
    // tensor_type.
    auto traits = type_traits(ct.type_code);
    uint64_t n = 0;
    // If the product of the dims overflows, ok stays false, the size steps are skipped, and the
    // row fails with need UINT64_MAX.
    bool ok = detail::element_count(ct.dims, &n);
    // Smallest extent the data may have: Q2_0 also exists with 128-value
    // blocks of 34 bytes, which is smaller than the table's 64 in 18.
    uint64_t extent = 0;
    if (traits) {
      t.tensor_type = traits->type;
      ok = ok && blocks_bytes(n, traits->block_elems, traits->block_bytes, &t.byte_size);
      extent = t.byte_size;
      uint64_t alt;
      // The smaller extent serves only the bounds check, and byte_size keeps the table's value.
      // For 128 values that is 36 bytes against 34, so 34 data bytes suffice.
      if (ok && traits->type == TensorType::Q2_0 && blocks_bytes(n, 128, 34, &alt))
        extent = std::min(extent, alt);
    }
    // end stays UINT64_MAX unless data_start + offset + extent fits, and each subtraction tests
    // for wrap before the add. Example: data_start 64, offset 2^63 and extent 4 give
    // 9223372036854775876 against a 96-byte file.
    uint64_t end = UINT64_MAX;
    if (ok && t.offset <= UINT64_MAX - f.data_start && extent <= UINT64_MAX - f.data_start - t.offset)
      end = f.data_start + t.offset + extent;
    // Data may end exactly at the file end. An unknown code still has its offset checked, with
    // extent 0.
    if (!ok || end > file_size) {
      GgufError e;
      e.kind = GgufError::Kind::TensorOutOfBounds;
      e.tensor = ct.name;
      e.need = end;
      e.got = file_size;
      return fail(std::move(e));
    }
    t.name = std::move(ct.name);
    t.dims = std::move(ct.dims);
    f.tensors.push_back(std::move(t));
  }
  // The sort is stable, so rows sharing an offset keep file order.
  std::stable_sort(f.tensors.begin(), f.tensors.end(),
                   [](const GgufTensorInfo& a, const GgufTensorInfo& b) { return a.offset < b.offset; });
  f.architecture = arch_of(get_string(f, "general.architecture"));
  return f;
}

std::optional<std::string> get_string(const GgufFile& file, std::string_view key) {
  const GgufValue* v = file.metadata.find(key);
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

// Non-string elements are skipped, so an array of arrays yields an empty vector, not nullopt.
std::optional<std::vector<std::string>> string_array(const GgufFile& file, std::string_view key) {
  const GgufValue* v = file.metadata.find(key);
  const auto* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& item : *a)
    if (const std::string* s = item.as_string()) out.push_back(*s);
  return out;
}

// Integers of any kind pass through as_int and may round above 2^24. A Bool, String or Array
// element makes the whole result nullopt.
std::optional<std::vector<float>> float_array(const GgufFile& file, std::string_view key) {
  const GgufValue* v = file.metadata.find(key);
  const auto* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<float> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    if (auto x = item.as_float()) {
      out.push_back(*x);
    } else if (auto i = item.as_int()) {
      out.push_back(static_cast<float>(*i));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<int64_t>> int_array(const GgufFile& file, std::string_view key) {
  const GgufValue* v = file.metadata.find(key);
  const auto* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto i = item.as_int();
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

}  // namespace quarn::vantor::compat
