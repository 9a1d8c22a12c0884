/*
 * Keeps a table indexed by id, holding a data pointer and a state, beside a list of the free ids.
 * An id goes from free to reserved through reserveId or reserveIdAt, to in use through setData,
 * and back to free through removeId. The state and the free list must change together, or an id
 * could be handed out twice. Growth returns no status, so the reserving calls look at the list or
 * the capacity afterwards.
 */
#include "tarnvex_idhandler.h"

#include <cstring>

#include "tarnvex_core.h"

namespace {

// Ids a new or cleared handler starts with, and the step by which
// reserveId and reserveIdAt grow the table.
constexpr std::uint32_t kInitialIds = 10;
constexpr std::uint32_t kGrowStep = 100;

}  // namespace

// With 16-byte entries this is 268435454: the table then has 268435455 entries, 4294967280 bytes,
// which still fits 32 bits.
const std::uint32_t IdHandler::kLargestMaxId = UINT32_MAX / sizeof(IdHandler::Entry) - 1;

IdHandler::IdHandler(std::uint32_t maxId)
    : m_entries(nullptr), m_capacity(0), m_used(0), m_maxId(maxId < kLargestMaxId ? maxId : kLargestMaxId) {
  grow(kInitialIds);
}

IdHandler::~IdHandler() { tvexFree(m_entries); }

void IdHandler::clear() {
  tvexFree(m_entries);
  m_entries = nullptr;
  m_freeIds.clear();
  m_capacity = 0;
  m_used = 0;
  grow(kInitialIds);
}

void IdHandler::grow(std::uint32_t n) {
  // 64-bit sum: capacity + n must neither wrap nor pass the maximum id.
  std::uint64_t wanted = static_cast<std::uint64_t>(m_capacity) + n;
  std::uint64_t limit = static_cast<std::uint64_t>(m_maxId) + 1;
  // With capacity 10, maximum id 49 and n 100, wanted is 110 and limit 50, so ids 10 to 49 are
  // added.
  std::uint32_t newCapacity = static_cast<std::uint32_t>(wanted < limit ? wanted : limit);
  if (newCapacity <= m_capacity) return;
  Entry* entries = static_cast<Entry*>(tvexAlloc(static_cast<std::size_t>(newCapacity) * sizeof(Entry)));
  // Nothing has changed yet, so the old table and its ids stay usable.
  if (!entries) return;
  if (m_capacity > 0) std::memcpy(entries, m_entries, static_cast<std::size_t>(m_capacity) * sizeof(Entry));
  for (std::uint32_t id = m_capacity; id < newCapacity; ++id) {
    entries[id].data = nullptr;
    entries[id].state = kFree;
    // A node that cannot be allocated leaves the id to reserveIdAt only.
    m_freeIds.append(static_cast<std::int32_t>(id));
  }
  tvexFree(m_entries);
  m_entries = entries;
  m_capacity = newCapacity;
}

std::int32_t IdHandler::reserveId() {
  if (m_freeIds.getCount() == 0) grow(kGrowStep);
  LIST<std::int32_t>::Node* front = m_freeIds.first();
  if (!front) return -1;
  std::int32_t id = front->getData();
  m_freeIds.remove(front);
  TVEX_ASSERT(m_entries[id].state == kFree);
  m_entries[id].state = kReserved;
  ++m_used;
  return id;
}

std::int32_t IdHandler::reserveIdAt(std::uint32_t id) {
  if (id > m_maxId) return -1;
  if (id >= m_capacity) {
    // For capacity 10, id 250 needs 241 more entries, while id 50 needs 41 and gets the full step
    // of 100.
    std::uint32_t missing = id - m_capacity + 1;
    grow(missing > kGrowStep ? missing : kGrowStep);
    if (id >= m_capacity) return -1;
  }
  // removeId lowers m_used and puts the id back on the free list; the lines below undo both.
  if (m_entries[id].state != kFree) removeId(id);
  m_freeIds.removeValue(static_cast<std::int32_t>(id));
  m_entries[id].state = kReserved;
  ++m_used;
  return static_cast<std::int32_t>(id);
}

void IdHandler::setData(std::uint32_t id, void* data) {
  if (id >= m_capacity) return;
  // An id already in use is refused too: it must be reserved again before its pointer can change.
  if (m_entries[id].state != kReserved) {
    logLevelMessage(TVEX_LOG_WARNING, "IdHandler: id not reserved: %d", static_cast<int>(id));
    return;
  }
  m_entries[id].data = data;
  m_entries[id].state = kInUse;
}

void IdHandler::removeId(std::uint32_t id) {
  if (id >= m_capacity) return;
  if (m_entries[id].state == kFree) {
    logLevelMessage(TVEX_LOG_WARNING, "IdHandler: tried to remove unused: %d", static_cast<int>(id));
    return;
  }
  // Without this, findData, which ignores the state, would still match the old pointer.
  m_entries[id].data = nullptr;
  m_entries[id].state = kFree;
  --m_used;
  m_freeIds.append(static_cast<std::int32_t>(id));
}

std::int32_t IdHandler::findData(const void* data) const {
  // Free entries hold null too: null is never anyone's data.
  if (!data) return -1;
  for (std::uint32_t id = 0; id < m_capacity; ++id) {
    if (m_entries[id].data == data) return static_cast<std::int32_t>(id);
  }
  return -1;
}

void IdHandler::printout() const {
  logMessage("IdHandler printout:");
  logMessage("---------------");
  logMessage("item count: (%d/%d)", static_cast<int>(m_used), static_cast<int>(m_capacity));
  for (std::uint32_t id = 0; id < m_capacity; ++id) {
    logMessage("id: %d  ptr: %p", static_cast<int>(id), m_entries[id].data);
  }
}
