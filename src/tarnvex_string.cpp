/*
 * Keeps a zero-terminated text in one owned heap buffer, with its size in m_bufferSize and an
 * optional limit in m_maxSize. Constructors, assignments, substrings and format build their text
 * through assign or appendChar; growth of an existing buffer goes through reallocate. An empty
 * string may have no buffer at all, which is a null m_text with size 0, so reading goes through
 * getText or getLength. The length is not stored but scanned for on each call, and text behind the
 * first zero does not count.
 */
#include "tarnvex_string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tarnvex_core.h"

namespace {

// Largest buffer a STRING can describe with its signed 32-bit size.
constexpr std::int32_t kMaxBufferSize = INT32_MAX;
// Buffer of format(): at most 2047 characters plus the terminating zero.
constexpr std::size_t kFormatBufferSize = 2048;

// Length of a source text, never more than limit (so a huge or unterminated
// source cannot push sizes past the 32-bit range).
std::int32_t boundedLength(const char* s, std::int32_t limit) {
  // A one-byte buffer gives getLength a limit of 0; a negative limit would become a huge size_t in
  // the cast below.
  if (limit <= 0) return 0;
  return static_cast<std::int32_t>(strnlen(s, static_cast<std::size_t>(limit)));
}

// Source size for a size argument of -1: its length plus 1.
std::int32_t sourceSize(const char* s) { return boundedLength(s, kMaxBufferSize - 1) + 1; }

}  // namespace

STRING::STRING() : m_text(nullptr), m_bufferSize(0), m_maxSize(-1) {}

// Copies the text up to its first zero, not the size limit: the new string is unlimited even when
// other is not. Delegating to the default constructor first matters because assign reads the
// members.
STRING::STRING(const STRING& other) : STRING() { assign(other.getText(), -1); }

STRING::STRING(const char* text) : STRING() { assign(text, -1); }

STRING::STRING(const char* text, int size) : STRING() { assign(text, size); }

STRING::STRING(char c) : STRING() { appendChar(c); }

STRING::STRING(int number) : STRING() { format("%d", number); }

STRING::~STRING() { release(); }

// m_maxSize stays, so a limit set earlier still holds for the next text.
void STRING::release() {
  tvexFree(m_text);
  m_text = nullptr;
  m_bufferSize = 0;
}

bool STRING::ownsPointer(const char* p) const {
  // Compared as integers: relational comparison of unrelated pointers is unspecified.
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t b = reinterpret_cast<std::uintptr_t>(m_text);
  // The range covers the whole buffer, spare bytes behind the text included, because any pointer
  // into it would dangle once the buffer is freed.
  return m_text && a >= b && a < b + static_cast<std::uintptr_t>(m_bufferSize);
}

bool STRING::reallocate(std::int32_t newSize) {
  // The new block is obtained before the old one is freed, so a failure loses nothing. Going from
  // 4 to 10 bytes copies 4 and zeroes 6. After shrinking, the last byte may still be a character,
  // so the caller has to terminate the text, as setMaxSize does.
  char* buffer = static_cast<char*>(tvexAlloc(static_cast<std::size_t>(newSize)));
  if (!buffer) return false;
  std::int32_t keep = m_bufferSize < newSize ? m_bufferSize : newSize;
  if (keep > 0) std::memcpy(buffer, m_text, static_cast<std::size_t>(keep));
  std::memset(buffer + keep, 0, static_cast<std::size_t>(newSize - keep));
  tvexFree(m_text);
  m_text = buffer;
  m_bufferSize = newSize;
  return true;
}

const char* STRING::getText() const {
  if (!m_text) return "";
  // operator[] hands out the last byte too; a write there must not leave
  // the text unterminated for strlen, strcmp or fopen.
  if (m_text[m_bufferSize - 1] != 0) m_text[m_bufferSize - 1] = 0;
  return m_text;
}

int STRING::getLength() const { return m_text ? boundedLength(m_text, m_bufferSize - 1) : 0; }

