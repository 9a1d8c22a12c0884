// The group manager through the shared library's exported interface only.
#include <gtest/gtest.h>

#include <vector>

#include "tarnvex/tarnvex.h"

TEST(ConnGroupShared, GroupsWorkThroughTheExportedInterface) {
  TVex_ConnGroupManager* m = new TVex_ConnGroupManager;
  std::uint32_t g = m->createGroup(0);
  ASSERT_EQ(g, 1u);
  ASSERT_TRUE(m->addConnection(g, 11));
  ASSERT_TRUE(m->addConnection(g, 12));
  std::vector<std::uint32_t> seen;
  // Needs no start value, because getFirstConnection() sets it for a group that exists. The id 0
  // ends the walk.
  std::uint32_t pos;
  for (std::uint32_t id = m->getFirstConnection(g, pos); id != 0; id = m->getNextConnection(g, pos)) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{11, 12}));
  EXPECT_TRUE(m->removeConnection(g, 11));
  EXPECT_EQ(m->getGroupSize(g), 1u);
  m->destroyGroup(g);
  EXPECT_FALSE(m->checkGroupExists(g));
  delete m;
}

namespace {

// Gives each callback an empty body or a refusal, just enough for a control that can be
// constructed. The tests here make no connection, so no callback has to do any work.
class MinimalControl : public TVex_Control {
 public:
  void onConnectResult(std::uint32_t, int, TVex_BitStream*) override {}
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onConnectionSpawned(std::uint32_t) override {}
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override {}
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t, TVex_BitStream*) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

}  // namespace

TEST(ConnGroupShared, TheControlsGroupBandwidthAndDiscoveryCallsAreExported) {
  TarnVex lib;
  ASSERT_TRUE(lib.Init());
  MinimalControl control;
  // The group manager comes from the control and is not deleted here, unlike the one created with
  // new in the test above.
  TVex_ConnGroupManager* groups = control.TVex_getGroupManager();
  ASSERT_NE(groups, nullptr);
  std::uint32_t g = groups->createGroup(0);
  EXPECT_TRUE(groups->addConnection(g, 1));
  // No connection 1 exists: a warning, and the send still counts as done.
  EXPECT_TRUE(control.TVex_sendDataToGroup(g, new TVex_BitStream(8), eTVex_Unreliable));
  // Group g + 1 was never created. A missing group fails the call, whereas a missing member only
  // costs a warning; in both cases the stream is handed over and the test does not delete it.
  EXPECT_FALSE(control.TVex_sendDataToGroup(g + 1, new TVex_BitStream(8), eTVex_Unreliable));
  control.TVex_setUpstreamLimit(6000, 2000);
  control.TVex_processOutput();
  // The control never called TVex_initSockets(), so there is no UDP socket to listen on.
  EXPECT_FALSE(control.TVex_setDiscoverListener(eTVex_DiscoverRegister, 27900)) << "needs the UDP socket";
  TVex_Address target;
  // The target is left as constructed, with no type, host or port set.
  EXPECT_FALSE(control.TVex_Discover(target, new TVex_BitStream(8)));
}
