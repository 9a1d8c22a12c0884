// The node record behind every TVex_Node, and its link state per connection.
//
// The record holds everything about a node: ids, settings, levels, the
// replicator table and its links. A link state (TVex_Node_ConnState) holds
// what concerns the node on one connection: whether the peer knows it,
// which replicators must still be sent, the remote role. Links are kept in
// an IdMap keyed by connection id, so their memory follows the live links
// and walks run in ascending connection id.
//
// Ownership: the public node owns its record until the record is detached
// (node destroyed or unregistered); then the control's registry owns it
// until its last link has ended. A detached record is inert: it calls no
// replicator hook and no interceptor and posts no event.
#ifndef TARNVEX_NODE_PRIVATE_H
#define TARNVEX_NODE_PRIVATE_H

#include <cstdint>
#include <cstring>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex/tarnvex_types.h"
#include "tarnvex_array.h"
#include "tarnvex_bitarray.h"
#include "tarnvex_deque.h"
#include "tarnvex_idmap.h"
#include "tarnvex_list.h"
#include "tarnvex_node_events.h"
#include "tarnvex_node_filetransfer.h"
#include "tarnvex_node_replication.h"

class TVex_BitBatch;
class TVex_BitStream;
class TVex_ConnGroupManager;
class TVex_NodeRegistry;
class TVex_Node_Private;
class TVex_Replicator;
class TVex_ReplicatorSetup;

// Link flags (TVex_Node_ConnState::flags).
constexpr std::uint16_t TVEX_CONNSTATE_SYNCPENDING = 0x0001;        // a sync request is still to be posted
constexpr std::uint16_t TVEX_CONNSTATE_LINKED = 0x0002;             // both sides know the node
constexpr std::uint16_t TVEX_CONNSTATE_ANNOUNCED = 0x0004;          // announcement in flight
constexpr std::uint16_t TVEX_CONNSTATE_REARDIRTY = 0x0010;          // the rear group has something to send
constexpr std::uint16_t TVEX_CONNSTATE_DIRTY = 0x0020;              // the front group has something to send
constexpr std::uint16_t TVEX_CONNSTATE_REMOVING = 0x0040;           // removal asked, notice still to write
constexpr std::uint16_t TVEX_CONNSTATE_REMOVALSENT = 0x0080;        // removal notice in flight
constexpr std::uint16_t TVEX_CONNSTATE_FREEONACK = 0x0100;          // the notice's acknowledgement ends the link
constexpr std::uint16_t TVEX_CONNSTATE_SYNCED = 0x0400;             // must-sync synchronisation succeeded
constexpr std::uint16_t TVEX_CONNSTATE_PLACEHOLDER = 0x0800;        // only an owner role for a future link
constexpr std::uint16_t TVEX_CONNSTATE_NODEWORK = 0x1000;           // the node's own flags ask for a look each packet
constexpr std::uint16_t TVEX_CONNSTATE_STARTCLEANPENDING = 0x4000;  // re-mark changed STARTCLEAN replicators

// Flags a new link starts with.
constexpr std::uint16_t kNewLinkFlags = TVEX_CONNSTATE_SYNCPENDING | TVEX_CONNSTATE_REARDIRTY |
                                        TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_STARTCLEANPENDING;

// Tarn levels a node can apply for; 0 is where every connection starts.
constexpr std::uint8_t kFirstTarnLevel = 1;
constexpr std::uint8_t kLastTarnLevel = 127;

// The levels a node applied for, in the order it applied: one byte each, so
// that a connection's control node, in every level, costs little.
class TVex_NodeLevels {
 public:
  TVex_NodeLevels() = default;
  ~TVex_NodeLevels() { tvexFree(m_items); }
  TVex_NodeLevels(const TVex_NodeLevels&) = delete;
  TVex_NodeLevels& operator=(const TVex_NodeLevels&) = delete;

