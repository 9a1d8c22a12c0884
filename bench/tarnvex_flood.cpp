// tarnvex_flood - connection requests from many source ports against one
// server, while a real client connects, exchanges reliable messages with the
// server's echo and disconnects. Prints the client's connect and exchange
// times and the server's peak resident memory. Traffic only to 127.0.0.1;
// run it inside a network namespace (unshare -n, lo up).
//
//   tarnvex_flood [--scenario burst|after|sustained|all] [--port 1500]
//                 [--burst 20000] [--burst-seconds 0.4] [--rate 200]
//                 [--duration 60] [--messages 10] [--flood-port-base 2000]
//                 [--flood-ports 30000]
//
// Scenarios (each against a fresh server process on its own port):
//   burst      --burst requests within --burst-seconds; the client starts
//              connecting halfway through
//   after      the same burst; the client starts once it has been sent
//   sustained  --rate requests a second for --duration seconds; the client
//              connects 5 s in and every 10 s after that
// A forged request is the datagram the library's own client sends first: the
// socket header of a connection request, sequence number 0 acknowledging
// nothing, the request body with the default rates. Each comes from its own
// UDP socket on the next port of the flood range, closed right after, so the
// server's answers to it go nowhere. Every wait is bounded; the program
// stops by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_connection_wire.h"
#include "tarnvex_packet.h"
#include "tarnvex_socket.h"

namespace {

constexpr double kConnectLimitSeconds = 20.0;  // the library's connection timeout
constexpr std::uint32_t kMessageBits = 32;

struct Options {
  std::string scenario = "all";
  int port = 1500;
  int burst = 20000;
  double burstSeconds = 0.4;
  int rate = 200;
  int duration = 60;
  int messages = 10;
  int floodPortBase = 2000;
  int floodPorts = 30000;
};

std::uint64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

void sleepNs(std::uint64_t ns) {
  timespec ts = {time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  nanosleep(&ts, nullptr);
}

void sleepUntil(std::uint64_t t) {
  std::uint64_t now = monoNs();
  if (t > now) sleepNs(t - now);
}

// ---------------------------------------------------------------------------
// Server: accepts every request and echoes reliable data.

class EchoServer : public TVex_Control {
 public:
  std::uint64_t requests = 0, spawned = 0, closedTimeout = 0, closedOther = 0, echoed = 0;

  void onConnectResult(std::uint32_t, int, TVex_BitStream*) override {}
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override {
    ++requests;
    return true;
  }
  void onConnectionSpawned(std::uint32_t) override { ++spawned; }
  void onConnectionClosed(std::uint32_t, int reason, TVex_BitStream*) override {
    if (reason == TVEX_CLOSE_TIMEOUT) {
      ++closedTimeout;
    } else {
      ++closedOther;
    }
  }
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t id, TVex_BitStream* data) override {
    std::uint32_t v = data->getInt(kMessageBits);
    if (data->hasReadFailed()) return;
    TVex_BitStream* out = new TVex_BitStream(8);
    out->addInt(v, kMessageBits);
    if (TVex_sendData(id, out, eTVex_ReliableOrdered)) ++echoed;
  }
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

long peakRssKb() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs in the child until its parent writes the stop byte (or closes the
// pipe) or maxSeconds pass.
int runServer(int port, int readyFd, int stopFd, double maxSeconds) {
  TarnVex lib;
  lib.setLogLevel(0);
  if (!lib.Init()) return 1;
  long rssBefore = peakRssKb();
  EchoServer server;
  server.TVex_setDebugName("server");
  if (!server.TVex_initSockets(true, std::uint16_t(port), 0, 0)) {
    std::fprintf(stderr, "server: cannot open UDP port %d\n", port);
    return 1;
  }
  char ready = 'r';
  if (write(readyFd, &ready, 1) != 1) return 1;
  const std::uint64_t deadline = monoNs() + std::uint64_t(maxSeconds * 1e9);
  std::uint64_t maxStepNs = 0;
  while (monoNs() < deadline) {
    std::uint64_t t0 = monoNs();
    server.TVex_processInput(eTVex_NoBlock);
    server.TVex_processOutput();
    std::uint64_t step = monoNs() - t0;
    if (step > maxStepNs) maxStepNs = step;
    char c;
    ssize_t n = recv(stopFd, &c, 1, MSG_DONTWAIT);
    if (n == 1 || n == 0) break;
    sleepNs(1000000);
  }
  std::printf(
      "  server: requests=%" PRIu64 " spawned=%" PRIu64 " closed_timed_out=%" PRIu64 " closed_other=%" PRIu64
      " echoed=%" PRIu64 " max_step_ms=%.1f peak_rss_kb=%ld (after start-up %ld)\n",
      server.requests, server.spawned, server.closedTimeout, server.closedOther, server.echoed,
      double(maxStepNs) / 1e6, peakRssKb(), rssBefore);
  std::fflush(stdout);
  return 0;
}

struct ServerProcess {
  pid_t pid = -1;
  int stopFd = -1;
};

bool startServer(int port, double maxSeconds, ServerProcess* out) {
  int ready[2], stop[2];
  if (pipe(ready) != 0) return false;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, stop) != 0) return false;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(ready[0]);
    close(stop[0]);
    int rc = runServer(port, ready[1], stop[1], maxSeconds);
    std::fflush(stdout);
    _exit(rc);
  }
  close(ready[1]);
  close(stop[1]);
  char c = 0;
  ssize_t n = read(ready[0], &c, 1);
  close(ready[0]);
  out->pid = pid;
  out->stopFd = stop[0];
  if (n != 1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return true;
}

void stopServer(ServerProcess* s) {
  if (s->pid < 0) return;
  char c = 's';
  if (write(s->stopFd, &c, 1) != 1) std::fprintf(stderr, "server stop: write failed\n");
  // Bounded: a server that does not end in 10 s is killed.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(s->pid, nullptr, WNOHANG) == s->pid) {
      s->pid = -1;
      break;
    }
    sleepNs(10000000);
  }
  if (s->pid >= 0) {
    kill(s->pid, SIGKILL);
    waitpid(s->pid, nullptr, 0);
    s->pid = -1;
  }
  close(s->stopFd);
}

