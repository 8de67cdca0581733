/*
 * Runs the model forward: token ids are embedded through the streamer into hidden_, each planned
 * layer is run by the dispatcher over that buffer, and the rows asked for are final-normed into
 * normed_ and turned into logits by head_logits. step_batch packs several sequences' rows into the
 * same buffer and turns on one-row bits in the projector for the whole step, then copies each
 * sequence's logits back. Draft blocks and residual heads reuse embed, layer_run, head_logits and
 * the shared projector. hidden_, normed_, scratch_ and the draft rows are members that each call
 * overwrites, and last_hidden() reads whatever the last call left in normed_.
 */
#include "model/model.h"

#include <algorithm>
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

Status Model::embed(const uint32_t* ids, size_t n, float* x, const MatmulWeight* table) {
  // The given table is used only when it is non-null and tests true; otherwise the trunk's token
  // embedding is read.
  const MatmulWeight& e = table != nullptr && *table ? *table : arch_->head.token_embd;
  const size_t d = arch_->n_embd;
  for (size_t t = 0; t < n; ++t) {
    // Each id must be below the table's row count; on a bad id the rows already written stay in x
    // and the error is returned at once.
    if (ids[t] >= e.out) return Error("token id " + std::to_string(ids[t]) + " is outside the embedding table");
    Status st = streamer_->dequant_row(e, ids[t], x + t * d);
    if (!st.ok()) return Error("embedding lookup failed: " + st.error().text);
  }
  const float s = arch_->head.embd_scale;
  // The scale applies to every embedded row, including rows from a draft block's own table. An
  // exact 1.0 skips the loop.
  if (s != 1.0f)
    for (size_t j = 0; j < n * d; ++j) x[j] *= s;
  return Status::Ok();
}

// Only the fields common to every layer call are set here; batch, plan and weights keep their
// defaults unless the caller overrides them.
LayerRun Model::layer_run(size_t layer, float* x, const uint32_t* ids, size_t n, uint64_t pos0, KvCache& cache) {
  LayerRun r;
  r.layer = layer;
  r.x = x;
  r.n = n;
  r.pos0 = pos0;
  r.cache = &cache;
  r.proj = proj_.get();
  r.scratch = &scratch_;
  r.pool = pool_;
  r.experts = &experts_;
  r.streamer = streamer_;
  r.ids = ids;
  return r;
}

Status Model::step(const uint32_t* ids, size_t n, uint64_t pos0, std::span<const uint32_t> rows, float* logits,
                   KvCache& cache) {
  const Architecture& a = *arch_;
  const size_t d = a.n_embd;
  // hidden_ only grows, so a later, smaller step reuses the larger buffer.
  if (hidden_.size() < n * d) hidden_.resize(n * d);
  Status st = embed(ids, n, hidden_.data());
  if (!st.ok()) return st;
  for (size_t l = 0; l < a.plan.size(); ++l) {
    LayerRun r = layer_run(l, hidden_.data(), ids, n, pos0, cache);
    st = dispatcher_->execute_layer(r);
    if (!st.ok()) return st;
  }
  const ModelHead& h = a.head;
  // With keep_rows on, every fed row is normed before the rows check, so rows_hidden() is filled
  // even when no logits are asked.
  if (keep_rows_) {
    rows_normed_.resize(n * d);
    for (size_t t = 0; t < n; ++t) final_norm(hidden_.data() + t * d, rows_normed_.data() + t * d);
  }
  // Returning here leaves normed_ untouched, so last_hidden() still holds the previous step's row.
  if (rows.empty()) return Status::Ok();

  // Final norm of the rows asked for, then the output head over all of them.
  const size_t m = rows.size();
  normed_.resize(m * d);
  for (size_t k = 0; k < m; ++k) {
    QUARN_CHECK(rows[k] < n, "logits asked for a row outside the batch");
    // Rows already normed for keep_rows are copied rather than normed a second time.
    if (keep_rows_)
      std::copy_n(rows_normed_.data() + size_t{rows[k]} * d, d, normed_.data() + k * d);
    else
      final_norm(hidden_.data() + size_t{rows[k]} * d, normed_.data() + k * d);
  }
  st = head_logits(h.output, normed_.data(), m, logits);
  if (!st.ok()) return st;
  // Keep the last row's normed state; callers (draft heads) read it.
  if (m > 1) normed_.erase(normed_.begin(), normed_.begin() + (m - 1) * d);
  return Status::Ok();
}

