// Socket registry of the library object and its reader thread: UDP sockets
// shared by port and counted by holders, local sockets never shared, and one
// thread that waits on every registered UDP socket and lets each read its
// datagrams into its own queue.
#include <cstdio>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex_core.h"
#include "tarnvex_private.h"
#include "tarnvex_socket.h"
#include "tarnvex_socket_local.h"
#include "tarnvex_socket_udp.h"

namespace {

// Longest wait of the reader: a stop or a new socket also ends it at once
// through the wake descriptor, this bounds the rest.
constexpr std::uint32_t kReaderWaitMs = 200;
// After a pass that queued datagrams the reader waits this long before it
// looks again, so that a busy socket is read (and the application woken) a
// batch at a time instead of once for every datagram or two. A datagram that
// comes alone, with the socket quiet before it, is read at once.
constexpr std::uint32_t kBusyPassPauseUs = 500;
// Own IPv4 addresses the registry keeps, at most.
constexpr std::int32_t kMaxLocalAddresses = 64;
constexpr std::uint16_t kMaxHolders = 0xFFFF;
// Longest a release waits for the reader's wait to return; it is woken, so
// this is reached only when the reader is stuck elsewhere.
constexpr std::uint32_t kOutwaitReaderMs = 1000;

bool isRegistryType(eTVex_AddressType type) { return type == eTVex_AddressLocal || type == eTVex_AddressUDP; }

}  // namespace

void TarnVex_Private::initRegistry() {
  m_socketWakeCreated = tvex_platform::wakeCreate(&m_socketWake);
  m_passSignalCreated = tvex_platform::signalCreate(&m_passSignal);
  m_waitEndSignalCreated = tvex_platform::signalCreate(&m_waitEndSignal);
  m_readerWaiting = false;
  m_outwaiters = 0;
  tvex_platform::pollSetInit(&m_pollSet);
  m_localAddressesDone = false;
}

// After the reader has ended.
void TarnVex_Private::freeRegistry() {
  clearSockets();
  for (LIST<TVex_Address*>::Node* n = m_localAddresses.first(); n; n = n->next) delete n->data;
  m_localAddresses.clear();
  if (m_socketWakeCreated) tvex_platform::wakeDestroy(&m_socketWake);
  m_socketWakeCreated = false;
  if (m_passSignalCreated) tvex_platform::signalDestroy(&m_passSignal);
  m_passSignalCreated = false;
  if (m_waitEndSignalCreated) tvex_platform::signalDestroy(&m_waitEndSignal);
  m_waitEndSignalCreated = false;
  tvex_platform::pollSetFree(&m_pollSet);
}

TVex_Socket* TarnVex_Private::requestSocket(eTVex_AddressType type, std::uint16_t port, bool shareable) {
  if (!isRegistryType(type)) {
    logLevelMessage(TVEX_LOG_ERROR, "TarnVex::requestSocket(): no socket for address type %d", static_cast<int>(type));
    return nullptr;
  }
  // The lock is held through the bind: two threads asking for one port
  // must end up with one socket.
  m_socketsMutex.lock();
  LIST<TVex_Socket*>& list = m_sockets[type];
  TVex_Socket* socket = nullptr;
  if (type == eTVex_AddressUDP) {
    for (LIST<TVex_Socket*>::Node* n = list.first(); n; n = n->next) {
      if (n->data->m_socketType == eTVex_AddressUDP && n->data->getPort() == port) {
        socket = n->data;
        break;
      }
    }
    if (socket) {
      TVex_Socket* result = nullptr;
      if (shareable && socket->m_refCount == kMaxHolders) {
        logLevelMessage(TVEX_LOG_ERROR, "TarnVex::requestSocket(): port %d has too many holders", static_cast<int>(port));
      } else if (shareable) {
        ++socket->m_refCount;
        result = socket;
      }
      m_socketsMutex.unlock();
      return result;
    }
    TVex_SocketUDP* udp = new TVex_SocketUDP();
    if (!udp) fatalError("TarnVex::requestSocket(): out of memory");
    if (!udp->initSocket(port)) {
      logLevelMessage(TVEX_LOG_ERROR, "TarnVex::requestSocket(): failed to initialize socket");
      delete udp;
      m_socketsMutex.unlock();
      return nullptr;
    }
    socket = udp;
  } else {
    for (LIST<TVex_Socket*>::Node* n = list.first(); n; n = n->next) {
      if (n->data->getPort() == port) {
        // Allowed, but only the first socket of a port ever receives.
        logLevelMessage(TVEX_LOG_WARNING, "TarnVex::requestSocket(): local port %d is already in use",
                        static_cast<int>(port));
        break;
      }
    }
    socket = new TVex_SocketLocal(port);
    if (!socket) fatalError("TarnVex::requestSocket(): out of memory");
  }
  socket->m_refCount = 1;
  if (!list.append(socket)) fatalError("TarnVex::requestSocket(): out of memory");
  m_socketsMutex.unlock();
  // A new UDP socket is watched from the reader's next wait on, not after
  // its current one.
  if (type == eTVex_AddressUDP) wakeReader();
  return socket;
}

