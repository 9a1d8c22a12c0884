// Reliability of connections: the window, acknowledgements, resends and
// ordered application data, under the library's simulated loss and lag,
// over the local socket and over UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "support/tarnvex_traffic.h"
#include "tarnvex_connection.h"
#include "tarnvex_connection_wire.h"
#include "tarnvex_control_private.h"
#include "tarnvex_packet.h"

namespace {

constexpr std::uint32_t kWrap = 0xFFFFFFFFu;

bool windowFull(TVex_Connection* c) { return tvex_wire::seqDistance(c->windowBase(), c->nextSeq()) == 8; }

class Reliability : public LinkTest {
 protected:
  // Seeded loss and lag on both controls.
  void lossyLink(unsigned seed, float loss, std::uint32_t lag) {
    seedSimulation(seed);
    simulate(m_client.get(), loss, lag);
    simulate(m_server.get(), loss, lag);
  }
  // Queues count reliable messages on both sides, with an unreliable one
  // after every fourth.
  void queueTraffic(std::uint32_t id, std::uint32_t count, std::mt19937& rng) {
    std::uint32_t unreliable = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_TRUE(m_client->TVex_sendData(id, makeMessage(true, i, rng), eTVex_ReliableOrdered));
      ASSERT_TRUE(m_server->TVex_sendData(1, makeMessage(true, i, rng), eTVex_ReliableOrdered));
      if (i % 4 == 0) {
        ASSERT_TRUE(m_client->TVex_sendData(id, makeMessage(false, unreliable, rng), eTVex_Unreliable));
        ASSERT_TRUE(m_server->TVex_sendData(1, makeMessage(false, unreliable, rng), eTVex_Unreliable));
        ++unreliable;
      }
    }
  }
  bool bothReceived(std::uint32_t count) {
    return reliableCount(m_server->data) >= count && reliableCount(m_client->data) >= count;
  }
  void expectDelivered(const std::vector<std::string>& data, std::uint32_t count, const char* side) {
    DeliveryReport r = checkDelivery(data);
    EXPECT_EQ(r.reliable, count) << side;
    EXPECT_LE(r.unreliable, count / 4 + 1) << side;
    for (const std::string& f : r.faults) ADD_FAILURE() << side << ": " << f;
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, Reliability, ::testing::Values(Transport::Local, Transport::Udp), transportName);

}  // namespace

TEST_P(Reliability, ThousandOrderedMessagesEachWayArriveOnceInOrderUnderLossAndLag) {
  start(kSecondRangeSlot + 0);
  // Steps move the clock 10 ms while UDP datagrams move in real time: a loaded
  // machine that stalls the reader for half a second must not time the link out.
  timeouts(400, 60000);
  std::uint32_t id = connectPair();
  fastRates(id);
  lossyLink(6001, 0.3f, 50);
  std::mt19937 rng(6001);
  constexpr std::uint32_t kMessages = 1000;
  queueTraffic(id, kMessages, rng);
  ASSERT_TRUE(pumpUntil([&] { return bothReceived(kMessages); }, 40000))
      << reliableCount(m_server->data) << " and " << reliableCount(m_client->data) << " of " << kMessages;
  pump(100);
  expectDelivered(m_server->data, kMessages, "server");
  expectDelivered(m_client->data, kMessages, "client");
  EXPECT_EQ(m_server->count("closed"), 0);
  EXPECT_EQ(m_client->count("closed"), 0);
  // Unreliable data after the close never reaches the application.
  std::size_t before = m_server->data.size();
  for (std::uint32_t i = 0; i < 20; ++i) m_client->TVex_sendData(id, makeMessage(false, 9000 + i, rng), eTVex_Unreliable);
  ASSERT_TRUE(m_client->TVex_Disconnect(id, nullptr));
  for (std::uint32_t i = 0; i < 20; ++i) m_client->TVex_sendData(id, makeMessage(false, 9100 + i, rng), eTVex_Unreliable);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("closed") == 1; }, 2000));
  std::size_t atClose = m_server->data.size();
  pump(100);
  EXPECT_EQ(m_server->data.size(), atClose);
  EXPECT_GE(atClose, before);
}

