// Private part of a control: sockets, connections and their table, the node
// registry, limits, and the dispatch of received packets.
#ifndef TARNVEX_CONTROL_PRIVATE_H
#define TARNVEX_CONTROL_PRIVATE_H

#include <cstdint>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_conngroup.h"
#include "tarnvex_classdict.h"
#include "tarnvex_conntable.h"
#include "tarnvex_discovery.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_idhandler.h"
#include "tarnvex_list.h"
#include "tarnvex_string.h"

#include <cstdarg>

struct NodeCandidate;
class TVex_Connection;
class TVex_Node_Private;
class TVex_Packet;
class TVex_Socket;

// Connection events, raised by connections and turned into callbacks.
enum {
  TVEX_CEV_DISCONNECTED = 0,
  TVEX_CEV_TIMEDOUT = 1,
  TVEX_CEV_RESET = 2,
  TVEX_CEV_CONNECT_TIMEOUT = 3,
  TVEX_CEV_UNRESOLVED = 4,
  TVEX_CEV_DENIED = 5,
  TVEX_CEV_ACCEPTED = 6,
  TVEX_CEV_SPAWNED = 7,
  TVEX_CEV_DATA = 8,
  TVEX_CEV_WRONGVERSION = 9
};

// Connections a control keeps that are not established yet (accept or deny
// sent). A request costs one such entry and makes us resend its answer for
// up to the connection timeout; beyond this many a request takes the place
// of the oldest entry that has heard nothing from its peer, or is dropped
// before anything is allocated when every entry has, so spoofed requests
// cannot exhaust memory or keep real clients out. An entry is the
// connection record (1.3 KiB; its control node is made only once it is
// established) with its peer address and its answer in flight: a full
// table of 4096 raises a server's peak resident size by about 8.5 MiB.
constexpr int kMaxHalfOpenConnections = 4096;
constexpr int kConnectionBuckets = 53;
// Size of the empty streams handed to callbacks for replies.
constexpr std::uint16_t kReplyStreamSize = 64;
constexpr std::uint8_t kMaxControlIdBits = 8;
constexpr std::uint32_t kDropLogIntervalMs = 1000;

// A control's connections in the order they were added, in one block: the
// output step walks it, most of them passed over, without chasing list
// entries.
class ConnectionOrder {
 public:
  ConnectionOrder() = default;
  ~ConnectionOrder();
  ConnectionOrder(const ConnectionOrder&) = delete;
  ConnectionOrder& operator=(const ConnectionOrder&) = delete;

  std::int32_t getCount() const { return std::int32_t(m_count); }
  TVex_Connection* at(std::uint32_t i) const { return m_items[i]; }
  void append(TVex_Connection* connection);
  // Keeps the order of the others; nothing when it is not there.
  void remove(const TVex_Connection* connection);
  // Where the connection stands (hint looked at first); getCount() when it
  // is not there.
  std::uint32_t indexOf(const TVex_Connection* connection, std::uint32_t hint) const;
  void clear() { m_count = 0; }

 private:
  TVex_Connection** m_items = nullptr;
  std::uint32_t m_count = 0;
  std::uint32_t m_capacity = 0;
};

class TVex_Control_Private : public TVex_NodeRegistryHost {
 public:
  TVEX_DECLARE_ALLOCATORS

  TVex_Control_Private(TVex_Control* owner, int buckets);
  ~TVex_Control_Private();

  // The private part of a control (tests and the library's own code).
  static TVex_Control_Private* of(TVex_Control* control) { return control ? control->m_private : nullptr; }

  TVex_Control_Private(const TVex_Control_Private&) = delete;
  TVex_Control_Private& operator=(const TVex_Control_Private&) = delete;

  // Destroys every connection (nothing is sent), returns the sockets and
  // drops the registry. Idempotent.
  void shutdown();
  bool isShutDown() const { return m_table == nullptr; }

  void log(std::uint8_t level, const char* method, const char* format, ...) TVEX_PRINTF(4, 5);
  // Puts a socket of the registry (local ones never shared, UDP ones shared
  // by port) in place of *slot's, at control-id size idSize; refused, with
  // *slot empty, when the socket's size was fixed at another one.
  bool takeSocket(TVex_Socket** slot, eTVex_AddressType type, std::uint16_t port, std::int8_t idSize,
                  const char* method, const char* unableText, const char* mismatchText);
  const char* getDebugName() const override { return m_debugName.getText(); }
  TVex_Control* getPublicControl() const override { return m_owner; }
  std::uint32_t getConnectionsInLevel(std::uint8_t level, std::uint32_t* ids, std::uint32_t max) const override;
  bool getLinkStats(std::uint32_t connectionId, TVex_LinkStats* stats) const override;
  bool reportSyncResult(std::uint32_t connectionId, TVex_Node_Private* node, bool ok,
                        TVex_BitStream* reason) override;
  void noteControlNodeEvent(std::uint32_t connectionId) override;
  // Output step: every must-sync authority asks for the synchronisation of
  // the links that a level change just linked (tarnvex_connection_levels.cpp).
  void postSyncRequests();

  // Hands a packet to the socket for its destination type; the packet is
  // gone afterwards whatever the result.
  bool sendPacket(TVex_Packet* packet);
  TVex_Socket* socketFor(const TVex_Address& address) const;
  std::uint8_t getControlIdBits() const;

  void processPacket(TVex_Packet* packet);
  // A request from an unknown source with the half-open entries full: ends
  // the oldest silent one as a timeout would; false when every one has
  // heard from its peer.
  bool evictSilentHalfOpen();
  void answerRequest(std::uint32_t id, bool accept, TVex_BitStream* reply);
  // stream may be null (an empty one is passed); it stays the caller's.
  void raiseEvent(int event, TVex_Connection* connection, TVex_BitStream* stream);

