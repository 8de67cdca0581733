// Block decoders. Each follows the reference evaluation order in f32 so the
// outputs are bit-identical to the reference engine's.
#include <cstring>

#include "quant/blocks.h"
#include "quant/iq_grids.h"
#include "quant/quant_impl.h"
#include "tensor/half.h"

namespace quarn::quant_detail {
namespace {

// Copies the block into a local struct with memcpy, so a block can sit at any byte address of the
// source buffer and is read without aligned or type-punned loads.
template <class B>
inline B load_block(const uint8_t* p) {
  B b;
  std::memcpy(&b, p, sizeof(B));
  return b;
}

// Joins the four bytes least significant first, so the result is the file's little-endian value on
// any host byte order.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Low nibble of byte j is element j, high nibble element j + 16.
inline int nib32(const uint8_t* qs, int e) { return e < 16 ? (qs[e] & 0xF) : (qs[e - 16] >> 4); }

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Element j of an 8- or 4-value grid entry.
inline float grid_at(uint64_t entry, int j) { return float(int8_t(uint8_t(entry >> (8 * j)))); }

// 2-bit plane of Q2_K/Q3_K: element e in byte 32*(e/128) + e%32 at shift 2*((e%128)/32).
inline int plane2(const uint8_t* qs, int e) { return (qs[32 * (e / 128) + (e % 32)] >> (2 * ((e % 128) / 32))) & 3; }

// 6-bit scale and min of sub-block j of the 12-byte Q4_K/Q5_K packing.
inline void k_scale_min(const uint8_t* s, int j, int& sc, int& m) {
  // Sub-blocks 0..3 keep scale and min in the low six bits of bytes j and j+4. Sub-blocks 4..7
  // take their low four bits from the two nibbles of byte j+4 and their top two bits from bits
  // 6..7 of byte j-4 (scale) and byte j (min). Both outputs fall in 0..63.
  if (j < 4) {
    sc = s[j] & 63;
    m = s[j + 4] & 63;
  } else {
    // For j = 5: sc = (s[9] & 0xF) | (s[1] >> 6) << 4, and m = (s[9] >> 4) | (s[5] >> 6) << 4.
    sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
    m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
  }
}

// 4-bit code of element e of a Q4_K/Q5_K block: 64-chunks, low nibbles first.
inline int nib_k(const uint8_t* qs, int e) {
  // Each 64-element chunk owns 32 bytes: its first 32 elements are the low nibbles and the next 32
  // the high nibbles of the same bytes. For e = 100: c = 1, r = 36, so the code is qs[36] >> 4.
  int c = e / 64, r = e % 64;
  return r < 32 ? (qs[32 * c + r] & 0xF) : (qs[32 * c + r - 32] >> 4);
}

// E8M0 exponent -> 2^(e-128) (half the MX scale; the fp4 table is doubled).
inline float e8m0_half(uint8_t e) {
  // For e >= 2 the bits form a normal float with biased exponent e - 1, which is 2^(e-128). For e
  // = 0 and 1 the bits are subnormals 2^21 and 2^22 times 2^-149, giving 2^-128 and 2^-127 on the
  // same curve.
  uint32_t bits = e < 2 ? (0x00200000u << e) : (uint32_t(e - 1) << 23);
  return bits_f32(bits);
}

// UE4M3 scale -> its value times 0.5; 0 and 0x7F decode to 0.
inline float ue4m3_half(uint8_t u) {
  if (u == 0 || u == 0x7F) return 0.0f;
  int E = (u >> 3) & 15, M = u & 7;
  // Exponent field 0 is subnormal, M * 2^-9; other exponents give (1 + M/8) * 2^(E-7). For u =
  // 0x38: E = 7, M = 0, value 1, returned as 0.5 to match the doubled fp4 table.
  float v = E == 0 ? float(M) * (1.0f / 512.0f) : (1.0f + float(M) / 8.0f) * bits_f32(uint32_t(E - 7 + 127) << 23);
  return v * 0.5f;
}

}  // namespace

// Here and in the f16 and bf16 decoders nb counts elements, not blocks. This one is a raw copy of
// nb * 4 bytes, so dst receives the file's bit patterns as host floats.
void dequant_f32(const uint8_t* src, float* dst, int64_t nb) { std::memcpy(dst, src, size_t(nb) * 4); }

void dequant_f16(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i) dst[i] = f16_to_f32(uint16_t(src[2 * i] | (src[2 * i + 1] << 8)));
}

