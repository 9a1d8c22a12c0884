// Movement replicators: setup, construction and memory, the per-connection
// models, the authority's proxy updates, the owner's inputs and corrections,
// the proxy's display clock and curve, refusal of data from the wrong role,
// and a simulated authority, owner and proxy under lag and loss.
//
// The replicators are driven through their virtual operations; the fake node
// of tarnvex_movement_sim.h stands in for the node record and captures what
// they send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"
#include "tarnvex_movement_sim.h"
#include "tarnvex_replicator_movement_private.h"
#include "tarnvex_replicator_test_helpers.h"


namespace {

template <class T, int S>
using Move = TVex_Replicate_Movement<T, S>;
template <class T, int S>
using Priv = TVex_Replicate_Movement_Private<T, S>;

// All three routes are allowed, so when a test sees no send the cause is the role, the threshold
// or the delay and not a missing rule.
const std::uint8_t kAllRules = TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_AUTHORITY_TO_OWNER | TVEX_RULE_OWNER_TO_AUTHORITY;

// One replicator on a fake node.
template <class T, int S>
struct Rig {
  // The node is declared before the replicator on purpose: it is built first and destroyed last,
  // so the record handed to setNode outlives the replicator that refers to it.
  FakeNode node;
  Move<T, S> rep;
  // The role is set before setNode, so the replicator never sees the node without it. A minDelay
  // of -1 sets no minimum delay, and the maximum delay stays at -1 for all rigs.
  explicit Rig(eTVex_NodeRole role, std::uint8_t bits = 16, std::int16_t minDelay = -1)
      : rep(bits, 0, kAllRules, 0, minDelay, -1) {
    node.role = role;
    rep.setNode(node.node());
  }
  // A reference into the replicator's live private state, so tests can plant values (a clock near
  // its wrap, a sequence number) as well as read them.
  Priv<T, S>& p() { return *TVex_MovementAccess::priv(rep); }
  // The cast holds because the parameter constructor used by Rig builds a movement setup of the
  // same T. It is the setup in use, not a copy: a flag or threshold changed here governs the next
  // send.
  TVex_RSetupMovement<T>& setup() { return *static_cast<TVex_RSetupMovement<T>*>(rep.getSetup()); }
  // Sends of the last opportunity.
  std::vector<Sent> take() {
    // Swapping empties the node's list, so the next call sees only what was sent in between. The
    // streams move to the caller with the messages and are freed when the returned vector goes.
    std::vector<Sent> out;
    out.swap(node.sent);
    return out;
  }
};

// The stream's written bits in write order, as '0'/'1'.
std::string bitString(TVex_BitStream& s) {
  // Reading moves the stream's own cursor, so it is saved, rewound to the first bit and put back
  // at the end. A message can therefore be compared here and still be delivered afterwards.
  BitStreamState keep = s.getReadState();
  s.setReadState(BitStreamState{0, 0});
  std::string out;
  for (std::uint32_t i = 0; i < s.getBitCount(); ++i) out += s.getBool() ? '1' : '0';
  s.setReadState(keep);
  return out;
}

// Lets expected bit strings be written in groups, one per field, while the comparison sees them
// without gaps.
std::string strip(const std::string& spaced) {
  std::string out;
  for (char c : spaced)
    if (c != ' ') out += c;
  return out;
}

// Field encodings as the wire rules state them, independent of the stream.
std::string uintBits(std::uint32_t v, int n) {
  // Lowest bit first: uintBits(3, 8) gives "11000000". Bits of v above n are dropped without
  // notice, so n has to cover the value.
  std::string out;
  for (int i = 0; i < n; ++i) out += ((v >> i) & 1u) ? '1' : '0';
  return out;
}
std::string intBits(std::int32_t v, int n) {
  // The magnitude is formed in unsigned arithmetic because negating the smallest int32 would
  // overflow; here it becomes 0x80000000. The sign follows the magnitude, so intBits(-4, 8) is
  // "00100000" and then "1", nine bits for a width of 8.
  std::uint32_t mag = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  return uintBits(mag, n) + (v < 0 ? "1" : "0");
}
std::string floatBits(float v, int m) {
  std::uint32_t u;
  // Copies the representation instead of casting the pointer, which would break the aliasing
  // rules.
  std::memcpy(&u, &v, 4);
  std::string out = (u >> 31) ? "1" : "0";
  // Keeps the top m mantissa bits and cuts the rest off without rounding; m may be at most 23, or
  // the shift would go negative. 0.5f with m = 8 becomes sign 0, mantissa 00000000, exponent
  // 01111110: 17 bits. With m = 23 a float survives unchanged, which is why tests that compare
  // positions exactly use that width.
  for (int i = 0; i < m; ++i) out += ((u >> (22 - i)) & 1u) ? '1' : '0';
  for (int i = 7; i >= 0; --i) out += ((u >> (23 + i)) & 1u) ? '1' : '0';
  return out;
}

// Delivers a captured message; true when the reader stopped exactly at its end.
bool deliverTo(Sent& msg, TVex_ReplicatorAdvanced& to, std::uint32_t cid, eTVex_NodeRole remoteRole,
               std::uint32_t est = 0) {
  // Rewinds first, because a captured stream may have been read or written before. The result
  // needs both halves: a reader that stops early has no failed read, yet would leave the node's
  // next read in the middle of this message.
  msg.data->setReadState(BitStreamState{0, 0});
  to.onDataReceived(cid, remoteRole, *msg.data, true, est);
  return !msg.data->hasReadFailed() && tvexReadBitPosition(*msg.data) == msg.data->getBitCount();
}

// A refused message whose length cannot be known is left failed and with its cursor at the end, so
// that nothing after it is read as if it were in step. A plain failed read alone does not meet
// this condition.
bool poisoned(TVex_BitStream& s) { return s.hasReadFailed() && tvexReadBitPosition(s) == s.getBitCount(); }

// Records every listener call; the authority side can apply inputs.
template <class T, int S>
struct Recorder : TVex_MoveUpdateListener<T> {
  struct Input {
    std::uint32_t time;
    std::uint32_t est;
    std::uint32_t value;
  };
  struct Correction {
    T pos[S];
    float vel[S];
    float acc[S];
    std::uint32_t est;
  };
  // Must equal the width given to inputOf or wireInput. The listener decides how many bits it
  // takes, and the replicator compares that with the length field of a history entry, so a
  // different width here makes the message be refused.
  int inputWidth = 8;  // bits each input holds
  std::vector<Input> inputs;
  std::vector<std::uint32_t> sentInputs;
  std::vector<Correction> corrections;

  void onInputReceived(TVex_BitStream& s, std::uint32_t time, std::uint32_t est) override {
    // Taking the bits advances the shared stream to whatever follows this input, the next history
    // entry for example. Without this read the replicator could not go on parsing.
    inputs.push_back(Input{time, est, s.getInt(static_cast<std::uint8_t>(inputWidth))});
  }
  void onInputSent(TVex_BitStream* in) override {
    // Reads the stream it is given from where its cursor stands, so a recorded value equal to the
    // input also shows that the stream came rewound.
    sentInputs.push_back(in->getInt(static_cast<std::uint8_t>(inputWidth)));
  }
  void onCorrectionReceived(T* pos, float* vel, float* acc, std::uint32_t est) override {
    Correction c;
    // Only pointers arrive, so the three arrays are copied into the record, which is looked at
    // after the call has returned. sizeof covers the whole member array, S elements, which is what
    // the sender has to supply.
    std::memcpy(c.pos, pos, sizeof(c.pos));
    std::memcpy(c.vel, vel, sizeof(c.vel));
    std::memcpy(c.acc, acc, sizeof(c.acc));
    c.est = est;
    corrections.push_back(c);
  }
};

TVex_BitStream* inputOf(std::uint32_t value, int width = 8) {
  // Allocated with new because updateInput takes the stream over and deletes it when a newer input
  // replaces it or the replicator is destroyed. The caller must not delete or reuse it after
  // handing it on.
  TVex_BitStream* s = new TVex_BitStream(8);
  s->addInt(value, static_cast<std::uint8_t>(width));
  return s;
}

// Writes a proxy update by the wire rules, with the stream's own codecs.
template <class T, int S>
TVex_BitStream* proxyUpdate(std::uint8_t b, const T* pos, const float* vel, const float* acc) {
  // The position is always written; velocity and acceleration each follow one presence bit, and a
  // null pointer writes just a 0. With two int32 elements and b = 8 a full update is 18 + 1 + 34 +
  // 1 + 34 = 88 bits, the shortest 20. The caller owns the stream and normally gives it to
  // message().
  TVex_BitStream* s = new TVex_BitStream(64);
  for (int i = 0; i < S; ++i) TVex_NumericCodec<T>::write(s, pos[i], b);
  s->addBool(vel != nullptr);
  if (vel)
    for (int i = 0; i < S; ++i) s->addFloat(vel[i], b);
  s->addBool(acc != nullptr);
  if (acc)
    for (int i = 0; i < S; ++i) s->addFloat(acc[i], b);
  return s;
}

// Takes ownership of the stream. The other fields are filler, since deliverTo looks at the data
// alone.
Sent message(TVex_BitStream* s) { return Sent{true, 0, eTVex_UnreliableNotify, 0, 0, std::unique_ptr<TVex_BitStream>(s)}; }

class MovementTest : public ReplicatorFixture {
 protected:
  // The clock offset is global. A test that moved the clock near its wrap would otherwise pass it
  // on to the tests after it, also when an assertion ended it early.
  void TearDown() override {
    tvexSetTimeOffsetForTesting(0);
    ReplicatorFixture::TearDown();
  }
};

// ---------------------------------------------------------------------------
// Setup

template <class T>
void setupDefaults() {
  // The rows mix ordinary and extreme arguments. The setup keeps them unchecked: widths of 0 and
  // 40 come back as given, and so does a minimum delay of 32767 above a maximum of -32768. Move
  // flags, input bits and error threshold start at 0, 8 and 25 in all rows.
  const struct {
    std::uint8_t bits, flags, rules, intercept;
    std::int16_t minDelay, maxDelay;
  } args[] = {{16, 0, 0, 0, -1, -1}, {0, 0xFF, 0xFF, 0xFF, 32767, -32768}, {40, 0x08, 0x07, 9, 0, 100}};
  for (const auto& a : args) {
    TVex_RSetupMovement<T> s(a.bits, a.flags, a.rules, a.intercept, a.minDelay, a.maxDelay);
    EXPECT_EQ(s.getMoveFlags(), 0);
    EXPECT_EQ(s.getInputBits(), 8);
    EXPECT_EQ(s.getErrorThreshold(), 25.0f);
    EXPECT_EQ(s.getRelevantBits(), a.bits);
    EXPECT_EQ(s.m_rules, a.rules);
    EXPECT_EQ(s.m_interceptid, a.intercept);
    EXPECT_EQ(s.m_mindelay, a.minDelay);
    EXPECT_EQ(s.m_maxdelay, a.maxDelay);
  }
}

TEST_F(MovementTest, SetupStartsAtTheMovementDefaultsWhateverItsArguments) {
  setupDefaults<float>();
  setupDefaults<std::int32_t>();
  setupDefaults<std::uint32_t>();
}

TEST_F(MovementTest, SetupDuplicateCarriesEveryField) {
  // Each field gets a value of its own that differs from the default, so a field that is left out
  // or swapped with a neighbour in the copy shows up.
  TVex_RSetupMovement<std::int32_t> s(12, 0x04, 0x03, 7, 40, 500);
  s.setInputBits(11);
  s.setErrorThreshold(3.5f);
  s.setMoveFlags(TVEX_MOVEFLAG_UPDATEALWAYS);
  TVex_ReplicatorSetup* d = s.Duplicate();
  ASSERT_NE(d, &s);
  auto* copy = dynamic_cast<TVex_RSetupMovement<std::int32_t>*>(d);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getRelevantBits(), 12);
  EXPECT_EQ(copy->m_repflags, 0x04);
  EXPECT_EQ(copy->m_rules, 0x03);
  EXPECT_EQ(copy->m_interceptid, 7);
  EXPECT_EQ(copy->m_mindelay, 40);
  EXPECT_EQ(copy->m_maxdelay, 500);
  EXPECT_EQ(copy->getInputBits(), 11);
  EXPECT_EQ(copy->getErrorThreshold(), 3.5f);
  EXPECT_EQ(copy->getMoveFlags(), TVEX_MOVEFLAG_UPDATEALWAYS);
  delete d;

