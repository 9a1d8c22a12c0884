// A node's entry of a received data packet -> its replicator-data and
// event readers, entry after entry, as the node section reads them.
//
// Input: [selector][packet bytes]. The selector picks the reading node
// (bit 0: the proxy-side copy, reading from its authority; else the
// authority, reading from its owner), whether the entry is allowed (bit 1),
// the copy's role (bit 2: owner instead of proxy) and whether the
// replication interceptor refuses (bit 3). Both nodes hold the same mixed
// table: numbers, a bool, a string, a delayed item and an advanced
// replicator.
//
// Invariants: no item that the rules forbid the sender is ever stored, no
// more than seven ordered events are held, the read position never passes
// the written bits, and everything is freed with the nodes.
#include <cstdint>
#include <cstring>

#include "fuzz_script.h"
#include "tarnvex/tarnvex.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"

namespace {

constexpr std::uint8_t kA2P = TVEX_RULE_AUTHORITY_TO_PROXY;
constexpr std::uint8_t kA2O = TVEX_RULE_AUTHORITY_TO_OWNER;
constexpr std::uint8_t kO2A = TVEX_RULE_OWNER_TO_AUTHORITY;
// Entries one packet may carry for the node; bounds the loop.
constexpr int kMaxEntries = 64;

void quiet(const char*) {}

class Advanced : public TVex_ReplicatorAdvanced {
 public:
  Advanced() : TVex_ReplicatorAdvanced(new TVex_ReplicatorSetup(TVEX_REPFLAG_OWNEDSETUP, kA2P | kO2A)) {
    if (m_setup) m_flags |= TVEX_REPLICATOR_INITIALIZED;
  }
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  void onPreSendData(std::uint32_t, eTVex_NodeRole, std::uint32_t*) override {}
  // Reads a count and that many bytes, as a replicator with variable data would.
  void onDataReceived(std::uint32_t, eTVex_NodeRole, TVex_BitStream& data, bool, std::uint32_t) override {
    std::uint32_t n = data.getInt(4);
    for (std::uint32_t i = 0; i < n; ++i) data.getInt(8);
  }
  void onDataAcked(std::uint32_t, std::uint32_t, TVex_BitStream*) override {}
  void onDataLost(std::uint32_t, std::uint32_t, TVex_BitStream*) override {}
  void onPacketReceived(std::uint32_t) override {}
  void onConnectionAdded(std::uint32_t, eTVex_NodeRole) override {}
  void onConnectionRemoved(std::uint32_t, eTVex_NodeRole) override {}
  void onLocalRoleChanged(eTVex_NodeRole, eTVex_NodeRole) override {}
  void onRemoteRoleChanged(std::uint32_t, eTVex_NodeRole, eTVex_NodeRole) override {}
};

// Peeks at every item it is asked about, then answers as told.
class Interceptor : public TVex_NodeReplicationInterceptor {
 public:
  explicit Interceptor(bool refuse) : m_refuse(refuse) {}
  bool beforeAnnounce(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeRemovalNotice(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator*) override { return true; }
  void afterOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
  bool beforeIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeIncomingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator* r, std::uint32_t) override {
    r->peekData();
    return !m_refuse;
  }
  void afterIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}

 private:
  bool m_refuse;
};

// The application's variables behind one node's table.
struct Values {
  std::int32_t input = 0;      // owner to authority, relayed to proxies
  float position = 1.5f;       // authority to proxy only
  bool flag = false;           // authority to owner and back
  char name[32] = "start";     // owner to authority only
  std::int32_t slow = 7;       // authority to proxy, with delays
};

