// Block decoders into the common integer form (see formats.h).
#include <cstring>

#include "kernels/formats.h"
#include "quant/blocks.h"
#include "quant/iq_grids.h"
#include "tensor/half.h"

namespace quarn::kernels::detail {
namespace {

// Reads a little-endian f16 byte by byte, so neither the pointer's alignment nor the host's byte
// order matters.
inline float h(const uint8_t* p) { return f16_to_f32(uint16_t(p[0] | (p[1] << 8))); }
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Nibbles of 16 bytes to 32 values: low nibbles first, then high.
inline void nibbles(const uint8_t* qs, int8_t* v, int off) {
  // Byte j gives element j (low nibble) and element j + 16 (high nibble). With off = -8, nibbles 0
  // to 15 become -8 to 7.
  for (int j = 0; j < 16; ++j) {
    v[j] = int8_t((qs[j] & 0xF) + off);
    v[j + 16] = int8_t((qs[j] >> 4) + off);
  }
}
// Adds 16 to v[e] for every set bit e of the 32-bit little-endian qh.
inline void add_high_bits(const uint8_t* qh, int8_t* v) {
  // Bit j comes from byte j >> 3, at bit j & 7; for example, element 10 uses byte 1, bit 2. A set
  // bit adds 16, which lifts a 4-bit code to 5 bits.
  for (int j = 0; j < 32; ++j) v[j] = int8_t(v[j] + (((qh[j >> 3] >> (j & 7)) & 1) << 4));
}
// The block is a 2-byte scale followed by 16 code bytes (18 bytes, 32 values). The min pointer is
// not used.
void dec_q4_0(const uint8_t* s, int8_t* v, float* sc, float*) {
  sc[0] = h(s);
  nibbles(s + 2, v, -8);
}
// The codes keep their 0 to 15 range with no offset; the second f16 becomes the block's min.
void dec_q4_1(const uint8_t* s, int8_t* v, float* sc, float* mn) {
  sc[0] = h(s);
  mn[0] = h(s + 2);
  nibbles(s + 4, v, 0);
}
// The 32 high bits sit between the scale and the nibbles. Codes 0 to 31 become -16 to 15.
void dec_q5_0(const uint8_t* s, int8_t* v, float* sc, float*) {
  sc[0] = h(s);
  nibbles(s + 6, v, -16);
  add_high_bits(s + 2, v);
}
void dec_q5_1(const uint8_t* s, int8_t* v, float* sc, float* mn) {
  sc[0] = h(s);
  mn[0] = h(s + 2);
  nibbles(s + 8, v, 0);
  add_high_bits(s + 4, v);
}
// The 32 stored bytes are already the signed values.
void dec_q8_0(const uint8_t* s, int8_t* v, float* sc, float*) {
  sc[0] = h(s);
  std::memcpy(v, s + 2, 32);
}
// Bit b of code byte i gives element 8i + b: a set bit gives +1, a clear bit -1. The single f16 is
// copied into all four per-32 scale slots.
void dec_q1_0(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  for (int g = 0; g < 4; ++g) sc[g] = d;
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 8; ++b) v[8 * i + b] = int8_t((((s[2 + i] >> b) & 1) << 1) - 1);
}
// N selects the 64- or 128-element variant. Each 2-bit code minus 1 gives -1 to 2, and the one
// scale is copied into N / 32 slots.
template <int N>
void dec_q2_0(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  for (int g = 0; g < N / 32; ++g) sc[g] = d;
  for (int i = 0; i < N / 4; ++i)
    for (int b = 0; b < 4; ++b) v[4 * i + b] = int8_t(((s[2 + i] >> (2 * b)) & 3) - 1);
}
// Each nibble indexes a 16-entry value table, low nibbles first, then high.
void dec_iq4_nl(const uint8_t* s, int8_t* v, float* sc, float*) {
  sc[0] = h(s);
  for (int j = 0; j < 16; ++j) {
    v[j] = kValuesIQ4NL[s[2 + j] & 0xF];
    v[j + 16] = kValuesIQ4NL[s[2 + j] >> 4];
  }
}
// Builds 2^(e - 128), half of the block exponent, straight from float bits. For example, e = 128
// gives exponent field 127, which is 1.0. Inputs 1 and 0 continue the pattern as subnormals,
// 2^-127 and 2^-128.
float e8m0_half(uint8_t e) {
  uint32_t bits = e >= 2 ? uint32_t(e - 1) << 23 : (e == 1 ? 0x00400000u : 0x00200000u);
  return bits_f32(bits);
}
// The block is one exponent byte and then 16 bytes of 4-bit codes (17 bytes, 32 values).
void dec_mxfp4(const uint8_t* s, int8_t* v, float* sc, float*) {
  sc[0] = e8m0_half(s[0]);
  for (int j = 0; j < 16; ++j) {
    v[j] = kValuesFP4[s[1 + j] & 0xF];
    v[j + 16] = kValuesFP4[s[1 + j] >> 4];
  }
}
// Bits 3 to 6 form the exponent and bits 0 to 2 the mantissa, and bit 7 is ignored. 0 and 0x7F
// give zero. For example, 0x38 has E = 7 and M = 0, so 1.0 halved is 0.5.
float ue4m3_half(uint8_t u) {
  if (u == 0 || u == 0x7F) return 0.0f;
  const int E = (u >> 3) & 15, M = u & 7;
  float val = E == 0 ? float(M) * (1.0f / 512.0f) : (1.0f + float(M) / 8.0f) * bits_f32(uint32_t(E - 7 + 127) << 23);
  return val * 0.5f;
}
// There are four scale bytes and four sub-blocks of 16 elements, each sub-block using 8 bytes.
// Within a sub-block, element r < 8 takes the low nibble of byte r and r >= 8 the high nibble of
// byte r - 8. For example, e = 29 is sub-block 1, r = 13, the high nibble of qs[13].
void dec_nvfp4(const uint8_t* s, int8_t* v, float* sc, float*) {
  for (int g = 0; g < 4; ++g) sc[g] = ue4m3_half(s[g]);
  const uint8_t* qs = s + 4;
  for (int e = 0; e < 64; ++e) {
    const int sub = e / 16, r = e % 16;
    const uint8_t b = qs[8 * sub + r % 8];
    v[e] = kValuesFP4[r < 8 ? (b & 0xF) : (b >> 4)];
  }
}
// 2-bit plane of 64 bytes: element e at byte 32*(e/128) + e%32, shift 2*((e%128)/32).
inline void plane2_all(const uint8_t* qs, int8_t* v) {
  // For example, e = 200 has half = 1, k = 2 and l = 8: byte 40, shift 4.
  for (int half = 0; half < 2; ++half)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 32; ++l) v[128 * half + 32 * k + l] = int8_t((qs[32 * half + l] >> (2 * k)) & 3);
}

