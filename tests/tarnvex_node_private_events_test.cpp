// Node events end to end between two nodes joined by their links: the
// event list a node writes, link selection of the send calls, reference
// counts and stream ownership, acknowledgement and loss, the ordered
// window, ordered delivery, dispatch and the application's queue, and
// malformed lists.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex_node_traffic_test_helpers.h"

namespace {

// Tests with a single link use this id at both ends. Tests that need several links number them
// from 1 instead.
constexpr std::uint32_t kCid = 5;

// Byte i of the stream is (first + i) modulo 256, so a payload longer than 256 bytes repeats its
// pattern: bytesStream(3, 254) holds 254, 255, 0. With n = 0 the stream is empty but not null,
// which the send calls treat differently. The stream is on the heap because the send calls take it
// over; they delete it when they refuse the event too, so a test must not touch it after a failed
// send.
TVex_BitStream* bytesStream(std::uint32_t n, std::uint32_t first = 0) {
  TVex_BitStream* s = new TVex_BitStream(0);
  for (std::uint32_t i = 0; i < n; ++i) s->addInt((first + i) & 0xFF, 8);
  return s;
}

TVex_BitStream* byteStream(std::uint32_t v) { return bytesStream(1, v); }

// One switch, keep, is the answer of every callback: true lets the event go on to the
// application's queue, false drops it. The user, linked, sync and removed callbacks also note
// their call in order; the file callbacks only answer.
class RecordingEventInterceptor : public TVex_NodeEventInterceptor {
 public:
  bool onUserEvent(TVex_Node*, std::uint32_t cid, eTVex_NodeRole, TVex_BitStream* data, std::uint32_t est) override {
    calls.push_back("user " + std::to_string(cid) + " " + std::to_string(est));
    // Reading three bits here lets a test tell whether the application still gets the stream from
    // its first bit. If the position were shared, the byte read afterwards would be wrong.
    if (data) data->getInt(3);  // moves the read position
    return keep;
  }
  bool onLinked(TVex_Node*, std::uint32_t cid, eTVex_NodeRole) override {
    calls.push_back("linked " + std::to_string(cid));
    return keep;
  }
  bool onSyncRequest(TVex_Node*, std::uint32_t cid, eTVex_NodeRole) override {
    calls.push_back("sync " + std::to_string(cid));
    return keep;
  }
  bool onRemoved(TVex_Node*, std::uint32_t cid, eTVex_NodeRole) override {
    calls.push_back("removed " + std::to_string(cid));
    return keep;
  }
  bool onFileIncoming(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, TVex_BitStream*) override {
    return keep;
  }
  bool onFileData(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t) override { return keep; }
  bool onFileAborted(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t) override { return keep; }
  bool onFileComplete(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t) override { return keep; }

  bool keep = true;
  std::vector<std::string> calls;
};

// Stands in for the connection between two nodes. write() lets one node pack its event list into
// m_packet and its sent records into m_sent, read() lets the other node unpack that same packet,
// and ackAll() or loseAll() then reports the packet's fate to the sender. Every record holds a
// reference to its event, so a test has to resolve each record once, or the sender's events stay
// alive.
class NodeEventsTest : public NodeFixture {
 protected:
  // The members are destroyed only after TearDown has returned. What they hold is therefore
  // released first, so that it is no longer allocated while the base class tears down.
  void TearDown() override {
    m_packet.Clear();
    m_sent.clear();
    NodeFixture::TearDown();
  }

  // Writes a's event list for cid into a fresh packet of the given budget;
  // returns the list's bits. Records go to m_sent.
  std::string write(TestPeer& a, std::uint32_t cid, std::uint16_t budget = 200, bool* wrote = nullptr) {
    // The packet is replaced on each call, but the records are appended to m_sent. Two writes
    // without an ackAll(), loseAll() or clear between them leave the records of both in the list.
    m_packet = TVex_BitStream(budget);
    std::uint32_t bits = 0;
    bool r = a.rec->packEvents(a.rec->findLink(cid), &m_packet, &m_sent, bits);
    if (wrote) *wrote = r;
    return bitsFrom(m_packet);
  }
  bool read(TestPeer& b, std::uint32_t cid) {
    // Rewinds to the first bit, so the same packet can be read whatever its read position was. The
    // 4321 passed on below is the estimate that tests expect to find again in received events and
    // in interceptor calls.
    m_packet.setReadState(BitStreamState{0, 0});
    std::uint32_t bits = 0;
    return b.rec->unpackEvents(b.rec->findLink(cid), &m_packet, bits, 4321);
  }
  // Reports each record as delivered, with the link serial it was sent under, and then forgets
  // them all. Without the clear a second call would give the same references back twice.
  void ackAll(TestPeer& a, std::uint32_t cid) {
    for (LIST<SentEventRecord>::Node* n = m_sent.first(); n; n = n->next) {
      a.rec->onEventAcked(cid, n->data.link_serial, n->data.event_id, n->data.sequence);
    }
    m_sent.clear();
  }
  // The counterpart of ackAll(). A reliable event goes back into the link's queue and its
  // reference moves there with it, so the old records must go; the next write() makes new ones.
  void loseAll(TestPeer& a, std::uint32_t cid) {
    for (LIST<SentEventRecord>::Node* n = m_sent.first(); n; n = n->next) {
      a.rec->onEventLost(cid, n->data.link_serial, n->data.event_id, n->data.sequence);
    }
    m_sent.clear();
  }
  // Numbers come in sending order, over all writes since the last clear. An event without an order
  // shows up as kNoSequence.
  std::vector<int> sentSequences() {
    std::vector<int> out;
    for (LIST<SentEventRecord>::Node* n = m_sent.first(); n; n = n->next) out.push_back(n->data.sequence);
    return out;
  }
  // The first byte of every waiting event's data, in queue order.
  std::vector<int> drain(TestPeer& b) {
    std::vector<int> out;
    b.node->checkEventWaiting();
    eTVex_Event kind;
    // A null stream ends the loop, and that is also what an event without data returns, such as a
    // linked or sync request event. The helper is therefore only fit for queues that hold user
    // events. A stream shorter than one byte gives -1.
    while (TVex_BitStream* data = b.node->getNextEvent(&kind, nullptr, nullptr, nullptr)) {
      out.push_back(data->getBitCount() >= 8 ? static_cast<int>(data->getInt(8)) : -1);
    }
    // Streams handed out stay alive until the next check, so this call is what frees them. Tests
    // that compare block counts after draining depend on it.
    b.node->checkEventWaiting();
    return out;
  }

