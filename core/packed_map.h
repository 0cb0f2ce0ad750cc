#pragma once
// Text pairs kept in one allocation, in the order of a std::map with the same comparison: each
// entry is the lengths of its key and value (4 bytes each) followed by the key's and the
// value's bytes. What a listener's request keeps for the connection's whole life (its header
// fields, its query, its cookies) costs one block the size of their texts, where a vector of
// string pairs costs 64 bytes per entry before the texts. Look-ups walk the entries (a request
// has a handful); `Equal` says which keys are the same (the comparison's equivalence).
// Not locked: the owner guards it as it would the std::map.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

template <typename Compare = std::less<std::string>,
          typename Equal = std::equal_to<std::string_view>>
class packed_map {
public:
  struct entry {
    std::string_view first;
    std::string_view second;
  };

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = entry;

    const_iterator() = default;
    explicit const_iterator(const char* at) : at_(at) {}
    entry operator*() const {
      const std::uint32_t key = length(at_);
      const std::uint32_t value = length(at_ + kLength);
      const char* text = at_ + 2 * kLength;
      return entry{std::string_view(text, key), std::string_view(text + key, value)};
    }
    struct arrow {
      entry held;
      const entry* operator->() const { return &held; }
    };
    arrow operator->() const { return arrow{**this}; }
    const_iterator& operator++() {
      at_ += 2 * kLength + length(at_) + length(at_ + kLength);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

  private:
    const char* at_ = nullptr;
  };

  packed_map() = default;
  // Takes the entries of a map ordered by the same comparison.
  explicit packed_map(std::map<std::string, std::string, Compare>&& sorted) { pack(sorted); }

  const_iterator begin() const { return const_iterator(blob.data()); }
  const_iterator end() const { return const_iterator(blob.data() + blob.size()); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }
  bool empty() const { return blob.empty(); }

  const_iterator find(std::string_view key) const {
    for (auto it = begin(); it != end(); ++it) {
      if (Equal()(it->first, key)) {
        return it;
      }
    }
    return end();
  }

  // Stores the value under the key, in order; the block is made again (for a few changes).
  void set(const std::string& key, std::string value) {
    std::map<std::string, std::string, Compare> sorted;
    for (const entry& e : *this) {
      sorted.emplace(std::string(e.first), std::string(e.second));
    }
    sorted[key] = std::move(value);
    pack(sorted);
  }

private:
  static constexpr std::size_t kLength = sizeof(std::uint32_t);
  static std::uint32_t length(const char* at) {
    std::uint32_t n = 0;
    std::memcpy(&n, at, kLength);
    return n;
  }
  static void put_length(std::string& out, std::size_t n) {
    const auto value = static_cast<std::uint32_t>(n);
    out.append(reinterpret_cast<const char*>(&value), kLength);
  }
  void pack(const std::map<std::string, std::string, Compare>& sorted) {
    std::size_t total = 0;
    for (const auto& [key, value] : sorted) {
      total += 2 * kLength + key.size() + value.size();
    }
    std::string packed;
    packed.reserve(total);
    for (const auto& [key, value] : sorted) {
      put_length(packed, key.size());
      put_length(packed, value.size());
      packed.append(key.data(), key.size());
      packed.append(value.data(), value.size());
    }
    blob.swap(packed);
  }

  std::string blob;
};
