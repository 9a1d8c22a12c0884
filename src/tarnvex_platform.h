// The one place that talks to the operating system: clock, sleep, threads,
// recursive mutexes, wake events. Sockets join it later. No other file
// includes an OS header for these services.
#ifndef TARNVEX_PLATFORM_H
#define TARNVEX_PLATFORM_H

#include <cstdint>

namespace tvex_platform {

// Monotonic milliseconds, truncated to 32 bits (wraps after about 49.7 days).
std::uint32_t tickMs();
// Sleeps the whole time even when signals interrupt it.
void sleepMs(std::uint32_t ms);

// Recursive mutex owned by the thread that holds it. The handle is opaque
// storage owned by the caller; it needs no destructor, so a handle in static
// storage survives exit-time destruction.
struct MutexHandle {
  alignas(16) unsigned char storage[64];
};
bool mutexCreate(MutexHandle* m);
void mutexDestroy(MutexHandle* m);
bool mutexLock(MutexHandle* m);
// False when the calling thread does not hold the mutex (nothing changes).
bool mutexUnlock(MutexHandle* m);

// Auto-reset event: a signal wakes one wait, or the next one when nobody
// waits, so a wake-up sent before the wait starts is not lost.
struct EventHandle {
  alignas(16) unsigned char storage[128];
};
bool eventCreate(EventHandle* e);
void eventDestroy(EventHandle* e);
void eventSignal(EventHandle* e);
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
// True when signalled, false when timeoutMs (unless kWaitForever) passed first.
bool eventWait(EventHandle* e, std::uint32_t timeoutMs);

// Joinable thread running entry(arg).
struct ThreadHandle {
  std::uint64_t id;
  bool valid;
};
bool threadStart(ThreadHandle* t, void* (*entry)(void*), void* arg);
void threadJoin(ThreadHandle* t);
void threadDetach(ThreadHandle* t);
// Best effort: raises the calling thread's priority one step, never real-time.
void threadRaisePriority();
// The kernel's id of the calling thread.
std::uint32_t threadCurrentId();
void threadYield();

}  // namespace tvex_platform

#endif
