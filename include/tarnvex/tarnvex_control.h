// The control: the application's handle on the library's connections.
//
// The application derives its own class from TVex_Control, implements the
// eleven callbacks, opens sockets with TVex_initSockets, connects or waits for
// connections, and drives everything from its own loop by calling
// TVex_processInput, TVex_processReplicators and TVex_processOutput once per
// frame. All protocol work and every callback run on the thread that makes
// these calls; the callbacks may call the control again.
//
// Connections are named by 32-bit ids starting at 1 (0 never names one); an id
// without a connection makes every per-connection call fail (false, 0, null)
// or do nothing.
//
// Nodes reach a client through the node section of the data packets: the
// server announces each node once (its class, its id, and for nodes
// registered by tag or dynamically of a class registered with
// TVEX_CLASSFLAG_ANNOUNCEDATA the node's announce data, preceded by its
// length in bits as a 16-bit number, so that a receiver always skips it
// exactly), then sends its changed values by priority. Both peers must be
// this library, with the same classes registered under the same flags.
//
// Streams: every TVex_BitStream handed to a call here becomes the library's,
// whatever the outcome (queued, copied or deleted). Streams the library hands
// to a callback are its own and valid only during the call; reply streams
// start empty and what the callback writes into them is sent.
#ifndef TARNVEX_CONTROL_H
#define TARNVEX_CONTROL_H

#include <cstdint>

#include "tarnvex/tarnvex_conngroup.h"
#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"

class TVex_Address;
class TVex_BitStream;
class TVex_Control_Private;
class TVex_Node;

// How TVex_processInput treats an empty UDP queue.
enum eTVex_BlockMode {
  eTVex_Block = 0,    // wait until a packet for this control arrives, process what is there, return
  eTVex_NoBlock = 1   // never wait
};

// What TVex_setDiscoverListener does with the listener.
enum eTVex_DiscoverOpt {
  eTVex_DiscoverRegister = 0,    // answer discover requests on the port
  eTVex_DiscoverUnregister = 1,  // stop answering; the socket is kept
  eTVex_DiscoverRelease = 2      // stop answering and give the socket up
};

// Connect results passed to onConnectResult.
enum {
  TVEX_CONNECT_ACCEPTED = 0,      // data: the peer's reply
  TVEX_CONNECT_DENIED = 1,        // data: the peer's reply
  TVEX_CONNECT_TIMEOUT = 2,       // no answer within the connection timeout; data empty
  TVEX_CONNECT_UNRESOLVED = 3,    // the host name did not resolve; data empty
  TVEX_CONNECT_WRONGVERSION = 4   // the peer speaks another protocol version
};

// Close reasons passed to onConnectionClosed.
enum {
  TVEX_CLOSE_DISCONNECT = 0,  // the peer's disconnect arrived, or ours was acknowledged
  TVEX_CLOSE_TIMEOUT = 1,     // nothing heard within the connection timeout
  TVEX_CLOSE_RESET = 2        // the same peer sent a new connection request
};

// Results of a level change, passed to onTarnResult with the level.
enum {
  TVEX_TARN_GRANTED = 0,        // the connection is in the new level
  TVEX_TARN_DENIED = 1,         // onTarnRequest refused (reason: its reply), or no such level
  TVEX_TARN_CLASSMISMATCH = 2,  // the client lacks a class of the server; level unchanged
  TVEX_TARN_SYNCFAILED = 3      // a must-sync node reported failure; level unchanged
};

// Statistics of one connection. Times are the millisecond tick count;
// "per second" fields hold the last completed second, "this second" fields
// the running counts since then. Every datagram from the peer's address
// counts as received, also one dropped as malformed or stale: the connection
// timeout detects silence, not garbage.
struct TVex_ConnStats {
  std::uint32_t lastReceiveTime;
  std::uint32_t lastSendTime;
  std::uint16_t ping;
  std::uint16_t averagePing;
  std::uint32_t bytesSentPerSecond;
  std::uint32_t bytesReceivedPerSecond;
  std::uint32_t packetsSentPerSecond;
  std::uint32_t packetsReceivedPerSecond;
  std::uint32_t bytesSentThisSecond;
  std::uint32_t bytesReceivedThisSecond;
  std::uint32_t packetsSentThisSecond;
  std::uint32_t packetsReceivedThisSecond;
  std::uint32_t reserved;
  std::uint32_t totalBytesReceived;
  std::uint32_t rollTime;
};

class TVEX_API TVex_Control {
 public:
  TVEX_DECLARE_ALLOCATORS

