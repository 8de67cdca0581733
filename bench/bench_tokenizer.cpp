// Tokenizer throughput on a few hundred kB of English: encode with each
// reference vocabulary of the shared data folder, decode, and building a
// large vocabulary. The text is QUARN_BENCH_TEXT when set, else the licence texts
// of the machine repeated to 400 kB (bench/tokenizer_vs_reference.sh writes
// the same text for the reference runner).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "tokenizer/gguf_tokenizer.h"

namespace {

using quarn::Tokenizer;

// QUARN_SHARED_DIR wins when it is set and non-empty. Otherwise three parent_path steps from this
// source file (the file, then bench, then the checkout) reach the directory that holds the
// checkout, and "shared" is appended there. The result depends on where the file was compiled, not
// on the working directory.
std::string shared_dir() {
  if (const char* e = std::getenv("QUARN_SHARED_DIR"); e && *e) return e;
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "shared").string();
}

// For example, the name "llama-bpe" gives <shared>/vocab/ggml-vocab-llama-bpe.gguf.
std::string vocab_path(const std::string& name) {
  return shared_dir() + "/vocab/ggml-vocab-" + name + ".gguf";
}

// Reads the whole file in binary mode. A missing or unreadable file yields an empty string, not an
// error.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const std::string& bench_text() {
  // Built once on first use and shared by every benchmark, so all encode runs and the decode run
  // see the same bytes.
  static const std::string text = [] {
    if (const char* e = std::getenv("QUARN_BENCH_TEXT"); e && *e) return read_file(e);
    std::vector<std::string> files;
    // The error_code overload makes a missing directory produce no entries instead of throwing.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator("/usr/share/common-licenses", ec))
      if (f.is_regular_file()) files.push_back(f.path().string());
    // Sorting the paths fixes the order in which they are joined, so the text is the same from run
    // to run on one machine.
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += read_file(f);
    // Without this fallback, an empty `all` would never let the repeat loop below reach its
    // length.
    if (all.empty()) all = "The quick brown fox jumps over the lazy dog. ";
    std::string out;
    while (out.size() < 400000) out += all;
    // Cuts to exactly 400000 bytes. For example, 150000 bytes of input is appended three times to
    // reach 450000, then trimmed.
    out.resize(400000);
    return out;
  }();
  return text;
}

// Keeps one tokenizer per name. A failed load is cached too, as a null slot, so a missing
// vocabulary is looked for on disk only once and every later call returns null.
const Tokenizer* vocab(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Tokenizer>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  auto t = quarn::load_tokenizer(vocab_path(name));
  auto& slot = cache[name];
  if (t.ok()) slot = std::make_unique<Tokenizer>(t.value());
  return slot.get();
}

void BM_Encode(benchmark::State& st, const char* name) {
  const Tokenizer* t = vocab(name);
  if (!t) {
    st.SkipWithError("reference vocabulary not found");
    return;
  }
  const std::string& text = bench_text();
  // Holds the token count of the last iteration, which is reported as the "tokens" counter.
  size_t n = 0;
  for (auto _ : st) {
    // No special tokens are added or parsed from the text, so only ordinary encoding is timed.
    auto ids = t->encode(text, {.add_special = false, .parse_special = false});
    n = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  // Throughput is reported as input bytes per second.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["tokens"] = static_cast<double>(n);
}
// BM_Encode/<vocab> for every reference vocabulary found ("-" becomes "_").
void register_encode_benchmarks() {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing vocab folder leaves `names` empty, and no encode benchmark is registered.
  for (const auto& f : std::filesystem::directory_iterator(shared_dir() + "/vocab", ec)) {
    std::string n = f.path().filename().string();
    const std::string pre = "ggml-vocab-", suf = ".gguf";
    // Keeps only names of the form ggml-vocab-<x>.gguf with a non-empty x, then strips both
    // affixes. For example, ggml-vocab-gemma-4.gguf gives gemma-4.
    if (n.size() > pre.size() + suf.size() && n.rfind(pre, 0) == 0 &&
        n.compare(n.size() - suf.size(), suf.size(), suf) == 0)
      names.push_back(n.substr(pre.size(), n.size() - pre.size() - suf.size()));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string label = "BM_Encode/" + name;
    // For example, the label becomes "BM_Encode/llama_bpe".
    std::replace(label.begin(), label.end(), '-', '_');
    // The lambda captures `name` by value because `names` is destroyed when this function returns,
    // long before the benchmark runs.
    benchmark::RegisterBenchmark(label.c_str(), [name](benchmark::State& st) {
      BM_Encode(st, name.c_str());
    })->Unit(benchmark::kMillisecond);
  }
}

// One 100 kB piece without spaces: the merge queue, not the pre-tokenizer.
void BM_EncodeOneLongWord(benchmark::State& st, const char* name) {
  const Tokenizer* t = vocab(name);
  if (!t) {
    st.SkipWithError("reference vocabulary not found");
    return;
  }
  // The 45-letter word is repeated until the text holds at least 100000 bytes, giving one piece
  // with no spaces.
  std::string text;
  while (text.size() < 100000) text += "pneumonoultramicroscopicsilicovolcanoconiosis";
  // Uses the tokenizer's default encode options, unlike BM_Encode.
  for (auto _ : st) benchmark::DoNotOptimize(t->encode(text).data());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_EncodeOneLongWord, llama_bpe, "llama-bpe")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeOneLongWord, llama_spm, "llama-spm")->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& st, const char* name) {
  const Tokenizer* t = vocab(name);
  if (!t) {
    st.SkipWithError("reference vocabulary not found");
    return;
  }
  // Encoding happens once, outside the timed loop. Only decode is timed, and items per second
  // counts decoded tokens.
  auto ids = t->encode(bench_text());
  for (auto _ : st) benchmark::DoNotOptimize(t->decode(ids).data());
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * ids.size()));
}
BENCHMARK_CAPTURE(BM_Decode, llama_bpe, "llama-bpe")->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& st, const char* name) {
  // Only the file's existence is checked. A load that fails inside the loop is not reported; its
  // result only feeds DoNotOptimize.
  if (!std::filesystem::exists(vocab_path(name))) {
    st.SkipWithError("reference vocabulary not found");
    return;
  }
  for (auto _ : st) {
    auto t = quarn::load_tokenizer(vocab_path(name));
    benchmark::DoNotOptimize(t.ok());
  }
}
// Fixed at three iterations because each one loads a whole vocabulary from disk.
BENCHMARK_CAPTURE(BM_Load, llama_bpe, "llama-bpe")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Load, gemma_4, "gemma-4")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Must run before Initialize so that --benchmark_filter can match the encode benchmarks
  // registered at run time.
  register_encode_benchmarks();
  benchmark::Initialize(&argc, argv);
  // Unknown flags make the program exit with status 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
