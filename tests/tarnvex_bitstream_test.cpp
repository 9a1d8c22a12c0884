/*
 * Checks TVex_BitStream, a stream that packs fields bit by bit, against hand-written bytes, a slow
 * one-bit-at-a-time model and random write sequences. Data mostly goes one way: fields are
 * written, Serialize turns them into a one- or two-byte header plus body, Deserialize loads that
 * into another stream, and the reads must return the same values and stop at the same bit. Helpers
 * view a stream as wire bytes or as a string of ones and zeros, both taken without moving its read
 * position. The fixture captures log lines and can swap the library's allocation functions, so
 * tests can also assert messages, buffer sizes and behaviour when memory runs out. That state is
 * global, so it is reset around each test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Global because the log target is a plain function pointer with no context argument. Each line is
// copied into a std::string, so it stays valid after the callback returns.
std::vector<std::string> g_lines;
void captureLine(const char* line) { g_lines.push_back(line); }

// Counts what the library allocates through its memory functions.
std::vector<std::uint32_t> g_allocSizes;
// Blocks handed out minus blocks freed since countAllocations(). It only balances to zero if the
// streams involved are both created and destroyed while the counting handlers are installed; a
// buffer allocated earlier and freed later would drive it negative.
int g_live = 0;
void* countingAlloc(std::uint32_t n) {
  g_allocSizes.push_back(n);
  ++g_live;
  return std::malloc(n);
}
// A null pointer is not counted, since it never raised g_live.
void countingFree(void* p) {
  if (p) --g_live;
  std::free(p);
}
// Hands out memory full of garbage, as a reused heap block would be.
void* poisonedAlloc(std::uint32_t n) {
  void* p = std::malloc(n);
  if (p) std::memset(p, 0xA5, n);
  return p;
}

class BitStreamTest : public ::testing::Test {
 protected:
  // Lines from an earlier test are dropped before the callback is installed, so logged() sees only
  // what the current test caused.
  void SetUp() override {
    g_lines.clear();
    tvexSetLogTargets(nullptr, captureLine);
  }
  // Runs even when an ASSERT leaves a test early, so an allocator installed halfway through cannot
  // leak into the next test.
  void TearDown() override {
    tvexSetLogTargets(nullptr, nullptr);
    TarnVex::overrideMemoryHandlers(nullptr, nullptr);
  }
  // Call this after building the streams whose first buffer should not count: the counters are
  // cleared here, and from then on each recorded size means a new or grown buffer.
  void countAllocations() {
    g_allocSizes.clear();
    g_live = 0;
    TarnVex::overrideMemoryHandlers(countingAlloc, countingFree);
  }
  // Matches a substring in any captured line, so callers may give just the start of a message.
  // Clear g_lines first when an earlier step may have logged the same text.
  bool logged(const std::string& text) const {
    for (const std::string& l : g_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Produces header plus body. The 5000 bytes are ample, because the largest stream a header can
// describe ends at byte 4095 bit 7 and takes 2 + 4096 = 4098 bytes. It also checks that
// getSizeHint() agrees with the real length.
Bytes serialize(const TVex_BitStream& s) {
  std::vector<char> out(5000);
  std::uint16_t len = 0;
  EXPECT_TRUE(s.Serialize(out.data(), &len, static_cast<std::uint16_t>(out.size())));
  EXPECT_EQ(len, s.getSizeHint());
  return Bytes(out.begin(), out.begin() + len);
}

// The written bits, first bit first, read from a copy so the stream is untouched.
std::string bitString(const TVex_BitStream& s) {
  TVex_BitStream c(s);
  // A copy takes over the read position too, so it has to be rewound before reading from the first
  // bit.
  c.setReadState(BitStreamState{0, 0});
  std::string bits;
  for (std::uint32_t i = 0; i < s.getBitCount(); ++i) bits += c.getBool() ? '1' : '0';
  return bits;
}

// Flattens the read state into one bit index: byte 6 bit 1 becomes 49. BitStreamState is
// initialised as {bit, pos}, with the bit first, which is easy to swap when writing new cases.
std::uint32_t readBits(const TVex_BitStream& s) {
  BitStreamState r = s.getReadState();
  return std::uint32_t(r.pos) * 8u + r.bit;
}

// Compares floats by bit pattern, which NaN and negative zero need: NaN is unequal to itself, and
// -0.0 compares equal to 0.0.
std::uint32_t patternOf(float f) {
  std::uint32_t p;
  std::memcpy(&p, &f, 4);
  return p;
}
float floatOf(std::uint32_t p) {
  float f;
  std::memcpy(&f, &p, 4);
  return f;
}

// ---------------------------------------------------------------- wire form

struct GoldenCase {
  const char* name;
  // Written to a fresh stream, whose serialised form must equal bytes. readBack then runs on a
  // second stream loaded from bytes, so writer and reader are each held to the fixed form and
  // cannot drift together.
  std::function<void(TVex_BitStream&)> write;
  Bytes bytes;  // header and body
  // Has to consume the whole stream, because the loop below compares the final read position with
  // the bit count.
  std::function<void(TVex_BitStream&)> readBack;
};

// Builds an expected message of header followed by n equal bytes, for bodies too long to spell
// out.
Bytes withBody(Bytes header, std::size_t n, std::uint8_t fill) {
  header.insert(header.end(), n, fill);
  return header;
}

// In the header, bits 0-2 hold the bit position and bit 3 marks the one-byte form, whose upper
// four bits hold the byte position. Four bits written give 0x08 + 4 = 0x0c. From byte 16 on, bit 3
// is clear and a second byte holds the upper eight bits of a 12-bit byte position, so byte 16
// gives 0x00 0x01.
TEST_F(BitStreamTest, GoldenBytesOfEveryWriteKindAndBothHeaders) {
  const char sixteen[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Fields fill each byte from its low bit up. Adding 5 in 3 bits and then true gives 101 plus bit
  // 3, so 0x0d. A signed value is magnitude first, then sign: -5 in 4 bits is 0x05 plus bit 4, so
  // 0x15. Strings carry a 9-bit length, which shifts the text by one bit: 'a' (0x61) appears as
  // 0xc2.
  std::vector<GoldenCase> cases = {
      {"empty", [](TVex_BitStream&) {}, {0x08}, [](TVex_BitStream& s) { EXPECT_EQ(s.getBitCount(), 0u); }},
      {"int 3 bits then bool", [](TVex_BitStream& s) { s.addInt(5, 3); s.addBool(true); }, {0x0c, 0x0d},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getInt(4), 13u); }},
      {"three bits", [](TVex_BitStream& s) { s.addInt(5, 3); }, {0x0b, 0x05},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getInt(3), 5u); }},
      {"signed -5 in 4", [](TVex_BitStream& s) { s.addSignedInt(-5, 4); }, {0x0d, 0x15},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getSignedInt(4), -5); }},
      {"int clamped to 32", [](TVex_BitStream& s) { s.addInt(0xFFFFFFFFu, 40); }, {0x48, 0xff, 0xff, 0xff, 0xff},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getInt(40), 0xFFFFFFFFu); }},
      {"float 1.5 full mantissa", [](TVex_BitStream& s) { s.addFloat(1.5f, 23); }, {0x48, 0x02, 0x00, 0x00, 0xfe},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getFloat(23), 1.5f); }},
      {"float 1.9 two mantissa bits", [](TVex_BitStream& s) { s.addFloat(1.9f, 2); }, {0x1b, 0xf6, 0x07},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getFloat(2), 1.75f); }},
      {"float 3.0 no mantissa", [](TVex_BitStream& s) { s.addFloat(3.0f, 0); }, {0x19, 0x02, 0x00},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getFloat(0), 2.0f); }},
      {"negative float sign bit first", [](TVex_BitStream& s) { s.addFloat(-2.0f, 1); }, {0x1a, 0x05, 0x00},
       [](TVex_BitStream& s) { EXPECT_EQ(s.getFloat(1), -2.0f); }},
      {"string", [](TVex_BitStream& s) { s.addString("ab"); }, {0x39, 0x02, 0xc2, 0xc4, 0x00},
       [](TVex_BitStream& s) { EXPECT_STREQ(s.getStringStatic(), "ab"); }},
      {"empty string", [](TVex_BitStream& s) { s.addString(""); }, {0x19, 0x00, 0x00},
       [](TVex_BitStream& s) {
         // An empty string comes back as an allocated "", not null. Null is kept for a read that
         // ran short, so the two can be told apart. The caller releases the result with tvexFree.
         char* t = s.getString();
         ASSERT_NE(t, nullptr);
         EXPECT_STREQ(t, "");
         tvexFree(t);
       }},
      {"buffer after one bit pads with zeros", [](TVex_BitStream& s) { s.addBool(true); s.addBuffer("\xaa", 1); },
       {0x28, 0x01, 0xaa},
       [](TVex_BitStream& s) {
         // The buffer starts on the next byte boundary, so the reader has to skip the same 7
         // padding bits that the writer inserted after the bool.
         EXPECT_TRUE(s.getBool());
         char c = 0;
         EXPECT_EQ(s.getBuffer(&c, 1), 1);
         EXPECT_EQ(static_cast<std::uint8_t>(c), 0xaa);
       }},
      {"short header at byte 15 bit 7",
       [&](TVex_BitStream& s) { s.addBuffer(sixteen, 15); s.addInt(0x7f, 7); },
       [] { Bytes b = {0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x7f}; return b; }(),
       [](TVex_BitStream& s) { s.skipBuffer(15); EXPECT_EQ(s.getInt(7), 0x7fu); }},
      {"long header at byte 16", [&](TVex_BitStream& s) { s.addBuffer(sixteen, 16); },
       [] { Bytes b = {0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}; return b; }(),
       [](TVex_BitStream& s) { s.skipBuffer(15); EXPECT_EQ(s.getInt(8), 16u); }},
      {"long header at byte 4095 bit 7",
       [](TVex_BitStream& s) {
         // 4095 bytes and 7 bits is the furthest position the 12-bit field can hold: low nibble
         // 0xf and bit 7 give 0xf7, and the upper eight bits give 0xff.
         std::vector<char> ones(4095, '\x11');
         s.addBuffer(ones.data(), 4095);
         s.addInt(0x7f, 7);
       },
       [] { Bytes b = withBody({0xf7, 0xff}, 4095, 0x11); b.push_back(0x7f); return b; }(),
       [](TVex_BitStream& s) { s.skipBuffer(4095); EXPECT_EQ(s.getInt(7), 0x7fu); }},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVex_BitStream s(64);
    c.write(s);
    Bytes got = serialize(s);
    EXPECT_EQ(got, c.bytes);
    TVex_BitStream r(0);
    ASSERT_TRUE(r.Deserialize(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::uint16_t>(c.bytes.size())));
    r.setReadState(BitStreamState{0, 0});
    c.readBack(r);
    EXPECT_FALSE(r.hasReadFailed());
    // Catches a read that returns the right value but consumes too few or too many bits, which
    // would shift the next field.
    EXPECT_EQ(readBits(r), r.getBitCount());
  }
}

TEST_F(BitStreamTest, SerialFormMatchesSizeHintAndRoundTripsAtEveryPosition) {
  // One stream grown a bit at a time covers every (byte, bit) a header can carry.
  TVex_BitStream s(64);
  std::mt19937 rng(7);
  std::vector<char> out(4100);
  TVex_BitStream back(0);
  // Stops one bit short of 4096 bytes, the first position the header cannot express. The check
  // comes before the addBool, so bits equals the stream's length in each pass and the empty stream
  // is covered as well.
  for (std::uint32_t bits = 0; bits < 4096u * 8u; ++bits) {
    std::uint16_t len = 0;
    ASSERT_TRUE(s.Serialize(out.data(), &len, static_cast<std::uint16_t>(out.size()))) << bits;
    ASSERT_EQ(len, s.getSizeHint()) << bits;
    std::uint32_t p = bits / 8, b = bits % 8;
    // Header, whole bytes, and one more for a started byte. For 131 bits, p is 16 and b is 3, so 2
    // + 16 + 1 = 19.
    ASSERT_EQ(len, (p < 16 ? 1u : 2u) + p + (b > 0 ? 1u : 0u));
    ASSERT_EQ(static_cast<std::uint8_t>(out[0]) & 0x08, p < 16 ? 0x08 : 0x00);
    ASSERT_TRUE(back.Deserialize(out.data(), len));
    ASSERT_EQ(back.getBitCount(), bits);
    BitStreamState w = back.getWriteState();
    ASSERT_EQ(w.pos, p);
    ASSERT_EQ(w.bit, b);
    // Comparing contents reads both streams bit by bit, so the cost grows with the length. Short
    // streams are compared each time and longer ones at every 997th length; as 997 is odd, these
    // samples fall on differing bit offsets.
    if (bits % 997 == 0 || bits < 64) {
      ASSERT_EQ(bitString(back), bitString(s)) << bits;
    }
    s.addBool(rng() & 1);
  }
}

TEST_F(BitStreamTest, LastSerialisedByteCarriesNoBitsAboveTheWritePosition) {
  TVex_BitStream s(4);
  s.addInt(0xFF, 8);
  BitStreamState at3{3, 0};
  // Three bits remain of the eight ones, so the body must be 0x07 under header 0x0b, not 0xff.
  s.setWriteState(at3);  // the bits above 3 still hold ones in the buffer
  EXPECT_EQ(serialize(s), (Bytes{0x0b, 0x07}));
}

TEST_F(BitStreamTest, DeserializeRejectsLengthMismatchAndEmptiesTheStream) {
  TVex_BitStream s(64);
  s.addInt(0x1234, 16);
  s.addBool(true);
  // 17 bits end at byte 2 bit 1, hence the header 0x20 + 0x08 + 0x01.
  Bytes good = serialize(s);  // 0x29 + 3 bytes
  ASSERT_EQ(good.size(), 4u);

  Bytes longer = good;
  longer.push_back(0);
  TVex_BitStream r(8);
  // Gives the stream old contents, so the checks after the failed load prove that they were
  // dropped and not kept. The budget of 8 has to survive the failure.
  r.addInt(3, 5);
  EXPECT_FALSE(r.Deserialize(reinterpret_cast<const char*>(longer.data()), 5));
  // The first number is the size the header announces, the second the length passed in. Both a
  // longer and a shorter input are refused; extra trailing bytes are not ignored.
  EXPECT_TRUE(logged("!ERROR: TVex_BitStream::deserialize(): size doesn't match (4 <> 5)"));
  EXPECT_EQ(r.getBitCount(), 0u);
  EXPECT_EQ(r.getWriteState().pos, 0);
  EXPECT_EQ(r.getBudget(), 8);

  g_lines.clear();
  EXPECT_FALSE(r.Deserialize(reinterpret_cast<const char*>(good.data()), 3));
  EXPECT_TRUE(logged("!ERROR: TVex_BitStream::deserialize(): size doesn't match (4 <> 3)"));

  EXPECT_FALSE(r.Deserialize(nullptr, 3));
  EXPECT_FALSE(r.Deserialize(reinterpret_cast<const char*>(good.data()), 0));
}

TEST_F(BitStreamTest, DeserializeAcceptsLongHeaderForSmallPositions) {
  // With bit 3 clear the header takes two bytes even though position 0 would fit the short form. A
  // reader must go by the flag and not by the size of the position.
  const unsigned char in[] = {0x05, 0x00, 0x1f};
  TVex_BitStream r(0);
  ASSERT_TRUE(r.Deserialize(reinterpret_cast<const char*>(in), 3));
  EXPECT_EQ(r.getBitCount(), 5u);
  // The budget rises from 0 to the one body byte that was loaded.
  EXPECT_EQ(r.getBudget(), 1);
  EXPECT_EQ(r.getInt(5), 0x1fu);
}

TEST_F(BitStreamTest, OneByteInputAnnouncingLongHeaderIsNotReadPastItsEnd) {
  // Exactly sized heap block: a read of a second byte is an ASan report.
  char* in = new char[1];
  // Bit 3 is clear, so a second header byte is announced but does not exist. The message reports
  // 2, the header alone, because the body size cannot be worked out without that byte.
  in[0] = 0x10;
  TVex_BitStream r(0);
  EXPECT_FALSE(r.Deserialize(in, 1));
  EXPECT_TRUE(logged("size doesn't match (2 <> 1)"));
  delete[] in;
}

TEST_F(BitStreamTest, DeserializeKeepsBudgetAtLeastTheBodyAndResetsWritePosition) {
  TVex_BitStream r(100);
  r.addInt(0xABCDEF, 24);
  // The short header for position zero: a valid message with no body, which empties the stream but
  // is not an error.
  const unsigned char empty[] = {0x08};
  ASSERT_TRUE(r.Deserialize(reinterpret_cast<const char*>(empty), 1));
  EXPECT_EQ(r.getBitCount(), 0u);
  EXPECT_EQ(r.getWriteState().pos, 0);
  EXPECT_EQ(r.getBudget(), 100);
  // A reused buffer holds nothing of the old contents.
  r.setWriteState(BitStreamState{0, 2});
  EXPECT_EQ(serialize(r), (Bytes{0x28, 0x00, 0x00}));
}

TEST_F(BitStreamTest, ReceivedLastByteKeepsOnlyTheAnnouncedBits) {
  // The header announces 3 bits, yet the body byte has all eight set. Without masking, the five
  // extra ones would show up when the write position moves on or later fields are added.
  const unsigned char in[] = {0x0b, 0xff};
  TVex_BitStream r(0);
  ASSERT_TRUE(r.Deserialize(reinterpret_cast<const char*>(in), 2));
  r.setWriteState(BitStreamState{0, 1});
  EXPECT_EQ(bitString(r), "11100000");
}

TEST_F(BitStreamTest, SerializeRefusesSmallOutputAndOversizeStreams) {
  TVex_BitStream s(64);
  s.addInt(0xABCD, 16);
  char out[8];
  std::memset(out, 0x5a, sizeof(out));
  std::uint16_t len = 77;
  // 16 bits need 3 bytes, so a limit of 2 is one too few. The refusal has to come before anything
  // is stored: neither out nor len may change.
  EXPECT_FALSE(s.Serialize(out, &len, static_cast<std::uint16_t>(s.getSizeHint() - 1)));
  for (char c : out) EXPECT_EQ(c, 0x5a);
  EXPECT_EQ(len, 77);
  EXPECT_FALSE(s.Serialize(nullptr, &len, 8));
  EXPECT_FALSE(s.Serialize(out, nullptr, 8));

  TVex_BitStream big(0);
  std::vector<char> data(4096, 1);
  // 4096 whole bytes can be held in memory, but the position no longer fits the header's 12 bits.
  // Writing succeeds and only serialising fails.
  ASSERT_TRUE(big.addBuffer(data.data(), 4096));
  EXPECT_EQ(big.getSizeHint(), 0xFFFF);  // fails every caller's size check
  std::vector<char> wide(65535);
  // The output size equals the 0xFFFF size hint, so comparing the two would let this through. The
  // position itself has to be checked.
  EXPECT_FALSE(big.Serialize(wide.data(), &len, 65535));
  EXPECT_TRUE(logged("! ERROR: TVex_BitStream::Serialize()"));
}

// ---------------------------------------------------------------- round trip

// One write and the value it must read back as.
struct Op {
  int kind;  // 0 bool, 1 int, 2 signed, 3 float, 4 string, 5 buffer, 6 nested
  std::uint32_t u = 0;
  std::int32_t i = 0;
  // May lie above what the type allows, such as 40 for an int; bits then holds the clamped size.
  std::uint8_t width = 0;
  std::uint32_t pattern = 0;
  // Carries the text of a string or the raw bytes of a buffer; the latter may contain zeros.
  std::string text;
  bool align = false;
  std::uint32_t bits = 0;  // bits the write takes (before alignment padding)
};

// Draws one operation and works out how many bits it takes, which lets the caller predict the
// stream's length on its own. The order of rng calls decides the whole sequence, so adding a draw
// here changes the data of all later rounds.
Op randomOp(std::mt19937& rng) {
  Op op;
  op.kind = static_cast<int>(rng() % 7);
  const std::int32_t specials[] = {INT_MIN, INT_MAX, -1, 0, 1, -5};
  // Infinities, quiet and signalling NaN patterns, denormals and both zeros, which random patterns
  // would seldom hit. They are kept as integers so that they can be compared exactly.
  const std::uint32_t floats[] = {0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7f800001u, 0x00000001u,
                                  0x807fffffu, 0x3fc00000u, 0x00000000u, 0x80000000u};
  switch (op.kind) {
    case 0:
      op.u = rng() & 1;
      op.bits = 1;
      break;
    case 1:
      op.width = static_cast<std::uint8_t>(rng() % 41);
      op.u = (rng() % 4 == 0) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
      op.bits = op.width > 32 ? 32 : op.width;
      break;
    case 2:
      op.width = static_cast<std::uint8_t>(rng() % 40);
      op.i = (rng() % 3 == 0) ? specials[rng() % 6] : static_cast<std::int32_t>(rng());
      // The width counts magnitude bits only and is capped at 31; the sign adds one. Width 0
      // writes nothing at all, not even a sign.
      op.bits = op.width == 0 ? 0 : (op.width > 31 ? 31 : op.width) + 1u;
      break;
    case 3:
      op.width = static_cast<std::uint8_t>(rng() % 30);
      op.pattern = (rng() % 3 == 0) ? floats[rng() % 9] : static_cast<std::uint32_t>(rng());
      // Sign and the eight exponent bits are always sent, and the mantissa is capped at 23 bits,
      // so a float takes 9 to 32 bits.
      op.bits = (op.width > 23 ? 23u : op.width) + 9u;
      break;
    case 4: {
      // One string in eight is 500 to 599 characters long, to reach the cut at 511, the largest
      // length that 9 bits can hold.
      std::size_t n = rng() % 8 == 0 ? 500 + rng() % 100 : rng() % 20;
      // Characters run from 1 to 255. A zero would end the text early when it is passed as a C
      // string, and the predicted size would be wrong.
      for (std::size_t k = 0; k < n; ++k) op.text += static_cast<char>(1 + rng() % 255);
      op.bits = 9u + 8u * static_cast<std::uint32_t>(n > 511 ? 511 : n);
      break;
    }
    case 5: {
      // At least one byte, since addBuffer refuses a length of 0 and writeOp expects success.
      std::size_t n = 1 + rng() % 12;
      for (std::size_t k = 0; k < n; ++k) op.text += static_cast<char>(rng());
      op.bits = 8u * static_cast<std::uint32_t>(n);
      break;
    }
    default:
      op.u = static_cast<std::uint32_t>(rng() % 1200);  // nested stream bits
      op.align = rng() & 1;
      op.pattern = static_cast<std::uint32_t>(rng());  // seed of its contents
      op.bits = op.u;
      break;
  }
  return op;
}

// The contents follow from the seed alone, so checkOp can rebuild the same stream for comparison
// and an Op need not store it.
TVex_BitStream makeNested(std::uint32_t nbits, std::uint32_t seed) {
  TVex_BitStream n(16);
  std::mt19937 r(seed);
  for (std::uint32_t k = 0; k < nbits; ++k) n.addBool(r() & 1);
  return n;
}

void writeOp(TVex_BitStream& s, const Op& op) {
  switch (op.kind) {
    case 0: EXPECT_TRUE(s.addBool(op.u != 0)); break;
    // A zero width is refused with false, while a width above 32 is accepted and clamped.
    case 1: EXPECT_EQ(s.addInt(op.u, op.width), op.width != 0); break;
    case 2: EXPECT_EQ(s.addSignedInt(op.i, op.width), op.width != 0); break;
    case 3: EXPECT_TRUE(s.addFloat(floatOf(op.pattern), op.width)); break;
    case 4: EXPECT_TRUE(s.addString(op.text.c_str())); break;
    case 5: EXPECT_TRUE(s.addBuffer(op.text.data(), static_cast<std::uint16_t>(op.text.size()))); break;
    default: {
      TVex_BitStream n = makeNested(op.u, op.pattern);
      EXPECT_TRUE(s.addBitStream(&n, op.align));
    }
  }
}

void checkOp(TVex_BitStream& s, const Op& op) {
  switch (op.kind) {
    case 0: EXPECT_EQ(s.getBool(), op.u != 0); break;
    case 1: {
      std::uint32_t w = op.width > 32 ? 32 : op.width;
      // A 32-bit width is handled apart because shifting a 32-bit value by 32 is undefined.
      // Narrower fields keep the low bits of the value.
      std::uint32_t want = w == 0 ? 0 : (w == 32 ? op.u : op.u & ((1u << w) - 1u));
      EXPECT_EQ(s.getInt(op.width), want);
      break;
    }
    case 2: {
      std::uint32_t w = op.width > 31 ? 31 : op.width;
      // Computed in 64 bits because the magnitude of INT_MIN does not fit in 32. The magnitude is
      // cut to its low bits and keeps the sign: -5 in 2 bits gives 5 & 3 = 1, so -1. INT_MIN in 31
      // bits leaves 0.
      std::int64_t mag = std::llabs(static_cast<std::int64_t>(op.i)) & ((std::int64_t(1) << w) - 1);
      std::int64_t want = w == 0 ? 0 : (op.i < 0 ? -mag : mag);
      EXPECT_EQ(s.getSignedInt(op.width), want) << op.i << " in " << int(op.width);
      break;
    }
    case 3: {
      std::uint32_t m = op.width > 23 ? 23 : op.width;
      // The low mantissa bits are cut off, not rounded. With m = 2 the lowest 21 bits go, which
      // turns 1.9 into 1.75.
      std::uint32_t dropped = (1u << (23 - m)) - 1u;
      EXPECT_EQ(patternOf(s.getFloat(op.width)), op.pattern & ~dropped);
      break;
    }
    case 4: {
      char* t = s.getString();
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::string(t), op.text.substr(0, 511));
      tvexFree(t);
      break;
    }
    case 5: {
      std::vector<char> buf(op.text.size());
      EXPECT_EQ(s.getBuffer(buf.data(), static_cast<std::uint16_t>(buf.size())), buf.size());
      EXPECT_EQ(std::string(buf.begin(), buf.end()), op.text);
      break;
    }
    default: {
      // The count and the align flag have to match the write, as neither is stored in the stream.
      // The result is a new object that the caller deletes.
      TVex_BitStream* n = s.getBitStream(op.u, op.align);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->getBitCount(), op.u);
      EXPECT_EQ(bitString(*n), bitString(makeNested(op.u, op.pattern)));
      delete n;
    }
  }
}

TEST_F(BitStreamTest, RandomWriteSequencesReadBackAtEveryStartOffset) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 60; ++round) {
    std::vector<Op> ops;
    int count = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < count; ++k) ops.push_back(randomOp(rng));
    // The same operations are replayed behind 0 to 7 leading bits, so each field and each padding
    // decision is met at differing bit positions.
    for (std::uint32_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE("round " + std::to_string(round) + " offset " + std::to_string(offset));
      TVex_BitStream s(64);
      if (offset) s.addInt(0, static_cast<std::uint8_t>(offset));
      std::uint32_t expectBits = offset;
      for (const Op& op : ops) {
        // Buffers and aligned nested streams pad to a byte boundary first.
        std::uint32_t pad = (8u - expectBits % 8u) % 8u;
        if (op.kind == 5) expectBits += pad;
        // Padding is spent on a nested stream only if it has more whole bytes than 10 per padding
        // bit, or than 50 when more than 4 bits are needed. At bit 6 the pad is 2, so 21 bytes are
        // aligned and 20 are not.
        if (op.kind == 6 && op.align && op.u / 8u > (pad > 4 ? 50u : 10u * pad)) expectBits += pad;
        expectBits += op.bits;
        writeOp(s, op);
      }
      EXPECT_EQ(s.getBitCount(), expectBits);
      // Read directly, and again after a trip through the serialised form.
      TVex_BitStream received(0);
      Bytes wire = serialize(s);
      ASSERT_TRUE(received.Deserialize(reinterpret_cast<const char*>(wire.data()), static_cast<std::uint16_t>(wire.size())));
      for (TVex_BitStream* r : {&s, &received}) {
        r->setReadState(BitStreamState{0, 0});
        // With offset 0 this is a zero-width skip, which moves nothing and does not count as a
        // failed read.
        r->skipInt(static_cast<std::uint8_t>(offset));
        for (const Op& op : ops) checkOp(*r, op);
        EXPECT_FALSE(r->hasReadFailed());
        EXPECT_EQ(readBits(*r), expectBits);
      }
    }
  }
}

// The layout rules applied one bit at a time: what every field must put on
// the wire, whatever path the stream takes to get it there.
struct BitModel {
  std::vector<bool> bits;
  // Integers go out lowest bit first. Adding 5 in 3 bits appends 1, 0, 1.
  void add(std::uint64_t v, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) bits.push_back((v >> k) & 1u);
  }
  void addSigned(std::int32_t v, std::uint32_t n) {
    // Negating in unsigned arithmetic gives 2147483648 for INT_MIN, where negating the signed
    // value would overflow.
    std::uint32_t magnitude = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    add(magnitude, n);
    add(v < 0 ? 1u : 0u, 1);
  }
  // Mantissa and exponent go out highest bit first, unlike integers. That way a short mantissa
  // keeps its most significant bits. For 1.5 the pattern is 0x3fc00000: sign 0, mantissa 1 and
  // then zeros, exponent 0 and then seven ones, which gives the bytes 02 00 00 fe.
  void addFloat(std::uint32_t pattern, std::uint32_t m) {
    add(pattern >> 31, 1);
    for (std::uint32_t k = 0; k < m; ++k) add(pattern >> (22 - k), 1);
    for (std::uint32_t k = 0; k < 8; ++k) add(pattern >> (30 - k), 1);
  }
  Bytes bytes() const {
    // Rounded up to whole bytes and zero-filled, so the unused top bits of the last byte are zero,
    // as the serialised form requires.
    Bytes b((bits.size() + 7) / 8);
    for (std::size_t k = 0; k < bits.size(); ++k)
      if (bits[k]) b[k / 8] = static_cast<std::uint8_t>(b[k / 8] | (1u << (k % 8)));
    return b;
  }
  // Reads an integer field back out of the model, lowest bit first. It does not check the range:
  // at + n must not pass the end of bits.
  std::uint32_t value(std::size_t at, std::uint32_t n) const {
    std::uint32_t v = 0;
    for (std::uint32_t k = 0; k < n; ++k) v |= std::uint32_t(bits[at + k]) << k;
    return v;
  }
};

Bytes bodyOf(const TVex_BitStream& s) {
  Bytes wire = serialize(s);
  // Bit 3 of the first byte tells whether one or two header bytes have to be removed.
  return Bytes(wire.begin() + (wire.size() > 0 && (wire[0] & 0x08) ? 1 : 2), wire.end());
}

TEST_F(BitStreamTest, FieldsAtEveryOffsetAndWidthMatchABitByBitModel) {
  const std::uint32_t seed = 20270101;
  std::printf("bit-by-bit model seed %u\n", seed);
  std::mt19937 rng(seed);
  for (std::uint32_t offset = 0; offset < 64; ++offset) {
    for (std::uint32_t width = 1; width <= 32; ++width) {
      // The field ending in the buffer's last byte (its byte-wise tail),
      // crossing the end (growth in mid field), and far from it.
      for (std::uint32_t capacity : {(offset + width + 7) / 8, (offset + width) / 8, 64u}) {
        for (int kind = 0; kind < 3; ++kind) {
          // Width here is the full size on the wire. A signed field needs at least one magnitude
          // bit plus the sign, and a float needs its 9 fixed bits.
          if ((kind == 1 && width < 2) || (kind == 2 && width < 9)) continue;
          SCOPED_TRACE("offset " + std::to_string(offset) + " width " + std::to_string(width) + " capacity " +
                       std::to_string(capacity) + " kind " + std::to_string(kind));
          TVex_BitStream s(static_cast<std::uint16_t>(capacity));
          BitModel m;
          std::vector<std::uint32_t> fill;
          // addInt takes at most 32 bits, so offsets up to 63 are filled in two steps, for example
          // 32 and then 18 for offset 50.
          for (std::uint32_t done = 0; done < offset; done += 32) {
            std::uint32_t n = offset - done < 32 ? offset - done : 32;
            std::uint32_t v = rng();
            ASSERT_TRUE(s.addInt(v, static_cast<std::uint8_t>(n)));
            m.add(v, n);
          }
          std::uint32_t v = rng();
          // The arithmetic shift by 0 to 31 spreads the values over all magnitudes while keeping
          // the sign, so that small negative numbers are covered too.
          std::int32_t sv = static_cast<std::int32_t>(rng()) >> (rng() % 32);
          if (kind == 0) {
            ASSERT_TRUE(s.addInt(v, static_cast<std::uint8_t>(width)));
            m.add(v, width);
          } else if (kind == 1) {
            ASSERT_TRUE(s.addSignedInt(sv, static_cast<std::uint8_t>(width - 1)));
            m.addSigned(sv, width - 1);
          } else {
            ASSERT_TRUE(s.addFloat(floatOf(v), static_cast<std::uint8_t>(width - 9)));
            m.addFloat(v, width - 9);
          }
          std::uint32_t trailer = rng();
          // Seven more bits right behind the field. If the field wrote beyond its width or left
          // the position off by one, this trailer would come out wrong.
          s.addInt(trailer, 7);
          m.add(trailer, 7);
          ASSERT_EQ(s.getBitCount(), m.bits.size());
          ASSERT_EQ(bodyOf(s), m.bytes());

          for (std::uint32_t done = 0; done < offset; done += 32) {
            std::uint32_t n = offset - done < 32 ? offset - done : 32;
            ASSERT_EQ(s.getInt(static_cast<std::uint8_t>(n)), m.value(done, n));
          }
          if (kind == 0) {
            EXPECT_EQ(s.getInt(static_cast<std::uint8_t>(width)), m.value(offset, width));
          } else if (kind == 1) {
            std::uint32_t mag = m.value(offset, width - 1);
            std::int32_t want = static_cast<std::int32_t>(mag);
            EXPECT_EQ(s.getSignedInt(static_cast<std::uint8_t>(width - 1)), sv < 0 ? -want : want);
          } else {
            // A width of w leaves w - 9 mantissa bits, so 23 - (w - 9) = 32 - w low bits are lost.
            std::uint32_t dropped = (1u << (32 - width)) - 1u;
            EXPECT_EQ(patternOf(s.getFloat(static_cast<std::uint8_t>(width - 9))), v & ~dropped);
          }
          EXPECT_EQ(s.getInt(7), trailer & 0x7Fu);
          EXPECT_FALSE(s.hasReadFailed());
          // The stream is exhausted after the trailer, so one more bit must read as 0 and set the
          // failure flag. This also proves that nothing extra was written.
          EXPECT_EQ(s.getInt(1), 0u);
          EXPECT_TRUE(s.hasReadFailed());
        }
      }
    }
  }
}

// Fields go inline while their words lie in the buffer and byte by byte in
// its last 16 bytes (reads in its last 8): buffers filled to the last bit,
// without growth, from every starting offset, cross that border in every way.
TEST_F(BitStreamTest, FieldsAcrossTheEndOfTheInlineRegionMatchTheModel) {
  const std::uint32_t seed = 4242;
  std::printf("inline region seed %u\n", seed);
  std::mt19937 rng(seed);
  struct Field {
    int kind;  // 0 int, 1 signed, 2 bool
    // Size on the wire, with the sign bit of a signed field included.
    std::uint32_t width;
    std::uint32_t value;
  };
  for (std::uint32_t capacity = 16; capacity <= 41; ++capacity) {
    for (std::uint32_t lead = 0; lead < 64; ++lead) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + " lead " + std::to_string(lead));
      TVex_BitStream s(static_cast<std::uint16_t>(capacity));
      // Placed after the constructor, so the first buffer is not counted and any recorded size
      // means that the stream grew.
      countAllocations();
      BitModel m;
      std::vector<Field> fields;
      std::uint32_t total = capacity * 8u;
      for (std::uint32_t done = 0; done < lead; done += 32) {
        std::uint32_t n = lead - done < 32 ? lead - done : 32;
        fields.push_back({0, n, static_cast<std::uint32_t>(rng())});
      }
      for (std::uint32_t used = lead; used < total;) {
        std::uint32_t left = total - used;
        Field f{static_cast<int>(rng() % 3), static_cast<std::uint32_t>(1 + rng() % 32), static_cast<std::uint32_t>(rng())};
        // Signed fields that are too small to hold a sign or would pass the end become plain ints.
        // The width is then cut to what is left, so the last field ends on the buffer's final bit.
        if (f.kind == 1 && (f.width < 2 || f.width > left)) f.kind = 0;
        if (f.kind == 2) f.width = 1;
        if (f.width > left) f.width = left;
        fields.push_back(f);
        used += f.width;
      }
      for (const Field& f : fields) {
        if (f.kind == 0) {
          ASSERT_TRUE(s.addInt(f.value, static_cast<std::uint8_t>(f.width)));
          m.add(f.value, f.width);
        } else if (f.kind == 1) {
          // The shift is taken from the value itself, so the read loop needs no record of it and
          // can take the expected result from the model.
          std::int32_t v = static_cast<std::int32_t>(f.value) >> (f.value % 32);
          ASSERT_TRUE(s.addSignedInt(v, static_cast<std::uint8_t>(f.width - 1)));
          m.addSigned(v, f.width - 1);
        } else {
          ASSERT_TRUE(s.addBool(f.value & 1));
          m.add(f.value & 1, 1);
        }
      }
      EXPECT_TRUE(g_allocSizes.empty());  // filled, never grown
      ASSERT_EQ(s.getBitCount(), total);
      ASSERT_EQ(bodyOf(s), m.bytes());
      std::uint32_t at = 0;
      for (const Field& f : fields) {
        if (f.kind == 0) {
          ASSERT_EQ(s.getInt(static_cast<std::uint8_t>(f.width)), m.value(at, f.width)) << "bit " << at;
        } else if (f.kind == 1) {
          std::int32_t magnitude = static_cast<std::int32_t>(m.value(at, f.width - 1));
          // The sign is the last bit of the field, behind its width - 1 magnitude bits.
          bool negative = m.value(at + f.width - 1, 1) != 0;
          ASSERT_EQ(s.getSignedInt(static_cast<std::uint8_t>(f.width - 1)), negative ? -magnitude : magnitude)
              << "bit " << at;
        } else {
          ASSERT_EQ(s.getBool(), m.value(at, 1) != 0) << "bit " << at;
        }
        at += f.width;
      }
      EXPECT_FALSE(s.hasReadFailed());
      // The buffer is full, so this read would have to go past its end. It must give false and set
      // the flag.
      EXPECT_FALSE(s.getBool());
      EXPECT_TRUE(s.hasReadFailed());
      TarnVex::overrideMemoryHandlers(nullptr, nullptr);
    }
  }
}

// Text and nested streams at every offset within a word, also where they run
// into the last bytes of the buffer.
TEST_F(BitStreamTest, BulkCopiesAtEveryOffsetMatchTheModel) {
  const std::uint32_t seed = 4242;
  std::printf("bulk copy model seed %u\n", seed);
  std::mt19937 rng(seed);
  for (std::uint32_t offset = 0; offset < 64; ++offset) {
    for (std::uint32_t length : {1u, 7u, 8u, 9u, 16u, 23u, 40u}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
      std::string text;
      for (std::uint32_t k = 0; k < length; ++k) text += static_cast<char>(1 + rng() % 255);
      TVex_BitStream nested(0);
      BitModel nm;
      // Steps by whole bytes up to length * 8 + 3 bits, which gives length + 1 bytes of nested
      // data.
      for (std::uint32_t k = 0; k < length * 8 + 3; k += 8) {
        std::uint32_t v = rng();
        nested.addInt(v, 8);
        nm.add(v, 8);
      }
      // Room for the lead bits, the 9-bit length and the text, rounded up to bytes. The text
      // therefore runs into the last bytes of the buffer, and appending the nested stream has to
      // grow it.
      TVex_BitStream s(static_cast<std::uint16_t>((offset + 9 + 8 * length + 7) / 8));
      BitModel m;
      for (std::uint32_t k = 0; k < offset; ++k) {
        bool b = rng() & 1;
        s.addBool(b);
        m.add(b, 1);
      }
      ASSERT_TRUE(s.addString(text.c_str()));
      m.add(length, 9);
      for (char c : text) m.add(static_cast<std::uint8_t>(c), 8);
      ASSERT_TRUE(s.addBitStream(&nested, false));
      m.bits.insert(m.bits.end(), nm.bits.begin(), nm.bits.end());
      ASSERT_EQ(bodyOf(s), m.bytes());

      TVex_BitStream received(0);  // a buffer of exactly the body
      Bytes wire = serialize(s);
      ASSERT_TRUE(received.Deserialize(reinterpret_cast<const char*>(wire.data()), static_cast<std::uint16_t>(wire.size())));
      received.setReadState(BitStreamState{0, 0});
      received.skipBits(offset);
      char* t = received.getString();
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::string(t), text);
      tvexFree(t);
      TVex_BitStream* back = received.getBitStream(nested.getBitCount(), false);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(bitString(*back), bitString(nested));
      delete back;
      EXPECT_FALSE(received.hasReadFailed());
    }
  }
}

// ---------------------------------------------------------------- short reads

struct ReadCase {
  const char* name;
  std::uint32_t bits;
  // The value must be nonzero when enough bits are there. The skip cases therefore return the read
  // position, and the stream is filled with ones.
  std::function<std::uint64_t(TVex_BitStream&)> read;  // 0: neutral value (skips give the position)
};

TEST_F(BitStreamTest, ShortReadsGiveNeutralValueConsumeNothingAndSetTheFlag) {
  auto stream = [](TVex_BitStream& s) -> std::uint64_t { TVex_BitStream* n = s.getBitStream(20, false);
    bool got = n != nullptr; delete n; return got; };
  auto alignedStream = [](TVex_BitStream& s) -> std::uint64_t { TVex_BitStream* n = s.getBitStream(800, true);
    bool got = n != nullptr; delete n; return got; };
  std::vector<ReadCase> cases = {
      {"getBool", 1, [](TVex_BitStream& s) -> std::uint64_t { return s.getBool(); }},
      {"skipBool", 1, [](TVex_BitStream& s) -> std::uint64_t { s.skipBool(); return readBits(s); }},
      {"getInt 1", 1, [](TVex_BitStream& s) -> std::uint64_t { return s.getInt(1); }},
      {"getInt 13", 13, [](TVex_BitStream& s) -> std::uint64_t { return s.getInt(13); }},
      {"getInt 32", 32, [](TVex_BitStream& s) -> std::uint64_t { return s.getInt(32); }},
      {"getInt 40 clamps", 32, [](TVex_BitStream& s) -> std::uint64_t { return s.getInt(40); }},
      {"skipInt 9", 9, [](TVex_BitStream& s) -> std::uint64_t { s.skipInt(9); return readBits(s); }},
      {"getSignedInt 4", 5, [](TVex_BitStream& s) -> std::uint64_t { return std::uint32_t(s.getSignedInt(4)); }},
      {"getSignedInt 35 clamps", 32, [](TVex_BitStream& s) -> std::uint64_t { return std::uint32_t(s.getSignedInt(35)); }},
      {"skipSignedInt 7", 8, [](TVex_BitStream& s) -> std::uint64_t { s.skipSignedInt(7); return readBits(s); }},
      {"getFloat 0", 9, [](TVex_BitStream& s) -> std::uint64_t { return patternOf(s.getFloat(0)); }},
      {"getFloat 23", 32, [](TVex_BitStream& s) -> std::uint64_t { return patternOf(s.getFloat(23)); }},
      {"getFloat 99 clamps", 32, [](TVex_BitStream& s) -> std::uint64_t { return patternOf(s.getFloat(99)); }},
      {"skipFloat 10", 19, [](TVex_BitStream& s) -> std::uint64_t { s.skipFloat(10); return readBits(s); }},
      {"getStringSize", 9, [](TVex_BitStream& s) -> std::uint64_t { return s.getStringSize(); }},
      {"getBitStream 20", 20, stream},
      {"getBitStream aligned at bit 0", 800, alignedStream},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each read is tried one bit short and with exactly enough, so an off-by-one in its length
    // check fails on one side or the other.
    for (std::uint32_t have : {c.bits - 1, c.bits}) {
      TVex_BitStream s(0);
      for (std::uint32_t k = 0; k < have; ++k) s.addBool(true);
      std::uint64_t v = c.read(s);
      if (have < c.bits) {
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(readBits(s), 0u);
        EXPECT_TRUE(s.hasReadFailed());
      } else {
        EXPECT_NE(v, 0u);
        // getStringSize only looks ahead: it needs the 9 length bits but leaves the read position
        // where it was.
        EXPECT_EQ(readBits(s), c.name == std::string("getStringSize") ? 0u : c.bits);
        EXPECT_FALSE(s.hasReadFailed());
      }
    }
  }
}

// Every read position of received data held in a buffer of exactly its
// size: the reads near its end take the byte-wise window.
TEST_F(BitStreamTest, ReadsAtEveryPositionOfAnExactBufferAreWholeOrShort) {
  const std::uint32_t seed = 977;
  std::printf("short read seed %u\n", seed);
  std::mt19937 rng(seed);
  for (std::uint32_t length = 1; length <= 80; ++length) {
    BitModel m;
    for (std::uint32_t k = 0; k < length; ++k) m.add(rng() & 1, 1);
    TVex_BitStream source(0);
    for (bool b : m.bits) source.addBool(b);
    Bytes wire = serialize(source);
    TVex_BitStream s(0);
    ASSERT_TRUE(s.Deserialize(reinterpret_cast<const char*>(wire.data()), static_cast<std::uint16_t>(wire.size())));
    for (std::uint32_t at = 0; at <= length; ++at) {
      for (std::uint32_t width = 1; width <= 32; ++width) {
        SCOPED_TRACE("length " + std::to_string(length) + " at " + std::to_string(at) + " width " + std::to_string(width));
        bool fits = at + width <= length;
        struct Read {
          // False where the width is too small for that kind of read: a signed value needs 2 bits
          // and a float 9.
          bool usable;
          std::function<std::uint32_t()> get;
          std::uint32_t want;
        };
        std::uint32_t mag = fits ? m.value(at, width - 1 > 0 ? width - 1 : 0) : 0;
        bool negative = fits && m.bits[at + width - 1];
        std::vector<Read> reads = {
            {true, [&] { return s.getInt(static_cast<std::uint8_t>(width)); }, fits ? m.value(at, width) : 0},
            {width >= 2, [&] { return std::uint32_t(s.getSignedInt(static_cast<std::uint8_t>(width - 1))); },
             std::uint32_t(negative ? -std::int32_t(mag) : std::int32_t(mag))},
            {width >= 9, [&] { return patternOf(s.getFloat(static_cast<std::uint8_t>(width - 9))); }, 0},
        };
        for (std::size_t r = 0; r < reads.size(); ++r) {
          if (!reads[r].usable) continue;
          // Rewinding to the very start also clears the failure flag that the previous read may
          // have set.
          s.setReadState(BitStreamState{0, 0});
          s.skipBits(at);
          std::uint32_t got = reads[r].get();
          if (fits) {
            // Floats are left out of the value check, as their want is just a placeholder 0; for
            // them only the position and the flag are compared.
            if (r < 2) {
              EXPECT_EQ(got, reads[r].want) << "read " << r;
            }
            EXPECT_EQ(readBits(s), at + width);
            EXPECT_FALSE(s.hasReadFailed());
          } else {
            EXPECT_EQ(got, 0u) << "read " << r;
            EXPECT_EQ(readBits(s), at);
            EXPECT_TRUE(s.hasReadFailed());
            if (at < length) {
              EXPECT_EQ(s.getInt(1), m.value(at, 1));  // still readable, and still marked
              EXPECT_TRUE(s.hasReadFailed());
            }
          }
        }
      }
    }
  }
}

TEST_F(BitStreamTest, EveryReadOnAnEmptyStreamIsNeutral) {
  TVex_BitStream s(16);
  EXPECT_FALSE(s.getBool());
  EXPECT_EQ(s.getInt(8), 0u);
  EXPECT_EQ(s.getSignedInt(8), 0);
  EXPECT_EQ(s.getFloat(23), 0.0f);
  EXPECT_EQ(s.getString(), nullptr);
  // The static variant gives "" where the allocating one gives null, so a failure of the static
  // variant shows only in the flag.
  EXPECT_STREQ(s.getStringStatic(), "");
  EXPECT_EQ(s.getBitStream(1, false), nullptr);
  char buf[4] = {'x', 'x', 'x', 'x'};
  s.getString(buf, 4);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(s.getBuffer(buf, 4), 0);
  EXPECT_EQ(s.getBufferMax(), 0);
  EXPECT_EQ(readBits(s), 0u);
  EXPECT_TRUE(s.hasReadFailed());
}

TEST_F(BitStreamTest, ZeroWidthIntsWriteAndReadNothing) {
  TVex_BitStream s(8);
  // Nothing is written, so the result is false, but a zero-width read is not a failure and leaves
  // the flag alone.
  EXPECT_FALSE(s.addInt(7, 0));
  EXPECT_FALSE(s.addSignedInt(-7, 0));
  EXPECT_EQ(s.getBitCount(), 0u);
  EXPECT_EQ(s.getInt(0), 0u);
  EXPECT_EQ(s.getSignedInt(0), 0);
  s.skipInt(0);
  s.skipSignedInt(0);
  EXPECT_FALSE(s.hasReadFailed());
}

// A zero-width int takes the same path as any field: wherever the write
// position lies (no buffer, inside it, in its last bytes, at its very end),
// it is refused and leaves contents, position and capacity as they were.
TEST_F(BitStreamTest, ZeroWidthIntsChangeNothingAtAnyPosition) {
  struct Case {
    std::uint16_t capacity;
    std::uint32_t before;  // bits written first
  };
  // 64 bytes are 512 bits. The positions lie around the first 64-bit border, in the buffer's last
  // 16 and last 8 bytes (from 384 and 448), and at its very end.
  std::vector<Case> cases = {{0, 0}, {64, 0}, {64, 63}, {64, 64}, {64, 65}, {64, 300}, {64, 390},
                             {64, 447}, {64, 448}, {64, 505}, {64, 511}, {64, 512}};
  for (std::uint32_t bit = 0; bit < 64; ++bit) cases.push_back({64, 128 + bit});
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " after " + std::to_string(c.before) + " bits");
    TVex_BitStream s(c.capacity);
    for (std::uint32_t done = 0; done < c.before; done += 32) {
      std::uint32_t n = c.before - done < 32 ? c.before - done : 32;
      ASSERT_TRUE(s.addInt(static_cast<std::uint32_t>(rng()), static_cast<std::uint8_t>(n)));
    }
    // bitString copies the stream and so allocates; it has to run before the counting starts.
    std::string bits = bitString(s);
    countAllocations();
    EXPECT_FALSE(s.addInt(0xFFFFFFFFu, 0));
    EXPECT_TRUE(g_allocSizes.empty());
    EXPECT_EQ(s.getBitCount(), c.before);
    EXPECT_EQ(bitString(s), bits);
    // The next field still lands right behind the earlier ones, over zero bits.
    ASSERT_TRUE(s.addInt(0x5u, 3));
    EXPECT_EQ(bitString(s), bits + "101");
    TarnVex::overrideMemoryHandlers(nullptr, nullptr);
  }
}

TEST_F(BitStreamTest, ReadFailureFlagIsStickyUntilClearDeserializeOrRewind) {
  TVex_BitStream s(8);
  s.addInt(0x3, 2);
  EXPECT_EQ(s.getInt(3), 0u);
  EXPECT_TRUE(s.hasReadFailed());
  EXPECT_EQ(s.getInt(2), 3u);  // a later read succeeds...
  EXPECT_TRUE(s.hasReadFailed());  // ...but the stream still says it ran short

  // Going back to bit 1 keeps the flag. Only a rewind to the very first bit counts as starting
  // over.
  s.setReadState(BitStreamState{1, 0});
  EXPECT_TRUE(s.hasReadFailed());
  s.setReadState(BitStreamState{0, 0});
  EXPECT_FALSE(s.hasReadFailed());

  s.getInt(9);
  // The flag travels with a copy, so a failed read cannot be hidden by copying the stream.
  TVex_BitStream copy(s);
  EXPECT_TRUE(copy.hasReadFailed());
  Bytes wire = serialize(s);
  ASSERT_TRUE(s.Deserialize(reinterpret_cast<const char*>(wire.data()), static_cast<std::uint16_t>(wire.size())));
  EXPECT_FALSE(s.hasReadFailed());
  s.getInt(9);
  s.Clear();
  EXPECT_FALSE(s.hasReadFailed());
}

TEST_F(BitStreamTest, StringReadsConsumeTheLengthWhenTheBodyIsShort) {
  TVex_BitStream full(8);
  full.addString("abcdef");
  // Everything but the last character: 9 + 40 bits.
  TVex_BitStream cut(full);
  // Byte 6 bit 1 is 49 bits: the length still says 6 characters while only 5 are left.
  cut.setWriteState(BitStreamState{1, 6});

  std::function<void(TVex_BitStream&)> reads[] = {
      [](TVex_BitStream& s) { EXPECT_EQ(s.getString(), nullptr); },
      [](TVex_BitStream& s) { char b[8] = "zzzzzzz"; s.getString(b, 8); EXPECT_EQ(b[0], 0); },
      [](TVex_BitStream& s) { s.getString(nullptr, 8); },
      [](TVex_BitStream& s) { EXPECT_STREQ(s.getStringStatic(), ""); },
      [](TVex_BitStream& s) { s.skipString(); },
  };
  for (auto& read : reads) {
    cut.setReadState(BitStreamState{0, 0});
    read(cut);
    // The length has been used up when the shortage is found and is not given back, so the read
    // position stays behind it and not at the start of the string.
    EXPECT_EQ(readBits(cut), 9u);
    EXPECT_TRUE(cut.hasReadFailed());
  }
  // With fewer than 9 bits nothing is consumed.
  TVex_BitStream tiny(1);
  tiny.addInt(0, 8);
  char b[2] = "q";
  tiny.getString(b, 2);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(readBits(tiny), 0u);
  EXPECT_EQ(tiny.getStringSize(), 0);
}

TEST_F(BitStreamTest, StringIntoSmallBufferKeepsPrefixAndSkipsTheRest) {
  TVex_BitStream s(8);
  s.addString("abcdef");
  s.addInt(0x2a, 7);
  char buf[4];
  std::memset(buf, 'x', 4);
  EXPECT_EQ(s.getStringSize(), 6);
  EXPECT_EQ(s.getStringSize(), 6);
  EXPECT_EQ(readBits(s), 0u);
  s.getString(buf, 4);
  EXPECT_STREQ(buf, "abc");
  // The position moves past all six characters although only three were stored. Otherwise the next
  // field would be read from inside the text.
  EXPECT_EQ(readBits(s), 9u + 48u);
  EXPECT_EQ(s.getInt(7), 0x2au);

  // max 0 cannot hold even the terminator: the string is skipped, buf untouched.
  s.setReadState(BitStreamState{0, 0});
  std::memset(buf, 'x', 4);
  // Nothing is stored but the string is still consumed, so a caller can pass 0 and go on with the
  // next field.
  s.getString(buf, 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(s.getInt(7), 0x2au);

  s.setReadState(BitStreamState{0, 0});
  s.skipString();
  EXPECT_EQ(s.getInt(7), 0x2au);
  EXPECT_FALSE(s.hasReadFailed());
}

TEST_F(BitStreamTest, StringIntoBufferAlwaysLeavesRoomForTheTerminator) {
  struct Case {
    const char* text;
    std::uint16_t max;
    const char* stored;
  } cases[] = {{"abcd", 4, "abc"}, {"abc", 4, "abc"}, {"ab", 1, ""}, {"", 1, ""}, {"x", 2, "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.max));
    TVex_BitStream s(8);
    s.addString(c.text);
    s.addInt(0x5, 3);
    std::vector<char> buf(c.max, 'x');  // exactly max bytes: ASan sees a write past them
    s.getString(buf.data(), c.max);
    // Whether the text fills max - 1 bytes or is just short enough to fit, the last byte of the
    // buffer is a terminator.
    EXPECT_EQ(buf[c.max - 1], 0);
    EXPECT_STREQ(buf.data(), c.stored);
    EXPECT_EQ(s.getInt(3), 0x5u);
  }
}

// Short texts are written and read through two words: at every bit offset, for texts
// around one and two words long, into buffers shorter and longer than
// that, with the stream's buffer ending right behind the text or far
// beyond it. Model: the text cut to max - 1 characters, zeros after.
TEST_F(BitStreamTest, StringReadsAtEveryOffsetIntoEveryBufferSizeMatchTheModel) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (std::uint32_t length : {0u, 1u, 7u, 8u, 9u, 10u, 15u, 16u, 17u, 20u}) {
    const std::string text = letters.substr(0, length);
    for (std::uint32_t offset = 0; offset < 8; ++offset) {
      for (std::uint16_t max : {1, 2, 8, 9, 15, 16, 17, 24, 40}) {
        for (bool tight : {true, false}) {
          SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset) + " max " +
                       std::to_string(max) + (tight ? " tight" : " roomy"));
          // A tight stream holds the prefix, the text and the trailing field and no more.
          const std::uint32_t bits = offset + 9u + 8u * length + 5u;
          // The tight size makes the text end in the buffer's last bytes, where reading or writing
          // a whole word would run past the end; the roomy one leaves space for it.
          TVex_BitStream s(std::uint16_t(tight ? (bits + 7u) / 8u : 200u));
          if (offset) s.addInt(0x55u, std::uint8_t(offset));
          ASSERT_TRUE(s.addString(text.c_str()));
          s.addInt(0x13u, 5);
          // The same bits as the text written a character at a time.
          TVex_BitStream model(0);
          if (offset) model.addInt(0x55u, std::uint8_t(offset));
          model.addInt(length, 9);
          for (char c : text) model.addInt(std::uint8_t(c), 8);
          model.addInt(0x13u, 5);
          ASSERT_EQ(bitString(s), bitString(model));
          if (offset) {
            // The lead was cut to its low bits when written: 0x55 in 3 bits is 5.
            EXPECT_EQ(s.getInt(std::uint8_t(offset)), 0x55u & ((1u << offset) - 1u));
          }
          std::vector<char> buf(max, 'x');  // exactly max bytes: ASan sees a write past them
          s.getString(buf.data(), max);
          const std::uint32_t kept = std::min<std::uint32_t>(length, max - 1u);
          for (std::uint32_t k = 0; k < max; ++k) {
            // The rest of the buffer up to max must be zero, not just the one byte after the text,
            // so none of the 'x' fill remains.
            ASSERT_EQ(buf[k], k < kept ? text[k] : 0) << "byte " << k;
          }
          EXPECT_EQ(s.getInt(5), 0x13u);
          EXPECT_FALSE(s.hasReadFailed());
        }
      }
    }
  }
}

TEST_F(BitStreamTest, StringStaticUsesThePerThreadBuffer) {
  TVex_BitStream s(8);
  s.addString("one");
  s.addString("two");
  char* first = s.getStringStatic();
  EXPECT_STREQ(first, "one");
  char* second = s.getStringStatic();
  // Both calls return the same buffer, so the second overwrites the first text. A caller that
  // needs both has to copy the first before reading on.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "two");
}

TEST_F(BitStreamTest, LongStringIsCutTo511CharactersAndTheReaderStaysInSync) {
  std::string text(600, 'k');
  TVex_BitStream s(64);
  ASSERT_TRUE(s.addString(text.c_str()));
  s.addInt(0x155, 9);
  // 511 characters are sent, not 600, and the length field says 511 too. That agreement is what
  // lets the 9-bit value behind the text read back correctly.
  EXPECT_EQ(s.getBitCount(), 9u + 511u * 8u + 9u);
  EXPECT_TRUE(logged("! WARNING: TVex_BitStream::addString()"));
  EXPECT_EQ(s.getStringSize(), 511);
  char* t = s.getString();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t), text.substr(0, 511));
  tvexFree(t);
  EXPECT_EQ(s.getInt(9), 0x155u);
}

TEST_F(BitStreamTest, NullStringWritesAnEmptyString) {
  TVex_BitStream s(8);
  EXPECT_TRUE(s.addString(nullptr));
  EXPECT_EQ(s.getBitCount(), 9u);
  EXPECT_TRUE(logged("! WARNING: TVex_BitStream::addString()"));
  EXPECT_EQ(s.getStringSize(), 0);
}

// ---------------------------------------------------------------- buffers and skips

TEST_F(BitStreamTest, BufferReadsAreClampedToWhatWasWritten) {
  TVex_BitStream s(8);
  s.addBuffer("xyz", 3);
  s.addInt(1, 2);  // a partly written fourth byte counts as one
  EXPECT_EQ(s.getBufferMax(), 4);
  char buf[10] = {};
  EXPECT_EQ(s.getBuffer(buf, 10), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("xyz\x01", 4));
  // Ten bytes were asked for and four given. The return value tells how many, and the flag records
  // that the request was not met.
  EXPECT_TRUE(s.hasReadFailed());
  EXPECT_EQ(s.getBufferMax(), 0);

  s.setReadState(BitStreamState{0, 0});
  s.skipBuffer(2);
  EXPECT_EQ(s.getBuffer(buf, 1), 1);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_FALSE(s.hasReadFailed());
  s.skipBuffer(1000);
  // The skip stops at byte 4, after the partly written fourth byte, not 1000 bytes further on.
  EXPECT_EQ(s.getReadState().pos, 4);
}

TEST_F(BitStreamTest, BufferCallsWithoutDataAreRefused) {
  TVex_BitStream s(8);
  EXPECT_FALSE(s.addBuffer(nullptr, 4));
  EXPECT_FALSE(s.addBuffer("a", 0));
  EXPECT_EQ(s.getBitCount(), 0u);
  s.addInt(0xFF, 8);
  char c;
  EXPECT_EQ(s.getBuffer(nullptr, 5), 0);
  // Compared letter for letter, spelling included. "(nil)" is how glibc prints a null pointer.
  EXPECT_TRUE(logged("! WARNING: TVex_BitStream::getBuffer(): invalid input paramters: (nil) 5"));
  EXPECT_EQ(s.getBuffer(&c, 0), 0);
  g_lines.clear();
  s.skipBuffer(0);
  EXPECT_TRUE(logged("! WARNING: TVex_BitStream::skipBuffer()"));
  EXPECT_EQ(readBits(s), 0u);
}

TEST_F(BitStreamTest, SkipBitsCarriesIntoTheByteAndStopsAtTheWritePosition) {
  TVex_BitStream s(8);
  s.addInt(0, 32);
  // Byte 2 bit 5 is bit 21. Skipping 6 reaches bit 27, which is byte 3 bit 3, so the carry into
  // the byte is exercised.
  s.setReadState(BitStreamState{5, 2});
  s.skipBits(6);
  EXPECT_EQ(s.getReadState().pos, 3);
  EXPECT_EQ(s.getReadState().bit, 3);
  EXPECT_FALSE(s.hasReadFailed());
  for (std::uint32_t n : {70000u, 0xFFFFFFFFu}) {
    s.setReadState(BitStreamState{0, 0});
    s.skipBits(n);
    EXPECT_EQ(readBits(s), 32u);  // never wraps back into earlier data
    EXPECT_TRUE(s.hasReadFailed());
    EXPECT_FALSE(s.getBool());
  }
}

// ---------------------------------------------------------------- nested streams

TEST_F(BitStreamTest, NestedStreamPaddingDecisionAndMirroredExtraction) {
  for (std::uint32_t start = 0; start < 8; ++start) {
    std::uint32_t pad = (8 - start) % 8;
    // The largest number of whole bytes for which padding is not worth it. From bit 3 the pad is
    // 5, so 50 bytes stay unaligned and 51 are aligned.
    std::uint32_t cost = pad > 4 ? 50 : 10 * pad;
    for (std::uint32_t wholeBytes : {cost, cost + 1}) {
      for (bool align : {false, true}) {
        // The 3 extra bits must not tip the decision, because only whole bytes are compared with
        // the limit.
        std::uint32_t nbits = wholeBytes * 8 + 3;
        SCOPED_TRACE("start " + std::to_string(start) + " bytes " + std::to_string(wholeBytes) +
                     (align ? " aligned" : ""));
        TVex_BitStream src = makeNested(nbits, start * 100 + wholeBytes);
        TVex_BitStream s(4);
        if (start) s.addInt(0x7f, static_cast<std::uint8_t>(start));
        ASSERT_TRUE(s.addBitStream(&src, align));
        bool padded = align && wholeBytes > cost;
        std::uint32_t used = padded ? pad : 0;
        EXPECT_EQ(s.getBitCount(), start + used + nbits);
        std::string bits = bitString(s);
        EXPECT_EQ(bits.substr(start, used), std::string(used, '0'));  // padding is cleared
        EXPECT_EQ(bits.substr(start + used), bitString(src));

        s.skipInt(static_cast<std::uint8_t>(start));
        // The reader repeats the writer's decision from its own bit position, the count and the
        // flag. It stays in step only if all three match those used for writing.
        TVex_BitStream* out = s.getBitStream(nbits, align);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(bitString(*out), bitString(src));
        EXPECT_EQ(out->getReadState().pos, 0);
        EXPECT_EQ(readBits(s), s.getBitCount());
        delete out;
      }
    }
  }
}

TEST_F(BitStreamTest, NestedStreamCasesAtBitThree) {
  for (std::uint32_t bytes : {100u, 40u}) {
    TVex_BitStream src = makeNested(bytes * 8, bytes);
    TVex_BitStream s(8);
    s.addInt(5, 3);
    s.addBitStream(&src, true);
    // From bit 3 the 5 padding bits pay off only beyond 50 bytes, so 100 bytes are aligned and 40
    // are not.
    EXPECT_EQ(s.getBitCount(), 3u + (bytes == 100 ? 5u : 0u) + bytes * 8);
    s.skipInt(3);
    TVex_BitStream* out = s.getBitStream(bytes * 8, true);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bitString(*out), bitString(src));
    delete out;
  }
}

TEST_F(BitStreamTest, ByteBoundaryCopyEqualsBitwiseCopy) {
  TVex_BitStream src = makeNested(77, 3);
  // Dropped writes leave ones above the data in src's last byte.
  BitStreamState end = src.getWriteState();
  // 77 bits leave three free bits in the tenth byte; these are filled with ones and then dropped
  // by moving the write position back.
  src.addInt(0x7, 3);
  src.setWriteState(end);
  TVex_BitStream onBoundary(4), offBoundary(4);
  onBoundary.addBitStream(&src, false);
  offBoundary.addBool(true);
  offBoundary.addBitStream(&src, false);
  EXPECT_EQ(bitString(onBoundary), bitString(src));
  EXPECT_EQ(bitString(offBoundary).substr(1), bitString(src));
  // The copied last byte carries nothing above the data (capacity is 10 bytes).
  onBoundary.setWriteState(BitStreamState{0, 10});
  EXPECT_EQ(bitString(onBoundary), bitString(src) + "000");
}

TEST_F(BitStreamTest, StreamCanBeAppendedToItself) {
  for (std::uint32_t start : {0u, 2u, 3u}) {  // 30 and 33 bits go bitwise, 32 by bytes
    TVex_BitStream s(4);  // grows during the append: the source buffer moves
    for (std::uint32_t k = 0; k < 30 + start; ++k) s.addBool(k % 3 == 0);
    std::string before = bitString(s);
    // The number of bits to copy must be settled before the first one is written, as the source
    // grows along with the target.
    ASSERT_TRUE(s.addBitStream(&s, false));
    EXPECT_EQ(bitString(s), before + before);
  }
  // Long enough to go a word at a time: from a full buffer that moves as it
  // grows, and within a roomy one.
  for (std::uint32_t length = 129; length < 129 + 64; ++length) {
    for (std::uint16_t capacity : {static_cast<std::uint16_t>((length + 7) / 8), std::uint16_t(64)}) {
      TVex_BitStream s(capacity);
      for (std::uint32_t k = 0; k < length; ++k) s.addBool((k * 7) % 5 < 2);
      std::string before = bitString(s);
      ASSERT_TRUE(s.addBitStream(&s, false));
      EXPECT_EQ(bitString(s), before + before) << length << " bits, capacity " << capacity;
    }
  }
}

TEST_F(BitStreamTest, ZeroBitExtractionAndNullSourceGiveEmptyResults) {
  TVex_BitStream s(4);
  s.addInt(9, 4);
  EXPECT_FALSE(s.addBitStream(nullptr, true));
  TVex_BitStream* out = s.getBitStream(0, true);
  // Asking for zero bits is a success with an empty stream. Null is left to mean that the bits
  // were not there.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getBitCount(), 0u);
  EXPECT_EQ(serialize(*out), (Bytes{0x08}));
  delete out;
  TVex_BitStream empty(0);
  EXPECT_TRUE(s.addBitStream(&empty, true));
  EXPECT_EQ(s.getBitCount(), 4u);
}

// ---------------------------------------------------------------- hostile counts

TEST_F(BitStreamTest, HostileCountsFromAReceivedStreamStayInBounds) {
  // A datagram of 3 body bytes whose fields announce far more data.
  TVex_BitStream sender(8);
  sender.addInt(511, 9);  // string length
  sender.addInt(0xFFFF, 15);
  // 9 + 15 = 24 bits, exactly three body bytes. The length field promises 511 characters while
  // only 15 bits follow it.
  Bytes wire = serialize(sender);
  std::vector<char> exact(wire.begin(), wire.end());  // exact size for ASan

  TVex_BitStream r(0);
  ASSERT_TRUE(r.Deserialize(exact.data(), static_cast<std::uint16_t>(exact.size())));
  // Starts after the load, which needs a buffer itself, so that only allocations made by the reads
  // below are recorded.
  countAllocations();
  r.setReadState(BitStreamState{0, 0});
  EXPECT_EQ(r.getString(), nullptr);
  // Chosen around the integer limits: rounding 0xFFFFFFFF up to bytes by adding 7 overflows 32
  // bits, and 524281 bits need 65536 bytes, one more than 16 bits can count. 25 is just one bit
  // more than the stream holds.
  for (std::uint32_t nbits : {0xFFFFFFFFu, 524287u, 524281u, 65536u, 25u}) {
    r.setReadState(BitStreamState{0, 0});
    EXPECT_EQ(r.getBitStream(nbits, true), nullptr) << nbits;
    EXPECT_EQ(r.getBitStream(nbits, false), nullptr) << nbits;
    EXPECT_TRUE(r.hasReadFailed());
  }
  r.setReadState(BitStreamState{0, 0});
  char buf[8];
  // buf has 8 bytes although 0xFFFF are announced; this works only because the copy is limited to
  // the 3 bytes in the stream.
  EXPECT_EQ(r.getBuffer(buf, 0xFFFF), 3);
  r.setReadState(BitStreamState{0, 0});
  r.getString(nullptr, 100);
  EXPECT_EQ(readBits(r), 9u);
  r.skipBits(70000);
  EXPECT_EQ(readBits(r), 24u);
  EXPECT_TRUE(g_allocSizes.empty());  // nothing allocated on the strength of the counts
}

// ---------------------------------------------------------------- size limits

TEST_F(BitStreamTest, WritesThatWouldPass65535BytesAreRefused) {
  std::vector<char> data(65535, 7);
  {
    TVex_BitStream s(0);
    // The byte position is 16 bits wide, so 65535 is the largest it can hold. Filling the stream
    // to that point is allowed, and one more bit is not.
    ASSERT_TRUE(s.addBuffer(data.data(), 65535));
    EXPECT_EQ(s.getWriteState().pos, 65535);
    EXPECT_EQ(s.getBitCount(), 65535u * 8u);
    g_lines.clear();
    EXPECT_FALSE(s.addBool(true));
    EXPECT_FALSE(s.addInt(1, 1));
    EXPECT_FALSE(s.addString(""));
    EXPECT_FALSE(s.addFloat(1.0f, 0));
    EXPECT_TRUE(logged("! ERROR: TVex_BitStream::check_size()"));
    // A refused write must leave no trace: the bit count and position are as before, and the last
    // byte is still readable below.
    EXPECT_EQ(s.getBitCount(), 65535u * 8u);
    EXPECT_EQ(s.getWriteState().pos, 65535);
    char last = 0;
    s.skipBuffer(65534);
    EXPECT_EQ(s.getBuffer(&last, 1), 1);
    EXPECT_EQ(last, 7);
  }
  {
    TVex_BitStream s(0);
    s.addBool(true);
    g_lines.clear();
    EXPECT_FALSE(s.addBuffer(data.data(), 65535));  // 1 + 65535 bytes
    EXPECT_TRUE(logged("! ERROR: TVex_BitStream::check_size()"));
    // The bool would be padded to a full byte, making 65536 in all. The check has to come before
    // the padding, or the count would already have moved from 1 to 8.
    EXPECT_EQ(s.getBitCount(), 1u);
    EXPECT_TRUE(s.addBuffer(data.data(), 65534));
    EXPECT_EQ(s.getWriteState().pos, 65535);
  }
  {
    TVex_BitStream big(0);
    big.addBuffer(data.data(), 65535);
    TVex_BitStream s(0);
    s.addBool(false);
    EXPECT_FALSE(s.addBitStream(&big, false));
    EXPECT_EQ(s.getBitCount(), 1u);
  }
}

// ---------------------------------------------------------------- growth and copies

TEST_F(BitStreamTest, GrowthDoublesUpTo1023BytesThenAdds64AndKeepsContents) {
  countAllocations();
  {
    TVex_BitStream s(64);
    for (std::uint32_t k = 0; k < 1152u * 8u; ++k) s.addBool(k % 5 == 1);
    for (std::uint32_t k = 0; k < 1152u * 8u; ++k) ASSERT_EQ(s.getBool(), k % 5 == 1) << k;
  }
  // Doubling from 64 to 1024, then steps of 64. The last size is exactly 1152, so filling a buffer
  // to its final bit does not make it grow.
  EXPECT_EQ(g_allocSizes, (std::vector<std::uint32_t>{64, 128, 256, 512, 1024, 1088, 1152}));
  // The streams have left their block by now, so their buffers, including those replaced while
  // growing, must have been freed.
  EXPECT_EQ(g_live, 0);

  g_allocSizes.clear();
  {
    TVex_BitStream s(0);
    s.addBool(true);  // no buffer: starts at 512
    std::vector<char> data(700, 1);
    TVex_BitStream t(10);
    t.addBuffer(data.data(), 700);  // more than doubling: exactly what is needed, plus the spare byte
  }
  EXPECT_EQ(g_allocSizes, (std::vector<std::uint32_t>{512, 10, 701}));
}

TEST_F(BitStreamTest, BitsTheCallerDidNotWriteAreZero) {
  TarnVex::overrideMemoryHandlers(poisonedAlloc, [](void* p) { std::free(p); });
  TVex_BitStream fresh(16);
  // Exposes the whole buffer without writing. The allocator fills blocks with 0xA5, so a buffer
  // that is not cleared would show up here.
  fresh.setWriteState(BitStreamState{0, 16});
  EXPECT_EQ(bitString(fresh), std::string(128, '0'));

  TVex_BitStream grown(8);
  grown.addInt(0xFFFFFFFF, 32);
  grown.addInt(0xFFFFFFFF, 32);
  grown.addBool(true);  // 8 -> 16 bytes
  grown.setWriteState(BitStreamState{0, 16});
  // 64 ones and the bool, then 63 zeros: the part added by growing has to be cleared as well.
  EXPECT_EQ(bitString(grown), std::string(65, '1') + std::string(63, '0'));

  TVex_BitStream padded(0);
  padded.addBool(true);
  padded.addBuffer("\xff", 1);  // 7 padding bits, from a 512-byte first buffer
  EXPECT_EQ(serialize(padded), (Bytes{0x28, 0x01, 0xff}));

  // Padding over bits that were written once and then dropped.
  TVex_BitStream reused(4);
  reused.addInt(0xFF, 8);
  // Only the first bit is kept; the seven ones above it are where the padding goes next, and they
  // must come out as zeros, giving 0x01.
  reused.setWriteState(BitStreamState{1, 0});
  reused.addBuffer("\x00", 1);
  EXPECT_EQ(serialize(reused), (Bytes{0x28, 0x01, 0x00}));
  TarnVex::overrideMemoryHandlers(nullptr, nullptr);
}

TEST_F(BitStreamTest, CopiesAreIndependentAndKeepTheBudgetRules) {
  TVex_BitStream s(10);
  s.addInt(0xABC, 12);
  std::vector<char> data(20, 3);
  // The 12 bits are padded to 2 bytes, so the buffer ends at byte 22. The budget stays 10: it is
  // the size asked for, not the current capacity.
  s.addBuffer(data.data(), 20);  // grows past the budget of 10
  s.getInt(4);

  TVex_BitStream copy(s);
  EXPECT_EQ(copy.getBudget(), 10);
  EXPECT_EQ(copy.getBitCount(), s.getBitCount());
  EXPECT_EQ(readBits(copy), 4u);
  EXPECT_EQ(bitString(copy), bitString(s));

  TVex_BitStream* dup = s.Duplicate();
  ASSERT_NE(dup, nullptr);
  // Duplicate takes the grown capacity as its budget, whereas the copy constructor and assignment
  // carry over the source's budget of 10.
  EXPECT_EQ(dup->getBudget(), 22);  // the capacity
  EXPECT_EQ(readBits(*dup), 4u);
  EXPECT_EQ(bitString(*dup), bitString(s));

  TVex_BitStream assigned(3);
  assigned = s;
  EXPECT_EQ(assigned.getBudget(), 10);
  EXPECT_EQ(bitString(assigned), bitString(s));

  // Changing, rewinding and clearing the three copies must not alter the source, which proves that
  // none of them shares its buffer.
  std::string original = bitString(s);
  copy.addBool(true);
  dup->setWriteState(BitStreamState{0, 0});
  assigned.Clear();
  EXPECT_EQ(bitString(s), original);
  EXPECT_EQ(assigned.getBudget(), 10);
  EXPECT_EQ(assigned.getBitCount(), 0u);
  delete dup;

  std::string before = bitString(copy);
  TVex_BitStream& self = copy;
  copy = self;  // under ASan a self-copy of the bytes is an overlap report
  EXPECT_EQ(bitString(copy), before);
  TVex_BitStream fromEmpty(assigned);
  EXPECT_EQ(fromEmpty.getBitCount(), 0u);
  TVex_BitStream* dupEmpty = assigned.Duplicate();
  EXPECT_EQ(dupEmpty->getBitCount(), 0u);
  // Clear gave up the buffer but kept the budget of 10. Duplicate goes by the capacity, so its
  // budget is 0 here.
  EXPECT_EQ(dupEmpty->getBudget(), 0);
  delete dupEmpty;
}

TEST_F(BitStreamTest, AssignmentBetweenEqualCapacitiesReusesTheBuffer) {
  TVex_BitStream a(16), b(16);
  a.addInt(0x1234, 16);
  b.addInt(0xFFFFFFFF, 32);
  b.addInt(0xFFFFFFFF, 32);
  countAllocations();
  b = a;
  EXPECT_TRUE(g_allocSizes.empty());
  EXPECT_EQ(b.getInt(16), 0x1234u);
  // b held 64 ones before. Only 16 bits are valid after the assignment, so the next read fails and
  // does not return leftovers.
  EXPECT_FALSE(b.getBool());
  EXPECT_TRUE(b.hasReadFailed());
}

TEST_F(BitStreamTest, FailedCopyAllocationLeavesTheTargetEmpty) {
  TVex_BitStream s(32);
  s.addInt(5, 8);
  // Allocation fails from here on, while free still works for the buffer that s already owns.
  TarnVex::overrideMemoryHandlers([](std::uint32_t) -> void* { return nullptr; }, [](void* p) { std::free(p); });
  TVex_BitStream copy(s);
  EXPECT_EQ(copy.getBitCount(), 0u);
  EXPECT_TRUE(logged("! ERROR: TVex_BitStream():: out of mem"));
  TVex_BitStream target(0);
  target = s;
  EXPECT_EQ(target.getBitCount(), 0u);
  // A target without a buffer has to count as empty, so that a read fails cleanly and touches no
  // memory.
  EXPECT_EQ(target.getInt(8), 0u);
  TarnVex::overrideMemoryHandlers(nullptr, nullptr);
}

TEST_F(BitStreamTest, StateLogLinesNameTheStreamAndPosition) {
  TVex_BitStream s(8);
  s.addInt(0, 13);
  s.setReadState(BitStreamState{2, 1});
  s.logReadState();
  s.logWriteState();
  char want[128];
  std::snprintf(want, sizeof(want), "BStream[%p]: readstate: byte: 1 bit 2", static_cast<void*>(&s));
  EXPECT_TRUE(logged(want));
  std::snprintf(want, sizeof(want), "BStream[%p]: writestate: byte: 1 bit 5", static_cast<void*>(&s));
  EXPECT_TRUE(logged(want));
}

TEST_F(BitStreamTest, DroppedAndReplacedContentsLeaveNoBitsBehind) {
  // Writes only add bits: whatever a rewind or a smaller datagram leaves
  // behind would show through the next fields.
  TVex_BitStream s(32);
  for (int k = 0; k < 4; ++k) s.addInt(0xFFFFFFFFu, 32);
  s.setWriteState(BitStreamState{5, 0});
  // First back to 5 bits, then forward to all 16 bytes: the second step would bring the old ones
  // into view if the first had not cleared them.
  s.setWriteState(BitStreamState{0, 16});
  EXPECT_EQ(bitString(s), std::string(5, '1') + std::string(123, '0'));
  s.setWriteState(BitStreamState{5, 0});
  // All fields from here on are zero, so any one beyond the first five bits must be left over from
  // the dropped data.
  s.addInt(0, 20);
  s.addSignedInt(0, 9);
  s.addFloat(0.0f, 23);
  s.addString("");
  s.addBool(false);
  EXPECT_EQ(bitString(s), std::string(5, '1') + std::string(s.getBitCount() - 5, '0'));

  TVex_BitStream r(0);
  Bytes longWire = serialize(TVex_BitStream(s));
  ASSERT_TRUE(r.Deserialize(reinterpret_cast<const char*>(longWire.data()), static_cast<std::uint16_t>(longWire.size())));
  const unsigned char shortWire[] = {0x18, 0x00};  // one byte of zeros
  ASSERT_TRUE(r.Deserialize(reinterpret_cast<const char*>(shortWire), 2));
  // Extends the stream over the whole body of the earlier, longer message. The 77 bits of s fit
  // the one-byte header, hence size() - 1.
  r.setWriteState(BitStreamState{0, static_cast<std::uint16_t>(longWire.size() - 1)});
  EXPECT_EQ(bitString(r), std::string(8 * (longWire.size() - 1), '0'));
}

TEST_F(BitStreamTest, ResetKeepsTheBufferAndStartsAFreshStream) {
  TVex_BitStream s(16);
  // 40 values of 4 bytes need 160, so the buffer doubles from 16 through 32, 64 and 128 to 256.
  for (int k = 0; k < 40; ++k) s.addInt(0xFFFFFFFFu, 32);  // grows to 256 bytes
  s.addString("kept buffer");
  s.getInt(8);
  // Runs past the end on purpose, so that Reset has a failure flag and a moved read position to
  // clear.
  s.skipBits(5000);
  ASSERT_TRUE(s.hasReadFailed());
  s.Reset();
  EXPECT_EQ(s.getBitCount(), 0u);
  EXPECT_EQ(readBits(s), 0u);
  EXPECT_FALSE(s.hasReadFailed());
  EXPECT_EQ(s.getBudget(), 16);
  EXPECT_EQ(serialize(s), (Bytes{0x08}));
  s.setWriteState(BitStreamState{0, 256});  // the whole buffer is still there, cleared
  EXPECT_EQ(bitString(s), std::string(2048, '0'));
  s.Reset();
  countAllocations();
  for (int k = 0; k < 40; ++k) s.addInt(0x12345678u, 32);
  // 160 bytes fit in the 256 that Reset left in place, so writing them again must not allocate.
  // Clear, by contrast, gives the buffer up.
  EXPECT_TRUE(g_allocSizes.empty());
  for (int k = 0; k < 40; ++k) EXPECT_EQ(s.getInt(32), 0x12345678u);

  TVex_BitStream empty(0);
  empty.Reset();
  EXPECT_EQ(empty.getBitCount(), 0u);
  EXPECT_TRUE(empty.addBool(true));
}

TEST_F(BitStreamTest, SetWriteStateDropsLaterWritesAndRecountsBits) {
  TVex_BitStream s(8);
  s.addInt(3, 2);
  BitStreamState saved = s.getWriteState();
  s.addInt(0xFFFF, 16);
  s.setWriteState(saved);
  EXPECT_EQ(s.getBitCount(), 2u);
  // These zeros land where the dropped 0xFFFF used to be. The body is 0x03 only if going back had
  // cleared those bits, and the header 0x0e shows 6 bits.
  s.addInt(0, 4);
  EXPECT_EQ(serialize(s), (Bytes{0x0e, 0x03}));
}

}  // namespace
