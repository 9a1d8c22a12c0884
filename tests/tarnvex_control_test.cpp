// Two controls talking over the local socket and over UDP on 127.0.0.1:
// handshake, data, disconnect, deny, wrong version, timeouts, resends.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_packet.h"

namespace {

using Handshake = TwoControls;

// Replaces the packet's stream by a copy whose bit at offset (from the read
// position) is flipped.
void flipBit(TVex_Packet* packet, std::uint32_t offset) {
  TVex_BitStream* bs = packet->getData();
  BitStreamState at = bs->getReadState();
  // Turns the read position, a byte and a bit within it, into a bit index: byte 2, bit 3 is bit
  // 19.
  std::uint32_t start = std::uint32_t(at.pos) * 8u + at.bit;
  TVex_BitStream copy(*bs);
  // The copy is rewound to the start, so that the bits already read are carried over too and the
  // packet keeps its full length.
  copy.setReadState(BitStreamState{0, 0});
  TVex_BitStream* out = new TVex_BitStream(bs->getBudget());
  for (std::uint32_t i = 0; i < bs->getBitCount(); ++i) {
    bool bit = copy.getBool();
    // Exactly one bit differs. An offset beyond the end of the stream would change nothing.
    out->addBool(i == start + offset ? !bit : bit);
  }
  // The new stream takes over the old read position, so the receiver goes on where it would have
  // gone on in the original.
  out->setReadState(at);
  // The packet owns one stream at a time: the old one is freed before the pointer to it is
  // overwritten.
  delete packet->m_stream;
  packet->m_stream = out;
}

// Offset of the version's lowest bit in a request: kind, prefix "011",
// sequence number, ack field, magic.
constexpr std::uint32_t kVersionBitOffset = 1 + 3 + 4 + 12 + 7;

bool connected(RecordingControl* c, std::uint32_t id) {
  // Tells whether the control still knows the id, whatever state the connection is in. The tests
  // use it to see when a connection has been removed.
  const TVex_Address* peer = c->TVex_getPeer(id);
  return peer != nullptr;
}

TVex_Connection* connectionOf(TVex_Control* c, std::uint32_t id) {
  return TVex_Control_Private::of(c)->findConnection(id);
}

}  // namespace

// Every Handshake test runs twice, over the local socket and over UDP, and has to hold for both.
INSTANTIATE_TEST_SUITE_P(Transports, Handshake, ::testing::Values(Transport::Local, Transport::Udp), transportName);

TEST_P(Handshake, RequestAcceptSpawnAndOrderedDataBothWays) {
  start(0);
  m_server->requestHandler = [](std::uint32_t, TVex_BitStream*, TVex_BitStream* reply) {
    reply->addInt(0b0110, 4);
    return true;
  };
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), streamOf("101"));
  ASSERT_EQ(id, 1u);
  // The client's result is compared below without another wait, so it must have arrived by the
  // time the server reports the spawn.
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  EXPECT_EQ(m_server->events, (std::vector<std::string>{"request 1 [101]", "spawned 1"}));
  // The reply's bits as written: 0110 least significant first.
  EXPECT_EQ(m_client->events, (std::vector<std::string>{"result 1 0 [0110]"}));

  // The messages have different lengths, so the comparison below shows a swap, a loss and a wrong
  // bit count alike.
  for (const char* msg : {"1", "10", "110", "1110"}) {
    ASSERT_TRUE(m_client->TVex_sendData(id, streamOf(msg), eTVex_ReliableOrdered));
  }
  ASSERT_TRUE(m_server->TVex_sendData(1, streamOf("0011"), eTVex_ReliableOrdered));
  ASSERT_TRUE(m_server->TVex_sendData(1, streamOf("01"), eTVex_ReliableOrdered));
  // Waits for the number of messages alone; the comparisons after it check the order.
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 4 && m_client->data.size() == 2; }));
  EXPECT_EQ(m_server->data, (std::vector<std::string>{"1", "10", "110", "1110"}));
  EXPECT_EQ(m_client->data, (std::vector<std::string>{"0011", "01"}));

  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("111"), eTVex_Unreliable));
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 5; }));
  EXPECT_EQ(m_server->data.back(), "111");

  const TVex_ConnStats& stats = m_client->TVex_getConnectionStats(id);
  EXPECT_GT(stats.totalBytesReceived, 0u);
  EXPECT_NE(stats.lastSendTime, 0u);
}