  // A control without sockets; its debug name is its private part's address.
  TVex_Control();
  // Drops every connection without telling the peers (they see a timeout)
  // and gives the sockets back.
  virtual ~TVex_Control();

  TVex_Control(const TVex_Control&) = delete;
  TVex_Control& operator=(const TVex_Control&) = delete;

  // Destroys every connection (nothing is sent) and gives the sockets back.
  // Idempotent; afterwards every call fails safely. Called from inside a
  // callback it takes effect when the running main-loop call returns. Never
  // delete the control from inside its own callbacks.
  void Shutdown();

  // Opens a local socket when localPort is not 0 and, with udp, a UDP socket
  // on udpPort (0: a port the system chooses; shared with other controls on
  // the same port). idBits (0 to 8) is the width of control ids in datagram
  // headers; every control on a socket must use the same width. True when
  // every requested socket is open.
  bool TVex_initSockets(bool udp, std::uint16_t udpPort, std::uint16_t localPort, std::uint8_t idBits);
  // The id this control writes as source into every datagram and answers to;
  // refused (warning, old id kept) when it does not fit the UDP socket's width.
  void TVex_setControlID(std::uint8_t id);

  // Main loop, in this order once per frame.
  void TVex_processInput(eTVex_BlockMode mode);
  void TVex_processReplicators(std::uint32_t time);
  void TVex_processOutput();

  // Starts a connection; data travels with the request (may be null). The
  // result arrives through onConnectResult. Returns the new id, 0 on failure
  // (no socket for the address type, no IP and no host name, a connection to
  // that peer already exists). Nothing is sent before TVex_processOutput.
  std::uint32_t TVex_Connect(const TVex_Address& peer, TVex_BitStream* data);
  // Graceful disconnect with optional data; the peer gets the data with its
  // onConnectionClosed, this side its own once the peer acknowledged.
  bool TVex_Disconnect(std::uint32_t id, TVex_BitStream* data);
  // TVex_Disconnect on every connection, each with a copy of data.
  void TVex_disconnectAll(TVex_BitStream* data);
  // Queues application data; false for an unknown id or null data.
  bool TVex_sendData(std::uint32_t id, TVex_BitStream* data, eTVex_SendMode mode);
  // Asks the peer to send at most this rate (packets per second, bytes per
  // packet), within the library's bounds.
  void TVex_requestDownstreamLimit(std::uint32_t id, std::uint16_t packetsPerSecond, std::uint16_t bytesPerPacket);
  // Bytes per second this control sends to all its connections together and
  // to any one of them (0, or a value of 2^31 and above, means no limit of
  // that kind). The connections' packet sizes are split anew at most once a
  // second, after a change; connections over the local socket are never
  // limited.
  void TVex_setUpstreamLimit(std::uint32_t total, std::uint32_t perConnection);

  // Simulated bad network on what this control sends, for testing a game
  // under lag and loss. Id 0 sets the control-wide value, which applies to
  // every connection whose own value is 0; another id sets that
  // connection's own value (an unknown id changes nothing). Lag delays each
  // sent datagram by ms; loss drops each one with the given probability
  // (1 drops all, 0 or below none). Dropped and delayed datagrams count as
  // sent in the statistics; the loss draws on the C library's rand(), which
  // the library never seeds.
  void TVex_simulateLag(std::uint32_t id, std::uint32_t ms);
  void TVex_simulateLoss(std::uint32_t id, float fraction);

  // Groups of connection ids (see TVex_ConnGroupManager).
  TVex_ConnGroupManager* TVex_getGroupManager();
  // Queues a copy of data on every member of the group, once per membership,
  // and deletes data. False for an unknown group or null data; a member whose
  // connection has closed is skipped with a warning.
  bool TVex_sendDataToGroup(std::uint32_t group, TVex_BitStream* data, eTVex_SendMode mode);

  // Discovery of servers on the local network. A listener answers discover
  // requests that reach port (onDiscoverRequest decides) with this control's
  // UDP port; it needs the UDP socket, and the requester must use the same
  // control id. Only requests from loopback or from a directly attached
  // subnet are answered, at most 32 a second.
  bool TVex_setDiscoverListener(eTVex_DiscoverOpt opt, std::uint16_t port);
  // Broadcasts a discover request with optional data (taken over) to the
  // target's port on every local network; answers arrive through
  // onDiscovered with an address that TVex_Connect accepts as it is.
  bool TVex_Discover(const TVex_Address& target, TVex_BitStream* data);

