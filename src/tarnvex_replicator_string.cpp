// String replicator.
#include "tarnvex/tarnvex_replicator_string.h"

#include <cstring>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_core.h"
#include "tarnvex_replicator_value_private.h"
#include "tarnvex_string.h"

namespace {

constexpr std::uint32_t kLengthBits = 9;

// A missing setup counts as a buffer of size 0, which makes init() fail and span() return 0.
std::uint16_t setupLength(const TVex_ReplicatorSetup* setup) {
  return setup ? static_cast<const TVex_RSetupString*>(setup)->m_maxlen : 0;
}

}  // namespace

TVex_Replicate_Stringp::TVex_Replicate_Stringp(char* data, TVex_RSetupString* setup)
    : TVex_ReplicatorBasic(setup), m_target(nullptr), m_last(nullptr), m_lastsize(0), m_warnedcut(false) {
  TVEX_ASSERT(setup);
  init(data);
}

// Builds its own setup instead of borrowing the caller's. The base starts without one, and m_setup
// must be in place before init() runs, because init() takes the buffer size from it.
TVex_Replicate_Stringp::TVex_Replicate_Stringp(char* data, std::uint16_t maxLen, std::uint8_t flags,
                                               std::uint8_t rules, std::uint8_t interceptID, std::int16_t minDelay,
                                               std::int16_t maxDelay)
    : TVex_ReplicatorBasic(nullptr), m_target(nullptr), m_last(nullptr), m_lastsize(0), m_warnedcut(false) {
  std::uint8_t own = tvexOwnedSetupFlags(flags);
  m_setup = new TVex_RSetupString(maxLen, own, rules, interceptID, minDelay, maxDelay);
  if (!m_setup) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Stringp(): out of memory");
    return;
  }
  init(data);
}

