// Pacing, rate requests, statistics and the simulated bad network, with the
// library clock moved by the test, over the local socket and UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "support/tarnvex_traffic.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_packet.h"

namespace {

// Packets held back by a lag this long never leave during a test: the lag
// list then shows everything a connection sent, stamped with send time + lag.
constexpr std::uint32_t kForever = 100000000;

// Serialised size of a stream of n bits (what the packing compares).
std::uint32_t sizeHintOfBits(std::uint32_t n) {
  std::uint32_t whole = n / 8, bytes = (n + 7) / 8;
  return (whole < 16 ? 1 : 2) + bytes;
}

class Pacing : public LinkTest {
 protected:
  // The client's connection, with nothing from the server arriving any
  // more and nothing of its own leaving: its lag list records its sends.
  TVex_Connection* isolatedClient(std::uint32_t id) {
    timeouts(kForever, kForever);
    pump(150);  // past the first bandwidth split
    TVex_Connection* c = connectionOf(m_client.get(), id);
    m_client->TVex_simulateLag(id, kForever);
    return c;
  }
  // One output step of the client after ms.
  void clientTick(std::uint32_t ms) {
    advance(ms);
    m_client->TVex_processOutput();
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, Pacing, ::testing::Values(Transport::Local, Transport::Udp), transportName);

}  // namespace

TEST_P(Pacing, PacedSendsFollowTheIntervalOfThePacketsPerSecond) {
  start(kSecondRangeSlot + 30);
  std::uint32_t id = connectPair();
  TVex_Connection* c = isolatedClient(id);
  struct Case {
    const char* name;
    Transport transport;
    std::int16_t pps;
    std::uint32_t pause;  // before the first tick
    std::uint32_t tickMs;
    int ticks;
    int sends;
  } cases[] = {
      // Each run ends half an interval past its last send: the library
      // clock is the real one moved on by the test, and real time passes too.
      {"15 a second: one every 66 ms", Transport::Udp, 15, 0, 1, 693, 10},
      {"after a pause one packet, not a burst", Transport::Udp, 15, 500, 1, 33, 1},
      {"2000 a second: interval 0, a send every tick", Transport::Udp, 2000, 0, 10, 20, 20},
      {"0 a second counts as 1", Transport::Udp, 0, 0, 10, 250, 2},
      {"a local peer is not paced", Transport::Local, 15, 0, 1, 20, 20},
  };
  for (const Case& k : cases) {
    if (k.transport != transport()) continue;
    SCOPED_TRACE(k.name);
    c->setRatesInUse(k.pps, 200);
    // A long pause leaves a budget of one interval, which the first send spends.
    clientTick(5000);
    int before = c->lagListCount();
    for (int i = 0; i < k.ticks; ++i) clientTick(i == 0 ? k.pause + k.tickMs : k.tickMs);
    // Every paced send is one packet: data, or ack-only once the window is full.
    EXPECT_EQ(c->lagListCount() - before, k.sends);
  }
}

TEST_P(Pacing, PackedApplicationDataStaysWithinTheBytesPerPacket) {
  start(kSecondRangeSlot + 31);
  std::uint32_t id = connectPair();
  TVex_Connection* c = isolatedClient(id);
  constexpr std::int16_t kBpp = 200;
  c->setRatesInUse(15, kBpp);
  auto message = [](std::uint32_t index, std::uint32_t bytes) {
    auto* bs = new TVex_BitStream(64);
    bs->addInt(index, 8);
    for (std::uint32_t i = 1; i < bytes; ++i) bs->addInt(0xA5, 8);
    return bs;
  };
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < 20; ++i) sizes.push_back(30);
  sizes.push_back(300);  // more than a packet's budget: goes alone
  for (std::uint32_t i = 0; i < 10; ++i) sizes.push_back(45);
  for (std::uint32_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(m_client->TVex_sendData(id, message(i, sizes[i]), eTVex_Unreliable));
  for (int i = 0; i < 200; ++i) clientTick(10);
  // Group the unreliable packets by paced send (their due time).
  std::map<std::uint32_t, std::vector<std::string>> sends;
  for (auto* n = c->lagListForTesting()->first(); n; n = n->next) {
    // Past the socket header: one bit over UDP (control-id size 0), none locally.
    n->data->getData()->setReadState(BitStreamState{std::uint16_t(transport() == Transport::Udp ? 1 : 0), 0});
    WirePacket w = parseWire(n->data);
    if (w.type == TVEX_PKT_APPDATA && !w.sequenced) sends[n->data->getTime()].push_back(w.body);
  }
  std::vector<std::string> all;
  int packed = 0;
  for (auto& s : sends) {
    std::uint32_t total = 0;
    for (const std::string& body : s.second) {
      total += sizeHintOfBits(std::uint32_t(body.size()));
      all.push_back(body);
    }
    if (s.second.size() > 1) {
      ++packed;
      EXPECT_LE(total, std::uint32_t(kBpp));
    } else {
      EXPECT_EQ(s.second.size(), 1u);
    }
  }
  EXPECT_GT(packed, 3);
  ASSERT_EQ(all.size(), sizes.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(fromLsb(all[i], 8), int(i));
    EXPECT_EQ(all[i].size(), 8 * sizes[i]);
  }
}

TEST_P(Pacing, ServerOpensWithARateRequestAndRequestsCarryBytesBeforePackets) {
  start(kSecondRangeSlot + 32);
  std::vector<WirePacket> fromServer, fromClient;
  dropIncoming(m_client.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    if (w.sequenced) fromServer.push_back(w);
    return false;
  });
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    if (w.type == TVEX_PKT_RATEREQUEST) fromClient.push_back(w);
    return false;
  });
  std::uint32_t id = connectPair();
  pump(20);
  ASSERT_GE(fromServer.size(), 2u);
  EXPECT_EQ(fromServer[0].type, TVEX_PKT_ACCEPT);
  // The server's first paced send: its own wishes, 200 bytes then 15 packets.
  EXPECT_EQ(fromServer[1].type, TVEX_PKT_RATEREQUEST);
  EXPECT_EQ(fromServer[1].body, lsb(200, 16) + lsb(15, 16));
  EXPECT_TRUE(fromClient.empty()) << "the client's wishes travelled with its request";
  m_client->TVex_requestDownstreamLimit(id, 20, 500);
  ASSERT_TRUE(pumpUntil([&] { return !fromClient.empty(); }));
  EXPECT_EQ(fromClient[0].body, lsb(500, 16) + lsb(20, 16));
  ASSERT_TRUE(pumpUntil([&] { return logHas("[server/1]: peer requested new connection quality: 500 bpp/20 pps"); }));
  TVex_Connection* sc = connectionOf(m_server.get(), 1);
  EXPECT_EQ(sc->packetsPerSecondInUse(), 20);
  EXPECT_EQ(sc->bytesPerPacketAskedByPeer(), 500);
}

