// The 100-object replication scene of bench/REPLICATION_SCENE.md, rebuilt
// with nodes and replicators: one server control and 1 or 20 client
// controls in one process over UDP on 127.0.0.1.
//
// Objects 0..99 carry x, y, z, heading, health and name, one replicator
// each in that order. Full precision sends the reals as 32-bit floats and
// health as a 32-bit integer; quantised sends round(32 v) for x, y, z and
// round(heading 32767 / pi) as signed 16-bit integers (a value that rounds
// to the same integer is no change) and health as a 32-bit integer. The
// game steps at 60 Hz for 20 s; an update is one output step of the server
// after step k whenever k mod (60 / rate) = 0, and each client asks for 60
// packets of 900 bytes a second, so every update is one datagram per
// client: entries that do not fit go out with the next update. The
// library clock moves by each step's 16.7 ms.
//
// Figures, per changed object per client (an entry that went out):
// - bytes of the node entry (entry bits / 8, datagram and packet headers
//   out), and UDP payload bytes the client received (headers in);
// - entry write: the time from the server's beforeOutgoingUpdate to its
//   afterOutgoingUpdate for the entry (time stamp counter, calibrated
//   against the steady clock over the run);
// - whole output step: the server's TVex_processOutput (change detection,
//   writing, sending) divided by the entries it wrote;
// - send alone: what the kernel takes for the same datagrams, measured in
//   the same run: one plain socket sends datagrams of the run's mean size
//   to as many sockets as there are clients, once per update, while a
//   thread drains them as the library's reader does; divided by the same
//   entries. It is part of the output step and a floor under it.
// The hooks that time an entry cost some of its time themselves; the
// header line gives what a pair of them costs with nothing between.
//
//   tarnvex_replication_scene_bench [clients ...]   (default: 1 20)
//   tarnvex_replication_scene_bench clients full|quantised moving rate   (one run, for profiles)
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"
#include "tarnvex_platform.h"

namespace {

constexpr std::uint16_t kServerPort = 27993;
constexpr int kObjects = 100;
constexpr int kSteps = 1200;
constexpr std::uint8_t kToProxies = TVEX_RULE_AUTHORITY_TO_PROXY;
constexpr double kPi = 3.14159265358979323846;

struct Variant {
  bool quantised;
  int moving;
  int rate;
};

// The game state of one object (double precision) and what the node sees.
struct Object {
  float fx = 0, fy = 0, fz = 0, fheading = 0;
  std::int32_t qx = 0, qy = 0, qz = 0, qheading = 0;
  std::int32_t health = 100;
  char name[11] = "";
  TVex_Node node;
  explicit Object(bool quantised) {
    node.beginReplicationSetup(6);
    if (quantised) {
      node.addReplicationInt(&qx, 15, true, 0, kToProxies, -1, -1);
      node.addReplicationInt(&qy, 15, true, 0, kToProxies, -1, -1);
      node.addReplicationInt(&qz, 15, true, 0, kToProxies, -1, -1);
      node.addReplicationInt(&qheading, 15, true, 0, kToProxies, -1, -1);
    } else {
      node.addReplicationFloat(&fx, 23, 0, kToProxies, -1, -1);
      node.addReplicationFloat(&fy, 23, 0, kToProxies, -1, -1);
      node.addReplicationFloat(&fz, 23, 0, kToProxies, -1, -1);
      node.addReplicationFloat(&fheading, 23, 0, kToProxies, -1, -1);
    }
    node.addReplicationInt(&health, 31, true, 0, kToProxies, -1, -1);
    node.addReplicationString(name, sizeof(name), 0, kToProxies, -1, -1);
    node.endReplicationSetup();
  }
};

void place(Object& o, int i, int k) {
  double t = k / 60.0;
  double r = 5 + (i % 7);
  double w = 0.5 + 0.05 * (i % 10);
  double th = 0.3 * i + w * t;
  double x = 10.0 * i + r * std::cos(th);
  double y = r * std::sin(th);
  double z = std::sin(t + i);
  double heading = std::atan2(r * w * std::cos(th), -r * w * std::sin(th));
  o.fx = float(x);
  o.fy = float(y);
  o.fz = float(z);
  o.fheading = float(heading);
  o.qx = std::int32_t(std::lround(32.0 * x));
  o.qy = std::int32_t(std::lround(32.0 * y));
  o.qz = std::int32_t(std::lround(32.0 * z));
  o.qheading = std::int32_t(std::lround(heading * 32767.0 / kPi));
}

// Counts and times the server's entries.
struct EntryTimer : TVex_NodeReplicationInterceptor {
  std::uint64_t entries = 0;
  std::uint64_t bits = 0;
  std::uint64_t ticks = 0;
  std::uint64_t started = 0;
  bool beforeAnnounce(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeRemovalNotice(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override {
    started = __rdtsc();
    return true;
  }
  bool beforeOutgoingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*) override { return true; }
  void afterOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t rep, std::uint32_t events,
                           std::uint32_t other) override {
    ticks += __rdtsc() - started;
    ++entries;
    bits += rep + events + other;
  }
  bool beforeIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeIncomingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*, std::uint32_t) override {
    return true;
  }
  void afterIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
};

