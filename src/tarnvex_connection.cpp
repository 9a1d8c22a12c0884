/*
 * Runs one end of a link over datagrams: it numbers packets, acknowledges the peer's, sends lost
 * content again and hands ordered messages over in sequence. Outgoing work starts in tick, which
 * queues packets through createPacket and lets flushQueue pass them to sendPacket and
 * sendRawPacket. Incoming datagrams enter through handlePacket, whose acknowledgement field goes
 * by way of readAcks and ackResult to resolvePacket, where a number counts as delivered or lost.
 * Both directions share the per-number arrays and m_state, which decides what may be sent and
 * which packets are obeyed. setPeer must have found a socket before any packet can be made.
 */
#include "tarnvex_connection.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_packet.h"
#include "tarnvex_string.h"
#include "tarnvex_socket.h"

using namespace tvex_wire;

TVEX_DEFINE_ALLOCATORS(TVex_Connection)
TVEX_DEFINE_POOLED_ALLOCATORS(AppDataEntry, eTVex_PoolAppData)
TVEX_DEFINE_POOLED_ALLOCATORS(OrderedHold, eTVex_PoolHold)
TVEX_DEFINE_POOLED_ALLOCATORS(QueuedPacket, eTVex_PoolQueued)

namespace {

constexpr std::uint16_t kControlNodeUpdatePriority = 32000;
// Compared with <=, so the counters roll once 1000 ms or more have passed.
constexpr std::uint32_t kStatsRollMs = 999;
// A mark's inFlight is 0 for a number not used so far, kInFlight from the writing of its header,
// and kResolved once its fate is known. ackResult acts on kInFlight alone, while readAcks takes
// any nonzero value as proof that the number was used.
constexpr std::uint8_t kInFlight = 1;
constexpr std::uint8_t kResolved = 255;
constexpr std::size_t kLogPrefixBytes = 1024;

// Every stream the connection drops goes back to the pool.
void deleteStream(TVex_BitStream*& bs) {
  TVex_StreamPool::give(bs);
  // Nulls the caller's own pointer, so a slot or member that is released here and visited again
  // later does not give the same stream back twice.
  bs = nullptr;
}

// Splits a bit offset into the bit within its byte and the byte index: offset 21 gives 5 and 2.
BitStreamState stateAt(std::uint32_t bits) {
  return BitStreamState{std::uint16_t(bits % 8u), std::uint16_t(bits / 8u)};
}

}  // namespace

// m_windowBase and m_lastReceived start at -1 for "nothing numbered yet" and "nothing received
// yet"; the first header written moves the base to 0. The candidate buffer is the control's when
// there is one, which is why the destructor frees m_ownCandidates and not m_candidates.
TVex_Connection::TVex_Connection(TVex_Control_Private* control)
    : m_ppsInUse(kDefaultPacketsPerSecond),
      m_bppInUse(kDefaultBytesPerPacket),
      m_ppsAskedByPeer(kDefaultPacketsPerSecond),
      m_bppAskedByPeer(kDefaultBytesPerPacket),
      m_ppsAskedOfPeer(kDefaultPacketsPerSecond),
      m_bppAskedOfPeer(kDefaultBytesPerPacket),
      m_rateRequestSent(false),
      m_sendBudget(0),
      m_lastBudgetTime(0),
      m_nextOrdered(0),
      m_expectedOrdered(0),
      m_orderedInFlight(0),
      m_classIdWidth(0),
      m_control(control),
      m_socket(nullptr),
      m_id(0),
      m_controlNode(nullptr),
      m_destroying(false),
      m_nextSeq(0),
      m_currentSeq(0),
      m_lastReceived(-1),
      m_windowBase(-1),
      m_simulatedLag(0),
      m_simulatedLoss(0.0f),
      m_stats(),
      m_timeoutArmed(false),
      m_state(TVEX_CONN_NEW),
      m_pending(nullptr),
      m_initiatedHere(0),
      m_currentTarnLevel(0),
      m_requestedTarnLevel(kNoTarnLevel),
      m_pendingSyncs(0),
      m_classMismatch(false),
      m_syncPriority(-1),
      m_userData(nullptr),
      m_ownCandidates(nullptr),
      m_ownCandidateCapacity(0),
      m_candidates(control ? control->m_candidates : m_ownCandidates),
      m_candidateCapacity(control ? control->m_candidateCapacity : m_ownCandidateCapacity),
      m_oversizeLogTime(0),
      m_oversizeLogged(false),
      m_reannounceLogged(false),
      m_missingAnnounceDataLogged(false) {
  // A slot of type TVEX_PKT_NONE is ignored by resolvePacket, and a reportedNumber of -1 matches
  // no window base, so untouched numbers can be visited without effect.
  for (int i = 0; i < kSeqCount; ++i) {
    m_slots[i] = PacketSlot{nullptr, 0, nullptr, TVEX_PKT_NONE, 0, nullptr};
    m_received[i] = 0;
    m_marks[i] = SendMark{0, -1, 0};
    m_sendTimes[i] = 0;
    m_receiveTimes[i] = 0;
    m_seqHeaderBits[i] = 0;
  }
}

// Repeated calls keep the existing node, so both the requesting and the accepting path can call
// this without checking. Levels, privacy and priority are set here, before either path registers
// the node.
void TVex_Connection::makeControlNode() {
  // Made only when the link needs it (the client's first request, the
  // server's spawn): a request that never completes costs no node.
  if (m_controlNode) return;
  m_controlNode = new TVex_Node;
  if (!m_controlNode) {
    log(TVEX_LOG_ERROR, "out of memory(cn)");
    return;
  }
  TVex_Node_Private::of(m_controlNode)->flags |= TVEX_NODEFLAG_CONNECTIONNODE;
  for (int level = kFirstTarnLevel; level <= kLastTarnLevel; ++level) m_controlNode->applyForTarnLevel(std::uint8_t(level));
  m_controlNode->setPrivate(true);
  m_controlNode->setMustSync(true, 0);
  m_controlNode->setUpdatePriority(kControlNodeUpdatePriority);
}

TVex_Connection::~TVex_Connection() {
  // Must be set before the loop below: resolvePacket then just releases what a slot holds, instead
  // of raising events for a connection that is going away.
  m_destroying = true;
  // Result 1 reports the node records of sent packets as delivered. Slots that were numbered but
  // not sent have no type and are skipped here; the later loop settles their records.
  for (int i = 0; i < kSeqCount; ++i) resolvePacket(1, i, false);
  for (auto* n = m_appData.first(); n;) {
    AppDataEntry* e = n->data;
    n = n->next;
    deleteStream(e->stream);
    delete e;
  }
  m_appData.clear();
  for (auto* n = m_held.first(); n; n = n->next) {
    delete n->data->stream;
    delete n->data;
  }
  m_held.clear();
  for (auto* n = m_outgoing.first(); n;) {
    QueuedPacket* q = n->data;
    n = n->next;
    freeQueued(q);
  }
  m_outgoing.clear();
  // Counted as sent already: they still leave when due.
  if (m_control) {
    m_control->adoptLagged(&m_lagList);
  } else {
    for (auto* n = m_lagList.first(); n; n = n->next) delete n->data;
    m_lagList.clear();
  }
  deleteStream(m_pending);
  for (int i = 0; i < kSeqCount; ++i) {
    deleteStream(m_slots[i].kept);
    deleteStream(m_slots[i].copy);
    // A data packet written but never sent.
    if (m_slots[i].nodes) resolveNodeRecord(m_slots[i].nodes, true);
    m_slots[i].nodes = nullptr;
  }
  tvexFree(m_ownCandidates);
  m_ownCandidates = nullptr;
  delete m_controlNode;
  m_controlNode = nullptr;
  // Skipped while the id is still 0, its initial value, since the registry then has no number to
  // be told about.
  if (m_control && m_id) m_control->m_registry.connectionDestroyed(m_id);
}

