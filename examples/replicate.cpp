// Replication: a server and two clients in one process, over UDP on
// 127.0.0.1.
//
// The server registers three ships (dynamic nodes whose announcement names
// them) and a scoreboard (a unique node with a round counter and a title).
// The clients connect, ask to enter level 1, create their copies of the
// ships when the server announces them, and print what they see twice a
// second while the server moves the ships, counts rounds, renames the
// scoreboard and finally sinks a ship. Then everyone disconnects.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tarnvex/tarnvex.h"

namespace {

const unsigned short kServerPort = 43990;
const std::uint8_t kLevel = 1;
const std::uint8_t kToProxies = TVEX_RULE_AUTHORITY_TO_PROXY;

// A ship: where it is, where it heads, and its name (sent once, with the
// announcement).
struct Ship {
  float x = 0, y = 0, heading = 0;
  char name[16] = "";
  TVex_Node node;
  Ship() {
    node.beginReplicationSetup(3);
    node.addReplicationFloat(&x, 16, 0, kToProxies, -1, -1);
    node.addReplicationFloat(&y, 16, 0, kToProxies, -1, -1);
    node.addReplicationFloat(&heading, 10, 0, kToProxies, -1, -1);
    node.endReplicationSetup();
  }
};

struct Scoreboard {
  std::int32_t round = 0;
  char title[32] = "";
  TVex_Node node;
  Scoreboard() {
    node.beginReplicationSetup(2);
    node.addReplicationInt(&round, 16, true, 0, kToProxies, -1, -1);
    node.addReplicationString(title, sizeof(title), 0, kToProxies, -1, -1);
    node.endReplicationSetup();
  }
};

class Peer : public TVex_Control {
 public:
  explicit Peer(const char* name) : m_name(name) {
    TVex_setDebugName(name);
    shipClass = TVex_registerClass("Ship", TVEX_CLASSFLAG_ANNOUNCEDATA);
    boardClass = TVex_registerClass("Scoreboard", 0);
  }

  std::uint32_t shipClass, boardClass;
  std::vector<std::unique_ptr<Ship>> ships;
  Scoreboard board;
  bool inLevel = false;
  int closed = 0;