TEST_P(Pacing, LostRateRequestGoesAgainWithTheValuesAskedAtThatTime) {
  start(kSecondRangeSlot + 33);
  std::uint32_t id = connectPair();
  pump(20);
  std::vector<std::string> arrived;
  int drop = 0;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    WirePacket w = parseWire(p);
    if (w.type != TVEX_PKT_RATEREQUEST) return false;
    arrived.push_back(w.body);
    return drop > 0 && drop-- > 0;
  });
  // Lost once: sent again as it was.
  drop = 1;
  m_client->TVex_requestDownstreamLimit(id, 20, 500);
  ASSERT_TRUE(pumpUntil([&] { return arrived.size() == 2; }));
  pump(50);
  EXPECT_EQ(arrived, (std::vector<std::string>{lsb(500, 16) + lsb(20, 16), lsb(500, 16) + lsb(20, 16)}));
  EXPECT_EQ(logCount("[server/1]: peer requested new connection quality: 500 bpp/20 pps"), 1);
  // Lost, and the wish changed before the loss was known: only the new
  // values go out from then on.
  arrived.clear();
  drop = 1;
  m_client->TVex_requestDownstreamLimit(id, 25, 400);
  ASSERT_TRUE(pumpUntil([&] { return arrived.size() == 1; }));
  m_client->TVex_requestDownstreamLimit(id, 30, 300);
  ASSERT_TRUE(pumpUntil([&] { return logHas("[server/1]: peer requested new connection quality: 300 bpp/30 pps"); }));
  pump(50);
  ASSERT_GE(arrived.size(), 2u);
  for (std::size_t i = 1; i < arrived.size(); ++i) EXPECT_EQ(arrived[i], lsb(300, 16) + lsb(30, 16)) << i;
  EXPECT_FALSE(logHas("400 bpp/25 pps"));
}

