// The transports' common interface and the socket header: the first bits of
// every datagram, which carry control ids (so that several controls can share
// one socket) and the discovery fields.
#ifndef TARNVEX_SOCKET_H
#define TARNVEX_SOCKET_H

#include <atomic>
#include <cstdint>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"

class TVex_BitStream;
class TVex_Packet;

// Flags of addPacketHeader. Kept apart from the packet's TVEX_PACKET_* marks,
// although the values agree.
enum {
  TVEX_HDR_DISCOVERREQUEST = 1,
  TVEX_HDR_DISCOVERREPLY = 2,
  TVEX_HDR_CONNECTREQUEST = 8  // the sender's control-id size travels for checking
};

class TVex_Socket {
 public:
  TVEX_DECLARE_ALLOCATORS

  TVex_Socket();
  virtual ~TVex_Socket();

  TVex_Socket(const TVex_Socket&) = delete;
  TVex_Socket& operator=(const TVex_Socket&) = delete;

  // Sends one complete packet. See each transport for who owns it afterwards.
  virtual bool sendPacket(TVex_Packet* packet) = 0;
  // Whether a received packet for this control id is queued.
  virtual bool hasPacket(bool dontWait, std::uint8_t controlID) = 0;
  // The oldest queued packet for this control id, read position after the
  // socket header; the caller owns it. Null when there is none.
  virtual TVex_Packet* getPacket(std::uint8_t controlID) = 0;
  // Writes the socket header into the packet's empty stream.
  virtual bool addPacketHeader(TVex_Packet* packet, std::uint8_t srcID, std::uint8_t dstID, int flags) = 0;

  std::uint16_t getPort() const { return m_address.getPort(); }
  void setControlIDSize(std::int8_t n) {
    m_controlIDSize.store(n, std::memory_order_relaxed);
    m_controlIDSizeFixed = true;
  }
  std::int8_t getControlIDSize() const { return m_controlIDSize.load(std::memory_order_relaxed); }

  eTVex_AddressType m_socketType;  // eTVex_AddressLocal or eTVex_AddressUDP
  std::uint16_t m_refCount;        // holders; kept by the registry
  TVex_Address m_address;          // only its port is used
  // Bits per control id in this socket's headers; below 1 no ids are written
  // or read and every packet is for every control. Atomic: the reader thread
  // parses headers with it while a control may set it.
  std::atomic<std::int8_t> m_controlIDSize;
  bool m_controlIDSizeFixed;       // a control has chosen the size
};

// Socket header of UDP datagrams, over the bit stream, without any socket,
// so that it can be tested and fuzzed alone.

// Writes the header for the sending socket's size and port. With size > 0
// it also sets the control id of the packet's source address to srcID. The
// packet must have a stream.
void writeUdpHeader(TVex_Packet* packet, std::int8_t size, std::uint8_t srcID, std::uint8_t dstID, int flags,
                    std::uint16_t ownPort);

// Discover listeners of the receiving socket: whether the control id listens,
// and the port its answers should name.
class TVex_DiscoverListeners {
 public:
  virtual bool findListener(std::uint8_t controlID, std::uint16_t* replyPort) = 0;

 protected:
  ~TVex_DiscoverListeners() = default;
};

enum eTVex_HeaderResult {
  eTVex_HeaderOk = 0,
  eTVex_HeaderShort,         // the datagram ends inside the header
  eTVex_HeaderSizeMismatch,  // the sender's control-id size differs from ours
  eTVex_HeaderBadRequester   // a discover request that names port 0 to answer
};

// Reads the header of a received packet whose stream is positioned at its
// start, for a receiving socket of the given size. Fills the control ids of
// both addresses and, for discovery, m_broadcast, m_replyPort and the address
// to answer (or the responder's port). Anything but eTVex_HeaderOk means the
// packet must be dropped; *receivedSize is the size a mismatching sender sent.
// *connectRequest, when given, tells whether the header is a connection
// request's.
eTVex_HeaderResult readUdpHeader(TVex_Packet* packet, std::int8_t size, TVex_DiscoverListeners* listeners,
                                 std::int32_t* receivedSize, bool* connectRequest = nullptr);

// Local header: the destination id over size bits, nothing when size < 1.
void writeLocalHeader(TVex_BitStream* stream, std::int8_t size, std::uint8_t dstID);

#endif
