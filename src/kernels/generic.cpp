// Portable pieces shared by every instruction set: reference activation
// quantizers, row decoding to f32, panel building, the activation buffer and
// the kernel-table dispatch.
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/impl.h"
#include "kernels/thread_pool.h"
#include "quant/quantize.h"
#include "tensor/half.h"

namespace quarn::kernels {

// Looks the type up in its narrow layout only. A type the kernels cannot use gets F32 activations,
// so it takes the float path and no codes are built for it.
ActFormat act_format_for(TensorType weight_type) {
  detail::WFormat f;
  if (!detail::format_for(weight_type, false, &f)) return ActFormat::F32;
  return detail::format_info(f).act;
}

// Carves one buffer into six arrays, in this order: codes (n*k bytes), then per-32 scales, per-32
// sums and per-32 scaled sums, then per-16 sums and per-16 scaled sums. Each region is rounded up
// to 64 bytes so every array starts on a 64-byte boundary. Example with n=2, k=64: nk=128, g32=4
// gives 16 bytes rounded to 64, g16=8 gives 32 rounded to 64, so need = 128 + 3*64 + 3*64 = 512.
void QuantizedActs::reserve(int64_t n, int64_t k) {
  const size_t nk = size_t(n) * size_t(k);
  const size_t g32 = nk / 32, g16 = nk / 16;
  auto up = [](size_t b) { return (b + 63) & ~size_t(63); };
  const size_t need = up(nk) + up(g32 * 4) * 3 + up(g16 * 4) * 3;
  // The buffer only grows, so a smaller request reuses it. The pointers below are set again on
  // every call, because a new n or k moves the region boundaries even when nothing is reallocated.
  if (need > capacity_) {
    storage_ = aligned_alloc_bytes(need);
    capacity_ = need;
  }
  uint8_t* p = storage_.get();
  q_ = reinterpret_cast<int8_t*>(p);
  p += up(nk);
  d_ = reinterpret_cast<float*>(p);
  p += up(g32 * 4);
  s32_ = reinterpret_cast<int32_t*>(p);
  p += up(g32 * 4);
  ds32_ = reinterpret_cast<float*>(p);
  p += up(g32 * 4);
  s16_ = reinterpret_cast<int32_t*>(p);
  p += up(g16 * 4);
  ds16_ = reinterpret_cast<float*>(p);
}

// The source pointer, shape and stride are recorded before the F32 early return, so the F32 format
// reads the caller's x in place. The caller must keep x alive as long as `out` is used.
void quantize_acts_into(ActFormat fmt, const float* x, int64_t n_tokens, int64_t k, size_t ldx, QuantizedActs& out,
                        ThreadPool* pool, Isa isa) {
  out.format_ = fmt;
  out.n_ = n_tokens;
  out.k_ = k;
  out.x_ = x;
  out.ldx_ = ldx;
  if (fmt == ActFormat::F32) return;
  // Q8_K works in 256-value blocks and Q8_32 in 32-value groups, so k must be a multiple of that
  // size.
  QUARN_CHECK(k % (fmt == ActFormat::Q8_K ? 256 : 32) == 0, "activation row length not a whole number of blocks");
  out.reserve(n_tokens, k);
  const detail::IsaKernels& kt = detail::kernels_for(isa);
  // Both quantizers share one signature. Token t's outputs sit at t*k codes, t*(k/32) per-32
  // entries and t*(k/16) per-16 entries, matching the layout carved by reserve.
  const detail::QuantRowFn fn = fmt == ActFormat::Q8_K ? kt.quant_q8_k : kt.quant_q8_32;
  auto body = [&](size_t b, size_t e, int) {
    for (size_t t = b; t < e; ++t)
      fn(x + t * ldx, k, out.q_ + t * size_t(k), out.d_ + t * size_t(k / 32), out.s16_ + t * size_t(k / 16),
         out.s32_ + t * size_t(k / 32), out.ds16_ + t * size_t(k / 16), out.ds32_ + t * size_t(k / 32));
  };
  // Tokens are quantized independently, so they split across the pool one at a time. A single
  // token, or no pool, runs inline on the caller's thread.
  if (pool && n_tokens > 1)
    pool->parallel_for(size_t(n_tokens), 1, body);
  else
    body(0, size_t(n_tokens), 0);
  // Cleared first so that a block layout from an earlier call is never read with the new codes.
  // Blocks are built only for at least 16 tokens on AVX-512 with AMX enabled, and only when
  // one_row_bits_ is not set.
  out.has_blocks_ = false;
  if (n_tokens >= 16 && !out.one_row_bits_ && isa == Isa::Avx512 && detail::amx_enabled()) out.make_blocks();
}

// Regroups each token's per-group values into 16-token blocks at index g*16+t, so the AMX kernel
// reads one group's values for 16 tokens as a single row. Tokens past the last full block of 16 (n
// % 16 of them) get no block entry. The sums are stored as -128*sum, the start value that removes
// the +128 weight-byte offset.
void QuantizedActs::make_blocks() {
  const int64_t nb = n_ / 16, g32 = k_ / 32, g16 = k_ / 16;
  const size_t need = size_t(nb) * kBlkUnits * blk_row(32);
  // Grows only, like the code buffer in reserve.
  if (need > blocks_capacity_) {
    blocks_ = aligned_alloc_bytes(need);
    blocks_capacity_ = need;
  }
  for (int64_t b = 0; b < nb; ++b) {
    // The blk_ accessors return const pointers into blocks_. This method owns that storage and
    // fills it, hence the const_cast.
    auto* n32 = const_cast<int32_t*>(blk_neg128_sums(b, 32));
    auto* n16 = const_cast<int32_t*>(blk_neg128_sums(b, 16));
    auto* d = const_cast<float*>(blk_scales(b));
    auto* ds32 = const_cast<float*>(blk_dsums(b, 32));
    auto* ds16 = const_cast<float*>(blk_dsums(b, 16));
    for (int t = 0; t < 16; ++t) {
      const int64_t tok = 16 * b + t;
      for (int64_t g = 0; g < g32; ++g) {
        // Example: a code sum of 10 is stored as -1280.
        n32[g * 16 + t] = -128 * sums32(tok)[g];
        d[g * 16 + t] = scales(tok)[g];
        ds32[g * 16 + t] = dsums32(tok)[g];
      }
      for (int64_t g = 0; g < g16; ++g) {
        n16[g * 16 + t] = -128 * sums16(tok)[g];
        ds16[g * 16 + t] = dsums16(tok)[g];
      }
    }
  }
  has_blocks_ = true;
}

}  // namespace quarn::kernels

