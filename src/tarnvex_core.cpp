#include "tarnvex_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarnvex_platform.h"

namespace {
void* defaultAlloc(std::uint32_t size) { return std::malloc(size); }
void defaultFree(void* p) { std::free(p); }
}  // namespace

std::atomic<TVex_AllocFunction> g_memAlloc{&defaultAlloc};
std::atomic<TVex_FreeFunction> g_memFree{&defaultFree};
std::atomic<std::uint8_t> g_logLevel{1};
std::atomic<void (*)(const char*)> g_logCallback{nullptr};
std::atomic<TarnVex_Private*> g_private{nullptr};
std::atomic<std::uint32_t> g_connectionTimeout{20000};
std::atomic<std::uint32_t> g_resendTimeout{4000};
std::atomic<bool> g_logHasTarget{false};

namespace {

// The log targets and their lock live as long as the process: a library
// thread that logs while the library object is being destroyed must never
// reach freed memory, and exit() on any thread must find them intact.
// Nothing here has a destructor. The file name is a fixed buffer rather than
// a heap string for the same reason; it holds the longest path Linux opens.
constexpr std::size_t kLogFileNameSize = 4096;
char g_logFileName[kLogFileNameSize];
std::atomic<bool> g_logFileSet{false};
thread_local TVex_LogGate* t_openGate = nullptr;
std::uint32_t g_logLimitEpoch = 0;  // under the log lock

tvex_platform::MutexHandle* logLock() {
  static tvex_platform::MutexHandle lock;
  static bool created = tvex_platform::mutexCreate(&lock);
  (void)created;
  return &lock;
}

bool hasTarget() { return g_logHasTarget.load(std::memory_order_relaxed); }

// The log file stays open from its first line until the targets change.
// Under the log lock. A name that could not be opened is not tried again
// until the targets are set anew.
FILE* g_logFile = nullptr;
bool g_logFileFailed = false;

void closeLogFile() {
  if (g_logFile) std::fclose(g_logFile);
  g_logFile = nullptr;
  g_logFileFailed = false;
}

bool openLogFile() {
  if (!g_logFile && !g_logFileFailed) {
    g_logFile = std::fopen(g_logFileName, "a");
    g_logFileFailed = g_logFile == nullptr;
  }
  return g_logFile != nullptr;
}

bool writeLogFile(const char* line) {
  return std::fputs(line, g_logFile) >= 0 && std::fflush(g_logFile) == 0;
}

// Writes one finished line (ending in exactly one newline) to the targets.
// Caller holds the log lock.
void emitLine(char* line) {
  if (g_logFileSet.load(std::memory_order_relaxed) && g_logFileName[0] != 0 && openLogFile() &&
      !writeLogFile(line)) {
    // Once more on a fresh handle (the file may have been moved or its
    // disk was full for a moment); a second failure loses the line.
    std::fclose(g_logFile);
    g_logFile = nullptr;
    if (openLogFile() && !writeLogFile(line)) {
      std::fclose(g_logFile);
      g_logFile = nullptr;
    }
  }
  void (*cb)(const char*) = g_logCallback.load(std::memory_order_relaxed);
  if (cb) {
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = 0;
    cb(line);
  }
}

// Formats prefix + text (+ the suppressed count) into a line of at most
// bufferSize bytes, cutting the text (never the count or the newline) when it
// does not fit.
TVEX_PRINTF(4, 0) void buildLine(char* line, std::size_t bufferSize, const char* prefix, const char* format, va_list args) {
  TVex_LogSuffix held;
  held.set(TVex_LogGate::takeSuppressedForLine());
  const char* suffix = held.text;
  const std::size_t slen = std::strlen(suffix);
  std::size_t plen = std::strlen(prefix);
  if (plen > bufferSize - 2 - slen) plen = bufferSize - 2 - slen;
  std::memcpy(line, prefix, plen);
  std::size_t room = bufferSize - plen - slen - 1;  // keeps one byte for '\n'
  std::size_t textLen = 0;
  if (format) {
    int n = std::vsnprintf(line + plen, room, format, args);
    if (n > 0) textLen = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
    // A zero byte formatted into the text ends it there, so the newline
    // still follows the text that the targets will see.
    textLen = strnlen(line + plen, textLen);
  }
  std::memcpy(line + plen + textLen, suffix, slen);
  line[plen + textLen + slen] = '\n';
  line[plen + textLen + slen + 1] = 0;
}

TVEX_PRINTF(3, 0) void logWithPrefix(std::size_t bufferSize, const char* prefix, const char* format, va_list args) {
  tvex_platform::MutexHandle* lock = logLock();
  tvex_platform::mutexLock(lock);
  if (hasTarget()) {  // checked again under the lock: targets may just have been cleared
    char line[4096];
    buildLine(line, bufferSize <= sizeof(line) ? bufferSize : sizeof(line), prefix, format, args);
    emitLine(line);
  }
  tvex_platform::mutexUnlock(lock);
}

}  // namespace

