// The bounded table's own rules: what no longer matters goes first, then an eighth at once, the
// least rank first and equal ranks in key order, an entry without a rank never; each is handed
// to the rules as it goes; and a table with nothing to give looks again only a second later.

#include "server/BoundedTable.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

struct Rules {
  static constexpr bool kWaitAfterFull = true;
  std::set<int> spent;
  std::map<int, int> ranks; // a key without one stays
  std::vector<int> left;
  bool Spent(const int& key, const int&) const { return spent.count(key) != 0; }
  std::optional<int> Rank(const int& key, const int&) const {
    auto it = ranks.find(key);
    return it != ranks.end() ? std::optional<int>(it->second) : std::nullopt;
  }
  void Leaving(const int& key, int& value) {
    EXPECT_EQ(value, key * 10) << "handed over before it goes";
    left.push_back(key);
  }
};

TEST(BoundedTable, MakesRoomByItsRules) {
  BoundedTable<int, int> table(32);
  Rules rules;
  for (int key = 0; key < 32; ++key) {
    *table.Make(key, 0, rules) = key * 10;
  }
  EXPECT_EQ(*table.Make(5, 0, rules), 50) << "an entry it holds is found, not made";
  ASSERT_TRUE(rules.left.empty());

  // Spent entries go first, and alone while they make room.
  rules.spent = {3, 7};
  rules.ranks = {{1, 5}};
  *table.Make(100, 0, rules) = 1000;
  EXPECT_EQ(rules.left, (std::vector<int>{3, 7}));
  EXPECT_NE(table.Find(1), nullptr) << "ranked, but nothing more was needed";

  // Full again: an eighth goes at once, the least rank first, equal ranks in key order; keys
  // without a rank stay.
  *table.Make(101, 0, rules) = 1010;
  rules.left.clear();
  rules.ranks = {{20, 1}, {10, 2}, {11, 2}, {12, 2}, {30, 0}, {31, 9}, {2, 2}};
  *table.Make(102, 0, rules) = 1020;
  EXPECT_EQ(rules.left.size(), 4u);
  EXPECT_EQ(std::set<int>(rules.left.begin(), rules.left.end()), (std::set<int>{30, 20, 2, 10}));
  EXPECT_EQ(table.size(), 32u - 4u + 1u);
  EXPECT_NE(table.Find(11), nullptr);

  // Nothing may go: no room, and no other look within the same second.
  while (table.size() < table.Bound()) {
    const int key = 200 + static_cast<int>(table.size());
    *table.Make(key, 0, rules) = key * 10;
  }
  rules.left.clear();
  rules.ranks.clear();
  EXPECT_EQ(table.Make(300, 0, rules), nullptr);
  rules.spent = {0};
  EXPECT_EQ(table.Make(300, 0, rules), nullptr) << "looked at this second already";
  EXPECT_TRUE(rules.left.empty());
  EXPECT_NE(table.Make(300, 1, rules), nullptr);
  EXPECT_EQ(rules.left, std::vector<int>{0});
}

} // namespace
