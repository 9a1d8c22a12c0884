// Replicator base classes, setups, the peek mechanism and the boolean and
// string replicators.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"
#include "tarnvex_replicator_nodelink.h"
#include "tarnvex_replicator_test_helpers.h"
#include "tarnvex_tls.h"

namespace {

typedef ReplicatorFixture ReplicatorTest;

// Counts its destructions.
class CountingSetup : public TVex_ReplicatorSetup {
 public:
  // The counter belongs to the test, so it can still be read after the setup is gone. The rules
  // are fixed at 0.
  CountingSetup(std::uint8_t flags, int* deaths) : TVex_ReplicatorSetup(flags, 0), m_deaths(deaths) {}
  ~CountingSetup() override { ++*m_deaths; }
  int* m_deaths;
};

// A concrete class whose overrides do nothing, so what a test sees comes from the base class. It
// also makes the protected peek store and retrieve calls public.
class TestBasic : public TVex_ReplicatorBasic {
 public:
  explicit TestBasic(TVex_ReplicatorSetup* setup) : TVex_ReplicatorBasic(setup) {}
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  bool checkState() override { return false; }
  void packData(TVex_BitStream*) override {}
  void unpackData(TVex_BitStream*, bool, std::uint32_t) override {}
  // Overwrites the whole flag byte, including the basic bit that the constructor set.
  void setFlags(std::uint8_t f) { m_flags = f; }
  using TVex_Replicator::peekDataRetrieve;
  using TVex_Replicator::peekDataStore;
};

// The same idea for the advanced base: empty event handlers, so the send calls and accessors under
// test are the base class's own.
class TestAdvanced : public TVex_ReplicatorAdvanced {
 public:
  explicit TestAdvanced(TVex_ReplicatorSetup* setup) : TVex_ReplicatorAdvanced(setup) {}
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  void onPreSendData(std::uint32_t, eTVex_NodeRole, std::uint32_t*) override {}
  void onDataReceived(std::uint32_t, eTVex_NodeRole, TVex_BitStream&, bool, std::uint32_t) override {}
  void onDataAcked(std::uint32_t, std::uint32_t, TVex_BitStream*) override {}
  void onDataLost(std::uint32_t, std::uint32_t, TVex_BitStream*) override {}
  void onPacketReceived(std::uint32_t) override {}
  void onConnectionAdded(std::uint32_t, eTVex_NodeRole) override {}
  void onConnectionRemoved(std::uint32_t, eTVex_NodeRole) override {}
  void onLocalRoleChanged(eTVex_NodeRole, eTVex_NodeRole) override {}
  void onRemoteRoleChanged(std::uint32_t, eTVex_NodeRole, eTVex_NodeRole) override {}
};

// ---------------------------------------------------------------------------
// Setups.

TEST_F(ReplicatorTest, SetupConstructorsStoreTheirValues) {
  struct Case {
    std::uint8_t flags;
    std::uint8_t expected;
  };
  // Flag 0x08 brings 0x04 with it and the rest is stored as given. So 0x08 becomes 0x0C, and 0x0B
  // (8 + 2 + 1) becomes 0x0F, while 0x90 has no 0x08 and stays the same.
  const Case cases[] = {{0x08, 0x0C}, {0x01, 0x01}, {0x02, 0x02}, {0x0B, 0x0F}, {0x90, 0x90}, {0x00, 0x00}};
  for (const Case& c : cases) {
    TVex_ReplicatorSetup two(c.flags, TVEX_RULE_AUTHORITY_TO_PROXY);
    EXPECT_EQ(two.m_repflags, c.expected);
    EXPECT_EQ(two.m_rules, TVEX_RULE_AUTHORITY_TO_PROXY);
    // The two-argument form fills in intercept id 0 and -1 for both delays.
    EXPECT_EQ(two.m_interceptid, 0);
    EXPECT_EQ(two.m_mindelay, -1);
    EXPECT_EQ(two.m_maxdelay, -1);
    TVex_ReplicatorSetup five(c.flags, 0x06, 9, 100, 2000);
    EXPECT_EQ(five.m_repflags, c.expected);
    EXPECT_EQ(five.m_rules, 0x06);
    EXPECT_EQ(five.m_interceptid, 9);
    EXPECT_EQ(five.m_mindelay, 100);
    EXPECT_EQ(five.m_maxdelay, 2000);
    TVex_RSetupNumeric numeric(17, c.flags, 0x01, 4, -1, 50);
    EXPECT_EQ(numeric.m_repflags, c.expected);
    EXPECT_EQ(numeric.getRelevantBits(), 17);
    EXPECT_EQ(numeric.m_interceptid, 4);
    EXPECT_EQ(numeric.m_maxdelay, 50);
    TVex_RSetupString text(32, c.flags, 0x04, 5, 10, -1);
    EXPECT_EQ(text.m_repflags, c.expected);
    EXPECT_EQ(text.m_maxlen, 32);
    EXPECT_EQ(text.m_mindelay, 10);
  }
}

TEST_F(ReplicatorTest, OwnSetupOfEveryParameterConstructorIsOwnedAndPrivate) {
  bool b = false;
  char text[8] = "";
  float f = 0;
  // A setup built inside a constructor has one user, so the shared flag passed in is dropped and
  // the owned flag is set. The 0x08 again adds 0x04, which with 0x01 makes the 0x0D below.
  const std::uint8_t flags = 0x08 | 0x01 | TVEX_REPFLAG_SHAREDSETUP;
  const std::uint8_t expected = 0x0D | TVEX_REPFLAG_OWNEDSETUP;  // shared dropped, owned added
  TVex_Replicate_Bool rb(true, flags, 0x01, 7, 5, 6);
  TVex_Replicate_Boolp rbp(&b, flags, 0x01, 7, 5, 6);
  TVex_Replicate_Stringp rs(text, sizeof(text), flags, 0x01, 7, 5, 6);
  TVex_Replicate_Numeric<float*, 1> rn(&f, 12, flags, 0x01, 7, 5, 6);
  for (TVex_Replicator* r : std::vector<TVex_Replicator*>{&rb, &rbp, &rs, &rn}) {
    ASSERT_NE(r->getSetup(), nullptr);
    EXPECT_TRUE(r->getFlags() & TVEX_REPLICATOR_INITIALIZED);
    EXPECT_EQ(r->getSetup()->m_repflags, expected);
    EXPECT_EQ(r->getSetup()->m_rules, 0x01);
    EXPECT_EQ(r->getSetup()->m_interceptid, 7);
    EXPECT_EQ(r->getSetup()->m_mindelay, 5);
    EXPECT_EQ(r->getSetup()->m_maxdelay, 6);
  }
  // The downcasts hold because the string and numeric constructors build their own setup class,
  // which carries the extra field.
  EXPECT_EQ(static_cast<TVex_RSetupString*>(rs.getSetup())->m_maxlen, sizeof(text));
  EXPECT_EQ(static_cast<TVex_RSetupNumeric*>(rn.getSetup())->getRelevantBits(), 12);
}

TEST_F(ReplicatorTest, SetupDuplicateKeepsClassAndValues) {
  TVex_ReplicatorSetup base(0x43, 0x05, 8, 1, 2);
  TVex_RSetupNumeric numeric(20, 0x02, 0x01, 3, -1, 4);
  TVex_RSetupString text(64, 0x01, 0x02, 2, 5, -1);
  // Copies are made through base pointers, so the virtual Duplicate has to keep the dynamic class,
  // or the bit count and maximum length would be lost.
  for (TVex_ReplicatorSetup* s : std::vector<TVex_ReplicatorSetup*>{&base, &numeric, &text}) {
    TVex_ReplicatorSetup* copy = s->Duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, s);
    EXPECT_EQ(typeid(*copy), typeid(*s));
    EXPECT_EQ(copy->m_repflags, s->m_repflags);
    EXPECT_EQ(copy->m_rules, s->m_rules);
    EXPECT_EQ(copy->m_interceptid, s->m_interceptid);
    EXPECT_EQ(copy->m_mindelay, s->m_mindelay);
    EXPECT_EQ(copy->m_maxdelay, s->m_maxdelay);
    delete copy;
  }
  auto* n = static_cast<TVex_RSetupNumeric*>(numeric.Duplicate());
  EXPECT_EQ(n->getRelevantBits(), 20);
  delete n;
  auto* t = static_cast<TVex_RSetupString*>(text.Duplicate());
  EXPECT_EQ(t->m_maxlen, 64);
  delete t;

