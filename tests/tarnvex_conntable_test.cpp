// The connection table's three indexes, the connection log line and the
// socket set-up rules of a control.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex_connection.h"
#include "tarnvex_conntable.h"
#include "tarnvex_control_private.h"

namespace {

bool logged(const std::string& text) { return testLogCount(text) > 0; }

TVex_Address udp(const char* text) {
  TVex_Address a;
  a.setAddress(eTVex_AddressUDP, 0, text);
  return a;
}

class ControlUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    testLogClear();
    m_lib.reset(new TarnVex(testLogCapture));
    m_lib->setLogLevel(2);
    ASSERT_TRUE(m_lib->Init());
    m_control.reset(new RecordingControl("unit"));
    m_private = TVex_Control_Private::of(m_control.get());
  }
  void TearDown() override {
    m_control.reset();
    m_lib.reset();
  }
  std::unique_ptr<TarnVex> m_lib;
  std::unique_ptr<RecordingControl> m_control;
  TVex_Control_Private* m_private = nullptr;
};

}  // namespace

TEST_F(ControlUnit, TableFindsByAddressIdAndLevel) {
  ConnectionTable table(53);
  TVex_Connection a(m_private), b(m_private);
  a.setPeer(udp("127.0.0.1:5000"));
  a.setId(1);
  b.setPeer(udp("127.0.0.2:6000"));
  b.setId(54);  // same id bucket as 1
  table.add(&a);
  table.add(&b);
  EXPECT_EQ(table.find(nullptr, 1), &a);
  EXPECT_EQ(table.find(nullptr, 54), &b);
  TVex_Address key = udp("127.0.0.2:6000");
  EXPECT_EQ(table.find(&key, 0), &b);
  TVex_Address other = udp("127.0.0.2:6001");
  EXPECT_EQ(table.find(&other, 0), nullptr);
  // New connections are in level 0.
  auto* first = table.firstInLevel(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->data, &a);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->data, &b);

  table.setLevel(&b, 3, false, false);
  EXPECT_EQ(b.getTarnLevel(), 3);
  EXPECT_EQ(table.firstInLevel(0)->next, nullptr);
  EXPECT_EQ(table.firstInLevel(3)->data, &b);

  table.remove(&b);
  EXPECT_EQ(table.find(nullptr, 54), nullptr);
  EXPECT_EQ(table.find(&key, 0), nullptr);
  EXPECT_EQ(table.firstInLevel(3), nullptr);
  EXPECT_EQ(table.find(nullptr, 1), &a);
  table.remove(&a);
}

TEST_F(ControlUnit, RekeyFindsTheConnectionUnderItsResolvedAddress) {
  ConnectionTable table(53);
  TVex_Connection c(m_private);
  TVex_Address unresolved = udp("0.0.0.0:7000");
  c.setPeer(unresolved);
  c.setId(2);
  table.add(&c);
  c.setPeer(udp("127.0.0.9:7000"));
  table.rekey(&c, unresolved);
  TVex_Address resolved = udp("127.0.0.9:7000");
  EXPECT_EQ(table.find(&resolved, 0), &c);
  EXPECT_EQ(table.find(&unresolved, 0), nullptr);
  table.remove(&c);
}

TEST_F(ControlUnit, ConnectionLogLine) {
  struct Case {
    const char* name;
    std::uint32_t id;
    const char* expected;
  } cases[] = {
      {"srv", 12, "[srv/12]: hello 7"},
      {"", 3, "[/3]: hello 7"},
  };
  for (const Case& c : cases) {
    m_control->TVex_setDebugName(c.name);
    TVex_Connection conn(m_private);
    conn.setId(c.id);
    conn.log(TVEX_LOG_INFO, "hello %d", 7);
    EXPECT_TRUE(logged(c.expected)) << c.expected;
  }
  TVex_Connection orphan(nullptr);
  orphan.setId(4);
  orphan.log(TVEX_LOG_INFO, "alone");
  EXPECT_TRUE(logged("[/4]: alone"));
}

TEST_F(ControlUnit, SocketSetUpAndControlIdWidth) {
  // 26900-26909 belong to this test.
  EXPECT_TRUE(m_control->TVex_initSockets(true, 26900, 0, 2));
  RecordingControl same("same"), other("other");
  EXPECT_TRUE(same.TVex_initSockets(true, 26900, 0, 2));
  EXPECT_FALSE(other.TVex_initSockets(true, 26900, 0, 3));
  EXPECT_TRUE(logged("SocketUDP already initialized with a different controlIDsize"));
  EXPECT_FALSE(other.TVex_initSockets(true, 26901, 0, 9));

  m_control->TVex_setControlID(3);
  EXPECT_EQ(m_private->m_controlId, 3);
  m_control->TVex_setControlID(4);
  EXPECT_EQ(m_private->m_controlId, 3);
  EXPECT_TRUE(logged("[unit]: setControlIDSize(): id does not fit into control_id_size: 4"));

  RecordingControl wide("wide");
  EXPECT_TRUE(wide.TVex_initSockets(true, 26902, 0, 3));
  wide.TVex_setControlID(4);
  EXPECT_EQ(TVex_Control_Private::of(&wide)->m_controlId, 4);

  RecordingControl noUdp("noudp");
  EXPECT_TRUE(noUdp.TVex_initSockets(false, 0, 4190, 2));
  noUdp.TVex_setControlID(200);
  EXPECT_EQ(TVex_Control_Private::of(&noUdp)->m_controlId, 200);
}

TEST_F(ControlUnit, StreamsOfFailedCallsAreDeleted) {
  // Leaks show under the sanitizer build.
  EXPECT_FALSE(m_control->TVex_Disconnect(5, streamOf("1")));
  EXPECT_FALSE(m_control->TVex_sendData(5, streamOf("1"), eTVex_ReliableOrdered));
  EXPECT_FALSE(m_control->TVex_sendData(5, nullptr, eTVex_ReliableOrdered));
  m_control->TVex_disconnectAll(streamOf("1"));
  EXPECT_TRUE(m_control->TVex_initSockets(true, 26903, 0, 0));
  // UDP without IP and without host name.
  TVex_Address none;
  none.setType(eTVex_AddressUDP);
  none.setPort(26904);
  EXPECT_EQ(m_control->TVex_Connect(none, streamOf("1")), 0u);
  // Local address without a local socket.
  TVex_Address local;
  local.setAddress(eTVex_AddressLocal, 0, ":77");
  EXPECT_EQ(m_control->TVex_Connect(local, streamOf("1")), 0u);
  EXPECT_EQ(m_private->m_connections.getCount(), 0);
  // Unknown ids read as zeros.
  EXPECT_EQ(m_control->TVex_getConnectionStats(0).totalBytesReceived, 0u);
  EXPECT_EQ(m_control->TVex_getPeer(9), nullptr);
  EXPECT_EQ(m_control->TVex_getUserData(9), nullptr);
}

TEST_F(ControlUnit, BlockingInputReturnsAfterThePacketsThatArrived) {
  // 26905: the server of this test.
  RecordingControl server("bserver");
  ASSERT_TRUE(server.TVex_initSockets(true, 26905, 0, 0));
  ASSERT_TRUE(m_control->TVex_initSockets(true, 0, 0, 0));
  TVex_Address to = udp("127.0.0.1:26905");
  ASSERT_NE(m_control->TVex_Connect(to, nullptr), 0u);
  m_control->TVex_processOutput();
  server.TVex_processInput(eTVex_Block);
  EXPECT_EQ(server.count("request"), 1);
}
