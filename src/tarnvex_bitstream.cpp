#include "tarnvex/tarnvex_bitstream.h"

#include <cstring>

#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_tls.h"

// The allocation operators and the buffers' sizes are the free lists'
// business (tarnvex_packet.cpp).

namespace {

// Every position in bits stays at or below this (16-bit byte index).
constexpr std::uint32_t kMaxBits = TVex_BitStream::kMaxBytes * 8u;
// A stream without a buffer starts at this many bytes on its first write.
constexpr std::uint32_t kFirstCapacity = 512;
// Capacities up to this double on growth; larger ones grow by kGrowStep.
constexpr std::uint32_t kDoublingLimit = 1023;
constexpr std::uint32_t kGrowStep = 64;
constexpr std::uint32_t kStringLengthBits = 9;
constexpr std::uint32_t kFloatExponentBits = 8;
// Bytes of the short serialised header when the byte index is below this.
constexpr std::uint32_t kShortHeaderLimit = 16;
constexpr std::uint8_t kShortHeaderFlag = 0x08;

inline std::uint32_t lowMask(std::uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }

using tvex_detail::kLowMasks;
using tvex_detail::littleEndian;
using tvex_detail::loadWord;
using tvex_detail::storeWord;

// Words of memory that is not a stream's buffer (texts, the caller's
// buffers), copied as bytes.
inline std::uint64_t loadBytesWord(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return littleEndian(w);
}

inline void storeBytesWord(char* p, std::uint64_t w) {
  w = littleEndian(w);
  std::memcpy(p, &w, sizeof(w));
}

constexpr std::uint32_t kWordBytes = 8;

// Adds value (at most 64 bits, none above n) at bit w of buf, which holds
// size bytes, all bits from w up zero, and room for the n bits. Within the
// buffer's last 16 bytes it goes byte by byte; elsewhere it ORs into the
// word holding bit w and stores the spill as the next word (zero before).
// Whole aligned words let the next field's load take the value just stored.
inline void orBits(std::uint8_t* buf, std::uint32_t size, std::uint32_t w, std::uint64_t value, std::uint32_t n) {
  std::uint32_t word = (w / 64u) * kWordBytes;
  if (word + 2u * kWordBytes <= size) {
    unsigned __int128 t = static_cast<unsigned __int128>(value) << (w & 63u);
    storeWord(buf + word, loadWord(buf + word) | static_cast<std::uint64_t>(t));
    storeWord(buf + word + kWordBytes, static_cast<std::uint64_t>(t >> 64));
    return;
  }
  unsigned __int128 t = static_cast<unsigned __int128>(value) << (w & 7u);
  for (std::uint32_t i = w >> 3, end = (w + n + 7u) >> 3; i < end; ++i, t >>= 8) buf[i] |= static_cast<std::uint8_t>(t);
}

// At least 57 bits of buf from bit r on, read as one 8-byte window; bytes
// past size read as zero. r must lie inside the buffer.
inline std::uint64_t peekBits(const std::uint8_t* buf, std::uint32_t size, std::uint32_t r) {
  std::uint32_t pos = r >> 3;
  std::uint64_t window = 0;
  if (pos + kWordBytes <= size) {
    window = loadWord(buf + pos);
  } else {
    for (std::uint32_t i = pos; i < size; ++i) window |= std::uint64_t(buf[i]) << (8u * (i - pos));
  }
  return window >> (r & 7u);
}

// Padding to the next byte boundary and whether a nested stream pays for it:
// the padding only pays when the data has more whole bytes than 10 per
// padding bit (50 beyond 4 bits).
inline std::uint32_t padBits(std::uint32_t bit) { return (8u - bit) & 7u; }

inline bool takeAlignedPath(bool align, std::uint32_t pad, std::uint32_t nbits) {
  std::uint32_t cost = pad > 4 ? 50u : 10u * pad;
  return align && nbits / 8u > cost;
}

std::uint8_t* allocZeroed(std::uint32_t size, std::uint16_t* bytes) {
  std::uint8_t* p = static_cast<std::uint8_t*>(tvexBufferTake(size, bytes));
  if (p) std::memset(p, 0, size);
  return p;
}

}  // namespace

