#include "tarnvex_socket_udp.h"

#include <atomic>
#include <cstdint>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_core.h"
#include "tarnvex_idhandler.h"
#include "tarnvex_list.h"
#include "tarnvex_mutex.h"
#include "tarnvex_packet.h"
#include "tarnvex_platform.h"
#include "tarnvex_private.h"

namespace {

constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
std::atomic<std::uint32_t> g_broadcastTarget{kLimitedBroadcast};

// Control ids are 8-bit.
constexpr std::uint32_t kMaxListenerID = 255;
// Own addresses a broadcast goes out from, at most.
constexpr std::int32_t kMaxBroadcastAddresses = 64;
constexpr std::uint32_t kDropLogIntervalMs = 1000;
// How long a blocking hasPacket waits before it looks at the stop flag again.
constexpr std::uint32_t kBlockingWaitSliceMs = 200;

int byteOf(std::uint32_t ip, int i) { return static_cast<int>((ip >> (24 - 8 * i)) & 0xFF); }

}  // namespace

struct TVex_SocketUDP::Private {
  Private() : m_listeners(kMaxListenerID) {
    for (int i = 0; i < eTVex_DropReasonCount; ++i) {
      m_dropped[i].store(0, std::memory_order_relaxed);
      m_lastDropLog[i] = 0;
      m_dropLogged[i] = false;
    }
  }

  int m_socket = tvex_platform::kInvalidSocket;
  LIST<TVex_Packet*> m_queue;  // oldest first
  Mutex m_queueMutex;
  LIST<std::uint8_t> m_listenerIDs;  // in the order they were added
  IdHandler m_listeners;             // per listener id, the reply port
  Mutex m_listenerMutex;
  bool m_broadcastAvailable = false;

  std::atomic<std::uint32_t> m_dropped[eTVex_DropReasonCount];
  // Reader thread only.
  std::uint32_t m_lastDropLog[eTVex_DropReasonCount];
  bool m_dropLogged[eTVex_DropReasonCount];
};

// The listener table as the header reader sees it, for one datagram.
struct TVex_SocketUDP::Listeners final : TVex_DiscoverListeners {
  Listeners(Private* p, std::int8_t size) : m_p(p), m_size(size) {}

  bool findListener(std::uint8_t controlID, std::uint16_t* replyPort) override {
    Private* p = m_p;
    p->m_listenerMutex.lock();
    bool found;
    std::uint32_t key = 0;
    if (m_size > 0) {
      found = p->m_listenerIDs.find(controlID) != nullptr;
      key = controlID;
    } else {
      found = p->m_listenerIDs.getCount() > 0;
    }
    // The port rides in the id's data pointer (null beyond the table: 0).
    if (found) *replyPort = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p->m_listeners.getData(key)));
    p->m_listenerMutex.unlock();
    return found;
  }

  Private* m_p;
  std::int8_t m_size;
};

TVex_SocketUDP::TVex_SocketUDP() : m_private(tvexNew<Private>()) {
  if (!m_private) fatalError("TVex_SocketUDP:: out of memory");
  m_private->m_queueMutex.init();
  m_private->m_listenerMutex.init();
  m_socketType = eTVex_AddressUDP;
}

TVex_SocketUDP::~TVex_SocketUDP() {
  Private* p = m_private;
  if (p->m_socket >= 0) tvex_platform::socketClose(p->m_socket);
  p->m_socket = tvex_platform::kInvalidSocket;
  p->m_queueMutex.lock();
  for (LIST<TVex_Packet*>::Node* n = p->m_queue.first(); n; n = n->next) delete n->data;
  p->m_queue.clear();
  p->m_queueMutex.unlock();
  tvexDelete(p);
  m_private = nullptr;
}

