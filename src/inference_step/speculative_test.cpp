// Speculative decoding must never change a token. These tests hold the two
// things that make that so: a model step over several tokens gives every row
// exactly the bits a one-token step gives at that position, and the draft
// loop (prompt lookup, verification, rollback, lossless acceptance) produces
// what the plain loop produces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gbnf/gbnf.h"
#include "inference_step/engine.h"
#include "inference_step/engine_state.h"
#include "inference_step/parity_golden.h"
#include "inference_step/speculative.h"
#include "inference_step/test_models.h"
#include "model/fixture.h"

namespace quarn {
namespace {

using testing::Json;
using testing::fixture_path;
using testing::load_greedy;
using testing::prefill;
using testing::prompt_ids;

struct RowCase {
  const char* golden;
  kernels::KvType kv;
};

// A step over k tokens against k one-token steps: the same bits in every
// row's logits, at short contexts and past several 512-position stretches,
// each run starting from the prefilled state restored the way speculative
// rollback restores it.
TEST(RowIndependence, MultiTokenStepEqualsOneTokenSteps) {
  const RowCase cases[] = {
      {"llama-bpe-f32", kernels::KvType::F32}, {"llama-bpe-q4_k", kernels::KvType::Q8_0},
      {"qwen35-f32", kernels::KvType::F32},    {"qwen35-q8_0", kernels::KvType::F16},
      {"qwen35moe-q4_k", kernels::KvType::F16}, {"gemma3-q8_0", kernels::KvType::F16},
      {"gemma4-ple-q8_0", kernels::KvType::F16}, {"mixtral-q4_k", kernels::KvType::F16},
      {"phi3-longrope-f32", kernels::KvType::F32}, {"falcon-q8_0", kernels::KvType::F16},
  };
  for (const RowCase& rc : cases) {
    SCOPED_TRACE(rc.golden);
    const std::string path = fixture_path(rc.golden);
    QUARN_REQUIRE_SHARED(path.empty() ? testing::shared_dir() + "/vocab" : path);
    auto engine = load_greedy(path, rc.kv);
    ASSERT_TRUE(engine);
    EngineState& s = engine->state();
    Model& m = *s.net;
    const size_t V = m.n_vocab();
    for (size_t context : {5, 530, 1100}) {
      const std::vector<uint32_t> ids = prompt_ids(context + 15, V);
      const std::vector<uint32_t> head(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(context));
      s.kv.clear_all();
      prefill(m, s.kv, head);
      // Every run below starts from this state: keys and values cut back to
      // the context, recurrent states put back (the speculative rollback).
      std::vector<DeltaState> saved;
      s.kv.save_recurrent(saved);
      auto rewind = [&] {
        s.kv.restore_recurrent(saved);
        ASSERT_TRUE(s.kv.can_truncate(context));
        s.kv.truncate(context);
      };
      for (size_t k : {2, 7, 15}) {
        SCOPED_TRACE("context " + std::to_string(context) + ", " + std::to_string(k) + " rows");
        std::vector<float> many(k * V), one(k * V);
        std::vector<uint32_t> rows(k);
        for (size_t r = 0; r < k; ++r) rows[r] = static_cast<uint32_t>(r);

        ASSERT_TRUE(m.step(ids.data() + context, k, context, rows, many.data(), s.kv).ok());
        rewind();
        const uint32_t zero = 0;
        for (size_t r = 0; r < k; ++r)
          ASSERT_TRUE(m.step(ids.data() + context + r, 1, context + r, std::span<const uint32_t>(&zero, 1),
                             one.data() + r * V, s.kv)
                          .ok());
        rewind();
        for (size_t r = 0; r < k; ++r)
          ASSERT_EQ(0, std::memcmp(many.data() + r * V, one.data() + r * V, V * sizeof(float)))
              << "row " << r << " differs";
      }
    }
  }
}


TEST(PromptLookup, LongestRecentSuffixProposesWhatFollowed) {
  struct Case {
    std::vector<uint32_t> ctx;
    size_t max_draft;
    std::vector<uint32_t> want;
  } cases[] = {
      // 3-gram match, draft runs to the end and on with the period (5)
      {{1, 2, 3, 4, 9, 1, 2, 3}, 8, {4, 9, 1, 2, 3, 4, 9, 1}},
      {{1, 2, 3, 4, 9, 1, 2, 3}, 2, {4, 9}},                  // cut at max_draft
      {{5, 6, 7, 5, 6, 8, 1, 5, 6}, 5, {8, 1, 5, 6, 8}},      // the latest of two 2-gram matches
      {{7, 1, 2, 8, 3, 1, 2, 5, 4, 1, 2}, 3, {5, 4, 1}},      // latest wins over earlier
      {{1, 2, 3, 4, 5}, 8, {}},                               // nothing recurs
      {{4, 4}, 8, {}},                                        // a suffix that only meets itself
      {{4, 4, 4}, 8, {4, 4, 4, 4, 4, 4, 4, 4}},               // period 1
      {{7, 5, 6, 5, 6, 5, 6}, 7, {5, 6, 5, 6, 5, 6, 5}},      // a loop drafts past one turn
      {{9, 1, 2, 3, 1, 2, 3, 7, 1, 2, 3}, 8, {7, 1, 2, 3, 7, 1, 2, 3}},  // longest suffix first (3 tokens)
      {{}, 8, {}},
  };
  for (const Case& c : cases) {
    uint32_t out[16] = {};
    const size_t n = lookup_draft(c.ctx, c.max_draft, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.want) << ::testing::PrintToString(c.ctx);
  }
}

struct RunResult {
  std::string text, finish;
  std::vector<uint32_t> ids;
  uint64_t generated = 0, drafted = 0, accepted = 0;
};

RunResult run(Engine& e, const std::string& prompt, CallSettings call, std::optional<bool> spec) {
  call.speculative = spec;
  call.speculative_every_step = spec.value_or(false);
  // From an empty cache: a prompt whose prefix is cached recomputes its last
  // position in a one-token step, which need not give a fresh prefill's bits.
  e.reset();
  auto r = e.complete(prompt, call, {}, false);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  RunResult out;
  if (!r.ok()) return out;
  out.text = r.value().text;
  out.finish = r.value().finish_reason;
  out.ids = e.last_generated_ids();
  MetricsSnapshot m = e.metrics();
  out.generated = m.generated_tokens;
  out.drafted = m.drafted_tokens;
  out.accepted = m.accepted_tokens;
  return out;
}

std::string long_prompt() {
  std::string p;
  const char* words[] = {" the river", " ran past", " a stone", " and the", " light", " went north", " again"};
  for (int i = 0; i < 160; ++i) p += words[(i * 3 + i / 7) % 7];
  return p;
}

// Greedy output with speculation equals the plain loop's, across families,
// weight types, cache types, a grammar, stop strings, max_tokens and a
// prompt past 512 tokens.
TEST(Speculative, GreedyOutputEqualsThePlainLoop) {
  struct Case {
    const char* golden;  // "" = the bundled model
    kernels::KvType kv;
    std::string prompt;
    uint64_t max_tokens;
    std::vector<std::string> stops;
    bool grammar = false;
  };
  const std::string loop = "one two three one two three one two three one two three";
  const Case cases[] = {
      {"", kernels::KvType::F16, "Once upon a time", 200, {}},
      {"", kernels::KvType::F32, loop, 60, {}},
      {"", kernels::KvType::Q8_0, long_prompt(), 40, {}},
      {"", kernels::KvType::F16, "Once upon a time", 7, {}},
      {"", kernels::KvType::F16, "Once upon a time", 120, {"."}},
      {"", kernels::KvType::F16, loop, 40, {}, true},
      {"llama-bpe-f32", kernels::KvType::F32, loop, 40, {}},
      {"llama-bpe-q4_k", kernels::KvType::F16, long_prompt(), 24, {}},
      {"qwen35-f32", kernels::KvType::F32, loop, 40, {}},
      {"qwen35-q8_0", kernels::KvType::F16, long_prompt(), 24, {}},
      {"qwen35moe-q4_k", kernels::KvType::F16, loop, 32, {}},
      {"gemma3-q8_0", kernels::KvType::F16, long_prompt(), 24, {}},
  };
  uint64_t drafted = 0, accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(*c.golden ? c.golden : "bundled") + ", " + std::to_string(c.prompt.size()) +
                 "-byte prompt, max_tokens " + std::to_string(c.max_tokens));
    std::string path = testing::source_dir() + "/python/quarn/models/default.gguf";
    if (*c.golden) {
      path = fixture_path(c.golden);
      QUARN_REQUIRE_SHARED(path.empty() ? testing::shared_dir() + "/vocab" : path);
    }
    auto e = load_greedy(path, c.kv);
    ASSERT_TRUE(e);
    CallSettings call;
    call.max_tokens = c.max_tokens;
    call.stop_strings = c.stops;
    if (c.grammar) {
      // Words of the loop only, then a full stop: drafts the grammar
      // refuses end the accepted prefix.
      auto g = e->build_grammar(GbnfConstraint::from_grammar(
          "root ::= (\" one\" | \" two\" | \" three\" | \" four\")+ \".\"\n"));
      ASSERT_TRUE(g.ok()) << g.error().text;
      call.grammar = std::make_shared<GrammarState>(std::move(g.value()));
    }
    const RunResult plain = run(*e, c.prompt, call, false);
    const RunResult fast = run(*e, c.prompt, call, true);
    const RunResult chosen = run(*e, c.prompt, call, std::nullopt);
    EXPECT_EQ(plain.ids, fast.ids);
    EXPECT_EQ(plain.text, fast.text);
    EXPECT_EQ(plain.finish, fast.finish);
    EXPECT_EQ(plain.generated, fast.generated);  // every emitted token counted
    EXPECT_EQ(plain.ids, chosen.ids);
    EXPECT_EQ(plain.drafted, 0u);
    EXPECT_LE(fast.ids.size(), c.max_tokens);
    EXPECT_LE(fast.accepted, fast.drafted);
    drafted += fast.drafted;
    accepted += fast.accepted;
  }
  // The bundled model's greedy text loops: most drafts hold.
  EXPECT_GT(drafted, 0u);
  EXPECT_GT(accepted, 0u);
  std::printf("[speculative] %llu drafted, %llu accepted\n", static_cast<unsigned long long>(drafted),
              static_cast<unsigned long long>(accepted));
}

