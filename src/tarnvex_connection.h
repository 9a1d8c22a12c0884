// One peer of a control: handshake and state machine, sequence numbers and
// acknowledgements, resends, pacing, application data and statistics. Used
// only on the application's thread, through its control.
#ifndef TARNVEX_CONNECTION_H
#define TARNVEX_CONNECTION_H

#include <cstdint>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex_connection_nodes.h"
#include "tarnvex_connection_wire.h"
#include "tarnvex_list.h"
#include "tarnvex_packet.h"

class TVex_BitStream;
class TVex_Control_Private;
class TVex_Node;
class TVex_Node_Private;
class TVex_Packet;
class TVex_Socket;

// Connection states. The order matters: code tests "above 5" (established or
// closing) and "above 3" (sequence numbers checked).
enum {
  TVEX_CONN_NEW = 0,
  TVEX_CONN_DEAD = 1,
  TVEX_CONN_ANSWERING = 2,  // server: the request is with the application
  TVEX_CONN_DENIED = 3,     // server: deny sent, waiting for its delivery
  TVEX_CONN_RESOLVING = 4,  // client: host-name look-up running
  TVEX_CONN_REQUESTED = 5,  // client: request sent; server: accept sent
  TVEX_CONN_CONNECTED = 6,
  TVEX_CONN_CLOSING = 7,     // disconnect waits for a paced send
  TVEX_CONN_CLOSE_SENT = 8,  // disconnect sent, waiting for its delivery
  TVEX_CONN_CLOSED = 9       // closed by the peer or denied; dies with the next ack field written
};

// Default rates until the peer or the application asks for others.
constexpr std::int16_t kDefaultPacketsPerSecond = 15;
constexpr std::int16_t kDefaultBytesPerPacket = 200;
constexpr std::uint8_t kNoTarnLevel = 255;

// What an outgoing sequence number carried, for its resolution.
struct PacketSlot {
  TVex_BitStream* kept;  // owned: what a loss must bring back
  std::uint8_t number;   // ordered number (application data) or level (level request)
  TVex_BitStream* copy;  // owned: the whole datagram as last sent, for the timed-out resend
  std::int32_t type;     // 0: free
  std::uint32_t sendTime;
  NodeSectionRecord* nodes;  // owned: what a data packet carried of nodes
};

struct SendMark {
  std::uint8_t result;          // 1 delivered, 0 lost, while reported
  std::int8_t reportedNumber;   // the number while its result waits for in-order resolution, else -1
  std::uint8_t inFlight;        // 0 never used, 1 in flight, 255 resolved
};

struct AppDataEntry {
  TVEX_DECLARE_POOLED_ALLOCATORS
  TVex_BitStream* stream;  // owned
  std::int32_t mode;       // eTVex_SendMode
  std::uint8_t ordered;    // 255 until packed for the first time
  bool retransmission;
  ChainLink<AppDataEntry> link;
};

struct OrderedHold {
  TVEX_DECLARE_POOLED_ALLOCATORS
  TVex_BitStream* stream;  // owned, read position after the ordered number
  std::uint8_t ordered;
};

// A packet made but not yet handed to the socket. A deferred sequenced packet
// (window full, or packets queued before it) has no sequence number yet: its
// socket header and type prefix wait in header while the caller writes its
// body into the packet's stream; what it keeps for a loss waits here too and
// moves to its slot when the number is written.
struct QueuedPacket {
  TVEX_DECLARE_POOLED_ALLOCATORS
  TVex_Packet* packet;     // owned until sent
  TVex_BitStream* header;  // owned; null unless deferred
  TVex_BitStream* kept;    // owned until it moves to the slot
  std::uint8_t number;
  std::int8_t seq;  // -1 until the sequence header is written
  ChainLink<QueuedPacket> link;
};

class TVex_Connection {
 public:
  TVEX_DECLARE_ALLOCATORS

  explicit TVex_Connection(TVex_Control_Private* control);
  ~TVex_Connection();

