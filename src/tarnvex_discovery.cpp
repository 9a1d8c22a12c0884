/*
 * Finds peers by broadcast: one control sends a request, and controls that listen may answer it
 * with data of their own. TVex_Discover builds and sends the request; on the receiving control
 * handleBroadcast passes the address to be answered through DiscoverReplyGuard, reads the body,
 * asks the owner, then counts and sends the reply. That reply ends in handleBroadcast on the
 * asking control, which hands it to onDiscovered. The guard keeps its interface list and
 * one-second counters between requests, so check must come before the answer and noteReply once
 * one is decided. TVex_setDiscoverListener manages the extra socket that requests arrive on.
 */
#include "tarnvex_discovery.h"

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_private.h"
#include "tarnvex_socket.h"
#include "tarnvex_socket_udp.h"

namespace {

constexpr std::uint32_t kLoopbackNet = 0x7F000000u;   // 127.0.0.0/8
constexpr std::uint32_t kLoopbackMask = 0xFF000000u;
constexpr std::uint32_t kMulticastAndAbove = 0xE0000000u;  // 224.0.0.0: multicast, reserved, broadcast
constexpr std::uint32_t kThisNetMask = 0xFF000000u;        // 0.0.0.0/8 names no host
constexpr std::uint32_t kOneSecondMs = 1000;
// Budget bytes around the application's data: the socket header with the
// widest control ids, and the body's own fields.
constexpr std::uint32_t kRequestOverhead = 4;
constexpr std::uint32_t kRequestDataOverhead = 2;
constexpr std::uint32_t kReplyOverhead = 8;

// Clamps instead of letting the cast wrap: 65537 becomes 65535, where a plain cast would give a
// budget of 1.
std::uint16_t budget(std::uint32_t n) { return n > 0xFFFFu ? std::uint16_t(0xFFFFu) : std::uint16_t(n); }

}  // namespace

// The leading bit records whether a stream was passed, not whether it holds anything: an empty
// stream still writes true.
void writeDiscoverRequestBody(TVex_BitStream* bs, const TVex_BitStream* data) {
  bs->addBool(data != nullptr);
  if (data) bs->addBitStream(data, false);
}

// Returns false when the flag bit is missing. hasData is written in that case too, so it means
// something only after a true result.
bool readDiscoverRequestBody(TVex_BitStream* bs, bool* hasData) {
  // A short read consumes nothing: that is how a missing bit shows.
  BitStreamState start = bs->getReadState();
  *hasData = bs->getBool();
  BitStreamState after = bs->getReadState();
  return after.pos != start.pos || after.bit != start.bit;
}

// The port comes first at a fixed width, so it can be read without knowing what follows. An empty
// reply adds nothing after it.
void writeDiscoverReplyBody(TVex_BitStream* bs, std::uint16_t port, const TVex_BitStream* reply) {
  bs->addInt(port, 16);
  if (reply && reply->getBitCount() > 0) bs->addBitStream(reply, false);
}

// A size hint of 100 gives 4 + 100 + 2 = 106 bytes; without data the budget is 4.
std::uint16_t discoverRequestSize(const TVex_BitStream* data) {
  std::uint32_t n = kRequestOverhead;
  if (data) n += std::uint32_t(data->getSizeHint()) + kRequestDataOverhead;
  return budget(n);
}

std::uint16_t discoverReplySize(const TVex_BitStream* reply) {
  return budget(std::uint32_t(reply ? reply->getSizeHint() : 0) + kReplyOverhead);
}

