/*
 * Computes rotary cos/sin rows and rotates head vectors with them. rope_angles is the single place
 * angles are produced: RopeTable caches its output in lazily filled pages of positions,
 * RopeFreqCache shares one table per bit-identical parameter set, and DualRopeCache holds an
 * optional local and global table. apply_rope takes one row per token, from a table or computed
 * directly, and hands it to rope_rotate for each head. Since both paths call rope_angles, cached
 * and uncached results agree bit for bit.
 */
#include "ops/rope.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "ops/vec.h"

namespace quarn::ops {

namespace {

// Compares representations, unlike ==: -0.0 differs from 0.0, and a NaN matches a NaN with the
// same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct YarnRamp {
  float low = 0, high = 0;
};

// Gives the pair-index range over which YaRN blends, clamped to [0, n - 1]; it returns zeros when
// ext_factor is 0, because nothing reads it then. Example: n 64, base 10000, n_ctx_orig 4096:
// corr(32) ≈ 10.47, floor 10; corr(1) ≈ 22.51, ceil 23.
YarnRamp yarn_ramp(const RopeParams& p) {
  YarnRamp r;
  if (p.ext_factor == 0.0f) return r;
  const float n = static_cast<float>(p.n_rot);
  const float base = static_cast<float>(p.base);
  auto corr = [&](float beta) {
    return n * std::log(static_cast<float>(p.n_ctx_orig) / (beta * 2.0f * std::numbers::pi_v<float>)) /
           (2.0f * std::log(base));
  };
  r.low = std::max(0.0f, std::floor(corr(p.beta_fast)));
  r.high = std::min(n - 1.0f, std::ceil(corr(p.beta_slow)));
  return r;
}

}  // namespace

bool RopeParams::same_as(const RopeParams& o) const {
  return n_rot == o.n_rot && same_bits(base, o.base) && same_bits(freq_scale, o.freq_scale) &&
         same_bits(attn_factor, o.attn_factor) && same_bits(ext_factor, o.ext_factor) &&
         same_bits(beta_fast, o.beta_fast) && same_bits(beta_slow, o.beta_slow) &&
         n_ctx_orig == o.n_ctx_orig && freq_factors.size() == o.freq_factors.size() &&
         (freq_factors.empty() ||
          std::memcmp(freq_factors.data(), o.freq_factors.data(),
                      freq_factors.size() * sizeof(float)) == 0);
}

// Clamps to [2, head_dim], then clears the lowest bit. Example: 0.3 * 10 floors to 3, which
// becomes 2. A head_dim of 1 clamps 2 back to 1, which becomes 0.
uint32_t partial_rotary_dims(double fraction, size_t head_dim) {
  double r = std::floor(fraction * static_cast<double>(head_dim));
  if (!(r >= 2.0)) r = 2.0;  // also catches NaN
  if (r > static_cast<double>(head_dim)) r = static_cast<double>(head_dim);
  uint32_t n = static_cast<uint32_t>(r);
  return n & ~uint32_t{1};
}

std::vector<float> rope_inv_freq(const RopeParams& p) {
  // Values come from repeated multiplication starting at 1, so they are powers of theta_scale
  // rounded in f32.
  const float theta_scale = std::pow(static_cast<float>(p.base), -2.0f / static_cast<float>(p.n_rot));
  std::vector<float> out(p.n_rot / 2);
  float v = 1.0f;
  for (auto& f : out) {
    f = v;
    v *= theta_scale;
  }
  return out;
}

