// GGUF container access. Two readers share one parsing core:
//
//  - the standard reader, read_gguf / read_gguf_file: GGUF versions 1 to 3,
//    all thirteen value types with full array contents, `general.alignment`,
//    and only the tensor types F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0,
//    Q8_1 and Q2_K..Q8_K; any other tensor type fails with
//    "unknown dtype for tensor {name}". Callers try it first.
//  - the compatibility reader, compat::parse_gguf (vantor/compat/parse.h):
//    versions 2 and 3, every type code of the type table, unknown codes kept.
//
// Both are bounded against hostile input: every read is range-checked,
// reservations from file counts are capped, array nesting is limited, and a
// tensor whose data does not lie in the file is reported by name.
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
#include "vantor/compat/parse.h"
#include "vantor/ordered_map.h"

namespace quarn::vantor {

inline constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF" little-endian
inline constexpr uint64_t kDefaultAlignment = 32;
// Name of the standard reader, for fallback notices.
inline constexpr std::string_view kStandardReaderName = "standard GGUF";

// GGUF metadata value types; the numbers are the file's codes.
enum class GgufType : uint32_t {
  UInt8 = 0, Int8 = 1, UInt16 = 2, Int16 = 3, UInt32 = 4, Int32 = 5, Float32 = 6,
  Bool = 7, String = 8, Array = 9, UInt64 = 10, Int64 = 11, Float64 = 12,
};
inline constexpr uint32_t kGgufTypeCount = 13;
std::string_view gguf_type_name(GgufType t);  // "u8", "i8", ..., "str", "arr", ..., "f64"

struct GgufValue;

struct GgufArray {
  GgufType elem_type = GgufType::UInt8;
  std::vector<GgufValue> items;
  bool operator==(const GgufArray& o) const;
};

// A typed metadata value. The variant index equals the GGUF type code.
struct GgufValue {
  using Storage = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool,
                               std::string, GgufArray, uint64_t, int64_t, double>;
  Storage v;

  GgufType type() const { return static_cast<GgufType>(v.index()); }
  bool is_integer() const;
  bool is_float() const { return type() == GgufType::Float32 || type() == GgufType::Float64; }
  // Any integer type; signed values sign-extend and are reinterpreted.
  std::optional<uint64_t> as_uint() const;
  std::optional<int64_t> as_int() const;
  // Float32/Float64, and integers converted.
  std::optional<double> as_double() const;
  std::optional<bool> as_bool() const;
  const std::string* as_string() const { return std::get_if<8>(&v); }
  const GgufArray* as_array() const { return std::get_if<9>(&v); }

  template <GgufType T, class X>
  static GgufValue make(X x) {
    GgufValue g;
    g.v.template emplace<static_cast<size_t>(T)>(std::move(x));
    return g;
  }
  bool operator==(const GgufValue& o) const { return v == o.v; }
};

inline bool GgufArray::operator==(const GgufArray& o) const {
  return elem_type == o.elem_type && items == o.items;
}

using GgufMetadata = OrderedMap<GgufValue>;

struct GgufTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // file order: dims[0] is the contiguous one
  TensorType type = TensorType::F32;
  uint64_t offset = 0;      // relative to GgufContent::data_offset
  uint64_t n_elements = 0;  // product of dims (1 for no dims)
  uint64_t byte_size = 0;
};

// What the standard reader returns. Owns copies; never refers to the input.
struct GgufContent {
  uint32_t version = 0;
  uint64_t alignment = kDefaultAlignment;
  uint64_t data_offset = 0;  // absolute start of tensor data
  uint64_t file_size = 0;
  GgufMetadata metadata;
  std::vector<GgufTensorInfo> tensors;  // file order; names are unique

  const GgufTensorInfo* find_tensor(std::string_view name) const;
  // The architecture string, or nullopt.
  std::optional<std::string> architecture() const;
};

// Parses a whole file held in memory.
Result<GgufContent> read_gguf(std::span<const uint8_t> bytes);
// Maps `path` read-only for the duration of the parse; tensor data pages are
// never touched. Errors name the OS failure.
Result<GgufContent> read_gguf_file(const std::string& path);

// ---- typed accessors (standard reader metadata) ----
// Scalars: nullopt when the key is missing or of an unsuitable type.
std::optional<std::string> get_string(const GgufMetadata& m, std::string_view key);
std::optional<uint64_t> get_uint(const GgufMetadata& m, std::string_view key);  // any integer
std::optional<double> get_double(const GgufMetadata& m, std::string_view key);  // any number
std::optional<bool> get_bool(const GgufMetadata& m, std::string_view key);
// Arrays: nullopt when the key is missing or not an array. string_array keeps
// the string elements in order and skips others; float_array / int_array
// convert every element and give nullopt when any element is not a number.
std::optional<std::vector<std::string>> string_array(const GgufMetadata& m, std::string_view key);
std::optional<std::vector<float>> float_array(const GgufMetadata& m, std::string_view key);
std::optional<std::vector<int64_t>> int_array(const GgufMetadata& m, std::string_view key);

// Same accessors over the compatibility reader's file, so that callers can
// use either result the same way.
using compat::float_array;
using compat::int_array;
using compat::string_array;

// Maps a file read-only, for the compatibility reader. Empty files map as an
// empty span.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path);
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace quarn::vantor
