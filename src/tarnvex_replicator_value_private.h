// Helpers of the replicator sources. Internal: included only by the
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

// The root Duplicate of source into the copy a replicator class filled. A
// copy it created for Duplicate(NULL) is deleted when it cannot get a setup
// of its own; NULL then.
TVex_Replicator* tvexFinishDuplicate(TVex_Replicator* source, TVex_Replicator* copy, bool created);

// Setup flags for a setup a replicator builds for itself: owned, and so
// never marked shared (a setup carrying both would never be freed).
inline std::uint8_t tvexOwnedSetupFlags(std::uint8_t flags) {
  return static_cast<std::uint8_t>((flags | TVEX_REPFLAG_OWNEDSETUP) & ~TVEX_REPFLAG_SHAREDSETUP);
}

#endif