TEST_P(Pacing, StatisticsCountWhatEachSideSentAndReceived) {
  start(kSecondRangeSlot + 34);
  std::uint32_t id = connectPair();
  seedSimulation(6801);
  // Only what the client sends is lost; dropped packets count as sent.
  m_client->TVex_simulateLoss(id, 0.3f);
  StatTotals client, server;
  // Counted from a moment when nothing is on its way.
  auto drain = [&] {
    for (int i = 0; i < 2; ++i) {
      if (transport() == Transport::Udp) TarnVex::Sleep(20);
      m_client->TVex_processInput(eTVex_NoBlock);
      m_server->TVex_processInput(eTVex_NoBlock);
    }
    client.sample(m_client->TVex_getConnectionStats(id));
    server.sample(m_server->TVex_getConnectionStats(1));
  };
  drain();
  std::uint64_t clientSent0 = client.packetsSent(), clientReceived0 = client.packetsReceived();
  std::uint64_t clientBytesSent0 = client.bytesSent(), clientBytesReceived0 = client.bytesReceived();
  std::uint64_t serverSent0 = server.packetsSent(), serverReceived0 = server.packetsReceived();
  std::uint64_t serverBytesSent0 = server.bytesSent(), serverBytesReceived0 = server.bytesReceived();
  int checkedRolls = 0;
  for (int i = 0; i < 800; ++i) {
    step();
    const TVex_ConnStats& cs = m_client->TVex_getConnectionStats(id);
    int rolls = client.rolls();
    client.sample(cs);
    server.sample(m_server->TVex_getConnectionStats(1));
    if (client.rolls() != rolls) {
      // The average ping starts again from the last sample at each roll.
      EXPECT_EQ(cs.averagePing, cs.ping);
      EXPECT_GT(cs.packetsSentPerSecond, 0u);
      ++checkedRolls;
    }
    EXPECT_EQ(cs.reserved, 0u);
  }
  drain();
  EXPECT_GE(checkedRolls, 6);
  std::uint64_t clientSent = client.packetsSent() - clientSent0, serverReceived = server.packetsReceived() - serverReceived0;
  std::uint64_t serverSent = server.packetsSent() - serverSent0, clientReceived = client.packetsReceived() - clientReceived0;
  std::printf("client sent %llu, server received %llu; server sent %llu, client received %llu\n",
              (unsigned long long)clientSent, (unsigned long long)serverReceived, (unsigned long long)serverSent,
              (unsigned long long)clientReceived);
  EXPECT_LE(serverReceived, clientSent);
  double delivered = double(serverReceived) / double(clientSent);
  EXPECT_GT(delivered, 0.55);
  EXPECT_LT(delivered, 0.85);
  double bytes = double(server.bytesReceived() - serverBytesReceived0) / double(client.bytesSent() - clientBytesSent0);
  EXPECT_GT(bytes, 0.55);
  EXPECT_LT(bytes, 0.85);
  // Nothing of the server's is lost.
  EXPECT_EQ(clientReceived, serverSent);
  EXPECT_EQ(client.bytesReceived() - clientBytesReceived0, server.bytesSent() - serverBytesSent0);
  // Recent: within a paced interval (UDP, 15 a second) and the drain's waits.
  const TVex_ConnStats& cs = m_client->TVex_getConnectionStats(id);
  std::uint32_t recent = transport() == Transport::Udp ? 66 + 2 * m_stepMs + 60 : 2 * m_stepMs;
  EXPECT_LE(TarnVex::getTime() - cs.lastSendTime, recent);
  EXPECT_LE(TarnVex::getTime() - cs.lastReceiveTime, recent);
  EXPECT_GE(cs.totalBytesReceived, std::uint32_t(client.bytesReceived()));
}