void dequant_bf16(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i) dst[i] = bf16_to_f32(uint16_t(src[2 * i] | (src[2 * i + 1] << 8)));
}

// In this and every block decoder nb counts blocks. src advances by the packed block size and dst
// by the block's element count, so dst must hold nb times that many floats.
void dequant_q4_0(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ4_0), dst += kQK4_0) {
    auto b = load_block<BlockQ4_0>(src);
    const float d = f16_to_f32(b.d);
    // Codes 0..15 map to -8..7 times d; code 3 with d = 0.5 gives -2.5.
    for (int e = 0; e < 32; ++e) dst[e] = float(nib32(b.qs, e) - 8) * d;
  }
}

void dequant_q4_1(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ4_1), dst += kQK4_1) {
    auto b = load_block<BlockQ4_1>(src);
    const float d = f16_to_f32(b.d), m = f16_to_f32(b.m);
    for (int e = 0; e < 32; ++e) dst[e] = float(nib32(b.qs, e)) * d + m;
  }
}

void dequant_q5_0(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ5_0), dst += kQK5_0) {
    auto b = load_block<BlockQ5_0>(src);
    const float d = f16_to_f32(b.d);
    const uint32_t qh = le32(b.qh);
    for (int e = 0; e < 32; ++e) {
      // The fifth bit is bit e of the qh word, giving codes 0..31, which the -16 below centres.
      // For e = 20 the nibble is qs[4] >> 4 and the top bit is bit 20 of qh.
      int q = nib32(b.qs, e) | int(((qh >> e) & 1) << 4);
      dst[e] = float(q - 16) * d;
    }
  }
}

void dequant_q5_1(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ5_1), dst += kQK5_1) {
    auto b = load_block<BlockQ5_1>(src);
    const float d = f16_to_f32(b.d), m = f16_to_f32(b.m);
    const uint32_t qh = le32(b.qh);
    for (int e = 0; e < 32; ++e) {
      int q = nib32(b.qs, e) | int(((qh >> e) & 1) << 4);
      dst[e] = float(q) * d + m;
    }
  }
}

void dequant_q8_0(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ8_0), dst += kQK8_0) {
    auto b = load_block<BlockQ8_0>(src);
    const float d = f16_to_f32(b.d);
    for (int e = 0; e < 32; ++e) dst[e] = float(b.qs[e]) * d;
  }
}

void dequant_q1_0(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ1_0), dst += kQK1_0) {
    auto b = load_block<BlockQ1_0>(src);
    const float d = f16_to_f32(b.d);
    // Only +d and -d occur, with no zero; e = 13 reads bit 5 of byte 1.
    for (int e = 0; e < kQK1_0; ++e) dst[e] = ((b.qs[e >> 3] >> (e & 7)) & 1) ? d : -d;
  }
}

namespace {
// Shared by the 64- and 128-element Q2_0 layouts, which differ only in block type and element
// count.
template <class B, int QK>
void dequant_q2_0_impl(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(B), dst += QK) {
    auto b = load_block<B>(src);
    const float d = f16_to_f32(b.d);
    // Codes 0..3 become -1, 0, 1, 2 times d; e = 6 reads bits 4..5 of byte 1.
    for (int e = 0; e < QK; ++e) dst[e] = float(int((b.qs[e >> 2] >> (2 * (e & 3))) & 3) - 1) * d;
  }
}
}  // namespace

void dequant_q2_0(const uint8_t* src, float* dst, int64_t nb) {
  dequant_q2_0_impl<BlockQ2_0, kQK2_0>(src, dst, nb);
}
void dequant_q2_0_wide(const uint8_t* src, float* dst, int64_t nb) {
  dequant_q2_0_impl<BlockQ2_0Wide, kQK2_0Wide>(src, dst, nb);
}

// Sixteen groups of 16 elements, each with a 4-bit scale and a 4-bit min in one byte: x =
// d*scale*q - dmin*min.
void dequant_q2_k(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ2_K), dst += kQK_K) {
    auto b = load_block<BlockQ2_K>(src);
    const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
    for (int g = 0; g < 16; ++g) {
      const float dl = d * float(b.scales[g] & 0xF);
      const float ml = dmin * float(b.scales[g] >> 4);
      // For e = 200, plane2 reads byte 32 + 8 = 40 at shift 2 * (72 / 32) = 4.
      for (int e = 16 * g; e < 16 * g + 16; ++e) dst[e] = dl * float(plane2(b.qs, e)) - ml;
    }
  }
}

