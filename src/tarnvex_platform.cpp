#include "tarnvex_platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace tvex_platform {

namespace {

struct Event {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signalled;
};

static_assert(sizeof(pthread_mutex_t) <= sizeof(MutexHandle::storage), "mutex storage too small");
static_assert(sizeof(Event) <= sizeof(EventHandle::storage), "event storage too small");
static_assert(sizeof(pthread_t) <= sizeof(std::uint64_t), "thread id too wide");

pthread_mutex_t* asMutex(MutexHandle* m) { return reinterpret_cast<pthread_mutex_t*>(m->storage); }
Event* asEvent(EventHandle* e) { return reinterpret_cast<Event*>(e->storage); }

}  // namespace

std::uint32_t tickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void sleepMs(std::uint32_t ms) {
  timespec req;
  req.tv_sec = static_cast<time_t>(ms / 1000u);
  req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

bool mutexCreate(MutexHandle* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // A default mutex is neither re-entrant nor owner-checked.
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(new (m->storage) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

void mutexDestroy(MutexHandle* m) { pthread_mutex_destroy(asMutex(m)); }

bool mutexLock(MutexHandle* m) { return pthread_mutex_lock(asMutex(m)) == 0; }

bool mutexUnlock(MutexHandle* m) { return pthread_mutex_unlock(asMutex(m)) == 0; }

bool eventCreate(EventHandle* e) {
  Event* ev = new (e->storage) Event;
  ev->signalled = false;
  if (pthread_mutex_init(&ev->mutex, nullptr) != 0) return false;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  // Timed waits follow the monotonic clock, so a change of the wall clock
  // neither shortens nor stretches them.
  ok = ok && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
  ok = ok && pthread_cond_init(&ev->cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!ok) pthread_mutex_destroy(&ev->mutex);
  return ok;
}

void eventDestroy(EventHandle* e) {
  Event* ev = asEvent(e);
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->mutex);
}

void eventSignal(EventHandle* e) {
  Event* ev = asEvent(e);
  pthread_mutex_lock(&ev->mutex);
  ev->signalled = true;
  pthread_cond_signal(&ev->cond);
  pthread_mutex_unlock(&ev->mutex);
}

bool eventWait(EventHandle* e, std::uint32_t timeoutMs) {
  Event* ev = asEvent(e);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&ev->mutex);
  while (!ev->signalled) {
    if (timeoutMs == kWaitForever) {
      pthread_cond_wait(&ev->cond, &ev->mutex);
      continue;
    }
    if (pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline) == ETIMEDOUT) break;
  }
  bool signalled = ev->signalled;
  ev->signalled = false;
  pthread_mutex_unlock(&ev->mutex);
  return signalled;
}

bool threadStart(ThreadHandle* t, void* (*entry)(void*), void* arg) {
  pthread_t th;
  t->valid = false;
  if (pthread_create(&th, nullptr, entry, arg) != 0) return false;
  t->id = static_cast<std::uint64_t>(th);
  t->valid = true;
  return true;
}

void threadJoin(ThreadHandle* t) {
  if (!t->valid) return;
  pthread_join(static_cast<pthread_t>(t->id), nullptr);
  t->valid = false;
}

void threadDetach(ThreadHandle* t) {
  if (!t->valid) return;
  pthread_detach(static_cast<pthread_t>(t->id));
  t->valid = false;
}

void threadRaisePriority() {
  // Lowering the nice value needs a privilege; without it the thread keeps
  // its priority. Real-time classes are never used: they can starve the game.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -1);
}

std::uint32_t threadCurrentId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

void threadYield() { sched_yield(); }

}  // namespace tvex_platform