Status Model::step_batch(std::span<const SeqStep> seqs) {
  // A single sequence goes through step(), so it never turns on one-row bits.
  if (seqs.size() == 1) {
    const SeqStep& q = seqs[0];
    return step(q.ids, q.n, q.pos0, q.rows, q.logits, *q.cache);
  }
  const Architecture& a = *arch_;
  const size_t d = a.n_embd, V = a.n_vocab;
  batch_ids_.clear();
  batch_rows_.clear();
  batch_asked_.clear();
  for (const SeqStep& q : seqs) {
    if (q.n == 0 || q.n > kMaxBatchRows)
      return Error("a sequence brings " + std::to_string(q.n) + " rows to a batched step (1 to " +
                   std::to_string(kMaxBatchRows) + " allowed)");
    QUARN_CHECK(q.cache != nullptr, "batched step without a cache");
    // Rows are numbered across the whole batch: after a first sequence of 3 rows, the second
    // starts at row 3, and its row 1 is batch row 4 in batch_asked_.
    const size_t row0 = batch_ids_.size();
    batch_rows_.push_back(SeqRows{row0, q.n, q.pos0, q.cache});
    batch_ids_.insert(batch_ids_.end(), q.ids, q.ids + q.n);
    for (uint32_t r : q.rows) {
      QUARN_CHECK(r < q.n, "logits asked for a row outside the sequence's rows");
      batch_asked_.push_back(static_cast<uint32_t>(row0 + r));
    }
  }
  const size_t n = batch_ids_.size();
  if (hidden_.size() < n * d) hidden_.resize(n * d);
  Status st = embed(batch_ids_.data(), n, hidden_.data());
  if (!st.ok()) return st;
  // Every product gives each row its one-row bits for the whole step.
  struct OneRowBits {
    Projector& p;
    explicit OneRowBits(Projector& pr) : p(pr) { p.set_one_row_bits(true); }
    ~OneRowBits() { p.set_one_row_bits(false); }
  } exact(*proj_);
  for (size_t l = 0; l < a.plan.size(); ++l) {
    // pos0 0 and the first sequence's cache only fill the single-sequence fields; each sequence's
    // own positions and cache travel in r.batch.
    LayerRun r = layer_run(l, hidden_.data(), batch_ids_.data(), n, 0, *batch_rows_[0].cache);
    r.batch = batch_rows_;
    st = dispatcher_->execute_layer(r);
    if (!st.ok()) return st;
  }
  const size_t m = batch_asked_.size();
  if (m == 0) return Status::Ok();
  normed_.resize(m * d);
  // Unlike step(), normed_ is not trimmed afterwards, so last_hidden() then holds all m asked
  // rows.
  for (size_t k = 0; k < m; ++k) final_norm(hidden_.data() + size_t{batch_asked_[k]} * d, normed_.data() + k * d);
  batch_logits_.resize(m * V);
  st = head_logits(a.head.output, normed_.data(), m, batch_logits_.data());
  if (!st.ok()) return st;
  // k walks the asked rows in the order they were pushed, so each sequence gets its own logits
  // back, rows.size() rows of V values.
  size_t k = 0;
  for (const SeqStep& q : seqs)
    for (size_t j = 0; j < q.rows.size(); ++j, ++k)
      std::copy_n(batch_logits_.data() + k * V, V, q.logits + j * V);
  return Status::Ok();
}

void Model::final_norm(const float* x, float* y) const {
  const Architecture& a = *arch_;
  const ModelHead& h = a.head;
  // A LayerNorm head uses the norm's bias as well; any other kind takes RMS norm with the weight
  // alone.
  if (h.final_norm == NormKind::LayerNorm)
    ops::layer_norm(x, h.output_norm.data, h.output_norm_b.data, y, a.n_embd, a.eps);
  else
    ops::rms_norm(x, h.output_norm.data, y, a.n_embd, a.eps);
}

