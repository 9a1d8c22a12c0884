#include "tarnvex_noderegistry.h"

#include <algorithm>
#include <cstring>

#include "tarnvex_classdict.h"
#include "tarnvex_connection_nodes.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"

TVEX_DEFINE_ALLOCATORS(TVex_NodeRegistry)

// The links of one connection and the keys of those that may have work.
struct TVex_ConnectionIndex {
  TVex_ConnectionLinks links;
  TVex_LinkKeys work;
  // Walks take every link: nearly all have work, or an append to work
  // failed. The list and the links' marks are not kept meanwhile.
  bool walkAll = false;
};

bool TVex_LinkKeys::reserve(std::int32_t count) {
  if (count <= m_capacity) return true;
  std::int32_t capacity = m_capacity > 0 ? m_capacity : 8;
  while (capacity < count) capacity *= 2;
  auto* grown = static_cast<std::uint64_t*>(tvexAlloc(std::size_t(capacity) * sizeof(std::uint64_t)));
  if (!grown) return false;
  if (m_count > 0) std::memcpy(grown, m_keys, std::size_t(m_count) * sizeof(std::uint64_t));
  tvexFree(m_keys);
  m_keys = grown;
  m_capacity = capacity;
  return true;
}

void TVex_LinkKeys::sortUnique() {
  if (m_count < 2) return;
  // Mostly listed in order already (by a walk, or by change detection,
  // which goes through the records in registration order): one pass drops
  // the repeats next to each other and finds whether a sort is needed.
  std::uint64_t* const keys = m_keys;
  const std::int32_t n = m_count;
  bool sorted = true;
  std::int32_t kept = 1;
  std::uint64_t last = keys[0];
  for (std::int32_t i = 1; i < n; ++i) {
    const std::uint64_t key = keys[i];
    if (key == last) continue;
    sorted = sorted && key > last;
    keys[kept++] = key;
    last = key;
  }
  m_count = kept;
  if (sorted) return;
  std::sort(keys, keys + kept);
  m_count = std::int32_t(std::unique(keys, keys + kept) - keys);
}

namespace {

// Connection ids of a level taken on the stack; more need one allocation.
constexpr std::uint32_t kLevelIdsOnStack = 32;
// Resolved packet records the pool may always keep.
constexpr std::int32_t kPooledNodeRecords = 64;

bool isTagged(const TVex_Node_Private* node) {
  return node->registration == TVEX_REG_TAG && !(node->flags & TVEX_NODEFLAG_CONNECTIONNODE);
}

// A copy of the connection ids of a level: linking runs application code,
// which may change the level's connections.
class LevelSnapshot {
 public:
  LevelSnapshot(const TVex_NodeRegistryHost* host, std::uint8_t level) : m_ids(m_local), m_count(0) {
    std::uint32_t n = host->getConnectionsInLevel(level, m_local, kLevelIdsOnStack);
    if (n > kLevelIdsOnStack) {
      m_ids = static_cast<std::uint32_t*>(tvexAlloc(static_cast<std::size_t>(n) * sizeof(std::uint32_t)));
      if (!m_ids) {
        m_ids = m_local;
        m_count = kLevelIdsOnStack;
        m_complete = false;
        return;
      }
      std::uint32_t again = host->getConnectionsInLevel(level, m_ids, n);
      n = again < n ? again : n;
    }
    m_count = n;
  }
  ~LevelSnapshot() {
    if (m_ids != m_local) tvexFree(m_ids);
  }
  LevelSnapshot(const LevelSnapshot&) = delete;
  LevelSnapshot& operator=(const LevelSnapshot&) = delete;

  std::uint32_t count() const { return m_count; }
  std::uint32_t id(std::uint32_t i) const { return m_ids[i]; }
  bool complete() const { return m_complete; }

 private:
  std::uint32_t m_local[kLevelIdsOnStack];
  std::uint32_t* m_ids;
  std::uint32_t m_count;
  bool m_complete = true;
};

}  // namespace

