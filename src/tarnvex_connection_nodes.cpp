// The node section of data packets: removal notices, announcements, and
// node entries by priority while the packet has room; the reader that links
// announced nodes and hands every entry to its node; and the outcome of a
// sent packet reported back to the nodes.
//
// What a peer names is checked before it is used: ids are bounded by the
// 4-bit width, an entry for a node this connection is not linked to is read
// past without storing anything (it never reaches the node or another
// connection), announce data carries its length so that it is always
// skipped exactly, and an id or class that names nothing closes the
// connection. No packet grows beyond the datagram size: an entry that would
// is taken back whole and goes out in a later packet.
#include <algorithm>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_node_interceptor.h"
#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_packet.h"

using namespace tvex_wire;

TVEX_DEFINE_ALLOCATORS(NodeSectionRecord)

namespace {

constexpr std::uint32_t kMinCandidates = 16;
constexpr std::uint32_t kOversizeLogIntervalMs = 1000;
constexpr std::uint16_t kKnownToPeer = TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_ANNOUNCED;

std::uint32_t readBits(const TVex_BitStream* bs) {
  BitStreamState at = bs->getReadState();
  return std::uint32_t(at.pos) * 8u + at.bit;
}

TVex_ReplicatorAdvanced* asAdvanced(TVex_Replicator* r) {
  return r && (r->getFlags() & TVEX_REPLICATOR_ADVANCED) ? static_cast<TVex_ReplicatorAdvanced*>(r) : nullptr;
}

bool roomLeft(const TVex_BitStream* bs) { return bs->getBitCount() / 8 <= bs->getBudget(); }

TVex_NodeReplicationInterceptor* hooksOf(const TVex_Node_Private* node) {
  return node->public_node ? node->replication_interceptor : nullptr;
}

// What one entry changed before it was found not to fit, so that it can be
// taken back whole.
struct EntryMark {
  BitStreamState position;
  std::int32_t updateCount;
  LIST<SentEventRecord>::Node* eventsTail;
  bool announced;
};

// The link under key in an index whose keys ascend, searched from *from
// on, where the next search then starts; null when there is none. The
// walk's keys ascend as well: in a list of nearly every link each one is
// found next to the last.
TVex_Node_ConnState* linkFrom(const TVex_ConnectionLinks* links, std::int32_t* from, std::uint64_t key) {
  const std::int32_t n = links->getCount();
  std::int32_t lo = *from;
  std::int32_t hi = lo;
  // Strides that double up to an entry at or past the key, then halving back.
  for (std::int32_t stride = 1; hi < n && links->at(hi).key < key; stride *= 2) {
    lo = hi + 1;
    hi += stride;
  }
  if (hi > n) hi = n;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (links->at(mid).key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < n && links->at(lo).key == key) {
    // Keys come once each: the next one lies further on.
    *from = lo + 1;
    return links->at(lo).value;
  }
  *from = lo;
  return nullptr;
}

}  // namespace

std::uint16_t tvexSizeWithEnd(TVex_BitStream* bs) {
  // The end bit starts a byte only after a whole one; else it fits the last
  // byte, unless that byte is full, where the size's header may grow too:
  // only then is it written and taken back.
  const std::uint32_t bit = bs->getBitCount() & 7u;
  if (bit != 7) {
    std::uint16_t size = bs->getSizeHint();
    return bit == 0 && size != 0xFFFF ? std::uint16_t(size + 1) : size;
  }
  BitStreamState at = bs->getWriteState();
  bs->addBool(false);
  std::uint16_t size = bs->getSizeHint();
  bs->setWriteState(at);
  return size;
}

// ---------------------------------------------------------------- id maps

std::uint32_t TVex_Connection::localNodeIdOf(std::uint32_t peerId) const { return m_nodeIds.toLocal(peerId); }

std::uint32_t TVex_Connection::peerNodeIdOf(std::uint32_t localId) const { return m_nodeIds.toPeer(localId); }

void TVex_Connection::mapNode(std::uint32_t peerId, std::uint32_t localId) {
  if (!m_nodeIds.map(peerId, localId)) log(TVEX_LOG_ERROR, "out of memory(nm)");
}

void TVex_Connection::protocolError() { disconnect(nullptr, true); }

// ---------------------------------------------------------------- writer

void TVex_Connection::writeDataPacket(QueuedPacket* out) {
  TVex_BitStream* bs = out->packet->getData();
  if (m_state != TVEX_CONN_CONNECTED || !m_control || out->seq < 0) {
    writeEmptyNodeSection(bs);
    return;
  }
  TVex_NodeRegistry& reg = m_control->m_registry;
  NodeSectionRecord* record = reg.takeNodeRecord();
  if (!record) {
    log(TVEX_LOG_ERROR, "out of memory(ns)");
    writeEmptyNodeSection(bs);
    return;
  }
  writeNodeSection(bs, record);
  if (record->isEmpty()) {
    reg.giveNodeRecord(record);
    return;
  }
  PacketSlot& slot = m_slots[out->seq];
  if (slot.nodes) resolveNodeRecord(slot.nodes, false);
  slot.nodes = record;
}

