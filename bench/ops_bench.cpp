// Speed of the f32 transformer operations and the sampler.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels/thread_pool.h"
#include "ops/activations.h"
#include "ops/attention.h"
#include "ops/norm.h"
#include "ops/rope.h"
#include "sampler/sampler.h"

namespace {

using namespace quarn;
using namespace quarn::ops;

// The fixed seed gives the same standard-normal values on every run. Each benchmark passes its own
// seed.
std::vector<float> randn(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// args: kv_len, query tokens, threads, cache type (0 f32, 1 f16, 2 q8_0);
// 32 query heads, 4 kv heads, head_dim 64 (the TinyLlama layer); the
// cache's keys and values are written once, as a model's layer stores them.
void BM_Attention(benchmark::State& st) {
  // 32 query heads share 4 kv heads, so each kv head serves 8 query heads.
  const size_t kv_len = st.range(0), n_q = st.range(1), n_h = 32, n_kv = 4, d = 64;
  // Each run of this benchmark creates its own pool, with range(2) threads.
  kernels::ThreadPool pool(static_cast<int>(st.range(2)));
  const kernels::KvLayout L{static_cast<kernels::KvType>(st.range(3)), n_kv, d, d};
  auto q = randn(n_q * n_h * d, 1), k = randn(n_kv * d, 2), v = randn(n_kv * d, 3);
  // Keys are stored in tiles of 16 positions, so the tile count rounds up: kv_len 4096 gives 256
  // tiles, and 4100 would give 257. Values are allotted the same rounded number of rows.
  const size_t tiles = (kv_len + 15) / 16;
  std::vector<uint8_t> keys(tiles * L.tile_bytes()), values(tiles * 16 * L.value_row_bytes());
  // Every position stores the same per-head key and value vectors. Only the layout and the amount
  // of data affect the timing.
  for (size_t r = 0; r < kv_len; ++r)
    for (size_t h = 0; h < n_kv; ++h) {
      // Position r goes into tile r/16 at slot r%16, inside head h's part of that tile.
      kernels::store_key(L, k.data() + h * d, keys.data() + (r / 16) * L.tile_bytes() + h * L.key_tile_bytes(), r % 16);
      // Values are laid out one row per position, with head h's slice at h times the head size
      // within the row.
      kernels::store_value(L, v.data() + h * d, values.data() + r * L.value_row_bytes() + h * L.value_head_bytes());
    }
  const kernels::KvView view{L, keys.data(), values.data(), 0, 0, kv_len};
  std::vector<float> out(n_q * n_h * d);
  AttentionParams p;
  p.scale = attention_scale(d);
  for (auto _ : st) {
    // The position argument is kv_len - n_q. It is zero for the 512 x 512 case and 4095 for
    // single-query decode over 4096 entries.
    attention(ConstHeadsView::packed(q.data(), n_q, n_h, d), view, HeadsView::packed(out.data(), n_q, n_h, d),
              kv_len - n_q, p, &pool);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts query-key pairs per iteration: kv_len times n_q, for example 4096 x 512 = 2,097,152.
  st.counters["positions/s"] = benchmark::Counter(double(kv_len) * n_q, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Attention)
    ->Args({4096, 1, 1, 0})
    ->Args({4096, 1, 1, 1})
    ->Args({4096, 1, 1, 2})
    ->Args({4096, 1, 2, 1})
    ->Args({8192, 1, 2, 1})
    ->Args({512, 512, 1, 1})
    ->Args({4096, 512, 2, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Softmax(benchmark::State& st) {
  auto x = randn(st.range(0), 4);
  std::vector<float> y(x.size());
  for (auto _ : st) {
    // softmax works in place, so the input is copied back each iteration; that copy is inside the
    // timed region.
    y = x;
    softmax(y.data(), y.size());
    benchmark::DoNotOptimize(y.data());
  }
}
// The larger size equals the sampler benchmark's vocabulary below.
BENCHMARK(BM_Softmax)->Arg(4096)->Arg(151936);

void BM_RmsNorm(benchmark::State& st) {
  auto x = randn(st.range(0), 5), w = randn(st.range(0), 6);
  std::vector<float> y(x.size());
  for (auto _ : st) {
    rms_norm(x.data(), w.data(), y.data(), x.size(), 1e-6);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_RmsNorm)->Arg(4096);

void BM_Geglu(benchmark::State& st) {
  auto g = randn(st.range(0), 7), u = randn(st.range(0), 8);
  std::vector<float> y(g.size());
  for (auto _ : st) {
    geglu(g.data(), u.data(), y.data(), y.size());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Geglu)->Arg(16384);

// 512 tokens x 32 heads x 128 dims, cached table
void BM_Rope(benchmark::State& st) {
  // x is rotated in place on every iteration, so its values drift from run to run; only the speed
  // is measured.
  auto x = randn(512 * 32 * 128, 9);
  RopeFreqCache cache;
  RopeParams p;
  p.n_rot = 128;
  p.base = 500000.0;
  // The frequency table is built once, outside the loop, so only the rotation is timed.
  RopeTable& t = cache.table(p);
  for (auto _ : st) {
    apply_rope(HeadsView::packed(x.data(), 512, 32, 128), 1000, RopePairing::SplitHalf, t);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_Rope)->Unit(benchmark::kMicrosecond);

// args: top_k, top_p * 100; vocabulary of 151936, a 600-id history
void BM_Sample(benchmark::State& st) {
  auto logits = randn(151936, 10);
  // Scaling by 3 spreads the logits wider than a standard normal.
  for (auto& x : logits) x *= 3.0f;
  std::vector<uint32_t> history(600);
  // Ids are i*97 mod 151936. Because 599*97 = 58103 is below 151936, all 600 ids are distinct: 0,
  // 97, 194, and so on.
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<uint32_t>(i * 97 % 151936);
  SamplingParams p;
  p.top_k = st.range(0);
  p.top_p = st.range(1) / 100.0f;
  ChaCha12Rng::Seed seed{};
  Sampler s = Sampler::from_seed(p, seed);
  for (auto _ : st) benchmark::DoNotOptimize(s.sample(logits, history));
}
BENCHMARK(BM_Sample)->Args({40, 90})->Args({0, 90})->Args({0, 100})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
