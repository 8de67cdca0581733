// Generation under a grammar, end to end: random-weight models sample with
// many seeds under integer(), choice(), the shared json.gbnf and JSON mode,
// and every output must be text the grammar accepts -- a complete string of
// the language when generation ended by itself, at least a valid prefix when
// max_tokens cut it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gbnf/gbnf.h"
#include "inference_step/engine.h"
#include "util/test_paths.h"
#include "vantor/random_model.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Case {
  const char* name;
  GbnfConstraint constraint;
};

std::vector<Case> cases() {
  return {
      {"integer", GbnfConstraint::integer()},
      {"choice", GbnfConstraint::choice({"yes", "no", "maybe", "n/a"})},
      {"json.gbnf", GbnfConstraint::from_grammar(read_file(testing::shared_dir() + "/grammars/json.gbnf"))},
      {"json mode", GbnfConstraint::json_mode()},
  };
}

class GrammarGeneration : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::path(::testing::TempDir()) / ("quarn-grammar-gen-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path* dir_;
};
fs::path* GrammarGeneration::dir_ = nullptr;

// A SentencePiece vocabulary (whole-character pieces, byte fallback) and a
// byte-level one (tokens that end inside a UTF-8 character).
TEST_P(GrammarGeneration, SampledOutputIsAcceptedByTheGrammar) {
  vantor::RandomModelSpec spec;
  spec.vocab_path = testing::shared_dir() + "/vocab/" + GetParam();
  spec.hidden = 64;
  spec.layers = 2;
  spec.ffn = 128;
  spec.seed = 11;
  const std::string path = (*dir_ / (std::string(GetParam()) + ".model.gguf")).string();
  Status written = vantor::write_random_model(spec, path);
  ASSERT_TRUE(written.ok()) << written.error().text;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto loaded = Engine::load(path, SamplerSettings{});
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  Engine& engine = *loaded.value();

  constexpr uint64_t kMaxTokens = 64;
  constexpr uint64_t kSeeds = 12;
  for (const Case& c : cases()) {
    auto initial = engine.build_grammar(c.constraint);
    ASSERT_TRUE(initial.ok()) << c.name << ": " << initial.error().text;
    const auto shared = std::make_shared<const GrammarState>(initial.value());
    size_t ended = 0;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
      CallSettings call;
      call.max_tokens = kMaxTokens;
      call.temperature = 1.0f;
      call.top_k = 0;
      call.top_p = 1.0f;
      call.repetition_penalty = 1.0f;
      call.seed = seed;
      call.grammar = shared;
      auto text = engine.generate(seed % 2 ? "Answer:" : "{", call, nullptr, /*echo=*/false);
      ASSERT_TRUE(text.ok()) << c.name << " seed " << seed << ": " << text.error().text;

      // Replay the generated ids on a fresh state: each must be allowed
      // where it was taken, and together they must spell the returned text.
      GrammarState check = initial.value().clone();
      std::string spelled;
      for (uint32_t id : engine.last_generated_ids()) {
        ASSERT_TRUE(check.token_allowed(id)) << c.name << " seed " << seed << ": id " << id << " after \""
                                             << spelled << "\"";
        check.advance_token(id);
        spelled += engine.grammar_vocabulary()->text(id);
      }
      EXPECT_EQ(spelled, text.value()) << c.name << " seed " << seed;
      EXPECT_FALSE(check.is_dead()) << c.name << " seed " << seed << ": \"" << spelled << "\"";
      if (engine.last_generated_ids().size() < kMaxTokens) {
        ++ended;  // ended by itself: end of sequence, or nothing else allowed
        EXPECT_TRUE(check.is_complete()) << c.name << " seed " << seed << ": \"" << spelled << "\"";
      }
    }
    // Once an option is complete only the end of sequence is allowed: every
    // choice run ends by itself, so the completion path is exercised.
    if (c.constraint.kind == GbnfConstraint::Kind::Choice) {
      EXPECT_EQ(ended, kSeeds) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, GrammarGeneration,
                         ::testing::Values("ggml-vocab-llama-spm.gguf", "ggml-vocab-gpt-2.gguf"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.find("spm") != std::string::npos ? std::string("SentencePiece")
                                                                      : std::string("ByteLevel");
                         });

}  // namespace
}  // namespace quarn
