// Tarn levels: the client's request, the server's decision, the must-sync
// synchronisation group by group, the class dictionary exchange on the
// connection's control node, and the result on both sides.
//
// The server synchronises the requested level's must-sync nodes in
// ascending sync priority; the connection's own control node is always the
// first group, and its synchronisation is the class exchange. Only nodes of
// the group being synchronised are asked and counted, so an answer that
// comes late, or from a node of another level, never moves a change on.
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_packet.h"

using namespace tvex_wire;

namespace {

// Result codes of a level change.
constexpr std::uint8_t kLevelGranted = 0;
constexpr std::uint8_t kLevelDenied = 1;
constexpr std::uint8_t kLevelClassMismatch = 2;
constexpr std::uint8_t kLevelSyncFailed = 3;

// A node of a sync group and the registration it had when the group was taken.
struct GroupMember {
  TVex_Node_Private* node;
  std::uint32_t serial;
};

}  // namespace

// ---------------------------------------------------------------- client

bool TVex_Connection::requestTarnMode(std::uint8_t level) {
  if (m_state != TVEX_CONN_CONNECTED || !m_initiatedHere) return false;
  if (level > kLastTarnLevel) {
    log(TVEX_LOG_WARNING, "tarnlevel %d does not exist", int(level));
    return false;
  }
  QueuedPacket* out = createPacket(TVEX_PKT_LEVELREQUEST, TVEX_KIND_SEQUENCED);
  if (!out) return false;
  writeLevelRequest(out->packet->getData(), level);
  // The slot keeps the level, so that a lost request is made again.
  out->number = level;
  m_requestedTarnLevel = level;
  log(TVEX_LOG_INFO, "tarnlevel request queued for level: %d", int(level));
  return true;
}

void TVex_Connection::handleLevelResult(TVex_BitStream* bs) {
  // Only the side that asked hears results: a result sent to the server
  // would end the change it is running.
  if (!m_initiatedHere) {
    dropMalformed("level result sent to the accepting side");
    return;
  }
  std::uint8_t level = std::uint8_t(bs->getInt(8));
  std::uint8_t result = std::uint8_t(bs->getInt(8));
  bool hasReason = bs->getBool();
  if (bs->hasReadFailed()) {
    dropMalformed("short level result");
    return;
  }
  TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, "received result for tarnrequest: %d", int(result)));
  if (m_requestedTarnLevel == kNoTarnLevel || !m_control) return;
  m_requestedTarnLevel = kNoTarnLevel;
  TVex_BitStream empty(kReplyStreamSize);
  CallbackScope scope(m_control);
  m_control->m_owner->onTarnResult(m_id, result, level, hasReason ? bs : &empty);
}

// ---------------------------------------------------------------- server

void TVex_Connection::handleLevelRequest(TVex_BitStream* bs) {
  std::uint8_t level = std::uint8_t(bs->getInt(8));
  if (bs->hasReadFailed()) {
    dropMalformed("short level request");
    return;
  }
  if (m_initiatedHere || !m_control) {
    dropMalformed("level request sent to the initiating side");
    return;
  }
  TVex_RegistryStep step(&m_control->m_registry);
  // A new request replaces a change still running: that one ends here
  // without a result of its own.
  if (m_requestedTarnLevel != kNoTarnLevel) abortTarnChange();
  if (level == m_currentTarnLevel) return;
  TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, "received tarnlevel request for level: %d", int(level)));
  // Levels are 0 to 127; 255 would read as "none requested".
  if (level > kLastTarnLevel) {
    TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, "tarnlevel %d does not exist: request denied", int(level)));
    sendTarnResult(level, kLevelDenied, nullptr);
    return;
  }
  m_requestedTarnLevel = level;
  TVex_BitStream* reply = new TVex_BitStream(kReplyStreamSize);
  if (!reply) {
    log(TVEX_LOG_ERROR, "out of memory(lr)");
    m_requestedTarnLevel = kNoTarnLevel;
    return;
  }
  bool accepted;
  {
    CallbackScope scope(m_control);
    accepted = m_control->m_owner->onTarnRequest(m_id, level, reply);
  }
  // The application may have closed the link, or asked again meanwhile.
  if (m_state != TVEX_CONN_CONNECTED || m_requestedTarnLevel != level) {
    delete reply;
    if (m_state != TVEX_CONN_CONNECTED) m_requestedTarnLevel = kNoTarnLevel;
    return;
  }
  if (!accepted) {
    m_requestedTarnLevel = kNoTarnLevel;
    if (reply->getBitCount() == 0) {
      delete reply;
      reply = nullptr;
    }
    sendTarnResult(level, kLevelDenied, reply);
    TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, "tarnrequest denied by application"));
    return;
  }
  delete reply;
  TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, "tarnrequest accepted by application"));
  m_syncPriority = -1;
  m_pendingSyncs = 0;
  m_classMismatch = false;
  syncNextGroup();
}

