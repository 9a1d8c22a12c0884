// Helpers of the replication and node event tests: nodes linked to each
// other without a control, replicators that record what the node does with
// them, recording interceptors and bit-string views of streams.
#ifndef TARNVEX_NODE_TRAFFIC_TEST_HELPERS_H
#define TARNVEX_NODE_TRAFFIC_TEST_HELPERS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex_core.h"
#include "tarnvex_node_events.h"
#include "tarnvex_node_private.h"
#include "tarnvex_node_replication.h"
#include "tarnvex_node_test_helpers.h"
#include "tarnvex_replicator_nodelink.h"

// The written bits of a stream from its read position on, as '0' and '1'.
inline std::string bitsFrom(const TVex_BitStream& s, BitStreamState from = BitStreamState{0, 0}) {
  TVex_BitStream copy(s);
  copy.setReadState(from);
  std::string out;
  std::uint32_t start = std::uint32_t(from.pos) * 8u + from.bit;
  for (std::uint32_t i = start; i < s.getBitCount(); ++i) out += copy.getBool() ? '1' : '0';
  return out;
}

// n bits of v, least significant first: how addInt lays a value down.
inline std::string lsb(std::uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (v >> i) & 1u ? '1' : '0';
  return out;
}

// A basic replicator over one 8-bit value (width configurable). Records
// every call the node makes; peeks read the value without storing it.
class Probe : public TVex_ReplicatorBasic {
 public:
  Probe(std::uint8_t repflags, std::uint8_t rules, std::int16_t minDelay = -1, std::int16_t maxDelay = -1,
        std::uint8_t width = 8)
      : TVex_ReplicatorBasic(
            new TVex_ReplicatorSetup(repflags | TVEX_REPFLAG_OWNEDSETUP, rules, 0, minDelay, maxDelay)),
        m_width(width) {
    if (m_setup) m_flags |= TVEX_REPLICATOR_INITIALIZED;
  }
  void* peekData() override {
    TVex_BitStream* s = getPeekStreamAtItem();
    if (!s) return nullptr;
    std::uint32_t* v = static_cast<std::uint32_t*>(tvexAlloc(sizeof(std::uint32_t)));
    if (!v) return nullptr;
    *v = s->getInt(m_width);
    peekDataStore(v);
    return v;
  }
  void clearPeekData() override { tvexFree(peekDataRetrieve()); }
  void Process(eTVex_NodeRole role, std::uint32_t time) override { processed.push_back({role, time}); }
  bool checkState() override {
    bool changed = value != last;
    last = value;
    return changed;
  }
  void packData(TVex_BitStream* s) override {
    ++packs;
    s->addInt(value, m_width);
  }
  void unpackData(TVex_BitStream* s, bool store, std::uint32_t est) override {
    ++unpacks;
    std::uint32_t v = s->getInt(m_width);
    lastStore = store;
    lastEst = est;
    if (store) value = v;
  }
  void needsProcess() { m_flags |= TVEX_REPLICATOR_NEEDSPROCESS; }
  // A value change detection has already seen.
  void set(std::uint32_t v) { value = last = v; }

  std::uint32_t value = 0;
  std::uint32_t last = 0;
  int packs = 0;
  int unpacks = 0;
  bool lastStore = false;
  std::uint32_t lastEst = 0;
  std::vector<std::pair<eTVex_NodeRole, std::uint32_t>> processed;

 private:
  std::uint8_t m_width;
};