  int getCount() const { return m_count; }
  std::uint8_t at(int i) const { return m_items[i]; }
  bool contains(std::uint8_t level) const {
    for (int i = 0; i < m_count; ++i) {
      if (m_items[i] == level) return true;
    }
    return false;
  }
  // False when the list cannot grow; a level already listed is not listed again.
  bool append(std::uint8_t level) {
    if (contains(level)) return true;
    if (m_count == m_capacity) {
      int capacity = m_capacity ? 2 * m_capacity : 4;
      if (capacity > 256) capacity = 256;
      auto* grown = static_cast<std::uint8_t*>(tvexAlloc(std::uint32_t(capacity)));
      if (!grown) return false;
      if (m_count > 0) std::memcpy(grown, m_items, std::size_t(m_count));
      tvexFree(m_items);
      m_items = grown;
      m_capacity = capacity;
    }
    m_items[m_count++] = level;
    return true;
  }
  // False when the level was not listed.
  bool remove(std::uint8_t level) {
    for (int i = 0; i < m_count; ++i) {
      if (m_items[i] != level) continue;
      for (int j = i + 1; j < m_count; ++j) m_items[j - 1] = m_items[j];
      --m_count;
      return true;
    }
    return false;
  }

 private:
  std::uint8_t* m_items = nullptr;
  int m_count = 0;
  int m_capacity = 0;
};

// Slots of the replicator table that change tracking can mark.
constexpr int kTrackedSlots = BitArray::kBits;

// One node on one connection.
class TVex_Node_ConnState {
 public:
  TVEX_DECLARE_ALLOCATORS

  TVex_Node_ConnState(TVex_Node_Private* owner, std::uint32_t connectionId, std::uint32_t linkSerial);
  ~TVex_Node_ConnState();

  TVex_Node_ConnState(const TVex_Node_ConnState&) = delete;
  TVex_Node_ConnState& operator=(const TVex_Node_ConnState&) = delete;

  bool isPlaceholder() const { return (flags & TVEX_CONNSTATE_PLACEHOLDER) != 0; }
  // What the node section writer looks at: a removal, marked items, its
  // node's own work, events or transfers. A placeholder never has any.
  bool hasWork() const {
    return !(flags & TVEX_CONNSTATE_PLACEHOLDER) &&
           ((flags & (TVEX_CONNSTATE_REMOVING | TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY |
                      TVEX_CONNSTATE_NODEWORK)) != 0 ||
            events.event_queue.getCount() != 0 || transfers != nullptr);
  }
  // The replicator's last send time on this link, null when the link keeps
  // none for that slot.
  std::uint32_t* lastUpdateSlot(std::uint16_t slot) {
    // The table may have grown since the link was made.
    if (!item_last_updated || slot >= item_last_updated->getSize()) return nullptr;
    return &(*item_last_updated)[slot];
  }

  // What the node section writer asks of every link each packet (its
  // flags, whether transfers or events wait) comes first, within 48 bytes:
  // most links of a busy connection have nothing to send and cost no more
  // than that.
  std::uint32_t connection_id;
  std::uint16_t flags;
  // Its key is on its connection's list of links that may have work (see
  // TVex_NodeRegistry::listLink), or with the walk that took the list, so
  // it need not go there again.
  bool listed;
  // File transfers; null until the link has one.
  TVex_LinkTransfers* transfers;
  TVex_LinkEvents events;
  eTVex_NodeRole remote_role;
  std::uint32_t last_update_time;             // when the node was last written here
  TVex_Node_Private* node;
  float relevance;
  // Differs between the link states a record ever had for one connection:
  // packet records name a link by it, so a re-created link never takes the
  // resolution of an old one's packets.
  std::uint32_t serial;
  ARRAY<std::uint32_t>* item_last_updated;    // per slot, only when linked with delays
  void* user_data;
  BitArray dirty;                             // bit i: slot i must be sent
  // Sent replicator slots of this link's packets still in flight, oldest first.
  TVex_InflightSlots inflight_sets;
};

class TVex_Node_Private {
 public:
  TVEX_DECLARE_ALLOCATORS

  explicit TVex_Node_Private(TVex_Node* publicNode);
  // Link states end without events or replicator calls.
  ~TVex_Node_Private();

  TVex_Node_Private(const TVex_Node_Private&) = delete;
  TVex_Node_Private& operator=(const TVex_Node_Private&) = delete;

  static TVex_Node_Private* of(TVex_Node* node) { return node ? node->m_private : nullptr; }