bool TVex_Connection::reserveCandidates(std::uint32_t count) {
  if (count <= m_candidateCapacity) return true;
  std::uint32_t capacity = std::max(std::max(count, m_candidateCapacity * 2), kMinCandidates);
  NodeCandidate* grown = static_cast<NodeCandidate*>(tvexAlloc(capacity * sizeof(NodeCandidate)));
  if (!grown) {
    log(TVEX_LOG_ERROR, "out of memory(nc)");
    return false;
  }
  tvexFree(m_candidates);
  m_candidates = grown;
  m_candidateCapacity = capacity;
  return true;
}

bool TVex_Connection::collectCandidates(std::uint32_t now, std::uint32_t* removals, std::uint32_t* updates,
                                        std::uint32_t* largest) {
  TVex_NodeRegistry& reg = m_control->m_registry;
  const TVex_ConnectionLinks* links = reg.getConnectionLinks(m_id);
  if (!links) return true;
  if (!reserveCandidates(std::uint32_t(links->getCount()))) return false;
  // Only the links that may have work, ascending by key as the index has
  // them: the order of equal priorities, and so the packet, stays that of
  // a walk over every link.
  const std::uint64_t* keys = nullptr;
  std::int32_t keyCount = 0;
  bool every = false;
  reg.takeLinkWork(m_id, &keys, &keyCount, &every);
  TVex_LinkKeys* work = reg.getLinkWork(m_id);
  // Counted in locals, which no store through a link or node can alias,
  // and handed back at the end.
  std::uint32_t nRemovals = *removals;
  std::uint32_t nUpdates = *updates;
  std::uint32_t maxId = *largest;
  // Only reserveCandidates moves the buffer, and no hook writes a packet.
  NodeCandidate* const candidates = m_candidates;
  const std::uint32_t capacity = m_candidateCapacity;
  // Removal candidates fill the buffer from the front, update candidates
  // from the back. Hooks run below may link more nodes: the walk stops when
  // the buffer is full, and what it did not reach stays listed. Links made
  // meanwhile are listed for the next packet (a walk through every link
  // meets those after the current one at once).
  std::int32_t at = 0;    // the next key, or index entry when every link is walked
  std::int32_t from = 0;  // where the next key is searched
  std::int32_t busy = 0;  // links with work, in a walk through every link
  bool whole = every;     // such a walk reached the end
  while (links && at < (every ? links->getCount() : keyCount)) {
    if (nRemovals + nUpdates >= capacity) {
      // A walk through every link leaves the next one to do the same.
      if (!every) reg.returnLinkWork(m_id, keys + at, keyCount - at);
      whole = false;
      break;
    }
    std::uint64_t key;
    TVex_Node_ConnState* link;
    if (every) {
      // Every link is visited while nearly all have work: no list is kept
      // meanwhile, and the marks are left as they are.
      key = links->at(at).key;
      link = links->at(at).value;
      ++at;
      if (!link->hasWork()) continue;
      ++busy;
    } else {
      key = keys[at++];
      link = linkFrom(links, &from, key);
      if (!link) continue;
      link->listed = false;
      // The list may name links whose work is done: they leave it here.
      if (!link->hasWork()) continue;
      // Nothing below takes work away but a removal that ends the link.
      if (work->append(key)) {
        link->listed = true;
      } else {
        reg.listLink(link);
      }
    }
    const std::uint16_t flags = link->flags;
    TVex_Node_Private* node = link->node;
    std::uint32_t wireId = m_initiatedHere ? peerNodeIdOf(node->local_id) : node->local_id;
    // A removal the peer cannot be told of (its announcement was lost, or
    // it knows the node under no id) ends now.
    if ((flags & TVEX_CONNSTATE_REMOVING) && (!(flags & kKnownToPeer) || wireId == 0)) {
      node->removeConnection(m_id, true);
      // Its hooks may have changed the links: on after the same key.
      links = reg.getConnectionLinks(m_id);
      work = reg.getLinkWork(m_id);
      if (every && links) at = links->lowerBound(key + 1);
      from = 0;
      continue;
    }
    if (wireId == 0 || wireId > kMaxNodeIdOnWire) continue;
    std::uint32_t priority = 0;
    bool hiddenPrivate = (node->flags & TVEX_NODEFLAG_PRIVATE) && node->isAuthority() &&
                         link->remote_role != eTVex_RoleOwner;
    std::uint32_t elapsed = now - link->last_update_time;
    if (hiddenPrivate) {
      priority = 0;
    } else if (node->isMustSync() && !(flags & TVEX_CONNSTATE_SYNCED)) {
      priority = elapsed * 1000u;
    } else if ((flags & (TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY)) || link->events.event_queue.getCount() > 0 ||
               node->fileChunkDue(link) || (node->flags & (TVEX_NODEFLAG_ADVANCED | TVEX_NODEFLAG_DELAYS))) {
      priority = TVex_Node_Private::computeUpdatePriority(node->update_priority, elapsed, link->relevance);
    }
    if (flags & TVEX_CONNSTATE_REMOVING) {
      bool pending = link->events.event_queue.getCount() > 0 || link->events.hasOrderedInFlight();
      if (pending) {
        logMessage("[%s/%d] trying to delete %d, but %d events pending, priority: %d", m_control->getDebugName(),
                   int(m_id), int(node->network_id), int(link->events.event_queue.getCount()), int(priority));
      }
      if (!pending || link->relevance == 0.0f) {
        if (!(flags & TVEX_CONNSTATE_REMOVALSENT)) {
          candidates[nRemovals++] = NodeCandidate{0, wireId, node, link, node->link_changes};
          maxId = std::max(maxId, wireId);
        }
        continue;
      }
    }
    if (priority != 0 && !(flags & TVEX_CONNSTATE_REMOVALSENT)) {
      candidates[capacity - 1 - nUpdates++] = NodeCandidate{priority, wireId, node, link, node->link_changes};
      maxId = std::max(maxId, wireId);
    }
  }
  if (whole) reg.endWalkThroughEvery(m_id, busy);
  *removals = nRemovals;
  *updates = nUpdates;
  *largest = maxId;
  return true;
}

