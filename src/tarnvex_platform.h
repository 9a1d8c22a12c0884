// The one place that talks to the operating system: clock, sleep, threads,
// recursive mutexes. Sockets join it later. No other file includes an OS
// header for these services.
#ifndef TARNVEX_PLATFORM_H
#define TARNVEX_PLATFORM_H

#include <cstdint>

namespace tvex_platform {

// Monotonic milliseconds, truncated to 32 bits (wraps after about 49.7 days).
std::uint32_t tickMs();
void sleepMs(std::uint32_t ms);

// Recursive mutex. The handle is opaque storage owned by the caller.
struct MutexHandle {
  alignas(16) unsigned char storage[64];
};
bool mutexCreate(MutexHandle* m);
void mutexDestroy(MutexHandle* m);
bool mutexLock(MutexHandle* m);
// False when the calling thread does not hold the mutex.
bool mutexUnlock(MutexHandle* m);

// Joinable thread running entry(arg).
struct ThreadHandle {
  std::uint64_t id;
  bool valid;
};
bool threadStart(ThreadHandle* t, void* (*entry)(void*), void* arg);
void threadJoin(ThreadHandle* t);
void threadDetach(ThreadHandle* t);
// Best effort: raises the calling thread's priority a little, never real-time.
void threadRaisePriority();

}  // namespace tvex_platform

#endif
