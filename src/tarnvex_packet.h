// One datagram on its way through the library: its bits, where it comes
// from, where it goes, when it arrived, and the marks sockets, control and
// connection leave on it. Whoever holds the pointer owns the packet.
//
// Packets, their streams and the small records of a connection's data path
// are recycled while a library object exists: each kind keeps a bounded
// free list of what it gave back, filled through the library's memory
// functions and emptied when the library object goes (tvexDrainPools).
// Without a library object everything is allocated and freed directly.
//
// Each thread keeps a small bounded cache of each kind in front of the
// shared lists, so that the lock is taken only to move a batch; a thread
// hands its cache back when it ends.
#ifndef TARNVEX_PACKET_H
#define TARNVEX_PACKET_H

#include <cstddef>
#include <cstdint>

#include "tarnvex/tarnvex_address.h"
#include "tarnvex/tarnvex_bitstream.h"
#include "tarnvex/tarnvex_export.h"

// Values of TVex_Packet::m_broadcast.
enum {
  TVEX_PACKET_ORDINARY = 0,
  TVEX_PACKET_DISCOVERREQUEST = 1,
  TVEX_PACKET_DISCOVERREPLY = 2
};

// The kinds of fixed-size records with a free list of their own.
enum eTVex_PoolKind {
  eTVex_PoolPacket = 0,
  eTVex_PoolQueued,
  eTVex_PoolAppData,
  eTVex_PoolHold,
  eTVex_PoolStream,  // bit stream objects
  // Stream buffers by size class (see tvexBufferTake).
  eTVex_PoolBuffer64,
  eTVex_PoolBuffer128,
  eTVex_PoolBuffer256,
  eTVex_PoolBuffer512,
  eTVex_PoolBuffer1024,
  eTVex_PoolKinds
};

// Blocks of one kind; size must be the same on every call for a kind.
void* tvexPoolTake(eTVex_PoolKind kind, std::size_t size) noexcept;
void tvexPoolGive(eTVex_PoolKind kind, void* block) noexcept;

// A stream buffer of at least size bytes: while a library object exists, a
// recycled one of the smallest size class that holds it (or a new one of
// that class); otherwise, and above the largest class, exactly size bytes.
// *bytes is set to what the buffer holds. Freed with tvexFree.
void* tvexBufferTake(std::uint32_t size, std::uint16_t* bytes) noexcept;

// Hands the calling thread's cache back to the shared lists (or to the
// memory functions when no library object exists); for a thread that is
// about to end.
void tvexPoolsThreadDone() noexcept;

// Class operators taking a class's blocks from its kind's free list.
#define TVEX_DECLARE_POOLED_ALLOCATORS                          \
  static void* operator new(std::size_t size) noexcept;         \
  static void operator delete(void* p) noexcept;                \
  static void* operator new(std::size_t, void* where) noexcept { return where; } \
  static void operator delete(void*, void*) noexcept {}

#define TVEX_DEFINE_POOLED_ALLOCATORS(Class, kind)                                            \
  void* Class::operator new(std::size_t size) noexcept { return tvexPoolTake(kind, size); } \
  void Class::operator delete(void* p) noexcept { tvexPoolGive(kind, p); }

// Recycled streams, by capacity. A stream taken reads and writes as a new
// one whose budget is the size asked for (its capacity is at least that, so
// writing up to the budget never grows it); fatal when none can be had.
class TVex_StreamPool {
 public:
  static TVex_BitStream* take(std::uint16_t size);
  // A stream holding a copy of src's written bits, with capacity for
  // just those (the read position at the start).
  static TVex_BitStream* copyOf(const TVex_BitStream* src);
  // Deletes the stream when there is no room for it or no library object.
  static void give(TVex_BitStream* stream);
  // Makes a stream read and write as a new one with this budget, in place.
  static void renew(TVex_BitStream* stream, std::uint16_t budget) { stream->reuse(budget); }
  // Puts the stream's buffer and object on their free lists, where new
  // streams the application makes find them; for streams no list keeps.
  static void dismantle(TVex_BitStream* stream);

 private:
  // Of class c's capacity (or size bytes for c < 0), with this budget.
  static TVex_BitStream* takeClass(int c, std::uint16_t size, std::uint16_t budget);
};

// Frees everything the shared lists and the calling thread's cache hold;
// while no library object exists they stay empty.
void tvexDrainPools();

// What the shared lists and the calling thread's cache hold now, for tests:
// blocks of every kind, and streams.
std::uint32_t tvexPooledBlocks();
std::uint32_t tvexPooledStreams();

class TVex_Packet {
 public:
  TVEX_DECLARE_POOLED_ALLOCATORS

  // Takes the stream over (null: a packet without data).
  explicit TVex_Packet(TVex_BitStream* stream);
  // A new stream whose byte budget is size; fatal when it cannot be had.
  explicit TVex_Packet(std::uint16_t size);
  // Gives the stream back, not m_header: that belongs to whoever set it.
  ~TVex_Packet();

  // One owner: a copy would delete the stream twice.
  TVex_Packet(const TVex_Packet&) = delete;
  TVex_Packet& operator=(const TVex_Packet&) = delete;

  TVex_BitStream* getData() const { return m_stream; }
  // Serialised size of the stream; 0 without one.
  std::uint16_t getSize() const { return m_stream ? m_stream->getSizeHint() : 0; }
  TVex_Address* getSourceAddress() { return &m_source; }
  TVex_Address* getDestinationAddress() { return &m_destination; }
  void setSourceAddress(const TVex_Address& a) { m_source = a; }
  void setDestinationAddress(const TVex_Address& a) { m_destination = a; }
  std::uint32_t getTime() const { return m_time; }
  void setTime(std::uint32_t ms) { m_time = ms; }

  TVex_BitStream* m_stream;
  // Header of an outgoing packet whose sequence header is deferred; not
  // owned by the packet.
  TVex_BitStream* m_header;
  TVex_Address m_source;
  TVex_Address m_destination;
  std::uint32_t m_time;         // ms: arrival, or due time under simulated lag
  std::int32_t m_broadcast;     // TVEX_PACKET_*
  std::uint16_t m_replyPort;    // received discover request: the listener's reply port
  std::int32_t m_kind;          // connection packet kind: 1 sequenced, 2 unsequenced
  std::int32_t m_packetType;    // connection packet type 1 to 11
};

#endif
