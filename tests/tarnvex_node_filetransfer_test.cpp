// File transfer between two nodes joined by their links: offers, answers,
// chunks in order, completion and abort from either side, release, chunk
// sizing and rate, loss, and what a hostile sender can and cannot do to the
// receiver's files. Every file lives in a fresh working directory whose
// parent must stay empty.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex_filetransfer_test_helpers.h"

namespace {

using Events = std::vector<FileEvent>;

// One-letter-and-digit names keep the expected event lists on one line. k6 carries two messages on
// the wire: an id followed by bit 1 accepts an offer, and an id followed by bit 0 refuses it or
// aborts the transfer.
constexpr eTVex_Event k4 = eTVex_EventFileIncoming;
constexpr eTVex_Event k5 = eTVex_EventFileData;
constexpr eTVex_Event k6 = eTVex_EventFileAborted;
constexpr eTVex_Event k7 = eTVex_EventFileComplete;

// The kinds of a run of events, data runs folded into one entry.
std::vector<eTVex_Event> folded(const Events& events) {
  std::vector<eTVex_Event> out;
  for (const FileEvent& e : events) {
    // Only a data event directly after another is dropped: k4 k5 k5 k7 gives k4 k5 k7, while the
    // data of two files, parted by k7 k4, keeps both entries. Repeats of other kinds stay visible,
    // so a doubled completion still fails a comparison.
    if (e.kind == k5 && !out.empty() && out.back() == k5) continue;
    out.push_back(e.kind);
  }
  return out;
}

std::uint32_t sum(const std::vector<std::uint32_t>& v) {
  std::uint32_t s = 0;
  for (std::uint32_t x : v) s += x;
  return s;
}

std::string bytesBits(const std::vector<char>& bytes) {
  std::string out;
  // Each byte gives eight characters, lowest bit first: '\x01' becomes 10000000 and '\x80' becomes
  // 00000001.
  for (char c : bytes) out += lsb(static_cast<std::uint8_t>(c), 8);
  return out;
}

// ---------------------------------------------------------------- the main road

TEST_F(FileTransferTest, MultiChunkFileArrivesByteForByte) {
  Pair p;
  std::vector<char> bytes = patternBytes(5000);
  writeFileBytes("src.bin", bytes);
  // The return value is the transfer id. A node's first transfer gets 1, and 0 is kept for a
  // refused call.
  EXPECT_EQ(p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f), 1u);
  run(p, 200);
  EXPECT_EQ(readFileBytes("copy.bin"), bytes);
  EXPECT_EQ(folded(p.ib.events), (std::vector<eTVex_Event>{k4, k5, k7}));
  for (const FileEvent& e : p.ib.events) EXPECT_EQ(e.tid, 1u);
  // One chunk per packet, the whole free room of an empty packet each.
  EXPECT_EQ(m_countsB, std::vector<std::uint32_t>(25, 200));
  // The sending application gets no data events of its own, only the completion. The 5000 bytes in
  // chunks of 200 make the 25 counted above.
  EXPECT_EQ(p.ia.events, (Events{{k7, 1}}));
  EXPECT_EQ(workFiles(), (std::vector<std::string>{"copy.bin", "src.bin"}));
}

TEST_F(FileTransferTest, InfoFollowsBothSidesUntilTheEndEventIsReleased) {
  Pair p;
  writeFileBytes("src.bin", patternBytes(1000));
  // With automatic answers off the offer stays open, so its record can be examined before the test
  // itself calls acceptFile.
  p.ib.answer = false;
  ASSERT_EQ(p.a.node->sendFile("src.bin", "dir/copy.bin", kFileCid, nullptr, 1.0f), 1u);
  const TVex_FileTransferInfo* out = p.a.node->getFileInfo(kFileCid, 1);
  EXPECT_EQ(out->id, 1u);
  EXPECT_EQ(out->size, 1000u);
  EXPECT_STREQ(out->path, "src.bin");
  send(p.a, p.b, 200);
  // The offered name reaches the application cut to its last component.
  const TVex_FileTransferInfo* in = p.b.node->getFileInfo(kFileCid, 1);
  EXPECT_EQ(in->id, 1u);
  EXPECT_EQ(in->size, 1000u);
  EXPECT_EQ(in->transferred, 0u);
  EXPECT_STREQ(in->path, "copy.bin");
  // The name handed back is the pointer taken from the transfer's own record, not a copy made by
  // the test.
  p.b.node->acceptFile(kFileCid, 1, in->path, true);
  // The arguments after the budget are the limit on rounds, the loss rate, the random seed and a
  // flag. With false the received events stay queued, so the loops below can take them one at a
  // time.
  run(p, 200, 20000, 0.0, 1, false);
  EXPECT_EQ(out->transferred, 1000u);
  EXPECT_EQ(in->transferred, 1000u);
  // Taking the end event keeps the record until the next check.
  eTVex_Event kind = eTVex_EventNone;
  // The loop stops with the completion just taken. An empty queue would stop it as well, so the
  // kind is asserted afterwards.
  while (p.b.node->getNextEvent(&kind, nullptr, nullptr, nullptr) && kind != k7) {
  }
  ASSERT_EQ(kind, k7);
  EXPECT_EQ(p.b.node->getFileInfo(kFileCid, 1), in);
  EXPECT_EQ(in->transferred, 1000u);
  // This check releases the ended transfer. The pointer in must not be read from here on, which is
  // why the record is looked up again.
  p.b.node->checkEventWaiting();
  // A lookup that finds nothing still returns a record, with id 0, size 0 and a null path, and
  // logs a warning. Callers therefore test the id, not the pointer.
  const TVex_FileTransferInfo* gone = p.b.node->getFileInfo(kFileCid, 1);
  EXPECT_EQ(gone->id, 0u);
  EXPECT_EQ(gone->path, nullptr);
  EXPECT_TRUE(nodeLogHas("! WARNING: TVex_Node::getFileInfo(): unknown transfer: srcID[5]/transferID[1]"));
  // The sender's record goes the same way.
  while (p.a.node->getNextEvent(&kind, nullptr, nullptr, nullptr)) {
  }
  EXPECT_EQ(p.a.node->getFileInfo(kFileCid, 1), out);
  p.a.node->checkEventWaiting();
  EXPECT_EQ(p.a.node->getFileInfo(kFileCid, 1)->id, 0u);
  const TVex_FileTransferInfo* none = p.a.node->getFileInfo(99, 1);
  EXPECT_EQ(none->id, 0u);
  EXPECT_EQ(none->size, 0u);
  EXPECT_EQ(none->path, nullptr);
  EXPECT_TRUE(nodeLogHas("! WARNING: TVex_Node::getFileInfo(): unknown connection: srcID[99]/transferID[1]"));
}

TEST_F(FileTransferTest, EmptyFileCompletesWithoutData) {
  Pair p;
  writeFileBytes("empty.bin", {});
  ASSERT_EQ(p.a.node->sendFile("empty.bin", "got.bin", kFileCid, nullptr, 1.0f), 1u);
  run(p);
  // With a size of 0 there is no byte to send, so the completion follows the acceptance directly
  // and no k5 appears. The file must exist all the same, which the check on got.bin proves.
  EXPECT_EQ(p.ib.events, (Events{{k4, 1}, {k7, 1}}));
  EXPECT_EQ(p.ia.events, (Events{{k7, 1}}));
  ASSERT_TRUE(fs::exists("got.bin"));
  EXPECT_EQ(fs::file_size("got.bin"), 0u);
}