// ---------------------------------------------------------------------------
// Flood: forged requests, each from its own source port.

// The first datagram of a client with control-id size 0 and the default
// rates, as its connection writes it.
bool requestDatagram(std::uint16_t ownPort, char* out, std::uint16_t* length, std::uint16_t max) {
  TVex_Packet packet(std::uint16_t(64));
  writeUdpHeader(&packet, 0, 0, 0, TVEX_HDR_CONNECTREQUEST, ownPort);
  TVex_BitStream* bs = packet.getData();
  std::uint8_t none[tvex_wire::kSeqCount] = {};
  bs->addBool(true);
  tvex_wire::writeTypePrefix(bs, TVEX_PKT_REQUEST);
  tvex_wire::writeSequenceHeader(bs, 0, tvex_wire::makeAckField(-1, none), 0);
  // Class-id width 1: the library's control node class alone is known.
  tvex_wire::writeConnectRequest(bs, tvex_wire::ConnectRequest{tvex_wire::kProtocolVersion, false, 15, 200, 1, 0}, 0);
  return bs->Serialize(out, length, max);
}

struct FloodResult {
  std::uint64_t sent = 0, skipped = 0;
  double seconds = 0;
};

// count requests at rate a second, from ports base, base+1, ... (wrapping
// within span); stops early when stop is set.
void flood(const Options& o, int serverPort, std::uint64_t count, double rate, std::atomic<bool>* stop,
           FloodResult* result) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(std::uint16_t(serverPort));
  const std::uint64_t start = monoNs();
  const double nsPer = 1e9 / rate;
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < count && !stop->load(); ++i) {
    // Behind schedule: send at once; ahead: wait, in steps of 1 ms at least.
    std::uint64_t due = start + std::uint64_t(double(i) * nsPer);
    if (due > monoNs() + 1000000ull) sleepUntil(due);
    std::uint16_t port = std::uint16_t(o.floodPortBase + int(next++ % std::uint64_t(o.floodPorts)));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      ++result->skipped;
      continue;
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(port);
    char data[64];
    std::uint16_t length = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        !requestDatagram(port, data, &length, sizeof data) ||
        sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(length)) {
      ++result->skipped;
    } else {
      ++result->sent;
    }
    close(fd);
  }
  result->seconds = double(monoNs() - start) / 1e9;
}

