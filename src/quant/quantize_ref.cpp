// Reference quantizers: byte-identical with the reference writer when no
// importance matrix is used. The arithmetic is f32 in a fixed order and must
// not be contracted into fused multiply-adds, which change results at ties.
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

// The copy lets dst sit at any alignment, since blocks are written back to back into a byte
// buffer; the struct's bytes are written in host layout.
template <class B>
inline void store_block(uint8_t* p, const B& b) {
  std::memcpy(p, &b, sizeof(B));
}

}  // namespace

// n counts floats, 4 bytes each, copied in host byte order with no conversion.
void quant_f32(const float* src, uint8_t* dst, int64_t n) { std::memcpy(dst, src, size_t(n) * 4); }

void quant_f16(const float* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    // The half is written low byte first, so the output is little-endian on any host.
    uint16_t h = f32_to_f16(src[i]);
    dst[2 * i] = uint8_t(h);
    dst[2 * i + 1] = uint8_t(h >> 8);
  }
}

void quant_bf16(const float* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    uint16_t h = f32_to_bf16(src[i]);
    dst[2 * i] = uint8_t(h);
    dst[2 * i + 1] = uint8_t(h >> 8);
  }
}

void quant_q8_0(const float* x, uint8_t* dst, int64_t nb) {
  // nb counts blocks: x must hold nb * kQK8_0 floats and dst nb blocks, both advanced one block
  // per pass.
  for (int64_t i = 0; i < nb; ++i, x += kQK8_0, dst += sizeof(BlockQ8_0)) {
    float amax = 0.0f;
    for (int j = 0; j < kQK8_0; ++j) { const float v = std::fabs(x[j]); amax = amax > v ? amax : v; }
    // The largest magnitude maps to ±127. For example, amax 2.54 gives d 0.02 and id 50, so x =
    // -1.27 gives -63.5, which rounds away to -64.
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    BlockQ8_0 b;
    // The codes use the f32 d, not the rounded half that is stored.
    b.d = f32_to_f16(d);
    for (int j = 0; j < kQK8_0; ++j) b.qs[j] = int8_t(round_away(x[j] * id));
    store_block(dst, b);
  }
}

void quant_q8_1(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK8_1, dst += sizeof(BlockQ8_1)) {
    float amax = 0.0f;
    for (int j = 0; j < kQK8_1; ++j) { const float v = std::fabs(x[j]); amax = amax > v ? amax : v; }
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    BlockQ8_1 b;
    int sum = 0;
    for (int j = 0; j < kQK8_1; ++j) {
      b.qs[j] = int8_t(round_away(x[j] * id));
      sum += b.qs[j];
    }
    b.d = f32_to_f16(d);
    // s holds the block sum as sum * d, with d still in f32, so its only rounding is the
    // conversion to half.
    b.s = f32_to_f16(float(sum) * d);
    store_block(dst, b);
  }
}

