// Rotary position embedding.
//
// Within one head only the first n_rot dimensions rotate; the rest pass
// through (partial rotary). Pair i (i < n_rot/2) turns by the angle
//   theta_i = freq_scale * (p * base^(-2i/n_rot)) / freq_factor_i
// (with the YaRN blend when ext_factor != 0), and cos/sin are multiplied by
// attn_factor. base^(-2i/n_rot) is accumulated multiplicatively in f32 from
// p, which reproduces the reference engine's angles bit for bit.
//
// Two pairings exist and the model file decides which one applies:
//   Adjacent  -- (x[2i], x[2i+1]): llama-family files, whose converter
//                permuted Q/K rows into this order;
//   SplitHalf -- (x[i], x[i + n_rot/2]) ("neox"): qwen2/3, phi, gemma, falcon
//                and the hybrid families. The halves are taken inside n_rot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ops/heads.h"
#include "util/result.h"

namespace quarn::ops {

enum class RopePairing { Adjacent, SplitHalf };

struct RopeParams {
  uint32_t n_rot = 0;         // rotated dimensions per head; even
  double base = 10000.0;      // theta (rope.freq_base)
  float freq_scale = 1.0f;    // 1 / rope.scaling.factor for linear/YaRN scaling
  float attn_factor = 1.0f;   // multiplies cos and sin
  // YaRN; ext_factor 0 leaves it off. n_ctx_orig is the training context.
  float ext_factor = 0.0f;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  uint32_t n_ctx_orig = 0;
  // Empty, or n_rot/2 divisors of the angles (rope_freqs / LongRoPE factors).
  std::vector<float> freq_factors;

  // Same parameters bit for bit (floats compared by representation).
  bool same_as(const RopeParams& o) const;
};

// Rotary width for a fraction of the head: max(floor(fraction * head_dim), 2)
// rounded down to even.
uint32_t partial_rotary_dims(double fraction, size_t head_dim);

// base^(-2i/n_rot) for i < n_rot/2, as the angle tables use it.
std::vector<float> rope_inv_freq(const RopeParams& p);

// cos and sin of every pair's angle at one position: n_rot/2 values each.
void rope_angles(const RopeParams& p, size_t pos, float* cos_out, float* sin_out);

// cos/sin rows for one parameter set, computed in pages of positions on first
// use and kept for the table's life. Thread-safe; once a page exists, reading
// it takes no lock.
class RopeTable {
 public:
  explicit RopeTable(RopeParams params);
  ~RopeTable();
  RopeTable(const RopeTable&) = delete;
  RopeTable& operator=(const RopeTable&) = delete;

  const RopeParams& params() const { return params_; }
  uint32_t n_rot() const { return params_.n_rot; }

  // The row for a position: n_rot/2 cos values followed by n_rot/2 sin values.
  // Positions past the table's reach (4M) are computed into `scratch`
  // (n_rot floats) and `scratch` is returned.
  const float* row(size_t pos, float* scratch);

  static constexpr size_t kPageRows = 256;
  static constexpr size_t kMaxPages = size_t{1} << 14;

 private:
  const float* fill_page(size_t page);

  RopeParams params_;
  std::mutex mu_;
  std::unique_ptr<std::atomic<const float*>[]> pages_;
};

// The engine-wide table set: one RopeTable per distinct parameter set,
// created on first request and never evicted.
class RopeFreqCache {
 public:
  RopeTable& table(const RopeParams& p);
  size_t size();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<RopeTable>> tables_;
};

// Separate tables for sliding-window (local) and global layers, for models
// whose two layer kinds rotate differently.
class DualRopeCache {
 public:
  DualRopeCache(std::optional<RopeParams> local, std::optional<RopeParams> global);
  // The local table for a sliding-window layer, the global one otherwise;
  // "RoPE table not initialized" when that table was not given.
  Result<RopeTable*> table(bool sliding_window);

 private:
  std::unique_ptr<RopeTable> local_, global_;
};

// Rotates the first n_rot dimensions of every head of x in place; token t sits
// at position pos0 + t.
void apply_rope(const HeadsView& x, size_t pos0, RopePairing pairing, RopeTable& table);
// The same with angles computed afresh for every token (no cache).
void apply_rope(const HeadsView& x, size_t pos0, RopePairing pairing, const RopeParams& p);

// Rotates one head vector with a cos/sin row (n_rot/2 values each).
void rope_rotate(float* x, uint32_t n_rot, RopePairing pairing, const float* cos_row,
                 const float* sin_row);

}  // namespace quarn::ops
