// The parsing core both GGUF readers share. It walks header, key/value
// records and tensor-info records over one byte span, checking every read
// against the span, and leaves policy (accepted versions, tensor types,
// duplicate handling, alignment rules) to the two readers built on it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantor/gguf.h"

namespace quarn::vantor::detail {

// Counts read from a file reserve at most this many entries up front; the
// containers grow as entries actually parse.
inline constexpr uint64_t kMaxReserve = 1024;
// Arrays inside arrays deeper than this are refused (real files never nest).
inline constexpr uint32_t kMaxArrayDepth = 32;

struct CoreOptions {
  uint32_t min_version = 2;
  uint32_t max_version = 3;
  // Check an array's element type before reading its elements (so an empty
  // array of an invalid type fails) rather than on the first element.
  bool check_array_type_upfront = true;
  // Require the whole 24-byte version-2 header before reading anything.
  bool require_full_header = true;
  // Largest accepted n_dims of a tensor; 0 means no limit.
  uint32_t max_dims = 0;
};

struct CoreTensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type_code = 0;
  uint64_t offset = 0;
};

struct CoreParse {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint64_t tensor_count = 0;
  uint64_t kv_count = 0;
  std::vector<std::pair<std::string, GgufValue>> kvs;  // file order, repeats kept
  std::vector<CoreTensor> tensors;                     // file order
  uint64_t infos_end = 0;                              // position after the last tensor info
};

struct CoreError {
  enum class Kind {
    NeedBytes, BadMagic, UnsupportedVersion, InvalidUtf8, UnsupportedKvType, NestingTooDeep,
    TooManyDims,
  };
  Kind kind = Kind::NeedBytes;
  uint64_t need = 0, got = 0;
  uint32_t code = 0;
  std::string tensor;  // TooManyDims
  std::string text() const;
};

bool parse_core(std::span<const uint8_t> bytes, const CoreOptions& opt, CoreParse* out,
                CoreError* err);

bool valid_utf8(const uint8_t* p, size_t n);

// Product of dims (1 for none); false on overflow.
bool element_count(const std::vector<uint64_t>& dims, uint64_t* n);

// general.alignment when it is an integer power of two (at most 1 GiB).
std::optional<uint64_t> usable_alignment(std::optional<uint64_t> value);

inline uint64_t pad_to(uint64_t x, uint64_t a) {
  uint64_t r = x % a;
  return r == 0 ? x : x + (a - r);
}

}  // namespace quarn::vantor::detail
