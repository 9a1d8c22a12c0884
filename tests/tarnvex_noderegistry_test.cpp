// Node registry: ids, lookups, must-sync order, links at registration, the
// tag and network-id indexes, the dynamic request, and the deferred frees.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex_node_test_helpers.h"

namespace {

class RegistryTest : public NodeFixture {
 protected:
  std::vector<TVex_Node_Private*> mustSyncOrder(std::uint8_t level) {
    std::vector<TVex_Node_Private*> out;
    const LIST<TVex_Node_Private*>* list = m_registry->getMustSyncList(level);
    for (const LIST<TVex_Node_Private*>::Node* n = list ? const_cast<LIST<TVex_Node_Private*>*>(list)->first() : nullptr;
         n; n = n->next) {
      out.push_back(n->data);
    }
    return out;
  }
};

TEST_F(RegistryTest, FirstLocalIdIsOneAndAnAuthorityIsNamedByIt) {
  TVex_Node a, b, proxy;
  ASSERT_TRUE(registerUnique(a, m_classA, eTVex_RoleAuthority));
  ASSERT_TRUE(registerUnique(b, m_classB, eTVex_RoleAuthority));
  ASSERT_TRUE(registerUnique(proxy, m_classB, eTVex_RoleProxy));
  EXPECT_EQ(rec(&a)->local_id, 1u);
  EXPECT_EQ(a.getNetworkID(), 1u);
  EXPECT_EQ(b.getNetworkID(), 2u);
  // A copy learns its id from its authority.
  EXPECT_EQ(rec(&proxy)->local_id, 3u);
  EXPECT_EQ(proxy.getNetworkID(), 0u);
  EXPECT_EQ(m_registry->findNodeByLocalId(2), rec(&b));
  EXPECT_EQ(m_registry->getNode(1), &a);
  EXPECT_EQ(m_registry->getNode(3), nullptr);
  EXPECT_EQ(m_registry->getLastRegisteredId(), 3u);
  EXPECT_TRUE(nodeLogHas("[server]: inserting node of class [Player]"));
  EXPECT_EQ(a.getControl(), m_host.getPublicControl());

  TVex_Node_Private* record = rec(&a);
  EXPECT_TRUE(m_registry->unregisterNode(record));
  EXPECT_TRUE(nodeLogHas("[server]: deleting node with network id: 1 [class: Player][local id: 1]"));
  // Kept: its public node still exists.
  EXPECT_EQ(rec(&a), record);
  EXPECT_EQ(m_registry->getNode(1), nullptr);
  EXPECT_EQ(m_registry->findNodeByLocalId(1), nullptr);
  EXPECT_EQ(a.getControl(), nullptr);
  EXPECT_FALSE(m_registry->unregisterNode(record));
  EXPECT_FALSE(m_registry->unregisterNode(nullptr));
  EXPECT_FALSE(m_registry->registerNode(nullptr));
}

TEST_F(RegistryTest, LookupsByTagAndClass) {
  TVex_Node door, player, tagged;
  ASSERT_TRUE(registerUnique(door, m_classB, eTVex_RoleAuthority));
  ASSERT_TRUE(registerUnique(player, m_classA, eTVex_RoleAuthority));
  ASSERT_TRUE(registerByTag(tagged, m_classA, 77, eTVex_RoleAuthority));
  EXPECT_EQ(m_registry->findNodeByClass(m_classA), rec(&player));
  EXPECT_EQ(m_registry->findNodeByClass(m_classB), rec(&door));
  EXPECT_EQ(m_registry->findNodeByClass(99), nullptr);
  EXPECT_EQ(m_registry->findNodeByTag(77), rec(&tagged));
  EXPECT_EQ(m_registry->findNodeByTag(78), nullptr);
  EXPECT_EQ(rec(&tagged)->registration, TVEX_REG_TAG);
  EXPECT_EQ(rec(&tagged)->tag, 77u);
}

TEST_F(RegistryTest, ATagSharedByTwoNodesSurvivesUnregisteringTheFirst) {
  TVex_Node first, second;
  ASSERT_TRUE(registerByTag(first, m_classA, 5, eTVex_RoleAuthority));
  ASSERT_TRUE(registerByTag(second, m_classA, 5, eTVex_RoleAuthority));
  EXPECT_EQ(m_registry->findNodeByTag(5), rec(&second));
  m_registry->unregisterNode(rec(&first));
  EXPECT_EQ(m_registry->findNodeByTag(5), rec(&second));
  m_registry->unregisterNode(rec(&second));
  EXPECT_EQ(m_registry->findNodeByTag(5), nullptr);
}

TEST_F(RegistryTest, TagsFromTheWholeRangeSizeNothing) {
  TestMemory::largestBlock = 0;
  TVex_Node high, top;
  ASSERT_TRUE(registerByTag(high, m_classA, 0xFFFFFFF0u, eTVex_RoleProxy));
  ASSERT_TRUE(registerByTag(top, m_classA, 0xFFFFFFFFu, eTVex_RoleProxy));
  EXPECT_EQ(m_registry->findNodeByTag(0xFFFFFFF0u), rec(&high));
  EXPECT_EQ(m_registry->findNodeByTag(0xFFFFFFFFu), rec(&top));
  EXPECT_LT(TestMemory::largestBlock, 4096u);
}

TEST_F(RegistryTest, ConnectionControlNodesAreNotIndexedByTag) {
  TVex_Node control, app;
  rec(&control)->flags |= TVEX_NODEFLAG_CONNECTIONNODE;
  ASSERT_TRUE(registerByTag(control, 1, 9, eTVex_RoleAuthority));
  EXPECT_EQ(m_registry->findNodeByTag(9), nullptr);
  ASSERT_TRUE(registerByTag(app, m_classA, 9, eTVex_RoleAuthority));
  // Unregistering the control node leaves the application's node under the tag.
  m_registry->unregisterNode(rec(&control));
  EXPECT_EQ(m_registry->findNodeByTag(9), rec(&app));
}

TEST_F(RegistryTest, MustSyncOrderIsAscendingWithEqualPrioritiesLastInFirst) {
  TVex_Node a, b, c, proxy;
  a.setMustSync(true, 5);
  b.setMustSync(true, 5);
  c.setMustSync(true, 3);
  ASSERT_TRUE(registerUnique(a, m_classA, eTVex_RoleAuthority));
  ASSERT_TRUE(registerUnique(b, m_classA, eTVex_RoleAuthority));
  ASSERT_TRUE(registerUnique(c, m_classA, eTVex_RoleAuthority));
  // Only authorities are synchronised.
  proxy.setMustSync(true, 1);
  ASSERT_TRUE(registerUnique(proxy, m_classA, eTVex_RoleProxy));
  EXPECT_EQ(mustSyncOrder(1), (std::vector<TVex_Node_Private*>{rec(&c), rec(&b), rec(&a)}));

  // A priority change re-files the node.
  a.setMustSync(true, 1);
  EXPECT_EQ(mustSyncOrder(1), (std::vector<TVex_Node_Private*>{rec(&a), rec(&c), rec(&b)}));
  c.setMustSync(false, 3);
  EXPECT_EQ(mustSyncOrder(1), (std::vector<TVex_Node_Private*>{rec(&a), rec(&b)}));

  // Levels applied later get their lists too; leaving drops the entries.
  b.applyForTarnLevel(4);
  EXPECT_EQ(mustSyncOrder(4), (std::vector<TVex_Node_Private*>{rec(&b)}));
  b.removeFromTarnLevel(4);
  EXPECT_EQ(m_registry->getMustSyncList(4), nullptr);
  m_registry->unregisterNode(rec(&a));
  EXPECT_EQ(mustSyncOrder(1), (std::vector<TVex_Node_Private*>{rec(&b)}));
}

TEST_F(RegistryTest, ANodeIsLinkedToEveryConnectionOfItsLevelAtRegistration) {
  m_host.levels[1] = {4, 9};
  m_host.levels[2] = {6};
  TVex_Node node;
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  std::uint32_t ids[4];
  std::uint32_t count = 0;
  EXPECT_EQ(node.getRelevantConnections(ids, 4, &count), 1);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 4u);
  EXPECT_EQ(ids[1], 9u);
  // A level applied later links its connections then.
  node.applyForTarnLevel(2);
  EXPECT_NE(rec(&node)->findLink(6), nullptr);
  // A proxy applies for no level: it is linked when the peer announces it.
  TVex_Node proxy;
  ASSERT_TRUE(registerUnique(proxy, m_classA, eTVex_RoleProxy));
  EXPECT_EQ(proxy.getRelevantConnectionCount(), 0u);
  node.disconnectAll();
}