void TarnVex_Private::releaseSocket(TVex_Socket* socket) {
  if (!socket) return;
  // Found by pointer before anything is read from it: a socket released
  // once too often, or after Clear, is gone.
  m_socketsMutex.lock();
  LIST<TVex_Socket*>::Node* node = nullptr;
  LIST<TVex_Socket*>* list = nullptr;
  for (int type = 0; type < 3 && !node; ++type) {
    node = m_sockets[type].find(socket);
    if (node) list = &m_sockets[type];
  }
  if (!node) {
    m_socketsMutex.unlock();
    logLevelMessage(TVEX_LOG_WARNING, "TarnVex::releaseSocket(): socket not found");
    return;
  }
  if (--socket->m_refCount != 0) {
    m_socketsMutex.unlock();
    return;
  }
  list->remove(node);
  if (socket->m_socketType == eTVex_AddressUDP) {
    unlockAndOutwaitReader();
  } else {
    m_socketsMutex.unlock();
  }
  delete socket;
}

void TarnVex_Private::unlockAndOutwaitReader() {
  // A descriptor in a wait under way keeps its port bound until that wait
  // returns, closed or not: whoever releases a port expects it free.
  bool waiting = m_readerWaiting && m_waitEndSignalCreated;
  std::uint32_t seen = 0;
  if (waiting) {
    seen = tvex_platform::signalGeneration(&m_waitEndSignal);
    ++m_outwaiters;  // the reader signals the end of its wait only to someone waiting
  }
  m_socketsMutex.unlock();
  wakeReader();
  if (!waiting) return;
  tvex_platform::signalWait(&m_waitEndSignal, seen, kOutwaitReaderMs);
  m_socketsMutex.lock();
  --m_outwaiters;
  m_socketsMutex.unlock();
}

void TarnVex_Private::clearSockets() {
  m_socketsMutex.lock();
  LIST<TVex_Socket*> gone[3];
  for (int type = 0; type < 3; ++type) {
    for (LIST<TVex_Socket*>::Node* n = m_sockets[type].first(); n; n = n->next) {
      if (!gone[type].append(n->data)) delete n->data;  // closes it early, still correct but for the port
    }
    m_sockets[type].clear();
  }
  unlockAndOutwaitReader();
  for (int type = 0; type < 3; ++type) {
    for (LIST<TVex_Socket*>::Node* n = gone[type].first(); n; n = n->next) delete n->data;
  }
}

void TarnVex_Private::addLocalAddress(std::uint32_t ip) {
  TVex_Address* a = new TVex_Address();
  if (!a) fatalError("TVex_Address(): ouf of memory");
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  a->setAddress(eTVex_AddressUDP, 0, text);
  if (!m_localAddresses.append(a)) delete a;
}

LIST<TVex_Address*>& TarnVex_Private::getLocalAddresses() {
  // Under the registry lock: controls on two threads may ask first at once.
  m_socketsMutex.lock();
  if (!m_localAddressesDone) {
    // From the interfaces, not from a lookup of the host's name, which on
    // Linux usually gives only 127.0.1.1.
    std::uint32_t ips[kMaxLocalAddresses];
    std::int32_t n = tvex_platform::localIPv4Addresses(ips, kMaxLocalAddresses);
    for (std::int32_t i = 0; i < n; ++i) addLocalAddress(ips[i]);
    m_localAddressesDone = true;  // also when there are none
  }
  m_socketsMutex.unlock();
  return m_localAddresses;
}

std::int32_t TarnVex_Private::copyLocalAddressIPs(std::uint32_t* out, std::int32_t max) {
  LIST<TVex_Address*>& list = getLocalAddresses();
  m_socketsMutex.lock();
  std::int32_t n = 0;
  for (LIST<TVex_Address*>::Node* a = list.first(); a && n < max; a = a->next) out[n++] = a->data->getIP();
  m_socketsMutex.unlock();
  return n;
}

void TarnVex_Private::setLocalAddressesForTesting(const std::uint32_t* ips, std::int32_t n) {
  m_socketsMutex.lock();
  for (LIST<TVex_Address*>::Node* a = m_localAddresses.first(); a; a = a->next) delete a->data;
  m_localAddresses.clear();
  for (std::int32_t i = 0; i < n; ++i) addLocalAddress(ips[i]);
  m_localAddressesDone = true;
  m_socketsMutex.unlock();
}

std::uint32_t TarnVex_Private::passGeneration() {
  return m_passSignalCreated ? tvex_platform::signalGeneration(&m_passSignal) : 0;
}

