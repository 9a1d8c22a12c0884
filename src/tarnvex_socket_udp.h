// Network transport: one non-blocking UDP/IPv4 socket bound to a port and
// shared by every control of the process that asks for that port. Sending
// runs on the application's thread; the registry's reader thread fills the
// receive queue, from which the controls take their packets.
#ifndef TARNVEX_SOCKET_UDP_H
#define TARNVEX_SOCKET_UDP_H

#include <cstdint>

#include "tarnvex_socket.h"

// Why received datagrams were dropped (counted per socket).
enum eTVex_DropReason {
  eTVex_DropOversize = 0,   // larger than the receive buffer
  eTVex_DropMalformed,      // no valid serialised form, or a header that runs short
  eTVex_DropSizeMismatch,   // the sender's control-id size differs
  eTVex_DropQueueFull,      // queued, but the queue was full: the oldest went
  eTVex_DropReasonCount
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
  // (at most kMaxDatagramsPerPass) into the queue, with buffer as scratch
  // of capacity bytes. True when it queued at least one.
  bool receivePackets(char* buffer, std::uint32_t capacity);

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
  bool countDrop(eTVex_DropReason reason, std::uint32_t now);
  bool findQueued(std::uint8_t controlID, bool remove, TVex_Packet** out);

  Private* m_private;
};

#endif
