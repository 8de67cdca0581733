// AVX-512 kernels (F, BW, VL, DQ and VNNI), compiled for that target only
// inside the region below and chosen at run time.
//
// Integer products use VPDPBUSD (unsigned x signed bytes): weight values go
// in as unsigned bytes and their offset is removed exactly in the integer
// accumulator (its start value is -offset * sum(activation codes)). K-quant
// sub-block scales are applied in the integer domain with VPDPWSSD, so one
// float FMA per super-block remains.
#if defined(__x86_64__)

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/impl.h"
#include "tensor/half.h"

#include <immintrin.h>

// GCC's own intrinsic headers trip these inside target regions.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")
#endif

namespace quarn::kernels::detail {
namespace {

// The memcpy allows any alignment, and the F16C instruction converts the value.
inline float f16at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}
inline uint32_t u32at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t u64at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Adds the two 128-bit halves, then pairs within the half, leaving the total of the 8 lanes in
// lane 0.
inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
// Lanes 0-7 take element 2j of v, lanes 8-15 element 2j+1.
inline __m512i pair_index(int j) {
  // Used as a permutexvar index. Example: j = 1 sends element 2 to lanes 0-7 and element 3 to
  // lanes 8-15, so each 8-lane half gets its own group's value.
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi32(2 * j)), _mm256_set1_epi32(2 * j + 1), 1);
}

// ---------------------------------------------------------------- activations

void quant_q8_32(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                 float* ds32) {
  // Vector form of quant_row_q8_32_ref. The mask clears the sign bit, so and-ing with it gives
  // absolute values.
  const __m512 absmask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
  for (int64_t g = 0; g < k / 32; ++g) {
    const __m512 a = _mm512_loadu_ps(x + 32 * g), b = _mm512_loadu_ps(x + 32 * g + 16);
    const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_and_ps(a, absmask), _mm512_and_ps(b, absmask)));
    const float dg = amax / 127.f;
    const __m512 id = _mm512_set1_ps(dg != 0.f ? 1.f / dg : 0.f);
    // cvtps rounds in the current mode, round-to-nearest-even by default, like nearbyint in the
    // reference. The clamp keeps codes in ±127, so the narrowing to bytes below keeps every value.
    __m512i qa = _mm512_cvtps_epi32(_mm512_mul_ps(a, id));
    __m512i qb = _mm512_cvtps_epi32(_mm512_mul_ps(b, id));
    qa = _mm512_min_epi32(_mm512_max_epi32(qa, lo), hi);
    qb = _mm512_min_epi32(_mm512_max_epi32(qb, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32 * g), _mm512_cvtepi32_epi8(qa));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32 * g + 16), _mm512_cvtepi32_epi8(qb));
    // The sums come from the clamped 32-bit codes and are written straight into all six outputs,
    // without a separate fill_sums pass.
    const int32_t sa = _mm512_reduce_add_epi32(qa), sb = _mm512_reduce_add_epi32(qb);
    d[g] = dg;
    s16[2 * g] = sa;
    s16[2 * g + 1] = sb;
    s32[g] = sa + sb;
    ds16[2 * g] = dg * float(sa);
    ds16[2 * g + 1] = dg * float(sb);
    ds32[g] = dg * float(sa + sb);
  }
}

// Vector form of quant_row_q8_k_ref. The block maximum comes from a vector reduction, and a scalar
// scan then finds the first element with that magnitude, keeping the reference's first-on-tie sign
// choice.
void quant_q8_k(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                float* ds32) {
  const __m512 absmask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
  for (int64_t b = 0; b < k / 256; ++b) {
    const float* xb = x + 256 * b;
    __m512 m = _mm512_setzero_ps();
    for (int i = 0; i < 256; i += 16) m = _mm512_max_ps(m, _mm512_and_ps(_mm512_loadu_ps(xb + i), absmask));
    const float amax = _mm512_reduce_max_ps(m);
    float db = 0.f;
    __m512 is = _mm512_setzero_ps();
    if (amax != 0.f) {
      int i = 0;
      while (i < 256 && std::fabs(xb[i]) != amax) ++i;  // first of largest magnitude (none: NaN input)
      // When no element matches (NaN input), iscale and db stay 0, so every code in the block is
      // 0.
      const float iscale = i < 256 ? -127.f / xb[i] : 0.f;
      is = _mm512_set1_ps(iscale);
      db = i < 256 ? 1.f / iscale : 0.f;
    }
    // Sixteen groups of 16 codes, each summed straight into s16. The per-32 values are formed from
    // pairs below.
    for (int g = 0; g < 16; ++g) {
      __m512i v = _mm512_cvtps_epi32(_mm512_mul_ps(is, _mm512_loadu_ps(xb + 16 * g)));
      v = _mm512_min_epi32(_mm512_max_epi32(v, lo), hi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 256 * b + 16 * g), _mm512_cvtepi32_epi8(v));
      s16[16 * b + g] = _mm512_reduce_add_epi32(v);
    }
    // The one block scale is copied into each of the eight per-32 slots, as in the reference.
    for (int g = 0; g < 8; ++g) {
      const int64_t gi = 8 * b + g;
      d[gi] = db;
      s32[gi] = s16[2 * gi] + s16[2 * gi + 1];
      ds16[2 * gi] = db * float(s16[2 * gi]);
      ds16[2 * gi + 1] = db * float(s16[2 * gi + 1]);
      ds32[gi] = db * float(s32[gi]);
    }
  }
}

// ---------------------------------------------------------------- decode (one token)

// Legacy 32-element blocks, eight at a time: scales gathered once, pairs of
// blocks per 512-bit register (lanes 0-7 first block, 8-15 second).
template <int BB>
inline __m256 gather_f16_scales(const uint8_t* p) {
  // Each gather reads a 32-bit word at byte offset i*BB and keeps its low 16 bits, the fp16 scale
  // at the start of block i. The read spans two bytes past each scale.
  const __m256i idx = _mm256_setr_epi32(0, BB, 2 * BB, 3 * BB, 4 * BB, 5 * BB, 6 * BB, 7 * BB);
  const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), idx, 1);
  return _mm256_cvtph_ps(_mm256_cvtepi32_epi16(raw));
}

// Scalar tail of a legacy block: offset-adjusted integer dot.
inline float tail_block(WFormat fmt, const uint8_t* p, const ActRow& a, int64_t b) {
  // The decoder yields signed values with the format's offset already applied, so a plain integer
  // dot is exact. The factor order sc * (d * is) is kept because the vector paths use the same
  // rounding order.
  int8_t v[kMaxBlockElems];
  float sc[kMaxBlockElems / 16], mn[kMaxBlockElems / 16];
  format_info(fmt).decode(p, v, sc, mn);
  int32_t is = 0;
  for (int i = 0; i < 32; ++i) is += int32_t(v[i]) * a.q[32 * b + i];
  float r = sc[0] * (a.d[b] * float(is));
  if (format_info(fmt).has_min) r += mn[0] * a.ds32[b];
  return r;
}

// The 32-element block formats: where each field sits in a block.
struct LegacyDesc {
  int bb;       // block bytes
  int qs;       // offset of the codes
  int qh;       // offset of the fifth bits, -1 if none
  int mn;       // offset of the fp16 min, -1 if none
  bool lut;     // codes index the non-linear table
  int off;      // value offset removed from the unsigned codes
};
constexpr LegacyDesc desc_of(WFormat f) {
  switch (f) {
    case WFormat::Q4_0: return {18, 2, -1, -1, false, 8};
    case WFormat::Q4_1: return {20, 4, -1, 2, false, 0};
    case WFormat::Q5_0: return {22, 6, 2, -1, false, 16};
    case WFormat::Q5_1: return {24, 8, 4, 2, false, 0};
    case WFormat::Q8_0: return {34, 2, -1, -1, false, 128};
    default: return {18, 2, -1, -1, true, 128};  // IQ4_NL
  }
}

// The fp16 scales of eight consecutive 18-byte blocks (scale first), picked
// out of three whole-register loads (the last one masked, so nothing past
// the eight blocks is touched) with word permutes.
struct ScaleIdx {
  __m512i lo, hi;  // word indices into registers 0-1 and 2-3
  __mmask32 sel;   // lanes taken from registers 2-3
  __mmask64 tail;  // bytes of the third register that belong to the eight blocks
};

// Block i's scale is at byte 18i, which is word 9i. Word 63, block 7's scale, is the highest, so
// every scale falls in the first two registers and sel stays 0. tail covers bytes 128..143 (8*18 -
// 128 = 16 bits), the end of the eighth block.
ScaleIdx scale_idx_18() {
  ScaleIdx x{};
  x.tail = (__mmask64(1) << (8 * 18 - 128)) - 1;
  alignas(64) int16_t a[32] = {}, b[32] = {};
  for (int i = 0; i < 8; ++i) {
    const int w = (i * 18) / 2;
    if (w < 64) a[i] = int16_t(w);
    else {
      b[i] = int16_t(w - 64);
      x.sel |= __mmask32(1) << i;
    }
  }
  x.lo = _mm512_load_si512(a);
  x.hi = _mm512_load_si512(b);
  return x;
}

// permutex2var takes word lo[i] from the 64 words of r[0] and r[1]. The low 8 words are then
// converted, which gives block i's scale in float lane i.
inline __m256 fp16_fields(const __m512i* r, const ScaleIdx& x) {
  __m512i w = _mm512_permutex2var_epi16(r[0], x.lo, r[1]);
  if (x.sel) w = _mm512_mask_mov_epi16(w, x.sel, _mm512_permutex2var_epi16(r[2], x.hi, r[2]));
  return _mm256_cvtph_ps(_mm512_castsi512_si128(w));
}