TEST_F(FileTransferTest, SecondFileWaitsUntilTheFirstEnds) {
  Pair p;
  writeFileBytes("one.bin", patternBytes(500, 1));
  writeFileBytes("two.bin", patternBytes(300, 2));
  EXPECT_EQ(p.a.node->sendFile("one.bin", "r1.bin", kFileCid, nullptr, 1.0f), 1u);
  // The second id is given out at the call, although its offer is not queued until the first
  // transfer has ended.
  EXPECT_EQ(p.a.node->sendFile("two.bin", "r2.bin", kFileCid, nullptr, 1.0f), 2u);
  // Only the first request is queued.
  EXPECT_EQ(p.a.rec->findLink(kFileCid)->events.event_queue.getCount(), 1);
  run(p);
  // The second k4 comes after the first k7, which shows that the two transfers do not overlap on
  // the link.
  EXPECT_EQ(folded(p.ib.events), (std::vector<eTVex_Event>{k4, k5, k7, k4, k5, k7}));
  EXPECT_EQ(p.ib.events.front().tid, 1u);
  EXPECT_EQ(p.ib.events.back().tid, 2u);
  EXPECT_EQ(p.ia.events, (Events{{k7, 1}, {k7, 2}}));
  EXPECT_EQ(readFileBytes("r1.bin"), patternBytes(500, 1));
  EXPECT_EQ(readFileBytes("r2.bin"), patternBytes(300, 2));
}

TEST_F(FileTransferTest, RefusalEndsTheSenderAndStartsItsNextFile) {
  Pair p;
  writeFileBytes("one.bin", patternBytes(500, 1));
  writeFileBytes("two.bin", patternBytes(300, 2));
  p.a.node->sendFile("one.bin", "r1.bin", kFileCid, nullptr, 1.0f);
  p.a.node->sendFile("two.bin", "r2.bin", kFileCid, nullptr, 1.0f);
  p.ib.answer = false;
  send(p.a, p.b, 200);
  // A refusal needs no path, so null is passed. The transfer id alone selects the offer.
  p.b.node->acceptFile(kFileCid, 1, nullptr, false);
  // A refused offer is forgotten at once, and nothing was created.
  EXPECT_EQ(p.b.node->getFileInfo(kFileCid, 1)->id, 0u);
  EXPECT_FALSE(fs::exists("r1.bin"));
  // The second offer only arrives during the run below, so automatic answers must be on again by
  // then or it would stay unanswered.
  p.ib.answer = true;
  run(p);
  EXPECT_EQ(p.ia.events, (Events{{k6, 1}, {k7, 2}}));
  // The refusing side gets no end event for transfer 1, for its application already knows. Only
  // the sender is told, through k6.
  EXPECT_EQ(folded(p.ib.events), (std::vector<eTVex_Event>{k4, k4, k5, k7}));
  EXPECT_FALSE(fs::exists("r1.bin"));
  EXPECT_EQ(readFileBytes("r2.bin"), patternBytes(300, 2));
}

TEST_F(FileTransferTest, TargetThatCannotBeOpenedTurnsIntoARefusal) {
  Pair p;
  writeFileBytes("one.bin", patternBytes(50));
  // The directory does not exist, so opening the target fails inside acceptFile, after the
  // application has already said yes.
  p.ib.acceptPath = "no_such_dir/x.bin";
  p.a.node->sendFile("one.bin", nullptr, kFileCid, nullptr, 1.0f);
  run(p);
  EXPECT_TRUE(nodeLogHas("! ERROR: TVex_Node::acceptFile(): file no_such_dir/x.bin can't be opened for writing"));
  EXPECT_EQ(p.ia.events, (Events{{k6, 1}}));
  // The transfer never started on this side, so the offer stays its only event. The sender sees
  // the same k6 as for a plain refusal.
  EXPECT_EQ(p.ib.events, (Events{{k4, 1}}));
}

TEST_F(FileTransferTest, SenderWhoseFileShrinksAbortsAfterItsChunks) {
  Pair p;
  writeFileBytes("src.bin", patternBytes(5000));
  p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f);
  std::uint32_t sentBytes = 0;
  // The count is read while the end event is being raised, because the record may be released
  // before run returns and a later lookup would give 0.
  p.ia.onEnd = [&](std::uint32_t tid) { sentBytes = p.a.node->getFileInfo(kFileCid, tid)->transferred; };
  // At 200 bytes a packet the file needs 25 data packets, so six rounds leave the transfer open
  // when the source is cut short.
  run(p, 200, 6);
  ASSERT_TRUE(fs::exists("copy.bin"));
  fs::resize_file("src.bin", 1000);
  run(p, 200);
  EXPECT_TRUE(nodeLogContains("TVex_Node: aborting transfer, file src.bin ends at"));
  EXPECT_EQ(p.ia.events, (Events{{k6, 1}}));
  // Every chunk sent arrived before the abort; the partial file is gone.
  EXPECT_EQ(folded(p.ib.events), (std::vector<eTVex_Event>{k4, k5, k6}));
  EXPECT_GT(sentBytes, 1000u);
  // The abort is an ordered event like the chunks, so it cannot overtake them: the bytes the
  // receiver counted equal the bytes the sender had read and sent.
  EXPECT_EQ(sum(m_countsB), sentBytes);
  EXPECT_FALSE(fs::exists("copy.bin"));
  EXPECT_FALSE(p.a.rec->fileChunkDue(p.a.rec->findLink(kFileCid)));
}

TEST_F(FileTransferTest, ReceiverThatCannotWriteAbortsAndTellsTheSender) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Pair p;
  // The target is a device reached through a link in the working directory:
  // the abort must not remove what it is not a regular file of ours.
  fs::create_symlink("/dev/full", "full");
  // Opening /dev/full succeeds but writing to it fails for lack of space, so the error comes
  // during the transfer and not at acceptance. 40000 bytes fill 45 packets of 900, which leaves
  // data to come even where the first writes are buffered.
  writeFileBytes("src.bin", patternBytes(40000));
  p.ib.acceptPath = "full";
  p.a.node->sendFile("src.bin", nullptr, kFileCid, nullptr, 1.0f);
  run(p, 900);
  EXPECT_TRUE(nodeLogHas("! ERROR: TVex_Node: aborting transfer, unable to write to file: full"));
  // Only the last event is compared, since data events may be reported before a write fails.
  EXPECT_EQ(p.ib.events.back(), (FileEvent{k6, 1}));
  EXPECT_EQ(p.ia.events, (Events{{k6, 1}}));
  // Removing the partial file would take away the symbolic link here, so the link itself is
  // checked as well as the device behind it.
  EXPECT_TRUE(fs::is_symlink("full"));
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(FileTransferTest, SenderDataFollowsTheIdOfTheOffer) {
  Pair p;
  writeFileBytes("src.bin", patternBytes(10));
  // sendFile takes ownership of this stream, so the test does not delete it.
  TVex_BitStream* data = new TVex_BitStream(0);
  data->addInt(5, 3);
  p.ib.answer = false;
  p.a.node->sendFile("src.bin", nullptr, kFileCid, data, 1.0f);
  send(p.a, p.b, 200);
  EXPECT_EQ(p.ib.offerData, (std::vector<std::uint32_t>{3}));
  ASSERT_TRUE(p.b.node->checkEventWaiting());
  eTVex_Event kind;
  TVex_BitStream* s = p.b.node->getNextEvent(&kind, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kind, k4);
  // The application's stream begins with the 32-bit transfer id, and the sender's three bits
  // follow directly, without padding.
  EXPECT_EQ(s->getInt(32), 1u);
  EXPECT_EQ(s->getInt(3), 5u);
  EXPECT_FALSE(s->hasReadFailed());
  p.b.node->checkEventWaiting();
}

