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
  return s.kind == LayerStateKind::Kv ? s.len : 0;
}

LayerStateKind KvCache::kind(size_t layer) const { return slot(layer).kind; }

uint64_t KvCache::reserve_append(size_t layer, uint64_t row_width, uint64_t n_new, uint64_t window) {
  Slot& s = slot(layer);
  if (s.kind != LayerStateKind::Kv || s.width != row_width) {
    if (s.width != row_width) {
      s.k.clear();
      s.v.clear();
      s.capacity = 0;
    }
    s.kind = LayerStateKind::Kv;
    s.width = row_width;
    s.len = 0;
    s.base = 0;
  }
  s.window = window;
  uint64_t rows = s.len - s.base;
  if (window > 0 && rows + n_new > s.capacity) {
    // Keep what the new positions' windows reach, plus the rollback margin.
    const uint64_t keep = std::min(rows, window - 1 + kRollbackMargin);
    if (keep < rows) {
      const uint64_t drop = rows - keep;
      std::copy(s.k.begin() + drop * row_width, s.k.begin() + rows * row_width, s.k.begin());
      std::copy(s.v.begin() + drop * row_width, s.v.begin() + rows * row_width, s.v.begin());
      s.base += drop;
      rows = keep;
    }
  }
  uint64_t need = rows + n_new;
  if (need > s.capacity) {
    uint64_t cap = std::max<uint64_t>({need, s.capacity * 2, 256});
    // A windowed layer grows (as use asks, never ahead of it) up to its
    // window plus room for a quarter window or the chunk, then compacts.
    if (window > 0)
      cap = std::max(need, std::min(cap, window - 1 + kRollbackMargin + std::max<uint64_t>({n_new, window / 4, 256})));
    s.k.resize(cap * row_width);
    s.v.resize(cap * row_width);
    s.capacity = cap;
  }
  return s.len;
}

uint64_t KvCache::first_pos(size_t layer) const { return slot(layer).base; }

void KvCache::commit_append(size_t layer, uint64_t n_new) {
  Slot& s = slot(layer);
  QUARN_CHECK(s.kind == LayerStateKind::Kv && s.len - s.base + n_new <= s.capacity, "KV append beyond reserve");
  s.len += n_new;
}

float* KvCache::keys(size_t layer) { return slot(layer).k.data(); }
float* KvCache::values(size_t layer) { return slot(layer).v.data(); }
const float* KvCache::keys(size_t layer) const { return slot(layer).k.data(); }
const float* KvCache::values(size_t layer) const { return slot(layer).v.data(); }
uint64_t KvCache::row_width(size_t layer) const { return slot(layer).width; }

DeltaState& KvCache::delta(size_t layer) {
  Slot& s = slot(layer);
  if (delta_.size() < slots_.size()) delta_.resize(slots_.size());
  DeltaState& d = delta_[layer];
  if (s.kind != LayerStateKind::Delta) {
    s.kind = LayerStateKind::Delta;
    d.zero();
  }
  return d;
}

void KvCache::clear_all() {
  for (Slot& s : slots_) {
    s.kind = LayerStateKind::Empty;
    s.len = 0;
    s.base = 0;
  }
}

void KvCache::truncate(uint64_t n) {
  for (Slot& s : slots_) {
    if (s.kind == LayerStateKind::Kv) {
      // A windowed layer can go back only as far as it kept its history.
      if (n == 0) {
        s.len = s.base = 0;
        continue;
      }
      QUARN_CHECK(n >= s.len || s.base == 0 || n + 1 >= s.base + s.window, "KV truncate before the kept window");
      s.len = std::min(s.len, n);
    } else if (n == 0) {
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
  for (const Slot& s : slots_) b += (s.k.capacity() + s.v.capacity()) * sizeof(float);
  for (const DeltaState& d : delta_) b += d.bytes_reserved();
  return b;
}

}  // namespace quarn