TEST_P(Pacing, LossComesFromTheConnectionElseTheControl) {
  if (transport() != Transport::Local) GTEST_SKIP() << "counts each packet on arrival at once";
  start(kSecondRangeSlot + 35);
  std::uint32_t id = connectPair();
  timeouts(4000, 60000);
  seedSimulation(6901);
  struct Case {
    const char* name;
    float connection;
    float control;
    double lowDropped, highDropped;
  } cases[] = {
      {"connection 1 drops every packet", 1.0f, 0.0f, 1.0, 1.0},
      {"connection 0 takes the control's", 0.0f, 1.0f, 1.0, 1.0},
      {"both 0 drop nothing", 0.0f, 0.0f, 0.0, 0.0},
      {"the connection's wins over the control's", 0.5f, 1.0f, 0.4, 0.6},
      {"the control's alone", 0.0f, 0.25f, 0.15, 0.35},
  };
  StatTotals client, server;
  auto settle = [&] {
    m_server->TVex_processInput(eTVex_NoBlock);
    client.sample(m_client->TVex_getConnectionStats(id));
    server.sample(m_server->TVex_getConnectionStats(1));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    settle();
    std::uint64_t sent0 = client.packetsSent(), received0 = server.packetsReceived();
    m_client->TVex_simulateLoss(id, k.connection);
    m_client->TVex_simulateLoss(0, k.control);
    for (int i = 0; i < 300; ++i) {
      step();
      settle();
    }
    double sent = double(client.packetsSent() - sent0);
    double dropped = (sent - double(server.packetsReceived() - received0)) / sent;
    EXPECT_GE(sent, 250.0);
    EXPECT_GE(dropped, k.lowDropped);
    EXPECT_LE(dropped, k.highDropped);
    m_client->TVex_simulateLoss(id, 0.0f);
    m_client->TVex_simulateLoss(0, 0.0f);
    pump(100);
  }
  EXPECT_EQ(m_server->count("closed"), 0);
  // An unknown id changes nothing.
  m_client->TVex_simulateLoss(77, 1.0f);
  m_client->TVex_simulateLag(77, 1000);
  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("1"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 1; }, 5));
}

TEST_P(Pacing, LagDelaysEachPacketFromItsSendingAndKeepsTheOrder) {
  start(kSecondRangeSlot + 36);
  std::uint32_t id = connectPair();
  constexpr std::uint32_t kLag = 100;
  m_client->TVex_simulateLag(id, kLag);
  std::vector<std::uint32_t> delays;
  std::vector<int> order;
  m_server->dataHandler = [&](std::uint32_t) {
    const std::string& bits = m_server->data.back();
    order.push_back(fromLsb(bits, 8));
    std::uint32_t sent = std::uint32_t(fromLsb(bits.substr(8), 16)) | std::uint32_t(fromLsb(bits.substr(24), 16)) << 16;
    delays.push_back(TarnVex::getTime() - sent);
  };
  // Queued right before the client's output step that sends them;
  // unreliable, so that no window holds them back before they leave.
  for (int i = 0; i < 40; ++i) {
    auto* bs = new TVex_BitStream(16);
    bs->addInt(std::uint32_t(i), 8);
    bs->addInt(TarnVex::getTime(), 32);
    ASSERT_TRUE(m_client->TVex_sendData(id, bs, eTVex_Unreliable));
    step();
  }
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 40; }));
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(order[i], int(i));
    EXPECT_GE(delays[i], kLag);
    // The local socket hands over at once; paced UDP may hold a message
    // for an interval before it leaves.
    if (transport() == Transport::Local) {
      EXPECT_LE(delays[i], kLag + 2 * m_stepMs);
    }
  }
}

