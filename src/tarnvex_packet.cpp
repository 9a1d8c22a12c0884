#include "tarnvex_packet.h"

#include "tarnvex_core.h"

TVEX_DEFINE_ALLOCATORS(TVex_Packet)

TVex_Packet::TVex_Packet(TVex_BitStream* stream)
    : m_stream(stream), m_header(nullptr), m_time(0), m_broadcast(TVEX_PACKET_ORDINARY), m_replyPort(0), m_kind(0),
      m_packetType(0) {}

TVex_Packet::TVex_Packet(std::uint16_t size) : TVex_Packet(static_cast<TVex_BitStream*>(nullptr)) {
  m_stream = new TVex_BitStream(size);
  if (!m_stream) fatalError("TVex_Packet:: out of memory");
}

TVex_Packet::~TVex_Packet() {
  delete m_stream;
  m_stream = nullptr;
}
