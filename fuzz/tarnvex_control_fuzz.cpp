// Feeds the input as a sequence of datagrams into a server control that has
// one established connection and one half-open one (accept sent, never
// acknowledged). Each record: a selector byte (source and clock step), a
// length byte, then that many bytes of datagram, read after the socket
// header. Between records the main loops run, so state carries over from one
// datagram to the next.
#include <cstddef>
#include <cstdint>

#include "fuzz_controls.h"
#include "tarnvex/tarnvex.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"

namespace {

class Quiet : public TVex_Control {
 public:
  int closed = 0;
  void onConnectResult(std::uint32_t, int, TVex_BitStream* d) override { d->skipBits(d->getBitCount()); }
  bool onConnectionRequest(std::uint32_t, TVex_BitStream* r, TVex_BitStream* reply) override {
    reply->addBitStream(r, false);
    return true;
  }
  void onConnectionSpawned(std::uint32_t) override {}
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override { ++closed; }
  bool onTarnRequest(std::uint32_t, std::uint8_t level, TVex_BitStream*) override { return level & 1; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t id, TVex_BitStream* d) override {
    // Echo reliable data back, as a game server might.
    if (d->getBitCount() % 3 == 0) TVex_sendData(id, d->Duplicate(), eTVex_ReliableOrdered);
  }
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

constexpr std::uint16_t kServerPort = 1;
constexpr std::uint16_t kClientPort = 2;
constexpr std::uint16_t kHalfOpenPort = 3;
constexpr std::uint16_t kFirstStrangerPort = 10;

void loop(Quiet* a, Quiet* b, std::uint32_t ms) {
  a->TVex_processInput(eTVex_NoBlock);
  if (b) b->TVex_processInput(eTVex_NoBlock);
  a->TVex_processOutput();
  if (b) b->TVex_processOutput();
  tvexSetTimeOffsetForTesting(tvexGetTimeOffsetForTesting() + ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  library();
  tvexSetTimeOffsetForTesting(0);
  Quiet server, client;
  server.TVex_initSockets(false, 0, kServerPort, 0);
  client.TVex_initSockets(false, 0, kClientPort, 0);
  std::uint32_t id = client.TVex_Connect(local(kServerPort), nullptr);
  for (int i = 0; i < 6; ++i) loop(&server, &client, 10);
  TVex_BitStream* hello = new TVex_BitStream(8);
  hello->addInt(5, 3);
  client.TVex_sendData(id, hello, eTVex_ReliableOrdered);
  {
    // Accepted, then its client vanishes: the accept is never acknowledged.
    Quiet half;
    half.TVex_initSockets(false, 0, kHalfOpenPort, 0);
    half.TVex_Connect(local(kServerPort), nullptr);
    half.TVex_processOutput();
    server.TVex_processInput(eTVex_NoBlock);
  }
  TVex_Control_Private* sp = TVex_Control_Private::of(&server);

  std::size_t at = 0;
  while (at + 2 <= size) {
    std::uint8_t selector = data[at];
    std::size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    TVex_BitStream* bs = new TVex_BitStream(std::uint16_t(len + 1));
    std::uint32_t trim = (selector >> 5) & 7;
    for (std::size_t i = 0; i < len; ++i) {
      bool last = i + 1 == len;
      bs->addInt(data[at + i], std::uint8_t(last && trim ? 8 - trim : 8));
    }
    at += len;
    TVex_Packet* p = new TVex_Packet(bs);
    std::uint16_t port = kClientPort;
    switch (selector & 3) {
      case 1: port = kHalfOpenPort; break;
      case 2: port = std::uint16_t(kFirstStrangerPort + ((selector >> 2) & 7)); break;
      default: break;
    }
    *p->getSourceAddress() = local(port);
    p->setTime(TarnVex::getTime());
    sp->processPacket(p);
    delete p;
    // Bit 4 set: a long pause, so resends and timeouts run too.
    loop(&server, &client, (selector & 0x10) ? 4500 : 7);
  }
  for (int i = 0; i < 4; ++i) loop(&server, &client, 30);
  tvexSetTimeOffsetForTesting(0);
  return 0;
}