TEST_P(Pacing, PingIsTheRoundTripUnderLag) {
  start(kSecondRangeSlot + 37);
  std::uint32_t id = connectPair();
  constexpr std::uint32_t kLag = 60;
  m_client->TVex_simulateLag(0, kLag);
  m_server->TVex_simulateLag(0, kLag);
  pump(300);
  for (RecordingControl* c : {m_client.get(), m_server.get()}) {
    const TVex_ConnStats& s = c->TVex_getConnectionStats(c == m_client.get() ? id : 1);
    std::printf("ping %u, average %u\n", unsigned(s.ping), unsigned(s.averagePing));
    // The peer's hold time is taken off; what is left is both lags and
    // the steps in between.
    EXPECT_GE(s.ping, 2 * kLag);
    EXPECT_LE(s.ping, 2 * kLag + 4 * m_stepMs);
    EXPECT_GE(s.averagePing, 2 * kLag);
    EXPECT_LE(s.averagePing, 2 * kLag + 4 * m_stepMs);
  }
}

// Forged sequenced packets from the client into the server's connection:
// each takes the next number the connection accepts; only those at number 8
// carry a hold time and so a ping sample. The carrier is a stray
// wrong-version packet, which the established link ignores after reading its
// acknowledgements.
TEST_P(Pacing, PingSaturatesSkipsFieldsWithoutARoundTripAndAveragesWithoutOverflow) {
  if (transport() != Transport::Local) GTEST_SKIP() << "forged packets go straight into the connection";
  start(kSecondRangeSlot + 38);
  connectPair();
  pump(10);
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  TVex_Connection* sc = sp->findConnection(1);
  auto inject = [&](int newest, const std::string& ackBits, std::uint16_t hold) {
    int seq = (sc->lastReceived() + 1) % 16;
    std::string bits = "1" "0100001" + lsb(std::uint32_t(seq), 4) + lsb(std::uint32_t((newest + 9) % 16), 4) + ackBits;
    if (seq == 8) bits += lsb(hold, 16);
    TVex_Packet* p = new TVex_Packet(streamOf(bits));
    *p->getSourceAddress() = sc->getPeer();
    p->setTime(TarnVex::getTime());
    sp->processPacket(p);
    delete p;
  };
  // One sample: fillers (whose fields name nothing in flight) up to number 7,
  // then number 8 naming the server's newest packet.
  auto sample = [&](int newest, const std::string& ackBits, std::uint16_t hold) {
    while (sc->lastReceived() != 7) inject((sc->nextSeq() + 4) % 16, "00000000", 0);
    inject(newest, ackBits, hold);
  };
  // The server sends once; nothing genuine arrives after that.
  m_server->TVex_processOutput();
  const TVex_ConnStats& s = m_server->TVex_getConnectionStats(1);
  struct Case {
    const char* name;
    bool sendFirst;  // the server sends a fresh newest packet first
    std::uint32_t wait;
    const char* ackBits;
    std::uint16_t hold;
    std::uint32_t ping;
    bool sampled;
  } cases[] = {
      {"a round trip of 60 s", false, 60000, "11111111", 0, 60000, true},
      {"the average's sum passes 16 bits", false, 0, "11111111", 0, 60000, true},
      {"saturated at 65535", false, 10000, "11111111", 0, 65535, true},
      {"the newest number not received: no sample", false, 0, "11111110", 0, 65535, false},
      {"a hold time longer than the round trip gives 0", true, 0, "11111111", 65535, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.sendFirst) m_server->TVex_processOutput();
    advance(k.wait);
    std::uint16_t before = s.averagePing;
    sample((sc->nextSeq() + 15) % 16, k.ackBits, k.hold);
    // The clock runs on in real time as well: a few ms at most.
    EXPECT_GE(s.ping, k.ping);
    EXPECT_LE(s.ping, std::min<std::uint32_t>(k.ping + 20, 65535));
    EXPECT_EQ(s.averagePing, k.sampled ? (before + std::uint32_t(s.ping)) / 2 : before);
  }
}