TEST_P(Reliability, HandshakeUnderLossCompletesOnceOnBothSides) {
  start(kSecondRangeSlot + 1);
  constexpr std::uint32_t kResend = 400;
  timeouts(kResend, 10000);
  struct Level {
    float loss;
    unsigned seed;
  } levels[] = {{0.0f, 6101}, {0.1f, 6102}, {0.3f, 6103}};
  constexpr int kClients = 6;
  std::uint32_t serverIds = 0;
  for (const Level& level : levels) {
    SCOPED_TRACE(level.loss);
    seedSimulation(level.seed);
    m_server->TVex_simulateLoss(0, level.loss);
    std::vector<RecordingControl*> clients;
    std::vector<std::uint32_t> established(kClients, 0);
    std::uint32_t t0 = TarnVex::getTime();
    for (int k = 0; k < kClients; ++k) {
      RecordingControl* c = addClient("c" + std::to_string(k), false);
      c->TVex_simulateLoss(0, level.loss);
      ASSERT_EQ(c->TVex_Connect(serverAddress(), streamOf("101")), 1u);
      clients.push_back(c);
    }
    serverIds += kClients;
    ASSERT_TRUE(pumpUntil(
        [&] {
          for (int k = 0; k < kClients; ++k) {
            if (!established[k] && clients[k]->count("result") > 0) established[k] = TarnVex::getTime() - t0;
          }
          return m_server->count("spawned") == int(serverIds);
        },
        3000));
    pump(150);
    for (int k = 0; k < kClients; ++k) {
      EXPECT_EQ(clients[k]->events, (std::vector<std::string>{"result 1 0 []"})) << k;
      // A lost request or answer costs a resend timeout each; a few at most.
      EXPECT_LE(established[k], 8 * kResend) << k;
      std::printf("loss %.1f: client %d established after %u ms\n", double(level.loss), k, unsigned(established[k]));
    }
    EXPECT_EQ(m_server->count("request"), int(serverIds));
    EXPECT_EQ(m_server->count("spawned"), int(serverIds));
    EXPECT_EQ(m_server->count("closed"), 0);
  }
}

TEST_P(Reliability, FullWindowResumesWithinAResendTimeout) {
  start(kSecondRangeSlot + 2);
  constexpr std::uint32_t kResend = 500;
  timeouts(kResend, 10000);
  std::uint32_t id = connectPair();
  TVex_Connection* cc = connectionOf(m_client.get(), id);
  std::mt19937 rng(6201);
  // Nothing from the server arrives: the client's packets are never acknowledged.
  m_server->TVex_simulateLoss(0, 1.0f);
  // Over UDP an acknowledgement sent just before may still be on its way.
  pump(20);
  for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(m_client->TVex_sendData(id, makeMessage(true, i, rng), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return windowFull(cc); }, 500));
  int base = cc->windowBase();
  pump(100);
  EXPECT_EQ(cc->windowBase(), base);
  std::uint32_t before = reliableCount(m_server->data);
  EXPECT_LE(before, 8u);
  m_server->TVex_simulateLoss(0, 0.0f);
  std::uint32_t t0 = TarnVex::getTime();
  ASSERT_TRUE(pumpUntil([&] { return cc->windowBase() != base; }, 500));
  std::uint32_t resumed = TarnVex::getTime() - t0;
  std::printf("progress resumed after %u ms\n", unsigned(resumed));
  EXPECT_LE(resumed, kResend + 100);
  ASSERT_TRUE(pumpUntil([&] { return reliableCount(m_server->data) == 40; }, 3000));
  expectDelivered(m_server->data, 40, "server");
}

TEST_P(Reliability, TotalLossBurstShorterThanTheTimeoutRecoversWithoutDuplicates) {
  start(kSecondRangeSlot + 3);
  // Steps move the clock 10 ms while UDP datagrams move in real time: a loaded
  // machine that stalls the reader for half a second must not time the link out.
  timeouts(400, 20000);
  std::uint32_t id = connectPair();
  fastRates(id);
  seedSimulation(6301);
  std::mt19937 rng(6301);
  constexpr std::uint32_t kMessages = 200;
  queueTraffic(id, kMessages, rng);
  pump(30);
  simulate(m_client.get(), 1.0f, 0);
  simulate(m_server.get(), 1.0f, 0);
  std::uint32_t burstEnd = TarnVex::getTime() + 2000;
  ASSERT_TRUE(pumpUntil([&] { return reached(burstEnd); }));
  simulate(m_client.get(), 0.0f, 0);
  simulate(m_server.get(), 0.0f, 0);
  ASSERT_TRUE(pumpUntil([&] { return bothReceived(kMessages); }, 20000));
  pump(100);
  expectDelivered(m_server->data, kMessages, "server");
  expectDelivered(m_client->data, kMessages, "client");
  EXPECT_EQ(m_server->count("closed"), 0);
  EXPECT_EQ(m_client->count("closed"), 0);
}

