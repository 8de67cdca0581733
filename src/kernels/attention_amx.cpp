/*
 * Runs prompt attention on the AMX tile unit. f16 keys and values, and f32 query and
 * softmax-weight rows, are split into bf16 hi and lo halves and packed into 16-row by 64-byte
 * tiles. Scores and weighted value sums are then taken as three bf16 tile products (hi.hi, hi.lo,
 * lo.hi) summed in f32. A thread packs its inputs, calls begin() to load the tile configuration,
 * then runs scores, softmax_pack and values for each block, and calls end(). softmax_pack hands
 * the running maximum, sum and correction factor to values, which rescales the accumulator with
 * them. On targets other than x86-64, every entry point except available() aborts.
 */
#include "kernels/attention_amx.h"

#include <cmath>
#include <cstring>

#include "kernels/cpu_features.h"
#include "kernels/impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Each function carries its own ISA target, so these instructions appear only in the functions
// that use them; call them only where available() holds.
#define QUARN_AVX512_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")))
#define QUARN_AMX_BF16_TARGET \
  __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,amx-tile,amx-bf16")))

namespace quarn::kernels::amx_attn {

namespace {

// f32 to bf16, rounded to nearest even, kept in the top half of each lane
// (so the lane read as f32 is the bf16 value).
QUARN_AVX512_TARGET inline __m512i bf16_top(__m512 x) {
  const __m512i u = _mm512_castps_si512(x);
  // Adding 0x7FFF plus the lowest kept bit rounds ties to even: a low half of exactly 0x8000 stays
  // down when the kept bit is 0 and carries up when it is 1.
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  const __m512i r = _mm512_add_epi32(u, _mm512_add_epi32(_mm512_set1_epi32(0x7FFF), lsb));
  // Clearing the low 16 bits leaves a valid f32 equal to the bf16 value, so it can be subtracted
  // in split().
  return _mm512_and_si512(r, _mm512_set1_epi32(int(0xFFFF0000u)));
}

// x = hi + lo (to 16 significant bits; exactly for f16 values).
QUARN_AVX512_TARGET inline void split(__m512 x, __m512i& hi, __m512i& lo) {
  hi = bf16_top(x);
  // The residual x - hi is exact in f32. For an f16 input, hi holds 8 significant bits and lo
  // holds the remaining 3, so hi + lo equals x exactly.
  lo = bf16_top(_mm512_sub_ps(x, _mm512_castsi512_ps(hi)));
}

// Lane j: a's bf16 in the low half, b's in the high half.
QUARN_AVX512_TARGET inline __m512i pair(__m512i a, __m512i b) {
  // Moves a's bf16 into the low 16 bits and ORs in b's top half, giving the element pair layout
  // that the bf16 tile product reads from each 32-bit lane.
  return _mm512_or_si512(_mm512_srli_epi32(a, 16), b);
}

// e^x: the polynomial of the attention kernels' exp on the reduced
// argument, the power of two applied by VSCALEFPS; 0 below -87.3 (and for
// -inf).
QUARN_AVX512_TARGET inline __m512 exp16(__m512 x) {
  // Clamping keeps n finite for very negative or -inf inputs; the mask at the end zeroes those
  // lanes anyway.
  const __m512 xc = _mm512_max_ps(x, _mm512_set1_ps(-87.3f));
  // n = round(x * log2 e). The argument is then reduced as r = x - n ln2, with ln2 split into an
  // exact high part and a small correction so r keeps full precision.
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(xc, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), xc);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  // The polynomial gives e^r as 1 + r + r^2 * p(r).
  p = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
  const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3f), _CMP_GE_OQ);
  // VSCALEFPS multiplies by 2^n. Lanes where x < -87.3, or where the ordered compare fails, come
  // out as 0.
  return _mm512_maskz_scalef_ps(keep, p, n);
}

