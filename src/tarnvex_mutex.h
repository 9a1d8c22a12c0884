// Re-entrant lock with explicit creation. Every operation reports failure by
// a negative code and never logs (the log itself takes locks).
#ifndef TARNVEX_MUTEX_H
#define TARNVEX_MUTEX_H

#include <cstdint>

#include "tarnvex_platform.h"

class Mutex {
 public:
  enum {
    kAlreadyInitialised = -1,
    kNotInitialised = -2,
    kCreateFailed = -3,
    kNotHeld = -6,   // unlock by a thread that does not hold the lock: no effect
    kLockFailed = -7  // the hold count of a re-entrant lock overflowed
  };

  Mutex() : m_initialised(false) {}
  // The lock must not be held by anyone when it is destroyed.
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // 0, kAlreadyInitialised (the first lock stays in use) or kCreateFailed.
  std::int32_t init();
  // Waits without limit; the holder may lock again and unlocks as often.
  std::int32_t lock();
  std::int32_t unlock();
  bool isInitialised() const { return m_initialised; }

 private:
  tvex_platform::MutexHandle m_handle;
  bool m_initialised;
};

#endif
