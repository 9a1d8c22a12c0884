// Received datagram -> Deserialize -> socket header, as the UDP reader does.
//
// Input: [control byte][datagram]. The control byte picks the receiving
// socket's control-id size (low nibble, 0 to 8; 9 to 15 fold to a negative
// size) and which control ids listen for discover requests (high nibble).
#include <cstdint>

#include "fuzz_script.h"
#include "tarnvex_packet.h"
#include "tarnvex_socket.h"

namespace {

struct Listeners final : TVex_DiscoverListeners {
  std::uint8_t mask;
  bool findListener(std::uint8_t id, std::uint16_t* replyPort) override {
    if (id >= 4 || !(mask & (1u << id))) return false;
    *replyPort = static_cast<std::uint16_t>(1000 + id);
    return true;
  }
};

struct Outcome {
  eTVex_HeaderResult result;
  std::int32_t broadcast;
  std::uint8_t dst, src;
  std::uint16_t sourcePort, destinationPort, replyPort;
};

Outcome parse(const std::uint8_t* data, std::size_t size, std::int8_t idSize, std::uint8_t mask) {
  TVex_Packet packet(static_cast<std::uint16_t>(size));
  packet.m_source.setType(eTVex_AddressUDP);
  packet.m_source.setIP(127, 0, 0, 1);
  packet.m_source.setPort(9);
  Outcome o{eTVex_HeaderShort, -1, 0, 0, 0, 0, 0};
  if (!packet.m_stream->Deserialize(reinterpret_cast<const char*>(data), static_cast<std::uint16_t>(size))) return o;
  packet.m_stream->setReadState(BitStreamState{0, 0});
  Listeners listeners;
  listeners.mask = mask;
  std::int32_t sent = 0;
  o.result = readUdpHeader(&packet, idSize, &listeners, &sent);
  o.broadcast = packet.m_broadcast;
  o.dst = packet.m_destination.getControlID();
  o.src = packet.m_source.getControlID();
  o.sourcePort = packet.m_source.getPort();
  o.destinationPort = packet.m_destination.getPort();
  o.replyPort = packet.m_replyPort;
  FUZZ_CHECK(o.broadcast >= 0 && o.broadcast <= 2);
  if (o.result == eTVex_HeaderOk) {
    // An accepted header never reads past the datagram.
    FUZZ_CHECK(!packet.m_stream->hasReadFailed());
    FUZZ_CHECK(o.broadcast != 1 || (o.destinationPort != 0 && o.replyPort == 1000 + (idSize > 0 ? o.dst : 0)));
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4200) return 0;
  std::uint8_t nibble = data[0] & 0x0F;
  std::int8_t idSize = nibble <= 8 ? static_cast<std::int8_t>(nibble) : static_cast<std::int8_t>(-nibble);
  std::uint8_t mask = data[0] >> 4;
  Outcome a = parse(data + 1, size - 1, idSize, mask);
  Outcome b = parse(data + 1, size - 1, idSize, mask);
  FUZZ_CHECK(a.result == b.result && a.broadcast == b.broadcast && a.dst == b.dst && a.src == b.src &&
        a.sourcePort == b.sourcePort && a.destinationPort == b.destinationPort && a.replyPort == b.replyPort);
  return 0;
}
