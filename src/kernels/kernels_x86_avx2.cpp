// AVX2 + FMA + F16C kernels, compiled for that target only inside the region
// below and chosen at run time on x86-64 machines without AVX-512 VNNI.
//
// Integer products use PMADDUBSW (unsigned x signed bytes into 16-bit pairs)
// then PMADDWD: unsigned weight codes are at most 63 so the 16-bit pair sums
// cannot saturate; signed weights (Q8_0, decoded values, panels) go through
// the sign trick (|w| x sign(w)*y), valid because codes never hold -128.
#if defined(__x86_64__)

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/impl.h"
#include "tensor/half.h"

#include <immintrin.h>

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

namespace quarn::kernels::detail {
namespace {

// Reads the fp16 field through memcpy, so the pointer needs no particular alignment, and converts
// it with the F16C scalar instruction.
inline float f16at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}
// Reads four bytes from any address in the machine's byte order; memcpy avoids an unaligned or
// type-punned load.
inline uint32_t u32at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Folds the upper 128 bits onto the lower, then the upper pair onto the lower pair, then lane 1
// onto lane 0, leaving the sum of all eight floats in lane 0.
inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
inline __m256i loadu(const void* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
// Sum of unsigned u (<= 63, or <= 128 with |s| <= 127) times signed s, as 8 int32 lanes.
inline __m256i dot_us(__m256i u, __m256i s) {
  // PMADDUBSW multiplies each unsigned byte of u by the matching signed byte of s and adds
  // neighbours into 16-bit sums. PMADDWD by ones then adds neighbouring 16-bit sums, so int32 lane
  // i sums bytes 4i..4i+3. The worst pair, 2*63*127 = 16002 or 2*128*127 = 32512, stays below
  // 32767, so nothing saturates.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}
// Signed x signed through the sign trick.
inline __m256i dot_ss(__m256i w, __m256i y) { return dot_us(_mm256_sign_epi8(w, w), _mm256_sign_epi8(y, w)); }
// 16 nibbles -> 32 bytes: low nibbles, then high nibbles.
inline __m256i nib32(const uint8_t* p) {
  // The low half keeps the bytes as loaded and the high half gets them shifted right by four
  // inside 16-bit lanes. The mask then drops bits carried in from the neighbouring byte, leaving
  // values 0..15.
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m256i t = _mm256_set_m128i(_mm_srli_epi16(q, 4), q);
  return _mm256_and_si256(t, _mm256_set1_epi8(0x0F));
}

// ---------------------------------------------------------------- activations

void quant_q8_32(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                 float* ds32) {
  // Clearing the sign bit gives |x| with no branch; m keeps a per-lane maximum that is reduced to
  // one value after the four loads.
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
  // PACKSS works inside each 128-bit half, so after the two packs the 32-bit groups come out
  // interleaved; this permutation puts the 32 codes back in input order.
  const __m256i perm = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t g = 0; g < k / 32; ++g) {
    __m256 v[4];
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(x + 32 * g + 8 * i);
      m = _mm256_max_ps(m, _mm256_and_ps(v[i], absmask));
    }
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    // Example: amax 2.54 gives dg 0.02 and an inverse of 50, so x = -1.27 becomes -63.5 and rounds
    // to the even -64 under the default nearest-even mode. An all-zero group keeps dg 0 and a zero
    // inverse, giving zero codes without dividing by zero.
    const float dg = amax / 127.f;
    const __m256 id = _mm256_set1_ps(dg != 0.f ? 1.f / dg : 0.f);
    __m256i c[4];
    // Codes are clamped to -127..127 so -128 never appears, which the sign trick in dot_ss needs.
    for (int i = 0; i < 4; ++i)
      c[i] = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(v[i], id)), lo), hi);
    // The saturating packs narrow 32 to 16 to 8 bits; after the clamp every value already fits.
    const __m256i p01 = _mm256_packs_epi32(c[0], c[1]), p23 = _mm256_packs_epi32(c[2], c[3]);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), perm);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32 * g), b);
    d[g] = dg;
  }
  // fill_sums receives the finished codes and scales, so it runs only after every group has been
  // written.
  fill_sums(q, d, k, s16, s32, ds16, ds32);
}

void quant_q8_k(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                float* ds32) {
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
  const __m256i perm = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t b = 0; b < k / 256; ++b) {
    const float* xb = x + 256 * b;
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < 256; i += 8) m = _mm256_max_ps(m, _mm256_and_ps(_mm256_loadu_ps(xb + i), absmask));
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    float db = 0.f;
    __m256 is = _mm256_setzero_ps();
    // The scale comes from the first element of largest magnitude, with a negative sign: xb[i] =
    // 2.0 gives iscale -63.5, so that element becomes code -127, db = -1/63.5, and code times db
    // gives 2.0 back. A block with amax 0 keeps db 0 and a zero multiplier.
    if (amax != 0.f) {
      int i = 0;
      while (i < 256 && std::fabs(xb[i]) != amax) ++i;  // first of largest magnitude (none: NaN input)
      // If no element equals amax the search ran off the end; iscale and db then stay zero and the
      // whole block quantizes to zeros.
      const float iscale = i < 256 ? -127.f / xb[i] : 0.f;
      is = _mm256_set1_ps(iscale);
      db = i < 256 ? 1.f / iscale : 0.f;
    }
    // Eight groups of 32 per 256-element block, each packed the same way as in quant_q8_32.
    for (int g = 0; g < 8; ++g) {
      __m256i c[4];
      for (int i = 0; i < 4; ++i)
        c[i] = _mm256_min_epi32(
            _mm256_max_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(is, _mm256_loadu_ps(xb + 32 * g + 8 * i))), lo), hi);
      const __m256i p01 = _mm256_packs_epi32(c[0], c[1]), p23 = _mm256_packs_epi32(c[2], c[3]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 256 * b + 32 * g),
                          _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), perm));
      // The same db is written for all eight 32-groups, so kernels that index d per 32-group and
      // kernels that read only d[8*b] see the same block scale.
      d[8 * b + g] = db;
    }
  }
  fill_sums(q, d, k, s16, s32, ds16, ds32);
}