int TVex_Connection::linkForLevel(TVex_Node_Private* node, bool* synced) {
  TVex_Node_ConnState* link = node->findLink(m_id);
  if (link) {
    if (node->isDetached()) return kLinkFailed;
    // A removal whose notice has gone cannot be called back: the node is
    // linked anew once the peer confirmed it.
    if (link->flags & TVEX_CONNSTATE_REMOVALSENT) return kLinkLater;
    if (link->flags & TVEX_CONNSTATE_REMOVING) {
      // Still unknown to the peer as removed: the link simply stays, but
      // a synchronisation it had belongs to the change that dropped it
      // (a late answer may have come in since).
      link->flags = std::uint16_t(link->flags &
                                  ~(TVEX_CONNSTATE_REMOVING | TVEX_CONNSTATE_FREEONACK | TVEX_CONNSTATE_SYNCED));
    }
    *synced = (link->flags & TVEX_CONNSTATE_SYNCED) != 0;
    return kLinkReady;
  }
  *synced = false;
  return node->addConnection(m_id) ? kLinkReady : kLinkFailed;
}

void TVex_Connection::syncNextGroup() {
  if (!m_control) return;
  TVex_NodeRegistry& reg = m_control->m_registry;
  TVex_RegistryStep step(&reg);
  TVex_Node_Private* own = TVex_Node_Private::of(m_controlNode);
  while (isChangingLevel()) {
    const LIST<TVex_Node_Private*>* list = reg.getMustSyncList(m_requestedTarnLevel);
    std::int32_t priority = -1;
    std::uint32_t members = 0;
    // Priority 0 belongs to control nodes alone, and of those only the own
    // one syncs this connection: it is the first group by itself.
    const bool ownFirst = m_syncPriority < 0 && own && own->registry == &reg && own->isMustSync() &&
                          own->isAuthority() && own->mustsync_priority == 0 && own->isInLevel(m_requestedTarnLevel);
    if (ownFirst) {
      priority = 0;
      members = 1;
    } else if (list) {
      // Sorted by ascending priority: the group is the run after the current one.
      for (const LIST<TVex_Node_Private*>::Node* n = const_cast<LIST<TVex_Node_Private*>*>(list)->first(); n;
           n = n->next) {
        std::int32_t p = n->data->mustsync_priority;
        if (priority < 0 && p > m_syncPriority) priority = p;
        if (priority >= 0 && p == priority) ++members;
        if (priority >= 0 && p > priority) break;
      }
    }
    if (priority < 0) {
      completeTarnChange();
      return;
    }
    m_syncPriority = priority;
    // Linking runs replicator hooks, which may change the list: walk a copy.
    GroupMember* group = static_cast<GroupMember*>(tvexAlloc(members * sizeof(GroupMember)));
    if (!group) {
      log(TVEX_LOG_ERROR, "out of memory(sg)");
      abortTarnChange();
      sendTarnResult(m_currentTarnLevel, kLevelSyncFailed, nullptr);
      return;
    }
    std::uint32_t count = 0;
    if (ownFirst) group[count++] = GroupMember{own, own->serial};
    const LIST<TVex_Node_Private*>::Node* first =
        list && !ownFirst ? const_cast<LIST<TVex_Node_Private*>*>(list)->first() : nullptr;
    for (const LIST<TVex_Node_Private*>::Node* n = first; n && count < members; n = n->next) {
      if (n->data->mustsync_priority == priority) group[count++] = GroupMember{n->data, n->data->serial};
    }
    for (std::uint32_t i = 0; i < count && isChangingLevel(); ++i) {
      TVex_Node_Private* node = group[i].node;
      if (node->registry != &reg || node->serial != group[i].serial) continue;
      if (node->flags & TVEX_NODEFLAG_PRIVATE) {
        const TVex_Node_ConnState* state = node->findLinkState(m_id);
        if (node != own && !(state && state->remote_role == eTVex_RoleOwner)) continue;
      }
      logMessage("[%s/%d] requesting sync for node: [%d]", m_control->getDebugName(), int(m_id), int(node->local_id));
      bool synced = false;
      int linked = linkForLevel(node, &synced);
      if (linked == kLinkFailed) continue;
      if (linked == kLinkLater) {
        // Counted now; its new link asks for the synchronisation.
        ++m_pendingSyncs;
        continue;
      }
      if (node == own) m_controlNode->setOwner(m_id, true);
      if (synced) continue;
      // Counted once per node: its answer marks the link synced.
      TVex_Node_ConnState* link = node->findLink(m_id);
      if (!link) continue;
      link->flags |= TVEX_CONNSTATE_SYNCPENDING;
      ++m_pendingSyncs;
    }
    tvexFree(group);
    if (m_pendingSyncs > 0) return;
  }
}

