// Replication of basic replicators between the two ends of a link: who may
// send what to whom, the record a packet keeps of what it carried, and the
// control's per-step calls into every node.
//
// The node record's own operations (change detection, packing, unpacking,
// loss and acknowledgement) are members of TVex_Node_Private and live in
// tarnvex_node_replication.cpp.
#ifndef TARNVEX_NODE_REPLICATION_H
#define TARNVEX_NODE_REPLICATION_H

#include <cstdint>

#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_types.h"
#include "tarnvex_bitarray.h"
#include "tarnvex_deque.h"

class TVex_NodeRegistry;
class TVex_ReplicatorBasic;

// Bits bound for a stream, gathered so that flags written one at a time
// cost one stream call per 32 bits instead of one each. The stream takes
// bits least significant first, so the gathered word lands exactly as the
// single bits would. Whoever writes to or measures the stream directly
// flushes first (stream() does); an entry taken back discards.
class TVex_BitBatch {
 public:
  explicit TVex_BitBatch(TVex_BitStream* stream) : m_stream(stream), m_bits(0), m_count(0), m_record(nullptr) {}
  TVex_BitBatch(const TVex_BitBatch&) = delete;
  TVex_BitBatch& operator=(const TVex_BitBatch&) = delete;

  __attribute__((always_inline)) void addBool(bool v) { addInt(v ? 1u : 0u, 1); }
  // Bits 0..n-1 of v, n from 1 to 32.
  __attribute__((always_inline)) void addInt(std::uint32_t v, std::uint8_t n) {
    const std::uint64_t mask = (std::uint64_t(1) << n) - 1u;
    m_bits |= (std::uint64_t(v) & mask) << m_count;
    m_count = std::uint8_t(m_count + n);
    if (m_count >= 32) spill();
  }
  void flush() {
    if (m_count == 0) return;
    m_stream->addInt(std::uint32_t(m_bits), m_count);
    if (m_record) m_record->append(std::uint32_t(m_bits), m_count);
    m_bits = 0;
    m_count = 0;
  }
  void discard() {
    m_bits = 0;
    m_count = 0;
  }
  // The stream, with everything gathered written.
  TVex_BitStream* stream() {
    flush();
    return m_stream;
  }

  // A copy of bits as they go to the stream, so that a run of them can be
  // written again elsewhere; a run longer than kWords words is not kept.
  struct Record {
    static constexpr std::uint32_t kWords = 8;
    std::uint64_t words[kWords];
    std::uint32_t count;  // bits kept
    bool overflow;        // more came than fit
    void clear() {
      count = 0;
      overflow = false;
    }
    void append(std::uint32_t v, std::uint32_t n);
  };
  // From here on (everything gathered written first) the bits also go into
  // record, until the next startRecord(nullptr).
  void startRecord(Record* record) {
    flush();
    m_record = record;
  }
  // Writes the bits a record kept. Its whole words go straight to the
  // stream, 64 bits at a time past addInt's mask, count and record test,
  // each carrying the gathered bits in front: word by word through addInt,
  // the copy took 13% of a 20-client output step.
  void addRecord(const Record& record) {
    const std::uint32_t whole = record.count >> 6;
    for (std::uint32_t k = 0; k < whole; ++k) {
      const std::uint64_t r = record.words[k];
      m_stream->appendWord(m_bits | (r << m_count));
      // The word's top m_count bits (none when m_count is 0) wait for the next.
      m_bits = (r >> 1) >> (63u - m_count);
    }
    std::uint32_t rest = record.count & 63u;
    if (rest == 0) return;
    std::uint64_t r = record.words[whole];
    if (rest > 32) {
      addInt(std::uint32_t(r), 32);
      r >>= 32;
      rest -= 32;
    }
    addInt(std::uint32_t(r), std::uint8_t(rest));
  }

 private:
  // Once per 32 bits.
  void spill() {
    m_stream->addInt(std::uint32_t(m_bits), 32);
    if (__builtin_expect(m_record != nullptr, 0)) m_record->append(std::uint32_t(m_bits), 32);
    m_bits >>= 32;
    m_count = std::uint8_t(m_count - 32);
  }
  TVex_BitStream* m_stream;
  std::uint64_t m_bits;
  std::uint8_t m_count;
  Record* m_record;
};

// Writes a basic replicator's data into a batch, exactly the bits its
// packData would write to the stream, and returns how many.
typedef std::uint32_t (*TVex_BatchWriter)(TVex_ReplicatorBasic* replicator, TVex_BitBatch& batch);
// The writer for the replicator's exact class (the library's numeric
// replicators have one); null for every other class, subclasses included,
// which pack through the stream. Compares classes: look it up once per
// replicator, not per packet.
TVex_BatchWriter tvexBatchWriterFor(const TVex_ReplicatorBasic* replicator);

// Whether data with these rules (TVEX_RULE_*) flows from a node in role
// from to its copy in role to: authority to proxy, authority to owner,
// owner to authority. A proxy never sends.
bool tvexRulesAllow(eTVex_NodeRole from, eTVex_NodeRole to, std::uint8_t rules);
// The one rule (TVEX_RULE_*) of that direction; 0 when none exists.
std::uint8_t tvexRuleFor(eTVex_NodeRole from, eTVex_NodeRole to);

// Slots of a table below this index are sent in a word; a wider table's
// sets also keep a whole BitArray beside it.
constexpr int kSlotsInWord = 64;

// The slots of a node's table one packet carried on one link: bit i of low
// for slot i below kSlotsInWord. With wide, the whole set (every slot) is
// the BitArray its owner keeps beside, in the same order. A word rather
// than a BitArray per entry: a packet carries many entries and each is
// also in flight on its link.
struct SentSlots {
  std::uint64_t low;
  bool wide;
};

// Whether slot i is in the set (wideSet: its BitArray when wide, else null).
inline bool tvexSlotSent(std::uint64_t low, const BitArray* wideSet, int i) {
  if (wideSet) return wideSet->get(i);
  return i < kSlotsInWord && ((low >> i) & 1u) != 0;
}

// A link's sets of the packets still in flight, oldest first.
class TVex_InflightSlots {
 public:
  std::int32_t getCount() const { return m_sets.getCount(); }
  // wideSet: the whole set, for a table wider than a word (copied); false
  // when out of memory (nothing added).
  bool pushBack(std::uint64_t low, const BitArray* wideSet) {
    if (wideSet) return pushWide(low, *wideSet);
    SentSlots* set = m_sets.addBack();
    if (!set) return false;
    set->low = low;
    set->wide = false;
    return true;
  }
  void popFront();
  void popBack();
  // ORs every set into words (BitArray::kBits / 32 of them, BitArray's layout).
  void unite(std::uint32_t* words) const;

 private:
  bool pushWide(std::uint64_t low, const BitArray& wideSet);
  DEQUE<SentSlots> m_sets;
  DEQUE<BitArray> m_wide;
};

// Left with a data packet for every node whose replicator data it carried.
// The node is named by local id and registration serial, its link by its
// serial; with slots.wide the packet record holds the whole set beside.
struct SentReplicatorSet {
  std::uint32_t node_id;
  std::uint32_t node_serial;
  std::uint32_t link_serial;
  SentSlots slots;
};

// The control's replicator step: Process on every replicator that asks for
// it, in every registered node that still has its node object.
void tvexProcessNodeReplicators(TVex_NodeRegistry* registry, std::uint32_t time);
// The first half of the output step's node pass: change detection in every
// registered node.
void tvexCheckNodeReplicatorStates(TVex_NodeRegistry* registry);

#endif
