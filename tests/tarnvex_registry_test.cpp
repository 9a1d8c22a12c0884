// The socket registry of the library object and its reader thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_private.h"
#include "tarnvex_socket_local.h"
#include "tarnvex_socket_udp.h"
#include "tarnvex_transport_helpers.h"

namespace {

// UDP ports of this file: 25100-25199, one per test.

class Registry : public testing::Test {
 protected:
  void SetUp() override { LogCapture::clear(); }
  TarnVex_Private* reg() { return g_private.load(); }
  int udpCount() { return reg()->m_sockets[eTVex_AddressUDP].getCount(); }

  TarnVex m_lib{&LogCapture::callback};
};

TEST_F(Registry, UdpSocketsAreSharedByPortAndCounted) {
  TVex_Socket* a = reg()->requestSocket(eTVex_AddressUDP, 25100, true);
  ASSERT_NE(a, nullptr);
  TVex_Socket* b = reg()->requestSocket(eTVex_AddressUDP, 25100, true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->m_refCount, 2);
  EXPECT_EQ(a->getPort(), 25100);
  reg()->releaseSocket(a);
  EXPECT_EQ(udpCount(), 1);
  EXPECT_EQ(a->m_refCount, 1);
  reg()->releaseSocket(b);
  EXPECT_EQ(udpCount(), 0);
  // The port is free again, even for a socket without address reuse.
  PlainUdp plain(25100);
  EXPECT_TRUE(plain.bound());
}

TEST_F(Registry, RefusalsLeaveEverythingAsItWas) {
  TVex_Socket* a = reg()->requestSocket(eTVex_AddressUDP, 25101, true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reg()->requestSocket(eTVex_AddressUDP, 25101, false), nullptr);
  EXPECT_EQ(a->m_refCount, 1);
  EXPECT_EQ(reg()->requestSocket(eTVex_AddressAny, 25101, true), nullptr);
  EXPECT_EQ(reg()->requestSocket(eTVex_AddressIPNoTransport, 25101, true), nullptr);
  EXPECT_EQ(reg()->requestSocket(static_cast<eTVex_AddressType>(7), 25101, true), nullptr);
  EXPECT_EQ(a->m_refCount, 1);
  EXPECT_EQ(udpCount(), 1);
  reg()->releaseSocket(a);
}

TEST_F(Registry, PortHeldElsewhereIsRefused) {
  PlainUdp holder(25102);  // no address reuse, so the bind must fail
  ASSERT_TRUE(holder.bound());
  EXPECT_EQ(reg()->requestSocket(eTVex_AddressUDP, 25102, true), nullptr);
  EXPECT_TRUE(LogCapture::has("! ERROR: TVex_SocketUDP::initSocket(): unable to bind socket to port 25102, errorcode 98"));
  EXPECT_TRUE(LogCapture::has("! ERROR: TarnVex::requestSocket(): failed to initialize socket"));
  EXPECT_EQ(udpCount(), 0);
}

TEST_F(Registry, LocalSocketsAreNeverShared) {
  TVex_Socket* a = reg()->requestSocket(eTVex_AddressLocal, 7, true);
  TVex_Socket* b = reg()->requestSocket(eTVex_AddressLocal, 7, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->m_socketType, eTVex_AddressLocal);
  EXPECT_EQ(a->m_refCount, 1);
  reg()->releaseSocket(a);
  reg()->releaseSocket(b);
  EXPECT_EQ(reg()->m_sockets[eTVex_AddressLocal].getCount(), 0);
}

// A released socket is gone; releasing it again must not read it.
TEST_F(Registry, ExtraReleasesAndReleasesAfterClearAreRefused) {
  TVex_Socket* udp = reg()->requestSocket(eTVex_AddressUDP, 25103, true);
  TVex_Socket* local = reg()->requestSocket(eTVex_AddressLocal, 3, false);
  ASSERT_NE(udp, nullptr);
  reg()->releaseSocket(udp);
  reg()->releaseSocket(udp);
  EXPECT_EQ(LogCapture::count("! WARNING: TarnVex::releaseSocket(): socket not found"), 1);

  TVex_Socket* again = reg()->requestSocket(eTVex_AddressUDP, 25103, true);
  ASSERT_NE(again, nullptr);
  m_lib.Clear();
  EXPECT_EQ(udpCount(), 0);
  reg()->releaseSocket(again);
  reg()->releaseSocket(local);
  reg()->releaseSocket(nullptr);
  EXPECT_EQ(LogCapture::count("! WARNING: TarnVex::releaseSocket(): socket not found"), 3);
}

// A descriptor in the reader's wait stays bound until the wait returns, even
// once closed; a release and a Clear still leave the port free when they return.
TEST_F(Registry, PortReleasedWhileTheReaderWaitsIsFreeAtOnce) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    TVex_Socket* s = reg()->requestSocket(eTVex_AddressUDP, 25107, true);
    ASSERT_NE(s, nullptr);
    TarnVex::Sleep(20);  // the reader is in its wait, on this socket too
    if (i % 2) {
      m_lib.Clear();
    } else {
      reg()->releaseSocket(s);
    }
    PlainUdp plain(25107);
    ASSERT_TRUE(plain.bound());
  }
}

