/*
 * Checks the half-precision conversions and the tensor type table. Every f16 bit pattern must
 * round-trip through f32, and rounding must land as expected at the overflow, subnormal and tie
 * edges. bf16 must round to even and quiet NaN, and type codes must map to their traits.
 */
#include "tensor/half.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tensor/types.h"

namespace quarn {
namespace {

TEST(Half, F16RoundTripsEveryFiniteValue) {
  for (uint32_t h = 0; h < 65536; ++h) {
    uint16_t b = static_cast<uint16_t>(h);
    float f = f16_to_f32(b);
    // A NaN comes back as 0x7E00 with its own sign, so only the bits below the sign are compared.
    if (std::isnan(f)) {
      EXPECT_EQ(f32_to_f16(f) & 0x7FFF, 0x7E00) << h;
      continue;
    }
    EXPECT_EQ(f32_to_f16(f), b) << h;
  }
}

TEST(Half, F16RoundingEdges) {
  struct Case { float in; uint16_t out; };
  const Case cases[] = {
      {65504.0f, 0x7BFF}, {65519.99f, 0x7BFF}, {65520.0f, 0x7C00}, {-65520.0f, 0xFC00},
      {std::ldexp(1.0f, -25), 0x0000}, {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
      {std::ldexp(3.0f, -25), 0x0002},  // 1.5 units ties to even (2)
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie to even
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},
      {INFINITY, 0x7C00}, {-0.0f, 0x8000},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.in), c.out) << c.in;
}

TEST(Half, Bf16) {
  EXPECT_EQ(f32_to_bf16(1.0f), 0x3F80);
  EXPECT_EQ(f32_to_bf16(bits_f32(0x3F808000u)), 0x3F80);  // tie to even
  EXPECT_EQ(f32_to_bf16(bits_f32(0x3F818000u)), 0x3F82);
  EXPECT_EQ(f32_to_bf16(bits_f32(0x7FA00001u)), 0x7FE0);  // NaN quieted
  EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
}

TEST(Types, RealCodesAndSizes) {
  EXPECT_EQ(type_traits(30u)->type, TensorType::BF16);
  EXPECT_EQ(type_traits(9u)->block_bytes, 36u);
  EXPECT_EQ(type_traits(41u)->block_elems, 128u);
  // Code 4 falls in a gap of the enum, and 43 lies past its last code.
  EXPECT_FALSE(type_traits(4u).has_value());
  EXPECT_FALSE(type_traits(43u).has_value());
  // 4096*4096 elements make 131072 blocks of 128, at 18 bytes each: 2359296.
  EXPECT_EQ(*type_byte_size(TensorType::Q1_0, 4096ull * 4096), 2359296u);
  // 33 elements do not fill whole blocks of 32.
  EXPECT_FALSE(type_byte_size(TensorType::Q4_0, 33).has_value());
  EXPECT_EQ(type_from_name("q4_k"), TensorType::Q4_K);
}

}  // namespace
}  // namespace quarn