TVex_NodeRegistry::TVex_NodeRegistry(TVex_NodeRegistryHost* host, const TVex_ClassDict* classes)
    : m_host(host),
      m_classes(classes),
      m_localIds(kMaxNodeId),
      m_nextOrder(1),
      m_lastRegisteredId(0),
      m_dynamicRequest(false),
      m_stepDepth(0),
      m_nextSerial(1),
      m_freeRecords(nullptr),
      m_freeRecordCount(0),
      m_recordsInUse(0),
      m_mostRecordsInUse(0),
      m_pendingFrees(0) {
  // Local id 0 never names a node.
  m_localIds.reserveIdAt(0);
}

TVex_NodeRegistry::~TVex_NodeRegistry() {
  shutdown();
  while (NodeSectionRecord* record = m_freeRecords) {
    m_freeRecords = record->next_free;
    delete record;
  }
}

NodeSectionRecord* TVex_NodeRegistry::takeNodeRecord() {
  NodeSectionRecord* record = m_freeRecords;
  if (!record) {
    record = new NodeSectionRecord;
    if (record && ++m_recordsInUse > m_mostRecordsInUse) m_mostRecordsInUse = m_recordsInUse;
    return record;
  }
  ++m_recordsInUse;
  m_freeRecords = record->next_free;
  --m_freeRecordCount;
  record->next_free = nullptr;
  return record;
}

void TVex_NodeRegistry::giveNodeRecord(NodeSectionRecord* record) {
  if (!record) return;
  if (m_recordsInUse > 0) --m_recordsInUse;
  if (m_freeRecordCount >= kPooledNodeRecords && m_freeRecordCount >= m_mostRecordsInUse) {
    delete record;
    return;
  }
  record->clear();
  record->next_free = m_freeRecords;
  m_freeRecords = record;
  ++m_freeRecordCount;
}

bool TVex_NodeRegistry::registerNode(TVex_Node_Private* node) {
  if (!node) return false;
  const char* debugName = m_host->getDebugName();
  if (node->registry) {
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: registerNode(): the node is already registered", debugName);
    return false;
  }
  std::int32_t id = m_localIds.reserveId();
  if (id < 0) {
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: registerNode(): no node id left (at most %d nodes)", debugName,
                    static_cast<int>(kMaxNodeId));
    return false;
  }
  std::uint32_t localId = static_cast<std::uint32_t>(id);
  // Everything that can fail comes first, so a failure leaves no trace.
  bool tagged = isTagged(node);
  TVex_Node_Private* const* held = tagged ? m_tags.find(node->tag) : nullptr;
  TVex_Node_Private* previousTagHolder = held ? *held : nullptr;
  bool authority = node->isAuthority();
  bool indexNetworkId = false;
  if (authority) {
    TVex_Node_Private* const* other = m_networkIds.find(localId);
    if (other) {
      // A remote node came first under this id and keeps it.
      logLevelMessage(TVEX_LOG_WARNING, "[%s]: network id %d already names another node", debugName,
                      static_cast<int>(localId));
    } else {
      indexNetworkId = true;
    }
  }
  LIST<TVex_Node_Private*>::Node* entry = nullptr;
  // Placeholders made before the registration join the index with it.
  node->order = m_nextOrder;
  node->registry = this;
  bool advanced = (node->flags & TVEX_NODEFLAG_ADVANCED) != 0;
  bool tagOk = !tagged || m_tags.insert(node->tag, node);
  bool networkOk = tagOk && (!indexNetworkId || m_networkIds.insert(localId, node));
  bool linksOk = networkOk && indexLinksOf(node);
  bool advancedOk = linksOk && (!advanced || m_advanced.insert(node->order, node));
  bool ok = advancedOk && (entry = m_nodes.append(node)) != nullptr;
  if (!ok) {
    if (advancedOk && advanced) m_advanced.erase(node->order);
    if (linksOk) unindexLinksOf(node);
    node->registry = nullptr;
    if (tagged && tagOk) {
      if (previousTagHolder) {
        m_tags.insert(node->tag, previousTagHolder);  // replaces in place: cannot fail
      } else {
        m_tags.erase(node->tag);
      }
    }
    if (indexNetworkId && networkOk) m_networkIds.erase(localId);
    m_localIds.removeId(localId);
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: registerNode(): out of memory", debugName);
    return false;
  }
  node->local_id = localId;
  if (authority) node->network_id = localId;
  m_localIds.setData(localId, node);
  ++m_nextOrder;
  node->control_entry = entry;
  node->serial = m_nextSerial++;
  if (m_nextSerial == 0) m_nextSerial = 1;
  logMessage("[%s]: inserting node of class [%s]", debugName, m_classes->getNameForLog(node->class_id));
  // Linking runs replicator hooks, which may change the node's levels: walk a copy.
  std::uint8_t levels[kTarnLevelCount];
  int levelCount = 0;
  for (int i = 0; i < node->levels.getCount() && levelCount < kTarnLevelCount; ++i) {
    levels[levelCount++] = node->levels.at(i);
  }
  for (int i = 0; i < levelCount; ++i) {
    linkToLevel(node, levels[i]);
    if (node->isMustSync()) addToMustSyncList(node, levels[i]);
  }
  m_lastRegisteredId = localId;
  return true;
}