// Frees whatever the entry still owns. sendPacket nulls the packet it takes, and the kept stream
// when that moves into a slot, so calling this afterwards does not touch what was handed on.
void TVex_Connection::freeQueued(QueuedPacket* q) {
  if (!q) return;
  delete q->packet;
  deleteStream(q->header);
  deleteStream(q->kept);
  delete q;
}

void TVex_Connection::log(std::uint8_t level, const char* format, ...) {
  if (!format || !tvexLogWanted(level)) return;
  // On the stack: a line filtered out by its level costs no allocation. No
  // line is longer than the log's own buffer, which the prefix cannot pass.
  char prefix[kLogPrefixBytes];
  std::snprintf(prefix, sizeof(prefix), "[%s/%u]: ", m_control ? m_control->getDebugName() : "", unsigned(m_id));
  va_list args;
  va_start(args, format);
  tvexLogPrefixed(level, prefix, format, args);
  va_end(args);
}

// The socket follows from the peer's address and is null without a control. createPacket refuses
// to build anything while it is null, so this has to run before the first packet.
TVex_Socket* TVex_Connection::setPeer(const TVex_Address& peer) {
  m_peer = peer;
  m_socket = m_control ? m_control->socketFor(m_peer) : nullptr;
  return m_socket;
}

// With a control, each stamp taken in one step has the same value, so ages computed within a tick
// agree with each other. Without one, the clock is read on each call.
std::uint32_t TVex_Connection::stepNow() const { return m_control ? m_control->stepTime() : TarnVex::getTime(); }

// The stamp doubles as the start of the silence timeout, so connecting code calls this too,
// although nothing has been received at that point.
void TVex_Connection::armTimeout(std::uint32_t now) {
  m_stats.lastReceiveTime = now;
  m_timeoutArmed = true;
}

// On true the connection owns data, held in m_pending until a request carries it. On false the
// caller still owns it. A peer with a host name and no IP goes through an asynchronous look-up
// first, and tick sends the request when that is done.
bool TVex_Connection::connect(TVex_BitStream* data) {
  if (m_peer.getType() == eTVex_AddressUDP) {
    const char* host = m_peer.getAddressHostname();
    log(TVEX_LOG_INFO, "connecting to UDP: %s (control id: %d)", host ? host : m_peer.getAddressIP(),
        int(m_peer.getControlID()));
  } else if (m_peer.getType() == eTVex_AddressLocal) {
    log(TVEX_LOG_INFO, "connecting to LOCAL: %d (control id: %d)", int(m_peer.getPort()), int(m_peer.getControlID()));
  }
  bool lookup = false;
  if (m_peer.getType() == eTVex_AddressUDP && m_peer.getIP() == 0) {
    if (!m_peer.getAddressHostname()) return false;
    if (!m_peer.resolveHostname(true, 0)) return false;
    lookup = true;
  }
  deleteStream(m_pending);
  m_initiatedHere = 1;
  m_state = TVEX_CONN_RESOLVING;
  m_pending = data;
  // The timeout runs from here, so a look-up that never ends still gives
  // the application its timeout result.
  armTimeout(TarnVex::getTime());
  if (lookup) return true;
  if (!sendConnectRequest(false)) {
    // Forgotten rather than freed: the caller keeps data after a failure, as with the earlier
    // false returns.
    m_pending = nullptr;
    m_state = TVEX_CONN_NEW;
    m_timeoutArmed = false;
    return false;
  }
  return true;
}

// With again false this is the first request of an attempt, which also resets the id translations
// and registers the control node. With again true it replaces a request reported lost, and that
// set-up must stay as it is. It fails only when no packet can be made, and m_pending is then
// untouched.
bool TVex_Connection::sendConnectRequest(bool again) {
  log(TVEX_LOG_VERBOSE, "preparing connection request");
  QueuedPacket* out = createPacket(TVEX_PKT_REQUEST, TVEX_KIND_SEQUENCED);
  if (!out) return false;
  TVex_BitStream* bs = out->packet->getData();
  std::uint32_t classes = m_control ? m_control->getClassCount() : 0;
  m_classIdWidth = bitLength(classes);
  ConnectRequest req{kProtocolVersion, false, std::uint16_t(m_ppsAskedOfPeer), std::uint16_t(m_bppAskedOfPeer),
                     m_classIdWidth, m_control ? m_control->m_controlId : std::uint8_t(0)};
  writeConnectRequest(bs, req, m_control ? m_control->getControlIdBits() : 0);
  // The request already carries the asked rates, so makePacedPacket need not send a separate rate
  // request after the link is established. requestDownstreamLimit clears the flag again if the
  // wishes change.
  m_rateRequestSent = true;
  if (m_pending && !bs->addBitStream(m_pending, false)) log(TVEX_LOG_ERROR, "unable to attach request");
  // Restarts the timeout once, when leaving the look-up state, so that a slow look-up does not eat
  // into the time for an answer. A repeated request finds the state already at REQUESTED and does
  // not prolong the wait.
  if (m_state == TVEX_CONN_RESOLVING) armTimeout(TarnVex::getTime());
  m_state = TVEX_CONN_REQUESTED;
  // The payload moves to the queued packet and from there to its slot. If the request is lost,
  // resolvePacket puts it back into m_pending for the next one.
  out->kept = m_pending;
  m_pending = nullptr;
  log(TVEX_LOG_VERBOSE, "connection request queued for sending");
  m_initiatedHere = 1;
  if (again) return true;
  // Fresh translations: only the control node class is known before the
  // class exchange.
  m_nodeIds.clear();
  m_classIds.clear();
  // This class maps to itself, so the control node can be matched before any other class id has
  // been exchanged.
  if (m_control) mapClass(m_control->getControlNodeClassId(), m_control->getControlNodeClassId());
  makeControlNode();
  if (m_controlNode && m_control && !m_controlNode->getControl()) {
    // This side registers the node as proxy under the same class and m_id with which
    // registerControlNode registers the authority on the accepting side.
    m_controlNode->registerNodeByTag(m_control->getControlNodeClassId(), m_id, eTVex_RoleProxy, m_control->m_owner);
    m_controlNode->setOwner(m_id, true);
    log(TVEX_LOG_VERBOSE, "registered connection control node");
  }
  return true;
}

// Judges the first packet of a new connection; the control drops the connection on false. The
// header must go first, because handlePacket records the packet's number for later acknowledgement
// and leaves the stream at the request body.
bool TVex_Connection::acceptRequest(TVex_Packet* packet) {
  if (!handlePacket(packet, true)) return false;
  m_peer = *packet->getSourceAddress();
  TVex_BitStream* bs = packet->getData();
  ConnectRequest req{};
  RequestReadResult r = readConnectRequest(bs, &req, m_control ? m_control->getControlIdBits() : 0);
  if (r == kRequestBadMagic) return false;
  if (r == kRequestWrongVersion) {
    // The control discards this connection right after: send the answer now.
    if (createPacket(TVEX_PKT_WRONGVERSION, TVEX_KIND_SEQUENCED)) flushQueue();
    return false;
  }
  if (r == kRequestShort) {
    TVEX_LOG_LIMITED(this, log(TVEX_LOG_VERBOSE, "dropped short connection request from %s", m_peer.toString()));
    return false;
  }
  // The header's source id is what later packets are matched by.
  if (req.controlId != packet->getSourceAddress()->getControlID()) {
    TVEX_LOG_LIMITED(
        this, log(TVEX_LOG_VERBOSE, "dropped connection request whose control id %d differs from its header's %d",
                  int(req.controlId), int(packet->getSourceAddress()->getControlID())));
    return false;
  }
  // Both the asked and the used values are set from clamped figures, so a request naming extreme
  // rates still gives a rate within the limits from the first paced packet on.
  m_ppsAskedByPeer = m_ppsInUse = std::int16_t(clampPacketsPerSecond(req.packetsPerSecond));
  m_bppAskedByPeer = m_bppInUse = std::int16_t(clampBytesPerPacket(req.bytesPerPacket));
  m_classIdWidth = req.classIdWidth;
  m_peer.setControlID(req.controlId);
  if (m_control) m_control->markBandwidthDirty();
  m_initiatedHere = 0;
  // The accepting side translates nothing.
  m_nodeIds.clear();
  m_classIds.clear();
  return true;
}

