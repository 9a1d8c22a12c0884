// Feeds node sections to both ends of an established connection whose
// client is in level 1, with nodes of every kind linked: unique, tagged
// with announce data, dynamic, one owned by the client, and must-sync.
// Each record: a selector byte (bit 0: which side receives, bit 1: the
// server changes its values first, bit 2: a node event goes along, bit
// 3: a long pause), a length byte, then that many bytes of section bits,
// written into a data packet with a genuine sequence header. Between
// records the main loops run, so each section meets the state the ones
// before it left.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_script.h"
#include "fuzz_controls.h"
#include "tarnvex/tarnvex.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_socket_udp.h"

namespace {

// Builds a server and a client joined by one connection, brings them to a settled state with
// linked nodes, then has one side queue a data packet holding input bytes for the other. Each pass
// of loop runs both controls, empties the node events and moves the shared clock. Nodes on the
// server reach the client through the onNodeDynamic and onNodeTag callbacks, except the unique
// one, which both sides register themselves. Values changed and events sent between packets give
// the nodes genuine traffic alongside the input.
constexpr std::uint16_t kServerPort = 1;
constexpr std::uint16_t kClientPort = 2;
// Input can announce nodes without limit; once a side holds this many things, further
// announcements get no local node.
constexpr std::size_t kMaxProxies = 64;

// The node is given the addresses of the fields before it, so a Thing must stay where it was
// built. The node is declared last and is therefore destroyed first, while those fields still
// exist.
struct Thing {
  std::int32_t hp = 0;
  float x = 0;
  bool flag = false;
  char name[12] = "";
  TVex_Node node;
  // Both sides build this same table, so the item order and bit widths agree. The rules differ per
  // item: x goes to proxies only, while flag travels from the owner to the authority and from
  // there to proxies.
  Thing() {
    node.beginReplicationSetup(4);
    node.addReplicationInt(&hp, 20, true, 0, TVEX_RULE_AUTHORITY_TO_PROXY | TVEX_RULE_AUTHORITY_TO_OWNER, -1, -1);
    node.addReplicationFloat(&x, 12, TVEX_REPFLAG_SELDOMCHANGED, TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
    node.addReplicationBool(&flag, 0, TVEX_RULE_OWNER_TO_AUTHORITY | TVEX_RULE_AUTHORITY_TO_PROXY, -1, -1);
    node.addReplicationString(name, sizeof(name), 0, TVEX_RULE_AUTHORITY_TO_PROXY, -1, 300);
    node.endReplicationSetup();
  }
};

class Side : public TVex_Control {
 public:
  // Held by pointer so that growth of the vector moves the pointers and leaves each Thing in
  // place.
  std::vector<std::unique_ptr<Thing>> things;
  // 255 means no answer yet; the setup waits on it.
  std::uint8_t result = 255;

  Thing* add() {
    things.emplace_back(new Thing);
    return things.back().get();
  }
  void drain() {
    for (auto& t : things) {
      while (t->node.checkEventWaiting()) {
        eTVex_Event kind;
        std::uint32_t cid = 0;
        TVex_BitStream* data = t->node.getNextEvent(&kind, nullptr, &cid, nullptr);
        // Sync requests are granted at once, using the connection id that getNextEvent filled in.
        if (kind == eTVex_EventSyncRequest) t->node.setSyncResult(cid, true, nullptr);
        if (data) data->getInt(5);
      }
    }
  }