void TVex_Connection::writeRemovalNotices(TVex_BitStream* bs, NodeSectionRecord* record, std::uint32_t count,
                                          std::uint8_t idBits) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Notices beyond the room wait for the next packet, so that a mass
    // removal never builds a datagram the socket refuses.
    if (!roomLeft(bs)) break;
    const NodeCandidate& c = m_candidates[i];
    TVex_Node_Private* node = c.node;
    TVex_Node_ConnState* link = node->findLink(m_id);
    if (!link || !(link->flags & TVEX_CONNSTATE_REMOVING) || (link->flags & TVEX_CONNSTATE_REMOVALSENT)) continue;
    if (!record->removed.append(NodeLinkRef{node->local_id, node->serial, link->serial})) {
      log(TVEX_LOG_ERROR, "out of memory(rn)");
      return;
    }
    link->flags |= TVEX_CONNSTATE_REMOVALSENT;
    if (TVex_NodeReplicationInterceptor* hooks = hooksOf(node)) {
      hooks->beforeRemovalNotice(node->public_node, m_id, link->remote_role);
    }
    bs->addBool(true);
    bs->addInt(c.wireId, idBits);
  }
}

// Takes back what an entry wrote and marked: its bits, its announcement,
// its replicator set (the items are due again) and its events (queued
// again as if their packet had been lost).
static void undoEntry(TVex_Connection* connection, TVex_Node_Private* node, std::uint32_t linkSerial,
                      TVex_BitStream* bs, NodeSectionRecord* record, const EntryMark& mark) {
  const std::uint32_t cid = connection->getId();
  bs->setWriteState(mark.position);
  TVex_Node_ConnState* link = node->findLink(cid, linkSerial);
  if (mark.announced) {
    record->announced.remove(record->announced.last());
    if (link) link->flags = std::uint16_t(link->flags & ~TVEX_CONNSTATE_ANNOUNCED);
  }
  while (record->updates.getCount() > mark.updateCount) {
    const SentSlots sent = record->updates.back().slots;
    const BitArray* wideSet = sent.wide ? &record->wide_sets.back() : nullptr;
    if (link) {
      link->inflight_sets.popBack();
      for (int i = 0; i < node->replicators_size && i < kTrackedSlots; ++i) {
        if (!tvexSlotSent(sent.low, wideSet, i)) continue;
        link->dirty.set(i, true);
        link->flags |= i <= node->replicator_normal_count ? TVEX_CONNSTATE_DIRTY : TVEX_CONNSTATE_REARDIRTY;
        if (std::uint32_t* last = link->lastUpdateSlot(std::uint16_t(i))) *last = 0;
      }
    }
    if (sent.wide) record->wide_sets.popBack();
    record->updates.popBack();
  }
  if (link) node->listForWork(link);
  LIST<SentEventRecord>::Node* n = mark.eventsTail ? mark.eventsTail->next : record->events.first();
  while (n) {
    SentEventRecord sent = n->data;
    n = record->events.remove(n);
    node->onEventLost(cid, sent.link_serial, sent.event_id, sent.sequence);
  }
}

