/*
 * Drives an id table that hands out integers and an array of 512 bits, both under one fixture that
 * counts memory blocks and collects log lines. The handler tests follow an id from reservation
 * through storing a pointer to removal, and compare ids, capacity and use count after the steps
 * that matter. Log output is checked as a whole, so an unexpected warning fails a test as surely
 * as a missing one. The collector and the memory counts are global state, which the fixture sets
 * up before a test and checks or detaches after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tarnvex_bitarray.h"
#include "tarnvex_idhandler.h"
#include "tarnvex_test_helpers.h"

namespace {

// Maximum id of the handlers below unless a test is about the bound.
constexpr std::uint32_t kMaxId = 65535;

std::vector<std::string> g_lines;
void collectLine(const char* line) { g_lines.push_back(line); }

// Counted memory plus the log lines of the test, in order.
class IdHandlerTest : public CountedMemory {
 protected:
  // g_lines is a global that outlives a single test, so it is emptied here before the collector
  // becomes the log target.
  void SetUp() override {
    CountedMemory::SetUp();
    g_lines.clear();
    tvexSetLogTargets(nullptr, collectLine);
  }
  void TearDown() override {
    tvexSetLogTargets(nullptr, nullptr);
    CountedMemory::TearDown();
    // The test body has returned by now and its local handlers are destroyed, so a block still
    // counted as live was never given back.
    EXPECT_EQ(TestMemory::liveBlocks, 0) << "the handler leaked";
  }
};

void* ptr(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace

TEST_F(IdHandlerTest, ReusesIdsFirstInFirstOut) {
  IdHandler h(kMaxId);
  EXPECT_EQ(h.getCapacity(), 10u);
  // The first table holds ids 0 to 9. The eleventh reservation finds no free id and grows the
  // table by 100, from 10 to 110.
  for (std::int32_t i = 0; i < 10; ++i) EXPECT_EQ(h.reserveId(), i);
  EXPECT_EQ(h.getCapacity(), 10u);
  EXPECT_EQ(h.reserveId(), 10);
  EXPECT_EQ(h.getCapacity(), 110u);

  h.removeId(3);
  EXPECT_EQ(h.getUsed(), 10);
  // 3 comes back only after every id that was free before it: 11 to 109.
  for (std::int32_t i = 11; i < 110; ++i) ASSERT_EQ(h.reserveId(), i);
  EXPECT_EQ(h.reserveId(), 3);
  // With 3 taken again all 110 ids are in use, so this call grows the table once more, to 210.
  EXPECT_EQ(h.reserveId(), 110);
  EXPECT_EQ(h.getCapacity(), 210u);
  EXPECT_EQ(h.getUsed(), 111);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(IdHandlerTest, ReserveAtGrowsAndKeepsTheOrderOfFreeIds) {
  IdHandler h(kMaxId);
  EXPECT_EQ(h.reserveIdAt(250), 250);
  // Growing by 100 would give 110 entries, too few for id 250, so the table grows to exactly 250 +
  // 1.
  EXPECT_EQ(h.getCapacity(), 251u);
  EXPECT_EQ(h.getUsed(), 1);
  EXPECT_EQ(h.reserveIdAt(5), 5);
  // Id 5 was taken out of the middle of the free ids. The others keep their ascending order: 0 to
  // 4, then 6 to 249.
  for (std::int32_t i = 0; i < 5; ++i) ASSERT_EQ(h.reserveId(), i);
  for (std::int32_t i = 6; i < 250; ++i) ASSERT_EQ(h.reserveId(), i);
  EXPECT_EQ(h.reserveId(), 251);
  EXPECT_EQ(h.getCapacity(), 351u);  // grown by 100 from 251

  // A short step beyond the table still grows by 100.
  EXPECT_EQ(h.reserveIdAt(351), 351);
  EXPECT_EQ(h.getCapacity(), 451u);
}

TEST_F(IdHandlerTest, StatesAndWarnings) {
  IdHandler h(kMaxId);
  for (int i = 0; i < 6; ++i) h.reserveId();
  h.setData(5, ptr(0x50));
  EXPECT_EQ(h.getData(5), ptr(0x50));
  EXPECT_EQ(h.findData(ptr(0x50)), 5);

  // A pointer is stored only in a reserved id that holds none yet. This call is refused because 5
  // holds one, the call for 7 because only 0 to 5 were reserved.
  h.setData(5, ptr(0x60));  // already in use
  EXPECT_EQ(h.getData(5), ptr(0x50));
  h.setData(7, ptr(0x70));  // free
  EXPECT_EQ(h.getData(7), nullptr);

  // Taking an id in use drops its pointer and keeps the count.
  EXPECT_EQ(h.reserveIdAt(5), 5);
  EXPECT_EQ(h.getUsed(), 6);
  EXPECT_EQ(h.getData(5), nullptr);
  EXPECT_EQ(h.findData(ptr(0x50)), -1);
  h.setData(5, ptr(0x55));
  EXPECT_EQ(h.getData(5), ptr(0x55));

  h.removeId(5);
  // The second removal finds the id free already: it warns and leaves the count at 5 instead of
  // lowering it twice.
  h.removeId(5);
  EXPECT_EQ(h.getUsed(), 5);
  h.removeId(100000);  // outside the table: ignored silently
  h.setData(100000, ptr(1));

  EXPECT_EQ(g_lines, (std::vector<std::string>{"! WARNING: IdHandler: id not reserved: 5",
                                               "! WARNING: IdHandler: id not reserved: 7",
                                               "! WARNING: IdHandler: tried to remove unused: 5"}));
}

TEST_F(IdHandlerTest, LookupsStayInsideTheTable) {
  IdHandler h(kMaxId);
  h.setData(static_cast<std::uint32_t>(h.reserveId()), ptr(0xA0));
  h.setData(static_cast<std::uint32_t>(h.reserveId()), ptr(0xA0));
  EXPECT_EQ(h.findData(ptr(0xA0)), 0);  // the lowest id holding it
  EXPECT_EQ(h.findData(nullptr), -1);   // free entries hold null too
  // Ten entries end at id 9, so 10 is the first id outside the table.
  EXPECT_EQ(h.getData(10), nullptr);
  EXPECT_EQ(h.getData(0xFFFFFFFFu), nullptr);  // a -1 passed back as an id
  h.removeId(0xFFFFFFFFu);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(IdHandlerTest, NeverGrowsPastTheMaximumId) {
  IdHandler h(1000);
  EXPECT_EQ(h.reserveIdAt(0xFFFFFFFFu), -1);
  EXPECT_EQ(h.reserveIdAt(1001), -1);
  EXPECT_EQ(h.getCapacity(), 10u);
  EXPECT_EQ(h.getUsed(), 0);
  // The refusals come before any allocation: no block larger than the first ten entries was ever
  // requested.
  EXPECT_LE(TestMemory::largestBlock, 10 * sizeof(IdHandler::Entry));

  EXPECT_EQ(h.reserveIdAt(1000), 1000);
  // The maximum itself is a valid id, so a full table has one entry more than its value: ids 0 to
  // 1000 make 1001.
  EXPECT_EQ(h.getCapacity(), 1001u);
  // Every other id can still be handed out, then the table is full.
  for (std::int32_t i = 0; i < 1000; ++i) ASSERT_EQ(h.reserveId(), i);
  EXPECT_EQ(h.reserveId(), -1);
  EXPECT_EQ(h.getCapacity(), 1001u);
  h.removeId(17);
  EXPECT_EQ(h.reserveId(), 17);

  // Growth by 100 stops at the maximum.
  IdHandler small(4);
  // A maximum below 9 also shortens the first table: ids 0 to 4 need 5 entries, not 10.
  EXPECT_EQ(small.getCapacity(), 5u);
  for (std::int32_t i = 0; i < 5; ++i) ASSERT_EQ(small.reserveId(), i);
  EXPECT_EQ(small.reserveId(), -1);
}

TEST_F(IdHandlerTest, LargestMaximumCannotOverflowTheTable) {
  IdHandler h(0xFFFFFFFFu);
  EXPECT_EQ(h.getMaxId(), IdHandler::kLargestMaxId);
  // The constructor lowers the requested maximum so far that the byte size of a full table still
  // fits in 32 bits.
  EXPECT_LE(static_cast<std::uint64_t>(h.getMaxId() + 1) * sizeof(IdHandler::Entry), 0xFFFFFFFFull);
  // Read after construction, so that a change below can only come from the two refused
  // reservations.
  std::size_t before = TestMemory::largestBlock;
  EXPECT_EQ(h.reserveIdAt(0xFFFFFFFFu), -1);
  EXPECT_EQ(h.reserveIdAt(IdHandler::kLargestMaxId + 1), -1);
  EXPECT_EQ(h.getCapacity(), 10u);
  EXPECT_EQ(TestMemory::largestBlock, before);
}

TEST_F(IdHandlerTest, ClearStartsAgain) {
  IdHandler h(kMaxId);
  h.reserveIdAt(300);
  h.setData(300, ptr(1));
  h.clear();
  EXPECT_EQ(h.getCapacity(), 10u);
  EXPECT_EQ(h.getUsed(), 0);
  EXPECT_EQ(h.getData(300), nullptr);
  // The usual way to keep id 0 from ever being handed out.
  EXPECT_EQ(h.reserveIdAt(0), 0);
  EXPECT_EQ(h.reserveId(), 1);
}

TEST_F(IdHandlerTest, FailedAllocationsStopGrowthOnly) {
  IdHandler h(kMaxId);
  // Uses up the first table, so that the next reservation has to allocate.
  for (int i = 0; i < 10; ++i) h.reserveId();
  TestMemory::failAllocations = true;
  EXPECT_EQ(h.reserveId(), -1);
  EXPECT_EQ(h.reserveIdAt(10), -1);
  EXPECT_EQ(h.getCapacity(), 10u);
  EXPECT_EQ(h.getUsed(), 10);

  // The id is released, but without its list node only reserveIdAt finds it.
  h.removeId(4);
  EXPECT_EQ(h.getUsed(), 9);
  TestMemory::failAllocations = false;
  h.removeId(6);
  // 6 was removed while memory was available and is in the free list. 4 is free as well but was
  // never listed, so it is not handed out here.
  EXPECT_EQ(h.reserveId(), 6);
  EXPECT_EQ(h.reserveIdAt(4), 4);
  EXPECT_EQ(h.getUsed(), 10);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(IdHandlerTest, Printout) {
  IdHandler h(kMaxId);
  h.reserveId();
  h.setData(0, ptr(0x1234));
  h.printout();
  // Three heading lines and one line for each of the ten entries, free ones included. The line of
  // id n is therefore g_lines[3 + n].
  ASSERT_EQ(g_lines.size(), 13u);
  EXPECT_EQ(g_lines[0], "IdHandler printout:");
  EXPECT_EQ(g_lines[1], "---------------");
  EXPECT_EQ(g_lines[2], "item count: (1/10)");
  char expected[64];
  // The text of %p depends on the platform, so the expected line is formatted the same way instead
  // of being written out.
  std::snprintf(expected, sizeof(expected), "id: 0  ptr: %p", ptr(0x1234));
  EXPECT_EQ(g_lines[3], expected);
  std::snprintf(expected, sizeof(expected), "id: 9  ptr: %p", static_cast<void*>(nullptr));
  EXPECT_EQ(g_lines[12], expected);
}

// BitArray warns through the same log and must not leak either.
using BitArrayTest = IdHandlerTest;

TEST_F(BitArrayTest, BitsAndWords) {
  // The word is index / 32 and the bit within it index % 32: 100 = 3 * 32 + 4 gives word 3, bit 4,
  // which is 0x10.
  struct Case {
    int index;
    int word;
    std::uint32_t bits;
  } cases[] = {{0, 0, 0x1u}, {31, 0, 0x80000000u}, {32, 1, 0x1u}, {100, 3, 0x10u}, {511, 15, 0x80000000u}};
  for (const Case& c : cases) {
    BitArray b;
    b.set(c.index, true);
    EXPECT_TRUE(b.get(c.index)) << c.index;
    for (int w = 0; w < 16; ++w) EXPECT_EQ(b.getWord(w), w == c.word ? c.bits : 0u) << c.index << " word " << w;
    BitArray copy = b;
    b.set(c.index, false);
    EXPECT_FALSE(b.get(c.index));
    EXPECT_TRUE(copy.get(c.index)) << "a copy is independent";
  }
  EXPECT_EQ(sizeof(BitArray), 64u);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(BitArrayTest, RefusesOutOfRangeBits) {
  BitArray b;
  // 511 is the last valid bit, and its word must come through the refused calls below unchanged.
  b.set(511, true);
  b.set(512, true);
  b.set(-1, true);
  EXPECT_FALSE(b.get(512));
  EXPECT_FALSE(b.get(-1));
  for (int w = 0; w < 15; ++w) EXPECT_EQ(b.getWord(w), 0u);
  EXPECT_EQ(b.getWord(15), 0x80000000u);
  EXPECT_EQ(g_lines, (std::vector<std::string>{"!WARNING: BitArray::set(512): invalid bit",
                                               "!WARNING: BitArray::set(-1): invalid bit",
                                               "!WARNING: BitArray::get(512): invalid bit",
                                               "!WARNING: BitArray::get(-1): invalid bit"}));
}