// Decode: four blocks per step, read with four 16- or 32-byte loads straight
// from their offsets (no permutes on the weight side). The four fp16 scales
// are gathered with scalar loads into one 64-bit word. Weight codes go in
// unsigned; the offset is taken off in floats once per row, through the
// per-block activation sums: sum_b dw_b * (dx_b * is_b - off * dx_b * s_b).
inline uint64_t four_halves(const uint8_t* p, int stride) {
  // Packs four fp16 fields `stride` bytes apart into one 64-bit word, so a single cvtph converts
  // all four scales.
  uint16_t h[4];
  for (int i = 0; i < 4; ++i) std::memcpy(&h[i], p + i * stride, 2);
  return uint64_t(h[0]) | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 32 | uint64_t(h[3]) << 48;
}
inline float hsum4(__m128 s) {
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The 4-bit formats put element j of a block in the low nibble of byte j and
// element j + 16 in the high one. Four blocks give one register of low
// nibbles (16 per block) and one of high nibbles; the activation codes are
// reordered to match once per call: per four blocks, the first 16 codes of
// each block, then the last 16 of each.
constexpr int64_t kMaxNibbleK = 32768;

// For every 128 codes (four blocks), the first 16 codes of each block go to bytes 0..63 and the
// last 16 to bytes 64..127. Example: block 1's codes 32..47 go to 16..31 and 48..63 go to 80..95.
// Only whole groups of four blocks are reordered.
void nibble_order(const int8_t* q, int64_t nb4, int8_t* out) {
  for (int64_t g = 0; g < nb4; ++g) {
    const int8_t* s = q + 128 * g;
    int8_t* d = out + 128 * g;
    for (int i = 0; i < 4; ++i) {
      std::memcpy(d + 16 * i, s + 32 * i, 16);
      std::memcpy(d + 64 + 16 * i, s + 32 * i + 16, 16);
    }
  }
}

// Each step takes four blocks: one 16-byte code load per block fills a 128-bit lane, low nibbles
// go to `lo` and high nibbles to `hi`, matching xn. VPDPBUSD gives each 32-bit lane a sum of four
// code*activation products, with four lanes per block, and rep4 spreads block b's dw*dx to its
// four lanes.
template <WFormat F, int N>
void dot_nibble4_n(const uint8_t* w, int64_t nb, const ActRow* a, const int8_t* const* xn, float* out) {
  constexpr LegacyDesc D = desc_of(F);
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  const __m512i sixteen = _mm512_set1_epi8(16);
  const __m512i lut = _mm512_broadcast_i32x4(_mm_setr_epi8(1, 24, 45, 63, 79, 93, 106, 118, -127, -115, -103, -90, -75, -59, -39, -15));
  const __m512i rep4 = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  __m512 acc[N][2];
  __m128 corr[N], mins[N];
  for (int j = 0; j < N; ++j) {
    acc[j][0] = acc[j][1] = _mm512_setzero_ps();
    corr[j] = mins[j] = _mm_setzero_ps();
  }
  auto step = [&](int64_t b, int u) {
    const uint8_t* p = w + b * D.bb;
    prefetch_ahead<4 * D.bb>(p);
    __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + D.qs)));
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + D.bb + D.qs)), 1);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * D.bb + D.qs)), 2);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * D.bb + D.qs)), 3);
    __m512i lo = _mm512_and_si512(v, m4);
    __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), m4);
    // The nibbles become table bytes, and the desc offset 128 takes them back to signed values.
    if constexpr (D.lut) {
      lo = _mm512_shuffle_epi8(lut, lo);
      hi = _mm512_shuffle_epi8(lut, hi);
    }
    // Each block has a 32-bit word of fifth bits: its low 16 bits belong to elements 0..15 (the lo
    // lane) and its high 16 to elements 16..31. A set bit adds 16 to that code.
    if constexpr (D.qh >= 0) {
      uint64_t mlo = 0, mhi = 0;
      for (int i = 0; i < 4; ++i) {
        const uint32_t h = u32at(p + i * D.bb + D.qh);
        mlo |= uint64_t(h & 0xFFFF) << (16 * i);
        mhi |= uint64_t(h >> 16) << (16 * i);
      }
      lo = _mm512_mask_add_epi8(lo, __mmask64(mlo), lo, sixteen);
      hi = _mm512_mask_add_epi8(hi, __mmask64(mhi), hi, sixteen);
    }
    // The scale is the first field of each block.
    const __m128 dw = _mm_cvtph_ps(_mm_cvtsi64_si128(int64_t(four_halves(p, D.bb))));
    __m128 dm = _mm_setzero_ps();
    if constexpr (D.mn >= 0) dm = _mm_cvtph_ps(_mm_cvtsi64_si128(int64_t(four_halves(p + D.mn, D.bb))));
    for (int j = 0; j < N; ++j) {
      __m512i is = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, _mm512_loadu_si512(xn[j] + 32 * b));
      is = _mm512_dpbusd_epi32(is, hi, _mm512_loadu_si512(xn[j] + 32 * b + 64));
      const __m128 ds = _mm_loadu_ps(a[j].ds32 + b);
      // The offset correction: the sum over blocks of dw * dx * (is - off*s) equals the vector sum
      // minus off * sum(dw * ds32), because ds32 = dx * s. It is applied once after the loop.
      if constexpr (D.off != 0) corr[j] = _mm_fmadd_ps(dw, ds, corr[j]);
      // With a min, the block adds m * dx * s = dm * ds32.
      if constexpr (D.mn >= 0) mins[j] = _mm_fmadd_ps(dm, ds, mins[j]);
      const __m128 sc = _mm_mul_ps(dw, _mm_loadu_ps(a[j].d + b));
      // Steps alternate between two accumulators, so consecutive FMAs do not wait on each other.
      acc[j][u] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(is), _mm512_permutexvar_ps(rep4, _mm512_castps128_ps512(sc)), acc[j][u]);
    }
  };
  // Steps of eight blocks, then one of four. The remaining 0..3 blocks go through tail_block.
  int64_t b = 0;
  for (; b + 8 <= nb; b += 8) {
    step(b, 0);
    step(b + 4, 1);
  }
  if (b + 4 <= nb) {
    step(b, 0);
    b += 4;
  }
  for (int j = 0; j < N; ++j) {
    // Vector sums, minus the offset correction, plus the min terms.
    float r = _mm512_reduce_add_ps(_mm512_add_ps(acc[j][0], acc[j][1])) - float(D.off) * hsum4(corr[j]) + hsum4(mins[j]);
    // The tail reads the row's own codes through a[j], not xn, so t is a plain block index.
    for (int64_t t = b; t < nb; ++t) r += tail_block(F, w + t * D.bb, a[j], t);
    out[j] = r;
  }
}

// Runs the N = 1 instance, so the one-row and many-row paths do exactly the same operations.
template <WFormat F>
float dot_nibble4(const uint8_t* w, int64_t nb, const ActRow& a, const int8_t* xn) {
  float r;
  dot_nibble4_n<F, 1>(w, nb, &a, &xn, &r);
  return r;
}

// The codes of two consecutive Q8_0 blocks at p as unsigned bytes (+128).
inline __m512i q8_0_pair(const uint8_t* p) {
  // The codes start at byte 2 of each 34-byte block, so the second block's codes are at byte 36.
  // XOR with 0x80 turns each signed code into the unsigned byte code + 128.
  return _mm512_xor_si512(
      _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2))),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 36)), 1),
      _mm512_set1_epi8(char(0x80)));
}

