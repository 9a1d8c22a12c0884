// Boolean replicators: one bit on the wire.
#ifndef TARNVEX_REPLICATOR_BOOL_H
#define TARNVEX_REPLICATOR_BOOL_H

#include <cstdint>

#include "tarnvex/tarnvex_replicator.h"

// Holds its bool itself. Starts with false as the last value seen, so a
// replicator built with true reports a change at its first checkState.
class TVEX_API TVex_Replicate_Bool : public TVex_ReplicatorBasic {
 public:
  // Builds and owns its setup. Out of memory: logged, not initialized.
  TVex_Replicate_Bool(bool value, std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID,
                      std::int16_t minDelay, std::int16_t maxDelay);
  ~TVex_Replicate_Bool() override;

  TVex_Replicator* Duplicate(TVex_Replicator* _dest) override;
  // The incoming bit as the pointer value: (void*)0 or (void*)1.
  void* peekData() override;
  void clearPeekData() override;
  void Process(eTVex_NodeRole role, std::uint32_t time) override;
  bool checkState() override;
  void packData(TVex_BitStream* stream) override;
  void unpackData(TVex_BitStream* stream, bool store, std::uint32_t estimatedSendTime) override;

  bool getValue() const { return m_value; }
  // Reported by the next checkState when it differs from the last value seen.
  void setValue(bool value) { m_value = value; }

 private:
  TVex_Replicate_Bool(bool value, TVex_ReplicatorSetup* setup);

  bool m_value;
  bool m_last;
};

// Replicates the application's bool variable, which must outlive it. Starts
// with false as the last value seen.
class TVEX_API TVex_Replicate_Boolp : public TVex_ReplicatorBasic {
 public:
  // Builds and owns its setup. Out of memory: logged, not initialized.
  TVex_Replicate_Boolp(bool* data, std::uint8_t flags, std::uint8_t rules, std::uint8_t interceptID,
                       std::int16_t minDelay, std::int16_t maxDelay);
  ~TVex_Replicate_Boolp() override;

  TVex_Replicator* Duplicate(TVex_Replicator* _dest) override;
  // The incoming bit as the pointer value: (void*)0 or (void*)1.
  void* peekData() override;
  void clearPeekData() override;
  void Process(eTVex_NodeRole role, std::uint32_t time) override;
  bool checkState() override;
  void packData(TVex_BitStream* stream) override;
  void unpackData(TVex_BitStream* stream, bool store, std::uint32_t estimatedSendTime) override;

 private:
  TVex_Replicate_Boolp(bool* data, TVex_ReplicatorSetup* setup);

  bool* m_target;
  bool m_last;
};

#endif