QUARN_AVX512_TARGET inline __m512 load_half16(const uint8_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Matches the 64-byte block that the tile configuration load reads: palette, start row, 14
// reserved bytes, 16 column widths in bytes and 16 row counts.
struct TileConfig {
  uint8_t palette = 1, start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

// Tiles 0-7 each get 16 rows of 64 bytes (16 floats or 32 bf16 per row); the other eight entries
// stay zero.
constexpr TileConfig all_tiles() {
  TileConfig c;
  for (int i = 0; i < 8; ++i) c.rows[i] = 16, c.colsb[i] = 64;
  return c;
}

// A constant in memory: the configuration load reads it there (a local the
// compiler may not see read could lose its stores).
alignas(64) constexpr TileConfig kAllTiles = all_tiles();

}  // namespace

bool available() {
  return cpu_features().amx_bf16 && amx_usable() && detail::amx_enabled();
}

// The source tile is element-major, with 16 f16 keys per 32-byte row. For each chunk of 32
// elements, the hi tile goes at dc * 2048 and the lo tile 1024 bytes after it. For example, dk =
// 128 gives 4 chunks and 8 KB, which is key_tile_bytes(128).
QUARN_AVX512_TARGET void pack_key_tile(const uint8_t* tile, size_t dk, uint8_t* dst) {
  for (size_t dc = 0; dc < dk / 32; ++dc) {
    uint8_t* hi = dst + dc * 2048;
    uint8_t* lo = hi + 1024;
    for (size_t r = 0; r < 16; ++r) {
      // Elements 2r and 2r + 1 of the chunk, 16 keys each (32-byte rows).
      const __m512 a = load_half16(tile + (32 * dc + 2 * r) * 32);
      const __m512 b = load_half16(tile + (32 * dc + 2 * r + 1) * 32);
      __m512i ah, al, bh, bl;
      split(a, ah, al);
      split(b, bh, bl);
      _mm512_storeu_si512(hi + r * 64, pair(ah, bh));
      _mm512_storeu_si512(lo + r * 64, pair(al, bl));
    }
  }
}

// Column group c (16 f16 values, 32 bytes per row) writes plane 2c (hi) and plane 2c + 1 (lo).
// Tile t is 512 bytes at t * 512, and its row r holds keys 2r and 2r + 1 paired per column.
// Adjacent tiles therefore read as one 16-row, 32-key tile in values().
QUARN_AVX512_TARGET void pack_value_tile(const uint8_t* rows, size_t stride, size_t valid, size_t dv,
                                         uint8_t* planes, size_t plane_bytes, size_t t) {
  for (size_t c = 0; c < dv / 16; ++c) {
    uint8_t* hi = planes + (2 * c) * plane_bytes + t * 512;
    uint8_t* lo = planes + (2 * c + 1) * plane_bytes + t * 512;
    for (size_t r = 0; r < 8; ++r) {
      // Rows at or past valid become zero, so padded keys add nothing to the value sums.
      const __m512 a = 2 * r < valid ? load_half16(rows + 2 * r * stride + 32 * c) : _mm512_setzero_ps();
      const __m512 b = 2 * r + 1 < valid ? load_half16(rows + (2 * r + 1) * stride + 32 * c) : _mm512_setzero_ps();
      __m512i ah, al, bh, bl;
      split(a, ah, al);
      split(b, bh, bl);
      _mm512_storeu_si512(hi + r * 64, pair(ah, bh));
      _mm512_storeu_si512(lo + r * 64, pair(al, bl));
    }
  }
}

// Fills tile t of every plane with zeros. A 32-key read that starts on the last real tile then
// gets zeros for its second half.
void zero_value_tile(size_t dv, uint8_t* planes, size_t plane_bytes, size_t t) {
  for (size_t p = 0; p < value_planes(dv); ++p) std::memset(planes + p * plane_bytes + t * 512, 0, 512);
}

// Packs 32 elements (two vectors) as one row of a chunk's hi and lo tiles
// (the tile unit pairs elements 2j, 2j + 1: they stay in order).
QUARN_AVX512_TARGET inline void pack32(__m512 x0, __m512 x1, uint8_t* hi, uint8_t* lo) {
  __m512i h0, l0, h1, l1;
  split(x0, h0, l0);
  split(x1, h1, l1);
  // Each lane's bf16 is shifted down and narrowed to 16 bits. x0 fills bytes 0-31 (elements 0-15)
  // and x1 fills bytes 32-63, so the elements stay in order as the left-hand operand expects.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi), _mm512_cvtepi32_epi16(_mm512_srli_epi32(h0, 16)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + 32), _mm512_cvtepi32_epi16(_mm512_srli_epi32(h1, 16)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo), _mm512_cvtepi32_epi16(_mm512_srli_epi32(l0, 16)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + 32), _mm512_cvtepi32_epi16(_mm512_srli_epi32(l1, 16)));
}

// Each 32-element chunk takes 2048 bytes: the hi tile, then the lo tile. The scale is applied
// before the split, so both halves carry the scaled value.
QUARN_AVX512_TARGET void pack_rows(const float* const* rows, size_t nr, size_t width, size_t valid, float scale,
                                   uint8_t* dst) {
  const __m512 sc = _mm512_set1_ps(scale);
  for (size_t dc = 0; dc < (width + 31) / 32; ++dc) {
    uint8_t* hi = dst + dc * 2048;
    uint8_t* lo = hi + 1024;
    for (size_t r = 0; r < 16; ++r) {
      __m512 x[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
      if (r < nr) {
        for (int h = 0; h < 2; ++h) {
          const size_t e0 = 32 * dc + 16 * h;
          // The number of lanes of this half that lie below valid. For example, with valid = 80,
          // e0 = 64 gives 16 lanes and e0 = 80 gives 0 (an empty mask, so the lanes load as zero).
          const size_t n = valid > e0 ? (valid - e0 < 16 ? valid - e0 : 16) : 0;
          const __mmask16 m = n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1);
          x[h] = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, rows[r] + e0), sc);
        }
      }
      pack32(x[0], x[1], hi + r * 64, lo + r * 64);
    }
  }
}

