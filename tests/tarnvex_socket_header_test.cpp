// The socket header of UDP datagrams and of local packets, read and written
// without sockets.
#include <gtest/gtest.h>

#include <vector>

#include "tarnvex_packet.h"
#include "tarnvex_socket.h"
#include "tarnvex_transport_helpers.h"

namespace {

// Stands in for the table of local listeners. A control id found in ids is answered with port, and
// lookups counts the calls, so a test can tell a failed lookup from one that was never made.
struct Listener final : TVex_DiscoverListeners {
  std::vector<std::uint8_t> ids;
  std::uint16_t port = 0;
  int lookups = 0;
  bool findListener(std::uint8_t id, std::uint16_t* replyPort) override {
    ++lookups;
    for (std::uint8_t i : ids) {
      if (i == id) {
        *replyPort = port;
        return true;
      }
    }
    // replyPort stays untouched when no id matches, so a caller must test the result before using
    // it.
    return false;
  }
};

// What the header writer puts into a fresh packet, serialised. A reply also
// carries the responder's port right after the header.
std::vector<std::uint8_t> header(std::int8_t size, std::uint8_t src, std::uint8_t dst, int flags,
                                 std::uint16_t ownPort, int replyPort = -1) {
  TVex_Packet p(static_cast<std::uint16_t>(64));
  writeUdpHeader(&p, size, src, dst, flags, ownPort);
  // The writer gets only ownPort, so the responder's port is appended here by hand. The -1 default
  // means no port, while 0 would still be written as 16 bits.
  if (replyPort >= 0) p.m_stream->addInt(static_cast<std::uint32_t>(replyPort), 16);
  return serialised(*p.m_stream);
}

// A packet as the reader builds it from received bytes.
TVex_Packet* received(const std::vector<std::uint8_t>& bytes) {
  // The caller owns the packet and must delete it.
  TVex_Packet* p = new TVex_Packet(static_cast<std::uint16_t>(bytes.size()));
  EXPECT_TRUE(p->m_stream->Deserialize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<std::uint16_t>(bytes.size())));
  // Rewinds to the first bit, so the header reader starts at the beginning of the payload.
  p->m_stream->setReadState(BitStreamState{0, 0});
  p->m_source.setType(eTVex_AddressUDP);
  p->m_source.setIP(127, 0, 0, 9);
  // A sender port unlike any port the tests put in a header, so an assertion can tell whether the
  // reader replaced it.
  p->m_source.setPort(4321);
  return p;
}

// One header and its exact serialised form. The bytes start with the stream's own length prefix.
// In ids_ordinary that is 0x0f, then 0x2a holds seven bits, lowest first: 0 for not flagged, 1 0 1
// for destination 5, 0 1 0 for source 2. The destination id comes before the source id.
struct Golden {
  const char* name;
  std::int8_t size;
  std::uint8_t src, dst;
  int flags;
  std::uint16_t port;
  int replyPort;
  std::vector<std::uint8_t> bytes;
};

// Written from the bit layout: flagged, size present, 32-bit size, ids,
// discovery, request, requester id and port, least significant bit first.
const Golden kGolden[] = {
    {"ids_ordinary", 3, 2, 5, 0, 0, -1, {0x0f, 0x2a}},
    {"connect_no_ids", 0, 0, 0, TVEX_HDR_CONNECTREQUEST, 0, -1, {0x4b, 0x03, 0x00, 0x00, 0x00, 0x00}},
    {"request_no_ids", 0, 0, 0, TVEX_HDR_DISCOVERREQUEST, 5000, -1, {0x6c, 0x03, 0x00, 0x00, 0x00, 0x8c, 0x38, 0x01}},
    {"request_ids", 3, 2, 5, TVEX_HDR_DISCOVERREQUEST, 5000, -1,
     {0x7d, 0x0f, 0x00, 0x00, 0x00, 0x54, 0x0b, 0x71, 0x02}},
    {"reply_no_ids", 0, 0, 0, TVEX_HDR_DISCOVERREPLY, 0, 6000, {0x2c, 0x05, 0x77, 0x01}},
    {"connect_negative_size", -56, 0, 0, TVEX_HDR_CONNECTREQUEST, 0, -1, {0x4b, 0x23, 0xff, 0xff, 0xff, 0x03}},
};

TEST(UdpHeaderWriter, GoldenBytes) {
  for (const Golden& g : kGolden) {
    EXPECT_EQ(hex(header(g.size, g.src, g.dst, g.flags, g.port, g.replyPort)), hex(g.bytes)) << g.name;
  }
}

