// Conversion between f32 values and GGML block types: dequantization of
// every block type the engine reads, and the reference quantizers that give
// the same bytes as the reference writer (no importance matrix).
//
// Rows are independent: a row of `row_len` values becomes row_len /
// block_elems blocks. Lengths must be whole numbers of blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/types.h"
#include "util/result.h"

namespace quarn {

// Q2_0 exists in two block layouts that share the type code: the usual one
// with 64 values in 18 bytes, and a wide one with 128 values in 34 bytes
// (the same 2-bit packing, one scale per 128). Everything that takes only a
// TensorType means `Standard`.
enum class Q2_0Layout { Standard, Wide };

// Elements and bytes of one Q2_0 block in the given layout.
constexpr uint32_t q2_0_block_elems(Q2_0Layout l) { return l == Q2_0Layout::Standard ? 64 : 128; }
constexpr uint32_t q2_0_block_bytes(Q2_0Layout l) { return l == Q2_0Layout::Standard ? 18 : 34; }

// Which layout a Q2_0 tensor of n_elements holds, given the bytes available
// for it in the file (its extent up to the next tensor or the end of the
// data). The usual layout is larger, so it wins whenever it fits; nullopt
// when neither fits or n_elements is not a whole number of blocks.
std::optional<Q2_0Layout> q2_0_layout_for_extent(uint64_t n_elements, uint64_t extent_bytes);

bool has_dequantizer(TensorType type);
bool has_quantizer(TensorType type);

// Decodes n values (a whole number of blocks) from src into dst. src may be
// unaligned. Errors: unknown/undecodable type, n not a multiple of the block.
Status dequantize_row(TensorType type, const void* src, float* dst, uint64_t n);
Status dequantize_row_q2_0(Q2_0Layout layout, const void* src, float* dst, uint64_t n);

// Encodes n values (a whole number of blocks) into dst, which must hold
// type_byte_size(type, n) bytes. The values are not checked: like the
// reference, non-finite inputs or scales beyond f16 give non-finite blocks.
// Also the activation-side formats (Q8_K, Q8_1) for the kernels.
Status quantize_row(TensorType type, const float* src, void* dst, uint64_t n);
// The wide layout uses the same recipe with one scale per 128 values.
Status quantize_row_q2_0(Q2_0Layout layout, const float* src, void* dst, uint64_t n);

// Quantizes a row-major [n_rows, row_len] f32 matrix, each row on its own,
// for writing a file. Refuses non-finite inputs and values the type cannot
// represent (a block that would decode to inf/NaN), naming row and column.
Result<std::vector<uint8_t>> quantize_tensor(TensorType type, const float* data, uint64_t n_rows,
                                             uint64_t row_len);

}  // namespace quarn