  std::uint32_t addConnection(TVex_Connection* connection);
  void rekeyConnection(TVex_Connection* connection, const TVex_Address& oldAddress);
  void removeConnection(TVex_Connection* connection);
  TVex_Connection* findConnection(std::uint32_t id) const;
  TVex_Connection* findConnection(const TVex_Address& address) const;
  // Server side: a connection whose answer goes out joins the half-open
  // entries, oldest first, until it is established or leaves the control.
  bool addHalfOpen(TVex_Connection* connection);
  void leaveHalfOpen(TVex_Connection* connection);
  // Its peer sent something other than a request: never evicted from now on.
  void markHeard(TVex_Connection* connection);
  int getHalfOpenCount() const { return m_halfOpenSilent.getCount() + m_halfOpenHeard.getCount(); }
  // Tests: a smaller bound than kMaxHalfOpenConnections.
  void setMaxHalfOpenForTesting(int max) { m_maxHalfOpen = max; }

  // Node registry, as far as connections use it.
  std::uint32_t getControlNodeClassId() const { return m_controlClassId; }
  std::uint32_t getClassCount() const { return m_classes.getReservedCount() - 1; }

  void markBandwidthDirty() { m_bandwidthDirty = true; }
  // Counts a malformed datagram and logs why, at most once per
  // kDropLogIntervalMs so that a flood of garbage cannot flood the log.
  // Discovery (tarnvex_discovery.cpp): a received discover request or reply.
  void handleBroadcast(TVex_Packet* packet);
  // Adds or removes this control's entry in the listener socket's table.
  void setListenerEntry(bool add);
  // The bandwidth split (tarnvex_bandwidth.cpp): clears the flag, stores the time.
  void distributeBandwidth();

  void noteDropped(const TVex_Address& from, const char* reason);
  std::uint32_t getDroppedCount() const { return m_dropped; }

  // Simulated bad network for connections whose own values are 0.
  float getSimulatedLoss() const { return m_simulatedLoss; }
  std::uint32_t getSimulatedLag() const { return m_simulatedLag; }
  // Takes over the lagged packets of a connection that goes away, so that
  // what it sent last (a final acknowledgement, a wrong-version answer)
  // still leaves when due.
  void adoptLagged(LIST<TVex_Packet*>* lagged);
  // Hands every packet of the list that is due at now to the socket send.
  void sendDuePackets(LIST<TVex_Packet*>* lagged, std::uint32_t now);

  // The clock as read once at the start of the main-loop step under way,
  // shared by every connection's work in it; outside a step, the clock.
  std::uint32_t stepTime() const { return m_stepDepth > 0 ? m_stepTime : TarnVex::getTime(); }
  std::uint32_t m_stepTime;
  int m_stepDepth;
  // Handed to callbacks that carry no data, renewed for each.
  TVex_BitStream m_emptyStream;
  // The node-section writer's candidate buffer, shared by the connections.
  NodeCandidate* m_candidates;
  std::uint32_t m_candidateCapacity;

  // Depth of callbacks in progress; Shutdown waits until it is 0.
  int m_callbackDepth;
  bool m_shutdownPending;
  // Test seam: when set, returns false for a received packet to drop it
  // before dispatch (simulates loss on the receiving side).
  bool (*m_incomingFilterForTesting)(TVex_Packet* packet, void* context);
  void* m_incomingFilterContext;

  TVex_Socket* m_udpSocket;
  TVex_Socket* m_localSocket;
  TVex_Socket* m_listenerSocket;
  ConnectionTable* m_table;
  ConnectionOrder m_connections;
  // Half-open entries in the order their answers went out: the silent ones,
  // which a request may take the place of, and those that heard from their
  // peer, which it never does.
  LIST<TVex_Connection*> m_halfOpenSilent;
  LIST<TVex_Connection*> m_halfOpenHeard;
  int m_maxHalfOpen;
  std::uint32_t m_lastConnectionId;
  TVex_ClassDict m_classes;
  TVex_NodeRegistry m_registry;
  std::uint32_t m_controlClassId;
  TVex_Control* m_owner;
  STRING m_debugName;
  std::int32_t m_upstreamLimit;
  std::int32_t m_perConnectionLimit;
  bool m_bandwidthDirty;
  std::uint32_t m_lastSplitTime;
  std::uint8_t m_controlId;
  std::uint32_t m_dropped;
  std::uint32_t m_lastDropLogTime;
  bool m_dropLogged;
  TVex_ConnGroupManager m_groups;
  // The listener socket's table holds an entry for this control (under
  // m_listenerId), so unregistering and id changes touch only what was added.
  bool m_listenerRegistered;
  std::uint8_t m_listenerId;
  DiscoverReplyGuard m_discoverGuard;
  float m_simulatedLoss;
  std::uint32_t m_simulatedLag;
  // Lagged packets of connections already destroyed.
  LIST<TVex_Packet*> m_lagged;
};

// One levelled log line: prefix, then the formatted text, cut to the
// 1024-byte buffer (names and texts from the wire can be long).
void tvexLogPrefixed(std::uint8_t level, const char* prefix, const char* format, va_list args) TVEX_PRINTF(3, 0);

// Keeps the callback depth while the application runs.
class CallbackScope {
 public:
  explicit CallbackScope(TVex_Control_Private* control) : m_control(control) { ++m_control->m_callbackDepth; }
  ~CallbackScope() { --m_control->m_callbackDepth; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  TVex_Control_Private* m_control;
};

#endif