  TVex_BitStream m_packet{0};
  LIST<SentEventRecord> m_sent;
};

// An authority with one advanced replicator in slot 0 of a table of the
// given size, linked to cid as the proxy's authority.
struct AdvancedPeer {
  // Registers the replicator before done() closes the setup, so it gets slot 0 and any further
  // slots stay empty. Tests use those empty slots as bad targets.
  AdvancedPeer(eTVex_NodeRole role, std::uint16_t slots) : peer(role, slots) {
    adv = peer.add(new ProbeAdvanced(TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_OWNER_TO_AUTHORITY));
    peer.done();
  }
  TestPeer peer;
  ProbeAdvanced* adv;
};

// ---------------------------------------------------------------- written lists

TEST_F(NodeEventsTest, ListsAsTheNodeWritesThem) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(kCid, eTVex_RoleProxy);
  EXPECT_EQ(write(a, kCid), "0");
  ASSERT_TRUE(a.node->sendEvent(eTVex_ReliableUnordered, TVEX_RULE_AUTHORITY_TO_PROXY, new TVex_BitStream(0)));
  // An unordered user event starts with 1 for "an event follows", 0 for "not ordered", 1 for a
  // user event and another 0, then eight bits of byte count and three more bits. That makes 15
  // header bits; the last 0 ends the list. An empty list is that 0 alone.
  EXPECT_EQ(write(a, kCid), "1" "0" "1" "0" + lsb(0, 8) + "000" "0");
  ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableOrdered, byteStream(0xA5), kCid));
  ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableOrdered, byteStream(0x5A), kCid));
  // An ordered event sets the second bit and puts its four-bit sequence number right after it. Its
  // header has 19 bits, so with one byte of data each event takes 27 bits and the whole list 2 *
  // 27 + 1 = 55.
  EXPECT_EQ(write(a, kCid), "1" "1" + lsb(0, 4) + "1" "0" + lsb(1, 8) + "000" + lsb(0xA5, 8) +  //
                                "1" "1" + lsb(1, 4) + "1" "0" + lsb(1, 8) + "000" + lsb(0x5A, 8) + "0");
  EXPECT_EQ(sentSequences(), (std::vector<int>{kNoSequence, 0, 1}));
}

TEST_F(NodeEventsTest, ReplicatorEventIdTakesTheBitLengthOfTheTable) {
  // The width follows the number of slots, not the highest index: a table of 4 takes 3 bits
  // although its last index, 3, would fit in 2. Both ends need tables of the same size, or the
  // reader would take the wrong number of bits and lose its place. The payload follows the id with
  // no size before it.
  const std::pair<std::uint16_t, int> sizes[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}};
  for (const auto& size : sizes) {
    AdvancedPeer a(eTVex_RoleAuthority, size.first);
    a.peer.link(kCid, eTVex_RoleProxy);
    a.adv->sendData(eTVex_Unreliable, byteStream(0xC3), 0);
    EXPECT_EQ(write(a.peer, kCid), "1" "0" "0" "1" + lsb(0, size.second) + lsb(0xC3, 8) + "0") << size.first;
    EXPECT_EQ(m_sent.getCount(), 0);  // unreliable: no record
  }
}

TEST_F(NodeEventsTest, EventsArriveWhole) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  TestPeer b(eTVex_RoleProxy, 0);
  b.done();
  a.link(kCid, eTVex_RoleProxy);
  b.link(kCid, eTVex_RoleAuthority);
  // 0 is the empty payload, 254 and 255 lie at the top of what an eight-bit count can hold, and
  // 900 is the largest payload accepted. The first byte is n as well, so each round has different
  // contents: the round of 255 starts 255, 0, 1.
  for (std::uint32_t n : {0u, 1u, 254u, 255u, 900u}) {
    ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableUnordered, bytesStream(n, n), kCid));
    write(a, kCid, 1024);
    ackAll(a, kCid);
    ASSERT_TRUE(read(b, kCid)) << n;
    ASSERT_TRUE(b.node->checkEventWaiting());
    eTVex_Event kind = eTVex_EventNone;
    eTVex_NodeRole role = eTVex_RoleNone;
    std::uint32_t cid = 0, est = 0;
    TVex_BitStream* data = b.node->getNextEvent(&kind, &role, &cid, &est);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(kind, eTVex_EventUser);
    EXPECT_EQ(role, eTVex_RoleAuthority);
    EXPECT_EQ(cid, kCid);
    EXPECT_EQ(est, 4321u);
    ASSERT_EQ(data->getBitCount(), n * 8) << n;
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(data->getInt(8), (n + i) & 0xFF) << n << " at " << i;
  }
  // Each round's check frees the stream of the round before, so the last one needs a check of its
  // own.
  b.node->checkEventWaiting();
}

// ---------------------------------------------------------------- link selection

struct SelectionCase {
  // One link state with the outcome expected from each send call. node is the sender's own role
  // and remote the role of the far end. The two replicator calls have separate columns because
  // they do not always agree with their node counterparts.
  const char* name;
  eTVex_NodeRole node;
  eTVex_NodeRole remote;
  std::uint8_t rules;
  std::uint16_t flags;  // of the link; kPlaceholder: only setOwner's placeholder
  bool ruled;           // sendEvent and sendReplicatorEvent
  bool direct;          // sendEventDirect
  bool replicatorDirect;
};

// A marker for the test body, which compares it before building the link. It is not stored as a
// link's flags.
constexpr std::uint16_t kPlaceholder = 0xFFFF;

// The rule bits are 0x01 for authority to proxy, 0x02 for authority to owner and 0x04 for owner to
// authority. Calls with rules need the bit that fits both roles and a link that is linked or
// announced, so a proxy holding all three bits still sends nothing that way. Direct calls ignore
// the rules. A link not yet announced takes a direct node event but no replicator event, and a
// link on its way out takes nothing.
const SelectionCase kSelection[] = {
    {"AuthorityToProxy", eTVex_RoleAuthority, eTVex_RoleProxy, 0x01, TVEX_CONNSTATE_LINKED, true, true, true},
    {"AuthorityToProxyWithoutItsRule", eTVex_RoleAuthority, eTVex_RoleProxy, 0x06, TVEX_CONNSTATE_LINKED, false,
     true, true},
    {"AuthorityToOwner", eTVex_RoleAuthority, eTVex_RoleOwner, 0x02, TVEX_CONNSTATE_LINKED, true, true, true},
    {"AuthorityToOwnerWithProxyRule", eTVex_RoleAuthority, eTVex_RoleOwner, 0x01, TVEX_CONNSTATE_LINKED, false, true,
     true},
    {"OwnerToAuthority", eTVex_RoleOwner, eTVex_RoleAuthority, 0x04, TVEX_CONNSTATE_LINKED, true, true, true},
    {"OwnerWithAuthorityRules", eTVex_RoleOwner, eTVex_RoleAuthority, 0x03, TVEX_CONNSTATE_LINKED, false, true,
     true},
    {"ProxySendsOnlyDirect", eTVex_RoleProxy, eTVex_RoleAuthority, 0x07, TVEX_CONNSTATE_LINKED, false, true, true},
    {"Announced", eTVex_RoleAuthority, eTVex_RoleProxy, 0x01, TVEX_CONNSTATE_ANNOUNCED, true, true, true},
    {"NotYetAnnounced", eTVex_RoleAuthority, eTVex_RoleProxy, 0x01, 0, false, true, false},
    {"Removing", eTVex_RoleAuthority, eTVex_RoleProxy, 0x01, TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_REMOVING, false,
     false, false},
    {"RemovalSent", eTVex_RoleAuthority, eTVex_RoleProxy, 0x01, TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_REMOVALSENT,
     false, false, false},
    {"FreeOnAck", eTVex_RoleAuthority, eTVex_RoleProxy, 0x01, TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_FREEONACK, false,
     false, false},
    {"Placeholder", eTVex_RoleAuthority, eTVex_RoleOwner, 0x02, kPlaceholder, false, false, false},
};

