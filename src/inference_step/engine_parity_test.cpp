// Greedy generation against goldens taken from the reference engine on the
// same random-weight files (tools/make_parity_goldens.py). Each fixture model
// is rebuilt here from the golden's "model" block, so the test needs neither
// the reference engine nor large committed files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/parity_golden.h"
#include "model/fixture.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing::Json;

// How closely our logits follow the reference's, per weight type, and below
// which reference margin (top-1 minus top-2 logit) a step counts as a near
// tie where the two engines may pick differently (the comparison ends there).
//
// Float weights: our logits agree with a float64 evaluation of the same model
// to about 1e-5; the reference's own rounding (its attention path) moves its
// logits by up to ~0.03 at the 1000-position contexts here, so the tolerance
// is 0.05 and near ties are margins under 0.05.
//
// Block formats: both engines round the activations to 8-bit codes before
// each product, which moves logits of ~10-20 by ~0.06 rms; any difference
// upstream (even the reference's f16 attention rounding) changes which codes
// come out, so the two engines carry independent draws of that noise. The
// largest top-5 difference measured over every step of the goldens was 0.28;
// the tolerance is 0.35 and near ties are margins under twice that.
struct Tolerance {
  double logit;
  double tie_margin;
};
Tolerance tolerance_for(const std::string& type) {
  if (type == "F32" || type == "F16") return {0.05, 0.05};
  return {0.35, 0.70};
}

class EngineParity : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineParity, GreedyIdsAndTopLogitsMatchTheReference) {
  const std::string name = GetParam();
  const Json golden = testing::read_parity_golden(name);
  const Json& model = golden["model"];
  const Tolerance tol = tolerance_for(model["type"].string);

  const std::string vocab_dir = testing::shared_dir() + "/vocab";
  QUARN_REQUIRE_SHARED(vocab_dir + "/" + model["vocab"].string);
  const fs::path dir = fs::path(::testing::TempDir()) / ("quarn-parity-" + name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "model.gguf").string();
  if (model.has("writer") && model["writer"].string == "fixture") {
    Status st = write_fixture_model(testing::fixture_spec(model, vocab_dir), path);
    ASSERT_TRUE(st.ok()) << st.error().text;
  } else {
    ASSERT_TRUE(vantor::write_random_model(testing::parity_model_spec(model), path).ok());
  }
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  // The goldens come from the reference with an f32 cache.
  LoadSettings f32_cache;
  f32_cache.kv_type = kernels::KvType::F32;
  auto loaded = Engine::load(path, greedy, f32_cache);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  Engine& engine = *loaded.value();

  double worst = 0;
  std::string per_case;
  const bool routed = model.has("keys") && model["keys"].has("expert_count") && tol.logit > 0.05;
  size_t routing_flips = 0;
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
    size_t flips = 0;
    double case_worst = 0;
    size_t worst_step = 0;
    uint32_t worst_id = 0;
    for (size_t i = 0; i < steps.size() && i < at_top.size(); ++i) {
      const Json& top = steps[i]["top"];
      // Where the reference disagrees with itself (its two attention paths
      // route a mixture-of-experts layer differently) the golden records
      // by how much; that much more is allowed at that step.
      const double spread = steps[i].has("spread") ? steps[i]["spread"].num() : 0.0;
      double step_worst = 0;
      uint32_t step_id = 0;
      for (size_t k = 0; k < top.size(); ++k) {
        double diff = std::max(0.0, std::fabs(static_cast<double>(at_top[i][k]) - top[k][1].num()) - spread);
        if (diff > step_worst) step_worst = diff, step_id = top[k][0].u32();
      }
      // With block formats the two engines round the router's input
      // differently; where two experts score within that rounding, one
      // engine may route the token elsewhere and its logits jump (the
      // reference does so between its own two attention paths). One such
      // step per case is a routing flip, not an error.
      if (routed && step_worst > tol.logit && flips == 0) {
        ++flips;
        ++routing_flips;
      } else if (step_worst > case_worst) {
        case_worst = step_worst, worst_step = i, worst_id = step_id;
      }
      ++compared_steps;
      if (our_pick(i) != ref_pick(i)) {
        EXPECT_LT(steps[i]["margin"].num(), tol.tie_margin + spread)
            << "step " << i << ": picked " << our_pick(i) << ", reference " << ref_pick(i);
        ++ties_taken;
        diverged = true;
        break;
      }
    }
    EXPECT_LE(case_worst, tol.logit) << "logit of id " << worst_id << " at step " << worst_step;
    worst = std::max(worst, case_worst);
    per_case += (per_case.empty() ? "" : " ") + std::to_string(case_worst).substr(0, 5);
    if (!diverged) {
      EXPECT_EQ(at_top.size(), steps.size()) << "the engines ran different numbers of steps";
    }
  }
  std::printf("[parity] %-20s worst top-5 logit difference %.3f (tolerance %.2f; by case %s) over %zu steps, %zu near-tie exits, %zu routing flips\n",
              name.c_str(), worst, tol.logit, per_case.c_str(), compared_steps, ties_taken, routing_flips);
  fs::remove_all(dir);
}

// Every golden under tests/golden/parity: a family joins the suite with its
// goldens (tools/make_parity_goldens.py).
std::vector<std::string> fixture_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(testing::source_dir()) / "tests" / "golden" / "parity"))
    if (e.path().extension() == ".json") out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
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