void STRING::assign(const char* source, int size) {
  if (!source || source[0] == 0 || size == 0 || size < -1) {
    release();
    return;
  }
  if (ownsPointer(source)) {
    // The buffer may be freed below: take the text out of it first.
    STRING copy(source, size);
    assign(copy.m_text, size);
    return;
  }
  if (size == -1) size = sourceSize(source);
  // A buffer that is large enough is reused and keeps its full size. Testing before the limit is
  // applied means that a buffer kept here is never smaller than the final size.
  if (m_bufferSize < size) release();
  if (m_maxSize != -1 && m_maxSize < size) size = m_maxSize;
  if (size <= 0) {
    release();
    return;
  }
  if (!m_text) {
    m_text = static_cast<char*>(tvexAlloc(static_cast<std::size_t>(size)));
    if (!m_text) {
      m_bufferSize = 0;
      return;
    }
    std::memset(m_text, 0, static_cast<std::size_t>(size));
    m_bufferSize = size;
  }
  // size includes the terminating zero: "hello" with size 4 is stored as "hel".
  std::int32_t n = boundedLength(source, size - 1);
  std::memcpy(m_text, source, static_cast<std::size_t>(n));
  std::memset(m_text + n, 0, static_cast<std::size_t>(size - n));
}

void STRING::append(const char* source, int size) {
  if (!source || size == 0 || size < -1) return;
  // Appending a string to itself lands here: reallocate would free the bytes that source points
  // to, so a copy is appended instead.
  if (ownsPointer(source)) {
    STRING copy(source, size);
    append(copy.m_text, size);
    return;
  }
  if (size == -1) size = sourceSize(source);
  std::int32_t sourceLength = boundedLength(source, size - 1);
  if (sourceLength == 0) return;
  std::int32_t length = getLength();
  // Appending "de" to "abc" needs 3 + 3 = 6 bytes. With a maximum of 5 the buffer gets 5, room
  // becomes 1 and the result is "abcd". The sum is 64-bit because two large sizes could overflow
  // 32 bits.
  std::int64_t needed = static_cast<std::int64_t>(length) + size;
  if (m_maxSize != -1 && m_maxSize < needed) needed = m_maxSize;
  if (needed > kMaxBufferSize) return;
  if (m_bufferSize < needed && !reallocate(static_cast<std::int32_t>(needed))) return;
  std::int32_t room = m_bufferSize - 1 - length;  // negative when the maximum was lowered below the text
  if (room <= 0) return;
  std::int32_t n = sourceLength < room ? sourceLength : room;
  std::memcpy(m_text + length, source, static_cast<std::size_t>(n));
  m_text[length + n] = 0;
}

void STRING::appendChar(char c) {
  if (!m_text) {
    m_text = static_cast<char*>(tvexAlloc(2));
    if (!m_text) return;
    m_text[0] = c;
    m_text[1] = 0;
    m_bufferSize = 2;
    return;
  }
  // The 2 stands for the new character and the terminating zero. Growth is exact, with no reserve,
  // so a run of single appends reallocates for nearly every character.
  std::int64_t needed = static_cast<std::int64_t>(getLength()) + 2;
  if (needed > m_bufferSize) {
    if (m_maxSize != -1 && m_maxSize <= needed) return;  // full
    if (needed > kMaxBufferSize || !reallocate(static_cast<std::int32_t>(needed))) return;
  }
  std::int32_t length = static_cast<std::int32_t>(needed - 2);
  m_text[length] = c;
  m_text[length + 1] = 0;
}

STRING& STRING::operator=(const STRING& other) {
  if (this != &other) assign(other.getText(), -1);
  return *this;
}

STRING& STRING::operator=(const char* text) {
  assign(text, -1);
  return *this;
}

STRING& STRING::operator=(char c) {
  // Emptying the text in place keeps the buffer for appendChar to reuse.
  if (m_text) m_text[0] = 0;
  appendChar(c);
  return *this;
}

STRING& STRING::operator+=(const STRING& other) {
  append(other.getText(), -1);
  return *this;
}

STRING& STRING::operator+=(const char* text) {
  append(text, -1);
  return *this;
}

STRING& STRING::operator+=(char c) {
  appendChar(c);
  return *this;
}

// The scan ends before the terminating zero, so searching for a zero character gives -1.
int STRING::find(char c) const {
  std::int32_t length = getLength();
  for (std::int32_t i = 0; i < length; ++i) {
    if (m_text[i] == c) return i;
  }
  return -1;
}

