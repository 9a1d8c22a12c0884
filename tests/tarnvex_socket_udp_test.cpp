// UDP sockets over loopback, with the library's reader thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <deque>
#include <future>
#include <iostream>
#include <random>
#include <vector>

#include "tarnvex/tarnvex_library.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_platform.h"
#include "tarnvex_private.h"
#include "tarnvex_socket_udp.h"
#include "tarnvex_transport_helpers.h"

namespace {

// UDP ports of this file: 25200-25299, one or two per test.

// Serialised datagram: an ordinary header for dst, then the byte 0x77.
std::vector<std::uint8_t> ordinary(std::int8_t size = 0, std::uint8_t dst = 0) {
  TVex_Packet p(static_cast<std::uint16_t>(8));
  writeUdpHeader(&p, size, 0, dst, 0, 0);
  p.m_stream->addInt(0x77, 8);
  return serialised(*p.m_stream);
}

class UdpSockets : public testing::Test {
 protected:
  void SetUp() override { LogCapture::clear(); }
  void TearDown() override { TVex_SocketUDP::setBroadcastTargetForTesting(0xFFFFFFFFu); }

  TVex_SocketUDP* open(std::uint16_t port, std::int8_t idSize = 0) {
    TVex_SocketUDP* s = static_cast<TVex_SocketUDP*>(g_private.load()->requestSocket(eTVex_AddressUDP, port, true));
    if (s) s->setControlIDSize(idSize);
    return s;
  }

  // A packet to 127.0.0.1:port whose body is 16 bits of payload after the header.
  static TVex_Packet* packet(TVex_SocketUDP* from, std::uint16_t port, std::uint8_t dst, std::uint32_t payload,
                             int flags = 0, std::uint8_t src = 0) {
    TVex_Packet* p = new TVex_Packet(static_cast<std::uint16_t>(16));
    p->m_destination.setAddress(eTVex_AddressUDP, dst, "127.0.0.1");
    p->m_destination.setPort(port);
    EXPECT_TRUE(from->addPacketHeader(p, src, dst, flags));
    p->m_stream->addInt(payload, 16);
    return p;
  }

  static TVex_Packet* await(TVex_SocketUDP* s, std::uint8_t id) {
    TVex_Packet* p = nullptr;
    waitFor([&] { return (p = s->getPacket(id)) != nullptr; });
    return p;
  }

  TarnVex m_lib{&LogCapture::callback};
};

TEST_F(UdpSockets, PacketArrivesWithItsSourceTimeAndBits) {
  TVex_SocketUDP* a = open(25200, 3);
  TVex_SocketUDP* b = open(25201, 3);
  ASSERT_TRUE(a && b);
  std::uint32_t before = TarnVex::getTime();
  ASSERT_TRUE(a->sendPacket(packet(a, 25201, 4, 0xCAFE, 0, 6)));
  TVex_Packet* p = await(b, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_source.getType(), eTVex_AddressUDP);
  EXPECT_EQ(p->m_source.getIP(), 0x7F000001u);
  EXPECT_EQ(p->m_source.getPort(), 25200);
  EXPECT_EQ(p->m_source.getControlID(), 6);
  EXPECT_EQ(p->m_destination.getControlID(), 4);
  EXPECT_LE(std::uint32_t(p->m_time - before), std::uint32_t(TarnVex::getTime() - before));
  EXPECT_EQ(p->m_stream->getReadState().pos * 8 + p->m_stream->getReadState().bit, 7);
  EXPECT_EQ(p->m_stream->getInt(16), 0xCAFEu);
  delete p;
}

TEST(UdpSocket, PortZeroGetsAPortOfTheSystem) {
  TVex_SocketUDP s;
  ASSERT_TRUE(s.initSocket(0));
  EXPECT_NE(s.getPort(), 0);
  EXPECT_TRUE(s.isBroadcastAvailable());
}

// In a private network namespace whose free-port range is two ports, one of
// them held by a socket that allows address reuse: a socket asking for any
// free port must get the other one, never a share of the held one (which
// would take that socket's datagrams). Skips where no namespace can be made.
TEST(UdpSocket, PortZeroNeverSharesAPortAnotherSocketHolds) {
  constexpr int kSkip = 77;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kSkip);
    FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    if (!range || std::fprintf(range, "25290 25291\n") < 0 || std::fclose(range) != 0) _exit(kSkip);
    int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(25290);
    if (::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) _exit(kSkip);
    // The system picks among the free ports at random: many tries.
    for (int i = 0; i < 64; ++i) {
      TVex_SocketUDP s;
      if (!s.initSocket(0)) _exit(2);
      if (s.getPort() != 25291) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private network namespace with its own port range here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: shared the held port, 2: no port at all";
}

TVex_Address udpTo(std::uint16_t port) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, "127.0.0.1");
  a.setPort(port);
  return a;
}

