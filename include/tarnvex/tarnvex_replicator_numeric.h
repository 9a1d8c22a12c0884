// Numeric replicators: 1 to 12 numbers of one kind replicated as one unit.
//
// TVex_Replicate_Numeric<T, SIZE> comes in two forms:
// - pointer form, T = float*, std::int32_t* or std::uint32_t*: watches the
//   application's SIZE elements at the address it was given, packs from them
//   and writes received values straight into them;
// - value form, T = float, std::int32_t or std::uint32_t: holds the SIZE
//   values itself.
// All 72 combinations are instantiated inside the library.
//
// Precision: the setup's relevant bits b apply to every element.
//   float:         sign, min(b, 23) mantissa bits, 8 exponent bits (truncated toward zero)
//   std::int32_t:  nothing when b = 0 (the receiver gets 0), else min(b, 31)
//                  magnitude bits and a sign bit; INT32_MIN arrives as 0
//   std::uint32_t: the low min(b, 32) bits (b = 0: nothing, the receiver gets 0)
// Sender and receiver must use the same instantiation and b: the data carries
// no length. Received floats (NaN, infinities included) are stored as they come.
#ifndef TARNVEX_REPLICATOR_NUMERIC_H
#define TARNVEX_REPLICATOR_NUMERIC_H

#include <cstdint>
#include <cstring>

#include "tarnvex/tarnvex_replicator.h"

// Value holders: the storage and change detection of the numeric families,
// also for an application's own replicators. E is the element type (4 bytes),
// N the element count. Defined here in full, so that any E and N link.

// Watches N elements that live in the application.
template <class E, int N>
class ReplicatorValuePtr {
  static_assert(sizeof(E) == 4, "change detection compares 4 x N bytes");
  static_assert(N >= 1 && N <= 12, "1 to 12 elements");

 public:
  ReplicatorValuePtr();
  E* getData() const { return m_data; }
  // Rebinding keeps the copy: the next check compares the new elements with
  // the values last seen in the old ones.
  void setData(E* data) { m_data = data; }
  // True when the watched elements differ bytewise from the copy, or a change
  // was forced.
  bool hasChanged() const;
  // hasChanged, then the copy takes the watched elements.
  bool takeChanged();
  // The next hasChanged / takeChanged reports a change, whatever the elements hold.
  void setChanged();

 private:
  E* m_data;
  E m_copy[N];
  bool m_forced;
};

// Holds N elements and a changed flag that its setters raise.
template <class E, int N>
class ReplicatorValue {
  static_assert(sizeof(E) == 4, "elements are 32 bits wide");
  static_assert(N >= 1 && N <= 12, "1 to 12 elements");

 public:
  ReplicatorValue();
  // Writing through the pointer does not raise the flag.
  E* getData() { return m_values; }
  const E* getData() const { return m_values; }
  // Copies N elements, or zeros for NULL, and raises the flag.
  void set(const E* values);
  void assign(const E* values) { set(values); }
  bool hasChanged() const { return m_changed; }
  bool takeChanged() {
    bool changed = m_changed;
    m_changed = false;
    return changed;
  }
  void setChanged() { m_changed = true; }

 private:
  E m_values[N];
  bool m_changed;
};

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

// Maps T to its element type and holder.
template <class T, int SIZE>
struct TVex_NumericForm {
  typedef T Element;
  typedef ReplicatorValue<T, SIZE> Holder;
  static constexpr bool kPointer = false;
};

template <class E, int SIZE>
struct TVex_NumericForm<E*, SIZE> {
  typedef E Element;
  typedef ReplicatorValuePtr<E, SIZE> Holder;
  static constexpr bool kPointer = true;
};

template <class T, int SIZE>
class TVEX_API TVex_Replicate_Numeric : public TVex_ReplicatorBasic {
 public:
  typedef typename TVex_NumericForm<T, SIZE>::Element E;
  typedef typename TVex_NumericForm<T, SIZE>::Holder Holder;

  // On a setup of the caller's (owned only when it carries TVEX_REPFLAG_OWNEDSETUP).
  // Pointer form: data is the application's SIZE elements, not NULL.
  // Value form: SIZE initial values, copied, or NULL for zeros.
  TVex_Replicate_Numeric(E* data, TVex_RSetupNumeric* setup);
  // Builds and owns its setup. Out of memory: logged, not initialized.
  TVex_Replicate_Numeric(E* data, std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules,
                         std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay);
  ~TVex_Replicate_Numeric() override;

  TVex_Replicator* Duplicate(TVex_Replicator* _dest) override;
  // A new array of SIZE elements (valid until the hook returns), NULL when out of memory.
  void* peekData() override;
  void clearPeekData() override;
  void Process(eTVex_NodeRole role, std::uint32_t time) override;
  bool checkState() override;
  void packData(TVex_BitStream* stream) override;
  void unpackData(TVex_BitStream* stream, bool store, std::uint32_t estimatedSendTime) override;

  std::uint8_t getSize() const { return static_cast<std::uint8_t>(SIZE); }
  E getValue(std::uint8_t _idx) const {
    TVEX_ASSERT(_idx < SIZE);
    return m_holder.getData()[_idx];
  }
  E* getValue() { return m_holder.getData(); }
  // Pointer form: watch another variable. Value form: copy SIZE values (zeros
  // for NULL) and report them at the next checkState.
  void setValue(E* data);
  // Pointer form: the next checkState reports it. Value form: not reported.
  void setValue(std::uint8_t _idx, E value) {
    TVEX_ASSERT(_idx < SIZE);
    m_holder.getData()[_idx] = value;
  }

 private:
  std::uint8_t relevantBits() const;

  Holder m_holder;
};

#define TVEX_NUMERIC_FOR_SIZES(X, T) \
  X(T, 1) X(T, 2) X(T, 3) X(T, 4) X(T, 5) X(T, 6) X(T, 7) X(T, 8) X(T, 9) X(T, 10) X(T, 11) X(T, 12)
// Calls X(T, SIZE) for all 72 instantiations.
#define TVEX_NUMERIC_FOR_ALL(X)                                                              \
  TVEX_NUMERIC_FOR_SIZES(X, float*) TVEX_NUMERIC_FOR_SIZES(X, std::int32_t*)                 \
  TVEX_NUMERIC_FOR_SIZES(X, std::uint32_t*) TVEX_NUMERIC_FOR_SIZES(X, float)                 \
  TVEX_NUMERIC_FOR_SIZES(X, std::int32_t) TVEX_NUMERIC_FOR_SIZES(X, std::uint32_t)

// Defined in the library (tarnvex_replicator_numeric.cpp).
#define TVEX_NUMERIC_EXTERN(T, SIZE) extern template class TVex_Replicate_Numeric<T, SIZE>;
TVEX_NUMERIC_FOR_ALL(TVEX_NUMERIC_EXTERN)
#undef TVEX_NUMERIC_EXTERN

#endif