TEST_P(Reliability, GracefulCloseUnderLossAlwaysReachesThePeer) {
  start(kSecondRangeSlot + 4);
  timeouts(300, 3000);
  seedSimulation(6401);
  constexpr int kClients = 12;
  std::vector<RecordingControl*> clients = connectClients(kClients);
  m_server->TVex_simulateLoss(0, 0.25f);
  m_server->TVex_simulateLag(0, 40);
  for (int k = 0; k < kClients; ++k) {
    clients[k]->TVex_simulateLoss(0, 0.25f);
    clients[k]->TVex_simulateLag(0, 40);
    ASSERT_TRUE(clients[k]->TVex_Disconnect(1, streamOf(lsb(std::uint32_t(k), 5))));
  }
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (RecordingControl* c : clients) {
          if (TVex_Control_Private::of(c)->m_connections.getCount() > 0) return false;
        }
        return sp->m_connections.getCount() == 0;
      },
      2000));
  int clean = 0, timedOut = 0;
  for (int k = 0; k < kClients; ++k) {
    std::string data = lsb(std::uint32_t(k), 5);
    ASSERT_EQ(clients[k]->count("closed"), 1) << k;
    if (clients[k]->has("closed 1 0 [" + data + "]")) {
      ++clean;
    } else {
      // The closer's only other outcome: the final acknowledgement was lost.
      EXPECT_TRUE(clients[k]->has("closed 1 1 []")) << clients[k]->events.back();
      ++timedOut;
    }
  }
  // The peer always gets the data with reason 0.
  std::set<std::string> expected, got;
  for (int k = 0; k < kClients; ++k) expected.insert(" 0 [" + lsb(std::uint32_t(k), 5) + "]");
  for (const std::string& e : m_server->events) {
    if (e.compare(0, 7, "closed ") == 0) got.insert(e.substr(e.find(' ', 7)));
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(m_server->count("closed"), kClients);
  std::printf("closer outcomes: %d reason 0, %d reason 1\n", clean, timedOut);
  EXPECT_GT(clean, 0);
}

TEST_P(Reliability, GracefulCloseUnderLagGivesReasonZeroToBothSides) {
  start(kSecondRangeSlot + 5);
  constexpr int kClients = 4;
  std::vector<RecordingControl*> clients = connectClients(kClients);
  // The server's final acknowledgement is still lagging when its closed
  // connection goes away: it must leave all the same.
  m_server->TVex_simulateLag(0, 100);
  for (RecordingControl* c : clients) {
    c->TVex_simulateLag(0, 100);
    ASSERT_TRUE(c->TVex_Disconnect(1, streamOf("11")));
  }
  ASSERT_TRUE(pumpUntil([&] {
    for (RecordingControl* c : clients) {
      if (c->count("closed") == 0) return false;
    }
    return m_server->count("closed") == kClients;
  }));
  for (RecordingControl* c : clients) EXPECT_EQ(c->events.back(), "closed 1 0 [11]");
  EXPECT_EQ(TVex_Control_Private::of(m_server.get())->m_connections.getCount(), 0);
}

TEST_P(Reliability, CutLinkTimesOutOnBothSides) {
  start(kSecondRangeSlot + 6);
  constexpr std::uint32_t kTimeout = 2000;
  timeouts(300, kTimeout);
  std::uint32_t id = connectPair();
  pump(10);
  simulate(m_client.get(), 1.0f, 0);
  simulate(m_server.get(), 1.0f, 0);
  std::uint32_t cut = TarnVex::getTime();
  std::uint32_t serverClosed = 0, clientClosed = 0;
  ASSERT_TRUE(pumpUntil(
      [&] {
        if (!serverClosed && m_server->count("closed")) serverClosed = TarnVex::getTime() - cut;
        if (!clientClosed && m_client->count("closed")) clientClosed = TarnVex::getTime() - cut;
        return serverClosed && clientClosed;
      },
      1000));
  EXPECT_EQ(m_server->events.back(), "closed 1 1 []");
  EXPECT_EQ(m_client->events.back(), "closed " + std::to_string(id) + " 1 []");
  // Within the connection timeout and a tick or two. The timeout runs from
  // the last datagram received, which may have arrived a few steps before
  // the cut (UDP adds a step of transit each way).
  for (std::uint32_t after : {serverClosed, clientClosed}) {
    EXPECT_GT(after, kTimeout - 6 * m_stepMs);
    EXPECT_LE(after, kTimeout + 3 * m_stepMs);
  }
}