void TVex_Connection::relinkForChange(TVex_Node_Private* node) {
  if (m_initiatedHere || !isSyncingNode(node) || node->isDetached() || node->findLink(m_id)) return;
  if (!node->addConnection(m_id)) return;
  if (node == TVex_Node_Private::of(m_controlNode)) m_controlNode->setOwner(m_id, true);
}

void TVex_Connection::completeTarnChange() {
  if (!m_control || !m_control->m_table) return;
  TVex_NodeRegistry& reg = m_control->m_registry;
  TVex_RegistryStep step(&reg);
  m_syncPriority = -1;
  m_control->m_table->setLevel(this, m_requestedTarnLevel, false, false);
  if (m_currentTarnLevel != m_requestedTarnLevel) {
    // The level index could not take the connection.
    log(TVEX_LOG_ERROR, "out of memory(cl)");
    m_control->m_table->setLevel(this, m_currentTarnLevel, true, false);
    abortTarnChange();
    sendTarnResult(m_currentTarnLevel, kLevelSyncFailed, nullptr);
    return;
  }
  dropNodesOutsideLevel();
  m_requestedTarnLevel = kNoTarnLevel;
  // Records are not removed from the list while the step is open.
  for (LIST<TVex_Node_Private*>::Node* n = reg.getNodeList().first(); n && m_requestedTarnLevel == kNoTarnLevel;
       n = n->next) {
    TVex_Node_Private* node = n->data;
    if (!node->isInLevel(m_currentTarnLevel) || node->isDetached()) continue;
    // Other connections' control nodes are theirs alone.
    if ((node->flags & TVEX_NODEFLAG_CONNECTIONNODE) && node->tag != m_id) continue;
    TVex_Node_ConnState* link = node->findLink(m_id);
    if (link && !(link->flags & TVEX_CONNSTATE_REMOVING)) continue;
    bool synced;
    if (linkForLevel(node, &synced) != kLinkReady) continue;
    logMessage("[%s/%d]: All mustsync nodes in sync: activating normal node: [%d]", m_control->getDebugName(),
               int(m_id), int(node->network_id));
  }
  sendTarnResult(m_currentTarnLevel, kLevelGranted, nullptr);
}

void TVex_Connection::abortTarnChange() {
  m_syncPriority = -1;
  m_requestedTarnLevel = kNoTarnLevel;
  m_pendingSyncs = 0;
  dropNodesOutsideLevel();
}

