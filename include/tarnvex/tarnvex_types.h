// Enumerations and small records shared by the public classes.
#ifndef TARNVEX_TYPES_H
#define TARNVEX_TYPES_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"

enum eTVex_NodeRole {
  eTVex_RoleNone = 0,
  eTVex_RoleProxy = 1,
  eTVex_RoleOwner = 2,
  eTVex_RoleAuthority = 3
};

enum eTVex_SendMode {
  eTVex_ReliableUnordered = 0,
  eTVex_ReliableOrdered = 1,
  eTVex_Unreliable = 2,
  eTVex_UnreliableNotify = 3  // replicator events only
};

enum eTVex_Event {
  eTVex_EventNone = 0,
  eTVex_EventLinked = 1,
  eTVex_EventSyncRequest = 2,
  eTVex_EventRemoved = 3,
  eTVex_EventFileIncoming = 4,
  eTVex_EventFileData = 5,
  eTVex_EventFileAborted = 6,
  eTVex_EventFileComplete = 7,
  eTVex_EventReplicator = 8,  // never handed to the application
  eTVex_EventUser = 9
};

// Fixed 32-bit type: any value read from a field or given by an application
// is a valid one, and kinds outside the list are handled as such.
enum eTVex_AddressType : std::int32_t {
  eTVex_AddressLocal = 0,
  eTVex_AddressIPNoTransport = 1,
  eTVex_AddressUDP = 2,
  eTVex_AddressAny = 3
};

// A position inside a bit stream: the bit (0 to 7) inside byte pos.
struct BitStreamState {
  std::uint16_t bit;
  std::uint16_t pos;
};

#endif
