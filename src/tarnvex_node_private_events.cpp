// A node's events: sending to links, writing and reading them in the
// node's entries of data packets, acknowledgement and loss, ordered
// delivery and the application's queue.
//
// An outgoing event is one record shared by every link it goes to; each
// queue entry and each sent record holds one reference, and the event is
// freed with its stream when the last one is given back.
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_conngroup.h"
#include "tarnvex/tarnvex_control.h"
#include "tarnvex/tarnvex_node.h"
#include "tarnvex/tarnvex_node_interceptor.h"
#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex_core.h"
#include "tarnvex_node_events.h"
#include "tarnvex_node_private.h"
#include "tarnvex_node_replication.h"
#include "tarnvex_noderegistry.h"

namespace {

// Link flags of a link that is being ended.
constexpr std::uint16_t kRemovalFlags = TVEX_CONNSTATE_REMOVING | TVEX_CONNSTATE_REMOVALSENT | TVEX_CONNSTATE_FREEONACK;

// The flag decides the downcast, so a replicator that sets TVEX_REPLICATOR_ADVANCED must derive
// from TVex_ReplicatorAdvanced. An empty table slot gives nullptr just as a plain replicator does,
// and callers need one test for both.
TVex_ReplicatorAdvanced* asAdvanced(TVex_Replicator* r) {
  return r && (r->getFlags() & TVEX_REPLICATOR_ADVANCED) ? static_cast<TVex_ReplicatorAdvanced*>(r) : nullptr;
}

// Position as a single bit count, so that two readings can be subtracted: pos 3 with bit 5 gives
// 29.
std::uint32_t readBits(const TVex_BitStream* stream) {
  BitStreamState at = stream->getReadState();
  return std::uint32_t(at.pos) * 8u + at.bit;
}

// A missing stream counts as small enough, so the check may run on replicator events that carry no
// data.
bool payloadTooLarge(const TVex_BitStream* data) {
  return data && data->getBitCount() / 8 > kMaxEventPayloadBytes;
}

// A user event too large for any packet: logged under the calling method, deleted.
bool refuseOversize(const char* method, TVex_BitStream* data) {
  // A true result means the stream is already deleted; the caller must return without touching it.
  if (!payloadTooLarge(data)) return false;
  logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::%s(): event of %u bytes exceeds the largest of %u bytes", method,
                  static_cast<unsigned>(data->getBitCount() / 8), static_cast<unsigned>(kMaxEventPayloadBytes));
  delete data;
  return true;
}

// User events travel in the modes up to unreliable; a refused one's stream is
// deleted.
bool refuseMode(const char* method, eTVex_SendMode mode, TVex_BitStream* data) {
  // The cast to unsigned turns a negative mode into a huge number, so one comparison refuses
  // values on both sides of the range.
  if (static_cast<std::uint32_t>(mode) <= eTVex_Unreliable) return false;
  logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::%s(): invalid eventmode: %d", method, static_cast<int>(mode));
  delete data;
  return true;
}

// Unlike the other two refusals it has nothing to delete. It must come before code that
// dereferences the stream.
bool refuseNoData(const char* method, const TVex_BitStream* data) {
  if (data) return false;
  logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::%s(): called with _data = NULL", method);
  return true;
}

// From here the event owns the stream. Senders call it once the event exists, so a failure before
// that leaves the stream with them to delete. User events keep the defaults of 0 for replicator
// and reference.
void fill(NodeEvent* event, TVex_BitStream* data, eTVex_SendMode mode, eTVex_Event kind,
          std::uint16_t replicator = 0, std::uint32_t reference = 0) {
  event->data = data;
  event->mode = mode;
  event->kind = kind;
  event->replicator = replicator;
  event->reference = reference;
}

}  // namespace

// ---------------------------------------------------------------- link selection

bool TVex_Node_Private::linkTakesRuledEvents(const TVex_Node_ConnState* link, std::uint8_t rules) const {
  // Either of the linked and announced flags is enough, but a single removal flag rules the link
  // out. The rules are then judged by the roles at both ends.
  return !link->isPlaceholder() && (link->flags & (TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_ANNOUNCED)) &&
         !(link->flags & kRemovalFlags) && tvexRulesAllow(role, link->remote_role, rules);
}

// Asks for less than the ruled selection: neither the linked nor the announced flag is needed
// here, and no rules are tested. A sender that needs those flags tests them itself.
TVex_Node_ConnState* TVex_Node_Private::directEventLink(std::uint32_t cid) const {
  TVex_Node_ConnState* link = findLink(cid);
  return link && !(link->flags & kRemovalFlags) ? link : nullptr;
}

