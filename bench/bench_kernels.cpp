// Kernel throughput beside this machine's memory read bandwidth.
//
//   PoolDispatch/2           one empty job on a two-thread pool
//   MemRead/threads:N        bytes of a 1 GiB buffer summed per second
//   Gemv/<type>/threads:N    one token times an 11008 x 4096 matrix; bytes of
//                            weights read per second (copies of the matrix
//                            are cycled so the working set is far larger
//                            than the caches)
//   GemvHot/<type>/<n>       the same kernels on a matrix held in cache (CPU time),
//                            n tokens in one call (a step checking drafted
//                            tokens); bytes counted once per token
//   Gemm/<type>              512 tokens times a 4096 x 4096 matrix, 2 threads,
//                            GFLOP/s = 2 * rows * cols * tokens / time
//   GemmHot/<type>           one thread, 512 tokens x 64 rows (CPU time)
//   Model/<type>/tokens:N    every projection of a TinyLlama-1.1B-shaped model
//                            (22 layers of q, k, v, o, gate, up, down, then
//                            the output head) for N tokens; tok/s
//   ModelRefinedHead/<type>/tokens:N   the same with the head's product
//                            taken over 2N rows (the head with its
//                            activation rounding corrected, as the model runs it)
//
// Run: <build>/bench/bench_kernels --benchmark_filter=... (QUARN_ISA=avx2
// etc. selects a lower instruction set).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kernels/matmul.h"
#include "kernels/thread_pool.h"
#include "tensor/half.h"

using namespace quarn;
using namespace quarn::kernels;