namespace {

// Signed value of largest magnitude (the first one on ties) and its magnitude.
inline void signed_max(const float* x, int n, float& max, float& amax) {
  max = 0.0f;
  amax = 0.0f;
  for (int j = 0; j < n; ++j) {
    const float v = std::fabs(x[j]);
    if (v > amax) {
      amax = v;
      max = x[j];
    }
  }
}

// Packs 32 4-bit codes: byte j = code j | code j+16 << 4.
inline void pack_nibbles32(const int* q, uint8_t* qs) {
  // Codes must already be 0..15, because a set bit 4 would spill into the next code's nibble. This
  // is why the 5-bit formats mask their codes first.
  for (int j = 0; j < 16; ++j) qs[j] = uint8_t(q[j] | (q[j + 16] << 4));
}

// Shared by Q4_0/Q5_0: d = max / -half, q = min(top, trunc(x/d + half + 0.5)).
inline float symmetric_codes(const float* x, int half, int top, int* q) {
  float max, amax;
  signed_max(x, 32, max, amax);
  // d takes the sign opposite to max, so max itself maps to code 0. For Q4_0 (half 8, top 15), max
  // = -4 gives d = 0.5 and id = 2.
  const float d = max / float(-half);
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  const float offset = float(half) + 0.5f;
  for (int j = 0; j < 32; ++j) {
    // x * id lies in [-half, half], so the argument stays at or above 0.5 and truncation rounds
    // halves up. With the numbers above, x = -4 gives 0.5 and code 0, while x = 4 gives 16.5,
    // truncated to 16 and capped to 15.
    const int v = trunc_int(x[j] * id + offset);
    q[j] = v < top ? v : top;
  }
  return d;
}

// Shared by Q4_1/Q5_1: d = (max - min) / top, q = trunc((x - min)/d + 0.5).
inline void affine_codes(const float* x, int top, bool clamp, int* q, float& d, float& min) {
  // The limits start at ±FLT_MAX, so the first element sets both.
  min = 3.402823466e+38f;
  float max = -3.402823466e+38f;
  for (int j = 0; j < 32; ++j) {
    if (x[j] < min) min = x[j];
    if (x[j] > max) max = x[j];
  }
  // For example, min -1, max 2 and top 15 give d = 0.2. Then x = 2 becomes 15 + 0.5, which
  // truncates to 15.
  d = (max - min) / float(top);
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  for (int j = 0; j < 32; ++j) {
    const int v = trunc_int((x[j] - min) * id + 0.5f);
    // Only Q4_1 passes clamp as true, so Q5_1 codes are not capped at top.
    q[j] = clamp && v > top ? top : v;
  }
}

inline uint32_t high_bits(const int* q) {
  uint32_t qh = 0;
  // Bit 4 of code j goes to bit j of the word.
  for (int j = 0; j < 32; ++j) qh |= uint32_t((q[j] >> 4) & 1) << j;
  return qh;
}

inline void put_le32(uint8_t* p, uint32_t v) {
  // The word is written low byte first, whatever the host order.
  for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (8 * k));
}

}  // namespace

void quant_q4_0(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK4_0, dst += sizeof(BlockQ4_0)) {
    int q[32];
    BlockQ4_0 b;
    b.d = f32_to_f16(symmetric_codes(x, 8, 15, q));
    pack_nibbles32(q, b.qs);
    store_block(dst, b);
  }
}

void quant_q5_0(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK5_0, dst += sizeof(BlockQ5_0)) {
    int q[32];
    BlockQ5_0 b;
    b.d = f32_to_f16(symmetric_codes(x, 16, 31, q));
    // The high bits are taken before the mask below strips them.
    put_le32(b.qh, high_bits(q));
    for (int& v : q) v &= 0xF;
    pack_nibbles32(q, b.qs);
    store_block(dst, b);
  }
}

void quant_q4_1(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK4_1, dst += sizeof(BlockQ4_1)) {
    int q[32];
    float d, min;
    affine_codes(x, 15, true, q, d, min);
    BlockQ4_1 b;
    b.d = f32_to_f16(d);
    b.m = f32_to_f16(min);
    pack_nibbles32(q, b.qs);
    store_block(dst, b);
  }
}

void quant_q5_1(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK5_1, dst += sizeof(BlockQ5_1)) {
    int q[32];
    float d, min;
    affine_codes(x, 31, false, q, d, min);
    BlockQ5_1 b;
    b.d = f32_to_f16(d);
    b.m = f32_to_f16(min);
    put_le32(b.qh, high_bits(q));
    for (int& v : q) v &= 0xF;
    pack_nibbles32(q, b.qs);
    store_block(dst, b);
  }
}

void quant_q1_0(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK1_0, dst += sizeof(BlockQ1_0)) {
    float sum = 0.0f;
    for (int j = 0; j < kQK1_0; ++j) sum += std::fabs(x[j]);
    // The block is zero-initialised because the sign bits are OR-ed in.
    BlockQ1_0 b{};
    // d is the mean magnitude of the block.
    b.d = f32_to_f16(sum / float(kQK1_0));
    for (int j = 0; j < kQK1_0; ++j)
      if (x[j] >= 0.0f) b.qs[j >> 3] |= uint8_t(1u << (j & 7));
    store_block(dst, b);
  }
}

