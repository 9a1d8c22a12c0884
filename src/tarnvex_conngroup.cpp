/*
 * Keeps groups of connection ids and sends one message to the members of a group. Two levels of id
 * tables hold the state: the outer one maps a group id to a member table, whose used slots carry a
 * connection id in place of a data pointer. Walking a group goes slot by slot with a position the
 * caller keeps, so the manager holds no iteration state. Sending walks the members the same way
 * and reaches connections through GroupSendTarget. Membership is not tied to a connection's life:
 * a member whose connection is gone is noticed and skipped when something is sent.
 */
#include "tarnvex/tarnvex_conngroup.h"

#include <cstdint>
#include <cstdio>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex_connection.h"
#include "tarnvex_conngroup_private.h"
#include "tarnvex_control_private.h"
#include "tarnvex_core.h"
#include "tarnvex_idhandler.h"

TVEX_DEFINE_ALLOCATORS(TVex_ConnGroupManager)

namespace {

// Group ids and member slots come from the application, never from the wire:
// the handlers may grow as far as they can.
const std::uint32_t kMaxGroupId = IdHandler::kLargestMaxId;
const std::uint32_t kMaxMemberSlot = IdHandler::kLargestMaxId;

// The id itself is stored as the pointer value, so a member table owns no memory per member. The
// pointer must not be dereferenced, and id 0 would look like a slot without data.
void* memberData(std::uint32_t connectionId) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(connectionId));
}

std::uint32_t memberId(void* data) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data)); }

}  // namespace

TVex_ConnGroupManager::TVex_ConnGroupManager() : m_groups(tvexNew<IdHandler>(kMaxGroupId)) {
  if (!m_groups) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_ConnGroupManager:: out of memory");
    return;
  }
  // Takes id 0 out of circulation, because createGroup() returns 0 for failure.
  m_groups->reserveIdAt(0);
}

TVex_ConnGroupManager::~TVex_ConnGroupManager() {
  freeGroups();
  tvexDelete(m_groups);
}

// Deletes the member tables but leaves their pointers in m_groups, so the caller must clear or
// delete m_groups straight afterwards.
void TVex_ConnGroupManager::freeGroups() {
  if (!m_groups) return;
  for (std::uint32_t id = 0; id < m_groups->getCapacity(); ++id) {
    tvexDelete(static_cast<IdHandler*>(m_groups->getData(id)));
  }
}

void TVex_ConnGroupManager::Clear() {
  if (!m_groups) return;
  freeGroups();
  m_groups->clear();
  // Clearing also drops the reservation made in the constructor, so id 0 has to be reserved again
  // before the next createGroup().
  m_groups->reserveIdAt(0);
}

IdHandler* TVex_ConnGroupManager::members(std::uint32_t group) const {
  // getData bounds the id by the table's capacity; id 0 is reserved without data.
  return m_groups ? static_cast<IdHandler*>(m_groups->getData(group)) : nullptr;
}

std::uint32_t TVex_ConnGroupManager::createGroup(std::uint32_t /*reserved*/) {
  if (!m_groups) return 0;
  std::int32_t id = m_groups->reserveId();
  if (id < 0) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_ConnGroupManager:: out of memory");
    return 0;
  }
  IdHandler* table = tvexNew<IdHandler>(kMaxMemberSlot);
  if (!table) {
    // Gives the id back; otherwise it would stay reserved for a group that has no member table.
    m_groups->removeId(static_cast<std::uint32_t>(id));
    logLevelMessage(TVEX_LOG_ERROR, "TVex_ConnGroupManager:: out of memory");
    return 0;
  }
  m_groups->setData(static_cast<std::uint32_t>(id), table);
  return static_cast<std::uint32_t>(id);
}

void TVex_ConnGroupManager::destroyGroup(std::uint32_t group) {
  IdHandler* table = members(group);
  if (!table) return;
  tvexDelete(table);
  m_groups->removeId(group);
}

bool TVex_ConnGroupManager::checkGroupExists(std::uint32_t group) const { return members(group) != nullptr; }

// Neither duplicates nor the existence of the connection are checked. An id added twice takes two
// slots, counts twice in getGroupSize() and gets two copies of a group message.
bool TVex_ConnGroupManager::addConnection(std::uint32_t group, std::uint32_t connectionId) {
  IdHandler* table = members(group);
  // A member 0 would be counted but never iterated nor removable.
  if (!table || connectionId == 0) return false;
  std::int32_t slot = table->reserveId();
  if (slot < 0) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_ConnGroupManager:: out of memory");
    return false;
  }
  table->setData(static_cast<std::uint32_t>(slot), memberData(connectionId));
  return true;
}

// Ends one membership per call: an id that was added twice needs two calls.
bool TVex_ConnGroupManager::removeConnection(std::uint32_t group, std::uint32_t connectionId) {
  IdHandler* table = members(group);
  if (!table || connectionId == 0) return false;
  // The lowest slot holding the id: the first in iteration order.
  std::int32_t slot = table->findData(memberData(connectionId));
  if (slot < 0) return false;
  table->removeId(static_cast<std::uint32_t>(slot));
  return true;
}

