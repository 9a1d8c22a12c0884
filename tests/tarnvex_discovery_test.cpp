/*
 * Tests discovery in layers: request and reply bodies as bit strings, the on-link rule for source
 * addresses, the guard that decides whether a request is answered, then whole controls talking
 * over loopback. In the control tests a request leaves the client's UDP socket for the server's
 * listen port, must pass the guard before it reaches discoverHandler, and comes back as the
 * server's UDP port plus the reply bits. Pumping drives both the controls and the library clock.
 * The last test sends a real broadcast from a forked child, which reports to the parent through a
 * pipe and its exit code.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_control_private.h"
#include "tarnvex_controls_helpers.h"
#include "tarnvex_discovery.h"
#include "tarnvex_packet.h"
#include "tarnvex_platform.h"
#include "tarnvex_private.h"
#include "tarnvex_socket_udp.h"

namespace {

// Packs an address with the first octet in the top byte, so ip(192, 168, 1, 10) is 0xC0A8010A. The
// octets are not masked: a value above 255 would spill into the octet to its left.
std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

}  // namespace

TEST(DiscoveryBodies, RequestBodyIsAHasDataBitThenTheData) {
  TVex_BitStream data(4);
  data.addInt(0x5, 3);  // 1 0 1, least significant bit first
  TVex_BitStream with(8);
  writeDiscoverRequestBody(&with, &data);
  EXPECT_EQ(bitsOf(with), "1101");

  TVex_BitStream without(8);
  // A null stream still writes the has-data bit, as 0. The reader can therefore tell a request
  // without data from a body that was cut off.
  writeDiscoverRequestBody(&without, nullptr);
  EXPECT_EQ(bitsOf(without), "0");

  // Data of a single full byte is appended bit by bit, without padding.
  TVex_BitStream byte(4);
  byte.addInt(0x81, 8);
  TVex_BitStream b(8);
  writeDiscoverRequestBody(&b, &byte);
  EXPECT_EQ(bitsOf(b), "110000001");
}

TEST(DiscoveryBodies, ReadingARequestBody) {
  TVex_BitStream data(4);
  // 0x2A is written as 0 1 0 1 0 1. Read back in the opposite bit order it would be 0x15, so the
  // check below also pins the order.
  data.addInt(0x2A, 6);
  TVex_BitStream with(8);
  writeDiscoverRequestBody(&with, &data);
  bool hasData = false;
  ASSERT_TRUE(readDiscoverRequestBody(&with, &hasData));
  EXPECT_TRUE(hasData);
  EXPECT_EQ(with.getInt(6), 0x2Au) << "the stream is left at the data";

  TVex_BitStream without(8);
  writeDiscoverRequestBody(&without, nullptr);
  ASSERT_TRUE(readDiscoverRequestBody(&without, &hasData));
  EXPECT_FALSE(hasData);

  // No bits at all differs from a lone 0 bit: the lone 0 above reads successfully with hasData
  // false, while this read fails.
  TVex_BitStream empty(8);
  EXPECT_FALSE(readDiscoverRequestBody(&empty, &hasData)) << "a body without its bit is malformed";
  EXPECT_FALSE(hasData);
}

// Unlike a request, a reply has no has-data bit. The 16 port bits come first and whatever follows
// them is the reply.
TEST(DiscoveryBodies, ReplyBodyIsThePortThenTheReply) {
  TVex_BitStream reply(4);
  reply.addInt(0x3, 2);
  TVex_BitStream with(8);
  writeDiscoverReplyBody(&with, 42002, &reply);  // 0xA412
  // 0x12 then 0xA4, least significant bit first, then 1 1.
  EXPECT_EQ(bitsOf(with), "0100100000100101" "11");

  TVex_BitStream emptyReply(4);
  TVex_BitStream without(8);
  writeDiscoverReplyBody(&without, 1, &emptyReply);
  EXPECT_EQ(bitsOf(without), "1000000000000000") << "an empty reply adds nothing after the port";
}

// The sizes are compared through getSizeHint() instead of fixed numbers, so the test holds
// whatever hint the stream gives. Only the fixed extra around the data is pinned: 4 for a bare
// request, 4 + 2 with data, 8 for a reply.
TEST(DiscoveryBodies, PacketBudgetsLeaveRoomAroundTheData) {
  TVex_BitStream data(64);
  for (int i = 0; i < 10; ++i) data.addInt(0xFF, 8);
  EXPECT_EQ(discoverRequestSize(nullptr), 4u);
  EXPECT_EQ(discoverRequestSize(&data), 4u + data.getSizeHint() + 2u);
  EXPECT_EQ(discoverReplySize(&data), data.getSizeHint() + 8u);
}

TEST(DiscoverySource, OnLinkTable) {
  const std::uint32_t ips[] = {ip(192, 168, 1, 10), ip(10, 0, 0, 2), ip(172, 16, 5, 5), ip(100, 64, 0, 1)};
  const std::uint32_t masks[] = {ip(255, 255, 255, 0), ip(255, 255, 255, 254), ip(255, 255, 255, 255), 0};
  struct Row {
    std::uint32_t source;
    bool onLink;
    const char* why;
  } rows[] = {
      {ip(127, 0, 0, 1), true, "loopback"},
      {ip(127, 5, 6, 7), true, "all of 127/8 is loopback"},
      {ip(192, 168, 1, 7), true, "same /24"},
      {ip(192, 168, 1, 10), true, "the interface itself"},
      {ip(192, 168, 2, 7), false, "another /24"},
      {ip(192, 168, 1, 255), false, "the subnet's broadcast address"},
      {ip(10, 0, 0, 3), true, "a /31 has no broadcast address"},
      {ip(10, 0, 0, 4), false, "outside the /31"},
      {ip(172, 16, 5, 5), true, "a /32 holds its own address"},
      {ip(172, 16, 5, 6), false, "outside the /32"},
      {ip(100, 64, 9, 9), false, "a zero mask puts nothing on-link"},
      {ip(8, 8, 8, 8), false, "the internet"},
      {0, false, "unset"},
      {ip(0, 1, 2, 3), false, "0/8 names no host"},
      {ip(224, 0, 0, 1), false, "multicast"},
      {ip(255, 255, 255, 255), false, "limited broadcast"},
  };
  // The count passed here must match the length of both arrays and of their shared order; a new
  // interface needs an entry in each and a new count.
  for (const Row& r : rows) EXPECT_EQ(isOnLinkSource(r.source, ips, masks, 4), r.onLink) << r.why;
  // The same source is on-link in the table through the first interface, so a true here would mean
  // that the arrays were read despite the zero count.
  EXPECT_FALSE(isOnLinkSource(ip(192, 168, 1, 7), ips, masks, 0)) << "no interfaces: only loopback";
}

namespace {

// Counts the calls to lanQuery. It lives as long as the test process, so a test that checks it
// sets it to 0 first.
int g_queries = 0;
std::int32_t lanQuery(std::uint32_t* ips, std::uint32_t* masks, std::int32_t max) {
  ++g_queries;
  if (max < 1) return 0;
  ips[0] = ip(192, 168, 1, 10);
  masks[0] = ip(255, 255, 255, 0);
  return 1;
}
// A negative count reports failure; the arrays are left untouched.
std::int32_t brokenQuery(std::uint32_t*, std::uint32_t*, std::int32_t) { return -1; }
// Fills just the max entries it may, but claims 1000 more. A guard that used the returned count as
// its loop bound would read past the end of its arrays.
std::int32_t boastingQuery(std::uint32_t* ips, std::uint32_t* masks, std::int32_t max) {
  for (std::int32_t i = 0; i < max; ++i) {
    ips[i] = ip(10, 1, 0, 1);
    masks[i] = ip(255, 255, 0, 0);
  }
  return max + 1000;
}

}  // namespace

TEST(DiscoveryGuard, RefusesUnsetAddressesAndOffLinkSources) {
  g_queries = 0;
  DiscoverReplyGuard guard(lanQuery);
  bool logIt = false;
  // logIt is an output that each check sets again: true for this refusal, false for the answered
  // request further down.
  EXPECT_EQ(guard.check(0, 5000, 100, &logIt), DiscoverReplyGuard::kUnsetAddress);
  EXPECT_TRUE(logIt);
  EXPECT_EQ(guard.check(ip(192, 168, 1, 7), 0, 100, &logIt), DiscoverReplyGuard::kUnsetAddress);
  EXPECT_EQ(guard.check(ip(8, 8, 8, 8), 5000, 100, &logIt), DiscoverReplyGuard::kNotOnLink);
  EXPECT_EQ(guard.check(ip(192, 168, 1, 7), 5000, 100, &logIt), DiscoverReplyGuard::kAnswer);
  EXPECT_FALSE(logIt);
  EXPECT_EQ(guard.check(ip(127, 0, 0, 1), 5000, 100, &logIt), DiscoverReplyGuard::kAnswer);
  // The three refusals are the source 0, the port 0 and 8.8.8.8. The two answered requests do not
  // count.
  EXPECT_EQ(guard.droppedRequests(), 3u);
  EXPECT_EQ(g_queries, 1) << "the interface list is kept between requests";
  EXPECT_STREQ(DiscoverReplyGuard::verdictText(DiscoverReplyGuard::kNotOnLink), "source is not on a local subnet");
}

TEST(DiscoveryGuard, CapsRepliesPerSecondAndLogsFewDrops) {
  DiscoverReplyGuard guard(lanQuery);
  const std::uint32_t from = ip(192, 168, 1, 7);
  // t0 lies 512 ms before the 32-bit clock wraps. t0 + 500 is still 0xFFFFFFF4, while t0 + 999 has
  // become 487. The window must be measured by unsigned subtraction, since a plain comparison of
  // the times would see the clock jump back.
  const std::uint32_t t0 = 0xFFFFFE00u;  // the second spans the clock's wrap
  bool logIt = false;
  for (std::int32_t i = 0; i < kMaxDiscoverRepliesPerSecond; ++i) {
    // check() only judges; noteReply() is what uses up one of the second's replies. If check()
    // counted as well, this loop would meet the limit before its end.
    ASSERT_EQ(guard.check(from, 5000, t0 + std::uint32_t(i), &logIt), DiscoverReplyGuard::kAnswer) << i;
    guard.noteReply(t0 + std::uint32_t(i));
  }
  int logged = 0;
  // All 100 requests are refused and counted, but logIt is true only for the first few, so a flood
  // of requests cannot flood the log.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(guard.check(from, 5000, t0 + 500, &logIt), DiscoverReplyGuard::kOverLimit);
    logged += logIt ? 1 : 0;
  }
  EXPECT_EQ(logged, kMaxDiscoverDropLogsPerSecond);
  EXPECT_EQ(guard.droppedRequests(), 100u);
  // A refused request takes no reply: the next second answers again.
  EXPECT_EQ(guard.check(from, 5000, t0 + 999, &logIt), DiscoverReplyGuard::kOverLimit);
  // Exactly 1000 ms after the first reply the limit is lifted; at 999 ms it still held.
  EXPECT_EQ(guard.check(from, 5000, t0 + 1000, &logIt), DiscoverReplyGuard::kAnswer);
}

TEST(DiscoveryGuard, RereadsInterfacesAndBoundsWhatTheQueryReturns) {
  g_queries = 0;
  DiscoverReplyGuard guard(lanQuery);
  bool logIt;
  guard.check(ip(192, 168, 1, 7), 1, 10, &logIt);
  // The list is read at time 10 and is still used one millisecond before its age reaches
  // kDiscoverInterfaceRefreshMs. At exactly that age the next check reads it again.
  guard.check(ip(192, 168, 1, 7), 1, 10 + kDiscoverInterfaceRefreshMs - 1, &logIt);
  EXPECT_EQ(g_queries, 1);
  guard.check(ip(192, 168, 1, 7), 1, 10 + kDiscoverInterfaceRefreshMs, &logIt);
  EXPECT_EQ(g_queries, 2);

  // A failed query counts as no interfaces: the LAN source is refused, but loopback needs no
  // interface and is still answered. A null query behaves the same way for loopback.
  DiscoverReplyGuard broken(brokenQuery);
  EXPECT_EQ(broken.check(ip(192, 168, 1, 7), 1, 0, &logIt), DiscoverReplyGuard::kNotOnLink);
  EXPECT_EQ(broken.check(ip(127, 0, 0, 1), 1, 0, &logIt), DiscoverReplyGuard::kAnswer);
  DiscoverReplyGuard none(nullptr);
  EXPECT_EQ(none.check(ip(127, 0, 0, 1), 1, 0, &logIt), DiscoverReplyGuard::kAnswer);
  DiscoverReplyGuard boasting(boastingQuery);
  EXPECT_EQ(boasting.check(ip(10, 1, 2, 3), 1, 0, &logIt), DiscoverReplyGuard::kAnswer);
}

TEST(DiscoverySource, HostInterfacesComeWithTheirNetmasks) {
  std::uint32_t ips[kMaxDiscoverInterfaces];
  std::uint32_t masks[kMaxDiscoverInterfaces];
  // n may be 0 or negative when the host gives no list; the loop then does nothing and the test
  // ends in the skip below.
  std::int32_t n = tvex_platform::localIPv4Interfaces(ips, masks, kMaxDiscoverInterfaces);
  bool loopback = false;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ips[i] == ip(127, 0, 0, 1)) {
      loopback = true;
      EXPECT_EQ(masks[i], ip(255, 0, 0, 0));
    }
    // A netmask is a run of ones from the top.
    const std::uint32_t hostBits = ~masks[i];
    EXPECT_EQ(hostBits & (hostBits + 1), 0u) << std::hex << masks[i];
  }
  if (!loopback) GTEST_SKIP() << "no loopback interface is up here";
  // With room for no entries the call must not report one; 0 and a negative error are both
  // accepted.
  EXPECT_LE(tvex_platform::localIPv4Interfaces(ips, masks, 0), 0);
}

// ---------------------------------------------------------------------------
// Through controls. Outside a private network namespace requests go to
// 127.0.0.1 (the socket's broadcast target seam): never a real broadcast.

namespace {

class DiscoveryControls : public ControlsTest {
 protected:
  void SetUp() override {
    // The base SetUp() has to run first: it creates and initialises the library, and g_private is
    // dereferenced below.
    ControlsTest::SetUp();
    TVex_SocketUDP::setBroadcastTargetForTesting(ip(127, 0, 0, 1));
    // No own addresses: the request leaves through the control's socket.
    g_private.load()->setLocalAddressesForTesting(nullptr, 0);
  }
  void TearDown() override {
    ControlsTest::TearDown();
    TVex_SocketUDP::setBroadcastTargetForTesting(0xFFFFFFFFu);
  }

  // A server control with its UDP socket and a listener; it answers with
  // replyBits.
  DiscoveringControl* server(std::uint16_t udpPort, std::uint16_t listenPort, const std::string& replyBits = "11",
                             std::uint8_t idBits = 0) {
    DiscoveringControl* s = add("server");
    // The UDP socket must be open before the listener is registered, or the registration is
    // refused. EXPECT is used because ASSERT returns without a value, which does not compile in a
    // function that returns a pointer.
    EXPECT_TRUE(s->TVex_initSockets(true, udpPort, 0, idBits));
    EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, listenPort));
    // replyBits is captured by copy, because the handler runs long after this call has returned.
    // Each '1' becomes a set bit and any other character a clear one; an empty string answers with
    // no bits.
    s->discoverHandler = [replyBits](TVex_BitStream*, TVex_BitStream* reply) {
      for (char c : replyBits) reply->addBool(c == '1');
      return true;
    };
    return s;
  }
  DiscoveringControl* client(std::uint8_t idBits = 0) {
    DiscoveringControl* c = add("client");
    // Port 0 lets the system choose a free port; udpPortOf() reads which one it was.
    EXPECT_TRUE(c->TVex_initSockets(true, 0, 0, idBits));
    return c;
  }
  static TVex_Address target(std::uint16_t port, std::uint8_t controlId = 0) {
    TVex_Address a;
    a.setType(eTVex_AddressUDP);
    // The limited broadcast address, which the fixture's SetUp() redirects to 127.0.0.1. Only the
    // port and the control id select the listener.
    a.setIP(255, 255, 255, 255);
    a.setPort(port);
    a.setControlID(controlId);
    return a;
  }
  static std::uint16_t udpPortOf(TVex_Control* c) { return TVex_Control_Private::of(c)->m_udpSocket->getPort(); }
};

}  // namespace

TEST_F(DiscoveryControls, ListenerOptions) {
  DiscoveringControl* s = add("srv");
  // Without a UDP socket both registering and discovering are refused, each with its own log line.
  EXPECT_FALSE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, 27201));
  EXPECT_EQ(testLogCount("! ERROR: [srv]: TVex_setDiscoverListener(): need initialised UDP socket first, call initSockets()"), 1);
  EXPECT_FALSE(s->TVex_Discover(target(27201), streamOf("1")));
  EXPECT_EQ(testLogCount("! ERROR: [srv]: TVex_Discover(): unable to discover without udp socket"), 1);

  ASSERT_TRUE(s->TVex_initSockets(true, 27200, 0, 0));
  EXPECT_FALSE(s->TVex_setDiscoverListener(eTVex_DiscoverUnregister, 27201)) << "no listener yet";
  EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, 27201));
  // Unregistering keeps the listener, so a second Unregister still succeeds. Release gives it up,
  // which is why the second Release finds nothing and returns false.
  EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverUnregister, 27201));
  EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverUnregister, 27201));
  EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRelease, 27201));
  EXPECT_FALSE(s->TVex_setDiscoverListener(eTVex_DiscoverRelease, 27201));
  // A value that is none of the three options is refused with a log line instead of being treated
  // as one of them.
  EXPECT_FALSE(s->TVex_setDiscoverListener(static_cast<eTVex_DiscoverOpt>(3), 27201));
  EXPECT_EQ(testLogCount("! ERROR: [srv]: TVex_setDiscoverListener(): invalid option"), 1);

  // Moving to another port gives the first one up: another control can then
  // take it with other control-id sizes.
  EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, 27201));
  EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, 27202));
  DiscoveringControl* other = add("other");
  // This control reads 3-bit control ids on 27201, while s was initialised with 0 bits, so the two
  // cannot share a socket on that port.
  EXPECT_TRUE(other->TVex_initSockets(true, 27201, 0, 3));
  // A port whose socket already reads ids of another size is refused.
  EXPECT_FALSE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, 27201));
  EXPECT_EQ(testLogCount("! ERROR: [srv]: TVex_setDiscoverListener(): SocketUDP already initialized with a different controlIDsize"), 1);
}

TEST_F(DiscoveryControls, RequestAndReplyRoundTripThenConnect) {
  DiscoveringControl* s = server(27210, 27211, "011");
  DiscoveringControl* c = client();
  ASSERT_TRUE(c->TVex_Discover(target(27211), streamOf("101")));
  ASSERT_TRUE(pumpUntil([&] { return c->found.size() == 1; }, 300));
  ASSERT_EQ(s->requests.size(), 1u);
  EXPECT_EQ(s->requests[0].bits, "101");
  EXPECT_EQ(s->requests[0].from.getIP(), ip(127, 0, 0, 1));
  // The request comes from the client's own UDP socket, so the server's reply goes straight back
  // to the port the client is reading.
  EXPECT_EQ(s->requests[0].from.getPort(), udpPortOf(c));

  const TVex_Address& responder = c->found[0].responder;
  EXPECT_EQ(c->found[0].bits, "011");
  EXPECT_EQ(responder.getType(), eTVex_AddressUDP);
  EXPECT_EQ(responder.getIP(), ip(127, 0, 0, 1));
  // The port comes from the reply body, where the server wrote 27210; the request had been sent to
  // 27211. This is what makes the address usable for connecting.
  EXPECT_EQ(responder.getPort(), 27210) << "the responder's UDP port, not its listen port";
  EXPECT_EQ(responder.getControlID(), 0);
  // connect() pumps the controls, and another reply arriving meanwhile could make the found vector
  // reallocate and leave the responder reference dangling. The copy does not depend on the vector.
  TVex_Address copy = responder;
  EXPECT_TRUE(connect(c, s, copy));
}

TEST_F(DiscoveryControls, AListenerOnTheUdpPortSharesTheSocket) {
  DiscoveringControl* s = server(27220, 27220);
  TVex_Control_Private* p = TVex_Control_Private::of(s);
  // With equal port numbers the listener uses the socket that is already open, so connection
  // traffic and discovery requests arrive through one socket and must be told apart.
  EXPECT_EQ(p->m_listenerSocket, p->m_udpSocket);
  DiscoveringControl* a = client();
  std::uint32_t aId;
  ASSERT_TRUE(connect(a, s, udpAddress(27220), &aId));
  DiscoveringControl* b = client();
  ASSERT_TRUE(b->TVex_Discover(target(27220), nullptr));
  ASSERT_TRUE(a->TVex_sendData(aId, streamOf("1100"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return b->found.size() == 1 && s->data.size() == 1; }, 300));
  // Gives a second reading of the same request time to show up before the counts are checked.
  pump(30);
  EXPECT_EQ(s->requests.size(), 1u) << "read once, through the UDP socket";
  EXPECT_EQ(s->data, (std::vector<std::string>{"1100"}));
  EXPECT_EQ(b->found[0].responder.getPort(), 27220);
  // Giving up the listener keeps the UDP socket working.
  EXPECT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRelease, 27220));
  ASSERT_TRUE(a->TVex_sendData(aId, streamOf("01"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return s->data.size() == 2; }, 300));
}

TEST_F(DiscoveryControls, EmptyStreamsAndARefusingCallback) {
  DiscoveringControl* s = server(27230, 27231, "");
  bool answer = false;
  // Replaces the handler that server() installed. answer is captured by reference, so setting it
  // to true later changes the replies without a new handler.
  s->discoverHandler = [&](TVex_BitStream*, TVex_BitStream*) { return answer; };
  DiscoveringControl* c = client();
  ASSERT_TRUE(c->TVex_Discover(target(27231), nullptr));
  ASSERT_TRUE(pumpUntil([&] { return s->requests.size() == 1; }, 300));
  EXPECT_EQ(s->requests[0].bits, "") << "a request without data gives an empty stream";
  // Absence can only be shown by waiting: 50 more steps in which a reply could have arrived.
  pump(50);
  EXPECT_TRUE(c->found.empty()) << "a callback that says no sends nothing";

  answer = true;
  ASSERT_TRUE(c->TVex_Discover(target(27231), nullptr));
  ASSERT_TRUE(pumpUntil([&] { return c->found.size() == 1; }, 300));
  EXPECT_EQ(c->found[0].bits, "") << "a reply without data leaves no bits";
}

TEST_F(DiscoveryControls, RegisteringTwiceThenUnregisteringStopsTheAnswers) {
  DiscoveringControl* s = server(27240, 27241);
  // Registering the same port again does not stack: the single Unregister that follows is enough
  // to silence the listener.
  ASSERT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, 27241));
  ASSERT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverUnregister, 27241));
  DiscoveringControl* c = client();
  ASSERT_TRUE(c->TVex_Discover(target(27241), streamOf("1")));
  pump(50);
  EXPECT_TRUE(s->requests.empty());
  EXPECT_TRUE(c->found.empty());

  // After an Unregister the same control can register the port again and answers as before.
  ASSERT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverRegister, 27241));
  ASSERT_TRUE(c->TVex_Discover(target(27241), streamOf("1")));
  ASSERT_TRUE(pumpUntil([&] { return c->found.size() == 1; }, 300));
}

TEST_F(DiscoveryControls, AControlIdChangeMovesOnlyARegisteredListener) {
  DiscoveringControl* s = server(27250, 27251, "1", 2);
  DiscoveringControl* c = client(2);
  // The listener was registered before this change of id, so the answer below shows that the
  // registration follows the control to its new id.
  c->TVex_setControlID(1);  // requester and listener meet under one id
  s->TVex_setControlID(1);
  ASSERT_TRUE(c->TVex_Discover(target(27251, 1), nullptr));
  ASSERT_TRUE(pumpUntil([&] { return c->found.size() == 1; }, 300));
  EXPECT_EQ(c->found[0].responder.getControlID(), 1);

  ASSERT_TRUE(s->TVex_setDiscoverListener(eTVex_DiscoverUnregister, 27251));
  // Going to 2 and back to 1 makes two real changes and ends on the id the request is addressed
  // to. If a change of id registered the listener anew, the request below would be answered.
  s->TVex_setControlID(2);
  s->TVex_setControlID(1);
  ASSERT_TRUE(c->TVex_Discover(target(27251, 1), nullptr));
  pump(50);
  EXPECT_EQ(c->found.size(), 1u) << "an unregistered listener must stay silent";
  EXPECT_EQ(s->requests.size(), 1u);
}

TEST_F(DiscoveryControls, RepliesBeyondThePerSecondCapAreNotSent) {
  DiscoveringControl* s = server(27260, 27261);
  DiscoveringControl* c = client();
  // 8 more than the limit, so exactly 8 drops are expected once every request has been judged.
  const int sent = kMaxDiscoverRepliesPerSecond + 8;
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(c->TVex_Discover(target(27261), nullptr));
  TVex_Control_Private* p = TVex_Control_Private::of(s);
  // Every request falls into one second of the library clock, however long
  // the loopback takes.
  holdClock();
  // While the clock is held, steps do not move it, so the many steps allowed here cannot run into
  // the next second and renew the limit.
  ASSERT_TRUE(pumpUntil([&] { return p->m_discoverGuard.droppedRequests() == 8u; }, 10000));
  ASSERT_TRUE(pumpUntil([&] { return c->found.size() == std::size_t(kMaxDiscoverRepliesPerSecond); }, 10000));
  // A reply sent beyond the limit would arrive during these steps and raise the count checked
  // next.
  pump(20);
  EXPECT_EQ(c->found.size(), std::size_t(kMaxDiscoverRepliesPerSecond));
  EXPECT_EQ(s->requests.size(), std::size_t(kMaxDiscoverRepliesPerSecond)) << "refused before the callback";
  EXPECT_EQ(testLogCount("not answered: reply limit reached"), kMaxDiscoverDropLogsPerSecond);

  // With the clock held, only this call can start a new second; the next request is then answered
  // again.
  advance(1000);
  ASSERT_TRUE(c->TVex_Discover(target(27261), nullptr));
  ASSERT_TRUE(pumpUntil([&] { return c->found.size() == std::size_t(kMaxDiscoverRepliesPerSecond) + 1; }, 10000));
}

TEST_F(DiscoveryControls, ForgedAndMalformedRequestsGetNoAnswer) {
  DiscoveringControl* s = server(27270, 27271);
  TVex_Control_Private* p = TVex_Control_Private::of(s);
  struct Row {
    const char* from;
    bool body;
    const char* line;
  } rows[] = {
      {"8.8.8.8:5000", true, "discover request from [udp]:8.8.8.8:5000 not answered: source is not on a local subnet"},
      {"127.0.0.1:0", true, "discover request from [udp]:127.0.0.1:0 not answered: no address or port to answer"},
      {"127.0.0.1:5000", false, "dropped malformed packet from [udp]:127.0.0.1:5000: discover request without its body"},
  };
  for (const Row& r : rows) {
    TVex_Packet* packet = new TVex_Packet(std::uint16_t(8));
    // One clear bit is a complete request without data. The row that leaves it out uses an
    // acceptable source, so the missing body is the only reason to drop it.
    if (r.body) packet->getData()->addBool(false);
    packet->getSourceAddress()->setAddress(eTVex_AddressUDP, 0, r.from);
    packet->setDestinationAddress(*packet->getSourceAddress());
    packet->m_broadcast = TVEX_PACKET_DISCOVERREQUEST;
    packet->m_replyPort = 27270;
    p->handleBroadcast(packet);
    // handleBroadcast() does not take the packet over; the caller still owns it.
    delete packet;
    EXPECT_EQ(testLogCount(r.line), 1) << r.line;
  }
  EXPECT_TRUE(s->requests.empty());
}

// ---------------------------------------------------------------------------
// A real broadcast, inside a private network namespace made by a child
// process: loopback up, the limited broadcast routed to it. Nothing leaves
// the namespace. Where no namespace can be made, the test says so and skips.

namespace {

// Exit code for "could not be tried", distinct from the 0 and 1 that discoverByBroadcast() returns
// for success and a failed check.
constexpr int kSkipExit = 77;

bool makePrivateNetwork(std::string* why) {
  // This moves the calling process into a new, empty network namespace, so it must run in the
  // forked child: in the test process itself it would cut later tests off from the host's network.
  // It usually needs privileges, hence the skip path.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    return false;
  }
  // Loopback starts out down in a new namespace. The command runs in a child of this process and
  // so inherits the namespace.
  if (std::system("ip link set lo up >/dev/null 2>&1") != 0) {
    *why = "'ip link set lo up' failed";
    return false;
  }
  // With src, requests leave from 127.0.0.1; without it they come from
  // 0.0.0.0, which a listener never answers.
  if (std::system("ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 >/dev/null 2>&1") != 0) {
    *why = "'ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1' failed";
    return false;
  }
  return true;
}

// Takes the place of the gtest assertions, whose failures in a forked child would never reach the
// parent's results. It needs a FILE* named report in scope and returns 1 from the enclosing
// function, so it belongs directly in discoverByBroadcast() and not inside a lambda.
#define CHILD_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(report, "line %d: %s does not hold\n", __LINE__, #cond); \
      for (const std::string& l : g_childLog) std::fprintf(report, "  %s\n", l.c_str()); \
      return 1;                                                             \
    }                                                                       \
  } while (0)

// The child's log, shown when a check fails.
std::vector<std::string> g_childLog;
void childLogLine(const char* line) { g_childLog.emplace_back(line); }

int discoverByBroadcast(FILE* report) {
  // Declared before the controls, so it is destroyed after them, the same order as in the
  // fixture's TearDown().
  TarnVex lib(childLogLine);
  lib.setLogLevel(2);
  CHILD_CHECK(lib.Init());
  DiscoveringControl server("server");
  DiscoveringControl client("client");
  CHILD_CHECK(server.TVex_initSockets(true, 27280, 0, 0));
  CHILD_CHECK(server.TVex_setDiscoverListener(eTVex_DiscoverRegister, 27281));
  server.discoverHandler = [](TVex_BitStream*, TVex_BitStream* reply) {
    for (char c : std::string("011")) reply->addBool(c == '1');
    return true;
  };
  CHILD_CHECK(client.TVex_initSockets(true, 0, 0, 0));

  std::uint32_t offset = 0;
  // The fixture's pump is not available here, so this repeats it: input for both controls, then
  // output, then 10 ms on the library clock, for at most 500 steps or 5 seconds of library time.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      for (DiscoveringControl* c : {&server, &client}) c->TVex_processInput(eTVex_NoBlock);
      for (DiscoveringControl* c : {&server, &client}) c->TVex_processOutput();
      TarnVex::Sleep(1);
      offset += 10;
      tvexSetTimeOffsetForTesting(offset);
    }
    return done();
  };

  TVex_Address everyone;
  everyone.setType(eTVex_AddressUDP);
  everyone.setIP(255, 255, 255, 255);
  everyone.setPort(27281);
  CHILD_CHECK(client.TVex_Discover(everyone, streamOf("1101")));
  // The request goes out as a real broadcast, as nothing here redirects the target; the route
  // added by makePrivateNetwork() carries it to loopback.
  CHILD_CHECK(pumpUntil([&] { return client.found.size() == 1; }));
  CHILD_CHECK(server.requests.size() == 1);
  CHILD_CHECK(server.requests[0].bits == "1101");
  CHILD_CHECK(server.requests[0].from.getIP() == ip(127, 0, 0, 1));
  const TVex_Address responder = client.found[0].responder;
  CHILD_CHECK(client.found[0].bits == "011");
  CHILD_CHECK(responder.getIP() == ip(127, 0, 0, 1));
  // 27280 is the server's UDP port, taken from the reply, not the 27281 the broadcast was sent to.
  CHILD_CHECK(responder.getPort() == 27280);

  std::uint32_t id = client.TVex_Connect(responder, nullptr);
  CHILD_CHECK(id != 0);
  const std::string accepted = "result " + std::to_string(id) + " 0 []";
  CHILD_CHECK(pumpUntil([&] { return client.has(accepted) && server.count("spawned ") == 1; }));
  return 0;
}

}  // namespace

// The child does all the work and the parent only judges: it collects the report until the pipe
// closes, then maps exit code 77 to a skip and anything but 0 to a failure with the report as its
// text.
TEST(DiscoveryNamespace, ABroadcastReachesAServerWhoseAnswerTheClientConnectsTo) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    FILE* report = fdopen(fds[1], "w");
    std::string why;
    int code = kSkipExit;
    if (makePrivateNetwork(&why)) {
      code = discoverByBroadcast(report);
    } else {
      std::fprintf(report, "%s", why.c_str());
    }
    // _exit() does not flush stdio, so without this the report would be lost. _exit() is used so
    // that the child does not run the exit handlers it inherited from the test process.
    std::fflush(report);
    _exit(code);
  }
  // The parent's copy of the write end must be closed, or read() would never see the end of the
  // pipe and the loop below would hang.
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe has been drained. In the other order, a child with a report
  // larger than the pipe's buffer would block on writing while the parent waited for it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so this is ruled out before WEXITSTATUS
  // is used.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << text;
  if (WEXITSTATUS(status) == kSkipExit) {
    GTEST_SKIP() << "no private network namespace can be made here (" << text
                 << "); discovery by broadcast is not tested";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}
