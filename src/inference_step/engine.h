// A loaded model ready to generate: the facade the Python module and the
// tools use. Every method here runs on the caller's thread; the caller
// serialises calls (the Python engine mutex does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quarn {

class GrammarState;
struct GbnfConstraint;
struct MetricsSnapshot;
namespace gbnf {
class Vocabulary;
}
struct EngineState;

// The engine-wide sampling values given at load time.
struct SamplerSettings {
  float temperature = 0.7f;
  float top_p = 0.9f;
  uint64_t top_k = 40;
  float repetition_penalty = 1.1f;
};

// Settings of one generation call. Sampling values that are set override
// the engine's for this call only.
struct CallSettings {
  uint64_t max_tokens = 512;
  std::optional<float> temperature, top_p, repetition_penalty;
  std::optional<uint64_t> top_k;
  std::vector<std::string> stop_strings;
  // Grammar for this call (cloned at the start of the call); when null the
  // engine's grammar slot is used.
  std::shared_ptr<const GrammarState> grammar;
  // Streams: no pieces on the console, but the speed line (two decimals)
  // while generating and the metrics box at a normal end.
  bool stream_report = false;
  // Fixed sampling seed for reproducible runs; unset = entropy.
  std::optional<uint64_t> seed;
  // Sees each step's raw logits (one per vocabulary entry) before sampling;
  // for tests and comparisons with other engines. May be empty.
  std::function<void(std::span<const float>)> on_logits;
};

// Receives each generated piece; returning false stops the generation
// after that piece (the consumer went away).
using PieceSink = std::function<bool(std::string_view piece)>;

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Maps the file, reads its header, builds tokenizer and configuration and
  // assembles everything generation needs. Prints the load lines.
  static Result<std::unique_ptr<Engine>> load(const std::string& path, const SamplerSettings& sampler);

  uint64_t vocab_size() const;
  const std::vector<std::string>& token_texts() const;
  std::vector<uint32_t> tokenize(std::string_view text, bool add_special) const;
  std::string detokenize(const std::vector<uint32_t>& ids) const;
  // False for a vocabulary-only file: it tokenizes but cannot generate.
  bool can_generate() const;

  // Runs one generation call. With `echo` the pieces, the speed line and
  // the metrics box go to the console; `on_piece` (may be empty) receives
  // every piece as it is produced. Returns the generated text.
  Result<std::string> generate(const std::string& prompt, const CallSettings& call,
                               const PieceSink& on_piece, bool echo);

  // The token texts as the grammar engine sees them (built on first use).
  std::shared_ptr<const gbnf::Vocabulary> grammar_vocabulary();
  Result<GrammarState> build_grammar(const GbnfConstraint& c);
  void set_grammar(std::unique_ptr<GrammarState> g);
  void clear_grammar();
  bool has_grammar() const;
  // End-of-sequence ids, for grammar completion and the stream drivers.
  const std::vector<uint32_t>& eog_ids() const;

  // Clears the conversation state (KV cache, metrics, last hidden state).
  void reset();
  MetricsSnapshot metrics() const;
  // Ids of the latest call: what it was fed as the prompt, what it generated.
  const std::vector<uint32_t>& last_prompt_ids() const;
  const std::vector<uint32_t>& last_generated_ids() const;

  EngineState& state() { return *state_; }

 private:
  explicit Engine(std::unique_ptr<EngineState> s);
  std::unique_ptr<EngineState> state_;
};

}  // namespace quarn
