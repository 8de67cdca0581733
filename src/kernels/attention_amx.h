// Prompt attention over an f16 cache through the AMX tile unit (BF16 tile
// products with f32 sums).
//
// Precision: every f16 key and value is split into two bf16 parts whose sum
// is the f16 value exactly (8 + 8 significant bits hold its 11); queries and
// softmax weights are split the same way (16 of their 24 bits). A product
// a.b is taken as hi.hi + hi.lo + lo.hi, so each term carries a relative
// error of about 2^-17 (the dropped lo.lo and the weights' third byte), far
// below the cache's own f16 rounding.
//
// Layouts (all tiles 16 rows x 64 bytes, the tile unit's pair-interleaved
// form for the right-hand side):
//  - packed keys, per 16-key tile: for each chunk of 32 key elements, the
//    hi then the lo tile; row r holds, for key j, the pair of elements
//    (2r, 2r + 1) of the chunk. key_tile_bytes(dk) = dk / 32 * 2 KB.
//  - packed values, per head: planes (one per 16 value columns and part)
//    of 512 bytes per 16-key tile (8 rows: key pairs, 16 columns); the 32
//    keys from any tile on are one 1 KB tile of the plane, so a plane holds
//    one zero tile past the last.
//  - packed rows (queries, weights): per chunk of 32 elements the hi then
//    the lo tile, 16 rows each, rows past the last zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn::kernels::amx_attn {

// The tile unit with bf16 products is there, granted, and not switched off
// (QUARN_AMX=0, or the switch of the prompt kernels' tile path).
bool available();

// Widths the tile path handles.
inline bool fits(size_t dk, size_t dv) { return dk % 32 == 0 && dv % 16 == 0 && dk > 0 && dv > 0; }

inline size_t key_tile_bytes(size_t dk) { return dk / 32 * 2048; }
inline size_t rows_bytes(size_t width) { return (width + 31) / 32 * 2048; }
// One plane of packed values for `tiles` key tiles (plus the zero tile).
inline size_t value_plane_bytes(size_t tiles) { return (tiles + 1) * 512; }
inline size_t value_planes(size_t dv) { return dv / 16 * 2; }

// One head's 16-key f16 tile (element i of key j at [i][j]) to packed form.
void pack_key_tile(const uint8_t* tile, size_t dk, uint8_t* dst);
// Value rows of one head, `stride` bytes apart, for 16-key tile `t` of the
// packed planes (`planes`: value_planes(dv) planes of `plane_bytes` each).
// Rows at or past `valid` are packed as zeros.
void pack_value_tile(const uint8_t* rows, size_t stride, size_t valid, size_t dv, uint8_t* planes,
                     size_t plane_bytes, size_t t);
// Zeroes tile `t` of every plane (the one past the last).
void zero_value_tile(size_t dv, uint8_t* planes, size_t plane_bytes, size_t t);

// nr <= 16 rows of `width` floats (row r at rows[r], times `scale`) to packed
// rows; element columns at or past `valid` are zero.
void pack_rows(const float* const* rows, size_t nr, size_t width, size_t valid, float scale, uint8_t* dst);

// The tile state of the calling thread: configured by begin(), released by
// end(); the calls below run between the two.
void begin();
void end();

// s[r * ld + 16 * t + j] = packed query row r . key j of key tile t, for
// 16 rows and `ntiles` (1 to 4) consecutive packed key tiles.
void scores(const uint8_t* q, const uint8_t* keys, size_t ntiles, size_t dk, float* s, size_t ld);
// The online softmax step of nr <= 16 score rows (s[r * ld + j], j < nb,
// nb <= 64; m, l and corr as the attention kernels' softmax_block: running
// maximum, running sum, the factor for the row's accumulated values), with
// the weights written as packed rows of 32 * ceil(nb / 32) elements to `p`
// instead of back to s.
void softmax_pack(const float* s, size_t ld, size_t nr, size_t nb, float* m, float* l, float* corr, uint8_t* p);
// acc[r * dv + c] = corr[r] * acc[r * dv + c] + sum over the 32 * nchunks
// keys from key tile `t` of weight row r times value column c, for r < nr
// (nchunks 1 or 2; tmp: 16 * dv floats).
void values(const uint8_t* p, const uint8_t* planes, size_t plane_bytes, size_t t, size_t nchunks, size_t dv,
            const float* corr, size_t nr, float* acc, float* tmp);

}  // namespace quarn::kernels::amx_attn