// Runs when the peer has acknowledged our accept, not when the accept is sent. It does nothing
// without a control or when the node is already registered.
void TVex_Connection::registerControlNode() {
  makeControlNode();
  if (!m_controlNode || !m_control || m_controlNode->getControl()) return;
  m_controlNode->registerNodeByTag(m_control->getControlNodeClassId(), m_id, eTVex_RoleAuthority, m_control->m_owner);
  log(TVEX_LOG_VERBOSE, "registered connection control node");
}

// Takes ownership of data on each path. A graceful close only marks the state and parks data in
// m_pending; makePacedPacket writes the packet on a later turn. An ungraceful one goes straight to
// DEAD and the peer is told nothing. Once a close has begun, further calls have no effect beyond
// freeing data.
void TVex_Connection::disconnect(TVex_BitStream* data, bool graceful) {
  if (m_state == TVEX_CONN_DEAD || m_state == TVEX_CONN_CLOSING || m_state == TVEX_CONN_CLOSE_SENT ||
      m_state == TVEX_CONN_CLOSED) {
    delete data;
    return;
  }
  log(TVEX_LOG_INFO, "disconnect requested by application");
  // Before anything is established there is no one to tell: a disconnect
  // packet would go to an unresolved address or to a peer that ignores it.
  if (!graceful || m_state == TVEX_CONN_NEW || m_state == TVEX_CONN_ANSWERING || m_state == TVEX_CONN_RESOLVING) {
    m_state = TVEX_CONN_DEAD;
    delete data;
    return;
  }
  m_state = TVEX_CONN_CLOSING;
  delete m_pending;
  m_pending = data;
}

// Takes ownership of data even when it returns false. True means queued, not sent: packAppData
// picks the entry up once the link is connected and the pacing allows it.
bool TVex_Connection::sendData(TVex_BitStream* data, eTVex_SendMode mode) {
  if (!data) return false;
  // Reliable data travels ordered only: ordering is the stronger promise.
  // Delivery notification exists for replicator events, not for messages.
  if (mode == eTVex_ReliableUnordered) mode = eTVex_ReliableOrdered;
  if (mode != eTVex_ReliableOrdered && mode != eTVex_Unreliable) {
    log(TVEX_LOG_WARNING, "send mode %d is not available for application data - refused", int(mode));
    delete data;
    return false;
  }
  // Refused now, it cannot wait in the queue for ever in front of the rest.
  std::uint32_t idBits = m_control ? m_control->getControlIdBits() : 0;
  // Addressing bits counted against the datagram: with 4 id bits, a UDP peer costs 1 + 2 * 4 = 9
  // bits and any other peer 4.
  std::uint32_t headerBits = m_peer.getType() == eTVex_AddressUDP ? 1u + 2u * idBits : idBits;
  if (!appDataFits(data->getBitCount(), headerBits, mode == eTVex_ReliableOrdered)) {
    log(TVEX_LOG_ERROR, "application data of %u bits does not fit in a datagram - refused", unsigned(data->getBitCount()));
    delete data;
    return false;
  }
  // kNoTarnLevel merely fills the ordered number here; the real one is given in packAppData, when
  // a packet for the message exists.
  AppDataEntry* e = new AppDataEntry{data, std::int32_t(mode), kNoTarnLevel, false, {}};
  if (!e) {
    delete data;
    return false;
  }
  if (!m_appData.append(e)) {
    delete data;
    delete e;
    return false;
  }
  return true;
}

// Clearing the flag makes makePacedPacket send the new limits as soon as the link is connected.
// Called before the first request, the values travel inside that request instead.
void TVex_Connection::requestDownstreamLimit(std::uint16_t packetsPerSecond, std::uint16_t bytesPerPacket) {
  m_ppsAskedOfPeer = std::int16_t(clampPacketsPerSecond(packetsPerSecond));
  m_bppAskedOfPeer = std::int16_t(clampBytesPerPacket(bytesPerPacket));
  m_rateRequestSent = false;
}

// At most eight numbers may be unresolved at once, half of the 16 there are, so old and new uses
// of a number stay apart. With base 3 and next number 10 the distance is 7 and one more may go;
// with next number 11 it is 8 and the window is full.
bool TVex_Connection::windowFull() const { return seqDistance(m_windowBase, m_nextSeq) > kWindow - 1; }

// Queues an empty packet with its header written; the queue owns the result, and the caller
// appends the body before the next flushQueue. A sequenced packet is deferred without a number
// when the window is full or anything is queued already. Giving it a number at once could let it
// overtake the number of an earlier deferred packet. Data packets are refused in that case, since
// a later turn can write a fresher one.
QueuedPacket* TVex_Connection::createPacket(int type, int kind) {
  bool sequenced = kind == TVEX_KIND_SEQUENCED;
  bool deferred = sequenced && (windowFull() || m_outgoing.getCount() > 0);
  if (deferred && type == TVEX_PKT_DATA) return nullptr;
  if (!m_socket) {
    log(TVEX_LOG_ERROR, "unable to add packet header");
    return nullptr;
  }
  TVex_Packet* packet = new TVex_Packet(std::uint16_t(m_bppInUse));
  QueuedPacket* q = packet ? new QueuedPacket{packet, nullptr, nullptr, 0, -1, {}} : nullptr;
  if (!q) {
    delete packet;
    log(TVEX_LOG_ERROR, "out of memory(np)");
    return nullptr;
  }
  packet->setDestinationAddress(m_peer);
  packet->m_kind = kind;
  packet->m_packetType = type;
  std::uint8_t ownId = m_control ? m_control->m_controlId : 0;
  if (!m_socket->addPacketHeader(packet, ownId, m_peer.getControlID(),
                                 type == TVEX_PKT_REQUEST ? TVEX_HDR_CONNECTREQUEST : 0)) {
    log(TVEX_LOG_ERROR, "unable to add packet header");
    freeQueued(q);
    return nullptr;
  }
  TVex_BitStream* bs = packet->getData();
  if (!sequenced) {
    // First bit false means unsequenced, and the second tells an acknowledgement from unreliable
    // data. handlePacket reads the bits in this order.
    bs->addBool(false);
    bs->addBool(type == TVEX_PKT_ACK);
  } else {
    bs->addBool(true);
    writeTypePrefix(bs, type);
    if (deferred) {
      // The header stream is put aside and an empty body takes its place, so callers write through
      // getData in the same way for deferred packets. flushQueue joins the two once a number can
      // be given.
      TVex_BitStream* body = TVex_StreamPool::take(std::uint16_t(m_bppInUse));
      q->header = packet->m_stream;
      packet->m_stream = body;
    } else {
      q->seq = std::int8_t(writeSequenceHeader(bs));
      m_slots[q->seq].sendTime = stepNow();
    }
  }
  if (!m_outgoing.append(q)) {
    log(TVEX_LOG_ERROR, "out of memory(np)");
    freeQueued(q);
    return nullptr;
  }
  return q;
}

// Milliseconds that the newest received packet has waited here. The peer subtracts this from its
// round trip, so our delay in answering does not count as network delay.
std::uint16_t TVex_Connection::holdTime() const {
  if (m_lastReceived < 0) return 0;
  // The step began before the reader stamped a packet it handles: 0 then.
  std::int32_t held = std::int32_t(stepNow() - m_receiveTimes[m_lastReceived]);
  return held > 0 ? std::uint16_t(held) : 0;
}