bool TVex_NodeRegistry::unregisterNode(TVex_Node_Private* node) {
  if (!node || node->registry != this) return false;
  logMessage("[%s]: deleting node with network id: %d [class: %s][local id: %d]", m_host->getDebugName(),
             static_cast<int>(node->network_id), m_classes->getNameForLog(node->class_id),
             static_cast<int>(node->local_id));
  if (isTagged(node)) {
    // A later node under the same tag keeps its entry.
    TVex_Node_Private* const* held = m_tags.find(node->tag);
    if (held && *held == node) m_tags.erase(node->tag);
  }
  if (m_localIds.getData(node->local_id) == node) m_localIds.removeId(node->local_id);
  TVex_Node_Private* const* named = m_networkIds.find(node->network_id);
  if (named && *named == node) m_networkIds.erase(node->network_id);
  if (node->control_entry) m_nodes.remove(node->control_entry);
  node->control_entry = nullptr;
  // Every list it is in, whatever its levels and flags: no list may keep a
  // record that leaves.
  for (int level = 0; node->mustsync_entries && level < kTarnLevelCount; ++level) {
    removeFromMustSyncList(node, std::uint8_t(level));
  }
  tvexFree(node->mustsync_entries);
  node->mustsync_entries = nullptr;
  forgetPending(node);
  unindexLinksOf(node);
  m_advanced.erase(node->order);
  node->registry = nullptr;
  if (!node->public_node) delete node;
  return true;
}

bool TVex_NodeRegistry::linkToLevel(TVex_Node_Private* node, std::uint8_t level) {
  LevelSnapshot ids(m_host, level);
  if (!ids.complete()) {
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: out of memory linking a node to level %d", m_host->getDebugName(),
                    static_cast<int>(level));
  }
  // A connection's control node (tagged with its connection id) belongs to
  // that connection alone, as level changes have it: linked to every other
  // connection as well it would cost links in the square of the connections.
  bool ownConnectionOnly = (node->flags & TVEX_NODEFLAG_CONNECTIONNODE) != 0;
  for (std::uint32_t i = 0; i < ids.count(); ++i) {
    if (ownConnectionOnly && ids.id(i) != node->tag) continue;
    node->addConnection(ids.id(i));
  }
  return ids.complete();
}

void TVex_NodeRegistry::unlinkFromLevel(TVex_Node_Private* node, std::uint8_t level) {
  LevelSnapshot ids(m_host, level);
  for (std::uint32_t i = 0; i < ids.count(); ++i) {
    // A placeholder is no link: the owner role it keeps stays.
    if (node->findLink(ids.id(i))) node->removeConnection(ids.id(i), false);
  }
}

void TVex_NodeRegistry::applyNodeForTarnLevel(TVex_Node_Private* node, std::uint8_t level) {
  if (!node) return;
  linkToLevel(node, level);
  if (node->isMustSync()) addToMustSyncList(node, level);
}

