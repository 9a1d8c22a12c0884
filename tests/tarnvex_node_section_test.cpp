// The node section of data packets: golden bits of its forms, as the
// layout tables give them, and hostile sections. Each protocol error
// closes only the connection that made it; a malformed section is dropped
// and the connection goes on; an entry for a node that is not this
// connection's changes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/tarnvex_traffic.h"
#include "tarnvex/tarnvex_node_interceptor.h"
#include "tarnvex_node_events.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_replication_helpers.h"

using namespace tvex_wire;

namespace {

TEST(NodeSectionWire, EmptySectionAndIdWidths) {
  TVex_BitStream bs(4);
  writeEmptyNodeSection(&bs);
  EXPECT_EQ(bitsOf(bs), "0000" "0" "0");
  const std::pair<std::uint32_t, std::uint8_t> widths[] = {{0, 0}, {1, 1}, {5, 3}, {8, 4}, {32767, 15}};
  for (const auto& w : widths) EXPECT_EQ(bitLength(w.first), w.second) << w.first;
}

struct AnnounceCase {
  const char* name;
  NodeAnnouncement a;
  const char* data;  // null: the class carries no announce data
  std::string bits;
};

// The size check before an entry is kept reads the size without writing
// the end bit where it can. Model: write the bit, measure, take it back; at
// every bit count up to past the longest stream that has a size.
TEST(NodeSectionWire, SizeWithEndIsTheSizeAfterTheEndBit) {
  TVex_BitStream bs(0);
  for (std::uint32_t n = 0; n < 4100u * 8u; ++n) {
    TVex_BitStream model(bs);
    model.addBool(false);
    ASSERT_EQ(tvexSizeWithEnd(&bs), model.getSizeHint()) << n << " bits";
    ASSERT_EQ(bs.getBitCount(), n);
    bs.addBool(n % 3 == 0);
  }
}

TEST(NodeSectionWire, AnnouncementsOfEveryKind) {
  // Class ids in 2 bits, node ids in 3.
  const AnnounceCase cases[] = {
      {"unique", {kAnnounceUnique, 0, 2, 5, false}, nullptr, "1" "00" + lsb(2, 2) + lsb(5, 3) + "0"},
      {"tag", {kAnnounceTag, 0xA5, 3, 1, true}, nullptr, "1" "01" + lsb(0xA5, 32) + lsb(3, 2) + lsb(1, 3) + "1"},
      {"tag with data", {kAnnounceTag, 7, 1, 2, false}, "101",
       "1" "01" + lsb(7, 32) + lsb(1, 2) + lsb(2, 3) + "0" + lsb(3, 16) + "101"},
      {"dynamic", {kAnnounceDynamic, 0, 2, 6, false}, nullptr, "1" "1" + lsb(2, 2) + lsb(6, 3) + "0"},
      {"dynamic with data", {kAnnounceDynamic, 0, 2, 7, true}, "0011",
       "1" "1" + lsb(2, 2) + lsb(7, 3) + "1" + lsb(4, 16) + "0011"},
      {"dynamic with empty data", {kAnnounceDynamic, 0, 1, 3, false}, "",
       "1" "1" + lsb(1, 2) + lsb(3, 3) + "0" + lsb(0, 16)},
  };
  for (const AnnounceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVex_BitStream bs(16);
    writeAnnouncement(&bs, c.a, 2, 3);
    TVex_BitStream* data = c.data ? streamOf(c.data) : nullptr;
    if (c.data) {
      EXPECT_TRUE(writeAnnounceData(&bs, data));
    }
    EXPECT_EQ(bitsOf(bs), c.bits);
    // And back: the reader ends right after the data, whatever it holds.
    bs.addBool(true);
    EXPECT_TRUE(bs.getBool());
    NodeAnnouncement back{};
    ASSERT_TRUE(readAnnouncement(&bs, &back, 2, 3));
    EXPECT_EQ(back.kind, c.a.kind);
    EXPECT_EQ(back.tag, c.a.kind == kAnnounceTag ? c.a.tag : 0u);
    EXPECT_EQ(back.classId, c.a.classId);
    EXPECT_EQ(back.id, c.a.id);
    EXPECT_EQ(back.owner, c.a.owner);
    if (c.data) {
      TVex_BitStream* got = readAnnounceData(&bs);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(bitsOf(*got), c.data);
      delete got;
    }
    EXPECT_TRUE(bs.getBool());
    EXPECT_FALSE(bs.hasReadFailed());
    delete data;
  }
  // A length beyond what is left is refused, nothing allocated.
  TVex_BitStream shortData(4);
  shortData.addInt(200, 16);
  shortData.addInt(1, 3);
  EXPECT_EQ(readAnnounceData(&shortData), nullptr);
}

TEST(NodeSectionWire, ClassExchangeEvents) {
  // W = 2 and W = 3.
  for (std::uint8_t w : {std::uint8_t(2), std::uint8_t(3)}) {
    SCOPED_TRACE(int(w));
    TVex_BitStream entry(16);
    writeClassEntry(&entry, "Ab", 3, w, true);
    EXPECT_EQ(bitsOf(entry), lsb(2, 9) + lsb('A', 8) + lsb('b', 8) + lsb(3, w) + "1");
    const char* name = nullptr;
    std::uint32_t id = 0;
    bool last = false;
    ASSERT_TRUE(readClassEntry(&entry, &name, &id, w, &last));
    EXPECT_STREQ(name, "Ab");
    EXPECT_EQ(id, 3u);
    EXPECT_TRUE(last);
    TVex_BitStream answer(4);
    writeClassAnswer(&answer, 0, w);
    EXPECT_EQ(bitsOf(answer), lsb(0, w));
  }
}

// ---------------------------------------------------------------- sections on the wire

class Sections : public Replication {
 protected:
  // Everything after a data packet's sequence header.
  static bool sectionOf(TVex_Packet* p, std::string* bits) {
    TVex_BitStream copy(*p->getData());
    if (!copy.getBool() || readTypePrefix(&copy) != TVEX_PKT_DATA) return false;
    std::uint32_t seq = copy.getInt(4);
    copy.skipBits(12);
    if (seq == 8) copy.skipBits(16);
    *bits = remainingBits(&copy);
    return true;
  }
  // Queues a data packet whose node section is these bits on the connection.
  void sendSection(GameControl* from, std::uint32_t id, const std::string& bits) {
    QueuedPacket* q = nullptr;
    ASSERT_TRUE(run([&] {
      TVex_Connection* c = from->connection(id);
      q = c ? c->createPacket(TVEX_PKT_DATA, TVEX_KIND_SEQUENCED) : nullptr;
      return q != nullptr;
    }));
    for (char b : bits) q->packet->getData()->addBool(b == '1');
  }
  // A client connected and in level 1.
  void join(GameControl* c, std::uint32_t* cid, std::uint32_t* sid) {
    connect(c, cid, sid);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(c->TVex_requestTarnMode(*cid, 1));
    std::string line = "tarnresult " + std::to_string(*cid) + " 0 1 []";
    ASSERT_TRUE(run([&] { return c->has(line); }));
  }
  static std::string event(const std::string& payload) {
    TVex_BitStream bs(16);
    tvex_eventwire::Header h{false, kNoSequence, eTVex_EventUser, 0, std::uint32_t(payload.size())};
    tvex_eventwire::writeHeader(&bs, h, 0);
    TVex_BitStream* data = streamOf(payload);
    tvex_eventwire::writePayload(&bs, eTVex_EventUser, data);
    delete data;
    return bitsOf(bs);
  }
};
INSTANTIATE_TEST_SUITE_P(Transports, Sections, ::testing::Values(Transport::Local, Transport::Udp), transportName);

TEST_P(Sections, TheControlNodesAnnouncementAndItsRemovalNoticeBitForBit) {
  start(1020);
  server()->registerClasses({"Ship"});  // the client lacks it: the change fails and the node leaves again
  std::vector<std::string> seen;
  dropIncoming(client(), [&](TVex_Packet* p) {
    std::string bits;
    if (sectionOf(p, &bits) && bits != "000000") seen.push_back(bits);
    return false;
  });
  std::uint32_t cid = 0, sid = 0;
  connect(client(), &cid, &sid);
  ASSERT_TRUE(enter(client(), cid, 1, TVEX_TARN_CLASSMISMATCH));
  ASSERT_TRUE(run([&] { return !seen.empty() && seen.back().compare(0, 7, lsb(1, 4) + "1" + lsb(1, 1) + "0") == 0; }));
  ASSERT_FALSE(seen.empty());
  // The server's control node for connection 1 has local id 1, so W = 1;
  // the client has one class, so class ids take 1 bit. Tag kind, the
  // connection id as tag, owner, no replicator data, no events.
  EXPECT_EQ(seen.front(),
            lsb(1, 4) + "0" + "1" + "1" + "01" + lsb(sid, 32) + lsb(1, 1) + lsb(1, 1) + "1" + "1" + "0" + "0");
}

TEST_P(Sections, MalformedSectionsAreDroppedAndTheConnectionGoesOn) {
  start(1021);
  server()->registerClasses({"Obj"});
  client()->registerClasses({"Obj"});
  GameObject* o = server()->add("o");
  ASSERT_TRUE(o->node.registerNodeDynamic(2, server()));
  std::uint32_t cid = 0, sid = 0;
  join(client(), &cid, &sid);
  ASSERT_TRUE(run([&] { return client()->byNetworkId(o->node.getNetworkID()) != nullptr; }));
  std::uint32_t id = o->node.getNetworkID();
  const std::string cases[] = {
      "",                                    // no section at all
      "1111",                                // a width, then nothing
      lsb(15, 4) + "1" + lsb(9, 7),          // a removal notice cut short
      lsb(4, 4) + "0" + "1" + lsb(id, 4),    // an entry cut short
      // An event whose payload claims more than the packet holds.
      lsb(4, 4) + "0" + "1" + lsb(id, 4) + "0" + "1" + "0" + "1" + "1" + lsb(200, 16) + "000",
  };
  int dropped = TVex_Control_Private::of(server())->getDroppedCount();
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    sendSection(client(), cid, c);
    ASSERT_TRUE(run([&] { return int(TVex_Control_Private::of(server())->getDroppedCount()) > dropped; }));
    dropped = TVex_Control_Private::of(server())->getDroppedCount();
  }
  // A removal notice for nothing only logs.
  sendSection(client(), cid, lsb(15, 4) + "1" + lsb(30000, 15) + "0" + "0");
  ASSERT_TRUE(run([&] { return logHas("node not found: local id[30000]"); }));
  // Still connected and replicating.
  o->set(5, 5, true, "still");
  ASSERT_TRUE(run([&] { return client()->byNetworkId(id)->state() == o->state(); }));
  EXPECT_EQ(client()->count("closed"), 0);
  EXPECT_EQ(server()->count("closed"), 0);
}

