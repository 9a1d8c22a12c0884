// Member definitions of the movement replicators and their private record.
// Internal: the library instantiates the nine forms and three setups in
// tarnvex_replicator_movement.cpp.
//
// Messages (replicator events, no length of their own; B = relevant bits,
// "pos" is SIZE elements by the numeric codec of T, "floats" SIZE addFloat(B)):
//   proxy update, authority -> proxy, eTVex_UnreliableNotify, ref 0:
//     pos, bool, [vel floats], bool, [acc floats]
//   input update, owner -> authority, eTVex_UnreliableNotify, ref = new id:
//     16-bit oldest id, per history entry {1, 32-bit time, len in inputbits,
//     the entry's bits}, 0, 32-bit time, pos, the new input's bits
//   correction, authority -> owner, eTVex_Unreliable:
//     16-bit id of the input taken last, pos, vel floats, acc floats
#ifndef TARNVEX_REPLICATOR_MOVEMENT_PRIVATE_H
#define TARNVEX_REPLICATOR_MOVEMENT_PRIVATE_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_replicator_movement.h"
#include "tarnvex_core.h"
#include "tarnvex_extrapolator.h"
#include "tarnvex_list.h"
#include "tarnvex_replicator_nodelink.h"
#include "tarnvex_replicator_numeric_private.h"
#include "tarnvex_replicator_value_private.h"
#include "tarnvex_spline.h"

inline constexpr const char* kMoveNeedsNode =
    "Replicator needs to be added to a node before this function can be called";

// Bounds on what a peer or a stalled link can make us hold or send.
// An input update stays within this many bits (half a datagram) by dropping
// the oldest history entries; the current input always goes.
inline constexpr std::uint32_t kMoveMaxInputUpdateBits = 512u * 8u;
// Links with a per-connection model; beyond it a link gets no proxy updates.
inline constexpr std::uint32_t kMoveMaxRemoteModels = 65536u;
// Wire ids of inputs are the low 16 bits of the 32-bit sequence numbers.
inline constexpr std::uint32_t kMoveSerialMask = 0xFFFFu;
// The curve's length in ms.
inline constexpr std::uint32_t kMoveSplineDuration = 200u;

// A message that was refused but cannot be skipped (it carries no length):
// move to the end so that every later read of the packet runs short and the
// node stops reading it.
inline void tvexPoisonStream(TVex_BitStream& s) {
  s.setReadState(s.getWriteState());
  s.getBool();  // raises the sticky read failure
}

inline std::uint32_t tvexReadBitPosition(const TVex_BitStream& s) {
  BitStreamState at = s.getReadState();
  return std::uint32_t(at.pos) * 8u + at.bit;
}

inline bool moveIsFinite(float v) { return std::isfinite(v); }
inline bool moveIsFinite(std::int32_t) { return true; }
inline bool moveIsFinite(std::uint32_t) { return true; }

template <class E, int SIZE>
bool moveAllFinite(const E* v) {
  for (int i = 0; i < SIZE; ++i)
    if (!moveIsFinite(v[i])) return false;
  return true;
}

// One input the owner sent and the authority has not acknowledged yet.
struct InputHistoryEntry {
  TVex_BitStream* m_stream;  // owned copy of the input as sent
  std::uint32_t m_time;
  std::uint32_t m_seq;

  InputHistoryEntry() : m_stream(nullptr), m_time(0), m_seq(0) {}
  ~InputHistoryEntry() {
    delete m_stream;
    m_stream = nullptr;
  }
  InputHistoryEntry(const InputHistoryEntry&) = delete;
  InputHistoryEntry& operator=(const InputHistoryEntry&) = delete;
};

template <class T, int SIZE>
struct TVex_Replicate_Movement_Private {
  typedef MoveExtrapolator<T, SIZE> Model;
  typedef TVex_Replicate_Movement<T, SIZE> Replicator;
  typedef TVex_RSetupMovement<T> Setup;
  typedef TVex_NumericCodec<T> Codec;
  typedef LIST<InputHistoryEntry*> History;

  // cid 0 marks a free slot.
  struct RemoteXpolSlot {
    std::uint32_t cid;
    Model* remotexpol;  // owned
  };

  T m_inputpos[SIZE];
  TVex_BitStream* m_input;  // owned; the owner's current input
  std::uint32_t m_inputtime;
  History m_inputhistory;  // oldest first
  std::uint32_t m_inputseq;
  TVex_MoveUpdateListener<T>* m_updatelistener;
  ReplicatorValue<T, SIZE> m_lastpos;
  ReplicatorValue<float, SIZE> m_lastvel;  // scaled
  ReplicatorValue<float, SIZE> m_lastacc;  // scaled
  float m_savedvel[SIZE];
  float m_savedacc[SIZE];
  bool m_override;
  Spline<T, SIZE> m_spline;
  float m_splinet;
  std::uint32_t m_splineduration;
  std::uint32_t m_elapsed;
  std::uint32_t m_displayoffset;
  std::uint32_t m_displaytarget;
  float m_timescale;
  std::uint32_t m_statetime;
  Model m_localxpol;
  RemoteXpolSlot* m_remotexpols;
  std::uint32_t m_remotecapacity;
  std::uint32_t m_remotecount;
  std::uint32_t m_refused;  // messages refused, for the rate-limited log
  bool m_warnedlength;

