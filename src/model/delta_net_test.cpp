// The gated DeltaNet: the row-by-row delta rule against the matrix form of
// the recurrence, and the layer's mixer fed a sequence in one chunk, in
// pieces and token by token (the conv and matrix states carry across calls).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/thread_pool.h"
#include "kv_cache/kv_cache.h"
#include "model/blocks.h"
#include "model/projection.h"
#include "ops/delta_rule.h"

namespace quarn {
namespace {

// Draws n independent values from a normal with the given mean and sd by advancing `rng`, so a
// fixed seed always yields the same vector and each test is repeatable.
std::vector<float> randn(std::mt19937& rng, size_t n, float sd, float mean = 0.0f) {
  std::normal_distribution<float> d(mean, sd);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// M_t = e^g M_{t-1} (I - beta k k^T) + beta v k^T, o_t = scale M_t q, in double.
void matrix_form(std::vector<double>& M, size_t dv, size_t dk, const float* q, const float* k, const float* v,
                 float g, float beta, float scale, double* o) {
  // Mk = M k is taken from the old M before any entry is overwritten, because e^g M (I - beta k
  // k^T) expands to e^g (M - beta (M k) k^T) and the in-place update below would otherwise read
  // half-updated rows.
  std::vector<double> Mk(dv, 0.0);
  for (size_t j = 0; j < dv; ++j)
    for (size_t i = 0; i < dk; ++i) Mk[j] += M[j * dk + i] * k[i];
  const double e = std::exp(static_cast<double>(g));
  for (size_t j = 0; j < dv; ++j)
    for (size_t i = 0; i < dk; ++i) M[j * dk + i] = e * (M[j * dk + i] - beta * Mk[j] * k[i]) + beta * v[j] * k[i];
  // The output reads the already updated M, so o_t includes step t's own write of v k^T.
  for (size_t j = 0; j < dv; ++j) {
    o[j] = 0;
    for (size_t i = 0; i < dk; ++i) o[j] += scale * M[j * dk + i] * q[i];
  }
}

// For each instruction set the kernel must match the reference loop exactly, and the reference
// must match the double-precision matrix form within 1e-4, per step and for the final state.
TEST(DeltaRule, EqualsTheMatrixFormAndThePlainLoopOnEveryInstructionSet) {
  struct Case {
    size_t dv, dk, n;
  } cases[] = {{1, 1, 1}, {4, 4, 7}, {3, 8, 5}, {16, 16, 33}, {5, 13, 9}, {7, 32, 37}, {9, 128, 20}};
  using kernels::Isa;
  for (Isa isa : {Isa::Reference, Isa::Avx2, Isa::Avx512, Isa::Neon})
  for (const Case& c : cases) {
    // Unsupported instruction sets are skipped, so on one machine only Reference and the sets it
    // supports run.
    if (!kernels::isa_supported(isa)) continue;
    // The generator is reseeded per case, so a case's inputs do not depend on which instruction
    // sets ran before it.
    std::mt19937 rng(7);
    SCOPED_TRACE(::testing::Message() << kernels::isa_name(isa) << " " << c.dv << "x" << c.dk << " over " << c.n);
    auto q = randn(rng, c.n * c.dk, 1.0f), k = randn(rng, c.n * c.dk, 1.0f), v = randn(rng, c.n * c.dv, 1.0f);
    for (size_t t = 0; t < c.n; ++t) {
      // Unit q and k, as the mixer gives them after its conv: with |k| = 1 the factor I - beta k
      // k^T has eigenvalues 1 - beta and 1, so the state cannot grow from it.
      ops::l2_normalize(q.data() + t * c.dk, c.dk, 1e-6);
      ops::l2_normalize(k.data() + t * c.dk, c.dk, 1e-6);
    }
    std::vector<float> g(c.n), beta(c.n);
    // g = -|N(0, 0.5)| is never positive, so e^g <= 1; beta cycles with t % 5 through 0.1, 0.3,
    // 0.5, 0.7, 0.9.
    for (size_t t = 0; t < c.n; ++t) g[t] = -std::fabs(randn(rng, 1, 0.5f)[0]), beta[t] = 0.1f + 0.8f * (t % 5) / 4;
    // The starting state is random rather than zero, so carrying a state in is exercised.
    std::vector<float> S = randn(rng, c.dv * c.dk, 0.3f), o(c.n * c.dv);
    std::vector<double> M(S.begin(), S.end()), want(c.dv);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.dk));
    ops::DeltaRuleHead h{S.data(), c.dv, c.dk, q.data(), k.data(), c.dk, v.data(), c.dv, g.data(), beta.data(), 1,
                         o.data(), c.dv, scale};
    // Every instruction set's code gives the plain loop's results bit for bit.
    std::vector<float> S0 = S, o0(o.size());
    // A copy with its own state S0 and output o0, so both runs start from the same S and neither
    // sees the other's writes.
    ops::DeltaRuleHead h0 = h;
    h0.state = S0.data(), h0.o = o0.data();
    ops::delta_rule(h0, c.n, Isa::Reference);
    ops::delta_rule(h, c.n, isa);
    // Whole-vector equality: every float must be equal, not merely close.
    EXPECT_EQ(o, o0);
    EXPECT_EQ(S, S0);
    // M carries over from step to step, replaying the recurrence one row at a time.
    for (size_t t = 0; t < c.n; ++t) {
      matrix_form(M, c.dv, c.dk, q.data() + t * c.dk, k.data() + t * c.dk, v.data() + t * c.dv, g[t], beta[t], scale,
                  want.data());
      for (size_t j = 0; j < c.dv; ++j) EXPECT_NEAR(o[t * c.dv + j], want[j], 1e-4) << "t=" << t << " j=" << j;
    }
    for (size_t i = 0; i < S.size(); ++i) EXPECT_NEAR(S[i], M[i], 1e-4);
  }
}

// One DeltaNet layer with random f32 weights.
struct Layer {
  // conv_dim is 2*2*8 + 4*8 = 64; four value heads over two key heads means heads 0 and 2 share
  // key head 0.
  size_t d = 32, K = 4, Hk = 2, Hv = 4, D = 8;
  std::vector<std::vector<float>> store;
  LayerWeights w;
  LayerPlan p;