TEST_F(RegistryTest, AConnectionControlNodeIsLinkedToItsOwnConnectionOnly) {
  m_host.levels[1] = {3, 4, 5};
  m_host.levels[2] = {6};
  TVex_Node control;
  rec(&control)->flags |= TVEX_NODEFLAG_CONNECTIONNODE;
  control.setPrivate(true);
  for (int level = 1; level <= 127; ++level) control.applyForTarnLevel(static_cast<std::uint8_t>(level));
  ASSERT_TRUE(registerByTag(control, 1, 4, eTVex_RoleAuthority));
  std::uint32_t ids[4];
  std::uint32_t count = 0;
  control.getRelevantConnections(ids, 4, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 4u);
  // An application's private node is linked everywhere: an owner set later makes it visible there.
  TVex_Node secret;
  secret.setPrivate(true);
  ASSERT_TRUE(registerUnique(secret, m_classA, eTVex_RoleAuthority));
  EXPECT_EQ(secret.getRelevantConnectionCount(), 3u);
  control.disconnectAll();
  secret.disconnectAll();
}

TEST_F(RegistryTest, ALevelWithManyConnectionsIsLinkedWhole) {
  for (std::uint32_t cid = 1; cid <= 100; ++cid) m_host.levels[1].push_back(cid);
  TVex_Node node;
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  EXPECT_EQ(node.getRelevantConnectionCount(), 100u);
  node.removeFromTarnLevel(1);
  EXPECT_EQ(node.getRelevantConnectionCount(), 0u);
}