  TVex_Replicate_Movement_Private();
  ~TVex_Replicate_Movement_Private();
  TVex_Replicate_Movement_Private(const TVex_Replicate_Movement_Private&) = delete;
  TVex_Replicate_Movement_Private& operator=(const TVex_Replicate_Movement_Private&) = delete;

  std::uint32_t displayTime() const { return m_localxpol.t0 + m_displayoffset; }
  std::uint32_t inputTime() const { return m_localxpol.t0 + m_elapsed; }

  RemoteXpolSlot* findSlot(std::uint32_t cid);
  bool growSlots();
  void addModel(std::uint32_t cid);
  void removeModel(std::uint32_t cid);

  void showAt(std::uint32_t display, T* out);
  void pruneBefore(std::uint32_t seq);
  void pruneToWireId(std::uint32_t id);
  void trimHistory(std::uint32_t fixedBits, std::uint8_t inputBits);

  void sendProxyUpdate(Replicator& r, const Setup& setup, std::uint32_t cid, std::uint32_t* lastUpdate,
                       std::uint32_t now);
  bool sendInput(Replicator& r, const Setup& setup);
  void sendCorrection(Replicator& r, const Setup& setup, std::uint32_t cid, std::uint32_t id);

  void readState(TVex_BitStream& s, std::uint8_t b, T* pos, float* vel, float* acc, std::uint32_t* parts);
  void readProxyUpdate(const Setup& setup, std::uint32_t cid, eTVex_NodeRole remoteRole, TVex_BitStream& s);
  void readInputUpdate(Replicator& r, const Setup& setup, std::uint32_t cid, eTVex_NodeRole remoteRole,
                       TVex_BitStream& s, std::uint32_t est);
  void readCorrection(const Setup& setup, std::uint32_t cid, eTVex_NodeRole remoteRole, TVex_BitStream& s,
                      std::uint32_t est);
  bool acceptFromAuthority(const char* what, std::uint32_t cid, eTVex_NodeRole remoteRole, const TVex_BitStream& s,
                           const T* pos, const float* vel, const float* acc);
  void refuse(int level, const char* what, const char* why, std::uint32_t cid);
};

// ---------------------------------------------------------------------------
// Setup

template <class T>
TVex_RSetupMovement<T>::TVex_RSetupMovement(std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules,
                                            std::uint8_t interceptID, std::int16_t minDelay,
                                            std::int16_t maxDelay)
    : TVex_RSetupNumeric(relevantBits, flags, rules, interceptID, minDelay, maxDelay),
      m_moveflags(0),
      m_inputbits(8),
      m_errorthreshold(25.0f) {}

template <class T>
TVex_ReplicatorSetup* TVex_RSetupMovement<T>::Duplicate() {
  if (m_repflags & TVEX_REPFLAG_SHAREDSETUP) return this;
  TVex_RSetupMovement* copy =
      new TVex_RSetupMovement(m_relevantbits, m_repflags, m_rules, m_interceptid, m_mindelay, m_maxdelay);
  if (!copy) return nullptr;
  copy->m_moveflags = m_moveflags;
  copy->m_inputbits = m_inputbits;
  copy->m_errorthreshold = m_errorthreshold;
  return copy;
}

// ---------------------------------------------------------------------------
// Private record

template <class T, int SIZE>
TVex_Replicate_Movement_Private<T, SIZE>::TVex_Replicate_Movement_Private()
    : m_inputpos(),
      m_input(nullptr),
      m_inputtime(0),
      m_inputseq(0),
      m_updatelistener(nullptr),
      m_savedvel(),
      m_savedacc(),
      m_override(false),
      m_splinet(0.0f),
      m_splineduration(kMoveSplineDuration),
      m_elapsed(0),
      m_displayoffset(0),
      m_displaytarget(0),
      m_timescale(1.0f),
      m_statetime(0),
      m_remotexpols(static_cast<RemoteXpolSlot*>(tvexAlloc(sizeof(RemoteXpolSlot)))),
      m_remotecapacity(m_remotexpols ? 1u : 0u),
      m_remotecount(0),
      m_refused(0),
      m_warnedlength(false) {
  m_lastpos.set(nullptr);
  m_lastvel.set(nullptr);
  m_lastacc.set(nullptr);
  if (m_remotexpols) m_remotexpols[0] = RemoteXpolSlot{0, nullptr};
}

template <class T, int SIZE>
TVex_Replicate_Movement_Private<T, SIZE>::~TVex_Replicate_Movement_Private() {
  for (std::uint32_t i = 0; i < m_remotecapacity; ++i)
    if (m_remotexpols[i].cid != 0) tvexDelete(m_remotexpols[i].remotexpol);
  delete m_input;
  m_input = nullptr;
  for (History::Node* n = m_inputhistory.first(); n; n = n->next) tvexDelete(n->data);
  tvexFree(m_remotexpols);
}

template <class T, int SIZE>
typename TVex_Replicate_Movement_Private<T, SIZE>::RemoteXpolSlot*
TVex_Replicate_Movement_Private<T, SIZE>::findSlot(std::uint32_t cid) {
  if (cid == 0) return nullptr;
  for (std::uint32_t i = 0; i < m_remotecapacity; ++i)
    if (m_remotexpols[i].cid == cid) return &m_remotexpols[i];
  return nullptr;
}

