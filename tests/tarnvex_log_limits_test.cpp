// Log lines a remote peer can trigger: however often a peer repeats a fault,
// its kind of line stays within the rate limit, the first line appears at
// once with its text unchanged, and the first line after the held-back ones
// says how many were held back. The clock is the library's seam, held by the
// fixture, so nothing here depends on how fast the machine runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex_connection.h"
#include "tarnvex_connection_wire.h"
#include "tarnvex_control_private.h"
#include "tarnvex_node_traffic_test_helpers.h"
#include "tarnvex_packet.h"

namespace {

using PeerLogLimits = TwoControls;

constexpr std::uint32_t kCid = 5;
// How often each fault is fed within one window of the limit.
constexpr std::uint32_t kFeeds = 40;

// One way a peer's datagram makes the library write a line.
struct PeerPath {
  const char* name;
  std::string line;      // the line one fault writes, exactly
  std::uint32_t faults;  // faults that one feed holds
  std::function<void()> feed;
};

std::vector<std::string> linesStartingWith(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : testLogLines()) {
    if (l.compare(0, text.size(), text) == 0) out.push_back(l);
  }
  return out;
}

// The count a line says was held back before it; 0 for the bare text. Any
// other line fails the test.
std::uint64_t heldBackIn(const std::string& line, const std::string& text) {
  if (line == text) return 0;
  const std::string rest = line.substr(text.size());
  unsigned long long n = 0;
  char tail[64] = "";
  EXPECT_EQ(std::sscanf(rest.c_str(), " [%llu similar lines suppresse%63s", &n, tail), 2) << line;
  EXPECT_EQ(rest, " [" + std::to_string(n) + " similar lines suppressed]") << line;
  EXPECT_GT(n, 0u) << line;
  return n;
}

// A sequenced packet of the given type with the next number the connection
// accepts and an acknowledgement field naming nothing in flight.
void sendTo(TVex_Control* server, std::uint32_t id, int type, const std::string& body) {
  TVex_Control_Private* sp = TVex_Control_Private::of(server);
  TVex_Connection* c = sp->findConnection(id);
  ASSERT_NE(c, nullptr);
  TVex_BitStream* bs = new TVex_BitStream(0);
  bs->addBool(true);
  tvex_wire::writeTypePrefix(bs, type);
  int seq = (c->lastReceived() + 1) % 16;
  std::string bits = lsb(std::uint32_t(seq), 4) + "0001" + "00000000";
  if (seq == tvex_wire::kHoldTimeSeq) bits += lsb(0, 16);
  bits += body;
  for (char b : bits) bs->addBool(b == '1');
  TVex_Packet* p = new TVex_Packet(bs);
  *p->getSourceAddress() = c->getPeer();
  p->setTime(TarnVex::getTime());
  sp->processPacket(p);
  delete p;
}

// A node of the server's side linked to the connection, with an advanced
// replicator in slot 0 and two empty slots, reading event lists as they
// arrive in a packet's entry for it.
struct EventReader {
  EventReader() : peer(eTVex_RoleProxy, 3) {
    peer.add(new ProbeAdvanced(TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_OWNER_TO_AUTHORITY));
    peer.done();
    peer.link(kCid, eTVex_RoleAuthority);
  }
  void read(const std::function<void(TVex_BitStream*)>& write) {
    TVex_BitStream packet(0);
    write(&packet);
    packet.setReadState(BitStreamState{0, 0});
    std::uint32_t bits = 0;
    EXPECT_FALSE(peer.rec->unpackEvents(peer.rec->findLink(kCid), &packet, bits, 0));
  }
  TestPeer peer;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Local, PeerLogLimits, ::testing::Values(Transport::Local), transportName);