namespace {
// q = clamp(round_away(x / amax) + 1, 0, 3) with d = amax; never emits 3.
template <class B, int QK>
void quant_q2_0_impl(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += QK, dst += sizeof(B)) {
    float amax = 0.0f;
    for (int j = 0; j < QK; ++j) { const float v = std::fabs(x[j]); amax = amax > v ? amax : v; }
    const float d = amax;
    // x * id lies in [-1, 1] and rounds to -1, 0 or 1, so the code is 0..2. For example, amax 2
    // and x = -1 give -0.5, which rounds away to -1, so the code is 0.
    const float id = d > 0.0f ? 1.0f / d : 0.0f;
    B b{};
    b.d = f32_to_f16(d);
    for (int j = 0; j < QK; ++j) {
      int q = round_away(x[j] * id) + 1;
      q = q < 0 ? 0 : (q > 3 ? 3 : q);
      // Four codes share a byte, with element j at bits 2*(j&3) of byte j/4. This relies on b{}
      // zeroing the bytes.
      b.qs[j >> 2] |= uint8_t(q << (2 * (j & 3)));
    }
    store_block(dst, b);
  }
}
}  // namespace

void quant_q2_0(const float* x, uint8_t* dst, int64_t nb) { quant_q2_0_impl<BlockQ2_0, kQK2_0>(x, dst, nb); }
void quant_q2_0_wide(const float* x, uint8_t* dst, int64_t nb) {
  quant_q2_0_impl<BlockQ2_0Wide, kQK2_0Wide>(x, dst, nb);
}

void quant_q8_k(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockQ8_K)) {
    float max, amax;
    signed_max(x, kQK_K, max, amax);
    BlockQ8_K b{};
    // An all-zero block keeps d = 0 and zeroed codes and sums from b{}.
    if (amax == 0.0f) {
      b.d = 0.0f;
      store_block(dst, b);
      continue;
    }
    // The signed maximum maps to -127, so the opposite extreme gives at most +127. For example,
    // max -2.54 gives iscale 50, and x = 1 gives 50.
    const float iscale = -127.0f / max;
    for (int j = 0; j < kQK_K; ++j) {
      const int v = nearest_int(iscale * x[j]);
      b.qs[j] = int8_t(v < 127 ? v : 127);
    }
    for (int g = 0; g < kQK_K / 16; ++g) {
      int sum = 0;
      for (int k = 0; k < 16; ++k) sum += b.qs[16 * g + k];
      // Each group sums 16 codes of magnitude at most 127, at most 2032, which fits in int16.
      b.bsums[g] = int16_t(sum);
    }
    // Here d stays f32, unlike the half scales of the other formats.
    b.d = 1.0f / iscale;
    store_block(dst, b);
  }
}

namespace {

// max |x| over n values, d = that, id = 1/d (0 for an all-zero block).
inline float absmax_scale(const float* x, int n, float& id) {
  float amax = 0.0f;
  for (int j = 0; j < n; ++j) { const float v = std::fabs(x[j]); amax = amax > v ? amax : v; }
  id = amax != 0.0f ? 1.0f / amax : 0.0f;
  return amax;
}

// v * id lies in [-1, 1]. lroundf rounds halves away from zero, and the +1 gives a trit of 0..2.
inline int trit(float v, float id) { return int(std::lroundf(v * id)) + 1; }

// Base-3 code of trits (first most significant) scaled to a byte, rounded up.
inline uint8_t trits_to_byte(int code) { return uint8_t((code * 256 + 242) / 243); }

}  // namespace

