// Scaled dot-product attention with grouped-query heads over an f32 key/value
// store, and the causal / sliding-window masks.
//
// Positions: key j sits at absolute position j; query token t sits at
// q_pos0 + t. A query at position p sees key j when j <= p and, with a
// sliding window w > 0, also p - j < w (it sees the w latest positions, its
// own included). Query head h reads key/value head h / (n_heads / n_kv_heads);
// keys are never copied per query head.
#pragma once

#include <cstddef>

#include "kernels/attention_kernels.h"
#include "ops/heads.h"

namespace quarn::kernels {
class ThreadPool;
}

namespace quarn::ops {

struct AttentionParams {
  float scale = 1.0f;    // multiplies q.k; attention_scale(head_dim) is the usual 1/sqrt(d)
  float softcap = 0.0f;  // > 0: score <- softcap * tanh(score / softcap), after scaling
  size_t window = 0;     // 0: full causal attention; else the sliding-window length
  size_t k_pos0 = 0;     // absolute position of key row 0 (a cache that dropped older keys)
};

// 1/sqrt(head_dim), computed in double and rounded to f32.
float attention_scale(size_t head_dim);

// Keys [begin, end) visible from a query at absolute position `pos` when the
// store holds kv_len keys.
struct KeyRange {
  size_t begin = 0;
  size_t end = 0;
};
KeyRange visible_keys(size_t pos, size_t kv_len, size_t window);

// Masks on a score matrix of q_len rows by kv_len columns (row r starts at
// scores + r * ld). Query row i sits at absolute position i + (kv_len - q_len);
// hidden entries are set to -inf. A window of 0 means no window.
void causal_mask(float* scores, size_t q_len, size_t kv_len, size_t ld);
void window_mask(float* scores, size_t q_len, size_t kv_len, size_t window, size_t ld);

// Attention over a key/value cache in its stored format (kernels::KvView).
// Query token t sits at absolute position q_pos0 + t and sees the stored
// positions its mask allows. Decode steps split long caches across threads
// by blocks of positions and merge the partial softmax sums; prefill chunks
// run in tiles of several tokens and heads against blocks of 64 keys, with
// the softmax computed online (no score matrix is stored).
void attention(const ConstHeadsView& q, const kernels::KvView& kv, const HeadsView& out, size_t q_pos0,
               const AttentionParams& params, kernels::ThreadPool* pool = nullptr);

// out(t, h) = sum_j softmax_j(score(t, h, j)) * v(j, h / g) over the keys
// visible from position q_pos0 + t, with score = scale * q(t, h) . k(j, h / g)
// (soft-capped when asked). Shapes: q and out have the same tokens and heads;
// k and v hold the same number of positions (kv_len) and heads (n_kv), with
// n_kv dividing q's head count; q and k share a head dimension, v and out
// share theirs. For a decode step pass the one new token with
// q_pos0 = kv_len - 1; for a prefill chunk of N tokens after P cached ones,
// q_pos0 = P and kv_len = P + N (the chunk's keys already in k and v).
// This form takes f32 key/value views and copies them into the cache's
// layout first (tests and one-off callers; the model reads its cache in
// place through the form above).
void attention(const ConstHeadsView& q, const ConstHeadsView& k, const ConstHeadsView& v,
               const HeadsView& out, size_t q_pos0, const AttentionParams& params,
               kernels::ThreadPool* pool = nullptr);

}  // namespace quarn::ops
