/*
 * Tests flat_map by feeding it and a std::map the same random operations and comparing both after
 * each step. One templated routine does this for a given seed, once with plain string order and
 * once ignoring case. The Entries overloads copy either container into a vector of pairs, so that
 * order and content compare in one check.
 */
#include "core/flat_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Makes "Host" and "host" one key. The casts matter because std::tolower is undefined for a
// negative char.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  }
};

template <typename Compare>
std::vector<std::pair<std::string, int>> Entries(const std::map<std::string, int, Compare>& model) {
  return {model.begin(), model.end()};
}

template <typename Compare>
std::vector<std::pair<std::string, int>> Entries(const flat_map<std::string, int, Compare>& map) {
  return {map.begin(), map.end()};
}

// The same random builds, insertions and look-ups on a std::map and a flat_map give the same
// entries in the same order, with either comparison.
template <typename Compare> void RunAgainstModel(unsigned seed) {
  std::mt19937 random(seed);
  const std::vector<std::string> names = {"", "a", "A", "b", "Host", "host", "HOST-x", "z", "ab"};
  auto name = [&] { return names[random() % names.size()]; };
  std::map<std::string, int, Compare> start;
  for (int i = 0; i < 5; ++i) {
    start[name()] = static_cast<int>(random() % 100);
  }
  // Copied before the next line moves start away.
  std::map<std::string, int, Compare> model = start;
  flat_map<std::string, int, Compare> map(std::move(start));
  ASSERT_EQ(Entries(map), Entries(model));
  for (int step = 0; step < 200; ++step) {
    const std::string key = name();
    if (random() % 2 == 0) {
      const int value = static_cast<int>(random() % 100);
      // Assigning through an equivalent key keeps the spelling stored first: after "Host", writing
      // "host" changes only the value. Comparing the entries checks this too.
      model[key] = value;
      map[key] = value;
    } else {
      auto expected = model.find(key);
      auto found = map.find(key);
      // Both must agree on a miss before either iterator is dereferenced below.
      ASSERT_EQ(found == map.end(), expected == model.end()) << key;
      if (expected != model.end()) {
        EXPECT_EQ(found->first, expected->first);
        EXPECT_EQ(found->second, expected->second);
      }
      EXPECT_EQ(map.count(key), model.count(key));
    }
    ASSERT_EQ(Entries(map), Entries(model)) << "step " << step;
  }
  EXPECT_EQ(map.size(), model.size());
}

TEST(FlatMap, BehavesAsTheOrderedMapItReplaces) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    RunAgainstModel<std::less<std::string>>(seed);
    RunAgainstModel<NoCaseLess>(seed);
  }
}

TEST(FlatMap, EmptyMapFindsNothing) {
  const flat_map<std::string, int> map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find("x"), map.end());
  EXPECT_EQ(map.count(""), 0u);
}

} // namespace