void TVex_NodeRegistry::removeNodeFromTarnLevel(TVex_Node_Private* node, std::uint8_t level) {
  if (!node) return;
  unlinkFromLevel(node, level);
  if (node->isMustSync()) removeFromMustSyncList(node, level);
}

void TVex_NodeRegistry::updateMustSync(TVex_Node_Private* node, bool wasMustSync) {
  if (!node) return;
  if (wasMustSync) {
    for (int i = 0; i < node->levels.getCount(); ++i) {
      removeFromMustSyncList(node, node->levels.at(i));
    }
  }
  if (node->isMustSync()) {
    for (int i = 0; i < node->levels.getCount(); ++i) {
      addToMustSyncList(node, node->levels.at(i));
    }
  }
}

void TVex_NodeRegistry::addToMustSyncList(TVex_Node_Private* node, std::uint8_t level) {
  TVEX_ASSERT_MSG(node, "_node");
  if (!node->isAuthority() || level >= kTarnLevelCount) return;
  // A connection's control node, in every level, is synchronised first and
  // for its own connection only: the level change takes it without a list,
  // which would hold every connection's node in every level.
  if (node->flags & TVEX_NODEFLAG_CONNECTIONNODE) return;
  if (!node->mustsync_entries) {
    void* block = tvexAlloc(std::uint32_t(kTarnLevelCount * sizeof(LIST<TVex_Node_Private*>::Node*)));
    if (!block) {
      logLevelMessage(TVEX_LOG_ERROR, "[%s]: addToMustSyncList(): out of memory", m_host->getDebugName());
      return;
    }
    std::memset(block, 0, kTarnLevelCount * sizeof(LIST<TVex_Node_Private*>::Node*));
    node->mustsync_entries = static_cast<LIST<TVex_Node_Private*>::Node**>(block);
  }
  if (node->mustsync_entries[level]) return;
  LIST<TVex_Node_Private*>& list = m_mustSync[level];
  IdMap<LIST<TVex_Node_Private*>::Node*, std::uint32_t>& heads = m_mustSyncHeads[level];
  // Before the first of equal or higher priority: equal priorities come out
  // last entered first.
  const std::uint32_t priority = node->mustsync_priority;
  std::int32_t at = heads.lowerBound(priority);
  LIST<TVex_Node_Private*>::Node* entry =
      at < heads.getCount() ? list.insertBefore(heads.at(at).value, node) : list.append(node);
  if (!entry || !heads.insert(priority, entry)) {
    if (entry) list.remove(entry);
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: addToMustSyncList(): out of memory", m_host->getDebugName());
    return;
  }
  node->mustsync_entries[level] = entry;
}

void TVex_NodeRegistry::removeFromMustSyncList(TVex_Node_Private* node, std::uint8_t level) {
  TVEX_ASSERT_MSG(node, "_node");
  if (level >= kTarnLevelCount || !node->mustsync_entries) return;
  LIST<TVex_Node_Private*>::Node* entry = node->mustsync_entries[level];
  if (!entry) return;
  node->mustsync_entries[level] = nullptr;
  // The next of its group, if any, heads the group in its place. Found by
  // entry, not by the node's priority, which may have changed already; a
  // list holds few distinct priorities.
  IdMap<LIST<TVex_Node_Private*>::Node*, std::uint32_t>& heads = m_mustSyncHeads[level];
  for (std::int32_t i = 0; i < heads.getCount(); ++i) {
    if (heads.at(i).value != entry) continue;
    const std::uint32_t priority = heads.at(i).key;
    LIST<TVex_Node_Private*>::Node* next = entry->next;
    bool sameGroup = next && (i + 1 >= heads.getCount() || heads.at(i + 1).value != next);
    if (sameGroup) {
      heads.insert(priority, next);  // replaces in place: cannot fail
    } else {
      heads.erase(priority);
    }
    break;
  }
  m_mustSync[level].remove(entry);
}

const LIST<TVex_Node_Private*>* TVex_NodeRegistry::getMustSyncList(std::uint8_t level) const {
  if (level >= kTarnLevelCount || m_mustSync[level].getCount() == 0) return nullptr;
  return &m_mustSync[level];
}