// N activation rows against one weight row: the weight bytes are loaded
// and prepared once, and each activation row goes through exactly the
// operations of the one-row kernel (N = 1), so its result is bit for bit
// the same whatever N is.
template <int N>
void dot_q8_0_n(const uint8_t* w, int64_t nb, const ActRow* a, float* out) {
  // Each block's 32 codes fill 8 dword lanes. rep_lo spreads the scales of blocks 0 and 1 over
  // lanes 0-7 and 8-15, and rep_hi does the same for blocks 2 and 3.
  const __m512i flip = _mm512_set1_epi8(char(0x80));
  const __m512i rep_lo = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i rep_hi = _mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  __m512 acc0[N], acc1[N];
  __m128 corr[N];
  for (int j = 0; j < N; ++j) {
    acc0[j] = acc1[j] = _mm512_setzero_ps();
    corr[j] = _mm_setzero_ps();
  }
  int64_t b = 0;
  for (; b + 4 <= nb; b += 4) {
    const uint8_t* p = w + 34 * b;
    prefetch_ahead<136>(p);
    const __m512i v0 = q8_0_pair(p);
    const __m512i v1 = q8_0_pair(p + 68);
    const __m128 dw = _mm_cvtph_ps(_mm_cvtsi64_si128(int64_t(four_halves(p, 34))));
    for (int j = 0; j < N; ++j) {
      const __m512i is0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), v0, _mm512_loadu_si512(a[j].q + 32 * b));
      const __m512i is1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), v1, _mm512_loadu_si512(a[j].q + 32 * b + 64));
      // The +128 offset is removed as 128 * sum(dw * ds32), subtracted once at the end.
      corr[j] = _mm_fmadd_ps(dw, _mm_loadu_ps(a[j].ds32 + b), corr[j]);
      const __m512 sc = _mm512_castps128_ps512(_mm_mul_ps(dw, _mm_loadu_ps(a[j].d + b)));
      acc0[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(is0), _mm512_permutexvar_ps(rep_lo, sc), acc0[j]);
      acc1[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(is1), _mm512_permutexvar_ps(rep_hi, sc), acc1[j]);
    }
  }
  if (b + 2 <= nb) {
    // Two more blocks in the low lanes (rows of 6, 10, ... blocks, such as
    // small models' 192-wide rows, would otherwise take the one-block loop).
    const uint8_t* p = w + 34 * b;
    const __m512i v0 = q8_0_pair(p);
    uint16_t h0, h1;
    std::memcpy(&h0, p, 2);
    std::memcpy(&h1, p + 34, 2);
    // Only two scales are loaded, so lanes 2 and 3 of dw are zero.
    const __m128 dw = _mm_cvtph_ps(_mm_cvtsi32_si128(int(uint32_t(h0) | uint32_t(h1) << 16)));  // lanes 2, 3 are 0
    for (int j = 0; j < N; ++j) {
      const __m512i is0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), v0, _mm512_loadu_si512(a[j].q + 32 * b));
      // loadl reads two floats and zeroes the upper lanes, so the zero lanes of dw add nothing.
      const __m128 ds = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a[j].ds32 + b)));
      const __m128 d = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a[j].d + b)));
      corr[j] = _mm_fmadd_ps(dw, ds, corr[j]);
      const __m512 sc = _mm512_castps128_ps512(_mm_mul_ps(dw, d));
      acc0[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(is0), _mm512_permutexvar_ps(rep_lo, sc), acc0[j]);
    }
    b += 2;
  }
  float r[N];
  // The 128 offset comes off through the float correction here.
  for (int j = 0; j < N; ++j) r[j] = _mm512_reduce_add_ps(_mm512_add_ps(acc0[j], acc1[j])) - 128.f * hsum4(corr[j]);
  // A last odd block; the integer sums are exact, so this adds what the
  // block decoder's scalar loop would.
  for (int64_t t = b; t < nb; ++t) {
    const uint8_t* p = w + 34 * t;
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2)), _mm512_castsi512_si256(flip));
    const float dw = f16at(p);
    for (int j = 0; j < N; ++j) {
      const __m256i is = _mm256_dpbusd_epi32(_mm256_setzero_si256(), v,
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[j].q + 32 * t)));
      // These three adds reduce the 8 lanes to a single integer sum.
      __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(is), _mm256_extracti128_si256(is, 1));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
      // Here the offset comes off exactly in integers: 128 * s32 is the sum of the codes times
      // 128.
      const int32_t sum = _mm_cvtsi128_si32(s4) - 128 * a[j].s32[t];
      // The dw * (d * sum) order is the same as tail_block's.
      r[j] += dw * (a[j].d[t] * float(sum));
    }
  }
  for (int j = 0; j < N; ++j) out[j] = r[j];
}

float dot_q8_0_4(const uint8_t* w, int64_t nb, const ActRow& a) {
  float r;
  dot_q8_0_n<1>(w, nb, &a, &r);
  return r;
}

// Q8_0 reads the codes in their stored order. The nibble formats use a 32 KiB reordered-code
// buffer on the stack, in segments of 1024 blocks: the first segment writes y, later ones add to
// it. Example: k = 40960 gives 1280 blocks, a segment of 1024 and then one of 256.
template <WFormat F>
void gemv_legacy(const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  const int64_t nb = k / 32;
  if constexpr (F == WFormat::Q8_0) {
    for (int64_t r = 0; r < rows; ++r) y[r] = dot_q8_0_4(w + size_t(r) * rs, nb, a);
  } else {
    // Rows longer than the reordered-codes buffer go in segments.
    alignas(64) int8_t xn[kMaxNibbleK];
    constexpr int64_t bb = desc_of(F).bb;
    for (int64_t b0 = 0; b0 < nb; b0 += kMaxNibbleK / 32) {
      const int64_t nbs = nb - b0 < kMaxNibbleK / 32 ? nb - b0 : kMaxNibbleK / 32;
      ActRow seg = a;
      seg.q += 32 * b0;
      seg.d += b0;
      seg.ds32 += b0;
      // Only nbs/4 whole groups are reordered. Each segment's last nbs % 4 blocks go through
      // tail_block, which reads seg.q directly.
      nibble_order(seg.q, nbs / 4, xn);
      for (int64_t r = 0; r < rows; ++r) {
        const float v = dot_nibble4<F>(w + size_t(r) * rs + size_t(b0 * bb), nbs, seg, xn);
        y[r] = b0 == 0 ? v : y[r] + v;
      }
    }
  }
}

// The 4-bit and 5-bit legacy formats for N activation rows at once.
template <WFormat F, int N>
void gemv_legacy_n(const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow* a, float* y, size_t ldy) {
  // Keeps N reordered buffers of kMaxNibbleK bytes on the stack, one per activation row. Segments,
  // the tail and accumulation across segments work as in gemv_legacy.
  const int64_t nb = k / 32;
  alignas(64) int8_t xn[N][kMaxNibbleK];
  constexpr int64_t bb = desc_of(F).bb;
  for (int64_t b0 = 0; b0 < nb; b0 += kMaxNibbleK / 32) {
    const int64_t nbs = nb - b0 < kMaxNibbleK / 32 ? nb - b0 : kMaxNibbleK / 32;
    ActRow seg[N];
    const int8_t* xp[N];
    for (int j = 0; j < N; ++j) {
      seg[j] = a[j];
      seg[j].q += 32 * b0;
      seg[j].d += b0;
      seg[j].ds32 += b0;
      nibble_order(seg[j].q, nbs / 4, xn[j]);
      xp[j] = xn[j];
    }
    for (int64_t r = 0; r < rows; ++r) {
      float v[N];
      dot_nibble4_n<F, N>(w + size_t(r) * rs + size_t(b0 * bb), nbs, seg, xp, v);
      for (int j = 0; j < N; ++j) {
        float& o = y[size_t(j) * ldy + size_t(r)];
        o = b0 == 0 ? v[j] : o + v[j];
      }
    }
  }
}

// Decoded-block dot of one block (tails of the eight-block loops).
inline float block_dot(WFormat fmt, const uint8_t* p, const ActRow& a, int64_t e0) {
  // A generic fallback for a single block. Activation scales are per 32, so a 16-value group reads
  // d[eg/32], and a min multiplies the scaled sum of its own group size.
  const FormatInfo& fi = format_info(fmt);
  int8_t v[kMaxBlockElems];
  float sc[kMaxBlockElems / 16], mn[kMaxBlockElems / 16];
  fi.decode(p, v, sc, mn);
  float r = 0.f;
  for (int g = 0; g < fi.block_elems / fi.group; ++g) {
    const int64_t eg = e0 + int64_t(g) * fi.group;
    int32_t is = 0;
    for (int i = 0; i < fi.group; ++i) is += int32_t(v[g * fi.group + i]) * a.q[eg + i];
    r += sc[g] * (a.d[eg / 32] * float(is));
    if (fi.has_min) r += mn[g] * (fi.group == 32 ? a.ds32[eg / 32] : a.ds16[eg / 16]);
  }
  return r;
}

// Per-call activation layouts for the 1- and 2-bit formats, built once and
// shared by every row: scales spread over the lanes the integer sums land
// in, and per-block sums of scale * code-sum.
constexpr int64_t kMaxExpandK = 65536;

// Q1_0: 128 values per block; the bits select activation bytes directly.
// sum(+-y) = 2 * sum(selected y) - sum(y).
void gemv_q1_0(const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  // Expects k <= kMaxExpandK, which gemv_special checks. dyx has 16 lanes per 64 values: lanes 0-7
  // take d[2m] and lanes 8-15 take d[2m+1], matching the dword lanes that hold each 32-value
  // group's masked sums. bsum[b] is dx * (sum of codes) over the block's four groups.
  alignas(64) float dyx[kMaxExpandK / 64 * 16];
  alignas(64) float bsum[kMaxExpandK / 128 + 16];
  const int64_t nb = k / 128;
  for (int64_t m = 0; m < k / 64; ++m)
    _mm512_store_ps(dyx + 16 * m, _mm512_permutexvar_ps(pair_index(0), _mm512_castps128_ps512(_mm_castpd_ps(
                                                                             _mm_load_sd(reinterpret_cast<const double*>(a.d + 2 * m))))));
  for (int64_t b = 0; b < nb; ++b) bsum[b] = a.ds32[4 * b] + a.ds32[4 * b + 1] + a.ds32[4 * b + 2] + a.ds32[4 * b + 3];
  const ScaleIdx x = scale_idx_18();
  const __m512i ones = _mm512_set1_epi8(1);
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + size_t(r) * rs;
    __m512 acc = _mm512_setzero_ps();
    __m256 corr = _mm256_setzero_ps();
    int64_t b = 0;
    // Eight blocks per step: 144 bytes whose scales come out of three register loads.
    for (; b + 8 <= nb; b += 8) {
      const uint8_t* p = row + 18 * b;
      __m512i rg[3];
      rg[0] = _mm512_loadu_si512(p);
      rg[1] = _mm512_loadu_si512(p + 64);
      rg[2] = _mm512_maskz_loadu_epi8(x.tail, p + 128);
      const __m256 dx8 = fp16_fields(rg, x);
      // Collects the sum(y) term of the ± identity for all eight blocks at once.
      corr = _mm256_fmadd_ps(dx8, _mm256_loadu_ps(bsum + b), corr);
      const __m512 dx = _mm512_castps256_ps512(dx8);
      for (int i = 0; i < 8; ++i) {
        const uint8_t* q = p + 18 * i + 2;
        const int8_t* yb = a.q + 128 * (b + i);
        // The 64 bits at q choose which of the first 64 activation codes are summed, since the
        // mask keeps those bytes and dpbusd with ones adds them. The next 8 bytes choose among the
        // second 64.
        const __m512i is0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, _mm512_maskz_mov_epi8(u64at(q), _mm512_loadu_si512(yb)));
        const __m512i is1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, _mm512_maskz_mov_epi8(u64at(q + 8), _mm512_loadu_si512(yb + 64)));
        const float* dv = dyx + 32 * (b + i);
        // Each lane's integer sum is scaled by its activation group scale, and then by the weight
        // scale of block i through the broadcast from dx.
        const __m512 t = _mm512_fmadd_ps(_mm512_cvtepi32_ps(is1), _mm512_load_ps(dv + 16),
                                         _mm512_mul_ps(_mm512_cvtepi32_ps(is0), _mm512_load_ps(dv)));
        acc = _mm512_fmadd_ps(t, _mm512_permutexvar_ps(_mm512_set1_epi32(i), dx), acc);
      }
    }
    // Applies 2*sum(selected) - sum(all). The last nb % 8 blocks go through block_dot.
    float res = 2.f * _mm512_reduce_add_ps(acc) - hsum8(corr);
    for (; b < nb; ++b) res += block_dot(WFormat::Q1_0, row + 18 * b, a, 128 * b);
    y[r] = res;
  }
}

