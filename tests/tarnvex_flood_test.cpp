// A flood of connection requests from thousands of source ports must leave
// the server's state bounded, keep established links working and let a real
// client connect: a full table of half-open connections gives way to a new
// request by ending its oldest entry that never heard from its peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex_connection.h"
#include "tarnvex_connection_wire.h"
#include "tarnvex_control_private.h"
#include "tarnvex_packet.h"

namespace {

using RequestFlood = TwoControls;
using HalfOpenTable = TwoControls;

constexpr int kEvictedByFlood = 1000;
constexpr int kFloodRequests = kMaxHalfOpenConnections + kEvictedByFlood;
constexpr std::uint16_t kForgedPortBase = 20000;

// Hands the server a datagram from a local port nobody binds, so that what
// it answers goes nowhere.
void deliverFrom(TVex_Control* server, std::uint16_t port, TVex_BitStream* body) {
  TVex_Packet* p = new TVex_Packet(body);
  p->getSourceAddress()->setType(eTVex_AddressLocal);
  p->getSourceAddress()->setPort(port);
  p->setTime(TarnVex::getTime());
  TVex_Control_Private::of(server)->processPacket(p);
  delete p;
}

// A connection request as a client with control-id size 0 writes it: it
// has received nothing yet.
TVex_BitStream* requestBody() {
  std::uint8_t none[tvex_wire::kSeqCount] = {};
  TVex_BitStream* bs = new TVex_BitStream(64);
  bs->addBool(true);
  tvex_wire::writeTypePrefix(bs, TVEX_PKT_REQUEST);
  tvex_wire::writeSequenceHeader(bs, 0, tvex_wire::makeAckField(-1, none), 0);
  tvex_wire::writeConnectRequest(bs, tvex_wire::ConnectRequest{tvex_wire::kProtocolVersion, false, 15, 200, 1, 0}, 0);
  return bs;
}

// An ack-only packet: naming the server's first number (its answer) as
// received, or naming nothing.
TVex_BitStream* ackBody(bool answerReceived) {
  std::uint8_t received[tvex_wire::kSeqCount] = {};
  received[0] = 1;
  TVex_BitStream* bs = new TVex_BitStream(16);
  bs->addBool(false);
  bs->addBool(true);
  tvex_wire::writeAckField(bs, tvex_wire::makeAckField(answerReceived ? 0 : -1, received));
  return bs;
}

std::string closedTimedOut(std::uint32_t id) { return "closed " + std::to_string(id) + " 1 []"; }

}  // namespace

// Forged sources are local ports nobody binds, so the answers to them go
// nowhere and no datagram leaves the process.
INSTANTIATE_TEST_SUITE_P(Transports, RequestFlood, ::testing::Values(Transport::Local), transportName);
INSTANTIATE_TEST_SUITE_P(Local, HalfOpenTable, ::testing::Values(Transport::Local), transportName);

TEST_P(RequestFlood, HalfOpenConnectionsAreCappedAndExpire) {
  start(40);
  std::uint32_t established = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));

  // Take a genuine request from a second client as the template.
  RecordingControl* flooder = addClient("flooder", false);
  TVex_BitStream* request = nullptr;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    if (!request && connectionPacketType(p) == TVEX_PKT_REQUEST) request = p->getData()->Duplicate();
    return request != nullptr;
  });
  flooder->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return request != nullptr; }));
  dropIncoming(m_server.get(), nullptr);
  m_extraClients.clear();

  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  for (int i = 0; i < kFloodRequests; ++i) {
    deliverFrom(m_server.get(), std::uint16_t(kForgedPortBase + i), request->Duplicate());
    // Exact duplicates are dropped, not answered twice.
    if (i == 0) deliverFrom(m_server.get(), kForgedPortBase, request->Duplicate());
  }
  delete request;
  // Every request was heard; the oldest ones gave way, each with the close
  // of a timeout, and no half-open entry holds a node.
  EXPECT_EQ(m_server->count("request"), 1 + kFloodRequests);
  EXPECT_EQ(sp->m_connections.getCount(), 1 + kMaxHalfOpenConnections);
  EXPECT_EQ(sp->getHalfOpenCount(), kMaxHalfOpenConnections);
  EXPECT_EQ(sp->m_registry.getNodeCount(), 1);
  EXPECT_EQ(m_server->count("closed"), kEvictedByFlood);
  EXPECT_TRUE(m_server->has(closedTimedOut(established + 1)));
  EXPECT_TRUE(m_server->has(closedTimedOut(established + kEvictedByFlood)));
  EXPECT_FALSE(m_server->has(closedTimedOut(established + kEvictedByFlood + 1)));
  EXPECT_FALSE(m_server->has(closedTimedOut(established)));
  EXPECT_EQ(logCount("the oldest silent one gives way"), int(kLogLinesPerOwner));

  // The established link keeps working through the flood's lifetime.
  m_stepMs = 100;
  ASSERT_TRUE(m_client->TVex_sendData(established, streamOf("1"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return sp->m_connections.getCount() == 1; }, 400));
  EXPECT_EQ(m_server->data, (std::vector<std::string>{"1"}));
  EXPECT_EQ(m_server->count("closed"), kEvictedByFlood);
  EXPECT_EQ(sp->getHalfOpenCount(), 0);

  RecordingControl* late = addClient("late", false);
  m_stepMs = 10;
  late->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 2; }));
  EXPECT_EQ(late->count("result 1 0"), 1);
}