TEST_F(UdpSockets, SendsUpTo1024Bytes) {
  TVex_SocketUDP* a = open(25202);
  ASSERT_TRUE(a);
  PlainUdp peer;
  TVex_Packet* ok = new TVex_Packet(static_cast<std::uint16_t>(1024));
  ok->setDestinationAddress(udpTo(peer.port()));
  for (int i = 0; i < 1022; ++i) ok->m_stream->addInt(0xAB, 8);  // 2-byte header: 1024 in all
  ASSERT_EQ(ok->getSize(), 1024);
  EXPECT_TRUE(a->sendPacket(ok));
  EXPECT_EQ(peer.receive().size(), 1024u);

  TVex_Packet* big = new TVex_Packet(static_cast<std::uint16_t>(1025));
  big->setDestinationAddress(udpTo(peer.port()));
  for (int i = 0; i < 1023; ++i) big->m_stream->addInt(0xAB, 8);
  EXPECT_FALSE(a->sendPacket(big));  // deleted all the same (leak checker)
  EXPECT_TRUE(LogCapture::has("! ERROR: TVex_SocketUDP::sendPacket(): packet greater than 1024b: 1025b"));
}

TEST_F(UdpSockets, HeaderNeedsAStream) {
  TVex_SocketUDP* a = open(25203);
  ASSERT_TRUE(a);
  TVex_Packet empty(static_cast<TVex_BitStream*>(nullptr));
  EXPECT_FALSE(a->addPacketHeader(&empty, 0, 0, 0));
  EXPECT_TRUE(LogCapture::has("! ERROR: TVex_Socket::addPacketHeader(): no data in packet!"));
}

// Each bad datagram is dropped and counted; the good one behind it arrives.
TEST_F(UdpSockets, MalformedDatagramsAreDroppedAndCounted) {
  TVex_SocketUDP* s = open(25204, 3);
  ASSERT_TRUE(s);
  PlainUdp peer;

  TVex_Packet mismatch(static_cast<std::uint16_t>(16));
  writeUdpHeader(&mismatch, 2, 1, 1, TVEX_HDR_CONNECTREQUEST, 0);
  std::vector<std::uint8_t> trailing = ordinary(3);
  trailing.push_back(0);
  std::vector<std::uint8_t> oversize(3000, 0);
  const std::vector<std::uint8_t> bad[] = {
      serialised(*mismatch.m_stream),  // control-id size 2 to a socket of size 3
      trailing,                        // one byte more than the form announces
      {0x00},                          // long form without its second byte
      {0x08},                          // an empty stream: the header runs short
      oversize,                        // larger than the receive buffer
  };
  for (const std::vector<std::uint8_t>& d : bad) ASSERT_TRUE(peer.sendTo(25204, d));
  ASSERT_TRUE(peer.sendTo(25204, ordinary(3)));

  TVex_Packet* good = await(s, 0);
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(good->m_stream->getInt(8), 0x77u);
  delete good;
  EXPECT_EQ(s->getDroppedCount(eTVex_DropSizeMismatch), 1u);
  EXPECT_EQ(s->getDroppedCount(eTVex_DropMalformed), 3u);
  EXPECT_EQ(s->getDroppedCount(eTVex_DropOversize), 1u);
  EXPECT_TRUE(waitFor([] {
    return LogCapture::has("! ERROR: TVex_Socket:: received UDP packet with invalid control id size: 2 - should be 3") &&
           LogCapture::has("! ERROR: TVex_SocketUDP:: unable to deserialize stream");
  }));
  EXPECT_EQ(s->getPacket(0), nullptr);
}

