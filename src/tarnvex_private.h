// Private state of the library object: socket registry, reader thread and
// their locks. The log lock is not here: it lives as long as the process
// (tarnvex_core.cpp), so a thread that logs during shutdown never finds it
// destroyed.
#ifndef TARNVEX_PRIVATE_H
#define TARNVEX_PRIVATE_H

#include <atomic>
#include <cstdint>

#include "tarnvex_mutex.h"
#include "tarnvex_platform.h"
#include "tarnvex_thread.h"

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

  // The socket lists (before m_reader) and the host's address list with its
  // done flag (at the end) join with the transport.
  SocketReader m_reader;
  Mutex m_socketsMutex;  // registry lock
  Mutex m_readerMutex;   // held by the reader through a pass over readable sockets
  std::atomic<bool> m_stop;
  tvex_platform::EventHandle m_readerWake;
  bool m_readerWakeCreated;
};

#endif
