// Several sequences in one model step: every row's logits must be the bits
// the same rows give in a step of their sequence alone, whatever else is in
// the batch, for every kind of layer state (plain and windowed caches,
// shared caches, DeltaNet states, experts).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gbnf/gbnf.h"

#include "inference_step/engine_state.h"
#include "inference_step/test_models.h"

namespace quarn {
namespace {

using testing::fixture_path;
using testing::load_greedy;
using testing::prefill;
using testing::prompt_ids;

struct BatchCase {
  const char* golden;
  kernels::KvType kv;
};

// Rows sequence i brings to step j (0: it sits this step out).
size_t rows_of(size_t i, size_t j) {
  static const size_t table[4][5] = {{1, 1, 3, 1, 1}, {1, 0, 1, 2, 1}, {2, 1, 1, 0, 1}, {1, 3, 0, 1, 1}};
  return table[i][j];
}

TEST(BatchedStep, EveryRowHasItsSoloBits) {
  const BatchCase cases[] = {
      {"llama-bpe-q4_k", kernels::KvType::Q8_0}, {"qwen3moe-q4_k", kernels::KvType::F16},
      {"gemma3-q8_0", kernels::KvType::F16},     {"qwen35-q8_0", kernels::KvType::F16},
      {"gemma4-ple-q8_0", kernels::KvType::F16}, {"mixtral-q4_k", kernels::KvType::F32},
  };
  const size_t prompt_len[4] = {3, 41, 300, 600};
  constexpr size_t kSteps = 5;
  for (const BatchCase& bc : cases) {
    SCOPED_TRACE(bc.golden);
    const std::string path = fixture_path(bc.golden);
    QUARN_REQUIRE_SHARED(path.empty() ? testing::shared_dir() + "/vocab" : path);
    auto engine = load_greedy(path, bc.kv);
    ASSERT_TRUE(engine);
    Model& m = *engine->state().net;
    const size_t V = m.n_vocab(), L = m.n_layers();

    // Each sequence's ids: its prompt, then what its steps feed.
    std::vector<std::vector<uint32_t>> ids(4);
    for (size_t i = 0; i < 4; ++i) {
      ids[i] = prompt_ids(prompt_len[i] + 16 + i, V);
      ids[i].erase(ids[i].begin(), ids[i].begin() + static_cast<std::ptrdiff_t>(i));  // different texts
    }
    // solo[i][j]: the logits of every row of sequence i at step j, run alone.
    std::vector<std::vector<std::vector<float>>> solo(4, std::vector<std::vector<float>>(kSteps));
    for (size_t i = 0; i < 4; ++i) {
      KvCache kv(L, bc.kv);
      prefill(m, kv, std::vector<uint32_t>(ids[i].begin(), ids[i].begin() + static_cast<std::ptrdiff_t>(prompt_len[i])));
      size_t pos = prompt_len[i];
      for (size_t j = 0; j < kSteps; ++j) {
        const size_t n = rows_of(i, j);
        if (n == 0) continue;
        std::vector<uint32_t> rows(n);
        for (size_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
        solo[i][j].resize(n * V);
        ASSERT_TRUE(m.step(ids[i].data() + pos, n, pos, rows, solo[i][j].data(), kv).ok());
        pos += n;
      }
    }

    std::vector<KvCache> caches;
    for (size_t i = 0; i < 4; ++i) caches.emplace_back(L, bc.kv);
    std::vector<size_t> pos(4);
    for (size_t i = 0; i < 4; ++i) {
      prefill(m, caches[i], std::vector<uint32_t>(ids[i].begin(), ids[i].begin() + static_cast<std::ptrdiff_t>(prompt_len[i])));
      pos[i] = prompt_len[i];
    }
    const uint32_t all_rows[] = {0, 1, 2};
    for (size_t j = 0; j < kSteps; ++j) {
      SCOPED_TRACE("step " + std::to_string(j));
      std::vector<Model::SeqStep> step;
      std::vector<std::vector<float>> got(4);
      std::vector<size_t> who;
      // A different order at every step: the batch's layout must not matter.
      for (size_t q = 0; q < 4; ++q) {
        const size_t i = (q + j) % 4, n = rows_of(i, j);
        if (n == 0) continue;
        got[i].resize(n * V);
        step.push_back({ids[i].data() + pos[i], n, pos[i], &caches[i], std::span<const uint32_t>(all_rows, n), got[i].data()});
        who.push_back(i);
        pos[i] += n;
      }
      ASSERT_TRUE(m.step_batch(step).ok());
      for (size_t i : who)
        for (size_t r = 0; r < rows_of(i, j); ++r)
          ASSERT_EQ(0, std::memcmp(got[i].data() + r * V, solo[i][j].data() + r * V, V * sizeof(float)))
              << "sequence " << i << ", row " << r;
    }
  }
}

TEST(BatchedStep, RefusesLongSequences) {
  const std::string path = fixture_path("llama-bpe-f32");
  QUARN_REQUIRE_SHARED(path.empty() ? testing::shared_dir() + "/vocab" : path);
  auto engine = load_greedy(path);
  ASSERT_TRUE(engine);
  Model& m = *engine->state().net;
  KvCache a(m.n_layers()), b(m.n_layers());
  const std::vector<uint32_t> ids = prompt_ids(16, m.n_vocab());
  const Model::SeqStep step[] = {{ids.data(), 1, 0, &a, {}, nullptr}, {ids.data(), 16, 0, &b, {}, nullptr}};
  Status st = m.step_batch(step);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("16 rows"), std::string::npos) << st.error().text;
}

// Calls on an engine of 4 slots from 7 threads at once: each call gets
// exactly what it gets alone (greedy, a seed, a grammar), the three calls
// beyond the slots wait and take freed slots, and a consumer that goes
// away mid-run ends only its own call.
TEST(BatchScheduler, ConcurrentCallsMatchSoloCalls) {
  for (const char* golden : {"llama-bpe-q4_k", "qwen35-q8_0"}) {
    SCOPED_TRACE(golden);
    const std::string path = fixture_path(golden);
    QUARN_REQUIRE_SHARED(path.empty() ? testing::shared_dir() + "/vocab" : path);
    auto solo = load_greedy(path);
    ASSERT_TRUE(solo);
    SamplerSettings greedy;
    greedy.temperature = 0.0f;
    greedy.repetition_penalty = 1.0f;
    LoadSettings opt;
    opt.verbose = false;
    opt.n_parallel = 4;
    auto loaded = Engine::load(path, greedy, opt);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    Engine& batched = *loaded.value();
    ASSERT_EQ(batched.n_parallel(), 4u);

    auto digits = std::make_shared<GrammarState>([&] {
      auto g = batched.build_grammar(GbnfConstraint::integer());
      EXPECT_TRUE(g.ok());
      return std::move(g.value());
    }());
    struct Job {
      std::string prompt;
      CallSettings call;
      size_t stop_after = 0;  // pieces before the consumer goes away (0: never)
    };
    std::vector<Job> jobs(7);
    const char* prompts[] = {"Hello world, this is", "The quick brown fox", "One two three four five six seven",
                             "A", "Numbers:", "Once upon a time there was a small engine", "Hello world, this is"};
    for (size_t i = 0; i < jobs.size(); ++i) {
      jobs[i].prompt = prompts[i];
      jobs[i].call.max_tokens = 6 + 3 * i;
      jobs[i].call.speculative = false;
    }
    jobs[1].call.temperature = 0.9f;  // sampled with a seed of its own
    jobs[1].call.seed = 1234;
    jobs[4].call.grammar = digits;
    jobs[2].call.logprobs = 3;
    jobs[5].stop_after = 2;
    jobs[3].call.stop_strings = {"e"};

    // Alone: one call after another on a one-slot engine.
    std::vector<Completion> want(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i].stop_after) continue;
      auto r = solo->complete(jobs[i].prompt, jobs[i].call, {}, false);
      ASSERT_TRUE(r.ok()) << r.error().text;
      want[i] = r.value();
    }
    // Together.
    std::vector<Result<Completion>> got(jobs.size(), Error("not run"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i)
      threads.emplace_back([&, i] {
        size_t pieces = 0;
        PieceSink sink = [&](std::string_view) { return jobs[i].stop_after == 0 || ++pieces < jobs[i].stop_after; };
        got[i] = batched.complete(jobs[i].prompt, jobs[i].call, sink, false);
      });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      ASSERT_TRUE(got[i].ok()) << got[i].error().text;
      if (jobs[i].stop_after) {
        EXPECT_EQ(got[i].value().finish_reason, "stop");
        continue;
      }
      EXPECT_EQ(got[i].value().text, want[i].text);
      EXPECT_EQ(got[i].value().finish_reason, want[i].finish_reason);
      EXPECT_EQ(got[i].value().completion_tokens, want[i].completion_tokens);
      ASSERT_EQ(got[i].value().logprobs.size(), want[i].logprobs.size());
      for (size_t t = 0; t < want[i].logprobs.size(); ++t) EXPECT_EQ(got[i].value().logprobs[t].logprob, want[i].logprobs[t].logprob);
    }
    // The grammar held.
    for (char ch : got[4].value().text) EXPECT_TRUE((ch >= '0' && ch <= '9') || ch == '-') << got[4].value().text;
    // A repeated prompt reuses a slot's cache (where the layers' state can
    // be cut back: not DeltaNet's) and repeats its numbers.
    auto again = batched.complete(jobs[0].prompt, jobs[0].call, {}, false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().text, want[0].text);
    if (std::string(golden) != "qwen35-q8_0") EXPECT_GT(again.value().reused_tokens, 0u);
    // A call running alone verifies drafts (here at every step), and its
    // tokens are those of plain steps, also where a DeltaNet state has to
    // go back.
    CallSettings spec;
    spec.max_tokens = 24;
    spec.speculative = true;
    spec.speculative_every_step = true;
    CallSettings plain = spec;
    plain.speculative = false;
    plain.speculative_every_step = false;
    const std::string text = "one two three one two three one two three one two";
    auto drafted = batched.complete(text, spec, {}, false);
    ASSERT_TRUE(drafted.ok()) << drafted.error().text;
    auto alone = solo->complete(text, plain, {}, false);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(drafted.value().text, alone.value().text);
    EXPECT_GT(batched.metrics().drafted_tokens, 0u);
  }
}

}  // namespace
}  // namespace quarn
