#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_discovery.h"
#include "tarnvex_platform.h"

namespace {

// The written bits, first to last, as '0'/'1' text.
std::string bitsOf(const TVex_BitStream& bs) {
  TVex_BitStream copy(bs);
  copy.setReadState({0, 0});
  std::string out;
  for (std::uint32_t i = 0; i < bs.getBitCount(); ++i) out += copy.getBool() ? '1' : '0';
  return out;
}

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

  TVex_BitStream empty(8);
  EXPECT_FALSE(readDiscoverRequestBody(&empty, &hasData)) << "a body without its bit is malformed";
  EXPECT_FALSE(hasData);
}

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
  for (const Row& r : rows) EXPECT_EQ(isOnLinkSource(r.source, ips, masks, 4), r.onLink) << r.why;
  EXPECT_FALSE(isOnLinkSource(ip(192, 168, 1, 7), ips, masks, 0)) << "no interfaces: only loopback";
}

namespace {

int g_queries = 0;
std::int32_t lanQuery(std::uint32_t* ips, std::uint32_t* masks, std::int32_t max) {
  ++g_queries;
  if (max < 1) return 0;
  ips[0] = ip(192, 168, 1, 10);
  masks[0] = ip(255, 255, 255, 0);
  return 1;
}
std::int32_t brokenQuery(std::uint32_t*, std::uint32_t*, std::int32_t) { return -1; }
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
  EXPECT_EQ(guard.check(0, 5000, 100, &logIt), DiscoverReplyGuard::kUnsetAddress);
  EXPECT_TRUE(logIt);
  EXPECT_EQ(guard.check(ip(192, 168, 1, 7), 0, 100, &logIt), DiscoverReplyGuard::kUnsetAddress);
  EXPECT_EQ(guard.check(ip(8, 8, 8, 8), 5000, 100, &logIt), DiscoverReplyGuard::kNotOnLink);
  EXPECT_EQ(guard.check(ip(192, 168, 1, 7), 5000, 100, &logIt), DiscoverReplyGuard::kAnswer);
  EXPECT_FALSE(logIt);
  EXPECT_EQ(guard.check(ip(127, 0, 0, 1), 5000, 100, &logIt), DiscoverReplyGuard::kAnswer);
  EXPECT_EQ(guard.droppedRequests(), 3u);
  EXPECT_EQ(g_queries, 1) << "the interface list is kept between requests";
  EXPECT_STREQ(DiscoverReplyGuard::verdictText(DiscoverReplyGuard::kNotOnLink), "source is not on a local subnet");
}

TEST(DiscoveryGuard, CapsRepliesPerSecondAndLogsFewDrops) {
  DiscoverReplyGuard guard(lanQuery);
  const std::uint32_t from = ip(192, 168, 1, 7);
  const std::uint32_t t0 = 0xFFFFFE00u;  // the second spans the clock's wrap
  bool logIt = false;
  for (std::int32_t i = 0; i < kMaxDiscoverRepliesPerSecond; ++i) {
    ASSERT_EQ(guard.check(from, 5000, t0 + std::uint32_t(i), &logIt), DiscoverReplyGuard::kAnswer) << i;
    guard.noteReply(t0 + std::uint32_t(i));
  }
  int logged = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(guard.check(from, 5000, t0 + 500, &logIt), DiscoverReplyGuard::kOverLimit);
    logged += logIt ? 1 : 0;
  }
  EXPECT_EQ(logged, kMaxDiscoverDropLogsPerSecond);
  EXPECT_EQ(guard.droppedRequests(), 100u);
  // A refused request takes no reply: the next second answers again.
  EXPECT_EQ(guard.check(from, 5000, t0 + 999, &logIt), DiscoverReplyGuard::kOverLimit);
  EXPECT_EQ(guard.check(from, 5000, t0 + 1000, &logIt), DiscoverReplyGuard::kAnswer);
}

TEST(DiscoveryGuard, RereadsInterfacesAndBoundsWhatTheQueryReturns) {
  g_queries = 0;
  DiscoverReplyGuard guard(lanQuery);
  bool logIt;
  guard.check(ip(192, 168, 1, 7), 1, 10, &logIt);
  guard.check(ip(192, 168, 1, 7), 1, 10 + kDiscoverInterfaceRefreshMs - 1, &logIt);
  EXPECT_EQ(g_queries, 1);
  guard.check(ip(192, 168, 1, 7), 1, 10 + kDiscoverInterfaceRefreshMs, &logIt);
  EXPECT_EQ(g_queries, 2);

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
  EXPECT_LE(tvex_platform::localIPv4Interfaces(ips, masks, 0), 0);
}