TEST_P(Handshake, DisconnectWithDataClosesBothSidesWithReasonZero) {
  start(1);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  ASSERT_TRUE(m_client->TVex_Disconnect(id, streamOf("1101")));
  // A second call keeps the first data; its own is freed.
  ASSERT_TRUE(m_client->TVex_Disconnect(id, streamOf("0")));
  // The side that disconnects gets the closing callback too, with the same data as its peer.
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("closed") == 1 && m_server->count("closed") == 1; }));
  EXPECT_TRUE(m_server->has("closed 1 0 [1101]"));
  EXPECT_TRUE(m_client->has("closed 1 0 [1101]"));
  ASSERT_TRUE(pumpUntil([&] { return !connected(m_client.get(), id) && !connected(m_server.get(), 1); }));
  // Runs on after both connections are gone, to show that the close is not reported a second time.
  pump(50);
  EXPECT_EQ(m_client->count("closed"), 1);
  EXPECT_EQ(m_server->count("closed"), 1);
}

TEST_P(Handshake, LostDisconnectIsSentAgain) {
  start(2);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  int dropped = 0;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    // The filter drops a packet by returning true. The increment counts the packet and yields true
    // in one expression, so the first disconnect is lost and the next one passes.
    if (dropped == 0 && connectionPacketType(p) == TVEX_PKT_DISCONNECT) return ++dropped > 0;
    return false;
  });
  ASSERT_TRUE(m_client->TVex_Disconnect(id, streamOf("11")));
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("closed") == 1 && m_client->count("closed") == 1; }));
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(m_server->has("closed 1 0 [11]"));
  EXPECT_TRUE(m_client->has("closed 1 0 [11]"));
}

TEST_P(Handshake, DenyCarriesTheReplyAndEndsBothConnections) {
  start(3);
  m_server->requestHandler = [](std::uint32_t, TVex_BitStream*, TVex_BitStream* reply) {
    reply->addBool(true);
    return false;
  };
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("result") == 1; }));
  EXPECT_EQ(m_client->events.back(), "result 1 1 [1]");
  ASSERT_TRUE(pumpUntil([&] { return !connected(m_server.get(), 1) && !connected(m_client.get(), id); }));
  // A refused connection is neither spawned nor closed for the server's application; the request
  // is all it hears of it.
  EXPECT_EQ(m_server->events, (std::vector<std::string>{"request 1 []"}));
  EXPECT_EQ(m_client->events.size(), 1u);
}

TEST_P(Handshake, WrongVersionIsReportedToTheClient) {
  start(4);
  dropIncoming(m_server.get(), [](TVex_Packet* p) {
    // The filter changes the packet and still returns false, so it is delivered. Resent requests
    // are changed as well, which leaves the client no way to get a good one through.
    if (connectionPacketType(p) == TVEX_PKT_REQUEST) flipBit(p, kVersionBitOffset);
    return false;
  });
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("result") == 1; }));
  EXPECT_EQ(m_client->events.back(), "result 1 4 []");
  // The version is checked before the application is asked, so the server records no request and
  // keeps no connection.
  EXPECT_TRUE(m_server->events.empty());
  ASSERT_TRUE(pumpUntil([&] { return !connected(m_client.get(), id); }));
  EXPECT_EQ(TVex_Control_Private::of(m_server.get())->m_connections.getCount(), 0);
}

TEST_P(Handshake, BadMagicGetsSilenceAndNoConnection) {
  start(5);
  dropIncoming(m_server.get(), [](TVex_Packet* p) {
    // The version starts at 1 + 3 + 4 + 12 + 7 = 27, so bit 26 is the last one of the magic.
    // Unlike a wrong version, this gets no answer at all.
    if (connectionPacketType(p) == TVEX_PKT_REQUEST) flipBit(p, kVersionBitOffset - 1);
    return false;
  });
  m_client->TVex_Connect(serverAddress(), nullptr);
  pump(100);
  EXPECT_TRUE(m_server->events.empty());
  EXPECT_TRUE(m_client->events.empty());
  EXPECT_EQ(TVex_Control_Private::of(m_server.get())->m_connections.getCount(), 0);
}