void* tvexAlloc(std::size_t size) noexcept {
  if (size > UINT32_MAX) return nullptr;  // never hand out an undersized block
  // A zero-byte request still gets a block of its own: null means failure.
  std::uint32_t n = static_cast<std::uint32_t>(size == 0 ? 1 : size);
  return g_memAlloc.load(std::memory_order_relaxed)(n);
}

void tvexFree(void* p) noexcept {
  g_memFree.load(std::memory_order_relaxed)(p);
}

void TarnVex::overrideMemoryHandlers(void* (*allocFunction)(std::uint32_t), void (*freeFunction)(void*)) {
  g_memAlloc.store(allocFunction ? allocFunction : &defaultAlloc, std::memory_order_relaxed);
  g_memFree.store(freeFunction ? freeFunction : &defaultFree, std::memory_order_relaxed);
}

void tvexSetLogTargets(const char* fileName, void (*callback)(const char*)) {
  tvex_platform::MutexHandle* lock = logLock();
  tvex_platform::mutexLock(lock);
  std::size_t len = fileName ? std::strlen(fileName) : 0;
  // A name cut to fit would name another file; one that long cannot be
  // opened anyway, so it gives no file target.
  if (len > 0 && len < sizeof(g_logFileName)) {
    std::memcpy(g_logFileName, fileName, len + 1);
    g_logFileSet.store(true, std::memory_order_relaxed);
  } else {
    g_logFileName[0] = 0;
    g_logFileSet.store(false, std::memory_order_relaxed);
  }
  g_logCallback.store(callback, std::memory_order_relaxed);
  g_logHasTarget.store(g_logFileSet.load(std::memory_order_relaxed) || callback != nullptr, std::memory_order_relaxed);
  closeLogFile();
  tvex_platform::mutexUnlock(lock);
}

void logMessage(const char* format, ...) {
  if (!tvexLogWanted(TVEX_LOG_INFO)) return;
  va_list args;
  va_start(args, format);
  logWithPrefix(4096, "", format, args);
  va_end(args);
}

void logLevelMessage(int level, const char* format, ...) {
  if (!tvexLogWanted(level)) return;
  const char* prefix = level == TVEX_LOG_ERROR ? "! ERROR: " : level == TVEX_LOG_WARNING ? "! WARNING: " : "";
  va_list args;
  va_start(args, format);
  logWithPrefix(1024, prefix, format, args);
  va_end(args);
}

void fatalError(const char* format, ...) {
  if (format) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    logLevelMessage(TVEX_LOG_ERROR, "%s", text);
  }
  std::exit(1);
}

void tvexAssertFailed(const char* expression, const char* file, int line) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  fatalError("Assertion failed: %s, file %s, line %d", expression, base, line);
}

void TVex_LogSuffix::set(std::uint32_t suppressed) {
  text[0] = 0;
  if (suppressed > 0) std::snprintf(text, sizeof(text), " [%u similar lines suppressed]", unsigned(suppressed));
}

