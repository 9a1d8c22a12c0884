#include <cstdio>

#include "tarnvex_core.h"
#include "tarnvex_packet.h"
#include "tarnvex_private.h"

// The private state has stopped the reader before its members go away; this
// only makes sure no thread outlives the object.
TarnVex_Private::SocketReader::~SocketReader() { join(); }

// The reader's cache of packets and streams goes back before the thread
// ends, while the lists are still open.
std::int32_t TarnVex_Private::SocketReader::run() {
  std::int32_t result = m_owner->runReader();
  tvexPoolsThreadDone();
  return result;
}

TarnVex_Private::TarnVex_Private()
    : m_reader(this), m_stop(false), m_readerWakeCreated(false) {
  g_private.store(this, std::memory_order_release);
  m_socketsMutex.init();
  m_readerMutex.init();
  m_readerWakeCreated = tvex_platform::eventCreate(&m_readerWake);
  initRegistry();
  m_reader.start();
}

TarnVex_Private::~TarnVex_Private() {
  stopReader();
  freeRegistry();
  TarnVex_Private* mine = this;
  g_private.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
  if (m_readerWakeCreated) tvex_platform::eventDestroy(&m_readerWake);
}

void TarnVex_Private::wakeReader() {
  if (m_readerWakeCreated) tvex_platform::eventSignal(&m_readerWake);
  if (m_socketWakeCreated) tvex_platform::wakeSignal(&m_socketWake);
}

void TarnVex_Private::stopReader() {
  // Set under the registry lock so a reader pass in progress sees it after.
  m_socketsMutex.lock();
  m_stop.store(true, std::memory_order_release);
  m_socketsMutex.unlock();
  wakeReader();
  m_reader.join();
}

TarnVex::TarnVex() : m_private(tvexNew<TarnVex_Private>()) {
  if (!m_private) return;
  tvexSetLogTargets(nullptr, nullptr);
}

TarnVex::TarnVex(const char* logFileName) : m_private(tvexNew<TarnVex_Private>()) {
  if (!m_private) return;
  // Every run starts a fresh log; a missing file is no error.
  if (logFileName && logFileName[0]) std::remove(logFileName);
  tvexSetLogTargets(logFileName, nullptr);
}

TarnVex::TarnVex(void (*logCallback)(const char*)) : m_private(tvexNew<TarnVex_Private>()) {
  if (!m_private) return;
  tvexSetLogTargets(nullptr, logCallback);
}

TarnVex::~TarnVex() {
  if (!m_private) return;
  Clear();
  // An older object destroyed after a newer one was made must not clear the
  // newer one's targets.
  if (g_private.load(std::memory_order_acquire) == m_private) tvexSetLogTargets(nullptr, nullptr);
  tvexDelete(m_private);
  m_private = nullptr;
  // The free lists of packets and streams go with the last library object.
  tvexDrainPools();
}

bool TarnVex::Init() {
  // POSIX sockets need no start-up.
  return m_private != nullptr;
}

void TarnVex::Clear() {
  if (!m_private) return;
  m_private->clearSockets();
}

void TarnVex::setConnectionTimeout(std::uint32_t ms) { g_connectionTimeout.store(ms, std::memory_order_relaxed); }
void TarnVex::setResendTimeout(std::uint32_t ms) { g_resendTimeout.store(ms, std::memory_order_relaxed); }
void TarnVex::setLogLevel(unsigned char level) { g_logLevel.store(level, std::memory_order_relaxed); }
