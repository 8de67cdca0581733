// Reference quantizers of the K-quants (Q2_K ... Q6_K), byte-identical with
// the reference writer without an importance matrix. The scale searches are
// f32 in a fixed evaluation order; fused multiply-adds would change them.
#if defined(__FAST_MATH__)
#error "the reference quantizers need IEEE f32 arithmetic; do not build them with -ffast-math"
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstring>

#include "quant/blocks.h"
#include "quant/quant_impl.h"
#include "quant/quant_math.h"
#include "tensor/half.h"

namespace quarn::quant_detail {
namespace {

// Groups whose largest |x| is below this get scale 0 and all-zero codes in the symmetric and Q3_K
// searches, and a Q6_K block whose group scales all fall below it is written as zeros.
constexpr float kGroupMaxEps = 1e-15f;

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Weighted least-squares search of a scale and a (non-positive) offset for
// codes 0..nmax: x ~ scale * L + min. Starts from the plain min/max fit and
// tries nstep + 1 stretched grids; `mad` scores by absolute instead of
// squared error. Returns the scale; *neg_min receives -min (>= 0).
float search_scale_min(int n, int nmax, const float* x, const float* w, uint8_t* L, float* neg_min,
                       float rmin, float rdelta, int nstep, bool mad) {
  // Running weighted sums feed the closed-form fits below; min and max start from x[0], so n must
  // be at least 1.
  float min = x[0], max = x[0];
  float sum_w = w[0];
  float sum_x = sum_w * x[0];
  for (int i = 1; i < n; ++i) {
    if (x[i] < min) min = x[i];
    if (x[i] > max) max = x[i];
    sum_w += w[i];
    sum_x += w[i] * x[i];
  }
  // The offset is never positive: an all-positive group such as values in [0.5, 2] is fitted from
  // min 0 to max 2.
  if (min > 0.0f) min = 0.0f;
  // A flat group after that clamp, such as all zeros or every value equal to -c, needs no scale:
  // codes 0 with min -c decode back to -c exactly.
  if (max == min) {
    for (int i = 0; i < n; ++i) L[i] = 0;
    *neg_min = -min;
    return 0.0f;
  }
  auto error_of = [&](float diff) { return mad ? std::fabs(diff) : diff * diff; };
  // First guess maps [min, max] onto 0..nmax; with nmax 3, min -1 and max 2, iscale and scale are
  // both 1, so x = 0.4 gets code 1 and decodes to 0.
  float iscale = float(nmax) / (max - min);
  float scale = 1.0f / iscale;
  float best_error = 0.0f;
  for (int i = 0; i < n; ++i) {
    L[i] = uint8_t(clampi(nearest_int(iscale * (x[i] - min)), 0, nmax));
    const float diff = scale * float(L[i]) + min - x[i];
    best_error += w[i] * error_of(diff);
  }
  // Sized for 32, the largest group the callers pass (16 for Q2_K, 32 for Q4_K and Q5_K).
  uint8_t Laux[32];
  for (int is = 0; is <= nstep; ++is) {
    // Each trial stretches the code range; for Q2_K, rmin -0.5, rdelta 0.1 and nstep 15 give
    // numerators 2.5 to 4.0 around nmax 3.
    iscale = (rmin + rdelta * float(is) + float(nmax)) / (max - min);
    float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
    for (int i = 0; i < n; ++i) {
      const int l = clampi(nearest_int(iscale * (x[i] - min)), 0, nmax);
      Laux[i] = uint8_t(l);
      const float fl = float(l);
      sum_l += w[i] * fl;
      sum_l2 += w[i] * fl * fl;
      sum_xl += w[i] * fl * x[i];
    }
    // Weighted least-squares solution of x ~ scale * l + min for the trial codes; D is the
    // determinant of the normal equations and is 0 when all codes are equal, so that trial is
    // skipped.
    const float D = sum_w * sum_l2 - sum_l * sum_l;
    if (D > 0.0f) {
      float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
      float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
      // A positive fitted offset is not allowed, so the scale is refitted through the origin.
      if (this_min > 0.0f) {
        this_min = 0.0f;
        this_scale = sum_xl / sum_l2;
      }
      float cur_error = 0.0f;
      for (int i = 0; i < n; ++i) {
        const float diff = this_scale * float(Laux[i]) + this_min - x[i];
        cur_error += w[i] * error_of(diff);
      }
      // Strictly smaller, so on a tie the earlier fit stays.
      if (cur_error < best_error) {
        std::memcpy(L, Laux, size_t(n));
        best_error = cur_error;
        scale = this_scale;
        min = this_min;
      }
    }
  }
  *neg_min = -min;
  return scale;
}

// Symmetric scale search with weights x^2 for signed codes -nmax..nmax-1
// (stored as L = code + nmax). Returns a scale whose sign is opposite to the
// extreme value's; 0 (and zero codes) for a group below 1e-15.
float search_scale_symmetric(int n, int nmax, const float* x, int8_t* L) {
  float max = 0.0f, amax = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float ax = std::fabs(x[i]);
    if (ax > amax) {
      amax = ax;
      max = x[i];
    }
  }
  if (amax < kGroupMaxEps) {
    for (int i = 0; i < n; ++i) L[i] = 0;
    return 0.0f;
  }
  // max keeps the extreme's sign and the negative iscale sends it to -nmax, the end of the range
  // -nmax..nmax-1 that has no counterpart at +nmax: with nmax 32 and max 2, iscale is -16 and 2
  // maps to -32. The scale is therefore negative for a positive extreme.
  float iscale = float(-nmax) / max;
  float sumlx = 0.0f, suml2 = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int l = clampi(nearest_int(iscale * x[i]), -nmax, nmax - 1);
    L[i] = int8_t(l + nmax);
    const float w = x[i] * x[i];
    sumlx += w * x[i] * float(l);
    suml2 += w * float(l) * float(l);
  }
  // With weights x^2, sumlx / suml2 is the best scale for these codes, and scale * sumlx = sumlx^2
  // / suml2 is the error reduction each trial tries to raise.
  float scale = suml2 != 0.0f ? sumlx / suml2 : 0.0f;
  float best = scale * sumlx;
  for (int is = -9; is <= 9; ++is) {
    if (is == 0) continue;
    iscale = -(float(nmax) + 0.1f * float(is)) / max;
    sumlx = 0.0f;
    suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
      const int l = clampi(nearest_int(iscale * x[i]), -nmax, nmax - 1);
      const float w = x[i] * x[i];
      sumlx += w * x[i] * float(l);
      suml2 += w * float(l) * float(l);
    }
    // Compares sumlx^2 / suml2 with best by cross-multiplying; the codes are recomputed only for a
    // winning trial because the trial loop does not keep them.
    if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
      for (int i = 0; i < n; ++i) L[i] = int8_t(nmax + clampi(nearest_int(iscale * x[i]), -nmax, nmax - 1));
      scale = sumlx / suml2;
      best = scale * sumlx;
    }
  }
  return scale;
}