// Takes the next number and writes it with the current acknowledgements. The number kHoldTimeSeq
// also carries the hold time, so one packet in 16 yields a ping sample. Whatever an earlier use of
// the number left in the slot is cleared here, before sendPacket fills it anew.
int TVex_Connection::writeSequenceHeader(TVex_BitStream* bs) {
  int n = m_nextSeq;
  m_currentSeq = std::int8_t(n);
  m_marks[n].inFlight = kInFlight;
  // Remembered so that refreshAcks can find and replace the acknowledgement field when the packet
  // is sent again.
  m_seqHeaderBits[n] = bs->getBitCount();
  bs->addInt(std::uint32_t(n), kSeqBits);
  writeAcks(bs);
  if (n == kHoldTimeSeq) bs->addInt(holdTime(), kHoldTimeBits);
  m_nextSeq = std::int8_t((n + 1) % kSeqCount);
  if (m_windowBase < 0) m_windowBase = 0;
  deleteStream(m_slots[n].kept);
  // What an unsent data packet carried counts as lost.
  if (m_slots[n].nodes) {
    NodeSectionRecord* stale = m_slots[n].nodes;
    m_slots[n].nodes = nullptr;
    resolveNodeRecord(stale, false);
  }
  return n;
}

// Besides writing the field, this ends a link the peer has closed or denied: CLOSED lasts just
// until the closing packet has been acknowledged, then becomes DEAD.
void TVex_Connection::writeAcks(TVex_BitStream* bs) {
  writeAckField(bs, makeAckField(m_lastReceived, m_received));
  if (m_state == TVEX_CONN_CLOSED) m_state = TVEX_CONN_DEAD;
}

// Returns false only when the field is cut short. An implausible field gives true with nothing
// applied and timed false, so no ping is computed from it.
bool TVex_Connection::readAcks(TVex_BitStream* bs, std::uint32_t* sendTime, bool* timed) {
  *sendTime = 0;
  *timed = false;
  AckField field;
  if (!readAckField(bs, &field)) return false;
  // A stale, repeated or forged field would alias the 16-number space and
  // resolve packets that are still on their way. A genuine field resolves
  // every number up to its newest, which leaves the window base just past
  // it: this check so also ignores every field older than the newest one
  // applied.
  if (!ackFieldPlausible(field, m_windowBase, m_nextSeq)) return true;
  // Goes from the oldest number to the newest, which lets ackResult move the window base step by
  // step. The numbers wrap: with base 14, i = 3 means number 1.
  for (int i = 0; i < kWindow; ++i) ackResult(field.received(i) ? 1 : 0, (field.base + i) % kSeqCount);
  int newest = field.newest();
  *sendTime = m_sendTimes[newest];
  // Only a number we sent and the peer received gives a round trip.
  *timed = field.received(kWindow - 1) && m_marks[newest].inFlight != 0;
  return true;
}

// Resolves numbers strictly from the window base upwards. With base 4, a result for 5 is parked in
// its mark; when 4 is reported, 4 resolves, the base becomes 5, and the loop settles 5 from the
// parked result. Numbers already resolved are ignored, so hearing the same report twice does no
// harm.
void TVex_Connection::ackResult(std::uint8_t result, int seq) {
  if (m_marks[seq].inFlight != kInFlight) return;
  if (seq != m_windowBase) {
    m_marks[seq].result = result;
    m_marks[seq].reportedNumber = std::int8_t(seq);
    return;
  }
  resolvePacket(result, seq, true);
  while (m_windowBase >= 0 && m_marks[m_windowBase].inFlight == kInFlight &&
         m_marks[m_windowBase].reportedNumber == m_windowBase) {
    resolvePacket(m_marks[m_windowBase].result, m_windowBase, true);
  }
}

// Settles one number: nonzero means the peer has it, 0 means it was lost. Lost content goes out
// again in a new packet with a new number, unlike in resendTimedOut, which repeats a packet under
// its old number while its fate is unknown. A slot with no type is left alone, so a second call
// has no effect.
void TVex_Connection::resolvePacket(std::uint8_t result, int seq, bool mayResendRequest) {
  PacketSlot& slot = m_slots[seq];
  if (slot.type == TVEX_PKT_NONE) return;
  deleteStream(slot.copy);
  // The base moves before anything is queued again below, so createPacket already sees the place
  // this number frees.
  m_windowBase = std::int8_t((m_windowBase + 1) % kSeqCount);
  m_marks[seq].inFlight = kResolved;
  m_marks[seq].reportedNumber = -1;
  int type = slot.type;
  TVex_BitStream* kept = slot.kept;
  slot.kept = nullptr;
  slot.type = TVEX_PKT_NONE;
  if (slot.nodes) {
    NodeSectionRecord* nodes = slot.nodes;
    slot.nodes = nullptr;
    // A lost data packet is not repeated. Its node record learns of the loss instead, and the
    // default case below has nothing to queue.
    resolveNodeRecord(nodes, result != 0);
  }
  if (m_destroying) {
    deleteStream(kept);
    return;
  }
  if (result == 0) {
    switch (type) {
      case TVEX_PKT_REQUEST:
        delete m_pending;
        m_pending = kept;
        // Outside the REQUESTED state the payload just stays in m_pending and no new request is
        // made.
        if (mayResendRequest && m_state == TVEX_CONN_REQUESTED) sendConnectRequest(true);
        return;
      case TVEX_PKT_DISCONNECT:
        delete m_pending;
        m_pending = kept;
        // Only a disconnect still waiting for its delivery is written again;
        // a link the peer closed meanwhile stays closed.
        if (m_state == TVEX_CONN_CLOSE_SENT) m_state = TVEX_CONN_CLOSING;
        return;
      case TVEX_PKT_LEVELREQUEST: {
        // A level request keeps no payload; the level in the slot's number is enough to write it
        // again.
        QueuedPacket* out = createPacket(TVEX_PKT_LEVELREQUEST, TVEX_KIND_SEQUENCED);
        if (out) {
          writeLevelRequest(out->packet->getData(), slot.number);
          out->number = slot.number;
        }
        deleteStream(kept);
        return;
      }
      case TVEX_PKT_LEVELRESULT:
      case TVEX_PKT_ACCEPT:
      case TVEX_PKT_DENY: {
        QueuedPacket* out = createPacket(type, TVEX_KIND_SEQUENCED);
        if (!out) {
          deleteStream(kept);
          return;
        }
        if (kept) out->packet->getData()->addBitStream(kept, false);
        // The same stream stays attached to the new packet, so a second loss can be repaired in
        // the same way.
        out->kept = kept;
        return;
      }
      case TVEX_PKT_RATEREQUEST:
        // Only the flag is cleared. The next rate request is built from the limits wanted by then,
        // not from the lost values.
        m_rateRequestSent = false;
        deleteStream(kept);
        return;
      case TVEX_PKT_APPDATA: {
        // The entry keeps its ordered number and its bit in m_orderedInFlight stays set. The
        // receiver is still waiting for exactly this number and hands over nothing behind it.
        AppDataEntry* e = kept ? new AppDataEntry{kept, eTVex_ReliableOrdered, slot.number, true, {}} : nullptr;
        if (!e) {
          deleteStream(kept);
          return;
        }
        // After earlier retransmissions, before every fresh message.
        auto* n = m_appData.first();
        while (n && n->data->retransmission) n = n->next;
        if (!(n ? m_appData.insertBefore(n, e) : m_appData.append(e))) {
          deleteStream(kept);
          delete e;
        }
        return;
      }
      default:
        deleteStream(kept);
        return;
    }
  }
  switch (type) {
    case TVEX_PKT_DISCONNECT:
    case TVEX_PKT_DENY:
      if (m_state > TVEX_CONN_REQUESTED && m_control) m_control->raiseEvent(TVEX_CEV_DISCONNECTED, this, kept);
      m_state = TVEX_CONN_DEAD;
      break;
    case TVEX_PKT_ACCEPT:
      // Only a connection still waiting for this answer becomes established;
      // a disconnect asked meanwhile must not be undone.
      if (m_state == TVEX_CONN_REQUESTED) {
        m_state = TVEX_CONN_CONNECTED;
        if (m_control) m_control->leaveHalfOpen(this);
        registerControlNode();
        if (m_control) m_control->raiseEvent(TVEX_CEV_SPAWNED, this, nullptr);
      }
      break;
    case TVEX_PKT_APPDATA:
      // Frees the ordered number, which may be the one packAppData is waiting for before it starts
      // another message.
      m_orderedInFlight = std::uint16_t(m_orderedInFlight & ~(1u << slot.number));
      break;
    default:
      break;
  }
  deleteStream(kept);
}

