// One datagram on its way through the library: its bits, where it comes
// from, where it goes, when it arrived, and the marks sockets, control and
// connection leave on it. Whoever holds the pointer owns the packet.
#ifndef TARNVEX_PACKET_H
#define TARNVEX_PACKET_H

#include <cstdint>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_export.h"

// Values of TVex_Packet::m_broadcast.
enum {
  TVEX_PACKET_ORDINARY = 0,
  TVEX_PACKET_DISCOVERREQUEST = 1,
  TVEX_PACKET_DISCOVERREPLY = 2
};

class TVex_Packet {
 public:
  TVEX_DECLARE_ALLOCATORS

  // Takes the stream over (null: a packet without data).
  explicit TVex_Packet(TVex_BitStream* stream);
  // A new stream whose byte budget is size; fatal when it cannot be had.
  explicit TVex_Packet(std::uint16_t size);
  // Deletes the stream, not m_header: that belongs to whoever set it.
  ~TVex_Packet();

  // One owner: a copy would delete the stream twice.
  TVex_Packet(const TVex_Packet&) = delete;
  TVex_Packet& operator=(const TVex_Packet&) = delete;

  TVex_BitStream* getData() const { return m_stream; }
  // Serialised size of the stream; 0 without one.
  std::uint16_t getSize() const { return m_stream ? m_stream->getSizeHint() : 0; }
  TVex_Address* getSourceAddress() { return &m_source; }
  TVex_Address* getDestinationAddress() { return &m_destination; }
  void setSourceAddress(const TVex_Address& a) { m_source = a; }
  void setDestinationAddress(const TVex_Address& a) { m_destination = a; }
  std::uint32_t getTime() const { return m_time; }
  void setTime(std::uint32_t ms) { m_time = ms; }

  TVex_BitStream* m_stream;
  // Header of an outgoing packet whose sequence header is deferred; not
  // owned by the packet.
  TVex_BitStream* m_header;
  TVex_Address m_source;
  TVex_Address m_destination;
  std::uint32_t m_time;         // ms: arrival, or due time under simulated lag
  std::int32_t m_broadcast;     // TVEX_PACKET_*
  std::uint16_t m_replyPort;    // received discover request: the listener's reply port
  std::int32_t m_kind;          // connection packet kind: 1 sequenced, 2 unsequenced
  std::int32_t m_packetType;    // connection packet type 1 to 11
};

#endif