  TVex_Connection(const TVex_Connection&) = delete;
  TVex_Connection& operator=(const TVex_Connection&) = delete;

  // Takes the address and the control's socket for its type (null for a
  // type without socket).
  TVex_Socket* setPeer(const TVex_Address& peer);
  // Starts an outgoing connection; data (may be null) becomes owned and
  // travels with the request. On false the data is given back to the caller.
  bool connect(TVex_BitStream* data);
  bool sendConnectRequest(bool again);
  // Validates a request on a new connection; false: discard the connection.
  bool acceptRequest(TVex_Packet* packet);
  // Server side, once the connection is established: makes the control
  // node and registers it by the connection id as tag.
  void registerControlNode();
  // Data is owned from the call on.
  void disconnect(TVex_BitStream* data, bool graceful);
  // Queues application data; false (data deleted) for null data, a mode
  // application data cannot travel in, or a message that can never fit in
  // a datagram.
  bool sendData(TVex_BitStream* data, eTVex_SendMode mode);
  void requestDownstreamLimit(std::uint16_t packetsPerSecond, std::uint16_t bytesPerPacket);
  // Longest a connection goes unticked between its own due times, so that a
  // change made without a tick (a timeout set anew, say) waits at most this.
  static constexpr std::uint32_t kMaxIdleMs = 20;
  // Per-tick work; false when the tick ended the connection.
  bool tick();
  // The cache line idleAt reads, asked for ahead of the pass reaching it.
  void prefetchIdleState() const { __builtin_prefetch(&m_idleUntil); }
  // True while a pass has nothing to do here: the last tick found nothing
  // due before m_idleUntil, and nothing was queued or received since.
  bool idleAt(std::uint32_t now) const {
    std::uint32_t ahead = m_idleUntil - now;
    return m_mayIdle && ahead > 0 && ahead <= kMaxIdleMs && m_state == TVEX_CONN_CONNECTED && !m_controlEventsDue &&
           !m_outgoing.first() && m_lagList.getCount() == 0;
  }
  // True: taken (also when ignored for the state); false: refused, or the
  // connection was reset.
  bool handlePacket(TVex_Packet* packet, bool requestOnly);
  void log(std::uint8_t level, const char* format, ...) TVEX_PRINTF(3, 4);

  // Queues a packet of the type (kind: TVEX_KIND_*); the caller writes the
  // body into record->packet's stream and may set kept and number. Null
  // when none can be made (or a data packet while the window is full).
  QueuedPacket* createPacket(int type, int kind);
  // Sends what the queue holds, in order, as far as the window allows.
  void flushQueue();
  // Answer to a request (accept or deny), with reply kept for a resend.
  bool sendAnswer(int type, TVex_BitStream* reply);

  std::int32_t getState() const { return m_state; }
  void setState(std::int32_t state) { m_state = state; }
  std::uint32_t getId() const { return m_id; }
  void setId(std::uint32_t id) { m_id = id; }
  const TVex_Address& getPeer() const { return m_peer; }
  bool initiatedHere() const { return m_initiatedHere != 0; }
  const TVex_ConnStats& getStats() const { return m_stats; }
  void* getUserData() const { return m_userData; }
  void setUserData(void* data) { m_userData = data; }
  std::uint8_t getTarnLevel() const { return m_currentTarnLevel; }
  std::uint8_t getRequestedTarnLevel() const { return m_requestedTarnLevel; }
  std::uint16_t getPendingSyncs() const { return m_pendingSyncs; }
  bool hasClassMismatch() const { return m_classMismatch; }
  // Only the connection table sets it, together with the level index.
  void setTarnLevel(std::uint8_t level) { m_currentTarnLevel = level; }
  // The connection's entry in the table's list of its level, so that a level
  // change or removal takes it out without a walk.
  LIST<TVex_Connection*>::Node* getLevelEntry() const { return m_levelEntry; }
  void setLevelEntry(LIST<TVex_Connection*>::Node* entry) { m_levelEntry = entry; }