class LinkSelection : public NodeEventsTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(LinkSelection, SendCallsQueueWhereTheyMay) {
  const SelectionCase& c = GetParam();
  AdvancedPeer a(c.node, 1);
  TVex_Node_ConnState* link;
  if (c.flags == kPlaceholder) {
    a.peer.rec->role = eTVex_RoleAuthority;  // setOwner acts for authorities
    a.peer.node->setOwner(kCid, true);
    a.peer.rec->role = c.node;
    link = a.peer.rec->findLinkState(kCid);
  } else {
    ASSERT_TRUE(a.peer.rec->addConnection(kCid));
    link = a.peer.rec->findLink(kCid);
    link->remote_role = c.remote;
    // Clears the linked bit before adding the case's flags, so that the case alone decides it.
    // Other bits that addConnection() may have set stay as they are.
    link->flags = static_cast<std::uint16_t>((link->flags & ~TVEX_CONNSTATE_LINKED) | c.flags);
  }
  ASSERT_NE(link, nullptr);
  // Counts and empties the queue in one step. Each send call below then starts from an empty
  // queue, and the references of its events are given back before the next one.
  auto queued = [&] {
    int n = link->events.event_queue.getCount();
    a.peer.rec->releaseLinkEvents(link);
    return n;
  };
  // Returns true even where no link qualifies, since the call itself was valid. sendEventDirect()
  // below names its target and so reports whether it could queue the event there.
  EXPECT_TRUE(a.peer.node->sendEvent(eTVex_ReliableUnordered, c.rules, byteStream(1)));
  EXPECT_EQ(queued(), c.ruled ? 1 : 0) << "sendEvent";
  EXPECT_EQ(a.peer.node->sendEventDirect(eTVex_ReliableUnordered, byteStream(1), kCid), c.direct);
  EXPECT_EQ(queued(), c.direct ? 1 : 0) << "sendEventDirect";
  a.peer.rec->sendReplicatorEvent(byteStream(1), 0, c.rules, eTVex_ReliableUnordered, 0);
  EXPECT_EQ(queued(), c.ruled ? 1 : 0) << "sendReplicatorEvent";
  a.peer.rec->sendReplicatorEventDirect(byteStream(1), 0, kCid, eTVex_ReliableUnordered, 0);
  EXPECT_EQ(queued(), c.replicatorDirect ? 1 : 0) << "sendReplicatorEventDirect";
  // Queued events lost their last reference in queued(), and events that found no link were freed
  // when sent, so no record may remain in any case.
  EXPECT_EQ(a.peer.rec->outgoing_events.getCount(), 0);
}

// The case names become part of the test names, so they must be unique and may contain only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, LinkSelection, ::testing::ValuesIn(kSelection),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- references and ownership

TEST_F(NodeEventsTest, OneRecordForThreeLinksFreedAtTheLastRelease) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  for (std::uint32_t cid = 1; cid <= 3; ++cid) a.link(cid, eTVex_RoleProxy);
  // Taken once the links exist, so that their memory counts as part of the baseline.
  int before = TestMemory::liveBlocks;
  TVex_BitStream* data = bytesStream(4);
  int withData = TestMemory::liveBlocks;
  ASSERT_TRUE(a.node->sendEvent(eTVex_ReliableUnordered, TVEX_RULE_AUTHORITY_TO_PROXY, data));
  ASSERT_EQ(a.rec->outgoing_events.getCount(), 1);
  NodeEvent* event = a.rec->outgoing_events.at(0).value;
  EXPECT_EQ(event->count, 3u);
  EXPECT_EQ(event->data, data);  // shared, not copied
  EXPECT_GT(TestMemory::liveBlocks, withData);

  // Indexed by connection id, which leaves entry 0 unused. Each link's records are moved out of
  // m_sent before the next write, which would otherwise append to them and mix up the links.
  LIST<SentEventRecord> sent[4];
  for (std::uint32_t cid = 1; cid <= 3; ++cid) {
    write(a, cid);
    while (m_sent.first()) {
      sent[cid].append(m_sent.first()->data);
      m_sent.remove(m_sent.first());
    }
  }
  EXPECT_EQ(event->count, 3u);  // the queue entries' references went to the records
  for (std::uint32_t cid = 1; cid <= 2; ++cid) {
    SentEventRecord r = sent[cid].first()->data;
    a.rec->onEventAcked(cid, r.link_serial, r.event_id, r.sequence);
  }
  EXPECT_EQ(event->count, 1u);
  // The count runs 3, then 1 after two acknowledgements. Losing the third leaves it at 1, as the
  // record's reference passes to the queue entry; the next write passes it on to a new record, and
  // only that record's acknowledgement frees the event and its stream.
  SentEventRecord lost = sent[3].first()->data;
  a.rec->onEventLost(3, lost.link_serial, lost.event_id, lost.sequence);
  EXPECT_EQ(event->count, 1u);  // the re-queued entry took the reference over
  write(a, 3);
  ackAll(a, 3);
  EXPECT_EQ(a.rec->outgoing_events.getCount(), 0);
  // The records and the packet belong to the test. They are emptied first, so that the comparison
  // judges only the node's memory.
  for (auto& s : sent) s.clear();
  m_packet.Clear();
  EXPECT_EQ(TestMemory::liveBlocks, before);
}

TEST_F(NodeEventsTest, WithoutAUsableLinkTheEventIsFreedAtOnce) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(kCid, eTVex_RoleOwner);
  int before = TestMemory::liveBlocks;
  // The only link goes to an owner while the rule allows proxies only. The call still succeeds and
  // still consumes the stream.
  EXPECT_TRUE(a.node->sendEvent(eTVex_Unreliable, TVEX_RULE_AUTHORITY_TO_PROXY, bytesStream(10)));
  EXPECT_EQ(a.rec->outgoing_events.getCount(), 0);
  EXPECT_EQ(TestMemory::liveBlocks, before);
}