TEST_P(Handshake, SilentPeerGivesConnectTimeoutOnceWithResends) {
  start(6);
  // Larger clock steps bring the connection timeout within the limit given to pumpUntil.
  m_stepMs = 100;
  std::uint32_t id = m_client->TVex_Connect(silentAddress(), nullptr);
  // Connecting succeeds at once even though nobody answers; the failure comes later through the
  // result callback.
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("result") == 1; }, 400));
  EXPECT_EQ(m_client->events, (std::vector<std::string>{"result 1 2 []"}));
  EXPECT_FALSE(connected(m_client.get(), id));
  // A request every resend timeout until the connection timeout.
  EXPECT_GE(logCount("packet timed out - resending..."), 4);
  EXPECT_TRUE(logHas("[client/1]: connection timeout"));
  // Goes on after the timeout to show that the result is not reported again.
  pump(100);
  EXPECT_EQ(m_client->count("result"), 1);
}

TEST_P(Handshake, LostRequestIsResentAndAnsweredOnce) {
  start(7);
  int dropped = 0;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    if (dropped == 0 && connectionPacketType(p) == TVEX_PKT_REQUEST) return ++dropped > 0;
    return false;
  });
  m_client->TVex_Connect(serverAddress(), streamOf("1"));
  // Enough rounds for the first request to arrive and be dropped, while the clock stays short of
  // the resend timeout.
  pump(5);
  EXPECT_TRUE(m_server->events.empty());
  // Moves the clock past the resend timeout, so the next pump sends the request again. The server
  // must then report one request, although the client sent two.
  advance(4001);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(m_server->events, (std::vector<std::string>{"request 1 [1]", "spawned 1"}));
  EXPECT_EQ(m_client->events, (std::vector<std::string>{"result 1 0 []"}));
}

TEST_P(Handshake, ResentRequestWhileTheAcceptIsLostDoesNotReset) {
  start(8);
  int dropped = 0;
  dropIncoming(m_client.get(), [&](TVex_Packet* p) {
    if (dropped == 0 && connectionPacketType(p) == TVEX_PKT_ACCEPT) return ++dropped > 0;
    return false;
  });
  m_client->TVex_Connect(serverAddress(), nullptr);
  pump(5);
  // Both ends resend: the client its request, the server its accept.
  advance(4001);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  // The resent request belongs to the same attempt, so the server neither asks the application
  // again nor closes the connection and starts over.
  EXPECT_EQ(m_server->count("request"), 1);
  EXPECT_EQ(m_server->count("closed"), 0);
  EXPECT_EQ(m_client->events, (std::vector<std::string>{"result 1 0 []"}));
}

TEST_P(Handshake, PeerThatVanishesTimesOut) {
  start(9);
  m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  m_client.reset();  // sends nothing
  m_stepMs = 100;
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("closed") == 1; }, 400));
  // Reason 1 is the timeout, with no data; a requested disconnect gives reason 0.
  EXPECT_EQ(m_server->events.back(), "closed 1 1 []");
}

TEST_P(Handshake, NewRequestFromTheSamePeerResetsTheLink) {
  start(10);
  RecordingControl* first = addClient("first", true);
  first->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  // The client restarts on the same port and connects again.
  m_extraClients.clear();
  RecordingControl* second = addClient("second", true);
  second->TVex_Connect(serverAddress(), streamOf("11"));
  // The request of the restarted client at first only closes the old connection, with reason 2.
  // The new connection has to wait for the resend after the clock is moved.
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("closed") == 1; }));
  EXPECT_TRUE(m_server->has("closed 1 2 []"));
  // Its next request is new.
  advance(4001);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 2; }));
  EXPECT_TRUE(m_server->has("request 2 [11]"));
  // Each control numbers its own connections: what the server calls 2 is the first connection of
  // this client and so its number 1.
  EXPECT_EQ(second->count("result 1 0"), 1);
}

TEST_P(Handshake, DisconnectInsideTheRequestCallbackSendsNoAnswer) {
  start(11);
  m_server->requestHandler = [this](std::uint32_t id, TVex_BitStream*, TVex_BitStream*) {
    EXPECT_TRUE(m_server->TVex_Disconnect(id, nullptr));
    // Accepting after the disconnect must have no effect, because the connection has already been
    // given up inside the callback.
    return true;
  };
  m_stepMs = 100;
  m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("result") == 1; }, 400));
  // With neither an accept nor a deny sent, the client runs into its connect timeout: result 2,
  // and not the 1 of a refusal.
  EXPECT_EQ(m_client->events.back(), "result 1 2 []");
}