// Q3_K group search: codes -nmax..nmax-1 refined by coordinate descent on the
// weighted (x^2) least-squares objective, at most 5 sweeps. L = code + nmax.
float search_scale_q3(int n, int nmax, const float* x, int8_t* L) {
  float max = 0.0f, amax = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float ax = std::fabs(x[i]);
    if (ax > amax) {
      amax = ax;
      max = x[i];
    }
  }
  if (amax < kGroupMaxEps) {
    for (int i = 0; i < n; ++i) L[i] = 0;
    return 0.0f;
  }
  // Codes stay signed during refinement and are shifted by nmax only at the end.
  const float iscale = float(-nmax) / max;
  float sumlx = 0.0f, suml2 = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int l = clampi(nearest_int(iscale * x[i]), -nmax, nmax - 1);
    L[i] = int8_t(l);
    const float w = x[i] * x[i];
    sumlx += w * x[i] * float(l);
    suml2 += w * float(l) * float(l);
  }
  for (int itry = 0; itry < 5; ++itry) {
    int changed = 0;
    for (int i = 0; i < n; ++i) {
      const float w = x[i] * x[i];
      // Removes element i from the sums; the candidate code rounds x[i] against the scale slx /
      // sl2 fitted without it, which is only used when that scale is positive.
      float slx = sumlx - w * x[i] * float(L[i]);
      if (slx > 0.0f) {
        float sl2 = suml2 - w * float(L[i]) * float(L[i]);
        const int nl = clampi(nearest_int(x[i] * sl2 / slx), -nmax, nmax - 1);
        if (nl != L[i]) {
          slx += w * x[i] * float(nl);
          sl2 += w * float(nl) * float(nl);
          // Accepts the new code only when sumlx^2 / suml2 grows, compared by cross-multiplying.
          if (sl2 > 0.0f && slx * slx * suml2 > sumlx * sumlx * sl2) {
            L[i] = int8_t(nl);
            sumlx = slx;
            suml2 = sl2;
            ++changed;
          }
        }
      }
    }
    if (!changed) break;
  }
  for (int i = 0; i < n; ++i) L[i] = int8_t(L[i] + nmax);
  // suml2 is nonzero here: the extreme value starts at code -nmax, and a change is accepted only
  // with sl2 > 0.
  return sumlx / suml2;
}