  // Node classes. Names are unique per control; the first class gets id
  // 2 (1 is the library's own). flags: TVEX_CLASSFLAG_ANNOUNCEDATA or 0,
  // and both peers must register a class with the same flags. Register
  // every class before connecting: the width of class ids on a connection
  // is fixed when the client connects. 0 for a null, empty or taken name.
  std::uint32_t TVex_registerClass(const char* name, std::uint32_t flags);
  // 0 (with a warning) for an unknown name.
  std::uint32_t TVex_getClassID(const char* name);
  // The node registered under a network id, null when none.
  TVex_Node* TVex_getNode(std::uint32_t networkId);
  // Client: asks the server to move connection id to a Tarn level (0 to
  // 127). The server's onTarnRequest decides; the result reaches
  // onTarnResult on both sides (TVEX_TARN_*). False when not connected,
  // not a connection this side started, or the level does not exist.
  bool TVex_requestTarnMode(std::uint32_t id, std::uint8_t level);

  void* TVex_getUserData(std::uint32_t id);
  void TVex_setUserData(std::uint32_t id, void* data);
  // For an unknown id: a record of zeros (shared, rewritten on every such call).
  const TVex_ConnStats& TVex_getConnectionStats(std::uint32_t id) const;
  // Null for an unknown id; valid until the connection is removed.
  const TVex_Address* TVex_getPeer(std::uint32_t id) const;
  // The millisecond tick count, wrapping at 2^32.
  std::uint32_t TVex_getCurrentTime() const;
  // Prefix of every log line of this control and its connections.
  void TVex_setDebugName(const char* name);

  // Deprecated: use new / delete on TVex_BitStream.
  TVex_BitStream* TVex_createBitStream();
  static void TVex_deleteBitStream(TVex_BitStream* stream);

  // Callbacks, called on the application's thread from inside the main-loop
  // calls. Ids are connection ids.
  // result: TVEX_CONNECT_*.
  virtual void onConnectResult(std::uint32_t id, int result, TVex_BitStream* data) = 0;
  // A peer asks to connect; return true to accept. What is written into
  // reply goes back with the accept or the deny.
  virtual bool onConnectionRequest(std::uint32_t id, TVex_BitStream* request, TVex_BitStream* reply) = 0;
  // Our accept reached the peer: the connection is established.
  virtual void onConnectionSpawned(std::uint32_t id) = 0;
  // reason: TVEX_CLOSE_*. The id is gone after the call.
  virtual void onConnectionClosed(std::uint32_t id, int reason, TVex_BitStream* data) = 0;
  // Server: a client asks for a level; return true to start the change.
  // What a refusal writes into reply reaches the client's onTarnResult.
  virtual bool onTarnRequest(std::uint32_t id, std::uint8_t level, TVex_BitStream* reply) = 0;
  // Both sides: result TVEX_TARN_*; reason is empty unless the server gave one.
  virtual void onTarnResult(std::uint32_t id, int result, std::uint8_t level, TVex_BitStream* reason) = 0;
  // Client: the server announced a node of a class registered dynamically
  // there. Register the local copy with TVex_Node::registerNodeDynamic (or
  // registerRequestedNode) under classId inside the call; without it the
  // connection is closed. role is eTVex_RoleOwner when this side owns the
  // node, else eTVex_RoleProxy. announceOrNull holds exactly the node's
  // announce data (null unless the class carries it); what is left unread
  // of it is skipped.
  virtual void onNodeDynamic(std::uint32_t id, std::uint32_t classId, TVex_BitStream* announceOrNull,
                             eTVex_NodeRole role, std::uint32_t networkId) = 0;
  // Client: a node registered by tag was announced and no node of that
  // class and tag is registered here: register one inside the call.
  virtual void onNodeTag(std::uint32_t id, std::uint32_t classId, TVex_BitStream* announceOrNull, eTVex_NodeRole role,
                         std::uint32_t tag) = 0;
  virtual void onDataReceived(std::uint32_t id, TVex_BitStream* data) = 0;
  // A discover request reached our listener; request holds the requester's
  // data (empty without). Return true to answer with what is written into reply.
  virtual bool onDiscoverRequest(const TVex_Address* sender, TVex_BitStream* request, TVex_BitStream* reply) = 0;
  // An answer to our TVex_Discover: the responder's address with its UDP port
  // and control id, and its reply data. Answers are not matched to requests.
  virtual void onDiscovered(const TVex_Address* responder, TVex_BitStream* reply) = 0;

 private:
  friend class TVex_Control_Private;
  TVex_Control_Private* m_private;
};

#endif
