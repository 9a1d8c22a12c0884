// Stand-ins for the node record's side of the replicator link, used until the
// node record provides these functions (it replaces this file).
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_replicator_nodelink.h"

namespace tvex_nodelink {

// No links yet: the node takes the stream and nothing qualifies.
void sendReplicatorEvent(TVex_Node*, TVex_BitStream* data, std::uint16_t, std::uint8_t, eTVex_SendMode,
                         std::uint32_t) {
  delete data;
}

void sendReplicatorEventDirect(TVex_Node*, TVex_BitStream* data, std::uint16_t, std::uint32_t, eTVex_SendMode,
                               std::uint32_t) {
  delete data;
}

std::uint32_t* lastUpdateSlot(TVex_Node*, std::uint32_t, std::uint16_t) { return nullptr; }

eTVex_NodeRole nodeRole(TVex_Node*) { return eTVex_RoleNone; }

std::uint32_t estimatedTimeUntilPossibleUpdate(TVex_Node*) { return 0xFFFFFFFFu; }

}  // namespace tvex_nodelink
