// In-process sockets: delivery by port between sockets of the registry.
#include <gtest/gtest.h>

#include "tarnvex/tarnvex_library.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_private.h"
#include "tarnvex_socket_local.h"
#include "tarnvex_transport_helpers.h"

namespace {

class LocalSockets : public testing::Test {
 protected:
  void SetUp() override { LogCapture::clear(); }

  TVex_Socket* open(std::uint16_t port, std::int8_t idSize = 0) {
    TVex_Socket* s = g_private.load()->requestSocket(eTVex_AddressLocal, port, false);
    if (s) s->setControlIDSize(idSize);
    return s;
  }

  // A packet from `from` to local port `to`, for control `dst`, holding `payload`.
  TVex_Packet* packet(TVex_Socket* from, std::uint16_t to, std::uint8_t dst, std::uint32_t payload) {
    TVex_Packet* p = new TVex_Packet(static_cast<std::uint16_t>(16));
    p->m_destination.setType(eTVex_AddressLocal);
    p->m_destination.setPort(to);
    EXPECT_TRUE(from->addPacketHeader(p, 3, dst, 0));
    p->m_stream->addInt(payload, 16);
    return p;
  }

  TarnVex m_lib{&LogCapture::callback};
};

TEST_F(LocalSockets, NoReceiverLeavesThePacketWithTheCaller) {
  TVex_Socket* a = open(10);
  TVex_Packet* p = packet(a, 11, 0, 1);
  EXPECT_FALSE(a->sendPacket(p));
  delete p;  // still ours: the leak checker holds the socket to it
}

TEST_F(LocalSockets, PacketTravelsWithSourceAndTime) {
  TVex_Socket* client = open(20);
  TVex_Socket* server = open(21);
  TVex_Packet* p = packet(client, 21, 0, 0xBEEF);
  p->m_source.setControlID(5);  // as the sending control sets it
  p->m_source.setIP(1, 2, 3, 4);
  std::uint32_t before = TarnVex::getTime();
  ASSERT_TRUE(client->sendPacket(p));
  std::uint32_t after = TarnVex::getTime();
  EXPECT_FALSE(client->hasPacket(true, 0));
  ASSERT_TRUE(server->hasPacket(false, 99));  // never waits, whatever the arguments
  TVex_Packet* got = server->getPacket(0);
  ASSERT_EQ(got, p);
  EXPECT_EQ(got->m_source.getPort(), 20);
  EXPECT_EQ(got->m_source.getType(), eTVex_AddressLocal);
  EXPECT_EQ(got->m_source.getControlID(), 5);
  EXPECT_EQ(got->m_source.getIP(), 0x01020304u);
  EXPECT_GE(std::uint32_t(got->m_time - before), 0u);
  EXPECT_LE(std::uint32_t(got->m_time - before), std::uint32_t(after - before));
  EXPECT_EQ(got->m_stream->getInt(16), 0xBEEFu);
  delete got;
  EXPECT_EQ(server->getPacket(0), nullptr);
}

TEST_F(LocalSockets, DuplicatePortDeliversToTheFirst) {
  TVex_Socket* first = open(30);
  TVex_Socket* second = open(30);
  ASSERT_NE(first, second);
  EXPECT_TRUE(LogCapture::has("! WARNING: TarnVex::requestSocket(): local port 30 is already in use"));
  ASSERT_TRUE(second->sendPacket(packet(second, 30, 0, 7)));
  EXPECT_TRUE(first->hasPacket(true, 0));
  EXPECT_FALSE(second->hasPacket(true, 0));
}

TEST_F(LocalSockets, ControlIdsSelectPackets) {
  TVex_Socket* a = open(40, 8);
  TVex_Socket* b = open(41, 8);
  ASSERT_TRUE(a->sendPacket(packet(a, 41, 7, 1)));
  ASSERT_TRUE(a->sendPacket(packet(a, 41, 200, 2)));
  ASSERT_TRUE(a->sendPacket(packet(a, 41, 7, 3)));
  EXPECT_EQ(b->getPacket(9), nullptr);
  TVex_Packet* p = b->getPacket(200);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_stream->getInt(16), 2u);  // positioned after the header
  delete p;
  EXPECT_EQ(b->getPacket(200), nullptr);
  // Packets looked at and skipped are left at their start.
  for (std::uint32_t expected : {1u, 3u}) {
    p = b->getPacket(7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_stream->getInt(16), expected);
    delete p;
  }
}

TEST_F(LocalSockets, WithoutIdsTheOldestGoesToAnyone) {
  TVex_Socket* a = open(50);
  TVex_Socket* b = open(51);
  ASSERT_TRUE(a->sendPacket(packet(a, 51, 0, 1)));
  ASSERT_TRUE(a->sendPacket(packet(a, 51, 0, 2)));
  TVex_Packet* p = b->getPacket(123);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_stream->getReadState().pos, 0);
  EXPECT_EQ(p->m_stream->getInt(16), 1u);
  delete p;
  // The rest is freed with the socket (leak checker).
}

TEST_F(LocalSockets, DifferentIdSizesAreRefused) {
  TVex_Socket* a = open(60, 2);
  open(61, 3);
  TVex_Packet* p = packet(a, 61, 1, 1);
  EXPECT_FALSE(a->sendPacket(p));
  EXPECT_TRUE(LogCapture::has("! ERROR: TVex_SocketLocal::sendPacket(): control id size 3 of local port 61 differs from 2"));
  delete p;
}

TEST_F(LocalSockets, HeaderNeedsAStream) {
  TVex_Socket* a = open(70);
  TVex_Packet empty(static_cast<TVex_BitStream*>(nullptr));
  EXPECT_FALSE(a->addPacketHeader(&empty, 0, 0, 0));
  EXPECT_TRUE(LogCapture::has("! ERROR: TVex_SocketLocal::addPacketHeader(): no data in packet!"));
}

}  // namespace
