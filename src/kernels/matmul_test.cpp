#include "kernels/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "kernels/formats.h"
#include "kernels/impl.h"
#include "kernels/thread_pool.h"
#include "quant/quantize.h"
#include "tensor/half.h"

namespace quarn::kernels {
namespace {

using detail::WFormat;

struct Case {
  TensorType type;
  bool wide;
  std::vector<int> f16_fields;  // byte offsets of fp16 scales inside a block
  int e8_field = -1;            // E8M0 exponent byte (MXFP4)
  bool f16_in_nibbles = false;  // the fp16 scale is spread over the top nibbles of four u16 (IQ1_M)
};

// Every format with a kernel: random block bytes are valid blocks once the
// scale fields hold sane values.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {TensorType::F32, false, {}},        {TensorType::F16, false, {}},        {TensorType::BF16, false, {}},
      {TensorType::Q4_0, false, {0}},      {TensorType::Q4_1, false, {0, 2}},   {TensorType::Q5_0, false, {0}},
      {TensorType::Q5_1, false, {0, 2}},   {TensorType::Q8_0, false, {0}},      {TensorType::Q2_K, false, {80, 82}},
      {TensorType::Q3_K, false, {108}},    {TensorType::Q4_K, false, {0, 2}},   {TensorType::Q5_K, false, {0, 2}},
      {TensorType::Q6_K, false, {208}},    {TensorType::IQ4_NL, false, {0}},    {TensorType::IQ4_XS, false, {0}},
      {TensorType::Q1_0, false, {0}},      {TensorType::Q2_0, false, {0}},      {TensorType::Q2_0, true, {0}},
      {TensorType::TQ1_0, false, {52}},    {TensorType::TQ2_0, false, {64}},    {TensorType::MXFP4, false, {}, 0},
      {TensorType::NVFP4, false, {}},      {TensorType::IQ2_XXS, false, {0}},   {TensorType::IQ2_XS, false, {0}},
      {TensorType::IQ2_S, false, {0}},     {TensorType::IQ3_XXS, false, {0}},   {TensorType::IQ3_S, false, {0}},
      {TensorType::IQ1_S, false, {0}},     {TensorType::IQ1_M, false, {48}, -1, true},
  };
  return c;
}

std::string case_name(const Case& c) { return std::string(type_name(c.type)) + (c.wide ? "(wide)" : ""); }

WFormat fmt_of(const Case& c) {
  WFormat f;
  EXPECT_TRUE(detail::format_for(c.type, c.wide, &f));
  return f;
}

bool decodable(const Case& c) {
  WFormat f = fmt_of(c);
  return detail::format_info(f).decode || detail::is_float_format(f) || has_dequantizer(c.type);
}

// Stores the fp16 bits `h` in the scale field at `off` of a block.
void put_f16(const Case& c, uint8_t* blk, int off, uint16_t h) {
  if (!c.f16_in_nibbles) {
    std::memcpy(blk + off, &h, 2);
    return;
  }
  for (int k = 0; k < 4; ++k) {
    uint8_t& hi = blk[off + 2 * k + 1];  // high byte of word k
    hi = uint8_t((hi & 0x0F) | (((h >> (4 * k)) & 0xF) << 4));
  }
}

// Random matrix of `rows` rows of `cols` elements in the case's format.
std::vector<uint8_t> random_weights(const Case& c, int64_t rows, int64_t cols, std::mt19937& rng) {
  const auto& fi = detail::format_info(fmt_of(c));
  const int64_t nb = rows * (cols / fi.block_elems);
  std::vector<uint8_t> w(size_t(nb) * size_t(fi.block_bytes));
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  if (fi.fmt == WFormat::F32 || fi.fmt == WFormat::F16 || fi.fmt == WFormat::BF16) {
    for (int64_t i = 0; i < rows * cols; ++i) {
      const float v = u(rng);
      if (fi.fmt == WFormat::F32) std::memcpy(&w[size_t(i) * 4], &v, 4);
      else {
        uint16_t b = fi.fmt == WFormat::F16 ? f32_to_f16(v) : f32_to_bf16(v);
        std::memcpy(&w[size_t(i) * 2], &b, 2);
      }
    }
    return w;
  }
  for (auto& b : w) b = uint8_t(rng());
  std::uniform_real_distribution<float> sd(0.002f, 0.05f);
  for (int64_t b = 0; b < nb; ++b) {
    uint8_t* blk = &w[size_t(b) * size_t(fi.block_bytes)];
    for (int off : c.f16_fields) {
      uint16_t h = f32_to_f16(sd(rng) * (off == 2 && fi.fmt != WFormat::Q4_K && fi.fmt != WFormat::Q5_K ? -1.f : 1.f));
      put_f16(c, blk, off, h);
    }
    if (c.e8_field >= 0) blk[c.e8_field] = uint8_t(118 + rng() % 8);
  }
  return w;
}