bool TVex_SocketUDP::initSocket(std::uint16_t port) {
  Private* p = m_private;
  int fd = tvex_platform::udpOpen();
  if (fd < 0) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::initSocket(): INVALID_SOCKET");
    return false;
  }
  p->m_socket = fd;
  if (!tvex_platform::socketSetNonBlocking(fd)) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::initSocket(): failed setting non-blocking I/O");
    return false;
  }
  // Lets discovery listeners of several processes share a port. Not for
  // port 0: the system would then hand out a port that another socket with
  // the option already holds, and the two would split its datagrams.
  if (port != 0 && !tvex_platform::socketSetReuseAddress(fd)) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_SocketUDP::initSocket(): enabling SO_REUSEADDR failed");
  }
  p->m_broadcastAvailable = tvex_platform::socketSetBroadcast(fd);
  if (!p->m_broadcastAvailable) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_SocketUDP::initSocket(): enabling SO_BROADCAST failed");
  }
  if (!tvex_platform::socketBind(fd, 0, port)) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::initSocket(): unable to bind socket to port %d, errorcode %d",
                    static_cast<int>(port), tvex_platform::socketLastError());
    tvex_platform::socketClose(fd);
    p->m_socket = tvex_platform::kInvalidSocket;
    return false;
  }
  std::uint16_t bound = port;
  tvex_platform::socketLocalPort(fd, &bound);
  m_address.setPort(bound);
  m_address.setType(eTVex_AddressUDP);
  return true;
}

bool TVex_SocketUDP::sendPacket(TVex_Packet* packet) {
  if (!packet) return false;
  std::uint16_t n = packet->getSize();
  if (n > kMaxSendBytes) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::sendPacket(): packet greater than 1024b: %db", static_cast<int>(n));
    delete packet;
    return false;
  }
  char data[kMaxSendBytes];
  std::uint16_t length = 0;
  bool serialised = packet->m_stream && packet->m_stream->Serialize(data, &length, kMaxSendBytes);
  bool broadcast = packet->m_broadcast != TVEX_PACKET_ORDINARY;
  std::uint32_t ip = packet->m_destination.getIP();
  std::uint16_t port = packet->m_destination.getPort();
  delete packet;
  if (broadcast) {
    if (!m_private->m_broadcastAvailable) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::sendPacket(): broadcasting not available");
      return false;
    }
    if (serialised) return sendBroadcast(data, length, port);
  } else if (serialised && tvex_platform::socketSendTo(m_private->m_socket, data, length, ip, port)) {
    return true;
  }
  logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::sendPacket(): send failed");
  return false;
}

bool TVex_SocketUDP::sendBroadcast(const char* data, std::uint16_t length, std::uint16_t port) {
  std::uint32_t target = g_broadcastTarget.load(std::memory_order_relaxed);
  std::uint32_t own[kMaxBroadcastAddresses];
  TarnVex_Private* registry = g_private.load(std::memory_order_acquire);
  std::int32_t count = registry ? registry->copyLocalAddressIPs(own, kMaxBroadcastAddresses) : 0;
  if (count == 0) {
    if (tvex_platform::socketSendTo(m_private->m_socket, data, length, target, port)) return true;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::sendPacket(): send failed");
    return false;
  }
  // One copy from each own address, so that every interface carries one.
  for (std::int32_t i = 0; i < count; ++i) {
    int fd = tvex_platform::udpOpen();
    if (fd < 0) continue;
    if (!tvex_platform::socketSetBroadcast(fd)) {
      logLevelMessage(TVEX_LOG_WARNING, "TVex_SocketUDP::initSocket(): enabling SO_BROADCAST failed");
      tvex_platform::socketClose(fd);
      break;
    }
    if (!tvex_platform::socketBind(fd, own[i], 0)) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::initSocket(): unable to bind socket, errorcode %d",
                      tvex_platform::socketLastError());
    }
    if (!tvex_platform::socketSendTo(fd, data, length, target, port)) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::sendPacket(): send broadcast failed");
    }
    tvex_platform::socketClose(fd);
  }
  return true;
}