TEST_P(Handshake, RateRequestUpdatesThePeerAndIsLoggedBppFirst) {
  start(12);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  // The call takes packets per second first and bytes per packet second, while the log line names
  // them the other way round.
  m_client->TVex_requestDownstreamLimit(id, 20, 500);
  ASSERT_TRUE(pumpUntil([&] { return logHas("peer requested new connection quality: 500 bpp/20 pps"); }));
  TVex_Connection* c = connectionOf(m_server.get(), 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->bytesPerPacketAskedByPeer(), 500);
  EXPECT_EQ(c->packetsPerSecondAskedByPeer(), 20);
  EXPECT_EQ(c->packetsPerSecondInUse(), 20);
}

TEST_P(Handshake, TruncatedDatagramChangesNothingButTheArrivalTime) {
  start(13);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  TVex_Connection* c = connectionOf(m_server.get(), 1);
  ASSERT_NE(c, nullptr);
  // Lets the handshake traffic settle, so that the datagram cut below belongs to an established
  // connection.
  pump(10);
  // Cut the next sequenced datagram inside its ack field.
  bool cut = false;
  int lastBefore = -2, baseBefore = -2;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    // One datagram is cut; those after it pass untouched and show that the connection goes on.
    if (cut) return false;
    TVex_BitStream* bs = p->getData();
    BitStreamState at = bs->getReadState();
    std::uint32_t start = std::uint32_t(at.pos) * 8u + at.bit;
    TVex_BitStream copy(*bs);
    copy.setReadState(BitStreamState{0, 0});
    TVex_BitStream* out = new TVex_BitStream(64);
    // Keeps everything up to the read position and 12 bits more: the kind, a one-bit prefix, 4
    // bits of sequence number and 6 of the 12 bits of the ack field.
    for (std::uint32_t i = 0; i < start + 1 + 1 + 4 + 6; ++i) out->addBool(copy.getBool());
    out->setReadState(at);
    delete p->m_stream;
    p->m_stream = out;
    // Taken just before the cut datagram is processed, so the comparison below covers the effect
    // of this packet and not of earlier ones.
    lastBefore = c->lastReceived();
    baseBefore = c->windowBase();
    cut = true;
    return false;
  });
  std::uint32_t before = m_server->TVex_getConnectionStats(1).lastReceiveTime;
  ASSERT_TRUE(pumpUntil([&] { return cut; }));
  // The sequence number could still be read, but a packet that ends too early must not move the
  // receive or the send window. It does count as a sign of life, so the receive time changes.
  EXPECT_EQ(c->lastReceived(), lastBefore);
  EXPECT_EQ(c->windowBase(), baseBefore);
  EXPECT_NE(m_server->TVex_getConnectionStats(1).lastReceiveTime, before);
  EXPECT_TRUE(logHas("dropped malformed packet"));
  EXPECT_EQ(TVex_Control_Private::of(m_server.get())->getDroppedCount(), 1u);
  EXPECT_TRUE(connected(m_server.get(), 1));
  EXPECT_TRUE(connected(m_client.get(), id));
}

TEST_P(Handshake, UnknownSourceNonRequestMakesNoConnection) {
  start(14);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  // The server forgets the client; the client's data packets now come from
  // an unknown source.
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  TVex_Connection* c = sp->findConnection(1);
  // Removing a connection from the control does not free it; the delete that follows is the
  // caller's part.
  sp->removeConnection(c);
  delete c;
  m_client->TVex_sendData(id, streamOf("1"), eTVex_Unreliable);
  pump(20);
  EXPECT_TRUE(logHas("[server]: incoming packet from unknown source"));
  // Only a request may open a connection, so data from an unknown address is logged and dropped.
  EXPECT_EQ(sp->m_connections.getCount(), 0);
  EXPECT_EQ(m_server->count("data"), 0);
}

TEST_P(Handshake, ShutdownIsIdempotentAndLeavesEveryCallFailingSafely) {
  start(15);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  std::size_t eventsBefore = m_client->events.size();
  // Unacknowledged packets are dropped without a callback.
  ASSERT_TRUE(m_client->TVex_sendData(id, streamOf("1"), eTVex_ReliableOrdered));
  // Puts the message in flight, so that Shutdown() meets a packet still waiting for its
  // acknowledgement.
  m_client->TVex_processOutput();
  m_client->Shutdown();
  m_client->Shutdown();
  EXPECT_EQ(m_client->events.size(), eventsBefore);
  EXPECT_FALSE(m_client->TVex_sendData(id, streamOf("1"), eTVex_ReliableOrdered));
  EXPECT_FALSE(m_client->TVex_Disconnect(id, streamOf("1")));
  // Zero is the id for a connection that was not made, so no real connection can have it.
  EXPECT_EQ(m_client->TVex_Connect(serverAddress(), streamOf("1")), 0u);
  EXPECT_EQ(m_client->TVex_getPeer(id), nullptr);
  // The statistics come back by reference, so an unknown id yields a record of zeroes where
  // TVex_getPeer can return null.
  EXPECT_EQ(m_client->TVex_getConnectionStats(id).totalBytesReceived, 0u);
  // Shutting down is final: the same control cannot open its sockets again.
  EXPECT_FALSE(m_client->TVex_initSockets(true, 0, 0, 0));
  m_client->TVex_processInput(eTVex_NoBlock);
  m_client->TVex_processOutput();
}

