// Change tracking, packing and unpacking of a node's basic replicators.
//
// A link's dirty set holds the slots still to be sent there. Change
// detection marks every link; packing sends what the rules, the delays and
// the interceptor allow now and keeps the rest marked; a lost packet marks
// again what no later packet in flight carries.
//
// Received values are stored only when the sender's role may send that
// item to this node, so a peer cannot overwrite what it does not own, and
// only stored values are passed on by the authority. The wire has no
// lengths: every sent item is read, stored or not, to stay aligned.
#include "tarnvex_node_replication.h"

#include <cstring>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_library.h"
#include "tarnvex/tarnvex_node_interceptor.h"
#include "tarnvex/tarnvex_replicator.h"
#include "tarnvex_core.h"
#include "tarnvex_node_private.h"
#include "tarnvex_noderegistry.h"
#include "tarnvex_replicator_nodelink.h"

namespace {

TVex_ReplicatorBasic* asBasic(TVex_Replicator* r) {
  return r && (r->getFlags() & TVEX_REPLICATOR_BASIC) ? static_cast<TVex_ReplicatorBasic*>(r) : nullptr;
}

bool hasRepFlag(const TVex_ReplicatorSetup* setup, std::uint8_t flag) {
  return setup && (setup->m_repflags & flag) != 0;
}

std::uint32_t readBits(const TVex_BitStream* stream) {
  BitStreamState at = stream->getReadState();
  return std::uint32_t(at.pos) * 8u + at.bit;
}

// A delay is on when it is not negative; every negative value means none.
bool delayOn(std::int16_t delay) { return delay >= 0; }

// Marks a slot of the dirty set (its word and bit) and its part on every
// link; with kFindUnlisted, says whether a link is not listed for work.
template <bool kFindUnlisted>
bool markOnLinks(const IdMap<TVex_Node_ConnState*>::Item* items, std::int32_t links, int word, std::uint32_t bit,
                 std::uint16_t part) {
  bool unlisted = false;
  for (std::int32_t k = 0; k < links; ++k) {
    TVex_Node_ConnState* link = items[k].value;
    link->dirty.setWordBits(word, bit);
    link->flags |= part;
    if (kFindUnlisted) unlisted |= !link->listed;
  }
  return unlisted;
}

}  // namespace

bool TVex_InflightSlots::pushWide(std::uint64_t low, const BitArray& wideSet) {
  if (!m_wide.pushBack(wideSet)) return false;
  if (m_sets.pushBack(SentSlots{low, true})) return true;
  m_wide.popBack();
  return false;
}

void TVex_InflightSlots::popFront() {
  if (m_sets.isEmpty()) return;
  if (m_sets.at(0).wide) m_wide.popFront();
  m_sets.popFront();
}

void TVex_InflightSlots::popBack() {
  if (m_sets.isEmpty()) return;
  if (m_sets.back().wide) m_wide.popBack();
  m_sets.popBack();
}

void TVex_InflightSlots::unite(std::uint32_t* words) const {
  for (std::int32_t n = 0; n < m_sets.getCount(); ++n) {
    std::uint64_t low = m_sets.at(n).low;
    words[0] |= std::uint32_t(low);
    words[1] |= std::uint32_t(low >> 32);
  }
  for (std::int32_t n = 0; n < m_wide.getCount(); ++n) {
    for (int w = 0; w < kTrackedSlots / 32; ++w) words[w] |= m_wide.at(n).getWord(w);
  }
}

void TVex_BitBatch::Record::append(std::uint32_t v, std::uint32_t n) {
  if (overflow || count + n > kWords * 64) {
    overflow = true;
    return;
  }
  const std::uint32_t shift = count & 63u;
  std::uint64_t* w = &words[count >> 6];
  const std::uint64_t value = v & ((std::uint64_t(1) << n) - 1u);
  *w = shift == 0 ? value : (*w | (value << shift));
  if (shift + n > 64) w[1] = value >> (64 - shift);
  count += n;
}

