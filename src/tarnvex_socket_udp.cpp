/*
 * Carries packets over UDP, with a queue between the thread that reads the socket and the controls
 * that fetch packets. receivePackets() drains the socket in batches, parseDatagram() checks each
 * datagram and its header, and the survivors are staged without a lock, then published together by
 * handOff(). Controls take them out with hasPacket() and getPacket(). Sending serialises the
 * packet and frees it, and broadcasts go out once per own address. The listener table is shared by
 * both sides under its own mutex, and drops are counted per reason with their log lines held to a
 * limited rate.
 */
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
// Shared by all sockets of the process; atomic because it can be replaced while another thread
// sends.
std::atomic<std::uint32_t> g_broadcastTarget{kLimitedBroadcast};
std::atomic<bool> g_bufferShortLogged{false};

// Control ids are 8-bit.
constexpr std::uint32_t kMaxListenerID = 255;
// Own addresses a broadcast goes out from, at most.
constexpr std::int32_t kMaxBroadcastAddresses = 64;
// Applies to each socket and drop reason separately.
constexpr std::uint32_t kDropLogIntervalMs = 1000;
// How long a blocking hasPacket waits before it looks at the stop flag again.
constexpr std::uint32_t kBlockingWaitSliceMs = 200;

// The first octet sits in the top byte: for 0x7F000001, i = 0 gives 127 and i = 3 gives 1.
int byteOf(std::uint32_t ip, int i) { return static_cast<int>((ip >> (24 - 8 * i)) & 0xFF); }

}  // namespace

struct TVex_SocketUDP::Private {
  Private() : m_listeners(kMaxListenerID) {
    for (int i = 0; i < eTVex_DropReasonCount; ++i) {
      m_dropped[i].store(0, std::memory_order_relaxed);
      m_lastDropLog[i] = 0;
      m_heldBack[i] = 0;
      m_dropLogged[i] = false;
    }
  }

  int m_socket = tvex_platform::kInvalidSocket;
  // The idle limit covers a full queue plus one whole pass, so that nodes can be recycled under
  // load instead of going back to the allocator.
  TVex_ReceiveQueue m_queue{kMaxQueuedPackets, kMaxQueuedRequests, kMaxQueuedPackets + kMaxDatagramsPerPass};
  LIST<std::uint8_t> m_listenerIDs;  // in the order they were added
  IdHandler m_listeners;             // per listener id, the reply port
  Mutex m_listenerMutex;
  bool m_broadcastAvailable = false;

  // Atomic because getDroppedCount() may be called while the reader thread counts.
  std::atomic<std::uint32_t> m_dropped[eTVex_DropReasonCount];
  // Reader thread only.
  std::uint32_t m_lastDropLog[eTVex_DropReasonCount];
  std::uint32_t m_heldBack[eTVex_DropReasonCount];  // lines not written since the last one
  bool m_dropLogged[eTVex_DropReasonCount];
};

// The listener table as the header reader sees it, for one datagram.
struct TVex_SocketUDP::Listeners final : TVex_DiscoverListeners {
  Listeners(Private* p, std::int8_t size) : m_p(p), m_size(size) {}