TEST_P(Handshake, ShutdownInsideACallbackWaitsForTheMainLoopCall) {
  start(16);
  m_server->requestHandler = [this](std::uint32_t, TVex_BitStream*, TVex_BitStream*) {
    m_server->Shutdown();
    // The connection is still there right after Shutdown(), because the code that called the
    // callback is still working with it. The teardown follows when the main loop call is done.
    EXPECT_NE(m_server->TVex_getPeer(1), nullptr);
    return true;
  };
  m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("request") == 1; }));
  EXPECT_TRUE(TVex_Control_Private::of(m_server.get())->isShutDown());
}

TEST_P(Handshake, HostNameIsResolvedBeforeTheRequest) {
  // The skip leaves the test at once, so it stands before start() and no controls are set up for
  // the local transport.
  if (transport() != Transport::Udp) GTEST_SKIP() << "host names are UDP only";
  start(18);
  TVex_Address byName;
  // Resolved from the hosts file, without the network.
  byName.setAddress(eTVex_AddressUDP, 0, ("localhost:" + std::to_string(serverPort())).c_str());
  std::uint32_t id = m_client->TVex_Connect(byName, streamOf("1"));
  // The id is given out before the name is resolved; whether that worked shows in the result
  // callback.
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  EXPECT_EQ(m_client->events, (std::vector<std::string>{"result 1 0 []"}));
  // The peer now holds the resolved address, whose first byte is 127 for the loopback network.
  EXPECT_EQ(m_client->TVex_getPeer(id)->getIP(0), 127);
}

TEST_P(Handshake, HostNameThatDoesNotResolveGivesResultThree) {
  if (transport() != Transport::Udp) GTEST_SKIP() << "host names are UDP only";
  start(19);
  TVex_Address byName;
  // An empty host name fails in the hosts file, without the network.
  byName.setAddress(eTVex_AddressUDP, 0, ":26039");
  std::uint32_t id = m_client->TVex_Connect(byName, streamOf("1"));
  // The call is accepted here as well. The failed lookup is reported later as result 3, and the
  // connection is then gone.
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("result") == 1; }));
  EXPECT_EQ(m_client->events, (std::vector<std::string>{"result 1 3 []"}));
  EXPECT_FALSE(connected(m_client.get(), id));
}

TEST_P(Handshake, HandshakeDataAndTimeoutAcrossTheClockWrap) {
  start(20);
  // A few seconds before the 32-bit millisecond counter wraps.
  advance(std::uint32_t(0xFFFFFFFFu - TarnVex::getTime() - 3000));
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  // Ten messages go out before the wrap and ten after it, with different contents, so the last one
  // received shows that the order held.
  for (int i = 0; i < 10; ++i) m_client->TVex_sendData(id, streamOf("1"), eTVex_ReliableOrdered);
  // Before the wrap the clock stands near its top value, so a reading in the lower half means that
  // it has started again from zero.
  ASSERT_TRUE(pumpUntil([&] { return TarnVex::getTime() < 0x80000000u; }));
  for (int i = 0; i < 10; ++i) m_client->TVex_sendData(id, streamOf("0"), eTVex_ReliableOrdered);
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 20; }));
  EXPECT_EQ(m_server->data.back(), "0");
  EXPECT_EQ(m_server->count("closed"), 0);
  // Silence across the wrap still times out, once.
  std::uint32_t lone = m_client->TVex_Connect(silentAddress(), nullptr);
  m_stepMs = 100;
  // Counts by the new id, because this client already has a result from its first connection.
  ASSERT_TRUE(pumpUntil([&] { return m_client->count("result " + std::to_string(lone)) == 1; }, 400));
  EXPECT_TRUE(m_client->has("result " + std::to_string(lone) + " 2 []"));
}