// A burst of bad datagrams writes one line; the next line of that reason,
// a window later, tells how many were held back.
TEST_F(UdpSockets, HeldBackDropLinesAreCountedOnTheNextLine) {
  TVex_SocketUDP* s = open(25222, 3);
  ASSERT_TRUE(s);
  PlainUdp peer;
  TVex_Packet mismatch(static_cast<std::uint16_t>(16));
  writeUdpHeader(&mismatch, 2, 1, 1, TVEX_HDR_CONNECTREQUEST, 0);
  const std::vector<std::uint8_t> bad = serialised(*mismatch.m_stream);
  const char* line = "! ERROR: TVex_Socket:: received UDP packet with invalid control id size: 2 - should be 3";
  const std::uint32_t offset = tvexGetTimeOffsetForTesting();
  const int kBurst = 6;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < (round == 0 ? kBurst : 1); ++i) ASSERT_TRUE(peer.sendTo(25222, bad));
    ASSERT_TRUE(peer.sendTo(25222, ordinary(3)));
    TVex_Packet* good = await(s, 0);
    ASSERT_NE(good, nullptr);
    delete good;
    tvexSetTimeOffsetForTesting(tvexGetTimeOffsetForTesting() + 2000);
  }
  tvexSetTimeOffsetForTesting(offset);
  EXPECT_EQ(s->getDroppedCount(eTVex_DropSizeMismatch), std::uint32_t(kBurst + 1));
  EXPECT_EQ(LogCapture::count(line), 2);
  EXPECT_TRUE(LogCapture::has(std::string(line) + " [" + std::to_string(kBurst - 1) + " similar lines suppressed]"));
}

TEST_F(UdpSockets, ControlIdsSelectPacketsInOrder) {
  TVex_SocketUDP* a = open(25205, 2);
  TVex_SocketUDP* b = open(25206, 2);
  ASSERT_TRUE(a && b);
  for (std::uint8_t id : {2, 1, 2}) {
    int n = b->getQueueLength() + 1;
    ASSERT_TRUE(a->sendPacket(packet(a, 25206, id, id == 1 ? 20 : 10 + n - 1)));
    // One at a time, so the arrival order is the sending order.
    ASSERT_TRUE(waitFor([&] { return b->getQueueLength() == n; }));
  }
  EXPECT_FALSE(b->hasPacket(true, 3));
  TVex_Packet* p = b->getPacket(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_stream->getInt(16), 20u);
  delete p;
  for (std::uint32_t expected : {10u, 12u}) {
    p = b->getPacket(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_stream->getInt(16), expected);
    delete p;
  }
}

TEST_F(UdpSockets, WithoutIdsTheOldestGoesToAnyone) {
  TVex_SocketUDP* a = open(25207);
  TVex_SocketUDP* b = open(25208);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->sendPacket(packet(a, 25208, 0, 1)));
  ASSERT_TRUE(waitFor([&] { return b->getQueueLength() == 1; }));
  ASSERT_TRUE(a->sendPacket(packet(a, 25208, 0, 2)));
  ASSERT_TRUE(waitFor([&] { return b->getQueueLength() == 2; }));
  TVex_Packet* p = b->getPacket(200);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_stream->getInt(16), 1u);
  delete p;
}

// Sends the datagram to the socket's port, paced so that the reader keeps
// up, until the socket has dropped that many for a full queue.
bool floodUntilDropped(TVex_SocketUDP* s, const PlainUdp& peer, std::uint16_t port,
                       const std::vector<std::uint8_t>& bytes, std::uint32_t dropped) {
  for (int i = 0; i < 80000 && s->getDroppedCount(eTVex_DropQueueFull) < dropped; ++i) {
    peer.sendTo(port, bytes);
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return waitFor([&] { return s->getDroppedCount(eTVex_DropQueueFull) >= dropped; });
}

// Packets for an id nobody takes fill the queue only up to its bound, and
// later traffic still gets through.
TEST_F(UdpSockets, FloodForAnUnusedIdStaysBounded) {
  TVex_SocketUDP* s = open(25209, 3);
  ASSERT_TRUE(s);
  PlainUdp peer;
  TVex_Packet flood(static_cast<std::uint16_t>(8));
  writeUdpHeader(&flood, 3, 0, 5, 0, 0);
  std::vector<std::uint8_t> bytes = serialised(*flood.m_stream);
  ASSERT_TRUE(floodUntilDropped(s, peer, 25209, bytes, 1));
  EXPECT_LE(s->getQueueLength(), TVex_SocketUDP::kMaxQueuedPackets);
  EXPECT_TRUE(waitFor([] {
    return LogCapture::has("! WARNING: TVex_SocketUDP:: receive queue of port 25209 full (4096 packets), dropping the oldest");
  }));

  TVex_Packet good(static_cast<std::uint16_t>(8));
  writeUdpHeader(&good, 3, 0, 1, 0, 0);
  ASSERT_TRUE(peer.sendTo(25209, serialised(*good.m_stream)));
  TVex_Packet* p = await(s, 1);
  EXPECT_NE(p, nullptr);
  delete p;
  EXPECT_LE(s->getQueueLength(), TVex_SocketUDP::kMaxQueuedPackets);
}

// Broadcasts go out once from each own address. On loopback the subnet
// broadcast stands in for the limited one, so nothing leaves the host.
TEST_F(UdpSockets, BroadcastGoesOutFromEveryOwnAddress) {
  TVex_SocketUDP* sender = open(25210);
  TVex_SocketUDP* listener = open(25211);
  ASSERT_TRUE(sender && listener);
  const std::uint32_t own[] = {0x7F000001u, 0x7F000002u};
  g_private.load()->setLocalAddressesForTesting(own, 2);
  TVex_SocketUDP::setBroadcastTargetForTesting(0x7FFFFFFFu);
  TVex_Packet* p = packet(sender, 25211, 0, 9);
  p->m_broadcast = TVEX_PACKET_DISCOVERREQUEST;
  ASSERT_TRUE(sender->sendPacket(p));
  ASSERT_TRUE(waitFor([&] { return listener->getQueueLength() == 2; }));
  std::vector<std::uint32_t> from;
  while (TVex_Packet* got = listener->getPacket(0)) {
    from.push_back(got->m_source.getIP());
    EXPECT_NE(got->m_source.getPort(), 25210) << "sent through a socket of its own";
    delete got;
  }
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, std::vector<std::uint32_t>(own, own + 2));
}

