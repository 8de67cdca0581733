// Per-type block codecs behind quantize.h. Each function handles `nb` whole
// blocks; callers have checked the lengths.
#pragma once

#include <cstdint>

namespace quarn::quant_detail {

using DequantFn = void (*)(const uint8_t* src, float* dst, int64_t nb);
using QuantFn = void (*)(const float* src, uint8_t* dst, int64_t nb);

// Pair of block codecs for one type code, as returned by codec_for; either pointer may be null, so
// callers test the member they need before calling it.
struct Codec {
  // Decodes nb consecutive blocks from raw bytes into nb * block_elems floats; dequantize_row
  // passes its caller's pointer through unchanged, so src can sit at any byte offset.
  DequantFn dequant = nullptr;
  // Encodes nb blocks of floats into packed bytes without checking the values; quantize_tensor
  // does the finiteness and range checks around it.
  QuantFn quant = nullptr;
};

// Codec of a type code (both members null when unsupported).
Codec codec_for(uint32_t code);

// dequantize.cpp
void dequant_f32(const uint8_t*, float*, int64_t);
void dequant_f16(const uint8_t*, float*, int64_t);
void dequant_bf16(const uint8_t*, float*, int64_t);
void dequant_q4_0(const uint8_t*, float*, int64_t);
void dequant_q4_1(const uint8_t*, float*, int64_t);
void dequant_q5_0(const uint8_t*, float*, int64_t);
void dequant_q5_1(const uint8_t*, float*, int64_t);
void dequant_q8_0(const uint8_t*, float*, int64_t);
void dequant_q1_0(const uint8_t*, float*, int64_t);
void dequant_q2_0(const uint8_t*, float*, int64_t);
// Absent from the codec_for table because the wide Q2_0 layout shares the Q2_0 type code; only
// dequantize_row_q2_0 reaches it.
void dequant_q2_0_wide(const uint8_t*, float*, int64_t);
void dequant_q2_k(const uint8_t*, float*, int64_t);
void dequant_q3_k(const uint8_t*, float*, int64_t);
void dequant_q4_k(const uint8_t*, float*, int64_t);
void dequant_q5_k(const uint8_t*, float*, int64_t);
void dequant_q6_k(const uint8_t*, float*, int64_t);
void dequant_q8_k(const uint8_t*, float*, int64_t);
void dequant_tq1_0(const uint8_t*, float*, int64_t);
void dequant_tq2_0(const uint8_t*, float*, int64_t);
void dequant_mxfp4(const uint8_t*, float*, int64_t);
void dequant_nvfp4(const uint8_t*, float*, int64_t);
void dequant_iq4_nl(const uint8_t*, float*, int64_t);
void dequant_iq4_xs(const uint8_t*, float*, int64_t);
void dequant_iq2_xxs(const uint8_t*, float*, int64_t);
void dequant_iq2_xs(const uint8_t*, float*, int64_t);
void dequant_iq2_s(const uint8_t*, float*, int64_t);
void dequant_iq3_xxs(const uint8_t*, float*, int64_t);
void dequant_iq3_s(const uint8_t*, float*, int64_t);
void dequant_iq1_s(const uint8_t*, float*, int64_t);
void dequant_iq1_m(const uint8_t*, float*, int64_t);

// quantize_ref.cpp
void quant_f32(const float*, uint8_t*, int64_t);
void quant_f16(const float*, uint8_t*, int64_t);
void quant_bf16(const float*, uint8_t*, int64_t);
void quant_q8_0(const float*, uint8_t*, int64_t);
// Encode-only: codec_for pairs it with a null decoder, so has_dequantizer(Q8_1) is false.
void quant_q8_1(const float*, uint8_t*, int64_t);
void quant_q4_0(const float*, uint8_t*, int64_t);
void quant_q4_1(const float*, uint8_t*, int64_t);
void quant_q5_0(const float*, uint8_t*, int64_t);
void quant_q5_1(const float*, uint8_t*, int64_t);
void quant_q1_0(const float*, uint8_t*, int64_t);
void quant_q2_0(const float*, uint8_t*, int64_t);
// Called only through quantize_row_q2_0 with the Wide layout.
void quant_q2_0_wide(const float*, uint8_t*, int64_t);
void quant_q8_k(const float*, uint8_t*, int64_t);
void quant_tq1_0(const float*, uint8_t*, int64_t);
void quant_tq2_0(const float*, uint8_t*, int64_t);
void quant_mxfp4(const float*, uint8_t*, int64_t);
void quant_iq4_nl(const float*, uint8_t*, int64_t);
void quant_iq4_xs(const float*, uint8_t*, int64_t);

// quantize_k.cpp
void quant_q2_k(const float*, uint8_t*, int64_t);
void quant_q3_k(const float*, uint8_t*, int64_t);
void quant_q4_k(const float*, uint8_t*, int64_t);
void quant_q5_k(const float*, uint8_t*, int64_t);
void quant_q6_k(const float*, uint8_t*, int64_t);

}  // namespace quarn::quant_detail