bool TVex_SocketUDP::findQueued(std::uint8_t controlID, bool remove, TVex_Packet** out) {
  Private* p = m_private;
  bool anyID = getControlIDSize() < 1;
  bool found = false;
  p->m_queueMutex.lock();
  for (LIST<TVex_Packet*>::Node* n = p->m_queue.first(); n; n = n->next) {
    if (anyID || n->data->m_destination.getControlID() == controlID) {
      if (out) *out = n->data;
      if (remove) p->m_queue.remove(n);
      found = true;
      break;
    }
  }
  p->m_queueMutex.unlock();
  return found;
}

bool TVex_SocketUDP::hasPacket(bool dontWait, std::uint8_t controlID) {
  if (findQueued(controlID, false, nullptr)) return true;
  TarnVex_Private* registry = g_private.load(std::memory_order_acquire);
  if (dontWait || !registry) return false;
  for (;;) {
    // The generation is read before the look, so a pass that ends in between
    // is not missed.
    std::uint32_t seen = registry->passGeneration();
    if (findQueued(controlID, false, nullptr)) return true;
    if (registry->m_stop.load(std::memory_order_acquire)) return false;
    registry->waitForPass(seen, kBlockingWaitSliceMs);
  }
}

TVex_Packet* TVex_SocketUDP::getPacket(std::uint8_t controlID) {
  TVex_Packet* packet = nullptr;
  findQueued(controlID, true, &packet);
  return packet;
}

bool TVex_SocketUDP::addPacketHeader(TVex_Packet* packet, std::uint8_t srcID, std::uint8_t dstID, int flags) {
  if (!packet || !packet->m_stream) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Socket::addPacketHeader(): no data in packet!");
    return false;
  }
  writeUdpHeader(packet, getControlIDSize(), srcID, dstID, flags, getPort());
  return true;
}

bool TVex_SocketUDP::countDrop(eTVex_DropReason reason, std::uint32_t now) {
  Private* p = m_private;
  p->m_dropped[reason].fetch_add(1, std::memory_order_relaxed);
  if (p->m_dropLogged[reason] && std::uint32_t(now - p->m_lastDropLog[reason]) < kDropLogIntervalMs) return false;
  p->m_dropLogged[reason] = true;
  p->m_lastDropLog[reason] = now;
  return true;
}

