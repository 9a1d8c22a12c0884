// DEQUE<T>: plain values in one ring of library memory, added at the back
// and taken from either end. The ring grows by doubling and keeps its
// block when it empties, so a queue that fills and drains every packet
// allocates only until it has reached its largest size. A failed
// allocation leaves the queue as it was.
#ifndef TARNVEX_DEQUE_H
#define TARNVEX_DEQUE_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tarnvex_core.h"

template <class T>
class DEQUE {
  static_assert(std::is_trivially_copyable<T>::value, "elements are moved with memcpy");

 public:
  DEQUE() : m_items(nullptr), m_head(0), m_count(0), m_capacity(0) {}
  ~DEQUE() { tvexFree(m_items); }

  DEQUE(const DEQUE&) = delete;
  DEQUE& operator=(const DEQUE&) = delete;

  std::int32_t getCount() const { return m_count; }
  bool isEmpty() const { return m_count == 0; }

  // Element i from the front, 0 to getCount() - 1. Valid until the queue changes.
  T& at(std::int32_t i) {
    TVEX_ASSERT(i >= 0 && i < m_count);
    return m_items[(m_head + i) & (m_capacity - 1)];
  }
  const T& at(std::int32_t i) const { return const_cast<DEQUE*>(this)->at(i); }
  T& back() { return at(m_count - 1); }

  // Null when the ring cannot grow; else the new last element.
  T* pushBack(const T& value) {
    T* slot = addBack();
    if (slot) std::memcpy(static_cast<void*>(slot), &value, sizeof(T));
    return slot;
  }
  // The same, left for the caller to fill: a value built in parts on the
  // stack and copied whole makes the copy wait for the parts' stores.
  T* addBack() {
    if (m_count == m_capacity && !grow()) return nullptr;
    T* slot = &m_items[(m_head + m_count) & (m_capacity - 1)];
    ++m_count;
    return slot;
  }
  void popFront() {
    if (m_count == 0) return;
    m_head = (m_head + 1) & (m_capacity - 1);
    --m_count;
  }
  void popBack() {
    if (m_count > 0) --m_count;
  }
  // Empties the queue; the block stays for the next use.
  void clear() {
    m_head = 0;
    m_count = 0;
  }

 private:
  static constexpr std::int32_t kMinCapacity = 4;
  // A power of two whose byte count fits in 32 bits.
  static constexpr std::int32_t kMaxCapacity = std::int32_t(1) << 30;

  bool grow() {
    std::int32_t capacity = m_capacity ? m_capacity * 2 : kMinCapacity;
    if (capacity > kMaxCapacity || std::uint64_t(capacity) * sizeof(T) > 0xFFFFFFFFu) return false;
    T* items = static_cast<T*>(tvexAlloc(static_cast<std::size_t>(capacity) * sizeof(T)));
    if (!items) return false;
    // Unrolled from the head, so the new ring starts at 0.
    for (std::int32_t i = 0; i < m_count; ++i) {
      std::memcpy(static_cast<void*>(&items[i]), &m_items[(m_head + i) & (m_capacity - 1)], sizeof(T));
    }
    tvexFree(m_items);
    m_items = items;
    m_head = 0;
    m_capacity = capacity;
    return true;
  }

  T* m_items;
  std::int32_t m_head;
  std::int32_t m_count;
  std::int32_t m_capacity;
};

#endif
