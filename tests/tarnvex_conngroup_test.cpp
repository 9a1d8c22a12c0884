/*
 * Checks how groups of connection ids are numbered, filled, walked and emptied, and how one send
 * becomes a separate copy for each live membership. Most tests drive TVex_ConnGroupManager
 * directly: collectLine() gathers its log lines in g_lines, and the fixture's tear-down demands
 * that no counted memory block is left. sendDataToGroup() is run against FakeControl, which
 * answers which ids are alive and records what was queued and logged. The last test repeats the
 * send with real controls over the local socket, where members connect and close on their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_conngroup.h"
#include "tarnvex_conngroup_private.h"
#include "tarnvex_controls_helpers.h"
#include "tarnvex_test_helpers.h"

namespace {

// Shared by the tests of the fixture and cleared in SetUp(). It is a global because the log
// callback receives only the line and no context.
std::vector<std::string> g_lines;
void collectLine(const char* line) { g_lines.push_back(line); }

class ConnGroupTest : public CountedMemory {
 protected:
  void SetUp() override {
    CountedMemory::SetUp();
    g_lines.clear();
    tvexSetLogTargets(nullptr, collectLine);
  }
  // The test body has returned by now, so its managers and fake controls are already destroyed.
  // Any block still counted was therefore never released, which is how the tests prove that
  // streams handed to a send are deleted.
  void TearDown() override {
    tvexSetLogTargets(nullptr, nullptr);
    CountedMemory::TearDown();
    EXPECT_EQ(TestMemory::liveBlocks, 0) << "groups or streams leaked";
  }
};

std::vector<std::uint32_t> membersOf(const TVex_ConnGroupManager& m, std::uint32_t g) {
  std::vector<std::uint32_t> out;
  // The id 0 can end the walk only because addConnection() refuses to store it.
  std::uint32_t pos = 0;
  for (std::uint32_t id = m.getFirstConnection(g, pos); id != 0; id = m.getNextConnection(g, pos)) out.push_back(id);
  return out;
}

// Stands in for the control: a set of live connection ids, and what was
// queued on them (the first byte of each copy, to tell copies apart from the
// original's contents).
class FakeControl : public GroupSendTarget {
 public:
  explicit FakeControl(std::set<std::uint32_t> live) : m_live(std::move(live)) {}
  // The fake owns the copies queued on it. They must go here, before the tear-down counts the live
  // blocks.
  ~FakeControl() {
    for (auto& q : queued) delete q.data;
  }
  bool hasConnection(std::uint32_t id) override { return m_live.count(id) != 0; }
  // Takes ownership of data. The sender has to ask hasConnection() first, so an id that is not
  // alive must never get here.
  void queueData(std::uint32_t id, TVex_BitStream* data, eTVex_SendMode mode) override {
    EXPECT_TRUE(m_live.count(id)) << "queued on a connection that does not exist";
    queued.push_back({id, data, mode});
  }
  // Puts the level number in front, so that a test can tell an error (2) from a warning (3) by
  // comparing one string.
  void logLine(std::uint8_t level, const char* method, const char* text) override {
    lines.push_back(std::to_string(level) + " " + method + "(): " + text);
  }

  struct Queued {
    std::uint32_t id;
    TVex_BitStream* data;
    eTVex_SendMode mode;
  };
  std::vector<Queued> queued;
  std::vector<std::string> lines;

 private:
  std::set<std::uint32_t> m_live;
};

TVex_BitStream* payload(std::uint32_t value) {
  TVex_BitStream* bs = new TVex_BitStream(16);
  // 24 bits span three bytes, so a copy that kept only part of the contents would show when read
  // back.
  bs->addInt(value, 24);
  return bs;
}

}  // namespace

TEST_F(ConnGroupTest, GroupIdsStartAtOneAndAreReusedLast) {
  TVex_ConnGroupManager m;
  EXPECT_FALSE(m.checkGroupExists(0));
  EXPECT_EQ(m.getGroupSize(0), 0u);
  EXPECT_FALSE(m.addConnection(0, 5)) << "0 is no group";

  EXPECT_EQ(m.createGroup(0), 1u);
  EXPECT_EQ(m.createGroup(0), 2u);
  ASSERT_TRUE(m.addConnection(1, 5));
  m.destroyGroup(1);
  // The second destroy must not put id 1 into the queue of free ids again.
  m.destroyGroup(1);  // ignored
  m.destroyGroup(4000000000u);
  EXPECT_FALSE(m.checkGroupExists(1));
  EXPECT_EQ(m.getGroupSize(1), 0u);
  EXPECT_FALSE(m.addConnection(1, 5));

  // Freed ids go to the back of the queue: 3 to 9 come first, then 1.
  for (std::uint32_t want = 3; want <= 9; ++want) ASSERT_EQ(m.createGroup(0), want);
  // Had the repeated destroy queued id 1 twice, the createGroup() after this one would return 1
  // again and give two owners the same group. It returns 10, because the free ids have run out and
  // the table has to grow.
  EXPECT_EQ(m.createGroup(0), 1u);
  EXPECT_EQ(m.getGroupSize(1), 0u) << "a reused id starts empty";
  EXPECT_EQ(m.createGroup(0), 10u);

  m.Clear();
  for (std::uint32_t g = 1; g <= 10; ++g) EXPECT_FALSE(m.checkGroupExists(g));
  EXPECT_FALSE(m.checkGroupExists(0));
  // Clear() also starts the numbering afresh: the next id is 1, not 11.
  EXPECT_EQ(m.createGroup(0), 1u);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(ConnGroupTest, DuplicateMembersAreCountedIteratedAndRemovedOneAtATime) {
  TVex_ConnGroupManager m;
  std::uint32_t g = m.createGroup(0);
  ASSERT_TRUE(m.addConnection(g, 7));
  ASSERT_TRUE(m.addConnection(g, 3));
  ASSERT_TRUE(m.addConnection(g, 7));
  EXPECT_FALSE(m.addConnection(g, 0)) << "0 names no connection and could never be iterated";
  EXPECT_EQ(m.getGroupSize(g), 3u);
  EXPECT_EQ(membersOf(m, g), (std::vector<std::uint32_t>{7, 3, 7}));

  // One call removes one membership, so a connection added twice needs two removals. The slot
  // freed is the first in the walk, which leaves 3 in front of the second 7.
  EXPECT_TRUE(m.removeConnection(g, 7));
  EXPECT_EQ(m.getGroupSize(g), 2u);
  EXPECT_EQ(membersOf(m, g), (std::vector<std::uint32_t>{3, 7})) << "the first slot holding 7 goes";
  EXPECT_FALSE(m.removeConnection(g, 99));
  EXPECT_FALSE(m.removeConnection(g + 1, 3));
  EXPECT_TRUE(m.removeConnection(g, 7));
  EXPECT_FALSE(m.removeConnection(g, 7));
  EXPECT_EQ(membersOf(m, g), (std::vector<std::uint32_t>{3}));
}

TEST_F(ConnGroupTest, IterationFollowsSlotOrderOnceSlotsAreReused) {
  TVex_ConnGroupManager m;
  std::uint32_t g = m.createGroup(0);
  for (std::uint32_t id : {10u, 20u, 30u}) ASSERT_TRUE(m.addConnection(g, id));
  ASSERT_TRUE(m.removeConnection(g, 20));  // slot 1 to the back of the free slots
  for (std::uint32_t id = 40; id <= 100; id += 10) ASSERT_TRUE(m.addConnection(g, id));  // slots 3 to 9
  ASSERT_TRUE(m.addConnection(g, 200));                                                  // slot 1 again
  // 200 was added last but is walked second, because it sits in the slot that 20 left. Callers can
  // count on the order of adding only as long as nothing has been removed.
  EXPECT_EQ(membersOf(m, g), (std::vector<std::uint32_t>{10, 200, 30, 40, 50, 60, 70, 80, 90, 100}));
  ASSERT_TRUE(m.addConnection(g, 300));  // the table grows: slot 10
  EXPECT_EQ(membersOf(m, g).back(), 300u);
}

TEST_F(ConnGroupTest, IterationPositions) {
  TVex_ConnGroupManager m;
  std::uint32_t g = m.createGroup(0);
  // An arbitrary value, so that a write to the position by the two failing calls would show.
  std::uint32_t pos = 12345;
  EXPECT_EQ(m.getFirstConnection(g + 1, pos), 0u);
  EXPECT_EQ(m.getNextConnection(g + 1, pos), 0u);
  EXPECT_EQ(pos, 12345u) << "an unknown group leaves the position alone";

  EXPECT_EQ(m.getFirstConnection(g, pos), 0u);
  EXPECT_EQ(pos, 10u) << "an empty group ends at its capacity";

  ASSERT_TRUE(m.addConnection(g, 4));
  ASSERT_TRUE(m.addConnection(g, 5));
  EXPECT_EQ(m.getFirstConnection(g, pos), 4u);
  // The position is the slot of the member just returned, so getNextConnection() has to search
  // from the slot after it.
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(m.getNextConnection(g, pos), 5u);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(m.getNextConnection(g, pos), 0u);
  EXPECT_EQ(pos, 10u);
  // Adding one to this value wraps to 0, and a search from there would return 4, the member in the
  // first slot.
  pos = UINT32_MAX;
  EXPECT_EQ(m.getNextConnection(g, pos), 0u) << "a made-up position must not wrap to the start";
}

TEST_F(ConnGroupTest, SendReachesEveryMembershipAndWarnsForClosedMembers) {
  TVex_ConnGroupManager m;
  std::uint32_t g = m.createGroup(0);
  std::uint32_t other = m.createGroup(0);
  // Connection 2 is a member twice and 9 is not alive, so four memberships must give three copies
  // and one warning.
  for (std::uint32_t id : {1u, 2u, 9u, 2u}) ASSERT_TRUE(m.addConnection(g, id));
  ASSERT_TRUE(m.addConnection(other, 3));
  FakeControl control({1, 2, 3});  // 9 has closed

  // The payload is passed on for good and the test never deletes it. The fixture's block count
  // shows that the original is gone as well as the copies.
  EXPECT_TRUE(sendDataToGroup(m, g, payload(0xABCDEF), eTVex_ReliableOrdered, control));
  ASSERT_EQ(control.queued.size(), 3u);
  const std::uint32_t want[] = {1, 2, 2};
  // The copies are queued in the order of the walk, and the dead member 9 between the two 2s does
  // not stop the send.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(control.queued[i].id, want[i]);
    EXPECT_EQ(control.queued[i].mode, eTVex_ReliableOrdered);
    EXPECT_EQ(control.queued[i].data->getInt(24), 0xABCDEFu) << "each member reads its own full copy";
  }
  EXPECT_NE(control.queued[1].data, control.queued[2].data);
  EXPECT_EQ(control.lines, (std::vector<std::string>{"3 TVex_sendDataToGroup(): invalid connection 9 in group 1"}));
  EXPECT_EQ(m.getGroupSize(g), 4u) << "a closed member stays a member";
}

TEST_F(ConnGroupTest, SendToAMissingGroupOrWithoutDataFails) {
  TVex_ConnGroupManager m;
  FakeControl control({1});
  EXPECT_FALSE(sendDataToGroup(m, 5, payload(1), eTVex_Unreliable, control));
  EXPECT_EQ(control.lines, (std::vector<std::string>{"2 TVex_sendDataToGroup(): group does not exist: 5"}));
  // The group is created in the call itself, so it exists and the null data is the only reason
  // left to fail.
  EXPECT_FALSE(sendDataToGroup(m, m.createGroup(0), nullptr, eTVex_Unreliable, control));
  EXPECT_TRUE(control.queued.empty());
  // The data of both failures is gone: the fixture checks for leaks.
}

TEST_F(ConnGroupTest, OutOfMemoryGivesNoGroup) {
  TVex_ConnGroupManager m;
  // Set after the manager is constructed, so its own table exists and only the new group fails.
  TestMemory::failAllocations = true;
  EXPECT_EQ(m.createGroup(0), 0u);
  TestMemory::failAllocations = false;
  EXPECT_EQ(g_lines, (std::vector<std::string>{"! ERROR: TVex_ConnGroupManager:: out of memory"}));
  // The failed attempt must leave the manager usable. The test accepts any id but 0 here, so it
  // does not fix which one comes next.
  std::uint32_t g = m.createGroup(0);
  EXPECT_NE(g, 0u);
  EXPECT_EQ(m.getGroupSize(g), 0u);
}

TEST_F(ConnGroupTest, AManagerWithoutItsTableRefusesEverything) {
  // Set before the constructor runs, so the manager never gets its table. A constructor returns no
  // value to tell the caller, so each later call has to cope with the missing table itself.
  TestMemory::failAllocations = true;
  TVex_ConnGroupManager m;
  TestMemory::failAllocations = false;
  EXPECT_EQ(g_lines, (std::vector<std::string>{"! ERROR: TVex_ConnGroupManager:: out of memory"}));
  EXPECT_EQ(m.createGroup(0), 0u);
  EXPECT_FALSE(m.checkGroupExists(1));
  EXPECT_FALSE(m.addConnection(1, 1));
  std::uint32_t pos = 3;
  EXPECT_EQ(m.getFirstConnection(1, pos), 0u);
  // These two calls return nothing to compare; they only have to get through without a table.
  m.Clear();
  m.destroyGroup(1);
}

// ---------------------------------------------------------------------------
// Through a control, over the local socket.

class GroupControls : public ControlsTest {};

TEST_F(GroupControls, GroupSendReachesEachMembershipAndSkipsClosedMembers) {
  DiscoveringControl* server = add("server");
  ASSERT_TRUE(server->TVex_initSockets(false, 0, 700, 0));
  DiscoveringControl* clients[3];
  std::uint32_t clientIds[3], serverIds[3];
  for (int i = 0; i < 3; ++i) {
    clients[i] = add("client" + std::to_string(i));
    ASSERT_TRUE(clients[i]->TVex_initSockets(false, 0, std::uint16_t(701 + i), 0));
    ASSERT_TRUE(connect(clients[i], server, localAddress(700), &clientIds[i], &serverIds[i])) << i;
  }
  TVex_ConnGroupManager* groups = server->TVex_getGroupManager();
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(groups, server->TVex_getGroupManager());
  std::uint32_t g = groups->createGroup(0);
  std::uint32_t bystanders = groups->createGroup(0);
  // Client 1 is added twice, which makes four memberships for three connections.
  for (std::uint32_t id : {serverIds[0], serverIds[1], serverIds[1], serverIds[2]}) ASSERT_TRUE(groups->addConnection(g, id));
  ASSERT_TRUE(groups->addConnection(bystanders, serverIds[0]));

  ASSERT_TRUE(clients[2]->TVex_Disconnect(clientIds[2], nullptr));
  // The server must have seen the close before the send. Otherwise the third connection would
  // still exist, and neither the warning nor the empty data of client 2 could be relied on.
  ASSERT_TRUE(pumpUntil([&] { return server->count("closed " + std::to_string(serverIds[2]) + " ") == 1; }));

  EXPECT_TRUE(server->TVex_sendDataToGroup(g, streamOf("1011"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return clients[0]->data.size() == 1 && clients[1]->data.size() == 2; }));
  // The wait above ends as soon as the expected counts are reached. Pumping on gives a surplus or
  // misdirected packet time to arrive before the exact comparisons.
  pump(50);
  EXPECT_EQ(clients[0]->data, (std::vector<std::string>{"1011"}));
  EXPECT_EQ(clients[1]->data, (std::vector<std::string>{"1011", "1011"})) << "a member added twice gets it twice";
  EXPECT_TRUE(clients[2]->data.empty());
  EXPECT_EQ(testLogCount("! WARNING: [server]: TVex_sendDataToGroup(): invalid connection " +
                         std::to_string(serverIds[2]) + " in group " + std::to_string(g)),
            1);
  EXPECT_EQ(groups->getGroupSize(g), 4u) << "groups are not told about closed connections";

  EXPECT_FALSE(server->TVex_sendDataToGroup(99, streamOf("1"), eTVex_Unreliable));
  EXPECT_EQ(testLogCount("! ERROR: [server]: TVex_sendDataToGroup(): group does not exist: 99"), 1);
  EXPECT_FALSE(server->TVex_sendDataToGroup(g, nullptr, eTVex_Unreliable));
}