TVex_LogGate::TVex_LogGate(TVex_LogKind* kind, const void* owner)
    : m_kind(kind), m_slot(nullptr), m_kindWindow(0), m_slotWindow(0), m_outer(nullptr), m_open(false),
      m_written(false) {
  if (!hasTarget()) return;  // nothing would be written: nothing is counted
  tvex_platform::MutexHandle* lock = logLock();
  tvex_platform::mutexLock(lock);
  // Read under the lock: a reading older than the window another thread
  // just opened would look like a window long gone.
  const std::uint32_t now = TarnVex::getTime();
  if (kind->epoch != g_logLimitEpoch) {
    for (TVex_LogKind::Slot& s : kind->slots) s.used = false;
    kind->started = false;
    kind->suppressed.store(0, std::memory_order_relaxed);
    kind->epoch = g_logLimitEpoch;
  }
  if (!kind->started || std::uint32_t(now - kind->windowStart) >= kLogWindowMs) {
    kind->started = true;
    kind->windowStart = now;
    kind->lines = 0;
  }
  // The owner's slot, else one whose window has passed: its state is that
  // of a fresh one. With every slot busy the owner has only the kind's limit.
  TVex_LogKind::Slot* slot = nullptr;
  for (TVex_LogKind::Slot& s : kind->slots) {
    if (s.used && s.owner == owner) {
      slot = &s;
      break;
    }
    if (!slot && (!s.used || std::uint32_t(now - s.windowStart) >= kLogWindowMs)) slot = &s;
  }
  if (slot && (!slot->used || slot->owner != owner || std::uint32_t(now - slot->windowStart) >= kLogWindowMs)) {
    slot->used = true;
    slot->owner = owner;
    slot->windowStart = now;
    slot->lines = 0;
  }
  if (kind->lines < kLogLinesPerKind && (!slot || slot->lines < kLogLinesPerOwner)) {
    ++kind->lines;
    m_kindWindow = kind->windowStart;
    if (slot) {
      ++slot->lines;
      m_slot = slot;
      m_slotWindow = slot->windowStart;
    }
    m_open = true;
  } else {
    tvexLogCountSuppressed(kind);
  }
  tvex_platform::mutexUnlock(lock);
  if (m_open) {
    m_outer = t_openGate;
    t_openGate = this;
  }
}

TVex_LogGate::~TVex_LogGate() {
  if (!m_open) return;
  t_openGate = m_outer;
  if (m_written) return;
  // Filtered out after all: the place goes back to the window it came from.
  tvex_platform::MutexHandle* lock = logLock();
  tvex_platform::mutexLock(lock);
  if (m_kind->windowStart == m_kindWindow && m_kind->lines > 0) --m_kind->lines;
  if (m_slot && m_slot->windowStart == m_slotWindow && m_slot->lines > 0) --m_slot->lines;
  tvex_platform::mutexUnlock(lock);
}

std::uint32_t TVex_LogGate::takeSuppressedForLine() {
  TVex_LogGate* gate = t_openGate;
  if (!gate || gate->m_written) return 0;
  gate->m_written = true;
  return gate->m_kind->suppressed.exchange(0, std::memory_order_relaxed);
}

void tvexResetLogLimitsForTesting() {
  tvex_platform::MutexHandle* lock = logLock();
  tvex_platform::mutexLock(lock);
  ++g_logLimitEpoch;
  tvex_platform::mutexUnlock(lock);
}

namespace {
std::atomic<std::uint32_t> g_timeOffset{0};
std::atomic<bool> g_timeHeld{false};
std::atomic<std::uint32_t> g_heldTick{0};
}

void tvexSetTimeOffsetForTesting(std::uint32_t offset) { g_timeOffset.store(offset, std::memory_order_relaxed); }
std::uint32_t tvexGetTimeOffsetForTesting() { return g_timeOffset.load(std::memory_order_relaxed); }

void tvexHoldTimeForTesting(bool hold) {
  g_heldTick.store(tvex_platform::tickMs(), std::memory_order_relaxed);
  g_timeHeld.store(hold, std::memory_order_release);
}

std::uint32_t TarnVex::getTime() {
  std::uint32_t tick = g_timeHeld.load(std::memory_order_acquire) ? g_heldTick.load(std::memory_order_relaxed)
                                                                   : tvex_platform::tickMs();
  return tick + g_timeOffset.load(std::memory_order_relaxed);
}

void TarnVex::Sleep(std::uint32_t ms) { tvex_platform::sleepMs(ms); }