  bool isDetached() const { return (flags & TVEX_NODEFLAG_DETACHED) != 0; }
  bool isRegistered() const { return registry != nullptr; }
  bool isAuthority() const { return role == eTVex_RoleAuthority; }
  // Setters marked authority only act for these roles.
  bool actsAsAuthority() const { return role == eTVex_RoleNone || role == eTVex_RoleAuthority; }
  bool isMustSync() const { return (flags & TVEX_NODEFLAG_MUSTSYNC) != 0; }
  // TVEX_CONNSTATE_NODEWORK when the node's flags make the node section
  // writer look at it each packet (advanced items, delays, must-sync), else
  // 0. Every link carries it, so that the writer passes over the links of
  // a still node without reading the node.
  std::uint16_t nodeWorkFlag() const {
    return (flags & (TVEX_NODEFLAG_ADVANCED | TVEX_NODEFLAG_DELAYS | TVEX_NODEFLAG_MUSTSYNC)) ? TVEX_CONNSTATE_NODEWORK
                                                                                              : 0;
  }
  // Puts nodeWorkFlag on every link, after those flags changed.
  void markLinksForNodeWork();
  // Every change that gives a link work calls this, so that the node
  // section writer, which visits only listed links, finds it.
  void listForWork(TVex_Node_ConnState* link) const {
    if (!link->listed) listLinkWork(link);
  }
  bool isInLevel(std::uint8_t level) const { return levels.contains(level); }

  // Registration: the registry's result; on success an authority (or a
  // node without role) applies for level 1. Changes nothing on failure.
  bool registerWith(TVex_NodeRegistry* reg, std::uint32_t kind, std::uint32_t classId, std::uint32_t nodeTag,
                    eTVex_NodeRole nodeRole);
  // registerNodeDynamic's role: a proxy while the registry's dynamic request
  // is raised, an authority otherwise.
  static eTVex_NodeRole dynamicRole(const TVex_NodeRegistry* reg);
  // The public node's destruction: detaches and ends the links; the registry
  // frees the record once none is left, an unregistered record is freed at
  // once. The record must not be used afterwards.
  static void release(TVex_Node_Private* record);
  // TVex_Node::unregisterNode. Returns the fresh record for the public node
  // (null: out of memory, nothing changed); *complete tells whether every
  // replicator was handed over. The old record is detached and released.
  static TVex_Node_Private* unregister(TVex_Node_Private* old, bool* complete);

  // Settings of TVex_Node (see there).
  void setUpdatePriority(std::uint16_t priority) { update_priority = priority; }
  void setPrivate(bool on);
  void setOwner(std::uint32_t connectionId, bool owner);
  void setMustSync(bool on, std::uint16_t priority);
  void applyForTarnLevel(std::uint8_t level);
  void removeFromTarnLevel(std::uint8_t level);
  void setConnectionSpecificRelevance(std::uint32_t connectionId, float value);
  std::uint32_t getRelevantConnectionCount() const { return static_cast<std::uint32_t>(connection_states.getCount()); }
  int getRelevantConnections(std::uint32_t* ids, std::uint32_t max, std::uint32_t* count) const;
  void setAnnounceData(TVex_BitStream* data);
  bool setLinkUserData(std::uint32_t connectionId, void* data);
  void* getLinkUserData(std::uint32_t connectionId) const;
  TVex_Control* getControl() const;
  std::uint32_t getUpdateDelta() const;
  void setEventNotification(bool linked, bool removed);
  std::uint32_t getEstimatedTimeUntilPossibleUpdate() const;
  std::uint32_t getCurrentUpdateRate() const;
  // Replicator data was read for the node at time now.
  void noteReceived(std::uint32_t now);
  // A level change asks this must-sync node to synchronise a connection:
  // answered at once with auto success, else a sync request event.
  void onSyncRequest(std::uint32_t connectionId);

  // Links. findLink treats placeholders as absent, findLinkState does not.
  TVex_Node_ConnState* findLink(std::uint32_t connectionId) const;
  TVex_Node_ConnState* findLinkState(std::uint32_t connectionId) const;
  // Null unless the link for the connection is the one with that serial.
  TVex_Node_ConnState* findLink(std::uint32_t connectionId, std::uint32_t linkSerial) const;
  // Link states that are no placeholder.
  bool hasLiveLinks() const;
  const IdMap<TVex_Node_ConnState*>& getLinks() const { return connection_states; }

