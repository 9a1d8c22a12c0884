// IdMap<V, K>: a map from integer keys (32-bit unless K says otherwise) to
// small plain values, kept as one array
// sorted by key. Unlike IdHandler it never sizes anything by a key: memory
// follows the number of entries, growing by doubling and shrinking again
// when three quarters stand empty, so keys from the wire or from the
// application's whole 32-bit range are safe. Iteration by index runs in
// ascending key order. A failed allocation leaves the map as it was.
#ifndef TARNVEX_IDMAP_H
#define TARNVEX_IDMAP_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tarnvex_core.h"

template <class V, class K = std::uint32_t>
class IdMap {
  static_assert(std::is_trivially_copyable<V>::value, "entries are moved with memmove");
  static_assert(std::is_unsigned<K>::value, "keys are unsigned integers");

 public:
  struct Item {
    K key;
    V value;
  };

  IdMap() : m_items(nullptr), m_count(0), m_capacity(0) {}
  ~IdMap() { tvexFree(m_items); }

  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  // Stores value under key, replacing what the key held; false when the
  // array cannot grow.
  bool insert(K key, const V& value) {
    std::int32_t i = lowerBound(key);
    if (i < m_count && m_items[i].key == key) {
      m_items[i].value = value;
      return true;
    }
    if (m_count == m_capacity) {
      if (m_capacity > kMaxCapacity / 2 || !reallocate(m_capacity ? m_capacity * 2 : kMinCapacity)) return false;
    }
    std::memmove(m_items + i + 1, m_items + i, static_cast<std::size_t>(m_count - i) * sizeof(Item));
    m_items[i].key = key;
    m_items[i].value = value;
    ++m_count;
    return true;
  }

  // Null when the key is absent. Valid until the map changes.
  V* find(K key) {
    std::int32_t i = lowerBound(key);
    return i < m_count && m_items[i].key == key ? &m_items[i].value : nullptr;
  }
  const V* find(K key) const { return const_cast<IdMap*>(this)->find(key); }

  // False when the key was absent.
  bool erase(K key) {
    std::int32_t i = lowerBound(key);
    if (i >= m_count || m_items[i].key != key) return false;
    std::memmove(m_items + i, m_items + i + 1, static_cast<std::size_t>(m_count - i - 1) * sizeof(Item));
    --m_count;
    // Give memory back once the map has emptied out; a failed shrink keeps
    // the larger block, which is harmless.
    if (m_count == 0) {
      clear();
    } else if (m_capacity > kMinCapacity && m_count <= m_capacity / 4) {
      reallocate(m_capacity / 2);
    }
    return true;
  }

  void clear() {
    tvexFree(m_items);
    m_items = nullptr;
    m_count = 0;
    m_capacity = 0;
  }

  std::int32_t getCount() const { return m_count; }
  std::int32_t getCapacity() const { return m_capacity; }
  // Entry at index 0 .. getCount() - 1, in ascending key order.
  const Item& at(std::int32_t index) const {
    TVEX_ASSERT(index >= 0 && index < m_count);
    return m_items[index];
  }
  // Index of the first entry whose key is at least key; getCount() when none.
  std::int32_t lowerBound(K key) const {
    if (m_count == 0) return 0;
    // Without a branch on the comparison: lookups on the data path run
    // with keys the predictor cannot guess.
    const Item* base = m_items;
    std::int32_t n = m_count;
    while (n > 1) {
      const std::int32_t half = n / 2;
      base = base[half - 1].key < key ? base + half : base;
      n -= half;
    }
    return static_cast<std::int32_t>(base - m_items) + (base->key < key ? 1 : 0);
  }

 private:
  static constexpr std::int32_t kMinCapacity = 4;
  // Keeps the doubling and the byte count inside 32 bits.
  static constexpr std::int32_t kMaxCapacity = static_cast<std::int32_t>(0x7FFFFFFF / sizeof(Item));

  bool reallocate(std::int32_t capacity) {
    Item* items = static_cast<Item*>(tvexAlloc(static_cast<std::size_t>(capacity) * sizeof(Item)));
    if (!items) return false;
    if (m_count > 0) std::memcpy(items, m_items, static_cast<std::size_t>(m_count) * sizeof(Item));
    tvexFree(m_items);
    m_items = items;
    m_capacity = capacity;
    return true;
  }

  Item* m_items;
  std::int32_t m_count;
  std::int32_t m_capacity;
};

#endif
