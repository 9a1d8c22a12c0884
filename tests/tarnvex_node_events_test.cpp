// The wire form of node events and the per-link ordering state: golden bit
// strings written from the format's field table, the ordered window, the
// place a lost event takes in the queue, and a receiver under a hostile
// stream of sequence numbers.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"
#include "tarnvex_node_events.h"
#include "tarnvex_test_helpers.h"

namespace {

// The written bits of a stream in writing order, as '0' and '1'.
std::string bitsOf(const TVex_BitStream& s) {
  TVex_BitStream copy(s);
  copy.setReadState(BitStreamState{0, 0});
  std::string out;
  for (std::uint32_t i = 0; i < s.getBitCount(); ++i) out += copy.getBool() ? '1' : '0';
  return out;
}

// n bits of v, least significant first: how addInt lays a value down.
std::string lsb(std::uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (v >> i) & 1u ? '1' : '0';
  return out;
}

tvex_eventwire::Header header(eTVex_Event kind, std::uint32_t payloadBits = 0, bool ordered = false,
                              std::uint8_t sequence = kNoSequence, std::uint16_t replicator = 0) {
  return tvex_eventwire::Header{ordered, sequence, kind, replicator, payloadBits};
}

struct HeaderCase {
  const char* name;
  tvex_eventwire::Header header;
  std::uint8_t idBits;
  std::string bits;
};

class EventHeaderGolden : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(EventHeaderGolden, WritesTheFieldsOfTheTableAndReadsThemBack) {
  const HeaderCase& c = GetParam();
  TVex_BitStream s(0);
  std::uint32_t n = tvex_eventwire::writeHeader(&s, c.header, c.idBits);
  EXPECT_EQ(bitsOf(s), c.bits);
  EXPECT_EQ(n, c.bits.size());