std::uint8_t tvexRuleFor(eTVex_NodeRole from, eTVex_NodeRole to) {
  if (from == eTVex_RoleAuthority && to == eTVex_RoleProxy) return TVEX_RULE_AUTHORITY_TO_PROXY;
  if (from == eTVex_RoleAuthority && to == eTVex_RoleOwner) return TVEX_RULE_AUTHORITY_TO_OWNER;
  if (from == eTVex_RoleOwner && to == eTVex_RoleAuthority) return TVEX_RULE_OWNER_TO_AUTHORITY;
  return 0;
}

bool tvexRulesAllow(eTVex_NodeRole from, eTVex_NodeRole to, std::uint8_t rules) {
  return (rules & tvexRuleFor(from, to)) != 0;
}

void tvexProcessNodeReplicators(TVex_NodeRegistry* registry, std::uint32_t time) {
  if (!registry) return;
  TVex_RegistryStep step(registry);
  for (LIST<TVex_Node_Private*>::Node* n = registry->getNodeList().first(); n; n = n->next) {
    if (n->data->public_node) n->data->processReplicators(time);
  }
}

void tvexCheckNodeReplicatorStates(TVex_NodeRegistry* registry) {
  if (!registry) return;
  TVex_RegistryStep step(registry);
  for (LIST<TVex_Node_Private*>::Node* n = registry->getNodeList().first(); n; n = n->next) {
    n->data->checkReplicatorStates();
  }
}

// ---------------------------------------------------------------- record

bool TVex_Node_Private::mayReplicate(const TVex_Node_ConnState* link, const TVex_ReplicatorSetup* setup) const {
  return setup && tvexRulesAllow(role, link->remote_role, setup->m_rules);
}

bool TVex_Node_Private::mayReceive(const TVex_Node_ConnState* link, const TVex_ReplicatorSetup* setup) const {
  return setup && tvexRulesAllow(link->remote_role, role, setup->m_rules);
}

void TVex_Node_Private::markSlotDirty(TVex_Node_ConnState* link, std::uint16_t slot) const {
  link->dirty.set(slot, true);
  link->flags |= slot <= replicator_normal_count ? TVEX_CONNSTATE_DIRTY : TVEX_CONNSTATE_REARDIRTY;
  listForWork(link);
}

void TVex_Node_Private::markSlotDirtyEverywhere(std::uint16_t slot) const { markSlotOnLinks(slot, true); }

void TVex_Node_Private::markSlotOnLinks(std::uint16_t slot, bool list) const {
  const std::int32_t links = connection_states.getCount();
  if (links == 0) return;
  // The word, the bit and the part once, not per link: the stores through
  // the links could alias the record's members for the compiler.
  const IdMap<TVex_Node_ConnState*>::Item* items = &connection_states.at(0);
  const std::uint16_t part = slot <= replicator_normal_count ? TVEX_CONNSTATE_DIRTY : TVEX_CONNSTATE_REARDIRTY;
  // Only calls at the end: the common marking saves no registers.
  if (slot >= kTrackedSlots) return markBeyondDirtySet(items, links, slot, part, list);
  const int word = slot >> 5;
  const std::uint32_t bit = 1u << (slot & 31);
  if (!list) {
    markOnLinks<false>(items, links, word, bit, part);
    return;
  }
  // The links are mostly listed already (a walk keeps the busy ones so):
  // the marking pass only finds whether one is not, and makes no call.
  if (markOnLinks<true>(items, links, word, bit, part)) listLinks(items, links);
}

void TVex_Node_Private::listLinks(const IdMap<TVex_Node_ConnState*>::Item* items, std::int32_t links) const {
  for (std::int32_t k = 0; k < links; ++k) listForWork(items[k].value);
}

// A slot beyond the dirty set: each link's mark warns and raises the part.
void TVex_Node_Private::markBeyondDirtySet(const IdMap<TVex_Node_ConnState*>::Item* items, std::int32_t links,
                                           std::uint16_t slot, std::uint16_t part, bool list) const {
  for (std::int32_t k = 0; k < links; ++k) {
    items[k].value->dirty.set(slot, true);
    items[k].value->flags |= part;
  }
  if (list) listLinks(items, links);
}