// ---------------------------------------------------------------- event records

NodeEvent* TVex_Node_Private::findOutgoingEvent(std::uint32_t id) const {
  NodeEvent* const* event = outgoing_events.find(id);
  return event ? *event : nullptr;
}

// The new record is in the table but has no references yet. The caller must queue it and set its
// count, or drop it again. When the id counter wraps to 0, the loop moves on to 1, and further
// while that id still belongs to a live event.
NodeEvent* TVex_Node_Private::makeOutgoingEvent(std::uint32_t* id) {
  // The cap bounds the memory held for slow links and also the search for a free id below.
  if (outgoing_events.getCount() >= kMaxOutgoingEvents) return nullptr;
  // Ids count up and skip 0 and those still in use after a wrap.
  while (next_event_id == 0 || outgoing_events.find(next_event_id)) ++next_event_id;
  NodeEvent* event = new NodeEvent;
  if (!event) return nullptr;
  // The counter moves on after the insert has succeeded, so a failed attempt uses up no id.
  if (!outgoing_events.insert(next_event_id, event)) {
    delete event;
    return nullptr;
  }
  *id = next_event_id++;
  return event;
}

// Frees without looking at the count. It is for events nobody refers to: the last reference was
// given back, or none was ever taken.
void TVex_Node_Private::dropOutgoingEvent(std::uint32_t id) {
  NodeEvent* event = findOutgoingEvent(id);
  outgoing_events.erase(id);
  freeNodeEvent(event);
}

// Makes an event for one link, queued and with its single reference counted. Mode, kind and stream
// are still unset, so the caller must call fill() before the queue is next written. On nullptr
// nothing stays queued and the caller still owns its stream.
NodeEvent* TVex_Node_Private::newEvent(TVex_Node_ConnState* link) {
  std::uint32_t id = 0;
  NodeEvent* event = makeOutgoingEvent(&id);
  if (!event) return nullptr;
  if (!link->events.event_queue.append(EventQueueEntry{id, kNoSequence, false})) {
    dropOutgoingEvent(id);
    return nullptr;
  }
  listForWork(link);
  event->count = 1;
  return event;
}

// Gives back one reference. An event queued on three links starts at 3, and goes when the third
// link has had it acknowledged or has otherwise let go of it. The event pointer may be dangling
// afterwards.
void TVex_Node_Private::releaseEvent(std::uint32_t id) {
  NodeEvent* event = findOutgoingEvent(id);
  if (!event) {
    log(TVEX_LOG_ERROR, nullptr, "released event %u does not exist", static_cast<unsigned>(id));
    return;
  }
  if (--event->count == 0) dropOutgoingEvent(id);
}

// Gives back the references of the queue entries. Those of events already sent belong to the sent
// records, and come back through onEventAcked, onEventLost or onEventDropped, which therefore cope
// with a link that has ended.
void TVex_Node_Private::releaseLinkEvents(TVex_Node_ConnState* link) {
  // Taken off the link first: a release frees nothing the walk still needs.
  while (LIST<EventQueueEntry>::Node* n = link->events.event_queue.first()) {
    std::uint32_t id = n->data.event_id;
    link->events.event_queue.remove(n);
    releaseEvent(id);
  }
}

// Disregards the reference counts: ids still held by queue entries or sent records find no event
// after this.
void TVex_Node_Private::freeAllEvents() {
  for (std::int32_t i = 0; i < outgoing_events.getCount(); ++i) freeNodeEvent(outgoing_events.at(i).value);
  outgoing_events.clear();
  releaseHandedOut();
}

// ---------------------------------------------------------------- sending

bool TVex_Node_Private::queueOnRuledLinks(NodeEvent* event, std::uint32_t id, std::uint8_t rules,
                                          const char* outOfMemory) {
  // The count grows with the queue entries, one for each link that took the event, so it ends
  // equal to the references held.
  for (std::int32_t k = 0; k < connection_states.getCount(); ++k) {
    TVex_Node_ConnState* link = connection_states.at(k).value;
    if (!linkTakesRuledEvents(link, rules)) continue;
    if (!link->events.event_queue.append(EventQueueEntry{id, kNoSequence, false})) {
      logLevelMessage(TVEX_LOG_ERROR, "%s", outOfMemory);
      // Links reached before the failure keep their entries and will still send the event, so it
      // is dropped here just when no link has it. The result is false in both cases.
      if (event->count == 0) dropOutgoingEvent(id);
      return false;
    }
    listForWork(link);
    ++event->count;
  }
  // No link takes it: nothing refers to it.
  if (event->count == 0) dropOutgoingEvent(id);
  // Having no link to send to is a success: the caller sees true although the event was freed
  // above.
  return true;
}