// ---------------------------------------------------------------- decode (one token)

// Four fp16 fields `stride` bytes apart as four floats.
inline __m128 four_halves(const uint8_t* p, int stride) {
  // Gathers four two-byte fields spaced stride apart into one 64-bit value, field i in bits
  // 16i..16i+15, so one VCVTPH2PS converts all four.
  uint16_t h[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&h[i], p + i * stride, 2);
  const uint64_t v = uint64_t(h[0]) | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 32 | uint64_t(h[3]) << 48;
  return _mm_cvtph_ps(_mm_cvtsi64_si128(int64_t(v)));
}
inline float hsum4(__m128 s) {
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
// Picks float i of v and repeats it in eight lanes, so one block's scale can multiply that block's
// eight int32 partial sums.
inline __m256 lane(__m128 v, int i) { return _mm256_set1_ps(_mm_cvtss_f32(_mm_permutevar_ps(v, _mm_set1_epi32(i)))); }

// Four blocks per step: the four weight scales are converted together, the
// code offset is taken off once per row through the activation sums.
// The _n forms take N activation rows against one weight row (weights loaded
// and prepared once); each row goes through exactly the one-row operations,
// so results do not depend on N.
template <int N>
void dot_q4_0_n(const uint8_t* w, int64_t nb, const ActRow* a, float* out) {
  // Two float accumulators per activation row alternate between blocks, giving two independent FMA
  // chains; corr collects the offset terms per row.
  __m256 acc0[N], acc1[N];
  __m128 corr[N];
  for (int j = 0; j < N; ++j) {
    acc0[j] = acc1[j] = _mm256_setzero_ps();
    corr[j] = _mm_setzero_ps();
  }
  int64_t b = 0;
  // Q4_0 blocks are 18 bytes, an fp16 scale then 16 nibble bytes, so a four-block step spans 72
  // bytes, the prefetch distance, and the nibble fields start at 2, 20, 38 and 56.
  for (; b + 4 <= nb; b += 4) {
    const uint8_t* p = w + 18 * b;
    prefetch_ahead<72>(p);
    const __m128 dw = four_halves(p, 18);
    const __m256i n0 = nib32(p + 2), n1 = nib32(p + 20), n2 = nib32(p + 38), n3 = nib32(p + 56);
    for (int j = 0; j < N; ++j) {
      // A stored nibble n stands for n - 8, so a block contributes dw*d*sum(n*q) - 8*dw*d*sum(q);
      // ds32[b] takes the place of d*sum(q) here, and corr gathers the second term to be
      // subtracted once at the end.
      corr[j] = _mm_fmadd_ps(dw, _mm_loadu_ps(a[j].ds32 + b), corr[j]);
      // Lane i of sc is the weight scale times the activation scale of block b+i.
      const __m128 sc = _mm_mul_ps(dw, _mm_loadu_ps(a[j].d + b));
      const int8_t* q = a[j].q + 32 * b;
      const __m256i i0 = dot_us(n0, loadu(q)), i1 = dot_us(n1, loadu(q + 32)), i2 = dot_us(n2, loadu(q + 64)),
                    i3 = dot_us(n3, loadu(q + 96));
      acc0[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0), lane(sc, 0), acc0[j]);
      acc1[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i1), lane(sc, 1), acc1[j]);
      acc0[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i2), lane(sc, 2), acc0[j]);
      acc1[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i3), lane(sc, 3), acc1[j]);
    }
  }
  // The nb mod 4 leftover blocks are done one at a time per row with the same arithmetic; nb = 6
  // does one four-block step and then blocks 4 and 5 here.
  for (int j = 0; j < N; ++j) {
    float c = hsum4(corr[j]);
    __m256 a0 = acc0[j];
    for (int64_t t = b; t < nb; ++t) {
      const uint8_t* p = w + 18 * t;
      const float dx = f16at(p);
      const __m256i is = dot_us(nib32(p + 2), loadu(a[j].q + 32 * t));
      a0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is), _mm256_set1_ps(dx * a[j].d[t]), a0);
      c += dx * a[j].ds32[t];
    }
    // Example: a block whose nibbles are all 8 (value 0) yields dw*d*8*sum(q) in a0, and 8*c
    // removes exactly that when ds32 holds d*sum(q).
    out[j] = hsum8(_mm256_add_ps(a0, acc1[j])) - 8.f * c;
  }
}