void TVex_Connection::dropNodesOutsideLevel() {
  if (!m_control) return;
  TVex_NodeRegistry& reg = m_control->m_registry;
  TVex_RegistryStep step(&reg);
  // The connection's own links, by key: a removal may end a link and run hooks.
  std::uint64_t next = 0;
  for (;;) {
    const TVex_ConnectionLinks* links = reg.getConnectionLinks(m_id);
    std::int32_t i = links ? links->lowerBound(next) : 0;
    if (!links || i >= links->getCount()) break;
    next = links->at(i).key + 1;
    TVex_Node_ConnState* link = links->at(i).value;
    if (!link->isPlaceholder() && !link->node->isInLevel(m_currentTarnLevel)) {
      link->node->removeConnection(m_id, false);
    }
  }
}

void TVex_Connection::sendTarnResult(std::uint8_t level, std::uint8_t result, TVex_BitStream* reason) {
  if (m_state != TVEX_CONN_CONNECTED || !m_control) {
    delete reason;
    return;
  }
  QueuedPacket* out = createPacket(TVEX_PKT_LEVELRESULT, TVEX_KIND_SEQUENCED);
  TVex_BitStream* body = out ? new TVex_BitStream(kReplyStreamSize) : nullptr;
  if (body) {
    writeLevelResult(body, level, result, reason);
    out->packet->getData()->addBitStream(body, false);
    // Kept for the resend of a lost result.
    out->kept = body;
  } else {
    log(TVEX_LOG_ERROR, "out of memory(lr)");
  }
  TVex_BitStream empty(kReplyStreamSize);
  {
    CallbackScope scope(m_control);
    m_control->m_owner->onTarnResult(m_id, result, level, reason ? reason : &empty);
  }
  delete reason;
}

bool TVex_Connection::isSyncingNode(const TVex_Node_Private* node) const {
  return node && isChangingLevel() && node->isAuthority() && node->isMustSync() &&
         std::int32_t(node->mustsync_priority) == m_syncPriority && node->isInLevel(m_requestedTarnLevel);
}

void TVex_Connection::setSyncResult(TVex_Node_Private* node, bool ok, TVex_BitStream* reason) {
  TVex_RegistryStep step(m_control ? &m_control->m_registry : nullptr);
  if (ok) {
    delete reason;
    if (!isSyncingNode(node) || m_pendingSyncs == 0) return;
    if (--m_pendingSyncs == 0) syncNextGroup();
    return;
  }
  // A failure ends the change only when it comes from a node of its level.
  if (!isChangingLevel() || !node || !node->isInLevel(m_requestedTarnLevel)) {
    delete reason;
    return;
  }
  abortTarnChange();
  sendTarnResult(m_currentTarnLevel, m_classMismatch ? kLevelClassMismatch : kLevelSyncFailed, reason);
}

// ---------------------------------------------------------------- class dictionary exchange

void TVex_Connection::mapClass(std::uint32_t serverId, std::uint32_t localId) {
  if (!m_classIds.map(serverId, localId)) log(TVEX_LOG_ERROR, "out of memory(cm)");
}

std::uint32_t TVex_Connection::localClassIdOf(std::uint32_t serverClassId) const {
  return m_classIds.toLocal(serverClassId);
}

void TVex_Connection::sendClassDictionary() {
  std::uint32_t count = m_control->getClassCount();
  // Ids the client cannot read back would be cut short on the wire.
  if (m_classIdWidth < 32 && count >= (std::uint32_t(1) << m_classIdWidth)) {
    log(TVEX_LOG_ERROR, "%u classes do not fit the client's class id width of %d bits", unsigned(count),
        int(m_classIdWidth));
    m_classMismatch = true;
    m_controlNode->setSyncResult(m_id, false, nullptr);
    return;
  }
  for (std::uint32_t id = 1; id <= count; ++id) {
    TVex_BitStream* entry = new TVex_BitStream(kReplyStreamSize);
    if (!entry) {
      log(TVEX_LOG_ERROR, "out of memory(cx)");
      return;
    }
    writeClassEntry(entry, m_control->m_classes.getName(id), id, m_classIdWidth, id == count);
    if (!m_controlNode->sendEventDirect(eTVex_ReliableOrdered, entry, m_id)) return;
  }
}