void dequant_q3_k(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ3_K), dst += kQK_K) {
    auto b = load_block<BlockQ3_K>(src);
    const float d = f16_to_f32(b.d);
    for (int g = 0; g < 16; ++g) {
      // The 6-bit group scale is split in two. Its low four bits are a nibble of bytes 0..7: the
      // low nibble for groups 0..7, the high nibble for groups 8..15. Its top two bits come from
      // bytes 8..11. For g = 13: lo4 = scales[5] >> 4 and hi2 = (scales[9] >> 6) & 3. Subtracting
      // 32 yields -32..31.
      int lo4 = g < 8 ? (b.scales[g] & 0xF) : (b.scales[g - 8] >> 4);
      int hi2 = (b.scales[8 + g % 4] >> (2 * (g / 4))) & 3;
      const float dl = d * float((lo4 | (hi2 << 4)) - 32);
      for (int e = 16 * g; e < 16 * g + 16; ++e) {
        // A clear bit lowers the 2-bit code by 4, so codes span -4..3.
        int hbit = (b.hmask[e % 32] >> (e / 32)) & 1;
        dst[e] = dl * float(plane2(b.qs, e) - (hbit ? 0 : 4));
      }
    }
  }
}

void dequant_q4_k(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ4_K), dst += kQK_K) {
    auto b = load_block<BlockQ4_K>(src);
    const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
    for (int j = 0; j < 8; ++j) {
      int sc, m;
      k_scale_min(b.scales, j, sc, m);
      const float d1 = d * float(sc), m1 = dmin * float(m);
      for (int e = 32 * j; e < 32 * j + 32; ++e) dst[e] = d1 * float(nib_k(b.qs, e)) - m1;
    }
  }
}

void dequant_q5_k(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ5_K), dst += kQK_K) {
    auto b = load_block<BlockQ5_K>(src);
    const float d = f16_to_f32(b.d), dmin = f16_to_f32(b.dmin);
    for (int j = 0; j < 8; ++j) {
      int sc, m;
      k_scale_min(b.scales, j, sc, m);
      const float d1 = d * float(sc), m1 = dmin * float(m);
      for (int e = 32 * j; e < 32 * j + 32; ++e) {
        // The fifth bit is bit e/32 of qh[e%32] and adds 16, so codes range 0..31.
        int q = nib_k(b.qs, e) + 16 * ((b.qh[e % 32] >> (e / 32)) & 1);
        dst[e] = d1 * float(q) - m1;
      }
    }
  }
}

void dequant_q6_k(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ6_K), dst += kQK_K) {
    auto b = load_block<BlockQ6_K>(src);
    const float d = f16_to_f32(b.d);
    for (int e = 0; e < kQK_K; ++e) {
      // Each 128-element half uses 64 ql bytes and 32 qh bytes. For e = 200: half 1, r = 72, k =
      // 2, l = 8, so the low four bits are ql[72] >> 4 and the top two are (qh[40] >> 4) & 3. The
      // 6-bit code minus 32 lies in -32..31.
      int half = e / 128, r = e % 128, k = r / 32, l = r % 32;
      uint8_t lb = b.ql[64 * half + (k & 1) * 32 + l];
      int low4 = k < 2 ? (lb & 0xF) : (lb >> 4);
      int hi2 = (b.qh[32 * half + l] >> (2 * k)) & 3;
      int q = (low4 | (hi2 << 4)) - 32;
      dst[e] = d * float(b.scales[e / 16]) * float(q);
    }
  }
}

void dequant_q8_k(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockQ8_K), dst += kQK_K) {
    auto b = load_block<BlockQ8_K>(src);
    for (int e = 0; e < kQK_K; ++e) dst[e] = b.d * float(b.qs[e]);
  }
}