// Each scale byte gives a scale from its low nibble and a min from its high nibble; the min is
// stored negated. The 2-bit codes stay 0 to 3.
void dec_q2_k(const uint8_t* s, int8_t* v, float* sc, float* mn) {
  const uint8_t* scales = s;
  const uint8_t* qs = s + 16;
  const float d = h(s + 80), dmin = h(s + 82);
  for (int g = 0; g < 16; ++g) {
    sc[g] = d * float(scales[g] & 0xF);
    mn[g] = -(dmin * float(scales[g] >> 4));
  }
  plane2_all(qs, v);
}
void dec_q3_k(const uint8_t* s, int8_t* v, float* sc, float*) {
  const uint8_t* hm = s;
  const uint8_t* qs = s + 32;
  const uint8_t* scales = s + 96;
  const float d = h(s + 108);
  for (int g = 0; g < 16; ++g) {
    // Six-bit scales: the low 4 bits come from the low nibbles of bytes 0 to 7 for g < 8 and from
    // their high nibbles for g >= 8. The top 2 bits come from bytes 8 to 11. For example, g = 9
    // uses scales[1] >> 4 and bits 4 to 5 of scales[9]. Subtracting 32 gives -32 to 31.
    const int lo4 = g < 8 ? (scales[g] & 0xF) : (scales[g - 8] >> 4);
    const int hi2 = (scales[8 + g % 4] >> (2 * (g / 4))) & 3;
    sc[g] = d * float((lo4 | (hi2 << 4)) - 32);
  }
  plane2_all(qs, v);
  // Element 32k + l reads bit k of hm[l]; a clear bit moves the code from 0..3 down to -4..-1.
  for (int k = 0; k < 8; ++k)
    for (int l = 0; l < 32; ++l) v[32 * k + l] = int8_t(v[32 * k + l] - (((hm[l] >> k) & 1) ? 0 : 4));
}
// Twelve bytes pack eight 6-bit scales and eight 6-bit mins. For j >= 4, the low 4 bits are
// nibbles of byte j + 4 and the top 2 bits are bits 6 to 7 of bytes j - 4 (scale) and j (min). For
// example, j = 5 takes the scale from s[9] & 0xF and s[1] >> 6.
inline void k4_scale_min(const uint8_t* s, int j, int* sc, int* m) {
  if (j < 4) {
    *sc = s[j] & 63;
    *m = s[j + 4] & 63;
  } else {
    *sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
    *m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
  }
}
// Chunk c of 64 values: low nibbles of qs[32c .. 32c+31], then their high nibbles.
inline void q4k_codes(const uint8_t* qs, int8_t* v) {
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 32; ++l) {
      v[64 * c + l] = int8_t(qs[32 * c + l] & 0xF);
      v[64 * c + 32 + l] = int8_t(qs[32 * c + l] >> 4);
    }
}
// Two f16 factors, then the 12 scale bytes at offset 4, then 128 code bytes at offset 16. Each
// scale and min covers 32 elements.
void dec_q4_k(const uint8_t* s, int8_t* v, float* sc, float* mn) {
  const float d = h(s), dmin = h(s + 2);
  for (int j = 0; j < 8; ++j) {
    int a, b;
    k4_scale_min(s + 4, j, &a, &b);
    sc[j] = d * float(a);
    mn[j] = -(dmin * float(b));
  }
  q4k_codes(s + 16, v);
}
void dec_q5_k(const uint8_t* s, int8_t* v, float* sc, float* mn) {
  const float d = h(s), dmin = h(s + 2);
  for (int j = 0; j < 8; ++j) {
    int a, b;
    k4_scale_min(s + 4, j, &a, &b);
    sc[j] = d * float(a);
    mn[j] = -(dmin * float(b));
  }
  // The 32 bytes of high bits sit before the nibbles. Bit k of qh[l] adds 16 to element 32k + l,
  // so codes run from 0 to 31.
  q4k_codes(s + 48, v);
  const uint8_t* qh = s + 16;
  for (int k = 0; k < 8; ++k)
    for (int l = 0; l < 32; ++l) v[32 * k + l] = int8_t(v[32 * k + l] + (((qh[l] >> k) & 1) << 4));
}
void dec_q6_k(const uint8_t* s, int8_t* v, float* sc, float*) {
  const uint8_t* ql = s;
  const uint8_t* qh = s + 128;
  // The 16 scales are signed bytes, so a sub-block scale can be negative.
  const int8_t* scales = reinterpret_cast<const int8_t*>(s + 192);
  const float d = h(s + 208);
  for (int g = 0; g < 16; ++g) sc[g] = d * float(scales[g]);
  for (int half = 0; half < 2; ++half)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 32; ++l) {
        // Element 128·half + 32k + l takes its 4 low bits from ql and its 2 high bits from qh. For
        // k = 3, that is the high nibble of ql[64·half + 32 + l] and bits 6 to 7 of qh[32·half +
        // l]; subtracting 32 gives -32 to 31.
        const uint8_t b = ql[64 * half + l + (k & 1) * 32];
        const int lo = k < 2 ? (b & 0xF) : (b >> 4);
        const int hi = (qh[32 * half + l] >> (2 * k)) & 3;
        v[128 * half + 32 * k + l] = int8_t((lo | (hi << 4)) - 32);
      }
}
void dec_iq4_xs(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  const uint16_t sh = uint16_t(s[2] | (s[3] << 8));
  const uint8_t* sl = s + 4;
  const uint8_t* qs = s + 8;
  for (int b = 0; b < 8; ++b) {
    // The 4 low bits come from nibble b % 2 of sl[b / 2] and the 2 high bits from bits 2b and 2b +
    // 1 of sh. For example, b = 3 uses the high nibble of sl[1] and bits 6 to 7 of sh.
    const int ls = ((sl[b / 2] >> (4 * (b % 2))) & 0xF) | (((sh >> (2 * b)) & 3) << 4);
    sc[b] = d * float(ls - 32);
    for (int j = 0; j < 16; ++j) {
      v[32 * b + j] = kValuesIQ4NL[qs[16 * b + j] & 0xF];
      v[32 * b + j + 16] = kValuesIQ4NL[qs[16 * b + j] >> 4];
    }
  }
}
// The 64 code bytes come first and the f16 scale sits at offset 64. Each 2-bit code minus 1 is the
// value.
void dec_tq2_0(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s + 64);
  for (int g = 0; g < 8; ++g) sc[g] = d;
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 32; ++l) v[128 * c + 32 * k + l] = int8_t(((s[32 * c + l] >> (2 * k)) & 3) - 1);
}
// Multiplying by 3^n wraps the byte, and (q·3) >> 8 then yields a digit from 0 to 2, since q·3 is
// at most 765.
inline int trit(uint8_t b, int n) {
  static constexpr uint8_t kPow3[5] = {1, 3, 9, 27, 81};
  const uint8_t q = uint8_t(b * kPow3[n]);
  return (int(q) * 3) >> 8;
}
void dec_tq1_0(const uint8_t* s, int8_t* v, float* sc, float*) {
  const uint8_t* qs = s;
  const uint8_t* qh = s + 48;
  const float d = h(s + 52);
  for (int g = 0; g < 8; ++g) sc[g] = d;
  // Elements 0 to 159 take 5 digits from each of the first 32 bytes, 160 to 239 take 5 from each
  // of the next 16, and 240 to 255 take 4 from each of the 4 qh bytes. For example, e = 200 is
  // digit 2 of qs[40].
  for (int e = 0; e < 256; ++e) {
    int t;
    if (e < 160) t = trit(qs[e % 32], e / 32);
    else if (e < 240) t = trit(qs[32 + (e - 160) % 16], (e - 160) / 16);
    else t = trit(qh[(e - 240) % 4], (e - 240) / 4);
    v[e] = int8_t(t - 1);
  }
}

