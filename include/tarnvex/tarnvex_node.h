// Nodes: the application's replicated objects.
//
// The application creates a TVex_Node for every object it shares, registers
// it with its control under a class (TVex_Control::TVex_registerClass) and a
// role, fills its replicator table in a replication setup, and chooses to
// which connections it is visible: Tarn levels, privacy, an owner
// connection. The authority announces the node to the connections of its
// levels and sends its state; the peer links a proxy (or an owner copy) to it.
//
// Every call runs on the thread that drives the control. Connection ids are
// the control's; times are milliseconds of the library clock.
//
// Lifetime: the application owns the node. Destroying a registered node ends
// its links; what the peers still have to learn about it is kept by the
// control until they did. Destroying or unregistering a node from inside a
// library callback is safe. A replicator added as not owned stays the
// application's and must outlive its place in the node's table (until the
// node is destroyed or its next beginReplicationSetup).
#ifndef TARNVEX_NODE_H
#define TARNVEX_NODE_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"

class TVex_BitStream;
class TVex_Control;
class TVex_Node_Private;
class TVex_NodeEventInterceptor;
class TVex_NodeReplicationInterceptor;
class TVex_Replicator;

// How a node was registered, and so how the peer finds its own node.
constexpr std::uint32_t TVEX_REG_UNIQUE = 0;   // the one node of its class
constexpr std::uint32_t TVEX_REG_TAG = 1;      // the node of its class with the same tag
constexpr std::uint32_t TVEX_REG_DYNAMIC = 2;  // created by the peer's application when announced

// Node flags.
constexpr std::uint16_t TVEX_NODEFLAG_PRIVATE = 0x0001;          // visible only to its owner's connection
constexpr std::uint16_t TVEX_NODEFLAG_MUSTSYNC = 0x0002;         // a level change waits for its synchronisation
constexpr std::uint16_t TVEX_NODEFLAG_SETUP = 0x0010;            // a replication setup is open
constexpr std::uint16_t TVEX_NODEFLAG_ADVANCED = 0x0020;         // holds an advanced replicator
constexpr std::uint16_t TVEX_NODEFLAG_DELAYS = 0x0200;           // a replicator has a minimum or maximum delay
constexpr std::uint16_t TVEX_NODEFLAG_DETACHED = 0x0400;         // the node is gone; the record waits for its links
constexpr std::uint16_t TVEX_NODEFLAG_CONNECTIONNODE = 0x1000;   // a connection's own control node
constexpr std::uint16_t TVEX_NODEFLAG_SYNCAUTOSUCCESS = 0x2000;  // sync requests succeed without asking
constexpr std::uint16_t TVEX_NODEFLAG_NOTIFYLINKED = 0x4000;     // post a linked event when the peer knows the node
constexpr std::uint16_t TVEX_NODEFLAG_NOTIFYREMOVED = 0x8000;    // post a removed event when a link ends

// Progress of one file transfer (TVex_Node::getFileInfo).
struct TVex_FileTransferInfo {
  std::uint32_t id;           // 0 in the record given for an unknown transfer
  std::uint32_t size;         // bytes, as the sender measured the file
  std::uint32_t transferred;  // bytes read and queued (sender) or written (receiver)
  // The sender's local path; the receiver's file: the offered name cut to
  // its last component, control bytes (below 0x20, 0x7f) replaced by '_',
  // until acceptFile, then the path written. Null in the record of an
  // unknown transfer.
  const char* path;
  std::uint32_t bps;  // bytes moved in the last period of at least 1001 ms; 0 before
};

// Class flag of TVex_Control::TVex_registerClass: announcements of nodes of
// the class carry the node's announce data. Both peers must register the
// class with the same flag.
constexpr std::uint8_t TVEX_CLASSFLAG_ANNOUNCEDATA = 0x01;

class TVEX_API TVex_Node {
 public:
  TVEX_DECLARE_ALLOCATORS

  // Unregistered, role none, update priority 1, not must-sync, in no level.
  TVex_Node();
  ~TVex_Node();

  TVex_Node(const TVex_Node&) = delete;
  TVex_Node& operator=(const TVex_Node&) = delete;

  // Registration. False for a null control, a node that is already
  // registered, or when the control has no node id left (32767 nodes). A
  // registered authority (or a node registered with role none) applies for
  // level 1.
  bool registerNodeUnique(std::uint32_t classId, eTVex_NodeRole role, TVex_Control* control);
  bool registerNodeByTag(std::uint32_t classId, std::uint32_t tag, eTVex_NodeRole role, TVex_Control* control);
  // Inside TVex_Control::onNodeDynamic this registers the requested proxy;
  // anywhere else an authority.
  bool registerNodeDynamic(std::uint32_t classId, TVex_Control* control);
  // A proxy, for inside TVex_Control::onNodeDynamic and onNodeTag.
  bool registerRequestedNode(std::uint32_t classId, TVex_Control* control);
  // Ends the registration: the node keeps its settings and replicators,
  // becomes unregistered with role none and can be registered again. False
  // when memory ran out; the node is unregistered in any case unless the
  // fresh record itself could not be made.
  bool unregisterNode();