// Takes ownership of the packet whatever the result. A simulated loss counts as sent, in the
// return value and in the statistics, just as a real loss on the way would. The connection's own
// loss and lag settings take precedence over the control's when they are not zero.
bool TVex_Connection::sendRawPacket(TVex_Packet* packet) {
  std::uint32_t now = stepNow();
  // Read now, because the packet has been deleted or handed on by the time the counters are
  // updated.
  std::uint16_t size = packet->getSize();
  float loss = m_simulatedLoss > 0.0f ? m_simulatedLoss : (m_control ? m_control->getSimulatedLoss() : 0.0f);
  std::uint32_t lag = m_simulatedLag != 0 ? m_simulatedLag : (m_control ? m_control->getSimulatedLag() : 0);
  bool ok = true;
  // 1 drops every packet, 0 none: r < p * 1000 with r in 0..999.
  if (loss > 0.0f && float(std::rand() % 1000) < loss * 1000.0f) {
    delete packet;
  } else if (lag > 0) {
    packet->setTime(now + lag);
    if (!m_lagList.append(packet)) {
      delete packet;
      ok = false;
    }
  } else {
    // Without a control there is nowhere to send: the packet is deleted and the expression yields
    // false.
    ok = m_control ? m_control->sendPacket(packet) : (delete packet, false);
  }
  if (ok) {
    m_stats.lastSendTime = now;
    m_stats.bytesSentThisSecond += size;
    m_stats.packetsSentThisSecond += 1;
  }
  return ok;
}

// Takes the packet out of the queue entry and, for a numbered one, fills the slot that
// acknowledgement and resend work from. The slot gets its type here and not when the number is
// given, so a typed slot means the packet was passed on for sending. The copy must be made first,
// since sendRawPacket gives the packet away.
bool TVex_Connection::sendPacket(QueuedPacket* out, PacketSlot* slot) {
  TVex_Packet* packet = out->packet;
  out->packet = nullptr;
  if (packet->m_kind == TVEX_KIND_SEQUENCED && out->seq >= 0) {
    if (!slot) slot = &m_slots[out->seq];
    std::uint32_t now = stepNow();
    // Only the datagram's bytes, not its whole budget.
    deleteStream(slot->copy);
    slot->copy = TVex_StreamPool::copyOf(packet->getData());
    slot->sendTime = now;
    m_sendTimes[out->seq] = now;
    slot->type = packet->m_packetType;
    delete slot->kept;
    slot->kept = out->kept;
    out->kept = nullptr;
    slot->number = out->number;
  }
  return sendRawPacket(packet);
}

// Sends the queue in order, except that a deferred packet facing a full window stays, together
// with each sequenced packet behind it. Numbers therefore follow queue order. Unsequenced packets
// use no number and pass the held ones, so acknowledgements still get out.
void TVex_Connection::flushQueue() {
  bool hold = false;
  auto* n = m_outgoing.first();
  while (n) {
    QueuedPacket* q = n->data;
    bool sequenced = q->packet->m_kind == TVEX_KIND_SEQUENCED;
    if (sequenced && hold) {
      n = n->next;
      continue;
    }
    if (sequenced && q->header) {
      if (windowFull()) {
        hold = true;
        n = n->next;
        continue;
      }
      // The number is given as late as possible, so the header also carries the latest
      // acknowledgements. The body is appended bit by bit behind it, and the joined stream becomes
      // the packet's own.
      q->seq = std::int8_t(writeSequenceHeader(q->header));
      q->header->addBitStream(q->packet->m_stream, false);
      deleteStream(q->packet->m_stream);
      q->packet->m_stream = q->header;
      q->header = nullptr;
    }
    sendPacket(q, nullptr);
    n = m_outgoing.remove(n);
    freeQueued(q);
  }
}

// Takes ownership of reply. Its bits go into the packet, and the stream stays with the entry so
// that resolvePacket can repeat a lost answer.
bool TVex_Connection::sendAnswer(int type, TVex_BitStream* reply) {
  QueuedPacket* out = createPacket(type, TVEX_KIND_SEQUENCED);
  if (!out) {
    delete reply;
    return false;
  }
  if (reply) out->packet->getData()->addBitStream(reply, false);
  out->kept = reply;
  return true;
}

// An unsequenced packet needs no free number and is not acknowledged itself, so it can go out
// while the window is full and cannot set off an exchange of acknowledgements.
void TVex_Connection::queueAckOnly() {
  QueuedPacket* out = createPacket(TVEX_PKT_ACK, TVEX_KIND_UNSEQUENCED);
  if (out) writeAcks(out->packet->getData());
}

// Replaces the acknowledgement field, and the hold time if present, inside a finished datagram. It
// returns false with the contents unchanged if the recorded offset does not fit the stream or the
// expected number is not found there.
bool TVex_Connection::refreshAcks(int seq, TVex_BitStream* bs) {
  std::uint32_t at = m_seqHeaderBits[seq];
  std::uint32_t end = at + kSeqBits + kAckFieldBits + (seq == kHoldTimeSeq ? kHoldTimeBits : 0);
  if (end > bs->getBitCount()) return false;
  bs->setReadState(stateAt(at));
  if (int(bs->getInt(kSeqBits)) != seq) {
    bs->setReadState(BitStreamState{0, 0});
    return false;
  }
  bs->setReadState(BitStreamState{0, 0});
  // The field and hold time have fixed widths, so the body after them keeps
  // its place; a rewound stream clears what follows, so the body is written
  // again from a copy (only on resends).
  TVex_BitStream* body = TVex_StreamPool::copyOf(bs);
  const std::uint32_t total = bs->getBitCount();
  bs->setWriteState(stateAt(at + kSeqBits));
  writeAcks(bs);
  if (seq == kHoldTimeSeq) bs->addInt(holdTime(), kHoldTimeBits);
  body->setReadState(stateAt(end));
  // Copies the rest in pieces of up to 32 bits: 70 remaining bits go as 32, 32 and 6.
  for (std::uint32_t left = total - end; left > 0;) {
    std::uint8_t n = std::uint8_t(left < 32u ? left : 32u);
    bs->addInt(body->getInt(n), n);
    left -= n;
  }
  TVex_StreamPool::give(body);
  return true;
}

// Watches just the oldest unresolved number, because nothing behind it can resolve before it does.
// The unsigned difference keeps the age right when the clock wraps.
void TVex_Connection::resendTimedOut(std::uint32_t now) {
  if (m_windowBase < 0) return;
  int seq = m_windowBase;
  PacketSlot& slot = m_slots[seq];
  if (slot.type == TVEX_PKT_NONE || !slot.copy) return;
  if (std::uint32_t(now - slot.sendTime) <= g_resendTimeout.load(std::memory_order_relaxed)) return;
  // If the peer already has this number, its handlePacket drops the repeat before reading the
  // acknowledgements in it. This separate packet delivers them in that case.
  queueAckOnly();
  log(TVEX_LOG_VERBOSE, "packet timed out - resending...");
  TVex_Packet* packet = new TVex_Packet(slot.copy);
  if (!packet) return;
  // The packet has taken over the stored stream. A new copy is stored after the refresh below,
  // because the packet is gone once it is sent.
  slot.copy = nullptr;
  packet->setDestinationAddress(m_peer);
  packet->m_kind = TVEX_KIND_SEQUENCED;
  packet->m_packetType = slot.type;
  // Same number and content; the acknowledgement field it first carried may
  // by now name numbers the peer has reused, and would resolve those.
  refreshAcks(seq, packet->getData());
  slot.copy = TVex_StreamPool::copyOf(packet->getData());
  slot.sendTime = now;
  m_sendTimes[seq] = now;
  // Goes around the queue: the packet has its number already and must leave even when the window
  // is full, since it is what the window is waiting for.
  sendRawPacket(packet);
}

