// Three indexes over a control's connections: by peer address, by connection
// id and by Tarn level. The table owns no connection.
#ifndef TARNVEX_CONNTABLE_H
#define TARNVEX_CONNTABLE_H

#include <cstdint>

#include "tarnvex_array.h"
#include "tarnvex_idhandler.h"
#include "tarnvex_list.h"

class TVex_Address;
class TVex_Connection;

class ConnectionTable {
 public:
  TVEX_DECLARE_ALLOCATORS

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

 private:
  LIST<TVex_Connection*>& addressBucket(const TVex_Address& address) const;
  LIST<TVex_Connection*>& idBucket(std::uint32_t id) const;
  LIST<TVex_Connection*>* levelList(std::uint8_t level) const;

  int m_buckets;
  // Mutable: lookups hand out bucket references without changing anything.
  mutable ARRAY<LIST<TVex_Connection*>> m_byAddress;
  mutable ARRAY<LIST<TVex_Connection*>> m_byId;
  // Level to its LIST of connections, created on first use.
  IdHandler m_levels;
};

#endif
