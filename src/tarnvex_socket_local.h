// In-process transport: a port is only a number naming a local socket in the
// registry, and sending appends the packet record itself to the queue of the
// local socket with the destination port. Nothing is serialised or copied.
//
// Controls on different threads may share the transport: delivery walks the
// registry under its lock and each queue has its own lock.
#ifndef TARNVEX_SOCKET_LOCAL_H
#define TARNVEX_SOCKET_LOCAL_H

#include "tarnvex_list.h"
#include "tarnvex_mutex.h"
#include "tarnvex_socket.h"

class TVex_SocketLocal : public TVex_Socket {
 public:
  explicit TVex_SocketLocal(std::uint16_t port);
  // Deletes the packets still queued.
  ~TVex_SocketLocal() override;

  // True: the local socket with the destination port (the first registered
  // one) owns the packet. False: no such socket, or its control-id size
  // differs from this one's; the packet stays with the caller.
  bool sendPacket(TVex_Packet* packet) override;
  // Whether anything is queued; never waits, whatever the arguments.
  bool hasPacket(bool dontWait, std::uint8_t controlID) override;
  TVex_Packet* getPacket(std::uint8_t controlID) override;
  bool addPacketHeader(TVex_Packet* packet, std::uint8_t srcID, std::uint8_t dstID, int flags) override;

 private:
  bool enqueue(TVex_Packet* packet);

  LIST<TVex_Packet*>* m_queue;  // oldest first
  Mutex m_queueMutex;
};

#endif