// Takes over the stream whatever the result: it ends in the event or is deleted on the way out.
// The mode test may come before the null test because deleting a null pointer does nothing.
bool TVex_Node_Private::sendEvent(eTVex_SendMode mode, std::uint8_t rules, TVex_BitStream* data) {
  if (refuseMode("sendEvent", mode, data)) return false;
  if (refuseNoData("sendEvent", data)) return false;
  if (refuseOversize("sendEvent", data)) return false;
  std::uint32_t id = 0;
  NodeEvent* event = makeOutgoingEvent(&id);
  if (!event) {
    delete data;
    return false;
  }
  fill(event, data, mode, eTVex_EventUser);
  return queueOnRuledLinks(event, id, rules, "TVex_Node::sendData(): out of memory");
}

// Sends to one connection without applying rules. The stream is taken over on failure too, so the
// caller must not use it again.
bool TVex_Node_Private::sendEventDirect(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t cid) {
  if (refuseNoData("sendEventDirect", data)) return false;
  TVex_Node_ConnState* link = directEventLink(cid);
  if (!link) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Node::sendEventDirect(): node not linked to target connection: %d",
                    static_cast<int>(cid));
    delete data;
    return false;
  }
  if (refuseMode("sendEventDirect", mode, data)) return false;
  if (refuseOversize("sendEventDirect", data)) return false;
  NodeEvent* event = newEvent(link);
  if (!event) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendEventDirect(): out of memory");
    delete data;
    return false;
  }
  fill(event, data, mode, eTVex_EventUser);
  return true;
}

bool TVex_Node_Private::sendEventToGroup(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t group,
                                         const TVex_ConnGroupManager* groups) {
  if (!groups) {
    delete data;
    return false;
  }
  // The refusals run before the walk over the members, so a bad group, mode or stream queues
  // nothing for anyone.
  if (!groups->checkGroupExists(group)) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendEventToGroup(): group does not exist: %d", static_cast<int>(group));
    delete data;
    return false;
  }
  if (refuseMode("sendEventToGroup", mode, data)) return false;
  if (refuseNoData("sendEventToGroup", data)) return false;
  if (refuseOversize("sendEventToGroup", data)) return false;
  std::uint32_t position = 0;
  for (std::uint32_t cid = groups->getFirstConnection(group, position); cid != 0;
       cid = groups->getNextConnection(group, position)) {
    TVex_Node_ConnState* link = directEventLink(cid);
    if (!link) {
      logLevelMessage(TVEX_LOG_WARNING,
                      "TVex_Node::sendEventToGroup(): node not linked to target connection %d[connection group: %d]",
                      static_cast<int>(cid), static_cast<int>(group));
      // A member without a usable link is skipped and does not turn the result to false.
      continue;
    }
    // Each member gets a stream of its own.
    TVex_BitStream* copy = data->Duplicate();
    // Separate events rather than a shared one: each has a count of 1 and is freed on its own. If
    // memory runs out, members served earlier keep their queued copies although false is returned.
    NodeEvent* event = copy ? newEvent(link) : nullptr;
    if (!event) {
      delete copy;
      logLevelMessage(TVEX_LOG_ERROR, "TVex_Node::sendEventToGroup(): out of memory");
      delete data;
      return false;
    }
    fill(event, copy, mode, eTVex_EventUser);
  }
  // The members own duplicates, so the caller's stream is of no further use.
  delete data;
  return true;
}

bool TVex_Node_Private::refuseReplicatorEvent(TVex_BitStream* data, std::uint16_t replicatorId,
                                              eTVex_SendMode mode) {
  const char* why = nullptr;
  // Ordered mode is refused for replicators: unpackEvents hands their data straight to the
  // replicator and has no step that would hold it until its turn. The mode is tested first, so a
  // wrong one is logged even when the node is gone.
  if (mode == eTVex_ReliableOrdered || static_cast<std::uint32_t>(mode) > eTVex_UnreliableNotify) {
    why = "invalid eventmode";
  } else if (isDetached()) {
    why = nullptr;  // the node is gone: nobody sends for it, silently
  } else if (replicatorId >= replicators_size || !asAdvanced(replicators[replicatorId])) {
    why = "no advanced replicator with this id";
  } else if (payloadTooLarge(data)) {
    why = "event exceeds the largest size";
  } else {
    return false;
  }
  if (why) log(TVEX_LOG_ERROR, "sendReplicatorEvent", "%s: mode %d, replicator %d", why, static_cast<int>(mode),
               static_cast<int>(replicatorId));
  delete data;
  return true;
}

