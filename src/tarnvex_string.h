// STRING: the library's own text class. A heap buffer with a terminating
// zero, copied by value, allocated through the library's memory functions.
// Misuse (negative positions, access beyond the maximum size) is fatal; a
// failed allocation never is: the operation leaves the string as it was.
#ifndef TARNVEX_STRING_H
#define TARNVEX_STRING_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"

class STRING {
 public:
  STRING();
  STRING(const STRING& other);
  STRING(const char* text);  // null or "" give an empty string
  STRING(const char* text, int size);
  // Explicit so that a stray number or character never turns into a text.
  explicit STRING(char c);
  explicit STRING(int number);
  ~STRING();

  // size -1: the length of the source plus 1. At most size - 1 characters.
  void assign(const char* source, int size = -1);
  void append(const char* source, int size = -1);
  void appendChar(char c);

  STRING& operator=(const STRING& other);
  STRING& operator=(const char* text);
  STRING& operator=(char c);
  STRING& operator+=(const STRING& other);
  STRING& operator+=(const char* text);
  STRING& operator+=(char c);

  // Index of the first occurrence, or -1.
  int find(char c) const;
  STRING getLeft(int n) const;
  STRING getMid(int pos, int n) const;
  STRING getRight(int pos) const;

  // Grows the buffer with zeros up to index + 1 bytes when the maximum
  // size allows it; beyond the maximum, or a negative index, is fatal.
  char& operator[](int index);

  // Removes the n bytes before pos (pos below n counts as n).
  void shiftLeft(int pos, int n);
  // Opens a gap of n bytes at pos, growing the buffer when needed; the gap
  // keeps its old bytes.
  void shiftRight(int pos, int n);
  // Adds n zero bytes to the end of the buffer.
  void grow(int n);
  // size counts the terminating zero; -1 means no limit. With apply the
  // buffer is reallocated to exactly size bytes and the text cut to fit.
  void setMaxSize(int size, bool apply);

  // Replaces the text with the formatted text (at most 2047 characters);
  // a null format leaves the string unchanged.
  void format(const char* fmt, ...) TVEX_PRINTF(2, 3);
  // Writes at most n - 1 characters and a terminating zero into dst.
  void copyTo(char* dst, int n) const;
  void toUpper();
  void toLower();

  // The text, never null ("" when empty).
  const char* getText() const;
  int getLength() const;
  bool isEmpty() const { return getLength() == 0; }
  int getBufferSize() const { return m_bufferSize; }
  int getMaxSize() const { return m_maxSize; }

 private:
  void release();
  // Replaces the buffer by one of newSize bytes holding the first bytes of
  // the old one, zero-filled; false (nothing changed) when allocation fails.
  bool reallocate(std::int32_t newSize);
  bool ownsPointer(const char* p) const;

  char* m_text;
  std::int32_t m_bufferSize;  // bytes of m_text, terminating zero included
  std::int32_t m_maxSize;     // largest buffer allowed, -1: no limit
};

STRING operator+(const STRING& a, const STRING& b);
STRING operator+(const STRING& a, const char* b);
STRING operator+(const char* a, const STRING& b);
STRING operator+(const STRING& a, char b);
STRING operator+(char a, const STRING& b);

// Byte-order comparisons. Each is false when either side is empty or null,
// so two empty strings are not equal. There is deliberately no inequality.
bool operator==(const STRING& a, const STRING& b);
bool operator==(const STRING& a, const char* b);
bool operator==(const char* a, const STRING& b);
bool operator<(const STRING& a, const STRING& b);
bool operator<(const STRING& a, const char* b);
bool operator<(const char* a, const STRING& b);
bool operator>(const STRING& a, const STRING& b);
bool operator>(const STRING& a, const char* b);
bool operator>(const char* a, const STRING& b);

#endif
