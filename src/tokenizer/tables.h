// Lookup tables of the tokenizer: an open-addressing map from text to id over
// texts the owner keeps alive, and a map from an id pair to a merge. Both are
// built once and only read afterwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quarn::tok {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return x;
}

inline uint64_t hash_bytes(const char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  return mix64(h);
}

// Text → id. Keys are views into storage owned by the caller, which must
// outlive the map and not move; a key is at most 4 GiB long.
class TextIdMap {
 public:
  // Inserts `text` with `id`; an existing key gets the new id (later wins).
  void insert(std::string_view text, uint32_t id);
  uint32_t find(std::string_view text) const {
    if (slots_.empty()) return kNone;
    uint64_t h = hash_bytes(text.data(), text.size());
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t i = h & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.id == kNone) return kNone;
      if (s.tag == tag && s.len == text.size() && std::memcmp(s.data, text.data(), s.len) == 0)
        return s.id;
      i = (i + 1) & mask_;
    }
  }
  size_t size() const { return count_; }
  void reserve(size_t n);

 private:
  struct Slot {
    const char* data = nullptr;
    uint32_t len = 0;
    uint32_t id = kNone;
    uint32_t tag = 0;
  };
  void grow();
  std::vector<Slot> slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

struct MergeEntry {
  uint32_t rank = kNone;
  uint32_t merged = kNone;
};

// (left id, right id) → merge.
class PairMap {
 public:
  void reserve(size_t n);
  // keep_first: an existing pair keeps its entry; otherwise it is replaced.
  void insert(uint32_t left, uint32_t right, MergeEntry e, bool keep_first);
  const MergeEntry* find(uint32_t left, uint32_t right) const {
    if (slots_.empty()) return nullptr;
    uint64_t k = key(left, right);
    size_t i = mix64(k) & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key == kEmpty) return nullptr;
      if (s.key == k) return &s.e;
      i = (i + 1) & mask_;
    }
  }
  size_t size() const { return count_; }

 private:
  static constexpr uint64_t kEmpty = ~0ull;
  static uint64_t key(uint32_t l, uint32_t r) { return (static_cast<uint64_t>(l) << 32) | r; }
  struct Slot {
    uint64_t key = kEmpty;
    MergeEntry e;
  };
  void grow();
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace quarn::tok