// Returns nothing, so the sender learns of a failure from the log alone. The reference is not
// written to the packet; it comes back to the replicator in onDataAcked or onDataLost.
void TVex_Node_Private::sendReplicatorEvent(TVex_BitStream* data, std::uint16_t replicatorId, std::uint8_t rules,
                                            eTVex_SendMode mode, std::uint32_t reference) {
  if (refuseReplicatorEvent(data, replicatorId, mode)) return;
  std::uint32_t id = 0;
  NodeEvent* event = makeOutgoingEvent(&id);
  if (!event) {
    log(TVEX_LOG_ERROR, "sendReplicatorEvent", "out of memory");
    delete data;
    return;
  }
  fill(event, data, mode, eTVex_EventReplicator, replicatorId, reference);
  queueOnRuledLinks(event, id, rules, "TVex_Replicator::sendEvent(): out of memory");
}

void TVex_Node_Private::sendReplicatorEventDirect(TVex_BitStream* data, std::uint16_t replicatorId,
                                                  std::uint32_t cid, eTVex_SendMode mode, std::uint32_t reference) {
  if (refuseReplicatorEvent(data, replicatorId, mode)) return;
  TVex_Node_ConnState* link = directEventLink(cid);
  // directEventLink accepts a link that is neither linked nor announced, so that is tested here.
  // The event is then discarded without a log entry.
  if (!link || !(link->flags & (TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_ANNOUNCED))) {
    delete data;
    return;
  }
  NodeEvent* event = newEvent(link);
  if (!event) {
    log(TVEX_LOG_ERROR, "sendReplicatorEvent", "out of memory");
    delete data;
    return;
  }
  fill(event, data, mode, eTVex_EventReplicator, replicatorId, reference);
}

// ---------------------------------------------------------------- writing

bool TVex_Node_Private::packEvents(TVex_Node_ConnState* link, TVex_BitStream* stream, LIST<SentEventRecord>* sent,
                                   std::uint32_t& bits) {
  // The flush must follow the packing, so that bits still waiting in the batch reach the stream
  // before the caller goes on with it.
  TVex_BitBatch batch(stream);
  bool wrote = packEvents(link, batch, sent, bits);
  batch.flush();
  return wrote;
}

// The list on the wire is a true bit before each event and a false bit at the end. Whichever way
// this returns, that closing bit has been written, since the reader goes on until it finds it. The
// result tells whether an event was written, not whether the stream grew.
bool TVex_Node_Private::packEvents(TVex_Node_ConnState* link, TVex_BitBatch& batch, LIST<SentEventRecord>* sent,
                                   std::uint32_t& bits) {
  if (noEventsFor(link)) {
    batch.addBool(false);
    return false;
  }
  TVex_BitStream* stream = batch.stream();
  // Kept as values because replicators and file transfers can run code that ends the link. The
  // serial tells this link from a later one with the same connection id.
  const std::uint32_t cid = link->connection_id;
  const std::uint32_t serial = link->serial;
  // Advanced replicators may queue their data now. A proxy sends none, a
  // node that is gone calls no replicator.
  if (role != eTVex_RoleProxy) {
    // Asked anew in each round, since the previous replicator's call may have ended the node.
    for (std::uint16_t i = 0; i < replicators_size && !isDetached(); ++i) {
      TVex_ReplicatorAdvanced* r = asAdvanced(replicators[i]);
      if (!r) continue;
      // What the replicator queues for this link during the call can go out in this same packet,
      // as the queue is written after the loop.
      r->onPreSendData(cid, link->remote_role, link->lastUpdateSlot(i));
      if (findLink(cid, serial) != link) {
        // The replicator ended the link: write an empty list.
        stream->addBool(false);
        return false;
      }
    }
  }
  // Worked out after the callbacks, from the current table size. The reader derives the width from
  // its own table, so both ends need a size that gives the same number of bits.
  std::uint8_t idBits = tvex_eventwire::replicatorIdBits(replicators_size);
  bool wrote = writeQueuedEvents(link, stream, sent, bits, idBits);
  // A file chunk joins here, and a second pass then writes what it queued.
  if (packFileChunk(link, stream)) {
    // Ending a transfer ran application code, which may have ended the link.
    link = findLink(cid, serial);
    if (link && writeQueuedEvents(link, stream, sent, bits, idBits)) wrote = true;
  }
  stream->addBool(false);
  return wrote;
}

