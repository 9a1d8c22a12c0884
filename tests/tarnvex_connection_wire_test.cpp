// Golden bit tests of the connection packet layouts. Expected strings are
// written by hand from the layout rules, one character per bit in the order
// the bits travel; numbers go least significant bit first.
#include <gtest/gtest.h>

#include <string>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_connection_wire.h"
#include "support/tarnvex_traffic.h"

using namespace tvex_wire;

namespace {

// Builds a stream from hand-written bits; a character other than '1' becomes a 0 bit.
TVex_BitStream fromBits(const std::string& bits) {
  TVex_BitStream bs(64);
  for (char c : bits) bs.addBool(c == '1');
  return bs;
}

struct PrefixCase {
  int type;
  const char* bits;
};

// No code is the start of another, so the reader knows where a prefix ends without a length. After
// "01" each further 0 moves on to the next type and a 1 ends the code; the last type has nine bits
// like the one before it and differs only in ending with 0.
const PrefixCase kPrefixes[] = {
    {TVEX_PKT_DATA, "1"},
    {TVEX_PKT_APPDATA, "00"},
    {TVEX_PKT_REQUEST, "011"},
    {TVEX_PKT_ACCEPT, "0101"},
    {TVEX_PKT_DENY, "01001"},
    {TVEX_PKT_DISCONNECT, "010001"},
    {TVEX_PKT_WRONGVERSION, "0100001"},
    {TVEX_PKT_LEVELREQUEST, "01000001"},
    {TVEX_PKT_LEVELRESULT, "010000001"},
    {TVEX_PKT_RATEREQUEST, "010000000"},
};

}  // namespace

TEST(ConnectionWire, TypePrefixesEncodeAndDecode) {
  for (const PrefixCase& c : kPrefixes) {
    SCOPED_TRACE(c.type);
    TVex_BitStream bs(8);
    ASSERT_TRUE(writeTypePrefix(&bs, c.type));
    EXPECT_EQ(bitsOf(bs), c.bits);
    // A trailing bit must not be consumed by the reader.
    bs.addBool(true);
    EXPECT_EQ(readTypePrefix(&bs), c.type);
    EXPECT_TRUE(bs.getBool());
    EXPECT_FALSE(bs.hasReadFailed());
  }
}

TEST(ConnectionWire, TypesWithoutSequencedPrefixAreRefused) {
  // A refused type must leave the stream empty, since a half-written prefix would be read as the
  // start of some other type.
  for (int type : {int(TVEX_PKT_NONE), int(TVEX_PKT_ACK), 12, -1}) {
    TVex_BitStream bs(8);
    EXPECT_FALSE(writeTypePrefix(&bs, type));
    EXPECT_EQ(bs.getBitCount(), 0u);
  }
}

TEST(ConnectionWire, TruncatedPrefixReadsAsNoType) {
  // Each string is the start of at least one valid code. "01000000", for example, still needs its
  // ninth bit to tell a level result from a rate request.
  for (const char* bits : {"", "0", "01", "0100", "01000000"}) {
    TVex_BitStream bs = fromBits(bits);
    EXPECT_EQ(readTypePrefix(&bs), TVEX_PKT_NONE) << bits;
    EXPECT_TRUE(bs.hasReadFailed());
  }
}

TEST(ConnectionWire, ConnectRequestGoldenBits) {
  TVex_BitStream bs(64);
  // Fields in order: version, reserved bit, packets per second, bytes per packet, class id width,
  // control id. On the wire 200 = 128 + 64 + 8 sets bits 3, 6 and 7, giving "0001001100000000";
  // the width 3 takes five bits and the control id 5 takes the three bits named by the last
  // argument.
  ConnectRequest req{kProtocolVersion, false, 15, 200, 3, 5};
  writeConnectRequest(&bs, req, 3);
  std::string expected = std::string("1100101") + lsb(2, 16) + "0" + "1111000000000000" +
                         "0001001100000000" + "11000" + "101";
  EXPECT_EQ(bitsOf(bs), expected);

  ConnectRequest back{};
  EXPECT_EQ(readConnectRequest(&bs, &back, 3), kRequestOk);
  EXPECT_EQ(back.version, 2);
  EXPECT_FALSE(back.reserved);
  EXPECT_EQ(back.packetsPerSecond, 15);
  EXPECT_EQ(back.bytesPerPacket, 200);
  EXPECT_EQ(back.classIdWidth, 3);
  EXPECT_EQ(back.controlId, 5);
}

TEST(ConnectionWire, ConnectRequestWithoutControlIdBits) {
  TVex_BitStream bs(64);
  // With a control id width of 0 the id 7 is dropped, and the packet ends with the five bits of
  // the class id width.
  writeConnectRequest(&bs, ConnectRequest{2, false, 1, 32, 0, 7}, 0);
  EXPECT_EQ(bitsOf(bs), std::string("1100101") + lsb(2, 16) + "0" + lsb(1, 16) + lsb(32, 16) + "00000");
}

