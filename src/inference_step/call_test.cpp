// One engine over several calls: the context window, prompt reuse (also
// where a sliding window cannot go back), quiet loads, interruption, and the
// context size reaching the family's load.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "inference_step/engine.h"
#include "metrics/metrics.h"
#include "model/fixture.h"
#include "util/test_paths.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

std::string bundled_vocab() { return testing::source_dir() + "/python/quarn/models/default.gguf"; }

std::string fixture(const std::string& name, FixtureSpec s) {
  s.vocab_path = bundled_vocab();
  const std::string path =
      (fs::path(::testing::TempDir()) / ("quarn-call-" + std::to_string(::getpid()) + "-" + name + ".gguf")).string();
  Status st = write_fixture_model(s, path);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
  return path;
}

std::unique_ptr<Engine> load(const std::string& path, LoadSettings opt = {}) {
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  greedy.repetition_penalty = 1.0f;
  opt.verbose = false;
  auto e = Engine::load(path, greedy, opt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
  return e.ok() ? std::move(e.value()) : nullptr;
}

CallSettings tokens(uint64_t n) {
  CallSettings c;
  c.max_tokens = n;
  c.logit_bias = {{2, -100.0f}};  // no end of sequence: fixed lengths
  return c;
}

Completion run(Engine& e, const std::string& prompt, const CallSettings& c) {
  auto r = e.complete(prompt, c, PieceSink(), /*echo=*/true);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? r.value() : Completion{};
}

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i % 3 ? " river" : " stone") + std::to_string(i % 7);
  return s;
}

// Calls that share a prefix with what the cache holds feed only the rest and
// produce what a fresh engine produces.
TEST(Calls, PromptReuseMatchesAFreshEngine) {
  QUARN_REQUIRE_SHARED(bundled_vocab());
  struct Case {
    std::string what;
    FixtureSpec spec;
  };
  FixtureSpec full;
  FixtureSpec windowed;
  windowed.arch = "gemma2";
  windowed.keys.push_back({"attention.sliding_window", FixtureKey::Kind::U32, 8, ""});
  for (const Case& c : {Case{"full attention", full}, Case{"sliding window", windowed}}) {
    const std::string path = fixture(c.what == "full attention" ? "full" : "window", c.spec);
    auto e = load(path);
    ASSERT_NE(e, nullptr);
    // A long first call (the windowed layers drop old positions), then
    // prompts sharing all of it, most of it and little of it.
    const std::string first = words(60);
    Completion a = run(*e, first, tokens(150));
    const std::vector<std::string> next = {first + a.text + " and", first + " later", words(3) + " else"};
    for (const std::string& p : next) {
      Completion got = run(*e, p, tokens(6));
      const uint64_t reused = e->metrics().reused_tokens;
      auto fresh = load(path);
      Completion want = run(*fresh, p, tokens(6));
      EXPECT_EQ(got.text, want.text) << c.what << ": " << p.substr(p.size() - 10);
      EXPECT_LT(reused, got.prompt_tokens) << c.what;
      // A short shared prefix lies before what the windowed layers kept:
      // those calls fall back to a full prefill.
      const bool short_prefix = &p == &next.back();
      if (short_prefix && c.what == "sliding window")
        EXPECT_EQ(reused, 0u);
      else
        EXPECT_GT(reused, 0u) << c.what << ": " << p.substr(p.size() - 10);
    }
    // The same prompt twice keeps every position, with the last one's
    // logits, and repeats the first call.
    Completion once = run(*e, first, tokens(4));
    Completion twice = run(*e, first, tokens(4));
    EXPECT_EQ(e->metrics().reused_tokens, e->last_prompt_ids().size()) << c.what;
    EXPECT_EQ(twice.text, once.text) << c.what;
    fs::remove(path);
  }
}

TEST(Calls, WindowBoundsPromptAndGeneration) {
  QUARN_REQUIRE_SHARED(bundled_vocab());
  const std::string path = fixture("ctx", FixtureSpec{});
  LoadSettings opt;
  opt.n_ctx = 24;
  auto e = load(path, opt);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->n_ctx(), 24u);
  Completion c = run(*e, "Hello there", tokens(100));
  EXPECT_EQ(c.finish_reason, "length");
  EXPECT_EQ(c.prompt_tokens + c.completion_tokens - 1, 24u);
  auto r = e->complete(words(30), tokens(1), PieceSink(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("context window of 24 tokens"), std::string::npos) << r.error().text;
  auto dflt = load(path);
  EXPECT_EQ(dflt->n_ctx(), 512u);  // the file's context length
  fs::remove(path);
}

TEST(Calls, QuietEngineWritesNothing) {
  QUARN_REQUIRE_SHARED(bundled_vocab());
  const std::string path = fixture("quiet", FixtureSpec{});
  LoadSettings opt;
  opt.n_ctx = 2048;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto e = load(path, opt);
  ASSERT_NE(e, nullptr);
  run(*e, words(200), tokens(5));  // chunked prefill included
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  fs::remove(path);
}

TEST(Calls, InterruptionStopsAtATokenAndKeepsTheEngineUsable) {
  QUARN_REQUIRE_SHARED(bundled_vocab());
  const std::string path = fixture("interrupt", FixtureSpec{});
  auto e = load(path);
  ASSERT_NE(e, nullptr);
  int asked = 0;
  CallSettings c = tokens(50);
  c.interrupted = [&] { return ++asked > 3; };
  auto r = e->complete("Hello", c, PieceSink(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "generation interrupted");
  EXPECT_EQ(e->last_generated_ids().size(), 3u);
  Completion after = run(*e, "Hello", tokens(4));
  auto fresh = load(path);
  EXPECT_EQ(after.text, run(*fresh, "Hello", tokens(4)).text);
  fs::remove(path);
}

// The Phi-3 family picks its long or short RoPE factors from the engine's
// context size.
TEST(Calls, ContextSizeReachesTheFamily) {
  QUARN_REQUIRE_SHARED(bundled_vocab());
  FixtureSpec s;
  s.arch = "phi3";
  s.ctx = 4096;
  s.optional = {"rope_factors"};
  s.keys.push_back({"rope.scaling.original_context_length", FixtureKey::Kind::U32, 512, ""});
  const std::string path = fixture("phi3", s);
  struct Case {
    uint64_t n_ctx;
    std::string want;
  } cases[] = {{0, "longrope=long (context 4096"}, {256, "longrope=short (context 256"},
               {2048, "longrope=long (context 2048"}};
  for (const Case& c : cases) {
    LoadSettings opt;
    opt.n_ctx = c.n_ctx;
    ::testing::internal::CaptureStdout();
    auto e = Engine::load(path, SamplerSettings{}, opt);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(e.ok()) << e.error().text;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.n_ctx << ": " << out;
  }
  fs::remove(path);
}

}  // namespace
}  // namespace quarn
