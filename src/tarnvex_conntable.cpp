#include "tarnvex_conntable.h"

#include "tarnvex/tarnvex_address.h"
#include "tarnvex_connection.h"
#include "tarnvex_core.h"

TVEX_DEFINE_ALLOCATORS(ConnectionTable)

namespace {

constexpr std::uint32_t kMaxLevel = 255;
constexpr std::uint32_t kMinBuckets = 8;
// Past this no bucket array grows: 2^26 buckets are far beyond any count of
// connections, and the byte count stays inside the memory functions' range.
constexpr std::uint32_t kMaxBuckets = 1u << 26;

std::uint32_t roundUpPowerOfTwo(std::uint32_t n) {
  std::uint32_t p = kMinBuckets;
  while (p < n && p < kMaxBuckets) p <<= 1;
  return p;
}

// Spreads every input bit over the whole word, so the low bits that pick a
// bucket depend on all of the key (neighbouring ports and IPs included).
std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352dU;
  h ^= h >> 15;
  h *= 0x846ca68bU;
  h ^= h >> 16;
  return h;
}

}  // namespace

ConnectionHashIndex::ConnectionHashIndex(std::uint32_t initialBuckets)
    : m_heads(nullptr),
      m_entries(nullptr),
      m_mask(0),
      m_count(0),
      m_capacity(0),
      m_minBuckets(roundUpPowerOfTwo(initialBuckets)) {
  // Without memory the index stays empty and every insert fails.
  resize(m_minBuckets);
}

ConnectionHashIndex::~ConnectionHashIndex() {
  tvexFree(m_heads);
  tvexFree(m_entries);
}

bool ConnectionHashIndex::resize(std::uint32_t buckets) {
  // Entries are as many as buckets at most (load factor 1).
  std::int32_t* heads = static_cast<std::int32_t*>(tvexAlloc(sizeof(std::int32_t) * buckets));
  Entry* entries = static_cast<Entry*>(tvexAlloc(sizeof(Entry) * buckets));
  std::int32_t* tails = static_cast<std::int32_t*>(tvexAlloc(sizeof(std::int32_t) * buckets));
  if (!heads || !entries || !tails) {
    tvexFree(heads);
    tvexFree(entries);
    tvexFree(tails);
    return false;
  }
  for (std::uint32_t b = 0; b < buckets; ++b) heads[b] = tails[b] = -1;
  std::uint32_t mask = buckets - 1;
  std::int32_t n = 0;
  // Chain by chain, in chain order: entries of one hash keep their order.
  if (m_heads) {
    for (std::uint32_t b = 0; b <= m_mask; ++b) {
      for (std::int32_t i = m_heads[b]; i >= 0; i = m_entries[i].next) {
        Entry& e = entries[n];
        e.connection = m_entries[i].connection;
        e.hash = m_entries[i].hash;
        e.next = -1;
        std::uint32_t nb = e.hash & mask;
        if (tails[nb] < 0) {
          heads[nb] = n;
        } else {
          entries[tails[nb]].next = n;
        }
        tails[nb] = n;
        ++n;
      }
    }
  }
  tvexFree(tails);
  tvexFree(m_heads);
  tvexFree(m_entries);
  m_heads = heads;
  m_entries = entries;
  m_mask = mask;
  m_capacity = buckets;
  return true;
}

bool ConnectionHashIndex::insert(std::uint32_t hash, TVex_Connection* c) {
  if (m_count == m_capacity) {
    // A failed growth keeps the index as it is; then only a full one refuses.
    std::uint32_t grown = m_capacity == 0 ? m_minBuckets : m_capacity * 2;
    if (m_capacity >= kMaxBuckets || !resize(grown)) return false;
  }
  std::int32_t i = static_cast<std::int32_t>(m_count++);
  m_entries[i] = Entry{c, hash, -1};
  std::int32_t* link = &m_heads[hash & m_mask];
  while (*link >= 0) link = &m_entries[*link].next;
  *link = i;
  return true;
}

std::int32_t* ConnectionHashIndex::linkTo(std::int32_t i) {
  std::int32_t* link = &m_heads[m_entries[i].hash & m_mask];
  while (*link != i) link = &m_entries[*link].next;
  return link;
}

void ConnectionHashIndex::erase(std::int32_t* link, std::int32_t i) {
  *link = m_entries[i].next;
  std::int32_t last = static_cast<std::int32_t>(--m_count);
  if (i != last) {
    *linkTo(last) = i;
    m_entries[i] = m_entries[last];
  }
  // Shrinks after a crowd has gone, with room left so that a count moving
  // around one size does not resize on every step.
  if (m_capacity > m_minBuckets && m_count * 4 < m_capacity) resize(m_capacity / 2);
}

