// Normalisations of f32 rows. x and y may be the same buffer. The sums run in
// double; eps is added inside the square root, after the mean.
#pragma once

#include <cstddef>

namespace quarn::ops {

// y = x / sqrt(mean(x^2) + eps) * weight, over `dim` values. weight == nullptr
// means a weight of ones (the weight-less RMS norms some models use).
//
// Gemma files: the model converter stores Gemma's norm weights with the +1
// already added, so Gemma layers loaded from GGUF use this function with the
// weight as stored. Adding 1 again at run time would be wrong.
void rms_norm(const float* x, const float* weight, float* y, size_t dim, double eps);

// rms_norm over `rows` consecutive rows of `dim` values.
void rms_norm_rows(const float* x, const float* weight, float* y, size_t rows, size_t dim,
                   double eps);

// The Gemma form for weights stored *without* the offset (as in the original
// checkpoints): y = x / sqrt(mean(x^2) + eps) * (1 + raw_weight). Not for GGUF
// files (see rms_norm); raw_weight == nullptr means all zeros (scale 1).
void gemma_rms_norm(const float* x, const float* raw_weight, float* y, size_t dim, double eps);

// y = (x - mean) / sqrt(var + eps) * weight + bias, with the biased variance.
// weight == nullptr means ones, bias == nullptr means zeros.
void layer_norm(const float* x, const float* weight, const float* bias, float* y, size_t dim,
                double eps);

void layer_norm_rows(const float* x, const float* weight, const float* bias, float* y,
                     size_t rows, size_t dim, double eps);

}  // namespace quarn::ops