void quant_tq1_0(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockTQ1_0)) {
    float id;
    BlockTQ1_0 b{};
    b.d = f32_to_f16(absmax_scale(x, kQK_K, id));
    // bytes 0..31: five elements 32 apart
    for (int m = 0; m < 32; ++m) {
      int q = 0;
      // The layout is 32 * 5 + 16 * 5 + 4 * 4 = 256 elements, covering the block once.
      for (int n = 0; n < 5; ++n) q = q * 3 + trit(x[m + 32 * n], id);
      b.qs[m] = trits_to_byte(q);
    }
    // bytes 32..47: five elements 16 apart, from element 160
    for (int m = 0; m < 16; ++m) {
      int q = 0;
      for (int n = 0; n < 5; ++n) q = q * 3 + trit(x[160 + m + 16 * n], id);
      b.qs[32 + m] = trits_to_byte(q);
    }
    // qh: four elements 4 apart, from element 240, as if a fifth trit were 0
    for (int j = 0; j < 4; ++j) {
      int q = 0;
      for (int m = 0; m < 4; ++m) q = q * 3 + trit(x[240 + j + 4 * m], id);
      // Shifting by one base-3 digit gives a code of at most 80 * 3 = 240.
      b.qh[j] = trits_to_byte(q * 3);
    }
    store_block(dst, b);
  }
}

void quant_tq2_0(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockTQ2_0)) {
    float id;
    BlockTQ2_0 b{};
    b.d = f32_to_f16(absmax_scale(x, kQK_K, id));
    for (int c = 0; c < 2; ++c)
      for (int m = 0; m < 32; ++m) {
        int q = 0;
        // Element 128c + m + 32n goes to bits 2n of byte 32c + m. Trits are 0..2, so the & 3
        // changes nothing.
        for (int n = 0; n < 4; ++n) q |= (trit(x[128 * c + m + 32 * n], id) & 3) << (2 * n);
        b.qs[32 * c + m] = uint8_t(q);
      }
    store_block(dst, b);
  }
}

void quant_mxfp4(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQKMXFP4, dst += sizeof(BlockMXFP4)) {
    float amax = 0.0f;
    for (int j = 0; j < kQKMXFP4; ++j) { const float v = std::fabs(x[j]); amax = amax > v ? amax : v; }
    // float -> u8 as the reference computes it (through a 32-bit integer)
    const uint8_t e = amax > 0.0f ? uint8_t(trunc_int(std::floor(std::log2(amax)) - 2.0f + 127.0f)) : 0;
    // Both branches give d = 2^(e - 128) under IEEE f32: the subnormal branch covers e of 0 and 1,
    // the normal branch the rest. For example, e = 127 gives 0.5.
    const float d = e < 2 ? bits_f32(0x00200000u << e) : bits_f32(uint32_t(e - 1) << 23);
    int q[32];
    for (int j = 0; j < 32; ++j) {
      int best = 0;
      float best_err = std::fabs(float(kValuesFP4[0]) * d - x[j]);
      for (int k = 1; k < 16; ++k) {
        const float err = std::fabs(float(kValuesFP4[k]) * d - x[j]);
        // The strict comparison keeps the lowest index on equal errors.
        if (err < best_err) {
          best = k;
          best_err = err;
        }
      }
      q[j] = best;
    }
    BlockMXFP4 b;
    b.e = e;
    pack_nibbles32(q, b.qs);
    store_block(dst, b);
  }
}

namespace {

// Index of the IQ4_NL value nearest to v; an exact midpoint takes the larger.
inline int best_index_iq4(float v) {
  const int8_t* k = kValuesIQ4NL;
  // Out-of-range values clamp to the ends. The search assumes the table ascends.
  if (v <= float(k[0])) return 0;
  if (v >= float(k[15])) return 15;
  int lo = 0, hi = 15;
  // The loop keeps k[lo] <= v < k[hi] until the two indices are adjacent.
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (v < float(k[mid])) hi = mid;
    else lo = mid;
  }
  return v - float(k[hi - 1]) < float(k[hi]) - v ? hi - 1 : hi;
}

