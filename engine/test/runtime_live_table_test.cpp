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
// living on beside them (so that ids come to share slots), removals in any
// order, the array growing and shrinking under them.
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

// Ids a multiple of the array's size apart want the same slot: the later
// ones wait beside the array, stay findable whichever goes first, and move
// into the array once it has grown enough to part them.
TEST(LiveObjectTableTest, IdsThatShareASlotStayFindableAndMoveInWhenTheArrayGrows) {
  CLiveObjectTable table;
  table.Insert(1, Fake(1));
  const uint64_t size = table.Capacity();
  ASSERT_EQ(64u, size);
  const uint64_t shared[] = {1 + size, 1 + 2 * size, 1 + 3 * size};
  for (uint64_t id : shared) table.Insert(id, Fake(id));
  EXPECT_EQ(3u, table.Displaced());
  table.Insert(shared[1], Fake(7));  // entered again: only the value changes
  EXPECT_EQ(4u, table.Size());
  EXPECT_EQ(Fake(7), table.Find(shared[1]));

  EXPECT_TRUE(table.Erase(1, Fake(1)));
  EXPECT_EQ(nullptr, table.Find(1));
  EXPECT_EQ(Fake(7), table.Find(shared[1]));
  EXPECT_FALSE(table.Erase(shared[1], Fake(shared[1]))) << "not the value under the id";
  EXPECT_TRUE(table.Erase(shared[1], Fake(7)));
  // The freed slot takes the next id that wants it; the others still wait.
  table.Insert(1 + 4 * size, Fake(9));
  EXPECT_EQ(2u, table.Displaced());
  EXPECT_EQ(Fake(9), table.Find(1 + 4 * size));

  // Growing to four times the size parts them all.
  for (uint64_t id = 2; table.Capacity() < 4 * size; ++id) table.Insert(id, Fake(id));
  EXPECT_EQ(0u, table.Displaced());
  for (uint64_t id : {shared[0], shared[2], 1 + 4 * size}) EXPECT_NE(nullptr, table.Find(id)) << id;
  EXPECT_EQ(Fake(9), table.Find(1 + 4 * size));
}

}  // namespace
