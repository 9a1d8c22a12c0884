// Interpolating replicators: 1 to 12 numbers of one kind whose received value
// is kept apart as a target, toward which the local value moves each step.
//
// TVex_Interpolate<T, SIZE> comes in the same forms as TVex_Replicate_Numeric:
// - pointer form, T = float*, std::int32_t* or std::uint32_t*: watches and
//   drives the application's SIZE elements at the address it was given;
// - value form, T = float, std::int32_t or std::uint32_t: holds the SIZE
//   values itself.
// All 72 combinations and the three setups are instantiated inside the library.
//
// On the sending side it behaves like a numeric replicator, with the same
// wire form (see tarnvex_replicator_numeric.h). On the receiving side the
// first stored update sets the local value and the targets; every later one
// sets the targets only. Process then moves each element toward its target,
// on a proxy when the rules hold TVEX_RULE_AUTHORITY_TO_PROXY and on the
// owner when they hold TVEX_RULE_AUTHORITY_TO_OWNER:
//   distance D = |target - local| greater than the setup's maximum distance,
//   or not a number: jump to the target;
//   D <= 2.0: snap to the target;
//   otherwise: local = F * target + (1 - F) * local, F the setup's factor.
// Each call moves by the fraction F of the remaining distance, whatever time
// passed, so convergence follows the rate at which the step is called.
// Float elements blend in single precision. Integer elements land on their
// target exactly: they blend in double, round halves upward, saturate at the
// limits of their type, and move at least one unit per step toward the
// target while F > 0.
//
// Every call runs on the thread that drives the control and its nodes. In
// the pointer forms the step writes the application's variable.
#ifndef TARNVEX_REPLICATOR_INTERPOLATE_H
#define TARNVEX_REPLICATOR_INTERPOLATE_H

#include <cstdint>

#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex/tarnvex_replicator_numeric.h"

// m_flags bit of TVex_Interpolate: a first update has been stored.
constexpr std::uint8_t TVEX_REPLICATOR_RECEIVED = TVEX_REPLICATOR_SUBCLASS;

// Setup of the interpolating replicators; E is float, std::int32_t or std::uint32_t.
template <class E>
class TVEX_API TVex_RSetupInterpolate : public TVex_RSetupNumeric {
  static_assert(sizeof(E) == 4, "interpolated elements are 32 bits wide");

 public:
  // Neither the factor nor the distance is validated.
  TVex_RSetupInterpolate(std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules, E maxdist,
                         std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay, float factor);
  ~TVex_RSetupInterpolate() override;
  // A shared setup returns itself; otherwise a copy with every value, flags
  // unchanged (the owned flag included), or NULL when out of memory.
  TVex_ReplicatorSetup* Duplicate() override;

  float m_factor;  // blend factor F
  E m_maxdist;     // a target farther than this is taken at once
};

template <class T, int SIZE>
class TVEX_API TVex_Interpolate : public TVex_ReplicatorBasic {
 public:
  typedef typename TVex_NumericForm<T, SIZE>::Element E;
  typedef typename TVex_NumericForm<T, SIZE>::Holder Holder;
  typedef TVex_RSetupInterpolate<E> Setup;

  // On a setup of the caller's (owned only when it carries TVEX_REPFLAG_OWNEDSETUP).
  // Pointer form: data is the application's SIZE elements. Value form: SIZE
  // initial values, copied, or NULL for zeros. The targets start equal to the
  // initial values. A NULL setup, a setup of another class, or a NULL
  // variable in the pointer form is refused with an error line: the
  // replicator stays without TVEX_REPLICATOR_INITIALIZED and no node takes it.
  TVex_Interpolate(E* data, Setup* setup);
  // Builds and owns its setup from the parameters (flags with
  // TVEX_REPFLAG_OWNEDSETUP added). ignored is never read. Out of memory:
  // logged, not initialized.
  TVex_Interpolate(E* data, std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules, E maxdist,
                   E* ignored, std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay, float factor);
  ~TVex_Interpolate() override;

  // Into a replicator of the same class (another class is refused with an
  // error line and NULL), or into a new one when _dest is NULL (NULL when out
  // of memory). Copies the local values, the targets, the changed state,
  // the flags but the destination's TVEX_REPLICATOR_NODEOWNED, and the setup
  // as TVex_Replicator::Duplicate does (an owned setup is duplicated).
  TVex_Replicator* Duplicate(TVex_Replicator* _dest) override;
  // A new array of SIZE elements (valid until the hook returns), NULL when out of memory.
  void* peekData() override;
  void clearPeekData() override;
  // The interpolation step; time is not used.
  void Process(eTVex_NodeRole role, std::uint32_t time) override;
  // Pointer form: the variable differs bytewise from the last check (also
  // when the step moved it). Value form: setValue was called since.
  bool checkState() override;
  void packData(TVex_BitStream* stream) override;
  // A truncated update stores nothing.
  void unpackData(TVex_BitStream* stream, bool store, std::uint32_t estimatedSendTime) override;

  std::uint8_t getSize() const { return static_cast<std::uint8_t>(SIZE); }
  // The local value, not the target.
  E getValue(std::uint8_t _idx) const {
    TVEX_ASSERT(_idx < SIZE);
    return m_value.getData()[_idx];
  }
  // Pointer form: watch and drive another variable (NULL is refused with an
  // error line); the next checkState compares it with the values last seen.
  // Value form: copy SIZE values (zeros for NULL) and report them.
  void setValue(E* values);
  // Pointer form: writes the application's element. Value form: writes the
  // held element and reports it at the next checkState.
  void setValue(std::uint8_t _idx, E value) {
    TVEX_ASSERT(_idx < SIZE);
    m_value.getData()[_idx] = value;
    if constexpr (!TVex_NumericForm<T, SIZE>::kPointer) m_value.setChanged();
  }

  // The targets. Setting one is not a received update: no flag, no change.
  E getRecVal(std::uint8_t _idx) const {
    TVEX_ASSERT(_idx < SIZE);
    return m_recval[_idx];
  }
  void setRecVal(std::uint8_t _idx, E value) {
    TVEX_ASSERT(_idx < SIZE);
    m_recval[_idx] = value;
  }
  // Valid as long as the replicator lives.
  E* getRecValPtr(std::uint8_t _idx) {
    TVEX_ASSERT(_idx < SIZE);
    return &m_recval[_idx];
  }

 private:
  void init(E* data);
  Setup* setup() const;

  Holder m_value;
  E m_recval[SIZE];
};

// Defined in the library (tarnvex_replicator_interpolate.cpp).
extern template class TVex_RSetupInterpolate<float>;
extern template class TVex_RSetupInterpolate<std::int32_t>;
extern template class TVex_RSetupInterpolate<std::uint32_t>;
#define TVEX_INTERPOLATE_EXTERN(T, SIZE) extern template class TVex_Interpolate<T, SIZE>;
TVEX_NUMERIC_FOR_ALL(TVEX_INTERPOLATE_EXTERN)
#undef TVEX_INTERPOLATE_EXTERN

#endif
