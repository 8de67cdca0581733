// Internal: the weight formats the kernels understand and how each one
// decodes into the common integer form used by every integer kernel:
//
//   w[e] = scale[g] * v[e] + min[g]      (g = e / group, v an int8)
//
// with `group` 16 or 32 elements. Decoding is exact: scale * v + min equals
// the reference dequantizer's value bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/activations.h"
#include "tensor/types.h"

namespace quarn::kernels::detail {

enum class WFormat : uint8_t {
  F32, F16, BF16,
  Q4_0, Q4_1, Q5_0, Q5_1, Q8_0,
  Q2_K, Q3_K, Q4_K, Q5_K, Q6_K,
  IQ4_NL, IQ4_XS, Q1_0, Q2_0, Q2_0W, TQ1_0, TQ2_0, MXFP4, NVFP4,
  // Grid i-quants.
  IQ2_XXS, IQ2_XS, IQ2_S, IQ3_XXS, IQ3_S, IQ1_S, IQ1_M,
  Count
};
constexpr int kNumFormats = int(WFormat::Count);

// Decodes one block at `src` (any alignment) into block_elems int8 values
// and block_elems/group scales (and mins when has_min).
using DecodeFn = void (*)(const uint8_t* src, int8_t* v, float* scale, float* min);

struct FormatInfo {
  WFormat fmt;
  TensorType type;
  int block_elems;
  int block_bytes;
  int group;         // 16 or 32 (integer formats); 0 for float formats
  bool has_min;
  ActFormat act;     // activation format the kernels expect
  DecodeFn decode;   // null for float formats
};

const FormatInfo& format_info(WFormat f);
// Format of a tensor type (wide = the 128-per-block Q2_0 layout); false
// when the kernels cannot use the type.
bool format_for(TensorType type, bool wide, WFormat* out);

inline bool is_float_format(WFormat f) { return f == WFormat::F32 || f == WFormat::F16 || f == WFormat::BF16; }
inline bool is_int_format(WFormat f) { return format_info(f).decode != nullptr; }

// Largest block_elems of any format (the size of decode scratch).
constexpr int kMaxBlockElems = 256;

}  // namespace quarn::kernels::detail
