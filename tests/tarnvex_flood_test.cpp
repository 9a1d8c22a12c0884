// A flood of connection requests from thousands of source ports must leave
// the server's state bounded, keep established links working and let a real
// client connect once the half-open connections expired.
#include <gtest/gtest.h>

#include "support/tarnvex_control_fixture.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_packet.h"

namespace {

using RequestFlood = TwoControls;

constexpr int kFloodRequests = 5000;

}  // namespace

// Forged sources are local ports nobody binds, so the answers to them go
// nowhere and no datagram leaves the process.
INSTANTIATE_TEST_SUITE_P(Transports, RequestFlood, ::testing::Values(Transport::Local), transportName);

TEST_P(RequestFlood, HalfOpenConnectionsAreCappedAndExpire) {
  start(40);
  std::uint32_t established = m_client->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 1; }));

  // Take a genuine request from a second client as the template.
  RecordingControl* flooder = addClient("flooder", false);
  TVex_BitStream* request = nullptr;
  dropIncoming(m_server.get(), [&](TVex_Packet* p) {
    if (!request && connectionPacketType(p) == TVEX_PKT_REQUEST) request = p->getData()->Duplicate();
    return request != nullptr;
  });
  flooder->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return request != nullptr; }));
  dropIncoming(m_server.get(), nullptr);
  m_extraClients.clear();

  TVex_Control_Private* sp = TVex_Control_Private::of(m_server.get());
  for (int i = 0; i < kFloodRequests; ++i) {
    TVex_Packet* p = new TVex_Packet(request->Duplicate());
    p->getSourceAddress()->setType(eTVex_AddressLocal);
    p->getSourceAddress()->setPort(std::uint16_t(20000 + i));
    p->setTime(TarnVex::getTime());
    sp->processPacket(p);
    delete p;
    // Exact duplicates are dropped, not answered twice.
    if (i == 0) {
      TVex_Packet* dup = new TVex_Packet(request->Duplicate());
      dup->getSourceAddress()->setType(eTVex_AddressLocal);
      dup->getSourceAddress()->setPort(20000);
      sp->processPacket(dup);
      delete dup;
    }
  }
  delete request;
  EXPECT_EQ(m_server->count("request"), 1 + kMaxHalfOpenConnections);
  EXPECT_EQ(sp->m_connections.getCount(), 1 + kMaxHalfOpenConnections);
  EXPECT_EQ(sp->m_registry.getNodeCount(), 1 + kMaxHalfOpenConnections);

  // The established link keeps working through the flood's lifetime.
  m_stepMs = 100;
  ASSERT_TRUE(m_client->TVex_sendData(established, streamOf("1"), eTVex_ReliableOrdered));
  ASSERT_TRUE(pumpUntil([&] { return sp->m_connections.getCount() == 1; }, 400));
  EXPECT_EQ(m_server->data, (std::vector<std::string>{"1"}));
  EXPECT_EQ(m_server->count("closed"), 0);

  RecordingControl* late = addClient("late", false);
  m_stepMs = 10;
  late->TVex_Connect(serverAddress(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return m_server->count("spawned") == 2; }));
  EXPECT_EQ(late->count("result 1 0"), 1);
}