void dequant_tq1_0(const uint8_t* src, float* dst, int64_t nb) {
  static constexpr uint8_t kPow3[5] = {1, 3, 9, 27, 81};
  // Multiplying by 3^n and wrapping modulo 256 through the uint8_t cast brings trit n to the top.
  // Times 3 then >> 8 reads that trit as 0..2. For byte 128 and n = 0: 128 * 3 = 384, and >> 8
  // gives 1.
  auto trit = [](uint8_t byte, int n) { return int((uint16_t(uint8_t(byte * kPow3[n])) * 3) >> 8); };
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockTQ1_0), dst += kQK_K) {
    auto b = load_block<BlockTQ1_0>(src);
    const float d = f16_to_f32(b.d);
    for (int e = 0; e < kQK_K; ++e) {
      int t;
      // Elements 0..159 take five trits from each of qs[0..31], elements 160..239 take five trits
      // from each of qs[32..47], and elements 240..255 take four trits from each qh byte. For
      // example, e = 170 reads trit 0 of qs[42]. Trits 0, 1, 2 decode to -d, 0, +d.
      if (e < 160) t = trit(b.qs[e % 32], e / 32);
      else if (e < 240) t = trit(b.qs[32 + (e - 160) % 16], (e - 160) / 16);
      else t = trit(b.qh[(e - 240) % 4], (e - 240) / 4);
      dst[e] = float(t - 1) * d;
    }
  }
}

void dequant_tq2_0(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockTQ2_0), dst += kQK_K) {
    auto b = load_block<BlockTQ2_0>(src);
    const float d = f16_to_f32(b.d);
    for (int e = 0; e < kQK_K; ++e) {
      int c = e / 128, r = e % 128;
      // Each 128-element chunk has 32 bytes, and element r is in byte r%32 at shift 2*(r/32).
      // Codes 0..3 give -1..2 times d.
      int q = (b.qs[32 * c + r % 32] >> (2 * (r / 32))) & 3;
      dst[e] = float(q - 1) * d;
    }
  }
}

void dequant_mxfp4(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockMXFP4), dst += kQKMXFP4) {
    auto b = load_block<BlockMXFP4>(src);
    // Half the scale times the doubled table gives E2M1 * 2^(e-127): e = 127 with code 7 (table
    // value 12) gives 12 * 0.5 = 6.
    const float d = e8m0_half(b.e);
    for (int e = 0; e < 32; ++e) dst[e] = float(kValuesFP4[nib32(b.qs, e)]) * d;
  }
}

void dequant_nvfp4(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockNVFP4), dst += kQKNVFP4) {
    auto b = load_block<BlockNVFP4>(src);
    for (int s = 0; s < 4; ++s) {
      const float d = ue4m3_half(b.d[s]);
      for (int r = 0; r < 16; ++r) {
        // Each sub-block has 8 bytes: elements 0..7 are their low nibbles and 8..15 their high
        // nibbles, so r = 11 is the high nibble of qs[8*s + 3].
        uint8_t byte = b.qs[8 * s + r % 8];
        int nib = r < 8 ? (byte & 0xF) : (byte >> 4);
        dst[16 * s + r] = float(kValuesFP4[nib]) * d;
      }
    }
  }
}

void dequant_iq4_nl(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ4_NL), dst += kQK4_NL) {
    auto b = load_block<BlockIQ4_NL>(src);
    const float d = f16_to_f32(b.d);
    // Codes index the fixed 16-entry codebook instead of a linear range; code 0 gives -127 * d.
    for (int e = 0; e < 32; ++e) dst[e] = d * float(kValuesIQ4NL[nib32(b.qs, e)]);
  }
}

void dequant_iq4_xs(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ4_XS), dst += kQK_K) {
    auto b = load_block<BlockIQ4_XS>(src);
    const float d = f16_to_f32(b.d);
    for (int sb = 0; sb < 8; ++sb) {
      // The 6-bit scale joins a nibble of scales_l (the low one for even sb) with two bits of
      // scales_h at 2*sb. For sb = 3 that is scales_l[1] >> 4 and (scales_h >> 6) & 3, then minus
      // 32. Each sub-block reads its own 16 qs bytes.
      int ls = ((b.scales_l[sb / 2] >> (4 * (sb % 2))) & 0xF) | (((b.scales_h >> (2 * sb)) & 3) << 4);
      const float dl = d * float(ls - 32);
      for (int r = 0; r < 32; ++r) dst[32 * sb + r] = dl * float(kValuesIQ4NL[nib32(b.qs + 16 * sb, r)]);
    }
  }
}

