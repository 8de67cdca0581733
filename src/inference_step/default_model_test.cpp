// The bundled default model against the reference engine's greedy output on
// it (tests/golden/default_model_greedy.json, made by tools/train/make_golden.py):
// the file is a real llama export, so both engines must pick the same tokens
// wherever the reference's top choice is clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/golden_json.h"
#include "util/test_paths.h"

namespace quarn {
namespace {

using testing::Json;
using testing::JsonReader;

TEST(DefaultModel, GreedyTokensMatchTheReference) {
  const std::string root = testing::source_dir();
  const Json golden = JsonReader::parse_file(root + "/tests/golden/default_model_greedy.json");
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  auto engine = Engine::load(root + "/python/quarn/models/default.gguf", greedy);
  ASSERT_TRUE(engine.ok()) << engine.error().text;
  Engine& e = *engine.value();
  // Q8_0 activations on both sides: steps whose reference margin is below
  // this may go either way and end the comparison.
  constexpr double kTie = 0.05;
  size_t compared = 0;
  for (const Json& c : golden["cases"].array) {
    SCOPED_TRACE(c["prompt"].string);
    CallSettings call;
    call.max_tokens = static_cast<uint64_t>(c["ids"].array.size());
    auto r = e.generate(c["prompt"].string, call, {}, /*echo=*/false);
    ASSERT_TRUE(r.ok()) << r.error().text;
    const auto& prompt = e.last_prompt_ids();
    ASSERT_EQ(prompt.size(), c["prompt_ids"].array.size());
    for (size_t i = 0; i < prompt.size(); ++i) EXPECT_EQ(prompt[i], c["prompt_ids"][i].num());
    const auto& ids = e.last_generated_ids();
    for (size_t i = 0; i < c["ids"].array.size(); ++i) {
      if (c["margins"][i].num() < kTie) break;
      ASSERT_LT(i, ids.size()) << "generation ended early at step " << i;
      EXPECT_EQ(ids[i], c["ids"][i].num()) << "step " << i;
      if (ids[i] != c["ids"][i].num()) break;
      ++compared;
    }
  }
  // The tiny model has near ties early in some cases; 25 steps are clear.
  EXPECT_GE(compared, 20u);
}

}  // namespace
}  // namespace quarn
