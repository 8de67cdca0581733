// Behaviour of the quant API beyond the reference goldens: argument errors,
// the two Q2_0 layouts, round-trip accuracy per type and edge inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quant/blocks.h"
#include "quant/iq_grids.h"
#include "quant/quantize.h"
#include "tensor/half.h"
#include "tensor/types.h"

namespace quarn {
namespace {

// Normal samples scaled by `scale`; the fixed seed gives every run the same data, so the error
// bounds and expected codes are reproducible.
std::vector<float> gaussian(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = nd(rng) * scale;
  return v;
}

// Quantizes x as rows of row_len values, then decodes all rows in one dequantize_row call, which
// works because the rows are concatenated whole blocks. The output starts as NaN, so a failed
// quantize also fails every later finiteness or error check.
std::vector<float> round_trip(TensorType t, const std::vector<float>& x, uint64_t row_len) {
  auto q = quantize_tensor(t, x.data(), x.size() / row_len, row_len);
  EXPECT_TRUE(q.ok()) << type_name(t) << ": " << (q.ok() ? "" : q.error().text);
  std::vector<float> y(x.size(), NAN);
  if (q.ok()) {
    EXPECT_TRUE(dequantize_row(t, q->data(), y.data(), y.size()).ok());
  }
  return y;
}

// Error relative to the signal's energy; for an all-zero input s is 0 and it falls back to the
// square root of the summed squared error, so zeros that decode to exact zeros still score 0.
double rel_rmse(const std::vector<float>& x, const std::vector<float>& y) {
  double e = 0, s = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    e += double(x[i] - y[i]) * (x[i] - y[i]);
    s += double(x[i]) * x[i];
  }
  return s > 0 ? std::sqrt(e / s) : std::sqrt(e);
}

// Relative RMS error bound of a quantize -> dequantize round trip on
// gaussian data (about 1.3x what the reference recipes reach).
struct Bound {
  TensorType type;
  double rel_rmse;
};
// The parameter list of the RoundTrip suite; EveryQuantizableTypeHasABound requires each type with
// both codecs to appear here.
const Bound kBounds[] = {
    {TensorType::F32, 0.0},      {TensorType::F16, 0.0004},   {TensorType::BF16, 0.003},
    {TensorType::Q8_0, 0.007},   {TensorType::Q8_K, 0.009},   {TensorType::Q6_K, 0.024},
    {TensorType::Q5_0, 0.056},   {TensorType::Q5_1, 0.05},    {TensorType::Q5_K, 0.047},
    {TensorType::Q4_0, 0.11},    {TensorType::Q4_1, 0.10},    {TensorType::Q4_K, 0.093},
    {TensorType::IQ4_NL, 0.10},  {TensorType::IQ4_XS, 0.10},  {TensorType::MXFP4, 0.15},
    {TensorType::Q3_K, 0.20},    {TensorType::Q2_K, 0.39},    {TensorType::Q2_0, 0.94},
    {TensorType::Q1_0, 0.79},    {TensorType::TQ1_0, 1.06},   {TensorType::TQ2_0, 1.06},
};

class RoundTrip : public ::testing::TestWithParam<Bound> {};

TEST_P(RoundTrip, GaussianErrorWithinBound) {
  const Bound b = GetParam();
  // 256 * 32 = 8192 values, quantized as 16 rows of 512.
  const auto x = gaussian(256 * 32, 1.0f, 7);
  EXPECT_LE(rel_rmse(x, round_trip(b.type, x, 512)), b.rel_rmse);
}

// Extreme but representable blocks: each row is one case.
TEST_P(RoundTrip, EdgeBlocks) {
  const Bound b = GetParam();
  const size_t n = 256;
  struct Case {
    const char* what;
    std::vector<float> x;
  };
  std::vector<Case> cases;
  cases.push_back({"all zero", std::vector<float>(n, 0.0f)});
  cases.push_back({"negative zero", std::vector<float>(n, -0.0f)});
  auto neg = gaussian(n, 1.0f, 3);
  // Shifted by 0.01 so that no value is zero and none is non-negative.
  for (float& v : neg) v = -std::fabs(v) - 0.01f;
  cases.push_back({"negative only", neg});
  auto huge = gaussian(n, 1.0f, 4);
  // Kept below the f16 maximum of 65504 so that even F16 can hold every value.
  for (float& v : huge) v = std::clamp(v * 1.5e4f, -60000.0f, 60000.0f);
  cases.push_back({"huge", huge});
  auto tiny = gaussian(n, 1e-5f, 5);
  cases.push_back({"tiny", tiny});
  cases.push_back({"constant", std::vector<float>(n, 0.75f)});
  auto outlier = gaussian(n, 0.01f, 6);
  // A single 50.0 among values of roughly 0.01.
  outlier[77] = 50.0f;
  cases.push_back({"one outlier", outlier});

  for (const auto& c : cases) {
    const auto y = round_trip(b.type, c.x, n);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(y[i])) << c.what << " value " << i;
    // Zeros of either sign must decode to 0.0f; ASSERT_EQ compares with ==, so a -0.0f result also
    // passes.
    if (c.what == std::string("all zero") || c.what == std::string("negative zero")) {
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(y[i], 0.0f) << c.what << " value " << i;
    } else if (c.what != std::string("tiny") && c.what != std::string("one outlier")) {
      // tiny scales fall into f16 subnormals and lose precision; one outlier
      // takes the whole scale range of its block.
      EXPECT_LE(rel_rmse(c.x, y), std::max(b.rel_rmse, 1e-6)) << c.what;
    }
  }
}

