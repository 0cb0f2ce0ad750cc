#pragma once
// A small ordered map kept as one sorted vector: what a request keeps for its whole life (the
// header fields, the query, the cookies, the accepted types) costs one allocation instead of a
// tree node per entry. Built whole from a std::map, which does the sorting of outside input in
// O(n log n); single insertions (operator[]) shift the tail and are meant for a handful.
// Iteration, find and the meaning of Compare are those of std::map.
// Not locked: the owner guards it as it would the std::map.

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

template <typename Key, typename Value, typename Compare = std::less<Key>> class flat_map {
public:
  using value_type = std::pair<Key, Value>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  flat_map() = default;
  // Takes the entries of a map ordered by the same comparison.
  explicit flat_map(std::map<Key, Value, Compare>&& sorted) {
    entries.reserve(sorted.size());
    for (auto& entry : sorted) {
      entries.emplace_back(entry.first, std::move(entry.second));
    }
  }

  iterator begin() { return entries.begin(); }
  iterator end() { return entries.end(); }
  const_iterator begin() const { return entries.begin(); }
  const_iterator end() const { return entries.end(); }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }

  iterator find(const Key& key) {
    auto at = lower_bound(key);
    return at != entries.end() && !less(key, at->first) ? at : entries.end();
  }
  const_iterator find(const Key& key) const {
    auto at = std::lower_bound(entries.begin(), entries.end(), key, by_key);
    return at != entries.end() && !less(key, at->first) ? at : entries.end();
  }
  std::size_t count(const Key& key) const { return find(key) != end() ? 1 : 0; }

  Value& operator[](const Key& key) {
    auto at = lower_bound(key);
    if (at == entries.end() || less(key, at->first)) {
      at = entries.emplace(at, key, Value());
    }
    return at->second;
  }

private:
  static bool less(const Key& a, const Key& b) { return Compare()(a, b); }
  static bool by_key(const value_type& entry, const Key& key) { return less(entry.first, key); }
  iterator lower_bound(const Key& key) {
    return std::lower_bound(entries.begin(), entries.end(), key, by_key);
  }

  std::vector<value_type> entries;
};