// Packs 6-bit scales and mins of 8 sub-blocks into the 12-byte layout.
void pack_k_scales(const uint8_t* ls, const uint8_t* lm, uint8_t* s) {
  // Cleared first because high bits are ORed in. Sub-blocks 0..3 keep their 6-bit scale in bytes
  // 0..3 and min in bytes 4..7; for 4..7 the low nibbles go to bytes 8..11 and the top two bits to
  // bits 6-7 of bytes 0..7. Example: j = 5 with scale 45 puts 13 in the low nibble of byte 9 and 2
  // in the top bits of byte 1.
  std::memset(s, 0, kKScaleBytes);
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      s[j] = ls[j];
      s[j + 4] = lm[j];
    } else {
      s[j + 4] = uint8_t((ls[j] & 0xF) | ((lm[j] & 0xF) << 4));
      s[j - 4] |= uint8_t((ls[j] >> 4) << 6);
      s[j] |= uint8_t((lm[j] >> 4) << 6);
    }
  }
}

// Inverse of pack_k_scales for values 0..63; k_sub_blocks uses it to recompute codes from the
// stored factors.
void unpack_k_scale(const uint8_t* s, int j, int& sc, int& m) {
  if (j < 4) {
    sc = s[j] & 63;
    m = s[j + 4] & 63;
  } else {
    sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
    m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
  }
}

// Shared by Q4_K and Q5_K: per 32-value sub-block scale/min search, 6-bit
// packing, then codes recomputed with the stored values. Fills L[256].
void k_sub_blocks(const float* x, int nmax, float rmin, float rdelta, int nstep, uint16_t& d_out,
                  uint16_t& dmin_out, uint8_t* scales_out, uint8_t* L) {
  float scales[8], mins[8], w[32];
  float max_scale = 0.0f, max_min = 0.0f;
  for (int j = 0; j < 8; ++j) {
    const float* xs = x + 32 * j;
    float sum_x2 = 0.0f;
    for (int l = 0; l < 32; ++l) sum_x2 += xs[l] * xs[l];
    const float av_x = std::sqrt(sum_x2 / 32.0f);
    // The group's RMS plus |x| favours large values; the weights are all zero only for an all-zero
    // sub-block, which the search treats as flat.
    for (int l = 0; l < 32; ++l) w[l] = av_x + std::fabs(xs[l]);
    scales[j] = search_scale_min(32, nmax, xs, w, L + 32 * j, &mins[j], rmin, rdelta, nstep, false);
    if (scales[j] > max_scale) max_scale = scales[j];
    if (mins[j] > max_min) max_min = mins[j];
  }
  // Each scale and min becomes a 6-bit multiple of its maximum / 63; when all are 0 the factor
  // stays 0, so nothing is divided by zero.
  const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
  const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
  uint8_t ls[8], lm[8];
  for (int j = 0; j < 8; ++j) {
    // the conversion to a byte wraps before the clamp
    const uint8_t a = uint8_t(nearest_int(inv_scale * scales[j]));
    const uint8_t b = uint8_t(nearest_int(inv_min * mins[j]));
    ls[j] = a < 63 ? a : 63;
    lm[j] = b < 63 ? b : 63;
  }
  pack_k_scales(ls, lm, scales_out);
  d_out = f32_to_f16(max_scale / 63.0f);
  dmin_out = f32_to_f16(max_min / 63.0f);
  // Codes are recomputed from the f16-rounded d and dmin and the 6-bit factors, so they match what
  // the decoder multiplies by rather than the search's float scales.
  const float d = f16_to_f32(d_out), dmin = f16_to_f32(dmin_out);
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    unpack_k_scale(scales_out, j, sc, m);
    const float dj = d * float(sc);
    if (dj == 0.0f) continue;  // keep the search codes
    const float dmj = dmin * float(m);
    for (int i = 0; i < 32; ++i)
      L[32 * j + i] = uint8_t(clampi(nearest_int((x[32 * j + i] + dmj) / dj), 0, nmax));
  }
}