// Reads raw bytes without load_block: d is the first two bytes, and each of the eight sub-blocks
// owns the next 8 bytes.
void dequant_iq2_xxs(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ2_XXS), dst += kQK_K) {
    const float d = f16_to_f32(le16(src));
    for (int sb = 0; sb < 8; ++sb) {
      const uint8_t* a0 = src + 2 + 8 * sb;
      // A sub-block's first four bytes are grid indices. The following u32 holds four 7-bit
      // sign-pattern indices in bits 0..27 and a 4-bit scale in bits 28..31.
      const uint32_t a1 = le32(a0 + 4);
      // A scale of 3 gives d * 3.5 * 0.25 = 0.875 d.
      const float db = d * (0.5f + float(a1 >> 28)) * 0.25f;
      for (int l = 0; l < 4; ++l) {
        const uint64_t g = kGridIQ2XXS[a0[l]];
        const uint8_t signs = kSignsIQ2XS[(a1 >> (7 * l)) & 127];
        for (int j = 0; j < 8; ++j)
          dst[32 * sb + 8 * l + j] = db * grid_at(g, j) * ((signs >> j) & 1 ? -1.0f : 1.0f);
      }
    }
  }
}

void dequant_iq2_xs(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ2_XS), dst += kQK_K) {
    auto b = load_block<BlockIQ2_XS>(src);
    const float d = f16_to_f32(b.d);
    for (int sb = 0; sb < 8; ++sb) {
      const float db[2] = {d * (0.5f + float(b.scales[sb] & 0xF)) * 0.25f,
                           d * (0.5f + float(b.scales[sb] >> 4)) * 0.25f};
      for (int l = 0; l < 4; ++l) {
        // The low 9 bits pick one of 512 grid entries and the top 7 bits pick the sign pattern.
        // Groups 0..1 use the low scale nibble and groups 2..3 the high one.
        const uint16_t v = b.qs[4 * sb + l];
        const uint64_t g = kGridIQ2XS[v & 511];
        const uint8_t signs = kSignsIQ2XS[v >> 9];
        for (int j = 0; j < 8; ++j)
          dst[32 * sb + 8 * l + j] = db[l / 2] * grid_at(g, j) * ((signs >> j) & 1 ? -1.0f : 1.0f);
      }
    }
  }
}

void dequant_iq2_s(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ2_S), dst += kQK_K) {
    auto b = load_block<BlockIQ2_S>(src);
    const float d = f16_to_f32(b.d);
    const uint8_t* signs_all = b.qs + kQK_K / 8;
    for (int sb = 0; sb < 8; ++sb) {
      const float db[2] = {d * (0.5f + float(b.scales[sb] & 0xF)) * 0.25f,
                           d * (0.5f + float(b.scales[sb] >> 4)) * 0.25f};
      for (int l = 0; l < 4; ++l) {
        // The grid index has 10 bits: the qs byte plus two bits of qh[sb] at 2*l. Signs are stored
        // as plain bytes in the second half of qs, and bit j negates element j.
        const uint64_t g = kGridIQ2S[b.qs[4 * sb + l] | (((b.qh[sb] >> (2 * l)) & 3) << 8)];
        const uint8_t signs = signs_all[4 * sb + l];
        for (int j = 0; j < 8; ++j)
          dst[32 * sb + 8 * l + j] = db[l / 2] * grid_at(g, j) * ((signs >> j) & 1 ? -1.0f : 1.0f);
      }
    }
  }
}

void dequant_iq3_xxs(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ3_XXS), dst += kQK_K) {
    auto b = load_block<BlockIQ3_XXS>(src);
    const float d = f16_to_f32(b.d);
    const uint8_t* qs = b.qs;
    const uint8_t* sas = b.qs + kQK_K / 4;
    for (int sb = 0; sb < 8; ++sb) {
      const uint32_t a = le32(sas + 4 * sb);
      // Each grid entry holds four values, so each 8-element group reads two indices. The factor
      // here is 0.5, against 0.25 in the 2-bit types.
      const float db = d * (0.5f + float(a >> 28)) * 0.5f;
      for (int l = 0; l < 4; ++l) {
        const uint8_t signs = kSignsIQ2XS[(a >> (7 * l)) & 127];
        const uint32_t g1 = kGridIQ3XXS[qs[8 * sb + 2 * l]], g2 = kGridIQ3XXS[qs[8 * sb + 2 * l + 1]];
        for (int j = 0; j < 8; ++j) {
          const float g = grid_at(j < 4 ? g1 : g2, j & 3);
          dst[32 * sb + 8 * l + j] = db * g * ((signs >> j) & 1 ? -1.0f : 1.0f);
        }
      }
    }
  }
}