// Q2_0: 64 values per block, four 2-bit codes per byte. A register holds the
// 16 code bytes four times, shifted by 0, 2, 4, 6 per 128-bit lane, so lane
// p byte i is value 4i + p; the activations are permuted the same way once.
void gemv_q2_0(const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  // Three stack buffers sized for kMaxExpandK: 64 KiB of codes, 64 KiB of scales, and the block
  // sums. The activation permutation and the scale spreading are done once per call and shared by
  // every row.
  alignas(64) int8_t yp[kMaxExpandK];
  alignas(64) float dyx[kMaxExpandK / 64 * 16];
  alignas(64) float bsum[kMaxExpandK / 64 + 16];
  const int64_t nb = k / 64;
  for (int64_t b = 0; b < nb; ++b) {
    for (int p = 0; p < 4; ++p)
      for (int i = 0; i < 16; ++i) yp[64 * b + 16 * p + i] = a.q[64 * b + 4 * i + p];
    // dword m of each 128-bit lane sums values 16m + p + {0,4,8,12}: group m / 2.
    for (int l = 0; l < 16; ++l) dyx[16 * b + l] = a.d[2 * b + ((l % 4) / 2)];
    // dx * (sum of codes) over the block's 64 values, used below to take off the offset of 1.
    bsum[b] = a.ds32[2 * b] + a.ds32[2 * b + 1];
  }
  // The shift counts are 0, 2, 4 and 6 for 128-bit lanes 0 to 3, so after masking with 3, lane p
  // holds the codes of values 4i + p.
  const __m512i cnt = _mm512_setr_epi64(0, 0, 0x0002000200020002ll, 0x0002000200020002ll, 0x0004000400040004ll,
                                        0x0004000400040004ll, 0x0006000600060006ll, 0x0006000600060006ll);
  const __m512i m3 = _mm512_set1_epi8(3);
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + size_t(r) * rs;
    __m512 acc = _mm512_setzero_ps();
    float corr = 0.f;
    for (int64_t b = 0; b < nb; ++b) {
      const uint8_t* p = row + 18 * b;
      // The weight scale is the first 2 bytes, and the 16 code bytes follow at byte 2.
      const float dx = f16at(p);
      const __m512i t = _mm512_and_si512(
          _mm512_srlv_epi16(_mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2))), cnt), m3);
      // The aligned load is valid because yp is 64-byte aligned and each block's codes take
      // exactly 64 bytes.
      const __m512i is = _mm512_dpbusd_epi32(_mm512_setzero_si512(), t, _mm512_load_si512(yp + 64 * b));
      acc = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(is), _mm512_load_ps(dyx + 16 * b)), _mm512_set1_ps(dx), acc);
      // Each value is code - 1, so the dot is sum(dx*dy*code) - dx*sum(dy*y), and this is the
      // second term.
      corr += dx * bsum[b];
    }
    y[r] = _mm512_reduce_add_ps(acc) - corr;  // values are code - 1
  }
}

inline void k4_scales(const uint8_t* s, uint64_t* sc, uint64_t* mn) {
  const uint32_t u0 = u32at(s), u1 = u32at(s + 4), u2 = u32at(s + 8);
  *sc = uint64_t(u0 & 0x3f3f3f3fu) | (uint64_t((u2 & 0x0f0f0f0fu) | ((u0 >> 2) & 0x30303030u)) << 32);
  *mn = uint64_t(u1 & 0x3f3f3f3fu) | (uint64_t(((u2 >> 4) & 0x0f0f0f0fu) | ((u1 >> 2) & 0x30303030u)) << 32);
}

// Superblock layout: d at byte 0, dmin at 2, packed scales at 4..15, for Q5 the high bits at
// 16..47, and the codes at QS. Lane sums reach at most 4*31*127 = 15748, which fits in 16 bits, so
// VPDPWSSD against a dword whose high word is zero multiplies each sum by its scale exactly.
template <bool Q5, int N>
void dot_q45_k_n(const uint8_t* w, int64_t nb, const ActRow* a, float* out) {
  constexpr int BB = Q5 ? 176 : 144;
  constexpr int QS = Q5 ? 48 : 16;
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  const __m512i sixteen = _mm512_set1_epi8(16);
  __m512 acc[N];
  __m256 macc[N];
  for (int j = 0; j < N; ++j) {
    acc[j] = _mm512_setzero_ps();
    macc[j] = _mm256_setzero_ps();
  }
  for (int64_t sb = 0; sb < nb; ++sb) {
    const uint8_t* p = w + sb * BB;
    prefetch_ahead<BB>(p);
    const float dx = f16at(p), dmin = f16at(p + 2);
    uint64_t sc64, mn64;
    k4_scales(p + 4, &sc64, &mn64);
    const __m512i scv = _mm512_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(sc64)));
    __m512i qh;
    if constexpr (Q5) qh = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)));
    __m512i tot[N];
    for (int j = 0; j < N; ++j) tot[j] = _mm512_setzero_si512();
    for (int c = 0; c < 4; ++c) {
      __m512i t = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + QS + 32 * c)));
      // The 32 code bytes are broadcast to both 256-bit halves, and the high 16 words are shifted
      // right by 4. The low half then holds sub-block 2c (low nibbles) and the high half sub-block
      // 2c+1.
      t = _mm512_and_si512(_mm512_mask_srli_epi16(t, 0xFFFF0000u, t, 4), m4);
      if constexpr (Q5) {
        const __m512i bm = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi8(char(1 << (2 * c)))),
                                              _mm256_set1_epi8(char(1 << (2 * c + 1))), 1);
        // High bit 2c of byte i belongs to sub-block 2c and bit 2c+1 to sub-block 2c+1. A set bit
        // adds 16 to the code.
        t = _mm512_mask_add_epi8(t, _mm512_test_epi8_mask(qh, bm), t, sixteen);
      }
      // Lanes 0-7 get scale 2c and lanes 8-15 get scale 2c+1.
      const __m512i sc = _mm512_permutexvar_epi32(pair_index(c), scv);
      for (int j = 0; j < N; ++j) {
        const __m512i is = _mm512_dpbusd_epi32(_mm512_setzero_si512(), t, _mm512_loadu_si512(a[j].q + 256 * sb + 64 * c));
        tot[j] = _mm512_dpwssd_epi32(tot[j], is, sc);
      }
    }
    const __m256 mf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(mn64))));
    for (int j = 0; j < N; ++j) {
      // Only d[8*sb] is read, which assumes one activation scale per superblock, as Q8_K provides.
      // That leaves one float FMA per superblock.
      acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[j]), _mm512_set1_ps(dx * a[j].d[8 * sb]), acc[j]);
      // The mins term: dmin * m * dx * s, summed over the eight groups and subtracted at the end.
      macc[j] = _mm256_fmadd_ps(_mm256_mul_ps(mf, _mm256_set1_ps(dmin)), _mm256_loadu_ps(a[j].ds32 + 8 * sb), macc[j]);
    }
  }
  for (int j = 0; j < N; ++j) out[j] = _mm512_reduce_add_ps(acc[j]) - hsum8(macc[j]);
}

template <bool Q5>
float dot_q45_k(const uint8_t* w, int64_t nb, const ActRow& a) {
  float r;
  dot_q45_k_n<Q5, 1>(w, nb, &a, &r);
  return r;
}

