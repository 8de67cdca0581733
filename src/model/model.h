// The model step: token ids in, logits of the rows asked for out. It embeds
// the ids (with the family's embedding scale), runs every layer through the
// dispatcher (appending to the cache), applies the final norm to the rows
// asked for and multiplies them by the output head (with its bias and
// soft-cap). Decoding strategies (greedy, sampling, grammars, drafts) sit on
// top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kv_cache/kv_cache.h"
#include "model/arch.h"
#include "model/blocks.h"
#include "model/projection.h"
#include "moe/expert_cache.h"
#include "slip/dispatcher.h"
#include "util/result.h"

namespace quarn {

class Model {
 public:
  Model(std::unique_ptr<Architecture> arch, WeightStreamer* streamer, kernels::ThreadPool* pool);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const Architecture& arch() const { return *arch_; }
  uint64_t n_vocab() const { return arch_->n_vocab; }
  uint64_t n_embd() const { return arch_->n_embd; }
  size_t n_layers() const { return arch_->plan.size(); }

  // Feeds ids[0..n) at positions pos0 .. pos0+n-1 (the cache must hold
  // exactly pos0 positions) and writes the logits of the batch rows listed
  // in `rows` (ascending) to logits, rows.size() rows of n_vocab values.
  // With no rows asked, only the cache is filled.
  Status step(const uint32_t* ids, size_t n, uint64_t pos0, std::span<const uint32_t> rows, float* logits,
              KvCache& cache);

  // One sequence's part of a step over several: ids[0..n) at positions
  // pos0 .. of its own cache (which holds exactly pos0 positions); the
  // logits of its rows listed in `rows` (ascending, counted from its first)
  // go to logits, rows.size() rows of n_vocab values.
  struct SeqStep {
    const uint32_t* ids = nullptr;
    size_t n = 0;
    uint64_t pos0 = 0;
    KvCache* cache = nullptr;
    std::span<const uint32_t> rows;
    float* logits = nullptr;
  };
  // Most rows one sequence brings to a step over several.
  static constexpr size_t kMaxBatchRows = 15;
  // A step over several sequences (at most kMaxBatchRows rows each): the
  // weights are read once for all rows, and every row's logits are bit for
  // bit those the same rows give in a step of their sequence alone, so a
  // sequence's tokens never depend on what else is in the batch.
  Status step_batch(std::span<const SeqStep> seqs);
  // One pass of an encoder family over several texts: ids holds the texts'
  // tokens one after the other, seq_lens their counts. Writes the final
  // rows (one per token, n_embd values) to out. Texts never see each other;
  // positions count from 0 in each text. No cache is kept.
  Status encode(const uint32_t* ids, std::span<const uint32_t> seq_lens, float* out);
  // The classification head over m pooled rows (n_embd values each): the
  // class scores, cls_outputs() per row.
  Status classify(const float* pooled, size_t m, float* scores);
  uint64_t cls_outputs() const;
  // The final-normed hidden state of the last row step() produced logits
  // for (n_embd values).
  const std::vector<float>& last_hidden() const { return normed_; }
  // With keep_rows on, step() also leaves the final-normed hidden state of
  // every row it fed in rows_hidden() (n rows of n_embd), logits asked or
  // not: the trained draft heads start from them.
  void set_keep_rows(bool on) { keep_rows_ = on; }
  const float* rows_hidden() const { return rows_normed_.data(); }

  // Trained draft heads (none unless the file has them).
  size_t n_draft_blocks() const { return arch_->draft_blocks.size(); }
  size_t n_residual_heads() const { return arch_->draft_heads.size(); }
  // Runs draft block `b` over n rows: ids[t] at position pos0 + t, paired
  // with h[t] (n_embd values each: the hidden state of position pos0 + t - 1,
  // the trunk's final-normed one or the block's own h'). The cache (with
  // room for the block's file index) must hold exactly pos0 positions of
  // this block. With `logits`, writes the last row's logits there and its
  // h' to h_out.
  Status draft_block_step(size_t b, const uint32_t* ids, const float* h, size_t n, uint64_t pos0, float* logits,
                          float* h_out, KvCache& cache);
  // Residual draft head j over one hidden state h: the logits of its
  // proposal.
  Status residual_head_logits(size_t j, const float* h, float* logits);

  Projector& projector() { return *proj_; }

 private:
  Status embed(const uint32_t* ids, size_t n, float* x, const MatmulWeight* table = nullptr);
  // The final norm of one row of n_embd values.
  void final_norm(const float* x, float* y) const;
  // A layer call over n rows of x with the model's projector, scratch,
  // pool, expert cache and streamer.
  LayerRun layer_run(size_t layer, float* x, const uint32_t* ids, size_t n, uint64_t pos0, KvCache& cache);
  // The output head's products for m rows of final-normed state, with its
  // bias and soft-cap.
  Status head_logits(const MatmulWeight& head, const float* normed, size_t m, float* logits);

  std::unique_ptr<Architecture> arch_;
  WeightStreamer* streamer_;
  kernels::ThreadPool* pool_;
  std::unique_ptr<Projector> proj_;
  std::unique_ptr<SlipDispatcher> dispatcher_;
  LayerScratch scratch_;
  ExpertCache experts_;
  std::vector<float> hidden_, normed_;
  std::vector<uint32_t> batch_ids_, batch_asked_;
  std::vector<SeqRows> batch_rows_;
  std::vector<float> batch_logits_;
  bool keep_rows_ = false;
  std::vector<float> rows_normed_;
  std::vector<float> draft_x_, draft_in_, draft_n_;  // draft block work rows
  std::vector<float> enc_row_, cls_h_;               // encoder and classifier work rows
  KvCache enc_cache_;                                // never written: encoders keep no cache
};

}  // namespace quarn