  s.setReadState(BitStreamState{0, 0});
  ASSERT_TRUE(s.getBool());  // the continue bit
  tvex_eventwire::Header back{};
  ASSERT_TRUE(tvex_eventwire::readHeader(&s, c.idBits, &back));
  EXPECT_EQ(back.ordered, c.header.ordered);
  EXPECT_EQ(back.sequence, c.header.ordered ? c.header.sequence : kNoSequence);
  EXPECT_EQ(back.kind, c.header.kind);
  EXPECT_EQ(back.replicator, c.header.kind == eTVex_EventReplicator ? c.header.replicator : 0);
  EXPECT_EQ(back.payloadBits, c.header.kind == eTVex_EventReplicator ? 0u : c.header.payloadBits);
  EXPECT_EQ(s.getReadState().pos * 8u + s.getReadState().bit, s.getBitCount());
}

// continue, ordered, [sequence], kind bits, then B id bits or long, count, remainder.
const std::string kEmptyLength = "0" + lsb(0, 8) + "000";
const HeaderCase kHeaderCases[] = {
    {"EmptyUserEvent", header(eTVex_EventUser), 0, "1" "0" "1" + kEmptyLength},
    {"OrderedUserEventCarriesItsNumber", header(eTVex_EventUser, 0, true, 5), 0,
     "1" "1" + lsb(5, 4) + "1" + kEmptyLength},
    {"OrderedSequence15", header(eTVex_EventUser, 0, true, 15), 0, "1" "1" "1111" "1" + kEmptyLength},
    {"FileIncoming", header(eTVex_EventFileIncoming), 0, "1" "0" "0" "0" + lsb(0, 2) + kEmptyLength},
    {"FileData", header(eTVex_EventFileData), 0, "1" "0" "0" "0" + lsb(1, 2) + kEmptyLength},
    {"FileAborted", header(eTVex_EventFileAborted), 0, "1" "0" "0" "0" + lsb(2, 2) + kEmptyLength},
    {"FileComplete", header(eTVex_EventFileComplete), 0, "1" "0" "0" "0" + lsb(3, 2) + kEmptyLength},
    {"ElevenBitsAreOneByteAndThree", header(eTVex_EventUser, 11), 0, "1" "0" "1" "0" + lsb(1, 8) + lsb(3, 3)},
    {"Bytes254UseTheShortCount", header(eTVex_EventUser, 254 * 8), 0, "1" "0" "1" "0" + lsb(254, 8) + "000"},
    {"Bytes255UseTheLongCount", header(eTVex_EventUser, 255 * 8), 0, "1" "0" "1" "1" + lsb(255, 16) + "000"},
    {"LongCountWithRemainder", header(eTVex_EventUser, 1000 * 8 + 7), 0,
     "1" "0" "1" "1" + lsb(1000, 16) + lsb(7, 3)},
    // Kind 8: the id in B bits, B the bit length of the table size.
    {"ReplicatorTableSize0", header(eTVex_EventReplicator), 0, "1" "0" "0" "1"},
    {"ReplicatorTableSize1", header(eTVex_EventReplicator, 0, false, kNoSequence, 0), 1, "1" "0" "0" "1" "0"},
    {"ReplicatorTableSize2", header(eTVex_EventReplicator, 0, false, kNoSequence, 1), 2, "1" "0" "0" "1" "10"},
    {"ReplicatorTableSize3", header(eTVex_EventReplicator, 0, false, kNoSequence, 2), 2, "1" "0" "0" "1" "01"},
    {"ReplicatorTableSize4", header(eTVex_EventReplicator, 0, false, kNoSequence, 3), 3, "1" "0" "0" "1" "110"},
    {"ReplicatorTableSize7", header(eTVex_EventReplicator, 0, false, kNoSequence, 6), 3, "1" "0" "0" "1" "011"},
    {"ReplicatorTableSize8", header(eTVex_EventReplicator, 0, false, kNoSequence, 7), 4, "1" "0" "0" "1" "1110"},
    // An ordered bit on a replicator event is read with its number.
    {"OrderedReplicatorEvent", header(eTVex_EventReplicator, 0, true, 9, 1), 2, "1" "1" + lsb(9, 4) + "0" "1" "10"},
};

INSTANTIATE_TEST_SUITE_P(Forms, EventHeaderGolden, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(EventWire, IdBitsAreTheBitLengthOfTheTableSize) {
  const std::pair<std::uint16_t, std::uint8_t> cases[] = {{0, 0}, {1, 1},  {2, 2},  {3, 2},     {4, 3},
                                                          {7, 3}, {8, 4},  {255, 8}, {256, 9}, {65535, 16}};
  for (const auto& c : cases) EXPECT_EQ(tvex_eventwire::replicatorIdBits(c.first), c.second) << c.first;
}

TEST(EventWire, ShortPayloadIsAppendedUnalignedAndAnnouncedExactly) {
  TVex_BitStream data(0);
  data.addInt(0x5A3, 11);
  TVex_BitStream s(0);
  tvex_eventwire::Header h = header(eTVex_EventUser, data.getBitCount());
  tvex_eventwire::writeHeader(&s, h, 0);
  EXPECT_EQ(tvex_eventwire::writePayload(&s, eTVex_EventUser, &data), 11u);
  EXPECT_EQ(bitsOf(s), "1" "0" "1" "0" + lsb(1, 8) + lsb(3, 3) + lsb(0x5A3, 11));
}

TEST(EventWire, ReplicatorPayloadIsNeverAligned) {
  // 400 bits would be aligned as a nested stream; a replicator event's bits
  // follow its id directly.
  TVex_BitStream data(0);
  for (int i = 0; i < 50; ++i) data.addInt(0xA5, 8);
  TVex_BitStream s(0);
  tvex_eventwire::writeHeader(&s, header(eTVex_EventReplicator, 0, false, kNoSequence, 1), 1);
  EXPECT_EQ(tvex_eventwire::writePayload(&s, eTVex_EventReplicator, &data), 400u);
  EXPECT_EQ(s.getBitCount(), 5u + 400u);
  EXPECT_EQ(bitsOf(s).substr(5, 8), lsb(0xA5, 8));
}

TEST(EventWire, LargePayloadIsAlignedTheWayTheReaderExpects) {
  for (std::uint32_t bytes : {254u, 255u}) {
    TVex_BitStream data(0);
    for (std::uint32_t i = 0; i < bytes; ++i) data.addInt(i & 0xFF, 8);
    TVex_BitStream s(0);
    tvex_eventwire::Header h = header(eTVex_EventUser, data.getBitCount());
    std::uint32_t head = tvex_eventwire::writeHeader(&s, h, 0);
    std::uint32_t body = tvex_eventwire::writePayload(&s, eTVex_EventUser, &data);
    // The header ends one bit short of a byte: one pad bit, then the bytes.
    EXPECT_EQ(head % 8, 7u) << bytes;
    EXPECT_EQ(body, 1 + bytes * 8) << bytes;

    s.setReadState(BitStreamState{0, 0});
    ASSERT_TRUE(s.getBool());
    tvex_eventwire::Header back{};
    ASSERT_TRUE(tvex_eventwire::readHeader(&s, 0, &back));
    TVex_BitStream* got = s.getBitStream(back.payloadBits, true);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->getBitCount(), bytes * 8);
    for (std::uint32_t i = 0; i < bytes; ++i) ASSERT_EQ(got->getInt(8), i & 0xFF) << bytes << " at " << i;
    delete got;
  }
}

TEST(EventWire, TruncatedHeaderReadsAsFailure) {
  TVex_BitStream full(0);
  tvex_eventwire::writeHeader(&full, header(eTVex_EventUser, 255 * 8, true, 3), 0);
  std::string bits = bitsOf(full);
  for (std::size_t cut = 1; cut < bits.size(); ++cut) {
    TVex_BitStream s(0);
    for (std::size_t i = 0; i < cut; ++i) s.addBool(bits[i] == '1');
    s.getBool();
    tvex_eventwire::Header back{};
    EXPECT_FALSE(tvex_eventwire::readHeader(&s, 0, &back)) << "cut at " << cut;
  }
}

// ---------------------------------------------------------------- sending side

TEST(LinkEventsWindow, EightOrderedEventsFillTheWindowAndTheFirstAckOpensIt) {
  TVex_LinkEvents link;
  for (std::uint8_t s = 0; s < 8; ++s) {
    ASSERT_FALSE(link.windowFull()) << int(s);
    EXPECT_EQ(link.takeSequence(), s);
  }
  EXPECT_TRUE(link.windowFull());
  link.clearInFlight(3);  // not the oldest: still full
  EXPECT_TRUE(link.windowFull());
  link.clearInFlight(0);
  EXPECT_FALSE(link.windowFull());
  EXPECT_EQ(link.takeSequence(), 8);
  EXPECT_TRUE(link.windowFull());  // 1 is now the oldest
  link.clearInFlight(kNoSequence);
  link.clearInFlight(200);
  EXPECT_EQ(link.inflight_ordered_mask, 0x01F6);
}

TEST(LinkEventsWindow, NumbersWrapAfterFifteen) {
  TVex_LinkEvents link;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(link.takeSequence(), i % 16);
    link.clearInFlight(static_cast<std::uint8_t>(i % 16));
  }
  EXPECT_FALSE(link.hasOrderedInFlight());
}

