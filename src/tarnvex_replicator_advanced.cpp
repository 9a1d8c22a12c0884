// The advanced replicator branch: its calls into the node record.
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex_core.h"
#include "tarnvex_replicator_nodelink.h"

// Hands a replicator's event streams to the node record and looks up update times there. Both send
// methods go through refuseSend first, which deletes the stream when it refuses, so the caller
// must not use that stream again. m_node starts null; while it is null, sends are refused and
// getLastUpdateTime gives null.
TVex_ReplicatorAdvanced::TVex_ReplicatorAdvanced(TVex_ReplicatorSetup* setup)
    : TVex_Replicator(setup), m_node(nullptr) {
  m_flags |= TVEX_REPLICATOR_ADVANCED;
}

TVex_ReplicatorAdvanced::~TVex_ReplicatorAdvanced() {}

namespace {

// Replicator events have no ordered channel. A stream refused here is the
// caller's no longer, so it is freed.
bool refuseSend(eTVex_SendMode mode, TVex_Node* node, TVex_BitStream* data) {
  if (mode == eTVex_ReliableOrdered) {
    logLevelMessage(TVEX_LOG_ERROR, "ReliableOrdered not support in TVex_Advanced::sendData()");
    delete data;
    return true;
  }
  if (!node) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_ReplicatorAdvanced::sendData(): replicator not added to a node");
    delete data;
    return true;
  }
  return false;
}

}  // namespace

void TVex_ReplicatorAdvanced::sendData(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t ref) {
  if (refuseSend(mode, m_node, data)) return;
  // Without a setup the rules are 0. The direct send passes a cid instead and needs no rules.
  std::uint8_t rules = m_setup ? m_setup->m_rules : 0;
  tvex_nodelink::sendReplicatorEvent(m_node, data, getId(), rules, mode, ref);
}

void TVex_ReplicatorAdvanced::sendDataDirect(eTVex_SendMode mode, std::uint32_t cid, TVex_BitStream* data,
                                             std::uint32_t ref) {
  if (refuseSend(mode, m_node, data)) return;
  tvex_nodelink::sendReplicatorEventDirect(m_node, data, getId(), cid, mode, ref);
}

std::uint32_t* TVex_ReplicatorAdvanced::getLastUpdateTime(std::uint32_t cid) {
  // cid 0 has no slot here, so callers must be ready for null even on a replicator that has a
  // node.
  if (cid == 0 || !m_node) return nullptr;
  return tvex_nodelink::lastUpdateSlot(m_node, cid, getId());
}