STRING STRING::getLeft(int n) const {
  if (n < 0) fatalError("STRING::getLeft(%d): invalid argument", n);
  STRING result(*this);
  // The cut only writes a zero, and n below the length guarantees that result has a buffer.
  if (n < result.getLength()) result.m_text[n] = 0;
  return result;
}

STRING STRING::getMid(int pos, int n) const {
  // A negative count would cut before the start of the result.
  if (pos < 0 || n < 0) fatalError("STRING::getMid(%d, %d): invalid argument", pos, n);
  STRING result;
  if (pos < getLength()) result.assign(getText() + pos, -1);
  if (n < result.getLength()) result.m_text[n] = 0;
  return result;
}

// pos is a start index, not a count: getRight(1) of "abcd" is "bcd". A pos at or past the end
// gives an empty string.
STRING STRING::getRight(int pos) const {
  if (pos < 0) fatalError("STRING::getRight(%d): invalid argument", pos);
  STRING result;
  if (pos < getLength()) result.assign(getText() + pos, -1);
  return result;
}

char& STRING::operator[](int index) {
  if (index >= 0) {
    if (index < m_bufferSize) return m_text[index];
    // Index 9 on a 4-byte buffer reallocates to 10 bytes and needs a maximum of at least 10 or
    // none. The returned reference is good only until the buffer is next replaced or freed.
    if (index < kMaxBufferSize && (m_maxSize == -1 || m_maxSize > index)) {
      if (!reallocate(index + 1)) fatalError("!ERROR: STRING::operator[]: out of memory at %d", index);
      return m_text[index];
    }
  }
  fatalError("!ERROR: STRING::operator[]: out of boundary read at %d[\"%s\"]", index, getText());
}

void STRING::shiftLeft(int pos, int n) {
  // This test comes before the one on n, so a string without a buffer is fatal here even when n is
  // 0.
  if (pos < 0 || pos >= m_bufferSize) {
    fatalError("!ERROR: STRING(\"%s\")::shiftLeft(%d, %d): invalid access", getText(), pos, n);
  }
  if (n <= 0) return;
  if (pos < n) pos = n;
  if (pos >= m_bufferSize) {
    // Everything moves out of the buffer.
    std::memset(m_text, 0, static_cast<std::size_t>(m_bufferSize));
    return;
  }
  // For "abcdef" with pos 4 and n 2, the bytes from "ef" onwards move to index 2, giving "abef".
  // The regions may overlap, hence memmove.
  std::memmove(m_text + pos - n, m_text + pos, static_cast<std::size_t>(m_bufferSize - pos));
  m_text[m_bufferSize - 1] = 0;
}

void STRING::shiftRight(int pos, int n) {
  if (n <= 0) return;
  std::int64_t end = static_cast<std::int64_t>(pos) + n;
  if (pos < 0 || (m_maxSize != -1 && end >= m_maxSize)) {
    fatalError("!ERROR: STRING(\"%s\")::shiftRight(%d, %d): invalid access", getText(), pos, n);
  }
  std::int32_t length = getLength();
  std::int32_t tail = pos < length ? length - pos : 0;
  // "abcd" with pos 1 and n 2 has end 3 and tail 3, so it needs 7 bytes; the result is "abcbcd",
  // the gap still holding "bc".
  std::int64_t needed = end + tail + 1;
  if (m_bufferSize <= needed && needed <= kMaxBufferSize && (m_maxSize == -1 || m_maxSize > needed)) {
    grow(static_cast<std::int32_t>(needed - m_bufferSize));
  }
  // grow may have been skipped or have failed, so the size is tested again. Here the tail would
  // land wholly outside the buffer, and nothing moves.
  if (end >= m_bufferSize) {
    if (m_text) m_text[m_bufferSize - 1] = 0;
    return;
  }
  // Move the tail and its terminating zero, as far as the buffer reaches.
  std::int64_t count = static_cast<std::int64_t>(tail) + 1;
  if (count > m_bufferSize - end) count = m_bufferSize - end;
  std::memmove(m_text + end, m_text + pos, static_cast<std::size_t>(count));
  m_text[m_bufferSize - 1] = 0;
}

