// Which experts of a mixture-of-experts model were used lately. Expert
// weights stay in the mapped file (each expert is a view of its slice of the
// layer's 3-D tensors); what residency means here is that an expert not used
// recently gets read-ahead advice for its byte ranges before its products
// run, so a model larger than memory pages in only the experts tokens choose.
// The most recently used keys (layer, expert) are kept, 24 by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <utility>

namespace quarn {

class ExpertCache {
 public:
  explicit ExpertCache(size_t capacity = 24) : capacity_(capacity ? capacity : 1) {}

  // Marks the experts `ids` of `layer` as used, most recent last; `advise`
  // runs once for each one that was not among the recent keys.
  void ensure_resident(size_t layer, std::span<const uint32_t> ids, const std::function<void(uint32_t)>& advise);

  size_t capacity() const { return capacity_; }
  size_t size() const;
  bool resident(size_t layer, uint32_t expert) const;

 private:
  using Key = std::pair<size_t, uint32_t>;
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Key> order_;  // most recent first
};

}  // namespace quarn