std::vector<int> queueSequences(TVex_LinkEvents& link) {
  std::vector<int> out;
  for (LIST<EventQueueEntry>::Node* n = link.event_queue.first(); n; n = n->next) {
    out.push_back(n->data.resent ? n->data.sequence : -1 - static_cast<int>(n->data.event_id));
  }
  return out;
}

TEST(LinkEventsLoss, LostOrderedEventsGoAheadOfFreshOnesInSequenceOrder) {
  TVex_LinkEvents link;
  link.event_queue.append(EventQueueEntry{1, kNoSequence, false});  // fresh: shown as -2
  ASSERT_TRUE(link.requeue(10, 3));
  ASSERT_TRUE(link.requeue(11, 1));
  ASSERT_TRUE(link.requeue(12, 5));
  ASSERT_TRUE(link.requeue(13, 2));
  EXPECT_EQ(queueSequences(link), (std::vector<int>{1, 2, 3, 5, -2}));
}

TEST(LinkEventsLoss, OrderHoldsAcrossTheWrap) {
  TVex_LinkEvents link;
  ASSERT_TRUE(link.requeue(1, 14));
  ASSERT_TRUE(link.requeue(2, 1));
  ASSERT_TRUE(link.requeue(3, 15));
  ASSERT_TRUE(link.requeue(4, 0));
  EXPECT_EQ(queueSequences(link), (std::vector<int>{14, 15, 0, 1}));
}

TEST(LinkEventsLoss, LostUnorderedEventsGoToTheEnd) {
  TVex_LinkEvents link;
  link.event_queue.append(EventQueueEntry{1, kNoSequence, false});
  ASSERT_TRUE(link.requeue(7, kNoSequence));
  ASSERT_TRUE(link.requeue(8, 4));
  ASSERT_EQ(link.event_queue.getCount(), 3);
  LIST<EventQueueEntry>::Node* n = link.event_queue.first();
  EXPECT_EQ(n->data.event_id, 8u);
  EXPECT_EQ(n->next->data.event_id, 1u);
  EXPECT_EQ(n->next->next->data.event_id, 7u);
  EXPECT_TRUE(n->next->next->data.resent);
}

// ---------------------------------------------------------------- receiving side

// Runs one received list through the link as the node does: deliver or
// hold per event, then the due held ones. Returns the handed-over numbers.
struct Receiver {
  TVex_LinkEvents link;
  std::vector<int> delivered;
  int discarded = 0;

  void receive(const std::vector<int>& list) {
    for (int s : list) {
      NodeEvent* e = new NodeEvent;
      ASSERT_NE(e, nullptr);
      e->sequence = static_cast<std::uint8_t>(s);
      switch (link.classify(e->sequence)) {
        case TVex_LinkEvents::kDeliver:
          delivered.push_back(s);
          link.advanceIn();
          freeNodeEvent(e);
          break;
        case TVex_LinkEvents::kHold:
          ASSERT_TRUE(link.hold(e));
          break;
        case TVex_LinkEvents::kDiscard:
          ++discarded;
          freeNodeEvent(e);
          break;
      }
      ASSERT_LE(link.held_events.getCount(), kMaxHeldEvents);
    }
    while (NodeEvent* e = link.takeDue()) {
      delivered.push_back(e->sequence);
      freeNodeEvent(e);
    }
  }
};