std::vector<float> random_acts(int64_t n, int64_t k, size_t ld, std::mt19937& rng) {
  std::vector<float> x(size_t(n) * ld);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (auto& v : x) v = nd(rng);
  // A few outliers, as real activations have.
  for (int64_t t = 0; t < n; ++t) x[size_t(t) * ld + size_t(rng() % uint32_t(k))] = 20.f;
  return x;
}

std::vector<float> dequantized(const Case& c, const std::vector<uint8_t>& w, int64_t rows, int64_t cols) {
  std::vector<float> out(size_t(rows * cols));
  const auto& fi = detail::format_info(fmt_of(c));
  const size_t rb = size_t(cols / fi.block_elems) * size_t(fi.block_bytes);
  for (int64_t r = 0; r < rows; ++r) detail::row_to_f32(fi.fmt, w.data() + size_t(r) * rb, 0, cols, &out[size_t(r * cols)]);
  return out;
}

MatWeight view(const Case& c, const std::vector<uint8_t>& w, int64_t rows, int64_t cols) {
  const auto& fi = detail::format_info(fmt_of(c));
  MatWeight m;
  m.type = c.type;
  m.q2_0_wide = c.wide;
  m.data = w.data();
  m.rows = rows;
  m.cols = cols;
  m.row_stride = size_t(cols / fi.block_elems) * size_t(fi.block_bytes);
  return m;
}

int64_t unit_cols(const Case& c) {
  const auto& fi = detail::format_info(fmt_of(c));
  int64_t u = fi.block_elems;
  if (fi.act == ActFormat::Q8_32) u = std::max<int64_t>(u, 32);
  if (fi.act == ActFormat::Q8_K || !fi.decode) u = std::max<int64_t>(u, 256);
  if (detail::is_float_format(fi.fmt)) u = 32;
  return u;
}

// Every quantized format has an integer decoder, and it reproduces the
// reference dequantizer bit for bit, also with scales at the ends of the
// fp16 range.
TEST(Decode, MatchesDequantizer) {
  // Smallest and largest subnormal, smallest normal, largest finite, signed zeros.
  constexpr uint16_t kEdgeScales[] = {0x0001, 0x83FF, 0x0400, 0x7BFF, 0xFBFF, 0x8000, 0x0000};
  constexpr int kRandomBlocks = 8, kBlocks = kRandomBlocks + int(std::size(kEdgeScales));
  std::mt19937 rng(1);
  for (const Case& c : cases()) {
    WFormat f = fmt_of(c);
    const auto& fi = detail::format_info(f);
    if (detail::is_float_format(f)) continue;
    ASSERT_NE(fi.decode, nullptr) << case_name(c);
    EXPECT_TRUE(fi.group == 16 || fi.group == 32) << case_name(c);
    EXPECT_EQ(fi.act, fi.block_elems == 256 ? ActFormat::Q8_K : ActFormat::Q8_32) << case_name(c);
    const int64_t cols = int64_t(fi.block_elems) * kBlocks;
    auto w = random_weights(c, 1, cols, rng);
    for (int b = kRandomBlocks; b < kBlocks; ++b)
      for (int off : c.f16_fields)
        put_f16(c, &w[size_t(b) * size_t(fi.block_bytes)], off, kEdgeScales[b - kRandomBlocks]);
    std::vector<float> ours(static_cast<size_t>(cols)), ref(static_cast<size_t>(cols));
    detail::row_to_f32(f, w.data(), 0, cols, ours.data());
    Status st = c.wide ? dequantize_row_q2_0(Q2_0Layout::Wide, w.data(), ref.data(), uint64_t(cols))
                       : dequantize_row(c.type, w.data(), ref.data(), uint64_t(cols));
    ASSERT_TRUE(st.ok()) << st.error().text;
    for (int64_t i = 0; i < cols; ++i)
      ASSERT_EQ(f32_bits(ours[size_t(i)]), f32_bits(ref[size_t(i)])) << case_name(c) << " element " << i;
  }
}