// After a step whose drafts were rejected, the cache (keys, values and the
// recurrent states) is what a plain run leaves at the same position: the
// next logits are the same bits.
TEST(Speculative, RollbackLeavesThePlainRunsState) {
  for (const char* golden : {"llama-bpe-f32", "qwen35-f32", "gemma3-q8_0"}) {
    SCOPED_TRACE(golden);
    const std::string path = fixture_path(golden);
    QUARN_REQUIRE_SHARED(path.empty() ? testing::shared_dir() + "/vocab" : path);
    auto plain = load_greedy(path, kernels::KvType::F32);
    auto fast = load_greedy(path, kernels::KvType::F32);
    ASSERT_TRUE(plain && fast);
    // Both runs generate the same 20 tokens; the speculative one verifies
    // (mostly wrong) drafts at every step. Then one more call continues from
    // the cached prefix, and its first logits must agree.
    std::vector<std::vector<float>> seen[2];
    for (int which = 0; which < 2; ++which) {
      Engine& e = which == 0 ? *plain : *fast;
      CallSettings call;
      call.max_tokens = 20;
      run(e, long_prompt(), call, which == 1);
    }
    ASSERT_EQ(plain->last_generated_ids(), fast->last_generated_ids());
    EXPECT_GT(fast->metrics().drafted_tokens, 20u);  // drafts verified (and mostly rejected)
    EXPECT_LT(fast->metrics().accepted_tokens, fast->metrics().drafted_tokens);
    // Continue: prompt + generated text again; the kept prefix comes from the
    // cache each run left.
    const std::string again = long_prompt() + plain->detokenize(plain->last_generated_ids());
    for (int which = 0; which < 2; ++which) {
      Engine& e = which == 0 ? *plain : *fast;
      CallSettings call;
      call.max_tokens = 1;
      call.speculative = false;
      call.on_logits = [&](std::span<const float> l) { seen[which].emplace_back(l.begin(), l.end()); };
      auto r = e.complete(again, call, {}, false);
      ASSERT_TRUE(r.ok()) << r.error().text;
    }
    ASSERT_EQ(seen[0].size(), 1u);
    ASSERT_EQ(seen[1].size(), 1u);
    EXPECT_EQ(0, std::memcmp(seen[0][0].data(), seen[1][0].data(), seen[0][0].size() * sizeof(float)));
  }
}

