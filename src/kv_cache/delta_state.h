// The recurrent state of one gated DeltaNet layer: what the layer carries
// from one position to the next instead of a growing key/value list.
//
//  - conv: the short causal convolution's last K - 1 raw inputs, as K - 1
//    rows of conv_dim channels, oldest row first;
//  - matrices: one D_v x D_k matrix per value head, head-major, row j (value
//    index) holding D_k values (key index).
//
// Both are f32 and start at zero. The size is fixed by the layer's geometry,
// independent of the number of positions fed. The state cannot be cut back to
// an earlier position; a copy of it (the class is a plain value) is the way to
// return to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn {

class DeltaState {
 public:
  // Sizes the state for a layer's geometry and zeroes it. Memory is kept
  // when the sizes do not grow.
  void reset(size_t conv_rows, size_t conv_dim, size_t n_heads, size_t d_v, size_t d_k);
  // Back to zero with the current sizes.
  void zero();

  float* conv() { return conv_.data(); }
  const float* conv() const { return conv_.data(); }
  float* matrices() { return mat_.data(); }
  const float* matrices() const { return mat_.data(); }
  // The matrix of value head h.
  float* matrix(size_t h) { return mat_.data() + h * d_v_ * d_k_; }

  size_t conv_rows() const { return conv_rows_; }
  size_t conv_dim() const { return conv_dim_; }
  size_t n_heads() const { return n_heads_; }
  size_t d_v() const { return d_v_; }
  size_t d_k() const { return d_k_; }
  bool matches(size_t conv_rows, size_t conv_dim, size_t n_heads, size_t d_v, size_t d_k) const {
    return conv_rows == conv_rows_ && conv_dim == conv_dim_ && n_heads == n_heads_ && d_v == d_v_ && d_k == d_k_;
  }

  // Positions folded into the state so far.
  uint64_t positions = 0;

  uint64_t bytes_reserved() const { return (conv_.capacity() + mat_.capacity()) * sizeof(float); }

 private:
  size_t conv_rows_ = 0, conv_dim_ = 0, n_heads_ = 0, d_v_ = 0, d_k_ = 0;
  std::vector<float> conv_, mat_;
};

}  // namespace quarn
