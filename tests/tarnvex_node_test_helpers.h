// Helpers of the node, registry and class dictionary tests: a stand-in for
// the control (level membership, statistics, debug name), log capture and
// test replicators that count their calls.
#ifndef TARNVEX_NODE_TEST_HELPERS_H
#define TARNVEX_NODE_TEST_HELPERS_H

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"
#include "tarnvex_classdict.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_replicator_nodelink.h"
#include "tarnvex_test_helpers.h"
#include "tarnvex_tls.h"

inline std::vector<std::string> g_nodeLog;
inline void nodeLogCapture(const char* line) { g_nodeLog.push_back(line); }

inline bool nodeLogHas(const std::string& line) {
  for (const std::string& l : g_nodeLog) {
    if (l == line) return true;
  }
  return false;
}

inline bool nodeLogContains(const std::string& part) {
  for (const std::string& l : g_nodeLog) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// What the registry asks of its control.
class FakeHost : public TVex_NodeRegistryHost {
 public:
  const char* getDebugName() const override { return name.c_str(); }
  TVex_Control* getPublicControl() const override { return reinterpret_cast<TVex_Control*>(&controlTag); }
  std::uint32_t getConnectionsInLevel(std::uint8_t level, std::uint32_t* ids, std::uint32_t max) const override {
    auto it = levels.find(level);
    if (it == levels.end()) return 0;
    for (std::uint32_t i = 0; i < it->second.size() && i < max; ++i) ids[i] = it->second[i];
    return static_cast<std::uint32_t>(it->second.size());
  }
  bool getLinkStats(std::uint32_t cid, TVex_LinkStats* out) const override {
    auto it = stats.find(cid);
    if (it == stats.end()) return false;
    *out = it->second;
    return true;
  }

  std::string name = "server";
  std::map<std::uint8_t, std::vector<std::uint32_t>> levels;
  std::map<std::uint32_t, TVex_LinkStats> stats;
  mutable char controlTag = 0;
};

// A registry on a fake control, log capture and the counting allocator.
class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nodeLog.clear();
    TestMemory::liveBlocks = 0;
    TestMemory::largestBlock = 0;
    TestMemory::failAllocations = false;
    TarnVex::overrideMemoryHandlers(TestMemory::alloc, TestMemory::release);
    tvexSetLogTargets(nullptr, nodeLogCapture);
    m_classes = new TVex_ClassDict(true);
    m_classes->addLocalClass(kControlNodeClassName, 0);
    m_classA = m_classes->registerClass("Player", 0);
    m_classB = m_classes->registerClass("Door", 0);
    m_registry = new TVex_NodeRegistry(&m_host, m_classes);
  }
  void TearDown() override {
    delete m_registry;
    delete m_classes;
    // Every test must give back what the library allocated.
    EXPECT_EQ(TestMemory::liveBlocks, 0);
    tvexSetLogTargets(nullptr, nullptr);
    TarnVex::overrideMemoryHandlers(nullptr, nullptr);
    // A test that failed inside a setup must not leave it open for the next.
    if (TlsData* tls = getTlsData()) tls->replicator_building = false;
  }

  static TVex_Node_Private* rec(TVex_Node* node) { return TVex_Node_Private::of(node); }

  // The public registration calls, on the fake control's registry.
  bool registerUnique(TVex_Node& node, std::uint32_t cls, eTVex_NodeRole role) {
    TVex_RegistryStep step(m_registry);
    return rec(&node)->registerWith(m_registry, TVEX_REG_UNIQUE, cls, 0, role);
  }
  bool registerByTag(TVex_Node& node, std::uint32_t cls, std::uint32_t tag, eTVex_NodeRole role) {
    TVex_RegistryStep step(m_registry);
    return rec(&node)->registerWith(m_registry, TVEX_REG_TAG, cls, tag, role);
  }
  bool registerDynamic(TVex_Node& node, std::uint32_t cls) {
    TVex_RegistryStep step(m_registry);
    return rec(&node)->registerWith(m_registry, TVEX_REG_DYNAMIC, cls, 0, TVex_Node_Private::dynamicRole(m_registry));
  }
  bool registerRequested(TVex_Node& node, std::uint32_t cls) {
    TVex_RegistryStep step(m_registry);
    return rec(&node)->registerWith(m_registry, TVEX_REG_DYNAMIC, cls, 0, eTVex_RoleProxy);
  }

  // Runs f as the main loop runs link changes: inside a registry step, so
  // records freed meanwhile go when it ends.
  template <class F>
  void step(F f) {
    TVex_RegistryStep open(m_registry);
    f();
  }
  // Links the node to a connection, as a level change does.
  void link(TVex_Node& node, std::uint32_t cid) {
    step([&] { EXPECT_TRUE(rec(&node)->addConnection(cid)); });
  }

  FakeHost m_host;
  TVex_ClassDict* m_classes = nullptr;
  TVex_NodeRegistry* m_registry = nullptr;
  std::uint32_t m_classA = 0;
  std::uint32_t m_classB = 0;
};