TVex_BitStream::TVex_BitStream(std::uint16_t size)
    : m_buffer(nullptr), m_size(0), m_bufferBytes(0), m_bitcount(0), m_budget(size), m_readbits(0), m_readFailed(false) {
  Clear();
  if (size > 0) {
    m_buffer = allocZeroed(size, &m_bufferBytes);
    if (!m_buffer) fatalError("TVex_BitStream::TVex_BitStream(): out of memory");
    m_size = size;
  }
}

TVex_BitStream::TVex_BitStream(const TVex_BitStream& other)
    : m_buffer(nullptr), m_size(0), m_bufferBytes(0), m_bitcount(0), m_budget(other.m_budget), m_readbits(0), m_readFailed(false) {
  Clear();
  copyFrom(other);
}

TVex_BitStream& TVex_BitStream::operator=(const TVex_BitStream& other) {
  if (this == &other) return *this;
  if (!(m_buffer && m_size == other.m_size)) {
    tvexFree(m_buffer);
    m_buffer = nullptr;
    m_size = 0;
    m_bufferBytes = 0;
  }
  copyFrom(other);
  return *this;
}

// Target either has no buffer or one of the source's capacity.
void TVex_BitStream::copyFrom(const TVex_BitStream& other) {
  if (other.m_buffer && other.m_size > 0) {
    if (!m_buffer) {
      m_buffer = static_cast<std::uint8_t*>(tvexBufferTake(other.m_size, &m_bufferBytes));
      if (!m_buffer) {
        Clear();
        logLevelMessage(TVEX_LOG_ERROR, "TVex_BitStream():: out of mem");
        return;
      }
    }
    std::memcpy(m_buffer, other.m_buffer, other.m_size);
  }
  m_size = m_buffer ? other.m_size : 0;
  m_bitcount = other.m_bitcount;
  m_budget = other.m_budget;
  m_readbits = other.m_readbits;
  m_readFailed = other.m_readFailed;
}

TVex_BitStream::~TVex_BitStream() { Clear(); }

void TVex_BitStream::Clear() {
  tvexFree(m_buffer);
  m_buffer = nullptr;
  m_size = 0;
  m_bufferBytes = 0;
  m_bitcount = 0;
  m_readbits = 0;
  m_readFailed = false;
}

void TVex_BitStream::Reset() {
  if (m_bitcount > 0) dropWrittenBits(0);
  m_bitcount = 0;
  m_readbits = 0;
  m_readFailed = false;
}

TVex_BitStream* TVex_BitStream::Duplicate() const {
  // Built here rather than through the sized constructor, whose failure
  // would report the wrong operation.
  TVex_BitStream* copy = new TVex_BitStream(0);
  if (!copy) fatalError("TVex_BitStream::Duplicate(): out of mem");
  copy->m_budget = m_size;
  if (m_buffer && m_size > 0) {
    copy->m_buffer = static_cast<std::uint8_t*>(tvexBufferTake(m_size, &copy->m_bufferBytes));
    if (!copy->m_buffer) fatalError("TVex_BitStream::Duplicate(): out of mem");
    std::memcpy(copy->m_buffer, m_buffer, m_size);
    copy->m_size = m_size;
  }
  copy->m_bitcount = m_bitcount;
  copy->m_readbits = m_readbits;
  copy->m_readFailed = m_readFailed;
  return copy;
}

// Makes room for `bits` more bits at the write position. False (nothing
// changed) when the stream would pass kMaxBytes.
bool TVex_BitStream::checkSize(std::uint32_t bits) {
  std::uint32_t wbits = m_bitcount;
  if (bits > kMaxBits - wbits) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_BitStream::check_size(): write of %u bits at bit %u would pass %u bytes, refused",
                    bits, wbits, kMaxBytes);
    return false;
  }
  std::uint32_t capacityBits = std::uint32_t(m_size) * 8u;
  if (wbits + bits <= capacityBits) return true;
  std::uint32_t missing = wbits + bits - capacityBits;
  std::uint32_t needed = (missing + 7u) / 8u;
  std::uint32_t old = m_size;
  std::uint32_t grown;
  if (!m_buffer) {
    grown = needed > kFirstCapacity ? needed : kFirstCapacity;
    old = 0;
  } else {
    grown = old <= kDoublingLimit ? old * 2u : old + kGrowStep;
    if (grown - old < needed) grown = old + needed;
  }
  if (grown > kMaxBytes) grown = kMaxBytes;  // still covers the write: checked above
  std::uint16_t freshBytes = 0;
  std::uint8_t* fresh = static_cast<std::uint8_t*>(tvexBufferTake(grown, &freshBytes));
  if (!fresh) fatalError("TVex_BitStream::check_size(): out of memory");
  if (old > 0) std::memcpy(fresh, m_buffer, old);
  std::memset(fresh + old, 0, grown - old);
  tvexFree(m_buffer);
  m_buffer = fresh;
  m_size = static_cast<std::uint16_t>(grown);
  m_bufferBytes = freshBytes;
  return true;
}

