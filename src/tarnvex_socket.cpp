/*
 * Writes and parses the bits that precede the payload of each datagram, and the shorter header of
 * local packets. writeUdpHeader() and readUdpHeader() mirror each other field by field, so a
 * change of order or width in one must be made in the other. The reader also turns discovery
 * fields into packet marks and addresses, asking the listener table whether a request has someone
 * to answer it. Both work on the packet's stream alone and touch no socket.
 */
#include "tarnvex_socket.h"

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"

TVEX_DEFINE_ALLOCATORS(TVex_Socket)

namespace {
constexpr std::uint8_t kSizeBits = 32;
constexpr std::uint8_t kPortBits = 16;
}  // namespace

TVex_Socket::TVex_Socket()
    : m_socketType(eTVex_AddressIPNoTransport), m_refCount(0), m_controlIDSize(0), m_controlIDSizeFixed(false) {}

TVex_Socket::~TVex_Socket() = default;

// An ordinary packet costs one bit plus the ids. With size 2, a connection request takes 1 + 1 +
// 32 + 2 + 2 + 1 = 39 bits, and a discover request 58, as it adds the request bit, the requester's
// id and its port.
void writeUdpHeader(TVex_Packet* packet, std::int8_t size, std::uint8_t srcID, std::uint8_t dstID, int flags,
                    std::uint16_t ownPort) {
  TVex_BitStream* s = packet->m_stream;
  bool flagged = flags != 0;
  s->addBool(flagged);
  if (flagged) {
    // Requests carry the sender's size so that the receiver can refuse a
    // mismatch instead of misreading every id.
    bool sizePresent = (flags & (TVEX_HDR_CONNECTREQUEST | TVEX_HDR_DISCOVERREQUEST)) != 0;
    s->addBool(sizePresent);
    // Widened with its sign, so a negative size survives the trip: -1 travels as 0xFFFFFFFF and is
    // read back as -1.
    if (sizePresent) s->addInt(static_cast<std::uint32_t>(static_cast<std::int32_t>(size)), kSizeBits);
  }
  if (size > 0) {
    std::uint8_t bits = static_cast<std::uint8_t>(size);
    s->addInt(dstID, bits);
    s->addInt(srcID, bits);
    packet->m_source.setControlID(srcID);
  }
  if (!flagged) return;
  bool request = flags == TVEX_HDR_DISCOVERREQUEST;
  bool discovery = request || flags == TVEX_HDR_DISCOVERREPLY;
  s->addBool(discovery);
  if (!discovery) return;
  s->addBool(request);
  if (!request) return;  // the reply's writer appends the responder's port
  if (size > 0) s->addInt(srcID, static_cast<std::uint8_t>(size));
  s->addInt(ownPort, kPortBits);
}

eTVex_HeaderResult readUdpHeader(TVex_Packet* packet, std::int8_t size, TVex_DiscoverListeners* listeners,
                                 std::int32_t* receivedSize, bool* connectRequest) {
  if (connectRequest) *connectRequest = false;
  TVex_BitStream* s = packet->m_stream;
  if (!s) return eTVex_HeaderShort;
  bool flagged = s->getBool();
  // The second bit exists only after a set first one; the short circuit keeps an ordinary packet's
  // id bits from being consumed here.
  bool sizePresent = flagged && s->getBool();
  if (sizePresent) {
    std::int32_t sent = static_cast<std::int32_t>(s->getInt(kSizeBits));
    // Tested before the comparison, so that a truncated size is reported as a short header and not
    // as a mismatch.
    if (s->hasReadFailed()) return eTVex_HeaderShort;
    if (sent != size) {
      if (receivedSize) *receivedSize = sent;
      return eTVex_HeaderSizeMismatch;
    }
  }
  if (size > 0) {
    std::uint8_t bits = static_cast<std::uint8_t>(size);
    packet->m_destination.setControlID(static_cast<std::uint8_t>(s->getInt(bits)));
    packet->m_source.setControlID(static_cast<std::uint8_t>(s->getInt(bits)));
  }
  bool discovery = flagged && s->getBool();
  // Only connection requests carry the size without being discovery.
  if (connectRequest) *connectRequest = sizePresent && !discovery && !s->hasReadFailed();
  if (discovery) {
    if (s->getBool()) {
      std::uint8_t requesterID = size > 0 ? static_cast<std::uint8_t>(s->getInt(static_cast<std::uint8_t>(size))) : 0;
      std::uint16_t requesterPort = static_cast<std::uint16_t>(s->getInt(kPortBits));
      if (s->hasReadFailed()) return eTVex_HeaderShort;
      // Port 0 names no one to answer; refusing it also keeps a forged
      // request from aiming the reply at an arbitrary service.
      if (requesterPort == 0) return eTVex_HeaderBadRequester;
      std::uint16_t replyPort = 0;
      // Without a listener the result is still Ok, but the packet gets no request mark and no
      // reply address.
      if (listeners && listeners->findListener(requesterID, &replyPort)) {
        packet->m_broadcast = TVEX_PACKET_DISCOVERREQUEST;
        // The answer goes to the IP address the datagram came from, with the port and control id
        // named in the header. This replaces the destination id read above.
        packet->m_destination = packet->m_source;
        packet->m_destination.setPort(requesterPort);
        packet->m_destination.setControlID(requesterID);
        packet->m_replyPort = replyPort;
      }
    } else {
      packet->m_broadcast = TVEX_PACKET_DISCOVERREPLY;
      // The responder names its port in the header, and it replaces the source port only when all
      // 16 bits were there.
      std::uint16_t port = static_cast<std::uint16_t>(s->getInt(kPortBits));
      if (!s->hasReadFailed()) packet->m_source.setPort(port);
    }
  }
  return s->hasReadFailed() ? eTVex_HeaderShort : eTVex_HeaderOk;
}

void writeLocalHeader(TVex_BitStream* stream, std::int8_t size, std::uint8_t dstID) {
  if (size >= 1) stream->addInt(dstID, static_cast<std::uint8_t>(size));
}
