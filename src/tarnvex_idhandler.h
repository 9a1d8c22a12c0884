// IdHandler hands out small integer ids with one data pointer each. Free ids
// are reused first in, first out, so a just released id is the last to come
// back. Ids can come from the wire, so every handler has a maximum id: no id
// above it is ever reserved and the table never grows past it.
#ifndef TARNVEX_IDHANDLER_H
#define TARNVEX_IDHANDLER_H

#include <cstdint>

#include "tarnvex_list.h"

class IdHandler {
 public:
  enum State : std::int32_t { kFree = 0, kInUse = 1, kReserved = 2 };

  struct Entry {
    void* data;           // null unless in use
    std::int32_t state;   // State
  };

  // Largest maximum id a handler accepts: results are signed 32-bit, and
  // the table's byte count must fit the memory functions' 32-bit size.
  static const std::uint32_t kLargestMaxId;

  // Ids 0 to maxId can be handed out; ids 0 to 9 start free.
  explicit IdHandler(std::uint32_t maxId);
  ~IdHandler();

  IdHandler(const IdHandler&) = delete;
  IdHandler& operator=(const IdHandler&) = delete;

  // Frees everything and starts again as a new handler.
  void clear();

  // The front of the free list, growing by 100 when it is empty; -1 when
  // the table is at its maximum or cannot grow.
  std::int32_t reserveId();
  // Reserves exactly this id, dropping what it held; -1 above the maximum
  // or when the table cannot grow to it.
  std::int32_t reserveIdAt(std::uint32_t id);
  // Stores the pointer for a reserved id; anything else logs a warning.
  void setData(std::uint32_t id, void* data);
  // Null for an id outside the table.
  void* getData(std::uint32_t id) const { return id < m_capacity ? m_entries[id].data : nullptr; }
  void removeId(std::uint32_t id);
  // The lowest id holding exactly this pointer, whatever its state; -1 for
  // null or when there is none.
  std::int32_t findData(const void* data) const;
  // Adds n ids at the end of the table, never beyond the maximum id.
  void grow(std::uint32_t n);
  void printout() const;

  std::uint32_t getCapacity() const { return m_capacity; }
  std::int32_t getUsed() const { return m_used; }
  std::uint32_t getMaxId() const { return m_maxId; }

 private:
  Entry* m_entries;
  std::uint32_t m_capacity;
  std::int32_t m_used;
  LIST<std::int32_t> m_freeIds;  // in the order they are handed out
  std::uint32_t m_maxId;
};

#endif
