// Network transport: one non-blocking UDP/IPv4 socket bound to a port and
// shared by every control of the process that asks for that port. Sending
// runs on the application's thread; the registry's reader thread fills the
// receive queue, from which the controls take their packets.
#ifndef TARNVEX_SOCKET_UDP_H
#define TARNVEX_SOCKET_UDP_H

#include <atomic>
#include <cstdint>

#include "tarnvex_core.h"
#include "tarnvex_list.h"
#include "tarnvex_mutex.h"
#include "tarnvex_platform.h"
#include "tarnvex_socket.h"

// Why received datagrams were dropped (counted per socket).
enum eTVex_DropReason {
  eTVex_DropOversize = 0,   // larger than the receive buffer
  eTVex_DropMalformed,      // no valid serialised form, or a header that runs short
  eTVex_DropSizeMismatch,   // the sender's control-id size differs
  eTVex_DropQueueFull,      // queued, but the queue was full: the oldest went
  eTVex_DropReasonCount
};

// Received packets between the reader thread and the controls. The reader
// stages a pass of packets without a lock and hands them over under one;
// controls take them, oldest first, under the same lock. Past maxPackets the
// oldest data packet goes for each new one, so connection requests outlive
// a flood of data; requests past maxRequests give up the oldest request,
// so a flood of them cannot hold the whole queue. The nodes are recycled
// through a pool of at most maxIdleNodes, released with the queue.
class TVex_ReceiveQueue {
 public:
  TVex_ReceiveQueue(std::int32_t maxPackets, std::int32_t maxRequests, std::int32_t maxIdleNodes);
  // Deletes every packet still staged or queued.
  ~TVex_ReceiveQueue();

  TVex_ReceiveQueue(const TVex_ReceiveQueue&) = delete;
  TVex_ReceiveQueue& operator=(const TVex_ReceiveQueue&) = delete;

  // Reader only: keeps the packet for the next handOff. False (packet not
  // taken) when no node can be had.
  bool stage(TVex_Packet* packet, bool request);
  // Reader only: queues the staged packets under one lock and deletes, after
  // it, those the bounds push out; returns how many went.
  std::int32_t handOff();
  // The oldest queued packet for the id (for any id when anyID), taken out
  // when remove, else left queued. Null when there is none.
  TVex_Packet* find(std::uint8_t controlID, bool anyID, bool remove);
  // Whether find would give a packet, without the lock when the answer is
  // plain from the count (empty, or any id will do).
  bool has(std::uint8_t controlID, bool anyID) const;
  std::int32_t getLength() const;
  std::int32_t getRequestCount() const;
  // Nodes allocated and not freed: queued, staged and idle.
  std::int32_t getNodeCount() const;

 private:
  struct Node;
  using Fifo = Chain<Node>;
  Node* newNode();
  void freeNodes(Fifo* fifo);
  static Node* firstFor(const Fifo& fifo, std::uint8_t controlID, bool anyID);

  const std::int32_t m_maxPackets;
  const std::int32_t m_maxRequests;
  const std::int32_t m_maxIdleNodes;
  // Under m_mutex.
  Fifo m_data;
  Fifo m_requests;
  Fifo m_returned;  // idle nodes the controls gave back
  // Reader's own.
  Fifo m_stagedData;
  Fifo m_stagedRequests;
  Fifo m_idle;
  std::uint64_t m_nextArrival = 0;
  std::atomic<std::int32_t> m_nodes{0};  // only the reader allocates or frees nodes
  std::atomic<std::int32_t> m_length{0};  // queued packets, written under m_mutex
  mutable Mutex m_mutex;
};

class TVex_SocketUDP : public TVex_Socket {
 public:
  // Largest datagram sent.
  static constexpr std::uint16_t kMaxSendBytes = 1024;
  // Packets a socket keeps queued for its controls. Past it the oldest is
  // dropped for each new one: a peer flooding a control id that nobody takes
  // must not grow memory without bound, nor lock out later traffic. A few
  // seconds of traffic for a busy server.
  static constexpr std::int32_t kMaxQueuedPackets = 4096;
  // Datagrams read per reader pass, so a flood on one socket cannot hold
  // the registry lock for long; the rest waits for the next pass.
  static constexpr std::int32_t kMaxDatagramsPerPass = 256;
  // Connection requests queued at most; past it the oldest request goes.
  static constexpr std::int32_t kMaxQueuedRequests = 1024;
  // Receive and send buffer asked of the system for each socket: a busy
  // server's burst of datagrams must wait in it for the reader.
  static constexpr std::uint32_t kSocketBufferBytes = 8u << 20;

  TVex_SocketUDP();
  // Closes the socket and deletes the packets still queued.
  ~TVex_SocketUDP() override;

  // Opens and binds the socket to the port on every local address (0: the
  // system chooses; getPort() then tells which). Called once.
  bool initSocket(std::uint16_t port);

  // Takes the packet in every case; it is deleted before the call returns.
  bool sendPacket(TVex_Packet* packet) override;
  // dontWait false: waits until a packet for the control id is queued, or
  // the library stops its reader (false).
  bool hasPacket(bool dontWait, std::uint8_t controlID) override;
  TVex_Packet* getPacket(std::uint8_t controlID) override;
  bool addPacketHeader(TVex_Packet* packet, std::uint8_t srcID, std::uint8_t dstID, int flags) override;

  // Reader thread, under the registry lock: reads the waiting datagrams
  // (at most kMaxDatagramsPerPass) into the queue, batch at a time, with
  // buffers as scratch of batch slots of capacity bytes each. Returns how
  // many it queued.
  std::int32_t receivePackets(char* buffers, std::uint32_t capacity, std::int32_t batch);

  // Adds or removes a discover listener for the control id (every id counts
  // as 0 when the socket carries no ids) with the port its answers name.
  void setListener(std::uint8_t controlID, bool add, std::uint16_t replyPort);
  bool isBroadcastAvailable() const;

  // The operating-system socket, -1 before initSocket succeeds.
  int getHandle() const;
  std::int32_t getQueueLength() const;
  std::uint32_t getDroppedCount(eTVex_DropReason reason) const;

  // Where broadcasts go (host order); 255.255.255.255 unless a test aims
  // them at the loopback network.
  static void setBroadcastTargetForTesting(std::uint32_t ip);

 private:
  struct Private;
  struct Listeners;
  bool sendBroadcast(const char* data, std::uint16_t length, std::uint16_t port);
  // Counts a drop; true when this one should be logged (at most one line a
  // second per reason, so a flood cannot flood the log).
  // Counts a dropped datagram; true when its line may be written, with
  // *suffix then telling how many lines of the reason were held back.
  bool countDrop(eTVex_DropReason reason, std::uint32_t now, TVex_LogSuffix* suffix);
  // A received datagram as a packet whose header is read, or null when it
  // is dropped (counted and logged); *request tells a connection request.
  TVex_Packet* parseDatagram(const char* data, const tvex_platform::RecvInfo& info, std::uint32_t capacity,
                             std::int8_t size, std::uint32_t now, bool* request);

  Private* m_private;
};

#endif
