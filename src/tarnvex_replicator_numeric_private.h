// Member definitions of TVex_Replicate_Numeric. Internal: the library
// instantiates all 72 forms in tarnvex_replicator_numeric.cpp.
#ifndef TARNVEX_REPLICATOR_NUMERIC_PRIVATE_H
#define TARNVEX_REPLICATOR_NUMERIC_PRIVATE_H

#include <cstring>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_replicator_numeric.h"
#include "tarnvex_core.h"
#include "tarnvex_node_replication.h"
#include "tarnvex_replicator_value_private.h"

// One element on the wire at b relevant bits: encoder, decoder and width.
// field gives the bits write puts on the stream, as one value of
// bits(b) bits (least significant first), for writers that gather bits
// before they reach the stream.
template <class E>
struct TVex_NumericCodec;

template <>
struct TVex_NumericCodec<float> {
  static std::uint32_t bits(std::uint8_t b) {
    return 9u + (b < TVex_BitStream::kMaxMantissaBits ? b : TVex_BitStream::kMaxMantissaBits);
  }
  static void write(TVex_BitStream* s, float v, std::uint8_t b) { s->addFloat(v, b); }
  __attribute__((always_inline)) static std::uint32_t field(float v, std::uint8_t b) {
    std::uint32_t width = bits(b) - 9u;
    std::uint32_t pattern;
    std::memcpy(&pattern, &v, sizeof(pattern));
    // Sign, mantissa from its top bit, exponent from its top bit.
    std::uint32_t r = tvex_detail::reverseBits(pattern);
    std::uint32_t mantissa = (r >> 9) & std::uint32_t((std::uint64_t(1) << width) - 1u);
    return (r & 1u) | (mantissa << 1) | std::uint32_t(std::uint64_t((r >> 1) & 0xFFu) << (1u + width));
  }
  static float read(TVex_BitStream* s, std::uint8_t b) { return s->getFloat(b); }
};

template <>
struct TVex_NumericCodec<std::int32_t> {
  static std::uint32_t bits(std::uint8_t b) {
    if (b == 0) return 0;
    return 1u + (b < TVex_BitStream::kMaxSignedIntBits ? b : TVex_BitStream::kMaxSignedIntBits);
  }
  static void write(TVex_BitStream* s, std::int32_t v, std::uint8_t b) { s->addSignedInt(v, b); }
  // Magnitude, then the sign; b = 0 has no field.
  __attribute__((always_inline)) static std::uint32_t field(std::int32_t v, std::uint8_t b) {
    std::uint32_t width = bits(b) - 1u;
    std::uint32_t magnitude = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    std::uint32_t sign = v < 0 ? 1u : 0u;
    return (magnitude & ((1u << width) - 1u)) | (sign << width);
  }
  static std::int32_t read(TVex_BitStream* s, std::uint8_t b) { return s->getSignedInt(b); }
};

template <>
struct TVex_NumericCodec<std::uint32_t> {
  static std::uint32_t bits(std::uint8_t b) {
    return b < TVex_BitStream::kMaxIntBits ? b : TVex_BitStream::kMaxIntBits;
  }
  static void write(TVex_BitStream* s, std::uint32_t v, std::uint8_t b) { s->addInt(v, b); }
  __attribute__((always_inline)) static std::uint32_t field(std::uint32_t v, std::uint8_t b) {
    return v & std::uint32_t((std::uint64_t(1) << bits(b)) - 1u);
  }
  static std::uint32_t read(TVex_BitStream* s, std::uint8_t b) { return s->getInt(b); }
};

// The numeric families put their element arrays on the wire the same way.
template <class E, int SIZE>
void tvexWriteElements(TVex_BitStream* stream, const E* values, std::uint8_t bits) {
  for (int i = 0; i < SIZE; ++i) TVex_NumericCodec<E>::write(stream, values[i], bits);
}

// The same into a batch; returns the bits written.
template <class E, int SIZE>
std::uint32_t tvexWriteElements(TVex_BitBatch& batch, const E* values, std::uint8_t bits) {
  const std::uint32_t width = TVex_NumericCodec<E>::bits(bits);
  if (width == 0) return 0;
  for (int i = 0; i < SIZE; ++i) batch.addInt(TVex_NumericCodec<E>::field(values[i], bits), std::uint8_t(width));
  return width * SIZE;
}

// Reads one element array into a block of library memory for a peek; null
// when it cannot be allocated. Freed with tvexFree.
template <class E, int SIZE>
E* tvexReadElementsForPeek(TVex_BitStream* stream, std::uint8_t bits) {
  E* values = static_cast<E*>(tvexAlloc(sizeof(E) * SIZE));
  if (!values) return nullptr;
  for (int i = 0; i < SIZE; ++i) values[i] = TVex_NumericCodec<E>::read(stream, bits);
  return values;
}