// Writes queued events until the budget is passed and takes them off the queue. For events that
// need an outcome, the queue entry's reference passes to the sent record, so the count does not
// change. A full window holds back new ordered events while the walk goes on to later entries.
bool TVex_Node_Private::writeQueuedEvents(TVex_Node_ConnState* link, TVex_BitStream* stream,
                                          LIST<SentEventRecord>* sent, std::uint32_t& bits, std::uint8_t idBits) {
  TVex_LinkEvents& ev = link->events;
  bool wrote = false;
  LIST<EventQueueEntry>::Node* next = nullptr;
  for (LIST<EventQueueEntry>::Node* n = ev.event_queue.first(); n; n = next) {
    // Read before the body runs, because the entry may be removed and its node freed.
    next = n->next;
    // Tested before each event: the last one may end beyond the budget.
    if (stream->getBitCount() / 8 > stream->getBudget()) break;
    EventQueueEntry& entry = n->data;
    NodeEvent* event = findOutgoingEvent(entry.event_id);
    if (!event) {
      log(TVEX_LOG_ERROR, nullptr, "queued event %u does not exist", static_cast<unsigned>(entry.event_id));
      ev.event_queue.remove(n);
      continue;
    }
    bool ordered = event->mode == eTVex_ReliableOrdered;
    // Unordered events may overtake ordered ones waiting for the window.
    if (ordered && !entry.resent && ev.windowFull()) continue;
    // The record first: without it nothing of this event is written.
    LIST<SentEventRecord>::Node* record = nullptr;
    if (event->mode != eTVex_Unreliable) {
      // An event other than an unreliable one cannot be sent without a list to record it in: with
      // sent null it counts as a failure. The entry then stays queued for a later packet.
      record = sent ? sent->append(SentEventRecord{local_id, serial, link->serial, entry.event_id, kNoSequence})
                    : nullptr;
      if (!record) {
        log(TVEX_LOG_ERROR, nullptr, "out of memory(eh)");
        return wrote;
      }
    }
    // A number is taken after the record exists, so a failed append leaves no gap that the
    // receiver would wait for. A resent event keeps its first number, by which the receiver can
    // put it in its place.
    if (ordered && entry.sequence == kNoSequence) entry.sequence = ev.takeSequence();
    if (record) record->data.sequence = ordered ? entry.sequence : kNoSequence;
    // Events without a stream are announced with 0 payload bits.
    tvex_eventwire::Header h{ordered, entry.sequence, event->kind, event->replicator,
                             event->data ? event->data->getBitCount() : 0};
    tvex_eventwire::writeHeader(stream, h, idBits);
    bits += tvex_eventwire::writePayload(stream, event->kind, event->data);
    // Copied out first: entry refers into the node that the next line removes.
    std::uint32_t id = entry.event_id;
    ev.event_queue.remove(n);
    // Nothing of an unreliable event stays with the packet.
    if (event->mode == eTVex_Unreliable) releaseEvent(id);
    wrote = true;
  }
  return wrote;
}

// ---------------------------------------------------------------- outcome of a sent event

bool TVex_Node_Private::notifyReplicatorOfOutcome(NodeEvent* event, std::uint32_t cid, bool delivered) {
  // True means the event was of the notifying kind, even if no replicator could be told.
  // onEventLost relies on this to give such an event up instead of queueing it again.
  if (event->kind != eTVex_EventReplicator || event->mode != eTVex_UnreliableNotify) return false;
  // The replicator may have left the table since (a new setup, or the node
  // is gone): then nobody is told.
  TVex_ReplicatorAdvanced* r =
      !isDetached() && event->replicator < replicators_size ? asAdvanced(replicators[event->replicator]) : nullptr;
  if (r) {
    // The stream is shared by the links the event went to, and an earlier outcome may have left it
    // read to the end. Each call therefore starts at the first bit.
    if (event->data) event->data->setReadState(BitStreamState{0, 0});
    if (delivered) {
      r->onDataAcked(cid, event->reference, event->data);
    } else {
      r->onDataLost(cid, event->reference, event->data);
    }
  }
  return true;
}