template <int N>
void dot_q6_k_n(const uint8_t* w, int64_t nb, const ActRow* a, float* out) {
  const __m512i m4 = _mm512_set1_epi8(0x0F), m30 = _mm512_set1_epi8(0x30);
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512i cnt42 = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(4)), _mm256_set1_epi16(2), 1);
  const __m512i cnt02 = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(0)), _mm256_set1_epi16(2), 1);
  __m512i idx[4];
  for (int i = 0; i < 4; ++i) {
    alignas(64) int32_t v[16];
    for (int l = 0; l < 16; ++l) v[l] = 4 * i + l / 4;
    idx[i] = _mm512_load_si512(v);
  }
  __m512 acc[N];
  for (int j = 0; j < N; ++j) acc[j] = _mm512_setzero_ps();
  for (int64_t sb = 0; sb < nb; ++sb) {
    const uint8_t* p = w + sb * 210;
    prefetch_ahead<210>(p);
    // Signed scales are sign-extended and then masked to their low word, so VPDPWSSD multiplies by
    // a signed 16-bit scale and a high word of zero.
    const __m512i scv = _mm512_and_si512(
        _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 192))), low16);
    __m512i tot[N];
    for (int j = 0; j < N; ++j) tot[j] = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
      const __m512i L = _mm512_loadu_si512(p + 64 * h);
      const __m512i H = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 128 + 32 * h)));
      // The low half shifts H left by 4 and the high half by 2, so mask 0x30 takes high bits 0-1
      // or 2-3 of each byte as code bits 4-5.
      const __m512i w01 = _mm512_or_si512(_mm512_and_si512(L, m4), _mm512_and_si512(_mm512_sllv_epi16(H, cnt42), m30));
      // w23 uses the high nibbles of L, together with H bits 4-5 (shift 0) or bits 6-7 (shift
      // right by 2).
      const __m512i w23 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(L, 4), m4),
                                          _mm512_and_si512(_mm512_srlv_epi16(H, cnt02), m30));
      const __m512i s01 = _mm512_permutexvar_epi32(idx[2 * h], scv);
      const __m512i s23 = _mm512_permutexvar_epi32(idx[2 * h + 1], scv);
      for (int j = 0; j < N; ++j) {
        const int8_t* y = a[j].q + 256 * sb;
        const __m512i is01 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w01, _mm512_loadu_si512(y + 128 * h));
        const __m512i is23 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w23, _mm512_loadu_si512(y + 128 * h + 64));
        tot[j] = _mm512_dpwssd_epi32(tot[j], is01, s01);
        tot[j] = _mm512_dpwssd_epi32(tot[j], is23, s23);
      }
    }
    const float d6 = f16at(p + 208);
    for (int j = 0; j < N; ++j) {
      // Per-16 code sums times their scales, shifted left by 5 (times 32), remove the 32 offset in
      // integers. Each s16 fits in 16 bits, so its high word adds nothing.
      const __m512i cs = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_loadu_si512(a[j].s16 + 16 * sb), scv);
      tot[j] = _mm512_sub_epi32(tot[j], _mm512_slli_epi32(cs, 5));
      acc[j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[j]), _mm512_set1_ps(d6 * a[j].d[8 * sb]), acc[j]);
    }
  }
  for (int j = 0; j < N; ++j) out[j] = _mm512_reduce_add_ps(acc[j]);
}

float dot_q6_k(const uint8_t* w, int64_t nb, const ActRow& a) {
  float r;
  dot_q6_k_n<1>(w, nb, &a, &r);
  return r;
}

// Index vectors: lane l -> 4 * i + l / 4 (16-value groups over 4 lanes each).
inline __m512i quad_index(int i) {
  // Gives the same index vectors as idx in dot_q6_k_n.
  alignas(64) int32_t v[16];
  for (int l = 0; l < 16; ++l) v[l] = 4 * i + l / 4;
  return _mm512_load_si512(v);
}

// Q2_K: 2-bit codes with a 4-bit scale and min per 16 values.
float dot_q2_k(const uint8_t* w, int64_t nb, const ActRow& a, const __m512i* qidx) {
  // Layout: 16 scale bytes (a low-nibble scale and a high-nibble min per 16 values), codes at
  // 16..79, d at 80 and dmin at 82.
  const __m512i m3 = _mm512_set1_epi8(3);
  __m512 acc = _mm512_setzero_ps(), macc = _mm512_setzero_ps();
  for (int64_t sb = 0; sb < nb; ++sb) {
    const uint8_t* p = w + sb * 84;
    const __m512i sc8 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m512i scv = _mm512_and_si512(sc8, _mm512_set1_epi32(0xF));
    const __m512 mnv = _mm512_cvtepi32_ps(_mm512_srli_epi32(sc8, 4));
    const int8_t* y = a.q + 256 * sb;
    __m512i tot = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
      const __m512i q = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 + 32 * h)));
      for (int k = 0; k < 4; k += 2) {
        // The low half shifts by 2k and the high half by 2k+2, so one register covers two 2-bit
        // planes of the same 32 code bytes, or 64 values.
        const __m512i cnt = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(short(2 * k))),
                                               _mm256_set1_epi16(short(2 * k + 2)), 1);
        const __m512i t = _mm512_and_si512(_mm512_srlv_epi16(q, cnt), m3);
        const __m512i is = _mm512_dpbusd_epi32(_mm512_setzero_si512(), t, _mm512_loadu_si512(y + 128 * h + 32 * k));
        tot = _mm512_dpwssd_epi32(tot, is, _mm512_permutexvar_epi32(qidx[2 * h + k / 2], scv));
      }
    }
    const float dy = a.d[8 * sb];
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot), _mm512_set1_ps(f16at(p + 80) * dy), acc);
    // The mins term: dmin * m times the per-16 scaled activation sum, subtracted once per row.
    macc = _mm512_fmadd_ps(_mm512_mul_ps(mnv, _mm512_set1_ps(f16at(p + 82))), _mm512_loadu_ps(a.ds16 + 16 * sb), macc);
  }
  return _mm512_reduce_add_ps(acc) - _mm512_reduce_add_ps(macc);
}

// Q3_K: 2-bit codes plus a high bit (set: no -4), signed 6-bit scale per 16.
// Codes go in as low2 + 4*hbit (0..7); the 4 is removed through the sums.
float dot_q3_k(const uint8_t* w, int64_t nb, const ActRow& a, const __m512i* qidx) {
  const __m512i m3 = _mm512_set1_epi8(3), four = _mm512_set1_epi8(4), low16 = _mm512_set1_epi32(0xFFFF);
  __m512 acc = _mm512_setzero_ps();
  for (int64_t sb = 0; sb < nb; ++sb) {
    // Layout: high-bit mask at 0..31, 2-bit codes at 32..95, packed scales at 96..107, and d at
    // 108.
    const uint8_t* p = w + sb * 110;
    // 16 six-bit scales: low 4 bits from the nibbles of bytes 0-7, high 2
    // bits from the bit pairs of bytes 8-11; all in scalar registers.
    const uint64_t L = u64at(p + 96);
    const uint32_t H = u32at(p + 104);
    const uint64_t k0 = 0x0f0f0f0f0f0f0f0full, k3 = 0x03030303u;
    const uint64_t g0 = (L & k0) | ((uint64_t(H & k3) | (uint64_t((H >> 2) & k3) << 32)) << 4);
    const uint64_t g1 = ((L >> 4) & k0) | ((uint64_t((H >> 4) & k3) | (uint64_t((H >> 6) & k3) << 32)) << 4);
    // Subtracting 32 makes each 6-bit scale signed. The mask keeps the sign-extended value in the
    // low word only.
    const __m512i scv = _mm512_and_si512(
        _mm512_cvtepi8_epi32(_mm_sub_epi8(_mm_set_epi64x(int64_t(g1), int64_t(g0)), _mm_set1_epi8(32))), low16);
    // sum(scale * s16), computed before the codes are read. Times 4 it removes the +4 carried by
    // every code.
    const __m512i cs = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_loadu_si512(a.s16 + 16 * sb), scv);
    const __m512i hm = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const int8_t* y = a.q + 256 * sb;
    __m512i tot = _mm512_setzero_si512();
    for (int h = 0; h < 2; ++h) {
      const __m512i q = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + 32 * h)));
      for (int k = 0; k < 4; k += 2) {
        const __m512i cnt = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(short(2 * k))),
                                               _mm256_set1_epi16(short(2 * k + 2)), 1);
        const int bit = 4 * h + k;
        const __m512i bm = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi8(char(1 << bit))),
                                              _mm256_set1_epi8(char(1 << (bit + 1))), 1);
        __m512i t = _mm512_and_si512(_mm512_srlv_epi16(q, cnt), m3);
        // A set high bit adds 4, so code + 4*bit - 4 gives the low two bits when the bit is set
        // and those bits minus 4 when it is clear.
        t = _mm512_mask_add_epi8(t, _mm512_test_epi8_mask(hm, bm), t, four);
        const __m512i is = _mm512_dpbusd_epi32(_mm512_setzero_si512(), t, _mm512_loadu_si512(y + 128 * h + 32 * k));
        tot = _mm512_dpwssd_epi32(tot, is, _mm512_and_si512(_mm512_permutexvar_epi32(qidx[2 * h + k / 2], scv), low16));
      }
    }
    tot = _mm512_sub_epi32(tot, _mm512_slli_epi32(cs, 2));
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot), _mm512_set1_ps(f16at(p + 108) * a.d[8 * sb]), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

