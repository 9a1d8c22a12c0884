#include "tarnvex_packet.h"

#include "tarnvex_core.h"
#include "tarnvex_platform.h"

namespace {

struct FreeBlock {
  FreeBlock* next;
};

// Bounds of the shared lists: what a burst leaves behind beyond them goes
// back to the memory functions at once.
constexpr std::uint32_t kBlocksPerKind = 2048;
constexpr std::uint32_t kBufferBytesPerKind = 512u * 1024u;
constexpr int kStreamClasses = 5;
constexpr std::uint16_t kClassCapacity[kStreamClasses] = {64, 128, 256, 512, 1024};
constexpr eTVex_PoolKind kBufferKind[kStreamClasses] = {eTVex_PoolBuffer64, eTVex_PoolBuffer128, eTVex_PoolBuffer256,
                                                       eTVex_PoolBuffer512, eTVex_PoolBuffer1024};
constexpr std::uint32_t kStreamBytesPerClass = 256u * 1024u;
constexpr std::uint32_t kMaxStreamsPerClass = kStreamBytesPerClass / 64u;
// Bounds of a thread's cache, and how much moves between it and the shared
// lists at once: one lock per batch.
constexpr std::uint32_t kCacheBlocks = 64;
constexpr std::uint32_t kBlockBatch = 32;
constexpr std::uint32_t kCacheStreams = 32;
constexpr std::uint32_t kStreamBatch = 16;

struct Pools {
  FreeBlock* blocks[eTVex_PoolKinds];
  std::uint32_t blockCount[eTVex_PoolKinds];
  TVex_BitStream* streams[kStreamClasses][kMaxStreamsPerClass];
  std::uint32_t streamCount[kStreamClasses];
};

Pools g_pools;

// Taken by the reader thread (received packets) and the application's, only
// to move a batch between a thread's cache and the shared lists.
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

std::uint32_t blockLimit(int kind) {
  for (int c = 0; c < kStreamClasses; ++c) {
    if (kind == kBufferKind[c]) return kBufferBytesPerKind / kClassCapacity[c];
  }
  return kBlocksPerKind;
}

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

void freeChain(FreeBlock* b) {
  while (b) {
    FreeBlock* next = b->next;
    tvexFree(b);
    b = next;
  }
}

void deleteStreams(TVex_BitStream* const* streams, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) delete streams[i];
}

// Nothing is freed or deleted under the lock: a stream's delete gives its
// parts back through the caches, which may take the lock.
struct ThreadCache {
  FreeBlock* blocks[eTVex_PoolKinds] = {};
  std::uint32_t blockCount[eTVex_PoolKinds] = {};
  TVex_BitStream* streams[kStreamClasses][kCacheStreams] = {};
  std::uint32_t streamCount[kStreamClasses] = {};

  ~ThreadCache();

  // The first n blocks of a kind, out of the cache.
  FreeBlock* detach(int kind, std::uint32_t n) {
    FreeBlock* head = blocks[kind];
    FreeBlock* last = head;
    for (std::uint32_t i = 1; i < n && last->next; ++i) last = last->next;
    std::uint32_t moved = 0;
    for (FreeBlock* b = head; b != last->next; b = b->next) ++moved;
    blocks[kind] = last->next;
    blockCount[kind] -= moved;
    last->next = nullptr;
    return head;
  }

  void refillBlocks(int kind) {
    tvex_platform::mutexLock(poolLock());
    for (std::uint32_t i = 0; i < kBlockBatch && g_pools.blocks[kind]; ++i) {
      FreeBlock* b = g_pools.blocks[kind];
      g_pools.blocks[kind] = b->next;
      --g_pools.blockCount[kind];
      b->next = blocks[kind];
      blocks[kind] = b;
      ++blockCount[kind];
    }
    tvex_platform::mutexUnlock(poolLock());
  }

  // Moves n of a kind to the shared list, freeing what finds no room there.
  void spillBlocks(int kind, std::uint32_t n) {
    if (!blocks[kind] || n == 0) return;
    FreeBlock* chain = detach(kind, n);
    std::uint32_t limit = blockLimit(kind);
    tvex_platform::mutexLock(poolLock());
    while (chain && g_pools.blockCount[kind] < limit) {
      FreeBlock* b = chain;
      chain = b->next;
      b->next = g_pools.blocks[kind];
      g_pools.blocks[kind] = b;
      ++g_pools.blockCount[kind];
    }
    tvex_platform::mutexUnlock(poolLock());
    freeChain(chain);
  }

