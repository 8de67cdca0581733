/*
 * Maps type codes to their block codecs and wraps them in the public row and tensor entry points.
 * codec_for is a plain switch; each public function looks up the type's traits and codec, turns
 * the element count into a block count with block_count (which rejects partial blocks), and only
 * then calls the codec with that count. quantize_tensor adds what the codecs leave out: it rejects
 * non-finite inputs, quantizes each row into its own slice of the output, and decodes the row
 * again to refuse blocks that decode to inf or NaN. The wide Q2_0 layout shares the Q2_0 code, so
 * it is reached only through the two _q2_0 functions that take an explicit layout.
 */
#include "quant/quantize.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "quant/quant_impl.h"

namespace quarn {
namespace quant_detail {

// Codes that are not listed, including the integer types and numbers outside the enum, fall to the
// default and get two null pointers, which the callers report as unsupported.
Codec codec_for(uint32_t code) {
  switch (static_cast<TensorType>(code)) {
    case TensorType::F32: return {dequant_f32, quant_f32};
    case TensorType::F16: return {dequant_f16, quant_f16};
    case TensorType::BF16: return {dequant_bf16, quant_bf16};
    case TensorType::Q4_0: return {dequant_q4_0, quant_q4_0};
    case TensorType::Q4_1: return {dequant_q4_1, quant_q4_1};
    case TensorType::Q5_0: return {dequant_q5_0, quant_q5_0};
    case TensorType::Q5_1: return {dequant_q5_1, quant_q5_1};
    case TensorType::Q8_0: return {dequant_q8_0, quant_q8_0};
    case TensorType::Q8_1: return {nullptr, quant_q8_1};  // activation side only
    case TensorType::Q2_K: return {dequant_q2_k, quant_q2_k};
    case TensorType::Q3_K: return {dequant_q3_k, quant_q3_k};
    case TensorType::Q4_K: return {dequant_q4_k, quant_q4_k};
    case TensorType::Q5_K: return {dequant_q5_k, quant_q5_k};
    case TensorType::Q6_K: return {dequant_q6_k, quant_q6_k};
    case TensorType::Q8_K: return {dequant_q8_k, quant_q8_k};
    case TensorType::IQ2_XXS: return {dequant_iq2_xxs, nullptr};
    case TensorType::IQ2_XS: return {dequant_iq2_xs, nullptr};
    case TensorType::IQ3_XXS: return {dequant_iq3_xxs, nullptr};
    case TensorType::IQ1_S: return {dequant_iq1_s, nullptr};
    case TensorType::IQ4_NL: return {dequant_iq4_nl, quant_iq4_nl};
    case TensorType::IQ3_S: return {dequant_iq3_s, nullptr};
    case TensorType::IQ2_S: return {dequant_iq2_s, nullptr};
    case TensorType::IQ4_XS: return {dequant_iq4_xs, quant_iq4_xs};
    case TensorType::IQ1_M: return {dequant_iq1_m, nullptr};
    case TensorType::TQ1_0: return {dequant_tq1_0, quant_tq1_0};
    case TensorType::TQ2_0: return {dequant_tq2_0, quant_tq2_0};
    case TensorType::MXFP4: return {dequant_mxfp4, quant_mxfp4};
    case TensorType::NVFP4: return {dequant_nvfp4, nullptr};
    case TensorType::Q1_0: return {dequant_q1_0, quant_q1_0};
    case TensorType::Q2_0: return {dequant_q2_0, quant_q2_0};
    default: return {};
  }
}

}  // namespace quant_detail

namespace {

using quant_detail::codec_for;

std::string tname(TensorType t) { return std::string(type_name(t)); }

// Number of blocks in n values, or an error naming the type.
Result<int64_t> block_count(TensorType type, uint64_t n, uint32_t block_elems, const char* what) {
  // Example: 48 Q4_0 values with 32-value blocks leave 48 % 32 = 16, which gives "dequantize Q4_0:
  // length 48 is not a multiple of the block size 32".
  if (n % block_elems != 0)
    return Error(std::string(what) + " " + tname(type) + ": length " + std::to_string(n) +
                 " is not a multiple of the block size " + std::to_string(block_elems));
  // The codecs take the block count as int64_t, so a count that does not fit is refused instead of
  // narrowed.
  if (n / block_elems > uint64_t(INT64_MAX)) return Error(std::string(what) + ": length too large");
  return int64_t(n / block_elems);
}

}  // namespace

// Standard is tried first since it needs more bytes per value (18/64 against 34/128). For 4096
// values it needs 1152 bytes and Wide 1088, so an extent of 1088 to 1151 selects Wide and anything
// below 1088 gives nullopt.
std::optional<Q2_0Layout> q2_0_layout_for_extent(uint64_t n, uint64_t extent) {
  for (Q2_0Layout l : {Q2_0Layout::Standard, Q2_0Layout::Wide}) {
    if (n % q2_0_block_elems(l) != 0) continue;
    uint64_t blocks = n / q2_0_block_elems(l);
    // Skips a layout whose byte total would overflow uint64_t, so that the product cannot wrap and
    // compare as small.
    if (blocks > UINT64_MAX / q2_0_block_bytes(l)) continue;
    if (blocks * q2_0_block_bytes(l) <= extent) return l;
  }
  return std::nullopt;
}

bool has_dequantizer(TensorType type) { return codec_for(uint32_t(type)).dequant != nullptr; }
bool has_quantizer(TensorType type) { return codec_for(uint32_t(type)).quant != nullptr; }

Status dequantize_row(TensorType type, const void* src, float* dst, uint64_t n) {
  auto tr = type_traits(type);
  auto c = codec_for(uint32_t(type));
  // A type without traits has no name, so the message shows its numeric code.
  if (!tr || !c.dequant)
    return Error("cannot dequantize tensor type " + (tr ? tname(type) : std::to_string(uint32_t(type))));
  auto nb = block_count(type, n, tr->block_elems, "dequantize");
  if (!nb) return nb.error();
  c.dequant(static_cast<const uint8_t*>(src), dst, *nb);
  return Status::Ok();
}

// No traits lookup: the block size comes from the layout and errors always name Q2_0.
Status dequantize_row_q2_0(Q2_0Layout layout, const void* src, float* dst, uint64_t n) {
  auto nb = block_count(TensorType::Q2_0, n, q2_0_block_elems(layout), "dequantize");
  if (!nb) return nb.error();
  if (layout == Q2_0Layout::Standard)
    quant_detail::dequant_q2_0(static_cast<const uint8_t*>(src), dst, *nb);
  else
    quant_detail::dequant_q2_0_wide(static_cast<const uint8_t*>(src), dst, *nb);
  return Status::Ok();
}

Status quantize_row(TensorType type, const float* src, void* dst, uint64_t n) {
  auto tr = type_traits(type);
  auto c = codec_for(uint32_t(type));
  if (!tr || !c.quant)
    return Error("no quantizer for tensor type " + (tr ? tname(type) : std::to_string(uint32_t(type))));
  auto nb = block_count(type, n, tr->block_elems, "quantize");
  if (!nb) return nb.error();
  c.quant(src, static_cast<uint8_t*>(dst), *nb);
  return Status::Ok();
}

Status quantize_row_q2_0(Q2_0Layout layout, const float* src, void* dst, uint64_t n) {
  // The standard layout is the table's Q2_0 codec, so it reuses the usual checks and messages.
  if (layout == Q2_0Layout::Standard) return quantize_row(TensorType::Q2_0, src, dst, n);
  auto nb = block_count(TensorType::Q2_0, n, q2_0_block_elems(layout), "quantize");
  if (!nb) return nb.error();
  quant_detail::quant_q2_0_wide(src, static_cast<uint8_t*>(dst), *nb);
  return Status::Ok();
}

Result<std::vector<uint8_t>> quantize_tensor(TensorType type, const float* data, uint64_t n_rows,
                                             uint64_t row_len) {
  auto tr = type_traits(type);
  if (!tr || !codec_for(uint32_t(type)).quant)
    return Error("no quantizer for tensor type " + (tr ? tname(type) : std::to_string(uint32_t(type))));
  if (row_len % tr->block_elems != 0)
    return Error("cannot quantize to " + tname(type) + ": row length " + std::to_string(row_len) +
                 " is not a multiple of the block size " + std::to_string(tr->block_elems));
  auto row_bytes = type_byte_size(type, row_len);
  // Both the byte size and the element count of the whole tensor must fit size_t before allocating
  // and indexing; zero rows skip this and yield an empty vector.
  if (!row_bytes || (n_rows != 0 && (*row_bytes > SIZE_MAX / n_rows || row_len > SIZE_MAX / n_rows)))
    return Error("cannot quantize to " + tname(type) + ": tensor too large");
  auto at = [&](uint64_t r, uint64_t c) {
    return "row " + std::to_string(r) + ", column " + std::to_string(c);
  };
  std::vector<uint8_t> out(size_t(*row_bytes * n_rows));
  std::vector<float> check(static_cast<size_t>(row_len));
  for (uint64_t r = 0; r < n_rows; ++r) {
    const float* row = data + r * row_len;
    // Scanned before the codec runs because the codecs turn non-finite inputs into non-finite
    // blocks without reporting it.
    for (uint64_t c = 0; c < row_len; ++c)
      if (!std::isfinite(row[c]))
        return Error("cannot quantize to " + tname(type) + ": non-finite value at " + at(r, c));
    uint8_t* dst = out.data() + r * *row_bytes;
    codec_for(uint32_t(type)).quant(row, dst, int64_t(row_len / tr->block_elems));
    // A scale beyond the type's range (f16 tops out at 65504) would decode
    // to inf or NaN: refuse instead of writing a corrupt tensor.
    if (auto dq = codec_for(uint32_t(type)).dequant) {
      // Types without a decoder, such as Q8_1, skip this check. The first non-finite decoded value
      // is reported, so a block whose scale is out of range points at that block's first column.
      dq(dst, check.data(), int64_t(row_len / tr->block_elems));
      for (uint64_t c = 0; c < row_len; ++c)
        if (!std::isfinite(check[c]))
          return Error("cannot quantize to " + tname(type) + ": value out of range of the type near " + at(r, c));
    }
  }
  return out;
}

}  // namespace quarn