void TVex_Node_Private::checkReplicatorStates() {
  if (connection_states.getCount() == 0 || !public_node || replicators_size == 0) return;
  // Members are read afresh each round: a replicator's own code may change
  // the table.
  bool marked = false;
  for (std::uint16_t i = 0; i < replicators_size && public_node; ++i) {
    TVex_ReplicatorBasic* r = asBasic(replicators[i]);
    if (!r) continue;
    TVEX_ASSERT_MSG(r->getSetup(), "setup");
    if (hasRepFlag(r->getSetup(), TVEX_REPFLAG_ONLYONCE)) continue;
    if (!r->checkState()) continue;
    TVex_ReplicatorAccess::addFlags(r, TVEX_REPLICATOR_CHANGED);
    // The links are listed once, with the first item that changed.
    markSlotOnLinks(i, !marked);
    marked = true;
  }
}

void TVex_Node_Private::markChangedStartCleanReplicators(TVex_Node_ConnState* link) {
  for (std::uint16_t i = 0; i < replicators_size; ++i) {
    TVex_ReplicatorBasic* r = asBasic(replicators[i]);
    if (r && hasRepFlag(r->getSetup(), TVEX_REPFLAG_STARTCLEAN) && (r->getFlags() & TVEX_REPLICATOR_CHANGED)) {
      markSlotDirty(link, i);
    }
  }
}

TVex_Node_Private::PackSlot* TVex_Node_Private::packSlots() {
  if (pack_slot_count == replicators_size) return pack_slots;
  // Made for the whole table at once; without memory every item packs
  // through the stream.
  forgetPackSlots();
  if (replicators_size == 0) return nullptr;
  static_assert(sizeof(PackSlot) % alignof(PackedCopy) == 0, "the copy behind the slots stays aligned");
  const std::size_t bytes = sizeof(PackSlot) * replicators_size + sizeof(PackedCopy);
  pack_slots = static_cast<PackSlot*>(tvexAlloc(bytes));
  if (!pack_slots) return nullptr;
  std::memset(static_cast<void*>(pack_slots), 0, bytes);
  pack_slot_count = replicators_size;
  return pack_slots;
}

void TVex_Node_Private::fillPackSlot(PackSlot& p, TVex_Replicator* replicator) {
  p.replicator = replicator;
  TVex_ReplicatorBasic* r = asBasic(replicator);
  p.basic = r != nullptr;
  p.writer = r ? tvexBatchWriterFor(r) : nullptr;
}

void TVex_Node_Private::forgetPackSlots() {
  tvexFree(pack_slots);
  pack_slots = nullptr;
  pack_slot_count = 0;
}

bool TVex_Node_Private::packReplicatorData(std::uint32_t cid, TVex_BitStream* stream, BitArray& set,
                                           std::uint32_t& bits) {
  TVex_Node_ConnState* link = findLinkState(cid);
  if (!link) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Node(): cannot pack data, connection unknown: %d", static_cast<int>(cid));
    TVEX_ASSERT_MSG(link, "state");
  }
  TVex_BitBatch batch(stream);
  std::uint64_t low = 0;
  bool sent = packReplicatorData(link, batch, low, &set, bits);
  batch.flush();
  return sent;
}