// ---------------------------------------------------------------- chunks

struct ShareCase {
  const char* name;
  float share;
  std::uint32_t chunk;  // with a budget of 200
  // True when sendFile logs that the share lies outside its range. Being cut down is not enough:
  // 2.5 and infinity become 1.0 silently, while 0, -1 and NaN are replaced by 1.0 with a warning.
  bool warns;
};

// The expected chunk is share times 200, so 0.5 gives 100. A share of 0.001 gives 0.2, which is
// raised to one byte, since a chunk of 0 would never finish the file.
const ShareCase kShares[] = {
    {"All", 1.0f, 200, false},
    {"Half", 0.5f, 100, false},
    {"AboveOne", 2.5f, 200, false},
    {"Zero", 0.0f, 200, true},
    {"Negative", -1.0f, 200, true},
    {"NaN", std::numeric_limits<float>::quiet_NaN(), 200, true},
    {"Infinite", std::numeric_limits<float>::infinity(), 200, false},
    {"TinyStillMoves", 0.001f, 1, false},
};

// The fixture already derives from the test base class, so only the parameter interface is added.
// TestWithParam would bring in that base a second time.
class ChunkShare : public FileTransferTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ChunkShare, ChunkIsTheShareOfTheFreeRoom) {
  const ShareCase& c = GetParam();
  Pair p;
  // The file is exactly three chunks long whatever the share, for example 300 bytes for a half and
  // 3 bytes for the tiniest. Three equal counts are therefore expected, with no shorter one at the
  // end.
  writeFileBytes("src.bin", patternBytes(c.chunk * 3));
  p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, c.share);
  EXPECT_EQ(nodeLogContains("outside (0, 1], 1.0 used"), c.warns);
  run(p, 200);
  EXPECT_EQ(m_countsB, std::vector<std::uint32_t>(3, c.chunk));
  EXPECT_EQ(readFileBytes("copy.bin"), patternBytes(c.chunk * 3));
  EXPECT_EQ(p.ia.events, (Events{{k7, 1}}));
}

// The lambda turns the case label into the test's name, so labels must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ChunkShare, ::testing::ValuesIn(kShares),
                         [](const ::testing::TestParamInfo<ShareCase>& i) { return std::string(i.param.name); });

TEST_F(FileTransferTest, FullPacketCarriesNoChunkAndTheRoomShrinksWithItsContent) {
  Pair p;
  startAccepted(p, 1000);
  TVex_Node_ConnState* link = p.a.rec->findLink(kFileCid);
  ASSERT_TRUE(p.a.rec->fileChunkDue(link));
  // A packet whose budget is used up takes nothing, however large the share.
  TVex_BitStream full(100);
  full.addBuffer(patternBytes(100).data(), 100);
  std::vector<SentEventRecord> sent;
  // pack returns false when nothing was added. The transferred count must stay 0 too, or the bytes
  // read for a chunk that was never sent would be missing from the file.
  EXPECT_FALSE(pack(p.a, full, sent));
  EXPECT_EQ(p.a.node->getFileInfo(kFileCid, 1)->transferred, 0u);
  // 60 of 100 bytes used: the chunk takes the 40 left.
  TVex_BitStream part(100);
  part.addBuffer(patternBytes(60).data(), 60);
  EXPECT_TRUE(pack(p.a, part, sent));
  EXPECT_EQ(p.a.node->getFileInfo(kFileCid, 1)->transferred, 40u);
  // The last argument tells whether the packets were lost. With false they count as delivered,
  // which leaves no event in flight when the pair is destroyed.
  resolve(p.a, sent, false);
}

// An ordered event keeps its place in the window until its packet is resolved, and the window
// spans eight sequence numbers. A chunk is an ordered event, so the window limits chunks even when
// a packet has room.
TEST_F(FileTransferTest, ChunksWaitWhileTheOrderedWindowIsFull) {
  Pair p;
  startAccepted(p, 2000);
  // Eight packets unresolved in a row leave eight ordered events in flight.
  std::vector<SentEventRecord> held;
  for (int i = 0; i < 8; ++i) {
    TVex_BitStream packet(100);
    pack(p.a, packet, held);
  }
  // Eight packets with 100 free bytes each have carried one chunk each: 8 * 100 = 800.
  EXPECT_EQ(p.a.node->getFileInfo(kFileCid, 1)->transferred, 800u);
  TVex_BitStream packet(100);
  std::vector<SentEventRecord> none;
  // This packet is empty, so lack of room cannot be the cause. Its records go to a list of their
  // own, which keeps held to the eight packets reported lost below.
  EXPECT_FALSE(pack(p.a, packet, none));
  EXPECT_EQ(p.a.node->getFileInfo(kFileCid, 1)->transferred, 800u);
  // Lost, resent in order, and the file still arrives whole.
  resolve(p.a, held, true);
  run(p, 200);
  EXPECT_EQ(readFileBytes("copy.bin"), patternBytes(2000));
}

TEST_F(FileTransferTest, RateIsTheBytesOfTheLastPeriodOfMoreThanASecond) {
  Pair p;
  // The clock is held still, so time moves only when an offset is set and the limits below can be
  // met to the millisecond.
  tvexHoldTimeForTesting(true);
  tvexSetTimeOffsetForTesting(5000);
  // The transfer starts after the clock is set, so its first measuring period begins at 5000.
  startAccepted(p, 1000);
  const TVex_FileTransferInfo* out = p.a.node->getFileInfo(kFileCid, 1);
  const TVex_FileTransferInfo* in = p.b.node->getFileInfo(kFileCid, 1);
  send(p.a, p.b, 200);
  EXPECT_EQ(out->bps, 0u);
  EXPECT_EQ(in->bps, 0u);
  tvexSetTimeOffsetForTesting(5000 + 1001);
  send(p.a, p.b, 200);
  // The figure is the plain byte count of the period, 200 sent at offset 5000 and 200 at 6001. It
  // is not divided by the 1.001 seconds, which would give 399.
  EXPECT_EQ(out->bps, 400u);
  EXPECT_EQ(in->bps, 400u);
  send(p.a, p.b, 200);
  // A new period began with the last update. These 200 bytes count towards it, and the old figure
  // stands until it is over.
  EXPECT_EQ(out->bps, 400u);
  EXPECT_EQ(out->transferred, 600u);
  // Exactly a second is not enough.
  tvexSetTimeOffsetForTesting(5000 + 1001 + 1000);
  send(p.a, p.b, 200);
  EXPECT_EQ(out->bps, 400u);
  tvexSetTimeOffsetForTesting(5000 + 1001 + 1001);
  send(p.a, p.b, 200);
  // The period that began at 6001 is now 1001 ms old and holds three chunks, sent at 6001, 7001
  // and 7002: 3 * 200 = 600.
  EXPECT_EQ(out->bps, 600u);
}