bool TVex_BitStream::appendBitsSlow(std::uint64_t value, std::uint32_t n) {
  if (!checkSize(n)) return false;
  putBits(value, n);
  return true;
}

// Writes the low n (at most 64) bits of value; room must have been made.
void TVex_BitStream::putBits(std::uint64_t value, std::uint32_t n) {
  orBits(m_buffer, m_size, m_bitcount, value & kLowMasks.table[n], n);
  m_bitcount += n;
}

// takeSmall's field within the buffer's last 8 bytes.
std::uint32_t TVex_BitStream::takeBitsSlow(std::uint32_t n) {
  std::uint32_t r = m_readbits;
  m_readbits = r + n;
  return static_cast<std::uint32_t>(peekBits(m_buffer, m_size, r) & kLowMasks.table[n]);
}

// Appends nbits bits of src starting at its bit 0; room must have been made
// and the write position lie on a byte boundary. The bytes are copied whole
// and the bits of the last byte above nbits cleared.
void TVex_BitStream::copyBytesIn(const std::uint8_t* src, std::uint32_t nbits) {
  std::uint32_t nbytes = (nbits + 7u) / 8u;
  if (nbytes == 0) return;
  std::uint8_t* dst = m_buffer + (m_bitcount >> 3);
  std::memmove(dst, src, nbytes);
  if (nbits & 7u) dst[nbytes - 1] &= static_cast<std::uint8_t>(lowMask(nbits & 7u));
  m_bitcount += nbits;
}

// Appends nbits bits of src starting at its bit 0 at any write position, a
// word at a time; room must have been made. src is read no further than its
// ceil(nbits / 8) bytes.
void TVex_BitStream::copyBitsIn(const std::uint8_t* src, std::uint32_t nbits) {
  // src may be this stream's own buffer (self-append): only bits below the
  // old write position are read, only bits above it written.
  std::uint32_t w = m_bitcount;
  std::uint32_t done = 0;
  for (; nbits - done >= 64u; done += 64u, w += 64u) orBits(m_buffer, m_size, w, loadBytesWord(src + done / 8u), 64);
  for (; done < nbits; done += 8u, w += 8u) {
    std::uint32_t take = nbits - done >= 8u ? 8u : nbits - done;
    orBits(m_buffer, m_size, w, src[done / 8u] & lowMask(take), take);
  }
  m_bitcount += nbits;
}

// Reads n whole bytes into dst; canRead must have passed.
void TVex_BitStream::readBytes(char* dst, std::uint32_t n) {
  if (n == 0) return;
  std::uint32_t r = m_readbits;
  if ((r & 7u) == 0) {
    std::memcpy(dst, m_buffer + (r >> 3), n);
    m_readbits = r + 8u * n;
    return;
  }
  // Eight bytes from two windows while both lie in the buffer, then seven
  // per window: each stores eight and the next overwrites the last.
  const std::uint8_t* src = m_buffer + (r >> 3);
  std::uint32_t shift = r & 7u;
  std::uint32_t room = m_size - (r >> 3);
  std::uint32_t i = 0;
  for (; n - i >= 8u && i + 2u * kWordBytes <= room; i += 8u, r += 64u) {
    std::uint64_t v = (loadWord(src + i) >> shift) | (loadWord(src + i + kWordBytes) << (64u - shift));
    storeBytesWord(dst + i, v);
  }
  for (; n - i >= 8u; i += 7u, r += 56u) {
    storeBytesWord(dst + i, peekBits(m_buffer, m_size, r));
  }
  if (i < n) {
    std::uint64_t v = peekBits(m_buffer, m_size, r);
    for (unsigned k = 0; i < n; ++i, ++k) dst[i] = static_cast<char>(v >> (8u * k));
  }
  m_readbits += 8u * n;
}

