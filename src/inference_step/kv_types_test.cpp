// The compact cache types against the f32 cache: the same greedy tokens
// wherever the f32 run's choice is clear, over prompts that fill several
// key tiles, for head widths of 32, 64 and 128.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "util/test_paths.h"
#include "vantor/random_model.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

struct GreedyRun {
  std::vector<uint32_t> ids;
  std::vector<float> margin;  // top-1 minus top-2 logit per step
  std::vector<std::vector<float>> logits;
};

GreedyRun greedy_run(const std::string& path, kernels::KvType type, const std::string& prompt) {
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  LoadSettings opt;
  opt.kv_type = type;
  opt.verbose = false;
  auto e = Engine::load(path, greedy, opt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
  GreedyRun run;
  if (!e.ok()) return run;
  CallSettings call;
  call.max_tokens = 40;
  call.on_logits = [&](std::span<const float> l) {
    std::vector<float> v(l.begin(), l.end());
    const size_t best = std::max_element(v.begin(), v.end()) - v.begin();
    float second = -INFINITY;
    for (size_t i = 0; i < v.size(); ++i)
      if (i != best) second = std::max(second, v[i]);
    run.ids.push_back(static_cast<uint32_t>(best));
    run.margin.push_back(v[best] - second);
    run.logits.push_back(std::move(v));
  };
  auto r = e.value()->generate(prompt, call, {}, false);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return run;
}

TEST(KvTypes, CompactCachesKeepTheClearGreedyChoices) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("quarn-kv-types-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string prompt;
  const char* words[] = {" river", " stone", " light", " quiet", " north", " seven", " paper", " glass"};
  for (int i = 0; i < 150; ++i) prompt += words[(i * 5 + i / 7) % 8];
  struct Geometry {
    uint32_t heads, kv_heads, hidden;
  } geometries[] = {{8, 2, 256}, {4, 4, 256}, {2, 1, 256}};
  struct Type {
    kernels::KvType type;
    float clear;  // f32 margins above this must keep their choice
    float logit;  // largest logit difference at the first step
  } types[] = {{kernels::KvType::F16, 0.05f, 0.05f}, {kernels::KvType::Q8_0, 0.3f, 0.3f}};
  for (const Geometry& g : geometries) {
    vantor::RandomModelSpec spec;
    spec.vocab_path = testing::source_dir() + "/python/quarn/models/default.gguf";
    spec.hidden = g.hidden;
    spec.heads = g.heads;
    spec.kv_heads = g.kv_heads;
    spec.layers = 2;
    spec.ffn = 256;
    spec.ctx = 1024;
    spec.seed = 11 + g.heads;
    spec.peak = 8.0f;
    const std::string path = (dir / ("model-" + std::to_string(g.heads) + ".gguf")).string();
    ASSERT_TRUE(vantor::write_random_model(spec, path).ok());
    const GreedyRun base = greedy_run(path, kernels::KvType::F32, prompt);
    ASSERT_EQ(base.ids.size(), 40u);
    for (const Type& t : types) {
      SCOPED_TRACE("head width " + std::to_string(g.hidden / g.heads) + ", " +
                   std::string(kernels::kv_type_name(t.type)));
      const GreedyRun run = greedy_run(path, t.type, prompt);
      ASSERT_FALSE(run.ids.empty());
      float worst = 0;
      for (size_t i = 0; i < base.logits[0].size(); ++i)
        worst = std::max(worst, std::fabs(base.logits[0][i] - run.logits[0][i]));
      EXPECT_LT(worst, t.logit);
      // Step by step until the runs part at a near tie (after that they
      // continue from different texts).
      size_t clear_steps = 0;
      for (size_t i = 0; i < base.ids.size() && i < run.ids.size(); ++i) {
        if (base.margin[i] > t.clear) {
          ASSERT_EQ(run.ids[i], base.ids[i]) << "step " << i << ", f32 margin " << base.margin[i];
          ++clear_steps;
        } else if (run.ids[i] != base.ids[i]) {
          break;
        }
      }
      EXPECT_GE(clear_steps, 8u) << "too few clear steps to compare";
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn
