// Replication of basic replicators between the two ends of a link: who may
// send what to whom, the record a packet keeps of what it carried, and the
// control's per-step calls into every node.
//
// The node record's own operations (change detection, packing, unpacking,
// loss and acknowledgement) are members of TVex_Node_Private and live in
// tarnvex_node_replication.cpp.
#ifndef TARNVEX_NODE_REPLICATION_H
#define TARNVEX_NODE_REPLICATION_H

#include <cstdint>

#include "tarnvex/tarnvex_types.h"
#include "tarnvex_bitarray.h"

class TVex_NodeRegistry;

// Whether data with these rules (TVEX_RULE_*) flows from a node in role
// from to its copy in role to: authority to proxy, authority to owner,
// owner to authority. A proxy never sends.
bool tvexRulesAllow(eTVex_NodeRole from, eTVex_NodeRole to, std::uint8_t rules);

// Left with a data packet for every node whose replicator data it carried:
// bit i set when slot i was sent. The node is named by local id and
// registration serial, its link by its serial.
struct SentReplicatorSet {
  std::uint32_t node_id;
  std::uint32_t node_serial;
  std::uint32_t link_serial;
  BitArray set;
};

// The control's replicator step: Process on every replicator that asks for
// it, in every registered node that still has its node object.
void tvexProcessNodeReplicators(TVex_NodeRegistry* registry, std::uint32_t time);
// The first half of the output step's node pass: change detection in every
// registered node.
void tvexCheckNodeReplicatorStates(TVex_NodeRegistry* registry);

#endif