template <class T, int SIZE>
bool TVex_Replicate_Movement_Private<T, SIZE>::growSlots() {
  if (m_remotecapacity >= kMoveMaxRemoteModels) return false;
  std::uint32_t capacity = m_remotecapacity ? m_remotecapacity * 2u : 1u;
  RemoteXpolSlot* slots = static_cast<RemoteXpolSlot*>(tvexAlloc(sizeof(RemoteXpolSlot) * capacity));
  if (!slots) return false;
  for (std::uint32_t i = 0; i < capacity; ++i)
    slots[i] = i < m_remotecapacity ? m_remotexpols[i] : RemoteXpolSlot{0, nullptr};
  tvexFree(m_remotexpols);
  m_remotexpols = slots;
  m_remotecapacity = capacity;
  return true;
}

// A model that cannot be stored leaves the link without proxy updates; the
// models already held stay as they are.
template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::addModel(std::uint32_t cid) {
  if (cid == 0) return;
  if (RemoteXpolSlot* slot = findSlot(cid)) {
    slot->remotexpol->reset();  // linked again: the peer shows nothing we know of
    return;
  }
  Model* model = tvexNew<Model>();
  if (!model) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Movement::onConnectionAdded(): out of memory, connection %u skipped",
                    cid);
    return;
  }
  model->id = cid;
  if (m_remotecount == m_remotecapacity && !growSlots()) {
    tvexDelete(model);
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Movement::onConnectionAdded(): no room for the model of connection %u (%u links), skipped",
                    cid, m_remotecount);
    return;
  }
  for (std::uint32_t i = 0; i < m_remotecapacity; ++i) {
    if (m_remotexpols[i].cid == 0) {
      m_remotexpols[i] = RemoteXpolSlot{cid, model};
      ++m_remotecount;
      return;
    }
  }
  TVEX_ASSERT(!"free slot");
}

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::removeModel(std::uint32_t cid) {
  RemoteXpolSlot* slot = findSlot(cid);
  if (!slot) return;  // skipped when linked
  tvexDelete(slot->remotexpol);
  *slot = RemoteXpolSlot{0, nullptr};
  --m_remotecount;
}

// The position shown at display time: the curve while it runs, then the
// extrapolated local state.
template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::showAt(std::uint32_t display, T* out) {
  if (m_splinet < 1.0f) {
    m_spline.evaluate(m_splinet, out);
    return;
  }
  m_localxpol.extrapolateTo(display);
  m_localxpol.getExtrapolated(out, nullptr);
}

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::refuse(int level, const char* what, const char* why,
                                                      std::uint32_t cid) {
  ++m_refused;
  // 1st, 2nd, 4th, 8th...: a flood cannot flood the log.
  if ((m_refused & (m_refused - 1)) == 0)
    logLevelMessage(level, "TVex_Replicate_Movement: %s from connection %u dropped: %s (%u so far)", what, cid, why,
                    m_refused);
}

// ---------------------------------------------------------------------------
// Authority updates to proxies

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::sendProxyUpdate(Replicator& r, const Setup& setup,
                                                               std::uint32_t cid, std::uint32_t* lastUpdate,
                                                               std::uint32_t now) {
  RemoteXpolSlot* slot = findSlot(cid);
  if (!slot) return;  // skipped when linked
  Model& remote = *slot->remotexpol;
  const std::uint32_t display = displayTime();
  remote.extrapolateTo(display);
  std::uint32_t parts = TVEX_MOVEPART_POS;
  bool send;
  if (!remote.valid) {
    // New link or lost update: the peer may hold any velocity, so all goes.
    parts = TVEX_MOVEPART_ALL;
    send = true;
  } else {
    // Bytewise: 0.0 and -0.0 differ, NaNs of equal bits do not.
    if (std::memcmp(remote.vel, m_localxpol.vel, sizeof(remote.vel)) != 0) parts |= TVEX_MOVEPART_VEL;
    if (std::memcmp(remote.acc, m_localxpol.acc, sizeof(remote.acc)) != 0) parts |= TVEX_MOVEPART_ACC;
    send = parts != TVEX_MOVEPART_POS;
  }
  m_localxpol.extrapolateTo(display);
  if (!send) {
    if (setup.getMoveFlags() & TVEX_MOVEFLAG_UPDATEALWAYS) {
      send = true;
    } else {
      // A NaN distance compares false: nothing is sent.
      send = moveDistance<T, SIZE>(m_localxpol.xpos, remote.xpos) > setup.getErrorThreshold();
    }
  }
  if (!send) return;

  TVex_BitStream* s = new TVex_BitStream(static_cast<std::uint16_t>(12 * SIZE));
  if (!s) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Movement::onPresendData(): out of memory");
    return;
  }
  const std::uint8_t b = setup.getRelevantBits();
  for (int i = 0; i < SIZE; ++i) Codec::write(s, m_localxpol.pos[i], b);
  s->addBool((parts & TVEX_MOVEPART_VEL) != 0);
  if (parts & TVEX_MOVEPART_VEL)
    for (int i = 0; i < SIZE; ++i) s->addFloat(m_localxpol.vel[i], b);
  s->addBool((parts & TVEX_MOVEPART_ACC) != 0);
  if (parts & TVEX_MOVEPART_ACC)
    for (int i = 0; i < SIZE; ++i) s->addFloat(m_localxpol.acc[i], b);
  r.sendDataDirect(eTVex_UnreliableNotify, cid, s, 0);
  if (lastUpdate) *lastUpdate = now;
  remote.set(parts, m_localxpol.pos, m_localxpol.vel, m_localxpol.acc, m_localxpol.t0);
}