  void refillStreams(int c) {
    tvex_platform::mutexLock(poolLock());
    while (streamCount[c] < kStreamBatch && g_pools.streamCount[c] > 0) {
      streams[c][streamCount[c]++] = g_pools.streams[c][--g_pools.streamCount[c]];
    }
    tvex_platform::mutexUnlock(poolLock());
  }

  void spillStreams(int c, std::uint32_t n) {
    if (n > streamCount[c]) n = streamCount[c];
    TVex_BitStream* moving[kCacheStreams];
    for (std::uint32_t i = 0; i < n; ++i) moving[i] = streams[c][--streamCount[c]];
    std::uint32_t kept = 0;
    tvex_platform::mutexLock(poolLock());
    while (kept < n && g_pools.streamCount[c] < streamLimit(c)) {
      g_pools.streams[c][g_pools.streamCount[c]++] = moving[kept++];
    }
    tvex_platform::mutexUnlock(poolLock());
    for (std::uint32_t i = kept; i < n; ++i) TVex_StreamPool::dismantle(moving[i]);
  }

  // Everything to the shared lists, or freed when they are closed. Streams
  // first: deleting one gives its parts to the block caches.
  void handBack() {
    bool open = poolsOpen();
    for (int c = 0; c < kStreamClasses; ++c) {
      if (open) {
        spillStreams(c, streamCount[c]);
      } else {
        TVex_BitStream* held[kCacheStreams];
        std::uint32_t n = streamCount[c];
        for (std::uint32_t i = 0; i < n; ++i) held[i] = streams[c][i];
        streamCount[c] = 0;
        deleteStreams(held, n);
      }
    }
    for (int k = 0; k < eTVex_PoolKinds; ++k) {
      if (open) {
        spillBlocks(k, blockCount[k]);
      } else {
        FreeBlock* chain = blocks[k];
        blocks[k] = nullptr;
        blockCount[k] = 0;
        freeChain(chain);
      }
    }
  }

  bool holdsAnything() const {
    for (int k = 0; k < eTVex_PoolKinds; ++k) {
      if (blocks[k]) return true;
    }
    for (int c = 0; c < kStreamClasses; ++c) {
      if (streamCount[c]) return true;
    }
    return false;
  }
};

thread_local ThreadCache t_cache;
// Set once this thread's cache is destroyed: what the thread (say, a static
// library object at exit) does after that bypasses the cache.
thread_local bool t_cacheGone = false;
// The cache once this thread has one, until it goes: a plain pointer in the
// initial TLS block is reached without the call a shared library's
// thread_local objects cost on every use.
__thread ThreadCache* t_fastCache __attribute__((tls_model("initial-exec"))) = nullptr;

ThreadCache::~ThreadCache() {
  handBack();
  t_cacheGone = true;
  t_fastCache = nullptr;
}

// The cache, or null when it is gone or the lists are closed.
ThreadCache* openCache() {
  if (!poolsOpen()) return nullptr;
  if (ThreadCache* cache = t_fastCache) return cache;
  if (t_cacheGone) return nullptr;
  t_fastCache = &t_cache;
  return t_fastCache;
}

// With the lists closed a cache left from an earlier library object goes
// back to the memory functions on this thread's next use.
void closedUse() {
  if (!t_cacheGone && t_cache.holdsAnything()) t_cache.handBack();
}

}  // namespace

void* tvexPoolTake(eTVex_PoolKind kind, std::size_t size) noexcept {
  if (ThreadCache* cache = openCache()) {
    ThreadCache& tc = *cache;
    if (!tc.blocks[kind]) tc.refillBlocks(kind);
    if (FreeBlock* b = tc.blocks[kind]) {
      tc.blocks[kind] = b->next;
      --tc.blockCount[kind];
      return b;
    }
  } else {
    closedUse();
  }
  return tvexAlloc(size < sizeof(FreeBlock) ? sizeof(FreeBlock) : size);
}

void tvexPoolGive(eTVex_PoolKind kind, void* block) noexcept {
  if (!block) return;
  ThreadCache* cache = openCache();
  if (!cache) {
    closedUse();
    tvexFree(block);
    return;
  }
  ThreadCache& tc = *cache;
  if (tc.blockCount[kind] >= kCacheBlocks) tc.spillBlocks(kind, kBlockBatch);
  FreeBlock* b = static_cast<FreeBlock*>(block);
  b->next = tc.blocks[kind];
  tc.blocks[kind] = b;
  ++tc.blockCount[kind];
}

