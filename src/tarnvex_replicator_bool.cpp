// Boolean replicators.
#include "tarnvex/tarnvex_replicator_bool.h"

#include <cstdint>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex_core.h"
#include "tarnvex_replicator_value_private.h"

namespace {

// Replicates one boolean, kept inside the object by TVex_Replicate_Bool and reached through a
// caller's pointer by TVex_Replicate_Boolp. checkState compares the value with m_last, packData
// writes it and unpackData reads it back, with helpers shared by both classes. Constructors that
// take flags and rules make an owned setup through newOwnedSetup; the others use the setup they
// are given.
TVex_ReplicatorSetup* newOwnedSetup(std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID,
                                    std::int16_t minDelay, std::int16_t maxDelay) {
  return new TVex_ReplicatorSetup(tvexOwnedSetupFlags(flags), rules, interceptID, minDelay, maxDelay);
}

void* peekBit(TVex_BitStream* bs) {
  // The value travels in the pointer itself: true gives 1, false gives null. The result must not
  // be dereferenced or freed, and null means false, not failure.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(bs->getBool() ? 1 : 0));
}

bool takeChange(bool* last, bool now) {
  // The old value is replaced on each call, so a change is reported once: false then true gives
  // true, and asking again gives false. A value that flips and flips back between two calls goes
  // unnoticed.
  bool changed = *last != now;
  *last = now;
  return changed;
}

void unpackBit(TVex_BitStream* stream, bool store, bool* where) {
  bool complete = tvexUnreadBits(stream) >= 1;  // a short datagram stores nothing
  // Read even when nothing will be stored, so that the stream moves past this item. The unread
  // bits are counted before this, while the bit is still among them.
  bool v = stream->getBool();
  if (store && complete) *where = v;
}

}  // namespace

TVex_Replicate_Bool::TVex_Replicate_Bool(bool value, std::uint8_t flags, std::uint8_t rules,
                                         std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay)
    : TVex_ReplicatorBasic(nullptr), m_value(value), m_last(false) {
  // The base was built with a null setup, so a failed allocation leaves m_setup null and the
  // object without TVEX_REPLICATOR_INITIALIZED.
  m_setup = newOwnedSetup(flags, rules, interceptID, minDelay, maxDelay);
  if (!m_setup) {
    logMessage("TVex_Replicate_Bool(): out of memory");
    return;
  }
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

// m_last starts false whatever the value, so an object made with true reports a change at its
// first checkState and one made with false does not.
TVex_Replicate_Bool::TVex_Replicate_Bool(bool value, TVex_ReplicatorSetup* setup)
    : TVex_ReplicatorBasic(setup), m_value(value), m_last(false) {
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

TVex_Replicate_Bool::~TVex_Replicate_Bool() {}

TVex_Replicator* TVex_Replicate_Bool::Duplicate(TVex_Replicator* _dest) {
  TVex_Replicate_Bool* dest;
  if (_dest) {
    // A destination passed in must be of this class; the cast turns any other into null.
    dest = dynamic_cast<TVex_Replicate_Bool*>(_dest);
    TVEX_ASSERT_MSG(dest, "dynamic_cast<TVex_Replicate_Bool*>(_dest)");
  } else {
    dest = new TVex_Replicate_Bool(m_value, m_setup);
    if (!dest) return nullptr;
  }
  dest->m_value = m_value;
  dest->m_last = m_last;
  // The last argument is true only when the copy was made here, since only then may a failure
  // delete it.
  return tvexFinishDuplicate(this, dest, !_dest);
}

void* TVex_Replicate_Bool::peekData() {
  // Goes back to the item's start, so repeated peeks give the same bit.
  TVex_BitStream* bs = getPeekStreamAtItem();
  TVEX_ASSERT_MSG(bs, "getPeekStream()");
  return peekBit(bs);
}

void TVex_Replicate_Bool::clearPeekData() {}

void TVex_Replicate_Bool::Process(eTVex_NodeRole, std::uint32_t) {}

bool TVex_Replicate_Bool::checkState() {
  return takeChange(&m_last, m_value);
}

void TVex_Replicate_Bool::packData(TVex_BitStream* stream) { stream->addBool(m_value); }

void TVex_Replicate_Bool::unpackData(TVex_BitStream* stream, bool store, std::uint32_t) {
  unpackBit(stream, store, &m_value);
}

TVex_Replicate_Boolp::TVex_Replicate_Boolp(bool* data, std::uint8_t flags, std::uint8_t rules,
                                           std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay)
    : TVex_ReplicatorBasic(nullptr), m_target(nullptr), m_last(false) {
  TVEX_ASSERT(data);
  m_setup = newOwnedSetup(flags, rules, interceptID, minDelay, maxDelay);
  if (!m_setup) {
    logMessage("TVex_Replicate_Boolp(): out of memory");
    return;
  }
  m_target = data;
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

// The bool stays the caller's and must live as long as this object is in use: checkState, packData
// and unpackData go straight through m_target.
TVex_Replicate_Boolp::TVex_Replicate_Boolp(bool* data, TVex_ReplicatorSetup* setup)
    : TVex_ReplicatorBasic(setup), m_target(data), m_last(false) {
  m_flags |= TVEX_REPLICATOR_INITIALIZED;
}

TVex_Replicate_Boolp::~TVex_Replicate_Boolp() {}

TVex_Replicator* TVex_Replicate_Boolp::Duplicate(TVex_Replicator* _dest) {
  TVex_Replicate_Boolp* dest;
  if (_dest) {
    dest = dynamic_cast<TVex_Replicate_Boolp*>(_dest);
    TVEX_ASSERT_MSG(dest, "dynamic_cast<TVex_Replicate_Boolp*>(_dest)");
  } else {
    dest = new TVex_Replicate_Boolp(m_target, m_setup);
    if (!dest) return nullptr;
  }
  // Both objects now refer to one bool, so a value unpacked by the copy also shows in the source.
  // Each keeps its own m_last and reports the change separately.
  dest->m_target = m_target;
  dest->m_last = m_last;
  return tvexFinishDuplicate(this, dest, !_dest);
}

void* TVex_Replicate_Boolp::peekData() {
  TVex_BitStream* bs = getPeekStreamAtItem();
  TVEX_ASSERT_MSG(bs, "getPeekStream()");
  return peekBit(bs);
}

void TVex_Replicate_Boolp::clearPeekData() {}

void TVex_Replicate_Boolp::Process(eTVex_NodeRole, std::uint32_t) {}

bool TVex_Replicate_Boolp::checkState() {
  return takeChange(&m_last, *m_target);
}

void TVex_Replicate_Boolp::packData(TVex_BitStream* stream) { stream->addBool(*m_target); }

void TVex_Replicate_Boolp::unpackData(TVex_BitStream* stream, bool store, std::uint32_t) {
  unpackBit(stream, store, m_target);
}