  void onConnectResult(std::uint32_t, int, TVex_BitStream*) override {}
  bool onConnectionRequest(std::uint32_t, TVex_BitStream*, TVex_BitStream*) override { return true; }
  void onConnectionSpawned(std::uint32_t) override {}
  void onConnectionClosed(std::uint32_t, int, TVex_BitStream*) override {}
  bool onTarnRequest(std::uint32_t, std::uint8_t level, TVex_BitStream*) override { return level < 3; }
  void onTarnResult(std::uint32_t, int r, std::uint8_t, TVex_BitStream*) override { result = std::uint8_t(r); }
  void onNodeDynamic(std::uint32_t, std::uint32_t classId, TVex_BitStream* data, eTVex_NodeRole, std::uint32_t) override {
    // Reads only part of the announce data, as an application might: 7 bits would be skipped by 3.
    if (data) data->skipBits(data->getBitCount() / 2);
    if (things.size() < kMaxProxies) add()->node.registerNodeDynamic(classId, this);
  }
  void onNodeTag(std::uint32_t, std::uint32_t classId, TVex_BitStream* data, eTVex_NodeRole, std::uint32_t tag) override {
    if (data) data->getInt(3);
    if (things.size() < kMaxProxies) add()->node.registerNodeByTag(classId, tag, eTVex_RoleProxy, this);
  }
  void onDataReceived(std::uint32_t, TVex_BitStream*) override {}
  bool onDiscoverRequest(const TVex_Address*, TVex_BitStream*, TVex_BitStream*) override { return false; }
  void onDiscovered(const TVex_Address*, TVex_BitStream*) override {}
};

// Every datagram either side receives stays within the datagram limit.
bool sizeCheck(TVex_Packet* p, void*) {
  FUZZ_CHECK(p->getSize() <= TVex_SocketUDP::kMaxSendBytes);
  return true;
}

// Both inputs run before either output, so what one pass sends is read in the next pass at the
// earliest. The clock moves last, so a long pause is felt by the following pass.
void loop(Side* a, Side* b, std::uint32_t ms) {
  a->TVex_processInput(eTVex_NoBlock);
  b->TVex_processInput(eTVex_NoBlock);
  a->TVex_processReplicators(ms);
  b->TVex_processReplicators(ms);
  a->TVex_processOutput();
  b->TVex_processOutput();
  a->drain();
  b->drain();
  tvexSetTimeOffsetForTesting(tvexGetTimeOffsetForTesting() + ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  library();
  tvexSetTimeOffsetForTesting(0);
  {
    Side server, client;
    server.TVex_initSockets(false, 0, kServerPort, 0);
    client.TVex_initSockets(false, 0, kClientPort, 0);
    TVex_Control_Private::of(&server)->m_incomingFilterForTesting = sizeCheck;
    TVex_Control_Private::of(&client)->m_incomingFilterForTesting = sizeCheck;
    for (Side* s : {&server, &client}) {
      s->TVex_registerClass("A", TVEX_CLASSFLAG_ANNOUNCEDATA);
      s->TVex_registerClass("B", 0);
    }
    Thing* unique = server.add();
    unique->node.registerNodeUnique(3, eTVex_RoleAuthority, &server);
    // The proxy end of the unique node has to be registered here with the same class and role
    // pairing.
    client.add()->node.registerNodeUnique(3, eTVex_RoleProxy, &client);
    Thing* tagged = server.add();
    TVex_BitStream* announce = new TVex_BitStream(2);
    announce->addInt(5, 7);
    // Set before registration, so the data is in place when the node is first announced.
    tagged->node.setAnnounceData(announce);
    tagged->node.registerNodeByTag(2, 5, eTVex_RoleAuthority, &server);
    Thing* mustSync = server.add();
    mustSync->node.setMustSync(true, 4);
    mustSync->node.registerNodeDynamic(3, &server);
    Thing* owned = server.add();
    owned->node.registerNodeDynamic(3, &server);

    std::uint32_t cid = client.TVex_Connect(local(kServerPort), nullptr);
    for (int i = 0; i < 6; ++i) loop(&server, &client, 10);
    // Uses connection id 1, the server's id for its only client, so it comes after the passes that
    // establish the connection.
    owned->node.setOwner(1, true);
    client.TVex_requestTarnMode(cid, 1);
    // Stops at the first answer, or after 40 passes if none comes. onTarnRequest accepts levels
    // below 3, so level 1 is granted.
    for (int i = 0; i < 40 && client.result == 255; ++i) loop(&server, &client, 10);
    for (int i = 0; i < 3; ++i) loop(&server, &client, 10);

    TVex_Control_Private* sp = TVex_Control_Private::of(&server);
    TVex_Control_Private* cp = TVex_Control_Private::of(&client);
    Script in{data, size};
    int round = 0;
    while (!in.done()) {
      std::uint32_t selector = in.byte();
      std::uint32_t len = in.byte();
      bool toClient = selector & 1;
      if (selector & 2) {
        for (auto& t : server.things) {
          t->hp += std::int32_t(selector);
          t->x += 0.5f;
          // The index stays within 0 to 10, so the last byte of name remains the terminator. Round
          // 12 writes 'm' at index 1.
          t->name[round % 11] = char('a' + round % 26);
        }
      }
      if (selector & 4) {
        TVex_BitStream* ev = new TVex_BitStream(4);
        ev->addInt(selector, 8);
        // Bit 4 of the selector chooses between a reliable ordered and an unreliable event.
        unique->node.sendEvent(selector & 16 ? eTVex_ReliableOrdered : eTVex_Unreliable,
                               TVEX_RULE_AUTHORITY_TO_PROXY, ev);
      }
      // From the side that does not receive, on its connection to the other.
      TVex_Connection* from = toClient ? sp->findConnection(1) : cp->findConnection(cid);
      // An earlier section may have ended the connection, so both the connection and the packet
      // may be null.
      QueuedPacket* q = from ? from->createPacket(TVEX_PKT_DATA, TVEX_KIND_SEQUENCED) : nullptr;
      for (std::uint32_t i = 0; i < len; ++i) {
        // Bytes are consumed even without a packet, so the next record starts at the same place in
        // the input either way.
        std::uint32_t b = in.byte();
        if (q) q->packet->getData()->addInt(b, 8);
      }
      loop(&server, &client, (selector & 8) ? 700 : 10);
      ++round;
    }
    // The last record's packet is sent but not yet read when the loop ends; these passes deliver
    // it and let replies follow.
    for (int i = 0; i < 4; ++i) loop(&server, &client, 30);
    // Nodes are freed while both controls still exist.
    server.things.clear();
    client.things.clear();
  }
  tvexSetTimeOffsetForTesting(0);
  return 0;
}