TEST_F(FileTransferTest, TwentyPercentLossStillDeliversTheFileIntact) {
  Pair p;
  // The seed fixes which packets are lost, so a failure can be repeated. The messages print it for
  // that purpose.
  const std::uint32_t seed = 20240613;
  // 300 * 1024 bytes are 307200, at least 342 packets of 900 bytes. With a fifth of them lost,
  // re-sending and the wrap of the sequence numbers are exercised many times.
  std::vector<char> bytes = patternBytes(300 * 1024, 7);
  writeFileBytes("big.bin", bytes);
  p.a.node->sendFile("big.bin", "copy.bin", kFileCid, nullptr, 1.0f);
  int rounds = run(p, 900, 20000, 0.2, seed);
  // Reaching the limit of rounds means that the transfer stalled, so the count must stay below it.
  EXPECT_LT(rounds, 20000) << "seed " << seed;
  EXPECT_EQ(readFileBytes("copy.bin"), bytes) << "seed " << seed;
  EXPECT_EQ(p.ia.events, (Events{{k7, 1}}));
  EXPECT_EQ(p.ib.events.back(), (FileEvent{k7, 1}));
}

// ---------------------------------------------------------------- both ways

// a offers a.bin, b offers b.bin, both under id 1; each accepts into from_<peer>.bin.
void bothWays(FilePair& p, std::size_t aBytes, std::size_t bBytes) {
  // The two patterns have different seeds, so bytes written to the wrong file would show in the
  // comparison.
  writeFileBytes("a.bin", patternBytes(aBytes, 1));
  writeFileBytes("b.bin", patternBytes(bBytes, 2));
  p.ia.acceptPath = "from_b.bin";
  p.ib.acceptPath = "from_a.bin";
  // Each node numbers its own transfers, so both calls return 1 and every later event on the link
  // names id 1, whichever direction it belongs to.
  EXPECT_EQ(p.a.node->sendFile("a.bin", nullptr, kFileCid, nullptr, 1.0f), 1u);
  EXPECT_EQ(p.b.node->sendFile("b.bin", nullptr, kFileCid, nullptr, 1.0f), 1u);
}

// Counts by kind alone. The id could not tell the two directions apart, as both are 1 in the tests
// that use this.
long countOf(const FileInterceptor& i, eTVex_Event kind) {
  std::vector<eTVex_Event> kinds = i.kinds();
  return static_cast<long>(std::count(kinds.begin(), kinds.end(), kind));
}

TEST_F(FileTransferTest, BothDirectionsWithTheSameIdDoNotMix) {
  Pair p;
  bothWays(p, 3000, 2000);
  run(p, 300);
  EXPECT_EQ(readFileBytes("from_a.bin"), patternBytes(3000, 1));
  EXPECT_EQ(readFileBytes("from_b.bin"), patternBytes(2000, 2));
  for (FileInterceptor* i : {&p.ia, &p.ib}) {
    EXPECT_EQ(countOf(*i, k4), 1);
    EXPECT_EQ(countOf(*i, k6), 0);
    // Its own file's end and the peer's.
    EXPECT_EQ(countOf(*i, k7), 2);
  }
}

// An abort on the wire is an id and a bit, with nothing to say which node gave out the id. When
// transfer 1 is open in both directions the receiver cannot tell which one is meant, so it ends
// both, and the side giving up does the same.
TEST_F(FileTransferTest, AnAbortThatCouldNameEitherDirectionEndsBoth) {
  Pair p;
  bothWays(p, 5000, 5000);
  run(p, 200, 5);
  fs::resize_file("a.bin", 100);
  run(p, 200);
  // a's read fails: both of a's transfers with id 1 end, and both of b's.
  for (FileInterceptor* i : {&p.ia, &p.ib}) {
    EXPECT_EQ(countOf(*i, k6), 2);
    // The transfer of b.bin could still have been read to its end, but it goes down with the
    // other, so neither side reports a completion.
    EXPECT_EQ(countOf(*i, k7), 0);
  }
  EXPECT_FALSE(fs::exists("from_a.bin"));
  EXPECT_FALSE(fs::exists("from_b.bin"));
  EXPECT_TRUE(idle(p.a));
  EXPECT_TRUE(idle(p.b));
}

// ---------------------------------------------------------------- release and lifetime

TEST_F(FileTransferTest, EndEventsMayEndTheLinkUnderneath) {
  // The sender's own completion, raised while its packet is written.
  {
    Pair p;
    writeFileBytes("src.bin", patternBytes(500));
    p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f);
    p.a.node->sendFile("src.bin", "copy2.bin", kFileCid, nullptr, 1.0f);
    // The callback removes the link while the node is still working on it, so any pointer to the
    // link held across the event is dead once the callback returns.
    p.ia.onEnd = [&](std::uint32_t) { p.a.rec->removeConnection(kFileCid, true); };
    run(p, 200);
    // The second file was still waiting. It goes away with the link and raises no end event of its
    // own.
    EXPECT_EQ(p.ia.events, (Events{{k7, 1}}));
    EXPECT_EQ(p.a.rec->findLink(kFileCid), nullptr);
  }
  // The receiver's abort of a chunk past the size.
  {
    Pair p;
    p.ib.onEnd = [&](std::uint32_t) { p.b.rec->removeConnection(kFileCid, true); };
    // Five bytes arrive for an offer of two, so the receiver aborts on the first chunk. No k5 is
    // raised, only the k6 whose callback removes the link.
    inject(p.b, {{k4, peerOffer("x.bin", 2, 3)}, {k5, peerChunk(3, 5, patternBytes(5))}});
    EXPECT_EQ(p.ib.events, (Events{{k4, 3}, {k6, 3}}));
    EXPECT_EQ(p.b.rec->findLink(kFileCid), nullptr);
  }
  // Both directions ended by one abort.
  {
    Pair p;
    bothWays(p, 5000, 5000);
    run(p, 200, 5);
    p.ib.onEnd = [&](std::uint32_t) { p.b.rec->removeConnection(kFileCid, true); };
    fs::resize_file("a.bin", 100);
    run(p, 200);
    EXPECT_EQ(p.b.rec->findLink(kFileCid), nullptr);
    // Its own abort went first and ended the link; the peer's is still told.
    EXPECT_EQ(countOf(p.ib, k6), 2);
  }
  // The three pairs share one directory. Only the four source files and the copy finished before
  // its link was removed remain: copy.bin stays, while copy2.bin, x.bin and both from_ files are
  // absent.
  EXPECT_EQ(workFiles(), (std::vector<std::string>{"a.bin", "b.bin", "copy.bin", "src.bin"}));
}

TEST_F(FileTransferTest, DiscardedEndEventForgetsTheTransferAtOnce) {
  Pair p;
  writeFileBytes("src.bin", patternBytes(300));
  // The receiving application now turns its end events away instead of queueing them, so there is
  // no later moment of taking the event to which the release could be tied.
  p.ib.keepEnds = false;
  p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f);
  // The queues are left alone during the run, so the record checked below is gone because of the
  // discarded event.
  run(p, 200, 20000, 0.0, 1, false);
  EXPECT_EQ(p.ib.events.back(), (FileEvent{k7, 1}));
  EXPECT_EQ(p.b.node->getFileInfo(kFileCid, 1)->id, 0u);
  // The sender may offer the same id again: it is no repeat.
  inject(p.b, {{k4, peerOffer("again.bin", 5, 1)}});
  EXPECT_EQ(p.ib.events.back(), (FileEvent{k4, 1}));
  p.a.node->checkEventWaiting();
  p.b.node->checkEventWaiting();
}

