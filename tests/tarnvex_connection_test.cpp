// What a connection holds: memory that grows with what it has in flight and
// with the control's nodes once, not with nodes times connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex/tarnvex.h"

namespace {

struct LiveBytes {
  static inline std::atomic<long> bytes{0};
  static void* alloc(std::uint32_t n) {
    void* p = std::malloc(n);
    if (p) bytes += long(malloc_usable_size(p));
    return p;
  }
  static void release(void* p) {
    if (p) bytes -= long(malloc_usable_size(p));
    std::free(p);
  }
};

class ConnectionMemory : public TwoControls {
 protected:
  void SetUp() override {
    LiveBytes::bytes = 0;
    TarnVex::overrideMemoryHandlers(LiveBytes::alloc, LiveBytes::release);
  }
  void TearDown() override {
    m_nodes.clear();
    TwoControls::TearDown();
    TarnVex::overrideMemoryHandlers(nullptr, nullptr);
  }

  // Bytes the library holds more once this many clients are connected and
  // have traded data packets for a while.
  long bytesForClients(int clients) {
    long before = LiveBytes::bytes;
    std::vector<RecordingControl*> added;
    for (int i = 0; i < clients; ++i) {
      RecordingControl* c = addClient("c" + std::to_string(i), false);
      EXPECT_NE(0u, c->TVex_Connect(serverAddress(), nullptr));
      added.push_back(c);
    }
    EXPECT_TRUE(pumpUntil([&] {
      for (RecordingControl* c : added) {
        if (c->count("result") == 0) return false;
      }
      return true;
    }));
    pump(50);
    return LiveBytes::bytes - before;
  }

  std::vector<std::unique_ptr<TVex_Node>> m_nodes;
};

// Every data packet's writer sizes its buffer to the control's nodes: one
// buffer for the control, else each connection would hold one of that size.
TEST_P(ConnectionMemory, NodesOfTheControlCostOnceNotOncePerConnection) {
  start(kSecondRangeSlot + 152);
  const int kClients = 10;
  long without = bytesForClients(kClients);
  std::uint32_t cls = m_server->TVex_registerClass("many", 0);
  ASSERT_NE(0u, cls);
  const int kNodes = 2000;
  for (int i = 0; i < kNodes; ++i) {
    m_nodes.emplace_back(new TVex_Node);
    ASSERT_TRUE(m_nodes.back()->registerNodeByTag(cls, std::uint32_t(1000 + i), eTVex_RoleAuthority, m_server.get()));
  }
  long with = bytesForClients(kClients);
  // A buffer of kNodes candidates (16 bytes each) per connection would add
  // kClients times that; half of it is the bound.
  EXPECT_LT(with - without, long(kClients) * kNodes * 16 / 2) << "without " << without << " with " << with;
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionMemory, ::testing::Values(Transport::Local, Transport::Udp),
                         transportName);

}  // namespace