namespace {

ThreadPool& pool_of(int n) {
  static std::map<int, std::unique_ptr<ThreadPool>> pools;
  auto& p = pools[n];
  if (!p) p = std::make_unique<ThreadPool>(n);
  return *p;
}

// ---------------------------------------------------------------- bandwidth

void MemRead(benchmark::State& st) {
  const int nth = int(st.range(0));
  const size_t n = (size_t(1) << 30) / 8;
  static std::vector<uint64_t> buf;
  if (buf.empty()) {
    buf.resize(n);
    for (size_t i = 0; i < n; ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  }
  ThreadPool& pool = pool_of(nth);
  uint64_t sink = 0;
  for (auto _ : st) {
    std::vector<uint64_t> part(static_cast<size_t>(nth));
    pool.run([&](int tid, int nt) {
      const size_t b = n * size_t(tid) / size_t(nt), e = n * size_t(tid + 1) / size_t(nt);
      const uint64_t* p = buf.data();
      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (size_t i = b; i + 4 <= e; i += 4) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
      }
      part[size_t(tid)] = s0 ^ s1 ^ s2 ^ s3;
    });
    for (auto v : part) sink += v;
  }
  benchmark::DoNotOptimize(sink);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n * 8));
}
BENCHMARK(MemRead)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Cost of handing a job to the pool and waiting for it (decode does this
// hundreds of times per token).
void PoolDispatch(benchmark::State& st) {
  ThreadPool& pool = pool_of(int(st.range(0)));
  std::atomic<int> sink{0};
  for (auto _ : st) pool.run([&](int tid, int) { if (tid == 0) sink.fetch_add(1, std::memory_order_relaxed); });
  benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(PoolDispatch)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- weights

struct TypeCase {
  TensorType type;
  std::vector<int> f16_fields;  // byte offsets of fp16 scales in a block
};

const std::vector<TypeCase>& type_cases() {
  static const std::vector<TypeCase> c = {
      {TensorType::F32, {}},         {TensorType::F16, {}},        {TensorType::BF16, {}},
      {TensorType::Q4_0, {0}},       {TensorType::Q4_1, {0, 2}},   {TensorType::Q5_0, {0}},
      {TensorType::Q5_1, {0, 2}},    {TensorType::Q8_0, {0}},      {TensorType::Q2_K, {80, 82}},
      {TensorType::Q3_K, {108}},     {TensorType::Q4_K, {0, 2}},   {TensorType::Q5_K, {0, 2}},
      {TensorType::Q6_K, {208}},     {TensorType::IQ4_NL, {0}},    {TensorType::IQ4_XS, {0}},
      {TensorType::Q1_0, {0}},       {TensorType::Q2_0, {0}},
  };
  return c;
}

const TypeCase& case_of(int i) { return type_cases()[size_t(i)]; }

struct Matrix {
  MatWeight w;
  std::shared_ptr<std::vector<uint8_t>> bytes;
};

Matrix make_matrix(const TypeCase& tc, int64_t rows, int64_t cols, uint32_t seed) {
  const auto tr = type_traits(tc.type);
  const size_t rb = size_t(cols / tr->block_elems) * tr->block_bytes;
  auto bytes = std::make_shared<std::vector<uint8_t>>(rb * size_t(rows));
  std::mt19937 rng(seed);
  auto& b = *bytes;
  if (tc.type == TensorType::F32 || tc.type == TensorType::F16 || tc.type == TensorType::BF16) {
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (int64_t i = 0; i < rows * cols; ++i) {
      const float v = u(rng);
      if (tc.type == TensorType::F32) std::memcpy(&b[size_t(i) * 4], &v, 4);
      else {
        uint16_t h = tc.type == TensorType::F16 ? f32_to_f16(v) : f32_to_bf16(v);
        std::memcpy(&b[size_t(i) * 2], &h, 2);
      }
    }
  } else {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      uint32_t r = uint32_t(rng());
      std::memcpy(&b[i], &r, 4);
    }
    const uint16_t h = f32_to_f16(0.01f);
    for (size_t off = 0; off < b.size(); off += tr->block_bytes)
      for (int f : tc.f16_fields) std::memcpy(&b[off + size_t(f)], &h, 2);
  }
  Matrix m;
  m.bytes = bytes;
  m.w.type = tc.type;
  m.w.data = bytes->data();
  m.w.rows = rows;
  m.w.cols = cols;
  m.w.row_stride = rb;
  return m;
}

std::vector<float> random_acts(int64_t n, int64_t k) {
  std::vector<float> x(size_t(n * k));
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (auto& v : x) v = nd(rng);
  return x;
}

// ---------------------------------------------------------------- products

void Gemv(benchmark::State& st) {
  const TypeCase& tc = case_of(int(st.range(0)));
  const int nth = int(st.range(1));
  const int64_t rows = 11008, cols = 4096;
  st.SetLabel(std::string(type_name(tc.type)));
  // Enough copies that the working set is at least 512 MB.
  const size_t one = size_t(*type_byte_size(tc.type, uint64_t(rows * cols)));
  const size_t copies = std::max<size_t>(2, (size_t(512) << 20) / one + 1);
  std::vector<Matrix> ms;
  for (size_t i = 0; i < copies; ++i) ms.push_back(make_matrix(tc, rows, cols, uint32_t(i + 1)));
  auto x = random_acts(1, cols);
  std::vector<float> y(static_cast<size_t>(rows));
  ThreadPool& pool = pool_of(nth);
  size_t i = 0;
  for (auto _ : st) {
    Status s = matmul(ms[i].w, x.data(), 1, size_t(cols), y.data(), size_t(rows), &pool);
    if (!s.ok()) st.SkipWithError(s.error().text.c_str());
    i = (i + 1) % copies;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(one));
}

// One thread, a matrix that stays in the L2 cache: the kernel's own speed
// (CPU time), without memory stalls.
void GemvHot(benchmark::State& st) {
  const TypeCase& tc = case_of(int(st.range(0)));
  const int64_t rows = 128, cols = 4096, n = st.range(1);
  st.SetLabel(std::string(type_name(tc.type)));
  Matrix m = make_matrix(tc, rows, cols, 1);
  auto x = random_acts(n, cols);
  std::vector<float> y(static_cast<size_t>(rows * n));
  for (auto _ : st) {
    Status s = matmul(m.w, x.data(), n, size_t(cols), y.data(), size_t(rows), nullptr);
    if (!s.ok()) st.SkipWithError(s.error().text.c_str());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * n * int64_t(*type_byte_size(tc.type, uint64_t(rows * cols))));
}

void Gemm(benchmark::State& st) {
  const TypeCase& tc = case_of(int(st.range(0)));
  const int64_t rows = 4096, cols = 4096, n = 512;
  st.SetLabel(std::string(type_name(tc.type)));
  Matrix m = make_matrix(tc, rows, cols, 1);
  auto x = random_acts(n, cols);
  std::vector<float> y(size_t(n * rows));
  ThreadPool& pool = pool_of(2);
  for (auto _ : st) {
    Status s = matmul(m.w, x.data(), n, size_t(cols), y.data(), size_t(rows), &pool);
    if (!s.ok()) st.SkipWithError(s.error().text.c_str());
  }
  st.counters["GFLOP/s"] = benchmark::Counter(double(st.iterations()) * 2.0 * double(rows * cols * n) * 1e-9,
                                              benchmark::Counter::kIsRate);
}

// One thread, CPU time: the matrix-matrix kernels' own speed.
void GemmHot(benchmark::State& st) {
  const TypeCase& tc = case_of(int(st.range(0)));
  const int64_t rows = 64, cols = 4096, n = 512;
  st.SetLabel(std::string(type_name(tc.type)));
  Matrix m = make_matrix(tc, rows, cols, 1);
  auto x = random_acts(n, cols);
  std::vector<float> y(size_t(n * rows));
  for (auto _ : st) {
    Status s = matmul(m.w, x.data(), n, size_t(cols), y.data(), size_t(rows), nullptr);
    if (!s.ok()) st.SkipWithError(s.error().text.c_str());
  }
  st.counters["GFLOP/s"] = benchmark::Counter(double(st.iterations()) * 2.0 * double(rows * cols * n) * 1e-9,
                                              benchmark::Counter::kIsRate);
}

// TinyLlama-1.1B projection shapes: {rows, cols} per layer, then the head.
void Model(benchmark::State& st) {
  const TypeCase& tc = case_of(int(st.range(0)));
  const int64_t n = st.range(1);
  st.SetLabel(std::string(type_name(tc.type)));
  const int64_t d = 2048, kv = 256, ff = 5632, vocab = 32000;
  const int64_t shapes[7][2] = {{d, d}, {kv, d}, {kv, d}, {d, d}, {ff, d}, {ff, d}, {d, ff}};
  std::vector<Matrix> ms;
  for (int l = 0; l < 22; ++l)
    for (auto& s : shapes) ms.push_back(make_matrix(tc, s[0], s[1], uint32_t(ms.size() + 1)));
  ms.push_back(make_matrix(tc, vocab, d, 999));
  const bool refined_head = st.range(2) != 0;
  auto x = random_acts(2 * n, ff);
  std::vector<float> y(size_t(2 * n * vocab));
  ThreadPool& pool = pool_of(2);
  for (auto _ : st) {
    for (auto& m : ms) {
      const int64_t rows = refined_head && &m == &ms.back() ? 2 * n : n;
      Status s = matmul(m.w, x.data(), rows, size_t(m.w.cols), y.data(), size_t(m.w.rows), &pool);
      if (!s.ok()) st.SkipWithError(s.error().text.c_str());
    }
  }
  st.counters["tok/s"] = benchmark::Counter(double(st.iterations()) * double(n), benchmark::Counter::kIsRate);
}

void register_all() {
  const int nt = int(type_cases().size());
  for (int i = 0; i < nt; ++i) {
    const std::string name(type_name(case_of(i).type));
    for (int th : {1, 2})
      benchmark::RegisterBenchmark(("Gemv/" + name + "/threads:" + std::to_string(th)).c_str(), Gemv)
          ->Args({i, th})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    for (int n : {1, 2, 4, 8})
      benchmark::RegisterBenchmark(("GemvHot/" + name).c_str(), GemvHot)->Args({i, n})->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Gemm/" + name).c_str(), Gemm)->Args({i})->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("GemmHot/" + name).c_str(), GemmHot)->Args({i})->Unit(benchmark::kMillisecond);
    for (int n : {1, 512})
      for (int refined : {0, 1})
        benchmark::RegisterBenchmark(
            ((refined ? "ModelRefinedHead/" : "Model/") + name + "/tokens:" + std::to_string(n)).c_str(), Model)
            ->Args({i, n, refined})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(n == 1 ? 20 : 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