// One-row form of the N-row kernel, so single-token and multi-token results agree.
float dot_q4_0(const uint8_t* w, int64_t nb, const ActRow& a) {
  float r;
  dot_q4_0_n<1>(w, nb, &a, &r);
  return r;
}

// Q1_0: 128 values per block, one bit each (set: +d, clear: -d). The 32 bits
// of a group become signs applied to the activation codes, whose sum is then
// the group's dot product.
float dot_q1_0(const uint8_t* w, int64_t nb, const ActRow& a) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
  const __m256i ones = _mm256_set1_epi8(1);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
  for (int64_t b = 0; b < nb; ++b) {
    // Blocks are 18 bytes: an fp16 scale then 16 bytes holding 128 sign bits; the four 32-bit
    // words serve the four 32-element groups.
    const uint8_t* p = w + 18 * b;
    // One weight scale per block, times the activation scales of its four 32-groups.
    const __m128 sc = _mm_mul_ps(_mm_set1_ps(f16at(p)), _mm_loadu_ps(a.d + 4 * b));
    __m256i is[4];
    for (int g = 0; g < 4; ++g) {
      const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(int32_t(u32at(p + 2 + 4 * g))), spread);
      // Bytes whose selected bit is clear compare equal to zero and become -1; the OR with ones
      // turns the rest into +1, so PSIGNB negates exactly the codes under clear bits.
      const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), _mm256_setzero_si256());
      const __m256i y = _mm256_sign_epi8(loadu(a.q + 128 * b + 32 * g), _mm256_or_si256(clear, ones));
      // With u all ones, dot_us just sums the signed codes into eight int32 lanes; codes within
      // ±127 keep pair sums far from saturation.
      is[g] = dot_us(ones, y);
    }
    acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is[0]), lane(sc, 0), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is[1]), lane(sc, 1), acc1);
    acc0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is[2]), lane(sc, 2), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is[3]), lane(sc, 3), acc1);
  }
  return hsum8(_mm256_add_ps(acc0, acc1));
}

template <int N>
void dot_q8_0_n(const uint8_t* w, int64_t nb, const ActRow* a, float* out) {
  __m256 acc[N];
  for (int j = 0; j < N; ++j) acc[j] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    // Blocks are 34 bytes, an fp16 scale then 32 signed codes; prefetching on every second block
    // with distance 68 covers two blocks per request.
    const uint8_t* p = w + 34 * b;
    if (b % 2 == 0) prefetch_ahead<68>(p);
    const __m256i v = loadu(p + 2);
    const float dw = f16at(p);
    for (int j = 0; j < N; ++j) {
      // Both operands are signed, so this goes through the sign trick, which needs weight codes
      // never to be -128.
      const __m256i is = dot_ss(v, loadu(a[j].q + 32 * b));
      acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is), _mm256_set1_ps(dw * a[j].d[b]), acc[j]);
    }
  }
  for (int j = 0; j < N; ++j) out[j] = hsum8(acc[j]);
}

float dot_q8_0(const uint8_t* w, int64_t nb, const ActRow& a) {
  float r;
  dot_q8_0_n<1>(w, nb, &a, &r);
  return r;
}

// Unpacks the twelve bytes at s into eight scales and eight mins below 64, four per 32-bit word;
// some bytes join a low four-bit field with two high bits taken from another word. The first two
// words go to sc, the last two to mn.
inline void k4_scales(const uint8_t* s, uint8_t* sc, uint8_t* mn) {
  const uint32_t u0 = u32at(s), u1 = u32at(s + 4), u2 = u32at(s + 8);
  const uint32_t v[4] = {u0 & 0x3f3f3f3fu, (u2 & 0x0f0f0f0fu) | ((u0 >> 2) & 0x30303030u), u1 & 0x3f3f3f3fu,
                         ((u2 >> 4) & 0x0f0f0f0fu) | ((u1 >> 2) & 0x30303030u)};
  std::memcpy(sc, v, 8);
  std::memcpy(mn, v + 2, 8);
}