int TVex_Connection::writeEntry(TVex_BitStream* bs, NodeSectionRecord* record, const NodeCandidate& c,
                                std::uint8_t idBits, std::uint32_t now, bool anyEntry) {
  TVex_Node_Private* node = c.node;
  // A hook earlier in this packet may have changed the link.
  TVex_Node_ConnState* link = c.changes == node->link_changes ? c.link : node->findLink(m_id);
  if (!link || (link->flags & TVEX_CONNSTATE_REMOVALSENT)) return 0;
  const std::uint32_t linkSerial = link->serial;
  const std::uint32_t changes = node->link_changes;
  const eTVex_NodeRole remote = link->remote_role;
  const std::uint32_t startBits = bs->getBitCount();
  EntryMark mark{bs->getWriteState(), record->updates.getCount(), record->events.last(), false};
  // The entry's flags and id gather here; a taken back entry drops them
  // with the batch, unwritten.
  TVex_BitBatch batch(bs);
  if (!m_initiatedHere) {
    batch.addBool(true);
    if (!(link->flags & kKnownToPeer)) {
      std::uint8_t classBits = m_classIdWidth;
      if (classBits < 32 && node->class_id >= (std::uint32_t(1) << classBits)) {
        // The peer could not read the class id back.
        return 0;
      }
      if (!record->announced.append(NodeLinkRef{node->local_id, node->serial, linkSerial})) {
        log(TVEX_LOG_ERROR, "out of memory(an)");
        return -1;
      }
      batch.flush();
      mark.announced = true;
      link->flags |= TVEX_CONNSTATE_ANNOUNCED;
      if (TVex_NodeReplicationInterceptor* hooks = hooksOf(node)) {
        hooks->beforeAnnounce(node->public_node, m_id, remote);
        if (!node->currentLink(link, changes, m_id, linkSerial)) {
          undoEntry(this, node, linkSerial, bs, record, mark);
          return 0;
        }
      }
      NodeAnnouncement a{node->registration, node->tag, node->class_id, c.wireId, remote == eTVex_RoleOwner};
      writeAnnouncement(bs, a, classBits, idBits);
      if (node->registration != kAnnounceUnique && m_control->m_classes.getFlags(node->class_id) != 0) {
        if (!node->announce_data && !m_missingAnnounceDataLogged) {
          m_missingAnnounceDataLogged = true;
          log(TVEX_LOG_ERROR, "node [%d] of class %s has no announce data; announced with none",
              int(node->local_id), m_control->m_classes.getNameForLog(node->class_id));
        }
        if (!writeAnnounceData(bs, node->announce_data)) {
          log(TVEX_LOG_ERROR, "announce data of node [%d] is longer than %u bits; not announced",
              int(node->local_id), unsigned(kMaxAnnounceDataBits));
          undoEntry(this, node, linkSerial, bs, record, mark);
          return 0;
        }
      }
    } else {
      batch.addBool(false);
      // Its announcement is on its way: nothing more until it arrived.
      if (!(link->flags & TVEX_CONNSTATE_LINKED)) return 0;
      batch.addInt(c.wireId, idBits);
      batch.addBool(remote == eTVex_RoleOwner);
    }
  } else {
    if (!(link->flags & TVEX_CONNSTATE_LINKED)) return 0;
    batch.addBool(true);
    batch.addInt(c.wireId, idBits);
  }
  bool allow = true;
  if (TVex_NodeReplicationInterceptor* hooks = hooksOf(node)) {
    allow = hooks->beforeOutgoingUpdate(node->public_node, m_id, remote);
  }
  // Hooks run application code: the link is what is left of it after them.
  link = node->currentLink(link, changes, m_id, linkSerial);
  if (!link) {
    undoEntry(this, node, linkSerial, bs, record, mark);
    return 0;
  }
  std::uint32_t repBits = 0;
  std::uint32_t eventBits = 0;
  bool wroteData = false;
  if (node->public_node && allow) {
    batch.addBool(true);
    if (link->flags & TVEX_CONNSTATE_STARTCLEANPENDING) {
      node->markChangedStartCleanReplicators(link);
      link->flags = std::uint16_t(link->flags & ~TVEX_CONNSTATE_STARTCLEANPENDING);
    }
    // Most tables fit a word; a wider one keeps its whole set beside.
    const bool wide = node->replicators_size > kSlotsInWord;
    SentReplicatorSet* set = record->updates.addBack();
    if (set) {
      set->node_id = node->local_id;
      set->node_serial = node->serial;
      set->link_serial = linkSerial;
      set->slots.low = 0;
      set->slots.wide = wide;
    }
    BitArray* wideSet = nullptr;
    if (set && wide) {
      wideSet = record->wide_sets.pushBack(BitArray());
      if (!wideSet) {
        record->updates.popBack();
        set = nullptr;
      }
    }
    if (!set) {
      log(TVEX_LOG_ERROR, "out of memory(rh)");
      undoEntry(this, node, linkSerial, bs, record, mark);
      return -1;
    }
    wroteData = node->packReplicatorData(link, batch, set->slots.low, wideSet, repBits,
                                         m_control->m_registry.getPackRound());
    if (!wroteData) {
      if (wide) record->wide_sets.popBack();
      record->updates.popBack();
    }
    link = node->currentLink(link, changes, m_id, linkSerial);
  } else {
    batch.addBool(false);
  }
  bool wroteEvents = false;
  if (allow && link && !node->noEventsFor(link)) {
    wroteEvents = node->packEvents(link, batch, &record->events, eventBits);
  } else {
    batch.addBool(false);
  }
  if (!mark.announced && !wroteData && !wroteEvents) {
    bs->setWriteState(mark.position);
    return 0;
  }
  batch.flush();
  // The exact size (header and end bit) only near the limit: they add at most 4 bytes.
  if (bs->getBitCount() / 8u + 4u > kMaxDatagramBytes && tvexSizeWithEnd(bs) > kMaxDatagramBytes) {
    undoEntry(this, node, linkSerial, bs, record, mark);
    if (anyEntry) return 2;
    // Not even alone in a packet: skipped, so that it never blocks the others.
    if (!m_oversizeLogged || std::uint32_t(now - m_oversizeLogTime) >= kOversizeLogIntervalMs) {
      m_oversizeLogged = true;
      m_oversizeLogTime = now;
      log(TVEX_LOG_ERROR, "entry of node [%d] does not fit into a datagram; not sent", int(node->local_id));
    }
    return 0;
  }
  link = node->currentLink(link, changes, m_id, linkSerial);
  if (link) link->last_update_time = now;
  if (TVex_NodeReplicationInterceptor* hooks = hooksOf(node)) {
    std::uint32_t total = bs->getBitCount() - startBits;
    hooks->afterOutgoingUpdate(node->public_node, m_id, remote, repBits, eventBits, total - repBits - eventBits);
  }
  return 1;
}