  // Duplicating a shared setup returns the setup itself. A caller must therefore check for the
  // shared flag before it treats the result as its own to delete.
  TVex_RSetupNumeric shared(8, TVEX_REPFLAG_SHAREDSETUP, 0, 0, -1, -1);
  EXPECT_EQ(shared.Duplicate(), &shared);
}

TEST_F(ReplicatorTest, SetupDuplicateOutOfMemory) {
  TVex_ReplicatorSetup base(0, 0);
  TVex_RSetupNumeric numeric(8, 0, 0, 0, -1, -1);
  // The argument is the number of the allocation to refuse, here the first. Installing again
  // restarts the count for the second class.
  MemoryProbe::install(1);
  EXPECT_EQ(base.Duplicate(), nullptr);
  ASSERT_EQ(g_replicatorLog.size(), 1u);
  EXPECT_EQ(g_replicatorLog[0], "! ERROR: TVex_ReplicatorSetup::Duplicate(): out of memory");
  MemoryProbe::install(1);
  EXPECT_EQ(numeric.Duplicate(), nullptr);
  EXPECT_EQ(g_replicatorLog.size(), 1u);  // only the root class logs
}

// ---------------------------------------------------------------------------
// Base classes.

TEST_F(ReplicatorTest, NewReplicatorsStartUnplaced) {
  // Neither replicator owns this setup, so it must outlive both.
  TVex_ReplicatorSetup setup(0x11, 0x02);
  TestBasic basic(&setup);
  TestAdvanced advanced(&setup);
  // 65535, the largest 16-bit value, stands for having no id yet.
  EXPECT_EQ(basic.getId(), 65535);
  EXPECT_EQ(basic.getFlags(), TVEX_REPLICATOR_BASIC);
  EXPECT_EQ(basic.getSetup(), &setup);
  EXPECT_EQ(advanced.getId(), 65535);
  EXPECT_EQ(advanced.getFlags(), TVEX_REPLICATOR_ADVANCED);
  EXPECT_EQ(advanced.getNode(), nullptr);
  EXPECT_EQ(setup.m_repflags, 0x11);  // stored unchanged
}

// The root copy takes over flags and setup pointer, but the node-owned bit and the id describe
// where the destination sits, so these two stay as they were.
TEST_F(ReplicatorTest, RootDuplicateKeepsTheDestinationsOwnership) {
  TVex_ReplicatorSetup a(0, 0);
  TVex_ReplicatorSetup b(0, 0);
  for (bool srcOwned : {false, true}) {
    for (bool destOwned : {false, true}) {
      TestBasic src(&a);
      TestBasic dest(&b);
      // With the source owned and the destination not, the result has to be plain 0xA5. The other
      // way round it is 0xA5 plus the node-owned bit.
      src.setFlags(static_cast<std::uint8_t>(0xA5 | (srcOwned ? TVEX_REPLICATOR_NODEOWNED : 0)));
      dest.setFlags(destOwned ? TVEX_REPLICATOR_NODEOWNED : 0);
      TVex_ReplicatorAccess::setId(&dest, 42);
      // The qualified name calls the root version directly, without virtual dispatch.
      EXPECT_EQ(src.TVex_Replicator::Duplicate(&dest), &dest);
      EXPECT_EQ(dest.getFlags(), 0xA5 | (destOwned ? TVEX_REPLICATOR_NODEOWNED : 0));
      EXPECT_EQ(dest.getSetup(), &a);
      EXPECT_EQ(dest.getId(), 42);
    }
  }
}

TEST_F(ReplicatorTest, RootDuplicateNeedsADestination) {
  // A null destination ends the process, so the call runs in a child process, whose exit code and
  // error output are then matched.
  EXPECT_EXIT(
      {
        tvexTestCaptureLog();
        TestBasic src(nullptr);
        src.TVex_Replicator::Duplicate(nullptr);
      },
      ::testing::ExitedWithCode(1), "TVex_Replicator::Duplicate must have _dest != NULL");
}

TEST_F(ReplicatorTest, OwnedSetupDiesWithItsReplicatorOnce) {
  int deaths = 0;
  {
    // The owned flag hands the new setup to the replicator. The inner block ends before the count
    // is read, so the destructor has already run.
    TestBasic r(new CountingSetup(TVEX_REPFLAG_OWNEDSETUP, &deaths));
  }
  EXPECT_EQ(deaths, 1);
  deaths = 0;
  // Without the owned flag the replicator only borrows the setup, which here lives on the stack
  // and must not be deleted.
  CountingSetup kept(0, &deaths);
  { TestBasic r(&kept); }
  EXPECT_EQ(deaths, 0);
}