  // A shared setup duplicates to itself. Whoever calls Duplicate has to tell the two cases apart
  // before deleting the result; deleting it here would free a stack object.
  TVex_RSetupMovement<float> shared(8, TVEX_REPFLAG_SHAREDSETUP, 0, 0, -1, -1);
  EXPECT_EQ(shared.Duplicate(), &shared);

  // The probe makes the first allocation fail. Duplicate reports that as null instead of throwing,
  // so its result needs a check before use.
  MemoryProbe::install(1);
  EXPECT_EQ(s.Duplicate(), nullptr);
  MemoryProbe::remove();
}

// ---------------------------------------------------------------------------
// Construction, accessors, memory

TEST_F(MovementTest, FreshReplicatorReadsZerosAndOffersNothingToPeek) {
  Rig<float, 3> r(eTVex_RoleProxy);
  std::uint8_t flags = r.rep.getFlags();
  EXPECT_TRUE(flags & TVEX_REPLICATOR_NEEDSPROCESS);
  EXPECT_TRUE(flags & TVEX_REPLICATOR_INITIALIZED);
  EXPECT_TRUE(flags & TVEX_REPLICATOR_ADVANCED);
  // The buffers start at 9 so that a getter which returns without writing is caught, not only one
  // that writes a wrong value.
  float vel[3] = {9, 9, 9}, acc[3] = {9, 9, 9}, pos[3] = {9, 9, 9};
  r.rep.getVelocity(vel);
  r.rep.getAcceleration(acc);
  r.rep.getLastReceivedPosition(pos);
  r.rep.getExtrapolatedPosition(50, pos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vel[i], 0.0f);
    EXPECT_EQ(acc[i], 0.0f);
    EXPECT_EQ(pos[i], 0.0f);
  }
  EXPECT_EQ(r.rep.peekData(), nullptr);
  r.rep.clearPeekData();
}

TEST_F(MovementTest, TimeScaleConvertsVelocityAndAccelerationOnce) {
  Rig<float, 2> r(eTVex_RoleAuthority);
  r.rep.setTimeScale(0.5f);
  const float vel[2] = {10.0f, -4.0f}, acc[2] = {8.0f, 1.0f};
  r.rep.updateState(nullptr, vel, acc);
  // Internally per ms: multiplied once.
  EXPECT_EQ(r.p().m_lastvel.getData()[0], 5.0f);
  EXPECT_EQ(r.p().m_localxpol.vel[0], 5.0f);
  EXPECT_EQ(r.p().m_localxpol.acc[0], 4.0f);
  float out[2];
  r.rep.getVelocity(out);
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[1], -4.0f);
  r.rep.getAcceleration(out);
  EXPECT_EQ(out[0], 8.0f);  // divided once, not by 0.25
  // Internal 2.0 reads back as 4.0.
  r.p().m_localxpol.vel[0] = 2.0f;
  r.rep.getVelocity(out);
  EXPECT_EQ(out[0], 4.0f);

  // overrideState scales the local state and leaves what updateState stored.
  const float v2[2] = {10.0f, 10.0f};
  r.rep.overrideState(nullptr, v2, nullptr, 0);
  // Both velocities passed in begin with 10, so the second element tells the two calls apart:
  // m_lastvel still holds -4 * 0.5 = -2, from updateState, while the override affected only the
  // local state.
  EXPECT_EQ(r.p().m_localxpol.vel[0], 5.0f);
  EXPECT_EQ(r.p().m_lastvel.getData()[1], -2.0f);
}

TEST_F(MovementTest, TimeScaleRefusesZeroAndNonFinite) {
  Rig<float, 1> r(eTVex_RoleAuthority);
  r.rep.setTimeScale(2.0f);
  for (float bad : {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // Cleared on each pass so that the count of one stands for this value alone. The getters
    // divide by the scale, hence zero of either sign is refused like NaN and infinity, and the
    // earlier 2.0 stays in force.
    g_replicatorLog.clear();
    r.rep.setTimeScale(bad);
    EXPECT_EQ(r.p().m_timescale, 2.0f) << bad;
    ASSERT_EQ(g_replicatorLog.size(), 1u);
    EXPECT_NE(g_replicatorLog[0].find("! WARNING: TVex_Replicate_Movement::setTimeScale()"), std::string::npos);
  }
  r.rep.setTimeScale(-0.25f);  // a negative scale is a choice, not an error
  EXPECT_EQ(r.p().m_timescale, -0.25f);
}

TEST_F(MovementTest, OwnedSetupDiesWithTheReplicatorABorrowedOneSurvives) {
  // The probe goes in before anything is allocated, and the replicator sits in an inner block so
  // that its destructor has run by the time the live count is read.
  MemoryProbe::install();
  {
    Move<std::int32_t, 2> owned(16, 0, kAllRules, 0, -1, -1);
    EXPECT_TRUE(owned.getSetup()->m_repflags & TVEX_REPFLAG_OWNEDSETUP);
  }
  EXPECT_EQ(MemoryProbe::live, 0);
  auto* setup = new TVex_RSetupMovement<std::int32_t>(16, 0, kAllRules, 0, -1, -1);
  {
    Move<std::int32_t, 2> borrowed(setup);
    EXPECT_TRUE(borrowed.getFlags() & TVEX_REPLICATOR_INITIALIZED);
  }
  // One block is left because the setup was allocated after the probe went in and the replicator
  // only borrowed it. It must be deleted by its creator, and only after the last replicator using
  // it is gone.
  EXPECT_EQ(MemoryProbe::live, 1);  // the setup
  EXPECT_EQ(setup->getRelevantBits(), 16);
  delete setup;
  EXPECT_EQ(MemoryProbe::live, 0);
}

TEST_F(MovementTest, EveryFailedAllocationOfConstructionLeavesItUnusableWithoutLeak) {
  // Parameter form: private record, slot array, setup.
  for (int failAt = 1; failAt <= 3; ++failAt) {
    // With failAt = 1 the first allocation fails, with 2 the second and with 3 the last of the
    // three. Whatever was obtained before the failure has to be given back, which the live count
    // of 0 after the block checks.
    MemoryProbe::install(failAt);
    {
      Move<float, 3> r(16, 0, kAllRules, 0, -1, -1);
      EXPECT_FALSE(r.getFlags() & TVEX_REPLICATOR_INITIALIZED) << failAt;
      EXPECT_FALSE(r.getFlags() & TVEX_REPLICATOR_NEEDSPROCESS) << failAt;
      // An unusable replicator still answers its getters.
      float v[3] = {1, 1, 1};
      // The velocity buffer starts at 1, so reading 0 shows that the getter writes its output even
      // when construction failed. The calls after it must return without touching the parts that
      // were never allocated.
      r.getVelocity(v);
      EXPECT_EQ(v[0], 0.0f);
      r.setTimeScale(3.0f);
      r.onConnectionAdded(4, eTVex_RoleProxy);
    }
    EXPECT_EQ(MemoryProbe::live, 0) << failAt;
  }
  // Setup form: private record, slot array.
  TVex_RSetupMovement<std::uint32_t> setup(16, 0, kAllRules, 0, -1, -1);
  for (int failAt = 1; failAt <= 2; ++failAt) {
    MemoryProbe::install(failAt);
    {
      Move<std::uint32_t, 1> r(&setup);
      EXPECT_FALSE(r.getFlags() & TVEX_REPLICATOR_INITIALIZED) << failAt;
    }
    EXPECT_EQ(MemoryProbe::live, 0) << failAt;
  }
  // The control run: the third allocation would fail, but the setup form makes just two, so
  // construction succeeds. It also shows that the loop above tried all of them.
  MemoryProbe::install(3);
  {
    Move<std::uint32_t, 1> r(&setup);
    EXPECT_TRUE(r.getFlags() & TVEX_REPLICATOR_INITIALIZED);
  }
  EXPECT_EQ(MemoryProbe::live, 0);
}

TEST_F(MovementTest, DestructionFreesModelsInputAndHistoryOnce) {
  MemoryProbe::install();
  {
    Rig<float, 2> owner(eTVex_RoleOwner);
    for (std::uint32_t cid = 1; cid <= 3; ++cid) owner.rep.onConnectionAdded(cid, eTVex_RoleAuthority);
    const float pos[2] = {1, 2};
    owner.rep.updateInput(pos, inputOf(5));
    // Four sends of the first input and one of the second leave five unacknowledged history
    // entries. At the end the destructor has three link models, five entries and the current input
    // to free, and freeing a block twice or not at all would upset the count.
    for (int i = 0; i < 4; ++i) owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
    owner.rep.updateInput(pos, inputOf(6));
    owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
    EXPECT_EQ(owner.p().m_inputhistory.getCount(), 5);
    owner.take();
  }
  EXPECT_EQ(MemoryProbe::live, 0);
}

TEST_F(MovementTest, LocalRoleChangeIsLogged) {
  Rig<float, 1> r(eTVex_RoleProxy);
  g_replicatorLog.clear();
  r.rep.onLocalRoleChanged(eTVex_RoleOwner, eTVex_RoleAuthority);
  ASSERT_EQ(g_replicatorLog.size(), 1u);
  // The line holds the old and the new role as numbers: eTVex_RoleOwner prints as 2 and
  // eTVex_RoleAuthority as 3. A change of a remote role adds no line, as the check further down
  // shows.
  EXPECT_EQ(g_replicatorLog[0], "2 3");
  r.rep.onRemoteRoleChanged(1, eTVex_RoleProxy, eTVex_RoleOwner);
  EXPECT_EQ(g_replicatorLog.size(), 1u);
}

void duplicateMovement() {
  Move<float, 1> r(16, 0, 0, 0, -1, -1);
  r.Duplicate(nullptr);
}
void controlPointFour() {
  Move<std::int32_t, 2> r(16, 0, 0, 0, -1, -1);
  std::int32_t out[2];
  r.getSplinePointt(4, out);
}
// Builds the replicator directly and not through Rig, because Rig attaches a node in its
// constructor and the assertion is about the node that is absent.
void processWithoutNode() {
  Move<float, 1> r(16, 0, 0, 0, -1, -1);
  r.Process(eTVex_RoleProxy, 16);
}

// The expected texts stop right after "line ", and the test adds a pattern for the number, so
// moving an assertion within its source file does not break these cases. The function name at the
// start of a row also becomes the case name.
const FatalCase kMovementMisuse[] = {
    {"Duplicate", duplicateMovement,
     "! ERROR: Assertion failed: 0 && \"Not implemented yet! Don't call TVex_Node::unregisterNode() on nodes with a "
     "movement replicator in the meantime.\", file tarnvex_replicator_movement_private.h, line "},
    {"ControlPointFour", controlPointFour, "! ERROR: Assertion failed: 0, file tarnvex_spline.cpp, line "},
    {"ProcessWithoutNode", processWithoutNode,
     "! ERROR: Assertion failed: Replicator needs to be added to a node before this function can be called, file "
     "tarnvex_replicator_movement_private.h, line "},
};

class MovementMisuse : public ::testing::TestWithParam<FatalCase> {};

TEST_P(MovementMisuse, EndsTheProcessWithItsLine) {
  const FatalCase& c = GetParam();
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line number follows the prefix.
  std::string pattern = exactFatalLine(c.line);
  // Cuts the four characters of the closing ">LOG" off the pattern, inserts one or more digits for
  // the line number and puts the tail back. It relies on exactFatalLine ending its pattern that
  // way.
  pattern = pattern.substr(0, pattern.size() - 4) + "[0-9]+>LOG";
  // The log capture is set up inside the statement because that part runs in the child, and the
  // pattern is matched against what the child writes to stderr. The process has to leave through
  // exit code 1; an abort or another code fails the case.
  EXPECT_EXIT(
      {
        tvexTestCaptureLog();
        c.misuse();
      },
      ::testing::ExitedWithCode(1), pattern);
}

INSTANTIATE_TEST_SUITE_P(Movement, MovementMisuse, ::testing::ValuesIn(kMovementMisuse), fatalCaseName);

// ---------------------------------------------------------------------------
// Per-connection models

TEST_F(MovementTest, ModelTableGrowsByDoublingAndReusesFreedSlots) {
  Rig<std::int32_t, 2> r(eTVex_RoleAuthority);
  // The table starts with one slot and doubles only when a link finds it full: 1 for the first
  // link, 2 for the second, 4 for the third. It does not shrink when links go.
  EXPECT_EQ(r.p().m_remotecapacity, 1u);
  r.rep.onConnectionAdded(11, eTVex_RoleProxy);
  EXPECT_EQ(r.p().m_remotecapacity, 1u);
  r.rep.onConnectionAdded(12, eTVex_RoleOwner);
  EXPECT_EQ(r.p().m_remotecapacity, 2u);
  r.rep.onConnectionAdded(13, eTVex_RoleProxy);
  EXPECT_EQ(r.p().m_remotecapacity, 4u);
  EXPECT_EQ(r.p().m_remotecount, 3u);
  r.rep.onConnectionRemoved(11, eTVex_RoleProxy);
  EXPECT_EQ(r.p().m_remotecount, 2u);
  // A cid of 0 marks a free slot. The next link added takes this one, so a slot's index says
  // nothing about the order in which links arrived, and links have to be looked up by cid.
  EXPECT_EQ(r.p().m_remotexpols[0].cid, 0u);
  r.rep.onConnectionAdded(14, eTVex_RoleProxy);
  EXPECT_EQ(r.p().m_remotexpols[0].cid, 14u);
  EXPECT_EQ(r.p().m_remotexpols[0].remotexpol->id, 14u);
  EXPECT_EQ(r.p().m_remotecapacity, 4u);
  // Unknown links, and a loss reported after the unlink, change nothing.
  r.rep.onConnectionRemoved(99, eTVex_RoleProxy);
  r.rep.onConnectionRemoved(11, eTVex_RoleProxy);
  r.rep.onDataLost(11, 0, nullptr);
  r.rep.onPreSendData(11, eTVex_RoleProxy, nullptr);
  EXPECT_TRUE(r.node.sent.empty());
  EXPECT_EQ(r.p().m_remotecount, 3u);
}

TEST_F(MovementTest, ModelThatCannotBeAllocatedSkipsOnlyThatLink) {
  Rig<float, 1> r(eTVex_RoleAuthority);
  r.rep.onConnectionAdded(1, eTVex_RoleProxy);
  // Second link: the model, then the grown table.
  for (int failAt = 1; failAt <= 2; ++failAt) {
    // One link fills the table of capacity 1, so adding a second needs two allocations, and either
    // may fail. In both cases the link is simply not entered: its send opportunity finds no model
    // and sends nothing, while link 1 keeps its slot and is served below.
    MemoryProbe::install(failAt);
    g_replicatorLog.clear();
    r.rep.onConnectionAdded(2, eTVex_RoleProxy);
    MemoryProbe::remove();
    EXPECT_EQ(r.p().m_remotecount, 1u) << failAt;
    EXPECT_EQ(r.p().m_remotexpols[0].cid, 1u);
    ASSERT_EQ(g_replicatorLog.size(), 1u);
    EXPECT_EQ(g_replicatorLog[0].rfind("! ERROR: TVex_Replicate_Movement::onConnectionAdded()", 0), 0u);
    r.rep.onPreSendData(2, eTVex_RoleProxy, nullptr);
    EXPECT_TRUE(r.node.sent.empty());
  }
  r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
  EXPECT_EQ(r.node.sent.size(), 1u);
}

TEST_F(MovementTest, ModelTableStopsAtItsBoundInsteadOfWrapping) {
  Rig<float, 1> r(eTVex_RoleAuthority);
  // Pretend the table is full at its bound: growing must be refused.
  auto& p = r.p();
  // Only the two counters are faked; the array keeps its real size. Both have to be restored
  // before the replicator is destroyed, or a walk over the table by its capacity would run past
  // the end of the array.
  p.m_remotecount = p.m_remotecapacity;
  std::uint32_t saved = p.m_remotecapacity;
  p.m_remotecapacity = kMoveMaxRemoteModels;
  EXPECT_FALSE(p.growSlots());
  p.m_remotecapacity = saved;
  p.m_remotecount = 0;
}

// ---------------------------------------------------------------------------
// Authority updates to proxies

TEST_F(MovementTest, FirstUpdateOfALinkCarriesTheWholeState) {
  Rig<std::int32_t, 2> r(eTVex_RoleAuthority, 8);
  r.rep.onConnectionAdded(5, eTVex_RoleProxy);
  const std::int32_t pos[2] = {3, -4};
  const float vel[2] = {0.5f, -2.0f};
  r.rep.updateState(pos, vel, nullptr);
  r.rep.onPreSendData(5, eTVex_RoleProxy, nullptr);
  std::vector<Sent> sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].direct);
  EXPECT_EQ(sent[0].cid, 5u);
  EXPECT_EQ(sent[0].mode, eTVex_UnreliableNotify);
  EXPECT_EQ(sent[0].ref, 0u);
  // pos: 8 magnitude bits LSB first and a sign; floats: sign, 8 mantissa
  // bits from the top, 8 exponent bits MSB first. The zero acceleration goes
  // too: the new link's peer holds nothing.
  EXPECT_EQ(bitString(*sent[0].data), strip("11000000 0  00100000 1  1"
                                            "  0 00000000 01111110  1 00000000 10000000  1"
                                            "  0 00000000 00000000  0 00000000 00000000"));
  // The same expectation is built once more with the helper encoders. As the string above is
  // spelled out by hand, this also checks intBits and floatBits, on which later tests rely.
  EXPECT_EQ(bitString(*sent[0].data), intBits(3, 8) + intBits(-4, 8) + "1" + floatBits(0.5f, 8) +
                                          floatBits(-2.0f, 8) + "1" + floatBits(0.0f, 8) + floatBits(0.0f, 8));
  // The model now holds what was sent: nothing more is due.
  r.rep.onPreSendData(5, eTVex_RoleProxy, nullptr);
  EXPECT_TRUE(r.take().empty());
}

