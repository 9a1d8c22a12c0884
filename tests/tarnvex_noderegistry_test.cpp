// Node registry: ids, lookups, must-sync order, links at registration, the
// tag and network-id indexes, the dynamic request, and the deferred frees.
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex_connection_nodes.h"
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

// The must-sync lists against a plain model of their order: ascending
// priority, equal priorities last entered first, through random priority
// changes, level changes and unregistrations.
TEST_F(RegistryTest, MustSyncListsMatchAModelThroughRandomChanges) {
  const std::uint32_t seed = 20270101;
  std::cout << "must-sync model seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  const int kNodes = 12;
  const std::uint8_t kLevels[] = {1, 2, 3};
  struct Model {
    bool registered = false, on = false;
    std::uint16_t priority = 1;
    std::vector<std::uint8_t> levels{1};
  };
  std::vector<std::unique_ptr<TVex_Node>> nodes;
  std::vector<Model> model(kNodes);
  std::map<std::uint8_t, std::vector<int>> lists;
  auto file = [&](int i, std::uint8_t level) {
    std::vector<int>& l = lists[level];
    if (std::find(l.begin(), l.end(), i) != l.end()) return;
    auto at = std::find_if(l.begin(), l.end(), [&](int j) { return model[j].priority >= model[i].priority; });
    l.insert(at, i);
  };
  auto unfile = [&](int i, std::uint8_t level) {
    std::vector<int>& l = lists[level];
    l.erase(std::remove(l.begin(), l.end(), i), l.end());
  };
  for (int i = 0; i < kNodes; ++i) {
    nodes.emplace_back(new TVex_Node);
    if (rng() % 2) {
      model[i].on = true;
      model[i].priority = std::uint16_t(1 + rng() % 4);
      nodes[i]->setMustSync(true, model[i].priority);
    }
  }
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(registerUnique(*nodes[i], m_classA, eTVex_RoleAuthority));
    model[i].registered = true;
    if (model[i].on) file(i, 1);
  }
  for (int step = 0; step < 3000; ++step) {
    int i = int(rng() % kNodes);
    Model& m = model[i];
    int op = int(rng() % 16);
    std::uint8_t level = kLevels[rng() % 3];
    bool inLevel = std::find(m.levels.begin(), m.levels.end(), level) != m.levels.end();
    if (op < 6) {
      bool on = rng() % 4 != 0;
      std::uint16_t priority = std::uint16_t(1 + rng() % 4);
      if (m.registered && m.on)
        for (std::uint8_t l : m.levels) unfile(i, l);
      m.on = on;
      m.priority = priority;
      nodes[i]->setMustSync(on, priority);
      if (m.registered && m.on)
        for (std::uint8_t l : m.levels) file(i, l);
    } else if (op < 10 && !inLevel) {
      nodes[i]->applyForTarnLevel(level);
      m.levels.push_back(level);
      if (m.registered && m.on) file(i, level);
    } else if (op < 14 && inLevel) {
      nodes[i]->removeFromTarnLevel(level);
      m.levels.erase(std::find(m.levels.begin(), m.levels.end(), level));
      if (m.registered && m.on) unfile(i, level);
    } else if (op == 15 && m.registered && step > 2000) {
      m_registry->unregisterNode(rec(nodes[i].get()));
      m.registered = false;
      for (std::uint8_t l : kLevels) unfile(i, l);
    }
    for (std::uint8_t l : kLevels) {
      std::vector<TVex_Node_Private*> want;
      for (int j : lists[l]) want.push_back(rec(nodes[j].get()));
      ASSERT_EQ(mustSyncOrder(l), want) << "level " << int(l) << " step " << step << " seed " << seed;
    }
  }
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