// Gives no sign when the limit or a failed allocation prevents growth; a caller that depends on
// the new size must check m_bufferSize, as shiftRight does.
void STRING::grow(int n) {
  if (n <= 0) return;
  std::int64_t newSize = static_cast<std::int64_t>(m_bufferSize) + n;
  if (newSize > kMaxBufferSize || (m_maxSize != -1 && newSize > m_maxSize)) return;
  reallocate(static_cast<std::int32_t>(newSize));
}

void STRING::setMaxSize(int size, bool apply) {
  if (size < -1) size = -1;  // no meaning of its own: treated as no limit
  m_maxSize = size;
  if (!apply || size == -1 || !m_text) return;
  if (size == 0) {
    release();
    return;
  }
  if (!reallocate(size)) {
    // Keep the old, larger buffer but still honour the cut.
    if (size < m_bufferSize) m_text[size - 1] = 0;
    return;
  }
  // Cutting "hello" to size 4 leaves the bytes "hell"; this zero replaces the last one and the
  // text becomes "hel".
  m_text[size - 1] = 0;
}

void STRING::format(const char* fmt, ...) {
  if (!fmt) return;
  char buffer[kFormatBufferSize];
  va_list args;
  va_start(args, fmt);
  // The output is complete in the local buffer before assign touches m_text, so an argument may
  // point into this string's own text. Longer output is cut to fit.
  int n = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  if (n < 0) buffer[0] = 0;
  assign(buffer, -1);
}

void STRING::copyTo(char* dst, int n) const {
  if (!dst || n <= 0) return;
  std::int32_t length = boundedLength(getText(), n - 1);
  std::memcpy(dst, getText(), static_cast<std::size_t>(length));
  dst[length] = 0;
}

void STRING::toUpper() {
  std::int32_t length = getLength();
  for (std::int32_t i = 0; i < length; ++i) {
    // toupper is undefined for negative values other than EOF, which a signed char above 127 would
    // give without the cast.
    m_text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(m_text[i])));
  }
}

void STRING::toLower() {
  std::int32_t length = getLength();
  for (std::int32_t i = 0; i < length; ++i) {
    m_text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m_text[i])));
  }
}

// The sum starts as a copy of the left side's text, so a size limit on either operand does not cut
// it.
STRING operator+(const STRING& a, const STRING& b) {
  STRING result(a);
  result += b;
  return result;
}

STRING operator+(const STRING& a, const char* b) {
  STRING result(a);
  result += b;
  return result;
}

STRING operator+(const char* a, const STRING& b) {
  STRING result(a);
  result += b;
  return result;
}

STRING operator+(const STRING& a, char b) {
  STRING result(a);
  result += b;
  return result;
}

STRING operator+(char a, const STRING& b) {
  STRING result(a);
  result += b;
  return result;
}

namespace {

// strcmp of two texts, or false through ok when either is empty or null.
int compareTexts(const char* a, const char* b, bool* ok) {
  *ok = a && b && a[0] != 0 && b[0] != 0;
  return *ok ? std::strcmp(a, b) : 0;
}

}  // namespace

// getText() selects the overload for const char*, which does the comparison; passing b itself
// would call this function again without end.
bool operator==(const STRING& a, const STRING& b) { return operator==(a, b.getText()); }
bool operator==(const STRING& a, const char* b) {
  bool ok;
  int c = compareTexts(a.getText(), b, &ok);
  return ok && c == 0;
}
bool operator==(const char* a, const STRING& b) { return operator==(b, a); }

// An empty text is neither less than, equal to nor greater than any other, so sorting by these
// operators needs the empty ones taken out first.
bool operator<(const STRING& a, const STRING& b) { return operator<(a, b.getText()); }
bool operator<(const STRING& a, const char* b) {
  bool ok;
  int c = compareTexts(a.getText(), b, &ok);
  return ok && c < 0;
}
// Swapping the sides reverses the relation: "a" < b holds exactly when b > "a".
bool operator<(const char* a, const STRING& b) { return operator>(b, a); }

bool operator>(const STRING& a, const STRING& b) { return operator>(a, b.getText()); }
bool operator>(const STRING& a, const char* b) {
  bool ok;
  int c = compareTexts(a.getText(), b, &ok);
  return ok && c > 0;
}
bool operator>(const char* a, const STRING& b) { return operator<(b, a); }
