// Movement replicators: a position of 1 to 3 components with velocity and
// acceleration, for players and other moving objects.
//
// TVex_Replicate_Movement<T, SIZE>, T = float, std::int32_t or std::uint32_t:
// - the authority gives its state with updateState; at each send opportunity
//   it models what every proxy shows and sends position (with velocity and
//   acceleration when they changed) only when that picture drifts more than
//   the setup's error threshold. After a lost update, and for a new link, the
//   next update carries the whole state.
// - the owner hands each input with its position to updateInput; every send
//   opportunity sends the current input with every unacknowledged one before
//   it (at most kMaxInputHistory entries, oldest dropped first). The
//   authority passes each input to its listener and sends a correction when
//   its own position and the owner's differ by more than the threshold.
// - a proxy shows the received motion on a display clock of its own, slightly
//   behind the data, and bridges each update with a 200 ms curve:
//   getExtrapolatedPosition is the position to draw.
// Each role takes data only from the role that may send it: the authority
//   from the owner's link, owner and proxy from the authority's link.
//
// Units: times in ms; velocity and acceleration in the application's units,
// converted by the time scale (internal units are per ms and per ms^2).
// Precision on the wire: the setup's relevant bits for every position,
// velocity and acceleration element (see tarnvex_replicator_numeric.h).
//
// All nine combinations are instantiated inside the library. Every call runs
// on the thread that drives the control. A node carrying a movement
// replicator must not be unregistered (TVex_Node::unregisterNode): the
// replicator cannot be duplicated and that call ends the process.
#ifndef TARNVEX_REPLICATOR_MOVEMENT_H
#define TARNVEX_REPLICATOR_MOVEMENT_H

#include <cstdint>

#include "tarnvex/tarnvex_replicator.h"

// TVex_RSetupMovement::m_moveflags: send an update to proxies at every send
// opportunity, not only when their picture drifts.
constexpr std::uint8_t TVEX_MOVEFLAG_UPDATEALWAYS = 0x04;

// T names the replicator's element kind; the code is the same for all three.
template <class T>
class TVEX_API TVex_RSetupMovement : public TVex_RSetupNumeric {
 public:
  // Movement fields start at flags 0, input bits 8 and threshold 25.0.
  TVex_RSetupMovement(std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID,
                      std::int16_t minDelay, std::int16_t maxDelay);
  // A shared setup returns itself; otherwise a copy with every field, or
  // NULL when out of memory.
  TVex_ReplicatorSetup* Duplicate() override;

  std::uint8_t getMoveFlags() const { return m_moveflags; }
  void setMoveFlags(std::uint8_t flags) { m_moveflags = flags; }
  // Width of the length field in front of each history entry of an input
  // update; widths above 32 count as 32. Lengths that do not fit are cut.
  std::uint8_t getInputBits() const { return m_inputbits; }
  void setInputBits(std::uint8_t bits) { m_inputbits = bits; }
  // Distance in position units beyond which the authority corrects its owner
  // and updates a proxy.
  float getErrorThreshold() const { return m_errorthreshold; }
  void setErrorThreshold(float threshold) { m_errorthreshold = threshold; }

  std::uint8_t m_moveflags;
  std::uint8_t m_inputbits;
  float m_errorthreshold;
};

// Implemented by the application; called on the control's thread from inside
// the replicator. Not deleted through this interface.
template <class T>
class TVex_MoveUpdateListener {
 public:
  // Authority: one input of the owner, oldest first, the current one last.
  // stream stands at the input's bits: read exactly the bits the owner wrote
  // into its input stream, no more, no fewer. Inputs arrive again until the
  // owner learns they were taken, always with the same time: recognise one
  // already applied by its time. Both times are the owner's, not checked.
  virtual void onInputReceived(TVex_BitStream& stream, std::uint32_t time, std::uint32_t estimatedSendTime) = 0;
  // Owner: the input just handed to the node, read position at its start;
  // apply it locally. The history keeps the stream.
  virtual void onInputSent(TVex_BitStream* input) = 0;
  // Owner: the authority's state (SIZE elements each, valid during the call
  // only). Replay what is left with getNextInputHistoryEntry.
  virtual void onCorrectionReceived(T* pos, float* vel, float* acc, std::uint32_t estimatedSendTime) = 0;

 protected:
  ~TVex_MoveUpdateListener() {}
};

template <class T, int SIZE>
struct TVex_Replicate_Movement_Private;
struct TVex_MovementAccess;

template <class T, int SIZE>
class TVEX_API TVex_Replicate_Movement : public TVex_ReplicatorAdvanced {
  static_assert(sizeof(T) == 4, "movement elements are 32-bit");
  static_assert(SIZE >= 1 && SIZE <= 3, "movement has 1 to 3 dimensions");