TEST_P(Sections, AnUnknownNodeClosesOnlyTheConnectionThatNamedIt) {
  start(1022);
  server()->registerClasses({"Obj"});
  client()->registerClasses({"Obj"});
  GameControl* other = static_cast<GameControl*>(addClient("other", false));
  other->registerClasses({"Obj"});
  GameObject* o = server()->add("o");
  ASSERT_TRUE(o->node.registerNodeDynamic(2, server()));
  std::uint32_t cid = 0, sid = 0, oid = 0, osid = 0;
  join(client(), &cid, &sid);
  join(other, &oid, &osid);
  // Another connection's control node is no node of this one: its entry
  // is read past. Here it carries a forged class answer.
  std::uint32_t victim = privateLocalId(server()->connection(osid)->getControlNode());
  sendSection(client(), cid, lsb(15, 4) + "0" + "1" + lsb(victim, 15) + "0" + event(lsb(3, 2)) + "0" + "0");
  run(30);
  EXPECT_EQ(client()->count("closed"), 0);
  EXPECT_FALSE(logHas("unknown class on client"));
  // A node that does not exist: the connection is closed.
  sendSection(client(), cid, lsb(15, 4) + "0" + "1" + lsb(31000, 15) + "0" + "0" + "0");
  ASSERT_TRUE(run([&] { return server()->count("closed " + std::to_string(sid)) == 1; }));
  EXPECT_TRUE(logHas("node not found[31000]! Disconnecting!"));
  // The other client is still served.
  o->set(9, 9, true, "served");
  ASSERT_TRUE(run([&] {
    GameObject* copy = other->byNetworkId(o->node.getNetworkID());
    return copy && copy->state() == o->state();
  }));
  EXPECT_EQ(server()->count("closed " + std::to_string(osid)), 0);
}