TEST_F(RegistryTest, NodeIdsStopAt32767) {
  std::vector<std::unique_ptr<TVex_Node>> nodes;
  for (std::uint32_t i = 1; i <= kMaxNodeId; ++i) {
    nodes.emplace_back(new TVex_Node);
    ASSERT_TRUE(registerUnique(*nodes.back(), m_classA, eTVex_RoleProxy)) << i;
  }
  EXPECT_EQ(rec(nodes.back().get())->local_id, 32767u);
  TVex_Node one_more;
  g_nodeLog.clear();
  EXPECT_FALSE(registerUnique(one_more, m_classA, eTVex_RoleAuthority));
  EXPECT_TRUE(nodeLogHas("! ERROR: [server]: registerNode(): no node id left (at most 32767 nodes)"));
  EXPECT_EQ(one_more.getControl(), nullptr);
  EXPECT_EQ(one_more.getRole(), eTVex_RoleNone);
  // A freed id is handed out again.
  nodes[10].reset();
  EXPECT_TRUE(registerUnique(one_more, m_classA, eTVex_RoleAuthority));
  EXPECT_EQ(rec(&one_more)->local_id, 11u);
  nodes.clear();
}

TEST_F(RegistryTest, RegisteringTwiceIsRefused) {
  TVex_Node node;
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  EXPECT_FALSE(registerByTag(node, m_classB, 3, eTVex_RoleProxy));
  EXPECT_EQ(rec(&node)->class_id, m_classA);
  EXPECT_EQ(node.getRole(), eTVex_RoleAuthority);
  EXPECT_EQ(m_registry->getNodeCount(), 1);
  EXPECT_FALSE(m_registry->registerNode(rec(&node)));
}

