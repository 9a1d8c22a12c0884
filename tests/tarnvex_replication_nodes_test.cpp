// Nodes replicated end to end: announcements of every kind with their
// callbacks, every replicator kind in both directions, updates by priority
// within the packet's room, node events in every mode, removal, leaving a
// level, and convergence when packets are lost.
#include <gtest/gtest.h>

#include "tarnvex_replication_helpers.h"

namespace {

// Classes of these tests, as the server registers them; the client
// registers the same names in the reverse order.
const std::vector<std::string> kPlainClasses = {"Unique", "Tagged", "Dyn"};
const std::vector<std::string> kDataClasses = {"DynData", "TagData"};

class Nodes : public Replication {
 protected:
  // Classes on both sides, the client connected and in level 1.
  void enterLevel(int slot) {
    start(slot);
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& n : kPlainClasses) server()->TVex_registerClass(n.c_str(), 0);
    for (const std::string& n : kDataClasses) server()->TVex_registerClass(n.c_str(), TVEX_CLASSFLAG_ANNOUNCEDATA);
    for (auto it = kDataClasses.rbegin(); it != kDataClasses.rend(); ++it) {
      client()->TVex_registerClass(it->c_str(), TVEX_CLASSFLAG_ANNOUNCEDATA);
    }
    for (auto it = kPlainClasses.rbegin(); it != kPlainClasses.rend(); ++it) client()->TVex_registerClass(it->c_str(), 0);
    connect(client(), &cid, &sid);
    ASSERT_FALSE(HasFatalFailure());
  }
  std::uint32_t serverClass(const char* name) { return server()->TVex_getClassID(name); }
  std::uint32_t clientClass(const char* name) { return client()->TVex_getClassID(name); }
  GameObject* serverObject(const char* label, const char* cls, std::uint32_t kind, std::uint32_t tag = 0) {
    GameObject* o = server()->add(label);
    bool ok = false;
    if (kind == TVEX_REG_UNIQUE) ok = o->node.registerNodeUnique(serverClass(cls), eTVex_RoleAuthority, server());
    if (kind == TVEX_REG_TAG) ok = o->node.registerNodeByTag(serverClass(cls), tag, eTVex_RoleAuthority, server());
    if (kind == TVEX_REG_DYNAMIC) ok = o->node.registerNodeDynamic(serverClass(cls), server());
    EXPECT_TRUE(ok);
    return o;
  }
  // The client's copy of a server object.
  GameObject* copyOf(GameObject* o) { return client()->byNetworkId(o->node.getNetworkID()); }
  bool sameState(GameObject* o) {
    GameObject* c = copyOf(o);
    return c && c->state() == o->state();
  }

  std::uint32_t cid = 0;
  std::uint32_t sid = 0;
};
INSTANTIATE_TEST_SUITE_P(Transports, Nodes, ::testing::Values(Transport::Local, Transport::Udp), transportName);

TVex_BitStream* bitsStream(const char* bits) { return streamOf(bits); }