bool TVex_Node_Private::packReplicatorData(TVex_Node_ConnState* link, TVex_BitBatch& batch, std::uint64_t& low,
                                           BitArray* wideSet, std::uint32_t& bits, std::uint32_t round) {
  const std::uint32_t cid = link->connection_id;
  const std::uint32_t serial = link->serial;
  const std::uint32_t changes = link_changes;
  // Send times are kept only with delays: the clock is read only then.
  const bool timed = link->item_last_updated != nullptr;
  const std::uint32_t now = timed ? TarnVex::getTime() : 0;
  // What the loop reads of the record and the link, in locals; read again
  // after the interceptor, whose application code may change any of it.
  TVex_Replicator* const* table = replicators;
  std::uint16_t size = replicators_size;
  std::uint16_t normal = replicator_normal_count;
  std::uint8_t rule = tvexRuleFor(role, link->remote_role);
  bool askItems = replication_interceptor && public_node;
  PackSlot* plan = packSlots();
  bool sent = false;
  bool heldFront = false;
  bool heldRear = false;
  // Set when application code inside the interceptor ended the node or its
  // link: from there on only empty sent flags are written, so the entry
  // stays readable, and no replicator is touched.
  bool gone = false;
  // After the slot at the normal count: the flag telling whether the rear
  // part follows; true when it does not (the entry's data ends).
  auto frontEnds = [&]() {
    bool rear = !gone && (link->flags & TVEX_CONNSTATE_REARDIRTY) != 0;
    batch.addBool(rear);
    if (!rear) return true;
    link->flags = static_cast<std::uint16_t>(link->flags & ~TVEX_CONNSTATE_REARDIRTY);
    return false;
  };
  std::uint16_t i = 0;
  // The common case first: an untimed link, items with a batch writer and
  // no interceptor to ask. A slot with nothing due reads neither its
  // replicator nor its setup (they are apart from each other and from the
  // link). Anything else goes on below from the slot that needs it.
  if (plan && !timed) {
    // Within a pack round the items write the same bits for every link with
    // the same marks and rule: the first such link's are kept and written
    // again for the others. A table wider than a word of marks, or a pack
    // that needs the slow path, keeps nothing.
    // A record with one link has nobody to copy for: its copy is not touched.
    PackedCopy* copy = round != 0 && size <= 32 && connection_states.getCount() > 1 ? packedCopy(plan) : nullptr;
    bool recording = false;
    if (copy) {
      const std::uint32_t dirty = link->dirty.getWord(0);
      const std::uint16_t linkFlags = link->flags & (TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY);
      if (copy->round == round && copy->version == pack_version && copy->table == table && copy->size == size &&
          copy->normal == normal && copy->dirty == dirty && copy->linkFlags == linkFlags && copy->rule == rule &&
          copy->askItems == askItems && planHolds(plan, table, size)) {
        batch.addRecord(copy->record);
        low |= copy->low;
        link->dirty.setWord(0, dirty & ~std::uint32_t(copy->low));
        bits += copy->bits;
        sent = copy->sent;
        i = size;
      } else {
        copy->round = 0;
        copy->version = pack_version;
        copy->table = table;
        copy->size = size;
        copy->normal = normal;
        copy->dirty = dirty;
        copy->linkFlags = linkFlags;
        copy->rule = rule;
        copy->askItems = askItems;
        copy->record.clear();
        batch.startRecord(&copy->record);
        recording = true;
      }
    }
    const std::uint32_t bitsBefore = bits;
    const std::uint64_t lowBefore = low;
    const std::uint16_t tracked = size < kTrackedSlots ? size : std::uint16_t(kTrackedSlots);
    for (; i < tracked; ++i) {
      TVex_Replicator* slot = table[i];
      if (!slot) continue;
      const PackSlot& p = planFor(plan, i, slot);
      if (!p.basic) continue;
      if (((link->dirty.getWord(i >> 5) >> (i & 31)) & 1u) == 0) {
        batch.addBool(false);
      } else {
        const TVex_ReplicatorSetup* setup = slot->getSetup();
        if (!setup || !p.writer || (askItems && (setup->m_repflags & TVEX_REPFLAG_USEINTERCEPTOR))) break;
        const bool due = (setup->m_rules & rule) != 0;
        batch.addBool(due);
        if (due) {
          if (i < kSlotsInWord) low |= std::uint64_t(1) << i;
          if (wideSet) wideSet->set(i, true);
          link->dirty.set(i, false);
          bits += p.writer(static_cast<TVex_ReplicatorBasic*>(slot), batch);
          sent = true;
        }
      }
      if (i == normal && frontEnds()) {
        i = size;
        break;
      }
    }
    if (recording) {
      batch.flush();
      batch.startRecord(nullptr);
      // Kept only when the short loop wrote the whole entry.
      if (i >= size && !copy->record.overflow) {
        copy->round = round;
        copy->sent = sent;
        copy->bits = bits - bitsBefore;
        copy->low = low & ~lowBefore;
      }
    }
  }
  for (; i < size; ++i) {
    TVex_Replicator* slot = table[i];
    if (!slot) continue;
    const bool dirty = i < kTrackedSlots && ((link->dirty.getWord(i >> 5) >> (i & 31)) & 1u) != 0;
    if (!(slot->getFlags() & TVEX_REPLICATOR_BASIC)) continue;
    TVex_ReplicatorBasic* r = static_cast<TVex_ReplicatorBasic*>(slot);
    const TVex_ReplicatorSetup* setup = r->getSetup();
    const bool allowed = !gone && setup && (setup->m_rules & rule) != 0;
    bool due = allowed && dirty;
    bool held = false;
    std::uint32_t* last = allowed && timed ? link->lastUpdateSlot(i) : nullptr;
    if (last) {
      // Unsigned: a send time ahead of now (clock wrap) counts as long ago.
      std::uint32_t elapsed = now - *last;
      if (due && delayOn(setup->m_mindelay) && elapsed < static_cast<std::uint32_t>(setup->m_mindelay)) {
        due = false;
        held = true;
      } else if (!due && delayOn(setup->m_maxdelay) && elapsed > static_cast<std::uint32_t>(setup->m_maxdelay)) {
        due = i < kTrackedSlots;
      }
    }
    if (due && askItems && (setup->m_repflags & TVEX_REPFLAG_USEINTERCEPTOR)) {
      TVex_NodeReplicationInterceptor* interceptor = replication_interceptor;
      due = interceptor->beforeOutgoingItem(public_node, cid, link->remote_role, r);
      if (isDetached() || currentLink(link, changes, cid, serial) != link) {
        gone = true;
        due = false;
      } else if (!due) {
        held = true;
      }
      table = replicators;
      size = replicators_size;
      normal = replicator_normal_count;
      rule = gone ? 0 : tvexRuleFor(role, link->remote_role);
      askItems = replication_interceptor && public_node;
      plan = packSlots();
    }
    if (held) {
      if (i <= normal) {
        heldFront = true;
      } else {
        heldRear = true;
      }
    }
    batch.addBool(due);
    if (due) {
      if (i < kSlotsInWord) low |= std::uint64_t(1) << i;
      if (wideSet) wideSet->set(i, true);
      link->dirty.set(i, false);
      TVex_BatchWriter writer = plan ? planFor(plan, i, r).writer : nullptr;
      if (writer) {
        bits += writer(r, batch);
      } else {
        TVex_BitStream* stream = batch.stream();
        std::uint32_t before = stream->getBitCount();
        r->packData(stream);
        bits += stream->getBitCount() - before;
      }
      if (last) *last = now;
      sent = true;
    }
    if (i == normal && frontEnds()) break;
  }
  if (gone) return sent;
  if (sent && !link->inflight_sets.pushBack(low, wideSet)) {
    // Without the record a loss of this packet marks nothing again; send
    // the items once more instead.
    log(TVEX_LOG_ERROR, nullptr, "out of memory");
    for (std::uint16_t i = 0; i < replicators_size && i < kTrackedSlots; ++i) {
      if (tvexSlotSent(low, wideSet, i)) markSlotDirty(link, i);
    }
  }
  // An item held back keeps its part marked, so it goes out once its delay
  // allows without waiting for another change.
  link->flags = static_cast<std::uint16_t>(link->flags & ~(TVEX_CONNSTATE_DIRTY | TVEX_CONNSTATE_REARDIRTY));
  if (heldFront) link->flags |= TVEX_CONNSTATE_DIRTY;
  if (heldRear) link->flags |= TVEX_CONNSTATE_REARDIRTY;
  if (heldFront || heldRear) listForWork(link);
  return sent;
}

