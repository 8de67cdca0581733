// Per-layer attention state: keys and values of every position fed so far,
// in the cache type chosen for the engine (f32, f16 or q8_0) and the layout
// the attention kernels read in place (kernels/attention_kernels.h: keys in
// transposed tiles of 16 positions, values row by row). A layer writes the
// keys and values of a chunk and then attends over the whole prefix, so a
// decode step costs no copy of the cache.
//
// A sliding-window layer keeps only what its window can still see: when its
// buffer is full, the latest positions (the window plus a rollback margin)
// move to the front and older ones are dropped, so its memory is bounded by
// about one window and the copy costs a few rows per token on average.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/attention_kernels.h"
#include "kv_cache/delta_state.h"

namespace quarn {

enum class LayerStateKind { Empty, Kv, Delta };

class KvCache {
 public:
  KvCache() = default;
  explicit KvCache(size_t n_layers, kernels::KvType type = kernels::KvType::F32)
      : slots_(n_layers), type_(type) {}

  kernels::KvType type() const { return type_; }

  size_t n_layers() const { return slots_.size(); }

  // Number of cached positions of a layer (0 for an empty slot).
  uint64_t cached_len(size_t layer) const;
  LayerStateKind kind(size_t layer) const;

  // Makes room for `n_new` more positions of a layer with n_heads key/value
  // heads of widths dk (keys) and dv (values) and returns the write position
  // (the current length). The slot becomes a Kv slot. With a window w > 0
  // positions older than the last w - 1 (plus a margin) may be dropped
  // first. A q8_0 cache keeps a layer whose widths are not multiples of 32
  // in f16.
  uint64_t reserve_append(size_t layer, size_t n_heads, size_t dk, size_t dv, uint64_t n_new,
                          uint64_t window = 0);
  // Stores the keys and values of n positions from `pos` on (inside the
  // room reserved): row t of k holds every head's key (n_heads * dk floats
  // from k + t * k_ld), likewise v.
  void write(size_t layer, uint64_t pos, const float* k, size_t k_ld, const float* v, size_t v_ld, size_t n);
  // Absolute position of the first stored row (0 unless a window dropped
  // some; always a multiple of 16).
  uint64_t first_pos(size_t layer) const;
  // Positions a windowed layer keeps beyond its window, so that a rollback of
  // up to this many positions (speculative decoding) stays exact.
  static constexpr uint64_t kRollbackMargin = 64;
  // Marks `n_new` positions after the current length as written.
  void commit_append(size_t layer, uint64_t n_new);

  // The layer's stored positions as attention reads them.
  kernels::KvView view(size_t layer) const;
  // The key and value of one stored position, every head, in f32.
  void read(size_t layer, uint64_t pos, float* k, float* v) const;

  // The recurrent state of a DeltaNet layer; the slot becomes a Delta slot,
  // and a slot that was not one starts from a zero state.
  DeltaState& delta(size_t layer);

  // Whether any layer keeps a recurrent state (it cannot be cut back; a
  // saved copy is the way to return to an earlier position).
  bool has_recurrent() const;
  // Copies every recurrent state into `out` / puts such a copy back. Memory
  // of `out` is reused from one save to the next.
  void save_recurrent(std::vector<DeltaState>& out) const;
  void restore_recurrent(const std::vector<DeltaState>& saved);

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
    kernels::KvLayout layout;
    uint64_t len = 0;       // positions fed (absolute end)
    uint64_t base = 0;      // position of row 0
    uint64_t window = 0;    // sliding window of the layer (0: keeps everything)
    uint64_t capacity = 0;  // rows, a multiple of 16
    std::vector<uint8_t> k, v;
  };
  Slot& slot(size_t layer);
  const Slot& slot(size_t layer) const;
  std::vector<Slot> slots_;
  std::vector<DeltaState> delta_;  // by layer, for Delta slots
  kernels::KvType type_ = kernels::KvType::F32;
};

}  // namespace quarn