// The name generator turns each Bound into its type name, so each instance is named after its
// type.
INSTANTIATE_TEST_SUITE_P(Types, RoundTrip, ::testing::ValuesIn(kBounds),
                         [](const ::testing::TestParamInfo<Bound>& i) { return std::string(type_name(i.param.type)); });

// Keeps kBounds complete: a type that gains both a quantizer and a dequantizer fails here until a
// bound is added.
TEST(Quantize, EveryQuantizableTypeHasABound) {
  size_t count;
  const TypeTraits* all = all_type_traits(&count);
  for (size_t i = 0; i < count; ++i) {
    if (!has_quantizer(all[i].type) || !has_dequantizer(all[i].type)) continue;
    bool found = false;
    for (const auto& b : kBounds) found |= b.type == all[i].type;
    EXPECT_TRUE(found) << all[i].name;
  }
}

TEST(Quantize, ArgumentErrors) {
  std::vector<float> x(64, 1.0f);
  struct Case {
    TensorType type;
    uint64_t rows, row_len;
    const char* message;
  };
  // The first two fail quantize_tensor's row-length check, the rest the codec lookup; a code
  // without traits, like 4, is printed as a number.
  const Case cases[] = {
      {TensorType::Q4_0, 2, 31, "cannot quantize to Q4_0: row length 31 is not a multiple of the block size 32"},
      {TensorType::Q4_K, 1, 64, "cannot quantize to Q4_K: row length 64 is not a multiple of the block size 256"},
      {TensorType::IQ2_XXS, 1, 256, "no quantizer for tensor type IQ2_XXS"},
      {TensorType::I32, 1, 64, "no quantizer for tensor type I32"},
      {static_cast<TensorType>(4), 1, 64, "no quantizer for tensor type 4"},
  };
  for (const auto& c : cases) {
    auto r = quantize_tensor(c.type, x.data(), c.rows, c.row_len);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().text, c.message);
  }
  std::vector<uint8_t> out(64);
  // quantize_row reports through block_count, so its wording differs from quantize_tensor's.
  EXPECT_EQ(quantize_row(TensorType::Q8_0, x.data(), out.data(), 33).error().text,
            "quantize Q8_0: length 33 is not a multiple of the block size 32");
}

TEST(Quantize, RefusesValuesTheTypeCannotHold) {
  struct Case {
    TensorType type;
    float value;
    const char* message;
  };
  // Each case puts the value at row 1, column 5 of a 2x256 tensor of 0.5s. NaN and infinity fail
  // the input scan at column 5, and F16 fails the decode check at that same element. Q4_1 and Q2_0
  // push a block scale out of range, so the whole first block decodes non-finite and column 0 is
  // reported.
  const Case cases[] = {
      {TensorType::Q8_0, NAN, "cannot quantize to Q8_0: non-finite value at row 1, column 5"},
      {TensorType::F32, INFINITY, "cannot quantize to F32: non-finite value at row 1, column 5"},
      {TensorType::F16, 1e6f, "cannot quantize to F16: value out of range of the type near row 1, column 5"},
      {TensorType::Q4_1, -1e6f, "cannot quantize to Q4_1: value out of range of the type near row 1, column 0"},
      {TensorType::Q2_0, 1e6f, "cannot quantize to Q2_0: value out of range of the type near row 1, column 0"},
  };
  for (const auto& c : cases) {
    std::vector<float> x(2 * 256, 0.5f);
    x[256 + 5] = c.value;
    auto r = quantize_tensor(c.type, x.data(), 2, 256);
    ASSERT_FALSE(r.ok()) << type_name(c.type);
    EXPECT_EQ(r.error().text, c.message);
  }
  // Q8_0 scales stay in range for the same large value.
  std::vector<float> x(256, 0.5f);
  x[5] = 1e6f;
  EXPECT_TRUE(quantize_tensor(TensorType::Q8_0, x.data(), 1, 256).ok());
}