TEST_F(NodeEventsTest, EndingALinkOrTheConnectionGivesReferencesBack) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(1, eTVex_RoleProxy);
  a.link(2, eTVex_RoleProxy);
  int before = TestMemory::liveBlocks;
  ASSERT_TRUE(a.node->sendEvent(eTVex_ReliableOrdered, TVEX_RULE_AUTHORITY_TO_PROXY, bytesStream(3)));
  ASSERT_EQ(a.rec->outgoing_events.at(0).value->count, 2u);
  // Only link 2 writes, so the two references now sit in different places: link 1's in its queue,
  // link 2's in a sent record. The rest of the test ends each in its own way.
  write(a, 2);
  ASSERT_EQ(m_sent.getCount(), 1);
  a.rec->findLink(1)->flags = 0;  // as if never announced: the removal ends it at once
  ASSERT_TRUE(a.rec->removeConnection(1, false));
  EXPECT_EQ(a.rec->outgoing_events.at(0).value->count, 1u);
  // The connection of link 2 goes without resolving its packet.
  a.rec->onEventDropped(m_sent.first()->data.event_id);
  m_sent.clear();
  EXPECT_EQ(a.rec->outgoing_events.getCount(), 0);
  EXPECT_EQ(TestMemory::liveBlocks, before);
}

// mode is a plain int so that the table can also hold values outside the enumeration.
struct SendErrorCase {
  const char* name;
  int call;  // 0 sendEvent, 1 sendEventDirect
  int mode;
  bool withData;
  std::uint32_t cid;
  const char* line;
};

const SendErrorCase kSendErrors[] = {
    {"EventNullData", 0, 0, false, kCid, "! ERROR: TVex_Node::sendEvent(): called with _data = NULL"},
    {"EventBadMode", 0, 3, true, kCid, "! ERROR: TVex_Node::sendEvent(): invalid eventmode: 3"},
    {"EventNegativeMode", 0, -1, true, kCid, "! ERROR: TVex_Node::sendEvent(): invalid eventmode: -1"},
    {"DirectNullData", 1, 0, false, kCid, "! ERROR: TVex_Node::sendEventDirect(): called with _data = NULL"},
    {"DirectNotLinked", 1, 0, true, 99,
     "! WARNING: TVex_Node::sendEventDirect(): node not linked to target connection: 99"},
    {"DirectBadMode", 1, 7, true, kCid, "! ERROR: TVex_Node::sendEventDirect(): invalid eventmode: 7"},
};

class SendErrors : public NodeEventsTest, public ::testing::WithParamInterface<SendErrorCase> {};

TEST_P(SendErrors, FailWithTheirLineAndDeleteTheData) {
  const SendErrorCase& c = GetParam();
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(kCid, eTVex_RoleProxy);
  // Counted before the stream is made. If the counts are equal afterwards, the refused call has
  // deleted the stream it was given.
  int before = TestMemory::liveBlocks;
  TVex_BitStream* data = c.withData ? bytesStream(2) : nullptr;
  g_nodeLog.clear();
  eTVex_SendMode mode = static_cast<eTVex_SendMode>(c.mode);
  bool ok = c.call == 0 ? a.node->sendEvent(mode, TVEX_RULE_AUTHORITY_TO_PROXY, data)
                        : a.node->sendEventDirect(mode, data, c.cid);
  EXPECT_FALSE(ok);
  // Compares the whole log, so a second message would fail the test as well.
  EXPECT_EQ(g_nodeLog, (std::vector<std::string>{c.line}));
  EXPECT_EQ(TestMemory::liveBlocks, before);
  EXPECT_EQ(a.rec->findLink(kCid)->events.event_queue.getCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SendErrors, ::testing::ValuesIn(kSendErrors),
                         [](const ::testing::TestParamInfo<SendErrorCase>& info) { return info.param.name; });

TEST_F(NodeEventsTest, OversizeEventsAreRefusedAtSend) {
  AdvancedPeer a(eTVex_RoleAuthority, 1);
  a.peer.link(kCid, eTVex_RoleProxy);
  int before = TestMemory::liveBlocks;
  // The bound is checked on all three ways in: to all links by rule, to one link, and through a
  // replicator. sendData() gives no result to test here, so for it the block count and the queue
  // count at the end are the evidence.
  EXPECT_FALSE(a.peer.node->sendEvent(eTVex_ReliableUnordered, 1, bytesStream(kMaxEventPayloadBytes + 1)));
  EXPECT_FALSE(a.peer.node->sendEventDirect(eTVex_ReliableUnordered, bytesStream(kMaxEventPayloadBytes + 1), kCid));
  a.adv->sendData(eTVex_ReliableUnordered, bytesStream(kMaxEventPayloadBytes + 1), 0);
  EXPECT_EQ(TestMemory::liveBlocks, before);
  EXPECT_TRUE(nodeLogContains("TVex_Node::sendEvent(): event of 901 bytes exceeds the largest of 900 bytes"));
  // A payload at the bound goes.
  EXPECT_TRUE(a.peer.node->sendEventDirect(eTVex_ReliableUnordered, bytesStream(kMaxEventPayloadBytes), kCid));
  EXPECT_EQ(a.peer.rec->findLink(kCid)->events.event_queue.getCount(), 1);
}

TEST_F(NodeEventsTest, ReplicatorEventsInOrderedOrUnknownModesAreRefused) {
  AdvancedPeer a(eTVex_RoleAuthority, 1);
  a.peer.link(kCid, eTVex_RoleProxy);
  int before = TestMemory::liveBlocks;
  g_nodeLog.clear();
  // Mode 1 is a valid mode for node events but is ordered, which replicator events cannot be; 4
  // and 7 are no modes at all. Three modes through two calls must give six log lines, one for each
  // refusal.
  for (int mode : {1, 4, 7}) {
    a.peer.rec->sendReplicatorEvent(byteStream(1), 0, 1, static_cast<eTVex_SendMode>(mode), 0);
    a.peer.rec->sendReplicatorEventDirect(byteStream(1), 0, kCid, static_cast<eTVex_SendMode>(mode), 0);
  }
  EXPECT_EQ(g_nodeLog.size(), 6u);
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/sendReplicatorEvent]: invalid eventmode: mode 4, replicator 0"));
  EXPECT_EQ(TestMemory::liveBlocks, before);
  EXPECT_EQ(a.peer.rec->findLink(kCid)->events.event_queue.getCount(), 0);
  // Modes 0, 2 and 3 go.
  for (int mode : {0, 2, 3}) a.peer.rec->sendReplicatorEvent(byteStream(1), 0, 1, static_cast<eTVex_SendMode>(mode), 0);
  // Exactly three entries: the refused events left nothing in the queue, and each allowed mode
  // added one.
  EXPECT_EQ(a.peer.rec->findLink(kCid)->events.event_queue.getCount(), 3);
}

