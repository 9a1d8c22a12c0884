// What a data packet carried of nodes, kept in its packet slot until the
// packet is resolved: announcements, removal notices, replicator sets and
// events. Nodes are named by local id and registration serial, links by
// their serial, so an outcome never reaches a node or a link that merely
// reuses an id.
#ifndef TARNVEX_CONNECTION_NODES_H
#define TARNVEX_CONNECTION_NODES_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex_deque.h"
#include "tarnvex_idmap.h"
#include "tarnvex_list.h"
#include "tarnvex_node_events.h"
#include "tarnvex_node_replication.h"
#include "tarnvex_packet.h"

class TVex_Node_ConnState;
class TVex_Node_Private;

struct NodeLinkRef {
  std::uint32_t node_id;
  std::uint32_t node_serial;
  std::uint32_t link_serial;
};

// Records are kept by the control's registry once resolved, with their
// blocks, so that writing a packet allocates nothing once they have grown.
struct NodeSectionRecord {
  TVEX_DECLARE_ALLOCATORS
  bool isEmpty() const {
    return announced.getCount() == 0 && removed.getCount() == 0 && updates.isEmpty() && events.getCount() == 0;
  }
  void clear() {
    announced.clear();
    removed.clear();
    updates.clear();
    wide_sets.clear();
    events.clear();
  }
  LIST<NodeLinkRef> announced;
  LIST<NodeLinkRef> removed;
  DEQUE<SentReplicatorSet> updates;
  // The whole sets of the updates marked wide, in their order.
  DEQUE<BitArray> wide_sets;
  LIST<SentEventRecord> events;
  NodeSectionRecord* next_free = nullptr;  // in the registry's pool
};

// Translations between the peer's ids and ours, one pair per id on either
// side: a peer that names things anew never leaves a stale pair behind,
// and the maps never hold more pairs than there are things here.
class IdPairMap {
 public:
  // 0 when the id has no pair.
  std::uint32_t toLocal(std::uint32_t peerId) const { return lookup(m_fromPeer, peerId); }
  std::uint32_t toPeer(std::uint32_t localId) const { return lookup(m_toPeer, localId); }
  // Replaces any pair of either id; false when out of memory (no pair then).
  bool map(std::uint32_t peerId, std::uint32_t localId) {
    const std::uint32_t* oldPeer = m_toPeer.find(localId);
    if (oldPeer && *oldPeer != peerId) m_fromPeer.erase(*oldPeer);
    const std::uint32_t* oldLocal = m_fromPeer.find(peerId);
    if (oldLocal && *oldLocal != localId) m_toPeer.erase(*oldLocal);
    if (m_fromPeer.insert(peerId, localId) && m_toPeer.insert(localId, peerId)) return true;
    m_fromPeer.erase(peerId);
    m_toPeer.erase(localId);
    return false;
  }
  void unmapLocal(std::uint32_t localId) {
    const std::uint32_t* peer = m_toPeer.find(localId);
    if (peer) m_fromPeer.erase(*peer);
    m_toPeer.erase(localId);
  }
  void clear() {
    m_fromPeer.clear();
    m_toPeer.clear();
  }
  std::int32_t getCount() const { return m_toPeer.getCount(); }

 private:
  static std::uint32_t lookup(const IdMap<std::uint32_t>& map, std::uint32_t id) {
    const std::uint32_t* found = map.find(id);
    return found ? *found : 0;
  }
  IdMap<std::uint32_t> m_fromPeer;
  IdMap<std::uint32_t> m_toPeer;
};

// The datagram's size (getSizeHint) if the node section ended here, after
// its end bit. The stream is left as it is.
std::uint16_t tvexSizeWithEnd(TVex_BitStream* bs);

// One node the writer considers for a packet.
// The link is the node's for the connection while the node's link_changes
// still has the value noted.
struct NodeCandidate {
  std::uint32_t priority;
  std::uint32_t wireId;
  TVex_Node_Private* node;
  TVex_Node_ConnState* link;
  std::uint32_t changes;
};

#endif
