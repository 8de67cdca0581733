// Rounding helpers shared by the reference quantizers. Their exact
// behaviour on ties and out-of-range inputs is part of the byte format.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quarn::quant_detail {

// Round to nearest, ties to even, by adding 1.5 * 2^23 and reading the
// mantissa. Exact for |v| <= 2^22; other inputs give a deterministic value.
inline int nearest_int(float v) {
  float t = v + 12582912.0f;
  int32_t i;
  std::memcpy(&i, &t, 4);
  return (i & 0x007FFFFF) - 0x00400000;
}

// C float -> integer conversion (toward zero), defined for every input:
// NaN gives 0 and out-of-range values saturate.
inline int trunc_int(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int>(v);
}

// C roundf (ties away from zero) converted to int, defined for every input.
inline int round_away(float v) { return trunc_int(std::roundf(v)); }

}  // namespace quarn::quant_detail