  void onConnectResult(std::uint32_t id, int result, TVex_BitStream*) override {
    std::printf("[%s] connected (result %d), asking for level %d\n", m_name, result, kLevel);
    if (result == TVEX_CONNECT_ACCEPTED) TVex_requestTarnMode(id, kLevel);
  }
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return true; }
  void onConnectionSpawned(std::uint32_t id) override { std::printf("[%s] client %u joined\n", m_name, unsigned(id)); }
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override { ++closed; }
  bool onTarnRequest(std::uint32_t id, std::uint8_t level, TVex_BitStream*) override {
    std::printf("[%s] client %u asks for level %d: granted\n", m_name, unsigned(id), level);
    return level == kLevel;
  }
  void onTarnResult(std::uint32_t id, int result, std::uint8_t level, TVex_BitStream*) override {
    std::printf("[%s] connection %u: level %d, result %d\n", m_name, unsigned(id), level, result);
    if (result == TVEX_TARN_GRANTED) inLevel = true;
  }
  // A ship was announced: make the local copy, named by the announcement.
  void onNodeDynamic(std::uint32_t, std::uint32_t classId, TVex_BitStream* announce, eTVex_NodeRole,
                     std::uint32_t networkId) override {
    if (classId != shipClass) return;
    Ship* s = new Ship;
    if (announce) announce->getString(s->name, sizeof(s->name));
    s->node.registerNodeDynamic(classId, this);
    ships.emplace_back(s);
    std::printf("[%s] a ship appears: %s (node %u)\n", m_name, s->name, unsigned(networkId));
  }
  void onNodeTag(std::uint32_t, std::uint32_t, TVex_BitStream*, eTVex_NodeRole, std::uint32_t) override {}
  void onDataReceived(std::uint32_t, TVex_BitStream*) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}

  // The node events a client reads each frame: a ship that left goes.
  void readEvents() {
    for (std::size_t i = 0; i < ships.size();) {
      bool removed = false;
      while (ships[i]->node.checkEventWaiting()) {
        eTVex_Event kind;
        ships[i]->node.getNextEvent(&kind, nullptr, nullptr, nullptr);
        if (kind == eTVex_EventRemoved) removed = true;
      }
      if (removed) {
        std::printf("[%s] the %s is gone\n", m_name, ships[i]->name);
        ships.erase(ships.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  void print() const {
    std::printf("[%s] round %d \"%s\":", m_name, int(board.round), board.title);
    for (const auto& s : ships) std::printf("  %s at (%.2f, %.2f) heading %.1f", s->name, s->x, s->y, s->heading);
    std::printf("\n");
  }

 private:
  const char* m_name;
};

void frame(Peer* const* peers, int n, std::uint32_t ms) {
  for (int i = 0; i < n; ++i) peers[i]->TVex_processInput(eTVex_NoBlock);
  for (int i = 0; i < n; ++i) peers[i]->TVex_processReplicators(ms);
  for (int i = 0; i < n; ++i) peers[i]->TVex_processOutput();
  for (int i = 1; i < n; ++i) peers[i]->readEvents();
  TarnVex::Sleep(ms);
}

}  // namespace

int main() {
  TarnVex library;
  if (!library.Init()) return 1;
  library.setLogLevel(0);  // errors and warnings only

  Peer server("server"), alice("alice"), bob("bob");
  if (!server.TVex_initSockets(true, kServerPort, 0, 0) || !alice.TVex_initSockets(true, 0, 0, 0) ||
      !bob.TVex_initSockets(true, 0, 0, 0)) {
    std::printf("could not open the UDP sockets\n");
    return 1;
  }
  Peer* all[] = {&server, &alice, &bob};

  // The server's world: three ships and the scoreboard, all in level 1.
  const char* names[] = {"Heron", "Otter", "Wren"};
  for (int i = 0; i < 3; ++i) {
    Ship* s = new Ship;
    std::strcpy(s->name, names[i]);
    TVex_BitStream* announce = new TVex_BitStream(16);
    announce->addString(s->name);
    s->node.setAnnounceData(announce);
    s->node.registerNodeDynamic(server.shipClass, &server);
    server.ships.emplace_back(s);
  }
  std::strcpy(server.board.title, "warm-up");
  server.board.node.registerNodeUnique(server.boardClass, eTVex_RoleAuthority, &server);
  // Each client has its copy of the one scoreboard from the start.
  alice.board.node.registerNodeUnique(alice.boardClass, eTVex_RoleProxy, &alice);
  bob.board.node.registerNodeUnique(bob.boardClass, eTVex_RoleProxy, &bob);

  TVex_Address address;
  address.setAddress(eTVex_AddressUDP, 0, "127.0.0.1:43990");
  std::uint32_t aliceId = alice.TVex_Connect(address, nullptr);
  std::uint32_t bobId = bob.TVex_Connect(address, nullptr);
  for (int i = 0; i < 300 && !(alice.inLevel && bob.inLevel); ++i) frame(all, 3, 10);
  if (!alice.inLevel || !bob.inLevel) {
    std::printf("the clients did not enter the level\n");
    return 1;
  }

  // Three seconds of play at 100 frames a second.
  for (int f = 1; f <= 300; ++f) {
    float t = float(f) / 100.0f;
    for (std::size_t i = 0; i < server.ships.size(); ++i) {
      Ship& s = *server.ships[i];
      s.heading = std::fmod(90.0f * t + 120.0f * float(i), 360.0f);
      s.x = 10.0f * std::cos(t + float(i)) + float(i);
      s.y = 10.0f * std::sin(t + float(i));
    }
    if (f % 50 == 0) ++server.board.round;
    if (f == 150) std::strcpy(server.board.title, "second half");
    if (f == 200) {
      std::printf("[server] the %s sinks\n", server.ships[1]->name);
      server.ships.erase(server.ships.begin() + 1);
    }
    frame(all, 3, 10);
    if (f % 50 == 0) {
      server.print();
      alice.print();
      bob.print();
    }
  }

  alice.TVex_Disconnect(aliceId, nullptr);
  bob.TVex_Disconnect(bobId, nullptr);
  for (int i = 0; i < 300 && server.closed < 2; ++i) frame(all, 3, 10);
  // Nodes go before their controls.
  for (Peer* p : all) p->ships.clear();
  std::printf("done\n");
  return server.closed == 2 ? 0 : 1;
}
