/*
 * Holds the table of tensor types and answers lookups from it by code, by name and by element
 * count. Each lookup walks the table linearly. type_name and type_byte_size go through
 * type_traits, so a type absent from the table reads as "unknown" or has no size.
 */
#include "tensor/types.h"

#include <cctype>

namespace quarn {
namespace {

// Entries are {type, name, elements per block, bytes per block}. Codes absent here, such as 4 and
// 5, give nullopt from type_traits.
constexpr TypeTraits kTypes[] = {
    {TensorType::F32, "F32", 1, 4},         {TensorType::F16, "F16", 1, 2},
    {TensorType::Q4_0, "Q4_0", 32, 18},     {TensorType::Q4_1, "Q4_1", 32, 20},
    {TensorType::Q5_0, "Q5_0", 32, 22},     {TensorType::Q5_1, "Q5_1", 32, 24},
    {TensorType::Q8_0, "Q8_0", 32, 34},     {TensorType::Q8_1, "Q8_1", 32, 36},
    {TensorType::Q2_K, "Q2_K", 256, 84},    {TensorType::Q3_K, "Q3_K", 256, 110},
    {TensorType::Q4_K, "Q4_K", 256, 144},   {TensorType::Q5_K, "Q5_K", 256, 176},
    {TensorType::Q6_K, "Q6_K", 256, 210},   {TensorType::Q8_K, "Q8_K", 256, 292},
    {TensorType::IQ2_XXS, "IQ2_XXS", 256, 66}, {TensorType::IQ2_XS, "IQ2_XS", 256, 74},
    {TensorType::IQ3_XXS, "IQ3_XXS", 256, 98}, {TensorType::IQ1_S, "IQ1_S", 256, 50},
    {TensorType::IQ4_NL, "IQ4_NL", 32, 18}, {TensorType::IQ3_S, "IQ3_S", 256, 110},
    {TensorType::IQ2_S, "IQ2_S", 256, 82},  {TensorType::IQ4_XS, "IQ4_XS", 256, 136},
    {TensorType::I8, "I8", 1, 1},           {TensorType::I16, "I16", 1, 2},
    {TensorType::I32, "I32", 1, 4},         {TensorType::I64, "I64", 1, 8},
    {TensorType::F64, "F64", 1, 8},         {TensorType::IQ1_M, "IQ1_M", 256, 56},
    {TensorType::BF16, "BF16", 1, 2},       {TensorType::TQ1_0, "TQ1_0", 256, 54},
    {TensorType::TQ2_0, "TQ2_0", 256, 66},  {TensorType::MXFP4, "MXFP4", 32, 17},
    {TensorType::NVFP4, "NVFP4", 64, 36},   {TensorType::Q1_0, "Q1_0", 128, 18},
    {TensorType::Q2_0, "Q2_0", 64, 18},
};

}  // namespace

std::optional<TypeTraits> type_traits(uint32_t code) {
  for (const auto& t : kTypes)
    if (static_cast<uint32_t>(t.type) == code) return t;
  return std::nullopt;
}

std::string_view type_name(TensorType t) {
  auto tr = type_traits(t);
  return tr ? tr->name : "unknown";
}

std::optional<TensorType> type_from_name(std::string_view name) {
  for (const auto& t : kTypes) {
    std::string_view n = t.name;
    if (n.size() != name.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < n.size() && eq; ++i)
      eq = std::toupper(static_cast<unsigned char>(name[i])) == n[i];
    if (eq) return t.type;
  }
  return std::nullopt;
}

std::optional<uint64_t> type_byte_size(TensorType t, uint64_t n) {
  auto tr = type_traits(t);
  // A count that does not fill whole blocks, such as 33 Q4_0 elements, has no byte size.
  if (!tr || n % tr->block_elems != 0) return std::nullopt;
  uint64_t blocks = n / tr->block_elems;
  // Checks that blocks * block_bytes fits in 64 bits before multiplying. Zero blocks skip the
  // check and give size 0.
  if (blocks != 0 && tr->block_bytes > UINT64_MAX / blocks) return std::nullopt;
  return blocks * tr->block_bytes;
}

const TypeTraits* all_type_traits(size_t* count) {
  *count = sizeof(kTypes) / sizeof(kTypes[0]);
  return kTypes;
}

}  // namespace quarn