bool TVex_Connection::writeNodeSection(TVex_BitStream* bs, NodeSectionRecord* record) {
  if (!m_control) {
    writeEmptyNodeSection(bs);
    return false;
  }
  TVex_RegistryStep step(&m_control->m_registry);
  const std::uint32_t now = stepNow();
  std::uint32_t removals = 0;
  std::uint32_t updates = 0;
  std::uint32_t largest = 0;
  if (!collectCandidates(now, &removals, &updates, &largest)) {
    writeEmptyNodeSection(bs);
    return false;
  }
  const std::uint8_t idBits = bitLength(largest);
  TVEX_ASSERT(idBits <= 15);
  bs->addInt(idBits, kNodeIdWidthBits);
  writeRemovalNotices(bs, record, removals, idBits);
  bs->addBool(false);
  NodeCandidate* candidates = m_candidates + (m_candidateCapacity - updates);
  std::sort(candidates, candidates + updates,
            [](const NodeCandidate& a, const NodeCandidate& b) { return a.priority > b.priority; });
  bool ok = true;
  bool anyEntry = false;
  for (std::uint32_t i = 0; i < updates && roomLeft(bs); ++i) {
    int written = writeEntry(bs, record, candidates[i], idBits, now, anyEntry);
    if (written < 0) {
      ok = false;
      break;
    }
    if (written == 2) break;
    if (written == 1) anyEntry = true;
  }
  bs->addBool(false);
  return ok;
}

// ---------------------------------------------------------------- reader