// Activation quantizers of every instruction set agree exactly; codes
// reconstruct the input within half a step.
TEST(Activations, AllIsasAgreeWithReference) {
  std::mt19937 rng(2);
  const int64_t k = 512, n = 3;
  auto x = random_acts(n, k, size_t(k), rng);
  x[5] = 0.f;
  for (int i = 256; i < 288; ++i) x[size_t(i)] = 0.f;  // an all-zero group
  for (ActFormat af : {ActFormat::Q8_32, ActFormat::Q8_K}) {
    QuantizedActs ref;
    quantize_acts_into(af, x.data(), n, k, size_t(k), ref, nullptr, Isa::Reference);
    for (int64_t t = 0; t < n; ++t)
      for (int64_t i = 0; i < k; ++i) {
        const float rec = ref.scales(t)[i / 32] * float(ref.codes(t)[i]);
        ASSERT_LE(std::fabs(rec - x[size_t(t * k + i)]), std::fabs(ref.scales(t)[i / 32]) * 0.5001f + 1e-12f);
        ASSERT_NE(ref.codes(t)[i], -128);
      }
    for (Isa isa : {Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot}) {
      if (!isa_supported(isa)) continue;
      QuantizedActs got;
      quantize_acts_into(af, x.data(), n, k, size_t(k), got, nullptr, isa);
      for (int64_t t = 0; t < n; ++t) {
        ASSERT_EQ(0, std::memcmp(got.codes(t), ref.codes(t), size_t(k))) << isa_name(isa);
        for (int64_t g = 0; g < k / 32; ++g) {
          ASSERT_EQ(got.scales(t)[g], ref.scales(t)[g]) << isa_name(isa);
          ASSERT_EQ(got.sums32(t)[g], ref.sums32(t)[g]);
          ASSERT_FLOAT_EQ(got.dsums32(t)[g], ref.dsums32(t)[g]);
        }
        for (int64_t g = 0; g < k / 16; ++g) ASSERT_EQ(got.sums16(t)[g], ref.sums16(t)[g]);
      }
    }
  }
}

// Garbage in (NaN, infinities) gives garbage out, never a crash or a read
// past the row.
TEST(Activations, NonFiniteInputIsSafe) {
  std::vector<float> x(512, 1.f);
  x[3] = std::nanf("");
  x[300] = INFINITY;
  x[301] = -INFINITY;
  for (ActFormat af : {ActFormat::Q8_32, ActFormat::Q8_K})
    for (Isa isa : {Isa::Reference, Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot}) {
      if (!isa_supported(isa)) continue;
      QuantizedActs qa;
      quantize_acts_into(af, x.data(), 1, 512, 512, qa, nullptr, isa);
      for (int i = 0; i < 512; ++i) ASSERT_NE(qa.codes(0)[i], -128);
    }
}

// The reference path equals dequantize + f32 dot, within the error that
// quantizing the activations introduces.
TEST(Matmul, ReferenceMatchesDequantizedProduct) {
  std::mt19937 rng(3);
  for (const Case& c : cases()) {
    if (!decodable(c)) continue;
    const int64_t rows = 5, cols = unit_cols(c) * 2, n = 2;
    auto w = random_weights(c, rows, cols, rng);
    auto x = random_acts(n, cols, size_t(cols), rng);
    auto wf = dequantized(c, w, rows, cols);
    MatWeight mw = view(c, w, rows, cols);
    std::vector<float> y(size_t(n * rows));
    Status st = matmul(mw, x.data(), n, size_t(cols), y.data(), size_t(rows), nullptr, nullptr, Isa::Reference);
    ASSERT_TRUE(st.ok()) << case_name(c) << ": " << st.error().text;
    const ActFormat af = act_format_for(mw);
    QuantizedActs qa;
    quantize_acts_into(af, x.data(), n, cols, size_t(cols), qa, nullptr, Isa::Reference);
    for (int64_t t = 0; t < n; ++t)
      for (int64_t r = 0; r < rows; ++r) {
        double exact = 0, bound = 0, mag = 0;
        for (int64_t i = 0; i < cols; ++i) {
          const double wv = wf[size_t(r * cols + i)], xv = x[size_t(t * cols + i)];
          exact += wv * xv;
          mag += std::fabs(wv * xv);
          if (af != ActFormat::F32) bound += std::fabs(wv) * std::fabs(qa.scales(t)[i / 32]) * 0.5;
        }
        EXPECT_NEAR(y[size_t(t * rows + r)], exact, bound + 1e-5 * mag + 1e-6) << case_name(c) << " t " << t << " r " << r;
      }
  }
}