template <bool Q5, int N>
void dot_q45_k_n(const uint8_t* w, int64_t nb, const ActRow* a, float* out) {
  // Block layout: fp16 d at 0, fp16 dmin at 2, twelve scale bytes at 4, for Q5 32 bytes of high
  // bits at 16, then 128 nibble bytes at QS; 144 or 176 bytes in all.
  constexpr int BB = Q5 ? 176 : 144;
  constexpr int QS = Q5 ? 48 : 16;
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  // Byte pairs that spread 16-bit scale 2c (lo) and 2c+1 (hi) over a register.
  const __m256i pick[8] = {
      _mm256_set1_epi16(0x0100), _mm256_set1_epi16(0x0302), _mm256_set1_epi16(0x0504), _mm256_set1_epi16(0x0706),
      _mm256_set1_epi16(0x0908), _mm256_set1_epi16(0x0B0A), _mm256_set1_epi16(0x0D0C), _mm256_set1_epi16(0x0F0E)};
  __m256 acc[N], macc[N];
  for (int j = 0; j < N; ++j) acc[j] = macc[j] = _mm256_setzero_ps();
  for (int64_t sb = 0; sb < nb; ++sb) {
    const uint8_t* p = w + sb * BB;
    prefetch_ahead<BB>(p);
    alignas(8) uint8_t sc[8], mn[8];
    k4_scales(p + 4, sc, mn);
    // The eight scales widened to 16 bits and copied into both 128-bit halves, because PSHUFB
    // selects only within a half.
    const __m256i sc16 = _mm256_broadcastsi128_si256(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc))));
    __m256i qh;
    if constexpr (Q5) qh = loadu(p + 16);
    __m256i tot[N];
    for (int j = 0; j < N; ++j) tot[j] = _mm256_setzero_si256();
    // Each 32-byte chunk holds two groups of 32: low nibbles are group 2c against activations
    // 64c..64c+31, high nibbles group 2c+1 against 64c+32..64c+63.
    for (int c = 0; c < 4; ++c) {
      const __m256i raw = loadu(p + QS + 32 * c);
      __m256i lo = _mm256_and_si256(raw, m4), hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
      // For Q5, bit 2c of each qh byte adds 16 to the low-nibble code and bit 2c+1 to the
      // high-nibble code, so codes reach 0..31.
      if constexpr (Q5) {
        const __m256i b0 = _mm256_set1_epi8(char(1 << (2 * c))), b1 = _mm256_set1_epi8(char(1 << (2 * c + 1)));
        lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, b0), b0), _mm256_set1_epi8(16)));
        hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, b1), b1), _mm256_set1_epi8(16)));
      }
      // slo repeats scale 2c in every 16-bit element and shi scale 2c+1.
      const __m256i slo = _mm256_shuffle_epi8(sc16, pick[2 * c]), shi = _mm256_shuffle_epi8(sc16, pick[2 * c + 1]);
      for (int j = 0; j < N; ++j) {
        const int8_t* y = a[j].q + 256 * sb;
        // Unsigned codes up to 31 times signed activation bytes give pair sums up to 2*31*127 =
        // 7874, within int16; PMADDWD by the scale (below 64) then widens to int32 with the group
        // scale applied.
        const __m256i plo = _mm256_maddubs_epi16(lo, loadu(y + 64 * c));
        const __m256i phi = _mm256_maddubs_epi16(hi, loadu(y + 64 * c + 32));
        tot[j] = _mm256_add_epi32(tot[j], _mm256_madd_epi16(plo, slo));
        tot[j] = _mm256_add_epi32(tot[j], _mm256_madd_epi16(phi, shi));
      }
    }
    const float dx = f16at(p), dmin = f16at(p + 2);
    const __m256i mn8 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mn)));
    for (int j = 0; j < N; ++j) {
      // Only d[8*sb] is read, so the activation scale must be equal for all eight groups of a
      // block, as quant_q8_k writes it.
      const float dy = a[j].d[8 * sb];
      acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[j]), _mm256_set1_ps(dx * dy), acc[j]);
      // mins: sum_j mn[j] * (code sum of group j), all eight groups at once
      const __m256i mp = _mm256_mullo_epi32(mn8, loadu(a[j].s32 + 8 * sb));
      // The min term is dmin*dy*sum(mn[g]*s32[g]) over the block's eight 32-groups, kept apart in
      // macc and subtracted when the row finishes.
      macc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(mp), _mm256_set1_ps(dmin * dy), macc[j]);
    }
  }
  for (int j = 0; j < N; ++j) out[j] = hsum8(acc[j]) - hsum8(macc[j]);
}

template <bool Q5>
float dot_q45_k(const uint8_t* w, int64_t nb, const ActRow& a) {
  float r;
  dot_q45_k_n<Q5, 1>(w, nb, &a, &r);
  return r;
}

template <int N>
void dot_q6_k_n(const uint8_t* w, int64_t nb, const ActRow* a, float* out) {
  const __m256i m4 = _mm256_set1_epi8(0x0F), m3 = _mm256_set1_epi8(0x30);
  __m256 acc[N];
  for (int j = 0; j < N; ++j) acc[j] = _mm256_setzero_ps();
  for (int64_t sb = 0; sb < nb; ++sb) {
    // Blocks are 210 bytes: 128 low-nibble bytes at 0, 64 bytes of two-bit high fields at 128,
    // sixteen signed scales at 192 and the fp16 d at 208.
    const uint8_t* p = w + sb * 210;
    prefetch_ahead<210>(p);
    const int8_t* sc = reinterpret_cast<const int8_t*>(p + 192);
    __m256i tot[N];
    for (int j = 0; j < N; ++j) tot[j] = _mm256_setzero_si256();
    // Each half covers 128 elements, using 64 low-nibble bytes (l0, l1) and 32 high-bit bytes (H).
    for (int h = 0; h < 2; ++h) {
      const __m256i l0 = loadu(p + 64 * h), l1 = loadu(p + 64 * h + 32);
      const __m256i H = loadu(p + 128 + 32 * h);
      // Each q[k] joins a nibble in bits 0..3 with two bits of H moved to bits 4..5, giving codes
      // 0..63 for elements 128h+32k onward; pair products reach 2*63*127 = 16002, within int16.
      const __m256i q[4] = {
          _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_and_si256(_mm256_slli_epi16(H, 4), m3)),
          _mm256_or_si256(_mm256_and_si256(l1, m4), _mm256_and_si256(_mm256_slli_epi16(H, 2), m3)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4), _mm256_and_si256(H, m3)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4), _mm256_and_si256(_mm256_srli_epi16(H, 2), m3))};
      for (int k = 0; k < 4; ++k) {
        const int g = 8 * h + 2 * k;
        // The low 128 bits of the product cover bytes 0..15 (group g) and the high 128 bits bytes
        // 16..31 (group g+1), so each half gets its own signed scale.
        const __m256i scv = _mm256_set_m128i(_mm_set1_epi16(sc[g + 1]), _mm_set1_epi16(sc[g]));
        for (int j = 0; j < N; ++j)
          tot[j] = _mm256_add_epi32(
              tot[j], _mm256_madd_epi16(_mm256_maddubs_epi16(q[k], loadu(a[j].q + 256 * sb + 128 * h + 32 * k)), scv));
      }
    }
    const float d6 = f16at(p + 208);
    for (int j = 0; j < N; ++j) {
      int32_t cs = 0;
      // Stored codes stand for code - 32; cs sums scale times the group's code sum, so subtracting
      // 32*dd*cs removes the offset. A group whose codes are all 32 adds 32*sc*s16 through tot,
      // and the same amount is taken off here.
      for (int g = 0; g < 16; ++g) cs += int32_t(sc[g]) * a[j].s16[16 * sb + g];
      const float dd = d6 * a[j].d[8 * sb];
      acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[j]), _mm256_set1_ps(dd), acc[j]);
      // The correction goes into lane 0 only, so hsum8 counts it once.
      acc[j] = _mm256_add_ps(acc[j], _mm256_setr_ps(-32.f * dd * float(cs), 0, 0, 0, 0, 0, 0, 0));
    }
  }
  for (int j = 0; j < N; ++j) out[j] = hsum8(acc[j]);
}