TVex_Node_Private* TVex_NodeRegistry::findNodeByLocalId(std::uint32_t localId) const {
  if (localId == 0 || localId > kMaxNodeId) return nullptr;
  return static_cast<TVex_Node_Private*>(m_localIds.getData(localId));
}

TVex_Node_Private* TVex_NodeRegistry::findNode(std::uint32_t localId, std::uint32_t serial) const {
  TVex_Node_Private* node = findNodeByLocalId(localId);
  return node && node->serial == serial ? node : nullptr;
}

TVex_Node_Private* TVex_NodeRegistry::findNodeByTag(std::uint32_t tag) const {
  TVex_Node_Private* const* held = m_tags.find(tag);
  return held && !(*held)->isDetached() ? *held : nullptr;
}

TVex_Node_Private* TVex_NodeRegistry::findNodeByClass(std::uint32_t classId) const {
  for (const LIST<TVex_Node_Private*>::Node* n = const_cast<LIST<TVex_Node_Private*>&>(m_nodes).first(); n;
       n = n->next) {
    if (n->data->class_id == classId && !n->data->isDetached()) return n->data;
  }
  return nullptr;
}

TVex_Node_Private* TVex_NodeRegistry::findNodeByNetworkId(std::uint32_t networkId) const {
  TVex_Node_Private* const* named = m_networkIds.find(networkId);
  return named ? *named : nullptr;
}

TVex_Node* TVex_NodeRegistry::getNode(std::uint32_t networkId) const {
  TVex_Node_Private* node = findNodeByNetworkId(networkId);
  return node ? node->public_node : nullptr;
}

bool TVex_NodeRegistry::enterNetworkId(TVex_Node_Private* node, std::uint32_t networkId) {
  if (!node || node->registry != this) return false;
  TVex_Node_Private* const* old = m_networkIds.find(node->network_id);
  if (old && *old == node && node->network_id != networkId) m_networkIds.erase(node->network_id);
  node->network_id = networkId;
  TVex_Node_Private* const* named = m_networkIds.find(networkId);
  if (named) {
    if (*named == node) return true;
    TVEX_LOG_LIMITED(
        this, logLevelMessage(TVEX_LOG_WARNING,
                              "[%s]: network id %d already names another node; [class: %s][local id: %d] not entered",
                              m_host->getDebugName(), static_cast<int>(networkId),
                              m_classes->getNameForLog(node->class_id), static_cast<int>(node->local_id)));
    return false;
  }
  if (!m_networkIds.insert(networkId, node)) {
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: enterNetworkId(): out of memory", m_host->getDebugName());
    return false;
  }
  return true;
}

void TVex_NodeRegistry::connectionDestroyed(std::uint32_t connectionId) {
  TVex_RegistryStep step(this);
  // By key: ending a link runs hooks, which may end or make others.
  std::uint64_t next = 0;
  for (;;) {
    const TVex_ConnectionLinks* links = getConnectionLinks(connectionId);
    std::int32_t i = links ? links->lowerBound(next) : 0;
    if (!links || i >= links->getCount()) break;
    const TVex_ConnectionLinks::Item& item = links->at(i);
    next = item.key + 1;
    item.value->node->connectionDestroyed(connectionId);
  }
}

const TVex_ConnectionLinks* TVex_NodeRegistry::getConnectionLinks(std::uint32_t connectionId) const {
  TVex_ConnectionIndex* const* index = m_connectionLinks.find(connectionId);
  return index ? &(*index)->links : nullptr;
}

bool TVex_NodeRegistry::indexLink(TVex_Node_ConnState* link) {
  TVex_ConnectionIndex** held = m_connectionLinks.find(link->connection_id);
  TVex_ConnectionIndex* index = held ? *held : nullptr;
  if (!index) {
    index = tvexNew<TVex_ConnectionIndex>();
    if (!index) return false;
    if (!m_connectionLinks.insert(link->connection_id, index)) {
      tvexDelete(index);
      return false;
    }
  }
  if (index->links.insert(link->node->order, link)) {
    // A new link has work; a link indexed again (its record registered
    // anew) has a new key, whatever its mark says.
    link->listed = false;
    listLink(link);
    return true;
  }
  if (index->links.getCount() == 0) {
    m_connectionLinks.erase(link->connection_id);
    tvexDelete(index);
  }
  return false;
}