  // Levels (tarnvex_connection_levels.cpp). Client: asks the server to
  // move this connection to a level (0 to 127); false when not connected,
  // not initiated here or the level does not exist.
  bool requestTarnMode(std::uint8_t level);
  // Server: a must-sync node's answer for this connection (reason owned).
  void setSyncResult(TVex_Node_Private* node, bool ok, TVex_BitStream* reason);
  // Server: whether the node belongs to the group being synchronised now.
  bool isSyncingNode(const TVex_Node_Private* node) const;
  bool isChangingLevel() const {
    return m_requestedTarnLevel != kNoTarnLevel && m_requestedTarnLevel != m_currentTarnLevel;
  }
  TVex_Node* getControlNode() const { return m_controlNode; }
  void noteControlNodeEvent() { m_controlEventsDue = true; }

  // Node section of a data packet (tarnvex_connection_nodes.cpp). The
  // writer records in record what the packet carries; false when memory
  // ran out (the section is then complete but shorter). The reader returns
  // false when it stopped early: a protocol error (the connection is being
  // disconnected) or a malformed section (dropped).
  bool writeNodeSection(TVex_BitStream* bs, NodeSectionRecord* record);
  bool readNodeSection(TVex_BitStream* bs, std::uint32_t rxTime);
  // Client: the local node linked under the peer's id, 0 when none.
  std::uint32_t localNodeIdOf(std::uint32_t peerId) const;
  std::uint32_t peerNodeIdOf(std::uint32_t localId) const;
  // Client: the own class id of a server class id, 0 when unknown.
  std::uint32_t localClassIdOf(std::uint32_t serverClassId) const;

  // Server side until established: the entry in the control's half-open
  // order, and whether the peer has been heard from since the request.
  LIST<TVex_Connection*>::Node* m_halfOpenEntry = nullptr;
  bool m_halfOpenHeard = false;

  // Test access to the window (read-only).
  int windowBase() const { return m_windowBase; }
  int nextSeq() const { return m_nextSeq; }
  int lastReceived() const { return m_lastReceived; }
  std::int16_t packetsPerSecondInUse() const { return m_ppsInUse; }
  std::int16_t packetsPerSecondAskedByPeer() const { return m_ppsAskedByPeer; }
  std::int16_t bytesPerPacketAskedByPeer() const { return m_bppAskedByPeer; }
  std::int16_t bytesPerPacketInUse() const { return m_bppInUse; }
  // The control's bandwidth split decides the rates this side sends at.
  void setRatesInUse(std::int16_t packetsPerSecond, std::int16_t bytesPerPacket) {
    m_mayIdle = false;
    m_ppsInUse = packetsPerSecond;
    m_bppInUse = bytesPerPacket;
  }
  // Simulated bad network on what this connection sends (0: the control's).
  void setSimulatedLag(std::uint32_t ms) { m_simulatedLag = ms; }
  void setSimulatedLoss(float fraction) { m_simulatedLoss = fraction; }
  int lagListCount() const { return m_lagList.getCount(); }
  LIST<TVex_Packet*>* lagListForTesting() { return &m_lagList; }
  int outgoingCount() const { return m_outgoing.getCount(); }
  std::uint16_t orderedInFlightMask() const { return m_orderedInFlight; }