bool TarnVex_Private::waitForPass(std::uint32_t seen, std::uint32_t timeoutMs) {
  if (m_passSignalCreated) return tvex_platform::signalWait(&m_passSignal, seen, timeoutMs);
  tvex_platform::sleepMs(timeoutMs < 5 ? timeoutMs : 5);
  return false;
}

// Under the registry lock: every socket still registered whose descriptor
// the wait reported gets to read.
std::int32_t TarnVex_Private::receiveReadySockets() {
  std::int32_t queued = 0;
  std::int32_t first = m_socketWakeCreated ? 1 : 0;
  for (LIST<TVex_Socket*>::Node* n = m_sockets[eTVex_AddressUDP].first(); n; n = n->next) {
    TVex_SocketUDP* udp = static_cast<TVex_SocketUDP*>(n->data);
    int fd = udp->getHandle();
    for (std::int32_t i = first; i < m_pollSet.count; ++i) {
      if (tvex_platform::pollSetFd(&m_pollSet, i) != fd) continue;
      if (tvex_platform::pollSetReadable(&m_pollSet, i)) {
        queued += udp->receivePackets(m_receiveBuffer, kReceiveBufferBytes, kReceiveBatch);
      }
      break;
    }
  }
  if (queued && m_passSignalCreated) tvex_platform::signalBroadcast(&m_passSignal);
  return queued;
}

std::int32_t TarnVex_Private::runReader() {
  bool holdsReaderLock = false;
  while (!m_stop.load(std::memory_order_acquire)) {
    m_socketsMutex.lock();
    if (m_sockets[eTVex_AddressUDP].getCount() == 0) {
      m_socketsMutex.unlock();
      if (holdsReaderLock) m_readerMutex.unlock();
      holdsReaderLock = false;
      if (m_stop.load(std::memory_order_acquire)) break;
      // The event keeps a signal sent before the wait starts.
      if (m_readerWakeCreated) {
        tvex_platform::eventWait(&m_readerWake, tvex_platform::kWaitForever);
      } else {
        tvex_platform::sleepMs(kReaderWaitMs);
      }
      continue;
    }
    tvex_platform::pollSetClear(&m_pollSet);
    if (m_socketWakeCreated) tvex_platform::pollSetAdd(&m_pollSet, m_socketWake.fd);
    // Every socket, however many: one left out would lose its datagrams.
    for (LIST<TVex_Socket*>::Node* n = m_sockets[eTVex_AddressUDP].first(); n; n = n->next) {
      int fd = static_cast<TVex_SocketUDP*>(n->data)->getHandle();
      if (fd >= 0 && !tvex_platform::pollSetAdd(&m_pollSet, fd)) {
        logLevelMessage(TVEX_LOG_ERROR, "TarnVex: socket reader out of memory, not every socket is watched");
        break;
      }
    }
    m_readerWaiting = true;
    m_socketsMutex.unlock();

    if (!holdsReaderLock) m_readerMutex.lock();
    holdsReaderLock = true;
    std::uint32_t t0 = tvex_platform::tickMs();
    int ready = tvex_platform::pollSetWait(&m_pollSet, kReaderWaitMs);
    bool woken = false, readable = false;
    if (ready > 0) {
      std::int32_t first = 0;
      if (m_socketWakeCreated) {
        first = 1;
        woken = tvex_platform::pollSetReadable(&m_pollSet, 0);
        if (woken) tvex_platform::wakeDrain(&m_socketWake);
      }
      for (std::int32_t i = first; i < m_pollSet.count && !readable; ++i) {
        readable = tvex_platform::pollSetReadable(&m_pollSet, i);
      }
    }
    m_socketsMutex.lock();
    m_readerWaiting = false;
    bool outwaited = m_outwaiters > 0;
    std::int32_t queued = readable ? receiveReadySockets() : 0;
    m_socketsMutex.unlock();
    if (outwaited) tvex_platform::signalBroadcast(&m_waitEndSignal);
    if (readable) {
      m_readerMutex.unlock();
      holdsReaderLock = false;
      if (queued > 0) tvex_platform::sleepUs(kBusyPassPauseUs);
    } else if (ready != 0 && !woken) {
      // A failed wait, or one that reports only closed descriptors, returns
      // at once: sleep out the rest of the wait instead of spinning.
      std::uint32_t spent = tvex_platform::tickMs() - t0;
      if (spent < kReaderWaitMs) tvex_platform::sleepMs(kReaderWaitMs - spent);
    }
  }
  if (holdsReaderLock) m_readerMutex.unlock();
  // Receivers waiting for data look at the stop flag again.
  if (m_passSignalCreated) tvex_platform::signalBroadcast(&m_passSignal);
  return 0;
}