TEST_P(HalfOpenTable, FullTableEndsItsOldestSilentEntryWhoseLaterAckIsUnknown) {
  start(41);
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  sp->setMaxHalfOpenForTesting(3);
  for (std::uint16_t i = 0; i < 3; ++i) deliverFrom(m_server.get(), std::uint16_t(kForgedPortBase + i), requestBody());
  pump(1);  // the accepts go out
  ASSERT_EQ(m_server->count("request"), 3);
  ASSERT_EQ(sp->getHalfOpenCount(), 3);

  deliverFrom(m_server.get(), kForgedPortBase + 3, requestBody());
  EXPECT_EQ(m_server->events.back(), "request 4 []");
  EXPECT_EQ(m_server->count("closed"), 1);
  EXPECT_TRUE(m_server->has(closedTimedOut(1)));
  EXPECT_EQ(m_server->TVex_getPeer(1), nullptr);
  EXPECT_EQ(sp->getHalfOpenCount(), 3);
  EXPECT_EQ(sp->m_connections.getCount(), 3);

  // The evicted source's ack makes nothing; the same ack from an entry
  // still there establishes it.
  deliverFrom(m_server.get(), kForgedPortBase, ackBody(true));
  pump(1);
  EXPECT_EQ(m_server->count("spawned"), 0);
  EXPECT_EQ(sp->m_connections.getCount(), 3);
  deliverFrom(m_server.get(), kForgedPortBase + 1, ackBody(true));
  pump(1);
  EXPECT_EQ(m_server->events.back(), "spawned 2");
  EXPECT_EQ(sp->getHalfOpenCount(), 2);
  EXPECT_EQ(sp->m_registry.getNodeCount(), 1);
}

TEST_P(HalfOpenTable, EntryThatHeardFromItsPeerIsNeverEvicted) {
  start(42);
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  sp->setMaxHalfOpenForTesting(2);
  deliverFrom(m_server.get(), kForgedPortBase, requestBody());      // id 1
  deliverFrom(m_server.get(), kForgedPortBase + 1, requestBody());  // id 2
  pump(1);
  // The oldest one hears from its peer (an ack naming nothing, so it stays
  // half-open); a resent request counts for nothing.
  deliverFrom(m_server.get(), kForgedPortBase, ackBody(false));
  deliverFrom(m_server.get(), kForgedPortBase + 1, requestBody());
  ASSERT_EQ(m_server->count("request"), 2);

  deliverFrom(m_server.get(), kForgedPortBase + 2, requestBody());  // id 3, evicts 2
  deliverFrom(m_server.get(), kForgedPortBase + 3, requestBody());  // id 4, evicts 3
  EXPECT_EQ(m_server->count("closed"), 2);
  EXPECT_TRUE(m_server->has(closedTimedOut(2)));
  EXPECT_TRUE(m_server->has(closedTimedOut(3)));
  EXPECT_NE(m_server->TVex_getPeer(1), nullptr);

  // With every entry heard from, a newcomer is dropped before it is made.
  deliverFrom(m_server.get(), kForgedPortBase + 3, ackBody(false));
  for (std::uint16_t i = 4; i < 10; ++i) deliverFrom(m_server.get(), std::uint16_t(kForgedPortBase + i), requestBody());
  EXPECT_EQ(logCount("dropped connection request: too many connections being set up"), int(kLogLinesPerOwner));
  EXPECT_EQ(m_server->count("request"), 4);
  EXPECT_EQ(m_server->count("closed"), 2);
  EXPECT_EQ(sp->m_connections.getCount(), 2);
  EXPECT_NE(m_server->TVex_getPeer(1), nullptr);
  EXPECT_NE(m_server->TVex_getPeer(4), nullptr);

  // Heard from is not established: the entry still ends in the timeout.
  m_stepMs = 100;
  ASSERT_TRUE(pumpUntil([&] { return sp->m_connections.getCount() == 0; }, 400));
  EXPECT_EQ(sp->getHalfOpenCount(), 0);
}