// IQ4_XS: non-linear 4-bit values (table + 128 as unsigned bytes) with a
// signed 6-bit scale per 32.
float dot_iq4_xs(const uint8_t* w, int64_t nb, const ActRow& a) {
  const __m512i m4 = _mm512_set1_epi8(0x0F), low16 = _mm512_set1_epi32(0xFFFF);
  // Lane sums of table values times codes reach 4 * 241 * 127: too wide for
  // 16-bit scaling, so the scales are applied with 32-bit multiplies.
  const __m512i lut = _mm512_broadcast_i32x4(_mm_setr_epi8(1, 24, 45, 63, 79, 93, 106, 118, -127, -115, -103, -90, -75, -59, -39, -15));
  const __m512i dup = _mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3);
  __m512 acc = _mm512_setzero_ps();
  for (int64_t sb = 0; sb < nb; ++sb) {
    // Layout: d at 0, the high scale bits at 2..3, the low scale nibbles at 4..7, and 128 code
    // bytes at 8..135.
    const uint8_t* p = w + sb * 136;
    const uint16_t sh = uint16_t(p[2] | (p[3] << 8));
    const __m128i sl = _mm_cvtsi32_si128(int(u32at(p + 4)));
    // Interleaves low and high nibbles, so byte b of the scale bytes gives sub-block 2b and then
    // 2b+1.
    const __m128i lo = _mm_unpacklo_epi8(_mm_and_si128(sl, _mm_set1_epi8(0x0F)),
                                         _mm_and_si128(_mm_srli_epi16(sl, 4), _mm_set1_epi8(0x0F)));
    uint64_t hb = 0;
    // Bits 2b..2b+1 of sh become bits 4..5 of scale b, and subtracting 32 then makes it signed.
    for (int b = 0; b < 8; ++b) hb |= uint64_t((sh >> (2 * b)) & 3) << (8 * b + 4);
    const __m512i scv = _mm512_cvtepi8_epi32(
        _mm_sub_epi8(_mm_or_si128(lo, _mm_cvtsi64_si128(int64_t(hb))), _mm_set1_epi8(32)));
    // sum over sub-blocks of scale * 128 * code sum, removed at the end
    const __m512i cs = _mm512_dpwssd_epi32(_mm512_setzero_si512(),
                                           _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.s32 + 8 * sb))),
                                           _mm512_and_si512(scv, low16));
    const int8_t* y = a.q + 256 * sb;
    __m512i tot = _mm512_setzero_si512();
    for (int j = 0; j < 4; ++j) {
      // dup copies each sub-block's 16 code bytes into two 128-bit lanes. The mask shifts the
      // second copy, so lanes hold, in order, the low and high nibbles of sub-block 2j, then the
      // same for 2j+1, matching the 64 contiguous activation codes.
      __m512i t = _mm512_permutexvar_epi64(dup, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 + 32 * j))));
      t = _mm512_shuffle_epi8(lut, _mm512_and_si512(_mm512_mask_srli_epi16(t, 0xFF00FF00u, t, 4), m4));
      const __m512i is = _mm512_dpbusd_epi32(_mm512_setzero_si512(), t, _mm512_loadu_si512(y + 64 * j));
      tot = _mm512_add_epi32(tot, _mm512_mullo_epi32(is, _mm512_permutexvar_epi32(pair_index(j), scv)));
    }
    // The table bytes are read as value + 128, so 128 * sum(scale * s32) comes off here.
    tot = _mm512_sub_epi32(tot, _mm512_slli_epi32(cs, 7));
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot), _mm512_set1_ps(f16at(p) * a.d[8 * sb]), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

// Float weights with f32 activations, f32 accumulation.
template <int Kind>  // 0 f32, 1 f16, 2 bf16
inline __m512 load16(const uint8_t* w, int64_t e) {
  // bf16 is the top half of an f32, so it is zero-extended and shifted left by 16.
  if constexpr (Kind == 0) return _mm512_loadu_ps(reinterpret_cast<const float*>(w) + e);
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * e));
  if constexpr (Kind == 1) return _mm512_cvtph_ps(h);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

template <int Kind, int N>
void dot_float_n(const uint8_t* w, int64_t k, const ActRow* a, float* out) {
  __m512 a0[N], a1[N], a2[N], a3[N];
  for (int j = 0; j < N; ++j) a0[j] = a1[j] = a2[j] = a3[j] = _mm512_setzero_ps();
  int64_t e = 0;
  for (; e + 64 <= k; e += 64) {
    prefetch_ahead<(Kind == 0 ? 4 : 2) * 64>(w + (Kind == 0 ? 4 : 2) * e);
    const __m512 w0 = load16<Kind>(w, e), w1 = load16<Kind>(w, e + 16), w2 = load16<Kind>(w, e + 32),
                 w3 = load16<Kind>(w, e + 48);
    for (int j = 0; j < N; ++j) {
      const float* x = a[j].x;
      a0[j] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + e), a0[j]);
      a1[j] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + e + 16), a1[j]);
      a2[j] = _mm512_fmadd_ps(w2, _mm512_loadu_ps(x + e + 32), a2[j]);
      a3[j] = _mm512_fmadd_ps(w3, _mm512_loadu_ps(x + e + 48), a3[j]);
    }
  }
  for (; e + 16 <= k; e += 16) {
    const __m512 w0 = load16<Kind>(w, e);
    for (int j = 0; j < N; ++j) a0[j] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(a[j].x + e), a0[j]);
  }
  for (int j = 0; j < N; ++j) {
    float r = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0[j], a1[j]), _mm512_add_ps(a2[j], a3[j])));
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

// Wraps a bare f32 pointer in an ActRow for the N = 1 kernel.
template <int Kind>
float dot_float(const uint8_t* w, int64_t k, const float* x) {
  ActRow a;
  a.x = x;
  float r;
  dot_float_n<Kind, 1>(w, k, &a, &r);
  return r;
}

// Any integer format through its block decoder (for the formats without
// a dedicated kernel above).
float dot_decoded(WFormat fmt, const uint8_t* w, int64_t k, const ActRow& a) {
  // v is 64-byte aligned for the aligned load. Each decoded signed value is XORed to v + 128, and
  // the 128 * sum term is taken off in integers. Block sizes must be multiples of 32.
  const FormatInfo& fi = format_info(fmt);
  alignas(64) int8_t v[kMaxBlockElems];
  float sc[kMaxBlockElems / 16], mn[kMaxBlockElems / 16];
  alignas(64) int32_t lanes[16];
  const __m512i flip = _mm512_set1_epi8(char(0x80));
  float acc = 0.f;
  for (int64_t b = 0; b < k / fi.block_elems; ++b, w += fi.block_bytes) {
    fi.decode(w, v, sc, mn);
    const int64_t e0 = b * fi.block_elems;
    for (int c = 0; c < fi.block_elems; c += 32) {
      // 32 values: lanes 0-3 first 16, lanes 4-7 second 16.
      const __m256i vv = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(v + c)),
                                          _mm512_castsi512_si256(flip));
      const __m256i is = _mm256_dpbusd_epi32(_mm256_setzero_si256(), vv,
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.q + e0 + c)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), is);
      const int64_t g32 = (e0 + c) / 32;
      // For 32-value groups all 8 lanes are summed. For 16-value groups, lanes 0-3 and 4-7 are
      // summed separately with their own scales and per-16 sums.
      if (fi.group == 32) {
        int32_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7] - 128 * a.s32[g32];
        const int gi = c / 32;
        acc += sc[gi] * (a.d[g32] * float(s));
        if (fi.has_min) acc += mn[gi] * a.ds32[g32];
      } else {
        for (int h = 0; h < 2; ++h) {
          const int64_t g16 = 2 * g32 + h;
          int32_t s = lanes[4 * h] + lanes[4 * h + 1] + lanes[4 * h + 2] + lanes[4 * h + 3] - 128 * a.s16[g16];
          const int gi = c / 16 + h;
          acc += sc[gi] * (a.d[g32] * float(s));
          if (fi.has_min) acc += mn[gi] * a.ds16[g16];
        }
      }
    }
  }
  return acc;
}

void gemv_special(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  switch (fmt) {
    case WFormat::Q4_0: gemv_legacy<WFormat::Q4_0>(w, rs, rows, k, a, y); return;
    case WFormat::Q4_1: gemv_legacy<WFormat::Q4_1>(w, rs, rows, k, a, y); return;
    case WFormat::Q5_0: gemv_legacy<WFormat::Q5_0>(w, rs, rows, k, a, y); return;
    case WFormat::Q5_1: gemv_legacy<WFormat::Q5_1>(w, rs, rows, k, a, y); return;
    case WFormat::Q8_0: gemv_legacy<WFormat::Q8_0>(w, rs, rows, k, a, y); return;
    case WFormat::IQ4_NL: gemv_legacy<WFormat::IQ4_NL>(w, rs, rows, k, a, y); return;
    // Above kMaxExpandK the expansion buffers are too small, so these formats fall through to
    // dot_decoded.
    case WFormat::Q1_0:
      if (k <= kMaxExpandK) return gemv_q1_0(w, rs, rows, k, a, y);
      break;
    case WFormat::Q2_0:
      if (k <= kMaxExpandK) return gemv_q2_0(w, rs, rows, k, a, y);
      break;
    case WFormat::Q4_K: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q45_k<false>(w + size_t(r) * rs, k / 256, a); return;
    case WFormat::Q5_K: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q45_k<true>(w + size_t(r) * rs, k / 256, a); return;
    case WFormat::Q6_K: for (int64_t r = 0; r < rows; ++r) y[r] = dot_q6_k(w + size_t(r) * rs, k / 256, a); return;
    case WFormat::Q2_K:
    case WFormat::Q3_K: {
      // Built once per call and shared by every row.
      const __m512i qidx[4] = {quad_index(0), quad_index(1), quad_index(2), quad_index(3)};
      for (int64_t r = 0; r < rows; ++r)
        y[r] = fmt == WFormat::Q2_K ? dot_q2_k(w + size_t(r) * rs, k / 256, a, qidx) : dot_q3_k(w + size_t(r) * rs, k / 256, a, qidx);
      return;
    }
    case WFormat::IQ4_XS: for (int64_t r = 0; r < rows; ++r) y[r] = dot_iq4_xs(w + size_t(r) * rs, k / 256, a); return;
    case WFormat::F32: for (int64_t r = 0; r < rows; ++r) y[r] = dot_float<0>(w + size_t(r) * rs, k, a.x); return;
    case WFormat::F16: for (int64_t r = 0; r < rows; ++r) y[r] = dot_float<1>(w + size_t(r) * rs, k, a.x); return;
    case WFormat::BF16: for (int64_t r = 0; r < rows; ++r) y[r] = dot_float<2>(w + size_t(r) * rs, k, a.x); return;
    default: break;
  }
  for (int64_t r = 0; r < rows; ++r) y[r] = dot_decoded(fmt, w + size_t(r) * rs, k, a);
}

