// The class dictionary of a control: registered node class names by class
// id. Ids run 1, 2, ... without gaps in registration order (0 is never a
// class); the control enters its connection control node class first, so
// that class has id 1 on every control. Classes are never removed.
#ifndef TARNVEX_CLASSDICT_H
#define TARNVEX_CLASSDICT_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex_idhandler.h"
#include "tarnvex_string.h"

// Class of the connection control nodes, entered by every control first.
constexpr const char* kControlNodeClassName = "TV0X";

class TVex_ClassDict {
 public:
  TVEX_DECLARE_ALLOCATORS

  struct Entry {
    STRING name;
    std::uint8_t flags;  // TVEX_CLASSFLAG_ANNOUNCEDATA or 0
  };

  // With uniqueNames a name that is already present is refused.
  explicit TVex_ClassDict(bool uniqueNames);
  ~TVex_ClassDict();

  TVex_ClassDict(const TVex_ClassDict&) = delete;
  TVex_ClassDict& operator=(const TVex_ClassDict&) = delete;

  // The application's registration: refuses a null or empty name and keeps
  // only TVEX_CLASSFLAG_ANNOUNCEDATA of the flags. The new id, or 0.
  std::uint32_t registerClass(const char* name, std::uint32_t flags);
  // The new id, or 0 for a duplicate name (unique names) or no memory.
  std::uint32_t addLocalClass(const char* name, std::uint8_t flags);

  // The first class in id order with this name; 0 when there is none.
  std::uint32_t findClass(const char* name) const;
  // Null for an id without class.
  const char* getName(std::uint32_t id) const;
  // For log lines: never null.
  const char* getNameForLog(std::uint32_t id) const;
  // 0 for an id without class.
  std::uint8_t getFlags(std::uint32_t id) const;
  // Classes plus the reserved id 0: the ids in use are 1 to this minus 1.
  std::uint32_t getReservedCount() const { return static_cast<std::uint32_t>(m_entries.getUsed()); }

 private:
  const Entry* entry(std::uint32_t id) const;

  IdHandler m_entries;
  bool m_uniqueNames;
};

#endif
