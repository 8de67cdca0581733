// Internal: the per-instruction-set kernel tables behind matmul.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/activations.h"
#include "kernels/cpu_features.h"
#include "kernels/formats.h"

namespace quarn::kernels::detail {

// Weight rows are read once per token, straight through: the hardware
// prefetcher alone leaves the decode kernels waiting at every page
// boundary, so each loop step over Bytes of weights asks for the lines
// kPrefetchAhead bytes on (the next rows when this one ends; a prefetch
// never faults).
inline constexpr size_t kPrefetchAhead = 2048;
template <size_t Bytes>
inline void prefetch_ahead(const uint8_t* p) {
  for (size_t o = 0; o < Bytes; o += 64) __builtin_prefetch(p + kPrefetchAhead + o, 0, 3);
}

// One token's activations as the kernels read them.
struct ActRow {
  const int8_t* q = nullptr;     // codes [k]
  const float* d = nullptr;      // scale per 32
  const int32_t* s16 = nullptr;  // code sums per 16
  const int32_t* s32 = nullptr;  // code sums per 32
  const float* ds16 = nullptr;   // scale * sum per 16
  const float* ds32 = nullptr;   // scale * sum per 32
  const float* x = nullptr;      // f32 activations (F32 format)
};
ActRow act_row(const QuantizedActs& a, int64_t t);

// y[r] = dot(row r of w, a) for r < rows; rows are `rs` bytes apart.
using GemvFn = void (*)(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a,
                        float* y);

// n activation rows at once: y[t * ldy + r] for t < n, each equal bit for bit
// to what the one-row kernel gives for row t (the weights are read once).
using GemvManyFn = void (*)(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow* a,
                            int n, float* y, size_t ldy);

// Row panels for the matrix-matrix path: kPanelRows consecutive weight rows
// decoded once and then multiplied by every token.
//  - integer panel: for each 32-element group g: 8 chunks x kPanelRows rows
//    x 4 values (int8, or int8 ^ 0x80 when the kernel wants unsigned
//    bytes), then scales[k/G][kPanelRows] and mins[k/G][kPanelRows] floats;
//  - float panel: values[k][kPanelRows] f32.
constexpr int kPanelRows = 16;

struct IntPanel {
  const uint8_t* vals;
  const float* scales;
  const float* mins;  // null when the format has none
  int group;          // 16 or 32
};

// y[t*ldy + r] for tokens [t0, t0+nt) and rows r < nrows of the panel.
using GemmIntFn = void (*)(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt,
                           float* y, size_t ldy, int nrows);
using GemmF32Fn = void (*)(const float* panel, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt,
                           float* y, size_t ldy, int nrows);
// One token row of activations quantized (codes, scale per 32, sums per 16
// and 32, scale*sum per 16 and 32).
using QuantRowFn = void (*)(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32,
                            float* ds16, float* ds32);

struct IsaKernels {
  Isa isa;
  QuantRowFn quant_q8_32;
  QuantRowFn quant_q8_k;
  GemvFn gemv[kNumFormats];  // null: use gemv_int / gemv_float
  GemvManyFn gemv_many[kNumFormats];  // null: one token at a time through gemv
  GemvFn gemv_int;           // any integer format, through the block decoder
  GemvFn gemv_float;         // any other format, through f32 values
  GemmIntFn gemm_int;        // null: no matrix-matrix path
  GemmF32Fn gemm_f32;
  // Transposes a 16 x 16 matrix of 32-bit words (rows `stride` words apart)
  // into 16 rows of 16 contiguous words; null: portable loop.
  void (*transpose16)(const uint32_t* src, size_t stride, uint32_t* dst);
  // n fp16 values (any alignment) to f32; null: portable loop.
  void (*half_row)(const uint8_t* src, int64_t n, float* dst);
  bool panel_unsigned;       // integer panel holds v ^ 0x80
  int gemm_min_tokens;       // use the panel path from this many tokens
};

const IsaKernels& kernels_for(Isa isa);

// Whether the AVX-512 prompt kernels use the AMX tile unit (on where it is
// usable). Tests switch it off and on to compare the two paths; switching
// on where AMX is not usable leaves it off and returns false.
bool amx_enabled();
bool set_amx_enabled(bool on);

// Defined by each instruction-set file (null when not compiled in).
const IsaKernels* reference_kernels();
const IsaKernels* avx2_kernels();
const IsaKernels* avx512_kernels();
const IsaKernels* neon_kernels();
const IsaKernels* neondot_kernels();

// Shared helpers (generic.cpp).
void quant_row_q8_32_ref(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32,
                         float* ds16, float* ds32);
void quant_row_q8_k_ref(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32,
                        float* ds16, float* ds32);
// Fills sums and scaled sums from codes and scales.
void fill_sums(const int8_t* q, const float* d, int64_t k, int32_t* s16, int32_t* s32, float* ds16, float* ds32);
// Decodes `n` f32 values of row `w` starting at element e0 (a block boundary).
void row_to_f32(WFormat fmt, const uint8_t* w, int64_t e0, int64_t n, float* out);
void build_int_panel(const IsaKernels& kt, WFormat fmt, const uint8_t* w, size_t rs, int nrows, int64_t k,
                     uint8_t* vals, float* scales, float* mins);
void build_f32_panel(const IsaKernels& kt, WFormat fmt, const uint8_t* w, size_t rs, int nrows, int64_t k,
                     float* panel);
size_t int_panel_bytes(int64_t k);  // vals + scales + mins
size_t f32_panel_bytes(int64_t k);

}  // namespace quarn::kernels::detail