// --- Grid i-quants. A value is scale * (grid value with its sign applied);
// the sign is exact, so with the scale computed exactly as the dequantizer
// computes it, scale * v rounds to the same float as the dequantizer's
// (scale * grid) * (+-1).

// Eight grid bytes (byte j = element j), element j negated when bit j of
// `signs` is set.
inline void signed8(uint64_t grid, uint8_t signs, int8_t* v) {
  for (int j = 0; j < 8; ++j) {
    // Byte j of the grid word, lowest first, read as a signed value.
    const int8_t g = int8_t(uint8_t(grid >> (8 * j)));
    v[j] = (signs >> j) & 1 ? int8_t(-g) : g;
  }
}
// Sub-block scale of the IQ2 types from its 4-bit field.
inline float iq2_scale(float d, int ls) { return d * (0.5f + float(ls)) * 0.25f; }

// Each sub-block takes 8 bytes: four grid index bytes, then a 32-bit word holding four 7-bit sign
// indices and a 4-bit scale at the top.
void dec_iq2_xxs(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  for (int b = 0; b < 8; ++b) {
    const uint8_t* idx = s + 2 + 8 * b;
    const uint32_t aux = le32(idx + 4);  // 4 x 7 sign bits, then the scale
    sc[b] = iq2_scale(d, int(aux >> 28));
    for (int l = 0; l < 4; ++l)
      signed8(kGridIQ2XXS[idx[l]], kSignsIQ2XS[(aux >> (7 * l)) & 127], v + 32 * b + 8 * l);
  }
}
// The scale bytes sit after the 32 index words, and each byte gives two scales, one per 16
// elements.
void dec_iq2_xs(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  const uint8_t* scales = s + 66;
  for (int b = 0; b < 8; ++b) {
    sc[2 * b] = iq2_scale(d, scales[b] & 0xF);
    sc[2 * b + 1] = iq2_scale(d, scales[b] >> 4);
    for (int l = 0; l < 4; ++l) {
      const uint16_t q = le16(s + 2 + 2 * (4 * b + l));  // 9-bit index, 7 sign bits
      signed8(kGridIQ2XS[q & 511], kSignsIQ2XS[q >> 9], v + 32 * b + 8 * l);
    }
  }
}
// Grid indices are 10 bits: 8 from qs and 2 from qh[b]. The sign bytes are used directly as masks
// here, with no table lookup.
void dec_iq2_s(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  const uint8_t* qs = s + 2;
  const uint8_t* signs = s + 34;
  const uint8_t* qh = s + 66;
  const uint8_t* scales = s + 74;
  for (int b = 0; b < 8; ++b) {
    sc[2 * b] = iq2_scale(d, scales[b] & 0xF);
    sc[2 * b + 1] = iq2_scale(d, scales[b] >> 4);
    for (int l = 0; l < 4; ++l)
      signed8(kGridIQ2S[qs[4 * b + l] | (((qh[b] >> (2 * l)) & 3) << 8)], signs[4 * b + l], v + 32 * b + 8 * l);
  }
}
// A grid entry holds 4 elements, so two entries are joined into the 8 that signed8 expects. The
// scale is (0.5 + ls) · 0.5 · d.
void dec_iq3_xxs(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  const uint8_t* qs = s + 2;
  for (int b = 0; b < 8; ++b) {
    const uint32_t aux = le32(s + 66 + 4 * b);
    sc[b] = d * (0.5f + float(aux >> 28)) * 0.5f;
    for (int l = 0; l < 4; ++l) {
      const uint64_t g = kGridIQ3XXS[qs[8 * b + 2 * l]] | (uint64_t(kGridIQ3XXS[qs[8 * b + 2 * l + 1]]) << 32);
      signed8(g, kSignsIQ2XS[(aux >> (7 * l)) & 127], v + 32 * b + 8 * l);
    }
  }
}
// Indices are 9 bits, their top bit taken from qh[b]. Scales are d times an odd number from 1 to
// 31.
void dec_iq3_s(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  const uint8_t* qs = s + 2;
  const uint8_t* qh = s + 66;
  const uint8_t* signs = s + 74;
  const uint8_t* scales = s + 106;
  for (int b = 0; b < 8; ++b) {
    sc[b] = d * float(1 + 2 * ((scales[b / 2] >> (4 * (b % 2))) & 0xF));
    for (int m = 0; m < 4; ++m) {
      const int k = 2 * m;
      const uint64_t g = kGridIQ3S[qs[8 * b + k] | (((qh[b] >> k) & 1) << 8)] |
                         (uint64_t(kGridIQ3S[qs[8 * b + k + 1] | (((qh[b] >> (k + 1)) & 1) << 8)]) << 32);
      signed8(g, signs[4 * b + m], v + 32 * b + 8 * m);
    }
  }
}
// IQ1: x = dl * (g + delta) with g in {-1, 0, 1} and delta = +-1/8. Here
// v = 8g +- 1 = 8 (g + delta) exactly and scale = dl / 8, exact as well
// (dl is an fp16 times an odd integer up to 15: neither tiny enough to lose
// bits when divided by 8 nor large enough to overflow). scale * v is then
// the single rounding of the real dl * (g + delta), just like the
// dequantizer's product, so both are the same float.
inline void iq1_group(uint64_t grid, int delta, int8_t* v) {
  // For example, g = -1 with delta = +1 gives -7, which is 8 · (-1 + 1/8).
  for (int j = 0; j < 8; ++j) v[j] = int8_t(8 * int8_t(uint8_t(grid >> (8 * j))) + delta);
}
void dec_iq1_s(const uint8_t* s, int8_t* v, float* sc, float*) {
  const float d = h(s);
  const uint8_t* qs = s + 2;
  for (int b = 0; b < 8; ++b) {
    // Bits 0 to 11 hold the four 3-bit index tops, bits 12 to 14 the scale, and bit 15 the sign of
    // delta.
    const uint16_t hb = le16(s + 34 + 2 * b);
    sc[b] = d * float(2 * ((hb >> 12) & 7) + 1) * 0.125f;
    const int delta = (hb & 0x8000) ? -1 : 1;
    for (int l = 0; l < 4; ++l)
      iq1_group(kGridIQ1S[qs[4 * b + l] | (((hb >> (3 * l)) & 7) << 8)], delta, v + 32 * b + 8 * l);
  }
}
void dec_iq1_m(const uint8_t* s, int8_t* v, float* sc, float*) {
  const uint8_t* qs = s;
  const uint8_t* qh = s + 32;
  uint16_t w[4];
  for (int k = 0; k < 4; ++k) w[k] = le16(s + 48 + 2 * k);
  // The fp16 super-scale is spread over the top nibbles of the scale words.
  const float d =
      f16_to_f32(uint16_t((w[0] >> 12) | ((w[1] >> 8) & 0x00F0) | ((w[2] >> 4) & 0x0F00) | (w[3] & 0xF000)));
  for (int b = 0; b < 8; ++b) {
    // Each 16-bit word holds four 3-bit scales in bits 0 to 11; odd b starts at bit 6. The word's
    // top nibble belongs to the super-scale.
    const int shift = 6 * (b % 2);
    sc[2 * b] = d * float(2 * ((w[b / 2] >> shift) & 7) + 1) * 0.125f;
    sc[2 * b + 1] = d * float(2 * ((w[b / 2] >> (shift + 3)) & 7) + 1) * 0.125f;
    for (int l = 0; l < 4; ++l) {
      const uint8_t hb = uint8_t(qh[2 * b + l / 2] >> (4 * (l % 2)));  // 3 index bits, then the delta sign
      iq1_group(kGridIQ1S[qs[4 * b + l] | ((hb & 7) << 8)], (hb & 8) ? -1 : 1, v + 32 * b + 8 * l);
    }
  }
}

