// Numbered groups of connection ids, for sending the same data to a team or a
// room at once (TVex_Control::TVex_sendDataToGroup).
//
// Every control embeds one manager (TVex_Control::TVex_getGroupManager).
// Groups hold connection ids only and are not told when a connection closes:
// a member whose connection is gone stays a member until it is removed, and a
// send to the group then logs a warning for it. Connection ids are never
// reused, so a stale member never reaches a newer connection.
//
// Group ids start at 1; 0 never names a group. Not synchronised: use it on
// the application's thread, like the control.
#ifndef TARNVEX_CONNGROUP_H
#define TARNVEX_CONNGROUP_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"

class IdHandler;

class TVEX_API TVex_ConnGroupManager {
 public:
  TVEX_DECLARE_ALLOCATORS

  TVex_ConnGroupManager();
  ~TVex_ConnGroupManager();

  TVex_ConnGroupManager(const TVex_ConnGroupManager&) = delete;
  TVex_ConnGroupManager& operator=(const TVex_ConnGroupManager&) = delete;

  // Destroys every group; the next group created gets id 1 again.
  void Clear();

  // A new empty group; returns its id, 0 when it cannot be allocated. The
  // argument is not used (pass 0).
  std::uint32_t createGroup(std::uint32_t reserved);
  // Frees the group; its id may be handed out again. Unknown ids are ignored.
  void destroyGroup(std::uint32_t group);
  bool checkGroupExists(std::uint32_t group) const;

  // Adds the id as a new member; the same id may be a member several times
  // and then receives every group message as often. False for an unknown
  // group or connection id 0.
  bool addConnection(std::uint32_t group, std::uint32_t connectionId);
  // Removes one membership of the id; false when the group does not exist or
  // the id is not a member.
  bool removeConnection(std::uint32_t group, std::uint32_t connectionId);
  // Number of memberships; 0 for an unknown group.
  std::uint32_t getGroupSize(std::uint32_t group) const;

  // Iteration over the members, in slot order (freed slots are reused, so
  // that is not always the order of adding):
  //   std::uint32_t pos;
  //   for (std::uint32_t id = m.getFirstConnection(g, pos); id != 0; id = m.getNextConnection(g, pos)) ...
  // A return of 0 ends it. For an unknown group both return 0 and leave
  // position untouched.
  std::uint32_t getFirstConnection(std::uint32_t group, std::uint32_t& position) const;
  std::uint32_t getNextConnection(std::uint32_t group, std::uint32_t& position) const;

 private:
  IdHandler* members(std::uint32_t group) const;
  void freeGroups();
  std::uint32_t scanFrom(std::uint32_t group, std::uint32_t& position, std::uint64_t start) const;

  IdHandler* m_groups;  // group id -> IdHandler of member slots (data: connection id)
};

#endif