  // Without control ids all listeners share key 0, and a single entry is enough for a match
  // whatever id was asked for. *replyPort is written only on a match.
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

// Nodes circulate instead of being freed: staged, queued, returned by find(), idle, staged again.
// The packet pointer is null while a node is returned or idle.
struct TVex_ReceiveQueue::Node {
  ChainLink<Node> link;
  TVex_Packet* packet;
  std::uint64_t arrival;  // order across the data and request lists
  // Copied when staged, so that a search need not touch the packet.
  std::uint8_t controlID;
};

// Limits below 1 are raised to 1, so handOff() can always leave something in the queue; a negative
// idle limit means that no idle nodes are kept.
TVex_ReceiveQueue::TVex_ReceiveQueue(std::int32_t maxPackets, std::int32_t maxRequests, std::int32_t maxIdleNodes)
    : m_maxPackets(maxPackets > 0 ? maxPackets : 1),
      m_maxRequests(maxRequests > 0 ? maxRequests : 1),
      m_maxIdleNodes(maxIdleNodes > 0 ? maxIdleNodes : 0) {
  m_mutex.init();
}

// Deletes packets along with their nodes; idle nodes hold null, which delete ignores. For the
// lists that find() uses, the caller must hold m_mutex.
void TVex_ReceiveQueue::freeNodes(Fifo* fifo) {
  while (Node* n = fifo->popFront()) {
    delete n->packet;
    tvexFree(n);
    m_nodes.fetch_sub(1, std::memory_order_relaxed);
  }
}

TVex_ReceiveQueue::~TVex_ReceiveQueue() {
  m_mutex.lock();
  freeNodes(&m_data);
  freeNodes(&m_requests);
  freeNodes(&m_returned);
  m_mutex.unlock();
  // The staged and idle lists belong to the thread that stages packets, so the mutex does not
  // guard them.
  freeNodes(&m_stagedData);
  freeNodes(&m_stagedRequests);
  freeNodes(&m_idle);
}

// Takes no lock, as only the staging thread uses m_idle. A fresh node is raw memory and a recycled
// one has old values, so stage() must set packet, arrival and controlID each time.
TVex_ReceiveQueue::Node* TVex_ReceiveQueue::newNode() {
  if (Node* n = m_idle.popFront()) return n;
  Node* n = static_cast<Node*>(tvexAlloc(sizeof(Node)));
  if (n) m_nodes.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// The packet stays invisible to find() and has() until handOff(). On false it still belongs to the
// caller.
bool TVex_ReceiveQueue::stage(TVex_Packet* packet, bool request) {
  Node* n = newNode();
  if (!n) return false;
  n->packet = packet;
  n->arrival = m_nextArrival++;
  // For a discover request with a listener, readUdpHeader() has put the requester's id here, the
  // same id the listener was looked up by.
  n->controlID = packet->m_destination.getControlID();
  (request ? m_stagedRequests : m_stagedData).append(n);
  return true;
}

// Publishes the staged packets, then trims the queue and returns how many packets were evicted.
// With limits of 4 packets and 2 requests, 4 data packets and 3 requests lose the oldest request
// first, then the two oldest data packets, so the result is 3.
std::int32_t TVex_ReceiveQueue::handOff() {
  // Evicted nodes are only collected under the lock; their packets are deleted after it is
  // released, so that controls do not wait for it.
  Fifo evicted;
  m_mutex.lock();
  m_data.spliceBack(&m_stagedData);
  m_requests.spliceBack(&m_stagedRequests);
  while (m_requests.getCount() > m_maxRequests) evicted.append(m_requests.popFront());
  // Data gives way before requests: a request is evicted here only when no data packet is left.
  while (m_data.getCount() + m_requests.getCount() > m_maxPackets) {
    evicted.append(m_data.getCount() > 0 ? m_data.popFront() : m_requests.popFront());
  }
  // find() appends to m_returned from other threads, so this transfer must happen under the lock.
  // Afterwards the nodes are used without one.
  m_idle.spliceBack(&m_returned);
  // Pairs with the acquire load in has(), which reads the length without the mutex.
  m_length.store(m_data.getCount() + m_requests.getCount(), std::memory_order_release);
  m_mutex.unlock();
  std::int32_t gone = evicted.getCount();
  for (Fifo::Node* l = evicted.first(); l; l = l->next) {
    delete l->data->packet;
    l->data->packet = nullptr;
  }
  m_idle.spliceBack(&evicted);
  while (m_idle.getCount() > m_maxIdleNodes) {
    tvexFree(m_idle.popFront());
    m_nodes.fetch_sub(1, std::memory_order_relaxed);
  }
  return gone;
}

// The caller must hold m_mutex. With anyID the head is the answer; otherwise the first match is
// the oldest, as the lists are in arrival order.
TVex_ReceiveQueue::Node* TVex_ReceiveQueue::firstFor(const Fifo& fifo, std::uint8_t controlID, bool anyID) {
  Fifo::Node* l = fifo.first();
  while (l && !anyID && l->data->controlID != controlID) l = l->next;
  return l ? l->data : nullptr;
}

// Data and requests are queued apart, yet come out in arrival order: a request with arrival 5 goes
// before a data packet with arrival 7. With remove set, the caller gets the packet for good;
// without it the queue keeps it.
TVex_Packet* TVex_ReceiveQueue::find(std::uint8_t controlID, bool anyID, bool remove) {
  m_mutex.lock();
  Node* d = firstFor(m_data, controlID, anyID);
  Node* r = m_requests.getCount() > 0 ? firstFor(m_requests, controlID, anyID) : nullptr;
  bool fromRequests = r && (!d || r->arrival < d->arrival);
  Node* n = fromRequests ? r : d;
  TVex_Packet* packet = n ? n->packet : nullptr;
  if (n && remove) {
    (fromRequests ? m_requests : m_data).remove(&n->link);
    n->packet = nullptr;
    // Not put into m_idle directly, because the staging thread uses that list without a lock.
    m_returned.append(n);
    m_length.store(m_data.getCount() + m_requests.getCount(), std::memory_order_release);
  }
  m_mutex.unlock();
  return packet;
}

// An empty queue, or a socket without control ids, is answered from the atomic length alone, which
// keeps polling cheap. Only a search for one id takes the lock.
bool TVex_ReceiveQueue::has(std::uint8_t controlID, bool anyID) const {
  std::int32_t length = m_length.load(std::memory_order_acquire);
  if (length == 0 || anyID) return length > 0;
  m_mutex.lock();
  bool found = firstFor(m_data, controlID, false) || firstFor(m_requests, controlID, false);
  m_mutex.unlock();
  return found;
}

// Counts published packets only; those staged since the last handOff() are not included.
std::int32_t TVex_ReceiveQueue::getLength() const {
  m_mutex.lock();
  std::int32_t n = m_data.getCount() + m_requests.getCount();
  m_mutex.unlock();
  return n;
}

std::int32_t TVex_ReceiveQueue::getRequestCount() const {
  m_mutex.lock();
  std::int32_t n = m_requests.getCount();
  m_mutex.unlock();
  return n;
}

// Covers nodes in every list, idle ones included, so it shows allocated memory and not the queue
// length.
std::int32_t TVex_ReceiveQueue::getNodeCount() const { return m_nodes.load(std::memory_order_relaxed); }

TVex_SocketUDP::TVex_SocketUDP() : m_private(tvexNew<Private>()) {
  if (!m_private) fatalError("TVex_SocketUDP:: out of memory");
  m_private->m_listenerMutex.init();
  m_socketType = eTVex_AddressUDP;
}

TVex_SocketUDP::~TVex_SocketUDP() {
  Private* p = m_private;
  if (p->m_socket >= 0) tvex_platform::socketClose(p->m_socket);
  p->m_socket = tvex_platform::kInvalidSocket;
  tvexDelete(p);
  m_private = nullptr;
}

// The options are set before the bind because address reuse has to be in force at that moment.
// Missing buffer space, address reuse or broadcast support only causes a warning; failing to open,
// to set non-blocking mode or to bind ends the call with false.
bool TVex_SocketUDP::initSocket(std::uint16_t port) {
  Private* p = m_private;
  int fd = tvex_platform::udpOpen();
  if (fd < 0) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::initSocket(): INVALID_SOCKET");
    return false;
  }
  p->m_socket = fd;
  // receivePackets() reads until the socket is empty, and a blocking socket would hold up the
  // reader thread at that point.
  if (!tvex_platform::socketSetNonBlocking(fd)) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::initSocket(): failed setting non-blocking I/O");
    return false;
  }
  std::uint32_t receiveBytes = 0, sendBytes = 0;
  tvex_platform::socketSetBufferSizes(fd, kSocketBufferBytes, &receiveBytes, &sendBytes);
  // Once per process: every socket of it gets the same from the system.
  if ((receiveBytes < kSocketBufferBytes || sendBytes < kSocketBufferBytes) && !g_bufferShortLogged.exchange(true)) {
    logLevelMessage(TVEX_LOG_WARNING,
                    "TVex_SocketUDP::initSocket(): asked for %u bytes of socket buffer, got %u to receive and %u to send",
                    kSocketBufferBytes, receiveBytes, sendBytes);
  }
  // Lets discovery listeners of several processes share a port. Not for
  // port 0: the system would then hand out a port that another socket with
  // the option already holds, and the two would split its datagrams.
  if (port != 0 && !tvex_platform::socketSetReuseAddress(fd)) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_SocketUDP::initSocket(): enabling SO_REUSEADDR failed");
  }
  // Remembered, so that sendPacket() can refuse broadcasts later while ordinary traffic goes on.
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
  // With port 0 the system picks the port. Asking for it afterwards lets getPort(), and so the
  // discover header, name the real one.
  std::uint16_t bound = port;
  tvex_platform::socketLocalPort(fd, &bound);
  m_address.setPort(bound);
  m_address.setType(eTVex_AddressUDP);
  return true;
}