  // Any role: factor of the node's urgency on every link. Above 32767 it
  // counts as negative, which sorts the node before all others.
  void setUpdatePriority(std::uint16_t priority);

  // Authority only (ignored on proxy and owner copies; they also work before
  // registration):
  void setPrivate(bool on);
  // The node's role on that connection's side: owner (true) or proxy. Kept
  // until the node is linked there when it is not yet.
  void setOwner(std::uint32_t connectionId, bool owner);
  // priority 0 counts as 1.
  void setMustSync(bool on, std::uint16_t syncPriority);
  // Levels 1 to 127; others, or a level applied for already, are ignored.
  void applyForTarnLevel(std::uint8_t level);
  void removeFromTarnLevel(std::uint8_t level);
  // Must-sync authorities: the answer to an eTVex_EventSyncRequest of a
  // connection that is entering a level. A failure ends that level change
  // (result 3); reason (may be null) is taken in every case and reaches
  // the peer's TVex_Control::onTarnResult with the failure.
  void setSyncResult(std::uint32_t connectionId, bool ok, TVex_BitStream* reason);
  // With on, every sync request is answered with success at once, without
  // an event.
  void setSyncResultAutoSuccess(bool on);

  // Authority only (a warning otherwise): 1.0 by default, 0.0 stops updates
  // on that link. Ignored for a connection the node is not linked to.
  void setConnectionSpecificRelevance(std::uint32_t connectionId, float relevance);

  // Links of the node, owner roles kept for unlinked connections included.
  std::uint32_t getRelevantConnectionCount() const;
  // Writes at most max connection ids the node is linked to, ascending, and
  // their number into *count (when count is not null). 1: all fitted; -1:
  // there are more; 0: ids is null.
  int getRelevantConnections(std::uint32_t* ids, std::uint32_t max, std::uint32_t* count) const;

  // Takes the stream (null clears); copied into every announcement of a class
  // registered with TVEX_CLASSFLAG_ANNOUNCEDATA.
  void setAnnounceData(TVex_BitStream* data);

  void setUserData(void* data);
  void* getUserData() const;
  // Per link; false (nothing stored) when the node is not linked to the connection.
  bool setUserData(std::uint32_t connectionId, void* data);
  void* getUserData(std::uint32_t connectionId) const;

  // Null when not registered.
  TVex_Control* getControl() const;
  // The id peers share: an authority's own id, a copy's authority's id; 0
  // before it is known.
  std::uint32_t getNetworkID() const;
  eTVex_NodeRole getRole() const;
  // Milliseconds since replicator data for the node was last read; 0xFFFFFFFF
  // when none ever was.
  std::uint32_t getUpdateDelta() const;

  // Node events. The send calls take data in every outcome (it is queued,
  // or deleted on failure); modes eTVex_ReliableUnordered,
  // eTVex_ReliableOrdered and eTVex_Unreliable. A payload above 900 bytes
  // is refused.
  // To every link whose remote role the rules (TVEX_RULE_*) select, as for
  // replicator data: true also when no link qualifies.
  bool sendEvent(eTVex_SendMode mode, std::uint8_t rules, TVex_BitStream* data);
  // To one linked connection, whatever the roles.
  bool sendEventDirect(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t connectionId);
  // A copy to every member of a group of the node's control that the node
  // is linked to (others are skipped with a warning); false for an unknown
  // group or a node not registered with a control.
  bool sendEventToGroup(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t group);
  // Frees what getNextEvent handed out; tells whether an event waits.
  bool checkEventWaiting();
  // The oldest waiting event: its data (null for linked, removed and sync
  // events, and when none waits, with kind eTVex_EventNone). The stream
  // stays the library's and valid until the next checkEventWaiting. Any
  // pointer may be null.
  TVex_BitStream* getNextEvent(eTVex_Event* kind, eTVex_NodeRole* remoteRole, std::uint32_t* connectionId,
                               std::uint32_t* estimatedSendTime);
  // Whether linked and removed events are posted (a link to a remote
  // authority posts its removed event in any case).
  void setEventNotification(bool linked, bool removed);
  // Ends every link: links the peer knows end once it confirmed the removal.
  void disconnectAll();
  // Not owned; null removes.
  void setEventInterceptor(TVex_NodeEventInterceptor* interceptor);
  void setReplicationInterceptor(TVex_NodeReplicationInterceptor* interceptor);
  // Given to the replicators the add members create from now on.
  void setInterceptID(std::uint8_t id);