bool TVex_Node_Private::tableIntact() const {
  std::uint32_t present = 0;
  for (std::uint16_t i = 0; i < replicators_size; ++i) {
    if (replicators[i]) ++present;
  }
  return present == replicator_count;
}

bool TVex_Node_Private::unpackReplicatorData(TVex_Node_ConnState* link, TVex_BitStream* stream, bool allow,
                                             std::uint32_t& bits, std::uint32_t estimatedSendTime) {
  if (!link || !stream) return false;
  // A record whose node is gone lost the application's replicators: their
  // bits cannot be read past, so the rest of the packet cannot be trusted.
  if (isDetached() && !tableIntact()) {
    TVEX_LOG_LIMITED(link, log(TVEX_LOG_VERBOSE, nullptr, "replicator data for a removed node cannot be read"));
    return false;
  }
  const std::uint32_t cid = link->connection_id;
  const std::uint32_t serial = link->serial;
  const bool storeAny = allow && !isDetached() && public_node;
  if (storeAny) ++pack_version;
  TVex_PeekScope peek(stream);
  for (std::uint16_t i = 0; i < replicators_size; ++i) {
    TVex_ReplicatorBasic* r = asBasic(replicators[i]);
    if (!r) continue;
    bool sentFlag = stream->getBool();
    if (stream->hasReadFailed()) return false;
    if (sentFlag) {
      const TVex_ReplicatorSetup* setup = r->getSetup();
      bool store = storeAny && mayReceive(link, setup);
      if (store && replication_interceptor && hasRepFlag(setup, TVEX_REPFLAG_USEINTERCEPTOR)) {
        TVex_NodeReplicationInterceptor* interceptor = replication_interceptor;
        store = interceptor->beforeIncomingItem(public_node, cid, link->remote_role, r, estimatedSendTime);
        peek.endItem();
        // The hook ended the node or its link: the replicator may be gone.
        if (isDetached() || findLink(cid, serial) != link) return false;
      }
      std::uint32_t before = readBits(stream);
      r->unpackData(stream, store, estimatedSendTime);
      bits += readBits(stream) - before;
      // A short read returned zeros: nothing after it may be stored.
      if (stream->hasReadFailed()) return false;
      if (store && isAuthority() && !hasRepFlag(setup, TVEX_REPFLAG_ONLYONCE) && r->checkState()) {
        TVex_ReplicatorAccess::addFlags(r, TVEX_REPLICATOR_CHANGED);
        markSlotDirtyEverywhere(i);
      }
    }
    if (i == replicator_normal_count) {
      bool rear = stream->getBool();
      if (stream->hasReadFailed()) return false;
      if (!rear) break;
    }
  }
  noteReceived(TarnVex::getTime());
  return true;
}