TEST_F(RegistryTest, ARemoteIdNeverTakesAnotherNodesEntry) {
  TVex_Node own, remote, later;
  ASSERT_TRUE(registerUnique(own, m_classA, eTVex_RoleAuthority));  // network id 1
  ASSERT_TRUE(registerUnique(remote, m_classB, eTVex_RoleProxy));
  g_nodeLog.clear();
  EXPECT_FALSE(m_registry->enterNetworkId(rec(&remote), 1));
  EXPECT_TRUE(nodeLogContains("network id 1 already names another node"));
  EXPECT_EQ(m_registry->getNode(1), &own);
  EXPECT_EQ(remote.getNetworkID(), 1u);

  EXPECT_TRUE(m_registry->enterNetworkId(rec(&remote), 40));
  EXPECT_EQ(m_registry->getNode(40), &remote);
  // A new id moves the entry.
  EXPECT_TRUE(m_registry->enterNetworkId(rec(&remote), 41));
  EXPECT_EQ(m_registry->getNode(40), nullptr);
  EXPECT_EQ(m_registry->getNode(41), &remote);

  // An authority whose id a remote node holds leaves that entry alone.
  ASSERT_TRUE(registerUnique(later, m_classB, eTVex_RoleProxy));  // local 3
  EXPECT_TRUE(m_registry->enterNetworkId(rec(&later), 4));
  TVex_Node fourth;
  ASSERT_TRUE(registerUnique(fourth, m_classA, eTVex_RoleAuthority));  // local 4
  EXPECT_EQ(fourth.getNetworkID(), 4u);
  EXPECT_EQ(m_registry->getNode(4), &later);
  m_registry->unregisterNode(rec(&fourth));
  EXPECT_EQ(m_registry->getNode(4), &later);
}

TEST_F(RegistryTest, TheDynamicRequestGivesProxiesOnlyWhileRaised) {
  TVex_Node during, after;
  {
    TVex_DynamicRequestScope request(m_registry);
    EXPECT_TRUE(m_registry->isDynamicRequest());
    EXPECT_EQ(m_registry->getLastRegisteredId(), 0u);
    ASSERT_TRUE(registerDynamic(during, m_classA));
    EXPECT_EQ(m_registry->findNodeByLocalId(m_registry->getLastRegisteredId()), rec(&during));
  }
  EXPECT_FALSE(m_registry->isDynamicRequest());
  ASSERT_TRUE(registerDynamic(after, m_classA));
  EXPECT_EQ(during.getRole(), eTVex_RoleProxy);
  EXPECT_EQ(after.getRole(), eTVex_RoleAuthority);
  EXPECT_EQ(rec(&during)->registration, TVEX_REG_DYNAMIC);
}

TEST_F(RegistryTest, ARecycledLocalIdDoesNotNameTheOldRecord) {
  TVex_Node* first = new TVex_Node;
  ASSERT_TRUE(registerUnique(*first, m_classA, eTVex_RoleAuthority));
  std::uint32_t id = rec(first)->local_id;
  std::uint32_t serial = rec(first)->serial;
  EXPECT_EQ(m_registry->findNode(id, serial), rec(first));
  delete first;
  // Fill the free list until the id comes back.
  std::vector<std::unique_ptr<TVex_Node>> nodes;
  TVex_Node_Private* reuser = nullptr;
  for (int i = 0; i < 200 && !reuser; ++i) {
    nodes.emplace_back(new TVex_Node);
    ASSERT_TRUE(registerUnique(*nodes.back(), m_classA, eTVex_RoleProxy));
    if (rec(nodes.back().get())->local_id == id) reuser = rec(nodes.back().get());
  }
  ASSERT_NE(reuser, nullptr);
  EXPECT_EQ(m_registry->findNodeByLocalId(id), reuser);
  EXPECT_EQ(m_registry->findNode(id, serial), nullptr);
}

TEST_F(RegistryTest, ShutdownUnregistersLiveNodesAndFreesDetachedOnes) {
  TVex_Node live;
  TVex_Node* gone = new TVex_Node;
  ASSERT_TRUE(registerUnique(live, m_classA, eTVex_RoleAuthority));
  ASSERT_TRUE(registerUnique(*gone, m_classA, eTVex_RoleAuthority));
  rec(gone)->addConnection(3);
  rec(gone)->findLink(3)->flags |= TVEX_CONNSTATE_LINKED;
  delete gone;  // waits for the removal of its link
  EXPECT_EQ(m_registry->getNodeCount(), 2);
  m_registry->shutdown();
  EXPECT_EQ(m_registry->getNodeCount(), 0);
  EXPECT_EQ(live.getControl(), nullptr);
  // The live node can go on unregistered.
  EXPECT_TRUE(live.beginReplicationSetup(1));
  live.endReplicationSetup();
  m_registry->shutdown();
}

}  // namespace