// Sampling with drafts: every token the same distribution as the plain
// loop's. The bundled model with a high temperature over a short run; the
// first token after a fixed prefix is drawn many times both ways.
TEST(Speculative, SampledTokensKeepTheirDistribution) {
  const std::string path = testing::source_dir() + "/python/quarn/models/default.gguf";
  SamplerSettings st;
  st.temperature = 1.5f;
  st.top_k = 8;
  st.top_p = 0.95f;
  st.repetition_penalty = 1.2f;
  LoadSettings opt;
  opt.verbose = false;
  auto loaded = Engine::load(path, st, opt);
  ASSERT_TRUE(loaded.ok());
  Engine& e = *loaded.value();
  // A looping prompt gives drafts; the second generated token is verified
  // against a draft in the speculative runs.
  const std::string prompt = "one two three one two three one two three one two";
  std::map<std::vector<uint32_t>, int> counts[2];
  uint64_t drafted = 0;
  constexpr int kRuns = 400;
  for (int which = 0; which < 2; ++which)
    for (int i = 0; i < kRuns; ++i) {
      CallSettings call;
      // Three tokens: the second is verified against a draft (the third is
      // the model's own at the end of that step).
      call.max_tokens = 3;
      call.seed = 1000 + i + which * 100000;
      const RunResult r = run(e, prompt, call, which == 1);
      counts[which][std::vector<uint32_t>(r.ids.begin(), r.ids.begin() + std::min<size_t>(2, r.ids.size()))]++;
      if (which == 1) drafted += r.drafted;
    }
  // Chi-square over the outcomes seen at least 10 times in total (the rest
  // pooled), two samples of equal size.
  double chi2 = 0;
  int dof = -1, pooled[2] = {0, 0};
  std::map<std::vector<uint32_t>, int> all;
  for (int w = 0; w < 2; ++w)
    for (auto& [k, v] : counts[w]) all[k] += v;
  for (auto& [k, total] : all) {
    const int a = counts[0].count(k) ? counts[0][k] : 0, b = counts[1].count(k) ? counts[1][k] : 0;
    if (total < 10) {
      pooled[0] += a, pooled[1] += b;
      continue;
    }
    chi2 += static_cast<double>((a - b) * (a - b)) / (a + b);
    ++dof;
  }
  if (pooled[0] + pooled[1] > 0) {
    chi2 += static_cast<double>((pooled[0] - pooled[1]) * (pooled[0] - pooled[1])) / (pooled[0] + pooled[1]);
    ++dof;
  }
  ASSERT_GT(dof, 0);
  // 0.999 quantile of chi-square: about dof + 3.1 * sqrt(2 dof) + 6 for the
  // small dof here (generous; a wrong acceptance rule shifts mass by far more).
  const double limit = dof + 3.1 * std::sqrt(2.0 * dof) + 6.0;
  EXPECT_LT(chi2, limit) << dof << " degrees of freedom";
  EXPECT_GT(drafted, kRuns / 2);  // the runs did verify drafts
}

}  // namespace
}  // namespace quarn