struct Shape {
  int64_t rows, unit_mult, n;
};

// Every SIMD path equals the reference path on every format and shape.
TEST(Matmul, SimdMatchesReference) {
  std::vector<Isa> isas;
  for (Isa isa : {Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot})
    if (isa_supported(isa)) isas.push_back(isa);
  if (isas.empty()) GTEST_SKIP() << "no SIMD instruction set on this machine";
  for (Isa isa : isas) std::printf("checking %s against the reference\n", std::string(isa_name(isa)).c_str());
  // Row lengths of one block up to 19 blocks (the SIMD loops take eight
  // blocks at a time, then a tail); 1 to 64 tokens (the panel path starts
  // at sixteen).
  // 1025 blocks: rows longer than the kernels' per-call activation buffers.
  const Shape shapes[] = {{1, 1, 1},  {37, 1, 1}, {33, 3, 2},  {19, 2, 5}, {3, 19, 1},   {5, 16, 3},
                          {50, 1, 19}, {16, 5, 33}, {7, 1, 64}, {17, 9, 17}, {3, 1025, 1}};
  ThreadPool pool2(2);
  std::mt19937 rng(4);
  for (const Case& c : cases()) {
    if (!decodable(c)) continue;
    for (const Shape& s : shapes) {
      const int64_t cols = unit_cols(c) * s.unit_mult;
      const size_t ldx = size_t(cols) + 3, ldy = size_t(s.rows) + 5;
      auto w = random_weights(c, s.rows, cols, rng);
      auto x = random_acts(s.n, cols, ldx, rng);
      MatWeight mw = view(c, w, s.rows, cols);
      std::vector<float> ref(size_t(s.n) * ldy, -1.f);
      ASSERT_TRUE(matmul(mw, x.data(), s.n, ldx, ref.data(), ldy, nullptr, nullptr, Isa::Reference).ok());
      // Size of the terms, for the tolerance.
      auto wf = dequantized(c, w, s.rows, cols);
      for (Isa isa : isas)
        for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &pool2}) {
          std::vector<float> y(size_t(s.n) * ldy, -1.f);
          Status st = matmul(mw, x.data(), s.n, ldx, y.data(), ldy, pool, nullptr, isa);
          ASSERT_TRUE(st.ok()) << st.error().text;
          for (int64_t t = 0; t < s.n; ++t) {
            for (int64_t r = 0; r < s.rows; ++r) {
              double mag = 0;
              for (int64_t i = 0; i < cols; ++i) mag += std::fabs(double(wf[size_t(r * cols + i)]) * x[size_t(t) * ldx + size_t(i)]);
              ASSERT_NEAR(y[size_t(t) * ldy + size_t(r)], ref[size_t(t) * ldy + size_t(r)], 2e-5 * mag + 1e-6)
                  << case_name(c) << " " << isa_name(isa) << " rows " << s.rows << " cols " << cols << " n " << s.n
                  << " t " << t << " r " << r << (pool ? " 2 threads" : " 1 thread");
            }
            for (size_t r = size_t(s.rows); r < ldy; ++r) ASSERT_EQ(y[size_t(t) * ldy + r], -1.f) << "wrote past the rows";
          }
        }
    }
  }
}

// Prompt products through the AMX tiles are the VNNI panel kernel's bits:
// the same integer sums and the same float steps, for 16-token blocks and
// the tail tokens after them, with and without minimums, groups of 32 and 16.
TEST(Matmul, AmxTilesGiveTheVnniPanelBits) {
  if (!isa_supported(Isa::Avx512) || !detail::set_amx_enabled(true))
    GTEST_SKIP() << "no AMX tile unit usable on this machine";
  ThreadPool pool2(2);
  std::mt19937 rng(12);
  for (const Case& c : cases()) {
    if (!decodable(c) || !detail::format_info(fmt_of(c)).decode) continue;  // integer panels only
    const int64_t rows = 37, cols = unit_cols(c) * 9;
    const size_t ldx = size_t(cols) + 3, ldy = size_t(rows) + 2;
    auto w = random_weights(c, rows, cols, rng);
    MatWeight mw = view(c, w, rows, cols);
    for (int n : {16, 21, 48}) {
      auto x = random_acts(n, cols, ldx, rng);
      std::vector<float> amx(size_t(n) * ldy, -1.f), vnni(size_t(n) * ldy, -1.f);
      detail::set_amx_enabled(true);
      ASSERT_TRUE(matmul(mw, x.data(), n, ldx, amx.data(), ldy, &pool2, nullptr, Isa::Avx512).ok());
      detail::set_amx_enabled(false);
      ASSERT_TRUE(matmul(mw, x.data(), n, ldx, vnni.data(), ldy, &pool2, nullptr, Isa::Avx512).ok());
      detail::set_amx_enabled(true);
      ASSERT_EQ(0, std::memcmp(amx.data(), vnni.data(), amx.size() * sizeof(float))) << case_name(c) << " n " << n;
    }
  }
}

