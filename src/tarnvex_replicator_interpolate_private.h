// Member definitions of TVex_Interpolate and TVex_RSetupInterpolate, and the
// interpolation step of one element. Internal: the library instantiates all
// forms in tarnvex_replicator_interpolate.cpp.
#ifndef TARNVEX_REPLICATOR_INTERPOLATE_PRIVATE_H
#define TARNVEX_REPLICATOR_INTERPOLATE_PRIVATE_H

#include <cmath>
#include <cstring>
#include <limits>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_replicator_interpolate.h"
#include "tarnvex_core.h"
#include "tarnvex_replicator_numeric_private.h"
#include "tarnvex_replicator_value_private.h"

// Within this distance an element takes its target without blending.
constexpr float kInterpolateSnapDistance = 2.0f;

// Largest integer not above x + 0.5, without the rounding of x + 0.5 itself
// (in double, 0.49999999999999994 + 0.5 is 1). x - floor(x) is exact.
inline double tvexRoundHalfUp(double x) {
  double f = std::floor(x);
  return (x - f >= 0.5) ? f + 1.0 : f;
}

// Integer result of a blend, saturated to E's range; NaN keeps fallback.
template <class E>
inline E tvexSaturate(double x, E fallback) {
  if (std::isnan(x)) return fallback;
  double r = tvexRoundHalfUp(x);
  if (r <= double(std::numeric_limits<E>::min())) return std::numeric_limits<E>::min();
  if (r >= double(std::numeric_limits<E>::max())) return std::numeric_limits<E>::max();
  return static_cast<E>(r);
}

// One step of one float element: local L toward target R.
inline float tvexInterpolateStep(float L, float R, float maxdist, float F) {
  double d = std::fabs(double(R) - double(L));
  // A NaN distance jumps too, so an element that became NaN recovers at the
  // first finite target.
  if (std::isnan(d) || d > double(maxdist)) return R;
  if (d <= double(kInterpolateSnapDistance)) return R;
  float t = static_cast<float>((1.0 - double(F)) * double(L));
  return static_cast<float>(double(F) * double(R) + double(t));
}

// One step of one integer element. The blend runs in double, so values above
// 2^24 keep their precision and a jump or snap lands on R exactly.
template <class E>
inline E tvexInterpolateStep(E L, E R, E maxdist, float F) {
  static_assert(std::numeric_limits<E>::is_integer, "integer kinds");
  double l = double(L);
  double r = double(R);
  double d = std::fabs(r - l);
  if (d > double(maxdist) || d <= double(kInterpolateSnapDistance)) return R;
  double t = (1.0 - double(F)) * l;
  E v = tvexSaturate<E>(double(F) * r + t, L);
  // A small factor rounds back onto L and would leave the element short of
  // its target for good.
  if (v == L && F > 0.0f) v = R > L ? E(L + 1) : E(L - 1);
  return v;
}

template <class E>
TVex_RSetupInterpolate<E>::TVex_RSetupInterpolate(std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules,
                                                  E maxdist, std::uint8_t interceptID, std::int16_t minDelay,
                                                  std::int16_t maxDelay, float factor)
    : TVex_RSetupNumeric(relevantBits, flags, rules, interceptID, minDelay, maxDelay),
      m_factor(factor),
      m_maxdist(maxdist) {}

template <class E>
TVex_RSetupInterpolate<E>::~TVex_RSetupInterpolate() {}

template <class E>
TVex_ReplicatorSetup* TVex_RSetupInterpolate<E>::Duplicate() {
  if (m_repflags & TVEX_REPFLAG_SHAREDSETUP) return this;
  return new TVex_RSetupInterpolate(m_relevantbits, m_repflags, m_rules, m_maxdist, m_interceptid, m_mindelay,
                                    m_maxdelay, m_factor);
}

template <class T, int SIZE>
TVex_Interpolate<T, SIZE>::TVex_Interpolate(E* data, Setup* setup) : TVex_ReplicatorBasic(setup), m_recval() {
  // The step and the codecs read the setup as this class's; a cast from
  // another setup class would make them read past it.
  if (!setup || !dynamic_cast<Setup*>(static_cast<TVex_ReplicatorSetup*>(setup))) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Interpolate(): no interpolation setup of this element kind");
    return;
  }
  init(data);
}

template <class T, int SIZE>
TVex_Interpolate<T, SIZE>::TVex_Interpolate(E* data, std::uint8_t relevantBits, std::uint8_t flags,
                                            std::uint8_t rules, E maxdist, E*, std::uint8_t interceptID,
                                            std::int16_t minDelay, std::int16_t maxDelay, float factor)
    : TVex_ReplicatorBasic(nullptr), m_recval() {
  std::uint8_t own = tvexOwnedSetupFlags(flags);
  m_setup = new Setup(relevantBits, own, rules, maxdist, interceptID, minDelay, maxDelay, factor);
  if (!m_setup) {
    logMessage("TVex_Interpolate(): out of memory");
    return;
  }
  init(data);
}

// The steps both constructors share once a usable setup is there.
template <class T, int SIZE>
void TVex_Interpolate<T, SIZE>::init(E* data) {
  if constexpr (TVex_NumericForm<T, SIZE>::kPointer) {
    if (!data) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Interpolate(): no variable given");
      return;
    }
  }
  m_flags |= TVEX_REPLICATOR_NEEDSPROCESS;
  setValue(data);
  m_value.takeChanged();
  std::memcpy(m_recval, m_value.getData(), sizeof(E) * SIZE);
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