TEST_P(Reliability, CutLinkWhileConnectingTimesOutOnTheClientOnly) {
  start(kSecondRangeSlot + 7);
  timeouts(300, 2000);
  m_stepMs = 50;
  // Nothing reaches the server; the server's answer never arrives (it
  // stays in state 5); the server's deny never arrives (state 3).
  RecordingControl* silent = addClient("silent", false);
  silent->TVex_simulateLoss(0, 1.0f);
  silent->TVex_Connect(serverAddress(), nullptr);
  m_server->TVex_simulateLoss(0, 1.0f);
  RecordingControl* unanswered = addClient("unanswered", false);
  unanswered->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("request") == 1; }));
  m_server->requestHandler = [](std::uint32_t, TVex_BitStream*, TVex_BitStream*) { return false; };
  RecordingControl* denied = addClient("denied", false);
  denied->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("request") == 2; }));
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  ASSERT_TRUE(pumpUntil([&] {
    return silent->count("result") && unanswered->count("result") && denied->count("result") &&
           sp->m_connections.getCount() == 0;
  }));
  for (RecordingControl* c : {silent, unanswered, denied}) EXPECT_EQ(c->events, (std::vector<std::string>{"result 1 2 []"}));
  EXPECT_EQ(m_server->events, (std::vector<std::string>{"request 1 []", "request 2 []"}));
}

// The timed-out resend used to repeat the acknowledgement field it was first
// sent with. When the server's numbers have gone round since, that field
// names a reused number as received and marks its lost packet delivered.
TEST_P(Reliability, ResentStaleAckFieldDoesNotMarkAReusedNumberDelivered) {
  if (transport() != Transport::Local) GTEST_SKIP() << "needs the step-exact delivery of the local socket";
  start(kSecondRangeSlot + 8);
  constexpr std::uint32_t kResend = 1000;
  timeouts(kResend, 20000);
  std::uint32_t id = connectPair();
  pump(20);
  TVex_Connection* cc = connectionOf(m_client.get(), id);
  TVex_Connection* sc = connectionOf(m_server.get(), 1);
  // The client's sequenced packets stop reaching the server; its ack-only
  // packets still do, so the server goes on sending.
  WirePacket first;
  bool haveFirst = false, letResendThrough = false, resendPassed = false;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    if (!w.sequenced) return false;
    if (!haveFirst) {
      first = w;
      haveFirst = true;
    }
    if (letResendThrough && w.seq == first.seq) {
      letResendThrough = false;
      resendPassed = true;
      return false;
    }
    return true;
  });
  ASSERT_TRUE(pumpUntil([&] { return haveFirst; }));
  int staleNewest = ackNewest(first);
  pump(40);
  ASSERT_TRUE(pumpUntil([&] { return sc->nextSeq() == staleNewest && sc->outgoingCount() == 0; }, 100));
  ASSERT_EQ(cc->windowBase(), first.seq);
  // The message that takes the stale field's newest number again is lost.
  bool messageDropped = false;
  dropIncoming(m_client.get(), [&](TVex_Packet* p) {
    if (messageDropped || connectionPacketType(p) != TVEX_PKT_APPDATA) return false;
    return messageDropped = true;
  });
  ASSERT_TRUE(m_server->TVex_sendData(1, streamOf("1011"), eTVex_ReliableOrdered));
  m_server->TVex_processOutput();
  ASSERT_EQ(sc->nextSeq(), (staleNewest + 1) % 16);
  m_client->TVex_processInput(eTVex_NoBlock);
  ASSERT_TRUE(messageDropped);
  // The client's timed-out resend is the first thing the server hears.
  advance(kResend + 1);
  letResendThrough = true;
  m_client->TVex_processOutput();
  m_server->TVex_processInput(eTVex_NoBlock);
  ASSERT_TRUE(resendPassed);
  EXPECT_NE(sc->orderedInFlightMask(), 0) << "the lost message was marked delivered";
  dropIncoming(m_server.get(), nullptr);
  dropIncoming(m_client.get(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_client->data.size() == 1; }));
  pump(50);
  EXPECT_EQ(m_client->data, (std::vector<std::string>{"1011"}));
}