// Below the panel path (fewer than gemm_min_tokens tokens) each token's
// products are the bits it gets alone, in every format and instruction set,
// whether the tokens go one by one or several at a time through one pass
// over the weights: a step over a few tokens reproduces one-token steps.
TEST(Matmul, FewTokensGiveEachTokenItsOneTokenBits) {
  ThreadPool pool2(2);
  std::mt19937 rng(8);
  for (Isa isa : {Isa::Reference, Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot}) {
    if (isa != Isa::Reference && !isa_supported(isa)) continue;
    const int max_n = std::min(15, detail::kernels_for(isa).gemm_min_tokens - 1);
    for (const Case& c : cases()) {
      if (!decodable(c)) continue;
      // 11 units: two four-block steps, a two-block step and one block.
      const int64_t rows = 37, cols = unit_cols(c) * 11;
      const size_t ldx = size_t(cols), ldy = size_t(rows);
      auto w = random_weights(c, rows, cols, rng);
      MatWeight mw = view(c, w, rows, cols);
      for (int n : {2, 3, 4, 5, 9, 15}) {
        if (n > max_n) continue;
        auto x = random_acts(n, cols, ldx, rng);
        std::vector<float> many(size_t(n) * ldy), one(size_t(n) * ldy);
        ASSERT_TRUE(matmul(mw, x.data(), n, ldx, many.data(), ldy, &pool2, nullptr, isa).ok());
        for (int t = 0; t < n; ++t)
          ASSERT_TRUE(matmul(mw, x.data() + size_t(t) * ldx, 1, ldx, one.data() + size_t(t) * ldy, ldy, nullptr,
                             nullptr, isa)
                          .ok());
        ASSERT_EQ(0, std::memcmp(many.data(), one.data(), many.size() * sizeof(float)))
            << case_name(c) << " " << isa_name(isa) << " n " << n;
      }
    }
  }
}

TEST(Matmul, RejectsBadShapesAndTypes) {
  std::vector<uint8_t> w(18 * 4);
  MatWeight m;
  m.type = TensorType::Q4_0;
  m.data = w.data();
  m.rows = 2;
  m.cols = 48;  // not a whole number of blocks
  m.row_stride = 36;
  float x[64] = {}, y[4];
  EXPECT_FALSE(matmul(m, x, 1, 64, y, 4, nullptr).ok());
  m.cols = 64;
  m.row_stride = 20;  // shorter than a row
  EXPECT_FALSE(matmul(m, x, 1, 64, y, 4, nullptr).ok());
  m.row_stride = 36;
  EXPECT_TRUE(matmul(m, x, 1, 64, y, 4, nullptr).ok());
  m.type = TensorType::I32;
  EXPECT_FALSE(matmul(m, x, 1, 64, y, 4, nullptr).ok());
  EXPECT_FALSE(matmul_supported(TensorType::Q8_K));
  EXPECT_TRUE(matmul_supported(TensorType::Q4_K));
}

TEST(Tensor, OwnedAndView) {
  auto t = Tensor::make(TensorType::Q4_0, {64, 3});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->row_bytes(), 36u);
  EXPECT_EQ(t->n_bytes(), 108u);
  EXPECT_TRUE(t->owns_data());
  EXPECT_EQ(t->describe(), "Q4_0 [64, 3]");
  EXPECT_FALSE(Tensor::make(TensorType::Q4_0, {48}).ok());
  std::vector<uint8_t> buf(100);
  EXPECT_FALSE(Tensor::view(TensorType::Q4_0, {64, 3}, buf.data(), buf.size()).ok());
  auto v = Tensor::view(TensorType::Q4_0, {64, 2}, buf.data(), buf.size());
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->owns_data());
  MatWeight m = mat_weight(*v);
  EXPECT_EQ(m.rows, 2);
  EXPECT_EQ(m.cols, 64);
}

}  // namespace
}  // namespace quarn::kernels

