// Private state of the library object: socket registry, reader thread and
// their locks. The log lock is not here: it lives as long as the process
// (tarnvex_core.cpp), so a thread that logs during shutdown never finds it
// destroyed.
#ifndef TARNVEX_PRIVATE_H
#define TARNVEX_PRIVATE_H

#include <atomic>
#include <cstdint>

#include "tarnvex/tarnvex_types.h"
#include "tarnvex_list.h"
#include "tarnvex_mutex.h"
#include "tarnvex_platform.h"
#include "tarnvex_thread.h"

class TVex_Address;
class TVex_Socket;

class TarnVex_Private {
 public:
  // Moves datagrams from the registered UDP sockets into their queues. Until
  // a UDP socket is registered it sleeps on m_readerWake.
  class SocketReader : public ThreadBase {
   public:
    explicit SocketReader(TarnVex_Private* owner) : m_owner(owner) {}
    ~SocketReader() override;

   protected:
    std::int32_t run() override;

   private:
    TarnVex_Private* m_owner;
  };

  // Creates the locks and starts the reader; results are not checked (a
  // private state without them still works on the application's thread).
  TarnVex_Private();
  // Stops the reader and waits for it before anything goes away.
  ~TarnVex_Private();

  TarnVex_Private(const TarnVex_Private&) = delete;
  TarnVex_Private& operator=(const TarnVex_Private&) = delete;

  // Asks the reader to end and waits until it has.
  void stopReader();
  // Wakes the reader when it waits for its first UDP socket or for the stop.
  void wakeReader();

  // Socket registry (tarnvex_registry.cpp). Called on the application's
  // threads; the log texts name them TarnVex::requestSocket/releaseSocket.
  // Types other than local and UDP give null.
  TVex_Socket* requestSocket(eTVex_AddressType type, std::uint16_t port, bool shareable);
  // Null does nothing; a socket that is not registered is not touched.
  void releaseSocket(TVex_Socket* socket);
  // Destroys every registered socket.
  void clearSockets();
  // The host's own IPv4 addresses, computed once; owned by the registry.
  LIST<TVex_Address*>& getLocalAddresses();
  // The IPs of getLocalAddresses (host order), at most max; the count.
  std::int32_t copyLocalAddressIPs(std::uint32_t* out, std::int32_t max);
  // Replaces the host's own addresses, so broadcasts can be tested on loopback.
  void setLocalAddressesForTesting(const std::uint32_t* ips, std::int32_t n);
  // Receivers that wait for data: the generation changes after every reader
  // pass that queued packets, and when the reader ends.
  std::uint32_t passGeneration();
  bool waitForPass(std::uint32_t seen, std::uint32_t timeoutMs);

  // Bytes of one received datagram the reader accepts; larger ones are dropped.
  static constexpr std::uint32_t kReceiveBufferBytes = 2048;
  // Datagrams the reader asks of a socket in one call.
  static constexpr std::int32_t kReceiveBatch = tvex_platform::kMaxRecvBatch;

  // By address type: 0 local, 1 always empty, 2 UDP. Under m_socketsMutex.
  LIST<TVex_Socket*> m_sockets[3];
  // Reader's own: made readable to end its wait for a new socket or the stop.
  tvex_platform::WakeHandle m_socketWake;
  bool m_socketWakeCreated;
  tvex_platform::SignalHandle m_passSignal;
  bool m_passSignalCreated;
  // Advances when the reader's wait returns while m_outwaiters threads wait
  // for that; m_readerWaiting says a wait is under way. Both under
  // m_socketsMutex.
  tvex_platform::SignalHandle m_waitEndSignal;
  bool m_waitEndSignalCreated;
  bool m_readerWaiting;
  std::uint32_t m_outwaiters;
  tvex_platform::PollSet m_pollSet;
  char m_receiveBuffer[kReceiveBatch * kReceiveBufferBytes];  // kReceiveBatch slots

  SocketReader m_reader;
  Mutex m_socketsMutex;  // registry lock
  Mutex m_readerMutex;   // held by the reader through a pass over readable sockets
  std::atomic<bool> m_stop;
  tvex_platform::EventHandle m_readerWake;
  bool m_readerWakeCreated;
  bool m_localAddressesDone;
  LIST<TVex_Address*> m_localAddresses;

 private:
  // Set-up and tear-down of the registry's part of the state.
  void initRegistry();
  void freeRegistry();
  // The reader's body.
  std::int32_t runReader();
  std::int32_t receiveReadySockets();
  // Called with m_socketsMutex held, returns without it: ends the reader's
  // current wait and waits for its return.
  void unlockAndOutwaitReader();
  void addLocalAddress(std::uint32_t ip);
};

#endif
