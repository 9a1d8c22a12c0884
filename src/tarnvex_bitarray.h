// BitArray: a fixed set of 512 bits, one per replicator slot of a node.
// Bit i is bit i % 32 (from the least significant) of word i / 32. An index
// outside 0 to 511 is refused with a warning. Copies are plain copies.
#ifndef TARNVEX_BITARRAY_H
#define TARNVEX_BITARRAY_H

#include <cstdint>

class BitArray {
 public:
  static const int kBits = 512;

  BitArray();

  void set(int index, bool value);
  bool get(int index) const;

  // The words, for code that must pack them bit by bit.
  std::uint32_t getWord(int word) const { return word >= 0 && word < kWords ? m_words[word] : 0; }

 private:
  static const int kWords = kBits / 32;
  std::uint32_t m_words[kWords];
};

static_assert(sizeof(BitArray) == 64, "a BitArray is 512 bits and nothing else");

#endif