void TVex_Node_Private::onReplicatorDataLost(std::uint32_t cid, std::uint32_t linkSerial, const BitArray& lost) {
  TVex_Node_ConnState* link = findLinkState(cid);
  if (!link || link->serial != linkSerial) {
    logLevelMessage(TVEX_LOG_WARNING, "TVex_Node(): handle lost data, connection unknown: %d", static_cast<int>(cid));
    return;
  }
  link->inflight_sets.popFront();
  // What a later packet still in flight carries is newer than what was lost.
  std::uint32_t later[kTrackedSlots / 32] = {};
  link->inflight_sets.unite(later);
  for (std::uint16_t i = 0; i < replicators_size && i < kTrackedSlots; ++i) {
    if (!lost.get(i) || link->dirty.get(i) || (later[i / 32] >> (i % 32)) & 1u) continue;
    markSlotDirty(link, i);
    // No minimum delay holds the resend.
    if (std::uint32_t* last = link->lastUpdateSlot(i)) *last = 0;
  }
}

void TVex_Node_Private::onReplicatorDataAcked(std::uint32_t cid, std::uint32_t linkSerial) {
  TVex_Node_ConnState* link = findLinkState(cid);
  if (!link || link->serial != linkSerial) return;
  link->inflight_sets.popFront();
}

void TVex_Node_Private::processReplicators(std::uint32_t time) {
  for (std::uint16_t i = 0; i < replicators_size && public_node; ++i) {
    TVex_Replicator* r = replicators[i];
    if (r && (r->getFlags() & TVEX_REPLICATOR_NEEDSPROCESS)) r->Process(role, time);
  }
}
