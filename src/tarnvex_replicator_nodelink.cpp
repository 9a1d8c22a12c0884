// The node record's side of the replicator link.
#include "tarnvex_replicator_nodelink.h"

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex_node_private.h"

namespace tvex_nodelink {

// Passes replicator calls on a node through to its private record, and gives a fallback result
// when there is no record or node. Both send functions take over the stream: without a record they
// delete it, otherwise the record receives the pointer, so a caller must not use or free it
// afterwards.
void sendReplicatorEvent(TVex_Node* node, TVex_BitStream* data, std::uint16_t id, std::uint8_t rules,
                         eTVex_SendMode mode, std::uint32_t ref) {
  TVex_Node_Private* record = TVex_Node_Private::of(node);
  if (!record) {
    delete data;
    return;
  }
  record->sendReplicatorEvent(data, id, rules, mode, ref);
}

void sendReplicatorEventDirect(TVex_Node* node, TVex_BitStream* data, std::uint16_t id, std::uint32_t cid,
                               eTVex_SendMode mode, std::uint32_t ref) {
  TVex_Node_Private* record = TVex_Node_Private::of(node);
  if (!record) {
    delete data;
    return;
  }
  record->sendReplicatorEventDirect(data, id, cid, mode, ref);
}

std::uint32_t* lastUpdateSlot(TVex_Node* node, std::uint32_t cid, std::uint16_t id) {
  TVex_Node_Private* record = TVex_Node_Private::of(node);
  // Cid 0 names no link, so it is turned away before findLink is asked.
  if (!record || cid == 0) return nullptr;
  TVex_Node_ConnState* link = record->findLink(cid);
  return link ? link->lastUpdateSlot(id) : nullptr;
}

eTVex_NodeRole nodeRole(TVex_Node* node) { return node ? node->getRole() : eTVex_RoleNone; }

std::uint32_t estimatedTimeUntilPossibleUpdate(TVex_Node* node) {
  // The largest 32-bit value means no estimate; 0 would read as an update due now.
  return node ? node->getEstimatedTimeUntilPossibleUpdate() : 0xFFFFFFFFu;
}

}  // namespace tvex_nodelink