TEST_F(MovementTest, OnlyProxyLinksGetProxyUpdates) {
  Rig<float, 1> r(eTVex_RoleAuthority);
  r.rep.onConnectionAdded(1, eTVex_RoleOwner);
  r.rep.onConnectionAdded(2, eTVex_RoleAuthority);
  r.rep.onConnectionAdded(3, eTVex_RoleProxy);
  // Every link gets a model whatever its role, and the role is looked at only when a send is due.
  // Of the three opportunities offered here just the one for the proxy produces a message.
  EXPECT_EQ(r.p().m_remotecount, 3u);
  const float pos[1] = {7};
  r.rep.updateState(pos, nullptr, nullptr);
  r.rep.onPreSendData(1, eTVex_RoleOwner, nullptr);
  r.rep.onPreSendData(2, eTVex_RoleAuthority, nullptr);
  r.rep.onPreSendData(3, eTVex_RoleProxy, nullptr);
  std::vector<Sent> sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cid, 3u);
}

struct DriftCase {
  std::int32_t dx, dy;
  bool sends;
};

TEST_F(MovementTest, PositionGoesOnlyWhenTheDriftExceedsTheThreshold) {
  // The threshold is 25 on the length of the difference, not on the single axes, and it has to be
  // exceeded: (15, 20) has length 25 and stays, (15, 21) has about 25.8 and goes. The negative
  // rows show that the direction does not matter.
  const DriftCase cases[] = {{15, 20, false}, {15, 21, true}, {-15, -20, false}, {-20, 15, false},
                             {0, 26, true},   {25, 0, false}, {26, 0, true}};
  for (const DriftCase& c : cases) {
    Rig<std::int32_t, 2> r(eTVex_RoleAuthority, 16);
    r.rep.onConnectionAdded(1, eTVex_RoleProxy);
    const std::int32_t start[2] = {1000, -1000};
    r.rep.updateState(start, nullptr, nullptr);
    // The first opportunity sends the whole state and brings the link's model to the start
    // position. Only after that does the distance measured below come from the move alone.
    r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
    ASSERT_EQ(r.take().size(), 1u);
    const std::int32_t moved[2] = {1000 + c.dx, -1000 + c.dy};
    r.rep.updateState(moved, nullptr, nullptr);
    r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
    std::vector<Sent> sent = r.take();
    ASSERT_EQ(sent.size(), c.sends ? 1u : 0u) << c.dx << "," << c.dy;
    if (c.sends) {
      // A position sent for drift carries two 0 bits in place of velocity and acceleration, since
      // neither differs from what the link already has.
      EXPECT_EQ(bitString(*sent[0].data), intBits(moved[0], 16) + intBits(moved[1], 16) + "0" "0");
    }
  }
  // Float: exactly the threshold stays, the next float above it goes.
  for (float d : {25.0f, std::nextafter(25.0f, 100.0f)}) {
    Rig<float, 1> r(eTVex_RoleAuthority, 23);
    r.rep.onConnectionAdded(1, eTVex_RoleProxy);
    const float zero[1] = {0.0f};
    r.rep.updateState(zero, nullptr, nullptr);
    r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
    r.take();
    r.rep.updateState(&d, nullptr, nullptr);
    r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
    EXPECT_EQ(r.take().size(), d == 25.0f ? 0u : 1u);
  }
}

TEST_F(MovementTest, DriftIsMeasuredBetweenTheExtrapolatedPictures) {
  // The proxy's model moves at 0.5 per ms; the authority keeps that velocity
  // but moves 26 per 40 ms instead of 20: 6 more every step. Also with the
  // replicator's own clock crossing 2^32 ms on the way.
  for (std::uint32_t start : {0u, 0xFFFFFF80u}) {
    Rig<float, 1> r(eTVex_RoleAuthority, 23);
    r.node.est = 0xFFFFFFFFu;  // the display follows its target at once
    // 0xFFFFFF80 lies 128 ms before the wrap, so the clock passes zero during the fourth step of
    // 40 ms, while the drift is building up. The result must be the same as from a start at 0.
    r.p().m_localxpol.t0 = start;
    r.rep.onConnectionAdded(1, eTVex_RoleProxy);
    float pos[1] = {0.0f};
    const float vel[1] = {0.5f};
    r.rep.updateState(pos, vel, nullptr);
    r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
    ASSERT_EQ(r.take().size(), 1u);
    for (int step = 1; step <= 3; ++step) {  // on the model's track: nothing due
      r.rep.Process(eTVex_RoleAuthority, 40);
      pos[0] += 20.0f;
      r.rep.updateState(pos, nullptr, nullptr);
      r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
      EXPECT_TRUE(r.take().empty()) << step << " from " << start;
    }
    for (int step = 1; step <= 5; ++step) {
      r.rep.Process(eTVex_RoleAuthority, 40);
      pos[0] += 26.0f;
      r.rep.updateState(pos, nullptr, nullptr);
      r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
      std::vector<Sent> sent = r.take();
      // The model advances 0.5 * 40 = 20 per step and the object 26, so the gap grows 6, 12, 18,
      // 24, 30. Only the fifth exceeds 25. The message then carries the position 190 and no
      // velocity, which has not changed.
      ASSERT_EQ(sent.size(), step == 5 ? 1u : 0u) << step << " from " << start;  // 30 > 25
      if (step == 5) {
        EXPECT_EQ(bitString(*sent[0].data), floatBits(pos[0], 23) + "0" "0");
      }
    }
  }
}