// Takes over the packet whatever the result, so the caller must not touch it after the call, not
// even after false.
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
  // Everything still needed is copied out of the packet before it is deleted.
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
  // With no own addresses known, one copy goes out through the main socket and the system chooses
  // the interface.
  if (count == 0) {
    if (tvex_platform::socketSendTo(m_private->m_socket, data, length, target, port)) return true;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP::sendPacket(): send failed");
    return false;
  }
  // One copy from each own address, so that every interface carries one.
  for (std::int32_t i = 0; i < count; ++i) {
    int fd = tvex_platform::udpOpen();
    // A failure for one address does not stop the others. Once own addresses are known the result
    // is true, and failed sends show only in the log.
    if (fd < 0) continue;
    if (!tvex_platform::socketSetBroadcast(fd)) {
      logLevelMessage(TVEX_LOG_WARNING, "TVex_SocketUDP::initSocket(): enabling SO_BROADCAST failed");
      tvex_platform::socketClose(fd);
      break;
    }
    // Port 0 gives this temporary socket a source port of its own, so a receiver cannot answer to
    // the source port. That is why a discover request carries the main socket's port in its
    // header.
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

// A blocking call ends with a packet or with the registry's stop flag; it has no timeout of its
// own. Without a registry there is no pass to wait for, so it returns at once.
bool TVex_SocketUDP::hasPacket(bool dontWait, std::uint8_t controlID) {
  bool anyID = getControlIDSize() < 1;
  if (m_private->m_queue.has(controlID, anyID)) return true;
  TarnVex_Private* registry = g_private.load(std::memory_order_acquire);
  if (dontWait || !registry) return false;
  for (;;) {
    // The generation is read before the look, so a pass that ends in between
    // is not missed.
    std::uint32_t seen = registry->passGeneration();
    if (m_private->m_queue.has(controlID, anyID)) return true;
    if (registry->m_stop.load(std::memory_order_acquire)) return false;
    // The wait is bounded because the stop flag may be set without another pass taking place.
    registry->waitForPass(seen, kBlockingWaitSliceMs);
  }
}

TVex_Packet* TVex_SocketUDP::getPacket(std::uint8_t controlID) {
  return m_private->m_queue.find(controlID, getControlIDSize() < 1, true);
}

bool TVex_SocketUDP::addPacketHeader(TVex_Packet* packet, std::uint8_t srcID, std::uint8_t dstID, int flags) {
  if (!packet || !packet->m_stream) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Socket::addPacketHeader(): no data in packet!");
    return false;
  }
  writeUdpHeader(packet, getControlIDSize(), srcID, dstID, flags, getPort());
  return true;
}