TEST_P(Nodes, EveryKindIsAnnouncedAndFoundOrCreated) {
  enterLevel(1010);
  // The client knows its unique node and one tagged node beforehand.
  GameObject* myUnique = client()->add("myUnique");
  ASSERT_TRUE(myUnique->node.registerNodeUnique(clientClass("Unique"), eTVex_RoleProxy, client()));
  GameObject* myTag7 = client()->add("myTag7");
  ASSERT_TRUE(myTag7->node.registerNodeByTag(clientClass("Tagged"), 7, eTVex_RoleProxy, client()));

  GameObject* u = serverObject("u", "Unique", TVEX_REG_UNIQUE);
  GameObject* t7 = serverObject("t7", "Tagged", TVEX_REG_TAG, 7);
  GameObject* t8 = serverObject("t8", "TagData", TVEX_REG_TAG, 8);
  t8->node.setAnnounceData(bitsStream("101"));
  GameObject* d1 = serverObject("d1", "DynData", TVEX_REG_DYNAMIC);
  d1->node.setAnnounceData(bitsStream("1100"));
  GameObject* d2 = serverObject("d2", "Dyn", TVEX_REG_DYNAMIC);
  d2->node.setOwner(sid, true);
  u->set(10, 1.5f, true, "unique");
  t7->set(7, 7.25f, false, "seven");
  t8->set(8, -8.5f, true, "eight");
  d1->set(-1, 0.125f, true, "dyn one");
  d2->set(2, 2.0f, false, "dyn two");

  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  ASSERT_TRUE(run([&] { return sameState(u) && sameState(t7) && sameState(t8) && sameState(d1) && sameState(d2); }));
  // Known nodes are linked as they are; the others come through the callbacks
  // with their announce data, their class in this side's numbering and the role.
  EXPECT_EQ(copyOf(u), myUnique);
  EXPECT_EQ(copyOf(t7), myTag7);
  std::string c = std::to_string(cid);
  EXPECT_TRUE(client()->has("tag " + c + " " + std::to_string(clientClass("TagData")) + " 1 8 [101]"));
  EXPECT_TRUE(client()->has("dynamic " + c + " " + std::to_string(clientClass("DynData")) + " 1 " +
                            std::to_string(d1->node.getNetworkID()) + " [1100]"));
  EXPECT_TRUE(client()->has("dynamic " + c + " " + std::to_string(clientClass("Dyn")) + " 2 " +
                            std::to_string(d2->node.getNetworkID()) + " null"));
  EXPECT_EQ(client()->count("tag "), 1);
  EXPECT_EQ(client()->count("dynamic "), 2);
  EXPECT_EQ(copyOf(d1)->node.getRole(), eTVex_RoleProxy);
  EXPECT_EQ(copyOf(d2)->node.getRole(), eTVex_RoleOwner);
  EXPECT_EQ(client()->TVex_getNode(d2->node.getNetworkID()), &copyOf(d2)->node);
  // The owner's input reaches the authority, and only the authority's.
  copyOf(d2)->input = 77;
  copyOf(d1)->input = 66;
  ASSERT_TRUE(run([&] { return d2->input == 77; }));
  run(30);
  EXPECT_EQ(d1->input, 0);
}

TEST_P(Nodes, ChangesOfEveryKindConvergeAndTheLastValueWins) {
  enterLevel(1011);
  std::vector<GameObject*> objects;
  for (int i = 0; i < 6; ++i) objects.push_back(serverObject(("o" + std::to_string(i)).c_str(), "Dyn", TVEX_REG_DYNAMIC));
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  for (int s = 0; s < 120; ++s) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      GameObject* o = objects[i];
      std::string n = "n" + std::to_string(s % 7) + "_" + std::to_string(i);
      o->set(std::int32_t(s * 1000 - 70000) * std::int32_t(i + 1), float(s) * 0.5f - float(i), (s + i) % 2 == 0,
             n.c_str());
    }
    tick();
  }
  ASSERT_TRUE(run([&] {
    for (GameObject* o : objects) {
      if (!sameState(o)) return false;
    }
    return true;
  }));
}

// One interpolated float and one interpolated integer.
struct Smooth {
  float f = 0;
  std::int32_t i = 0;
  TVex_Node node;
  Smooth() {
    node.beginReplicationSetup(2);
    node.addInterpolationFloat(&f, 23, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 1000.0f, nullptr, -1, -1, 0.5f);
    node.addInterpolationInt(&i, 20, true, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 100000, nullptr, -1, -1, 0.5f);
    node.endReplicationSetup();
  }
};

TEST_P(Nodes, InterpolatedValuesApproachWhatTheAuthoritySent) {
  enterLevel(1017);
  Smooth authority, copy;
  ASSERT_TRUE(authority.node.registerNodeUnique(serverClass("Unique"), eTVex_RoleAuthority, server()));
  ASSERT_TRUE(copy.node.registerNodeUnique(clientClass("Unique"), eTVex_RoleProxy, client()));
  authority.f = 1.0f;
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  // The first value received is taken as it is.
  ASSERT_TRUE(run([&] { return copy.f == 1.0f; }));
  authority.f = 100.0f;
  authority.i = -4000;
  // The copy moves toward the new values step by step, then lands on them.
  std::vector<float> seen;
  ASSERT_TRUE(run([&] {
    if (seen.empty() || seen.back() != copy.f) seen.push_back(copy.f);
    return copy.f == 100.0f && copy.i == -4000;
  }));
  EXPECT_GT(seen.size(), 3u);
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_GT(seen[k], seen[k - 1]);
}