void rope_angles(const RopeParams& p, size_t pos, float* cos_out, float* sin_out) {
  const uint32_t half = p.n_rot / 2;
  // n_rot 0 leaves the outputs untouched and also avoids the -2/0 exponent below.
  if (half == 0) return;
  const float theta_scale = std::pow(static_cast<float>(p.base), -2.0f / static_cast<float>(p.n_rot));
  // Factors are used only when there are at least n_rot/2 of them; a shorter vector is ignored
  // completely.
  const bool factors = p.freq_factors.size() >= half;
  const YarnRamp ramp = yarn_ramp(p);
  float mscale = p.attn_factor;
  // Example: freq_scale 0.25 gives mscale = attn_factor * (1 + 0.1 * ln 4) ≈ 1.139 * attn_factor.
  if (p.ext_factor != 0.0f) mscale *= 1.0f + 0.1f * std::log(1.0f / p.freq_scale);
  float theta = static_cast<float>(pos);
  for (uint32_t i = 0; i < half; ++i) {
    const float ff = factors ? p.freq_factors[i] : 1.0f;
    const float extrap = theta / ff;
    const float interp = p.freq_scale * extrap;
    float angle = interp;
    if (p.ext_factor != 0.0f) {
      // mix is ext_factor at or below ramp.low, 0 at or above ramp.high, and linear in between.
      // With low 10 and high 23, pair 16 gives y = 6/13 and mix ≈ 0.54 * ext_factor. The 0.001
      // floor prevents a division by zero when low equals high.
      const float y = (static_cast<float>(i) - ramp.low) / std::max(0.001f, ramp.high - ramp.low);
      const float mix = (1.0f - std::min(1.0f, std::max(0.0f, y))) * p.ext_factor;
      angle = interp * (1.0f - mix) + extrap * mix;
    }
    cos_out[i] = std::cos(angle) * mscale;
    sin_out[i] = std::sin(angle) * mscale;
    theta *= theta_scale;
  }
}

RopeTable::RopeTable(RopeParams params)
    : params_(std::move(params)), pages_(new std::atomic<const float*>[kMaxPages]) {
  QUARN_CHECK(params_.n_rot % 2 == 0, "rotary dimension count must be even");
  // Each null entry means that page has not been computed yet.
  for (size_t i = 0; i < kMaxPages; ++i) pages_[i].store(nullptr, std::memory_order_relaxed);
}

RopeTable::~RopeTable() {
  // Deletes every filled page; delete[] on the null entries does nothing.
  for (size_t i = 0; i < kMaxPages; ++i) delete[] pages_[i].load(std::memory_order_relaxed);
}

const float* RopeTable::fill_page(size_t page) {
  // The pointer is checked again under the lock, because another thread may have filled the page
  // after row's lock-free load saw null; without this check the page would be computed twice and
  // one copy lost.
  std::lock_guard<std::mutex> lock(mu_);
  const float* existing = pages_[page].load(std::memory_order_acquire);
  if (existing) return existing;
  const size_t row_len = params_.n_rot;
  const size_t half = row_len / 2;
  // One page holds kPageRows * n_rot floats; n_rot 128 gives 32768 floats.
  float* data = new float[kPageRows * row_len];
  for (size_t r = 0; r < kPageRows; ++r) {
    float* row = data + r * row_len;
    rope_angles(params_, page * kPageRows + r, row, row + half);
  }
  // The release store pairs with the acquire load in row, so a reader that sees the pointer also
  // sees the finished values.
  pages_[page].store(data, std::memory_order_release);
  return data;
}

const float* RopeTable::row(size_t pos, float* scratch) {
  const size_t page = pos / kPageRows;
  // The reach is 256 * 16384 = 4194304 positions. Beyond it, every call recomputes into the
  // caller's scratch, which must hold n_rot floats.
  if (page >= kMaxPages) {
    rope_angles(params_, pos, scratch, scratch + params_.n_rot / 2);
    return scratch;
  }
  const float* data = pages_[page].load(std::memory_order_acquire);
  if (!data) data = fill_page(page);
  // Example: pos 300 is page 1, row 44, so the offset is 44 * n_rot floats.
  return data + (pos % kPageRows) * params_.n_rot;
}

RopeTable& RopeFreqCache::table(const RopeParams& p) {
  std::lock_guard<std::mutex> lock(mu_);
  // Linear search under the lock. The returned reference stays valid because tables are owned by
  // unique_ptr, never removed, and do not move when tables_ grows.
  for (auto& t : tables_)
    if (t->params().same_as(p)) return *t;
  tables_.push_back(std::make_unique<RopeTable>(p));
  return *tables_.back();
}