void TVex_BitStream::dropWrittenBits(std::uint32_t from) {
  // Keeps every bit from the write position up zero, which writes rely on.
  std::uint32_t end = (m_bitcount + 7u) >> 3;
  std::uint32_t pos = from >> 3;
  if (from & 7u) {
    m_buffer[pos] = static_cast<std::uint8_t>(m_buffer[pos] & lowMask(from & 7u));
    ++pos;
  }
  if (end > pos) std::memset(m_buffer + pos, 0, end - pos);
}

void TVex_BitStream::alignWrite() {
  // The padding bits are zero already; room for them is made by the caller.
  m_bitcount = (m_bitcount + 7u) & ~7u;
}

void TVex_BitStream::alignRead() {
  // At the last byte index the position already lies beyond any data.
  if ((m_readbits & 7u) == 0 || (m_readbits >> 3) >= kMaxBytes) return;
  m_readbits = (m_readbits | 7u) + 1u;
}

bool TVex_BitStream::addString(const char* s) {
  std::uint32_t length = 0;
  if (!s) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_BitStream::addString(): NULL text written as an empty string");
  } else {
    // Looks no further than one past the longest text the length field holds.
    length = static_cast<std::uint32_t>(strnlen(s, kMaxStringLength + 1u));
    if (length > kMaxStringLength) {
      logLevelMessage(TVEX_LOG_WARNING, "TVex_BitStream::addString(): text longer than %u characters cut to %u",
                      kMaxStringLength, kMaxStringLength);
      length = kMaxStringLength;
    }
  }
  if (!checkSize(kStringLengthBits + 8u * length)) return false;
  if (length <= 2u * kWordBytes && (m_bitcount >> 6) * 8u + 4u * kWordBytes <= m_size) {
    // A short text, as most names are: its length and its two words make
    // three words of field, ORed into the word at the position and stored
    // over the three after it (zero beyond the position before).
    std::uint8_t text[2 * kWordBytes] = {};
    std::memcpy(text, s, length);
    const std::uint64_t lo = loadBytesWord(text);
    const std::uint64_t hi = loadBytesWord(text + kWordBytes);
    const std::uint64_t d0 = length | (lo << kStringLengthBits);
    const std::uint64_t d1 = (lo >> (64u - kStringLengthBits)) | (hi << kStringLengthBits);
    const std::uint64_t d2 = hi >> (64u - kStringLengthBits);
    const std::uint32_t w = m_bitcount;
    std::uint8_t* p = m_buffer + (w >> 6) * 8u;
    const std::uint32_t shift = w & 63u;
    // x >> (64 - shift), 0 for shift 0.
    auto over = [shift](std::uint64_t x) { return (x >> 1) >> (63u - shift); };
    storeWord(p + 3u * kWordBytes, over(d2));
    storeWord(p + 2u * kWordBytes, over(d1) | (d2 << shift));
    storeWord(p + kWordBytes, over(d0) | (d1 << shift));
    storeWord(p, loadWord(p) | (d0 << shift));
    m_bitcount = w + kStringLengthBits + 8u * length;
    return true;
  }
  putBits(length, kStringLengthBits);
  if ((m_bitcount & 7u) == 0) {
    copyBytesIn(reinterpret_cast<const std::uint8_t*>(s), length * 8u);
  } else {
    copyBitsIn(reinterpret_cast<const std::uint8_t*>(s), length * 8u);
  }
  return true;
}

bool TVex_BitStream::addBitStream(const TVex_BitStream* src, bool align) {
  if (!src) return false;
  // Taken before growth: src may be this stream.
  std::uint32_t nbits = src->m_bitcount;
  std::uint32_t pad = padBits(m_bitcount & 7u);
  bool aligned = takeAlignedPath(align, pad, nbits);
  if (!checkSize(aligned ? pad + nbits : nbits)) return false;
  if (aligned) alignWrite();
  if ((m_bitcount & 7u) == 0) {
    copyBytesIn(src->m_buffer, nbits);
  } else {
    copyBitsIn(src->m_buffer, nbits);
  }
  return true;
}