void TVex_NodeRegistry::unindexLink(TVex_Node_ConnState* link) {
  TVex_ConnectionIndex** held = m_connectionLinks.find(link->connection_id);
  if (!held) return;
  TVex_ConnectionIndex* index = *held;
  TVex_Node_ConnState* const* entry = index->links.find(link->node->order);
  if (entry && *entry == link) {
    index->links.erase(link->node->order);
    // Its key may stay on the list: a walk finds no link there, or the
    // link made for the same record later, which is listed anyway.
    link->listed = false;
  }
  if (index->links.getCount() == 0) {
    m_connectionLinks.erase(link->connection_id);
    tvexDelete(index);
  }
}

void TVex_NodeRegistry::listLink(TVex_Node_ConnState* link) {
  TVex_ConnectionIndex* const* held = m_connectionLinks.find(link->connection_id);
  // Not indexed: no walk looks at it before indexLink lists it.
  if (!held) return;
  TVex_ConnectionIndex* index = *held;
  // Links ended and made again leave their old keys until a walk: past
  // twice the links, the next walk takes every link instead, and the list
  // starts again from there.
  if (index->work.getCount() >= 2 * index->links.getCount() + 16) {
    index->walkAll = true;
    index->work.clear();
  }
  if (index->work.append(link->node->order)) {
    link->listed = true;
    return;
  }
  if (!index->walkAll) {
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: listLink(): out of memory", m_host->getDebugName());
  }
  index->walkAll = true;
}

void TVex_NodeRegistry::takeLinkWork(std::uint32_t connectionId, const std::uint64_t** keys, std::int32_t* count,
                                     bool* every) {
  *keys = nullptr;
  *count = 0;
  *every = false;
  TVex_ConnectionIndex* const* held = m_connectionLinks.find(connectionId);
  if (!held) return;
  TVex_ConnectionIndex* index = *held;
  // Nearly every link listed: going through the index costs less than
  // sorting the keys and searching each.
  if (index->walkAll || std::int64_t(index->work.getCount()) * 4 >= std::int64_t(index->links.getCount()) * 3) {
    *every = true;
    index->walkAll = true;
    index->work.clear();
    return;
  }
  // The blocks change hands: the list keeps the last walk's, emptied.
  m_walkKeys.swap(index->work);
  index->work.clear();
  m_walkKeys.sortUnique();
  *keys = m_walkKeys.data();
  *count = m_walkKeys.getCount();
}

void TVex_NodeRegistry::endWalkThroughEvery(std::uint32_t connectionId, std::int32_t busy) {
  TVex_ConnectionIndex* const* held = m_connectionLinks.find(connectionId);
  if (!held) return;
  TVex_ConnectionIndex* index = *held;
  if (std::int64_t(busy) * 4 >= std::int64_t(index->links.getCount()) * 3) return;
  // Fewer busy links: the list is built again, from every link's work.
  index->walkAll = false;
  index->work.clear();
  for (std::int32_t i = 0; i < index->links.getCount(); ++i) {
    TVex_Node_ConnState* link = index->links.at(i).value;
    link->listed = false;
    if (link->hasWork()) listLink(link);
  }
}

TVex_LinkKeys* TVex_NodeRegistry::getLinkWork(std::uint32_t connectionId) {
  TVex_ConnectionIndex* const* held = m_connectionLinks.find(connectionId);
  return held ? &(*held)->work : nullptr;
}

void TVex_NodeRegistry::returnLinkWork(std::uint32_t connectionId, const std::uint64_t* keys, std::int32_t count) {
  const TVex_ConnectionLinks* links = getConnectionLinks(connectionId);
  for (std::int32_t i = 0; links && i < count; ++i) {
    TVex_Node_ConnState* const* held = links->find(keys[i]);
    if (!held) continue;
    // Listed again whatever its mark: the mark may have been taken with the list.
    (*held)->listed = false;
    listLink(*held);
  }
}