namespace quarn::kernels::detail {

namespace {
// Holds -1 until the first query, then 1 or 0.
std::atomic<int> g_amx{-1};  // -1: not decided yet
}  // namespace

// The first call probes amx_usable() and caches 0 or 1. Later calls only load the cached value.
bool amx_enabled() {
  int v = g_amx.load(std::memory_order_relaxed);
  if (v < 0) {
    v = amx_usable() ? 1 : 0;
    g_amx.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

// Overrides the cached choice. Asking for AMX where it is not usable stores 0 and returns false.
bool set_amx_enabled(bool on) {
  const bool can = amx_usable();
  g_amx.store(on && can ? 1 : 0, std::memory_order_relaxed);
  return on && can;
}

// For F32 activations only x is set and the code pointers stay null, so float kernels must read x
// alone.
ActRow act_row(const QuantizedActs& a, int64_t t) {
  ActRow r;
  if (a.format() == ActFormat::F32) {
    r.x = a.f32(t);
    return r;
  }
  r.q = a.codes(t);
  r.d = a.scales(t);
  r.s16 = a.sums16(t);
  r.s32 = a.sums32(t);
  r.ds16 = a.dsums16(t);
  r.ds32 = a.dsums32(t);
  return r;
}

namespace {
// nearbyint follows the current rounding mode, which is round-half-to-even by default. NaN is the
// only value for which r == r is false, and it maps to 0. The clamp to ±127 keeps -128 out, so the
// code range is symmetric. Example: 127.6 rounds to 128 and is clamped to 127.
inline int8_t round_code(float v) {
  float r = std::nearbyint(v);
  if (!(r == r)) return 0;
  if (r > 127.f) r = 127.f;
  if (r < -127.f) r = -127.f;
  return int8_t(r);
}
}  // namespace

// Builds the per-16 sums first, then forms each per-32 sum from a pair of them. Scales are kept
// per 32, so 16-group g takes d[g/2]. Example: k=64 gives 4 per-16 entries and 2 per-32 entries.
void fill_sums(const int8_t* q, const float* d, int64_t k, int32_t* s16, int32_t* s32, float* ds16, float* ds32) {
  for (int64_t g = 0; g < k / 16; ++g) {
    int32_t s = 0;
    for (int i = 0; i < 16; ++i) s += q[16 * g + i];
    s16[g] = s;
    ds16[g] = d[g / 2] * float(s);
  }
  for (int64_t g = 0; g < k / 32; ++g) {
    s32[g] = s16[2 * g] + s16[2 * g + 1];
    ds32[g] = d[g] * float(s32[g]);
  }
}

void quant_row_q8_32_ref(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                         float* ds32) {
  for (int64_t g = 0; g < k / 32; ++g) {
    const float* xg = x + 32 * g;
    float amax = 0.f;
    // When one operand of fmax is NaN it returns the other, so a NaN input does not become the
    // group's maximum.
    for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(xg[i]));
    // The largest magnitude maps to code ±127. An all-zero group gets dg = 0 and id = 0, so every
    // code is 0.
    const float dg = amax / 127.f;
    const float id = dg != 0.f ? 1.f / dg : 0.f;
    for (int i = 0; i < 32; ++i) q[32 * g + i] = round_code(xg[i] * id);
    d[g] = dg;
  }
  fill_sums(q, d, k, s16, s32, ds16, ds32);
}

void quant_row_q8_k_ref(const float* x, int64_t k, int8_t* q, float* d, int32_t* s16, int32_t* s32, float* ds16,
                        float* ds32) {
  // One scale per 256 values, signed by the element of largest magnitude: iscale = -127/mx sends
  // that element to code -127, and db = 1/iscale is negative when mx is positive. Example: mx = 2
  // gives iscale -63.5; x = 2 becomes code -127, and -127 * (1/-63.5) = 2.
  for (int64_t b = 0; b < k / 256; ++b) {
    const float* xb = x + 256 * b;
    float amax = 0.f, mx = 0.f;
    for (int i = 0; i < 256; ++i) {
      const float a = std::fabs(xb[i]);
      // The strict > keeps the first element on ties, which the AVX-512 quantizer matches.
      if (a > amax) {
        amax = a;
        mx = xb[i];
      }
    }
    float db = 0.f;
    if (amax == 0.f) {
      std::memset(q + 256 * b, 0, 256);
    } else {
      const float iscale = -127.f / mx;
      for (int i = 0; i < 256; ++i) q[256 * b + i] = round_code(iscale * xb[i]);
      db = 1.f / iscale;
    }
    // The one block scale is copied into all eight per-32 slots, so kernels index d by 32-group
    // whatever the activation format.
    for (int g = 0; g < 8; ++g) d[8 * b + g] = db;
  }
  fill_sums(q, d, k, s16, s32, ds16, ds32);
}

// Float formats are indexed per element. Block formats start at block e0/block_elems, so e0 must
// be a block boundary, and only whole blocks of n are written: n / block_elems rounds down.
void row_to_f32(WFormat fmt, const uint8_t* w, int64_t e0, int64_t n, float* out) {
  const FormatInfo& fi = format_info(fmt);
  switch (fmt) {
    case WFormat::F32: std::memcpy(out, w + 4 * e0, size_t(n) * 4); return;
    case WFormat::F16:
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = w + 2 * (e0 + i);
        out[i] = f16_to_f32(uint16_t(p[0] | (p[1] << 8)));
      }
      return;
    case WFormat::BF16:
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = w + 2 * (e0 + i);
        out[i] = bf16_to_f32(uint16_t(p[0] | (p[1] << 8)));
      }
      return;
    default: break;
  }
  const uint8_t* src = w + size_t(e0 / fi.block_elems) * size_t(fi.block_bytes);
  if (fi.decode) {
    int8_t v[kMaxBlockElems];
    float sc[kMaxBlockElems / 16], mn[kMaxBlockElems / 16];
    for (int64_t b = 0; b < n / fi.block_elems; ++b, src += fi.block_bytes) {
      fi.decode(src, v, sc, mn);
      float* o = out + b * fi.block_elems;
      for (int e = 0; e < fi.block_elems; ++e)
        o[e] = fi.has_min ? sc[e / fi.group] * float(v[e]) + mn[e / fi.group] : sc[e / fi.group] * float(v[e]);
    }
    return;
  }
  // Formats that have no block decoder go to the quantization library's dequantizer. Q2_0W is
  // passed with its wide layout explicitly.
  Status st = fmt == WFormat::Q2_0W ? dequantize_row_q2_0(Q2_0Layout::Wide, src, out, uint64_t(n))
                                    : dequantize_row(fi.type, src, out, uint64_t(n));
  QUARN_CHECK(st.ok(), "no decoder for a weight type that passed the support check");
}

// Per panel this is k value bytes for each of the 16 rows, plus scales and mins sized for k/16
// groups (enough for G = 16; G = 32 uses half), plus 64 bytes of slack. Example: k = 256 gives
// 4096 + 2*16*16*4 + 64 = 6208 bytes.
size_t int_panel_bytes(int64_t k) {
  return size_t(k) * kPanelRows + 2 * size_t(k / 16) * kPanelRows * sizeof(float) + 64;
}
size_t f32_panel_bytes(int64_t k) { return size_t(k) * kPanelRows * sizeof(float) + 64; }

namespace {

// Writes column j of the source as row j of dst: dst[16*j + i] = src[i][j].
void transpose16_portable(const uint32_t* src, size_t stride, uint32_t* dst) {
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) dst[16 * j + i] = src[size_t(i) * stride + size_t(j)];
}

}  // namespace

// Panels are built a block column at a time: the 16 rows' blocks are decoded
// into a row-major tile, then each 16 x 16 tile of 4-value words is
// transposed into place, so a panel chunk holds 4 values of each row.
void build_int_panel(const IsaKernels& kt, WFormat fmt, const uint8_t* w, size_t rs, int nrows, int64_t k,
                     uint8_t* vals, float* scales, float* mins) {
  // Uses the panel layout documented with kPanelRows. vals must hold k*16 bytes, and scales and
  // mins k/G*16 floats each. mins is null when the format has none.
  const FormatInfo& fi = format_info(fmt);
  const int G = fi.group;
  const int be = fi.block_elems;
  // A column is a whole number of blocks and of 64 values.
  const int col = be >= 64 ? be : 64;
  // Blocks per column. Example: 32-value blocks give col = 64 and 2 blocks; 256-value blocks give
  // col = 256 and 1 block.
  const int bpc = col / be;
  auto transpose = kt.transpose16 ? kt.transpose16 : transpose16_portable;
  // Tile rows are kMaxBlockElems bytes apart, which is why the transpose below is given a stride
  // of kMaxBlockElems/4 words.
  alignas(64) int8_t tile[kPanelRows][kMaxBlockElems];
  float sc[kMaxBlockElems / 16], mn[kMaxBlockElems / 16];
  // For panel_unsigned kernels each value is stored as v ^ 0x80, the unsigned byte v + 128.
  const uint8_t flip = kt.panel_unsigned ? 0x80 : 0;
  int64_t e0 = 0;
  for (; e0 + col <= k; e0 += col) {
    for (int r = 0; r < kPanelRows; ++r) {
      // Rows past nrows are filled with the byte `flip`, which stands for value 0, and get zero
      // scales and mins, so they add nothing to any output.
      if (r >= nrows) {
        std::memset(tile[r], int(flip), size_t(col));
        for (int g = 0; g < col / G; ++g) {
          scales[(e0 / G + g) * kPanelRows + r] = 0.f;
          if (mins) mins[(e0 / G + g) * kPanelRows + r] = 0.f;
        }
        continue;
      }
      // Row r is rs bytes from row 0, and the column starts at block e0/be within it.
      const uint8_t* src = w + size_t(r) * rs + size_t(e0 / be) * size_t(fi.block_bytes);
      for (int b = 0; b < bpc; ++b, src += fi.block_bytes) {
        fi.decode(src, tile[r] + b * be, sc, mn);
        const int64_t g0 = (e0 + b * be) / G;
        for (int g = 0; g < be / G; ++g) {
          scales[(g0 + g) * kPanelRows + r] = sc[g];
          if (mins) mins[(g0 + g) * kPanelRows + r] = mn[g];
        }
      }
      if (flip)
        for (int i = 0; i < col; ++i) tile[r][i] = int8_t(uint8_t(tile[r][i]) ^ flip);
    }
    // Each 64-value slice is 16 words of 4 values per row. After the transpose, word j of all 16
    // rows is one 64-byte chunk, so a 32-value group takes 8 chunks, or 512 bytes.
    for (int c = 0; c < col; c += 64)
      transpose(reinterpret_cast<const uint32_t*>(&tile[0][c]), kMaxBlockElems / 4,
                reinterpret_cast<uint32_t*>(vals + (e0 + c) * kPanelRows));
  }
  // k is a multiple of 32 but maybe not of 64: one last 32-value block.
  if (e0 < k) {
    // This tail writes the same word-interleaved layout directly, one 4-byte word per row at a
    // time, with no transpose. Padding rows get zero values, which become `flip` through the XOR
    // below.
    for (int r = 0; r < kPanelRows; ++r) {
      int8_t v[kMaxBlockElems];
      if (r < nrows) fi.decode(w + size_t(r) * rs + size_t(e0 / be) * size_t(fi.block_bytes), v, sc, mn);
      else {
        std::memset(v, 0, sizeof(v));
        sc[0] = mn[0] = 0.f;
      }
      for (int g = 0; g < be / G; ++g) {
        scales[(e0 / G + g) * kPanelRows + r] = sc[g];
        if (mins) mins[(e0 / G + g) * kPanelRows + r] = mn[g];
      }
      for (int e = 0; e < be; e += 4) {
        uint32_t u;
        std::memcpy(&u, v + e, 4);
        u ^= uint32_t(flip) * 0x01010101u;
        // Word (e0+e)/4 of row r lands at byte ((word*16) + r)*4. That is the same place the
        // transpose puts it in the full columns.
        std::memcpy(vals + (((e0 + e) / 4) * kPanelRows + r) * 4, &u, 4);
      }
    }
  }
}

