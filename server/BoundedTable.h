#pragma once
// A map that never holds more than its bound: the login hold keeps its addresses, its networks
// and the logins it remembers in one each (server/LoginHold.cpp). A new key finds room by the
// rules its user gives: every entry that no longer matters goes first; while the table is still
// full, up to an eighth of it goes at once, the least rank first (so a crowd that comes one by
// one costs one scan per eighth, not one per newcomer); an entry without a rank never goes.
// Each entry is handed to the rules just before it goes, so that what it still counts goes into
// a wider count, never into nothing.
//
// Not thread-safe: its user's lock guards every call, and the rules may change other tables
// (never this one) while this one makes room.

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

template <typename Key, typename Value> class BoundedTable {
public:
  using Map = std::map<Key, Value>;

  explicit BoundedTable(std::size_t most) : bound(most) {}

  Value* Find(const Key& key) {
    auto it = entries.find(key);
    return it != entries.end() ? &it->second : nullptr;
  }

  // The entry of `key`, made (value-initialized) when missing; nullptr when the table is full
  // and no entry may go. `rules` has:
  //   bool Spent(const Key&, const Value&): it no longer matters, and goes before anything else;
  //   std::optional<R> Rank(const Key&, const Value&): the least goes first; none: it stays;
  //   void Leaving(const Key&, Value&): called for every entry just before it goes;
  //   static constexpr bool kWaitAfterFull: after a try that freed nothing, the next waits for
  //   the next second of `now` (for rules whose ranks depend on time alone).
  template <typename Rules> Value* Make(const Key& key, time_t now, Rules& rules) {
    if (auto it = entries.find(key); it != entries.end()) {
      return &it->second;
    }
    if (entries.size() >= bound && (!Rules::kWaitAfterFull || now >= retry_at)) {
      make_room(rules);
      if (entries.size() >= bound) {
        retry_at = now + 1;
      }
    }
    if (entries.size() >= bound) {
      return nullptr;
    }
    return &entries.emplace(key, Value{}).first->second;
  }

  // Removes the entry at `it` (its rules' Leaving is the caller's to call first).
  typename Map::iterator Erase(typename Map::iterator it) { return entries.erase(it); }

  typename Map::iterator LowerBound(const Key& key) { return entries.lower_bound(key); }
  typename Map::iterator begin() { return entries.begin(); }
  typename Map::iterator end() { return entries.end(); }
  std::size_t size() const { return entries.size(); }
  std::size_t Bound() const { return bound; }
  void clear() {
    entries.clear();
    retry_at = 0;
  }

private:
  template <typename Rules> void make_room(Rules& rules) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (rules.Spent(it->first, it->second)) {
        rules.Leaving(it->first, it->second);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    if (entries.size() < bound) {
      return;
    }
    using Rank = typename decltype(rules.Rank(std::declval<const Key&>(),
                                              std::declval<const Value&>()))::value_type;
    // Equal ranks go in key order, so that which of them goes does not depend on the sort.
    std::vector<std::tuple<Rank, std::size_t, typename Map::iterator>> ranked;
    std::size_t at = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it, ++at) {
      if (std::optional<Rank> rank = rules.Rank(it->first, it->second)) {
        ranked.emplace_back(*rank, at, it);
      }
    }
    const std::size_t drop = std::min(ranked.size(), std::max<std::size_t>(1, bound / 8));
    if (drop == 0) {
      return;
    }
    auto less = [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    };
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                     ranked.end(), less);
    for (std::size_t i = 0; i < drop; ++i) {
      auto it = std::get<2>(ranked[i]);
      rules.Leaving(it->first, it->second);
      entries.erase(it);
    }
  }

  Map entries;
  std::size_t bound;
  // While the table is full and nothing may go, the first second worth another try.
  time_t retry_at = 0;
};
