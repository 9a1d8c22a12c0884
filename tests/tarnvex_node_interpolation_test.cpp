// The node's interpolation add members: which replicator each builds, on
// which variable, with which setup, and what happens when one cannot be made.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tarnvex/tarnvex_replicator_interpolate.h"
#include "tarnvex_node_test_helpers.h"

namespace {

// Fails the allocation numbered failAt (1 = the next one), counting as the
// fixture's allocator does so that its leak check still holds.
struct FailingMemory {
  static inline int failAt = 0;
  static void* alloc(std::uint32_t n) {
    if (failAt > 0 && --failAt == 0) return nullptr;
    return TestMemory::alloc(n);
  }
};

class InterpolationAddTest : public NodeFixture {
 protected:
  TVex_Replicator* slot(TVex_Node& node, std::uint16_t i) { return rec(&node)->replicators[i]; }
};

TEST_F(InterpolationAddTest, EachFormBuildsItsReplicatorOnTheVariable) {
  TVex_Node node;
  float f = 1.0f;
  std::int32_t s = -40;
  std::int32_t u = 40;
  float ignoredF = 0;
  std::int32_t ignoredI = 0;
  node.setInterceptID(7);
  ASSERT_TRUE(node.beginReplicationSetup(4));
  node.addInterpolationFloat(&f, 16, 0, TVEX_RULE_AUTHORITY_TO_PROXY, 50.0f, &ignoredF, 20, -1, 0.5f);
  node.addInterpolationInt(&s, 12, true, 0, TVEX_RULE_AUTHORITY_TO_OWNER, 1000, &ignoredI, -1, 300, 0.25f);
  node.addInterpolationInt(&u, 10, false, TVEX_REPFLAG_ONLYONCE, TVEX_RULE_AUTHORITY_TO_PROXY, 9, nullptr, -1, -1,
                           1.0f);
  node.endReplicationSetup();
  TVex_Node_Private* p = rec(&node);
  EXPECT_EQ(p->replicator_count, 3);
  EXPECT_EQ(p->replicator_normal_count, 2);

  auto* rf = dynamic_cast<TVex_Interpolate<float*, 1>*>(slot(node, 0));
  auto* rs = dynamic_cast<TVex_Interpolate<std::int32_t*, 1>*>(slot(node, 1));
  auto* ru = dynamic_cast<TVex_Interpolate<std::uint32_t*, 1>*>(slot(node, 3));  // ONLYONCE goes rear
  ASSERT_NE(rf, nullptr);
  ASSERT_NE(rs, nullptr);
  ASSERT_NE(ru, nullptr);

  struct Expect {
    TVex_Replicator* r;
    std::uint8_t bits, rules;
    std::int16_t minDelay, maxDelay;
    float factor;
  } expects[] = {{rf, 16, TVEX_RULE_AUTHORITY_TO_PROXY, 20, -1, 0.5f},
                 {rs, 12, TVEX_RULE_AUTHORITY_TO_OWNER, -1, 300, 0.25f},
                 {ru, 10, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1, 1.0f}};
  for (const Expect& e : expects) {
    std::uint8_t flags = e.r->getFlags();
    EXPECT_TRUE(flags & TVEX_REPLICATOR_INITIALIZED);
    EXPECT_TRUE(flags & TVEX_REPLICATOR_NEEDSPROCESS);
    EXPECT_TRUE(flags & TVEX_REPLICATOR_NODEOWNED);
    TVex_RSetupNumeric* setup = static_cast<TVex_RSetupNumeric*>(e.r->getSetup());
    EXPECT_EQ(setup->getRelevantBits(), e.bits);
    EXPECT_EQ(setup->m_rules, e.rules);
    EXPECT_EQ(setup->m_interceptid, 7);
    EXPECT_EQ(setup->m_mindelay, e.minDelay);
    EXPECT_EQ(setup->m_maxdelay, e.maxDelay);
    EXPECT_TRUE(setup->m_repflags & TVEX_REPFLAG_OWNEDSETUP);
  }
  auto* sf = static_cast<TVex_RSetupInterpolate<float>*>(rf->getSetup());
  auto* ss = static_cast<TVex_RSetupInterpolate<std::int32_t>*>(rs->getSetup());
  auto* su = static_cast<TVex_RSetupInterpolate<std::uint32_t>*>(ru->getSetup());
  EXPECT_EQ(sf->m_maxdist, 50.0f);
  EXPECT_EQ(sf->m_factor, 0.5f);
  EXPECT_EQ(ss->m_maxdist, 1000);
  EXPECT_EQ(ss->m_factor, 0.25f);
  EXPECT_EQ(su->m_maxdist, 9u);
  EXPECT_EQ(su->m_repflags & (TVEX_REPFLAG_ONLYONCE | TVEX_REPFLAG_SELDOMCHANGED),
            TVEX_REPFLAG_ONLYONCE | TVEX_REPFLAG_SELDOMCHANGED);

  // The variables are bound: the received value starts as the variable's,
  // nothing counts as changed yet, and a step toward a new target moves the
  // application's variable itself.
  EXPECT_EQ(rf->getRecVal(0), 1.0f);
  EXPECT_EQ(rs->getRecVal(0), -40);
  EXPECT_EQ(ru->getRecVal(0), 40u);
  EXPECT_FALSE(rf->checkState());
  EXPECT_FALSE(rs->checkState());
  rf->setRecVal(0, 2.0f);  // within 2.0: snaps
  rf->Process(eTVex_RoleProxy, 0);
  EXPECT_EQ(f, 2.0f);
  rs->setRecVal(0, -41);
  rs->Process(eTVex_RoleOwner, 0);
  EXPECT_EQ(s, -41);
  // Unsigned: the same 32 bits read as unsigned.
  u = -1;
  EXPECT_EQ(ru->getValue(0), 0xFFFFFFFFu);
}

TEST_F(InterpolationAddTest, OutsideASetupNothingIsCreated) {
  TVex_Node node;
  float f = 0;
  std::int32_t i = 0;
  int before = TestMemory::liveBlocks;
  node.addInterpolationFloat(&f, 8, 0, 1, 1.0f, nullptr, -1, -1, 0.5f);
  node.addInterpolationInt(&i, 8, true, 0, 1, 1, nullptr, -1, -1, 0.5f);
  node.addInterpolationInt(&i, 8, false, 0, 1, 1, nullptr, -1, -1, 0.5f);
  EXPECT_EQ(TestMemory::liveBlocks, before);
  EXPECT_EQ(rec(&node)->replicator_count, 0);
}

TEST_F(InterpolationAddTest, OutOfMemoryPlacesNothing) {
  // 1: the replicator itself; 2: its setup. Either way nothing is placed and
  // nothing is left behind.
  struct Case {
    int failAt;
    const char* line;
  } cases[] = {{1, "! ERROR: [:0/addInterpolationFloat()]: out of memory"},
               {2, "TVex_Interpolate(): out of memory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    g_nodeLog.clear();
    TVex_Node node;
    float f = 3.0f;
    ASSERT_TRUE(node.beginReplicationSetup(2));
    int before = TestMemory::liveBlocks;
    FailingMemory::failAt = c.failAt;
    TarnVex::overrideMemoryHandlers(FailingMemory::alloc, TestMemory::release);
    node.addInterpolationFloat(&f, 8, 0, 1, 1.0f, nullptr, -1, -1, 0.5f);
    TarnVex::overrideMemoryHandlers(TestMemory::alloc, TestMemory::release);
    FailingMemory::failAt = 0;
    node.endReplicationSetup();
    EXPECT_EQ(rec(&node)->replicator_count, 0);
    EXPECT_EQ(TestMemory::liveBlocks, before);
    EXPECT_TRUE(nodeLogHas(c.line));
  }
}

}  // namespace