struct DelayCase {
  // slot says whether the caller supplies the time of the last send. Without it there is nothing
  // to measure against, so a minimum delay of 50 does not hold the update back.
  std::int16_t minDelay;
  bool slot;
  bool sends;
};

TEST_F(MovementTest, MinimumDelayHoldsUpdatesAndOnlyASendRecordsItsTime) {
  const DelayCase cases[] = {{-1, false, true}, {-1, true, true}, {0, false, true},
                             {0, true, true},   {50, false, true}, {50, true, false}};
  // For the second pass the offset is chosen so that the clock reads 5: the raw time, without the
  // offset now in force, is taken away from 5 in unsigned arithmetic.
  for (bool acrossWrap : {false, true}) {
    // Across the wrap: the clock reads just past 2^32 ms.
    tvexSetTimeOffsetForTesting(acrossWrap ? 5u - (TarnVex::getTime() - tvexGetTimeOffsetForTesting()) : 0u);
    for (const DelayCase& c : cases) {
      Rig<float, 1> r(eTVex_RoleAuthority, 16, c.minDelay);
      r.rep.onConnectionAdded(1, eTVex_RoleProxy);
      const std::uint32_t before = TarnVex::getTime();
      // With the clock at 5 this wraps to 0xFFFFFFFB. The time since the last send must still come
      // out as 10, which unsigned subtraction gives and a comparison of the two times would not.
      const std::uint32_t last = before - 10u;
      std::uint32_t slot = last;
      r.rep.onPreSendData(1, eTVex_RoleProxy, c.slot ? &slot : nullptr);
      const std::uint32_t after = TarnVex::getTime();
      EXPECT_EQ(r.take().size(), c.sends ? 1u : 0u) << c.minDelay << " " << c.slot << " wrap " << acrossWrap;
      if (c.slot && c.sends) {
        // Tests that slot lies between before and after. Taking both as distances from before
        // keeps the check right when the clock wraps in between.
        EXPECT_LE(std::uint32_t(slot - before), std::uint32_t(after - before));
      } else {
        EXPECT_EQ(slot, last);
      }
      if (!c.sends) {
        // Once the delay has passed the update goes.
        slot = before - 60u;
        r.rep.onPreSendData(1, eTVex_RoleProxy, &slot);
        EXPECT_EQ(r.take().size(), 1u);
      }
    }
  }
}

TEST_F(MovementTest, UpdateAlwaysSendsAtEveryAllowedOpportunityWithoutUnchangedParts) {
  Rig<std::int32_t, 1> r(eTVex_RoleAuthority, 8, 50);
  // The flag replaces the drift test, so the position goes even though the object rests. Velocity
  // and acceleration are still left out while unchanged, giving 9 + 2 bits here, and the new
  // velocity below travels without the acceleration.
  r.setup().setMoveFlags(TVEX_MOVEFLAG_UPDATEALWAYS);
  r.rep.onConnectionAdded(1, eTVex_RoleProxy);
  const std::int32_t pos[1] = {9};
  r.rep.updateState(pos, nullptr, nullptr);
  r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
  ASSERT_EQ(r.take().size(), 1u);  // whole state
  for (int i = 0; i < 3; ++i) {
    r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
    std::vector<Sent> sent = r.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bitString(*sent[0].data), intBits(9, 8) + "0" "0");
  }
  const float vel[1] = {1.5f};
  r.rep.updateState(nullptr, vel, nullptr);
  r.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
  std::vector<Sent> sent = r.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(bitString(*sent[0].data), intBits(9, 8) + "1" + floatBits(1.5f, 8) + "0");
  // The minimum delay still holds it back.
  std::uint32_t slot = TarnVex::getTime();
  // The last send is set to the present moment, so less than 50 ms have passed and the update
  // waits. The opportunities above passed null and were not held.
  r.rep.onPreSendData(1, eTVex_RoleProxy, &slot);
  EXPECT_TRUE(r.take().empty());
}

TEST_F(MovementTest, LostUpdateIsFollowedByTheWholeStateAndTheProxyConverges) {
  Rig<float, 1> a(eTVex_RoleAuthority, 23);
  Rig<float, 1> proxy(eTVex_RoleProxy, 23);
  a.rep.onConnectionAdded(1, eTVex_RoleProxy);
  const float pos[1] = {0.0f}, zero[1] = {0.0f}, fast[1] = {0.1f};
  a.rep.updateState(pos, zero, zero);
  a.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
  std::vector<Sent> first = a.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(deliverTo(first[0], proxy.rep, 1, eTVex_RoleAuthority));

  // The velocity change goes out and is lost.
  a.rep.updateState(nullptr, fast, nullptr);
  a.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
  std::vector<Sent> lost = a.take();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(bitString(*lost[0].data), floatBits(0.0f, 23) + "1" + floatBits(0.1f, 23) + "0");
  // The model took over the velocity 0.1 when the update was sent, so it agrees with the authority
  // while the proxy still has 0. No drift would ever show this. The loss report is what makes the
  // link due again, with all parts, since what the peer holds is no longer known.
  a.rep.onDataLost(1, lost[0].ref, lost[0].data.get());

  // The next opportunity repeats position, velocity and acceleration.
  a.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
  std::vector<Sent> again = a.take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(bitString(*again[0].data),
            floatBits(0.0f, 23) + "1" + floatBits(0.1f, 23) + "1" + floatBits(0.0f, 23));
  EXPECT_TRUE(deliverTo(again[0], proxy.rep, 1, eTVex_RoleAuthority));
  float v[1];
  proxy.rep.getVelocity(v);
  EXPECT_EQ(v[0], 0.1f);
  // Steady motion: no more updates, and none are needed.
  for (int i = 0; i < 20; ++i) {
    a.rep.onPacketReceived(1);
    a.rep.Process(eTVex_RoleAuthority, 50);
    a.rep.onPreSendData(1, eTVex_RoleProxy, nullptr);
    EXPECT_TRUE(a.take().empty()) << i;
  }
}

TEST_F(MovementTest, UpdateStateWithNothingMovesTheBaseTimeAndResetsTheDisplay) {
  Rig<float, 2> r(eTVex_RoleAuthority);
  const float pos[2] = {4, 5}, vel[2] = {1, 2};
  r.rep.updateState(pos, vel, nullptr);
  r.node.est = 40;
  r.rep.onPacketReceived(1);
  r.rep.Process(eTVex_RoleAuthority, 30);
  r.rep.Process(eTVex_RoleAuthority, 30);
  EXPECT_EQ(r.p().m_elapsed, 60u);
  std::uint32_t t0 = r.p().m_localxpol.t0;
  // With all three pointers null the call still restarts the clocks: the 60 ms that have elapsed
  // go into the base time, and elapsed and display offset return to 0. The position stays at 4 and
  // 5 and is not carried forward along the velocity.
  r.rep.updateState(nullptr, nullptr, nullptr);
  EXPECT_EQ(r.p().m_localxpol.t0, t0 + 60u);
  EXPECT_EQ(r.p().m_elapsed, 0u);
  EXPECT_EQ(r.p().m_displayoffset, 0u);
  // 1000 is the value the target has after an update. The next Process lowers it to the elapsed
  // time, as the display clock cases show.
  EXPECT_EQ(r.p().m_displaytarget, 1000u);
  float out[2];
  r.rep.getLastReceivedPosition(out);
  EXPECT_EQ(out[0], 4.0f);
  EXPECT_EQ(out[1], 5.0f);
  r.rep.getVelocity(out);
  EXPECT_EQ(out[1], 2.0f);
}

TEST_F(MovementTest, OverrideKeepsThePartsFromBeforeTheFirstOverride) {
  Rig<float, 2> r(eTVex_RoleProxy, 23);
  r.p().m_localxpol.vel[0] = 1;
  r.p().m_localxpol.vel[1] = 2;
  r.p().m_localxpol.acc[0] = 3;
  r.p().m_localxpol.acc[1] = 4;
  r.p().m_displayoffset = 7;
  const float v1[2] = {5, 5}, v2[2] = {6, 6}, a2[2] = {8, 8};
  const float pos[2] = {10, 20};
  r.rep.overrideState(pos, v1, nullptr, 40);
  EXPECT_TRUE(r.p().m_override);
  EXPECT_EQ(r.p().m_localxpol.t0, 47u);  // display time + 40
  r.rep.overrideState(nullptr, v2, a2, 0);
  // The saved parts are taken only while no override is active. Saving again on the second call
  // would store the prediction 5 in place of the received 1 and 2.
  EXPECT_EQ(r.p().m_savedvel[0], 1.0f);
  EXPECT_EQ(r.p().m_savedvel[1], 2.0f);
  EXPECT_EQ(r.p().m_savedacc[0], 3.0f);
  EXPECT_EQ(r.p().m_savedacc[1], 4.0f);
  EXPECT_EQ(r.p().m_localxpol.vel[0], 6.0f);

  // A proxy update without velocity and acceleration takes the saved ones.
  const float upos[2] = {1, 1};
  // An update that omits velocity and acceleration means they are as the authority last sent them.
  // The proxy must therefore return to the saved values and not keep the overridden 6 and 8, and
  // the override ends with it.
  Sent u = message(proxyUpdate<float, 2>(23, upos, nullptr, nullptr));
  EXPECT_TRUE(deliverTo(u, r.rep, 1, eTVex_RoleAuthority));
  EXPECT_FALSE(r.p().m_override);
  EXPECT_EQ(r.p().m_localxpol.vel[0], 1.0f);
  EXPECT_EQ(r.p().m_localxpol.vel[1], 2.0f);
  EXPECT_EQ(r.p().m_localxpol.acc[1], 4.0f);
  EXPECT_EQ(r.p().m_localxpol.pos[0], 1.0f);
}

// ---------------------------------------------------------------------------
// Proxy display clock and curve

struct ClockCase {
  std::uint32_t est;
  std::uint32_t dt;
  std::uint32_t offset;
  std::uint32_t target;
  float splinet;
};

TEST_F(MovementTest, DisplayClockClosesTheGapInSharesOfTheExpectedSteps) {
  // The number of frames expected before the next packet is est / dt, and each frame closes that
  // share of the gap. For est = 60 and dt = 20 it is 20 / 3 = 6 in integers. The curve parameter
  // does not depend on est: it grows by dt over 200 ms, so 20 ms give 0.1 in every row that has
  // time to pass.
  const ClockCase cases[] = {
      {60, 20, 6, 20, 0.1f},           // three steps expected: a third of the gap
      {0xFFFFFFFFu, 20, 20, 20, 0.1f}, // no estimate: at the target at once
      {0, 20, 20, 20, 0.1f},           // an update may come now
      {10, 20, 20, 20, 0.1f},          // sooner than one step
      {0x80000000u, 20, 0, 20, 0.1f},  // far away: a share below one ms
      {60, 0, 0, 0, 0.0f},             // no time: nothing moves, nothing divides
  };
  for (const ClockCase& c : cases) {
    Rig<float, 1> r(eTVex_RoleProxy);
    const float pos[1] = {1};
    Sent u = message(proxyUpdate<float, 1>(16, pos, nullptr, nullptr));
    deliverTo(u, r.rep, 1, eTVex_RoleAuthority);
    // The update leaves the target at 1000, above the elapsed time. Process lowers it to that
    // time, 20 or 0 here, so the display never aims at a moment that has not come yet.
    ASSERT_EQ(r.p().m_displaytarget, 1000u);
    r.node.est = c.est;
    r.rep.Process(eTVex_RoleProxy, c.dt);
    EXPECT_EQ(r.p().m_elapsed, c.dt);
    EXPECT_EQ(r.p().m_displaytarget, c.target) << c.est << "/" << c.dt;
    EXPECT_EQ(r.p().m_displayoffset, c.offset) << c.est << "/" << c.dt;
    EXPECT_FLOAT_EQ(r.p().m_splinet, c.splinet) << c.est << "/" << c.dt;
  }
}