QUARN_AVX512_TARGET void softmax_pack(const float* s, size_t ld, size_t nr, size_t nb, float* m, float* l,
                                      float* corr, uint8_t* p) {
  const size_t nv = (nb + 15) / 16, nch = (nb + 31) / 32;
  const __m512 ninf = _mm512_set1_ps(-INFINITY);
  alignas(64) float mb[16], mn[16], sums[16];
  // The rows' block maxima, then every row's new maximum and factor at once.
  for (size_t r = 0; r < 16; ++r) {
    __m512 mx = ninf;
    if (r < nr)
      for (size_t v = 0; v < nv; ++v) mx = _mm512_max_ps(mx, _mm512_loadu_ps(s + r * ld + 16 * v));
    mb[r] = _mm512_reduce_max_ps(mx);
  }
  // Lanes at or past nr are never loaded or stored; they read as -inf or 0.
  const __mmask16 rows = nr >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << nr) - 1);
  const __m512 mo = _mm512_mask_loadu_ps(ninf, rows, m);
  const __m512 mnew = _mm512_max_ps(mo, _mm512_load_ps(mb));
  // 0 for a row with nothing before, 1 where the maximum stays (and for a
  // row with nothing at all), else e^(old - new).
  const __mmask16 had = _mm512_cmp_ps_mask(mo, ninf, _CMP_NEQ_OQ);
  const __mmask16 none = _mm512_cmp_ps_mask(mnew, ninf, _CMP_EQ_OQ);
  // For example, an old maximum of 2 and a new maximum of 3 give a factor of e^-1, about 0.368, to
  // scale the earlier sum and accumulator.
  __m512 c = _mm512_maskz_mov_ps(had, exp16(_mm512_sub_ps(mo, _mm512_mask_mov_ps(mnew, none, mo))));
  c = _mm512_mask_mov_ps(c, none, _mm512_set1_ps(1.0f));
  _mm512_store_ps(mn, mnew);
  for (size_t r = 0; r < 16; ++r) {
    __m512 e[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512 sum = _mm512_setzero_ps();
    // Rows past nr, or rows whose scores are all -inf, keep zero weights but are still packed, so
    // their tile rows are zero.
    if (r < nr && mn[r] != -INFINITY) {
      const __m512 mr = _mm512_set1_ps(mn[r]);
      for (size_t v = 0; v < nv; ++v) {
        // Lanes past nb are masked to zero, so stale scores there never enter the sum. For
        // example, nb = 40 gives 8 lanes at v = 2, and e[3] stays zero for the second chunk.
        const size_t n = nb - 16 * v < 16 ? nb - 16 * v : 16;
        const __mmask16 k = n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1);
        e[v] = _mm512_maskz_mov_ps(k, exp16(_mm512_sub_ps(_mm512_loadu_ps(s + r * ld + 16 * v), mr)));
        sum = _mm512_add_ps(sum, e[v]);
      }
    }
    sums[r] = _mm512_reduce_add_ps(sum);
    for (size_t ch = 0; ch < nch; ++ch) pack32(e[2 * ch], e[2 * ch + 1], p + ch * 2048 + r * 64, p + ch * 2048 + 1024 + r * 64);
  }
  const __m512 lo = _mm512_mask_loadu_ps(_mm512_setzero_ps(), rows, l);
  // New running sum = old sum times the factor plus this block's weight sum.
  _mm512_mask_storeu_ps(l, rows, _mm512_fmadd_ps(lo, c, _mm512_load_ps(sums)));
  _mm512_mask_storeu_ps(m, rows, mnew);
  _mm512_mask_storeu_ps(corr, rows, c);
}