// The flag is set on queueing, so one request is under way at a time; resolvePacket clears it
// again if the packet is lost.
bool TVex_Connection::sendRateRequest() {
  QueuedPacket* out = createPacket(TVEX_PKT_RATEREQUEST, TVEX_KIND_SEQUENCED);
  if (!out) return false;
  writeRateRequest(out->packet->getData(), std::uint16_t(m_bppAskedOfPeer), std::uint16_t(m_ppsAskedOfPeer));
  m_rateRequestSent = true;
  return true;
}

// Puts each waiting message into a packet of its own until the byte budget is used up, and returns
// whether any was made. After the first, further ordered packets find the queue occupied and are
// deferred, so flushQueue gives them their sequence numbers.
bool TVex_Connection::packAppData() {
  std::uint32_t total = 0;
  bool made = false;
  auto* n = m_appData.first();
  while (n) {
    AppDataEntry* e = n->data;
    // A message larger than the budget goes alone, as the first of a send.
    if (made && total + e->stream->getSizeHint() > std::uint32_t(m_bppInUse)) break;
    // No ninth ordered message while the one eight numbers back is unacknowledged.
    if (!e->retransmission && (m_orderedInFlight & (1u << ((m_nextOrdered + kWindow) % kSeqCount)))) break;
    bool ordered = e->mode == eTVex_ReliableOrdered;
    QueuedPacket* out = createPacket(TVEX_PKT_APPDATA, ordered ? TVEX_KIND_SEQUENCED : TVEX_KIND_UNSEQUENCED);
    // The ordered number is taken only after a packet exists. Leaving here therefore keeps the
    // message queued and makes no gap in the numbering, which would stall the receiver.
    if (!out) break;
    TVex_BitStream* bs = out->packet->getData();
    if (ordered) {
      if (!e->retransmission) {
        e->ordered = m_nextOrdered;
        m_nextOrdered = std::uint8_t((m_nextOrdered + 1) % kSeqCount);
      }
      // Travels with the packet into its slot, where resolvePacket needs it to clear the right bit
      // or to requeue the message under the same number.
      out->number = e->ordered;
      bs->addInt(e->ordered, kOrderedBits);
      m_orderedInFlight = std::uint16_t(m_orderedInFlight | (1u << e->ordered));
    }
    bs->addBitStream(e->stream, false);
    total += out->packet->getSize();
    made = true;
    if (ordered) {
      // An ordered message must survive until it is acknowledged, so its stream moves to the
      // packet. An unreliable one is finished once written.
      out->kept = e->stream;
    } else {
      deleteStream(e->stream);
    }
    n = m_appData.remove(n);
    delete e;
  }
  return made;
}

// Keeps pacedSend from queueing a second acknowledgement in a tick in which resendTimedOut has
// already queued one.
bool TVex_Connection::ackOnlyQueued() {
  for (auto* n = m_outgoing.first(); n; n = n->next) {
    if (n->data->packet->m_packetType == TVEX_PKT_ACK) return true;
  }
  return false;
}

// Turns elapsed milliseconds into the right to send. At 20 packets per second the interval is 50:
// a budget of 30 plus 25 ms makes 55, so one turn is taken and 5 remain. After a 400 ms gap the
// sum of 430 exceeds 150 and is cut to 50. The budget is kept current even in states that do not
// send yet.
void TVex_Connection::pacedSend(std::uint32_t now) {
  std::uint32_t interval = 1000u / std::uint32_t(m_ppsInUse > 0 ? m_ppsInUse : 1);
  // Summed in 32 bits, so that a pause of any length ends in the cap.
  std::uint32_t budget = std::uint32_t(m_sendBudget) + std::uint32_t(now - m_lastBudgetTime);
  m_lastBudgetTime = now;
  // After a pause one packet, not a burst.
  if (budget > 3 * interval) budget = interval;
  m_sendBudget = std::uint16_t(budget);
  if (m_state <= TVEX_CONN_REQUESTED) return;
  // Local peers are not paced: they get a turn on each call and spend no budget.
  bool local = m_peer.getType() == eTVex_AddressLocal;
  if (!local) {
    if (m_sendBudget < interval) return;
    m_sendBudget = std::uint16_t(m_sendBudget - interval);
  }
  // With the window full no data packet is made and nothing this side
  // sends carries acknowledgements; a peer whose window is full as well
  // would wait for a resend timeout.
  bool full = windowFull();
  makePacedPacket();
  if (full && m_state != TVEX_CONN_DEAD && !ackOnlyQueued()) queueAckOnly();
}

// Uses one turn for the first thing due: a rate request, then application data, then a pending
// disconnect, else a data packet. A step that produces nothing falls through to the next, except a
// disconnect, which stays due for the following turn.
void TVex_Connection::makePacedPacket() {
  if (m_state == TVEX_CONN_CONNECTED && !m_rateRequestSent) {
    if (sendRateRequest()) return;
  }
  if (m_state == TVEX_CONN_CONNECTED && m_rateRequestSent && m_appData.getCount() > 0) {
    if (packAppData()) return;
  }
  if (m_state == TVEX_CONN_CLOSING) {
    QueuedPacket* out = createPacket(TVEX_PKT_DISCONNECT, TVEX_KIND_SEQUENCED);
    if (!out) return;
    if (m_pending) out->packet->getData()->addBitStream(m_pending, false);
    out->kept = m_pending;
    m_pending = nullptr;
    // resolvePacket sets the state back to CLOSING if this packet is lost, so the next turn writes
    // it again.
    m_state = TVEX_CONN_CLOSE_SENT;
    return;
  }
  QueuedPacket* out = createPacket(TVEX_PKT_DATA, TVEX_KIND_SEQUENCED);
  if (out) writeDataPacket(out);
}

void TVex_Connection::rollStats(std::uint32_t now) {
  if (std::uint32_t(now - m_stats.rollTime) <= kStatsRollMs) return;
  m_stats.rollTime = now;
  m_stats.bytesSentPerSecond = m_stats.bytesSentThisSecond;
  m_stats.bytesReceivedPerSecond = m_stats.bytesReceivedThisSecond;
  m_stats.packetsSentPerSecond = m_stats.packetsSentThisSecond;
  m_stats.packetsReceivedPerSecond = m_stats.packetsReceivedThisSecond;
  m_stats.bytesSentThisSecond = m_stats.bytesReceivedThisSecond = 0;
  m_stats.packetsSentThisSecond = m_stats.packetsReceivedThisSecond = 0;
  // The average starts over from the latest sample: after a roll at ping 40, a new sample of 60
  // gives (40 + 60) / 2 = 50.
  m_stats.averagePing = m_stats.ping;
}

