// Nodes through the shared library's exported interface only.
#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"

namespace {

// Drives an unregistered node through setup, settings and a refused registration using public
// calls alone. With a null control it gains no role, control or update history, yet the owner set
// for connection 2 still takes up an entry until unregisterNode drops it.
TEST(NodeShared, SetupAndSettingsWithoutAControl) {
  TVex_Node node;
  std::int32_t score = 0;
  float speed = 0;
  bool open = false;
  char name[8] = "";
  EXPECT_TRUE(node.beginReplicationSetup(4));
  node.addReplicationInt(&score, 16, true, 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicationFloat(&speed, 20, 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicationBool(&open, TVEX_REPFLAG_SELDOMCHANGED, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicationString(name, sizeof(name), 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicator(new TVex_Replicate_Bool(true, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1), true);
  EXPECT_TRUE(node.endReplicationSetup());
  node.setUpdatePriority(5);
  node.setMustSync(true, 2);
  node.applyForTarnLevel(3);
  node.setOwner(2, true);
  EXPECT_EQ(node.getRelevantConnectionCount(), 1u);
  std::uint32_t ids[2];
  // Starting at 9 makes the zero below prove that the call wrote it. The one entry is a
  // placeholder: counted above, not listed here.
  std::uint32_t count = 9;
  EXPECT_EQ(node.getRelevantConnections(ids, 2, &count), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(node.registerNodeUnique(2, eTVex_RoleAuthority, nullptr));
  EXPECT_EQ(node.getControl(), nullptr);
  EXPECT_EQ(node.getRole(), eTVex_RoleNone);
  EXPECT_EQ(node.getUpdateDelta(), 0xFFFFFFFFu);
  EXPECT_TRUE(node.unregisterNode());
  EXPECT_EQ(node.getRelevantConnectionCount(), 0u);
}

}  // namespace