TEST_P(Reliability, TimedOutResendKeepsNumberAndBodyAndCarriesFreshAcks) {
  start(kSecondRangeSlot + 9);
  // The server's numbers move on by about 9 (UDP, 15 a second) or 60
  // (local, one a tick) per resend timeout: never by a multiple of 16.
  constexpr std::uint32_t kResend = 600;
  timeouts(kResend, 20000);
  std::uint32_t id = connectPair();
  TVex_Connection* cc = connectionOf(m_client.get(), id);
  // From number 8 on (whose header carries the hold time) the client's
  // sequenced packets are lost, while it keeps hearing the server.
  ASSERT_TRUE(pumpUntil([&] { return cc->nextSeq() == 8; }));
  struct Seen {
    WirePacket w;
    std::uint32_t time;
  };
  std::vector<Seen> seen;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    seen.push_back({w, TarnVex::getTime()});
    // 8 to 15 fill the window; earlier numbers may still be on their way.
    return w.sequenced && w.seq >= 8;
  });
  int before = logCount("[client/1]: packet timed out - resending...");
  std::vector<std::size_t> resends;
  ASSERT_TRUE(pumpUntil(
      [&] {
        resends.clear();
        for (std::size_t i = 0; i < seen.size(); ++i) {
          if (seen[i].w.seq == 8) resends.push_back(i);
        }
        return resends.size() >= 4;
      },
      1000));
  EXPECT_EQ(cc->windowBase(), 8);
  EXPECT_EQ(logCount("[client/1]: packet timed out - resending...") - before, 3);
  const WirePacket& original = seen[resends[0]].w;
  for (std::size_t k = 1; k < resends.size(); ++k) {
    SCOPED_TRACE(k);
    const WirePacket& again = seen[resends[k]].w;
    ASSERT_TRUE(again.valid);
    EXPECT_EQ(again.type, original.type);
    EXPECT_EQ(again.body, original.body);
    // Each further resend timeout once, not on every tick (seen on arrival,
    // which UDP may shift by a step).
    std::uint32_t gap = seen[resends[k]].time - seen[resends[k - 1]].time;
    EXPECT_GE(gap, kResend - m_stepMs);
    EXPECT_LE(gap, kResend + 3 * m_stepMs);
    // Sent with an ack-only packet written in the same tick: both fields
    // are the current one, no longer the one first sent.
    ASSERT_LT(resends[k] + 1, seen.size());
    const WirePacket& ack = seen[resends[k] + 1].w;
    ASSERT_EQ(ack.type, TVEX_PKT_ACK);
    EXPECT_EQ(ack.bits, "01" + lsb(std::uint32_t(ack.ackBase), 4) + ack.ackBits);
    EXPECT_EQ(again.ackBase, ack.ackBase);
    EXPECT_EQ(again.ackBits, ack.ackBits);
    EXPECT_NE(ackNewest(again), ackNewest(original));
  }
}

TEST_P(Reliability, ResentRequestToASilentPeerIsByteIdenticalWithAnEmptyAckOnly) {
  start(kSecondRangeSlot + 10);
  std::vector<WirePacket> seen;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    seen.push_back(parseWire(p));
    return true;
  });
  m_stepMs = 100;
  m_client->TVex_Connect(serverAddress(), streamOf("1101"));
  ASSERT_TRUE(pumpUntil([&] { return seen.size() >= 3; }, 200));
  ASSERT_EQ(seen[0].type, TVEX_PKT_REQUEST);
  // The resend leaves at once, the ack-only packet with the tick's queue.
  // Nothing received: the same bytes, and base 8 with eight zeros.
  EXPECT_EQ(seen[1].type, TVEX_PKT_REQUEST);
  EXPECT_EQ(seen[1].bits, seen[0].bits);
  EXPECT_EQ(seen[2].bits, "01" "0001" "00000000");
}

