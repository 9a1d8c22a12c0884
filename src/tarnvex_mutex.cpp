/*
 * Puts the m_initialised flag before each platform mutex call, so a lock, an unlock or the
 * destructor does not touch the handle unless an init() has succeeded.
 */
#include "tarnvex_mutex.h"

Mutex::~Mutex() {
  if (m_initialised) tvex_platform::mutexDestroy(&m_handle);
  m_initialised = false;
}

std::int32_t Mutex::init() {
  if (m_initialised) return kAlreadyInitialised;
  if (!tvex_platform::mutexCreate(&m_handle)) return kCreateFailed;
  m_initialised = true;
  return 0;
}

std::int32_t Mutex::lock() {
  if (!m_initialised) return kNotInitialised;
  return tvex_platform::mutexLock(&m_handle) ? 0 : kLockFailed;
}

std::int32_t Mutex::unlock() {
  if (!m_initialised) return kNotInitialised;
  return tvex_platform::mutexUnlock(&m_handle) ? 0 : kNotHeld;
}