// An unknown group and an empty one both give 0; checkGroupExists() tells them apart.
std::uint32_t TVex_ConnGroupManager::getGroupSize(std::uint32_t group) const {
  IdHandler* table = members(group);
  return table ? static_cast<std::uint32_t>(table->getUsed()) : 0;
}

// Returns the first member at or after start and leaves its slot in position. With ids 7 and 9 in
// slots 0 and 2 of a table of capacity 4, the calls give 7 at position 0, then 9 at position 2,
// then 0 at position 4. For an unknown group position is left as it was.
std::uint32_t TVex_ConnGroupManager::scanFrom(std::uint32_t group, std::uint32_t& position,
                                              std::uint64_t start) const {
  IdHandler* table = members(group);
  if (!table) return 0;
  std::uint32_t capacity = table->getCapacity();
  // Every member slot holds a non-zero id, so data marks the slots in use.
  for (std::uint64_t slot = start; slot < capacity; ++slot) {
    std::uint32_t id = memberId(table->getData(static_cast<std::uint32_t>(slot)));
    if (id != 0) {
      position = static_cast<std::uint32_t>(slot);
      return id;
    }
  }
  position = capacity;
  return 0;
}

std::uint32_t TVex_ConnGroupManager::getFirstConnection(std::uint32_t group, std::uint32_t& position) const {
  return scanFrom(group, position, 0);
}

// Position 0xFFFFFFFF plus one would be 0 in 32 bits and begin the walk again; in 64 bits it is
// 4294967296, beyond any capacity, so the walk ends.
std::uint32_t TVex_ConnGroupManager::getNextConnection(std::uint32_t group, std::uint32_t& position) const {
  // 64-bit, so that a position the caller made up cannot wrap to the start.
  return scanFrom(group, position, std::uint64_t(position) + 1);
}

// True means that the group existed, not that something was queued: missing connections and failed
// copies are logged and passed over, and the walk goes on.
bool sendDataToGroup(const TVex_ConnGroupManager& groups, std::uint32_t group, TVex_BitStream* data,
                     eTVex_SendMode mode, GroupSendTarget& target) {
  static const char* const kMethod = "TVex_sendDataToGroup";
  char text[96];
  if (!data) return false;
  if (!groups.checkGroupExists(group)) {
    std::snprintf(text, sizeof text, "group does not exist: %d", static_cast<int>(group));
    target.logLine(TVEX_LOG_ERROR, kMethod, text);
    delete data;
    return false;
  }
  std::uint32_t position = 0;
  for (std::uint32_t id = groups.getFirstConnection(group, position); id != 0;
       id = groups.getNextConnection(group, position)) {
    if (!target.hasConnection(id)) {
      std::snprintf(text, sizeof text, "invalid connection %d in group %d", static_cast<int>(id),
                    static_cast<int>(group));
      target.logLine(TVEX_LOG_WARNING, kMethod, text);
      continue;
    }
    // Each member needs a stream of its own, since queueData() takes over what it is given.
    TVex_BitStream* copy = data->Duplicate();
    if (!copy) {
      target.logLine(TVEX_LOG_ERROR, kMethod, "out of memory");
      continue;
    }
    target.queueData(id, copy, mode);
  }
  delete data;
  return true;
}

// ---------------------------------------------------------------------------
// The control's group calls

namespace {

class ControlGroupTarget final : public GroupSendTarget {
 public:
  explicit ControlGroupTarget(TVex_Control_Private* control) : m_control(control) {}
  bool hasConnection(std::uint32_t connectionId) override { return m_control->findConnection(connectionId) != nullptr; }
  void queueData(std::uint32_t connectionId, TVex_BitStream* data, eTVex_SendMode mode) override {
    TVex_Connection* c = m_control->findConnection(connectionId);
    if (c) {
      c->sendData(data, mode);
    } else {
      // The target has taken the stream over, so it must free it even when the id finds no
      // connection.
      delete data;
    }
  }
  void logLine(std::uint8_t level, const char* method, const char* text) override {
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    m_control->log(level, method, "%s", text);
  }

 private:
  TVex_Control_Private* m_control;
};

}  // namespace

TVex_ConnGroupManager* TVex_Control::TVex_getGroupManager() { return m_private ? &m_private->m_groups : nullptr; }

bool TVex_Control::TVex_sendDataToGroup(std::uint32_t group, TVex_BitStream* data, eTVex_SendMode mode) {
  TVex_Control_Private* p = m_private;
  // data is deleted on refusal too, so the caller gives it up whatever the result.
  if (!p || p->isShutDown()) {
    delete data;
    return false;
  }
  ControlGroupTarget target(p);
  return sendDataToGroup(p->m_groups, group, data, mode, target);
}