TEST(Quantize, RowsAreIndependent) {
  const auto x = gaussian(3 * 256, 1.0f, 11);
  // The three rows quantized together must equal the middle row quantized alone, byte for byte,
  // because quantize_tensor calls the codec separately for each row.
  auto all = quantize_tensor(TensorType::Q4_K, x.data(), 3, 256);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u * sizeof(BlockQ4_K));
  auto one = quantize_tensor(TensorType::Q4_K, x.data() + 256, 1, 256);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(0, std::memcmp(one->data(), all->data() + sizeof(BlockQ4_K), sizeof(BlockQ4_K)));
}

TEST(Dequantize, ArgumentErrors) {
  uint8_t buf[64] = {};
  float out[64];
  EXPECT_EQ(dequantize_row(TensorType::Q4_0, buf, out, 48).error().text,
            "dequantize Q4_0: length 48 is not a multiple of the block size 32");
  EXPECT_EQ(dequantize_row(TensorType::Q8_1, buf, out, 32).error().text, "cannot dequantize tensor type Q8_1");
  EXPECT_EQ(dequantize_row(static_cast<TensorType>(31), buf, out, 32).error().text,
            "cannot dequantize tensor type 31");
  // Wide blocks hold 128 values, so 64 is refused even though it is one whole Standard block.
  EXPECT_EQ(dequantize_row_q2_0(Q2_0Layout::Wide, buf, out, 64).error().text,
            "dequantize Q2_0: length 64 is not a multiple of the block size 128");
  EXPECT_TRUE(dequantize_row(TensorType::Q4_0, buf, out, 0).ok());
}

TEST(Dequantize, EveryBlockTypeOfTheTableDecodes) {
  size_t count;
  const TypeTraits* all = all_type_traits(&count);
  for (size_t i = 0; i < count; ++i) {
    const auto t = all[i].type;
    // Integer types and F64 have no decoder and Q8_1 only an encoder; every other type in the
    // traits table must decode.
    const bool integer = t == TensorType::I8 || t == TensorType::I16 || t == TensorType::I32 ||
                         t == TensorType::I64 || t == TensorType::F64;
    EXPECT_EQ(has_dequantizer(t), !integer && t != TensorType::Q8_1) << all[i].name;
  }
}

// Blocks start at any byte in a file; decoding from an odd address must
// give the same values (and no misaligned access under the sanitizers).
TEST(Dequantize, UnalignedSource) {
  size_t count;
  const TypeTraits* all = all_type_traits(&count);
  std::mt19937 rng(5);
  for (size_t i = 0; i < count; ++i) {
    const auto t = all[i].type;
    if (!has_dequantizer(t)) continue;
    const uint64_t n = 2 * 256;
    const size_t bytes = *type_byte_size(t, n);
    std::vector<uint8_t> a(bytes), b(bytes + 1);
    for (auto& v : a) v = uint8_t(rng() & 0x3F);  // keeps f16/f32 scales finite
    // The same bytes shifted by one, so b.data() + 1 is one byte past the allocation's start.
    std::memcpy(b.data() + 1, a.data(), bytes);
    std::vector<float> ya(n), yb(n);
    ASSERT_TRUE(dequantize_row(t, a.data(), ya.data(), n).ok());
    ASSERT_TRUE(dequantize_row(t, b.data() + 1, yb.data(), n).ok());
    // Bitwise comparison, so signed zeros and NaN payloads must match too.
    EXPECT_EQ(0, std::memcmp(ya.data(), yb.data(), n * 4)) << all[i].name;
  }
}

// Q2_0: codes 0..3 -> -d, 0, +d, +2d in both layouts.
TEST(Q2_0, DecodesBothLayouts) {
  for (Q2_0Layout l : {Q2_0Layout::Standard, Q2_0Layout::Wide}) {
    const uint32_t qk = q2_0_block_elems(l);
    // 0x55 is code 1 in every 2-bit field, which decodes to 0.
    std::vector<uint8_t> block(q2_0_block_bytes(l), 0x55);  // code 1 -> 0
    const uint16_t half = f32_to_f16(0.5f);
    std::memcpy(block.data(), &half, 2);
    // The f16 scale takes bytes 0-1, so codes start at byte 2, low bits first: 0b11100100 gives
    // codes 0, 1, 2, 3 for elements 0..3, hence -0.5, 0, 0.5 and 1.0 with d = 0.5.
    block[2] = 0b11100100;
    std::vector<float> y(qk);
    ASSERT_TRUE(dequantize_row_q2_0(l, block.data(), y.data(), qk).ok());
    EXPECT_EQ(y[0], -0.5f);
    EXPECT_EQ(y[1], 0.0f);
    EXPECT_EQ(y[2], 0.5f);
    EXPECT_EQ(y[3], 1.0f);
    for (uint32_t e = 4; e < qk; ++e) ASSERT_EQ(y[e], 0.0f) << e;
  }
}