bool TVex_BitStream::addBuffer(const char* buf, std::uint16_t n) {
  if (!buf || n == 0) return false;
  std::uint32_t wbits = m_bitcount;
  std::uint32_t need = padBits(wbits & 7u) + 8u * n;
  if (need > kMaxBits - wbits) return checkSize(need);  // logs the refusal
  // Growth asks for one spare byte beyond the aligned copy.
  std::uint32_t ask = ((wbits >> 3) + 1u + n) * 8u - wbits;
  if (ask > kMaxBits - wbits) ask = kMaxBits - wbits;
  if (!checkSize(ask)) return false;
  alignWrite();
  std::memcpy(m_buffer + (m_bitcount >> 3), buf, n);
  m_bitcount += 8u * n;
  return true;
}

void TVex_BitStream::skipBool() {
  if (canRead(1)) m_readbits += 1u;
}

void TVex_BitStream::skipInt(std::uint8_t n) {
  if (n == 0) return;
  std::uint32_t width = n > kMaxIntBits ? kMaxIntBits : n;
  if (canRead(width)) m_readbits += width;
}

void TVex_BitStream::skipSignedInt(std::uint8_t n) {
  if (n == 0) return;
  std::uint32_t width = n > kMaxSignedIntBits ? kMaxSignedIntBits : n;
  if (canRead(width + 1u)) m_readbits += width + 1u;
}

void TVex_BitStream::skipFloat(std::uint8_t m) {
  std::uint32_t width = m > kMaxMantissaBits ? kMaxMantissaBits : m;
  std::uint32_t bits = width + 1u + kFloatExponentBits;
  if (canRead(bits)) m_readbits += bits;
}

// First stage of every string read: the 9-bit length, consumed when present,
// and a check that its characters follow (they are not consumed when short).
bool TVex_BitStream::readStringLength(std::uint32_t* length) {
  *length = 0;
  if (!canRead(kStringLengthBits)) return false;
  *length = takeSmall(kStringLengthBits);
  return canRead(*length * 8u);
}

char* TVex_BitStream::getString() {
  std::uint32_t length;
  if (!readStringLength(&length)) return nullptr;
  char* text = static_cast<char*>(tvexAlloc(length + 1u));
  if (!text) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_BitStream(): failed in allocation of %d bytes", static_cast<int>(length + 1u));
    return nullptr;
  }
  readBytes(text, length);
  text[length] = 0;
  return text;
}

void TVex_BitStream::getString(char* buf, std::uint16_t max) {
  bool store = buf && max > 0;
  std::uint32_t length;
  if (!readStringLength(&length)) {
    if (store) buf[0] = 0;
    return;
  }
  std::uint32_t kept = 0;
  if (store) {
    kept = length < max ? length : max - 1u;
    const std::uint32_t r = m_readbits;
    const std::uint32_t pos = r >> 3;
    if (kept <= 2u * kWordBytes && max >= 2u * kWordBytes && pos + 3u * kWordBytes <= m_size) {
      // A short text, as most names are: two windows hold it, stored as
      // two words with the bytes beyond it cleared.
      const std::uint8_t* src = m_buffer + pos;
      const std::uint32_t shift = r & 7u;
      const std::uint64_t w1 = loadWord(src + kWordBytes);
      std::uint64_t lo = (loadWord(src) >> shift) | ((w1 << 1) << (63u - shift));
      std::uint64_t hi = (w1 >> shift) | ((loadWord(src + 2u * kWordBytes) << 1) << (63u - shift));
      if (kept < kWordBytes) {
        lo &= kLowMasks.table[8u * kept];
        hi = 0;
      } else {
        hi &= kLowMasks.table[8u * (kept - kWordBytes)];
      }
      storeBytesWord(buf, lo);
      storeBytesWord(buf + kWordBytes, hi);
      if (max > 2u * kWordBytes) std::memset(buf + 2u * kWordBytes, 0, max - 2u * kWordBytes);
      m_readbits = r + 8u * kept;
    } else {
      readBytes(buf, kept);
      // The rest of the buffer is zeros, the end of the text among them.
      std::memset(buf + kept, 0, max - kept);
    }
  }
  // The rest is skipped so the position always ends behind the whole string.
  m_readbits += (length - kept) * 8u;
}

char* TVex_BitStream::getStringStatic() {
  TlsData* tls = getTlsData();
  if (!tls) {
    // No per-thread record: the string is still consumed, the text is lost.
    static thread_local char empty[1];
    empty[0] = 0;
    skipString();
    return empty;
  }
  getString(tls->string_buffer, static_cast<std::uint16_t>(sizeof(tls->string_buffer)));
  return tls->string_buffer;
}

