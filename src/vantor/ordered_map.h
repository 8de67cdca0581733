// A string-keyed map that remembers insertion order: metadata is shown and
// iterated in file order, looked up by key. Setting an existing key replaces
// its value in place.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::vantor {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // Inserts or replaces; returns true when the key was new.
  bool set(std::string key, V value) {
    auto it = index_.find(std::string_view(key));
    if (it != index_.end()) {
      items_[it->second].second = std::move(value);
      return false;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::move(value));
    return true;
  }

  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::vector<Entry> items_;
  std::map<std::string, size_t, std::less<>> index_;
};

}  // namespace quarn::vantor
