// Replication under load: one server control and 20 client controls in one
// process over UDP on 127.0.0.1. The server has 100 objects, each with a
// position (3 floats, 16 bits of precision) that moves every step, a
// heading that changes every step, a health (32-bit integer) that changes
// once a second and a name of up to 16 characters that never changes. The
// main loops step at 60 Hz for 20 s with the default rates (15 packets of
// 200 bytes a second per connection) and no total upstream limit; the
// library clock is moved forward by each step's 16.7 ms, so the run takes
// less than that.
//
// Prints the UDP payload bytes each client receives per second (and per
// object update that reaches it), the time
// the server's main-loop calls take per object update (one object changing
// in one step), and the largest difference between a client's replica and
// the server's value, at the last step and after one more second without
// changes.
//
//   tarnvex_replication_bench [seconds] [clients] [objects]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"

namespace {

constexpr std::uint16_t kServerPort = 43991;
constexpr std::uint8_t kToProxies = TVEX_RULE_AUTHORITY_TO_PROXY;
typedef TVex_Replicate_Numeric<float*, 3> Position;

struct Object {
  float pos[3] = {0, 0, 0};
  float heading = 0;
  std::int32_t health = 100;
  char name[17] = "";  // 16 characters
  TVex_Node node;
  Object() {
    node.beginReplicationSetup(4);
    node.addReplicator(new Position(pos, 16, 0, kToProxies, 0, -1, -1), true);
    node.addReplicationFloat(&heading, 16, 0, kToProxies, -1, -1);
    node.addReplicationInt(&health, 32, true, 0, kToProxies, -1, -1);
    node.addReplicationString(name, sizeof(name), 0, kToProxies, -1, -1);
    node.endReplicationSetup();
  }
};

// Counts the node entries a client reads: the updates that arrive.
struct EntryCounter : TVex_NodeReplicationInterceptor {
  std::uint64_t entries = 0;
  bool beforeAnnounce(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeRemovalNotice(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*) override { return true; }
  void afterOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
  bool beforeIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeIncomingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*, std::uint32_t) override {
    return true;
  }
  void afterIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {
    ++entries;
  }
};

class Peer : public TVex_Control {
 public:
  Peer() { objectClass = TVex_registerClass("Object", 0); }
  std::uint32_t objectClass;
  std::vector<std::unique_ptr<Object>> objects;
  bool inLevel = false;
  EntryCounter counter;

  Object* byNetworkId(std::uint32_t id) {
    for (auto& o : objects) {
      if (o->node.getNetworkID() == id) return o.get();
    }
    return nullptr;
  }

  void onConnectResult(std::uint32_t id, int result, TVex_BitStream*) override {
    if (result == TVEX_CONNECT_ACCEPTED) TVex_requestTarnMode(id, 1);
  }
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return true; }
  void onConnectionSpawned(std::uint32_t) override {}
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override {}
  bool onTarnRequest(std::uint32_t, std::uint8_t, TVex_BitStream*) override { return true; }
  void onTarnResult(std::uint32_t, int result, std::uint8_t, TVex_BitStream*) override {
    inLevel = result == TVEX_TARN_GRANTED;
  }
  void onNodeDynamic(std::uint32_t, std::uint32_t classId, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {
    objects.emplace_back(new Object);
    objects.back()->node.setReplicationInterceptor(&counter);
    objects.back()->node.registerNodeDynamic(classId, this);
  }
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t, TVex_BitStream*) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

std::uint32_t g_offset = 0;

// One step of every main loop; returns the seconds the server's calls took.
double step(Peer& server, std::vector<std::unique_ptr<Peer>>& clients, std::uint32_t ms) {
  auto t0 = std::chrono::steady_clock::now();
  server.TVex_processInput(eTVex_NoBlock);
  server.TVex_processReplicators(ms);
  server.TVex_processOutput();
  double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& c : clients) {
    c->TVex_processInput(eTVex_NoBlock);
    c->TVex_processReplicators(ms);
    c->TVex_processOutput();
  }
  // The reader thread moves the loopback datagrams into the queues.
  TarnVex::Sleep(1);
  g_offset += ms;
  tvexSetTimeOffsetForTesting(g_offset);
  return spent;
}

void move(Object& o, int index, double t) {
  double a = t * 0.7 + index;
  o.pos[0] = float(100.0 * std::cos(a));
  o.pos[1] = float(100.0 * std::sin(a));
  o.pos[2] = float(5.0 * std::sin(3.0 * t + index));
  o.heading = float(std::fmod(a * 57.29578, 360.0));
}