// A basic replicator with a setup of its own; counts its destruction.
class CountingBasic : public TVex_ReplicatorBasic {
 public:
  static inline int destroyed = 0;
  explicit CountingBasic(std::uint8_t flags, std::int16_t minDelay = -1, std::int16_t maxDelay = -1)
      : TVex_ReplicatorBasic(new TVex_ReplicatorSetup(flags | TVEX_REPFLAG_OWNEDSETUP, TVEX_RULE_AUTHORITY_TO_PROXY, 0,
                                                      minDelay, maxDelay)) {
    if (m_setup) m_flags |= TVEX_REPLICATOR_INITIALIZED;
  }
  // Uninitialized, for the refusal tests.
  CountingBasic() : TVex_ReplicatorBasic(nullptr) {}
  ~CountingBasic() override { ++destroyed; }
  TVex_Replicator* Duplicate(TVex_Replicator* dest) override {
    CountingBasic* created = nullptr;
    if (!dest) {
      dest = created = new CountingBasic();
      if (!dest) return nullptr;
    }
    TVex_Replicator* done = TVex_Replicator::Duplicate(dest);
    if (!done) delete created;  // no setup of its own to be had
    return done;
  }
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  bool checkState() override { return false; }
  void packData(TVex_BitStream*) override {}
  void unpackData(TVex_BitStream*, bool, std::uint32_t) override {}
};

// An advanced replicator that records the link calls; a hook can run
// application code inside them.
class CountingAdvanced : public TVex_ReplicatorAdvanced {
 public:
  static inline int destroyed = 0;
  CountingAdvanced()
      : TVex_ReplicatorAdvanced(new TVex_ReplicatorSetup(TVEX_REPFLAG_OWNEDSETUP, TVEX_RULE_AUTHORITY_TO_PROXY)) {
    if (m_setup) m_flags |= TVEX_REPLICATOR_INITIALIZED;
  }
  ~CountingAdvanced() override { ++destroyed; }
  TVex_Replicator* Duplicate(TVex_Replicator* dest) override {
    if (!dest) {
      dest = new CountingAdvanced();
      if (!dest) return nullptr;
    }
    return TVex_Replicator::Duplicate(dest);
  }
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  void onPreSendData(std::uint32_t, eTVex_NodeRole, std::uint32_t*) override {}
  void onDataReceived(std::uint32_t, eTVex_NodeRole, TVex_BitStream&, bool, std::uint32_t) override {}
  void onDataAcked(std::uint32_t, std::uint32_t, TVex_BitStream*) override {}
  void onDataLost(std::uint32_t, std::uint32_t, TVex_BitStream*) override {}
  void onPacketReceived(std::uint32_t) override {}
  void onConnectionAdded(std::uint32_t cid, eTVex_NodeRole role) override {
    added.push_back({cid, role});
    if (onAdded) onAdded(cid);
  }
  void onConnectionRemoved(std::uint32_t cid, eTVex_NodeRole role) override {
    removed.push_back({cid, role});
    if (onRemoved) onRemoved(cid);
  }
  void onLocalRoleChanged(eTVex_NodeRole, eTVex_NodeRole) override {}
  void onRemoteRoleChanged(std::uint32_t, eTVex_NodeRole, eTVex_NodeRole) override {}

  std::vector<std::pair<std::uint32_t, eTVex_NodeRole>> added;
  std::vector<std::pair<std::uint32_t, eTVex_NodeRole>> removed;
  std::function<void(std::uint32_t)> onAdded;
  std::function<void(std::uint32_t)> onRemoved;
};

#endif