// An event sent to several links gets here once for each link's record. If the link is gone, or
// was replaced by one with another serial, the reference is given back and nobody is notified.
void TVex_Node_Private::onEventAcked(std::uint32_t cid, std::uint32_t linkSerial, std::uint32_t eventId,
                                     std::uint8_t sequence) {
  NodeEvent* event = findOutgoingEvent(eventId);
  if (!event) {
    log(TVEX_LOG_ERROR, nullptr, "acknowledged event %u does not exist", static_cast<unsigned>(eventId));
    return;
  }
  if (!findLink(cid, linkSerial)) {
    releaseEvent(eventId);
    return;
  }
  notifyReplicatorOfOutcome(event, cid, true);
  // The record's own reference keeps the event alive through the replicator's call, even if that
  // call empties the link's queue. After this line the event must not be used.
  releaseEvent(eventId);
  // Looked up again: the replicator's code may have ended the link.
  if (TVex_Node_ConnState* link = findLink(cid, linkSerial)) link->events.clearInFlight(sequence);
}

// Notifying events are given up after the replicator has been told. Others go back into the link's
// queue with the sequence they had, as long as the link still exists. Unlike the acknowledged
// case, the replicator is told even when the link has ended.
void TVex_Node_Private::onEventLost(std::uint32_t cid, std::uint32_t linkSerial, std::uint32_t eventId,
                                    std::uint8_t sequence) {
  NodeEvent* event = findOutgoingEvent(eventId);
  if (!event) {
    log(TVEX_LOG_ERROR, nullptr, "lost event %u does not exist", static_cast<unsigned>(eventId));
    return;
  }
  if (notifyReplicatorOfOutcome(event, cid, false)) {
    releaseEvent(eventId);
    return;
  }
  TVex_Node_ConnState* link = findLink(cid, linkSerial);
  // The queue entry takes over the record's reference.
  if (!link || !link->events.requeue(eventId, sequence)) {
    releaseEvent(eventId);
    return;
  }
  // Without this the requeued event could wait until something else gives the link work.
  listForWork(link);
}

// Gives back a record's reference with no outcome: no replicator is told and nothing is sent
// again. An id that is already gone is accepted silently.
void TVex_Node_Private::onEventDropped(std::uint32_t eventId) {
  if (findOutgoingEvent(eventId)) releaseEvent(eventId);
}

// ---------------------------------------------------------------- reading

bool TVex_Node_Private::unpackEvents(TVex_Node_ConnState* link, TVex_BitStream* stream, std::uint32_t& bits,
                                     std::uint32_t estimatedSendTime) {
  // Reads the list written by packEvents. False means the rest of the stream must not be read: it
  // was malformed, memory ran out or the link ended. Events handed on before that point stay
  // delivered.
  if (!link || !stream) return false;
  // Copied for the whole loop, because delivering an event runs application code that may free the
  // link.
  const std::uint32_t cid = link->connection_id;
  const std::uint32_t serial = link->serial;
  const eTVex_NodeRole remoteRole = link->remote_role;
  std::uint8_t idBits = tvex_eventwire::replicatorIdBits(replicators_size);
  while (stream->getBool()) {
    tvex_eventwire::Header h{};
    if (!tvex_eventwire::readHeader(stream, idBits, &h)) {
      TVEX_LOG_LIMITED(link, log(TVEX_LOG_ERROR, nullptr, "stream extraction error"));
      return false;
    }
    // Taken after the header, so bits grows by the payload alone.
    std::uint32_t before = readBits(stream);
    if (h.kind == eTVex_EventReplicator) {
      // The id comes from the other side and its bit width can hold more values than there are
      // replicators. With 5 replicators three bits are needed, and 5 to 7 would index past the
      // table.
      if (h.replicator >= replicators_size) {
        TVEX_LOG_LIMITED(link, log(TVEX_LOG_ERROR, "ere1", "stream extraction error"));
        return false;
      }
      TVex_ReplicatorAdvanced* r = asAdvanced(replicators[h.replicator]);
      if (!r) {
        TVEX_LOG_LIMITED(link, log(TVEX_LOG_ERROR, "ere2", "stream extraction error"));
        return false;
      }
      // The data has no length: the replicator reads it, and must only
      // store it while the node exists.
      r->onDataReceived(cid, remoteRole, *stream, !isDetached(), estimatedSendTime);
      bits += readBits(stream) - before;
      if (stream->hasReadFailed()) {
        TVEX_LOG_LIMITED(link, log(TVEX_LOG_ERROR, nullptr, "stream extraction error"));
        return false;
      }
    } else {
      // The length is checked against what is left before anything is allocated.
      TVex_BitStream* data = stream->getBitStream(h.payloadBits, true);
      if (!data) {
        TVEX_LOG_LIMITED(link, log(TVEX_LOG_ERROR, nullptr, "stream extraction error"));
        return false;
      }
      bits += readBits(stream) - before;
      NodeEvent* event = new NodeEvent;
      if (!event) {
        delete data;
        log(TVEX_LOG_ERROR, nullptr, "out of memory(e)");
        return false;
      }
      event->connection = cid;
      event->data = data;
      event->remote_role = remoteRole;
      // The header's sequence has a meaning just for ordered events. The marker for the others
      // sends them past the ordering step.
      event->sequence = h.ordered ? h.sequence : kNoSequence;
      event->kind = h.kind;
      event->estimated_send_time = estimatedSendTime;
      // The event is given away here: by the return it may be queued, held or freed.
      deliverOrHoldEvent(event, link);
    }
    // Application code ran: the link must still be the one read for.
    link = findLink(cid, serial);
    if (!link) return false;
  }
  // Tells a real closing bit from a stream that ran out, as either can end the loop.
  if (stream->hasReadFailed()) {
    TVEX_LOG_LIMITED(link, log(TVEX_LOG_ERROR, nullptr, "stream extraction error"));
    return false;
  }
  // Held events go out after the whole list is read. Say 5 is due and the packet brings 6, 5, 7: 6
  // is held, 5 is delivered, 7 is held because 6 is now due, and then 6 and 7 follow here.
  deliverHeldEvents(link);
  return true;
}

