// Generation under a grammar, end to end: random-weight models sample with
// many seeds under integer(), choice(), JSON mode and the reference's
// json.gbnf, and every output must be text the grammar accepts -- a complete
// string of the language when generation ended by itself, at least a valid
// prefix when max_tokens cut it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gbnf/gbnf.h"
#include "inference_step/engine.h"
#include "inference_step/stream_text.h"
#include "tokenizer/small_bpe_vocab.h"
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

std::string json_gbnf_path() { return testing::shared_dir() + "/grammars/json.gbnf"; }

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

  // A SentencePiece vocabulary (the bundled model's: whole-character pieces,
  // byte fallback) or a byte-level one (the tests' own: tokens that end
  // inside a UTF-8 character), under random weights.
  std::unique_ptr<Engine> load() {
    const std::string kind = GetParam();
    vantor::RandomModelSpec spec;
    if (kind == "spm") {
      spec.vocab_path = testing::source_dir() + "/python/quarn/models/default.gguf";
    } else {
      spec.vocab_path = (*dir_ / "small-bpe.gguf").string();
      Status st = testing::write_small_bpe_vocab(spec.vocab_path);
      EXPECT_TRUE(st.ok()) << st.error().text;
    }
    spec.hidden = 64;
    spec.layers = 2;
    spec.ffn = 128;
    spec.seed = 11;
    const std::string path = (*dir_ / (kind + ".model.gguf")).string();
    Status written = vantor::write_random_model(spec, path);
    EXPECT_TRUE(written.ok()) << written.error().text;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto loaded = Engine::load(path, SamplerSettings{});
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loaded.ok()) << loaded.error().text;
    return loaded.ok() ? std::move(loaded.value()) : nullptr;
  }

  static void sample_under(Engine& engine, const std::vector<Case>& cases);

  static fs::path* dir_;
};
fs::path* GrammarGeneration::dir_ = nullptr;

void GrammarGeneration::sample_under(Engine& engine, const std::vector<Case>& cases) {
  constexpr uint64_t kMaxTokens = 64;
  constexpr uint64_t kSeeds = 12;
  for (const Case& c : cases) {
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
      // The text is those bytes decoded. A byte-level token may end inside
      // a character: when max_tokens cut the generation there, that
      // unfinished character is left out.
      StreamText decoded;
      decoded.push(spelled);
      if (engine.last_generated_ids().size() == kMaxTokens) decoded.finish_cut();
      else decoded.finish();
      EXPECT_EQ(text.value(), decoded.text()) << c.name << " seed " << seed;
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

TEST_P(GrammarGeneration, SampledOutputIsAcceptedByTheGrammar) {
  auto engine = load();
  ASSERT_NE(engine, nullptr);
  sample_under(*engine, {
                            {"integer", GbnfConstraint::integer()},
                            {"choice", GbnfConstraint::choice({"yes", "no", "maybe", "n/a"})},
                            {"json mode", GbnfConstraint::json_mode()},
                        });
}

TEST_P(GrammarGeneration, SampledOutputIsAcceptedByTheReferenceJsonGrammar) {
  QUARN_REQUIRE_SHARED(json_gbnf_path());
  auto engine = load();
  ASSERT_NE(engine, nullptr);
  sample_under(*engine, {{"json.gbnf", GbnfConstraint::from_grammar(read_file(json_gbnf_path()))}});
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, GrammarGeneration, ::testing::Values("spm", "bpe"),
                         [](const auto& info) {
                           return std::string(info.param) == "spm" ? std::string("SentencePiece")
                                                                   : std::string("ByteLevel");
                         });

}  // namespace
}  // namespace quarn
