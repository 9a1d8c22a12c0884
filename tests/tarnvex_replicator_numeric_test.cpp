// Value holders and the numeric replicators: wire form per element kind and
// width, round trips over all 72 instantiations, change tracking, duplication,
// peeking and out-of-memory paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"
#include "tarnvex_node_replication.h"
#include "tarnvex_replicator_nodelink.h"
#include "tarnvex_replicator_test_helpers.h"
#include "tarnvex_replicator_value_private.h"

namespace {

typedef ReplicatorFixture NumericTest;

// The bits go through memcpy because reading a float through an integer pointer is undefined.
// Comparing them tells 0.0 from -0.0 and lets a NaN equal itself, which == on floats does not.
std::uint32_t bitsOfFloat(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float floatOfBits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The stream's written bits in write order, as '0'/'1'.
std::string bitString(TVex_BitStream& s) {
  // The read position is saved, moved to the start and put back afterwards, so a test can print a
  // stream and then unpack it as if nothing had read it.
  BitStreamState keep = s.getReadState();
  s.setReadState(BitStreamState{0, 0});
  std::string out;
  for (std::uint32_t i = 0; i < s.getBitCount(); ++i) out += s.getBool() ? '1' : '0';
  s.setReadState(keep);
  return out;
}

std::string strip(const char* spaced) {
  std::string out;
  for (const char* p = spaced; *p; ++p)
    if (*p != ' ') out += *p;
  return out;
}

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Widths and values as the wire rules state them, independent of the codec.
std::uint32_t widthOf(float, std::uint8_t b) { return 9u + (b < 23 ? b : 23); }
// Signed elements cost one extra bit for the sign, but none at all at b = 0. So b = 4 gives 5
// bits, and b = 31 and b = 255 both give 32.
std::uint32_t widthOf(std::int32_t, std::uint8_t b) { return b == 0 ? 0u : 1u + (b < 31 ? b : 31); }
std::uint32_t widthOf(std::uint32_t, std::uint8_t b) { return b < 32 ? b : 32; }

// Clears the mantissa bits that are not sent. For 1.9f at b = 2 the mask is 0xFFE00000, so
// 0x3FF33333 becomes 0x3FE00000, which is 1.75. The cut is toward zero, not to the nearest value.
float expectAt(float v, std::uint8_t b) {
  int m = b < 23 ? b : 23;
  std::uint32_t keep = ~((1u << (23 - m)) - 1u);  // sign, exponent, top m mantissa bits
  return floatOfBits(bitsOfFloat(v) & keep);
}
std::int32_t expectAt(std::int32_t v, std::uint8_t b) {
  if (b == 0) return 0;
  int n = b < 31 ? b : 31;
  // Negating in unsigned arithmetic keeps INT32_MIN defined: its magnitude is 0x80000000, and the
  // mask below, at most 31 bits wide, turns that into 0. The mask cuts the magnitude rather than
  // the two's complement pattern, so -6 at b = 2 becomes -(6 & 3) = -2.
  std::uint32_t mag = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  mag &= (1u << n) - 1u;
  return v < 0 ? -static_cast<std::int32_t>(mag) : static_cast<std::int32_t>(mag);
}
std::uint32_t expectAt(std::uint32_t v, std::uint8_t b) {
  if (b == 0) return 0;
  // Full width has to return before the mask is built, since shifting a 32-bit one by 32 is
  // undefined.
  if (b >= 32) return v;
  return v & ((1u << b) - 1u);
}

// Floats compare by bits so that the round trips also notice a lost sign of zero. For the integer
// overloads plain equality is already bitwise.
bool sameBits(float a, float b) { return bitsOfFloat(a) == bitsOfFloat(b); }
bool sameBits(std::int32_t a, std::int32_t b) { return a == b; }
bool sameBits(std::uint32_t a, std::uint32_t b) { return a == b; }

// The pointer argument is never read; it only picks the overload for the element type, so callers
// pass a typed null. Signs alternate with the index: 1.3, -4.01, 6.72 and so on.
float sample(float*, int i) { return (i % 2 ? -1.0f : 1.0f) * (1.3f + 2.71f * static_cast<float>(i)); }
std::int32_t sample(std::int32_t*, int i) { return (i % 2 ? -1 : 1) * (7 + 100003 * i); }
// The high bits are set on purpose, so that widths below 32 really lose something and expectAt has
// work to do.
std::uint32_t sample(std::uint32_t*, int i) { return 0xF00D0000u + 977u * static_cast<std::uint32_t>(i); }

// ---------------------------------------------------------------------------
// Golden bits, written from the encoding rules.

struct FloatCase {
  float value;
  std::uint8_t b;
  const char* bits;  // spaces for reading only
  // What the receiver must hold afterwards; it differs from value wherever mantissa bits were cut.
  float decoded;
};

// One replicator packs and a second one with the same width unpacks. The width is not in the
// stream, so both sides must be built with the same b.
TEST_F(NumericTest, FloatElementBitsFollowTheEncoding) {
  const float inf = std::numeric_limits<float>::infinity();
  const FloatCase cases[] = {
      // 1.5 = 0x3FC00000: sign 0, mantissa 1000..., exponent 127 MSB first
      {1.5f, 23, "0 10000000000000000000000 01111111", 1.5f},
      {1.5f, 40, "0 10000000000000000000000 01111111", 1.5f},  // clamped to 23
      // 1.9 = 0x3FF33333: top two mantissa bits 11 -> 1.75
      {1.9f, 2, "0 11 01111111", 1.75f},
      {1.9f, 1, "0 1 01111111", 1.5f},
      // 3.0 = 0x40400000, b = 0: sign and exponent only -> 2.0
      {3.0f, 0, "0 10000000", 2.0f},
      {-2.0f, 0, "1 10000000", -2.0f},
      {0.0f, 0, "0 00000000", 0.0f},
      {-0.0f, 0, "1 00000000", -0.0f},
      {inf, 3, "0 000 11111111", inf},
      // a NaN whose payload is below the sent bits arrives as infinity
      {floatOfBits(0x7F800001u), 22, "0 0000000000000000000000 11111111", inf},
      // 0x3F800001 at 23 keeps its lowest mantissa bit
      {floatOfBits(0x3F800001u), 23, "0 00000000000000000000001 01111111", floatOfBits(0x3F800001u)},
  };
  for (const FloatCase& c : cases) {
    float v = c.value;
    TVex_Replicate_Numeric<float*, 1> rep(&v, c.b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
    TVex_BitStream s(16);
    rep.packData(&s);
    EXPECT_EQ(bitString(s), strip(c.bits)) << c.value << " at " << int(c.b);
    EXPECT_EQ(s.getBitCount(), widthOf(c.value, c.b));
    // A start value that no case decodes to, so an unpack that stores nothing is caught.
    float out = 123.0f;
    TVex_Replicate_Numeric<float*, 1> recv(&out, c.b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
    recv.unpackData(&s, true, 0);
    EXPECT_TRUE(sameBits(out, c.decoded)) << c.value << " at " << int(c.b) << " got " << out;
  }
}

struct IntCase {
  // 64 bits wide so that one struct can hold both INT32_MIN and 0xFFFFFFFF without changing their
  // sign.
  std::int64_t value;  // cast to the element type
  std::uint8_t b;
  std::string bits;
  std::int64_t decoded;
};

// The magnitude is written lowest bit first and the sign last. For -5 at b = 4 the magnitude 0101
// goes out as 1010, followed by 1 for the negative sign.
TEST_F(NumericTest, SignedElementBitsFollowTheEncoding) {
  const IntCase cases[] = {
      {-5, 4, "1010" "1", -5},          // magnitude LSB first, then the sign
      {5, 1, "1" "0", 1},               // magnitude cut to its low bit
      {-6, 2, "01" "1", -2},
      {12345, 0, "", 0},                // b = 0 sends nothing, the receiver gets 0
      {-1, 32, "1" + repeat('0', 30) + "1", -1},  // clamped to 31 magnitude bits
      {INT32_MAX, 31, repeat('1', 31) + "0", INT32_MAX},
      {INT32_MIN, 32, repeat('0', 31) + "1", 0},  // no 31-bit magnitude: arrives as 0
      {-(1 << 8), 8, repeat('0', 8) + "1", 0},
  };
  for (const IntCase& c : cases) {
    std::int32_t v = static_cast<std::int32_t>(c.value);
    TVex_Replicate_Numeric<std::int32_t*, 1> rep(&v, c.b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
    TVex_BitStream s(16);
    rep.packData(&s);
    EXPECT_EQ(bitString(s), c.bits) << c.value << " at " << int(c.b);
    // The preset matters most at b = 0: no bits arrive, yet unpacking must still replace 77 with 0
    // rather than leave the old value.
    std::int32_t out = 77;
    TVex_Replicate_Numeric<std::int32_t*, 1> recv(&out, c.b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
    recv.unpackData(&s, true, 0);
    EXPECT_EQ(out, c.decoded) << c.value << " at " << int(c.b);
  }
}

// Here the value form is used on both sides: the sender copies v at construction, and the receiver
// starts without an initial array and is preset through its setter. Unsigned elements carry no
// sign bit, so width 31 drops the top bit of 0x80000001 and leaves 1.
TEST_F(NumericTest, UnsignedElementBitsFollowTheEncoding) {
  const IntCase cases[] = {
      {5, 3, "101", 5},
      {6, 1, "0", 0},
      {0xFFFFFFFFll, 40, repeat('1', 32), 0xFFFFFFFFll},
      {0xFFFFFFFFll, 32, repeat('1', 32), 0xFFFFFFFFll},
      {0x80000001ll, 31, "1" + repeat('0', 30), 1},
      {99, 0, "", 0},
  };
  for (const IntCase& c : cases) {
    std::uint32_t v = static_cast<std::uint32_t>(c.value);
    TVex_Replicate_Numeric<std::uint32_t, 1> rep(&v, c.b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
    TVex_BitStream s(16);
    rep.packData(&s);
    EXPECT_EQ(bitString(s), c.bits) << c.value << " at " << int(c.b);
    TVex_Replicate_Numeric<std::uint32_t, 1> recv(nullptr, c.b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
    recv.setValue(0, 77u);
    recv.unpackData(&s, true, 0);
    EXPECT_EQ(recv.getValue(0), static_cast<std::uint32_t>(c.decoded)) << c.value << " at " << int(c.b);
  }
}

TEST_F(NumericTest, ElementsGoInIndexOrderWithNothingElse) {
  std::uint32_t v[3] = {1, 2, 3};
  TVex_Replicate_Numeric<std::uint32_t*, 3> rep(v, 2, 0, 0, 0, -1, -1);
  TVex_BitStream s(16);
  rep.packData(&s);
  // Two bits per element, lowest first: 1 is 10, 2 is 01 and 3 is 11. The full six-bit string
  // rules out a count, a header or padding around the elements.
  EXPECT_EQ(bitString(s), "10" "01" "11");
}

// ---------------------------------------------------------------------------
// Round trip over all 72 instantiations.

template <class T, int N>
void roundTrip(std::uint8_t b) {
  typedef TVex_Replicate_Numeric<T, N> R;
  // The element type without the pointer: float for both float and float* instantiations, so the
  // arrays below serve both forms.
  typedef typename R::E E;
  constexpr bool pointer = TVex_NumericForm<T, N>::kPointer;
  SCOPED_TRACE(std::string(pointer ? "pointer" : "value") + " N=" + std::to_string(N) + " b=" + std::to_string(b));

  E src[N];
  E dst[N];
  for (int i = 0; i < N; ++i) {
    src[i] = sample(static_cast<E*>(nullptr), i);
    dst[i] = static_cast<E>(3);
  }
  R sender(src, b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  R receiver(dst, b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  ASSERT_TRUE(sender.getFlags() & TVEX_REPLICATOR_INITIALIZED);
  EXPECT_EQ(sender.getSize(), N);

  // Change detection.
  EXPECT_FALSE(sender.checkState());
  // Shifting the sample index by one gives every element a new value, since neighbouring samples
  // differ.
  E changed[N];
  for (int i = 0; i < N; ++i) changed[i] = sample(static_cast<E*>(nullptr), i + 1);
  // The pointer form watches src itself, so writing the array is enough. The value form copied src
  // when it was built and would not see that write, so it needs its setter. This is a plain if, so
  // both branches must compile for both forms.
  if (pointer) {
    std::memcpy(src, changed, sizeof(src));
  } else {
    sender.setValue(changed);
  }
  // The first check reports the change and consumes it, so the second one must be quiet.
  EXPECT_TRUE(sender.checkState());
  EXPECT_FALSE(sender.checkState());

  TVex_BitStream s(64);
  sender.packData(&s);
  EXPECT_EQ(s.getBitCount(), N * widthOf(E(), b));
  // Reading these seven bits back correctly after an unpack shows that it consumed exactly the
  // item's bits; one bit too many or too few would shift the pattern.
  s.addInt(0x55, 7);  // sentinel: the next item

  E peeked[N];
  {
    TVex_PeekScope scope(&s);
    E* p = static_cast<E*>(receiver.peekData());
    ASSERT_NE(p, nullptr);
    // Copied out at once, because the peeked array belongs to the replicator's peek and is gone
    // after endItem.
    std::memcpy(peeked, p, sizeof(peeked));
    scope.endItem();
    // Ending the item also rewinds the stream, so the real unpack below starts again from the
    // first bit.
    EXPECT_EQ(s.getReadState().pos, 0);
    EXPECT_EQ(s.getReadState().bit, 0);
  }
  // Worked out before the unpack, which overwrites dst in the pointer form. If the decoded
  // elements all equalled the old ones, the pointer form would rightly see no change.
  bool differs = false;
  for (int i = 0; i < N; ++i) differs = differs || !sameBits(dst[i], expectAt(changed[i], b));
  receiver.unpackData(&s, true, 0);
  EXPECT_EQ(s.getInt(7), 0x55u);
  for (int i = 0; i < N; ++i) {
    EXPECT_TRUE(sameBits(receiver.getValue(static_cast<std::uint8_t>(i)), expectAt(changed[i], b))) << i;
    EXPECT_TRUE(sameBits(peeked[i], receiver.getValue(static_cast<std::uint8_t>(i)))) << i;
  }
  // Stored values are a change for the pointer form (the authority relays
  // them), not for the value form.
  EXPECT_EQ(receiver.checkState(), pointer && differs);

  // Not storing skips exactly the same bits.
  s.setReadState(BitStreamState{0, 0});
  R other(dst, b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  E before = other.getValue(0);
  // Filling comes after other was built. The pointer form now sees zeros, and they must survive
  // the unpack; the value form has its own copy from before and must keep that instead.
  std::fill(dst, dst + N, E());
  other.unpackData(&s, false, 0);
  EXPECT_EQ(s.getInt(7), 0x55u);
  EXPECT_FALSE(s.hasReadFailed());
  if (pointer) {
    EXPECT_TRUE(sameBits(dst[0], E()));
  } else {
    EXPECT_TRUE(sameBits(other.getValue(0), before));
  }
}

// Expands the indices 0 to 11 into sizes 1 to 12. With the six element forms listed below, that
// makes the 72 instantiations.
template <class T, int... I>
void roundTripSizes(std::integer_sequence<int, I...>, std::uint8_t b) {
  (roundTrip<T, I + 1>(b), ...);
}

template <class T>
class NumericFormTest : public NumericTest {};
typedef ::testing::Types<float*, std::int32_t*, std::uint32_t*, float, std::int32_t, std::uint32_t> NumericForms;
TYPED_TEST_SUITE(NumericFormTest, NumericForms);

TYPED_TEST(NumericFormTest, RoundTripsAtEverySize) {
  // The widths sit on the limits of the three encodings: 0 sends no mantissa or no bits at all, 23
  // is the float cap, 31 the signed cap and 32 the full unsigned width. 255 has to behave like the
  // cap of its kind.
  for (std::uint8_t b : {std::uint8_t(0), std::uint8_t(1), std::uint8_t(8), std::uint8_t(23), std::uint8_t(31),
                         std::uint8_t(32), std::uint8_t(255)}) {
    roundTripSizes<TypeParam>(std::make_integer_sequence<int, 12>(), b);
  }
}

// ---------------------------------------------------------------------------
// The node's batch writers put exactly the bits of packData.

template <class E>
E randomElement(std::mt19937& rng) {
  // Raw bit patterns rather than numbers, so floats also come out as NaNs, infinities and
  // denormals. The sign alone is -0.0 as a float and INT32_MIN as a signed integer.
  std::uint32_t u = static_cast<std::uint32_t>(rng());
  // Edge patterns now and then: zero, all ones, the sign alone.
  switch (rng() % 8) {
    case 0: u = 0; break;
    case 1: u = 0xFFFFFFFFu; break;
    case 2: u = 0x80000000u; break;
    default: break;
  }
  E e;
  std::memcpy(&e, &u, sizeof(e));
  return e;
}

template <class T, int N>
void batchWriterMatches(std::mt19937& rng) {
  typedef TVex_Replicate_Numeric<T, N> R;
  typedef typename R::E E;
  for (int round = 0; round < 20; ++round) {
    // Widths 0 to 39 pass the cap of every element kind, so clamping in the batch writer is
    // compared as well.
    std::uint8_t b = static_cast<std::uint8_t>(rng() % 40);
    E values[N];
    for (int i = 0; i < N; ++i) values[i] = randomElement<E>(rng);
    R rep(values, b, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
    TVex_BatchWriter writer = tvexBatchWriterFor(&rep);
    ASSERT_NE(writer, nullptr);
    // Gathered bits before the item, so that it lands at any offset.
    std::uint32_t lead = static_cast<std::uint32_t>(rng() % 40);
    std::uint32_t leadBits = static_cast<std::uint32_t>(rng());
    TVex_BitStream single(256);
    TVex_BitStream batched(256);
    // Up to 39 lead bits are taken from a 32-bit word. The index wraps with k % 32, because a
    // shift by 32 or more would be undefined.
    for (std::uint32_t k = 0; k < lead; ++k) single.addBool((leadBits >> (k % 32)) & 1u);
    std::uint32_t before = single.getBitCount();
    rep.packData(&single);
    std::uint32_t itemBits = single.getBitCount() - before;
    // A known trailer after the item. If the batch writer left the batch at the wrong offset,
    // these bits would land elsewhere and the strings would differ.
    single.addInt(0x2D, 6);
    TVex_BitBatch batch(&batched);
    for (std::uint32_t k = 0; k < lead; ++k) batch.addBool((leadBits >> (k % 32)) & 1u);
    // The writer returns how many bits it added, which must equal what packData put into the other
    // stream, not counting lead or trailer.
    EXPECT_EQ(writer(&rep, batch), itemBits);
    batch.addInt(0x2D, 6);
    // The batch gathers bits before handing them on, so it has to be flushed before the stream
    // behind it is read.
    batch.flush();
    ASSERT_EQ(bitString(batched), bitString(single)) << "N=" << N << " b=" << int(b) << " lead=" << lead;
  }
}

template <class T, int... I>
void batchWriterSizes(std::integer_sequence<int, I...>, std::mt19937& rng) {
  (batchWriterMatches<T, I + 1>(rng), ...);
}

TYPED_TEST(NumericFormTest, BatchWriterPutsThePackedBitsAgainstPackData) {
  // A fixed seed makes the run repeatable. The generator is shared by all twelve sizes, so
  // changing the number of draws in one size changes the data of the later ones.
  const std::uint32_t seed = 20270102;
  std::printf("batch writer seed %u\n", seed);
  std::mt19937 rng(seed);
  batchWriterSizes<TypeParam>(std::make_integer_sequence<int, 12>(), rng);
}

// A subclass may pack differently: it goes through its own packData.
class DoubledFloat : public TVex_Replicate_Numeric<float*, 1> {
 public:
  DoubledFloat(float* v) : TVex_Replicate_Numeric<float*, 1>(v, 23, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1) {}
  // Sends the element twice, 64 bits instead of 32. A batch writer chosen for the base class would
  // put only the first 32, which is why subclasses must not get one.
  void packData(TVex_BitStream* stream) override {
    TVex_Replicate_Numeric<float*, 1>::packData(stream);
    TVex_Replicate_Numeric<float*, 1>::packData(stream);
  }
};

TEST_F(NumericTest, OnlyTheExactClassHasABatchWriter) {
  float v = 1.5f;
  DoubledFloat sub(&v);
  // Null tells the caller that there is no batch writer for this object. A null replicator gets
  // the same answer.
  EXPECT_EQ(tvexBatchWriterFor(&sub), nullptr);
  TVex_Replicate_Numeric<float*, 1> plain(&v, 23, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  EXPECT_NE(tvexBatchWriterFor(&plain), nullptr);
  EXPECT_EQ(tvexBatchWriterFor(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Change semantics.

TEST_F(NumericTest, PointerFormReportsAnyBitChangeOnce) {
  float v[3] = {0.0f, 1.0f, 2.0f};
  TVex_Replicate_Numeric<float*, 3> rep(v, 16, 0, 0, 0, -1, -1);
  EXPECT_FALSE(rep.checkState());
  v[0] = -0.0f;  // equal as a number, other bits
  EXPECT_TRUE(rep.checkState());
  EXPECT_FALSE(rep.checkState());
  // In the pointer form the indexed setter writes through to v, and the next check finds the
  // difference by comparing, as it would for a direct write.
  rep.setValue(2, 5.0f);
  EXPECT_TRUE(rep.checkState());
  EXPECT_EQ(v[2], 5.0f);
}

TEST_F(NumericTest, ValueFormReportsOnlyItsSetters) {
  std::int32_t init[2] = {4, -4};
  TVex_Replicate_Numeric<std::int32_t, 2> rep(init, 16, 0, 0, 0, -1, -1);
  EXPECT_FALSE(rep.checkState());
  EXPECT_EQ(rep.getValue(1), -4);
  rep.setValue(1, 9);
  rep.getValue()[0] = 3;
  // Neither the indexed setter nor a write through getValue() raises the flag in the value form,
  // although both values are stored. Only setting the whole array counts as a change here, unlike
  // in the pointer form, which compares contents.
  EXPECT_FALSE(rep.checkState());
  EXPECT_EQ(rep.getValue(0), 3);
  EXPECT_EQ(rep.getValue(1), 9);
  // A null array sets every element to zero and counts as a change.
  rep.setValue(static_cast<std::int32_t*>(nullptr));
  EXPECT_EQ(rep.getValue(0), 0);
  EXPECT_EQ(rep.getValue(1), 0);
  EXPECT_TRUE(rep.checkState());
  EXPECT_FALSE(rep.checkState());
}

TEST_F(NumericTest, RebindingComparesWithTheOldCopy) {
  std::uint32_t a[2] = {1, 2};
  std::uint32_t same[2] = {1, 2};
  std::uint32_t other[2] = {1, 3};
  TVex_Replicate_Numeric<std::uint32_t*, 2> rep(a, 32, 0, 0, 0, -1, -1);
  // Binding to another array keeps the saved copy of the old elements. What is compared is
  // contents, not addresses: {1, 2} against {1, 2} is quiet, while {1, 3} differs in its second
  // element.
  rep.setValue(same);
  EXPECT_FALSE(rep.checkState());
  rep.setValue(other);
  EXPECT_TRUE(rep.checkState());
  EXPECT_EQ(rep.getValue(), other);
}

TEST_F(NumericTest, ShortDatagramLeavesTheVariableAlone) {
  std::int32_t v[3] = {100, -200, 300};
  TVex_Replicate_Numeric<std::int32_t*, 3> rep(v, 16, 0, 0, 0, -1, -1);
  TVex_BitStream s(16);
  s.addSignedInt(5, 16);
  s.addSignedInt(6, 16);  // one element short
  // The item needs 3 * 17 = 51 bits at width 16. The first two elements did arrive, yet they must
  // not be stored either: the variable changes as a whole or not at all.
  rep.unpackData(&s, true, 0);
  EXPECT_EQ(v[0], 100);
  EXPECT_EQ(v[1], -200);
  EXPECT_EQ(v[2], 300);
  EXPECT_TRUE(s.hasReadFailed());
}

// ---------------------------------------------------------------------------
// Duplicate.

TEST_F(NumericTest, DuplicateWithoutDestinationKeepsVariableAndPendingChange) {
  float v[2] = {1.0f, 2.0f};
  TVex_Replicate_Numeric<float*, 2> rep(v, 16, 0x01, TVEX_RULE_AUTHORITY_TO_OWNER, 3, -1, -1);
  TVex_Replicator* quiet = rep.Duplicate(nullptr);
  ASSERT_NE(quiet, nullptr);
  // Written after quiet was made and before busy, so that only busy is copied while v differs from
  // the copy saved in rep.
  v[1] = 7.0f;  // pending now
  TVex_Replicator* busy = rep.Duplicate(nullptr);
  ASSERT_NE(busy, nullptr);
  auto* q = dynamic_cast<TVex_Replicate_Numeric<float*, 2>*>(quiet);
  auto* b = dynamic_cast<TVex_Replicate_Numeric<float*, 2>*>(busy);
  ASSERT_TRUE(q && b);
  // The duplicate watches the same variable, so v must outlive the copies as well as the original.
  EXPECT_EQ(b->getValue(), v);
  EXPECT_NE(b->getSetup(), rep.getSetup());  // rep owns its setup: each copy gets its own
  EXPECT_EQ(static_cast<TVex_RSetupNumeric*>(b->getSetup())->getRelevantBits(), 16);
  EXPECT_TRUE(b->getFlags() & TVEX_REPLICATOR_INITIALIZED);
  EXPECT_FALSE(b->getFlags() & TVEX_REPLICATOR_NODEOWNED);
  // The duplicate has its own record of what was last reported. Checking it consumes its change
  // only, and rep still reports the same one below.
  EXPECT_TRUE(b->checkState());
  EXPECT_FALSE(b->checkState());
  EXPECT_TRUE(rep.checkState());  // the source's pending change is untouched
  // Duplicates made without a destination belong to the caller, who deletes them.
  delete quiet;
  delete busy;
}

TEST_F(NumericTest, ValueFormDuplicateCopiesTheValues) {
  std::uint32_t init[3] = {5, 6, 7};
  // A setup passed by pointer is shared, not owned. It is declared before the replicators that use
  // it, so it is destroyed after them.
  TVex_RSetupNumeric setup(32, 0, 0, 0, -1, -1);
  TVex_Replicate_Numeric<std::uint32_t, 3> rep(init, &setup);
  TVex_Replicator* copy = rep.Duplicate(nullptr);
  auto* c = dynamic_cast<TVex_Replicate_Numeric<std::uint32_t, 3>*>(copy);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->getValue(), rep.getValue());
  EXPECT_EQ(c->getValue(2), 7u);
  EXPECT_FALSE(c->checkState());
  // Setting the same values still raises the flag, since the value form does not compare. The flag
  // is then pending when rep is copied into the destination, which is why into reports a change
  // while the earlier copy did not.
  rep.setValue(init);
  TVex_Replicate_Numeric<std::uint32_t, 3> into(nullptr, &setup);
  EXPECT_EQ(rep.Duplicate(&into), &into);
  EXPECT_EQ(into.getValue(1), 6u);
  EXPECT_TRUE(into.checkState());
  delete copy;
}

TEST_F(NumericTest, DuplicateIntoDestinationWritesItsVariable) {
  std::int32_t a[2] = {1, -1};
  std::int32_t b[2] = {0, 0};
  TVex_RSetupNumeric setup(16, 0, 0, 0, -1, -1);
  TVex_Replicate_Numeric<std::int32_t*, 2> src(a, &setup);
  // The destination starts with its own setup at width 8 and ends up with the source's at width
  // 16.
  TVex_Replicate_Numeric<std::int32_t*, 2> dest(b, 8, 0, 0, 0, -1, -1);
  // Set by hand to show that the flag describes the destination itself and is not replaced by the
  // source's flags.
  TVex_ReplicatorAccess::addFlags(&dest, TVEX_REPLICATOR_NODEOWNED);
  EXPECT_EQ(src.Duplicate(&dest), &dest);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], -1);
  EXPECT_FALSE(dest.checkState());  // no pending change in the source
  EXPECT_EQ(dest.getSetup(), &setup);
  EXPECT_TRUE(dest.getFlags() & TVEX_REPLICATOR_NODEOWNED);
  // Its own setup was released when it took the source's (ASan: no leak).
  src.Duplicate(&src);  // same variable on both sides
  EXPECT_EQ(a[0], 1);
}

// Both sides have two elements and share one setup, so the element type is the only difference and
// the refusal must come from that.
void duplicateIntoOtherKind() {
  tvexTestCaptureLog();
  float f[2] = {0, 0};
  std::int32_t i[2] = {0, 0};
  TVex_RSetupNumeric setup(16, 0, 0, 0, -1, -1);
  TVex_Replicate_Numeric<float*, 2> src(f, &setup);
  TVex_Replicate_Numeric<std::int32_t*, 2> dest(i, &setup);
  src.Duplicate(&dest);
}

TEST_F(NumericTest, DuplicateIntoAnotherInstantiationIsRefused) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The text
  // is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT(duplicateIntoOtherKind(), ::testing::ExitedWithCode(1), "dest->getSize\\(\\) == SIZE");
}

// ---------------------------------------------------------------------------
// Assertions.

void readPastSize() {
  tvexTestCaptureLog();
  TVex_Replicate_Numeric<float, 3> rep(nullptr, 8, 0, 0, 0, -1, -1);
  // Valid indices are 0 to 2, so 3 is the first one out of range.
  rep.getValue(3);
}

void writePastSize() {
  tvexTestCaptureLog();
  // No variable is bound, which the pointer form allows at construction; it is the first access
  // that asserts. The expected message is about m_data.
  TVex_Replicate_Numeric<float*, 2> rep(nullptr, 8, 0, 0, 0, -1, -1);
  rep.setValue(2, 1.0f);
}

void peekOutsideUnpack() {
  tvexTestCaptureLog();
  TVex_Replicate_Numeric<float, 3> rep(nullptr, 8, 0, 0, 0, -1, -1);
  // Peeking takes no stream argument: it uses the one that a TVex_PeekScope makes current. Without
  // a scope there is nothing to read from.
  rep.peekData();
}

TEST_F(NumericTest, IndexOutOfRangeAsserts) {
  EXPECT_EXIT(readPastSize(), ::testing::ExitedWithCode(1), "_idx < SIZE");
}

TEST_F(NumericTest, PointerFormNeedsAVariable) {
  EXPECT_EXIT(writePastSize(), ::testing::ExitedWithCode(1), "m_data");
}

TEST_F(NumericTest, PeekOutsideAnUnpackAsserts) {
  EXPECT_EXIT(peekOutsideUnpack(), ::testing::ExitedWithCode(1), "Assertion failed: bs");
}

// ---------------------------------------------------------------------------
// Peeking.

TEST_F(NumericTest, PeekArrayIsFreedWhenTheHookEnds) {
  std::uint32_t v[4] = {1, 2, 3, 4};
  TVex_Replicate_Numeric<std::uint32_t*, 4> rep(v, 12, 0, 0, 0, -1, -1);
  TVex_BitStream s(16);
  rep.packData(&s);
  // Installed after the replicator and the stream exist, so the live count covers the peek arrays
  // alone.
  MemoryProbe::install();
  {
    TVex_PeekScope scope(&s);
    auto* first = static_cast<std::uint32_t*>(rep.peekData());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[3], 4u);
    EXPECT_EQ(MemoryProbe::live, 1);
    // A second peek in the same hook reads the same bits and frees the first array.
    auto* second = static_cast<std::uint32_t*>(rep.peekData());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[0], 1u);
    EXPECT_EQ(second[3], 4u);
    EXPECT_EQ(MemoryProbe::live, 1);
    scope.endItem();
    EXPECT_EQ(MemoryProbe::live, 0);
  }
  EXPECT_EQ(s.getReadState().pos, 0);
}

TEST_F(NumericTest, PeekWithoutMemoryReturnsNull) {
  float v = 2.5f;
  TVex_Replicate_Numeric<float*, 1> rep(&v, 23, 0, 0, 0, -1, -1);
  TVex_BitStream s(16);
  rep.packData(&s);
  // The argument picks which allocation fails, counted from the install. The first one is the peek
  // array; recv below needs a setup of its own, and that later allocation must succeed.
  MemoryProbe::install(1);
  TVex_PeekScope scope(&s);
  EXPECT_EQ(rep.peekData(), nullptr);
  scope.endItem();
  float out = 0;
  TVex_Replicate_Numeric<float*, 1> recv(&out, 23, 0, 0, 0, -1, -1);
  // The failed peek must not have moved the stream for good: the value is still read from the
  // start.
  recv.unpackData(&s, true, 0);
  EXPECT_EQ(out, 2.5f);
}

// ---------------------------------------------------------------------------
// Out of memory.

TEST_F(NumericTest, OwnSetupOutOfMemoryLeavesItUninitialized) {
  float v[3] = {0, 0, 0};
  // The log level has to let the out-of-memory message through, since the test checks its text
  // below.
  m_lib.setLogLevel(1);
  MemoryProbe::install(2);  // the replicator, then its setup
  auto* rep = new TVex_Replicate_Numeric<float*, 3>(v, 16, 0, 0, 0, -1, -1);
  ASSERT_NE(rep, nullptr);
  EXPECT_FALSE(rep->getFlags() & TVEX_REPLICATOR_INITIALIZED);
  EXPECT_EQ(rep->getSetup(), nullptr);
  ASSERT_EQ(g_replicatorLog.size(), 1u);
  EXPECT_EQ(g_replicatorLog[0], "TVex_Replicate_Numeric(): out of memory");
  // An uninitialized replicator must still be deletable: its setup is null and only its own block
  // is freed.
  delete rep;
  EXPECT_EQ(MemoryProbe::live, 0);
}

TEST_F(NumericTest, FailedAllocationRunsNoConstructor) {
  MemoryProbe::install(1);
  auto* rep = new TVex_Replicate_Numeric<float, 2>(nullptr, 16, 0, 0, 0, -1, -1);
  // The class allocates without throwing, so when memory runs out the language skips the
  // constructor and new yields null. Callers have to test the result.
  EXPECT_EQ(rep, nullptr);
  EXPECT_EQ(MemoryProbe::allocs, 1);  // the setup was never asked for
}

TEST_F(NumericTest, DuplicateWithoutMemoryReturnsNull) {
  std::int32_t v = 3;
  TVex_Replicate_Numeric<std::int32_t*, 1> rep(&v, 16, 0, 0, 0, -1, -1);
  // rep and its setup were allocated before the probe, so the first allocation it sees is the one
  // made by Duplicate, and nothing may be left live afterwards.
  MemoryProbe::install(1);
  EXPECT_EQ(rep.Duplicate(nullptr), nullptr);
  EXPECT_EQ(MemoryProbe::live, 0);
}

// ---------------------------------------------------------------------------
// Value holders.

template <class E>
class HolderTest : public ::testing::Test {};
// Holders are parameterized by the bare element type; pointer or value form is a choice between
// two holder templates here, not a type argument.
typedef ::testing::Types<float, std::int32_t, std::uint32_t> HolderElements;
TYPED_TEST_SUITE(HolderTest, HolderElements);

template <class E, int N>
void pointerHolderCase() {
  SCOPED_TRACE(N);
  // One element more than the holder covers, to show below that a write just past its range is
  // ignored.
  E data[N + 1];
  for (int i = 0; i <= N; ++i) data[i] = static_cast<E>(i + 1);
  ReplicatorValuePtr<E, N> h;
  EXPECT_EQ(h.getData(), nullptr);
  h.setData(data);
  // Takes the bound elements as the baseline. The result is not checked, as only changes after
  // this point matter.
  h.takeChanged();
  EXPECT_FALSE(h.hasChanged());
  // The first and last elements are the ones a wrong length would miss. With N = 1 both are index
  // 0, which is then simply changed twice.
  for (int i : {0, N - 1}) {
    data[i] = static_cast<E>(data[i] + 10);
    // hasChanged only looks, so the change is still there for takeChanged, which reports it and
    // saves the new elements.
    EXPECT_TRUE(h.hasChanged());
    EXPECT_TRUE(h.takeChanged());
    EXPECT_FALSE(h.takeChanged());
  }
  data[N] = static_cast<E>(99);  // the neighbour is not watched
  EXPECT_FALSE(h.takeChanged());
}

template <class E, int N>
void valueHolderCase() {
  SCOPED_TRACE(N);
  ReplicatorValue<E, N> h;
  // A new value holder counts as changed until the first take.
  EXPECT_TRUE(h.hasChanged());
  EXPECT_TRUE(h.takeChanged());
  EXPECT_FALSE(h.takeChanged());
  // Writing through the raw pointer bypasses the flag; code that writes this way has to call
  // setChanged itself if the change is to be reported.
  h.getData()[N - 1] = static_cast<E>(5);
  EXPECT_FALSE(h.hasChanged());
  E in[N];
  for (int i = 0; i < N; ++i) in[i] = static_cast<E>(i + 3);
  h.assign(in);
  EXPECT_TRUE(h.takeChanged());
  // The last element is (N - 1) + 3 = N + 2, for example 14 when N is 12.
  EXPECT_EQ(h.getData()[N - 1], static_cast<E>(N + 2));
  h.set(nullptr);
  EXPECT_TRUE(h.takeChanged());
  for (int i = 0; i < N; ++i) EXPECT_EQ(h.getData()[i], E());
  h.setChanged();
  EXPECT_TRUE(h.takeChanged());
}

TYPED_TEST(HolderTest, PointerHolderWatchesExactlyItsElements) {
  pointerHolderCase<TypeParam, 1>();
  pointerHolderCase<TypeParam, 2>();
  pointerHolderCase<TypeParam, 12>();
}

TYPED_TEST(HolderTest, ValueHolderFlagFollowsItsSetters) {
  valueHolderCase<TypeParam, 1>();
  valueHolderCase<TypeParam, 2>();
  valueHolderCase<TypeParam, 12>();
}

TEST(Holder, FloatChangesAreBitwise) {
  float v = 0.0f;
  ReplicatorValuePtr<float, 1> h;
  h.setData(&v);
  h.takeChanged();
  // A numeric comparison would call 0.0 and -0.0 equal and miss this change. It would also find a
  // NaN unequal to itself and report the unchanged value below again and again.
  v = -0.0f;
  EXPECT_TRUE(h.takeChanged());
  v = floatOfBits(0x7FC00001u);
  EXPECT_TRUE(h.takeChanged());
  v = floatOfBits(0x7FC00001u);  // the same NaN bits again
  EXPECT_FALSE(h.takeChanged());
}

template <class E>
void forcedChange(E value) {
  E v = value;
  ReplicatorValuePtr<E, 2> h;
  E pair[2] = {value, value};
  h.setData(pair);
  h.takeChanged();
  h.setChanged();
  EXPECT_TRUE(h.hasChanged());
  EXPECT_TRUE(h.takeChanged());
  EXPECT_FALSE(h.takeChanged());
  // A write of value + 1 after forcing must not hide the change.
  h.setChanged();
  // Catches a setChanged that merely makes the saved copy differ by one: with 5 held, a saved 6
  // would match this write and the change would be lost.
  pair[0] = static_cast<E>(v + 1);
  EXPECT_TRUE(h.takeChanged());
  EXPECT_FALSE(h.takeChanged());
}

TEST(Holder, ForcedChangeIsReportedWhateverTheElementsHold) {
  // These values defeat marking by arithmetic. UINT32_MAX + 1 wraps to 0, adding 1 to 16777216.0f,
  // 1.0e30f or infinity gives the same float back, and a NaN stays a NaN.
  forcedChange<std::uint32_t>(UINT32_MAX);
  forcedChange<std::uint32_t>(5);
  forcedChange<std::int32_t>(INT32_MIN);
  forcedChange<std::int32_t>(5);
  forcedChange<float>(16777216.0f);
  forcedChange<float>(1.0e30f);
  forcedChange<float>(std::numeric_limits<float>::infinity());
  forcedChange<float>(std::numeric_limits<float>::quiet_NaN());
}

TEST(Holder, RebindToEqualElementsIsNoChange) {
  std::int32_t a[3] = {1, 2, 3};
  std::int32_t b[3] = {1, 2, 3};
  ReplicatorValuePtr<std::int32_t, 3> h;
  h.setData(a);
  h.takeChanged();
  // The address changes but the contents match the saved copy, so nothing is reported, while
  // getData already returns the new array.
  h.setData(b);
  EXPECT_FALSE(h.takeChanged());
  EXPECT_EQ(h.getData(), b);
}

void takeUnbound() {
  tvexTestCaptureLog();
  ReplicatorValuePtr<float, 3> h;
  // With no array bound there is nothing to compare, so taking a change asserts instead of
  // returning false.
  h.takeChanged();
}

TEST(Holder, UnboundPointerHolderAsserts) {
  EXPECT_EXIT(takeUnbound(), ::testing::ExitedWithCode(1), "m_data");
}

}  // namespace
