// IEEE binary16 and bfloat16 conversions, bit-exact with the reference
// writers: f32->f16 rounds to nearest even with subnormals, NaN -> 0x7E00
// with sign; f32->bf16 rounds to nearest even, NaN keeps its top payload.
#pragma once

#include <cstdint>
#include <cstring>

namespace quarn {

inline uint32_t f32_bits(float f) { uint32_t u; std::memcpy(&u, &f, 4); return u; }
inline float bits_f32(uint32_t u) { float f; std::memcpy(&f, &u, 4); return f; }

inline float f16_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t man = h & 0x3FF;
  if (exp == 0) {
    if (man == 0) return bits_f32(sign);
    // subnormal: value = man * 2^-24
    float v = static_cast<float>(man) * (1.0f / 16777216.0f);
    return sign ? -v : v;
  }
  if (exp == 31) {
    if (man == 0) return bits_f32(sign | 0x7F800000u);
    return bits_f32(sign | 0x7FC00000u | (man << 13));  // quiet NaN, payload kept
  }
  return bits_f32(sign | ((exp + 112) << 23) | (man << 13));
}

inline uint16_t f32_to_f16(float f) {
  uint32_t x = f32_bits(f);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t ax = x & 0x7FFFFFFFu;
  if (ax > 0x7F800000u) return sign | 0x7E00;      // NaN
  if (ax >= 0x477FF000u) return sign | 0x7C00;     // >= 65520 rounds to inf
  if (ax < 0x38800000u) {                          // below 2^-14: subnormal or zero
    if (ax < 0x33000000u) return sign;             // below 2^-25: zero (2^-25 exactly ties to 0)
    uint32_t e = ax >> 23;
    uint32_t m = (ax & 0x7FFFFF) | 0x800000;
    uint32_t shift = 126 - e;                      // 14 + (113 - e) - 1 ... bits to drop
    // value = m * 2^(e-150); subnormal unit is 2^-24 -> h = m * 2^(e-126)
    uint32_t drop = 126 - e;
    (void)shift;
    uint32_t h = m >> drop;
    uint32_t rem = m & ((1u << drop) - 1);
    uint32_t half = 1u << (drop - 1);
    if (rem > half || (rem == half && (h & 1))) ++h;
    return sign | static_cast<uint16_t>(h);
  }
  // normal: rebias exponent, round mantissa to 10 bits (carry may bump exponent)
  uint32_t h = ((ax >> 13) - (112u << 10));
  uint32_t rem = ax & 0x1FFF;
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
  return sign | static_cast<uint16_t>(h);
}

inline float bf16_to_f32(uint16_t b) { return bits_f32(static_cast<uint32_t>(b) << 16); }

inline uint16_t f32_to_bf16(float f) {
  uint32_t x = f32_bits(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x0040);
  return static_cast<uint16_t>((x + 0x7FFF + ((x >> 16) & 1)) >> 16);
}

}  // namespace quarn
