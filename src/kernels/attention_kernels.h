// The key/value cache's storage formats and the attention kernels that read
// them in place.
//
// Layout of one layer (n_heads key/value heads, key width dk, value width dv):
//  - keys in tiles of kKeyTile positions: tile t holds positions
//    [16t, 16t + 16) of every head, head after head; one head's tile is the
//    16 keys transposed, element i of every key side by side
//    (tile[i][j] = key j's element i), so a score kernel multiplies 16 keys
//    by one query element with one vector operation and needs no shuffles.
//    Q8_0 tiles hold int8[dk][16] and then one f16 scale per 32 elements of
//    each key: scales[dk / 32][16].
//  - values row by row: position p's row holds every head's value, each in
//    the cache type (Q8_0: blocks of 32 as the weight format stores them).
// The layout is the same on every machine; only the kernels differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kernels/cpu_features.h"

namespace quarn::kernels {

enum class KvType : uint8_t { F32, F16, Q8_0 };

std::string_view kv_type_name(KvType t);
std::optional<KvType> kv_type_from_name(std::string_view name);

constexpr size_t kKeyTile = 16;

struct KvLayout {
  KvType type = KvType::F32;
  size_t n_heads = 0, dk = 0, dv = 0;

  // Q8_0 needs widths that are multiples of 32.
  static bool fits(KvType t, size_t dk, size_t dv);
  size_t key_tile_bytes() const;  // one head's tile
  size_t tile_bytes() const { return n_heads * key_tile_bytes(); }
  size_t value_head_bytes() const;
  size_t value_row_bytes() const { return n_heads * value_head_bytes(); }
  // Cache bytes per position (keys and values of every head).
  double bytes_per_position() const;
};

// Writing and reading single entries (the cache's writer, tests). `tile` is
// the head's tile, `col` the position within it; `row` the head's value.
void store_key(const KvLayout& l, const float* k, uint8_t* tile, size_t col);
void store_value(const KvLayout& l, const float* v, uint8_t* row);
void load_key(const KvLayout& l, const uint8_t* tile, size_t col, float* k);
void load_value(const KvLayout& l, const uint8_t* row, float* v);

// One layer's stored keys and values as attention reads them. Row r (tile
// r / 16, column r % 16; value row r) holds absolute position first + r;
// positions [begin, end) are stored (first <= begin). Storage runs to the
// end of the last tile; rows past `end` may hold anything finite.
struct KvView {
  KvLayout layout;
  const uint8_t* keys = nullptr;
  const uint8_t* values = nullptr;
  size_t first = 0;
  size_t begin = 0;
  size_t end = 0;

  const uint8_t* key_tile(size_t tile, size_t head) const {
    return keys + tile * layout.tile_bytes() + head * layout.key_tile_bytes();
  }
  const uint8_t* value_row(size_t row, size_t head) const {
    return values + row * layout.value_row_bytes() + head * layout.value_head_bytes();
  }
};

// Inner loops of attention, one table per instruction set.
struct AttnKernels {
  // s[r * ld + j] = scale * (q[r] . key j) for the 16 keys of one head's
  // tile, r < nr. `tmp` holds 16 * d floats (a decoded Q8_0 tile).
  void (*tile_scores)(KvType t, const uint8_t* tile, size_t d, const float* const* q, size_t nr, float scale,
                      float* s, size_t ld, float* tmp);
  // Online softmax over the next nb (a multiple of 16) scores of each row:
  // with m[r] the running maximum and l[r] the running sum of e^(s - m),
  // sets corr[r] (the factor the row's accumulated values must take), the
  // new m[r] and l[r], and replaces the scores by their weights e^(s - m).
  // A row whose scores are all -inf so far keeps weights 0 and corr 1.
  void (*softmax_block)(float* s, size_t ld, size_t nr, size_t nb, float* m, float* l, float* corr);
  // acc[r * dv + c] = corr[r] * acc[r * dv + c] + sum_j p[r * ld + j] * value_j[c]
  // for j < nb value rows `stride` bytes apart, r < nr.
  void (*accumulate)(KvType t, const uint8_t* v, size_t stride, size_t nb, size_t dv, const float* p, size_t ld,
                     const float* corr, size_t nr, float* acc);
};

// The table of an instruction set (the portable one when `isa` has none).
const AttnKernels& attn_kernels(Isa isa);
// The table of best_isa().
const AttnKernels& attn_kernels();

namespace detail {
const AttnKernels* attn_kernels_avx2();
const AttnKernels* attn_kernels_avx512();
const AttnKernels* attn_kernels_neon();
}  // namespace detail

}  // namespace quarn::kernels