void TVex_Connection::handleControlNodeEvents() {
  if (!m_controlNode || !m_control || !m_controlEventsDue) return;
  TVex_RegistryStep step(&m_control->m_registry);
  bool handedOut = false;
  while (m_controlNode->checkEventWaiting()) {
    handedOut = true;
    eTVex_Event kind = eTVex_EventNone;
    std::uint32_t from = 0;
    TVex_BitStream* data = m_controlNode->getNextEvent(&kind, nullptr, &from, nullptr);
    // Only this connection speaks for its control node.
    if (from != m_id) continue;
    if (!m_initiatedHere) {
      if (kind == eTVex_EventSyncRequest) {
        sendClassDictionary();
      } else if (kind == eTVex_EventUser && data) {
        std::uint32_t id = 0;
        if (!readClassAnswer(data, &id, m_classIdWidth)) {
          dropMalformed("short class answer");
        } else if (id == 0) {
          m_controlNode->setSyncResult(m_id, true, nullptr);
        } else {
          const char* name = m_control->m_classes.getName(id);
          TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "unknown class on client: %s", name ? name : "<unknown>"));
          m_classMismatch = true;
          m_controlNode->setSyncResult(m_id, false, nullptr);
        }
      }
      continue;
    }
    if (kind != eTVex_EventUser || !data) continue;
    const char* name = nullptr;
    std::uint32_t serverId = 0;
    bool last = false;
    if (!readClassEntry(data, &name, &serverId, m_classIdWidth, &last)) {
      dropMalformed("short class entry");
      continue;
    }
    std::uint32_t own = m_control->m_classes.findClass(name);
    std::uint32_t answer = 0;
    if (!own) {
      TVEX_LOG_LIMITED(this, log(TVEX_LOG_ERROR, "unknown class [%s] requested by server", name));
      answer = serverId;
    } else {
      mapClass(serverId, own);
      if (!last) continue;
    }
    TVex_BitStream* out = new TVex_BitStream(kReplyStreamSize);
    if (!out) {
      log(TVEX_LOG_ERROR, "out of memory(cx)");
      continue;
    }
    writeClassAnswer(out, answer, m_classIdWidth);
    m_controlNode->sendEventDirect(eTVex_ReliableOrdered, out, m_id);
  }
  // Handed-out events are released by the next look.
  m_controlEventsDue = handedOut;
}

// ---------------------------------------------------------------- nodes and the control

bool TVex_NodeRegistryHost::reportSyncResult(std::uint32_t, TVex_Node_Private*, bool, TVex_BitStream* reason) {
  delete reason;
  return false;
}

void TVex_NodeRegistryHost::noteControlNodeEvent(std::uint32_t) {}

void TVex_Control_Private::noteControlNodeEvent(std::uint32_t connectionId) {
  if (TVex_Connection* c = findConnection(connectionId)) c->noteControlNodeEvent();
}

bool TVex_Control_Private::reportSyncResult(std::uint32_t connectionId, TVex_Node_Private* node, bool ok,
                                            TVex_BitStream* reason) {
  TVex_Connection* c = findConnection(connectionId);
  if (!c) {
    delete reason;
    return false;
  }
  c->setSyncResult(node, ok, reason);
  return true;
}

