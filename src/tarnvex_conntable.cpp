#include "tarnvex_conntable.h"

#include "tarnvex/tarnvex_address.h"
#include "tarnvex_connection.h"
#include "tarnvex_core.h"

TVEX_DEFINE_ALLOCATORS(ConnectionTable)

namespace {
constexpr std::uint32_t kMaxLevel = 255;
}

ConnectionTable::ConnectionTable(int buckets)
    : m_buckets(buckets > 0 ? buckets : 1), m_byAddress(m_buckets, false), m_byId(m_buckets, false), m_levels(kMaxLevel) {}

ConnectionTable::~ConnectionTable() {
  for (std::uint32_t level = 0; level <= kMaxLevel; ++level) {
    LIST<TVex_Connection*>* list = levelList(std::uint8_t(level));
    if (list) tvexDelete(list);
  }
}

LIST<TVex_Connection*>& ConnectionTable::addressBucket(const TVex_Address& address) const {
  return m_byAddress[int(address.computeHashKey(std::uint32_t(m_buckets)) % std::uint32_t(m_buckets))];
}

LIST<TVex_Connection*>& ConnectionTable::idBucket(std::uint32_t id) const {
  return m_byId[int(id % std::uint32_t(m_buckets))];
}

LIST<TVex_Connection*>* ConnectionTable::levelList(std::uint8_t level) const {
  return static_cast<LIST<TVex_Connection*>*>(m_levels.getData(level));
}

TVex_Connection* ConnectionTable::find(const TVex_Address* address, std::uint32_t id) const {
  if (address) {
    for (auto* n = addressBucket(*address).first(); n; n = n->next) {
      if (n->data->getPeer() == *address) return n->data;
    }
    return nullptr;
  }
  for (auto* n = idBucket(id).first(); n; n = n->next) {
    if (n->data->getId() == id) return n->data;
  }
  return nullptr;
}

void ConnectionTable::add(TVex_Connection* c) {
  addressBucket(c->getPeer()).append(c);
  idBucket(c->getId()).append(c);
  setLevel(c, c->getTarnLevel(), true, false);
}

void ConnectionTable::rekey(TVex_Connection* c, const TVex_Address& oldAddress) {
  addressBucket(oldAddress).removeValue(c);
  addressBucket(c->getPeer()).append(c);
}

void ConnectionTable::remove(TVex_Connection* c) {
  // The peer address may have changed since filing; look in every bucket
  // only when the expected one does not hold it.
  LIST<TVex_Connection*>& expected = addressBucket(c->getPeer());
  if (auto* n = expected.find(c)) {
    expected.remove(n);
  } else {
    for (int i = 0; i < m_buckets; ++i) {
      if (auto* m = m_byAddress[i].find(c)) {
        m_byAddress[i].remove(m);
        break;
      }
    }
  }
  idBucket(c->getId()).removeValue(c);
  setLevel(c, 0, false, true);
}

void ConnectionTable::setLevel(TVex_Connection* c, std::uint8_t level, bool isNew, bool removeOnly) {
  if (!isNew) {
    LIST<TVex_Connection*>* old = levelList(c->getTarnLevel());
    if (old) old->removeValue(c);
  }
  if (removeOnly) return;
  LIST<TVex_Connection*>* list = levelList(level);
  if (!list) {
    list = tvexNew<LIST<TVex_Connection*>>();
    if (!list) {
      logLevelMessage(TVEX_LOG_ERROR, "ConnectionTable::setLevel(): out of memory");
      return;
    }
    if (m_levels.reserveIdAt(level) < 0) {
      tvexDelete(list);
      return;
    }
    m_levels.setData(level, list);
  }
  list->append(c);
  c->setTarnLevel(level);
}

LIST<TVex_Connection*>::Node* ConnectionTable::firstInLevel(std::uint8_t level) const {
  LIST<TVex_Connection*>* list = levelList(level);
  return list ? list->first() : nullptr;
}