class Peer : public TVex_Control {
 public:
  explicit Peer(bool quantised) : m_quantised(quantised) { objectClass = TVex_registerClass("SceneObject", 0); }
  std::uint32_t objectClass;
  std::vector<std::unique_ptr<Object>> objects;
  bool inLevel = false;

  void onConnectResult(std::uint32_t id, int result, TVex_BitStream*) override {
    if (result != TVEX_CONNECT_ACCEPTED) return;
    TVex_requestDownstreamLimit(id, 60, 900);
    TVex_requestTarnMode(id, 1);
  }
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return true; }
  void onConnectionSpawned(std::uint32_t) override {}
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override {}
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return true; }
  void onTarnResult(std::uint32_t, int result, std::uint8_t, TVex_BitStream*) override {
    inLevel = result == TVEX_TARN_GRANTED;
  }
  void onNodeDynamic(std::uint32_t, std::uint32_t classId, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {
    objects.emplace_back(new Object(m_quantised));
    objects.back()->node.registerNodeDynamic(classId, this);
  }
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t, TVex_BitStream*) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}

 private:
  bool m_quantised;
};

std::uint32_t g_offset = 0;

void advanceClock(std::uint32_t ms) {
  g_offset += ms;
  tvexSetTimeOffsetForTesting(g_offset);
}

std::uint32_t stepMs(int k) { return k % 3 == 0 ? 16 : 17; }

// The server's output step on its own, so that a profile can single it out
// (valgrind --toggle-collect=serverOutputStep*).
__attribute__((noinline)) void serverOutputStep(TVex_Control& server) { server.TVex_processOutput(); }

// Receiving sockets for the plain sends, drained by a thread of their own;
// closed with it.
struct Drain {
  std::vector<int> sockets;
  std::atomic<bool> stop{false};
  ~Drain() {
    for (int fd : sockets) tvex_platform::socketClose(fd);
  }
};

void* drainSockets(void* arg) {
  Drain* d = static_cast<Drain*>(arg);
  tvex_platform::PollSet set;
  tvex_platform::pollSetInit(&set);
  for (int fd : d->sockets) tvex_platform::pollSetAdd(&set, fd);
  std::vector<char> buffers(std::size_t(tvex_platform::kMaxRecvBatch) * 2048);
  tvex_platform::RecvInfo info[tvex_platform::kMaxRecvBatch];
  while (!d->stop) {
    if (tvex_platform::pollSetWait(&set, 20) <= 0) continue;
    bool any = false;
    for (int fd : d->sockets) {
      while (tvex_platform::socketRecvBatch(fd, buffers.data(), 2048, info, tvex_platform::kMaxRecvBatch) > 0) any = true;
    }
    // As the library's reader: a pass that read something is followed by a short pause.
    if (any) tvex_platform::sleepUs(500);
  }
  tvex_platform::pollSetFree(&set);
  return nullptr;
}