TEST_F(UdpSockets, DiscoverRequestAndReplyThroughTheListenerTable) {
  TVex_SocketUDP* client = open(25212);
  TVex_SocketUDP* server = open(25213);
  ASSERT_TRUE(client && server);
  server->setListener(0, true, 4444);

  // A request names the client's own port as the one to answer.
  ASSERT_TRUE(client->sendPacket(packet(client, 25213, 0, 1, TVEX_HDR_DISCOVERREQUEST)));
  TVex_Packet* req = await(server, 0);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->m_broadcast, TVEX_PACKET_DISCOVERREQUEST);
  EXPECT_EQ(req->m_replyPort, 4444);
  EXPECT_EQ(req->m_destination.getIP(), 0x7F000001u);
  EXPECT_EQ(req->m_destination.getPort(), 25212);

  // The reply carries the port the responder wants to be reached on.
  TVex_Packet* reply = new TVex_Packet(static_cast<std::uint16_t>(16));
  reply->setDestinationAddress(req->m_destination);
  ASSERT_TRUE(server->addPacketHeader(reply, 0, 0, TVEX_HDR_DISCOVERREPLY));
  reply->m_stream->addInt(req->m_replyPort, 16);
  delete req;
  ASSERT_TRUE(server->sendPacket(reply));
  TVex_Packet* got = await(client, 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->m_broadcast, TVEX_PACKET_DISCOVERREPLY);
  EXPECT_EQ(got->m_source.getPort(), 4444);
  delete got;

  // Without a listener the request is an ordinary packet.
  server->setListener(0, false, 0);
  ASSERT_TRUE(client->sendPacket(packet(client, 25213, 0, 1, TVEX_HDR_DISCOVERREQUEST)));
  req = await(server, 0);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->m_broadcast, TVEX_PACKET_ORDINARY);
  delete req;
}

TEST_F(UdpSockets, ListenersSharingAKeyKeepItsPort) {
  TVex_SocketUDP* client = open(25214);
  TVex_SocketUDP* server = open(25215);
  ASSERT_TRUE(client && server);
  server->setListener(1, true, 5555);  // without ids both use key 0
  server->setListener(2, true, 5555);
  server->setListener(1, false, 0);
  ASSERT_TRUE(client->sendPacket(packet(client, 25215, 0, 1, TVEX_HDR_DISCOVERREQUEST)));
  TVex_Packet* req = await(server, 0);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->m_broadcast, TVEX_PACKET_DISCOVERREQUEST);
  EXPECT_EQ(req->m_replyPort, 5555);
  delete req;
}