// Another version or a set reserved bit is reported before the later fields are read, so a peer
// whose later layout differs still gets the right answer. Without the reserved bit the version
// cannot be judged yet and the request counts as short.
TEST(ConnectionWire, WrongVersionNeedsOnlyMagicVersionAndReservedBit) {
  struct Case {
    std::string bits;
    RequestReadResult result;
  } cases[] = {
      {"1100101" + lsb(3, 16) + "0", kRequestWrongVersion},
      {"1100101" + lsb(2, 16) + "1", kRequestWrongVersion},
      {"1100101" + lsb(2, 16), kRequestShort},
      {"1100101" + lsb(2, 16) + "0", kRequestShort},
  };
  for (const Case& c : cases) {
    TVex_BitStream bs = fromBits(c.bits);
    ConnectRequest req{};
    EXPECT_EQ(readConnectRequest(&bs, &req, 0), c.result) << c.bits;
  }
}

TEST(ConnectionWire, ConnectRequestReadFailures) {
  {
    // Only the sixth bit differs from the expected start. Bad magic must win over short here,
    // although the stream also ends before the rates.
    TVex_BitStream bs = fromBits("1100111" + lsb(2, 16));
    ConnectRequest req{};
    EXPECT_EQ(readConnectRequest(&bs, &req, 0), kRequestBadMagic);
  }
  {
    TVex_BitStream full(64);
    writeConnectRequest(&full, ConnectRequest{2, false, 15, 200, 1, 1}, 2);
    std::string bits = bitsOf(full);
    // Cut anywhere inside the fixed fields: always short, never ok.
    for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(7), std::size_t(20), bits.size() - 1}) {
      TVex_BitStream bs = fromBits(bits.substr(0, cut));
      ConnectRequest req{};
      EXPECT_EQ(readConnectRequest(&bs, &req, 2), kRequestShort) << cut;
    }
  }
}

TEST(ConnectionWire, RateRequestCarriesBytesBeforePackets) {
  TVex_BitStream bs(8);
  writeRateRequest(&bs, 500, 20);
  // 500 = 256 + 128 + 64 + 32 + 16 + 4 sets bits 2 and 4 to 8, and 20 sets bits 2 and 4. Swapping
  // the two fields would still give 32 valid bits, so only their order tells them apart.
  EXPECT_EQ(bitsOf(bs), "0010111110000000" "0010100000000000");
  std::uint16_t bpp = 0, pps = 0;
  EXPECT_TRUE(readRateRequest(&bs, &bpp, &pps));
  EXPECT_EQ(bpp, 500);
  EXPECT_EQ(pps, 20);
  TVex_BitStream shortBs = fromBits(lsb(500, 16) + "0010");
  EXPECT_FALSE(readRateRequest(&shortBs, &bpp, &pps));
}

TEST(ConnectionWire, NothingReceivedGivesBaseEightAndNoBits) {
  std::uint8_t received[kSeqCount] = {};
  // A newest number of -1 means that nothing has arrived. The base is (-1 - 7) mod 16 = 8, the
  // same formula as for a real number, so no special form is needed on the wire.
  AckField f = makeAckField(-1, received);
  EXPECT_EQ(f.base, 8);
  EXPECT_EQ(f.bits, 0);
  TVex_BitStream bs(4);
  writeAckField(&bs, f);
  EXPECT_EQ(bitsOf(bs), "0001" "00000000");
}

TEST(ConnectionWire, AckFieldEndsWithTheNewestNumber) {
  std::uint8_t received[kSeqCount] = {};
  // Of the eight numbers 12 to 3, only 15, 2 and 3 are marked. They are the fourth, seventh and
  // eighth, which gives "00010011".
  received[2] = received[3] = received[15] = 1;
  received[4] = 1;  // outside the eight numbers ending at 3
  AckField f = makeAckField(3, received);
  EXPECT_EQ(f.base, 12);  // (3 - 7) mod 16
  EXPECT_EQ(f.newest(), 3);
  TVex_BitStream bs(4);
  writeAckField(&bs, f);
  // Numbers 12, 13, 14, 15, 0, 1, 2, 3.
  EXPECT_EQ(bitsOf(bs), lsb(12, 4) + "00010011");
  AckField back{};
  EXPECT_TRUE(readAckField(&bs, &back));
  EXPECT_EQ(back.base, f.base);
  EXPECT_EQ(back.bits, f.bits);
  TVex_BitStream cut = fromBits(lsb(12, 4) + "0001");
  EXPECT_FALSE(readAckField(&cut, &back));
}

