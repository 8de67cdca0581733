/*
 * Keeps recently used (layer, expert) keys in one list under one mutex, most recent first.
 * ensure_resident moves keys it finds and inserts keys it does not, and the lookups take the same
 * lock.
 */
#include "moe/expert_cache.h"

#include <algorithm>

namespace quarn {

void ExpertCache::ensure_resident(size_t layer, std::span<const uint32_t> ids,
                                  const std::function<void(uint32_t)>& advise) {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint32_t id : ids) {
    const Key key{layer, id};
    auto it = std::find(order_.begin(), order_.end(), key);
    // A hit, including an id repeated within ids, is moved to the front and gets no advice.
    if (it != order_.end()) {
      order_.splice(order_.begin(), order_, it);
      continue;
    }
    // When full, the least recent key is dropped before the new one enters.
    if (order_.size() >= capacity_) order_.pop_back();
    order_.push_front(key);
    if (advise) advise(id);
  }
}

size_t ExpertCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

bool ExpertCache::resident(size_t layer, uint32_t expert) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::find(order_.begin(), order_.end(), Key{layer, expert}) != order_.end();
}

}  // namespace quarn