  // Link changes run replicator hooks, that is application code: on a
  // registered record they must be called inside a step of its registry
  // (TVex_RegistryStep), which the public calls and the main loop hold.
  //
  // Links the node to a connection (also over a placeholder, whose role
  // stays). False when already linked, out of memory, or detached.
  bool addConnection(std::uint32_t connectionId);
  // Ends a link: a link the peer knows only asks for removal (the notice's
  // acknowledgement ends it) unless immediate. False when there is none.
  bool removeConnection(std::uint32_t connectionId, bool immediate);
  // removeConnection(id, false) for every link state, ascending.
  void removeAllConnections();
  // After an acknowledged announcement turned the link linked.
  void notifyLinked(std::uint32_t connectionId);

  // Resolution of the packet that carried the announcement or the removal
  // notice of this node on a link (accepting side).
  void onAnnouncementAcked(std::uint32_t connectionId);
  void onAnnouncementLost(std::uint32_t connectionId);
  void onRemovalAcked(std::uint32_t connectionId);
  void onRemovalLost(std::uint32_t connectionId);
  // The peer's removal notice was read (initiating side): the link ends now.
  void onRemovalNoticeRead(std::uint32_t connectionId);
  // The connection is being destroyed: its link ends at once, a placeholder
  // for it is dropped.
  void connectionDestroyed(std::uint32_t connectionId);

  // Replication setup (TVex_Node::beginReplicationSetup and the add members).
  bool beginReplicationSetup(std::uint16_t slots);
  bool endReplicationSetup();
  void clearReplicators();
  bool reserveReplicators(std::uint16_t slots);
  bool placeReplicator(TVex_Replicator* replicator, bool rear);
  // First steps of the add members: false outside a setup; ONLYONCE in the
  // setup flags brings SELDOMCHANGED.
  bool prepareAdd(std::uint8_t* setupFlags) const;
  // Common steps of the add members for a replicator just created (null:
  // out of memory); method names the member in log lines.
  void addCreatedReplicator(TVex_Replicator* replicator, std::uint8_t flags, const char* method);
  void addReplicator(TVex_Replicator* replicator, bool owned);
  // Takes settings and replicators of old, leaving old duplicates. False
  // when not every replicator could be handed over.
  bool copyFrom(TVex_Node_Private* old);

  // "[debug name:network id/method]: text", formatted in 1024 bytes.
  void log(int level, const char* method, const char* format, ...) const TVEX_PRINTF(4, 5);

  // Update priority of one link: the update priority read as signed 16-bit,
  // times the elapsed ms as a signed 32-bit product, times the relevance,
  // truncated, low 32 bits. Defined for every input.
  static std::uint32_t computeUpdatePriority(std::uint16_t priority, std::uint32_t elapsed, float relevance);

  // Replication of basic replicators (tarnvex_node_replication.cpp).
  // Rules by role: whether this node sends an item of that setup on the
  // link, and whether it takes one from the link's peer.
  bool mayReplicate(const TVex_Node_ConnState* link, const TVex_ReplicatorSetup* setup) const;
  bool mayReceive(const TVex_Node_ConnState* link, const TVex_ReplicatorSetup* setup) const;
  // The output step's change detection: changed replicators become dirty on every link.
  void checkReplicatorStates();
  // The first replicator data of a link: STARTCLEAN replicators that changed once are due.
  void markChangedStartCleanReplicators(TVex_Node_ConnState* link);
  // Writes the replicator data for link cid (placeholders included); set
  // receives the slots sent, bits the bits their values took. True when
  // something was sent; the set is then in flight on the link.
  bool packReplicatorData(std::uint32_t cid, TVex_BitStream* stream, BitArray& set, std::uint32_t& bits);
  // The same for a link of the record into a batch of the entry's bits,
  // which may keep bits pending: low receives the slots below kSlotsInWord,
  // wideSet (null for a table no wider than a word) every slot sent.
  // round (0: none) names the registry's current pack round: within one,
  // what the record's items write for a link is kept and written again for
  // the next link whose marks and rules are the same.
  bool packReplicatorData(TVex_Node_ConnState* link, TVex_BitBatch& batch, std::uint64_t& low, BitArray* wideSet,
                          std::uint32_t& bits, std::uint32_t round = 0);
  // Reads the replicator data the link's peer wrote; allow false reads
  // without storing. False when the data ran short or cannot be read past:
  // the rest of the packet must not be read.
  bool unpackReplicatorData(TVex_Node_ConnState* link, TVex_BitStream* stream, bool allow, std::uint32_t& bits,
                            std::uint32_t estimatedSendTime);
  // Outcome of the oldest packet in flight on the link with that serial.
  void onReplicatorDataLost(std::uint32_t cid, std::uint32_t linkSerial, const BitArray& lost);
  void onReplicatorDataAcked(std::uint32_t cid, std::uint32_t linkSerial);
  // The control's replicator step.
  void processReplicators(std::uint32_t time);