// With a width of 3 the source id 6 is stored in the packet. With a width of 0 no ids are written,
// and the 9 set beforehand must survive.
TEST(UdpHeaderWriter, SetsTheSourceControlIdOnlyWhenIdsAreWritten) {
  TVex_Packet with(static_cast<std::uint16_t>(8));
  writeUdpHeader(&with, 3, 6, 1, 0, 0);
  EXPECT_EQ(with.m_source.getControlID(), 6);

  TVex_Packet without(static_cast<std::uint16_t>(8));
  without.m_source.setControlID(9);
  writeUdpHeader(&without, 0, 6, 1, 0, 0);
  EXPECT_EQ(without.m_source.getControlID(), 9);
}

TEST(UdpHeaderReader, RoundTripsEveryKindAndWidth) {
  const int kFlags[] = {0, TVEX_HDR_CONNECTREQUEST, TVEX_HDR_DISCOVERREQUEST, TVEX_HDR_DISCOVERREPLY};
  const std::int8_t kSizes[] = {0, 3, 8};
  for (int flags : kFlags) {
    for (std::int8_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " size " << int(size));
      // Keeps the ids within the width: 3 bits turn 0xA5 into 5 and 0x5A into 2, and 0 bits turn
      // both into 0. Without the mask the values read back could not match.
      std::uint8_t mask = static_cast<std::uint8_t>((1u << size) - 1u);
      std::uint8_t src = static_cast<std::uint8_t>(0xA5 & mask), dst = static_cast<std::uint8_t>(0x5A & mask);
      bool reply = flags == TVEX_HDR_DISCOVERREPLY;
      std::vector<std::uint8_t> bytes = header(size, src, dst, flags, 5000, reply ? 6000 : -1);
      Listener listener;
      // Only the source id is registered, so a discovery request finds its listener only if the
      // lookup uses the requester's id and not the destination id.
      listener.ids = {src};
      listener.port = 777;
      TVex_Packet* p = received(bytes);
      ASSERT_EQ(readUdpHeader(p, size, &listener, nullptr), eTVex_HeaderOk);
      // Whole bytes read times eight plus the odd bits must equal the bits written, so payload
      // reading would start right after the header.
      EXPECT_EQ(p->m_stream->getReadState().pos * 8 + p->m_stream->getReadState().bit, int(p->m_stream->getBitCount()))
          << "the header is all there is";
      if (flags == TVEX_HDR_DISCOVERREQUEST) {
        // The address to answer: the sender's IP, the requester's port and id.
        EXPECT_EQ(p->m_broadcast, TVEX_PACKET_DISCOVERREQUEST);
        EXPECT_EQ(p->m_replyPort, 777);
        EXPECT_EQ(p->m_destination.getIP(), 0x7F000009u);
        EXPECT_EQ(p->m_destination.getPort(), 5000);
        EXPECT_EQ(p->m_destination.getControlID(), src);
        EXPECT_EQ(p->m_destination.getType(), eTVex_AddressUDP);
      } else {
        EXPECT_EQ(p->m_broadcast, reply ? TVEX_PACKET_DISCOVERREPLY : TVEX_PACKET_ORDINARY);
        EXPECT_EQ(p->m_destination.getControlID(), dst);
        // A discovery reply replaces the sender's port with the one carried after the header.
        // Other kinds keep the port the packet arrived from.
        EXPECT_EQ(p->m_source.getPort(), reply ? 6000 : 4321);
      }
      EXPECT_EQ(p->m_source.getControlID(), src);
      delete p;
    }
  }
}

// The peer's width is handed back through the last argument on a mismatch, here 2 against an
// expected 3. That argument may be null.
TEST(UdpHeaderReader, RefusesASizeOtherThanItsOwn) {
  TVex_Packet* p = received(header(2, 1, 1, TVEX_HDR_CONNECTREQUEST, 0));
  std::int32_t sent = 0;
  EXPECT_EQ(readUdpHeader(p, 3, nullptr, &sent), eTVex_HeaderSizeMismatch);
  EXPECT_EQ(sent, 2);
  delete p;

  // The wire value is compared as a signed 32-bit number.
  p = received(header(-56, 0, 0, TVEX_HDR_CONNECTREQUEST, 0));
  // -56 travels as 0xFFFFFFC8. Compared as unsigned it would be 4294967240 and never equal the
  // local width.
  EXPECT_EQ(readUdpHeader(p, -56, nullptr, nullptr), eTVex_HeaderOk);
  delete p;
}

// The lookup runs once and fails, so the packet keeps the destination id from the wire, 5, and no
// reply port is filled in.
TEST(UdpHeaderReader, RequestWithoutListenerIsAnOrdinaryPacket) {
  Listener nobody;
  nobody.ids = {4};
  TVex_Packet* p = received(header(3, 2, 5, TVEX_HDR_DISCOVERREQUEST, 5000));
  ASSERT_EQ(readUdpHeader(p, 3, &nobody, nullptr), eTVex_HeaderOk);
  EXPECT_EQ(nobody.lookups, 1);
  EXPECT_EQ(p->m_broadcast, TVEX_PACKET_ORDINARY);
  EXPECT_EQ(p->m_destination.getControlID(), 5);
  EXPECT_EQ(p->m_destination.getPort(), 0);
  delete p;
}

