// Greedy generation against goldens taken from the reference engine on the
// same random-weight files (tools/make_parity_goldens.py). Each fixture model
// is rebuilt here from the golden's "model" block, so the test needs neither
// the reference engine nor large committed files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/golden_json.h"
#include "tensor/types.h"
#include "util/test_paths.h"
#include "vantor/random_model.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::JsonReader;

// A step whose reference top-1/top-2 margin is below this is a near tie: the
// engines may pick differently there, and the comparison ends at that step.
constexpr double kTieMargin = 0.05;

// Largest difference allowed between our logit and the reference's for each
// of the reference's top-5 ids (logits here are of the order of 10-20). The
// float-weight files differ only by summation order; the block formats are
// multiplied against 8-bit-quantized activations by the reference and so
// carry its rounding.
double logit_tolerance(const std::string& type) {
  if (type == "F32" || type == "F16") return 2e-3;
  return 0.15;
}

struct Fixture {
  std::string name;
};

std::string golden_path(const std::string& name) {
  return testing::source_dir() + "/tests/golden/parity/" + name + ".json";
}

vantor::RandomModelSpec spec_from(const Json& m) {
  vantor::RandomModelSpec s;
  s.arch = m["arch"].string;
  s.vocab_path = testing::shared_dir() + "/vocab/" + m["vocab"].string;
  auto t = type_from_name(m["type"].string);
  if (!t) throw std::runtime_error("golden names an unknown type " + m["type"].string);
  s.type = *t;
  s.hidden = m["hidden"].u32();
  s.layers = m["layers"].u32();
  s.heads = m["heads"].u32();
  s.kv_heads = m["kv_heads"].u32();
  s.ffn = m["ffn"].u32();
  s.ctx = m["ctx"].u32();
  s.seed = static_cast<uint64_t>(m["seed"].num());
  s.tied = m["tied"].boolean;
  return s;
}

class EngineParity : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineParity, GreedyIdsAndTopLogitsMatchTheReference) {
  const std::string name = GetParam();
  const Json golden = JsonReader::parse_file(golden_path(name));
  const Json& model = golden["model"];
  const double tol = logit_tolerance(model["type"].string);

  const fs::path dir = fs::path(::testing::TempDir()) / ("quarn-parity-" + name);
  fs::create_directories(dir);
  const std::string path = (dir / "model.gguf").string();
  ASSERT_TRUE(vantor::write_random_model(spec_from(model), path).ok());
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  auto loaded = Engine::load(path, greedy);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  Engine& engine = *loaded.value();

  double worst = 0;
  size_t compared_steps = 0, ties_taken = 0;
  const Json& cases = golden["cases"];
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Json& c = cases[ci];
    SCOPED_TRACE("case " + std::to_string(ci) + " (" + std::to_string(c["prompt_ids"].size()) + " prompt ids)");
    const std::vector<uint32_t> want_ids = c["ids"].ids();
    const Json& steps = c["steps"];

    // logits of this call at the reference's top ids, step by step
    std::vector<std::vector<float>> at_top;
    CallSettings call;
    call.max_tokens = static_cast<uint64_t>(golden["steps"].num());
    call.on_logits = [&](std::span<const float> logits) {
      std::vector<float> row;
      if (at_top.size() < steps.size())
        for (const Json& pair : steps[at_top.size()]["top"].array) row.push_back(logits[pair[0].u32()]);
      at_top.push_back(std::move(row));
    };
    auto text = engine.generate(c["prompt"].string, call, nullptr, /*echo=*/false);
    ASSERT_TRUE(text.ok()) << text.error().text;
    ASSERT_EQ(engine.last_prompt_ids(), c["prompt_ids"].ids());
    const std::vector<uint32_t>& got = engine.last_generated_ids();

    // What each engine picked at step i; an end-of-sequence pick is kEnd
    // (the reference lists it among its ids, we do not).
    constexpr uint64_t kEnd = ~0ull, kNone = ~0ull - 1;
    const bool ref_ended = c["stop_reason"].string == "eog";
    auto ref_pick = [&](size_t i) -> uint64_t {
      if (i >= want_ids.size()) return kNone;
      return ref_ended && i + 1 == want_ids.size() ? kEnd : want_ids[i];
    };
    auto our_pick = [&](size_t i) -> uint64_t {
      if (i < got.size()) return got[i];
      return i == got.size() && at_top.size() == got.size() + 1 ? kEnd : kNone;
    };
    // Walk the steps while both engines have seen the same context.
    bool diverged = false;
    for (size_t i = 0; i < steps.size() && i < at_top.size(); ++i) {
      const Json& top = steps[i]["top"];
      for (size_t k = 0; k < top.size(); ++k) {
        double diff = std::fabs(static_cast<double>(at_top[i][k]) - top[k][1].num());
        worst = std::max(worst, diff);
        EXPECT_LE(diff, tol) << "step " << i << ", id " << top[k][0].u32();
      }
      ++compared_steps;
      if (our_pick(i) != ref_pick(i)) {
        EXPECT_LT(steps[i]["margin"].num(), kTieMargin)
            << "step " << i << ": picked " << our_pick(i) << ", reference " << ref_pick(i);
        ++ties_taken;
        diverged = true;
        break;
      }
    }
    if (!diverged) EXPECT_EQ(at_top.size(), steps.size()) << "the engines ran different numbers of steps";
  }
  std::printf("[parity] %-16s tolerance %.0e: worst top-5 logit difference %.2e over %zu steps, %zu near-tie exits\n",
              name.c_str(), tol, worst, compared_steps, ties_taken);
  fs::remove_all(dir);
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> out;
  for (const char* v : {"llama-spm", "llama-bpe", "qwen2"})
    for (const char* t : {"f32", "f16", "q8_0", "q4_k", "q4_0"}) out.push_back(std::string(v) + "-" + t);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Goldens, EngineParity, ::testing::ValuesIn(fixture_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace quarn
