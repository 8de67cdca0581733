// Fixture models for the engine's tests: the random-weight file a parity
// golden describes, a greedy engine over it, prompt-like ids and a plain
// prefill.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/parity_golden.h"
#include "model/fixture.h"
#include "model/model.h"

namespace quarn::testing {

namespace fs = std::filesystem;

// Writes the fixture model a parity golden describes; empty when the
// vocabularies are not at hand (the caller skips).
inline std::string fixture_path(const std::string& golden) {
  const Json g = read_parity_golden(golden);
  const Json& model = g["model"];
  const std::string vocab_dir = shared_dir() + "/vocab";
  if (!shared_file_exists(vocab_dir + "/" + model["vocab"].string)) return {};
  const fs::path& dir = process_temp_dir();
  const std::string path = (dir / (golden + ".gguf")).string();
  if (!fs::exists(path)) {
    Status st = write_fixture_model(fixture_spec(model, vocab_dir), path);
    if (!st.ok()) ADD_FAILURE() << st.error().text;
  }
  return path;
}

#define REQUIRE_FIXTURE(path, golden)                                                            \
  const std::string path = ::quarn::testing::fixture_path(golden);                               \
  QUARN_REQUIRE_SHARED(path.empty() ? ::quarn::testing::shared_dir() + "/vocab (for " golden ")" : path); \
  if (path.empty()) return

inline std::unique_ptr<Engine> load_greedy(const std::string& path, kernels::KvType kv = kernels::KvType::F16) {
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  LoadSettings opt;
  opt.verbose = false;
  opt.kv_type = kv;
  auto e = Engine::load(path, greedy, opt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
  return e.ok() ? std::move(e.value()) : nullptr;
}

// Token ids that look like a prompt: a few words repeated, so positions
// past several cache stretches hold a varied but repetitive text.
inline std::vector<uint32_t> prompt_ids(size_t n, uint64_t vocab) {
  std::vector<uint32_t> ids(n);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ids[i] = static_cast<uint32_t>((i % 7 == 3 ? i : x) % std::min<uint64_t>(vocab, 5000));
  }
  return ids;
}

// Feeds `ids` from position 0 in steps of at most 512 (no logits).
inline void prefill(Model& m, KvCache& kv, const std::vector<uint32_t>& ids) {
  for (size_t p = 0; p < ids.size(); p += 512) {
    const size_t n = std::min<size_t>(512, ids.size() - p);
    Status st = m.step(ids.data() + p, n, p, {}, nullptr, kv);
    ASSERT_TRUE(st.ok()) << st.error().text;
  }
}

}  // namespace quarn::testing