// Id 0 is registered, so a lookup would succeed. Zero lookups shows that the port is checked
// first.
TEST(UdpHeaderReader, RequestNamingPortZeroIsDropped) {
  Listener all;
  all.ids = {0};
  TVex_Packet* p = received(header(0, 0, 0, TVEX_HDR_DISCOVERREQUEST, 0));
  EXPECT_EQ(readUdpHeader(p, 0, &all, nullptr), eTVex_HeaderBadRequester);
  EXPECT_EQ(all.lookups, 0);
  delete p;
}

// Every header cut short by one bit or more is refused, never read as zeros.
TEST(UdpHeaderReader, DropsEveryTruncatedHeader) {
  for (const Golden& g : kGolden) {
    TVex_Packet full(static_cast<std::uint16_t>(64));
    writeUdpHeader(&full, g.size, g.src, g.dst, g.flags, g.port);
    // The responder's port counts as part of a reply header, so cuts inside it must be refused
    // too.
    if (g.replyPort >= 0) full.m_stream->addInt(static_cast<std::uint32_t>(g.replyPort), 16);
    std::uint32_t bits = full.m_stream->getBitCount();
    for (std::uint32_t k = 0; k < bits; ++k) {
      TVex_BitStream cut(64);
      // The previous round moved the read position, so each copy of the first k bits has to start
      // from a rewound stream.
      full.m_stream->setReadState(BitStreamState{0, 0});
      for (std::uint32_t i = 0; i < k; ++i) cut.addInt(full.m_stream->getInt(1), 1);
      Listener everyone;
      // Covers the source ids in the table, so any lookup made on a half-read request would find a
      // listener and show up in the count.
      everyone.ids = {0, 2, 5};
      TVex_Packet* p = received(serialised(cut));
      EXPECT_EQ(readUdpHeader(p, g.size, &everyone, nullptr), eTVex_HeaderShort) << g.name << " cut to " << k;
      EXPECT_EQ(everyone.lookups, 0) << g.name << " cut to " << k;
      delete p;
    }
  }
}

// A null stream gives the same result as a header cut to nothing, without a crash.
TEST(UdpHeaderReader, PacketWithoutStreamIsShort) {
  TVex_Packet p(static_cast<TVex_BitStream*>(nullptr));
  EXPECT_EQ(readUdpHeader(&p, 0, nullptr, nullptr), eTVex_HeaderShort);
}

// A width of 8 writes 200 as exactly eight bits. A zero or negative width writes nothing, so both
// calls leave the second stream empty.
TEST(LocalHeader, OnlyTheDestinationId) {
  TVex_BitStream s(8);
  writeLocalHeader(&s, 8, 200);
  EXPECT_EQ(s.getBitCount(), 8u);
  EXPECT_EQ(s.getInt(8), 200u);
  TVex_BitStream none(8);
  writeLocalHeader(&none, 0, 200);
  writeLocalHeader(&none, -3, 200);
  EXPECT_EQ(none.getBitCount(), 0u);
}

// The size follows the stream: 16 bits take two bytes plus one for the length prefix, giving 3. A
// packet without a stream has size 0.
TEST(Packet, FreshFieldsAndSize) {
  TVex_Packet p(static_cast<std::uint16_t>(32));
  EXPECT_EQ(p.m_header, nullptr);
  EXPECT_EQ(p.m_time, 0u);
  EXPECT_EQ(p.m_broadcast, 0);
  EXPECT_EQ(p.m_replyPort, 0);
  EXPECT_EQ(p.m_kind, 0);
  EXPECT_EQ(p.m_packetType, 0);
  EXPECT_EQ(p.getSize(), p.m_stream->getSizeHint());
  p.m_stream->addInt(0x1234, 16);
  EXPECT_EQ(p.getSize(), 3);
  TVex_Packet empty(static_cast<TVex_BitStream*>(nullptr));
  EXPECT_EQ(empty.getSize(), 0);
}

// Under the leak checker: the stream goes with the packet, m_header stays.
TEST(Packet, OwnsItsStreamButNotItsHeader) {
  TVex_BitStream* header = new TVex_BitStream(8);
  TVex_Packet* p = new TVex_Packet(new TVex_BitStream(8));
  // m_header is only borrowed. If the packet deleted it, the write below would touch freed memory
  // and the final delete would free it twice.
  p->m_header = header;
  delete p;
  header->addInt(3, 2);  // still alive
  EXPECT_EQ(header->getBitCount(), 2u);
  delete header;
}

}  // namespace