std::uint16_t TVex_BitStream::getStringSize() {
  if (!canRead(kStringLengthBits)) return 0;
  return static_cast<std::uint16_t>(peekBits(m_buffer, m_size, m_readbits) & lowMask(kStringLengthBits));
}

void TVex_BitStream::skipString() { getString(nullptr, 0); }

TVex_BitStream* TVex_BitStream::getBitStream(std::uint32_t nbits, bool align) {
  // Counts from the wire can be anything; no stream holds more than kMaxBits.
  if (nbits > kMaxBits) {
    m_readFailed = true;
    return nullptr;
  }
  std::uint32_t pad = padBits(m_readbits & 7u);
  bool aligned = takeAlignedPath(align, pad, nbits);
  if (!canRead(aligned ? pad + nbits : nbits)) return nullptr;
  if (aligned) m_readbits += pad;
  std::uint32_t nbytes = (nbits + 7u) / 8u;
  TVEX_ASSERT(nbytes <= kMaxBytes);
  TVex_BitStream* out = new TVex_BitStream(static_cast<std::uint16_t>(nbytes));
  if (!out) fatalError("TVex_BitStream::TVex_BitStream(): out of memory");
  if (nbits == 0) return out;
  if ((m_readbits & 7u) == 0) {
    out->copyBytesIn(m_buffer + (m_readbits >> 3), nbits);
    m_readbits += nbits;
  } else {
    // 56 bits per window from here, one word write each into the new stream.
    for (std::uint32_t done = 0; done < nbits; done += 56u) {
      std::uint32_t take = nbits - done >= 56u ? 56u : nbits - done;
      orBits(out->m_buffer, out->m_size, done, peekBits(m_buffer, m_size, m_readbits + done) & kLowMasks.table[take], take);
    }
    out->m_bitcount = nbits;
    m_readbits += nbits;
  }
  return out;
}

std::uint16_t TVex_BitStream::getBuffer(char* buf, std::uint16_t n) {
  if (!buf || n == 0) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_BitStream::getBuffer(): invalid input paramters: %p %d",
                    static_cast<void*>(buf), static_cast<int>(n));
    return 0;
  }
  alignRead();
  std::uint16_t available = getBufferMax();
  if (n > available) {
    m_readFailed = true;
    n = available;
  }
  if (n > 0) std::memcpy(buf, m_buffer + (m_readbits >> 3), n);
  m_readbits += 8u * n;
  return n;
}

void TVex_BitStream::skipBuffer(std::uint16_t n) {
  if (n == 0) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_BitStream::skipBuffer(): invalid count %d", static_cast<int>(n));
    return;
  }
  alignRead();
  std::uint16_t available = getBufferMax();
  if (n > available) {
    m_readFailed = true;
    n = available;
  }
  m_readbits += 8u * n;
}

void TVex_BitStream::skipBits(std::uint32_t n) {
  // Stops at the write position: beyond it every read is short anyway, and a
  // 16-bit byte index must never wrap back to earlier data.
  std::uint32_t left = m_readbits < m_bitcount ? m_bitcount - m_readbits : 0u;
  if (n > left) {
    m_readFailed = true;
    n = left;
  }
  m_readbits += n;
}

std::uint16_t TVex_BitStream::getBufferMax() const {
  std::uint32_t w = (m_bitcount + 7u) >> 3;
  std::uint32_t r = (m_readbits + 7u) >> 3;
  return static_cast<std::uint16_t>(w > r ? w - r : 0u);
}

void TVex_BitStream::logReadState() const {
  logMessage("BStream[%p]: readstate: byte: %d bit %d", static_cast<const void*>(this), static_cast<int>(m_readbits >> 3),
             static_cast<int>(m_readbits & 7u));
}

void TVex_BitStream::logWriteState() const {
  logMessage("BStream[%p]: writestate: byte: %d bit %d", static_cast<const void*>(this), static_cast<int>(m_bitcount >> 3),
             static_cast<int>(m_bitcount & 7u));
}