// Row i must hold format i, because format_info indexes by the enum's integer value. The numbers
// agree with each decoder: elements per block, bytes per block, elements per scale slot, and
// whether a min is written. For example, Q4_K has 256 elements in 4 + 12 + 128 = 144 bytes, with 8
// scales of 32. The flag is true exactly for the decoders that write mn. F32, F16 and BF16 have no
// decoder.
constexpr FormatInfo kFormats[kNumFormats] = {
    {WFormat::F32, TensorType::F32, 1, 4, 0, false, ActFormat::F32, nullptr},
    {WFormat::F16, TensorType::F16, 1, 2, 0, false, ActFormat::F32, nullptr},
    {WFormat::BF16, TensorType::BF16, 1, 2, 0, false, ActFormat::F32, nullptr},
    {WFormat::Q4_0, TensorType::Q4_0, 32, 18, 32, false, ActFormat::Q8_32, dec_q4_0},
    {WFormat::Q4_1, TensorType::Q4_1, 32, 20, 32, true, ActFormat::Q8_32, dec_q4_1},
    {WFormat::Q5_0, TensorType::Q5_0, 32, 22, 32, false, ActFormat::Q8_32, dec_q5_0},
    {WFormat::Q5_1, TensorType::Q5_1, 32, 24, 32, true, ActFormat::Q8_32, dec_q5_1},
    {WFormat::Q8_0, TensorType::Q8_0, 32, 34, 32, false, ActFormat::Q8_32, dec_q8_0},
    {WFormat::Q2_K, TensorType::Q2_K, 256, 84, 16, true, ActFormat::Q8_K, dec_q2_k},
    {WFormat::Q3_K, TensorType::Q3_K, 256, 110, 16, false, ActFormat::Q8_K, dec_q3_k},
    {WFormat::Q4_K, TensorType::Q4_K, 256, 144, 32, true, ActFormat::Q8_K, dec_q4_k},
    {WFormat::Q5_K, TensorType::Q5_K, 256, 176, 32, true, ActFormat::Q8_K, dec_q5_k},
    {WFormat::Q6_K, TensorType::Q6_K, 256, 210, 16, false, ActFormat::Q8_K, dec_q6_k},
    {WFormat::IQ4_NL, TensorType::IQ4_NL, 32, 18, 32, false, ActFormat::Q8_32, dec_iq4_nl},
    {WFormat::IQ4_XS, TensorType::IQ4_XS, 256, 136, 32, false, ActFormat::Q8_K, dec_iq4_xs},
    {WFormat::Q1_0, TensorType::Q1_0, 128, 18, 32, false, ActFormat::Q8_32, dec_q1_0},
    {WFormat::Q2_0, TensorType::Q2_0, 64, 18, 32, false, ActFormat::Q8_32, dec_q2_0<64>},
    {WFormat::Q2_0W, TensorType::Q2_0, 128, 34, 32, false, ActFormat::Q8_32, dec_q2_0<128>},
    {WFormat::TQ1_0, TensorType::TQ1_0, 256, 54, 32, false, ActFormat::Q8_K, dec_tq1_0},
    {WFormat::TQ2_0, TensorType::TQ2_0, 256, 66, 32, false, ActFormat::Q8_K, dec_tq2_0},
    {WFormat::MXFP4, TensorType::MXFP4, 32, 17, 32, false, ActFormat::Q8_32, dec_mxfp4},
    {WFormat::NVFP4, TensorType::NVFP4, 64, 36, 16, false, ActFormat::Q8_32, dec_nvfp4},
    {WFormat::IQ2_XXS, TensorType::IQ2_XXS, 256, 66, 32, false, ActFormat::Q8_K, dec_iq2_xxs},
    {WFormat::IQ2_XS, TensorType::IQ2_XS, 256, 74, 16, false, ActFormat::Q8_K, dec_iq2_xs},
    {WFormat::IQ2_S, TensorType::IQ2_S, 256, 82, 16, false, ActFormat::Q8_K, dec_iq2_s},
    {WFormat::IQ3_XXS, TensorType::IQ3_XXS, 256, 98, 32, false, ActFormat::Q8_K, dec_iq3_xxs},
    {WFormat::IQ3_S, TensorType::IQ3_S, 256, 110, 32, false, ActFormat::Q8_K, dec_iq3_s},
    {WFormat::IQ1_S, TensorType::IQ1_S, 256, 50, 32, false, ActFormat::Q8_K, dec_iq1_s},
    {WFormat::IQ1_M, TensorType::IQ1_M, 256, 56, 16, false, ActFormat::Q8_K, dec_iq1_m},
};

}  // namespace

const FormatInfo& format_info(WFormat f) { return kFormats[int(f)]; }

// The first row of the type wins. Q2_0 has two rows, and `wide` picks the 128-element one. With no
// match, it returns false and leaves *out unchanged.
bool format_for(TensorType type, bool wide, WFormat* out) {
  for (const auto& fi : kFormats) {
    if (fi.type != type) continue;
    if (type == TensorType::Q2_0 && (fi.fmt == WFormat::Q2_0W) != wide) continue;
    *out = fi.fmt;
    return true;
  }
  return false;
}

}  // namespace quarn::kernels::detail