TEST_F(FileTransferTest, LinkEndingMidTransferDeletesThePartialFile) {
  Pair p;
  writeFileBytes("src.bin", patternBytes(5000));
  writeFileBytes("done.bin", patternBytes(10));
  p.a.node->sendFile("done.bin", "done_copy.bin", kFileCid, nullptr, 1.0f);
  p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f);
  // Eight rounds finish the 10-byte file and begin the second, which needs 25 data packets and so
  // is cut off in the middle.
  run(p, 200, 8);
  ASSERT_TRUE(fs::exists("copy.bin"));
  ASSERT_TRUE(fs::exists("done_copy.bin"));
  EXPECT_TRUE(p.b.rec->removeConnection(kFileCid, true));
  EXPECT_TRUE(p.a.rec->removeConnection(kFileCid, true));
  EXPECT_FALSE(fs::exists("copy.bin"));
  // A file that arrived whole stays.
  EXPECT_EQ(readFileBytes("done_copy.bin"), patternBytes(10));
}

TEST_F(FileTransferTest, NodeDestroyedMidTransferClosesEverything) {
  // The source is written outside the inner block, so it outlives the pair. Both nodes are
  // destroyed at the closing brace, with events still queued and a second file waiting.
  writeFileBytes("src.bin", patternBytes(5000));
  {
    Pair p;
    p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f);
    p.a.node->sendFile("src.bin", "copy2.bin", kFileCid, nullptr, 1.0f);
    run(p, 200, 5, 0.0, 1, false);
  }
  EXPECT_FALSE(fs::exists("copy.bin"));
  EXPECT_EQ(workFiles(), (std::vector<std::string>{"src.bin"}));
}

// ---------------------------------------------------------------- the application's calls

TEST_F(FileTransferTest, AnOfferIsAnsweredOnceAndNeverThroughAnOutgoingId) {
  Pair p;
  writeFileBytes("src.bin", patternBytes(10));
  p.ib.answer = false;
  p.a.node->sendFile("src.bin", "copy.bin", kFileCid, nullptr, 1.0f);
  send(p.a, p.b, 200);
  // A null path with an acceptance means the offered name, so this opens copy.bin in the working
  // directory.
  p.b.node->acceptFile(kFileCid, 1, nullptr, true);
  // Four bytes are put in the opened file from outside. A second answer that opened it again for
  // writing would cut it to 0, which the size check below would catch.
  writeFileBytes("copy.bin", patternBytes(4));
  g_nodeLog.clear();
  p.b.node->acceptFile(kFileCid, 1, nullptr, true);
  p.b.node->acceptFile(kFileCid, 1, "other.bin", false);
  EXPECT_TRUE(nodeLogHas("! WARNING: TVex_Node::acceptFile(): unknown transfer: srcID[5]/transferID[1]"));
  // Not reopened: what the first answer opened was not truncated again.
  EXPECT_EQ(fs::file_size("copy.bin"), 4u);
  EXPECT_FALSE(fs::exists("other.bin"));
  std::vector<WireEvent> answers = queuedBy(p.b);
  // Three calls were made but one answer is queued, so the two late ones reach neither the disk
  // nor the peer.
  ASSERT_EQ(answers.size(), 1u);
  // The sender's own id names no offer there.
  g_nodeLog.clear();
  p.a.node->acceptFile(kFileCid, 1, "src.bin", true);
  EXPECT_TRUE(nodeLogHas("! WARNING: TVex_Node::acceptFile(): unknown transfer: srcID[5]/transferID[1]"));
  EXPECT_EQ(readFileBytes("src.bin"), patternBytes(10));
  p.a.node->acceptFile(77, 1, nullptr, true);
  EXPECT_TRUE(nodeLogHas("! WARNING: TVex_Node::acceptFile(): unknown connection: srcID[77]/transferID[1]"));
}

struct SendRefusal {
  const char* name;
  const char* path;
  // Null offers the last component of path in its place.
  const char* offered;
  std::uint32_t cid;
  std::uint32_t dataBytes;
  // The exact log line expected. Each refusal has its own wording or value, so a case cannot pass
  // by being refused for another reason.
  const char* line;
};

// The table below keeps a pointer into this string, so it must be defined first and must not
// change. 600 characters exceed the limit of 511, the largest value a 9-bit length can hold.
const std::string kLongName(600, 'n');

const SendRefusal kSendRefusals[] = {
    {"UnknownConnection", "src.bin", nullptr, 99, 4, "! ERROR: TVex_Node::sendFile(): unknown connection: 99"},
    {"MissingFile", "nothing.bin", nullptr, kFileCid, 4, "! ERROR: TVex_Node::sendFile(): cannot open file: nothing.bin"},
    {"NullPath", nullptr, "x.bin", kFileCid, 4, "! ERROR: TVex_Node::sendFile(): cannot open file: "},
    {"Directory", "sub", nullptr, kFileCid, 4, "! ERROR: TVex_Node::sendFile(): unable to retrieve filesize for: sub"},
    {"NameTooLong", "src.bin", kLongName.c_str(), kFileCid, 4,
     "! ERROR: TVex_Node::sendFile(): name longer than 511 characters: src.bin"},
    {"NameOfADirectory", "src.bin", "dir/", kFileCid, 4,
     "! ERROR: TVex_Node::sendFile(): name holds no file name: src.bin"},
    {"NameOfTheParent", "src.bin", "..", kFileCid, 4,
     "! ERROR: TVex_Node::sendFile(): name holds no file name: src.bin"},
    {"DataTooLarge", "src.bin", nullptr, kFileCid, 900,
     "! ERROR: TVex_Node::sendFile(): name and data exceed the largest event: src.bin"},
};

class SendFileRefusal : public FileTransferTest, public ::testing::WithParamInterface<SendRefusal> {};