// The initialized flag is set last, once m_last exists, so Duplicate() can tell from the flag
// alone whether the constructor got its memory.
void TVex_Replicate_Stringp::init(char* data) {
  TVEX_ASSERT(data);
  m_target = data;
  std::uint16_t size = setupLength(m_setup);
  if (size == 0) {  // no room even for the terminating zero
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Stringp(): buffer size 0");
    return;
  }
  m_last = static_cast<char*>(tvexAlloc(size));
  if (!m_last) return;
  // Starting from zeros, the first checkState() reports a change for a text that is not empty and
  // none for an empty one.
  std::memset(m_last, 0, size);
  m_lastsize = size;
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

TVex_Replicate_Stringp::~TVex_Replicate_Stringp() {
  tvexFree(m_last);
  m_last = nullptr;
}

// Takes the smaller of the setup's present length and the size m_last was allocated with. If
// m_maxlen went from 16 to 32 after init(), comparisons still stop at 16 and stay inside m_last.
std::uint16_t TVex_Replicate_Stringp::span() const {
  std::uint16_t size = setupLength(m_setup);
  return size < m_lastsize ? size : m_lastsize;
}

// The two buffers may differ in size. Copying 16 bytes into a destination of 8 keeps 7 characters,
// since the last byte is always overwritten with the terminator.
void TVex_Replicate_Stringp::copyLastInto(TVex_Replicate_Stringp* dest) const {
  dest->m_target = m_target;
  if (!dest->m_last) return;
  std::uint16_t n = dest->m_lastsize < m_lastsize ? dest->m_lastsize : m_lastsize;
  std::memset(dest->m_last, 0, dest->m_lastsize);
  std::memcpy(dest->m_last, m_last, n);
  dest->m_last[dest->m_lastsize - 1] = 0;
}

TVex_Replicator* TVex_Replicate_Stringp::Duplicate(TVex_Replicator* _dest) {
  TVex_Replicate_Stringp* dest;
  if (_dest) {
    dest = dynamic_cast<TVex_Replicate_Stringp*>(_dest);
    TVEX_ASSERT_MSG(dest, "dynamic_cast<TVex_Replicate_Stringp*>(_dest)");
  } else {
    // The copy borrows this object's setup for now. The last argument of tvexFinishDuplicate()
    // tells whether the copy was created here and so may be deleted on failure.
    dest = new TVex_Replicate_Stringp(m_target, static_cast<TVex_RSetupString*>(m_setup));
    if (!dest) return nullptr;
    if (!(dest->m_flags & TVEX_REPLICATOR_INITIALIZED)) {
      dest->m_setup = nullptr;  // ours, even when owned
      delete dest;
      return nullptr;
    }
  }
  copyLastInto(dest);
  return tvexFinishDuplicate(this, dest, !_dest);
}

// The text is copied into a STRING that peekDataStore() keeps. The returned pointer leads into
// that STRING and is valid only until clearPeekData() deletes it.
void* TVex_Replicate_Stringp::peekData() {
  TVex_BitStream* bs = getPeekStreamAtItem();
  TVEX_ASSERT_MSG(bs, "getPeekStream()");
  const char* text = bs->getStringStatic();
  STRING* copy = tvexNew<STRING>(text);
  if (!copy) return nullptr;
  if (copy->getLength() != static_cast<int>(std::strlen(text))) {  // its buffer could not be allocated
    tvexDelete(copy);
    return nullptr;
  }
  peekDataStore(copy);
  return const_cast<char*>(copy->getText());
}

void TVex_Replicate_Stringp::clearPeekData() {
  TVEX_ASSERT(peekDataRetrieve());
  tvexDelete(static_cast<STRING*>(peekDataRetrieve()));
}

void TVex_Replicate_Stringp::Process(eTVex_NodeRole, std::uint32_t) {}

// Both calls are bounded by n, so neither buffer has to be terminated. With n = 8, a change from
// "abc" to "ab" stores two characters and six zeros, leaving no trace of the old tail.
bool TVex_Replicate_Stringp::checkState() {
  std::uint16_t n = span();
  if (n == 0) return false;
  if (std::strncmp(m_target, m_last, n) == 0) return false;
  std::strncpy(m_last, m_target, n);  // pads a shorter text with zeros
  return true;
}

void TVex_Replicate_Stringp::packData(TVex_BitStream* stream) {
  // Bounded by the buffer: the application's text need not be terminated
  // within it, and the length field holds 9 bits.
  std::size_t length = strnlen(m_target, setupLength(m_setup));
  if (length > TVex_BitStream::kMaxStringLength) {
    if (!m_warnedcut) {
      logLevelMessage(TVEX_LOG_WARNING, "TVex_Replicate_Stringp::packData(): text cut to %u characters",
                      unsigned(TVex_BitStream::kMaxStringLength));
      m_warnedcut = true;
    }
    length = TVex_BitStream::kMaxStringLength;
  }
  stream->addInt(static_cast<std::uint32_t>(length), kLengthBits);
  // Unsigned, so that a character above 127 is not sign-extended over its neighbours when the word
  // is put together.
  const unsigned char* c = reinterpret_cast<const unsigned char*>(m_target);
  std::size_t i = 0;
  // Four characters at a time: 32 bits least significant first are the same
  // bits as four 8-bit characters in order.
  for (; i + 4 <= length; i += 4) {
    // "abcd" gives 0x64636261. A text such as "hello" takes 9 bits of length, one word for "hell"
    // and 8 bits for the rest, 49 bits in all.
    std::uint32_t word = std::uint32_t(c[i]) | std::uint32_t(c[i + 1]) << 8 | std::uint32_t(c[i + 2]) << 16 |
                         std::uint32_t(c[i + 3]) << 24;
    stream->addInt(word, 32);
  }
  for (; i < length; ++i) stream->addInt(c[i], 8);
}

void TVex_Replicate_Stringp::unpackData(TVex_BitStream* stream, bool store, std::uint32_t) {
  // A string cut short by the datagram's end leaves the application's text
  // alone; the read still runs short and marks the stream.
  std::uint32_t unread = tvexUnreadBits(stream);
  // The first test must come first: the length may be looked at only when its 9 bits are there. A
  // length of 5 then needs 9 + 40 = 49 unread bits.
  bool complete = unread >= kLengthBits && unread >= kLengthBits + 8u * stream->getStringSize();
  if (store && complete) {
    stream->getString(m_target, setupLength(m_setup));
  } else {
    // Also taken when the value is not wanted, so that the next item is read from its own first
    // bit.
    stream->skipString();
  }
}
