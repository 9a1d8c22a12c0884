// ARRAY<T>: a block of elements whose count is fixed by setSize. setSize
// discards the old contents (it is no resize). Misuse and exhausted memory
// are fatal. Elements may be classes: they are constructed and destroyed.
#ifndef TARNVEX_ARRAY_H
#define TARNVEX_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "tarnvex_core.h"

template <class T>
class ARRAY {
  static_assert(alignof(T) <= alignof(std::max_align_t), "ARRAY elements need at most malloc alignment");

 public:
  ARRAY() : m_data(nullptr), m_size(0) {}
  ARRAY(int n, bool noclear) : ARRAY() { setSize(n, noclear); }
  ~ARRAY() { release(); }

  ARRAY(const ARRAY&) = delete;
  ARRAY& operator=(const ARRAY&) = delete;

  // Replaces the elements by n new ones: zeroed (plain types) or freshly
  // constructed (classes); with noclear, plain elements start undefined.
  void setSize(int n, bool noclear) {
    if (n <= 0) fatalError("!ERROR: ARRAY::setSize(%d): invalid size", n);
    release();
    // tvexAlloc refuses sizes beyond 32 bits, which also covers the product.
    std::size_t bytes = static_cast<std::size_t>(n) * sizeof(T);
    void* block = tvexAlloc(bytes);
    if (!block) fatalError("!ERROR: ARRAY::setSize(%d): out of memory", n);
    m_data = static_cast<T*>(block);
    m_size = n;
    if (std::is_trivial<T>::value) {
      if (!noclear) std::memset(block, 0, bytes);
    } else {
      for (std::int32_t i = 0; i < m_size; ++i) new (m_data + i) T();
    }
  }

  int getSize() const { return m_size; }

  T& operator[](int i) {
    check(i);
    return m_data[i];
  }
  const T& operator[](int i) const {
    check(i);
    return m_data[i];
  }

  void fill(const T& value) {
    for (std::int32_t i = 0; i < m_size; ++i) m_data[i] = value;
  }

 private:
  void check(int i) const {
    if (!m_data) fatalError("!ERROR: ARRAY::operator[]: array not allocated");
    if (i < 0 || i >= m_size) fatalError("!ERROR: ARRAY::operator[]: out of boundary access at %d/%d", i, m_size - 1);
  }

  void release() {
    if (!m_data) return;
    if (!std::is_trivially_destructible<T>::value) {
      for (std::int32_t i = m_size; i-- > 0;) m_data[i].~T();
    }
    tvexFree(m_data);
    m_data = nullptr;
    m_size = 0;
  }

  T* m_data;
  std::int32_t m_size;
};

#endif