template <class T, int SIZE>
TVex_Interpolate<T, SIZE>::~TVex_Interpolate() {}

template <class T, int SIZE>
typename TVex_Interpolate<T, SIZE>::Setup* TVex_Interpolate<T, SIZE>::setup() const {
  // Only an initialized replicator has a setup of its own class; no node
  // takes another.
  TVEX_ASSERT(m_flags & TVEX_REPLICATOR_INITIALIZED);
  return static_cast<Setup*>(m_setup);
}

template <class T, int SIZE>
void TVex_Interpolate<T, SIZE>::setValue(E* values) {
  if constexpr (TVex_NumericForm<T, SIZE>::kPointer) {
    if (!values) {
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Interpolate::setValue(): no variable given, keeping the old one");
      return;
    }
    m_value.setData(values);
  } else {
    m_value.set(values);
  }
}

template <class T, int SIZE>
void TVex_Interpolate<T, SIZE>::Process(eTVex_NodeRole role, std::uint32_t) {
  if (!(m_flags & TVEX_REPLICATOR_INITIALIZED)) return;
  const Setup* s = setup();
  bool run = ((s->m_rules & TVEX_RULE_AUTHORITY_TO_PROXY) && role == eTVex_RoleProxy) ||
             ((s->m_rules & TVEX_RULE_AUTHORITY_TO_OWNER) && role == eTVex_RoleOwner);
  if (!run) return;
  E* values = m_value.getData();
  for (int i = 0; i < SIZE; ++i) values[i] = tvexInterpolateStep(values[i], m_recval[i], s->m_maxdist, s->m_factor);
}

template <class T, int SIZE>
bool TVex_Interpolate<T, SIZE>::checkState() {
  return m_value.takeChanged();
}

template <class T, int SIZE>
void TVex_Interpolate<T, SIZE>::packData(TVex_BitStream* stream) {
  tvexWriteElements<E, SIZE>(stream, m_value.getData(), setup()->getRelevantBits());
}

template <class T, int SIZE>
void TVex_Interpolate<T, SIZE>::unpackData(TVex_BitStream* stream, bool store, std::uint32_t) {
  std::uint8_t b = setup()->getRelevantBits();
  std::uint32_t total = TVex_NumericCodec<E>::bits(b) * SIZE;
  bool complete = tvexUnreadBits(stream) >= total;
  if (!store && complete) {
    stream->skipBits(total);
    return;
  }
  // A truncated update stores nothing; reading it anyway runs short and
  // marks the stream as failed for the node.
  E scratch[SIZE];
  bool first = !(m_flags & TVEX_REPLICATOR_RECEIVED);
  E* target = !(store && complete) ? scratch : first ? m_value.getData() : m_recval;
  for (int i = 0; i < SIZE; ++i) target[i] = TVex_NumericCodec<E>::read(stream, b);
  if (target == scratch || !first) return;
  // The first update is taken at once, without interpolation.
  std::memcpy(m_recval, target, sizeof(E) * SIZE);
  m_flags |= TVEX_REPLICATOR_RECEIVED;
}

template <class T, int SIZE>
void* TVex_Interpolate<T, SIZE>::peekData() {
  TVex_BitStream* bs = getPeekStreamAtItem();
  TVEX_ASSERT(bs);
  E* values = tvexReadElementsForPeek<E, SIZE>(bs, setup()->getRelevantBits());
  if (values) peekDataStore(values);
  return values;
}

template <class T, int SIZE>
void TVex_Interpolate<T, SIZE>::clearPeekData() {
  void* values = peekDataRetrieve();
  if (values) tvexFree(values);
}

template <class T, int SIZE>
TVex_Replicator* TVex_Interpolate<T, SIZE>::Duplicate(TVex_Replicator* _dest) {
  // A replicator that failed to construct may have no variable to copy.
  if (!(m_flags & TVEX_REPLICATOR_INITIALIZED)) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Interpolate::Duplicate(): replicator not initialized");
    return nullptr;
  }
  bool pending = m_value.hasChanged();
  if (_dest) {
    // getSize alone cannot tell another element kind or form of the same size.
    TVex_Interpolate* dest = dynamic_cast<TVex_Interpolate*>(_dest);
    if (!dest || !(dest->m_flags & TVEX_REPLICATOR_INITIALIZED)) {
      logLevelMessage(TVEX_LOG_ERROR,
                      "TVex_Interpolate::Duplicate(): destination is not an initialized replicator of the same class");
      return nullptr;
    }
    // Both may watch the same variable.
    std::memmove(dest->m_value.getData(), m_value.getData(), sizeof(E) * SIZE);
    std::memcpy(dest->m_recval, m_recval, sizeof(E) * SIZE);
    if (pending) {
      dest->m_value.setChanged();
    } else {
      dest->m_value.takeChanged();
    }
    return tvexFinishDuplicate(this, dest, false);
  }
  TVex_Interpolate* copy = new TVex_Interpolate(m_value.getData(), static_cast<Setup*>(m_setup));
  if (!copy) return nullptr;
  if (pending) copy->m_value.setChanged();
  std::memcpy(copy->m_recval, m_recval, sizeof(E) * SIZE);
  return tvexFinishDuplicate(this, copy, true);
}

#endif