TVex_Node_Private* TVex_Connection::readAnnouncedNode(TVex_BitStream*, const NodeAnnouncement& a,
                                                      std::uint32_t localClass, TVex_BitStream* announceData) {
  TVex_NodeRegistry& reg = m_control->m_registry;
  const eTVex_NodeRole role = a.owner ? eTVex_RoleOwner : eTVex_RoleProxy;
  const char* className = m_control->m_classes.getNameForLog(localClass);
  TVex_Node_Private* node = nullptr;
  if (a.kind == kAnnounceDynamic) {
    std::uint32_t known = localNodeIdOf(a.id);
    TVex_Node_Private* existing = known ? reg.findNodeByLocalId(known) : nullptr;
    if (existing && !existing->isDetached() && existing->public_node && existing->findLink(m_id)) {
      // Announced again (its acknowledgement was lost): the node stays.
      if (!m_reannounceLogged) {
        m_reannounceLogged = true;
        log(TVEX_LOG_VERBOSE, "dynamic node [%d] announced again; kept", int(a.id));
      }
      return existing;
    }
    if (known) m_nodeIds.unmapLocal(known);
    {
      TVex_DynamicRequestScope scope(&reg);
      CallbackScope callback(m_control);
      m_control->m_owner->onNodeDynamic(m_id, localClass, announceData, role, a.id);
    }
    if (m_state != TVEX_CONN_CONNECTED) return nullptr;
    std::uint32_t last = reg.getLastRegisteredId();
    node = last ? reg.findNodeByLocalId(last) : nullptr;
    if (!node || node->isDetached()) {
      TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "requested dynamic node [%d] has not been found for class [%d]",
                                 int(a.id), int(localClass)));
      protocolError();
      return nullptr;
    }
    if (node->class_id != localClass) {
      TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "requested dynamic node [%d] has wrong class [%d], expected [%d]",
                                 int(a.id), int(node->class_id), int(localClass)));
      protocolError();
      return nullptr;
    }
  } else if (a.kind == kAnnounceTag) {
    if (localClass == m_control->getControlNodeClassId()) {
      node = TVex_Node_Private::of(m_controlNode);
    } else {
      for (LIST<TVex_Node_Private*>::Node* n = reg.getNodeList().first(); n; n = n->next) {
        TVex_Node_Private* candidate = n->data;
        if (candidate->class_id == localClass && candidate->registration == TVEX_REG_TAG && candidate->tag == a.tag &&
            !candidate->isDetached()) {
          node = candidate;
          break;
        }
      }
      if (!node) {
        reg.setLastRegisteredId(0);
        {
          CallbackScope callback(m_control);
          m_control->m_owner->onNodeTag(m_id, localClass, announceData, role, a.tag);
        }
        if (m_state != TVEX_CONN_CONNECTED) return nullptr;
        std::uint32_t last = reg.getLastRegisteredId();
        node = last ? reg.findNodeByLocalId(last) : nullptr;
        if (node && (node->class_id != localClass || node->tag != a.tag || node->isDetached())) node = nullptr;
      }
    }
    if (!node) {
      TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "no instance of class <%s> with tag [%d] found! Disconnecting!",
                                 className, int(a.tag)));
      protocolError();
      return nullptr;
    }
  } else {
    node = reg.findNodeByClass(localClass);
    if (!node) {
      TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "no instance of unique class <%s> found! Disconnecting!", className));
      protocolError();
      return nullptr;
    }
  }
  if (!node->findLink(m_id) && !node->addConnection(m_id)) {
    log(TVEX_LOG_ERROR, "requested %snode [%d] unable to create connection state",
        a.kind == kAnnounceDynamic ? "dynamic " : "", int(a.id));
    protocolError();
    return nullptr;
  }
  // The link's replicator hooks may have ended it again; the entry is then read past.
  TVex_Node_ConnState* link = node->findLink(m_id);
  if (link) link->flags |= TVEX_CONNSTATE_LINKED;
  mapNode(a.id, node->local_id);
  if (!node->isAuthority()) reg.enterNetworkId(node, a.id);
  if (a.kind == kAnnounceDynamic) {
    TVEX_LOG_LIMITED(this, log(TVEX_LOG_VERBOSE, "node[local id: %d] = network id: %d [class: %s]", int(node->local_id),
                               int(a.id), className));
  }
  return node;
}

bool TVex_Connection::readPastEntry(TVex_Node_Private* node, TVex_BitStream* bs, std::uint32_t estimatedSendTime) {
  if (bs->getBool()) {
    std::uint32_t present = 0;
    for (std::uint16_t i = 0; i < node->replicators_size; ++i) present += node->replicators[i] ? 1 : 0;
    // The application's replicators left with its node: their bits cannot be told apart.
    if (present != node->replicator_count) return false;
    for (std::uint16_t i = 0; i < node->replicators_size; ++i) {
      TVex_Replicator* r = node->replicators[i];
      if (!r || !(r->getFlags() & TVEX_REPLICATOR_BASIC)) continue;
      if (bs->getBool()) static_cast<TVex_ReplicatorBasic*>(r)->unpackData(bs, false, estimatedSendTime);
      if (bs->hasReadFailed()) return false;
      if (i == node->replicator_normal_count && !bs->getBool()) break;
    }
  }
  const std::uint8_t idBits = tvex_eventwire::replicatorIdBits(node->replicators_size);
  const eTVex_NodeRole remote = node->isAuthority() ? eTVex_RoleProxy : eTVex_RoleAuthority;
  while (bs->getBool()) {
    tvex_eventwire::Header h{};
    if (!tvex_eventwire::readHeader(bs, idBits, &h)) return false;
    if (h.kind == eTVex_EventReplicator) {
      TVex_ReplicatorAdvanced* r = h.replicator < node->replicators_size ? asAdvanced(node->replicators[h.replicator])
                                                                         : nullptr;
      if (!r) return false;
      r->onDataReceived(m_id, remote, *bs, false, estimatedSendTime);
    } else {
      TVex_BitStream* payload = bs->getBitStream(h.payloadBits, true);
      if (!payload) return false;
      delete payload;
    }
    if (bs->hasReadFailed()) return false;
  }
  return !bs->hasReadFailed();
}