TEST_P(SendFileRefusal, ReturnsZeroLogsAndTakesTheData) {
  const SendRefusal& c = GetParam();
  Pair p;
  writeFileBytes("src.bin", patternBytes(10));
  fs::create_directory("sub");
  // The test never deletes this stream: sendFile takes it over even when it refuses the call.
  TVex_BitStream* data = new TVex_BitStream(0);
  data->addBuffer(patternBytes(c.dataBytes).data(), static_cast<std::uint16_t>(c.dataBytes));
  EXPECT_EQ(p.a.node->sendFile(c.path, c.offered, c.cid, data, 1.0f), 0u);
  EXPECT_TRUE(nodeLogHas(c.line)) << (g_nodeLog.empty() ? "" : g_nodeLog.back());
  // The refusal is purely local, and nothing is queued that the peer could see.
  EXPECT_TRUE(queuedBy(p.a).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SendFileRefusal, ::testing::ValuesIn(kSendRefusals),
                         [](const ::testing::TestParamInfo<SendRefusal>& i) { return std::string(i.param.name); });

TEST_F(FileTransferTest, FilesOfFourGibibytesAreRefused) {
  Pair p;
  std::error_code ec;
  { std::ofstream("huge.bin"); }
  // 0x100000000 is one more than a 32-bit size can hold and would turn into 0 if cut to 32 bits.
  // The file is sparse, so it needs almost no disk space, and the test is skipped where the file
  // system cannot do this.
  fs::resize_file("huge.bin", 0x100000000ull, ec);
  if (ec) GTEST_SKIP() << "no sparse file: " << ec.message();
  EXPECT_EQ(p.a.node->sendFile("huge.bin", nullptr, kFileCid, nullptr, 1.0f), 0u);
  EXPECT_TRUE(nodeLogHas("! ERROR: TVex_Node::sendFile(): unable to retrieve filesize for: huge.bin"));
  fs::resize_file("huge.bin", 0xFFFFFFFFull, ec);
  // The largest size that fits, 4294967295, is accepted. The id is 1, so the refused call before
  // it used none up.
  EXPECT_EQ(p.a.node->sendFile("huge.bin", nullptr, kFileCid, nullptr, 1.0f), 1u);
  EXPECT_EQ(p.a.node->getFileInfo(kFileCid, 1)->size, 0xFFFFFFFFu);
}

TEST_F(FileTransferTest, WithoutANameOnlyTheLastComponentIsOffered) {
  Pair p;
  fs::create_directories("deep/er");
  writeFileBytes("deep/er/file.txt", patternBytes(3));
  p.a.node->sendFile("deep/er/file.txt", nullptr, kFileCid, nullptr, 1.0f);
  std::vector<WireEvent> request = queuedBy(p.a);
  ASSERT_EQ(request.size(), 1u);
  std::string name = "file.txt";
  std::string bits = lsb(static_cast<std::uint32_t>(name.size()), 9);
  for (char ch : name) bits += lsb(static_cast<std::uint8_t>(ch), 8);
  EXPECT_EQ(request[0].body, bits + lsb(3, 32) + lsb(1, 32));
  // The full path stays in the sender's own record. The peer is sent file.txt and learns nothing
  // of the directories.
  EXPECT_STREQ(p.a.node->getFileInfo(kFileCid, 1)->path, "deep/er/file.txt");
}

// ---------------------------------------------------------------- bodies on the wire

TEST_F(FileTransferTest, BodiesAreWrittenAsTheirTablesSay) {
  Pair p;
  // The values include bytes with the high bit set and a zero at the end, so sign extension or
  // treating the data as text would show.
  std::vector<char> bytes = {'\x01', '\x80', '\x7f', '\xff', '\x00'};
  writeFileBytes("src.bin", bytes);
  TVex_BitStream* data = new TVex_BitStream(0);
  data->addInt(5, 3);  // 101
  p.a.node->sendFile("src.bin", "ab", kFileCid, data, 1.0f);
  // Request: name (9-bit length, 8 bits a character), size, id, data unaligned.
  std::vector<WireEvent> w = queuedBy(p.a);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, k4);
  EXPECT_TRUE(w[0].ordered);
  // The body is 9 + 16 + 32 + 32 + 3 = 92 bits. The length counts characters, and no terminating
  // zero is sent.
  EXPECT_EQ(w[0].body, lsb(2, 9) + lsb('a', 8) + lsb('b', 8) + lsb(5, 32) + lsb(1, 32) + "101");
  // Answer: id, accept bit.
  p.ib.answer = false;
  inject(p.b, {{k4, peerOffer("x.bin", 5, 9)}, {k4, peerOffer("y.bin", 5, 10)}});
  p.ib.events.clear();
  p.b.node->acceptFile(kFileCid, 9, nullptr, true);
  p.b.node->acceptFile(kFileCid, 10, nullptr, false);
  w = queuedBy(p.b);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].kind, k6);
  EXPECT_TRUE(w[0].ordered);
  EXPECT_EQ(w[0].body, lsb(9, 32) + "1");
  EXPECT_EQ(w[1].body, lsb(10, 32) + "0");
  // Data: id, 16-bit count, then the bytes from the byte boundary (here at 48 bits).
  inject(p.a, {{k6, peerAnswer(1, true)}});
  w = queuedBy(p.a);
  // One call collects what a single packet takes, so the chunk comes alone here and the completion
  // follows with the next call.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, k5);
  EXPECT_TRUE(w[0].ordered);
  EXPECT_EQ(w[0].body, lsb(1, 32) + lsb(5, 16) + bytesBits(bytes));
  // Complete: id. Raised on the sender too.
  w = queuedBy(p.a);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, k7);
  EXPECT_TRUE(w[0].ordered);
  EXPECT_EQ(w[0].body, lsb(1, 32));
  EXPECT_EQ(p.ia.events, (Events{{k7, 1}}));
  // Abort: id, bit 0, raised on the side that gives up as well.
  inject(p.b, {{k5, peerChunk(9, 6, patternBytes(6))}});
  w = queuedBy(p.b);
  ASSERT_EQ(w.size(), 1u);
  // Six bytes came for a file of five, so the whole chunk is turned down. Acceptance and abort
  // share the kind k6, and only the last bit tells them apart.
  EXPECT_EQ(w[0].kind, k6);
  EXPECT_EQ(w[0].body, lsb(9, 32) + "0");
  EXPECT_EQ(p.ib.events, (Events{{k6, 9}}));
}

// ---------------------------------------------------------------- names a peer offers

struct NameCase {
  const char* label;
  // A std::string and not a plain pointer, because one case holds a zero byte in the middle and
  // needs its length given.
  std::string offered;
  const char* kept;  // null: dropped or refused, no file
};

// The kept name is what follows the last slash, backslash or drive colon, with control bytes
// turned into underscores: "\n\r\x1b[31mred" gives three underscores and then "[31mred". A zero
// byte ends the name before separators are looked for, so "x\0/../../y" gives x and not y. If
// nothing, "." or ".." is left, no file may be created.
const NameCase kNames[] = {
    {"Nested", "a/b/c.txt", "c.txt"},
    {"BackslashParents", "..\\..\\x", "x"},
    {"Absolute", "/etc/passwd", "passwd"},
    {"DriveAndBackslashes", "C:\\t\\y", "y"},
    {"DriveOnly", "C:", nullptr},
    {"DriveRelative", "d:rel.txt", "rel.txt"},
    {"DriveThenParent", "C:..", nullptr},
    {"ParentThenDots", "a/../../b", "b"},
    {"Parent", "..", nullptr},
    {"Current", ".", nullptr},
    {"TrailingParent", "x/..", nullptr},
    {"Empty", "", nullptr},
    {"Directory", "d/", nullptr},
    {"MixedSeparators", "a\\b/c\\d.bin", "d.bin"},
    {"ZeroCutsTheName", std::string("x\0/../../y", 10), "x"},
    {"ThreeDotsIsAName", "...", "..."},
    {"ControlBytes", "\n\r\x1b[31mred", "___[31mred"},
    {"DeleteAndTab", "a\x7f" "b\tc", "a_b_c"},
    {"ControlBytesAfterTheLastSeparator", "\x01/\x1f.txt", "_.txt"},
    {"HighBytesStay", "caf\xc3\xa9", "caf\xc3\xa9"},
    // Longer than any file name the system takes: the open fails, a refusal.
    {"TooLongForTheSystem", std::string(300, 'z'), nullptr},
};

