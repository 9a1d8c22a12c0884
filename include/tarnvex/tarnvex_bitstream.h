// Bit-packed stream through which every message is built and parsed.
//
// Values are packed at bit granularity, least significant bit of each byte
// first, with a width the caller chooses. The stream has a write position that
// every write advances and a read position that every read advances; the
// buffer grows on demand while writing, up to 65,535 bytes.
//
// Every bit at or above the write position is zero: writes only add bits, and
// moving the write position back clears what it drops.
//
// A read never passes the write position: with too few written bits left it
// returns the neutral value (false, 0, 0.0, NULL, empty text), consumes
// nothing and sets the sticky read-failure flag (hasReadFailed), so a parser
// can check once at the end of a datagram whether it ran short.
//
// Not synchronised: one thread at a time uses a stream.
#ifndef TARNVEX_BITSTREAM_H
#define TARNVEX_BITSTREAM_H

#include <cstdint>
#include <cstring>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"

namespace tvex_detail {
// Stream bit k is bit k mod 64 of little-endian word k / 64 of the buffer.
// The buffer's words are accessed through their own type (not as bytes), so
// the compiler need not reload a stream's positions after each buffer store;
// unaligned, since the buffer comes from the game's allocator.
typedef std::uint64_t UnalignedWord __attribute__((aligned(1)));
inline std::uint64_t littleEndian(std::uint64_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}
inline std::uint64_t loadWord(const std::uint8_t* p) { return littleEndian(*reinterpret_cast<const UnalignedWord*>(p)); }
inline void storeWord(std::uint8_t* p, std::uint64_t w) { *reinterpret_cast<UnalignedWord*>(p) = littleEndian(w); }
struct ReversedBytes {
  std::uint8_t table[256];
  constexpr ReversedBytes() : table() {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned r = 0;
      for (unsigned b = 0; b < 8; ++b) r |= ((v >> b) & 1u) << (7 - b);
      table[v] = static_cast<std::uint8_t>(r);
    }
  }
};
inline constexpr ReversedBytes kReversedBytes{};
// The n low bits set, n from 0 to 64: a lookup keeps variable shifts off the
// field paths.
struct LowMasks {
  std::uint64_t table[65];
  constexpr LowMasks() : table() {
    for (unsigned n = 0; n < 64; ++n) table[n] = (std::uint64_t(1) << n) - 1u;
    table[64] = ~std::uint64_t(0);
  }
};
inline constexpr LowMasks kLowMasks{};
// An integer field's width for each width asked for (clamped to 32), looked
// up rather than compared.
struct IntWidths {
  std::uint8_t table[256];
  constexpr IntWidths() : table() {
    for (unsigned n = 0; n < 256; ++n) table[n] = static_cast<std::uint8_t>(n > 32 ? 32 : n);
  }
};
inline constexpr IntWidths kIntWidths{};
inline std::uint32_t reverseBits(std::uint32_t x) {
  const std::uint8_t* t = kReversedBytes.table;
  return (std::uint32_t(t[x & 0xFFu]) << 24) | (std::uint32_t(t[(x >> 8) & 0xFFu]) << 16) |
         (std::uint32_t(t[(x >> 16) & 0xFFu]) << 8) | t[x >> 24];
}
}  // namespace tvex_detail

class TVEX_API TVex_BitStream {
 public:
  TVEX_DECLARE_ALLOCATORS

  // Most significant width accepted by each kind of value; larger widths are
  // clamped to these.
  static constexpr std::uint8_t kMaxIntBits = 32;
  static constexpr std::uint8_t kMaxSignedIntBits = 31;
  static constexpr std::uint8_t kMaxMantissaBits = 23;
  // Longest text a string field can carry (its length is 9 bits).
  static constexpr std::uint16_t kMaxStringLength = 511;
  // Byte positions are 16-bit: no stream holds more.
  static constexpr std::uint32_t kMaxBytes = 65535;
  // The serialised header holds the byte index in 12 bits.
  static constexpr std::uint32_t kMaxSerialBytes = 4096;