  // Events (tarnvex_node_private_events.cpp). The send calls take the
  // stream in every outcome.
  bool sendEvent(eTVex_SendMode mode, std::uint8_t rules, TVex_BitStream* data);
  bool sendEventDirect(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t cid);
  // A copy to every member of the group; groups null: the node is not
  // registered with a control.
  bool sendEventToGroup(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t group,
                        const TVex_ConnGroupManager* groups);
  void sendReplicatorEvent(TVex_BitStream* data, std::uint16_t replicatorId, std::uint8_t rules, eTVex_SendMode mode,
                           std::uint32_t reference);
  void sendReplicatorEventDirect(TVex_BitStream* data, std::uint16_t replicatorId, std::uint32_t cid,
                                 eTVex_SendMode mode, std::uint32_t reference);
  // An outgoing event queued on the link with one reference (null: out of memory).
  NodeEvent* newEvent(TVex_Node_ConnState* link);
  void releaseEvent(std::uint32_t id);
  // Writes the node's event list for the link, end bit included; sent
  // receives a record per event that waits for its outcome, bits the
  // payload bits. True when an event was written.
  bool packEvents(TVex_Node_ConnState* link, TVex_BitStream* stream, LIST<SentEventRecord>* sent, std::uint32_t& bits);
  bool packEvents(TVex_Node_ConnState* link, TVex_BitBatch& batch, LIST<SentEventRecord>* sent, std::uint32_t& bits);
  // Nothing queued on the link, no file and no advanced replicator to ask:
  // packEvents would write the empty list alone.
  bool noEventsFor(const TVex_Node_ConnState* link) const {
    return !(flags & TVEX_NODEFLAG_ADVANCED) && link->events.event_queue.getCount() == 0 && !link->transfers;
  }
  bool writeQueuedEvents(TVex_Node_ConnState* link, TVex_BitStream* stream, LIST<SentEventRecord>* sent,
                         std::uint32_t& bits, std::uint8_t idBits);
  // Reads an event list; false when it is malformed (stop reading the packet).
  bool unpackEvents(TVex_Node_ConnState* link, TVex_BitStream* stream, std::uint32_t& bits,
                    std::uint32_t estimatedSendTime);
  void deliverOrHoldEvent(NodeEvent* event, TVex_Node_ConnState* link);
  void deliverHeldEvents(TVex_Node_ConnState* link);
  // Outcome of a SentEventRecord; dropped: its connection went without one.
  void onEventAcked(std::uint32_t cid, std::uint32_t linkSerial, std::uint32_t eventId, std::uint8_t sequence);
  void onEventLost(std::uint32_t cid, std::uint32_t linkSerial, std::uint32_t eventId, std::uint8_t sequence);
  void onEventDropped(std::uint32_t eventId);
  // Takes a received or local event: the interceptor, then the application's queue.
  void dispatchEvent(NodeEvent* event);
  void releaseHandedOut();
  bool checkEventWaiting();
  TVex_BitStream* getNextEvent(eTVex_Event* kind, eTVex_NodeRole* remoteRole, std::uint32_t* cid,
                               std::uint32_t* estimatedSendTime);
  // Before a link state goes: its queued events give back their references.
  void releaseLinkEvents(TVex_Node_ConnState* link);