  // File transfer to the node's counterpart on one connection, one file at
  // a time per connection; further files wait their turn. Steps reach the
  // application as events (stream contents from the start):
  //   eTVex_EventFileIncoming: an offer; the stream starts at the 32-bit
  //     transfer id, followed by the sender's data. Answer with acceptFile.
  //   eTVex_EventFileData: 32-bit id, 16-bit byte count, then (from the next
  //     byte boundary) the bytes just written.
  //   eTVex_EventFileAborted: 32-bit id, one bit 0; refused or aborted, on
  //     either side. A partly received file is deleted.
  //   eTVex_EventFileComplete: 32-bit id; every byte was sent or written.
  // After the application took an aborted or complete event, the next
  // checkEventWaiting forgets the transfer.
  //
  // Offers the file at path (a regular file below 4 GiB, opened for reading
  // here and kept open until the transfer ends). name is what the peer is
  // told, at most 511 characters (null: the last component of path); the
  // peer keeps only its last component. data goes with the offer (taken in
  // every outcome; may be null). share: the fraction of each packet's free
  // room a chunk may take, 1.0 for all of it; values above 1 count as 1,
  // others outside (0, 1] as 1 with a warning. Returns the transfer id, 0
  // on failure.
  std::uint32_t sendFile(const char* path, const char* name, std::uint32_t connectionId, TVex_BitStream* data,
                         float share);
  // Answers an offer not yet answered. path: the file to write, used as
  // given (created or truncated); null writes the offered name's last
  // component into the current directory. A file that cannot be opened
  // turns the answer into a refusal, and so does an acceptance while 64
  // accepted incoming files of the connection are open (each stays open
  // until its transfer ends). A refused offer is forgotten at once.
  void acceptFile(std::uint32_t connectionId, std::uint32_t transferId, const char* path, bool accept);
  // Never null: for an unknown connection or transfer a shared record of
  // zeros. Valid until the transfer is forgotten. When the peer offered a
  // transfer with the id of one of ours on the connection, the offer's.
  const TVex_FileTransferInfo* getFileInfo(std::uint32_t connectionId, std::uint32_t transferId) const;

  // Milliseconds until the peer that sends this node's state (for an
  // authority: its owner) is likely to send again; 0xFFFFFFFF when unknown.
  std::uint32_t getEstimatedTimeUntilPossibleUpdate() const;
  // Packets per second sent on that connection in the last full second; 0
  // without one.
  std::uint32_t getCurrentUpdateRate() const;

  // Replication setup. begin opens it with room for slots replicators
  // (the table grows when needed) and throws the previous table away,
  // deleting the replicators the node owns. Only one setup per thread is
  // open at a time; refused (false) while another is open, and while the
  // node is linked to a connection (the peer parses by the table's layout).
  bool beginReplicationSetup(std::uint16_t slots);
  // Closes the setup; always true.
  bool endReplicationSetup();
  // The add members act only inside a setup. Flags are setup flags
  // (TVEX_REPFLAG_*), rules TVEX_RULE_*; delays in ms, -1 for none. The
  // variables belong to the application and must outlive the node's table.
  void addReplicationInt(std::int32_t* variable, std::uint8_t bits, bool isSigned, std::uint8_t flags,
                         std::uint8_t rules, std::int16_t minDelay, std::int16_t maxDelay);
  void addReplicationFloat(float* variable, std::uint8_t bits, std::uint8_t flags, std::uint8_t rules,
                           std::int16_t minDelay, std::int16_t maxDelay);
  void addReplicationBool(bool* variable, std::uint8_t flags, std::uint8_t rules, std::int16_t minDelay,
                          std::int16_t maxDelay);
  // Interpolated values (see tarnvex_replicator_interpolate.h): a received
  // value becomes the target that the variable moves toward every
  // replicator step, by the fraction factor, jumping there when it is more
  // than maxDistance away. second is not used. Without isSigned the 32 bits
  // are read as unsigned.
  void addInterpolationInt(std::int32_t* variable, std::uint8_t bits, bool isSigned, std::uint8_t flags,
                           std::uint8_t rules, std::int32_t maxDistance, std::int32_t* second, std::int16_t minDelay,
                           std::int16_t maxDelay, float factor);
  void addInterpolationFloat(float* variable, std::uint8_t bits, std::uint8_t flags, std::uint8_t rules,
                             float maxDistance, float* second, std::int16_t minDelay, std::int16_t maxDelay,
                             float factor);
  // maxLength: the buffer's size, terminating zero included.
  void addReplicationString(char* variable, std::uint16_t maxLength, std::uint8_t flags, std::uint8_t rules,
                            std::int16_t minDelay, std::int16_t maxDelay);
  // A replicator of the application's (initialized). With owned the node
  // deletes it, also when it cannot be placed.
  void addReplicator(TVex_Replicator* replicator, bool owned);

 private:
  friend class TVex_Node_Private;
  TVex_Node_Private* m_private;
};

#endif
