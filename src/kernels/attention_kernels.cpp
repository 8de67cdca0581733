// Cache formats, the portable attention table and the choice of table.
#include "kernels/attention_kernels.h"

#include <cmath>
#include <cstring>

#include "tensor/half.h"

// The portable table's 16-lane vectors never cross a call boundary.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace quarn::kernels {

// Returns "?" for a value outside the enum.
std::string_view kv_type_name(KvType t) {
  switch (t) {
    case KvType::F32: return "f32";
    case KvType::F16: return "f16";
    case KvType::Q8_0: return "q8_0";
  }
  return "?";
}

// Matches exact names only; an unknown name gives nullopt.
std::optional<KvType> kv_type_from_name(std::string_view name) {
  for (KvType t : {KvType::F32, KvType::F16, KvType::Q8_0})
    if (name == kv_type_name(t)) return t;
  return std::nullopt;
}

bool KvLayout::fits(KvType t, size_t dk, size_t dv) {
  // Q8_0 quantizes in blocks of 32, so both widths must be multiples of 32; float types accept any
  // width.
  return t != KvType::Q8_0 || (dk % 32 == 0 && dv % 32 == 0);
}

size_t KvLayout::key_tile_bytes() const {
  switch (type) {
    case KvType::F32: return dk * kKeyTile * 4;
    case KvType::F16: return dk * kKeyTile * 2;
    // Codes are one byte per element per key, followed by one f16 scale per 32 elements per key.
    // For example, dk = 64 gives 64 * kKeyTile bytes of codes plus 4 * kKeyTile bytes of scales.
    case KvType::Q8_0: return dk * kKeyTile + (dk / 32) * kKeyTile * 2;
  }
  return 0;
}

size_t KvLayout::value_head_bytes() const {
  switch (type) {
    case KvType::F32: return dv * 4;
    case KvType::F16: return dv * 2;
    // Each block of 32 values takes 34 bytes: a 2-byte f16 scale, then 32 codes. For example, dv =
    // 128 gives 136 bytes.
    case KvType::Q8_0: return (dv / 32) * 34;
  }
  return 0;
}

double KvLayout::bytes_per_position() const {
  // A tile holds kKeyTile positions, so each position is charged its share of the tile plus one
  // value row.
  return static_cast<double>(tile_bytes()) / kKeyTile + static_cast<double>(value_row_bytes());
}

namespace {

// Goes through memcpy so that unaligned offsets are allowed.
inline void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// One block of 32 values as Q8_0 codes: scale amax / 127 (stored in f16),
// codes rounded to nearest (ties to even).
float quantize32(const float* x, int8_t* q) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(x[i]));
  const float d = amax / 127.0f;
  // An all-zero block gets scale 0 and inverse 0, so every code is 0.
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  // Under the default rounding mode, nearbyint rounds ties to even. Since |x| <= amax, the codes
  // stay within [-127, 127].
  for (int i = 0; i < 32; ++i) q[i] = static_cast<int8_t>(std::nearbyint(x[i] * id));
  return d;
}

}  // namespace

// Key col is one column of the element-major tile, with element i at i * kKeyTile + col. For Q8_0,
// the scales region starts after d * kKeyTile code bytes.
void store_key(const KvLayout& l, const float* k, uint8_t* tile, size_t col) {
  const size_t d = l.dk;
  switch (l.type) {
    case KvType::F32:
      for (size_t i = 0; i < d; ++i) std::memcpy(tile + 4 * (i * kKeyTile + col), &k[i], 4);
      break;
    case KvType::F16:
      for (size_t i = 0; i < d; ++i) put16(tile + 2 * (i * kKeyTile + col), f32_to_f16(k[i]));
      break;
    case KvType::Q8_0: {
      uint8_t* scales = tile + d * kKeyTile;
      for (size_t b = 0; b < d / 32; ++b) {
        int8_t q[32];
        const float s = quantize32(k + 32 * b, q);
        // The scale is stored as f16, so load_key dequantizes with the rounded scale rather than
        // the exact one.
        put16(scales + 2 * (b * kKeyTile + col), f32_to_f16(s));
        for (size_t i = 0; i < 32; ++i) tile[(32 * b + i) * kKeyTile + col] = static_cast<uint8_t>(q[i]);
      }
      break;
    }
  }
}

