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
#include <utility>
#include <vector>

#include "kernels/attention_kernels.h"
#include "loader/model_config.h"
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

// How an engine is loaded, beyond its sampling values.
struct LoadSettings {
  // Context window in positions; 0: the file's trained context length.
  uint64_t n_ctx = 0;
  // False: no console lines at all, neither while loading nor from calls.
  bool verbose = true;
  // True: the weights are read in place from a shared read-only map of the
  // file. False: they are read once into the process's own memory (huge
  // pages where available; about the file's size stays resident).
  bool use_mmap = true;
  // Seeds the engine's sampler for reproducible runs; unset = entropy.
  std::optional<uint64_t> seed;
  // How the key/value cache stores keys and values.
  kernels::KvType kv_type = kernels::KvType::F16;
  // Speculative decoding (prompt lookup) for calls that do not choose;
  // unset: the engine decides (on for greedy calls, off when sampling).
  std::optional<bool> speculative;
  // Sequences decoded together: calls from several threads run at once,
  // each on its own slot (1: one call at a time, the single-sequence loop).
  uint32_t n_parallel = 1;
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
  // Further sampling steps (see SamplingParams); unset = the engine's.
  std::optional<float> min_p, presence_penalty, frequency_penalty;
  std::vector<std::pair<uint32_t, float>> logit_bias;
  // Log-probabilities of each generated token and of the `logprobs` most
  // likely alternatives, from the model's raw distribution; unset = none.
  std::optional<uint32_t> logprobs;
  // Asked once per token; returning true stops the call with an
  // "interrupted" error (the engine stays usable).
  std::function<bool()> interrupted;
  // Sees each step's raw logits (one per vocabulary entry) before sampling;
  // for tests and comparisons with other engines. May be empty.
  std::function<void(std::span<const float>)> on_logits;
  // Speculative decoding for this call: true, false, or unset (the
  // engine's setting). It never changes a greedy token; when sampling it
  // keeps the distribution (not the exact draws of a seed).
  std::optional<bool> speculative;
  // Verify whatever drafts there are at every step, without backing off
  // (tests and benchmarks of the draft path).
  bool speculative_every_step = false;
};

// One generated token with its log-probability and the most likely
// alternatives (id, log-probability), most likely first.
struct TokenLogprob {
  uint32_t id = 0;
  float logprob = 0.0f;
  std::vector<std::pair<uint32_t, float>> top;
};

// What a generation call produced and why it ended: "stop" (an end token or
// a stop string), "length" (max_tokens or the context window is full) or
// "grammar" (the grammar allows no further token).
struct Completion {
  std::string text;
  std::string finish_reason;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t reused_tokens = 0;  // prompt positions kept from the previous call
  std::vector<TokenLogprob> logprobs;
};

// What rendering a chat prompt needs from the file.
struct ChatInfo {
  std::optional<std::string> chat_template;  // tokenizer.chat_template
  std::string bos_text, eos_text;
  bool adds_bos = false;  // generation puts the BOS id in front of the prompt
  std::string path;
};

// What a model file is for: generating text, embedding texts (an encoder
// family, or a file whose {arch}.pooling_type pools) or scoring query and
// document pairs (rank pooling).
enum class ModelKind : uint8_t { Generation, Embedding, Rerank };
std::string_view kind_name(ModelKind k);  // "generation", "embedding", "rerank"

// How the rows of a text become one vector ({arch}.pooling_type values).
enum class Pooling : uint8_t { None = 0, Mean = 1, Cls = 2, Last = 3, Rank = 4 };
std::string_view pooling_name(Pooling p);  // "none", "mean", "cls", "last", "rank"
std::optional<Pooling> pooling_from_name(std::string_view name);

struct EmbedOptions {
  std::optional<Pooling> pooling;  // unset: the file's
  bool normalize = true;           // L2-normalise each vector (not class scores)
  bool truncate = false;           // cut texts longer than the window instead of failing
};

// One vector per text (with Pooling::None, the text's token rows one after
// the other; with Pooling::Rank, its class scores).
struct Embeddings {
  Pooling pooling = Pooling::Mean;
  uint64_t dim = 0;  // values per vector (per token row with Pooling::None)
  std::vector<std::vector<float>> vectors;
  std::vector<uint64_t> n_tokens;  // tokens each text took (after truncation)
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
  static Result<std::unique_ptr<Engine>> load(const std::string& path, const SamplerSettings& sampler,
                                              const LoadSettings& options = {});

  // The context window (positions) and whether the console is on.
  uint64_t n_ctx() const;
  bool verbose() const;

  uint64_t vocab_size() const;
  const std::vector<std::string>& token_texts() const;
  std::vector<uint32_t> tokenize(std::string_view text, bool add_special) const;
  std::string detokenize(const std::vector<uint32_t>& ids) const;
  ChatInfo chat_info() const;
  // False for a vocabulary-only file: it tokenizes but cannot generate.
  bool can_generate() const;
  // What the file is for, its pooling, and its metadata.
  ModelKind kind() const;
  Pooling pooling() const;
  const MetadataMap& metadata() const;
  // The longest text (in tokens) embed and rerank take.
  uint64_t embedding_window() const;

  // Embeds texts (tokenized with the file's special tokens) or token ids.
  // Texts of an encoder go through together, each attending only within
  // itself; decoder files take them one at a time. A text longer than the
  // window fails with both numbers unless truncation is asked for.
  Result<Embeddings> embed(const std::vector<std::string>& texts, const EmbedOptions& opt);
  Result<Embeddings> embed_ids(std::vector<std::vector<uint32_t>> texts, const EmbedOptions& opt);
  // Relevance of each document to the query, in document order: the first
  // class score of the pair [BOS] query [EOS] [SEP] document [EOS] (each
  // special token where the vocabulary puts one).
  Result<std::vector<float>> rerank(const std::string& query, const std::vector<std::string>& documents,
                                    bool truncate);

  // Runs one generation call. With `echo` the pieces, the speed line and
  // the metrics box go to the console; `on_piece` (may be empty) receives
  // every piece as it is produced. Returns the generated text.
  Result<std::string> generate(const std::string& prompt, const CallSettings& call,
                               const PieceSink& on_piece, bool echo);
  // The same, returning the text with its finish reason and token counts.
  // Consecutive calls keep the cached positions of their common prefix.
  Result<Completion> complete(const std::string& prompt, const CallSettings& call, const PieceSink& on_piece,
                              bool echo);

  // The token texts as the grammar engine sees them (built on first use).
  std::shared_ptr<const gbnf::Vocabulary> grammar_vocabulary();
  Result<GrammarState> build_grammar(const GbnfConstraint& c);
  void set_grammar(std::unique_ptr<GrammarState> g);
  void clear_grammar();
  bool has_grammar() const;
  // End-of-sequence ids, for grammar completion and the stream drivers.
  const std::vector<uint32_t>& eog_ids() const;

  // Slots of calls that run together (1: calls run one at a time and the
  // caller serialises them; more: complete() may be called from several
  // threads at once).
  uint32_t n_parallel() const;

  // Clears the conversation state (KV cache, metrics, last hidden state).
  void reset();
  MetricsSnapshot metrics() const;
  // Ids of the latest call: what it was fed as the prompt, what it generated.
  std::vector<uint32_t> last_prompt_ids() const;
  std::vector<uint32_t> last_generated_ids() const;

  EngineState& state() { return *state_; }

 private:
  explicit Engine(std::unique_ptr<EngineState> s);
  std::unique_ptr<EngineState> state_;
};

}  // namespace quarn