float dot_q6_k(const uint8_t* w, int64_t nb, const ActRow& a) {
  float r;
  dot_q6_k_n<1>(w, nb, &a, &r);
  return r;
}

template <int Kind>  // 0 f32, 1 f16, 2 bf16
inline __m256 load8(const uint8_t* w, int64_t e) {
  // f32 loads directly and f16 goes through VCVTPH2PS; bf16 is the upper half of an f32, so
  // zero-extending to 32 bits and shifting left by 16 gives the value.
  if constexpr (Kind == 0) return _mm256_loadu_ps(reinterpret_cast<const float*>(w) + e);
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * e));
  if constexpr (Kind == 1) return _mm256_cvtph_ps(h);
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

template <int Kind, int N>
void dot_float_n(const uint8_t* w, int64_t k, const ActRow* a, float* out) {
  // Four accumulators per row give four independent FMA chains, added together only at the end.
  __m256 a0[N], a1[N], a2[N], a3[N];
  for (int j = 0; j < N; ++j) a0[j] = a1[j] = a2[j] = a3[j] = _mm256_setzero_ps();
  int64_t e = 0;
  // Example k = 45: one 32-element step (0..31), one 8-element step (32..39), then five scalar
  // elements 40..44.
  for (; e + 32 <= k; e += 32) {
    // The prefetch distance equals one step's weight bytes: 128 for f32, 64 for the 16-bit
    // formats.
    prefetch_ahead<(Kind == 0 ? 4 : 2) * 32>(w + (Kind == 0 ? 4 : 2) * e);
    const __m256 w0 = load8<Kind>(w, e), w1 = load8<Kind>(w, e + 8), w2 = load8<Kind>(w, e + 16),
                 w3 = load8<Kind>(w, e + 24);
    for (int j = 0; j < N; ++j) {
      const float* x = a[j].x;
      a0[j] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + e), a0[j]);
      a1[j] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + e + 8), a1[j]);
      a2[j] = _mm256_fmadd_ps(w2, _mm256_loadu_ps(x + e + 16), a2[j]);
      a3[j] = _mm256_fmadd_ps(w3, _mm256_loadu_ps(x + e + 24), a3[j]);
    }
  }
  for (; e + 8 <= k; e += 8) {
    const __m256 w0 = load8<Kind>(w, e);
    for (int j = 0; j < N; ++j) a0[j] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(a[j].x + e), a0[j]);
  }
  for (int j = 0; j < N; ++j) {
    float r = hsum8(_mm256_add_ps(_mm256_add_ps(a0[j], a1[j]), _mm256_add_ps(a2[j], a3[j])));
    for (int64_t t = e; t < k; ++t) {
      float wv;
      if constexpr (Kind == 0) std::memcpy(&wv, w + 4 * t, 4);
      else if constexpr (Kind == 1) wv = f16at(w + 2 * t);
      else wv = bf16_to_f32(uint16_t(w[2 * t] | (w[2 * t + 1] << 8)));
      r += wv * a[j].x[t];
    }
    out[j] = r;
  }
}

template <int Kind>
float dot_float(const uint8_t* w, int64_t k, const float* x) {
  // Only x is set; the float kernels read no other field of ActRow.
  ActRow a;
  a.x = x;
  float r;
  dot_float_n<Kind, 1>(w, k, &a, &r);
  return r;
}