TEST_P(Handshake, TimedOutConnectionIsRemovedAndTheOthersGoOn) {
  start(21);
  m_client->TVex_Connect(serverAddress(), nullptr);
  RecordingControl* other = addClient("other", false);
  // The id is the one the other client uses. The server numbers by arrival, so m_client, which
  // connected first, is 1 there and this client 2.
  std::uint32_t otherId = other->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 2; }));
  m_client.reset();
  m_stepMs = 100;
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("closed") == 1; }, 400));
  EXPECT_TRUE(m_server->has("closed 1 1 []"));
  EXPECT_FALSE(connected(m_server.get(), 1));
  ASSERT_TRUE(connected(m_server.get(), 2));
  // Traffic on the second connection proves that removing the first one did not disturb the rest.
  other->TVex_sendData(otherId, streamOf("10"), eTVex_ReliableOrdered);
  ASSERT_TRUE(pumpUntil([&] { return m_server->data.size() == 1; }));
  EXPECT_EQ(other->count("closed"), 0);
}

TEST_P(Handshake, SecondConnectToTheSamePeerIsRefused) {
  start(17);
  EXPECT_NE(m_client->TVex_Connect(serverAddress(), nullptr), 0u);
  // No pump lies between the two calls, so a connection that has not been answered yet already
  // blocks a second one to the same address.
  EXPECT_EQ(m_client->TVex_Connect(serverAddress(), streamOf("1")), 0u);
}

