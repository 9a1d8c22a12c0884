/*
 * Keeps the ordered events of one link in sequence and turns event headers and payloads into bits
 * and back. A sender asks windowFull() before takeSequence(), and the number then stays marked in
 * the in-flight mask until clearInFlight(); a lost event is requeued under its old number. A
 * receiver lets classify() decide first, sorts early events in with hold(), and after each
 * delivery drains takeDue(). All comparisons are distances modulo 16, because a plain comparison
 * fails once numbers wrap from 15 to 0.
 */
#include "tarnvex_node_events.h"

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_node_interceptor.h"
#include "tarnvex_core.h"

TVEX_DEFINE_ALLOCATORS(NodeEvent)

// The interceptors' vtables live in the library.
TVex_NodeEventInterceptor::~TVex_NodeEventInterceptor() {}
TVex_NodeReplicationInterceptor::~TVex_NodeReplicationInterceptor() {}

void freeNodeEvent(NodeEvent* event) {
  if (!event) return;
  delete event->data;
  delete event;
}

// ---------------------------------------------------------------- link state

TVex_LinkEvents::~TVex_LinkEvents() {
  // Only the event records are freed in the loop; the list nodes must last until clear(), since
  // n->next is still read.
  for (LIST<NodeEvent*>::Node* n = held_events.first(); n; n = n->next) freeNodeEvent(n->data);
  held_events.clear();
}

bool TVex_LinkEvents::windowFull() const {
  // Adding 8 modulo 16 is the same as subtracting 8. With 3 as the next number this tests bit 11:
  // while 11 is in flight, the numbers 11 to 15 and 0 to 2 fill the window.
  unsigned oldest = (next_out_seq + kOrderedWindow) % kSequenceCount;
  return (inflight_ordered_mask & (1u << oldest)) != 0;
}

// The window is not checked here, so the caller must have seen windowFull() return false. After 15
// the next number is 0.
std::uint8_t TVex_LinkEvents::takeSequence() {
  std::uint8_t s = next_out_seq;
  next_out_seq = static_cast<std::uint8_t>((next_out_seq + 1) % kSequenceCount);
  inflight_ordered_mask = static_cast<std::uint16_t>(inflight_ordered_mask | (1u << s));
  return s;
}

void TVex_LinkEvents::clearInFlight(std::uint8_t sequence) {
  // kNoSequence is 255, and shifting by that much is undefined, so the test has to come before the
  // shift.
  if (sequence >= kSequenceCount) return;
  inflight_ordered_mask = static_cast<std::uint16_t>(inflight_ordered_mask & ~(1u << sequence));
}

bool TVex_LinkEvents::requeue(std::uint32_t eventId, std::uint8_t sequence) {
  EventQueueEntry entry{eventId, sequence, true};
  if (sequence >= kSequenceCount) return event_queue.append(entry) != nullptr;
  // The resent block is the run of resent entries at the front. Walk it
  // from its end toward the front and go behind the first ordered entry
  // that is at most seven numbers before this one.
  LIST<EventQueueEntry>::Node* firstFresh = event_queue.first();
  while (firstFresh && firstFresh->data.resent) firstFresh = firstFresh->next;
  // When the whole queue is resent entries, the walk starts at its last one. When the first entry
  // is already fresh, visit is null and the event goes to the front.
  LIST<EventQueueEntry>::Node* visit = firstFresh ? firstFresh->prev : event_queue.last();
  for (; visit; visit = visit->prev) {
    std::uint8_t d = visit->data.sequence;
    // An unordered resent entry can stand in this block too, as it is appended to the end of a
    // queue that may hold nothing fresh. It has no place in the sequence.
    if (d >= kSequenceCount) continue;
    // For sequence 1, an entry with 14 gives (1 - 14) & 15 = 3, so the event goes behind it. An
    // entry with 3 gives 14, so the walk goes on.
    if (((sequence - d) & (kSequenceCount - 1)) < kOrderedWindow) {
      return event_queue.insertAfter(visit, entry) != nullptr;
    }
  }
  return event_queue.prepend(entry) != nullptr;
}

TVex_LinkEvents::Arrival TVex_LinkEvents::classify(std::uint8_t sequence) {
  if (sequence >= kSequenceCount) return kDiscard;
  // A number already held is a copy, also when it is the one now expected:
  // the held one goes out at the end of the list.
  for (LIST<NodeEvent*>::Node* n = held_events.first(); n; n = n->next) {
    if (n->data->sequence == sequence) return kDiscard;
  }
  // With 14 expected, sequence 1 is 3 ahead and can be held, while 13 is 15 ahead and counts as
  // old.
  std::uint8_t d = ahead(sequence);
  if (d == 0) return kDeliver;
  // Eight or more ahead is behind: already handed over.
  if (d >= kOrderedWindow) return kDiscard;
  return held_events.getCount() < kMaxHeldEvents ? kHold : kDiscard;
}