// Takes over the event on every path: it is dispatched, held by the link or freed. After a
// dispatch the link may no longer exist, so the caller must look it up again.
void TVex_Node_Private::deliverOrHoldEvent(NodeEvent* event, TVex_Node_ConnState* link) {
  if (event->sequence == kNoSequence) {
    dispatchEvent(event);
    return;
  }
  switch (link->events.classify(event->sequence)) {
    case TVex_LinkEvents::kDeliver:
      // Must come before the dispatch, whose application code may end the link. It also means that
      // code already finds the next sequence due.
      link->events.advanceIn();
      dispatchEvent(event);
      return;
    case TVex_LinkEvents::kHold:
      if (link->events.hold(event)) return;
      log(TVEX_LOG_ERROR, nullptr, "out of memory(e)");
      freeNodeEvent(event);
      return;
    case TVex_LinkEvents::kDiscard:
      // Freed without a word, since a repeated ordered event is normal when an acknowledgement was
      // lost and the sender sent it again.
      freeNodeEvent(event);
      return;
  }
}

// Delivers held events for as long as the next one due is there, and stops at the first gap. The
// link is looked up after each dispatch, as the application may have ended it.
void TVex_Node_Private::deliverHeldEvents(TVex_Node_ConnState* link) {
  const std::uint32_t cid = link->connection_id;
  const std::uint32_t serial = link->serial;
  while (NodeEvent* event = link->events.takeDue()) {
    dispatchEvent(event);
    link = findLink(cid, serial);
    if (!link) return;
  }
}

// ---------------------------------------------------------------- the application's queue