// Loads the configuration from the static constant, which must happen before any tile instruction
// on this thread.
QUARN_AMX_BF16_TARGET void begin() { _tile_loadconfig(&kAllTiles); }

QUARN_AMX_BF16_TARGET void end() { _tile_release(); }

// Tiles 0-3: sums; 4, 5: left hi, lo; 6, 7: right hi, lo. One right-hand
// pair loaded and its three products added to sum tile T (tile numbers are
// immediates, hence macros).
#define QUARN_AMX_STEP(T, HI, LO) \
  do {                            \
    _tile_loadd(6, HI, 64);       \
    _tile_loadd(7, LO, 64);       \
    _tile_dpbf16ps(T, 4, 6);      \
    _tile_dpbf16ps(T, 4, 7);      \
    _tile_dpbf16ps(T, 5, 6);      \
  } while (0)

// The first n (1 to 4) sum tiles stored side by side, 16 floats apart.
#define QUARN_AMX_STORE(N, OUT, LDB)                \
  do {                                              \
    _tile_stored(0, OUT, LDB);                      \
    if ((N) > 1) _tile_stored(1, (OUT) + 16, LDB);  \
    if ((N) > 2) _tile_stored(2, (OUT) + 32, LDB);  \
    if ((N) > 3) _tile_stored(3, (OUT) + 48, LDB);  \
  } while (0)

QUARN_AMX_BF16_TARGET inline void zero_sums() {
  _tile_zero(0);
  _tile_zero(1);
  _tile_zero(2);
  _tile_zero(3);
}

// Tiles 4 and 5 hold the query chunk and each key tile feeds one sum tile, so tile t holds 16 rows
// by 16 keys at column 16 * t. ld counts floats and is turned into bytes for the store. Four tiles
// give 64 columns, the most softmax_pack accepts.
QUARN_AMX_BF16_TARGET void scores(const uint8_t* q, const uint8_t* keys, size_t ntiles, size_t dk, float* s,
                                  size_t ld) {
  const size_t kt = key_tile_bytes(dk);
  zero_sums();
  for (size_t dc = 0; dc < dk / 32; ++dc) {
    _tile_loadd(4, q + dc * 2048, 64);
    _tile_loadd(5, q + dc * 2048 + 1024, 64);
    const uint8_t* k = keys + dc * 2048;
    QUARN_AMX_STEP(0, k, k + 1024);
    if (ntiles > 1) QUARN_AMX_STEP(1, k + kt, k + kt + 1024);
    if (ntiles > 2) QUARN_AMX_STEP(2, k + 2 * kt, k + 2 * kt + 1024);
    if (ntiles > 3) QUARN_AMX_STEP(3, k + 3 * kt, k + 3 * kt + 1024);
  }
  QUARN_AMX_STORE(ntiles, s, ld * sizeof(float));
}

