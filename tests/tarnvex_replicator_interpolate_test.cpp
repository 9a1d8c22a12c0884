/*
 * Exercises the interpolating replicator by itself, without nodes or a network: a target is set
 * directly or unpacked from a bit stream, a step is run, and the variable, targets, flags and
 * change report are compared with values worked out by hand. Typed suites repeat the setup,
 * construction and stream checks over element kinds, array sizes and the pointer and value forms,
 * while plain tests pin single numbers. The allocation probe and the captured log are shared
 * through the base fixture, so a test installs the probe just before the allocations it wants to
 * count or refuse. Tests that expect the process to end run that call in a child process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"
#include "tarnvex_replicator_test_helpers.h"
#include "tarnvex_replicator_interpolate_private.h"
#include "tarnvex_replicator_nodelink.h"
#include "tarnvex_tls.h"

namespace {

class InterpolateTest : public ReplicatorFixture {
 protected:
  // The per-thread record is made on first use; make it before counting.
  void SetUp() override {
    ReplicatorFixture::SetUp();
    getTlsData();
  }
  // Looks for a substring in the captured lines, so a message is found whatever stands before or
  // after it. Where the exact wording matters, a test compares the log entry itself.
  static bool logged(const std::string& text) {
    for (const std::string& l : g_replicatorLog)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Gives the raw 32 bits of an element, so that NaN payloads and the sign of zero can be compared.
// With == a NaN would differ from itself and -0.0 would equal 0.0. E must be four bytes wide.
template <class E>
std::uint32_t bitsOf(E v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}

// The written bits of a stream, first bit first, as '0'/'1'.
std::string bitString(TVex_BitStream& s) {
  // The read position is saved here and put back before returning, so a stream can be printed
  // between packing and unpacking without disturbing the reader.
  BitStreamState at = s.getReadState();
  s.setReadState(BitStreamState{0, 0});
  std::string out;
  for (std::uint32_t i = 0; i < s.getBitCount(); ++i) out += s.getBool() ? '1' : '0';
  s.setReadState(at);
  return out;
}

// ---------------------------------------------------------------------------
// Setup

template <class E>
class SetupTest : public InterpolateTest {};
using Elements = ::testing::Types<float, std::int32_t, std::uint32_t>;
TYPED_TEST_SUITE(SetupTest, Elements);

// Checks the argument order of the constructor against the fields, and that odd values such as a
// negative factor or a zero distance are kept as given.
TYPED_TEST(SetupTest, ParametersLandInTheirFields) {
  typedef TypeParam E;
  // A distinct value per parameter catches swapped parameters.
  TVex_RSetupInterpolate<E> s(11, 0x01, 0x02, E(33), 44, 555, 666, 0.25f);
  EXPECT_EQ(s.getRelevantBits(), 11);
  EXPECT_EQ(s.m_repflags, 0x01);
  EXPECT_EQ(s.m_rules, 0x02);
  EXPECT_EQ(s.m_maxdist, E(33));
  EXPECT_EQ(s.m_interceptid, 44);
  EXPECT_EQ(s.m_mindelay, 555);
  EXPECT_EQ(s.m_maxdelay, 666);
  EXPECT_EQ(s.m_factor, 0.25f);
  // Nothing is validated.
  TVex_RSetupInterpolate<E> odd(255, 0, 0, E(0), 0, -1, -1, -3.5f);
  EXPECT_EQ(odd.m_factor, -3.5f);
  EXPECT_EQ(odd.m_maxdist, E(0));
  EXPECT_EQ(odd.getRelevantBits(), 255);
}

TYPED_TEST(SetupTest, DuplicateSharedReturnsItselfOtherwiseAnEqualCopy) {
  typedef TypeParam E;
  TVex_RSetupInterpolate<E> shared(8, TVEX_REPFLAG_SHAREDSETUP, 1, E(7), 2, 3, 4, 0.5f);
  // A shared setup hands out its own address. The result must therefore not be deleted, unlike the
  // copy made from the owned setup below.
  EXPECT_EQ(shared.Duplicate(), &shared);

  TVex_RSetupInterpolate<E> owned(9, TVEX_REPFLAG_OWNEDSETUP | TVEX_REPFLAG_ONLYONCE, 3, E(70), 5, 6, 7, 0.75f);
  // Two flags went in but 0x4C has three bits set: ONLYONCE brings SELDOMCHANGED with it, as the
  // flag check on the parameter constructor further down spells out.
  EXPECT_EQ(owned.m_repflags, 0x4C);
  TVex_ReplicatorSetup* d = owned.Duplicate();
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d, &owned);
  auto* c = dynamic_cast<TVex_RSetupInterpolate<E>*>(d);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->m_repflags, 0x4C);
  EXPECT_EQ(c->m_rules, 3);
  EXPECT_EQ(c->getRelevantBits(), 9);
  EXPECT_EQ(c->m_maxdist, E(70));
  EXPECT_EQ(c->m_interceptid, 5);
  EXPECT_EQ(c->m_mindelay, 6);
  EXPECT_EQ(c->m_maxdelay, 7);
  EXPECT_EQ(c->m_factor, 0.75f);
  delete d;
}

TYPED_TEST(SetupTest, DuplicateOutOfMemoryIsNullWithoutALogLine) {
  typedef TypeParam E;
  TVex_RSetupInterpolate<E> s(8, 0, 1, E(7), 2, 3, 4, 0.5f);
  // The argument 1 makes the first allocation after this call fail. The setup itself is on the
  // stack, so the allocation refused is the one for the copy.
  MemoryProbe::install(1);
  EXPECT_EQ(s.Duplicate(), nullptr);
  MemoryProbe::remove();
  EXPECT_TRUE(g_replicatorLog.empty());
}

// ---------------------------------------------------------------------------
// Construction, across forms, kinds and sizes

template <class T, int N>
struct Inst {
  // Carries a value type and an array size together as one type, because a typed suite can be
  // varied over types but not over numbers.
  typedef T Type;
  static constexpr int kSize = N;
};

// Fixture for one combination of form, element kind and size. It owns both the variable and the
// setup, so they outlive the replicators that the tests create on top of them.
template <class P>
class FormTest : public InterpolateTest {
 protected:
  typedef typename P::Type T;
  static constexpr int N = P::kSize;
  typedef TVex_Interpolate<T, N> R;
  typedef typename R::E E;
  static constexpr bool kPointer = TVex_NumericForm<T, N>::kPointer;

  FormTest() : setup(16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, E(100), 0, -1, -1, 0.5f) {
    // Fills 1, 4, 7 and so on, up to 34 for twelve elements. The values are distinct and nonzero,
    // so a skipped, swapped or zeroed element shows, and none of them equals the 99 used as a
    // changed value.
    for (int i = 0; i < N; ++i) var[i] = E(3 * i + 1);
  }

  E var[N];
  TVex_RSetupInterpolate<E> setup;
};

using Forms = ::testing::Types<Inst<float*, 1>, Inst<float*, 3>, Inst<float*, 12>, Inst<std::int32_t*, 1>,
                               Inst<std::int32_t*, 3>, Inst<std::int32_t*, 12>, Inst<std::uint32_t*, 1>,
                               Inst<std::uint32_t*, 3>, Inst<std::uint32_t*, 12>, Inst<float, 1>, Inst<float, 3>,
                               Inst<float, 12>, Inst<std::int32_t, 1>, Inst<std::int32_t, 3>,
                               Inst<std::int32_t, 12>, Inst<std::uint32_t, 1>, Inst<std::uint32_t, 3>,
                               Inst<std::uint32_t, 12>>;
TYPED_TEST_SUITE(FormTest, Forms);

TYPED_TEST(FormTest, ConstructedFromASetup) {
  typename TestFixture::R r(this->var, &this->setup);
  // 0x0D is what a completely constructed replicator reports here. One that was refused or ran out
  // of memory reports TVEX_REPLICATOR_BASIC instead, which is how the later tests tell the two
  // apart.
  EXPECT_EQ(r.getFlags(), 0x0D);
  EXPECT_EQ(r.getId(), 0xFFFF);
  EXPECT_EQ(r.getSetup(), &this->setup);
  EXPECT_EQ(r.getSize(), TestFixture::N);
  for (int i = 0; i < TestFixture::N; ++i) {
    EXPECT_EQ(r.getValue(std::uint8_t(i)), this->var[i]);
    // The targets start as the initial values, not as zero. Otherwise the first step on a proxy
    // would pull the variable towards zero before any update had arrived.
    EXPECT_EQ(r.getRecVal(std::uint8_t(i)), this->var[i]);
  }
  EXPECT_FALSE(r.checkState());
}

TYPED_TEST(FormTest, PointerFormWatchesTheVariableValueFormCopiesIt) {
  typedef typename TestFixture::E E;
  typename TestFixture::R r(this->var, &this->setup);
  this->var[TestFixture::N - 1] = E(99);
  if (TestFixture::kPointer) {
    // The pointer form reads through to the application's array, so the write is visible at once
    // and counts as a change. The value form took its copy at construction and notices nothing.
    EXPECT_EQ(r.getValue(std::uint8_t(TestFixture::N - 1)), E(99));
    EXPECT_TRUE(r.checkState());
  } else {
    EXPECT_NE(r.getValue(std::uint8_t(TestFixture::N - 1)), E(99));
    EXPECT_FALSE(r.checkState());
  }
  // Asking for the state also takes note of the current value, so a change is reported once and
  // the second call returns false for both forms.
  EXPECT_FALSE(r.checkState());
}

TYPED_TEST(FormTest, ConstructedWithParametersOwnsItsSetup) {
  typedef typename TestFixture::E E;
  typedef typename TestFixture::R R;
  MemoryProbe::install();
  // Has a single element even when the replicator holds twelve. The initial values must come from
  // the variable passed first, and this array is neither read as a source nor written.
  E ignored[1] = {E(5)};
  R* r = new R(this->var, 12, TVEX_REPFLAG_ONLYONCE | 0x01, TVEX_RULE_AUTHORITY_TO_OWNER, E(40), ignored, 77, 10,
               20, 0.125f);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getFlags(), 0x0D);
  auto* s = dynamic_cast<TVex_RSetupInterpolate<E>*>(r->getSetup());
  ASSERT_NE(s, nullptr);
  // The setup carries what was passed plus two additions: SELDOMCHANGED, which follows from
  // ONLYONCE, and OWNEDSETUP, which makes the replicator free the setup.
  EXPECT_EQ(s->m_repflags, 0x01 | TVEX_REPFLAG_ONLYONCE | TVEX_REPFLAG_SELDOMCHANGED | TVEX_REPFLAG_OWNEDSETUP);
  EXPECT_EQ(s->m_rules, TVEX_RULE_AUTHORITY_TO_OWNER);
  EXPECT_EQ(s->getRelevantBits(), 12);
  EXPECT_EQ(s->m_maxdist, E(40));
  EXPECT_EQ(s->m_interceptid, 77);
  EXPECT_EQ(s->m_mindelay, 10);
  EXPECT_EQ(s->m_maxdelay, 20);
  EXPECT_EQ(s->m_factor, 0.125f);
  EXPECT_EQ(ignored[0], E(5));
  for (int i = 0; i < TestFixture::N; ++i) EXPECT_EQ(r->getRecVal(std::uint8_t(i)), this->var[i]);
  EXPECT_FALSE(r->checkState());
  // Two live blocks: the replicator and the setup its constructor allocated. A count of 0 after
  // the delete shows that both were released, and that neither was released twice.
  EXPECT_EQ(MemoryProbe::live, 2);
  delete r;
  EXPECT_EQ(MemoryProbe::live, 0);  // the owned setup went with it, once
}

TYPED_TEST(FormTest, OutOfMemoryForTheSetupLeavesItUninitialized) {
  typedef typename TestFixture::E E;
  MemoryProbe::install(1);
  {
    // The replicator is on the stack, so the refused first allocation is its setup. The inner
    // block makes the destructor run with a null setup while the probe is still installed.
    typename TestFixture::R r(this->var, 8, 0, 1, E(10), nullptr, 0, -1, -1, 0.5f);
    EXPECT_EQ(r.getFlags(), TVEX_REPLICATOR_BASIC);
    EXPECT_EQ(r.getSetup(), nullptr);
    r.Process(eTVex_RoleProxy, 0);  // never stepped
    // A replicator without a setup cannot be copied: Duplicate answers null, although the probe
    // refused just the first allocation.
    EXPECT_EQ(r.Duplicate(nullptr), nullptr);
  }
  MemoryProbe::remove();
  EXPECT_TRUE(this->logged("TVex_Interpolate(): out of memory"));
  EXPECT_EQ(g_replicatorLog.front(), "TVex_Interpolate(): out of memory");  // plain, no level prefix
}

TYPED_TEST(FormTest, SharedSetupSurvivesItsReplicatorsInAnyOrder) {
  typedef typename TestFixture::R R;
  MemoryProbe::install();
  R* a = new R(this->var, &this->setup);
  R* b = new R(this->var, &this->setup);
  R* c = new R(this->var, &this->setup);
  // Deletes in an order that is neither first to last nor the reverse. The setup is a member of
  // the fixture and was never allocated through the probe, so each destructor has to leave it
  // alone, whichever runs last.
  delete b;
  delete a;
  delete c;
  EXPECT_EQ(MemoryProbe::live, 0);
  EXPECT_EQ(this->setup.m_rules, TVEX_RULE_AUTHORITY_TO_PROXY);  // still readable
}

// ---------------------------------------------------------------------------
// Construction edge cases

TEST_F(InterpolateTest, ValueFormWithoutInitialValuesStartsAtZero) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  // For the value form a null pointer means no initial values and gives zeros, whereas the pointer
  // form refuses null because it would have nothing to watch.
  TVex_Interpolate<float, 4> r(nullptr, &s);
  EXPECT_EQ(r.getFlags(), 0x0D);
  for (std::uint8_t i = 0; i < 4; ++i) {
    // Compares bits so that a negative zero would not pass for the expected zero.
    EXPECT_EQ(bitsOf(r.getValue(i)), 0u);
    EXPECT_EQ(bitsOf(r.getRecVal(i)), 0u);
  }
  EXPECT_FALSE(r.checkState());
}

TEST_F(InterpolateTest, FloatBitsAreCopiedUnchanged) {
  float v[3] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, std::numeric_limits<float>::infinity()};
  std::uint32_t nanBits = 0x7FC01234u;
  // Copies the pattern 0x7FC01234 in as bytes, so the NaN carries a payload that a regenerated
  // default NaN would not have.
  std::memcpy(&v[0], &nanBits, 4);
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  TVex_Interpolate<float*, 3> p(v, &s);
  TVex_Interpolate<float, 3> q(v, &s);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bitsOf(p.getRecVal(i)), bitsOf(v[i]));
    EXPECT_EQ(bitsOf(q.getRecVal(i)), bitsOf(v[i]));
    EXPECT_EQ(bitsOf(q.getValue(i)), bitsOf(v[i]));
  }
  // The array holds a NaN. A numeric comparison would report it as changed at every call, since a
  // NaN is unequal to itself.
  EXPECT_FALSE(p.checkState());
}

TEST_F(InterpolateTest, UnusableArgumentsAreRefused) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v = 1.0f;
  {
    TVex_Interpolate<float*, 1> noVariable(nullptr, &s);
    EXPECT_EQ(noVariable.getFlags(), TVEX_REPLICATOR_BASIC);
  }
  {
    TVex_Interpolate<float*, 1> noSetup(&v, static_cast<TVex_RSetupInterpolate<float>*>(nullptr));
    EXPECT_EQ(noSetup.getFlags(), TVEX_REPLICATOR_BASIC);
  }
  {
    // A numeric setup forced through a cast has no factor or distance to read.
    TVex_RSetupNumeric numeric(16, 0, 1, 0, -1, -1);
    // The types match only because of the cast, so the constructor has to recognise the actual
    // class of the setup at run time before it reads a factor or distance from it.
    TVex_Interpolate<float*, 1> wrong(&v, reinterpret_cast<TVex_RSetupInterpolate<float>*>(&numeric));
    EXPECT_EQ(wrong.getFlags(), TVEX_REPLICATOR_BASIC);
    // A step on the refused replicator does nothing, so the variable keeps its 1.0.
    wrong.Process(eTVex_RoleProxy, 0);
    EXPECT_EQ(v, 1.0f);
  }
  EXPECT_TRUE(logged("! ERROR: TVex_Interpolate(): no variable given"));
  EXPECT_TRUE(logged("! ERROR: TVex_Interpolate(): no interpolation setup of this element kind"));
}

TEST_F(InterpolateTest, ParameterConstructorNeverMakesASharedOwnedSetup) {
  float v = 0.0f;
  MemoryProbe::install();
  {
    TVex_Interpolate<float*, 1> r(&v, 8, TVEX_REPFLAG_SHAREDSETUP, 1, 10.0f, nullptr, 0, -1, -1, 0.5f);
    // SHAREDSETUP was passed but is dropped, and OWNEDSETUP is the one flag left. With the shared
    // flag kept, the destructor would not free the setup and the live count below would stay above
    // 0.
    EXPECT_EQ(r.getSetup()->m_repflags, TVEX_REPFLAG_OWNEDSETUP);
  }
  EXPECT_EQ(MemoryProbe::live, 0);  // freed, not leaked as a shared setup
}

// ---------------------------------------------------------------------------
// The interpolation step

// One element, pointer form, on a proxy with rules AUTHORITY_TO_PROXY.
template <class E>
std::vector<E> steps(E from, E to, E maxdist, float factor, int count) {
  // The 32 relevant bits play no part here, because nothing is packed. The distance limit and the
  // factor decide the result.
  TVex_RSetupInterpolate<E> s(32, 0, TVEX_RULE_AUTHORITY_TO_PROXY, maxdist, 0, -1, -1, factor);
  E v = from;
  // Construction makes the starting value the target as well, so the real target has to be set
  // afterwards. Reversing the two lines is not possible without losing the starting point.
  TVex_Interpolate<E*, 1> r(&v, &s);
  r.setRecVal(0, to);
  std::vector<E> out;
  for (int i = 0; i < count; ++i) {
    r.Process(eTVex_RoleProxy, 16);
    // The pointer form writes its result into the watched variable, so reading v gives the value
    // after each step.
    out.push_back(v);
  }
  return out;
}

TEST_F(InterpolateTest, FloatStepsHalveTheDistanceThenSnap) {
  // Distances go 10, 5, 2.5, 1.25. A distance above 2 is halved, giving 5, 7.5 and 8.75; at 1.25
  // the step takes the target itself, and the fifth step stays there.
  EXPECT_EQ(steps<float>(0.0f, 10.0f, 100.0f, 0.5f, 5), (std::vector<float>{5.0f, 7.5f, 8.75f, 10.0f, 10.0f}));
}

TEST_F(InterpolateTest, IntegerStepsRoundHalvesUpwardThenSnap) {
  // Halves round towards positive infinity, so the two directions differ. Towards -10, -7.5
  // becomes -7 and -8.5 becomes -8, and the distance of 2 then snaps. Towards 10, 7.5 becomes 8,
  // which is already within 2, so it arrives one step earlier.
  EXPECT_EQ(steps<std::int32_t>(0, -10, 100, 0.5f, 5), (std::vector<std::int32_t>{-5, -7, -8, -10, -10}));
  EXPECT_EQ(steps<std::int32_t>(0, 10, 100, 0.5f, 4), (std::vector<std::int32_t>{5, 8, 10, 10}));
  EXPECT_EQ(steps<std::uint32_t>(0, 10, 100, 0.5f, 4), (std::vector<std::uint32_t>{5, 8, 10, 10}));
}

// One step, written in double so that the same row serves float, signed and unsigned elements. The
// numbers are small and not negative, so each converts to the three kinds without undefined
// behaviour.
struct Boundary {
  const char* what;
  double from, to, maxdist;
  float factor;
  double expect;  // after one step
};

// Pins which side of each limit belongs to which case: a distance of exactly 2 lands, one equal to
// maxdist still blends, and one beyond maxdist is taken at once. Changing < to <= at either limit
// breaks a row.
TEST_F(InterpolateTest, DistanceBoundariesForEachKind) {
  const Boundary cases[] = {
      {"distance 2 snaps", 10, 12, 100, 0.5f, 12},
      {"distance just above 2 blends", 10, 13, 100, 0.5f, 11.5},
      {"distance equal to maxdist blends", 0, 20, 20, 0.5f, 10},
      {"distance beyond maxdist jumps", 0, 21, 20, 0.5f, 21},
      {"maxdist below 2 always lands", 0, 1, 1, 0.5f, 1},
      {"maxdist below 2 jumps farther", 0, 50, 1, 0.5f, 50},
      {"factor 1 lands at once", 0, 50, 100, 1.0f, 50},
      {"factor 0 stays", 0, 50, 100, 0.0f, 0},
  };
  for (const Boundary& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(steps<float>(float(c.from), float(c.to), float(c.maxdist), c.factor, 1)[0], float(c.expect));
    // 11.5 rounds half upward for the integer kinds.
    double asInt = std::floor(c.expect + 0.5);
    EXPECT_EQ(steps<std::int32_t>(std::int32_t(c.from), std::int32_t(c.to), std::int32_t(c.maxdist), c.factor, 1)[0],
              std::int32_t(asInt));
    EXPECT_EQ(
        steps<std::uint32_t>(std::uint32_t(c.from), std::uint32_t(c.to), std::uint32_t(c.maxdist), c.factor, 1)[0],
        std::uint32_t(asInt));
  }
}

TEST_F(InterpolateTest, NegativeIntegerMaxdistJumpsEveryStep) {
  // A distance is never negative, so it exceeds any negative maximum and the element jumps. In the
  // second line a distance of 200 would otherwise have blended.
  EXPECT_EQ(steps<std::int32_t>(0, 1, -1, 0.5f, 1)[0], 1);
  EXPECT_EQ(steps<std::int32_t>(100, -100, -5, 0.5f, 1)[0], -100);
}

// The step belongs to the receiving side. Rules 0x03 move both the proxy and the owner; the
// authority stays still even with 0x07, and a rule that sends from the owner does not move the
// owner.
TEST_F(InterpolateTest, StepRunsOnlyWhereTheRulesSendTheValue) {
  struct Case {
    std::uint8_t rules;
    eTVex_NodeRole role;
    bool moves;
  };
  const Case cases[] = {
      {TVEX_RULE_AUTHORITY_TO_PROXY, eTVex_RoleNone, false},
      {TVEX_RULE_AUTHORITY_TO_PROXY, eTVex_RoleProxy, true},
      {TVEX_RULE_AUTHORITY_TO_PROXY, eTVex_RoleOwner, false},
      {TVEX_RULE_AUTHORITY_TO_PROXY, eTVex_RoleAuthority, false},
      {TVEX_RULE_AUTHORITY_TO_OWNER, eTVex_RoleNone, false},
      {TVEX_RULE_AUTHORITY_TO_OWNER, eTVex_RoleProxy, false},
      {TVEX_RULE_AUTHORITY_TO_OWNER, eTVex_RoleOwner, true},
      {TVEX_RULE_AUTHORITY_TO_OWNER, eTVex_RoleAuthority, false},
      {0x03, eTVex_RoleNone, false},
      {0x03, eTVex_RoleProxy, true},
      {0x03, eTVex_RoleOwner, true},
      {0x03, eTVex_RoleAuthority, false},
      {TVEX_RULE_OWNER_TO_AUTHORITY, eTVex_RoleOwner, false},
      {0x07, eTVex_RoleAuthority, false},
  };
  // The time argument changes nothing, also around the 2^32 ms wrap.
  const std::uint32_t times[] = {0u, 16u, 0xFFFFFF00u, 0xFFFFFFFFu};
  for (const Case& c : cases) {
    for (std::uint32_t time : times) {
      SCOPED_TRACE(testing::Message() << "rules " << int(c.rules) << " role " << c.role << " time " << time);
      // Setup, variable and replicator are made anew for each time value. A step changes the
      // variable, so a reused one would start at 5 instead of 0.
      TVex_RSetupInterpolate<float> s(16, 0, c.rules, 100.0f, 0, -1, -1, 0.5f);
      float v = 0.0f;
      TVex_Interpolate<float*, 1> r(&v, &s);
      r.setRecVal(0, 10.0f);
      r.Process(c.role, time);
      EXPECT_EQ(v, c.moves ? 5.0f : 0.0f);
    }
  }
}

// Puts the three outcomes side by side in one array: distance 10 blends to 5, distance 1 snaps and
// distance 500 exceeds the limit of 100. No element's case may leak into its neighbour.
TEST_F(InterpolateTest, EveryElementStepsOnItsOwn) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v[3] = {0.0f, 10.0f, 0.0f};
  TVex_Interpolate<float*, 3> r(v, &s);
  r.setRecVal(0, 10.0f);  // blends
  r.setRecVal(1, 11.0f);  // snaps
  r.setRecVal(2, 500.0f); // jumps
  r.Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(v[0], 5.0f);
  EXPECT_EQ(v[1], 11.0f);
  EXPECT_EQ(v[2], 500.0f);
}

// Predicts for random pairs how many blends are needed and checks each of them. The limit of 5000
// is above the largest possible distance of 2000, so no draw can take the jump.
TEST_F(InterpolateTest, FloatApproachIsMonotoneAndLandsAfterTheLastBlend) {
  std::mt19937 rng(20240613u);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::uniform_real_distribution<float> fac(0.01f, 0.99f);
  int checked = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    float from = dist(rng), to = dist(rng), f = fac(rng);
    double d0 = std::fabs(double(to) - double(from));
    // k: the first step after which the distance is at most 2. Draws too close
    // to the boundary for single precision to decide are left out.
    int k = 0;
    // Repeats the shrinking by 1 - f in double. From distance 10 with f = 0.5 it goes 5, 2.5,
    // 1.25, so k is 3: results 0 to 2 are blends, result 3 is the target and result 4 shows that
    // it stays.
    double d = d0;
    while (d > 2.0) {
      d *= 1.0 - double(f);
      ++k;
    }
    // Looks at the distance after the last blend and at the one before it. If either lies within
    // 0.05 of 2, single precision might snap one step earlier or later than this prediction.
    if (std::fabs(d - 2.0) < 0.05 || std::fabs(d / (1.0 - double(f)) - 2.0) < 0.05) continue;
    ++checked;
    SCOPED_TRACE(testing::Message() << from << " -> " << to << " F " << f);
    std::vector<float> got = steps<float>(from, to, 5000.0f, f, k + 2);
    double prev = d0;
    for (int i = 0; i < k; ++i) {
      double di = std::fabs(double(to) - double(got[size_t(i)]));
      EXPECT_LT(di, prev);
      EXPECT_GT(di, 0.0);
      // Never past the target.
      EXPECT_EQ(got[size_t(i)] > to, from > to);
      prev = di;
    }
    EXPECT_EQ(got[size_t(k)], to);
    EXPECT_EQ(got[size_t(k) + 1], to);
  }
  // Guards the test itself: if the skip above threw away too many of the 2000 draws, the loop
  // would pass while checking little.
  EXPECT_GT(checked, 1500);
}

TEST_F(InterpolateTest, IntegerApproachIsMonotoneAndLandsExactly) {
  std::mt19937 rng(7u);
  std::uniform_int_distribution<std::int32_t> val(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<std::int32_t> small(-1000, 1000);
  std::uniform_real_distribution<float> fac(0.001f, 0.999f);
  for (int trial = 0; trial < 500; ++trial) {
    // Alternates between the whole signed range, where distances can exceed what int32 holds, and
    // short distances, where rounding matters most.
    bool wide = trial % 2 == 0;
    std::int32_t from = wide ? val(rng) : small(rng);
    std::int32_t to = wide ? val(rng) : small(rng);
    float f = fac(rng);
    SCOPED_TRACE(testing::Message() << from << " -> " << to << " F " << f);
    // The limit is INT32_MAX, but two values can lie up to 2^32 - 1 apart. Such pairs jump in one
    // step, the others blend.
    TVex_RSetupInterpolate<std::int32_t> s(32, 0, 1, INT32_MAX, 0, -1, -1, f);
    std::int32_t v = from;
    TVex_Interpolate<std::int32_t*, 1> r(&v, &s);
    r.setRecVal(0, to);
    // Subtracts in 64 bits, because the difference of two int32 values can overflow 32 bits.
    std::int64_t prev = std::llabs(std::int64_t(to) - from);
    int n = 0;
    // The count stops a step that makes no progress from hanging the test. Even a factor near
    // 0.001 over 2^31 needs well under 100000 steps.
    while (v != to && n < 100000) {
      r.Process(eTVex_RoleProxy, 0);
      std::int64_t d = std::llabs(std::int64_t(to) - v);
      // The distance has to shrink by at least one unit per step. This is stronger than not
      // growing, and it is what guarantees that the target is reached.
      ASSERT_LT(d, prev);
      if (v != to) {
        ASSERT_EQ(v > to, from > to);
      }
      prev = d;
      ++n;
    }
    EXPECT_EQ(v, to);
  }
}

TEST_F(InterpolateTest, AFloatThatBecameNaNRecoversAtTheNextFiniteTarget) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v = std::numeric_limits<float>::quiet_NaN();
  TVex_Interpolate<float*, 1> r(&v, &s);
  r.setRecVal(0, 4.0f);
  // Blending with a NaN gives a NaN again, so the variable would never recover by arithmetic. The
  // step has to take the target as it is when the distance is not a number.
  r.Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(v, 4.0f);
  // A NaN target is taken; the next finite one ends it.
  r.setRecVal(0, std::numeric_limits<float>::quiet_NaN());
  r.Process(eTVex_RoleProxy, 0);
  EXPECT_TRUE(std::isnan(v));
  r.setRecVal(0, 50.0f);
  r.Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(v, 50.0f);
  // An infinite target beyond a finite distance is a jump.
  r.setRecVal(0, std::numeric_limits<float>::infinity());
  r.Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(v, std::numeric_limits<float>::infinity());
  r.setRecVal(0, 1.0f);
  // Leaving infinity is a jump too: the distance is infinite and so beyond 100. A blend would have
  // stayed infinite.
  r.Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(v, 1.0f);
}

TEST_F(InterpolateTest, IntegerLimitsAndLargeValuesAreReachedExactly) {
  // Single precision would turn 2^24 + 1 into 2^24 and INT32_MAX into 2^31.
  EXPECT_EQ(steps<std::int32_t>(16777217, 16777217, 100, 0.5f, 2), (std::vector<std::int32_t>{16777217, 16777217}));
  EXPECT_EQ(steps<std::int32_t>(INT32_MAX - 1, INT32_MAX, 100, 0.5f, 1)[0], INT32_MAX);
  EXPECT_EQ(steps<std::int32_t>(0, INT32_MAX, 10, 0.5f, 1)[0], INT32_MAX);
  // The distance is 2^32 - 1, more than int32 can hold. A subtraction in the element type would
  // overflow and pick the wrong case.
  EXPECT_EQ(steps<std::int32_t>(INT32_MAX, INT32_MIN, 10, 0.5f, 1)[0], INT32_MIN);
  EXPECT_EQ(steps<std::uint32_t>(0, UINT32_MAX, 10, 0.5f, 1)[0], UINT32_MAX);
  EXPECT_EQ(steps<std::uint32_t>(UINT32_MAX, UINT32_MAX, 10, 0.5f, 1)[0], UINT32_MAX);
  // Blending above 2^24 keeps every unit.
  EXPECT_EQ(steps<std::int32_t>(100000000, 100000010, 100, 0.5f, 4),
            (std::vector<std::int32_t>{100000005, 100000008, 100000010, 100000010}));
  std::vector<std::uint32_t> up = steps<std::uint32_t>(0, UINT32_MAX, UINT32_MAX, 0.5f, 40);
  // Half of 4294967295 is 2147483647.5, which rounds up to 2147483648. The distance equals maxdist
  // here, so this also shows that the limit itself blends at full range.
  EXPECT_EQ(up[0], 2147483648u);
  EXPECT_EQ(up.back(), UINT32_MAX);
}

TEST_F(InterpolateTest, IntegerResultsSaturateAtTheTypeLimits) {
  // A factor above 1 overshoots past the target and the range.
  EXPECT_EQ(steps<std::uint32_t>(10, 0, 100, 3.0f, 1)[0], 0u);
  EXPECT_EQ(steps<std::uint32_t>(UINT32_MAX - 50, UINT32_MAX, 100, 3.0f, 1)[0], UINT32_MAX);
  EXPECT_EQ(steps<std::int32_t>(INT32_MAX - 50, INT32_MAX, 100, 3.0f, 1)[0], INT32_MAX);
  EXPECT_EQ(steps<std::int32_t>(INT32_MIN + 50, INT32_MIN, 100, 3.0f, 1)[0], INT32_MIN);
  // A factor that is not a number leaves the element alone.
  EXPECT_EQ(steps<std::int32_t>(0, 10, 100, std::numeric_limits<float>::quiet_NaN(), 1)[0], 0);
}

TEST_F(InterpolateTest, SmallIntegerFactorStillReachesTheTarget) {
  // 0.1 x 3 rounds back onto 0: without a unit of progress it stayed at 0.
  EXPECT_EQ(steps<std::int32_t>(0, 3, 100, 0.1f, 2), (std::vector<std::int32_t>{1, 3}));
  // Rounding by itself could leave the element where it is, so it moves one unit towards the
  // target: -1, -2, -3, and then the distance of 2 snaps. The unit must not apply to factor 0,
  // which the boundary table expects to stay.
  EXPECT_EQ(steps<std::int32_t>(0, -5, 100, 0.1f, 5), (std::vector<std::int32_t>{-1, -2, -3, -5, -5}));
  EXPECT_EQ(steps<std::uint32_t>(100, 96, 100, 0.1f, 3), (std::vector<std::uint32_t>{99, 98, 96}));
}

TEST_F(InterpolateTest, BeforeAnyUpdateTheStepPullsBackToTheConstructionValue) {
  TVex_RSetupInterpolate<std::int32_t> s(16, 0, 1, 100, 0, -1, -1, 0.5f);
  std::int32_t v = 40;
  TVex_Interpolate<std::int32_t*, 1> r(&v, &s);
  // A local write on a proxy does not last: the target is still 40 from construction, so the next
  // step undoes the 41.
  v = 41;
  r.Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(v, 40);
}

TEST_F(InterpolateTest, AMoveIsAChangeOnlyForThePointerForm) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v = 0.0f;
  TVex_Interpolate<float*, 1> p(&v, &s);
  TVex_Interpolate<float, 1> q(&v, &s);
  p.setRecVal(0, 10.0f);
  q.setRecVal(0, 10.0f);
  p.Process(eTVex_RoleProxy, 0);
  q.Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(v, 5.0f);
  EXPECT_EQ(q.getValue(0), 5.0f);
  // The pointer form compares the variable with its own noted copy, so its own step looks like a
  // change made by the application. The value form reports calls of setValue, and a step is not
  // one.
  EXPECT_TRUE(p.checkState());
  EXPECT_FALSE(q.checkState());
  // The step touches neither the targets nor the flags.
  EXPECT_EQ(p.getRecVal(0), 10.0f);
  EXPECT_EQ(p.getFlags(), 0x0D);
}

TEST(InterpolateStep, HelpersMatchTheFormulas) {
  // t = (float)(0.7 x 7) = 4.9000001, then (float)(0.3f x 20 + t) lands one
  // unit above 10.9f: both roundings are to single precision.
  EXPECT_EQ(tvexInterpolateStep(7.0f, 20.0f, 100.0f, 0.3f), 10.90000057220459f);
  EXPECT_NE(10.90000057220459f, 10.9f);
  // Adding 0.5 to this number in double gives exactly 1.0, so a plain floor(x + 0.5) would answer
  // 1. The expected 0 rules out that shortcut.
  EXPECT_EQ(tvexRoundHalfUp(0.49999999999999994), 0.0);
  // Halves go up, not away from zero: std::round would give -8 here.
  EXPECT_EQ(tvexRoundHalfUp(-7.5), -7.0);
  EXPECT_EQ(tvexRoundHalfUp(2.5), 3.0);
  EXPECT_EQ(tvexSaturate<std::int32_t>(3e9, 0), INT32_MAX);
  EXPECT_EQ(tvexSaturate<std::int32_t>(-3e9, 0), INT32_MIN);
  // The second argument is the fallback for a NaN, not a lower bound: -1.0 gives the type's limit
  // 0 rather than 7, and the 7 comes back in the NaN line alone.
  EXPECT_EQ(tvexSaturate<std::uint32_t>(-1.0, 7), 0u);
  EXPECT_EQ(tvexSaturate<std::uint32_t>(5e9, 7), UINT32_MAX);
  EXPECT_EQ(tvexSaturate<std::uint32_t>(std::nan(""), 7), 7u);
}

// ---------------------------------------------------------------------------
// Value access and change detection

TEST_F(InterpolateTest, ChangeDetectionOfBothForms) {
  TVex_RSetupInterpolate<std::int32_t> s(16, 0, 1, 100, 0, -1, -1, 0.5f);
  std::int32_t a[2] = {1, 2};
  TVex_Interpolate<std::int32_t*, 2> p(a, &s);
  TVex_Interpolate<std::int32_t, 2> q(a, &s);
  EXPECT_FALSE(p.checkState());
  EXPECT_FALSE(q.checkState());

  a[1] = 5;  // the application writes its variable
  EXPECT_TRUE(p.checkState());
  EXPECT_FALSE(p.checkState());

  p.setValue(1, 5);  // same value: no change for the pointer form
  EXPECT_FALSE(p.checkState());
  q.setValue(1, 2);  // the value form reports every write
  EXPECT_TRUE(q.checkState());
  EXPECT_FALSE(q.checkState());
  q.setValue(a);
  EXPECT_TRUE(q.checkState());
  EXPECT_EQ(q.getValue(1), 5);

  // Null is accepted by the value form as a request for zeros, and counts as a write like any
  // other.
  q.setValue(static_cast<std::int32_t*>(nullptr));
  EXPECT_EQ(q.getValue(0), 0);
  EXPECT_EQ(q.getValue(1), 0);
  EXPECT_TRUE(q.checkState());
  q.setValue(static_cast<std::int32_t*>(nullptr));  // already zero: still a change
  EXPECT_TRUE(q.checkState());

  std::int32_t same[2] = {1, 5};
  // For the pointer form this call switches to watching another array. The contents equal the
  // noted copy, so there is no change: the comparison is about values, not addresses.
  p.setValue(same);
  EXPECT_FALSE(p.checkState());
  std::int32_t other[2] = {1, 6};
  p.setValue(other);
  EXPECT_TRUE(p.checkState());
  EXPECT_EQ(p.getValue(1), 6);
  p.setValue(0, 9);
  // The write went into the new array, which shows that the replicator left the old one behind.
  EXPECT_EQ(other[0], 9);
  EXPECT_TRUE(p.checkState());

  // A pointer form refuses to lose its variable.
  p.setValue(static_cast<std::int32_t*>(nullptr));
  EXPECT_TRUE(logged("! ERROR: TVex_Interpolate::setValue(): no variable given"));
  // After the refused null the replicator still watches this array, so the write is seen and
  // reported.
  other[1] = 7;
  EXPECT_EQ(p.getValue(1), 7);
  EXPECT_TRUE(p.checkState());
}

TEST_F(InterpolateTest, PointerFormComparesBitsNotNumbers) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v = 0.0f;
  TVex_Interpolate<float*, 1> p(&v, &s);
  v = -0.0f;
  // -0.0 equals 0.0 as a number but differs in the sign bit. A comparison by value would miss this
  // and never send it.
  EXPECT_TRUE(p.checkState());
  v = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(p.checkState());
  float again = v;
  v = again;  // a NaN of the same bits
  EXPECT_FALSE(p.checkState());
}

TEST_F(InterpolateTest, IndexBeyondTheSizeIsRefused) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v[12] = {};
  TVex_Interpolate<float*, 12> r(v, &s);
  EXPECT_EQ(r.getValue(11), 0.0f);
  // The targets lie in one contiguous block, so the last valid index is eleven places after the
  // first.
  EXPECT_EQ(r.getRecValPtr(11), r.getRecValPtr(0) + 11);
  // The call ends a child process with exit code 1. The replicator in this process is untouched,
  // so the same object serves the following lines.
  EXPECT_EXIT(r.getValue(12), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(r.setValue(12, 1.0f), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(r.getRecVal(12), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(r.setRecVal(12, 1.0f), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(r.getRecValPtr(12), ::testing::ExitedWithCode(1), "");
  TVex_Interpolate<float, 1> one(nullptr, &s);
  EXPECT_EXIT(one.getRecVal(1), ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------
// Wire form and peeking

struct Golden {
  std::string bits;
  // A double holds each float, int32 and uint32 value exactly, so one field serves the three
  // kinds.
  double received;
};

// One element sent at b relevant bits: the bits on the wire and what a
// receiver, whose value was 7 before, stores.
template <class E>
Golden sendOne(E value, std::uint8_t b) {
  TVex_RSetupInterpolate<E> s(b, 0, 1, E(100), 0, -1, -1, 0.5f);
  TVex_Interpolate<E, 1> r(&value, &s);
  TVex_BitStream out(0);
  r.packData(&out);
  // The receiver starts at 7 so that an expected 0 has to come from the update and cannot be a
  // leftover.
  E seven = E(7);
  TVex_Interpolate<E, 1> in(&seven, &s);
  in.unpackData(&out, true, 0);
  // This is the receiver's first stored update, so it sets the value itself and getValue shows it
  // without a step.
  return Golden{bitString(out), double(in.getValue(0))};
}

TEST_F(InterpolateTest, GoldenBitsPerKindAndPrecision) {
  // Float: sign, top mantissa bits high to low, exponent high to low.
  // 1.75 = 1.11b x 2^0: exponent 127.
  Golden g = sendOne<float>(1.75f, 1);
  // The mantissa after the leading one is .11b. One relevant bit keeps .1b, so the receiver sees
  // 1.1b = 1.5. Low bits are cut off, not rounded.
  EXPECT_EQ(g.bits, "0" "1" "01111111");
  EXPECT_EQ(g.received, 1.5);
  g = sendOne<float>(-1.75f, 0);
  EXPECT_EQ(g.bits, "1" "01111111");
  EXPECT_EQ(g.received, -1.0);
  // -6.5 = -1.101b x 2^2: exponent 129.
  g = sendOne<float>(-6.5f, 4);
  EXPECT_EQ(g.bits, "1" "1010" "10000001");
  EXPECT_EQ(g.received, -6.5);
  // Signed: magnitude bits lowest first, then the sign.
  g = sendOne<std::int32_t>(-5, 2);
  // The magnitude 5 is 101b. Two relevant bits keep 01b, written lowest first as "10", and the
  // sign follows, so -1 arrives.
  EXPECT_EQ(g.bits, "10" "1");
  EXPECT_EQ(g.received, -1);
  g = sendOne<std::int32_t>(5, 2);
  EXPECT_EQ(g.bits, "10" "0");
  EXPECT_EQ(g.received, 1);
  g = sendOne<std::int32_t>(-5, 0);
  // With zero relevant bits not even the sign is written, and the receiver stores 0 over its 7
  // without reading anything.
  EXPECT_EQ(g.bits, "");
  EXPECT_EQ(g.received, 0);
  // Unsigned: the low bits, lowest first. 300 = 0x12C.
  g = sendOne<std::uint32_t>(300, 8);
  // The low byte of 0x12C is 0x2C = 00101100b, which is 44. Written lowest bit first it reads
  // backwards.
  EXPECT_EQ(g.bits, "00110100");
  EXPECT_EQ(g.received, 44);
  g = sendOne<std::uint32_t>(300, 0);
  EXPECT_EQ(g.bits, "");
  EXPECT_EQ(g.received, 0);
}

TEST_F(InterpolateTest, ElementsGoBackToBackElementZeroFirst) {
  TVex_RSetupInterpolate<std::uint32_t> s(4, 0, 1, 100, 0, -1, -1, 0.5f);
  std::uint32_t v[3] = {1, 2, 12};
  TVex_Interpolate<std::uint32_t*, 3> r(v, &s);
  TVex_BitStream out(0);
  r.packData(&out);
  // Four bits for each element, lowest first: 1 is 1000, 2 is 0100 and 12 (1100b) is 0011. There
  // is no padding or count between them.
  EXPECT_EQ(bitString(out), "1000" "0100" "0011");

  TVex_RSetupInterpolate<float> fs(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float f[3] = {1.0f, 2.0f, 3.0f};
  TVex_Interpolate<float*, 3> fr(f, &fs);
  TVex_BitStream fout(0);
  fr.packData(&fout);
  // A float takes 1 sign, 16 mantissa and 8 exponent bits, so three of them take 75.
  EXPECT_EQ(fout.getBitCount(), 75u);
}

template <class E>
struct Widths;
// Element widths for b = 0, 8, 16, 23, 24, 31, 32, 255.
template <>
struct Widths<float> {
  // 9 + min(b, 23): sign and exponent are sent whatever b is, and the mantissa has no more than 23
  // bits to give.
  static constexpr std::uint32_t w[8] = {9, 17, 25, 32, 32, 32, 32, 32};
};
template <>
struct Widths<std::int32_t> {
  // Nothing for b = 0, otherwise b magnitude bits and a sign, with the magnitude capped at 31
  // bits.
  static constexpr std::uint32_t w[8] = {0, 9, 17, 24, 25, 32, 32, 32};
};
template <>
struct Widths<std::uint32_t> {
  static constexpr std::uint32_t w[8] = {0, 8, 16, 23, 24, 31, 32, 32};
};
// Runs parallel to the width arrays above: entry k here belongs to w[k], so the four lists have to
// change together. The 255 shows that an oversized setting is capped.
constexpr std::uint8_t kWidthBits[8] = {0, 8, 16, 23, 24, 31, 32, 255};

TYPED_TEST(SetupTest, SkippedUpdateLeavesTheStreamAtTheNextItem) {
  typedef TypeParam E;
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(testing::Message() << "b " << int(kWidthBits[k]));
    TVex_RSetupInterpolate<E> s(kWidthBits[k], 0, 1, E(100), 0, -1, -1, 0.5f);
    E values[3] = {E(1), E(2), E(3)};
    TVex_Interpolate<E, 3> sender(values, &s);
    TVex_BitStream wire(0);
    sender.packData(&wire);
    EXPECT_EQ(wire.getBitCount(), 3 * Widths<E>::w[k]);
    wire.addInt(0x5A, 7);  // the next item of the node update
    // Items carry no length, so a receiver that passes over an update must consume exactly as many
    // bits as one that stores it. If it did not, the marker 0x5A behind it would be misread.
    for (bool store : {false, true}) {
      wire.setReadState(BitStreamState{0, 0});
      TVex_Interpolate<E, 3> receiver(nullptr, &s);
      receiver.unpackData(&wire, store, 0);
      EXPECT_EQ(wire.getInt(7), 0x5Au);
      EXPECT_FALSE(wire.hasReadFailed());
      EXPECT_EQ((receiver.getFlags() & TVEX_REPLICATOR_RECEIVED) != 0, store);
    }
  }
}

TYPED_TEST(SetupTest, InterpolatingAndNumericWireFormsAreIdentical) {
  typedef TypeParam E;
  // Converting a negative double to an unsigned type is undefined behaviour, so the unsigned kind
  // takes 3 instead.
  E values[3] = {std::numeric_limits<E>::is_signed ? E(-3.25) : E(3), E(70000), E(123456789)};
  for (std::uint8_t b : {std::uint8_t(0), std::uint8_t(5), std::uint8_t(23), std::uint8_t(32)}) {
    SCOPED_TRACE(testing::Message() << "b " << int(b));
    TVex_RSetupInterpolate<E> is(b, 0, 1, E(100), 0, -1, -1, 0.5f);
    TVex_RSetupNumeric ns(b, 0, 1, 0, -1, -1);
    TVex_Interpolate<E*, 3> ir(values, &is);
    TVex_Replicate_Numeric<E*, 3> nr(values, &ns);
    TVex_BitStream iw(0), nw(0);
    ir.packData(&iw);
    nr.packData(&nw);
    // Equal bits let one end use the plain numeric replicator while the other interpolates. A
    // change to the packing of one class has to be made in the other too.
    EXPECT_EQ(bitString(iw), bitString(nw));
    // What a numeric replicator sends, an interpolating one stores.
    TVex_Replicate_Numeric<E, 3> nrecv(nullptr, &ns);
    TVex_Interpolate<E, 3> irecv(nullptr, &is);
    nrecv.unpackData(&nw, true, 0);
    irecv.unpackData(&iw, true, 0);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(bitsOf(irecv.getValue(i)), bitsOf(nrecv.getValue(i)));
  }
}

TEST_F(InterpolateTest, FirstStoredUpdateSetsValueAndTargetsLaterOnesTargetsOnly) {
  TVex_RSetupInterpolate<std::int32_t> s(16, 0, 1, 100, 0, -1, -1, 0.5f);
  std::int32_t send[2] = {10, 20};
  TVex_Interpolate<std::int32_t, 2> sender(send, &s);
  // Packs two values into a new stream, which the caller deletes. The sender is reused, so each
  // call overwrites the values before it.
  auto wire = [&](std::int32_t a, std::int32_t b) {
    sender.setValue(0, a);
    sender.setValue(1, b);
    TVex_BitStream* w = new TVex_BitStream(0);
    sender.packData(w);
    return w;
  };
  std::int32_t local[2] = {1, 2};
  TVex_Interpolate<std::int32_t*, 2> r(local, &s);

  // Passed over before any stored update: nothing changes, the next stored one is the first.
  TVex_BitStream* w = wire(30, 40);
  // Passing over an update leaves the RECEIVED flag clear. That flag decides whether the next
  // stored update sets the value directly, so a skipped one must not use up the first time.
  r.unpackData(w, false, 0);
  delete w;
  EXPECT_EQ(local[0], 1);
  EXPECT_EQ(r.getRecVal(0), 1);
  EXPECT_EQ(r.getFlags() & TVEX_REPLICATOR_RECEIVED, 0);

  w = wire(50, 60);
  r.unpackData(w, true, 0);
  delete w;
  EXPECT_EQ(local[0], 50);
  EXPECT_EQ(local[1], 60);
  EXPECT_EQ(r.getRecVal(0), 50);
  EXPECT_EQ(r.getRecVal(1), 60);
  EXPECT_EQ(r.getFlags(), 0x0D | TVEX_REPLICATOR_RECEIVED);
  // The pointer form's copy is stale: an authority would send the first update on.
  EXPECT_TRUE(r.checkState());

  w = wire(70, 80);
  r.unpackData(w, true, 0);
  delete w;
  // From the second stored update on, the variable waits for the step to move it and just the
  // target changes. Setting it here would make the movement jerk.
  EXPECT_EQ(local[0], 50);
  EXPECT_EQ(r.getRecVal(0), 70);
  EXPECT_EQ(r.getRecVal(1), 80);
  // The earlier check took note of 50 and 60, and this update left the variable alone, so there is
  // nothing to report.
  EXPECT_FALSE(r.checkState());

  // The value form never reports a received update.
  TVex_Interpolate<std::int32_t, 2> q(nullptr, &s);
  w = wire(90, 91);
  q.unpackData(w, true, 0);
  delete w;
  EXPECT_EQ(q.getValue(0), 90);
  EXPECT_FALSE(q.checkState());
}

TEST_F(InterpolateTest, TruncatedUpdateStoresNothing) {
  TVex_RSetupInterpolate<float> s(23, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  TVex_BitStream cut(0);
  cut.addFloat(8.0f, 23);
  cut.addFloat(9.0f, 23);  // the third element is missing
  float local[3] = {1.0f, 2.0f, 3.0f};
  TVex_Interpolate<float*, 3> r(local, &s);
  // At 23 bits a float takes 32, so 64 of the 96 needed bits are there. The first two elements can
  // be read, yet they must not be stored: an update counts as a whole.
  r.unpackData(&cut, true, 0);
  EXPECT_TRUE(cut.hasReadFailed());
  EXPECT_EQ(local[0], 1.0f);
  EXPECT_EQ(r.getRecVal(0), 1.0f);
  EXPECT_EQ(r.getFlags() & TVEX_REPLICATOR_RECEIVED, 0);

  r.setRecVal(0, 5.0f);
  TVex_BitStream full(0);
  for (float f : {4.0f, 5.0f, 6.0f}) full.addFloat(f, 23);
  r.unpackData(&full, true, 0);
  cut.setReadState(BitStreamState{0, 0});
  r.unpackData(&cut, true, 0);  // a later one, cut short
  // Still 4 from the complete update. An 8 here would mean that elements are stored while later
  // ones are still being read.
  EXPECT_EQ(r.getRecVal(0), 4.0f);
  EXPECT_EQ(r.getRecVal(2), 6.0f);
  cut.setReadState(BitStreamState{0, 0});
  r.unpackData(&cut, false, 0);  // and passed over
  EXPECT_TRUE(cut.hasReadFailed());
}

TEST_F(InterpolateTest, PeekReturnsWhatUnpackThenStores) {
  TVex_RSetupInterpolate<float> s(10, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float send[3] = {1.3f, -2.6f, 1000.7f};
  TVex_Interpolate<float*, 3> sender(send, &s);
  TVex_BitStream wire(0);
  // One bit in front puts the item in the middle of a byte, so restoring just the byte position
  // after peeking would not be enough.
  wire.addBool(true);  // something before the item
  sender.packData(&wire);
  EXPECT_TRUE(wire.getBool());
  BitStreamState item = wire.getReadState();

  float local[3] = {};
  TVex_Interpolate<float*, 3> r(local, &s);
  MemoryProbe::install();
  {
    TVex_PeekScope scope(&wire);
    const float* peeked = static_cast<const float*>(r.peekData());
    ASSERT_NE(peeked, nullptr);
    // Copies the peeked values, because their buffer is released by endItem, as the live count
    // going from 1 to 0 shows.
    std::vector<float> seen(peeked, peeked + 3);
    EXPECT_EQ(MemoryProbe::live, 1);
    scope.endItem();  // what the node does after the hook
    EXPECT_EQ(MemoryProbe::live, 0);
    EXPECT_EQ(wire.getReadState().pos, item.pos);
    EXPECT_EQ(wire.getReadState().bit, item.bit);
    // Ending the item put the read position back to its start, so unpacking reads the same bits
    // that the peek did. Without that the stream would already be past them.
    r.unpackData(&wire, true, 0);
    for (std::uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(local[i], seen[i]);
      EXPECT_EQ(r.getRecVal(i), seen[i]);
    }
    EXPECT_NE(seen[0], 1.3f);  // truncated to 10 mantissa bits
    // 1.3 lies between 1 and 2, where ten mantissa bits are worth 1/1024 at the last place.
    // Cutting off the rest loses at most that much.
    EXPECT_LE(std::fabs(seen[0] - 1.3f), 1.0f / 1024.0f);
  }
  EXPECT_EQ(MemoryProbe::live, 0);
}

TEST_F(InterpolateTest, PeekOutOfMemoryIsNullAndReadsNothing) {
  TVex_RSetupInterpolate<std::uint32_t> s(8, 0, 1, 100, 0, -1, -1, 0.5f);
  std::uint32_t v = 3;
  TVex_Interpolate<std::uint32_t*, 1> r(&v, &s);
  TVex_BitStream wire(0);
  r.packData(&wire);
  TVex_PeekScope scope(&wire);
  // Installed after the scope is opened, so the first allocation, the one refused, is the one
  // peekData makes.
  MemoryProbe::install(1);
  EXPECT_EQ(r.peekData(), nullptr);
  MemoryProbe::remove();
  EXPECT_EQ(wire.getReadState().pos, 0);
  EXPECT_EQ(wire.getReadState().bit, 0);
  r.clearPeekData();  // nothing held: fine
}

TEST_F(InterpolateTest, PeekOutsideAnUnpackingIsRefused) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v = 0.0f;
  TVex_Interpolate<float*, 1> r(&v, &s);
  EXPECT_EXIT(r.peekData(), ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------
// Received values and duplication

TEST_F(InterpolateTest, TargetsAreReadAndWrittenUnchanged) {
  TVex_RSetupInterpolate<std::uint32_t> s(16, 0, 1, 10, 0, -1, -1, 0.5f);
  std::uint32_t v[3] = {1, 2, 3};
  TVex_Interpolate<std::uint32_t*, 3> r(v, &s);
  r.setRecVal(1, 4000000000u);  // far beyond the maximum distance
  // setRecVal does not clamp to the maximum distance of 10. The limit matters in the step, which
  // would jump here.
  EXPECT_EQ(r.getRecVal(1), 4000000000u);
  EXPECT_EQ(r.getFlags(), 0x0D);
  EXPECT_FALSE(r.checkState());
  *r.getRecValPtr(2) = 77;
  EXPECT_EQ(r.getRecVal(2), 77u);
  EXPECT_EQ(r.getRecValPtr(0) + 1, r.getRecValPtr(1));
  EXPECT_EQ(r.getRecValPtr(1) + 1, r.getRecValPtr(2));
}

TEST_F(InterpolateTest, DuplicateWithoutDestinationPointerForm) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  float v[2] = {1.0f, 2.0f};
  TVex_Interpolate<float*, 2> r(v, &s);
  r.setRecVal(0, 9.0f);
  TVex_BitStream wire(0);
  r.packData(&wire);
  // Overwrites the target 9 with the sent 1, and marks the replicator as having received. The
  // target 8 and the write to v[0] come afterwards on purpose, so that targets and variable differ
  // when the copy is made.
  r.unpackData(&wire, true, 0);  // sets RECEIVED
  TVex_ReplicatorAccess::addFlags(&r, TVEX_REPLICATOR_NODEOWNED | TVEX_REPLICATOR_CHANGED);
  TVex_ReplicatorAccess::setId(&r, 4);
  r.setRecVal(1, 8.0f);
  v[0] = 3.0f;  // pending change

  auto* copy = dynamic_cast<TVex_Interpolate<float*, 2>*>(r.Duplicate(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->getId(), 0xFFFF);
  // CHANGED and RECEIVED are taken over, NODEOWNED is not: the copy belongs to no node yet, and
  // for the same reason its id is 0xFFFF rather than 4.
  EXPECT_EQ(copy->getFlags(), 0x0D | TVEX_REPLICATOR_CHANGED | TVEX_REPLICATOR_RECEIVED);
  EXPECT_EQ(copy->getSetup(), &s);
  EXPECT_EQ(copy->getRecVal(0), 1.0f);  // the targets, not the variable
  EXPECT_EQ(copy->getRecVal(1), 8.0f);
  v[1] = 6.0f;  // one variable for both
  EXPECT_EQ(copy->getValue(1), 6.0f);
  // The copy also took over the noted values, so the change pending in the source is pending here
  // too. Had it noted the current variable instead, the change would be lost for the copy.
  EXPECT_TRUE(copy->checkState());
  EXPECT_TRUE(r.checkState());  // the source's own change is left alone
  delete copy;

  // An unchanged source gives an unchanged copy.
  copy = static_cast<TVex_Interpolate<float*, 2>*>(r.Duplicate(nullptr));
  EXPECT_FALSE(copy->checkState());
  delete copy;
}

TEST_F(InterpolateTest, DuplicateWithoutDestinationValueFormIsIndependent) {
  TVex_RSetupInterpolate<std::int32_t> s(16, 0, 1, 100, 0, -1, -1, 0.5f);
  std::int32_t init[2] = {5, 6};
  TVex_Interpolate<std::int32_t, 2> r(init, &s);
  EXPECT_FALSE(r.checkState());
  auto* copy = static_cast<TVex_Interpolate<std::int32_t, 2>*>(r.Duplicate(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->checkState());
  EXPECT_EQ(copy->getFlags() & TVEX_REPLICATOR_RECEIVED, 0);
  copy->setValue(0, 50);
  // The value form has its own storage, so writes on either side do not reach the other, unlike
  // the pointer form, where both watch one variable.
  EXPECT_EQ(r.getValue(0), 5);
  r.setValue(1, 60);
  EXPECT_EQ(copy->getValue(1), 6);
  delete copy;
}

TEST_F(InterpolateTest, DuplicateIntoADestination) {
  TVex_RSetupInterpolate<std::int32_t> s(16, 0, 1, 100, 0, -1, -1, 0.5f);
  TVex_RSetupInterpolate<std::int32_t> other(3, 0, 2, 7, 0, -1, -1, 0.1f);
  std::int32_t a[2] = {1, 2}, b[2] = {30, 40};
  TVex_Interpolate<std::int32_t*, 2> src(a, &s);
  TVex_Interpolate<std::int32_t*, 2> dest(b, &other);
  TVex_ReplicatorAccess::addFlags(&dest, TVEX_REPLICATOR_NODEOWNED);
  TVex_ReplicatorAccess::setId(&dest, 9);
  src.setRecVal(0, 11);
  b[0] = 31;  // the destination was changed before

  EXPECT_EQ(src.Duplicate(&dest), &dest);
  // The destination keeps watching its own array, and the source's values are written into it. Its
  // pending change of b[0] to 31 is overwritten and no longer reported.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(dest.getRecVal(0), 11);
  EXPECT_EQ(dest.getRecVal(1), 2);
  // Ownership and id describe the destination's place in a node, so they stay, while setup, values
  // and targets come from the source.
  EXPECT_EQ(dest.getFlags(), 0x0D | TVEX_REPLICATOR_NODEOWNED);  // keeps its own NODEOWNED
  EXPECT_EQ(dest.getId(), 9);
  EXPECT_EQ(dest.getSetup(), &s);
  EXPECT_FALSE(dest.checkState());  // unchanged source: the destination reports nothing
  EXPECT_EQ(a[0], 1);

  a[1] = 5;
  EXPECT_EQ(src.Duplicate(&dest), &dest);
  EXPECT_EQ(b[1], 5);
  // The source had an unreported change, which the destination inherits. The source still reports
  // it as well, because duplicating does not clear it.
  EXPECT_TRUE(dest.checkState());
  EXPECT_TRUE(src.checkState());

  // A node-owned source into a destination that is not keeps it clear.
  std::int32_t c[2] = {};
  TVex_Interpolate<std::int32_t*, 2> plain(c, &s);
  TVex_ReplicatorAccess::addFlags(&src, TVEX_REPLICATOR_NODEOWNED);
  src.Duplicate(&plain);
  EXPECT_EQ(plain.getFlags() & TVEX_REPLICATOR_NODEOWNED, 0);
}

// The destination has to be of the same class, where element count, form and replicator kind all
// count. The check comes before any write, so a refused destination keeps its value and its setup.
TEST_F(InterpolateTest, DuplicateIntoAnotherClassIsRefused) {
  TVex_RSetupInterpolate<std::int32_t> s(16, 0, 1, 100, 0, -1, -1, 0.5f);
  TVex_RSetupNumeric ns(16, 0, 1, 0, -1, -1);
  std::int32_t a[2] = {1, 2};
  std::int32_t b[1] = {9};
  TVex_Interpolate<std::int32_t*, 2> src(a, &s);
  TVex_Interpolate<std::int32_t*, 1> smaller(b, &s);
  TVex_Interpolate<std::int32_t, 2> valueForm(nullptr, &s);
  TVex_Replicate_Numeric<std::int32_t*, 2> numeric(a, &ns);
  EXPECT_EQ(src.Duplicate(&smaller), nullptr);
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(src.Duplicate(&valueForm), nullptr);
  EXPECT_EQ(valueForm.getValue(0), 0);
  EXPECT_EQ(src.Duplicate(&numeric), nullptr);
  EXPECT_EQ(numeric.getSetup(), &ns);
  EXPECT_TRUE(logged("! ERROR: TVex_Interpolate::Duplicate(): destination is not"));
}

TEST_F(InterpolateTest, DuplicateOutOfMemoryIsNull) {
  TVex_RSetupInterpolate<float> s(16, 0, 1, 100.0f, 0, -1, -1, 0.5f);
  TVex_Interpolate<float, 3> r(nullptr, &s);
  MemoryProbe::install(1);
  EXPECT_EQ(r.Duplicate(nullptr), nullptr);
  MemoryProbe::remove();
  EXPECT_TRUE(g_replicatorLog.empty());
}

TEST_F(InterpolateTest, UnregisterCopiesOwnTheirSetupsAndAllIsFreedOnce) {
  // What the node does on unregistering: copy, give the copy its own setup
  // unless it came with one.
  MemoryProbe::install();
  float v = 2.0f;
  auto* r = new TVex_Interpolate<float*, 1>(&v, 8, 0, 1, 10.0f, nullptr, 0, -1, -1, 0.5f);
  TVex_RSetupInterpolate<std::int32_t> shared(8, TVEX_REPFLAG_SHAREDSETUP, 1, 10, 0, -1, -1, 0.5f);
  auto* q = new TVex_Interpolate<std::int32_t, 2>(nullptr, &shared);
  for (TVex_Replicator* original : {static_cast<TVex_Replicator*>(r), static_cast<TVex_Replicator*>(q)}) {
    TVex_Replicator* copy = original->Duplicate(nullptr);
    ASSERT_NE(copy, nullptr);
    TVex_ReplicatorSetup* own = copy->getSetup();
    // The copy of a replicator points to the same setup as its source. For an owned setup this
    // makes a second one; for the shared one Duplicate returns the same address, so nothing new is
    // allocated.
    if (own == original->getSetup()) own = own->Duplicate();
    ASSERT_NE(own, nullptr);
    // A shared setup must not be marked as owned. Here it lives on the stack, and the destructor
    // of the copy would try to free it.
    if (!(own->m_repflags & TVEX_REPFLAG_SHAREDSETUP)) own->m_repflags |= TVEX_REPFLAG_OWNEDSETUP;
    // Has to happen before the copy is deleted. Until then the copy and the original point to one
    // setup marked as owned, and each destructor would free it.
    TVex_ReplicatorAccess::setSetup(copy, own);
    EXPECT_EQ(own == original->getSetup(), original == q);
    delete copy;
  }
  delete q;
  delete r;
  EXPECT_EQ(MemoryProbe::live, 0);
  EXPECT_EQ(shared.m_rules, 1);
}

// ---------------------------------------------------------------------------
// The three forms the node builds with the parameter constructor

TEST_F(InterpolateTest, NodeFormsBuildTheirOwnSetup) {
  float f = 1.5f;
  std::int32_t i = -4;
  // Above INT32_MAX, so any detour through a signed element would show in the target checked at
  // the end.
  std::uint32_t u = 4000000000u;
  TVex_Interpolate<float*, 1> a(&f, 16, TVEX_REPFLAG_ONLYONCE, 1, 10.0f, nullptr, 3, 100, 200, 0.5f);
  TVex_Interpolate<std::int32_t*, 1> b(&i, 16, TVEX_REPFLAG_ONLYONCE, 1, 10, nullptr, 3, 100, 200, 0.5f);
  // The node passes its signed variable reinterpreted for the unsigned form.
  TVex_Interpolate<std::uint32_t*, 1> c(&u, 16, TVEX_REPFLAG_ONLYONCE, 1, 10u, nullptr, 3, 100, 200, 0.5f);
  TVex_ReplicatorBasic* all[3] = {&a, &b, &c};
  for (TVex_ReplicatorBasic* r : all) {
    EXPECT_EQ(r->getFlags(), 0x0D);
    // ONLYONCE as passed, SELDOMCHANGED that comes with it, and OWNEDSETUP from this constructor
    // together make 0x4C.
    EXPECT_EQ(r->getSetup()->m_repflags, 0x4C);
    EXPECT_EQ(r->getSetup()->m_interceptid, 3);
    EXPECT_FALSE(r->checkState());
  }
  f = 2.5f;
  i = 7;
  u = 1;
  for (TVex_ReplicatorBasic* r : all) EXPECT_TRUE(r->checkState());
  // The variables have moved on, but the targets still hold the values from construction: writing
  // the variable on the sending side does not touch them.
  EXPECT_EQ(a.getRecVal(0), 1.5f);
  EXPECT_EQ(b.getRecVal(0), -4);
  EXPECT_EQ(c.getRecVal(0), 4000000000u);
}

}  // namespace