// N activation rows at once over a block of weight rows: y[j * ldy + r].
template <int N>
bool gemv_n(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow* a, float* y,
            size_t ldy) {
  // Returns false for formats without an N-row kernel, so the caller can fall back. `each` writes
  // token j's result for row r at y[j*ldy + r].
  float o[N];
  auto each = [&](auto dot) {
    for (int64_t r = 0; r < rows; ++r) {
      dot(w + size_t(r) * rs, o);
      for (int j = 0; j < N; ++j) y[size_t(j) * ldy + size_t(r)] = o[j];
    }
    return true;
  };
  switch (fmt) {
    case WFormat::Q4_0: gemv_legacy_n<WFormat::Q4_0, N>(w, rs, rows, k, a, y, ldy); return true;
    case WFormat::Q4_1: gemv_legacy_n<WFormat::Q4_1, N>(w, rs, rows, k, a, y, ldy); return true;
    case WFormat::Q5_0: gemv_legacy_n<WFormat::Q5_0, N>(w, rs, rows, k, a, y, ldy); return true;
    case WFormat::Q5_1: gemv_legacy_n<WFormat::Q5_1, N>(w, rs, rows, k, a, y, ldy); return true;
    case WFormat::IQ4_NL: gemv_legacy_n<WFormat::IQ4_NL, N>(w, rs, rows, k, a, y, ldy); return true;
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

void gemv_many(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow* a, int n, float* y,
               size_t ldy) {
  // Takes tokens four at a time, then 3, 2 or 1. Example: n = 7 runs 4 and then 3. A format gemv_n
  // does not handle goes through gemv_special one token at a time.
  for (int t = 0; t < n;) {
    const int m = n - t < 4 ? n - t : 4;
    bool done = false;
    switch (m) {
      case 4: done = gemv_n<4>(fmt, w, rs, rows, k, a + t, y + size_t(t) * ldy, ldy); break;
      case 3: done = gemv_n<3>(fmt, w, rs, rows, k, a + t, y + size_t(t) * ldy, ldy); break;
      case 2: done = gemv_n<2>(fmt, w, rs, rows, k, a + t, y + size_t(t) * ldy, ldy); break;
      default: done = gemv_n<1>(fmt, w, rs, rows, k, a + t, y + size_t(t) * ldy, ldy); break;
    }
    if (!done)
      for (int j = 0; j < m; ++j) gemv_special(fmt, w, rs, rows, k, a[t + j], y + size_t(t + j) * ldy);
    t += m;
  }
}

void gemv_int(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  for (int64_t r = 0; r < rows; ++r) y[r] = dot_decoded(fmt, w + size_t(r) * rs, k, a);
}

void gemv_float(WFormat fmt, const uint8_t* w, size_t rs, int64_t rows, int64_t k, const ActRow& a, float* y) {
  // The row is decoded to f32 in 256-element chunks, and each chunk's dot is added to acc in
  // order.
  alignas(64) float buf[256];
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
  // Sixteen values per conversion, then one at a time for the rest. Any alignment works.
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i))));
  for (; i < n; ++i) dst[i] = f16at(src + 2 * i);
}

void transpose16(const uint32_t* src, size_t stride, uint32_t* dst) {
  __m512i r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(src + size_t(i) * stride);
  // The first stage interleaves 32-bit words of row pairs.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // The second stage interleaves 64-bit pairs, so each 128-bit lane holds four rows of one column.
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // r[4q + j] holds, in each 128-bit lane L, column 4L + j of rows 4q..4q+3.
  for (int j = 0; j < 4; ++j) {
    const __m512i a = _mm512_shuffle_i32x4(r[j], r[4 + j], 0x88);       // lanes 0,2 of each
    const __m512i b = _mm512_shuffle_i32x4(r[j], r[4 + j], 0xDD);       // lanes 1,3
    const __m512i c = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0x88);
    const __m512i d = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0xDD);
    // columns j (L=0), 4+j (L=1), 8+j (L=2), 12+j (L=3)
    _mm512_storeu_si512(dst + 16 * (j), _mm512_shuffle_i32x4(a, c, 0x88));
    _mm512_storeu_si512(dst + 16 * (8 + j), _mm512_shuffle_i32x4(a, c, 0xDD));
    _mm512_storeu_si512(dst + 16 * (4 + j), _mm512_shuffle_i32x4(b, d, 0x88));
    _mm512_storeu_si512(dst + 16 * (12 + j), _mm512_shuffle_i32x4(b, d, 0xDD));
  }
}

// A masked store writes only the first nrows floats. Example: nrows = 5 gives mask 0x1F, so rows
// past the matrix are never written.
inline void store_rows(float* y, __m512 v, int nrows) {
  if (nrows == kPanelRows) _mm512_storeu_ps(y, v);
  else _mm512_mask_storeu_ps(y, __mmask16((1u << nrows) - 1), v);
}

template <int T, int G, bool MIN>
void gemm_int_block(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, float* y, size_t ldy, int nrows) {
  const int8_t* q[T];
  const float* d[T];
  const int32_t* s[T];
  const float* ds[T];
  for (int t = 0; t < T; ++t) {
    q[t] = a.codes(t0 + t);
    d[t] = a.scales(t0 + t);
    s[t] = G == 32 ? a.sums32(t0 + t) : a.sums16(t0 + t);
    ds[t] = G == 32 ? a.dsums32(t0 + t) : a.dsums16(t0 + t);
  }
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  const int64_t ng = k / 32;
  for (int64_t g = 0; g < ng; ++g) {
    const __m512i* pv = reinterpret_cast<const __m512i*>(p.vals + g * 512);
    for (int h = 0; h < 32 / G; ++h) {
      const int64_t gi = g * (32 / G) + h;
      __m512i is[T];
      for (int t = 0; t < T; ++t) is[t] = _mm512_set1_epi32(-128 * s[t][gi]);
      for (int c = 0; c < G / 4; ++c) {
        const __m512i wv = _mm512_load_si512(pv + h * (G / 4) + c);
        for (int t = 0; t < T; ++t) {
          int32_t yv;
          std::memcpy(&yv, q[t] + 32 * g + G * h + 4 * c, 4);
          is[t] = _mm512_dpbusd_epi32(is[t], wv, _mm512_set1_epi32(yv));
        }
      }
      const __m512 sc = _mm512_loadu_ps(p.scales + gi * kPanelRows);
      for (int t = 0; t < T; ++t)
        acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(is[t]), _mm512_mul_ps(sc, _mm512_set1_ps(d[t][g])), acc[t]);
      if constexpr (MIN) {
        const __m512 mn = _mm512_loadu_ps(p.mins + gi * kPanelRows);
        for (int t = 0; t < T; ++t) acc[t] = _mm512_fmadd_ps(mn, _mm512_set1_ps(ds[t][gi]), acc[t]);
      }
    }
  }
  for (int t = 0; t < T; ++t) store_rows(y + size_t(t0 + t) * ldy, acc[t], nrows);
}

template <int G, bool MIN>
void gemm_int_tokens(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt, float* y,
                     size_t ldy, int nrows) {
  // Blocks of 8, 4, 2 and 1 tokens. Example: nt = 15 runs 8, 4, 2 and then 1.
  int64_t t = t0;
  const int64_t te = t0 + nt;
  for (; t + 8 <= te; t += 8) gemm_int_block<8, G, MIN>(p, k, a, t, y, ldy, nrows);
  if (t + 4 <= te) { gemm_int_block<4, G, MIN>(p, k, a, t, y, ldy, nrows); t += 4; }
  if (t + 2 <= te) { gemm_int_block<2, G, MIN>(p, k, a, t, y, ldy, nrows); t += 2; }
  if (t < te) gemm_int_block<1, G, MIN>(p, k, a, t, y, ldy, nrows);
}

// ---------------------------------------------------------------- AMX tiles
// Sixteen tokens against the panel's 16 rows: per group of G values one tile
// product (TDPBSUD: the tokens' signed codes times the panel's unsigned
// v ^ 0x80 bytes, which are already in the tile unit's 4-byte-interleaved
// layout), then the same integer correction and float steps as
// gemm_int_block, so every result has its bits. The tile state belongs to
// the calling thread: configured on entry, released on exit.
#define QUARN_AMX_TARGET \
  __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,amx-tile,amx-int8")))