TEST_P(Reliability, OrderedReceiveHoldsEarlyNumbersAndDropsDuplicatesAndFarOnes) {
  if (transport() != Transport::Local) GTEST_SKIP() << "forged packets go straight into the connection";
  start(kSecondRangeSlot + 11);
  struct Case {
    const char* name;
    std::vector<int> sent;
    std::vector<int> delivered;
  } cases[] = {
      {"early arrival waits for the one before", {0, 2, 1}, {0, 1, 2}},
      {"resend of a delivered number", {0, 0, 1, 0}, {0, 1}},
      {"the same early number twice", {2, 2, 0, 1}, {0, 1, 2}},
      {"eight or more ahead is not held", {8, 9, 15, 1, 0, 2}, {0, 1, 2}},
      {"seven held at most, then the gap fills", {1, 2, 3, 4, 5, 6, 7, 0, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingControl* client = addClient("c" + std::to_string(k), false);
    std::uint32_t id = client->TVex_Connect(serverAddress(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == k + 1; }));
    ++k;
    TVex_Control_Private* cp = TVex_Control_Private::of(client);
    TVex_Connection* conn = cp->findConnection(id);
    for (int o : c.sent) {
      // The next number the connection accepts, and an ack field that names
      // nothing in flight.
      int seq = (conn->lastReceived() + 1) % 16;
      int newest = (conn->nextSeq() + 4) % 16;
      std::string bits = "1" "00" + lsb(std::uint32_t(seq), 4) + lsb(std::uint32_t((newest + 9) % 16), 4) + "00000000";
      if (seq == 8) bits += lsb(0, 16);
      bits += lsb(std::uint32_t(o), 4) + lsb(std::uint32_t(o), 4);
      TVex_Packet* p = new TVex_Packet(streamOf(bits));
      *p->getSourceAddress() = conn->getPeer();
      p->setTime(TarnVex::getTime());
      cp->processPacket(p);
      delete p;
    }
    std::vector<std::string> expected;
    for (int o : c.delivered) expected.push_back(lsb(std::uint32_t(o), 4));
    EXPECT_EQ(client->data, expected);
  }
}

TEST_P(Reliability, LostOrderedMessagesAreResentFirstWithTheirOwnNumbers) {
  if (transport() != Transport::Local) GTEST_SKIP() << "steps the two controls by hand";
  start(kSecondRangeSlot + 12);
  connectPair();
  pump(10);
  TVex_Connection* sc = connectionOf(m_server.get(), 1);
  // Three messages in one paced send; the first two are lost.
  struct Sent {
    int ordered;
    std::string payload;
  };
  std::vector<Sent> arrivals;
  int dropped = 0;
  dropIncoming(m_client.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    if (w.type != TVEX_PKT_APPDATA || !w.sequenced) return false;
    arrivals.push_back({fromLsb(w.body, 4), w.body.substr(4)});
    return dropped < 2 && ++dropped > 0;
  });
  for (const char* m : {"100", "101", "110"}) ASSERT_TRUE(m_server->TVex_sendData(1, streamOf(m), eTVex_ReliableOrdered));
  m_server->TVex_processOutput();
  std::uint16_t all = sc->orderedInFlightMask();
  ASSERT_EQ(__builtin_popcount(all), 3);
  bool queued = false;
  for (int i = 0; i < 300 && m_client->data.size() < 4; ++i) {
    m_client->TVex_processInput(eTVex_NoBlock);
    m_server->TVex_processInput(eTVex_NoBlock);
    // The client's report of the losses was just applied: the third
    // message is acknowledged, the first two wait to go again.
    if (!queued && sc->orderedInFlightMask() != all) {
      EXPECT_EQ(__builtin_popcount(sc->orderedInFlightMask()), 2);
      ASSERT_TRUE(m_server->TVex_sendData(1, streamOf("111"), eTVex_ReliableOrdered));
      queued = true;
    }
    m_client->TVex_processOutput();
    m_server->TVex_processOutput();
    advance(m_stepMs);
  }
  EXPECT_EQ(m_client->data, (std::vector<std::string>{"100", "101", "110", "111"}));
  ASSERT_EQ(arrivals.size(), 6u);
  // Both retransmissions, in their order and with their numbers, before the fresh one.
  EXPECT_EQ(arrivals[3].payload, "100");
  EXPECT_EQ(arrivals[3].ordered, arrivals[0].ordered);
  EXPECT_EQ(arrivals[4].payload, "101");
  EXPECT_EQ(arrivals[4].ordered, arrivals[1].ordered);
  EXPECT_EQ(arrivals[5].payload, "111");
  EXPECT_EQ(arrivals[5].ordered, (arrivals[2].ordered + 1) % 16);
}

