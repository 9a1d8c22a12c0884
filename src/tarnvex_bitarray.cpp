#include "tarnvex_bitarray.h"

#include <cstring>

#include "tarnvex_core.h"

BitArray::BitArray() { std::memset(m_words, 0, sizeof(m_words)); }

void BitArray::set(int index, bool value) {
  if (index < 0 || index >= kBits) {
    logMessage("!WARNING: BitArray::set(%d): invalid bit", index);
    return;
  }
  std::uint32_t mask = 1u << (index & 31);
  if (value) {
    m_words[index >> 5] |= mask;
  } else {
    m_words[index >> 5] &= ~mask;
  }
}

bool BitArray::get(int index) const {
  if (index < 0 || index >= kBits) {
    logMessage("!WARNING: BitArray::get(%d): invalid bit", index);
    return false;
  }
  return (m_words[index >> 5] >> (index & 31)) & 1u;
}
