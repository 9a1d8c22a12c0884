/*
 * Delivers packets between sockets of one process by handing over the packet pointer. The sender
 * looks up the destination port in the registry, stamps source and time, and appends the packet to
 * the target's queue, from which getPacket() later takes it. The header holds only the destination
 * id, so both ends must use the same id size. Where both locks are needed, the registry's is taken
 * before the queue's.
 */
#include "tarnvex_socket_local.h"

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_private.h"

namespace {
void rewind(TVex_BitStream* s) {
  if (s) s->setReadState(BitStreamState{0, 0});
}
}  // namespace

TVex_SocketLocal::TVex_SocketLocal(std::uint16_t port) : m_queue(tvexNew<LIST<TVex_Packet*>>()) {
  if (!m_queue) fatalError("TVex_SocketLocal(): out of memory");
  m_queueMutex.init();
  m_socketType = eTVex_AddressLocal;
  m_address.setPort(port);
  m_address.setType(eTVex_AddressLocal);
}

TVex_SocketLocal::~TVex_SocketLocal() {
  for (LIST<TVex_Packet*>::Node* n = m_queue->first(); n; n = n->next) delete n->data;
  tvexDelete(m_queue);
  m_queue = nullptr;
}

// False when the list could not grow; the packet then stays with the caller, and sendPacket()
// passes that on.
bool TVex_SocketLocal::enqueue(TVex_Packet* packet) {
  m_queueMutex.lock();
  bool ok = m_queue->append(packet) != nullptr;
  m_queueMutex.unlock();
  return ok;
}

bool TVex_SocketLocal::sendPacket(TVex_Packet* packet) {
  TarnVex_Private* registry = g_private.load(std::memory_order_acquire);
  if (!packet || !registry) return false;
  std::uint16_t port = packet->m_destination.getPort();
  // Held until the packet is queued, so the socket list cannot change between finding the target
  // and appending to it.
  registry->m_socketsMutex.lock();
  TVex_SocketLocal* target = nullptr;
  for (LIST<TVex_Socket*>::Node* n = registry->m_sockets[eTVex_AddressLocal].first(); n; n = n->next) {
    if (n->data->getPort() == port) {
      target = static_cast<TVex_SocketLocal*>(n->data);
      break;
    }
  }
  bool delivered = false;
  if (target && target->getControlIDSize() != getControlIDSize()) {
    // The receiver would read the id with its own width and misroute it.
    logLevelMessage(TVEX_LOG_ERROR,
                    "TVex_SocketLocal::sendPacket(): control id size %d of local port %d differs from %d",
                    static_cast<int>(target->getControlIDSize()), static_cast<int>(port),
                    static_cast<int>(getControlIDSize()));
  } else if (target) {
    // The stream was just written; getPacket() expects to read the id from the first bit.
    rewind(packet->m_stream);
    // The control id stays the one the sender's control put there.
    packet->m_source.setPort(getPort());
    packet->m_source.setType(eTVex_AddressLocal);
    packet->m_time = TarnVex::getTime();
    delivered = target->enqueue(packet);
  }
  registry->m_socketsMutex.unlock();
  return delivered;
}

// Counts packets for other control ids too, so getPacket() may still return null after a true.
bool TVex_SocketLocal::hasPacket(bool, std::uint8_t) {
  m_queueMutex.lock();
  bool any = m_queue->getCount() > 0;
  m_queueMutex.unlock();
  return any;
}

// Reading the id moves the stream past the header, which is where the caller wants it. With ids 2
// and 5 queued, getPacket(5) reads the 2, rewinds that packet for its own receiver, then removes
// and returns the second. A packet without a stream counts as id 0.
TVex_Packet* TVex_SocketLocal::getPacket(std::uint8_t controlID) {
  std::int8_t size = getControlIDSize();
  TVex_Packet* found = nullptr;
  m_queueMutex.lock();
  for (LIST<TVex_Packet*>::Node* n = m_queue->first(); n; n = n->next) {
    TVex_Packet* p = n->data;
    if (size >= 1) {
      TVex_BitStream* s = p->m_stream;
      std::uint8_t id = s ? static_cast<std::uint8_t>(s->getInt(static_cast<std::uint8_t>(size))) : 0;
      if (id != controlID) {
        rewind(s);
        continue;
      }
    }
    m_queue->remove(n);
    found = p;
    break;
  }
  m_queueMutex.unlock();
  return found;
}

bool TVex_SocketLocal::addPacketHeader(TVex_Packet* packet, std::uint8_t, std::uint8_t dstID, int) {
  if (!packet || !packet->m_stream) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_SocketLocal::addPacketHeader(): no data in packet!");
    return false;
  }
  writeLocalHeader(packet->m_stream, getControlIDSize(), dstID);
  return true;
}