struct ClientErrorCase {
  const char* name;
  const char* dynamicMode;
  const char* serverClass;  // null: an id the exchange never gave
  std::uint32_t kind;
  const char* line;
};

TEST_P(Sections, ProtocolErrorsOfTheServerCloseTheClientsConnection) {
  start(1023);
  server()->registerClasses({"Lonely", "Dyn"});
  client()->registerClasses({"Lonely", "Dyn"});
  const ClientErrorCase cases[] = {
      {"unknown class", "ok", nullptr, kAnnounceDynamic, "has unknown class [0]! Disconnecting!"},
      {"unique class without node", "ok", "Lonely", kAnnounceUnique, "no instance of unique class <Lonely> found!"},
      {"dynamic node not registered", "none", "Dyn", kAnnounceDynamic,
       "requested dynamic node [9] has not been found for class [3]"},
      {"dynamic node of another class", "wrongclass", "Dyn", kAnnounceDynamic,
       "requested dynamic node [9] has wrong class [4], expected [3]"},
      {"unknown node", "ok", "Dyn", 99, "node not found[9]! Disconnecting!"},
  };
  for (const ClientErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t cid = 0, sid = 0;
    join(client(), &cid, &sid);
    ASSERT_FALSE(HasFatalFailure());
    client()->dynamicMode = c.dynamicMode;
    // Class ids take 2 bits on this connection: 3 classes on the client.
    std::uint32_t cls = c.serverClass ? server()->TVex_getClassID(c.serverClass) : 0;
    std::string entry = c.kind == 99 ? "0" + lsb(9, 4) + "0"
                                     : std::string("1") + (c.kind == kAnnounceDynamic ? "1" : "00") + lsb(cls, 2) +
                                           lsb(9, 4) + "0";
    sendSection(server(), sid, lsb(4, 4) + "0" + "1" + entry + "0" + "0" + "0");
    ASSERT_TRUE(run([&] { return client()->count("closed " + std::to_string(cid)) == 1; }));
    EXPECT_TRUE(logHas(c.line));
  }
}