bool isOnLinkSource(std::uint32_t ip, const std::uint32_t* interfaceIps, const std::uint32_t* netmasks,
                    std::int32_t count) {
  if ((ip & kThisNetMask) == 0 || ip >= kMulticastAndAbove) return false;
  // Accepted before the list is looked at, so discovery within one machine works even when no
  // interface could be read.
  if ((ip & kLoopbackMask) == kLoopbackNet) return true;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint32_t mask = netmasks[i];
    // A mask of 0 would put the whole internet on this link.
    if (mask == 0 || (ip & mask) != (interfaceIps[i] & mask)) continue;
    // The subnet's broadcast address is no host: an answer would fan out.
    // Subnets of one or two addresses have none.
    const std::uint32_t hostBits = ~mask;
    if (hostBits >= 3 && (ip & hostBits) == hostBits) continue;
    return true;
  }
  return false;
}

DiscoverReplyGuard::DiscoverReplyGuard(DiscoverInterfaceQuery query)
    : m_query(query),
      m_ips(),
      m_netmasks(),
      m_interfaceCount(0),
      m_interfacesRead(false),
      m_interfacesTime(0),
      m_windowStart(0),
      m_repliesInWindow(0),
      m_dropLogsInWindow(0),
      m_dropped(0) {}

void DiscoverReplyGuard::roll(std::uint32_t now) {
  // Unsigned subtraction keeps this right across the clock's wrap: from 0xFFFFFF00 to 0x00000300
  // is 1024 ms, so a new window starts. m_dropped is a running total and is not reset here.
  if (std::uint32_t(now - m_windowStart) >= kOneSecondMs) {
    m_windowStart = now;
    m_repliesInWindow = 0;
    m_dropLogsInWindow = 0;
  }
}

void DiscoverReplyGuard::refreshInterfaces(std::uint32_t now) {
  // The flag is needed because the initial time of 0 would look recent to a clock that is itself
  // near 0.
  if (m_interfacesRead && std::uint32_t(now - m_interfacesTime) < kDiscoverInterfaceRefreshMs) return;
  m_interfacesRead = true;
  m_interfacesTime = now;
  std::int32_t n = m_query ? m_query(m_ips, m_netmasks, kMaxDiscoverInterfaces) : 0;
  // The count is forced into the range of the arrays, since isOnLinkSource trusts it as its loop
  // bound. A failed query leaves an empty list, kept until the next refresh.
  m_interfaceCount = n < 0 ? 0 : n > kMaxDiscoverInterfaces ? kMaxDiscoverInterfaces : n;
}

// Only judges; the reply is counted by noteReply, so a request the application declines uses up
// none of the limit. An unset address is refused before the interfaces are read, and an off-link
// source is reported as such even when the limit is reached.
DiscoverReplyGuard::Verdict DiscoverReplyGuard::check(std::uint32_t ip, std::uint16_t port, std::uint32_t now,
                                                      bool* logIt) {
  roll(now);
  Verdict v = kAnswer;
  if (ip == 0 || port == 0) {
    v = kUnsetAddress;
  } else {
    refreshInterfaces(now);
    if (!isOnLinkSource(ip, m_ips, m_netmasks, m_interfaceCount)) {
      v = kNotOnLink;
    } else if (m_repliesInWindow >= kMaxDiscoverRepliesPerSecond) {
      v = kOverLimit;
    }
  }
  *logIt = false;
  if (v != kAnswer) {
    ++m_dropped;
    // Past the log limit, drops are still counted, so the next line that goes out shows the full
    // total.
    if (m_dropLogsInWindow < kMaxDiscoverDropLogsPerSecond) {
      ++m_dropLogsInWindow;
      *logIt = true;
    }
  }
  return v;
}

void DiscoverReplyGuard::noteReply(std::uint32_t now) {
  // The callback may have run past the end of the window since check. Without this the reply would
  // be counted in the old window and forgotten at the next roll.
  roll(now);
  ++m_repliesInWindow;
}

const char* DiscoverReplyGuard::verdictText(Verdict v) {
  switch (v) {
    case kAnswer:
      return "answered";
    case kUnsetAddress:
      return "no address or port to answer";
    case kNotOnLink:
      return "source is not on a local subnet";
    case kOverLimit:
      return "reply limit reached";
  }
  return "refused";
}

