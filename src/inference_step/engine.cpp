/*
 * Loads a model file into an EngineState and exposes it through Engine. load opens the weights,
 * loads the model while a callback binds its architecture, and derives the kind and pooling from
 * the encoder flag and the pooling_type metadata. It then builds the KV cache, sampler, thread
 * pool, Model, and, for generation, an optional drafter and batch scheduler. The other methods
 * read or reset that shared state. complete routes each call to the batch scheduler when one
 * exists and to generate_sync otherwise.
 */
#include "inference_step/engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "inference_step/engine_state.h"
#include "loader/model_config.h"
#include "model/arch.h"
#include "util/console.h"

namespace quarn {

Engine::Engine(std::unique_ptr<EngineState> s) : state_(std::move(s)) {}
Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::load(const std::string& path, const SamplerSettings& settings,
                                             const LoadSettings& options) {
  ConsoleScope console(options.verbose);
  auto s = std::make_unique<EngineState>();
  s->verbose = options.verbose;
  s->path = path;
  // The streamer opens first because the check callback below looks up tensors through it.
  auto streamer = WeightStreamer::open(path, options.use_mmap);
  if (!streamer.ok()) return streamer.error();
  s->streamer = std::move(streamer.value());

  // The family binds its tensors and builds its plan before the model counts
  // as loaded: a file it cannot run is refused here, with the reason.
  std::unique_ptr<Architecture> arch;
  // Runs inside load_model. A file without token_embd.weight passes with arch left null, so it
  // gets no net and can_generate is false. A binding error rejects the whole load with its reason.
  auto check = [&](const LoadedModel& m) -> Status {
    if (s->streamer->find("token_embd.weight") == nullptr) return Status::Ok();  // a vocabulary only
    LoadOptions opt;
    opt.n_ctx = options.n_ctx;
    auto a = bind_architecture(m.config, m.metadata, *s->streamer, m.tokenizer.vocab_size(), opt);
    if (!a.ok()) return a.error();
    arch = std::move(a.value());
    if (console_enabled())
      std::printf("[Quarn] family=%s %s\n", std::string(arch->family()).c_str(), arch->summary.c_str());
    return Status::Ok();
  };
  auto model = load_model(path, check);
  if (!model.ok()) return model.error();
  s->model = std::move(model.value());

  const Tokenizer& tok = s->model.tokenizer;
  s->token_texts = tok.token_texts();
  s->vocab_size = tok.vocab_size();
  s->can_generate = arch != nullptr;
  if (arch) {
    // Encoders, and files whose pooling_type pools, embed (or rerank).
    const auto key = meta_uint(s->model.metadata, s->model.config.arch_name + ".pooling_type");
    // Values 1 to 4 map directly onto Mean through Rank; 0, larger values and a missing key do not
    // pool.
    const bool pools = key && *key >= 1 && *key <= 4;
    if (arch->encoder || pools) {
      // A key of 4 gives Rank and a Rerank kind. An encoder with no key gives Mean. An encoder
      // whose key is 0 gives None, because key is set, so !key is false.
      s->pooling = pools ? static_cast<Pooling>(*key) : arch->encoder && !key ? Pooling::Mean : Pooling::None;
      s->kind = s->pooling == Pooling::Rank ? ModelKind::Rerank : ModelKind::Embedding;
      s->can_generate = false;
    }
  }
  // An n_ctx of 0 means the file's max_seq_len.
  s->n_ctx = options.n_ctx ? options.n_ctx : s->model.config.max_seq_len;
  s->speculative = options.speculative;
  if (console_enabled()) {
    std::printf("CUDA not available (this build computes on the CPU only), falling back to CPU\n");
    std::fflush(stdout);
  }

  s->kv = KvCache(s->model.config.n_layers, options.kv_type);
  SamplingParams sp{settings.temperature, settings.top_p, settings.top_k, settings.repetition_penalty};
  // A seed gives a reproducible sampler. Drawing from entropy can fail, and that failure fails the
  // load.
  if (options.seed) {
    s->sampler = std::make_unique<Sampler>(Sampler::from_seed(sp, seed_from_u64(*options.seed)));
  } else {
    auto sampler = Sampler::from_entropy(sp);
    if (!sampler.ok()) return sampler.error();
    s->sampler = std::make_unique<Sampler>(std::move(sampler.value()));
  }
  s->settings = settings;

  // QUARN_THREADS pins the number of compute threads (benchmarks); by
  // default the pool takes every core the process may use.
  int threads = 0;
  // atoi turns non-numeric text into 0, which reaches the pool the same as an unset variable.
  if (const char* t = std::getenv("QUARN_THREADS")) threads = std::atoi(t);
  s->pool = std::make_unique<kernels::ThreadPool>(threads);
  if (arch) s->net = std::make_unique<Model>(std::move(arch), s->streamer.get(), s->pool.get());
  // keep_rows is set because the drafter reads hidden rows. embed_ids restores exactly this
  // setting after its decoder pass.
  if (s->net && s->kind == ModelKind::Generation && TrainedDrafter::available(*s->net)) {
    s->net->set_keep_rows(true);
    s->drafter = std::make_unique<TrainedDrafter>(*s->net, options.kv_type);
  }
  s->metrics.clear();
  if (options.n_parallel > 1 && s->net && s->kind == ModelKind::Generation)
    s->batch = std::make_unique<BatchScheduler>(*s, options.n_parallel);
  // new is used because the constructor is private, so make_unique could not call it.
  return std::unique_ptr<Engine>(new Engine(std::move(s)));
}

uint64_t Engine::vocab_size() const { return state_->vocab_size; }
uint64_t Engine::n_ctx() const { return state_->n_ctx; }
bool Engine::verbose() const { return state_->verbose; }
const std::vector<std::string>& Engine::token_texts() const { return state_->token_texts; }
bool Engine::can_generate() const { return state_->can_generate; }
const std::vector<uint32_t>& Engine::eog_ids() const { return state_->model.tokenizer.eog_ids(); }

ChatInfo Engine::chat_info() const {
  const Tokenizer& tok = state_->model.tokenizer;
  ChatInfo c;
  c.chat_template = meta_str(state_->model.metadata, "tokenizer.chat_template");
  c.bos_text = std::string(tok.token_bytes(tok.bos_token_id()));
  c.eos_text = std::string(tok.token_bytes(tok.eos_token_id()));
  c.adds_bos = tok.add_bos_token();
  c.path = state_->path;
  return c;
}

std::vector<uint32_t> Engine::tokenize(std::string_view text, bool add_special) const {
  EncodeOptions o;
  o.add_special = add_special;
  o.parse_special = true;
  return state_->model.tokenizer.encode(text, o);
}

std::string Engine::detokenize(const std::vector<uint32_t>& ids) const { return state_->model.tokenizer.decode(ids); }

std::shared_ptr<const gbnf::Vocabulary> Engine::grammar_vocabulary() {
  // Built once on first use, then cached in the state and shared by every grammar built later.
  if (!state_->grammar_vocab) {
    const Tokenizer& tok = state_->model.tokenizer;
    std::vector<std::string> texts;
    texts.reserve(tok.vocab_size());
    for (uint32_t id = 0; id < tok.vocab_size(); ++id) {
      // Control tokens stand for no text the grammar can match.
      TokenType t = tok.token_type(id);
      // These token types get an empty text, so no grammar text can match them.
      if (t == TokenType::Control || t == TokenType::Unknown || t == TokenType::Unused)
        texts.emplace_back();
      else
        texts.emplace_back(tok.token_bytes(id));
    }
    state_->grammar_vocab = gbnf::Vocabulary::create(std::move(texts), tok.eog_ids());
  }
  return state_->grammar_vocab;
}

Result<GrammarState> Engine::build_grammar(const GbnfConstraint& c) {
  return build_grammar_state(c, grammar_vocabulary());
}

void Engine::set_grammar(std::unique_ptr<GrammarState> g) {
  // A null pointer clears the slot instead.
  if (g) state_->active_grammar = std::move(*g);
  else state_->active_grammar.reset();
}
void Engine::clear_grammar() { state_->active_grammar.reset(); }
bool Engine::has_grammar() const { return state_->active_grammar.has_value(); }

// The value is 1 when no batch scheduler was created, that is, n_parallel ≤ 1 or not a generation
// file.
uint32_t Engine::n_parallel() const { return state_->batch ? static_cast<uint32_t>(state_->batch->n_slots()) : 1; }

// Clearing cached_ids and prompt_logits_len means the next call reuses no prompt prefix.
void Engine::reset() {
  if (state_->batch) state_->batch->reset();
  state_->kv.clear_all();
  if (state_->drafter) state_->drafter->keep(0);
  state_->metrics.clear();
  state_->last_hidden.clear();
  state_->cached_ids.clear();
  state_->prompt_logits_len = 0;
}

MetricsSnapshot Engine::metrics() const {
  // With a batch scheduler, metrics and ids come from the scheduler's latest call, not from the
  // single-sequence fields.
  return state_->batch ? state_->batch->last_metrics().snapshot() : state_->metrics.snapshot();
}
std::vector<uint32_t> Engine::last_prompt_ids() const {
  return state_->batch ? state_->batch->last_prompt() : state_->last_prompt;
}
std::vector<uint32_t> Engine::last_generated_ids() const {
  return state_->batch ? state_->batch->last_generated() : state_->last_generated;
}

Result<std::string> Engine::generate(const std::string& prompt, const CallSettings& call, const PieceSink& on_piece,
                                     bool echo) {
  auto r = complete(prompt, call, on_piece, echo);
  if (!r.ok()) return r.error();
  return std::move(r.value().text);
}

Result<Completion> Engine::complete(const std::string& prompt, const CallSettings& call, const PieceSink& on_piece,
                                    bool echo) {
  // The kind check comes first, so embedding and rerank files get a message naming the right call.
  // A vocabulary-only file fails the can_generate check instead.
  if (state_->kind != ModelKind::Generation)
    return Error("this is " + std::string(state_->kind == ModelKind::Rerank ? "a reranking" : "an embedding") +
                 " model (" + state_->model.config.arch_name + ", pooling " +
                 std::string(pooling_name(state_->pooling)) + "): it cannot generate text; use " +
                 (state_->kind == ModelKind::Rerank ? "rerank" : "embed") + " instead");
  if (!state_->can_generate)
    return Error("this model file holds only a vocabulary (no token_embd.weight); it can tokenize but not generate");
  ConsoleScope console(state_->verbose);
  // Console echo happens only when the engine is verbose, whatever echo asks.
  if (state_->batch) return state_->batch->run(prompt, call, on_piece, echo && state_->verbose);
  return generate_sync(*state_, prompt, call, on_piece, echo && state_->verbose);
}

}  // namespace quarn
