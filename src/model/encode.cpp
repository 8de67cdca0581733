// Encoder passes and classification heads (embedding and reranking files).
#include <cmath>
#include <string>

#include "model/model.h"
#include "ops/norm.h"

namespace quarn {

// Embeds all rows, adds the type-0 row and learned positions that restart at 0 for each sequence,
// optionally layer-norms, runs every layer over the packed rows, then writes the final normed or
// plain rows to out.
Status Model::encode(const uint32_t* ids, std::span<const uint32_t> seq_lens, float* out) {
  const Architecture& a = *arch_;
  const ModelHead& h = a.head;
  const size_t d = a.n_embd;
  size_t n = 0;
  for (uint32_t len : seq_lens) n += len;
  // Empty input returns at once and leaves out untouched.
  if (n == 0) return Status::Ok();
  if (hidden_.size() < n * d) hidden_.resize(n * d);
  float* x = hidden_.data();
  Status st = embed(ids, n, x);
  if (!st.ok()) return st;
  enc_row_.resize(d);
  auto add_row = [&](const MatmulWeight& table, uint64_t row, float* dst) -> Status {
    Status s = streamer_->dequant_row(table, row, enc_row_.data());
    if (!s.ok()) return s;
    for (size_t i = 0; i < d; ++i) dst[i] += enc_row_[i];
    return Status::Ok();
  };
  // Token type row 0 is dequantized once and added to every row.
  if (h.token_types) {
    // Every token is of type 0.
    st = streamer_->dequant_row(h.token_types, 0, enc_row_.data());
    if (!st.ok()) return st;
    for (size_t t = 0; t < n; ++t)
      for (size_t i = 0; i < d; ++i) x[t * d + i] += enc_row_[i];
  }
  if (h.position_embd) {
    size_t t = 0;
    // Positions restart per sequence: lengths {3, 2} give positions 0, 1, 2, 0, 1.
    for (uint32_t len : seq_lens)
      for (uint32_t p = 0; p < len; ++p, ++t) {
        // The error returns with x already partly changed by earlier rows.
        if (p >= h.position_embd.out)
          return Error("position " + std::to_string(p) + " is past the " + std::to_string(h.position_embd.out) +
                       " learned positions");
        st = add_row(h.position_embd, p, x + t * d);
        if (!st.ok()) return st;
      }
  }
  if (h.embd_norm) ops::layer_norm_rows(x, h.embd_norm.data, h.embd_norm_b.data, x, n, d, a.eps);
  for (size_t l = 0; l < a.plan.size(); ++l) {
    LayerRun r = layer_run(l, x, ids, n, 0, enc_cache_);
    // The sequence lengths are passed so each layer sees where one sequence ends and the next
    // begins.
    r.seqs = seq_lens;
    st = dispatcher_->execute_layer(r);
    if (!st.ok()) return st;
  }
  if (h.output_norm) {
    for (size_t t = 0; t < n; ++t) {
      if (h.final_norm == NormKind::LayerNorm)
        ops::layer_norm(x + t * d, h.output_norm.data, h.output_norm_b.data, out + t * d, d, a.eps);
      else
        ops::rms_norm(x + t * d, h.output_norm.data, out + t * d, d, a.eps);
    }
  } else {
    std::copy_n(x, n * d, out);
  }
  return Status::Ok();
}

// Width of classify's result per row: cls_out's outputs, else cls's, else n_embd, matching the
// fallback copy at the end of classify.
uint64_t Model::cls_outputs() const {
  const ModelHead& h = arch_->head;
  return h.cls_out ? h.cls_out.out : h.cls ? h.cls.out : arch_->n_embd;
}

Status Model::classify(const float* pooled, size_t m, float* scores) {
  const ModelHead& h = arch_->head;
  const size_t d = arch_->n_embd;
  const float* x = pooled;
  // Dense layer, optional bias, then tanh, into cls_h_ rather than scores.
  if (h.cls) {
    cls_h_.resize(m * h.cls.out);
    Status st = proj_->matmul(h.cls, x, m, cls_h_.data());
    if (!st.ok()) return st;
    for (size_t r = 0; r < m; ++r)
      for (size_t i = 0; i < h.cls.out; ++i) {
        float& v = cls_h_[r * h.cls.out + i];
        if (h.cls_b) v += h.cls_b.data[i];
        v = std::tanh(v);
      }
    x = cls_h_.data();
  }
  if (h.cls_out) {
    Status st = proj_->matmul(h.cls_out, x, m, scores);
    if (!st.ok()) return st;
    if (h.cls_out_b)
      for (size_t r = 0; r < m; ++r)
        for (size_t i = 0; i < h.cls_out.out; ++i) scores[r * h.cls_out.out + i] += h.cls_out_b.data[i];
    return Status::Ok();
  }
  // Without cls_out, the rows are copied as they are: the tanh rows if cls ran, otherwise the
  // pooled input.
  const size_t w = h.cls ? h.cls.out : d;
  std::copy_n(x, m * w, scores);
  return Status::Ok();
}

}  // namespace quarn
