// Replication end to end between two controls, over the local socket and
// over UDP on 127.0.0.1: level entry with the class exchange, must-sync
// groups, announcements of every kind with their callbacks, updates of
// every replicator kind, node events, removal and leaving a level.
#include <gtest/gtest.h>

#include "tarnvex_replication_helpers.h"

namespace {

class Levels : public Replication {};
INSTANTIATE_TEST_SUITE_P(Transports, Levels, ::testing::Values(Transport::Local, Transport::Udp), transportName);

TEST_P(Levels, ClassesInAnotherOrderAreMappedAndBothSidesHearTheGrant) {
  start(1000);
  std::vector<std::uint32_t> s = server()->registerClasses({"Ship", "Rock"});
  std::vector<std::uint32_t> c = client()->registerClasses({"Rock", "Ship"});
  ASSERT_EQ(s, (std::vector<std::uint32_t>{2, 3}));
  ASSERT_EQ(c, (std::vector<std::uint32_t>{2, 3}));
  std::uint32_t cid = 0, sid = 0;
  connect(client(), &cid, &sid);
  // The request for the level the connection is in gets no answer at all.
  ASSERT_TRUE(client()->TVex_requestTarnMode(cid, 0));
  run(40);
  EXPECT_EQ(server()->count("tarnrequest"), 0);
  ASSERT_TRUE(enter(client(), cid, 1, 0));
  EXPECT_TRUE(server()->has("tarnrequest " + std::to_string(sid) + " 1"));
  ASSERT_TRUE(run([&] { return server()->count("tarnresult " + std::to_string(sid) + " 0 1") == 1; }));
  TVex_Connection* conn = client()->connection(cid);
  EXPECT_EQ(conn->localClassIdOf(2), 3u);
  EXPECT_EQ(conn->localClassIdOf(3), 2u);
  EXPECT_EQ(conn->localClassIdOf(1), 1u);
  EXPECT_EQ(server()->connection(sid)->getTarnLevel(), 1);
  // The client's own level stays where it was.
  EXPECT_EQ(conn->getTarnLevel(), 0);
  // A second change needs no second exchange: the control node stays synchronised.
  ASSERT_TRUE(enter(client(), cid, 2, 0));
  EXPECT_EQ(server()->connection(sid)->getTarnLevel(), 2);
  TVex_Node* controlNode = server()->connection(sid)->getControlNode();
  EXPECT_TRUE(TVex_Node_Private::of(controlNode)->findLink(sid)->flags & TVEX_CONNSTATE_SYNCED);
}

TEST_P(Levels, AMissingClassEndsWithClassMismatchAndALaterFailureWithSyncFailed) {
  start(1001);
  server()->registerClasses({"Ship", "Rock"});
  client()->registerClasses({"Rock", "Extra"});  // knows the last class of the server, not the first
  std::uint32_t cid = 0, sid = 0;
  connect(client(), &cid, &sid);
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_CLASSMISMATCH));
  EXPECT_TRUE(client()->has("tarnresult " + std::to_string(cid) + " 2 0 []"));
  ASSERT_TRUE(run([&] { return server()->has("tarnresult " + std::to_string(sid) + " 2 0 []"); }));
  EXPECT_TRUE(logHas("unknown class [Ship] requested by server"));
  EXPECT_TRUE(logHas("unknown class on client: Ship"));
  EXPECT_EQ(server()->connection(sid)->getTarnLevel(), 0);

  // The client learns the class; the width fixed at connect still holds it.
  ASSERT_EQ(client()->TVex_registerClass("Ship", 0), 4u);
  GameObject* gate = server()->add("gate");
  gate->node.setMustSync(true, 5);
  ASSERT_TRUE(gate->node.registerNodeUnique(2, eTVex_RoleAuthority, server()));
  client()->deleteRemoved = false;
  GameObject* mine = client()->add("gate");
  ASSERT_TRUE(mine->node.registerNodeUnique(4, eTVex_RoleProxy, client()));
  server()->syncHandler = [](GameObject* o, std::uint32_t id) {
    TVex_BitStream* why = new TVex_BitStream(8);
    why->addInt(5, 3);
    o->node.setSyncResult(id, false, why);
  };
  // The mismatch of the first change is forgotten: a node's failure is a sync failure.
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_SYNCFAILED));
  EXPECT_TRUE(client()->has("tarnresult " + std::to_string(cid) + " 3 0 [101]"));
  EXPECT_EQ(server()->connection(sid)->getTarnLevel(), 0);
  // The failed change's nodes leave the client again.
  ASSERT_TRUE(run([&] { return client()->has("removed gate") && gate->node.getRelevantConnectionCount() == 0; }));
}

