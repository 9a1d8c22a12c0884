// Replicator setups, the replicator root and basic branch, and the per-thread
// peek state.
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex_core.h"
#include "tarnvex_replicator_nodelink.h"
#include "tarnvex_replicator_value_private.h"
#include "tarnvex_tls.h"

// Decides who deletes a setup, copies the common part of replicators, and lets a thread look at an
// incoming item before it is unpacked. A derived Duplicate copies its own fields and ends in
// tvexFinishDuplicate, which runs the root's part. For peeking, TVex_PeekScope places a stream in
// the thread's TlsData, getPeekStream saves the position at the first peek, endItem goes back to
// it, and the scope's destructor restores what was there before.
TVEX_DEFINE_ALLOCATORS(TVex_ReplicatorSetup)
TVEX_DEFINE_ALLOCATORS(TVex_Replicator)

namespace {

std::uint8_t withSeldomChanged(std::uint8_t flags) {
  // ONLYONCE brings SELDOMCHANGED with it; other flags pass unchanged, so running a copied setup's
  // flags through here again alters nothing.
  return (flags & TVEX_REPFLAG_ONLYONCE) ? static_cast<std::uint8_t>(flags | TVEX_REPFLAG_SELDOMCHANGED) : flags;
}

bool ownsSetup(const TVex_ReplicatorSetup* setup) {
  // Shared wins over owned. A setup with neither flag belongs to whoever made it and is not
  // deleted by the replicator.
  return setup && (setup->m_repflags & TVEX_REPFLAG_OWNEDSETUP) && !(setup->m_repflags & TVEX_REPFLAG_SHAREDSETUP);
}

}  // namespace

TVex_ReplicatorSetup::TVex_ReplicatorSetup(std::uint8_t flags, std::uint8_t rules)
    : m_repflags(withSeldomChanged(flags)), m_rules(rules), m_interceptid(0), m_mindelay(-1), m_maxdelay(-1) {}

TVex_ReplicatorSetup::TVex_ReplicatorSetup(std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID,
                                           std::int16_t minDelay, std::int16_t maxDelay)
    : m_repflags(withSeldomChanged(flags)),
      m_rules(rules),
      m_interceptid(interceptID),
      m_mindelay(minDelay),
      m_maxdelay(maxDelay) {}

TVex_ReplicatorSetup::~TVex_ReplicatorSetup() {}

TVex_ReplicatorSetup* TVex_ReplicatorSetup::Duplicate() {
  // A shared setup is its own duplicate, so the result can be the same object and is not
  // necessarily the caller's to delete.
  if (m_repflags & TVEX_REPFLAG_SHAREDSETUP) return this;
  TVex_ReplicatorSetup* copy =
      new TVex_ReplicatorSetup(m_repflags, m_rules, m_interceptid, m_mindelay, m_maxdelay);
  if (!copy) logLevelMessage(TVEX_LOG_ERROR, "TVex_ReplicatorSetup::Duplicate(): out of memory");
  return copy;
}

TVex_RSetupNumeric::TVex_RSetupNumeric(std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules,
                                       std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay)
    : TVex_ReplicatorSetup(flags, rules, interceptID, minDelay, maxDelay), m_relevantbits(relevantBits) {}

// Overridden so that m_relevantbits is kept; the base version would return a plain setup.
TVex_ReplicatorSetup* TVex_RSetupNumeric::Duplicate() {
  if (m_repflags & TVEX_REPFLAG_SHAREDSETUP) return this;
  return new TVex_RSetupNumeric(m_relevantbits, m_repflags, m_rules, m_interceptid, m_mindelay, m_maxdelay);
}

TVex_ReplicatorSetup* TVex_RSetupString::Duplicate() {
  if (m_repflags & TVEX_REPFLAG_SHAREDSETUP) return this;
  return new TVex_RSetupString(m_maxlen, m_repflags, m_rules, m_interceptid, m_mindelay, m_maxdelay);
}

TVex_Replicator::TVex_Replicator(TVex_ReplicatorSetup* setup) : m_id(kNoId), m_flags(0), m_setup(setup) {
  if (setup && (setup->m_repflags & TVEX_REPFLAG_OWNEDSETUP) && (setup->m_repflags & TVEX_REPFLAG_SHAREDSETUP)) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Replicator(): setup flagged both shared and owned, treated as shared");
  }
}

TVex_Replicator::~TVex_Replicator() {
  if (ownsSetup(m_setup)) delete m_setup;
  m_setup = nullptr;
}

