/*
 * Fills and resizes the two open-addressing tables declared in tables.h. Both use linear probing
 * over a power-of-two slot array indexed by hash & mask_. Each insert checks the load first and
 * grows a table before it would pass half full, so every probe loop in insert and find reaches an
 * empty slot and stops.
 */
#include "tokenizer/tables.h"

namespace quarn::tok {

namespace {
// Smallest power of two that is at least 16 and at least n; for example, 33 gives 64.
size_t pow2_at_least(size_t n) {
  size_t c = 16;
  while (c < n) c <<= 1;
  return c;
}
}  // namespace

void TextIdMap::reserve(size_t n) {
  // 2n+1 slots keep n keys below half load, so a reserve sized to the final count avoids any later
  // growth.
  size_t want = pow2_at_least(n * 2 + 1);
  if (want <= slots_.size()) return;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(want, Slot{});
  mask_ = want - 1;
  // The old keys are already distinct, so each goes into the first free slot on its probe path
  // with no comparison; the stored tag is copied unchanged.
  for (const Slot& s : old) {
    if (s.id == kNone) continue;
    uint64_t h = hash_bytes(s.data, s.len);
    size_t i = h & mask_;
    while (slots_[i].id != kNone) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

// An empty table starts at 32 slots (reserve(8) gives pow2_at_least(17)); a full one quadruples,
// e.g. reserve(32) gives pow2_at_least(65) = 128.
void TextIdMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void TextIdMap::insert(std::string_view text, uint32_t id) {
  // The length must fit the 32-bit len field; longer texts are not stored at all.
  if (text.size() > 0xFFFFFFFFu) return;
  if ((count_ + 1) * 2 > slots_.size()) grow();
  uint64_t h = hash_bytes(text.data(), text.size());
  // The high 32 hash bits act as a tag checked before memcmp, while the low bits choose the slot.
  uint32_t tag = static_cast<uint32_t>(h >> 32);
  size_t i = h & mask_;
  for (;;) {
    Slot& s = slots_[i];
    if (s.id == kNone) {
      s.data = text.data();
      s.len = static_cast<uint32_t>(text.size());
      s.id = id;
      s.tag = tag;
      ++count_;
      return;
    }
    // An equal key is overwritten in place, so count_ stays the same and the later id wins.
    if (s.tag == tag && s.len == text.size() && std::memcmp(s.data, text.data(), s.len) == 0) {
      s.id = id;
      return;
    }
    i = (i + 1) & mask_;
  }
}

void PairMap::reserve(size_t n) {
  size_t want = pow2_at_least(n * 2 + 1);
  if (want <= slots_.size()) return;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(want, Slot{});
  mask_ = want - 1;
  for (const Slot& s : old) {
    if (s.key == kEmpty) continue;
    // Rehashing mixes the packed 64-bit pair key again; no text is involved.
    size_t i = mix64(s.key) & mask_;
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void PairMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void PairMap::insert(uint32_t left, uint32_t right, MergeEntry e, bool keep_first) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  uint64_t k = key(left, right);
  size_t i = mix64(k) & mask_;
  for (;;) {
    Slot& s = slots_[i];
    if (s.key == kEmpty) {
      s.key = k;
      s.e = e;
      ++count_;
      return;
    }
    if (s.key == k) {
      // With keep_first the earliest inserted entry stays; otherwise the newest replaces it.
      if (!keep_first) s.e = e;
      return;
    }
    i = (i + 1) & mask_;
  }
}

}  // namespace quarn::tok