bool TVex_Connection::readNodeSection(TVex_BitStream* bs, std::uint32_t rxTime) {
  if (!m_control) return false;
  TVex_NodeRegistry& reg = m_control->m_registry;
  TVex_RegistryStep step(&reg);
  // Integer arithmetic with wrap: float loses milliseconds after hours.
  const std::uint32_t estimatedSendTime = rxTime - std::uint32_t(m_stats.averagePing) / 2u;
  // By key: the replicators run application code, which may register nodes.
  const IdMap<TVex_Node_Private*, std::uint64_t>& advanced = reg.getAdvancedNodes();
  for (std::int32_t k = 0; k < advanced.getCount();) {
    const std::uint64_t next = advanced.at(k).key + 1;
    TVex_Node_Private* node = advanced.at(k).value;
    for (std::uint16_t i = 0; i < node->replicators_size && !node->isDetached() && node->public_node; ++i) {
      if (TVex_ReplicatorAdvanced* r = asAdvanced(node->replicators[i])) r->onPacketReceived(m_id);
    }
    k = advanced.lowerBound(next);
  }
  if (m_state != TVEX_CONN_CONNECTED) return false;

  const std::uint8_t idBits = std::uint8_t(bs->getInt(kNodeIdWidthBits));
  std::uint32_t notFound = 0;  // notices for unknown nodes in this packet: one line for all
  while (bs->getBool()) {
    std::uint32_t id = bs->getInt(idBits);
    if (bs->hasReadFailed()) break;
    std::uint32_t key = id;
    if (m_initiatedHere) {
      key = localNodeIdOf(id);
      if (key) m_nodeIds.unmapLocal(key);
    }
    TVex_Node_Private* node = reg.findNodeByLocalId(key);
    if (!node) {
      TVEX_LOG_LIMITED_ONCE(notFound, this, log(TVEX_LOG_ERROR, "node not found: local id[%d]", int(key)));
      continue;
    }
    if (node->findLink(m_id)) node->onRemovalNoticeRead(m_id);
  }
  if (bs->hasReadFailed()) {
    dropMalformed("short node section");
    return false;
  }

  bool malformed = false;
  while (!malformed && bs->getBool()) {
    const std::uint32_t entryStart = readBits(bs) - 1;
    TVex_Node_Private* node = nullptr;
    std::uint32_t id = 0;
    bool owner = false;
    if (m_initiatedHere) {
      if (bs->getBool()) {
        NodeAnnouncement a{};
        if (!readAnnouncement(bs, &a, m_classIdWidth, idBits)) {
          malformed = true;
          break;
        }
        std::uint32_t localClass = localClassIdOf(a.classId);
        if (!localClass) {
          TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "announced node [%d] has unknown class [%d]! Disconnecting!",
                                     int(a.id), int(a.classId)));
          protocolError();
          return false;
        }
        TVex_BitStream* announceData = nullptr;
        if (a.kind != kAnnounceUnique && m_control->m_classes.getFlags(localClass) != 0) {
          announceData = readAnnounceData(bs);
          if (!announceData) {
            malformed = true;
            break;
          }
        }
        node = readAnnouncedNode(bs, a, localClass, announceData);
        delete announceData;
        if (!node) return false;
        id = a.id;
        owner = a.owner;
      } else {
        id = bs->getInt(idBits);
        owner = bs->getBool();
      }
    } else {
      id = bs->getInt(idBits);
    }
    if (bs->hasReadFailed()) {
      malformed = true;
      break;
    }
    if (!node) {
      node = reg.findNodeByLocalId(m_initiatedHere ? localNodeIdOf(id) : id);
      if (!node) {
        TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "node not found[%d]! Disconnecting!", int(id)));
        protocolError();
        return false;
      }
    }
    TVex_Node_ConnState* link = node->findLink(m_id);
    if (!link || !(link->flags & kKnownToPeer)) {
      // Not this connection's node: read past, change nothing.
      malformed = !readPastEntry(node, bs, estimatedSendTime);
      continue;
    }
    const std::uint32_t linkSerial = link->serial;
    const eTVex_NodeRole remote = link->remote_role;
    if (!node->isAuthority()) node->role = owner ? eTVex_RoleOwner : eTVex_RoleProxy;
    TVex_NodeReplicationInterceptor* hooks = hooksOf(node);
    bool allow = true;
    if (hooks) {
      allow = hooks->beforeIncomingUpdate(node->public_node, m_id, remote);
      link = node->findLink(m_id, linkSerial);
    }
    std::uint32_t repBits = 0;
    std::uint32_t eventBits = 0;
    bool ok;
    if (!link) {
      ok = readPastEntry(node, bs, estimatedSendTime);
    } else {
      ok = !bs->getBool() || node->unpackReplicatorData(link, bs, allow, repBits, estimatedSendTime);
      link = ok ? node->findLink(m_id, linkSerial) : nullptr;
      if (ok) ok = link ? node->unpackEvents(link, bs, eventBits, estimatedSendTime) : false;
    }
    if (!ok) {
      malformed = true;
      break;
    }
    hooks = hooksOf(node);
    if (hooks) {
      std::uint32_t total = readBits(bs) - entryStart;
      hooks->afterIncomingUpdate(node->public_node, m_id, remote, repBits, eventBits, total - repBits - eventBits);
    }
    if (m_state != TVEX_CONN_CONNECTED) return false;
  }
  if (malformed || bs->hasReadFailed()) {
    dropMalformed("malformed node section");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- outcome of a sent packet

void TVex_Connection::resolveNodeRecord(NodeSectionRecord* record, bool delivered) {
  if (!record) return;
  if (!m_control) {
    delete record;
    return;
  }
  TVex_NodeRegistry& reg = m_control->m_registry;
  TVex_RegistryStep step(&reg);
  if (m_destroying) {
    // The links end with the connection; only the events' references go back.
    for (LIST<SentEventRecord>::Node* n = record->events.first(); n; n = n->next) {
      if (TVex_Node_Private* node = reg.findNode(n->data.node_id, n->data.node_serial)) {
        node->onEventDropped(n->data.event_id);
      }
    }
    reg.giveNodeRecord(record);
    return;
  }
  std::int32_t wideIndex = 0;
  for (std::int32_t i = 0; i < record->updates.getCount(); ++i) {
    const SentReplicatorSet& sent = record->updates.at(i);
    const BitArray* wideSet = sent.slots.wide ? &record->wide_sets.at(wideIndex++) : nullptr;
    TVex_Node_Private* node = reg.findNode(sent.node_id, sent.node_serial);
    if (!node) continue;
    if (delivered) {
      node->onReplicatorDataAcked(m_id, sent.link_serial);
    } else if (wideSet) {
      node->onReplicatorDataLost(m_id, sent.link_serial, *wideSet);
    } else {
      BitArray lost;
      for (int s = 0; s < kSlotsInWord; ++s) {
        if ((sent.slots.low >> s) & 1u) lost.set(s, true);
      }
      node->onReplicatorDataLost(m_id, sent.link_serial, lost);
    }
  }
  for (LIST<SentEventRecord>::Node* n = record->events.first(); n; n = n->next) {
    TVex_Node_Private* node = reg.findNode(n->data.node_id, n->data.node_serial);
    if (!node) continue;
    if (delivered) {
      node->onEventAcked(m_id, n->data.link_serial, n->data.event_id, n->data.sequence);
    } else {
      node->onEventLost(m_id, n->data.link_serial, n->data.event_id, n->data.sequence);
    }
  }
  for (LIST<NodeLinkRef>::Node* n = record->announced.first(); n; n = n->next) {
    TVex_Node_Private* node = reg.findNode(n->data.node_id, n->data.node_serial);
    if (!node || !node->findLink(m_id, n->data.link_serial)) continue;
    if (delivered) {
      node->onAnnouncementAcked(m_id);
    } else {
      node->onAnnouncementLost(m_id);
    }
  }
  for (LIST<NodeLinkRef>::Node* n = record->removed.first(); n; n = n->next) {
    TVex_Node_Private* node = reg.findNode(n->data.node_id, n->data.node_serial);
    if (!node || !node->findLink(m_id, n->data.link_serial)) continue;
    if (!delivered) {
      node->onRemovalLost(m_id);
      continue;
    }
    std::uint32_t localId = node->local_id;
    node->onRemovalAcked(m_id);
    // The peer forgot the node: so does the translation.
    if (m_initiatedHere && !node->findLink(m_id)) m_nodeIds.unmapLocal(localId);
    relinkForChange(node);
  }
  reg.giveNodeRecord(record);
}
