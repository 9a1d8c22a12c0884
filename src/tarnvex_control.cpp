/*
 * Runs one network endpoint: it owns the connections, feeds them what its sockets receive and lets
 * them send. On input, packets are taken from the sockets and routed by source address to a known
 * connection, or, when they hold a valid connection request, to a new one that the application
 * accepts or denies. On output, the bandwidth split and node changes are brought up to date, then
 * connections are ticked, dead ones deleted and delayed packets sent. Main-loop calls made inside
 * a callback return at once, and a shutdown asked for there waits, because the outer step still
 * holds pointers to connections.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex_bandwidth.h"
#include "tarnvex_connection.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_node_replication.h"
#include "tarnvex_packet.h"
#include "tarnvex_private.h"
#include "tarnvex_socket.h"

TVEX_DEFINE_ALLOCATORS(TVex_Control)
TVEX_DEFINE_ALLOCATORS(TVex_Control_Private)

namespace {

constexpr int kLogBufferSize = 1024;

// Returned for unknown ids; zeroed on every such call.
TVex_ConnStats g_noStats;

// The acquire load makes what was written before a matching release store of the pointer visible
// to this thread.
TarnVex_Private* registry() { return g_private.load(std::memory_order_acquire); }

}  // namespace

namespace {

// Reads the clock once for a main-loop step; what runs inside reads stepTime.
class StepClock {
 public:
  explicit StepClock(TVex_Control_Private* control) : m_control(control) {
    // Only the outermost scope reads the clock. A nested one finds the depth above 0 and keeps the
    // time, so one step works with one value of m_stepTime.
    if (m_control->m_stepDepth++ == 0) m_control->m_stepTime = TarnVex::getTime();
  }
  ~StepClock() { --m_control->m_stepDepth; }
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;

 private:
  TVex_Control_Private* m_control;
};

}  // namespace

// ---------------------------------------------------------------------------
// Private part

TVex_Control_Private::TVex_Control_Private(TVex_Control* owner, int buckets)
    : m_stepTime(0),
      m_stepDepth(0),
      m_emptyStream(kReplyStreamSize),
      m_candidates(nullptr),
      m_candidateCapacity(0),
      m_callbackDepth(0),
      m_shutdownPending(false),
      m_incomingFilterForTesting(nullptr),
      m_incomingFilterContext(nullptr),
      m_udpSocket(nullptr),
      m_localSocket(nullptr),
      m_listenerSocket(nullptr),
      m_table(nullptr),
      m_maxHalfOpen(kMaxHalfOpenConnections),
      m_lastConnectionId(0),
      m_classes(true),
      m_registry(this, &m_classes),
      m_controlClassId(0),
      m_owner(owner),
      m_upstreamLimit(3000),
      m_perConnectionLimit(3000),
      m_bandwidthDirty(false),
      m_lastSplitTime(0),
      m_controlId(0),
      m_dropped(0),
      m_lastDropLogTime(0),
      m_dropLogged(false),
      m_listenerRegistered(false),
      m_listenerId(0),
      m_discoverGuard(tvex_platform::localIPv4Interfaces),
      m_simulatedLoss(0.0f),
      m_simulatedLag(0) {
  // A null table is also the mark of a control that has been shut down: shutdown() and the lookups
  // test for it.
  m_table = tvexNew<ConnectionTable>(buckets);
  if (!m_table) log(TVEX_LOG_ERROR, "TVex_Control", "out of memory");
  // The connection control node class holds id 1; the dictionary itself
  // arrives with the class exchange.
  m_controlClassId = m_classes.addLocalClass(kControlNodeClassName, 0);
  // Until TVex_setDebugName() is called, the object's address tells several controls apart in the
  // log.
  char name[32];
  std::snprintf(name, sizeof(name), "%p", static_cast<void*>(this));
  m_debugName = name;
}

TVex_Control_Private::~TVex_Control_Private() {
  shutdown();
  tvexFree(m_candidates);
  m_candidates = nullptr;
}

// May be called again, as the destructor does after an explicit shutdown: m_table is set to null
// last, and a null table ends the call at the top. The connections are deleted without raising
// events.
void TVex_Control_Private::shutdown() {
  if (!m_table) return;
  for (std::int32_t i = 0; i < m_connections.getCount(); ++i) {
    TVex_Connection* c = m_connections.at(std::uint32_t(i));
    // The table finds the entry through the connection's peer address and id, so it must be
    // removed before the connection is deleted.
    m_table->remove(c);
    delete c;
  }
  m_connections.clear();
  m_halfOpenSilent.clear();
  m_halfOpenHeard.clear();
  // Nothing more is sent, lagged or not.
  for (auto* n = m_lagged.first(); n; n = n->next) delete n->data;
  m_lagged.clear();
  TarnVex_Private* reg = registry();
  if (reg) {
    if (m_localSocket) reg->releaseSocket(m_localSocket);
    if (m_udpSocket) reg->releaseSocket(m_udpSocket);
    // The listener holds its own reference, also when it is the UDP socket.
    setListenerEntry(false);
    if (m_listenerSocket) reg->releaseSocket(m_listenerSocket);
  }
  m_localSocket = m_udpSocket = m_listenerSocket = nullptr;
  m_registry.shutdown();
  tvexDelete(m_table);
  m_table = nullptr;
}

void tvexLogPrefixed(std::uint8_t level, const char* prefix, const char* format, va_list args) {
  char line[kLogBufferSize];
  int n = std::snprintf(line, sizeof(line), "%s", prefix);
  if (n < 0) return;
  // snprintf returns the length the prefix would have had uncut. A prefix of 20 characters leaves
  // 1004 bytes for the message; one of 1024 or more leaves none, and the subtraction would wrap
  // without this test.
  if (n < kLogBufferSize) std::vsnprintf(line + n, sizeof(line) - std::size_t(n), format, args);
  logLevelMessage(level, "%s", line);
}

// Builds "[name]: method(): " as the prefix, or just "[name]: " when method is null or empty. The
// level is tested first, so an unwanted line costs no formatting.
void TVex_Control_Private::log(std::uint8_t level, const char* method, const char* format, ...) {
  if (!format || !tvexLogWanted(level)) return;
  // On the stack, as long as a whole line can be: no allocation per call.
  char prefix[kLogBufferSize];
  bool named = method && *method;
  std::snprintf(prefix, sizeof(prefix), "[%s]: %s%s", m_debugName.getText(), named ? method : "", named ? "(): " : "");
  va_list args;
  va_start(args, format);
  tvexLogPrefixed(level, prefix, format, args);
  va_end(args);
}

// Fills *slot with a socket whose control id size is idSize. A socket with another size is refused
// only when that size is already fixed; otherwise it takes ours. On failure *slot is null, and the
// socket it held before has been given back as well.
bool TVex_Control_Private::takeSocket(TVex_Socket** slot, eTVex_AddressType type, std::uint16_t port,
                                      std::int8_t idSize, const char* method, const char* unableText,
                                      const char* mismatchText) {
  TarnVex_Private* reg = registry();
  if (*slot) reg->releaseSocket(*slot);
  *slot = reg->requestSocket(type, port, type == eTVex_AddressUDP);
  if (!*slot) {
    log(TVEX_LOG_ERROR, method, "%s", unableText);
    return false;
  }
  // Ids in headers are read with the socket's size: it must be ours.
  if ((*slot)->getControlIDSize() != idSize && (*slot)->m_controlIDSizeFixed) {
    reg->releaseSocket(*slot);
    *slot = nullptr;
    log(TVEX_LOG_ERROR, method, "%s", mismatchText);
    return false;
  }
  (*slot)->setControlIDSize(idSize);
  return true;
}

void TVex_Control_Private::noteDropped(const TVex_Address& from, const char* reason) {
  ++m_dropped;
  std::uint32_t now = TarnVex::getTime();
  // Counts each drop but limits the log lines. The unsigned difference survives a wrap of the
  // clock: from 0xFFFFFFF0 to 0x10 it is 32 ms. m_dropLogged lets the first line through even when
  // the clock is still below the interval.
  if (m_dropLogged && std::uint32_t(now - m_lastDropLogTime) < kDropLogIntervalMs) return;
  m_dropLogged = true;
  m_lastDropLogTime = now;
  log(TVEX_LOG_VERBOSE, nullptr, "dropped malformed packet from %s: %s (%u dropped so far)", from.toString(), reason,
      unsigned(m_dropped));
}

// Null means that the address kind has no socket here, or that its socket was not set up;
// TVex_Connect() refuses such a peer.
TVex_Socket* TVex_Control_Private::socketFor(const TVex_Address& address) const {
  switch (address.getType()) {
    case eTVex_AddressLocal:
      return m_localSocket;
    case eTVex_AddressUDP:
      return m_udpSocket;
    default:
      return nullptr;
  }
}

std::uint8_t TVex_Control_Private::getControlIdBits() const {
  const TVex_Socket* s = m_udpSocket ? m_udpSocket : m_localSocket;
  return s ? std::uint8_t(s->getControlIDSize()) : 0;
}

// Takes the packet over whatever the result; after false it has been disposed of too, so the
// caller must not touch it.
bool TVex_Control_Private::sendPacket(TVex_Packet* packet) {
  // Stamped at the moment of sending, so a delayed packet goes out with the control id in force
  // then.
  packet->getSourceAddress()->setControlID(m_controlId);
  TVex_Socket* socket = socketFor(*packet->getDestinationAddress());
  if (!socket) {
    delete packet;
    return false;
  }
  // The UDP socket takes the packet in every case; the local socket leaves
  // it with us when no socket has the destination port.
  if (socket->sendPacket(packet)) return true;
  if (socket == m_localSocket) delete packet;
  return false;
}

// Moves the packets of another list to the control's own. One that cannot be kept, because the
// control is shut down or the append fails, is deleted, and the source list ends empty without
// owning anything.
void TVex_Control_Private::adoptLagged(LIST<TVex_Packet*>* lagged) {
  for (auto* n = lagged->first(); n; n = n->next) {
    if (isShutDown() || !m_lagged.append(n->data)) delete n->data;
  }
  lagged->clear();
}

// Sends the packets whose stamp has been reached. With now at 5, a stamp of 0xFFFFFFFB gives a
// difference of 10 and is due, while a stamp of 15 gives -10 and stays in the list.
void TVex_Control_Private::sendDuePackets(LIST<TVex_Packet*>* lagged, std::uint32_t now) {
  auto* n = lagged->first();
  while (n) {
    TVex_Packet* packet = n->data;
    // Wrap-safe: due once now has reached the stamp. The others keep their
    // order; a lag changed meanwhile may leave a later one due first.
    if (std::int32_t(now - packet->getTime()) < 0) {
      n = n->next;
      continue;
    }
    // Unlinked before sending, because sendPacket() takes the packet over and the list must not
    // keep a pointer to it. remove() hands back the node to go on with.
    n = lagged->remove(n);
    // Counted as sent when it was queued; the socket's answer changes nothing.
    sendPacket(packet);
  }
}

TVex_Connection* TVex_Control_Private::findConnection(std::uint32_t id) const {
  if (!m_table || id == 0) return nullptr;
  return m_table->find(nullptr, id);
}

TVex_Connection* TVex_Control_Private::findConnection(const TVex_Address& address) const {
  // The table ignores the id argument when it is given an address.
  return m_table ? m_table->find(&address, 0) : nullptr;
}

// New entries go to the end, so the first silent one is the oldest, which evictSilentHalfOpen()
// relies on. False means the connection is in neither half-open list.
bool TVex_Control_Private::addHalfOpen(TVex_Connection* connection) {
  connection->m_halfOpenEntry = m_halfOpenSilent.append(connection);
  connection->m_halfOpenHeard = false;
  return connection->m_halfOpenEntry != nullptr;
}

void TVex_Control_Private::markHeard(TVex_Connection* connection) {
  auto* heard = m_halfOpenHeard.append(connection);
  // Out of memory: it stays among the silent ones.
  if (!heard) return;
  m_halfOpenSilent.remove(connection->m_halfOpenEntry);
  // Entry and flag must change together with the list: leaveHalfOpen() uses the flag to choose the
  // list that the entry is removed from.
  connection->m_halfOpenEntry = heard;
  connection->m_halfOpenHeard = true;
}

// Does nothing for a connection that is not half-open, so removeConnection() can call it for all
// of them.
void TVex_Control_Private::leaveHalfOpen(TVex_Connection* connection) {
  if (!connection->m_halfOpenEntry) return;
  (connection->m_halfOpenHeard ? m_halfOpenHeard : m_halfOpenSilent).remove(connection->m_halfOpenEntry);
  connection->m_halfOpenEntry = nullptr;
}

namespace {

// The first bit and the type prefix of a connection packet, the read
// position left where it was.
bool isConnectionRequest(TVex_BitStream* bs) {
  // The saved state is put back so that the connection's own handling reads the packet from the
  // same place. A packet too short for a type gives TVEX_PKT_NONE and counts as no request.
  BitStreamState start = bs->getReadState();
  bool sequenced = bs->getBool();
  int type = tvex_wire::readTypePrefix(bs);
  bs->setReadState(start);
  return sequenced && type == TVEX_PKT_REQUEST;
}

}  // namespace

bool TVex_Control_Private::evictSilentHalfOpen() {
  auto* oldest = m_halfOpenSilent.first();
  if (!oldest) return false;
  TVex_Connection* c = oldest->data;
  TVEX_LOG_LIMITED(
      this, log(TVEX_LOG_VERBOSE, "processPacket", "too many connections being set up: the oldest silent one gives way"));
  // Ended as its timeout would end it, except that the application, which
  // accepted it, hears of it; still findable by id during the callback.
  int state = c->getState();
  // A connection already dead or denied is not reported as timed out.
  if (state != TVEX_CONN_DEAD && state != TVEX_CONN_DENIED) raiseEvent(TVEX_CEV_TIMEDOUT, c, nullptr);
  // The pointer is still good after the callback: main-loop calls made in there return at once and
  // a shutdown is put off, so neither has deleted the connection.
  removeConnection(c);
  delete c;
  return true;
}

std::uint32_t TVex_Control_Private::addConnection(TVex_Connection* connection) {
  // Ids are never given twice; 0 names no connection.
  ++m_lastConnectionId;
  // After 0xFFFFFFFF the counter would wrap to 0, which stands for failure and for no connection,
  // and then give old ids again.
  if (m_lastConnectionId == 0) fatalError("TVex_Control: connection ids exhausted");
  // The id must be set before the table files the connection, since its hash is taken from it.
  connection->setId(m_lastConnectionId);
  m_table->add(connection);
  m_connections.append(connection);
  return m_lastConnectionId;
}

// The connection must already carry its new peer address: the table removes the entry by
// oldAddress and files it again under getPeer().
void TVex_Control_Private::rekeyConnection(TVex_Connection* connection, const TVex_Address& oldAddress) {
  if (m_table) m_table->rekey(connection, oldAddress);
}

// Takes the connection out of the lists and indexes but does not delete it. The caller does that
// afterwards, since the table still reads its address and id here.
void TVex_Control_Private::removeConnection(TVex_Connection* connection) {
  leaveHalfOpen(connection);
  if (m_table) m_table->remove(connection);
  m_connections.remove(connection);
}

ConnectionOrder::~ConnectionOrder() { tvexFree(m_items); }

// The array doubles when full: 16 places at first, 32 at the 17th connection. A failed growth is
// fatal, because a connection missing from this list would never be ticked.
void ConnectionOrder::append(TVex_Connection* connection) {
  if (m_count == m_capacity) {
    std::uint32_t grown = m_capacity ? 2 * m_capacity : 16;
    auto* bigger = static_cast<TVex_Connection**>(tvexAlloc(grown * sizeof(TVex_Connection*)));
    if (!bigger) fatalError("TVex_Control: out of memory");
    for (std::uint32_t i = 0; i < m_count; ++i) bigger[i] = m_items[i];
    tvexFree(m_items);
    m_items = bigger;
    m_capacity = grown;
  }
  m_items[m_count++] = connection;
}

// Closes the gap by shifting, which keeps the order. The connection after the removed one lands on
// its index, and the output loop counts on that.
void ConnectionOrder::remove(const TVex_Connection* connection) {
  std::uint32_t at = indexOf(connection, 0);
  if (at == m_count) return;
  for (std::uint32_t i = at + 1; i < m_count; ++i) m_items[i - 1] = m_items[i];
  --m_count;
}

// Tries the hint before searching the whole array, so a connection that has not moved is found at
// once. The count itself, which is no valid index, means not found.
std::uint32_t ConnectionOrder::indexOf(const TVex_Connection* connection, std::uint32_t hint) const {
  if (hint < m_count && m_items[hint] == connection) return hint;
  for (std::uint32_t i = 0; i < m_count; ++i) {
    if (m_items[i] == connection) return i;
  }
  return m_count;
}

// Returns the number in the level even when the buffer is smaller: with 5 connections and a max of
// 3 it writes 3 ids and returns 5. A max of 0 writes nothing and just counts.
std::uint32_t TVex_Control_Private::getConnectionsInLevel(std::uint8_t level, std::uint32_t* ids,
                                                         std::uint32_t max) const {
  if (!m_table) return 0;
  std::uint32_t n = 0;
  for (auto* e = m_table->firstInLevel(level); e; e = e->next, ++n) {
    if (n < max) ids[n] = e->data->getId();
  }
  return n;
}

// On false *stats is left untouched.
bool TVex_Control_Private::getLinkStats(std::uint32_t connectionId, TVex_LinkStats* stats) const {
  TVex_Connection* c = findConnection(connectionId);
  if (!c) return false;
  const TVex_ConnStats& s = c->getStats();
  *stats = TVex_LinkStats{s.packetsReceivedPerSecond, s.packetsSentPerSecond, s.lastReceiveTime};
  return true;
}

// Null once the control is shut down, even though the registry object itself still exists.
TVex_NodeRegistry* tvexNodeRegistryOf(TVex_Control* control) {
  TVex_Control_Private* p = TVex_Control_Private::of(control);
  return p && !p->isShutDown() ? &p->m_registry : nullptr;
}

void TVex_Control_Private::raiseEvent(int event, TVex_Connection* connection, TVex_BitStream* stream) {
  if (event < 0 || event > TVEX_CEV_WRONGVERSION) return;
  // The shared empty stream serves the outermost callback, renewed since the
  // last one may have written to or read from it; a nested one gets its own.
  TVex_BitStream* data = stream;
  TVex_BitStream nested(0);
  if (!data) {
    data = m_callbackDepth == 0 ? &m_emptyStream : &nested;
    TVex_StreamPool::renew(data, kReplyStreamSize);
  }
  std::uint32_t id = connection->getId();
  // Entered after the stream was chosen, since that choice depends on the callback depth outside
  // this event.
  CallbackScope scope(this);
  switch (event) {
    case TVEX_CEV_DISCONNECTED:
    case TVEX_CEV_TIMEDOUT:
    case TVEX_CEV_RESET:
      m_owner->onConnectionClosed(id, event, data);
      // A closed connection that is not local leaves its share of the bandwidth free; the flag is
      // handed to the check for a new split in the next output step.
      if (connection->getPeer().getType() != eTVex_AddressLocal) m_bandwidthDirty = true;
      break;
    case TVEX_CEV_CONNECT_TIMEOUT:
      // Only the side that called TVex_Connect() is waiting for a connect result, so the accepting
      // side is told nothing.
      if (connection->initiatedHere()) m_owner->onConnectResult(id, TVEX_CONNECT_TIMEOUT, data);
      break;
    case TVEX_CEV_UNRESOLVED:
      if (connection->initiatedHere()) m_owner->onConnectResult(id, TVEX_CONNECT_UNRESOLVED, data);
      break;
    case TVEX_CEV_DENIED:
      m_owner->onConnectResult(id, TVEX_CONNECT_DENIED, data);
      break;
    case TVEX_CEV_ACCEPTED:
      m_owner->onConnectResult(id, TVEX_CONNECT_ACCEPTED, data);
      break;
    case TVEX_CEV_SPAWNED:
      m_owner->onConnectionSpawned(id);
      break;
    case TVEX_CEV_DATA:
      m_owner->onDataReceived(id, data);
      break;
    case TVEX_CEV_WRONGVERSION:
      m_owner->onConnectResult(id, TVEX_CONNECT_WRONGVERSION, data);
      break;
    default:
      break;
  }
}

// Borrows the packet: the input loops delete it after the call. A source that is not known can do
// no more than ask for a connection; its other packets are dropped before anything is allocated.
void TVex_Control_Private::processPacket(TVex_Packet* packet) {
  if (m_incomingFilterForTesting && !m_incomingFilterForTesting(packet, m_incomingFilterContext)) return;
  // Broadcasts are handled before the lookup, so they neither reach a connection nor create one.
  if (packet->m_broadcast != 0) {
    handleBroadcast(packet);
    return;
  }
  // The address includes the sender's control id, so controls sharing one host and port count as
  // different peers.
  TVex_Connection* known = findConnection(*packet->getSourceAddress());
  TVex_BitStream* bs = packet->getData();
  if (known) {
    // A resent request tells nothing of whether the peer got our answer:
    // a spoofed source can send it just as well.
    if (known->m_halfOpenEntry && !known->m_halfOpenHeard && !isConnectionRequest(bs)) markHeard(known);
    known->handlePacket(packet, false);
    return;
  }
  TVEX_LOG_LIMITED(this, log(TVEX_LOG_VERBOSE, nullptr, "incoming packet from unknown source"));
  // Cheap checks before anything is allocated: the first bit must be that
  // of a sequenced packet and its prefix that of a request.
  if (!isConnectionRequest(bs)) return;
  bool full = getHalfOpenCount() >= m_maxHalfOpen;
  // At the limit a new request may displace a silent connection, never one that has been heard.
  // With a limit of 100 and 3 silent ones, a valid request replaces the oldest of the 3; with none
  // silent it is dropped here.
  if (full && m_halfOpenSilent.getCount() == 0) {
    TVEX_LOG_LIMITED(
        this, log(TVEX_LOG_VERBOSE, "processPacket", "dropped connection request: too many connections being set up"));
    return;
  }
  TVex_Connection* c = new TVex_Connection(this);
  if (!c) {
    log(TVEX_LOG_ERROR, "processPacket", "out of memory accepting new connection");
    return;
  }
  // The peer must be set before addConnection() files the connection by it. A request that is
  // refused below was never filed, so deleting the object is enough.
  c->setPeer(*packet->getSourceAddress());
  if (!c->acceptRequest(packet)) {
    delete c;
    return;
  }
  // Only a valid request takes an entry's place.
  if (full) evictSilentHalfOpen();
  const TVex_Address& peer = c->getPeer();
  if (peer.getType() == eTVex_AddressUDP) {
    const char* host = peer.getAddressHostname();
    TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, nullptr, "incoming connection request from UDP: %s (control id: %d)",
                               host ? host : peer.getAddressIP(), int(peer.getControlID())));
  } else if (peer.getType() == eTVex_AddressLocal) {
    TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, nullptr, "incoming connection request from LOCAL: %d (control id: %d)",
                               int(peer.getPort()), int(peer.getControlID())));
  }
  std::uint32_t id = addConnection(c);
  if (!addHalfOpen(c)) {
    log(TVEX_LOG_ERROR, "processPacket", "out of memory accepting new connection");
    removeConnection(c);
    delete c;
    return;
  }
  // Marks that the application's answer is outstanding. answerRequest() goes ahead only in this
  // state, so a connection that the callback moved on gets no second answer.
  c->setState(TVEX_CONN_ANSWERING);
  TVex_BitStream* reply = new TVex_BitStream(kReplyStreamSize);
  if (!reply) {
    log(TVEX_LOG_ERROR, "processPacket", "out of memory accepting new connection");
    // Already filed, so it is not deleted here: the output loop removes dead connections.
    c->setState(TVEX_CONN_DEAD);
    return;
  }
  bool accept;
  {
    CallbackScope scope(this);
    accept = m_owner->onConnectionRequest(id, bs, reply);
  }
  // Goes by id rather than by pointer, so that answerRequest() looks the connection up again after
  // the callback.
  answerRequest(id, accept, reply);
}

// Takes reply over: it is passed on with the answer, or deleted when the connection is gone or no
// longer waits for one.
void TVex_Control_Private::answerRequest(std::uint32_t id, bool accept, TVex_BitStream* reply) {
  TVex_Connection* c = findConnection(id);
  if (!c || c->getState() != TVEX_CONN_ANSWERING) {
    delete reply;
    return;
  }
  c->setState(accept ? TVEX_CONN_REQUESTED : TVEX_CONN_DENIED);
  c->sendAnswer(accept ? TVEX_PKT_ACCEPT : TVEX_PKT_DENY, reply);
}

// ---------------------------------------------------------------------------
// Public control

TVex_Control::TVex_Control() : m_private(nullptr) {
  m_private = new TVex_Control_Private(this, kConnectionBuckets);
  if (!m_private) fatalError("TVex_Control(): out of memory");
}

TVex_Control::~TVex_Control() {
  if (!m_private) return;
  // The peers are not told: the connections go before any output step.
  delete m_private;
  m_private = nullptr;
}

void TVex_Control::Shutdown() {
  if (!m_private) return;
  // The callers up the stack still use connections, sockets and the table. The flag is acted on at
  // the end of TVex_processInput() or TVex_processOutput(), after their loops are done.
  if (m_private->m_callbackDepth > 0) {
    m_private->m_shutdownPending = true;
    return;
  }
  m_private->shutdown();
}

bool TVex_Control::TVex_initSockets(bool udp, std::uint16_t udpPort, std::uint16_t localPort, std::uint8_t idBits) {
  TVex_Control_Private* p = m_private;
  TarnVex_Private* reg = registry();
  if (!p || p->isShutDown() || !reg) return false;
  // Wider ids would overflow the id arithmetic of the headers.
  if (idBits > kMaxControlIdBits) {
    p->log(TVEX_LOG_ERROR, "initSockets", "control id size %d is above %d", int(idBits), int(kMaxControlIdBits));
    return false;
  }
  // Port 0 means that no local socket is asked for, and one already open stays as it is. A local
  // socket opened here is also kept when the UDP part below fails.
  if (localPort != 0) {
    char mismatch[96];
    std::snprintf(mismatch, sizeof(mismatch),
                  "SocketLocal already initialized with a different controlIDsize: port: %d size: %d", int(localPort),
                  int(idBits));
    if (!p->takeSocket(&p->m_localSocket, eTVex_AddressLocal, localPort, std::int8_t(idBits), "initSockets",
                       "unable to create localhost socket", mismatch)) {
      return false;
    }
  }
  if (!udp) return true;
  if (!p->takeSocket(&p->m_udpSocket, eTVex_AddressUDP, udpPort, std::int8_t(idBits), "initSockets",
                     "unable to create UDP socket", "SocketUDP already initialized with a different controlIDsize")) {
    return false;
  }
  // Answers must name the port of the UDP socket now in use.
  if (p->m_listenerRegistered) {
    p->setListenerEntry(false);
    p->setListenerEntry(true);
  }
  return true;
}

void TVex_Control::TVex_setControlID(std::uint8_t id) {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown()) return;
  if (p->m_udpSocket) {
    int size = p->m_udpSocket->getControlIDSize();
    // With a size of 3 bits the ids 0 to 7 fit and 8 is refused; the old id then stays in force.
    if (std::uint32_t(id) >= (1u << size)) {
      p->log(TVEX_LOG_WARNING, "setControlIDSize", "id does not fit into control_id_size: %d", int(id));
      return;
    }
  }
  // Only a registered listener moves: an unregistered one stays silent.
  bool listening = p->m_listenerRegistered;
  // The entry is taken out while the old id still applies and made again once the new one is set.
  if (listening) p->setListenerEntry(false);
  p->m_controlId = id;
  if (listening) p->setListenerEntry(true);
}

void TVex_Control::TVex_processInput(eTVex_BlockMode mode) {
  TVex_Control_Private* p = m_private;
  // A nested main-loop call from a callback would walk state the outer call holds.
  if (!p || p->isShutDown() || p->m_callbackDepth > 0) return;
  {
  StepClock clock(p);
  TVex_RegistryStep step(&p->m_registry);
  if (p->m_localSocket) {
    // Socket and control id are read afresh on each round, because a callback run by
    // processPacket() may change them.
    while (p->m_localSocket && p->m_localSocket->hasPacket(true, p->m_controlId)) {
      TVex_Packet* packet = p->m_localSocket->getPacket(p->m_controlId);
      if (!packet) break;
      p->processPacket(packet);
      delete packet;
    }
  }
  if (p->m_udpSocket) {
    // Blocking waits once for a packet, then takes what is there.
    bool dontWait = mode != eTVex_Block;
    while (p->m_udpSocket && p->m_udpSocket->hasPacket(dontWait, p->m_controlId)) {
      // The step's time is that after the wait.
      if (!dontWait) p->m_stepTime = TarnVex::getTime();
      // Just the first check may block; the rest empty the socket without waiting, so the call
      // returns once nothing is left.
      dontWait = true;
      TVex_Packet* packet = p->m_udpSocket->getPacket(p->m_controlId);
      if (!packet) break;
      p->processPacket(packet);
      delete packet;
    }
  }
  // A listener on the UDP socket's port is that socket, read above.
  while (p->m_listenerSocket && p->m_listenerSocket != p->m_udpSocket &&
         p->m_listenerSocket->hasPacket(true, p->m_controlId)) {
    TVex_Packet* packet = p->m_listenerSocket->getPacket(p->m_controlId);
    if (!packet) break;
    p->processPacket(packet);
    delete packet;
  }
  }
  // Done after the block above has closed, so that the step objects, which point into this control
  // and its registry, have ended before both are torn down.
  if (p->m_shutdownPending) {
    p->m_shutdownPending = false;
    p->shutdown();
  }
}

// The replicators get the caller's time, while code that reads m_stepTime sees the clock value
// taken here.
void TVex_Control::TVex_processReplicators(std::uint32_t time) {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown() || p->m_callbackDepth > 0) return;
  StepClock clock(p);
  tvexProcessNodeReplicators(&p->m_registry, time);
}

void TVex_Control::TVex_processOutput() {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown() || p->m_callbackDepth > 0) return;
  {
  StepClock clock(p);
  // Comes before the ticks, so the connections write this round's packets after a new split has
  // been made.
  if (bandwidthSplitDue(p->m_bandwidthDirty, p->m_stepTime, p->m_lastSplitTime)) p->distributeBandwidth();
  TVex_RegistryStep step(&p->m_registry);
  // What changed since the last step is marked on every link before any
  // connection writes its packet.
  tvexCheckNodeReplicatorStates(&p->m_registry);
  p->postSyncRequests();
  p->m_registry.beginPackRound();
  // Connections added meanwhile (at the end) are ticked in this pass too.
  constexpr std::uint32_t kAhead = 8;
  ConnectionOrder& all = p->m_connections;
  // The index moves on only past a connection that stays. If c was at 3 and its callback removed
  // one before it, the hint fails, the search finds c at 2, and the loop goes on at 3 with the
  // connection that follows it.
  for (std::uint32_t i = 0; i < std::uint32_t(all.getCount());) {
    // Fetches the idle state of a connection eight places ahead, so that it may be in the cache
    // when idleAt() asks for it. The test keeps the index inside the list.
    if (i + kAhead < std::uint32_t(all.getCount())) all.at(i + kAhead)->prefetchIdleState();
    TVex_Connection* c = all.at(i);
    if (c->idleAt(p->m_stepTime)) {
      ++i;
      continue;
    }
    c->tick();
    // A callback may have added or removed others before this one.
    i = all.indexOf(c, i);
    if (i == std::uint32_t(all.getCount())) continue;
    // A connection is deleted here, after its own tick has returned, and not inside it. The index
    // stays, since the next connection moves into this place.
    if (c->getState() == TVEX_CONN_DEAD) {
      p->removeConnection(c);
      delete c;
    } else {
      ++i;
    }
  }
  p->m_registry.endPackRound();
  // Runs after the loop, so that packets delayed during the ticks and already due leave in the
  // same step.
  p->sendDuePackets(&p->m_lagged, p->m_stepTime);
  }
  if (p->m_shutdownPending) {
    p->m_shutdownPending = false;
    p->shutdown();
  }
}

// Takes data over whatever happens. Returns the new connection's id, or 0 on failure; a returned
// id means that the attempt has begun, and its outcome comes through onConnectResult().
std::uint32_t TVex_Control::TVex_Connect(const TVex_Address& peer, TVex_BitStream* data) {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown()) {
    delete data;
    return 0;
  }
  if (!p->socketFor(peer)) {
    p->log(TVEX_LOG_WARNING, "TVex_Connect", "no socket for the address type of %s", peer.toString());
    delete data;
    return 0;
  }
  // A second connection to one peer would never get its answer and would
  // reset the first one at the peer.
  if (p->findConnection(peer)) {
    p->log(TVEX_LOG_WARNING, "TVex_Connect", "already connected to %s", peer.toString());
    delete data;
    return 0;
  }
  TVex_Connection* c = new TVex_Connection(p);
  if (!c) {
    delete data;
    return 0;
  }
  c->setPeer(peer);
  std::uint32_t id = p->addConnection(c);
  // A failed connect() leaves data with us, so it is deleted here, and the filing done above has
  // to be undone before the connection goes.
  if (!c->connect(data)) {
    p->removeConnection(c);
    delete c;
    delete data;
    return 0;
  }
  return id;
}

// Takes data over, also when the id is unknown. The connection is not removed here but by the
// output loop once it is dead.
bool TVex_Control::TVex_Disconnect(std::uint32_t id, TVex_BitStream* data) {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  if (!c) {
    delete data;
    return false;
  }
  c->disconnect(data, true);
  return true;
}

void TVex_Control::TVex_disconnectAll(TVex_BitStream* data) {
  TVex_Control_Private* p = m_private;
  if (p && !p->isShutDown()) {
    for (std::int32_t i = 0; i < p->m_connections.getCount(); ++i) {
      // disconnect() takes its stream over, so each connection gets a copy and the original is
      // deleted after the loop.
      p->m_connections.at(std::uint32_t(i))->disconnect(data ? data->Duplicate() : nullptr, true);
    }
  }
  delete data;
}

// Gives data up to the connection, or deletes it when the id is unknown; either way the caller no
// longer owns it.
bool TVex_Control::TVex_sendData(std::uint32_t id, TVex_BitStream* data, eTVex_SendMode mode) {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  if (!c || !data) {
    delete data;
    return false;
  }
  return c->sendData(data, mode);
}

void TVex_Control::TVex_requestDownstreamLimit(std::uint32_t id, std::uint16_t packetsPerSecond,
                                               std::uint16_t bytesPerPacket) {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  if (c) c->requestDownstreamLimit(packetsPerSecond, bytesPerPacket);
}

std::uint32_t TVex_Control::TVex_registerClass(const char* name, std::uint32_t flags) {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown()) return 0;
  return p->m_classes.registerClass(name, flags);
}

std::uint32_t TVex_Control::TVex_getClassID(const char* name) {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown()) return 0;
  std::uint32_t id = p->m_classes.findClass(name);
  if (!id) p->log(TVEX_LOG_WARNING, "TVex_getClassID", "unknown class: %s ", name ? name : "");
  return id;
}

TVex_Node* TVex_Control::TVex_getNode(std::uint32_t networkId) {
  TVex_Control_Private* p = m_private;
  return p && !p->isShutDown() ? p->m_registry.getNode(networkId) : nullptr;
}

bool TVex_Control::TVex_requestTarnMode(std::uint32_t id, std::uint8_t level) {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  return c && c->requestTarnMode(level);
}

void* TVex_Control::TVex_getUserData(std::uint32_t id) {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  return c ? c->getUserData() : nullptr;
}

void TVex_Control::TVex_setUserData(std::uint32_t id, void* data) {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  if (c) c->setUserData(data);
}

void TVex_Control::TVex_simulateLag(std::uint32_t id, std::uint32_t ms) {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown()) return;
  // No connection has id 0, so it stands for the control's own setting here and in
  // TVex_simulateLoss().
  if (id == 0) {
    p->m_simulatedLag = ms;
    return;
  }
  TVex_Connection* c = p->findConnection(id);
  if (c) c->setSimulatedLag(ms);
}

void TVex_Control::TVex_simulateLoss(std::uint32_t id, float fraction) {
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown()) return;
  if (id == 0) {
    p->m_simulatedLoss = fraction;
    return;
  }
  TVex_Connection* c = p->findConnection(id);
  if (c) c->setSimulatedLoss(fraction);
}

// The reference points into the connection and is good only while that exists. For an unknown id
// it is one shared object, zeroed again on each such call, so a caller that wants to keep the
// values should copy them.
const TVex_ConnStats& TVex_Control::TVex_getConnectionStats(std::uint32_t id) const {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  if (c) return c->getStats();
  std::memset(&g_noStats, 0, sizeof(g_noStats));
  return g_noStats;
}

// The pointer leads into the connection itself and must not be kept beyond its life.
const TVex_Address* TVex_Control::TVex_getPeer(std::uint32_t id) const {
  TVex_Connection* c = m_private ? m_private->findConnection(id) : nullptr;
  return c ? &c->getPeer() : nullptr;
}

// Reads the clock directly, so inside a callback it may be later than the step time that the
// connections work with.
std::uint32_t TVex_Control::TVex_getCurrentTime() const { return TarnVex::getTime(); }

// A null name becomes an empty one, and log lines then begin with "[]: ".
void TVex_Control::TVex_setDebugName(const char* name) {
  if (m_private) m_private->m_debugName = name ? name : "";
}

// The caller owns the stream until it passes it to a call that takes it over.
TVex_BitStream* TVex_Control::TVex_createBitStream() {
  logLevelMessage(TVEX_LOG_WARNING, "TVex_Control::TVex_createBitStream is deprecated. Just 'new TVex_BitStream' instead.");
  return new TVex_BitStream(kReplyStreamSize);
}

void TVex_Control::TVex_deleteBitStream(TVex_BitStream* stream) {
  logLevelMessage(TVEX_LOG_WARNING, "TVex_Control::TVex_deleteBitStream is deprecated. Just 'delete bs' instead.");
  delete stream;
}
