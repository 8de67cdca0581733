// Matrix products of stored weights by f32 activations, for the layers.
// Wraps the kernels: the activations of one input are prepared once (e.g.
// quantized to 8 bits) and shared by every weight that consumes them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "kernels/matmul.h"
#include "util/result.h"
#include "weight_streamer/weight_streamer.h"

namespace quarn::kernels {
class ThreadPool;
}

namespace quarn {

class Projector {
 public:
  explicit Projector(kernels::ThreadPool* pool);
  ~Projector();
  Projector(const Projector&) = delete;
  Projector& operator=(const Projector&) = delete;

  // y[t][o] = sum_i w[o][i] * x[t][i] for t < n (x rows of w.in values, y
  // rows of w.out values). Weights listed together share the prepared input.
  Status matmul(const MatmulWeight& w, const float* x, size_t n, float* y);
  Status matmul2(const MatmulWeight& a, float* ya, const MatmulWeight& b, float* yb, const float* x,
                 size_t n);
  Status matmul3(const MatmulWeight& a, float* ya, const MatmulWeight& b, float* yb,
                 const MatmulWeight& c, float* yc, const float* x, size_t n);

  // The same product with the activations' 8-bit rounding corrected: what
  // the codes of x miss is rounded to codes of its own and multiplied too,
  // in the same pass over the weights (as extra rows of the input). Twice
  // the arithmetic of matmul() for block formats, the same weight traffic;
  // float weights take the plain path. Used where the rounding reaches the
  // result directly, the output head: it is a third of the logits' rounding
  // error there.
  Status matmul_refined(const MatmulWeight& w, const float* x, size_t n, float* y);

  // Several weights that read the same input x (n rows): one preparation of
  // x, one parallel pass over all of them. ws[i] writes ys[i].
  Status matmul_group(std::span<const MatmulWeight* const> ws, std::span<float* const> ys, const float* x, size_t n);

  // With it on, every product gives each row the bits of a one-row product
  // whatever the number of rows (steps over several sequences).
  void set_one_row_bits(bool on);
  bool one_row_bits() const { return one_row_bits_; }

  kernels::ThreadPool* pool() const { return pool_; }

 private:
  // Weights reading impl_->shared, in one pass where the kernels allow.
  Status run_many(std::initializer_list<kernels::MatmulTarget> targets,
                  std::initializer_list<const MatmulWeight*> weights);
  // matmul_refined over n rows in one product of 2n rows.
  Status refined_rows(const MatmulWeight& w, const float* x, size_t n, float* y);

  struct Impl;
  std::vector<kernels::MatmulTarget> group_;
  kernels::ThreadPool* pool_;
  bool one_row_bits_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn
