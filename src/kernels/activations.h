// Activations prepared for the matrix kernels. Integer kernels take f32
// activations quantized to int8 codes, stored per token as a plain code row
// plus per-group scales and sums ("planar" layout, so one block of codes is
// one aligned vector load):
//
//   Q8_32: one scale per 32 values: d = amax / 127, codes = RNE(x / d)
//          (the rounding the reference's SIMD activation quantizers use);
//          used with the 32/64/128-element formats.
//   Q8_K : one scale per 256 values, exactly the reference Q8_K rule:
//          iscale = -127 / max (max = signed extreme), codes =
//          RNE(iscale * x) clamped to [-127, 127], d = 1 / iscale; used with
//          the K-quants, i-quants and ternary formats.
//   F32  : no conversion; float weights (F32, F16, BF16) multiply f32
//          activations directly and accumulate in f32.
//
// Codes never take the value -128. Quantize once per distinct input and
// share the result between the matrices that consume it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/cpu_features.h"
#include "kernels/tensor.h"

namespace quarn::kernels {

class ThreadPool;

enum class ActFormat : uint8_t { F32, Q8_32, Q8_K };

// The activation format a weight type multiplies with (F32 for types the
// integer kernels do not cover).
ActFormat act_format_for(TensorType weight_type);

class QuantizedActs {
 public:
  QuantizedActs() = default;

  ActFormat format() const { return format_; }
  int64_t n_tokens() const { return n_; }
  int64_t k() const { return k_; }

  // Integer formats (row t of each array belongs to token t).
  const int8_t* codes(int64_t t) const { return q_ + t * k_; }
  const float* scales(int64_t t) const { return d_ + t * (k_ / 32); }     // per 32 (Q8_K: repeated)
  const int32_t* sums16(int64_t t) const { return s16_ + t * (k_ / 16); }  // sum of codes per 16
  const int32_t* sums32(int64_t t) const { return s32_ + t * (k_ / 32); }  // sum of codes per 32
  const float* dsums16(int64_t t) const { return ds16_ + t * (k_ / 16); }  // scale * sum per 16
  const float* dsums32(int64_t t) const { return ds32_ + t * (k_ / 32); }  // scale * sum per 32

  // F32 format: the caller's rows, not copied.
  const float* f32(int64_t t) const { return x_ + size_t(t) * ldx_; }

  // For the tile (AMX) prompt kernels, made with the codes when they are in
  // use and there are 16 tokens or more: per whole block of 16 tokens,
  // group-major copies of the values above, each a row of 16 (one per token
  // of the block): -128 * code sums and scale * sums per group of g (32 or
  // 16) values, scales per 32.
  bool has_blocks() const { return has_blocks_; }

  // Sticky across quantizations: with it on, products with these
  // activations give every token row the bits of a one-row product whatever
  // the number of rows (the few-token kernels in groups, never the panel or
  // tile path). Steps over several sequences need it.
  void set_one_row_bits(bool on) { one_row_bits_ = on; }
  bool one_row_bits() const { return one_row_bits_; }
  const int32_t* blk_neg128_sums(int64_t b, int g) const {
    return reinterpret_cast<const int32_t*>(blk_base(b) + (g == 32 ? kNeg32 : kNeg16) * blk_row(32));
  }
  const float* blk_scales(int64_t b) const { return reinterpret_cast<const float*>(blk_base(b) + kD * blk_row(32)); }
  const float* blk_dsums(int64_t b, int g) const {
    return reinterpret_cast<const float*>(blk_base(b) + (g == 32 ? kDs32 : kDs16) * blk_row(32));
  }

 private:
  friend void quantize_acts_into(ActFormat, const float*, int64_t, int64_t, size_t, QuantizedActs&,
                                 ThreadPool*, Isa);
  void reserve(int64_t n, int64_t k);
  void make_blocks();
  // Block arrays, in units of one 16-wide row per group of 32 (groups of 16
  // take two): neg128 per 32, neg128 per 16 (x2), scales, dsums per 32,
  // dsums per 16 (x2).
  enum : size_t { kNeg32 = 0, kNeg16 = 1, kD = 3, kDs32 = 4, kDs16 = 5, kBlkUnits = 7 };
  size_t blk_row(int g) const { return size_t(k_ / g) * 16 * 4; }
  const uint8_t* blk_base(int64_t b) const { return blocks_.get() + size_t(b) * kBlkUnits * blk_row(32); }

  ActFormat format_ = ActFormat::F32;
  int64_t n_ = 0, k_ = 0;
  const float* x_ = nullptr;
  size_t ldx_ = 0;
  int8_t* q_ = nullptr;
  float* d_ = nullptr;
  int32_t* s16_ = nullptr;
  int32_t* s32_ = nullptr;
  float* ds16_ = nullptr;
  float* ds32_ = nullptr;
  AlignedBytes storage_;
  size_t capacity_ = 0;
  bool has_blocks_ = false;
  bool one_row_bits_ = false;
  AlignedBytes blocks_;
  size_t blocks_capacity_ = 0;
};

// Quantizes n_tokens rows of k values (row t at x + t*ldx) into `out`,
// reusing its storage. k must be a multiple of 32 (Q8_32) or 256 (Q8_K);
// for F32 `out` just refers to x, which must outlive it. Every supported
// isa gives the same codes and scales.
void quantize_acts_into(ActFormat fmt, const float* x, int64_t n_tokens, int64_t k, size_t ldx,
                        QuantizedActs& out, ThreadPool* pool = nullptr, Isa isa = best_isa());

}  // namespace quarn::kernels