// Counts the drop and tells whether it may be logged now. After a line at time 5000, drops at 5200
// and 5900 are held back, and one at 6000 is logged with a suffix for 2. The suffix is written
// only when the result is true.
bool TVex_SocketUDP::countDrop(eTVex_DropReason reason, std::uint32_t now, TVex_LogSuffix* suffix) {
  Private* p = m_private;
  p->m_dropped[reason].fetch_add(1, std::memory_order_relaxed);
  // The unsigned difference survives a wrap of the clock: from 0xFFFFFF00 to 0x100 is 512 ms.
  // m_dropLogged lets the first drop through even when the clock itself is still below the
  // interval.
  if (p->m_dropLogged[reason] && std::uint32_t(now - p->m_lastDropLog[reason]) < kDropLogIntervalMs) {
    ++p->m_heldBack[reason];
    return false;
  }
  p->m_dropLogged[reason] = true;
  p->m_lastDropLog[reason] = now;
  suffix->set(p->m_heldBack[reason]);
  p->m_heldBack[reason] = 0;
  return true;
}

// Returns a packet the caller owns, with its read position after the header, or null when the
// datagram was dropped. Each failure after the allocation has to delete the packet before
// returning.
TVex_Packet* TVex_SocketUDP::parseDatagram(const char* data, const tvex_platform::RecvInfo& info,
                                           std::uint32_t capacity, std::int8_t size, std::uint32_t now,
                                           bool* request) {
  Private* p = m_private;
  std::uint32_t ip = info.ip;
  std::uint16_t port = info.port;
  // Empty datagrams are ignored without being counted or logged.
  if (info.fullLength == 0) return nullptr;
  if (info.fullLength > capacity) {
    // Cut by the buffer: what is left would parse as something else.
    TVex_LogSuffix held;
    if (countDrop(eTVex_DropOversize, now, &held)) {
      logLevelMessage(TVEX_LOG_VERBOSE, "TVex_SocketUDP:: dropped datagram of %u bytes from %d.%d.%d.%d:%d: larger than %u%s",
                      info.fullLength, byteOf(ip, 0), byteOf(ip, 1), byteOf(ip, 2), byteOf(ip, 3), static_cast<int>(port),
                      capacity, held.text);
    }
    return nullptr;
  }
  std::uint16_t length = static_cast<std::uint16_t>(info.length);
  TVex_Packet* packet = new TVex_Packet(length);
  if (!packet) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP:: could not receive packet - out of mem");
    return nullptr;
  }
  packet->m_time = now;
  packet->m_source.setType(eTVex_AddressUDP);
  packet->m_source.setIP(static_cast<std::uint8_t>(byteOf(ip, 0)), static_cast<std::uint8_t>(byteOf(ip, 1)),
                         static_cast<std::uint8_t>(byteOf(ip, 2)), static_cast<std::uint8_t>(byteOf(ip, 3)));
  packet->m_source.setPort(port);
  if (!packet->m_stream->Deserialize(data, length)) {
    TVex_LogSuffix held;
    if (countDrop(eTVex_DropMalformed, now, &held)) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP:: unable to deserialize stream%s", held.text);
    }
    delete packet;
    return nullptr;
  }
  packet->m_stream->setReadState(BitStreamState{0, 0});

  std::int32_t sentSize = 0;
  Listeners listeners(p, size);
  // The request flag is set for connection requests only; it makes stage() use the request list
  // with its separate limit. Discover requests travel with the data.
  eTVex_HeaderResult header = readUdpHeader(packet, size, &listeners, &sentSize, request);
  if (header == eTVex_HeaderSizeMismatch) {
    TVex_LogSuffix held;
    if (countDrop(eTVex_DropSizeMismatch, now, &held)) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Socket:: received UDP packet with invalid control id size: %d - should be %d%s",
                      static_cast<int>(sentSize), static_cast<int>(size), held.text);
    }
    delete packet;
    return nullptr;
  }
  if (header != eTVex_HeaderOk) {
    TVex_LogSuffix held;
    if (countDrop(eTVex_DropMalformed, now, &held)) {
      logLevelMessage(TVEX_LOG_VERBOSE, "TVex_SocketUDP:: dropped datagram from %d.%d.%d.%d:%d: %s%s", byteOf(ip, 0),
                      byteOf(ip, 1), byteOf(ip, 2), byteOf(ip, 3), static_cast<int>(port),
                      header == eTVex_HeaderShort ? "header cut short" : "discover request without reply port", held.text);
    }
    delete packet;
    return nullptr;
  }
  return packet;
}

