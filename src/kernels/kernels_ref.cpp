// The portable reference kernels: plain loops, one block at a time. Every
// other instruction set is checked against these.
#include "kernels/impl.h"

namespace quarn::kernels::detail {
namespace {

// Dot of one row in an integer format with Q8 activations: per group,
// exact integer sum of value*code, then scale*d*sum (+ min*d*sum(codes)).
float dot_int_row(WFormat fmt, const uint8_t* w, int64_t k, const ActRow& a) {
  const FormatInfo& fi = format_info(fmt);
  const int G = fi.group;
  int8_t v[kMaxBlockElems];
  float sc[kMaxBlockElems / 16], mn[kMaxBlockElems / 16];
  float acc = 0.f;
  for (int64_t b = 0; b < k / fi.block_elems; ++b, w += fi.block_bytes) {
    fi.decode(w, v, sc, mn);
    const int64_t e0 = b * fi.block_elems;
    for (int g = 0; g < fi.block_elems / G; ++g) {
      const int64_t eg = e0 + int64_t(g) * G;
      int32_t isum = 0;
      for (int i = 0; i < G; ++i) isum += int32_t(v[g * G + i]) * int32_t(a.q[eg + i]);
      const float dy = a.d[eg / 32];
      acc += sc[g] * (dy * float(isum));
      if (fi.has_min) acc += mn[g] * (G == 32 ? a.ds32[eg / 32] : a.ds16[eg / 16]);
    }
  }
  return acc;
}

void gemv_int_ref(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  for (int64_t r = 0; r < rows; ++r) y[r] = dot_int_row(fmt, w + size_t(r) * rs, k, a);
}

void gemv_float_ref(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  float buf[256];
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + size_t(r) * rs;
    float acc = 0.f;
    const int64_t chunk = 256;
    for (int64_t e0 = 0; e0 < k; e0 += chunk) {
      const int64_t n = k - e0 < chunk ? k - e0 : chunk;
      row_to_f32(fmt, row, e0, n, buf);
      for (int64_t i = 0; i < n; ++i) acc += buf[i] * a.x[e0 + i];
    }
    y[r] = acc;
  }
}

const IsaKernels kRef = [] {
  IsaKernels t{};
  t.isa = Isa::Reference;
  t.quant_q8_32 = quant_row_q8_32_ref;
  t.quant_q8_k = quant_row_q8_k_ref;
  t.gemv_int = gemv_int_ref;
  t.gemv_float = gemv_float_ref;
  t.gemm_int = nullptr;
  t.gemm_f32 = nullptr;
  t.panel_unsigned = false;
  t.gemm_min_tokens = 1 << 30;
  return t;
}();

}  // namespace

const IsaKernels* reference_kernels() { return &kRef; }

}  // namespace quarn::kernels::detail