template <class T, int SIZE>
TVex_Replicate_Numeric<T, SIZE>::TVex_Replicate_Numeric(E* data, TVex_RSetupNumeric* setup)
    : TVex_ReplicatorBasic(setup) {
  setValue(data);
  m_holder.takeChanged();
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

template <class T, int SIZE>
TVex_Replicate_Numeric<T, SIZE>::TVex_Replicate_Numeric(E* data, std::uint8_t relevantBits, std::uint8_t flags,
                                                        std::uint8_t rules, std::uint8_t interceptID,
                                                        std::int16_t minDelay, std::int16_t maxDelay)
    : TVex_ReplicatorBasic(nullptr) {
  std::uint8_t own = tvexOwnedSetupFlags(flags);
  m_setup = new TVex_RSetupNumeric(relevantBits, own, rules, interceptID, minDelay, maxDelay);
  if (!m_setup) {
    logMessage("TVex_Replicate_Numeric(): out of memory");
    return;
  }
  setValue(data);
  m_holder.takeChanged();
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

template <class T, int SIZE>
TVex_Replicate_Numeric<T, SIZE>::~TVex_Replicate_Numeric() {}

template <class T, int SIZE>
std::uint8_t TVex_Replicate_Numeric<T, SIZE>::relevantBits() const {
  return static_cast<const TVex_RSetupNumeric*>(m_setup)->getRelevantBits();
}

template <class T, int SIZE>
void TVex_Replicate_Numeric<T, SIZE>::setValue(E* data) {
  if constexpr (TVex_NumericForm<T, SIZE>::kPointer) {
    m_holder.setData(data);
  } else {
    m_holder.set(data);
  }
}

template <class T, int SIZE>
TVex_Replicator* TVex_Replicate_Numeric<T, SIZE>::Duplicate(TVex_Replicator* _dest) {
  bool pending = m_holder.hasChanged();
  if (_dest) {
    // getSize alone cannot tell another element kind or form of the same size.
    TVex_Replicate_Numeric* dest = dynamic_cast<TVex_Replicate_Numeric*>(_dest);
    TVEX_ASSERT_MSG(dest && dest->getSize() == SIZE, "dest->getSize() == SIZE");
    // Both may watch the same variable.
    std::memmove(dest->m_holder.getData(), m_holder.getData(), sizeof(E) * SIZE);
    if (pending) {
      dest->m_holder.setChanged();
    } else {
      dest->m_holder.takeChanged();
    }
    return tvexFinishDuplicate(this, dest, false);
  }
  TVex_Replicate_Numeric* copy =
      new TVex_Replicate_Numeric(m_holder.getData(), static_cast<TVex_RSetupNumeric*>(m_setup));
  if (!copy) return nullptr;
  if (pending) copy->m_holder.setChanged();
  return tvexFinishDuplicate(this, copy, true);
}

template <class T, int SIZE>
void* TVex_Replicate_Numeric<T, SIZE>::peekData() {
  TVex_BitStream* bs = getPeekStreamAtItem();
  TVEX_ASSERT(bs);
  E* values = tvexReadElementsForPeek<E, SIZE>(bs, relevantBits());
  if (values) peekDataStore(values);
  return values;
}

template <class T, int SIZE>
void TVex_Replicate_Numeric<T, SIZE>::clearPeekData() {
  void* values = peekDataRetrieve();
  if (values) tvexFree(values);
}

template <class T, int SIZE>
void TVex_Replicate_Numeric<T, SIZE>::Process(eTVex_NodeRole, std::uint32_t) {}

template <class T, int SIZE>
bool TVex_Replicate_Numeric<T, SIZE>::checkState() {
  return m_holder.takeChanged();
}

template <class T, int SIZE>
void TVex_Replicate_Numeric<T, SIZE>::packData(TVex_BitStream* stream) {
  tvexWriteElements<E, SIZE>(stream, m_holder.getData(), relevantBits());
}

template <class T, int SIZE>
void TVex_Replicate_Numeric<T, SIZE>::unpackData(TVex_BitStream* stream, bool store, std::uint32_t) {
  std::uint8_t b = relevantBits();
  std::uint32_t total = TVex_NumericCodec<E>::bits(b) * SIZE;
  bool complete = tvexUnreadBits(stream) >= total;
  if (!store && complete) {
    stream->skipBits(total);
    return;
  }
  // A short datagram leaves the application's values alone; the reads run
  // short and mark the stream as failed for the node.
  E scratch[SIZE];
  E* values = (store && complete) ? m_holder.getData() : scratch;
  for (int i = 0; i < SIZE; ++i) values[i] = TVex_NumericCodec<E>::read(stream, b);
}

#endif
