#include "model/model.h"

#include <cmath>
#include <string>

#include "ops/norm.h"

namespace quarn {

Model::Model(std::unique_ptr<Architecture> arch, WeightStreamer* streamer, kernels::ThreadPool* pool)
    : arch_(std::move(arch)),
      streamer_(streamer),
      pool_(pool),
      proj_(std::make_unique<Projector>(pool)),
      dispatcher_(std::make_unique<SlipDispatcher>(arch_.get(), streamer)) {
  dispatcher_->add_unit(std::make_unique<StandardLayerUnit>());
}

Model::~Model() = default;

Status Model::embed(const uint32_t* ids, size_t n, float* x) {
  const MatmulWeight& e = arch_->head.token_embd;
  const size_t d = arch_->n_embd;
  for (size_t t = 0; t < n; ++t) {
    if (ids[t] >= e.out) return Error("token id " + std::to_string(ids[t]) + " is outside the embedding table");
    Status st = streamer_->dequant_row(e, ids[t], x + t * d);
    if (!st.ok()) return Error("embedding lookup failed: " + st.error().text);
  }
  const float s = arch_->head.embd_scale;
  if (s != 1.0f)
    for (size_t j = 0; j < n * d; ++j) x[j] *= s;
  return Status::Ok();
}

Status Model::step(const uint32_t* ids, size_t n, uint64_t pos0, std::span<const uint32_t> rows, float* logits,
                   KvCache& cache) {
  const Architecture& a = *arch_;
  const size_t d = a.n_embd;
  if (hidden_.size() < n * d) hidden_.resize(n * d);
  Status st = embed(ids, n, hidden_.data());
  if (!st.ok()) return st;
  for (size_t l = 0; l < a.plan.size(); ++l) {
    LayerRun r;
    r.layer = l;
    r.x = hidden_.data();
    r.n = n;
    r.pos0 = pos0;
    r.cache = &cache;
    r.proj = proj_.get();
    r.scratch = &scratch_;
    r.pool = pool_;
    r.experts = &experts_;
    r.streamer = streamer_;
    r.ids = ids;
    st = dispatcher_->execute_layer(r);
    if (!st.ok()) return st;
  }
  if (rows.empty()) return Status::Ok();

  // Final norm of the rows asked for, then the output head over all of them.
  const ModelHead& h = a.head;
  const size_t m = rows.size();
  normed_.resize(m * d);
  for (size_t k = 0; k < m; ++k) {
    QUARN_CHECK(rows[k] < n, "logits asked for a row outside the batch");
    const float* x = hidden_.data() + size_t{rows[k]} * d;
    float* y = normed_.data() + k * d;
    if (h.final_norm == NormKind::LayerNorm)
      ops::layer_norm(x, h.output_norm.data, h.output_norm_b.data, y, d, a.eps);
    else
      ops::rms_norm(x, h.output_norm.data, y, d, a.eps);
  }
  st = proj_->matmul_refined(h.output, normed_.data(), m, logits);
  if (!st.ok()) return st;
  const size_t v = a.n_vocab;
  if (h.output_b)
    for (size_t k = 0; k < m; ++k)
      for (size_t j = 0; j < v; ++j) logits[k * v + j] += h.output_b.data[j];
  if (h.final_softcap > 0.0f) {
    const float c = h.final_softcap, inv = 1.0f / c;
    for (size_t j = 0; j < m * v; ++j) logits[j] = c * std::tanh(logits[j] * inv);
  }
  // Keep the last row's normed state; callers (draft heads) read it.
  if (m > 1) normed_.erase(normed_.begin(), normed_.begin() + (m - 1) * d);
  return Status::Ok();
}

}  // namespace quarn