TEST_F(MovementTest, PacketArrivalSetsTheTargetAndTheOffsetNeverPassesIt) {
  Rig<float, 1> r(eTVex_RoleProxy);
  r.node.est = 100;
  r.rep.onPacketReceived(1);
  for (int i = 0; i < 10; ++i) r.rep.Process(eTVex_RoleProxy, 10);
  EXPECT_EQ(r.p().m_displaytarget, 0u);  // lowered to elapsed 0 at the first step, never raised
  // An arrival sets the target to the time elapsed so far. At the first one that was 0, which the
  // ten frames of 10 ms left alone; now it is 100, and the display offset has the whole gap of 100
  // to close.
  r.rep.onPacketReceived(1);
  EXPECT_EQ(r.p().m_displaytarget, 100u);
  std::uint32_t last = r.p().m_displayoffset;
  for (int i = 0; i < 50; ++i) {
    r.rep.Process(eTVex_RoleProxy, 10);
    EXPECT_GE(r.p().m_displayoffset, last);
    EXPECT_LE(r.p().m_displayoffset, r.p().m_displaytarget);
    last = r.p().m_displayoffset;
  }
  // Integer shares leave less than one step's share of the gap.
  EXPECT_GT(last, 90u);
}

template <class T>
void continuityAcrossAnUpdate(bool curveRunning, T base, std::uint32_t clock) {
  SCOPED_TRACE(std::to_string(base) + (curveRunning ? " curve running" : " extrapolating"));
  Rig<T, 2> r(eTVex_RoleProxy, 32);
  r.node.est = 50;
  r.p().m_localxpol.t0 = clock;
  const T p1[2] = {T(base + T(100)), T(base + T(2000))};
  const float v1[2] = {0.25f, -0.5f};
  Sent u1 = message(proxyUpdate<T, 2>(32, p1, v1, nullptr));
  deliverTo(u1, r.rep, 1, eTVex_RoleAuthority);
  // Six frames of 16 ms are 96 ms, within the 200 ms of the curve; twenty are 320 ms, when the
  // position comes from extrapolation. The check on m_splinet below makes sure that each variant
  // really is in the state it claims.
  int steps = curveRunning ? 6 : 20;
  for (int i = 0; i < steps; ++i) {
    r.rep.onPacketReceived(1);
    r.rep.Process(eTVex_RoleProxy, 16);
  }
  EXPECT_EQ(r.p().m_splinet < 1.0f, curveRunning);
  T before[2], after[2];
  // The comparison with the position after the update is exact, for the old motion and the new one
  // differ in place, direction and acceleration. A new curve has to begin where the object is
  // shown, not at the position just received.
  r.rep.getExtrapolatedPosition(0, before);
  const T p2[2] = {T(base + T(140)), T(base + T(1900))};
  const float v2[2] = {-0.25f, 0.75f};
  Sent u2 = message(proxyUpdate<T, 2>(32, p2, v2, v2));
  deliverTo(u2, r.rep, 1, eTVex_RoleAuthority);
  r.rep.getExtrapolatedPosition(0, after);
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(before[1], after[1]);
  T got[2];
  // The received position is available at once even though the display still shows the old place;
  // the two must not be mixed up by a caller.
  r.rep.getLastReceivedPosition(got);
  EXPECT_EQ(got[0], p2[0]);
  EXPECT_EQ(got[1], p2[1]);
  // The curve then heads for the new motion 100 ms on.
  T a[2];
  r.rep.getSplinePointt(2, a);
  T expect[2];
  // Works on the replicator's own m_localxpol and moves it 100 ms on, so this comes after all
  // other reads.
  r.p().m_localxpol.extrapolateTo(r.p().m_localxpol.t0 + 100u);
  r.p().m_localxpol.getExtrapolated(expect, nullptr);
  EXPECT_EQ(a[0], expect[0]);
  EXPECT_EQ(a[1], expect[1]);
}

TEST_F(MovementTest, ShownPositionIsTheSameJustBeforeAndAfterAnUpdate) {
  for (bool running : {true, false}) {
    continuityAcrossAnUpdate<float>(running, 0.0f, 0);
    continuityAcrossAnUpdate<std::int32_t>(running, 0, 0);
    // Positions beyond 2^24 and a clock crossing 2^32 ms.
    continuityAcrossAnUpdate<std::int32_t>(running, (1 << 25) + 3, 0xFFFFFFF0u);
    // With values this large a float keeps no single units: (1 << 25) + 3 is no float at all, the
    // neighbours there being 4 apart. Positions that went through float as absolute values would
    // be rounded and fail the exact comparison. The clock start 0xFFFFFFF0 used next to it leaves
    // 16 ms, one frame, to the wrap.
    continuityAcrossAnUpdate<std::int32_t>(running, -(1 << 30), 0);
    continuityAcrossAnUpdate<std::uint32_t>(running, 0xF0000001u, 0xFFFFFFF0u);
  }
}

TEST_F(MovementTest, CurveHandsOverToTheExtrapolationAfterItsDuration) {
  Rig<float, 1> r(eTVex_RoleProxy, 23);
  r.node.est = 0xFFFFFFFFu;
  const float pos[1] = {10.0f}, vel[1] = {0.5f};
  Sent u = message(proxyUpdate<float, 1>(23, pos, vel, nullptr));
  deliverTo(u, r.rep, 1, eTVex_RoleAuthority);
  // Nine frames of 20 ms bring the curve to 0.9. While it runs, the time argument has no effect,
  // so asking for 0 and for 500 ms gives the same place.
  for (int i = 0; i < 9; ++i) r.rep.Process(eTVex_RoleProxy, 20);
  float a[1], b[1];
  r.rep.getExtrapolatedPosition(0, a);
  r.rep.getExtrapolatedPosition(500, b);
  EXPECT_EQ(a[0], b[0]);  // the curve ignores the time
  r.rep.Process(eTVex_RoleProxy, 20);
  EXPECT_NEAR(r.p().m_splinet, 1.0f, 1e-6f);
  // Ten additions of 0.1 may end just below 1 in float. One more millisecond then finishes the
  // curve, so that the checks below meet the extrapolation on either outcome.
  if (r.p().m_splinet < 1.0f) r.rep.Process(eTVex_RoleProxy, 1);
  std::uint32_t display = r.p().displayTime();
  r.rep.getExtrapolatedPosition(0, a);
  r.rep.getExtrapolatedPosition(40, b);
  // Past the curve the position is plain motion from the base time to the display time, and the
  // argument now counts: 40 ms at 0.5 are 20 units further on.
  EXPECT_FLOAT_EQ(a[0], 10.0f + 0.5f * float(display - r.p().m_localxpol.t0));
  EXPECT_FLOAT_EQ(b[0] - a[0], 20.0f);
}

TEST_F(MovementTest, ExtrapolationTakesOverWhereTheCurveEnds) {
  // Packets every 50 ms, 16 ms frames: by the curve's end the display clock
  // has run past the time of its end point; the object must not jump there.
  Rig<float, 1> r(eTVex_RoleProxy, 23);
  const float pos[1] = {0.0f}, vel[1] = {0.1f};
  Sent u = message(proxyUpdate<float, 1>(23, pos, vel, nullptr));
  deliverTo(u, r.rep, 1, eTVex_RoleAuthority);
  float end[1];
  // Notes where the curve will end before any time passes. The position shown in the frame that
  // finishes the curve is held against this value.
  r.rep.getSplinePointt(2, end);
  float last[1];
  r.rep.getExtrapolatedPosition(0, last);
  bool handedOver = false;
  for (std::uint32_t t = 16; t <= 1000; t += 16) {
    // True for exactly one frame after each 50 ms mark, for example at 64, 112 and 160. The
    // estimate is the time left to the next mark: at 64 it is 50 - 14 = 36.
    if (t % 50 < 16) r.rep.onPacketReceived(1);
    r.node.est = 50 - t % 50;
    bool before = r.p().m_splinet < 1.0f;
    r.rep.Process(eTVex_RoleProxy, 16);
    float now[1];
    r.rep.getExtrapolatedPosition(0, now);
    // Picks the one frame in which the curve ends, the thirteenth, at 208 ms. Extrapolating from
    // the display clock there without an adjustment would show a point beyond the curve's end, so
    // equality is asked for.
    if (before && r.p().m_splinet >= 1.0f) {
      EXPECT_EQ(now[0], end[0]) << t;  // the curve's end, exactly
      handedOver = true;
    }
    // Never more than twice the object's own step (the clock catching up).
    EXPECT_LE(now[0] - last[0], 2.0f * 0.1f * 16.0f + 1e-3f) << t;
    EXPECT_GE(now[0], last[0]) << t;
    last[0] = now[0];
  }
  EXPECT_TRUE(handedOver);
}

// ---------------------------------------------------------------------------
// Owner input, history and corrections

struct WireInput {
  std::uint32_t time;
  std::uint32_t value;
  int width;
  // Kept apart from width so that a message can state a length its input does not have;
  // wrongLength uses this. wireInput sets the two equal.
  std::uint32_t length;  // the length field as written
};

WireInput wireInput(std::uint32_t time, std::uint32_t value, int width = 8) {
  return WireInput{time, value, width, static_cast<std::uint32_t>(width)};
}

// An input update by the wire rules, with the stream's own codecs.
template <class T, int S>
TVex_BitStream* inputUpdate(std::uint8_t b, std::uint8_t ib, std::uint32_t firstId, const std::vector<WireInput>& history,
                            const WireInput& current, const T* pos) {
  // Only the first id is on the wire, in 16 bits; the history entries have the ids that follow it.
  // Each entry is announced by a 1 and has its length, a 0 ends the list, and the current input
  // comes last, without a length field. An 8-bit input with 8 length bits costs 1 + 32 + 8 + 8 =
  // 49 bits per entry.
  TVex_BitStream* s = new TVex_BitStream(64);
  s->addInt(firstId & 0xFFFFu, 16);
  for (const WireInput& e : history) {
    s->addBool(true);
    s->addInt(e.time, 32);
    s->addInt(e.length, ib);
    s->addInt(e.value, static_cast<std::uint8_t>(e.width));
  }
  s->addBool(false);
  s->addInt(current.time, 32);
  for (int i = 0; i < S; ++i) TVex_NumericCodec<T>::write(s, pos[i], b);
  s->addInt(current.value, static_cast<std::uint8_t>(current.width));
  return s;
}

template <class T, int S>
TVex_BitStream* correction(std::uint8_t b, std::uint32_t id, const T* pos, const float* vel, const float* acc) {
  // Unlike a proxy update a correction has no presence bits: velocity and acceleration are always
  // written, so null is not allowed for any of the three pointers.
  TVex_BitStream* s = new TVex_BitStream(64);
  s->addInt(id & 0xFFFFu, 16);
  for (int i = 0; i < S; ++i) TVex_NumericCodec<T>::write(s, pos[i], b);
  for (int i = 0; i < S; ++i) s->addFloat(vel[i], b);
  for (int i = 0; i < S; ++i) s->addFloat(acc[i], b);
  return s;
}

template <class T, int S>
std::vector<std::uint32_t> historyIds(Rig<T, S>& r) {
  std::vector<std::uint32_t> ids;
  // Walks from the oldest entry to the newest and returns the full 32-bit ids, not the 16 bits
  // that travel, so tests can see past the wrap.
  for (auto* n = r.p().m_inputhistory.first(); n; n = n->next) ids.push_back(n->data->m_seq);
  return ids;
}

TEST_F(MovementTest, FirstInputUpdateHasTheWireForm) {
  Rig<std::uint32_t, 2> owner(eTVex_RoleOwner, 12);
  Recorder<std::uint32_t, 2> rec;
  rec.inputWidth = 4;
  owner.rep.setUpdateListener(&rec);
  owner.rep.Process(eTVex_RoleOwner, 37);  // input time 37
  const std::uint32_t pos[2] = {5, 4095};
  owner.rep.updateInput(pos, inputOf(0xB, 4));
  EXPECT_TRUE(owner.node.sent.empty());  // nothing before the send opportunity
  owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
  std::vector<Sent> sent = owner.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].direct);
  EXPECT_EQ(sent[0].mode, eTVex_UnreliableNotify);
  EXPECT_EQ(sent[0].ref, 0u);
  EXPECT_EQ(sent[0].rules, kAllRules);
  // id 0, end of history, time 37, two 12-bit positions, the input's 4 bits.
  EXPECT_EQ(bitString(*sent[0].data), strip("0000000000000000 0 10100100000000000000000000000000"
                                            " 101000000000 111111111111 1101"));
  ASSERT_EQ(rec.sentInputs.size(), 1u);
  // The listener reads a copy that has been rewound. Its reading therefore leaves the stored
  // input, which later updates send again, as it was.
  EXPECT_EQ(rec.sentInputs[0], 0xBu);  // the copy, read from its start
}