double largestDifference(Peer& server, std::vector<std::unique_ptr<Peer>>& clients, int* missing) {
  double worst = 0;
  *missing = 0;
  for (auto& c : clients) {
    for (auto& o : server.objects) {
      Object* r = c->byNetworkId(o->node.getNetworkID());
      if (!r) {
        ++*missing;
        continue;
      }
      for (int k = 0; k < 3; ++k) worst = std::max(worst, double(std::fabs(r->pos[k] - o->pos[k])));
      // Headings wrap at 360 degrees: the angle between them.
      double turn = std::fabs(double(r->heading) - double(o->heading));
      worst = std::max(worst, std::min(turn, 360.0 - turn));
      worst = std::max(worst, double(std::abs(r->health - o->health)));
      if (std::strcmp(r->name, o->name) != 0) ++*missing;
    }
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  int clientCount = argc > 2 ? std::atoi(argv[2]) : 20;
  int objectCount = argc > 3 ? std::atoi(argv[3]) : 100;
  TarnVex library;
  if (!library.Init()) return 1;
  library.setLogLevel(0);
  tvexSetTimeOffsetForTesting(0);

  Peer server;
  if (!server.TVex_initSockets(true, kServerPort, 0, 0)) {
    std::printf("could not open UDP port %u\n", unsigned(kServerPort));
    return 1;
  }
  // No total limit: every client gets the default rate of its own.
  server.TVex_setUpstreamLimit(0, 0);
  for (int i = 0; i < objectCount; ++i) {
    Object* o = new Object;
    std::snprintf(o->name, sizeof(o->name), "object-%05d", i % 100000);
    move(*o, i, 0);
    o->node.registerNodeDynamic(server.objectClass, &server);
    server.objects.emplace_back(o);
  }
  std::vector<std::unique_ptr<Peer>> clients;
  TVex_Address address;
  address.setAddress(eTVex_AddressUDP, 0, "127.0.0.1:43991");
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < clientCount; ++i) {
    clients.emplace_back(new Peer);
    if (!clients.back()->TVex_initSockets(true, 0, 0, 0)) return 1;
    ids.push_back(clients.back()->TVex_Connect(address, nullptr));
  }
  auto allIn = [&] {
    for (auto& c : clients) {
      if (!c->inLevel || int(c->objects.size()) < objectCount) return false;
    }
    return true;
  };
  for (int i = 0; i < 60 * 30 && !allIn(); ++i) step(server, clients, i % 3 == 2 ? 16 : 17);
  if (!allIn()) {
    std::printf("the clients did not get every object\n");
    return 1;
  }

  std::vector<std::uint32_t> received(clients.size());
  std::vector<std::uint64_t> entries(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    received[i] = clients[i]->TVex_getConnectionStats(ids[i]).totalBytesReceived;
    entries[i] = clients[i]->counter.entries;
  }
  const int steps = seconds * 60;
  double serverSeconds = 0;
  std::uint32_t startTime = TarnVex::getTime();
  for (int s = 1; s <= steps; ++s) {
    double t = s / 60.0;
    for (int i = 0; i < objectCount; ++i) {
      Object& o = *server.objects[std::size_t(i)];
      move(o, i, t);
      if (s % 60 == 0) o.health -= 1 + i % 3;
    }
    serverSeconds += step(server, clients, s % 3 == 0 ? 16 : 17);
  }
  double elapsed = double(TarnVex::getTime() - startTime) / 1000.0;
  int missing = 0;
  double atEnd = largestDifference(server, clients, &missing);
  for (int i = 0; i < 60; ++i) step(server, clients, i % 3 == 2 ? 16 : 17);
  int missingLater = 0;
  double settled = largestDifference(server, clients, &missingLater);

  double bytes = 0;
  double updates = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    bytes += double(clients[i]->TVex_getConnectionStats(ids[i]).totalBytesReceived - received[i]);
    updates += double(clients[i]->counter.entries - entries[i]);
  }
  std::printf("%d clients, %d objects, %d steps at 60 Hz over %.1f s of library time\n", clientCount, objectCount,
              steps, elapsed);
  std::printf("UDP payload received per client: %.0f bytes/s, %.0f object updates/s, %.1f bytes per update\n",
              bytes / double(clients.size()) / elapsed, updates / double(clients.size()) / elapsed,
              updates > 0 ? bytes / updates : 0.0);
  std::printf("server main-loop time per object update: %.3g s (%.3f s in all)\n",
              serverSeconds / (double(steps) * objectCount), serverSeconds);
  std::printf("largest replica difference: %.4g at the last step, %.4g one second after the changes stopped"
              " (%d values missing or wrong)\n",
              atEnd, settled, missingLater);
  (void)missing;
  for (auto& c : clients) c->objects.clear();
  server.objects.clear();
  tvexSetTimeOffsetForTesting(0);
  return 0;
}
