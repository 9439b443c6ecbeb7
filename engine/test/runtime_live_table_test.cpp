#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "runtime/LiveObjectTable.h"

using markvm::CLiveObjectTable;
using markvm::CValueObject;

namespace {

// Stand-in addresses: the table never follows them.
CValueObject* Fake(uint64_t n) { return reinterpret_cast<CValueObject*>(static_cast<uintptr_t>(n * 16 + 8)); }

// Every id the model holds is found with its value, and a few it does not
// hold are not.
void ExpectSame(const CLiveObjectTable& table, const std::unordered_map<uint64_t, CValueObject*>& model,
                uint64_t maxId) {
  ASSERT_EQ(model.size(), table.Size());
  for (const auto& entry : model) ASSERT_EQ(entry.second, table.Find(entry.first)) << entry.first;
  for (uint64_t id = maxId + 1; id < maxId + 64; ++id) ASSERT_EQ(nullptr, table.Find(id)) << id;
}

// Values come and go as an engine's do: runs of ids in sequence, old ones
// living on beside them, removals in any order, so that runs of slots form
// and removals have to close the gaps they leave.
TEST(LiveObjectTableTest, FollowsAModelThroughGrowthRemovalAndShrinking) {
  CLiveObjectTable table;
  std::unordered_map<uint64_t, CValueObject*> model;
  std::mt19937_64 random(56);
  uint64_t next = 1;
  for (int round = 0; round < 40; ++round) {
    const int adds = static_cast<int>(random() % 3000);
    for (int i = 0; i < adds; ++i) {
      // Now and then an id far ahead of the run.
      const uint64_t id = (i % 97 == 5) ? next + random() % 4096 + (1ull << 40) : next++;
      if (model.count(id)) continue;
      table.Insert(id, Fake(id));
      model[id] = Fake(id);
    }
    // Removes about two thirds, picked at random, some with a wrong value.
    std::vector<uint64_t> ids;
    for (const auto& entry : model) ids.push_back(entry.first);
    std::shuffle(ids.begin(), ids.end(), random);
    const size_t removals = ids.size() * 2 / 3 + (round % 5 == 4 ? ids.size() / 3 : 0);
    for (size_t i = 0; i < removals && i < ids.size(); ++i) {
      EXPECT_FALSE(table.Erase(ids[i], Fake(ids[i] + 1))) << "a different value under the id stays";
      EXPECT_TRUE(table.Erase(ids[i], Fake(ids[i])));
      EXPECT_FALSE(table.Erase(ids[i], Fake(ids[i]))) << "removed once";
      model.erase(ids[i]);
    }
    ExpectSame(table, model, next + (1ull << 41));
  }
  // Emptied, the table gives its memory back down to its smallest size.
  for (const auto& entry : model) EXPECT_TRUE(table.Erase(entry.first, entry.second));
  EXPECT_EQ(0u, table.Size());
  EXPECT_LE(table.Capacity(), 128u);
  EXPECT_EQ(nullptr, table.Find(1));
  EXPECT_FALSE(table.Erase(0, nullptr));
}

// A full run that wraps round the end of the array: removing its first
// entry must pull the wrapped ones back, or they are lost to lookups.
TEST(LiveObjectTableTest, RemovalInsideARunThatWrapsKeepsTheRestFindable) {
  CLiveObjectTable table;
  table.Insert(1, Fake(1));  // the smallest table: 64 slots
  const size_t capacity = table.Capacity();
  ASSERT_EQ(64u, capacity);
  // Five ids at home in the last slot: they fill it and the first four.
  ASSERT_NE(capacity - 1, table.Home(1));
  std::vector<uint64_t> ids;
  for (uint64_t id = 2; ids.size() < 5; ++id) {
    if (table.Home(id) == capacity - 1) ids.push_back(id);
  }
  for (uint64_t id : ids) table.Insert(id, Fake(id));
  ASSERT_EQ(capacity, table.Capacity()) << "no growth hides the wrap";
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(table.Erase(ids[i], Fake(ids[i])));
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_EQ(Fake(ids[j]), table.Find(ids[j])) << i << " " << j;
    EXPECT_EQ(Fake(1), table.Find(1));
  }
}

}  // namespace