const TVex_Node_ConnState* TVex_NodeRegistry::findUnlistedWork(std::uint32_t connectionId) const {
  TVex_ConnectionIndex* const* held = m_connectionLinks.find(connectionId);
  if (!held || (*held)->walkAll) return nullptr;
  const TVex_ConnectionIndex* index = *held;
  const std::uint64_t* first = index->work.data();
  const std::uint64_t* last = first + index->work.getCount();
  for (std::int32_t i = 0; i < index->links.getCount(); ++i) {
    const TVex_Node_ConnState* link = index->links.at(i).value;
    if (!link->listed && !link->hasWork()) continue;
    if (std::find(first, last, index->links.at(i).key) == last) return link;
  }
  return nullptr;
}

bool TVex_NodeRegistry::indexLinksOf(TVex_Node_Private* node) {
  const IdMap<TVex_Node_ConnState*>& states = node->getLinks();
  for (std::int32_t i = 0; i < states.getCount(); ++i) {
    if (indexLink(states.at(i).value)) continue;
    for (std::int32_t k = 0; k < i; ++k) unindexLink(states.at(k).value);
    return false;
  }
  return true;
}

void TVex_NodeRegistry::unindexLinksOf(TVex_Node_Private* node) {
  const IdMap<TVex_Node_ConnState*>& states = node->getLinks();
  for (std::int32_t i = 0; i < states.getCount(); ++i) unindexLink(states.at(i).value);
}

void TVex_NodeRegistry::noteAdvanced(TVex_Node_Private* node) {
  if (!node || node->registry != this || m_advanced.find(node->order)) return;
  if (!m_advanced.insert(node->order, node)) {
    logLevelMessage(TVEX_LOG_ERROR, "[%s]: noteAdvanced(): out of memory", m_host->getDebugName());
  }
}

void TVex_NodeRegistry::leaveStep() {
  TVEX_ASSERT(m_stepDepth > 0);
  if (--m_stepDepth == 0) collectDetached();
}

void TVex_NodeRegistry::scheduleFreeCheck(TVex_Node_Private* node) {
  if (!node || node->registry != this || node->free_check_pending) return;
  node->free_check_pending = true;
  ++m_pendingFrees;
}

void TVex_NodeRegistry::forgetPending(TVex_Node_Private* node) {
  if (!node->free_check_pending) return;
  node->free_check_pending = false;
  --m_pendingFrees;
}

void TVex_NodeRegistry::collectDetached() {
  if (m_stepDepth > 0) return;
  while (m_pendingFrees > 0) {
    // Freeing runs replicator destructors; what they end waits for the next
    // pass, so no record but the current one leaves the list meanwhile.
    ++m_stepDepth;
    for (LIST<TVex_Node_Private*>::Node* n = m_nodes.first(); n;) {
      LIST<TVex_Node_Private*>::Node* next = n->next;
      TVex_Node_Private* node = n->data;
      if (node->free_check_pending) {
        forgetPending(node);
        if (node->isDetached() && node->connection_states.getCount() == 0) unregisterNode(node);
      }
      n = next;
    }
    --m_stepDepth;
  }
}

void TVex_NodeRegistry::shutdown() {
  {
    // Links still left end now, as when their connections go.
    TVex_RegistryStep step(this);
    for (LIST<TVex_Node_Private*>::Node* n = m_nodes.first(); n; n = n->next) {
      TVex_Node_Private* node = n->data;
      while (node->connection_states.getCount() > 0) {
        node->removeConnection(node->connection_states.at(0).key, true);
      }
    }
  }
  while (LIST<TVex_Node_Private*>::Node* n = m_nodes.first()) unregisterNode(n->data);
  TVEX_ASSERT(m_pendingFrees == 0);
  TVEX_ASSERT(m_connectionLinks.getCount() == 0 && m_advanced.getCount() == 0);
  m_lastRegisteredId = 0;
  m_dynamicRequest = false;
}
