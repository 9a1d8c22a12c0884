// Reliable-ordered traffic from one control to another over UDP on
// 127.0.0.1, at raised rate limits (1000 packets of up to 900 bytes a
// second, no upstream limit), in real time.
//
//   build/bench/tarnvex_reliable_udp_bench [--benchmark_filter=/100]
//
// Per message size: items_per_second is messages delivered per second,
// wire_per_app_byte the bytes both sides put on the wire (data, acks,
// headers) per application byte, cpu_per_msg the process CPU time (all
// threads, the socket reader included) per message. The loop runs a frame
// a millisecond, as often as the pacing sends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "tarnvex/tarnvex.h"

namespace {

constexpr std::uint16_t kServerPort = 44490;
constexpr int kBatch = 2000;

void quiet(const char*) {}

// Counts what a connection put on the wire across its per-second rolls.
class WireCounter {
 public:
  void sample(const TVex_ConnStats& s) {
    if (m_started && s.rollTime != m_rollTime) m_rolled += s.bytesSentPerSecond;
    m_started = true;
    m_rollTime = s.rollTime;
    m_running = s.bytesSentThisSecond;
  }
  std::uint64_t bytes() const { return m_rolled + m_running; }

 private:
  bool m_started = false;
  std::uint32_t m_rollTime = 0;
  std::uint64_t m_rolled = 0;
  std::uint64_t m_running = 0;
};

class Endpoint : public TVex_Control {
 public:
  std::uint64_t received = 0;
  std::uint32_t spawned = 0;
  std::uint32_t connected = 0;
  void onConnectResult(std::uint32_t id, int result, TVex_BitStream*) override {
    if (result == TVEX_CONNECT_ACCEPTED) connected = id;
  }
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return true; }
  void onConnectionSpawned(std::uint32_t id) override { spawned = id; }
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override {}
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t, TVex_BitStream*) override { ++received; }
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

void pumpOnce(Endpoint& a, Endpoint& b) {
  a.TVex_processInput(eTVex_NoBlock);
  b.TVex_processInput(eTVex_NoBlock);
  a.TVex_processOutput();
  b.TVex_processOutput();
}

void ReliableOrderedUdp(benchmark::State& state) {
  const std::uint32_t messageBytes = std::uint32_t(state.range(0));
  TarnVex lib(quiet);
  lib.setLogLevel(0);
  lib.Init();
  auto server = std::make_unique<Endpoint>();
  auto client = std::make_unique<Endpoint>();
  if (!server->TVex_initSockets(true, kServerPort, 0, 0) || !client->TVex_initSockets(true, 0, 0, 0)) {
    state.SkipWithError("UDP sockets not available");
    return;
  }
  for (Endpoint* e : {server.get(), client.get()}) e->TVex_setUpstreamLimit(0, 0);
  TVex_Address address;
  address.setAddress(eTVex_AddressUDP, 0, "127.0.0.1:44490");
  std::uint32_t id = client->TVex_Connect(address, nullptr);
  for (int i = 0; i < 100000 && !(client->connected && server->spawned); ++i) {
    pumpOnce(*client, *server);
    TarnVex::Sleep(1);
  }
  if (!client->connected || !server->spawned) {
    state.SkipWithError("no connection");
    return;
  }
  client->TVex_requestDownstreamLimit(id, 1000, 900);
  server->TVex_requestDownstreamLimit(server->spawned, 1000, 900);
  // Past the rate requests and the bandwidth split that follows them.
  for (std::uint32_t t0 = TarnVex::getTime(); TarnVex::getTime() - t0 < 1500;) pumpOnce(*client, *server);

  WireCounter clientWire, serverWire;
  clientWire.sample(client->TVex_getConnectionStats(id));
  serverWire.sample(server->TVex_getConnectionStats(server->spawned));
  std::uint64_t wire0 = clientWire.bytes() + serverWire.bytes();
  std::uint64_t messages = 0;
  std::clock_t cpu0 = std::clock();
  for (auto _ : state) {
    std::uint64_t target = server->received + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      auto* bs = new TVex_BitStream(std::uint16_t(messageBytes));
      for (std::uint32_t b = 0; b < messageBytes; ++b) bs->addInt(b & 0xFF, 8);
      client->TVex_sendData(id, bs, eTVex_ReliableOrdered);
    }
    while (server->received < target) {
      // A frame a millisecond: the pacing sends no more often.
      TarnVex::Sleep(1);
      pumpOnce(*client, *server);
      clientWire.sample(client->TVex_getConnectionStats(id));
      serverWire.sample(server->TVex_getConnectionStats(server->spawned));
    }
    messages += kBatch;
  }
  double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  double wire = double(clientWire.bytes() + serverWire.bytes() - wire0);
  state.SetItemsProcessed(std::int64_t(messages));
  state.counters["wire_per_app_byte"] = wire / double(messages * messageBytes);
  state.counters["cpu_per_msg"] = benchmark::Counter(cpu / double(messages));
  client->TVex_Disconnect(id, nullptr);
  for (int i = 0; i < 200; ++i) pumpOnce(*client, *server);
}

BENCHMARK(ReliableOrderedUdp)->Arg(16)->Arg(100)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
