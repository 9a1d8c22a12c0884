// Change tracking, packing and unpacking of basic replicators between two
// nodes joined by their links: the wire form, the rules by role on both
// ends (a hostile sender included), delays on the test clock, loss
// re-marking, STARTCLEAN, the interceptor and short reads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex/tarnvex_replicator_numeric.h"
#include "tarnvex/tarnvex_replicator_string.h"
#include "tarnvex_node_traffic_test_helpers.h"

namespace {

constexpr std::uint32_t kCid = 7;
constexpr std::uint8_t kAll = TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_AUTHORITY_TO_OWNER | TVEX_RULE_OWNER_TO_AUTHORITY;

class ReplicationTest : public NodeFixture {
 protected:
  // The times of these tests are exact: only clockAt moves the clock.
  void SetUp() override {
    NodeFixture::SetUp();
    tvexHoldTimeForTesting(true);
  }
  void TearDown() override {
    tvexHoldTimeForTesting(false);
    tvexSetTimeOffsetForTesting(0);
    m_last.Clear();
    NodeFixture::TearDown();
  }

  // Packs a's data for cid into a fresh stream; returns its bits.
  std::string pack(TestPeer& a, std::uint32_t cid, BitArray* set = nullptr, bool* sent = nullptr) {
    TVex_BitStream s(0);
    BitArray local;
    std::uint32_t bits = 0;
    bool r = a.rec->packReplicatorData(cid, &s, set ? *set : local, bits);
    if (sent) *sent = r;
    m_last = s;
    return bitsFrom(s);
  }
  // Unpacks m_last (what pack wrote) into b over its link cid.
  bool unpackLast(TestPeer& b, std::uint32_t cid, bool allow = true) {
    std::uint32_t bits = 0;
    m_last.setReadState(BitStreamState{0, 0});
    return b.rec->unpackReplicatorData(b.rec->findLink(cid), &m_last, allow, bits, 1234);
  }
  // Moves the library clock to ms (relative to the test's start).
  void clockAt(std::uint32_t ms) { tvexSetTimeOffsetForTesting(m_base + ms); }

