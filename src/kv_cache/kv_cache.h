// Per-layer attention state: keys and values of every position fed so far,
// stored in f32 as [position][kv_head][head_dim]. A layer appends the keys
// and values of a chunk in place and then attends over the whole prefix, so
// a decode step costs no copy of the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn {

enum class LayerStateKind { Empty, Kv, Delta };

class KvCache {
 public:
  KvCache() = default;
  explicit KvCache(size_t n_layers) : slots_(n_layers) {}

  size_t n_layers() const { return slots_.size(); }

  // Number of cached positions of a layer (0 for an empty slot).
  uint64_t cached_len(size_t layer) const;
  LayerStateKind kind(size_t layer) const;

  // Makes room for `n_new` more positions of a layer whose rows hold
  // `row_width` floats (n_kv_heads * head_dim) and returns the write
  // position (the current length). The slot becomes a Kv slot.
  uint64_t reserve_append(size_t layer, uint64_t row_width, uint64_t n_new);
  // Marks `n_new` positions after the current length as written.
  void commit_append(size_t layer, uint64_t n_new);

  float* keys(size_t layer);
  float* values(size_t layer);
  const float* keys(size_t layer) const;
  const float* values(size_t layer) const;
  uint64_t row_width(size_t layer) const;

  // Every slot back to Empty (memory is kept for the next call).
  void clear_all();
  // Cut every Kv layer to its first n positions; at n = 0 non-Kv slots
  // become Empty while Kv slots stay Kv with zero length.
  void truncate(uint64_t n);

  // Bytes held by the cache buffers.
  uint64_t bytes_reserved() const;

 private:
  struct Slot {
    LayerStateKind kind = LayerStateKind::Empty;
    uint64_t width = 0;
    uint64_t len = 0;
    uint64_t capacity = 0;  // positions
    std::vector<float> k, v;
  };
  Slot& slot(size_t layer);
  const Slot& slot(size_t layer) const;
  std::vector<Slot> slots_;
};

}  // namespace quarn