// ---------------------------------------------------------------- window and loss

TEST_F(NodeEventsTest, NinthOrderedEventWaitsForTheFirstAcknowledgement) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(kCid, eTVex_RoleProxy);
  // Eight ordered events may be unacknowledged at a time. That is half of the sixteen numbers four
  // bits can hold, so a repeat that arrives late cannot be mistaken for a new event with the same
  // number.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableOrdered, byteStream(i), kCid));
  ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableUnordered, byteStream(100), kCid));
  write(a, kCid, 1000);
  // The ninth event stays queued but does not block the unordered one behind it, which goes in the
  // same packet.
  EXPECT_EQ(sentSequences(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, kNoSequence}));
  EXPECT_EQ(a.rec->findLink(kCid)->events.event_queue.getCount(), 1);
  // Sets the first packet's records aside, so that event 0 can be acknowledged alone and the rest
  // later.
  LIST<SentEventRecord> first;
  while (m_sent.first()) {
    first.append(m_sent.first()->data);
    m_sent.remove(m_sent.first());
  }
  write(a, kCid, 1000);
  EXPECT_TRUE(sentSequences().empty());
  // The packet with 0 is acknowledged: the window opens for the ninth as 8.
  SentEventRecord zero = first.first()->data;
  a.rec->onEventAcked(kCid, zero.link_serial, zero.event_id, zero.sequence);
  write(a, kCid, 1000);
  EXPECT_EQ(sentSequences(), (std::vector<int>{8}));
  ackAll(a, kCid);
  // Starts at the second record, because event 0 was acknowledged above and its reference must not
  // be given back again.
  for (LIST<SentEventRecord>::Node* n = first.first()->next; n; n = n->next) {
    a.rec->onEventAcked(kCid, n->data.link_serial, n->data.event_id, n->data.sequence);
  }
  EXPECT_EQ(a.rec->outgoing_events.getCount(), 0);
  EXPECT_EQ(a.rec->findLink(kCid)->events.inflight_ordered_mask, 0);
}

TEST_F(NodeEventsTest, LostOrderedEventKeepsItsNumberAndItsPlaceAhead) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(kCid, eTVex_RoleProxy);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableOrdered, byteStream(i), kCid));
  write(a, kCid, 1000);
  ASSERT_EQ(m_sent.getCount(), 8);
  // Keep 0..4 and 7 in flight; 5 and 6 are lost; two fresh events follow.
  LIST<SentEventRecord> kept;
  for (LIST<SentEventRecord>::Node* n = m_sent.first(); n; n = n->next) {
    if (n->data.sequence == 5 || n->data.sequence == 6) continue;
    kept.append(n->data);
  }
  // With 0 to 7 unacknowledged this ordered event gets no number yet; it will become 8. The
  // unordered one needs no number and may go at once.
  ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableOrdered, byteStream(50), kCid));
  ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableUnordered, byteStream(51), kCid));
  // 6 is reported lost before 5. Putting each lost event at the head of the queue in that order
  // happens to work, while appending them would send 6 first; the queue has to end up sorted by
  // number ahead of fresh events.
  for (LIST<SentEventRecord>::Node* n = m_sent.first(); n; n = n->next) {
    if (n->data.sequence == 6) a.rec->onEventLost(kCid, n->data.link_serial, n->data.event_id, 6);
  }
  for (LIST<SentEventRecord>::Node* n = m_sent.first(); n; n = n->next) {
    if (n->data.sequence == 5) a.rec->onEventLost(kCid, n->data.link_serial, n->data.event_id, 5);
  }
  m_sent.clear();
  // The window is full; the lost ones go again, in order, ahead of the rest.
  write(a, kCid, 1000);
  // Lost events already hold a place in the window, so they go even though it is full. The fresh
  // ordered event stays behind, since 0 is still unacknowledged.
  EXPECT_EQ(sentSequences(), (std::vector<int>{5, 6, kNoSequence}));
  // Lost a second time: the same numbers again, the unordered one behind.
  loseAll(a, kCid);
  write(a, kCid, 1000);
  EXPECT_EQ(sentSequences(), (std::vector<int>{5, 6, kNoSequence}));
  ackAll(a, kCid);
  for (LIST<SentEventRecord>::Node* n = kept.first(); n; n = n->next) {
    a.rec->onEventAcked(kCid, n->data.link_serial, n->data.event_id, n->data.sequence);
  }
  write(a, kCid, 1000);
  // Now that 0 to 7 are all acknowledged, the waiting event gets its number at last.
  EXPECT_EQ(sentSequences(), (std::vector<int>{8}));
  ackAll(a, kCid);
  EXPECT_EQ(a.rec->outgoing_events.getCount(), 0);
}

TEST_F(NodeEventsTest, NotifyModeTellsTheReplicatorWithItsReferenceAndARewoundStream) {
  AdvancedPeer a(eTVex_RoleAuthority, 1);
  a.peer.link(kCid, eTVex_RoleProxy);
  a.adv->sendData(eTVex_UnreliableNotify, byteStream(0x11), 1001);
  a.adv->sendData(eTVex_UnreliableNotify, byteStream(0x22), 1002);
  a.adv->sendData(eTVex_UnreliableNotify, nullptr, 1003);
  write(a.peer, kCid);
  ASSERT_EQ(m_sent.getCount(), 3);
  std::vector<SentEventRecord> r;
  // The records are copied, so that the three outcomes can be reported one by one after the list
  // is cleared.
  for (LIST<SentEventRecord>::Node* n = m_sent.first(); n; n = n->next) r.push_back(n->data);
  m_sent.clear();
  a.peer.rec->onEventAcked(kCid, r[0].link_serial, r[0].event_id, r[0].sequence);
  a.peer.rec->onEventLost(kCid, r[1].link_serial, r[1].event_id, r[1].sequence);
  a.peer.rec->onEventLost(kCid, r[2].link_serial, r[2].event_id, r[2].sequence);
  // This mode keeps a record although it does not repeat the event: the record is what links the
  // packet's fate to the reference number given at sending. Packing had already read the streams,
  // so finding 0x11 and 0x22 shows that they were rewound. An event sent without data arrives with
  // none, noted as -1.
  ASSERT_EQ(a.adv->outcomes.size(), 3u);
  EXPECT_TRUE(a.adv->outcomes[0].acked);
  EXPECT_EQ(a.adv->outcomes[0].ref, 1001u);
  EXPECT_EQ(a.adv->outcomes[0].firstByte, 0x11);
  EXPECT_FALSE(a.adv->outcomes[1].acked);
  EXPECT_EQ(a.adv->outcomes[1].ref, 1002u);
  EXPECT_EQ(a.adv->outcomes[1].firstByte, 0x22);
  EXPECT_EQ(a.adv->outcomes[2].firstByte, -1);
  // Never sent again.
  EXPECT_EQ(write(a.peer, kCid), "0");
  EXPECT_EQ(a.peer.rec->outgoing_events.getCount(), 0);
}