  // A buffer of size bytes (none for 0); budget = size.
  explicit TVex_BitStream(std::uint16_t size);
  // Copies capacity, contents, bit count, budget and both positions. When the
  // buffer cannot be allocated the copy is left empty and an error is logged.
  TVex_BitStream(const TVex_BitStream& other);
  TVex_BitStream& operator=(const TVex_BitStream& other);
  ~TVex_BitStream();

  // Frees the buffer and resets capacity, bit count and positions; keeps the budget.
  void Clear();
  // Empties the stream for reuse without freeing its buffer: bit count, both
  // positions and the read-failure flag go to 0, capacity and budget stay.
  // Costs a clear of the bytes that were written.
  void Reset();
  // A new stream with this one's capacity (as its budget), contents and
  // positions. The caller owns it (delete).
  TVex_BitStream* Duplicate() const;

  // Writes. Each returns true when something was written; a write that would
  // take the stream past kMaxBytes is refused (false, nothing written).
  bool addBool(bool v) { return appendSmall(v ? 1u : 0u, 1); }
  // Bits 0..n-1 of v, least significant first. n = 0: false.
  bool addInt(std::uint32_t v, std::uint8_t n) {
    // Width 0 goes the same way and writes nothing.
    std::uint32_t width = tvex_detail::kIntWidths.table[n];
    return appendSmall(v & tvex_detail::kLowMasks.table[width], width) && width != 0;
  }
  // n magnitude bits of |v|, least significant first, then a sign bit.
  // n = 0: false. INT32_MIN is sent as magnitude 0 with the sign set.
  bool addSignedInt(std::int32_t v, std::uint8_t n) {
    if (n == 0) return false;
    std::uint32_t width = n > kMaxSignedIntBits ? kMaxSignedIntBits : n;
    // Unsigned negation: INT32_MIN has no positive int32 counterpart.
    std::uint32_t magnitude = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    std::uint64_t sign = v < 0 ? 1u : 0u;
    return appendSmall((magnitude & lowBits(width)) | (sign << width), width + 1u);
  }
  // Sign, top m mantissa bits (bit 22 downward), 8 exponent bits (most
  // significant first): m + 9 bits.
  bool addFloat(float v, std::uint8_t m) {
    std::uint32_t width = m > kMaxMantissaBits ? kMaxMantissaBits : m;
    std::uint32_t pattern;
    std::memcpy(&pattern, &v, sizeof(pattern));
    // Reversed, the pattern holds the sign at bit 0, the exponent most
    // significant bit first at bits 1-8 and the mantissa likewise from bit 9.
    std::uint32_t r = tvex_detail::reverseBits(pattern);
    std::uint64_t word = (r & 1u) | (((r >> 9) & lowBits(width)) << 1) | (std::uint64_t((r >> 1) & 0xFFu) << (1u + width));
    return appendSmall(word, width + 9u);
  }
  // 9-bit length, then the characters. Texts longer than kMaxStringLength are
  // cut (with a warning); NULL writes an empty string.
  bool addString(const char* s);
  // Appends the written bits of src (src is not changed). With align, pads
  // to a byte boundary first when the data is large enough to make it pay.
  bool addBitStream(const TVex_BitStream* src, bool align);
  // Moves to the next byte boundary and copies n bytes. The length is not written.
  bool addBuffer(const char* buf, std::uint16_t n);