std::uint16_t TVex_BitStream::getSizeHint() const {
  std::uint32_t p = m_bitcount >> 3;
  // Saturates so that every caller's size check fails for a stream that
  // cannot be serialised.
  if (p >= kMaxSerialBytes) return 0xFFFF;
  std::uint32_t header = p < kShortHeaderLimit ? 1u : 2u;
  return static_cast<std::uint16_t>(header + p + ((m_bitcount & 7u) > 0 ? 1u : 0u));
}

bool TVex_BitStream::Serialize(char* out, std::uint16_t* outLen, std::uint16_t max) const {
  if (!out || !outLen) return false;
  std::uint32_t p = m_bitcount >> 3;
  std::uint32_t b = m_bitcount & 7u;
  if (p >= kMaxSerialBytes) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_BitStream::Serialize(): stream of %u bytes cannot be serialised", p);
    return false;
  }
  std::uint32_t body = p + (b > 0 ? 1u : 0u);
  std::uint32_t header = p < kShortHeaderLimit ? 1u : 2u;
  if (header + body > max) return false;
  if (header == 1) {
    out[0] = static_cast<char>(b | kShortHeaderFlag | (p << 4));
  } else {
    std::uint32_t h = b | (p << 4);
    out[0] = static_cast<char>(h & 0xFFu);
    out[1] = static_cast<char>(h >> 8);
  }
  if (body > 0) {
    std::memcpy(out + header, m_buffer, body);
    // The bits above the write position carry nothing.
    if (b > 0) out[header + body - 1] = static_cast<char>(out[header + body - 1] & lowMask(b));
  }
  *outLen = static_cast<std::uint16_t>(header + body);
  return true;
}

bool TVex_BitStream::Deserialize(const char* in, std::uint16_t len) {
  if (!in || len == 0) return false;
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(in);
  std::uint32_t header = 0;
  std::uint32_t p = 0;
  std::uint32_t b = 0;
  std::uint32_t expected;
  if (bytes[0] & kShortHeaderFlag) {
    header = 1;
    b = bytes[0] & 7u;
    p = bytes[0] >> 4;
    expected = header + p + (b > 0 ? 1u : 0u);
  } else if (len < 2) {
    // Announces a two-byte header that is not there; the second byte is
    // never read.
    expected = 2;
  } else {
    header = 2;
    std::uint32_t h = std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8);
    b = h & 7u;
    p = h >> 4;
    expected = header + p + (b > 0 ? 1u : 0u);
  }
  if (expected != len) {
    TVEX_LOG_LIMITED(nullptr, logMessage("!ERROR: TVex_BitStream::deserialize(): size doesn't match (%d <> %d)",
                                         static_cast<int>(expected), static_cast<int>(len)));
    Clear();
    return false;
  }
  std::uint32_t body = expected - header;
  // Bytes the old contents reach; beyond them the buffer is zero already.
  std::uint32_t oldEnd = (m_bitcount + 7u) >> 3;
  if (body > m_size) {
    tvexFree(m_buffer);
    m_buffer = static_cast<std::uint8_t*>(tvexBufferTake(body, &m_bufferBytes));
    if (!m_buffer) fatalError("TVex_BitStream::deserialize(): out of memory");
    m_size = static_cast<std::uint16_t>(body);
    oldEnd = 0;
  }
  // A reused buffer keeps its capacity; its tail is cleared of the old contents.
  if (m_buffer) {
    if (body > 0) std::memcpy(m_buffer, bytes + header, body);
    if (oldEnd > body) std::memset(m_buffer + body, 0, oldEnd - body);
    if (b > 0) m_buffer[body - 1] = static_cast<std::uint8_t>(m_buffer[body - 1] & lowMask(b));
  }
  if (m_budget < body) m_budget = static_cast<std::uint16_t>(body);
  m_bitcount = p * 8u + b;
  m_readFailed = false;
  return true;
}

void TVex_BitStream::reuse(std::uint16_t budget) {
  // Every bit above the write position is zero already; a buffer larger
  // than the stream used is taken in whole, cleared past what it used.
  if (m_buffer) {
    if (m_bitcount > 0) std::memset(m_buffer, 0, (m_bitcount + 7u) >> 3);
    if (m_bufferBytes > m_size) {
      std::memset(m_buffer + m_size, 0, std::size_t(m_bufferBytes) - m_size);
      m_size = m_bufferBytes;
    }
  }
  m_bitcount = 0;
  m_budget = budget;
  m_readbits = 0;
  m_readFailed = false;
}