TEST(LinkEventsReceive, EarlyEventsWaitForTheMissingOne) {
  Receiver r;
  r.receive({1, 2, 0});
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(r.link.next_in_seq, 3);

  Receiver late;
  late.receive({0});
  late.receive({3});  // expected is 1: held
  EXPECT_EQ(late.delivered, (std::vector<int>{0}));
  EXPECT_EQ(late.link.held_events.getCount(), 1);
  late.receive({2});
  late.receive({1});
  EXPECT_EQ(late.delivered, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(late.link.held_events.getCount(), 0);
}

TEST(LinkEventsReceive, CopiesAndOldNumbersAreDiscarded) {
  Receiver r;
  r.receive({0, 1, 2});
  r.receive({2, 1, 0, 11, 15});  // behind: eight and more ahead
  EXPECT_EQ(r.discarded, 5);
  r.receive({5, 5, 5, 4, 4});
  EXPECT_EQ(r.discarded, 8);
  EXPECT_EQ(r.link.held_events.getCount(), 2);
  r.receive({3});
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(LinkEventsReceive, ACopyOfAHeldEventThatBecameDueIsNotDeliveredTwice) {
  Receiver r;
  // 1 is held; 0 makes it due; the copy of 1 in the same list must not pass
  // it, or the held 1 would fall behind and come out sixteen numbers later.
  r.receive({1, 0, 1, 2});
  EXPECT_EQ(r.delivered, (std::vector<int>{0, 1, 2}));
  for (int round = 0; round < 3; ++round) {
    std::vector<int> next;
    for (int k = 0; k < 16; ++k) next.push_back((3 + round * 16 + k) % 16);
    r.receive(next);
  }
  ASSERT_EQ(r.delivered.size(), 3u + 48u);
  for (std::size_t i = 0; i < r.delivered.size(); ++i) ASSERT_EQ(r.delivered[i], static_cast<int>(i % 16));
}

TEST(LinkEventsReceive, HostileStreamNeverHoldsMoreThanSevenAndDeliversInSequence) {
  TestMemory::liveBlocks = 0;
  TarnVex::overrideMemoryHandlers(TestMemory::alloc, TestMemory::release);
  {
    std::mt19937 rng(12345);
    Receiver r;
    for (int list = 0; list < 2000; ++list) {
      std::vector<int> seqs;
      int n = static_cast<int>(rng() % 12);
      for (int k = 0; k < n; ++k) seqs.push_back(static_cast<int>(rng() % 16));
      if (list % 7 == 0) seqs.assign(20, static_cast<int>(rng() % 16));  // one number again and again
      r.receive(seqs);
      ASSERT_LE(r.link.held_events.getCount(), kMaxHeldEvents);
    }
    ASSERT_FALSE(r.delivered.empty());
    for (std::size_t i = 0; i < r.delivered.size(); ++i) ASSERT_EQ(r.delivered[i], static_cast<int>(i % 16)) << i;
  }
  // Whatever was still held went with the link.
  EXPECT_EQ(TestMemory::liveBlocks, 0);
  TarnVex::overrideMemoryHandlers(nullptr, nullptr);
}

TEST(LinkEventsReceive, AnHonestSenderWithLossIsDeliveredInFull) {
  // The sender's side: window of eight, losses re-sent. Every list reaches
  // the receiver in some order; every number must come out once, in order.
  std::mt19937 rng(777);
  Receiver r;
  TVex_LinkEvents sender;
  std::vector<int> pending;  // numbers given but not yet acknowledged
  int given = 0;
  for (int packet = 0; packet < 5000 && (given < 1000 || !pending.empty()); ++packet) {
    std::vector<int> list;
    while (!sender.windowFull() && given < 1000 && list.size() < 3) {
      list.push_back(sender.takeSequence());
      ++given;
    }
    for (int s : pending) list.push_back(s);  // re-sends of lost ones
    pending.clear();
    std::shuffle(list.begin(), list.end(), rng);
    if (rng() % 4 == 0) {
      pending = list;  // the whole packet is lost
      continue;
    }
    r.receive(list);
    for (int s : list) sender.clearInFlight(static_cast<std::uint8_t>(s));
  }
  ASSERT_EQ(r.delivered.size(), static_cast<std::size_t>(given));
  for (std::size_t i = 0; i < r.delivered.size(); ++i) ASSERT_EQ(r.delivered[i], static_cast<int>(i % 16)) << i;
  EXPECT_EQ(r.discarded, 0);
}

}  // namespace
