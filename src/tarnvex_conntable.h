// Three indexes over a control's connections: by peer address, by connection
// id and by Tarn level. The table owns no connection.
#ifndef TARNVEX_CONNTABLE_H
#define TARNVEX_CONNTABLE_H

#include <cstdint>

#include "tarnvex_idhandler.h"
#include "tarnvex_list.h"

class TVex_Address;
class TVex_Connection;

// Chained hash multimap from a 32-bit hash to connections, growing and
// shrinking with its contents so that lookups stay expected constant time at
// any number of connections. Entries of one hash keep their insertion order.
class ConnectionHashIndex {
 public:
  explicit ConnectionHashIndex(std::uint32_t initialBuckets);
  ~ConnectionHashIndex();

  ConnectionHashIndex(const ConnectionHashIndex&) = delete;
  ConnectionHashIndex& operator=(const ConnectionHashIndex&) = delete;

  // False when the memory for the entry cannot be had.
  bool insert(std::uint32_t hash, TVex_Connection* c);
  // Removes c filed under hash; false when it is not there.
  bool remove(std::uint32_t hash, TVex_Connection* c);
  // Removes c under whatever hash it was filed; a walk over every entry.
  bool removeAnywhere(TVex_Connection* c);

  // The first entry filed under hash that matches, in insertion order.
  template <class Match>
  TVex_Connection* find(std::uint32_t hash, Match match) const {
    if (m_count == 0) return nullptr;
    for (std::int32_t i = m_heads[hash & m_mask]; i >= 0; i = m_entries[i].next) {
      const Entry& e = m_entries[i];
      if (e.hash == hash && match(e.connection)) return e.connection;
    }
    return nullptr;
  }

  std::uint32_t getCount() const { return m_count; }
  std::uint32_t getBucketCount() const { return m_mask + 1; }

 private:
  struct Entry {
    TVex_Connection* connection;
    std::uint32_t hash;
    std::int32_t next;  // next entry of the chain, -1 at its end
  };
  bool resize(std::uint32_t buckets);
  // Unlinks entry i, found behind *link, and fills its place with the last.
  void erase(std::int32_t* link, std::int32_t i);
  std::int32_t* linkTo(std::int32_t i);

  std::int32_t* m_heads;  // per bucket, first entry or -1
  Entry* m_entries;       // m_count used, dense
  std::uint32_t m_mask;   // buckets - 1, buckets a power of two
  std::uint32_t m_count;
  std::uint32_t m_capacity;
  std::uint32_t m_minBuckets;
};

class ConnectionTable {
 public:
  TVEX_DECLARE_ALLOCATORS

  // buckets: the connections expected at first; the table grows past it.
  explicit ConnectionTable(int buckets);
  ~ConnectionTable();

  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // With an address: the first connection whose peer equals it; without:
  // the connection with that id. Null when none matches.
  TVex_Connection* find(const TVex_Address* address, std::uint32_t id) const;
  void add(TVex_Connection* c);
  // The connection's peer address changed from oldAddress.
  void rekey(TVex_Connection* c, const TVex_Address& oldAddress);
  void remove(TVex_Connection* c);
  void setLevel(TVex_Connection* c, std::uint8_t level, bool isNew, bool removeOnly);
  // First element of the level's list, or null.
  LIST<TVex_Connection*>::Node* firstInLevel(std::uint8_t level) const;

  // Hash of an address, equal for addresses that compare equal.
  static std::uint32_t hashAddress(const TVex_Address& address);
  static std::uint32_t hashId(std::uint32_t id);

 private:
  LIST<TVex_Connection*>* levelList(std::uint8_t level) const;

  ConnectionHashIndex m_byAddress;
  ConnectionHashIndex m_byId;
  // Level to its LIST of connections, created on first use.
  IdHandler m_levels;
};

#endif
