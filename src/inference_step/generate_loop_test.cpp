// Edge cases of the synchronous generation loop and its console output:
// no steps at all, an end of sequence at the first step, the smallest
// chunked prefill, and the metrics box after a normal call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/parity_golden.h"
#include "metrics/metrics.h"
#include "inference_step/stream_text.h"
#include "tokenizer/small_bpe_vocab.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/utf8.h"
#include "tensor/types.h"
#include "util/test_paths.h"
#include "vantor/gguf.h"
#include "vantor/random_model.h"
#include "vantor/writer.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Top border of the metrics box. It is ┌, three ─, the 19-character " Inference Metrics " and
// three ─ and ┐, so 27 codepoints; MetricsBoxAfterANormalCall checks that width.
const char* const kTitle = "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 Inference Metrics "
                           "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90";  // ┌─── Inference Metrics ───┐
const std::string kBar = "\xE2\x94\x82";                                       // │
// Bottom border: └, 25 ─ and ┘, also 27 codepoints, so it matches the width of kTitle.
std::string bottom() {
  std::string s = "\xE2\x94\x94";  // └
  for (int i = 0; i < 25; ++i) s += "\xE2\x94\x80";
  return s + "\xE2\x94\x98";  // ┘
}
// A fixed middle row that every test expects word for word after each call, so it carries no
// measured value. Like the other middle rows it is 29 codepoints wide, two more than the borders.
const std::string kPipeline = kBar + " Pipeline \xCF\x81:       100.0%  " + kBar;

// Splits on '\n' and always pushes the piece after the last newline. Text that ends in "\n"
// therefore yields a trailing empty string, which the tests count as a line: "a\nb\n" gives {"a",
// "b", ""}.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
  out.push_back(s.substr(b));
  return out;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte character
// counts once. For example, ─ is three bytes but adds 1.
size_t codepoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Every test in the suite shares one temporary directory, created once before the first test and
// removed after the last. The process id in its name keeps runs in separate processes apart.
class GenerateLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dir_ is a raw pointer created here and deleted only in TearDownTestSuite.
    dir_ = new fs::path(fs::path(::testing::TempDir()) / ("quarn-generate-loop-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // A tiny model with a fixed seed. Writing it twice from the same spec gives the same weights,
  // and the end-of-sequence test depends on that to reproduce its first greedy pick.
  static vantor::RandomModelSpec small_spec(const std::string& vocab_path) {
    vantor::RandomModelSpec s;
    s.vocab_path = vocab_path;
    s.hidden = 64;
    s.layers = 2;
    s.ffn = 128;
    s.seed = 5;
    return s;
  }
  // The bundled model's SentencePiece vocabulary (2048 pieces, byte fallback).
  static std::string spm_vocab() { return testing::source_dir() + "/python/quarn/models/default.gguf"; }

  // Writes the random model to the suite directory, then loads it with temperature 0 and a
  // repetition penalty of 1, so each call's tokens are fixed by the weights. Failures are reported
  // with EXPECT and return nullptr, so every caller must ASSERT_NE before use.
  static std::unique_ptr<Engine> load(const vantor::RandomModelSpec& spec, const std::string& file) {
    const std::string path = (*dir_ / file).string();
    Status st = vantor::write_random_model(spec, path);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
    SamplerSettings greedy;
    greedy.temperature = 0.0f;
    greedy.repetition_penalty = 1.0f;
    auto e = Engine::load(path, greedy);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
    return e.ok() ? std::move(e.value()) : nullptr;
  }

  struct Console {
    std::string out, err;
  };
  // Captures stdout and stderr around one generate call with echo on. When pieces is given, each
  // streamed piece is appended to it. The callback always returns true.
  static Result<std::string> run(Engine& e, const std::string& prompt, uint64_t max_tokens, Console* console,
                                 std::vector<std::string>* pieces = nullptr) {
    CallSettings call;
    call.max_tokens = max_tokens;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = e.generate(prompt, call, [&](std::string_view p) {
      if (pieces) pieces->emplace_back(p);
      return true;
    }, /*echo=*/true);
    // These reads end the captures begun above, so they must run on every path after generate
    // returns.
    console->out = ::testing::internal::GetCapturedStdout();
    console->err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  static fs::path* dir_;
};
fs::path* GenerateLoop::dir_ = nullptr;

TEST_F(GenerateLoop, MaxTokensZeroRunsNoStepAndPrintsOnlyTheEndAndTheBox) {
  auto e = load(small_spec(spm_vocab()), "small.gguf");
  ASSERT_NE(e, nullptr);
  Console con;
  auto r = run(*e, "Hello world", 0, &con);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), "");
  // The output holds only the newline that ends the empty echoed text, then a box with just the
  // Tokens and Pipeline rows. There are no TTFT, Tokens/sec or Total time rows when no token was
  // generated.
  const std::string want = std::string("\n") + kTitle + "\n" + kBar + " Tokens:               0   " + kBar + "\n" +
                           kPipeline + "\n" + bottom() + "\n";
  EXPECT_EQ(con.out, want);
  EXPECT_EQ(con.err.find("Prefill"), std::string::npos);  // no step ran
  MetricsSnapshot m = e->metrics();
  EXPECT_EQ(m.generated_tokens, 0u);
  // The prompt is still tokenized and counted even though no step runs.
  EXPECT_EQ(m.prompt_tokens, e->last_prompt_ids().size());
  EXPECT_EQ(m.prompt_tokens, 5u);  // <s> ▁H ell o ▁world, as the reference tokenizes it
  EXPECT_TRUE(e->last_generated_ids().empty());
}