// Reads one pass of at most kMaxDatagramsPerPass datagrams and returns how many were staged, not
// how many were read. The buffer must hold batch times capacity bytes.
std::int32_t TVex_SocketUDP::receivePackets(char* buffers, std::uint32_t capacity, std::int32_t batch) {
  Private* p = m_private;
  if (batch > tvex_platform::kMaxRecvBatch) batch = tvex_platform::kMaxRecvBatch;
  if (batch < 1) return 0;
  tvex_platform::RecvInfo info[tvex_platform::kMaxRecvBatch];
  // Read once, so that the whole pass is parsed with the same width even if a control sets the
  // size meanwhile.
  std::int8_t size = getControlIDSize();
  std::int32_t read = 0, staged = 0;
  bool stop = false;
  while (!stop && read < kMaxDatagramsPerPass) {
    // Shortens the last batch to what the pass has left: with 10 datagrams to go and a batch of
    // 16, it asks for 10.
    std::int32_t want = kMaxDatagramsPerPass - read < batch ? kMaxDatagramsPerPass - read : batch;
    std::int32_t n = tvex_platform::socketRecvBatch(p->m_socket, buffers, capacity, info, want);
    if (n <= 0) break;
    read += n;
    stop = n < want;  // the socket is empty
    std::uint32_t now = TarnVex::getTime();
    for (std::int32_t i = 0; i < n; ++i) {
      bool request = false;
      // Datagram i starts at i * capacity, whatever its own length: with a capacity of 1500, the
      // third one is at 3000.
      TVex_Packet* packet = parseDatagram(buffers + std::size_t(i) * capacity, info[i], capacity, size, now, &request);
      if (!packet) continue;
      if (!p->m_queue.stage(packet, request)) {
        logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketUDP:: could not receive packet - out of mem");
        delete packet;
        // The break leaves only the inner loop; this ends the pass as well. Packets staged before
        // the failure are still handed off below.
        stop = true;
        break;
      }
      ++staged;
    }
  }
  if (staged == 0) return 0;
  // One lock for the whole pass.
  std::int32_t evicted = p->m_queue.handOff();
  if (evicted > 0) {
    std::uint32_t now = TarnVex::getTime();
    bool log = false;
    TVex_LogSuffix held;
    // countDrop() stands on the left so that it runs for each evicted packet, even once log is
    // true. With 5 evicted and a line due, the first call fills the suffix and the other 4 are
    // held back for the next line.
    for (std::int32_t i = 0; i < evicted; ++i) log = countDrop(eTVex_DropQueueFull, now, &held) || log;
    if (log) {
      logLevelMessage(TVEX_LOG_WARNING, "TVex_SocketUDP:: receive queue of port %d full (%d packets), dropping the oldest%s",
                      static_cast<int>(getPort()), static_cast<int>(kMaxQueuedPackets), held.text);
    }
  }
  return staged;
}