// One pass of the link. False means it died during a look-up or by timeout. Everything that queues
// packets runs before flushQueue, so it leaves in the same pass, and the idle time is computed
// last, from the stamps and budget that pass has set.
bool TVex_Connection::tick() {
  std::uint32_t now = stepNow();
  if (m_state == TVEX_CONN_RESOLVING) {
    int resolve = m_peer.checkHostname();
    // Result 1 is a failed look-up and 2 a finished one. With any other value the link keeps
    // waiting, bounded by the timeout check below.
    if (resolve == 1) {
      if (m_control) m_control->raiseEvent(TVEX_CEV_UNRESOLVED, this, nullptr);
      m_state = TVEX_CONN_DEAD;
      return false;
    }
    if (resolve == 2) {
      // Rebuilds the address as it was before the look-up, with IP 0 and the same port and control
      // id. The control needs that old key to move this connection to its resolved address.
      TVex_Address old(m_peer);
      old.setIP(0, 0, 0, 0);
      old.setType(eTVex_AddressUDP);
      old.setPort(m_peer.getPort());
      old.setControlID(m_peer.getControlID());
      if (m_control) m_control->rekeyConnection(this, old);
      if (!sendConnectRequest(false)) m_state = TVEX_CONN_DEAD;
      return m_state != TVEX_CONN_DEAD;
    }
  }
  // The event depends on how far the link got: a peer that fell silent is reported differently
  // from a connection attempt that went unanswered.
  if (m_timeoutArmed &&
      std::uint32_t(now - m_stats.lastReceiveTime) > g_connectionTimeout.load(std::memory_order_relaxed)) {
    if (m_state == TVEX_CONN_ANSWERING || m_state >= TVEX_CONN_CONNECTED) {
      if (m_control) m_control->raiseEvent(TVEX_CEV_TIMEDOUT, this, nullptr);
    } else if (m_state == TVEX_CONN_RESOLVING || m_state == TVEX_CONN_REQUESTED) {
      if (m_control) m_control->raiseEvent(TVEX_CEV_CONNECT_TIMEOUT, this, nullptr);
    }
    log(TVEX_LOG_WARNING, "connection timeout");
    m_state = TVEX_CONN_DEAD;
    return false;
  }
  resendTimedOut(now);
  pacedSend(now);
  rollStats(now);
  handleControlNodeEvents();
  flushQueue();
  if (m_control && m_lagList.getCount() > 0) m_control->sendDuePackets(&m_lagList, now);
  m_idleUntil = nextDueTime(now);
  m_mayIdle = m_idleUntil != now;
  return true;
}

// Earliest time at which tick has something to do; now itself means do not idle. With an interval
// of 50 and a budget of 20 the wait is 30 ms, and a resend due in 12 ms shortens it to 12.
// handlePacket cancels the idling when a datagram arrives.
std::uint32_t TVex_Connection::nextDueTime(std::uint32_t now) const {
  // A local peer is sent to on every pass.
  if (m_state != TVEX_CONN_CONNECTED || m_peer.getType() == eTVex_AddressLocal) return now;
  std::uint32_t interval = 1000u / std::uint32_t(m_ppsInUse > 0 ? m_ppsInUse : 1);
  // pacedSend has just brought the budget up to now.
  if (m_sendBudget >= interval) return now;
  std::uint32_t wait = interval - m_sendBudget;
  if (wait > kMaxIdleMs) wait = kMaxIdleMs;
  // The checks of tick fire once now - stamp exceeds the limit.
  auto before = [&](std::uint32_t stamp, std::uint32_t limit) {
    // Stamp 1000 with limit 300 first fires at 1301, so at 1290 the result is 11. The signed
    // difference stays right across a clock wrap.
    std::int32_t d = std::int32_t(stamp + limit + 1u - now);
    if (d <= 0) {
      wait = 0;
    } else if (std::uint32_t(d) < wait) {
      wait = std::uint32_t(d);
    }
  };
  if (m_windowBase >= 0) {
    const PacketSlot& slot = m_slots[m_windowBase];
    if (slot.type != TVEX_PKT_NONE && slot.copy) before(slot.sendTime, g_resendTimeout.load(std::memory_order_relaxed));
  }
  if (m_timeoutArmed) before(m_stats.lastReceiveTime, g_connectionTimeout.load(std::memory_order_relaxed));
  before(m_stats.rollTime, kStatsRollMs);
  return now + wait;
}

void TVex_Connection::dropMalformed(const char* what) {
  if (m_control) m_control->noteDropped(m_peer, what);
}