// Each block is expanded by the format's decode into signed values with per-group scales and mins,
// then multiplied 32 at a time against the activation codes, as the reference kernel does.
float dot_decoded(WFormat fmt, const uint8_t* w, int64_t k, const ActRow& a) {
  const FormatInfo& fi = format_info(fmt);
  alignas(32) int8_t v[kMaxBlockElems];
  float sc[kMaxBlockElems / 16], mn[kMaxBlockElems / 16];
  alignas(32) int32_t lanes[8];
  float acc = 0.f;
  for (int64_t b = 0; b < k / fi.block_elems; ++b, w += fi.block_bytes) {
    fi.decode(w, v, sc, mn);
    const int64_t e0 = b * fi.block_elems;
    for (int c = 0; c < fi.block_elems; c += 32) {
      // Decoded values go through dot_ss, so they must not be -128.
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), dot_ss(loadu(v + c), loadu(a.q + e0 + c)));
      const int64_t g32 = (e0 + c) / 32;
      // Lane i sums bytes 4i..4i+3, so for 16-element groups lanes 0..3 belong to the first group
      // and 4..7 to the second, each with its own scale and its ds16 entry 2*g32+h.
      if (fi.group == 32) {
        const int32_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
        acc += sc[c / 32] * (a.d[g32] * float(s));
        if (fi.has_min) acc += mn[c / 32] * a.ds32[g32];
      } else {
        for (int h = 0; h < 2; ++h) {
          const int32_t s = lanes[4 * h] + lanes[4 * h + 1] + lanes[4 * h + 2] + lanes[4 * h + 3];
          acc += sc[c / 16 + h] * (a.d[g32] * float(s));
          if (fi.has_min) acc += mn[c / 16 + h] * a.ds16[2 * g32 + h];
        }
      }
    }
  }
  return acc;
}

// Block counts per format: 32 elements for Q4_0 and Q8_0, 128 for Q1_0, 256 for the K formats; the
// float formats take element counts, and k must be a multiple of the block size.
void gemv_special(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  switch (fmt) {
    case WFormat::Q4_0: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q4_0(w + size_t(r) * rs, k / 32, a); return;
    case WFormat::Q8_0: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q8_0(w + size_t(r) * rs, k / 32, a); return;
    case WFormat::Q1_0: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q1_0(w + size_t(r) * rs, k / 128, a); return;
    case WFormat::Q4_K: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q45_k<false>(w + size_t(r) * rs, k / 256, a); return;
    case WFormat::Q5_K: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q45_k<true>(w + size_t(r) * rs, k / 256, a); return;
    case WFormat::Q6_K: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q6_k(w + size_t(r) * rs, k / 256, a); return;
    case WFormat::F32: for (int64_t r = 0; r < rows; ++r) y[r] = dot_float<0>(w + size_t(r) * rs, k, a.x); return;
    case WFormat::F16: for (int64_t r = 0; r < rows; ++r) y[r] = dot_float<1>(w + size_t(r) * rs, k, a.x); return;
    case WFormat::BF16: for (int64_t r = 0; r < rows; ++r) y[r] = dot_float<2>(w + size_t(r) * rs, k, a.x); return;
    default: break;
  }
}

// N activation rows at once over a block of weight rows: y[j * ldy + r].
template <int N>
bool gemv_n(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow* a, float* y,
            size_t ldy) {
  // o receives N results for one weight row, which are scattered to y with stride ldy between
  // activation rows.
  float o[N];
  auto each = [&](auto dot) {
    for (int64_t r = 0; r < rows; ++r) {
      dot(w + size_t(r) * rs, o);
      for (int j = 0; j < N; ++j) y[size_t(j) * ldy + size_t(r)] = o[j];
    }
    return true;
  };
  // Formats not listed here, Q1_0 among them, return false so the caller falls back to one-row
  // kernels.
  switch (fmt) {
    case WFormat::Q4_0: return each([&](const uint8_t* p, float* out) { dot_q4_0_n<N>(p, k / 32, a, out); });
    case WFormat::Q8_0: return each([&](const uint8_t* p, float* out) { dot_q8_0_n<N>(p, k / 32, a, out); });
    case WFormat::Q4_K: return each([&](const uint8_t* p, float* out) { dot_q45_k_n<false, N>(p, k / 256, a, out); });
    case WFormat::Q5_K: return each([&](const uint8_t* p, float* out) { dot_q45_k_n<true, N>(p, k / 256, a, out); });
    case WFormat::Q6_K: return each([&](const uint8_t* p, float* out) { dot_q6_k_n<N>(p, k / 256, a, out); });
    case WFormat::F32: return each([&](const uint8_t* p, float* out) { dot_float_n<0, N>(p, k, a, out); });
    case WFormat::F16: return each([&](const uint8_t* p, float* out) { dot_float_n<1, N>(p, k, a, out); });
    case WFormat::BF16: return each([&](const uint8_t* p, float* out) { dot_float_n<2, N>(p, k, a, out); });
    default: return false;
  }
}

// Two tokens per pass: sixteen vector registers hold no more.
void gemv_many(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow* a, int n, float* y,
               size_t ldy) {
  // Pairs first, then a single row: n = 5 runs passes of 2, 2 and 1.
  for (int t = 0; t < n;) {
    const int m = n - t < 2 ? n - t : 2;
    const bool done = m == 2 ? gemv_n<2>(fmt, w, rs, rows, k, a + t, y + size_t(t) * ldy, ldy)
                             : gemv_n<1>(fmt, w, rs, rows, k, a + t, y + size_t(t) * ldy, ldy);
    // Fallback when gemv_n has no N-row kernel: each row of the pass goes through gemv_special.
    if (!done)
      for (int j = 0; j < m; ++j) gemv_special(fmt, w, rs, rows, k, a[t + j], y + size_t(t + j) * ldy);
    t += m;
  }
}