// The same id may be added several times, and each removal takes away one entry. The key depends
// on the control-id size, so a listener must be removed under the same size it was added with.
void TVex_SocketUDP::setListener(std::uint8_t controlID, bool add, std::uint16_t replyPort) {
  Private* p = m_private;
  std::uint8_t key = getControlIDSize() > 0 ? controlID : 0;
  p->m_listenerMutex.lock();
  if (add) {
    p->m_listenerIDs.append(key);
    if (p->m_listeners.reserveIdAt(key) >= 0) {
      // The port is stored as the pointer value itself; nothing is allocated, and findListener()
      // casts it back.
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

// Gives kInvalidSocket before initSocket() and after a failed bind.
int TVex_SocketUDP::getHandle() const { return m_private->m_socket; }

std::int32_t TVex_SocketUDP::getQueueLength() const { return m_private->m_queue.getLength(); }

// A running total since the socket was created, including drops whose log line was held back. The
// reason is used as an index and must be below eTVex_DropReasonCount.
std::uint32_t TVex_SocketUDP::getDroppedCount(eTVex_DropReason reason) const {
  return m_private->m_dropped[reason].load(std::memory_order_relaxed);
}

// Affects later broadcasts of every socket in the process, not just one.
void TVex_SocketUDP::setBroadcastTargetForTesting(std::uint32_t ip) {
  g_broadcastTarget.store(ip, std::memory_order_relaxed);
}