TEST_P(PeerLogLimits, EveryPeerTriggeredLineStaysWithinItsLimitAndCountsWhatItHeldBack) {
  start(45);
  m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));
  TVex_Control* server = m_server.get();
  EventReader events;
  std::string manyNotices;
  for (int i = 0; i < 1000; ++i) manyNotices += "1" + lsb(0, 1);

  const PeerPath paths[] = {
      {"bad framing",
       "!ERROR: TVex_BitStream::deserialize(): size doesn't match (258 <> 5)", 1,
       [] {
         const char framed[] = {0x00, 0x10, 'a', 'b', 'c'};
         TVex_BitStream bs(0);
         EXPECT_FALSE(bs.Deserialize(framed, sizeof(framed)));
       }},
      {"invalid accept", "! WARNING: [server/1]: received invalid accept packet - ignored", 1,
       [&] { sendTo(server, 1, TVEX_PKT_ACCEPT, ""); }},
      {"invalid deny", "! WARNING: [server/1]: received invalid deny packet - ignored", 1,
       [&] { sendTo(server, 1, TVEX_PKT_DENY, ""); }},
      {"wrong version", "! WARNING: [server/1]: received invalid 'wrong version' packet - ignored", 1,
       [&] { sendTo(server, 1, TVEX_PKT_WRONGVERSION, ""); }},
      {"rate request", "[server/1]: peer requested new connection quality: 500 bpp/20 pps", 1,
       [&] { sendTo(server, 1, TVEX_PKT_RATEREQUEST, lsb(500, 16) + lsb(20, 16)); }},
      {"level that does not exist", "[server/1]: tarnlevel 200 does not exist: request denied", 1,
       [&] { sendTo(server, 1, TVEX_PKT_LEVELREQUEST, lsb(200, 8)); }},
      // A thousand notices in one packet for node 0, which never exists.
      {"removal notices for an unknown node", "! ERROR: [server/1]: node not found: local id[0]", 1000,
       [&] { sendTo(server, 1, TVEX_PKT_DATA, lsb(1, 4) + manyNotices + "0" + "0"); }},
      {"event for a replicator id past the table", "! ERROR: [:0/ere1]: stream extraction error", 1,
       [&] {
         events.read([](TVex_BitStream* bs) {
           tvex_eventwire::writeHeader(bs, tvex_eventwire::Header{false, 0, eTVex_EventReplicator, 3, 0}, 2);
           bs->addBool(false);
         });
       }},
      {"event for an empty replicator slot", "! ERROR: [:0/ere2]: stream extraction error", 1,
       [&] {
         events.read([](TVex_BitStream* bs) {
           tvex_eventwire::writeHeader(bs, tvex_eventwire::Header{false, 0, eTVex_EventReplicator, 1, 0}, 2);
           bs->addBool(false);
         });
       }},
      {"event header cut short", "! ERROR: [:0]: stream extraction error", 1,
       [&] { events.read([](TVex_BitStream* bs) { bs->addBool(true); }); }},
      {"event payload past the packet's end", "! ERROR: [:0]: stream extraction error", 1,
       [&] {
         events.read([](TVex_BitStream* bs) {
           tvex_eventwire::writeHeader(bs, tvex_eventwire::Header{false, 0, eTVex_EventUser, 0, 200}, 2);
         });
       }},
  };

  for (const PeerPath& path : paths) {
    SCOPED_TRACE(path.name);
    tvexResetLogLimitsForTesting();
    testLogClear();
    // The first line is there as soon as the fault was read.
    path.feed();
    ASSERT_EQ(linesStartingWith(path.line), (std::vector<std::string>{path.line}));
    for (std::uint32_t i = 1; i < kFeeds; ++i) path.feed();
    EXPECT_EQ(linesStartingWith(path.line).size(), std::size_t(kLogLinesPerOwner));
    // The next window's first line carries the count of those held back.
    advance(kLogWindowMs);
    path.feed();
    std::vector<std::string> lines = linesStartingWith(path.line);
    ASSERT_EQ(lines.size(), std::size_t(kLogLinesPerOwner) + 1);
    EXPECT_NE(lines.back(), path.line);
    // Each line stands for itself and the faults it says were held back: all
    // of them but those the last feed holds after its line.
    std::uint64_t accounted = 0;
    for (const std::string& l : lines) accounted += 1 + heldBackIn(l, path.line);
    EXPECT_EQ(accounted, std::uint64_t(kFeeds) * path.faults + 1);
  }
  EXPECT_EQ(TVex_Control_Private::of(server)->findConnection(1)->getState(), TVEX_CONN_CONNECTED);
}