struct DenyCase {
  std::uint8_t level;
  bool withReply;
  bool throughTheApplication;
  const char* clientReason;
};

TEST_P(Levels, DenialsAndLevelsThatDoNotExist) {
  start(1002);
  std::uint32_t cid = 0, sid = 0;
  connect(client(), &cid, &sid);
  server()->tarnHandler = [](std::uint32_t, std::uint8_t level, TVex_BitStream* reply) {
    if (level == 3) reply->addInt(6, 3);
    return false;
  };
  const DenyCase cases[] = {{3, true, true, "011"}, {4, false, true, ""}};
  for (const DenyCase& c : cases) {
    SCOPED_TRACE(int(c.level));
    ASSERT_TRUE(enter(client(), cid, c.level, TVEX_TARN_DENIED));
    std::string line = "tarnresult " + std::to_string(cid) + " 1 " + std::to_string(c.level) + " [" + c.clientReason + "]";
    EXPECT_TRUE(client()->has(line));
    EXPECT_TRUE(server()->has("tarnrequest " + std::to_string(sid) + " " + std::to_string(c.level)));
  }
  EXPECT_TRUE(logHas("tarnrequest denied by application"));
  // Levels from 128 up exist nowhere: refused here, and denied by the
  // server without asking its application when they come off the wire.
  EXPECT_FALSE(client()->TVex_requestTarnMode(cid, 128));
  EXPECT_FALSE(client()->TVex_requestTarnMode(cid, 255));
  EXPECT_FALSE(server()->TVex_requestTarnMode(sid, 1));  // only the side that connected asks
  for (std::uint8_t level : {std::uint8_t(200), std::uint8_t(255)}) {
    QueuedPacket* q = client()->connection(cid)->createPacket(TVEX_PKT_LEVELREQUEST, TVEX_KIND_SEQUENCED);
    ASSERT_NE(q, nullptr);
    tvex_wire::writeLevelRequest(q->packet->getData(), level);
    std::string line = "tarnresult " + std::to_string(sid) + " 1 " + std::to_string(level) + " []";
    ASSERT_TRUE(run([&] { return server()->has(line); }));
    EXPECT_FALSE(server()->has("tarnrequest " + std::to_string(sid) + " " + std::to_string(level)));
  }
  EXPECT_EQ(server()->connection(sid)->getTarnLevel(), 0);
  EXPECT_EQ(server()->connection(sid)->getRequestedTarnLevel(), kNoTarnLevel);
}

