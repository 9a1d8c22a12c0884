// Replicator base classes and their setups.
//
// A replicator keeps one piece of a node's state consistent between the peers
// that share the node. Basic replicators are polled, packed and unpacked by
// the node; advanced replicators move their own data as replicator events.
// Applications derive their own replicators from either branch and hand them
// to TVex_Node::addReplicator.
//
// Every call runs on the thread that drives the control and its nodes.
#ifndef TARNVEX_REPLICATOR_H
#define TARNVEX_REPLICATOR_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"

class TVex_BitStream;
class TVex_Node;
class TVex_Node_Private;
struct TVex_ReplicatorAccess;

// Bits of TVex_Replicator::m_flags. Bit 0x40 is not used.
constexpr std::uint8_t TVEX_REPLICATOR_NEEDSPROCESS = 0x01;  // the node calls Process every step
constexpr std::uint8_t TVEX_REPLICATOR_NODEOWNED = 0x02;     // the node deletes the replicator
constexpr std::uint8_t TVEX_REPLICATOR_INITIALIZED = 0x04;   // construction succeeded; required by the node
constexpr std::uint8_t TVEX_REPLICATOR_BASIC = 0x08;
constexpr std::uint8_t TVEX_REPLICATOR_ADVANCED = 0x10;
constexpr std::uint8_t TVEX_REPLICATOR_CHANGED = 0x20;       // changed at least once; never cleared
constexpr std::uint8_t TVEX_REPLICATOR_SUBCLASS = 0x80;      // free for a subclass's own use

// Setup flags (TVex_ReplicatorSetup::m_repflags). 0x01 and 0x02 are not
// interpreted but kept and copied.
constexpr std::uint8_t TVEX_REPFLAG_SELDOMCHANGED = 0x04;  // rear group of the node's table
constexpr std::uint8_t TVEX_REPFLAG_ONLYONCE = 0x08;       // sent on new links only; implies SELDOMCHANGED
constexpr std::uint8_t TVEX_REPFLAG_USEINTERCEPTOR = 0x10; // the replication interceptor is asked per item
constexpr std::uint8_t TVEX_REPFLAG_SHAREDSETUP = 0x20;    // Duplicate returns the setup itself
constexpr std::uint8_t TVEX_REPFLAG_OWNEDSETUP = 0x40;     // the replicator deletes the setup
constexpr std::uint8_t TVEX_REPFLAG_STARTCLEAN = 0x80;     // new links get it only once it changed

// Rules (TVex_ReplicatorSetup::m_rules): the directions the data may flow.
constexpr std::uint8_t TVEX_RULE_AUTHORITY_TO_PROXY = 0x01;
constexpr std::uint8_t TVEX_RULE_AUTHORITY_TO_OWNER = 0x02;
constexpr std::uint8_t TVEX_RULE_OWNER_TO_AUTHORITY = 0x04;

// Replication parameters of a replicator. One setup may serve many
// replicators; a replicator deletes its setup only when the setup carries
// TVEX_REPFLAG_OWNEDSETUP and not TVEX_REPFLAG_SHAREDSETUP (a setup carrying
// both is treated as shared, so that no two replicators free it).
class TVEX_API TVex_ReplicatorSetup {
 public:
  TVEX_DECLARE_ALLOCATORS

  // Intercept id 0, no delays. TVEX_REPFLAG_ONLYONCE adds TVEX_REPFLAG_SELDOMCHANGED.
  TVex_ReplicatorSetup(std::uint8_t flags, std::uint8_t rules);
  // Delays in ms, -1 for none.
  TVex_ReplicatorSetup(std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID, std::int16_t minDelay,
                       std::int16_t maxDelay);
  virtual ~TVex_ReplicatorSetup();

  // A shared setup returns itself; otherwise a new setup of the same class with
  // the same values (the owned flag copied as it is), or NULL when out of
  // memory. The caller owns a new copy.
  virtual TVex_ReplicatorSetup* Duplicate();

  std::uint8_t m_repflags;
  std::uint8_t m_rules;
  std::uint8_t m_interceptid;  // the application's tag; not interpreted
  std::int16_t m_mindelay;     // ms between two updates on one link, -1 none
  std::int16_t m_maxdelay;     // ms after which an update is sent anyway, -1 none
};

// Setup of the numeric replicators: the precision of every element.
class TVEX_API TVex_RSetupNumeric : public TVex_ReplicatorSetup {
 public:
  TVex_RSetupNumeric(std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID,
                     std::int16_t minDelay, std::int16_t maxDelay);
  TVex_ReplicatorSetup* Duplicate() override;

  // Not validated: each element encoding clamps it to its own range.
  std::uint8_t getRelevantBits() const { return m_relevantbits; }

  std::uint8_t m_relevantbits;
};

// Setup of the string replicator: the size of the application's buffer.
class TVEX_API TVex_RSetupString : public TVex_ReplicatorSetup {
 public:
  // maxLen is the buffer size in bytes, terminating zero included.
  TVex_RSetupString(std::uint16_t maxLen, std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID,
                    std::int16_t minDelay, std::int16_t maxDelay)
      : TVex_ReplicatorSetup(flags, rules, interceptID, minDelay, maxDelay), m_maxlen(maxLen) {}
  TVex_ReplicatorSetup* Duplicate() override;

  std::uint16_t m_maxlen;
};

// Root of every replicator.
class TVEX_API TVex_Replicator {
 public:
  TVEX_DECLARE_ALLOCATORS

  static constexpr std::uint16_t kNoId = 0xFFFF;  // id until the node places it

  explicit TVex_Replicator(TVex_ReplicatorSetup* setup);
  // Deletes the setup when the replicator owns it.
  virtual ~TVex_Replicator();