TEST_F(NodeEventsTest, AcknowledgementForALinkThatWentOnlyReleases) {
  AdvancedPeer a(eTVex_RoleAuthority, 1);
  a.peer.link(kCid, eTVex_RoleProxy);
  a.adv->sendData(eTVex_UnreliableNotify, byteStream(1), 7);
  ASSERT_TRUE(a.peer.node->sendEventDirect(eTVex_ReliableOrdered, byteStream(2), kCid));
  write(a.peer, kCid);
  ASSERT_TRUE(a.peer.rec->removeConnection(kCid, true));
  // A new link on the same connection is not the one the packet went on.
  a.peer.link(kCid, eTVex_RoleProxy);
  // The records name the old link by its serial, which the new link does not share even though the
  // connection id is the same. The node must then only give the references back: telling the
  // replicator, or changing the new link's window, would apply an old packet's fate to a link that
  // did not send it.
  ackAll(a.peer, kCid);
  EXPECT_TRUE(a.adv->outcomes.empty());
  EXPECT_EQ(a.peer.rec->outgoing_events.getCount(), 0);
  EXPECT_EQ(a.peer.rec->findLink(kCid)->events.inflight_ordered_mask, 0);
}

TEST_F(NodeEventsTest, BudgetStopsThePassAndTheLastEventIsWrittenWhole) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(kCid, eTVex_RoleProxy);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableUnordered, bytesStream(8, i), kCid));
  // Each event takes 15 header bits and 64 payload bits: after two events
  // 158 bits (19 bytes) stand, the third is written, then 29 bytes exceed 20.
  write(a, kCid, 20);
  // The budget is checked before an event, not against its size, so a packet can go over by nearly
  // one whole event. Six events were queued and three are left for the next pass.
  EXPECT_EQ(m_sent.getCount(), 3);
  EXPECT_GT(m_packet.getBitCount() / 8, 20u);
  EXPECT_EQ(m_packet.getBitCount(), 3u * 79u + 1u);
  EXPECT_EQ(a.rec->findLink(kCid)->events.event_queue.getCount(), 3);
  ackAll(a, kCid);
  // The three events that were not sent still hold a reference each through the queue.
  a.rec->releaseLinkEvents(a.rec->findLink(kCid));
}

// ---------------------------------------------------------------- ordered delivery

// Writes a list with the given sequence numbers (-1: unordered), each
// event carrying its position in the list as its one byte.
void writeList(TVex_BitStream* s, const std::vector<int>& seqs) {
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    bool ordered = seqs[i] >= 0;
    // The last field is the payload size in bits, one byte here.
    tvex_eventwire::Header h{ordered, static_cast<std::uint8_t>(ordered ? seqs[i] : 0), eTVex_EventUser, 0, 8};
    tvex_eventwire::writeHeader(s, h, 0);
    TVex_BitStream one(0);
    // An ordered event carries its own sequence number and an unordered one carries 100 plus its
    // place in the list. {1, -1, 2, 0} thus carries 1, 101, 2 and 0, which lets a test read the
    // delivery order straight from the bytes.
    one.addInt(static_cast<std::uint32_t>(seqs[i] >= 0 ? seqs[i] : 100 + i), 8);
    tvex_eventwire::writePayload(s, eTVex_EventUser, &one);
  }
  // Ends the list; without this bit the reader would run out of data and report an error.
  s->addBool(false);
}

TEST_F(NodeEventsTest, EarlyOrderedEventsAreHandedOverInSequence) {
  TestPeer b(eTVex_RoleProxy, 0);
  b.done();
  b.link(kCid, eTVex_RoleAuthority);
  m_packet = TVex_BitStream(0);
  writeList(&m_packet, {1, -1, 2, 0});
  ASSERT_TRUE(read(b, kCid));
  // 0 at once; the unordered one as it came; 1 and 2 at the end of the list.
  EXPECT_EQ(drain(b), (std::vector<int>{101, 0, 1, 2}));
  // 3 is due next, so 5 is held, and it stays held across lists. The following list brings 4,
  // which is held too, and then 3, which goes out at once and releases both.
  m_packet = TVex_BitStream(0);
  writeList(&m_packet, {5});
  ASSERT_TRUE(read(b, kCid));
  EXPECT_TRUE(drain(b).empty());
  EXPECT_EQ(b.rec->findLink(kCid)->events.held_events.getCount(), 1);
  m_packet = TVex_BitStream(0);
  writeList(&m_packet, {4, 3});
  ASSERT_TRUE(read(b, kCid));
  EXPECT_EQ(drain(b), (std::vector<int>{3, 4, 5}));
}

TEST_F(NodeEventsTest, HostileSequenceNumbersHoldAtMostSevenAndDeliverInOrder) {
  TestPeer b(eTVex_RoleProxy, 0);
  b.done();
  b.link(kCid, eTVex_RoleAuthority);
  // The seed is fixed, so every run produces the same lists and a failure can be repeated.
  std::mt19937 rng(2024);
  std::vector<int> delivered;
  for (int list = 0; list < 500; ++list) {
    std::vector<int> seqs;
    int n = 1 + static_cast<int>(rng() % 20);
    int repeated = static_cast<int>(rng() % 16);
    // Every third list repeats a single number throughout, which tests duplicates. The others mix
    // all sixteen numbers, including ones too far ahead or already delivered.
    for (int k = 0; k < n; ++k) seqs.push_back(list % 3 == 0 ? repeated : static_cast<int>(rng() % 16));
    m_packet = TVex_BitStream(0);
    writeList(&m_packet, seqs);
    ASSERT_TRUE(read(b, kCid));
    // The event that is due is delivered at once, so only the other seven of a window of eight can
    // ever need holding. Without this bound a peer could make the node store any number of events.
    ASSERT_LE(b.rec->findLink(kCid)->events.held_events.getCount(), kMaxHeldEvents);
    for (int v : drain(b)) delivered.push_back(v);
  }
  // More than sixteen deliveries mean that the numbering wrapped from 15 to 0 at least once.
  // Without this check the loop below could pass on an empty list.
  ASSERT_GT(delivered.size(), 16u);
  for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], static_cast<int>(i % 16)) << i;
}

// ---------------------------------------------------------------- malformed lists

