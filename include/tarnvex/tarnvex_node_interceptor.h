// The application's hooks into a node's events and replication.
//
// Both interceptors are implemented by the application and set on a node
// (TVex_Node::setEventInterceptor, TVex_Node::setReplicationInterceptor);
// the node keeps the pointer only. They are called on the thread that
// drives the control, from inside its main-loop steps and the node's own
// calls, and only while the node object exists. Every call names the node,
// the connection id and the role the node has on the other side of that
// connection. Streams passed in belong to the library and live for the call.
#ifndef TARNVEX_NODE_INTERCEPTOR_H
#define TARNVEX_NODE_INTERCEPTOR_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"

class TVex_BitStream;
class TVex_Node;
class TVex_Replicator;

// Sees every event before it is queued for TVex_Node::getNextEvent. True
// keeps the event, false discards it. An interceptor may send events or
// answer a file transfer from inside a call.
class TVEX_API TVex_NodeEventInterceptor {
 public:
  virtual ~TVex_NodeEventInterceptor();

  // data stands where the application will find it: whatever is read here
  // is read again from the same place by the application.
  virtual bool onUserEvent(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole, TVex_BitStream* data,
                           std::uint32_t estimatedSendTime) = 0;
  virtual bool onLinked(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  virtual bool onSyncRequest(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  virtual bool onRemoved(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  virtual bool onFileIncoming(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole, std::uint32_t tid,
                              TVex_BitStream* data) = 0;
  virtual bool onFileData(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole, std::uint32_t tid) = 0;
  virtual bool onFileAborted(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole, std::uint32_t tid) = 0;
  virtual bool onFileComplete(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole, std::uint32_t tid) = 0;
};

// Takes part in writing and reading the node's entries in data packets.
// The bit counts of the after... calls split one entry: its replicator data,
// its events, and everything else (flags, ids, per-item bits).
class TVEX_API TVex_NodeReplicationInterceptor {
 public:
  virtual ~TVex_NodeReplicationInterceptor();

  // Before the node is announced on the connection (result unused).
  virtual bool beforeAnnounce(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  // Before the connection is told to forget the node (result unused).
  virtual bool beforeRemovalNotice(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  // False: this entry carries neither replicator data nor events.
  virtual bool beforeOutgoingUpdate(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  // For replicators whose setup has TVEX_REPFLAG_USEINTERCEPTOR. False: not
  // sent now; it stays due and is offered again with the next entry.
  virtual bool beforeOutgoingItem(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole,
                                  TVex_Replicator* replicator) = 0;
  virtual void afterOutgoingUpdate(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole,
                                   std::uint32_t replicatorBits, std::uint32_t eventBits,
                                   std::uint32_t otherBits) = 0;
  // False: the entry's replicator values are read but not stored; its
  // events are still read.
  virtual bool beforeIncomingUpdate(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole) = 0;
  // For replicators whose setup has TVEX_REPFLAG_USEINTERCEPTOR, before the
  // value is read. False: read and not stored. The replicator's peekData
  // shows the incoming value during the call.
  virtual bool beforeIncomingItem(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole,
                                  TVex_Replicator* replicator, std::uint32_t estimatedSendTime) = 0;
  virtual void afterIncomingUpdate(TVex_Node* node, std::uint32_t cid, eTVex_NodeRole remoteRole,
                                   std::uint32_t replicatorBits, std::uint32_t eventBits,
                                   std::uint32_t otherBits) = 0;
};

#endif
