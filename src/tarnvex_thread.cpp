#include "tarnvex_thread.h"

#include <atomic>

#include "tarnvex_core.h"
#include "tarnvex_mutex.h"

// State shared by the object and its thread. One block per start, so a thread
// abandoned by kill() never writes into the state of a later start.
struct ThreadBase::Shared {
  std::atomic<int> refs{2};  // the object and the thread
  Mutex runningMutex;        // guards the fields below
  Mutex continueMutex;       // holds the body back until start() is done
  ThreadBase* owner = nullptr;
  bool running = false;
  bool abandoned = false;
  std::int32_t returnValue = 0;
  std::uint32_t threadId = 0;
};

ThreadBase::ThreadBase() : m_thread{0, false}, m_threadId(0), m_returnValue(0), m_shared(nullptr) {}

ThreadBase::~ThreadBase() {
  if (m_shared && kill() != 0) dropThread();
}

void ThreadBase::release(Shared* shared) {
  if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) tvexDelete(shared);
}

// Only for a thread whose body has returned (or is returning): the join is short.
void ThreadBase::dropThread() {
  tvex_platform::threadJoin(&m_thread);
  m_returnValue = m_shared->returnValue;
  release(m_shared);
  m_shared = nullptr;
}

void* ThreadBase::entry(void* arg) {
  Shared* s = static_cast<Shared*>(arg);
  tvex_platform::threadRaisePriority();
  s->runningMutex.lock();
  s->threadId = tvex_platform::threadCurrentId();
  s->running = true;
  s->runningMutex.unlock();

  s->continueMutex.lock();
  s->continueMutex.unlock();

  s->runningMutex.lock();
  ThreadBase* owner = s->abandoned ? nullptr : s->owner;
  s->runningMutex.unlock();
  std::int32_t result = owner ? owner->run() : 0;

  // From here on only the block: the object may be gone.
  s->runningMutex.lock();
  if (!s->abandoned) {
    s->running = false;
    s->returnValue = result;
  }
  s->runningMutex.unlock();
  release(s);
  return nullptr;
}

std::int32_t ThreadBase::start() {
  if (m_shared) {
    if (isRunning()) return kAlreadyRunning;
    dropThread();
  }
  Shared* s = tvexNew<Shared>();
  if (!s) return kMutexFailed;
  if (s->runningMutex.init() != 0 || s->continueMutex.init() != 0) {
    tvexDelete(s);
    return kMutexFailed;
  }
  s->owner = this;
  s->continueMutex.lock();
  if (!tvex_platform::threadStart(&m_thread, &ThreadBase::entry, s)) {
    s->continueMutex.unlock();
    tvexDelete(s);
    return kCreateFailed;
  }
  m_shared = s;
  m_returnValue = 0;
  // The new thread cannot pass continueMutex yet, so running stays set.
  for (;;) {
    s->runningMutex.lock();
    bool running = s->running;
    m_threadId = s->threadId;
    s->runningMutex.unlock();
    if (running) break;
    tvex_platform::threadYield();
  }
  s->continueMutex.unlock();
  return 0;
}

std::int32_t ThreadBase::kill() {
  if (!m_shared) return kNotRunning;
  m_shared->runningMutex.lock();
  bool running = m_shared->running;
  if (running) {
    m_shared->abandoned = true;
    m_shared->running = false;
  }
  m_shared->runningMutex.unlock();
  if (!running) return kNotRunning;
  tvex_platform::threadDetach(&m_thread);
  release(m_shared);
  m_shared = nullptr;
  m_returnValue = 0;  // an abandoned body's result is discarded
  return 0;
}

std::int32_t ThreadBase::join() {
  if (!m_shared) return kNotRunning;
  dropThread();
  return 0;
}

bool ThreadBase::isRunning() const {
  if (!m_shared) return false;
  m_shared->runningMutex.lock();
  bool running = m_shared->running;
  m_shared->runningMutex.unlock();
  return running;
}

std::int32_t ThreadBase::getReturnValue() const {
  if (!m_shared) return m_returnValue;
  m_shared->runningMutex.lock();
  std::int32_t value = m_shared->running ? 0 : m_shared->returnValue;
  m_shared->runningMutex.unlock();
  return value;
}
