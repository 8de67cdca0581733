// Per-layer attention state: keys and values of every position fed so far,
// stored in f32 as [position][kv_head][head_dim]. A layer appends the keys
// and values of a chunk in place and then attends over the whole prefix, so
// a decode step costs no copy of the cache.
//
// A sliding-window layer keeps only what its window can still see: when its
// buffer is full, the latest positions (the window plus a rollback margin)
// move to the front and older ones are dropped, so its memory is bounded by
// about one window and the copy costs a few rows per token on average.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kv_cache/delta_state.h"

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
  // position (the current length). The slot becomes a Kv slot. With a
  // window w > 0 positions older than the last w - 1 (plus a margin) may be
  // dropped first; keys(layer) then starts at first_pos(layer).
  uint64_t reserve_append(size_t layer, uint64_t row_width, uint64_t n_new, uint64_t window = 0);
  // Absolute position of the first stored row (0 unless a window dropped some).
  uint64_t first_pos(size_t layer) const;
  // Positions a windowed layer keeps beyond its window, so that a rollback of
  // up to this many positions (speculative decoding) stays exact.
  static constexpr uint64_t kRollbackMargin = 64;
  // Marks `n_new` positions after the current length as written.
  void commit_append(size_t layer, uint64_t n_new);

  // Row 0 is position first_pos(layer); the row of position p is p - first_pos.
  float* keys(size_t layer);
  float* values(size_t layer);
  const float* keys(size_t layer) const;
  const float* values(size_t layer) const;
  uint64_t row_width(size_t layer) const;

  // The recurrent state of a DeltaNet layer; the slot becomes a Delta slot,
  // and a slot that was not one starts from a zero state.
  DeltaState& delta(size_t layer);

  // Every slot back to Empty (memory is kept for the next call).
  void clear_all();
  // Cut every Kv layer to its first n positions; at n = 0 non-Kv slots
  // become Empty while Kv slots stay Kv with zero length.
  void truncate(uint64_t n);
  // Whether truncate(n) leaves every layer exact: a windowed layer must
  // still hold what position n's window needs (n == 0, n >= its length, it
  // dropped nothing, or n + 1 >= first_pos + window), and a layer of
  // another kind (a recurrent state) cannot go back at all except to 0 or
  // the number of positions it holds.
  bool can_truncate(uint64_t n) const;

  // Bytes held by the cache buffers.
  uint64_t bytes_reserved() const;

 private:
  struct Slot {
    LayerStateKind kind = LayerStateKind::Empty;
    uint64_t width = 0;
    uint64_t len = 0;       // positions fed (absolute end)
    uint64_t base = 0;      // position of row 0
    uint64_t window = 0;    // sliding window of the layer (0: keeps everything)
    uint64_t capacity = 0;  // rows
    std::vector<float> k, v;
  };
  Slot& slot(size_t layer);
  const Slot& slot(size_t layer) const;
  std::vector<Slot> slots_;
  std::vector<DeltaState> delta_;  // by layer, for Delta slots
};

}  // namespace quarn