TEST_F(NodeEventsTest, ReplicatorEventForAMissingOrWrongSlotFails) {
  AdvancedPeer b(eTVex_RoleProxy, 3);
  b.peer.link(kCid, eTVex_RoleAuthority);
  struct Case {
    std::uint16_t id;
    const char* line;
  };
  // Slot 0 holds the advanced replicator, 1 and 2 are empty; B is 2 bits.
  for (const Case& c : {Case{3, "! ERROR: [:0/ere1]: stream extraction error"},
                        Case{1, "! ERROR: [:0/ere2]: stream extraction error"}}) {
    m_packet = TVex_BitStream(0);
    // The width passed last is the reader's own for a table of 3. Two bits can also express 3, an
    // index past the end, so the reader has to check the range as well as whether the slot is
    // filled.
    tvex_eventwire::writeHeader(&m_packet, tvex_eventwire::Header{false, 0, eTVex_EventReplicator, c.id, 0}, 2);
    m_packet.addInt(0x77, 8);
    m_packet.addBool(false);
    g_nodeLog.clear();
    EXPECT_FALSE(read(b.peer, kCid));
    EXPECT_TRUE(nodeLogHas(c.line)) << c.id;
  }
  EXPECT_TRUE(b.adv->received.empty());
  // Slot 0 is read by its replicator, with the link's role.
  m_packet = TVex_BitStream(0);
  tvex_eventwire::writeHeader(&m_packet, tvex_eventwire::Header{false, 0, eTVex_EventReplicator, 0, 0}, 2);
  m_packet.addInt(0x77, 8);
  m_packet.addBool(false);
  ASSERT_TRUE(read(b.peer, kCid));
  ASSERT_EQ(b.adv->received.size(), 1u);
  EXPECT_EQ(b.adv->received[0].value, 0x77u);
  EXPECT_EQ(b.adv->received[0].role, eTVex_RoleAuthority);
  EXPECT_TRUE(b.adv->received[0].store);
}

TEST_F(NodeEventsTest, BasicReplicatorSlotIsNoReplicatorEventTarget) {
  TestPeer b(eTVex_RoleProxy, 2);
  // The slot is filled, but by a replicator that is not an advanced one and cannot take events.
  // The node must answer as it does for an empty slot.
  b.add(new Probe(0, 1));
  b.done();
  b.link(kCid, eTVex_RoleAuthority);
  m_packet = TVex_BitStream(0);
  tvex_eventwire::writeHeader(&m_packet, tvex_eventwire::Header{false, 0, eTVex_EventReplicator, 0, 0}, 2);
  m_packet.addBool(false);
  g_nodeLog.clear();
  EXPECT_FALSE(read(b, kCid));
  EXPECT_TRUE(nodeLogHas("! ERROR: [:0/ere2]: stream extraction error"));
}

TEST_F(NodeEventsTest, TruncatedListsFailWithoutLeaks) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  TestPeer b(eTVex_RoleProxy, 0);
  b.done();
  a.link(kCid, eTVex_RoleProxy);
  b.link(kCid, eTVex_RoleAuthority);
  ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableOrdered, bytesStream(30), kCid));
  ASSERT_TRUE(a.node->sendEventDirect(eTVex_ReliableOrdered, bytesStream(3), kCid));
  std::string full = write(a, kCid, 1000);
  // Frees the sender's events before the baseline is taken, so that only the receiver's memory can
  // differ.
  ackAll(a, kCid);
  m_packet.Clear();
  int before = TestMemory::liveBlocks;
  // Tries every proper prefix. The lists are 19 + 240 and 19 + 24 bits plus the closing 0, so 303
  // bits in all and cuts from 1 to 302. The longest cut lacks nothing but the closing bit and must
  // fail too.
  for (std::size_t cut = 1; cut < full.size(); ++cut) {
    m_packet = TVex_BitStream(0);
    for (std::size_t i = 0; i < cut; ++i) m_packet.addBool(full[i] == '1');
    g_nodeLog.clear();
    tvexResetLogLimitsForTesting();  // every cut's line, with the clock standing still
    EXPECT_FALSE(read(b, kCid)) << cut;
    EXPECT_TRUE(nodeLogHas("! ERROR: [:0]: stream extraction error")) << cut;
    // Takes out and frees whatever the cut list may have queued, so that one round cannot affect
    // the next.
    drain(b);
    m_packet.Clear();
  }
  // Reading a whole list afterwards still works: nothing was half-taken.
  m_packet = TVex_BitStream(0);
  for (char bit : full) m_packet.addBool(bit == '1');
  EXPECT_TRUE(read(b, kCid));
  drain(b);
  m_packet.Clear();
  EXPECT_EQ(TestMemory::liveBlocks, before);
}

// ---------------------------------------------------------------- dispatch and the queue

TEST_F(NodeEventsTest, LocalEventsFollowTheNotificationSwitches) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(1, eTVex_RoleProxy);
  a.link(2, eTVex_RoleProxy);
  // Both switches are off at the start, so this first notification leaves nothing in the queue.
  // The same call after the switch is set queues one event.
  a.rec->notifyLinked(1);
  EXPECT_FALSE(a.node->checkEventWaiting());
  a.node->setEventNotification(true, false);
  a.rec->notifyLinked(1);
  a.rec->removeConnection(2, true);  // a proxy's link: no removed event without the switch
  eTVex_Event kind = eTVex_EventNone;
  std::uint32_t cid = 0;
  ASSERT_TRUE(a.node->checkEventWaiting());
  // A linked event has no stream, so the result is null although an event was taken. Callers have
  // to look at the kind to tell this from an empty queue.
  EXPECT_EQ(a.node->getNextEvent(&kind, nullptr, &cid, nullptr), nullptr);
  EXPECT_EQ(kind, eTVex_EventLinked);
  EXPECT_EQ(cid, 1u);
  EXPECT_FALSE(a.node->checkEventWaiting());

  TestPeer b(eTVex_RoleProxy, 0);
  b.done();
  b.link(3, eTVex_RoleAuthority);
  b.rec->removeConnection(3, true);  // the remote authority's link: always
  ASSERT_TRUE(b.node->checkEventWaiting());
  b.node->getNextEvent(&kind, nullptr, &cid, nullptr);
  EXPECT_EQ(kind, eTVex_EventRemoved);
  EXPECT_EQ(cid, 3u);
  b.node->checkEventWaiting();
}

