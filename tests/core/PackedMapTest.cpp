/*
 * Runs packed_map and a std::map side by side and requires the same entries in the same order
 * after every step. RunAgainstModel builds both from one random start map, then mixes set and find
 * calls. Entries turns either container into a vector of string pairs, which makes them directly
 * comparable. The model test repeats this with case-sensitive and case-blind comparators.
 */
#include "core/packed_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Neither of "Host" and "host" is less than the other here, so a std::map treats them as one key
// and keeps the spelling inserted first.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      // tolower is undefined for negative values other than EOF, which bytes above 127 become
      // where char is signed.
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  }
};

// Must agree with NoCaseLess: two keys are equal here exactly when neither sorts before the other.
struct NoCaseEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

template <typename Compare> Pairs Entries(const std::map<std::string, std::string, Compare>& m) {
  return {m.begin(), m.end()};
}

// The std::map overload is more specialised and wins for the model, so this one serves packed_map.
template <typename Map> Pairs Entries(const Map& map) {
  Pairs out;
  for (const auto& entry : map) {
    out.emplace_back(std::string(entry.first), std::string(entry.second));
  }
  return out;
}

// The same random builds, settings and look-ups on a std::map and a packed_map give the same
// entries in the same order, with either comparison; texts of every length (empty ones, bytes
// of any value, values longer than a length byte could hold) come back unchanged.
template <typename Compare, typename Equal> void RunAgainstModel(unsigned seed) {
  std::mt19937 random(seed);
  const std::vector<std::string> names = {"", "a", "A", "b", "Host", "host", "HOST-x", "z", "ab"};
  auto name = [&] { return names[random() % names.size()]; };
  auto value = [&] {
    std::string text(random() % 3 == 0 ? 300 : random() % 20, '\0');
    for (char& c : text) {
      c = static_cast<char>(random() % 256);
    }
    return text;
  };
  std::map<std::string, std::string, Compare> start;
  for (int i = 0; i < 5; ++i) {
    start[name()] = value();
  }
  // The copy has to be taken before start is moved into the packed_map.
  std::map<std::string, std::string, Compare> model = start;
  packed_map<Compare, Equal> map(std::move(start));
  ASSERT_EQ(Entries(map), Entries(model));
  for (int step = 0; step < 200; ++step) {
    const std::string key = name();
    if (random() % 4 == 0) {
      const std::string text = value();
      model[key] = text;
      map.set(key, text);
    } else {
      auto expected = model.find(key);
      auto found = map.find(key);
      // A mismatch ends the run here, because the reads below would otherwise dereference an end
      // iterator.
      ASSERT_EQ(found == map.end(), expected == model.end()) << key;
      if (expected != model.end()) {
        // Compares with the stored key, not the one looked up: under NoCaseLess, a search for
        // "host" may have to answer "Host".
        EXPECT_EQ(found->first, expected->first);
        EXPECT_EQ(found->second, expected->second);
      }
    }
    ASSERT_EQ(Entries(map), Entries(model));
    EXPECT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
  }
}

TEST(PackedMap, BehavesAsAnOrderedMapWithEitherComparison) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    RunAgainstModel<std::less<std::string>, std::equal_to<std::string_view>>(seed);
    RunAgainstModel<NoCaseLess, NoCaseEqual>(seed);
  }
}

TEST(PackedMap, EmptyHoldsNothing) {
  packed_map<> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.find(""), empty.end());
  packed_map<> from_empty(std::map<std::string, std::string>{});
  EXPECT_TRUE(from_empty.empty());
}

} // namespace
