// Node events: the event record, the per-link queue and ordering state, the
// record a sent event leaves with its packet, and the wire form of a node's
// event list.
//
// Sequence numbers of reliable ordered events are 4 bits and run modulo 16.
// A sender keeps at most eight of them unacknowledged per link; a receiver
// holds at most seven that arrived early and drops what it has already
// handed over, so no peer can make it hold more or deliver twice.
#ifndef TARNVEX_NODE_EVENTS_H
#define TARNVEX_NODE_EVENTS_H

#include <cstdint>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_types.h"
#include "tarnvex_list.h"

class TVex_BitStream;

// Sequence of an event that has none (unordered, or not yet written).
constexpr std::uint8_t kNoSequence = 255;
constexpr std::uint8_t kSequenceBits = 4;
constexpr std::uint8_t kSequenceCount = 16;
// Ordered events of one link that may be unacknowledged at once.
constexpr std::uint8_t kOrderedWindow = 8;
// Early ordered events a link holds: with the sender's window of eight,
// the missing one plus seven behind it is all an honest peer can cause.
constexpr std::int32_t kMaxHeldEvents = 7;
// Outgoing events one node may have waiting for their outcome at once;
// beyond it a send fails as out of memory.
constexpr std::int32_t kMaxOutgoingEvents = 1 << 20;
// Largest payload of an event an application may send. Events are never
// split, so a larger one would make every data packet that carries it
// exceed the 1024-byte datagram and be refused by the socket: the event
// would be lost and resent forever and stall its link. What is left of an
// otherwise empty data packet after the datagram, connection and node
// section headers, with room to spare.
constexpr std::uint32_t kMaxEventPayloadBytes = 900;

// One event. Outgoing events use count (references held by queue entries
// and sent records), mode and reference; received and local events use
// connection, remote_role and sequence. The record never owns more than
// data; freeNodeEvent frees both.
struct NodeEvent {
  TVEX_DECLARE_ALLOCATORS
  std::uint32_t count = 0;
  std::uint32_t connection = 0;
  TVex_BitStream* data = nullptr;
  eTVex_SendMode mode = eTVex_ReliableOrdered;
  eTVex_NodeRole remote_role = eTVex_RoleNone;
  std::uint8_t sequence = kNoSequence;
  std::uint32_t reference = 0;  // of an eTVex_UnreliableNotify replicator event
  std::uint16_t replicator = 0;
  eTVex_Event kind = eTVex_EventNone;
  std::uint32_t estimated_send_time = 0;
  // File events: which transfer of the link with that serial it is about
  // (kTransferOutgoing or kTransferIncoming); kTransferUnresolved for a
  // received one the transfer code has not handled yet.
  std::uint8_t transfer_side = 0;
  std::uint32_t transfer_link = 0;
};

// Frees the event and its data (null: nothing).
void freeNodeEvent(NodeEvent* event);

// An outgoing event waiting on one link.
struct EventQueueEntry {
  std::uint32_t event_id;
  std::uint8_t sequence;  // kNoSequence until an ordered event is first written
  bool resent;            // queued again after its packet was lost
};

// Left with the packet for every written event that is acknowledged or
// lost (every mode but eTVex_Unreliable); holds one reference of the event.
// The node is named by local id and registration serial, its link by its
// serial, so a recycled id or a re-made link never takes the outcome.
struct SentEventRecord {
  std::uint32_t node_id;
  std::uint32_t node_serial;
  std::uint32_t link_serial;
  std::uint32_t event_id;
  std::uint8_t sequence;  // kNoSequence for unordered events
};

// The events of one node on one link. The queue holds event ids of the
// node's outgoing events; the node releases their references before the
// link goes. Held events belong to the link and are freed with it.
class TVex_LinkEvents {
 public:
  TVex_LinkEvents() : next_out_seq(0), next_in_seq(0), inflight_ordered_mask(0) {}
  ~TVex_LinkEvents();

  TVex_LinkEvents(const TVex_LinkEvents&) = delete;
  TVex_LinkEvents& operator=(const TVex_LinkEvents&) = delete;

  // Sending. Full while the event numbered eight below the next number is
  // unacknowledged.
  bool windowFull() const;
  // Gives the next sequence number and marks it in flight.
  std::uint8_t takeSequence();
  // Acknowledged; kNoSequence and other values outside 0..15 do nothing.
  void clearInFlight(std::uint8_t sequence);
  bool hasOrderedInFlight() const { return inflight_ordered_mask != 0; }

  // Queues an event whose packet was lost. Unordered entries go to the end;
  // ordered ones join the resent entries at the front in sequence order, so
  // they keep their place ahead of fresh events. False when out of memory.
  bool requeue(std::uint32_t eventId, std::uint8_t sequence);

  // Receiving. What to do with an ordered event that arrived with sequence s.
  enum Arrival { kDeliver, kHold, kDiscard };
  Arrival classify(std::uint8_t sequence);
  // The expected event was handed over.
  void advanceIn() { next_in_seq = static_cast<std::uint8_t>((next_in_seq + 1) % kSequenceCount); }
  // Keeps an event classify said to hold, in delivery order. False when out
  // of memory; the event is then still the caller's.
  bool hold(NodeEvent* event);
  // The first held event if it is the expected one (and advances), else null.
  NodeEvent* takeDue();

  LIST<EventQueueEntry> event_queue;
  LIST<NodeEvent*> held_events;
  std::uint8_t next_out_seq;
  std::uint8_t next_in_seq;
  std::uint16_t inflight_ordered_mask;

 private:
  // Distance of s ahead of the expected sequence, 0 to 15.
  std::uint8_t ahead(std::uint8_t sequence) const {
    return static_cast<std::uint8_t>((sequence - next_in_seq) & (kSequenceCount - 1));
  }
};

// The wire form of one event list:
//   per event: 1 | ordered:1 | [sequence:4] | kind | body | payload
//   kind: 1 user (9) | 0 1 replicator (8) | 0 0 (kind - 4):2
//   body: replicator id in B bits (kind 8); else long:1, whole bytes in 16
//   bits when long (255 or more) or 8, remainder bits in 3
//   payload: kind 8 appended unaligned and unsized (the replicator reads
//   exactly its own bits); else exactly the announced bits, aligned as the
//   bit stream decides for nested streams.
//   end: 0
namespace tvex_eventwire {

struct Header {
  bool ordered;
  std::uint8_t sequence;      // when ordered
  eTVex_Event kind;           // 4 to 9
  std::uint16_t replicator;   // kind 8
  std::uint32_t payloadBits;  // other kinds
};

// B: the bit length of the node's replicator table size (0 for none).
std::uint8_t replicatorIdBits(std::uint16_t tableSize);
// Whether the kind travels on the wire.
bool isWireKind(eTVex_Event kind);
// The continue bit and the header; returns the bits written.
std::uint32_t writeHeader(TVex_BitStream* stream, const Header& header, std::uint8_t idBits);
// The payload of a written header; data may be null (nothing). Returns the bits it took.
std::uint32_t writePayload(TVex_BitStream* stream, eTVex_Event kind, const TVex_BitStream* data);
// Reads a header after its continue bit; false when the stream ran short.
bool readHeader(TVex_BitStream* stream, std::uint8_t idBits, Header* header);

}  // namespace tvex_eventwire

#endif