  // Reads and skips; see the header comment for short reads.
  bool getBool() { return canRead(1) && takeSmall(1) != 0; }
  void skipBool();
  std::uint32_t getInt(std::uint8_t n) {
    if (n == 0) return 0;
    std::uint32_t width = tvex_detail::kIntWidths.table[n];
    return canRead(width) ? takeSmall(width) : 0u;
  }
  void skipInt(std::uint8_t n);
  std::int32_t getSignedInt(std::uint8_t n) {
    if (n == 0) return 0;
    std::uint32_t width = n > kMaxSignedIntBits ? kMaxSignedIntBits : n;
    if (!canRead(width + 1u)) return 0;
    std::uint32_t word = takeSmall(width + 1u);
    std::int32_t magnitude = static_cast<std::int32_t>(word & lowBits(width));  // below 2^31
    return (word >> width) ? -magnitude : magnitude;
  }
  void skipSignedInt(std::uint8_t n);
  // The mantissa bits not sent are zero: truncation toward zero.
  float getFloat(std::uint8_t m) {
    std::uint32_t width = m > kMaxMantissaBits ? kMaxMantissaBits : m;
    if (!canRead(width + 9u)) return 0.0f;
    std::uint32_t word = takeSmall(width + 9u);
    std::uint32_t mantissa = static_cast<std::uint32_t>((word >> 1) & lowBits(width));
    std::uint32_t r = (word & 1u) | (((word >> (1u + width)) & 0xFFu) << 1) | (mantissa << 9);
    std::uint32_t pattern = tvex_detail::reverseBits(r);
    float v;
    std::memcpy(&v, &pattern, sizeof(v));
    return v;
  }
  void skipFloat(std::uint8_t m);
  // A new zero-terminated text from the library's memory functions (free it
  // with tvexFree), or NULL when no string could be read.
  char* getString();
  // Reads a string into buf, which holds max bytes including the terminating
  // zero; a longer text is cut and its rest skipped. buf NULL or max 0: the
  // string is skipped.
  void getString(char* buf, std::uint16_t max);
  // Reads into the calling thread's own 2,048-byte buffer, valid until the
  // thread's next call.
  char* getStringStatic();
  // Length of the next string without consuming it; 0 when none can be read.
  std::uint16_t getStringSize();
  void skipString();
  // Extracts nbits bits into a new stream the caller owns; NULL on a short read.
  TVex_BitStream* getBitStream(std::uint32_t nbits, bool align);
  // Moves to the next byte boundary and copies up to n bytes (at most
  // getBufferMax()) into buf; returns the count copied. buf must hold n bytes.
  // Delivering fewer than n sets the read-failure flag; so does skipping fewer.
  std::uint16_t getBuffer(char* buf, std::uint16_t n);
  void skipBuffer(std::uint16_t n);
  // Advances the read position by n bits, stopping at the write position
  // (and setting the read-failure flag) when fewer remain.
  void skipBits(std::uint32_t n);

  // Bytes a buffer read can still deliver (a partly written last byte counts).
  std::uint16_t getBufferMax() const;
  void logReadState() const;
  void logWriteState() const;

  BitStreamState getReadState() const { return stateAt(m_readbits); }
  // Rewinding to the start also clears the read-failure flag.
  void setReadState(BitStreamState state) {
    TVEX_ASSERT(state.bit < 8);
    m_readbits = std::uint32_t(state.pos) * 8u + state.bit;
    if (m_readbits == 0) m_readFailed = false;
  }
  BitStreamState getWriteState() const { return stateAt(m_bitcount); }
  // Drops what was written after a saved state; the state must lie within
  // the buffer.
  void setWriteState(BitStreamState state) {
    TVEX_ASSERT(state.bit < 8);
    std::uint32_t bits = std::uint32_t(state.pos) * 8u + state.bit;
    TVEX_ASSERT(bits <= std::uint32_t(m_size) * 8u);
    if (bits < m_bitcount) dropWrittenBits(bits);
    m_bitcount = bits;
  }
  std::uint32_t getBitCount() const { return m_bitcount; }
  std::uint16_t getBudget() const { return m_budget; }
  // True once a read ran short; cleared by Clear, Deserialize and rewinding
  // the read position to 0.
  bool hasReadFailed() const { return m_readFailed; }

  // Serialised form: a 1-byte (byte index < 16) or 2-byte header with the
  // write position, then the written bytes.
  // Length of the serialised form; 0xFFFF for a stream that cannot be serialised.
  std::uint16_t getSizeHint() const;
  // Writes the form to out when it fits in max bytes; false otherwise, with
  // out untouched. Streams of kMaxSerialBytes bytes or more are refused.
  bool Serialize(char* out, std::uint16_t* outLen, std::uint16_t max) const;
  // Rebuilds the stream from len received bytes; false (stream emptied) when
  // the header does not match len. The read position is not touched.
  bool Deserialize(const char* in, std::uint16_t len);