void TVex_Node_Private::dispatchEvent(NodeEvent* event) {
  // Nobody reads the events of a node that is gone.
  if (isDetached() || !public_node) {
    freeNodeEvent(event);
    return;
  }
  TVex_RegistryStep step(registry);
  // Without an interceptor the known kinds go to the application's queue. An interceptor that
  // returns false consumes the event, which is then freed.
  bool keep = true;
  TVex_NodeEventInterceptor* interceptor = event_interceptor;
  switch (event->kind) {
    case eTVex_EventLinked:
      if (interceptor) keep = interceptor->onLinked(public_node, event->connection, event->remote_role);
      break;
    case eTVex_EventSyncRequest:
      if (interceptor) keep = interceptor->onSyncRequest(public_node, event->connection, event->remote_role);
      break;
    case eTVex_EventRemoved:
      if (interceptor) keep = interceptor->onRemoved(public_node, event->connection, event->remote_role);
      break;
    case eTVex_EventUser:
      if (interceptor) {
        // Stands in for a missing stream, so the interceptor need not test for null. It lasts for
        // this block, so the interceptor must not keep the pointer.
        TVex_BitStream empty(0);
        TVex_BitStream* data = event->data ? event->data : &empty;
        BitStreamState at = data->getReadState();
        keep = interceptor->onUserEvent(public_node, event->connection, event->remote_role, data,
                                        event->estimated_send_time);
        // Undoes what the interceptor read, so that the application finds the stream at the
        // position it had before.
        data->setReadState(at);
      }
      break;
    case eTVex_EventFileIncoming:
    case eTVex_EventFileData:
    case eTVex_EventFileAborted:
    case eTVex_EventFileComplete:
      keep = dispatchFileEvent(event);
      break;
    default:
      // Other kinds never reach the application.
      keep = false;
      break;
  }
  // The interceptor may have ended the node.
  if (!keep || isDetached() || !public_node) {
    freeNodeEvent(event);
    return;
  }
  if (!incoming_events.append(event)) {
    log(TVEX_LOG_ERROR, nullptr, "out of memory");
    freeNodeEvent(event);
    return;
  }
  if ((flags & TVEX_NODEFLAG_CONNECTIONNODE) && registry) registry->getHost()->noteControlNodeEvent(tag);
}

// Ends the life of the streams that getNextEvent returned.
void TVex_Node_Private::releaseHandedOut() {
  for (LIST<NodeEvent*>::Node* n = handed_out_events.first(); n; n = n->next) freeNodeEvent(n->data);
  handed_out_events.clear();
}

// Starts a new round of reading: streams obtained earlier from getNextEvent are freed here, even
// if the answer is false. The caller must be done with them before asking again.
bool TVex_Node_Private::checkEventWaiting() {
  releaseHandedOut();
  releaseFinishedTransfers();
  return incoming_events.getCount() > 0;
}

// The returned stream stays the node's property, and the caller must not delete it. An event may
// have no stream, so an empty queue is recognised by the kind eTVex_EventNone and not by a null
// result. In that case the other outputs are left as they were.
TVex_BitStream* TVex_Node_Private::getNextEvent(eTVex_Event* kind, eTVex_NodeRole* remoteRole, std::uint32_t* cid,
                                                std::uint32_t* estimatedSendTime) {
  LIST<NodeEvent*>::Node* n = incoming_events.first();
  if (!n) {
    if (kind) *kind = eTVex_EventNone;
    return nullptr;
  }
  NodeEvent* event = n->data;
  // Kept until the next checkEventWaiting even when it cannot be listed.
  if (!handed_out_events.append(event)) {
    log(TVEX_LOG_ERROR, nullptr, "out of memory");
    if (kind) *kind = eTVex_EventNone;
    return nullptr;
  }
  // Removed after it was listed as handed out. If the listing fails, the event is still first in
  // the queue and can be fetched by a later call.
  incoming_events.remove(n);
  if (event->kind == eTVex_EventFileAborted || event->kind == eTVex_EventFileComplete) noteFinishedTransfer(event);
  if (kind) *kind = event->kind;
  if (remoteRole) *remoteRole = event->remote_role;
  if (cid) *cid = event->connection;
  if (estimatedSendTime) *estimatedSendTime = event->estimated_send_time;
  return event->data;
}

// ---------------------------------------------------------------- public node

bool TVex_Node::sendEvent(eTVex_SendMode mode, std::uint8_t rules, TVex_BitStream* data) {
  return m_private->sendEvent(mode, rules, data);
}

bool TVex_Node::sendEventDirect(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t connectionId) {
  return m_private->sendEventDirect(mode, data, connectionId);
}

bool TVex_Node::sendEventToGroup(eTVex_SendMode mode, TVex_BitStream* data, std::uint32_t group) {
  // With no control there is no group manager, and the private method then deletes the stream and
  // returns false without logging.
  TVex_Control* control = m_private->getControl();
  return m_private->sendEventToGroup(mode, data, group, control ? control->TVex_getGroupManager() : nullptr);
}

bool TVex_Node::checkEventWaiting() { return m_private->checkEventWaiting(); }

TVex_BitStream* TVex_Node::getNextEvent(eTVex_Event* kind, eTVex_NodeRole* remoteRole, std::uint32_t* connectionId,
                                        std::uint32_t* estimatedSendTime) {
  return m_private->getNextEvent(kind, remoteRole, connectionId, estimatedSendTime);
}
