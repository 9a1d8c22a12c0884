// The node registry of a control: every node record registered with it, by
// local id, network id and tag, in registration order for the main loop,
// and per Tarn level the sorted must-sync lists that a level change
// synchronises. It links nodes to the connections of their levels, keeps
// per connection the list of its links that may have work for the node
// section writer, and owns detached records (nodes that are gone) until
// their last link has ended.
//
// Record lifetime: a detached record without links is freed by
// collectDetached, never while a step scope is open, so no record is freed
// under a walk of the main loop or inside a callback that runs in one.
#ifndef TARNVEX_NODEREGISTRY_H
#define TARNVEX_NODEREGISTRY_H

#include <cstdint>
#include <utility>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex_idhandler.h"
#include "tarnvex_idmap.h"
#include "tarnvex_list.h"

class TVex_BitStream;
class TVex_ClassDict;
class TVex_Control;
class TVex_Node;
class TVex_Node_ConnState;
class TVex_Node_Private;
struct NodeSectionRecord;
struct TVex_ConnectionIndex;

// The link states (placeholders included) of one connection, keyed by the
// registration order of their records: a walk runs in registration order.
typedef IdMap<TVex_Node_ConnState*, std::uint64_t> TVex_ConnectionLinks;

// Link keys in library memory; the block stays when the keys are cleared,
// so that a list filled and emptied every packet allocates only until it
// has reached its largest size.
class TVex_LinkKeys {
 public:
  TVex_LinkKeys() = default;
  ~TVex_LinkKeys() { tvexFree(m_keys); }
  TVex_LinkKeys(const TVex_LinkKeys&) = delete;
  TVex_LinkKeys& operator=(const TVex_LinkKeys&) = delete;

  std::int32_t getCount() const { return m_count; }
  const std::uint64_t* data() const { return m_keys; }
  // False when out of memory; nothing changes then.
  bool append(std::uint64_t key) {
    if (m_count == m_capacity && !reserve(m_count + 1)) return false;
    m_keys[m_count++] = key;
    return true;
  }
  // Room for count keys in all; false when out of memory.
  bool reserve(std::int32_t count);
  void clear() { m_count = 0; }
  // Ascending, each key once.
  void sortUnique();
  void swap(TVex_LinkKeys& other) {
    std::swap(m_keys, other.m_keys);
    std::swap(m_count, other.m_count);
    std::swap(m_capacity, other.m_capacity);
  }

 private:
  std::uint64_t* m_keys = nullptr;
  std::int32_t m_count = 0;
  std::int32_t m_capacity = 0;
};

// Statistics of one connection that nodes read.
struct TVex_LinkStats {
  std::uint32_t packetsReceivedPerSecond;  // last full second
  std::uint32_t packetsSentPerSecond;      // last full second
  std::uint32_t lastReceiveTime;           // ms
};

// What the registry needs of its control. The control implements it.
class TVex_NodeRegistryHost {
 public:
  // Prefix of the control's log lines; never null.
  virtual const char* getDebugName() const = 0;
  virtual TVex_Control* getPublicControl() const = 0;
  // Writes the ids of the connections in the level, at most max of them, and
  // returns how many there are.
  virtual std::uint32_t getConnectionsInLevel(std::uint8_t level, std::uint32_t* ids, std::uint32_t max) const = 0;
  // False for an unknown connection.
  virtual bool getLinkStats(std::uint32_t connectionId, TVex_LinkStats* stats) const = 0;
  // A must-sync node's sync result for a connection; takes reason in every
  // case. False when there is no such connection.
  virtual bool reportSyncResult(std::uint32_t connectionId, TVex_Node_Private* node, bool ok,
                                TVex_BitStream* reason);
  // An event was queued on the control node of the connection: its
  // connection reads them at its next step (and only then looks at them).
  virtual void noteControlNodeEvent(std::uint32_t connectionId);

 protected:
  // Virtual, so that deleting the control's private part stays well defined.
  virtual ~TVex_NodeRegistryHost() {}
};

// Node ids travel in at most 15 bits.
constexpr std::uint32_t kMaxNodeId = 32767;
// Levels nodes and connections can be in.
constexpr std::uint8_t kTarnLevelCount = 128;

class TVex_NodeRegistry {
 public:
  TVEX_DECLARE_ALLOCATORS

  // classes names classes in log lines; both must outlive the registry.
  TVex_NodeRegistry(TVex_NodeRegistryHost* host, const TVex_ClassDict* classes);
  // Frees what shutdown has not.
  ~TVex_NodeRegistry();

  TVex_NodeRegistry(const TVex_NodeRegistry&) = delete;
  TVex_NodeRegistry& operator=(const TVex_NodeRegistry&) = delete;

  TVex_NodeRegistryHost* getHost() const { return m_host; }
  const TVex_ClassDict* getClasses() const { return m_classes; }

