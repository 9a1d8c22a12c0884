/*
 * Stores each class name with its flags in a heap entry whose slot in the id table is the class
 * id. Registration filters the application's input, builds an entry and gives it an id; lookups by
 * id read the slot directly, while lookups by name scan upward. Id 0 doubles as the failure
 * result, so the constructor takes it out of use first.
 */
#include "tarnvex_classdict.h"

#include <cstring>

#include "tarnvex/tarnvex_node.h"
#include "tarnvex_core.h"

TVEX_DEFINE_ALLOCATORS(TVex_ClassDict)

TVex_ClassDict::TVex_ClassDict(bool uniqueNames) : m_entries(IdHandler::kLargestMaxId), m_uniqueNames(uniqueNames) {
  // Id 0 is never a class.
  m_entries.reserveIdAt(0);
}

TVex_ClassDict::~TVex_ClassDict() {
  // The dictionary owns its entries; slot 0 never receives one.
  for (std::uint32_t id = 1; id < m_entries.getCapacity(); ++id) {
    tvexDelete(static_cast<Entry*>(m_entries.getData(id)));
  }
}

std::uint32_t TVex_ClassDict::registerClass(const char* name, std::uint32_t flags) {
  if (!name || !*name) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Control::TVex_registerClass(): no name given");
    return 0;
  }
  return addLocalClass(name, static_cast<std::uint8_t>(flags & TVEX_CLASSFLAG_ANNOUNCEDATA));
}

std::uint32_t TVex_ClassDict::addLocalClass(const char* name, std::uint8_t flags) {
  // Without unique names a duplicate gets its own id, but findClass still returns the first.
  if (m_uniqueNames && findClass(name) != 0) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_ClassDict::addLocalClass(): a class with this name already exists: %s",
                    name);
    return 0;
  }
  Entry* e = tvexNew<Entry>();
  if (e) e->name = name;
  // STRING keeps its old (empty) text when it cannot copy.
  if (!e || (name && *name && e->name.isEmpty())) {
    tvexDelete(e);
    logLevelMessage(TVEX_LOG_ERROR, "TVex_ClassDict::addLocalClass(): out of memory");
    return 0;
  }
  e->flags = flags;
  // Reserved last, so a failure above uses up no id and leaves no gap.
  std::int32_t id = m_entries.reserveId();
  if (id < 0) {
    tvexDelete(e);
    logLevelMessage(TVEX_LOG_ERROR, "TVex_ClassDict::addLocalClass(): out of memory");
    return 0;
  }
  m_entries.setData(static_cast<std::uint32_t>(id), e);
  return static_cast<std::uint32_t>(id);
}

const TVex_ClassDict::Entry* TVex_ClassDict::entry(std::uint32_t id) const {
  return id == 0 ? nullptr : static_cast<const Entry*>(m_entries.getData(id));
}

std::uint32_t TVex_ClassDict::findClass(const char* name) const {
  // An empty name is never found, so addLocalClass does not refuse it as a duplicate.
  if (!name || !*name) return 0;
  for (std::uint32_t id = 1; id < m_entries.getCapacity(); ++id) {
    const Entry* e = entry(id);
    if (e && e->name == name) return id;
  }
  return 0;
}

const char* TVex_ClassDict::getName(std::uint32_t id) const {
  const Entry* e = entry(id);
  return e ? e->name.getText() : nullptr;
}

const char* TVex_ClassDict::getNameForLog(std::uint32_t id) const {
  const char* name = getName(id);
  return name ? name : "<unknown>";
}

std::uint8_t TVex_ClassDict::getFlags(std::uint32_t id) const {
  const Entry* e = entry(id);
  // 0 can also mean a known class without flags.
  return e ? e->flags : 0;
}
