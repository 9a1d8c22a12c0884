// Process-wide services of the library: memory functions, log, fatal errors,
// timeouts and the clock seam for tests. Internal: never installed.
#ifndef TARNVEX_CORE_H
#define TARNVEX_CORE_H

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "tarnvex/tarnvex_export.h"
#include "tarnvex/tarnvex_library.h"

class TarnVex_Private;

typedef void* (*TVex_AllocFunction)(std::uint32_t);
typedef void (*TVex_FreeFunction)(void*);

// Relaxed atomics: set by the application's thread, read by every library thread.
extern std::atomic<TVex_AllocFunction> g_memAlloc;
extern std::atomic<TVex_FreeFunction> g_memFree;
extern std::atomic<std::uint8_t> g_logLevel;
extern std::atomic<void (*)(const char*)> g_logCallback;
extern std::atomic<TarnVex_Private*> g_private;
extern std::atomic<std::uint32_t> g_connectionTimeout;  // ms, default 20000
extern std::atomic<std::uint32_t> g_resendTimeout;      // ms, default 4000

// Log levels of logLevelMessage.
enum {
  TVEX_LOG_INFO = 0,
  TVEX_LOG_VERBOSE = 1,
  TVEX_LOG_ERROR = 2,
  TVEX_LOG_WARNING = 3
};

void logMessage(const char* format, ...) TVEX_PRINTF(1, 2);
void logLevelMessage(int level, const char* format, ...) TVEX_PRINTF(2, 3);
[[noreturn]] void fatalError(const char* format, ...) TVEX_PRINTF(1, 2);

// Sets the log targets under the log lock. Empty or null name: no file.
void tvexSetLogTargets(const char* fileName, void (*callback)(const char*));

// Object allocation through the memory functions; null on failure, in which
// case no constructor runs.
template <class T, class... Args>
T* tvexNew(Args&&... args) noexcept {
  void* p = tvexAlloc(sizeof(T));
  if (!p) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void tvexDelete(T* p) noexcept {
  if (!p) return;
  p->~T();
  tvexFree(p);
}

// Test seam: added to every reading of the clock, so tests can cross the
// 2^32 ms wrap and run timeouts without waiting.
void tvexSetTimeOffsetForTesting(std::uint32_t offset);
std::uint32_t tvexGetTimeOffsetForTesting();
// Test seam: while held, the clock leaves out the real time that passes and
// moves only with the offset, so a test that times by the offset alone does
// not depend on how fast it runs.
void tvexHoldTimeForTesting(bool hold);

#endif