TEST_P(Sections, NoDatagramOutgrowsItsLimitAndAHugeEntryIsSkippedNotStuck) {
  start(1024);
  for (GameControl* c : {server(), client()}) {
    c->TVex_registerClass("Big", TVEX_CLASSFLAG_ANNOUNCEDATA);
    c->TVex_registerClass("Small", 0);
  }
  // Announce data near the datagram's size: its node can never be announced.
  GameObject* huge = server()->add("huge");
  TVex_BitStream* data = new TVex_BitStream(1100);
  for (int i = 0; i < 1050 * 8; ++i) data->addBool(i % 3 == 0);
  huge->node.setAnnounceData(data);
  ASSERT_TRUE(huge->node.registerNodeDynamic(2, server()));
  std::vector<GameObject*> small;
  for (int i = 0; i < 30; ++i) {
    GameObject* s = server()->add("s" + std::to_string(i));
    ASSERT_TRUE(s->node.registerNodeDynamic(3, server()));
    small.push_back(s);
  }
  std::uint32_t largest = 0;
  dropIncoming(client(), [&](TVex_Packet* p) {
    largest = std::max<std::uint32_t>(largest, p->getSize());
    return false;
  });
  std::uint32_t cid = 0, sid = 0;
  join(client(), &cid, &sid);
  ASSERT_TRUE(run([&] {
    for (GameObject* s : small) {
      if (!client()->byNetworkId(s->node.getNetworkID())) return false;
    }
    return true;
  }));
  // Large events on every small node fill each packet to its end.
  for (GameObject* s : small) {
    TVex_BitStream* ev = new TVex_BitStream(600);
    for (int i = 0; i < 600 * 8; ++i) ev->addBool(i % 2 == 0);
    s->node.sendEvent(eTVex_ReliableOrdered, kBothWays, ev);
  }
  ASSERT_TRUE(run([&] {
    for (GameObject* s : small) {
      GameObject* copy = client()->byNetworkId(s->node.getNetworkID());
      if (!copy || copy->events.empty()) return false;
    }
    return true;
  }));
  EXPECT_LE(largest, std::uint32_t(kMaxDatagramBytes));
  EXPECT_EQ(client()->byNetworkId(huge->node.getNetworkID()), nullptr);
  EXPECT_TRUE(logHas("is longer than 65535 bits; not announced") ||
              logHas("does not fit into a datagram; not sent"));
}

// Runs application code once, in the hook before a node's next entry.
class EntryHook : public TVex_NodeReplicationInterceptor {
 public:
  std::function<void()> once;
  bool beforeAnnounce(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeRemovalNotice(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override {
    std::function<void()> f = std::move(once);
    once = nullptr;
    if (f) f();
    return true;
  }
  bool beforeOutgoingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*) override { return true; }
  void afterOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
  bool beforeIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeIncomingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*, std::uint32_t) override {
    return true;
  }
  void afterIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
};