// ---------------------------------------------------------------------------
// Owner input, history and corrections

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::pruneBefore(std::uint32_t seq) {
  History::Node* n = m_inputhistory.first();
  while (n && static_cast<std::int32_t>(n->data->m_seq - seq) < 0) {
    tvexDelete(n->data);
    n = m_inputhistory.remove(n);
  }
}

// The authority names the input it took last by its low 16 bits. Only ids
// inside the live window [oldest, next] prune; others are stale or not ours.
template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::pruneToWireId(std::uint32_t id) {
  History::Node* first = m_inputhistory.first();
  std::uint32_t oldest = first ? first->data->m_seq : m_inputseq;
  std::uint32_t window = m_inputseq - oldest;
  std::uint32_t ahead = (id - oldest) & kMoveSerialMask;
  if (ahead > window) return;
  pruneBefore(oldest + ahead);
}

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::trimHistory(std::uint32_t fixedBits, std::uint8_t inputBits) {
  // Room for the entry about to be added.
  while (m_inputhistory.getCount() > 0 &&
         static_cast<std::uint32_t>(m_inputhistory.getCount()) >= Replicator::kMaxInputHistory) {
    pruneBefore(m_inputhistory.first()->data->m_seq + 1u);
  }
  std::uint32_t total = fixedBits;
  for (History::Node* n = m_inputhistory.first(); n; n = n->next)
    total += 1u + 32u + inputBits + n->data->m_stream->getBitCount();
  while (total > kMoveMaxInputUpdateBits && m_inputhistory.getCount() > 0) {
    InputHistoryEntry* e = m_inputhistory.first()->data;
    total -= 1u + 32u + inputBits + e->m_stream->getBitCount();
    pruneBefore(e->m_seq + 1u);
  }
}

template <class T, int SIZE>
bool TVex_Replicate_Movement_Private<T, SIZE>::sendInput(Replicator& r, const Setup& setup) {
  if (!m_input) return false;
  const std::uint8_t b = setup.getRelevantBits();
  const std::uint8_t ib = setup.getInputBits() < 32 ? setup.getInputBits() : 32;
  trimHistory(16u + 1u + 32u + SIZE * Codec::bits(b) + m_input->getBitCount(), ib);

  TVex_BitStream* s = new TVex_BitStream(64);
  InputHistoryEntry* entry = tvexNew<InputHistoryEntry>();
  if (!s || !entry) {
    delete s;
    tvexDelete(entry);
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Movement::updateInput(): out of memory");
    return false;
  }
  History::Node* first = m_inputhistory.first();
  s->addInt((first ? first->data->m_seq : m_inputseq) & kMoveSerialMask, 16);
  for (History::Node* n = first; n; n = n->next) {
    s->addBool(true);
    s->addInt(n->data->m_time, 32);
    s->addInt(n->data->m_stream->getBitCount(), ib);
    s->addBitStream(n->data->m_stream, false);
  }
  s->addBool(false);
  s->addInt(m_inputtime, 32);

  entry->m_seq = m_inputseq;
  entry->m_time = m_inputtime;
  entry->m_stream = m_input->Duplicate();
  if (!m_inputhistory.append(entry)) {
    delete s;
    tvexDelete(entry);
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Movement::updateInput(): out of memory");
    return false;
  }
  ++m_inputseq;
  for (int i = 0; i < SIZE; ++i) Codec::write(s, m_inputpos[i], b);
  s->addBitStream(entry->m_stream, false);
  r.sendData(eTVex_UnreliableNotify, s, entry->m_seq);
  entry->m_stream->setReadState(BitStreamState{0, 0});
  if (m_updatelistener) m_updatelistener->onInputSent(entry->m_stream);
  return true;
}

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::sendCorrection(Replicator& r, const Setup& setup, std::uint32_t cid,
                                                              std::uint32_t id) {
  TVex_BitStream* s = new TVex_BitStream(64);
  if (!s) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Replicate_Movement::onDataReceived(): out of memory");
    return;
  }
  const std::uint8_t b = setup.getRelevantBits();
  s->addInt(id & kMoveSerialMask, 16);
  for (int i = 0; i < SIZE; ++i) Codec::write(s, m_localxpol.pos[i], b);
  for (int i = 0; i < SIZE; ++i) s->addFloat(m_localxpol.vel[i], b);
  for (int i = 0; i < SIZE; ++i) s->addFloat(m_localxpol.acc[i], b);
  r.sendDataDirect(eTVex_Unreliable, cid, s, 0);
}

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::readInputUpdate(Replicator& r, const Setup& setup, std::uint32_t cid,
                                                               eTVex_NodeRole remoteRole, TVex_BitStream& s,
                                                               std::uint32_t est) {
  // An input update has no length: refusing it means poisoning the packet.
  if (remoteRole != eTVex_RoleOwner) {
    tvexPoisonStream(s);
    refuse(TVEX_LOG_VERBOSE, "input update", "not the owner's link", cid);
    return;
  }
  if (!m_updatelistener) {
    tvexPoisonStream(s);
    refuse(TVEX_LOG_WARNING, "input update", "TVex_Replicate_Movement needs a registered update listener", cid);
    return;
  }
  const std::uint8_t b = setup.getRelevantBits();
  const std::uint8_t ib = setup.getInputBits() < 32 ? setup.getInputBits() : 32;
  const std::uint32_t lengthMask = ib >= 32 ? 0xFFFFFFFFu : (1u << ib) - 1u;
  std::uint32_t id = s.getInt(16);
  std::uint32_t entries = 0;
  while (s.getBool()) {
    // The owner never sends more; more is not an owner of ours.
    if (++entries >= Replicator::kMaxInputHistory) {
      tvexPoisonStream(s);
      refuse(TVEX_LOG_VERBOSE, "input update", "history longer than an owner keeps", cid);
      return;
    }
    std::uint32_t time = s.getInt(32);
    std::uint32_t length = s.getInt(ib);
    if (s.hasReadFailed()) break;
    std::uint32_t before = tvexReadBitPosition(s);
    m_updatelistener->onInputReceived(s, time, est);
    // The length is cut to its field: compare what fits of what was read.
    if (((tvexReadBitPosition(s) - before) & lengthMask) != length || s.hasReadFailed()) {
      tvexPoisonStream(s);
      refuse(TVEX_LOG_VERBOSE, "input update", "an input read with another length than sent", cid);
      return;
    }
    m_inputseq = id;
    ++id;
  }
  std::uint32_t time = s.getInt(32);
  T reported[SIZE];
  for (int i = 0; i < SIZE; ++i) reported[i] = Codec::read(&s, b);
  if (s.hasReadFailed()) {
    tvexPoisonStream(s);
    refuse(TVEX_LOG_VERBOSE, "input update", "cut short", cid);
    return;
  }
  m_updatelistener->onInputReceived(s, time, est);
  if (s.hasReadFailed()) {
    tvexPoisonStream(s);
    refuse(TVEX_LOG_VERBOSE, "input update", "the input was read past its end", cid);
    return;
  }
  // An owner reporting a position that is no number is corrected too.
  bool correct = !moveAllFinite<T, SIZE>(reported) ||
                 moveDistance<T, SIZE>(m_localxpol.pos, reported) > setup.getErrorThreshold();
  if (correct) sendCorrection(r, setup, cid, id);
}

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::readState(TVex_BitStream& s, std::uint8_t b, T* pos, float* vel,
                                                         float* acc, std::uint32_t* parts) {
  for (int i = 0; i < SIZE; ++i) pos[i] = Codec::read(&s, b);
  *parts = TVEX_MOVEPART_POS;
  if (s.getBool()) {
    for (int i = 0; i < SIZE; ++i) vel[i] = s.getFloat(b);
    *parts |= TVEX_MOVEPART_VEL;
  }
  if (s.getBool()) {
    for (int i = 0; i < SIZE; ++i) acc[i] = s.getFloat(b);
    *parts |= TVEX_MOVEPART_ACC;
  }
}

