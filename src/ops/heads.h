// Strided views of per-head activations. Element (t, h, i) -- token t, head h,
// dimension i -- sits at data[t * token_stride + h * head_stride + i], so one
// view type covers packed [tokens][heads][dim] buffers, heads inside a fused
// projection output, interleaved query/gate layouts and both KV-cache layouts
// ([pos][head][dim] or [head][pos][dim]).
#pragma once

#include <cstddef>

namespace quarn::ops {

struct HeadsView {
  float* data = nullptr;
  size_t n_tokens = 0;
  size_t n_heads = 0;
  size_t head_dim = 0;
  size_t token_stride = 0;
  size_t head_stride = 0;

  float* at(size_t t, size_t h) const { return data + t * token_stride + h * head_stride; }

  // [n_tokens][n_heads][head_dim], densely packed.
  static HeadsView packed(float* data, size_t n_tokens, size_t n_heads, size_t head_dim) {
    return {data, n_tokens, n_heads, head_dim, n_heads * head_dim, head_dim};
  }
};

struct ConstHeadsView {
  const float* data = nullptr;
  size_t n_tokens = 0;
  size_t n_heads = 0;
  size_t head_dim = 0;
  size_t token_stride = 0;
  size_t head_stride = 0;

  ConstHeadsView() = default;
  ConstHeadsView(const float* d, size_t nt, size_t nh, size_t hd, size_t ts, size_t hs)
      : data(d), n_tokens(nt), n_heads(nh), head_dim(hd), token_stride(ts), head_stride(hs) {}
  ConstHeadsView(const HeadsView& v)  // NOLINT: a mutable view reads as a const one
      : ConstHeadsView(v.data, v.n_tokens, v.n_heads, v.head_dim, v.token_stride, v.head_stride) {}

  const float* at(size_t t, size_t h) const { return data + t * token_stride + h * head_stride; }

  static ConstHeadsView packed(const float* data, size_t n_tokens, size_t n_heads,
                               size_t head_dim) {
    return {data, n_tokens, n_heads, head_dim, n_heads * head_dim, head_dim};
  }
};

}  // namespace quarn::ops
