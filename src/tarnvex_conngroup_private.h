// Sending to a group, through the narrow view of the control it needs: whether
// a connection exists, queueing on it, and the control's log line.
#ifndef TARNVEX_CONNGROUP_PRIVATE_H
#define TARNVEX_CONNGROUP_PRIVATE_H

#include <cstdint>

#include "tarnvex/tarnvex_conngroup.h"
#include "tarnvex/tarnvex_types.h"

class TVex_BitStream;

// Implemented by the control.
class GroupSendTarget {
 public:
  virtual bool hasConnection(std::uint32_t connectionId) = 0;
  // Queues data on an existing connection and takes it over.
  virtual void queueData(std::uint32_t connectionId, TVex_BitStream* data, eTVex_SendMode mode) = 0;
  // One control log line under the given method name.
  virtual void logLine(std::uint8_t level, const char* method, const char* text) = 0;

 protected:
  ~GroupSendTarget() = default;
};

// Queues a copy of data on every member of the group, once per membership,
// and deletes data. False, with data deleted, for an unknown group or null
// data. A member without a connection is skipped with a warning.
bool sendDataToGroup(const TVex_ConnGroupManager& groups, std::uint32_t group, TVex_BitStream* data,
                     eTVex_SendMode mode, GroupSendTarget& target);

#endif