// Produces values[k][16] floats, 256 elements per step. Rows past nrows are zero.
void build_f32_panel(const IsaKernels& kt, WFormat fmt, const uint8_t* w, size_t rs, int nrows, int64_t k,
                     float* panel) {
  auto transpose = kt.transpose16 ? kt.transpose16 : transpose16_portable;
  alignas(64) float tile[kPanelRows][256];
  int64_t e0 = 0;
  for (; e0 + 256 <= k; e0 += 256) {
    for (int r = 0; r < kPanelRows; ++r) {
      if (r >= nrows) std::memset(tile[r], 0, sizeof(tile[r]));
      else if (fmt == WFormat::F16 && kt.half_row) kt.half_row(w + size_t(r) * rs + 2 * e0, 256, tile[r]);
      else row_to_f32(fmt, w + size_t(r) * rs, e0, 256, tile[r]);
    }
    // Each transpose moves 16 columns of 16 floats, and the source rows are 256 floats apart.
    for (int c = 0; c < 256; c += 16)
      transpose(reinterpret_cast<const uint32_t*>(&tile[0][c]), 256, reinterpret_cast<uint32_t*>(panel + (e0 + c) * kPanelRows));
  }
  // The last n < 256 elements are copied one by one. row_to_f32 needs e0 on a block boundary here
  // as well.
  if (e0 < k) {
    const int64_t n = k - e0;
    for (int r = 0; r < kPanelRows; ++r) {
      if (r < nrows) row_to_f32(fmt, w + size_t(r) * rs, e0, n, tile[r]);
      else std::memset(tile[r], 0, sizeof(tile[r]));
      // Element i of row r goes to panel[(e0+i)*16 + r], the same place the transpose would put
      // it.
      for (int64_t i = 0; i < n; ++i) panel[(e0 + i) * kPanelRows + r] = tile[r][i];
    }
  }
}

// Falls back to the reference table when the instruction set is not supported here, or when its
// table getter returns null.
const IsaKernels& kernels_for(Isa isa) {
  const IsaKernels* k = nullptr;
  if (isa_supported(isa)) {
    switch (isa) {
      case Isa::Avx2: k = avx2_kernels(); break;
      case Isa::Avx512: k = avx512_kernels(); break;
      case Isa::Neon: k = neon_kernels(); break;
      case Isa::NeonDot: k = neondot_kernels(); break;
      default: break;
    }
  }
  return k ? *k : *reference_kernels();
}

}  // namespace quarn::kernels::detail
