// Node record: what the control's registry and a connection keep about one
// registered node. Only the fields the connections use so far are here; the
// link states, replicators and events join them with the node object.
#ifndef TARNVEX_NODE_PRIVATE_H
#define TARNVEX_NODE_PRIVATE_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"
#include "tarnvex_list.h"

class TVex_Control_Private;

// How a node was registered.
enum { TVEX_REG_UNIQUE = 0, TVEX_REG_TAG = 1, TVEX_REG_DYNAMIC = 2 };

// Node flags.
enum {
  TVEX_NODEFLAG_PRIVATE = 0x0001,
  TVEX_NODEFLAG_MUSTSYNC = 0x0002,
  TVEX_NODEFLAG_CONNECTIONNODE = 0x1000  // a connection's own control node; never indexed by tag
};

// Tarn levels a node can apply for; 0 is where every connection starts.
constexpr std::uint8_t kFirstTarnLevel = 1;
constexpr std::uint8_t kLastTarnLevel = 127;

class TVex_Node_Private {
 public:
  TVEX_DECLARE_ALLOCATORS

  TVex_Node_Private();
  ~TVex_Node_Private();

  TVex_Node_Private(const TVex_Node_Private&) = delete;
  TVex_Node_Private& operator=(const TVex_Node_Private&) = delete;

  void applyForTarnLevel(std::uint8_t level);
  bool isInLevel(std::uint8_t level) const;
  void setPrivate(bool on);
  void setMustSync(bool on, std::uint16_t priority);
  // Owner connection of the node (0: none).
  void setOwner(std::uint32_t connectionId) { owner_connection = connectionId; }

  std::uint32_t local_id;
  std::uint32_t network_id;
  std::uint32_t registration;
  std::uint32_t tag;
  std::uint32_t class_id;
  std::uint16_t flags;
  std::uint16_t update_priority;
  std::uint16_t mustsync_priority;
  eTVex_NodeRole role;
  LIST<std::uint8_t> levels;
  TVex_Control_Private* control;
  LIST<TVex_Node_Private*>::Node* control_entry;
  std::uint32_t owner_connection;
};

#endif