// A message of the authority, read whole: taken only from the authority's
// link, complete and with numbers only.
template <class T, int SIZE>
bool TVex_Replicate_Movement_Private<T, SIZE>::acceptFromAuthority(const char* what, std::uint32_t cid,
                                                                   eTVex_NodeRole remoteRole,
                                                                   const TVex_BitStream& s, const T* pos,
                                                                   const float* vel, const float* acc) {
  const char* why = nullptr;
  if (remoteRole != eTVex_RoleAuthority) {
    why = "not the authority's link";
  } else if (s.hasReadFailed()) {
    why = "cut short";
  } else if (!moveAllFinite<T, SIZE>(pos) || !moveAllFinite<float, SIZE>(vel) || !moveAllFinite<float, SIZE>(acc)) {
    why = "a value that is no number";
  }
  if (!why) return true;
  refuse(TVEX_LOG_VERBOSE, what, why, cid);
  return false;
}

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::readCorrection(const Setup& setup, std::uint32_t cid,
                                                              eTVex_NodeRole remoteRole, TVex_BitStream& s,
                                                              std::uint32_t est) {
  // Read whole before any check: its length is known, so a refusal skips it.
  const std::uint8_t b = setup.getRelevantBits();
  std::uint32_t id = s.getInt(16);
  T pos[SIZE];
  float vel[SIZE];
  float acc[SIZE];
  for (int i = 0; i < SIZE; ++i) pos[i] = Codec::read(&s, b);
  for (int i = 0; i < SIZE; ++i) vel[i] = s.getFloat(b);
  for (int i = 0; i < SIZE; ++i) acc[i] = s.getFloat(b);
  if (!acceptFromAuthority("correction", cid, remoteRole, s, pos, vel, acc)) return;
  if (!m_updatelistener) return;  // nobody to take it over
  pruneToWireId(id);
  m_updatelistener->onCorrectionReceived(pos, vel, acc, est);
}

// ---------------------------------------------------------------------------
// Proxy reception

template <class T, int SIZE>
void TVex_Replicate_Movement_Private<T, SIZE>::readProxyUpdate(const Setup& setup, std::uint32_t cid,
                                                               eTVex_NodeRole remoteRole, TVex_BitStream& s) {
  T pos[SIZE];
  float vel[SIZE] = {};
  float acc[SIZE] = {};
  std::uint32_t parts;
  readState(s, setup.getRelevantBits(), pos, vel, acc, &parts);
  if (!acceptFromAuthority("proxy update", cid, remoteRole, s, pos, vel, acc)) return;
  if (m_override) {
    if (!(parts & TVEX_MOVEPART_VEL)) {
      std::memcpy(vel, m_savedvel, sizeof(vel));
      parts |= TVEX_MOVEPART_VEL;
    }
    if (!(parts & TVEX_MOVEPART_ACC)) {
      std::memcpy(acc, m_savedacc, sizeof(acc));
      parts |= TVEX_MOVEPART_ACC;
    }
  }
  m_override = false;
  // The received state holds at the display time: the curve starts where the
  // object is shown now and joins the new motion 100 ms later.
  const std::uint32_t display = displayTime();
  T shown[SIZE];
  showAt(display, shown);
  m_localxpol.set(parts, pos, vel, acc, display);
  m_displayoffset = 0;
  m_elapsed = 0;
  m_displaytarget = 1000;
  T a[SIZE];
  T z[SIZE];
  m_localxpol.extrapolateTo(display + m_splineduration / 2u);
  m_localxpol.getExtrapolated(a, nullptr);
  m_localxpol.extrapolateTo(display + m_splineduration);
  m_localxpol.getExtrapolated(z, nullptr);
  m_spline.setPoints(shown, shown, a, z);
  m_splinet = 0.0f;
}

