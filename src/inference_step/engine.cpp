#include "inference_step/engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "inference_step/engine_state.h"
#include "loader/model_config.h"

namespace quarn {

Engine::Engine(std::unique_ptr<EngineState> s) : state_(std::move(s)) {}
Engine::~Engine() = default;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

LayerArithmetic layer_arithmetic(const LoadedModel& m, const WeightStreamer& streamer) {
  const ModelConfig& c = m.config;
  LayerArithmetic a;
  const std::string arch = lower(c.arch_name);
  // Files converted for the llama graph store Q/K rows for adjacent-pair
  // rotation; every other family rotates split halves.
  a.pairing = (arch == "llama" || arch == "mistral" || arch == "mistral3" || arch == "baichuan")
                  ? ops::RopePairing::Adjacent
                  : ops::RopePairing::SplitHalf;
  const std::string p = c.arch_name + ".";
  uint32_t n_rot = static_cast<uint32_t>(c.rope_dim);
  if (c.partial_rope && !meta_uint(m.metadata, p + "rope.dimension_count"))
    n_rot = ops::partial_rotary_dims(*c.partial_rope, c.head_dim);
  a.rope.n_rot = n_rot & ~1u;
  a.rope.base = c.rope_theta;
  std::string type = meta_str(m.metadata, p + "rope.scaling.type").value_or("linear");
  double factor = meta_float(m.metadata, p + "rope.scaling.factor").value_or(0.0);
  if (factor == 0.0) factor = meta_float(m.metadata, p + "rope.scale_linear").value_or(0.0);
  if (type != "none" && factor > 0.0) a.rope.freq_scale = static_cast<float>(1.0 / factor);
  a.rope.attn_factor = static_cast<float>(meta_float(m.metadata, p + "rope.scaling.attn_factor").value_or(1.0));
  if (type == "yarn") {
    a.rope.ext_factor = 1.0f;
    a.rope.n_ctx_orig = static_cast<uint32_t>(
        meta_uint(m.metadata, p + "rope.scaling.original_context_length").value_or(c.max_seq_len));
    double s = factor > 0 ? factor : 1.0;
    if (s > 1.0) a.rope.attn_factor *= static_cast<float>(1.0 + 0.1 * std::log(s));
  }
  if (streamer.find("rope_freqs.weight") != nullptr) {
    auto ff = streamer.dequant_tensor("rope_freqs.weight");
    if (ff.ok() && ff->size() == a.rope.n_rot / 2) a.rope.freq_factors = std::move(ff.value());
  }
  return a;
}

Result<std::unique_ptr<Engine>> Engine::load(const std::string& path, const SamplerSettings& settings) {
  auto s = std::make_unique<EngineState>();
  s->path = path;
  auto streamer = WeightStreamer::open(path);
  if (!streamer.ok()) return streamer.error();
  s->streamer = std::move(streamer.value());
  auto model = load_model(path);
  if (!model.ok()) return model.error();
  s->model = std::move(model.value());

  const Tokenizer& tok = s->model.tokenizer;
  s->token_texts = tok.token_texts();
  s->vocab_size = tok.vocab_size();
  s->can_generate = s->streamer->find("token_embd.weight") != nullptr;
  std::printf("CUDA not available (this build computes on the CPU only), falling back to CPU\n");
  std::fflush(stdout);

  s->kv = KvCache(s->model.config.n_layers);
  SamplingParams sp{settings.temperature, settings.top_p, settings.top_k, settings.repetition_penalty};
  auto sampler = Sampler::from_entropy(sp);
  if (!sampler.ok()) return sampler.error();
  s->sampler = std::make_unique<Sampler>(std::move(sampler.value()));
  s->settings = settings;

  // QUARN_THREADS pins the number of compute threads (benchmarks); by
  // default the pool takes every core the process may use.
  int threads = 0;
  if (const char* t = std::getenv("QUARN_THREADS")) threads = std::atoi(t);
  s->pool = std::make_unique<kernels::ThreadPool>(threads);
  s->projector = std::make_unique<Projector>(s->pool.get());
  s->arith = layer_arithmetic(s->model, *s->streamer);
  if (s->can_generate) {
    // Shapes the layers rely on; a file that breaks them is refused here
    // with a clear message instead of faulting inside a layer.
    const ModelConfig& c = s->model.config;
    auto bad = [](const std::string& what) { return Error("unsupported model shape: " + what); };
    if (c.hidden_size == 0 || c.hidden_size > (1u << 20)) return bad("embedding_length " + std::to_string(c.hidden_size));
    if (c.head_dim == 0 || c.head_dim > 4096) return bad("head dimension " + std::to_string(c.head_dim));
    if (c.n_kv_heads == 0 || c.n_heads == 0 || c.n_heads % c.n_kv_heads != 0)
      return bad(std::to_string(c.n_heads) + " heads over " + std::to_string(c.n_kv_heads) + " key/value heads");
    if (s->arith.rope.n_rot > c.head_dim) return bad("rope.dimension_count above the head dimension");
    if (c.n_layers > 4096) return bad("block_count " + std::to_string(c.n_layers));
  }
  if (s->model.dual_rope) {
    ops::RopeParams local = s->arith.rope, global = s->arith.rope;
    local.base = s->model.dual_rope->local_theta;
    global.base = s->model.dual_rope->global_theta;
    s->dual_rope = std::make_unique<ops::DualRopeCache>(local, global);
  }
  s->dispatcher = std::make_unique<SlipDispatcher>(&s->model.config, s->streamer.get());
  s->dispatcher->add_unit(std::make_unique<StandardLayerUnit>());
  s->metrics.clear();
  return std::unique_ptr<Engine>(new Engine(std::move(s)));
}

uint64_t Engine::vocab_size() const { return state_->vocab_size; }
const std::vector<std::string>& Engine::token_texts() const { return state_->token_texts; }
bool Engine::can_generate() const { return state_->can_generate; }
const std::vector<uint32_t>& Engine::eog_ids() const { return state_->model.tokenizer.eog_ids(); }

std::vector<uint32_t> Engine::tokenize(std::string_view text, bool add_special) const {
  EncodeOptions o;
  o.add_special = add_special;
  o.parse_special = true;
  return state_->model.tokenizer.encode(text, o);
}

std::string Engine::detokenize(const std::vector<uint32_t>& ids) const { return state_->model.tokenizer.decode(ids); }

std::shared_ptr<const gbnf::Vocabulary> Engine::grammar_vocabulary() {
  if (!state_->grammar_vocab) {
    const Tokenizer& tok = state_->model.tokenizer;
    std::vector<std::string> texts;
    texts.reserve(tok.vocab_size());
    for (uint32_t id = 0; id < tok.vocab_size(); ++id) {
      // Control tokens stand for no text the grammar can match.
      TokenType t = tok.token_type(id);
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
  if (g) state_->active_grammar = std::move(*g);
  else state_->active_grammar.reset();
}
void Engine::clear_grammar() { state_->active_grammar.reset(); }
bool Engine::has_grammar() const { return state_->active_grammar.has_value(); }

void Engine::reset() {
  state_->kv.clear_all();
  state_->metrics.clear();
  state_->last_hidden.clear();
}

MetricsSnapshot Engine::metrics() const { return state_->metrics.snapshot(); }
const std::vector<uint32_t>& Engine::last_prompt_ids() const { return state_->last_prompt; }
const std::vector<uint32_t>& Engine::last_generated_ids() const { return state_->last_generated; }

Result<std::string> Engine::generate(const std::string& prompt, const CallSettings& call, const PieceSink& on_piece,
                                     bool echo) {
  if (!state_->can_generate)
    return Error("this model file holds only a vocabulary (no token_embd.weight); it can tokenize but not generate");
  return generate_sync(*state_, prompt, call, on_piece, echo);
}

}  // namespace quarn
