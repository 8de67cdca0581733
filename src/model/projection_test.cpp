// The refined product (activation rounding corrected) against the plain one
// and against float64 products over the dequantized weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "kernels/thread_pool.h"
#include "model/projection.h"
#include "quant/quantize.h"
#include "tensor/types.h"

namespace quarn {
namespace {

struct Errors {
  double plain = 0, refined = 0;  // rms difference from the exact product
};

// A heavy-tailed input (as the inputs of the later projections are) times a
// weight stored in `type`; exact = float64 products over the dequantized
// weights, so only the activations' rounding separates the kernels from it.
Errors measure(TensorType type, size_t n_tokens, kernels::ThreadPool* pool) {
  const size_t in = 512, out = 96;
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> wf(in * out);
  for (float& v : wf) v = nd(rng) / std::sqrt(static_cast<float>(in));
  std::vector<float> x(n_tokens * in);
  for (float& v : x) v = nd(rng) * nd(rng) * nd(rng);

  const auto traits = type_traits(type);
  const size_t row_bytes = in / traits->block_elems * traits->block_bytes;
  std::vector<uint8_t> wq(row_bytes * out);
  std::vector<float> deq(in * out);
  for (size_t r = 0; r < out; ++r) {
    if (type == TensorType::F32) {
      std::memcpy(wq.data() + r * row_bytes, wf.data() + r * in, row_bytes);
    } else {
      EXPECT_TRUE(quantize_row(type, wf.data() + r * in, wq.data() + r * row_bytes, in).ok());
    }
    EXPECT_TRUE(dequantize_row(type, wq.data() + r * row_bytes, deq.data() + r * in, in).ok());
  }
  MatmulWeight w;
  w.type = type;
  w.data = wq.data();
  w.in = in, w.out = out, w.row_bytes = row_bytes;

  Projector proj(pool);
  std::vector<float> plain(n_tokens * out), refined(n_tokens * out, -1.0f);
  EXPECT_TRUE(proj.matmul(w, x.data(), n_tokens, plain.data()).ok());
  EXPECT_TRUE(proj.matmul_refined(w, x.data(), n_tokens, refined.data()).ok());
  Errors e;
  for (size_t t = 0; t < n_tokens; ++t)
    for (size_t o = 0; o < out; ++o) {
      double exact = 0;
      for (size_t i = 0; i < in; ++i) exact += double(deq[o * in + i]) * double(x[t * in + i]);
      const double dp = plain[t * out + o] - exact, dr = refined[t * out + o] - exact;
      e.plain += dp * dp, e.refined += dr * dr;
    }
  e.plain = std::sqrt(e.plain / double(n_tokens * out));
  e.refined = std::sqrt(e.refined / double(n_tokens * out));
  return e;
}

TEST(ProjectorRefined, CorrectsTheActivationRoundingOfBlockFormats) {
  kernels::ThreadPool pool(2);
  // One token (the decode path), a few (the row loop) and a panel's worth.
  for (TensorType type : {TensorType::Q8_0, TensorType::Q4_0, TensorType::Q5_1, TensorType::Q4_K, TensorType::Q6_K,
                          TensorType::Q2_K})
    for (size_t n : {size_t{1}, size_t{3}, size_t{20}}) {
      SCOPED_TRACE(std::string(type_name(type)) + ", " + std::to_string(n) + " tokens");
      const Errors e = measure(type, n, &pool);
      EXPECT_GT(e.plain, 1e-4);  // the rounding is there to correct
      EXPECT_LT(e.refined, e.plain / 20);
    }
}

TEST(ProjectorRefined, FloatWeightsTakeThePlainProduct) {
  kernels::ThreadPool pool(2);
  const Errors e = measure(TensorType::F32, 3, &pool);
  EXPECT_LT(e.plain, 1e-4);
  EXPECT_EQ(e.refined, e.plain);
}

}  // namespace
}  // namespace quarn