TEST_P(Levels, MustSyncGroupsGoInPriorityOrderBeforeTheLevelIsEntered) {
  start(1003);
  server()->registerClasses({"Obj"});
  client()->registerClasses({"Obj"});
  std::vector<GameObject*> held;
  server()->syncHandler = [&](GameObject* o, std::uint32_t) { held.push_back(o); };
  auto make = [&](const char* label, std::uint32_t tag, int priority, bool autoSuccess) {
    GameObject* o = server()->add(label);
    if (priority > 0) o->node.setMustSync(true, std::uint16_t(priority));
    o->node.setSyncResultAutoSuccess(autoSuccess);
    EXPECT_TRUE(o->node.registerNodeByTag(2, tag, eTVex_RoleAuthority, server()));
    return o;
  };
  make("a5", 1, 5, false);
  make("b5", 2, 5, false);
  make("c9", 3, 9, false);
  make("d7", 4, 7, true);  // answers itself, without an event
  make("plain", 5, 0, false);
  std::uint32_t cid = 0, sid = 0;
  connect(client(), &cid, &sid);
  ASSERT_TRUE(client()->TVex_requestTarnMode(cid, 1));
  ASSERT_TRUE(run([&] { return held.size() == 2; }));
  run(30);
  ASSERT_EQ(held.size(), 2u);  // the next group waits for both
  TVex_Connection* conn = server()->connection(sid);
  EXPECT_EQ(conn->getPendingSyncs(), 2);
  // The same node may answer only once.
  held[0]->node.setSyncResult(sid, true, nullptr);
  held[0]->node.setSyncResult(sid, true, nullptr);
  EXPECT_TRUE(logHas("TVex_Node::setSyncResult(): already successfully synced, class name: Obj"));
  run(20);
  EXPECT_EQ(conn->getPendingSyncs(), 1);
  EXPECT_EQ(held.size(), 2u);
  held[1]->node.setSyncResult(sid, true, nullptr);
  ASSERT_TRUE(run([&] { return held.size() == 3; }));
  EXPECT_EQ(held[2]->label, "c9");
  EXPECT_EQ(server()->count("sync d7"), 0);
  EXPECT_EQ(conn->getTarnLevel(), 0);
  // Before the level is entered the client knows the synchronised nodes
  // only, not the plain one.
  EXPECT_FALSE(server()->find("plain")->node.getRelevantConnectionCount());
  held[2]->node.setSyncResult(sid, true, nullptr);
  ASSERT_TRUE(run([&] { return client()->has("tarnresult " + std::to_string(cid) + " 0 1 []"); }));
  std::vector<std::string> order;
  for (const std::string& e : server()->events) {
    if (e.compare(0, 5, "sync ") == 0) order.push_back(e.substr(5));
  }
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), "c9");
  ASSERT_TRUE(run([&] { return client()->objects.size() == 5; }));
  EXPECT_TRUE(logHas("All mustsync nodes in sync: activating normal node"));
}

TEST_P(Levels, ANewRequestDuringAChangeEndsTheOldOneFirst) {
  start(1004);
  server()->registerClasses({"Obj"});
  client()->registerClasses({"Obj"});
  GameObject* slow = server()->add("slow");
  slow->node.setMustSync(true, 3);
  ASSERT_TRUE(slow->node.registerNodeByTag(2, 1, eTVex_RoleAuthority, server()));
  GameObject* elsewhere = server()->add("elsewhere");
  ASSERT_TRUE(elsewhere->node.registerNodeByTag(2, 2, eTVex_RoleAuthority, server()));
  elsewhere->node.applyForTarnLevel(4);
  elsewhere->node.removeFromTarnLevel(1);
  std::vector<std::uint32_t> asked;
  server()->syncHandler = [&](GameObject*, std::uint32_t id) { asked.push_back(id); };
  std::uint32_t cid = 0, sid = 0;
  connect(client(), &cid, &sid);
  ASSERT_TRUE(client()->TVex_requestTarnMode(cid, 1));
  ASSERT_TRUE(run([&] { return asked.size() == 1; }));
  ASSERT_TRUE(client()->TVex_requestTarnMode(cid, 4));
  ASSERT_TRUE(run([&] { return client()->has("tarnresult " + std::to_string(cid) + " 0 4 []"); }));
  // The old change left nothing behind: the late answer of its node counts for nothing.
  TVex_Connection* conn = server()->connection(sid);
  slow->node.setSyncResult(sid, true, nullptr);
  EXPECT_EQ(conn->getTarnLevel(), 4);
  EXPECT_EQ(conn->getPendingSyncs(), 0);
  EXPECT_EQ(conn->getRequestedTarnLevel(), kNoTarnLevel);
  EXPECT_EQ(server()->count("tarnresult " + std::to_string(sid) + " 0 1"), 0);
  ASSERT_TRUE(run([&] { return client()->find("tag2") != nullptr && client()->find("tag1") == nullptr; }));
}

}  // namespace
