// How much log a hostile peer gets out of the library per byte it sends.
//
// RemovalNoticeFlood: a connected peer sends data packets whose node section
// is only removal notices for node 0, which never exists, about 1000 bytes a
// datagram. Each datagram is serialised as it would leave the peer (its
// bytes are what is counted as received) and read back the way the socket
// reader does, then handed to the server's control.
//
// RandomBytesFromAnyone: random datagrams of random length from a socket the
// server never heard of, over UDP on 127.0.0.1 (run inside `unshare -n`),
// as fast as the sender manages, with the server's main loop running.
//
// Both print the log written (bytes of the log file), the bytes received,
// log bytes per received byte and log bytes per second.
//
// ConnectionLineBelowTheLevel: the main loop's cost of a line the level
// filters out. BandwidthSplitOf2000: the log one split writes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_bandwidth.h"
#include "tarnvex_connection.h"
#include "tarnvex_connection_wire.h"
#include "tarnvex_control_private.h"
#include "tarnvex_packet.h"
#include "tarnvex_platform.h"

namespace {

class QuietControl : public TVex_Control {
 public:
  explicit QuietControl(const char* name) { TVex_setDebugName(name); }
  int spawned = 0;
  void onConnectResult(std::uint32_t, int, TVex_BitStream*) override {}
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return true; }
  void onConnectionSpawned(std::uint32_t) override { ++spawned; }
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override {}
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t, TVex_BitStream*) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

void step(TVex_Control* c) {
  c->TVex_processInput(eTVex_NoBlock);
  c->TVex_processReplicators(TarnVex::getTime());
  c->TVex_processOutput();
}

std::string logName(const char* tag) {
  return (std::filesystem::temp_directory_path() / ("tarnvex_log_flood_" + std::string(tag) + "_" +
                                                     std::to_string(tvex_platform::tickMs()) + ".log"))
      .string();
}

std::uint64_t sizeOf(const std::string& name) {
  std::error_code ec;
  std::uintmax_t n = std::filesystem::file_size(name, ec);
  return ec ? 0 : std::uint64_t(n);
}

// received: the bytes of the datagrams sent to the server.
void report(benchmark::State& state, const char* what, std::uint64_t logBytes, std::uint64_t received, double seconds) {
  state.counters["log_bytes"] = double(logBytes);
  state.counters["received_bytes"] = double(received);
  state.counters["log_per_received_byte"] = received ? double(logBytes) / double(received) : 0.0;
  state.counters["log_bytes_per_s"] = seconds > 0 ? double(logBytes) / seconds : 0.0;
  std::printf("%s: %llu bytes of log for %llu bytes received: %.6f log bytes per byte, %.0f log bytes/s\n",
              what, static_cast<unsigned long long>(logBytes),
              static_cast<unsigned long long>(received), received ? double(logBytes) / double(received) : 0.0,
              seconds > 0 ? double(logBytes) / seconds : 0.0);
}

// A server and a client connected over local sockets, logging to a file.
struct ConnectedPair {
  explicit ConnectedPair(const std::string& logFile) : lib(logFile.c_str()), server("server"), client("client") {
    if (!server.TVex_initSockets(false, 0, 47330, 0) || !client.TVex_initSockets(false, 0, 47332, 0)) return;
    TVex_Address at;
    at.setAddress(eTVex_AddressLocal, 0, ":47330");
    client.TVex_Connect(at, nullptr);
    for (int i = 0; i < 2000 && server.spawned == 0; ++i) {
      step(&client);
      step(&server);
    }
    sp = TVex_Control_Private::of(&server);
    connection = sp->findConnection(1);
  }
  TarnVex lib;
  QuietControl server, client;
  TVex_Control_Private* sp = nullptr;
  TVex_Connection* connection = nullptr;  // the server's, null when the pair did not connect
};