// A 32-bit value that records, for every update it unpacks, the estimated
// send time it was handed.
class SendTimeProbe : public TVex_ReplicatorBasic {
 public:
  SendTimeProbe(std::int32_t* value, std::function<void(std::uint32_t)> seen)
      : TVex_ReplicatorBasic(new TVex_ReplicatorSetup(TVEX_REPFLAG_OWNEDSETUP, TVEX_RULE_AUTHORITY_TO_PROXY)),
        m_value(value),
        m_seen(std::move(seen)) {
    m_flags |= TVEX_REPLICATOR_INITIALIZED;
  }
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  bool checkState() override {
    bool changed = *m_value != m_last;
    m_last = *m_value;
    return changed;
  }
  void packData(TVex_BitStream* stream) override { stream->addInt(std::uint32_t(*m_value), 32); }
  void unpackData(TVex_BitStream* stream, bool store, std::uint32_t estimatedSendTime) override {
    std::int32_t v = std::int32_t(stream->getInt(32));
    if (store) *m_value = v;
    if (m_seen) m_seen(estimatedSendTime);
  }

 private:
  std::int32_t* m_value;
  std::int32_t m_last = 0;
  std::function<void(std::uint32_t)> m_seen;
};

// The estimated send time is the arrival time less half the average ping,
// rounded down: an odd average must not make it a millisecond earlier.
TEST_P(Nodes, EstimatedSendTimeIsArrivalLessHalfTheAveragePing) {
  enterLevel(1018);
  std::int32_t sent = 0;
  std::int32_t got = 0;
  TVex_Node authority;
  authority.beginReplicationSetup(1);
  authority.addReplicator(new SendTimeProbe(&sent, nullptr), true);
  authority.endReplicationSetup();
  TVex_Connection* link = client()->connection(cid);
  ASSERT_NE(link, nullptr);
  // The connection's statistics, writable: the test picks the average.
  TVex_ConnStats& stats = const_cast<TVex_ConnStats&>(link->getStats());
  std::uint32_t arrival = 0;
  struct Sample {
    std::uint32_t arrival, average, estimate;
  };
  std::vector<Sample> samples;
  TVex_Node proxy;
  proxy.beginReplicationSetup(1);
  proxy.addReplicator(new SendTimeProbe(&got, [&](std::uint32_t t) {
                        samples.push_back({arrival, stats.averagePing, t});
                      }),
                      true);
  proxy.endReplicationSetup();
  ASSERT_TRUE(authority.registerNodeUnique(serverClass("Unique"), eTVex_RoleAuthority, server()));
  ASSERT_TRUE(proxy.registerNodeUnique(clientClass("Unique"), eTVex_RoleProxy, client()));
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  // Off again before what it refers to goes, on every way out.
  std::shared_ptr<void> filterOff(nullptr, [this](void*) { dropIncoming(client(), nullptr); });
  dropIncoming(client(), [&](TVex_Packet* p) {
    arrival = p->getTime();
    // Odd; a ping this packet measures may change it before its node section is read.
    stats.averagePing = 41;
    return false;
  });
  for (int s = 1; s <= 40; ++s) {
    sent = s;
    tick();
  }
  ASSERT_TRUE(run([&] { return got == 40; }));
  int odd = 0;
  for (const Sample& m : samples) {
    EXPECT_EQ(m.estimate, m.arrival - m.average / 2) << "average " << m.average;
    odd += m.average % 2;
  }
  EXPECT_GT(odd, 0);
}