// A hook of one entry ends the link of a node written later in the same
// packet and links it again, or ends its own: the writer goes on with the
// link that is there now (never the one that went), and the copies still
// follow their nodes.
TEST_P(Sections, HooksThatEndOrRemakeLinksInsideAPacketLeaveNoStaleLinkBehind) {
  start(1025);
  for (GameControl* c : {server(), client()}) c->TVex_registerClass("Small", 0);
  GameObject* first = server()->add("first");
  GameObject* second = server()->add("second");
  ASSERT_TRUE(first->node.registerNodeDynamic(2, server()));
  ASSERT_TRUE(second->node.registerNodeDynamic(2, server()));
  // The first goes first in every packet.
  first->node.setUpdatePriority(1000);
  std::uint32_t cid = 0, sid = 0;
  join(client(), &cid, &sid);
  ASSERT_FALSE(HasFatalFailure());
  auto copyShows = [&](GameObject* o) {
    GameObject* copy = client()->byNetworkId(o->node.getNetworkID());
    return copy && copy->state() == o->state();
  };
  ASSERT_TRUE(run([&] { return copyShows(first) && copyShows(second); }));
  EntryHook hook;
  first->node.setReplicationInterceptor(&hook);
  TVex_Node_Private* secondRecord = TVex_Node_Private::of(&second->node);
  const std::uint32_t oldSerial = secondRecord->findLink(sid)->serial;
  hook.once = [&] {
    EXPECT_TRUE(secondRecord->removeConnection(sid, true));
    EXPECT_TRUE(secondRecord->addConnection(sid));
  };
  first->set(11, 1.5f, true, "one");
  second->set(22, 2.5f, true, "two");
  ASSERT_TRUE(run([&] { return !hook.once && copyShows(first) && copyShows(second); }));
  ASSERT_NE(secondRecord->findLink(sid), nullptr);
  EXPECT_NE(secondRecord->findLink(sid)->serial, oldSerial);
  // Its own link, ended before its entry is written: the entry is taken back.
  TVex_Node_Private* firstRecord = TVex_Node_Private::of(&first->node);
  hook.once = [&] { EXPECT_TRUE(firstRecord->removeConnection(sid, true)); };
  first->set(33, 3.5f, false, "three");
  second->set(44, 4.5f, false, "four");
  ASSERT_TRUE(run([&] { return !hook.once && copyShows(second); }));
  EXPECT_EQ(firstRecord->findLink(sid), nullptr);
  run([&] {
    TVex_RegistryStep step(firstRecord->registry);
    return firstRecord->addConnection(sid);
  }, 1);
  ASSERT_TRUE(run([&] { return copyShows(first); }));
}

