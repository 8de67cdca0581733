// Codebooks of the grid i-quants. Entry byte j (little-endian) is element j
// of the 8-value (u64) or 4-value (u32) group it encodes.
#pragma once

#include <array>
#include <cstdint>

namespace quarn {

extern const std::array<uint64_t, 256> kGridIQ2XXS;   // values 8, 25, 43
extern const std::array<uint64_t, 512> kGridIQ2XS;    // values 8, 25, 43
extern const std::array<uint64_t, 1024> kGridIQ2S;    // values 8, 25, 43
extern const std::array<uint32_t, 256> kGridIQ3XXS;   // values 4, 12, ..., 52, 62
extern const std::array<uint32_t, 512> kGridIQ3S;     // values 1, 3, ..., 15
extern const std::array<uint64_t, 2048> kGridIQ1S;    // int8 values -1, 0, +1
// Sign byte for a 7-bit sign field: bit 7 completes even parity.
extern const std::array<uint8_t, 128> kSignsIQ2XS;

}  // namespace quarn