// The header is four bits of sequence number, four of ack base and eight ack bits. Sequence 8 adds
// sixteen bits of hold time; for 7 the value 0x1234 is ignored, so reader and writer must agree on
// this rule or every later field shifts.
TEST(ConnectionWire, HoldTimeOnlyAtSequenceEight) {
  std::uint8_t received[kSeqCount] = {};
  AckField acks = makeAckField(-1, received);
  TVex_BitStream eight(8);
  writeSequenceHeader(&eight, 8, acks, 0x1234);
  EXPECT_EQ(bitsOf(eight), lsb(8, 4) + "0001" "00000000" + lsb(0x1234, 16));
  TVex_BitStream seven(8);
  writeSequenceHeader(&seven, 7, acks, 0x1234);
  EXPECT_EQ(bitsOf(seven), lsb(7, 4) + "0001" "00000000");
}

// Counts the steps forward from older to newer modulo 16, with -1 standing just before 0. From 14
// to 6 is 8 steps across the wrap, and from 5 to 4 is 15, never -1.
TEST(ConnectionWire, SequenceDistance) {
  struct Case {
    int older, newer, distance;
  } cases[] = {
      {-1, 0, 1}, {-1, 7, 8}, {-1, 8, 9}, {3, 3, 0}, {0, 8, 8}, {0, 9, 9},
      {15, 0, 1}, {14, 6, 8}, {14, 7, 9}, {10, 2, 8}, {5, 4, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seqDistance(c.older, c.newer), c.distance) << c.older << " -> " << c.newer;
  }
}

TEST(ConnectionWire, AckFieldPlausibility) {
  auto fieldEndingAt = [](int newest) {
    AckField f;
    // Adding 16 keeps the left side of % from going negative: newest 2 gives (2 - 7 + 16) % 16 =
    // 11.
    f.base = std::uint8_t((newest - 7 + 16) % 16);
    f.bits = 0xFF;
    return f;
  };
  struct Case {
    // The numbers from windowBase up to but not including next are still unresolved. A field is
    // plausible if its newest number lies between windowBase - 1 and next - 1, modulo 16. For 14
    // and 2 that means 13, 14, 15, 0 and 1; for a full window from 8 to 15 it means 7 to 15.
    int windowBase, next, newest;
    bool plausible;
  } cases[] = {
      {-1, 0, 5, true},   // nothing sent: nothing to resolve either way
      {0, 1, 15, true},   // peer has received nothing yet
      {0, 1, 0, true},
      {0, 1, 1, false},   // names a number never sent
      {3, 6, 2, true},    {3, 6, 5, true}, {3, 6, 6, false}, {3, 6, 1, false},
      {14, 2, 13, true},  {14, 2, 1, true}, {14, 2, 2, false}, {14, 2, 12, false},
      {5, 5, 4, true},    {5, 5, 5, false},  // everything resolved
      {8, 0, 7, true},    {8, 0, 15, true}, {8, 0, 0, false},  // full window
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ackFieldPlausible(fieldEndingAt(c.newest), c.windowBase, c.next), c.plausible)
        << "base " << c.windowBase << " next " << c.next << " newest " << c.newest;
  }
}

TEST(ConnectionWire, LevelBodies) {
  TVex_BitStream req(4);
  writeLevelRequest(&req, 5);
  EXPECT_EQ(bitsOf(req), lsb(5, 8));

  TVex_BitStream noReason(4);
  writeLevelResult(&noReason, 5, 1, nullptr);
  EXPECT_EQ(bitsOf(noReason), lsb(5, 8) + lsb(1, 8) + "0");

  // A reason stream that holds no bits must give the same packet as a null one, so the flag says
  // whether bits follow and not whether a stream was passed.
  TVex_BitStream empty(64);
  TVex_BitStream emptyReason(4);
  writeLevelResult(&emptyReason, 5, 1, &empty);
  EXPECT_EQ(bitsOf(emptyReason), lsb(5, 8) + lsb(1, 8) + "0");

  TVex_BitStream reason = fromBits("101");
  TVex_BitStream withReason(4);
  writeLevelResult(&withReason, 7, 3, &reason);
  // The reason follows its flag without a length of its own.
  EXPECT_EQ(bitsOf(withReason), lsb(7, 8) + lsb(3, 8) + "1" + "101");
}

TEST(ConnectionWire, EmptyNodeSection) {
  TVex_BitStream bs(4);
  writeEmptyNodeSection(&bs);
  EXPECT_EQ(bitsOf(bs), "000000");
}

TEST(ConnectionWire, PeerRatesAreClamped) {
  // A rate of 0 is raised to the lower bound, so a peer cannot ask for no packets at all; values
  // within the bounds pass unchanged.
  EXPECT_EQ(clampPacketsPerSecond(0), 1);
  EXPECT_EQ(clampPacketsPerSecond(15), 15);
  EXPECT_EQ(clampPacketsPerSecond(65535), kMaxPacketsPerSecond);
  EXPECT_EQ(clampBytesPerPacket(0), kMinBytesPerPacket);
  EXPECT_EQ(clampBytesPerPacket(200), 200);
  EXPECT_EQ(clampBytesPerPacket(40000), kMaxBytesPerPacket);
}