  // Gives the record a local id (and an authority its network id), indexes
  // it, links it to the connections of its levels. False for null, a record
  // registered already, no id left below kMaxNodeId or no memory.
  bool registerNode(TVex_Node_Private* node);
  // Forgets the record and frees it when it has no public node any more.
  // False for null or a record not registered here.
  bool unregisterNode(TVex_Node_Private* node);
  void applyNodeForTarnLevel(TVex_Node_Private* node, std::uint8_t level);
  void removeNodeFromTarnLevel(TVex_Node_Private* node, std::uint8_t level);
  void updateMustSync(TVex_Node_Private* node, bool wasMustSync);
  void addToMustSyncList(TVex_Node_Private* node, std::uint8_t level);
  void removeFromMustSyncList(TVex_Node_Private* node, std::uint8_t level);

  TVex_Node_Private* findNodeByLocalId(std::uint32_t localId) const;
  // Local id plus the record's registration serial: null once the id names
  // another record, so packet records made for an old node never reach a new one.
  TVex_Node_Private* findNode(std::uint32_t localId, std::uint32_t serial) const;
  // Live nodes only: a detached record is never handed out by tag or class.
  TVex_Node_Private* findNodeByTag(std::uint32_t tag) const;
  TVex_Node_Private* findNodeByClass(std::uint32_t classId) const;
  TVex_Node_Private* findNodeByNetworkId(std::uint32_t networkId) const;
  // TVex_Control::TVex_getNode: the public node, null when none (or detached).
  TVex_Node* getNode(std::uint32_t networkId) const;
  // Enters a remote node under the id its authority gave it. An id held by
  // another node stays that node's (warning, false).
  bool enterNetworkId(TVex_Node_Private* node, std::uint32_t networkId);

  // In registration order. Records are appended during a step but removed
  // only outside step scopes, so a walk inside one stays valid.
  LIST<TVex_Node_Private*>& getNodeList() { return m_nodes; }
  // The link states of registered records on one connection; null when
  // there is none. Valid until a link state is made or ended: a walk that
  // runs code which may do so looks the map up again and goes on by key.
  const TVex_ConnectionLinks* getConnectionLinks(std::uint32_t connectionId) const;
  // Registered records with an advanced replicator, keyed by registration order.
  const IdMap<TVex_Node_Private*, std::uint64_t>& getAdvancedNodes() const { return m_advanced; }
  // Kept by the record with its own link map: false when out of memory.
  // A link enters its connection's work list with its index entry.
  bool indexLink(TVex_Node_ConnState* link);
  void unindexLink(TVex_Node_ConnState* link);
  // The work list of a connection holds the keys of its links that may
  // have work (TVex_Node_ConnState::hasWork): the node section writer
  // visits only those. Puts an indexed link's key on it and marks the link
  // listed; out of memory, the connection's next walk takes every link.
  void listLink(TVex_Node_ConnState* link);
  // Takes the connection's list for a walk, which leaves it empty: the
  // keys, ascending and each once, valid until the next take; or *every
  // when the walk is to go through all the links of the index instead
  // (nearly all are listed or busy, the list grew past twice the links, or
  // an append failed).
  void takeLinkWork(std::uint32_t connectionId, const std::uint64_t** keys, std::int32_t* count, bool* every);
  // While nearly every link has work, walks go through every link and no
  // list is kept (the connection walks all); a walk through every link
  // that reached the end says here how many had work: fewer, and the list
  // is built again.
  void endWalkThroughEvery(std::uint32_t connectionId, std::int32_t busy);
  // The list, for a walk to put its links back on without a look-up (null:
  // the connection has no links). Valid until a link of it is made or ended.
  TVex_LinkKeys* getLinkWork(std::uint32_t connectionId);
  // Keys a walk did not reach go back on the list.
  void returnLinkWork(std::uint32_t connectionId, const std::uint64_t* keys, std::int32_t count);
  // A link of the connection that has work, or is marked listed, while its
  // key is not on the list (null: none); for the tests.
  const TVex_Node_ConnState* findUnlistedWork(std::uint32_t connectionId) const;
  // A registered record took its first advanced replicator.
  void noteAdvanced(TVex_Node_Private* node);

  // Packet records of the control's connections: an empty one from the
  // pool (null: out of memory), and one whose packet was resolved.
  NodeSectionRecord* takeNodeRecord();
  void giveNodeRecord(NodeSectionRecord* record);
  // Null when the level has none.
  const LIST<TVex_Node_Private*>* getMustSyncList(std::uint8_t level) const;
  std::int32_t getNodeCount() const { return m_nodes.getCount(); }

  // Raised by the node-section reader around TVex_Control::onNodeDynamic
  // (use TVex_DynamicRequestScope); registerNodeDynamic gives proxies then.
  bool isDynamicRequest() const { return m_dynamicRequest; }
  void setDynamicRequest(bool on) { m_dynamicRequest = on; }
  std::uint32_t getLastRegisteredId() const { return m_lastRegisteredId; }
  void setLastRegisteredId(std::uint32_t id) { m_lastRegisteredId = id; }