TVex_Replicator* TVex_Replicator::Duplicate(TVex_Replicator* _dest) {
  TVEX_ASSERT_MSG(_dest != nullptr, "TVex_Replicator::Duplicate must have _dest != NULL");
  // Without this an owned setup would leak: the test further down finds both setups equal, deletes
  // nothing, and the pointer is then overwritten with the copy.
  if (_dest == this) return _dest;
  // Both would delete a setup this one owns: the copy gets its own.
  TVex_ReplicatorSetup* setup = m_setup;
  if (ownsSetup(m_setup)) {
    setup = m_setup->Duplicate();
    // A derived Duplicate builds a new copy with the source's m_setup, so both may hold the same
    // owned pointer here. It is cleared on failure so that deleting the copy leaves the source's
    // setup alone.
    if (!setup) {
      // The destination keeps a setup of its own, never ours.
      if (_dest->m_setup == m_setup) _dest->m_setup = nullptr;
      return nullptr;
    }
    setup->m_repflags |= TVEX_REPFLAG_OWNEDSETUP;
  }
  // NODEOWNED stays as the destination had it, and the other bits come from the source:
  // INITIALIZED and NODEOWNED copied onto a destination with no flags gives INITIALIZED alone.
  _dest->m_flags = static_cast<std::uint8_t>((m_flags & ~TVEX_REPLICATOR_NODEOWNED) |
                                             (_dest->m_flags & TVEX_REPLICATOR_NODEOWNED));
  // The destination stops referring to a setup it owned; it would leak otherwise.
  if (_dest->m_setup != m_setup && ownsSetup(_dest->m_setup)) delete _dest->m_setup;
  _dest->m_setup = setup;
  return _dest;
}

TVex_Replicator* tvexFinishDuplicate(TVex_Replicator* source, TVex_Replicator* copy, bool created) {
  // The qualified name picks the root's version; the derived one would call back here without end.
  TVex_Replicator* done = source->TVex_Replicator::Duplicate(copy);
  // A destination the caller passed in survives a failure and remains the caller's.
  if (!done && created) delete copy;
  return done;
}

TVex_BitStream* TVex_Replicator::getPeekStream() {
  TlsData* tls = getTlsData();
  if (!tls || !tls->unpack_stream) return nullptr;
  // Only an item's first peek saves the position; later ones keep it, however far they have read.
  if (!tls->peek_position_saved) {
    tls->peek_position = tls->unpack_stream->getReadState();
    tls->peek_position_saved = true;
  }
  return tls->unpack_stream;
}

TVex_BitStream* TVex_Replicator::getPeekStreamAtItem() {
  TlsData* tls = getTlsData();
  // On the first peek nothing is saved yet, so the stream stays where it is and getPeekStream
  // saves that position.
  if (tls && tls->unpack_stream && tls->peek_position_saved) tls->unpack_stream->setReadState(tls->peek_position);
  return getPeekStream();
}

void TVex_Replicator::peekDataStore(void* data) {
  TlsData* tls = getTlsData();
  if (!tls) return;
  // The registering replicator frees its own data: another class may have
  // allocated it differently.
  if (tls->peek_data && tls->peek_owner) tls->peek_owner->clearPeekData();
  // There is one slot for each thread, so a pointer from peekDataRetrieve holds only until the
  // next store or the item's end. Storing null empties the slot.
  tls->peek_data = data;
  tls->peek_owner = data ? this : nullptr;
}

void* TVex_Replicator::peekDataRetrieve() {
  TlsData* tls = getTlsData();
  return tls ? tls->peek_data : nullptr;
}

TVex_ReplicatorBasic::TVex_ReplicatorBasic(TVex_ReplicatorSetup* setup) : TVex_Replicator(setup) {
  m_flags |= TVEX_REPLICATOR_BASIC;
}

TVex_ReplicatorBasic::~TVex_ReplicatorBasic() {}

TVex_PeekScope::TVex_PeekScope(TVex_BitStream* stream)
    : m_tls(getTlsData()), m_prevStream(nullptr), m_prevPosition{0, 0}, m_prevData(nullptr), m_prevOwner(nullptr),
      m_prevSaved(false) {
  if (!m_tls) return;
  // Keeping the outer state lets scopes nest. They must end in reverse order, on the thread that
  // made them, because m_tls is that thread's data.
  m_prevStream = m_tls->unpack_stream;
  m_prevPosition = m_tls->peek_position;
  m_prevData = m_tls->peek_data;
  m_prevOwner = m_tls->peek_owner;
  m_prevSaved = m_tls->peek_position_saved;
  m_tls->unpack_stream = stream;
  m_tls->peek_position_saved = false;
  m_tls->peek_data = nullptr;
  m_tls->peek_owner = nullptr;
}

// Call between items that share a scope. If the first peek was at bit 40 and read up to 48, the
// stream returns to 40 and unpacking sees the whole item; without a peek the position is
// untouched.
void TVex_PeekScope::endItem() {
  if (!m_tls) return;
  if (m_tls->peek_data && m_tls->peek_owner) m_tls->peek_owner->clearPeekData();
  m_tls->peek_data = nullptr;
  m_tls->peek_owner = nullptr;
  if (m_tls->peek_position_saved) {
    if (m_tls->unpack_stream) m_tls->unpack_stream->setReadState(m_tls->peek_position);
    m_tls->peek_position_saved = false;
  }
}

TVex_PeekScope::~TVex_PeekScope() {
  if (!m_tls) return;
  // Must come before the restore: it frees this scope's peek data and rewinds this scope's stream,
  // and afterwards it would act on the outer scope's.
  endItem();
  m_tls->unpack_stream = m_prevStream;
  m_tls->peek_position = m_prevPosition;
  m_tls->peek_data = m_prevData;
  m_tls->peek_owner = m_prevOwner;
  m_tls->peek_position_saved = m_prevSaved;
}