TEST_F(FileTransferTest, OfferedNamesNeverLeaveTheWorkingDirectory) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.label);
    {
      Pair p;
      p.ib.answer = false;
      inject(p.b, {{k4, peerOffer(c.offered, 3, 1)}});
      const TVex_FileTransferInfo* info = p.b.node->getFileInfo(kFileCid, 1);
      if (c.kept) {
        EXPECT_EQ(p.ib.events, (Events{{k4, 1}}));
        ASSERT_NE(info->path, nullptr);
        EXPECT_STREQ(info->path, c.kept);
        // What the application passes back writes only here.
        p.b.node->acceptFile(kFileCid, 1, info->path, true);
        inject(p.b, {{k5, peerChunk(1, 3, patternBytes(3))}, {k7, peerComplete(1)}});
        EXPECT_EQ(p.ib.events.back(), (FileEvent{k7, 1}));
        // The listing must hold this one name, so a second file or a directory made on the way
        // would fail the case too.
        EXPECT_EQ(workFiles(), (std::vector<std::string>{c.kept}));
        EXPECT_EQ(readFileBytes(c.kept), patternBytes(3));
      } else {
        // A case without a kept name can end in two ways. Either the offer was dropped and the
        // lookup gives id 0, or it was filed and the open fails, which must send a refusal.
        if (info->id != 0) {
          p.b.node->acceptFile(kFileCid, 1, nullptr, true);
          EXPECT_EQ(queuedBy(p.b).back().body, lsb(1, 32) + "0");
        }
        EXPECT_TRUE(workFiles().empty());
      }
      p.b.node->checkEventWaiting();
    }
    // The pair is destroyed by now, so its files are closed and the next case begins with an empty
    // directory.
    for (const auto& e : fs::directory_iterator(m_work)) fs::remove_all(e.path());
  }
}

// ---------------------------------------------------------------- hostile senders

// b holds an outgoing transfer 1 ("mine.bin", 10 bytes, offered) and an
// accepted incoming transfer 7 ("in.bin", 10 bytes announced) when each
// case's events arrive from a.
using Injected = std::vector<std::pair<eTVex_Event, TVex_BitStream*>>;

struct HostileCase {
  const char* label;
  // A function, not a finished list, because the streams are allocated objects that inject takes
  // over. They are built when the case runs, after the counters have been reset.
  std::function<Injected()> events;
  Events seen;               // by b's application, after the setup
  std::int64_t inBinBytes;   // -1: in.bin is gone
  const char* answerToPeer;  // body of the one event b queues, or null for none
  const char* logPart;       // null: no line asked for
};

Injected offers(std::uint32_t first, std::uint32_t n) {
  Injected out;
  // Each offer has its own name and a size of one byte, and the ids run upwards from first:
  // offers(100, 17) gives 100 to 116.
  for (std::uint32_t i = 0; i < n; ++i) out.push_back({k4, peerOffer("f" + std::to_string(i), 1, first + i)});
  return out;
}

Events offerEvents(std::uint32_t first, std::uint32_t n) {
  Events out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back({k4, first + i});
  return out;
}

// The one reply the cases expect: id 7 with bit 0, the receiver giving up the transfer. It is
// defined before the table, which keeps a pointer into it.
const std::string kAbort7 = lsb(7, 32) + "0";

// Three outcomes for in.bin recur. A malformed or unmatched event is dropped: the file stays at 0
// bytes, still open, and the peer gets no reply. Data or a completion that contradicts the
// announced size ends transfer 7, deletes the file and sends an abort. An abort from the peer also
// deletes it but is not answered. Of seventeen offers, 100 to 115 are filed and 116 is dropped.
const HostileCase kHostile[] = {
    {"ChunkBeforeAcceptance", [] { return Injected{{k4, peerOffer("late.bin", 10, 5)}, {k5, peerChunk(5, 10, patternBytes(10))}}; },
     {{k4, 5}}, 0, nullptr, nullptr},
    {"RefusalOfOurOffer", [] { return Injected{{k6, peerAnswer(1, false)}}; }, {{k6, 1}}, 0, nullptr, nullptr},
    {"ChunkForOurOutgoingId", [] { return Injected{{k5, peerChunk(1, 10, patternBytes(10))}}; }, {}, 0,
     nullptr, nullptr},
    {"OfferWithIdZero", [] { return Injected{{k4, peerOffer("zero.bin", 10, 0)}}; }, {}, 0, nullptr,
     "offer with id 0"},
    {"OfferWithTheLargestId", [] { return Injected{{k4, peerOffer("max.bin", 10, 0xFFFFFFFF)}}; },
     {{k4, 0xFFFFFFFF}}, 0, nullptr, nullptr},
    {"RepeatedOffer", [] { return Injected{{k4, peerOffer("other.bin", 99, 7)}}; }, {}, 0, nullptr,
     "offer repeats an id already offered"},
    {"SeventeenUnansweredOffers", [] { return offers(100, 17); }, offerEvents(100, 16), 0, nullptr,
     "too many unanswered offers"},
    {"RepeatedCompletion",
     [] { return Injected{{k5, peerChunk(7, 10, patternBytes(10))}, {k7, peerComplete(7)}, {k7, peerComplete(7)}}; },
     {{k5, 7}, {k7, 7}}, 10, nullptr, nullptr},
    {"CompletionBeforeTheLastByte",
     [] { return Injected{{k5, peerChunk(7, 4, patternBytes(4))}, {k7, peerComplete(7)}}; },
     {{k5, 7}, {k6, 7}}, -1, kAbort7.c_str(), "file completed before its last byte"},
    {"CountLargerThanThePayload", [] { return Injected{{k5, peerChunk(7, 10, patternBytes(4))}}; }, {},
     0, nullptr, "file data claims more bytes than it carries"},
    {"CountOfTheLargestChunkWithNothing", [] { return Injected{{k5, peerChunk(7, 65535, {})}}; }, {}, 0,
     nullptr, "file data claims more bytes than it carries"},
    {"BytesBeyondTheSize", [] { return Injected{{k5, peerChunk(7, 11, patternBytes(11))}}; },
     {{k6, 7}}, -1, kAbort7.c_str(), "file data goes past the size offered"},
    {"BeyondTheSizeInTwoChunks",
     [] { return Injected{{k5, peerChunk(7, 6, patternBytes(6))}, {k5, peerChunk(7, 6, patternBytes(6))}}; },
     {{k5, 7}, {k6, 7}}, -1, kAbort7.c_str(), "file data goes past the size offered"},
    {"ChunkOfZeroBytes", [] { return Injected{{k5, peerChunk(7, 0, {})}}; }, {}, 0, nullptr, nullptr},
    {"DataForAnUnknownTransfer", [] { return Injected{{k5, peerChunk(42, 3, patternBytes(3))}}; }, {},
     0, nullptr, nullptr},
    {"ChunkAfterTheEnd",
     [] { return Injected{{k6, peerAnswer(7, false)}, {k5, peerChunk(7, 3, patternBytes(3))}}; },
     {{k6, 7}}, -1, nullptr, nullptr},
    {"RepeatedAbort", [] { return Injected{{k6, peerAnswer(7, false)}, {k6, peerAnswer(7, false)}}; },
     {{k6, 7}}, -1, nullptr, nullptr},
    {"AbortOfAnUnansweredOffer",
     [] { return Injected{{k4, peerOffer("p.bin", 3, 5)}, {k6, peerAnswer(5, false)}}; }, {{k4, 5}}, 0,
     nullptr, nullptr},
    {"CompletionOfAnUnansweredOffer",
     [] { return Injected{{k4, peerOffer("p.bin", 0, 5)}, {k7, peerComplete(5)}}; }, {{k4, 5}}, 0,
     nullptr, nullptr},
    {"AcceptanceOfAnIncomingId", [] { return Injected{{k6, peerAnswer(7, true)}}; }, {}, 0, nullptr,
     nullptr},
    {"CompletionOfOurOutgoingId", [] { return Injected{{k7, peerComplete(1)}}; }, {}, 0, nullptr,
     nullptr},
    {"MalformedOffer", [] {
       TVex_BitStream* s = new TVex_BitStream(0);
       s->addInt(20, 9);  // a name of 20 characters that is not there
       return Injected{{k4, s}};
     }, {}, 0, nullptr, "malformed offer"},
    {"MalformedChunk", [] {
       TVex_BitStream* s = new TVex_BitStream(0);
       // The id names the open transfer 7 but the 16-bit count is missing, so the event is dropped
       // and the transfer lives on.
       s->addInt(7, 32);
       return Injected{{k5, s}};
     }, {}, 0, nullptr, "malformed file data"},
    {"EmptyAnswer", [] { return Injected{{k6, new TVex_BitStream(0)}}; }, {}, 0, nullptr,
     "malformed file answer"},
    {"EmptyCompletion", [] { return Injected{{k7, nullptr}}; }, {}, 0, nullptr,
     "malformed file completion"},
};

