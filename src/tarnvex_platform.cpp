#include "tarnvex_platform.h"

#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace tvex_platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(MutexHandle::storage), "mutex storage too small");
static_assert(sizeof(pthread_t) <= sizeof(std::uint64_t), "thread id too wide");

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

static pthread_mutex_t* asMutex(MutexHandle* m) {
  return reinterpret_cast<pthread_mutex_t*>(m->storage);
}

bool mutexCreate(MutexHandle* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(new (m->storage) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

void mutexDestroy(MutexHandle* m) { pthread_mutex_destroy(asMutex(m)); }

bool mutexLock(MutexHandle* m) { return pthread_mutex_lock(asMutex(m)) == 0; }

bool mutexUnlock(MutexHandle* m) { return pthread_mutex_unlock(asMutex(m)) == 0; }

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
  // Lowering niceness needs privileges; without them the thread keeps its priority.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -1);
}

}  // namespace tvex_platform