// The kernel's part of sending: a datagram of bytes to each of receivers
// sockets per update, over updates updates every `every` ms, from one
// socket; returns the seconds the sends took (0 when the sockets cannot
// be had).
double sendAloneSeconds(int receivers, std::uint32_t bytes, int updates, int every) {
  Drain d;
  std::vector<std::uint16_t> ports;
  const std::uint32_t loopback = 0x7F000001u;
  for (int i = 0; i < receivers; ++i) {
    int fd = tvex_platform::udpOpen();
    if (fd < 0) return 0;
    d.sockets.push_back(fd);
    std::uint16_t port = 0;
    if (!tvex_platform::socketSetNonBlocking(fd) || !tvex_platform::socketBind(fd, loopback, 0) ||
        !tvex_platform::socketLocalPort(fd, &port)) {
      return 0;
    }
    ports.push_back(port);
  }
  int sender = tvex_platform::udpOpen();
  if (sender < 0) return 0;
  tvex_platform::ThreadHandle thread;
  if (!tvex_platform::threadStart(&thread, &drainSockets, &d)) {
    tvex_platform::socketClose(sender);
    return 0;
  }
  std::vector<char> datagram(bytes, 0x5A);
  double seconds = 0;
  for (int u = 0; u < updates; ++u) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint16_t port : ports) tvex_platform::socketSendTo(sender, datagram.data(), bytes, loopback, port);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The scene's pace: the game's steps between updates.
    tvex_platform::sleepUs(std::uint32_t(every) * 1000u);
  }
  d.stop = true;
  tvex_platform::threadJoin(&thread);
  tvex_platform::socketClose(sender);
  return seconds;
}

// What a before/after pair of the entry hooks costs with nothing between, in ticks.
double hookPairTicks() {
  EntryTimer timer;
  TVex_NodeReplicationInterceptor* volatile hooks = &timer;
  constexpr int kPairs = 1000000;
  for (int i = 0; i < kPairs; ++i) {
    TVex_NodeReplicationInterceptor* h = hooks;
    if (h->beforeOutgoingUpdate(nullptr, 0, eTVex_RoleProxy)) h->afterOutgoingUpdate(nullptr, 0, eTVex_RoleProxy, 0, 0, 0);
  }
  return double(timer.ticks) / double(timer.entries);
}

struct Figures {
  double entries = 0;
  double entryBytes = 0;
  double payloadBytes = 0;
  double entryWriteUs = 0;
  double outputStepUs = 0;
  double sendAloneUs = 0;
  double tscPerUs = 0;
  bool ok = false;
};