TEST(Q2_0, WideBlockEqualsTwoStandardBlocksWithOneScale) {
  std::mt19937 rng(9);
  BlockQ2_0Wide w;
  w.d = f32_to_f16(-1.25f);
  for (auto& q : w.qs) q = uint8_t(rng());
  BlockQ2_0 s[2];
  for (int k = 0; k < 2; ++k) {
    s[k].d = w.d;
    // Standard block k takes the k-th 16-byte half of the wide block's 32 code bytes, each with
    // the wide block's scale.
    std::memcpy(s[k].qs, w.qs + 16 * k, 16);
  }
  float yw[128], ys[128];
  ASSERT_TRUE(dequantize_row_q2_0(Q2_0Layout::Wide, &w, yw, 128).ok());
  ASSERT_TRUE(dequantize_row(TensorType::Q2_0, s, ys, 128).ok());
  EXPECT_EQ(0, std::memcmp(yw, ys, sizeof yw));
}

TEST(Q2_0, WideRoundTrip) {
  const auto x = gaussian(512, 1.0f, 13);
  // 512 values fill four 128-value wide blocks.
  std::vector<uint8_t> q(4 * sizeof(BlockQ2_0Wide));
  ASSERT_TRUE(quantize_row_q2_0(Q2_0Layout::Wide, x.data(), q.data(), 512).ok());
  std::vector<float> y(512);
  ASSERT_TRUE(dequantize_row_q2_0(Q2_0Layout::Wide, q.data(), y.data(), 512).ok());
  EXPECT_LE(rel_rmse(x, y), 0.94);
  // the wide layout uses one scale per 128 values: max |x| of the block
  float amax = 0;
  for (int i = 0; i < 128; ++i) amax = std::max(amax, std::fabs(x[i]));
  uint16_t d;
  // The first block's f16 scale is in its first two bytes.
  std::memcpy(&d, q.data(), 2);
  EXPECT_EQ(d, f32_to_f16(amax));
}

