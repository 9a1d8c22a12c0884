// Nodes: registration and roles, the settings, link states and their two-phase
// removal, record lifetime on every free path, and the replicator table.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex_node_test_helpers.h"

namespace {

// Exercises nodes from registration to the freeing of their records, mostly by calling the record
// behind a node directly and comparing flags, link states, logged lines and live memory blocks. A
// test gets the record through rec, makes links with link or addConnection, and then plays the
// packet writer and reader by setting link flags and calling the loss and acknowledgement
// handlers. A record can outlive its node while a link waits for its removal notice, so the
// lifetime tests compare TestMemory::liveBlocks with a baseline taken first. TableTest builds on
// the same fixture to map replicators to table slots.
class NodeTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    // These counters are static and survive from one test to the next, while the tests compare
    // them with absolute numbers such as 1 or 2, so they have to start at zero each time.
    CountingBasic::destroyed = 0;
    CountingAdvanced::destroyed = 0;
  }

  // Returns the ids the node reported, cut to the reported count, and passes the call's own return
  // value out through result. The buffer has one element more than max and is filled with 0xDEAD,
  // so an id counted but not written shows up in a comparison. Starting count at 0xFFFF makes a
  // call that leaves it unset produce a list far too long to match.
  static std::vector<std::uint32_t> relevant(const TVex_Node& node, std::uint32_t max, int* result) {
    std::vector<std::uint32_t> ids(max + 1, 0xDEAD);
    std::uint32_t count = 0xFFFF;
    *result = node.getRelevantConnections(ids.data(), max, &count);
    ids.resize(count);
    return ids;
  }

  // A table of one node-owned advanced replicator.
  static CountingAdvanced* withAdvanced(TVex_Node& node) {
    EXPECT_TRUE(node.beginReplicationSetup(1));
    CountingAdvanced* advanced = new CountingAdvanced;
    // The table owns the replicator from here on, so the returned pointer is good just as long as
    // the record that holds the table. Tests that free the record look at
    // CountingAdvanced::destroyed instead.
    node.addReplicator(advanced, true);
    node.endReplicationSetup();
    return advanced;
  }

  // Walks the record's incoming queue from the front without taking anything out. Events of
  // earlier steps therefore show up again in later calls, which is why some tests compare the size
  // or the last entry rather than the whole list.
  static std::vector<std::pair<eTVex_Event, std::uint32_t>> events(TVex_Node* node) {
    std::vector<std::pair<eTVex_Event, std::uint32_t>> out;
    for (LIST<NodeEvent*>::Node* n = rec(node)->incoming_events.first(); n; n = n->next) {
      out.push_back({n->data->kind, n->data->connection});
    }
    return out;
  }
};

// ---------------------------------------------------------------- registration and roles

