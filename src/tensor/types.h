// The single table of GGML tensor types: real GGUF type codes, block
// geometry and display names. Every reader, writer and kernel asks here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn {

enum class TensorType : uint32_t {
  F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3,
  Q5_0 = 6, Q5_1 = 7, Q8_0 = 8, Q8_1 = 9,
  Q2_K = 10, Q3_K = 11, Q4_K = 12, Q5_K = 13, Q6_K = 14, Q8_K = 15,
  IQ2_XXS = 16, IQ2_XS = 17, IQ3_XXS = 18, IQ1_S = 19, IQ4_NL = 20,
  IQ3_S = 21, IQ2_S = 22, IQ4_XS = 23,
  I8 = 24, I16 = 25, I32 = 26, I64 = 27, F64 = 28, IQ1_M = 29, BF16 = 30,
  TQ1_0 = 34, TQ2_0 = 35, MXFP4 = 39, NVFP4 = 40,
  Q1_0 = 41, Q2_0 = 42,
};

struct TypeTraits {
  TensorType type;
  const char* name;
  uint32_t block_elems;  // elements per block
  uint32_t block_bytes;  // bytes per block
};

// Traits of a known code; nullopt for a code that names no type (removed or
// out of range). Callers keep such tensors in their tables but refuse to
// load them, naming the tensor and the code.
std::optional<TypeTraits> type_traits(uint32_t code);
inline std::optional<TypeTraits> type_traits(TensorType t) { return type_traits(static_cast<uint32_t>(t)); }

std::string_view type_name(TensorType t);
// Parses a display name ("Q4_K", "f16" ...), case-insensitive.
std::optional<TensorType> type_from_name(std::string_view name);

// Byte size of n elements, or nullopt when n is not a whole number of blocks
// or the size overflows 64 bits.
std::optional<uint64_t> type_byte_size(TensorType t, uint64_t n_elements);

// Number of defined (non-removed) type codes, and iteration over them.
const TypeTraits* all_type_traits(size_t* count);

}  // namespace quarn
