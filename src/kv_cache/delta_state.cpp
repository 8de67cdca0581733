/*
 * Sizes and clears a DeltaState: reset records the geometry and zero-fills both buffers at the new
 * size, zero refills them at the current size.
 */
#include "kv_cache/delta_state.h"

#include <algorithm>

namespace quarn {

void DeltaState::reset(size_t conv_rows, size_t conv_dim, size_t n_heads, size_t d_v, size_t d_k) {
  conv_rows_ = conv_rows;
  conv_dim_ = conv_dim;
  n_heads_ = n_heads;
  d_v_ = d_v;
  d_k_ = d_k;
  conv_.assign(conv_rows * conv_dim, 0.0f);
  mat_.assign(n_heads * d_v * d_k, 0.0f);
  positions = 0;
}

void DeltaState::zero() {
  std::fill(conv_.begin(), conv_.end(), 0.0f);
  std::fill(mat_.begin(), mat_.end(), 0.0f);
  positions = 0;
}

}  // namespace quarn