  // File transfer (tarnvex_node_filetransfer.cpp); see TVex_Node.
  std::uint32_t sendFile(const char* path, const char* name, std::uint32_t cid, TVex_BitStream* data, float share);
  void acceptFile(std::uint32_t cid, std::uint32_t tid, const char* path, bool accept);
  const TVex_FileTransferInfo* getFileInfo(std::uint32_t cid, std::uint32_t tid) const;
  // The head of the link's outgoing queue is accepted: a chunk or its
  // completion is due with the next entry.
  bool fileChunkDue(const TVex_Node_ConnState* link) const;
  // packEvents' file step, after the first pass over the queue: may queue
  // a chunk or end a transfer (which runs application code). True when it
  // ran: the queue is then written again.
  bool packFileChunk(TVex_Node_ConnState* link, const TVex_BitStream* packet);
  // The dispatcher's part for kinds 4 to 7, interceptor included; true
  // keeps the event for the application.
  bool dispatchFileEvent(NodeEvent* event);
  // getNextEvent hands out a file end event; checkEventWaiting forgets
  // the transfers of those handed out before.
  void noteFinishedTransfer(NodeEvent* event);
  void releaseFinishedTransfers();

  // Members; the links first.
  IdMap<TVex_Node_ConnState*> connection_states;
  LIST<NodeEvent*> incoming_events;
  TVex_Node* public_node;
  std::uint32_t local_id;
  std::uint32_t network_id;
  std::uint32_t registration;
  std::uint32_t tag;
  std::uint32_t class_id;
  std::uint8_t intercept_id;
  std::uint16_t flags;
  std::uint16_t update_priority;
  std::uint16_t mustsync_priority;
  eTVex_NodeRole role;
  TVex_NodeLevels levels;
  TVex_Replicator** replicators;
  std::uint16_t replicators_size;
  std::uint16_t replicator_count;
  std::uint16_t replicator_normal_count;
  TVex_NodeRegistry* registry;  // of the control the node is registered with
  LIST<TVex_Node_Private*>::Node* control_entry;
  // Its entry in each level's must-sync list (null where it has none), made
  // with its first entry, so that joining or leaving a list takes no walk.
  LIST<TVex_Node_Private*>::Node** mustsync_entries = nullptr;
  std::uint32_t last_receive_time;
  bool received;  // last_receive_time is valid (tick 0 is a valid time)
  TVex_NodeEventInterceptor* event_interceptor;
  TVex_NodeReplicationInterceptor* replication_interceptor;
  void* user_data;
  TVex_BitStream* announce_data;
  // Registry bookkeeping: the registration's serial (0: never registered),
  // and whether the registry is to check the record for freeing.
  std::uint32_t serial;
  bool free_check_pending;
  // Registration order: the key of the record's links in the registry's
  // index per connection.
  std::uint64_t order;
  // Counts every link state made or ended: a link pointer taken while it
  // had a value is still the link while the value stays.
  std::uint32_t link_changes = 0;
  // The link for the connection: the one given while no link changed since
  // changes was read, else looked up again (null when gone).
  TVex_Node_ConnState* currentLink(TVex_Node_ConnState* link, std::uint32_t changes, std::uint32_t cid,
                                   std::uint32_t linkSerial) const {
    return changes == link_changes ? link : findLink(cid, linkSerial);
  }
  std::uint32_t next_link_serial;
  // Per slot, the batch writer of the replicator there (null: through the
  // stream), looked up the first time it is packed; forgotten whenever the
  // table is rebuilt or cleared, and an entry is looked up again when its
  // slot holds another replicator.
  struct PackSlot {
    TVex_Replicator* replicator;
    TVex_BatchWriter writer;
    bool basic;  // the replicator is a basic one (its class fixes that)
  };
  // What the items wrote for one link in one pack round, and what that
  // depended on. It lies behind the plan's slots and goes with them.
  struct PackedCopy {
    std::uint32_t round;  // 0: nothing kept
    std::uint32_t version;
    TVex_Replicator* const* table;
    std::uint32_t dirty;  // the link's marks (word 0)
    std::uint16_t linkFlags;
    std::uint16_t size;
    std::uint16_t normal;
    std::uint8_t rule;
    bool askItems;
    bool sent;
    std::uint32_t bits;
    std::uint64_t low;
    TVex_BitBatch::Record record;
  };
  PackSlot* pack_slots = nullptr;
  std::uint16_t pack_slot_count = 0;
  // Raised where stored values change other than by the application
  // between steps (values read from a peer): a kept copy is then stale.
  std::uint32_t pack_version = 0;
  // Outgoing events by id, and the events getNextEvent handed out.
  IdMap<NodeEvent*> outgoing_events;
  std::uint32_t next_event_id = 1;
  LIST<NodeEvent*> handed_out_events;
  LIST<FinishedTransfer> finished_transfers;

