// The group manager through the shared library's exported interface only.
#include <gtest/gtest.h>

#include <vector>

#include "tarnvex/tarnvex.h"

TEST(ConnGroupShared, GroupsWorkThroughTheExportedInterface) {
  TVex_ConnGroupManager* m = new TVex_ConnGroupManager;
  std::uint32_t g = m->createGroup(0);
  ASSERT_EQ(g, 1u);
  ASSERT_TRUE(m->addConnection(g, 11));
  ASSERT_TRUE(m->addConnection(g, 12));
  std::vector<std::uint32_t> seen;
  std::uint32_t pos;
  for (std::uint32_t id = m->getFirstConnection(g, pos); id != 0; id = m->getNextConnection(g, pos)) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{11, 12}));
  EXPECT_TRUE(m->removeConnection(g, 11));
  EXPECT_EQ(m->getGroupSize(g), 1u);
  m->destroyGroup(g);
  EXPECT_FALSE(m->checkGroupExists(g));
  delete m;
}