TVex_BitStream oneBit() {
  TVex_BitStream s(4);
  s.addBool(false);  // ordinary header, no ids
  s.addInt(0x5A, 8);
  return s;
}

// Sockets registered after the reader started are watched at once, and
// every readable socket is read.
TEST_F(Registry, ReaderMovesDatagramsIntoTheQueues) {
  TVex_SocketUDP* a = static_cast<TVex_SocketUDP*>(reg()->requestSocket(eTVex_AddressUDP, 25104, true));
  TVex_SocketUDP* b = static_cast<TVex_SocketUDP*>(reg()->requestSocket(eTVex_AddressUDP, 25105, true));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  PlainUdp peer;
  std::vector<std::uint8_t> bytes = serialised(oneBit());
  ASSERT_TRUE(peer.sendTo(25104, bytes));
  ASSERT_TRUE(peer.sendTo(25105, bytes));
  ASSERT_TRUE(waitFor([&] { return a->hasPacket(true, 0) && b->hasPacket(true, 0); }));
  TVex_Packet* p = b->getPacket(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_stream->getInt(8), 0x5Au);
  EXPECT_EQ(p->m_source.getPort(), peer.port());
  delete p;
  reg()->releaseSocket(a);
  reg()->releaseSocket(b);
}

int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(RegistryTeardown, NoThreadOutlivesTheLibrary) {
  int before = threadCount();
  {
    TarnVex lib;
    ASSERT_NE(g_private.load()->requestSocket(eTVex_AddressUDP, 25106, true), nullptr);
    EXPECT_GT(threadCount(), before);
  }
  // A joined thread can linger in /proc for a moment after its join returns.
  EXPECT_TRUE(waitFor([&] { return threadCount() == before; }));
  {
    TarnVex idle;  // the reader still waits for its first socket
  }
  EXPECT_TRUE(waitFor([&] { return threadCount() == before; }));
}

TEST_F(Registry, OwnAddressesAreComputedOnce) {
  LIST<TVex_Address*>& first = reg()->getLocalAddresses();
  int n = first.getCount();
  for (LIST<TVex_Address*>::Node* a = first.first(); a; a = a->next) {
    EXPECT_EQ(a->data->getType(), eTVex_AddressUDP);
    EXPECT_EQ(a->data->getControlID(), 0);
    EXPECT_NE(a->data->getIP(0), 127) << "loopback is no interface to broadcast from";
  }
  EXPECT_EQ(&reg()->getLocalAddresses(), &first);
  EXPECT_EQ(reg()->getLocalAddresses().getCount(), n);
  EXPECT_TRUE(reg()->m_localAddressesDone);
}

}  // namespace
