// A small n-dimensional tensor: up to four dimensions (ne[0] is the
// contiguous one, as in GGUF), an element type from the type table, and
// storage that is either owned (64-byte aligned, zero-filled) or a view of
// bytes owned elsewhere, e.g. a read-only mapping of the model file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tensor/types.h"
#include "util/result.h"

namespace quarn::kernels {

// Aligned heap buffer.
struct AlignedFree {
  void operator()(void* p) const;
};
using AlignedBytes = std::unique_ptr<uint8_t[], AlignedFree>;
AlignedBytes aligned_alloc_bytes(size_t bytes, size_t align = 64);

class Tensor {
 public:
  static constexpr int kMaxDims = 4;

  Tensor() = default;

  // Owned, zero-filled storage. Fails when a row is not a whole number of
  // blocks or the size overflows.
  static Result<Tensor> make(TensorType type, std::initializer_list<int64_t> ne);
  // Non-owning view over `bytes` bytes at `data`; fails when they are fewer
  // than the shape needs.
  static Result<Tensor> view(TensorType type, std::initializer_list<int64_t> ne, const void* data,
                             size_t bytes);

  TensorType type() const { return type_; }
  int n_dims() const { return n_dims_; }
  int64_t ne(int i) const { return ne_[size_t(i)]; }
  const std::array<int64_t, kMaxDims>& shape() const { return ne_; }
  int64_t n_elements() const { return ne_[0] * ne_[1] * ne_[2] * ne_[3]; }
  // Rows = product of every dimension after the first.
  int64_t n_rows() const { return ne_[1] * ne_[2] * ne_[3]; }
  size_t row_bytes() const { return row_bytes_; }
  size_t n_bytes() const { return row_bytes_ * size_t(n_rows()); }
  bool owns_data() const { return bool(owned_); }

  const uint8_t* data() const { return data_; }
  // Writable storage; null for a view.
  uint8_t* mutable_data() { return owned_ ? owned_.get() : nullptr; }
  const uint8_t* row(int64_t r) const { return data_ + size_t(r) * row_bytes_; }

  const float* f32() const { return reinterpret_cast<const float*>(data_); }
  float* mutable_f32() { return reinterpret_cast<float*>(mutable_data()); }

  std::string describe() const;  // "Q4_K [4096, 11008]"

 private:
  static Result<Tensor> shaped(TensorType type, std::initializer_list<int64_t> ne);

  TensorType type_ = TensorType::F32;
  int n_dims_ = 0;
  std::array<int64_t, kMaxDims> ne_{1, 1, 1, 1};
  size_t row_bytes_ = 0;
  const uint8_t* data_ = nullptr;
  AlignedBytes owned_;
};

}  // namespace quarn::kernels
