// The compatibility GGUF reader: a whole-file parser over one byte slice
// (normally the read-only map of the model file). It is what reads files the
// standard reader refuses, above all PrismML "Bonsai" models whose Q1_0 and
// Q2_0 tensors the standard reader does not know.
//
// The result owns copies of everything it holds; the caller may unmap the
// input as soon as parse_gguf returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor/types.h"
#include "util/result.h"
#include "vantor/ordered_map.h"

namespace quarn::vantor::compat {

// Seven variants. Small integers widen (UINT8/16 zero-extended, INT8/16
// sign-extended), UINT64 and INT64 share `Int64` (raw bits), FLOAT64 is
// narrowed to `Float32`. Arrays keep their elements.
struct GgufValue {
  enum class Kind : uint8_t { String = 0, UInt32, Int32, Float32, Int64, Bool, Array };
  using Storage =
      std::variant<std::string, uint32_t, int32_t, float, uint64_t, bool, std::vector<GgufValue>>;
  Storage v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  const std::string* as_string() const { return std::get_if<0>(&v); }
  const std::vector<GgufValue>* as_array() const { return std::get_if<6>(&v); }
  // UInt32, Int32 (its 32-bit pattern) or Int64 (raw bits).
  std::optional<uint64_t> as_uint() const;
  // Int32 sign-extended, UInt32, Int64 reinterpreted as signed.
  std::optional<int64_t> as_int() const;
  std::optional<float> as_float() const;  // Float32 only
  std::optional<bool> as_bool() const;    // Bool only
};

// One row of the tensor table. The raw type code is always kept; a code the
// type table does not know leaves `tensor_type` empty and `byte_size` 0, and
// such a tensor can only fail when something tries to load it.
struct GgufTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // file order (fastest-varying first)
  uint64_t offset = 0;         // relative to data_start
  uint64_t byte_size = 0;
  uint32_t type_code = 0;
  std::optional<TensorType> tensor_type;
};

enum class CompatArch : uint8_t { Llama, Mistral, Phi, Gemma, Qwen, Falcon, Mpt, Gpt2, Other };
std::string_view compat_arch_name(CompatArch a);  // "llama", ..., "other"

struct GgufFile {
  std::vector<GgufTensorInfo> tensors;  // by offset ascending, ties in file order
  OrderedMap<GgufValue> metadata;       // a repeated key keeps its later value
  uint64_t tensor_count = 0;
  uint64_t kv_count = 0;
  uint32_t magic = 0;
  uint32_t version = 0;
  uint64_t alignment = 32;  // general.alignment when valid, else 32
  uint64_t data_start = 0;  // absolute, a multiple of alignment
  CompatArch architecture = CompatArch::Other;
};

struct GgufError {
  enum class Kind : uint8_t {
    NeedBytes,          // "need {need} bytes, got {got}"
    BadMagic,           // "bad GGUF magic: 0x{code:08X}"
    UnsupportedVersion, // "unsupported GGUF version: {code}"
    InvalidUtf8,        // "invalid UTF-8 in GGUF string"
    UnsupportedKvType,  // "unsupported GGUF KV type: {code}"
    NestingTooDeep,     // arrays nested beyond the reader's limit
    TensorOutOfBounds,  // a tensor's data does not lie inside the file
  };
  Kind kind = Kind::NeedBytes;
  uint64_t need = 0, got = 0;  // NeedBytes; TensorOutOfBounds: data end, file size
  uint32_t code = 0;           // BadMagic, UnsupportedVersion, UnsupportedKvType
  std::string tensor;          // TensorOutOfBounds
  std::string text() const;
};

// Parses a whole GGUF file (versions 2 and 3). Nothing outside `bytes` is
// read. On failure the structured error is also stored in *err when given.
Result<GgufFile> parse_gguf(std::span<const uint8_t> bytes, GgufError* err = nullptr);

// The text of a String metadata value; nullopt when missing or not a string.
std::optional<std::string> get_string(const GgufFile& file, std::string_view key);

// Array helpers (nullopt when the key is missing or not an array):
// strings in order with non-string elements skipped; numbers converted, or
// nullopt when any element is not a number.
std::optional<std::vector<std::string>> string_array(const GgufFile& file, std::string_view key);
std::optional<std::vector<float>> float_array(const GgufFile& file, std::string_view key);
std::optional<std::vector<int64_t>> int_array(const GgufFile& file, std::string_view key);

}  // namespace quarn::vantor::compat
