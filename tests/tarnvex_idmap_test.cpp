// IdMap: a sorted map whose memory follows its entries, not its keys.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "tarnvex_idmap.h"
#include "tarnvex_test_helpers.h"

namespace {

TEST(IdMap, BehavesAsAnOrderedMap) {
  IdMap<int> map;
  // The standard map gets the same operations and serves as the reference for results, count and
  // order.
  std::map<std::uint32_t, int> model;
  std::mt19937 random(7);  // fixed seed: the same sequence every run
  for (int step = 0; step < 5000; ++step) {
    // Keys from 0 to 299 repeat often in 5000 steps, so inserts also overwrite and erases also
    // hit. Now and then one of the three largest 32-bit keys tests the upper end.
    std::uint32_t key = random() % 64 == 0 ? 0xFFFFFFFFu - random() % 3 : random() % 300;
    if (random() % 3 == 0) {
      EXPECT_EQ(map.erase(key), model.erase(key) == 1);
    } else {
      ASSERT_TRUE(map.insert(key, step));
      model[key] = step;
    }
    ASSERT_EQ(map.getCount(), static_cast<std::int32_t>(model.size()));
  }
  std::int32_t i = 0;
  for (const auto& [key, value] : model) {
    EXPECT_EQ(map.at(i).key, key);
    EXPECT_EQ(map.at(i).value, value);
    EXPECT_EQ(*map.find(key), value);
    EXPECT_EQ(map.lowerBound(key), i);
    ++i;
  }
  EXPECT_EQ(map.find(1000), nullptr);
  EXPECT_EQ(map.lowerBound(301), map.getCount() - static_cast<std::int32_t>(std::distance(model.lower_bound(301), model.end())));
}

class IdMapMemory : public CountedMemory {};

TEST_F(IdMapMemory, ShrinksWithItsEntriesAndKeepsItsContentsWhenMemoryRunsOut) {
  {
    IdMap<void*> map;
    // The largest key is 999 * 4000000 = 3996000000, which still fits in 32 bits, so no two keys
    // coincide.
    for (std::uint32_t k = 0; k < 1000; ++k) ASSERT_TRUE(map.insert(k * 4000000u, nullptr));
    EXPECT_GE(map.getCapacity(), 1000);
    for (std::uint32_t k = 0; k < 998; ++k) ASSERT_TRUE(map.erase(k * 4000000u));
    EXPECT_LE(map.getCapacity(), 8);
    TestMemory::failAllocations = true;
    EXPECT_TRUE(map.insert(1, nullptr));   // room left
    EXPECT_TRUE(map.insert(2, nullptr));
    while (map.getCount() < map.getCapacity()) ASSERT_TRUE(map.insert(100 + map.getCount(), nullptr));
    std::int32_t count = map.getCount();
    // The map is full and cannot grow: the insert must fail and leave count and contents as they
    // were.
    EXPECT_FALSE(map.insert(5, nullptr));
    EXPECT_EQ(map.getCount(), count);
    EXPECT_EQ(map.find(5), nullptr);
    // Erasing needs no memory, even when the shrink fails.
    EXPECT_TRUE(map.erase(1));
    TestMemory::failAllocations = false;
  }
  // Checked after the inner scope, when the map has been destroyed.
  EXPECT_EQ(TestMemory::liveBlocks, 0);
}

}  // namespace
