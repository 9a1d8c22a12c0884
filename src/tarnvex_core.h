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

// True while a log file or callback is set (relaxed: a line racing a change
// of targets is checked again under the log lock).
extern std::atomic<bool> g_logHasTarget;

// True when a line of this level would reach a target. Every log call checks
// it before it formats anything, so a line below the level costs no work.
// A plain logMessage line counts as level 0.
inline bool tvexLogWanted(int level) {
  if (!g_logHasTarget.load(std::memory_order_relaxed)) return false;
  std::uint8_t current = g_logLevel.load(std::memory_order_relaxed);
  return !((current == 0 && level <= 1) || (current == 1 && level == 1));
}

void logMessage(const char* format, ...) TVEX_PRINTF(1, 2);
void logLevelMessage(int level, const char* format, ...) TVEX_PRINTF(2, 3);
[[noreturn]] void fatalError(const char* format, ...) TVEX_PRINTF(1, 2);

// Sets the log targets under the log lock. Empty or null name: no file.
void tvexSetLogTargets(const char* fileName, void (*callback)(const char*));

// Rate limit of lines a remote peer can trigger. Each use of the macros below
// is a kind of line of its own: in every window at most kLogLinesPerOwner of
// its lines go out per owner (a connection, a node's link, null where there
// is none) and kLogLinesPerKind for all owners together. A line that goes out
// after some were held back ends in " [N similar lines suppressed]".
constexpr std::uint32_t kLogWindowMs = 1000;
constexpr std::uint16_t kLogLinesPerOwner = 3;
constexpr std::uint16_t kLogLinesPerKind = 10;
// Owners a kind tells apart in one window; more share the kind's own limit.
constexpr int kLogOwnerSlots = 8;

// Static storage only (zero-initialised); its fields belong to the log lock.
struct TVex_LogKind {
  struct Slot {
    const void* owner;
    std::uint32_t windowStart;
    std::uint16_t lines;
    bool used;
  };
  Slot slots[kLogOwnerSlots];
  std::uint32_t windowStart;
  std::uint16_t lines;
  bool started;
  std::uint32_t epoch;  // state older than tvexResetLogLimitsForTesting is dropped
  std::atomic<std::uint32_t> suppressed;  // since the last line of the kind went out
};

// Decides whether one line of a kind goes out; open for the duration of the
// log call it guards, so the line it lets through carries the suppressed
// count. A line the level or the targets then filter out gives its place back.
class TVex_LogGate {
 public:
  TVex_LogGate(TVex_LogKind* kind, const void* owner);
  ~TVex_LogGate();
  TVex_LogGate(const TVex_LogGate&) = delete;
  TVex_LogGate& operator=(const TVex_LogGate&) = delete;
  bool isOpen() const { return m_open; }

  // Called with the log lock held by the line being written on this
  // thread: the count to append for the first line inside an open gate,
  // else 0.
  static std::uint32_t takeSuppressedForLine();

 private:
  TVex_LogKind* m_kind;
  TVex_LogKind::Slot* m_slot;
  std::uint32_t m_kindWindow;
  std::uint32_t m_slotWindow;
  TVex_LogGate* m_outer;
  bool m_open;
  bool m_written;
};

// The end of a line written after others of its kind were held back; empty
// when none were. For readers that keep a limit of their own.
struct TVex_LogSuffix {
  char text[48] = "";
  void set(std::uint32_t suppressed);
};

// Counts a line of the kind as suppressed without trying it.
inline void tvexLogCountSuppressed(TVex_LogKind* kind) { kind->suppressed.fetch_add(1, std::memory_order_relaxed); }

// Runs `call` (one log call) when the limit of this kind lets it through.
#define TVEX_LOG_LIMITED(owner, call)                   \
  do {                                                  \
    static TVex_LogKind tvexKind_;                      \
    TVex_LogGate tvexGate_(&tvexKind_, (owner));        \
    if (tvexGate_.isOpen()) { call; }                   \
  } while (0)

// For a reader that may meet many bad entries in one packet: `counter`, a
// local of the reader set to 0 before the packet, lets the packet's first
// line try the limit and only counts the rest as suppressed.
#define TVEX_LOG_LIMITED_ONCE(counter, owner, call)      \
  do {                                                  \
    static TVex_LogKind tvexKind_;                      \
    if ((counter)++ == 0) {                             \
      TVex_LogGate tvexGate_(&tvexKind_, (owner));      \
      if (tvexGate_.isOpen()) { call; }                 \
    } else {                                            \
      tvexLogCountSuppressed(&tvexKind_);               \
    }                                                   \
  } while (0)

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
// Test seam: every kind of limited line starts afresh, so a test that feeds
// one bad input after another, with the clock standing still, sees each line.
void tvexResetLogLimitsForTesting();

#endif
