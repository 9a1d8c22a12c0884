// Member definitions of the value holders. Internal: included only by the
// library's replicator sources.
#ifndef TARNVEX_REPLICATOR_VALUE_PRIVATE_H
#define TARNVEX_REPLICATOR_VALUE_PRIVATE_H

#include <cstring>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_replicator_numeric.h"

// Bits written to stream but not read yet.
inline std::uint32_t tvexUnreadBits(const TVex_BitStream* stream) {
  BitStreamState at = stream->getReadState();
  std::uint32_t read = std::uint32_t(at.pos) * 8u + at.bit;
  std::uint32_t written = stream->getBitCount();
  return read < written ? written - read : 0;
}

// Setup flags for a setup a replicator builds for itself: owned, and so
// never marked shared (a setup carrying both would never be freed).
inline std::uint8_t tvexOwnedSetupFlags(std::uint8_t flags) {
  return static_cast<std::uint8_t>((flags | TVEX_REPFLAG_OWNEDSETUP) & ~TVEX_REPFLAG_SHAREDSETUP);
}

// The copy starts zeroed so that a check before the first takeChanged reads
// defined bytes.
template <class E, int N>
ReplicatorValuePtr<E, N>::ReplicatorValuePtr() : m_data(nullptr), m_copy(), m_forced(false) {}

template <class E, int N>
bool ReplicatorValuePtr<E, N>::hasChanged() const {
  TVEX_ASSERT(m_data);
  return m_forced || std::memcmp(m_data, m_copy, sizeof(E) * N) != 0;
}

template <class E, int N>
bool ReplicatorValuePtr<E, N>::takeChanged() {
  bool changed = hasChanged();
  std::memcpy(m_copy, m_data, sizeof(E) * N);
  m_forced = false;
  return changed;
}

// A flag rather than an altered copy: an application write that happens to
// equal the altered copy would otherwise hide both the forced and the real change.
template <class E, int N>
void ReplicatorValuePtr<E, N>::setChanged() {
  TVEX_ASSERT(m_data);
  m_forced = true;
}

template <class E, int N>
ReplicatorValue<E, N>::ReplicatorValue() : m_values(), m_changed(true) {}

template <class E, int N>
void ReplicatorValue<E, N>::set(const E* values) {
  if (values) {
    std::memcpy(m_values, values, sizeof(E) * N);
  } else {
    std::memset(m_values, 0, sizeof(E) * N);
  }
  m_changed = true;
}

#endif
