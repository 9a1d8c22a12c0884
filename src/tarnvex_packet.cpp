#include "tarnvex_packet.h"

#include "tarnvex_core.h"
#include "tarnvex_platform.h"

namespace {

struct FreeBlock {
  FreeBlock* next;
};

// Bounds of the free lists: what a burst leaves behind beyond them goes back
// to the memory functions at once.
constexpr std::uint32_t kBlocksPerKind = 2048;
constexpr int kStreamClasses = 5;
constexpr std::uint16_t kClassCapacity[kStreamClasses] = {64, 128, 256, 512, 1024};
constexpr std::uint32_t kStreamBytesPerClass = 256u * 1024u;
constexpr std::uint32_t kMaxStreamsPerClass = kStreamBytesPerClass / 64u;

struct Pools {
  FreeBlock* blocks[eTVex_PoolKinds];
  std::uint32_t blockCount[eTVex_PoolKinds];
  TVex_BitStream* streams[kStreamClasses][kMaxStreamsPerClass];
  std::uint32_t streamCount[kStreamClasses];
};

Pools g_pools;

// Taken by the reader thread (received packets) and the application's.
tvex_platform::MutexHandle* poolLock() {
  static tvex_platform::MutexHandle lock;
  static bool created = tvex_platform::mutexCreate(&lock);
  (void)created;
  return &lock;
}

// The free lists are in use only while a library object exists, so that
// they are empty whenever none does.
bool poolsOpen() { return g_private.load(std::memory_order_acquire) != nullptr; }

std::uint32_t streamLimit(int c) { return kStreamBytesPerClass / kClassCapacity[c]; }

// The smallest class that holds size bytes; -1 above the largest.
int classFor(std::uint32_t size) {
  for (int c = 0; c < kStreamClasses; ++c) {
    if (size <= kClassCapacity[c]) return c;
  }
  return -1;
}

// The largest class a buffer of this capacity serves; -1 when it is below
// the smallest or too large to keep.
int classOfCapacity(std::uint32_t capacity) {
  if (capacity > 2u * kClassCapacity[kStreamClasses - 1]) return -1;
  for (int c = kStreamClasses - 1; c >= 0; --c) {
    if (capacity >= kClassCapacity[c]) return c;
  }
  return -1;
}

}  // namespace

void* tvexPoolTake(eTVex_PoolKind kind, std::size_t size) noexcept {
  if (poolsOpen()) {
    tvex_platform::mutexLock(poolLock());
    FreeBlock* b = g_pools.blocks[kind];
    if (b) {
      g_pools.blocks[kind] = b->next;
      --g_pools.blockCount[kind];
    }
    tvex_platform::mutexUnlock(poolLock());
    if (b) return b;
  }
  return tvexAlloc(size < sizeof(FreeBlock) ? sizeof(FreeBlock) : size);
}

void tvexPoolGive(eTVex_PoolKind kind, void* block) noexcept {
  if (!block) return;
  if (poolsOpen()) {
    bool kept = false;
    tvex_platform::mutexLock(poolLock());
    if (g_pools.blockCount[kind] < kBlocksPerKind) {
      FreeBlock* b = static_cast<FreeBlock*>(block);
      b->next = g_pools.blocks[kind];
      g_pools.blocks[kind] = b;
      ++g_pools.blockCount[kind];
      kept = true;
    }
    tvex_platform::mutexUnlock(poolLock());
    if (kept) return;
  }
  tvexFree(block);
}

TVex_BitStream* TVex_StreamPool::takeClass(int c, std::uint16_t size, std::uint16_t budget) {
  TVex_BitStream* s = nullptr;
  if (c >= 0 && poolsOpen()) {
    tvex_platform::mutexLock(poolLock());
    if (g_pools.streamCount[c] > 0) s = g_pools.streams[c][--g_pools.streamCount[c]];
    tvex_platform::mutexUnlock(poolLock());
  }
  if (!s) {
    s = new TVex_BitStream(c >= 0 ? kClassCapacity[c] : size);
    if (!s) fatalError("TVex_Packet:: out of memory");
  }
  s->reuse(budget);
  return s;
}

TVex_BitStream* TVex_StreamPool::take(std::uint16_t size) { return takeClass(classFor(size), size, size); }

TVex_BitStream* TVex_StreamPool::copyOf(const TVex_BitStream* src) {
  std::uint32_t bytes = (src->getBitCount() + 7u) / 8u;
  TVex_BitStream* s = takeClass(classFor(bytes), std::uint16_t(bytes), src->getBudget());
  s->addBitStream(src, false);
  return s;
}

void TVex_StreamPool::give(TVex_BitStream* stream) {
  if (!stream) return;
  int c = classOfCapacity(stream->capacity());
  if (c >= 0 && poolsOpen()) {
    bool kept = false;
    tvex_platform::mutexLock(poolLock());
    if (g_pools.streamCount[c] < streamLimit(c)) {
      g_pools.streams[c][g_pools.streamCount[c]++] = stream;
      kept = true;
    }
    tvex_platform::mutexUnlock(poolLock());
    if (kept) return;
  }
  delete stream;
}

void tvexDrainPools() {
  tvex_platform::mutexLock(poolLock());
  for (int k = 0; k < eTVex_PoolKinds; ++k) {
    while (FreeBlock* b = g_pools.blocks[k]) {
      g_pools.blocks[k] = b->next;
      tvexFree(b);
    }
    g_pools.blockCount[k] = 0;
  }
  for (int c = 0; c < kStreamClasses; ++c) {
    while (g_pools.streamCount[c] > 0) delete g_pools.streams[c][--g_pools.streamCount[c]];
  }
  tvex_platform::mutexUnlock(poolLock());
}

std::uint32_t tvexPooledBlocks() {
  tvex_platform::mutexLock(poolLock());
  std::uint32_t n = 0;
  for (int k = 0; k < eTVex_PoolKinds; ++k) n += g_pools.blockCount[k];
  tvex_platform::mutexUnlock(poolLock());
  return n;
}

std::uint32_t tvexPooledStreams() {
  tvex_platform::mutexLock(poolLock());
  std::uint32_t n = 0;
  for (int c = 0; c < kStreamClasses; ++c) n += g_pools.streamCount[c];
  tvex_platform::mutexUnlock(poolLock());
  return n;
}

TVEX_DEFINE_POOLED_ALLOCATORS(TVex_Packet, eTVex_PoolPacket)

TVex_Packet::TVex_Packet(TVex_BitStream* stream)
    : m_stream(stream), m_header(nullptr), m_time(0), m_broadcast(TVEX_PACKET_ORDINARY), m_replyPort(0), m_kind(0),
      m_packetType(0) {}

TVex_Packet::TVex_Packet(std::uint16_t size) : TVex_Packet(static_cast<TVex_BitStream*>(nullptr)) {
  m_stream = TVex_StreamPool::take(size);
}

TVex_Packet::~TVex_Packet() {
  TVex_StreamPool::give(m_stream);
  m_stream = nullptr;
}