TEST_P(HalfOpenTable, DeniedEntryGivesWayWithoutAClose) {
  start(43);
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  sp->setMaxHalfOpenForTesting(1);
  m_server->requestHandler = [](std::uint32_t id, TVex_BitStream*, TVex_BitStream*) { return id != 1; };
  deliverFrom(m_server.get(), kForgedPortBase, requestBody());
  pump(1);
  deliverFrom(m_server.get(), kForgedPortBase + 1, requestBody());
  EXPECT_EQ(m_server->events, (std::vector<std::string>{"request 1 []", "request 2 []"}));
  EXPECT_EQ(m_server->TVex_getPeer(1), nullptr);
  EXPECT_EQ(sp->getHalfOpenCount(), 1);
}

TEST_P(HalfOpenTable, RealHandshakeCompletesWhileSilentRequestsKeepTheTableFull) {
  start(44);
  constexpr int kCap = 8;
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  sp->setMaxHalfOpenForTesting(kCap);
  std::uint16_t port = kForgedPortBase;
  for (int i = 0; i < kCap; ++i) deliverFrom(m_server.get(), port++, requestBody());
  pump(1);

  std::uint32_t id = m_client->TVex_Connect(serverAddress(), streamOf("101"));
  ASSERT_TRUE(pumpUntil([&] { return m_server->has("request " + std::to_string(kCap + 1) + " [101]"); }));
  // Its accept has gone out; newer requests push out every older entry, so
  // it is the oldest silent one when its acknowledgement arrives.
  for (int i = 0; i < kCap - 1; ++i) deliverFrom(m_server.get(), port++, requestBody());
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  EXPECT_TRUE(m_server->has("spawned " + std::to_string(kCap + 1)));
  EXPECT_EQ(m_client->count("result " + std::to_string(id) + " 0"), 1);

  // Established, it is no half-open entry any more: further requests end
  // only silent ones.
  for (int i = 0; i < 2 * kCap; ++i) deliverFrom(m_server.get(), port++, requestBody());
  EXPECT_FALSE(m_server->has(closedTimedOut(kCap + 1)));
  EXPECT_EQ(m_server->count("closed"), 3 * kCap - 1);
  EXPECT_EQ(sp->getHalfOpenCount(), kCap);
  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("11"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 1; }));
  EXPECT_EQ(m_server->data, (std::vector<std::string>{"11"}));
}

// Random requests, resent requests, acks that name nothing and acks that
// establish, against a model: an ordered list of entries with a heard flag,
// where a newcomer to a full table takes the place of the first silent one.
TEST_P(HalfOpenTable, EvictionOrderMatchesASimpleModel) {
  for (unsigned seed : {1u, 7u, 2027u, 40499u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("half-open model seed %u\n", seed);
    start(45);
    std::mt19937 rng(seed);
    const int cap = 1 + int(rng() % 6);
    TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
    sp->setMaxHalfOpenForTesting(cap);
    struct Entry {
      std::uint16_t port;
      std::uint32_t id;
      bool heard;
    };
    std::vector<Entry> model;
    std::vector<std::string> expected;
    std::vector<std::uint32_t> gone;
    std::uint32_t nextId = 1;
    std::uint16_t nextPort = kForgedPortBase;
    for (int op = 0; op < 400; ++op) {
      unsigned kind = rng() % 10;
      if (model.empty() || kind < 5) {
        std::uint16_t port = nextPort++;
        deliverFrom(m_server.get(), port, requestBody());
        bool full = int(model.size()) >= cap;
        auto silent = std::find_if(model.begin(), model.end(), [](const Entry& e) { return !e.heard; });
        if (full && silent == model.end()) {
          gone.push_back(0);
          continue;
        }
        if (full) {
          expected.push_back(closedTimedOut(silent->id));
          gone.push_back(silent->id);
          model.erase(silent);
        }
        expected.push_back("request " + std::to_string(nextId) + " []");
        model.push_back(Entry{port, nextId++, false});
        m_server->TVex_processOutput();  // the accept goes out
        continue;
      }
      Entry& e = model[rng() % model.size()];
      if (kind < 7) {
        deliverFrom(m_server.get(), e.port, requestBody());  // a resend: nothing changes
      } else if (kind < 9) {
        deliverFrom(m_server.get(), e.port, ackBody(false));
        e.heard = true;
      } else {
        deliverFrom(m_server.get(), e.port, ackBody(true));
        expected.push_back("spawned " + std::to_string(e.id));
        model.erase(model.begin() + (&e - model.data()));
      }
    }
    EXPECT_EQ(m_server->events, expected);
    EXPECT_EQ(sp->getHalfOpenCount(), int(model.size()));
    for (const Entry& e : model) EXPECT_NE(m_server->TVex_getPeer(e.id), nullptr) << e.id;
    for (std::uint32_t id : gone) {
      if (id) {
        EXPECT_EQ(m_server->TVex_getPeer(id), nullptr) << id;
      }
    }
    TearDown();
  }
}