TEST_F(NodeEventsTest, InterceptorDecidesAndLeavesTheReadPositionAlone) {
  TestPeer b(eTVex_RoleProxy, 0);
  b.done();
  b.link(kCid, eTVex_RoleAuthority);
  RecordingEventInterceptor hook;
  b.node->setEventInterceptor(&hook);
  // The interceptor is asked about the first event and rejects it, so it shows up in the calls but
  // not in the queue. The second, identical event is kept, which is why the same line is expected
  // twice.
  hook.keep = false;
  m_packet = TVex_BitStream(0);
  writeList(&m_packet, {-1});
  ASSERT_TRUE(read(b, kCid));
  EXPECT_FALSE(b.node->checkEventWaiting());
  hook.keep = true;
  m_packet = TVex_BitStream(0);
  writeList(&m_packet, {-1});
  ASSERT_TRUE(read(b, kCid));
  EXPECT_EQ(drain(b), (std::vector<int>{100}));  // read from its start
  // dispatchEvent() takes the event over, so the test does not delete it. It is put together by
  // hand because only its path through interceptor and queue matters here.
  NodeEvent* sync = new NodeEvent;
  sync->kind = eTVex_EventSyncRequest;
  sync->connection = kCid;
  b.rec->dispatchEvent(sync);
  EXPECT_EQ(hook.calls, (std::vector<std::string>{"user 5 4321", "user 5 4321", "sync 5"}));
  ASSERT_TRUE(b.node->checkEventWaiting());
  eTVex_Event kind;
  EXPECT_EQ(b.node->getNextEvent(&kind, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(kind, eTVex_EventSyncRequest);
  // The interceptor is a local declared after the node's peer and is destroyed before it, so the
  // node must let go of it first.
  b.node->setEventInterceptor(nullptr);
  b.node->checkEventWaiting();
}

TEST_F(NodeEventsTest, HandedOutStreamsLiveUntilTheNextCheck) {
  TestPeer b(eTVex_RoleProxy, 0);
  b.done();
  b.link(kCid, eTVex_RoleAuthority);
  // Set to a real kind on purpose: on an empty queue the call has to overwrite it with
  // eTVex_EventNone, not leave it alone. The call after it shows that every output pointer may be
  // null.
  eTVex_Event kind = eTVex_EventUser;
  EXPECT_FALSE(b.node->checkEventWaiting());
  EXPECT_EQ(b.node->getNextEvent(&kind, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(kind, eTVex_EventNone);
  EXPECT_EQ(b.node->getNextEvent(nullptr, nullptr, nullptr, nullptr), nullptr);
  int before = TestMemory::liveBlocks;
  m_packet = TVex_BitStream(0);
  writeList(&m_packet, {-1, -1, -1});
  ASSERT_TRUE(read(b, kCid));
  // The streams read below come from the events, not from the packet, so they must outlive it.
  m_packet.Clear();
  TVex_BitStream* first = b.node->getNextEvent(nullptr, nullptr, nullptr, nullptr);
  TVex_BitStream* second = b.node->getNextEvent(nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->getInt(8), 100u);  // still readable after the next call
  EXPECT_EQ(second->getInt(8), 101u);
  EXPECT_TRUE(b.node->checkEventWaiting());  // frees the two, one waits
  EXPECT_NE(b.node->getNextEvent(nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_FALSE(b.node->checkEventWaiting());
  EXPECT_EQ(TestMemory::liveBlocks, before);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- groups

TEST_F(NodeEventsTest, GroupSendsCopyToEveryLinkedMember) {
  TestPeer a(eTVex_RoleAuthority, 0);
  a.done();
  a.link(1, eTVex_RoleProxy, 0);  // not yet announced: still a member that gets it
  a.link(2, eTVex_RoleOwner);
  a.link(3, eTVex_RoleProxy, TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_REMOVING);
  TVex_ConnGroupManager groups;
  std::uint32_t members = groups.createGroup(0);
  std::uint32_t empty = groups.createGroup(0);
  // Of the four members 9 has no link and 3 is being removed, so two can be reached. The order of
  // adding matters, since the warnings are expected in that order: 9, then 3.
  for (std::uint32_t cid : {1u, 9u, 2u, 3u}) ASSERT_TRUE(groups.addConnection(members, cid));
  int before = TestMemory::liveBlocks;

  struct Case {
    std::uint32_t group;
    int mode;
    bool withData;
    bool registered;
    bool result;
    std::vector<std::string> lines;
  };
  // Without a group manager the call fails and logs nothing, while a group that exists but has no
  // members counts as success. The block count after each case shows that the stream was consumed
  // either way.
  const Case cases[] = {
      {8, 0, true, true, false, {"! ERROR: TVex_Node::sendEventToGroup(): group does not exist: 8"}},
      {members, 3, true, true, false, {"! ERROR: TVex_Node::sendEventToGroup(): invalid eventmode: 3"}},
      {members, 0, false, true, false, {"! ERROR: TVex_Node::sendEventToGroup(): called with _data = NULL"}},
      {members, 0, true, false, false, {}},
      {empty, 0, true, true, true, {}},
  };
  for (const Case& c : cases) {
    g_nodeLog.clear();
    TVex_BitStream* data = c.withData ? bytesStream(2) : nullptr;
    EXPECT_EQ(a.rec->sendEventToGroup(static_cast<eTVex_SendMode>(c.mode), data, c.group,
                                      c.registered ? &groups : nullptr),
              c.result)
        << c.group;
    EXPECT_EQ(g_nodeLog, c.lines) << c.group;
    EXPECT_EQ(TestMemory::liveBlocks, before) << c.group;
  }

  g_nodeLog.clear();
  TVex_BitStream* data = bytesStream(2, 0x40);
  // Succeeds although two members were skipped; each of those costs one warning.
  EXPECT_TRUE(a.rec->sendEventToGroup(eTVex_ReliableOrdered, data, members, &groups));
  const std::string group = std::to_string(members);
  EXPECT_EQ(g_nodeLog,
            (std::vector<std::string>{
                "! WARNING: TVex_Node::sendEventToGroup(): node not linked to target connection 9[connection group: " +
                    group + "]",
                "! WARNING: TVex_Node::sendEventToGroup(): node not linked to target connection 3[connection group: " +
                    group + "]"}));
  // Unlike sendEvent(), which shares one event among all links, a group send makes one for each
  // member reached. Each has its own stream and a count of 1, so the copies are released
  // independently of each other.
  ASSERT_EQ(a.rec->outgoing_events.getCount(), 2);
  NodeEvent* e1 = a.rec->outgoing_events.at(0).value;
  NodeEvent* e2 = a.rec->outgoing_events.at(1).value;
  EXPECT_NE(e1->data, e2->data);
  EXPECT_EQ(e1->count, 1u);
  EXPECT_EQ(e1->mode, eTVex_ReliableOrdered);
  EXPECT_EQ(e2->data->getInt(8), 0x40u);
  EXPECT_EQ(a.rec->findLink(1)->events.event_queue.getCount(), 1);
  EXPECT_EQ(a.rec->findLink(2)->events.event_queue.getCount(), 1);
  EXPECT_EQ(a.rec->findLink(3)->events.event_queue.getCount(), 0);
}

}  // namespace