// The inverse of store_key. For Q8_0, each code is multiplied by its block's f16 scale for this
// key.
void load_key(const KvLayout& l, const uint8_t* tile, size_t col, float* k) {
  const size_t d = l.dk;
  switch (l.type) {
    case KvType::F32:
      for (size_t i = 0; i < d; ++i) std::memcpy(&k[i], tile + 4 * (i * kKeyTile + col), 4);
      break;
    case KvType::F16:
      for (size_t i = 0; i < d; ++i) k[i] = f16_to_f32(get16(tile + 2 * (i * kKeyTile + col)));
      break;
    case KvType::Q8_0: {
      const uint8_t* scales = tile + d * kKeyTile;
      for (size_t i = 0; i < d; ++i)
        k[i] = static_cast<float>(static_cast<int8_t>(tile[i * kKeyTile + col])) *
               f16_to_f32(get16(scales + 2 * ((i / 32) * kKeyTile + col)));
      break;
    }
  }
}

void store_value(const KvLayout& l, const float* v, uint8_t* row) {
  switch (l.type) {
    case KvType::F32: std::memcpy(row, v, l.dv * 4); break;
    case KvType::F16:
      for (size_t i = 0; i < l.dv; ++i) put16(row + 2 * i, f32_to_f16(v[i]));
      break;
    case KvType::Q8_0:
      for (size_t b = 0; b < l.dv / 32; ++b) {
        uint8_t* blk = row + 34 * b;
        // Codes go 2 bytes into the block, after the scale slot.
        const float s = quantize32(v + 32 * b, reinterpret_cast<int8_t*>(blk + 2));
        put16(blk, f32_to_f16(s));
      }
      break;
  }
}

void load_value(const KvLayout& l, const uint8_t* row, float* v) {
  switch (l.type) {
    case KvType::F32: std::memcpy(v, row, l.dv * 4); break;
    case KvType::F16:
      for (size_t i = 0; i < l.dv; ++i) v[i] = f16_to_f32(get16(row + 2 * i));
      break;
    case KvType::Q8_0:
      for (size_t i = 0; i < l.dv; ++i) {
        const uint8_t* blk = row + 34 * (i / 32);
        v[i] = static_cast<float>(static_cast<int8_t>(blk[2 + i % 32])) * f16_to_f32(get16(blk));
      }
      break;
  }
}

// The portable table.
namespace attn_ref {
// The included body builds make_table() from these helpers; the f16 and int8 loads here are scalar
// loops over 16-lane vector values.
constexpr size_t kScoreRows = 4, kAccRows = 4, kAccVecs = 1;
static inline auto load_half16(const uint8_t* p) {
  typedef float V __attribute__((vector_size(64)));
  V v;
  for (int i = 0; i < 16; ++i) v[i] = f16_to_f32(get16(p + 2 * i));
  return v;
}
static inline float load_half1(const uint8_t* p) { return f16_to_f32(get16(p)); }
static inline auto load_i8x16(const int8_t* p) {
  typedef float V __attribute__((vector_size(64)));
  V v;
  for (int i = 0; i < 16; ++i) v[i] = static_cast<float>(p[i]);
  return v;
}
#include "kernels/attention_body.inc"
}  // namespace attn_ref

// Falls back to the portable table when the ISA has no table or the running CPU does not support
// it.
const AttnKernels& attn_kernels(Isa isa) {
  static const AttnKernels ref = attn_ref::make_table();
  const AttnKernels* k = nullptr;
  switch (isa) {
    case Isa::Avx2: k = detail::attn_kernels_avx2(); break;
    case Isa::Avx512: k = detail::attn_kernels_avx512(); break;
    case Isa::Neon:
    case Isa::NeonDot: k = detail::attn_kernels_neon(); break;
    case Isa::Reference: break;
  }
  return (k != nullptr && isa_supported(isa)) ? *k : ref;
}

const AttnKernels& attn_kernels() {
  // The best ISA is chosen once, on the first call, and the table is reused afterwards.
  static const AttnKernels& best = attn_kernels(best_isa());
  return best;
}

}  // namespace quarn::kernels