bool TVex_SocketUDP::receivePackets(char* buffer, std::uint32_t capacity) {
  Private* p = m_private;
  bool queued = false;
  for (std::int32_t i = 0; i < kMaxDatagramsPerPass; ++i) {
    std::uint32_t length = 0, fullLength = 0, ip = 0;
    std::uint16_t port = 0;
    if (tvex_platform::socketRecvFrom(p->m_socket, buffer, capacity, &length, &fullLength, &ip, &port) !=
            tvex_platform::kRecvDatagram ||
        fullLength == 0) {
      break;
    }
    std::uint32_t now = TarnVex::getTime();
    if (fullLength > capacity) {
      // Cut by the buffer: what is left would parse as something else.
      if (countDrop(eTVex_DropOversize, now)) {
        logLevelMessage(TVEX_LOG_VERBOSE, "TVex_SocketUDP:: dropped datagram of %u bytes from %d.%d.%d.%d:%d: larger than %u",
                        fullLength, byteOf(ip, 0), byteOf(ip, 1), byteOf(ip, 2), byteOf(ip, 3), static_cast<int>(port),
                        capacity);
      }
      break;
    }
    TVex_Packet* packet = new TVex_Packet(static_cast<std::uint16_t>(length));
    if (!packet) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP:: could not receive packet - out of mem");
      break;
    }
    packet->m_time = now;
    packet->m_source.setType(eTVex_AddressUDP);
    packet->m_source.setIP(static_cast<std::uint8_t>(byteOf(ip, 0)), static_cast<std::uint8_t>(byteOf(ip, 1)),
                           static_cast<std::uint8_t>(byteOf(ip, 2)), static_cast<std::uint8_t>(byteOf(ip, 3)));
    packet->m_source.setPort(port);
    if (!packet->m_stream->Deserialize(buffer, static_cast<std::uint16_t>(length))) {
      if (countDrop(eTVex_DropMalformed, now)) {
        logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP:: unable to deserialize stream");
      }
      delete packet;
      break;
    }
    packet->m_stream->setReadState(BitStreamState{0, 0});

    std::int8_t size = getControlIDSize();
    std::int32_t sentSize = 0;
    Listeners listeners(p, size);
    eTVex_HeaderResult header = readUdpHeader(packet, size, &listeners, &sentSize);
    if (header == eTVex_HeaderSizeMismatch) {
      if (countDrop(eTVex_DropSizeMismatch, now)) {
        logLevelMessage(TVEX_LOG_ERROR, "TVex_Socket:: received UDP packet with invalid control id size: %d - should be %d",
                        static_cast<int>(sentSize), static_cast<int>(size));
      }
      delete packet;
      continue;
    }
    if (header != eTVex_HeaderOk) {
      if (countDrop(eTVex_DropMalformed, now)) {
        logLevelMessage(TVEX_LOG_VERBOSE, "TVex_SocketUDP:: dropped datagram from %d.%d.%d.%d:%d: %s", byteOf(ip, 0),
                        byteOf(ip, 1), byteOf(ip, 2), byteOf(ip, 3), static_cast<int>(port),
                        header == eTVex_HeaderShort ? "header cut short" : "discover request without reply port");
      }
      delete packet;
      continue;
    }

    // A full queue gives up its oldest packet: packets for a control id that
    // nobody takes must not keep every later datagram out for good.
    TVex_Packet* evicted = nullptr;
    p->m_queueMutex.lock();
    if (p->m_queue.getCount() >= kMaxQueuedPackets) {
      evicted = p->m_queue.first()->data;
      p->m_queue.remove(p->m_queue.first());
    }
    bool appended = p->m_queue.append(packet) != nullptr;
    p->m_queueMutex.unlock();
    if (evicted) {
      if (countDrop(eTVex_DropQueueFull, now)) {
        logLevelMessage(TVEX_LOG_WARNING, "TVex_SocketUDP:: receive queue of port %d full (%d packets), dropping the oldest",
                        static_cast<int>(getPort()), static_cast<int>(kMaxQueuedPackets));
      }
      delete evicted;
    }
    if (!appended) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP:: could not receive packet - out of mem");
      delete packet;
      break;
    }
    queued = true;
  }
  return queued;
}

void TVex_SocketUDP::setListener(std::uint8_t controlID, bool add, std::uint16_t replyPort) {
  Private* p = m_private;
  std::uint8_t key = getControlIDSize() > 0 ? controlID : 0;
  p->m_listenerMutex.lock();
  if (add) {
    p->m_listenerIDs.append(key);
    if (p->m_listeners.reserveIdAt(key) >= 0) {
      p->m_listeners.setData(key, reinterpret_cast<void*>(static_cast<std::uintptr_t>(replyPort)));
    }
  } else if (LIST<std::uint8_t>::Node* n = p->m_listenerIDs.find(key)) {
    p->m_listenerIDs.remove(n);
    // Entries that share the key (every entry, without control ids) keep
    // its port until the last of them goes.
    if (!p->m_listenerIDs.find(key)) p->m_listeners.removeId(key);
  }
  p->m_listenerMutex.unlock();
}

bool TVex_SocketUDP::isBroadcastAvailable() const { return m_private->m_broadcastAvailable; }

int TVex_SocketUDP::getHandle() const { return m_private->m_socket; }

std::int32_t TVex_SocketUDP::getQueueLength() const {
  m_private->m_queueMutex.lock();
  std::int32_t n = m_private->m_queue.getCount();
  m_private->m_queueMutex.unlock();
  return n;
}

std::uint32_t TVex_SocketUDP::getDroppedCount(eTVex_DropReason reason) const {
  return m_private->m_dropped[reason].load(std::memory_order_relaxed);
}

void TVex_SocketUDP::setBroadcastTargetForTesting(std::uint32_t ip) {
  g_broadcastTarget.store(ip, std::memory_order_relaxed);
}