size_t RopeFreqCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return tables_.size();
}

DualRopeCache::DualRopeCache(std::optional<RopeParams> local, std::optional<RopeParams> global) {
  if (local) local_ = std::make_unique<RopeTable>(std::move(*local));
  if (global) global_ = std::make_unique<RopeTable>(std::move(*global));
}

Result<RopeTable*> DualRopeCache::table(bool sliding_window) {
  RopeTable* t = sliding_window ? local_.get() : global_.get();
  if (!t) return Error("RoPE table not initialized");
  return t;
}

// Each pair (a, b) turns to (a c - b s, a s + b c). SplitHalf pairs x[i] with x[i + half], four
// lanes at a time with a scalar tail; Adjacent pairs x[2i] with x[2i + 1]. Entries at n_rot and
// above are never touched.
void rope_rotate(float* x, uint32_t n_rot, RopePairing pairing, const float* c, const float* s) {
  const uint32_t half = n_rot / 2;
  if (pairing == RopePairing::SplitHalf) {
    float* x1 = x;
    float* x2 = x + half;
    uint32_t i = 0;
    for (; i + 4 <= half; i += 4) {
      vec::v4f a = vec::load(x1 + i), b = vec::load(x2 + i);
      vec::v4f vc = vec::load(c + i), vs = vec::load(s + i);
      vec::store(x1 + i, a * vc - b * vs);
      vec::store(x2 + i, a * vs + b * vc);
    }
    for (; i < half; ++i) {
      const float a = x1[i], b = x2[i];
      x1[i] = a * c[i] - b * s[i];
      x2[i] = a * s[i] + b * c[i];
    }
  } else {
    for (uint32_t i = 0; i < half; ++i) {
      const float a = x[2 * i], b = x[2 * i + 1];
      x[2 * i] = a * c[i] - b * s[i];
      x[2 * i + 1] = a * s[i] + b * c[i];
    }
  }
}

namespace {

void check_view(const HeadsView& x, uint32_t n_rot) {
  QUARN_CHECK(n_rot % 2 == 0, "rotary dimension count must be even");
  // Keeps every pair index, including i + n_rot/2 under SplitHalf, inside one head.
  QUARN_CHECK(n_rot <= x.head_dim, "rotary dimension count exceeds the head dimension");
}

}  // namespace

void apply_rope(const HeadsView& x, size_t pos0, RopePairing pairing, RopeTable& table) {
  const uint32_t n_rot = table.n_rot();
  check_view(x, n_rot);
  // The checks still run for n_rot 0; only the rotation is skipped.
  if (n_rot == 0) return;
  // Per-thread scratch only grows and is reused across calls. table.row writes into it only for
  // positions past the table's reach.
  thread_local std::vector<float> scratch;
  if (scratch.size() < n_rot) scratch.resize(n_rot);
  for (size_t t = 0; t < x.n_tokens; ++t) {
    const float* row = table.row(pos0 + t, scratch.data());
    // One row serves every head of the token.
    for (size_t h = 0; h < x.n_heads; ++h) rope_rotate(x.at(t, h), n_rot, pairing, row, row + n_rot / 2);
  }
}

void apply_rope(const HeadsView& x, size_t pos0, RopePairing pairing, const RopeParams& p) {
  const uint32_t n_rot = p.n_rot;
  check_view(x, n_rot);
  if (n_rot == 0) return;
  thread_local std::vector<float> row;
  if (row.size() < n_rot) row.resize(n_rot);
  for (size_t t = 0; t < x.n_tokens; ++t) {
    // Recomputes the angles for every token, with no sharing across calls.
    rope_angles(p, pos0 + t, row.data(), row.data() + n_rot / 2);
    for (size_t h = 0; h < x.n_heads; ++h)
      rope_rotate(x.at(t, h), n_rot, pairing, row.data(), row.data() + n_rot / 2);
  }
}

}  // namespace quarn::ops