void gemv_int(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  for (int64_t r = 0; r < rows; ++r) y[r] = dot_decoded(fmt, w + size_t(r) * rs, k, a);
}

void gemv_float(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  // Each row is converted to f32 in chunks of at most 256 elements, as the reference kernel does,
  // and each chunk is dotted with the f32 kernel; k = 600 gives chunks of 256, 256 and 88.
  alignas(32) float buf[256];
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + size_t(r) * rs;
    float acc = 0.f;
    for (int64_t e0 = 0; e0 < k; e0 += 256) {
      const int64_t n = k - e0 < 256 ? k - e0 : 256;
      row_to_f32(fmt, row, e0, n, buf);
      acc += dot_float<0>(reinterpret_cast<const uint8_t*>(buf), n, a.x + e0);
    }
    y[r] = acc;
  }
}

// ---------------------------------------------------------------- matrix-matrix

void half_row(const uint8_t* src, int64_t n, float* dst) {
  // Eight halves per VCVTPH2PS, then the scalar path for the n mod 8 remainder.
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i))));
  for (; i < n; ++i) dst[i] = f16at(src + 2 * i);
}

// Writes only n of the eight floats: a full store when n >= 8, otherwise through an aligned
// temporary so nothing past y[n-1] is touched.
inline void store8(float* y, __m256 v, int n) {
  if (n >= 8) {
    _mm256_storeu_ps(y, v);
    return;
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, v);
  for (int i = 0; i < n; ++i) y[i] = t[i];
}
// lo holds panel rows 0..7 and hi rows 8..15; nrows = 11 writes all of lo and three values of hi.
inline void store_rows(float* y, __m256 lo, __m256 hi, int nrows) {
  store8(y, lo, nrows);
  if (nrows > 8) store8(y + 8, hi, nrows - 8);
}

// Signed panel, sign trick; two tokens at a time.
template <int T, int G, bool MIN>
void gemm_int_block(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, float* y, size_t ldy, int nrows) {
  const int8_t* q[T];
  for (int t = 0; t < T; ++t) q[t] = a.codes(t0 + t);
  __m256 acc[T][2];
  for (int t = 0; t < T; ++t) acc[t][0] = acc[t][1] = _mm256_setzero_ps();
  for (int64_t g = 0; g < k / 32; ++g) {
    // Each 32-column group of the panel takes 512 bytes; every four-column step uses two 32-byte
    // registers holding four codes for each of rows 0..7 and rows 8..15.
    const __m256i* pv = reinterpret_cast<const __m256i*>(p.vals + g * 512);
    for (int h = 0; h < 32 / G; ++h) {
      const int64_t gi = g * (32 / G) + h;
      __m256i is[T][2];
      for (int t = 0; t < T; ++t) is[t][0] = is[t][1] = _mm256_setzero_si256();
      for (int c = 0; c < G / 4; ++c) {
        const __m256i w0 = _mm256_load_si256(pv + 2 * (h * (G / 4) + c));
        const __m256i w1 = _mm256_load_si256(pv + 2 * (h * (G / 4) + c) + 1);
        // |w| feeds the unsigned side of PMADDUBSW; the activation takes w's sign below.
        const __m256i a0 = _mm256_sign_epi8(w0, w0), a1 = _mm256_sign_epi8(w1, w1);
        for (int t = 0; t < T; ++t) {
          int32_t yv;
          // Four activation codes for the current columns, broadcast to every lane, so int32 lane
          // r gets row r's four-term dot product.
          std::memcpy(&yv, q[t] + 32 * g + G * h + 4 * c, 4);
          const __m256i yb = _mm256_set1_epi32(yv);
          is[t][0] = _mm256_add_epi32(is[t][0], dot_us(a0, _mm256_sign_epi8(yb, w0)));
          is[t][1] = _mm256_add_epi32(is[t][1], dot_us(a1, _mm256_sign_epi8(yb, w1)));
        }
      }
      // Scales are stored per group as kPanelRows floats; lanes 0..7 and 8..15 match the two
      // accumulators.
      const __m256 s0 = _mm256_loadu_ps(p.scales + gi * kPanelRows), s1 = _mm256_loadu_ps(p.scales + gi * kPanelRows + 8);
      for (int t = 0; t < T; ++t) {
        // a.scales is indexed by the 32-group g, so both 16-groups of a 32-group share one
        // activation scale.
        const __m256 dy = _mm256_set1_ps(a.scales(t0 + t)[g]);
        acc[t][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is[t][0]), _mm256_mul_ps(s0, dy), acc[t][0]);
        acc[t][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(is[t][1]), _mm256_mul_ps(s1, dy), acc[t][1]);
      }
      if constexpr (MIN) {
        const __m256 m0 = _mm256_loadu_ps(p.mins + gi * kPanelRows), m1 = _mm256_loadu_ps(p.mins + gi * kPanelRows + 8);
        for (int t = 0; t < T; ++t) {
          // The activation sum matches the group width: dsums32 per 32-group or dsums16 per
          // 16-group.
          const __m256 ds = _mm256_set1_ps(G == 32 ? a.dsums32(t0 + t)[gi] : a.dsums16(t0 + t)[gi]);
          acc[t][0] = _mm256_fmadd_ps(m0, ds, acc[t][0]);
          acc[t][1] = _mm256_fmadd_ps(m1, ds, acc[t][1]);
        }
      }
    }
  }
  for (int t = 0; t < T; ++t) store_rows(y + size_t(t0 + t) * ldy, acc[t][0], acc[t][1], nrows);
}

