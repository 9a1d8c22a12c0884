#include "tarnvex_node_private.h"

TVEX_DEFINE_ALLOCATORS(TVex_Node_Private)

TVex_Node_Private::TVex_Node_Private()
    : local_id(0),
      network_id(0),
      registration(TVEX_REG_UNIQUE),
      tag(0),
      class_id(0),
      flags(0),
      update_priority(1),
      mustsync_priority(0),
      role(eTVex_RoleNone),
      control(nullptr),
      control_entry(nullptr),
      owner_connection(0) {}

TVex_Node_Private::~TVex_Node_Private() { levels.clear(); }

void TVex_Node_Private::applyForTarnLevel(std::uint8_t level) {
  if (level > kLastTarnLevel || isInLevel(level)) return;
  levels.append(level);
}

bool TVex_Node_Private::isInLevel(std::uint8_t level) const { return levels.find(level) != nullptr; }

void TVex_Node_Private::setPrivate(bool on) {
  flags = std::uint16_t(on ? (flags | TVEX_NODEFLAG_PRIVATE) : (flags & ~TVEX_NODEFLAG_PRIVATE));
}

void TVex_Node_Private::setMustSync(bool on, std::uint16_t priority) {
  flags = std::uint16_t(on ? (flags | TVEX_NODEFLAG_MUSTSYNC) : (flags & ~TVEX_NODEFLAG_MUSTSYNC));
  mustsync_priority = priority;
}