// ---------------------------------------------------------------------------
// The control's side

void TVex_Control_Private::setListenerEntry(bool add) {
  if (!m_listenerSocket) {
    m_listenerRegistered = false;
    return;
  }
  TVex_SocketUDP* listener = static_cast<TVex_SocketUDP*>(m_listenerSocket);
  if (add) {
    // One entry per control: a second would survive an unregister.
    if (m_listenerRegistered || !m_udpSocket) return;
    // The id is remembered so that removal names the same entry even if m_controlId has changed
    // since.
    m_listenerId = m_controlId;
    listener->setListener(m_listenerId, true, m_udpSocket->getPort());
    m_listenerRegistered = true;
  } else if (m_listenerRegistered) {
    listener->setListener(m_listenerId, false, 0);
    m_listenerRegistered = false;
  }
}

// Register opens the listener socket or reuses it, unregister removes only the entry and keeps the
// socket, and release gives up both.
bool TVex_Control::TVex_setDiscoverListener(eTVex_DiscoverOpt opt, std::uint16_t port) {
  static const char* const kMethod = "TVex_setDiscoverListener";
  TVex_Control_Private* p = m_private;
  TarnVex_Private* reg = g_private.load(std::memory_order_acquire);
  if (!p || p->isShutDown() || !reg) return false;
  if (!p->m_udpSocket) {
    p->log(TVEX_LOG_ERROR, kMethod, "need initialised UDP socket first, call initSockets()");
    return false;
  }
  switch (opt) {
    case eTVex_DiscoverRegister: {
      if (p->m_listenerSocket && p->m_listenerSocket->getPort() == port) {
        // Again on the same port: the entry is renewed, never doubled.
        p->setListenerEntry(false);
        // Removing first is what makes this a renewal: with the entry still registered the add
        // would return early. The new entry picks up the current control id and UDP port.
        p->setListenerEntry(true);
        return true;
      }
      if (p->m_listenerSocket) {
        // The entry has to go while the socket pointer is still set. If the request for the new
        // port then fails, the former listener is already gone.
        p->setListenerEntry(false);
        reg->releaseSocket(p->m_listenerSocket);
        p->m_listenerSocket = nullptr;
      }
      if (!p->takeSocket(&p->m_listenerSocket, eTVex_AddressUDP, port, p->m_udpSocket->getControlIDSize(), kMethod,
                         "unable to request socket", "SocketUDP already initialized with a different controlIDsize")) {
        return false;
      }
      p->setListenerEntry(true);
      return true;
    }
    case eTVex_DiscoverUnregister:
      if (!p->m_listenerSocket) return false;
      p->setListenerEntry(false);
      return true;
    case eTVex_DiscoverRelease:
      if (!p->m_listenerSocket) return false;
      p->setListenerEntry(false);
      reg->releaseSocket(p->m_listenerSocket);
      p->m_listenerSocket = nullptr;
      return true;
  }
  p->log(TVEX_LOG_ERROR, kMethod, "invalid option");
  return false;
}

// Takes ownership of data and deletes it on every path, failures included, so it must come from
// new and the caller must not use it afterwards. Only the port and control id of target are read
// here.
bool TVex_Control::TVex_Discover(const TVex_Address& target, TVex_BitStream* data) {
  static const char* const kMethod = "TVex_Discover";
  TVex_Control_Private* p = m_private;
  if (!p || p->isShutDown() || !p->m_udpSocket) {
    if (p) p->log(TVEX_LOG_ERROR, kMethod, "unable to discover without udp socket");
    delete data;
    return false;
  }
  TVex_SocketUDP* udp = static_cast<TVex_SocketUDP*>(p->m_udpSocket);
  if (!udp->isBroadcastAvailable()) {
    p->log(TVEX_LOG_ERROR, kMethod, "broadcasting not available on this socket (check permissions)");
    delete data;
    return false;
  }
  TVex_Packet* packet = new TVex_Packet(discoverRequestSize(data));
  if (!packet) {
    p->log(TVEX_LOG_ERROR, kMethod, "out of memory");
    delete data;
    return false;
  }
  packet->getDestinationAddress()->setPort(target.getPort());
  if (!udp->addPacketHeader(packet, p->m_controlId, target.getControlID(), TVEX_HDR_DISCOVERREQUEST)) {
    p->log(TVEX_LOG_ERROR, kMethod, "unable to write packet header");
    delete packet;
    delete data;
    return false;
  }
  packet->m_broadcast = TVEX_PACKET_DISCOVERREQUEST;
  writeDiscoverRequestBody(packet->getData(), data);
  delete data;
  // The packet is handed over here and is not deleted afterwards, whatever the result.
  return udp->sendPacket(packet);
}