  MatmulWeight mat(std::mt19937& rng, size_t in, size_t out) {
    store.push_back(randn(rng, in * out, 1.0f / std::sqrt(static_cast<float>(in))));
    MatmulWeight m;
    m.type = TensorType::F32;
    m.data = reinterpret_cast<const uint8_t*>(store.back().data());
    m.in = in, m.out = out, m.row_bytes = in * sizeof(float);
    return m;
  }
  DenseRef vec(std::vector<float> v) {
    store.push_back(std::move(v));
    return DenseRef{store.back().data(), store.back().size()};
  }
  explicit Layer(std::mt19937& rng) {
    // Ten vectors are pushed below (five matrices, five vectors), within the 16 reserved.
    store.reserve(16);
    const size_t conv_dim = 2 * Hk * D + Hv * D;
    w.attn_qkv = mat(rng, d, conv_dim);
    w.attn_gate = mat(rng, d, Hv * D);
    w.ssm_beta_w = mat(rng, d, Hv);
    w.ssm_alpha_w = mat(rng, d, Hv);
    w.ssm_out = mat(rng, Hv * D, d);
    w.ssm_conv1d = vec(randn(rng, K * conv_dim, 0.5f));
    w.ssm_dt_bias = vec(randn(rng, Hv, 0.5f, 1.0f));
    std::vector<float> a = randn(rng, Hv, 1.0f);
    // a = -0.15 e^x is always negative, so the mixer's decay softplus(...) * a is negative and e^g
    // < 1.
    for (float& x : a) x = -0.15f * std::exp(x);
    w.ssm_a = vec(a);
    w.ssm_norm = vec(randn(rng, D, 0.1f, 1.0f));
    p.attention.kind = AttentionKind::DeltaNet;
    p.ssm_conv = static_cast<uint32_t>(K), p.ssm_k_heads = static_cast<uint32_t>(Hk);
    p.ssm_v_heads = static_cast<uint32_t>(Hv), p.ssm_head_dim = static_cast<uint32_t>(D);
  }

  // Feeds x (n rows) in pieces of the given sizes; returns all outputs.
  std::vector<float> run(const std::vector<float>& x, const std::vector<size_t>& pieces, kernels::ThreadPool* pool) {
    // A fresh cache per run, so each run starts from an empty conv and matrix state; the scratch
    // is reused across pieces.
    KvCache cache(1);
    Projector proj(pool);
    LayerScratch scratch;
    std::vector<float> out(x.size());
    size_t t0 = 0;
    for (size_t n : pieces) {
      LayerRun r;
      r.layer = 0, r.n = n, r.pos0 = t0, r.plan = &p, r.w = &w, r.cache = &cache, r.proj = &proj;
      r.scratch = &scratch, r.pool = pool, r.n_embd = d, r.eps = 1e-6;
      Status st = blocks::delta_net(r, x.data() + t0 * d, out.data() + t0 * d);
      EXPECT_TRUE(st.ok());
      t0 += n;
    }
    // The state's position count must equal the rows fed, summed over all pieces.
    EXPECT_EQ(cache.delta(0).positions, t0);
    return out;
  }
};

TEST(DeltaNet, ChunkPiecesAndSingleTokensAgree) {
  std::mt19937 rng(11);
  Layer layer(rng);
  const size_t n = 21;
  const std::vector<float> x = randn(rng, n * layer.d, 1.0f);
  // The whole-sequence run uses two threads and the splits none, so threaded heads are checked
  // against serial ones too.
  kernels::ThreadPool pool(2);
  const std::vector<float> whole = layer.run(x, {n}, &pool);
  const std::vector<size_t> splits[] = {
      std::vector<size_t>(n, 1),  // decode, token by token: the conv state carries every step
      {2, 1, 1, 17},              // pieces shorter than the conv window
      {10, 11},
  };
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.size());
    const std::vector<float> y = layer.run(x, pieces, nullptr);
    // Relative tolerance: an output of 10 may differ by 1.1e-4.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], whole[i], 1e-5f * (1.0f + std::fabs(whole[i]))) << i;
  }
  // The state matters: the second half fed alone differs from its outputs above.
  const std::vector<float> tail(x.begin() + 10 * layer.d, x.end());
  // Fed alone, the tail starts from a reset state instead of the one left by the first 10 rows.
  const std::vector<float> alone = layer.run(tail, {11}, nullptr);
  float diff = 0;
  for (size_t i = 0; i < alone.size(); ++i) diff = std::max(diff, std::fabs(alone[i] - whole[10 * layer.d + i]));
  EXPECT_GT(diff, 1e-3f);
}

}  // namespace
}  // namespace quarn