// The writer visits only the links on their connection's work list. Model:
// a link has work as the writer sees it (TVex_Node_ConnState::hasWork);
// after every change, and after every step of traffic that loses packets
// both ways, each such link of every connection on both sides is listed.
// The changes: values, events, removals, must-sync switched, levels left
// and entered again, owners, private nodes, objects with delayed items
// made and destroyed, an owner's input.
TEST_P(Sections, EveryLinkWithWorkIsListedThroughRandomTraffic) {
  start(1030);
  const unsigned seed = 20270102;
  std::printf("link work seed %u\n", seed);
  std::mt19937 rng(seed);
  std::vector<GameControl*> clients{client()};
  for (int i = 0; i < 2; ++i) clients.push_back(static_cast<GameControl*>(addClient("c" + std::to_string(i), false)));
  server()->registerClasses({"Obj"});
  for (GameControl* c : clients) c->registerClasses({"Obj"});
  std::vector<GameObject*> objects;
  auto make = [&](const std::string& label, bool delays) {
    server()->objects.emplace_back(new GameObject(label, delays ? 40 : -1, delays ? 200 : -1));
    objects.push_back(server()->objects.back().get());
    return objects.back()->node.registerNodeDynamic(2, server());
  };
  // Enough that the lists of still links are short beside their indexes.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(make("o" + std::to_string(i), i % 4 == 0));
  std::vector<std::uint32_t> cids(clients.size()), sids(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    join(clients[i], &cids[i], &sids[i]);
    ASSERT_FALSE(HasFatalFailure());
  }
  int lossPercent = 0;
  auto lose = [&](TVex_Packet*) { return lossPercent > 0 && int(rng() % 100) < lossPercent; };
  // Off again before what they refer to goes, on every way out.
  std::shared_ptr<void> filtersOff(nullptr, [&](void*) {
    dropIncoming(server(), nullptr);
    for (GameControl* c : clients) dropIncoming(c, nullptr);
  });
  dropIncoming(server(), lose);
  for (GameControl* c : clients) dropIncoming(c, lose);

  auto expectListed = [&](const char* when, int op) {
    auto check = [&](GameControl* c, std::uint32_t id) {
      const TVex_Node_ConnState* l = tvexNodeRegistryOf(c)->findUnlistedWork(id);
      ASSERT_EQ(l, nullptr) << when << " op " << op << ": connection " << id << " node " << l->node->local_id
                            << " flags " << l->flags << " events " << l->events.event_queue.getCount();
    };
    for (std::size_t i = 0; i < clients.size(); ++i) {
      check(server(), sids[i]);
      check(clients[i], cids[i]);
    }
  };
  auto payload = [&] {
    TVex_BitStream* bs = new TVex_BitStream(4);
    bs->addInt(rng() % 16, 4);
    return bs;
  };
  auto anyNode = [&]() -> TVex_Node* { return &objects[rng() % objects.size()]->node; };
  const eTVex_SendMode modes[] = {eTVex_ReliableOrdered, eTVex_ReliableUnordered, eTVex_Unreliable};
  for (int op = 0; op < 400; ++op) {
    const std::size_t who = rng() % clients.size();
    switch (rng() % 12) {
      case 0:
      case 1: {
        GameObject* o = objects[rng() % objects.size()];
        o->set(std::int32_t(rng() % 1000), float(rng() % 50), rng() % 2 == 0, "v");
        break;
      }
      case 2:
        if (rng() % 2) {
          anyNode()->sendEvent(modes[rng() % 3], kBothWays, payload());
        } else {
          anyNode()->sendEventDirect(modes[rng() % 3], payload(), sids[who]);
        }
        break;
      case 3: {
        // A copy on a client sends one back.
        GameObject* copy = clients[who]->byNetworkId(anyNode()->getNetworkID());
        if (copy) copy->node.sendEventDirect(eTVex_ReliableOrdered, payload(), cids[who]);
        break;
      }
      case 4:
        if (objects.size() > 3) {
          std::size_t k = rng() % objects.size();
          server()->destroy(objects[k]);
          objects.erase(objects.begin() + std::ptrdiff_t(k));
        }
        break;
      case 5:
        ASSERT_TRUE(make("n" + std::to_string(op), rng() % 2 == 0));
        break;
      case 6:
        anyNode()->setMustSync(rng() % 2 == 0, std::uint16_t(1 + rng() % 3));
        break;
      case 7: {
        TVex_Node* n = anyNode();
        if (rng() % 2) {
          n->removeFromTarnLevel(1);
        } else {
          n->applyForTarnLevel(1);
        }
        break;
      }
      case 8:
        anyNode()->setOwner(sids[who], rng() % 2 == 0);
        break;
      case 9:
        lossPercent = lossPercent ? 0 : 30;
        break;
      case 10:
        anyNode()->setPrivate(rng() % 4 == 0);
        break;
      default: {
        // An owner's input goes the other way.
        for (auto& copy : clients[who]->objects) {
          if (copy->node.getRole() == eTVex_RoleOwner) copy->input = std::int32_t(rng() % 200);
        }
        break;
      }
    }
    expectListed("after the change", op);
    if (HasFatalFailure()) return;
    tick();
    expectListed("after the step", op);
    if (HasFatalFailure()) return;
  }
  // Once the loss stops, every copy a client keeps comes to show its object.
  lossPercent = 0;
  for (GameObject* o : objects) {
    o->node.setPrivate(false);
    o->set(7, 7, true, "last");
  }
  ASSERT_TRUE(run([&] {
    for (GameObject* o : objects) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const TVex_Node_ConnState* l = TVex_Node_Private::of(&o->node)->findLink(sids[i]);
        if (!l || (l->flags & TVEX_CONNSTATE_REMOVING)) continue;
        GameObject* copy = clients[i]->byNetworkId(o->node.getNetworkID());
        if (!copy || copy->state() != o->state()) return false;
      }
    }
    return true;
  }));
}

}  // namespace