  TVex_BitStream m_last{0};
  std::uint32_t m_base = 0x10000;  // far from the wrap, and from 0
};

// ---------------------------------------------------------------- wire form

TEST_F(ReplicationTest, EmptySlotAtTheNormalCountMeansNoRearFlag) {
  // Front in 0 and 1, slot 2 empty, rear replicators placed in 4, then 3.
  TestPeer a(eTVex_RoleAuthority, 5);
  Probe* f0 = a.add(new Probe(0, kAll));
  Probe* f1 = a.add(new Probe(0, kAll));
  Probe* r4 = a.add(new Probe(TVEX_REPFLAG_SELDOMCHANGED, kAll));
  Probe* r3 = a.add(new Probe(TVEX_REPFLAG_SELDOMCHANGED, kAll));
  a.done();
  ASSERT_EQ(a.rec->replicators[4], r4);
  ASSERT_EQ(a.rec->replicators[3], r3);
  ASSERT_EQ(a.rec->replicator_normal_count, 2);
  f0->set(0x11);
  f1->set(0x22);
  r3->set(0x33);
  r4->set(0x44);
  a.link(kCid, eTVex_RoleProxy);
  BitArray set;
  EXPECT_EQ(pack(a, kCid, &set),
            "1" + lsb(0x11, 8) + "1" + lsb(0x22, 8) + "1" + lsb(0x33, 8) + "1" + lsb(0x44, 8));
  EXPECT_TRUE(set.get(0) && set.get(1) && !set.get(2) && set.get(3) && set.get(4));
  // Nothing dirty any more: four empty sent flags.
  EXPECT_EQ(pack(a, kCid), "0000");
}

TEST_F(ReplicationTest, FullTableWritesTheRearFlagAfterTheNormalCountSlot) {
  TestPeer a(eTVex_RoleAuthority, 4);
  Probe* f0 = a.add(new Probe(0, kAll));
  Probe* f1 = a.add(new Probe(0, kAll));
  Probe* r3 = a.add(new Probe(TVEX_REPFLAG_SELDOMCHANGED, kAll));
  Probe* r2 = a.add(new Probe(TVEX_REPFLAG_SELDOMCHANGED, kAll));
  a.done();
  ASSERT_EQ(a.rec->replicators[2], r2);
  ASSERT_EQ(a.rec->replicators[3], r3);
  f0->set(1);
  f1->set(2);
  r2->set(3);
  r3->set(4);
  a.link(kCid, eTVex_RoleProxy);
  // A new link has both parts dirty: rear flag 1, then slot 3.
  EXPECT_EQ(pack(a, kCid), "1" + lsb(1, 8) + "1" + lsb(2, 8) + "1" + lsb(3, 8) + "1" + "1" + lsb(4, 8));
  // Slot 2 belongs to the front part: its change leaves the rear clean.
  r2->value = 9;
  a.rec->checkReplicatorStates();
  TVex_Node_ConnState* link = a.rec->findLink(kCid);
  EXPECT_TRUE(link->flags & TVEX_CONNSTATE_DIRTY);
  EXPECT_FALSE(link->flags & TVEX_CONNSTATE_REARDIRTY);
  EXPECT_EQ(pack(a, kCid), "0" "0" "1" + lsb(9, 8) + "0");
  // A rear change raises the rear flag.
  r3->value = 5;
  a.rec->checkReplicatorStates();
  EXPECT_TRUE(link->flags & TVEX_CONNSTATE_REARDIRTY);
  EXPECT_EQ(pack(a, kCid), "0" "0" "0" "1" "1" + lsb(5, 8));
  EXPECT_FALSE(link->flags & (TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY));
}

TEST_F(ReplicationTest, PackThenUnpackRestoresTheValues) {
  auto fill = [](TestPeer& p, std::vector<Probe*>& v) {
    v.push_back(p.add(new Probe(0, kAll)));
    v.push_back(p.add(new Probe(0, kAll, -1, -1, 5)));
    v.push_back(p.add(new Probe(TVEX_REPFLAG_SELDOMCHANGED, kAll, -1, -1, 3)));
    p.done();
  };
  std::vector<Probe*> pa, pb;
  TestPeer a(eTVex_RoleAuthority, 4);
  fill(a, pa);
  TestPeer b(eTVex_RoleProxy, 4);
  fill(b, pb);
  pa[0]->value = 200;
  pa[1]->value = 17;
  pa[2]->value = 6;
  a.link(kCid, eTVex_RoleProxy);
  b.link(kCid, eTVex_RoleAuthority);
  pack(a, kCid);
  ASSERT_TRUE(unpackLast(b, kCid));
  EXPECT_EQ(pb[0]->value, 200u);
  EXPECT_EQ(pb[1]->value, 17u);
  EXPECT_EQ(pb[2]->value, 6u);
  EXPECT_EQ(pb[0]->lastEst, 1234u);
  EXPECT_NE(b.node->getUpdateDelta(), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- rules by role

struct RuleCase {
  eTVex_NodeRole sender;
  eTVex_NodeRole receiver;
  std::uint8_t rules;
  bool flows;
};

TEST_F(ReplicationTest, RulesTableDecidesOnBothEnds) {
  const eTVex_NodeRole roles[] = {eTVex_RoleNone, eTVex_RoleProxy, eTVex_RoleOwner, eTVex_RoleAuthority};
  for (eTVex_NodeRole from : roles) {
    for (eTVex_NodeRole to : roles) {
      for (std::uint8_t rules = 0; rules < 8; ++rules) {
        bool expected = (from == eTVex_RoleAuthority && to == eTVex_RoleProxy && (rules & 1)) ||
                        (from == eTVex_RoleAuthority && to == eTVex_RoleOwner && (rules & 2)) ||
                        (from == eTVex_RoleOwner && to == eTVex_RoleAuthority && (rules & 4));
        SCOPED_TRACE(testing::Message() << "from " << from << " to " << to << " rules " << int(rules));
        TestPeer a(from, 1);
        Probe* pa = a.add(new Probe(0, rules));
        a.done();
        TestPeer b(to, 1);
        Probe* pb = b.add(new Probe(0, rules));
        b.done();
        pa->value = 0x5A;
        a.link(kCid, to);
        b.link(kCid, from);
        EXPECT_EQ(pack(a, kCid), expected ? "1" + lsb(0x5A, 8) : "0");
        // The receiver's verdict, on data written by a peer that ignores the rules.
        m_last = TVex_BitStream(0);
        m_last.addBool(true);
        m_last.addInt(0x5A, 8);
        ASSERT_TRUE(unpackLast(b, kCid));
        EXPECT_EQ(pb->unpacks, 1);
        EXPECT_EQ(pb->value, expected ? 0x5Au : 0u);
      }
    }
  }
}

TEST_F(ReplicationTest, OwnerInputIsRelayedToProxiesOnlyWithAuthorityToProxy) {
  for (std::uint8_t rules : {std::uint8_t(TVEX_RULE_OWNER_TO_AUTHORITY),
                             std::uint8_t(TVEX_RULE_OWNER_TO_AUTHORITY | TVEX_RULE_AUTHORITY_TO_PROXY)}) {
    TestPeer owner(eTVex_RoleOwner, 1);
    Probe* input = owner.add(new Probe(0, rules));
    owner.done();
    TestPeer server(eTVex_RoleAuthority, 1);
    Probe* seen = server.add(new Probe(0, rules));
    server.done();
    owner.link(1, eTVex_RoleAuthority);
    server.link(1, eTVex_RoleOwner);
    server.link(2, eTVex_RoleProxy);
    // Both links start dirty: send what they have, so only the relay marks.
    pack(server, 1);
    pack(server, 2);
    input->value = 42;
    owner.rec->checkReplicatorStates();
    pack(owner, 1);
    ASSERT_TRUE(unpackLast(server, 1));
    EXPECT_EQ(seen->value, 42u);
    // Marked on every link, the sender's included; the rules decide the rest.
    EXPECT_TRUE(server.rec->findLink(1)->dirty.get(0));
    EXPECT_TRUE(server.rec->findLink(2)->dirty.get(0));
    EXPECT_EQ(pack(server, 1), "0");
    EXPECT_EQ(pack(server, 2), rules & TVEX_RULE_AUTHORITY_TO_PROXY ? "1" + lsb(42, 8) : "0");
  }
}

TEST_F(ReplicationTest, HostileProxyChangesNothingAndNothingIsRelayed) {
  // The server's state with every rule: a proxy-side peer writes it anyway.
  TestPeer server(eTVex_RoleAuthority, 3);
  Probe* p0 = server.add(new Probe(0, kAll));
  Probe* p1 = server.add(new Probe(0, TVEX_RULE_AUTHORITY_TO_PROXY));
  Probe* p2 = server.add(new Probe(TVEX_REPFLAG_SELDOMCHANGED, kAll));
  server.done();
  p0->set(1);
  p1->set(2);
  p2->set(3);
  server.link(1, eTVex_RoleProxy);
  server.link(2, eTVex_RoleProxy);
  pack(server, 1);
  pack(server, 2);
  // Slots 0 and 1 in front, 2 in the rear: its flag, then the rear flag.
  m_last = TVex_BitStream(0);
  for (int i = 0; i < 3; ++i) {
    m_last.addBool(true);
    m_last.addInt(0xEE, 8);
  }
  m_last.addBool(true);
  ASSERT_TRUE(unpackLast(server, 1));
  EXPECT_EQ(p0->value, 1u);
  EXPECT_EQ(p1->value, 2u);
  EXPECT_EQ(p2->value, 3u);
  EXPECT_EQ(p0->unpacks + p1->unpacks + p2->unpacks, 3);  // read to stay aligned
  EXPECT_EQ(pack(server, 2), "0000");
  EXPECT_EQ(pack(server, 1), "0000");
}

TEST_F(ReplicationTest, RefusedUpdateIsReadButNotStored) {
  TestPeer a(eTVex_RoleAuthority, 2);
  Probe* pa = a.add(new Probe(0, kAll));
  a.done();
  TestPeer b(eTVex_RoleProxy, 2);
  Probe* pb = b.add(new Probe(0, kAll));
  b.done();
  pa->value = 9;
  a.link(kCid, eTVex_RoleProxy);
  b.link(kCid, eTVex_RoleAuthority);
  pack(a, kCid);
  ASSERT_TRUE(unpackLast(b, kCid, false));
  EXPECT_EQ(pb->unpacks, 1);
  EXPECT_EQ(pb->value, 0u);
}

// ---------------------------------------------------------------- delays

TEST_F(ReplicationTest, MinimumDelayLimitsSendsAndAHeldChangeGoesOutLater) {
  TestPeer a(eTVex_RoleAuthority, 1);
  Probe* p = a.add(new Probe(0, kAll, 100, -1));
  a.done();
  clockAt(0);
  a.link(1, eTVex_RoleProxy);
  a.link(2, eTVex_RoleProxy);
  std::vector<std::uint32_t> sends;
  for (std::uint32_t t = 0; t <= 1000; t += 10) {
    clockAt(t);
    ++p->value;  // a change every step
    a.rec->checkReplicatorStates();
    if (pack(a, 1) != "0") sends.push_back(t);
  }
  // The first send is not held back; then at most one per 100 ms.
  ASSERT_FALSE(sends.empty());
  EXPECT_EQ(sends.front(), 0u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 100u) << i;
  EXPECT_GE(sends.size(), 9u);

  // Link 2 was never packed: its first send is due at once, then one
  // change is held and goes out once the delay allows, with no new change.
  clockAt(2000);
  EXPECT_NE(pack(a, 2), "0");
  clockAt(2030);
  p->value += 5;
  a.rec->checkReplicatorStates();
  EXPECT_EQ(pack(a, 2), "0");
  TVex_Node_ConnState* link = a.rec->findLink(2);
  EXPECT_TRUE(link->dirty.get(0));
  EXPECT_TRUE(link->flags & TVEX_CONNSTATE_DIRTY);  // still a candidate
  clockAt(2101);
  EXPECT_EQ(pack(a, 2), "1" + lsb(p->value & 0xFF, 8));
  EXPECT_FALSE(link->flags & TVEX_CONNSTATE_DIRTY);
}

TEST_F(ReplicationTest, MaximumDelayResendsAnUnchangedValue) {
  TestPeer a(eTVex_RoleAuthority, 1);
  Probe* p = a.add(new Probe(0, kAll, -1, 1000));
  a.done();
  p->value = 77;
  clockAt(0);
  a.link(kCid, eTVex_RoleProxy);
  std::vector<std::uint32_t> sends;
  for (std::uint32_t t = 0; t <= 3500; t += 100) {
    clockAt(t);
    a.rec->checkReplicatorStates();
    if (pack(a, kCid) != "0") sends.push_back(t);
  }
  EXPECT_EQ(sends, (std::vector<std::uint32_t>{0, 1100, 2200, 3300}));
}

TEST_F(ReplicationTest, NegativeDelaysOtherThanMinusOneMeanNone) {
  TestPeer a(eTVex_RoleAuthority, 1);
  Probe* p = a.add(new Probe(0, kAll, -2, -100));
  a.done();
  clockAt(0);
  a.link(kCid, eTVex_RoleProxy);
  int sends = 0;
  for (std::uint32_t t = 0; t < 50; ++t) {
    clockAt(t);
    ++p->value;
    a.rec->checkReplicatorStates();
    if (pack(a, kCid) != "0") ++sends;
  }
  EXPECT_EQ(sends, 50);
  // No maximum delay either: unchanged, nothing goes.
  clockAt(100000);
  a.rec->checkReplicatorStates();
  EXPECT_EQ(pack(a, kCid), "0");
}

// ---------------------------------------------------------------- loss

TEST_F(ReplicationTest, LossReMarksOnlyWhatNoLaterPacketCarries) {
  TestPeer a(eTVex_RoleAuthority, 3);
  Probe* p0 = a.add(new Probe(0, kAll, 100, -1));
  Probe* p1 = a.add(new Probe(0, kAll, 100, -1));
  Probe* p2 = a.add(new Probe(0, kAll, 100, -1));
  a.done();
  clockAt(0);
  TVex_Node_ConnState* link = a.link(kCid, eTVex_RoleProxy);
  std::uint32_t serial = link->serial;
  BitArray first;
  pack(a, kCid, &first);  // all three
  clockAt(200);
  p1->value = 5;
  a.rec->checkReplicatorStates();
  BitArray second;
  pack(a, kCid, &second);  // slot 1 again
  EXPECT_TRUE(second.get(1) && !second.get(0));
  ASSERT_EQ(link->inflight_sets.getCount(), 2);
  // The first packet is lost right after: slots 0 and 2 go again at once,
  // though their minimum delay has not passed; slot 1 travels in the second.
  clockAt(210);
  a.rec->onReplicatorDataLost(kCid, serial, first);
  EXPECT_TRUE(link->dirty.get(0));
  EXPECT_FALSE(link->dirty.get(1));
  EXPECT_TRUE(link->dirty.get(2));
  EXPECT_EQ(link->inflight_sets.getCount(), 1);
  EXPECT_EQ(pack(a, kCid), "1" + lsb(p0->value, 8) + "0" "1" + lsb(p2->value, 8));
  // A dirty slot is not marked twice; an acknowledgement only pops.
  a.rec->onReplicatorDataAcked(kCid, serial);
  EXPECT_EQ(link->inflight_sets.getCount(), 1);
  // A loss reported for another link of the same connection id changes nothing.
  g_nodeLog.clear();
  a.rec->onReplicatorDataLost(kCid, serial + 1, first);
  EXPECT_TRUE(nodeLogHas("! WARNING: TVex_Node(): handle lost data, connection unknown: 7"));
  EXPECT_EQ(link->inflight_sets.getCount(), 1);
}

// ---------------------------------------------------------------- STARTCLEAN

TEST_F(ReplicationTest, StartCleanReplicatorGoesToANewLinkOnlyOnceItChanged) {
  TestPeer a(eTVex_RoleAuthority, 2);
  Probe* plain = a.add(new Probe(0, kAll));
  Probe* clean = a.add(new Probe(TVEX_REPFLAG_STARTCLEAN, kAll));
  a.done();
  a.link(1, eTVex_RoleProxy);
  a.rec->markChangedStartCleanReplicators(a.rec->findLink(1));
  EXPECT_EQ(pack(a, 1), "1" + lsb(plain->value, 8) + "0");
  clean->value = 3;
  a.rec->checkReplicatorStates();
  EXPECT_TRUE(clean->getFlags() & TVEX_REPLICATOR_CHANGED);
  a.link(2, eTVex_RoleProxy);
  TVex_Node_ConnState* link2 = a.rec->findLink(2);
  EXPECT_FALSE(link2->dirty.get(1));
  a.rec->markChangedStartCleanReplicators(link2);
  EXPECT_EQ(pack(a, 2), "1" + lsb(plain->value, 8) + "1" + lsb(3, 8));
}

// ---------------------------------------------------------------- interceptor

TEST_F(ReplicationTest, OutgoingVetoKeepsTheItemDue) {
  TestPeer a(eTVex_RoleAuthority, 2);
  Probe* asked = a.add(new Probe(TVEX_REPFLAG_USEINTERCEPTOR, kAll));
  Probe* plain = a.add(new Probe(0, kAll));
  a.done();
  RecordingReplicationInterceptor hook;
  hook.allowOutgoing = false;
  a.node->setReplicationInterceptor(&hook);
  asked->value = 4;
  plain->value = 5;
  TVex_Node_ConnState* link = a.link(kCid, eTVex_RoleProxy);
  EXPECT_EQ(pack(a, kCid), "0" "1" + lsb(5, 8));
  EXPECT_EQ(hook.outgoing, (std::vector<TVex_Replicator*>{asked}));
  EXPECT_TRUE(link->dirty.get(0));
  EXPECT_TRUE(link->flags & TVEX_CONNSTATE_DIRTY);
  hook.allowOutgoing = true;
  EXPECT_EQ(pack(a, kCid), "1" + lsb(4, 8) + "0");
  a.node->setReplicationInterceptor(nullptr);
}

TEST_F(ReplicationTest, IncomingVetoKeepsTheValueAndPeekSeesTheSameBits) {
  TestPeer a(eTVex_RoleAuthority, 2);
  Probe* a0 = a.add(new Probe(TVEX_REPFLAG_USEINTERCEPTOR, kAll));
  Probe* a1 = a.add(new Probe(0, kAll));
  a.done();
  TestPeer b(eTVex_RoleProxy, 2);
  Probe* b0 = b.add(new Probe(TVEX_REPFLAG_USEINTERCEPTOR, kAll));
  Probe* b1 = b.add(new Probe(0, kAll));
  b.done();
  RecordingReplicationInterceptor hook;
  std::vector<std::uint32_t> peeked;
  hook.onIncoming = [&](TVex_Replicator* r) {
    // Twice in one call: both peeks read the same bits.
    for (int k = 0; k < 2; ++k) peeked.push_back(*static_cast<std::uint32_t*>(r->peekData()));
  };
  b.node->setReplicationInterceptor(&hook);
  a0->value = 0x3C;
  a1->value = 0x42;
  a.link(kCid, eTVex_RoleProxy);
  b.link(kCid, eTVex_RoleAuthority);
  pack(a, kCid);
  hook.allowIncoming = false;
  ASSERT_TRUE(unpackLast(b, kCid));
  EXPECT_EQ(peeked, (std::vector<std::uint32_t>{0x3C, 0x3C}));
  EXPECT_EQ(hook.incomingEst, 1234u);
  EXPECT_EQ(b0->value, 0u);
  EXPECT_EQ(b1->value, 0x42u);  // the next item was read from the right place
  hook.allowIncoming = true;
  ASSERT_TRUE(unpackLast(b, kCid));
  EXPECT_EQ(b0->value, 0x3Cu);
  b.node->setReplicationInterceptor(nullptr);
}

// ---------------------------------------------------------------- short reads and processing

TEST_F(ReplicationTest, ShortDataReturnsFalseAndStoresNothingAfterTheShortRead) {
  TestPeer a(eTVex_RoleAuthority, 3);
  for (int i = 0; i < 3; ++i) a.add(new Probe(0, kAll))->value = 10 + i;
  a.done();
  TestPeer b(eTVex_RoleProxy, 3);
  std::vector<Probe*> pb;
  for (int i = 0; i < 3; ++i) pb.push_back(b.add(new Probe(0, kAll)));
  b.done();
  a.link(kCid, eTVex_RoleProxy);
  b.link(kCid, eTVex_RoleAuthority);
  std::string full = pack(a, kCid);
  // Cut inside the second value, then append what looks like a third item:
  // the short read ends the data, nothing behind it is read.
  TVex_BitStream cut(0);
  for (std::size_t i = 0; i < 9 + 1 + 4; ++i) cut.addBool(full[i] == '1');
  std::uint32_t bits = 0;
  EXPECT_FALSE(b.rec->unpackReplicatorData(b.rec->findLink(kCid), &cut, true, bits, 0));
  EXPECT_EQ(pb[0]->value, 10u);
  EXPECT_EQ(pb[1]->unpacks, 1);
  EXPECT_EQ(pb[2]->unpacks, 0);
  EXPECT_FALSE(b.rec->unpackReplicatorData(nullptr, &cut, true, bits, 0));
}

TEST_F(ReplicationTest, ProcessRunsOnReplicatorsThatAskForIt) {
  TestPeer a(eTVex_RoleOwner, 2);
  Probe* asks = a.add(new Probe(0, kAll));
  Probe* quiet = a.add(new Probe(0, kAll));
  asks->needsProcess();
  a.done();
  a.rec->processReplicators(16);
  EXPECT_EQ(asks->processed.size(), 1u);
  EXPECT_EQ(asks->processed[0].first, eTVex_RoleOwner);
  EXPECT_EQ(asks->processed[0].second, 16u);
  EXPECT_TRUE(quiet->processed.empty());
}

TEST_F(ReplicationTest, ChangeDetectionMarksPlaceholdersAndSkipsOnlyOnce) {
  TestPeer a(eTVex_RoleAuthority, 2);
  Probe* plain = a.add(new Probe(0, kAll));
  Probe* once = a.add(new Probe(TVEX_REPFLAG_ONLYONCE, kAll));
  a.done();
  a.node->setOwner(9, true);  // a placeholder for connection 9
  TVex_Node_ConnState* placeholder = a.rec->findLinkState(9);
  ASSERT_TRUE(placeholder && placeholder->isPlaceholder());
  plain->value = 1;
  once->value = 1;
  a.rec->checkReplicatorStates();
  EXPECT_TRUE(placeholder->dirty.get(0));
  EXPECT_FALSE(placeholder->dirty.get(1));
  EXPECT_FALSE(once->getFlags() & TVEX_REPLICATOR_CHANGED);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- the control's steps and removed nodes

TEST_F(ReplicationTest, ControlStepsReachEveryRegisteredNodeThatStillExists) {
  TestPeer a(eTVex_RoleAuthority, 1);
  Probe* pa = a.add(new Probe(0, kAll));
  pa->needsProcess();
  a.done();
  TestPeer b(eTVex_RoleAuthority, 1);
  Probe* pb = b.add(new Probe(0, kAll));
  pb->needsProcess();
  b.done();
  ASSERT_TRUE(registerUnique(*a.node, m_classA, eTVex_RoleAuthority));
  ASSERT_TRUE(registerUnique(*b.node, m_classB, eTVex_RoleAuthority));
  a.link(1, eTVex_RoleProxy);
  b.link(1, eTVex_RoleProxy);
  pack(a, 1);
  pack(b, 1);
  pa->value = 1;
  pb->value = 2;
  tvexCheckNodeReplicatorStates(m_registry);
  EXPECT_TRUE(a.rec->findLink(1)->dirty.get(0));
  EXPECT_TRUE(b.rec->findLink(1)->dirty.get(0));
  tvexProcessNodeReplicators(m_registry, 33);
  EXPECT_EQ(pa->processed.size(), 1u);
  EXPECT_EQ(pb->processed.size(), 1u);
  // b's node goes; its record waits for the removal of its link.
  TVex_Node_Private* gone = b.rec;
  b.node.reset();
  ASSERT_TRUE(gone->isDetached());
  tvexProcessNodeReplicators(m_registry, 66);
  tvexCheckNodeReplicatorStates(m_registry);
  EXPECT_EQ(pa->processed.size(), 2u);
  EXPECT_EQ(pa->processed[1].second, 66u);
}

TEST_F(ReplicationTest, RemovedNodeReadsWithoutStoringOrStopsWhenItLostReplicators) {
  // The copy keeps reading its peer's data until the link ends: with the
  // node's own replicators it reads past it, without those of the
  // application it cannot.
  Probe* mine = new Probe(0, kAll);
  for (bool ownedOnly : {true, false}) {
    SCOPED_TRACE(ownedOnly ? "owned only" : "with the application's replicator");
    TestPeer b(eTVex_RoleProxy, 2);
    Probe* owned = b.add(new Probe(0, kAll));
    if (!ownedOnly) b.node->addReplicator(mine, false);
    b.done();
    ASSERT_TRUE(registerUnique(*b.node, m_classA, eTVex_RoleProxy));
    b.link(kCid, eTVex_RoleAuthority);
    TVex_Node_Private* record = b.rec;
    b.node.reset();
    ASSERT_TRUE(record->isDetached());
    m_last = TVex_BitStream(0);
    m_last.addBool(true);
    m_last.addInt(0x31, 8);
    if (!ownedOnly) {
      m_last.addBool(true);
      m_last.addInt(0x32, 8);
    }
    std::uint32_t bits = 0;
    bool ok = record->unpackReplicatorData(record->findLink(kCid), &m_last, true, bits, 0);
    EXPECT_EQ(ok, ownedOnly);
    if (ownedOnly) {
      EXPECT_EQ(owned->unpacks, 1);
      EXPECT_FALSE(owned->lastStore);
      EXPECT_EQ(owned->value, 0u);
    }
    record->removeConnection(kCid, true);
    m_registry->collectDetached();
  }
  EXPECT_EQ(mine->unpacks, 0);
  delete mine;
}

}  // namespace

#include "support/tarnvex_control_fixture.h"

namespace {

// The control's main-loop steps drive its nodes: processing with the
// application's time value, change detection before the connections write.
TEST(ControlNodeSteps, ReplicatorStepAndOutputStepReachTheNodes) {
  TarnVex library;
  RecordingControl control("steps");
  // The dictionary as the control's class registration will fill it.
  TVex_NodeRegistry* registry = tvexNodeRegistryOf(&control);
  ASSERT_NE(registry, nullptr);
  std::uint32_t cls = const_cast<TVex_ClassDict*>(registry->getClasses())->registerClass("Thing", 0);
  ASSERT_NE(cls, 0u);
  TVex_Node node;
  ASSERT_TRUE(node.beginReplicationSetup(1));
  Probe* p = new Probe(0, TVEX_RULE_AUTHORITY_TO_PROXY);
  p->needsProcess();
  node.addReplicator(p, true);
  node.endReplicationSetup();
  ASSERT_TRUE(node.registerNodeUnique(cls, eTVex_RoleAuthority, &control));
  control.TVex_processReplicators(250);
  ASSERT_EQ(p->processed.size(), 1u);
  EXPECT_EQ(p->processed[0].second, 250u);
  EXPECT_EQ(p->processed[0].first, eTVex_RoleAuthority);

  TVex_Node_Private* rec = TVex_Node_Private::of(&node);
  ASSERT_TRUE(rec->addConnection(77));
  TVex_Node_ConnState* link = rec->findLink(77);
  link->dirty.set(0, false);
  link->flags = 0;
  p->value = 3;
  control.TVex_processOutput();
  EXPECT_TRUE(link->dirty.get(0));
  EXPECT_TRUE(link->flags & TVEX_CONNSTATE_DIRTY);
  rec->removeConnection(77, true);
}

}  // namespace

namespace {

// The entry writer's bit batch against plain stream writes: the same bits in
// the same order, whatever mix of flags, fields, flushes and direct writes.
// The record keeps a writer per slot, found once per replicator: it must
// follow every rebuild of the table. Model: each replicator's own packData.
TEST_F(ReplicationTest, PackedEntriesFollowTableRebuildsAgainstPackData) {
  const std::uint32_t seed = 20270103;
  std::printf("table rebuild seed %u\n", seed);
  std::mt19937 rng(seed);
  TestPeer a(eTVex_RoleAuthority, 8);
  a.done();
  float floats[8];
  std::int32_t ints[8];
  for (int round = 0; round < 60; ++round) {
    ASSERT_TRUE(a.node->beginReplicationSetup(std::uint16_t(1 + rng() % 8)));
    std::vector<TVex_Replicator*> added;
    int count = int(rng() % (a.rec->replicators_size + 1));
    for (int k = 0; k < count; ++k) {
      floats[k] = float(std::int32_t(rng())) / 64.0f;
      ints[k] = std::int32_t(rng());
      TVex_Replicator* r = nullptr;
      switch (rng() % 5) {
        case 4: r = new ProbeAdvanced(kAll); break;
        case 0: r = new TVex_Replicate_Numeric<float*, 1>(&floats[k], std::uint8_t(rng() % 24), 0, kAll, 0, -1, -1); break;
        case 1: r = new TVex_Replicate_Numeric<std::int32_t*, 1>(&ints[k], std::uint8_t(rng() % 33), 0, kAll, 0, -1, -1); break;
        case 2: r = new TVex_Replicate_Numeric<std::int32_t, 2>(&ints[k], std::uint8_t(rng() % 33), 0, kAll, 0, -1, -1); break;
        default: {
          Probe* p = new Probe(0, kAll);
          p->set(std::uint32_t(rng()) & 0xFF);
          r = p;
        }
      }
      a.node->addReplicator(r, true);
      added.push_back(r);
    }
    a.done();
    // The model: a sent flag and the replicator's own bits per slot.
    std::string expected;
    for (std::uint16_t i = 0; i < a.rec->replicators_size; ++i) {
      TVex_Replicator* r = a.rec->replicators[i];
      if (!r || !(r->getFlags() & TVEX_REPLICATOR_BASIC)) continue;
      TVex_BitStream own(0);
      static_cast<TVex_ReplicatorBasic*>(r)->packData(&own);
      expected += "1" + bitsFrom(own);
    }
    a.link(kCid, eTVex_RoleProxy);
    ASSERT_EQ(pack(a, kCid), expected) << "round " << round;
    // Then only some items change: the others are an empty sent flag.
    for (std::uint16_t k = 0; k < added.size(); ++k) {
      if (rng() % 2) continue;
      floats[k] += 1.0f;
      ints[k] += 1;
      if (Probe* p = dynamic_cast<Probe*>(added[k])) p->value = (p->value + 1) & 0xFF;
    }
    a.rec->checkReplicatorStates();
    TVex_Node_ConnState* link = a.rec->findLink(kCid);
    expected.clear();
    for (std::uint16_t i = 0; i < a.rec->replicators_size; ++i) {
      TVex_Replicator* r = a.rec->replicators[i];
      if (!r || !(r->getFlags() & TVEX_REPLICATOR_BASIC)) continue;
      if (!link->dirty.get(i)) {
        expected += "0";
        continue;
      }
      TVex_BitStream own(0);
      static_cast<TVex_ReplicatorBasic*>(r)->packData(&own);
      expected += "1" + bitsFrom(own);
    }
    ASSERT_EQ(pack(a, kCid), expected) << "round " << round << ", after changes";
    ASSERT_TRUE(a.rec->removeConnection(kCid, true));
  }
}

// Sets in flight are a word per packet, with a whole BitArray beside only
// for tables wider than a word. Model: the full BitArray of every packet,
// oldest first, and the dirty marks a loss must leave, through random
// changes, packs, losses and acknowledgements on narrow and wide tables.
TEST_F(ReplicationTest, SetsInFlightFollowPacketsAgainstFullSetModel) {
  const std::uint32_t seed = 20270104;
  std::printf("sets in flight seed %u\n", seed);
  std::mt19937 rng(seed);
  for (std::uint16_t slots : {std::uint16_t(5), std::uint16_t(64), std::uint16_t(65), std::uint16_t(130)}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    TestPeer a(eTVex_RoleAuthority, slots);
    std::vector<Probe*> probes;
    for (std::uint16_t i = 0; i < slots; ++i) probes.push_back(a.add(new Probe(0, kAll)));
    a.done();
    TVex_Node_ConnState* link = a.link(kCid, eTVex_RoleProxy);
    ASSERT_NE(link, nullptr);
    const std::uint32_t serial = link->serial;
    std::vector<BitArray> model;
    for (int op = 0; op < 400; ++op) {
      switch (rng() % 4) {
        case 0: {  // changes
          for (int k = int(rng() % 6); k > 0; --k) probes[rng() % slots]->value = std::uint32_t(rng()) & 0xFF;
          a.rec->checkReplicatorStates();
          break;
        }
        case 1: {  // a packet, built as the writer builds it
          BitArray expected;
          for (int i = 0; i < slots; ++i) {
            if (link->dirty.get(i)) expected.set(i, true);
          }
          TVex_BitStream s(0);
          TVex_BitBatch batch(&s);
          std::uint64_t low = 0;
          BitArray whole;
          std::uint32_t bits = 0;
          bool sent = a.rec->packReplicatorData(link, batch, low, slots > kSlotsInWord ? &whole : nullptr, bits);
          batch.flush();
          if (sent) model.push_back(expected);
          for (int i = 0; i < slots; ++i) {
            ASSERT_EQ(tvexSlotSent(low, slots > kSlotsInWord ? &whole : nullptr, i), expected.get(i)) << "op " << op;
          }
          break;
        }
        case 2: {  // the oldest is lost
          if (model.empty()) break;
          BitArray lost = model.front();
          model.erase(model.begin());
          BitArray dirty = link->dirty;
          for (int i = 0; i < slots; ++i) {
            bool later = false;
            for (const BitArray& m : model) later = later || m.get(i);
            if (lost.get(i) && !later) dirty.set(i, true);
          }
          a.rec->onReplicatorDataLost(kCid, serial, lost);
          for (int i = 0; i < slots; ++i) ASSERT_EQ(link->dirty.get(i), dirty.get(i)) << "op " << op << " slot " << i;
          break;
        }
        default:  // the oldest arrived
          if (model.empty()) break;
          model.erase(model.begin());
          a.rec->onReplicatorDataAcked(kCid, serial);
      }
      ASSERT_EQ(link->inflight_sets.getCount(), std::int32_t(model.size())) << "op " << op;
      std::uint32_t words[BitArray::kBits / 32] = {};
      link->inflight_sets.unite(words);
      for (int i = 0; i < slots; ++i) {
        bool any = false;
        for (const BitArray& m : model) any = any || m.get(i);
        ASSERT_EQ(((words[i / 32] >> (i % 32)) & 1u) != 0, any) << "op " << op << " slot " << i;
      }
    }
  }
}

// Change detection gathers a node's changed slots and marks each link once.
// Model: every changed slot marked on every link, the part it belongs to
// raised (slot replicator_normal_count counts to the front).
TEST_F(ReplicationTest, ChangeMarksOnEveryLinkAgainstPerSlotModel) {
  const std::uint32_t seed = 20270105;
  std::printf("change marks seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int table = 0; table < 12; ++table) {
    const std::uint16_t slots = std::uint16_t(1 + rng() % 70);
    TestPeer a(eTVex_RoleAuthority, slots);
    std::vector<Probe*> probes;
    // Full tables put a rear replicator at slot replicator_normal_count.
    const bool sparse = table % 2 == 1;
    for (std::uint16_t i = 0; i < slots; ++i) {
      if (sparse && rng() % 5 == 0) continue;
      probes.push_back(a.add(new Probe(rng() % 3 == 0 ? TVEX_REPFLAG_SELDOMCHANGED : 0, kAll)));
    }
    a.done();
    std::vector<TVex_Node_ConnState*> links;
    for (std::uint32_t c = 1; c <= 1 + rng() % 4; ++c) links.push_back(a.link(c, eTVex_RoleProxy));
    for (int round = 0; round < 30; ++round) {
      // Clean links, then random changes.
      for (TVex_Node_ConnState* l : links) {
        for (int i = 0; i < slots; ++i) l->dirty.set(i, false);
        l->flags = std::uint16_t(l->flags & ~(TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY));
      }
      std::vector<bool> changed(slots, false);
      for (int k = int(rng() % 5); k > 0 && !probes.empty(); --k) {
        Probe* p = probes[rng() % probes.size()];
        p->value = p->last + 1 + std::uint32_t(rng() % 7);
        changed[p->getId()] = true;
      }
      bool front = false;
      bool rear = false;
      for (int i = 0; i < slots; ++i) {
        if (!changed[i]) continue;
        if (i <= a.rec->replicator_normal_count) {
          front = true;
        } else {
          rear = true;
        }
      }
      a.rec->checkReplicatorStates();
      for (TVex_Node_ConnState* l : links) {
        for (int i = 0; i < slots; ++i) ASSERT_EQ(l->dirty.get(i), bool(changed[i])) << "table " << table << " slot " << i;
        EXPECT_EQ((l->flags & TVEX_CONNSTATE_DIRTY) != 0, front) << "table " << table << " round " << round;
        EXPECT_EQ((l->flags & TVEX_CONNSTATE_REARDIRTY) != 0, rear) << "table " << table << " round " << round;
      }
    }
  }
}

// A slot past the dirty set cannot be marked, but its part is still raised
// on every link, and every link's refused mark is logged.
TEST_F(ReplicationTest, ChangeBeyondTheDirtySetRaisesItsPartOnEveryLink) {
  const std::uint16_t slots = kTrackedSlots + 8;
  TestPeer a(eTVex_RoleAuthority, slots);
  std::vector<Probe*> probes;
  for (std::uint16_t i = 0; i < slots; ++i) probes.push_back(a.add(new Probe(0, kAll)));
  a.done();
  std::vector<TVex_Node_ConnState*> links = {a.link(1, eTVex_RoleProxy), a.link(2, eTVex_RoleProxy)};
  for (TVex_Node_ConnState* l : links) {
    for (int i = 0; i < kTrackedSlots; ++i) l->dirty.set(i, false);
    l->flags = std::uint16_t(l->flags & ~(TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY));
  }
  Probe* far = probes.back();
  const std::uint16_t slot = far->getId();
  ASSERT_GE(slot, kTrackedSlots);
  far->value = 5;
  g_nodeLog.clear();
  a.rec->checkReplicatorStates();
  const std::uint16_t part = slot <= a.rec->replicator_normal_count ? TVEX_CONNSTATE_DIRTY : TVEX_CONNSTATE_REARDIRTY;
  const std::string refused = "!WARNING: BitArray::set(" + std::to_string(slot) + "): invalid bit";
  int warnings = 0;
  for (const std::string& line : g_nodeLog) warnings += line == refused ? 1 : 0;
  EXPECT_EQ(warnings, 2);
  for (TVex_Node_ConnState* l : links) {
    EXPECT_EQ(l->flags & (TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY), part);
    for (int i = 0; i < kTrackedSlots; ++i) ASSERT_FALSE(l->dirty.get(i)) << i;
  }
  EXPECT_TRUE(far->getFlags() & TVEX_REPLICATOR_CHANGED);
}

// A probe whose check first runs the test's code.
class HookedProbe : public Probe {
 public:
  HookedProbe() : Probe(0, kAll) {}
  bool checkState() override {
    if (onCheck) onCheck();
    return Probe::checkState();
  }
  std::function<void()> onCheck;
};

// Each change is marked on the links there when it is found: a link that a
// replicator's check makes gets the changes found from then on, not those
// found before.
TEST_F(ReplicationTest, ChangeIsMarkedOnTheLinksThereWhenItIsFound) {
  TestPeer a(eTVex_RoleAuthority, 3);
  Probe* first = a.add(new Probe(0, kAll));
  auto* hooked = new HookedProbe;
  a.node->addReplicator(hooked, true);
  Probe* last = a.add(new Probe(0, kAll));
  a.done();
  TVex_Node_ConnState* link = a.link(1, eTVex_RoleProxy);
  for (int i = 0; i < 3; ++i) link->dirty.set(i, false);
  hooked->onCheck = [&] { a.node->setOwner(9, true); };
  first->value = 1;
  hooked->value = 1;
  last->value = 1;
  a.rec->checkReplicatorStates();
  TVex_Node_ConnState* placeholder = a.rec->findLinkState(9);
  ASSERT_TRUE(placeholder && placeholder->isPlaceholder());
  link = a.rec->findLinkState(1);
  ASSERT_NE(link, nullptr);
  for (Probe* p : {first, static_cast<Probe*>(hooked), last}) EXPECT_TRUE(link->dirty.get(p->getId()));
  EXPECT_FALSE(placeholder->dirty.get(first->getId()));
  EXPECT_TRUE(placeholder->dirty.get(hooked->getId()));
  EXPECT_TRUE(placeholder->dirty.get(last->getId()));
}

// Subclasses of the library's own replicators whose checks differ from their
// base: the node must call the override, not the base class's check.
class InvertedIntCheck : public TVex_Replicate_Numeric<std::int32_t*, 1> {
 public:
  InvertedIntCheck(std::int32_t* v, std::uint8_t flags) : TVex_Replicate_Numeric(v, 31, flags, kAll, 0, -1, -1) {}
  // Reports exactly the rounds in which the watched value stayed.
  bool checkState() override {
    ++calls;
    return !TVex_Replicate_Numeric::checkState();
  }
  int calls = 0;
};

class EveryThirdStringCheck : public TVex_Replicate_Stringp {
 public:
  EveryThirdStringCheck(char* text, std::uint16_t size, std::uint8_t flags)
      : TVex_Replicate_Stringp(text, size, flags, kAll, 0, -1, -1) {}
  bool checkState() override { return ++calls % 3 == 0; }
  int calls = 0;
};

// The dirty marks, the parts raised and the changed flags of a table of the
// library's replicators (pointer and value forms, strings, bools, the two
// subclasses above, some of them ONLYONCE) against a model of what each one
// reports for random writes of its values, equal writes and writes past a
// string's end included.
TEST_F(ReplicationTest, ChangeMarksOfLibraryReplicatorsAgainstValueModel) {
  const std::uint32_t seed = 20270106;
  std::printf("library replicator change marks seed %u\n", seed);
  std::mt19937 rng(seed);
  enum Kind { kFloat, kInt, kBool, kString, kValues, kInverted, kEveryThird, kKinds };
  constexpr std::uint16_t kTextSize = 12;
  for (int table = 0; table < 10; ++table) {
    const std::uint16_t slots = std::uint16_t(1 + rng() % 40);
    TestPeer a(eTVex_RoleAuthority, slots);
    struct Item {
      Kind kind;
      bool once;
      TVex_Replicator* r;
      bool pending;  // a change the replicator's own check reports next
      bool everChanged;
    };
    std::vector<Item> items;
    // Stable addresses for the application's variables.
    std::vector<float> floats(slots);
    std::vector<std::int32_t> ints(slots);
    std::unique_ptr<bool[]> bools(new bool[slots]());
    std::vector<std::vector<char>> texts(slots, std::vector<char>(kTextSize, 0));
    for (std::uint16_t i = 0; i < slots; ++i) {
      const Kind kind = Kind(rng() % kKinds);
      const bool once = rng() % 6 == 0;
      const std::uint8_t flags = std::uint8_t((once ? TVEX_REPFLAG_ONLYONCE : 0) |
                                              (rng() % 4 == 0 ? TVEX_REPFLAG_SELDOMCHANGED : 0));
      const std::uint16_t before = a.rec->replicator_count;
      TVex_Replicator* r = nullptr;
      switch (kind) {
        case kFloat:
          a.node->addReplicationFloat(&floats[i], 23, flags, kAll, -1, -1);
          break;
        case kInt:
          a.node->addReplicationInt(&ints[i], 31, rng() % 2 == 0, flags, kAll, -1, -1);
          break;
        case kBool:
          a.node->addReplicationBool(&bools[i], flags, kAll, -1, -1);
          break;
        case kString:
          a.node->addReplicationString(texts[i].data(), std::uint16_t(4 + rng() % (kTextSize - 3)), flags, kAll,
                                       -1, -1);
          break;
        case kValues:
          r = new TVex_Replicate_Numeric<float, 3>(nullptr, 23, flags, kAll, 0, -1, -1);
          break;
        case kInverted:
          r = new InvertedIntCheck(&ints[i], flags);
          break;
        default:
          r = new EveryThirdStringCheck(texts[i].data(), kTextSize, flags);
          break;
      }
      if (r) a.node->addReplicator(r, true);
      ASSERT_EQ(a.rec->replicator_count, before + 1) << "table " << table << " kind " << kind;
      // The one replicator this add placed.
      for (std::uint16_t s = 0; s < a.rec->replicators_size && !r; ++s) {
        TVex_Replicator* placed = a.rec->replicators[s];
        bool known = false;
        for (const Item& it : items) known = known || it.r == placed;
        if (placed && !known) r = placed;
      }
      ASSERT_NE(r, nullptr);
      items.push_back(Item{kind, once, r, false, false});
    }
    a.done();
    std::vector<TVex_Node_ConnState*> links;
    const std::uint32_t linkCount = 1 + rng() % 3;
    for (std::uint32_t c = 1; c <= linkCount; ++c) links.push_back(a.link(c, eTVex_RoleProxy));
    if (rng() % 2 == 0) {
      a.node->setOwner(60, true);  // a placeholder is marked too
      links.push_back(a.rec->findLinkState(60));
      ASSERT_TRUE(links.back() && links.back()->isPlaceholder());
    }
    // A first check takes in the values the replicators started with.
    a.rec->checkReplicatorStates();
    for (Item& it : items) {
      it.everChanged = (it.r->getFlags() & TVEX_REPLICATOR_CHANGED) != 0;
      if (it.kind == kInverted) static_cast<InvertedIntCheck*>(it.r)->calls = 0;
      if (it.kind == kEveryThird) static_cast<EveryThirdStringCheck*>(it.r)->calls = 0;
    }
    for (int round = 0; round < 40; ++round) {
      for (TVex_Node_ConnState* l : links) {
        for (int i = 0; i < slots; ++i) l->dirty.set(i, false);
        l->flags = std::uint16_t(l->flags & ~(TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY));
      }
      for (std::size_t n = 0; n < items.size(); ++n) {
        Item& it = items[n];
        if (rng() % 3 != 0) continue;
        const bool same = rng() % 3 == 0;
        switch (it.kind) {
          case kFloat:
            if (!same) {
              floats[n] += 0.5f + float(rng() % 8);
              it.pending = true;
            }
            break;
          case kInt:
          case kInverted:
            if (!same) {
              ints[n] += 1 + std::int32_t(rng() % 9);
              it.pending = true;
            }
            break;
          case kBool:
            if (!same) {
              bools[n] = !bools[n];
              it.pending = true;
            }
            break;
          case kString:
          case kEveryThird: {
            // Compared up to the first zero within the buffer: bytes written
            // past the zero are no change.
            std::vector<char>& t = texts[n];
            const std::size_t len = std::strlen(t.data());
            if (same) {
              if (len + 2 < t.size()) t[len + 1] = char('a' + rng() % 26);
            } else {
              t[0] = t[0] == 'x' ? 'y' : 'x';
              t[1] = 0;
              it.pending = true;
            }
            break;
          }
          case kValues: {
            auto* values = static_cast<TVex_Replicate_Numeric<float, 3>*>(it.r);
            if (same) {
              values->setValue(std::uint8_t(rng() % 3), float(rng() % 100));  // not reported
            } else {
              float v[3] = {float(rng() % 5), 1.0f, 2.0f};
              values->setValue(v);  // reported, even when equal
              it.pending = true;
            }
            break;
          }
          default:
            break;
        }
      }
      // What each replicator reports, and the parts its slot raises.
      std::vector<bool> expected(slots, false);
      bool front = false;
      bool rear = false;
      for (Item& it : items) {
        bool report = false;
        if (!it.once) {
          switch (it.kind) {
            case kInverted:
              report = !it.pending;
              break;
            case kEveryThird:
              report = (static_cast<EveryThirdStringCheck*>(it.r)->calls + 1) % 3 == 0;
              break;
            default:
              report = it.pending;
              break;
          }
          it.pending = false;
        }
        if (!report) continue;
        it.everChanged = true;
        const std::uint16_t slot = it.r->getId();
        expected[slot] = true;
        if (slot <= a.rec->replicator_normal_count) {
          front = true;
        } else {
          rear = true;
        }
      }
      std::vector<int> callsBefore;
      for (const Item& it : items) {
        callsBefore.push_back(it.kind == kInverted     ? static_cast<InvertedIntCheck*>(it.r)->calls
                              : it.kind == kEveryThird ? static_cast<EveryThirdStringCheck*>(it.r)->calls
                                                       : 0);
      }
      a.rec->checkReplicatorStates();
      const std::string where = "table " + std::to_string(table) + " round " + std::to_string(round);
      for (std::size_t n = 0; n < items.size(); ++n) {
        const Item& it = items[n];
        const int calls = it.kind == kInverted     ? static_cast<InvertedIntCheck*>(it.r)->calls
                          : it.kind == kEveryThird ? static_cast<EveryThirdStringCheck*>(it.r)->calls
                                                   : 0;
        if (it.kind == kInverted || it.kind == kEveryThird) {
          EXPECT_EQ(calls - callsBefore[n], it.once ? 0 : 1) << where << " slot " << it.r->getId();
        }
        EXPECT_EQ((it.r->getFlags() & TVEX_REPLICATOR_CHANGED) != 0, it.everChanged)
            << where << " slot " << it.r->getId() << " kind " << it.kind;
      }
      for (TVex_Node_ConnState* l : links) {
        for (int i = 0; i < slots; ++i) {
          ASSERT_EQ(l->dirty.get(i), bool(expected[std::size_t(i)])) << where << " slot " << i << " (seed " << seed << ")";
        }
        EXPECT_EQ((l->flags & TVEX_CONNSTATE_DIRTY) != 0, front) << where;
        EXPECT_EQ((l->flags & TVEX_CONNSTATE_REARDIRTY) != 0, rear) << where;
      }
    }
  }
}

TEST(BitBatchTest, WritesWhatSingleWritesWouldAgainstModel) {
  const std::uint32_t seed = 20270103;
  std::cout << "bit batch seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    TVex_BitStream batched(0);
    TVex_BitStream plain(0);
    // Streams that start at any bit position.
    const std::uint8_t lead = std::uint8_t(rng() % 8);
    if (lead > 0) {
      batched.addInt(0x5A, lead);
      plain.addInt(0x5A, lead);
    }
    TVex_BitBatch batch(&batched);
    const int ops = 1 + int(rng() % 80);
    for (int op = 0; op < ops; ++op) {
      const std::uint32_t value = std::uint32_t(rng());
      const std::uint8_t n = std::uint8_t(1 + rng() % 32);
      switch (rng() % 5) {
        case 0:
        case 1:
          batch.addBool(value & 1u);
          plain.addBool(value & 1u);
          break;
        case 2:
          batch.addInt(value, n);
          plain.addInt(value, n);
          break;
        case 3:
          // A replicator's field goes to the stream itself.
          batch.stream()->addSignedInt(std::int32_t(value), 15);
          plain.addSignedInt(std::int32_t(value), 15);
          break;
        default:
          batch.flush();
          break;
      }
    }
    batch.flush();
    ASSERT_EQ(batched.getBitCount(), plain.getBitCount()) << "round " << round << " (seed " << seed << ")";
    for (std::uint32_t i = 0; i < plain.getBitCount(); ++i) {
      ASSERT_EQ(batched.getBool(), plain.getBool()) << "round " << round << " bit " << i << " (seed " << seed << ")";
    }
  }
}

// A kept run written again lands bit for bit where single writes of the
// same bits would: behind any number of gathered bits, in streams of every
// small size (whose ends take the words as two fields).
TEST(BitBatchTest, RecordWrittenAgainMatchesSingleWrites) {
  const std::uint32_t seed = 20270102;
  std::cout << "record seed: " << seed << std::endl;
  std::mt19937 rng(seed);
  const std::uint32_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 255, 256, 257, 400, 511, 512};
  for (std::uint32_t length : lengths) {
    for (std::uint8_t gathered = 0; gathered < 32; ++gathered) {
      // The run, recorded as a pack writes it, in pieces of 1 to 32 bits.
      std::vector<std::pair<std::uint32_t, std::uint8_t>> pieces;
      for (std::uint32_t left = length; left > 0;) {
        std::uint8_t n = std::uint8_t(1 + rng() % 32);
        if (n > left) n = std::uint8_t(left);
        pieces.emplace_back(std::uint32_t(rng()), n);
        left -= n;
      }
      TVex_BitStream scratch(0);
      TVex_BitBatch recorder(&scratch);
      TVex_BitBatch::Record record;
      record.clear();
      recorder.startRecord(&record);
      for (const auto& piece : pieces) recorder.addInt(piece.first, piece.second);
      recorder.flush();
      recorder.startRecord(nullptr);
      ASSERT_FALSE(record.overflow);
      ASSERT_EQ(record.count, length);
      const std::uint32_t front = std::uint32_t(rng());
      const std::uint32_t back = std::uint32_t(rng());
      const std::uint16_t size = std::uint16_t(1 + rng() % 40);
      const std::uint8_t lead = std::uint8_t(rng() % 8);
      TVex_BitStream copied(size);
      TVex_BitStream plain(0);
      if (lead > 0) {
        copied.addInt(0x5A, lead);
        plain.addInt(0x5A, lead);
      }
      TVex_BitBatch batch(&copied);
      if (gathered > 0) {
        batch.addInt(front, gathered);
        plain.addInt(front, gathered);
      }
      batch.addRecord(record);
      for (const auto& piece : pieces) plain.addInt(piece.first, piece.second);
      batch.addInt(back, 13);
      plain.addInt(back, 13);
      batch.flush();
      const std::string where = "length " + std::to_string(length) + " gathered " + std::to_string(gathered) +
                                " size " + std::to_string(size) + " (seed " + std::to_string(seed) + ")";
      ASSERT_EQ(copied.getBitCount(), plain.getBitCount()) << where;
      for (std::uint32_t i = 0; i < plain.getBitCount(); ++i) {
        ASSERT_EQ(copied.getBool(), plain.getBool()) << where << " bit " << i;
      }
    }
  }
}

TEST(BitBatchTest, DiscardedBitsNeverReachTheStream) {
  TVex_BitStream stream(0);
  TVex_BitBatch batch(&stream);
  batch.addInt(0xFFFF, 16);
  batch.addBool(true);
  batch.discard();
  batch.addBool(false);
  batch.addBool(true);
  batch.flush();
  ASSERT_EQ(stream.getBitCount(), 2u);
  EXPECT_FALSE(stream.getBool());
  EXPECT_TRUE(stream.getBool());
}

}  // namespace

namespace {

// Within a pack round a record writes its items once for all links with the
// same marks and rule, and copies the bits to the others. Model: a twin
// record, built and changed alike, that packs every link afresh. Tables mix
// pointer and inline numeric items (which copy), probes (which never do),
// front and rear parts and rules that differ between proxies and owners;
// losses re-mark single links between rounds.
TEST_F(ReplicationTest, PackRoundCopiesMatchFreshPacksOfATwin) {
  const std::uint32_t seed = 20270106;
  std::printf("pack round seed %u\n", seed);
  std::mt19937 rng(seed);
  constexpr std::uint32_t kLinks = 4;
  const eTVex_NodeRole remotes[kLinks] = {eTVex_RoleProxy, eTVex_RoleOwner, eTVex_RoleProxy, eTVex_RoleProxy};
  constexpr std::uint8_t kOwnerOnly = TVEX_RULE_AUTHORITY_TO_OWNER;
  std::uint32_t round = 100;
  for (int table = 0; table < 24; ++table) {
    SCOPED_TRACE("table " + std::to_string(table));
    const std::uint16_t slots = std::uint16_t(1 + rng() % 12);
    const bool withProbe = table % 3 == 2;
    // Two-element items read one past their slot's value.
    struct Values {
      float floats[13];
      std::int32_t ints[13];
    } values[2] = {};
    std::unique_ptr<TestPeer> peers[2];
    std::vector<TVex_Replicator*> items[2];
    std::vector<int> kinds;
    for (int k = 0; k < slots; ++k) kinds.push_back(int(rng() % (withProbe ? 5 : 4)));
    std::vector<std::uint8_t> widths;
    for (int k = 0; k < slots; ++k) widths.push_back(std::uint8_t(1 + rng() % 32));
    std::vector<bool> rear;
    for (int k = 0; k < slots; ++k) rear.push_back(rng() % 3 == 0);
    std::vector<std::uint8_t> rules;
    for (int k = 0; k < slots; ++k) rules.push_back(rng() % 4 == 0 ? kOwnerOnly : kAll);
    for (int t = 0; t < 2; ++t) {
      peers[t].reset(new TestPeer(eTVex_RoleAuthority, slots));
      for (int k = 0; k < slots; ++k) {
        const std::uint8_t flags = rear[k] ? TVEX_REPFLAG_SELDOMCHANGED : 0;
        TVex_Replicator* r = nullptr;
        switch (kinds[k]) {
          case 0: r = new TVex_Replicate_Numeric<float*, 1>(&values[t].floats[k], std::uint8_t(widths[k] % 24), flags, rules[k], 0, -1, -1); break;
          case 1: r = new TVex_Replicate_Numeric<std::int32_t*, 1>(&values[t].ints[k], widths[k], flags, rules[k], 0, -1, -1); break;
          case 2: r = new TVex_Replicate_Numeric<std::int32_t, 2>(&values[t].ints[k], widths[k], flags, rules[k], 0, -1, -1); break;
          case 3: r = new TVex_Replicate_Numeric<float, 1>(&values[t].floats[k], std::uint8_t(widths[k] % 24), flags, rules[k], 0, -1, -1); break;
          default: r = new Probe(flags, rules[k]);
        }
        peers[t]->node->addReplicator(r, true);
        items[t].push_back(r);
      }
      peers[t]->done();
      for (std::uint32_t l = 0; l < kLinks; ++l) ASSERT_NE(peers[t]->link(11 + l, remotes[l]), nullptr);
    }
    std::vector<std::uint64_t> inFlight[kLinks];
    for (int step = 0; step < 40; ++step) {
      // The same changes on both.
      for (int k = 0; k < slots; ++k) {
        if (rng() % 2) continue;
        const std::uint32_t v = std::uint32_t(rng());
        for (int t = 0; t < 2; ++t) {
          values[t].floats[k] = float(std::int32_t(v)) / 256.0f;
          values[t].ints[k] = std::int32_t(v);
          if (kinds[k] == 2) static_cast<TVex_Replicate_Numeric<std::int32_t, 2>*>(items[t][k])->setValue(0, std::int32_t(v >> 3));
          if (kinds[k] == 3) static_cast<TVex_Replicate_Numeric<float, 1>*>(items[t][k])->setValue(0, float(v & 0xFFFF) / 8.0f);
          if (kinds[k] == 4) static_cast<Probe*>(items[t][k])->set(v & 0xFF);
        }
      }
      for (int t = 0; t < 2; ++t) peers[t]->rec->checkReplicatorStates();
      // A loss on one link re-marks what only it carried.
      const std::uint32_t lossy = std::uint32_t(rng() % kLinks);
      if (!inFlight[lossy].empty() && rng() % 2) {
        BitArray lost;
        for (int i = 0; i < 64 && i < slots; ++i) lost.set(i, (inFlight[lossy].front() >> i) & 1u);
        inFlight[lossy].erase(inFlight[lossy].begin());
        for (int t = 0; t < 2; ++t) {
          TVex_Node_ConnState* link = peers[t]->rec->findLink(11 + lossy);
          peers[t]->rec->onReplicatorDataLost(11 + lossy, link->serial, lost);
        }
      }
      // One round, the links in a shuffled order, one of them now and then
      // left out (a busy connection); the twin packs without.
      ++round;
      std::uint32_t order[kLinks] = {0, 1, 2, 3};
      std::shuffle(order, order + kLinks, rng);
      const std::uint32_t skipped = rng() % 3 == 0 ? order[rng() % kLinks] : kLinks;
      // Now and then two slots trade replicators after the first link.
      std::uint16_t swapA = std::uint16_t(rng() % slots);
      std::uint16_t swapB = std::uint16_t(rng() % slots);
      const bool swap = step % 5 == 4 && swapA != swapB && rear[swapA] == rear[swapB];
      bool swapped = false;
      for (std::uint32_t l : order) {
        if (l == skipped) continue;
        if (swap && !swapped && l != order[0]) {
          for (int t = 0; t < 2; ++t) std::swap(peers[t]->rec->replicators[swapA], peers[t]->rec->replicators[swapB]);
          swapped = true;
        }
        std::string got[2];
        std::uint64_t low[2] = {0, 0};
        std::uint32_t bits[2] = {0, 0};
        bool sent[2] = {false, false};
        for (int t = 0; t < 2; ++t) {
          TVex_Node_ConnState* link = peers[t]->rec->findLink(11 + l);
          TVex_BitStream s(0);
          s.addInt(std::uint32_t(rng()), std::uint8_t(step % 32));  // any offset
          const BitStreamState start = s.getWriteState();
          TVex_BitBatch batch(&s);
          sent[t] = peers[t]->rec->packReplicatorData(link, batch, low[t], nullptr, bits[t], t == 0 ? round : 0);
          batch.flush();
          got[t] = bitsFrom(s, start);
        }
        const std::string where = "step " + std::to_string(step) + " link " + std::to_string(l);
        ASSERT_EQ(got[0], got[1]) << where;
        ASSERT_EQ(low[0], low[1]) << where;
        ASSERT_EQ(bits[0], bits[1]) << where;
        ASSERT_EQ(sent[0], sent[1]) << where;
        TVex_Node_ConnState* a = peers[0]->rec->findLink(11 + l);
        TVex_Node_ConnState* b = peers[1]->rec->findLink(11 + l);
        ASSERT_EQ(a->dirty.getWord(0), b->dirty.getWord(0)) << where;
        ASSERT_EQ(a->flags, b->flags) << where;
        ASSERT_EQ(a->inflight_sets.getCount(), b->inflight_sets.getCount()) << where;
        if (sent[0]) inFlight[l].push_back(low[0]);
        // Acknowledged now and then, so that the sets stay few.
        if (inFlight[l].size() > 3) {
          inFlight[l].erase(inFlight[l].begin());
          for (int t = 0; t < 2; ++t) {
            peers[t]->rec->onReplicatorDataAcked(11 + l, peers[t]->rec->findLink(11 + l)->serial);
          }
        }
      }
      if (swapped) {
        for (int t = 0; t < 2; ++t) std::swap(peers[t]->rec->replicators[swapA], peers[t]->rec->replicators[swapB]);
      }
    }
  }
}

}  // namespace