TEST_F(GenerateLoop, EndOfSequenceAtTheFirstStepGivesEmptyTextAndCountsOneStep) {
  // Find the model's first greedy pick, then rebuild the same weights with a
  // vocabulary whose end-of-sequence id is that pick.
  const std::string prompt = "Once upon a time";
  uint32_t first = 0;
  {
    auto e = load(small_spec(spm_vocab()), "small.gguf");
    ASSERT_NE(e, nullptr);
    CallSettings call;
    call.max_tokens = 1;
    // No callback and echo off: only last_generated_ids is needed here.
    auto r = e->generate(prompt, call, nullptr, false);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(e->last_generated_ids().size(), 1u);
    first = e->last_generated_ids()[0];
  }
  auto vocab = vantor::read_gguf_file(spm_vocab());
  ASSERT_TRUE(vocab.ok());
  vantor::GgufWriter w;
  // Copies every metadata key of the bundled vocabulary and then overrides only the
  // end-of-sequence id, so tokenization stays the same.
  for (const auto& [k, v] : vocab->metadata) ASSERT_TRUE(w.set(k, v).ok());
  w.set_u32("tokenizer.ggml.eos_token_id", first);
  const std::string vocab2 = (*dir_ / "vocab-eos.gguf").string();
  ASSERT_TRUE(w.write_file(vocab2).ok());

  // Same spec, and so the same weights, as the first engine: its first greedy pick is now the
  // end-of-sequence id.
  auto e = load(small_spec(vocab2), "small-eos.gguf");
  ASSERT_NE(e, nullptr);
  Console con;
  auto r = run(*e, prompt, 16, &con);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value(), "");
  EXPECT_TRUE(e->last_generated_ids().empty());
  MetricsSnapshot m = e->metrics();
  // The end-of-sequence step counts as one generated token in the metrics. It appears neither in
  // last_generated_ids nor in the returned text.
  EXPECT_EQ(m.generated_tokens, 1u);
  EXPECT_EQ(m.tokens_per_second, 0.0);
  // The only step is also the first, so time to first token equals the total time.
  EXPECT_DOUBLE_EQ(m.time_to_first_token_ms, m.total_time_ms);

  // Ten lines: "", "[EOS]", "", title, TTFT, Tokens, Total time, Pipeline, bottom and a final "".
  // This box has no Tokens/sec row.
  std::vector<std::string> out = lines_of(con.out);
  // "\n[EOS]\n", the end "\n", then the box and its newline
  ASSERT_EQ(out.size(), 10u) << con.out;
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "[EOS]");
  EXPECT_EQ(out[2], "");
  EXPECT_EQ(out[3], kTitle);
  // rfind(x, 0) == 0 is a prefix test, used where the row holds a measured time.
  EXPECT_EQ(out[4].rfind(kBar + " TTFT:", 0), 0u);
  EXPECT_EQ(out[5], kBar + " Tokens:               1   " + kBar);
  EXPECT_EQ(out[6].rfind(kBar + " Total time:", 0), 0u);
  EXPECT_EQ(out[7], kPipeline);
  EXPECT_EQ(out[8], bottom());
  EXPECT_EQ(out[9], "");
}