TEST_F(NodeTest, RegistrationVariants) {
  enum Call { kUnique, kTag, kDynamic, kRequested };
  struct Case {
    const char* name;
    Call call;
    // Used by the unique and tag calls alone. The other two settle the role themselves: a dynamic
    // registration gives an authority, or a proxy while the registry has a dynamic request set,
    // and a requested one gives a proxy.
    eTVex_NodeRole roleArgument;
    bool dynamicRequest;
    eTVex_NodeRole role;
    std::uint32_t kind;
    // Expected membership of level 1 straight after registration: authorities and nodes without a
    // role are in it, proxies and owners are not.
    bool inLevel1;
  } cases[] = {
      {"unique authority", kUnique, eTVex_RoleAuthority, false, eTVex_RoleAuthority, TVEX_REG_UNIQUE, true},
      {"unique proxy", kUnique, eTVex_RoleProxy, false, eTVex_RoleProxy, TVEX_REG_UNIQUE, false},
      {"unique none", kUnique, eTVex_RoleNone, false, eTVex_RoleNone, TVEX_REG_UNIQUE, true},
      {"tag owner", kTag, eTVex_RoleOwner, false, eTVex_RoleOwner, TVEX_REG_TAG, false},
      {"tag authority", kTag, eTVex_RoleAuthority, false, eTVex_RoleAuthority, TVEX_REG_TAG, true},
      {"dynamic", kDynamic, eTVex_RoleNone, false, eTVex_RoleAuthority, TVEX_REG_DYNAMIC, true},
      {"dynamic requested", kDynamic, eTVex_RoleNone, true, eTVex_RoleProxy, TVEX_REG_DYNAMIC, false},
      {"requested", kRequested, eTVex_RoleNone, false, eTVex_RoleProxy, TVEX_REG_DYNAMIC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVex_Node node;
    m_registry->setDynamicRequest(c.dynamicRequest);
    bool ok = false;
    switch (c.call) {
      case kUnique: ok = registerUnique(node, m_classA, c.roleArgument); break;
      case kTag: ok = registerByTag(node, m_classA, 12, c.roleArgument); break;
      case kDynamic: ok = registerDynamic(node, m_classA); break;
      case kRequested: ok = registerRequested(node, m_classA); break;
    }
    // The setting belongs to the registry and not to the node, so it is cleared before the ASSERT
    // below can leave the test.
    m_registry->setDynamicRequest(false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(node.getRole(), c.role);
    EXPECT_EQ(rec(&node)->registration, c.kind);
    EXPECT_EQ(rec(&node)->isInLevel(1), c.inLevel1);
    // Of the roles tried here, an authority alone has a network id right after registration, and
    // it equals the record's local id. The others read 0.
    EXPECT_EQ(node.getNetworkID(), c.role == eTVex_RoleAuthority ? rec(&node)->local_id : 0u);
    EXPECT_EQ(node.getControl(), m_host.getPublicControl());
  }
}

// The four public calls and registerWith on the record itself have to refuse a null control before
// they write anything. A tag of 3 is passed so that a tag stored too early would show, and the
// empty level list proves that the default level was not entered either.
TEST_F(NodeTest, ANullControlChangesNothing) {
  TVex_Node node;
  EXPECT_FALSE(node.registerNodeUnique(m_classA, eTVex_RoleAuthority, nullptr));
  EXPECT_FALSE(node.registerNodeByTag(m_classA, 3, eTVex_RoleAuthority, nullptr));
  EXPECT_FALSE(node.registerNodeDynamic(m_classA, nullptr));
  EXPECT_FALSE(node.registerRequestedNode(m_classA, nullptr));
  EXPECT_FALSE(rec(&node)->registerWith(nullptr, TVEX_REG_TAG, m_classA, 3, eTVex_RoleAuthority));
  EXPECT_EQ(node.getRole(), eTVex_RoleNone);
  EXPECT_EQ(rec(&node)->class_id, 0u);
  EXPECT_EQ(rec(&node)->tag, 0u);
  EXPECT_EQ(rec(&node)->levels.getCount(), 0);
  EXPECT_EQ(node.getControl(), nullptr);
}

// State of a node that was never registered. In the time getters 0xFFFFFFFF means that nothing is
// known, because 0 is a legal time and a legal delay; the update rate uses 0 for the same case.
TEST_F(NodeTest, Defaults) {
  TVex_Node node;
  TVex_Node_Private* p = rec(&node);
  EXPECT_EQ(p->public_node, &node);
  EXPECT_EQ(p->update_priority, 1);
  EXPECT_EQ(p->mustsync_priority, 0);
  EXPECT_EQ(p->flags, 0);
  EXPECT_EQ(node.getRole(), eTVex_RoleNone);
  EXPECT_EQ(node.getNetworkID(), 0u);
  EXPECT_EQ(node.getUserData(), nullptr);
  EXPECT_EQ(node.getUpdateDelta(), 0xFFFFFFFFu);
  EXPECT_EQ(node.getEstimatedTimeUntilPossibleUpdate(), 0xFFFFFFFFu);
  EXPECT_EQ(node.getCurrentUpdateRate(), 0u);
}

TEST_F(NodeTest, AuthorityOnlySettersActOnAuthoritiesOnly) {
  for (eTVex_NodeRole role : {eTVex_RoleAuthority, eTVex_RoleProxy, eTVex_RoleOwner}) {
    SCOPED_TRACE(role);
    TVex_Node node;
    ASSERT_TRUE(registerUnique(node, m_classA, role));
    bool acts = role == eTVex_RoleAuthority;
    // For the roles that must not react, the whole flag word and the number of levels are compared
    // with these snapshots. That catches side effects which the checks of single flags would miss.
    std::uint16_t flagsBefore = rec(&node)->flags;
    int levelsBefore = rec(&node)->levels.getCount();
    node.setPrivate(true);
    node.setOwner(7, true);
    node.setMustSync(true, 4);
    node.applyForTarnLevel(3);
    node.removeFromTarnLevel(1);
    EXPECT_EQ((rec(&node)->flags & TVEX_NODEFLAG_PRIVATE) != 0, acts);
    EXPECT_EQ((rec(&node)->flags & TVEX_NODEFLAG_MUSTSYNC) != 0, acts);
    EXPECT_EQ(rec(&node)->findLinkState(7) != nullptr, acts);
    EXPECT_EQ(rec(&node)->isInLevel(3), acts);
    // False in all three rounds, but for two reasons: the authority was in level 1 from its
    // registration and has just left it, while the proxy and the owner were never in it.
    EXPECT_EQ(rec(&node)->isInLevel(1), false);
    if (!acts) {
      EXPECT_EQ(rec(&node)->flags, flagsBefore);
      EXPECT_EQ(rec(&node)->levels.getCount(), levelsBefore);
    }
    // Any role sets its update priority.
    node.setUpdatePriority(900);
    EXPECT_EQ(rec(&node)->update_priority, 900);
  }
}

TEST_F(NodeTest, LevelBoundsAndDuplicates) {
  // Left unregistered on purpose of the role check: a node without a role accepts level changes
  // just as an authority does.
  TVex_Node node;
  struct Case {
    std::uint8_t level;
    bool taken;
  } cases[] = {{0, false}, {1, true}, {127, true}, {128, false}, {255, false}, {1, true}};
  // Levels 1 to 127 are taken; 0 and values from 128 up are ignored without an error. After the
  // six cases the list holds 1 and 127, hence the count of 2. Removing 1 twice then leaves one
  // entry, the second removal finding nothing to do.
  for (const Case& c : cases) {
    node.applyForTarnLevel(c.level);
    EXPECT_EQ(rec(&node)->isInLevel(c.level), c.taken) << int(c.level);
  }
  // 1 applied twice is listed once.
  EXPECT_EQ(rec(&node)->levels.getCount(), 2);
  node.removeFromTarnLevel(1);
  node.removeFromTarnLevel(1);
  EXPECT_EQ(rec(&node)->levels.getCount(), 1);
}

// A node's level list against a vector: the order of application, each
// level once, through random applications and removals over every level.
TEST(NodeLevels, MatchAVectorModel) {
  // A fixed seed gives the same sequence of operations in each run, so a failing step number can
  // be reached again. If the seed is changed, the printed value is what identifies the run.
  const std::uint32_t seed = 127;
  std::cout << "node levels model seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  TVex_NodeLevels levels;
  std::vector<std::uint8_t> model;
  for (int step = 0; step < 20000; ++step) {
    // Gives 1 to 127, the whole valid range, so no append is refused because of its value.
    std::uint8_t level = std::uint8_t(1 + rng() % 127);
    bool listed = std::find(model.begin(), model.end(), level) != model.end();
    // Two steps in three append, which keeps the list well filled and makes repeated levels
    // common. Appending a listed level still returns true but must neither add an entry nor move
    // the old one, so the model is left alone in that case.
    if (rng() % 3 != 0) {
      ASSERT_TRUE(levels.append(level));
      if (!listed) model.push_back(level);
    } else {
      // The return value tells whether the level was listed. The remaining levels must close up in
      // their old order, as erase does in the model.
      ASSERT_EQ(levels.remove(level), listed);
      model.erase(std::remove(model.begin(), model.end(), level), model.end());
    }
    ASSERT_EQ(levels.getCount(), int(model.size())) << "step " << step;
    ASSERT_EQ(levels.contains(level), std::find(model.begin(), model.end(), level) != model.end());
    // Count and membership of the touched level are compared at each step, but the walk over the
    // whole order runs once in a hundred steps to keep 20000 steps quick.
    if (step % 100 == 0) {
      for (int i = 0; i < levels.getCount(); ++i) ASSERT_EQ(levels.at(i), model[std::size_t(i)]) << "step " << step;
    }
  }
}

// Priority 0 is kept for nodes with TVEX_NODEFLAG_CONNECTIONNODE; an ordinary node that asks for 0
// gets 1. Switching must-sync off still stores the priority that came with the call, here 9, so
// the priority alone does not tell whether must-sync is on. Ask isMustSync for that.
TEST_F(NodeTest, MustSyncPriorityZeroOnlyForConnectionNodes) {
  TVex_Node ordinary, control;
  rec(&control)->flags |= TVEX_NODEFLAG_CONNECTIONNODE;
  ordinary.setMustSync(true, 0);
  control.setMustSync(true, 0);
  EXPECT_EQ(rec(&ordinary)->mustsync_priority, 1);
  EXPECT_EQ(rec(&control)->mustsync_priority, 0);
  EXPECT_TRUE(rec(&ordinary)->isMustSync());
  ordinary.setMustSync(false, 9);
  EXPECT_FALSE(rec(&ordinary)->isMustSync());
  EXPECT_EQ(rec(&ordinary)->mustsync_priority, 9);
}

TEST_F(NodeTest, RelevanceOnlyOnAuthorities) {
  TVex_Node proxy, authority;
  ASSERT_TRUE(registerUnique(proxy, m_classA, eTVex_RoleProxy));
  ASSERT_TRUE(registerUnique(authority, m_classA, eTVex_RoleAuthority));
  link(proxy, 3);
  link(authority, 3);
  // Registration writes log lines of its own, so the log is emptied before it is compared as a
  // whole.
  g_nodeLog.clear();
  proxy.setConnectionSpecificRelevance(3, 0.5f);
  EXPECT_EQ(g_nodeLog, std::vector<std::string>{"! WARNING: [server:0]: setting connection relevance on non-authority node."});
  EXPECT_EQ(rec(&proxy)->findLink(3)->relevance, 1.0f);
  // The setter changes a link that exists and creates none: the value for connection 4 is dropped,
  // and the link to 3 keeps its own 0.25.
  authority.setConnectionSpecificRelevance(3, 0.25f);
  authority.setConnectionSpecificRelevance(4, 0.25f);  // no link: ignored
  EXPECT_EQ(rec(&authority)->findLink(3)->relevance, 0.25f);
  // An immediate removal leaves no link for the record to wait on when the node goes out of scope.
  rec(&proxy)->removeConnection(3, true);
  rec(&authority)->removeConnection(3, true);
}

// getRelevantConnectionCount counts all four entries, the placeholder for 7 included, whereas
// getRelevantConnections lists the three live links, sorted by id although they were made as 9, 3,
// 5. It returns 1 when they all fit, -1 when the buffer is too small and 0 without a buffer. A
// buffer of three is enough here, so the placeholder does not count against its size. Code that
// sizes a buffer by the count gets room to spare.
TEST_F(NodeTest, RelevantConnectionsSkipPlaceholdersInAscendingOrder) {
  TVex_Node node;
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  link(node, 9);
  link(node, 3);
  link(node, 5);
  node.setOwner(7, true);
  EXPECT_EQ(node.getRelevantConnectionCount(), 4u);
  int result = 0;
  EXPECT_EQ(relevant(node, 2, &result), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(relevant(node, 10, &result), (std::vector<std::uint32_t>{3, 5, 9}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(relevant(node, 3, &result), (std::vector<std::uint32_t>{3, 5, 9}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(node.getRelevantConnections(nullptr, 10, nullptr), 0);
  std::uint32_t one = 0;
  // The count pointer may be null. The cut is still reported by -1, and the lowest id is the one
  // that was written.
  EXPECT_EQ(node.getRelevantConnections(&one, 1, nullptr), -1);
  EXPECT_EQ(one, 3u);
  node.disconnectAll();
}

// The priority is read as a signed 16-bit number, multiplied by the elapsed time in 32 bits with
// wrap-around, and then scaled by the relevance. So 40000 reads as -25536 and with 10 elapsed
// gives -255360, while 32767 * 100000 = 3276700000 exceeds the signed range and turns into
// -1018267296. An elapsed time of 0xFFFFFFFF acts as -1.
TEST_F(NodeTest, UpdatePriorityIsDefinedForEveryInput) {
  struct Case {
    std::uint16_t priority;
    std::uint32_t elapsed;
    float relevance;
    // The expected value is the low 32 bits of a signed 64-bit result. A scaled value outside that
    // range is clamped first: 1e30 ends at the largest 64-bit number, whose low half is
    // 0xFFFFFFFF, and -1e30 at the smallest, whose low half is 0.
    std::uint32_t expected;
  } cases[] = {
      {1, 100, 1.0f, 100},
      {3, 100, 0.5f, 150},
      {3, 101, 0.5f, 151},           // 151.5 truncated
      {5, 100, 0.0f, 0},             // relevance 0 stops updates
      {32000, 1000, 1.0f, 32000000},
      {40000, 10, 1.0f, static_cast<std::uint32_t>(-255360)},  // above 32767: negative, sorts first
      {32767, 0xFFFFFFFF, 1.0f, static_cast<std::uint32_t>(-32767)},  // product wraps
      {32767, 100000, 1.0f, static_cast<std::uint32_t>(static_cast<std::int32_t>(3276700000u))},
      {2, 1000, 1e30f, 0xFFFFFFFFu},  // saturates at the int64 limit
      {2, 1000, -1e30f, 0u},
      {2, 1000, -1.0f, static_cast<std::uint32_t>(-2000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TVex_Node_Private::computeUpdatePriority(c.priority, c.elapsed, c.relevance), c.expected)
        << c.priority << " " << c.elapsed << " " << c.relevance;
  }
  // NaN is neither above nor below a limit, so clamping by comparison alone would let it through
  // to the integer conversion, which C++ leaves undefined for it. The result has to be 0, as for
  // relevance 0.
  float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(TVex_Node_Private::computeUpdatePriority(2, 10, nan), 0u);
}

TEST_F(NodeTest, EstimatedTimeUntilPossibleUpdate) {
  TVex_Node proxy;
  ASSERT_TRUE(registerUnique(proxy, m_classA, eTVex_RoleProxy));
  // Three things must be known before an estimate exists: a counterpart link, statistics for its
  // connection, and a receive rate above zero. Until then the answer is 0xFFFFFFFF, as the next
  // steps show one by one.
  EXPECT_EQ(proxy.getEstimatedTimeUntilPossibleUpdate(), 0xFFFFFFFFu);  // no counterpart
  link(proxy, 6);  // the remote side is the authority
  EXPECT_EQ(proxy.getEstimatedTimeUntilPossibleUpdate(), 0xFFFFFFFFu);  // no statistics
  m_host.stats[6] = TVex_LinkStats{0, 13, 0};
  EXPECT_EQ(proxy.getEstimatedTimeUntilPossibleUpdate(), 0xFFFFFFFFu);  // nothing received
  // The second number of the statistics is the current update rate. It can be read although the
  // first, the rate used for the estimate, is still 0.
  EXPECT_EQ(proxy.getCurrentUpdateRate(), 13u);

  // 20 packets per second: one every 50 ms.
  std::uint32_t before = TarnVex::getTime();
  // The estimate is the interval less the time since the last packet: 1000 / 20 = 50 ms, of which
  // 30 have passed, leaving 20. The clock may move on between the two readings, so the lower bound
  // gives way by after - before.
  m_host.stats[6] = TVex_LinkStats{20, 13, before - 30};
  std::uint32_t t = proxy.getEstimatedTimeUntilPossibleUpdate();
  std::uint32_t after = TarnVex::getTime();
  EXPECT_LE(t, 20u);
  EXPECT_GE(t, 20u - (after - before));
  // At 80 ms the 50 ms interval is long over. The answer has to stop at 0, since 50 - 80 in
  // unsigned arithmetic would be a huge delay.
  m_host.stats[6].lastReceiveTime = TarnVex::getTime() - 80;
  EXPECT_EQ(proxy.getEstimatedTimeUntilPossibleUpdate(), 0u);
  // Across the wrap of the clock.
  tvexSetTimeOffsetForTesting(0xFFFFFFFFu - TarnVex::getTime() + 5);
  m_host.stats[6].lastReceiveTime = TarnVex::getTime() - 10;
  EXPECT_GE(proxy.getEstimatedTimeUntilPossibleUpdate(), 30u);
  // The offset acts on TarnVex::getTime as a whole, so it goes back to 0 before other code reads
  // the clock.
  tvexSetTimeOffsetForTesting(0);

  // An authority's counterpart is its owner's link, placeholders included.
  TVex_Node authority;
  ASSERT_TRUE(registerUnique(authority, m_classA, eTVex_RoleAuthority));
  link(authority, 2);
  // The link to 2 is a proxy's and not the owner's, so the authority has no counterpart yet.
  // Naming 6 as the owner is enough to reach the statistics of connection 6 without a live link.
  EXPECT_EQ(authority.getCurrentUpdateRate(), 0u);
  authority.setOwner(6, true);
  EXPECT_EQ(authority.getCurrentUpdateRate(), 13u);
  rec(&proxy)->removeConnection(6, true);
  authority.disconnectAll();
}

TEST_F(NodeTest, NodeLogLine) {
  TVex_Node node;
  // Logged before registration, so the part for the control's name stays empty: the text starts
  // with a bracket and a colon.
  rec(&node)->log(TVEX_LOG_ERROR, "addReplicationInt()", "out of memory");
  rec(&node)->network_id = 7;
  // An empty function name, like the null one further down, leaves out the slash and the name. The
  // arguments are formatted once, so the doubled percent sign becomes a single one.
  rec(&node)->log(TVEX_LOG_WARNING, "", "%s%%", "50");
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleProxy));
  rec(&node)->network_id = 7;
  rec(&node)->log(TVEX_LOG_ERROR, "addReplicationInt()", "out of memory");
  // An info line carries no level word. The inserted text is itself a format directive and has to
  // come out as it is, which proves that the finished line is not formatted a second time.
  rec(&node)->log(TVEX_LOG_INFO, nullptr, "text with %s", "%d");
  EXPECT_EQ(g_nodeLog, (std::vector<std::string>{
                           "! ERROR: [:0/addReplicationInt()]: out of memory",
                           "! WARNING: [:7]: 50%",
                           "[server]: inserting node of class [Player]",
                           "! ERROR: [server:7/addReplicationInt()]: out of memory",
                           "[server:7]: text with %d",
                       }));
}

TEST_F(NodeTest, UpdateDeltaAndUserData) {
  TVex_Node node;
  EXPECT_EQ(node.getUpdateDelta(), 0xFFFFFFFFu);
  // Tick 0 is a time like any other.
  rec(&node)->noteReceived(TarnVex::getTime() - 0);
  EXPECT_LT(node.getUpdateDelta(), 1000u);
  // Sets the clock back to about 0, so that a packet received at time 0 is recent. If the record
  // used 0 to mean that nothing was received, the delta would come back as 0xFFFFFFFF and fail the
  // check.
  tvexSetTimeOffsetForTesting(0u - TarnVex::getTime());
  rec(&node)->noteReceived(0);
  EXPECT_LT(node.getUpdateDelta(), 1000u);
  tvexSetTimeOffsetForTesting(0);

  int mark = 0;
  node.setUserData(&mark);
  EXPECT_EQ(node.getUserData(), &mark);
  // Data for a single connection is stored with a live link. Without one the setter returns false
  // and the getter null; the placeholder made below changes nothing about that until addConnection
  // turns it into a link.
  EXPECT_FALSE(node.setUserData(4, &mark));
  EXPECT_EQ(node.getUserData(4), nullptr);
  node.setOwner(4, true);  // a placeholder is no link
  EXPECT_FALSE(node.setUserData(4, &mark));
  ASSERT_TRUE(rec(&node)->addConnection(4));
  EXPECT_TRUE(node.setUserData(4, &mark));
  EXPECT_EQ(node.getUserData(4), &mark);
  rec(&node)->removeConnection(4, true);
}

// The node takes each stream over with the call, so the test deletes none of them. Setting the
// same pointer twice is the delicate case: freeing the old stream before comparing would leave the
// record with a dangling pointer.
TEST_F(NodeTest, AnnounceDataIsOwnedAndTheSameStreamKept) {
  TVex_Node node;
  TVex_BitStream* data = new TVex_BitStream(8);
  data->addBool(true);
  node.setAnnounceData(data);
  node.setAnnounceData(data);  // must not free what it keeps
  EXPECT_EQ(rec(&node)->announce_data, data);
  node.setAnnounceData(new TVex_BitStream(8));
  node.setAnnounceData(nullptr);
  EXPECT_EQ(rec(&node)->announce_data, nullptr);
  node.setAnnounceData(new TVex_BitStream(8));  // freed with the node
}

TEST_F(NodeTest, EventNotificationFlags) {
  TVex_Node node;
  node.setEventNotification(true, false);
  EXPECT_EQ(rec(&node)->flags & (TVEX_NODEFLAG_NOTIFYLINKED | TVEX_NODEFLAG_NOTIFYREMOVED), TVEX_NODEFLAG_NOTIFYLINKED);
  // Each call sets both notifications, so switching one on with false for the other also switches
  // that other off.
  node.setEventNotification(false, true);
  EXPECT_EQ(rec(&node)->flags & (TVEX_NODEFLAG_NOTIFYLINKED | TVEX_NODEFLAG_NOTIFYREMOVED),
            TVEX_NODEFLAG_NOTIFYREMOVED);
}

// ---------------------------------------------------------------- link states

TEST_F(NodeTest, AddConnection) {
  struct Case {
    const char* name;
    eTVex_NodeRole nodeRole;
    int placeholder;  // -1 none, else setOwner's argument
    // Role expected of the far side. A node that is not an authority itself faces the authority;
    // an authority faces a proxy, unless a placeholder already holds the owner role for that
    // connection.
    eTVex_NodeRole remote;
  } cases[] = {
      {"authority", eTVex_RoleAuthority, -1, eTVex_RoleProxy},
      {"proxy", eTVex_RoleProxy, -1, eTVex_RoleAuthority},
      {"owner copy", eTVex_RoleOwner, -1, eTVex_RoleAuthority},
      {"placeholder owner", eTVex_RoleAuthority, 1, eTVex_RoleOwner},
      {"placeholder proxy", eTVex_RoleAuthority, 0, eTVex_RoleProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVex_Node node;
    ASSERT_TRUE(node.beginReplicationSetup(4));
    bool a = false, b = false;
    node.addReplicationBool(&a, 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
    node.addReplicationBool(&b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
    // The third replicator at the front takes slot 2. STARTCLEAN keeps that slot from being marked
    // dirty on a new link, and its delay of 50 is what gives the links an array of send times.
    node.addReplicator(new CountingBasic(TVEX_REPFLAG_STARTCLEAN, 50, -1), true);
    CountingAdvanced* advanced = new CountingAdvanced;
    node.addReplicator(advanced, true);
    node.endReplicationSetup();
    ASSERT_TRUE(registerUnique(node, m_classA, c.nodeRole));
    if (c.placeholder >= 0) {
      node.setOwner(8, c.placeholder == 1);
      // A placeholder has sent nothing, so its last update time is unknown. addConnection has to
      // replace this value, which the range check further down proves.
      EXPECT_EQ(rec(&node)->findLinkState(8)->last_update_time, 0xFFFFFFFFu);
    }
    std::uint32_t before = TarnVex::getTime();
    TVex_RegistryStep open(m_registry);
    ASSERT_TRUE(rec(&node)->addConnection(8));
    TVex_Node_ConnState* l = rec(&node)->findLink(8);
    ASSERT_NE(l, nullptr);
    // The node has a delayed item and an advanced one: its links carry the mark for that.
    EXPECT_EQ(l->flags, 0x4031 | TVEX_CONNSTATE_NODEWORK);
    EXPECT_EQ(l->remote_role, c.remote);
    EXPECT_EQ(l->connection_id, 8u);
    EXPECT_EQ(l->node, rec(&node));
    EXPECT_EQ(l->relevance, 1.0f);
    // A new link dates its last update 100 before its creation. The exact moment is not known to
    // the test, so the value is held between the clock readings from before and after the call.
    EXPECT_GE(l->last_update_time, before - 100);
    EXPECT_LE(l->last_update_time, TarnVex::getTime() - 100);
    // Every slot dirty but the STARTCLEAN one (slot 2).
    for (int i = 0; i < 512; ++i) EXPECT_EQ(l->dirty.get(i), i != 2) << i;
    ASSERT_NE(l->item_last_updated, nullptr);
    // One send time per table slot.
    EXPECT_EQ(l->item_last_updated->getSize(), 4);
    // The advanced replicator must hear of the link once, and with the final role. For the
    // placeholder case that means the owner role was in place before the callback ran.
    EXPECT_EQ(advanced->added, (std::vector<std::pair<std::uint32_t, eTVex_NodeRole>>{{8, c.remote}}));

    g_nodeLog.clear();
    // A second link to the same connection is refused with an error, and the existing one is left
    // as it is.
    EXPECT_FALSE(rec(&node)->addConnection(8));
    EXPECT_EQ(g_nodeLog, std::vector<std::string>{
                             "! ERROR: TVex_Node_Private::addConnection(): this connection is already in use: 8!"});
    rec(&node)->removeConnection(8, true);
  }
}

// A delay of -1 means none. With no delayed replicator the node leaves TVEX_NODEFLAG_DELAYS clear,
// its links save the array of send times, and a lookup has to return null instead of following the
// missing array.
TEST_F(NodeTest, WithoutDelaysLinksKeepNoSendTimes) {
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(1));
  bool b = false;
  node.addReplicationBool(&b, 0, 1, -1, -1);
  node.endReplicationSetup();
  EXPECT_FALSE(rec(&node)->flags & TVEX_NODEFLAG_DELAYS);
  ASSERT_TRUE(rec(&node)->addConnection(1));
  EXPECT_EQ(rec(&node)->findLink(1)->item_last_updated, nullptr);
  EXPECT_EQ(tvex_nodelink::lastUpdateSlot(&node, 1, 0), nullptr);
  rec(&node)->removeConnection(1, true);
}

TEST_F(NodeTest, LastUpdateSlotsAreBoundsChecked) {
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(2));
  CountingAdvanced* advanced = new CountingAdvanced;
  node.addReplicator(advanced, true);
  // The maximum delay of 200 sets TVEX_NODEFLAG_DELAYS, so the links carry send times for both
  // slots, including the advanced one at slot 0.
  node.addReplicator(new CountingBasic(0, -1, 200), true);
  node.endReplicationSetup();
  ASSERT_TRUE(rec(&node)->flags & TVEX_NODEFLAG_DELAYS);
  node.setOwner(9, true);
  ASSERT_TRUE(rec(&node)->addConnection(3));
  // The replicator finds its slot by its own id, 0 here, and gets a pointer into the link's array
  // rather than a copy. Writing 1234 through it must therefore show up in the link itself. The
  // pointer lasts no longer than that link.
  std::uint32_t* slot = advanced->getLastUpdateTime(3);
  ASSERT_NE(slot, nullptr);
  *slot = 1234;
  EXPECT_EQ((*rec(&node)->findLink(3)->item_last_updated)[0], 1234u);
  EXPECT_EQ(tvex_nodelink::lastUpdateSlot(&node, 3, 1), &(*rec(&node)->findLink(3)->item_last_updated)[1]);
  EXPECT_EQ(tvex_nodelink::lastUpdateSlot(&node, 3, 2), nullptr);      // beyond the array
  EXPECT_EQ(tvex_nodelink::lastUpdateSlot(&node, 3, 0xFFFF), nullptr);
  EXPECT_EQ(advanced->getLastUpdateTime(0), nullptr);
  EXPECT_EQ(advanced->getLastUpdateTime(4), nullptr);                  // not linked
  EXPECT_EQ(advanced->getLastUpdateTime(9), nullptr);                  // placeholder
  EXPECT_EQ(tvex_nodelink::lastUpdateSlot(nullptr, 3, 0), nullptr);
  rec(&node)->removeConnection(3, true);
}

// The announcing side: every transition of the link flags.
TEST_F(NodeTest, TwoPhaseRemovalOnTheAnnouncingSide) {
  TVex_Node node;
  CountingAdvanced* advanced = withAdvanced(node);
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  TVex_Node_Private* p = rec(&node);
  TVex_RegistryStep open(m_registry);

  // Never announced: ends at once; the announcing side posts no removed event by default.
  link(node, 1);
  // No announcement went out, so the far side cannot know the node and there is no notice to wait
  // for. The state is gone when the call returns, and the replicator has been told.
  EXPECT_TRUE(p->removeConnection(1, false));
  EXPECT_EQ(p->findLinkState(1), nullptr);
  EXPECT_EQ(advanced->removed.size(), 1u);
  EXPECT_TRUE(events(&node).empty());

  // Announced, lost, announced again, acknowledged.
  link(node, 2);
  TVex_Node_ConnState* l = p->findLink(2);
  // From here the test acts as the writer: an announcement that is sent clears DIRTY and sets
  // ANNOUNCED.
  l->flags = static_cast<std::uint16_t>(l->flags & ~TVEX_CONNSTATE_DIRTY);
  l->flags |= TVEX_CONNSTATE_ANNOUNCED;  // the writer announced it
  // Losing the packet takes ANNOUNCED back and sets DIRTY again, so the writer has a reason to
  // announce once more. LINKED stays clear, since nothing has been confirmed.
  p->onAnnouncementLost(2);
  EXPECT_EQ(l->flags & (TVEX_CONNSTATE_ANNOUNCED | TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_LINKED), TVEX_CONNSTATE_DIRTY);
  l->flags |= TVEX_CONNSTATE_ANNOUNCED;
  // On the announcing side both kinds of event have to be asked for. This turns on the linked
  // event before the acknowledgement that posts it.
  node.setEventNotification(true, false);
  p->onAnnouncementAcked(2);
  EXPECT_EQ(l->flags & (TVEX_CONNSTATE_ANNOUNCED | TVEX_CONNSTATE_LINKED), TVEX_CONNSTATE_LINKED);
  EXPECT_EQ(events(&node), (std::vector<std::pair<eTVex_Event, std::uint32_t>>{{eTVex_EventLinked, 2}}));
  // A second acknowledgement (a stale packet) changes nothing.
  p->onAnnouncementAcked(2);
  EXPECT_EQ(events(&node).size(), 1u);

  // Linked: the removal waits for the acknowledgement of its notice.
  EXPECT_TRUE(p->removeConnection(2, false));
  EXPECT_EQ(l->flags & (TVEX_CONNSTATE_REMOVING | TVEX_CONNSTATE_FREEONACK | TVEX_CONNSTATE_LINKED),
            TVEX_CONNSTATE_REMOVING | TVEX_CONNSTATE_FREEONACK | TVEX_CONNSTATE_LINKED);
  EXPECT_EQ(advanced->removed.size(), 1u);
  l->flags |= TVEX_CONNSTATE_REMOVALSENT;  // the writer sent the notice
  // A lost notice clears REMOVALSENT and nothing else, so the same link state waits on and the
  // notice can be sent again.
  p->onRemovalLost(2);
  EXPECT_FALSE(l->flags & TVEX_CONNSTATE_REMOVALSENT);
  EXPECT_EQ(p->findLink(2), l);
  l->flags |= TVEX_CONNSTATE_REMOVALSENT;
  node.setEventNotification(false, true);
  // The acknowledgement is what ends the link: the state is freed, so l must not be used after
  // this, the replicator hears the connection with its remote role, and the event switched on just
  // above is posted.
  p->onRemovalAcked(2);
  EXPECT_EQ(p->findLinkState(2), nullptr);
  EXPECT_EQ(advanced->removed.back(), (std::pair<std::uint32_t, eTVex_NodeRole>{2, eTVex_RoleProxy}));
  EXPECT_EQ(events(&node).back(), (std::pair<eTVex_Event, std::uint32_t>{eTVex_EventRemoved, 2}));

  // Announced (in flight) and removed: the same two phases.
  link(node, 3);
  // ANNOUNCED without LINKED means the announcement is on its way and may already have been read
  // at the far side. Dropping the state at once would leave a node there that nobody removes, so
  // an ordinary removal has to wait here as well.
  p->findLink(3)->flags |= TVEX_CONNSTATE_ANNOUNCED;
  EXPECT_TRUE(p->removeConnection(3, false));
  EXPECT_NE(p->findLink(3), nullptr);
  // Immediate removal ends even a linked link at once.
  EXPECT_TRUE(p->removeConnection(3, true));
  EXPECT_EQ(p->findLinkState(3), nullptr);

  g_nodeLog.clear();
  // With no link and no placeholder left the removal returns false and warns. The text between the
  // slash and the closing bracket is not compared, just the start and the end of the line.
  EXPECT_FALSE(p->removeConnection(3, false));
  ASSERT_EQ(g_nodeLog.size(), 1u);
  EXPECT_EQ(g_nodeLog[0].rfind("! WARNING: [server/", 0), 0u);
  EXPECT_NE(g_nodeLog[0].find("]TVex_Node_Private::removeConnection(): this connection is not in use: 3!"),
            std::string::npos);
}

// The initiating side: a link to the remote authority always posts its removed event.
TEST_F(NodeTest, RemovalNoticeOnTheReceivingSide) {
  TVex_Node proxy;
  ASSERT_TRUE(registerUnique(proxy, m_classA, eTVex_RoleProxy));
  link(proxy, 5);
  rec(&proxy)->findLink(5)->flags |= TVEX_CONNSTATE_LINKED;  // the announcement was read
  // The receiving side has no second phase. Reading the notice ends the link at once, and the
  // event is posted although this test switched no notification on. It keeps the remote role, so a
  // reader of the event can still tell who removed the node after the link state is gone.
  rec(&proxy)->onRemovalNoticeRead(5);
  EXPECT_EQ(rec(&proxy)->findLinkState(5), nullptr);
  EXPECT_EQ(events(&proxy), (std::vector<std::pair<eTVex_Event, std::uint32_t>>{{eTVex_EventRemoved, 5}}));
  EXPECT_EQ(rec(&proxy)->incoming_events.first()->data->remote_role, eTVex_RoleAuthority);
  // A notice for a node not linked there is ignored.
  rec(&proxy)->onRemovalNoticeRead(5);
}

// findLink returns live links and findLinkState returns placeholders as well, so asking both tells
// the two apart. Calling setOwner with false does not drop the placeholder; it stays with the
// proxy role.
TEST_F(NodeTest, PlaceholdersCarryOnlyTheOwnerRole) {
  TVex_Node node;
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  node.setOwner(4, true);
  EXPECT_EQ(rec(&node)->findLink(4), nullptr);
  ASSERT_NE(rec(&node)->findLinkState(4), nullptr);
  EXPECT_EQ(rec(&node)->findLinkState(4)->remote_role, eTVex_RoleOwner);
  EXPECT_FALSE(rec(&node)->hasLiveLinks());
  node.setOwner(4, false);
  EXPECT_EQ(rec(&node)->findLinkState(4)->remote_role, eTVex_RoleProxy);
  node.setOwner(4, true);
  // A level that leaves keeps the role for a later link.
  m_host.levels[2] = {4};
  // The host lists connection 4 in level 2, so entering the level links the node to it. The
  // placeholder's owner role passes to the live link. On a live link setOwner then changes the
  // role in place.
  node.applyForTarnLevel(2);
  ASSERT_NE(rec(&node)->findLink(4), nullptr);
  EXPECT_EQ(rec(&node)->findLink(4)->remote_role, eTVex_RoleOwner);
  node.setOwner(4, false);
  EXPECT_EQ(rec(&node)->findLink(4)->remote_role, eTVex_RoleProxy);
  // Connection destruction drops links and placeholders alike.
  node.setOwner(11, true);
  // No acknowledgement can arrive over a destroyed connection, so both kinds of entry end at once.
  // The count, which includes placeholders, has to reach 0.
  m_registry->connectionDestroyed(4);
  m_registry->connectionDestroyed(11);
  EXPECT_EQ(node.getRelevantConnectionCount(), 0u);

  // Out of memory: nothing is kept.
  TestMemory::failAllocations = true;
  node.setOwner(12, true);
  TestMemory::failAllocations = false;
  EXPECT_TRUE(nodeLogHas("! ERROR: TVex_Node:: out of memory"));
  EXPECT_EQ(node.getRelevantConnectionCount(), 0u);
}

TEST_F(NodeTest, ARecreatedLinkIsNotTheOldOne) {
  TVex_Node node;
  link(node, 7);
  // The serial tells two links to the same connection apart. Whoever stores it with the connection
  // id gets null from findLink once the link was replaced, instead of acting on a successor that
  // has a different history.
  std::uint32_t oldSerial = rec(&node)->findLink(7)->serial;
  rec(&node)->removeConnection(7, true);
  link(node, 7);
  EXPECT_EQ(rec(&node)->findLink(7, oldSerial), nullptr);
  EXPECT_NE(rec(&node)->findLink(7, rec(&node)->findLink(7)->serial), nullptr);
  rec(&node)->removeConnection(7, true);
}

TEST_F(NodeTest, LinkMemoryFollowsTheLiveLinks) {
  TVex_Node node;
  link(node, 1);
  // Each round makes the new link before it ends the old one, so at most two exist at once while
  // the ids climb to 100000. A capacity of at most 4 shows that the table is sized by the live
  // links, not by the highest id or by how many there have been.
  for (std::uint32_t cid = 2; cid <= 100000; ++cid) {
    ASSERT_TRUE(rec(&node)->addConnection(cid));
    ASSERT_TRUE(rec(&node)->removeConnection(cid - 1, true));
    ASSERT_LE(rec(&node)->connection_states.getCapacity(), 4);
  }
  EXPECT_EQ(rec(&node)->connection_states.getCount(), 1);
  // Many links at once, then few again.
  for (std::uint32_t cid = 200000; cid < 201000; ++cid) ASSERT_TRUE(rec(&node)->addConnection(cid));
  // Together with the link to 100000 there were 1001 links at the peak. The table has to give that
  // memory back as they end, and hold none at all after the last one.
  for (std::uint32_t cid = 200000; cid < 201000; ++cid) ASSERT_TRUE(rec(&node)->removeConnection(cid, true));
  EXPECT_LE(rec(&node)->connection_states.getCapacity(), 4);
  rec(&node)->removeConnection(100000, true);
  EXPECT_EQ(rec(&node)->connection_states.getCapacity(), 0);
}

TEST_F(NodeTest, AddConnectionOutOfMemoryLeavesNoHalfLink) {
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(1));
  // The delay of 10 gives the links an array of send times, so making a link needs that allocation
  // too. When one fails, the link has to be undone as a whole.
  node.addReplicator(new CountingBasic(0, 10, -1), true);
  node.endReplicationSetup();
  TestMemory::failAllocations = true;
  EXPECT_FALSE(rec(&node)->addConnection(3));
  TestMemory::failAllocations = false;
  EXPECT_EQ(node.getRelevantConnectionCount(), 0u);
  // In the second case an entry exists before the failure. It must fall back to a plain
  // placeholder, neither removed nor left looking like a live link.
  node.setOwner(3, true);
  TestMemory::failAllocations = true;
  EXPECT_FALSE(rec(&node)->addConnection(3));
  TestMemory::failAllocations = false;
  // The placeholder and its role survive.
  ASSERT_NE(rec(&node)->findLinkState(3), nullptr);
  EXPECT_TRUE(rec(&node)->findLinkState(3)->isPlaceholder());
  EXPECT_EQ(rec(&node)->findLinkState(3)->remote_role, eTVex_RoleOwner);
}

// ---------------------------------------------------------------- record lifetime

int g_allocBudget = 0;
// Grants g_allocBudget allocations and returns null for the rest. The counter goes down on refused
// calls too, so it stays at or below zero and the failure lasts. With a budget of 5, requests one
// to five see 5, 4, 3, 2 and 1 and succeed, and the sixth sees 0 and fails.
void* budgetAlloc(std::uint32_t n) {
  if (g_allocBudget-- <= 0) return nullptr;
  return TestMemory::alloc(n);
}

// Without live links the destructor frees the record itself, for a node that was never registered
// as well as for one with nothing but a placeholder. The inner scope makes both destructors run
// before the blocks are counted.
TEST_F(NodeTest, FreedByItsDestructorWithoutLinks) {
  int baseline = TestMemory::liveBlocks;
  {
    TVex_Node never;
    TVex_Node registered;
    ASSERT_TRUE(registerUnique(registered, m_classA, eTVex_RoleAuthority));
    registered.setOwner(5, true);  // placeholders end with the node
  }
  EXPECT_EQ(m_registry->getNodeCount(), 0);
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

TEST_F(NodeTest, FreedByTheLastRemovalAcknowledgement) {
  int baseline = TestMemory::liveBlocks;
  TVex_Node* node = new TVex_Node;
  withAdvanced(*node);
  ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
  TVex_Node_Private* p = rec(node);
  link(*node, 1);
  link(*node, 2);
  // LINKED on both links makes the deletion below wait for two notices. Links that had never been
  // announced would end at once and the record would be gone after the delete.
  p->findLink(1)->flags |= TVEX_CONNSTATE_LINKED;
  p->findLink(2)->flags |= TVEX_CONNSTATE_LINKED;
  delete node;
  // Detached, waiting for both notices; the record is inert now.
  EXPECT_TRUE(p->isDetached());
  EXPECT_EQ(p->public_node, nullptr);
  // A detached record can still be found by its local id, because the pending acknowledgements
  // need it, but the lookups for the public node and by class no longer return it.
  EXPECT_EQ(m_registry->findNodeByLocalId(1), p);
  EXPECT_EQ(m_registry->getNode(1), nullptr);
  EXPECT_EQ(m_registry->findNodeByClass(m_classA), nullptr);
  // The replicator the node owned stays with the record and is deleted along with it, after both
  // notices were acknowledged.
  EXPECT_EQ(CountingAdvanced::destroyed, 0);
  step([&] { p->onRemovalAcked(1); });
  EXPECT_EQ(m_registry->findNodeByLocalId(1), p);
  step([&] {
    p->onRemovalAcked(2);
    // Not inside the step that ended the last link.
    EXPECT_EQ(m_registry->findNodeByLocalId(1), p);
  });
  // The record goes when the step closes, not in the handler, so code later in the same step may
  // still use a record whose last link has just ended.
  EXPECT_EQ(m_registry->findNodeByLocalId(1), nullptr);
  EXPECT_EQ(CountingAdvanced::destroyed, 1);
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

TEST_F(NodeTest, FreedByConnectionDestruction) {
  int baseline = TestMemory::liveBlocks;
  TVex_Node* node = new TVex_Node;
  ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
  TVex_Node_Private* p = rec(node);
  link(*node, 4);
  // The announcement alone, not yet acknowledged, is enough to keep the record alive past the
  // delete. Destroying the connection ends that wait, and the registry frees the record without a
  // step from the test.
  p->findLink(4)->flags |= TVEX_CONNSTATE_ANNOUNCED;
  delete node;
  EXPECT_EQ(m_registry->findNodeByLocalId(1), p);
  m_registry->connectionDestroyed(4);
  EXPECT_EQ(m_registry->getNodeCount(), 0);
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

TEST_F(NodeTest, FreedByShutdown) {
  int baseline = TestMemory::liveBlocks;
  TVex_Node* node = new TVex_Node;
  ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
  link(*node, 4);
  rec(node)->findLink(4)->flags |= TVEX_CONNSTATE_LINKED;
  delete node;
  EXPECT_EQ(m_registry->getNodeCount(), 1);
  // Shutdown does not wait for outstanding notices: the detached record is freed even though its
  // link was never acknowledged as removed.
  m_registry->shutdown();
  EXPECT_EQ(m_registry->getNodeCount(), 0);
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

TEST_F(NodeTest, DestroyedInsideACallback) {
  int baseline = TestMemory::liveBlocks;
  // Level 2 has two connections, so the deletion in the callback falls in the middle of the walk,
  // with connection 2 still to come.
  m_host.levels[2] = {1, 2};
  TVex_Node* node = new TVex_Node;
  CountingAdvanced* advanced = withAdvanced(*node);
  ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
  // The application destroys the node while its first link is being made.
  advanced->onAdded = [&](std::uint32_t) { delete node; };
  node->applyForTarnLevel(2);
  // The walk went on without calling into the record again; it was freed
  // at the end of the call, after its last link ended.
  EXPECT_EQ(advanced->destroyed, 1);
  EXPECT_EQ(m_registry->findNodeByLocalId(1), nullptr);
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

TEST_F(NodeTest, DestroyedInsideAMainLoopStep) {
  int baseline = TestMemory::liveBlocks;
  TVex_Node* node = new TVex_Node;
  ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
  TVex_Node_Private* p = rec(node);
  {
    // While a step is open the registry puts off freeing detached records. This node has no links,
    // so outside a step the delete would free the record directly; here it lasts until the closing
    // brace.
    TVex_RegistryStep step(m_registry);
    delete node;
    // Still there for the rest of the step.
    EXPECT_EQ(m_registry->findNodeByLocalId(1), p);
    EXPECT_TRUE(p->isDetached());
  }
  EXPECT_EQ(m_registry->findNodeByLocalId(1), nullptr);
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

TEST_F(NodeTest, UnregisteredInsideACallback) {
  m_host.levels[2] = {1, 2};
  CountingAdvanced mine;  // outlives the node that holds it
  CountingAdvanced* advanced = &mine;
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(1));
  node.addReplicator(advanced, false);
  node.endReplicationSetup();
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  // Unregistering swaps in a fresh record while the old one is still walking the level. The walk
  // must go on with the old record and must not report connection 2 to the replicator.
  advanced->onAdded = [&](std::uint32_t) { EXPECT_TRUE(node.unregisterNode()); };
  node.applyForTarnLevel(2);
  EXPECT_EQ(node.getControl(), nullptr);
  EXPECT_EQ(m_registry->getNodeCount(), 0);
  // The detached record called no replicator after it was detached.
  EXPECT_EQ(advanced->added.size(), 1u);
  EXPECT_TRUE(advanced->removed.empty());
  // The fresh record has taken over the application's replicator in its old slot, so the node can
  // be registered again without a new setup.
  EXPECT_EQ(rec(&node)->replicators[0], advanced);
  // The callback holds node by reference, and mine is destroyed after node, so it is dropped while
  // both still exist.
  advanced->onAdded = nullptr;
}

TEST_F(NodeTest, UnregisterKeepsTheReplicatorsAndFreesTheCopiesWithTheOldRecord) {
  CountingBasic mine(TVEX_REPFLAG_SELDOMCHANGED);
  TVex_Node node;
  std::int32_t value = 0;
  ASSERT_TRUE(node.beginReplicationSetup(3));
  // With three slots reserved, the integer goes to slot 0 at the front and the seldom-changed
  // replicator to slot 2 at the rear. Slot 1 stays empty, which is why the checks below expect a
  // size of 3, a count of 2 and one at the front.
  node.addReplicationInt(&value, 16, true, 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicator(&mine, false);
  node.endReplicationSetup();
  node.setPrivate(true);
  node.setUpdatePriority(40);
  node.applyForTarnLevel(3);
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  link(node, 1);
  // A linked connection forces the old record to outlive the swap; without it there would be no
  // second table to look at.
  rec(&node)->findLink(1)->flags |= TVEX_CONNSTATE_LINKED;
  TVex_Node_Private* old = rec(&node);
  TVex_Replicator* intReplicator = old->replicators[0];

  ASSERT_TRUE(node.unregisterNode());
  TVex_Node_Private* fresh = rec(&node);
  ASSERT_NE(fresh, old);
  // The fresh record gets the very objects, in the same slots, along with the settings and levels.
  // Identity, role, control and links do not carry over, as they belong to the registration that
  // ended.
  EXPECT_EQ(fresh->replicators[0], intReplicator);
  EXPECT_EQ(fresh->replicators[2], &mine);
  EXPECT_EQ(fresh->replicators_size, 3);
  EXPECT_EQ(fresh->replicator_count, 2);
  EXPECT_EQ(fresh->replicator_normal_count, 1);
  EXPECT_EQ(node.getRole(), eTVex_RoleNone);
  EXPECT_EQ(node.getControl(), nullptr);
  EXPECT_EQ(node.getNetworkID(), 0u);
  EXPECT_EQ(fresh->update_priority, 40);
  EXPECT_TRUE(fresh->flags & TVEX_NODEFLAG_PRIVATE);
  EXPECT_TRUE(fresh->isInLevel(1));
  EXPECT_TRUE(fresh->isInLevel(3));
  EXPECT_EQ(node.getRelevantConnectionCount(), 0u);
  // The old record waits for its link with owned copies of its own.
  EXPECT_TRUE(old->isDetached());
  EXPECT_NE(old->replicators[0], intReplicator);
  EXPECT_NE(old->replicators[2], &mine);
  // The application may destroy its replicator while the old record still waits, so that record
  // holds copies it owns, each with a setup of its own. Sharing either would leave a dangling
  // pointer behind.
  EXPECT_TRUE(old->replicators[2]->getFlags() & TVEX_REPLICATOR_NODEOWNED);
  EXPECT_NE(old->replicators[2]->getSetup(), mine.getSetup());
  EXPECT_TRUE(old->replicators[2]->getSetup()->m_repflags & TVEX_REPFLAG_OWNEDSETUP);
  EXPECT_TRUE(old->findLink(1)->flags & TVEX_CONNSTATE_REMOVING);
  old->onRemovalAcked(1);
  // Ending the last link does not free the record by itself. The registry does that when it
  // collects the detached ones, which is called by hand here because no step is open.
  m_registry->collectDetached();
  EXPECT_EQ(m_registry->getNodeCount(), 0);
  EXPECT_EQ(CountingBasic::destroyed, 1);  // the copy, never the application's

  // Registered again.
  ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
  EXPECT_EQ(node.getRole(), eTVex_RoleAuthority);
  node.beginReplicationSetup(0);  // drops the replicators the node owns
  node.endReplicationSetup();
}

// Unregistering succeeds without a registration and keeps the replicator. The block count at the
// end shows that the swapped-out record was freed too.
TEST_F(NodeTest, UnregisteringANodeThatWasNeverRegistered) {
  int baseline = TestMemory::liveBlocks;
  {
    TVex_Node node;
    bool b = false;
    ASSERT_TRUE(node.beginReplicationSetup(1));
    node.addReplicationBool(&b, 0, 1, -1, -1);
    node.endReplicationSetup();
    TVex_Replicator* r = rec(&node)->replicators[0];
    EXPECT_TRUE(node.unregisterNode());
    EXPECT_EQ(rec(&node)->replicators[0], r);
  }
  EXPECT_EQ(TestMemory::liveBlocks, baseline);
}

TEST_F(NodeTest, UnregisterOutOfMemory) {
  TVex_Node node;
  bool b = false;
  ASSERT_TRUE(node.beginReplicationSetup(1));
  node.addReplicationBool(&b, 0, 1, -1, -1);
  node.endReplicationSetup();
  TVex_Node_Private* before = rec(&node);
  TestMemory::failAllocations = true;
  EXPECT_FALSE(node.unregisterNode());
  TestMemory::failAllocations = false;
  EXPECT_EQ(rec(&node), before);  // no fresh record: nothing changed
}

// False does not always mean that nothing happened. When the fresh record itself cannot be made,
// the old one stays; here the swap is complete, the node has no control any more, and just the
// replicator that could not be copied is missing from its table.
TEST_F(NodeTest, APartialHandOverReportsFailureButCompletesTheSwap) {
  // Fresh record, its level entry, table, first copy and its setup; then the
  // second copy (5) or its setup (6) fails.
  for (int budget : {5, 6}) {
    SCOPED_TRACE(budget);
    CountingBasic first(0);
    CountingBasic second(0);  // owns its setup: a failed copy must not take it along
    TVex_Node node;
    ASSERT_TRUE(node.beginReplicationSetup(2));
    node.addReplicator(&first, false);
    node.addReplicator(&second, false);
    node.endReplicationSetup();
    ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
    // Set directly before the call, so that setup and registration draw nothing from the budget. A
    // change in the order or number of allocations in unregisterNode shifts which one fails, and
    // then these two numbers have to follow.
    g_allocBudget = budget;
    TarnVex::overrideMemoryHandlers(budgetAlloc, TestMemory::release);
    g_nodeLog.clear();
    EXPECT_FALSE(node.unregisterNode());
    // Put back before the checks, which allocate strings and may log themselves.
    TarnVex::overrideMemoryHandlers(TestMemory::alloc, TestMemory::release);
    EXPECT_TRUE(nodeLogHas("! ERROR: [:0/unregisterNode()]: not every replicator could be kept"));
    EXPECT_EQ(node.getControl(), nullptr);
    EXPECT_EQ(rec(&node)->replicators[0], &first);
    EXPECT_EQ(rec(&node)->replicators[1], nullptr);
    EXPECT_EQ(rec(&node)->replicator_count, 1);
    EXPECT_EQ(m_registry->getNodeCount(), 0);
    // The dropped replicator belongs to the application. It must come out usable, with its setup
    // still attached, and not be damaged by undoing the failed copy.
    ASSERT_NE(second.getSetup(), nullptr);
    EXPECT_EQ(second.getSetup()->m_rules, TVEX_RULE_AUTHORITY_TO_PROXY);
  }
}

TEST_F(NodeTest, ADestroyedNodesRecordKeepsNoneOfTheApplicationsReplicators) {
  TVex_Node* node = new TVex_Node;
  CountingAdvanced mine;
  ASSERT_TRUE(node->beginReplicationSetup(2));
  CountingAdvanced* owned = new CountingAdvanced;
  node->addReplicator(&mine, false);
  node->addReplicator(owned, true);
  node->endReplicationSetup();
  ASSERT_TRUE(registerUnique(*node, m_classA, eTVex_RoleAuthority));
  link(*node, 1);
  link(*node, 2);
  TVex_Node_Private* p = rec(node);
  // Just link 1 makes the record wait. Link 2 was never announced, so it ends during the delete,
  // and the test covers both an end inside the destructor and one after it.
  p->findLink(1)->flags |= TVEX_CONNSTATE_LINKED;
  delete node;
  // The application may destroy mine as soon as the node is gone, so its slot is cleared at once.
  // The owned replicator stays in the table until the record is freed.
  EXPECT_EQ(p->replicators[0], nullptr);
  EXPECT_EQ(p->replicators[1], owned);
  // The record is detached before its links end: no replicator hears of
  // link 2 ending at the destruction, nor of link 1 later.
  EXPECT_TRUE(mine.removed.empty());
  EXPECT_TRUE(owned->removed.empty());
  step([&] { p->onRemovalAcked(1); });
  EXPECT_TRUE(mine.removed.empty());
  EXPECT_EQ(m_registry->getNodeCount(), 0);
}

// ---------------------------------------------------------------- replicator table

struct Layout {
  std::vector<int> slots;  // per slot: index of the add (0, 1, ...) or -1
  // Number of replicators in the front part of the table; rear ones are included in count but not
  // here.
  int normal;
  int count;
};

class TableTest : public NodeTest {
 protected:
  // Adds owned replicators, 'F' front and 'R' rear, and reads the slot map back.
  Layout build(TVex_Node& node, std::uint16_t reserve, const char* adds) {
    std::vector<TVex_Replicator*> added;
    EXPECT_TRUE(node.beginReplicationSetup(reserve));
    for (const char* a = adds; *a; ++a) {
      // The letter O stands for the once-only flag without the seldom-changed one, and a letter
      // other than R or O means no flags at all.
      CountingBasic* r = new CountingBasic(*a == 'R' ? TVEX_REPFLAG_SELDOMCHANGED : *a == 'O' ? TVEX_REPFLAG_ONLYONCE : 0);
      added.push_back(r);
      node.addReplicator(r, true);
    }
    node.endReplicationSetup();
    TVex_Node_Private* p = rec(&node);
    Layout out{{}, p->replicator_normal_count, p->replicator_count};
    for (std::uint16_t i = 0; i < p->replicators_size; ++i) {
      int which = -1;
      for (std::size_t k = 0; k < added.size(); ++k) {
        if (p->replicators[i] == added[k]) which = static_cast<int>(k);
      }
      if (which >= 0) {
        // A replicator's id has to be its final slot, even if it was moved when the table grew,
        // because the id is what finds its send times.
        EXPECT_EQ(p->replicators[i]->getId(), i);
      }
      out.slots.push_back(which);
    }
    return out;
  }
};

// Front replicators fill the slots from 0 upward and rear ones from the top downward. A reserve of
// 0 gives ten slots, and a full table grows by ten. Take the case of three slots with RRFF: the
// rear ones take 2 and 1, the first front one takes 0, and the second finds no room. The table
// grows to 13, the rear ones move to 12 and 11, and the new one gets slot 1.
TEST_F(TableTest, Layouts) {
  struct Case {
    std::uint16_t reserve;
    const char* adds;
    std::vector<int> slots;
    int normal;
  } cases[] = {
      {4, "FFFR", {0, 1, 2, 3}, 3},
      {5, "FFFR", {0, 1, 2, -1, 3}, 3},
      {0, "F", {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}, 1},
      {0, "R", {-1, -1, -1, -1, -1, -1, -1, -1, -1, 0}, 0},
      {2, "O", {-1, 0}, 0},  // ONLYONCE alone goes rear
      {3, "RFR", {1, 2, 0}, 1},
      // Growth with rear replicators keeps them at the top, in order.
      {3, "RRFF", {2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0}, 2},
      {0, "FRFRFRFRFRF", {0, 2, 4, 6, 8, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 7, 5, 3, 1}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reserve) + " " + c.adds);
    TVex_Node node;
    Layout l = build(node, c.reserve, c.adds);
    EXPECT_EQ(l.slots, c.slots);
    EXPECT_EQ(l.normal, c.normal);
    EXPECT_EQ(l.count, static_cast<int>(std::strlen(c.adds)));
  }
}

TEST_F(TableTest, EveryAddMemberPlacesItsReplicator) {
  TVex_Node node;
  std::int32_t i = -5;
  std::int32_t u = 5;
  float f = 1.5f;
  bool b = true;
  char s[16] = "abc";
  CountingAdvanced* advanced = new CountingAdvanced;
  // Set before the adds, since the add members copy the current value into the setup they create.
  // The ready-made advanced replicator brings its own setup, so the loop below skips slot 3.
  node.setInterceptID(9);
  ASSERT_TRUE(node.beginReplicationSetup(8));
  node.addReplicationInt(&i, 20, true, 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicationInt(&u, 12, false, TVEX_REPFLAG_SELDOMCHANGED, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicationFloat(&f, 23, 0, TVEX_RULE_AUTHORITY_TO_OWNER, 30, -1);
  node.addReplicationBool(&b, TVEX_REPFLAG_ONLYONCE, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
  node.addReplicationString(s, sizeof(s), 0, TVEX_RULE_OWNER_TO_AUTHORITY, -1, 500);
  node.addReplicator(advanced, true);
  node.endReplicationSetup();
  TVex_Node_Private* p = rec(&node);
  ASSERT_EQ(p->replicators_size, 8);
  EXPECT_EQ(p->replicator_count, 6);
  EXPECT_EQ(p->replicator_normal_count, 4);
  // Of eight slots, the four front replicators take 0 to 3 in order of adding, and the two rear
  // ones take 7 and then 6. Slots 4 and 5 stay null, so code that walks the table has to expect
  // gaps.
  EXPECT_NE((dynamic_cast<TVex_Replicate_Numeric<std::int32_t*, 1>*>(p->replicators[0])), nullptr);
  EXPECT_NE((dynamic_cast<TVex_Replicate_Numeric<float*, 1>*>(p->replicators[1])), nullptr);
  EXPECT_NE(dynamic_cast<TVex_Replicate_Stringp*>(p->replicators[2]), nullptr);
  EXPECT_EQ(p->replicators[3], advanced);
  EXPECT_EQ(p->replicators[4], nullptr);
  EXPECT_EQ(p->replicators[5], nullptr);
  EXPECT_NE(dynamic_cast<TVex_Replicate_Boolp*>(p->replicators[6]), nullptr);
  // The same kind of variable becomes an unsigned replicator here, because the sign argument of
  // the add was false.
  EXPECT_NE((dynamic_cast<TVex_Replicate_Numeric<std::uint32_t*, 1>*>(p->replicators[7])), nullptr);
  for (int k : {0, 1, 2, 6, 7}) {
    EXPECT_TRUE(p->replicators[k]->getFlags() & TVEX_REPLICATOR_NODEOWNED) << k;
    EXPECT_EQ(p->replicators[k]->getSetup()->m_interceptid, 9) << k;
  }
  // Asking for once-only also sets the seldom-changed flag, which is what sends the replicator to
  // the rear.
  EXPECT_EQ(p->replicators[6]->getSetup()->m_repflags & (TVEX_REPFLAG_ONLYONCE | TVEX_REPFLAG_SELDOMCHANGED),
            TVEX_REPFLAG_ONLYONCE | TVEX_REPFLAG_SELDOMCHANGED);
  EXPECT_EQ(p->replicators[1]->getSetup()->m_mindelay, 30);
  EXPECT_EQ(static_cast<TVex_RSetupNumeric*>(p->replicators[7]->getSetup())->getRelevantBits(), 12);
  EXPECT_TRUE(p->flags & TVEX_NODEFLAG_ADVANCED);
  EXPECT_TRUE(p->flags & TVEX_NODEFLAG_DELAYS);
  EXPECT_EQ(advanced->getNode(), &node);
  EXPECT_TRUE(advanced->getFlags() & TVEX_REPLICATOR_NODEOWNED);
}

TEST_F(TableTest, WithoutDelaysNoDelayFlag) {
  TVex_Node node;
  build(node, 2, "FR");
  EXPECT_FALSE(rec(&node)->flags & TVEX_NODEFLAG_DELAYS);
  EXPECT_FALSE(rec(&node)->flags & TVEX_NODEFLAG_ADVANCED);
  TVex_Node delayed;
  ASSERT_TRUE(delayed.beginReplicationSetup(1));
  delayed.addReplicator(new CountingBasic(0, -1, 0), true);  // a maximum delay of 0 is a delay
  delayed.endReplicationSetup();
  EXPECT_TRUE(rec(&delayed)->flags & TVEX_NODEFLAG_DELAYS);
}

TEST_F(TableTest, AddsOutsideASetupCreateNothing) {
  CountingBasic mine(0);
  TVex_Node node;
  std::int32_t i = 0;
  float f = 0;
  bool b = false;
  char s[4] = "";
  int before = TestMemory::liveBlocks;
  node.addReplicationInt(&i, 8, true, 0, 1, -1, -1);
  node.addReplicationFloat(&f, 8, 0, 1, -1, -1);
  node.addReplicationBool(&b, 0, 1, -1, -1);
  node.addReplicationString(s, 4, 0, 1, -1, -1);
  node.addReplicator(&mine, false);
  // The unchanged block count proves that the add members refuse before they create a replicator,
  // rather than creating one and dropping it.
  EXPECT_EQ(TestMemory::liveBlocks, before);
  EXPECT_EQ(rec(&node)->replicator_count, 0);
  // After the setup ended too.
  ASSERT_TRUE(node.beginReplicationSetup(1));
  node.endReplicationSetup();
  before = TestMemory::liveBlocks;
  node.addReplicationBool(&b, 0, 1, -1, -1);
  EXPECT_EQ(TestMemory::liveBlocks, before);
}

TEST_F(TableTest, ANewSetupDeletesOwnedReplicatorsOnly) {
  CountingBasic mine(0);
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(6));
  node.addReplicator(new CountingBasic(0), true);
  node.addReplicator(&mine, false);
  node.addReplicator(new CountingBasic(TVEX_REPFLAG_SELDOMCHANGED), true);
  node.endReplicationSetup();
  ASSERT_TRUE(node.beginReplicationSetup(2));
  // Starting a setup empties the table. The two owned replicators are deleted, while the
  // application's own is just taken out and can be added again, as below.
  EXPECT_EQ(CountingBasic::destroyed, 2);
  EXPECT_EQ(rec(&node)->replicators_size, 2);
  EXPECT_EQ(rec(&node)->replicator_count, 0);
  EXPECT_EQ(rec(&node)->replicators[0], nullptr);
  node.addReplicator(&mine, false);
  node.endReplicationSetup();
  EXPECT_EQ(rec(&node)->replicators[0], &mine);
}

TEST_F(TableTest, OneSetupPerThread) {
  TVex_Node a, b;
  ASSERT_TRUE(a.beginReplicationSetup(1));
  g_nodeLog.clear();
  // Refused although b itself has no setup open: the mark belongs to the thread, because an open
  // setup of any node blocks a second one there. Each begin therefore needs its end before the
  // next node's turn.
  EXPECT_FALSE(b.beginReplicationSetup(1));
  EXPECT_FALSE(a.beginReplicationSetup(1));
  EXPECT_EQ(g_nodeLog, (std::vector<std::string>{
                           "! ERROR: [:0/beginReplicationSetup()]: began setup while previous one didn't end",
                           "! ERROR: [:0/beginReplicationSetup()]: began setup while previous one didn't end",
                       }));
  // The open setup is untouched; another thread has its own flag.
  EXPECT_TRUE(rec(&a)->flags & TVEX_NODEFLAG_SETUP);
  bool otherThread = false;
  std::thread t([&] {
    TVex_Node c;
    // A fresh thread starts without the mark, so its setup can overlap the one still open on a.
    otherThread = c.beginReplicationSetup(1);
    c.endReplicationSetup();
  });
  t.join();
  EXPECT_TRUE(otherThread);
  a.endReplicationSetup();
  EXPECT_FALSE(rec(&a)->flags & TVEX_NODEFLAG_SETUP);
  EXPECT_TRUE(b.beginReplicationSetup(1));
  b.endReplicationSetup();
}

// A failed allocation comes after the thread was marked. The node itself is not in a setup, yet
// the next begin is refused until endReplicationSetup clears the mark, so the end call is needed
// after a failed begin too.
TEST_F(TableTest, AFailedBeginKeepsTheThreadInSetupUntilEnd) {
  TVex_Node node;
  TestMemory::failAllocations = true;
  EXPECT_FALSE(node.beginReplicationSetup(4));
  TestMemory::failAllocations = false;
  // Four slots of eight-byte pointers make the 32 bytes, so the text depends on the pointer size.
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/rRA]: out of memory allocating 32 bytes"));
  EXPECT_FALSE(rec(&node)->flags & TVEX_NODEFLAG_SETUP);
  EXPECT_FALSE(node.beginReplicationSetup(4));
  node.endReplicationSetup();
  EXPECT_TRUE(node.beginReplicationSetup(4));
  node.endReplicationSetup();
}

TEST_F(TableTest, ASetupIsRefusedWhileTheNodeIsLinked) {
  TVex_Node node;
  bool b = false;
  ASSERT_TRUE(node.beginReplicationSetup(1));
  node.addReplicationBool(&b, 0, 1, -1, -1);
  node.endReplicationSetup();
  node.setOwner(2, true);  // a placeholder does not count
  ASSERT_TRUE(node.beginReplicationSetup(1));
  node.addReplicationBool(&b, 0, 1, -1, -1);
  node.endReplicationSetup();
  TVex_Replicator* r = rec(&node)->replicators[0];
  // A live link has dirty bits and send times laid out for the present table, so the table must
  // not change under it. The refusal leaves the replicators and the size as they were.
  link(node, 3);
  g_nodeLog.clear();
  EXPECT_FALSE(node.beginReplicationSetup(5));
  EXPECT_EQ(g_nodeLog, std::vector<std::string>{"! ERROR: [:0/beginReplicationSetup()]: the node is linked to a connection"});
  EXPECT_EQ(rec(&node)->replicators[0], r);
  EXPECT_EQ(rec(&node)->replicators_size, 1);
  // The thread is not left in a setup.
  TVex_Node other;
  // This refusal comes before the thread is marked, unlike a failed allocation, so no end call is
  // needed before the next begin.
  EXPECT_TRUE(other.beginReplicationSetup(1));
  other.endReplicationSetup();
  rec(&node)->removeConnection(3, true);
}

TEST_F(TableTest, ReplicatorsThatCannotBePlaced) {
  CountingBasic notInitialized;
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(2));
  g_nodeLog.clear();
  node.addReplicator(nullptr, true);
  node.addReplicator(new CountingBasic(), true);  // not initialized: owned, so deleted
  node.addReplicator(&notInitialized, false);
  node.addReplicator(new CountingBasic(TVEX_REPFLAG_STARTCLEAN | TVEX_REPFLAG_ONLYONCE), true);
  CountingAdvanced* advanced = new CountingAdvanced;
  // Makes an advanced replicator that counts as uninitialized. A refused one must not set the
  // node's advanced flag, or links would be looked at for work that does not exist.
  TVex_ReplicatorAccess::clearFlags(advanced, TVEX_REPLICATOR_INITIALIZED);
  node.addReplicator(advanced, true);
  char s[4] = "";
  node.addReplicationString(s, 0, 0, 1, -1, -1);  // a zero-size buffer leaves it uninitialized
  node.endReplicationSetup();
  EXPECT_EQ(rec(&node)->replicator_count, 0);
  EXPECT_FALSE(rec(&node)->flags & TVEX_NODEFLAG_ADVANCED);
  // The two are the uninitialized one and the one with the contradictory flags. Both were handed
  // over as owned, so the node deletes them although they found no slot; the application's own is
  // left alone and keeps the id for no slot.
  EXPECT_EQ(CountingBasic::destroyed, 2);
  EXPECT_EQ(CountingAdvanced::destroyed, 1);
  EXPECT_EQ(notInitialized.getId(), TVex_Replicator::kNoId);
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/addReplicator]: no replicator given"));
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/addReplicator]: Replicator not initialized (->Init() not called"));
  EXPECT_TRUE(nodeLogHas(
      "! ERROR: [:0/addReplicator]: TVEX_REPFLAG_STARTCLEAN and TVEX_REPFLAG_ONLYONCE cannot be used together"));
}

TEST_F(TableTest, AddMembersOutOfMemory) {
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(2));
  bool b = false;
  float f = 0;
  TestMemory::failAllocations = true;
  // Each failed add logs its own name and leaves the table as it was, while the setup stays open
  // and still has to be ended.
  node.addReplicationBool(&b, 0, 1, -1, -1);
  node.addReplicationFloat(&f, 8, 0, 1, -1, -1);
  TestMemory::failAllocations = false;
  node.endReplicationSetup();
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/addReplicationBool()]: out of memory"));
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/addReplicationFloat()]: out of memory"));
  EXPECT_EQ(rec(&node)->replicator_count, 0);
}

TEST_F(TableTest, TheTableStopsAt65535Slots) {
  CountingBasic shared(0);
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(65530));
  // The same replicator fills all the slots. It is not owned, so nothing tries to delete it 65530
  // times.
  for (int k = 0; k < 65530; ++k) node.addReplicator(&shared, false);
  ASSERT_EQ(rec(&node)->replicator_count, 65530);
  g_nodeLog.clear();
  // Growing by ten would need 65540 slots, more than a 16-bit slot number can express, so the
  // table stays at 65530 and the add is refused.
  node.addReplicator(&shared, false);
  CountingBasic* owned = new CountingBasic(0);
  // An owned replicator that finds no room is deleted by the node, so the caller must not use the
  // pointer after the add.
  node.addReplicator(owned, true);
  node.endReplicationSetup();
  EXPECT_EQ(rec(&node)->replicators_size, 65530);
  EXPECT_EQ(rec(&node)->replicator_count, 65530);
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/rRA]: the replicator table is full at 65530 slots"));
  EXPECT_EQ(CountingBasic::destroyed, 1);
}

}  // namespace

namespace {

// Every link carries the mark that makes the node section writer look at a
// node with advanced items, delays or must-sync, so that it can pass over
// still links without reading their node. Model: the node's own flags,
// through random links made, placeholders, removals, must-sync switched
// and items added to a table that already has links.
TEST_F(NodeTest, LinksCarryTheNodesWorkMarkThroughRandomChanges) {
  const std::uint32_t seed = 20270107;
  std::printf("node work mark seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TVex_Node node;
    ASSERT_TRUE(node.beginReplicationSetup(8));
    bool values[8] = {};
    node.addReplicationBool(&values[0], 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
    node.endReplicationSetup();
    ASSERT_TRUE(registerUnique(node, m_classA, eTVex_RoleAuthority));
    TVex_RegistryStep open(m_registry);
    // Compares the mark on each link state, placeholders included, with the node's own flags. The
    // argument is just a label for the message: -2 and -1 for the two checks before the random
    // part, then the number of the operation.
    auto check = [&](int op) {
      const bool work =
          (rec(&node)->flags & (TVEX_NODEFLAG_ADVANCED | TVEX_NODEFLAG_DELAYS | TVEX_NODEFLAG_MUSTSYNC)) != 0;
      const IdMap<TVex_Node_ConnState*>& links = rec(&node)->connection_states;
      for (std::int32_t k = 0; k < links.getCount(); ++k) {
        ASSERT_EQ((links.at(k).value->flags & TVEX_CONNSTATE_NODEWORK) != 0, work)
            << "op " << op << " link " << links.at(k).value->connection_id;
      }
    };
    // First the one kind of item alone, on a node that already has a link
    // (a placeholder: a live link keeps the table from changing).
    node.setOwner(2, true);
    ASSERT_EQ(rec(&node)->connection_states.getCount(), 1);
    check(-2);
    ASSERT_TRUE(node.beginReplicationSetup(8));
    // Even rounds bring in the delay first and odd rounds the advanced replicator, so each of the
    // two has to set the mark without help from the other.
    if (round % 2 == 0) {
      node.addReplicationBool(&values[1], 0, TVEX_RULE_AUTHORITY_TO_PROXY, 20, -1);
    } else {
      node.addReplicator(new CountingAdvanced, true);
    }
    node.endReplicationSetup();
    ASSERT_NE(rec(&node)->flags & (TVEX_NODEFLAG_ADVANCED | TVEX_NODEFLAG_DELAYS), 0);
    check(-1);
    int added = 2;
    for (int op = 0; op < 200; ++op) {
      // Six ids for 200 operations make collisions common: links added twice, removals of missing
      // ones and owners named before and after linking. Return values are ignored, because a
      // refused operation must keep the mark right as well.
      const std::uint32_t cid = 1 + rng() % 6;
      switch (rng() % 6) {
        case 0: rec(&node)->addConnection(cid); break;
        case 1: node.setOwner(cid, rng() % 2 == 0); break;
        case 2: rec(&node)->removeConnection(cid, true); break;
        case 3: node.setMustSync(rng() % 2 == 0, std::uint16_t(1 + rng() % 5)); break;
        case 4:
          // An item with a delay, or an advanced one, joins a table that may
          // have placeholder links (the setup is refused with live ones).
          if (added < 8 && rng() % 4 == 0) {
            // Fails whenever one of the random links is live. That refusal does not leave the
            // thread in a setup, so a later attempt can succeed, and added moves on just after a
            // setup that took place, which keeps it a valid index into values.
            if (node.beginReplicationSetup(8)) {
              if (rng() % 2) {
                node.addReplicationBool(&values[added], 0, TVEX_RULE_AUTHORITY_TO_PROXY, 20, -1);
              } else {
                node.addReplicator(new CountingAdvanced, true);
              }
              node.endReplicationSetup();
              ++added;
            }
          }
          break;
        default: break;
      }
      check(op);
    }
  }
}

}  // namespace
