/*
 * Checks how a control's outgoing bytes per second are split among its connections, first on plain
 * arrays and then through real controls over UDP. The table tests call distributeBandwidth
 * directly and compare the rates it writes back, as well as the log lines it produces, which a
 * callback gathers in a global list. The control tests let clients ask for rates, pump until the
 * server's split has run and read the rates in use from its connections. They depend on the
 * library clock, because a split waits until more than a second has passed since the last one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnvex_bandwidth.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_controls_helpers.h"
#include "tarnvex_core.h"

namespace {

// Global because the log target is a plain function pointer with no context argument. A test that
// uses it clears the list first and removes the target at the end.
std::vector<std::string> g_lines;
void collectLine(const char* line) { g_lines.push_back(line); }

// The floor for bytes per packet that the tests hand to the split. It wins over the limits, so a
// floored connection may send more than its share.
constexpr std::int16_t kMinBpp = 32;

// What a connection brings into the split: its packets per second and the bytes per packet its
// peer asked for.
struct Conn {
  bool local;
  std::int16_t pps;
  std::int16_t asked;
};
struct Result {
  std::int16_t bpp;
  std::int16_t pps;
};
// One split: the two limits in bytes per second, where zero or less means none, and the rates
// wanted for each connection in the same order as conns.
struct Case {
  const char* name;
  std::int32_t total;
  std::int32_t perConnection;
  std::vector<Conn> conns;
  std::vector<Result> want;
};

// Bytes per packet are the share divided by the packets per second: 3000 / 2 = 1500, and 1500 / 15
// = 100. In the second row the first connection needs 50 * 10 = 500, so the other gets 2500 / 20 =
// 125. A local connection gets its ask but still counts in the division, so the remote one beside
// it has 1500, not 3000.
const Case kCases[] = {
    {"DefaultsTwoConnectionsShareEvenly", 3000, 3000, {{false, 15, 200}, {false, 15, 200}}, {{100, 15}, {100, 15}}},
    {"LeftoverGoesToTheLimitedOne", 3000, 3000, {{false, 10, 50}, {false, 20, 300}}, {{50, 10}, {125, 20}}},
    {"LocalGetsItsAskAndStillCounts", 3000, 3000, {{true, 15, 200}, {false, 15, 200}}, {{200, 15}, {100, 15}}},
    {"NoTotalLimitCapsEachConnection", 0, 3000, {{false, 15, 200}, {false, 10, 900}, {false, 10, 100}},
     {{200, 15}, {300, 10}, {100, 10}}},
    {"NoLimitsGiveTheAsk", 0, 0, {{false, 10, 900}, {false, 15, 200}}, {{900, 10}, {200, 15}}},
    {"NegativeTotalIsNoTotalLimit", -5, 3000, {{false, 10, 900}}, {{300, 10}}},
    {"ZeroPacketsPerSecondCountsAsOne", 3000, 3000, {{false, 0, 200}}, {{200, 1}}},
    {"CapSmallerThanTheShare", 3000, 600, {{false, 15, 200}}, {{40, 15}}},
    {"RedistributionStopsAtTheCap", 3000, 1000, {{false, 10, 50}, {false, 20, 300}}, {{50, 10}, {50, 20}}},
    {"NoCapLetsRedistributionPassTheShare", 3000, 0, {{false, 10, 50}, {false, 20, 300}}, {{50, 10}, {125, 20}}},
    // Share 1000: the first leaves 900; round one gives the others 1450 each,
    // which satisfies the second (1100) and leaves 350 for the third.
    {"SeveralRounds", 3000, 3000, {{false, 10, 10}, {false, 10, 110}, {false, 10, 300}},
     {{10, 10}, {110, 10}, {180, 10}}},
    // Share 0 must not switch the limit off (which would give 200 each).
    {"MoreConnectionsThanTheTotalAllows", 2, 3000, {{false, 15, 200}, {false, 15, 200}, {false, 15, 200}},
     {{kMinBpp, 15}, {kMinBpp, 15}, {kMinBpp, 15}}},
    {"TinyShareFloorsAtTheMinimum", 3000, 3000, {{false, 1000, 900}}, {{kMinBpp, 1000}}},
};

class BandwidthSplit : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    g_lines.clear();
    tvexSetLogTargets(nullptr, collectLine);
  }
  // Removes the target so that lines logged by later tests do not end up in g_lines.
  void TearDown() override { tvexSetLogTargets(nullptr, nullptr); }
};

// Used as part of the test name, so the case names must be unique and made of letters and digits.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

}  // namespace

TEST_P(BandwidthSplit, Table) {
  const Case& c = GetParam();
  std::vector<BandwidthShare> shares;
  for (std::size_t i = 0; i < c.conns.size(); ++i) {
    BandwidthShare s{};
    s.id = static_cast<std::uint32_t>(i + 1);
    s.isLocal = c.conns[i].local;
    s.ppsInUse = c.conns[i].pps;
    s.bppAskedByPeer = c.conns[i].asked;
    // No split gives a negative rate, so every connection counts as changed and has to appear in
    // the log line.
    s.bppInUse = -7;  // never kept
    shares.push_back(s);
  }
  distributeBandwidth({c.total, c.perConnection, kMinBpp}, shares.data(), static_cast<std::int32_t>(shares.size()),
                      "ctl");
  ASSERT_EQ(shares.size(), c.want.size());
  std::int64_t used = 0;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(shares[i].bppInUse, c.want[i].bpp) << "connection " << i + 1;
    EXPECT_EQ(shares[i].ppsInUse, c.want[i].pps) << "connection " << i + 1;
    // Connections at the floor are left out because the floor may break the cap: 32 bytes at 1000
    // packets is 32000 bytes a second against a cap of 3000. Local ones are not limited at all.
    if (c.perConnection > 0 && !shares[i].isLocal && shares[i].bppInUse > kMinBpp) {
      EXPECT_LE(shares[i].bppInUse * shares[i].ppsInUse, c.perConnection) << "connection " << i + 1 << " passed the cap";
    }
    if (!shares[i].isLocal) used += shares[i].bppInUse * shares[i].ppsInUse;
  }
  bool floored = false;
  // With the floor in play the total cannot be kept either: three connections at 32 * 15 use 1440
  // bytes a second where the total is 2. The same flag decides below whether a warning is
  // expected.
  for (const Result& r : c.want) floored |= r.bpp == kMinBpp;
  if (c.total > 0 && !floored) {
    EXPECT_LE(used, c.total);
  }

  // One line for the split, after at most the floor warning: every
  // connection changed (none kept its rates), in order.
  std::string changed;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    // The text is built from the wanted rates, not from the shares, so the log is checked on its
    // own account.
    changed += (i ? ", " : "") + std::to_string(i + 1) + ": " + std::to_string(c.want[i].bpp) + " bpp / " +
               std::to_string(c.want[i].pps) + " pps";
  }
  // The line names just the limits that apply. A total of -5 counts as none, so that case reads
  // "3000 each".
  std::string limit = c.total > 0 && c.perConnection > 0 ? "limit " + std::to_string(c.total) + ", " +
                                                               std::to_string(c.perConnection) + " each"
                      : c.total > 0                    ? "limit " + std::to_string(c.total)
                      : c.perConnection > 0            ? std::to_string(c.perConnection) + " each"
                                                       : "no limit";
  ASSERT_EQ(g_lines.size(), floored ? 2u : 1u);
  std::int64_t inUse = 0;
  for (const BandwidthShare& s : shares) {
    // Local connections are not part of the reported sum: the case with one local and one remote
    // connection logs 100 * 15 = 1500 bytes a second.
    if (!s.isLocal) inUse += std::int64_t(s.bppInUse) * s.ppsInUse;
  }
  EXPECT_EQ(g_lines.back(), "[ctl]: new outgoing bandwidth for " + std::to_string(shares.size()) + " connections, " +
                                std::to_string(inUse) + " bytes/s (" + limit + "): " + changed);
  if (floored) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(g_lines[0].rfind("! WARNING: [ctl]: upstream limit too low: ", 0), 0u) << g_lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BandwidthSplit, ::testing::ValuesIn(kCases), caseName);

// The line names only the connections whose rates changed; a split that
// changes nothing writes none. Thousands of changes give one bounded line.
TEST(BandwidthSplitLog, NamesOnlyTheChangedConnectionsInOneBoundedLine) {
  tvexSetLogTargets(nullptr, collectLine);
  auto split = [](std::vector<BandwidthShare>& shares) {
    // Cleared before each split, so g_lines holds the lines of the latest call alone.
    g_lines.clear();
    distributeBandwidth({3000, 0, kMinBpp}, shares.data(), static_cast<std::int32_t>(shares.size()), "ctl");
  };
  std::vector<BandwidthShare> shares(3);
  for (std::size_t i = 0; i < shares.size(); ++i) {
    shares[i].id = static_cast<std::uint32_t>(10 + i);
    shares[i].ppsInUse = 10;
    shares[i].bppAskedByPeer = 50;
    shares[i].bppInUse = 50;  // what the split gives: unchanged
  }
  shares[1].bppAskedByPeer = 60;  // only this one changes
  split(shares);
  // 500 + 600 + 500 = 1600 bytes a second stay below the total of 3000, so every ask is met and
  // connection 11 is the one that changes.
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "[ctl]: new outgoing bandwidth for 3 connections, 1600 bytes/s (limit 3000): 11: 60 bpp / 10 pps"}));
  // The shares now hold the rates from the first call. The same split gives them again, so nothing
  // has changed and no line is due.
  split(shares);
  EXPECT_TRUE(g_lines.empty()) << g_lines[0];

  // 3000 bytes among 2000 connections leave 1 byte a second each, which is 0 bytes per packet at
  // 10 packets, so every connection ends at the floor.
  std::vector<BandwidthShare> many(2000);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].id = static_cast<std::uint32_t>(i + 1);
    many[i].ppsInUse = 10;
    many[i].bppAskedByPeer = 500;
  }
  split(many);
  ASSERT_EQ(g_lines.size(), 2u);  // the floor warning and the split
  const std::string& line = g_lines[1];
  EXPECT_LT(line.size(), 2200u);
  EXPECT_EQ(line.rfind("[ctl]: new outgoing bandwidth for 2000 connections, ", 0), 0u) << line;
  EXPECT_NE(line.find(": 1: 32 bpp / 10 pps, 2: 32 bpp / 10 pps"), std::string::npos) << line;
  // What did not fit is counted: listed plus the rest make all 2000.
  std::size_t listed = 0;
  // The text " bpp / " occurs once for each connection listed, so counting it counts the entries.
  for (std::size_t at = line.find(" bpp / "); at != std::string::npos; at = line.find(" bpp / ", at + 1)) ++listed;
  std::size_t more = line.rfind(", and ");
  ASSERT_NE(more, std::string::npos) << line;
  EXPECT_EQ(line.substr(more), ", and " + std::to_string(2000 - listed) + " more");
  tvexSetLogTargets(nullptr, nullptr);
}

TEST(BandwidthSplitEmpty, NoConnectionsLogsNothing) {
  g_lines.clear();
  tvexSetLogTargets(nullptr, collectLine);
  // A null array is fine with a count of 0, and even the limits produce no line.
  distributeBandwidth({3000, 3000, kMinBpp}, nullptr, 0, "ctl");
  tvexSetLogTargets(nullptr, nullptr);
  EXPECT_TRUE(g_lines.empty());
}

TEST(BandwidthSplitTiming, DueOnlyWhenDirtyAndMoreThanASecondLater) {
  // The age of the last split is now - last modulo 2^32. The first row is 5000 ms old and still
  // not due, because nothing has changed.
  struct Row {
    bool dirty;
    std::uint32_t now;
    std::uint32_t last;
    bool due;
  } rows[] = {
      {false, 5000, 0, false},
      {true, 1300, 1000, false},  // a change 300 ms after a split waits
      {true, 2000, 1000, false},  // exactly 1000 ms is not enough
      {true, 2001, 1000, true},
      {true, 0x00000400u, 0xFFFFFF00u, true},   // 1280 ms across the wrap
      {true, 0x00000010u, 0xFFFFFF00u, false},  // 272 ms across the wrap
  };
  for (const Row& r : rows) {
    EXPECT_EQ(bandwidthSplitDue(r.dirty, r.now, r.last), r.due) << r.dirty << " " << r.now << " " << r.last;
  }
}

// ---------------------------------------------------------------------------
// Through controls over UDP on 127.0.0.1.

namespace {

class BandwidthControls : public ControlsTest {
 protected:
  std::int16_t bppInUse(DiscoveringControl* c, std::uint32_t id) {
    TVex_Connection* conn = TVex_Control_Private::of(c)->findConnection(id);
    // An unknown id gives -1, which matches no expected rate, so a pump waiting for a rate goes on
    // instead of using a null connection.
    return conn ? conn->bytesPerPacketInUse() : -1;
  }
  std::int16_t ppsInUse(DiscoveringControl* c, std::uint32_t id) {
    TVex_Connection* conn = TVex_Control_Private::of(c)->findConnection(id);
    return conn ? conn->packetsPerSecondInUse() : -1;
  }
};

}  // namespace

TEST_F(BandwidthControls, RateRequestsReachThePeerAndItsSplitLimitsThem) {
  DiscoveringControl* server = add("server");
  ASSERT_TRUE(server->TVex_initSockets(true, 27100, 0, 0));
  DiscoveringControl* a = add("a");
  DiscoveringControl* b = add("b");
  ASSERT_TRUE(a->TVex_initSockets(true, 0, 0, 0));
  ASSERT_TRUE(b->TVex_initSockets(true, 0, 0, 0));
  std::uint32_t aId, bId, sa, sb;
  // Each connection has two ids: aId is the client's and goes into its requests, sa is the
  // server's and is used to read the server's rates.
  ASSERT_TRUE(connect(a, server, udpAddress(27100), &aId, &sa));
  ASSERT_TRUE(connect(b, server, udpAddress(27100), &bId, &sb));

  // Each asks for 20 packets of 500 bytes a second: 10000 each, above the
  // server's share of 3000 / 2.
  a->TVex_requestDownstreamLimit(aId, 20, 500);
  b->TVex_requestDownstreamLimit(bId, 20, 500);
  // 3000 / 2 = 1500 bytes a second for each, and 1500 / 20 packets = 75 bytes. The wait is needed
  // because the requests have to travel and the split has to become due.
  ASSERT_TRUE(pumpUntil([&] { return bppInUse(server, sa) == 75 && bppInUse(server, sb) == 75; }, 500))
      << bppInUse(server, sa) << " " << bppInUse(server, sb);
  EXPECT_EQ(ppsInUse(server, sa), 20);
  // At least, not exactly: the exchange may take more than one split, and each one that changes a
  // rate logs again.
  EXPECT_GE(testLogCount("peer requested new connection quality: 500 bpp/20 pps"), 2);
  EXPECT_GE(testLogCount("[server]: new outgoing bandwidth for 2 connections, "), 1);
  EXPECT_GE(testLogCount(" " + std::to_string(sa) + ": 75 bpp / 20 pps"), 1);

  // The per-connection cap applies once the limits change.
  server->TVex_setUpstreamLimit(3000, 1000);
  // Now the cap of 1000 is below the share of 1500, so 1000 / 20 = 50. One split sets both
  // connections, which is why sb can be checked without another wait.
  ASSERT_TRUE(pumpUntil([&] { return bppInUse(server, sa) == 50; }, 500));
  EXPECT_EQ(bppInUse(server, sb), 50);
  // No limit: the peers get what they asked for.
  server->TVex_setUpstreamLimit(0, 0);
  ASSERT_TRUE(pumpUntil([&] { return bppInUse(server, sa) == 500; }, 500));
  EXPECT_EQ(bppInUse(server, sb), 500);
}

TEST_F(BandwidthControls, AChangeWaitsForTheNextSlotAfterASplit) {
  DiscoveringControl* server = add("server");
  ASSERT_TRUE(server->TVex_initSockets(true, 27102, 0, 0));
  DiscoveringControl* a = add("a");
  ASSERT_TRUE(a->TVex_initSockets(true, 0, 0, 0));
  std::uint32_t sa;
  ASSERT_TRUE(connect(a, server, udpAddress(27102), nullptr, &sa));
  TVex_Control_Private* p = TVex_Control_Private::of(server);
  // The accept marked the split due; let it run.
  ASSERT_TRUE(pumpUntil([&] { return !p->m_bandwidthDirty; }, 500));
  const std::uint32_t split = p->m_lastSplitTime;
  // A single connection has the whole 3000, and at 15 packets a second that is 200 bytes per
  // packet.
  ASSERT_EQ(bppInUse(server, sa), 200);

  // Time is set relative to the split through the seam; the real clock
  // moves on a little between the calls, hence the margins around 1000.
  auto at = [&](std::uint32_t sinceSplit) {
    // Moves the clock by the distance still missing. With a split at 10000 and a clock of 10050,
    // at(300) advances 250. The targets must rise, since one already passed would wrap into a huge
    // advance.
    std::uint32_t now = TarnVex::getTime();
    advance(split + sinceSplit - now);
  };
  at(300);
  // The new limit makes a split necessary 300 ms after the last one, so it has to stay pending.
  server->TVex_setUpstreamLimit(600, 3000);
  at(950);
  // Output is run directly instead of through the pump, which keeps the time since the split under
  // the test's control.
  server->TVex_processOutput();
  EXPECT_TRUE(p->m_bandwidthDirty) << "no split within 1000 ms of the last";
  EXPECT_EQ(bppInUse(server, sa), 200);
  at(1050);
  server->TVex_processOutput();
  EXPECT_FALSE(p->m_bandwidthDirty);
  // The pending limit of 600 has taken effect: 600 / 15 = 40, well below the cap of 3000.
  EXPECT_EQ(bppInUse(server, sa), 40) << "600 bytes a second at 15 packets";
  // The unsigned difference stays right if the clock wrapped between the two splits.
  EXPECT_GT(std::uint32_t(p->m_lastSplitTime - split), 1000u);
}