TEST_F(MovementTest, UnacknowledgedInputsTravelAgainWithEveryUpdate) {
  Rig<float, 1> owner(eTVex_RoleOwner, 23);
  owner.rep.Process(eTVex_RoleOwner, 500);
  const float pos[1] = {2.5f};
  owner.rep.updateInput(pos, inputOf(0xA5));
  std::vector<Sent> sent;
  // A single updateInput serves all three opportunities. Every send repeats the current input
  // under a new id, 0, 1 and 2, and files it in the history, so the third message carries two
  // entries and the current input. No time passes in between, hence 500 in all of them.
  for (int i = 0; i < 3; ++i) {
    owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
    std::vector<Sent> one = owner.take();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ref, std::uint32_t(i));
    sent.push_back(std::move(one[0]));
  }
  const std::string entry = "1" + uintBits(500, 32) + uintBits(8, 8) + uintBits(0xA5, 8);
  EXPECT_EQ(bitString(*sent[2].data),
            uintBits(0, 16) + entry + entry + "0" + uintBits(500, 32) + floatBits(2.5f, 23) + uintBits(0xA5, 8));

  // The authority hands over every input, oldest first, all with one time.
  Rig<float, 1> auth(eTVex_RoleAuthority, 23);
  Recorder<float, 1> rec;
  auth.rep.setUpdateListener(&rec);
  // Puts the authority at the position the owner reports, so that the silence checked at the end
  // means agreement and not a correction that failed to go out.
  auth.rep.updateState(pos, nullptr, nullptr);
  EXPECT_TRUE(deliverTo(sent[2], auth.rep, 7, eTVex_RoleOwner, 99));
  ASSERT_EQ(rec.inputs.size(), 3u);
  for (const auto& in : rec.inputs) {
    EXPECT_EQ(in.time, 500u);
    EXPECT_EQ(in.value, 0xA5u);
    EXPECT_EQ(in.est, 99u);
  }
  EXPECT_EQ(auth.p().m_inputseq, 1u);  // the last history entry taken
  EXPECT_TRUE(auth.take().empty());     // same position: no correction
}

struct PruneCase {
  bool ack;  // else a correction
  std::uint32_t n;
  std::vector<std::uint32_t> left;
};

TEST_F(MovementTest, AcknowledgementsAndCorrectionsPruneTheHistory) {
  const PruneCase cases[] = {
      {true, 2, {2, 3, 4}},  {false, 2, {2, 3, 4}}, {true, 0, {0, 1, 2, 3, 4}}, {false, 4, {4}},
      {true, 5, {}},         {false, 5, {}},        {false, 9, {0, 1, 2, 3, 4}},  // beyond what was sent
      {true, 100, {}},
  };
  for (const PruneCase& c : cases) {
    Rig<std::int32_t, 1> owner(eTVex_RoleOwner, 16);
    Recorder<std::int32_t, 1> rec;
    owner.rep.setUpdateListener(&rec);
    const std::int32_t pos[1] = {0};
    owner.rep.updateInput(pos, inputOf(1));
    for (int i = 0; i < 5; ++i) owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
    owner.take();
    if (c.ack) {
      owner.rep.onDataAcked(1, c.n, nullptr);
    } else {
      const float zero[1] = {0};
      Sent m = message(correction<std::int32_t, 1>(16, c.n, pos, zero, zero));
      EXPECT_TRUE(deliverTo(m, owner.rep, 1, eTVex_RoleAuthority));
      // The listener is told of the correction in all the correction rows, also for the id that
      // prunes nothing. Pruning and reporting do not depend on each other.
      EXPECT_EQ(rec.corrections.size(), 1u);
    }
    EXPECT_EQ(historyIds(owner), c.left) << (c.ack ? "ack " : "correction ") << c.n;
  }
  // Acknowledgements concern the owner only.
  Rig<std::int32_t, 1> auth(eTVex_RoleAuthority);
  // An authority has no input history to prune; the call has to return without effect.
  auth.rep.onDataAcked(1, 3, nullptr);
}

TEST_F(MovementTest, CorrectionsPruneAcrossTheSixteenBitWrap) {
  Rig<float, 1> owner(eTVex_RoleOwner, 23);
  Recorder<float, 1> rec;
  owner.rep.setUpdateListener(&rec);
  owner.p().m_inputseq = 65534;
  const float pos[1] = {0};
  owner.rep.updateInput(pos, inputOf(1));
  for (int i = 0; i < 5; ++i) owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
  std::vector<Sent> sent = owner.take();
  EXPECT_EQ(historyIds(owner), (std::vector<std::uint32_t>{65534, 65535, 65536, 65537, 65538}));
  EXPECT_EQ(sent[4].ref, 65538u);
  // The wire holds 65537 modulo 65536 = 1. The owner finds the full id by looking where 1 fits
  // among the ids it still has, so 65534, 65535 and 65536 go. Comparing the bare 16 bits would
  // take 1 as older than 65534 and prune nothing.
  Sent m = message(correction<float, 1>(23, 1, pos, pos, pos));  // 65537 on the wire
  deliverTo(m, owner.rep, 1, eTVex_RoleAuthority);
  EXPECT_EQ(historyIds(owner), (std::vector<std::uint32_t>{65537, 65538}));
  owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
  sent = owner.take();
  EXPECT_EQ(bitString(*sent[0].data).substr(0, 16), uintBits(1, 16));
  // 65534 on the wire now lies behind the window: ignored.
  Sent old = message(correction<float, 1>(23, 65534, pos, pos, pos));
  deliverTo(old, owner.rep, 1, eTVex_RoleAuthority);
  // One more send followed the pruning, so three entries, 65537 to 65539, are there. The late
  // correction must leave all of them.
  EXPECT_EQ(historyIds(owner).size(), 3u);
}

struct CorrectionCase {
  std::int32_t dx, dy;
  bool corrects;
};

TEST_F(MovementTest, AuthorityCorrectsTheOwnerBeyondTheThreshold) {
  // The rule is the one for proxies: a distance of 25 passes, (15, 21) with about 25.8 does not.
  // Here it is the owner's reported position that is measured against the authority's own.
  const CorrectionCase cases[] = {{15, 20, false}, {15, 21, true}, {0, 0, false}, {-26, 0, true}};
  for (const CorrectionCase& c : cases) {
    Rig<std::int32_t, 2> auth(eTVex_RoleAuthority, 10);
    Recorder<std::int32_t, 2> rec;
    auth.rep.setUpdateListener(&rec);
    const std::int32_t own[2] = {100, -100};
    const float vel[2] = {0.5f, 0.0f}, acc[2] = {0.0f, -1.0f};
    auth.rep.updateState(own, vel, acc);
    const std::int32_t reported[2] = {100 + c.dx, -100 + c.dy};
    // Without history the first id, 41, belongs to the current input, and the correction has to
    // quote it so that the owner knows up to where its history is settled.
    Sent u = message(inputUpdate<std::int32_t, 2>(10, 8, 41, {}, wireInput(5, 3), reported));
    EXPECT_TRUE(deliverTo(u, auth.rep, 6, eTVex_RoleOwner));
    std::vector<Sent> sent = auth.take();
    ASSERT_EQ(sent.size(), c.corrects ? 1u : 0u) << c.dx << "," << c.dy;
    if (!c.corrects) continue;
    EXPECT_TRUE(sent[0].direct);
    EXPECT_EQ(sent[0].cid, 6u);
    // Corrections go out as eTVex_Unreliable, whereas proxy updates and inputs use
    // eTVex_UnreliableNotify.
    EXPECT_EQ(sent[0].mode, eTVex_Unreliable);
    EXPECT_EQ(sent[0].ref, 0u);
    EXPECT_EQ(bitString(*sent[0].data), strip("1001010000000000"            // id 41
                                              " 0010011000 0  0010011000 1"  // 100, -100
                                              " 0 0000000000 01111110  0 0000000000 00000000"
                                              " 0 0000000000 00000000  1 0000000000 01111111"));
  }
  // Unsigned: one unit below counts 1, also across the wrap of the value.
  struct {
    std::uint32_t own, reported;
    float threshold;
    bool corrects;
  } unsignedCases[] = {{100, 99, 0.5f, true}, {100, 99, 1.0f, false}, {0, 0xFFFFFFFFu, 0.5f, true},
                       {0, 0xFFFFFFFFu, 1.0f, false}};
  for (const auto& c : unsignedCases) {
    Rig<std::uint32_t, 1> auth(eTVex_RoleAuthority, 32);
    Recorder<std::uint32_t, 1> rec;
    auth.rep.setUpdateListener(&rec);
    auth.setup().setErrorThreshold(c.threshold);
    auth.rep.updateState(&c.own, nullptr, nullptr);
    Sent u = message(inputUpdate<std::uint32_t, 1>(32, 8, 0, {}, wireInput(5, 3), &c.reported));
    deliverTo(u, auth.rep, 6, eTVex_RoleOwner);
    EXPECT_EQ(auth.take().size(), c.corrects ? 1u : 0u) << c.own << " " << c.reported << " " << c.threshold;
  }
}

TEST_F(MovementTest, CorrectionReachesTheOwnersListener) {
  Rig<float, 2> owner(eTVex_RoleOwner, 23);
  Recorder<float, 2> rec;
  owner.rep.setUpdateListener(&rec);
  const float pos[2] = {1.5f, -2.5f}, vel[2] = {0.25f, 0.5f}, acc[2] = {-1.0f, 2.0f};
  // The owner has sent nothing yet and its history is empty. The correction is handed to the
  // listener all the same, with the estimate passed through.
  Sent m = message(correction<float, 2>(23, 0, pos, vel, acc));
  EXPECT_TRUE(deliverTo(m, owner.rep, 1, eTVex_RoleAuthority, 33));
  ASSERT_EQ(rec.corrections.size(), 1u);
  const auto& c = rec.corrections[0];
  EXPECT_EQ(c.pos[1], -2.5f);
  EXPECT_EQ(c.vel[0], 0.25f);
  EXPECT_EQ(c.acc[1], 2.0f);
  EXPECT_EQ(c.est, 33u);
}

TEST_F(MovementTest, HistoryIterationRewindsEachEntryAndSurvivesPruning) {
  Rig<float, 1> owner(eTVex_RoleOwner, 23);
  owner.rep.Process(eTVex_RoleOwner, 70);
  std::uint32_t time = 1;
  void* cursor = nullptr;
  // An empty history returns null at the first call, leaves the cursor null and still fills in the
  // time, so a caller can replay up to the present without a special case.
  EXPECT_EQ(owner.rep.getNextInputHistoryEntry(&time, &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(time, 70u);  // the current input time

  const float pos[1] = {0};
  for (std::uint32_t v = 1; v <= 4; ++v) {
    owner.rep.updateInput(pos, inputOf(v));
    owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
    owner.rep.Process(eTVex_RoleOwner, 10);
  }
  owner.take();
  // The first pass reads all 8 bits of every input. The second gets the same values only because
  // each entry is rewound before it is handed out.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::uint32_t> values, times;
    cursor = nullptr;
    while (TVex_BitStream* in = owner.rep.getNextInputHistoryEntry(&time, &cursor)) {
      values.push_back(in->getInt(8));
      times.push_back(time);
    }
    EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 2, 3, 4})) << pass;
    EXPECT_EQ(times, (std::vector<std::uint32_t>{70, 80, 90, 100})) << pass;
    // The call that returns null puts the current input time into the argument: 70 + 4 * 10 = 110.
    // A replay uses it as the end of the last input's span.
    EXPECT_EQ(time, 110u);
  }
  // The entry the cursor names is freed between two calls.
  cursor = nullptr;
  ASSERT_NE(owner.rep.getNextInputHistoryEntry(&time, &cursor), nullptr);
  // The acknowledgement frees the ids 0 and 1, and the cursor stands on 0. The next call must go
  // on with the first entry left, id 2 with the value 3 and the time 90, and must not follow the
  // cursor into freed memory.
  owner.rep.onDataAcked(1, 2, nullptr);
  TVex_BitStream* next = owner.rep.getNextInputHistoryEntry(&time, &cursor);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->getInt(8), 3u);
  EXPECT_EQ(time, 90u);
}

