// Packed block layouts of every GGML block type, exactly as they sit in a
// GGUF file (little-endian, no padding). Blocks of a tensor follow each
// other with no alignment beyond the tensor start, so a block can start at
// any byte address: every struct here is packed to alignment 1 and may be
// laid over raw file bytes. fp16 fields are kept as their raw bits (`uint16_t`,
// decode with f16_to_f32 from tensor/half.h).
//
// Element order inside a block is not the obvious one for most types; see
// the comments and dequantize.cpp for the exact mapping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

constexpr int kQK4_0 = 32;
constexpr int kQK4_1 = 32;
constexpr int kQK5_0 = 32;
constexpr int kQK5_1 = 32;
constexpr int kQK8_0 = 32;
constexpr int kQK8_1 = 32;
constexpr int kQK4_NL = 32;
constexpr int kQKMXFP4 = 32;
constexpr int kQKNVFP4 = 64;
constexpr int kQKNVFP4Sub = 16;
constexpr int kQK1_0 = 128;
constexpr int kQK2_0 = 64;        // the usual Q2_0 layout (18-byte blocks)
constexpr int kQK2_0Wide = 128;   // the wide Q2_0 layout (34-byte blocks)
constexpr int kQK_K = 256;        // K-quant / i-quant super-block
constexpr int kKScaleBytes = 12;  // packed 6-bit scales/mins of Q4_K, Q5_K

#pragma pack(push, 1)

// --- 32-element legacy formats. Byte j of qs holds element j in its low
// nibble and element j+16 in its high nibble.
struct BlockQ4_0 {
  uint16_t d;               // fp16 scale
  uint8_t qs[kQK4_0 / 2];   // x = (q - 8) * d
};
struct BlockQ4_1 {
  uint16_t d;               // fp16 scale
  uint16_t m;               // fp16 min
  uint8_t qs[kQK4_1 / 2];   // x = q * d + m
};
struct BlockQ5_0 {
  uint16_t d;
  uint8_t qh[4];            // bit e of the little-endian u32 = bit 4 of element e
  uint8_t qs[kQK5_0 / 2];   // x = (q - 16) * d
};
struct BlockQ5_1 {
  uint16_t d;
  uint16_t m;
  uint8_t qh[4];
  uint8_t qs[kQK5_1 / 2];   // x = q * d + m
};
struct BlockQ8_0 {
  uint16_t d;
  int8_t qs[kQK8_0];        // x = q * d
};
struct BlockQ8_1 {
  uint16_t d;
  uint16_t s;               // fp16(d * sum(qs))
  int8_t qs[kQK8_1];
};

// --- 1- and 2-bit "0" formats.
struct BlockQ1_0 {
  uint16_t d;
  uint8_t qs[kQK1_0 / 8];   // bit (e & 7) of byte e/8: 1 -> +d, 0 -> -d
};
struct BlockQ2_0 {
  uint16_t d;
  uint8_t qs[kQK2_0 / 4];   // bits 2(e&3).. of byte e/4: x = (q - 1) * d
};
struct BlockQ2_0Wide {
  uint16_t d;
  uint8_t qs[kQK2_0Wide / 4];  // same packing, 128 elements per scale
};

// --- K-quants (256 elements).
struct BlockQ2_K {
  uint8_t scales[kQK_K / 16];  // low nibble: scale, high nibble: min, per 16
  uint8_t qs[kQK_K / 4];       // 2-bit plane
  uint16_t d;
  uint16_t dmin;
};
struct BlockQ3_K {
  uint8_t hmask[kQK_K / 8];    // high-bit plane (set = no -4 offset)
  uint8_t qs[kQK_K / 4];       // 2-bit plane
  uint8_t scales[12];          // 16 signed 6-bit scales, offset 32
  uint16_t d;
};
struct BlockQ4_K {
  uint16_t d;
  uint16_t dmin;
  uint8_t scales[kKScaleBytes];  // 8 x (6-bit scale, 6-bit min)
  uint8_t qs[kQK_K / 2];
};
struct BlockQ5_K {
  uint16_t d;
  uint16_t dmin;
  uint8_t scales[kKScaleBytes];
  uint8_t qh[kQK_K / 8];
  uint8_t qs[kQK_K / 2];
};
struct BlockQ6_K {
  uint8_t ql[kQK_K / 2];
  uint8_t qh[kQK_K / 4];
  int8_t scales[kQK_K / 16];
  uint16_t d;
};
struct BlockQ8_K {
  float d;                       // f32 scale
  int8_t qs[kQK_K];
  int16_t bsums[kQK_K / 16];     // sum of each 16 codes
};

