// Embedding and reranking calls: tokenize, run the texts through the model
// (encoders in batches, decoders one text at a time over the cache), pool
// each text's rows, normalise, and for rerankers read the class scores.
#include <algorithm>
#include <cmath>
#include <string>

#include "inference_step/engine.h"
#include "inference_step/engine_state.h"
#include "util/console.h"

namespace quarn {

namespace {

// Tokens per encoder pass: texts are packed in order up to this many (a
// longer text goes alone).
constexpr size_t kPassTokens = 2048;

// Scales v in place to unit Euclidean length, summing the squares in double. An all-zero vector
// (sum 0) is left as it is, so there is no division by zero. For example, {3,4} gives a sum of 25
// and inv of 0.2, so the result is {0.6,0.8}.
void l2_normalize(float* v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(v[i]) * v[i];
  if (s <= 0) return;
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (size_t i = 0; i < n; ++i) v[i] *= inv;
}

}  // namespace

std::string_view kind_name(ModelKind k) {
  switch (k) {
    case ModelKind::Generation: return "generation";
    case ModelKind::Embedding: return "embedding";
    case ModelKind::Rerank: return "rerank";
  }
  // Reached only for a value outside the three enumerators, such as an integer cast to ModelKind.
  return "generation";
}

std::string_view pooling_name(Pooling p) {
  switch (p) {
    case Pooling::None: return "none";
    case Pooling::Mean: return "mean";
    case Pooling::Cls: return "cls";
    case Pooling::Last: return "last";
    case Pooling::Rank: return "rank";
  }
  return "none";
}

// Tries each of the five values in turn and compares names exactly, so case matters. An unknown
// name gives nullopt.
std::optional<Pooling> pooling_from_name(std::string_view name) {
  for (Pooling p : {Pooling::None, Pooling::Mean, Pooling::Cls, Pooling::Last, Pooling::Rank})
    if (pooling_name(p) == name) return p;
  return std::nullopt;
}

ModelKind Engine::kind() const { return state_->kind; }
Pooling Engine::pooling() const { return state_->pooling; }
const MetadataMap& Engine::metadata() const { return state_->model.metadata; }

// The window is the context size, capped by position_embd.out when the architecture has a position
// embedding. For example, an n_ctx of 8192 with an out of 512 gives 512.
uint64_t Engine::embedding_window() const {
  const EngineState& s = *state_;
  uint64_t w = s.n_ctx;
  if (s.net && s.net->arch().head.position_embd) w = std::min<uint64_t>(w, s.net->arch().head.position_embd.out);
  return w;
}

Result<Embeddings> Engine::embed(const std::vector<std::string>& texts, const EmbedOptions& opt) {
  std::vector<std::vector<uint32_t>> ids;
  ids.reserve(texts.size());
  // Special tokens are added here; rerank instead adds its special tokens by hand and then calls
  // embed_ids.
  for (const std::string& t : texts) ids.push_back(tokenize(t, true));
  return embed_ids(std::move(ids), opt);
}

Result<Embeddings> Engine::embed_ids(std::vector<std::vector<uint32_t>> texts, const EmbedOptions& opt) {
  EngineState& s = *state_;
  if (!s.net) return Error("this model file holds only a vocabulary (no token_embd.weight); it cannot embed");
  Model& net = *s.net;
  const Architecture& arch = net.arch();
  Embeddings r;
  // An explicit pooling overrides the file's. The generation-model check below tests opt.pooling,
  // not r.pooling, so a generation file is refused only when the caller gave no pooling.
  r.pooling = opt.pooling.value_or(s.pooling);
  if (!opt.pooling && s.kind == ModelKind::Generation)
    return Error("this is a generation model (" + s.model.config.arch_name +
                 ", no pooling_type): embedding with it needs an explicit pooling (mean, cls, last or none)");
  if (r.pooling == Pooling::Rank && !arch.head.cls && !arch.head.cls_out)
    return Error("rank pooling needs a classification head (cls.weight or cls.output.weight), which this file "
                 "does not have");
  const uint64_t window = embedding_window();
  const uint64_t n_vocab = net.n_vocab();
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<uint32_t>& t = texts[i];
    // An empty text is refused because Mean would divide by n = 0 and Last/Rank would read row n -
    // 1.
    if (t.empty()) return Error("text " + std::to_string(i) + " has no tokens");
    if (t.size() > window) {
      if (!opt.truncate)
        return Error("text " + std::to_string(i) + " has " + std::to_string(t.size()) +
                     " tokens, more than the window of " + std::to_string(window) +
                     " tokens (truncate=True cuts it to the window)");
      // Truncation keeps the first window tokens and drops the rest.
      t.resize(window);
    }
    // Every text is validated before any model work, so one bad id fails the whole call with
    // nothing computed.
    for (uint32_t id : t)
      if (id >= n_vocab)
        return Error("text " + std::to_string(i) + ": token id " + std::to_string(id) +
                     " is outside the vocabulary of " + std::to_string(n_vocab));
  }
  ConsoleScope console(false);
  const size_t d = net.n_embd();
  const bool ranks = r.pooling == Pooling::Rank;
  // With Rank, each vector holds class scores, so dim is the number of classifier outputs, not the
  // hidden size.
  r.dim = ranks ? net.cls_outputs() : d;
  r.vectors.resize(texts.size());
  r.n_tokens.resize(texts.size());
  std::vector<float> pooled(d);
  std::vector<float> scores(r.dim);

