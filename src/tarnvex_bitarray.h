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

  // Inline: the node writer tests and marks bits per replicator and link.
  void set(int index, bool value) {
    if (index < 0 || index >= kBits) {
      warnInvalid("set", index);
      return;
    }
    const std::uint32_t mask = 1u << (index & 31);
    m_words[index >> 5] = value ? (m_words[index >> 5] | mask) : (m_words[index >> 5] & ~mask);
  }
  bool get(int index) const {
    if (index < 0 || index >= kBits) {
      warnInvalid("get", index);
      return false;
    }
    return (m_words[index >> 5] >> (index & 31)) & 1u;
  }

  // Sets the bits of mask in that word; the caller keeps word within 0 to
  // kBits / 32 - 1 (no check, for loops that mark many arrays).
  void setWordBits(int word, std::uint32_t mask) { m_words[word] |= mask; }

  // The words, for code that must pack them bit by bit.
  std::uint32_t getWord(int word) const { return word >= 0 && word < kWords ? m_words[word] : 0; }
  void setWord(int word, std::uint32_t bits) {
    if (word >= 0 && word < kWords) m_words[word] = bits;
  }

 private:
  static void warnInvalid(const char* method, int index);
  static const int kWords = kBits / 32;
  std::uint32_t m_words[kWords];
};

static_assert(sizeof(BitArray) == 64, "a BitArray is 512 bits and nothing else");

#endif