TEST_F(MovementTest, NewInputReplacesAndFreesTheOldOne) {
  MemoryProbe::install();
  {
    Rig<std::int32_t, 1> owner(eTVex_RoleOwner, 8);
    const std::int32_t pos[1] = {3};
    owner.rep.updateInput(pos, inputOf(0x11));
    // Taken while one input is held. Creating the second raises the count and replacing the first
    // lowers it by as much, so an equal count means that the old stream was deleted at the
    // replacement and not only at destruction.
    int withOne = MemoryProbe::live;
    TVex_BitStream* second = inputOf(0x22);
    owner.rep.updateInput(pos, second);
    EXPECT_EQ(MemoryProbe::live, withOne);  // the first is gone
    owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
    std::vector<Sent> sent = owner.take();
    ASSERT_EQ(sent.size(), 1u);
    std::string bits = bitString(*sent[0].data);
    EXPECT_EQ(bits.substr(bits.size() - 8), uintBits(0x22, 8));
  }
  EXPECT_EQ(MemoryProbe::live, 0);
}

TEST_F(MovementTest, HistoryStaysWithinItsCapAndTheUpdateWithinItsBudget) {
  // The two widths reach two different limits. Small inputs fill the history to its count limit,
  // while at 200 bits an entry the size of the update is reached first and older entries are
  // dropped sooner. The 16 length bits set below add to each entry.
  for (int width : {8, 200}) {
    Rig<float, 3> owner(eTVex_RoleOwner, 23);
    owner.setup().setInputBits(16);
    const float pos[3] = {1, 2, 3};
    // 60 s at 15 sends per second, no acknowledgement ever.
    std::size_t largest = 0;
    for (int i = 0; i < 900; ++i) {
      if (i % 3 == 0) {
        TVex_BitStream* in = new TVex_BitStream(32);
        for (int k = 0; k < width; k += 8) in->addInt(static_cast<std::uint32_t>(i + k), 8);
        owner.rep.updateInput(pos, in);
      }
      owner.rep.Process(eTVex_RoleOwner, 66);
      owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
      std::vector<Sent> sent = owner.take();
      ASSERT_EQ(sent.size(), 1u);
      largest = std::max<std::size_t>(largest, sent[0].data->getBitCount());
      ASSERT_LE(owner.p().m_inputhistory.getCount(), int(Move<float, 3>::kMaxInputHistory));
    }
    EXPECT_LE(largest, kMoveMaxInputUpdateBits) << width;
    if (width == 8) {
      EXPECT_EQ(owner.p().m_inputhistory.getCount(), int(Move<float, 3>::kMaxInputHistory));
    } else {
      EXPECT_LT(owner.p().m_inputhistory.getCount(), int(Move<float, 3>::kMaxInputHistory));  // cut by size
    }
    // The newest entries are the ones kept.
    EXPECT_EQ(historyIds(owner).back(), 899u);
  }
}

TEST_F(MovementTest, MinimumDelayPacesTheOwnersInputs) {
  Rig<float, 1> owner(eTVex_RoleOwner, 23, 50);
  const float pos[1] = {0};
  owner.rep.updateInput(pos, inputOf(1));
  const std::uint32_t before = TarnVex::getTime();
  std::uint32_t slot = before - 100u;
  owner.rep.onPreSendData(1, eTVex_RoleAuthority, &slot);
  EXPECT_EQ(owner.take().size(), 1u);
  EXPECT_LE(std::uint32_t(slot - before), std::uint32_t(TarnVex::getTime() - before));
  // The first send wrote its own time into slot, so the second opportunity comes well within the
  // 50 ms and is held, although an input is waiting.
  owner.rep.onPreSendData(1, eTVex_RoleAuthority, &slot);
  EXPECT_TRUE(owner.take().empty());
  // Without an input nothing goes and the time stays.
  Rig<float, 1> idle(eTVex_RoleOwner, 23, 50);
  std::uint32_t idleSlot = before - 100u;
  idle.rep.onPreSendData(1, eTVex_RoleAuthority, &idleSlot);
  EXPECT_TRUE(idle.take().empty());
  // A call that sends nothing must not touch the time. Otherwise the first real input after an
  // idle stretch would wait for a delay that no send has caused.
  EXPECT_EQ(idleSlot, before - 100u);
}

TEST_F(MovementTest, OwnerSendOutOfMemorySendsNothingAndKeepsTheHistory) {
  Rig<float, 1> owner(eTVex_RoleOwner, 23);
  const float pos[1] = {0};
  owner.rep.updateInput(pos, inputOf(1));
  owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
  owner.take();
  // The stream object, the history entry, the list node.
  for (int failAt : {1, 3, 6}) {
    MemoryProbe::install(failAt);
    g_replicatorLog.clear();
    owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
    MemoryProbe::remove();
    EXPECT_TRUE(owner.take().empty()) << failAt;
    // The send is all or nothing. Only the first id travels and the rest are counted on from it,
    // so a number used up without its entry would shift the ids of all later inputs. The retry
    // after the loop takes id 1, directly after 0.
    EXPECT_EQ(historyIds(owner), std::vector<std::uint32_t>{0}) << failAt;
    EXPECT_EQ(owner.p().m_inputseq, 1u);
    ASSERT_FALSE(g_replicatorLog.empty()) << failAt;
    EXPECT_EQ(g_replicatorLog.back(), "! ERROR: TVex_Replicate_Movement::updateInput(): out of memory");
  }
  owner.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
  EXPECT_EQ(owner.take().size(), 1u);
  EXPECT_EQ(historyIds(owner), (std::vector<std::uint32_t>{0, 1}));
}

// ---------------------------------------------------------------------------
// Data from the wrong role, malformed data, missing listeners

enum class Outcome { Exact, Poisoned, Short };

// One message that must have no effect. Exact means that it was read to its end and then
// discarded, so the data behind it can still be used. Poisoned means that its end is unknown and
// the rest of the stream is given up. Short means that the data ran out while reading. inputCalls
// counts the inputs handed over before the refusal.
struct HostileCase {
  const char* name;
  eTVex_NodeRole local;
  eTVex_NodeRole remote;
  bool listener;
  // A function and not a finished stream: it is called after the memory probe goes in, so the
  // stream is part of the live count that has to end at 0.
  TVex_BitStream* (*build)();
  Outcome outcome;
  std::size_t inputCalls;
};

const float kPos2[2] = {3.0f, 4.0f};
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TVex_BitStream* goodInput() { return inputUpdate<float, 2>(23, 8, 0, {wireInput(1, 7)}, wireInput(2, 8), kPos2); }
TVex_BitStream* longHistory() {
  // The owner's cap includes the input being sent, so an update carries at most kMaxInputHistory -
  // 1 older ones. This message has one more. The inputs before it have reached the listener by the
  // time it is refused, and they are not taken back.
  std::vector<WireInput> h;
  for (std::uint32_t i = 0; i < Move<float, 2>::kMaxInputHistory; ++i) h.push_back(wireInput(i, i));
  return inputUpdate<float, 2>(23, 8, 0, h, wireInput(99, 1), kPos2);
}
TVex_BitStream* wrongLength() {
  WireInput e = wireInput(1, 7);
  // The listener takes 8 bits and the field says 9. The replicator sees the mismatch after the
  // first call and refuses the rest, so the second entry is not handed over.
  e.length = 9;  // claims one bit more than the input holds
  return inputUpdate<float, 2>(23, 8, 0, {e, wireInput(2, 7)}, wireInput(3, 8), kPos2);
}
TVex_BitStream* shortInput() {
  TVex_BitStream* s = new TVex_BitStream(8);
  s->addInt(0, 16);
  s->addBool(true);
  // Twenty of the 32 time bits. The 7 bits that the test appends do not complete the field either,
  // so the read fails before an input is reached.
  s->addInt(5, 20);  // the time runs out
  return s;
}
TVex_BitStream* goodCorrection() {
  const float z[2] = {0, 0};
  return correction<float, 2>(23, 0, kPos2, z, z);
}
TVex_BitStream* nanCorrection() {
  // The NaN sits in the second element of the velocity, so checking just the first element, or
  // just the position, would let it through.
  const float v[2] = {0, kNaN}, z[2] = {0, 0};
  return correction<float, 2>(23, 0, kPos2, v, z);
}
TVex_BitStream* goodProxyUpdate() {
  const float v[2] = {0.5f, 0.5f};
  return proxyUpdate<float, 2>(23, kPos2, v, nullptr);
}
TVex_BitStream* infiniteProxyUpdate() {
  const float p[2] = {kInf, 1.0f};
  return proxyUpdate<float, 2>(23, p, nullptr, nullptr);
}
TVex_BitStream* nanAccelerationUpdate() {
  const float a[2] = {kNaN, 0.0f};
  return proxyUpdate<float, 2>(23, kPos2, nullptr, a);
}
TVex_BitStream* shortProxyUpdate() {
  TVex_BitStream* s = new TVex_BitStream(8);
  s->addFloat(1.0f, 23);
  s->addFloat(2.0f, 23);
  s->addBool(true);
  // The second element and the acceleration bit are absent, and the 7 appended bits are too few
  // for a float. The position has been read completely by then and still must not be applied.
  s->addFloat(0.5f, 23);  // one velocity element of two
  return s;
}

// Proxy updates and corrections have a form the reader can follow alone, so refused ones are read
// to the end. An input can only be consumed by a listener that is allowed to see it; without one,
// or from the wrong role, its end is unknown and the stream is poisoned. The same goes for a node
// without a role, where the kind of message is not known.
const HostileCase kHostile[] = {
    {"InputFromAProxysLink", eTVex_RoleAuthority, eTVex_RoleProxy, true, goodInput, Outcome::Poisoned, 0},
    {"InputFromAnAuthoritysLink", eTVex_RoleAuthority, eTVex_RoleAuthority, true, goodInput, Outcome::Poisoned, 0},
    {"InputWithoutListener", eTVex_RoleAuthority, eTVex_RoleOwner, false, goodInput, Outcome::Poisoned, 0},
    {"InputHistoryBeyondTheCap", eTVex_RoleAuthority, eTVex_RoleOwner, true, longHistory, Outcome::Poisoned,
     Move<float, 2>::kMaxInputHistory - 1},
    {"InputLengthNotWhatWasRead", eTVex_RoleAuthority, eTVex_RoleOwner, true, wrongLength, Outcome::Poisoned, 1},
    {"InputCutShort", eTVex_RoleAuthority, eTVex_RoleOwner, true, shortInput, Outcome::Poisoned, 0},
    {"CorrectionFromAProxysLink", eTVex_RoleOwner, eTVex_RoleProxy, true, goodCorrection, Outcome::Exact, 0},
    {"CorrectionFromAnOwnersLink", eTVex_RoleOwner, eTVex_RoleOwner, true, goodCorrection, Outcome::Exact, 0},
    {"CorrectionNotANumber", eTVex_RoleOwner, eTVex_RoleAuthority, true, nanCorrection, Outcome::Exact, 0},
    {"CorrectionWithoutListener", eTVex_RoleOwner, eTVex_RoleAuthority, false, goodCorrection, Outcome::Exact, 0},
    {"ProxyUpdateFromAnOwnersLink", eTVex_RoleProxy, eTVex_RoleOwner, true, goodProxyUpdate, Outcome::Exact, 0},
    {"ProxyUpdateFromAProxysLink", eTVex_RoleProxy, eTVex_RoleProxy, false, goodProxyUpdate, Outcome::Exact, 0},
    {"ProxyUpdateInfinite", eTVex_RoleProxy, eTVex_RoleAuthority, true, infiniteProxyUpdate, Outcome::Exact, 0},
    {"ProxyUpdateNotANumber", eTVex_RoleProxy, eTVex_RoleAuthority, true, nanAccelerationUpdate, Outcome::Exact, 0},
    {"ProxyUpdateCutShort", eTVex_RoleProxy, eTVex_RoleAuthority, true, shortProxyUpdate, Outcome::Short, 0},
    {"NodeWithoutRole", eTVex_RoleNone, eTVex_RoleAuthority, true, goodProxyUpdate, Outcome::Poisoned, 0},
};