  // A connection is being destroyed: every link to it ends at once and the
  // owner roles kept for it are dropped.
  void connectionDestroyed(std::uint32_t connectionId);

  // Step scopes: the control holds one around every main-loop step, nodes
  // around calls that run application code. Nested; leaving the outermost
  // runs collectDetached.
  void enterStep() { ++m_stepDepth; }
  void leaveStep();
  bool inStep() const { return m_stepDepth > 0; }
  // The output step's pass over its connections is a pack round: within it
  // a node's items may write the same bits for several links once (0: not
  // in one). Rounds are numbered anew each time.
  void beginPackRound() {
    if (++m_lastPackRound == 0) m_lastPackRound = 1;
    m_packRound = m_lastPackRound;
  }
  void endPackRound() { m_packRound = 0; }
  std::uint32_t getPackRound() const { return m_packRound; }

  // Notes a record whose links may all have ended.
  void scheduleFreeCheck(TVex_Node_Private* node);
  // Outside step scopes: unregisters and frees every scheduled record that is
  // detached and has no link state left.
  void collectDetached();

  // Unregisters every record; detached ones are freed, live ones stay their
  // node's, unregistered. Links still left end at once. Idempotent.
  void shutdown();

 private:
  bool linkToLevel(TVex_Node_Private* node, std::uint8_t level);
  // Index entries of every link state the record has; all or none.
  bool indexLinksOf(TVex_Node_Private* node);
  void unindexLinksOf(TVex_Node_Private* node);
  void unlinkFromLevel(TVex_Node_Private* node, std::uint8_t level);
  void forgetPending(TVex_Node_Private* node);

  TVex_NodeRegistryHost* m_host;
  const TVex_ClassDict* m_classes;
  IdHandler m_localIds;
  IdMap<TVex_Node_Private*> m_tags;
  LIST<TVex_Node_Private*> m_nodes;
  IdMap<TVex_Node_Private*> m_networkIds;
  // By connection id: its links and its work list; a connection without
  // link states has no entry.
  IdMap<TVex_ConnectionIndex*> m_connectionLinks;
  // The keys of the walk under way (connections write one packet at a time).
  TVex_LinkKeys m_walkKeys;
  IdMap<TVex_Node_Private*, std::uint64_t> m_advanced;
  // Registration order; 64 bits never wrap.
  std::uint64_t m_nextOrder;
  LIST<TVex_Node_Private*> m_mustSync[kTarnLevelCount];
  // Per level, the first entry of each priority in the list: where a node
  // of that priority goes in without a walk.
  IdMap<LIST<TVex_Node_Private*>::Node*, std::uint32_t> m_mustSyncHeads[kTarnLevelCount];
  std::uint32_t m_lastRegisteredId;
  bool m_dynamicRequest;
  std::int32_t m_stepDepth;
  std::uint32_t m_packRound = 0;
  std::uint32_t m_lastPackRound = 0;
  std::uint32_t m_nextSerial;
  // Resolved packet records kept for reuse: as many as were ever in use at
  // once (at least kPooledNodeRecords), so that the records of every
  // connection's packets in flight come and go without allocating.
  NodeSectionRecord* m_freeRecords;
  std::int32_t m_freeRecordCount;
  std::int32_t m_recordsInUse;
  std::int32_t m_mostRecordsInUse;
  // Records flagged for a free check; flags rather than a list, so that the
  // check never needs memory.
  std::int32_t m_pendingFrees;
};

// Holds a step open for its lifetime (null registry: nothing).
class TVex_RegistryStep {
 public:
  explicit TVex_RegistryStep(TVex_NodeRegistry* registry) : m_registry(registry) {
    if (m_registry) m_registry->enterStep();
  }
  ~TVex_RegistryStep() {
    if (m_registry) m_registry->leaveStep();
  }
  TVex_RegistryStep(const TVex_RegistryStep&) = delete;
  TVex_RegistryStep& operator=(const TVex_RegistryStep&) = delete;

 private:
  TVex_NodeRegistry* m_registry;
};

// Raises the dynamic-request flag and clears the last-registered id for the
// application's onNodeDynamic; lowers the flag on every way out.
class TVex_DynamicRequestScope {
 public:
  explicit TVex_DynamicRequestScope(TVex_NodeRegistry* registry) : m_registry(registry) {
    m_registry->setLastRegisteredId(0);
    m_registry->setDynamicRequest(true);
  }
  ~TVex_DynamicRequestScope() { m_registry->setDynamicRequest(false); }
  TVex_DynamicRequestScope(const TVex_DynamicRequestScope&) = delete;
  TVex_DynamicRequestScope& operator=(const TVex_DynamicRequestScope&) = delete;

 private:
  TVex_NodeRegistry* m_registry;
};

// The registry of a public control: null for null or a control that was
// shut down. Defined with the control.
TVex_NodeRegistry* tvexNodeRegistryOf(TVex_Control* control);

#endif