 private:
  // The link map and the registry's index per connection change together.
  bool insertLinkState(TVex_Node_ConnState* link);
  void eraseLinkState(TVex_Node_ConnState* link);
  void markSlotDirty(TVex_Node_ConnState* link, std::uint16_t slot) const;
  void listLinkWork(TVex_Node_ConnState* link) const;
  // pack_slots for the table as it is now; null when out of memory (every
  // item then packs through the stream).
  PackSlot* packSlots();
  void forgetPackSlots();
  // The copy behind plan (from packSlots).
  PackedCopy* packedCopy(PackSlot* plan) const { return reinterpret_cast<PackedCopy*>(plan + pack_slot_count); }
  // The plan's entry for slot i, filled for the replicator there.
  // Every slot of the table holds what its plan entry was filled for (an
  // empty slot: nothing, or it emptied since).
  static bool planHolds(const PackSlot* plan, TVex_Replicator* const* table, std::uint16_t size) {
    for (std::uint16_t i = 0; i < size; ++i) {
      if (plan[i].replicator != table[i]) return false;
    }
    return true;
  }
  static const PackSlot& planFor(PackSlot* plan, std::uint16_t i, TVex_Replicator* replicator) {
    PackSlot& p = plan[i];
    if (p.replicator != replicator) fillPackSlot(p, replicator);
    return p;
  }
  static void fillPackSlot(PackSlot& p, TVex_Replicator* replicator);
  // Marks the slot on every link and lists the links (OnLinks: with list).
  void markSlotDirtyEverywhere(std::uint16_t slot) const;
  void markSlotOnLinks(std::uint16_t slot, bool list) const;
  // Out of line, so that the common marking saves no registers for them.
  __attribute__((noinline)) void listLinks(const IdMap<TVex_Node_ConnState*>::Item* items, std::int32_t links) const;
  __attribute__((noinline)) void markBeyondDirtySet(const IdMap<TVex_Node_ConnState*>::Item* items, std::int32_t links,
                                                    std::uint16_t slot, std::uint16_t part, bool list) const;
  // No replicator slot was emptied by the node's end.
  bool tableIntact() const;
  bool linkTakesRuledEvents(const TVex_Node_ConnState* link, std::uint8_t rules) const;
  TVex_Node_ConnState* directEventLink(std::uint32_t cid) const;
  NodeEvent* makeOutgoingEvent(std::uint32_t* id);
  NodeEvent* findOutgoingEvent(std::uint32_t id) const;
  void dropOutgoingEvent(std::uint32_t id);
  bool queueOnRuledLinks(NodeEvent* event, std::uint32_t id, std::uint8_t rules, const char* outOfMemory);
  bool refuseReplicatorEvent(TVex_BitStream* data, std::uint16_t replicatorId, eTVex_SendMode mode);
  bool notifyReplicatorOfOutcome(NodeEvent* event, std::uint32_t cid, bool delivered);
  void freeAllEvents();
  // Ends the link now: event, replicator calls, then the link state goes.
  void endLink(TVex_Node_ConnState* link);
  void postLocalEvent(eTVex_Event kind, std::uint32_t connectionId, eTVex_NodeRole remoteRole);
  // The counterpart of getEstimatedTimeUntilPossibleUpdate.
  const TVex_Node_ConnState* counterpartLink() const;
  void detach();
  void assertHooksMayRun() const;
};

#endif
