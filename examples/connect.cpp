// A server and two clients in one process, talking over UDP on 127.0.0.1.
//
// The clients connect with their name as request data, the server accepts
// and answers with a greeting, each client sends a reliable chat line and a
// few unreliable position updates, the server echoes every chat line back,
// then the clients disconnect. Every callback prints what happened.
#include <cstdio>
#include <cstring>

#include "tarnvex/tarnvex.h"

namespace {

const unsigned short kServerPort = 41990;

class Peer : public TVex_Control {
 public:
  explicit Peer(const char* name) : m_name(name) { TVex_setDebugName(name); }

  int accepted = 0;
  int closed = 0;
  int chats = 0;

  void onConnectResult(std::uint32_t id, int result, TVex_BitStream* data) override {
    char greeting[64] = "";
    data->getString(greeting, sizeof(greeting));
    std::printf("[%s] connection %u: result %d, server says \"%s\"\n", m_name, unsigned(id), result, greeting);
    if (result == TVEX_CONNECT_ACCEPTED) ++accepted;
  }

  bool onConnectionRequest(std::uint32_t id, TVex_BitStream* request, TVex_BitStream* reply) override {
    char who[64] = "";
    request->getString(who, sizeof(who));
    std::printf("[%s] connection %u: request from \"%s\"\n", m_name, unsigned(id), who);
    char greeting[96];
    std::snprintf(greeting, sizeof(greeting), "welcome, %s", who);
    reply->addString(greeting);
    return true;
  }

  void onConnectionSpawned(std::uint32_t id) override {
    std::printf("[%s] connection %u: established\n", m_name, unsigned(id));
  }

  void onConnectionClosed(std::uint32_t id, int reason, TVex_BitStream*) override {
    std::printf("[%s] connection %u: closed, reason %d\n", m_name, unsigned(id), reason);
    ++closed;
  }

  void onDataReceived(std::uint32_t id, TVex_BitStream* data) override {
    if (data->getBool()) {
      // A chat line: the server echoes it back reliably.
      char line[128] = "";
      data->getString(line, sizeof(line));
      std::printf("[%s] connection %u: chat \"%s\"\n", m_name, unsigned(id), line);
      ++chats;
      if (m_isServer) {
        TVex_BitStream* echo = new TVex_BitStream(64);
        echo->addBool(true);
        echo->addString(line);
        TVex_sendData(id, echo, eTVex_ReliableOrdered);
      }
    } else {
      float x = data->getFloat(23), y = data->getFloat(23);
      std::printf("[%s] connection %u: position %.1f %.1f\n", m_name, unsigned(id), x, y);
    }
  }

  // Not used in this example.
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}

  void printStats(std::uint32_t id) const {
    const TVex_ConnStats& s = TVex_getConnectionStats(id);
    std::printf("[%s] connection %u: ping %u ms, last second sent %u packets / %u bytes, received %u packets / "
                "%u bytes, %u bytes received in total\n",
                m_name, unsigned(id), unsigned(s.averagePing), unsigned(s.packetsSentPerSecond),
                unsigned(s.bytesSentPerSecond), unsigned(s.packetsReceivedPerSecond),
                unsigned(s.bytesReceivedPerSecond), unsigned(s.totalBytesReceived));
  }

  bool m_isServer = false;

 private:
  const char* m_name;
};

// Runs every control's main loop, about 100 times a second, until done()
// holds or the time runs out.
template <class Done>
bool run(Peer* const* peers, int n, Done done, std::uint32_t ms) {
  std::uint32_t start = TarnVex::getTime();
  while (!done()) {
    if (TarnVex::getTime() - start > ms) return false;
    for (int i = 0; i < n; ++i) peers[i]->TVex_processInput(eTVex_NoBlock);
    for (int i = 0; i < n; ++i) peers[i]->TVex_processOutput();
    TarnVex::Sleep(10);
  }
  return true;
}

}  // namespace

int main() {
  TarnVex library;
  if (!library.Init()) return 1;
  library.setLogLevel(0);  // errors and warnings only

  Peer server("server"), alice("alice"), bob("bob");
  server.m_isServer = true;
  if (!server.TVex_initSockets(true, kServerPort, 0, 0) || !alice.TVex_initSockets(true, 0, 0, 0) ||
      !bob.TVex_initSockets(true, 0, 0, 0)) {
    std::printf("could not open the UDP sockets\n");
    return 1;
  }
  Peer* all[] = {&server, &alice, &bob};

  TVex_Address address;
  address.setAddress(eTVex_AddressUDP, 0, "127.0.0.1:41990");
  std::uint32_t ids[2];
  Peer* clients[] = {&alice, &bob};
  for (int i = 0; i < 2; ++i) {
    TVex_BitStream* request = new TVex_BitStream(32);
    request->addString(i == 0 ? "alice" : "bob");
    ids[i] = clients[i]->TVex_Connect(address, request);
  }
  if (!run(all, 3, [&] { return alice.accepted && bob.accepted; }, 5000)) {
    std::printf("the clients did not connect\n");
    return 1;
  }

  for (int i = 0; i < 2; ++i) {
    TVex_BitStream* chat = new TVex_BitStream(64);
    chat->addBool(true);
    chat->addString(i == 0 ? "hello from alice" : "bob here");
    clients[i]->TVex_sendData(ids[i], chat, eTVex_ReliableOrdered);
    for (int k = 0; k < 3; ++k) {
      TVex_BitStream* pos = new TVex_BitStream(16);
      pos->addBool(false);
      pos->addFloat(float(10 * i + k), 23);
      pos->addFloat(float(k) * 0.5f, 23);
      clients[i]->TVex_sendData(ids[i], pos, eTVex_Unreliable);
    }
  }
  // Each client gets its own line back; the server has seen both.
  if (!run(all, 3, [&] { return alice.chats == 1 && bob.chats == 1 && server.chats == 2; }, 5000)) {
    std::printf("the chat lines did not arrive\n");
    return 1;
  }
  // Let a second of traffic pass so that the per-second statistics fill.
  run(all, 3, [] { return false; }, 1100);
  alice.printStats(ids[0]);
  bob.printStats(ids[1]);
  server.printStats(1);
  server.printStats(2);

  alice.TVex_Disconnect(ids[0], nullptr);
  bob.TVex_Disconnect(ids[1], nullptr);
  if (!run(all, 3, [&] { return alice.closed && bob.closed && server.closed == 2; }, 5000)) {
    std::printf("the clients did not disconnect cleanly\n");
    return 1;
  }
  std::printf("done\n");
  return 0;
}