 private:
  void makeControlNode();
  void writeAcks(TVex_BitStream* bs);
  // Milliseconds since the newest received packet arrived; 0 before any.
  std::uint16_t holdTime() const;
  // Reads and, when plausible, applies an ack field; false on a short read.
  // timed: the field was applied and names a packet of ours as received
  // whose send time (sendTime) a ping sample may use.
  bool readAcks(TVex_BitStream* bs, std::uint32_t* sendTime, bool* timed);
  void ackResult(std::uint8_t result, int seq);
  void resolvePacket(std::uint8_t result, int seq, bool mayResendRequest);
  int writeSequenceHeader(TVex_BitStream* bs);
  bool sendPacket(QueuedPacket* out, PacketSlot* slot);
  // Simulated loss and lag, then the socket; counts what it sends.
  bool sendRawPacket(TVex_Packet* packet);
  void queueAckOnly();
  // The datagram seq last carried, with the acknowledgement field (and hold
  // time) written anew; false when copy does not hold a sequence header there.
  bool refreshAcks(int seq, TVex_BitStream* copy);
  void resendTimedOut(std::uint32_t now);
  // The earliest time a tick could have work of its own to do (a paced
  // packet, a resend, the timeout, the statistics' roll); now when it may
  // have some at once.
  std::uint32_t nextDueTime(std::uint32_t now) const;
  void pacedSend(std::uint32_t now);
  // What one paced send makes: a rate request, application data, the
  // disconnect or a data packet.
  void makePacedPacket();
  bool ackOnlyQueued();
  bool packAppData();
  bool sendRateRequest();
  void sendLevelResult(std::uint8_t level, std::uint8_t result, TVex_BitStream* reason);
  void receiveOrdered(TVex_Packet* packet);
  void handleLevelRequest(TVex_BitStream* bs);
  void handleLevelResult(TVex_BitStream* bs);
  // Server side of a level change.
  void syncNextGroup();
  void completeTarnChange();
  void abortTarnChange();
  void dropNodesOutsideLevel();
  void sendTarnResult(std::uint8_t level, std::uint8_t result, TVex_BitStream* reason);
  // A node of the level needs this link now: kLinkReady (linked; synced
  // tells whether it is synchronised already), kLinkLater (its removal
  // notice is on its way; linked anew once that is confirmed) or
  // kLinkFailed (the node is gone, or out of memory).
  enum { kLinkFailed, kLinkReady, kLinkLater };
  int linkForLevel(TVex_Node_Private* node, bool* synced);
  // A removal on this link was confirmed: a node the running change is
  // waiting for is linked anew.
  void relinkForChange(TVex_Node_Private* node);
  // The class dictionary exchange on the control node's events.
  void handleControlNodeEvents();
  void sendClassDictionary();
  void mapClass(std::uint32_t serverId, std::uint32_t localId);

  // Node section helpers (tarnvex_connection_nodes.cpp).
  void writeDataPacket(QueuedPacket* out);
  bool reserveCandidates(std::uint32_t count);
  bool collectCandidates(std::uint32_t now, std::uint32_t* removals, std::uint32_t* updates, std::uint32_t* largest);
  void writeRemovalNotices(TVex_BitStream* bs, NodeSectionRecord* record, std::uint32_t count, std::uint8_t idBits);
  // Writes one update entry: 1 written, 0 nothing written (or skipped), 2
  // taken back because the datagram is full, -1 out of memory.
  int writeEntry(TVex_BitStream* bs, NodeSectionRecord* record, const NodeCandidate& c, std::uint8_t idBits,
                 std::uint32_t now, bool anyEntry);
  TVex_Node_Private* readAnnouncedNode(TVex_BitStream* bs, const tvex_wire::NodeAnnouncement& a,
                                       std::uint32_t localClass, TVex_BitStream* announceData);
  bool readPastEntry(TVex_Node_Private* node, TVex_BitStream* bs, std::uint32_t estimatedSendTime);
  void protocolError();
  void resolveNodeRecord(NodeSectionRecord* record, bool delivered);
  void mapNode(std::uint32_t peerId, std::uint32_t localId);
  void dropMalformed(const char* what);
  void armTimeout(std::uint32_t now);
  // The time of the control's step under way (the clock outside one).
  std::uint32_t stepNow() const;
  void rollStats(std::uint32_t now);
  bool windowFull() const;
  void freeQueued(QueuedPacket* q);