TEST_F(ReplicatorTest, SharedAndOwnedSetupIsTreatedAsShared) {
  int deaths = 0;
  // The two flags contradict each other. If owned won, the destructor of second would free the
  // setup while first still pointed to it, and then first would free it again.
  auto* setup = new CountingSetup(TVEX_REPFLAG_OWNEDSETUP | TVEX_REPFLAG_SHAREDSETUP, &deaths);
  {
    TestBasic first(setup);
    TestBasic second(setup);
  }
  EXPECT_EQ(deaths, 0);  // neither frees it: no double free
  ASSERT_FALSE(g_replicatorLog.empty());
  EXPECT_NE(g_replicatorLog[0].find("both shared and owned"), std::string::npos);
  // As neither replicator freed it, the test has to.
  delete setup;
}

// The copy a node makes when it unregisters: Duplicate(NULL), then a setup of
// its own unless it came with one. Under ASan a double free or leak shows here.
TEST_F(ReplicatorTest, UnregisterStyleCopiesFreeEverySetupOnce) {
  bool b = true;
  char text[16] = "abc";
  std::int32_t i = 5;
  // The shared flag is dropped when the constructor builds its own setup, so this replicator
  // behaves like the other three.
  auto* rb = new TVex_Replicate_Bool(true, TVEX_REPFLAG_SHAREDSETUP, 0x01, 0, -1, -1);
  auto* rbp = new TVex_Replicate_Boolp(&b, 0, 0x01, 0, -1, -1);
  auto* rs = new TVex_Replicate_Stringp(text, sizeof(text), 0, 0x01, 0, -1, -1);
  auto* rn = new TVex_Replicate_Numeric<std::int32_t*, 1>(&i, 16, 0, 0x01, 0, -1, -1);
  for (TVex_Replicator* r : std::vector<TVex_Replicator*>{rb, rbp, rs, rn}) {
    TVex_Replicator* copy = r->Duplicate(nullptr);
    ASSERT_NE(copy, nullptr);
    TVex_ReplicatorSetup* own = copy->getSetup();
    // A copy that still points at the source's setup gets a duplicate, since the source and its
    // setup are about to be deleted.
    if (own == r->getSetup()) own = own->Duplicate();
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, r->getSetup());
    // Marking the setup as owned makes the copy's destructor free it. A shared one must not be
    // marked, because others may still use it.
    if (!(own->m_repflags & TVEX_REPFLAG_SHAREDSETUP)) own->m_repflags |= TVEX_REPFLAG_OWNEDSETUP;
    TVex_ReplicatorAccess::setSetup(copy, own);
    TVex_ReplicatorAccess::addFlags(copy, TVEX_REPLICATOR_NODEOWNED);
    // The original goes first, so a copy that still leaned on its setup would touch freed memory
    // in the next line.
    delete r;
    delete copy;
  }
}

// Never hands out an address twice, so that a pointer freed twice shows;
// can refuse the allocation numbered failAt.
struct OnceFreed {
  // Blocks handed out and not yet released. Whatever remains here at the end of a round was
  // leaked.
  static inline std::set<void*> live;
  static inline std::vector<void*> released;  // freed for real only at the end
  static inline int doubleFrees = 0;
  static inline int allocs = 0;
  static inline int failAt = 0;
  static void* alloc(std::uint32_t n) {
    // Refused requests are counted too, so a given failAt refuses a single allocation and later
    // ones succeed. The count is at least 1 here, so a failAt of 0 refuses nothing.
    if (++allocs == failAt) return nullptr;
    void* p = std::malloc(n);
    if (p) live.insert(p);
    return p;
  }
  static void release(void* p) {
    if (!p) return;
    // Released memory is held back from free, so malloc cannot give the same address out again. A
    // pointer missing from the set was therefore released before or never came from alloc.
    if (live.erase(p) == 0) {
      ++doubleFrees;
      return;
    }
    released.push_back(p);
  }
  // Resets the bookkeeping before the handlers go in. The released list is left alone, as
  // releaseAll empties it after each round.
  static void install() {
    live.clear();
    doubleFrees = 0;
    allocs = 0;
    failAt = 0;
    TarnVex::overrideMemoryHandlers(alloc, release);
  }
  static void releaseAll() {
    for (void* p : released) std::free(p);
    released.clear();
  }
};

// One row per replicator family. The owning function gives a replicator with a private setup,
// while sharedSetup and onSetup together give replicators that sit on a common one.
struct DuplicateCase {
  const char* name;
  std::function<TVex_Replicator*()> owning;  // builds a setup of its own
  std::function<TVex_ReplicatorSetup*()> sharedSetup;
  std::function<TVex_Replicator*(TVex_ReplicatorSetup*)> onSetup;
};