  // Pools text i from its rows (n of them, d values each).
  auto pool = [&](size_t i, const float* rows, size_t n) -> Status {
    std::vector<float>& v = r.vectors[i];
    r.n_tokens[i] = n;
    // None and Rank return from inside the switch, so they skip the shared normalisation at the
    // end. None normalises each of its rows itself, and Rank scores are never normalised.
    switch (r.pooling) {
      case Pooling::None:
        v.assign(rows, rows + n * d);
        if (opt.normalize)
          for (size_t t = 0; t < n; ++t) l2_normalize(v.data() + t * d, d);
        return Status::Ok();
      case Pooling::Mean: {
        // The sum is taken in double and then divided by n. For example, rows {1,2} and {3,6} give
        // {2,4}.
        std::vector<double> acc(d, 0.0);
        for (size_t t = 0; t < n; ++t)
          for (size_t j = 0; j < d; ++j) acc[j] += rows[t * d + j];
        v.resize(d);
        for (size_t j = 0; j < d; ++j) v[j] = static_cast<float>(acc[j] / static_cast<double>(n));
        break;
      }
      case Pooling::Cls: v.assign(rows, rows + d); break;
      // Last copies row n - 1. With n = 5 and d = 4 that is values 16 to 19 of rows.
      case Pooling::Last: v.assign(rows + (n - 1) * d, rows + n * d); break;
      case Pooling::Rank: {
        // The first token of an encoder's text, the last of a decoder's.
        const float* row = arch.encoder ? rows : rows + (n - 1) * d;
        // scores is one buffer shared by all texts; it is copied into v below before the next text
        // overwrites it.
        Status st = net.classify(row, 1, scores.data());
        if (!st.ok()) return st;
        // The softmax applies only to a qwen3 file with more than one class. Other files keep the
        // classifier's raw outputs.
        if (s.model.config.arch_name == "qwen3" && r.dim > 1) {
          // Decoder rerankers score with a softmax over their class rows.
          float mx = *std::max_element(scores.begin(), scores.end());
          double sum = 0;
          for (float& x : scores) sum += std::exp(static_cast<double>(x - mx));
          for (float& x : scores) x = static_cast<float>(std::exp(static_cast<double>(x - mx)) / sum);
        }
        v = scores;
        return Status::Ok();
      }
    }
    if (opt.normalize) l2_normalize(v.data(), v.size());
    return Status::Ok();
  };