TEST_P(Reliability, FullWindowDefersOrderedMessagesThatKeepTheirOwnSlots) {
  start(kSecondRangeSlot + 13);
  timeouts(500, 10000);
  std::uint32_t id = connectPair();
  TVex_Connection* cc = connectionOf(m_client.get(), id);
  // The client hears nothing: its window fills with data packets.
  dropIncoming(m_client.get(), [](TVex_Packet*) { return true; });
  int ackOnly = 0;
  std::vector<WirePacket> appData;
  int droppedMessages = 0;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    if (w.type == TVEX_PKT_ACK) ++ackOnly;
    if (w.type != TVEX_PKT_APPDATA) return false;
    appData.push_back(w);
    // Only the first of the two messages is lost, once.
    return droppedMessages == 0 && ++droppedMessages > 0;
  });
  ASSERT_TRUE(pumpUntil([&] { return windowFull(cc); }, 500));
  pump(5);
  EXPECT_EQ(cc->outgoingCount(), 0) << "no data packet is made while the window is full";
  int next = cc->nextSeq();
  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("1001"), eTVex_ReliableOrdered));
  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("0110"), eTVex_ReliableOrdered));
  int ackOnlyBefore = ackOnly;
  pump(5);
  EXPECT_EQ(cc->outgoingCount(), 2);
  EXPECT_EQ(cc->nextSeq(), next);
  EXPECT_TRUE(appData.empty());
  EXPECT_GT(ackOnly, ackOnlyBefore) << "ack-only packets still leave";
  dropIncoming(m_client.get(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 2; }, 1000));
  pump(50);
  EXPECT_EQ(m_server->data, (std::vector<std::string>{"1001", "0110"}));
  // Each with its own number and content; only the lost one went again.
  ASSERT_EQ(appData.size(), 3u);
  EXPECT_EQ(appData[0].body, appData[2].body);
  EXPECT_EQ(appData[0].body.substr(4), "1001");
  EXPECT_EQ(appData[1].body.substr(4), "0110");
  EXPECT_NE(appData[0].seq, appData[1].seq);
  EXPECT_NE(appData[0].body.substr(0, 4), appData[1].body.substr(0, 4));
}

TEST_P(Reliability, OlderAckFieldThanTheNewestAppliedChangesNothing) {
  if (transport() != Transport::Local) GTEST_SKIP() << "steps the two controls by hand";
  start(kSecondRangeSlot + 14);
  connectPair();
  pump(10);
  TVex_Connection* sc = connectionOf(m_server.get(), 1);
  WirePacket old;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    if (w.sequenced && old.ackBase < 0) old = w;
    return false;
  });
  pump(4);
  ASSERT_GE(old.ackBase, 0);
  dropIncoming(m_server.get(), nullptr);
  // A message in flight, then the old field arrives again.
  ASSERT_TRUE(m_server->TVex_sendData(1, streamOf("11"), eTVex_ReliableOrdered));
  m_server->TVex_processOutput();
  int base = sc->windowBase();
  std::uint16_t mask = sc->orderedInFlightMask();
  ASSERT_NE(mask, 0);
  TVex_Packet* p = new TVex_Packet(streamOf("01" + lsb(std::uint32_t(old.ackBase), 4) + old.ackBits));
  *p->getSourceAddress() = sc->getPeer();
  TVex_Control_Private::of(m_server.get())->processPacket(p);
  delete p;
  EXPECT_EQ(sc->windowBase(), base);
  EXPECT_EQ(sc->orderedInFlightMask(), mask);
  ASSERT_TRUE(pumpUntil([&] { return m_client->data.size() == 1; }));
}

TEST_P(Reliability, SendModesWithoutACarrierAreRefusedAndBlockNothing) {
  start(kSecondRangeSlot + 15);
  std::uint32_t id = connectPair();
  EXPECT_TRUE(m_client->TVex_sendData(id, streamOf("11"), eTVex_ReliableUnordered));
  EXPECT_FALSE(m_client->TVex_sendData(id, streamOf("10"), eTVex_UnreliableNotify));
  EXPECT_FALSE(m_client->TVex_sendData(id, streamOf("10"), eTVex_SendMode(7)));
  EXPECT_TRUE(logHas("send mode 3 is not available for application data - refused"));
  EXPECT_TRUE(m_client->TVex_sendData(id, streamOf("0110"), eTVex_ReliableOrdered));
  EXPECT_TRUE(m_client->TVex_sendData(id, streamOf("01"), eTVex_Unreliable));
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 3; }));
  EXPECT_EQ(m_server->data, (std::vector<std::string>{"11", "0110", "01"}));
}

