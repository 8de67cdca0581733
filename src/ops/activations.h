// Element-wise activations, the gated feed-forward combinations, softmax and
// soft-capping, on f32 buffers. Outputs may alias inputs.
#pragma once

#include <cstddef>

namespace quarn::ops {

// y = x / (1 + e^-x)
void silu(const float* x, float* y, size_t n);

// y = 1 / (1 + e^-x)
void sigmoid(const float* x, float* y, size_t n);

// out = x * sigmoid(gate): the sigmoid output gate of gated attention.
void sigmoid_mul(const float* gate, const float* x, float* out, size_t n);

// GELU, tanh form: y = 0.5 x (1 + tanh(0.7978845608028654 (x + 0.044715 x^3))),
// evaluated in f32.
void gelu_tanh(const float* x, float* y, size_t n);

// The same GELU as the reference engine evaluates it on the CPU: x is rounded
// to f16 and the result is read from a table of f16 values; x <= -10 gives 0
// and x >= 10 gives x. Closer to that engine's logits than gelu_tanh.
void gelu_tanh_f16(const float* x, float* y, size_t n);

// Gated feed-forward combinations: out = act(gate) * up.
void swiglu(const float* gate, const float* up, float* out, size_t n);   // act = silu
void geglu(const float* gate, const float* up, float* out, size_t n);    // act = gelu_tanh
void geglu_f16(const float* gate, const float* up, float* out, size_t n);  // act = gelu_tanh_f16

// x <- cap * tanh(x / cap). cap <= 0 leaves x unchanged.
void softcap(float* x, size_t n, float cap);

// Numerically stable softmax in place: e = exp(x - max(x)), x = e / sum(e).
// With softcap > 0 the values are soft-capped first. Entries of -inf get 0;
// a row that is all -inf becomes all 0; if the maximum is +inf the +inf
// entries share the mass equally. The sum runs in double.
void softmax(float* x, size_t n, float softcap = 0.0f);

// softmax over `rows` rows of `n` values, row r starting at x + r * ld.
void softmax_rows(float* x, size_t rows, size_t n, size_t ld, float softcap = 0.0f);

// Four-lane tanh used by softcap (exposed for the tests).
float tanh_approx(float x);

}  // namespace quarn::ops