Figures runScene(const Variant& v, int clientCount) {
  Figures f;
  Peer server(v.quantised);
  if (!server.TVex_initSockets(true, kServerPort, 0, 0)) {
    std::printf("could not open UDP port %u\n", unsigned(kServerPort));
    return f;
  }
  server.TVex_setUpstreamLimit(0, 0);
  EntryTimer timer;
  for (int i = 0; i < kObjects; ++i) {
    Object* o = new Object(v.quantised);
    std::snprintf(o->name, sizeof(o->name), "object-%03d", i);
    place(*o, i, 0);
    o->node.setReplicationInterceptor(&timer);
    o->node.registerNodeDynamic(server.objectClass, &server);
    server.objects.emplace_back(o);
  }
  std::vector<std::unique_ptr<Peer>> clients;
  TVex_Address address;
  char text[32];
  std::snprintf(text, sizeof(text), "127.0.0.1:%u", unsigned(kServerPort));
  address.setAddress(eTVex_AddressUDP, 0, text);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < clientCount; ++i) {
    clients.emplace_back(new Peer(v.quantised));
    if (!clients.back()->TVex_initSockets(true, 0, 0, 0)) return f;
    ids.push_back(clients.back()->TVex_Connect(address, nullptr));
  }
  auto loop = [](Peer& p) {
    p.TVex_processInput(eTVex_NoBlock);
    p.TVex_processReplicators(16);
    p.TVex_processOutput();
  };
  // The initial state reaches every client before the run.
  auto allIn = [&] {
    for (auto& c : clients) {
      if (!c->inLevel || int(c->objects.size()) < kObjects) return false;
    }
    return true;
  };
  for (int i = 0; i < 60 * 30 && !allIn(); ++i) {
    loop(server);
    for (auto& c : clients) loop(*c);
    TarnVex::Sleep(1);
    advanceClock(stepMs(i));
  }
  if (!allIn()) {
    std::printf("the clients did not get every object\n");
    return f;
  }
  for (int i = 0; i < 30; ++i) {
    loop(server);
    for (auto& c : clients) loop(*c);
    TarnVex::Sleep(1);
    advanceClock(stepMs(i));
  }
  timer = EntryTimer();
  std::vector<std::uint32_t> received(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    received[i] = clients[i]->TVex_getConnectionStats(ids[i]).totalBytesReceived;
  }
  const int every = 60 / v.rate;
  double outputSeconds = 0;
  auto wallStart = std::chrono::steady_clock::now();
  std::uint64_t tscStart = __rdtsc();
  for (int k = 1; k <= kSteps; ++k) {
    advanceClock(stepMs(k));
    for (int i = 0; i < v.moving; ++i) {
      Object& o = *server.objects[std::size_t(i)];
      place(o, i, k);
      if (k % 60 == 0) o.health = 100 - (k / 60) % 100;
    }
    server.TVex_processInput(eTVex_NoBlock);
    server.TVex_processReplicators(stepMs(k));
    if (k % every == 0) {
      auto t0 = std::chrono::steady_clock::now();
      serverOutputStep(server);
      outputSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    for (auto& c : clients) loop(*c);
    TarnVex::Sleep(1);
  }
  // The last datagrams arrive.
  for (int i = 0; i < 5; ++i) {
    TarnVex::Sleep(1);
    for (auto& c : clients) c->TVex_processInput(eTVex_NoBlock);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  double tscPerUs = double(__rdtsc() - tscStart) / (wall * 1e6);
  double payload = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    payload += double(clients[i]->TVex_getConnectionStats(ids[i]).totalBytesReceived - received[i]);
  }
  f.entries = double(timer.entries);
  if (f.entries > 0) {
    f.entryBytes = double(timer.bits) / 8.0 / f.entries;
    f.payloadBytes = payload / f.entries;
    f.entryWriteUs = double(timer.ticks) / tscPerUs / f.entries;
    f.outputStepUs = outputSeconds * 1e6 / f.entries;
    // One datagram per client per update, of the mean size the clients got.
    const int updates = kSteps / every;
    const double datagrams = double(updates) * double(clients.size());
    const std::uint32_t bytes = std::uint32_t(payload / datagrams + 0.5);
    f.sendAloneUs = sendAloneSeconds(int(clients.size()), bytes, updates, every) * 1e6 / f.entries;
  }
  f.tscPerUs = tscPerUs;
  f.ok = true;
  for (auto& c : clients) c->objects.clear();
  server.objects.clear();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> clientCounts;
  std::vector<bool> precisions = {false, true};
  std::vector<int> movings = {100, 10};
  std::vector<int> rates = {15, 20, 30, 60};
  if (argc == 5 && (argv[2][0] == 'f' || argv[2][0] == 'q')) {
    clientCounts = {std::atoi(argv[1])};
    precisions = {argv[2][0] == 'q'};
    movings = {std::atoi(argv[3])};
    rates = {std::atoi(argv[4])};
  } else {
    for (int i = 1; i < argc; ++i) clientCounts.push_back(std::atoi(argv[i]));
  }
  if (clientCounts.empty()) clientCounts = {1, 20};
  TarnVex library;
  if (!library.Init()) return 1;
  library.setLogLevel(0);
  tvexSetTimeOffsetForTesting(0);
  std::printf("scene: %d objects, %d steps at 60 Hz; per changed object per client\n", kObjects, kSteps);
  std::printf("%-9s %6s %4s %7s | %9s %11s %11s | %12s %12s %12s\n", "precision", "moving", "Hz", "clients", "entries",
              "bytes(out)", "bytes(in)", "entry us", "output us", "send us");
  const double hookTicks = hookPairTicks();
  bool hooksShown = false;
  for (int clients : clientCounts) {
    for (bool quantised : precisions) {
      for (int moving : movings) {
        for (int rate : rates) {
          if (rate <= 0 || 60 % rate != 0 || moving < 0 || moving > kObjects) return 2;
          Figures f = runScene(Variant{quantised, moving, rate}, clients);
          if (!f.ok) return 1;
          std::printf("%-9s %6d %4d %7d | %9.0f %11.2f %11.2f | %12.3f %12.3f %12.3f\n", quantised ? "quantised" : "full",
                      moving, rate, clients, f.entries, f.entryBytes, f.payloadBytes, f.entryWriteUs, f.outputStepUs,
                      f.sendAloneUs);
          if (!hooksShown) {
            hooksShown = true;
            std::printf("(the timing hooks alone, a pair with nothing between: %.3f us of each entry us)\n",
                        hookTicks / f.tscPerUs);
          }
          std::fflush(stdout);
        }
      }
    }
  }
  tvexSetTimeOffsetForTesting(0);
  return 0;
}