TEST_F(FileTransferTest, HostileSendersReachNoFileTheyWereNotGiven) {
  for (const HostileCase& c : kHostile) {
    SCOPED_TRACE(c.label);
    {
      Pair p;
      writeFileBytes("mine.bin", patternBytes(10, 3));
      ASSERT_EQ(p.b.node->sendFile("mine.bin", nullptr, kFileCid, nullptr, 1.0f), 1u);
      p.ib.answer = false;
      // The offered name points at the parent directory. Only in.bin may remain of it, which the
      // checks on the working directory rely on.
      inject(p.b, {{k4, peerOffer("../in.bin", 10, 7)}});
      p.b.node->acceptFile(kFileCid, 7, nullptr, true);
      // The result is thrown away on purpose. This drains the node's own offer and its acceptance,
      // so the later call returns only what the case itself caused.
      queuedBy(p.b);
      p.ib.events.clear();
      g_nodeLog.clear();
      // Reset just before the case's events are built, so the limit checked below covers the
      // handling of those events and not the setup.
      TestMemory::largestBlock = 0;

      inject(p.b, c.events());

      EXPECT_EQ(p.ib.events, c.seen);
      if (c.inBinBytes < 0) {
        EXPECT_FALSE(fs::exists("in.bin"));
      } else {
        ASSERT_TRUE(fs::exists("in.bin"));
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size("in.bin")), c.inBinBytes);
      }
      std::vector<WireEvent> answered = queuedBy(p.b);
      if (c.answerToPeer) {
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].kind, k6);
        EXPECT_EQ(answered[0].body, c.answerToPeer);
      } else {
        EXPECT_TRUE(answered.empty());
      }
      if (c.logPart) {
        EXPECT_TRUE(nodeLogContains(c.logPart));
      }
      // Our own transfer and file are untouched, and nothing else was written.
      EXPECT_EQ(p.b.node->getFileInfo(kFileCid, 1)->transferred, 0u);
      EXPECT_EQ(readFileBytes("mine.bin"), patternBytes(10, 3));
      for (const std::string& f : workFiles()) EXPECT_TRUE(f == "mine.bin" || f == "in.bin") << f;
      // Nothing a peer names sizes an allocation.
      EXPECT_LT(TestMemory::largestBlock, 8192u);
      p.b.node->checkEventWaiting();
    }
    for (const auto& e : fs::directory_iterator(m_work)) fs::remove_all(e.path());
  }
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  // Every open descriptor appears here as a symbolic link. The one used for this listing is
  // counted as well, but in both measurements, so it cancels out of the difference.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

// A peer whose every offer is accepted and that never sends their data holds
// no more files open than the bound; an ended transfer frees its place.
TEST_F(FileTransferTest, AcceptedFilesOpenAtOnceAreBoundedPerLink) {
  Pair p;
  p.ib.answer = false;
  const std::size_t before = openDescriptors();
  std::uint32_t id = 1;
  std::vector<std::string> answers;
  for (int round = 0; round < 6; ++round) {  // unanswered offers come at most 16 at a time
    Injected batch;
    // id is not advanced here. The loop that accepts the offers goes through the same sixteen
    // numbers and moves it on to the next batch.
    for (int k = 0; k < 16; ++k) batch.push_back({k4, peerOffer("f" + std::to_string(id + k), 1, id + k)});
    inject(p.b, batch);
    for (int k = 0; k < 16; ++k, ++id) p.b.node->acceptFile(kFileCid, id, nullptr, true);
    // The ordered window may hold back part of them for the next packet.
    for (std::vector<WireEvent> q = queuedBy(p.b); !q.empty(); q = queuedBy(p.b)) {
      for (const WireEvent& e : q) answers.push_back(e.body);
    }
  }
  ASSERT_EQ(answers.size(), 96u);
  for (std::uint32_t i = 1; i <= 96; ++i) {
    // Answers come in the order of the calls. The first 64 carry bit 1, and 65 to 96 carry bit 0
    // and leave no record behind.
    EXPECT_EQ(answers[i - 1], lsb(i, 32) + (i <= 64 ? "1" : "0")) << i;
    EXPECT_EQ(p.b.node->getFileInfo(kFileCid, i)->id, i <= 64 ? i : 0u) << i;
  }
  EXPECT_EQ(workFiles().size(), 64u);
  EXPECT_LE(openDescriptors() - before, 64u);
  EXPECT_TRUE(nodeLogHas(
      "! WARNING: TVex_Node::acceptFile(): 64 incoming files open already, refused: srcID[5]/transferID[65] (1 refused)"));
  std::size_t lines = 0;
  // The comparison adds 1 for each matching line. Every one of the 32 refusals is counted by the
  // node, but only those at powers of two are written out.
  for (const std::string& l : g_nodeLog) lines += l.find("incoming files open already") != std::string::npos;
  EXPECT_EQ(lines, 6u);  // 32 refusals: at 1, 2, 4, 8, 16 and 32

  // Transfer 1 was announced with one byte, so one chunk and a completion finish it. The check
  // that follows releases its record, and one of the 64 places is free for id 200.
  inject(p.b, {{k5, peerChunk(1, 1, patternBytes(1))}, {k7, peerComplete(1)}});
  p.b.node->checkEventWaiting();
  inject(p.b, {{k4, peerOffer("again", 1, 200)}});
  p.b.node->acceptFile(kFileCid, 200, nullptr, true);
  EXPECT_EQ(queuedBy(p.b).back().body, lsb(200, 32) + "1");
  EXPECT_EQ(p.b.node->getFileInfo(kFileCid, 200)->id, 200u);
  EXPECT_TRUE(fs::exists("again"));
}

TEST_F(FileTransferTest, AFloodOfRefusedEventsLogsSparingly) {
  Pair p;
  p.ib.answer = false;
  // Ids 0 to 99 ten times: only 1 to 16 are ever filed.
  for (int i = 0; i < 10; ++i) inject(p.b, offers(0, 100));
  std::size_t lines = 0;
  for (const std::string& l : g_nodeLog) lines += l.find("file event from connection 5 dropped") != std::string::npos;
  // 984 refusals: one line at each power of two.
  EXPECT_LE(lines, 11u);
  // The powers of two up to 984 run from 1 to 512, which makes ten lines. The two limits allow one
  // line either way.
  EXPECT_GE(lines, 9u);
  // The sixteen filed offers are never answered, so they hold all the places and nothing from the
  // nine later rounds reaches the application.
  EXPECT_EQ(p.ib.events.size(), 16u);
}

}  // namespace