// The 64-byte tile configuration that _tile_loadconfig reads: palette 1, then per tile the bytes
// per row (colsb) and the row count.
struct TileConfig {
  uint8_t palette = 1, start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

template <int G, bool MIN>
QUARN_AMX_TARGET void gemm_int_amx16(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, float* y,
                                     size_t ldy, int nrows) {
  // Tile 2 holds 16 tokens x G signed codes, rows k bytes apart. Tile 4 holds G/4 panel rows of 64
  // bytes. TDPBSUD leaves c[t][r] = sum of code * (v + 128), and adding the stored -128 * sum
  // makes it exact. t0 must be a multiple of 16 so that t0/16 names a block.
  constexpr int T = 16;
  // The block's per-group values, 16 to a row: one broadcast load each.
  const int32_t* neg = a.blk_neg128_sums(t0 / 16, G);
  const float* dv = a.blk_scales(t0 / 16);
  const float* dsv = a.blk_dsums(t0 / 16, G);
  const int8_t* q0 = a.codes(t0);
  const size_t stride = size_t(k);
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  // Group gi's sums (16 tokens x 16 rows) into acc: the float steps of
  // gemm_int_block, group after group in the same order.
  auto add_group = [&](int64_t gi, const int32_t (*c)[16]) {
    // g is the 32-group index that the activation scales use. For G = 16, sub-group gi = 2g + h.
    const int64_t g = gi / (32 / G);
    const __m512 sc = _mm512_loadu_ps(p.scales + gi * kPanelRows);
    const int32_t* ng = neg + gi * 16;
    const float* dg = dv + g * 16;
    for (int t = 0; t < T; ++t) {
      const __m512i is = _mm512_add_epi32(_mm512_load_si512(c[t]), _mm512_set1_epi32(ng[t]));
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(is), _mm512_mul_ps(sc, _mm512_set1_ps(dg[t])), acc[t]);
    }
    if constexpr (MIN) {
      const __m512 mn = _mm512_loadu_ps(p.mins + gi * kPanelRows);
      const float* dsg = dsv + gi * 16;
      for (int t = 0; t < T; ++t) acc[t] = _mm512_fmadd_ps(mn, _mm512_set1_ps(dsg[t]), acc[t]);
    }
  };
  // Two groups in flight (tiles 0-1 sums, 2-3 codes, 4-5 panel bytes): the
  // second group's product runs while the first one's sums are scaled.
  alignas(64) int32_t c0[T][16], c1[T][16];
  const int64_t n_sub = (k / 32) * (32 / G);
  // Activation codes for sub-group gi start at 32*g + G*h inside each token row.
  auto codes = [&](int64_t gi) { return q0 + 32 * (gi / (32 / G)) + G * (gi % (32 / G)); };
  // Matches gemm_int_block's panel offset: g*512 plus h*(G/4) chunks of 64 bytes.
  auto panel = [&](int64_t gi) { return p.vals + (gi / (32 / G)) * 512 + (gi % (32 / G)) * (G / 4) * 64; };
  for (int64_t gi = 0; gi < n_sub; gi += 2) {
    // With an odd count, for example k = 32 and G = 32 giving one sub-group, the last step has no
    // second group.
    const bool two = gi + 1 < n_sub;
    _tile_zero(0);
    _tile_loadd(2, codes(gi), stride);
    _tile_loadd(4, panel(gi), 64);
    _tile_dpbsud(0, 2, 4);
    if (two) {
      _tile_zero(1);
      _tile_loadd(3, codes(gi + 1), stride);
      _tile_loadd(5, panel(gi + 1), 64);
      _tile_dpbsud(1, 3, 5);
    }
    // Groups are stored and added in the order gi, then gi+1, so the float accumulation order
    // matches gemm_int_block.
    _tile_stored(0, c0, 64);
    add_group(gi, c0);
    if (two) {
      _tile_stored(1, c1, 64);
      add_group(gi + 1, c1);
    }
  }
  for (int t = 0; t < T; ++t) store_rows(y + size_t(t0 + t) * ldy, acc[t], nrows);
}

template <int G, bool MIN>
QUARN_AMX_TARGET void gemm_int_amx(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt,
                                   float* y, size_t ldy, int nrows) {
  // Sets up the six tiles used by gemm_int_amx16. The tiles are released before the remaining
  // tokens (fewer than 16) go through gemm_int_tokens.
  TileConfig cfg;
  for (int i = 0; i < 2; ++i) {
    cfg.rows[i] = 16, cfg.colsb[i] = 64;         // sums: 16 tokens x 16 rows
    cfg.rows[2 + i] = 16, cfg.colsb[2 + i] = G;  // codes: 16 tokens x G values
    cfg.rows[4 + i] = G / 4, cfg.colsb[4 + i] = 64;  // panel: G / 4 x (16 rows x 4 values)
  }
  _tile_loadconfig(&cfg);
  int64_t t = t0;
  const int64_t te = t0 + nt;
  for (; t + 16 <= te; t += 16) gemm_int_amx16<G, MIN>(p, k, a, t, y, ldy, nrows);
  _tile_release();
  if (t < te) gemm_int_tokens<G, MIN>(p, k, a, t, te - t, y, ldy, nrows);
}

void gemm_int(const IntPanel& p, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt, float* y, size_t ldy,
              int nrows) {
  // AMX needs at least 16 tokens, a start on a 16-token block, blocks built by make_blocks, and
  // AMX enabled. Otherwise the VNNI loop handles every token.
  if (nt >= 16 && t0 % 16 == 0 && a.has_blocks() && amx_enabled()) {
    if (p.group == 32) {
      if (p.mins) gemm_int_amx<32, true>(p, k, a, t0, nt, y, ldy, nrows);
      else gemm_int_amx<32, false>(p, k, a, t0, nt, y, ldy, nrows);
    } else {
      if (p.mins) gemm_int_amx<16, true>(p, k, a, t0, nt, y, ldy, nrows);
      else gemm_int_amx<16, false>(p, k, a, t0, nt, y, ldy, nrows);
    }
    return;
  }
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
  // The panel is values[k][16] f32 and is read with aligned loads, so it must be 64-byte aligned.
  // Token t's element e is broadcast against the 16 rows.
  const float* x[T];
  __m512 acc[T];
  for (int t = 0; t < T; ++t) {
    x[t] = a.f32(t0 + t);
    acc[t] = _mm512_setzero_ps();
  }
  for (int64_t e = 0; e < k; ++e) {
    const __m512 wv = _mm512_load_ps(panel + e * kPanelRows);
    for (int t = 0; t < T; ++t) acc[t] = _mm512_fmadd_ps(wv, _mm512_set1_ps(x[t][e]), acc[t]);
  }
  for (int t = 0; t < T; ++t) store_rows(y + size_t(t0 + t) * ldy, acc[t], nrows);
}

void gemm_f32(const float* panel, int64_t k, const QuantizedActs& a, int64_t t0, int64_t nt, float* y, size_t ldy,
              int nrows) {
  // Blocks of 12, 8, 4, 2 and 1 tokens. Example: nt = 27 runs 12, 12, 2 and then 1.
  int64_t t = t0;
  const int64_t te = t0 + nt;
  for (; t + 12 <= te; t += 12) gemm_f32_block<12>(panel, k, a, t, y, ldy, nrows);
  if (t + 8 <= te) { gemm_f32_block<8>(panel, k, a, t, y, ldy, nrows); t += 8; }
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

const IsaKernels* avx512_kernels() {
  // Built once on first use; the static initialization is thread-safe under the language rules.
  // Formats missing from the gemv list keep a null entry and go through gemv_int or gemv_float.
  // The gemv_many list is the set gemv_n handles. panel_unsigned is set because VPDPBUSD and
  // TDPBSUD take the weight bytes unsigned.
  static const IsaKernels t = [] {
    IsaKernels k{};
    k.isa = Isa::Avx512;
    k.quant_q8_32 = quant_q8_32;
    k.quant_q8_k = quant_q8_k;
    for (WFormat f : {WFormat::Q4_0, WFormat::Q4_1, WFormat::Q5_0, WFormat::Q5_1, WFormat::IQ4_NL, WFormat::Q8_0, WFormat::Q1_0, WFormat::Q2_0, WFormat::Q4_K, WFormat::Q5_K, WFormat::Q6_K,
                      WFormat::Q2_K, WFormat::Q3_K, WFormat::IQ4_XS, WFormat::F32, WFormat::F16, WFormat::BF16})
      k.gemv[int(f)] = gemv_special;
    for (WFormat f : {WFormat::Q4_0, WFormat::Q4_1, WFormat::Q5_0, WFormat::Q5_1, WFormat::IQ4_NL, WFormat::Q8_0,
                      WFormat::Q4_K, WFormat::Q5_K, WFormat::Q6_K, WFormat::F32, WFormat::F16, WFormat::BF16})
      k.gemv_many[int(f)] = gemv_many;
    k.gemv_int = gemv_int;
    k.gemv_float = gemv_float;
    k.gemm_int = gemm_int;
    k.gemm_f32 = gemm_f32;
    k.transpose16 = transpose16;
    k.half_row = half_row;
    k.panel_unsigned = true;
    k.gemm_min_tokens = 16;
    return k;
  }();
  return &t;
}

}  // namespace quarn::kernels::detail

#endif  // __x86_64__