namespace quarn::kernels {
namespace {

// Weights sharing one input in one pass give exactly what each gives alone,
// whatever their types and row counts; a weight that does not fit the
// activations is an error.
TEST(MatmulMany, EqualsOneWeightAtATime) {
  std::mt19937 rng(9);
  const int64_t cols = 512;
  const Case q4k{TensorType::Q4_K, false, {0, 2}}, q6k{TensorType::Q6_K, false, {208}};
  const std::vector<uint8_t> wa = random_weights(q4k, 200, cols, rng), wb = random_weights(q6k, 48, cols, rng),
                             wc = random_weights(q4k, 17, cols, rng);
  const MatWeight ma = view(q4k, wa, 200, cols), mb = view(q6k, wb, 48, cols), mc = view(q4k, wc, 17, cols);
  auto x = random_acts(1, cols, size_t(cols), rng);
  ThreadPool pool(2);
  for (Isa isa : {Isa::Reference, best_isa()}) {
    QuantizedActs acts;
    quantize_acts_into(act_format_for(ma), x.data(), 1, cols, size_t(cols), acts, nullptr, isa);
    std::vector<float> ya(200), yb(48), yc(17), ra(200), rb(48), rc(17);
    const MatmulTarget targets[] = {{ma, ya.data(), 200}, {mb, yb.data(), 48}, {mc, yc.data(), 17}};
    ASSERT_TRUE(matmul_acts_many(targets, 3, acts, &pool, nullptr, isa).ok());
    ASSERT_TRUE(matmul_acts(ma, acts, ra.data(), 200, nullptr, nullptr, isa).ok());
    ASSERT_TRUE(matmul_acts(mb, acts, rb.data(), 48, nullptr, nullptr, isa).ok());
    ASSERT_TRUE(matmul_acts(mc, acts, rc.data(), 17, nullptr, nullptr, isa).ok());
    EXPECT_EQ(ya, ra);
    EXPECT_EQ(yb, rb);
    EXPECT_EQ(yc, rc);

    MatWeight shorter = mb;
    shorter.cols = 256;
    const MatmulTarget bad[] = {{ma, ya.data(), 200}, {shorter, yb.data(), 48}};
    size_t failed = 9;
    Status st = matmul_acts_many(bad, 2, acts, &pool, nullptr, isa, &failed);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(failed, 1u);
    EXPECT_NE(st.error().text.find("does not match"), std::string::npos) << st.error().text;
  }
}

}  // namespace
}  // namespace quarn::kernels

namespace quarn::kernels {
namespace {

// A step of a few tokens (below the panel path) gives each token exactly
// what a step of that token alone gives, on every instruction set and
// format: checking several drafted tokens at once must not change a logit.
TEST(Matmul, FewTokensEqualOneTokenAtATime) {
  std::vector<Isa> isas = {Isa::Reference};
  for (Isa isa : {Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot})
    if (isa_supported(isa)) isas.push_back(isa);
  std::mt19937 rng(12);
  ThreadPool pool(2);
  for (const Case& c : cases()) {
    if (!decodable(c)) continue;
    const int64_t rows = 37, cols = unit_cols(c) * 3;
    const size_t ld = size_t(cols) + 5, ldy = size_t(rows) + 3;
    auto w = random_weights(c, rows, cols, rng);
    const MatWeight mw = view(c, w, rows, cols);
    for (Isa isa : isas) {
      ASSERT_GT(detail::kernels_for(isa).gemm_min_tokens, 15) << "the cases below must stay off the panel path";
      for (int n : {2, 3, 4, 5, 8, 9, 15}) {
        auto x = random_acts(n, cols, ld, rng);
        std::vector<float> y(size_t(n) * ldy, -1.f);
        ASSERT_TRUE(matmul(mw, x.data(), n, ld, y.data(), ldy, &pool, nullptr, isa).ok());
        for (int t = 0; t < n; ++t) {
          std::vector<float> one(size_t(rows), -2.f);
          ASSERT_TRUE(matmul(mw, x.data() + size_t(t) * ld, 1, ld, one.data(), size_t(rows), nullptr, nullptr, isa).ok());
          for (int64_t r = 0; r < rows; ++r)
            ASSERT_EQ(y[size_t(t) * ldy + size_t(r)], one[size_t(r)])
                << case_name(c) << " " << isa_name(isa) << " n " << n << " token " << t << " row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarn::kernels