// Forged datagrams into an established server connection, over the local
// socket (whose header is empty with control-id size 0).
namespace {

using Dispatch = TwoControls;

// Writes the lowest bit first, the order in which the streams hold a number: 3 in 8 bits becomes
// "11000000". More than 32 bits would shift beyond the width of v.
std::string lsbBits(std::uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += ((v >> i) & 1) ? '1' : '0';
  return out;
}

const char* prefixOf(int type) {
  // None of these codes is the beginning of another, so a reader going bit by bit knows the type
  // as soon as a code is complete.
  switch (type) {
    case TVEX_PKT_DATA: return "1";
    case TVEX_PKT_APPDATA: return "00";
    case TVEX_PKT_ACCEPT: return "0101";
    case TVEX_PKT_DENY: return "01001";
    case TVEX_PKT_DISCONNECT: return "010001";
    case TVEX_PKT_WRONGVERSION: return "0100001";
    case TVEX_PKT_LEVELREQUEST: return "01000001";
    case TVEX_PKT_LEVELRESULT: return "010000001";
    case TVEX_PKT_RATEREQUEST: return "010000000";
    default: return "";
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Local, Dispatch, ::testing::Values(Transport::Local), transportName);

// Hands hand-made packets straight to the server's processPacket, without a socket, as if they
// came from the peer of connection id. It keeps a plain pointer into the server, which has to
// outlive it.
class DispatchInto {
 public:
  DispatchInto(TVex_Control* server, std::uint32_t id, TVex_Address from)
      : m_private(TVex_Control_Private::of(server)), m_id(id), m_from(from) {}
  // A sequenced packet with the next number the connection accepts and an
  // ack field naming nothing in flight.
  void send(int type, const std::string& body) {
    // Looked up again for every packet, since handling the one before may have removed the
    // connection.
    TVex_Connection* c = m_private->findConnection(m_id);
    ASSERT_NE(c, nullptr);
    // Sequence numbers run from 0 to 15, so 15 is followed by 0. Any other number could be taken
    // for a duplicate or for a packet out of order.
    int seq = (c->lastReceived() + 1) % 16;
    // The ack field is a 4-bit start, "0001" for 8 with the lowest bit first, and eight flags that
    // are all zero, so it reports nothing as received.
    std::string bits = std::string("1") + prefixOf(type) + lsbBits(std::uint32_t(seq), 4) + "0001" + "00000000";
    // Number 8 puts 16 more bits between the ack field and the body, so in this packet alone the
    // body starts later.
    if (seq == 8) bits += lsbBits(0, 16);
    bits += body;
    TVex_Packet* p = new TVex_Packet(streamOf(bits));
    *p->getSourceAddress() = m_from;
    p->setTime(TarnVex::getTime());
    m_private->processPacket(p);
    // processPacket does not take the packet over; the caller frees it, and the stream with it.
    delete p;
  }

 private:
  TVex_Control_Private* m_private;
  std::uint32_t m_id;
  TVex_Address m_from;
};

TEST_P(Dispatch, AnswersInTheWrongStateAreIgnoredWithTheirWarning) {
  start(30);
  m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  TVex_Connection* c = TVex_Control_Private::of(m_server.get())->findConnection(1);
  // Uses the address the server has on record for the client, since a packet is matched to its
  // connection by its source.
  DispatchInto server(m_server.get(), 1, c->getPeer());
  struct Case {
    int type;
    const char* warning;
  } cases[] = {
      {TVEX_PKT_ACCEPT, "[server/1]: received invalid accept packet - ignored"},
      {TVEX_PKT_DENY, "[server/1]: received invalid deny packet - ignored"},
      {TVEX_PKT_WRONGVERSION, "[server/1]: received invalid 'wrong version' packet - ignored"},
  };
  for (const Case& k : cases) {
    server.send(k.type, "");
    EXPECT_TRUE(logHas(k.warning)) << k.warning;
    // The state has to survive each of the three answers, which belong to a connection still
    // waiting for one.
    EXPECT_EQ(c->getState(), TVEX_CONN_CONNECTED);
  }
  EXPECT_EQ(m_server->events, (std::vector<std::string>{"request 1 []", "spawned 1"}));
}

TEST_P(Dispatch, LevelRequestsForTheCurrentOrAnUnusableLevelAskNobody) {
  start(31);
  m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  TVex_Connection* c = TVex_Control_Private::of(m_server.get())->findConnection(1);
  DispatchInto server(m_server.get(), 1, c->getPeer());
  // Level 0 is the one in use, so there is nothing to decide, and 200 below is not a usable level.
  // Neither may reach the application or leave a requested level behind.
  server.send(TVEX_PKT_LEVELREQUEST, lsbBits(0, 8));
  EXPECT_EQ(c->getRequestedTarnLevel(), kNoTarnLevel);
  server.send(TVEX_PKT_LEVELREQUEST, lsbBits(200, 8));
  EXPECT_EQ(c->getRequestedTarnLevel(), kNoTarnLevel);
  EXPECT_EQ(m_server->count("tarnrequest"), 0);
  // A usable level goes to the application, which refuses it here.
  server.send(TVEX_PKT_LEVELREQUEST, lsbBits(3, 8));
  EXPECT_EQ(m_server->count("tarnrequest 1 3"), 1);
  EXPECT_TRUE(logHas("tarnrequest denied by application"));
  EXPECT_EQ(c->getRequestedTarnLevel(), kNoTarnLevel);
  // Cut inside the level: dropped.
  server.send(TVEX_PKT_LEVELREQUEST, lsbBits(3, 5));
  // The count is still 1 from the usable request, so five of the eight level bits were not taken
  // for a complete number.
  EXPECT_EQ(m_server->count("tarnrequest"), 1);
}

TEST_P(Dispatch, RatesFromThePeerAreBounded) {
  start(32);
  m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  TVex_Connection* c = TVex_Control_Private::of(m_server.get())->findConnection(1);
  DispatchInto server(m_server.get(), 1, c->getPeer());
  // The body is bytes per packet and then packets per second, 16 bits each. The first is cut to
  // its upper bound, and zero packets become 1, so that the sender does not stop for good.
  server.send(TVEX_PKT_RATEREQUEST, lsbBits(65535, 16) + lsbBits(0, 16));
  EXPECT_EQ(c->bytesPerPacketAskedByPeer(), tvex_wire::kMaxBytesPerPacket);
  EXPECT_EQ(c->packetsPerSecondInUse(), 1);
  // The opposite ends: zero bytes are raised to the lower bound and 40000 packets are cut to the
  // upper one.
  server.send(TVEX_PKT_RATEREQUEST, lsbBits(0, 16) + lsbBits(40000, 16));
  EXPECT_EQ(c->bytesPerPacketAskedByPeer(), tvex_wire::kMinBytesPerPacket);
  EXPECT_EQ(c->packetsPerSecondInUse(), tvex_wire::kMaxPacketsPerSecond);
}

TEST_P(Dispatch, UnreliableDataOnlyFromAcceptedPeers) {
  start(33);
  m_server->requestHandler = [](std::uint32_t, TVex_BitStream*, TVex_BitStream*) { return false; };
  m_client->TVex_Connect(serverAddress(), nullptr);
  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  // The server keeps a refused connection for a while, and the test needs to catch it in that
  // state before it is removed.
  ASSERT_TRUE(pumpUntil([&] { return sp->findConnection(1) != nullptr; }));
  TVex_Connection* c = sp->findConnection(1);
  ASSERT_EQ(c->getState(), TVEX_CONN_DENIED);
  // The two literals join to "001011", the code for unreliable data and four bits of content.
  // There is no sequence number or ack field, so the connection's state is all that can hold it
  // back.
  TVex_Packet* p = new TVex_Packet(streamOf("00" "1011"));
  *p->getSourceAddress() = c->getPeer();
  sp->processPacket(p);
  delete p;
  EXPECT_EQ(m_server->count("data"), 0);
}

TEST_P(Dispatch, ForgedAckFieldsResolveNothing) {
  start(34);
  std::uint32_t id = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  // Put a reliable message in flight from the server, then forge an
  // ack-only packet that names numbers never sent as received.
  TVex_Connection* c = TVex_Control_Private::of(m_server.get())->findConnection(1);
  ASSERT_TRUE(m_server->TVex_sendData(1, streamOf("101"), eTVex_ReliableOrdered));
  m_server->TVex_processOutput();
  // The numbers from the window base up to the next one are in flight. If both were equal, there
  // would be nothing for the forged packet to acknowledge.
  int base = c->windowBase(), next = c->nextSeq();
  ASSERT_NE(base, next);
  // Three past the next number to be sent, so it names a packet that does not exist yet.
  int bogusNewest = (next + 3) % 16;
  // The field starts seven before its newest number, and adding 16 keeps the remainder from going
  // negative. With next at 2 the newest is 5 and the start 14, so it covers 14, 15 and 0 to 5.
  // Numbers really in flight are among them, but the field must be refused as a whole.
  std::string ack = std::string("01") + lsbBits(std::uint32_t((bogusNewest - 7 + 16) % 16), 4) + "11111111";
  TVex_Packet* p = new TVex_Packet(streamOf(ack));
  *p->getSourceAddress() = c->getPeer();
  TVex_Control_Private::of(m_server.get())->processPacket(p);
  delete p;
  EXPECT_EQ(c->windowBase(), base);
  // The genuine acknowledgements still get through.
  ASSERT_TRUE(pumpUntil([&] { return m_client->data.size() == 1 && c->windowBase() != base; }));
  EXPECT_TRUE(m_client->TVex_getPeer(id) != nullptr);
}

// The block of connections the output step walks keeps the order they were
// added in through any run of additions and removals (first, last, middle,
// all), against a plain vector.
TEST(ControlTickOrder, MatchesAVectorThroughAddsAndRemoves) {
  const std::uint32_t seed = 20270101;
  std::cout << "tick order model seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  TarnVex lib;
  RecordingControl control("server");
  TVex_Control_Private* p = TVex_Control_Private::of(&control);
  std::vector<TVex_Connection*> model;
  // A port of its own gives each connection a different peer. At most 3000 are made, so the 16-bit
  // number does not wrap.
  std::uint16_t port = 1;
  auto agrees = [&] {
    if (p->m_connections.getCount() != std::int32_t(model.size())) return false;
    for (std::uint32_t i = 0; i < model.size(); ++i) {
      // Checks both directions, from position to connection and from connection to position, since
      // one could be right while the other is out of date.
      if (p->m_connections.at(i) != model[i] || p->m_connections.indexOf(model[i], 0) != i) return false;
    }
    return true;
  };
  for (int op = 0; op < 3000; ++op) {
    bool add = model.empty() || rng() % 5 < 3;
    // At 300 connections a drawn addition turns into a removal, which keeps the comparison after
    // each operation affordable.
    if (add && model.size() < 300) {
      TVex_Connection* c = new TVex_Connection(p);
      TVex_Address peer;
      peer.setType(eTVex_AddressLocal);
      peer.setPort(port++);
      c->setPeer(peer);
      p->addConnection(c);
      model.push_back(c);
    } else if (!model.empty()) {
      // One removal in four takes the first or the last connection, with equal chance; the others
      // take any position. In a long list the ends would otherwise hardly come up.
      std::size_t at = rng() % 4 == 0 ? (rng() % 2 ? 0 : model.size() - 1) : rng() % model.size();
      TVex_Connection* c = model[at];
      model.erase(model.begin() + std::ptrdiff_t(at));
      // The connection leaves the control while it still exists and is deleted afterwards, so the
      // control is not left with a pointer to freed memory.
      p->removeConnection(c);
      delete c;
    }
    // About one operation in 500 empties everything from the back, so that the order is also
    // rebuilt from nothing several times in a run.
    if (rng() % 500 == 0) {
      while (!model.empty()) {
        p->removeConnection(model.back());
        delete model.back();
        model.pop_back();
      }
    }
    ASSERT_TRUE(agrees()) << "after operation " << op;
  }
}