Status Model::head_logits(const MatmulWeight& head, const float* normed, size_t m, float* logits) {
  const ModelHead& h = arch_->head;
  Status st = proj_->matmul_refined(head, normed, m, logits);
  if (!st.ok()) return st;
  const size_t v = arch_->n_vocab;
  if (h.output_b)
    for (size_t k = 0; k < m; ++k)
      for (size_t j = 0; j < v; ++j) logits[k * v + j] += h.output_b.data[j];
  // Soft-cap c·tanh(x/c) bounds logits to (-c, c): with c = 30, a logit of 60 becomes 30·tanh(2) ≈
  // 28.9.
  if (h.final_softcap > 0.0f) {
    const float c = h.final_softcap, inv = 1.0f / c;
    for (size_t j = 0; j < m * v; ++j) logits[j] = c * std::tanh(logits[j] * inv);
  }
  return Status::Ok();
}

Status Model::draft_block_step(size_t b, const uint32_t* ids, const float* h, size_t n, uint64_t pos0,
                               float* logits, float* h_out, KvCache& cache) {
  const Architecture& a = *arch_;
  QUARN_CHECK(b < a.draft_blocks.size(), "draft block index beyond the file's blocks");
  const DraftBlock& blk = a.draft_blocks[b];
  const size_t d = a.n_embd;
  // [enorm(E x) | hnorm(h)] per row, then eh_proj.
  draft_n_.resize(n * d);
  Status st = embed(ids, n, draft_n_.data(), &blk.embed_tokens);
  if (!st.ok()) return st;
  draft_in_.resize(n * 2 * d);
  for (size_t t = 0; t < n; ++t) {
    ops::rms_norm(draft_n_.data() + t * d, blk.enorm.data, draft_in_.data() + t * 2 * d, d, a.eps);
    ops::rms_norm(h + t * d, blk.hnorm.data, draft_in_.data() + t * 2 * d + d, d, a.eps);
  }
  draft_x_.resize(n * d);
  st = proj_->matmul(blk.eh_proj, draft_in_.data(), n, draft_x_.data());
  if (!st.ok()) return st;
  // The block's own plan, weights and sizes replace the trunk's, and the layer runs through the
  // architecture's forward_layer rather than the dispatcher.
  LayerRun r = layer_run(blk.layer, draft_x_.data(), ids, n, pos0, cache);
  r.plan = &blk.plan;
  r.w = &blk.w;
  r.n_embd = d;
  r.eps = a.eps;
  scratch_.rows(n, d);
  st = a.forward_layer(r);
  if (!st.ok()) return Error("draft block " + std::to_string(blk.layer) + ": " + st.error().text);
  // Without logits only the cache is extended; h_out is not written.
  if (logits == nullptr) return Status::Ok();
  const DenseRef& norm = blk.head_norm ? blk.head_norm : a.head.output_norm;
  // Only the last row is normed, into h_out, which is also the head's input; a block without its
  // own norm or head falls back to the trunk's.
  ops::rms_norm(draft_x_.data() + (n - 1) * d, norm.data, h_out, d, a.eps);
  return head_logits(blk.head ? blk.head : a.head.output, h_out, 1, logits);
}

Status Model::residual_head_logits(size_t j, const float* h, float* logits) {
  const Architecture& a = *arch_;
  QUARN_CHECK(j < a.draft_heads.size(), "draft head index beyond the file's heads");
  const ResidualDraftHead& head = a.draft_heads[j];
  const size_t d = a.n_embd;
  draft_in_.resize(2 * d);
  draft_x_.resize(d);
  float* u = draft_in_.data();
  float* v = u + d;
  Status st = proj_->matmul2(head.w0, u, head.w1, v, h, 1);
  if (!st.ok()) return st;
  // h + silu(u)·v, since u/(1+e^-u) equals u·sigmoid(u); where u = 0 the row keeps h unchanged.
  for (size_t i = 0; i < d; ++i) draft_x_[i] = h[i] + u[i] / (1.0f + std::exp(-u[i])) * v[i];
  return head_logits(a.head.output, draft_x_.data(), 1, logits);
}

}  // namespace quarn