void TVex_Control_Private::handleBroadcast(TVex_Packet* packet) {
  static const char* const kMethod = "handleBroadcast";
  TVex_BitStream* bs = packet->getData();
  if (!bs) return;
  if (packet->m_broadcast == TVEX_PACKET_DISCOVERREPLY) {
    // The socket has put the responder's port into the source address.
    CallbackScope scope(this);
    m_owner->onDiscovered(packet->getSourceAddress(), bs);
    return;
  }
  if (packet->m_broadcast != TVEX_PACKET_DISCOVERREQUEST) return;

  // The socket stored the address to answer as the packet's destination.
  const TVex_Address answerTo = *packet->getDestinationAddress();
  bool logIt = false;
  // Runs before the body is read or the owner called, so a refused request never reaches the
  // application.
  DiscoverReplyGuard::Verdict verdict =
      m_discoverGuard.check(answerTo.getIP(), answerTo.getPort(), TarnVex::getTime(), &logIt);
  if (verdict != DiscoverReplyGuard::kAnswer) {
    if (logIt) {
      log(TVEX_LOG_VERBOSE, kMethod, "discover request from %s not answered: %s (%u refused so far)",
          packet->getSourceAddress()->toString(), DiscoverReplyGuard::verdictText(verdict),
          unsigned(m_discoverGuard.droppedRequests()));
    }
    return;
  }
  bool hasData = false;
  if (!readDiscoverRequestBody(bs, &hasData)) {
    noteDropped(*packet->getSourceAddress(), "discover request without its body");
    return;
  }
  TVex_BitStream empty(0);
  TVex_BitStream reply(kReplyStreamSize);
  bool answer;
  {
    // The inner block ends the scope as soon as the callback returns, so the reply is built and
    // sent outside it.
    CallbackScope scope(this);
    // The flag bit is already consumed, so the owner reads from the start of the sender's data. A
    // request without data gives it an empty stream, never null.
    answer = m_owner->onDiscoverRequest(packet->getSourceAddress(), hasData ? bs : &empty, &reply);
  }
  // The callback may have closed the UDP socket that answers go out by.
  if (!answer || !m_udpSocket) return;
  // Counted before sending, so a reply that then fails still uses its place in the window.
  m_discoverGuard.noteReply(TarnVex::getTime());
  TVex_Packet* out = new TVex_Packet(discoverReplySize(&reply));
  if (!out) {
    log(TVEX_LOG_ERROR, kMethod, "out of memory");
    return;
  }
  // Uses the copy made before the callback, so the answer goes to the address the guard checked.
  out->setDestinationAddress(answerTo);
  if (!m_udpSocket->addPacketHeader(out, m_controlId, answerTo.getControlID(), TVEX_HDR_DISCOVERREPLY)) {
    delete out;
    log(TVEX_LOG_ERROR, kMethod, "failed sending reply");
    return;
  }
  writeDiscoverReplyBody(out->getData(), packet->m_replyPort, &reply);
  if (!sendPacket(out)) log(TVEX_LOG_ERROR, kMethod, "failed sending reply");
}