TEST_P(Nodes, WithLittleRoomTheMoreUrgentNodesGoFirst) {
  enterLevel(1012);
  // The client asks for small packets: a few entries fit in each.
  client()->TVex_requestDownstreamLimit(cid, 15, 40);
  std::vector<GameObject*> high, low;
  for (int i = 0; i < 16; ++i) {
    GameObject* h = serverObject(("h" + std::to_string(i)).c_str(), "Dyn", TVEX_REG_DYNAMIC);
    h->node.setUpdatePriority(100);
    high.push_back(h);
    low.push_back(serverObject(("l" + std::to_string(i)).c_str(), "Dyn", TVEX_REG_DYNAMIC));
  }
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  auto all = [&](std::vector<GameObject*>& v) {
    for (GameObject* o : v) {
      if (!sameState(o)) return false;
    }
    return true;
  };
  ASSERT_TRUE(run([&] { return all(high) && all(low); }));
  // The new size takes effect with the next bandwidth split.
  ASSERT_TRUE(run([&] { return server()->connection(sid)->bytesPerPacketInUse() == 40; }));
  std::uint32_t largest = 0;
  dropIncoming(client(), [&](TVex_Packet* p) {
    largest = std::max<std::uint32_t>(largest, p->getSize());
    return false;
  });
  run(10);
  for (GameObject* o : high) o->set(1, 1, true, "changed high");
  for (GameObject* o : low) o->set(2, 2, true, "changed low");
  ASSERT_TRUE(run([&] { return all(high); }));
  int lowDone = 0;
  for (GameObject* o : low) lowDone += sameState(o) ? 1 : 0;
  EXPECT_EQ(lowDone, 0);
  ASSERT_TRUE(run([&] { return all(low); }));
  // The room is a soft limit: the last entry may pass it, by one entry at most.
  EXPECT_LE(largest, 40u + 32u);
}

TEST_P(Nodes, EventsInEveryModeArriveOnceAndOrderedOnesInOrder) {
  enterLevel(1013);
  GameObject* d = serverObject("d", "Dyn", TVEX_REG_DYNAMIC);
  d->node.setOwner(sid, true);
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  ASSERT_TRUE(run([&] { return copyOf(d) != nullptr; }));
  auto payload = [](std::uint32_t v) {
    TVex_BitStream* bs = new TVex_BitStream(4);
    bs->addInt(v, 4);
    return bs;
  };
  for (std::uint32_t v = 1; v <= 5; ++v) ASSERT_TRUE(d->node.sendEvent(eTVex_ReliableOrdered, kBothWays, payload(v)));
  ASSERT_TRUE(d->node.sendEvent(eTVex_ReliableUnordered, kBothWays, payload(9)));
  ASSERT_TRUE(d->node.sendEventDirect(eTVex_Unreliable, payload(10), sid));
  GameObject* mine = copyOf(d);
  ASSERT_TRUE(mine->node.sendEventDirect(eTVex_ReliableOrdered, payload(12), cid));
  ASSERT_TRUE(run([&] { return mine->events.size() >= 7 && !d->events.empty(); }));
  run(20);
  std::vector<std::string> got;
  for (const std::string& e : mine->events) {
    if (e.compare(0, 2, "9 ") == 0) got.push_back(e.substr(e.find('[')));
  }
  // Ordered ones in order; the unordered and unreliable ones somewhere, once.
  std::vector<std::string> ordered;
  for (const std::string& g : got) {
    if (g != "[1001]" && g != "[0101]") ordered.push_back(g);
  }
  EXPECT_EQ(ordered, (std::vector<std::string>{"[1000]", "[0100]", "[1100]", "[0010]", "[1010]"}));
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(d->events, (std::vector<std::string>{"9 " + std::to_string(sid) + " [0011]"}));
}