  if (arch.encoder) {
    std::vector<uint32_t> flat, lens;
    for (size_t i = 0; i < texts.size();) {
      flat.clear();
      lens.clear();
      const size_t first = i;
      // The first text of a pass is always taken, so a text longer than kPassTokens runs alone.
      // For example, lengths 1500, 600 and 400 give a pass of 1500 alone (1500 + 600 > 2048), then
      // a pass of 600 + 400.
      while (i < texts.size() && (lens.empty() || flat.size() + texts[i].size() <= kPassTokens)) {
        flat.insert(flat.end(), texts[i].begin(), texts[i].end());
        lens.push_back(static_cast<uint32_t>(texts[i].size()));
        ++i;
      }
      // enc_rows is a buffer kept in the engine state and resized to one row of d values per token
      // of the pass. lens marks where each text ends.
      s.enc_rows.resize(flat.size() * d);
      Status st = net.encode(flat.data(), lens, s.enc_rows.data());
      if (!st.ok()) return st.error();
      // row is the offset of text k: the sum of the lengths of the texts before it in this pass.
      size_t row = 0;
      for (size_t k = 0; k < lens.size(); ++k) {
        st = pool(first + k, s.enc_rows.data() + row * d, lens[k]);
        if (!st.ok()) return st.error();
        row += lens[k];
      }
    }
  } else {
    // A decoder: each text from an empty cache; the generation state is
    // gone afterwards.
    s.cached_ids.clear();
    // Dropping cached_ids and the drafter's kept positions means a later generation call reuses
    // nothing from a cache that embedding overwrites.
    s.prompt_logits_len = 0;
    if (s.drafter) s.drafter->keep(0);
    // Keeps every token's hidden row so rows_hidden() can hand them to pool after step.
    net.set_keep_rows(true);
    for (size_t i = 0; i < texts.size(); ++i) {
      // Cleared before each text, so every text runs alone from position 0.
      s.kv.clear_all();
      Status st = net.step(texts[i].data(), texts[i].size(), 0, {}, nullptr, s.kv);
      if (!st.ok()) {
        // Restores keep_rows to what load set, which is true only when a drafter needs the rows.
        net.set_keep_rows(s.drafter != nullptr);
        s.kv.clear_all();
        return st.error();
      }
      st = pool(i, net.rows_hidden(), texts[i].size());
      if (!st.ok()) return st.error();
    }
    net.set_keep_rows(s.drafter != nullptr);
    s.kv.clear_all();
  }
  return r;
}

Result<std::vector<float>> Engine::rerank(const std::string& query, const std::vector<std::string>& documents,
                                          bool truncate) {
  EngineState& s = *state_;
  // The test is on the file's pooling, so an embedding or generation file cannot rerank even
  // though embed_ids would accept an explicit Rank pooling.
  if (s.pooling != Pooling::Rank)
    return Error("this is " + std::string(s.kind == ModelKind::Embedding ? "an embedding" : "a generation") +
                 " model (pooling " + std::string(pooling_name(s.pooling)) +
                 "): reranking needs a file with rank pooling and a classification head");
  const Tokenizer& tok = s.model.tokenizer;
  const uint64_t n = tok.vocab_size();
  // Tokenized without special tokens; the pair's special tokens are added by hand below.
  const std::vector<uint32_t> q = tokenize(query, false);
  const std::optional<uint32_t> sep = tok.sep_token_id();
  std::optional<uint32_t> eos;
  // An EOS id outside the vocabulary falls back to the SEP id, which may itself be absent.
  if (tok.eos_token_id() < n) eos = tok.eos_token_id();
  else eos = sep;
  std::vector<std::vector<uint32_t>> pairs;
  pairs.reserve(documents.size());
  for (const std::string& doc : documents) {
    // With BOS, EOS and SEP all present and added, the pair is [BOS] q... [EOS] [SEP] d... [EOS].
    // Without add_eos_token, both EOS tokens are dropped.
    std::vector<uint32_t>& p = pairs.emplace_back();
    if (tok.add_bos_token() && tok.bos_token_id() < n) p.push_back(tok.bos_token_id());
    p.insert(p.end(), q.begin(), q.end());
    if (tok.add_eos_token() && eos) p.push_back(*eos);
    if (sep) p.push_back(*sep);
    const std::vector<uint32_t> d = tokenize(doc, false);
    p.insert(p.end(), d.begin(), d.end());
    if (tok.add_eos_token() && eos) p.push_back(*eos);
  }
  EmbedOptions opt;
  opt.pooling = Pooling::Rank;
  // Normalisation is off so the scores keep their own scale; embed_ids never normalises Rank
  // anyway.
  opt.normalize = false;
  opt.truncate = truncate;
  auto e = embed_ids(std::move(pairs), opt);
  if (!e.ok()) return e.error();
  std::vector<float> out;
  out.reserve(documents.size());
  // Only the first class score of each pair is returned; an empty vector gives 0.
  for (const auto& v : e.value().vectors) out.push_back(v.empty() ? 0.0f : v[0]);
  return out;
}

}  // namespace quarn