// ---------------------------------------------------------------------------
// Replicator

template <class T, int SIZE>
TVex_Replicate_Movement_Private<T, SIZE>* tvexNewMovementPrivate() {
  TVex_Replicate_Movement_Private<T, SIZE>* p = tvexNew<TVex_Replicate_Movement_Private<T, SIZE>>();
  if (p && !p->m_remotexpols) {
    tvexDelete(p);
    p = nullptr;
  }
  return p;
}

template <class T, int SIZE>
TVex_Replicate_Movement<T, SIZE>::TVex_Replicate_Movement(TVex_RSetupMovement<T>* setup)
    : TVex_ReplicatorAdvanced(setup), m_priv(tvexNewMovementPrivate<T, SIZE>()) {
  if (m_priv && m_setup) m_flags |= TVEX_REPLICATOR_NEEDSPROCESS | TVEX_REPLICATOR_INITIALIZED;
}

template <class T, int SIZE>
TVex_Replicate_Movement<T, SIZE>::TVex_Replicate_Movement(std::uint8_t relevantBits, std::uint8_t flags,
                                                          std::uint8_t rules, std::uint8_t interceptID,
                                                          std::int16_t minDelay, std::int16_t maxDelay)
    : TVex_ReplicatorAdvanced(nullptr), m_priv(tvexNewMovementPrivate<T, SIZE>()) {
  std::uint8_t own = tvexOwnedSetupFlags(flags);
  m_setup = new TVex_RSetupMovement<T>(relevantBits, own, rules, interceptID, minDelay, maxDelay);
  if (m_priv && m_setup) m_flags |= TVEX_REPLICATOR_NEEDSPROCESS | TVEX_REPLICATOR_INITIALIZED;
}

template <class T, int SIZE>
TVex_Replicate_Movement<T, SIZE>::~TVex_Replicate_Movement() {
  tvexDelete(m_priv);
  m_priv = nullptr;
}

template <class T, int SIZE>
TVex_Replicator* TVex_Replicate_Movement<T, SIZE>::Duplicate(TVex_Replicator*) {
  tvexAssertFailed(
      "0 && \"Not implemented yet! Don't call TVex_Node::unregisterNode() on nodes with a movement replicator in "
      "the meantime.\"",
      __FILE__, __LINE__);
}

