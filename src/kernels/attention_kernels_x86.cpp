// The attention inner loops for AVX2 (+FMA, F16C) and AVX-512, each compiled
// for its target only inside its region and chosen at run time.
#include "kernels/attention_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/half.h"

#if defined(__x86_64__)

#include <immintrin.h>

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Declared at global scope, outside both target regions, so the AVX2 and AVX-512 bodies share one
// 64-byte, 16-float type.
typedef float QuarnAttnV16 __attribute__((vector_size(64)));

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

namespace quarn::kernels::attn_avx2 {
// The row and vector counts the included body reads; AVX-512 below uses larger ones.
constexpr size_t kScoreRows = 2, kAccRows = 4, kAccVecs = 1;
// Converts bytes 0 to 15 (eight halves) into lanes 0 to 7 and bytes 16 to 31 into lanes 8 to 15.
static inline QuarnAttnV16 load_half16(const uint8_t* p) {
  const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
  QuarnAttnV16 v;
  std::memcpy(&v, &a, 32);
  std::memcpy(reinterpret_cast<char*>(&v) + 32, &b, 32);
  return v;
}
// Converts one half with the F16C scalar instruction; memcpy reads the two bytes without any
// alignment need.
static inline float load_half1(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}
// _mm256_cvtepi8_epi32 reads only the low 8 bytes of its input, so shifting right by 8 bytes feeds
// bytes 8 to 15 into lanes 8 to 15.
static inline QuarnAttnV16 load_i8x16(const int8_t* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m256 a = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
  const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8)));
  QuarnAttnV16 v;
  std::memcpy(&v, &a, 32);
  std::memcpy(reinterpret_cast<char*>(&v) + 32, &c, 32);
  return v;
}
#include "kernels/attention_body.inc"
}  // namespace quarn::kernels::attn_avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq")
#endif

namespace quarn::kernels::attn_avx512 {
// AVX-512 uses wider blocking than AVX2: 8 score rows, and 8 accumulator rows of 2 vectors each.
constexpr size_t kScoreRows = 8, kAccRows = 8, kAccVecs = 2;
// One 256-bit load of 16 halves, converted in a single 512-bit instruction. The cast reinterprets
// __m512 as the same-size vector type.
static inline QuarnAttnV16 load_half16(const uint8_t* p) {
  return (QuarnAttnV16)_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
static inline float load_half1(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}
// All 16 bytes widen to int32 and convert to float in one step, lane i from byte i.
static inline QuarnAttnV16 load_i8x16(const int8_t* p) {
  return (QuarnAttnV16)_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
#include "kernels/attention_body.inc"
}  // namespace quarn::kernels::attn_avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace quarn::kernels::detail {
// Each table is built once, on its first call, with the target-specific functions of its region;
// the caller must already know the CPU runs that set.
const AttnKernels* attn_kernels_avx2() {
  static const AttnKernels t = attn_avx2::make_table();
  return &t;
}
const AttnKernels* attn_kernels_avx512() {
  static const AttnKernels t = attn_avx512::make_table();
  return &t;
}
}  // namespace quarn::kernels::detail

#else

namespace quarn::kernels::detail {
// Outside x86-64 neither table exists, and callers get null.
const AttnKernels* attn_kernels_avx2() { return nullptr; }
const AttnKernels* attn_kernels_avx512() { return nullptr; }
}  // namespace quarn::kernels::detail

#endif