// The must-sync lists against a model through random registrations, sync
// settings and level changes: a list holds exactly the registered must-sync
// nodes of its level, by ascending priority, equal priorities last entered
// first, and each node knows its entry in every list it is in.
TEST_F(RegistryTest, MustSyncListsFollowRandomChangesAgainstModel) {
  const std::uint32_t seed = 20270105;
  std::cout << "must-sync seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  constexpr int kNodes = 8;
  constexpr std::uint8_t kLevels = 4;
  std::unique_ptr<TVex_Node> nodes[kNodes];
  // Per node and level: when it entered the list (0: not in it).
  std::map<std::pair<int, int>, std::uint64_t> entered;
  std::uint64_t clock = 0;
  for (int op = 0; op < 4000; ++op) {
    const int k = int(rng() % kNodes);
    const std::uint8_t level = std::uint8_t(1 + rng() % kLevels);
    TVex_Node_Private* r = nodes[k] ? rec(nodes[k].get()) : nullptr;
    auto enterAll = [&](int node) {
      TVex_Node_Private* n = rec(nodes[node].get());
      for (std::uint8_t l = 1; l <= kLevels; ++l) {
        if (n->isMustSync() && n->isInLevel(l)) entered[{node, l}] = ++clock;
      }
    };
    auto leaveAll = [&](int node) {
      for (std::uint8_t l = 1; l <= kLevels; ++l) entered.erase({node, l});
    };
    switch (rng() % 6) {
      case 0:
        if (r) {
          step([&] { nodes[k].reset(); });
          leaveAll(k);
        } else {
          nodes[k].reset(new TVex_Node);
          if (rng() % 2) nodes[k]->setMustSync(true, std::uint16_t(1 + rng() % 3));
          ASSERT_TRUE(registerUnique(*nodes[k], m_classA, eTVex_RoleAuthority));
          enterAll(k);
        }
        break;
      case 1:
      case 2:
        if (r) {
          const bool on = rng() % 3 != 0;
          nodes[k]->setMustSync(on, std::uint16_t(1 + rng() % 3));
          leaveAll(k);
          if (on) enterAll(k);
        }
        break;
      case 3:
        if (r && !r->isInLevel(level)) {
          step([&] { nodes[k]->applyForTarnLevel(level); });
          if (r->isMustSync()) entered[{k, level}] = ++clock;
        }
        break;
      case 4:
        if (r) {
          step([&] { nodes[k]->removeFromTarnLevel(level); });
          entered.erase({k, level});
        }
        break;
      default:
        if (r) {
          // A fresh record takes the settings and levels over.
          step([&] { nodes[k]->unregisterNode(); });
          leaveAll(k);
          ASSERT_TRUE(registerUnique(*nodes[k], m_classA, eTVex_RoleAuthority));
          enterAll(k);
        }
        break;
    }
    for (std::uint8_t l = 1; l <= kLevels; ++l) {
      std::vector<std::pair<std::pair<int, std::uint64_t>, TVex_Node_Private*>> want;
      for (const auto& e : entered) {
        if (e.first.second != l) continue;
        TVex_Node_Private* n = rec(nodes[e.first.first].get());
        // Ascending priority, then the later entry first.
        want.push_back({{n->mustsync_priority, ~e.second}, n});
      }
      std::sort(want.begin(), want.end());
      std::vector<TVex_Node_Private*> got = mustSyncOrder(l);
      ASSERT_EQ(got.size(), want.size()) << "op " << op << " level " << int(l) << " (seed " << seed << ")";
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i].second) << "op " << op << " level " << int(l) << " place " << i;
        LIST<TVex_Node_Private*>::Node* entry = got[i]->mustsync_entries ? got[i]->mustsync_entries[l] : nullptr;
        ASSERT_TRUE(entry && entry->data == got[i]) << "op " << op;
      }
    }
    for (int n = 0; n < kNodes; ++n) {
      if (!nodes[n]) continue;
      std::size_t listed = 0;
      for (std::uint8_t l = 1; l <= kLevels; ++l) listed += entered.count({n, l});
      std::size_t entries = 0;
      LIST<TVex_Node_Private*>::Node** own = rec(nodes[n].get())->mustsync_entries;
      for (int l = 0; own && l < kTarnLevelCount; ++l) entries += own[l] != nullptr;
      ASSERT_EQ(entries, listed) << "op " << op;
    }
  }
  for (auto& n : nodes) step([&] { n.reset(); });
}