// Every family, into a destination and into a new replicator, on owned and
// on shared setups, with each allocation of the copy refused in turn: each
// block is freed exactly once, and an owned setup is never shared.
TEST_F(ReplicatorTest, DuplicatesFreeEverySetupOnce) {
  static bool flag = true;
  static char text[12] = "hello";
  static float pos[2] = {1.5f, -2.0f};
  static std::int32_t counts[3] = {4, 5, 6};
  const std::uint8_t rules = TVEX_RULE_AUTHORITY_TO_PROXY;
  // The boolean replicators build on a given setup only for their own copies.
  auto onto = [](TVex_Replicator* r, TVex_ReplicatorSetup* setup) {
    // setSetup just swaps the pointer, so the setup built by the constructor has to be deleted
    // first or it would leak.
    delete r->getSetup();
    TVex_ReplicatorAccess::setSetup(r, setup);
    return r;
  };
  const DuplicateCase cases[] = {
      {"bool", [&] { return new TVex_Replicate_Bool(true, 0, rules, 3, -1, -1); },
       [&] { return new TVex_ReplicatorSetup(TVEX_REPFLAG_SHAREDSETUP, rules); },
       [&](TVex_ReplicatorSetup* s) { return onto(new TVex_Replicate_Bool(true, 0, rules, 3, -1, -1), s); }},
      {"boolp", [&] { return new TVex_Replicate_Boolp(&flag, 0, rules, 3, -1, -1); },
       [&] { return new TVex_ReplicatorSetup(TVEX_REPFLAG_SHAREDSETUP, rules); },
       [&](TVex_ReplicatorSetup* s) { return onto(new TVex_Replicate_Boolp(&flag, 0, rules, 3, -1, -1), s); }},
      {"stringp", [&] { return new TVex_Replicate_Stringp(text, sizeof(text), 0, rules, 3, -1, -1); },
       [&] { return new TVex_RSetupString(sizeof(text), TVEX_REPFLAG_SHAREDSETUP, rules, 0, -1, -1); },
       [&](TVex_ReplicatorSetup* s) { return new TVex_Replicate_Stringp(text, static_cast<TVex_RSetupString*>(s)); }},
      {"numeric pointer", [&] { return new TVex_Replicate_Numeric<float*, 2>(pos, 12, 0, rules, 3, -1, -1); },
       [&] { return new TVex_RSetupNumeric(12, TVEX_REPFLAG_SHAREDSETUP, rules, 0, -1, -1); },
       [&](TVex_ReplicatorSetup* s) {
         // The cast relies on the sharedSetup function of the same row having built this class.
         // The two must be changed together.
         return new TVex_Replicate_Numeric<float*, 2>(pos, static_cast<TVex_RSetupNumeric*>(s));
       }},
      {"numeric value", [&] { return new TVex_Replicate_Numeric<std::int32_t, 3>(counts, 12, 0, rules, 3, -1, -1); },
       [&] { return new TVex_RSetupNumeric(12, TVEX_REPFLAG_SHAREDSETUP, rules, 0, -1, -1); },
       [&](TVex_ReplicatorSetup* s) {
         return new TVex_Replicate_Numeric<std::int32_t, 3>(counts, static_cast<TVex_RSetupNumeric*>(s));
       }},
      {"interpolate pointer",
       [&] { return new TVex_Interpolate<float*, 2>(pos, 12, 0, rules, 10.0f, nullptr, 3, -1, -1, 0.5f); },
       [&] { return new TVex_RSetupInterpolate<float>(12, TVEX_REPFLAG_SHAREDSETUP, rules, 10.0f, 0, -1, -1, 0.5f); },
       [&](TVex_ReplicatorSetup* s) {
         // The setup's element type must match the replicator's, so a float row cannot borrow the
         // setup of an int32 row.
         return new TVex_Interpolate<float*, 2>(pos, static_cast<TVex_RSetupInterpolate<float>*>(s));
       }},
      {"interpolate value",
       [&] { return new TVex_Interpolate<std::int32_t, 3>(counts, 12, 0, rules, 10, nullptr, 3, -1, -1, 0.5f); },
       [&] { return new TVex_RSetupInterpolate<std::int32_t>(12, TVEX_REPFLAG_SHAREDSETUP, rules, 10, 0, -1, -1, 0.5f); },
       [&](TVex_ReplicatorSetup* s) {
         return new TVex_Interpolate<std::int32_t, 3>(counts, static_cast<TVex_RSetupInterpolate<std::int32_t>*>(s));
       }},
  };
  for (const DuplicateCase& c : cases) {
    for (bool intoNew : {false, true}) {
      for (bool shared : {false, true}) {
        // Each round rebuilds everything and refuses the next allocation of the copy. If a copy
        // needs two allocations, rounds 1 and 2 fail, round 3 refuses nothing and the loop ends.
        for (int refused = 1;; ++refused) {
          SCOPED_TRACE(std::string(c.name) + (intoNew ? ", into a new one" : ", into a destination") +
                       (shared ? ", shared setup" : ", owned setup") + ", allocation " + std::to_string(refused) +
                       " refused");
          // Installed before anything is built, so the replicators' and setups' blocks are tracked
          // from allocation to release.
          OnceFreed::install();
          TVex_ReplicatorSetup* common = shared ? c.sharedSetup() : nullptr;
          TVex_Replicator* a = shared ? c.onSetup(common) : c.owning();
          // Three outcomes: no destination, one on the common setup, or one with a setup of its
          // own.
          TVex_Replicator* b = intoNew ? nullptr : shared ? c.onSetup(common) : c.owning();
          TVex_ReplicatorSetup* bSetup = b ? b->getSetup() : nullptr;
          // Counts on from what building took. If building used 4 allocations, refused 1 fails the
          // fifth, which is the first one made by Duplicate.
          OnceFreed::failAt = OnceFreed::allocs + refused;
          TVex_Replicator* copy = a->Duplicate(b);
          // Has to be worked out before failAt goes back to 0, since any count would pass the
          // comparison after that.
          bool refusedOne = OnceFreed::allocs >= OnceFreed::failAt;
          OnceFreed::failAt = 0;
          if (refusedOne) {
            // A failed copy returns null and leaves the destination with the setup it had, so the
            // caller can go on using or deleting it.
            EXPECT_EQ(copy, nullptr);
            if (b) {
              EXPECT_EQ(b->getSetup(), bSetup);  // its own, unchanged
            }
          } else {
            ASSERT_NE(copy, nullptr);
            if (b) {
              EXPECT_EQ(copy, b);
            }
            TVex_ReplicatorSetup* own = copy->getSetup();
            ASSERT_NE(own, nullptr);
            if (shared) {
              // On a shared setup the copy points to the same object. On an owned one it needs a
              // separate setup of the same class and flags, otherwise two replicators would free
              // the same block.
              EXPECT_EQ(own, common);
            } else {
              EXPECT_NE(own, a->getSetup());
              EXPECT_EQ(typeid(*own), typeid(*a->getSetup()));
              EXPECT_EQ(own->m_repflags, a->getSetup()->m_repflags);
              EXPECT_TRUE(own->m_repflags & TVEX_REPFLAG_OWNEDSETUP);
              EXPECT_EQ(own->m_interceptid, 3);
            }
          }
          delete a;
          // On success copy is either b itself or a new object, so one delete covers both. After a
          // refusal copy is null and b, which may be null as well, is deleted instead.
          delete (copy ? copy : b);
          // The replicators leave a shared setup alone, so the test frees it, and does so last
          // because both may point to it. In the owned rounds it is null.
          delete common;
          // The handlers come out after the last delete, so the counts below are final, and before
          // releaseAll returns the held memory.
          TarnVex::overrideMemoryHandlers(nullptr, nullptr);
          EXPECT_EQ(OnceFreed::doubleFrees, 0);
          EXPECT_TRUE(OnceFreed::live.empty()) << OnceFreed::live.size() << " blocks never freed";
          OnceFreed::releaseAll();
          // Stops once a round ran without a refusal. The limit of 10 keeps the loop finite if
          // each round kept hitting one.
          if (!refusedOne || refused > 10) break;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Peek mechanism.

// Registers tvexAlloc'ed blocks and frees them with tvexFree.
class BlockPeeker : public TestBasic {
 public:
  BlockPeeker() : TestBasic(nullptr) {}
  // Hands a block to the peek mechanism, which keeps the pointer together with this replicator and
  // calls clearPeekData when the block is due for release.
  void* peekData() override {
    void* p = tvexAlloc(16);
    peekDataStore(p);
    return p;
  }
  void clearPeekData() override {
    ++clears;
    // Retrieving also empties the stored slot, so the block cannot be released a second time.
    tvexFree(peekDataRetrieve());
  }
  int clears = 0;
};

TEST_F(ReplicatorTest, SecondStoreReleasesTheFirst) {
  TVex_BitStream s(8);
  s.addInt(3, 2);
  BlockPeeker r;
  // Installed once the stream is filled, so the live count covers just the blocks that the peeks
  // allocate.
  MemoryProbe::install();
  {
    TVex_PeekScope scope(&s);
    r.peekData();
    // One stored pointer is kept at a time. This second store first clears the earlier block,
    // giving one clear and one live block, and endItem then clears the second, giving two and
    // none.
    r.peekData();
    EXPECT_EQ(r.clears, 1);
    EXPECT_EQ(MemoryProbe::live, 1);
    scope.endItem();
    EXPECT_EQ(r.clears, 2);
    EXPECT_EQ(MemoryProbe::live, 0);
    EXPECT_EQ(r.peekDataRetrieve(), nullptr);
  }
  // Leaving the scope puts back the stream that was set before it, here none.
  EXPECT_EQ(getTlsData()->unpack_stream, nullptr);
}

TEST_F(ReplicatorTest, PeekedDataIsReleasedByItsOwnReplicator) {
  // A string's peek followed by a numeric's in the same hook: each frees its
  // own allocation.
  char text[16] = "hello";
  float v[2] = {1.0f, 2.0f};
  // The string and the numeric replicator may allocate their peek results in different ways, so a
  // pending result has to go back to the replicator that made it.
  TVex_Replicate_Stringp rs(text, sizeof(text), 0, 0, 0, -1, -1);
  TVex_Replicate_Numeric<float*, 2> rn(v, 23, 0, 0, 0, -1, -1);
  TVex_BitStream s(32);
  rs.packData(&s);
  MemoryProbe::install();
  {
    TVex_PeekScope scope(&s);
    // The returned text lasts until the next peek or the end of the item, so it must be used or
    // copied before then.
    EXPECT_STREQ(static_cast<const char*>(rs.peekData()), "hello");
    rn.peekData();  // frees the STRING through the string replicator
    scope.endItem();
    EXPECT_EQ(MemoryProbe::live, 0);
  }
}

TEST_F(ReplicatorTest, ScopeRestoresTheOuterPeekState) {
  TVex_BitStream outer(8);
  TVex_BitStream inner(8);
  outer.addInt(1, 4);
  inner.addInt(2, 4);
  TlsData* tls = getTlsData();
  {
    TVex_PeekScope a(&outer);
    // Set by hand to imitate a peek already under way in the outer scope, with bit 2 as the
    // position to return to.
    tls->peek_position_saved = true;
    tls->peek_position = BitStreamState{2, 0};
    {
      TVex_PeekScope b(&inner);
      EXPECT_EQ(tls->unpack_stream, &inner);
      // The inner scope must start without a saved position, or a peek in it would rewind its
      // stream to a place that belongs to the outer one.
      EXPECT_FALSE(tls->peek_position_saved);
    }
    EXPECT_EQ(tls->unpack_stream, &outer);
    // The saved position comes back along with the stream, so the outer peek can still rewind to
    // bit 2.
    EXPECT_TRUE(tls->peek_position_saved);
    EXPECT_EQ(tls->peek_position.bit, 2);
  }
  EXPECT_EQ(tls->unpack_stream, nullptr);
  EXPECT_FALSE(tls->peek_position_saved);
}

// ---------------------------------------------------------------------------
// Advanced replicators without a node.

TEST_F(ReplicatorTest, AdvancedSendsNeedANodeAndAnUnorderedMode) {
  TVex_ReplicatorSetup setup(0, TVEX_RULE_AUTHORITY_TO_PROXY);
  TestAdvanced r(&setup);
  MemoryProbe::install();
  // The send calls take ownership of the stream even when they cannot send. A caller must not
  // delete or reuse it afterwards.
  r.sendData(eTVex_ReliableUnordered, new TVex_BitStream(8), 0);
  r.sendDataDirect(eTVex_Unreliable, 3, new TVex_BitStream(8), 0);
  EXPECT_EQ(MemoryProbe::live, 0);  // the streams were taken and freed
  EXPECT_EQ(r.getLastUpdateTime(0), nullptr);
  EXPECT_EQ(r.getLastUpdateTime(3), nullptr);
  // Any non-null pointer gets past the test for a missing node. The ordered mode must then be
  // refused before the node is used.
  r.setNode(reinterpret_cast<TVex_Node*>(&setup));  // never dereferenced on this path
  g_replicatorLog.clear();
  r.sendData(eTVex_ReliableOrdered, new TVex_BitStream(8), 0);
  r.sendDataDirect(eTVex_ReliableOrdered, 3, new TVex_BitStream(8), 0);
  EXPECT_EQ(MemoryProbe::live, 0);
  ASSERT_EQ(g_replicatorLog.size(), 2u);
  EXPECT_EQ(g_replicatorLog[0], "! ERROR: ReliableOrdered not support in TVex_Advanced::sendData()");
}

// ---------------------------------------------------------------------------
// Boolean replicators.

TEST_F(ReplicatorTest, BoolReplicatorsReportEachFlipOnce) {
  // A check compares with the value seen by the previous check and then remembers the current one,
  // so a flip is reported once.
  bool b = false;
  TVex_Replicate_Boolp rp(&b, 0, 0, 0, -1, -1);
  EXPECT_FALSE(rp.checkState());  // starts from false
  b = true;
  EXPECT_TRUE(rp.checkState());
  EXPECT_FALSE(rp.checkState());
  b = false;
  EXPECT_TRUE(rp.checkState());

  // The constructor argument is the current value and not the baseline, so a replicator created
  // with true reports a change at its first check.
  TVex_Replicate_Bool rv(true, 0, 0, 0, -1, -1);
  EXPECT_TRUE(rv.checkState());  // true differs from the initial false
  EXPECT_FALSE(rv.checkState());
  rv.setValue(false);
  EXPECT_TRUE(rv.checkState());
  EXPECT_FALSE(rv.getValue());
}

TEST_F(ReplicatorTest, BoolTakesOneBitAndSkipsExactlyOne) {
  bool b = true;
  TVex_Replicate_Boolp sender(&b, 0, 0, 0, -1, -1);
  TVex_BitStream s(8);
  sender.packData(&s);
  // Three marker bits follow the packed one, 4 bits in all. They come out right only if the unpack
  // moved the stream by one bit.
  s.addInt(0x5, 3);
  EXPECT_EQ(s.getBitCount(), 4u);
  EXPECT_EQ(s.getInt(1), 1u);

  for (bool store : {true, false}) {
    s.setReadState(BitStreamState{0, 0});
    bool out = false;
    TVex_Replicate_Boolp rp(&out, 0, 0, 0, -1, -1);
    rp.unpackData(&s, store, 0);
    EXPECT_EQ(out, store);
    // An unpack that read nothing when store is false would leave the stream at bit 0, and this
    // read would then give 3 instead of 5.
    EXPECT_EQ(s.getInt(3), 0x5u);
    s.setReadState(BitStreamState{0, 0});
    TVex_Replicate_Bool rv(false, 0, 0, 0, -1, -1);
    rv.unpackData(&s, store, 0);
    EXPECT_EQ(rv.getValue(), store);
    EXPECT_EQ(s.getInt(3), 0x5u);
  }
}

TEST_F(ReplicatorTest, BoolPeekReturnsTheBit) {
  TVex_BitStream s(8);
  s.addBool(true);
  bool out = false;
  TVex_Replicate_Boolp rp(&out, 0, 0, 0, -1, -1);
  TVex_Replicate_Bool rv(false, 0, 0, 0, -1, -1);
  TVex_PeekScope scope(&s);
  // The pointer is not an address but the bit itself, cast, so a true reads as 1 and a false would
  // look like a null pointer.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rp.peekData()), 1u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rv.peekData()), 1u);  // rewound for the second peek
  scope.endItem();
  // The peeks moved nothing for the real read, so the unpack still finds the bit.
  rp.unpackData(&s, true, 0);
  EXPECT_TRUE(out);
}

TEST_F(ReplicatorTest, BoolDuplicate) {
  bool b = true;
  TVex_Replicate_Boolp rp(&b, 0, 0x02, 0, -1, -1);
  // Makes true the last seen value, which the copy is then expected to take over.
  rp.checkState();
  TVex_ReplicatorAccess::addFlags(&rp, TVEX_REPLICATOR_NODEOWNED);
  auto* copy = dynamic_cast<TVex_Replicate_Boolp*>(rp.Duplicate(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->getSetup(), rp.getSetup());  // rp owns its setup: the copy gets its own
  EXPECT_EQ(copy->getSetup()->m_rules, 0x02);
  EXPECT_TRUE(copy->getFlags() & TVEX_REPLICATOR_INITIALIZED);
  // Node ownership is not passed on, as a new copy has not been given to a node.
  EXPECT_FALSE(copy->getFlags() & TVEX_REPLICATOR_NODEOWNED);
  EXPECT_FALSE(copy->checkState());  // same last value
  b = false;
  EXPECT_TRUE(copy->checkState());  // same variable
  delete copy;

  // This one is never checked, so its value is true while its last seen value is still false. The
  // destination takes both and therefore reports a change.
  TVex_Replicate_Bool rv(true, 0, 0, 0, -1, -1);
  TVex_Replicate_Bool into(false, 0, 0, 0, -1, -1);
  EXPECT_EQ(rv.Duplicate(&into), &into);
  EXPECT_TRUE(into.getValue());
  EXPECT_TRUE(into.checkState());  // last value copied too (false)
  EXPECT_NE(into.getSetup(), rv.getSetup());
}

TEST_F(ReplicatorTest, BoolOutOfMemory) {
  bool b = false;
  struct Case {
    int which;
    const char* line;
  };
  for (const Case& c : {Case{0, "TVex_Replicate_Boolp(): out of memory"}, Case{1, "TVex_Replicate_Bool(): out of memory"}}) {
    g_replicatorLog.clear();
    // The first allocation succeeds, so the new expression returns an object, and the refusal
    // strikes inside the constructor.
    MemoryProbe::install(2);  // the replicator, then its setup
    TVex_Replicator* r = c.which == 0 ? static_cast<TVex_Replicator*>(new TVex_Replicate_Boolp(&b, 0, 0, 0, -1, -1))
                                      : new TVex_Replicate_Bool(true, 0, 0, 0, -1, -1);
    ASSERT_NE(r, nullptr);
    // The constructor reports failure through the missing flag, so code that creates replicators
    // has to test it as well as the pointer.
    EXPECT_FALSE(r->getFlags() & TVEX_REPLICATOR_INITIALIZED);
    EXPECT_EQ(r->getSetup(), nullptr);
    ASSERT_EQ(g_replicatorLog.size(), 1u);
    EXPECT_EQ(g_replicatorLog[0], c.line);
    // Destruction has to cope with the null setup and still return the object's own memory.
    delete r;
    EXPECT_EQ(MemoryProbe::live, 0);
  }
}

// ---------------------------------------------------------------------------
// String replicator.

std::string bitString(TVex_BitStream& s) {
  // The read position is saved and put back, so looking at the bits does not disturb a test that
  // is reading the same stream.
  BitStreamState keep = s.getReadState();
  s.setReadState(BitStreamState{0, 0});
  std::string out;
  // The first bit written becomes the leftmost character.
  for (std::uint32_t i = 0; i < s.getBitCount(); ++i) out += s.getBool() ? '1' : '0';
  s.setReadState(keep);
  return out;
}

TEST_F(ReplicatorTest, StringChangesWithinItsBuffer) {
  char text[32] = "";
  // The replicator is told 8 bytes although the array has 32, so a test can write behind its range
  // and stay inside the array.
  TVex_Replicate_Stringp r(text, 8, 0, 0, 0, -1, -1);
  struct Step {
    const char* write;  // copied over the buffer start, or NULL
    int index;          // or one character at index
    char c;
    bool changed;
  };
  const Step steps[] = {
      {"", 0, 0, false},           // empty start, empty text
      {"abc", 0, 0, true},
      {nullptr, -1, 0, false},     // same text
      {"abcdefgh", 0, 0, true},    // fills the 8 compared characters
      {nullptr, 8, 'X', false},    // beyond the buffer size: not seen
      {nullptr, 7, 'Y', true},
      {"ab", 0, 0, true},          // shorter text
      {nullptr, -1, 0, false},
  };
  for (const Step& st : steps) {
    // The terminator is copied too. For "abcdefgh" it lands at index 8, behind the 8 compared
    // characters, and for "ab" it cuts the text short at index 2.
    if (st.write) std::memcpy(text, st.write, std::strlen(st.write) + 1);
    // An index of -1 leaves the buffer as it is, which gives the steps that check unchanged text.
    if (st.index >= 0 && !st.write) text[st.index] = st.c;
    EXPECT_EQ(r.checkState(), st.changed) << (st.write ? st.write : "char");
  }
}

// The terminator is not sent, since the length makes it needless: "ab" takes 9 + 8 * 2 = 25 bits.
TEST_F(ReplicatorTest, StringWireFormIsLengthThenCharacters) {
  char text[8] = "ab";
  TVex_Replicate_Stringp r(text, sizeof(text), 0, 0, 0, -1, -1);
  TVex_BitStream s(8);
  r.packData(&s);
  // 9-bit length 2, then 'a' 0x61 and 'b' 0x62, each least significant bit first.
  EXPECT_EQ(bitString(s), "010000000" "10000110" "01000110");
}

TEST_F(ReplicatorTest, StringRoundTripKeepsTheStreamInStep) {
  char text[16] = "hello";
  TVex_Replicate_Stringp sender(text, sizeof(text), 0, 0, 0, -1, -1);
  TVex_BitStream s(16);
  sender.packData(&s);
  EXPECT_EQ(s.getBitCount(), 9u + 8u * 5u);
  // A marker behind the text. It reads back correctly only if the unpack used up exactly the 49
  // bits of "hello", stored or skipped.
  s.addInt(0x3C, 7);
  for (bool store : {true, false}) {
    s.setReadState(BitStreamState{0, 0});
    char out[16] = "old";
    TVex_Replicate_Stringp recv(out, sizeof(out), 0, 0, 0, -1, -1);
    recv.unpackData(&s, store, 0);
    EXPECT_STREQ(out, store ? "hello" : "old");
    EXPECT_EQ(s.getInt(7), 0x3Cu);
    // unpackData does not update the last seen text, so a received string counts as a change at
    // the receiver's next check.
    EXPECT_EQ(recv.checkState(), true);  // stored or not, the text differs from the empty start
  }
}

TEST_F(ReplicatorTest, StringLongerThanTheReceiverIsCut) {
  char text[16] = "abcdefghij";
  TVex_Replicate_Stringp sender(text, sizeof(text), 0, 0, 0, -1, -1);
  TVex_BitStream s(16);
  sender.packData(&s);
  s.addInt(0x3C, 7);
  char out[8];
  // Eight bytes hold seven characters and the terminator, so "abcdefghij" ends at g. The three
  // left over must still be read, or the marker would be misread.
  TVex_Replicate_Stringp recv(out, sizeof(out), 0, 0, 0, -1, -1);
  recv.unpackData(&s, true, 0);
  EXPECT_STREQ(out, "abcdefg");
  EXPECT_EQ(s.getInt(7), 0x3Cu);
}

TEST_F(ReplicatorTest, StringSenderIsBoundedByBufferAndLengthField) {
  struct Case {
    std::uint16_t size;
    int length;         // characters written, without a terminator when == size
    std::uint32_t sent;
  };
  // Nine bits count up to 511, so 511 characters go out whole and 520 are cut to 511. In the last
  // row no terminator fits, and the sender has to stop at the buffer size of 4.
  const Case cases[] = {{600, 511, 511}, {600, 520, 511}, {4, 4, 4}};
  for (const Case& c : cases) {
    g_replicatorLog.clear();
    std::vector<char> text(c.size, 0);
    std::memset(text.data(), 'x', static_cast<std::size_t>(c.length));
    TVex_Replicate_Stringp sender(text.data(), c.size, 0, 0, 0, -1, -1);
    TVex_BitStream s(64);
    sender.packData(&s);
    // Packed a second time to show that the warning for an overlong text is not repeated, and to
    // leave one copy to store and one to skip.
    sender.packData(&s);
    // For 511 characters one copy takes 9 + 4088 = 4097 bits, so the stream holds 8194.
    EXPECT_EQ(s.getBitCount(), 2 * (9u + 8u * c.sent)) << c.length;
    EXPECT_EQ(g_replicatorLog.size(), c.length > 511 ? 1u : 0u);  // warned once
    s.addInt(0x3C, 7);
    // Filled with z so that a terminator the receiver failed to write would show up in strlen.
    std::vector<char> out(600, 'z');
    TVex_Replicate_Stringp recv(out.data(), 600, 0, 0, 0, -1, -1);
    recv.unpackData(&s, true, 0);
    EXPECT_EQ(std::strlen(out.data()), c.sent);
    recv.unpackData(&s, false, 0);
    EXPECT_EQ(s.getInt(7), 0x3Cu);
  }
}

TEST_F(ReplicatorTest, StringCutShortByTheDatagramLeavesTheText) {
  TVex_BitStream s(8);
  // The length promises five characters but two follow. The receiver must notice the failed read
  // before it touches its target, so the old text stays whole.
  s.addInt(5, 9);  // announces five characters
  s.addInt('a', 8);
  s.addInt('b', 8);
  char out[16] = "keep";
  TVex_Replicate_Stringp recv(out, sizeof(out), 0, 0, 0, -1, -1);
  recv.unpackData(&s, true, 0);
  EXPECT_STREQ(out, "keep");
  EXPECT_TRUE(s.hasReadFailed());
}

TEST_F(ReplicatorTest, StringPeekConsumesNothingAndFreesItsText) {
  char text[16] = "peek me";
  TVex_Replicate_Stringp sender(text, sizeof(text), 0, 0, 0, -1, -1);
  TVex_BitStream s(16);
  sender.packData(&s);
  char out[16] = "";
  TVex_Replicate_Stringp recv(out, sizeof(out), 0, 0, 0, -1, -1);
  // Installed after packing, so the stream's own buffer does not count and live blocks come from
  // the peeks.
  MemoryProbe::install();
  {
    TVex_PeekScope scope(&s);
    EXPECT_STREQ(static_cast<const char*>(recv.peekData()), "peek me");
    EXPECT_STREQ(static_cast<const char*>(recv.peekData()), "peek me");  // rewound
    EXPECT_GT(MemoryProbe::live, 0);
    scope.endItem();
    EXPECT_EQ(MemoryProbe::live, 0);
  }
  // The peeks left the read position at the start of the string, so the real unpack gets it in
  // full.
  recv.unpackData(&s, true, 0);
  EXPECT_STREQ(out, "peek me");
}

TEST_F(ReplicatorTest, StringDuplicate) {
  char text[16] = "shared";
  // Neither owned nor shared by flag, so copies point straight to it. It is declared first because
  // they must not outlive it.
  TVex_RSetupString setup(16, 0x01, 0x02, 3, -1, -1);
  TVex_Replicate_Stringp src(text, &setup);
  src.checkState();
  auto* copy = dynamic_cast<TVex_Replicate_Stringp*>(src.Duplicate(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->getFlags() & TVEX_REPLICATOR_INITIALIZED);
  EXPECT_EQ(copy->getSetup(), &setup);
  EXPECT_FALSE(copy->checkState());  // same target, same last text
  // The copy holds the same text pointer, so a write through the original array shows up as a
  // change in the copy.
  text[0] = 'S';
  EXPECT_TRUE(copy->checkState());
  delete copy;

  // Into a smaller and a larger replicator: each keeps to its own buffer.
  std::strcpy(text, "0123456789abcde");
  // Brings the source's last seen text up to date, 15 characters that fill the array together with
  // the terminator.
  src.checkState();
  for (std::uint16_t size : {std::uint16_t(4), std::uint16_t(64)}) {
    std::vector<char> other(size, 0);
    TVex_Replicate_Stringp dest(other.data(), size, 0, 0, 0, -1, -1);
    // The destination had a setup of its own and now points to the source's, so the old one has to
    // be freed on the way.
    EXPECT_EQ(src.Duplicate(&dest), &dest);
    EXPECT_EQ(dest.getSetup(), &setup);
    // A smaller copy of the last text is cut, so the full text is news to it.
    EXPECT_EQ(dest.checkState(), size < 16) << size;
    // Index 15 already holds the terminator, so the text stays the same. The next check must then
    // be quiet even for the size 4 destination, which would otherwise report a change again and
    // again.
    text[15] = 0;
    EXPECT_FALSE(dest.checkState());
    TVex_BitStream s(32);
    dest.packData(&s);  // packs the shared target
    // 9 + 8 * 15 = 129 bits for either size: the size 4 destination was given does not shorten
    // what it sends.
    EXPECT_EQ(s.getBitCount(), 9u + 8u * 15u);
  }
}

// The source owns its setup here. A copy given up halfway must release what it allocated without
// taking that setup along.
TEST_F(ReplicatorTest, StringDuplicateWithoutMemoryKeepsTheSourceSetup) {
  char text[16] = "x";
  TVex_Replicate_Stringp src(text, sizeof(text), 0, 0, 0, -1, -1);
  for (int fail : {1, 2}) {  // the object, then its buffer
    MemoryProbe::install(fail);
    EXPECT_EQ(src.Duplicate(nullptr), nullptr);
    EXPECT_EQ(MemoryProbe::live, 0);
  }
  MemoryProbe::remove();
  // Reads through the setup pointer after both failures, which touches freed memory if a failed
  // copy had deleted it.
  EXPECT_EQ(src.getSetup()->m_repflags, TVEX_REPFLAG_OWNEDSETUP);  // still alive (ASan)
}

TEST_F(ReplicatorTest, StringConstructionFailures) {
  char text[8] = "";
  struct Case {
    int failAt;
    std::uint16_t size;
    const char* line;  // NULL: no line
  };
  // Allocation 1 is the replicator itself, 2 its setup and 3 its text buffer. A failAt of 0
  // refuses nothing, so the last row fails on the size alone.
  const Case cases[] = {
      {2, 8, "! ERROR: TVex_Replicate_Stringp(): out of memory"},  // its setup
      {3, 8, nullptr},                                             // its buffer
      {0, 0, "! ERROR: TVex_Replicate_Stringp(): buffer size 0"},
  };
  for (const Case& c : cases) {
    g_replicatorLog.clear();
    MemoryProbe::install(c.failAt);
    auto* r = new TVex_Replicate_Stringp(text, c.size, 0, 0, 0, -1, -1);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->getFlags() & TVEX_REPLICATOR_INITIALIZED);
    if (c.line) {
      ASSERT_EQ(g_replicatorLog.size(), 1u);
      EXPECT_EQ(g_replicatorLog[0], c.line);
    } else {
      // A refused text buffer adds no line to the log, so the missing initialized flag is the sign
      // to look for.
      EXPECT_TRUE(g_replicatorLog.empty());
    }
    // A replicator that failed to set up must report no change and not compare against a buffer it
    // does not have.
    EXPECT_FALSE(r->checkState());
    delete r;
    // Whatever the constructor had obtained before it failed has to be returned by the destructor.
    EXPECT_EQ(MemoryProbe::live, 0);
  }
}

// No peek scope is open here, so there is no stream to peek into. The function runs in the child
// process of a death test.
void peekStringOutsideUnpack() {
  tvexTestCaptureLog();
  char text[8] = "";
  TVex_Replicate_Stringp r(text, sizeof(text), 0, 0, 0, -1, -1);
  r.peekData();
}

// Nothing was peeked before, so there is no stored pointer to take back, and clearing asserts.
void clearStringWithoutPeek() {
  tvexTestCaptureLog();
  char text[8] = "";
  TVex_Replicate_Stringp r(text, sizeof(text), 0, 0, 0, -1, -1);
  r.clearPeekData();
}

TEST_F(ReplicatorTest, StringPeekMisuseAsserts) {
  // The expected text is a regular expression, so the parentheses are escaped to match literally.
  EXPECT_EXIT(peekStringOutsideUnpack(), ::testing::ExitedWithCode(1), "getPeekStream\\(\\)");
  EXPECT_EXIT(clearStringWithoutPeek(), ::testing::ExitedWithCode(1), "peekDataRetrieve\\(\\)");
}

}  // namespace