void fillTable(TVex_Node& node, Values& v) {
  node.beginReplicationSetup(6);
  node.addReplicationInt(&v.input, 16, true, 0, kO2A | kA2P, -1, -1);
  node.addReplicationFloat(&v.position, 23, 0, kA2P, -1, -1);
  node.addReplicationBool(&v.flag, TVEX_REPFLAG_SELDOMCHANGED, kA2O | kO2A, -1, -1);
  node.addReplicationString(v.name, sizeof(v.name), TVEX_REPFLAG_USEINTERCEPTOR, kO2A, -1, -1);
  node.addReplicationInt(&v.slow, 12, false, 0, kA2P, 50, 500);
  node.addReplicator(new Advanced, true);
  node.endReplicationSetup();
}

std::uint32_t bitsOf(BitStreamState s) { return std::uint32_t(s.pos) * 8u + s.bit; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool once = [] {
    tvexSetLogTargets(nullptr, quiet);
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  std::uint8_t selector = data[0];
  bool proxySide = selector & 1;
  bool allow = selector & 2;
  eTVex_NodeRole copyRole = selector & 4 ? eTVex_RoleOwner : eTVex_RoleProxy;
  Interceptor interceptor((selector & 8) != 0);
  // Room for the packet: the stream holds at most kMaxBytes.
  std::size_t n = size - 1;
  if (n > TVex_BitStream::kMaxBytes) n = TVex_BitStream::kMaxBytes;

  Values serverValues;
  Values copyValues;
  {
    TVex_Node server;
    TVex_Node copy;
    fillTable(server, serverValues);
    fillTable(copy, copyValues);
    TVex_Node_Private* s = TVex_Node_Private::of(&server);
    TVex_Node_Private* c = TVex_Node_Private::of(&copy);
    s->role = eTVex_RoleAuthority;
    c->role = copyRole;
    server.setOwner(1, copyRole == eTVex_RoleOwner);
    s->addConnection(1);
    s->addConnection(2);
    c->addConnection(1);
    server.setReplicationInterceptor(&interceptor);
    copy.setReplicationInterceptor(&interceptor);
    TVex_Node_Private* reader = proxySide ? c : s;
    TVex_Node_ConnState* link = reader->findLink(1);

    TVex_BitStream packet(0);
    if (n > 0) packet.addBuffer(reinterpret_cast<const char*>(data + 1), static_cast<std::uint16_t>(n));
    for (int entry = 0; entry < kMaxEntries; ++entry) {
      std::uint32_t before = bitsOf(packet.getReadState());
      std::uint32_t bits = 0;
      if (packet.getBool() && !reader->unpackReplicatorData(link, &packet, allow, bits, 1000)) break;
      if (!reader->unpackEvents(link, &packet, bits, 1000)) break;
      FUZZ_CHECK(link->events.held_events.getCount() <= kMaxHeldEvents);
      FUZZ_CHECK(bitsOf(packet.getReadState()) <= packet.getBitCount());
      FUZZ_CHECK(bitsOf(packet.getReadState()) > before);
      // The application drains its queue between packets.
      eTVex_Event kind;
      while (TVex_BitStream* got = reader->public_node->getNextEvent(&kind, nullptr, nullptr, nullptr)) {
        got->getInt(8);
      }
      reader->checkEventWaiting();
      if (packet.hasReadFailed()) break;
    }
    // What the sender's role may not send never changed; the authority
    // passed on only what it stored.
    if (proxySide) {
      FUZZ_CHECK(std::strcmp(copyValues.name, "start") == 0);
      if (copyRole == eTVex_RoleOwner) FUZZ_CHECK(copyValues.position == 1.5f && copyValues.slow == 7);
      if (copyRole == eTVex_RoleProxy) FUZZ_CHECK(!copyValues.flag);
    } else {
      FUZZ_CHECK(serverValues.position == 1.5f && serverValues.slow == 7);
      if (copyRole == eTVex_RoleProxy) {
        FUZZ_CHECK(serverValues.input == 0 && !serverValues.flag && std::strcmp(serverValues.name, "start") == 0);
      }
    }
    server.setReplicationInterceptor(nullptr);
    copy.setReplicationInterceptor(nullptr);
  }
  return 0;
}