TEST_F(GenerateLoop, MetricsBoxAfterANormalCall) {
  auto e = load(small_spec(spm_vocab()), "small.gguf");
  ASSERT_NE(e, nullptr);
  Console con;
  std::vector<std::string> pieces;
  auto r = run(*e, "Once upon a time", 4, &con, &pieces);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(e->last_generated_ids().size(), 4u);
  ASSERT_EQ(pieces.size(), 4u);
  std::string echoed;
  for (const auto& p : pieces) echoed += p;
  // Stdout starts with the echoed pieces, followed by exactly one newline.
  ASSERT_EQ(con.out.rfind(echoed + "\n", 0), 0u) << "the pieces are echoed first";
  EXPECT_EQ(r.value(), e->detokenize(e->last_generated_ids()));

  // Everything after the echoed text and its newline is the box.
  std::vector<std::string> box = lines_of(con.out.substr(echoed.size() + 1));
  ASSERT_EQ(box.size(), 8u) << con.out;  // 7 box lines and the final newline
  EXPECT_EQ(box[0], kTitle);
  // Each measured field is five characters of digits or spaces, a point and one digit, so a
  // right-aligned value keeps the row at a fixed width.
  EXPECT_TRUE(std::regex_match(box[1], std::regex(kBar + " TTFT:           [ 0-9]{5}\\.[0-9]ms " + kBar))) << box[1];
  EXPECT_TRUE(std::regex_match(box[2], std::regex(kBar + " Tokens/sec:     [ 0-9]{5}\\.[0-9]   " + kBar)))
      << box[2];
  EXPECT_EQ(box[3], kBar + " Tokens:               4   " + kBar);
  EXPECT_TRUE(std::regex_match(box[4], std::regex(kBar + " Total time:     [ 0-9]{5}\\.[0-9]s  " + kBar))) << box[4];
  EXPECT_EQ(box[5], kPipeline);
  EXPECT_EQ(box[6], bottom());
  EXPECT_EQ(box[7], "");
  EXPECT_EQ(codepoints(box[0]), 27u);
  EXPECT_EQ(codepoints(box[6]), 27u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(codepoints(box[i]), 29u) << box[i];

  // The prefill progress line goes to stderr. Its layer count of 2 comes from small_spec.
  EXPECT_NE(con.err.find("\n  \xE2\x9C\x93 Prefill: 2 layers in "), std::string::npos) << con.err;
  MetricsSnapshot m = e->metrics();
  EXPECT_EQ(m.generated_tokens, 4u);
  EXPECT_EQ(m.prompt_tokens, 6u);  // <s> ▁On ce ▁upon ▁a ▁time
}

// A byte-level vocabulary has tokens that end inside a character. When
// max_tokens stops the generation right after one, the returned text and the
// pieces leave that unfinished character out (no U+FFFD).
TEST_F(GenerateLoop, ACharacterThatMaxTokensCutIsLeftOut) {
  const std::string vocab = (*dir_ / "small-bpe.gguf").string();
  ASSERT_TRUE(testing::write_small_bpe_vocab(vocab).ok());
  auto e = load(small_spec(vocab), "small-bpe-model.gguf");
  ASSERT_NE(e, nullptr);
  // Built from the same data as the written vocabulary, so it maps the engine's ids to their
  // bytes.
  const Tokenizer tok(testing::small_bpe_tokenizer_data());  // the same ids
  CallSettings call;
  // Temperature 1 with no top-k or top-p cut, so different seeds give different outputs.
  call.temperature = 1.0f;
  call.top_k = 0;
  call.top_p = 1.0f;
  call.repetition_penalty = 1.0f;
  // A seeded run and a length after which its bytes end inside a character.
  size_t cut = 0;
  std::string bytes;
  // Tries up to 40 seeds with 48 tokens each. Both loops stop at the first token prefix whose
  // bytes end inside a character, so bytes holds exactly the first cut tokens. call.seed keeps
  // that seed, because the loop increments only its own counter.
  for (uint64_t seed = 1; seed <= 40 && cut == 0; ++seed) {
    call.seed = seed;
    call.max_tokens = 48;
    ASSERT_TRUE(e->generate("The", call, nullptr, false).ok());
    bytes.clear();
    const std::vector<uint32_t>& ids = e->last_generated_ids();
    for (size_t k = 0; k < ids.size() && cut == 0; ++k) {
      bytes += tok.token_bytes(ids[k]);
      StreamText whole;
      whole.push(bytes);
      whole.finish_cut();
      // The cut decoding differs from the lossy decoding only for such a prefix, and cut records
      // its length in tokens.
      if (whole.text() != tok::utf8_lossy(bytes)) cut = k + 1;
    }
  }
  ASSERT_GT(cut, 0u) << "no run ended a token inside a character";
  StreamText expected;
  expected.push(bytes);
  expected.finish_cut();

  // Reruns the same seed, stopping after exactly cut tokens.
  call.max_tokens = cut;
  std::vector<std::string> pieces;
  auto r = e->generate("The", call, [&](std::string_view p) {
    pieces.emplace_back(p);
    return true;
  }, false);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(e->last_generated_ids().size(), cut);
  EXPECT_EQ(r.value(), expected.text());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  // The streamed pieces, joined, must equal the returned text.
  EXPECT_EQ(joined, r.value());
}

// The smallest context that is prefilled in chunks: 513 ids, one chunk of
// 512 and a first step that feeds the last id at position 512. The golden's
// case of exactly 513 ids also pins the generated ids to the reference's.
TEST_F(GenerateLoop, A513IdContextIsPrefilledAsOneChunk) {
  using testing::Json;
  const Json golden = testing::read_parity_golden("llama-spm-f32");
  QUARN_REQUIRE_SHARED(testing::parity_model_spec(golden["model"]).vocab_path);
  const Json* exact = nullptr;
  // Picks the golden case whose prompt has exactly 513 ids. If several match, the last one wins.
  for (const Json& c : golden["cases"].array)
    if (c["prompt_ids"].size() == 513) exact = &c;
  ASSERT_NE(exact, nullptr);
  const vantor::RandomModelSpec spec = testing::parity_model_spec(golden["model"]);
  auto e = load(spec, "spm-f32.gguf");
  ASSERT_NE(e, nullptr);

  Console con;
  std::vector<std::string> pieces;
  auto r = run(*e, (*exact)["prompt"].string, 8, &con, &pieces);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(e->last_prompt_ids(), (*exact)["prompt_ids"].ids());
  // The chunk report must start stdout: 512 ids in one chunk starting at position 0.
  const std::string head =
      "Chunked prefill: 513 tokens \xE2\x86\x92 1 chunks of 512\n"
      "  Chunk 1/1 prefilled (512 tokens at pos 0)\n";
  EXPECT_EQ(con.out.rfind(head, 0), 0u) << con.out;
  EXPECT_EQ(e->metrics().prompt_tokens, 513u);

  const std::vector<uint32_t> want = (*exact)["ids"].ids();
  const std::vector<uint32_t>& got = e->last_generated_ids();
  ASSERT_EQ(got.size(), 8u);
  // At the first id that differs from the golden, the reference's margin at that step must be
  // under 0.05, a near tie. The loop then stops, because later steps continue from different
  // texts.
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      EXPECT_LT((*exact)["steps"][i]["margin"].num(), 0.05) << "step " << i;
      break;
    }
  }
}

}  // namespace
}  // namespace quarn