  TVex_Replicator(const TVex_Replicator&) = delete;
  TVex_Replicator& operator=(const TVex_Replicator&) = delete;

  // Copies this replicator's state into _dest, or into a new replicator when
  // _dest is NULL (NULL when out of memory), and returns the copy. The copy
  // points to the same setup, except when this replicator owns its setup:
  // then the copy gets a duplicate of it, owned, so that each deletes its own.
  // This root part requires _dest: it copies the flags except _dest's own
  // TVEX_REPLICATOR_NODEOWNED and the setup, not the id. When the setup's
  // duplicate cannot be made it returns NULL and _dest keeps its own setup
  // (none, if it pointed to this one's); a subclass that created _dest
  // deletes it then.
  virtual TVex_Replicator* Duplicate(TVex_Replicator* _dest);
  // Only inside the replication interceptor's beforeIncomingItem: reads this
  // replicator's incoming value without storing it. The result is valid until
  // the hook returns.
  virtual void* peekData() = 0;
  // Releases what peekData registered with peekDataStore.
  virtual void clearPeekData() = 0;
  // One processing step, only with TVEX_REPLICATOR_NEEDSPROCESS; time is the
  // value given to TVex_Control::TVex_processReplicators.
  virtual void Process(eTVex_NodeRole role, std::uint32_t time) = 0;

  std::uint16_t getId() const { return m_id; }
  std::uint8_t getFlags() const { return m_flags; }
  TVex_ReplicatorSetup* getSetup() const { return m_setup; }

 protected:
  // The stream being unpacked on this thread, or NULL outside an unpacking.
  // The first call after the node armed the peek saves the read position.
  TVex_BitStream* getPeekStream();
  // Like getPeekStream, but rewinds to the saved position when one is saved,
  // so that a second peek in the same hook reads the same bits.
  TVex_BitStream* getPeekStreamAtItem();
  // Registers data for release after the hook; data registered before (by
  // any replicator) is first released by the replicator that registered it.
  void peekDataStore(void* data);
  void* peekDataRetrieve();

  std::uint16_t m_id;
  std::uint8_t m_flags;
  TVex_ReplicatorSetup* m_setup;

 private:
  friend class TVex_Node_Private;
  friend struct TVex_ReplicatorAccess;
};

// Polled by the node: checkState each tick, packData when due on a link,
// unpackData on the receiving side.
class TVEX_API TVex_ReplicatorBasic : public TVex_Replicator {
 public:
  explicit TVex_ReplicatorBasic(TVex_ReplicatorSetup* setup);
  ~TVex_ReplicatorBasic() override;

  // Whether the value changed since the last call; takes the current value
  // as the new reference.
  virtual bool checkState() = 0;
  virtual void packData(TVex_BitStream* stream) = 0;
  // Reads exactly what packData wrote; stores it only when store is true.
  // estimatedSendTime: when the packet was sent, on the receiver's clock (ms).
  virtual void unpackData(TVex_BitStream* stream, bool store, std::uint32_t estimatedSendTime) = 0;
};

// Manages its own data flow through replicator events.
class TVEX_API TVex_ReplicatorAdvanced : public TVex_Replicator {
 public:
  explicit TVex_ReplicatorAdvanced(TVex_ReplicatorSetup* setup);
  ~TVex_ReplicatorAdvanced() override;

  // Before the node's events are written for link cid (not on a proxy).
  // lastUpdate: this replicator's last-update time on the link, or NULL.
  virtual void onPreSendData(std::uint32_t cid, eTVex_NodeRole remoteRole, std::uint32_t* lastUpdate) = 0;
  // One replicator event of this replicator: data stands at its bits, which
  // must be consumed exactly. The bool is always true.
  virtual void onDataReceived(std::uint32_t cid, eTVex_NodeRole remoteRole, TVex_BitStream& data, bool,
                              std::uint32_t estimatedSendTime) = 0;
  // Outcome of an event sent with eTVex_UnreliableNotify; data is the stream sent.
  virtual void onDataAcked(std::uint32_t cid, std::uint32_t ref, TVex_BitStream* data) = 0;
  virtual void onDataLost(std::uint32_t cid, std::uint32_t ref, TVex_BitStream* data) = 0;
  // Before the node's part of an incoming data packet from cid is read.
  virtual void onPacketReceived(std::uint32_t cid) = 0;
  virtual void onConnectionAdded(std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  virtual void onConnectionRemoved(std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  // For subclasses; the library never calls these two.
  virtual void onLocalRoleChanged(eTVex_NodeRole oldRole, eTVex_NodeRole newRole) = 0;
  virtual void onRemoteRoleChanged(std::uint32_t cid, eTVex_NodeRole oldRole, eTVex_NodeRole newRole) = 0;

  // Called by the node when it takes the replicator.
  void setNode(TVex_Node* node) { m_node = node; }
  TVex_Node* getNode() const { return m_node; }

  // Sends data as a replicator event to every link the setup's rules select.
  // The node takes the stream in every case. eTVex_ReliableOrdered is not
  // supported: the data is dropped with an error line.
  void sendData(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t ref);
  // The same for the single link cid.
  void sendDataDirect(eTVex_SendMode mode, std::uint32_t cid, TVex_BitStream* data, std::uint32_t ref);
  // This replicator's last-update time (ms) on link cid, or NULL when the
  // link keeps none (cid 0, not linked, or no replicator of the node has a
  // delay). The slot may be read and written.
  std::uint32_t* getLastUpdateTime(std::uint32_t cid);

 protected:
  TVex_Node* m_node;
};

#endif