  // Rates: in use, asked by the peer (what it wants from us), asked of the
  // peer (what we want to receive).
  std::int16_t m_ppsInUse;
  std::int16_t m_bppInUse;
  std::int16_t m_ppsAskedByPeer;
  std::int16_t m_bppAskedByPeer;
  std::int16_t m_ppsAskedOfPeer;
  std::int16_t m_bppAskedOfPeer;
  bool m_rateRequestSent;
  std::uint16_t m_sendBudget;
  std::uint32_t m_lastBudgetTime;

  PacketSlot m_slots[tvex_wire::kSeqCount];
  std::uint8_t m_received[tvex_wire::kSeqCount];
  SendMark m_marks[tvex_wire::kSeqCount];
  Chain<AppDataEntry> m_appData;
  LIST<OrderedHold*> m_held;
  std::uint8_t m_nextOrdered;
  std::uint8_t m_expectedOrdered;
  std::uint16_t m_orderedInFlight;

  std::uint8_t m_classIdWidth;
  TVex_Address m_peer;
  TVex_Control_Private* m_control;
  TVex_Socket* m_socket;
  std::uint32_t m_id;
  TVex_Node* m_controlNode;
  bool m_destroying;

  std::int8_t m_nextSeq;
  std::int8_t m_currentSeq;
  std::int8_t m_lastReceived;
  std::int8_t m_windowBase;
  std::uint32_t m_sendTimes[tvex_wire::kSeqCount];
  std::uint32_t m_receiveTimes[tvex_wire::kSeqCount];
  // Bit offset of each outgoing number's sequence header in its datagram,
  // where a resend writes a fresh acknowledgement field.
  std::uint32_t m_seqHeaderBits[tvex_wire::kSeqCount];
  std::uint32_t m_simulatedLag;
  float m_simulatedLoss;
  // What idleAt reads lies together, so that skipping a connection costs
  // one or two cache lines of it.
  // Nothing falls due by itself before m_idleUntil (see nextDueTime);
  // m_mayIdle is cleared by anything that may have made work.
  std::uint32_t m_idleUntil = 0;
  bool m_mayIdle = false;
  // Events wait on the control node, or were handed out and wait for their
  // release: the step looks at the node only then, not on every pass.
  bool m_controlEventsDue = true;
  // Sent packets held back by simulated lag, each stamped with its due time.
  LIST<TVex_Packet*> m_lagList;
  Chain<QueuedPacket> m_outgoing;
  TVex_ConnStats m_stats;
  // The connection timeout runs only once armed: 0 is a valid tick, so the
  // last receive time alone cannot tell "never" from "at tick 0".
  bool m_timeoutArmed;

  std::int32_t m_state;
  TVex_BitStream* m_pending;
  std::uint32_t m_initiatedHere;

  std::uint8_t m_currentTarnLevel;
  LIST<TVex_Connection*>::Node* m_levelEntry = nullptr;
  std::uint8_t m_requestedTarnLevel;
  std::uint16_t m_pendingSyncs;
  bool m_classMismatch;
  std::int32_t m_syncPriority;
  void* m_userData;

  // Client: the peer's node ids to local ones and back, and the server's
  // class ids to own ones and back. One entry per linked node or known
  // class, so a peer cannot grow them beyond what exists here.
  IdPairMap m_nodeIds;
  IdPairMap m_classIds;
  // The writer's candidate buffer, kept between packets. It is the
  // control's, shared by its connections (they write one packet at a time):
  // sized to the control's nodes, once, not once per connection. A
  // connection without a control has its own.
  NodeCandidate* m_ownCandidates;
  std::uint32_t m_ownCandidateCapacity;
  NodeCandidate*& m_candidates;
  std::uint32_t& m_candidateCapacity;
  // Rate limit of the log line for an entry that never fits a datagram.
  std::uint32_t m_oversizeLogTime;
  bool m_oversizeLogged;
  bool m_reannounceLogged;
  bool m_missingAnnounceDataLogged;
};

#endif