// --- ternary.
struct BlockTQ1_0 {
  uint8_t qs[(kQK_K - 4 * kQK_K / 64) / 5];  // 48 bytes, 5 trits each
  uint8_t qh[kQK_K / 64];                    // 4 bytes, 4 trits each
  uint16_t d;
};
struct BlockTQ2_0 {
  uint8_t qs[kQK_K / 4];
  uint16_t d;
};

// --- fp4.
struct BlockMXFP4 {
  uint8_t e;                  // E8M0 shared exponent
  uint8_t qs[kQKMXFP4 / 2];   // E2M1 nibbles, Q4_0 nibble order
};
struct BlockNVFP4 {
  uint8_t d[kQKNVFP4 / kQKNVFP4Sub];  // UE4M3 scale per 16
  uint8_t qs[kQKNVFP4 / 2];
};

// --- non-linear 4-bit.
struct BlockIQ4_NL {
  uint16_t d;
  uint8_t qs[kQK4_NL / 2];
};
struct BlockIQ4_XS {
  uint16_t d;
  uint16_t scales_h;
  uint8_t scales_l[kQK_K / 64];
  uint8_t qs[kQK_K / 2];
};

// --- grid i-quants.
struct BlockIQ2_XXS {
  uint16_t d;
  uint16_t qs[kQK_K / 8];
};
struct BlockIQ2_XS {
  uint16_t d;
  uint16_t qs[kQK_K / 8];
  uint8_t scales[kQK_K / 32];
};
struct BlockIQ2_S {
  uint16_t d;
  uint8_t qs[kQK_K / 4];       // 32 index bytes followed by 32 sign bytes
  uint8_t qh[kQK_K / 32];
  uint8_t scales[kQK_K / 32];
};
struct BlockIQ3_XXS {
  uint16_t d;
  uint8_t qs[3 * kQK_K / 8];   // 64 index bytes followed by 8 x u32 scales+signs
};
struct BlockIQ3_S {
  uint16_t d;
  uint8_t qs[kQK_K / 4];
  uint8_t qh[kQK_K / 32];
  uint8_t signs[kQK_K / 8];
  uint8_t scales[kQK_K / 64];
};
struct BlockIQ1_S {
  uint16_t d;
  uint8_t qs[kQK_K / 8];
  uint16_t qh[kQK_K / 32];
};
struct BlockIQ1_M {
  uint8_t qs[kQK_K / 8];
  uint8_t qh[kQK_K / 16];
  uint8_t scales[kQK_K / 32];  // 4 x u16; the fp16 super-scale is in their top nibbles
};

#pragma pack(pop)

static_assert(sizeof(BlockQ4_0) == 18 && alignof(BlockQ4_0) == 1);
static_assert(sizeof(BlockQ4_1) == 20);
static_assert(sizeof(BlockQ5_0) == 22);
static_assert(sizeof(BlockQ5_1) == 24);
static_assert(sizeof(BlockQ8_0) == 34);
static_assert(sizeof(BlockQ8_1) == 36);
static_assert(sizeof(BlockQ1_0) == 18);
static_assert(sizeof(BlockQ2_0) == 18);
static_assert(sizeof(BlockQ2_0Wide) == 34);
static_assert(sizeof(BlockQ2_K) == 84);
static_assert(sizeof(BlockQ3_K) == 110);
static_assert(sizeof(BlockQ4_K) == 144);
static_assert(sizeof(BlockQ5_K) == 176);
static_assert(sizeof(BlockQ6_K) == 210);
static_assert(sizeof(BlockQ8_K) == 292 && alignof(BlockQ8_K) == 1);
static_assert(sizeof(BlockTQ1_0) == 54);
static_assert(sizeof(BlockTQ2_0) == 66);
static_assert(sizeof(BlockMXFP4) == 17);
static_assert(sizeof(BlockNVFP4) == 36);
static_assert(sizeof(BlockIQ4_NL) == 18);
static_assert(sizeof(BlockIQ4_XS) == 136);
static_assert(sizeof(BlockIQ2_XXS) == 66);
static_assert(sizeof(BlockIQ2_XS) == 74);
static_assert(sizeof(BlockIQ2_S) == 82);
static_assert(sizeof(BlockIQ3_XXS) == 98);
static_assert(sizeof(BlockIQ3_S) == 110);
static_assert(sizeof(BlockIQ1_S) == 50);
static_assert(sizeof(BlockIQ1_M) == 56);

// Non-linear 4-bit codebook (IQ4_NL, IQ4_XS).
inline constexpr int8_t kValuesIQ4NL[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                            1,    13,   25,  38,  53,  69,  89,  113};
// Twice the E2M1 value of each fp4 code (MXFP4, NVFP4); bit 3 is the sign.
inline constexpr int8_t kValuesFP4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

}  // namespace quarn