// Handles one datagram in fixed order: liveness and statistics, kind, type, number,
// acknowledgements, then the body by type. With requestOnly it stops before the body and returns
// whether this was a connection request. Nothing is recorded about the number until the header has
// proved complete and the packet acceptable.
bool TVex_Connection::handlePacket(TVex_Packet* packet, bool requestOnly) {
  std::uint32_t now = stepNow();
  m_mayIdle = false;
  TVex_BitStream* bs = packet->getData();
  std::uint16_t size = packet->getSize();
  // Every datagram from the peer's address keeps the link alive, whatever
  // it turns out to be: the timeout detects silence, not garbage.
  armTimeout(now);
  m_stats.bytesReceivedThisSecond += size;
  m_stats.packetsReceivedThisSecond += 1;
  m_stats.totalBytesReceived += size;

  bool sequenced = bs->getBool();
  if (bs->hasReadFailed()) {
    dropMalformed("empty");
    return false;
  }
  if (!sequenced && !requestOnly) {
    bool ackOnly = bs->getBool();
    if (bs->hasReadFailed()) {
      dropMalformed("no kind");
      return false;
    }
    if (ackOnly) {
      // Checked for plausibility before it resolves anything.
      std::uint32_t sendTime;
      bool timed;
      if (!readAcks(bs, &sendTime, &timed)) dropMalformed("short ack field");
      return true;
    }
    // Unreliable data only from a peer that was accepted and not closed.
    if (m_state >= TVEX_CONN_REQUESTED && m_state <= TVEX_CONN_CLOSE_SENT && m_control) {
      m_control->raiseEvent(TVEX_CEV_DATA, this, bs);
    }
    return true;
  }
  int type = readTypePrefix(bs);
  if (type == TVEX_PKT_NONE) {
    dropMalformed("short type");
    return false;
  }
  // Dropped before its number is recorded, so this side does not acknowledge it.
  if (m_initiatedHere && (m_state == TVEX_CONN_RESOLVING || m_state == TVEX_CONN_REQUESTED) &&
      type != TVEX_PKT_ACCEPT && type != TVEX_PKT_DENY && type != TVEX_PKT_WRONGVERSION) {
    TVEX_LOG_LIMITED(this, log(TVEX_LOG_VERBOSE, "ignored packet while still connecting"));
    return false;
  }
  // Fixed fields first, applied only once all of them were there.
  int s = int(bs->getInt(kSeqBits));
  BitStreamState ackPos = bs->getReadState();
  AckField peek;
  readAckField(bs, &peek);
  if (s == kHoldTimeSeq) bs->getInt(16);
  if (bs->hasReadFailed()) {
    dropMalformed("short sequence header");
    return false;
  }
  if (type == TVEX_PKT_REQUEST && m_state >= TVEX_CONN_ANSWERING) {
    // While our answer is on its way, a request from the peer is a resend of
    // the one we answer (the answer's own resend covers its loss): dropped.
    if (m_state == TVEX_CONN_ANSWERING || m_state == TVEX_CONN_DENIED || m_state == TVEX_CONN_REQUESTED) return true;
    if (m_state >= TVEX_CONN_CONNECTED) {
      // Reset only for a request that would be accepted as new.
      TVex_BitStream probe(*bs);
      ConnectRequest req{};
      if (readConnectRequest(&probe, &req, m_control ? m_control->getControlIdBits() : 0) != kRequestOk) {
        dropMalformed("invalid connection request on an established link");
        return true;
      }
      if (m_control) m_control->raiseEvent(TVEX_CEV_RESET, this, nullptr);
    }
    TVEX_LOG_LIMITED(this,
                     log(TVEX_LOG_INFO, "received new connection request from same source - resetting connection"));
    m_state = TVEX_CONN_DEAD;
    return false;
  }
  if (m_state > TVEX_CONN_DENIED) {
    // With 5 as the newest number, 5 again gives 0 and 4 gives 15, both dropped; 8 gives 3 and is
    // taken, with 6 and 7 marked missing. If those arrive later they are dropped as too old: the
    // peer is told they are lost and sends their content under new numbers. Before the link gets
    // this far, the first number seen is accepted as it is.
    int d = seqDistance(m_lastReceived, s);
    if (d == 0 || d > kWindow) return false;
    for (int i = 1; i < d; ++i) m_received[(m_lastReceived + i + kSeqCount) % kSeqCount] = 0;
  }
  m_receiveTimes[s] = packet->getTime();
  // Recorded before the acknowledgements are read, because resolving them can queue packets at
  // once, and their headers should already acknowledge this one.
  m_lastReceived = std::int8_t(s);
  m_received[s] = 1;
  bs->setReadState(ackPos);
  std::uint32_t sendTime = 0;
  bool timed = false;
  readAcks(bs, &sendTime, &timed);
  if (s == kHoldTimeSeq) {
    std::uint16_t hold = std::uint16_t(bs->getInt(kHoldTimeBits));
    if (timed) {
      // Round trip minus the time the peer held our packet; wrap-safe, and
      // saturated both ways since the hold time is the peer's word.
      std::int64_t sample = std::int64_t(std::int32_t(packet->getTime() - sendTime)) - hold;
      if (sample < 0) sample = 0;
      if (sample > 0xFFFF) sample = 0xFFFF;
      m_stats.ping = std::uint16_t(sample);
      m_stats.averagePing = std::uint16_t((std::uint32_t(m_stats.averagePing) + m_stats.ping) / 2u);
    }
  }
  if (requestOnly) return type == TVEX_PKT_REQUEST;

  // The number is already recorded, so a packet ignored here because of the state is still
  // acknowledged.
  switch (type) {
    case TVEX_PKT_DATA:
      if (m_state == TVEX_CONN_CONNECTED) readNodeSection(bs, packet->getTime());
      break;
    case TVEX_PKT_APPDATA:
      if (m_state == TVEX_CONN_CONNECTED) receiveOrdered(packet);
      break;
    case TVEX_PKT_ACCEPT:
      if (m_state == TVEX_CONN_REQUESTED && m_initiatedHere) {
        // Changed before the event, so the handler already sees a connected link.
        m_state = TVEX_CONN_CONNECTED;
        log(TVEX_LOG_INFO, "peer accepted connection request");
        if (m_control) m_control->raiseEvent(TVEX_CEV_ACCEPTED, this, bs);
      } else {
        TVEX_LOG_LIMITED(this, log(TVEX_LOG_WARNING, "received invalid accept packet - ignored"));
      }
      break;
    case TVEX_PKT_DENY:
      if (m_state == TVEX_CONN_REQUESTED && m_initiatedHere) {
        log(TVEX_LOG_INFO, "peer denied connection request");
        // Not DEAD yet: the packet must still be acknowledged, and writeAcks completes the step
        // when it does so.
        m_state = TVEX_CONN_CLOSED;
        if (m_control) m_control->raiseEvent(TVEX_CEV_DENIED, this, bs);
      } else {
        TVEX_LOG_LIMITED(this, log(TVEX_LOG_WARNING, "received invalid deny packet - ignored"));
      }
      break;
    case TVEX_PKT_DISCONNECT:
      if (m_state == TVEX_CONN_CONNECTED) {
        log(TVEX_LOG_INFO, "peer announced disconnect");
        m_state = TVEX_CONN_CLOSED;
        if (m_control) m_control->raiseEvent(TVEX_CEV_DISCONNECTED, this, bs);
      } else {
        TVEX_LOG_LIMITED(this, log(TVEX_LOG_WARNING, "received invalid disconnect packet - ignored"));
      }
      break;
    case TVEX_PKT_WRONGVERSION:
      if (m_state == TVEX_CONN_REQUESTED && m_initiatedHere) {
        log(TVEX_LOG_INFO, "peer reported wrong version");
        // Goes straight to DEAD, since the peer discards its side right after sending this and
        // waits for no acknowledgement.
        m_state = TVEX_CONN_DEAD;
        if (m_control) m_control->raiseEvent(TVEX_CEV_WRONGVERSION, this, bs);
      } else {
        TVEX_LOG_LIMITED(this, log(TVEX_LOG_WARNING, "received invalid 'wrong version' packet - ignored"));
      }
      break;
    case TVEX_PKT_RATEREQUEST:
      if (m_state == TVEX_CONN_CONNECTED) {
        std::uint16_t bpp = 0, pps = 0;
        if (!readRateRequest(bs, &bpp, &pps)) {
          dropMalformed("short rate request");
          break;
        }
        // Bounded so that no peer can make us send on every tick or build
        // datagrams beyond the size limit.
        m_bppAskedByPeer = std::int16_t(clampBytesPerPacket(bpp));
        m_ppsAskedByPeer = m_ppsInUse = std::int16_t(clampPacketsPerSecond(pps));
        if (m_control) m_control->markBandwidthDirty();
        TVEX_LOG_LIMITED(this, log(TVEX_LOG_INFO, "peer requested new connection quality: %d bpp/%d pps",
                                   int(m_bppAskedByPeer), int(m_ppsAskedByPeer)));
      }
      break;
    case TVEX_PKT_LEVELREQUEST:
      if (m_state == TVEX_CONN_CONNECTED) handleLevelRequest(bs);
      break;
    case TVEX_PKT_LEVELRESULT:
      if (m_state == TVEX_CONN_CONNECTED) handleLevelResult(bs);
      break;
    default:
      break;
  }
  return true;
}

// Hands messages over in ordered-number order, whatever order their packets arrive in. The
// expected message goes to the application at once, followed by any held ones that now fit; one
// further ahead is copied and held.
void TVex_Connection::receiveOrdered(TVex_Packet* packet) {
  TVex_BitStream* bs = packet->getData();
  std::uint8_t o = std::uint8_t(bs->getInt(kOrderedBits));
  if (bs->hasReadFailed()) {
    dropMalformed("short ordered number");
    return;
  }
  if (o == m_expectedOrdered) {
    // Advanced before the event, so the count is already right if the handler comes back into this
    // connection.
    m_expectedOrdered = std::uint8_t((m_expectedOrdered + 1) % kSeqCount);
    if (m_control) m_control->raiseEvent(TVEX_CEV_DATA, this, bs);
    // The callback may have closed the link; held data still goes out in order.
    while (m_held.getCount() > 0 && m_held.first()->data->ordered == m_expectedOrdered) {
      OrderedHold* h = m_held.first()->data;
      m_held.remove(m_held.first());
      m_expectedOrdered = std::uint8_t((m_expectedOrdered + 1) % kSeqCount);
      if (m_control) m_control->raiseEvent(TVEX_CEV_DATA, this, h->stream);
      deleteStream(h->stream);
      delete h;
    }
    return;
  }
  // A number already handed over (a resend whose ack was lost) is not held:
  // only numbers ahead of the expected one within the window are.
  int ahead = seqDistance(m_expectedOrdered, o);
  // With 5 expected, 7 is 2 ahead and is held, while 3 is 14 ahead and is dropped as already
  // delivered. The sender's limit of eight open messages keeps genuine new ones at most 7 ahead.
  if (ahead == 0 || ahead >= kWindow) return;
  for (auto* n = m_held.first(); n; n = n->next) {
    if (n->data->ordered == o) return;
  }
  // Just the datagram's bits, read on from where this packet's were.
  TVex_BitStream* copy = TVex_StreamPool::copyOf(bs);
  copy->setReadState(bs->getReadState());
  OrderedHold* h = new OrderedHold{copy, o};
  if (!h) {
    deleteStream(copy);
    log(TVEX_LOG_ERROR, "out of memory(oh)");
    return;
  }
  // Keep the list in ordered-number order starting at the oldest.
  auto* after = m_held.last();
  while (after && seqDistance(after->data->ordered, o) > kWindow - 1) after = after->prev;
  bool ok = after ? m_held.insertAfter(after, h) != nullptr
                  : (m_held.getCount() ? m_held.prepend(h) != nullptr : m_held.append(h) != nullptr);
  if (!ok) {
    deleteStream(copy);
    delete h;
  }
}