 public:
  // Most inputs the owner keeps unacknowledged, the one just sent included.
  // With no acknowledgement coming the oldest go first, which also keeps an
  // input update within one datagram.
  static constexpr std::uint32_t kMaxInputHistory = 32;

  // On a setup of the caller's (owned only when it carries TVEX_REPFLAG_OWNEDSETUP).
  explicit TVex_Replicate_Movement(TVex_RSetupMovement<T>* setup);
  // Builds and owns its setup, with the movement fields at their defaults.
  TVex_Replicate_Movement(std::uint8_t relevantBits, std::uint8_t flags, std::uint8_t rules,
                          std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay);
  ~TVex_Replicate_Movement() override;

  // Not supported: ends the process (see the header comment).
  TVex_Replicator* Duplicate(TVex_Replicator* _dest) override;
  // Nothing to peek: NULL.
  void* peekData() override;
  void clearPeekData() override;
  // Advances the display clock and the curve by time ms (every role).
  void Process(eTVex_NodeRole role, std::uint32_t time) override;
  void onPreSendData(std::uint32_t cid, eTVex_NodeRole remoteRole, std::uint32_t* lastUpdate) override;
  void onDataReceived(std::uint32_t cid, eTVex_NodeRole remoteRole, TVex_BitStream& data, bool,
                      std::uint32_t estimatedSendTime) override;
  void onDataAcked(std::uint32_t cid, std::uint32_t ref, TVex_BitStream* data) override;
  void onDataLost(std::uint32_t cid, std::uint32_t ref, TVex_BitStream* data) override;
  void onPacketReceived(std::uint32_t cid) override;
  void onConnectionAdded(std::uint32_t cid, eTVex_NodeRole remoteRole) override;
  void onConnectionRemoved(std::uint32_t cid, eTVex_NodeRole remoteRole) override;
  void onLocalRoleChanged(eTVex_NodeRole oldRole, eTVex_NodeRole newRole) override;
  void onRemoteRoleChanged(std::uint32_t cid, eTVex_NodeRole oldRole, eTVex_NodeRole newRole) override;

  // Owner: the player's newest input with the owner's position (SIZE
  // elements). The replicator takes the stream (deleting the previous one)
  // and sends it at every send opportunity until the next call.
  void updateInput(const T* pos, TVex_BitStream* input);
  // Owner: the inputs sent and not yet acknowledged, oldest first. *cursor
  // NULL starts; each call returns the next entry's input (rewound, owned by
  // the history) and its time. At the end: NULL, *cursor NULL and *time the
  // current input time. A cursor stays safe when the history changes.
  TVex_BitStream* getNextInputHistoryEntry(std::uint32_t* time, void** cursor);

  // Authority (or owner): the object's state; NULL leaves that part as it
  // is. Velocity and acceleration are multiplied by the time scale.
  void updateState(const T* pos, const float* vel, const float* acc);
  // Any role: sets the local state to hold time ms after the display time,
  // without touching what the authority last gave.
  void overrideState(const T* pos, const float* vel, const float* acc, std::int32_t time);

  // The position to show, time ms after the display time (the curve while
  // it runs, where time does not matter).
  void getExtrapolatedPosition(std::int32_t time, T* out);
  void getSplinePoint(float t, T* out);
  // Control point index 0 to 3 of the curve; another index ends the process.
  void getSplinePointt(std::uint32_t index, T* out);

  // The listener is not owned; NULL removes it.
  void setUpdateListener(TVex_MoveUpdateListener<T>* listener);
  // Factor from the application's velocity and acceleration units to per
  // ms and per ms^2 (acceleration is scaled once, not squared). 0 and
  // non-finite values are refused with a warning.
  void setTimeScale(float scale);
  // SIZE values in the application's units.
  void getVelocity(float* out);
  void getAcceleration(float* out);
  // The position the local state holds at its origin time.
  void getLastReceivedPosition(T* out);

 private:
  friend struct TVex_MovementAccess;

  TVex_Replicate_Movement_Private<T, SIZE>* m_priv;
};

// Calls X(T, SIZE) for all nine instantiations.
#define TVEX_MOVEMENT_FOR_ALL(X)                                                                      \
  X(float, 1) X(float, 2) X(float, 3) X(std::int32_t, 1) X(std::int32_t, 2) X(std::int32_t, 3)      \
  X(std::uint32_t, 1) X(std::uint32_t, 2) X(std::uint32_t, 3)

// Defined in the library (tarnvex_replicator_movement.cpp).
extern template class TVex_RSetupMovement<float>;
extern template class TVex_RSetupMovement<std::int32_t>;
extern template class TVex_RSetupMovement<std::uint32_t>;
#define TVEX_MOVEMENT_EXTERN(T, SIZE) extern template class TVex_Replicate_Movement<T, SIZE>;
TVEX_MOVEMENT_FOR_ALL(TVEX_MOVEMENT_EXTERN)
#undef TVEX_MOVEMENT_EXTERN

#endif
