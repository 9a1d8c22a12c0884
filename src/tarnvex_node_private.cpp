/*
 * Carries one node's record through its life: registration, settings, the replicator table and one
 * link state per connection. A link begins in addConnection or as a setOwner placeholder, moves on
 * as announcements and removal notices are acknowledged or lost, and leaves through endLink, which
 * tells the application and the advanced replicators. The table is filled between
 * beginReplicationSetup and endReplicationSetup, with a front group growing up from slot 0 and a
 * rear group growing down from the top. Hooks may destroy the node in the middle of a call, so
 * loops that call them test isDetached on every pass. Unregistering moves the replicators to a
 * fresh record, while the old one lives on with duplicates until its links have ended.
 */
#include "tarnvex_node_private.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex_core.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_replicator_nodelink.h"
#include "tarnvex_tls.h"

TVEX_DEFINE_ALLOCATORS(TVex_Node_ConnState)
TVEX_DEFINE_ALLOCATORS(TVex_Node_Private)

namespace {

// Doubles as the "no value" result of the time queries and as the last update time of a link never
// written.
constexpr std::uint32_t kNever = 0xFFFFFFFF;
// A new link counts as last written this long ago.
constexpr std::uint32_t kNewLinkAge = 100;
// Slots the table grows by when it is full.
constexpr std::uint16_t kTableGrowth = 10;
// With growth by 10, a full table of 65525 slots can still reach 65535, while one of 65526 is
// refused.
constexpr std::uint32_t kMaxTableSlots = 0xFFFF;

std::uint32_t now() { return TarnVex::getTime(); }

// ONLYONCE alone is enough for the rear group. A null setup gives false, and placeReplicator then
// refuses the replicator.
bool goesRear(const TVex_ReplicatorSetup* setup) {
  return setup && (setup->m_repflags & (TVEX_REPFLAG_SELDOMCHANGED | TVEX_REPFLAG_ONLYONCE)) != 0;
}

// The cast relies on the ADVANCED flag alone, with no runtime type check, so the flag must be set
// only on objects of that class. Null gives null.
TVex_ReplicatorAdvanced* asAdvanced(TVex_Replicator* r) {
  return r && (r->getFlags() & TVEX_REPLICATOR_ADVANCED) ? static_cast<TVex_ReplicatorAdvanced*>(r) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- link state

TVex_Node_ConnState::TVex_Node_ConnState(TVex_Node_Private* owner, std::uint32_t connectionId,
                                         std::uint32_t linkSerial)
    : connection_id(connectionId),
      flags(owner->nodeWorkFlag()),
      listed(false),
      transfers(nullptr),
      remote_role(owner->isAuthority() ? eTVex_RoleProxy : eTVex_RoleAuthority),
      last_update_time(kNever),
      node(owner),
      relevance(1.0f),
      serial(linkSerial),
      item_last_updated(nullptr),
      user_data(nullptr) {}

TVex_Node_ConnState::~TVex_Node_ConnState() {
  // Made with tvexNew in addConnection, hence tvexDelete and not plain delete.
  tvexDelete(item_last_updated);
  delete transfers;
}

// ---------------------------------------------------------------- record

TVex_Node_Private::TVex_Node_Private(TVex_Node* publicNode)
    : public_node(publicNode),
      local_id(0),
      network_id(0),
      registration(TVEX_REG_UNIQUE),
      tag(0),
      class_id(0),
      intercept_id(0),
      flags(0),
      update_priority(1),
      mustsync_priority(0),
      role(eTVex_RoleNone),
      replicators(nullptr),
      replicators_size(0),
      replicator_count(0),
      replicator_normal_count(0),
      registry(nullptr),
      control_entry(nullptr),
      last_receive_time(0),
      received(false),
      event_interceptor(nullptr),
      replication_interceptor(nullptr),
      user_data(nullptr),
      announce_data(nullptr),
      serial(0),
      free_check_pending(false),
      order(0),
      next_link_serial(1) {}

// Expects a record that its registry has already let go. Each queued event owns its payload, so
// the payload is deleted before the event.
TVex_Node_Private::~TVex_Node_Private() {
  TVEX_ASSERT(registry == nullptr);
  tvexFree(mustsync_entries);
  for (std::int32_t i = 0; i < connection_states.getCount(); ++i) tvexDelete(connection_states.at(i).value);
  connection_states.clear();
  for (LIST<NodeEvent*>::Node* n = incoming_events.first(); n; n = n->next) {
    delete n->data->data;
    delete n->data;
  }
  incoming_events.clear();
  freeAllEvents();
  // Deletes just the replicators marked NODEOWNED; the application's own ones outlive the record.
  clearReplicators();
  delete announce_data;
  announce_data = nullptr;
}

// With debug name "host", network id 7 and method "eS" the line starts "[host:7/eS]: ". Without a
// method the slash goes too, and an unregistered record has an empty debug name.
void TVex_Node_Private::log(int level, const char* method, const char* format, ...) const {
  // Tested before formatting, so that an unwanted level costs no more than this call.
  if (!tvexLogWanted(level)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut at 1023 characters plus the terminator.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  const char* debugName = registry ? registry->getHost()->getDebugName() : "";
  bool withMethod = method && *method;
  logLevelMessage(level, "[%s:%u%s%s]: %s", debugName, static_cast<unsigned>(network_id), withMethod ? "/" : "",
                  withMethod ? method : "", text);
}

// Priority 2, 100 ms and relevance 1.5 give 300. Priority 0xFFFF reads as -1, so 100 ms at
// relevance 1 gives -100, returned as 4294967196.
std::uint32_t TVex_Node_Private::computeUpdatePriority(std::uint16_t priority, std::uint32_t elapsed,
                                                       float relevance) {
  // Unsigned multiplication wraps where the signed one would be undefined.
  std::uint32_t product = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(priority))) *
                          elapsed;
  double value = static_cast<double>(static_cast<std::int32_t>(product)) * static_cast<double>(relevance);
  // NaN would fail both range tests below and reach the undefined cast.
  if (value != value) return 0;  // NaN relevance
  // Converting a double outside the int64 range is undefined: saturate.
  constexpr double kLimit = 9223372036854775807.0;
  std::int64_t whole;
  // As a double the limit rounds up to 2^63, the first value that no longer fits, so >= is the
  // exact test.
  if (value >= kLimit) {
    whole = INT64_MAX;
  } else if (value <= -kLimit) {
    whole = INT64_MIN;
  } else {
    whole = static_cast<std::int64_t>(value);
  }
  // Keeps the low 32 bits: saturation at the top gives 0xFFFFFFFF, at the bottom 0.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

// ---------------------------------------------------------------- registration and lifetime

bool TVex_Node_Private::registerWith(TVex_NodeRegistry* reg, std::uint32_t kind, std::uint32_t classId,
                                     std::uint32_t nodeTag, eTVex_NodeRole nodeRole) {
  if (!reg) return false;
  if (registry) {
    log(TVEX_LOG_ERROR, "registerNode()", "node is already registered");
    return false;
  }
  // The old values are kept because registerNode reads the new ones from the record itself; a
  // refusal puts them all back.
  std::uint32_t oldKind = registration;
  std::uint32_t oldTag = tag;
  std::uint32_t oldClass = class_id;
  eTVex_NodeRole oldRole = role;
  registration = kind;
  // For other kinds the given tag is ignored and the record keeps its own.
  if (kind == TVEX_REG_TAG) tag = nodeTag;
  class_id = classId;
  role = nodeRole;
  if (!reg->registerNode(this)) {
    registration = oldKind;
    tag = oldTag;
    class_id = oldClass;
    role = oldRole;
    return false;
  }
  // Application code run by the linking may have unregistered the node.
  if (!isDetached()) applyForTarnLevel(kFirstTarnLevel);
  return true;
}

// A null registry counts as no request and gives the authority role.
eTVex_NodeRole TVex_Node_Private::dynamicRole(const TVex_NodeRegistry* reg) {
  return reg && reg->isDynamicRequest() ? eTVex_RoleProxy : eTVex_RoleAuthority;
}

// Replicators marked NODEOWNED stay in their slots until the destructor frees them. Emptied slots
// leave the counts as they were, so later walks over the table must test for null.
void TVex_Node_Private::detach() {
  public_node = nullptr;
  flags |= TVEX_NODEFLAG_DETACHED;
  // The application's own replicators may go with its node: the record keeps
  // none of them.
  for (std::uint16_t i = 0; i < replicators_size; ++i) {
    if (replicators[i] && !(replicators[i]->getFlags() & TVEX_REPLICATOR_NODEOWNED)) replicators[i] = nullptr;
  }
}

// Detaching comes first, so that ending the links posts no event and calls no hook. Links the peer
// knows merely ask for removal here and keep the record in the registry until they end.
void TVex_Node_Private::release(TVex_Node_Private* record) {
  if (!record) return;
  TVex_NodeRegistry* reg = record->registry;
  if (!reg) {
    delete record;
    return;
  }
  // Opened before any link ends, because ending one can already schedule the check that frees this
  // record.
  TVex_RegistryStep step(reg);
  record->detach();
  record->removeAllConnections();
  reg->scheduleFreeCheck(record);
}

// The originals move to the fresh record before the old one is released. The order matters: detach
// empties every slot whose replicator is not NODEOWNED, and after the swap the old table holds
// duplicates that are.
TVex_Node_Private* TVex_Node_Private::unregister(TVex_Node_Private* old, bool* complete) {
  TVex_Node_Private* fresh = new TVex_Node_Private(old->public_node);
  if (!fresh) return nullptr;
  *complete = fresh->copyFrom(old);
  release(old);
  return fresh;
}

// Settings and levels are copied, replicators are swapped slot by slot. Role, ids, links and
// registry keep their constructor values, so the new record starts out unregistered.
bool TVex_Node_Private::copyFrom(TVex_Node_Private* old) {
  flags = static_cast<std::uint16_t>(old->flags & ~TVEX_NODEFLAG_DETACHED);
  registration = old->registration;
  tag = old->tag;
  class_id = old->class_id;
  public_node = old->public_node;
  update_priority = old->update_priority;
  mustsync_priority = old->mustsync_priority;
  bool complete = true;
  for (int i = 0; i < old->levels.getCount(); ++i) {
    if (!levels.append(old->levels.at(i))) complete = false;
  }
  if (old->replicators_size == 0) return complete;
  std::size_t bytes = static_cast<std::size_t>(old->replicators_size) * sizeof(TVex_Replicator*);
  replicators = static_cast<TVex_Replicator**>(tvexAlloc(bytes));
  if (!replicators) {
    log(TVEX_LOG_ERROR, "eS", "out of memory");
    return false;
  }
  // Empty slots must read as null: placeReplicator asserts it before filling one.
  std::memset(replicators, 0, bytes);
  replicators_size = old->replicators_size;
  forgetPackSlots();
  // The front group from the bottom, then the rear group from the top: a
  // copy that stops early still leaves both groups contiguous.
  std::uint16_t frontMoved = 0;
  std::uint16_t rearMoved = 0;
  // With 10 slots, 3 in front and 5 in all, k = 0 to 2 visits slots 0 to 2, then k = 3 and 4 visit
  // slots 9 and 8.
  for (std::uint32_t k = 0; k < old->replicator_count; ++k) {
    bool inFront = k < old->replicator_normal_count;
    std::uint16_t slot = inFront ? static_cast<std::uint16_t>(k)
                                 : static_cast<std::uint16_t>(replicators_size - 1 - (k - old->replicator_normal_count));
    TVex_Replicator* original = old->replicators[slot];
    if (!original) continue;
    TVex_Replicator* copy = original->Duplicate(nullptr);
    TVex_ReplicatorSetup* setup = original->getSetup();
    // A setup the original owns comes along duplicated already.
    TVex_ReplicatorSetup* setupCopy = copy ? copy->getSetup() : nullptr;
    // A copy that still shares the original's setup gets one of its own, since the original and
    // its setup go to the new record.
    if (copy && setup && setupCopy == setup) setupCopy = setup->Duplicate();
    if (!copy || (setup && !setupCopy)) {
      // The copy still points at the original's setup, which it must not take along.
      if (copy) TVex_ReplicatorAccess::setSetup(copy, nullptr);
      delete copy;
      log(TVEX_LOG_ERROR, "eS", "out of memory");
      complete = false;
      break;
    }
    // A duplicated setup now belongs to the copy alone and is marked to go with it, unless it is
    // flagged as shared.
    if (setupCopy && setupCopy != setup && !(setupCopy->m_repflags & TVEX_REPFLAG_SHAREDSETUP)) {
      setupCopy->m_repflags |= TVEX_REPFLAG_OWNEDSETUP;
    }
    TVex_ReplicatorAccess::setSetup(copy, setupCopy);
    // The old record must free the copy itself, even where the original belonged to the
    // application.
    TVex_ReplicatorAccess::addFlags(copy, TVEX_REPLICATOR_NODEOWNED);
    TVex_ReplicatorAccess::setId(copy, slot);
    // The application's pointers stay valid because the original object goes to the new record and
    // the duplicate serves the old links.
    replicators[slot] = original;
    old->replicators[slot] = copy;
    if (inFront) {
      ++frontMoved;
    } else {
      ++rearMoved;
    }
  }
  // Counts what was moved, not what the old record had, so a copy that stopped early describes its
  // own table correctly.
  replicator_normal_count = frontMoved;
  replicator_count = static_cast<std::uint16_t>(frontMoved + rearMoved);
  return complete;
}

// ---------------------------------------------------------------- settings

void TVex_Node_Private::setPrivate(bool on) {
  if (!actsAsAuthority()) return;
  flags = static_cast<std::uint16_t>(on ? (flags | TVEX_NODEFLAG_PRIVATE) : (flags & ~TVEX_NODEFLAG_PRIVATE));
}

// The role is stored per connection and survives linking: addConnection turns a placeholder into a
// link without touching remote_role.
void TVex_Node_Private::setOwner(std::uint32_t connectionId, bool owner) {
  if (!actsAsAuthority()) return;
  eTVex_NodeRole remote = owner ? eTVex_RoleOwner : eTVex_RoleProxy;
  TVex_Node_ConnState* link = findLinkState(connectionId);
  if (link) {
    link->remote_role = remote;
    return;
  }
  // No link yet: a placeholder keeps the role until there is one.
  link = new TVex_Node_ConnState(this, connectionId, next_link_serial++);
  // Covers a failed allocation as well, since deleting null does nothing.
  if (!link || !insertLinkState(link)) {
    delete link;
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node:: out of memory");
    return;
  }
  // Replaces the flags from the constructor. The placeholder bit hides the entry from findLink and
  // keeps hasWork false.
  link->flags = TVEX_CONNSTATE_PLACEHOLDER | nodeWorkFlag();
  link->remote_role = remote;
}

// The bit is rewritten on placeholders too. Links are listed when the bit is set; clearing it
// takes none off a list.
void TVex_Node_Private::markLinksForNodeWork() {
  const std::uint16_t work = nodeWorkFlag();
  for (std::int32_t k = 0; k < connection_states.getCount(); ++k) {
    TVex_Node_ConnState* link = connection_states.at(k).value;
    link->flags = static_cast<std::uint16_t>((link->flags & ~TVEX_CONNSTATE_NODEWORK) | work);
    if (work) listForWork(link);
  }
}

// An unregistered record has no registry to list with, so the link stays unlisted.
void TVex_Node_Private::listLinkWork(TVex_Node_ConnState* link) const {
  if (registry) registry->listLink(link);
}

void TVex_Node_Private::setMustSync(bool on, std::uint16_t priority) {
  if (!actsAsAuthority()) return;
  // Only a connection's control node may come first, alone, with priority 0.
  if (priority == 0 && !(flags & TVEX_NODEFLAG_CONNECTIONNODE)) priority = 1;
  // Read before the flag changes: the registry compares old and new state to move the node between
  // its lists.
  bool was = isMustSync();
  // The priority is stored even when must-sync is being switched off.
  mustsync_priority = priority;
  flags = static_cast<std::uint16_t>(on ? (flags | TVEX_NODEFLAG_MUSTSYNC) : (flags & ~TVEX_NODEFLAG_MUSTSYNC));
  markLinksForNodeWork();
  if (registry) registry->updateMustSync(this, was);
}

// A level out of range or already listed is ignored without a log line. On an unregistered node
// the level is just recorded.
void TVex_Node_Private::applyForTarnLevel(std::uint8_t level) {
  if (!actsAsAuthority()) return;
  if (level < kFirstTarnLevel || level > kLastTarnLevel || isInLevel(level)) return;
  // Listed before the linking, so that a level whose entry cannot be made is
  // never linked without being listed.
  if (!levels.append(level)) {
    log(TVEX_LOG_ERROR, "applyForTarnLevel()", "out of memory");
    return;
  }
  if (registry) registry->applyNodeForTarnLevel(this, level);
}

void TVex_Node_Private::removeFromTarnLevel(std::uint8_t level) {
  if (!actsAsAuthority()) return;
  // Taken off the list before the registry is told; a level that was not listed ends the call
  // here.
  if (!levels.remove(level)) return;
  if (registry) registry->removeNodeFromTarnLevel(this, level);
}

void TVex_Node_Private::setConnectionSpecificRelevance(std::uint32_t connectionId, float value) {
  // Stricter than the setters above: a node without a role is refused as well, with a warning.
  if (!isAuthority()) {
    log(TVEX_LOG_WARNING, nullptr, "setting connection relevance on non-authority node.");
    return;
  }
  TVex_Node_ConnState* link = findLink(connectionId);
  if (link) link->relevance = value;
}

// Gives 0 without a buffer, 1 when every live link fitted and -1 when some were left out. With
// three live links and max 2, two ids are written, count is 2 and the result is -1.
int TVex_Node_Private::getRelevantConnections(std::uint32_t* ids, std::uint32_t max, std::uint32_t* count) const {
  if (!ids) return 0;
  std::uint32_t written = 0;
  bool more = false;
  for (std::int32_t i = 0; i < connection_states.getCount(); ++i) {
    const IdMap<TVex_Node_ConnState*>::Item& item = connection_states.at(i);
    // Skipped before the room test, so a placeholder behind the last live link does not report
    // more ids.
    if (item.value->isPlaceholder()) continue;
    if (written == max) {
      more = true;
      break;
    }
    ids[written++] = item.key;
  }
  if (count) *count = written;
  return more ? -1 : 1;
}

// The record takes over the stream and deletes the one it held; null just drops the old one.
void TVex_Node_Private::setAnnounceData(TVex_BitStream* data) {
  // The same stream again must not be deleted and kept.
  if (data == announce_data) return;
  delete announce_data;
  announce_data = data;
}

bool TVex_Node_Private::setLinkUserData(std::uint32_t connectionId, void* data) {
  TVex_Node_ConnState* link = findLink(connectionId);
  if (!link) return false;
  link->user_data = data;
  return true;
}

void* TVex_Node_Private::getLinkUserData(std::uint32_t connectionId) const {
  TVex_Node_ConnState* link = findLink(connectionId);
  return link ? link->user_data : nullptr;
}

TVex_Control* TVex_Node_Private::getControl() const { return registry ? registry->getHost()->getPublicControl() : nullptr; }

// Unsigned subtraction survives the clock's wrap: last 0xFFFFFFF0 and now 0x10 give 32 ms.
std::uint32_t TVex_Node_Private::getUpdateDelta() const { return received ? now() - last_receive_time : kNever; }

void TVex_Node_Private::noteReceived(std::uint32_t time) {
  last_receive_time = time;
  received = true;
}

void TVex_Node_Private::setEventNotification(bool linked, bool removed) {
  flags = static_cast<std::uint16_t>(linked ? (flags | TVEX_NODEFLAG_NOTIFYLINKED) : (flags & ~TVEX_NODEFLAG_NOTIFYLINKED));
  flags = static_cast<std::uint16_t>(removed ? (flags | TVEX_NODEFLAG_NOTIFYREMOVED)
                                             : (flags & ~TVEX_NODEFLAG_NOTIFYREMOVED));
}

// An authority looks for its owner, any other role for the authority. Placeholders count, so an
// owner set before its connection is linked can be found. With several matches the lowest
// connection id wins.
const TVex_Node_ConnState* TVex_Node_Private::counterpartLink() const {
  eTVex_NodeRole wanted = isAuthority() ? eTVex_RoleOwner : eTVex_RoleAuthority;
  for (std::int32_t i = 0; i < connection_states.getCount(); ++i) {
    const TVex_Node_ConnState* link = connection_states.at(i).value;
    if (link->remote_role == wanted) return link;
  }
  return nullptr;
}

// At 20 packets a second one is due every 50 ms: if the last came 30 ms ago the answer is 20, if
// 70 ms ago it is 0.
std::uint32_t TVex_Node_Private::getEstimatedTimeUntilPossibleUpdate() const {
  const TVex_Node_ConnState* link = counterpartLink();
  TVex_LinkStats stats;
  if (!link || !registry || !registry->getHost()->getLinkStats(link->connection_id, &stats)) return kNever;
  // Also guards the division below.
  if (stats.packetsReceivedPerSecond == 0) return kNever;
  // Signed: a packet that is overdue gives 0.
  std::int64_t t = static_cast<std::int64_t>(1000 / stats.packetsReceivedPerSecond) -
                   static_cast<std::int64_t>(static_cast<std::uint32_t>(now() - stats.lastReceiveTime));
  return t < 0 ? 0 : static_cast<std::uint32_t>(t);
}

std::uint32_t TVex_Node_Private::getCurrentUpdateRate() const {
  const TVex_Node_ConnState* link = counterpartLink();
  TVex_LinkStats stats;
  // Here a missing link or missing statistics give 0, not kNever as in the estimate above.
  if (!link || !registry || !registry->getHost()->getLinkStats(link->connection_id, &stats)) return 0;
  return stats.packetsSentPerSecond;
}

// ---------------------------------------------------------------- links

TVex_Node_ConnState* TVex_Node_Private::findLinkState(std::uint32_t connectionId) const {
  TVex_Node_ConnState* const* link = connection_states.find(connectionId);
  return link ? *link : nullptr;
}

TVex_Node_ConnState* TVex_Node_Private::findLink(std::uint32_t connectionId) const {
  TVex_Node_ConnState* link = findLinkState(connectionId);
  return link && !link->isPlaceholder() ? link : nullptr;
}

// Guards late packet outcomes: a link made again for the same connection has another serial and is
// not found under the old one.
TVex_Node_ConnState* TVex_Node_Private::findLink(std::uint32_t connectionId, std::uint32_t linkSerial) const {
  TVex_Node_ConnState* link = findLink(connectionId);
  return link && link->serial == linkSerial ? link : nullptr;
}

bool TVex_Node_Private::insertLinkState(TVex_Node_ConnState* link) {
  // Raised even if the insertion then fails. currentLink then looks the link up again, which costs
  // a search but never returns a stale pointer.
  ++link_changes;
  if (!connection_states.insert(link->connection_id, link)) return false;
  if (!registry || registry->indexLink(link)) return true;
  // Undone so that the map and the registry's index never differ. On false the caller still owns
  // the link and deletes it.
  connection_states.erase(link->connection_id);
  return false;
}

// Takes the link out of both indexes without freeing it; the pointer stays the caller's to delete.
void TVex_Node_Private::eraseLinkState(TVex_Node_ConnState* link) {
  ++link_changes;
  if (registry) registry->unindexLink(link);
  connection_states.erase(link->connection_id);
}

bool TVex_Node_Private::hasLiveLinks() const {
  for (std::int32_t i = 0; i < connection_states.getCount(); ++i) {
    if (!connection_states.at(i).value->isPlaceholder()) return true;
  }
  return false;
}

bool TVex_Node_Private::addConnection(std::uint32_t connectionId) {
  // A node that is gone is announced to no one new.
  if (isDetached()) return false;
  TVex_Node_ConnState* link = findLinkState(connectionId);
  if (link && !link->isPlaceholder()) {
    logLevelMessage(TVEX_LOG_ERROR, "TVex_Node_Private::addConnection(): this connection is already in use: %d!",
                    static_cast<int>(connectionId));
    return false;
  }
  // Remembered because undoing a failure differs: a new link state is deleted, a placeholder must
  // survive with its role.
  bool created = link == nullptr;
  if (created) {
    link = new TVex_Node_ConnState(this, connectionId, next_link_serial++);
    if (!link) return false;
    if (!insertLinkState(link)) {
      delete link;
      return false;
    }
  }
  // A placeholder keeps the role setOwner gave it.
  link->flags = kNewLinkFlags | nodeWorkFlag();
  // Marks all tracked slots, including those past the end of the table, so the first write covers
  // the whole table.
  for (int i = 0; i < kTrackedSlots; ++i) link->dirty.set(i, true);
  if ((flags & TVEX_NODEFLAG_DELAYS) && replicators_size > 0) {
    // Send times are kept just for tables that have delays at this moment; elsewhere
    // lastUpdateSlot gives null.
    link->item_last_updated = tvexNew<ARRAY<std::uint32_t>>();
    if (!link->item_last_updated) {
      if (created) {
        eraseLinkState(link);
        delete link;
      } else {
        // Back to a bare placeholder, so a later attempt can link over it again.
        link->flags = TVEX_CONNSTATE_PLACEHOLDER | nodeWorkFlag();
      }
      return false;
    }
    link->item_last_updated->setSize(replicators_size, false);
  }
  // May wrap shortly after the clock starts: now = 40 stores 0xFFFFFFC4, and the unsigned
  // difference is still 100.
  link->last_update_time = now() - kNewLinkAge;
  link->connection_id = connectionId;
  listForWork(link);
  for (std::uint16_t i = 0; i < replicators_size && i < kTrackedSlots; ++i) {
    TVex_Replicator* r = replicators[i];
    // Applies to basic replicators alone; an advanced one keeps its bit whatever its setup says.
    if (r && !asAdvanced(r) && r->getSetup() && (r->getSetup()->m_repflags & TVEX_REPFLAG_STARTCLEAN)) {
      link->dirty.set(i, false);
    }
  }
  // The link is complete before any replicator hears of it; a hook may end it
  // or detach the record, so nothing below touches the link.
  eTVex_NodeRole remote = link->remote_role;
  assertHooksMayRun();
  // The bounds and the detached flag are read again on each pass, since the hook before may have
  // changed them.
  for (std::uint16_t i = 0; i < replicators_size && !isDetached(); ++i) {
    TVex_ReplicatorAdvanced* advanced = asAdvanced(replicators[i]);
    if (advanced) advanced->onConnectionAdded(connectionId, remote);
  }
  return true;
}

// A link in the LINKED or ANNOUNCED state may be known to the peer, so it stays in the map until
// the notice is acknowledged. Anything else, placeholders included, ends at once.
bool TVex_Node_Private::removeConnection(std::uint32_t connectionId, bool immediate) {
  TVex_Node_ConnState* link = findLinkState(connectionId);
  if (!link) {
    logLevelMessage(TVEX_LOG_WARNING, "[%s/%p]TVex_Node_Private::removeConnection(): this connection is not in use: %d!",
                    registry ? registry->getHost()->getDebugName() : "", static_cast<void*>(this),
                    static_cast<int>(connectionId));
    return false;
  }
  if (!immediate && (link->flags & (TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_ANNOUNCED))) {
    link->flags |= TVEX_CONNSTATE_REMOVING | TVEX_CONNSTATE_FREEONACK;
    listForWork(link);
    return true;
  }
  endLink(link);
  return true;
}

// The id and role are copied first, as the hooks run after the link has left the map. The local
// event goes out before the replicators are told, and the link state is freed last.
void TVex_Node_Private::endLink(TVex_Node_ConnState* link) {
  std::uint32_t connectionId = link->connection_id;
  eTVex_NodeRole remote = link->remote_role;
  bool placeholder = link->isPlaceholder();
  // Out of the map before any hook runs: a hook that ends the same link
  // again finds none, and one that links again gets a new link state.
  eraseLinkState(link);
  // A placeholder was never announced to anyone, so it goes without event or hook.
  if (!placeholder && !isDetached()) {
    assertHooksMayRun();
    // On the side whose peer is the authority the event is posted regardless of the notification
    // setting; elsewhere it must have been asked for.
    if ((flags & TVEX_NODEFLAG_NOTIFYREMOVED) || remote == eTVex_RoleAuthority) {
      postLocalEvent(eTVex_EventRemoved, connectionId, remote);
    }
    for (std::uint16_t i = 0; i < replicators_size && !isDetached(); ++i) {
      TVex_ReplicatorAdvanced* advanced = asAdvanced(replicators[i]);
      if (advanced) advanced->onConnectionRemoved(connectionId, remote);
    }
  }
  releaseLinkEvents(link);
  delete link;
  // Asked after every ended link, because the last one is what lets the registry free a detached
  // record.
  if (isDetached() && registry) registry->scheduleFreeCheck(this);
}

// Without the ADVANCED flag no replicator has hooks to run, and an unregistered record has no step
// to ask about, so neither is checked.
void TVex_Node_Private::assertHooksMayRun() const {
  // Application code run by a hook may destroy the node; only an open step
  // keeps the record (and every caller up the stack) alive until it returns.
  if (registry && (flags & TVEX_NODEFLAG_ADVANCED)) {
    TVEX_ASSERT_MSG(registry->inStep(), "replicator hooks run inside a registry step");
  }
}

void TVex_Node_Private::removeAllConnections() {
  // By key, so that links ended (or made) on the way do not disturb the walk.
  std::uint32_t next = 0;
  // Links that only ask for removal stay in the map, so the walk must step past them: with ids 2
  // and 7 the search starts at 0, 3 and 8, and the last finds nothing.
  for (;;) {
    std::int32_t i = connection_states.lowerBound(next);
    if (i >= connection_states.getCount()) break;
    std::uint32_t connectionId = connection_states.at(i).key;
    removeConnection(connectionId, false);
    // One more than the highest id would wrap to 0 and start the walk again.
    if (connectionId == UINT32_MAX) break;
    next = connectionId + 1;
  }
}

void TVex_Node_Private::notifyLinked(std::uint32_t connectionId) {
  TVex_Node_ConnState* link = findLink(connectionId);
  if (link && (flags & TVEX_NODEFLAG_NOTIFYLINKED)) postLocalEvent(eTVex_EventLinked, connectionId, link->remote_role);
}

void TVex_Node_Private::onAnnouncementAcked(std::uint32_t connectionId) {
  TVex_Node_ConnState* link = findLink(connectionId);
  // Without an announcement in flight this is ignored, so a repeated call posts no second event.
  if (!link || !(link->flags & TVEX_CONNSTATE_ANNOUNCED)) return;
  link->flags = static_cast<std::uint16_t>((link->flags & ~TVEX_CONNSTATE_ANNOUNCED) | TVEX_CONNSTATE_LINKED);
  notifyLinked(connectionId);
}

void TVex_Node_Private::onAnnouncementLost(std::uint32_t connectionId) {
  TVex_Node_ConnState* link = findLink(connectionId);
  if (!link || !(link->flags & TVEX_CONNSTATE_ANNOUNCED)) return;
  // Marked dirty and listed again, so that the writer looks at this link for another attempt.
  link->flags = static_cast<std::uint16_t>((link->flags & ~TVEX_CONNSTATE_ANNOUNCED) | TVEX_CONNSTATE_DIRTY);
  listForWork(link);
}

// LINKED and ANNOUNCED are cleared first; otherwise removeConnection would ask for another notice
// instead of ending the link.
void TVex_Node_Private::onRemovalAcked(std::uint32_t connectionId) {
  TVex_Node_ConnState* link = findLink(connectionId);
  if (!link) return;
  link->flags = static_cast<std::uint16_t>(
      link->flags & ~(TVEX_CONNSTATE_REMOVALSENT | TVEX_CONNSTATE_ANNOUNCED | TVEX_CONNSTATE_LINKED));
  if (link->flags & TVEX_CONNSTATE_FREEONACK) removeConnection(connectionId, false);
}

void TVex_Node_Private::onRemovalLost(std::uint32_t connectionId) {
  TVex_Node_ConnState* link = findLink(connectionId);
  // Just the in-flight mark goes; the request to free the link on acknowledgement stays.
  if (link) link->flags = static_cast<std::uint16_t>(link->flags & ~TVEX_CONNSTATE_REMOVALSENT);
}

void TVex_Node_Private::onRemovalNoticeRead(std::uint32_t connectionId) {
  TVex_Node_ConnState* link = findLink(connectionId);
  if (!link) return;
  // Without these two flags the non-immediate removal below takes its direct path and ends the
  // link.
  link->flags = static_cast<std::uint16_t>(link->flags & ~(TVEX_CONNSTATE_LINKED | TVEX_CONNSTATE_ANNOUNCED));
  removeConnection(connectionId, false);
}

void TVex_Node_Private::connectionDestroyed(std::uint32_t connectionId) {
  // Placeholders included: a role kept for a dead connection would count as a link forever.
  if (findLinkState(connectionId)) removeConnection(connectionId, true);
}

// The event carries no payload and is handed over to dispatchEvent, which owns it from then on.
void TVex_Node_Private::postLocalEvent(eTVex_Event kind, std::uint32_t connectionId, eTVex_NodeRole remoteRole) {
  // Nobody reads the events of a node that is gone.
  if (isDetached() || !public_node) return;
  NodeEvent* event = new NodeEvent;
  if (event) {
    event->connection = connectionId;
    event->data = nullptr;
    event->remote_role = remoteRole;
    event->kind = kind;
    event->estimated_send_time = 0;
    dispatchEvent(event);
    return;
  }
  log(TVEX_LOG_ERROR, nullptr, "out of memory");
}

// ---------------------------------------------------------------- replication setup

bool TVex_Node_Private::beginReplicationSetup(std::uint16_t slots) {
  TlsData* tls = getTlsData();
  if (!tls) {
    log(TVEX_LOG_ERROR, "beginReplicationSetup()", "out of memory");
    return false;
  }
  if (tls->replicator_building) {
    log(TVEX_LOG_ERROR, "beginReplicationSetup()", "began setup while previous one didn't end");
    return false;
  }
  // Dirty bits, send times and the peer's parsing all follow the table's
  // layout: it cannot change under a live link.
  if (hasLiveLinks()) {
    log(TVEX_LOG_ERROR, "beginReplicationSetup()", "the node is linked to a connection");
    return false;
  }
  tls->replicator_building = true;
  // Setup always starts from an empty table; the replicators of an earlier setup are dropped.
  clearReplicators();
  // Asking for 0 slots is fine: the first replicator placed then makes the table grow.
  if (!reserveReplicators(slots)) return false;
  flags |= TVEX_NODEFLAG_SETUP;
  return true;
}

// Growing the table moves the rear group and so outdates the ids given by placeReplicator. All are
// numbered again here from their final slots.
bool TVex_Node_Private::endReplicationSetup() {
  flags = static_cast<std::uint16_t>(flags & ~TVEX_NODEFLAG_SETUP);
  TlsData* tls = getTlsData();
  if (tls) tls->replicator_building = false;
  for (std::uint16_t i = 0; i < replicators_size; ++i) {
    if (replicators[i]) TVex_ReplicatorAccess::setId(replicators[i], i);
  }
  return true;
}

// Replicators without NODEOWNED are only forgotten, since the application still holds them. The
// packing plan goes first because it refers to this table.
void TVex_Node_Private::clearReplicators() {
  forgetPackSlots();
  for (std::uint16_t i = 0; i < replicators_size; ++i) {
    if (replicators[i] && (replicators[i]->getFlags() & TVEX_REPLICATOR_NODEOWNED)) delete replicators[i];
  }
  tvexFree(replicators);
  replicators = nullptr;
  replicators_size = 0;
  replicator_count = 0;
  replicator_normal_count = 0;
}

// Never shrinks. On failure the old table is left untouched.
bool TVex_Node_Private::reserveReplicators(std::uint16_t slots) {
  if (slots <= replicators_size) return true;
  std::size_t bytes = static_cast<std::size_t>(slots) * sizeof(TVex_Replicator*);
  TVex_Replicator** table = static_cast<TVex_Replicator**>(tvexAlloc(bytes));
  if (!table) {
    log(TVEX_LOG_ERROR, "rRA", "out of memory allocating %d bytes", static_cast<int>(bytes));
    return false;
  }
  std::memset(table, 0, bytes);
  std::uint16_t rear = static_cast<std::uint16_t>(replicator_count - replicator_normal_count);
  for (std::uint16_t i = 0; i < replicator_normal_count; ++i) table[i] = replicators[i];
  // The rear group stays against the top: growing from 10 to 20 slots with two in the rear moves
  // slots 8 and 9 to 18 and 19, while the front keeps its slots.
  for (std::uint16_t k = 0; k < rear; ++k) table[slots - rear + k] = replicators[replicators_size - rear + k];
  tvexFree(replicators);
  replicators = table;
  replicators_size = slots;
  forgetPackSlots();
  return true;
}

// Front slots run from 0 to replicator_normal_count - 1, rear slots fill the top, and the free
// ones lie between. Every check comes before the replicator is stored, so a refusal leaves it with
// the caller.
bool TVex_Node_Private::placeReplicator(TVex_Replicator* replicator, bool rear) {
  if (!replicator) {
    log(TVEX_LOG_ERROR, "addReplicator", "no replicator given");
    return false;
  }
  if (!(replicator->getFlags() & TVEX_REPLICATOR_INITIALIZED)) {
    log(TVEX_LOG_ERROR, "addReplicator", "Replicator not initialized (->Init() not called");
    return false;
  }
  // Usage errors of the application's own replicators are refused, not fatal.
  const TVex_ReplicatorSetup* setup = replicator->getSetup();
  if (!setup) {
    log(TVEX_LOG_ERROR, "addReplicator", "Replicator should have a setup");
    return false;
  }
  if ((setup->m_repflags & TVEX_REPFLAG_STARTCLEAN) && (setup->m_repflags & TVEX_REPFLAG_ONLYONCE)) {
    log(TVEX_LOG_ERROR, "addReplicator", "TVEX_REPFLAG_STARTCLEAN and TVEX_REPFLAG_ONLYONCE cannot be used together");
    return false;
  }
  if (replicators_size == replicator_count) {
    // Slot counts are 16-bit: the table cannot grow past 65535.
    if (static_cast<std::uint32_t>(replicators_size) + kTableGrowth > kMaxTableSlots) {
      log(TVEX_LOG_ERROR, "rRA", "the replicator table is full at %d slots", static_cast<int>(replicators_size));
      return false;
    }
    if (!reserveReplicators(static_cast<std::uint16_t>(replicators_size + kTableGrowth))) return false;
  }
  // -1 for both delays means none. One replicator with a delay turns on the node's delay work for
  // all its links.
  if (setup->m_mindelay != -1 || setup->m_maxdelay != -1) {
    flags |= TVEX_NODEFLAG_DELAYS;
    markLinksForNodeWork();
  }
  std::int32_t pos;
  if (!rear) {
    pos = replicator_normal_count;
    TVEX_ASSERT_MSG(!replicators[pos], "!replicators[replicator_normal_count]");
    ++replicator_normal_count;
  } else {
    // With 10 slots, 3 in front and 5 in all, the rear holds 8 and 9, so the next one goes to 10 +
    // 3 - 5 - 1 = 7.
    pos = static_cast<std::int32_t>(replicators_size) + replicator_normal_count - replicator_count - 1;
    TVEX_ASSERT_MSG(pos >= 0 && pos < replicators_size, "pos >= 0 && pos < replicators_size");
    TVEX_ASSERT_MSG(!replicators[pos], "!replicators[pos]");
  }
  replicators[pos] = replicator;
  TVex_ReplicatorAccess::setId(replicator, static_cast<std::uint16_t>(pos));
  ++replicator_count;
  // Code that skips advanced replicators relies on the flag.
  if (asAdvanced(replicator)) {
    flags |= TVEX_NODEFLAG_ADVANCED;
    markLinksForNodeWork();
    if (registry) registry->noteAdvanced(this);
  }
  return true;
}

// Changes the caller's flags in place, so that addCreatedReplicator, which tests SELDOMCHANGED
// alone, puts an ONLYONCE replicator in the rear too.
bool TVex_Node_Private::prepareAdd(std::uint8_t* setupFlags) const {
  if (!(flags & TVEX_NODEFLAG_SETUP)) return false;
  if (*setupFlags & TVEX_REPFLAG_ONLYONCE) *setupFlags |= TVEX_REPFLAG_SELDOMCHANGED;
  return true;
}

void TVex_Node_Private::addCreatedReplicator(TVex_Replicator* replicator, std::uint8_t setupFlags,
                                             const char* method) {
  if (!replicator) {
    log(TVEX_LOG_ERROR, method, "out of memory");
    return;
  }
  // Marked as owned before placing; if placing fails it is in no table and is deleted here.
  TVex_ReplicatorAccess::addFlags(replicator, TVEX_REPLICATOR_NODEOWNED);
  // Also refused when its constructor could not make its setup.
  if (!placeReplicator(replicator, (setupFlags & TVEX_REPFLAG_SELDOMCHANGED) != 0)) delete replicator;
}

void TVex_Node_Private::addReplicator(TVex_Replicator* replicator, bool owned) {
  if (!(flags & TVEX_NODEFLAG_SETUP)) return;
  // The null test comes first because goesRear needs the setup; placeReplicator then logs the
  // missing replicator.
  if (!placeReplicator(replicator, replicator && goesRear(replicator->getSetup()))) {
    // With owned set, a refused replicator is deleted, so the caller must not use it afterwards;
    // otherwise it stays the application's.
    if (owned) delete replicator;
    return;
  }
  if (owned) TVex_ReplicatorAccess::addFlags(replicator, TVEX_REPLICATOR_NODEOWNED);
  TVex_ReplicatorAdvanced* advanced = asAdvanced(replicator);
  // Called last, when the replicator already has its slot, id and ownership mark.
  if (advanced) advanced->setNode(public_node);
}