template <int G, bool MIN>
void gemm_int_tokens(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt, float* y,
                     size_t ldy, int nrows) {
  int64_t t = t0;
  // nt = 5 runs blocks of 2, 2 and then 1.
  for (; t + 2 <= t0 + nt; t += 2) gemm_int_block<2, G, MIN>(p, k, a, t, y, ldy, nrows);
  if (t < t0 + nt) gemm_int_block<1, G, MIN>(p, k, a, t, y, ldy, nrows);
}

void gemm_int(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt, float* y, size_t ldy,
              int nrows) {
  // A null p.mins selects the instantiation without the min term.
  if (p.group == 32) {
    if (p.mins) gemm_int_tokens<32, true>(p, k, a, t0, nt, y, ldy, nrows);
    else gemm_int_tokens<32, false>(p, k, a, t0, nt, y, ldy, nrows);
  } else {
    if (p.mins) gemm_int_tokens<16, true>(p, k, a, t0, nt, y, ldy, nrows);
    else gemm_int_tokens<16, false>(p, k, a, t0, nt, y, ldy, nrows);
  }
}

template <int T>
void gemm_f32_block(const float* panel, int64_t k, const QuantizedActs& a, int64_t t0, float* y, size_t ldy,
                    int nrows) {
  const float* x[T];
  __m256 acc[T][2];
  for (int t = 0; t < T; ++t) {
    x[t] = a.f32(t0 + t);
    acc[t][0] = acc[t][1] = _mm256_setzero_ps();
  }
  for (int64_t e = 0; e < k; ++e) {
    // Column e of the panel is kPanelRows contiguous floats read with aligned loads, so the panel
    // must be 32-byte aligned.
    const __m256 w0 = _mm256_load_ps(panel + e * kPanelRows), w1 = _mm256_load_ps(panel + e * kPanelRows + 8);
    for (int t = 0; t < T; ++t) {
      const __m256 xv = _mm256_broadcast_ss(x[t] + e);
      acc[t][0] = _mm256_fmadd_ps(w0, xv, acc[t][0]);
      acc[t][1] = _mm256_fmadd_ps(w1, xv, acc[t][1]);
    }
  }
  for (int t = 0; t < T; ++t) store_rows(y + size_t(t0 + t) * ldy, acc[t][0], acc[t][1], nrows);
}

void gemm_f32(const float* panel, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt, float* y, size_t ldy,
              int nrows) {
  int64_t t = t0;
  const int64_t te = t0 + nt;
  // Six tokens use twelve accumulators plus two weight registers and one broadcast, 15 of the 16
  // vector registers; nt = 11 runs 6, 4, 1 and nt = 13 runs 6, 6, 1.
  for (; t + 6 <= te; t += 6) gemm_f32_block<6>(panel, k, a, t, y, ldy, nrows);
  if (t + 4 <= te) { gemm_f32_block<4>(panel, k, a, t, y, ldy, nrows); t += 4; }
  if (t + 2 <= te) { gemm_f32_block<2>(panel, k, a, t, y, ldy, nrows); t += 2; }
  if (t < te) gemm_f32_block<1>(panel, k, a, t, y, ldy, nrows);
}

}  // namespace
}  // namespace quarn::kernels::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace quarn::kernels::detail {

const IsaKernels* avx2_kernels() {
  // A function-local static, so the table is built on the first call and C++ guarantees a single
  // initialization even across threads.
  static const IsaKernels t = [] {
    IsaKernels k{};
    k.isa = Isa::Avx2;
    k.quant_q8_32 = quant_q8_32;
    k.quant_q8_k = quant_q8_k;
    // Q1_0 appears in gemv but not gemv_many, matching gemv_n, which has no Q1_0 case.
    for (WFormat f : {WFormat::Q4_0, WFormat::Q8_0, WFormat::Q1_0, WFormat::Q4_K, WFormat::Q5_K, WFormat::Q6_K, WFormat::F32,
                      WFormat::F16, WFormat::BF16})
      k.gemv[int(f)] = gemv_special;
    for (WFormat f : {WFormat::Q4_0, WFormat::Q8_0, WFormat::Q4_K, WFormat::Q5_K, WFormat::Q6_K, WFormat::F32,
                      WFormat::F16, WFormat::BF16})
      k.gemv_many[int(f)] = gemv_many;
    k.gemv_int = gemv_int;
    k.gemv_float = gemv_float;
    k.gemm_int = gemm_int;
    k.gemm_f32 = gemm_f32;
    k.half_row = half_row;
    // False matches gemm_int_block, which reads signed panel codes through the sign trick.
    k.panel_unsigned = false;
    k.gemm_min_tokens = 16;
    return k;
  }();
  return &t;
}

}  // namespace quarn::kernels::detail

#endif  // __x86_64__
