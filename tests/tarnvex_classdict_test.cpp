// Class dictionary: registration, ids without gaps, name and flag lookups.
#include <string>

#include <gtest/gtest.h>

#include "tarnvex_node_test_helpers.h"

namespace {

class ClassDictTest : public NodeFixture {};

// The rows share one dictionary, so their order matters: the control node class takes id 1 first,
// the four accepted rows take 2 to 5, and a refused row must not use up an id.
TEST_F(ClassDictTest, RegistrationTable) {
  TVex_ClassDict dict(true);
  EXPECT_EQ(dict.addLocalClass(kControlNodeClassName, 0), 1u);
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::uint32_t id;        // 0: refused
    // Only the lowest flag bit survives: 0xFF and 0xFFFFFFFF are kept as 1, while 0xFE is kept as
    // 0.
    std::uint8_t stored;     // flags kept
    const char* log;         // expected line, or null
  } cases[] = {
      {"Player", 0, 2, 0, nullptr},
      {"Door", 0xFF, 3, 1, nullptr},
      {"Rules", 0xFE, 4, 0, nullptr},
      {"Crate", 0xFFFFFFFF, 5, 1, nullptr},
      {"Player", 0, 0, 0, "! WARNING: TVex_ClassDict::addLocalClass(): a class with this name already exists: Player"},
      {nullptr, 0, 0, 0, "! ERROR: TVex_Control::TVex_registerClass(): no name given"},
      {"", 1, 0, 0, "! ERROR: TVex_Control::TVex_registerClass(): no name given"},
      {"TV0X", 0, 0, 0, "! WARNING: TVex_ClassDict::addLocalClass(): a class with this name already exists: TV0X"},
  };
  for (const Case& c : cases) {
    // The log is compared as a whole, so lines left by an earlier row would fail this one.
    g_nodeLog.clear();
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(dict.registerClass(c.name, c.flags), c.id);
    if (c.id) {
      EXPECT_STREQ(dict.getName(c.id), c.name);
      EXPECT_EQ(dict.getFlags(c.id), c.stored);
    }
    if (c.log) {
      EXPECT_EQ(g_nodeLog, std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(g_nodeLog.empty());
    }
  }
  // Ids 1 to 5 without gaps: five classes plus the reserved 0.
  EXPECT_EQ(dict.getReservedCount(), 6u);
  // The refused second "Player" must not have replaced or hidden the first, which keeps id 2.
  EXPECT_EQ(dict.findClass("Player"), 2u);
  EXPECT_EQ(dict.findClass("TV0X"), 1u);
}

TEST_F(ClassDictTest, LookupsOfUnknownNamesAndIds) {
  TVex_ClassDict dict(true);
  dict.addLocalClass(kControlNodeClassName, 0);
  dict.registerClass("Player", 1);
  EXPECT_EQ(dict.findClass("Ghost"), 0u);
  EXPECT_EQ(dict.findClass(""), 0u);
  EXPECT_EQ(dict.findClass(nullptr), 0u);
  EXPECT_EQ(dict.getName(0), nullptr);
  EXPECT_EQ(dict.getName(3), nullptr);
  EXPECT_EQ(dict.getName(0xFFFFFFFFu), nullptr);
  EXPECT_STREQ(dict.getNameForLog(0xFFFFFFFFu), "<unknown>");
  EXPECT_EQ(dict.getFlags(99), 0);
}

// With the constructor argument false, an equal name is accepted under a new id. The lookup by
// name then returns the lower id, and the second entry can be reached by its id only.
TEST_F(ClassDictTest, WithoutUniqueNamesTheFirstOfEqualNamesIsFound) {
  TVex_ClassDict dict(false);
  EXPECT_EQ(dict.addLocalClass("A", 0), 1u);
  EXPECT_EQ(dict.addLocalClass("A", 1), 2u);
  EXPECT_EQ(dict.findClass("A"), 1u);
  EXPECT_EQ(dict.getFlags(2), 1);
}

TEST_F(ClassDictTest, ManyClassesKeepTheirIdsInOrder) {
  TVex_ClassDict dict(true);
  for (int i = 1; i <= 250; ++i) {
    // The temporary string dies at the end of this statement, so the lookup of "class137" below
    // can work only if the dictionary keeps its own copy of the name.
    ASSERT_EQ(dict.addLocalClass(("class" + std::to_string(i)).c_str(), 0), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(dict.findClass("class137"), 137u);
  EXPECT_EQ(dict.getReservedCount(), 251u);
}

TEST_F(ClassDictTest, OutOfMemoryAddsNothing) {
  TVex_ClassDict dict(true);
  dict.addLocalClass(kControlNodeClassName, 0);
  TestMemory::failAllocations = true;
  EXPECT_EQ(dict.registerClass("Player", 0), 0u);
  // Allocation must work again before the second attempt below, which has to succeed.
  TestMemory::failAllocations = false;
  EXPECT_TRUE(nodeLogHas("! ERROR: TVex_ClassDict::addLocalClass(): out of memory"));
  EXPECT_EQ(dict.getReservedCount(), 2u);
  EXPECT_EQ(dict.findClass("Player"), 0u);
  // The next registration takes the id the failed one did not use.
  EXPECT_EQ(dict.registerClass("Player", 0), 2u);
}

}  // namespace
