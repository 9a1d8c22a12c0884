// What the replicators need from the node record, and what the node needs of
// the replicators beyond their public interface. Internal.
//
// The tvex_nodelink functions are the only way the replicators reach
// into the node record. tarnvex_replicator_nodelink.cpp holds the stand-ins
// used until nodes exist; the node record replaces that file with the real
// ones and the replicators do not change.
#ifndef TARNVEX_REPLICATOR_NODELINK_H
#define TARNVEX_REPLICATOR_NODELINK_H

#include <cstdint>

#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex/tarnvex_types.h"

class TVex_BitStream;
class TVex_Node;
struct TlsData;

namespace tvex_nodelink {

// Queues data as a replicator event of replicator id to every usable link of
// node that the rules select. Takes the stream in every outcome (deletes it
// when nothing qualifies). Mode is never eTVex_ReliableOrdered.
void sendReplicatorEvent(TVex_Node* node, TVex_BitStream* data, std::uint16_t id, std::uint8_t rules,
                         eTVex_SendMode mode, std::uint32_t ref);
// The same for the single link cid.
void sendReplicatorEventDirect(TVex_Node* node, TVex_BitStream* data, std::uint16_t id, std::uint32_t cid,
                               eTVex_SendMode mode, std::uint32_t ref);
// Element id of the item_last_updated array of node's link state for cid;
// NULL for cid 0, no link state, a placeholder, or no such array.
std::uint32_t* lastUpdateSlot(TVex_Node* node, std::uint32_t cid, std::uint16_t id);
// The node's own role.
eTVex_NodeRole nodeRole(TVex_Node* node);
// TVex_Node::getEstimatedTimeUntilPossibleUpdate: ms until the counterpart
// link may bring the next update, 0xFFFFFFFF when there is no estimate.
std::uint32_t estimatedTimeUntilPossibleUpdate(TVex_Node* node);

}  // namespace tvex_nodelink

// The node's (and the tests') way to set the fields it owns on a replicator.
struct TVex_ReplicatorAccess {
  static void setId(TVex_Replicator* r, std::uint16_t id) { r->m_id = id; }
  static void addFlags(TVex_Replicator* r, std::uint8_t flags) { r->m_flags |= flags; }
  static void clearFlags(TVex_Replicator* r, std::uint8_t flags) { r->m_flags &= static_cast<std::uint8_t>(~flags); }
  // Replaces the setup pointer without deleting the old one (the node gives
  // unregister copies a setup of their own this way).
  static void setSetup(TVex_Replicator* r, TVex_ReplicatorSetup* setup) { r->m_setup = setup; }
};

// Arms this thread's peek state for the unpacking of one node's replicator
// data. The node creates one around its unpack loop and calls endItem after
// each beforeIncomingItem hook; leaving the scope (on any path) releases
// peeked data and restores the state that was there before, so an unpack
// nested inside a hook leaves the outer one intact.
class TVex_PeekScope {
 public:
  explicit TVex_PeekScope(TVex_BitStream* stream);
  ~TVex_PeekScope();

  TVex_PeekScope(const TVex_PeekScope&) = delete;
  TVex_PeekScope& operator=(const TVex_PeekScope&) = delete;

  // Releases peeked data through the replicator that registered it and
  // rewinds the stream to where the hook's first peek found it.
  void endItem();

 private:
  TlsData* m_tls;
  TVex_BitStream* m_prevStream;
  BitStreamState m_prevPosition;
  void* m_prevData;
  TVex_Replicator* m_prevOwner;
  bool m_prevSaved;
};

#endif