bool TVex_LinkEvents::hold(NodeEvent* event) {
  std::uint8_t d = ahead(event->sequence);
  for (LIST<NodeEvent*>::Node* n = held_events.first(); n; n = n->next) {
    // Sorting goes by distance, not by number: with 14 expected, the order is 15, 0, 2.
    if (ahead(n->data->sequence) > d) return held_events.insertBefore(n, event) != nullptr;
  }
  return held_events.append(event) != nullptr;
}

// Gives out one event per call, so the caller repeats it until null. The expected number is
// advanced here already, and the returned event is the caller's to free.
NodeEvent* TVex_LinkEvents::takeDue() {
  LIST<NodeEvent*>::Node* n = held_events.first();
  if (!n || n->data->sequence != next_in_seq) return nullptr;
  NodeEvent* event = n->data;
  held_events.remove(n);
  advanceIn();
  return event;
}

// ---------------------------------------------------------------- wire form

namespace tvex_eventwire {

namespace {

// Whole payload bytes from which the count takes 16 bits instead of 8.
constexpr std::uint32_t kLongPayloadBytes = 255;
constexpr std::uint8_t kShortCountBits = 8;
constexpr std::uint8_t kLongCountBits = 16;
constexpr std::uint8_t kRemainderBits = 3;
constexpr std::uint8_t kFileKindBits = 2;

}  // namespace

std::uint8_t replicatorIdBits(std::uint16_t tableSize) {
  std::uint8_t bits = 0;
  // A table of 5 takes 3 bits and one of 8 takes 4. A size of 0 gives 0 bits, and then no id is
  // written or read.
  for (std::uint32_t n = tableSize; n != 0; n >>= 1) ++bits;
  return bits;
}

bool isWireKind(eTVex_Event kind) { return kind >= eTVex_EventFileIncoming && kind <= eTVex_EventUser; }

std::uint32_t writeHeader(TVex_BitStream* stream, const Header& header, std::uint8_t idBits) {
  std::uint32_t before = stream->getBitCount();
  stream->addBool(true);
  stream->addBool(header.ordered);
  if (header.ordered) stream->addInt(header.sequence, kSequenceBits);
  if (header.kind == eTVex_EventUser) {
    stream->addBool(true);
  } else {
    stream->addBool(false);
    if (header.kind == eTVex_EventReplicator) {
      stream->addBool(true);
    } else {
      stream->addBool(false);
      stream->addInt(static_cast<std::uint32_t>(header.kind - eTVex_EventFileIncoming), kFileKindBits);
    }
  }
  if (header.kind == eTVex_EventReplicator) {
    if (idBits > 0) stream->addInt(header.replicator, idBits);
  } else {
    std::uint32_t bytes = header.payloadBits / 8;
    // A payload of 2039 bits is 254 whole bytes and 7 bits, so the count takes 8 bits. One of 2043
    // bits is 255 bytes and 3 bits, and takes 16.
    bool isLong = bytes >= kLongPayloadBytes;
    stream->addBool(isLong);
    stream->addInt(bytes, isLong ? kLongCountBits : kShortCountBits);
    stream->addInt(header.payloadBits % 8, kRemainderBits);
  }
  return stream->getBitCount() - before;
}

// The header's payloadBits must equal the bit count of data, as the reader has only that number to
// find the end of the payload.
std::uint32_t writePayload(TVex_BitStream* stream, eTVex_Event kind, const TVex_BitStream* data) {
  if (!data || data->getBitCount() == 0) return 0;
  std::uint32_t before = stream->getBitCount();
  stream->addBitStream(data, kind != eTVex_EventReplicator);
  return stream->getBitCount() - before;
}

// idBits must match the value used for writing, or each field after the id is read from the wrong
// place.
bool readHeader(TVex_BitStream* stream, std::uint8_t idBits, Header* header) {
  header->ordered = stream->getBool();
  header->sequence = header->ordered ? static_cast<std::uint8_t>(stream->getInt(kSequenceBits)) : kNoSequence;
  header->replicator = 0;
  header->payloadBits = 0;
  if (stream->getBool()) {
    header->kind = eTVex_EventUser;
  } else if (stream->getBool()) {
    header->kind = eTVex_EventReplicator;
  } else {
    header->kind = static_cast<eTVex_Event>(eTVex_EventFileIncoming + stream->getInt(kFileKindBits));
  }
  if (header->kind == eTVex_EventReplicator) {
    if (idBits > 0) header->replicator = static_cast<std::uint16_t>(stream->getInt(idBits));
  } else {
    // A long count below 255 bytes is accepted as it is.
    bool isLong = stream->getBool();
    std::uint32_t bytes = stream->getInt(isLong ? kLongCountBits : kShortCountBits);
    // The count is read in its own statement because it comes before the remainder in the stream.
    // The largest result, 65535 * 8 + 7 = 524287, fits easily.
    header->payloadBits = bytes * 8 + stream->getInt(kRemainderBits);
  }
  // Failure is tested once, after the last field, so on false the header may be partly filled and
  // must not be used.
  return !stream->hasReadFailed();
}

}  // namespace tvex_eventwire
