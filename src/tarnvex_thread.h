// Thread object whose body is a virtual operation of a subclass.
//
// A thread cannot be terminated safely from outside (it may hold the heap or
// a lock), so kill() abandons it instead: the object forgets the thread and
// reports it as not running, while the thread finishes its body on its own
// and discards the result. The entry routine shares its state with the
// object only through a reference-counted block, never through the object,
// so the object may be destroyed while an abandoned thread still runs. A body
// that may be abandoned must itself keep what it uses outside the object.
#ifndef TARNVEX_THREAD_H
#define TARNVEX_THREAD_H

#include <cstdint>

#include "tarnvex_platform.h"

class ThreadBase {
 public:
  enum {
    kMutexFailed = -1,
    kCreateFailed = -2,
    kNotRunning = -4,
    kAlreadyRunning = -5
  };

  ThreadBase();
  // Abandons a body that still runs, never blocks on it. Subclasses whose
  // body uses the object stop it in their own destructor.
  virtual ~ThreadBase();

  ThreadBase(const ThreadBase&) = delete;
  ThreadBase& operator=(const ThreadBase&) = delete;

  // Starts run() on a new thread at raised priority (best effort). A thread
  // whose body has ended is joined first, so the object can be started again.
  // 0, kMutexFailed, kAlreadyRunning or kCreateFailed.
  std::int32_t start();
  // Abandons the running body: 0, or kNotRunning.
  std::int32_t kill();
  // Waits until the body has returned: 0, or kNotRunning without a thread.
  std::int32_t join();
  bool isRunning() const;
  // 0 while the body runs, else what it returned.
  std::int32_t getReturnValue() const;
  // The kernel's id of the last thread started.
  std::uint32_t getThreadId() const { return m_threadId; }

 protected:
  virtual std::int32_t run() = 0;

 private:
  struct Shared;
  static void* entry(void* arg);
  static void release(Shared* shared);
  void dropThread();

  tvex_platform::ThreadHandle m_thread;
  std::uint32_t m_threadId;
  std::int32_t m_returnValue;  // result of a thread already dropped
  Shared* m_shared;            // null when no thread exists
};

#endif