 private:
  static BitStreamState stateAt(std::uint32_t bits) {
    BitStreamState s;
    s.bit = static_cast<std::uint16_t>(bits & 7u);
    s.pos = static_cast<std::uint16_t>(bits >> 3);
    return s;
  }
  // Stream recycling (tarnvex_packet.cpp): empties a stream for its next
  // use as a new one with this budget, keeping (and clearing) its buffer.
  friend class TVex_StreamPool;
  void reuse(std::uint16_t budget);
  // Kept runs of bits written again (tarnvex_node_replication.h) go in
  // whole words through appendWord.
  friend class TVex_BitBatch;
  std::uint16_t capacity() const { return m_size; }

  // The fields of the calls above are written and read here, inline, while
  // the words they touch lie in the buffer; the rest (growth, the buffer's
  // last 16 bytes, refusals) goes out of line.
  static std::uint64_t lowBits(std::uint32_t n) { return (std::uint64_t(1) << n) - 1u; }  // n below 64
  // A field of n (1 to 32) bits, value holding none above them. It ORs into
  // the aligned word holding the write position and stores the spill as the
  // next word (zero before): the next field's load then takes the value just
  // stored; the spill is stored first, so that this store is the last. The
  // test that both words lie in the buffer also proves the room.
  bool appendSmall(std::uint64_t value, std::uint32_t n) {
    std::uint32_t w = m_bitcount;
    std::uint32_t word = (w >> 6) * 8u;
    if (__builtin_expect(word + 16u > m_size, 0)) return appendBitsSlow(value, n);
    std::uint8_t* p = m_buffer + word;
    std::uint32_t shift = w & 63u;
    tvex_detail::storeWord(p + 8, (value >> 1) >> (~w & 63u));
    tvex_detail::storeWord(p, tvex_detail::loadWord(p) | (value << shift));
    m_bitcount = w + n;
    return true;
  }
  // 64 bits, the same way; near the buffer's end as two fields.
  bool appendWord(std::uint64_t value) {
    std::uint32_t w = m_bitcount;
    std::uint32_t word = (w >> 6) * 8u;
    if (__builtin_expect(word + 16u > m_size, 0)) {
      return appendSmall(value & 0xFFFFFFFFu, 32) && appendSmall(value >> 32, 32);
    }
    std::uint8_t* p = m_buffer + word;
    std::uint32_t shift = w & 63u;
    tvex_detail::storeWord(p + 8, (value >> 1) >> (~w & 63u));
    tvex_detail::storeWord(p, tvex_detail::loadWord(p) | (value << shift));
    m_bitcount = w + 64u;
    return true;
  }
  // n (1 to 32) bits at the read position, through one 8-byte window;
  // canRead must have passed, so the position lies inside the buffer.
  std::uint32_t takeSmall(std::uint32_t n) {
    std::uint32_t r = m_readbits;
    std::uint32_t pos = r >> 3;
    if (__builtin_expect(pos + 8u > m_size, 0)) return takeBitsSlow(n);
    m_readbits = r + n;
    return static_cast<std::uint32_t>((tvex_detail::loadWord(m_buffer + pos) >> (r & 7u)) & tvex_detail::kLowMasks.table[n]);
  }
  bool canRead(std::uint32_t bits) {
    if (m_readbits + bits > m_bitcount) {
      m_readFailed = true;
      return false;
    }
    return true;
  }
  bool checkSize(std::uint32_t bits);
  bool appendBitsSlow(std::uint64_t value, std::uint32_t n);
  void putBits(std::uint64_t value, std::uint32_t n);
  std::uint32_t takeBitsSlow(std::uint32_t n);
  void copyBytesIn(const std::uint8_t* src, std::uint32_t nbits);
  void copyBitsIn(const std::uint8_t* src, std::uint32_t nbits);
  void readBytes(char* dst, std::uint32_t n);
  void dropWrittenBits(std::uint32_t from);
  void alignWrite();
  void alignRead();
  bool readStringLength(std::uint32_t* length);
  void copyFrom(const TVex_BitStream& other);

  std::uint8_t* m_buffer;
  std::uint16_t m_size;
  // Bytes the buffer really holds: one from the library's free lists can
  // hold more than m_size.
  std::uint16_t m_bufferBytes;
  // Write position in bits: the bit count.
  std::uint32_t m_bitcount;
  std::uint16_t m_budget;
  // Read position in bits.
  std::uint32_t m_readbits;
  bool m_readFailed;
};

#endif
