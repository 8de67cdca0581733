/*
 * Builds tensors in one of two ways, both of which first pass through shaped(). shaped() checks
 * the rank, the type and whether a row is a whole number of blocks, and it rejects shapes whose
 * byte size is too large. make() then attaches zero-filled aligned storage that the tensor owns,
 * while view() points at caller bytes once it has checked there are enough of them.
 */
#include "kernels/tensor.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace quarn::kernels {

void AlignedFree::operator()(void* p) const { std::free(p); }

AlignedBytes aligned_alloc_bytes(size_t bytes, size_t align) {
  // Rounds the size up to a multiple of align, as aligned_alloc requires: 100 bytes with align 64
  // become 128.
  size_t n = (bytes + align - 1) / align * align;
  // A zero-byte request still allocates one aligned block, so a successful call never returns
  // null.
  if (n == 0) n = align;
  void* p = std::aligned_alloc(align, n);
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, n);
  return AlignedBytes(static_cast<uint8_t*>(p));
}

Result<Tensor> Tensor::shaped(TensorType type, std::initializer_list<int64_t> ne) {
  if (ne.size() == 0 || ne.size() > size_t(kMaxDims))
    return Error("tensor needs 1 to 4 dimensions, got " + std::to_string(ne.size()));
  auto tr = type_traits(type);
  if (!tr || tr->block_bytes == 0) return Error("unknown tensor type " + std::to_string(uint32_t(type)));
  Tensor t;
  t.type_ = type;
  t.n_dims_ = int(ne.size());
  // Dimensions that are not given keep their default of 1, so n_rows() and n_bytes() need no rank
  // checks.
  int i = 0;
  for (int64_t v : ne) {
    if (v < 0) return Error("negative tensor dimension");
    t.ne_[size_t(i++)] = v;
  }
  auto rb = type_byte_size(type, uint64_t(t.ne_[0]));
  if (!rb) return Error(std::string("row of ") + std::to_string(t.ne_[0]) + " elements is not a whole number of " +
                        tr->name + " blocks");
  t.row_bytes_ = size_t(*rb);
  // Multiplies in 128 bits so the product of row bytes and every dimension cannot wrap before the
  // limit check.
  unsigned __int128 total = (unsigned __int128)t.row_bytes_;
  for (int d = 1; d < kMaxDims; ++d) total *= (unsigned __int128)t.ne_[size_t(d)];
  if (total > (unsigned __int128)(SIZE_MAX / 2)) return Error("tensor size overflows");
  return t;
}

Result<Tensor> Tensor::make(TensorType type, std::initializer_list<int64_t> ne) {
  auto t = shaped(type, ne);
  if (!t) return t.error();
  t->owned_ = aligned_alloc_bytes(t->n_bytes());
  // data_ aliases the owned buffer, so readers use data() the same way for owned tensors and
  // views.
  t->data_ = t->owned_.get();
  return t;
}

Result<Tensor> Tensor::view(TensorType type, std::initializer_list<int64_t> ne, const void* data,
                            size_t bytes) {
  auto t = shaped(type, ne);
  if (!t) return t.error();
  if (bytes < t->n_bytes())
    return Error("tensor needs " + std::to_string(t->n_bytes()) + " bytes, " + std::to_string(bytes) +
                 " available");
  t->data_ = static_cast<const uint8_t*>(data);
  return t;
}

std::string Tensor::describe() const {
  std::string s(type_name(type_));
  s += " [";
  for (int i = 0; i < n_dims_; ++i) {
    if (i) s += ", ";
    s += std::to_string(ne_[size_t(i)]);
  }
  return s + "]";
}

}  // namespace quarn::kernels