TEST_F(UdpSockets, BlockingWaitEndsWithADatagram) {
  TVex_SocketUDP* s = open(25216);
  ASSERT_TRUE(s);
  PlainUdp peer;
  auto waiting = std::async(std::launch::async, [s] { return s->hasPacket(false, 0); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(peer.sendTo(25216, ordinary()));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(UdpSockets, BlockingWaitEndsWhenTheReaderStops) {
  TVex_SocketUDP* s = open(25217);
  ASSERT_TRUE(s);
  auto waiting = std::async(std::launch::async, [s] { return s->hasPacket(false, 0); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  g_private.load()->stopReader();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}


// Data for an id nobody takes fills the queue; a connection request that
// arrives then is still there after more than a whole queue of data followed.
TEST_F(UdpSockets, ConnectionRequestOutlivesAFloodOfData) {
  TVex_SocketUDP* s = open(25218, 3);
  ASSERT_TRUE(s);
  PlainUdp peer;
  TVex_Packet flood(static_cast<std::uint16_t>(8));
  writeUdpHeader(&flood, 3, 0, 5, 0, 0);
  std::vector<std::uint8_t> data = serialised(*flood.m_stream);
  ASSERT_TRUE(floodUntilDropped(s, peer, 25218, data, 1));

  TVex_Packet request(static_cast<std::uint16_t>(8));
  writeUdpHeader(&request, 3, 2, 1, TVEX_HDR_CONNECTREQUEST, 0);
  request.m_stream->addInt(0x5A, 8);
  ASSERT_TRUE(peer.sendTo(25218, serialised(*request.m_stream)));
  ASSERT_TRUE(waitFor([&] { return s->hasPacket(true, 1); }));
  std::uint32_t before = s->getDroppedCount(eTVex_DropQueueFull);
  ASSERT_TRUE(floodUntilDropped(s, peer, 25218, data, before + std::uint32_t(TVex_SocketUDP::kMaxQueuedPackets) + 1));

  TVex_Packet* p = s->getPacket(1);
  ASSERT_NE(p, nullptr) << "the request was dropped for data";
  EXPECT_EQ(p->m_source.getControlID(), 2);
  EXPECT_EQ(p->m_stream->getInt(8), 0x5Au);
  delete p;
  EXPECT_LE(s->getQueueLength(), TVex_SocketUDP::kMaxQueuedPackets);
}

// Where the process may, the buffers are as large as asked; where the
// system gives less, one line says so however many sockets open.
TEST_F(UdpSockets, SocketBuffersAreAskedLargeAndAShortGrantIsLoggedOnce) {
  TVex_SocketUDP* a = open(25219);
  TVex_SocketUDP* b = open(25220);
  ASSERT_TRUE(a && b);
  int rcv = 0, snd = 0;
  socklen_t len = sizeof(int);
  ASSERT_EQ(getsockopt(a->getHandle(), SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
  len = sizeof(int);
  ASSERT_EQ(getsockopt(a->getHandle(), SOL_SOCKET, SO_SNDBUF, &snd, &len), 0);
  EXPECT_LE(LogCapture::count("bytes of socket buffer, got"), 1);
  if (geteuid() != 0 && std::uint32_t(rcv) < TVex_SocketUDP::kSocketBufferBytes) {
    GTEST_SKIP() << "no privilege to pass the system's cap; got " << rcv;
  }
  EXPECT_GE(std::uint32_t(rcv), TVex_SocketUDP::kSocketBufferBytes);
  EXPECT_GE(std::uint32_t(snd), TVex_SocketUDP::kSocketBufferBytes);
}

// One call reads every waiting datagram, each with its own length, real
// length and sender, an oversized one cut and an empty one kept apart; in
// one system call and one by one alike.
TEST(UdpSocket, BatchReadKeepsEachDatagramsLengthAndSender) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "one by one" : "batch call");
    tvex_platform::socketSingleReadsForTesting(single);
    int fd = tvex_platform::udpOpen();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tvex_platform::socketSetNonBlocking(fd));
    ASSERT_TRUE(tvex_platform::socketBind(fd, 0x7F000001u, 25221));
    PlainUdp peer;
    std::vector<std::uint8_t> sizes[] = {std::vector<std::uint8_t>(10, 1), std::vector<std::uint8_t>(3000, 2),
                                         std::vector<std::uint8_t>(), std::vector<std::uint8_t>(5, 4)};
    for (const std::vector<std::uint8_t>& d : sizes) ASSERT_TRUE(peer.sendTo(25221, d.data(), d.size()));
    const std::uint32_t capacity = 2048;
    std::vector<char> buffers(capacity * 8);
    tvex_platform::RecvInfo info[8];
    std::int32_t n = 0;
    waitFor([&] {
      n += tvex_platform::socketRecvBatch(fd, buffers.data() + n * capacity, capacity, info + n, 8 - n);
      return n >= 4;
    });
    EXPECT_EQ(n, 4);
    const std::uint32_t full[] = {10, 3000, 0, 5};
    for (int i = 0; i < 4 && i < n; ++i) {
      EXPECT_EQ(info[i].fullLength, full[i]) << i;
      EXPECT_EQ(info[i].length, std::min(full[i], capacity)) << i;
      EXPECT_EQ(info[i].ip, 0x7F000001u);
      EXPECT_EQ(info[i].port, peer.port());
      if (full[i] == 0) continue;
      EXPECT_EQ(buffers[std::size_t(i) * capacity], char(i + 1)) << i;
    }
    EXPECT_EQ(tvex_platform::socketRecvBatch(fd, buffers.data(), capacity, info, 8), 0);
    tvex_platform::socketClose(fd);
  }
  tvex_platform::socketSingleReadsForTesting(false);
}

// The queue against a list in arrival order with the same bounds: passes of
// data and requests for a few ids, taken by id or by anyone, through the
// bounds again and again.
TEST(ReceiveQueue, MatchesAModelThroughPassesAndTakes) {
  const std::uint32_t seed = 31337;
  std::cout << "receive queue model seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  const std::int32_t kMax = 12, kMaxRequests = 3, kIdle = 8, kMaxPass = 6;
  TVex_ReceiveQueue queue(kMax, kMaxRequests, kIdle);
  struct Entry {
    std::uint32_t tag;
    std::uint8_t id;
    bool request;
  };
  std::deque<Entry> model;  // arrival order
  std::uint32_t nextTag = 1;
  auto evictFirst = [&model](bool request) {
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->request == request) {
        model.erase(it);
        return;
      }
    }
  };
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 2 == 0) {
      std::vector<Entry> pass;
      for (std::uint32_t k = 1 + rng() % kMaxPass; k > 0; --k) {
        Entry e{nextTag++, std::uint8_t(rng() % 4), rng() % 4 == 0};
        TVex_Packet* p = new TVex_Packet(static_cast<std::uint16_t>(4));
        p->m_destination.setControlID(e.id);
        p->m_time = e.tag;
        ASSERT_TRUE(queue.stage(p, e.request));
        model.push_back(e);
      }
      std::int32_t gone = 0;
      auto requests = [&model] {
        return std::count_if(model.begin(), model.end(), [](const Entry& e) { return e.request; });
      };
      for (; requests() > kMaxRequests; ++gone) evictFirst(true);
      for (; std::int32_t(model.size()) > kMax; ++gone) evictFirst(requests() == std::int32_t(model.size()));
      ASSERT_EQ(queue.handOff(), gone) << "step " << step;
      ASSERT_EQ(queue.getRequestCount(), requests());
      ASSERT_LE(queue.getNodeCount(), kMax + kIdle) << "step " << step;
    } else {
      bool any = rng() % 3 == 0;
      std::uint8_t id = std::uint8_t(rng() % 5);
      bool remove = rng() % 4 != 0;
      auto it = std::find_if(model.begin(), model.end(), [&](const Entry& e) { return any || e.id == id; });
      ASSERT_EQ(queue.has(id, any), it != model.end()) << "step " << step;
      TVex_Packet* p = queue.find(id, any, remove);
      if (it == model.end()) {
        ASSERT_EQ(p, nullptr) << "step " << step;
        continue;
      }
      ASSERT_NE(p, nullptr) << "step " << step;
      ASSERT_EQ(p->m_time, it->tag) << "step " << step << " seed " << seed;
      if (remove) {
        model.erase(it);
        delete p;
      }
    }
    ASSERT_EQ(queue.getLength(), std::int32_t(model.size())) << "step " << step;
  }
  // A warm queue recycles its nodes: a pass and its takes allocate none.
  auto round = [&queue] {
    ASSERT_TRUE(queue.stage(new TVex_Packet(static_cast<std::uint16_t>(4)), false));
    queue.handOff();
    delete queue.find(0, true, true);
  };
  round();  // takes back the nodes given back before
  std::int32_t nodes = queue.getNodeCount();
  for (int i = 0; i < 50; ++i) round();
  EXPECT_EQ(queue.getNodeCount(), nodes);
  // What is left is deleted with the queue (the sanitizer build sees a leak).
}

}  // namespace
