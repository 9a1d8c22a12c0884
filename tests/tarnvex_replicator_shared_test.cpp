// Links the shared library only: every numeric instantiation, the boolean and
// the string replicators and the value holders must be usable from the public
// headers alone. A missing exported instantiation fails the link of this test.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "tarnvex/tarnvex.h"

namespace {

// Adding 2 keeps a sample from being zero, the value the receiving array starts with. Sources run
// from 2 to 13 and the later values from 7 to 18, small whole numbers that come through the 16-bit
// setting intact in float and integer form alike, so results can be compared exactly.
template <class E>
E sampleValue(int i) {
  return static_cast<E>(i + 2);
}

// Runs one update from sender to receiver. The sender is built from loose parameters and the
// receiver from a setup object, so both constructor forms have to link.
template <class T, int N>
void oneUpdate() {
  typedef TVex_Replicate_Numeric<T, N> R;
  typedef typename R::E E;
  E src[N];
  E dst[N];
  for (int i = 0; i < N; ++i) {
    src[i] = sampleValue<E>(i);
    dst[i] = E();
  }
  R sender(src, 16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  // Declared before the receiver so that it outlives it. Its flags are 0, so no replicator built
  // on it frees it.
  TVex_RSetupNumeric setup(16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  R receiver(dst, &setup);
  ASSERT_TRUE(sender.getFlags() & TVEX_REPLICATOR_INITIALIZED);
  // The constructor takes src as its baseline, so nothing counts as changed before the first
  // write.
  EXPECT_FALSE(sender.checkState());
  E next[N];
  for (int i = 0; i < N; ++i) next[i] = sampleValue<E>(i + 5);
  // The pointer forms watch src itself, so writing to the array is the change. The value forms
  // hold their own copy and see nothing until setValue.
  if (TVex_NumericForm<T, N>::kPointer) {
    std::memcpy(src, next, sizeof(src));
  } else {
    sender.setValue(next);
  }
  EXPECT_TRUE(sender.checkState());
  TVex_BitStream s(64);
  sender.packData(&s);
  receiver.unpackData(&s, true, 0);
  for (int i = 0; i < N; ++i) EXPECT_EQ(receiver.getValue(static_cast<std::uint8_t>(i)), next[i]) << N;

  // The copy's dynamic type is known across the library boundary.
  TVex_Replicator* copy = receiver.Duplicate(nullptr);
  ASSERT_NE(dynamic_cast<R*>(copy), nullptr);
  // The setup is neither owned nor shared by flag, so the copy points at the same object and
  // deleting the copy must leave it alone.
  EXPECT_EQ(copy->getSetup(), &setup);
  delete copy;
}

// The sequence 0 to 11 becomes sizes 1 to 12 through I + 1, and the comma fold runs them in that
// order.
template <class T, int... I>
void allSizes(std::integer_sequence<int, I...>) {
  (oneUpdate<T, I + 1>(), ...);
}

}  // namespace

TEST(SharedReplicators, AllNumericInstantiationsAreExported) {
  TarnVex lib;
  allSizes<float*>(std::make_integer_sequence<int, 12>());
  allSizes<std::int32_t*>(std::make_integer_sequence<int, 12>());
  allSizes<std::uint32_t*>(std::make_integer_sequence<int, 12>());
  allSizes<float>(std::make_integer_sequence<int, 12>());
  allSizes<std::int32_t>(std::make_integer_sequence<int, 12>());
  allSizes<std::uint32_t>(std::make_integer_sequence<int, 12>());
}

TEST(SharedReplicators, BoolAndStringReplicatorsAreExported) {
  TarnVex lib;
  bool flag = false;
  bool flagOut = false;
  TVex_Replicate_Boolp boolp(&flag, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  TVex_Replicate_Boolp boolpOut(&flagOut, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  TVex_Replicate_Bool held(false, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  TVex_Replicate_Bool heldOut(false, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  char text[16] = "";
  char textOut[16] = "";
  // Both string replicators use this one setup, so it is declared ahead of them and is destroyed
  // after them.
  TVex_RSetupString setup(sizeof(text), 0, TVEX_RULE_AUTHORITY_TO_PROXY, 0, -1, -1);
  TVex_Replicate_Stringp stringp(text, &setup);
  TVex_Replicate_Stringp stringpOut(textOut, &setup);

  flag = true;
  held.setValue(true);
  std::strcpy(text, "over the wire");
  EXPECT_TRUE(boolp.checkState());
  EXPECT_TRUE(held.checkState());
  EXPECT_TRUE(stringp.checkState());
  TVex_BitStream s(64);
  boolp.packData(&s);
  held.packData(&s);
  stringp.packData(&s);
  // Nothing in the stream says which replicator wrote which bits, so unpacking must follow the
  // packing order.
  boolpOut.unpackData(&s, true, 0);
  heldOut.unpackData(&s, true, 0);
  stringpOut.unpackData(&s, true, 0);
  EXPECT_TRUE(flagOut);
  EXPECT_TRUE(heldOut.getValue());
  EXPECT_STREQ(textOut, "over the wire");
}

// An application's own replicator built on the value holders: the holders'
// members must link from the public header alone.
class Heading : public TVex_ReplicatorBasic {
 public:
  Heading(float* angles, TVex_ReplicatorSetup* setup) : TVex_ReplicatorBasic(setup) {
    m_watched.setData(angles);
    m_flags |= TVEX_REPLICATOR_INITIALIZED;
  }
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  // takeChanged reports a change and clears it in one step, whereas hasChanged leaves it pending.
  bool checkState() override { return m_watched.takeChanged(); }
  void packData(TVex_BitStream* stream) override {
    for (int i = 0; i < 3; ++i) stream->addFloat(m_watched.getData()[i], 23);
  }
  void unpackData(TVex_BitStream* stream, bool store, std::uint32_t) override {
    float got[3];
    // The three floats are read before store is looked at, so an update that is not kept still
    // uses up its bits. The 23 has to match packData.
    for (float& f : got) f = stream->getFloat(23);
    if (store) m_received.set(got);
  }
  ReplicatorValuePtr<float, 3> m_watched;
  ReplicatorValue<std::int32_t, 3> m_turns;
  ReplicatorValue<float, 3> m_received;
};

TEST(SharedReplicators, ValueHoldersLinkForAnApplicationsReplicator) {
  TarnVex lib;
  TVex_ReplicatorSetup setup(0, TVEX_RULE_AUTHORITY_TO_PROXY);
  float angles[3] = {0, 0, 0};
  Heading r(angles, &setup);
  EXPECT_FALSE(r.checkState());  // the copy starts zeroed
  angles[1] = 90.0f;
  EXPECT_TRUE(r.m_watched.hasChanged());
  EXPECT_TRUE(r.checkState());
  EXPECT_FALSE(r.checkState());
  // Marks the value as changed although the angles stay as they are, so the next check reports
  // once more.
  r.m_watched.setChanged();
  EXPECT_TRUE(r.checkState());

  TVex_BitStream s(32);
  r.packData(&s);
  EXPECT_TRUE(r.m_received.takeChanged());  // a new holder reports its zeros once
  r.unpackData(&s, true, 0);
  EXPECT_TRUE(r.m_received.hasChanged());
  EXPECT_EQ(r.m_received.getData()[1], 90.0f);

  const std::int32_t turns[3] = {1, -2, 3};
  r.m_turns.set(turns);
  EXPECT_EQ(r.m_turns.getData()[1], -2);
  // A null source zeroes the elements, so index 2 goes from 3 to 0.
  r.m_turns.set(nullptr);
  EXPECT_EQ(r.m_turns.getData()[2], 0);
}
