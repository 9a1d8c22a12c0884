#include <cstdio>

#include "tarnvex_core.h"
#include "tarnvex_private.h"

TarnVex::TarnVex() : m_private(tvexNew<TarnVex_Private>()) {
  if (!m_private) return;
  g_private.store(m_private, std::memory_order_relaxed);
  tvexSetLogTargets(nullptr, nullptr);
}

TarnVex::TarnVex(const char* logFileName) : m_private(tvexNew<TarnVex_Private>()) {
  if (!m_private) return;
  g_private.store(m_private, std::memory_order_relaxed);
  if (logFileName) std::remove(logFileName);
  tvexSetLogTargets(logFileName, nullptr);
}

TarnVex::TarnVex(void (*logCallback)(const char*)) : m_private(tvexNew<TarnVex_Private>()) {
  if (!m_private) return;
  g_private.store(m_private, std::memory_order_relaxed);
  tvexSetLogTargets(nullptr, logCallback);
}

TarnVex::~TarnVex() {
  if (!m_private) return;
  Clear();
  TarnVex_Private* mine = m_private;
  // Only the object that owns the process-wide state clears it.
  if (g_private.load(std::memory_order_relaxed) == mine) {
    tvexSetLogTargets(nullptr, nullptr);
    g_private.store(nullptr, std::memory_order_relaxed);
  }
  tvexDelete(mine);
  m_private = nullptr;
}

bool TarnVex::Init() { return m_private != nullptr; }

void TarnVex::Clear() {
  if (!m_private) return;
}

void TarnVex::setConnectionTimeout(std::uint32_t ms) { g_connectionTimeout.store(ms, std::memory_order_relaxed); }
void TarnVex::setResendTimeout(std::uint32_t ms) { g_resendTimeout.store(ms, std::memory_order_relaxed); }
void TarnVex::setLogLevel(unsigned char level) { g_logLevel.store(level, std::memory_order_relaxed); }