void TVex_Control_Private::postSyncRequests() {
  // Collected first: answering runs application code (auto success can end
  // the whole change), which must not change the lists being walked.
  struct Request {
    std::uint32_t node_id;
    std::uint32_t node_serial;
    std::uint32_t connection;
  };
  Request* requests = nullptr;
  std::uint32_t count = 0;
  std::uint32_t capacity = 0;
  for (LIST<TVex_Node_Private*>::Node* n = m_registry.getNodeList().first(); n; n = n->next) {
    TVex_Node_Private* node = n->data;
    if (!node->isAuthority() || !node->isMustSync() || node->isDetached()) continue;
    const IdMap<TVex_Node_ConnState*>& links = node->getLinks();
    for (std::int32_t i = 0; i < links.getCount(); ++i) {
      TVex_Node_ConnState* link = links.at(i).value;
      const std::uint16_t wanted = TVEX_CONNSTATE_SYNCPENDING | TVEX_CONNSTATE_LINKED;
      if (link->isPlaceholder() || (link->flags & wanted) != wanted) continue;
      TVex_Connection* c = findConnection(link->connection_id);
      if (!c || !c->isSyncingNode(node)) continue;
      if (count == capacity) {
        std::uint32_t grown = capacity ? capacity * 2 : 16;
        Request* bigger = static_cast<Request*>(tvexAlloc(grown * sizeof(Request)));
        if (!bigger) {
          log(TVEX_LOG_ERROR, "TVex_processOutput", "out of memory");
          break;
        }
        for (std::uint32_t k = 0; k < count; ++k) bigger[k] = requests[k];
        tvexFree(requests);
        requests = bigger;
        capacity = grown;
      }
      link->flags = std::uint16_t(link->flags & ~TVEX_CONNSTATE_SYNCPENDING);
      requests[count++] = Request{node->local_id, node->serial, link->connection_id};
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    TVex_Node_Private* node = m_registry.findNode(requests[i].node_id, requests[i].node_serial);
    if (node) node->onSyncRequest(requests[i].connection);
  }
  tvexFree(requests);
}

void TVex_Node_Private::onSyncRequest(std::uint32_t connectionId) {
  if (isDetached() || !public_node) return;
  if (flags & TVEX_NODEFLAG_SYNCAUTOSUCCESS) {
    public_node->setSyncResult(connectionId, true, nullptr);
    return;
  }
  TVex_Node_ConnState* link = findLink(connectionId);
  if (!link) return;
  NodeEvent* event = new NodeEvent;
  if (!event) {
    log(TVEX_LOG_ERROR, nullptr, "out of memory");
    return;
  }
  event->connection = connectionId;
  event->remote_role = link->remote_role;
  event->kind = eTVex_EventSyncRequest;
  dispatchEvent(event);
}

void TVex_Node::setSyncResult(std::uint32_t connectionId, bool ok, TVex_BitStream* reason) {
  TVex_Node_Private* p = m_private;
  TVex_RegistryStep step(p->registry);
  if (!p->isAuthority()) {
    p->log(TVEX_LOG_WARNING, nullptr, "setSyncResult() is only valid for authority nodes");
    delete reason;
    return;
  }
  TVex_Node_ConnState* link = p->findLink(connectionId);
  if (!link) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::setSyncResult(): unknown connection ID: %d", int(connectionId));
    delete reason;
    return;
  }
  if (ok && (link->flags & TVEX_CONNSTATE_SYNCED)) {
    logLevelMessage(TVEX_LOG_WARNING,
                    "TVex_Node::setSyncResult(): already successfully synced, class name: %s, node ID: %d",
                    p->registry ? p->registry->getClasses()->getNameForLog(p->class_id) : "<not available>",
                    int(p->network_id));
    delete reason;
    return;
  }
  link->flags = std::uint16_t(ok ? (link->flags | TVEX_CONNSTATE_SYNCED) : (link->flags & ~TVEX_CONNSTATE_SYNCED));
  if (!p->registry || !p->registry->getHost()->reportSyncResult(connectionId, p, ok, reason)) {
    if (!p->registry) delete reason;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::setSyncResult(): can't retrieve connection: %d", int(connectionId));
  }
}

void TVex_Node::setSyncResultAutoSuccess(bool on) {
  std::uint16_t& flags = m_private->flags;
  flags = std::uint16_t(on ? (flags | TVEX_NODEFLAG_SYNCAUTOSUCCESS) : (flags & ~TVEX_NODEFLAG_SYNCAUTOSUCCESS));
}
