// The node record's side of the replicator link.
#include "tarnvex_replicator_nodelink.h"

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex_node_private.h"

namespace tvex_nodelink {

// Replicator events travel with the node's events, which are not built
// yet: the node takes the stream and nothing qualifies.
void sendReplicatorEvent(TVex_Node*, TVex_BitStream* data, std::uint16_t, std::uint8_t, eTVex_SendMode,
                         std::uint32_t) {
  delete data;
}

void sendReplicatorEventDirect(TVex_Node*, TVex_BitStream* data, std::uint16_t, std::uint32_t, eTVex_SendMode,
                               std::uint32_t) {
  delete data;
}

std::uint32_t* lastUpdateSlot(TVex_Node* node, std::uint32_t cid, std::uint16_t id) {
  TVex_Node_Private* record = TVex_Node_Private::of(node);
  if (!record || cid == 0) return nullptr;
  TVex_Node_ConnState* link = record->findLink(cid);
  return link ? link->lastUpdateSlot(id) : nullptr;
}

eTVex_NodeRole nodeRole(TVex_Node* node) { return node ? node->getRole() : eTVex_RoleNone; }

std::uint32_t estimatedTimeUntilPossibleUpdate(TVex_Node* node) {
  return node ? node->getEstimatedTimeUntilPossibleUpdate() : 0xFFFFFFFFu;
}

}  // namespace tvex_nodelink
