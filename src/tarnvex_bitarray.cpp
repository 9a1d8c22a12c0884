/*
 * Clears every bit at construction and logs the indexes that set and get refuse.
 */
#include "tarnvex_bitarray.h"

#include <cstring>

#include "tarnvex_core.h"

BitArray::BitArray() { std::memset(m_words, 0, sizeof(m_words)); }

void BitArray::warnInvalid(const char* method, int index) {
  logMessage("!WARNING: BitArray::%s(%d): invalid bit", method, index);
}