// ---------------------------------------------------------------------------
// Real client.

class Client : public TVex_Control {
 public:
  int result = -1;
  std::uint32_t echoes = 0;
  bool closed = false;

  void onConnectResult(std::uint32_t, int r, TVex_BitStream*) override { result = r; }
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onConnectionSpawned(std::uint32_t) override {}
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override { closed = true; }
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return false; }
  void onTarnResult(std::uint32_t, int, std::uint8_t, TVex_BitStream*) override {}
  void onNodeDynamic(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t, TVex_BitStream* data) override {
    std::uint32_t v = data->getInt(kMessageBits);
    if (!data->hasReadFailed() && v == echoes) ++echoes;
  }
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

struct Attempt {
  double connectMs = -1;   // -1: not connected within the limit
  double exchangeMs = -1;  // every echo back, from the connect on
};

void step(Client* c) {
  c->TVex_processInput(eTVex_NoBlock);
  c->TVex_processOutput();
  sleepNs(1000000);
}

Attempt connectOnce(int serverPort, int messages) {
  Attempt a;
  // The library object lives only here: the server processes are forked
  // while the parent holds none.
  TarnVex lib;
  lib.setLogLevel(0);
  if (!lib.Init()) return a;
  Client client;
  client.TVex_setDebugName("client");
  if (!client.TVex_initSockets(true, 0, 0, 0)) return a;
  TVex_Address server;
  server.setAddress(eTVex_AddressUDP, 0, ("127.0.0.1:" + std::to_string(serverPort)).c_str());
  const std::uint64_t t0 = monoNs();
  const std::uint64_t limit = t0 + std::uint64_t(kConnectLimitSeconds * 1e9);
  std::uint32_t id = client.TVex_Connect(server, nullptr);
  if (!id) return a;
  while (client.result < 0 && monoNs() < limit) step(&client);
  if (client.result != TVEX_CONNECT_ACCEPTED) return a;
  const std::uint64_t t1 = monoNs();
  a.connectMs = double(t1 - t0) / 1e6;
  for (int i = 0; i < messages; ++i) {
    TVex_BitStream* m = new TVex_BitStream(8);
    m->addInt(std::uint32_t(i), kMessageBits);
    client.TVex_sendData(id, m, eTVex_ReliableOrdered);
  }
  while (client.echoes < std::uint32_t(messages) && !client.closed && monoNs() < limit + 20000000000ull) {
    step(&client);
  }
  if (client.echoes == std::uint32_t(messages)) a.exchangeMs = double(monoNs() - t1) / 1e6;
  // Until the disconnect is acknowledged, at most a second.
  client.TVex_Disconnect(id, nullptr);
  for (int i = 0; i < 1000 && !client.closed; ++i) step(&client);
  return a;
}

void printAttempt(const char* what, double atSeconds, const Attempt& a) {
  if (a.connectMs < 0) {
    std::printf("  client%s (started %.2f s in): NOT CONNECTED within %.0f s\n", what, atSeconds,
                kConnectLimitSeconds);
  } else if (a.exchangeMs < 0) {
    std::printf("  client%s (started %.2f s in): connect %.1f ms, echoes MISSING\n", what, atSeconds, a.connectMs);
  } else {
    std::printf("  client%s (started %.2f s in): connect %.1f ms, %s echoes back after %.1f ms\n", what, atSeconds,
                a.connectMs, "all", a.exchangeMs);
  }
  std::fflush(stdout);
}

void printFlood(const FloodResult& f) {
  std::printf("  flood: sent=%" PRIu64 " skipped=%" PRIu64 " in %.3f s (%.0f a second)\n", f.sent, f.skipped,
              f.seconds, f.seconds > 0 ? double(f.sent) / f.seconds : 0.0);
}

