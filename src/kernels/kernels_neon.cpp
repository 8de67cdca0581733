// aarch64 NEON kernels. Two tables: plain NEON (baseline ARMv8) and NEON with
// the dot-product extension (SDOT), which is compiled for that extension
// inside its own region and chosen at run time. Weights are unpacked to
// signed bytes, so no offsets need removing; SDOT semantics (lane i sums
// bytes 4i..4i+3) hold on both paths.
#if defined(__aarch64__)

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/impl.h"
#include "tensor/half.h"

#include <arm_neon.h>

namespace quarn::kernels::detail {
namespace {

inline float f16at(const uint8_t* p) { return f16_to_f32(uint16_t(p[0] | (p[1] << 8))); }
inline uint32_t u32at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Activation quantizers (shared by both tables; RNE through FCVTNS).
void quant_q8_32(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                 float* ds32) {
  for (int64_t g = 0; g < k / 32; ++g) {
    float32x4_t v[8];
    float32x4_t m = vdupq_n_f32(0.f);
    for (int i = 0; i < 8; ++i) {
      v[i] = vld1q_f32(x + 32 * g + 4 * i);
      m = vmaxq_f32(m, vabsq_f32(v[i]));
    }
    const float amax = vmaxvq_f32(m);
    const float dg = amax / 127.f;
    const float id = dg != 0.f ? 1.f / dg : 0.f;
    int16x8_t h[4];
    for (int i = 0; i < 4; ++i) {
      int32x4_t a = vcvtnq_s32_f32(vmulq_n_f32(v[2 * i], id)), b = vcvtnq_s32_f32(vmulq_n_f32(v[2 * i + 1], id));
      a = vminq_s32(vmaxq_s32(a, vdupq_n_s32(-127)), vdupq_n_s32(127));
      b = vminq_s32(vmaxq_s32(b, vdupq_n_s32(-127)), vdupq_n_s32(127));
      h[i] = vcombine_s16(vmovn_s32(a), vmovn_s32(b));
    }
    vst1q_s8(q + 32 * g, vcombine_s8(vmovn_s16(h[0]), vmovn_s16(h[1])));
    vst1q_s8(q + 32 * g + 16, vcombine_s8(vmovn_s16(h[2]), vmovn_s16(h[3])));
    d[g] = dg;
  }
  fill_sums(q, d, k, s16, s32, ds16, ds32);
}

void quant_q8_k(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                float* ds32) {
  for (int64_t b = 0; b < k / 256; ++b) {
    const float* xb = x + 256 * b;
    float32x4_t m = vdupq_n_f32(0.f);
    for (int i = 0; i < 256; i += 4) m = vmaxq_f32(m, vabsq_f32(vld1q_f32(xb + i)));
    const float amax = vmaxvq_f32(m);
    float db = 0.f, iscale = 0.f;
    if (amax != 0.f && !std::isnan(amax)) {
      int i = 0;
      while (i < 256 && std::fabs(xb[i]) != amax) ++i;  // first of largest magnitude (none: NaN input)
      if (i < 256) {
        iscale = -127.f / xb[i];
        db = 1.f / iscale;
      }
    }
    for (int i = 0; i < 256; i += 8) {
      int32x4_t a = vcvtnq_s32_f32(vmulq_n_f32(vld1q_f32(xb + i), iscale));
      int32x4_t c = vcvtnq_s32_f32(vmulq_n_f32(vld1q_f32(xb + i + 4), iscale));
      a = vminq_s32(vmaxq_s32(a, vdupq_n_s32(-127)), vdupq_n_s32(127));
      c = vminq_s32(vmaxq_s32(c, vdupq_n_s32(-127)), vdupq_n_s32(127));
      vst1_s8(q + 256 * b + i, vmovn_s16(vcombine_s16(vmovn_s32(a), vmovn_s32(c))));
    }
    for (int g = 0; g < 8; ++g) d[8 * b + g] = db;
  }
  fill_sums(q, d, k, s16, s32, ds16, ds32);
}

}  // namespace
}  // namespace quarn::kernels::detail

// The kernels are written once (kernels_neon_body.inc) and compiled twice:
// with dot4 as SDOT, and with its emulation by widening multiplies and
// pairwise adds.
namespace quarn::kernels::detail {
namespace {
namespace plain {
#define QUARN_NEON_ATTR
inline int32x4_t dot4(int32x4_t acc, int8x16_t a, int8x16_t b) {
  const int16x8_t lo = vmull_s8(vget_low_s8(a), vget_low_s8(b));
  const int16x8_t hi = vmull_high_s8(a, b);
  return vpadalq_s16(acc, vpaddq_s16(lo, hi));
}
#include "kernels/kernels_neon_body.inc"
#undef QUARN_NEON_ATTR
}  // namespace plain

namespace dot {
#if defined(__ARM_FEATURE_DOTPROD)
#define QUARN_NEON_ATTR
#else
#define QUARN_NEON_ATTR __attribute__((target("arch=armv8.2-a+dotprod")))
#endif
QUARN_NEON_ATTR inline int32x4_t dot4(int32x4_t acc, int8x16_t a, int8x16_t b) { return vdotq_s32(acc, a, b); }
#include "kernels/kernels_neon_body.inc"
#undef QUARN_NEON_ATTR
}  // namespace dot

IsaKernels make_table(Isa isa, bool with_dot) {
  IsaKernels k{};
  k.isa = isa;
  k.quant_q8_32 = quant_q8_32;
  k.quant_q8_k = quant_q8_k;
  for (WFormat f : {WFormat::Q4_0, WFormat::Q8_0, WFormat::Q4_K, WFormat::Q5_K, WFormat::Q6_K, WFormat::Q1_0,
                    WFormat::F32, WFormat::F16, WFormat::BF16})
    k.gemv[int(f)] = with_dot ? dot::gemv_special : plain::gemv_special;
  for (WFormat f : {WFormat::Q4_0, WFormat::Q8_0, WFormat::Q4_K, WFormat::Q5_K, WFormat::Q6_K, WFormat::F32,
                    WFormat::F16, WFormat::BF16})
    k.gemv_many[int(f)] = with_dot ? dot::gemv_many : plain::gemv_many;
  k.gemv_int = with_dot ? dot::gemv_int : plain::gemv_int;
  k.gemv_float = with_dot ? dot::gemv_float : plain::gemv_float;
  k.gemm_int = with_dot ? dot::gemm_int : plain::gemm_int;
  k.gemm_f32 = with_dot ? dot::gemm_f32 : plain::gemm_f32;
  k.half_row = with_dot ? dot::half_row : plain::half_row;
  k.panel_unsigned = false;
  k.gemm_min_tokens = 16;
  return k;
}

}  // namespace

const IsaKernels* neon_kernels() {
  static const IsaKernels t = make_table(Isa::Neon, false);
  return &t;
}
const IsaKernels* neondot_kernels() {
  static const IsaKernels t = make_table(Isa::NeonDot, true);
  return &t;
}

}  // namespace quarn::kernels::detail

#endif  // __aarch64__