bool ConnectionHashIndex::remove(std::uint32_t hash, TVex_Connection* c) {
  if (m_count == 0) return false;
  for (std::int32_t* link = &m_heads[hash & m_mask]; *link >= 0; link = &m_entries[*link].next) {
    std::int32_t i = *link;
    if (m_entries[i].connection == c && m_entries[i].hash == hash) {
      erase(link, i);
      return true;
    }
  }
  return false;
}

bool ConnectionHashIndex::removeAnywhere(TVex_Connection* c) {
  for (std::uint32_t i = 0; i < m_count; ++i) {
    if (m_entries[i].connection != c) continue;
    std::int32_t index = static_cast<std::int32_t>(i);
    erase(linkTo(index), index);
    return true;
  }
  return false;
}

ConnectionTable::ConnectionTable(int buckets)
    : m_byAddress(buckets > 0 ? std::uint32_t(buckets) : 1),
      m_byId(buckets > 0 ? std::uint32_t(buckets) : 1),
      m_levels(kMaxLevel) {}

ConnectionTable::~ConnectionTable() {
  for (std::uint32_t level = 0; level <= kMaxLevel; ++level) {
    LIST<TVex_Connection*>* list = levelList(std::uint8_t(level));
    if (list) tvexDelete(list);
  }
}

std::uint32_t ConnectionTable::hashAddress(const TVex_Address& address) {
  // Only what operator== compares for the kind goes in.
  eTVex_AddressType type = address.getType();
  std::uint32_t h = mix(std::uint32_t(type) << 8 | address.getControlID());
  switch (type) {
    case eTVex_AddressLocal:
      return mix(h ^ address.getPort());
    case eTVex_AddressIPNoTransport:
    case eTVex_AddressUDP:
      return mix(mix(h ^ address.getIP()) ^ address.getPort());
    default:
      return h;
  }
}

std::uint32_t ConnectionTable::hashId(std::uint32_t id) { return mix(id); }

LIST<TVex_Connection*>* ConnectionTable::levelList(std::uint8_t level) const {
  return static_cast<LIST<TVex_Connection*>*>(m_levels.getData(level));
}

TVex_Connection* ConnectionTable::find(const TVex_Address* address, std::uint32_t id) const {
  if (address) {
    return m_byAddress.find(hashAddress(*address), [address](TVex_Connection* c) { return c->getPeer() == *address; });
  }
  return m_byId.find(hashId(id), [id](TVex_Connection* c) { return c->getId() == id; });
}

void ConnectionTable::add(TVex_Connection* c) {
  if (!m_byAddress.insert(hashAddress(c->getPeer()), c) || !m_byId.insert(hashId(c->getId()), c)) {
    logLevelMessage(TVEX_LOG_ERROR, "ConnectionTable::add(): out of memory");
  }
  setLevel(c, c->getTarnLevel(), true, false);
}

void ConnectionTable::rekey(TVex_Connection* c, const TVex_Address& oldAddress) {
  if (!m_byAddress.remove(hashAddress(oldAddress), c)) m_byAddress.removeAnywhere(c);
  if (!m_byAddress.insert(hashAddress(c->getPeer()), c)) {
    logLevelMessage(TVEX_LOG_ERROR, "ConnectionTable::rekey(): out of memory");
  }
}

void ConnectionTable::remove(TVex_Connection* c) {
  // The peer's IP may have been resolved in place since filing; walk every
  // entry only when the expected chain does not hold it.
  if (!m_byAddress.remove(hashAddress(c->getPeer()), c)) m_byAddress.removeAnywhere(c);
  if (!m_byId.remove(hashId(c->getId()), c)) m_byId.removeAnywhere(c);
  setLevel(c, 0, false, true);
}

void ConnectionTable::setLevel(TVex_Connection* c, std::uint8_t level, bool isNew, bool removeOnly) {
  if (!isNew) {
    LIST<TVex_Connection*>* old = levelList(c->getTarnLevel());
    if (old && c->getLevelEntry()) old->remove(c->getLevelEntry());
    c->setLevelEntry(nullptr);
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
  c->setLevelEntry(list->append(c));
  c->setTarnLevel(level);
}

LIST<TVex_Connection*>::Node* ConnectionTable::firstInLevel(std::uint8_t level) const {
  LIST<TVex_Connection*>* list = levelList(level);
  return list ? list->first() : nullptr;
}