QUARN_AMX_BF16_TARGET void values(const uint8_t* p, const uint8_t* planes, size_t plane_bytes, size_t t,
                                  size_t nchunks, size_t dv, const float* corr, size_t nr, float* acc, float* out) {
  const size_t ncol = dv / 16;
  for (size_t c0 = 0; c0 < ncol; c0 += 4) {
    // Up to four 16-column tiles, 64 columns, are summed per pass. For example, dv = 80 gives
    // passes of 4 tiles and then 1.
    const size_t n = ncol - c0 < 4 ? ncol - c0 : 4;
    zero_sums();
    // Chunk kc covers the 32 keys starting at value tile t + 2 * kc.
    for (size_t kc = 0; kc < nchunks; ++kc) {
      _tile_loadd(4, p + kc * 2048, 64);
      _tile_loadd(5, p + kc * 2048 + 1024, 64);
      // Column tile c's hi plane; its lo plane follows it.
      auto hi = [&](size_t c) { return planes + 2 * (c0 + c) * plane_bytes + (t + 2 * kc) * 512; };
      QUARN_AMX_STEP(0, hi(0), hi(0) + plane_bytes);
      if (n > 1) QUARN_AMX_STEP(1, hi(1), hi(1) + plane_bytes);
      if (n > 2) QUARN_AMX_STEP(2, hi(2), hi(2) + plane_bytes);
      if (n > 3) QUARN_AMX_STEP(3, hi(3), hi(3) + plane_bytes);
    }
    QUARN_AMX_STORE(n, out + c0 * 16, dv * sizeof(float));
  }
  // All 16 rows are computed, but only the first nr are folded into acc, as acc = corr * acc +
  // tmp.
  for (size_t r = 0; r < nr; ++r) {
    const __m512 c = _mm512_set1_ps(corr[r]);
    float* a = acc + r * dv;
    const float* v = out + r * dv;
    for (size_t i = 0; i < dv; i += 16)
      _mm512_storeu_ps(a + i, _mm512_fmadd_ps(c, _mm512_loadu_ps(a + i), _mm512_loadu_ps(v + i)));
  }
}

#undef QUARN_AMX_STEP
#undef QUARN_AMX_STORE

}  // namespace quarn::kernels::amx_attn

#else  // no tile unit on this target

#include <cstdlib>

namespace quarn::kernels::amx_attn {
bool available() { return false; }
void pack_key_tile(const uint8_t*, size_t, uint8_t*) { std::abort(); }
void pack_value_tile(const uint8_t*, size_t, size_t, size_t, uint8_t*, size_t, size_t) { std::abort(); }
void zero_value_tile(size_t, uint8_t*, size_t, size_t) { std::abort(); }
void pack_rows(const float* const*, size_t, size_t, size_t, float, uint8_t*) { std::abort(); }
void begin() { std::abort(); }
void end() { std::abort(); }
void scores(const uint8_t*, const uint8_t*, size_t, size_t, float*, size_t) { std::abort(); }
void softmax_pack(const float*, size_t, size_t, size_t, float*, float*, float*, uint8_t*) { std::abort(); }
void values(const uint8_t*, const uint8_t*, size_t, size_t, size_t, size_t, const float*, size_t, float*, float*) {
  std::abort();
}
}  // namespace quarn::kernels::amx_attn

#endif