TEST_P(Nodes, RemovedNodesAndLeavingALevel) {
  enterLevel(1014);
  GameObject* stays = serverObject("stays", "Dyn", TVEX_REG_DYNAMIC);
  stays->node.applyForTarnLevel(2);
  GameObject* goes = serverObject("goes", "Dyn", TVEX_REG_DYNAMIC);
  GameObject* onlyTwo = serverObject("onlyTwo", "Dyn", TVEX_REG_DYNAMIC);
  onlyTwo->node.applyForTarnLevel(2);
  onlyTwo->node.removeFromTarnLevel(1);
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  ASSERT_TRUE(run([&] { return copyOf(stays) && copyOf(goes); }));
  EXPECT_EQ(copyOf(onlyTwo), nullptr);
  std::string goesLabel = copyOf(goes)->label;
  std::uint32_t goesId = goes->node.getNetworkID();
  TVex_NodeRegistry& reg = TVex_Control_Private::of(server())->m_registry;
  std::int32_t before = reg.getNodeCount();
  // An event still queued goes out before the removal notice.
  TVex_BitStream* last = new TVex_BitStream(4);
  last->addInt(3, 2);
  ASSERT_TRUE(goes->node.sendEvent(eTVex_ReliableOrdered, kBothWays, last));
  client()->deleteRemoved = false;
  server()->destroy(goes);
  ASSERT_TRUE(run([&] { return client()->has("removed " + goesLabel); }));
  GameObject* gone = client()->find(goesLabel);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->events, (std::vector<std::string>{"9 " + std::to_string(cid) + " [11]",
                                                    "3 " + std::to_string(cid)}));
  // The server forgets the record once the removal is confirmed.
  ASSERT_TRUE(run([&] { return reg.getNodeCount() == before - 1; }));
  EXPECT_EQ(server()->TVex_getNode(goesId), nullptr);
  client()->destroy(gone);
  client()->deleteRemoved = true;

  // Level 2: the node of level 1 only leaves, the one of level 2 arrives.
  GameObject* other = serverObject("other", "Dyn", TVEX_REG_DYNAMIC);
  ASSERT_TRUE(run([&] { return copyOf(other) != nullptr; }));
  ASSERT_TRUE(enter(client(), cid, 2, TVEX_TARN_GRANTED));
  ASSERT_TRUE(run([&] { return copyOf(other) == nullptr && copyOf(onlyTwo) != nullptr; }));
  EXPECT_NE(copyOf(stays), nullptr);
  ASSERT_TRUE(run([&] { return other->node.getRelevantConnectionCount() == 0; }));
}

// Counts the replication hooks of one node.
struct CountingHooks : TVex_NodeReplicationInterceptor {
  int announces = 0;
  int removals = 0;
  std::vector<std::vector<std::uint32_t>> outgoing;  // replicator, event, other bits
  bool beforeAnnounce(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return ++announces, true; }
  bool beforeRemovalNotice(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return ++removals, true; }
  bool beforeOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*) override { return true; }
  void afterOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t r, std::uint32_t e,
                           std::uint32_t o) override {
    outgoing.push_back({r, e, o});
  }
  bool beforeIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeIncomingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*, std::uint32_t) override {
    return true;
  }
  void afterIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
};

TEST_P(Nodes, ALostAnnouncementIsMadeAgainAndTheHooksSeeEveryEntry) {
  enterLevel(1016);
  CountingHooks hooks;
  GameObject* o = serverObject("o", "Dyn", TVEX_REG_DYNAMIC);
  o->node.setReplicationInterceptor(&hooks);
  // The first packet that announces a dynamic node never arrives.
  bool dropped = false;
  dropIncoming(client(), [&](TVex_Packet* p) {
    if (dropped) return false;
    TVex_BitStream copy(*p->getData());
    if (!copy.getBool() || tvex_wire::readTypePrefix(&copy) != TVEX_PKT_DATA) return false;
    std::uint32_t seq = copy.getInt(4);
    copy.skipBits(seq == 8 ? 28 : 12);
    std::uint8_t w = std::uint8_t(copy.getInt(4));
    while (copy.getBool()) copy.getInt(w);
    // An entry that announces (1), of the dynamic kind (1).
    if (copy.getBool() && copy.getBool() && copy.getBool()) dropped = true;
    return dropped;
  });
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  ASSERT_TRUE(run([&] { return copyOf(o) != nullptr; }));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(hooks.announces, 2);
  EXPECT_EQ(client()->count("dynamic "), 1);
  // An entry with two 8-bit numbers and a 4-bit event: the counts split it.
  hooks.outgoing.clear();
  o->input = 0;
  o->hp = 0x55;
  TVex_BitStream* ev = new TVex_BitStream(1);
  ev->addInt(9, 4);
  o->node.sendEvent(eTVex_Unreliable, kBothWays, ev);
  ASSERT_TRUE(run([&] { return !hooks.outgoing.empty(); }));
  // hp takes 32 bits; the 4-bit event payload; the rest is entry bits.
  EXPECT_EQ(hooks.outgoing[0][0], 32u);
  EXPECT_EQ(hooks.outgoing[0][1], 4u);
  EXPECT_GT(hooks.outgoing[0][2], 0u);
  server()->destroy(o);
  run(30);
  EXPECT_EQ(hooks.removals, 0);  // a node that is gone calls no hook
}