// A connection with nothing due is passed over by the output step; its own
// timed work must still fall on the very step it is due. The client hears
// nothing more from the server, under the held clock moved 1 ms a step: its
// paced packets keep the 100 ms interval, the unanswered first one is resent
// each time the 250 ms resend timeout has passed, and the connection ends on
// the step the 650 ms connection timeout has passed.
TEST_P(Pacing, ConnectionsPassedOverWhileIdleDoTheirTimedWorkOnTheStepItIsDue) {
  if (transport() != Transport::Udp) GTEST_SKIP() << "a local peer is sent to on every pass";
  start(kSecondRangeSlot + 77);
  std::uint32_t id = connectPair();
  timeouts(kForever, kForever);
  pump(150);  // past the first bandwidth split
  TVex_Connection* c = connectionOf(m_client.get(), id);
  ASSERT_NE(c, nullptr);
  c->setRatesInUse(10, 200);
  ASSERT_TRUE(pumpUntil([&] { return c->windowBase() == c->nextSeq(); })) << "the window never emptied";
  timeouts(250, 650);
  dropIncoming(m_client.get(), [](TVex_Packet*) { return true; });
  const std::uint32_t lastHeard = c->getStats().lastReceiveTime;
  std::uint32_t lastSend = c->getStats().lastSendTime;
  std::vector<std::uint32_t> sends;
  std::uint32_t endedAt = 0;
  for (int step = 0; step < 2000 && !endedAt; ++step) {
    advance(1);
    m_client->TVex_processInput(eTVex_NoBlock);
    m_client->TVex_processOutput();
    if (!connectionOf(m_client.get(), id)) {
      endedAt = TarnVex::getTime();
    } else if (c->getStats().lastSendTime != lastSend) {
      lastSend = c->getStats().lastSendTime;
      sends.push_back(lastSend);
    }
  }
  EXPECT_EQ(endedAt, lastHeard + 651);
  ASSERT_FALSE(sends.empty());
  // The first packet is resent every 251 ms; the paced ones keep 100 ms
  // apart once the budget carried in (at most three intervals) is spent.
  const std::uint32_t first = sends[0];
  std::vector<std::uint32_t> paced;
  std::uint32_t nextResend = first + 251;
  for (std::uint32_t t : sends) {
    if (t == nextResend) {
      nextResend += 251;
    } else {
      paced.push_back(t);
    }
  }
  // Every resend due before the end was found, in turn.
  EXPECT_GE(std::int32_t(nextResend - endedAt), 0);
  EXPECT_LT(nextResend - endedAt, 251u) << "a resend was missing or late";
  ASSERT_GE(paced.size(), 6u);
  for (std::size_t i = 1; i < paced.size(); ++i) {
    EXPECT_LE(paced[i] - paced[i - 1], 100u) << "paced send " << i << " late";
    if (i > 3) {
      EXPECT_EQ(paced[i] - paced[i - 1], 100u) << "paced send " << i;
    }
  }
  EXPECT_LT(endedAt - paced.back(), 100u) << "a paced send before the end was missing";
}