// 2-bit plane packing (Q2_K, Q3_K): byte 32*(e/128) + e%32, shift 2*((e%128)/32).
void pack_plane2(const uint8_t* L, uint8_t* qs) {
  // Example: element 200 has h = 1, l = 8 and sits in the third quarter of its half, so it lands
  // in byte 40 at shift 4.
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 32; ++l) {
      const uint8_t* p = L + 128 * h + l;
      qs[32 * h + l] = uint8_t(p[0] | (p[32] << 2) | (p[64] << 4) | (p[96] << 6));
    }
}

}  // namespace

// Sixteen groups of 16 values are searched with absolute-error scoring and weights |x|, then
// stored as 4-bit scale and 4-bit min factors of d and dmin.
void quant_q2_k(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockQ2_K)) {
    uint8_t L[kQK_K];
    float scales[16], mins[16], w[16];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int g = 0; g < 16; ++g) {
      for (int l = 0; l < 16; ++l) w[l] = std::fabs(x[16 * g + l]);
      scales[g] = search_scale_min(16, 3, x + 16 * g, w, L + 16 * g, &mins[g], -0.5f, 0.1f, 15, true);
      if (scales[g] > max_scale) max_scale = scales[g];
      if (mins[g] > max_min) max_min = mins[g];
    }
    BlockQ2_K b{};
    // The block is zero-initialized, so if every scale is zero, d and the scale nibbles stay 0;
    // the same holds for dmin and the min nibbles.
    if (max_scale > 0.0f) {
      const float iscale = 15.0f / max_scale;
      for (int g = 0; g < 16; ++g) b.scales[g] = uint8_t(nearest_int(iscale * scales[g]));
      b.d = f32_to_f16(max_scale / 15.0f);
    }
    if (max_min > 0.0f) {
      const float iscale = 15.0f / max_min;
      // Min factors go to the high nibble; the largest min maps to exactly 15.
      for (int g = 0; g < 16; ++g) b.scales[g] |= uint8_t(nearest_int(iscale * mins[g]) << 4);
      b.dmin = f32_to_f16(max_min / 15.0f);
    }
    const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
    for (int g = 0; g < 16; ++g) {
      const float dl = d * float(b.scales[g] & 0xF);
      // A zero group scale keeps the search codes, since they cannot be rederived by dividing.
      if (dl == 0.0f) continue;
      const float ml = dmin * float(b.scales[g] >> 4);
      for (int l = 0; l < 16; ++l)
        L[16 * g + l] = uint8_t(clampi(nearest_int((x[16 * g + l] + ml) / dl), 0, 3));
    }
    pack_plane2(L, b.qs);
    std::memcpy(dst, &b, sizeof b);
  }
}

void quant_q3_k(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockQ3_K)) {
    int8_t L[kQK_K];
    float scales[16];
    float max_scale = 0.0f, amax = 0.0f;
    for (int g = 0; g < 16; ++g) {
      // nmax 4 gives signed codes -4..3, which the search returns as 0..7.
      scales[g] = search_scale_q3(16, 4, x + 16 * g, L + 16 * g);
      const float a = std::fabs(scales[g]);
      if (a > amax) {
        amax = a;
        max_scale = scales[g];
      }
    }
    BlockQ3_K b{};
    if (max_scale != 0.0f) {
      // The largest-magnitude scale maps to -32 and d = 1 / iscale has the opposite sign:
      // max_scale 0.5 gives iscale -64, d -1/64 and stored value 0, which decodes as (0 - 32) * d
      // = 0.5.
      const float iscale = -32.0f / max_scale;
      for (int g = 0; g < 16; ++g) {
        const int l = clampi(nearest_int(iscale * scales[g]), -32, 31) + 32;
        if (g < 8) b.scales[g] = uint8_t(l & 0xF);
        else b.scales[g - 8] |= uint8_t((l & 0xF) << 4);
        // The two high bits of the 6-bit value go to byte 8 + g % 4 at shift 2 * (g / 4); group 13
        // uses bits 6-7 of byte 9.
        b.scales[8 + g % 4] |= uint8_t((l >> 4) << (2 * (g / 4)));
      }
      b.d = f32_to_f16(1.0f / iscale);
    }
    const float d = f16_to_f32(b.d);
    for (int g = 0; g < 16; ++g) {
      // Reads back the stored 6-bit value so the codes use the scale the decoder sees.
      const int lo4 = g < 8 ? (b.scales[g] & 0xF) : (b.scales[g - 8] >> 4);
      const int hi2 = (b.scales[8 + g % 4] >> (2 * (g / 4))) & 3;
      const float dl = d * float((lo4 | (hi2 << 4)) - 32);
      if (dl == 0.0f) continue;
      for (int l = 0; l < 16; ++l)
        L[16 * g + l] = int8_t(clampi(nearest_int(x[16 * g + l] / dl), -4, 3) + 4);
    }
    uint8_t low[kQK_K];
    // Each code 0..7 splits into bit 2, kept in hmask byte e % 32 at bit e / 32, and two low bits
    // for the plane; e = 70 with code 5 sets bit 2 of hmask[6] and stores 1.
    for (int e = 0; e < kQK_K; ++e) {
      int v = L[e];
      if (v > 3) {
        b.hmask[e % 32] |= uint8_t(1u << (e / 32));
        v -= 4;
      }
      low[e] = uint8_t(v);
    }
    pack_plane2(low, b.qs);
    std::memcpy(dst, &b, sizeof b);
  }
}