TEST_P(Nodes, WithLostPacketsEverythingStillArrives) {
  enterLevel(1015);
  // The library's own bad network, both ways: one datagram in five lost,
  // the rest 100 ms late.
  for (GameControl* c : {server(), client()}) {
    c->TVex_simulateLoss(0, 0.2f);
    c->TVex_simulateLag(0, 100);
  }
  std::vector<GameObject*> objects;
  for (int i = 0; i < 8; ++i) objects.push_back(serverObject(("o" + std::to_string(i)).c_str(), "Dyn", TVEX_REG_DYNAMIC));
  GameObject* unique = serverObject("u", "Unique", TVEX_REG_UNIQUE);
  GameObject* myUnique = client()->add("myUnique");
  ASSERT_TRUE(myUnique->node.registerNodeUnique(clientClass("Unique"), eTVex_RoleProxy, client()));
  objects.push_back(unique);
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  // Events go to the links a node is announced on.
  ASSERT_TRUE(run([&] { return copyOf(objects[0]) != nullptr; }));
  for (int s = 0; s < 200; ++s) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      objects[i]->set(s * int(i + 1), float(s) / 4, s % 3 == 0, ("v" + std::to_string(s)).c_str());
    }
    if (s % 10 == 0) {
      TVex_BitStream* bs = new TVex_BitStream(4);
      bs->addInt(std::uint32_t(s / 10), 8);
      objects[0]->node.sendEvent(eTVex_ReliableOrdered, kBothWays, bs);
    }
    tick();
  }
  ASSERT_TRUE(run([&] {
    for (GameObject* o : objects) {
      if (!sameState(o)) return false;
    }
    return true;
  }));
  GameObject* copy = copyOf(objects[0]);
  ASSERT_TRUE(run([&] { return copy->events.size() == 20; }));
  for (std::size_t i = 0; i < copy->events.size(); ++i) {
    std::string bits;
    for (int b = 0; b < 8; ++b) bits += ((i >> b) & 1) ? '1' : '0';
    EXPECT_EQ(copy->events[i], "9 " + std::to_string(cid) + " [" + bits + "]") << i;
  }
  // Removals complete too.
  std::string label = copyOf(objects[3])->label;
  server()->destroy(objects[3]);
  ASSERT_TRUE(run([&] { return client()->find(label) == nullptr; }));
  TVex_NodeRegistry& reg = TVex_Control_Private::of(server())->m_registry;
  std::int32_t expected = std::int32_t(server()->objects.size()) + 1;  // and the connection's control node
  ASSERT_TRUE(run([&] { return reg.getNodeCount() == expected; }));
}

// Nodes whose tables are wider than a word keep whole sets beside their
// packet records and links: lost ones must be sent again all the same.
TEST_P(Nodes, WideTablesConvergeWithLostPackets) {
  struct Slots {
    ~Slots() { g_gameObjectSlots = 5; }
  } restore;
  g_gameObjectSlots = 80;
  enterLevel(1019);
  for (GameControl* c : {server(), client()}) c->TVex_simulateLoss(0, 0.3f);
  std::vector<GameObject*> objects;
  for (int i = 0; i < 6; ++i) objects.push_back(serverObject(("w" + std::to_string(i)).c_str(), "Dyn", TVEX_REG_DYNAMIC));
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_GRANTED));
  for (int s = 0; s < 100; ++s) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if ((s + int(i)) % 3 == 0) objects[i]->set(s * int(i + 1), float(s) / 8, s % 2 == 0, ("w" + std::to_string(s)).c_str());
    }
    tick();
  }
  ASSERT_TRUE(run([&] {
    for (GameObject* o : objects) {
      if (!sameState(o)) return false;
    }
    return true;
  }));
}

}  // namespace
