/*
 * Each layer has one slot. A Kv slot holds keys in tiles of kKeyTile rows and values row by row. A
 * Delta slot uses a DeltaState kept in a separate per-layer vector. An append goes through
 * reserve_append, write, then commit_append, and read and view see the rows only after the commit.
 * Rows are indexed from base, so a compacted windowed layer still answers in absolute positions.
 */
#include "kv_cache/kv_cache.h"

#include <algorithm>
#include <string>

#include "util/result.h"

namespace quarn {

KvCache::Slot& KvCache::slot(size_t layer) {
  QUARN_CHECK(layer < slots_.size(), "KV cache layer " + std::to_string(layer) + " out of range");
  return slots_[layer];
}
const KvCache::Slot& KvCache::slot(size_t layer) const {
  QUARN_CHECK(layer < slots_.size(), "KV cache layer " + std::to_string(layer) + " out of range");
  return slots_[layer];
}

uint64_t KvCache::cached_len(size_t layer) const {
  const Slot& s = slot(layer);
  // Delta and Empty slots report zero, even when a Delta state has positions folded in.
  return s.kind == LayerStateKind::Kv ? s.len : 0;
}

LayerStateKind KvCache::kind(size_t layer) const { return slot(layer).kind; }

uint64_t KvCache::reserve_append(size_t layer, size_t n_heads, size_t dk, size_t dv, uint64_t n_new,
                                 uint64_t window) {
  using kernels::kKeyTile;
  Slot& s = slot(layer);
  kernels::KvLayout want{type_, n_heads, dk, dv};
  // Layouts the cache type cannot hold fall back to f16, so the comparison below is against the
  // layout actually stored.
  if (!kernels::KvLayout::fits(type_, dk, dv)) want.type = kernels::KvType::F16;
  const bool same = s.layout.type == want.type && s.layout.n_heads == n_heads && s.layout.dk == dk &&
                    s.layout.dv == dv;
  // A slot whose layout changes loses its buffers. A slot that was Empty or Delta with the same
  // layout keeps its buffers and capacity and restarts at length 0.
  if (s.kind != LayerStateKind::Kv || !same) {
    if (!same) {
      s.k.clear();
      s.v.clear();
      s.capacity = 0;
      s.layout = want;
    }
    s.kind = LayerStateKind::Kv;
    s.len = 0;
    s.base = 0;
  }
  s.window = window;
  const size_t tb = s.layout.tile_bytes(), vb = s.layout.value_row_bytes();
  uint64_t rows = s.len - s.base;
  // Compaction runs only for a windowed layer whose buffer would overflow. Example: window 40,
  // capacity 304, 304 rows, one new row. keep = min(304, 39 + 64) = 103, drop = (304 - 103) / 16 *
  // 16 = 192, so base becomes 192 and 112 rows stay.
  if (window > 0 && rows + n_new > s.capacity) {
    // Keep what the new positions' windows reach, plus the rollback margin,
    // dropping whole tiles.
    const uint64_t keep = std::min(rows, window - 1 + kRollbackMargin);
    // Dropping a multiple of kKeyTile keeps every kept key in the same column of its tile, so
    // whole tiles can move and base stays a multiple of 16.
    const uint64_t drop = (rows - keep) / kKeyTile * kKeyTile;
    if (drop > 0) {
      const uint64_t tiles = (rows + kKeyTile - 1) / kKeyTile;
      std::copy(s.k.begin() + drop / kKeyTile * tb, s.k.begin() + tiles * tb, s.k.begin());
      std::copy(s.v.begin() + drop * vb, s.v.begin() + rows * vb, s.v.begin());
      s.base += drop;
      rows -= drop;
    }
  }
  uint64_t need = rows + n_new;
  if (need > s.capacity) {
    // Growth at least doubles, with a floor of 256 rows. A first 300-position chunk gives 300,
    // which is rounded up to 304.
    uint64_t cap = std::max<uint64_t>({need, s.capacity * 2, 256});
    // A windowed layer grows (as use asks, never ahead of it) up to its
    // window plus room for a quarter window or the chunk, then compacts.
    if (window > 0)
      cap = std::max(need, std::min(cap, window - 1 + kRollbackMargin + kKeyTile +
                                             std::max<uint64_t>({n_new, window / 4, 256})));
    // Capacity is rounded to whole tiles so the key buffer holds exactly cap / kKeyTile tiles, and
    // resize keeps stored rows at their offsets.
    cap = (cap + kKeyTile - 1) / kKeyTile * kKeyTile;
    s.k.resize(cap / kKeyTile * tb);
    s.v.resize(cap * vb);
    s.capacity = cap;
  }
  return s.len;
}

void KvCache::write(size_t layer, uint64_t pos, const float* k, size_t k_ld, const float* v, size_t v_ld,
                    size_t n) {
  using kernels::kKeyTile;
  Slot& s = slot(layer);
  QUARN_CHECK(s.kind == LayerStateKind::Kv && pos >= s.base && pos + n - s.base <= s.capacity,
              "KV write outside the reserved rows");
  const kernels::KvLayout& L = s.layout;
  const size_t tb = L.tile_bytes(), kh = L.key_tile_bytes(), vb = L.value_row_bytes(), vh = L.value_head_bytes();
  for (size_t t = 0; t < n; ++t) {
    const uint64_t r = pos + t - s.base;
    // Row r's key sits in tile r / kKeyTile at column r % kKeyTile, with one block per head inside
    // the tile.
    uint8_t* tile = s.k.data() + (r / kKeyTile) * tb;
    uint8_t* vrow = s.v.data() + r * vb;
    for (size_t h = 0; h < L.n_heads; ++h) {
      kernels::store_key(L, k + t * k_ld + h * L.dk, tile + h * kh, r % kKeyTile);
      kernels::store_value(L, v + t * v_ld + h * L.dv, vrow + h * vh);
    }
  }
}

uint64_t KvCache::first_pos(size_t layer) const { return slot(layer).base; }

void KvCache::commit_append(size_t layer, uint64_t n_new) {
  Slot& s = slot(layer);
  QUARN_CHECK(s.kind == LayerStateKind::Kv && s.len - s.base + n_new <= s.capacity, "KV append beyond reserve");
  s.len += n_new;
}

kernels::KvView KvCache::view(size_t layer) const {
  const Slot& s = slot(layer);
  QUARN_CHECK(s.kind == LayerStateKind::Kv, "KV view of a layer without keys");
  return kernels::KvView{s.layout, s.k.data(), s.v.data(), s.base, s.base, s.len};
}

void KvCache::read(size_t layer, uint64_t pos, float* k, float* v) const {
  using kernels::kKeyTile;
  const Slot& s = slot(layer);
  QUARN_CHECK(s.kind == LayerStateKind::Kv && pos >= s.base && pos < s.len, "KV read outside the stored rows");
  const kernels::KvLayout& L = s.layout;
  const uint64_t r = pos - s.base;
  for (size_t h = 0; h < L.n_heads; ++h) {
    kernels::load_key(L, s.k.data() + (r / kKeyTile) * L.tile_bytes() + h * L.key_tile_bytes(), r % kKeyTile,
                      k + h * L.dk);
    kernels::load_value(L, s.v.data() + r * L.value_row_bytes() + h * L.value_head_bytes(), v + h * L.dv);
  }
}

DeltaState& KvCache::delta(size_t layer) {
  Slot& s = slot(layer);
  if (delta_.size() < slots_.size()) delta_.resize(slots_.size());
  DeltaState& d = delta_[layer];
  // Switching kind zeroes the state but keeps the sizes from its last reset.
  if (s.kind != LayerStateKind::Delta) {
    s.kind = LayerStateKind::Delta;
    d.zero();
  }
  return d;
}

// Only kinds and counters change. A later delta() call zeroes the recurrent state because the slot
// is no longer Delta.
void KvCache::clear_all() {
  for (Slot& s : slots_) {
    s.kind = LayerStateKind::Empty;
    s.len = 0;
    s.base = 0;
  }
}

bool KvCache::has_recurrent() const {
  for (const Slot& s : slots_)
    if (s.kind == LayerStateKind::Delta) return true;
  return false;
}

void KvCache::save_recurrent(std::vector<DeltaState>& out) const {
  out.resize(delta_.size());
  for (size_t i = 0; i < delta_.size(); ++i)
    if (slots_[i].kind == LayerStateKind::Delta) out[i] = delta_[i];
}

void KvCache::restore_recurrent(const std::vector<DeltaState>& saved) {
  QUARN_CHECK(saved.size() == delta_.size(), "recurrent states saved from another cache");
  for (size_t i = 0; i < delta_.size(); ++i)
    if (slots_[i].kind == LayerStateKind::Delta) delta_[i] = saved[i];
}

void KvCache::truncate(uint64_t n) {
  for (Slot& s : slots_) {
    if (s.kind == LayerStateKind::Kv) {
      // A windowed layer can go back only as far as it kept its history.
      if (n == 0) {
        s.len = s.base = 0;
        continue;
      }
      // Once rows were dropped, cutting below the window is refused. For example, with base 192
      // and window 40, n must be at least 231.
      QUARN_CHECK(n >= s.len || s.base == 0 || n + 1 >= s.base + s.window, "KV truncate before the kept window");
      s.len = std::min(s.len, n);
    } else if (n == 0) {
      // A Delta slot becomes Empty, so its state restarts from zero at the next delta() call. At
      // any other n it is left untouched.
      s.kind = LayerStateKind::Empty;
    }
  }
}

bool KvCache::can_truncate(uint64_t n) const {
  if (n == 0) return true;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.kind == LayerStateKind::Empty) continue;
    if (s.kind == LayerStateKind::Delta) {
      // A recurrent state has no positions to cut: only "keep everything".
      if (i >= delta_.size() || delta_[i].positions != n) return false;
      continue;
    }
    if (s.kind != LayerStateKind::Kv) return false;
    if (n >= s.len) continue;
    if (s.base == 0 || n + 1 >= s.base + s.window) continue;
    return false;
  }
  return true;
}

uint64_t KvCache::bytes_reserved() const {
  uint64_t b = 0;
  // Capacities are counted, not sizes, so memory kept across clear_all and truncate is included.
  for (const Slot& s : slots_) b += s.k.capacity() + s.v.capacity();
  for (const DeltaState& d : delta_) b += d.bytes_reserved();
  return b;
}

}  // namespace quarn