int runBurst(const Options& o, int port, bool clientAfter) {
  std::printf("%s: %d requests within %.2f s, the client starting %s\n", clientAfter ? "after" : "burst", o.burst,
              o.burstSeconds, clientAfter ? "once they are sent" : "halfway through");
  ServerProcess server;
  if (!startServer(port, 60.0, &server)) {
    std::printf("  server did not start\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  FloodResult f;
  const std::uint64_t t0 = monoNs();
  std::thread flooder(flood, std::cref(o), port, std::uint64_t(o.burst), double(o.burst) / o.burstSeconds, &stop, &f);
  if (clientAfter) {
    flooder.join();
  } else {
    sleepNs(std::uint64_t(o.burstSeconds * 0.5e9));
  }
  double at = double(monoNs() - t0) / 1e9;
  Attempt a = connectOnce(port, o.messages);
  if (!clientAfter) flooder.join();
  printFlood(f);
  printAttempt("", at, a);
  stopServer(&server);
  return a.connectMs >= 0 && a.exchangeMs >= 0 ? 0 : 1;
}

int runSustained(const Options& o, int port) {
  std::printf("sustained: %d requests a second for %d s, the client connecting 5 s in and every 10 s after\n", o.rate,
              o.duration);
  ServerProcess server;
  if (!startServer(port, double(o.duration) + 60.0, &server)) {
    std::printf("  server did not start\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  FloodResult f;
  const std::uint64_t t0 = monoNs();
  std::thread flooder(flood, std::cref(o), port, std::uint64_t(o.rate) * std::uint64_t(o.duration), double(o.rate),
                      &stop, &f);
  int failures = 0;
  double worst = 0;
  for (int at = 5; at < o.duration; at += 10) {
    sleepUntil(t0 + std::uint64_t(at) * 1000000000ull);
    double started = double(monoNs() - t0) / 1e9;
    Attempt a = connectOnce(port, o.messages);
    printAttempt("", started, a);
    if (a.connectMs < 0 || a.exchangeMs < 0) ++failures;
    if (a.connectMs > worst) worst = a.connectMs;
  }
  flooder.join();
  printFlood(f);
  std::printf("  slowest connect: %.1f ms\n", worst);
  stopServer(&server);
  return failures ? 1 : 0;
}

bool parse(int argc, char** argv, Options* o) {
  const struct {
    const char* name;
    int* value;
  } ints[] = {{"--port", &o->port},       {"--burst", &o->burst},         {"--rate", &o->rate},
              {"--duration", &o->duration}, {"--messages", &o->messages}, {"--flood-port-base", &o->floodPortBase},
              {"--flood-ports", &o->floodPorts}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    bool known = true;
    if (a == "--scenario") {
      o->scenario = v;
    } else if (a == "--burst-seconds") {
      o->burstSeconds = std::atof(v);
    } else {
      known = false;
      for (const auto& opt : ints) {
        if (a == opt.name) {
          *opt.value = std::atoi(v);
          known = true;
        }
      }
    }
    if (!known) return false;
  }
  const std::string& s = o->scenario;
  return (s == "all" || s == "burst" || s == "after" || s == "sustained") && o->port >= 1024 && o->port <= 65000 &&
         o->burst >= 1 && o->burst <= 1000000 && o->burstSeconds > 0 && o->burstSeconds <= 60 && o->rate >= 1 &&
         o->rate <= 100000 && o->duration >= 1 && o->duration <= 3600 && o->messages >= 0 && o->messages <= 1000 &&
         o->floodPortBase >= 1024 && o->floodPorts >= 1 && o->floodPortBase + o->floodPorts <= 65536 &&
         (o->port < o->floodPortBase || o->port + 2 >= o->floodPortBase + o->floodPorts);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--scenario burst|after|sustained|all] [--port 1500] [--burst 20000]\n"
                 "          [--burst-seconds 0.4] [--rate 200] [--duration 60] [--messages 10]\n"
                 "          [--flood-port-base 2000] [--flood-ports 30000]\n"
                 "  (server ports --port to --port + 2 must lie outside the flood ports)\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int failures = 0;
  if (o.scenario == "all" || o.scenario == "burst") failures += runBurst(o, o.port, false);
  if (o.scenario == "all" || o.scenario == "after") failures += runBurst(o, o.port + 1, true);
  if (o.scenario == "all" || o.scenario == "sustained") failures += runSustained(o, o.port + 2);
  return failures ? 1 : 0;
}
