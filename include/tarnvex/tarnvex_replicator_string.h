// String replicator: the application's fixed-size character buffer.
#ifndef TARNVEX_REPLICATOR_STRING_H
#define TARNVEX_REPLICATOR_STRING_H

#include <cstdint>

#include "tarnvex/tarnvex_replicator.h"

// Replicates a buffer of the setup's m_maxlen bytes (terminating zero
// included), which must outlive the replicator. On the wire: a 9-bit length
// and the characters, so at most 511 characters are sent (a longer text is
// cut, with a warning). A receiver keeps at most m_maxlen - 1 characters.
// Starts from an empty text: a non-empty text is the first change.
class TVEX_API TVex_Replicate_Stringp : public TVex_ReplicatorBasic {
 public:
  // On a setup of the caller's (owned only when it carries TVEX_REPFLAG_OWNEDSETUP).
  TVex_Replicate_Stringp(char* data, TVex_RSetupString* setup);
  // Builds and owns its setup. Out of memory or maxLen 0: logged, not initialized.
  TVex_Replicate_Stringp(char* data, std::uint16_t maxLen, std::uint8_t flags, std::uint8_t rules,
                         std::uint8_t interceptID, std::int16_t minDelay, std::int16_t maxDelay);
  ~TVex_Replicate_Stringp() override;

  TVex_Replicator* Duplicate(TVex_Replicator* _dest) override;
  // The incoming text (up to 511 characters, so possibly longer than what
  // unpackData keeps), valid until the hook returns.
  void* peekData() override;
  void clearPeekData() override;
  void Process(eTVex_NodeRole role, std::uint32_t time) override;
  bool checkState() override;
  void packData(TVex_BitStream* stream) override;
  void unpackData(TVex_BitStream* stream, bool store, std::uint32_t estimatedSendTime) override;

 private:
  void init(char* data);
  // Target and last text into dest, bounded by dest's buffer.
  void copyLastInto(TVex_Replicate_Stringp* dest) const;
  // Characters compared and kept: the buffer sizes can differ after Duplicate.
  std::uint16_t span() const;

  char* m_target;
  char* m_last;
  std::uint16_t m_lastsize;  // bytes of m_last
  bool m_warnedcut;
};

#endif