template <class T, int SIZE>
void* TVex_Replicate_Movement<T, SIZE>::peekData() {
  return nullptr;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::clearPeekData() {}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::Process(eTVex_NodeRole role, std::uint32_t dt) {
  if (!m_priv) return;
  TVEX_ASSERT_MSG(m_node, kMoveNeedsNode);
  TVex_Replicate_Movement_Private<T, SIZE>& p = *m_priv;
  p.m_elapsed += dt;
  if (p.m_displaytarget > p.m_elapsed) p.m_displaytarget = p.m_elapsed;
  if (dt == 0) return;  // no time passed; the share below would divide by it
  std::uint32_t est = tvex_nodelink::estimatedTimeUntilPossibleUpdate(m_node);
  if (static_cast<std::int32_t>(est) == -1) {
    p.m_displayoffset = p.m_displaytarget;
  } else {
    // Close the gap in equal shares over the steps expected before the next
    // update can arrive.
    std::uint32_t steps = est / dt;
    if (static_cast<std::int32_t>(steps) <= 0) steps = 1;
    if (p.m_displaytarget > p.m_displayoffset) {
      p.m_displayoffset += (p.m_displaytarget - p.m_displayoffset) / steps;
      if (p.m_displayoffset > p.m_displaytarget) p.m_displayoffset = p.m_displaytarget;
    }
  }
  // The curve runs in every case: frozen while no estimate exists, it would
  // hold the object where it was for the first second of a link.
  const bool curveRunning = p.m_splinet < 1.0f;
  p.m_splinet += static_cast<float>(dt) / static_cast<float>(p.m_splineduration);
  if (role == eTVex_RoleProxy && curveRunning && p.m_splinet >= 1.0f) {
    // The curve ends where the state holds half its duration after the
    // update, but the display clock has run on by a share of a packet
    // interval. Taking the update as that much later (offset, target and
    // elapsed alike, offset <= target <= elapsed) lets the extrapolation go
    // on from the curve's end instead of jumping ahead.
    const std::uint32_t end = p.m_splineduration / 2u;
    const std::uint32_t shown = p.m_displayoffset;
    p.m_displaytarget = p.m_displaytarget - shown + end;
    p.m_elapsed = p.m_elapsed - shown + end;
    p.m_displayoffset = end;
  }
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onPreSendData(std::uint32_t cid, eTVex_NodeRole remoteRole,
                                                     std::uint32_t* lastUpdate) {
  if (!m_priv || !m_setup) return;
  TVEX_ASSERT_MSG(m_node, kMoveNeedsNode);
  const eTVex_NodeRole local = tvex_nodelink::nodeRole(m_node);
  if (local == eTVex_RoleProxy) return;  // proxies send nothing
  const TVex_RSetupMovement<T>& setup = *static_cast<const TVex_RSetupMovement<T>*>(m_setup);
  const std::uint32_t now = TarnVex::getTime();
  const std::int16_t minDelay = setup.m_mindelay;
  if (lastUpdate && minDelay != -1 &&
      static_cast<std::uint32_t>(now - *lastUpdate) <
          static_cast<std::uint32_t>(static_cast<std::int32_t>(minDelay)))
    return;
  if (local == eTVex_RoleOwner) {
    // Recorded like a proxy update, so the minimum delay paces inputs too.
    if (m_priv->sendInput(*this, setup) && lastUpdate) *lastUpdate = now;
    return;
  }
  if (remoteRole != eTVex_RoleProxy) return;
  m_priv->sendProxyUpdate(*this, setup, cid, lastUpdate, now);
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onDataReceived(std::uint32_t cid, eTVex_NodeRole remoteRole,
                                                      TVex_BitStream& data, bool, std::uint32_t est) {
  if (!m_priv || !m_setup) {
    tvexPoisonStream(data);
    return;
  }
  TVEX_ASSERT_MSG(m_node, kMoveNeedsNode);
  const TVex_RSetupMovement<T>& setup = *static_cast<const TVex_RSetupMovement<T>*>(m_setup);
  switch (tvex_nodelink::nodeRole(m_node)) {
    case eTVex_RoleAuthority:
      m_priv->readInputUpdate(*this, setup, cid, remoteRole, data, est);
      break;
    case eTVex_RoleOwner:
      m_priv->readCorrection(setup, cid, remoteRole, data, est);
      break;
    case eTVex_RoleProxy:
      m_priv->readProxyUpdate(setup, cid, remoteRole, data);
      break;
    default:
      // Without a role nothing tells which message this is.
      tvexPoisonStream(data);
      m_priv->refuse(TVEX_LOG_VERBOSE, "replicator data", "the node has no role", cid);
      break;
  }
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onDataAcked(std::uint32_t, std::uint32_t ref, TVex_BitStream*) {
  if (!m_priv || !m_node) return;
  if (tvex_nodelink::nodeRole(m_node) != eTVex_RoleOwner) return;
  m_priv->pruneBefore(ref);
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onDataLost(std::uint32_t cid, std::uint32_t, TVex_BitStream*) {
  if (!m_priv || !m_node) return;
  if (tvex_nodelink::nodeRole(m_node) != eTVex_RoleAuthority) return;
  // Also reported after the unlink: then there is no model left to void.
  if (typename TVex_Replicate_Movement_Private<T, SIZE>::RemoteXpolSlot* slot = m_priv->findSlot(cid))
    slot->remotexpol->valid = false;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onPacketReceived(std::uint32_t) {
  if (m_priv) m_priv->m_displaytarget = m_priv->m_elapsed;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onConnectionAdded(std::uint32_t cid, eTVex_NodeRole) {
  if (m_priv) m_priv->addModel(cid);
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onConnectionRemoved(std::uint32_t cid, eTVex_NodeRole) {
  if (m_priv) m_priv->removeModel(cid);
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onLocalRoleChanged(eTVex_NodeRole oldRole, eTVex_NodeRole newRole) {
  logMessage("%d %d", static_cast<int>(oldRole), static_cast<int>(newRole));
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::onRemoteRoleChanged(std::uint32_t, eTVex_NodeRole, eTVex_NodeRole) {}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::updateInput(const T* pos, TVex_BitStream* input) {
  TVEX_ASSERT_MSG(m_node, kMoveNeedsNode);
  TVEX_ASSERT_MSG(input, "_inputstream");
  if (!m_priv || !m_setup) {
    delete input;
    return;
  }
  TVex_Replicate_Movement_Private<T, SIZE>& p = *m_priv;
  // Width 0 means no lengths at all; otherwise say once that they are cut.
  std::uint8_t ib = static_cast<const TVex_RSetupMovement<T>*>(m_setup)->getInputBits();
  if (ib > 0 && ib < 32 && (input->getBitCount() >> ib) && !p.m_warnedlength) {
    p.m_warnedlength = true;
    logLevelMessage(TVEX_LOG_WARNING,
                    "TVex_Replicate_Movement::updateInput(): an input of %u bits does not fit a length of %u bits",
                    input->getBitCount(), ib);
  }
  if (pos) std::memcpy(p.m_inputpos, pos, sizeof(p.m_inputpos));
  delete p.m_input;
  p.m_input = input;
  p.m_inputtime = p.inputTime();
}

template <class T, int SIZE>
TVex_BitStream* TVex_Replicate_Movement<T, SIZE>::getNextInputHistoryEntry(std::uint32_t* time, void** cursor) {
  TVEX_ASSERT(cursor);
  if (!m_priv) {
    *cursor = nullptr;
    if (time) *time = 0;
    return nullptr;
  }
  typedef typename TVex_Replicate_Movement_Private<T, SIZE>::History History;
  // The cursor holds the sequence number of the entry reached, plus one so
  // that it is never NULL; an entry freed between calls cannot be reached.
  typename History::Node* n = m_priv->m_inputhistory.first();
  if (*cursor) {
    std::uint32_t reached = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(*cursor) - 1u);
    while (n && static_cast<std::int32_t>(n->data->m_seq - reached) <= 0) n = n->next;
  }
  if (!n) {
    *cursor = nullptr;
    if (time) *time = m_priv->inputTime();
    return nullptr;
  }
  InputHistoryEntry* e = n->data;
  *cursor = reinterpret_cast<void*>(static_cast<std::uintptr_t>(e->m_seq) + 1u);
  if (time) *time = e->m_time;
  e->m_stream->setReadState(BitStreamState{0, 0});
  return e->m_stream;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::updateState(const T* pos, const float* vel, const float* acc) {
  TVEX_ASSERT_MSG(m_node, kMoveNeedsNode);
  TVEX_ASSERT_MSG(tvex_nodelink::nodeRole(m_node) != eTVex_RoleProxy,
                  "TVex_Replicate_Movement::updateAll() not supported on proxy");
  if (!m_priv) return;
  TVex_Replicate_Movement_Private<T, SIZE>& p = *m_priv;
  std::uint32_t parts = 0;
  if (pos) {
    p.m_lastpos.set(pos);
    parts |= TVEX_MOVEPART_POS;
  }
  if (vel) {
    p.m_lastvel.set(vel);
    for (int i = 0; i < SIZE; ++i) p.m_lastvel.getData()[i] *= p.m_timescale;
    parts |= TVEX_MOVEPART_VEL;
  }
  if (acc) {
    p.m_lastacc.set(acc);
    for (int i = 0; i < SIZE; ++i) p.m_lastacc.getData()[i] *= p.m_timescale;
    parts |= TVEX_MOVEPART_ACC;
  }
  const std::uint32_t t = p.m_localxpol.t0 + p.m_elapsed;
  p.m_localxpol.set(parts, pos, p.m_lastvel.getData(), p.m_lastacc.getData(), t);
  p.m_statetime = t;
  p.m_displayoffset = 0;
  p.m_elapsed = 0;
  p.m_displaytarget = 1000;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::overrideState(const T* pos, const float* vel, const float* acc,
                                                     std::int32_t time) {
  if (!m_priv) return;
  TVex_Replicate_Movement_Private<T, SIZE>& p = *m_priv;
  std::uint32_t parts = 0;
  if (pos) parts |= TVEX_MOVEPART_POS;
  if (vel) parts |= TVEX_MOVEPART_VEL;
  if (acc) parts |= TVEX_MOVEPART_ACC;
  if ((vel || acc) && !p.m_override) {
    // Kept for the next proxy update that lacks these parts.
    p.m_override = true;
    std::memcpy(p.m_savedvel, p.m_localxpol.vel, sizeof(p.m_savedvel));
    std::memcpy(p.m_savedacc, p.m_localxpol.acc, sizeof(p.m_savedacc));
  }
  p.m_localxpol.set(parts, pos, vel, acc, p.displayTime() + static_cast<std::uint32_t>(time));
  if (vel)
    for (int i = 0; i < SIZE; ++i) p.m_localxpol.vel[i] *= p.m_timescale;
  if (acc)
    for (int i = 0; i < SIZE; ++i) p.m_localxpol.acc[i] *= p.m_timescale;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::getExtrapolatedPosition(std::int32_t time, T* out) {
  TVEX_ASSERT_MSG(m_node, kMoveNeedsNode);
  if (!m_priv) {
    for (int i = 0; i < SIZE; ++i) out[i] = T();
    return;
  }
  m_priv->showAt(m_priv->displayTime() + static_cast<std::uint32_t>(time), out);
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::getSplinePoint(float t, T* out) {
  if (!m_priv) {
    for (int i = 0; i < SIZE; ++i) out[i] = T();
    return;
  }
  m_priv->m_spline.evaluate(t, out);
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::getSplinePointt(std::uint32_t index, T* out) {
  if (!m_priv) {
    for (int i = 0; i < SIZE; ++i) out[i] = T();
    return;
  }
  m_priv->m_spline.getPoint(index, out);
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::setUpdateListener(TVex_MoveUpdateListener<T>* listener) {
  if (m_priv) m_priv->m_updatelistener = listener;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::setTimeScale(float scale) {
  if (!m_priv) return;
  if (scale == 0.0f || !std::isfinite(scale)) {
    // Velocities read back divide by it.
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Replicate_Movement::setTimeScale(): %g refused, keeping %g",
                    static_cast<double>(scale), static_cast<double>(m_priv->m_timescale));
    return;
  }
  m_priv->m_timescale = scale;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::getVelocity(float* out) {
  TVEX_ASSERT_MSG(out, "_data");
  for (int i = 0; i < SIZE; ++i) out[i] = m_priv ? m_priv->m_localxpol.vel[i] / m_priv->m_timescale : 0.0f;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::getAcceleration(float* out) {
  TVEX_ASSERT_MSG(out, "_data");
  for (int i = 0; i < SIZE; ++i) out[i] = m_priv ? m_priv->m_localxpol.acc[i] / m_priv->m_timescale : 0.0f;
}

template <class T, int SIZE>
void TVex_Replicate_Movement<T, SIZE>::getLastReceivedPosition(T* out) {
  TVEX_ASSERT_MSG(out, "_data");
  for (int i = 0; i < SIZE; ++i) out[i] = m_priv ? m_priv->m_localxpol.pos[i] : T();
}

#endif
