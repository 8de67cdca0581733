// Products of a stored weight matrix by f32 activations:
//
//   y[t][r] = sum_k W[r][k] * x[t][k]     r < rows, t < n_tokens
//
// W is used exactly as the file stores it (row-major, `cols` elements per
// row in the type's blocks), read in place, never converted as a whole.
// Decode (one token) reads each weight byte once; prompt chunks decode a
// panel of 16 rows once and multiply it by every token. Work is spread over
// the pool's threads by output rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/activations.h"
#include "kernels/cpu_features.h"
#include "kernels/tensor.h"
#include "util/result.h"

namespace quarn::kernels {

class ThreadPool;

struct MatWeight {
  TensorType type = TensorType::F32;
  const void* data = nullptr;
  int64_t rows = 0;       // output features
  int64_t cols = 0;       // input features (elements per row)
  size_t row_stride = 0;  // bytes from one row to the next
  bool q2_0_wide = false; // Q2_0 stored in the 128-per-block layout
};

// The weight view of a 2-D tensor (ne[0] = cols, ne[1] = rows; higher
// dimensions folded into rows).
MatWeight mat_weight(const Tensor& t);

// Whether the kernels can multiply this type (given the data is valid).
bool matmul_supported(TensorType type);

// Checks shape and support; the error names the problem.
Status check_weight(const MatWeight& w);

// Reused buffers for one calling thread (activation codes, panels). A
// default one per thread is used when none is given.
class MatmulWorkspace {
 public:
  MatmulWorkspace();
  ~MatmulWorkspace();
  MatmulWorkspace(const MatmulWorkspace&) = delete;
  MatmulWorkspace& operator=(const MatmulWorkspace&) = delete;
  QuantizedActs& acts() { return acts_; }
  uint8_t* panel(int tid, size_t bytes);  // per-thread scratch

 private:
  QuantizedActs acts_;
  struct Buf;
  Buf* bufs_;
};

// y (n_tokens rows of ldy floats; the first w.rows of each are written) =
// W * x (n_tokens rows of ldx floats, first w.cols used).
Status matmul(const MatWeight& w, const float* x, int64_t n_tokens, size_t ldx, float* y, size_t ldy,
              ThreadPool* pool, MatmulWorkspace* ws = nullptr, Isa isa = best_isa());

// Same with activations already prepared by quantize_acts_into() in the
// format act_format_for(w.type) (share them between matrices that read
// the same input).
Status matmul_acts(const MatWeight& w, const QuantizedActs& a, float* y, size_t ldy, ThreadPool* pool,
                   MatmulWorkspace* ws = nullptr, Isa isa = best_isa());

// Several weights that read the same prepared activations (the query, key
// and value projections; gate and up): one parallel pass over all their
// rows when the activations are a single token or a few, so the threads
// meet once instead of once per weight. Longer inputs go weight by weight.
struct MatmulTarget {
  MatWeight w;
  float* y = nullptr;
  size_t ldy = 0;
};
// On failure *failed (when given) is the index of the target at fault.
Status matmul_acts_many(const MatmulTarget* targets, size_t count, const QuantizedActs& a, ThreadPool* pool,
                        MatmulWorkspace* ws = nullptr, Isa isa = best_isa(), size_t* failed = nullptr);

// The activation format matmul_acts() expects for this weight.
ActFormat act_format_for(const MatWeight& w);

}  // namespace quarn::kernels