// Scale search of one 32-value IQ4 group (weights x^2): start at -max/K[0],
// try 15 nearby scales, keep the best least-squares refit. Returns the
// scale (0 for a group below 1e-15).
inline float iq4_group_scale(const float* x) {
  float max, amax;
  signed_max(x, 32, max, amax);
  if (amax < 1e-15f) return 0.0f;
  const float k0 = float(kValuesIQ4NL[0]);
  // The start scale sends the largest-magnitude value onto the table's first entry.
  float d = -max / k0;
  float id = 1.0f / d;
  float sumqx = 0.0f, sumq2 = 0.0f;
  for (int j = 0; j < 32; ++j) {
    const float q = float(kValuesIQ4NL[best_index_iq4(id * x[j])]);
    const float w = x[j] * x[j];
    sumqx += w * q * x[j];
    sumq2 += w * q * q;
  }
  // This is the weighted least-squares scale for fixed codes. d * sumqx equals sumqx² / sumq2, the
  // error reduction it achieves.
  d = sumqx / sumq2;
  float best = d * sumqx;
  for (int t = -7; t <= 7; ++t) {
    // t runs over 15 trial inverse scales centred on the first table value.
    id = float(t + kValuesIQ4NL[0]) / max;
    sumqx = 0.0f;
    sumq2 = 0.0f;
    for (int j = 0; j < 32; ++j) {
      const float q = float(kValuesIQ4NL[best_index_iq4(id * x[j])]);
      const float w = x[j] * x[j];
      sumqx += w * q * x[j];
      sumq2 += w * q * q;
    }
    // Comparing sumqx² against best * sumq2 avoids a division, and the sumq2 guard skips trials
    // whose weighted code energy is zero.
    if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
      d = sumqx / sumq2;
      best = d * sumqx;
    }
  }
  return d;
}

}  // namespace

void quant_iq4_nl(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK4_NL, dst += sizeof(BlockIQ4_NL)) {
    const float d = iq4_group_scale(x);
    // Codes are recomputed with the chosen f32 d, not its rounded half.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    int q[32];
    for (int j = 0; j < 32; ++j) q[j] = best_index_iq4(id * x[j]);
    BlockIQ4_NL b;
    b.d = f32_to_f16(d);
    pack_nibbles32(q, b.qs);
    store_block(dst, b);
  }
}

void quant_iq4_xs(const float* x, uint8_t* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK_K, dst += sizeof(BlockIQ4_XS)) {
    float scales[8];
    float max_scale = 0.0f, amax_scale = 0.0f;
    for (int sb = 0; sb < 8; ++sb) {
      scales[sb] = iq4_group_scale(x + 32 * sb);
      const float a = std::fabs(scales[sb]);
      if (a > amax_scale) {
        amax_scale = a;
        max_scale = scales[sb];
      }
    }
    BlockIQ4_XS b{};
    // The largest-magnitude group scale maps to l = -32, the end of the 6-bit range.
    const float d = -max_scale / 32.0f;
    b.d = f32_to_f16(d);
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    for (int sb = 0; sb < 8; ++sb) {
      int l = nearest_int(id * scales[sb]);
      l = l < -32 ? -32 : (l > 31 ? 31 : l);
      // Each sub-block is quantized with the scale the decoder rebuilds, d * l, not its own search
      // result.
      const float dl = d * float(l);
      const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
      int q[32];
      for (int j = 0; j < 32; ++j) q[j] = best_index_iq4(idl * x[32 * sb + j]);
      pack_nibbles32(q, b.qs + 16 * sb);
      // The biased l is 0..63. Its low 4 bits go into one nibble of scales_l, two sub-blocks per
      // byte, and its high 2 bits go into scales_h at bits 2*sb. This relies on b{} zeroing.
      l += 32;
      b.scales_l[sb / 2] |= uint8_t((l & 0xF) << (4 * (sb % 2)));
      b.scales_h |= uint16_t((l >> 4) << (2 * sb));
    }
    store_block(dst, b);
  }
}

}  // namespace quarn::quant_detail