TEST_P(Reliability, MessagesBeyondTheBudgetGoAloneAndOnesThatCanNeverFitAreRefused) {
  start(kSecondRangeSlot + 16);
  std::uint32_t id = connectPair();
  auto sized = [](std::uint32_t bits) {
    auto* bs = new TVex_BitStream(64);
    for (std::uint32_t i = 0; i < bits; ++i) bs->addBool(i % 3 == 0);
    return bs;
  };
  ASSERT_EQ(connectionOf(m_client.get(), id)->bytesPerPacketInUse(), 200);
  // Over UDP with control-id size 0 the largest reliable message is 8136
  // bits (a 1024-byte datagram at number 8), the largest unreliable one 8173;
  // the local socket's header is one bit shorter.
  std::uint32_t maxReliable = transport() == Transport::Udp ? 8136 : 8137;
  std::uint32_t maxUnreliable = transport() == Transport::Udp ? 8173 : 8174;
  EXPECT_FALSE(m_client->TVex_sendData(id, sized(maxReliable + 1), eTVex_ReliableOrdered));
  EXPECT_FALSE(m_client->TVex_sendData(id, sized(maxUnreliable + 1), eTVex_Unreliable));
  EXPECT_TRUE(logHas("does not fit in a datagram - refused"));
  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("1"), eTVex_ReliableOrdered));
  ASSERT_TRUE(m_client->TVex_sendData(id, sized(maxReliable), eTVex_ReliableOrdered));
  ASSERT_TRUE(m_client->TVex_sendData(id, sized(2400), eTVex_ReliableOrdered));
  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("0"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 4; }));
  ASSERT_TRUE(m_client->TVex_sendData(id, sized(maxUnreliable), eTVex_Unreliable));
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 5; }));
  EXPECT_EQ(m_server->data[0], "1");
  EXPECT_EQ(m_server->data[1].size(), maxReliable);
  EXPECT_EQ(m_server->data[2].size(), 2400u);
  EXPECT_EQ(m_server->data[3], "0");
  EXPECT_EQ(m_server->data[4].size(), maxUnreliable);
  EXPECT_FALSE(logHas("packet greater than 1024b"));
}

TEST_P(Reliability, ResendsLagAndTimeoutsAcrossTheClockWrap) {
  start(kSecondRangeSlot + 17);
  timeouts(400, 3000);
  advance(kWrap - TarnVex::getTime() - 5000);
  std::uint32_t id = connectPair();
  RecordingControl* doomed = addClient("doomed", false);
  doomed->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 2; }));
  lossyLink(6701, 0.2f, 60);
  std::mt19937 rng(6701);
  constexpr std::uint32_t kMessages = 60;
  queueTraffic(id, kMessages, rng);
  // A link cut 1.5 s before the wrap times out after it, on both sides.
  ASSERT_TRUE(pumpUntil([&] { return reached(kWrap - 1500); }));
  doomed->TVex_simulateLoss(0, 1.0f);
  m_server->TVex_simulateLoss(2, 1.0f);
  // The server hears nothing from the client around the wrap: resends.
  int resendsBefore = logCount("[client/1]: packet timed out - resending...");
  ASSERT_TRUE(pumpUntil([&] { return reached(kWrap - 300); }));
  TVex_Address clientAtServer = connectionOf(m_server.get(), 1)->getPeer();
  dropIncoming(m_server.get(), [&](TVex_Packet* p) { return *p->getSourceAddress() == clientAtServer; });
  // A handshake across the wrap.
  RecordingControl* late = addClient("late", false);
  ASSERT_TRUE(pumpUntil([&] { return reached(kWrap - 100); }));
  late->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return reached(300); }));
  dropIncoming(m_server.get(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return bothReceived(kMessages); }, 5000));
  EXPECT_TRUE(TarnVex::getTime() < 0x80000000u);
  EXPECT_GT(logCount("[client/1]: packet timed out - resending..."), resendsBefore);
  expectDelivered(m_server->data, kMessages, "server");
  expectDelivered(m_client->data, kMessages, "client");
  ASSERT_TRUE(pumpUntil([&] { return doomed->count("closed") && m_server->count("closed") && late->count("result"); }, 1000));
  EXPECT_EQ(doomed->events.back(), "closed 1 1 []");
  EXPECT_TRUE(m_server->has("closed 2 1 []"));
  EXPECT_EQ(late->events, (std::vector<std::string>{"result 1 0 []"}));
  EXPECT_EQ(m_client->count("closed"), 0);
  // Without lag every held packet is due: none may wait for the next wrap.
  simulate(m_client.get(), 0.0f, 0);
  simulate(m_server.get(), 0.0f, 0);
  pump(10);
  EXPECT_EQ(connectionOf(m_client.get(), id)->lagListCount(), 0);
  EXPECT_EQ(connectionOf(m_server.get(), 1)->lagListCount(), 0);
  EXPECT_EQ(TVex_Control_Private::of(m_server.get())->m_lagged.getCount(), 0);
}