void dequant_iq3_s(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ3_S), dst += kQK_K) {
    auto b = load_block<BlockIQ3_S>(src);
    const float d = f16_to_f32(b.d);
    for (int sb = 0; sb < 8; ++sb) {
      // Scales are odd values 1..31, one nibble per sub-block; sb = 5 uses scales[2] >> 4.
      const float db = d * float(1 + 2 * ((b.scales[sb / 2] >> (4 * (sb % 2))) & 0xF));
      for (int k = 0; k < 8; ++k) {
        const uint32_t g = kGridIQ3S[b.qs[8 * sb + k] | (((b.qh[sb] >> k) & 1) << 8)];
        for (int j = 0; j < 4; ++j) {
          const int r = 4 * k + j;
          // One sign bit per element, with four bytes per sub-block.
          const bool neg = (b.signs[4 * sb + r / 8] >> (r % 8)) & 1;
          dst[32 * sb + r] = db * grid_at(g, j) * (neg ? -1.0f : 1.0f);
        }
      }
    }
  }
}

void dequant_iq1_s(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ1_S), dst += kQK_K) {
    auto b = load_block<BlockIQ1_S>(src);
    const float d = f16_to_f32(b.d);
    for (int sb = 0; sb < 8; ++sb) {
      // Bits 0..11 give three high index bits per group, bits 12..14 an odd scale, and bit 15 the
      // sign of the 0.125 shift added to every grid value. For h = 0x9000: dl = 3d and delta =
      // -0.125.
      const uint16_t h = b.qh[sb];
      const float dl = d * float(2 * ((h >> 12) & 7) + 1);
      const float delta = (h & 0x8000) ? -0.125f : 0.125f;
      for (int l = 0; l < 4; ++l) {
        const uint64_t g = kGridIQ1S[b.qs[4 * sb + l] | (((h >> (3 * l)) & 7) << 8)];
        for (int j = 0; j < 8; ++j) dst[32 * sb + 8 * l + j] = dl * (grid_at(g, j) + delta);
      }
    }
  }
}

void dequant_iq1_m(const uint8_t* src, float* dst, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, src += sizeof(BlockIQ1_M), dst += kQK_K) {
    auto b = load_block<BlockIQ1_M>(src);
    uint16_t sc[4];
    for (int k = 0; k < 4; ++k) sc[k] = le16(b.scales + 2 * k);
    // The fp16 super-scale is built from the top nibble of each scale word: sc[0] gives bits 0..3,
    // and so on up to sc[3] giving bits 12..15.
    const uint16_t dbits = uint16_t((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) |
                                    (sc[3] & 0xF000));
    const float d = f16_to_f32(dbits);
    for (int sb = 0; sb < 8; ++sb) {
      const uint16_t w = sc[sb / 2];
      const int shift = 6 * (sb % 2);
      // Each word serves two sub-blocks. Even sb uses bits 0..5 and odd sb bits 6..11, as two
      // 3-bit scales for groups 0..1 and 2..3.
      const float dl[2] = {d * float(2 * ((w >> shift) & 7) + 1), d * float(2 * ((w >> (shift + 3)) & 7) + 1)};
      for (int l = 0; l < 4; ++l) {
        // One qh byte covers two groups: the low nibble for even l and the high nibble for odd l.
        // Each nibble holds three index bits and a delta sign bit.
        const uint8_t hb = b.qh[2 * sb + l / 2];
        const int hi = (l % 2 == 0) ? (hb & 7) : ((hb >> 4) & 7);
        const bool dbit = (l % 2 == 0) ? (hb & 0x08) : (hb & 0x80);
        const float delta = dbit ? -0.125f : 0.125f;
        const uint64_t g = kGridIQ1S[b.qs[4 * sb + l] | (hi << 8)];
        for (int j = 0; j < 8; ++j) dst[32 * sb + 8 * l + j] = dl[l / 2] * (grid_at(g, j) + delta);
      }
    }
  }
}

}  // namespace quarn::quant_detail