class MovementHostile : public ::testing::TestWithParam<HostileCase> {
 protected:
  // Takes the probe out also when an ASSERT has left the test early, so that it does not stay in
  // place for the next one.
  void TearDown() override { MemoryProbe::remove(); }
  TarnVex m_lib{replicatorLogCapture};
};

TEST_P(MovementHostile, IsRefusedAndTheReplicatorGoesOn) {
  const HostileCase& c = GetParam();
  g_replicatorLog.clear();
  MemoryProbe::install();
  {
    Rig<float, 2> r(c.local, 23);
    Recorder<float, 2> rec;
    if (c.listener) r.rep.setUpdateListener(&rec);
    // Links the sender under the role the case is about. The same role is passed along with the
    // data below.
    r.rep.onConnectionAdded(1, c.remote);
    const float pos[2] = {0.0f, 0.0f};
    if (c.local == eTVex_RoleOwner) {
      r.rep.updateInput(pos, inputOf(1));
      for (int i = 0; i < 3; ++i) r.rep.onPreSendData(1, eTVex_RoleAuthority, nullptr);
      r.take();
    }
    if (c.local == eTVex_RoleAuthority) r.rep.updateState(pos, nullptr, nullptr);
    const float before = r.p().m_localxpol.pos[0];

    Sent m = message(c.build());
    // Seven known bits behind the message. If it was read exactly, the next 7 bits give 0x2D; a
    // reader one bit short or long would give something else.
    m.data->addInt(0x2D, 7);  // whatever the node would read next
    m.data->setReadState(BitStreamState{0, 0});
    r.rep.onDataReceived(1, c.remote, *m.data, true, 0);
    // Whatever the outcome for the stream, the checks after the switch are the same: no correction
    // recorded, the position as before and nothing sent.
    switch (c.outcome) {
      case Outcome::Exact:
        EXPECT_FALSE(m.data->hasReadFailed());
        EXPECT_EQ(m.data->getInt(7), 0x2Du);  // read exactly to its end
        break;
      case Outcome::Poisoned:
        EXPECT_TRUE(poisoned(*m.data));
        break;
      case Outcome::Short:
        EXPECT_TRUE(m.data->hasReadFailed());
        break;
    }
    EXPECT_EQ(rec.inputs.size(), c.inputCalls);
    EXPECT_TRUE(rec.corrections.empty());
    EXPECT_EQ(r.p().m_localxpol.pos[0], before);
    EXPECT_TRUE(r.take().empty());  // no correction either
    if (c.local == eTVex_RoleOwner) {
      EXPECT_EQ(historyIds(r).size(), 3u);  // nothing pruned
    }
    if (!c.listener && c.local == eTVex_RoleAuthority) {
      ASSERT_FALSE(g_replicatorLog.empty());
      EXPECT_EQ(g_replicatorLog[0],
                "! WARNING: TVex_Replicate_Movement: input update from connection 1 dropped: "
                "TVex_Replicate_Movement needs a registered update listener (1 so far)");
    }

    // Then the right data from the right role is taken as ever.
    r.rep.setUpdateListener(&rec);
    // Some refused messages handed over inputs before they failed, so the list is emptied. The
    // good message then counts 2: one history entry and the current input.
    rec.inputs.clear();
    switch (c.local) {
      case eTVex_RoleAuthority: {
        Sent ok = message(goodInput());
        EXPECT_TRUE(deliverTo(ok, r.rep, 1, eTVex_RoleOwner));
        EXPECT_EQ(rec.inputs.size(), 2u);
        break;
      }
      case eTVex_RoleOwner: {
        Sent ok = message(goodCorrection());
        EXPECT_TRUE(deliverTo(ok, r.rep, 1, eTVex_RoleAuthority));
        EXPECT_EQ(rec.corrections.size(), 1u);
        break;
      }
      case eTVex_RoleProxy: {
        Sent ok = message(goodProxyUpdate());
        EXPECT_TRUE(deliverTo(ok, r.rep, 1, eTVex_RoleAuthority));
        EXPECT_EQ(r.p().m_localxpol.pos[0], 3.0f);
        break;
      }
      // A node without a role has no kind of data it could accept, so there is no second half for
      // it.
      default:
        break;
    }
  }
  // The rig, the recorder and the messages have gone out of scope, so a stream or model kept after
  // a refusal would show here.
  EXPECT_EQ(MemoryProbe::live, 0);
}

INSTANTIATE_TEST_SUITE_P(Movement, MovementHostile, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

TEST_F(MovementTest, ProxyNeedsNoListener) {
  Rig<std::int32_t, 3> proxy(eTVex_RoleProxy, 20);
  // (1 << 20) - 1 is the largest magnitude 20 bits can hold, and -7 uses the sign bit sent in
  // addition. Both come back unchanged without a listener being set.
  const std::int32_t pos[3] = {-7, 8, (1 << 20) - 1};
  Sent u = message(proxyUpdate<std::int32_t, 3>(20, pos, nullptr, nullptr));
  EXPECT_TRUE(deliverTo(u, proxy.rep, 1, eTVex_RoleAuthority));
  std::int32_t out[3];
  proxy.rep.getLastReceivedPosition(out);
  EXPECT_EQ(out[2], (1 << 20) - 1);
}

TEST_F(MovementTest, OwnerReportingNoNumberIsCorrected) {
  Rig<float, 2> auth(eTVex_RoleAuthority, 23);
  Recorder<float, 2> rec;
  auth.rep.setUpdateListener(&rec);
  const float own[2] = {1, 1};
  auth.rep.updateState(own, nullptr, nullptr);
  const float reported[2] = {kNaN, 1};
  Sent u = message(inputUpdate<float, 2>(23, 8, 0, {}, wireInput(1, 1), reported));
  EXPECT_TRUE(deliverTo(u, auth.rep, 3, eTVex_RoleOwner));
  // Comparisons such as greater or less are false for NaN, so asking only whether the drift
  // exceeds the threshold would take this report for agreement. It has to count as out of step and
  // bring a correction.
  EXPECT_EQ(auth.take().size(), 1u);
}

TEST_F(MovementTest, RefusalsAreLoggedWithReasonAndSenderButNotEachOne) {
  m_lib.setLogLevel(2);
  Rig<float, 2> proxy(eTVex_RoleProxy, 23);
  g_replicatorLog.clear();
  for (int i = 0; i < 9; ++i) {
    Sent m = message(goodProxyUpdate());
    deliverTo(m, proxy.rep, 4, eTVex_RoleOwner);
  }
  // Lines appear when the count reaches a power of two, so the ninth refusal adds none and a peer
  // that keeps sending cannot flood the log. The number in the text is the total so far, not the
  // number of lines.
  ASSERT_EQ(g_replicatorLog.size(), 4u);  // the 1st, 2nd, 4th and 8th
  EXPECT_EQ(g_replicatorLog[0],
            "TVex_Replicate_Movement: proxy update from connection 4 dropped: not the authority's link (1 so far)");
  EXPECT_EQ(g_replicatorLog[3],
            "TVex_Replicate_Movement: proxy update from connection 4 dropped: not the authority's link (8 so far)");
}

// ---------------------------------------------------------------------------
// Authority, owner and proxy together, 100 ms lag and 5% loss each way

// Bounds, in position units, for an object at 0.1 units per ms (100 per
// second): the display against the authority's path delayed by the delay
// that fits it best.
struct SimCase {
  movesim::Path path;
  bool jitter;
  // Both are limits on the distance left after the authority's path has been shifted by the
  // best-fitting delay, so the steady lag does not count. Paths that change abruptly get more room
  // than smooth ones.
  double lagP95, lagMax;
  double proxyBitsPerSecond;  // at most
};

TEST(MovementSim, ProxyFollowsTheAuthoritySmoothlyAndTheOwnerStaysInStep) {
  // Traffic is bounded by how predictable the path is: on a constant course extrapolation does the
  // work and 100 bits per second suffice, while on a circle the velocity changes all the time and
  // the limit is 3000.
  const SimCase cases[] = {
      {movesim::Path::Constant, false, 6, 20, 100},  // no update after the first but for losses
      {movesim::Path::Constant, true, 6, 20, 100},
      {movesim::Path::Circle, false, 6, 20, 3000},  // turning: an update per packet
      {movesim::Path::Circle, true, 6, 20, 3000},
      {movesim::Path::StopsAndReversals, false, 10, 45, 400},
      {movesim::Path::Teleport, false, 12, 25, 100},
  };
  for (const SimCase& c : cases) {
    // Three seeds per case, so that a bound is not met by one lucky pattern of losses. Each run
    // covers 30 simulated seconds.
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      movesim::Config cfg;
      cfg.path = c.path;
      cfg.jitterFrames = c.jitter;
      cfg.seed = seed;
      cfg.durationMs = 30000;
      movesim::Report r = movesim::Sim(cfg).run();
      // The trace names path, jitter and seed, so that a failed bound below can be run again with
      // the same configuration.
      SCOPED_TRACE(std::string(movesim::pathName(c.path)) + (c.jitter ? " jittered" : "") + " seed " +
                   std::to_string(seed));
      std::printf("%-20s%s seed %u: rms %.2f p95 %.2f max %.2f | delay %.0f ms: rms %.2f p95 %.2f max %.2f | "
                  "pops %d | %.0f b/s to proxy, %.0f b/s from owner | corrections %d, last at %u ms\n",
                  movesim::pathName(c.path), c.jitter ? "~" : " ", seed, r.rms, r.p95, r.max, r.bestDelay,
                  r.lagRms, r.lagP95, r.lagMax, r.pops, r.bitsPerSecondToProxy, r.bitsPerSecondFromOwner,
                  r.corrections, r.lastCorrectionAt);
      // With frames of 10 to 30 ms the display clock, which advances by shares
      // of the packets' arrivals, stalls over two lost packets in a row and
      // then catches up within a frame or two.
      EXPECT_LE(r.pops, c.jitter ? 2 : 0);
      // Shown behind by about the lag, half a packet interval and the display clock.
      EXPECT_GE(r.bestDelay, double(cfg.lagMs));
      EXPECT_LE(r.bestDelay, double(cfg.lagMs) + 200.0);
      EXPECT_LE(r.lagP95, c.lagP95);
      EXPECT_LE(r.lagMax, c.lagMax);
      EXPECT_LE(r.bitsPerSecondToProxy, c.proxyBitsPerSecond);
      EXPECT_LE(r.largestInputUpdateBits, kMoveMaxInputUpdateBits);
      if (c.path == movesim::Path::Teleport) {
        // The owner is corrected after the jump, takes it over and then agrees.
        EXPECT_GE(r.corrections, 1);
        EXPECT_LE(r.corrections, 10);
        EXPECT_GE(r.lastCorrectionAt, cfg.teleportAt);
        EXPECT_LT(r.lastCorrectionAt, cfg.teleportAt + 1000);
      } else {
        EXPECT_EQ(r.corrections, 0);  // owner and authority integrate the same inputs
      }
    }
  }
}

}  // namespace