void RemovalNoticeFlood(benchmark::State& state) {
  const std::string name = logName("removal");
  std::uint64_t received = 0;
  double seconds = 0;
  {
    ConnectedPair pair(name);
    TVex_Control_Private* sp = pair.sp;
    TVex_Connection* c = pair.connection;
    if (!c) {
      state.SkipWithError("no connection");
      return;
    }
    // The section: node ids of 1 bit, then as many notices for node 0 as
    // fill the datagram, then no entries.
    std::string section = "1000";
    while (section.size() < 8000) section += "10";
    section += "00";
    const std::uint32_t start = tvex_platform::tickMs();
    for (auto _ : state) {
      TVex_BitStream bs(0);
      bs.addBool(true);
      tvex_wire::writeTypePrefix(&bs, TVEX_PKT_DATA);
      int seq = (c->lastReceived() + 1) % 16;
      bs.addInt(std::uint32_t(seq), 4);
      bs.addInt(1, 4);  // an acknowledgement field naming nothing in flight
      bs.addInt(0, 8);
      if (seq == tvex_wire::kHoldTimeSeq) bs.addInt(0, 16);
      for (char b : section) bs.addBool(b == '1');
      char bytes[2048];
      std::uint16_t length = 0;
      if (!bs.Serialize(bytes, &length, sizeof(bytes))) {
        state.SkipWithError("does not serialise");
        return;
      }
      received += length;
      TVex_Packet* p = new TVex_Packet(length);
      p->getData()->Deserialize(bytes, length);
      p->getData()->setReadState(BitStreamState{0, 0});
      *p->getSourceAddress() = c->getPeer();
      p->setTime(TarnVex::getTime());
      sp->processPacket(p);
      delete p;
    }
    seconds = double(std::uint32_t(tvex_platform::tickMs() - start)) / 1000.0;
  }
  report(state, "RemovalNoticeFlood", sizeOf(name), received, seconds);
  std::remove(name.c_str());
}
BENCHMARK(RemovalNoticeFlood)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void RandomBytesFromAnyone(benchmark::State& state) {
  const std::string name = logName("random");
  std::uint64_t received = 0;
  double seconds = 0;
  {
    TarnVex lib(name.c_str());
    QuietControl server("server");
    if (!server.TVex_initSockets(true, 47331, 0, 0)) {
      state.SkipWithError("no UDP socket on 47331 (run inside unshare -n)");
      return;
    }
    int fd = tvex_platform::udpOpen();
    if (fd == tvex_platform::kInvalidSocket || !tvex_platform::socketBind(fd, 0x7F000001u, 0)) {
      state.SkipWithError("no sending socket");
      return;
    }
    std::mt19937 rng(1234);
    std::printf("RandomBytesFromAnyone: seed 1234\n");
    char bytes[1024];
    const std::uint32_t start = tvex_platform::tickMs();
    for (auto _ : state) {
      for (int i = 0; i < 64; ++i) {
        std::uint32_t length = 1 + rng() % sizeof(bytes);
        for (std::uint32_t k = 0; k < length; ++k) bytes[k] = static_cast<char>(rng());
        if (tvex_platform::socketSendTo(fd, bytes, length, 0x7F000001u, 47331)) received += length;
      }
      step(&server);
    }
    seconds = double(std::uint32_t(tvex_platform::tickMs() - start)) / 1000.0;
    tvex_platform::socketClose(fd);
  }
  report(state, "RandomBytesFromAnyone", sizeOf(name), received, seconds);
  std::remove(name.c_str());
}
BENCHMARK(RandomBytesFromAnyone)->MinTime(5.0)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a connection's line below the log level costs the main loop (the
// resend line is one: verbose, written on every resend).
void ConnectionLineBelowTheLevel(benchmark::State& state) {
  const std::string name = logName("level");
  {
    ConnectedPair pair(name);
    if (!pair.connection) {
      state.SkipWithError("no connection");
      return;
    }
    pair.lib.setLogLevel(1);
    for (auto _ : state) pair.connection->log(TVEX_LOG_VERBOSE, "packet timed out - resending...");
  }
  std::remove(name.c_str());
}
BENCHMARK(ConnectionLineBelowTheLevel);

// One bandwidth split among 2000 connections, all of whose rates change,
// with the log going to a file: the bytes of log it writes and its time.
void BandwidthSplitOf2000(benchmark::State& state) {
  const std::string name = logName("split");
  std::uint64_t splits = 0;
  {
    TarnVex lib(name.c_str());
    std::vector<BandwidthShare> shares(2000);
    for (auto _ : state) {
      for (std::size_t i = 0; i < shares.size(); ++i) {
        shares[i] = BandwidthShare{};
        shares[i].id = static_cast<std::uint32_t>(i + 1);
        shares[i].ppsInUse = 20;
        shares[i].bppAskedByPeer = static_cast<std::int16_t>(100 + (splits + i) % 400);
        shares[i].bppInUse = static_cast<std::int16_t>(shares[i].bppAskedByPeer - 1);
      }
      distributeBandwidth(BandwidthLimits{0, 0, 32}, shares.data(), static_cast<std::int32_t>(shares.size()),
                          "server");
      ++splits;
    }
  }
  const std::uint64_t bytes = sizeOf(name);
  state.counters["log_bytes_per_split"] = splits ? double(bytes) / double(splits) : 0.0;
  std::printf("BandwidthSplitOf2000: %.0f bytes of log per split\n", splits ? double(bytes) / double(splits) : 0.0);
  std::remove(name.c_str());
}
BENCHMARK(BandwidthSplitOf2000)->Unit(benchmark::kMicrosecond);

}  // namespace