void quant_q4_k(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockQ4_K)) {
    uint8_t L[kQK_K];
    BlockQ4_K b{};
    // nmax 15, with 21 grid trials starting at -1.0 in steps of 0.1.
    k_sub_blocks(x, 15, -1.0f, 0.1f, 20, b.d, b.dmin, b.scales, L);
    // Each 32-byte chunk holds sub-block 2c in its low nibbles and 2c+1 in its high nibbles.
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < 32; ++l) b.qs[32 * c + l] = uint8_t(L[64 * c + l] | (L[64 * c + l + 32] << 4));
    std::memcpy(dst, &b, sizeof b);
  }
}

void quant_q5_k(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockQ5_K)) {
    uint8_t L[kQK_K];
    BlockQ5_K b{};
    // nmax 31 gives 5-bit codes, with 16 trials starting at -0.5.
    k_sub_blocks(x, 31, -0.5f, 0.1f, 15, b.d, b.dmin, b.scales, L);
    // The fifth bit of element e goes to qh byte e % 32 at bit e / 32.
    for (int e = 0; e < kQK_K; ++e)
      if (L[e] > 15) b.qh[e % 32] |= uint8_t(1u << (e / 32));
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < 32; ++l)
        b.qs[32 * c + l] = uint8_t((L[64 * c + l] & 0xF) | ((L[64 * c + l + 32] & 0xF) << 4));
    std::memcpy(dst, &b, sizeof b);
  }
}

void quant_q6_k(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockQ6_K)) {
    int8_t L[kQK_K];
    float scales[16];
    float max_scale = 0.0f, max_abs = 0.0f;
    for (int g = 0; g < 16; ++g) {
      // Signed 6-bit codes -32..31 per group of 16, returned as 0..63.
      scales[g] = search_scale_symmetric(16, 32, x + 16 * g, L + 16 * g);
      const float a = std::fabs(scales[g]);
      if (a > max_abs) {
        max_abs = a;
        max_scale = scales[g];
      }
    }
    BlockQ6_K b{};
    // A block whose group scales are all below kGroupMaxEps is written as zeros.
    if (max_abs < kGroupMaxEps) {
      std::memcpy(dst, &b, sizeof b);
      continue;
    }
    // The largest-magnitude scale maps to -128, which fits int8; a group scale of opposite sign
    // can round to +128, which the cap below holds at 127.
    const float iscale = -128.0f / max_scale;
    b.d = f32_to_f16(1.0f / iscale);
    for (int g = 0; g < 16; ++g) {
      const int v = nearest_int(iscale * scales[g]);
      b.scales[g] = int8_t(v < 127 ? v : 127);
    }
    const float d = f16_to_f32(b.d);
    for (int g = 0; g < 16; ++g) {
      const float dg = d * float(b.scales[g]);
      if (dg == 0.0f) continue;
      for (int l = 0; l < 16; ++l)
        L[16 * g + l] = int8_t(clampi(nearest_int(x[16 * g + l] / dg), -32, 31) + 32);
    }
    // Element 200 has half 1, k 2 and l 8, so its low nibble goes to the high half of ql[72] and
    // its top two bits to bits 4-5 of qh[40].
    for (int e = 0; e < kQK_K; ++e) {
      const int half = e / 128, r = e % 128, k = r / 32, l = r % 32;
      const int q = L[e];
      b.ql[64 * half + (k & 1) * 32 + l] |= uint8_t((q & 0xF) << (k < 2 ? 0 : 4));
      b.qh[32 * half + l] |= uint8_t((q >> 4) << (2 * k));
    }
    std::memcpy(dst, &b, sizeof b);
  }
}

}  // namespace quarn::quant_detail