// The registry's pool of packet records: what it hands out is empty, never
// a record still in use, and it keeps no more than were ever in use at once.
TEST_F(RegistryTest, PacketRecordPoolHandsOutEmptyRecordsOnlyOnceAgainstModel) {
  const std::uint32_t seed = 20270104;
  std::cout << "record pool seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  const int baseline = TestMemory::liveBlocks;
  std::vector<NodeSectionRecord*> inUse;
  std::size_t mostInUse = 0;
  for (int op = 0; op < 5000; ++op) {
    // Bursts of sends, then the acknowledgements.
    const bool sending = (op / 300) % 2 == 0;
    if (inUse.empty() || rng() % 10 < (sending ? 7u : 3u)) {
      NodeSectionRecord* record = m_registry->takeNodeRecord();
      ASSERT_NE(record, nullptr);
      ASSERT_TRUE(record->isEmpty()) << "op " << op;
      ASSERT_EQ(std::find(inUse.begin(), inUse.end(), record), inUse.end()) << "op " << op;
      // What a packet keeps.
      const int sets = int(rng() % 40);
      for (int i = 0; i < sets; ++i) {
        ASSERT_NE(record->updates.pushBack(SentReplicatorSet{std::uint32_t(i), 1, 1, SentSlots{0, false}}), nullptr);
      }
      if (rng() % 4 == 0) {
        ASSERT_NE(record->announced.append(NodeLinkRef{1, 1, 1}), nullptr);
      }
      if (rng() % 4 == 0) {
        ASSERT_NE(record->removed.append(NodeLinkRef{2, 1, 1}), nullptr);
      }
      if (rng() % 4 == 0) {
        ASSERT_NE(record->events.append(SentEventRecord{1, 1, 1, 3, 0}), nullptr);
      }
      inUse.push_back(record);
      mostInUse = std::max(mostInUse, inUse.size());
    } else {
      std::size_t i = rng() % inUse.size();
      m_registry->giveNodeRecord(inUse[i]);
      inUse.erase(inUse.begin() + std::ptrdiff_t(i));
    }
  }
  EXPECT_GE(mostInUse, 100u) << "the sequence never held many records";
  for (NodeSectionRecord* record : inUse) m_registry->giveNodeRecord(record);
  // The pool keeps a bounded number; the rest went back to memory.
  // A record and its ring each.
  EXPECT_LE(TestMemory::liveBlocks - baseline, 2 * int(std::max<std::size_t>(64, mostInUse)));
  // Taken again, none of them allocates.
  const int pooled = TestMemory::liveBlocks;
  std::vector<NodeSectionRecord*> again;
  for (std::size_t i = 0; i < mostInUse; ++i) again.push_back(m_registry->takeNodeRecord());
  EXPECT_EQ(TestMemory::liveBlocks, pooled);
  for (NodeSectionRecord* record : again) m_registry->giveNodeRecord(record);
  // The rest go with the registry.
  delete m_registry;
  m_registry = new TVex_NodeRegistry(&m_host, m_classes);
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

// The registry's link index per connection against a model of the links
// that random link changes leave, and against the records themselves.
class LinkIndexTest : public RegistryTest {
 protected:
  struct ModelLink {
    bool placeholder;
    bool known;     // the peer knows the node: a removal waits for its acknowledgement
    bool removing;  // removal asked
  };
  // Connection id -> registration order -> link.
  std::map<std::uint32_t, std::map<std::uint64_t, ModelLink>> m_model;

  void expectIndexMatches(const std::vector<std::uint32_t>& cids, int op) {
    std::size_t indexed = 0;
    for (std::uint32_t cid : cids) {
      const TVex_ConnectionLinks* links = m_registry->getConnectionLinks(cid);
      const std::map<std::uint64_t, ModelLink>& want = m_model[cid];
      ASSERT_EQ(links ? std::size_t(links->getCount()) : 0u, want.size()) << "op " << op << " cid " << cid;
      if (!links) continue;
      // Never an empty map kept for a connection.
      ASSERT_GT(links->getCount(), 0) << "op " << op;
      auto it = want.begin();
      for (std::int32_t i = 0; i < links->getCount(); ++i, ++it) {
        const TVex_ConnectionLinks::Item& item = links->at(i);
        TVex_Node_ConnState* link = item.value;
        ASSERT_EQ(item.key, it->first) << "op " << op << " cid " << cid;
        ASSERT_EQ(link->isPlaceholder(), it->second.placeholder) << "op " << op << " cid " << cid;
        ASSERT_EQ(link->node->order, item.key) << "op " << op;
        ASSERT_EQ(link->connection_id, cid) << "op " << op;
        ASSERT_EQ(link->node->findLinkState(cid), link) << "op " << op;
        ASSERT_EQ(link->node->registry, m_registry) << "op " << op;
      }
      indexed += std::size_t(links->getCount());
    }
    // Every link state of a registered record is indexed, and only those.
    std::size_t states = 0;
    std::size_t advanced = 0;
    for (LIST<TVex_Node_Private*>::Node* n = m_registry->getNodeList().first(); n; n = n->next) {
      states += std::size_t(n->data->getLinks().getCount());
      if (n->data->flags & TVEX_NODEFLAG_ADVANCED) {
        ++advanced;
        TVex_Node_Private* const* held = m_registry->getAdvancedNodes().find(n->data->order);
        ASSERT_TRUE(held && *held == n->data) << "op " << op;
      }
    }
    ASSERT_EQ(states, indexed) << "op " << op;
    ASSERT_EQ(std::size_t(m_registry->getAdvancedNodes().getCount()), advanced) << "op " << op;
  }

  // removeConnection(cid, false) as the model has it.
  void modelRemove(std::uint32_t cid, std::uint64_t order) {
    auto it = m_model[cid].find(order);
    if (it == m_model[cid].end()) return;
    if (!it->second.placeholder && it->second.known) {
      it->second.removing = true;
    } else {
      m_model[cid].erase(it);
    }
  }
};

TEST_F(LinkIndexTest, FollowsRandomLinksLevelsAndConnectionEnds) {
  const std::uint32_t seed = 20270101;
  std::cout << "link index seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  constexpr int kNodes = 6;
  const std::vector<std::uint32_t> cids = {1, 2, 3, 7, 40};
  const std::uint8_t kLevels = 3;
  for (std::uint8_t level = 1; level <= kLevels; ++level) {
    for (std::uint32_t cid : cids) {
      if (rng() % 2) m_host.levels[level].push_back(cid);
    }
  }
  std::unique_ptr<TVex_Node> nodes[kNodes];
  auto pick = [&](std::uint32_t n) { return std::uint32_t(rng() % n); };
  auto hostHas = [&](std::uint8_t level, std::uint32_t cid) {
    const std::vector<std::uint32_t>& in = m_host.levels[level];
    return std::find(in.begin(), in.end(), cid) != in.end();
  };
  for (int op = 0; op < 3000; ++op) {
    const int k = int(pick(kNodes));
    const std::uint32_t cid = cids[pick(std::uint32_t(cids.size()))];
    const std::uint8_t level = std::uint8_t(1 + pick(kLevels));
    TVex_Node* node = nodes[k].get();
    TVex_Node_Private* r = node ? rec(node) : nullptr;
    const std::uint32_t action = pick(11);
    if (!node) {
      // A new node, an advanced one every other slot, some with an owner
      // role kept for a connection before registration.
      nodes[k].reset(new TVex_Node);
      node = nodes[k].get();
      r = rec(node);
      if (k % 2 == 0) {
        ASSERT_TRUE(node->beginReplicationSetup(1));
        node->addReplicator(new CountingAdvanced, true);
        node->endReplicationSetup();
      }
      std::vector<std::uint32_t> owned;
      if (action % 2) {
        r->setOwner(cid, true);
        owned.push_back(cid);
      }
      ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
      for (std::uint32_t c : owned) m_model[c][r->order] = ModelLink{true, false, false};
      for (std::uint32_t c : m_host.levels[1]) m_model[c][r->order] = ModelLink{false, false, false};
    } else if (action == 0) {
      // The node goes: its links ask for removal, the record waits for the last.
      const std::uint64_t order = r->order;
      step([&] { nodes[k].reset(); });
      for (std::uint32_t c : cids) modelRemove(c, order);
    } else if (action == 1) {
      bool had = m_model[cid].count(r->order) && !m_model[cid][r->order].placeholder;
      step([&] { EXPECT_EQ(r->addConnection(cid), !had); });
      if (!had) m_model[cid][r->order] = ModelLink{false, false, false};
    } else if (action == 2) {
      const bool immediate = pick(2) != 0;
      step([&] { r->removeConnection(cid, immediate); });
      if (immediate) {
        m_model[cid].erase(r->order);
      } else {
        modelRemove(cid, r->order);
      }
    } else if (action == 3) {
      // An acknowledged announcement.
      if (TVex_Node_ConnState* link = r->findLink(cid)) {
        link->flags |= TVEX_CONNSTATE_LINKED;
        m_model[cid][r->order].known = true;
      }
    } else if (action == 4) {
      r->setOwner(cid, pick(2) != 0);
      if (!m_model[cid].count(r->order)) m_model[cid][r->order] = ModelLink{true, false, false};
    } else if (action == 5) {
      const bool was = r->isInLevel(level);
      step([&] { node->applyForTarnLevel(level); });
      if (!was) {
        for (std::uint32_t c : m_host.levels[level]) {
          auto it = m_model[c].find(r->order);
          if (it == m_model[c].end() || it->second.placeholder) m_model[c][r->order] = ModelLink{false, false, false};
        }
      }
    } else if (action == 6) {
      const bool was = r->isInLevel(level);
      step([&] { node->removeFromTarnLevel(level); });
      if (was) {
        for (std::uint32_t c : m_host.levels[level]) {
          auto it = m_model[c].find(r->order);
          if (it != m_model[c].end() && !it->second.placeholder) modelRemove(c, r->order);
        }
      }
    } else if (action == 7) {
      // The connection ends; a new one may take its id later.
      m_registry->connectionDestroyed(cid);
      m_model[cid].clear();
      for (auto& level : m_host.levels) level.second.erase(std::remove(level.second.begin(), level.second.end(), cid), level.second.end());
    } else if (action == 8) {
      if (!hostHas(level, cid)) m_host.levels[level].push_back(cid);
    } else if (action == 9) {
      // The removal notice was acknowledged: a removing link ends.
      step([&] { r->onRemovalAcked(cid); });
      auto it = m_model[cid].find(r->order);
      if (it != m_model[cid].end() && !it->second.placeholder) {
        if (it->second.removing) {
          m_model[cid].erase(it);
        } else {
          it->second.known = false;
        }
      }
    } else {
      // Unregistered and registered again: a fresh record, the old one detached.
      // The fresh record keeps the levels, applies for the first again and
      // is linked to all of them.
      const std::uint64_t order = r->order;
      std::vector<std::uint32_t> linked;
      for (std::uint8_t l = 1; l <= kLevels; ++l) {
        if (l != 1 && !r->isInLevel(l)) continue;
        for (std::uint32_t c : m_host.levels[l]) linked.push_back(c);
      }
      step([&] { ASSERT_TRUE(node->unregisterNode()); });
      for (std::uint32_t c : cids) modelRemove(c, order);
      ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
      for (std::uint32_t c : linked) m_model[c][rec(node)->order] = ModelLink{false, false, false};
    }
    expectIndexMatches(cids, op);
    if (HasFatalFailure()) return;
  }
  for (auto& n : nodes) step([&] { n.reset(); });
  for (std::uint32_t cid : cids) m_registry->connectionDestroyed(cid);
  for (std::uint32_t cid : cids) EXPECT_EQ(m_registry->getConnectionLinks(cid), nullptr);
  EXPECT_EQ(m_registry->getNodeCount(), 0);
}

// Out of memory anywhere in the link changes: the index still names exactly
// the link states the records hold.
TEST_F(LinkIndexTest, AgreesWithTheRecordsWhenAllocationsFail) {
  const std::uint32_t seed = 777;
  std::cout << "link index memory seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  const std::vector<std::uint32_t> cids = {1, 2, 3, 4};
  m_host.levels[1] = {1, 2};
  m_host.levels[2] = {2, 3, 4};
  std::unique_ptr<TVex_Node> nodes[4];
  for (int op = 0; op < 2000; ++op) {
    const int k = int(rng() % 4);
    const std::uint32_t cid = cids[rng() % cids.size()];
    TestMemory::failAllocations = rng() % 3 == 0;
    if (!nodes[k]) {
      TestMemory::failAllocations = false;
      nodes[k].reset(new TVex_Node);
      rec(nodes[k].get())->setOwner(cid, true);
      TestMemory::failAllocations = rng() % 3 == 0;
      registerUnique(*nodes[k], m_classB, eTVex_RoleAuthority);
    } else {
      TVex_Node_Private* r = rec(nodes[k].get());
      switch (rng() % 5) {
        case 0: step([&] { r->addConnection(cid); }); break;
        case 1: step([&] { r->removeConnection(cid, rng() % 2 != 0); }); break;
        case 2: r->setOwner(cid, true); break;
        case 3: step([&] { nodes[k]->applyForTarnLevel(2); }); break;
        default: step([&] { nodes[k]->removeFromTarnLevel(2); }); break;
      }
    }
    TestMemory::failAllocations = false;
    // Nodes that failed to register are not in the registry: their links are in no index.
    std::size_t states = 0;
    for (LIST<TVex_Node_Private*>::Node* n = m_registry->getNodeList().first(); n; n = n->next) {
      const IdMap<TVex_Node_ConnState*>& links = n->data->getLinks();
      states += std::size_t(links.getCount());
      for (std::int32_t i = 0; i < links.getCount(); ++i) {
        const TVex_ConnectionLinks* index = m_registry->getConnectionLinks(links.at(i).key);
        TVex_Node_ConnState* const* held = index ? index->find(n->data->order) : nullptr;
        ASSERT_TRUE(held && *held == links.at(i).value) << "op " << op;
      }
    }
    std::size_t indexed = 0;
    for (std::uint32_t c : cids) {
      const TVex_ConnectionLinks* index = m_registry->getConnectionLinks(c);
      indexed += index ? std::size_t(index->getCount()) : 0u;
    }
    ASSERT_EQ(indexed, states) << "op " << op;
  }
  for (auto& n : nodes) step([&] { n.reset(); });
  for (std::uint32_t cid : cids) m_registry->connectionDestroyed(cid);
}

// The work list per connection: the node section writer takes it each
// packet, drops the links without work and lists the others again. Here
// the writer's part is done by walk(); a still link that the list dropped
// must be listed again by every call that gives it work.
class LinkWorkTest : public RegistryTest {
 protected:
  void walk(std::uint32_t cid) {
    const std::uint64_t* keys = nullptr;
    std::int32_t n = 0;
    bool every = false;
    m_registry->takeLinkWork(cid, &keys, &n, &every);
    const TVex_ConnectionLinks* links = m_registry->getConnectionLinks(cid);
    if (!links) return;
    if (every) {
      std::int32_t busy = 0;
      for (std::int32_t i = 0; i < links->getCount(); ++i) busy += links->at(i).value->hasWork() ? 1 : 0;
      m_registry->endWalkThroughEvery(cid, busy);
      return;
    }
    std::vector<TVex_Node_ConnState*> visit;
    for (std::int32_t k = 0; k < n; ++k) {
      TVex_Node_ConnState* const* held = links->find(keys[k]);
      if (held) visit.push_back(*held);
    }
    for (TVex_Node_ConnState* l : visit) {
      l->listed = false;
      if (l->hasWork()) m_registry->listLink(l);
    }
  }
  // A registered authority with one item, linked to connection 1 and known
  // to its peer, with nothing to send: the list has let it go.
  TVex_Node_ConnState* stillLink(TVex_Node& node, bool* value) {
    m_host.levels[1] = {1};
    node.beginReplicationSetup(1);
    node.addReplicationBool(value, 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
    node.endReplicationSetup();
    EXPECT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
    TVex_Node_ConnState* link = rec(&node)->findLink(1);
    if (!link) return nullptr;
    link->flags = std::uint16_t((link->flags | TVEX_CONNSTATE_LINKED) &
                                ~(TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY));
    walk(1);
    EXPECT_FALSE(link->listed);
    return link;
  }
  // count registered authorities with one item each, linked to connection
  // 1 with their first update still to send.
  void busyLinks(std::unique_ptr<TVex_Node>* nodes, bool* values, int count) {
    m_host.levels[1] = {1};
    for (int i = 0; i < count; ++i) {
      nodes[i].reset(new TVex_Node);
      nodes[i]->beginReplicationSetup(1);
      nodes[i]->addReplicationBool(&values[i], 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
      nodes[i]->endReplicationSetup();
      ASSERT_TRUE(registerUnique(*nodes[i], m_classA, eTVex_RoleAuthority));
    }
  }
  // The link's items are all sent: it has no work left.
  void finishWork(TVex_Node* node) {
    TVex_Node_ConnState* l = rec(node)->findLink(1);
    l->flags = std::uint16_t(l->flags & ~(TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY));
  }
  // What a walk of connection 1 takes: the keys, or *every.
  std::vector<std::uint64_t> take(bool* every) {
    const std::uint64_t* keys = nullptr;
    std::int32_t n = 0;
    m_registry->takeLinkWork(1, &keys, &n, every);
    return std::vector<std::uint64_t>(keys, keys + n);
  }
  static TVex_BitStream* payload() {
    TVex_BitStream* bs = new TVex_BitStream(4);
    bs->addInt(5, 4);
    return bs;
  }
};

TEST_F(LinkWorkTest, EveryCallThatGivesAStillLinkWorkListsIt) {
  struct Case {
    const char* name;
    std::uint32_t cid;  // the connection whose link gets the work
    std::function<void(TVex_Node&, bool&, TVex_Node_ConnState*)> give;
  };
  const Case cases[] = {
      {"a changed value", 1, [](TVex_Node& n, bool& v, TVex_Node_ConnState*) {
         v = true;
         rec(&n)->checkReplicatorStates();
       }},
      {"a removal asked", 1, [](TVex_Node& n, bool&, TVex_Node_ConnState*) { rec(&n)->removeConnection(1, false); }},
      {"an event for every link", 1,
       [](TVex_Node& n, bool&, TVex_Node_ConnState*) {
         EXPECT_TRUE(n.sendEvent(eTVex_ReliableOrdered, TVEX_RULE_AUTHORITY_TO_PROXY, payload()));
       }},
      {"an event for the link", 1,
       [](TVex_Node& n, bool&, TVex_Node_ConnState*) { EXPECT_TRUE(n.sendEventDirect(eTVex_ReliableOrdered, payload(), 1)); }},
      {"must-sync switched on", 1, [](TVex_Node& n, bool&, TVex_Node_ConnState*) { n.setMustSync(true, 1); }},
      {"a lost announcement", 1,
       [](TVex_Node& n, bool&, TVex_Node_ConnState* l) {
         l->flags = std::uint16_t((l->flags | TVEX_CONNSTATE_ANNOUNCED) & ~TVEX_CONNSTATE_LINKED);
         rec(&n)->onAnnouncementLost(1);
       }},
      {"a placeholder made a link", 2,
       [](TVex_Node& n, bool&, TVex_Node_ConnState*) { EXPECT_TRUE(rec(&n)->addConnection(2)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVex_Node node;
    bool value = false;
    node.setOwner(2, true);
    TVex_Node_ConnState* link = stillLink(node, &value);
    ASSERT_NE(link, nullptr);
    walk(2);
    step([&] { c.give(node, value, link); });
    const TVex_Node_ConnState* given = rec(&node)->findLink(c.cid);
    ASSERT_NE(given, nullptr);
    EXPECT_TRUE(given->hasWork());
    EXPECT_TRUE(given->listed);
    EXPECT_EQ(m_registry->findUnlistedWork(c.cid), nullptr);
    step([&] { rec(&node)->removeAllConnections(); });
    step([&] {
      for (std::uint32_t cid : {1u, 2u}) {
        if (rec(&node)->findLinkState(cid)) rec(&node)->removeConnection(cid, true);
      }
    });
  }
}

// What a lost packet carried is due again: its link is listed again.
TEST_F(LinkWorkTest, ALostPacketListsItsLinkAgain) {
  TVex_Node node;
  bool value = false;
  TVex_Node_ConnState* link = stillLink(node, &value);
  ASSERT_NE(link, nullptr);
  TVex_RegistryStep open(m_registry);
  value = true;
  rec(&node)->checkReplicatorStates();
  ASSERT_TRUE(node.sendEventDirect(eTVex_ReliableOrdered, payload(), 1));
  // Written into a packet: nothing waits on the link any more.
  TVex_BitStream packet(64);
  BitArray sentSlots;
  std::uint32_t bits = 0;
  ASSERT_TRUE(rec(&node)->packReplicatorData(1, &packet, sentSlots, bits));
  LIST<SentEventRecord> sentEvents;
  ASSERT_TRUE(rec(&node)->packEvents(link, &packet, &sentEvents, bits));
  ASSERT_EQ(sentEvents.getCount(), 1);
  walk(1);
  ASSERT_FALSE(link->hasWork());
  ASSERT_FALSE(link->listed);
  rec(&node)->onReplicatorDataLost(1, link->serial, sentSlots);
  EXPECT_TRUE(link->listed);
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  // The same for the event alone.
  finishWork(&node);
  walk(1);
  ASSERT_FALSE(link->listed);
  const SentEventRecord sent = sentEvents.first()->data;
  sentEvents.clear();
  rec(&node)->onEventLost(1, sent.link_serial, sent.event_id, sent.sequence);
  EXPECT_EQ(link->events.event_queue.getCount(), 1);
  EXPECT_TRUE(link->listed);
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  rec(&node)->removeConnection(1, true);
}

// While nearly every link has work, walks take every link and keep no list;
// once fewer have work, the list is built again from every link's own, and
// a link given work later is listed.
TEST_F(LinkWorkTest, BusyConnectionsWalkEveryLinkUntilFewerHaveWork) {
  std::unique_ptr<TVex_Node> nodes[8];
  bool values[8] = {};
  ASSERT_NO_FATAL_FAILURE(busyLinks(nodes, values, 8));
  // Six of eight still busy: three quarters, every link again.
  finishWork(nodes[0].get());
  finishWork(nodes[1].get());
  walk(1);
  bool every = false;
  EXPECT_TRUE(take(&every).empty());
  EXPECT_TRUE(every);
  // Five: the list holds those five, in order, and the walk sees no other.
  finishWork(nodes[2].get());
  walk(1);
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  walk(1);
  std::vector<std::uint64_t> expected;
  for (int i = 3; i < 8; ++i) expected.push_back(rec(nodes[i].get())->order);
  every = true;
  EXPECT_EQ(take(&every), expected);
  EXPECT_FALSE(every);
  // What the walk took goes back, as the writer's walk puts it; then a
  // still link gets work and is listed with them.
  m_registry->returnLinkWork(1, expected.data(), std::int32_t(expected.size()));
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  values[1] = true;
  step([&] { rec(nodes[1].get())->checkReplicatorStates(); });
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  EXPECT_TRUE(rec(nodes[1].get())->findLink(1)->listed);
  for (auto& node : nodes) step([&] { node.reset(); });
  m_registry->connectionDestroyed(1);
}

// Links ended and made again between two walks leave their old keys; the
// list stays within twice the links, and no link with work is lost: the
// next walk takes every link.
TEST_F(LinkWorkTest, KeysOfRemadeLinksStayBoundedUntilTheNextWalk) {
  std::unique_ptr<TVex_Node> nodes[4];
  bool values[4] = {};
  ASSERT_NO_FATAL_FAILURE(busyLinks(nodes, values, 4));
  for (int round = 0; round < 200; ++round) {
    step([&] {
      rec(nodes[round % 4].get())->removeConnection(1, true);
      rec(nodes[round % 4].get())->addConnection(1);
    });
    ASSERT_LE(m_registry->getLinkWork(1)->getCount(), 2 * 4 + 16 + 1) << "round " << round;
  }
  bool every = false;
  take(&every);
  EXPECT_TRUE(every);
  for (auto& node : nodes) step([&] { node.reset(); });
  m_registry->connectionDestroyed(1);
}

// Out of memory for the list: the link is not lost, the next walk takes
// every link of the connection, and the list is whole again after it.
TEST_F(LinkWorkTest, AListThatCannotGrowMakesTheNextWalkTakeEveryLink) {
  // Eight keys fill the list's first block.
  std::unique_ptr<TVex_Node> nodes[8];
  bool values[8] = {};
  ASSERT_NO_FATAL_FAILURE(busyLinks(nodes, values, 8));
  // The first three links' work is done; the others still have theirs,
  // too few for walks through every link: the walk builds the list again.
  for (int i = 0; i < 3; ++i) finishWork(nodes[i].get());
  TVex_Node_ConnState* first = rec(nodes[0].get())->findLink(1);
  walk(1);
  ASSERT_FALSE(first->listed);
  // Links made again for three records take the rest of the room.
  step([&] {
    for (int i = 1; i <= 3; ++i) {
      rec(nodes[i].get())->removeConnection(1, true);
      rec(nodes[i].get())->addConnection(1);
    }
  });
  g_nodeLog.clear();
  TestMemory::failAllocations = true;
  values[0] = true;
  step([&] { rec(nodes[0].get())->checkReplicatorStates(); });
  TestMemory::failAllocations = false;
  EXPECT_EQ(g_nodeLog, std::vector<std::string>{"! ERROR: [server]: listLink(): out of memory"});
  EXPECT_FALSE(first->listed);
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  bool every = false;
  EXPECT_EQ(take(&every).size(), 0u);
  EXPECT_TRUE(every);
  // Keys a walk does not reach go back, each link listed again.
  std::vector<std::uint64_t> orders;
  for (auto& node : nodes) orders.push_back(rec(node.get())->order);
  m_registry->returnLinkWork(1, orders.data(), std::int32_t(orders.size()));
  EXPECT_TRUE(first->listed);
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  walk(1);
  EXPECT_TRUE(first->listed);
  EXPECT_EQ(m_registry->findUnlistedWork(1), nullptr);
  for (auto& node : nodes) step([&] { node.reset(); });
  m_registry->connectionDestroyed(1);
}

}  // namespace