TEST(Q2_0, LayoutFromExtent) {
  struct Case {
    uint64_t n, extent;
    std::optional<Q2_0Layout> want;
  };
  const Case cases[] = {
      {4096, 4096 / 64 * 18, Q2_0Layout::Standard},
      {4096, 4096 / 64 * 18 + 31, Q2_0Layout::Standard},  // with alignment padding
      {4096, 4096 / 128 * 34, Q2_0Layout::Wide},
      {4096, 4096 / 128 * 34 + 20, Q2_0Layout::Wide},
      {4096, 4096 / 128 * 34 - 1, std::nullopt},
      {64, 18, Q2_0Layout::Standard},                      // not a whole wide block
      {64, 17, std::nullopt},
      {96, 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(q2_0_layout_for_extent(c.n, c.extent), c.want) << c.n << " " << c.extent;
}

TEST(Q1_0, SignBitsAndMeanScale) {
  BlockQ1_0 b;
  b.d = f32_to_f16(0.25f);
  std::memset(b.qs, 0xFF, sizeof b.qs);
  float y[128];
  ASSERT_TRUE(dequantize_row(TensorType::Q1_0, &b, y, 128).ok());
  for (float v : y) ASSERT_EQ(v, 0.25f);

  // quantizer: scale = mean |x|, bit set for x >= 0 (also -0)
  std::vector<float> x(128, -2.0f);
  x[0] = 2.0f;
  x[9] = -0.0f;
  x[10] = 0.0f;
  BlockQ1_0 q;
  ASSERT_TRUE(quantize_row(TensorType::Q1_0, x.data(), &q, 128).ok());
  // Mean |x|: 126 values of 2 plus two zeros, over 128, gives 1.96875.
  EXPECT_EQ(f16_to_f32(q.d), 126 * 2.0f / 128);
  EXPECT_EQ(q.qs[0], 0x01);
  // Bits follow element order, low to high: x[0] sets bit 0 of byte 0; x[9] and x[10] set bits 1
  // and 2 of byte 1, hence 0x06.
  EXPECT_EQ(q.qs[1], 0x06);
  for (int k = 2; k < 16; ++k) EXPECT_EQ(q.qs[k], 0) << k;
}

// Q8_K (activation side): the extreme maps to -127, d has the opposite sign,
// bsums are the sums of each 16 codes.
TEST(Q8_K, ScaleSignCodesAndSums) {
  auto x = gaussian(256, 1.0f, 17);
  // 9.0 is the extreme value, so the sign-flipped scale maps it to -127.
  x[100] = 9.0f;
  BlockQ8_K b;
  ASSERT_TRUE(quantize_row(TensorType::Q8_K, x.data(), &b, 256).ok());
  EXPECT_EQ(b.qs[100], -127);
  EXPECT_LT(b.d, 0.0f);
  for (int g = 0; g < 16; ++g) {
    int sum = 0;
    for (int k = 0; k < 16; ++k) sum += b.qs[16 * g + k];
    EXPECT_EQ(b.bsums[g], sum);
  }
  for (int8_t q : b.qs) EXPECT_GE(q, -127);

  std::vector<float> zero(256, 0.0f);
  // A nonzero fill pattern, so the zero case must overwrite every field rather than inherit zeros.
  std::memset(&b, 0x5A, sizeof b);
  ASSERT_TRUE(quantize_row(TensorType::Q8_K, zero.data(), &b, 256).ok());
  EXPECT_EQ(b.d, 0.0f);
  for (int8_t q : b.qs) EXPECT_EQ(q, 0);
  for (int16_t s : b.bsums) EXPECT_EQ(s, 0);
}

// Q8_1 (activation side of Q4_1/Q5_1 dot products): Q8_0's codes and scale
// plus s = fp16(d * sum of codes) with the unrounded d.
TEST(Q8_1, MatchesQ8_0PlusCodeSum) {
  const auto x = gaussian(64, 3.0f, 19);
  BlockQ8_1 a[2];
  BlockQ8_0 b[2];
  ASSERT_TRUE(quantize_row(TensorType::Q8_1, x.data(), a, 64).ok());
  ASSERT_TRUE(quantize_row(TensorType::Q8_0, x.data(), b, 64).ok());
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(a[k].d, b[k].d);
    EXPECT_EQ(0, std::memcmp(a[k].qs, b[k].qs, 32));
    float amax = 0;
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
      amax = std::max(amax, std::fabs(x[32 * k + j]));
      sum += a[k].qs[j];
    }
    // s is recomputed from the raw amax / 127, not from the f16 d stored in the block.
    EXPECT_EQ(a[k].s, f32_to_f16(float(sum) * (amax / 127.0f)));
  }
}

// The codebooks are data recovered from the reference; a damaged entry
// would break decoding silently. Every entry must be distinct and use only
// its grid's values.
TEST(IqGrids, EntriesAreDistinctAndOnTheGrid) {
  auto check64 = [](const auto& grid, std::set<int> values, const char* name) {
    std::set<uint64_t> seen(grid.begin(), grid.end());
    EXPECT_EQ(seen.size(), grid.size()) << name;
    // The int8_t cast reads each byte as signed, so IQ1_S bytes of 0xFF count as -1.
    for (uint64_t e : grid)
      for (int j = 0; j < 8; ++j) ASSERT_TRUE(values.count(int8_t(e >> (8 * j)))) << name;
  };
  auto check32 = [](const auto& grid, std::set<int> values, const char* name) {
    std::set<uint32_t> seen(grid.begin(), grid.end());
    EXPECT_EQ(seen.size(), grid.size()) << name;
    for (uint32_t e : grid)
      for (int j = 0; j < 4; ++j) ASSERT_TRUE(values.count(int8_t(e >> (8 * j)))) << name;
  };
  check64(kGridIQ2XXS, {8, 25, 43}, "iq2xxs");
  check64(kGridIQ2XS, {8, 25, 43}, "iq2xs");
  check64(kGridIQ2S, {8, 25, 43}, "iq2s");
  check64(kGridIQ1S, {-1, 0, 1}, "iq1s");
  check32(kGridIQ3XXS, {4, 12, 20, 28, 36, 44, 52, 62}, "iq3xxs");
  check32(kGridIQ3S, {1, 3, 5, 7, 9, 11, 13, 15}, "iq3s");
  // Each sign byte must have an even number of set bits.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(__builtin_popcount(kSignsIQ2XS[i]) % 2, 0) << i;
}

}  // namespace
}  // namespace quarn