// An advanced replicator whose received data is one 8-bit value; records
// the outcome calls with their reference and the stream's first byte.
class ProbeAdvanced : public TVex_ReplicatorAdvanced {
 public:
  explicit ProbeAdvanced(std::uint8_t rules = TVEX_RULE_AUTHORITY_TO_PROXY)
      : TVex_ReplicatorAdvanced(new TVex_ReplicatorSetup(TVEX_REPFLAG_OWNEDSETUP, rules)) {
    if (m_setup) m_flags |= TVEX_REPLICATOR_INITIALIZED;
  }
  void* peekData() override { return nullptr; }
  void clearPeekData() override {}
  void Process(eTVex_NodeRole, std::uint32_t) override {}
  void onPreSendData(std::uint32_t cid, eTVex_NodeRole, std::uint32_t* lastUpdate) override {
    preSends.push_back(cid);
    lastUpdates.push_back(lastUpdate);
    if (onPreSend) onPreSend(cid);
  }
  void onDataReceived(std::uint32_t cid, eTVex_NodeRole role, TVex_BitStream& data, bool store,
                      std::uint32_t) override {
    std::uint32_t v = data.getInt(8);
    received.push_back({cid, role, v, store});
  }
  void onDataAcked(std::uint32_t cid, std::uint32_t ref, TVex_BitStream* data) override {
    outcomes.push_back({true, cid, ref, firstByte(data)});
  }
  void onDataLost(std::uint32_t cid, std::uint32_t ref, TVex_BitStream* data) override {
    outcomes.push_back({false, cid, ref, firstByte(data)});
  }
  void onPacketReceived(std::uint32_t) override {}
  void onConnectionAdded(std::uint32_t, eTVex_NodeRole) override {}
  void onConnectionRemoved(std::uint32_t, eTVex_NodeRole) override {}
  void onLocalRoleChanged(eTVex_NodeRole, eTVex_NodeRole) override {}
  void onRemoteRoleChanged(std::uint32_t, eTVex_NodeRole, eTVex_NodeRole) override {}

  struct Received {
    std::uint32_t cid;
    eTVex_NodeRole role;
    std::uint32_t value;
    bool store;
  };
  struct Outcome {
    bool acked;
    std::uint32_t cid;
    std::uint32_t ref;
    int firstByte;  // -1: no stream
  };
  std::vector<std::uint32_t> preSends;
  std::vector<std::uint32_t*> lastUpdates;
  std::vector<Received> received;
  std::vector<Outcome> outcomes;
  std::function<void(std::uint32_t)> onPreSend;

 private:
  // Read from where the node left the stream: the start.
  static int firstByte(TVex_BitStream* data) {
    if (!data) return -1;
    BitStreamState at = data->getReadState();
    int v = static_cast<int>(data->getInt(8));
    data->setReadState(at);
    return at.pos == 0 && at.bit == 0 ? v : -2;
  }
};

// Records the replication interceptor's calls; answers from its switches.
class RecordingReplicationInterceptor : public TVex_NodeReplicationInterceptor {
 public:
  bool beforeAnnounce(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeRemovalNotice(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeOutgoingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator* r) override {
    outgoing.push_back(r);
    return allowOutgoing;
  }
  void afterOutgoingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}
  bool beforeIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool beforeIncomingItem(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_Replicator* r,
                          std::uint32_t est) override {
    incoming.push_back(r);
    incomingEst = est;
    if (onIncoming) onIncoming(r);
    return allowIncoming;
  }
  void afterIncomingUpdate(TVex_Node*, std::uint32_t, eTVex_NodeRole, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {}

  bool allowOutgoing = true;
  bool allowIncoming = true;
  std::vector<TVex_Replicator*> outgoing;
  std::vector<TVex_Replicator*> incoming;
  std::uint32_t incomingEst = 0;
  std::function<void(TVex_Replicator*)> onIncoming;
};

// A node with its replicator table, outside any control: its role is set
// on the record and its links are made by hand.
struct TestPeer {
  TestPeer(eTVex_NodeRole nodeRole, std::uint16_t slots) : node(new TVex_Node) {
    rec = TVex_Node_Private::of(node.get());
    EXPECT_TRUE(node->beginReplicationSetup(slots));
    rec->role = nodeRole;
  }
  // Owned by the node.
  Probe* add(Probe* p) {
    node->addReplicator(p, true);
    return p;
  }
  ProbeAdvanced* add(ProbeAdvanced* p) {
    node->addReplicator(p, true);
    return p;
  }
  void done() { node->endReplicationSetup(); }
  TVex_Node_ConnState* link(std::uint32_t cid, eTVex_NodeRole remote, std::uint16_t extraFlags = TVEX_CONNSTATE_LINKED) {
    EXPECT_TRUE(rec->addConnection(cid));
    TVex_Node_ConnState* l = rec->findLink(cid);
    if (l) {
      l->remote_role = remote;
      l->flags |= extraFlags;
    }
    return l;
  }

  std::unique_ptr<TVex_Node> node;
  TVex_Node_Private* rec;
};

#endif