void* tvexBufferTake(std::uint32_t size, std::uint16_t* bytes) noexcept {
  int c = classFor(size);
  if (c < 0 || !poolsOpen()) {
    *bytes = std::uint16_t(size);
    return tvexAlloc(size);
  }
  *bytes = kClassCapacity[c];
  return tvexPoolTake(kBufferKind[c], kClassCapacity[c]);
}

// Stream objects from their own list when one is there; the application
// deletes its streams straight back to the memory functions.
void* TVex_BitStream::operator new(std::size_t size) noexcept {
  if (size != sizeof(TVex_BitStream) || !poolsOpen()) return tvexAlloc(size);
  return tvexPoolTake(eTVex_PoolStream, size);
}
void* TVex_BitStream::operator new[](std::size_t size) noexcept { return tvexAlloc(size); }
void TVex_BitStream::operator delete(void* p) noexcept { tvexFree(p); }
void TVex_BitStream::operator delete[](void* p) noexcept { tvexFree(p); }

void TVex_StreamPool::dismantle(TVex_BitStream* stream) {
  if (!poolsOpen()) {
    delete stream;
    return;
  }
  int c = classOfCapacity(stream->m_bufferBytes);
  if (stream->m_buffer) {
    if (c >= 0) {
      tvexPoolGive(kBufferKind[c], stream->m_buffer);
    } else {
      tvexFree(stream->m_buffer);
    }
  }
  stream->m_buffer = nullptr;
  stream->m_size = 0;
  stream->m_bufferBytes = 0;
  stream->~TVex_BitStream();
  tvexPoolGive(eTVex_PoolStream, stream);
}

void tvexPoolsThreadDone() noexcept {
  if (!t_cacheGone) t_cache.handBack();
}

TVex_BitStream* TVex_StreamPool::takeClass(int c, std::uint16_t size, std::uint16_t budget) {
  TVex_BitStream* s = nullptr;
  ThreadCache* cache = c >= 0 ? openCache() : nullptr;
  if (cache) {
    ThreadCache& tc = *cache;
    if (tc.streamCount[c] == 0) tc.refillStreams(c);
    if (tc.streamCount[c] > 0) s = tc.streams[c][--tc.streamCount[c]];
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
  int c = classOfCapacity(stream->m_bufferBytes);
  ThreadCache* cache = c >= 0 ? openCache() : nullptr;
  if (cache) {
    ThreadCache& tc = *cache;
    if (tc.streamCount[c] >= kCacheStreams) tc.spillStreams(c, kStreamBatch);
    tc.streams[c][tc.streamCount[c]++] = stream;
    return;
  }
  dismantle(stream);
}

void tvexDrainPools() {
  // The shared lists are taken out a part at a time and freed outside the lock.
  for (int c = 0; c < kStreamClasses; ++c) {
    if (!t_cacheGone) t_cache.spillStreams(c, t_cache.streamCount[c]);
    for (;;) {
      TVex_BitStream* held[kCacheStreams];
      std::uint32_t n = 0;
      tvex_platform::mutexLock(poolLock());
      while (n < kCacheStreams && g_pools.streamCount[c] > 0) held[n++] = g_pools.streams[c][--g_pools.streamCount[c]];
      tvex_platform::mutexUnlock(poolLock());
      if (n == 0) break;
      deleteStreams(held, n);
    }
  }
  for (int k = 0; k < eTVex_PoolKinds; ++k) {
    if (!t_cacheGone) t_cache.spillBlocks(k, t_cache.blockCount[k]);
    tvex_platform::mutexLock(poolLock());
    FreeBlock* chain = g_pools.blocks[k];
    g_pools.blocks[k] = nullptr;
    g_pools.blockCount[k] = 0;
    tvex_platform::mutexUnlock(poolLock());
    freeChain(chain);
  }
}

std::uint32_t tvexPooledBlocks() {
  std::uint32_t n = 0;
  for (int k = 0; k < eTVex_PoolKinds && !t_cacheGone; ++k) n += t_cache.blockCount[k];
  tvex_platform::mutexLock(poolLock());
  for (int k = 0; k < eTVex_PoolKinds; ++k) n += g_pools.blockCount[k];
  tvex_platform::mutexUnlock(poolLock());
  return n;
}

std::uint32_t tvexPooledStreams() {
  std::uint32_t n = 0;
  for (int c = 0; c < kStreamClasses && !t_cacheGone; ++c) n += t_cache.streamCount[c];
  tvex_platform::mutexLock(poolLock());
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
